// View controllers and their containers: layout builders ("nibs") by name, the
// controller lifecycle (load, appear and disappear, rotation), modal presentation and
// dismissal chains, bar button items, the navigation bar and item, the toolbar, the
// navigation controller and the tab bar controller.
//
// Appearance callbacks follow the platform's order. Push of B over A:
//   B.viewDidLoad (first use), A.viewWillDisappear, B.viewWillAppear, (animation),
//   A.viewDidDisappear, B.viewDidAppear; a pop is the mirror image. Containers forward
// the callbacks to the child on screen (the top of a navigation stack, the selected tab).
//
// Rotation: when the application's interface orientation changes, each window's root
// controller (and the top of its presented chain) that supports the new orientation gets
// willRotateToInterfaceOrientation_duration, then, inside the rotation animation,
// willAnimateRotationToInterfaceOrientation_duration, then didRotateFromInterfaceOrientation.
// The screen stays portrait; the root view is turned by a transform, and its bounds swap
// (320x568 <-> 568x320).
//
// Ownership: a window holds its root controller; a controller holds its view, its
// children and what it presents; parents and presenters are held weakly. Create
// controllers with std::make_shared.
//
// Thread safety: main thread only (mutators assert it).
#ifndef ZQE_PLATFORM_UIKIT_UIVIEWCONTROLLER_H
#define ZQE_PLATFORM_UIKIT_UIVIEWCONTROLLER_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uikit/UIApplication.h"
#include "uikit/UIControl.h"
#include "uikit/UIImage.h"
#include "uikit/UILabel.h"
#include "uikit/UIView.h"
#include "uikit/UIWindow.h"

class UIViewController;
class UIPopoverController;
class UINavigationController;
class UITabBarController;
using UIViewControllerPtr = std::shared_ptr<UIViewController>;

// ---------------------------------------------------------------------------------------
// Layout builders by name (the platform's interface files). A builder makes the view
// tree, binds outlets to the owner's weak fields and wires actions; it returns the
// top-level objects, first one first.

class UINib {
public:
    using Builder = std::function<std::vector<UIViewPtr>(const std::shared_ptr<NSObject>& owner)>;
    // Registers (or replaces) the builder of `name`.
    static void registerNib(const std::string& name, Builder builder);
    static void unregisterNib(const std::string& name);
    static bool hasNib(const std::string& name);
    // Builds `name` for `owner`; empty when no builder has that name.
    static std::vector<UIViewPtr> loadNibNamed_owner(const std::string& name, const std::shared_ptr<NSObject>& owner);
    // The registered variant of `base` for this device and orientation, else `base`:
    // "<base>_Landscape" in the landscape orientations when `landscape` is asked; on a
    // tablet "<base>_iPad" or "<base>~iPad"; on a phone taller than 480 points
    // "<base>_iPhone5".
    static std::string variantName(const std::string& base, bool landscape = false);
};

// ---------------------------------------------------------------------------------------
// Bar button items.

enum UIBarButtonItemStyle : int {
    UIBarButtonItemStylePlain = 0,
    UIBarButtonItemStyleBordered = 1,
    UIBarButtonItemStyleDone = 2,
};

enum UIBarButtonSystemItem : int {
    UIBarButtonSystemItemDone = 0,
    UIBarButtonSystemItemCancel = 1,
    UIBarButtonSystemItemEdit = 2,
    UIBarButtonSystemItemSave = 3,
    UIBarButtonSystemItemAdd = 4,
    UIBarButtonSystemItemFlexibleSpace = 5,
    UIBarButtonSystemItemFixedSpace = 6,
    UIBarButtonSystemItemAction = 9,
    UIBarButtonSystemItemTrash = 16,
    UIBarButtonSystemItemPlay = 17,
    UIBarButtonSystemItemPause = 18,
    UIBarButtonSystemItemRewind = 19,
    UIBarButtonSystemItemFastForward = 20,
    UIBarButtonSystemItemNone = -1,
};

class UIBarButtonItem;
using UIBarButtonItemPtr = std::shared_ptr<UIBarButtonItem>;

