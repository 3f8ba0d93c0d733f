// Stand-in list bodies until the notification, search, refresh, slideshow, Photrail and
// camera group's own files land (that change removes this file).
#include "screens/QXPPhotoListViewController.h"

#include "foundation/NSBundle.h"

// Gives the photo list its responses to network, camera, casting, refresh and Photrail events.
// Apart from setPhotrailTitle, the operations leave the controller's state alone, so a
// notification or tap that arrives here changes nothing on screen. setPhotrailTitle fills
// albumName_, the title and, when there is none yet, the album record.
void QXPPhotoListViewController::handleNetworkStatusChanged(const NSNotification&) {}
void QXPPhotoListViewController::handleDeviceConnectionChange(const NSNotification&) {}
void QXPPhotoListViewController::handleVistelRefreshComplete(const NSNotification&) {}
void QXPPhotoListViewController::handleVistelRefreshStart(const NSNotification&) {}
void QXPPhotoListViewController::handlePhotrailCount(const NSNotification&) {}
void QXPPhotoListViewController::handleRefreshCameraRoll(const NSNotification&) {}
void QXPPhotoListViewController::handleChromecastConnectStatusChange(const NSNotification&) {}
void QXPPhotoListViewController::handleChromecastDeviceChange(const NSNotification&) {}
void QXPPhotoListViewController::handleChromecastStreamStatusChange(const NSNotification&) {}
void QXPPhotoListViewController::didClickChromecastButton() {}
void QXPPhotoListViewController::clickNowPlayButton(UIButton*) {}
void QXPPhotoListViewController::hideSearchBar() {}
void QXPPhotoListViewController::addPullToRefreshHeader() {}
void QXPPhotoListViewController::removePullToRefreshHeader() {}
void QXPPhotoListViewController::refreshTableHeaderDidTriggerRefresh(QXPRefreshTableHeaderView*) {}
// The constant false tells the refresh header that no load is in progress.
bool QXPPhotoListViewController::refreshTableHeaderDataSourceIsLoading(QXPRefreshTableHeaderView*) { return false; }
void QXPPhotoListViewController::clickPopView() {}
void QXPPhotoListViewController::playSlideshow() {}
// albumName_ is filled first because both the title and a new album record are taken from it.
void QXPPhotoListViewController::setPhotrailTitle() {
    // The title and the Photrail album record, as the Photrail page sets them.
    albumName_ = NSLocalizedString("STRING_PHOTRAIL", "");
    setTitle(albumName_);
    // An album that is already set keeps its type and name. Repeated calls therefore refresh the
    // title without replacing a record that other code may be using; only a null album_ gets a new
    // one, marked with the Photrail type.
    if (!album_) {
        album_ = std::make_shared<QXPAlbum>();
        album_->albumType = QXPAlbumTypePhotrail;
        album_->albumName = albumName_;
    }
}
void QXPPhotoListViewController::checkReloadPhotrailPhotos() {}
void QXPPhotoListViewController::updatePhotrailUploadStatus() {}
void QXPPhotoListViewController::notEnablePhotrailHint() {}
void QXPPhotoListViewController::removeEnablePhotrailHint() {}
void QXPPhotoListViewController::setupHaveNotEnablePhotrailPage() {}
void QXPPhotoListViewController::clickNoItemsPageButton(int) {}
void QXPPhotoListViewController::setInfoPanelFrameForOrientation(int) {}
void QXPPhotoListViewController::didClickCameraButton() {}
void QXPPhotoListViewController::initNoItemsCameraHint() {}
void QXPPhotoListViewController::releaseNoItemsCameraHint() {}
void QXPPhotoListViewController::rotateHintView(int) {}
void QXPPhotoListViewController::tapCameraHintView() {}
