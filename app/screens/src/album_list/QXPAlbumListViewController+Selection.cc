// The album list's selection mode: entering and leaving it, the title that counts the
// selection, the selection items on the bars, select all and none, and which items the
// selection allows.
#include <algorithm>
#include <string>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPMenuHandler.h"
#include "screens/QXPSceneHandler.h"
#include "screens_shared.h"

using qx_screens::kTitleFontSize;
using qx_screens::kTitleLabelFrame;

// Switches the album list into selection mode and back, and keeps title, buttons and check marks
// in step with _selectedAlbums. setSelectMode raises the flag, has setupToolbar build the items
// and starts an empty selection; resetSelectedMode undoes this. Each change of the selection ends
// in updateSelectItemCounts, which sets the title and, through checkSelectItemsForToolbar, enables
// the actions. The bar's own right items and title view are put aside on entry and must be
// restored before they are saved again. Swipe deletion shares setupToolbar and those saved right
// items.
UIBarButtonItemPtr QXPAlbumListViewController::makeCancelItem() {
    auto item = UIBarButtonItem::initWithTitle_style(QXLocalized("STRING_CANCEL"), UIBarButtonItemStylePlain);
    if (!QXPIsOSVersionAtLeast7())
        item->setTintColor(UIColor::colorWithRed_green_blue_alpha(85 / 255.0, 160 / 255.0, 0, 1));
    return item;
}

void QXPAlbumListViewController::setSelectMode() {
    // An open swipe panel closes first: its Cancel item would stand in for the selection's.
    if (_swipeCell) cancelDeleteMode();
    // Set before setupToolbar, which builds the selection items only while this flag is up.
    _isSelectMode = true;
    _isSelectAll = false;
    QXPMenuHandler::hideDownloadPopView();
    QXPSceneHandler::setHideTabbar_tabbar(true, tabBarController());
    QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar();
    setupToolbar();
    removePullToRefreshHeader();
    if (auto table = tableView()) {
        // The header is the search bar; resetSelectedMode puts it back and turns bouncing on
        // again.
        table->setTableHeaderView(nullptr);
        table->setBounces(false);
        table->reloadData();
        table->setContentOffset_animated(CGPointZero, false);
    }
    // Always a new selection: a swipe deletion or a slideshow of all albums leaves albums
    // in the list outside selection mode, which must not come back as selected.
    _selectedAlbums = std::make_shared<std::vector<QXPAlbumPtr>>();
    // Needs the items from setupToolbar: it enables or disables what is in _toolbarItems. With the
    // new empty selection all of them end up disabled.
    updateSelectItemCounts();
    checkIsSelectAll();
}

