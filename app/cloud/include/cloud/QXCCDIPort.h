// The one seam between the command bridge and the in-process daemon: every daemon call
// the bridge makes goes through a CCDIPort. CCDIDaemonPort (QXCCDIDaemonPort.h, library
// app_cloud_daemon) forwards to the daemon's own functions (CCDStart, the CCDI
// operations, the log switches). Tests that need an answer the real daemon cannot give
// (a scripted event source, a malformed response) derive a port of their own and
// override only what they script; the base answers every call with kNotScripted and
// does nothing for the start and log calls.
//
// Thread safety: the daemon port is as thread-safe as the daemon (every operation may be
// called from several threads at once).
#ifndef ZQE_APP_CLOUD_QXCCDIPORT_H
#define ZQE_APP_CLOUD_QXCCDIPORT_H

#include <cstdint>
#include <memory>

#include "ccdi_rpc.pb.h"

class CCDIPort {
public:
    virtual ~CCDIPort() = default;

    // What the base answers for an operation nobody scripted (the daemon's "not
    // supported").
    static constexpr int kNotScripted = -14113;

    // Start and stop.
    virtual int start(const char* processName, const char* appDataPath, const char* osUserId, const char* titleId);
    virtual const char* titleId();
    virtual int shutdown();
    // True when the daemon ended within `boundMs` (or did not run).
    virtual bool waitForExitFor(int boundMs);

    // The daemon's log system.
    virtual void logInit(const char* name, const char* folder);
    virtual void logSetLevelEnabled(int level, bool enabled);
    virtual void logStopSpecialLogs();
    virtual void logStartSpecialLog(const char* fileName, uint32_t maxSize);

    virtual int EventsCreateQueue(const ccd::EventsCreateQueueInput& in, ccd::EventsCreateQueueOutput& out);
    virtual int EventsDestroyQueue(const ccd::EventsDestroyQueueInput& in);
    virtual int EventsDequeue(const ccd::EventsDequeueInput& in, ccd::EventsDequeueOutput& out);
    virtual int GetSystemState(const ccd::GetSystemStateInput& in, ccd::GetSystemStateOutput& out);
    virtual int UpdateSystemState(const ccd::UpdateSystemStateInput& in, ccd::UpdateSystemStateOutput& out);
    virtual int UpdateAppState(const ccd::UpdateAppStateInput& in, ccd::UpdateAppStateOutput& out);
    virtual int GetLocalHttpInfo(const ccd::GetLocalHttpInfoInput& in, ccd::GetLocalHttpInfoOutput& out);
    virtual int GetInfraHttpInfo(const ccd::GetInfraHttpInfoInput& in, ccd::GetInfraHttpInfoOutput& out);
    virtual int Login(const ccd::LoginInput& in, ccd::LoginOutput& out);
    virtual int Logout(const ccd::LogoutInput& in);
    virtual int LinkDevice(const ccd::LinkDeviceInput& in);
    virtual int UnlinkDevice(const ccd::UnlinkDeviceInput& in);
    virtual int ListLinkedDevices(const ccd::ListLinkedDevicesInput& in, ccd::ListLinkedDevicesOutput& out);
    virtual int RemoteWakeup(const ccd::RemoteWakeupInput& in);
    virtual int ListOwnedDatasets(const ccd::ListOwnedDatasetsInput& in, ccd::ListOwnedDatasetsOutput& out);
    virtual int AddSyncSubscription(const ccd::AddSyncSubscriptionInput& in);
    virtual int DeleteSyncSubscriptions(const ccd::DeleteSyncSubscriptionsInput& in);
    virtual int ListSyncSubscriptions(const ccd::ListSyncSubscriptionsInput& in, ccd::ListSyncSubscriptionsOutput& out);
    virtual int ListUserStorage(const ccd::ListUserStorageInput& in, ccd::ListUserStorageOutput& out);
    virtual int GetPersonalCloudState(const ccd::GetPersonalCloudStateInput& in, ccd::GetPersonalCloudStateOutput& out);
    virtual int OwnershipSync(const ccd::NoParamRequest& in);
    virtual int SyncOnce(const ccd::SyncOnceInput& in, ccd::SyncOnceOutput& out);
    virtual int GetSyncState(const ccd::GetSyncStateInput& in, ccd::GetSyncStateOutput& out);
    virtual int UpdateSyncSettings(const ccd::UpdateSyncSettingsInput& in, ccd::UpdateSyncSettingsOutput& out);
    virtual int SWUpdateCheck(const ccd::SWUpdateCheckInput& in, ccd::SWUpdateCheckOutput& out);
    virtual int SWUpdateBeginDownload(const ccd::SWUpdateBeginDownloadInput& in, ccd::SWUpdateBeginDownloadOutput& out);
    virtual int SWUpdateGetDownloadProgress(const ccd::SWUpdateGetDownloadProgressInput& in,
                                            ccd::SWUpdateGetDownloadProgressOutput& out);
    virtual int SWUpdateEndDownload(const ccd::SWUpdateEndDownloadInput& in);
    virtual int SWUpdateSetCcdVersion(const ccd::SWUpdateSetCcdVersionInput& in);
    virtual int MCAQueryMetadataObjects(const ccd::MCAQueryMetadataObjectsInput& in,
                                        ccd::MCAQueryMetadataObjectsOutput& out);
};

#endif
