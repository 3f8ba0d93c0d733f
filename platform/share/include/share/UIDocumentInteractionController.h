// Open-in for one file: the menu lists the desktop's applications for the file's type
// (share/OpenIn.h, GIO's list) as an action sheet beside a rectangle or a bar item. The
// present calls answer whether any application could open the file (no menu otherwise).
// Choosing one tells the delegate will-begin, launches the application with the file,
// then did-end; every way the menu goes away tells did-dismiss-menu once.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_SHARE_UIDOCUMENTINTERACTIONCONTROLLER_H
#define ZQE_PLATFORM_SHARE_UIDOCUMENTINTERACTIONCONTROLLER_H

#include <memory>
#include <string>
#include <vector>

#include "share/OpenIn.h"
#include "uikit/UIAlertView.h"
#include "uikit/UIViewController.h"

class UIDocumentInteractionController;

class UIDocumentInteractionControllerDelegate {
public:
    virtual ~UIDocumentInteractionControllerDelegate() = default;
    virtual void documentInteractionController_willBeginSendingToApplication(UIDocumentInteractionController* c,
                                                                            const std::string& application) {
        (void)c;
        (void)application;
    }
    virtual void documentInteractionController_didEndSendingToApplication(UIDocumentInteractionController* c,
                                                                         const std::string& application) {
        (void)c;
        (void)application;
    }
    virtual void documentInteractionControllerDidDismissOpenInMenu(UIDocumentInteractionController* c) { (void)c; }
};

class UIDocumentInteractionController : public NSObject, public UIActionSheetDelegate {
public:
    // `url`: a path or a file URL.
    static std::shared_ptr<UIDocumentInteractionController> interactionControllerWithURL(const std::string& url);
    explicit UIDocumentInteractionController(std::string path);

    const std::string& path() const { return path_; }
    std::shared_ptr<UIDocumentInteractionControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UIDocumentInteractionControllerDelegate> d) { delegate_ = std::move(d); }

    bool presentOpenInMenuFromRect_inView_animated(CGRect rect, const UIViewPtr& view, bool animated);
    bool presentOpenInMenuFromBarButtonItem_animated(const UIBarButtonItemPtr& item, bool animated);
    void dismissMenuAnimated(bool animated);
    bool isMenuVisible() const { return sheet_ != nullptr; }
    // The applications the menu offers (in its order) and the last launch error.
    const std::vector<OpenInApplication>& menuApplications() const { return apps_; }
    const NSError& lastError() const { return error_; }

    void actionSheet_clickedButtonAtIndex(UIActionSheet* s, int index) override;
    void actionSheet_didDismissWithButtonIndex(UIActionSheet* s, int index) override;

private:
    bool prepareMenu();
    std::string path_;
    std::vector<OpenInApplication> apps_;
    std::shared_ptr<UIActionSheet> sheet_;
    std::weak_ptr<UIDocumentInteractionControllerDelegate> delegate_;
    NSError error_;
};
using UIDocumentInteractionControllerPtr = std::shared_ptr<UIDocumentInteractionController>;

#endif
