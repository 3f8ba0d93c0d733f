// The album list's action sheets (the menu, the More sheet and the Delete sheet of the
// selection), the one answer to every sheet and alert this screen is the delegate of, and
// the rules for the More sheet's entries. An entry is known by its localized title, never
// by its index; a title no row knows does nothing.
#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "output/QXPChromecastManager.h"
#include "photos/QDDownloadManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPDownloadQueueViewController.h"
#include "screens/QXPMenuHandler.h"
#include "screens_shared.h"
#include "ui/QXPErrorAlertHandler.h"

using qx_screens::DownloadQueueEntryTitle;

// Puts up the list's action sheets and carries out the entry picked. Each of the three builders
// calls hidePopup first, fills a sheet with localized titles and hands it to showSheet, which
// keeps it in _actionSheet so that a later hidePopup can dismiss it. The click comes back to one
// delegate method, which reads the title at the index and starts the matching action. The More
// sheet's entries depend on the counts of the albums in _selectedAlbums, so they are worked out
// anew at each opening.
void QXPAlbumListViewController::showSheet(const UIActionSheetPtr& sheet, const UIBarButtonItemPtr& tabletAnchor) {
    _actionSheet = sheet;
    // Both conditions are needed: without a bar item to point at, a tablet falls through to the
    // plain form below.
    if (QXPIsPad() && tabletAnchor) {
        sheet->showFromBarButtonItem_animated(tabletAnchor, true);
        return;
    }
    // The tab bar controller's view is preferred so that the sheet lies over the tab bar too; a
    // screen with no parent or no tabs uses its own view.
    auto parent = parentViewController();
    auto tabs = parent ? parent->tabBarController() : nullptr;
    sheet->showInView(tabs ? tabs->view() : view());
}

void QXPAlbumListViewController::didClickRightButton(UIButton*) {
    hidePopup();
    if (QXPIsPad() && detailViewcontroller_) viewDetailDone();
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", std::static_pointer_cast<UIActionSheetDelegate>(self()), "", "", {});
    // The title names the action, not the state: while online content is hidden the entry offers
    // to show it. The answer goes by this title, so the setting is not read again on the click.
    sheet->addButtonWithTitle(QXLocalized(QXPSettingViewController::getHideOnlineContentValue()
                                              ? "STRING_SHOW_ONLINE_CONTENTS"
                                              : "STRING_HIDE_ONLINE_CONTENTS"));
    sheet->addButtonWithTitle(QXLocalized("STRING_SELECT_ITEM"));
    sheet->addButtonWithTitle(QXLocalized("STRING_PLAY_SLIDESHOW"));
    sheet->addButtonWithTitle(DownloadQueueEntryTitle(albumPhotoManager()->downloadManager()));
    sheet->addButtonWithTitle(QXLocalized("STRING_SETTINGS"));
    // addButtonWithTitle returns the index of the button it added, which is what
    // setCancelButtonIndex needs; adding Cancel last keeps it below the other entries.
    sheet->setCancelButtonIndex(sheet->addButtonWithTitle(QXLocalized("STRING_CANCEL")));
    showSheet(sheet, navigationItem()->rightBarButtonItem());
}

namespace {

// Summed over the albums: kept plus queued items, and all items.
std::pair<int64_t, int64_t> KeptAndItems(const std::vector<QXPAlbumPtr>& albums) {
    // Albums with 3 kept, 2 queued of 10 items and 4 kept, 0 queued of 4 give {9, 14}. Null albums
    // are skipped, and an empty list gives {0, 0}.
    int64_t kept = 0, items = 0;
    for (const auto& a : albums) {
        if (!a) continue;
        kept += a->downloadCount + a->downloadingCount;
        items += a->itemCount;
    }
    return {kept, items};
}

}  // namespace

// Queued items count as well, so the entry is offered for an album whose downloads are still
// waiting and of which nothing is kept yet.
bool QXPAlbumListViewController::checkSelectItemNeedRemoveCache() {
    return _selectedAlbums && KeptAndItems(*_selectedAlbums).first > 0;
}

bool QXPAlbumListViewController::checkSelectItemNeedDownload() {
    if (!_selectedAlbums) return false;
    const auto [kept, items] = KeptAndItems(*_selectedAlbums);
    // With 5 of 10 items kept or queued a download is offered; with 8 kept and 2 queued it is not,
    // as nothing is left to ask for. An empty selection compares 0 with 0 and offers none.
    return kept != items;
}

void QXPAlbumListViewController::didClickMoreButton() { createMoreActionSheet(); }

void QXPAlbumListViewController::createMoreActionSheet() {
    hidePopup();
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", std::static_pointer_cast<UIActionSheetDelegate>(self()), "", "", {});
    // The two checks do not exclude each other: a selection with 5 of 10 items kept gets both
    // Remove and Download.
    if (checkSelectItemNeedRemoveCache()) sheet->addButtonWithTitle(QXLocalized("STRING_REMOVE_CACHE"));
    if (checkSelectItemNeedDownload()) sheet->addButtonWithTitle(QXLocalized("STRING_DOWNLOAD"));
    // The answer to Details opens the front album of the selection, so the entry appears only when
    // there is exactly one.
    if (_selectedAlbums && _selectedAlbums->size() == 1) sheet->addButtonWithTitle(QXLocalized("STRING_DETAILS"));
    sheet->setCancelButtonIndex(sheet->addButtonWithTitle(QXLocalized("STRING_CANCEL")));
    showSheet(sheet, _barButtonMore);
}

