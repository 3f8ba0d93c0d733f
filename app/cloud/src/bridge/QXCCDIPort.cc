/*
 * Gives the port's operations default bodies that reach no daemon, so a subclass needs to override
 * only the calls it cares about. Operations with an int result return kNotScripted and leave their
 * output message untouched, the logging calls do nothing, and the wait for exit reports success.
 * No state is kept, so the calls may come in any order.
 */
#include "cloud/QXCCDIPort.h"

// The base answers what nobody scripted.
int CCDIPort::start(const char*, const char*, const char*, const char*) { return kNotScripted; }
// A string literal, so callers get a non-null pointer that stays valid for the whole run and must
// not be freed.
const char* CCDIPort::titleId() { return ""; }
int CCDIPort::shutdown() { return kNotScripted; }
// The bound is ignored: with no daemon behind the base there is nothing to wait for, so a stop
// sequence can go on at once.
bool CCDIPort::waitForExitFor(int) { return true; }
void CCDIPort::logInit(const char*, const char*) {}
void CCDIPort::logSetLevelEnabled(int, bool) {}
void CCDIPort::logStopSpecialLogs() {}
void CCDIPort::logStartSpecialLog(const char*, uint32_t) {}
int CCDIPort::EventsCreateQueue(const ccd::EventsCreateQueueInput&, ccd::EventsCreateQueueOutput&) { return kNotScripted; }
int CCDIPort::EventsDestroyQueue(const ccd::EventsDestroyQueueInput&) { return kNotScripted; }
// Returns without waiting, so a loop that relies on the long poll for its pacing needs an override
// that blocks or ends the loop.
int CCDIPort::EventsDequeue(const ccd::EventsDequeueInput&, ccd::EventsDequeueOutput&) { return kNotScripted; }
int CCDIPort::GetSystemState(const ccd::GetSystemStateInput&, ccd::GetSystemStateOutput&) { return kNotScripted; }
int CCDIPort::UpdateSystemState(const ccd::UpdateSystemStateInput&, ccd::UpdateSystemStateOutput&) { return kNotScripted; }
int CCDIPort::UpdateAppState(const ccd::UpdateAppStateInput&, ccd::UpdateAppStateOutput&) { return kNotScripted; }
int CCDIPort::GetLocalHttpInfo(const ccd::GetLocalHttpInfoInput&, ccd::GetLocalHttpInfoOutput&) { return kNotScripted; }
int CCDIPort::GetInfraHttpInfo(const ccd::GetInfraHttpInfoInput&, ccd::GetInfraHttpInfoOutput&) { return kNotScripted; }
int CCDIPort::Login(const ccd::LoginInput&, ccd::LoginOutput&) { return kNotScripted; }
int CCDIPort::Logout(const ccd::LogoutInput&) { return kNotScripted; }
int CCDIPort::LinkDevice(const ccd::LinkDeviceInput&) { return kNotScripted; }
int CCDIPort::UnlinkDevice(const ccd::UnlinkDeviceInput&) { return kNotScripted; }
int CCDIPort::ListLinkedDevices(const ccd::ListLinkedDevicesInput&, ccd::ListLinkedDevicesOutput&) { return kNotScripted; }
int CCDIPort::RemoteWakeup(const ccd::RemoteWakeupInput&) { return kNotScripted; }
int CCDIPort::ListOwnedDatasets(const ccd::ListOwnedDatasetsInput&, ccd::ListOwnedDatasetsOutput&) { return kNotScripted; }
int CCDIPort::AddSyncSubscription(const ccd::AddSyncSubscriptionInput&) { return kNotScripted; }
int CCDIPort::DeleteSyncSubscriptions(const ccd::DeleteSyncSubscriptionsInput&) { return kNotScripted; }
// QXCCDICommander::addSyncSubscription() hands a non-zero result from here straight back, before
// it checks or adds a subscription.
int CCDIPort::ListSyncSubscriptions(const ccd::ListSyncSubscriptionsInput&, ccd::ListSyncSubscriptionsOutput&) { return kNotScripted; }
int CCDIPort::ListUserStorage(const ccd::ListUserStorageInput&, ccd::ListUserStorageOutput&) { return kNotScripted; }
int CCDIPort::GetPersonalCloudState(const ccd::GetPersonalCloudStateInput&, ccd::GetPersonalCloudStateOutput&) { return kNotScripted; }
int CCDIPort::OwnershipSync(const ccd::NoParamRequest&) { return kNotScripted; }
int CCDIPort::SyncOnce(const ccd::SyncOnceInput&, ccd::SyncOnceOutput&) { return kNotScripted; }
// The reply keeps what the caller put in it. With a fresh message
// QXCCDICommander::getSyncStatusForFeature_withCache() finds zero summaries and so answers 0,
// whatever the value of kNotScripted.
int CCDIPort::GetSyncState(const ccd::GetSyncStateInput&, ccd::GetSyncStateOutput&) { return kNotScripted; }
// The per-folder error fields of the reply are not filled in either, so a caller that logs them
// sees the message's defaults.
int CCDIPort::UpdateSyncSettings(const ccd::UpdateSyncSettingsInput&, ccd::UpdateSyncSettingsOutput&) { return kNotScripted; }
int CCDIPort::SWUpdateCheck(const ccd::SWUpdateCheckInput&, ccd::SWUpdateCheckOutput&) { return kNotScripted; }
int CCDIPort::SWUpdateBeginDownload(const ccd::SWUpdateBeginDownloadInput&, ccd::SWUpdateBeginDownloadOutput&) { return kNotScripted; }
int CCDIPort::SWUpdateEndDownload(const ccd::SWUpdateEndDownloadInput&) { return kNotScripted; }
int CCDIPort::SWUpdateSetCcdVersion(const ccd::SWUpdateSetCcdVersionInput&) { return kNotScripted; }
int CCDIPort::SWUpdateGetDownloadProgress(const ccd::SWUpdateGetDownloadProgressInput&,
                                          ccd::SWUpdateGetDownloadProgressOutput&) {
    return kNotScripted;
}
int CCDIPort::MCAQueryMetadataObjects(const ccd::MCAQueryMetadataObjectsInput&, ccd::MCAQueryMetadataObjectsOutput&) {
    return kNotScripted;
}
