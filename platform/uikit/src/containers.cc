// The navigation controller and the tab bar controller.
#include <algorithm>

#include "foundation/UIDevice.h"
#include "internal.h"
#include "uikit/UIScrollView.h"
#include "uikit/UIViewController.h"

namespace {
constexpr double kPushDuration = 0.35;

// A container controller's view: when it changes size (a frame set from outside, as the
// app's own tab-bar handling does), the container lays its bars and its child out again
// at the next layout pass, as the platform's containers do in theirs.
class ContainerView : public UIView {
public:
    ContainerView(CGRect frame, std::function<void()> relayout)
        : UIView(frame), relayout_(std::move(relayout)), laidOut_(frame.size) {}
    void layoutSubviews() override {
        const CGSize now = bounds().size;
        if (now == laidOut_) return;
        laidOut_ = now;
        if (relayout_) relayout_();
    }
    // The container laid itself out at this size (a launch, a tab change): the next layout
    // pass leaves alone what the app set since, until the size changes.
    void laidOutAt(CGSize size) { laidOut_ = size; }
    // The container lays itself out again at the next pass whatever its size then.
    void relayoutAtNextPass() {
        laidOut_ = CGSizeZero;
        setNeedsLayout();
    }

private:
    std::function<void()> relayout_;
    CGSize laidOut_;
};

template <class Container>
UIViewPtr MakeContainerView(Container& container) {
    std::weak_ptr<Container> weak = std::static_pointer_cast<Container>(container.shared_from_this());
    return std::make_shared<ContainerView>(UIScreen::mainScreen()->bounds(), [weak] {
        if (auto me = weak.lock()) me->layoutContainer();
    });
}
}  // namespace

// ---------------------------------------------------------------------------------------
// UINavigationController.

UINavigationController::UINavigationController(UIViewControllerPtr root, BarFactory barFactory)
    : barFactory_(std::move(barFactory)) {
    if (root) stack_.push_back(std::move(root));
}

UIStatusBarStyle UINavigationController::preferredStatusBarStyle() const {
    if (barHidden_ || !bar_ || !bar_->fillsBehindStatusBar()) return UIViewController::preferredStatusBarStyle();
    return bar_->barStyle() == UIBarStyleDefault ? UIStatusBarStyleDefault : UIStatusBarStyleLightContent;
}

UINavigationBarPtr UINavigationController::navigationBar() {
    if (!bar_) {
        bar_ = barFactory_ ? barFactory_() : std::make_shared<UINavigationBar>();
        bar_->setDelegate(std::dynamic_pointer_cast<UINavigationBarDelegate>(shared_from_this()));
    }
    return bar_;
}

UIToolbarPtr UINavigationController::toolbar() {
    if (!toolbar_) {
        toolbar_ = std::make_shared<UIToolbar>();
        toolbar_->setHidden(toolbarHidden_);
    }
    return toolbar_;
}

void UINavigationController::loadView() {
    auto v = MakeContainerView(*this);
    v->setClipsToBounds(true);
    setView(v);
    // The stack's children are adopted here so that a root given to the constructor
    // (before shared_from_this works) has its parent.
    for (auto& c : stack_) addChildViewController(c);
    v->addSubview(navigationBar());
    v->addSubview(toolbar());
    if (auto top = topViewController()) v->insertSubview_atIndex(top->view(), 0);
    updateBars();
    layoutContainer();
}

CGRect UINavigationController::contentFrameFor(UIViewController* vc) const {
    CGRect b = view_ ? view_->bounds() : CGRectZero;
    CGFloat top = 0, bottom = b.size.height;
    bool barShown = !barHidden_ && bar_;
    if (barShown) {
        CGRect bf = bar_->frame();
        bool extend = (vc->edgesForExtendedLayout() & UIRectEdgeTop) &&
                      (bar_->isTranslucent() || vc->extendedLayoutIncludesOpaqueBars());
        if (!extend) top = CGRectGetMaxY(bf);
    }
    if (toolbar_ && !toolbarHidden_) {
        bool extend = (vc->edgesForExtendedLayout() & UIRectEdgeBottom) && toolbar_->isTranslucent();
        if (!extend) bottom = toolbar_->frame().origin.y;
    }
    return CGRectMake(0, top, b.size.width, std::max<CGFloat>(0, bottom - top));
}

