// QXAlertView: the application's own modal alert, drawn by the application, shown in a
// window of its own above a dimming background window, animated in and out, and passed
// through one class-wide queue so that only one ordinary alert is on screen at a time.
//
// It is created and read like the platform's alert: a title, a message, a weak delegate,
// a cancel title and other titles; the delegate hears which button was pressed. Showing
// an alert while another is up pushes the visible one aside (its delegate hears the two
// dismiss calls with index -1) and the pushed-aside one comes back (with the two present
// calls again) when the newer one closes: newest on top, older ones return in reverse
// order. The background window stays from the first alert until the queue runs empty.
// A show during a running transition only queues the alert; it comes on screen when
// that transition ends. Presses while any transition runs are dropped. An animated
// dismissal of an alert still coming in waits until it has come in (a quick answer
// closing a progress alert): it shows whole, then goes once.
//
// Each time an alert comes on screen its dialog is built anew (a QXAlertContainerView
// body with labels, an optional text field and one QXAlertButton per item) and laid out
// to 300 points wide and a height from its content; dismissal takes it apart again.
// Items, added subviews, the text field and settings survive, so an alert can return.
//
// Alerts with a window level other than 0 are pass-code alerts: they bypass the queue,
// stand above ordinary alerts and use a background window of their own.
//
// Thread safety: main thread only, the class-wide state included. Callers on other
// threads hand the work to the main queue first.
#ifndef ZQE_APP_UI_QXALERTVIEW_H
#define ZQE_APP_UI_QXALERTVIEW_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uikit/UIControl.h"
#include "uikit/UILabel.h"
#include "uikit/UITextField.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"

class QXAlertView;
using QXAlertViewPtr = std::shared_ptr<QXAlertView>;
using QXAlertHandler = std::function<void(QXAlertView*)>;

// Button looks and roles.
enum QXAlertButtonType : int {
    QXAlertButtonTypeDefault = 0,
    QXAlertButtonTypeDestructive = 1,
    QXAlertButtonTypeCancel = 2,
};

// One button's description, in button order.
class QXAlertItem : public NSObject {
public:
    std::string title;
    int type = QXAlertButtonTypeDefault;
    QXAlertHandler action;  // run on a press before the delegate hears of it; may be empty
};
using QXAlertItemPtr = std::shared_ptr<QXAlertItem>;

// Every call is optional (the default does nothing).
class QXAlertViewDelegate {
public:
    virtual ~QXAlertViewDelegate() = default;
    virtual void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) {
        (void)alert;
        (void)index;
    }
    virtual void willPresentAlertView(QXAlertView* alert) { (void)alert; }
    virtual void didPresentAlertView(QXAlertView* alert) { (void)alert; }
    virtual void alertView_willDismissWithButtonIndex(QXAlertView* alert, int index) {
        (void)alert;
        (void)index;
    }
    virtual void alertView_didDismissWithButtonIndex(QXAlertView* alert, int index) {
        (void)alert;
        (void)index;
    }
};

// Posted on the default centre with the alert as object, no user information.
inline const std::string QXAlertViewWillShowNotification = "QXAlertViewWillShowNotification";
inline const std::string QXAlertViewDidShowNotification = "QXAlertViewDidShowNotification";
inline const std::string QXAlertViewWillDismissNotification = "QXAlertViewWillDismissNotification";
inline const std::string QXAlertViewDidDismissNotification = "QXAlertViewDidDismissNotification";

// The dialog body: draws the dialog art (top, centre, bottom) across its bounds.
class QXAlertContainerView : public UIView {
public:
    explicit QXAlertContainerView(CGRect frame = CGRectZero) : UIView(frame) {}
    void drawRect(CGRect rect) override;
};

// A dialog button: draws its left cap, centre and right cap art under its title.
class QXAlertButton : public UIButton {
public:
    explicit QXAlertButton(CGRect frame = CGRectZero) : UIButton(frame, UIButtonTypeCustom) {}
    void drawRect(CGRect rect) override;
};
using QXAlertButtonPtr = std::shared_ptr<QXAlertButton>;

// The dimming window under the alerts: style 0 a radial gradient (clear at the centre,
// black at 0.75 alpha from the smaller side's length outwards), style 1 plain black at
// 0.5 alpha, other styles nothing.
class QXAlertBackgroundWindow : public UIWindow {
public:
    explicit QXAlertBackgroundWindow(CGRect frame = CGRectZero) : UIWindow(frame) {}
    int style = 0;
    void drawRect(CGRect rect) override;
};
using QXAlertBackgroundWindowPtr = std::shared_ptr<QXAlertBackgroundWindow>;

// The root controller of an alert's window: its view is the alert, loading it sets the
// dialog up.
class QXAlertViewController : public UIViewController {
public:
    QXAlertViewPtr alertView;
    void loadView() override;
    void viewDidLoad() override;
    void willRotateToInterfaceOrientation_duration(int orientation, double duration) override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override {
        (void)orientation;
        return true;
    }
    bool shouldAutorotate() override { return true; }
    unsigned supportedInterfaceOrientations() override { return 30; }
    UIStatusBarStyle preferredStatusBarStyle() const override { return UIStatusBarStyleLightContent; }
};

