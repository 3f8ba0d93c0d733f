// QDShareManager: the navigation share manager. Mail, quick-look preview, printing and
// the open-in menu for share items, presented on the navigation controller its creator
// hands in. The photo list and the viewer each hold one for the screen's life.
//
// Each manager keeps to its own: the item of its own last preview, and the share copies
// it made itself (createFileForSharingWithName_fromURL). When one of its open-in
// controllers ends a hand-over to another application, the manager removes that
// controller's file only when it is one of its own copies; another manager's copy, the
// original file, a downloaded cloud file or a Photrail file are never removed.
//
// Thread safety: main thread only, as the controllers it starts.
#ifndef ZQE_APP_OUTPUT_QDSHAREMANAGER_H
#define ZQE_APP_OUTPUT_QDSHAREMANAGER_H

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "output/QXShareItem.h"
#include "share/MFMailComposeViewController.h"
#include "share/Print.h"
#include "share/QLPreviewController.h"
#include "share/UIDocumentInteractionController.h"
#include "uikit/UIViewController.h"

class QDShareManager : public NSObject,
                       public UIDocumentInteractionControllerDelegate,
                       public MFMailComposeViewControllerDelegate,
                       public QLPreviewControllerDataSource,
                       public UIPrintInteractionControllerDelegate {
public:
    // A manager presenting on `navigationController` (kept strongly).
    static std::shared_ptr<QDShareManager> initWithController(std::shared_ptr<UINavigationController> navigationController);
    explicit QDShareManager(std::shared_ptr<UINavigationController> navigationController);

    const std::shared_ptr<UINavigationController>& navigationController() const { return navigationController_; }
    const UIDocumentInteractionControllerPtr& documentController() const { return documentController_; }

    // The MIME type of the URL's extension through the uniform-type table; none when the
    // table has none.
    static std::optional<std::string> checkMimeType(const NSURL& url);

    void preview(const QXShareItemPtr& item);
    // The composer with one attachment per item that yields bytes (file URLs: the file;
    // asset URLs: the item's data; anything else: left out). Nothing is presented without
    // a mail transport or without any attachment.
    void sendEmail(const std::vector<QXShareItemPtr>& items);

    // The shared print controller set up for the item's file (job name: the URL's last
    // component, escapes kept; general output, long-edge duplex, page range shown).
    UIPrintInteractionController* getPrintControllerForShareItem(const QXShareItemPtr& item);
    void printItem(const QXShareItemPtr& item);
    void printItem_fromBarButtonItem(const QXShareItemPtr& item, const UIBarButtonItemPtr& barButtonItem);
    void printItem_fromRect_inView(const QXShareItemPtr& item, CGRect rect, const UIViewPtr& view);
    UIPrintInteractionController* getPrintControllerForView(const UIViewPtr& view);
    void printView(const UIViewPtr& view);
    void printView_FromBarButtonItem(const UIViewPtr& view, const UIBarButtonItemPtr& barButtonItem);
    void printView_FromRect_inView(const UIViewPtr& view, CGRect rect, const UIViewPtr& inView);

    // Whether some installed application opens the URL (a menu shown and closed at once).
    bool canOpenItemWithURL(const NSURL& url);
    // The open-in menu; false (and nothing shown) when no application opens the item.
    bool openDocumentIn(const QXShareItemPtr& item);
    bool openDocumentIn_FromRect(const QXShareItemPtr& item, CGRect rect);
    bool openDocumentIn_FromRect_inView(const QXShareItemPtr& item, CGRect rect, const UIViewPtr& view);
    bool openDocumentIn_FromBarButtonItem(const QXShareItemPtr& item, const UIBarButtonItemPtr& barButtonItem);

    // A copy of the file at `url` in the app's temporary folder under `fileName` (only its
    // last component, made safe), replacing one of that name; a failed copy is ignored.
    NSURL createFileForSharingWithName_fromURL(const std::string& fileName, const NSURL& url);
    // The copies this manager made that are still waiting for their hand-over.
    const std::set<std::string>& sharedFilePaths() const { return sharedPaths_; }

    // Platform callbacks.
    void documentInteractionController_willBeginSendingToApplication(UIDocumentInteractionController* c,
                                                                    const std::string& application) override;
    void documentInteractionController_didEndSendingToApplication(UIDocumentInteractionController* c,
                                                                 const std::string& application) override;
    void documentInteractionControllerDidDismissOpenInMenu(UIDocumentInteractionController* c) override;
    void mailComposeController_didFinishWithResult_error(MFMailComposeViewController* controller,
                                                         MFMailComposeResult result, const NSError& error) override;
    int numberOfPreviewItemsInPreviewController(QLPreviewController* c) override;
    std::string previewController_previewItemAtIndex(QLPreviewController* c, int index) override;
    void printInteractionControllerWillStartJob(UIPrintInteractionController& c) override;
    void printInteractionControllerWillDismissPrinterOptions(UIPrintInteractionController& c) override;

private:
    bool presentOpenIn(const QXShareItemPtr& item, const std::function<bool(UIDocumentInteractionController&)>& show);
    std::shared_ptr<QDShareManager> self();
    std::shared_ptr<UINavigationController> navigationController_;
    UIDocumentInteractionControllerPtr documentController_;
    QXShareItemPtr previewItem_;
    std::set<std::string> sharedPaths_;
};
using QDShareManagerPtr = std::shared_ptr<QDShareManager>;

// The parts of the mail and print set-up both share managers use.
namespace QXShareSupport {
// The attachment of one item: bytes, name and MIME type; none when the item yields no
// bytes (an asset URL without data, another scheme, an unreadable file).
struct Attachment {
    std::string data, name, mimeType;
};
std::optional<Attachment> attachmentForItem(const QXShareItem& item);
// Adds the attachments of `items` to `composer`; returns how many.
int addAttachments(MFMailComposeViewController& composer, const std::vector<QXShareItemPtr>& items);
// The console text of a composer result.
const char* mailResultText(MFMailComposeResult result);
UIPrintInteractionController* printControllerForItem(const QXShareItem& item,
                                                     const std::shared_ptr<UIPrintInteractionControllerDelegate>& d);
UIPrintInteractionController* printControllerForView(const UIViewPtr& view,
                                                     const std::shared_ptr<UIPrintInteractionControllerDelegate>& d);
// Removes `path` when it exists and is a file the share layer made (see
// QXShareItem_IsShareTemporaryFile); true when it was removed.
bool removeShareFile(const std::string& path);
// The share copy of `url` named `fileName` in the app's temporary folder; its path.
std::string makeShareCopy(const std::string& fileName, const NSURL& url);
}  // namespace QXShareSupport

#endif
