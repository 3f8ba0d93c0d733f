// The photo list's app-wide notifications and its two cast buttons. Handlers that touch
// views hand their work to the main queue in a block that keeps the screen alive until
// it ran; the others only start work that is safe on the posting thread.
#include <memory>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "output/QXPChromecastManager.h"
#include "photos/QXPNotifications.h"
#include "screens/QXPListCastButtons.h"
#include "screens/QXPPhotoListViewController.h"
#include "uikit/UIKit.h"

void QXPPhotoListViewController::handleNetworkStatusChanged(const NSNotification&) {
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] {
        const int32_t network = QXPGetNetworkStatus();
        // Without a usable network the cloud PC is unreachable; the cloud manager is not asked.
        const bool usable = network == QXPNetworkStatusMobileAllowed || network == QXPNetworkStatusWiFi;
        me->photoListDataSource()->setCloudPCReachability(usable && me->checkCloudPCReachability());
        if (auto table = me->tableView()) table->reloadData();
    });
}

void QXPPhotoListViewController::handleDeviceConnectionChange(const NSNotification& note) {
    QXPAppLog("cloud pc device state=%i", note.userInfo()["state"].intValue());
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] {
        me->photoListDataSource()->setCloudPCReachability(me->checkCloudPCReachability());
        if (auto table = me->tableView()) table->reloadData();
    });
}

void QXPPhotoListViewController::handleVistelRefreshStart(const NSNotification& note) {
    QXPAppLog("refresh start: feature=%i time=%f", note.userInfo()[QXPFieldSyncFeature].intValue(),
              note.userInfo()[QXPFieldRefreshTime].doubleValue());
}

void QXPPhotoListViewController::handleVistelRefreshComplete(const NSNotification& note) {
    const int feature = note.userInfo()[QXPFieldSyncFeature].intValue();
    const double time = note.userInfo()[QXPFieldRefreshTime].doubleValue();
    QXPAppLog("refresh complete: feature=%i time=%f", feature, time);
    if (feature == QXPSyncFeaturePhotrailDownloadLowRes) {
        // Only the Photrail list shows the stream; an album's list ignores it.
        if (!_isPhotrailPhotoList) return;
        QXPSettingViewController::setPhotrailRefreshTime(time);
        reloadPhoto();
    } else if (feature == QXPSyncFeaturePhotoMetadata) {
        reloadPhoto();
    }
}

void QXPPhotoListViewController::handlePhotrailCount(const NSNotification&) { updatePhotrailUploadStatus(); }

void QXPPhotoListViewController::handleRefreshCameraRoll(const NSNotification&) { reloadPhoto(); }

void QXPPhotoListViewController::handleChromecastConnectStatusChange(const NSNotification&) {
    QXPAppLog("cast connect status changed");
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] { me->setupNavigationRightItems(); });
}

void QXPPhotoListViewController::handleChromecastDeviceChange(const NSNotification&) {
    QXPAppLog("cast device changed");
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] { me->setupNavigationRightItems(); });
}

void QXPPhotoListViewController::handleChromecastStreamStatusChange(const NSNotification&) {
    QXPAppLog("cast stream status changed");
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] { me->setupNavigationRightItems(); });
}

void QXPPhotoListViewController::didClickChromecastButton() {
    hidePopup();
    _actionSheet = QXPListCastButtons::showCastDeviceSheet(
        std::weak_ptr<UIActionSheetDelegate>(std::static_pointer_cast<UIActionSheetDelegate>(self())),
        barButtonChromecast_, QXPListCastButtons::castSheetPhoneView(*this));
}

void QXPPhotoListViewController::clickNowPlayButton(UIButton* sender) {
    QXPAppLog("sender=%p", static_cast<void*>(sender));
    QXPListCastButtons::openNowPlaying(navigationController(), self());
}

std::shared_ptr<QXPCastDeviceSheet> QXPPhotoListViewController::castSheet() const {
    // The list shows one sheet at a time: the cast devices' when that is the one up.
    return std::dynamic_pointer_cast<QXPCastDeviceSheet>(_actionSheet);
}