class QXAlertView : public UIView, public CAAnimationDelegate, public UITextFieldDelegate {
public:
    // Fixed values of the dialog.
    static constexpr CGFloat kWidth = 300, kMeasureWidth = 280, kTopMargin = 12, kMargin = 10;
    static constexpr CGFloat kButtonHeight = 44, kButtonStep = 54, kTextFieldHeight = 31, kMinHeight = 125;
    static constexpr CGFloat kKeyboardCorrection = 60;
    static constexpr UIWindowLevel kBackgroundLevel = 1998, kAlertLevel = 1999;
    static constexpr UIWindowLevel kPassCodeBackgroundLevel = 2003, kPassCodeAlertLevel = 2004;
    static constexpr double kBackgroundFade = 0.3;

    // Creation. Use these (the view must be owned by a shared pointer).
    static QXAlertViewPtr init() { return initWithTitle_andMessage(std::nullopt, std::nullopt); }
    static QXAlertViewPtr initWithTitle_andMessage(std::optional<std::string> title,
                                                  std::optional<std::string> message);
    // The cancel title (when given) becomes item 0, the other titles follow; all of the
    // default type and without action.
    static QXAlertViewPtr initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::optional<std::string> title, std::optional<std::string> message,
        std::weak_ptr<QXAlertViewDelegate> delegate, std::optional<std::string> cancelTitle,
        const std::vector<std::string>& otherTitles);
    QXAlertView();
    ~QXAlertView() override;

    // Content.
    const std::optional<std::string>& title() const { return title_; }
    void setTitle(std::optional<std::string> title);
    const std::optional<std::string>& message() const { return message_; }
    void setMessage(std::optional<std::string> message);
    std::shared_ptr<QXAlertViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QXAlertViewDelegate> d) { delegate_ = std::move(d); }
    void addButtonWithTitle_type_handler(const std::string& title, int type, QXAlertHandler action);
    int addButtonWithTitle(const std::string& title);
    std::optional<std::string> buttonTitleAtIndex(size_t index) const;
    std::shared_ptr<UITextField> textFieldAtIndex(int index) const {
        (void)index;
        return textField_;
    }
    // A dialog body goes onto the alert itself; any other view goes into the dialog body
    // (when one exists) and into every later one.
    void addSubview(const UIViewPtr& view);
    // The dialog body's subviews.
    std::vector<UIViewPtr> subviews() const;

    // Settings.
    int transitionStyle = 0;    // 0 to 5; others complete at once
    int backgroundStyle = 0;    // 0 radial gradient, 1 plain
    int alertViewStyle = 0;     // 0 plain, 1 with one text field
    int alertViewWindowLevel = 0;  // 0 ordinary; anything else: a pass-code alert
    QXAlertHandler willShowHandler, didShowHandler, willDismissHandler, didDismissHandler;

    // Appearance (class-wide defaults through the appearance registry; each settable per
    // alert, acting at once on a set-up dialog).
    UIColorPtr viewBackgroundColor() const { return viewBackgroundColor_; }
    void setViewBackgroundColor(UIColorPtr c);
    UIColorPtr titleColor() const { return titleColor_; }
    void setTitleColor(UIColorPtr c);
    UIColorPtr messageColor() const { return messageColor_; }
    void setMessageColor(UIColorPtr c);
    UIFontPtr titleFont() const { return titleFont_; }
    void setTitleFont(UIFontPtr f);
    UIFontPtr messageFont() const { return messageFont_; }
    void setMessageFont(UIFontPtr f);
    UIFontPtr buttonFont() const { return buttonFont_; }
    void setButtonFont(UIFontPtr f);
    UIColorPtr buttonColor() const { return buttonColor_; }
    void setButtonColor(UIColorPtr c);
    UIColorPtr cancelButtonColor() const { return cancelButtonColor_; }
    void setCancelButtonColor(UIColorPtr c);
    UIColorPtr destructiveButtonColor() const { return destructiveButtonColor_; }
    void setDestructiveButtonColor(UIColorPtr c);
    CGFloat cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(CGFloat r);
    CGFloat shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(CGFloat r);
    void setDefaultButtonImage_forState(UIImagePtr image, unsigned state) {
        setButtonImage_forState_andButtonType(std::move(image), state, QXAlertButtonTypeDefault);
    }
    void setDestructiveButtonImage_forState(UIImagePtr image, unsigned state) {
        setButtonImage_forState_andButtonType(std::move(image), state, QXAlertButtonTypeDestructive);
    }
    void setCancelButtonImage_forState(UIImagePtr image, unsigned state) {
        setButtonImage_forState_andButtonType(std::move(image), state, QXAlertButtonTypeCancel);
    }
    void setColor_toButtonsOfType(UIColorPtr color, int type);
    void setButtonImage_forState_andButtonType(UIImagePtr image, unsigned state, int type);

    // Showing and dismissing.
    void show();
    void dismissWithClickedButtonIndex_animated(int index, bool animated) { dismissAnimated_cleanup_buttonIndex(animated, true, index); }
    void dismissAnimated_buttonIndex(bool animated, int index) { dismissAnimated_cleanup_buttonIndex(animated, true, index); }
    // Without clean-up the alert stays in the queue and comes back later.
    void dismissAnimated_cleanup_buttonIndex(bool animated, bool cleanup, int index);
    bool isVisible() const { return visible_; }
    bool isPassCode() const { return alertViewWindowLevel != 0; }

    // Class-wide state.
    static std::vector<QXAlertViewPtr>& sharedQueue();
    static QXAlertViewPtr currentAlertView();
    static void setCurrentAlertView(QXAlertViewPtr alert);
    static bool isAnimating();
    static void setAnimating(bool on);
    static void showBackground();
    static void hideBackgroundAnimated();
    static void showBackgroundForPassCode();
    static void hideBackgroundAnimatedForPassCode();
    // The background windows now (null when none).
    static QXAlertBackgroundWindowPtr backgroundWindow();
    static QXAlertBackgroundWindowPtr passCodeBackgroundWindow();
    // Forgets every queued alert and the class-wide state (tests; windows are dropped).
    static void resetClassStateForTesting();

    // Transitions and input.
    void transitionInCompletion(std::function<void()> completion);
    void transitionOutCompletion(std::function<void()> completion);
    void animationDidStop_finished(CAAnimation* animation, bool finished) override;
    void buttonAction(QXAlertButton* button);

    // Layout.
    void setFrame(CGRect frame) override;
    void layoutSubviews() override;
    void invalidateLayout();
    void validateLayout();
    bool isLayoutDirty() const { return layoutDirty_; }
    CGFloat preferredHeight() const;
    CGFloat heightForTitleLabel() const;
    CGFloat heightForMessageLabel() const;
    void resetTransition();

    // Build-up.
    void setup();
    void teardown();
    void setupContainerView();
    void updateTitleLabel();
    void updateMessageLabel();
    void updateTextField();
    void setupButtons();
    QXAlertButtonPtr buttonForItemIndex(size_t index);

    // Text field: editing on a phone lifts the alert by the keyboard correction.
    void textFieldDidBeginEditing(UITextField* field) override;
    bool textFieldShouldReturn(UITextField* field) override;
    // Re-centres the alert by the keyboard correction (hides it around its layout).
    void setNeedsDisplay();

    // Working state, readable.
    const std::vector<QXAlertItemPtr>& items() const { return items_; }
    const std::vector<QXAlertButtonPtr>& buttons() const { return buttons_; }
    std::shared_ptr<QXAlertContainerView> containerView() const { return containerView_; }
    UILabelPtr titleLabel() const { return titleLabel_; }
    UILabelPtr messageLabel() const { return messageLabel_; }
    const std::vector<UIViewPtr>& addedSubViews() const { return addedSubViews_; }
    UIWindowPtr alertWindow() const { return alertWindow_; }
    UIWindowPtr oldKeyWindow() const { return oldKeyWindow_.lock(); }
    CGPoint originalCenter() const { return originalCenter_; }
    CGFloat keyBoardHeightCorrection() const { return keyBoardHeightCorrection_; }

