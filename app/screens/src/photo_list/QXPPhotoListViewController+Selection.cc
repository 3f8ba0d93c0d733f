// The photo list's menu and selection mode: entering and leaving it, select all and none,
// the title that counts the selection, which action buttons the selection allows, and the
// item-action sheet.
#include <algorithm>
#include <string>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPMenuHandler.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens/QXPSceneHandler.h"
#include "screens_shared.h"

using qx_screens::kSearchBarHeight;
using qx_screens::kTitleFontSize;
using qx_screens::kTitleLabelFrame;
using qx_screens::IsStillPhoto;
using qx_screens::DownloadQueueEntryTitle;

namespace {

// A share takes at most this many items.
constexpr size_t kMaxShareItems = 5;

}  // namespace

// Builds the list's menu, switches selection mode on and off, and decides which actions the
// current selection allows. Entering the mode saves the navigation bar's title view and items and
// puts its own in place; leaving it restores them, so the two must run in pairs. Changes to the
// selection go through updateTitleAndCheckToolbarItems_photoCount, which sets the title, the
// action buttons and the select-all button together. Selection lives in tmpSelectedPhotos_, while
// the item sheet checks selectedPhotos_. Without an album the type is 0.
int QXPPhotoListViewController::albumType() const { return album_ ? album_->albumType : 0; }

void QXPPhotoListViewController::didClickRightButton(UIButton*) {
    // The details panel, the camera hint and any open popup are closed first, so the menu comes up
    // alone and _actionSheet can be replaced.
    viewDetailDone();
    releaseNoItemsCameraHint();
    hidePopup();
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", self(), "", "", {});
    const int type = albumType();
    if (type == QXPAlbumTypeCloud || type == QXPAlbumTypePhotoLibrary) {
        // The row names the change it makes: if online content is hidden now, it offers to show
        // it.
        sheet->addButtonWithTitle(QXLocalized(QXPSettingViewController::getHideOnlineContentValue()
                                                  ? "STRING_SHOW_ONLINE_CONTENTS"
                                                  : "STRING_HIDE_ONLINE_CONTENTS"));
    }
    if (photoCounts_ > 0) sheet->addButtonWithTitle(QXLocalized("STRING_SELECT_ITEM"));
    // A slideshow needs something other than videos: 5 items with 5 videos get no row, 5 items
    // with 3 videos do. A tablet's menu leaves it out.
    if (!QXPIsPad() && album_ && album_->itemCount != album_->videoCount)
        sheet->addButtonWithTitle(QXLocalized("STRING_PLAY_SLIDESHOW"));
    sheet->addButtonWithTitle(DownloadQueueEntryTitle(listPhotoManager()->downloadManager()));
    sheet->addButtonWithTitle(QXLocalized("STRING_SETTINGS"));
    // addButtonWithTitle returns the new button's index. The rows above vary, so the cancel index
    // has to be taken from here and not fixed.
    sheet->setCancelButtonIndex(sheet->addButtonWithTitle(QXLocalized("STRING_CANCEL")));
    _actionSheet = sheet;
    if (QXPIsPad()) {
        sheet->showFromBarButtonItem_animated(navigationItem()->rightBarButtonItem(), true);
    } else {
        auto parent = parentViewController();
        auto tabs = parent ? parent->tabBarController() : nullptr;
        // Shown in the tab controller's view when there is one, so the tab bar doesn't cover the
        // sheet's lowest buttons.
        sheet->showInView(tabs ? tabs->view() : view());
    }
}

