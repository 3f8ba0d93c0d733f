// The port of the in-process daemon: every call goes to the daemon's own function of
// the same name (CCDStart, CCDShutdown, CCDWaitForExitFor, the CCDI operations) or to
// its log system. Library app_cloud_daemon, which links the whole daemon.
#ifndef ZQE_APP_CLOUD_QXCCDIDAEMONPORT_H
#define ZQE_APP_CLOUD_QXCCDIDAEMONPORT_H

#include <mutex>
#include <string>
#include <thread>

#include "cloud/QXCCDIPort.h"

class CCDIDaemonPort : public CCDIPort {
public:
    // The one port of the process.
    static std::shared_ptr<CCDIDaemonPort> shared();
    // Joins a start ahead still running; one never claimed by start() is stopped (within
    // the bridge's bound) so that no daemon thread runs on at the process's end.
    ~CCDIDaemonPort() override;

    // Starts the daemon now on a thread of its own, its log system first (LOGInit with
    // `logName` and `appDataPath`): the program calls it before its Qt application and
    // window host are made, so that the daemon's start goes on beside theirs. Once only,
    // before any other call. Until start() claims it, the port's start and log calls
    // first wait for it; waitForExitFor answers true (no earlier run of this process can
    // be ending), and start() with the same process name, folder, user and title answers
    // the ahead start's result instead of starting again (other arguments start as
    // always, after it).
    void startAhead(const char* logName, const char* processName, const char* appDataPath, const char* osUserId,
                    const char* titleId);

    // Start and stop.
    int start(const char* processName, const char* appDataPath, const char* osUserId, const char* titleId) override;
    const char* titleId() override;
    int shutdown() override;
    // True when the daemon ended within `boundMs` (or did not run).
    bool waitForExitFor(int boundMs) override;

    // The daemon's log system.
    void logInit(const char* name, const char* folder) override;
    void logSetLevelEnabled(int level, bool enabled) override;
    void logStopSpecialLogs() override;
    void logStartSpecialLog(const char* fileName, uint32_t maxSize) override;

    int EventsCreateQueue(const ccd::EventsCreateQueueInput& in, ccd::EventsCreateQueueOutput& out) override;
    int EventsDestroyQueue(const ccd::EventsDestroyQueueInput& in) override;
    int EventsDequeue(const ccd::EventsDequeueInput& in, ccd::EventsDequeueOutput& out) override;
    int GetSystemState(const ccd::GetSystemStateInput& in, ccd::GetSystemStateOutput& out) override;
    int UpdateSystemState(const ccd::UpdateSystemStateInput& in, ccd::UpdateSystemStateOutput& out) override;
    int UpdateAppState(const ccd::UpdateAppStateInput& in, ccd::UpdateAppStateOutput& out) override;
    int GetLocalHttpInfo(const ccd::GetLocalHttpInfoInput& in, ccd::GetLocalHttpInfoOutput& out) override;
    int GetInfraHttpInfo(const ccd::GetInfraHttpInfoInput& in, ccd::GetInfraHttpInfoOutput& out) override;
    int Login(const ccd::LoginInput& in, ccd::LoginOutput& out) override;
    int Logout(const ccd::LogoutInput& in) override;
    int LinkDevice(const ccd::LinkDeviceInput& in) override;
    int UnlinkDevice(const ccd::UnlinkDeviceInput& in) override;
    int ListLinkedDevices(const ccd::ListLinkedDevicesInput& in, ccd::ListLinkedDevicesOutput& out) override;
    int RemoteWakeup(const ccd::RemoteWakeupInput& in) override;
    int ListOwnedDatasets(const ccd::ListOwnedDatasetsInput& in, ccd::ListOwnedDatasetsOutput& out) override;
    int AddSyncSubscription(const ccd::AddSyncSubscriptionInput& in) override;
    int DeleteSyncSubscriptions(const ccd::DeleteSyncSubscriptionsInput& in) override;
    int ListSyncSubscriptions(const ccd::ListSyncSubscriptionsInput& in, ccd::ListSyncSubscriptionsOutput& out) override;
    int ListUserStorage(const ccd::ListUserStorageInput& in, ccd::ListUserStorageOutput& out) override;
    int GetPersonalCloudState(const ccd::GetPersonalCloudStateInput& in, ccd::GetPersonalCloudStateOutput& out) override;
    int OwnershipSync(const ccd::NoParamRequest& in) override;
    int SyncOnce(const ccd::SyncOnceInput& in, ccd::SyncOnceOutput& out) override;
    int GetSyncState(const ccd::GetSyncStateInput& in, ccd::GetSyncStateOutput& out) override;
    int UpdateSyncSettings(const ccd::UpdateSyncSettingsInput& in, ccd::UpdateSyncSettingsOutput& out) override;
    int SWUpdateCheck(const ccd::SWUpdateCheckInput& in, ccd::SWUpdateCheckOutput& out) override;
    int SWUpdateBeginDownload(const ccd::SWUpdateBeginDownloadInput& in, ccd::SWUpdateBeginDownloadOutput& out) override;
    int SWUpdateGetDownloadProgress(const ccd::SWUpdateGetDownloadProgressInput& in,
                                            ccd::SWUpdateGetDownloadProgressOutput& out) override;
    int SWUpdateEndDownload(const ccd::SWUpdateEndDownloadInput& in) override;
    int SWUpdateSetCcdVersion(const ccd::SWUpdateSetCcdVersionInput& in) override;
    int MCAQueryMetadataObjects(const ccd::MCAQueryMetadataObjectsInput& in,
                                        ccd::MCAQueryMetadataObjectsOutput& out) override;

private:
    // Waits for the ahead start's thread, if one runs; true while its start is unclaimed.
    bool settleAhead();

    std::mutex aheadMutex_;
    std::thread ahead_;
    bool aheadPending_ = false;  // started ahead, not yet claimed by start()
    int aheadResult_ = 0;
    std::string aheadArguments_;  // the start's arguments, joined
};

#endif
