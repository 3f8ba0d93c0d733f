/*
 * Implements the manager as a mutex and a set of configuration pointers, where the pointer itself
 * is the handle. Add builds a configuration and puts it in the set, and Remove takes it out before
 * closing, joining and deleting it. The calls in between go through forward, which looks the
 * handle up and runs the operation under the mutex. A configuration found in the set therefore
 * cannot be deleted while such a call is using it.
 */
#include "sync_config_manager.h"

#include <set>

#include "log.h"
#include "vpl_th.h"

namespace {

class SyncConfigManagerImpl : public SyncConfigManager {
public:
    // Separate from construction, because a constructor could not return the mutex error. The flag
    // lets the destructor skip a mutex that was never set up.
    int init() {
        int rc = VPLMutex_Init(&mutex);
        if (rc != 0) LOG_WARN("VPLMutex_Init failed: %d", rc);
        mutexInit = rc == 0;
        return rc;
    }
    ~SyncConfigManagerImpl() override {
        if (mutexInit) VPLMutex_Destroy(&mutex);
    }

    int SyncConfig_Add(SyncConfigHandle& handle, uint64_t userId, const VcsDataset& dataset, SyncType type,
                       const SyncPolicy& policy, const std::string& localDir, const std::string& serverDir,
                       const DatasetAccessInfo& accessInfo, SyncConfigThreadPool* threadPool,
                       bool makeDedicatedThread, SyncConfigEventCallback eventCb, void* callbackContext) override {
        int error = 0;
        // Built before the mutex is taken, so a slow creation does not hold up calls on other
        // configurations. On failure the caller's handle is left untouched.
        SyncConfig* config = CreateSyncConfig(userId, dataset, type, policy, localDir, serverDir, accessInfo,
                                              threadPool, makeDedicatedThread, eventCb, callbackContext, error);
        if (!config) {
            LOG_WARN("CreateSyncConfig failed: %d", error);
            return error;
        }
        MutexAutoLock lock(&mutex);
        configs.insert(config);
        handle = config;
        return 0;
    }

    int SyncConfig_Remove(SyncConfigHandle handle) override {
        {
            MutexAutoLock lock(&mutex);
            // Erasing under the mutex waits for a forwarded call in progress and makes later ones
            // fail the lookup. If two threads remove the same handle, one erase succeeds and the
            // other gets the error, so the object is deleted once.
            if (configs.erase(handle) == 0) return SYNC_AGENT_ERR_UNKNOWN_HANDLE;
        }
        LOG_INFO("RequestClose(%p)", handle);
        // From here on the mutex is free, so waiting in Join does not block other configurations.
        // Failures are only logged, because the handle is already unregistered and the object must
        // still be destroyed.
        int rc = handle->RequestClose();
        if (rc < 0) LOG_WARN("RequestClose failed: %d", rc);
        LOG_INFO("Join(%p)", handle);
        rc = handle->Join();
        if (rc < 0) LOG_WARN("Join failed: %d", rc);
        LOG_INFO("DestroySyncConfig(%p)", handle);
        delete handle;
        LOG_INFO("Done with SyncConfig %p", handle);
        return 0;
    }

    template <typename F>
    int forward(SyncConfigHandle handle, F&& f) {
        MutexAutoLock lock(&mutex);
        // The pointer is compared with the set before it is followed, so a handle already removed
        // is refused without touching freed memory.
        if (!configs.count(handle)) return SYNC_AGENT_ERR_UNKNOWN_HANDLE;
        return f(handle);
    }

    int SyncConfig_Enable(SyncConfigHandle h) override {
        return forward(h, [](SyncConfig* c) { return c->Resume(); });
    }
    int SyncConfig_Disable(SyncConfigHandle h, bool block) override {
        // The mutex stays held for as long as Pause takes, so with block set other manager calls
        // wait too.
        return forward(h, [&](SyncConfig* c) { return c->Pause(block); });
    }
    // Answers without looking the handle up, so the result is the same for an unregistered one.
    int SyncConfig_SetPriority(SyncConfigHandle, int) override { return SYNC_AGENT_ERR_ALREADY_WAITING; }
    int SyncConfig_GetStatus(SyncConfigHandle h, SyncConfigStatus& s, bool& e, bool& w) override {
        return forward(h, [&](SyncConfig* c) { return c->GetSyncStatus(s, e, w); });
    }
    int SyncConfig_LookupComponentByPath(SyncConfigHandle h, const std::string& path, uint64_t& compId,
                                         uint64_t& revision, bool& isOnQxs) override {
        return forward(h, [&](SyncConfig* c) { return c->LookupComponentByPath(path, compId, revision, isOnQxs); });
    }
    int SyncConfig_LookupAbsPath(SyncConfigHandle h, uint64_t compId, uint64_t revision, std::string& absPath,
                                 uint64_t& localMtime) override {
        return forward(h, [&](SyncConfig* c) { return c->LookupAbsPath(compId, revision, absPath, localMtime); });
    }
    void ReportRemoteChange(const vplex::syncagent::notifier::DatasetContentUpdate& notice) override {
        MutexAutoLock lock(&mutex);
        // Dataset and user must both match, and several configurations may qualify, so the loop
        // does not stop at the first.
        for (SyncConfig* c : configs)
            if (c->GetDatasetId() == notice.dataset_id() && c->GetUserId() == notice.recipient_uid())
                c->ReportRemoteChange();
    }
    int ReportPossibleRemoteChange(SyncConfigHandle h) override {
        return forward(h, [](SyncConfig* c) { return c->ReportPossibleRemoteChange(); });
    }
    int ReportLocalChange(SyncConfigHandle h, const std::string& path) override {
        return forward(h, [&](SyncConfig* c) { return c->ReportLocalChange(path); });
    }
    int ReportArchiveStorageDeviceAvailability(SyncConfigHandle h, bool available) override {
        return forward(h, [&](SyncConfig* c) { return c->ReportArchiveStorageDeviceAvailability(available); });
    }

private:
    VPLMutex__t mutex{};
    bool mutexInit = false;
    // Guarded by mutex. The set does not delete what it points to; that is left to
    // SyncConfig_Remove.
    std::set<SyncConfig*> configs;
};

}  // namespace

SyncConfigManager* CreateSyncConfigManager(int& error) {
    auto* m = new SyncConfigManagerImpl;
    error = m->init();
    if (error < 0) {
        // The destructor runs with mutexInit false here and leaves the failed mutex alone.
        delete m;
        return nullptr;
    }
    return m;
}

void DestroySyncConfigManager(SyncConfigManager* manager) { delete manager; }
