// Screens and windows: levels, visibility, the key window.
#include <algorithm>

#include "foundation/NSNotificationCenter.h"
#include "internal.h"
#include "uikit/UIApplication.h"
#include "uikit/UIGestureRecognizer.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"

namespace {
// Built on first use, so code that asks for the main screen early still gets one, 768 by 1024 at
// scale 1 until configured. Callers share this one object, and configureMainScreen() edits it in
// place, so pointers already held see the new size.
UIScreenPtr& mainScreenRef() {
    static UIScreenPtr s = std::make_shared<UIScreen>(CGSizeMake(768, 1024), 1);
    return s;
}
std::vector<UIScreenPtr> g_external;
// Key history: the last entry is the key window.
std::vector<std::weak_ptr<UIWindow>> g_keyStack;
UIWindow::RootInstaller g_rootInstaller;

// Finds the key window by walking back from the newest entry, discarding for good those that are
// destroyed, hidden or without a screen. With A, B, C stacked and B hidden, hiding C drops B as
// well and returns A; B gets back in only through makeKeyWindow(). Null means no window qualifies.
UIWindowPtr currentKey() {
    while (!g_keyStack.empty()) {
        auto w = g_keyStack.back().lock();
        if (w && !w->isHidden() && w->screen()) return w;
        g_keyStack.pop_back();
    }
    return nullptr;
}
void post(const std::string& name, const std::shared_ptr<NSObject>& obj) {
    NSNotificationCenter::defaultCenter().postNotificationName_object(name, obj);
}
}  // namespace

CGSize UIKit_MainScreenSize() {
    return mainScreenRef()->bounds().size;
}
CGFloat UIKit_MainScreenScale() {
    return mainScreenRef()->scale();
}

void UIKit_ScreenChanged(UIScreen* screen) {
    if (screen) screen->setNeedsDisplay();
}

// A null view, a view outside a window and a window without a screen are all ignored, so callers
// needn't check first.
void UIKit_ViewChanged(UIView* view) {
    if (!view) return;
    if (auto w = view->window())
        if (auto s = w->screen()) s->setNeedsDisplay();
}

// ---------------------------------------------------------------------------------------
// UIScreen.

UIScreenPtr UIScreen::mainScreen() {
    return mainScreenRef();
}
// The main screen is always first; external ones follow in the order they were connected.
std::vector<UIScreenPtr> UIScreen::screens() {
    std::vector<UIScreenPtr> v{mainScreenRef()};
    v.insert(v.end(), g_external.begin(), g_external.end());
    return v;
}

// Cuts the status bar's strip off the edge it occupies, in bounds that don't rotate with the
// interface. Upside down and landscape right only shrink, since the strip is at the far edge; the
// other two also move the origin. With a 20-point bar, a 768 by 1024 screen in portrait gives
// origin y 20 and height 1004. External screens have no bar and return their full bounds.
CGRect UIScreen::applicationFrame() const {
    CGRect b = bounds();
    auto& app = UIApplication::sharedApplication();
    if (this != mainScreenRef().get() || app.isStatusBarHidden()) return b;
    switch (app.statusBarOrientation()) {
        case UIInterfaceOrientationPortraitUpsideDown:
            b.size.height -= UIApplication::kStatusBarHeight;
            break;
        case UIInterfaceOrientationLandscapeLeft:
            b.origin.x += UIApplication::kStatusBarHeight;
            b.size.width -= UIApplication::kStatusBarHeight;
            break;
        case UIInterfaceOrientationLandscapeRight:
            b.size.width -= UIApplication::kStatusBarHeight;
            break;
        default:
            b.origin.y += UIApplication::kStatusBarHeight;
            b.size.height -= UIApplication::kStatusBarHeight;
    }
    return b;
}

std::vector<UIWindowPtr> UIScreen::windows() const {
    std::vector<UIWindowPtr> v;
    for (const auto& w : windows_)
        if (auto s = w.lock())
            if (!s->isHidden()) v.push_back(s);
    // The sort must be stable: windows on the same level keep their list order, which
    // showOnScreen() maintains as the order of showing. Levels 0, 1, 0 for A, B, C come out as A,
    // C, B.
    std::stable_sort(v.begin(), v.end(),
                     [](const UIWindowPtr& a, const UIWindowPtr& b) { return a->windowLevel() < b->windowLevel(); });
    return v;
}