void UINavigationController::layoutContainer() {
    if (!view_) return;
    CGRect b = view_->bounds();
    auto& app = UIApplication::sharedApplication();
    // The bar sits under the status bar when this container's top edge meets the
    // interface's top edge.
    CGFloat statusBar = app.statusBarOverlapOfView(*view_);
    // A form or page sheet on a tablet stands clear of the status bar.
    const bool sheet = (modalPresentationStyle() == UIModalPresentationFormSheet ||
                        modalPresentationStyle() == UIModalPresentationPageSheet) &&
                       UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad &&
                       presentingViewController();
    if (sheet) statusBar = 0;
    bool landscapePhone = !UIInterfaceOrientationIsPortrait(app.statusBarOrientation()) &&
                          UIDevice::currentDevice().userInterfaceIdiom() != UIUserInterfaceIdiomPad;
    CGFloat barHeight = landscapePhone ? UINavigationBar::kLandscapePhoneHeight : UINavigationBar::kHeight;
    if (bar_) {
        bar_->setFrame(CGRectMake(0, barHidden_ ? -barHeight : statusBar, b.size.width, barHeight));
        bar_->setHidden(barHidden_);
        // Under the status bar the bar's fill lies behind it too, so the status bar's
        // light text stands on the bar rather than on whatever the screen shows there.
        bar_->setBarPosition(statusBar > 0 ? UIBarPositionTopAttached : UIBarPositionTop, statusBar);
    }
    if (toolbar_) {
        toolbar_->setFrame(CGRectMake(0, b.size.height - (toolbarHidden_ ? 0 : UIToolbar::kHeight), b.size.width,
                                      UIToolbar::kHeight));
        toolbar_->setHidden(toolbarHidden_);
    }
    if (auto top = topViewController())
        if (top->isViewLoaded() && top->view()->superview() == view_) {
            top->view()->setFrame(contentFrameFor(top.get()));
            adjustScrollViewInsets(*top);
        }
}

void UINavigationController::adjustScrollViewInsets(UIViewController& vc) {
    // A screen that is a scroll view (a table screen) and reaches under the bar starts its
    // content below the bar: the bar's height is added to its top inset, and content that
    // stood at its top stays at the top, clear of the bar.
    auto scroll = std::dynamic_pointer_cast<UIScrollView>(vc.view());
    if (!scroll) return;
    CGFloat under = 0;
    if (vc.automaticallyAdjustsScrollViewInsets() && !barHidden_ && bar_ && vc.view()->frame().origin.y <= 0)
        under = std::max<CGFloat>(0, CGRectGetMaxY(bar_->frame()) - vc.view()->frame().origin.y);
    const CGFloat change = under - vc.barInsetTop_;
    if (change == 0) return;
    vc.barInsetTop_ = under;
    UIEdgeInsets inset = scroll->contentInset();
    const bool atTop = scroll->contentOffset().y <= -inset.top;
    inset.top += change;
    scroll->setContentInset(inset);
    UIEdgeInsets indicators = scroll->scrollIndicatorInsets();
    indicators.top += change;
    scroll->setScrollIndicatorInsets(indicators);
    if (atTop) scroll->setContentOffset(CGPointMake(scroll->contentOffset().x, -inset.top));
}

void UINavigationController::updateBars() {
    if (!bar_) return;
    std::vector<UINavigationItemPtr> items;
    for (auto& c : stack_) items.push_back(c->navigationItem());
    bar_->setItems_animated(items, false);
    if (auto top = topViewController()) toolbar()->setItems(top->toolbarItems());
}

UIViewControllerPtr UINavigationController::visibleViewController() const {
    auto top = topViewController();
    if (auto p = presentedViewController()) return p;
    return top;
}

std::vector<UIViewControllerPtr> UINavigationController::childrenOnScreen() const {
    if (transitioning_) return {};
    if (auto t = topViewController()) return {t};
    return {};
}

bool UINavigationController::shouldAutorotateToInterfaceOrientation(int o) {
    auto t = topViewController();
    return t ? t->shouldAutorotateToInterfaceOrientation(o) : UIViewController::shouldAutorotateToInterfaceOrientation(o);
}

