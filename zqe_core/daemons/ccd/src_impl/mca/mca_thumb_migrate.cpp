// The daemon's thumbnail-folder migration: the one migration object, bound to the
// daemon core's cache (lock, user record, media-metadata feature table, the record's
// phase updates, the sync registration) and to the sync-feature registry.
#include <cstdint>
#include <vector>

#include "SyncFeatureMgr.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_sync.hpp"
#include "mca.hpp"

namespace {

class CoreMigrateHost : public McaMigrateThumbHost {
public:
    bool cacheThreadHasLock() override { return Cache_ThreadHasLock(); }
    int cacheLockForRead() override { return Cache_Lock(); }
    void cacheUnlock() override { Cache_Unlock(); }

    bool getUserByActivationId(uint32_t activationId, McaMigrateUser& out) override {
        const CachePlayer* user = cache_getUserByActivationId(activationId);
        if (user == nullptr) return false;
        out = McaMigrateUser();
        out.userId = user->user_id();
        const ccd::CachedUserDetails& d = user->details();
        out.hasMigration = d.has_migrate_mm_thumb_download_path();
        if (out.hasMigration) out.migration = d.migrate_mm_thumb_download_path();
        const vplex::vsDirectory::DatasetDetail* mm = cache_getMediaMetadataDataset(*user);
        out.hasMediaMetadataDataset = mm != nullptr;
        if (mm != nullptr) out.mediaMetadataDatasetId = mm->datasetid();
        return true;
    }

    std::vector<McaSyncFeature> mediaMetadataFeatureTable() override {
        int rows = 0;
        const McaSyncConfigRow* table = cache_getMediaMetadataFeatureTable(&rows);
        std::vector<McaSyncFeature> out;
        out.reserve(rows);
        for (int i = 0; i < rows; i++) out.push_back({table[i].feature, table[i].type, table[i].subfolder});
        return out;
    }

    int setThumbnailMigrateDeletePhase(uint32_t activationId) override {
        return Cache_SetThumbnailMigrateDeletePhase(activationId);
    }
    int clearThumbnailMigrate(uint32_t activationId) override { return Cache_ClearThumbnailMigrate(activationId); }

    // Called with the read hold, right after the user was found under it.
    void registerSyncConfigs(uint32_t activationId) override {
        CachePlayer* user = cache_getUserByActivationId(activationId);
        if (user != nullptr) cache_registerSyncConfigs(*user);
    }

    int syncFeatureRemove(uint64_t userId, uint64_t datasetId, int feature) override {
        return SyncFeatureMgr_Remove(userId, datasetId, static_cast<ccd::SyncFeature_t>(feature));
    }
};

}  // namespace

McaMigrateThumb* McaThumbGetMigrate() {
    // The host is made first, so it outlives the migration object, whose exit destructor
    // stops a running migration.
    static CoreMigrateHost s_host;
    static McaMigrateThumb s_migrate(&s_host);
    return &s_migrate;
}

int McaThumbResumeMigrate(McaMigrateThumb* migrate, uint32_t activationId) { return migrate->resume(activationId); }

int McaThumbStopMigrate(McaMigrateThumb* migrate) { return migrate->stop(); }