void QXPAlbumListViewController::setupToolbar() {
    auto item = navigationItem();
    // The items are put aside once; a second call (a new swipe) keeps the first ones.
    if (!rightItemsSaved_) {
        // On a second call the bar already holds this method's own Cancel, and saving that would
        // lose the screen's items. A separate flag is used because a bar with no right items is a
        // valid saved state too.
        _rightBarButtons = item->rightBarButtonItems();
        rightItemsSaved_ = true;
    }
    item->setRightBarButtonItems({});
    if (_isSelectMode) {
        auto me = self();
        // The buttons are made once and reused at each later entry, so they still carry the
        // enabled state of the last selection until updateSelectItemCounts sets it anew.
        if (!_barButtonPlay) {
            _barButtonPlay = UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemPlay);
            _barButtonPlay->setTarget_action(me, &QXPAlbumListViewController::didClickPlayButton);
        }
        if (!_barButtonDelete) {
            _barButtonDelete =
                UIBarButtonItem::initWithImage_style(UIImage::imageNamed("delete"), UIBarButtonItemStylePlain);
            _barButtonDelete->setTarget_action(me, &QXPAlbumListViewController::didClickDeleteButton);
            _barButtonDelete->setEnabled(false);
        }
        if (!_barButtonMore) {
            _barButtonMore =
                UIBarButtonItem::initWithImage_style(UIImage::imageNamed("function_list"), UIBarButtonItemStylePlain);
            _barButtonMore->setTarget_action(me, &QXPAlbumListViewController::didClickMoreButton);
            _barButtonMore->setEnabled(false);
        }
        if (!_cancelButton) {
            _cancelButton = makeCancelItem();
            _cancelButton->setTarget_action(me, &QXPAlbumListViewController::resetSelectedMode);
        }
        if (!_selectAllButton) {
            _selectAllButton = UIBarButtonItem::initWithImage_style(UIImage::imageNamed("img_nav_selectall.png"),
                                                                    UIBarButtonItemStylePlain);
            _selectAllButton->setTarget_action(me, &QXPAlbumListViewController::doSelectAll);
        }
        if (!_deselectAllButton) {
            _deselectAllButton = UIBarButtonItem::initWithImage_style(UIImage::imageNamed("img_nav_deselectall.png"),
                                                                      UIBarButtonItemStylePlain);
            _deselectAllButton->setTarget_action(me, &QXPAlbumListViewController::doDeselectAll);
        }
        // Each call makes a new spacer, since the phone's toolbar needs two separate ones to
        // spread the three actions apart.
        auto flexible = [] { return UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemFlexibleSpace); };
        // A tablet has the actions at the left of the navigation bar and select all beside Cancel.
        // A phone has the actions in the bottom toolbar and select all at the left.
        // setSelectDeselectAllButton relies on this same layout when it swaps the button.
        if (QXPIsPad()) {
            _toolbarItems = {_barButtonPlay, _barButtonDelete, _barButtonMore};
            item->setLeftBarButtonItems(_toolbarItems);
            item->setRightBarButtonItems({_cancelButton, _selectAllButton});
        } else {
            _toolbarItems = {_barButtonPlay, flexible(), _barButtonDelete, flexible(), _barButtonMore};
            item->setRightBarButtonItem(_cancelButton);
            item->setLeftBarButtonItem(_selectAllButton);
            setToolbarItems(_toolbarItems);
            if (auto nav = navigationController()) {
                auto bar = nav->toolbar();
                bar->setTranslucent(true);
                bar->setAlpha(1.0);
                bar->setBarStyle(UIBarStyleBlackTranslucent);
                nav->setToolbarHidden(false);
            }
        }
    }
    if (_isDeleteMode) {
        // A new item rather than _cancelButton, whose action is resetSelectedMode; this one must
        // end the swipe instead.
        auto cancel = makeCancelItem();
        cancel->setTarget_action(self(), &QXPAlbumListViewController::cancelDeleteMode);
        item->setRightBarButtonItem(cancel);
    }
}

// Does nothing unless setupToolbar saved items, so a stray call cannot empty the bar. Lowering the
// flag lets the next setupToolbar save afresh.
void QXPAlbumListViewController::restoreRightItems() {
    if (!rightItemsSaved_) return;
    auto item = navigationItem();
    item->setRightBarButtonItem(nullptr);
    item->setRightBarButtonItems(_rightBarButtons);
    _rightBarButtons.clear();
    rightItemsSaved_ = false;
}