class UIBarButtonItem : public NSObject {
public:
    using Action = std::function<void(UIBarButtonItem* sender)>;
    UIBarButtonItem() = default;
    static UIBarButtonItemPtr initWithTitle_style(const std::string& title, UIBarButtonItemStyle style);
    static UIBarButtonItemPtr initWithImage_style(UIImagePtr image, UIBarButtonItemStyle style);
    static UIBarButtonItemPtr initWithBarButtonSystemItem(UIBarButtonSystemItem item);
    static UIBarButtonItemPtr initWithCustomView(UIViewPtr view);

    // Target/action: a weak target and a member taking nothing or the item.
    template <class T>
    void setTarget_action(const std::shared_ptr<T>& target, void (T::*action)(UIBarButtonItem*)) {
        std::weak_ptr<T> w = target;
        action_ = [w, action](UIBarButtonItem* s) {
            if (auto t = w.lock()) ((*t).*action)(s);
        };
    }
    template <class T>
    void setTarget_action(const std::shared_ptr<T>& target, void (T::*action)()) {
        std::weak_ptr<T> w = target;
        action_ = [w, action](UIBarButtonItem*) {
            if (auto t = w.lock()) ((*t).*action)();
        };
    }
    void setAction(Action a) { action_ = std::move(a); }
    // Sends the action (what a tap on the item's button does); nothing when disabled.
    void sendAction();

    const std::string& title() const { return title_; }
    void setTitle(const std::string& t);
    UIImagePtr image() const { return image_; }
    void setImage(UIImagePtr i);
    UIBarButtonItemStyle style() const { return style_; }
    void setStyle(UIBarButtonItemStyle s) { style_ = s; }
    UIBarButtonSystemItem systemItem() const { return system_; }
    UIViewPtr customView() const { return custom_; }
    void setCustomView(UIViewPtr v);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }
    // Fixed spaces only.
    CGFloat width() const { return width_; }
    void setWidth(CGFloat w) { width_ = w; }
    UIColorPtr tintColor() const { return tint_; }
    void setTintColor(UIColorPtr c) { tint_ = std::move(c); }

    // The view that shows the item in a bar (the custom view, or a button made once).
    UIViewPtr itemView();

private:
    std::string title_;
    UIImagePtr image_;
    UIBarButtonItemStyle style_ = UIBarButtonItemStylePlain;
    UIBarButtonSystemItem system_ = UIBarButtonSystemItemNone;
    UIViewPtr custom_;
    UIViewPtr button_;
    Action action_;
    bool enabled_ = true;
    int tag_ = 0;
    CGFloat width_ = 0;
    UIColorPtr tint_;
};

// ---------------------------------------------------------------------------------------
// Bars.

enum UIBarStyle : int { UIBarStyleDefault = 0, UIBarStyleBlack = 1, UIBarStyleBlackTranslucent = 2 };
enum UIBarMetrics : int { UIBarMetricsDefault = 0, UIBarMetricsLandscapePhone = 1 };
enum UIToolbarPosition : int { UIToolbarPositionAny = 0, UIToolbarPositionBottom = 1, UIToolbarPositionTop = 2 };
enum UIBarPosition : int { UIBarPositionAny = 0, UIBarPositionBottom = 1, UIBarPositionTop = 2, UIBarPositionTopAttached = 3 };

class UINavigationItem : public NSObject {
public:
    explicit UINavigationItem(std::string title = "") : title_(std::move(title)) {}
    const std::string& title() const { return title_; }
    void setTitle(const std::string& t);
    UIViewPtr titleView() const { return titleView_; }
    void setTitleView(UIViewPtr v);
    UIBarButtonItemPtr leftBarButtonItem() const { return left_.empty() ? nullptr : left_.front(); }
    void setLeftBarButtonItem(UIBarButtonItemPtr i) { setLeftBarButtonItem_animated(std::move(i), false); }
    void setLeftBarButtonItem_animated(UIBarButtonItemPtr i, bool animated);
    // Left items, leftmost first; any left item takes the back button's place.
    const std::vector<UIBarButtonItemPtr>& leftBarButtonItems() const { return left_; }
    void setLeftBarButtonItems(std::vector<UIBarButtonItemPtr> items);
    UIBarButtonItemPtr rightBarButtonItem() const { return right_.empty() ? nullptr : right_.front(); }
    void setRightBarButtonItem(UIBarButtonItemPtr i) { setRightBarButtonItem_animated(std::move(i), false); }
    void setRightBarButtonItem_animated(UIBarButtonItemPtr i, bool animated);
    // Right items, rightmost first.
    const std::vector<UIBarButtonItemPtr>& rightBarButtonItems() const { return right_; }
    void setRightBarButtonItems(std::vector<UIBarButtonItemPtr> items);
    // The item shown as the back button of the next item (null: one with this title).
    UIBarButtonItemPtr backBarButtonItem() const { return back_; }
    void setBackBarButtonItem(UIBarButtonItemPtr i) { back_ = std::move(i); }
    bool hidesBackButton() const { return hidesBack_; }
    void setHidesBackButton(bool on);
    void setHidesBackButton_animated(bool on, bool) { setHidesBackButton(on); }
    const std::string& prompt() const { return prompt_; }
    void setPrompt(const std::string& p) { prompt_ = p; }

