// View controllers: layout builders by name, lifecycle, appearance, rotation, modal
// presentation chains and containment.
#include <cmath>

#include "foundation/NSNotificationCenter.h"
#include "foundation/UIDevice.h"
#include "internal.h"
#include "uikit/UIViewController.h"

namespace {

std::map<std::string, UINib::Builder>& nibs() {
    static std::map<std::string, UINib::Builder> m;
    return m;
}

constexpr double kRotationDuration = 0.3;
constexpr double kModalDuration = 0.3;

bool isTablet() { return UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad; }

bool isPanelAtTheFoot(const UIViewController& c) {
    return c.modalPresentationStyle() == UIModalPresentationFullScreen && c.presentsAsPanelAtTheFoot() &&
           c.presentingViewController();
}

// Turns a root or presented controller's view with the interface and places it: over the
// whole interface, or, for a panel at the foot, against the interface's bottom edge.
void placeInInterface(UIWindow& window, UIViewController& c, int orientation) {
    auto v = c.view();
    UIKit_OrientRootView(window, *v, orientation);
    if (!isPanelAtTheFoot(c)) return;
    const CGSize interface = v->bounds().size;
    const CGFloat height = std::min(c.preferredContentSize().height, interface.height);
    // The panel's centre, found on the whole interface's view before it shrinks to the
    // panel (the turn makes "down" a different way in the window's coordinates).
    const CGPoint centre = v->convertPoint_toView(CGPointMake(interface.width / 2, interface.height - height / 2), &window);
    v->setBounds(CGRectMake(0, 0, interface.width, height));
    v->setCenter(centre);
}

// The controller whose view sits directly in a window: the root, or a presented one.
std::vector<std::pair<std::shared_ptr<UIWindow>, UIViewControllerPtr>> windowControllers() {
    std::vector<std::pair<std::shared_ptr<UIWindow>, UIViewControllerPtr>> out;
    for (auto& w : UIApplication::sharedApplication().windows()) {
        for (auto c = w->rootViewController(); c; c = c->presentedViewController()) out.push_back({w, c});
    }
    return out;
}

void onOrientationWillChange(int to) {
    int from = UIApplication::sharedApplication().statusBarOrientation();
    std::vector<std::pair<std::shared_ptr<UIWindow>, UIViewControllerPtr>> turning;
    for (auto& [w, c] : windowControllers()) {
        if (!c->isViewLoaded() || c->view()->window() != w) continue;
        if (!c->shouldAutorotateToInterfaceOrientation(to)) continue;
        turning.push_back({w, c});
    }
    if (turning.empty()) return;
    // A keyboard that is up goes along the old bottom edge and comes back along the new
    // one with that orientation's height, as the device's does: the screens that make
    // room for it hear it go and come, and lay themselves out for the keyboard they have.
    UIApplication& app = UIApplication::sharedApplication();
    const bool keyboardUp = app.isKeyboardShown();
    if (keyboardUp) app.keyboardHide();
    for (auto& [w, c] : turning) c->rotationWillBegin(to, kRotationDuration);
    // From here the interface is in its new orientation: the will-animate calls, the
    // layouts they start and everything the animation block lays out read it.
    UIKit_TurnStatusBar(to);
    UIView::animateWithDuration_delay_options_animations_completion(
        kRotationDuration, 0, UIViewAnimationOptionLayoutSubviews,
        [&] {
            for (auto& [w, c] : turning) {
                auto v = c->view();
                if (c->modalPresentationStyle() == UIModalPresentationFullScreen || !isTablet() ||
                    !c->presentingViewController())
                    placeInInterface(*w, *c, to);
                c->rotationAnimating(to, kRotationDuration);
                v->layoutIfNeeded();
            }
            // Alerts and popovers over the turning screens turn with them.
            UIKit_TurnOverlays(to);
        },
        [turning, from](bool) {
            for (auto& [w, c] : turning) c->rotationDidEnd(from);
        });
    if (keyboardUp) app.keyboardShow();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// UINib.

void UINib::registerNib(const std::string& name, Builder builder) {
    UIKIT_ASSERT_MAIN();
    nibs()[name] = std::move(builder);
}

void UINib::unregisterNib(const std::string& name) {
    UIKIT_ASSERT_MAIN();
    nibs().erase(name);
}

bool UINib::hasNib(const std::string& name) { return nibs().count(name) != 0; }

std::vector<UIViewPtr> UINib::loadNibNamed_owner(const std::string& name, const std::shared_ptr<NSObject>& owner) {
    UIKIT_ASSERT_MAIN();
    auto it = nibs().find(name);
    if (it == nibs().end()) return {};
    return it->second(owner);
}

std::string UINib::variantName(const std::string& base, bool landscape) {
    std::vector<std::string> candidates;
    if (landscape && UIInterfaceOrientationIsLandscape(UIApplication::sharedApplication().statusBarOrientation()))
        candidates.push_back(base + "_Landscape");
    if (isTablet()) {
        candidates.push_back(base + "_iPad");
        candidates.push_back(base + "~iPad");
    } else if (UIKit_MainScreenSize().height > 480) {
        candidates.push_back(base + "_iPhone5");
    }
    for (auto& c : candidates)
        if (hasNib(c)) return c;
    return base;
}

// ---------------------------------------------------------------------------------------
// UIViewController.

void UIViewController::installControllerLayer() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    UIWindow::setRootViewControllerInstaller([](UIWindow& window, const std::shared_ptr<UIViewController>& c) {
        auto v = c->view();
        v->removeFromSuperview();
        window.addSubview(v);
        UIKit_OrientRootView(window, *v, UIApplication::sharedApplication().statusBarOrientation());
        if (!c->shouldAutorotateToInterfaceOrientation(UIApplication::sharedApplication().statusBarOrientation()))
            UIKit_OrientRootView(window, *v, UIInterfaceOrientationPortrait);
        // In a hidden window (not yet made key and visible) the controller appears when
        // the window is shown, with what was set up in between (a tab bar controller's
        // selected tab, say): its screens are built for what is then shown.
        if (window.isHidden()) return v;
        c->beginAppearanceTransition_animated(true, false);
        c->endAppearanceTransition();
        return v;
    });
    static int observerTag;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        &observerTag,
        [](const NSNotification& n) {
            if (!n.userInfo().contains(UIApplicationStatusBarOrientationUserInfoKey)) return;
            onOrientationWillChange(n.userInfo()[UIApplicationStatusBarOrientationUserInfoKey].intValue());
        },
        UIApplicationWillChangeStatusBarOrientationNotification, nullptr);
}

