// Deleting from the photo list: Photrail items from this device, cloud items and a found
// album from all devices, the search results' swipe panel, and the removal from the
// shown list that the delete hint can undo.
#include <algorithm>
#include <iterator>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPPhotrailManager.h"
#include "screens/QXPAlbumListCell.h"
#include "screens/QXPMenuHandler.h"
#include "screens/QXPPhotoListViewController.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIViewController.h"

// Through the screen's own toast: kept and reused, across the bottom of the list, for
// the screen's usual time.
void QXPPhotoListViewController::showDeletedToast(int count) {
    // Counts of 0 and 1 take the singular text, 2 and up the plural.
    showQXToast(
        NSString::stringWithFormat(QXLocalized(count < 2 ? "STRING_ITEM_DELETED" : "STRING_ITEMS_DELETED"), count));
}

// The wording follows the kind of list: Photrail items go from this device, the rest from all
// devices. Nothing is deleted here; the answer comes to this screen as the sheet's delegate.
void QXPPhotoListViewController::createDeletePhotoConfirmActionSheet() {
    const bool one = selectedPhotos_.size() < 2;
    const std::string title =
        _isPhotrailPhotoList
            ? QXLocalized(one ? "STRING_DELETE_PHOTRAIL_DESCRIPTION" : "STRING_DELETE_PHOTRAILS_DESCRIPTION")
            : QXLocalized(one ? "STRING_DELETE_DESCRIPTION" : "STRING_DELETES_DESCRIPTION");
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        title, std::static_pointer_cast<UIActionSheetDelegate>(self()), QXLocalized("STRING_CANCEL"),
        QXLocalized(_isPhotrailPhotoList ? "STRING_DELETE_FROM_THIS_DEVICES" : "STRING_DELETE_FROM_ALL_DEVICES"), {});
    showDeleteSheet(sheet);
}

// On a tablet the sheet points at the delete button if there is one. Otherwise it opens in the tab
// controller's view, so that it lies over the tab bar too, or in the screen's own view when there
// is no tab controller.
void QXPPhotoListViewController::showDeleteSheet(const UIActionSheetPtr& sheet) {
    _actionSheet = sheet;
    if (QXPIsPad() && _barButtonDelete) {
        sheet->showFromBarButtonItem_animated(_barButtonDelete, true);
        return;
    }
    auto parent = parentViewController();
    auto tabs = parent ? parent->tabBarController() : nullptr;
    sheet->showInView(tabs ? tabs->view() : view());
}

void QXPPhotoListViewController::deleteFromThisDevice() {
    QXPAppLog("deleteFromThisDevice");
    if (selectedPhotos_.empty()) return;
    // Copied before resetSelectedMode, so the deletion and the count in the toast do not depend on
    // what leaving the mode does to the selection.
    const std::vector<QXPPhotoPtr> photos = selectedPhotos_;
    resetSelectedMode();
    auto manager = listPhotoManager();
    if (manager) manager->deletePhotrailItems(photos);
    reloadPhoto();
    showDeletedToast(static_cast<int>(photos.size()));
}

// Deletes either one found album or the selected photos, never both. The work runs on a background
// queue, and its results come back to the main queue, where the alert, the toast and the lists are
// touched.
void QXPPhotoListViewController::deleteFromAllDevices() {
    QXPAppLog("deleteFromAllDevices");
    // A found album comes alone, from its row's delete button (removeAlbum).
    auto search = searchController();
    QXPAlbumPtr album = search && search->isActive() ? _searchAlbum : nullptr;
    // Cleared before the early return as well, so an album left from one request cannot be taken
    // for the target of the next.
    _searchAlbum.reset();
    if (selectedPhotos_.empty() && !album) return;
    const std::vector<QXPPhotoPtr> photos = album ? std::vector<QXPPhotoPtr>{} : selectedPhotos_;
    resetSelectedMode();
    _isDeleteMode = true;
    // Shown with neither a button title nor a delegate, so the branches below have to dismiss it
    // themselves when they finish.
    QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
        QXLocalized("STRING_DELETING"), true, std::nullopt, std::weak_ptr<QXAlertViewDelegate>());
    // A strong pointer on purpose in effect: the screen stays alive until the last block has run,
    // which lets the blocks use it without a check.
    auto me = self();
    auto manager = listPhotoManager();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [me, manager, photos, album] {
        if (!manager) {
            dispatch_async(dispatch_get_main_queue(), [me] {
                QXPLoadingActivityAlert::dismiss();
                me->_isDeleteMode = false;
            });
            return;
        }
        if (album) {
            const bool removed = manager->unpinAlbum(album);
            dispatch_async(dispatch_get_main_queue(), [me, album, removed] {
                QXPLoadingActivityAlert::dismiss();
                if (!removed) {
                    me->_isDeleteMode = false;
                    return;
                }
                auto& results = me->searchResults_;
                auto it = std::find(results.begin(), results.end(), album);
                // The results may have changed while the album was being removed, so not finding
                // it is accepted. The erase comes before the reload, since the table should count
                // the shortened list.
                if (it != results.end()) {
                    QXPAppLog("remove album=%@", album->albumName);
                    results.erase(it);
                }
                if (auto search = me->searchController())
                    if (auto table = search->searchResultsTableView()) table->reloadData();
                me->showDeletedToast(1);
            });
            return;
        }
        const int total = static_cast<int>(photos.size());
        // The callback reports how many photos were deleted. With 5 asked for and 3 deleted, the
        // problem alert appears and the toast then counts 3; when the numbers match, the toast
        // comes alone.
        manager->deletePhotos_completion_failed(photos, [me, total](int32_t deleted) {
            dispatch_async(dispatch_get_main_queue(), [me, total, deleted] {
                if (deleted != total) {
                    QXPAppLog("success delete items=%i", deleted);
                    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                        QXLocalized("STRING_ERROR_MESSAGE_PROBLEM_WHEN_DELETE"), std::nullopt,
                        std::weak_ptr<QXAlertViewDelegate>(), QXLocalized("STRING_OK"), {});
                    alert->show();
                }
                QXPLoadingActivityAlert::dismiss();
                me->showDeletedToast(deleted);
                me->_isDeleteMode = false;
            });
        });
    });
}

