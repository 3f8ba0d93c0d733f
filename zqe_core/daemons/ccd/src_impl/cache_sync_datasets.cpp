// The named datasets of the user's cache and the media-metadata feature table.
#include "cache_sync.hpp"

#include "cache_lock.hpp"

namespace {

// Both policies below pass this value in all four trailing words.
constexpr uint32_t kAnyWord = 0xFFFFFFFFu;  // the policy words with no meaning: -1

// Differs from the two-way policy in one word only: here a local file can match by size, there it
// never matches.
const SyncPolicy kDownloadPolicy{SyncPolicy::FILE_WINNER_SERVER, SyncPolicy::LOSING_FILE_DELETE,
                                 SyncPolicy::LOCAL_FILE_MATCHES_BY_SIZE, {kAnyWord, kAnyWord, kAnyWord, kAnyWord}};
const SyncPolicy kTwoWayPolicy{SyncPolicy::FILE_WINNER_SERVER, SyncPolicy::LOSING_FILE_DELETE,
                               SyncPolicy::LOCAL_FILE_NEVER_MATCHES, {kAnyWord, kAnyWord, kAnyWord, kAnyWord}};

// Each row gives a feature, its sync type, its policy and a path. Playlists are the only two-way
// row, so they alone use the two-way policy.
const McaSyncConfigRow kMcaSyncConfigs[] = {
    {ccd::SYNC_FEATURE_PHOTO_METADATA, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/ph/i"},
    {ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/ph/t"},
    {ccd::SYNC_FEATURE_MUSIC_METADATA, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/mu/i"},
    {ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/mu/t"},
    {ccd::SYNC_FEATURE_VIDEO_METADATA, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/vi/i"},
    {ccd::SYNC_FEATURE_VIDEO_THUMBNAILS, SYNC_TYPE_ONE_WAY_DOWNLOAD, &kDownloadPolicy, "/vi/t"},
    {ccd::SYNC_FEATURE_PLAYLISTS, SYNC_TYPE_TWO_WAY, &kTwoWayPolicy, "/playlists"},
};

// Both the type and the name must fit, and the first fit in record order wins. The result points
// into the player's record, so it must not outlive the caller's hold of the lock.
const vplex::vsDirectory::DatasetDetail* findDataset(const CachePlayer& player, bool (*matches)(const std::string&)) {
    CACHE_REQUIRE_LOCK();
    for (const ccd::CachedDataset& ds : player.details().datasets()) {
        const vplex::vsDirectory::DatasetDetail& d = ds.details();
        if (d.datasettype() == vplex::vsDirectory::USER_CONTENT_METADATA && matches(d.datasetname())) return &d;
    }
    return nullptr;
}

}  // namespace

// The table is static, so the pointer stays good after the call; the count is 7 for the rows
// above.
const McaSyncConfigRow* cache_getMediaMetadataFeatureTable(int* count) {
    *count = static_cast<int>(sizeof(kMcaSyncConfigs) / sizeof(kMcaSyncConfigs[0]));
    return kMcaSyncConfigs;
}

const vplex::vsDirectory::DatasetDetail* cache_getMediaMetadataDataset(const CachePlayer& player) {
    // Neither name is preferred: if both exist, the one stored earlier is returned.
    return findDataset(player, [](const std::string& n) { return n == "Media MetaData VCS" || n == "Media MetaData"; });
}

const vplex::vsDirectory::DatasetDetail* cache_getNotesDataset(const CachePlayer& player) {
    return findDataset(player, [](const std::string& n) { return n == "Notes"; });
}
