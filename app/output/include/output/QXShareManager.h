// QXShareManager: the process-wide document share manager. The navigation share
// manager's services (preview, mail, print, open-in) presented on any view controller or
// view the caller names, and the activity sheet for a list of items with the app's
// open-in activity.
//
// Clean-up: with the delete flag, a sheet that ends in anything but the open-in activity
// (a cancel included) removes the file of its first item; the open-in activity removes it
// after the hand-over. The end of an open-in hand-over of this manager's own menu removes
// its last share copy only when that menu was for the copy. Every removal is limited to
// files the share layer made (exports in the system temporary folder, share copies in
// the app's), so downloaded cloud files and Photrail files are never removed.
//
// Thread safety: sharedManager may be called from any thread; everything else on the
// main thread.
#ifndef ZQE_APP_OUTPUT_QXSHAREMANAGER_H
#define ZQE_APP_OUTPUT_QXSHAREMANAGER_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/QDShareManager.h"
#include "output/QXOpenInActivity.h"
#include "output/QXShareItem.h"
#include "share/UIActivityViewController.h"
#include "uikit/UIPopoverController.h"

class QXShareManager : public NSObject,
                       public UIDocumentInteractionControllerDelegate,
                       public MFMailComposeViewControllerDelegate,
                       public QLPreviewControllerDataSource,
                       public UIPrintInteractionControllerDelegate {
public:
    // The chosen activity type (empty when cancelled) and whether it completed.
    using CompletionHandler = std::function<void(const std::string& activityType, bool completed)>;

    static std::shared_ptr<QXShareManager> sharedManager();

    static std::optional<std::string> checkMimeType(const NSURL& url) { return QDShareManager::checkMimeType(url); }
    void preview_presentedOnViewController(const QXShareItemPtr& item, const UIViewControllerPtr& viewController);
    void sendEmail_presentedOnViewController(const std::vector<QXShareItemPtr>& items,
                                             const UIViewControllerPtr& viewController);

    UIPrintInteractionController* getPrintControllerForShareItem(const QXShareItemPtr& item);
    void printItem(const QXShareItemPtr& item);
    void printItem_fromBarButtonItem(const QXShareItemPtr& item, const UIBarButtonItemPtr& barButtonItem);
    void printItem_fromRect_inView(const QXShareItemPtr& item, CGRect rect, const UIViewPtr& view);
    UIPrintInteractionController* getPrintControllerForView(const UIViewPtr& view);
    void printView(const UIViewPtr& view);
    void printView_fromBarButtonItem(const UIViewPtr& view, const UIBarButtonItemPtr& barButtonItem);
    void printView_fromRect_inView(const UIViewPtr& view, CGRect rect, const UIViewPtr& inView);

    bool canOpenItemWithURL_inView(const NSURL& url, const UIViewPtr& view);
    bool openDocumentIn_inView(const QXShareItemPtr& item, const UIViewPtr& view);
    bool openDocumentIn_fromRect_inView(const QXShareItemPtr& item, CGRect rect, const UIViewPtr& view);
    bool openDocumentIn_fromBarButtonItem(const QXShareItemPtr& item, const UIBarButtonItemPtr& barButtonItem);
    NSURL createFileForSharingWithName_fromURL(const std::string& fileName, const NSURL& url);
    void askDocumentInteractionControllerToDismissMenuAnimated(bool animated);

    // Tablet forms: the sheet in a popover (refused while the last one is visible; the
    // completion is then never called).
    void presentActivityViewControllerWithItems_fromRect_inView_permittedArrowDirections_animated_completionHandler_deleteFile(
        const std::vector<NSValueBox>& items, CGRect rect, const UIViewPtr& view, unsigned arrowDirections,
        bool animated, CompletionHandler completion, bool deleteFile);
    void presentActivityViewControllerWithItems_onViewControler_fromBarButtonItem_permittedArrowDirections_animated_completionHandler_deleteFile(
        const std::vector<NSValueBox>& items, const UIViewControllerPtr& viewController,
        const UIBarButtonItemPtr& barButtonItem, unsigned arrowDirections, bool animated,
        CompletionHandler completion, bool deleteFile);
    // Phone form: presented modally by the view controller.
    void presentActivityViewControllerWithItems_onViewControler_completionHandler_deleteFile(
        const std::vector<NSValueBox>& items, const UIViewControllerPtr& viewController, CompletionHandler completion,
        bool deleteFile);
    void askPopoverControllerToDismissAnimated(bool animated);

    // Fields.
    const UIDocumentInteractionControllerPtr& documentController() const { return documentController_; }
    const std::optional<std::string>& sharedPath() const { return sharedPath_; }
    const QXShareItemPtr& previewItem() const { return previewItem_; }
    UIViewControllerPtr presentedNavigationController() const { return presentedNavigationController_; }
    const UIPopoverControllerPtr& activityPopoverController() const { return activityPopoverController_; }
    const QXOpenInActivityPtr& openInAppActivity() const { return openInAppActivity_; }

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

    // Tests: drops what the last share left held (the manager itself lives on).
    void resetForTesting();

private:
    UIActivityViewControllerPtr makeSheet(const std::vector<NSValueBox>& items, const QXOpenInActivityPtr& activity,
                                          CompletionHandler completion, bool deleteFile);
    bool presentOpenIn(const QXShareItemPtr& item,
                       const std::function<bool(UIDocumentInteractionController&)>& show);
    bool presentTabletSheet(const std::vector<NSValueBox>& items, const QXOpenInActivityPtr& activity,
                            CompletionHandler completion, bool deleteFile,
                            const std::function<void(UIPopoverController&)>& present);
    std::shared_ptr<QXShareManager> self();

    UIDocumentInteractionControllerPtr documentController_;
    std::optional<std::string> sharedPath_;
    QXShareItemPtr previewItem_;
    UIViewControllerPtr presentedNavigationController_;
    UIPopoverControllerPtr activityPopoverController_;
    QXOpenInActivityPtr openInAppActivity_;
};
using QXShareManagerPtr = std::shared_ptr<QXShareManager>;

#endif
