/*
 * Accepts incoming TCP connections on one worker thread and sees each one through its helper
 * before taking the next. Start opens the socket and then spawns the worker, which sleeps in a
 * poll over two descriptors: the listening socket and the wake-up pair that Stop signals. The
 * mutex guards the socket and the three state numbers, and threadState tells Stop whether the
 * worker will close the socket or Stop has to do it. WaitStopped must have returned 0 before the
 * object is deleted, because the worker uses its members until it exits.
 */
#include "TcpDinListener.h"

#include <arpa/inet.h>

#include <memory>
#include <new>

#include "TcpDinAcceptHelper.h"
#include "log.h"
#include "ts2_error.h"
#include "vpl_error.h"

namespace Ts2::Network {

TcpDinListener::TcpDinListener(VPLNet_addr_t addr, uint16_t port, Link::AcceptedSocketHandler handler, void* context,
                               LocalInfo* localInfo)
    : addr(addr), port(port), acceptedSocketHandler(handler), acceptedSocketHandlerContext(context),
      localInfo(localInfo) {
    LOG_INFO("TcpDinListener[%p]: Created", static_cast<void*>(this));
}

TcpDinListener::~TcpDinListener() {
    std::lock_guard<std::mutex> lock(mutex);
    if (listenSocket != VPLSOCKET_INVALID) {
        LOG_WARN("TcpDinListener[%p]: ListenSocket still open", static_cast<void*>(this));
        closeSocket();
    }
    LOG_INFO("TcpDinListener[%p]: Destroyed", static_cast<void*>(this));
}

int TcpDinListener::Start() {
    void* self = static_cast<void*>(this);
    {
        // The lock covers only these checks and is dropped before openSocket, which takes the same
        // non-recursive mutex itself.
        std::lock_guard<std::mutex> lock(mutex);
        if (stopState != 0) {
            LOG_ERROR("TcpDinListener[%p]: Wrong stop state %d", self, stopState);
            return TS_ERR_WRONG_STATE;
        }
        if (socketState != 0) {
            LOG_ERROR("TcpDinListener[%p]: Wrong socket state %d", self, socketState);
            LOG_ERROR("TcpDinListener[%p]: ListenSocket already opened", self);
            return TS_ERR_WRONG_STATE;
        }
        if (listenSocket != VPLSOCKET_INVALID) {
            LOG_ERROR("TcpDinListener[%p]: ListenSocket already opened", self);
            return TS_ERR_WRONG_STATE;
        }
    }
    if (!wakeup.Valid()) {
        LOG_ERROR("TcpDinListener[%p]: Failed to create service socket", self);
        return TS_ERR_SOCKET;
    }
    if (const int rc = openSocket(); rc != 0) return rc;
    std::lock_guard<std::mutex> lock(mutex);
    if (threadState != 0) {
        LOG_ERROR("TcpDinListener[%p]: Wrong thread state %d", self, threadState);
        return TS_ERR_WRONG_STATE;
    }
    // Set before the spawn, and the mutex stays held until Start returns. The new thread blocks on
    // that mutex first, so it finds state 1 and a filled-in handle. If the spawn fails the state
    // goes back to 0 while the socket stays open; Stop then sees no worker and closes it.
    threadState = 1;
    const int rc = Link::SpawnLinkThread(threadMainStatic, this, &thread);
    if (rc != 0) {
        LOG_ERROR("TcpDinListener[%p]: Failed to spawn thread: err %d", self, rc);
        threadState = 0;
        return rc;
    }
    return 0;
}

int TcpDinListener::openSocket() {
    void* self = static_cast<void*>(this);
    VPLSocket__t s = VPLSocket_CreateTcp(addr, port);
    if (s == VPLSOCKET_INVALID) {
        LOG_ERROR("TcpDinListener[%p]: Failed to create service socket", self);
        return TS_ERR_SOCKET;
    }
    const int rc = VPLSocket_Listen(s, 10);
    if (rc != 0) {
        LOG_ERROR("TcpDinListener[%p]: Failed to listen socket[%i]: err %d", self, s, rc);
        VPLSocket_Close(s);
        return rc;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (socketState != 0) LOG_WARN("TcpDinListener[%p]: Unexpected socket state %d", self, socketState);
    listenSocket = s;
    socketState = 1;
    return 0;
}

// Forgets the descriptor even when the close reports an error, so the same number is never closed
// twice. A second call finds no socket and returns 0.
int TcpDinListener::closeSocket() {
    if (listenSocket == VPLSOCKET_INVALID) return 0;
    const int rc = VPLSocket_Close(listenSocket);
    if (rc != 0) LOG_ERROR("TcpDinListener[%p]: Failed to close socket: err %d", static_cast<void*>(this), rc);
    listenSocket = VPLSOCKET_INVALID;
    socketState = 0;
    return 0;
}

int TcpDinListener::Stop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopState != 0) {
        LOG_WARN("TcpDinListener[%p]: Stop state is already %d", static_cast<void*>(this), stopState);
        return 0;
    }
    stopState = 1;
    // A running worker closes the socket itself once woken; closing it under its poll
    // would let the descriptor be reused while the worker still uses the number.
    if (threadState == 1 || threadState == 2) {
        // The signal stays readable until it is cleared, so it also works when the worker has not
        // reached its poll yet. In state 3 the worker has already closed the socket, and the
        // closeSocket call below finds nothing to do.
        wakeup.Signal();
        return 0;
    }
    return closeSocket();
}

