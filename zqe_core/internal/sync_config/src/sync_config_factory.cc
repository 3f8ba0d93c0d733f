/*
 * Builds the sync object for the requested type, starts it with init(), and returns it as a raw
 * pointer that the caller then owns. A negative code from init() destroys the object and returns
 * null, with the code left in error.
 */
#include <memory>

#include "log.h"
#include "sync_config_one_way_down.h"
#include "sync_config_one_way_up.h"
#include "sync_config_two_way.h"

SyncConfig* CreateSyncConfig(uint64_t userId, const VcsDataset& dataset, SyncType type, const SyncPolicy& policy,
                             const std::string& localDir, const std::string& serverDir,
                             const DatasetAccessInfo& accessInfo, SyncConfigThreadPool* threadPool,
                             bool makeDedicatedThread, SyncConfigEventCallback eventCb, void* callbackContext,
                             int& error) {
    // Must run before the switch, whose default branch would turn an unknown value into a one-way
    // download: 6 is refused here.
    if (static_cast<int>(type) < 0 || static_cast<int>(type) > 5) {
        error = SYNC_AGENT_ERR_INVALID_ARG;
        return nullptr;
    }
    std::unique_ptr<SyncConfigImpl> config;
    switch (type) {
    case SYNC_TYPE_TWO_WAY:
        // The two-way mode runs everything on its worker thread.
        config = std::make_unique<SyncConfigTwoWayImpl>(userId, dataset, type, policy, localDir, serverDir, accessInfo,
                                                        nullptr, false, eventCb, callbackContext);
        break;
    case SYNC_TYPE_ONE_WAY_UPLOAD:
    case SYNC_TYPE_ONE_WAY_UPLOAD_PURE_VIRTUAL_SYNC:
    case SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC:
        config = std::make_unique<SyncConfigOneWayUpImpl>(userId, dataset, type, policy, localDir, serverDir,
                                                          accessInfo, threadPool, makeDedicatedThread, eventCb,
                                                          callbackContext);
        break;
    default:
        config = std::make_unique<SyncConfigOneWayDownImpl>(userId, dataset, type, policy, localDir, serverDir,
                                                            accessInfo, threadPool, makeDedicatedThread, eventCb,
                                                            callbackContext);
        break;
    }
    bool workerStarted = false;
    error = config->init(workerStarted);
    // init() can fail after the worker has started, for instance when the deferred-upload database
    // does not open. That thread uses the object, so it is stopped and joined before the
    // unique_ptr deletes it.
    if (error < 0) {
        if (workerStarted) {
            config->RequestClose();
            config->Join();
        }
        return nullptr;
    }
    return config.release();
}
