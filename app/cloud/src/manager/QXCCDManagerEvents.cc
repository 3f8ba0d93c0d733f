// The cloud manager's daemon-event handlers and device state, the network status, the
// power modes, the software-update check and the secure-connection alert.
//
// The event handlers are plain observers of the bridge's notifications: they run on the
// bridge's event-pump thread, one event at a time, refresh the lists there and post the
// manager's own notifications on that thread.
#include <mutex>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDManager.h"
#include "cloud_shared.h"
#include "dispatch/clock.h"
#include "foundation/NSBundle.h"
#include "foundation/NSDate.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "uikit/UIApplication.h"

using qx_cloud::yesNo;
using qx_cloud::post;

namespace {

// The transport's secure-connection failures (an untrusted certificate, a certificate
// outside its dates: usually a wrong device clock).
constexpr int kSSLUntrusted = -9610;
constexpr int kSSLDate = -9611;

constexpr double kWakeUpBoundSeconds = 60.0;

// One wake-up at a time in the process: a second caller waits for the first to end.
std::mutex gWakeUpMutex;

void logNotSetUp() { QXPAppLog("CCD is not setup complete. Not to update."); }

// The device event handed on to the screens: all its keys, and the listed device of its
// id under "device" (left out when no listed device has that id).
void postDeviceChange(QXCCDManager& manager, const NSNotification& note) {
    NSDictionary info = note.userInfo();
    if (QXDevicePtr device = manager.findDeviceByDeviceId(info["deviceId"].unsignedLongLongValue())) {
        info.setObject_forKey(device, "device");
    }
    post(QXNotificationDeviceChange, std::move(info));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Device and dataset events

void QXCCDManager::handleStorageNodeChange(const NSNotification& note) {
    QXPAppLog("handleStorageNodeChange: %@", NSValueBox(note.userInfo()));
    if (!isCCDSetupComplete()) {
        logNotSetUp();
        return;
    }
    if (serviceType() == QXServiceTypeRemoteFiles) updateDatasetsWithCache(false);
    updateDevicesWithCache(true);
    postDeviceChange(*this, note);
}

void QXCCDManager::handleDeviceConnectionChange(const NSNotification& note) {
    QXPAppLog("handleDeviceConnectionChange: %@", NSValueBox(note.userInfo()));
    if (!isCCDSetupComplete()) {
        logNotSetUp();
        return;
    }
    updateDevicesWithCache(true);
    setIsCloudPcDoaminCacheValidated(false);
    const int state = note.userInfo()["state"].intValue();
    const uint64_t deviceId = note.userInfo()["deviceId"].unsignedLongLongValue();
    if (state == ccd::DEVICE_CONNECTION_ONLINE) {
        // The confirming thread keeps its own reference to the condition it signals.
        std::shared_ptr<NSCondition> condition;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            if (mStandbyDeviceId_ && *mStandbyDeviceId_ == deviceId) condition = mCondition_;
        }
        if (condition) {
            QXPAppLog("device %llu is online: the wake-up is confirmed", static_cast<unsigned long long>(deviceId));
            condition->lock();
            isVEXAExpired_.store(false);
            condition->signal();
            condition->unlock();
        }
    } else {
        QXPAppLog("connection status %d", state);
    }
    postDeviceChange(*this, note);
}

void QXCCDManager::handleDeviceInfoChange(const NSNotification& note) {
    QXPAppLog("handleDeviceInfoChange: %@", NSValueBox(note.userInfo()));
    if (!isCCDSetupComplete()) {
        logNotSetUp();
        return;
    }
    updateDevicesWithCache(true);
    postDeviceChange(*this, note);
}

void QXCCDManager::handleEventQueueDestroyed() {
    QXPAppLog("the daemon dropped the event queue: opening a new one");
    ccdiCommander_->stopEventQueue();
    ccdiCommander_->startEventQueue();
}

void QXCCDManager::handleDatasetContentChange(const NSNotification& note) {
    const int datasetType = note.userInfo()["datasetType"].intValue();
    QXPAppLog("dataset type : %i", datasetType);
    if (datasetType == QXDatasetTypeDocs && isAutoSyncEnabled()) refreshDocs();
}

void QXCCDManager::handleDatasetChange(const NSNotification&) {
    if (!isCCDSetupComplete()) {
        logNotSetUp();
        return;
    }
    updateDatasetsWithCache(true);
}

void QXCCDManager::handleSyncFeatureStatusChange(const NSNotification& note) {
    const NSDictionary& info = note.userInfo();
    const int feature = info["syncFeature"].intValue();
    const int status = info[QXFieldFeatureSyncStatus].intValue();
    QXPAppLog("syncFeature : %i, syncStatus: %i", feature, status);
    if (!isSyncFeatureInUsed(feature)) return;
    if (status == ccd::CCD_FEATURE_STATE_IN_SYNC) {
        NSDictionary done = info;
        // Seconds since 1970 in full: the refresh times compare against it.
        done.setObject_forKey(NSDate::date().timeIntervalSince1970(), "RefreshTime");
        post(QXNotificationVistelRefreshComplete, std::move(done));
    } else if (status == ccd::CCD_FEATURE_STATE_SYNCING) {
        post(QXNotificationVistelRefreshStart, info);
    } else {
        post(QXNotificationVistelRefreshComplete, info);
    }
}

bool QXCCDManager::isSyncFeatureInUsed(int feature) {
    switch (serviceType()) {
        case QXServiceTypePhoto:
            return feature == ccd::SYNC_FEATURE_PHOTO_METADATA || feature == ccd::SYNC_FEATURE_PHOTO_THUMBNAILS ||
                   feature == ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD ||
                   feature == ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES;
        case QXServiceTypeMusic:
            return feature == ccd::SYNC_FEATURE_MUSIC_METADATA || feature == ccd::SYNC_FEATURE_MUSIC_THUMBNAILS ||
                   feature == ccd::SYNC_FEATURE_PLAYLISTS;
        case QXServiceTypeVideo:
            return feature == ccd::SYNC_FEATURE_VIDEO_METADATA || feature == ccd::SYNC_FEATURE_VIDEO_THUMBNAILS;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------
// Lookups and this device

QXDevicePtr QXCCDManager::findDeviceByDeviceId(uint64_t deviceId) {
    QXPAppLog("findDeviceByDeviceId: %llu", static_cast<unsigned long long>(deviceId));
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const QXDevicePtr& device : devices()) {
        if (!device) continue;
        QXPAppLog("device: %@", device->deviceName);
        if (device->deviceId == deviceId) {
            QXPAppLog("changed device found.");
            return device;
        }
    }
    QXPAppLog("no changed device found.");
    return nullptr;
}

std::optional<std::string> QXCCDManager::getDeviceName(uint64_t deviceId) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const QXDevicePtr& device : devices()) {
        if (device && device->deviceId == deviceId) return device->deviceName;
    }
    return std::nullopt;
}