UIViewController::UIViewController(std::string nibName, std::shared_ptr<NSObject> bundle)
    : nibName_(std::move(nibName)), bundle_(std::move(bundle)) {
    installControllerLayer();
}

UIViewController::~UIViewController() = default;

UIViewPtr UIViewController::view() {
    if (!view_) {
        UIKIT_ASSERT_MAIN();
        loadView();
        if (!view_) view_ = std::make_shared<UIView>(UIScreen::mainScreen()->applicationFrame());
        view_->setViewController(std::static_pointer_cast<UIResponder>(shared_from_this()));
        viewDidLoad();
    }
    return view_;
}

void UIViewController::setView(UIViewPtr view) {
    UIKIT_ASSERT_MAIN();
    if (view_) view_->setViewController({});
    view_ = std::move(view);
    if (view_) view_->setViewController(std::static_pointer_cast<UIResponder>(shared_from_this()));
}

void UIViewController::loadView() {
    if (!nibName_.empty() && UINib::hasNib(nibName_)) {
        auto top = UINib::loadNibNamed_owner(nibName_, shared_from_this());
        if (!top.empty()) view_ = top.front();
    }
}

void UIViewController::unloadViewIfHidden() {
    UIKIT_ASSERT_MAIN();
    if (!view_ || view_->window()) return;
    view_->setViewController({});
    view_.reset();
    viewDidUnload();
}

void UIViewController::beginAppearanceTransition_animated(bool appearing, bool animated) {
    UIKIT_ASSERT_MAIN();
    if (appearing) {
        if (appearance_ == Appearing || appearance_ == Appeared) return;
        view();
        appearance_ = Appearing;
        appearanceAnimated_ = animated;
        viewWillAppear(animated);
    } else {
        if (appearance_ == Disappearing || appearance_ == Disappeared) return;
        appearance_ = Disappearing;
        appearanceAnimated_ = animated;
        viewWillDisappear(animated);
    }
    for (auto& c : childrenOnScreen()) c->beginAppearanceTransition_animated(appearing, animated);
}

