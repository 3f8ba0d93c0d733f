/*
 * Keeps a registry of folder-sync configurations and forwards requests about them to one
 * configuration manager. Registration collects the session, storage address and archive state
 * unlocked, then, under s_mutex, compares with the existing entry, picks a thread pool, hands
 * everything to the manager and stores the returned handle. Later calls take the same mutex,
 * search the registry for an entry and pass its handle on. Events travel the other way: eventCb
 * turns them into state-change events or catalog refreshes, using a separate mutex. The manager
 * must be started before anything is registered, and stopping removes entries, pools and manager
 * in that order.
 */
#include "SyncFeatureMgr.hpp"

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "EventManagerPb.hpp"
#include "cache_session.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccdi.hpp"
#include "file_utils.h"
#include "log.h"
#include "mca.hpp"
#include "sync_config_manager.h"
#include "sync_config_thread_pool.h"
#include "vcs_archive_access.hpp"
#include "virtual_device.hpp"

namespace {

// Stack asked for a catalog-refresh thread.
constexpr size_t kCatalogRefreshStack = 16384;

// One registered configuration. The user, dataset and feature identify it. The type, folders and
// limits are kept so that a repeated registration can be compared with what is running, and
// scHandle is what the manager's calls need.
struct FeatureSyncConfig_t {
    uint64_t userId = 0;
    uint64_t datasetId = 0;
    ccd::SyncFeature_t feature = ccd::SYNC_FEATURE_PHOTO_METADATA;
    SyncConfigHandle scHandle = nullptr;
    SyncType type = SYNC_TYPE_TWO_WAY;
    std::string localDir;
    std::string serverDir;
    uint64_t maxStorage = 0;
    uint64_t maxFiles = 0;
};

// Everything below is guarded by s_mutex.
std::recursive_mutex s_mutex;
// Kept in registration order, which matters because lookups take the first match. An entry exists
// only while s_manager is non-null: registration refuses without a manager, and stopping empties
// the vector before destroying it.
std::vector<std::unique_ptr<FeatureSyncConfig_t>> s_registry;
SyncConfigManager* s_manager = nullptr;
// Both pools stay null until a one-way configuration first needs them. Configurations hold on to
// the pool they were given, so a pool must not be deleted before they are removed.
SyncConfigThreadPool* s_oneWayUpThreadPool = nullptr;
SyncConfigThreadPool* s_oneWayDownThreadPool = nullptr;

// Atomic because registration reads it before taking s_mutex. Null means the built-in defaults.
std::atomic<SyncFeatureServices*> g_services{nullptr};

SyncFeatureServices& services() {
    static SyncFeatureServices s_defaults;
    SyncFeatureServices* s = g_services.load();
    return s != nullptr ? *s : s_defaults;
}

// A range test, so it depends on the numeric order of the enumeration: a feature numbered between
// these two bounds counts as a media-metadata download too.
bool isMediaMetadataDownloadFeature(ccd::SyncFeature_t f) {
    return f >= ccd::SYNC_FEATURE_PHOTO_METADATA && f <= ccd::SYNC_FEATURE_VIDEO_THUMBNAILS;
}

// The component-path folder of a feature's configuration; null for features that never
// answer a path, "" for any path.
const char* featurePrefix(ccd::SyncFeature_t f) {
    switch (f) {
    case ccd::SYNC_FEATURE_PLAYLISTS: return "playlists/";
    case ccd::SYNC_FEATURE_NOTES: return "";
    case ccd::SYNC_FEATURE_METADATA_PHOTO_INDEX_UPLOAD: return "ph/i/";
    case ccd::SYNC_FEATURE_METADATA_PHOTO_THUMB_UPLOAD: return "ph/t/";
    case ccd::SYNC_FEATURE_METADATA_MUSIC_INDEX_UPLOAD: return "mu/i/";
    case ccd::SYNC_FEATURE_METADATA_MUSIC_THUMB_UPLOAD: return "mu/t/";
    case ccd::SYNC_FEATURE_METADATA_VIDEO_INDEX_UPLOAD: return "vi/i/";
    case ccd::SYNC_FEATURE_METADATA_VIDEO_THUMB_UPLOAD: return "vi/t/";
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Catalog refresh: at most one thread per catalog kind. A file event while that kind's
// thread runs only asks it for one more pass, so a burst of downloaded metadata files
// costs two refreshes, not one thread each.

struct CatalogRefresh {
    // Separate from s_mutex on purpose. Removing a configuration holds s_mutex while it joins the
    // engine's threads, so an event on such a thread that waited for s_mutex would deadlock.
    std::mutex mutex;
    std::condition_variable idle;
    // Indexed by catalog kind, so a kind must lie in 0 to 3. running[kind] means a thread owns
    // that kind, again[kind] that it owes one more pass, and threads counts the running ones for
    // the idle wait.
    bool running[4] = {false, false, false, false};
    bool again[4] = {false, false, false, false};
    int threads = 0;
};

CatalogRefresh& catalogRefresh() {
    static CatalogRefresh* s = new CatalogRefresh();  // detached threads may outlive exit handlers
    return *s;
}

void* callMCAUpdateThreadFn(void* arg) {
    const int kind = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    CatalogRefresh& r = catalogRefresh();
    std::unique_lock<std::mutex> lock(r.mutex);
    do {
        // Cleared before the update starts, not after it, so a file that arrives during the update
        // sets it again and gets its own pass. Clearing it afterwards would lose that request.
        r.again[kind] = false;
        // The update runs unlocked so that event threads can record further requests without
        // waiting for it.
        lock.unlock();
        const int rc = MCAUpdateMetadataDB(static_cast<media_metadata::CatalogType_t>(kind));
        if (rc != 0) LOG_WARN("MCAUpdateMetadataDB:%d", rc);
        lock.lock();
    } while (r.again[kind]);
    // Still under the lock that saw again[kind] false. A request therefore either sets the flag in
    // time for another pass or finds running[kind] false and starts a new thread; none falls
    // between the two.
    r.running[kind] = false;
    r.threads--;
    r.idle.notify_all();
    return nullptr;
}

// Example: three files of one kind arrive, the last two during the first update. The first starts
// the thread, the second sets again[kind], the third sets it once more without effect, and the
// thread makes two passes in all.
void requestCatalogRefresh(int kind) {
    CatalogRefresh& r = catalogRefresh();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.running[kind]) {
        r.again[kind] = true;
        return;
    }
    r.running[kind] = true;
    // Counted before the spawn. The new thread blocks on the mutex until this function returns, so
    // it cannot decrement the count early.
    r.threads++;
    const int rc = Util_SpawnThread(callMCAUpdateThreadFn, reinterpret_cast<void*>(static_cast<intptr_t>(kind)),
                                    kCatalogRefreshStack, false, nullptr);
    if (rc != 0) {
        LOG_WARN("Util_SpawnThread:%d", rc);
        // Undoes the bookkeeping above. Left set, running[kind] would make later events wait for a
        // thread that does not exist, and the idle wait could not succeed. The next file event
        // tries the spawn again.
        r.running[kind] = false;
        r.threads--;
        r.idle.notify_all();
    }
}

// Called by the configurations on the engine's threads: reads no registry state.
void eventCb(SyncConfigEvent& event) {
    // The context is the feature number itself, cast to a pointer at registration, not the address
    // of an object. Nothing has to be kept alive for it, and an event that comes before the entry
    // is in the registry is still handled.
    const auto feature = static_cast<ccd::SyncFeature_t>(reinterpret_cast<intptr_t>(event.callbackContext));
    switch (event.type) {
    case SYNC_CONFIG_EVENT_FILE_DOWNLOADED:
        switch (feature) {
        case ccd::SYNC_FEATURE_PHOTO_METADATA: requestCatalogRefresh(media_metadata::MM_CATALOG_PHOTO); break;
        case ccd::SYNC_FEATURE_MUSIC_METADATA: requestCatalogRefresh(media_metadata::MM_CATALOG_MUSIC); break;
        case ccd::SYNC_FEATURE_VIDEO_METADATA: requestCatalogRefresh(media_metadata::MM_CATALOG_VIDEO); break;
        default: break;
        }
        break;
    case SYNC_CONFIG_EVENT_STATUS_CHANGE: {
        const ccd::FeatureSyncStateType_t before = SyncFeatureMgr_FeatureState(event.oldStatus, event.oldHasError);
        const ccd::FeatureSyncStateType_t after = SyncFeatureMgr_FeatureState(event.newStatus, event.newHasError);
        // Several engine statuses map to one visible state, so a move between two statuses below
        // SYNCING, with no error on either side, posts nothing.
        if (before == after) break;
        auto* ev = new ccd::CcdiEvent;
        ev->mutable_sync_feature_status_change()->set_feature(feature);
        ev->mutable_sync_feature_status_change()->mutable_status()->set_status(after);
        EventManagerPb_AddEvent(ev);
        break;
    }
    default:
        break;
    }
}

// Makes a one-way pool on first use; null when its construction failed.
SyncConfigThreadPool* ensurePool(SyncConfigThreadPool*& pool, bool up, int size) {
    // The pool is taken by reference so that the module's own pointer is filled. The size counts
    // on first use only; later calls get the existing pool whatever size they pass.
    if (pool != nullptr) return pool;
    pool = new SyncConfigThreadPool();
    if (!pool->CheckInitSuccess()) {
        LOG_ERROR(up ? "CheckInitSuccess s_oneWayUpThreadPool" : "CheckInitSuccess s_oneWayDownThreadPool");
        delete pool;
        // Back to null so that the next one-way registration tries to construct the pool again.
        pool = nullptr;
        return nullptr;
    }
    if (up) {
        LOG_INFO("Creating OneWayUp ThreadPool(%p) size(%d) shareWithDown(%d)", static_cast<void*>(pool), size,
                 static_cast<int>(__ccdConfig.downloadAndUploadUsesUploadThreadPool));
    } else {
        LOG_INFO("Creating OneWayDown ThreadPool(%p) size(%d)", static_cast<void*>(pool), size);
    }
    const int rc = pool->AddGeneralThreads(size);
    if (rc != 0) LOG_ERROR(up ? "AddGeneralThreadsUp(%d):%d" : "AddGeneralThreadsDown(%d):%d", size, rc);
    return pool;
}

// Example: with an upload size of 4 and sharing on, uploads and downloads both get the upload
// pool. With sharing off and a download size of 2, downloads get their own pool of 2. With sharing
// on and an upload size of 0, both get null, as two-way configurations do in every case.
SyncConfigThreadPool* choosePool(SyncType type) {
    const int upSize = __ccdConfig.uploadThreadPoolSize;
    const bool shared = __ccdConfig.downloadAndUploadUsesUploadThreadPool != 0;
    if ((type == SYNC_TYPE_ONE_WAY_UPLOAD && upSize > 0) || (type == SYNC_TYPE_ONE_WAY_DOWNLOAD && upSize > 0 && shared))
        return ensurePool(s_oneWayUpThreadPool, true, upSize);
    if (type == SYNC_TYPE_ONE_WAY_DOWNLOAD && !shared && __ccdConfig.downloadThreadPoolSize >= 1)
        return ensurePool(s_oneWayDownThreadPool, false, __ccdConfig.downloadThreadPoolSize);
    return nullptr;
}

// REQUIRES: s_mutex.
int privRemoveSyncConfig(size_t index) {
    // The index must be valid, and this reference dies with the erase below, so the entry's fields
    // are logged first.
    FeatureSyncConfig_t& e = *s_registry[index];
    LOG_INFO("Removing user=%" PRIu64 ",dset=%" PRIu64 ",feat=%d,scHandle=%p", e.userId, e.datasetId,
             static_cast<int>(e.feature), static_cast<void*>(e.scHandle));
    const int rc = s_manager->SyncConfig_Remove(e.scHandle);
    if (rc != 0) LOG_ERROR("SyncConfig_Remove:%d", rc);
    // The entry goes even when the manager reported an error, which lets the loops that remove
    // until the registry is empty come to an end. Later entries move down by one, so indexes found
    // earlier are stale.
    s_registry.erase(s_registry.begin() + static_cast<std::ptrdiff_t>(index));
    return rc;
}

// The index of the first entry matching; -1 for none. REQUIRES: s_mutex.
template <typename Pred>
long findEntry(Pred pred) {
    // The result stays valid only while s_mutex is held and nothing is erased.
    for (size_t i = 0; i < s_registry.size(); ++i) {
        if (pred(*s_registry[i])) return static_cast<long>(i);
    }
    return -1;
}

void shutdownPool(SyncConfigThreadPool*& pool, const char* name) {
    if (pool == nullptr) return;
    const int rc = pool->CheckAndPrepareShutdown();
    if (rc != 0) {
        int unoccupied = 0, total = 0;
        bool shuttingDown = false;
        pool->GetInfo(nullptr, unoccupied, total, shuttingDown);
        LOG_ERROR("%s.Shutdown:%d, unoccupied_threads(%d), total_threads(%d), shuttingDown(%d).  THERE SHOULD BE NO "
                  "TASKS!",
                  name, rc, unoccupied, total, static_cast<int>(shuttingDown));
    }
    delete pool;
    // Null again, so that a registration after a restart builds a fresh pool.
    pool = nullptr;
}

}  // namespace

int SyncFeatureServices::getSession(uint64_t userId, uint64_t& sessionHandle, std::string& serviceTicket) {
    vplex::vsDirectory::SessionInfo session;
    const int rc = Cache_GetSessionForVsdsCommon(&userId, 0, &session);
    // On failure both outputs keep what the caller had in them.
    if (rc != 0) return rc;
    sessionHandle = session.sessionhandle();
    serviceTicket = session.serviceticket();
    return 0;
}

int SyncFeatureServices::getStorageUrlPrefix(uint64_t userId, std::string& urlPrefix) {
    ccd::GetInfraHttpInfoInput in;
    in.set_user_id(userId);
    in.set_service(ccd::INFRA_HTTP_SERVICE_VCS);
    in.set_secure(true);
    ccd::GetInfraHttpInfoOutput out;
    const int rc = CCDIGetInfraHttpInfo(in, out);
    if (rc == 0) urlPrefix = out.url_prefix();
    return rc;
}

uint64_t SyncFeatureServices::getDeviceId() { return VirtualDevice_GetDeviceId(); }

void SyncFeatureMgr_SetServices(SyncFeatureServices* s) { g_services.store(s); }

ccd::FeatureSyncStateType_t SyncFeatureMgr_FeatureState(SyncConfigStatus status, bool hasError) {
    if (hasError) return ccd::CCD_FEATURE_STATE_OUT_OF_SYNC;
    return status < SYNC_CONFIG_STATUS_SYNCING ? ccd::CCD_FEATURE_STATE_IN_SYNC : ccd::CCD_FEATURE_STATE_SYNCING;
}

bool SyncFeatureMgr_WaitCatalogRefreshIdle(VPLTime_t timeout) {
    CatalogRefresh& r = catalogRefresh();
    std::unique_lock<std::mutex> lock(r.mutex);
    // The condition is tested before waiting, so this returns true at once when no thread runs.
    // The timeout is in microseconds. A thread counts as finished when it lowers the count, its
    // last step before returning.
    return r.idle.wait_for(lock, std::chrono::microseconds(timeout), [&] { return r.threads == 0; });
}

int SyncFeatureMgr_Start() {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    if (s_manager != nullptr) return CCD_ERROR_ALREADY;
    int err = 0;
    s_manager = CreateSyncConfigManager(err);
    if (s_manager == nullptr) {
        LOG_WARN("CreateSyncConfigManager failed: %d", err);
        // The fallback keeps a failed creation from returning 0 when no error code was supplied.
        return err != 0 ? err : CCD_ERROR_NOMEM;
    }
    return 0;
}

int SyncFeatureMgr_Stop() {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    // Stopping twice, or without a start, is harmless and returns 0.
    if (s_manager == nullptr) return 0;
    if (!s_registry.empty()) {
        LOG_ERROR("Expected all users to be removed before stopping!");
        while (!s_registry.empty()) privRemoveSyncConfig(0);
    }
    // The pools go after the configurations that were using them and before the manager.
    shutdownPool(s_oneWayUpThreadPool, "s_oneWayUpThreadPool");
    shutdownPool(s_oneWayDownThreadPool, "s_oneWayDownThreadPool");
    DestroySyncConfigManager(s_manager);
    s_manager = nullptr;
    return 0;
}

int SyncFeatureMgr_Add(uint64_t userId, uint64_t datasetId, const VcsCategory& category, ccd::SyncFeature_t feature,
                       int enableNow, SyncType type, const SyncPolicy& policy, const std::string& localDir,
                       const std::string& serverDir, uint64_t maxStorage, uint64_t maxFiles) {
    LOG_INFO("SyncConfigAdd: user=%" PRIu64 ",dset=%" PRIu64 ",feat=%d,type:%d,local_dir:%s,server_dir:%s,"
             "max_storage:%" PRIu64 ",max_files:%" PRIu64,
             userId, datasetId, static_cast<int>(feature), static_cast<int>(type), localDir.c_str(), serverDir.c_str(),
             maxStorage, maxFiles);
    DatasetAccessInfo access;
    // Session and storage address are fetched before the registry is touched, so a failure here
    // leaves an existing configuration running. It also comes before the check for a started
    // manager, so these codes take precedence over CCD_ERROR_NOT_INIT.
    int rc = services().getSession(userId, access.sessionHandle, access.serviceTicket);
    if (rc != 0) {
        LOG_ERROR("Cache_GetSessionForVsdsByUser(%" PRIu64 ") failed: %d", userId, rc);
        return rc;
    }
    rc = services().getStorageUrlPrefix(userId, access.urlPrefix);
    if (rc != 0) {
        LOG_ERROR("CCDIGetInfraHttpInfo(%" PRIu64 ") failed: %d", userId, rc);
        return rc;
    }
    access.deviceId = services().getDeviceId();
    const bool useArchive =
        isMediaMetadataDownloadFeature(feature) && __ccdConfig.mediaMetadataSyncDownloadFromArchiveDevice != 0;
    // The archive state is read before the module mutex is taken: the cache lock comes
    // first (the core registers while holding it; other callers hold nothing).
    bool archiveKnown = false, virtualSync = false, online = false;
    if (useArchive) {
        access.archiveAccess = MediaMetadataArchiveAccess();
        uint64_t archiveUser = 0, archiveDevice = 0, archiveDataset = 0;
        // The state counts as known only if the archive belongs to this very user and dataset.
        // Otherwise the new configuration is told nothing about availability, which is different
        // from being told it is offline.
        archiveKnown = GetMediaServerArchiveStorage(archiveUser, archiveDevice, archiveDataset, virtualSync, online) ==
                           0 &&
                       archiveUser == userId && archiveDataset == datasetId;
    }

    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    if (s_manager == nullptr) {
        LOG_ERROR("SyncFeatureMgr not started");
        return CCD_ERROR_NOT_INIT;
    }
    const long existing = findEntry([&](const FeatureSyncConfig_t& e) {
        return e.userId == userId && e.datasetId == datasetId && e.feature == feature;
    });
    if (existing >= 0) {
        const FeatureSyncConfig_t& e = *s_registry[static_cast<size_t>(existing)];
        // Category, policy and enableNow take no part in the comparison; a call that differs only
        // in those returns 0 and changes nothing. Changing maxFiles from 100 to 200, by contrast,
        // removes the configuration and creates it anew.
        if (e.type == type && e.localDir == localDir && e.serverDir == serverDir && e.maxStorage == maxStorage &&
            e.maxFiles == maxFiles) {
            LOG_INFO("No change needed for user=%" PRIu64 ",dset=%" PRIu64 ",feat=%d,scHandle=%p", userId, datasetId,
                     static_cast<int>(feature), static_cast<void*>(e.scHandle));
            return 0;
        }
        LOG_INFO("Parameters changed for user=%" PRIu64 ",dset=%" PRIu64 ",feat=%d,scHandle=%p; remove and recreate.",
                 userId, datasetId, static_cast<int>(feature), static_cast<void*>(e.scHandle));
        // From here the old configuration is gone. If the manager then refuses the new one,
        // neither is registered.
        privRemoveSyncConfig(static_cast<size_t>(existing));
    }
    SyncConfigThreadPool* pool = choosePool(type);
    auto entry = std::make_unique<FeatureSyncConfig_t>();
    rc = s_manager->SyncConfig_Add(entry->scHandle, userId, VcsDataset(datasetId, category), type, policy, localDir,
                                   serverDir, access, pool, false, eventCb,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(feature)));
    if (rc != 0) {
        LOG_ERROR("SyncConfig_Add(user=%" PRIu64 ",dset=%" PRIu64 ",threadPool=%p,feat=%d): %d", userId, datasetId,
                  static_cast<void*>(pool), static_cast<int>(feature), rc);
        return CCD_ERROR_SYNC_CONFIG_ADD;
    }
    const bool reported = archiveKnown;
    if (archiveKnown) {
        // Reported before the configuration is enabled below. Available means that the archive
        // device both serves virtual sync and is online. A failure is logged and registration goes
        // on.
        rc = s_manager->ReportArchiveStorageDeviceAvailability(entry->scHandle, virtualSync && online);
        if (rc != 0) {
            LOG_WARN("ReportArchiveStorageDeviceAvailability(scHandle=%p,user=%" PRIu64 ",dset=%" PRIu64
                     "):%d. Continuing.",
                     static_cast<void*>(entry->scHandle), userId, datasetId, rc);
        }
    }
    LOG_INFO("Added: user=%" PRIu64 ",dset=%" PRIu64 ",feat=%d,threadPool=%p,scHandle=%p,mmArchiveOnline:(%d,%d,%d)",
             userId, datasetId, static_cast<int>(feature), static_cast<void*>(pool), static_cast<void*>(entry->scHandle),
             static_cast<int>(reported), static_cast<int>(virtualSync), static_cast<int>(online));
    entry->userId = userId;
    entry->datasetId = datasetId;
    entry->feature = feature;
    entry->type = type;
    entry->localDir = localDir;
    entry->serverDir = serverDir;
    entry->maxStorage = maxStorage;
    entry->maxFiles = maxFiles;
    // Copied out because the entry pointer is null once it has been moved into the registry.
    const SyncConfigHandle handle = entry->scHandle;
    s_registry.push_back(std::move(entry));
    // Exactly 1 enables; any other value leaves the configuration registered but not enabled, to
    // be switched on later through SyncFeatureMgr_SetActive.
    if (enableNow == 1) {
        rc = s_manager->SyncConfig_Enable(handle);
        if (rc != 0) {
            LOG_ERROR("SyncConfig_Enable:%d", rc);
            return rc;
        }
    }
    return 0;
}

