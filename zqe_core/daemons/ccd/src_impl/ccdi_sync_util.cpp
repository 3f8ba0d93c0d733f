/*
 * Finds datasets in a cached user's record by name, and turns the storage layout's buffer-filling
 * path builders into strings.
 */
#include "ccdi_sync_util.hpp"

#include <algorithm>
#include <vector>

#include "cache_lock.hpp"
#include "photo_stream_services.hpp"

// An empty `type` accepts every dataset type. Record order decides between several matches, not
// the order of `names`.
const vplex::vsDirectory::DatasetDetail* ccdi_findDatasetByName(const CachePlayer& player,
                                                                std::initializer_list<std::string_view> names,
                                                                std::optional<vplex::vsDirectory::DatasetType> type) {
    CACHE_REQUIRE_LOCK();
    for (const ccd::CachedDataset& ds : player.details().datasets()) {
        const vplex::vsDirectory::DatasetDetail& d = ds.details();
        if (type && d.datasettype() != *type) continue;
        if (std::find(names.begin(), names.end(), std::string_view(d.datasetname())) != names.end()) return &d;
    }
    return nullptr;
}

const vplex::vsDirectory::DatasetDetail* ccdi_findPhotrailDataset(const CachePlayer& player) {
    return ccdi_findDatasetByName(player, {PHOTRAIL_DATASET_NAME});
}

std::string ccdi_userPath(int (*builder)(size_t, char*, uint64_t), uint64_t userId) {
    // The first call only measures. A length of 20 gives a 21-byte buffer, the extra byte being
    // for the terminator; zero or a negative code gives an empty string.
    const int len = builder(0, nullptr, userId);
    if (len <= 0) return std::string();
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    builder(buf.size(), buf.data(), userId);
    return std::string(buf.data(), static_cast<size_t>(len));
}