void UIViewController::endAppearanceTransition() {
    UIKIT_ASSERT_MAIN();
    if (appearance_ == Appearing) {
        appearance_ = Appeared;
        viewDidAppear(appearanceAnimated_);
    } else if (appearance_ == Disappearing) {
        appearance_ = Disappeared;
        viewDidDisappear(appearanceAnimated_);
    } else {
        return;
    }
    for (auto& c : childrenOnScreen()) c->endAppearanceTransition();
}

bool UIViewController::shouldAutorotateToInterfaceOrientation(int orientation) {
    return shouldAutorotate() && (supportedInterfaceOrientations() & (1u << orientation)) != 0;
}

unsigned UIViewController::supportedInterfaceOrientations() {
    return isTablet() ? UIInterfaceOrientationMaskAll : UIInterfaceOrientationMaskAllButUpsideDown;
}

void UIViewController::willRotateToInterfaceOrientation_duration(int, double) {}
void UIViewController::willAnimateRotationToInterfaceOrientation_duration(int, double) {}
void UIViewController::didRotateFromInterfaceOrientation(int) {}

void UIViewController::rotationWillBegin(int orientation, double duration) {
    willRotateToInterfaceOrientation_duration(orientation, duration);
    for (auto& c : childrenOnScreen()) c->rotationWillBegin(orientation, duration);
}

void UIViewController::rotationAnimating(int orientation, double duration) {
    layoutContainerForOrientation(orientation);
    willAnimateRotationToInterfaceOrientation_duration(orientation, duration);
    for (auto& c : childrenOnScreen()) c->rotationAnimating(orientation, duration);
}

void UIViewController::rotationDidEnd(int fromOrientation) {
    didRotateFromInterfaceOrientation(fromOrientation);
    for (auto& c : childrenOnScreen()) c->rotationDidEnd(fromOrientation);
}

int UIViewController::interfaceOrientation() const { return UIApplication::sharedApplication().statusBarOrientation(); }

UIStatusBarStyle UIViewController::preferredStatusBarStyle() const {
    return UIApplication::sharedApplication().statusBarStyle();
}

UIViewControllerPtr UIViewController::presentingViewController() const {
    if (auto p = presenting_.lock()) return p;
    // A child of a presented container answers with its container's presenter.
    if (auto parent = parent_.lock()) return parent->presentingViewController();
    return nullptr;
}

namespace {

// The controller on top of the presented chain that starts at `c`.
UIViewControllerPtr topOfChain(UIViewControllerPtr c) {
    while (c->presentedViewController()) c = c->presentedViewController();
    return c;
}

// The window a controller's view is in (through its container or presenter).
std::shared_ptr<UIWindow> windowOf(UIViewController* c) {
    for (UIViewController* p = c; p; p = p->parentViewController().get())
        if (p->isViewLoaded())
            if (auto w = p->view()->window()) return w;
    return nullptr;
}

}  // namespace