void QXPAlbumListViewController::resetSelectedMode() {
    // A second run would set the title view from _titleView, which the first run has already
    // cleared, and the screen would lose its title.
    if (!_isSelectMode) return;
    _isSelectMode = false;
    _isSelectAll = false;
    hidePopup();
    auto item = navigationItem();
    if (_titleLabel) _titleLabel->removeFromSuperview();
    // updateSelectItemCounts saves the title view only when there is no label, so the label must
    // go for the next entry to save it again.
    _titleLabel.reset();
    item->setTitleView(_titleView);
    _titleView.reset();
    item->setLeftBarButtonItems({});
    restoreRightItems();
    // Dropped before the table reloads, so that the rows are drawn with the selection already
    // gone.
    _selectedAlbums.reset();
    if (auto table = tableView()) {
        table->setTableHeaderView(searchBar());
        table->setBounces(true);
        table->reloadData();
        hideSearchBar();
    }
    setToolbarItems({});
    if (auto nav = navigationController()) nav->setToolbarHidden(true);
    addPullToRefreshHeader();
    QXPSceneHandler::setHideTabbar_tabbar(false, tabBarController());
    QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar();
    QXPMenuHandler::showDownloadPopViewOnView_delegate(_menuButton, std::static_pointer_cast<QXPPopViewDelegate>(self()));
}

// Creates the counting label on the first call after entering the mode and reuses it until
// resetSelectedMode drops it.
void QXPAlbumListViewController::updateSelectItemCounts() {
    auto item = navigationItem();
    if (!_titleLabel) {
        _titleLabel = std::make_shared<UILabel>(kTitleLabelFrame);
        _titleLabel->setFont(UIFont::systemFontOfSize(kTitleFontSize));
        _titleLabel->setTextColor(UIColor::whiteColor());
        _titleLabel->setShadowColor(UIColor::colorWithWhite_alpha(0, 0.5));
        _titleLabel->setBackgroundColor(UIColor::clearColor());
        _titleLabel->setTextAlignment(NSTextAlignmentCenter);
        // Read before the label takes its place; afterwards the bar would return the label itself.
        _titleView = item->titleView();
        item->setTitleView(_titleLabel);
    }
    _titleLabel->setText(updateSelectedItemsToTitle(_selectedAlbums ? static_cast<int>(_selectedAlbums->size()) : 0));
    checkSelectItemsForToolbar();
}

// 0 gives the prompt to select, 1 the singular text and 3 the plural one; the last two are formats
// that receive the count.
std::string QXPAlbumListViewController::updateSelectedItemsToTitle(int count) {
    if (count == 0) return QXLocalized("STRING_SELECT_ITEMS");
    return NSString::stringWithFormat(QXLocalized(count == 1 ? "STRING_ITEM_SELECTED" : "STRING_ITEMS_SELECTED"),
                                      count);
}

// Toggles one album and returns true when this call unselected it: two taps on the same row return
// false, then true. The row of indexPath wins over index when both are given. False also comes
// back when there is no list or the position lies outside it, and then nothing changes.
bool QXPAlbumListViewController::setSelectAlbum_forIpad(std::optional<NSIndexPath> indexPath, int index) {
    if (!_displayAlbums) return false;
    const int at = indexPath ? indexPath->row : index;
    if (at < 0 || static_cast<size_t>(at) >= _displayAlbums->size()) return false;
    const QXPAlbumPtr album = (*_displayAlbums)[static_cast<size_t>(at)];
    QXPAppLog("album name=%@", album ? album->albumName : "");
    if (!_selectedAlbums) _selectedAlbums = std::make_shared<std::vector<QXPAlbumPtr>>();
    auto& selected = *_selectedAlbums;
    // Compares pointers, not contents: the selection must hold the very objects of _displayAlbums,
    // as a copy of an album would count as another one.
    auto it = std::find(selected.begin(), selected.end(), album);
    const bool nowUnselected = it != selected.end();
    if (nowUnselected)
        selected.erase(it);
    else
        selected.push_back(album);
    // On a phone the visible cell's check mark is set directly instead of reloading the table. A
    // row that is off screen has no cell, and the step is skipped.
    if (indexPath && !QXPIsPad()) {
        if (auto table = tableView()) {
            if (auto cell = std::dynamic_pointer_cast<QXPAlbumListCell>(table->cellForRowAtIndexPath(*indexPath)))
                if (auto check = cell->checkButton.lock()) check->setSelected(!nowUnselected);
        }
    }
    updateSelectItemCounts();
    checkIsSelectAll();
    return nowUnselected;
}

