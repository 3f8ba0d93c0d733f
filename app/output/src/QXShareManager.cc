/*
 * Offers files and views to the system's preview, mail, print, open-in and activity sheet screens,
 * and acts as delegate for the first four. The controllers on show are kept in members, because
 * their callbacks arrive after the presenting call has returned and are matched against that
 * state. A copy made by createFileForSharingWithName_fromURL is remembered in sharedPath_ until
 * its open-in hand-over ends, while files given to the activity sheet are removed by the sheet's
 * own completion handler.
 */
#include "output/QXShareManager.h"

#include <mutex>

#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"

// The manager has to be owned by a shared_ptr, because self() hands such pointers to the
// controllers as their delegate.
std::shared_ptr<QXShareManager> QXShareManager::sharedManager() {
    static std::once_flag once;
    static std::shared_ptr<QXShareManager> manager;
    std::call_once(once, [] { manager = std::make_shared<QXShareManager>(); });
    return manager;
}

std::shared_ptr<QXShareManager> QXShareManager::self() {
    return std::static_pointer_cast<QXShareManager>(shared_from_this());
}

void QXShareManager::resetForTesting() {
    // The screens are closed first, while the members that lead to them are still set.
    askPopoverControllerToDismissAnimated(false);
    // The activity points to its popover or sheet, which in turn holds the activity. Cutting this
    // link lets all of them be freed when the members are reset below.
    if (openInAppActivity_) openInAppActivity_->superViewController.reset();
    documentController_.reset();
    sharedPath_.reset();
    previewItem_.reset();
    presentedNavigationController_.reset();
    activityPopoverController_.reset();
    openInAppActivity_.reset();
}

void QXShareManager::preview_presentedOnViewController(const QXShareItemPtr& item,
                                                       const UIViewControllerPtr& viewController) {
    // Stored before the controller gets its data source, because
    // previewController_previewItemAtIndex answers from this member.
    previewItem_ = item;
    auto controller = std::make_shared<QLPreviewController>();
    controller->setDataSource(self());
    controller->setCurrentPreviewItemIndex(0);
    presentedNavigationController_.reset();
    presentedNavigationController_ = viewController;
    if (viewController) viewController->presentViewController_animated_completion(controller, true, nullptr);
}

void QXShareManager::sendEmail_presentedOnViewController(const std::vector<QXShareItemPtr>& items,
                                                         const UIViewControllerPtr& viewController) {
    if (!MFMailComposeViewController::canSendMail()) {
        QXPAppLog("No email account");
        return;
    }
    // With nothing to attach no composer is shown. The same holds below when none of the items
    // could be added as an attachment.
    if (items.empty()) return;
    auto composer = std::make_shared<MFMailComposeViewController>();
    composer->setMailComposeDelegate(self());
    if (QXShareSupport::addAttachments(*composer, items) == 0) return;
    presentedNavigationController_.reset();
    // Remembered so that the finish callback knows which controller has to dismiss the composer.
    presentedNavigationController_ = viewController;
    if (viewController) viewController->presentViewController_animated_completion(composer, true, nullptr);
}

// Null for a null item, or when QXShareSupport offers no controller; the print methods then do
// nothing. The manager is passed along as the print delegate.
UIPrintInteractionController* QXShareManager::getPrintControllerForShareItem(const QXShareItemPtr& item) {
    return item ? QXShareSupport::printControllerForItem(*item, self()) : nullptr;
}

void QXShareManager::printItem(const QXShareItemPtr& item) {
    if (auto* c = getPrintControllerForShareItem(item)) c->presentAnimated_completionHandler(true, nullptr);
}

void QXShareManager::printItem_fromBarButtonItem(const QXShareItemPtr& item, const UIBarButtonItemPtr& barButtonItem) {
    if (auto* c = getPrintControllerForShareItem(item))
        c->presentFromBarButtonItem_animated_completionHandler(barButtonItem, true, nullptr);
}

void QXShareManager::printItem_fromRect_inView(const QXShareItemPtr& item, CGRect rect, const UIViewPtr& view) {
    if (auto* c = getPrintControllerForShareItem(item))
        c->presentFromRect_inView_animated_completionHandler(rect, view, true, nullptr);
}

