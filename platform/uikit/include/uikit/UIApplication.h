// The application object: lifecycle and its delegate, windows and the key window, the
// status bar, outgoing URLs, background tasks, event dispatch; the keyboard's
// notifications; the pasteboard.
//
// Lifecycle: launch() starts the queues, calls didFinishLaunching and becomes active.
// The host maps its window's minimise/restore and close onto resignActive/enter
// background, enter foreground/become active and terminate. terminate() runs
// applicationWillTerminate, posts the notification, stops the queues and asks the host
// to leave its event loop: the app never calls exit.
//
// Thread safety: main thread only, except where noted.
#ifndef ZQE_PLATFORM_UIKIT_UIAPPLICATION_H
#define ZQE_PLATFORM_UIKIT_UIAPPLICATION_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NSValueBox.h"
#include "uikit/UIImage.h"
#include "uikit/UIWindow.h"

class UIApplication;

enum UIApplicationState : int {
    UIApplicationStateActive = 0,
    UIApplicationStateInactive = 1,
    UIApplicationStateBackground = 2,
};

enum UIInterfaceOrientation : int {
    UIInterfaceOrientationUnknown = 0,
    UIInterfaceOrientationPortrait = 1,
    UIInterfaceOrientationPortraitUpsideDown = 2,
    UIInterfaceOrientationLandscapeLeft = 4,
    UIInterfaceOrientationLandscapeRight = 3,
};
inline bool UIInterfaceOrientationIsLandscape(int o) {
    return o == UIInterfaceOrientationLandscapeLeft || o == UIInterfaceOrientationLandscapeRight;
}
inline bool UIInterfaceOrientationIsPortrait(int o) {
    return o == UIInterfaceOrientationPortrait || o == UIInterfaceOrientationPortraitUpsideDown;
}

enum UIStatusBarStyle : int {
    UIStatusBarStyleDefault = 0,
    UIStatusBarStyleLightContent = 1,
    UIStatusBarStyleBlackTranslucent = 1,
    UIStatusBarStyleBlackOpaque = 2,
};
enum UIStatusBarAnimation : int {
    UIStatusBarAnimationNone = 0,
    UIStatusBarAnimationFade = 1,
    UIStatusBarAnimationSlide = 2
};

using UIBackgroundTaskIdentifier = unsigned long;
inline constexpr UIBackgroundTaskIdentifier UIBackgroundTaskInvalid = 0;

inline const std::string UIApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline const std::string UIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline const std::string UIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline const std::string UIApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
inline const std::string UIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline const std::string UIApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
inline const std::string UIApplicationDidReceiveMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";
inline const std::string UIApplicationDidChangeStatusBarOrientationNotification =
    "UIApplicationDidChangeStatusBarOrientationNotification";
inline const std::string UIApplicationWillChangeStatusBarOrientationNotification =
    "UIApplicationWillChangeStatusBarOrientationNotification";
inline const std::string UIApplicationStatusBarOrientationUserInfoKey = "UIApplicationStatusBarOrientationUserInfoKey";
inline const std::string UIDeviceOrientationDidChangeNotification = "UIDeviceOrientationDidChangeNotification";

inline const std::string UIKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline const std::string UIKeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline const std::string UIKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline const std::string UIKeyboardDidHideNotification = "UIKeyboardDidHideNotification";
// userInfo: the frames as dictionaries {"x","y","width","height"} in screen coordinates
// (read them with UIKeyboardFrameFromUserInfo), the duration in seconds, the curve.
inline const std::string UIKeyboardFrameBeginUserInfoKey = "UIKeyboardFrameBeginUserInfoKey";
inline const std::string UIKeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";
inline const std::string UIKeyboardAnimationDurationUserInfoKey = "UIKeyboardAnimationDurationUserInfoKey";
inline const std::string UIKeyboardAnimationCurveUserInfoKey = "UIKeyboardAnimationCurveUserInfoKey";
CGRect UIKeyboardFrameFromUserInfo(const NSDictionary& userInfo, const std::string& key);

// The app delegate: every method optional.
class UIApplicationDelegate : public virtual NSObject {
public:
    virtual bool application_didFinishLaunchingWithOptions(UIApplication* app, const NSDictionary& options) {
        (void)app;
        (void)options;
        return true;
    }
    virtual void applicationWillResignActive(UIApplication* app) { (void)app; }
    virtual void applicationDidEnterBackground(UIApplication* app) { (void)app; }
    virtual void applicationWillEnterForeground(UIApplication* app) { (void)app; }
    virtual void applicationDidBecomeActive(UIApplication* app) { (void)app; }
    virtual void applicationWillTerminate(UIApplication* app) { (void)app; }
    virtual void applicationDidReceiveMemoryWarning(UIApplication* app) { (void)app; }
    virtual bool application_openURL_sourceApplication_annotation(UIApplication* app, const std::string& url,
                                                                  const std::string& sourceApplication,
                                                                  const NSValueBox& annotation) {
        (void)app;
        (void)url;
        (void)sourceApplication;
        (void)annotation;
        return false;
    }
    virtual void application_didChangeStatusBarOrientation(UIApplication* app, int oldOrientation) {
        (void)app;
        (void)oldOrientation;
    }
    // The app's window, when it keeps one (the platform reads this property).
    virtual UIWindowPtr window() const { return nullptr; }
};