int SyncFeatureMgr_SetActive(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature, bool active) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    LOG_INFO("SetActive(user=%" PRIu64 ",dset=%" PRIu64 ",feat=%d,active=%d)", userId, datasetId,
             static_cast<int>(feature), static_cast<int>(active));
    // A missing manager is folded into the not-found case, so a call before the start returns
    // CCD_ERROR_NOT_FOUND here and in the other lookups of this kind.
    const long i = s_manager == nullptr ? -1 : findEntry([&](const FeatureSyncConfig_t& e) {
        return e.userId == userId && e.datasetId == datasetId && e.feature == feature;
    });
    if (i < 0) {
        LOG_WARN("Requested SetActive not found(%" PRIu64 ",%" PRIu64 ",%d)", userId, datasetId,
                 static_cast<int>(feature));
        return CCD_ERROR_NOT_FOUND;
    }
    const SyncConfigHandle h = s_registry[static_cast<size_t>(i)]->scHandle;
    // The caller learns whether the change took effect.
    const int rc = active ? s_manager->SyncConfig_Enable(h) : s_manager->SyncConfig_Disable(h, false);
    if (rc != 0) LOG_WARN(active ? "SyncConfig_Enable:%d" : "SyncConfig_Disable:%d", rc);
    return rc;
}

