// The cloud manager's daemon-event handlers, device state, network status, power modes
// and software update. Placeholder bodies until this part of the manager is built.
#include "cloud/QXCCDManager.h"

// This handler and the other event handlers here ignore their notification and change no state, so
// posting an event has no effect in the manager.
void QXCCDManager::handleStorageNodeChange(const NSNotification&) {}
void QXCCDManager::handleDeviceConnectionChange(const NSNotification&) {}
void QXCCDManager::handleDeviceInfoChange(const NSNotification&) {}
void QXCCDManager::handleEventQueueDestroyed() {}
void QXCCDManager::handleDatasetContentChange(const NSNotification&) {}
void QXCCDManager::handleDatasetChange(const NSNotification&) {}
void QXCCDManager::handleSyncFeatureStatusChange(const NSNotification&) {}
bool QXCCDManager::isSyncFeatureInUsed(int) { return false; }
// Callers must be ready for a null device: no id is looked up, so every id gives one.
QXDevicePtr QXCCDManager::findDeviceByDeviceId(uint64_t) { return nullptr; }
// readConflictDocs_forDoc calls this for each revision and stores the result as deviceName, which
// therefore stays unset.
std::optional<std::string> QXCCDManager::getDeviceName(uint64_t) { return std::nullopt; }
// Answers 1 whatever the device id holds, so the result tells nothing about a particular device.
int QXCCDManager::getDeviceConnectionState(const NSValueBox&) { return 1; }
bool QXCCDManager::isInfraConnected() { return false; }
bool QXCCDManager::remoteWakeUpCloudPC(const QXDevicePtr&) { return false; }
void QXCCDManager::updateLocalDevice() {}
void QXCCDManager::updateNetworkStatus() {}
void QXCCDManager::handleNetworkChange(const NSNotification&) {}
void QXCCDManager::handlePowerModeChange(const NSNotification&) {}
int QXCCDManager::setForegroundMode(bool) { return 0; }
int QXCCDManager::setStreamPowerMode(bool) { return 0; }
// Neither output is written, although 0 is returned; a caller has to initialise the result and the
// latest version before the call.
int QXCCDManager::checkSoftwareUpdateForGUID_andVersion_toResult_andLatestVersion_isUpdateCache(
    const std::string&, const std::string&, int*, std::string*, bool) {
    return 0;
}
// The URL output is likewise left as the caller set it.
int QXCCDManager::getSoftwareUpdateForGUID_andVersion_toURL(const std::string&, const std::string&,
                                                            std::optional<std::string>*) {
    return 0;
}
void QXCCDManager::sslError() {}
void QXCCDManager::alertView_clickedButtonAtIndex(const std::shared_ptr<QXAlertView>&, int) {}
