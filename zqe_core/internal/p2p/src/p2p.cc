// p2p_connect: checks the relay socket on the caller's thread and starts the attempt.
#include "p2p.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "file_utils.h"
#include "p2p_internal.h"
#include "vpl_error.h"

namespace {

// The attempts whose threads run, for p2p_wait_attempts. Never destroyed: a detached
// attempt thread may end after the program's exit handlers ran.
struct Attempts {
    // Guards `running`, which counts from just before a thread is started until after its callback
    // has returned.
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};
Attempts& attempts() {
    // The static is initialised once even when two threads make the first call together.
    static Attempts* a = new Attempts;
    return *a;
}

void* runAttempt(void* arg) {
    // The count drops only after this returns, and the callback runs inside it, so a waiter that
    // sees zero knows that the callbacks have finished too.
    p2p_connect_internal(arg);
    Attempts& a = attempts();
    std::lock_guard<std::mutex> lock(a.mutex);
    --a.running;
    a.ended.notify_all();
    return nullptr;
}

// The checks of the given socket; the first failure is the attempt's result.
int Validate(VPLSocket__t socket, const VPLSocket_addr_t* remote, p2p_args_t* args) {
    // The attempt binds two more sockets to this socket's local port, which it can share only with
    // reuse switched on.
    int reuse = 0;
    int rc = VPLSocket_GetSockOpt(socket, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEADDR, &reuse, sizeof(reuse));
    if (rc != VPL_OK) {
        P2P_ERR("VPLSocket_GetSockOpt failed with %d.", rc);
        return rc;
    }
    if (reuse == 0) {
        P2P_ERR("Socket is not set VPLSOCKET_SO_REUSEPORT.");
        return VPL_ERR_INVALID;
    }
    int pending = 0;
    rc = VPLSocket_GetSockOpt(socket, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_ERROR, &pending, sizeof(pending));
    if (rc != VPL_OK) {
        P2P_ERR("VPLSocket_GetSockOpt failed with %d.", rc);
        return rc;
    }
    if (pending != 0) {
        P2P_ERR("Socket is not connected.");
        return VPL_ERR_INVALID;
    }
    // A socket that was never connected may have no pending error and so pass the check above; it
    // is stopped here for want of a local port.
    const VPLNet_addr_t addr = VPLSocket_GetAddr(socket);
    const VPLNet_port_t port = VPLSocket_GetPort(socket);
    if (addr == VPLNET_ADDR_INVALID || port == 0) {
        P2P_ERR("Socket address or port is not valid.");
        return VPL_ERR_INVALID;
    }
    args->local = {VPL_PF_INET, addr, port};
    if (remote == nullptr) {
        P2P_ERR("The remote address is missing.");
        return VPL_ERR_INVALID;
    }
    return VPL_OK;
}

}  // namespace

int p2p_connect(VPLSocket__t socket, const VPLSocket_addr_t* remote, size_t /*addrSize*/, uint32_t context,
                p2p_callback_t callback) {
    if (callback == nullptr) return VPL_ERR_INVALID;
    // The nothrow form turns a failed allocation into a null pointer, and so into a return code
    // instead of an exception.
    std::unique_ptr<p2p_args_t> args(new (std::nothrow) p2p_args_t);
    if (!args) {
        P2P_ERR("OOM while allocate memory.");
        return VPL_ERR_NOMEM;
    }
    // The socket is read only here, on the caller's thread; the attempt thread works from the
    // copied address. A failure is stored and not returned, so that it reaches the caller through
    // the callback.
    args->validation = Validate(socket, remote, args.get());
    if (remote != nullptr) args->remote = *remote;
    args->context = context;
    args->callback = callback;
    Attempts& a = attempts();
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        // Counted before the thread exists. Counted afterwards, a quick attempt could take the
        // number to -1 first, and a waiter could see zero while a thread was about to run.
        ++a.running;
    }
    const int rc = Util_SpawnThread(runAttempt, args.get(), kP2pStackSize, false, nullptr);
    if (rc != VPL_OK) {
        P2P_ERR("SpawnThread failed with %d.", rc);
        // No thread will count this attempt down, so it is undone here, and a waiter that saw the
        // raised count is woken. The unique_ptr still owns the record and frees it.
        std::lock_guard<std::mutex> lock(a.mutex);
        --a.running;
        a.ended.notify_all();
        return rc;
    }
    // The thread may already have freed the record; release() gives up the pointer without reading
    // through it.
    args.release();  // the attempt thread owns it now
    return VPL_OK;
}

bool p2p_wait_attempts(VPLTime_t timeout) {
    Attempts& a = attempts();
    std::unique_lock<std::mutex> lock(a.mutex);
    // The condition is tested before any waiting, so a zero timeout simply asks whether an attempt
    // is running now.
    return a.ended.wait_for(lock, std::chrono::microseconds(timeout), [&] { return a.running == 0; });
}
