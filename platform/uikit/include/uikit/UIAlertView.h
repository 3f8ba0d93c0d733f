// The platform's alert view and action sheet: our own views in the platform's look,
// built from buttons and labels, shown in a window of their own above the application's.
//
// Alert layout: show() lays the title, message and buttons out, then sets the alert's
// frame through the virtual setFrame, so a subclass that overrides setFrame and moves
// its buttons is shown with them where it put them. Buttons report their index (the
// cancel button is 0 when there is one, the others follow in the order added), then the
// alert closes. Views fading in or out take no taps.
//
// Action sheet: a column of buttons, the cancel one last and apart. At most one sheet is
// open: showing another dismisses the first with its cancel index. On a tablet the sheet
// shown from a bar item or a rectangle stands next to it without its cancel button, and
// a tap beside it dismisses it with the cancel index.
//
// The platform keeps a shown alert or sheet alive until it is dismissed.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_UIKIT_UIALERTVIEW_H
#define ZQE_PLATFORM_UIKIT_UIALERTVIEW_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uikit/UIControl.h"
#include "uikit/UILabel.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"

class UIAlertView;

class UIAlertViewDelegate {
public:
    virtual ~UIAlertViewDelegate() = default;
    virtual void alertView_clickedButtonAtIndex(UIAlertView* a, int index) {
        (void)a;
        (void)index;
    }
    virtual void willPresentAlertView(UIAlertView* a) { (void)a; }
    virtual void didPresentAlertView(UIAlertView* a) { (void)a; }
    virtual void alertView_willDismissWithButtonIndex(UIAlertView* a, int index) {
        (void)a;
        (void)index;
    }
    virtual void alertView_didDismissWithButtonIndex(UIAlertView* a, int index) {
        (void)a;
        (void)index;
    }
    virtual void alertViewCancel(UIAlertView* a) { (void)a; }
};

enum UIAlertViewStyle : int {
    UIAlertViewStyleDefault = 0,
    UIAlertViewStyleSecureTextInput = 1,
    UIAlertViewStylePlainTextInput = 2,
};

class UIAlertView : public UIView {
public:
    static constexpr CGFloat kWidth = 284;
    static constexpr CGFloat kButtonHeight = 43;

    explicit UIAlertView(CGRect frame = CGRectZero);
    // The platform's initialiser: title, message, delegate, cancel title (empty: none),
    // other titles.
    static std::shared_ptr<UIAlertView> initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        const std::string& title, const std::string& message, std::weak_ptr<UIAlertViewDelegate> delegate,
        const std::string& cancelTitle, const std::vector<std::string>& otherTitles);

    const std::string& title() const { return title_; }
    void setTitle(const std::string& t) { title_ = t; }
    const std::string& message() const { return message_; }
    void setMessage(const std::string& m) { message_ = m; }
    std::shared_ptr<UIAlertViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UIAlertViewDelegate> d) { delegate_ = std::move(d); }
    // Returns the new button's index.
    int addButtonWithTitle(const std::string& title);
    int numberOfButtons() const { return static_cast<int>(titles_.size()); }
    std::string buttonTitleAtIndex(int index) const;
    int cancelButtonIndex() const { return cancelIndex_; }
    void setCancelButtonIndex(int i) { cancelIndex_ = i; }
    int firstOtherButtonIndex() const;
    int tag() const { return UIView::tag(); }
    bool isVisible() const { return visible_; }

    void show();
    void dismissWithClickedButtonIndex_animated(int index, bool animated);

    // The buttons made by show(), by index.
    const std::vector<std::shared_ptr<UIButton>>& buttons() const { return buttons_; }

    void drawRect(CGRect rect) override;

private:
    void buttonTapped(int index);
    std::string title_, message_;
    std::vector<std::string> titles_;
    int cancelIndex_ = -1;
    bool visible_ = false, dismissing_ = false;
    std::weak_ptr<UIAlertViewDelegate> delegate_;
    std::shared_ptr<UILabel> titleLabel_, messageLabel_;
    std::vector<std::shared_ptr<UIButton>> buttons_;
    UIWindowPtr window_;
    std::shared_ptr<UIAlertView> keepAlive_;
};
using UIAlertViewPtr = std::shared_ptr<UIAlertView>;

class UIActionSheet;

