// UIControl and UIButton: target/action by control event, the enabled, highlighted and
// selected states, touch tracking, and buttons with per-state titles, colours, images
// and background images (resizable images keep their caps).
//
// Tracking: a touch down highlights and sends touch-down (and touch-down-repeat for the
// later taps of a series); moves send drag inside/outside/enter/exit with the
// highlight following whether the touch is within 70 points of the bounds; touch up
// sends touch-up-inside or touch-up-outside. Disabled controls pass touches to the next
// responder. A one-tap recognizer of another view does not begin on a control's touch,
// so the control's own action wins (the platform's rule since version 6).
//
// Targets are held weakly: a dead target's actions are dropped.
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UICONTROL_H
#define ZQE_PLATFORM_UIKIT_UICONTROL_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uikit/UIImageView.h"
#include "uikit/UILabel.h"
#include "uikit/UIView.h"

enum UIControlEvents : unsigned {
    UIControlEventTouchDown = 1u << 0,
    UIControlEventTouchDownRepeat = 1u << 1,
    UIControlEventTouchDragInside = 1u << 2,
    UIControlEventTouchDragOutside = 1u << 3,
    UIControlEventTouchDragEnter = 1u << 4,
    UIControlEventTouchDragExit = 1u << 5,
    UIControlEventTouchUpInside = 1u << 6,
    UIControlEventTouchUpOutside = 1u << 7,
    UIControlEventTouchCancel = 1u << 8,
    UIControlEventValueChanged = 1u << 12,
    UIControlEventEditingDidBegin = 1u << 16,
    UIControlEventEditingChanged = 1u << 17,
    UIControlEventEditingDidEnd = 1u << 18,
    UIControlEventEditingDidEndOnExit = 1u << 19,
    UIControlEventAllTouchEvents = 0x00000FFFu,
    UIControlEventAllEditingEvents = 0x000F0000u,
    UIControlEventAllEvents = 0xFFFFFFFFu,
};

enum UIControlState : unsigned {
    UIControlStateNormal = 0,
    UIControlStateHighlighted = 1u << 0,
    UIControlStateDisabled = 1u << 1,
    UIControlStateSelected = 1u << 2,
};

enum UIControlContentHorizontalAlignment : int {
    UIControlContentHorizontalAlignmentCenter = 0,
    UIControlContentHorizontalAlignmentLeft = 1,
    UIControlContentHorizontalAlignmentRight = 2,
    UIControlContentHorizontalAlignmentFill = 3,
};
enum UIControlContentVerticalAlignment : int {
    UIControlContentVerticalAlignmentCenter = 0,
    UIControlContentVerticalAlignmentTop = 1,
    UIControlContentVerticalAlignmentBottom = 2,
    UIControlContentVerticalAlignmentFill = 3,
};

class UIControl : public UIView {
public:
    using Action = std::function<void(UIControl* sender, UIEvent* event)>;
    explicit UIControl(CGRect frame = CGRectZero);

    // Target/action. The forms: a member taking nothing, the sender (any class the
    // sender converts to), or the sender and the event.
    template <class T>
    void addTarget_action_forControlEvents(const std::shared_ptr<T>& target, void (T::*action)(), unsigned events) {
        std::weak_ptr<T> w = target;
        addEntry(
            target.get(),
            [w, action](UIControl*, UIEvent*) {
                if (auto t = w.lock()) ((*t).*action)();
            },
            events);
    }
    template <class T, class S>
    void addTarget_action_forControlEvents(const std::shared_ptr<T>& target, void (T::*action)(S*), unsigned events) {
        std::weak_ptr<T> w = target;
        addEntry(
            target.get(),
            [w, action](UIControl* sender, UIEvent*) {
                if (auto t = w.lock()) ((*t).*action)(dynamic_cast<S*>(sender));
            },
            events);
    }
    template <class T, class S>
    void addTarget_action_forControlEvents(const std::shared_ptr<T>& target, void (T::*action)(S*, UIEvent*),
                                           unsigned events) {
        std::weak_ptr<T> w = target;
        addEntry(
            target.get(),
            [w, action](UIControl* sender, UIEvent* e) {
                if (auto t = w.lock()) ((*t).*action)(dynamic_cast<S*>(sender), e);
            },
            events);
    }
    // A block action (no target).
    void addAction_forControlEvents(Action action, unsigned events) { addEntry(nullptr, std::move(action), events); }
    // Removes `target`'s actions (null: every action) for `events`.
    void removeTarget_forControlEvents(const void* target, unsigned events);
    size_t actionCountForControlEvents(unsigned events) const;
    void sendActionsForControlEvents(unsigned events) { sendActions(events, nullptr); }

    bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool on);
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool on);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool on);
    unsigned state() const;
    UIControlContentHorizontalAlignment contentHorizontalAlignment() const { return hAlign_; }
    void setContentHorizontalAlignment(UIControlContentHorizontalAlignment a);
    UIControlContentVerticalAlignment contentVerticalAlignment() const { return vAlign_; }
    void setContentVerticalAlignment(UIControlContentVerticalAlignment a);

    bool isTracking() const { return tracking_; }
    bool isTouchInside() const { return touchInside_; }
    // Tracking hooks: return whether to go on tracking.
    virtual bool beginTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event);
    virtual bool continueTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event);
    virtual void endTrackingWithTouch_withEvent(UITouch* touch, UIEvent* event);
    virtual void cancelTrackingWithEvent(UIEvent* event);

    void touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) override;
    bool gestureRecognizerShouldBegin(UIGestureRecognizer* g) override;

    // How far outside the bounds a touch still counts as inside.
    static constexpr CGFloat kTouchSlop = 70;