unsigned UINavigationController::supportedInterfaceOrientations() {
    auto t = topViewController();
    return t ? t->supportedInterfaceOrientations() : UIViewController::supportedInterfaceOrientations();
}

void UINavigationController::navigationBarBackButtonTapped(UINavigationBar*) { popViewControllerAnimated(true); }

void UINavigationController::transition(const UIViewControllerPtr& from, const UIViewControllerPtr& to, bool push,
                                        bool animated) {
    bool onScreen = isViewLoaded() && isVisible();
    updateBars();
    if (!isViewLoaded()) return;
    auto container = view();
    auto toView = to ? to->view() : nullptr;
    if (auto d = delegate(); d && to) d->navigationController_willShowViewController_animated(this, to.get(), animated);
    if (toView) {
        if (from && from->isViewLoaded() && from->view()->superview() == container)
            container->insertSubview_aboveSubview(toView, from->view());
        else
            container->insertSubview_atIndex(toView, 0);
    }
    layoutContainer();
    // A tab bar above this stack makes room for the new top screen (or gives it up).
    if (auto tabs = tabBarController()) tabs->navigationStackChanged();
    if (onScreen) {
        if (from) from->beginAppearanceTransition_animated(false, animated);
        if (to) to->beginAppearanceTransition_animated(true, animated);
    }
    std::weak_ptr<UINavigationController> weakSelf =
        std::static_pointer_cast<UINavigationController>(shared_from_this());
    auto finish = [weakSelf, from, to, onScreen, animated](bool) {
        auto me = weakSelf.lock();
        if (!me) return;
        me->transitioning_ = false;
        if (from && from != to && from->isViewLoaded() && from->view()->superview() == me->view_)
            from->view()->removeFromSuperview();
        if (onScreen) {
            if (from) from->endAppearanceTransition();
            if (to) to->endAppearanceTransition();
        }
        me->layoutContainer();
        if (auto d = me->delegate(); d && to) d->navigationController_didShowViewController_animated(me.get(), to.get(), animated);
    };
    if (animated && from && toView) {
        transitioning_ = true;
        CGFloat w = container->bounds().size.width;
        CGRect toFinal = toView->frame();
        auto fromView = from->view();
        CGRect fromFinal = fromView->frame();
        if (push) {
            toView->setFrame(CGRectOffset(toFinal, w, 0));
            fromFinal = CGRectOffset(fromFinal, -w / 3, 0);
        } else {
            container->insertSubview_belowSubview(toView, fromView);
            toView->setFrame(CGRectOffset(toFinal, -w / 3, 0));
            fromFinal = CGRectOffset(fromFinal, w, 0);
        }
        UIView::animateWithDuration_delay_options_animations_completion(
            kPushDuration, 0, 0,
            [&] {
                toView->setFrame(toFinal);
                fromView->setFrame(fromFinal);
            },
            finish);
    } else {
        finish(true);
    }
}

void UINavigationController::pushViewController_animated(const UIViewControllerPtr& vc, bool animated) {
    UIKIT_ASSERT_MAIN();
    if (!vc || transitioning_) return;
    for (auto& c : stack_)
        if (c == vc) return;  // pushing one already in the stack is refused
    auto from = topViewController();
    stack_.push_back(vc);
    addChildViewController(vc);
    transition(from, vc, true, animated);
}

UIViewControllerPtr UINavigationController::popViewControllerAnimated(bool animated) {
    UIKIT_ASSERT_MAIN();
    if (stack_.size() < 2 || transitioning_) return nullptr;
    auto from = stack_.back();
    stack_.pop_back();
    auto to = topViewController();
    transition(from, to, false, animated);
    from->removeFromParentViewController();
    return from;
}

std::vector<UIViewControllerPtr> UINavigationController::popToViewController_animated(const UIViewControllerPtr& vc,
                                                                                      bool animated) {
    UIKIT_ASSERT_MAIN();
    std::vector<UIViewControllerPtr> popped;
    if (transitioning_) return popped;
    auto it = std::find(stack_.begin(), stack_.end(), vc);
    if (it == stack_.end() || it + 1 == stack_.end()) return popped;
    auto from = stack_.back();
    popped.assign(it + 1, stack_.end());
    stack_.erase(it + 1, stack_.end());
    transition(from, vc, false, animated);
    for (auto& c : popped) c->removeFromParentViewController();
    return popped;
}

