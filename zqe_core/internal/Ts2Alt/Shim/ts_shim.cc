// The tunnel front: picks a stack per open and keeps a record per handle.
#include "ts_shim.h"

#include <atomic>
#include <cinttypes>
#include <map>
#include <mutex>

#include "log.h"
#include "ts2_error.h"
#include "ts2_local_info.h"
#include "ts_wrapper.h"

namespace {

// Bits of the enableTs value: 0 lets the device's version pick the stack, 2 keeps TS2 from being
// started, 8 sends opens to TS2 whatever the version.
constexpr int32_t kTs2Disabled = 2;
constexpr int32_t kTs2Forced = 8;

// The seven operations of a stack, in table order.
struct StackOps {
    // Both tables below fill these fields by position, so a new operation must go in at the same
    // place in each. The signatures carry what either stack needs, and an entry ignores the
    // arguments its stack has no use for.
    int (*init)(uint64_t, uint64_t, uint32_t, TsRouteInfoCallback, VPLTime_t, VPLTime_t, VPLTime_t, int32_t,
                Ts2::LocalInfo*, std::string&);
    int (*listenPort)(uint16_t*);
    void (*shutdown)();
    int (*open)(const TsOpenParms_t&, uint64_t*, std::string&);
    int (*close)(uint64_t*, std::string&);
    int (*read)(uint64_t, char*, size_t*, std::string&);
    int (*write)(uint64_t, const char*, size_t, std::string&);
};

// TS2 gets the ids and the local info; the route callback, the timeouts and the mode are dropped
// here.
const StackOps kTs2Ops = {
    [](uint64_t user, uint64_t device, uint32_t instance, TsRouteInfoCallback, VPLTime_t, VPLTime_t, VPLTime_t,
       int32_t, Ts2::LocalInfo* info, std::string& e) { return Ts2::TS_Init(user, device, instance, info, e); },
    [](uint16_t* port) { return Ts2::TS_GetListenPort(port); },
    [] { Ts2::TS_Shutdown(); },
    [](const TsOpenParms_t& p, uint64_t* h, std::string& e) {
        TSIOHandle_t inner = 0;
        const int rc = Ts2::TS_Open(p, &inner, e);
        // The caller's handle is written only after a successful open.
        if (rc == 0) *h = inner;
        return rc;
    },
    [](uint64_t* h, std::string& e) { return Ts2::TS_Close(static_cast<TSIOHandle_t>(*h), e); },
    [](uint64_t h, char* b, size_t* l, std::string& e) { return Ts2::TS_Read(static_cast<TSIOHandle_t>(h), b, l, e); },
    [](uint64_t h, const char* b, size_t l, std::string& e) {
        return Ts2::TS_Write(static_cast<TSIOHandle_t>(h), b, l, e);
    },
};

// The wrapper's handles are int32_t, so they are widened to uint64_t when stored and cut back on
// each call. The ids and the local info given to init are not passed on.
const StackOps kWrapperOps = {
    [](uint64_t, uint64_t, uint32_t, TsRouteInfoCallback cb, VPLTime_t din, VPLTime_t p2p, VPLTime_t prx,
       int32_t mode, Ts2::LocalInfo*, std::string& e) { return TS_WRAPPER::Init(cb, din, p2p, prx, mode, e); },
    [](uint16_t* port) {
        *port = 0;  // the wrapper stack does not listen
        return 0;
    },
    [] {
        std::string e;
        TS_WRAPPER::Shutdown(e);
    },
    [](const TsOpenParms_t& p, uint64_t* h, std::string& e) {
        int32_t inner = 0;
        const int rc = TS_WRAPPER::Open(p.user_id, p.device_id, &inner, e);
        if (rc == 0) *h = static_cast<uint64_t>(inner);
        return rc;
    },
    [](uint64_t* h, std::string& e) {
        int32_t inner = static_cast<int32_t>(*h);
        const int rc = TS_WRAPPER::Close(&inner, e);
        if (rc == 0) *h = 0;
        return rc;
    },
    [](uint64_t h, char* b, size_t* l, std::string& e) { return TS_WRAPPER::Read(static_cast<int32_t>(h), b, l, e); },
    [](uint64_t h, const char* b, size_t l, std::string& e) {
        return TS_WRAPPER::Write(static_cast<int32_t>(h), b, l, e);
    },
};

// One record per open handle. Callers see only the map's key; inner has a meaning only for the
// stack that ts2 selects, so the two must stay together.
struct TS_Object_s {
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    int32_t peerVersion = -1;
    bool ts2 = false;
    uint64_t inner = 0;  // the stack's own handle
};

struct Front {
    // The setting for the next TS_Init; a change does not touch a front that is already running.
    std::atomic<int32_t> enableBits{0};
    std::mutex mutex;  // guards the map, the next handle and the local info
    // Not owned. TS_Open calls through it, so it must stay valid until TS_Shutdown has cleared it.
    Ts2::LocalInfo* localInfo = nullptr;
    // The copy of enableBits that TS_Init took. Opens and the shutdown go by it, so a later change
    // of the setting cannot make TS_Shutdown skip a stack that was started.
    std::atomic<int32_t> initBits{0};
    // Starts at 1 and is not reset by TS_Shutdown, so a handle from before a shutdown does not
    // match a record made after it.
    TSIOHandle_t nextHandle = 1;
    std::map<TSIOHandle_t, TS_Object_s> objects;
};

Front& F() {
    static Front f;
    return f;
}

}  // namespace