    // The bar that shows this item (set by the bar).
    std::weak_ptr<class UINavigationBar> bar_;

private:
    void changed();
    std::string title_, prompt_;
    UIViewPtr titleView_;
    UIBarButtonItemPtr back_;
    std::vector<UIBarButtonItemPtr> left_, right_;
    bool hidesBack_ = false;
};
using UINavigationItemPtr = std::shared_ptr<UINavigationItem>;

class UINavigationBar;
class UINavigationBarDelegate {
public:
    virtual ~UINavigationBarDelegate() = default;
    virtual bool navigationBar_shouldPopItem(UINavigationBar* bar, UINavigationItem* item) {
        (void)bar;
        (void)item;
        return true;
    }
    // The back button was tapped (the navigation controller pops).
    virtual void navigationBarBackButtonTapped(UINavigationBar* bar) { (void)bar; }
};

class UINavigationBar : public UIView {
public:
    explicit UINavigationBar(CGRect frame = CGRectZero);
    static constexpr CGFloat kHeight = 44;
    static constexpr CGFloat kLandscapePhoneHeight = 32;

    UIBarStyle barStyle() const { return style_; }
    void setBarStyle(UIBarStyle s);
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool on);
    UIColorPtr barTintColor() const { return barTint_; }
    void setBarTintColor(UIColorPtr c);
    UIImagePtr backgroundImageForBarMetrics(UIBarMetrics m) const;
    void setBackgroundImage_forBarMetrics(UIImagePtr image, UIBarMetrics m);
    void setShadowImage(UIImagePtr image) { shadow_ = std::move(image); }
    const NSDictionary& titleTextAttributes() const { return titleAttributes_; }
    void setTitleTextAttributes(NSDictionary a);

    // The items, bottom first; the top one is shown.
    const std::vector<UINavigationItemPtr>& items() const { return items_; }
    UINavigationItemPtr topItem() const { return items_.empty() ? nullptr : items_.back(); }
    UINavigationItemPtr backItem() const { return items_.size() < 2 ? nullptr : items_[items_.size() - 2]; }
    void pushNavigationItem_animated(UINavigationItemPtr item, bool animated);
    UINavigationItemPtr popNavigationItemAnimated(bool animated);
    void setItems_animated(std::vector<UINavigationItemPtr> items, bool animated);

    std::shared_ptr<UINavigationBarDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UINavigationBarDelegate> d) { delegate_ = std::move(d); }

    // Where the bar stands: attached to the top of the interface under the status bar
    // (its background then reaches up behind the status bar, unless a background image
    // is set) or anywhere else. The navigation controller sets it when it lays the bar
    // out; `statusBarHeight` is how far the background reaches above the bar.
    UIBarPosition barPosition() const { return position_; }
    void setBarPosition(UIBarPosition position, CGFloat statusBarHeight);
    // Whether the bar's own fill lies behind the status bar now.
    bool fillsBehindStatusBar() const;

    // The views shown now (for tests and screens that look inside the bar).
    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }
    std::shared_ptr<UIButton> backButton() const { return backButton_; }

    void layoutSubviews() override;
    void drawRect(CGRect rect) override;
    CGSize sizeThatFits(CGSize size) const override;
    // Rebuilds the views from the top item (items call it when they change).
    void itemsChanged();

