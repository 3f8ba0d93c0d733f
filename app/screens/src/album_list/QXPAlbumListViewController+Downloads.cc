// The album list's downloads: the check before every cloud action, whole-album downloads
// from a row's or a tile's button and of the selection, removing the kept copies of a row's
// album or of the selection, and the download engine's notifications. The work itself is
// the lists' shared QXPListDownloads; this file chooses the albums and closes the alert,
// the selection and the reloads when it ends.
#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPListDownloads.h"
#include "screens/QXPMenuHandler.h"
#include "screens/QXPNetworkCheck.h"
#include "ui/QXPLoadingActivityAlert.h"

namespace {

// Runs album downloads and the removal of kept copies, and reacts to the download engine's
// notifications. Downloads first pass the network check and then return to the main queue, where
// the albums are chosen and the progress alert goes up; removals skip that check. The shared list
// code does the work on a background queue, and its completion returns to the main queue to close
// the alert and refresh the table. Row numbers are resolved against the list on show, which is the
// search results while a search is active.
void ShowProgress(const char* key) {
    QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
        QXLocalized(key), true, std::nullopt, std::weak_ptr<QXAlertViewDelegate>());
}

dispatch_queue_t Background() { return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0); }

}  // namespace

QXPPhotoManagerPtr QXPAlbumListViewController::albumPhotoManager() const {
    // A manager set on the screen wins over the shared default one.
    return photoManager_ ? photoManager_ : QXPPhotoManager::defaultPhotoManager();
}

void QXPAlbumListViewController::checkNetworkScenarios(std::function<void(bool)> continuation) {
    // The screen passes itself as the alert delegate, and the continuation gets the answer as a
    // bool; callers do nothing further on false.
    QXPNetworkCheck::checkNetworkScenarios(std::move(continuation),
                                           std::static_pointer_cast<QXAlertViewDelegate>(self()), networkCheckManager_);
}

bool QXPAlbumListViewController::searchIsRunning() const {
    return searchController_ && searchController_->isActive();
}

// The same row number can mean two albums: row 2 is looked up in the search results while a search
// runs, and in the displayed list otherwise. A negative row, or a list that has not loaded yet,
// gives null, so callers must test the result.
QXPAlbumPtr QXPAlbumListViewController::albumOfRow(int row) {
    if (row < 0) return nullptr;
    if (searchIsRunning()) return QXPListDownloads::albumAtTag(searchResults_, row);
    return _displayAlbums ? QXPListDownloads::albumAtTag(*_displayAlbums, row) : nullptr;
}

// Reloads just the table the user sees. During a search the main table is left as it was.
void QXPAlbumListViewController::reloadShownTable() {
    if (searchIsRunning()) {
        if (auto table = searchController_->searchResultsTableView()) table->reloadData();
    } else if (auto table = tableView()) {
        table->reloadData();
    }
}

void QXPAlbumListViewController::showDownloadPopView() {
    QXPMenuHandler::showDownloadPopViewOnView_delegate(_menuButton, std::static_pointer_cast<QXPPopViewDelegate>(self()));
}

void QXPAlbumListViewController::downloadAlbums_callback(const std::vector<QXPAlbumPtr>& albums,
                                                         std::function<void()> completion) {
    QXPListDownloads::downloadAlbums_callback(albumPhotoManager(), albums, std::move(completion));
}

void QXPAlbumListViewController::removeCacheByAlbums_callback(const std::vector<QXPAlbumPtr>& albums,
                                                              std::function<void()> completion) {
    QXPListDownloads::removeCacheByAlbums_callback(albumPhotoManager(), albums, std::move(completion));
}

void QXPAlbumListViewController::didClickDownloadButton(NSIndexPath indexPath) {
    QXPAppLog("ClickDownloadButton item=%d", indexPath.row);
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    // The check may answer much later, so only a weak reference waits for it and a closed screen
    // is not kept alive. The answer may come on another thread, hence the hop to the main queue
    // before any view or list is touched.
    checkNetworkScenarios([weak, indexPath](bool ok) {
        if (!ok) return;
        dispatch_async(dispatch_get_main_queue(), [weak, indexPath] {
            auto me = weak.lock();
            if (!me) return;
            // The row is read when the check answered: the list may have changed meanwhile.
            auto album = me->albumOfRow(indexPath.row);
            if (!album) return;
            UITableViewPtr table = me->searchIsRunning() ? me->searchController_->searchResultsTableView()
                                                         : me->tableView();
            // The cell is asked for again here, as the row may have scrolled away or been reused
            // since the tap. Without a cell the download still starts; only the hiding of the
            // button is skipped.
            if (table)
                if (auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(table->cellForRowAtIndexPath(indexPath)))
                    if (auto button = cell->cloudDownloadButton.lock()) button->setHidden(true);
            me->downloadOneAlbum(album);
        });
    });
}

void QXPAlbumListViewController::didClickDownloadButton(QXPAlbumThumbnailView* tile) {
    QXPAppLog("ClickDownloadButton item=tile");
    // A tile carries its album, so the album is fixed at the tap and no row lookup is needed after
    // the check. A tile whose object is not an album is ignored.
    auto album = tile ? std::dynamic_pointer_cast<QXPAlbum>(tile->album) : nullptr;
    if (!album) return;
    // Held weakly because the tile may be gone when the check answers; the download goes on
    // without it.
    std::weak_ptr<UIButton> button = tile->cloudButton;
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    checkNetworkScenarios([weak, album, button](bool ok) {
        if (!ok) return;
        dispatch_async(dispatch_get_main_queue(), [weak, album, button] {
            auto me = weak.lock();
            if (!me) return;
            if (auto b = button.lock()) b->setHidden(true);
            me->downloadOneAlbum(album);
        });
    });
}