int SyncFeatureMgr_Remove(uint64_t userId, ccd::SyncFeature_t feature) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    // The dataset is not compared. If a user has the same feature in two datasets, one call
    // removes the one registered earlier and leaves the other.
    const long i = s_manager == nullptr ? -1 : findEntry([&](const FeatureSyncConfig_t& e) {
        return e.userId == userId && e.feature == feature;
    });
    if (i < 0) {
        LOG_INFO("No record found for user=%" PRIu64 ",feat=%d", userId, static_cast<int>(feature));
        return CCD_ERROR_NOT_FOUND;
    }
    return privRemoveSyncConfig(static_cast<size_t>(i));
}

int SyncFeatureMgr_Remove(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    const long i = s_manager == nullptr ? -1 : findEntry([&](const FeatureSyncConfig_t& e) {
        return e.userId == userId && e.datasetId == datasetId && e.feature == feature;
    });
    if (i < 0) {
        LOG_INFO("No record found for user=%" PRIu64 ",dset=%" PRIu64 ",feat=%d", userId, datasetId,
                 static_cast<int>(feature));
        return CCD_ERROR_NOT_FOUND;
    }
    return privRemoveSyncConfig(static_cast<size_t>(i));
}

int SyncFeatureMgr_RemoveByUser(uint64_t userId) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    LOG_INFO("SyncConfig_RemoveByUser user=%" PRIu64, userId);
    int result = 0;
    int removed = 0;
    for (size_t i = 0; i < s_registry.size();) {
        if (s_registry[i]->userId != userId) {
            ++i;
            continue;
        }
        // The index does not advance after a removal, because the next entry has moved into its
        // place. Example: for users 7, 9, 7 and a call for 7, index 0 is removed, 9 is skipped,
        // and the second 7 is removed at index 1.
        const int rc = privRemoveSyncConfig(i);
        if (rc != 0) result = rc;
        ++removed;
    }
    if (removed == 0) LOG_WARN("No syncConfigs removed for user=%" PRIu64, userId);
    return result;
}