private:
    UIBarStyle style_ = UIBarStyleDefault;
    bool translucent_ = true;
    UIColorPtr barTint_;
    std::map<int, UIImagePtr> backgrounds_;
    UIImagePtr shadow_;
    NSDictionary titleAttributes_;
    std::vector<UINavigationItemPtr> items_;
    std::weak_ptr<UINavigationBarDelegate> delegate_;
    std::shared_ptr<UILabel> titleLabel_;
    std::shared_ptr<UIButton> backButton_;
    std::vector<UIViewPtr> shown_;
    UIBarPosition position_ = UIBarPositionAny;
    CGFloat attachedHeight_ = 0;
    // The background reaching behind the status bar (made when first attached).
    UIViewPtr attachedBackground_;
    // The background image drawn for the bar's height now, if any.
    UIImagePtr shownBackgroundImage() const;
    void placeAttachedBackground();
};
using UINavigationBarPtr = std::shared_ptr<UINavigationBar>;

class UIToolbar : public UIView {
public:
    explicit UIToolbar(CGRect frame = CGRectZero);
    static constexpr CGFloat kHeight = 44;
    const std::vector<UIBarButtonItemPtr>& items() const { return items_; }
    void setItems(std::vector<UIBarButtonItemPtr> items) { setItems_animated(std::move(items), false); }
    void setItems_animated(std::vector<UIBarButtonItemPtr> items, bool animated);
    UIBarStyle barStyle() const { return style_; }
    void setBarStyle(UIBarStyle s);
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool on) { translucent_ = on; }
    UIColorPtr barTintColor() const { return barTint_; }
    void setBarTintColor(UIColorPtr c);
    UIImagePtr backgroundImageForToolbarPosition_barMetrics(UIToolbarPosition p, UIBarMetrics m) const;
    void setBackgroundImage_forToolbarPosition_barMetrics(UIImagePtr image, UIToolbarPosition p, UIBarMetrics m);

    // Items are laid out left to right, 10 points apart; flexible spaces share what is
    // left over, fixed spaces take their width.
    void layoutSubviews() override;
    void drawRect(CGRect rect) override;
    CGSize sizeThatFits(CGSize size) const override;

private:
    std::vector<UIBarButtonItemPtr> items_;
    UIBarStyle style_ = UIBarStyleDefault;
    bool translucent_ = true;
    UIColorPtr barTint_;
    std::map<int, UIImagePtr> backgrounds_;
};
using UIToolbarPtr = std::shared_ptr<UIToolbar>;

// ---------------------------------------------------------------------------------------
// UIViewController.

enum UIInterfaceOrientationMask : unsigned {
    UIInterfaceOrientationMaskPortrait = 1u << UIInterfaceOrientationPortrait,
    UIInterfaceOrientationMaskPortraitUpsideDown = 1u << UIInterfaceOrientationPortraitUpsideDown,
    UIInterfaceOrientationMaskLandscapeLeft = 1u << UIInterfaceOrientationLandscapeLeft,
    UIInterfaceOrientationMaskLandscapeRight = 1u << UIInterfaceOrientationLandscapeRight,
    UIInterfaceOrientationMaskLandscape = UIInterfaceOrientationMaskLandscapeLeft | UIInterfaceOrientationMaskLandscapeRight,
    UIInterfaceOrientationMaskAll = UIInterfaceOrientationMaskPortrait | UIInterfaceOrientationMaskPortraitUpsideDown |
                                    UIInterfaceOrientationMaskLandscape,
    UIInterfaceOrientationMaskAllButUpsideDown = UIInterfaceOrientationMaskPortrait | UIInterfaceOrientationMaskLandscape,
};

enum UIRectEdge : unsigned {
    UIRectEdgeNone = 0,
    UIRectEdgeTop = 1,
    UIRectEdgeLeft = 2,
    UIRectEdgeBottom = 4,
    UIRectEdgeRight = 8,
    UIRectEdgeAll = 15,
};

enum UIModalPresentationStyle : int {
    UIModalPresentationFullScreen = 0,
    UIModalPresentationPageSheet = 1,
    UIModalPresentationFormSheet = 2,
    UIModalPresentationCurrentContext = 3,
};

enum UIModalTransitionStyle : int {
    UIModalTransitionStyleCoverVertical = 0,
    UIModalTransitionStyleFlipHorizontal = 1,
    UIModalTransitionStyleCrossDissolve = 2,
};

class UIViewController : public UIResponder {
public:
    // `nibName`: the layout builder whose first top-level view becomes the view (empty:
    // a plain view, or what loadView makes). The bundle is not used by the layout
    // registry; it is kept for callers that pass it on.
    explicit UIViewController(std::string nibName = "", std::shared_ptr<NSObject> bundle = nullptr);
    ~UIViewController() override;

