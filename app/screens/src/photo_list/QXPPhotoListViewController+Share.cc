// The photo list's share of its selection: the download-first road (QXPListShare), the
// share front's activity sheet from system version 6 on, and the screen's own mail,
// open-in and print sheet before it.
#include <atomic>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/UIDevice.h"
#include "output/QXPShareManager.h"
#include "output/QXShareItem.h"
#include "output/QXShareManager.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPMenuHandler.h"
#include "screens/QXPPhotoListViewController.h"
#include "ui/QXPErrorAlertHandler.h"

namespace {

// A cloud item's copy on the device: its local address, else the finished download of its
// download object id in `photos`' engine (then kept as its local address).
std::optional<NSURL> CopyOnDevice(const QXPPhotoPtr& photo, const QXPPhotoManagerPtr& photos) {
    if (!photo) return std::nullopt;
    if (auto url = photo->localURL()) return url;
    auto downloads = photos ? photos->downloadManager() : nullptr;
    if (!downloads) return std::nullopt;
    // The engine is asked by the item's download object id, so a file fetched earlier is found
    // even when the item has no local address yet.
    auto file = downloads->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo));
    // Keeping the address on the item lets the next call return at the first check without asking
    // the engine again.
    if (file) photo->setLocalURL(file);
    return file;
}

}  // namespace

// A list without a data source falls back to the default manager, so callers get one to work with
// before the source is set.
QXPPhotoManagerPtr QXPPhotoListViewController::listPhotoManager() {
    auto source = photoListDataSource();
    return source ? source->photoManager() : QXPPhotoManager::defaultPhotoManager();
}

// The share is made on the first call and kept in listShare_, which later calls return. Both the
// read and the write of that field are atomic because another thread reads it too.
std::shared_ptr<QXPListShare> QXPPhotoListViewController::listShare() {
    if (auto made = std::atomic_load(&listShare_)) return made;
    // The screen owns the share and the share owns these hooks, so a strong pointer here would
    // form a cycle and neither would be freed. Each hook locks the pointer when it runs and does
    // nothing, or returns false or null, once the screen is gone.
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    QXPListShare::Hooks hooks;
    hooks.endSelection = [weak] {
        if (auto me = weak.lock()) me->resetSelectedMode();
    };
    // The version decides how sharing goes on: the share front's activity sheet from 6 on,
    // otherwise this screen's own action sheet with its mail, open-in and print choices.
    hooks.continueShare = [weak] {
        auto me = weak.lock();
        if (!me) return;
        if (QXPIsOSVersionAtLeast6())
            me->shareToEmailByShareManager();
        else
            me->popupShareActionSheet();
    };
    // Read on the main queue only (the share's main-queue step).
    hooks.isDeleteMode = [weak] {
        auto me = weak.lock();
        return me && me->_isDeleteMode;
    };
    hooks.photoManager = [weak]() -> QXPPhotoManagerPtr {
        auto me = weak.lock();
        return me ? me->listPhotoManager() : nullptr;
    };
    // This manager is handed over once, when the share is made, whereas the photo manager above is
    // looked up again at each call of its hook.
    hooks.cloudManager = networkCheckManager_;
    auto made = std::make_shared<QXPListShare>(std::move(hooks));
    // Read by the download completions on the engine's thread.
    std::atomic_store(&listShare_, made);
    return made;
}

void QXPPhotoListViewController::share(UIButton*) {
    if (selectedPhotos_.empty()) return;
    std::weak_ptr<QXAlertViewDelegate> delegate = std::static_pointer_cast<QXAlertViewDelegate>(self());
    listShare()->share(selectedPhotos_, delegate);
}

// Counts the selected items whose status is anything but downloaded; null entries are skipped. The
// open-in and print paths go ahead for cloud albums only when the result is 0.
int QXPPhotoListViewController::checkIfNeedDownload() {
    int n = 0;
    for (const auto& p : selectedPhotos_)
        if (p && p->downloadStatus() != QXPDownloadStatusDownloaded) ++n;
    return n;
}

void QXPPhotoListViewController::shareToEmailByShareManager() {
    // Cleared before the empty check, so that an empty selection does not leave the items of an
    // earlier share behind.
    _shareArray.clear();
    if (selectedPhotos_.empty()) return;
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    // The result flag is ignored: selection mode ends whether the sheet was completed or
    // cancelled. The weak pointer keeps an open sheet from holding the screen alive.
    auto ended = [weak](bool) {
        if (auto me = weak.lock()) me->resetSelectedMode();
    };
    if (QXPIsOSVersionAtLeast6()) {
        _shareArray = selectedPhotos_;
        auto front = QXPShareManager::shareInstance();
        // A tablet anchors the sheet to the share bar button, while a phone needs only the
        // controller to present from.
        if (QXPIsPad())
            front->shareItems_onViewController_fromBarButtonItem_completion(_shareArray, self(), _barButtonShare, ended);
        else
            front->shareItems_onViewController_completion(_shareArray, self(), ended);
        return;
    }
    // Items without a copy on the device are left out of the mail: with five selected and three
    // found locally, three are attached.
    std::vector<std::shared_ptr<QXShareItem>> items;
    for (const auto& p : selectedPhotos_)
        if (auto file = CopyOnDevice(p, listPhotoManager())) items.push_back(QXShareItem::initWithURL_byMimeType(*file, std::nullopt));
    QXShareManager::sharedManager()->sendEmail_presentedOnViewController(items, self());
    resetSelectedMode();
}