std::vector<UIViewControllerPtr> UINavigationController::popToRootViewControllerAnimated(bool animated) {
    if (stack_.empty()) return {};
    return popToViewController_animated(stack_.front(), animated);
}

void UINavigationController::setViewControllers_animated(std::vector<UIViewControllerPtr> vcs, bool animated) {
    UIKIT_ASSERT_MAIN();
    if (transitioning_) return;
    auto from = topViewController();
    for (auto& c : stack_)
        if (std::find(vcs.begin(), vcs.end(), c) == vcs.end()) c->removeFromParentViewController();
    stack_ = std::move(vcs);
    if (isViewLoaded())
        for (auto& c : stack_) addChildViewController(c);
    auto to = topViewController();
    if (from == to) {
        updateBars();
        return;
    }
    transition(from, to, true, animated && from != nullptr);
}

void UINavigationController::setNavigationBarHidden_animated(bool hidden, bool animated) {
    UIKIT_ASSERT_MAIN();
    if (hidden == barHidden_) return;
    barHidden_ = hidden;
    if (!isViewLoaded()) return;
    if (animated) {
        bar_->setHidden(false);
        UIView::animateWithDuration_delay_options_animations_completion(
            0.2, 0, 0, [&] { layoutContainer(); bar_->setHidden(false); },
            [w = std::weak_ptr<UINavigationController>(
                 std::static_pointer_cast<UINavigationController>(shared_from_this()))](bool) {
                if (auto me = w.lock()) me->layoutContainer();
            });
    } else {
        layoutContainer();
    }
}

void UINavigationController::setToolbarHidden_animated(bool hidden, bool) {
    UIKIT_ASSERT_MAIN();
    toolbarHidden_ = hidden;
    if (toolbar_) toolbar_->setHidden(hidden);
    layoutContainer();
}

// ---------------------------------------------------------------------------------------
// UITabBar.

UITabBar::UITabBar(CGRect frame) : UIView(frame) { setOpaque(false); }

void UITabBar::setItems(std::vector<std::shared_ptr<UITabBarItem>> items) {
    UIKIT_ASSERT_MAIN();
    for (auto& b : buttons_) b->removeFromSuperview();
    buttons_.clear();
    items_ = std::move(items);
    for (size_t i = 0; i < items_.size(); ++i) {
        auto b = UIButton::buttonWithType(UIButtonTypeCustom);
        b->setTitle_forState(items_[i]->title, UIControlStateNormal);
        b->setTitleColor_forState(UIColor::grayColor(), UIControlStateNormal);
        b->setTitleColor_forState(UIColor::colorWithRed_green_blue_alpha(0, 0.48, 1, 1), UIControlStateSelected);
        if (items_[i]->image) b->setImage_forState(items_[i]->image, UIControlStateNormal);
        if (items_[i]->selectedImage) b->setImage_forState(items_[i]->selectedImage, UIControlStateSelected);
        b->titleLabel()->setFont(UIFont::systemFontOfSize(10));
        int index = static_cast<int>(i);
        b->addAction_forControlEvents(
            [this, index](UIControl*, UIEvent*) {
                if (onSelect) onSelect(index);
            },
            UIControlEventTouchUpInside);
        // Beneath whatever the app laid over the bar (its own buttons, a toolbar): items
        // set again later, as when the controller's view loads, must not cover those.
        insertSubview_atIndex(b, i);
        buttons_.push_back(b);
    }
    setSelectedIndex(selected_);
    setNeedsLayout();
}

void UITabBar::setSelectedIndex(int i) {
    UIKIT_ASSERT_MAIN();
    selected_ = i;
    for (size_t k = 0; k < buttons_.size(); ++k) buttons_[k]->setSelected(static_cast<int>(k) == i);
}

void UITabBar::layoutSubviews() {
    if (buttons_.empty()) return;
    CGRect b = bounds();
    CGFloat w = b.size.width / buttons_.size();
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setFrame(CGRectMake(w * i, 0, w, b.size.height));
}