    const std::string& nibName() const { return nibName_; }

    // The view, loaded on first use: loadView, then viewDidLoad.
    UIViewPtr view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(UIViewPtr view);
    // Default: the nib's first top-level view, else a view the size of the screen's
    // application frame.
    virtual void loadView();
    virtual void viewDidLoad() {}
    // Drops the view (when it is not in a window) and calls viewDidUnload.
    void unloadViewIfHidden();
    virtual void viewDidUnload() {}
    virtual void didReceiveMemoryWarning() {}

    virtual void viewWillAppear(bool animated) { (void)animated; }
    virtual void viewDidAppear(bool animated) { (void)animated; }
    virtual void viewWillDisappear(bool animated) { (void)animated; }
    virtual void viewDidDisappear(bool animated) { (void)animated; }
    // Around each layout pass of the controller's view (its first, and each after a change
    // of its bounds or a setNeedsLayout): before and after the view's layoutSubviews.
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}
    // True between viewWillAppear and viewWillDisappear.
    bool isVisible() const { return appearance_ == Appearing || appearance_ == Appeared; }
    // Runs the appearance callbacks of this controller and of the children on screen
    // (containers call it for their children; app code rarely does).
    void beginAppearanceTransition_animated(bool appearing, bool animated);
    void endAppearanceTransition();

    // Rotation.
    virtual bool shouldAutorotateToInterfaceOrientation(int orientation);
    virtual bool shouldAutorotate() { return true; }
    // Default: all on a tablet, all but upside down on a phone.
    virtual unsigned supportedInterfaceOrientations();
    virtual void willRotateToInterfaceOrientation_duration(int orientation, double duration);
    virtual void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration);
    virtual void didRotateFromInterfaceOrientation(int fromOrientation);
    int interfaceOrientation() const;

    // The status bar's style while this controller's screen lies under it. A controller
    // that does not ask for one keeps the application's style.
    virtual UIStatusBarStyle preferredStatusBarStyle() const;

    // Modal presentation. present: the controller's view covers the window (full screen)
    // or sits centred (form and page sheets on a tablet), sliding up (animated); the
    // completion runs after. A controller that already presents one refuses another
    // (nothing happens, no completion). dismiss: when this controller presents one, that
    // one and everything it presents go away at once (only the top one animates) and the
    // completion runs once; when it presents none, its presenter dismisses it.
    virtual void presentViewController_animated_completion(const UIViewControllerPtr& controller, bool animated,
                                                           std::function<void()> completion);
    virtual void dismissViewControllerAnimated_completion(bool animated, std::function<void()> completion);
    void presentModalViewController_animated(const UIViewControllerPtr& c, bool animated) {
        presentViewController_animated_completion(c, animated, nullptr);
    }
    void dismissModalViewControllerAnimated(bool animated) { dismissViewControllerAnimated_completion(animated, nullptr); }
    UIViewControllerPtr presentedViewController() const { return presented_; }
    UIViewControllerPtr presentingViewController() const;
    UIViewControllerPtr modalViewController() const { return presented_; }
    UIModalPresentationStyle modalPresentationStyle() const { return presentationStyle_; }
    void setModalPresentationStyle(UIModalPresentationStyle s) { presentationStyle_ = s; }
    UIModalTransitionStyle modalTransitionStyle() const { return transitionStyle_; }
    void setModalTransitionStyle(UIModalTransitionStyle s) { transitionStyle_ = s; }
    bool isBeingPresented() const { return beingPresented_; }
    bool isBeingDismissed() const { return beingDismissed_; }

    // Containment.
    UIViewControllerPtr parentViewController() const { return parent_.lock(); }
    const std::vector<UIViewControllerPtr>& childViewControllers() const { return children_; }
    void addChildViewController(const UIViewControllerPtr& child);
    void removeFromParentViewController();
    virtual void willMoveToParentViewController(UIViewController* parent) { (void)parent; }
    virtual void didMoveToParentViewController(UIViewController* parent) { (void)parent; }
    // The nearest navigation or tab bar controller among the parents (or the presenter's).
    std::shared_ptr<UINavigationController> navigationController() const;
    std::shared_ptr<UITabBarController> tabBarController() const;

    // Bars and layout flags.
    const std::string& title() const { return title_; }
    virtual void setTitle(const std::string& t);
    UINavigationItemPtr navigationItem();
    const std::vector<UIBarButtonItemPtr>& toolbarItems() const { return toolbarItems_; }
    void setToolbarItems(std::vector<UIBarButtonItemPtr> items) { setToolbarItems_animated(std::move(items), false); }
    void setToolbarItems_animated(std::vector<UIBarButtonItemPtr> items, bool animated);
    bool hidesBottomBarWhenPushed() const { return hidesBottomBar_; }
    void setHidesBottomBarWhenPushed(bool on) { hidesBottomBar_ = on; }
    unsigned edgesForExtendedLayout() const { return edges_; }
    void setEdgesForExtendedLayout(unsigned e) { edges_ = e; }
    bool extendedLayoutIncludesOpaqueBars() const { return includesOpaque_; }
    void setExtendedLayoutIncludesOpaqueBars(bool on) { includesOpaque_ = on; }
    bool automaticallyAdjustsScrollViewInsets() const { return adjustsInsets_; }
    void setAutomaticallyAdjustsScrollViewInsets(bool on) { adjustsInsets_ = on; }
    bool wantsFullScreenLayout() const { return fullScreen_; }
    void setWantsFullScreenLayout(bool on) { fullScreen_ = on; }
    CGSize contentSizeForViewInPopover() const { return popoverSize_; }
    void setContentSizeForViewInPopover(CGSize s) { popoverSize_ = s; }
    CGSize preferredContentSize() const { return popoverSize_; }
    void setPreferredContentSize(CGSize s) { popoverSize_ = s; }
    // Of this stand-in, for the platform's own sheets: the popover that shows this
    // controller as its content, while it shows it (a sheet in a popover closes it before
    // it shows a sheet of its own over the application's screen).
    std::shared_ptr<UIPopoverController> containingPopover() const { return popover_.lock(); }
    // Of this stand-in, for the platform's own sheets: presented full screen, this
    // controller rises as a panel from the interface's foot instead, as wide as the
    // interface and as high as its preferred content size (at most the interface), over
    // its presenter, which stays on the screen dimmed behind it and neither disappears nor
    // appears again for it.
    virtual bool presentsAsPanelAtTheFoot() const { return false; }
    bool isEditing() const { return editing_; }
    virtual void setEditing_animated(bool on, bool animated) {
        (void)animated;
        editing_ = on;
    }

    UIResponder* nextResponder() const override;

    // The children whose appearance follows this controller's (containers override).
    virtual std::vector<UIViewControllerPtr> childrenOnScreen() const { return {}; }
    // Lays out a container's bars and children's views; nothing for a plain controller.
    // Called inside the rotation animation with the orientation the interface turns to
    // (the application still reports the old one then).
    virtual void layoutContainerForOrientation(int orientation) { (void)orientation; }
    // Rotation of this controller and of the children on screen (the controller layer
    // calls it; containers lay out their bars in it).
    void rotationWillBegin(int orientation, double duration);
    void rotationAnimating(int orientation, double duration);
    void rotationDidEnd(int fromOrientation);

    // Installs the window's root-controller installer and the rotation observer
    // (idempotent; done on first use of a controller).
    static void installControllerLayer();

