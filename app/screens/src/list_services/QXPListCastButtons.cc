// The cast and now-playing buttons of the list screens.
#include "screens/QXPListCastButtons.h"
#include "base/QXPAppStatus.h"

#include <utility>
#include <vector>

#include "output/QXPChromecastManager.h"
#include "output/QXPSlideshowManager.h"
#include "photos/QXPPhotoDataSource.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "uikit/UIKit.h"

// Shows the sheet of cast devices, and builds and pushes a viewer for what is playing now. The
// viewer takes its photos and index from the slideshow manager and its mode from the cast
// manager's status. A manager passed as null is replaced by the shared instance.
// castSheetPhoneView finds a view that can be passed as phoneView when the sheet is shown.
std::shared_ptr<QXPCastDeviceSheet> QXPListCastButtons::showCastDeviceSheet(std::weak_ptr<UIActionSheetDelegate> delegate,
                                                                            const UIBarButtonItemPtr& castItem,
                                                                            const UIViewPtr& phoneView,
                                                                            std::shared_ptr<QXPChromecastManager> cast) {
    if (!cast) cast = QXPChromecastManager::shareInstance();
    auto sheet = cast->getChromecastDevicesListActionSheet();
    if (!sheet) return nullptr;
    sheet->setDelegate(std::move(delegate));
    const bool tablet = QXPIsPad();
    // An iPad anchors the sheet to the button. Without a button it falls back to phoneView, and
    // with neither the sheet is returned without being shown.
    if (tablet && castItem) {
        sheet->showFromBarButtonItem_animated(castItem, true);
    } else if (phoneView) {
        sheet->showInView(phoneView);
    }
    return sheet;
}

UIViewPtr QXPListCastButtons::castSheetPhoneView(UIViewController& list) {
    UIViewPtr phoneView;
    if (auto nav = list.navigationController()) {
        if (auto tabs = nav->tabBarController()) phoneView = tabs->view();
    }
    // Covers a list outside a navigation or tab bar controller.
    if (!phoneView) phoneView = list.view();
    return phoneView;
}

std::shared_ptr<QXPPhotoViewerViewController> QXPListCastButtons::nowPlayingViewer(
    const std::shared_ptr<QXPPhotoListViewerOpener>& list, std::shared_ptr<QXPChromecastManager> cast,
    std::shared_ptr<QXPSlideshowManager> slideshow) {
    if (!cast) cast = QXPChromecastManager::shareInstance();
    if (!slideshow) slideshow = QXPSlideshowManager::shareInstance();
    auto dataSource = QXPPhotoDataSource::init();
    const auto playlist = slideshow->playlist();
    // The viewer gets its own copy of the list, so later changes to the slideshow's playlist do
    // not shift its indexes. A null playlist becomes an empty list.
    auto images = std::make_shared<std::vector<QXPPhotoPtr>>(playlist ? *playlist : std::vector<QXPPhotoPtr>{});
    const auto count = static_cast<int32_t>(images->size());
    dataSource->setImages(images);
    dataSource->setCounts(count);
    // An index the playlist no longer holds starts at its end, as a slideshow does.
    int32_t index = slideshow->index();
    // With 5 photos, index 7 or -1 becomes 4, while 2 is kept. An empty playlist gives 0, which
    // matches no photo.
    if (index < 0 || index >= count) index = count > 0 ? count - 1 : 0;
    auto viewer = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(dataSource, index);
    if (list) viewer->setPhotoListController(list);
    viewer->setIsEventAlbum(false);
    viewer->setIsReplay(true);
    viewer->setIsNeedToCastFirstPhoto(false);
    switch (cast->castStatus()) {
        case CastStatusPlayVideo:
            viewer->setCurrentStatus(QXPPhotoViewerViewController::StatusVideo);
            // The seek bar starts from the position the cast stream has reached, not from zero.
            viewer->setSeekBarCurrentTime(static_cast<float>(cast->streamPosition()));
            break;
        case CastStatusPlaySlideShow:
            viewer->setCurrentStatus(QXPPhotoViewerViewController::StatusSlideshow);
            viewer->setCurrentIndex(index);
            break;
        // Any other cast status, including an idle one, opens the viewer on a still photo.
        default:
            viewer->setCurrentStatus(QXPPhotoViewerViewController::StatusPhoto);
            break;
    }
    return viewer;
}

std::shared_ptr<QXPPhotoViewerViewController> QXPListCastButtons::openNowPlaying(
    const std::shared_ptr<UINavigationController>& navigation, const std::shared_ptr<QXPPhotoListViewerOpener>& list,
    std::shared_ptr<QXPChromecastManager> cast, std::shared_ptr<QXPSlideshowManager> slideshow) {
    // Checked first, so no viewer is built when there is nothing to push it on. Null managers are
    // passed along, as nowPlayingViewer fills them in.
    if (!navigation) return nullptr;
    auto viewer = nowPlayingViewer(list, std::move(cast), std::move(slideshow));
    navigation->pushViewController_animated(viewer, true);
    return viewer;
}
