// Screens and windows.
//
// The main screen is the emulated device's (a setting: 320x480, 320x568, 768x1024 ...
// at scale 1 or 2); external screens are connected by the host. A screen's bounds are
// in its native (portrait for the device) orientation; the interface orientation of
// the application says how a person holds it.
//
// Windows are views with a level. The visible windows of a screen are drawn by level
// (stable among equal levels: in the order they were shown), with the status bar at
// UIWindowLevelStatusBar. One window is the key window: makeKeyAndVisible moves it
// there, and when the key window hides or goes away it passes back to the visible
// window that was key before it.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UIWINDOW_H
#define ZQE_PLATFORM_UIKIT_UIWINDOW_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uikit/UIView.h"

class UIWindow;
class UIViewController;
using UIWindowPtr = std::shared_ptr<UIWindow>;

using UIWindowLevel = CGFloat;
inline constexpr UIWindowLevel UIWindowLevelNormal = 0;
inline constexpr UIWindowLevel UIWindowLevelAlert = 2000;
inline constexpr UIWindowLevel UIWindowLevelStatusBar = 1000;

inline const std::string UIScreenDidConnectNotification = "UIScreenDidConnectNotification";
inline const std::string UIScreenDidDisconnectNotification = "UIScreenDidDisconnectNotification";
inline const std::string UIWindowDidBecomeVisibleNotification = "UIWindowDidBecomeVisibleNotification";
inline const std::string UIWindowDidBecomeHiddenNotification = "UIWindowDidBecomeHiddenNotification";
inline const std::string UIWindowDidBecomeKeyNotification = "UIWindowDidBecomeKeyNotification";
inline const std::string UIWindowDidResignKeyNotification = "UIWindowDidResignKeyNotification";

class UIScreen;
using UIScreenPtr = std::shared_ptr<UIScreen>;

class UIScreen : public NSObject {
public:
    static UIScreenPtr mainScreen();
    // The main screen first, then the connected external screens.
    static std::vector<UIScreenPtr> screens();

    CGRect bounds() const { return CGRectMake(0, 0, size_.width, size_.height); }
    // The bounds less the status bar (when shown), in the native orientation.
    CGRect applicationFrame() const;
    CGFloat scale() const { return scale_; }
    CGFloat brightness() const { return brightness_; }
    void setBrightness(CGFloat b) {
        UIKit_AssertMainThread(__func__);
        brightness_ = b;
    }
    // The visible windows of this screen, lowest level first.
    std::vector<UIWindowPtr> windows() const;

    // Settings and the host's hooks.
    // Sets the main screen's size (points, portrait) and scale; windows keep their frames.
    static void configureMainScreen(CGSize size, CGFloat scale);
    // Adds an external screen and posts UIScreenDidConnectNotification with it.
    static UIScreenPtr connectExternalScreen(CGSize size, CGFloat scale);
    // Removes it (its windows stay, screenless) and posts the disconnect notification.
    static void disconnectExternalScreen(const UIScreenPtr& screen);

    // Repaint requests: the host installs a hook that schedules a frame; the compositor
    // clears the flag when it painted.
    bool needsDisplay() const { return dirty_; }
    void setNeedsDisplay();
    void clearNeedsDisplay() { dirty_ = false; }
    void setDisplayHook(std::function<void()> hook) { hook_ = std::move(hook); }

    UIScreen(CGSize size, CGFloat scale) : size_(size), scale_(scale) {}

private:
    friend class UIWindow;
    CGSize size_;
    CGFloat scale_;
    CGFloat brightness_ = 1;
    bool dirty_ = true;
    std::function<void()> hook_;
    std::vector<std::weak_ptr<UIWindow>> windows_;  // in the order shown
};

class UIWindow : public UIView {
public:
    explicit UIWindow(CGRect frame = CGRectZero);
    ~UIWindow() override;

    UIWindowLevel windowLevel() const { return level_; }
    void setWindowLevel(UIWindowLevel level);
    // Shows the window on its screen and makes it key.
    void makeKeyAndVisible();
    void makeKeyWindow();
    bool isKeyWindow() const;
    virtual void becomeKeyWindow() {}
    virtual void resignKeyWindow() {}
    void setHidden(bool hidden) override;

    UIScreenPtr screen() const { return screen_.lock(); }
    void setScreen(const UIScreenPtr& screen);

    // The root controller: installing it puts its view in the window, sized to the
    // window, through the controller layer's installer (see below). It appears (its
    // viewWillAppear and its shown children's) at once in a visible window, else when the
    // window is shown.
    std::shared_ptr<UIViewController> rootViewController() const { return root_; }
    void setRootViewController(std::shared_ptr<UIViewController> controller);
    // The controller layer registers how a controller's view is obtained (loading it
    // when needed). Without an installer, setRootViewController only keeps the pointer.
    using RootInstaller = std::function<UIViewPtr(UIWindow&, const std::shared_ptr<UIViewController>&)>;
    static void setRootViewControllerInstaller(RootInstaller installer);

    // The window's point ↔ the screen's (the window's frame and transform).
    CGPoint convertPoint_toWindow(CGPoint p, const UIWindow* window) const;
    CGPoint convertPoint_fromWindow(CGPoint p, const UIWindow* window) const;

    // Touch delivery (from the application).
    virtual void sendEvent(UIEvent* event);

    UIResponder* nextResponder() const override;

private:
    void showOnScreen();
    void hideFromScreen();
    UIWindowLevel level_ = UIWindowLevelNormal;
    std::weak_ptr<UIScreen> screen_;
    std::shared_ptr<UIViewController> root_;
    UIViewPtr rootView_;
};

#endif