protected:
    std::shared_ptr<UIViewController> self() {
        return std::static_pointer_cast<UIViewController>(shared_from_this());
    }

private:
    friend class UINavigationController;
    friend class UIPopoverController;
    friend class UITabBarController;
    friend class UISplitViewController;
    enum AppearanceState { Disappeared, Appearing, Appeared, Disappearing };
    void dismissPresented(bool animated, std::function<void()> completion);

    std::string nibName_;
    std::shared_ptr<NSObject> bundle_;
    UIViewPtr view_;
    std::string title_;
    UINavigationItemPtr navigationItem_;
    std::vector<UIBarButtonItemPtr> toolbarItems_;
    std::weak_ptr<UIViewController> parent_;
    std::vector<UIViewControllerPtr> children_;
    UIViewControllerPtr presented_;
    std::weak_ptr<UIViewController> presenting_;
    UIViewPtr dimming_;
    AppearanceState appearance_ = Disappeared;
    bool appearanceAnimated_ = false;
    bool hidesBottomBar_ = false, includesOpaque_ = false, adjustsInsets_ = true, fullScreen_ = true;
    // What a navigation controller added to the top inset of this controller's scroll view
    // for the bar that covers it (automaticallyAdjustsScrollViewInsets).
    CGFloat barInsetTop_ = 0;
    bool editing_ = false, beingPresented_ = false, beingDismissed_ = false;
    unsigned edges_ = UIRectEdgeAll;
    CGSize popoverSize_{320, 1100};
    std::weak_ptr<UIPopoverController> popover_;
    UIModalPresentationStyle presentationStyle_ = UIModalPresentationFullScreen;
    UIModalTransitionStyle transitionStyle_ = UIModalTransitionStyleCoverVertical;
};

