// The photo menu services: the share sheet, the download badge, the settings screen.
#include "screens/QXPMenuHandler.h"
#include "base/QXPAppStatus.h"

#include <mutex>
#include <string>
#include <utility>

#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/UIDevice.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhotoManager.h"

namespace {

// The one badge of the application; touched on the main thread only.
std::shared_ptr<QXPPopView>& Badge() {
    static std::shared_ptr<QXPPopView> badge;
    return badge;
}

std::mutex g_makerMutex;
QXPMenuHandler::SettingPageMaker& Maker() {
    static QXPMenuHandler::SettingPageMaker maker;
    return maker;
}

void RemoveBadge() {
    // Bound by reference, so the reset at the end empties the shared slot that
    // currentDownloadPopView reads. With no badge up it returns at once, so repeated calls do
    // nothing.
    auto& badge = Badge();
    if (!badge) return;
    badge->removeFromSuperview();
    // Another holder may have got this view from currentDownloadPopView; cut from its delegate,
    // the removed badge can no longer report to it.
    badge->delegate.reset();
    badge.reset();
}

}  // namespace

void QXPMenuHandler::setSettingPageMaker(SettingPageMaker maker) {
    std::lock_guard<std::mutex> lock(g_makerMutex);
    Maker() = std::move(maker);
}

UIActionSheetPtr QXPMenuHandler::addActionSheetShareMenu_delegate(int itemCount,
                                                                  std::weak_ptr<UIActionSheetDelegate> delegate) {
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", std::move(delegate), "", "", {NSLocalizedString("STRING_EMAIL", "")});
    // Opening in another application and printing are offered for exactly one item; zero or
    // several leave them out.
    if (itemCount == 1) {
        sheet->addButtonWithTitle(NSLocalizedString("STRING_OPEN_IN", ""));
        sheet->addButtonWithTitle(NSLocalizedString("STRING_PRINT", ""));
    }
    // Added last, so its position shifts with itemCount; the index is therefore taken from the add
    // call and not fixed.
    sheet->setCancelButtonIndex(sheet->addButtonWithTitle(NSLocalizedString("STRING_CANCEL", "")));
    return sheet;
}

void QXPMenuHandler::showDownloadPopViewOnView_delegate(const UIViewPtr& hostView,
                                                        std::weak_ptr<QXPPopViewDelegate> delegate) {
    if (!hostView) return;
    // The block holds the host view strongly, so it lives until the block has run, while the
    // delegate stays weak and may be gone by then.
    dispatch_async(dispatch_get_main_queue(), [hostView, delegate = std::move(delegate)] {
        // The old badge goes before the count is read, so a count of zero leaves no stale number
        // behind.
        RemoveBadge();
        // The photo manager's engine: the shared one unless it was given another.
        auto photos = QXPPhotoManager::defaultPhotoManager();
        auto downloads = photos ? photos->downloadManager() : QDDownloadManager::sharedQDDownloadManager();
        const unsigned count = downloads ? downloads->getActiveCountWithPriority(QDDownloadPriorityLow) : 0;
        if (count < 1) return;
        // 99 is shown as "99", 100 and above as "99+".
        const std::string text = count > 99 ? std::string("99+") : std::to_string(count);
        auto badge = QXPPopView::initWithTitle(&text);
        if (!badge) return;
        Badge() = badge;
        // For a host 100 wide and a badge 30 wide, x is 100 - 30 + 5 = 75.
        badge->setPosition(
            CGPointMake(hostView->frame().size.width - badge->frame().size.width + 5, -2));
        badge->delegate = delegate;
        hostView->addSubview(badge);
    });
}

void QXPMenuHandler::hideDownloadPopView() { RemoveBadge(); }

std::shared_ptr<QXPPopView> QXPMenuHandler::currentDownloadPopView() { return Badge(); }

void QXPMenuHandler::showSettingPage(const UIViewControllerPtr& caller) {
    if (!caller) return;
    SettingPageMaker maker;
    {
        // The maker is copied under the lock and called after its release, so it may itself call
        // setSettingPageMaker without deadlocking on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(g_makerMutex);
        maker = Maker();
    }
    if (!maker) return;
    const bool tablet = QXPIsPad();
    auto page = maker(tablet, tablet ? caller->navigationItem()->title() : std::string());
    auto navigation = caller->navigationController();
    if (page && navigation) navigation->pushViewController_animated(page, true);
}