// A local notification (the parts the app sets).
struct UILocalNotification {
    std::string alertBody;
    std::string soundName;  // the desktop plays none
    NSDictionary userInfo;
};

// Input of one touch from the host or the test harness, in screen points.
struct UITouchInput {
    int identifier = 0;
    UITouchPhase phase = UITouchPhaseBegan;
    CGPoint location;
};

class UIApplication : public UIResponder {
public:
    static UIApplication& sharedApplication();

    // Lifecycle.
    std::shared_ptr<UIApplicationDelegate> delegate() const { return delegate_; }
    void setDelegate(std::shared_ptr<UIApplicationDelegate> d) {
        UIKit_AssertMainThread(__func__);
        delegate_ = std::move(d);
    }
    UIApplicationState applicationState() const { return state_; }
    // Starts the queues, installs the delegate, calls didFinishLaunching, becomes active.
    // Returns what didFinishLaunching returned.
    bool launch(std::shared_ptr<UIApplicationDelegate> delegate, const NSDictionary& options = {});
    void resignActive();     // active → inactive
    void enterBackground();  // (resigns first) → background
    void enterForeground();  // background → inactive
    void becomeActive();     // inactive → active
    void receiveMemoryWarning();
    // The way out: will-terminate (delegate and notification), queues stopped, then the
    // host's exit hook leaves the event loop. Idempotent.
    void terminate();
    bool isTerminated() const { return terminated_; }
    void setExitHook(std::function<void()> hook) { exitHook_ = std::move(hook); }
    // Opened URLs coming in (command line, a second instance).
    bool openIncomingURL(const std::string& url, const std::string& sourceApplication);

    // Windows.
    std::vector<UIWindowPtr> windows() const;  // visible, every screen, lowest level first
    UIWindowPtr keyWindow() const;

    // Status bar.
    bool isStatusBarHidden() const { return statusBarHidden_; }
    void setStatusBarHidden(bool h) {
        UIKit_AssertMainThread(__func__);
        setStatusBarHidden_withAnimation(h, UIStatusBarAnimationNone);
    }
    void setStatusBarHidden_withAnimation(bool hidden, UIStatusBarAnimation animation);
    UIStatusBarStyle statusBarStyle() const { return statusBarStyle_; }
    void setStatusBarStyle(UIStatusBarStyle s) {
        UIKit_AssertMainThread(__func__);
        setStatusBarStyle_animated(s, false);
    }
    void setStatusBarStyle_animated(UIStatusBarStyle s, bool animated);
    int statusBarOrientation() const { return orientation_; }
    // Rotation: sets the interface orientation (1-4), posts the will/did change
    // notifications and the device-orientation notification, and calls the delegate.
    void setStatusBarOrientation(int orientation) {
        UIKit_AssertMainThread(__func__);
        setStatusBarOrientation_animated(orientation, false);
    }
    void setStatusBarOrientation_animated(int orientation, bool animated);
    CGRect statusBarFrame() const;
    // How much of `view`'s top the status bar lies over: its height when the bar is shown
    // and the view's top edge meets the interface's top edge (in the view below the
    // window, the one turned with the interface), else 0. What a container or a sheet
    // presented full screen keeps clear.
    CGFloat statusBarOverlapOfView(const UIView& view) const;
    bool isNetworkActivityIndicatorVisible() const { return networkActivity_; }
    void setNetworkActivityIndicatorVisible(bool on);
    static constexpr CGFloat kStatusBarHeight = 20;

    // Outgoing URLs: only http, https, mailto and file are handed on (through the
    // host's opener, which runs no shell); anything else answers false.
    bool canOpenURL(const std::string& url) const;
    bool openURL(const std::string& url);
    // The host's (or a test's) opener; returns whether the hand-off worked. Default: none
    // installed, so openURL answers false.
    void setURLOpener(std::function<bool(const std::string& url)> opener) { opener_ = std::move(opener); }

    // Local notifications, shown at once through the host's presenter (the desktop's
    // notification service); without one they are only counted.
    void presentLocalNotificationNow(const UILocalNotification& notification);
    void setLocalNotificationPresenter(std::function<void(const UILocalNotification&)> p) {
        UIKit_AssertMainThread(__func__);
        notificationPresenter_ = std::move(p);
    }
    size_t presentedLocalNotificationCount() const { return presentedNotifications_; }