// Both download buttons end here, already on the main queue, which the alert needs. From this
// point the screen is held strongly, so the completion runs and takes the alert down even if the
// user has left.
void QXPAlbumListViewController::downloadOneAlbum(const QXPAlbumPtr& album) {
    ShowProgress("STRING_LOADING");
    auto me = self();
    dispatch_async(Background(), [me, album] {
        me->downloadAlbums_callback({album}, [me] {
            dispatch_async(dispatch_get_main_queue(), [me] {
                me->showDownloadPopView();
                me->reloadShownTable();
                QXPLoadingActivityAlert::dismiss();
            });
        });
    });
}

void QXPAlbumListViewController::doDownload() {
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    checkNetworkScenarios([weak](bool ok) {
        if (!ok) return;
        dispatch_async(dispatch_get_main_queue(), [weak] {
            auto me = weak.lock();
            // The selection is tested after the check, since it may have been emptied or reset
            // while the check was running.
            if (!me || !me->_selectedAlbums || me->_selectedAlbums->empty()) return;
            // A copy, because the background work outlives this step and the selection can change
            // on the main queue meanwhile.
            const std::vector<QXPAlbumPtr> albums = *me->_selectedAlbums;
            ShowProgress("STRING_LOADING");
            dispatch_async(Background(), [me, albums] {
                me->downloadAlbums_callback(albums, [me] {
                    dispatch_async(dispatch_get_main_queue(), [me] {
                        QXPLoadingActivityAlert::dismiss();
                        me->resetSelectedMode();
                        if (auto table = me->tableView()) table->reloadData();
                        me->showDownloadPopView();
                    });
                });
            });
        });
    });
}

void QXPAlbumListViewController::removeCache(QXPAlbumListCell* cell) {
    if (!cell) return;
    // The album is resolved before any background work, so a later change of the rows cannot
    // switch the removal to another album.
    auto album = albumOfRow(cell->indexPath().row);
    if (!album) return;
    ShowProgress("STRING_LOADING");
    auto me = self();
    dispatch_async(Background(), [me, album] {
        me->removeCacheByAlbums_callback({album}, [me] {
            dispatch_async(dispatch_get_main_queue(), [me] {
                // Closes the swipe panel this button sits in and clears the delete flag, before
                // the reload redraws the rows.
                me->cancelDeleteMode();
                QXPLoadingActivityAlert::dismiss();
                me->reloadShownTable();
                me->showDownloadPopView();
            });
        });
    });
}

void QXPAlbumListViewController::doRemoveCache() {
    // Returns before the alert goes up, as an empty selection has nothing to remove.
    if (!_selectedAlbums || _selectedAlbums->empty()) return;
    const std::vector<QXPAlbumPtr> albums = *_selectedAlbums;
    ShowProgress("STRING_REMOVE_CACHE");
    auto me = self();
    dispatch_async(Background(), [me, albums] {
        // The shared removal calls back once, after the last album: the alert and the
        // selection end when everything is removed.
        me->removeCacheByAlbums_callback(albums, [me] {
            dispatch_async(dispatch_get_main_queue(), [me] {
                QXPLoadingActivityAlert::dismiss();
                me->resetSelectedMode();
                if (auto table = me->tableView()) table->reloadData();
                me->showDownloadPopView();
            });
        });
    });
}

void QXPAlbumListViewController::onDownloadComplete(const NSNotification& note) {
    const auto n = QXPListDownloads::readDownloadNote(note);
    QXPAppLog("onDownloadComplete, %@", n.filePath);
    QXPAppLog("error = %@", n.failed ? "YES" : "NO");
    QXPAppLog("objectId = %@", n.objectId);
    // Tested after the log lines, so a failed download leaves its path and object id in the log
    // but changes nothing on screen.
    if (n.failed) return;
    if (n.derived) {
        // A poster: read from its file here, shown on the main queue.
        updateAlbumThumbnail_setPath(n.objectId, n.filePath);
        return;
    }
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    // The notifications come on the engine's thread; the screen is read on the main queue.
    dispatch_async(dispatch_get_main_queue(), [weak] {
        auto me = weak.lock();
        // The pop view is held back while albums are being selected or deleted.
        if (me && !me->_isSelectMode && !me->_isDeleteMode) me->showDownloadPopView();
    });
}

void QXPAlbumListViewController::onProgressUpdate(const NSNotification& note) {
    const auto n = QXPListDownloads::readDownloadNote(note);
    QXPAppLog("objectId = %@", n.objectId);
    QXPAppLog("onProgressUpdate, %i, path = %@", n.progress, n.filePath);
    // Progress is recorded on the photo that was requested; notes for derived files such as
    // posters, or without a photo, are only logged.
    if (n.derived || !n.requestPhoto) return;
    // Set on each update, so the first progress note is enough to mark the photo as downloading.
    n.requestPhoto->setDownloadStatus(QXPDownloadStatusDownloading);
    n.requestPhoto->setDownloadProgress(n.progress);
}
