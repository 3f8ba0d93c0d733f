// The photo list's slideshow: the whole list (from the play item or the menu) or the
// selection (from the selection toolbar), handed to the viewer in slideshow status.
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "output/QXPSlideshowManager.h"
#include "screens/QXPListSlideshow.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens/QXPSceneHandler.h"
#include "ui/QXPErrorAlertHandler.h"

void QXPPhotoListViewController::playSlideshow() {
    const int32_t type = album_ ? album_->albumType : QXPAlbumTypeUndefined;
    if (!QXPListSlideshow::networkAllowsSlideshowOfAlbumType(type)) {
        QXPErrorAlertHandler::showYourConnectionIsLost();
        return;
    }
    auto source = photoListDataSource();
    QXPPhotoDataSource::PhotoList all = isMonthMode() ? source->getAllPhotosOfMonthGroupAtIndex() : source->images();
    selectedPhotos_ = all ? *all : std::vector<QXPPhotoPtr>{};
    forSlideshow();
}

void QXPPhotoListViewController::forSlideshow() {
    auto start = QXPListSlideshow::startForSelection(selectedPhotos_, photoListDataSource());
    if (!start) return;
    QXPAppStatus::setCurrentPlayType(2);
    openSlideshowViewer(*start);
    // The selection is played: selection mode ends here, so that it does not come back with
    // the list.
    resetSelectedMode();
    selectedPhotos_.clear();
    QXPSceneHandler::setHideTabbar_tabbar(true, tabBarController());
}

std::shared_ptr<QXPPhotoViewerViewController> QXPPhotoListViewController::openSlideshowViewer(
    const QXPSlideshowStart& start) {
    if (!start.dataSource || start.dataSource->counts() <= 0) return nullptr;
    QXPAppLog("count=%i", start.dataSource->counts());
    QXPListSlideshow::prepareSlideshowManager(start);
    auto viewer =
        QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(start.dataSource, start.startIndex);
    if (start.replay) viewer->setCurrentStatus(QXPPhotoViewerViewController::StatusSlideshow);
    viewer->setPhotoListController(self());
    viewer->setIsReplay(start.replay);
    viewer->setIsEventAlbum(false);
    viewer->setIsNeedToCastFirstPhoto(true);
    if (auto nav = navigationController()) nav->pushViewController_animated(viewer, true);
    return viewer;
}