void UIScreen::configureMainScreen(CGSize size, CGFloat scale) {
    UIKIT_ASSERT_MAIN();
    auto& s = mainScreenRef();
    s->size_ = size;
    s->scale_ = scale > 0 ? scale : 1;
    s->setNeedsDisplay();
}

UIScreenPtr UIScreen::connectExternalScreen(CGSize size, CGFloat scale) {
    UIKIT_ASSERT_MAIN();
    auto s = std::make_shared<UIScreen>(size, scale > 0 ? scale : 1);
    // Listed before the notification goes out, so an observer calling screens() already finds it.
    g_external.push_back(s);
    post(UIScreenDidConnectNotification, s);
    return s;
}

void UIScreen::disconnectExternalScreen(const UIScreenPtr& screen) {
    UIKIT_ASSERT_MAIN();
    auto it = std::find(g_external.begin(), g_external.end(), screen);
    // A screen that isn't in the external list, the main one included, is left alone and posts
    // nothing.
    if (it == g_external.end()) return;
    g_external.erase(it);
    for (auto& w : screen->windows_)
        if (auto win = w.lock()) win->setScreen(nullptr);
    post(UIScreenDidDisconnectNotification, screen);
}

// The hook runs only when the screen goes from clean to dirty, so many changes in a row cause one
// call. The flag is set first, so a hook that calls back in here doesn't recurse.
void UIScreen::setNeedsDisplay() {
    bool was = dirty_;
    dirty_ = true;
    if (!was && hook_) hook_();
}

// ---------------------------------------------------------------------------------------
// UIWindow.

UIWindow::UIWindow(CGRect frame) : UIView(frame), screen_(mainScreenRef()) {
    setHidden(true);
}

UIWindow::~UIWindow() = default;

// No list is reordered here, because windows() sorts by level on every call; a redraw is enough.
void UIWindow::setWindowLevel(UIWindowLevel level) {
    UIKIT_ASSERT_MAIN();
    level_ = level;
    UIKit_ScreenChanged(screen().get());
}

void UIWindow::showOnScreen() {
    auto s = screen_.lock();
    if (!s) return;
    auto self = std::static_pointer_cast<UIWindow>(shared_from_this());
    auto& list = s->windows_;
    // Drops dead entries and the window's own old one, so it is listed once and ends up last among
    // windows of its level.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::weak_ptr<UIWindow>& w) { return w.expired() || w.lock() == self; }),
               list.end());
    list.push_back(self);
    s->setNeedsDisplay();
}

void UIWindow::hideFromScreen() {
    // The window stays in the screen's list; windows() filters it out while it is hidden.
    if (auto s = screen_.lock()) s->setNeedsDisplay();
}

void UIWindow::setHidden(bool hidden) {
    UIKIT_ASSERT_MAIN();
    bool was = isHidden();
    UIView::setHidden(hidden);
    // Setting the same value again posts nothing and leaves the window's place in the list
    // unchanged.
    if (was == hidden) return;
    // Windows made but never shown are not in any list yet (the constructor hides).
    if (weak_from_this().expired()) return;
    auto self = std::static_pointer_cast<UIWindow>(shared_from_this());
    if (!hidden) {
        showOnScreen();
        // A root controller set while the window was hidden appears with the window.
        if (root_ && rootView_ && !root_->isVisible()) {
            root_->beginAppearanceTransition_animated(true, false);
            root_->endAppearanceTransition();
        }
        post(UIWindowDidBecomeVisibleNotification, self);
        return;
    }
    // The key window hiding hands the key back to the one before it.
    bool key = !g_keyStack.empty() && g_keyStack.back().lock() == self;
    hideFromScreen();
    post(UIWindowDidBecomeHiddenNotification, self);
    if (key) {
        g_keyStack.pop_back();
        resignKeyWindow();
        post(UIWindowDidResignKeyNotification, self);
        if (auto next = currentKey()) {
            next->becomeKeyWindow();
            post(UIWindowDidBecomeKeyNotification, next);
        }
    }
}