// Compares only the counts, which suffices because an album is added once and from the shown list.
// 2 of 5 offers select all, 5 of 5 offers deselect all, and an empty list, 0 of 0, counts as all
// selected.
void QXPAlbumListViewController::checkIsSelectAll() {
    const size_t selected = _selectedAlbums ? _selectedAlbums->size() : 0;
    const size_t shown = _displayAlbums ? _displayAlbums->size() : 0;
    _isSelectAll = selected == shown;
    setSelectDeselectAllButton(!_isSelectAll);
}

void QXPAlbumListViewController::setSelectDeselectAllButton(bool offerSelectAll) {
    auto button = offerSelectAll ? _selectAllButton : _deselectAllButton;
    // Outside selection mode the bar belongs to the screen or to a swipe, so it is left alone.
    if (!button || !_isSelectMode) return;
    if (QXPIsPad())
        navigationItem()->setRightBarButtonItems({_cancelButton, button});
    else
        navigationItem()->setLeftBarButtonItem(button);
}

void QXPAlbumListViewController::doSelectAll() {
    _isSelectAll = true;
    setSelectDeselectAllButton(false);
    // A copy of the list, not the shared pointer: a later tap erases from the selection and would
    // otherwise remove the album from the shown list.
    _selectedAlbums = std::make_shared<std::vector<QXPAlbumPtr>>(
        _displayAlbums ? *_displayAlbums : std::vector<QXPAlbumPtr>{});
    if (auto table = tableView()) table->reloadData();
    updateSelectItemCounts();
}

void QXPAlbumListViewController::doDeselectAll() {
    _isSelectAll = false;
    setSelectDeselectAllButton(true);
    // Emptied before the reload and the count, so that both see no selection and the actions are
    // disabled.
    if (_selectedAlbums)
        _selectedAlbums->clear();
    else
        _selectedAlbums = std::make_shared<std::vector<QXPAlbumPtr>>();
    if (auto table = tableView()) table->reloadData();
    updateSelectItemCounts();
}

// Enables every item first and then takes back what the selection does not allow, so an action
// blocked for the last selection returns by itself.
void QXPAlbumListViewController::checkSelectItemsForToolbar() {
    const bool none = !_selectedAlbums || _selectedAlbums->empty();
    for (auto& b : _toolbarItems) b->setEnabled(!none);
    if (none) return;
    const auto& first = _selectedAlbums->front();
    // The camera roll and the cloud photo library cannot be deleted or downloaded whole.
    if (!_initWithEvents && first &&
        (first->albumType == QXPAlbumTypeALAssetsAll || first->albumType == QXPAlbumTypePhotoLibrary)) {
        // The loop above has just enabled these two; Play is left to the check below.
        if (_barButtonDelete) _barButtonDelete->setEnabled(false);
        if (_barButtonMore) _barButtonMore->setEnabled(false);
    }
    if (_isSelectMode && _barButtonPlay) {
        // At least one plain photo to show.
        int64_t items = 0, notPlain = 0;
        // 10 items with 2 mpo and 8 videos leave no plain photo, and Play is disabled; with 7
        // videos one remains and it is enabled.
        for (const auto& a : *_selectedAlbums) {
            if (!a) continue;
            items += a->itemCount;
            notPlain += a->mpoCount + a->videoCount;
        }
        _barButtonPlay->setEnabled(notPlain != items);
    }
}

void QXPAlbumListViewController::hidePopup() {
    if (!_actionSheet) return;
    // Moved out before the dismissal, so that a callback during it finds no current sheet, while
    // the local pointer keeps the sheet alive until the call returns.
    auto shown = std::move(_actionSheet);
    _actionSheet.reset();
    // -1 names no button; actionSheet_clickedButtonAtIndex runs no entry for a negative index.
    shown->dismissWithClickedButtonIndex_animated(-1, false);
}