void QXPPhotoListViewController::popupShareActionSheet() {
    auto sheet = QXPMenuHandler::addActionSheetShareMenu_delegate(static_cast<int>(selectedPhotos_.size()),
                                                                  std::static_pointer_cast<UIActionSheetDelegate>(self()));
    // Without a sheet nothing is shown and the earlier value of _actionSheet stays as it was.
    if (!sheet) return;
    // Kept so that hidePopup can dismiss the sheet later.
    _actionSheet = sheet;
    if (QXPIsPad() && _barButtonShare)
        sheet->showFromBarButtonItem_animated(_barButtonShare, true);
    else
        sheet->showInView(view());
}

// Cloud and photo library albums go through the share manager path, which resolves each item's
// copy on the device. The other handled album type mails only items that already have a local
// address.
void QXPPhotoListViewController::clickShareToEmail() {
    _shareArray.clear();
    if (selectedPhotos_.empty()) return;
    const int type = albumType();
    if (type == QXPAlbumTypeCloud || type == QXPAlbumTypePhotoLibrary) {
        shareToEmailByShareManager();
    } else if (type == QXPAlbumTypePhotrail) {
        std::vector<std::shared_ptr<QXShareItem>> items;
        for (const auto& p : selectedPhotos_)
            if (auto url = p->localURL()) items.push_back(QXShareItem::initWithURL_byMimeType(*url, std::nullopt));
        shareManager()->sendEmail(items);
        resetSelectedMode();
    }
    // Device albums mail their items through the older systems' export, which this
    // build's share front replaces; events and undefined albums share nothing.
}

// Only the first selected item is opened, yet for cloud and library albums the whole selection
// must be downloaded first: one missing item among three stops the hand-over.
void QXPPhotoListViewController::clickShareToOpenIn() {
    _shareArray.clear();
    if (selectedPhotos_.empty()) return;
    const int type = albumType();
    if (type == QXPAlbumTypeCloud || type == QXPAlbumTypePhotoLibrary) {
        const bool missing = checkIfNeedDownload() > 0;
        if (!missing)
            if (auto file = CopyOnDevice(selectedPhotos_.front(), listPhotoManager())) openInByShareManager(*file);
        // Runs on the missing path too, so selection mode ends even when nothing was opened.
        resetSelectedMode();
    } else if (type == QXPAlbumTypePhotrail) {
        if (auto url = selectedPhotos_.front()->localURL()) openInByShareManager(*url);
        resetSelectedMode();
    }
}

void QXPPhotoListViewController::clickShareToPrint() {
    _shareArray.clear();
    if (selectedPhotos_.empty()) return;
    const int type = albumType();
    if (type == QXPAlbumTypeCloud || type == QXPAlbumTypePhotoLibrary) {
        // As with open-in, one item that is not downloaded holds back the print, and only the
        // first item is printed.
        if (checkIfNeedDownload() == 0)
            if (auto file = CopyOnDevice(selectedPhotos_.front(), listPhotoManager())) printByShareManager(*file);
        // printByShareManager does not touch the selection, so selection mode has to be ended
        // here.
        resetSelectedMode();
    } else if (type == QXPAlbumTypePhotrail) {
        if (auto url = selectedPhotos_.front()->localURL()) printByShareManager(*url);
        resetSelectedMode();
    }
}

void QXPPhotoListViewController::openInByShareManager(const NSURL& url) {
    auto item = QXShareItem::initWithURL_byMimeType(url, std::nullopt);
    const bool taken = QXShareManager::sharedManager()->openDocumentIn_inView(item, view());
    // Selection mode ends before any alert appears, whether or not some application took the
    // document.
    resetSelectedMode();
    if (!taken) QXPErrorAlertHandler::showNoOpenInAlert();
}

void QXPPhotoListViewController::printByShareManager(const NSURL& url) {
    QXShareManager::sharedManager()->printItem(QXShareItem::initWithURL_byMimeType(url, std::nullopt));
}

void QXPPhotoListViewController::hidePopup() {
    if (_actionSheet) {
        // The field is emptied before the dismissal, so code that runs during the dismissal and
        // calls hidePopup again finds no sheet to dismiss twice.
        auto sheet = std::move(_actionSheet);
        _actionSheet.reset();
        sheet->dismissWithClickedButtonIndex_animated(0, false);
    }
    // From version 6 on the menu belongs to the shared front rather than to this screen, so it is
    // dismissed there, whether or not an own sheet was open.
    if (QXPIsOSVersionAtLeast6()) QXPShareManager::shareInstance()->dismissShareMenu();
}