// ---------------------------------------------------------------------------------------
// Navigation controller.

class UINavigationControllerDelegate {
public:
    virtual ~UINavigationControllerDelegate() = default;
    virtual void navigationController_willShowViewController_animated(UINavigationController* nc,
                                                                      UIViewController* vc, bool animated) {
        (void)nc;
        (void)vc;
        (void)animated;
    }
    virtual void navigationController_didShowViewController_animated(UINavigationController* nc,
                                                                     UIViewController* vc, bool animated) {
        (void)nc;
        (void)vc;
        (void)animated;
    }
};

class UINavigationController : public UIViewController, public UINavigationBarDelegate {
public:
    // The bar class can be swapped before the view loads (a subclass of UINavigationBar).
    using BarFactory = std::function<UINavigationBarPtr()>;
    explicit UINavigationController(UIViewControllerPtr root = nullptr, BarFactory barFactory = nullptr);

    const std::vector<UIViewControllerPtr>& viewControllers() const { return stack_; }
    void setViewControllers(std::vector<UIViewControllerPtr> vcs) { setViewControllers_animated(std::move(vcs), false); }
    void setViewControllers_animated(std::vector<UIViewControllerPtr> vcs, bool animated);
    UIViewControllerPtr topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
    // The top one, or what it presents.
    UIViewControllerPtr visibleViewController() const;
    // Pushing while a push or pop animates is refused (the platform ignores it too).
    virtual void pushViewController_animated(const UIViewControllerPtr& vc, bool animated);
    virtual UIViewControllerPtr popViewControllerAnimated(bool animated);
    std::vector<UIViewControllerPtr> popToRootViewControllerAnimated(bool animated);
    std::vector<UIViewControllerPtr> popToViewController_animated(const UIViewControllerPtr& vc, bool animated);

    UINavigationBarPtr navigationBar();
    // Light text on a dark bar, dark on a light one, while the bar's fill lies behind the
    // status bar; otherwise the application's style.
    UIStatusBarStyle preferredStatusBarStyle() const override;
    bool isNavigationBarHidden() const { return barHidden_; }
    void setNavigationBarHidden(bool h) { setNavigationBarHidden_animated(h, false); }
    void setNavigationBarHidden_animated(bool hidden, bool animated);
    UIToolbarPtr toolbar();
    bool isToolbarHidden() const { return toolbarHidden_; }
    void setToolbarHidden(bool h) { setToolbarHidden_animated(h, false); }
    void setToolbarHidden_animated(bool hidden, bool animated);
    // The interactive pop gesture: kept as a flag (there is no edge-swipe pop here).
    bool isInteractivePopGestureEnabled() const { return popGesture_; }
    void setInteractivePopGestureEnabled(bool on) { popGesture_ = on; }

    std::shared_ptr<UINavigationControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UINavigationControllerDelegate> d) { delegate_ = std::move(d); }

    void loadView() override;
    std::vector<UIViewControllerPtr> childrenOnScreen() const override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    unsigned supportedInterfaceOrientations() override;
    void navigationBarBackButtonTapped(UINavigationBar* bar) override;
    // Lays out the bar, the toolbar and the top controller's view.
    void layoutContainer();
    void layoutContainerForOrientation(int) override { layoutContainer(); }
    // The frame the top controller's view gets in the container.
    CGRect contentFrameFor(UIViewController* vc) const;

