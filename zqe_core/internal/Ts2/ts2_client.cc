/*
 * Keeps one process-wide tunnel pool and turns numeric handles into operations on the tunnels in
 * it. TS_Init must succeed before a tunnel can be opened; TS_Open then adds a tunnel to the pool
 * and hands out its id as the handle, which read, write and close look up again through Find.
 * These calls hold the state mutex only while they copy the pool reference, so a read that blocks
 * keeps neither other calls nor a shutdown waiting.
 */
#include "ts_client.h"

#include <limits>
#include <memory>
#include <mutex>

#include "Pool.h"
#include "Vtunnel.h"
#include "log.h"
#include "ts2_error.h"

namespace Ts2 {

namespace {

// The stack's process-wide state. Each call takes its own reference to the pool, so a
// shutdown never frees it under a call still inside.
struct Stack {
    // Guards all the fields below.
    std::mutex mutex;
    int initState = 0;  // 0 not initialised, 1 initialised, 2 shutting down
    Transport::Address local;
    LocalInfo* localInfo = nullptr;
    std::shared_ptr<Transport::Pool> pool;
};

Stack& S() {
    static Stack stack;
    return stack;
}

// Returns a counted copy of the pool pointer, taken under the lock, or null with errorMsg set when
// the state is not 1. The copy keeps the pool object alive even if a shutdown resets s.pool right
// afterwards.
std::shared_ptr<Transport::Pool> ReadyPool(std::string& errorMsg) {
    Stack& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initState != 1 || !s.pool) {
        errorMsg = "TS not initialized";
        return nullptr;
    }
    return s.pool;
}

// A tunnel found in the pool, released when the holder goes.
struct Held {
    // The destructor body runs before the members are destroyed, so the pool is still referenced
    // while the tunnel is released.
    std::shared_ptr<Transport::Pool> pool;
    Transport::Vtunnel* vt = nullptr;
    ~Held() {
        if (vt != nullptr) pool->VtunnelRelease(vt);
    }
};

int Find(TSIOHandle_t handle, Held* held, std::string& errorMsg) {
    held->pool = ReadyPool(errorMsg);
    if (!held->pool) return TS_ERR_WRONG_STATE;
    // Handles are wider than pool ids, so the range is checked before the cast: 0x100000001 would
    // otherwise be cut to 1 and reach somebody else's tunnel.
    if (handle == 0 || handle > std::numeric_limits<uint32_t>::max()) {
        errorMsg = "Handle not found";
        return TS_ERR_NO_HANDLE;
    }
    const int rc = held->pool->VtunnelFind(static_cast<uint32_t>(handle), &held->vt);
    if (rc != 0) errorMsg = "Handle not found";
    return rc;
}

}  // namespace

// Holds the mutex through the pool's start, so a second caller waits and then gets
// TS_ERR_WRONG_STATE. A failed start leaves initState at 0, and the call may be repeated. Only the
// localInfo pointer is kept, so the object must stay valid while the stack is in use.
int TS_Init(uint64_t userId, uint64_t deviceId, uint32_t instanceId, LocalInfo* localInfo, std::string& errorMsg) {
    errorMsg.clear();
    Stack& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initState != 0) {
        errorMsg = "TS already initialized";
        return TS_ERR_WRONG_STATE;
    }
    s.local = {userId, deviceId, instanceId};
    s.localInfo = localInfo;
    auto pool = std::make_shared<Transport::Pool>(false, localInfo);
    const int rc = pool->Start();
    if (rc != 0) {
        errorMsg = "TS Pool Start failed";
        pool->Stop();
        return rc;
    }
    s.pool = std::move(pool);
    s.initState = 1;
    return 0;
}

// Runs in two locked steps. State 2 first turns away new calls, and makes a second shutdown return
// at once without waiting; state 0 at the end allows TS_Init again.
void TS_Shutdown() {
    Stack& s = S();
    std::shared_ptr<Transport::Pool> pool;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.initState != 1) return;
        LOG_INFO("Shutting down Client TS");
        s.initState = 2;
        pool = s.pool;
    }
    // Stopped without the mutex, so calls arriving meanwhile fail promptly in ReadyPool instead of
    // blocking here.
    pool->Stop();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.pool.reset();
        s.localInfo = nullptr;
        s.initState = 0;
    }
    LOG_INFO("Shutting down Client TS complete");
}