void UITabBar::drawRect(CGRect) {
    auto c = UIGraphicsGetCurrentContext();
    if (!c) return;
    CGContextSetFillColorWithColor(c, UIColor::colorWithWhite_alpha(0.97, 1)->CGColor());
    CGContextFillRect(c, bounds());
}

// ---------------------------------------------------------------------------------------
// UITabBarController.

UITabBarController::UITabBarController() = default;

std::shared_ptr<UITabBar> UITabBarController::tabBar() {
    if (!bar_) {
        bar_ = std::make_shared<UITabBar>();
        std::weak_ptr<UITabBarController> w = std::static_pointer_cast<UITabBarController>(shared_from_this());
        bar_->onSelect = [w](int i) {
            auto me = w.lock();
            if (!me || i < 0 || i >= static_cast<int>(me->tabs_.size())) return;
            auto vc = me->tabs_[i];
            if (auto d = me->delegate(); d && !d->tabBarController_shouldSelectViewController(me.get(), vc.get())) return;
            me->setSelectedIndex(i);
            if (auto d = me->delegate()) d->tabBarController_didSelectViewController(me.get(), vc.get());
        };
    }
    return bar_;
}

std::shared_ptr<UITabBarItem> UITabBarController::tabBarItemFor(const UIViewControllerPtr& vc) {
    auto& item = items_[vc.get()];
    if (!item) item = std::make_shared<UITabBarItem>(vc->title());
    return item;
}

void UITabBarController::loadView() {
    auto v = MakeContainerView(*this);
    setView(v);
    content_ = std::make_shared<UIView>(v->bounds());
    v->addSubview(content_);
    v->addSubview(tabBar());
    setViewControllers(tabs_);
}

// A screen pushed with hidesBottomBarWhenPushed takes the whole height while it (or
// anything pushed above it) is shown, and the bar leaves the screen below its bottom edge,
// out of sight and out of reach of touches; it comes back when that screen is popped.
bool UITabBarController::pushedScreenHidesBar() const {
    auto nav = std::dynamic_pointer_cast<UINavigationController>(selectedViewController());
    if (!nav || !nav->topViewController() || nav->viewControllers().size() <= 1) return false;
    for (auto& c : nav->viewControllers())
        if (c->hidesBottomBarWhenPushed()) return true;
    return false;
}

void UITabBarController::navigationStackChanged() {
    if (!view_ || pushedScreenHidesBar() == laidOutHidingBar_) return;
    layoutContainer();
    // As the platform's bar comes and goes with the push's or pop's animation, after the
    // screens' appearance calls: the layout follows once more at the next pass, over
    // whatever frame those calls gave the content.
    if (auto container = std::dynamic_pointer_cast<ContainerView>(view_)) container->relayoutAtNextPass();
}

void UITabBarController::layoutContainer() {
    if (!view_) return;
    CGRect b = view_->bounds();
    auto sel = selectedViewController();
    auto nav = std::dynamic_pointer_cast<UINavigationController>(sel);
    const bool pushedHidesBar = pushedScreenHidesBar();
    laidOutHidingBar_ = pushedHidesBar;
    if (auto container = std::dynamic_pointer_cast<ContainerView>(view_)) container->laidOutAt(b.size);
    // A bar merely hidden keeps its room, as on the platform (an application that wants
    // the room makes the controller's view taller by the bar's height itself); a bar made
    // taller than the standard one keeps its height, stands on the bottom edge and takes
    // its room.
    const CGFloat barHeight = std::max<CGFloat>(UITabBar::kHeight, bar_->frame().size.height);
    bar_->setFrame(CGRectMake(0, b.size.height - (pushedHidesBar ? 0 : barHeight), b.size.width, barHeight));
    content_->setFrame(CGRectMake(0, 0, b.size.width, pushedHidesBar ? b.size.height : b.size.height - barHeight));
    if (sel && sel->isViewLoaded() && sel->view()->superview() == content_) {
        sel->view()->setFrame(content_->bounds());
        if (nav) nav->layoutContainer();
    }
}