void UIViewController::presentViewController_animated_completion(const UIViewControllerPtr& controller, bool animated,
                                                                 std::function<void()> completion) {
    UIKIT_ASSERT_MAIN();
    if (!controller || presented_ || controller->presenting_.lock()) return;
    // A child presents through the controller that sits in the window.
    UIViewControllerPtr host = self();
    while (host->parentViewController()) host = host->parentViewController();
    if (host.get() != this) {
        host->presentViewController_animated_completion(controller, animated, std::move(completion));
        return;
    }
    auto window = windowOf(this);
    if (!window) return;
    presented_ = controller;
    controller->presenting_ = self();
    controller->beingPresented_ = true;

    auto v = controller->view();
    auto under = view();
    bool sheet = isTablet() && (controller->presentationStyle_ == UIModalPresentationFormSheet ||
                                controller->presentationStyle_ == UIModalPresentationPageSheet);
    // A sheet or a panel at the foot leaves its presenter on the screen, dimmed behind it.
    const bool presenterStays = sheet || isPanelAtTheFoot(*controller);
    CGRect rootBounds = under->bounds();
    window->addSubview(v);
    placeInInterface(*window, *controller, UIApplication::sharedApplication().statusBarOrientation());
    if (presenterStays) {
        dimming_ = std::make_shared<UIView>(window->bounds());
        dimming_->setBackgroundColor(UIColor::colorWithWhite_alpha(0, 0.4));
        window->insertSubview_belowSubview(dimming_, v);
    }
    if (sheet) {
        // The sheet centred in the interface's bounds.
        CGSize s = controller->presentationStyle_ == UIModalPresentationFormSheet
                       ? CGSizeMake(540, 620)
                       : CGSizeMake(std::min<CGFloat>(768, rootBounds.size.width), rootBounds.size.height);
        v->setBounds(CGRectMake(0, 0, s.width, s.height));
        // A container lays its bars out again for the sheet's size.
        controller->layoutContainerForOrientation(UIApplication::sharedApplication().statusBarOrientation());
    }
    // A container made its bars and child frames for the screen's own bounds when its
    // view loaded: it lays them out again for the bounds it is shown in (a landscape
    // interface, a sheet).
    controller->layoutContainerForOrientation(UIApplication::sharedApplication().statusBarOrientation());
    CGPoint finalCenter = v->center();
    bool slide = animated && controller->transitionStyle_ == UIModalTransitionStyleCoverVertical;
    if (slide) {
        // Start below the interface's bottom edge (in window coordinates for any rotation).
        CGPoint off = under->convertPoint_toView(
            CGPointMake(CGRectGetMidX(rootBounds), rootBounds.size.height + v->bounds().size.height / 2), window.get());
        v->setCenter(off);
    } else if (animated) {
        v->setAlpha(0);
    }

    // As on the platform, a presenter left on the screen neither disappears nor appears
    // again for what it presents.
    if (!presenterStays) beginAppearanceTransition_animated(false, animated);
    controller->beginAppearanceTransition_animated(true, animated);
    std::weak_ptr<UIViewController> weakSelf = self();
    auto finish = [weakSelf, controller, presenterStays, completion](bool) {
        controller->beingPresented_ = false;
        auto me = weakSelf.lock();
        // A dismissal that came before the presentation ended has put the presenter back
        // and ended both transitions (or is ending them, when it is animated itself):
        // nothing of the presentation is left to finish.
        const bool dismissedMeanwhile = me && (me->presented_ != controller || controller->beingDismissed_);
        if (me && !dismissedMeanwhile && !presenterStays) {
            if (me->isViewLoaded()) me->view()->removeFromSuperview();
            me->endAppearanceTransition();
        }
        if (!dismissedMeanwhile) controller->endAppearanceTransition();
        if (completion) completion();
    };
    if (animated) {
        UIView::animateWithDuration_delay_options_animations_completion(
            kModalDuration, 0, 0,
            [&] {
                v->setCenter(finalCenter);
                v->setAlpha(1);
            },
            finish);
    } else {
        finish(true);
    }
}

void UIViewController::dismissViewControllerAnimated_completion(bool animated, std::function<void()> completion) {
    UIKIT_ASSERT_MAIN();
    if (presented_) {
        dismissPresented(animated, std::move(completion));
        return;
    }
    if (auto p = presentingViewController()) {
        p->dismissPresented(animated, std::move(completion));
        return;
    }
    // Nothing to dismiss: the platform still runs the completion.
    if (completion) dispatch_async(dispatch_get_main_queue(), std::move(completion));
}

