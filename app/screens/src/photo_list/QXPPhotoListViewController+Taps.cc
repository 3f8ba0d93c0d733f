// What the photo list's tiles do when tapped (select in selection mode, else open the
// viewer, through the network check for a cloud item not on the device), the status
// icon's download or cancel, the network check before cloud actions, and the check of
// the access to the device's photos.
#include <algorithm>
#include <memory>

#include "assets/ALAssetsLibrary.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "dispatch/dispatch.h"
#include "foundation/UIDevice.h"
#include "output/QXPChromecastManager.h"
#include "output/QXPSlideshowManager.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPMenuHandler.h"
#include "screens/QXPNetworkCheck.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens_shared.h"
#include "ui/QXPNoItemView.h"

using qx_screens::IsStillPhoto;

namespace {

// Passed as the group type mask when checkCameraRollAccessStatus asks the library to enumerate, so
// only groups of that type are requested.
constexpr uint32_t kSavedPhotosGroup = 16;
constexpr int kNoPermissionPage = 2;

}  // namespace

// Turns a tile back into its photo by the tile's tag, which counts within a month section for the
// photo library on a tablet and within the whole flat list otherwise. A null tile, a negative tag
// or a place that no longer exists gives null. viewerIndex may be null, and it is written only
// when the place is valid.
QXPPhotoPtr QXPPhotoListViewController::photoOfThumbView(const QXPPhotoListThumbView* tile, int32_t* viewerIndex) {
    auto source = photoListDataSource();
    if (!tile || !source) return nullptr;
    const int32_t tag = tile->tag();
    if (tag < 0) return nullptr;
    if (QXPIsPad() && albumType() == QXPAlbumTypePhotoLibrary) {
        // A tile's section and row may be stale after a reload: only places the months show.
        const int32_t section = tile->section;
        const auto& months = source->months();
        // The negative test must come before the cast: a section of -1 converted to size_t would
        // become a huge number rather than an invalid one that is easy to recognise.
        if (section < 0 || static_cast<size_t>(section) >= months.size()) return nullptr;
        auto groups = source->groupImages();
        if (!groups) return nullptr;
        auto month = groups->find(months[static_cast<size_t>(section)]);
        // The month may have left the map, have no list, or have shrunk since the tile was filled.
        // With five photos in the month, tags 0 to 4 pass and tag 5 returns null.
        if (month == groups->end() || !month->second || static_cast<size_t>(tag) >= month->second->size())
            return nullptr;
        // The tag restarts at 0 in each month, so it cannot serve as the viewer's index here; the
        // data source works that index out from tag and section together.
        if (viewerIndex) *viewerIndex = source->getPhotoLibraryIndex_atSection(tag, section);
        return source->getPhotoOfMonthGroupAtIndex_atSection(tag, section);
    }
    auto images = source->images();
    if (!images || static_cast<size_t>(tag) >= images->size()) return nullptr;
    if (viewerIndex) *viewerIndex = tag;
    return (*images)[static_cast<size_t>(tag)];
}

// Records the tapped place first, even if the lookup then finds no photo. In selection mode the
// tap toggles the photo and ends there; otherwise it stops playback and opens the viewer, directly
// or after the network check.
void QXPPhotoListViewController::didSelectThumbAtIndex(QXPPhotoListThumbView* tile) {
    if (!tile) return;
    QXPAppLog("thumbView=%i", tile->tag());
    _currentIndex = tile->tag();
    _currentSection = tile->section;
    QXPAppLog("_currentIndex=%i _currentSection=%d", _currentIndex, _currentSection);
    int32_t viewerIndex = 0;
    auto photo = photoOfThumbView(tile, &viewerIndex);
    if (!photo) return;

    if (_isSelectItemMode) {
        photo->setThumbnailIndex(tile->tag());
        // The search compares photo pointers, so a tap removes exactly the object that an earlier
        // tap added. Photos are appended, which keeps the list in the order they were tapped.
        auto at = std::find(tmpSelectedPhotos_.begin(), tmpSelectedPhotos_.end(), photo);
        const bool still = IsStillPhoto(photo);
        if (at != tmpSelectedPhotos_.end()) {
            tmpSelectedPhotos_.erase(at);
            tile->setSelected(false);
            // selectedPhotoCount_ follows still photos only, while the list holds every selected
            // item. Two stills and one video give a list size of 3 and a count of 2, and both
            // numbers go to the title and toolbar update. Each branch must change the two
            // together.
            if (still) --selectedPhotoCount_;
        } else {
            tmpSelectedPhotos_.push_back(photo);
            tile->setSelected(true);
            if (still) ++selectedPhotoCount_;
        }
        tile->setNeedsDisplay();
        QXPAppLog("selected photos count=%i", static_cast<int>(tmpSelectedPhotos_.size()));
        updateTitleAndCheckToolbarItems_photoCount(static_cast<int>(tmpSelectedPhotos_.size()), selectedPhotoCount_);
        return;
    }

    closeHint(nullptr);
    QXPAppLog("photo.downloadStatus=%i", photo->downloadStatus());
    // Whatever plays stops before anything else, also when the network check then fails.
    QXPAppStatus::setCurrentPlayType(0);
    auto slideshow = QXPSlideshowManager::shareInstance();
    slideshow->stop();
    slideshow->removeAllObservers();
    QXPChromecastManager::shareInstance()->stopPlay();

    const int type = albumType();
    // These two album types open without a network check, as does an item already downloaded.
    // Anything else has to pass the check below first.
    if (type == QXPAlbumTypeALAssetsAll || type == QXPAlbumTypePhotrail ||
        photo->downloadStatus() == QXPDownloadStatusDownloaded) {
        openInPhotoViewerAtIndex_photo(viewerIndex, photo);
        return;
    }
    // The screen is captured weakly so that a pending answer does not keep it alive, while the
    // photo is held by the callback itself. A refused check opens nothing.
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    checkNetworkScenarios([weak, viewerIndex, photo](bool ok) {
        if (!ok) return;
        // Opening the viewer is interface work, so it moves to the main queue. The screen is
        // locked only there, since it may go away between the answer and this block.
        dispatch_async(dispatch_get_main_queue(), [weak, viewerIndex, photo] {
            if (auto me = weak.lock()) me->openInPhotoViewerAtIndex_photo(viewerIndex, photo);
        });
    });
}