void UITabBarController::setViewControllers_animated(std::vector<UIViewControllerPtr> vcs, bool) {
    UIKIT_ASSERT_MAIN();
    auto old = selectedViewController();
    for (auto& c : tabs_)
        if (std::find(vcs.begin(), vcs.end(), c) == vcs.end()) {
            c->removeFromParentViewController();
            items_.erase(c.get());
        }
    tabs_ = std::move(vcs);
    if (!isViewLoaded()) return;
    std::vector<std::shared_ptr<UITabBarItem>> items;
    for (auto& c : tabs_) {
        addChildViewController(c);
        items.push_back(tabBarItemFor(c));
    }
    if (selected_ >= static_cast<int>(tabs_.size())) selected_ = 0;
    bar_->setItems(items);
    auto sel = selectedViewController();
    if (old != sel && old && old->isViewLoaded()) old->view()->removeFromSuperview();
    // The selected tab's view is loaded when it is shown: now when the tab bar controller
    // is on screen, else when it is about to appear (viewWillAppear). The other tabs'
    // views wait for their selection.
    if (sel && isVisible()) content_->addSubview(sel->view());
    layoutContainer();
}

void UITabBarController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    showSelectedView();
}

void UITabBarController::showSelectedView() {
    auto sel = selectedViewController();
    if (!sel || !content_) return;
    if (sel->isViewLoaded() && sel->view()->superview() == content_) return;
    for (auto& c : tabs_)
        if (c != sel && c->isViewLoaded() && c->view()->superview() == content_) c->view()->removeFromSuperview();
    // As the platform's tab views do, the tab's view follows the content view when the
    // application resizes that itself (to give the screens the room of a bar it hid).
    sel->view()->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    content_->addSubview(sel->view());
    layoutContainer();
}

UIStatusBarStyle UITabBarController::preferredStatusBarStyle() const {
    auto selected = selectedViewController();
    return selected ? selected->preferredStatusBarStyle() : UIViewController::preferredStatusBarStyle();
}

UIViewControllerPtr UITabBarController::selectedViewController() const {
    if (selected_ < 0 || selected_ >= static_cast<int>(tabs_.size())) return nullptr;
    return tabs_[selected_];
}

void UITabBarController::setSelectedViewController(const UIViewControllerPtr& vc) {
    auto it = std::find(tabs_.begin(), tabs_.end(), vc);
    if (it != tabs_.end()) setSelectedIndex(static_cast<int>(it - tabs_.begin()));
}

void UITabBarController::setSelectedIndex(int i) {
    UIKIT_ASSERT_MAIN();
    if (i < 0 || i >= static_cast<int>(tabs_.size())) return;
    if (i == selected_ && (!isViewLoaded() || selectedViewController()->isViewLoaded())) {
        selected_ = i;
        return;
    }
    auto from = selectedViewController();
    selected_ = i;
    auto to = selectedViewController();
    if (!isViewLoaded()) return;
    bar_->setSelectedIndex(i);
    bool onScreen = isVisible();
    if (!onScreen) {
        // Off screen: the tab's view waits until the tab bar controller appears.
        if (from && from != to && from->isViewLoaded() && from->view()->superview() == content_)
            from->view()->removeFromSuperview();
        return;
    }
    if (onScreen && from) from->beginAppearanceTransition_animated(false, false);
    if (onScreen) to->beginAppearanceTransition_animated(true, false);
    if (from && from->isViewLoaded()) from->view()->removeFromSuperview();
    content_->addSubview(to->view());
    layoutContainer();
    if (onScreen && from) from->endAppearanceTransition();
    if (onScreen) to->endAppearanceTransition();
}

std::vector<UIViewControllerPtr> UITabBarController::childrenOnScreen() const {
    if (auto s = selectedViewController()) return {s};
    return {};
}

bool UITabBarController::shouldAutorotateToInterfaceOrientation(int o) {
    auto s = selectedViewController();
    return s ? s->shouldAutorotateToInterfaceOrientation(o) : UIViewController::shouldAutorotateToInterfaceOrientation(o);
}

unsigned UITabBarController::supportedInterfaceOrientations() {
    auto s = selectedViewController();
    return s ? s->supportedInterfaceOrientations() : UIViewController::supportedInterfaceOrientations();
}