// Counterpart of getPrintControllerForShareItem for printing a view itself; its callers test for
// null in the same way.
UIPrintInteractionController* QXShareManager::getPrintControllerForView(const UIViewPtr& view) {
    return QXShareSupport::printControllerForView(view, self());
}

void QXShareManager::printView(const UIViewPtr& view) {
    if (auto* c = getPrintControllerForView(view)) c->presentAnimated_completionHandler(true, nullptr);
}

void QXShareManager::printView_fromBarButtonItem(const UIViewPtr& view, const UIBarButtonItemPtr& barButtonItem) {
    if (auto* c = getPrintControllerForView(view))
        c->presentFromBarButtonItem_animated_completionHandler(barButtonItem, true, nullptr);
}

void QXShareManager::printView_fromRect_inView(const UIViewPtr& view, CGRect rect, const UIViewPtr& inView) {
    if (auto* c = getPrintControllerForView(view))
        c->presentFromRect_inView_animated_completionHandler(rect, inView, true, nullptr);
}

// Finds out by trying: the open-in menu is presented without animation, its answer kept, and the
// menu dismissed at once. The probe takes over documentController_, so a menu shown earlier is no
// longer the one recognised when a hand-over ends.
bool QXShareManager::canOpenItemWithURL_inView(const NSURL& url, const UIViewPtr& view) {
    documentController_.reset();
    documentController_ = UIDocumentInteractionController::interactionControllerWithURL(url.absoluteString());
    if (!documentController_) return false;
    documentController_->setDelegate(self());
    // Far outside the screen: the menu is only asked whether it has anything to show.
    const bool answer =
        documentController_->presentOpenInMenuFromRect_inView_animated(CGRectMake(10000, 10000, 0, 0), view, false);
    documentController_->dismissMenuAnimated(false);
    return answer;
}

// Common part of the open-in calls, which differ only in where the menu is anchored. The
// controller is kept in a member because the menu outlives this call. False means no item, no
// controller, or that the menu was not presented.
bool QXShareManager::presentOpenIn(const QXShareItemPtr& item,
                                   const std::function<bool(UIDocumentInteractionController&)>& show) {
    documentController_.reset();
    if (!item) return false;
    documentController_ = UIDocumentInteractionController::interactionControllerWithURL(item->localURL().absoluteString());
    if (!documentController_) return false;
    documentController_->setDelegate(self());
    return show(*documentController_);
}

bool QXShareManager::openDocumentIn_inView(const QXShareItemPtr& item, const UIViewPtr& view) {
    return openDocumentIn_fromRect_inView(item, CGRectZero, view);
}

bool QXShareManager::openDocumentIn_fromRect_inView(const QXShareItemPtr& item, CGRect rect, const UIViewPtr& view) {
    // Capturing by reference is fine, as presentOpenIn calls the function before it returns and
    // does not store it.
    return presentOpenIn(item, [&](UIDocumentInteractionController& c) {
        return c.presentOpenInMenuFromRect_inView_animated(rect, view, true);
    });
}

bool QXShareManager::openDocumentIn_fromBarButtonItem(const QXShareItemPtr& item, const UIBarButtonItemPtr& barButtonItem) {
    return presentOpenIn(item, [&](UIDocumentInteractionController& c) {
        return c.presentOpenInMenuFromBarButtonItem_animated(barButtonItem, true);
    });
}

NSURL QXShareManager::createFileForSharingWithName_fromURL(const std::string& fileName, const NSURL& url) {
    // Only the latest copy is remembered. didEndSendingToApplication compares the handed-over path
    // with this one before removing anything.
    sharedPath_ = QXShareSupport::makeShareCopy(fileName, url);
    return NSURL::fileURLWithPath(*sharedPath_);
}

// Closes the menu opened by this manager; the one opened from the activity sheet is closed through
// askPopoverControllerToDismissAnimated.
void QXShareManager::askDocumentInteractionControllerToDismissMenuAnimated(bool animated) {
    if (documentController_) documentController_->dismissMenuAnimated(animated);
}

