/*
 * Offers one shared file to other applications through the system's open-in menu, as an entry of
 * the share sheet. The two initialisers store where the menu will be anchored,
 * prepareWithActivityItems picks the URL and records whether it can be opened, and performActivity
 * closes the presenting popover or sheet before the menu comes up. fileURL, canPerformActivity and
 * docController carry the state from one step to the next. The end is reported through
 * activityDidFinish, on an early exit or once the menu is dismissed.
 */
#include "output/QXOpenInActivity.h"
#include "base/QXPAppStatus.h"

#include "base/QXPAppLog.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "output/QDShareManager.h"
#include "output/QXShareItem.h"
#include "output/QXShareManager.h"
#include "ui/QXAlertView.h"

namespace {

std::string signInText(const char* key) { return NSLocalizedStringFromTable(key, "SignIn", ""); }

}  // namespace

std::shared_ptr<QXOpenInActivity> QXOpenInActivity::initWithView_andRect(const UIViewPtr& view, CGRect rect) {
    auto activity = std::make_shared<QXOpenInActivity>();
    activity->superView = view;
    activity->rect = rect;
    return activity;
}

std::shared_ptr<QXOpenInActivity> QXOpenInActivity::initWithView_andBarButtonItem(const UIViewPtr& view,
                                                                                const UIBarButtonItemPtr& item) {
    auto activity = std::make_shared<QXOpenInActivity>();
    activity->superView = view;
    activity->barButtonItem = item;
    return activity;
}

std::string QXOpenInActivity::activityTitle() const { return signInText("STRING_OPENIN"); }

UIImagePtr QXOpenInActivity::activityImage() const { return UIImage::imageNamed("OpenInAppActivity"); }

// Items without a URL, or with one that is not a file URL, are left out of the count. One file
// plus a text gives 1 and is accepted; two files give 2 and are refused.
bool QXOpenInActivity::canPerformWithActivityItems(const std::vector<NSValueBox>& items) {
    int files = 0;
    for (const auto& item : items)
        if (auto url = QXShareItem_URLOfActivityItem(item); url && url->isFileURL()) ++files;
    return files == 1;
}

void QXOpenInActivity::prepareWithActivityItems(const std::vector<NSValueBox>& items) {
    // The first item that yields a URL settles the outcome and ends the loop. With no such item,
    // fileURL and canPerformActivity keep the values they had.
    for (const auto& item : items) {
        auto url = QXShareItem_URLOfActivityItem(item);
        if (!url) continue;
        if (QXShareManager::sharedManager()->canOpenItemWithURL_inView(*url, superView)) {
            fileURL = *url;
            canPerformActivity = true;
        } else {
            canPerformActivity = false;
        }
        return;
    }
}

void QXOpenInActivity::performActivity() {
    if (!superViewController) {
        activityDidFinish(true);
        return;
    }
    if (!canPerformActivity) {
        auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            signInText("STRING_UNABLE_FIND_APP_TITLE"), signInText("STRING_UNABLE_FIND_APP"), {},
            signInText("STRING_OK"), {});
        alert->show();
        activityDidFinish(true);
        return;
    }
    // The completion block below holds this pointer, so the activity stays alive until the sheet
    // has gone.
    auto me = std::static_pointer_cast<QXOpenInActivity>(shared_from_this());
    if (auto popover = std::dynamic_pointer_cast<UIPopoverController>(superViewController)) {
        popover->dismissPopoverAnimated(true);
        // UIKit does not make this delegate call when a popover is dismissed from code, so it is
        // made by hand for the popover's owner.
        if (auto d = popover->delegate()) d->popoverControllerDidDismissPopover(popover.get());
        openDocumentInteractionController();
        return;
    }
    if (auto sheet = std::dynamic_pointer_cast<UIViewController>(superViewController)) {
        // The menu waits for the completion, because it cannot be presented reliably while the
        // sheet is still going away.
        sheet->dismissViewControllerAnimated_completion(true, [me] { me->openDocumentInteractionController(); });
        return;
    }
    activityDidFinish(true);
}

void QXOpenInActivity::openDocumentInteractionController() {
    if (!fileURL) {
        activityDidFinish(true);
        return;
    }
    // Kept in a member because the interaction controller has to outlive this call while its menu
    // is on screen.
    docController = UIDocumentInteractionController::interactionControllerWithURL(fileURL->absoluteString());
    docController->setDelegate(std::static_pointer_cast<QXOpenInActivity>(shared_from_this()));
    bool shown = false;
    // A bar button anchors the menu on the iPad only. Without one the iPad uses the stored
    // rectangle, and a phone passes CGRectZero.
    if (QXPIsPad() && barButtonItem)
        shown = docController->presentOpenInMenuFromBarButtonItem_animated(barButtonItem, true);
    else
        shown = docController->presentOpenInMenuFromRect_inView_animated(QXPIsPad() ? rect : CGRectZero, superView, true);
    // No menu (the file's applications went away since the preparation): nothing will
    // dismiss one, so the activity ends here.
    if (!shown) activityDidFinish(true);
}

void QXOpenInActivity::askDocumentInteractionControllerToDismissMenuAnimated(bool animated) {
    if (docController) docController->dismissMenuAnimated(animated);
}

void QXOpenInActivity::documentInteractionController_didEndSendingToApplication(UIDocumentInteractionController* c,
                                                                               const std::string&) {
    // The file goes only once it was handed over, and only when it is this activity's.
    if (!fileURL || !deleteFile || !c || c != docController.get()) return;
    QXShareSupport::removeShareFile(NSString::pathOfFileURL(fileURL->absoluteString()));
}

// This is the regular end of an activity whose menu was shown; performActivity itself returns long
// before.
void QXOpenInActivity::documentInteractionControllerDidDismissOpenInMenu(UIDocumentInteractionController*) {
    activityDidFinish(true);
}