// Enters selection mode, or leaves it if the title is the localized Cancel. Enter it when the mode
// is off: the bar items and title view found now are saved as the screen's own, and a second entry
// would save the selection items in their place.
void QXPPhotoListViewController::didClickSelectItem(const std::string& senderTitle) {
    if (senderTitle == QXLocalized("STRING_CANCEL")) {
        resetSelectedMode();
        return;
    }
    QXPMenuHandler::hideDownloadPopView();
    // A delete hint still up would take the phone's selection toolbar down with its timer.
    // A tablet's selection items stand in the navigation bar: the hint keeps its toolbar
    // and its timer.
    if (!QXPIsPad()) cancelDeleteHintTimer();
    _isSelectItemMode = true;
    auto item = navigationItem();
    // Saved before being cleared; resetSelectedMode puts these back.
    _rightBarButtons = item->rightBarButtonItems();
    item->setRightBarButtonItems({});
    if (!_cancelButton) {
        _cancelButton = UIBarButtonItem::initWithTitle_style(QXLocalized("STRING_CANCEL"), UIBarButtonItemStylePlain);
        _cancelButton->setTarget_action(self(), &QXPPhotoListViewController::resetSelectedMode);
        if (!QXPIsOSVersionAtLeast7())
            _cancelButton->setTintColor(UIColor::colorWithRed_green_blue_alpha(85 / 255.0, 160 / 255.0, 0, 1));
    }
    _titleLabel = std::make_shared<UILabel>(kTitleLabelFrame);
    _titleLabel->setFont(UIFont::systemFontOfSize(kTitleFontSize));
    _titleLabel->setTextColor(UIColor::whiteColor());
    _titleLabel->setShadowColor(UIColor::colorWithWhite_alpha(0, 0.5));
    _titleLabel->setBackgroundColor(UIColor::clearColor());
    _titleLabel->setTextAlignment(NSTextAlignmentCenter);
    _titleLabel->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    _titleView = item->titleView();
    item->setTitleView(_titleLabel);
    // Has to be saved before the title update below, which on a phone may already put the
    // select-all button on the left.
    _leftBarItems = item->leftBarButtonItems();

    _isSelectAll = false;
    // No pulling to refresh while selecting; a reload then could change the list under the
    // selection.
    removePullToRefreshHeader();
    QXPSceneHandler::setHideTabbar_tabbar(true, tabBarController());
    QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar();
    selectedPhotoCount_ = 0;
    // On the first entry the buttons don't exist yet and this just sets the title. On later
    // entries it also disables the buttons left over from last time.
    updateTitleAndCheckToolbarItems_photoCount(static_cast<int>(tmpSelectedPhotos_.size()), selectedPhotoCount_);

    if (auto table = tableView()) {
        table->setTableHeaderView(nullptr);
        reloadVisibleRows();
        table->setBounces(false);
        const CGPoint offset = table->contentOffset();
        // Without the search bar the rows move up by its height, so the offset shrinks equally to
        // keep the same rows in view. With a bar of 44, an offset of 300 becomes 256, and one of
        // 20 stops at 0.
        table->setContentOffset_animated(CGPointMake(0, std::max<CGFloat>(0, offset.y - kSearchBarHeight)), false);
    }

    // The action and select-all buttons are made together once, so testing one covers all six.
    if (!_barButtonPlay) {
        auto me = self();
        _barButtonPlay = UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemPlay);
        _barButtonShare = UIBarButtonItem::initWithImage_style(UIImage::imageNamed("share"), UIBarButtonItemStylePlain);
        _barButtonDelete = UIBarButtonItem::initWithImage_style(UIImage::imageNamed("delete"), UIBarButtonItemStylePlain);
        _barButtonMore =
            UIBarButtonItem::initWithImage_style(UIImage::imageNamed("function_list"), UIBarButtonItemStylePlain);
        // One dispatcher for the four, told apart by the item.
        for (auto& b : {_barButtonPlay, _barButtonShare, _barButtonDelete, _barButtonMore}) {
            b->setTarget_action(me, &QXPPhotoListViewController::doClickBarButtonItemEvent);
            // Nothing is selected yet; updateTitleAndCheckToolbarItems_photoCount enables them
            // later.
            b->setEnabled(false);
        }
        _selectAllButton =
            UIBarButtonItem::initWithImage_style(UIImage::imageNamed("img_nav_selectall.png"), UIBarButtonItemStylePlain);
        _selectAllButton->setTarget_action(me, &QXPPhotoListViewController::doSelectAll);
        _deselectAllButton = UIBarButtonItem::initWithImage_style(UIImage::imageNamed("img_nav_deselectall.png"),
                                                                  UIBarButtonItemStylePlain);
        _deselectAllButton->setTarget_action(me, &QXPPhotoListViewController::doDeselectAll);
    }

    auto flexible = [] { return UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemFlexibleSpace); };
    if (QXPIsPad()) {
        item->setRightBarButtonItems({_cancelButton, _selectAllButton});
        // A tablet has the actions at the left of the navigation bar and leaves the toolbar alone;
        // a phone spreads them over the toolbar with flexible spaces.
        _toolbarItems = {_barButtonPlay, _barButtonShare, _barButtonDelete, _barButtonMore};
        item->setLeftBarButtonItems(_toolbarItems);
    } else {
        item->setRightBarButtonItem(_cancelButton);
        item->setLeftBarButtonItem(_selectAllButton);
        _toolbarItems = {_barButtonPlay, flexible(), _barButtonShare, flexible(), _barButtonDelete, flexible(),
                         _barButtonMore};
        setToolbarItems(_toolbarItems);
        if (auto nav = navigationController()) {
            auto bar = nav->toolbar();
            bar->setTranslucent(true);
            bar->setBarStyle(UIBarStyleBlackTranslucent);
            bar->setAlpha(1.0);
            nav->setToolbarHidden(false);
        }
    }
    // Called after the tab bar and toolbar have changed, because the panel's position depends on
    // both.
    setInfoPanelFrameForOrientation(UIApplication::sharedApplication().statusBarOrientation());
}

