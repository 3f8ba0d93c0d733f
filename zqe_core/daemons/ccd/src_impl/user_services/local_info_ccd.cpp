// The transport's local information of the signed-in user.
#include "local_info_ccd.hpp"

#include <cinttypes>
#include <new>
#include <utility>

#include "DeviceStateCache.hpp"
#include "EventManagerPb.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_ts_cred.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_timing.hpp"
#include "ccdi.hpp"
#include "log.h"
#include "ts2_error.h"

namespace {

// The count includes the first try, so a failed query is repeated once.
constexpr int kCredQueryTries = 2;
// Drops of one kind of credential allowed per object.
constexpr uint32_t kMaxDrops = 3;
constexpr int32_t kLocalProtocolVersion = 0x301;

// The cast comes before the multiplication, so the product is computed in VPLTime_t: 30000 ms
// becomes 30000000. A 32-bit product would overflow from 2147484 ms upwards.
VPLTime_t msToUs(int32_t ms) { return static_cast<VPLTime_t>(ms) * 1000; }

// The user's cluster id from the cache (0 while unknown); CCD_ERROR_NOT_SIGNED_IN or the
// lock's code. REQUIRES: no hold of the object's mutex (lock order: cache lock first).
int readClusterId(uint64_t userId, uint64_t* clusterId) {
    CacheAutoLock lock;
    const int rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    // The user pointer belongs to the cache and is used only under the read lock, which the
    // CacheAutoLock releases on return. Only the number is copied out, and *clusterId stays
    // untouched on the failure paths.
    CachePlayer* user = cache_getUserByUserId(userId);
    if (user == nullptr) {
        LOG_INFO("User is no longer logged in");
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    *clusterId = static_cast<uint64_t>(std::as_const(*user).summary().cluster_id());
    return 0;
}

}  // namespace

// With std::nothrow a failed allocation yields a null pointer instead of an exception, so the
// caller has to check the result.
std::unique_ptr<Ts2::LocalInfo> LocalInfoCcd_Create(uint64_t userId, uint64_t deviceId, uint32_t instanceId) {
    return std::unique_ptr<Ts2::LocalInfo>(new (std::nothrow) Ts2::LocalInfo_Ccd(userId, deviceId, instanceId));
}

namespace Ts2 {

LocalInfo_Ccd::LocalInfo_Ccd(uint64_t userId, uint64_t deviceId, uint32_t instanceId)
    : userId_(userId), deviceId_(deviceId), instanceId_(instanceId) {
    VPLMutex_Init(&mutex_);
}

// The mutex goes away with the object, so no other thread may still be inside one of its methods
// when it is deleted.
LocalInfo_Ccd::~LocalInfo_Ccd() { VPLMutex_Destroy(&mutex_); }

// Shared by the three credential getters, which differ in query type and in whether they name a
// server. The query record carries both the request and the answer; key and blob are copied out
// only after a result of 0, so callers keep their old strings on failure.
int32_t LocalInfo_Ccd::readCredential(int type, uint64_t serverUser, uint64_t serverDevice, uint32_t serverInstance,
                                      std::string* key, std::string* blob) {
    TSCredQuery q;
    q.type = type;
    q.userId = userId_;
    q.serverUserId = serverUser;
    q.serverDeviceId = serverDevice;
    q.serverInstanceId = serverInstance;
    for (int attempt = 0; attempt < kCredQueryTries; attempt++) {
        Cache_TSCredQuery(&q);
        if (q.result == 0) break;
        // The pause follows each failed try, the last one included, so a call that fails
        // completely blocks its thread for two pauses.
        VPLThread_Sleep(CCDTiming_Get().tsCredQueryRetryPause);
    }
    if (q.result == 0) {
        *key = q.key;
        if (blob != nullptr) *blob = q.blob;
    }
    return q.result;
}

int32_t LocalInfo_Ccd::GetCcdSessionKey(uint64_t userId, uint64_t deviceId, uint32_t instanceId,
                                        std::string& sessionKey, std::string& loginBlob) {
    return readCredential(TS_CRED_QUERY_CCD_CRED, userId, deviceId, instanceId, &sessionKey, &loginBlob);
}

int32_t LocalInfo_Ccd::GetCcdServerKey(std::string& serverKey) {
    // No server is named for this kind, so the ids are 0, and the null blob tells readCredential
    // to deliver the key alone.
    return readCredential(TS_CRED_QUERY_SVR_KEY, 0, 0, 0, &serverKey, nullptr);
}

int32_t LocalInfo_Ccd::GetPxdSessionKey(std::string& sessionKey, std::string& loginBlob) {
    return readCredential(TS_CRED_QUERY_PXD_CRED, 0, 0, 0, &sessionKey, &loginBlob);
}

// Shared by the three reset methods, each passing its own counter, so using up the limit for one
// kind leaves the other two available. The drop is sent once, without the retries that
// readCredential makes.
int32_t LocalInfo_Ccd::dropCredential(std::atomic<uint32_t>& drops, const char* what, int type, uint64_t serverUser,
                                      uint64_t serverDevice, uint32_t serverInstance) {
    // fetch_add returns the value before the increment: a counter at 2 gives 3 and passes, a
    // counter at 3 gives 4 and is refused. Because the step is atomic, concurrent callers get
    // different counts and no more than three go through. A drop whose query fails still counts.
    if (drops.fetch_add(1) + 1 > kMaxDrops) {
        LOG_WARN("Reach maximum drop limit for %s.", what);
        return TS_ERR_INVALID;
    }
    TSCredQuery q;
    q.type = type;
    q.resetCred = true;
    q.userId = userId_;
    q.serverUserId = serverUser;
    q.serverDeviceId = serverDevice;
    q.serverInstanceId = serverInstance;
    Cache_TSCredQuery(&q);
    return q.result;
}

int32_t LocalInfo_Ccd::ResetCcdSessionKey(uint64_t userId, uint64_t deviceId, uint32_t instanceId) {
    // The counter is shared by all servers: three drops for one device use up the limit for the
    // session keys of the others as well.
    return dropCredential(sessionKeyDrops_, "ccd session key", TS_CRED_QUERY_CCD_CRED, userId, deviceId, instanceId);
}

int32_t LocalInfo_Ccd::ResetCcdServerKey() {
    return dropCredential(serverKeyDrops_, "ccd server key", TS_CRED_QUERY_SVR_KEY, 0, 0, 0);
}

int32_t LocalInfo_Ccd::ResetPxdSessionKey() {
    return dropCredential(relayKeyDrops_, "pxd session key", TS_CRED_QUERY_PXD_CRED, 0, 0, 0);
}

// Builds a name in two locked steps with the cache read between them. The first step checks what
// is already known, the second stores the results after checking again, because another thread may
// have filled them in meanwhile.
const std::string& LocalInfo_Ccd::serverName(std::string& name, const char* prefix) {
    bool needCluster = false;
    {
        MutexAutoLock lock(&mutex_);
        // A name is assigned only while it is empty, so a finished one never changes and its
        // reference stays valid for the life of the object.
        if (!name.empty()) return name;
        // Both server names share the cluster id, so once one name has been built, the other needs
        // no cache lock.
        needCluster = clusterId_ == 0;
    }
    // The cluster id is read before the object's mutex is taken: the incoming-client
    // path enters with the cache lock held and then takes this mutex, so holding the
    // mutex while waiting for the cache lock could deadlock behind a waiting writer.
    uint64_t cluster = 0;
    // Any failure counts as an unknown cluster. Nothing is stored for it, so the name stays empty
    // and a later call reads the cache again.
    if (needCluster && readClusterId(userId_, &cluster) != 0) cluster = 0;
    MutexAutoLock lock(&mutex_);
    if (clusterId_ == 0) clusterId_ = cluster;
    if (name.empty() && clusterId_ != 0) {
        // With prefix "pxd-c" and cluster id 12, the name is "pxd-c12." followed by the configured
        // infraDomain.
        name = std::string(prefix) + std::to_string(clusterId_) + "." + __ccdConfig.infraDomain;
    }
    return name;
}

const std::string& LocalInfo_Ccd::GetPxdServerName() { return serverName(pxdServerName_, "pxd-c"); }

const std::string& LocalInfo_Ccd::GetAnsServerName() { return serverName(ansServerName_, "ans-c"); }

// This getter and the other configuration getters read __ccdConfig at each call and keep no copy
// in the object.
int32_t LocalInfo_Ccd::GetVistelMode() { return __ccdConfig.vistelMode; }
int32_t LocalInfo_Ccd::GetDinConnIdleTimeout() { return __ccdConfig.dinConnIdleTimeout; }
int32_t LocalInfo_Ccd::GetDexConnIdleTimeout() { return __ccdConfig.dexConnIdleTimeout; }
int32_t LocalInfo_Ccd::GetP2pConnIdleTimeout() { return __ccdConfig.p2pConnIdleTimeout; }
int32_t LocalInfo_Ccd::GetPrxConnIdleTimeout() { return __ccdConfig.prxConnIdleTimeout; }

int32_t LocalInfo_Ccd::SetAnsNotifyIncomingClientCallback(AnsNotifyIncomingClientCallback callback, void* context) {
    // Callback and context change under one lock, so a notification never pairs a new callback
    // with an old context.
    MutexAutoLock lock(&mutex_);
    callback_ = callback;
    callbackContext_ = context;
    return 0;
}

int32_t LocalInfo_Ccd::AnsNotifyIncomingClient(const char* payload, uint32_t size) {
    // The mutex stays held while the callback runs. A thread replacing the callback therefore
    // waits for a running one to finish, and after that the old context is no longer used by this
    // object.
    MutexAutoLock lock(&mutex_);
    // A null context counts as no registration, so a callback set without one is not called.
    if (callback_ != nullptr && callbackContext_ != nullptr) {
        callback_(payload, size, callbackContext_);
    } else {
        LOG_ERROR("Ans notification callback is NULL");
    }
    return 0;
}

int32_t LocalInfo_Ccd::CreateEventQueue(uint64_t& handle) { return EventManagerPb_CreateQueue(&handle); }

int32_t LocalInfo_Ccd::GetEvents(uint64_t handle, int maxCount, int timeoutMs,
                                 std::vector<std::unique_ptr<ccd::CcdiEvent>>& events) {
    google::protobuf::RepeatedPtrField<ccd::CcdiEvent> got;
    const int rc = EventManagerPb_GetEvents(handle, maxCount, timeoutMs, &got);
    // On failure the caller's vector is left as it was; on success the new events are appended
    // behind those it already holds.
    if (rc != 0) return rc;
    for (ccd::CcdiEvent& e : got) {
        auto copy = std::make_unique<ccd::CcdiEvent>();
        // Swap takes over the event's contents without a deep copy and leaves an empty event in
        // the local list, which is discarded afterwards.
        copy->Swap(&e);
        events.push_back(std::move(copy));
    }
    return 0;
}

int32_t LocalInfo_Ccd::DestroyEventQueue(uint64_t handle) { return EventManagerPb_DestroyQueue(handle); }

int32_t LocalInfo_Ccd::GetTs2MaxSegmentSize() { return __ccdConfig.ts2MaxSegmentSize; }
int32_t LocalInfo_Ccd::GetTs2MaxWindowSize() { return __ccdConfig.ts2MaxWindowSize; }
// The configuration holds this value in milliseconds; the getters returning VPLTime_t convert
// theirs through msToUs, while the plain integer getters pass the configured number on unchanged.
VPLTime_t LocalInfo_Ccd::GetTs2RetransmitInterval() { return msToUs(__ccdConfig.ts2RetransmitIntervalMs); }
VPLTime_t LocalInfo_Ccd::GetTs2EventsTimeout() { return msToUs(__ccdConfig.ts2EventsTimeoutMs); }
int32_t LocalInfo_Ccd::GetTs2SendBufSize() { return __ccdConfig.ts2SendBufSize; }
int32_t LocalInfo_Ccd::GetTs2DevAidParam() { return __ccdConfig.ts2DevAidParam; }
int32_t LocalInfo_Ccd::GetTs2AttemptPrxP2PDelaySec() { return __ccdConfig.ts2AttemptPrxP2PDelaySec; }
int32_t LocalInfo_Ccd::GetTs2UsePrxDelaySec() { return __ccdConfig.ts2UsePrxDelaySec; }
VPLTime_t LocalInfo_Ccd::GetTs2TsOpenTimeout() { return msToUs(__ccdConfig.ts2TsOpenTimeoutMs); }
VPLTime_t LocalInfo_Ccd::GetTs2TsReadTimeout() { return msToUs(__ccdConfig.ts2TsReadTimeoutMs); }
VPLTime_t LocalInfo_Ccd::GetTs2TsWriteTimeout() { return msToUs(__ccdConfig.ts2TsWriteTimeoutMs); }
VPLTime_t LocalInfo_Ccd::GetTs2TsCloseTimeout() { return msToUs(__ccdConfig.ts2TsCloseTimeoutMs); }
VPLTime_t LocalInfo_Ccd::GetTs2FinWaitTimeout() { return msToUs(__ccdConfig.ts2FinWaitTimeoutMs); }
VPLTime_t LocalInfo_Ccd::GetTs2PacketSendTimeout() { return msToUs(__ccdConfig.ts2PacketSendTimeoutMs); }

int32_t LocalInfo_Ccd::GetLocalProtocolVersion() { return kLocalProtocolVersion; }
bool LocalInfo_Ccd::GetTs2AllowOldPeerModes() { return __ccdConfig.ts2AllowOldPeerModes != 0; }

int32_t LocalInfo_Ccd::GetDeviceCcdProtocolVersion(uint64_t deviceId) {
    return Cache_GetDeviceCcdProtocolVersion(userId_, true, deviceId);
}

// A negative result means no version is known for the device; version 0 counts as known.
bool LocalInfo_Ccd::HasDeviceCcdProtocolVersion(uint64_t deviceId) { return GetDeviceCcdProtocolVersion(deviceId) >= 0; }

// Tries the LAN device cache first and falls back to the user's storage records, where the device
// is found by its storage cluster id. onlyUseCache affects only the storage listing.
int32_t LocalInfo_Ccd::lookupDinAddrPort(uint64_t deviceId, bool onlyUseCache, VPLNet_addr_t& addr, uint16_t& port) {
    // Port 0 marks "nothing found yet". The final return relies on it, so a storage route with
    // port 0 is reported as not found.
    port = 0;
    ccd::LanDeviceInfo lan;
    if (LanDeviceInfoCache::Instance().GetDeviceInfo(deviceId, &lan) == 0) {
        LOG_INFO("Device %" PRIu64 " found in LanDeviceInfoCache", deviceId);
        // A LAN record without an address or with port 0 is not enough to connect, so the search
        // goes on in the storage records.
        if (lan.route_info().has_ip_v4_address() && lan.route_info().tunnel_service_port() != 0) {
            LOG_INFO("Found all needed info in LanDeviceInfoCache");
            addr = VPLNet_ResolveAddress(lan.route_info().ip_v4_address().c_str());
            port = static_cast<uint16_t>(lan.route_info().tunnel_service_port());
            return 0;
        }
        LOG_INFO("Not all needed info were found in LanDeviceInfoCache");
    }
    ccd::ListUserStorageInput request;
    request.set_user_id(userId_);
    request.set_only_use_cache(onlyUseCache);
    ccd::ListUserStorageOutput storage;
    const int rc = CCDIListUserStorage(request, storage);
    if (rc != 0) {
        LOG_ERROR("CCDIListUserStorage failed: err %d", rc);
        return rc;
    }
    for (const vplex::vsDirectory::UserStorage& us : storage.user_storage()) {
        if (us.storageclusterid() != deviceId) continue;
        bool internal = false;
        for (const vplex::vsDirectory::StorageAccess& a : us.storageaccess()) {
            if (a.routetype() != vplex::vsDirectory::DIRECT_INTERNAL &&
                a.routetype() != vplex::vsDirectory::DIRECT_EXTERNAL) {
                continue;
            }
            for (const vplex::vsDirectory::StorageAccessPort& p : a.ports()) {
                if (p.porttype() != vplex::vsDirectory::PORT_VISTEL) continue;
                // An internal route ends the search; an external one holds until a later hit.
                addr = VPLNet_ResolveAddress(a.server().c_str());
                // With an external route on port 1, an internal one on port 2 and another external
                // one on port 3, the result is port 2. With external routes only, the last
                // matching port remains.
                port = static_cast<uint16_t>(p.port());
                if (a.routetype() == vplex::vsDirectory::DIRECT_INTERNAL) {
                    internal = true;
                    break;
                }
            }
            // The inner break leaves only the port loop; this one ends the route loop, so a later
            // external route cannot overwrite the internal one.
            if (internal) break;
        }
        // Only the first storage record of the device is examined, whether or not it gave a route.
        break;
    }
    return port != 0 ? 0 : CCD_ERROR_NOT_FOUND;
}

int32_t LocalInfo_Ccd::GetServerTcpDinAddrPort(uint64_t, uint64_t deviceId, uint32_t, VPLNet_addr_t& addr,
                                               uint16_t& port) {
    int32_t rc = lookupDinAddrPort(deviceId, true, addr, port);
    // Only a plain miss leads to the second lookup, which lets the listing go beyond its cache.
    // Other errors from the first pass are returned directly.
    if (rc == CCD_ERROR_NOT_FOUND) {
        LOG_INFO("Failed to find TcpDin addr:port of device %" PRIu64 " in Cache", deviceId);
        rc = lookupDinAddrPort(deviceId, false, addr, port);
    }
    return rc;
}

}  // namespace Ts2