int QXCCDManager::getDeviceConnectionState(const NSValueBox& deviceId) {
    const uint64_t id = deviceId.unsignedLongLongValue();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const QXDevicePtr& device : devices()) {
        if (device && device->deviceId == id) return device->connectionState;
    }
    return ccd::DEVICE_CONNECTION_OFFLINE;
}

bool QXCCDManager::isInfraConnected() {
    // The record restored at launch holds this device's id only once the daemon has been
    // read in some run; the update check at start-up asks before anything else reads it,
    // and a device without an id is offline everywhere. Only the id is read, outside the
    // lock, and kept in the record, so later calls ask the daemon for the state alone.
    QXDevicePtr device = localDevice();
    uint64_t id = 0;
    if (device) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        id = device->deviceId;
    }
    if (device && id == 0) {
        if (const uint64_t learnt = ccdiCommander_->getLocalDeviceId(); learnt != 0) {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            if (device->deviceId == 0) device->deviceId = learnt;
        }
    }
    const int state = ccdiCommander_->getPersonalCloudState(device);
    const bool connected = state == ccd::DEVICE_CONNECTION_ONLINE || state == ccd::DEVICE_CONNECTION_STANDBY;
    QXPAppLog("isInfraConnected: %s", yesNo(connected));
    return connected;
}

