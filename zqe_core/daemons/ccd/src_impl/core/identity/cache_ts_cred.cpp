// The tunnel transport's credentials kept in the signed-in user's session.
#include "cache_ts_cred.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "ccd_error.h"
#include "log.h"
#include "query.hpp"
#include "virtual_device.hpp"

namespace {

// The protocol version this device reports for itself.
constexpr int32_t kLocalProtocolVersion = 4;

// A stored credential belongs to one remote daemon only when user, device and instance all agree.
// The same device with another instance number is a different credential.
bool sameServer(const ccd::CCDToCCDCredential& c, const TSCredQuery& q) {
    return c.ccd_svr_user_id() == q.serverUserId && c.ccd_svr_device_id() == q.serverDeviceId &&
           c.ccd_svr_inst_id() == q.serverInstanceId;
}

void logMissingUser(uint64_t userId) {
    LOG_ERROR("user for userId %" PRIu64 " is no longer signed-in", userId);
}

// Holds the write lock across lookup, removal and saving, so no other thread sees a half-dropped
// credential. The result is 0 even when nothing was stored to drop, so a repeated reset also
// succeeds.
void resetCredential(TSCredQuery* q) {
    LOG_INFO("Reset credentials request");
    CacheAutoLock lock;
    const int rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("Cannot obtain lock:%d", rc);
        q->result = rc;
        return;
    }
    CachePlayer* user = cache_getUserByUserId(q->userId);
    if (user == nullptr) {
        logMissingUser(q->userId);
        q->result = CCD_ERROR_NOT_SIGNED_IN;
        return;
    }
    ccd::UserSession& s = user->getSession();
    if (q->type == TS_CRED_QUERY_SVR_KEY) {
        s.clear_ccd_server_key();
    } else if (q->type == TS_CRED_QUERY_PXD_CRED) {
        // The session key and login blob were fetched as a pair, so they are dropped as a pair.
        // The lookup counts a lone half as missing.
        s.clear_pxd_login_blob();
        s.clear_pxd_session_key();
    } else {
        auto* creds = s.mutable_ccd_creds();
        for (int i = 0; i < creds->size(); i++) {
            if (sameServer(creds->Get(i), *q)) {
                // Moves the match to the end and cuts it off there, which avoids shifting the
                // later elements but changes their order. With entries A, B, C and a match on A,
                // the swap gives C, B, A and the removal leaves C, B. A match on the last entry
                // swaps with itself.
                creds->SwapElements(i, creds->size() - 1);
                creds->RemoveLast();
                break;
            }
        }
    }
    // A failed save is logged and not reported, because the record in memory has already changed
    // and the next query in this process works from it.
    const int wrc = writeCachedData(*user);
    if (wrc != 0) LOG_WARN("writeCachedData failed %d", wrc);
    q->result = 0;
}

}  // namespace

