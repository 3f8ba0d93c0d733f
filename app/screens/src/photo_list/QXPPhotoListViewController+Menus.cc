// The photo list's toolbar of selection mode, its more sheet, and the two dispatchers of
// the sheets and alerts it shows: a pressed button counts by its localized title, never
// by its index; a title no row knows does nothing.
#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/UIDevice.h"
#include "output/QXPChromecastManager.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPDownloadQueueViewController.h"
#include "screens/QXPListDownloads.h"
#include "screens/QXPMenuHandler.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens/QXPPhotrailEnabler.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui/QXPLoadingActivityAlert.h"

void QXPPhotoListViewController::doClickBarButtonItemEvent(UIBarButtonItem* item) {
    selectedPhotos_ = tmpSelectedPhotos_;  // what the action works on, whatever is tapped later
    hidePopup();
    // A null item still takes over the selection and hides the popup; only the action is skipped.
    // The buttons below are matched by identity, and one that was not created never matches.
    if (!item) return;
    if (_barButtonShare && item == _barButtonShare.get()) {
        share(nullptr);
    } else if (_barButtonDelete && item == _barButtonDelete.get()) {
        createDeletePhotoConfirmActionSheet();
    } else if (_barButtonMore && item == _barButtonMore.get()) {
        createMoreActionSheet();
    } else if (_barButtonPlay && item == _barButtonPlay.get()) {
        // The selection, in the order it was picked (the whole list is the menu's and the
        // tablet's play item).
        forSlideshow();
    }
}

// The sheet starts without rows, and the selection decides which are added. A pressed row comes
// back through actionSheet_clickedButtonAtIndex, which knows it by title, so a new row needs a
// branch there.
void QXPPhotoListViewController::createMoreActionSheet() {
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", std::static_pointer_cast<UIActionSheetDelegate>(self()), "", "", {});
    _actionSheet = sheet;
    if (!selectedPhotos_.empty() && selectedPhotos_.front()) {
        // The first photo's type decides for the whole selection: unless it is a cloud photo or
        // video, neither the cache row nor the download row is offered.
        const int32_t firstType = selectedPhotos_.front()->type();
        if (firstType == QXPPhotoTypeCloudPhoto || firstType == QXPPhotoTypeCloudVideo) {
            // Any status other than None counts as kept, a running download included. With
            // statuses None, Downloading and Downloaded both flags end up true and both rows
            // appear; with None alone only the download row does.
            bool anyKept = false, anyMissing = false;
            for (const auto& p : selectedPhotos_) {
                if (!p) continue;
                (p->downloadStatus() == QXPDownloadStatusNone ? anyMissing : anyKept) = true;
            }
            if (anyKept) sheet->addButtonWithTitle(QXLocalized("STRING_REMOVE_CACHE"));
            if (anyMissing) sheet->addButtonWithTitle(QXLocalized("STRING_DOWNLOAD"));
        }
    }
    // Details are for exactly one photo, since the handler shows just the front of the selection.
    if (selectedPhotos_.size() == 1) sheet->addButtonWithTitle(QXLocalized("STRING_DETAILS"));
    // Cancel comes last, so its index varies with the rows added before it; the index returned by
    // adding it is the one to register.
    sheet->setCancelButtonIndex(sheet->addButtonWithTitle(QXLocalized("STRING_CANCEL")));
    if (QXPIsPad() && _barButtonMore)
        sheet->showFromBarButtonItem_animated(_barButtonMore, true);
    else if (auto nav = navigationController())
        sheet->showInView(nav->view());
    else
        sheet->showInView(view());
}