class UIActionSheetDelegate {
public:
    virtual ~UIActionSheetDelegate() = default;
    virtual void actionSheet_clickedButtonAtIndex(UIActionSheet* s, int index) {
        (void)s;
        (void)index;
    }
    virtual void willPresentActionSheet(UIActionSheet* s) { (void)s; }
    virtual void actionSheet_willDismissWithButtonIndex(UIActionSheet* s, int index) {
        (void)s;
        (void)index;
    }
    virtual void actionSheet_didDismissWithButtonIndex(UIActionSheet* s, int index) {
        (void)s;
        (void)index;
    }
    virtual void actionSheetCancel(UIActionSheet* s) { (void)s; }
};

enum UIActionSheetStyle : int {
    UIActionSheetStyleAutomatic = -1,
    UIActionSheetStyleDefault = 0,
    UIActionSheetStyleBlackTranslucent = 1,
    UIActionSheetStyleBlackOpaque = 2,
};

class UIActionSheet : public UIView {
public:
    static constexpr CGFloat kButtonHeight = 44;
    static constexpr CGFloat kTabletWidth = 272;

    explicit UIActionSheet(CGRect frame = CGRectZero);
    // Title (empty: none), delegate, cancel, destructive and other titles (empty titles:
    // no such button). Indices: destructive, others, then cancel, as the platform.
    static std::shared_ptr<UIActionSheet> initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        const std::string& title, std::weak_ptr<UIActionSheetDelegate> delegate, const std::string& cancelTitle,
        const std::string& destructiveTitle, const std::vector<std::string>& otherTitles);

    const std::string& title() const { return title_; }
    void setTitle(const std::string& t) { title_ = t; }
    std::shared_ptr<UIActionSheetDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UIActionSheetDelegate> d) { delegate_ = std::move(d); }
    int addButtonWithTitle(const std::string& title);
    int numberOfButtons() const { return static_cast<int>(titles_.size()); }
    std::string buttonTitleAtIndex(int index) const;
    int cancelButtonIndex() const { return cancelIndex_; }
    void setCancelButtonIndex(int i) { cancelIndex_ = i; }
    int destructiveButtonIndex() const { return destructiveIndex_; }
    void setDestructiveButtonIndex(int i) { destructiveIndex_ = i; }
    int firstOtherButtonIndex() const;
    UIActionSheetStyle actionSheetStyle() const { return style_; }
    void setActionSheetStyle(UIActionSheetStyle s) { style_ = s; }
    bool isVisible() const { return visible_; }

    void showInView(const UIViewPtr& view);
    void showFromBarButtonItem_animated(const UIBarButtonItemPtr& item, bool animated);
    void showFromRect_inView_animated(CGRect rect, const UIViewPtr& view, bool animated);
    void showFromToolbar(const UIToolbarPtr& toolbar) { showInView(toolbar); }
    void showFromTabBar(const UIViewPtr& tabBar) { showInView(tabBar); }
    void dismissWithClickedButtonIndex_animated(int index, bool animated);

    // The sheet on screen now, or null.
    static std::shared_ptr<UIActionSheet> visibleSheet();
    const std::vector<std::shared_ptr<UIButton>>& buttons() const { return buttons_; }

    void drawRect(CGRect rect) override;

private:
    // `anchor` gives the rectangle (in screen coordinates) a tablet's sheet hangs from,
    // read again after a turn; none: the sheet rises from the screen's foot.
    void present(std::function<CGRect()> anchor, bool animated);
    // Lays the title and buttons out in the interface; returns the sheet's frame there.
    CGRect layOut();
    void followTurn();
    void buttonTapped(int index);
    std::string title_;
    std::vector<std::string> titles_;
    int cancelIndex_ = -1, destructiveIndex_ = -1;
    UIActionSheetStyle style_ = UIActionSheetStyleAutomatic;
    bool visible_ = false, dismissing_ = false;
    std::weak_ptr<UIActionSheetDelegate> delegate_;
    std::vector<std::shared_ptr<UIButton>> buttons_;
    std::shared_ptr<UILabel> titleLabel_;
    // Next to its anchor (a tablet's), the arrow pointing at it.
    std::shared_ptr<UIView> arrow_;
    UIWindowPtr window_;
    UIViewPtr host_;  // the overlay window's view, turned with the interface
    std::function<CGRect()> anchor_;
    CGFloat height_ = 0;
    std::shared_ptr<UIActionSheet> keepAlive_;
};
using UIActionSheetPtr = std::shared_ptr<UIActionSheet>;

#endif