int SyncFeatureMgr_RemoveAll() {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    LOG_INFO("Removing all sync configs.");
    int result = 0;
    // Taking index 0 each time works because a removal erases its entry even when it fails.
    while (!s_registry.empty()) {
        const int rc = privRemoveSyncConfig(0);
        if (rc != 0) result = rc;
    }
    return result;
}

int SyncFeatureMgr_GetStatus(uint64_t userId, ccd::SyncFeature_t feature, ccd::FeatureSyncStateType_t* state) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    const long i = s_manager == nullptr ? -1 : findEntry([&](const FeatureSyncConfig_t& e) {
        return e.userId == userId && e.feature == feature;
    });
    // Here *state is left as it was; it is written only once a configuration has been found. A
    // null state is allowed and just yields the return code.
    if (i < 0) {
        LOG_WARN("Requested sync not found");
        return CCD_ERROR_NOT_FOUND;
    }
    SyncConfigStatus status = SYNC_CONFIG_STATUS_DONE;
    bool hasError = false, workToDo = false;
    const int rc = s_manager->SyncConfig_GetStatus(s_registry[static_cast<size_t>(i)]->scHandle, status, hasError,
                                                   workToDo);
    if (rc != 0) {
        LOG_WARN("SyncConfig_GetStatus failed: %d", rc);
        if (state != nullptr) *state = ccd::CCD_FEATURE_STATE_OUT_OF_SYNC;
        return rc;
    }
    if (state != nullptr) *state = SyncFeatureMgr_FeatureState(status, hasError);
    return 0;
}