// Builds the sheet and the handler that cleans up after it, for popover and full-screen use alike.
// The handler closes whatever still shows the sheet, removes the shared file if asked to, and then
// calls the client's completion.
UIActivityViewControllerPtr QXShareManager::makeSheet(const std::vector<NSValueBox>& items,
                                                      const QXOpenInActivityPtr& activity, CompletionHandler completion,
                                                      bool deleteFile) {
    auto sheet = UIActivityViewController::initWithActivityItems_applicationActivities(items, {activity});
    // Only a plain URL first item is ever removed by the sheet.
    std::optional<NSURL> first = items.empty() ? std::nullopt : QXShareItem_URLOfActivityItem(items.front());
    std::weak_ptr<QXOpenInActivity> weakActivity = activity;
    // The sheet owns its handler, so a strong pointer to the sheet inside it would form a cycle
    // and neither would ever be freed.
    std::weak_ptr<UIActivityViewController> weakSheet = sheet;
    sheet->setCompletionHandler([first, deleteFile, completion, weakActivity, weakSheet](const std::string& type,
                                                                                         bool completed) {
        // The sheet does not close itself: whatever still shows it goes (the open-in
        // activity has closed it already).
        if (auto a = weakActivity.lock())
            if (auto popover = std::dynamic_pointer_cast<UIPopoverController>(a->superViewController);
                popover && popover->isPopoverVisible())
                popover->dismissPopoverAnimated(true);
        // The presenter must still be showing this very sheet; otherwise the dismissal could hit
        // another screen that has taken its place.
        if (auto s = weakSheet.lock())
            if (auto presenter = s->presentingViewController(); presenter && presenter->presentedViewController() == s)
                s->dismissViewControllerAnimated_completion(true, nullptr);
        // The open-in activity is left out because its menu may still need the file after the
        // sheet is over; it has its own deleteFile flag for that.
        if (first && deleteFile && type != QXOpenInActivityType)
            QXShareSupport::removeShareFile(NSString::pathOfFileURL(first->absoluteString()));
        // Runs after the removal, so with deleteFile set the completion must not expect to read
        // the file.
        if (completion) completion(type, completed);
        // The activity holds what holds the sheet; once the sheet is over that link goes,
        // later, outside the sheet's own call.
        dispatch_async(dispatch_get_main_queue(), [weakActivity] {
            if (auto a = weakActivity.lock()) a->superViewController.reset();
        });
    });
    return sheet;
}

bool QXShareManager::presentTabletSheet(const std::vector<NSValueBox>& items, const QXOpenInActivityPtr& activity,
                                        CompletionHandler completion, bool deleteFile,
                                        const std::function<void(UIPopoverController&)>& present) {
    openInAppActivity_ = activity;
    auto sheet = makeSheet(items, activity, std::move(completion), deleteFile);
    activityPopoverController_ = UIPopoverController::initWithContentViewController(sheet);
    // Set before presenting, because the completion handler finds the popover to close through
    // this link. It also forms a reference cycle, which the handler cuts once the sheet is over.
    activity->superViewController = activityPopoverController_;
    activity->deleteFile = deleteFile;
    // Called right here, so the callers' functions may refer to their own arguments.
    present(*activityPopoverController_);
    return true;
}

void QXShareManager::
    presentActivityViewControllerWithItems_fromRect_inView_permittedArrowDirections_animated_completionHandler_deleteFile(
        const std::vector<NSValueBox>& items, CGRect rect, const UIViewPtr& view, unsigned arrowDirections,
        bool animated, CompletionHandler completion, bool deleteFile) {
    // While a popover is visible the request is dropped: the completion is not called and no file
    // is removed.
    if (activityPopoverController_ && activityPopoverController_->isPopoverVisible()) return;
    presentTabletSheet(items, QXOpenInActivity::initWithView_andRect(view, rect), std::move(completion), deleteFile,
                       [&](UIPopoverController& popover) {
                           popover.presentPopoverFromRect_inView_permittedArrowDirections_animated(
                               rect, view, arrowDirections, animated);
                       });
}