// Answers for several sheets arrive here, among them the more sheet and the delete sheet of a
// search row, so a title must mean the same on each of them.
void QXPPhotoListViewController::actionSheet_clickedButtonAtIndex(UIActionSheet* sheet, int index) {
    if (!sheet) return;
    // The Chromecast manager is asked first, and a sheet it handles goes no further.
    if (QXPChromecastManager::shareInstance()->handleChromecastActionSheet_clickedButtonAtIndex(sheet, index)) return;
    const std::string title = sheet->buttonTitleAtIndex(index);
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    if (title == QXLocalized("STRING_CANCEL")) {
        // With nothing selected there is no mode to leave, so Cancel changes nothing.
        if (selectedPhotos_.empty()) return;
        if (_actionSheet) {
            // While a sheet is held, Cancel closes it and keeps the selection; without one, Cancel
            // ends selection mode. The sheet is moved to a local first, which keeps it alive
            // through the dismissal while the member is already empty.
            auto shown = std::move(_actionSheet);
            _actionSheet.reset();
            shown->dismissWithClickedButtonIndex_animated(0, true);
        } else {
            resetSelectedMode();
        }
    } else if (title == QXLocalized("STRING_DETAILS")) {
        if (!selectedPhotos_.empty()) {
            // The photo is saved before selection mode is reset, so showing it does not depend on
            // the selection. With an empty selection, the photo already held in this member is
            // shown.
            _longPressPhoto = selectedPhotos_.front();
            if (!QXPIsPad()) resetSelectedMode();
        }
        if (_longPressPhoto) showPhotoDetail(_longPressPhoto);
    } else if (title == QXLocalized("STRING_EMAIL")) {
        clickShareToEmail();
    } else if (title == QXLocalized("STRING_OPEN_IN")) {
        clickShareToOpenIn();
    } else if (title == QXLocalized("STRING_PRINT")) {
        clickShareToPrint();
    } else if (title == QXLocalized("STRING_DELETE")) {
        removeSelectedFromList();
    } else if (title == QXLocalized("STRING_SELECT_ITEM")) {
        didClickSelectItem(title);
    } else if (title == QXLocalized("STRING_SETTINGS")) {
        QXPMenuHandler::showSettingPage(self());
    } else if (title.find(QXLocalized("STRING_DOWNLOAD_QUEUE")) != std::string::npos) {
        // This row is matched by containing the queue text, not by equality, so its title may
        // carry more than that text.
        if (auto nav = navigationController())
            nav->pushViewController_animated(std::make_shared<QXPDownloadQueueViewController>(), true);
    } else if (title == QXLocalized("STRING_SHOW_ONLINE_CONTENTS")) {
        hideOnlineContent(false);
    } else if (title == QXLocalized("STRING_HIDE_ONLINE_CONTENTS")) {
        hideOnlineContent(true);
    } else if (title == QXLocalized("STRING_DOWNLOAD")) {
        checkNetworkScenarios([weak](bool ok) {
            auto me = weak.lock();
            if (ok && me) me->downloadSelectedPhotos();
        });
    } else if (title == QXLocalized("STRING_REMOVE_CACHE")) {
        clickRemoveCache();
    } else if (title == QXLocalized("STRING_DELETE_FROM_ALL_DEVICES")) {
        // The delete goes ahead only on a positive answer and then moves to the main queue. The
        // screen is locked only there, so if it has gone in the meantime nothing is deleted.
        checkNetworkScenarios([weak](bool ok) {
            if (!ok) return;
            dispatch_async(dispatch_get_main_queue(), [weak] {
                if (auto me = weak.lock()) me->deleteFromAllDevices();
            });
        });
    } else if (title == QXLocalized("STRING_DELETE_FROM_THIS_DEVICES")) {
        deleteFromThisDevice();
    } else if (title == QXLocalized("STRING_PLAY_SLIDESHOW")) {
        playSlideshow();
    }
}

void QXPPhotoListViewController::actionSheet_didDismissWithButtonIndex(UIActionSheet*, int index) {
    QXPAppLog("index=%i", index);
    // Releases the sheet after any button; if Cancel has already moved it out, this has no effect.
    _actionSheet.reset();
}