private:
    QXAlertViewPtr self();
    // The end of the coming-in transition of show number `show`.
    void didShow(uint64_t show);
    void dismissCompletion(int index, bool cleanup, bool wasVisible);
    void applyButtonLooks(const QXAlertButtonPtr& button, int type);

    std::optional<std::string> title_, message_;
    std::weak_ptr<QXAlertViewDelegate> delegate_;
    std::vector<QXAlertItemPtr> items_;
    std::vector<QXAlertButtonPtr> buttons_;
    std::shared_ptr<QXAlertContainerView> containerView_;
    UILabelPtr titleLabel_, messageLabel_;
    std::shared_ptr<UITextField> textField_;
    std::vector<UIViewPtr> addedSubViews_;
    UIWindowPtr alertWindow_;
    std::weak_ptr<UIWindow> oldKeyWindow_;
    CGPoint originalCenter_;
    bool visible_ = false, layoutDirty_ = false;
    CGFloat keyBoardHeightCorrection_ = 0;
    // The shows so far, and the one whose transition is still coming in (0: none).
    uint64_t shows_ = 0, comingIn_ = 0;
    // An animated dismissal asked for while the alert came in: it runs once it has.
    struct Dismissal {
        bool cleanup;
        int index;
    };
    std::optional<Dismissal> dismissalAfterComingIn_;

    UIColorPtr viewBackgroundColor_, titleColor_, messageColor_, buttonColor_, cancelButtonColor_,
        destructiveButtonColor_;
    UIFontPtr titleFont_, messageFont_, buttonFont_;
    CGFloat cornerRadius_ = 2, shadowRadius_ = 8;
};

#endif
