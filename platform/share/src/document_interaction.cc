// Open-in menus.
#include "foundation/NSString.h"
#include "share/UIDocumentInteractionController.h"

// Offers a file to other applications through an action sheet and launches the one that is tapped.
// Both present methods go through prepareMenu, which looks up the applications for the file's type
// and adds the buttons in the order of apps_, so a button index is also an index into apps_. A tap
// launches the application between two delegate calls, and the dismissal callback drops the sheet
// and tells the delegate. The controller has to be owned by a shared_ptr, since it calls
// shared_from_this.
std::shared_ptr<UIDocumentInteractionController> UIDocumentInteractionController::interactionControllerWithURL(
    const std::string& url) {
    return std::make_shared<UIDocumentInteractionController>(NSString::pathOfFileURL(url));
}

UIDocumentInteractionController::UIDocumentInteractionController(std::string path) : path_(std::move(path)) {}

// The menu: one button per application, then Cancel. False, and no menu, without any.
bool UIDocumentInteractionController::prepareMenu() {
    if (sheet_) dismissMenuAnimated(false);
    apps_ = OpenIn_ApplicationsForType(OpenIn_MimeTypeForFile(path_));
    if (apps_.empty()) return false;
    sheet_ = std::make_shared<UIActionSheet>();
    sheet_->setDelegate(std::static_pointer_cast<UIDocumentInteractionController>(shared_from_this()));
    for (auto& app : apps_) sheet_->addButtonWithTitle(app.name);
    // Cancel is added last, so its index equals apps_.size(): three applications take 0 to 2 and
    // Cancel is 3, which the click handler's range check turns away.
    sheet_->setCancelButtonIndex(sheet_->addButtonWithTitle("Cancel"));
    return true;
}

bool UIDocumentInteractionController::presentOpenInMenuFromRect_inView_animated(CGRect rect, const UIViewPtr& view,
                                                                                bool animated) {
    if (!prepareMenu()) return false;
    sheet_->showFromRect_inView_animated(rect, view, animated);
    return true;
}

bool UIDocumentInteractionController::presentOpenInMenuFromBarButtonItem_animated(const UIBarButtonItemPtr& item,
                                                                                 bool animated) {
    if (!prepareMenu()) return false;
    sheet_->showFromBarButtonItem_animated(item, animated);
    return true;
}

void UIDocumentInteractionController::dismissMenuAnimated(bool animated) {
    if (sheet_) sheet_->dismissWithClickedButtonIndex_animated(sheet_->cancelButtonIndex(), animated);
}

void UIDocumentInteractionController::actionSheet_clickedButtonAtIndex(UIActionSheet*, int index) {
    if (index < 0 || index >= static_cast<int>(apps_.size())) return;
    auto keep = shared_from_this();
    // A copy, because the delegate may open the menu again and so replace apps_ while the
    // identifier is still needed.
    const OpenInApplication app = apps_[static_cast<size_t>(index)];
    if (auto d = delegate()) d->documentInteractionController_willBeginSendingToApplication(this, app.identifier);
    // Cleared so that an error from an earlier launch is not taken for this one's.
    error_ = NSError();
    OpenIn_Launch(app.identifier, path_, &error_);
    if (auto d = delegate()) d->documentInteractionController_didEndSendingToApplication(this, app.identifier);
}

void UIDocumentInteractionController::actionSheet_didDismissWithButtonIndex(UIActionSheet*, int) {
    auto keep = shared_from_this();
    sheet_.reset();
    if (auto d = delegate()) d->documentInteractionControllerDidDismissOpenInMenu(this);
}
