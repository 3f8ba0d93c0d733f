// The photo list's half of the lists' downloads: the download engine's progress and
// completions reflected on the tiles and handed to a waiting share, the search rows'
// album download, cache removal and delete, and the removal of the selection's copies.
#include <algorithm>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPListDownloads.h"
#include "screens/QXPMenuHandler.h"
#include "screens/QXPPhotoListViewController.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIViewController.h"

namespace {

// The list's record of the photo a download notice is of: the tiles show the data
// source's records.
QXPPhotoPtr FindShown(const QXPPhotoDataSourcePtr& source, const QXPListDownloads::DownloadNote& note) {
    // Null stands for a list that has no images yet as well as for a photo the list does not hold;
    // both callers then leave the tiles alone.
    auto images = source ? source->images() : nullptr;
    return images ? note.photoIn(*images) : nullptr;
}

}  // namespace

// The notice is read at once and only its values travel to the main queue. The screen is captured
// weakly, so an update that arrives after the screen is gone is dropped.
void QXPPhotoListViewController::onProgressUpdate(const NSNotification& note) {
    const auto n = QXPListDownloads::readDownloadNote(note);
    if (n.derived) return;
    if (n.failed) {
        QXPAppLog("onProgressUpdate error=%@", n.objectId);
        return;
    }
    // The data source changes on the main thread: it is read there too.
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    dispatch_async(dispatch_get_main_queue(), [weak, n] {
        auto me = weak.lock();
        if (!me) return;
        // The lookup waits until the block runs, because a load may have replaced the images since
        // the notice was posted.
        auto photo = FindShown(me->photoListDataSource(), n);
        if (!photo) return;
        photo->setDownloadStatus(QXPDownloadStatusDownloading);
        photo->setDownloadProgress(n.progress);
        // The record takes both values before the tile is handed it. A photo scrolled out of view
        // still keeps them, though no visible cell matches.
        me->refreshThumbnail(photo);
    });
}

// A completion takes two paths: a main-queue block updates the pop view and the tile, while the
// waiting share is told directly on the calling thread. The share may therefore count a photo
// before its tile changes.
void QXPPhotoListViewController::onDownloadComplete(const NSNotification& note) {
    const auto n = QXPListDownloads::readDownloadNote(note);
    QXPAppLog("onDownloadComplete, path=%@, error=%@", n.filePath, n.failed ? "YES" : "NO");
    if (n.derived) return;
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    const bool photrail = _isPhotrailPhotoList;
    dispatch_async(dispatch_get_main_queue(), [weak, n, photrail] {
        auto me = weak.lock();
        if (!me) return;
        // This comes before the failure test, so a failed download brings up the pop view too.
        if (!me->_isSelectItemMode)
            QXPMenuHandler::showDownloadPopViewOnView_delegate(me->_menuButton,
                                                               std::static_pointer_cast<QXPPopViewDelegate>(me));
        if (photrail) return;
        if (auto photo = FindShown(me->photoListDataSource(), n)) {
            // A failure leaves the record's status and URL as they were; the tile is still redrawn
            // from it.
            if (!n.failed) {
                photo->setDownloadStatus(QXPDownloadStatusDownloaded);
                photo->setLocalURL(NSURL::URLWithString(NSString::fileURLOfPathOrFileURL(n.filePath)));
            }
            me->refreshThumbnail(photo);
        }
    });
    // On a Photrail list only the pop view reacts: the block returns before the tiles, and the
    // share is not told.
    if (photrail) return;
    // A waiting share counts every completion; it takes the lock of its own list and
    // reaches the screen only through the main queue.
    if (auto share = std::atomic_load(&listShare_)) share->downloadCompleted(n);
}

// Must run on the main thread, as it touches views; both notice handlers call it from main-queue
// blocks.
void QXPPhotoListViewController::refreshThumbnail(const QXPPhotoPtr& photo) {
    if (!photo) return;
    auto table = tableView();
    if (!table) return;
    for (const auto& c : table->visibleCells()) {
        auto cell = std::dynamic_pointer_cast<QXPPhotoListCell>(c);
        if (!cell) continue;
        // A row has five tile slots, held weakly: an empty slot, or a tile without a photo, is
        // passed over.
        for (const auto* slot : {&cell->_firstThumbView, &cell->_secondThumbView, &cell->_thirdThumbView,
                                 &cell->_fourthThumbView, &cell->_fiveThumbView}) {
            auto tile = slot->lock();
            // Photos are compared by isEqual and not by pointer, so a tile still holding a record
            // from an earlier load can match. The search ends at the first match.
            if (tile && tile->photo && tile->photo->isEqual(*photo)) {
                tile->setDownloadStatus(photo);
                tile->setNeedsLayout();
                return;
            }
        }
    }
}

void QXPPhotoListViewController::didClickDownloadButton(UIButton* sender) {
    QXPAppLog("ClickDownloadButton item=%d", sender ? sender->tag() : -1);
    // The row is read now: the results may change before the check answers.
    auto album = sender ? QXPListDownloads::albumAtTag(searchResults_, sender->tag()) : nullptr;
    if (!album) return;
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    // The album is held strongly and the screen weakly: a late answer still has the album that was
    // tapped, and does nothing once the screen is gone.
    checkNetworkScenarios([weak, album](bool ok) {
        auto me = weak.lock();
        if (ok && me) me->downloadAlbum(album);
    });
}