int TS_Open(const TsOpenParms_t& parms, TSIOHandle_t* handle, std::string& errorMsg) {
    errorMsg.clear();
    std::shared_ptr<Transport::Pool> pool;
    Transport::Address local;
    LocalInfo* localInfo = nullptr;
    {
        Stack& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.initState != 1 || !s.pool) {
            errorMsg = "TS not initialized";
            return TS_ERR_WRONG_STATE;
        }
        pool = s.pool;
        local = s.local;
        localInfo = s.localInfo;
    }
    const Transport::Address remote{parms.user_id, parms.device_id, parms.instance_id};
    auto vt = std::make_unique<Transport::Vtunnel>(local, remote, parms.service_name, localInfo);
    uint32_t id = 0;
    // Until the pool accepts the tunnel the unique_ptr owns it, so a failed add frees it on
    // return.
    int rc = pool->VtunnelAdd(vt.get(), &id);
    if (rc != 0) {
        errorMsg = "Vtunnel creation failed";
        return rc;
    }
    Transport::Vtunnel* raw = vt.release();  // the pool's from here on
    LOG_INFO("<%llu,%llu,%u>: svc %s vtid: %d err %d: %s", static_cast<unsigned long long>(parms.user_id),
             static_cast<unsigned long long>(parms.device_id), parms.instance_id, parms.service_name.c_str(),
             static_cast<int>(id), 0, errorMsg.c_str());
    rc = raw->Open(errorMsg);
    // No VtunnelFind was made here, so this release pairs with VtunnelAdd. It comes before the
    // removal below, and *handle is written only when the open succeeded.
    pool->VtunnelRelease(raw);
    if (rc != 0) {
        pool->VtunnelRemove(id);
        return rc;
    }
    *handle = id;
    return 0;
}

// The tunnel leaves the pool even when its Close reports an error; that error is still returned.
int TS_Close(TSIOHandle_t handle, std::string& errorMsg) {
    errorMsg.clear();
    int rc = 0;
    uint32_t id = 0;
    std::shared_ptr<Transport::Pool> pool;
    {
        Held held;
        rc = Find(handle, &held, errorMsg);
        if (rc != 0) return rc;
        id = static_cast<uint32_t>(handle);
        // Held gives up its tunnel and its pool reference at the end of this block, so a separate
        // reference is kept for the removal that follows.
        pool = held.pool;
        LOG_INFO("Closing vtId %u vtunnel %p", id, static_cast<void*>(held.vt));
        rc = held.vt->Close(errorMsg);
    }
    pool->VtunnelRemove(id);
    return rc;
}

// *length is the buffer's capacity on entry and is passed on for the tunnel to update, so it must
// be set before each call.
int TS_Read(TSIOHandle_t handle, char* buffer, size_t* length, std::string& errorMsg) {
    errorMsg.clear();
    Held held;
    int rc = Find(handle, &held, errorMsg);
    if (rc != 0) return rc;
    LOG_DEBUG("Reading vtId %u vtunnel %p len %lu", static_cast<uint32_t>(handle), static_cast<void*>(held.vt),
              static_cast<unsigned long>(*length));
    rc = held.vt->Read(reinterpret_cast<uint8_t*>(buffer), length, errorMsg);
    LOG_DEBUG("Read vtId %u vtunnel %p len %lu returns %d", static_cast<uint32_t>(handle),
              static_cast<void*>(held.vt), static_cast<unsigned long>(*length), rc);
    return rc;
}

int TS_Write(TSIOHandle_t handle, const char* buffer, size_t length, std::string& errorMsg) {
    errorMsg.clear();
    Held held;
    int rc = Find(handle, &held, errorMsg);
    if (rc != 0) return rc;
    LOG_INFO("Writing vtId %u vtunnel %p len %lu", static_cast<uint32_t>(handle), static_cast<void*>(held.vt),
             static_cast<unsigned long>(length));
    // A tunnel buffer is at most 4 GiB - 1; bigger writes go in pieces, each acknowledged.
    constexpr size_t kPiece = size_t{1} << 30;
    size_t done = 0;
    // Tested at the end, so a zero-length write still reaches the tunnel once. A write of 2.5 GiB
    // goes as 1, 1 and 0.5 GiB; if the second fails, the first has already been written and the
    // caller gets only the error code.
    do {
        const size_t n = std::min(length - done, kPiece);
        rc = held.vt->Write(reinterpret_cast<const uint8_t*>(buffer) + done, static_cast<uint32_t>(n), errorMsg);
        done += n;
    } while (rc == 0 && done < length);
    LOG_INFO("Write vtId %u vtunnel %p len %lu returns %d", static_cast<uint32_t>(handle), static_cast<void*>(held.vt),
             static_cast<unsigned long>(length), rc);
    return rc;
}

// Refuses every request and leaves *port untouched.
int TS_GetListenPort(uint16_t* port) {
    (void)port;
    return TS_ERR_INVALID;
}

}  // namespace Ts2
