#include "cloud/QXCCDIDaemonPort.h"

#include "ccd_core.hpp"
#include "ccdi.hpp"
#include "dispatch/dispatch.h"
#include "log.h"

std::shared_ptr<CCDIDaemonPort> CCDIDaemonPort::shared() {
    static const std::shared_ptr<CCDIDaemonPort> port = std::make_shared<CCDIDaemonPort>();
    return port;
}

int CCDIDaemonPort::start(const char* processName, const char* appDataPath, const char* osUserId, const char* titleId) {
    return CCDStart(processName, appDataPath, osUserId, titleId);
}
const char* CCDIDaemonPort::titleId() { return CCDGetTitleId(); }
int CCDIDaemonPort::shutdown() { return CCDShutdown(); }
bool CCDIDaemonPort::waitForExitFor(int boundMs) { return CCDWaitForExitFor(boundMs); }

void CCDIDaemonPort::logInit(const char* name, const char* folder) { LOGInit(name, folder); }
void CCDIDaemonPort::logSetLevelEnabled(int level, bool enabled) { LOGSetLevelEnabled(level, enabled); }
void CCDIDaemonPort::logStopSpecialLogs() { LOGStopSpecialLogs(); }
void CCDIDaemonPort::logStartSpecialLog(const char* fileName, uint32_t maxSize) { LOGStartSpecialLog(fileName, maxSize); }

#define FORWARD2(Op, In, Out) \
    int CCDIDaemonPort::Op(const ccd::In& in, ccd::Out& out) { return CCDI##Op(in, out); }
#define FORWARD1(Op, In) \
    int CCDIDaemonPort::Op(const ccd::In& in) { return CCDI##Op(in); }

FORWARD2(EventsCreateQueue, EventsCreateQueueInput, EventsCreateQueueOutput)
FORWARD1(EventsDestroyQueue, EventsDestroyQueueInput)
FORWARD2(GetSystemState, GetSystemStateInput, GetSystemStateOutput)
FORWARD2(UpdateSystemState, UpdateSystemStateInput, UpdateSystemStateOutput)
FORWARD2(UpdateAppState, UpdateAppStateInput, UpdateAppStateOutput)
FORWARD2(GetLocalHttpInfo, GetLocalHttpInfoInput, GetLocalHttpInfoOutput)
FORWARD2(GetInfraHttpInfo, GetInfraHttpInfoInput, GetInfraHttpInfoOutput)
FORWARD2(Login, LoginInput, LoginOutput)
FORWARD1(Logout, LogoutInput)
FORWARD1(LinkDevice, LinkDeviceInput)
FORWARD1(UnlinkDevice, UnlinkDeviceInput)
FORWARD2(ListLinkedDevices, ListLinkedDevicesInput, ListLinkedDevicesOutput)
FORWARD1(RemoteWakeup, RemoteWakeupInput)
FORWARD2(ListOwnedDatasets, ListOwnedDatasetsInput, ListOwnedDatasetsOutput)
FORWARD1(AddSyncSubscription, AddSyncSubscriptionInput)
FORWARD1(DeleteSyncSubscriptions, DeleteSyncSubscriptionsInput)
FORWARD2(ListSyncSubscriptions, ListSyncSubscriptionsInput, ListSyncSubscriptionsOutput)
FORWARD2(ListUserStorage, ListUserStorageInput, ListUserStorageOutput)
FORWARD2(GetPersonalCloudState, GetPersonalCloudStateInput, GetPersonalCloudStateOutput)
FORWARD1(OwnershipSync, NoParamRequest)
FORWARD2(SyncOnce, SyncOnceInput, SyncOnceOutput)
FORWARD2(GetSyncState, GetSyncStateInput, GetSyncStateOutput)
FORWARD2(UpdateSyncSettings, UpdateSyncSettingsInput, UpdateSyncSettingsOutput)
FORWARD2(SWUpdateCheck, SWUpdateCheckInput, SWUpdateCheckOutput)
FORWARD2(SWUpdateBeginDownload, SWUpdateBeginDownloadInput, SWUpdateBeginDownloadOutput)
FORWARD2(SWUpdateGetDownloadProgress, SWUpdateGetDownloadProgressInput, SWUpdateGetDownloadProgressOutput)
FORWARD1(SWUpdateEndDownload, SWUpdateEndDownloadInput)
FORWARD1(SWUpdateSetCcdVersion, SWUpdateSetCcdVersionInput)
FORWARD2(MCAQueryMetadataObjects, MCAQueryMetadataObjectsInput, MCAQueryMetadataObjectsOutput)

// The event pump's long poll waits inside the daemon for minutes at a time; marked as
// blocked outside the platform, it lets a settle of the app's own work end while it
// waits. The events it brings reach the app through posted notifications and queued
// blocks, which count as work again.
int CCDIDaemonPort::EventsDequeue(const ccd::EventsDequeueInput& in, ccd::EventsDequeueOutput& out) {
    Dispatch_BeginBlockedOutside();
    const int rc = CCDIEventsDequeue(in, out);
    Dispatch_EndBlockedOutside();
    return rc;
}