void QXPPhotoListViewController::swipeDelete(UIGestureRecognizer* recognizer) {
    if (_isSelectItemMode || !recognizer) return;
    // Closes the panel of an earlier swipe first, even if this gesture has not ended yet, so that
    // two rows do not stand open together.
    cancelDeleteMode();
    if (recognizer->state() != UIGestureRecognizerStateEnded) return;
    // Must follow cancelDeleteMode, which brings the download pop-up back when it closes a panel.
    QXPMenuHandler::hideDownloadPopView();
    _isDeleteMode = true;
    // The row of the swiped cell must still stand for a found album.
    auto cell = std::dynamic_pointer_cast<UITableViewCell>(recognizer->view());
    auto search = searchController();
    auto table = search ? search->searchResultsTableView() : nullptr;
    if (!cell || !table) return;
    auto album = QXPListDownloads::albumAtTag(searchResults_, table->indexPathForCell(cell.get()).row);
    // Just cloud and photo library albums offer the panel; a swipe on another kind ends here.
    if (!album || (album->albumType != QXPAlbumTypeCloud && album->albumType != QXPAlbumTypePhotoLibrary)) return;
    auto row = std::dynamic_pointer_cast<QXPAlbumListCell>(cell);
    if (!row) return;
    // Remembered so that cancelDeleteMode can find the open panel and hide it.
    swipeCell_ = row;
    row->showSwipeDeletePanelForAlbum(album);
}

// Can be called when nothing is open: the pop-up returns only if a swiped cell was held, and the
// right bar buttons are put back only if some were saved.
void QXPPhotoListViewController::cancelDeleteMode() {
    _isDeleteMode = false;
    if (swipeCell_) {
        if (auto panel = swipeCell_->swipeDeletePanel.lock()) panel->setHidden(true);
        swipeCell_.reset();
        QXPMenuHandler::showDownloadPopViewOnView_delegate(_menuButton,
                                                           std::static_pointer_cast<QXPPopViewDelegate>(self()));
    }
    if (!_rightBarButtons.empty()) {
        auto item = navigationItem();
        item->setRightBarButtonItem(nullptr);
        item->setRightBarButtonItems(_rightBarButtons);
    }
}

// Unlike showDeleteSheet, this anchors the tablet sheet to whatever button is now at the right of
// the bar, and falls back to the screen's own view.
void QXPPhotoListViewController::deletePhotoConfirm(UIButton*) {
    hidePopup();
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", std::static_pointer_cast<UIActionSheetDelegate>(self()), QXLocalized("STRING_CANCEL"),
        QXLocalized("STRING_DELETE"), {});
    _actionSheet = sheet;
    auto right = navigationItem()->rightBarButtonItem();
    if (QXPIsPad() && right)
        sheet->showFromBarButtonItem_animated(right, true);
    else
        sheet->showInView(view());
}

// Takes the selected photos out of the shown list without asking a manager to delete them; the
// flag set first records that this is still to be done. The data source and the counts change
// before the table reloads, so that its rows match what is left.
void QXPPhotoListViewController::removeSelectedFromList() {
    _isNeededDeleteAfterDisappear = true;
    QXPAppLog("_selectedPhotos=%d", static_cast<int>(selectedPhotos_.size()));
    auto source = photoListDataSource();
    for (const auto& p : selectedPhotos_) source->removeThumbsByPhoto(p);
    // What the rows are counted from follows what is left: the month table (a month left
    // empty goes) or the data source's list.
    if (isMonthMode() && _sections) {
        for (auto it = _sections->begin(); it != _sections->end();) {
            // Photos are matched by isEqual rather than by pointer, so another object for the same
            // photo goes as well. Null entries are kept.
            std::erase_if(it->second, [&](const QXPPhotoPtr& held) {
                return held && std::any_of(selectedPhotos_.begin(), selectedPhotos_.end(),
                                           [&](const QXPPhotoPtr& p) { return p && held->isEqual(*p); });
            });
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
            // steps forward itself only when the month stays.
            it = it->second.empty() ? _sections->erase(it) : std::next(it);
        }
        applyMonthTable();
    } else {
        photoCounts_ = source->numberOfPhotos();
        source->setCounts(photoCounts_);
    }
    if (auto table = tableView()) table->reloadData();
    showDeleteHint(selectedPhotos_.empty() ? 1 : static_cast<int>(selectedPhotos_.size()));
    // Comes last because the removal and the hint's count above both read selectedPhotos_.
    resetSelectedMode();
}
