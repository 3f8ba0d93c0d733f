// The album list's app-wide notifications, the record of whether the cloud PC is online,
// and the toast. Handlers that touch views hand their work to the main queue in a block
// that keeps the screen alive until it ran; the others only start work that is safe on the
// posting thread (the load check takes the load lock; the camera roll is read on its own
// queue).
#include <memory>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "photos/QXPNotifications.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens_shared.h"
#include "ui/QXToast.h"
#include "uikit/UIKit.h"

using qx_screens::kToastSeconds;

void QXPAlbumListViewController::checkCloudPcStatus() {
    const bool online = QXPGetCloudPCConnectionStatus() != QXPCloudPCConnectionOffline;
    if (online == _cloudOnline) return;
    _cloudOnline = online;
    if (auto table = tableView()) table->reloadData();
}

void QXPAlbumListViewController::handleCloudPCConnectionChange(const NSNotification&) {
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] {
        me->_cloudOnline = QXPGetCloudPCConnectionStatus() != QXPCloudPCConnectionOffline;
        me->reloadTableview();
    });
}

void QXPAlbumListViewController::handleCCDSetupComplete(const NSNotification& note) {
    QXPAppLog("ccd setup complete: %@", NSValueBox(note.userInfo()));
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] { me->checkIfNeedReloadAlbum(); });
}

void QXPAlbumListViewController::handleVistelRefreshComplete(const NSNotification& note) {
    const int feature = note.userInfo()[QXPFieldSyncFeature].intValue();
    QXPAppLog("refresh complete: feature=%i", feature);
    if (feature != QXPSyncFeaturePhotoMetadata) return;
    // A running pull ends (checked on the main queue) before the check for new albums.
    finishPullToRefresh(true);
    checkIfNeedReloadAlbum();
    // Queued after the check: a load it started is running by now (its refreshScreen
    // removes the indicator); when the refresh brought nothing new, none follows.
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] { me->dismissLoadDataViewUnlessLoading(); });
}

void QXPAlbumListViewController::alassetsLibraryChangedNotification(const NSNotification& note) {
    QXPAppLog("device library changed, sender=%p", note.object().get());
    updateCameraRoll();
}

void QXPAlbumListViewController::handleChromecastConnectStatusChange(const NSNotification&) {
    QXPAppLog("cast connect status changed");
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] { me->chromecastConnectStatusChange(); });
}

void QXPAlbumListViewController::handleChromecastDeviceChange(const NSNotification&) {
    QXPAppLog("cast device changed");
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] { me->chromecastConnectStatusChange(); });
}

void QXPAlbumListViewController::handleChromecastStreamStatusChange(const NSNotification&) {
    QXPAppLog("cast stream status changed");
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] { me->chromecastConnectStatusChange(); });
}

void QXPAlbumListViewController::showQXToast(const std::string& text) {
    if (!_qxToast) _qxToast = QXToast::initQXToast();
    if (!_qxToast) return;
    _qxToast->appearedAndSetText_addView_andTime(text, view(), kToastSeconds);
    _qxToast->setLocation_marginBottom(view(), 0);
}
