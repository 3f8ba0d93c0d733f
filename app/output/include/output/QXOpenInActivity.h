// QXOpenInActivity: the app's own activity of the activity sheet, which hands one file
// to another application through the open-in menu. It is offered for exactly one file
// URL; preparing asks the document share manager whether any application opens it.
// Choosing it closes the sheet (the popover on tablets, the presented sheet otherwise)
// and shows the menu; when the file was handed over and the sheet was asked to delete
// it, the file is removed (only a file the share layer made itself); closing the menu
// finishes the activity.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_OUTPUT_QXOPENINACTIVITY_H
#define ZQE_APP_OUTPUT_QXOPENINACTIVITY_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/NSURLConnection.h"
#include "share/UIActivityViewController.h"
#include "share/UIDocumentInteractionController.h"
#include "uikit/UIPopoverController.h"

#define QXOpenInActivityType "com.norvel.openIn"

class QXOpenInActivity : public UIActivity, public UIDocumentInteractionControllerDelegate {
public:
    static std::shared_ptr<QXOpenInActivity> initWithView_andRect(const UIViewPtr& view, CGRect rect);
    static std::shared_ptr<QXOpenInActivity> initWithView_andBarButtonItem(const UIViewPtr& view,
                                                                         const UIBarButtonItemPtr& item);

    std::string activityType() const override { return QXOpenInActivityType; }
    std::string activityTitle() const override;
    UIImagePtr activityImage() const override;
    bool canPerformWithActivityItems(const std::vector<NSValueBox>& items) override;
    void prepareWithActivityItems(const std::vector<NSValueBox>& items) override;
    void performActivity() override;
    void openDocumentInteractionController();
    void askDocumentInteractionControllerToDismissMenuAnimated(bool animated);

    void documentInteractionController_didEndSendingToApplication(UIDocumentInteractionController* c,
                                                                 const std::string& application) override;
    void documentInteractionControllerDidDismissOpenInMenu(UIDocumentInteractionController* c) override;

    // Fields.
    CGRect rect = CGRectZero;
    UIViewPtr superView;
    // What holds the sheet: a UIPopoverController (tablet forms) or the
    // UIActivityViewController (phone form).
    std::shared_ptr<NSObject> superViewController;
    bool canPerformActivity = false;
    bool deleteFile = false;
    std::optional<NSURL> fileURL;
    UIBarButtonItemPtr barButtonItem;
    UIDocumentInteractionControllerPtr docController;
};
using QXOpenInActivityPtr = std::shared_ptr<QXOpenInActivity>;

#endif