int SyncFeatureMgr_LookupComponentByPath(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature,
                                         const std::string& path, uint64_t& compId, uint64_t& revision, bool& isDir) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    const long i = s_manager == nullptr ? -1 : findEntry([&](const FeatureSyncConfig_t& e) {
        return e.userId == userId && e.datasetId == datasetId && e.feature == feature;
    });
    if (i < 0) {
        LOG_WARN("Requested sync not found");
        return CCD_ERROR_NOT_FOUND;
    }
    const int rc = s_manager->SyncConfig_LookupComponentByPath(s_registry[static_cast<size_t>(i)]->scHandle, path,
                                                               compId, revision, isDir);
    if (rc != 0) {
        LOG_WARN("SyncConfig_LookupComponentByPath(%s,%" PRIu64 ",%d):%d", path.c_str(), datasetId,
                 static_cast<int>(feature), rc);
    }
    return rc;
}

int SyncFeatureMgr_LookupAbsPath(uint64_t userId, uint64_t datasetId, uint64_t compId, uint64_t revision,
                                 const std::string& componentPath, std::string& absPath, uint64_t& localMtime) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    const long i = s_manager == nullptr ? -1 : findEntry([&](const FeatureSyncConfig_t& e) {
        if (e.userId != userId || e.datasetId != datasetId) return false;
        const char* prefix = featurePrefix(e.feature);
        // Searching backwards from position 0 makes this a plain starts-with test. "ph/i/5"
        // selects the photo index upload, unless notes was registered earlier for the same
        // dataset, since its empty prefix matches any path. Features with a null prefix are passed
        // over.
        return prefix != nullptr && componentPath.rfind(prefix, 0) == 0;
    });
    if (i < 0) {
        LOG_WARN("Requested sync not found for %" PRIu64 ",%" PRIu64 ",%s", userId, datasetId, componentPath.c_str());
        return CCD_ERROR_NOT_FOUND;
    }
    const FeatureSyncConfig_t& e = *s_registry[static_cast<size_t>(i)];
    // Just the one selected configuration is asked; if it fails, no later match is tried.
    const int rc = s_manager->SyncConfig_LookupAbsPath(e.scHandle, compId, revision, absPath, localMtime);
    // Positive results are not logged but are returned to the caller unchanged.
    if (rc < 0) {
        LOG_WARN("SyncConfig_LookupAbsPath(%" PRIu64 ",%d,%" PRIu64 ",%" PRIu64 "):%d", datasetId,
                 static_cast<int>(e.feature), compId, revision, rc);
    }
    return rc;
}

