// QXAgreementSheetAlertView: the service-agreement alert that floats above the whole app
// in a window of its own (level 1999) over a dimmed backdrop window of its own (1998).
// It shows the agreement text, in which the terms-of-service and privacy-policy phrases
// of the user's language are links that open the matching web page in the browser, and
// the buttons its caller added. A tapped button runs its callback once and the alert
// fades out; taps that arrive while the alert zooms in or fades out run nothing.
//
// There is no queue (the mechanism is ui/QXWindowedAlert.h): one class-wide animating flag says an alert of this class is being
// shown or dismissed, and a show while it is set leaves the alert unshown. While shown
// the alert is owned through its window (alert -> window -> controller -> alert); the
// dismissal's tear-down breaks the ring, so a caller need not keep the alert after show.
//
// Thread safety: main thread only, the class-wide state included.
#ifndef ZQE_APP_ACCOUNT_QXAGREEMENTSHEETALERTVIEW_H
#define ZQE_APP_ACCOUNT_QXAGREEMENTSHEETALERTVIEW_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/QXAlertView.h"
#include "ui/QXWindowedAlert.h"
#include "uikit/UIAttributedLabel.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"

class QXAgreementSheetAlertView;
using QXAgreementSheetAlertViewPtr = std::shared_ptr<QXAgreementSheetAlertView>;
using QXAgreementSheetAlertHandler = std::function<void(QXAgreementSheetAlertView*)>;

// The link addresses inside the agreement text; markers, never opened as such.
inline constexpr const char* QXAgreementTermsLinkAction = "action:show-terms_of_service";
inline constexpr const char* QXAgreementPrivacyLinkAction = "action:show-privacy_policy";

class QXAgreementSheetAlertItem : public NSObject {
public:
    std::string title;
    QXAgreementSheetAlertHandler action;  // may be empty
};
using QXAgreementSheetAlertItemPtr = std::shared_ptr<QXAgreementSheetAlertItem>;

// The backdrop: a radial gradient from clear at the centre to black at 0.75 alpha at the
// smaller side's length, continued outwards (so the corners are at 0.75).
using QXAgreementSheetAlertBackgroundWindow = QXAlertBackgroundWindow;

class QXAgreementSheetAlertView : public UIView, public UIAttributedLabelDelegate {
public:
    static constexpr CGFloat kWidth = 300, kMeasureWidth = 280, kTopMargin = 12, kMargin = 10;
    static constexpr CGFloat kButtonHeight = 44, kButtonStep = 54;
    static constexpr UIWindowLevel kBackgroundLevel = 1998, kAlertLevel = 1999;

    // Title: "NorvelCloud" of the default table; no items. The view must be owned by a
    // shared pointer.
    static QXAgreementSheetAlertViewPtr init();
    QXAgreementSheetAlertView();
    ~QXAgreementSheetAlertView() override;

    void addButtonWithTitle_handler(const std::string& title, QXAgreementSheetAlertHandler handler);
    void show();
    void dismissAnimated(bool animated);

    // Content and callbacks.
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    QXAgreementSheetAlertHandler willShowHandler, didShowHandler, willDismissHandler, didDismissHandler;

    // Looks (class-wide defaults; each setter updates what is built).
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
    UIColorPtr cancelButtonColor() const { return cancelButtonColor_; }
    void setCancelButtonColor(UIColorPtr c);
    CGFloat cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(CGFloat r);
    CGFloat shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(CGFloat r);

    // Class-wide state (the windowed alerts' mechanism, ui/QXWindowedAlert.h).
    static bool isAnimating();
    // The backdrop window now (null when none).
    static std::shared_ptr<QXAgreementSheetAlertBackgroundWindow> backgroundWindow();
    // Clears the flag and drops the backdrop (tests).
    static void resetClassStateForTesting();

    // Layout.
    void layoutSubviews() override;
    void invalidateLayout();
    void validateLayout();
    CGFloat preferredHeight();
    CGFloat heightForTitleLabel() const;
    CGFloat heightForLinkLabel();

    // Build-up.
    void setup();
    void teardown();
    void setupContainerView();
    void updateTitleLabel();
    void updateLinkLabel();
    void setupButtons();
    std::shared_ptr<QXAlertButton> buttonForItemIndex(size_t index);

    // The phrases and page addresses of the user's first preferred language.
    static std::string getTermOfServiceString();
    static std::string getPrivacyPolicyString();
    static std::string getTermOfServiceLink();
    static std::string getPrivacyPolicyLink();

    // Input.
    void buttonAction(QXAlertButton* button);
    void attributedLabel_didSelectLinkWithURL(UIAttributedLabel* label, const std::string& url) override;

    // Working state, readable.
    bool isVisible() const { return visible_; }
    bool isLayoutDirty() const { return layoutDirty_; }
    const std::vector<QXAgreementSheetAlertItemPtr>& items() const { return items_; }
    const std::vector<std::shared_ptr<QXAlertButton>>& buttons() const { return buttons_; }
    std::shared_ptr<QXAlertContainerView> containerView() const { return containerView_; }
    UILabelPtr titleLabel() const { return titleLabel_; }
    UIAttributedLabelPtr linkLabel() const { return linkLabel_; }
    UIWindowPtr alertWindow() const { return alertWindow_; }
    UIWindowPtr oldKeyWindow() const { return oldKeyWindow_.lock(); }

private:
    QXAgreementSheetAlertViewPtr self();
    UIFontPtr linkFont() const;

    bool visible_ = false, layoutDirty_ = false;
    bool dismissing_ = false;  // a button was taken: later taps run nothing
    std::string title_;
    UIColorPtr titleColor_, messageColor_, cancelButtonColor_;
    UIFontPtr titleFont_, messageFont_, buttonFont_;
    CGFloat cornerRadius_ = 2, shadowRadius_ = 8;
    std::vector<QXAgreementSheetAlertItemPtr> items_;
    std::weak_ptr<UIWindow> oldKeyWindow_;
    UIWindowPtr alertWindow_;
    UILabelPtr titleLabel_;
    std::shared_ptr<QXAlertContainerView> containerView_;
    std::vector<std::shared_ptr<QXAlertButton>> buttons_;
    UIAttributedLabelPtr linkLabel_;
};

#endif
