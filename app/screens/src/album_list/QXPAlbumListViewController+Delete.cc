// Deleting albums from all devices: the selection's delete, a row's swipe panel with its
// delete and remove-cache buttons, and the hand-over of a swiped row to the delete sheet.
#include <algorithm>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPMenuHandler.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui/QXPLoadingActivityAlert.h"

// Deletes albums by unpinning them on a background queue, and runs the swipe panel that offers
// this for a single row. A swipe marks the screen as deleting and keeps the swiped cell; the
// panel's delete button makes that row's album the whole selection and goes on to the delete step.
// The deletion works from a copy of the selection, then returns to the main queue to reset the
// mode, prune running search results and report the count.
void QXPAlbumListViewController::deleteFromAllDevices() {
    QXPAppLog("deleteFromAllDevices");
    // The selection as it stands now; later taps change nothing of this delete.
    const std::vector<QXPAlbumPtr> albums = _selectedAlbums ? *_selectedAlbums : std::vector<QXPAlbumPtr>{};
    _isDeleteMode = true;
    dispatch_async(dispatch_get_main_queue(), [] {
        QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
            QXLocalized("STRING_DELETING"), true, std::nullopt, std::weak_ptr<QXAlertViewDelegate>());
    });
    const int total = static_cast<int>(albums.size());
    auto me = self();
    auto manager = albumPhotoManager();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [me, manager, albums, total] {
        std::vector<QXPAlbumPtr> deleted;
        // Albums are unpinned one after another. One that fails is left out of the deleted list,
        // and so is every album when there is no manager, which is how the count below falls
        // short.
        for (const auto& album : albums)
            if (manager && manager->unpinAlbum(album)) deleted.push_back(album);
        // The strong reference keeps the screen alive until the result has been shown, even if it
        // was closed meanwhile.
        dispatch_async(dispatch_get_main_queue(), [me, deleted, total] {
            me->_isDeleteMode = false;
            QXPLoadingActivityAlert::dismiss();
            me->resetSelectedMode();
            // A swipe deletion ran outside selection mode: its one album is done with.
            if (!me->_isSelectMode) me->_selectedAlbums.reset();
            if (me->searchIsRunning()) {
                auto& results = me->searchResults_;
                for (const auto& album : deleted) {
                    // Matched by pointer, so only the very object that was deleted leaves the
                    // results; an album outside the results is passed over.
                    auto it = std::find(results.begin(), results.end(), album);
                    if (it == results.end()) continue;
                    QXPAppLog("remove album=%@", album->albumName);
                    results.erase(it);
                }
                if (auto table = me->searchController_->searchResultsTableView()) table->reloadData();
            }
            const int count = static_cast<int>(deleted.size());
            // Counts 0 and 1 take the singular text, 2 and up the plural.
            me->showQXToast(NSString::stringWithFormat(
                QXLocalized(count < 2 ? "STRING_ITEM_DELETED" : "STRING_ITEMS_DELETED"), count));
            // With 3 albums chosen and 2 unpinned, the toast says 2 and the alert follows.
            if (count != total) {
                QXPAppLog("total delete task=%i, success delete items=%i", total, count);
                QXPErrorAlertHandler::showThereWasAProblemWhenDeletingFileAlert();
            }
        });
    });
}

void QXPAlbumListViewController::swipeDelete(UIGestureRecognizer* recognizer) {
    if (_isSelectMode || !recognizer) return;
    // Comes before the state check, so an earlier row's panel closes even when this gesture has
    // not ended.
    cancelDeleteMode();
    if (recognizer->state() != UIGestureRecognizerStateEnded) return;
    QXPMenuHandler::hideDownloadPopView();
    _isDeleteMode = true;
    auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(recognizer->view());
    if (cell) {
        // The row the cell shows now, in the table that shows it.
        UITableViewPtr table = searchIsRunning() ? searchController_->searchResultsTableView() : tableView();
        NSIndexPath path = table ? table->indexPathForCell(cell.get()) : NSIndexPath{-1, -1};
        // The cell's own stored path serves when the table cannot place the cell.
        if (path.row < 0) path = cell->indexPath();
        auto album = albumOfRow(path.row);
        if (album && (album->albumType == QXPAlbumTypeCloud || album->albumType == QXPAlbumTypePhotoLibrary)) {
            _swipeCell = cell;
            cell->showSwipeDeletePanelForAlbum(album);
        }
    }
    setupToolbar();
}

// Ends the swipe state and may be called with no row swiped: the panel and pop view steps then
// fall away, while the flag and the bar items are still restored.
void QXPAlbumListViewController::cancelDeleteMode() {
    _isDeleteMode = false;
    if (_swipeCell) {
        if (auto panel = _swipeCell->swipeDeletePanel.lock()) panel->setHidden(true);
        _swipeCell.reset();
        showDownloadPopView();
    }
    // Selection mode keeps its own items until it ends.
    if (!_isSelectMode) restoreRightItems();
}

void QXPAlbumListViewController::removeCloudAlbum(QXPAlbumListCell* cell) {
    QXPAppLog("cell=%@", cell ? cell->indexPath().row : -1);
    if (!cell) return;
    if (auto album = albumOfRow(cell->indexPath().row)) {
        _selectedAlbums = std::make_shared<std::vector<QXPAlbumPtr>>(std::vector<QXPAlbumPtr>{album});
    } else {
        return;
    }
    didClickDeleteButton();
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    // Queued, so the panel closes and the table reloads only after the current main queue step has
    // returned.
    dispatch_async(dispatch_get_main_queue(), [weak] {
        auto me = weak.lock();
        if (!me) return;
        me->cancelDeleteMode();
        if (auto table = me->tableView()) table->reloadData();
        me->showDownloadPopView();
    });
}

void QXPAlbumListViewController::scrollViewWillBeginDragging(UIScrollView*) {
    if (_isDeleteMode || _swipeCell) cancelDeleteMode();
}
