// The mechanism of the alerts that float over the whole app in a window of their own
// above a dimmed backdrop window of their own, outside QXAlertView's queue (the agreement
// sheet, the password-change alert):
//
//   - QXWindowedAlertClass: one per alert class, the class-wide state. Its animating flag
//     says an alert of the class is appearing, closing or busy (a show while it is set
//     leaves the alert unshown; a press while it is set runs nothing). Its backdrop is a
//     QXAlertBackgroundWindow of style 0 (the radial gradient) at the class's backdrop
//     level; hiding it fades it out, and a show while it fades takes it back.
//   - the alert's window (at the class's alert level), whose root controller's view is
//     the alert, and its tear-down, which breaks the ring alert -> window -> controller
//     -> alert so that a caller need not keep the alert after show;
//   - the alert body's zoom-in (scale 1.2 to 1 in 0.15 s) and fade-out (0.25 s), and the
//     window that was key before the alert made key again.
//
// Thread safety: main thread only, the class-wide state included.
#ifndef ZQE_APP_UI_QXWINDOWEDALERT_H
#define ZQE_APP_UI_QXWINDOWEDALERT_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/QXAlertView.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"

// The root controller of a windowed alert's window: its view is the alert; loading the
// view runs `onLoad` (the alert builds its body); a rotation stops the body's transition
// (the animations of the alert's subviews) and runs `onRotate`.
class QXWindowedAlertController : public UIViewController {
public:
    UIViewPtr alertView;
    std::function<void()> onLoad, onRotate;
    void loadView() override;
    void viewDidLoad() override;
    void willRotateToInterfaceOrientation_duration(int orientation, double duration) override;
    unsigned supportedInterfaceOrientations() override { return UIInterfaceOrientationMaskAll; }
    bool shouldAutorotate() override { return true; }
    bool shouldAutorotateToInterfaceOrientation(int orientation) override {
        (void)orientation;
        return true;
    }
    UIStatusBarStyle preferredStatusBarStyle() const override { return UIStatusBarStyleLightContent; }
};

// One per alert class, for the life of the process (a static of the class's source).
class QXWindowedAlertClass {
public:
    static constexpr double kBackgroundFade = 0.3, kZoomIn = 0.15, kFadeOut = 0.25;

    QXWindowedAlertClass(UIWindowLevel backgroundLevel, UIWindowLevel alertLevel)
        : backgroundLevel_(backgroundLevel), alertLevel_(alertLevel) {}

    bool animating = false;

    // The backdrop now (null when none).
    QXAlertBackgroundWindowPtr background() const { return background_; }
    void showBackground();
    void hideBackground(bool animated);
    // Clears the flag and drops the backdrop at once (tests).
    void reset();

    // The start of a show: the key window now kept in `before`; with an alert of the
    // class animating nothing more (false). Otherwise `willShow` runs, the flag is set, the
    // backdrop shown and the alert's `window` made (or made key again) by showWindowFor.
    template <class Alert>
    bool beginShow(const std::shared_ptr<Alert>& alert, UIWindowPtr& window, std::weak_ptr<UIWindow>& before,
                   const std::function<void()>& willShow = nullptr) {
        before = keyWindow();
        if (animating) return false;
        if (willShow) willShow();
        animating = true;
        showBackground();
        if (!window)
            window = showWindowFor(alert);
        else
            window->makeKeyAndVisible();
        return true;
    }

    // The alert's window, made key and visible, with a root controller whose view is
    // `alert`; `onLoad` runs when the controller loads it, `onRotate` on a rotation.
    UIWindowPtr showWindow(const UIViewPtr& alert, std::function<void()> onLoad, std::function<void()> onRotate) const;
    // The same for an alert with setup() (its body, on load) and invalidateLayout() (on
    // a rotation); the controller holds the alert, the callbacks do not.
    template <class Alert>
    UIWindowPtr showWindowFor(const std::shared_ptr<Alert>& alert) const {
        std::weak_ptr<Alert> weak = alert;
        return showWindow(
            alert, [weak] { if (auto a = weak.lock()) a->setup(); },
            [weak] { if (auto a = weak.lock()) a->invalidateLayout(); });
    }
    // The window hidden and let go, its root controller with it.
    static void tearDownWindow(UIWindowPtr& window);
    // The window that was key before the alert (else the app's first) made key again.
    static void restoreKeyWindow(const std::weak_ptr<UIWindow>& before);

    // The alert's body: clear, rounded by `cornerRadius`, with a shadow of `shadowRadius`
    // all round; added to `alert`.
    static std::shared_ptr<QXAlertContainerView> addBody(UIView& alert, CGFloat cornerRadius, CGFloat shadowRadius);
    // The dialog's title label in `body`: made with `font` and `color` (centred, shrinking
    // to three quarters to fit) when there is a title, its text set; removed when none.
    static void updateTitleLabel(UILabelPtr& label, const std::optional<std::string>& title, CGRect frame,
                                 const UIViewPtr& body, const UIFontPtr& font, const UIColorPtr& color);
    // The height of `title` in the label's font, shrunk to fit `width` (0 without a label).
    static CGFloat titleHeight(const UILabelPtr& label, const std::string& title, CGFloat width);
    // The body zooms in; `completion` runs when it ends (at once without a body).
    static void zoomIn(const UIViewPtr& body, std::function<void()> completion);
    // The body fades out; `completion` runs when it ends (at once without a body).
    static void fadeOut(const UIViewPtr& body, std::function<void()> completion);

private:
    static UIWindowPtr keyWindow();

    UIWindowLevel backgroundLevel_, alertLevel_;
    QXAlertBackgroundWindowPtr background_;
    // The backdrop while it fades out (null: none).
    QXAlertBackgroundWindowPtr fading_;
};

#endif