// Works in three steps: look for a stored credential under a read hold, fetch a missing one with
// no hold, then store it under a write hold. The session can change between the two holds, so
// nothing that points into it is carried from the first to the second.
void Cache_TSCredQuery(TSCredQuery* q) {
    CACHE_REQUIRE_NO_LOCK();
    // Cleared before any check, so a query that ends in an error leaves no key or blob from an
    // earlier use of the same struct.
    q->key.clear();
    q->blob.clear();
    // Unknown types are turned away here, before the cache is touched. The later branches depend
    // on it: their final else takes whatever is neither type 1 nor type 2 to be type 3.
    switch (q->type) {
        case TS_CRED_QUERY_SVR_KEY:
            LOG_INFO("Query CCD server key");
            break;
        case TS_CRED_QUERY_PXD_CRED:
            LOG_INFO("Query PXD credential");
            break;
        case TS_CRED_QUERY_CCD_CRED:
            LOG_INFO("Query CCD-to-CCD credential");
            break;
        default:
            LOG_ERROR("Query type %d is not supported.", q->type);
            q->result = CCD_ERROR_NOT_SUPPORTED;
            return;
    }
    if (q->resetCred) {
        resetCredential(q);
        return;
    }

    // Copies of what the fetch needs from the session. They are declared outside the block because
    // the session reference must not be used after the hold ends with it.
    uint64_t sessionHandle = 0;
    std::string iasTicket;
    std::string ansLoginBlob;
    {
        CacheAutoLock lock;
        const int rc = lock.LockForRead();
        if (rc != 0) {
            LOG_ERROR("Cannot obtain lock:%d", rc);
            q->result = rc;
            return;
        }
        // Read through the const record: the read hold is shared, and the mutable
        // accessor writes the record's presence bit.
        const CachePlayer* user = cache_getUserByUserId(q->userId);
        if (user == nullptr) {
            logMissingUser(q->userId);
            q->result = CCD_ERROR_NOT_SIGNED_IN;
            return;
        }
        const ccd::UserSession& s = user->details().session();
        if (q->type == TS_CRED_QUERY_SVR_KEY && s.has_ccd_server_key()) {
            q->key = s.ccd_server_key();
            q->result = 0;
            return;
        }
        // Both halves must be present for a hit. If one is missing, the pair is fetched again and
        // both are overwritten.
        if (q->type == TS_CRED_QUERY_PXD_CRED && s.has_pxd_session_key() && s.has_pxd_login_blob()) {
            q->key = s.pxd_session_key();
            q->blob = s.pxd_login_blob();
            // The session holds a single instance id, which types 2 and 3 share. It is read under
            // the same hold as the key, so the two come from the same state of the session.
            q->instanceId = s.instance_id();
            q->result = 0;
            return;
        }
        if (q->type == TS_CRED_QUERY_CCD_CRED) {
            for (const ccd::CCDToCCDCredential& c : s.ccd_creds()) {
                if (!sameServer(c, *q)) continue;
                q->key = c.ccd_session_key();
                q->blob = c.ccd_login_blob();
                q->instanceId = s.instance_id();
                q->result = 0;
                return;
            }
        }
        sessionHandle = s.session_handle();
        iasTicket = s.ias_ticket();
        ansLoginBlob = s.ans_login_blob();
    }

    // Fetch with no hold of the cache lock.
    std::string key;
    // Results go into locals first, so a failed fetch or a sign-out in the meantime leaves the
    // caller's key and blob empty. For type 1 the blob stays empty and the instance id 0.
    std::string blob;
    uint32_t instanceId = 0;
    int rc = 0;
    if (q->type == TS_CRED_QUERY_SVR_KEY) {
        rc = Query_GetCCDServerKey(sessionHandle, iasTicket, q->userId, &key);
        if (rc != 0) LOG_ERROR("Query_GetCCDServerKey failed: %d", rc);
    } else if (q->type == TS_CRED_QUERY_PXD_CRED) {
        rc = Query_GetPxdLoginBlob(sessionHandle, iasTicket, ansLoginBlob, &key, &blob, &instanceId);
        if (rc != 0) LOG_ERROR("Query_GetPxdLoginBlob failed: %d", rc);
    } else {
        rc = Query_GetCCDLoginBlob(sessionHandle, iasTicket, q->serverUserId, q->serverDeviceId, q->serverInstanceId,
                                   ansLoginBlob, &key, &blob, &instanceId);
        if (rc != 0) LOG_ERROR("Query_GetCCDLoginBlob failed: %d", rc);
    }
    if (rc != 0) {
        q->result = rc;
        return;
    }

    CacheAutoLock lock;
    rc = lock.LockForWrite();
    if (rc != 0) {
        LOG_ERROR("Cannot obtain lock:%d", rc);
        q->result = rc;
        return;
    }
    // Looked up again because the user may have signed out while no lock was held. The pointer
    // from the first lookup lost its protection when the read hold ended.
    CachePlayer* user = cache_getUserByUserId(q->userId);
    if (user == nullptr) {
        logMissingUser(q->userId);
        q->result = CCD_ERROR_NOT_SIGNED_IN;
        return;
    }
    ccd::UserSession& s = user->getSession();
    if (q->type == TS_CRED_QUERY_SVR_KEY) {
        s.set_ccd_server_key(key);
    } else if (q->type == TS_CRED_QUERY_PXD_CRED) {
        s.set_pxd_session_key(key);
        s.set_pxd_login_blob(blob);
        s.set_instance_id(instanceId);
    } else {
        // Replaces the session's one instance id, so later hits of type 2 also report this value.
        s.set_instance_id(instanceId);
        ccd::CCDToCCDCredential* c = s.add_ccd_creds();
        c->set_ccd_svr_user_id(q->serverUserId);
        c->set_ccd_svr_device_id(q->serverDeviceId);
        c->set_ccd_svr_inst_id(q->serverInstanceId);
        c->set_ccd_session_key(key);
        c->set_ccd_login_blob(blob);
    }
    // The credential is returned to the caller even if this save fails. It then stays in memory
    // for later queries, and only its survival across a restart is in doubt.
    const int wrc = writeCachedData(*user);
    if (wrc != 0) LOG_WARN("writeCachedData failed %d", wrc);
    q->key = key;
    q->blob = blob;
    q->instanceId = instanceId;
    q->result = 0;
}

// Turns the user id into an activation id, refreshes the device list if allowed, then searches
// that list under a read hold. Any failure on the way is returned in place of a version.
int32_t Cache_GetDeviceCcdProtocolVersion(uint64_t userId, bool onlyUseCache, uint64_t deviceId) {
    uint32_t activationId = 0;
    int rc = Cache_GetActivationIdForSyncUser(&activationId, true, userId);
    if (rc != 0) return rc;
    // Runs before the read hold is taken, so the search below sees the refreshed list. A failed
    // refresh ends the call, even when the question is about this device.
    if (!onlyUseCache) {
        rc = CacheMonitor_UpdateIfNeeded(activationId, CachedUserDataFlags::DEVICES_PSNS);
        if (rc != 0) return rc;
    }
    // This device is answered without the cached list, so it need not be listed there.
    if (deviceId == VirtualDevice_GetDeviceId()) return kLocalProtocolVersion;
    CacheAutoLock lock;
    rc = lock.LockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock");
        return rc;
    }
    // The activation id was found before this hold began, so the user may be gone by now.
    CachePlayer* user = cache_getUserByActivationId(activationId);
    if (user == nullptr) {
        LOG_INFO("User is no longer logged in");
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    for (const vplex::vsDirectory::DeviceInfo& d : user->details().cached_devices()) {
        if (d.deviceid() != deviceId) continue;
        // A listed device without a version gives 0, which keeps it apart from the -1 for a device
        // that is not listed.
        if (!d.has_protocolversion()) return 0;
        // A decimal number; anything that does not read as one counts as version 0.
        errno = 0;
        char* end = nullptr;
        // strtol leaves errno alone on success, so an old value would make a good number look bad
        // if it were not zeroed first. "3" gives 3. "" and "abc" leave end at the start and give
        // 0, "-1" fails the sign test, and "3000000000" is above INT32_MAX and gives 0 too.
        const long v = strtol(d.protocolversion().c_str(), &end, 10);
        if (errno != 0 || end == d.protocolversion().c_str() || v < 0 || v > INT32_MAX) return 0;
        return static_cast<int32_t>(v);
    }
    return -1;
}