void QXPPhotoListViewController::resetSelectedMode() {
    // Makes repeated calls harmless: outside selection mode there are no saved bar items, and
    // restoring would empty the bar.
    if (!_isSelectItemMode) return;
    // Off first: a share sheet closed by hidePopup answers its share, which ends selection
    // mode once more; that call must find it ended.
    _isSelectItemMode = false;
    _isSelectAll = false;
    hidePopup();
    auto item = navigationItem();
    if (_titleLabel) _titleLabel->removeFromSuperview();
    _titleLabel.reset();
    item->setTitleView(_titleView);
    item->setTitle(albumName_);
    if (_titleView) _titleView->setNeedsLayout();
    item->setLeftBarButtonItems(_leftBarItems);
    item->setRightBarButtonItems(_rightBarButtons);
    // Given back: the bar's items are the screen's own again (setupNavigationRightItems
    // would otherwise keep showing these, cast and camera items of that time included).
    _rightBarButtons.clear();
    _leftBarItems.clear();
    _titleView.reset();

    // The toolbar is emptied and hidden, and a delete hint's timer is stopped with it, as its
    // toolbar is gone too.
    setToolbarItems({});
    cancelDeleteHintTimer();
    if (auto nav = navigationController()) nav->setToolbarHidden(true);
    QXPSceneHandler::setHideTabbar_tabbar(false, tabBarController());
    QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar();
    // Adds nothing while a search is active or if the header is already there.
    addPullToRefreshHeader();

    tmpSelectedPhotos_.clear();
    selectedPhotos_.clear();
    {
        // The list of shared items still to download has its own mutex, held just while it is
        // cleared.
        std::lock_guard<std::mutex> guard(shareItemNeedDownloadLock_);
        shareItemNeedDownloadArray_.clear();
    }
    if (auto table = tableView()) {
        // The search bar must be the table's header again before hideSearchBar, which measures
        // that header and scrolls past it.
        table->setTableHeaderView(searchBar());
        table->reloadData();
        table->setBounces(true);
        hideSearchBar();
    }
    if (_actionSheet) {
        _actionSheet->dismissWithClickedButtonIndex_animated(0, true);
        _actionSheet.reset();
    }
    setInfoPanelFrameForOrientation(UIApplication::sharedApplication().statusBarOrientation());
    QXPMenuHandler::showDownloadPopViewOnView_delegate(_menuButton, self());
}

void QXPPhotoListViewController::doSelectAll() {
    _isSelectAll = true;
    tmpSelectedPhotos_.clear();
    setSelectAll(false);
    auto source = photoListDataSource();
    QXPPhotoDataSource::PhotoList all;
    // A tablet's photo library is split into months, so the joined list is needed to select
    // everything. Other lists use their images directly.
    if (QXPIsPad() && albumType() == QXPAlbumTypePhotoLibrary)
        all = source->getAllPhotosOfMonthGroupAtIndex();
    else
        all = source->images();
    if (all) tmpSelectedPhotos_.assign(all->begin(), all->end());
    // Counts the still photos alone, which decide whether Play is available: 10 items with 4
    // videos give 6.
    selectedPhotoCount_ =
        static_cast<int32_t>(std::count_if(tmpSelectedPhotos_.begin(), tmpSelectedPhotos_.end(), IsStillPhoto));
    reloadVisibleRows();
    // With an empty list the count is 0, and this call turns _isSelectAll off again and brings the
    // select-all button back.
    updateTitleAndCheckToolbarItems_photoCount(static_cast<int>(tmpSelectedPhotos_.size()), selectedPhotoCount_);
}

void QXPPhotoListViewController::doDeselectAll() {
    _isSelectAll = false;
    tmpSelectedPhotos_.clear();
    selectedPhotoCount_ = 0;
    // True shows the select-all button, false the deselect one.
    setSelectAll(true);
    reloadVisibleRows();
    updateTitleAndCheckToolbarItems_photoCount(0, 0);
}