void QXPPhotoListViewController::didClickDownloadButton(QXPAlbumThumbnailView* tile) {
    QXPAppLog("ClickDownloadButton item=tile");
    auto album = tile ? std::dynamic_pointer_cast<QXPAlbum>(tile->album) : nullptr;
    if (!album) return;
    // The tile may be gone when the check answers; then only the hiding is skipped and the
    // download still starts.
    std::weak_ptr<UIButton> button = tile->cloudButton;
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    checkNetworkScenarios([weak, album, button](bool ok) {
        auto me = weak.lock();
        if (!ok || !me) return;
        // Hidden only after a positive answer, so a refused check leaves the button there to press
        // again.
        if (auto b = button.lock()) b->setHidden(true);
        me->downloadAlbum(album);
    });
}

// The alert goes up first, the work runs on a global queue, and the callback returns to the main
// queue to refresh and dismiss. The screen is held strongly throughout, so it is still there when
// the alert has to be taken down.
void QXPPhotoListViewController::downloadAlbum(const QXPAlbumPtr& album) {
    QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
        QXLocalized("STRING_LOADING"), true, std::nullopt, std::weak_ptr<QXAlertViewDelegate>());
    auto me = self();
    auto manager = listPhotoManager();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [me, manager, album] {
        QXPListDownloads::downloadAlbums_callback(manager, {album}, [me] {
            dispatch_async(dispatch_get_main_queue(), [me] {
                QXPMenuHandler::showDownloadPopViewOnView_delegate(me->_menuButton,
                                                                   std::static_pointer_cast<QXPPopViewDelegate>(me));
                auto search = me->searchController();
                // Only the table in front is reloaded: the search results while a search is
                // active, otherwise the list's own.
                if (search && search->isActive()) {
                    if (auto table = search->searchResultsTableView()) table->reloadData();
                } else if (auto table = me->tableView()) {
                    table->reloadData();
                }
                QXPLoadingActivityAlert::dismiss();
            });
        });
    });
}

bool QXPPhotoListViewController::checkShowDownloadButton(const QXPAlbumPtr& album) {
    // A null album answers true.
    return !album || QXPListDownloads::checkShowDownloadButton(*album);
}

void QXPPhotoListViewController::removeCache(UIButton* sender) {
    auto album = sender ? QXPListDownloads::albumAtTag(searchResults_, sender->tag()) : nullptr;
    if (!album) return;
    QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
        QXLocalized("STRING_LOADING"), true, std::nullopt, std::weak_ptr<QXAlertViewDelegate>());
    auto me = self();
    auto manager = listPhotoManager();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [me, manager, album] {
        QXPListDownloads::removeCacheByAlbums_callback(manager, {album}, [me] {
            dispatch_async(dispatch_get_main_queue(), [me] {
                // Delete mode ends before the reload, so the rows are asked for again with the
                // mode already left.
                me->cancelDeleteMode();
                QXPLoadingActivityAlert::dismiss();
                auto search = me->searchController();
                if (search && search->isActive())
                    if (auto table = search->searchResultsTableView()) table->reloadData();
                QXPMenuHandler::showDownloadPopViewOnView_delegate(me->_menuButton,
                                                                   std::static_pointer_cast<QXPPopViewDelegate>(me));
            });
        });
    });
}

void QXPPhotoListViewController::removeAlbum(UIButton* sender) {
    QXPAppLog("");
    auto album = sender ? QXPListDownloads::albumAtTag(searchResults_, sender->tag()) : nullptr;
    if (!album) return;
    // Kept in a member because this method deletes nothing itself: the sheet's answer comes later,
    // to actionSheet_clickedButtonAtIndex, and brings only the sheet and a button index.
    _searchAlbum = album;
    hidePopup();
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        QXLocalized("STRING_DELETE_DESCRIPTION"), std::static_pointer_cast<UIActionSheetDelegate>(self()),
        QXLocalized("STRING_CANCEL"), QXLocalized("STRING_DELETE_FROM_ALL_DEVICES"), {});
    showDeleteSheet(sheet);
}

void QXPPhotoListViewController::clickRemoveCache() {
    QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
        QXLocalized("STRING_REMOVE_CACHE"), true, std::nullopt, std::weak_ptr<QXAlertViewDelegate>());
    auto me = self();
    auto manager = listPhotoManager();
    // A copy, so the worker keeps the photos chosen at the tap whatever happens to the selection
    // on the main thread.
    const std::vector<QXPPhotoPtr> photos = selectedPhotos_;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [me, manager, photos] {
        // Without a manager nothing is removed, but the block below still dismisses the alert and
        // ends selection mode.
        if (manager) {
            // Downloads first, so none finishes after its copy was removed.
            manager->cancelDownloadPhotos(photos);
            manager->removeCacheForPhotos(photos);
        }
        dispatch_async(dispatch_get_main_queue(), [me] {
            QXPLoadingActivityAlert::dismiss();
            me->resetSelectedMode();
            // If a load is already running, this request is only noted and one more load follows
            // it, so the list still picks up the removal.
            me->reloadPhoto();
        });
    });
}

void QXPPhotoListViewController::scrollViewWillBeginDragging(UIScrollView*) {
    if (_isDeleteMode) cancelDeleteMode();
}
