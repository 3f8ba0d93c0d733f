// The thumbnail-folder migration of the media catalog: when the app moves the thumbnail
// download location to another root, copies the three thumbnail trees (<root>/ph/t,
// <root>/mu/t, <root>/vi/t) together with the sync history of their one-way download
// configurations, switches the download path and the configurations to the new root,
// then deletes the old trees. Runs on a thread of its own, stops on request, and
// resumes from the recorded phase after a restart.
//
// The daemon core's services (cache lock, user lookup, the media-metadata feature
// table, the migration record's updates, re-registering the sync configurations, the
// sync-feature registry's remove) reach it through McaMigrateThumbHost. The daemon's
// process-wide object, bound to the core's host, and its entry points McaThumbGetMigrate,
// McaThumbResumeMigrate and McaThumbStopMigrate belong to the media catalog (mca.hpp).
//
// Results: 0; -1 start refused (running already, or no user for the activation);
// CCD_ERROR_DATASET_NOT_FOUND without a media-metadata dataset; CCD_ERROR_STOPPED for a
// stopped phase; CCD_ERROR_OUT_OF_MEMORY, CCD_ERROR_SHORT_WRITE and platform codes of a
// copy; the database's codes (sync_config_db.h).
//
// Thread safety: resume and stop may be called from any thread; they are serialised by
// the object's mutex. Resume must be called with the cache lock held, stop without it
// (the migration thread takes the lock itself); either contract broken stops the process.
#ifndef ZQE_MCA_MIGRATE_THUMB_H
#define ZQE_MCA_MIGRATE_THUMB_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ccd_types.pb.h"
#include "vpl_th.h"

// One entry of the daemon's media-metadata feature table.
struct McaSyncFeature {
    int feature;         // ccd::SyncFeature_t
    int syncType;        // SyncType of its configuration
    std::string folder;  // under the root, with a leading "/" ("/ph/t")
};

// The signed-in user of an activation, as the migration needs it.
struct McaMigrateUser {
    uint64_t userId = 0;
    bool hasMigration = false;
    ccd::MediaMetadataThumbMigrateInternal migration;
    bool hasMediaMetadataDataset = false;
    uint64_t mediaMetadataDatasetId = 0;
};

class McaMigrateThumbHost {
public:
    virtual ~McaMigrateThumbHost() = default;
    // True when the calling thread holds the cache lock.
    virtual bool cacheThreadHasLock() = 0;
    // Takes and gives back the cache lock for reading; Lock returns 0 or its error.
    virtual int cacheLockForRead() = 0;
    virtual void cacheUnlock() = 0;
    // The user of the activation (cache lock held); false when none.
    virtual bool getUserByActivationId(uint32_t activationId, McaMigrateUser& out) = 0;
    virtual std::vector<McaSyncFeature> mediaMetadataFeatureTable() = 0;
    // Switches the user's thumbnail path to the destination and records the delete
    // phase (takes the cache lock for writing itself).
    virtual int setThumbnailMigrateDeletePhase(uint32_t activationId) = 0;
    // Removes the user's migration record (takes the cache lock for writing itself).
    virtual int clearThumbnailMigrate(uint32_t activationId) = 0;
    // Registers the user's sync configurations again (cache lock held).
    virtual void registerSyncConfigs(uint32_t activationId) = 0;
    // SyncFeatureMgr_Remove of (user, dataset, feature).
    virtual int syncFeatureRemove(uint64_t userId, uint64_t datasetId, int feature) = 0;
};

class McaMigrateThumb {
public:
    explicit McaMigrateThumb(McaMigrateThumbHost* host = nullptr);
    // Stops a running migration first.
    ~McaMigrateThumb();
    McaMigrateThumb(const McaMigrateThumb&) = delete;
    McaMigrateThumb& operator=(const McaMigrateThumb&) = delete;

    void setHost(McaMigrateThumbHost* host) { host_ = host; }
    // Replaces the thread start (Util_SpawnThread) for tests of a failed start.
    typedef int (*SpawnFn)(VPLThread_fn_t fn, void* arg, size_t stackSize, bool joinable,
                           VPLDetachableThreadHandle__t* handle);
    void setSpawnForTest(SpawnFn spawn) { spawn_ = spawn; }

    // Starts (or resumes) the migration recorded for the activation's user on a thread
    // of its own. 0 (started, or nothing recorded); -1 (running already, no host, or no
    // user for the activation); CCD_ERROR_DATASET_NOT_FOUND; the thread start's code.
    // REQUIRES: the cache lock.
    int resume(uint32_t activationId);
    // Tells a running migration to stop and waits for its thread: 0 or the wait's code;
    // 0 at once when nothing runs. REQUIRES: no cache lock.
    int stop();

private:
    static void* threadFn(void* self);
    void run();
    int copyFilesPhase();
    int deleteFilesPhase();
    int copyFeature(const std::string& srcRoot, const std::string& dstRoot, const std::string& relFolder);
    void joinFinished();

    McaMigrateThumbHost* host_;
    SpawnFn spawn_;
    VPLMutex__t mutex_{};
    bool threadRunning_ = false;
    std::atomic<bool> threadDone_{false};
    VPLDetachableThreadHandle__t thread_ = VPLDETACHABLETHREAD_HANDLE_INIT;
    std::atomic<bool> keepRunning_{false};
    ccd::MediaMetadataThumbMigrateInternal migrateState_;
    uint64_t userId_ = 0;
    uint64_t datasetId_ = 0;
    uint32_t activationId_ = 0;
};

// Copies `src` to `dst` (missing parents made) through a temporary file in the
// destination's folder, renamed over `dst` once complete: a copy that stops half-way
// never leaves a partial file, nor an older file's tail, under the final name.
int McaMigrate_copyFile(const std::string& src, const std::string& dst);

#endif
