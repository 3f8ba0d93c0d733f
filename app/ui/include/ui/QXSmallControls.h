// Drawn buttons and boxes and labels with their own text layout, shared by the account
// and photo screens: the back button, the feedback button, the text view with a
// placeholder, the toolbar, the underlined link button, the vertically aligned label,
// the scroll view that hands its touches to a view, the tab button with an icon and the
// Photrail hint label.
//
// Thread safety: main thread only.
#ifndef ZQE_APP_UI_QXSMALLCONTROLS_H
#define ZQE_APP_UI_QXSMALLCONTROLS_H

#include <memory>
#include <string>

#include "foundation/NSNotificationCenter.h"
#include "uikit/UIKit.h"

// A back button drawn from three images: a 23-point left cap, a stretched middle and a
// 10-point right cap, 30 points high.
class QXBackButton : public UIButton {
public:
    using UIButton::UIButton;
    // 10 points per character of the title within 65...100 (65 without a title); the
    // title in the system font of 14 points, 10 points in from the left.
    static std::shared_ptr<QXBackButton> initWithTitle(const std::string* title);
    static std::shared_ptr<QXBackButton> initWithWidth(int width);
    static std::shared_ptr<QXBackButton> initWithFrame(CGRect frame) { return std::make_shared<QXBackButton>(frame); }
    void drawRect(CGRect rect) override;
};

// A button (and field background) drawn from three 15-point slices.
class QXFeedbackButton : public UIButton {
public:
    using UIButton::UIButton;
    void drawRect(CGRect rect) override;
};

// A text view with a placeholder shown while it holds no text.
class QXTextView : public UITextView {
public:
    static constexpr int kPlaceholderTag = 999;
    explicit QXTextView(CGRect frame = CGRectZero) : UITextView(frame) {}
    ~QXTextView() override;
    // Empty placeholder, grey, and observing text changes.
    static std::shared_ptr<QXTextView> initWithFrame(CGRect frame);
    // The same defaults where none is set (a layout may have set them).
    void awakeFromNib();
    void textChanged(const NSNotification* notification);
    void setText(const std::string& text);
    void drawRect(CGRect rect) override;

    std::string placeholder;
    UIColorPtr placeholderColor;
    std::shared_ptr<UILabel> placeHolderLabel;

private:
    void observe();
    bool observing_ = false;
};

// A toolbar drawn with the image "iPhone_bg_nav_P".
class QXToolbar : public UIToolbar {
public:
    using UIToolbar::UIToolbar;
    void drawRect(CGRect rect) override;
};

// A button with a 2-point grey line along its bottom edge.
class UIUnderlineButton : public UIButton {
public:
    using UIButton::UIButton;
    void drawRect(CGRect rect) override;
};

// A label whose text stands at the top (0), middle (1, the default) or bottom (2).
class QXVerticallyAlignedLabel : public UILabel {
public:
    explicit QXVerticallyAlignedLabel(CGRect frame = CGRectZero) : UILabel(frame) {}
    int verticalAlignment() const { return verticalAlignment_; }
    void setVerticalAlignment(int alignment);
    CGRect textRectForBounds_limitedToNumberOfLines(CGRect bounds, int numberOfLines) const override;
    void drawTextInRect(CGRect rect) override;

private:
    int verticalAlignment_ = 1;
};

// A scroll view that hands the touches beginning on it to `uiView`.
class QXUIScrollView : public UIScrollView {
public:
    using UIScrollView::UIScrollView;
    void setView(UIViewPtr view) { uiView = std::move(view); }
    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    UIViewPtr uiView;
};

// A tab button: background by state, a separator on its right, a 30-point icon and a
// bold white caption.
class QXPIconButton : public UIButton {
public:
    using UIButton::UIButton;
    static std::shared_ptr<QXPIconButton> initWithIcon_setPressIcon_setText(const std::string& icon,
                                                                           const std::string& pressIcon,
                                                                           const std::string& text);
    void setHighlighted(bool on) override;
    void drawRect(CGRect rect) override;
    std::string _icon, _pressIcon, _text;

protected:
    void stateDidChange() override;
};

// The Photrail hint: its background and icon, and the text, centred together.
class QXPIconLabel : public UILabel {
public:
    explicit QXPIconLabel(CGRect frame = CGRectZero) : UILabel(frame) {}
    // Frame (x, y + 9, screen width, height or 42 for 0), dark grey text, the bundle art.
    static std::shared_ptr<QXPIconLabel> initWithFrame(CGRect frame);
    void drawTextInRect(CGRect rect) override;
    UIImagePtr bg, icon;
    // Where the last drawing put the icon and the text (for layout checks).
    CGRect lastIconRect() const { return lastIcon_; }
    CGRect lastTextRect() const { return lastText_; }

private:
    CGRect lastIcon_ = CGRectZero, lastText_ = CGRectZero;
};

#endif