// Both alert classes end here. The untyped pointer is cast back to QXAlertView, so a caller may
// pass only a QXAlertView or null.
void QXPPhotoListViewController::dispatchAlertButton(const std::string& title, const std::string& alertTitle,
                                                     const void* alert) {
    auto share = listShare();
    // Cancel and OK appear on more than one alert, so the alert's own title tells which question
    // was answered.
    const bool shareQuestion = alertTitle == QXLocalized("STRING_DOWNLOAD_SHARE_ITEM_FIRST_TITLE") ||
                               alertTitle == QXLocalized("STRING_DOWNLOAD_SHARE_ITEMS_FIRST_TITLE");
    const bool shareProgress = share->isProgressAlert(static_cast<const QXAlertView*>(alert));
    if (title == QXLocalized("STRING_CANCEL")) {
        // Only the share's own alerts cancel downloads, and only those the share asked for;
        // the mobile-network alert keeps selection mode.
        if (shareQuestion || shareProgress) {
            share->cancel();
            return;
        }
        if (alertTitle != QXLocalized("STRING_INTERNET_CONNECTION_IS_LOST")) resetSelectedMode();
    } else if (title == QXLocalized("STRING_OK")) {
        // OK acts on two alerts only, background uploading and the share's question; on others it
        // does nothing here.
        if (alertTitle == QXLocalized("STRING_BACKGROUND_UPLOADING")) {
            QXPPhotrailEnabler::acceptBackgroundUploading();
        } else if (shareQuestion) {
            // This screen goes along as the alert delegate, which is how a later button press can
            // return to this dispatcher.
            share->downloadFirst(selectedPhotos_, std::static_pointer_cast<QXAlertViewDelegate>(self()));
        }
    } else if (title == QXLocalized("STRING_SETTINGS")) {
        QXPMenuHandler::showSettingPage(self());
    } else if (title == QXLocalized("STRING_ENABLE_PHOTRAIL")) {
        // The Photrail hint's alert.
        clickEnablePhotrailButton();
    }
}

void QXPPhotoListViewController::alertView_clickedButtonAtIndex(QXAlertView* alert, int index) {
    QXPAppLog("buttonIndex=%i", index);
    if (!alert) return;
    // Either title may be absent; an empty string takes its place so the dispatcher compares plain
    // strings.
    dispatchAlertButton(alert->buttonTitleAtIndex(static_cast<size_t>(index)).value_or(""),
                        alert->title().value_or(""), alert);
}

void QXPPhotoListViewController::alertView_clickedButtonAtIndex(UIAlertView* alert, int index) {
    QXPAppLog("buttonIndex=%i", index);
    if (!alert) return;
    // A UIAlertView is not a QXAlertView, so null is passed and the alert is told by its titles
    // alone.
    dispatchAlertButton(alert->buttonTitleAtIndex(index), alert->title(), nullptr);
}

void QXPPhotoListViewController::clickBackButton() {
    // Goes back to the root of the stack, not just one screen.
    if (auto nav = navigationController()) nav->popToRootViewControllerAnimated(true);
}

void QXPPhotoListViewController::hideOnlineContent(bool hide) {
    // Stored before the reload, because the empty page that may follow reads this preference in
    // setupNoItemView.
    QXPSettingViewController::setHideOnlineContentValue(hide);
    reloadPhoto();
}

void QXPPhotoListViewController::downloadSelectedPhotos() {
    QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
        QXLocalized("STRING_LOADING"), true, std::nullopt, std::weak_ptr<QXAlertViewDelegate>());
    auto me = self();
    auto manager = listPhotoManager();
    // The sorted list is made before the dispatch, so the worker never reads the selection itself.
    const auto photos = QXPListDownloads::sortedForDownload(selectedPhotos_, albumType());
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [me, manager, photos] {
        // Both ways out share this block: without a manager it runs at once, otherwise as the
        // download's completion. Leaving it out of a new early return would keep the loading alert
        // on screen.
        auto finish = [me] {
            dispatch_async(dispatch_get_main_queue(), [me] {
                QXPLoadingActivityAlert::dismiss();
                me->resetSelectedMode();
                me->reloadPhoto();
            });
        };
        if (!manager) {
            finish();
            return;
        }
        manager->downloadPhotos_completion(photos, finish);
    });
}