protected:
    void sendActions(unsigned events, UIEvent* event);
    virtual void stateDidChange() {}

private:
    struct Entry {
        const void* target;
        Action action;
        unsigned events;
    };
    void addEntry(const void* target, Action action, unsigned events);
    std::vector<Entry> entries_;
    bool enabled_ = true, selected_ = false, highlighted_ = false, tracking_ = false, touchInside_ = false;
    UIControlContentHorizontalAlignment hAlign_ = UIControlContentHorizontalAlignmentCenter;
    UIControlContentVerticalAlignment vAlign_ = UIControlContentVerticalAlignmentCenter;
};
using UIControlPtr = std::shared_ptr<UIControl>;

enum UIButtonType : int {
    UIButtonTypeCustom = 0,
    UIButtonTypeSystem = 1,
    UIButtonTypeRoundedRect = UIButtonTypeSystem,
    UIButtonTypeDetailDisclosure = 2,
    UIButtonTypeInfoLight = 3,
    UIButtonTypeInfoDark = 4,
    UIButtonTypeContactAdd = 5,
};

class UIButton;
using UIButtonPtr = std::shared_ptr<UIButton>;

class UIButton : public UIControl {
public:
    explicit UIButton(CGRect frame = CGRectZero, UIButtonType type = UIButtonTypeCustom);
    static UIButtonPtr buttonWithType(UIButtonType type);
    UIButtonType buttonType() const { return type_; }

    // Per-state values; a state without its own value shows the normal one.
    void setTitle_forState(const std::string& title, unsigned state);
    std::string titleForState(unsigned state) const;
    void setTitleColor_forState(UIColorPtr color, unsigned state);
    UIColorPtr titleColorForState(unsigned state) const;
    void setTitleShadowColor_forState(UIColorPtr color, unsigned state);
    UIColorPtr titleShadowColorForState(unsigned state) const;
    void setImage_forState(UIImagePtr image, unsigned state);
    UIImagePtr imageForState(unsigned state) const;
    void setBackgroundImage_forState(UIImagePtr image, unsigned state);
    UIImagePtr backgroundImageForState(unsigned state) const;
    std::string currentTitle() const { return titleForState(state()); }
    UIColorPtr currentTitleColor() const { return titleColorForState(state()); }
    UIImagePtr currentImage() const { return imageForState(state()); }
    UIImagePtr currentBackgroundImage() const { return backgroundImageForState(state()); }

    UILabelPtr titleLabel() const { return titleLabel_; }
    UIImageViewPtr imageView() const { return imageView_; }

    bool showsTouchWhenHighlighted() const { return showsTouch_; }
    void setShowsTouchWhenHighlighted(bool on);
    bool adjustsImageWhenHighlighted() const { return adjustsHighlighted_; }
    void setAdjustsImageWhenHighlighted(bool on);
    bool adjustsImageWhenDisabled() const { return adjustsDisabled_; }
    void setAdjustsImageWhenDisabled(bool on);
    bool reversesTitleShadowWhenHighlighted() const { return reversesShadow_; }
    void setReversesTitleShadowWhenHighlighted(bool on) {
        UIKit_AssertMainThread(__func__);
        reversesShadow_ = on;
    }
    UIEdgeInsets contentEdgeInsets() const { return contentInsets_; }
    void setContentEdgeInsets(UIEdgeInsets e);
    UIEdgeInsets titleEdgeInsets() const { return titleInsets_; }
    void setTitleEdgeInsets(UIEdgeInsets e);
    UIEdgeInsets imageEdgeInsets() const { return imageInsets_; }
    void setImageEdgeInsets(UIEdgeInsets e);

    virtual CGRect backgroundRectForBounds(CGRect bounds) const { return bounds; }
    virtual CGRect contentRectForBounds(CGRect bounds) const;
    virtual CGRect titleRectForContentRect(CGRect contentRect) const;
    virtual CGRect imageRectForContentRect(CGRect contentRect) const;

    CGSize sizeThatFits(CGSize size) const override;
    void layoutSubviews() override;

    // A title without a colour of its own follows the tint (system buttons).
    void tintColorDidChange() override { refresh(); }

protected:
    void stateDidChange() override;

private:
    template <class V>
    static V lookup(const std::map<unsigned, V>& m, unsigned state);
    void refresh();
    UIButtonType type_;
    std::map<unsigned, std::string> titles_;
    std::map<unsigned, UIColorPtr> titleColors_, shadowColors_;
    std::map<unsigned, UIImagePtr> images_, backgrounds_;
    UILabelPtr titleLabel_;
    UIImageViewPtr imageView_, backgroundView_;
    std::shared_ptr<UIView> glowView_;
    bool showsTouch_ = false, adjustsHighlighted_ = true, adjustsDisabled_ = true, reversesShadow_ = false;
    UIEdgeInsets contentInsets_, titleInsets_, imageInsets_;
    bool built_ = false;
};

#endif