bool QXCCDManager::remoteWakeUpCloudPC(const QXDevicePtr& cloudPc) {
    if (!cloudPc) {
        QXPAppLog("remoteWakeUpCloudPC: no device");
        return false;
    }
    uint64_t deviceId = 0;
    int state = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        deviceId = cloudPc->deviceId;
        state = cloudPc->connectionState;
    }
    QXPAppLog("remoteWakeUpCloudPC: %llu", static_cast<unsigned long long>(deviceId));
    if (state == ccd::DEVICE_CONNECTION_ONLINE) return true;
    if (state == ccd::DEVICE_CONNECTION_OFFLINE) return false;

    std::lock_guard<std::mutex> oneAtATime(gWakeUpMutex);
    // The wait is prepared before the request goes out, so that an online event that
    // comes at once still ends it.
    auto condition = std::make_shared<NSCondition>();
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        mCondition_ = condition;
        condition->lock();
        mStandbyDeviceId_ = deviceId;
        isVEXAExpired_.store(true);
        condition->unlock();
    }
    if (ccdiCommander_->remoteWakeup(deviceId) != 0) {
        QXPAppLog("ccd remoteWakeUpCloudPC failed ");
        return false;
    }
    const Clock::TimePoint deadline = Clock::after(kWakeUpBoundSeconds);
    condition->lock();
    while (isVEXAExpired_.load() && Clock::now() < deadline) condition->waitUntilDate(deadline);
    const bool online = !isVEXAExpired_.load();
    condition->unlock();
    if (!online) QXPAppLog("remoteWakeUpCloudPC failed after 60 seconds");
    return online;
}

void QXCCDManager::updateLocalDevice() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    QXDevicePtr device = localDevice();
    if (!device) return;
    ccdiCommander_->getSystemState(device);
    ccdiCommander_->getSyncState_withCache(device, true);
    const std::string systemName = UIDevice::currentDevice().name();
    if (systemName != device->deviceName && ccdiCommander_->setMyDeviceName(systemName) == 0) {
        device->deviceName = systemName;
    }
    QXPAppLog("power mode: %i", device->powerMode);
    storeLocalDevice();
}

// ---------------------------------------------------------------------------------------
// Network and power

void QXCCDManager::updateNetworkStatus() {
    auto self = std::static_pointer_cast<QXCCDManager>(shared_from_this());
    dispatch_async(dispatchQueue_, [self] {
        const NetworkStatus status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
        QXPAppLog("reachable: %s, mobile network: %s, wifi: %s, state: %d", yesNo(status != NotReachable),
                  yesNo(status == ReachableViaWWAN), yesNo(status == ReachableViaWiFi), static_cast<int>(status));
        if (status == NotReachable) {
            QXPAppLog("Network is unavailable.");
            self->ccdiCommander_->setOnlyUseMobileNetwork(true);
        } else if (status == ReachableViaWWAN) {
            QXPAppLog("Use 3G Network");
            self->ccdiCommander_->setOnlyUseMobileNetwork(true);
            self->ccdiCommander_->reportNetworkChangesToCCD();
        } else {
            QXPAppLog("Use wifi Network");
            self->ccdiCommander_->setOnlyUseMobileNetwork(false);
            self->ccdiCommander_->reportNetworkChangesToCCD();
        }
    });
}

void QXCCDManager::handleNetworkChange(const NSNotification&) {
    QXPAppLog("handleNetworkChange");
    setIsCloudPcDoaminCacheValidated(false);
    updateNetworkStatus();
}