void QXPAlbumListViewController::didClickDeleteButton() {
    hidePopup();
    // A missing or empty selection takes the singular wording too.
    const bool one = !_selectedAlbums || _selectedAlbums->size() < 2;
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        QXLocalized(one ? "STRING_DELETE_DESCRIPTION" : "STRING_DELETES_DESCRIPTION"),
        std::static_pointer_cast<UIActionSheetDelegate>(self()), QXLocalized("STRING_CANCEL"),
        QXLocalized("STRING_DELETE_FROM_ALL_DEVICES"), {});
    showSheet(sheet, _barButtonDelete);
}

// Forgets the sheet, lets the cast manager answer first, and only then compares titles. The cast
// manager shares this delegate method for its own sheets and returns true when the click was its
// own. The titles are compared in the language in use now, so an entry must be added and answered
// with the same string key.
void QXPAlbumListViewController::actionSheet_clickedButtonAtIndex(UIActionSheet* sheet, int index) {
    if (_actionSheet.get() == sheet) _actionSheet.reset();
    if (!sheet) return;
    if (QXPChromecastManager::shareInstance()->handleChromecastActionSheet_clickedButtonAtIndex(sheet, index)) return;
    if (index < 0 || index >= sheet->numberOfButtons()) return;  // closed without an entry
    const std::string title = sheet->buttonTitleAtIndex(index);
    if (title.empty()) return;
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    if (title == QXLocalized("STRING_SELECT_ITEM")) {
        setSelectMode();
    } else if (title == QXLocalized("STRING_HIDE_ONLINE_CONTENTS")) {
        clickHideOnlineContent();
    } else if (title == QXLocalized("STRING_SHOW_ONLINE_CONTENTS")) {
        clickShowOnlineContent();
    } else if (title == QXLocalized("STRING_SETTINGS")) {
        QXPMenuHandler::showSettingPage(self());
    } else if (title.find(QXLocalized("STRING_DOWNLOAD_QUEUE")) != std::string::npos) {
        if (auto nav = navigationController())
            nav->pushViewController_animated(std::make_shared<QXPDownloadQueueViewController>(), true);
    } else if (title == QXLocalized("STRING_DOWNLOAD")) {
        doDownload();
    } else if (title == QXLocalized("STRING_REMOVE_CACHE")) {
        doRemoveCache();
    } else if (title == QXLocalized("STRING_PLAY_SLIDESHOW")) {
        playSlideShow();
    } else if (title == QXLocalized("STRING_DELETE_FROM_ALL_DEVICES")) {
        // The block holds the screen weakly: if it is gone when the network answer arrives,
        // nothing is deleted and no alert appears.
        checkNetworkScenarios([weak](bool ok) {
            // After a wake-up the answer comes on the main queue too; the delete starts there.
            dispatch_async(dispatch_get_main_queue(), [weak, ok] {
                auto me = weak.lock();
                if (!me) return;
                if (ok)
                    me->deleteFromAllDevices();
                else
                    QXPErrorAlertHandler::showCannotDeleteFileYourConnectionIsLostAlert();
            });
        });
    } else if (title == QXLocalized("STRING_DETAILS")) {
        if (!_selectedAlbums || _selectedAlbums->empty() || !_selectedAlbums->front()) return;
        // Taken before resetSelectedMode, which drops _selectedAlbums; afterwards there would be
        // no front album to show.
        const QXPAlbumPtr album = _selectedAlbums->front()->copy();
        resetSelectedMode();
        showAlbumDetail(album);
    }
}

// Comes after the click was answered. If sheet A was clicked and showSheet has since stored sheet
// B, A's dismissal does not match B and leaves it in place for hidePopup.
void QXPAlbumListViewController::actionSheet_didDismissWithButtonIndex(UIActionSheet* sheet, int index) {
    QXPAppLog("index=%i", index);
    // A sheet opened meanwhile stays known.
    if (_actionSheet.get() == sheet) _actionSheet.reset();
}

void QXPAlbumListViewController::alertView_clickedButtonAtIndex(QXAlertView* alert, int index) {
    if (!alert) return;
    // The title is optional here; an index without one is compared as empty text.
    if (alert->buttonTitleAtIndex(static_cast<size_t>(index)).value_or("") == QXLocalized("STRING_SETTINGS"))
        showSettingPage();
}

void QXPAlbumListViewController::alertView_clickedButtonAtIndex(UIAlertView* alert, int index) {
    if (!alert) return;
    if (alert->buttonTitleAtIndex(index) == QXLocalized("STRING_SETTINGS")) showSettingPage();
}
