/*
 * Runs the preview, mail, print and open-in sheets for share items, with a navigation controller
 * as the presenter of the preview and mail sheets. The QXShareSupport functions keep no state of
 * their own: they turn an item into an attachment or a configured print controller, and they make
 * and remove share copies. The QDShareManager methods call them, pass the manager itself as
 * delegate and put the result on screen, after which the platform's callbacks finish the work.
 * Between those two moments the manager holds the previewed item, the current open-in controller
 * and the paths of the copies it made. A copy made by createFileForSharingWithName_fromURL is
 * removed when an open-in hand-over of that same path ends.
 */
#include "output/QDShareManager.h"

#include "base/QXPAppLog.h"
#include "cloud/QXFilePathManager.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "share/UIViewPrintFormatter.h"
#include "share/UTType.h"

namespace {

constexpr const char* kFileScheme = "file://";
constexpr const char* kAssetScheme = "assets-library://";

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string filePathOf(const NSURL& url) { return NSString::pathOfFileURL(url.absoluteString()); }

// The last path component of a URL's text, as it is written (escapes kept).
std::string lastComponentOfText(const std::string& text) {
    std::string s = text;
    if (const auto cut = s.find_first_of("?#"); cut != std::string::npos) s.resize(cut);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

namespace QXShareSupport {

// The scheme decides where the bytes come from: a file URL is read from disk, even if the item
// also carries data, and a library asset uses the data the item was given. Any other scheme, an
// unreadable file or an asset without data gives no attachment.
std::optional<Attachment> attachmentForItem(const QXShareItem& item) {
    const std::string& text = item.localURL().absoluteString();
    std::optional<std::string> bytes;
    if (startsWith(text, kFileScheme))
        bytes = NSData_dataWithContentsOfFile(filePathOf(item.localURL()));
    else if (startsWith(text, kAssetScheme))
        bytes = item.data();
    if (!bytes) return std::nullopt;
    Attachment a;
    a.data = std::move(*bytes);
    if (item.fileName()) {
        a.name = *item.fileName();
    } else {
        // The unescaped component is used only when the decoding succeeds, so "b%20c" becomes "b
        // c". Text with broken escapes keeps its written form, so the attachment still gets a
        // name.
        bool ok = false;
        const std::string component = lastComponentOfText(text);
        a.name = NSString::stringByReplacingPercentEscapesUsingEncoding(component, &ok);
        if (!ok) a.name = component;
    }
    // A type the table does not know still travels, as plain bytes.
    a.mimeType = item.mimetype() ? *item.mimetype()
                                 : QDShareManager::checkMimeType(item.localURL()).value_or("application/octet-stream");
    return a;
}

// Null items and items without bytes are skipped, so one bad item does not stop the others. The
// returned count covers only what was really attached: with one null, one unreadable and one good
// item it is 1. sendEmail relies on this to avoid showing a composer with nothing in it.
int addAttachments(MFMailComposeViewController& composer, const std::vector<QXShareItemPtr>& items) {
    int count = 0;
    for (const auto& item : items) {
        if (!item) continue;
        auto a = attachmentForItem(*item);
        if (!a) continue;
        composer.addAttachmentData_mimeType_fileName(std::move(a->data), std::move(a->mimeType), std::move(a->name));
        ++count;
    }
    return count;
}

const char* mailResultText(MFMailComposeResult result) {
    switch (result) {
        case MFMailComposeResultCancelled: return "Result: canceled";
        case MFMailComposeResultSaved: return "Result: saved";
        case MFMailComposeResultSent: return "Result: sent";
        case MFMailComposeResultFailed: return "Result: failed";
    }
    // Reached only by a value outside the four cases above.
    return "Result: not sent";
}

// The platform has one shared print controller, so each call here overwrites the delegate, print
// info and item left by the previous job. Null comes back when there is no such controller, and
// callers must check for it.
UIPrintInteractionController* printControllerForItem(const QXShareItem& item,
                                                     const std::shared_ptr<UIPrintInteractionControllerDelegate>& d) {
    const std::string bytes = NSData_dataWithContentsOfFile(filePathOf(item.localURL())).value_or("");
    UIPrintInteractionController* controller = UIPrintInteractionController::sharedPrintController();
    if (!controller) return nullptr;
    controller->setDelegate(d);
    UIPrintInfo info = UIPrintInfo::printInfo();
    info.outputType = UIPrintInfoOutputGeneral;
    info.jobName = lastComponentOfText(item.localURL().absoluteString());
    info.duplex = UIPrintInfoDuplexLongEdge;
    controller->setPrintInfo(info);
    controller->setShowsPageRange(true);
    // The answer is only logged; it does not decide whether the controller is returned.
    QXPAppLog("can print: %d", UIPrintInteractionController::canPrintData(bytes) ? 1 : 0);
    controller->setPrintingItem(bytes);
    return controller;
}

// Sets up the same shared controller as printControllerForItem, but the content comes from the
// view's print formatter instead of a file's bytes, and no job name is set.
UIPrintInteractionController* printControllerForView(const UIViewPtr& view,
                                                     const std::shared_ptr<UIPrintInteractionControllerDelegate>& d) {
    UIPrintInteractionController* controller = UIPrintInteractionController::sharedPrintController();
    if (!controller) return nullptr;
    controller->setDelegate(d);
    UIPrintInfo info = UIPrintInfo::printInfo();
    info.outputType = UIPrintInfoOutputGeneral;
    info.duplex = UIPrintInfoDuplexLongEdge;
    controller->setPrintInfo(info);
    controller->setShowsPageRange(true);
    controller->setPrintFormatter(UIView_viewPrintFormatter(view));
    return controller;
}

// Returns true only when a file was really deleted. An empty path or a file that is already gone
// returns false without a log line; an existing file outside the share folders is left alone and
// logged.
bool removeShareFile(const std::string& path) {
    auto& files = NSFileManager::defaultManager();
    if (path.empty() || !files.fileExistsAtPath(path)) return false;
    if (!QXShareItem_IsShareTemporaryFile(path)) {
        QXPAppLog("not removed, not a file of the share layer: %@", path);
        return false;
    }
    NSError error;
    return files.removeItemAtPath_error(path, &error);
}

std::string makeShareCopy(const std::string& fileName, const NSURL& url) {
    // The name comes from a record or a caller: only its last component, made safe.
    const std::string path =
        NSString::stringByAppendingPathComponent(QXFilePathManager::getCopiesDirectory(), safeFileNameComponent(fileName));
    auto& files = NSFileManager::defaultManager();
    NSError error;
    // Copying fails if the destination exists, so an earlier copy of the same name is deleted
    // first. Two sources shared under one name therefore use one path, and the later one replaces
    // the earlier.
    if (files.fileExistsAtPath(path)) files.removeItemAtPath_error(path, &error);
    if (!files.copyItemAtPath_toPath_error(filePathOf(url), path, &error))
        QXPAppLog("share copy failed: %@", error.localizedDescription);
    return path;
}

}  // namespace QXShareSupport

std::shared_ptr<QDShareManager> QDShareManager::initWithController(
    std::shared_ptr<UINavigationController> navigationController) {
    return std::make_shared<QDShareManager>(std::move(navigationController));
}

QDShareManager::QDShareManager(std::shared_ptr<UINavigationController> navigationController)
    : navigationController_(std::move(navigationController)) {}

// Needs the manager to be owned by a shared_ptr, as initWithController makes it. It cannot be used
// in the constructor, where shared_from_this has no owner yet.
std::shared_ptr<QDShareManager> QDShareManager::self() {
    return std::static_pointer_cast<QDShareManager>(shared_from_this());
}

// Works in two steps, from extension to type identifier and from identifier to MIME type: "jpg"
// leads to "public.jpeg" and then "image/jpeg". Only the name is looked at, never the content. The
// result is empty when the identifier has no MIME type, so callers need a fallback, as
// attachmentForItem has.
std::optional<std::string> QDShareManager::checkMimeType(const NSURL& url) {
    const std::string extension = NSString::pathExtension(url.path());
    const std::string identifier = UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, extension);
    auto mime = UTTypeCopyPreferredTagWithClass(identifier, kUTTagClassMIMEType);
    QXPAppLog("mime type: %@", mime.value_or("(none)"));
    return mime;
}

void QDShareManager::preview(const QXShareItemPtr& item) {
    // Stored before the controller is shown, because the controller asks for the item later
    // through previewController_previewItemAtIndex.
    previewItem_ = item;
    auto controller = std::make_shared<QLPreviewController>();
    controller->setDataSource(self());
    controller->setCurrentPreviewItemIndex(0);
    if (navigationController_) navigationController_->presentViewController_animated_completion(controller, true, nullptr);
}

void QDShareManager::sendEmail(const std::vector<QXShareItemPtr>& items) {
    if (!MFMailComposeViewController::canSendMail()) {
        QXPAppLog("No email account");
        return;
    }
    if (items.empty()) return;
    auto composer = std::make_shared<MFMailComposeViewController>();
    composer->setMailComposeDelegate(self());
    // The attachments are added before the sheet is presented, and the composer is simply dropped
    // when none could be made.
    if (QXShareSupport::addAttachments(*composer, items) > 0 && navigationController_)
        navigationController_->presentViewController_animated_completion(composer, true, nullptr);
}

// A null item gives a null controller, which makes the three printItem forms below do nothing.
UIPrintInteractionController* QDShareManager::getPrintControllerForShareItem(const QXShareItemPtr& item) {
    return item ? QXShareSupport::printControllerForItem(*item, self()) : nullptr;
}

void QDShareManager::printItem(const QXShareItemPtr& item) {
    if (auto* c = getPrintControllerForShareItem(item)) c->presentAnimated_completionHandler(true, nullptr);
}

void QDShareManager::printItem_fromBarButtonItem(const QXShareItemPtr& item, const UIBarButtonItemPtr& barButtonItem) {
    if (auto* c = getPrintControllerForShareItem(item))
        c->presentFromBarButtonItem_animated_completionHandler(barButtonItem, true, nullptr);
}

void QDShareManager::printItem_fromRect_inView(const QXShareItemPtr& item, CGRect rect, const UIViewPtr& view) {
    if (auto* c = getPrintControllerForShareItem(item))
        c->presentFromRect_inView_animated_completionHandler(rect, view, true, nullptr);
}

UIPrintInteractionController* QDShareManager::getPrintControllerForView(const UIViewPtr& view) {
    return QXShareSupport::printControllerForView(view, self());
}

void QDShareManager::printView(const UIViewPtr& view) {
    if (auto* c = getPrintControllerForView(view)) c->presentAnimated_completionHandler(true, nullptr);
}

void QDShareManager::printView_FromBarButtonItem(const UIViewPtr& view, const UIBarButtonItemPtr& barButtonItem) {
    if (auto* c = getPrintControllerForView(view))
        c->presentFromBarButtonItem_animated_completionHandler(barButtonItem, true, nullptr);
}

void QDShareManager::printView_FromRect_inView(const UIViewPtr& view, CGRect rect, const UIViewPtr& inView) {
    if (auto* c = getPrintControllerForView(view))
        c->presentFromRect_inView_animated_completionHandler(rect, inView, true, nullptr);
}

// Finds out whether some application can open the URL by really presenting the menu, without
// animation, and closing it at once. The probe stays in a local variable, so its dismissal does
// not match documentController_ and cannot clear a menu that is in use. Without a navigation
// controller there is no view to try it in, and the answer is false.
bool QDShareManager::canOpenItemWithURL(const NSURL& url) {
    auto probe = UIDocumentInteractionController::interactionControllerWithURL(url.absoluteString());
    if (!probe || !navigationController_) return false;
    probe->setDelegate(self());
    const bool answer = probe->presentOpenInMenuFromRect_inView_animated(CGRectZero, navigationController_->view(), false);
    probe->dismissMenuAnimated(false);
    return answer;
}

// Common path of the open-in forms, which differ only in the anchor that `show` uses. The
// controller is kept in documentController_ because it must outlive this call while its menu is on
// screen; a new call replaces the one before. `show` runs before this returns, so the callers'
// lambdas may capture their arguments by reference.
bool QDShareManager::presentOpenIn(const QXShareItemPtr& item,
                                   const std::function<bool(UIDocumentInteractionController&)>& show) {
    if (!item) return false;
    documentController_ = UIDocumentInteractionController::interactionControllerWithURL(item->localURL().absoluteString());
    if (!documentController_) return false;
    documentController_->setDelegate(self());
    return show(*documentController_);
}

bool QDShareManager::openDocumentIn(const QXShareItemPtr& item) { return openDocumentIn_FromRect(item, CGRectZero); }

bool QDShareManager::openDocumentIn_FromRect(const QXShareItemPtr& item, CGRect rect) {
    if (!navigationController_) return false;
    return openDocumentIn_FromRect_inView(item, rect, navigationController_->view());
}

bool QDShareManager::openDocumentIn_FromRect_inView(const QXShareItemPtr& item, CGRect rect, const UIViewPtr& view) {
    return presentOpenIn(item, [&](UIDocumentInteractionController& c) {
        return c.presentOpenInMenuFromRect_inView_animated(rect, view, true);
    });
}

bool QDShareManager::openDocumentIn_FromBarButtonItem(const QXShareItemPtr& item, const UIBarButtonItemPtr& barButtonItem) {
    return presentOpenIn(item, [&](UIDocumentInteractionController& c) {
        return c.presentOpenInMenuFromBarButtonItem_animated(barButtonItem, true);
    });
}

NSURL QDShareManager::createFileForSharingWithName_fromURL(const std::string& fileName, const NSURL& url) {
    const std::string path = QXShareSupport::makeShareCopy(fileName, url);
    // Recorded so that the end of a hand-over can recognise the file as this manager's copy; a
    // file that is not in this set is not removed there.
    sharedPaths_.insert(path);
    return NSURL::fileURLWithPath(path);
}

void QDShareManager::documentInteractionController_willBeginSendingToApplication(UIDocumentInteractionController*,
                                                                                const std::string&) {
    QXPAppLog("opening...");
}

void QDShareManager::documentInteractionController_didEndSendingToApplication(UIDocumentInteractionController* c,
                                                                             const std::string&) {
    QXPAppLog("sending...");
    // Only the copy this manager made for the file that was just handed over.
    if (!c) return;
    // The lookup uses the path of the controller that reports, not documentController_, so it
    // still works if the menu's dismissal has already cleared that field.
    auto mine = sharedPaths_.find(c->path());
    if (mine == sharedPaths_.end()) return;
    // The file is removed before the entry is erased, because the path passed is the string inside
    // the entry. The entry goes even if the removal fails.
    QXShareSupport::removeShareFile(*mine);
    sharedPaths_.erase(mine);
}

void QDShareManager::documentInteractionControllerDidDismissOpenInMenu(UIDocumentInteractionController* c) {
    // Only the current menu's controller is released; a report from the probe of
    // canOpenItemWithURL or from a replaced controller changes nothing. `c` may be destroyed by
    // the reset, so it must not be used after it.
    if (c && documentController_.get() == c) {
        documentController_->setDelegate({});
        documentController_.reset();
    }
    QXPAppLog("dismiss open menu...");
}

void QDShareManager::mailComposeController_didFinishWithResult_error(MFMailComposeViewController*,
                                                                     MFMailComposeResult result, const NSError&) {
    QXPAppLog("%s", QXShareSupport::mailResultText(result));
    // The composer is closed whatever the result, a failed send included.
    if (navigationController_) navigationController_->dismissViewControllerAnimated_completion(true, nullptr);
}

int QDShareManager::numberOfPreviewItemsInPreviewController(QLPreviewController*) { return 1; }

// The index is ignored because the count above is fixed at one. Without a stored item the answer
// is an empty string.
std::string QDShareManager::previewController_previewItemAtIndex(QLPreviewController*, int) {
    return previewItem_ ? previewItem_->localURL().absoluteString() : "";
}

void QDShareManager::printInteractionControllerWillStartJob(UIPrintInteractionController&) {
    QXPAppLog("-----print start");
}

void QDShareManager::printInteractionControllerWillDismissPrinterOptions(UIPrintInteractionController& c) {
    // The controller is shared, so the manager detaches itself here; the next print sets its
    // delegate again while configuring the controller.
    c.setDelegate(nullptr);
}