void ts_shim_set_enableTs(int32_t bits) {
    F().enableBits = bits;
    LOG_INFO("enableTs=%d", bits);
}

int TS_Init(uint64_t userId, uint64_t deviceId, uint32_t instanceId, TsRouteInfoCallback routeCb,
            VPLTime_t dinIdleTimeout, VPLTime_t p2pIdleTimeout, VPLTime_t prxIdleTimeout, int32_t vistelMode,
            Ts2::LocalInfo* localInfo, std::string& error) {
    error.clear();
    LOG_INFO("Init...");
    if (localInfo == nullptr) {
        error = "no local information";
        return TS_ERR_INVALID;
    }
    // Read once, so that the stored copy and the test below agree even if the setting changes
    // meanwhile.
    const int32_t bits = F().enableBits;
    {
        std::lock_guard<std::mutex> lock(F().mutex);
        F().localInfo = localInfo;
        F().initBits = bits;
    }
    int rc = 0;
    if (!(bits & kTs2Disabled)) {
        rc = kTs2Ops.init(userId, deviceId, instanceId, routeCb, dinIdleTimeout, p2pIdleTimeout, prxIdleTimeout,
                          vistelMode, localInfo, error);
        if (rc != 0) {
            LOG_ERROR("failed to init tunnel service: %d", rc);
            return rc;
        }
    }
    // The wrapper is started whatever the bits say, but only after TS2 has come up or been left
    // out.
    rc = kWrapperOps.init(userId, deviceId, instanceId, routeCb, dinIdleTimeout, p2pIdleTimeout, prxIdleTimeout,
                          vistelMode, localInfo, error);
    if (rc != 0) LOG_ERROR("failed to init tunnel service wrapper layer: %d", rc);
    LOG_INFO("Init end: %d", rc);
    return rc;
}

void TS_Shutdown() {
    int32_t bits;
    {
        std::lock_guard<std::mutex> lock(F().mutex);
        bits = F().initBits;
    }
    // The stacks are stopped without the front's mutex, and the records go last, so a read or
    // close made meanwhile still finds its record.
    if (!(bits & kTs2Disabled)) kTs2Ops.shutdown();
    kWrapperOps.shutdown();
    std::lock_guard<std::mutex> lock(F().mutex);
    LOG_INFO("cleanup ts_object_map...");
    F().objects.clear();
    F().localInfo = nullptr;
}