void QXCCDManager::handlePowerModeChange(const NSNotification& note) {
    if (!isCCDSetupComplete()) {
        logNotSetUp();
        return;
    }
    const NSValueBox& mode = note.userInfo()["powerMode"];
    if (mode.isNil()) {
        QXPAppLog("Error. Event power mode change should contains new value of powerMode.");
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (QXDevicePtr device = localDevice()) {
        device->powerMode = mode.intValue();
        QXPAppLog("power mode changed: %i", device->powerMode);
    }
}

int QXCCDManager::setForegroundMode(bool foreground) { return ccdiCommander_->setForegroundMode(foreground); }

int QXCCDManager::setStreamPowerMode(bool on) { return ccdiCommander_->setStreamPowerMode(on); }

// ---------------------------------------------------------------------------------------
// Software update and the secure-connection alert

int QXCCDManager::updateResultOfMask(uint64_t mask) {
    // A required update outranks an optional one: a newer app is usually announced with
    // both bits, and reading it as optional would let the user skip what is required.
    const uint32_t low = static_cast<uint32_t>(mask);
    if (low & 0xAu) return kUpdateCritical;
    if (low & 0x5u) return kUpdateOptional;
    return kUpdateNone;
}

int QXCCDManager::checkSoftwareUpdateForGUID_andVersion_toResult_andLatestVersion_isUpdateCache(
    const std::string& guid, const std::string& version, int* result, std::string* latestVersion, bool updateCache) {
    QXPAppLog("checkSoftwareUpdateForGUID: %@ andVersion: %@", guid, version);
    uint64_t mask = 0;
    const int rc = ccdiCommander_->checkSoftwareUpdateForGUID_andVersion_toBitmask_andLatestVersion_isUpdateCache(
        guid, version, &mask, latestVersion, updateCache);
    if (rc == 0) {
        if (result) *result = updateResultOfMask(mask);
    } else if (rc == kSSLUntrusted || rc == kSSLDate) {
        QXPAppLog("show SSL error dialog");
        std::weak_ptr<QXCCDManager> weak = std::static_pointer_cast<QXCCDManager>(shared_from_this());
        dispatch_async(dispatch_get_main_queue(), [weak] {
            if (auto self = weak.lock()) self->sslError();
        });
    }
    return rc;
}

int QXCCDManager::getSoftwareUpdateForGUID_andVersion_toURL(const std::string& guid, const std::string& version,
                                                            std::optional<std::string>* url) {
    return ccdiCommander_->getSoftwareUpdateForGUID_andVersion_toURL(guid, version, url);
}

void QXCCDManager::sslError() {
    std::weak_ptr<QXAlertDelegate> delegate = std::static_pointer_cast<QXCCDManager>(shared_from_this());
    QXAlertPtr alert = QXAlerts_Make(NSLocalizedStringFromTable("STRING_CORRECT_YOUR_TIME", "SignIn", ""),
                                     NSLocalizedStringFromTable("STRING_CORRECT_YOUR_TIME_MSG", "SignIn", ""),
                                     delegate, NSLocalizedStringFromTable("STRING_OK", "SignIn", ""));
    if (!alert) return;
    alert->setTag(kSSLErrorAlertTag);
    alert->show();
}

void QXCCDManager::alertView_clickedButtonAtIndex(QXAlert& alert, int) {
    if (alert.tag() != kSSLErrorAlertTag) return;
    QXPAppLog("exit app");
    // The way out of the app: will-terminate stops the daemon (bounded) and flushes the
    // defaults before the host leaves its loop. Never a bare exit with the daemon's
    // threads still running.
    UIApplication::sharedApplication().terminate();
}

void QXCCDManager::handleApplicationWillTerminate(const NSNotification&) {
    QXPAppLog("the app will terminate: stopping the daemon");
    if (isCCDStarted()) stopCCD();
    if (!NSUserDefaults::standardUserDefaults().synchronize()) QXPAppLog("the user defaults could not be written");
}