void UIViewController::dismissPresented(bool animated, std::function<void()> completion) {
    // A child asks its container, which is what presents.
    UIViewControllerPtr host = self();
    while (!host->presented_ && host->parentViewController()) host = host->parentViewController();
    if (!host->presented_) {
        if (completion) dispatch_async(dispatch_get_main_queue(), std::move(completion));
        return;
    }
    UIViewControllerPtr top = topOfChain(host->presented_);
    auto window = windowOf(top.get());
    // The ones between go at once, without animation or callbacks of their own.
    std::vector<UIViewControllerPtr> between;
    for (auto c = host->presented_; c && c != top; c = c->presented_) between.push_back(c);
    for (auto& c : between) {
        if (c->isViewLoaded()) c->view()->removeFromSuperview();
        if (c->dimming_) c->dimming_->removeFromSuperview(), c->dimming_.reset();
        c->appearance_ = Disappeared;
        for (auto& k : c->childrenOnScreen()) k->appearance_ = Disappeared;
    }
    auto under = host->view();
    if (window && under->superview() != window) {
        auto topView = top->view();
        if (host->dimming_ && host->dimming_->superview()) {
            // The host of a sheet or a panel stayed in the window.
        } else if (topView->superview() == window) {
            window->insertSubview_belowSubview(under, topView);
        } else {
            window->addSubview(under);
        }
        placeInInterface(*window, *host, UIApplication::sharedApplication().statusBarOrientation());
    }
    top->beingDismissed_ = true;
    top->beginAppearanceTransition_animated(false, animated);
    // A host that presented a sheet or a panel (it dims behind it) never left the screen.
    const bool hostStayed = host->dimming_ != nullptr;
    if (!hostStayed) host->beginAppearanceTransition_animated(true, animated);
    auto dimming = host->dimming_;
    auto first = host->presented_;
    auto finish = [host, top, first, dimming, hostStayed, completion](bool) {
        if (top->isViewLoaded()) top->view()->removeFromSuperview();
        if (dimming) dimming->removeFromSuperview();
        if (host->dimming_ == dimming) host->dimming_.reset();
        // Break the chain from the top down.
        for (auto c = first; c;) {
            auto next = c->presented_;
            c->presented_.reset();
            c->presenting_.reset();
            c = next;
        }
        if (host->presented_ == first) host->presented_.reset();
        top->beingDismissed_ = false;
        top->endAppearanceTransition();
        if (!hostStayed) host->endAppearanceTransition();
        if (completion) completion();
    };
    if (animated && window) {
        auto topView = top->view();
        CGRect b = under->bounds();
        CGPoint off = under->convertPoint_toView(
            CGPointMake(CGRectGetMidX(b), b.size.height + topView->bounds().size.height / 2), window.get());
        bool slide = top->transitionStyle_ == UIModalTransitionStyleCoverVertical;
        UIView::animateWithDuration_delay_options_animations_completion(
            kModalDuration, 0, 0,
            [&] {
                if (slide)
                    topView->setCenter(off);
                else
                    topView->setAlpha(0);
                if (dimming) dimming->setAlpha(0);
            },
            finish);
    } else {
        finish(true);
    }
}

void UIViewController::addChildViewController(const UIViewControllerPtr& child) {
    UIKIT_ASSERT_MAIN();
    if (!child || child.get() == this) return;
    if (child->parentViewController().get() == this) return;
    child->removeFromParentViewController();
    child->willMoveToParentViewController(this);
    children_.push_back(child);
    child->parent_ = self();
}

void UIViewController::removeFromParentViewController() {
    UIKIT_ASSERT_MAIN();
    auto p = parent_.lock();
    if (!p) return;
    auto& v = p->children_;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->get() == this) {
            auto keep = *it;
            v.erase(it);
            parent_.reset();
            didMoveToParentViewController(nullptr);
            break;
        }
}

std::shared_ptr<UINavigationController> UIViewController::navigationController() const {
    for (auto p = parent_.lock(); p; p = p->parent_.lock())
        if (auto n = std::dynamic_pointer_cast<UINavigationController>(p)) return n;
    return nullptr;
}

std::shared_ptr<UITabBarController> UIViewController::tabBarController() const {
    for (auto p = parent_.lock(); p; p = p->parent_.lock())
        if (auto t = std::dynamic_pointer_cast<UITabBarController>(p)) return t;
    return nullptr;
}

void UIViewController::setTitle(const std::string& t) {
    UIKIT_ASSERT_MAIN();
    title_ = t;
    if (navigationItem_ && navigationItem_->title().empty()) navigationItem_->setTitle(t);
    if (navigationItem_) navigationItem_->setTitle(t);
}

UINavigationItemPtr UIViewController::navigationItem() {
    if (!navigationItem_) navigationItem_ = std::make_shared<UINavigationItem>(title_);
    return navigationItem_;
}

void UIViewController::setToolbarItems_animated(std::vector<UIBarButtonItemPtr> items, bool) {
    UIKIT_ASSERT_MAIN();
    toolbarItems_ = std::move(items);
    if (auto nav = navigationController())
        if (nav->topViewController().get() == this && nav->isViewLoaded()) nav->toolbar()->setItems(toolbarItems_);
}

UIResponder* UIViewController::nextResponder() const {
    if (view_)
        if (auto s = view_->superview()) return s.get();
    if (auto p = parent_.lock()) return p.get();
    if (auto p = presenting_.lock()) return p.get();
    return nullptr;
}