// Swaps one button for the other in the same place: beside Cancel on a tablet, on the left on a
// phone. Until didClickSelectItem has created them, it does nothing.
void QXPPhotoListViewController::setSelectAll(bool show) {
    auto button = show ? _selectAllButton : _deselectAllButton;
    if (!button) return;
    if (QXPIsPad())
        navigationItem()->setRightBarButtonItems({_cancelButton, button});
    else
        navigationItem()->setLeftBarButtonItem(button);
}

void QXPPhotoListViewController::updateTitleAndCheckToolbarItems_photoCount(int count, int photoCount) {
    if (_titleLabel) _titleLabel->setText(updateSelectedItemsToTitle(count));
    // With nothing selected every action is off, and the button offers to select all.
    if (count < 1) {
        for (auto& b : _toolbarItems) b->setEnabled(false);
        _isSelectAll = false;
        setSelectAll(true);
        return;
    }
    // Everything is enabled first and the rules below then switch single buttons off; in another
    // order this loop would undo them.
    for (auto& b : _toolbarItems) b->setEnabled(true);
    if (albumType() == QXPAlbumTypeALAssetsAll && _barButtonDelete) _barButtonDelete->setEnabled(false);
    // From two items on, the first selected item's type decides: if it is a Photrail photo or a
    // device photo or video, More is off. The other items are not looked at.
    if (count >= 2 && !tmpSelectedPhotos_.empty() && _barButtonMore) {
        const int first = tmpSelectedPhotos_.front()->type();
        if (first == QXPPhotoTypePhotrail || first == QXPPhotoTypeAssetsPhoto || first == QXPPhotoTypeAssetsVideo)
            _barButtonMore->setEnabled(false);
    }
    // 5 selected items can still be shared, 6 can't.
    if (static_cast<size_t>(count) > kMaxShareItems && _barButtonShare) _barButtonShare->setEnabled(false);
    // A selection of videos alone has a photo count of 0 and can't be played as a slideshow.
    if (_barButtonPlay) _barButtonPlay->setEnabled(photoCount != 0);
    // Selecting the last open item by hand has the same effect as select all: with 12 photos in
    // the list, a count of 12 brings up the deselect button.
    if (count == photoCounts_) {
        _isSelectAll = true;
        setSelectAll(false);
    } else {
        _isSelectAll = false;
        setSelectAll(true);
    }
}

// 0 gives the prompt to select items, 1 the singular text and higher counts the plural one.
std::string QXPPhotoListViewController::updateSelectedItemsToTitle(int count) {
    if (count == 0) return QXLocalized("STRING_SELECT_ITEMS");
    return NSString::stringWithFormat(QXLocalized(count == 1 ? "STRING_ITEM_SELECTED" : "STRING_ITEMS_SELECTED"),
                                      count);
}

// Tag 2 asks to confirm a delete and tag 1 offers the ways to share. selectedPhotos_ must be
// filled before the call, or no sheet appears.
void QXPPhotoListViewController::processSelectedItems(int senderTag) {
    if (selectedPhotos_.empty()) return;
    QXPAppLog("sender=%i", senderTag);
    hidePopup();
    UIActionSheetPtr sheet;
    if (senderTag == 2) {
        sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
            "", self(), QXLocalized("STRING_CANCEL"), QXLocalized("STRING_DELETE"), {});
    } else if (senderTag == 1) {
        sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
            "", self(), "", "", {});
        sheet->addButtonWithTitle(QXLocalized("STRING_EMAIL"));
        // Open In and Print take a single item, so with two or more just Email and Cancel are
        // offered.
        if (selectedPhotos_.size() == 1) {
            sheet->addButtonWithTitle(QXLocalized("STRING_OPEN_IN"));
            sheet->addButtonWithTitle(QXLocalized("STRING_PRINT"));
        }
        sheet->setCancelButtonIndex(sheet->addButtonWithTitle(QXLocalized("STRING_CANCEL")));
    } else {
        return;  // no other control offers an item sheet
    }
    // Kept so that resetSelectedMode can dismiss a sheet that is still up.
    _actionSheet = sheet;
    if (QXPIsPad())
        sheet->showFromBarButtonItem_animated(navigationItem()->rightBarButtonItem(), true);
    else
        sheet->showInView(view());
}

// Redraws the rows on screen to show their new selection state; the others are set up when they
// scroll into view. Without animation the rows don't flicker.
void QXPPhotoListViewController::reloadVisibleRows() {
    auto table = tableView();
    if (!table) return;
    table->reloadRowsAtIndexPaths_withRowAnimation(table->indexPathsForVisibleRows(), UITableViewRowAnimationNone);
}
