#include "ccdi_sync_util.hpp"

#include <vector>

#include "photo_stream_services.hpp"

const vplex::vsDirectory::DatasetDetail* ccdi_findDatasetByName(const CachePlayer& player, const std::string& name) {
    for (const ccd::CachedDataset& d : player.details().datasets()) {
        if (d.details().datasetname() == name) return &d.details();
    }
    return nullptr;
}

const vplex::vsDirectory::DatasetDetail* ccdi_findPhotrailDataset(const CachePlayer& player) {
    return ccdi_findDatasetByName(player, PHOTRAIL_DATASET_NAME);
}

std::string ccdi_userPath(int (*builder)(size_t, char*, uint64_t), uint64_t userId) {
    const int len = builder(0, nullptr, userId);
    if (len <= 0) return std::string();
    std::vector<char> buf(static_cast<size_t>(len) + 1);
    builder(buf.size(), buf.data(), userId);
    return std::string(buf.data(), static_cast<size_t>(len));
}