void QXShareManager::
    presentActivityViewControllerWithItems_onViewControler_fromBarButtonItem_permittedArrowDirections_animated_completionHandler_deleteFile(
        const std::vector<NSValueBox>& items, const UIViewControllerPtr& viewController,
        const UIBarButtonItemPtr& barButtonItem, unsigned arrowDirections, bool animated, CompletionHandler completion,
        bool deleteFile) {
    if (activityPopoverController_ && activityPopoverController_->isPopoverVisible()) return;
    // A missing controller only leaves the activity without a view; the popover is still anchored
    // to the button.
    UIViewPtr view = viewController ? viewController->view() : nullptr;
    presentTabletSheet(items, QXOpenInActivity::initWithView_andBarButtonItem(view, barButtonItem),
                       std::move(completion), deleteFile, [&](UIPopoverController& popover) {
                           popover.presentPopoverFromBarButtonItem_permittedArrowDirections_animated(
                               barButtonItem, arrowDirections, animated);
                       });
}

void QXShareManager::presentActivityViewControllerWithItems_onViewControler_completionHandler_deleteFile(
    const std::vector<NSValueBox>& items, const UIViewControllerPtr& viewController, CompletionHandler completion,
    bool deleteFile) {
    // Without a presenter nothing happens, and the completion is not called either.
    if (!viewController) return;
    auto activity = QXOpenInActivity::initWithView_andRect(viewController->view(), CGRectZero);
    openInAppActivity_ = activity;
    auto sheet = makeSheet(items, activity, std::move(completion), deleteFile);
    // Here the link leads to the sheet itself, not to a popover. The handler's cast to a popover
    // then yields null, and its second step dismisses the sheet through its presenter.
    activity->superViewController = sheet;
    activity->deleteFile = deleteFile;
    viewController->presentViewController_animated_completion(sheet, true, nullptr);
}

// Closes the activity popover and the open-in menu its activity may have opened. A sheet presented
// directly on a view controller is not closed here.
void QXShareManager::askPopoverControllerToDismissAnimated(bool animated) {
    if (activityPopoverController_) activityPopoverController_->dismissPopoverAnimated(animated);
    if (openInAppActivity_) openInAppActivity_->askDocumentInteractionControllerToDismissMenuAnimated(animated);
}

void QXShareManager::documentInteractionController_willBeginSendingToApplication(UIDocumentInteractionController*,
                                                                                const std::string&) {
    QXPAppLog("opening...");
}

void QXShareManager::documentInteractionController_didEndSendingToApplication(UIDocumentInteractionController* c,
                                                                             const std::string&) {
    QXPAppLog("sending...");
    // The last share copy goes only when the menu that ended was this manager's own for
    // that copy; a hand-over of any other file leaves it.
    if (!c || c != documentController_.get() || !sharedPath_) return;
    if (c->path() != *sharedPath_) return;
    QXShareSupport::removeShareFile(*sharedPath_);
    // Forgotten after the removal, so a second report for the same controller finds nothing left
    // to remove.
    sharedPath_.reset();
}

void QXShareManager::documentInteractionControllerDidDismissOpenInMenu(UIDocumentInteractionController*) {
    QXPAppLog("dismiss open menu...");
}

void QXShareManager::mailComposeController_didFinishWithResult_error(MFMailComposeViewController*,
                                                                     MFMailComposeResult result, const NSError&) {
    QXPAppLog("%s", QXShareSupport::mailResultText(result));
    // The composer is closed whatever the result, sent, cancelled or failed; the error is not
    // examined.
    if (presentedNavigationController_)
        presentedNavigationController_->dismissViewControllerAnimated_completion(true, nullptr);
}

int QXShareManager::numberOfPreviewItemsInPreviewController(QLPreviewController*) { return 1; }

std::string QXShareManager::previewController_previewItemAtIndex(QLPreviewController*, int) {
    // An empty string stands for no item, in case the controller asks before one was set or after
    // a reset.
    return previewItem_ ? previewItem_->localURL().absoluteString() : "";
}

void QXShareManager::printInteractionControllerWillStartJob(UIPrintInteractionController&) {
    QXPAppLog("-----print start");
}

void QXShareManager::printInteractionControllerWillDismissPrinterOptions(UIPrintInteractionController& c) {
    // The delegate is needed only for the current print screen; each new print request passes the
    // manager in again.
    c.setDelegate(nullptr);
}