private:
    void transition(const UIViewControllerPtr& from, const UIViewControllerPtr& to, bool push, bool animated);
    void updateBars();
    void adjustScrollViewInsets(UIViewController& vc);
    std::vector<UIViewControllerPtr> stack_;
    BarFactory barFactory_;
    UINavigationBarPtr bar_;
    UIToolbarPtr toolbar_;
    bool barHidden_ = false, toolbarHidden_ = true, popGesture_ = true, transitioning_ = false;
    std::weak_ptr<UINavigationControllerDelegate> delegate_;
};

// ---------------------------------------------------------------------------------------
// Tab bar controller.

class UITabBarItem : public NSObject {
public:
    UITabBarItem(std::string title = "", UIImagePtr image = nullptr, int tag = 0)
        : title(std::move(title)), image(std::move(image)), tag(tag) {}
    std::string title;
    UIImagePtr image, selectedImage;
    int tag = 0;
    std::string badgeValue;
};

class UITabBar : public UIView {
public:
    explicit UITabBar(CGRect frame = CGRectZero);
    static constexpr CGFloat kHeight = 49;
    // One button per item, equal widths; a tap selects (through the controller).
    void setItems(std::vector<std::shared_ptr<UITabBarItem>> items);
    const std::vector<std::shared_ptr<UITabBarItem>>& items() const { return items_; }
    int selectedIndex() const { return selected_; }
    void setSelectedIndex(int i);
    std::function<void(int)> onSelect;
    const std::vector<std::shared_ptr<UIButton>>& buttons() const { return buttons_; }
    void layoutSubviews() override;
    void drawRect(CGRect rect) override;

private:
    std::vector<std::shared_ptr<UITabBarItem>> items_;
    std::vector<std::shared_ptr<UIButton>> buttons_;
    int selected_ = 0;
};

class UITabBarControllerDelegate {
public:
    virtual ~UITabBarControllerDelegate() = default;
    virtual bool tabBarController_shouldSelectViewController(UITabBarController* tc, UIViewController* vc) {
        (void)tc;
        (void)vc;
        return true;
    }
    virtual void tabBarController_didSelectViewController(UITabBarController* tc, UIViewController* vc) {
        (void)tc;
        (void)vc;
    }
};

class UITabBarController : public UIViewController {
public:
    UITabBarController();
    const std::vector<UIViewControllerPtr>& viewControllers() const { return tabs_; }
    void setViewControllers(std::vector<UIViewControllerPtr> vcs) { setViewControllers_animated(std::move(vcs), false); }
    void setViewControllers_animated(std::vector<UIViewControllerPtr> vcs, bool animated);
    int selectedIndex() const { return selected_; }
    void setSelectedIndex(int i);
    UIViewControllerPtr selectedViewController() const;
    void setSelectedViewController(const UIViewControllerPtr& vc);
    // The selected screen's.
    UIStatusBarStyle preferredStatusBarStyle() const override;
    std::shared_ptr<UITabBar> tabBar();
    // Each tab's item (made from the controller's title when not set).
    std::shared_ptr<UITabBarItem> tabBarItemFor(const UIViewControllerPtr& vc);
    std::shared_ptr<UITabBarControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<UITabBarControllerDelegate> d) { delegate_ = std::move(d); }

    void loadView() override;
    // Puts the selected tab's view in (loading it first): a tab's view is loaded when it
    // is shown, not when the tabs are set or the tab bar controller's view is loaded.
    void viewWillAppear(bool animated) override;
    std::vector<UIViewControllerPtr> childrenOnScreen() const override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    unsigned supportedInterfaceOrientations() override;
    // The content view (the tabs' views go in it) and the layout of bar and content.
    UIViewPtr contentView() { return content_; }
    void layoutContainer();
    void layoutContainerForOrientation(int) override { layoutContainer(); }
    // A tab's navigation stack changed: bar and content move only when whether a pushed
    // screen hides the bar changed. Other pushes and pops leave the content's frame as it
    // is, also one the application set itself (the room of a bar it hid).
    void navigationStackChanged();

private:
    void showSelectedView();
    bool pushedScreenHidesBar() const;
    bool laidOutHidingBar_ = false;  // the last layout gave a pushed screen the bar's room
    std::vector<UIViewControllerPtr> tabs_;
    std::map<const UIViewController*, std::shared_ptr<UITabBarItem>> items_;
    int selected_ = 0;
    std::shared_ptr<UITabBar> bar_;
    UIViewPtr content_;
    std::weak_ptr<UITabBarControllerDelegate> delegate_;
};

#endif