void SyncFeatureMgr_ReportRemoteChange(const vplex::syncagent::notifier::DatasetContentUpdate& notice) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    if (s_manager != nullptr) s_manager->ReportRemoteChange(notice);
}

void SyncFeatureMgr_ReportPossibleRemoteChange(uint64_t userId) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    // No null check on s_manager is needed in this loop or the two like it: entries exist only
    // while the manager does.
    for (const auto& e : s_registry) {
        if (e->userId == userId) s_manager->ReportPossibleRemoteChange(e->scHandle);
    }
}

void SyncFeatureMgr_ReportPossibleRemoteChangeAll() {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    for (const auto& e : s_registry) s_manager->ReportPossibleRemoteChange(e->scHandle);
}

void SyncFeatureMgr_ReportLocalChangeByUser(uint64_t userId) {
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    for (const auto& e : s_registry) {
        if (e->userId == userId) s_manager->ReportLocalChange(e->scHandle, "");
    }
}

void SyncFeatureMgr_ReportDeviceAvailability(uint64_t deviceId) {
    if (__ccdConfig.mediaMetadataSyncDownloadFromArchiveDevice == 0) return;
    uint64_t userId = 0, archiveDevice = 0, datasetId = 0;
    bool virtualSync = false, online = false;
    // Queried before s_mutex is taken, in the same order as registration does it. Reversing the
    // two could deadlock with a caller that already holds the cache lock and is registering.
    if (GetMediaServerArchiveStorage(userId, archiveDevice, datasetId, virtualSync, online) != 0) return;
    // A device that is not the archive device, or one without virtual sync, causes no report.
    // Passing online alone further down therefore means the same as the combined value used at
    // registration.
    if (archiveDevice != deviceId || !virtualSync) return;
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    for (const auto& e : s_registry) {
        if (e->userId != userId || e->datasetId != datasetId || !isMediaMetadataDownloadFeature(e->feature)) continue;
        LOG_INFO("ReportArchiveStorageAvailability(%" PRIu64 ",feat=%d,dset=%" PRIu64 ",device=%" PRIu64
                 ",isOnline=%d).",
                 userId, static_cast<int>(e->feature), datasetId, deviceId, static_cast<int>(online));
        const int rc = s_manager->ReportArchiveStorageDeviceAvailability(e->scHandle, online);
        if (rc != 0) LOG_WARN("ReportArchiveStorageDeviceAvailability:%d", rc);
    }
}

int SyncFeatureMgr_BlockUntilSyncDone(uint64_t) { return CCD_ERROR_NOT_SUPPORTED; }
