// The one object through which the daemon creates, runs, queries and removes folder sync
// configurations (sync_config.h). The sync-feature registry makes one manager at start,
// adds a configuration per registered feature, enables it, routes status queries, path
// lookups and change notices through it, removes every configuration and destroys the
// manager at shut-down.
//
// Every operation with a handle answers SYNC_AGENT_ERR_UNKNOWN_HANDLE (-14850) for a
// handle that is not (or no longer) registered, else the configuration's own result.
//
// Thread safety: every operation may be called from any thread; one mutex per manager is
// held during each forwarded call (lock order: the manager's, then a configuration's).
// Configuration callbacks must not call the manager.
#ifndef ZQE_SYNC_CONFIG_MANAGER_H
#define ZQE_SYNC_CONFIG_MANAGER_H

#include <cstdint>
#include <string>

#include "sync_config.h"
#include "vplex_sync_agent_notifier.pb.h"

// The configuration's SyncConfig pointer as an opaque value.
typedef SyncConfig* SyncConfigHandle;

class SyncConfigManager {
public:
    // Frees the set only: remove every configuration first.
    virtual ~SyncConfigManager() = default;
    // Makes a configuration (CreateSyncConfig) and registers it, paused. 0 with *handle
    // set, or the factory's error with nothing registered.
    virtual int SyncConfig_Add(SyncConfigHandle& handle, uint64_t userId, const VcsDataset& dataset, SyncType type,
                               const SyncPolicy& policy, const std::string& localDir, const std::string& serverDir,
                               const DatasetAccessInfo& accessInfo, SyncConfigThreadPool* threadPool,
                               bool makeDedicatedThread, SyncConfigEventCallback eventCb,
                               void* callbackContext) = 0;
    // Unregisters, closes, joins and destroys the configuration; 0 whatever close and
    // join answered.
    virtual int SyncConfig_Remove(SyncConfigHandle handle) = 0;
    virtual int SyncConfig_Enable(SyncConfigHandle handle) = 0;
    virtual int SyncConfig_Disable(SyncConfigHandle handle, bool block) = 0;
    // Priorities are not supported: always SYNC_AGENT_ERR_ALREADY_WAITING (-14803).
    virtual int SyncConfig_SetPriority(SyncConfigHandle handle, int priority) = 0;
    virtual int SyncConfig_GetStatus(SyncConfigHandle handle, SyncConfigStatus& status, bool& hasError,
                                     bool& workToDo) = 0;
    virtual int SyncConfig_LookupComponentByPath(SyncConfigHandle handle, const std::string& path, uint64_t& compId,
                                                 uint64_t& revision, bool& isOnQxs) = 0;
    virtual int SyncConfig_LookupAbsPath(SyncConfigHandle handle, uint64_t compId, uint64_t revision,
                                         std::string& absPath, uint64_t& localMtime) = 0;
    // Tells every configuration of the notice's user and dataset.
    virtual void ReportRemoteChange(const vplex::syncagent::notifier::DatasetContentUpdate& notice) = 0;
    virtual int ReportPossibleRemoteChange(SyncConfigHandle handle) = 0;
    virtual int ReportLocalChange(SyncConfigHandle handle, const std::string& localPath) = 0;
    virtual int ReportArchiveStorageDeviceAvailability(SyncConfigHandle handle, bool available) = 0;
};

// A new manager with error 0, or null with the mutex initialisation's error.
SyncConfigManager* CreateSyncConfigManager(int& error);
// Deletes the manager; nothing for null.
void DestroySyncConfigManager(SyncConfigManager* manager);

#endif
