// The sharing sheet: the activities that can work on the items (the application's own,
// given to it, then the built-in ones that can), one button each, and Cancel. Items are
// text, data (NSData) and URLs (NSURLObject); the built-in activities take files by
// their file URLs, as the platform's do:
//   - Mail: text as the body, data and files as attachments (a file under its own name,
//     its MIME type from its extension), through the compose sheet and the installed
//     mail transport;
//   - Print: the pictures among the items, a page each, through the printer options
//     sheet (a printer, or Save as PDF);
//   - Save Image: the pictures among the items into the device's photo library, their
//     bytes as stored.
// A file is offered to them only when it is a regular file of at most 64 MiB; a picture
// is data that decodes as an image or a file whose extension names an image type and
// whose header decodes.
// Choosing one prepares it with the items and performs it; the activity calls
// activityDidFinish(completed) when done (at once, or after a sheet of its own, which
// goes over this one; a sheet shown in a popover closes the popover first and the
// activity's sheet goes over the application's screen), and the sheet's completion
// handler hears the activity's type and
// whether it completed. Cancel hears an empty type and false, and so does a sheet that
// leaves the screen with no activity chosen (a popover closed by a tap beside it). The
// presenter dismisses the sheet (on tablets it is shown in a popover).
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_SHARE_UIACTIVITYVIEWCONTROLLER_H
#define ZQE_PLATFORM_SHARE_UIACTIVITYVIEWCONTROLLER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NSValueBox.h"
#include "uikit/UIImage.h"
#include "uikit/UIViewController.h"

#define UIActivityTypeMail "com.apple.UIKit.activity.Mail"
#define UIActivityTypePrint "com.apple.UIKit.activity.Print"
#define UIActivityTypeSaveToCameraRoll "com.apple.UIKit.activity.SaveToCameraRoll"

class UIActivityViewController;

// An activity; the application's own subclass it (type, title, image, the three steps).
class UIActivity : public NSObject {
public:
    virtual std::string activityType() const = 0;
    virtual std::string activityTitle() const = 0;
    virtual UIImagePtr activityImage() const { return nullptr; }
    virtual bool canPerformWithActivityItems(const std::vector<NSValueBox>& items) = 0;
    virtual void prepareWithActivityItems(const std::vector<NSValueBox>& items) { (void)items; }
    // Does the work, or shows a controller of its own (activityViewController); either way
    // ends with activityDidFinish.
    virtual void performActivity() { activityDidFinish(true); }
    virtual UIViewControllerPtr activityViewController() { return nullptr; }
    // Tells the sheet that showed this activity that it is done.
    void activityDidFinish(bool completed);

private:
    friend class UIActivityViewController;
    std::weak_ptr<UIActivityViewController> sheet_;
};
using UIActivityPtr = std::shared_ptr<UIActivity>;

class UIActivityViewController : public UIViewController {
public:
    using CompletionHandler = std::function<void(const std::string& activityType, bool completed)>;

    UIActivityViewController(std::vector<NSValueBox> items, std::vector<UIActivityPtr> applicationActivities);
    static std::shared_ptr<UIActivityViewController> initWithActivityItems_applicationActivities(
        std::vector<NSValueBox> items, std::vector<UIActivityPtr> applicationActivities) {
        return std::make_shared<UIActivityViewController>(std::move(items), std::move(applicationActivities));
    }

    void setCompletionHandler(CompletionHandler h) { completion_ = std::move(h); }
    void setExcludedActivityTypes(std::vector<std::string> types) { excluded_ = std::move(types); }
    // The activities offered, in order (the application's first, then mail, print and
    // save image).
    std::vector<UIActivityPtr> availableActivities();
    // Chooses one of availableActivities() as a tap on its button would.
    void chooseActivity(const UIActivityPtr& activity);
    void cancel();

    void loadView() override;
    void viewWillLayoutSubviews() override;
    // Dark text on the sheet's light page when it lies under the status bar.
    UIStatusBarStyle preferredStatusBarStyle() const override { return UIStatusBarStyleDefault; }
    // Presented (a phone), the sheet rises from the foot over the screen it shares from.
    bool presentsAsPanelAtTheFoot() const override { return true; }
    void viewDidDisappear(bool animated) override;

private:
    friend class UIActivity;
    UIViewPtr rows_;  // the activities' buttons (and Cancel outside a popover), below a status bar they would sit under
    void activityFinished(UIActivity* activity, bool completed);
    std::vector<NSValueBox> items_;
    std::vector<UIActivityPtr> own_, builtIn_;
    std::vector<std::string> excluded_;
    CompletionHandler completion_;
    UIActivityPtr running_;
    // Who shows the running activity's own controller: this sheet, or, when the sheet was
    // in a popover, the application's screen.
    std::weak_ptr<UIViewController> activityPresenter_;
    bool done_ = false;
};
using UIActivityViewControllerPtr = std::shared_ptr<UIActivityViewController>;

#endif
