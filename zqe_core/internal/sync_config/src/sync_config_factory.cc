#include <memory>

#include "log.h"
#include "sync_config_one_way_down.h"

SyncConfig* CreateSyncConfig(uint64_t userId, const VcsDataset& dataset, SyncType type, const SyncPolicy& policy,
                             const std::string& localDir, const std::string& serverDir,
                             const DatasetAccessInfo& accessInfo, SyncConfigThreadPool* threadPool,
                             bool makeDedicatedThread, SyncConfigEventCallback eventCb, void* callbackContext,
                             int& error) {
    if (static_cast<int>(type) < 0 || static_cast<int>(type) > 5) {
        error = SYNC_AGENT_ERR_INVALID_ARG;
        return nullptr;
    }
    if (type != SYNC_TYPE_ONE_WAY_DOWNLOAD && type != SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC) {
        // The two-way and upload modes are not part of this engine yet.
        LOG_ERROR("Sync type %d not supported", type);
        error = CCD_ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    auto config = std::make_unique<SyncConfigOneWayDownImpl>(userId, dataset, type, policy, localDir, serverDir,
                                                              accessInfo, threadPool, makeDedicatedThread, eventCb,
                                                              callbackContext);
    bool workerStarted = false;
    error = config->init(workerStarted);
    if (error < 0) {
        if (workerStarted) {
            config->RequestClose();
            config->Join();
        }
        return nullptr;
    }
    return config.release();
}