int TS_Open(const TsOpenParms_t& parms, TSIOHandle_t* handle, std::string& error) {
    error.clear();
    Ts2::LocalInfo* info;
    int32_t bits;
    {
        std::lock_guard<std::mutex> lock(F().mutex);
        info = F().localInfo;
        bits = F().initBits;
    }
    if (info == nullptr) {
        error = "TsShim is not initialized";
        LOG_ERROR("TsShim is not initialized");
        return TS_ERR_NOT_INIT;
    }
    const int32_t version = info->GetDeviceCcdProtocolVersion(parms.device_id);
    // With bits 0, a device of version 3 gets the wrapper and one of version 4 gets TS2. With bits
    // 2, version 5 still gets the wrapper; with bits 8, version 3 still gets TS2.
    const bool ts2 = (bits & kTs2Forced) || (!(bits & kTs2Disabled) && version >= 4);
    uint64_t inner = 0;
    const int rc = (ts2 ? kTs2Ops : kWrapperOps).open(parms, &inner, error);
    if (rc != 0) return rc;
    // The mutex is taken again only after the stack's open, so a slow open does not hold up calls
    // on other handles.
    std::lock_guard<std::mutex> lock(F().mutex);
    const TSIOHandle_t h = F().nextHandle++;
    F().objects[h] = TS_Object_s{parms.user_id, parms.device_id, version, ts2, inner};
    LOG_DEBUG("add obj to ts_object_map[%p]", reinterpret_cast<void*>(h));
    *handle = h;
    return 0;
}

int TS_Close(TSIOHandle_t handle, std::string& error) {
    error.clear();
    TS_Object_s obj;
    {
        std::lock_guard<std::mutex> lock(F().mutex);
        LOG_DEBUG("looking for obj %p in ts_object_map", reinterpret_cast<void*>(handle));
        auto it = F().objects.find(handle);
        if (it == F().objects.end()) {
            error = "cannot find io handle";
            return TS_ERR_INVALID;
        }
        obj = it->second;
        // The record goes before the stack is asked to close, so of two closes of one handle only
        // one reaches the stack; the other gets TS_ERR_INVALID. The handle is gone even when the
        // stack's close fails.
        F().objects.erase(it);
    }
    return (obj.ts2 ? kTs2Ops : kWrapperOps).close(&obj.inner, error);
}

namespace {

// Copies the record out, so that the caller can run a long read or write without the mutex.
bool Lookup(TSIOHandle_t handle, TS_Object_s& obj, std::string& error) {
    std::lock_guard<std::mutex> lock(F().mutex);
    auto it = F().objects.find(handle);
    if (it == F().objects.end()) {
        error = "cannot find io handle";
        return false;
    }
    obj = it->second;
    return true;
}

}  // namespace

int TS_Read(TSIOHandle_t handle, char* buffer, size_t* length, std::string& error) {
    error.clear();
    TS_Object_s obj;
    if (!Lookup(handle, obj, error)) return TS_ERR_INVALID;
    return (obj.ts2 ? kTs2Ops : kWrapperOps).read(obj.inner, buffer, length, error);
}

int TS_Write(TSIOHandle_t handle, const char* buffer, size_t length, std::string& error) {
    error.clear();
    TS_Object_s obj;
    LOG_DEBUG("looking for obj %p in ts_object_map", reinterpret_cast<void*>(handle));
    if (!Lookup(handle, obj, error)) return TS_ERR_INVALID;
    return (obj.ts2 ? kTs2Ops : kWrapperOps).write(obj.inner, buffer, length, error);
}

// Without TS2 nothing listens, which is reported as port 0 and success.
int TS_GetListenPort(uint16_t* port) {
    if (F().initBits & kTs2Disabled) {
        *port = 0;
        return 0;
    }
    return kTs2Ops.listenPort(port);
}

// With TS2 forced, no open goes to the wrapper, so its server info is left alone here and in the
// next two functions. Errors of the wrapper are dropped.
void TS_RefreshServerInfo(uint64_t userId, bool force) {
    if (F().initBits & kTs2Forced) return;
    std::string ignored;
    TS_WRAPPER::RefreshServerInfo(userId, force, ignored);
}

void TS_UpdateServerInfo(uint64_t userId, uint64_t deviceId, bool force) {
    if (F().initBits & kTs2Forced) return;
    std::string ignored;
    TS_WRAPPER::UpdateServerInfo(userId, deviceId, force, ignored);
}

void TS_RemoveServerInfo(uint64_t deviceId) {
    if (F().initBits & kTs2Forced) return;
    std::string ignored;
    TS_WRAPPER::RemoveServerInfo(deviceId, ignored);
}

// Gives 1 for a handle on TS2, 0 for one on the wrapper and -1 for an unknown handle.
int TS_HandleStack(TSIOHandle_t handle) {
    std::lock_guard<std::mutex> lock(F().mutex);
    auto it = F().objects.find(handle);
    return it == F().objects.end() ? -1 : it->second.ts2 ? 1 : 0;
}