// Pushes the window on top of the key history, after removing its older entry so that it appears
// once. The old key window resigns and is announced before the new one takes over. Calling this on
// the current key window does nothing.
void UIWindow::makeKeyWindow() {
    UIKIT_ASSERT_MAIN();
    auto self = std::static_pointer_cast<UIWindow>(shared_from_this());
    auto old = currentKey();
    if (old == self) return;
    g_keyStack.erase(std::remove_if(g_keyStack.begin(), g_keyStack.end(),
                                    [&](const std::weak_ptr<UIWindow>& w) { return w.expired() || w.lock() == self; }),
                     g_keyStack.end());
    g_keyStack.push_back(self);
    if (old) {
        old->resignKeyWindow();
        post(UIWindowDidResignKeyNotification, old);
    }
    becomeKeyWindow();
    post(UIWindowDidBecomeKeyNotification, self);
}

void UIWindow::makeKeyAndVisible() {
    UIKIT_ASSERT_MAIN();
    // Shown first, since currentKey() throws hidden windows out of the history.
    setHidden(false);
    makeKeyWindow();
}

bool UIWindow::isKeyWindow() const {
    return currentKey().get() == this;
}

// Null detaches the window, after which currentKey() no longer accepts it. A hidden window only
// records the new screen and joins its list when shown.
void UIWindow::setScreen(const UIScreenPtr& screen) {
    UIKIT_ASSERT_MAIN();
    auto self = std::static_pointer_cast<UIWindow>(shared_from_this());
    if (auto old = screen_.lock()) {
        auto& l = old->windows_;
        l.erase(std::remove_if(l.begin(), l.end(), [&](const std::weak_ptr<UIWindow>& w) { return w.lock() == self; }),
                l.end());
        old->setNeedsDisplay();
    }
    screen_ = screen;
    if (screen && !isHidden()) showOnScreen();
}

void UIWindow::setRootViewControllerInstaller(RootInstaller installer) {
    UIKIT_ASSERT_MAIN();
    g_rootInstaller = std::move(installer);
}

// Swaps the old root view for the one the installer returns; null just clears it. Without an
// installer the controller is stored but no view is added. setHidden() relies on rootView_ being
// set before it sends appearance calls.
void UIWindow::setRootViewController(std::shared_ptr<UIViewController> controller) {
    UIKIT_ASSERT_MAIN();
    if (rootView_) {
        rootView_->removeFromSuperview();
        rootView_.reset();
    }
    root_ = std::move(controller);
    if (root_ && g_rootInstaller) {
        rootView_ = g_rootInstaller(*this, root_);
        // An installer may have added the view itself; its frame is then left as it is.
        if (rootView_ && rootView_->superview().get() != this) {
            rootView_->setFrame(bounds());
            addSubview(rootView_);
        }
    }
}

// Goes through the space that a null view stands for, which both windows share; a null window asks
// for that point itself.
CGPoint UIWindow::convertPoint_toWindow(CGPoint p, const UIWindow* window) const {
    CGPoint screenPoint = convertPoint_toView(p, nullptr);
    if (!window) return screenPoint;
    return window->convertPoint_fromView(screenPoint, nullptr);
}

CGPoint UIWindow::convertPoint_fromWindow(CGPoint p, const UIWindow* window) const {
    CGPoint screenPoint = window ? window->convertPoint_toView(p, nullptr) : p;
    return convertPoint_fromView(screenPoint, nullptr);
}

UIResponder* UIWindow::nextResponder() const {
    return &UIApplication::sharedApplication();
}

// Hides windows through setHidden(), so the usual notifications still go out and the key may pass
// from window to window on the way. Both loops run over copies, so the lists can change meanwhile.
// The main screen keeps its size and scale.
void UIKit_ResetWindows() {
    for (auto& s : UIScreen::screens())
        for (auto& w : s->windows()) w->setHidden(true);
    g_keyStack.clear();
    for (auto& s : g_external) s->setNeedsDisplay();
    g_external.clear();
}