// A null tile is already turned away by photoOfThumbView, so the tile can be dereferenced below.
// It must be owned by a shared_ptr, or shared_from_this fails.
void QXPPhotoListViewController::didClickStatusIcon(QXPPhotoListThumbView* tile) {
    auto photo = photoOfThumbView(tile, nullptr);
    if (!photo) return;
    // The tile may be reused for another item before the answer comes: hold it weakly and
    // refresh it only while it still shows this item.
    std::weak_ptr<QXPPhotoListThumbView> weakTile =
        std::static_pointer_cast<QXPPhotoListThumbView>(tile->UIView::shared_from_this());
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    checkNetworkScenarios([weak, weakTile, photo](bool ok) {
        if (!ok) return;
        auto manager = QXPPhotoManager::defaultPhotoManager();
        // The status is read when the network check answers, not at the tap. Only an item with
        // status None starts a download; every other status leads to a cancel, so a change during
        // the wait decides which one happens.
        if (photo->downloadStatus() != QXPDownloadStatusNone)
            manager->cancelDownloadPhoto(photo);
        else
            manager->makeAvailableOfflineForPhoto_setHighPriority(photo, false);
        dispatch_async(dispatch_get_main_queue(), [weak, weakTile, photo] {
            auto me = weak.lock();
            if (!me) return;
            if (auto t = weakTile.lock(); t && t->photo == photo) {
                t->setDownloadStatus(photo);
                t->setNeedsLayout();
            }
            QXPMenuHandler::showDownloadPopViewOnView_delegate(me->menuButton(), me);
        });
    });
}

// Passes the screen as the alert delegate along with networkCheckManager_; the outcome reaches the
// caller only through the continuation, so code that depends on it belongs there.
void QXPPhotoListViewController::checkNetworkScenarios(std::function<void(bool)> continuation) {
    QXPNetworkCheck::checkNetworkScenarios(std::move(continuation),
                                           std::static_pointer_cast<QXAlertViewDelegate>(self()), networkCheckManager_);
}

// The permission is stored before either branch runs. From system version 6 on the screen is only
// refreshed, and refreshScreen still shows the empty page for the camera roll while
// canAccessCameraRoll_ is false; earlier versions enumerate the library to find out.
void QXPPhotoListViewController::allowToAccessPhotos() {
    QXPSettingViewController::setAccessPhotoPermissionValue(true);
    if (QXPIsOSVersionAtLeast6())
        refreshScreen();
    else
        checkCameraRollAccessStatus();
}

// Access is tested by enumerating: the first block means it was granted and starts the load, the
// failure block swaps in the no-permission page. Every step locks the screen again, because it may
// be gone by the time the library answers.
void QXPPhotoListViewController::checkCameraRollAccessStatus() {
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    dispatch_async(dispatch_get_main_queue(), [weak] {
        auto me = weak.lock();
        if (!me) return;
        // Held by the screen while it enumerates: the library may answer later.
        me->cameraRollLibrary_ = ALAssetsLibrary::create();
        me->cameraRollLibrary_->enumerateGroupsWithTypes_usingBlock_failureBlock(
            kSavedPhotosGroup,
            [weak](std::shared_ptr<ALAssetsGroup>, bool*) {
                auto me = weak.lock();
                if (!me) return;
                QXPAppLog("access camera success");
                QXPSettingViewController::setAccessAssetsOnceValue(true);
                // This block ignores its group and stop arguments, so the load and the page
                // changes run again on every call the library makes. The count is read as soon as
                // callThreadToGetPhoto returns, and zero leads to the no-item page.
                me->callThreadToGetPhoto();
                if (me->photoCounts() == 0) {
                    me->setupNoItemView();
                    return;
                }
                auto table = me->tableView();
                if (table && table->tableHeaderView()) table->tableHeaderView()->setHidden(false);
                me->displayNoItemView();
                // The container lies above the table in the view order set up by loadView, so it
                // has to be hidden for the table to be seen.
                if (auto page = me->noItemsView()) page->setHidden(true);
                if (table) table->setHidden(false);
                me->releaseNoItemsCameraHint();
            },
            [weak](const NSError&) {
                dispatch_async(dispatch_get_main_queue(), [weak] {
                    auto me = weak.lock();
                    if (!me) return;
                    if (auto table = me->tableView()) table->setHidden(true);
                    auto page = me->noItemsView();
                    if (!page) return;
                    // Iterates over a copy, because removeFromSuperview changes the container's
                    // own list of subviews during the loop.
                    const auto subviews = page->subviews();
                    for (auto& v : subviews) v->removeFromSuperview();
                    // Built for the orientation the screen is turning to, so a page created during
                    // a rotation already has the right layout.
                    auto noPermission =
                        QXPNoItemView::initWithType_setOrientation(kNoPermissionPage, me->willUIInterfaceOrientationTo());
                    noPermission->delegate = std::static_pointer_cast<QXPNoItemViewDelegate>(me);
                    page->addSubview(noPermission);
                    page->setHidden(false);
                });
            });
    });
}