    // Background tasks: bookkeeping (the desktop does not suspend the app); the
    // expiration handler runs only at a configured limit (0: never).
    UIBackgroundTaskIdentifier beginBackgroundTaskWithExpirationHandler(std::function<void()> handler);
    void endBackgroundTask(UIBackgroundTaskIdentifier id);
    size_t backgroundTaskCount() const { return tasks_.size(); }
    double backgroundTimeRemaining() const;
    void setBackgroundTaskLimit(double seconds) {
        UIKit_AssertMainThread(__func__);
        taskLimit_ = seconds;
    }

    // Events.
    void beginIgnoringInteractionEvents() { ++ignoring_; }
    void endIgnoringInteractionEvents() {
        if (ignoring_ > 0) --ignoring_;
    }
    bool isIgnoringInteractionEvents() const { return ignoring_ > 0; }
    // Touches from the host or the harness on `screen` (null: the main screen). Each
    // began touch is hit-tested through the windows front to back.
    void sendTouches(const UIScreenPtr& screen, const std::vector<UITouchInput>& touches);
    // Text from the keyboard or an input method to the first responder.
    void sendText(const std::string& text);
    void sendDeleteBackward();
    void sendMarkedText(const std::string& text);
    // A scroll-wheel step at `location` on `screen`: offered to the hit view and its
    // responders.
    void sendScrollWheel(const UIScreenPtr& screen, CGPoint location, CGFloat dx, CGFloat dy);

    // The emulated soft keyboard's height in points for the current idiom and
    // orientation (0 on the desktop unless the device keyboard is emulated).
    void setSoftKeyboardEmulated(bool on) {
        UIKit_AssertMainThread(__func__);
        softKeyboard_ = on;
    }
    bool isSoftKeyboardEmulated() const { return softKeyboard_; }
    CGFloat softKeyboardHeight() const;
    // A keyboard is on the screen: a text input has the focus while the soft keyboard is
    // emulated.
    bool isKeyboardShown() const { return keyboardShown_; }
    // Called by the first-responder changes of text inputs. The keyboard's notifications
    // (will and did show, will and did hide) come only for a keyboard on the screen, so
    // only the emulated soft keyboard has them: a text input that takes the focus on the
    // desktop, whose keyboard covers nothing, posts none, as with a hardware keyboard. A
    // text input focused again after the emulation is turned on sees it. A turn of the
    // interface hides a keyboard that is up and shows it again in the new orientation.
    void keyboardShow();
    void keyboardHide();

    // For tests: back to the state before launch (windows dropped, delegate released).
    void resetForTesting();

private:
    UIApplication() = default;
    // The rotation's turn of the status bar (the controllers' rotation, between their
    // will-rotate and will-animate calls).
    friend void UIKit_TurnStatusBar(int orientation);
    std::shared_ptr<UIApplicationDelegate> delegate_;
    UIApplicationState state_ = UIApplicationStateInactive;
    bool launched_ = false, terminated_ = false;
    std::function<void()> exitHook_;
    bool statusBarHidden_ = false;
    UIStatusBarStyle statusBarStyle_ = UIStatusBarStyleDefault;
    int orientation_ = UIInterfaceOrientationPortrait;
    bool networkActivity_ = false;
    std::function<bool(const std::string&)> opener_;
    std::function<void(const UILocalNotification&)> notificationPresenter_;
    size_t presentedNotifications_ = 0;
    std::map<UIBackgroundTaskIdentifier, std::function<void()>> tasks_;
    UIBackgroundTaskIdentifier nextTask_ = 1;
    double taskLimit_ = 0;
    int ignoring_ = 0;
    bool softKeyboard_ = false, keyboardShown_ = false;
    CGFloat shownKeyboardHeight_ = 0;

    // Touch tracking.
    struct Tracked {
        UITouchPtr touch;
        UIScreenPtr screen;
    };
    std::map<int, Tracked> active_;
    double lastTapTime_ = -1;
    CGPoint lastTapPoint_;
    int lastTapCount_ = 0;
};

// The pasteboard (general only). The host connects the system clipboard; without it a
// process-local store stands in.
class UIPasteboard {
public:
    static UIPasteboard& generalPasteboard();
    std::string string() const;
    void setString(const std::string& s);
    UIImagePtr image() const;
    void setImage(const UIImagePtr& image);

    struct Backend {
        virtual ~Backend() = default;
        virtual std::string text() = 0;
        virtual void setText(const std::string& s) = 0;
        virtual UIImagePtr image() = 0;
        virtual void setImage(const UIImagePtr& image) = 0;
    };
    void setBackend(std::shared_ptr<Backend> backend) {
        UIKit_AssertMainThread(__func__);
        backend_ = std::move(backend);
    }

private:
    std::shared_ptr<Backend> backend_;
    std::string text_;
    UIImagePtr image_;
};

#endif