int TcpDinListener::WaitStopped() {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopState != 1) {
        LOG_ERROR("TcpDinListener[%p]: Wrong stop state %d", static_cast<void*>(this), stopState);
        return TS_ERR_WRONG_STATE;
    }
    if (threadState != 0) {
        // The worker needs the mutex to close the socket and record its exit, so joining with the
        // lock held would deadlock. A failed join leaves threadState as it is and the call can be
        // repeated; after a good one a further call skips the join.
        lock.unlock();
        const int rc = VPLDetachableThread_Join(&thread);
        lock.lock();
        if (rc != 0) {
            LOG_ERROR("TcpDinListener[%p]: Failed to join thread: err %d", static_cast<void*>(this), rc);
            return rc;
        }
        threadState = 0;
    }
    return 0;
}

uint16_t TcpDinListener::GetPort() {
    std::lock_guard<std::mutex> lock(mutex);
    if (listenSocket == VPLSOCKET_INVALID || stopState != 0) return 0;
    // Asks the socket rather than the port member, so that a listener constructed with port 0
    // reports the port the system picked.
    return ntohs(VPLSocket_GetPort(listenSocket));
}

void* TcpDinListener::threadMainStatic(void* arg) {
    static_cast<TcpDinListener*>(arg)->threadMain();
    return nullptr;
}

int TcpDinListener::waitConnectionAttempt(VPLSocket__t s) {
    void* self = static_cast<void*>(this);
    VPLSocket_poll_t entries[2] = {{s, VPLSOCKET_POLL_RDNORM, 0}, {wakeup.Fd(), VPLSOCKET_POLL_RDNORM, 0}};
    const int ready = VPLSocket_Poll(entries, 2, VPLTIME_INVALID);
    if (ready == VPL_ERR_INTR || ready == VPL_ERR_AGAIN) return VPL_ERR_AGAIN;
    if (ready < 0) {
        LOG_ERROR("TcpDinListener[%p]: Poll failed: err %d", self, ready);
        return ready;
    }
    // Looked at before the listening socket, so a stop wins over a connection that arrives at the
    // same moment. It also takes care of both entries being ready, which is why only a count of 1
    // is expected below.
    if (entries[1].revents != 0) {
        wakeup.Clear();
        return VPL_ERR_STOPPING;
    }
    if (ready != 1) {
        LOG_ERROR("TcpDinListener[%p]: Poll returned unexpected %d", self, ready);
        return TS_ERR_FAILED;
    }
    if (entries[0].revents != VPLSOCKET_POLL_RDNORM) {
        LOG_ERROR("TcpDinListener[%p]: Poll returned unexpected event %d", self, entries[0].revents);
        return TS_ERR_SOCKET;
    }
    return 0;
}

void TcpDinListener::threadMain() {
    void* self = static_cast<void*>(this);
    VPLSocket__t s;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (threadState != 1) LOG_WARN("TcpDinListener[%p]: Unexpected thread state %d", self, threadState);
        threadState = 2;
        // One copy is enough for the whole loop: while threadState is 1 or 2, Stop leaves the
        // socket open, and the number cannot be reused under the worker.
        s = listenSocket;
    }
    LOG_INFO("TcpDinListener[%p]: Thread running", self);
    while (true) {
        {
            // A stop that comes after this check is not lost, because its byte makes the next poll
            // return at once.
            std::lock_guard<std::mutex> lock(mutex);
            if (stopState != 0) break;
        }
        const int rc = waitConnectionAttempt(s);
        if (rc == VPL_ERR_AGAIN) continue;
        // Both a stop and a poll error leave the loop. After an error the socket is closed below,
        // GetPort returns 0, and Stop and WaitStopped are still needed to join the thread.
        if (rc != 0) break;
        VPLSocket_addr_t peer{};
        VPLSocket__t accepted = VPLSOCKET_INVALID;
        const int arc = VPLSocket_Accept(s, &peer, sizeof(peer), &accepted);
        if (arc == VPL_ERR_AGAIN) continue;  // the peer gave up before we took it
        if (arc != 0) {
            LOG_ERROR("TcpDinListener[%p]: Failed to accept on listenSocket: err %d", self, arc);
            break;
        }
        const uint32_t host = ntohl(peer.addr);
        LOG_INFO("TcpDinListener[%p]: Connection from %u.%u.%u.%u:%u", self, host >> 24, (host >> 16) & 0xFF,
                 (host >> 8) & 0xFF, host & 0xFF, ntohs(peer.port));
        std::unique_ptr<Link::TcpDinAcceptHelper> helper(new (std::nothrow) Link::TcpDinAcceptHelper(
            acceptedSocketHandler, acceptedSocketHandlerContext, accepted, localInfo));
        if (!helper) {
            LOG_ERROR("TcpDinListener[%p]: No memory to create TcpDinAcceptHelper obj", self);
            VPLSocket_Close(accepted);
            continue;
        }
        // Further connections wait in the listen backlog until this helper is done, and a stop is
        // noticed only then too.
        helper->Accept();
        // A helper whose thread could not be joined may still run: it is left alone.
        if (helper->WaitDone() != 0) helper.release();
    }
    std::lock_guard<std::mutex> lock(mutex);
    closeSocket();
    threadState = 3;
    LOG_INFO("TcpDinListener[%p]: Thread exiting", self);
}

}  // namespace Ts2::Network
