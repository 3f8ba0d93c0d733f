// The application object, touch dispatch, the keyboard's notifications, the pasteboard.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "foundation/NSNotificationCenter.h"
#include "foundation/UIDevice.h"
#include "internal.h"
#include "uikit/UIApplication.h"
#include "uikit/UIGestureRecognizer.h"
#include "view_internal.h"

namespace {
// Notifications here carry a null sender, so an observer has to read what it needs from the info
// dictionary.
void post(const std::string& name, NSDictionary info = {}) {
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, nullptr, std::move(info));
}
// UIKeyboardFrameFromUserInfo() reads these same four keys back, so the names must change in both
// places together.
NSDictionary rectInfo(CGRect r) {
    return NSDictionary{{"x", r.origin.x}, {"y", r.origin.y}, {"width", r.size.width}, {"height", r.size.height}};
}
}  // namespace

// Gives CGRectZero when the key yields no dictionary, so a caller cannot tell a missing frame from
// an empty one.
CGRect UIKeyboardFrameFromUserInfo(const NSDictionary& info, const std::string& key) {
    const NSDictionary* dp = info.objectForKey(key).dictionary();
    if (!dp) return CGRectZero;
    const NSDictionary& d = *dp;
    return CGRectMake(d["x"].doubleValue(), d["y"].doubleValue(), d["width"].doubleValue(), d["height"].doubleValue());
}

UIApplication& UIApplication::sharedApplication() {
    // The lambda runs once, at the first call. The holder inside it is static too: an ordinary
    // local would free the object as the lambda returned and leave this pointer dangling.
    static UIApplication* app = [] {
        // Lives for the process, as the platform's application object.
        static std::shared_ptr<UIApplication> holder(new UIApplication());
        return holder.get();
    }();
    return *app;
}

// ---------------------------------------------------------------------------------------
// Lifecycle.

bool UIApplication::launch(std::shared_ptr<UIApplicationDelegate> delegate, const NSDictionary& options) {
    UIKIT_ASSERT_MAIN();
    // Comes before the delegate's launch call, so work the delegate queues there finds dispatch
    // already started. terminate() stops it again.
    Dispatch_Start();
    delegate_ = std::move(delegate);
    // becomeActive() tests both flags and the inactive state, so they must be set before it is
    // called below. Clearing terminated_ lets the application be launched again after a
    // terminate().
    launched_ = true;
    terminated_ = false;
    state_ = UIApplicationStateInactive;
    // A false answer is handed to the caller at the end but does not stop the launch: the
    // notification and the activation still follow. With no delegate the launch counts as
    // successful.
    bool ok = delegate_ ? delegate_->application_didFinishLaunchingWithOptions(this, options) : true;
    post(UIApplicationDidFinishLaunchingNotification);
    // Does nothing if the delegate or an observer has called terminate() during the launch, since
    // terminated_ is then set.
    becomeActive();
    return ok;
}

// The delegate and the observers are told while state_ is still active; the change comes last.
// becomeActive() does the reverse, so its callbacks already see the new state.
void UIApplication::resignActive() {
    UIKIT_ASSERT_MAIN();
    if (state_ != UIApplicationStateActive) return;
    if (delegate_) delegate_->applicationWillResignActive(this);
    post(UIApplicationWillResignActiveNotification);
    state_ = UIApplicationStateInactive;
}

void UIApplication::enterBackground() {
    UIKIT_ASSERT_MAIN();
    // Gives an active application its resign-active calls before the background ones. On an
    // inactive application it returns at once.
    resignActive();
    if (state_ == UIApplicationStateBackground || terminated_) return;
    state_ = UIApplicationStateBackground;
    if (delegate_) delegate_->applicationDidEnterBackground(this);
    post(UIApplicationDidEnterBackgroundNotification);
}

// Leads from background to inactive, not to active: becomeActive() has to follow. A full round
// trip is active, inactive, background, inactive, active.
void UIApplication::enterForeground() {
    UIKIT_ASSERT_MAIN();
    if (state_ != UIApplicationStateBackground) return;
    if (delegate_) delegate_->applicationWillEnterForeground(this);
    post(UIApplicationWillEnterForegroundNotification);
    state_ = UIApplicationStateInactive;
}

void UIApplication::becomeActive() {
    UIKIT_ASSERT_MAIN();
    // A background application is refused here until enterForeground() has made it inactive.
    if (state_ != UIApplicationStateInactive || !launched_ || terminated_) return;
    state_ = UIApplicationStateActive;
    if (delegate_) delegate_->applicationDidBecomeActive(this);
    post(UIApplicationDidBecomeActiveNotification);
}

void UIApplication::receiveMemoryWarning() {
    UIKIT_ASSERT_MAIN();
    if (delegate_) delegate_->applicationDidReceiveMemoryWarning(this);
    post(UIApplicationDidReceiveMemoryWarningNotification);
}

void UIApplication::terminate() {
    UIKIT_ASSERT_MAIN();
    if (terminated_) return;
    // Set before the delegate is called, so that a terminate() from inside the delegate, an
    // observer or drained work returns at once instead of running the shutdown twice.
    terminated_ = true;
    if (delegate_) delegate_->applicationWillTerminate(this);
    post(UIApplicationWillTerminateNotification);
    // Work queued by the delegate's last call still runs; then the pool stops.
    Dispatch_DrainMainQueue();
    Dispatch_Stop();
    // Runs last, after the delegate, the observers and the queued main work have finished, so the
    // hook may end the process without cutting them short.
    if (exitHook_) exitHook_();
}

bool UIApplication::openIncomingURL(const std::string& url, const std::string& source) {
    UIKIT_ASSERT_MAIN();
    if (!delegate_) return false;
    return delegate_->application_openURL_sourceApplication_annotation(this, url, source, NSValueBox());
}

// ---------------------------------------------------------------------------------------
// Windows and the status bar.

std::vector<UIWindowPtr> UIApplication::windows() const {
    // Joins the screens' lists in screen order and keeps the order within a screen. Touch dispatch
    // reads a screen's own list from the back, taking its last window as the front one.
    std::vector<UIWindowPtr> v;
    for (auto& s : UIScreen::screens()) {
        auto w = s->windows();
        v.insert(v.end(), w.begin(), w.end());
    }
    return v;
}

UIWindowPtr UIApplication::keyWindow() const {
    for (auto& w : windows())
        if (w->isKeyWindow()) return w;
    return nullptr;
}

void UIApplication::setStatusBarHidden_withAnimation(bool hidden, UIStatusBarAnimation) {
    UIKIT_ASSERT_MAIN();
    statusBarHidden_ = hidden;
    UIKit_ScreenChanged(UIScreen::mainScreen().get());
}

void UIApplication::setStatusBarStyle_animated(UIStatusBarStyle s, bool) {
    UIKIT_ASSERT_MAIN();
    statusBarStyle_ = s;
    UIKit_ScreenChanged(UIScreen::mainScreen().get());
}

// Changes the number alone: no notification, no delegate call, no device orientation.
// setStatusBarOrientation_animated() does the full job and allows for this being called while it
// posts.
void UIKit_TurnStatusBar(int orientation) { UIApplication::sharedApplication().orientation_ = orientation; }

void UIApplication::setStatusBarOrientation_animated(int o, bool) {
    UIKIT_ASSERT_MAIN();
    // The range test relies on the four interface orientations being consecutive numbers, from
    // portrait up to landscape left. Values outside them are ignored.
    if (o < UIInterfaceOrientationPortrait || o > UIInterfaceOrientationLandscapeLeft) return;
    // Kept in a local because orientation_ may already be turned by UIKit_TurnStatusBar() while
    // the first notification is posted. The later calls must still report the orientation that was
    // left.
    int old = orientation_;
    if (o == old) return;
    // The controllers turn while this is posted (their will-rotate calls still see the old
    // orientation; the stand-in's controller layer turns the status bar before it animates).
    post(UIApplicationWillChangeStatusBarOrientationNotification,
         NSDictionary{{UIApplicationStatusBarOrientationUserInfoKey, o}});
    orientation_ = o;
    // Interface and device orientations share their numbers for the four upright ones.
    UIDevice::currentDevice().setOrientation(static_cast<UIDeviceOrientation>(o));
    post(UIDeviceOrientationDidChangeNotification);
    // Uses the same key as the will-change notification with the opposite meaning: there it holds
    // the new orientation, here the old one. The delegate gets the old one too.
    post(UIApplicationDidChangeStatusBarOrientationNotification,
         NSDictionary{{UIApplicationStatusBarOrientationUserInfoKey, old}});
    if (delegate_) delegate_->application_didChangeStatusBarOrientation(this, old);
    UIKit_ScreenChanged(UIScreen::mainScreen().get());
}

// The answer is either the full bar height or 0, not a partial overlap: a view whose top is at or
// below the bar's lower edge gets 0, and one that starts higher gets the whole height.
CGFloat UIApplication::statusBarOverlapOfView(const UIView& view) const {
    if (statusBarHidden_) return 0;
    const UIView* root = &view;
    while (root->superview() && !std::dynamic_pointer_cast<UIWindow>(root->superview())) root = root->superview().get();
    // Measured in the coordinates of the view directly below the window. That view carries the
    // interface's rotation, so y runs down from the person's top edge in landscape too.
    CGFloat top = view.convertPoint_toView(CGPointZero, root).y;
    // A root view turned with the interface but lower than it (a panel at its foot)
    // starts where its centre lies below the interface's centre, in its own coordinates.
    if (const auto window = root->superview()) {
        const CGRect wb = window->bounds();
        // The window keeps its upright size while the interface turns, so width and height are
        // swapped for landscape: a 320 by 480 window holds a 480 by 320 interface.
        const CGSize interface =
            UIInterfaceOrientationIsLandscape(orientation_) ? CGSizeMake(wb.size.height, wb.size.width) : wb.size;
        const CGSize own = root->bounds().size;
        if (own.width == interface.width && own.height < interface.height) {
            // The offset between the centres is in window coordinates; the inverse transform turns
            // it into the root's own, where y is down for the person.
            const CGPoint below = CGPointApplyAffineTransform(
                CGPointMake(root->center().x - CGRectGetMidX(wb), root->center().y - CGRectGetMidY(wb)),
                CGAffineTransformInvert(root->transform()));
            // For a 480 by 200 panel at the foot of a 480 by 320 interface the centres lie 60
            // apart, so this adds 60 + 60 = 120, the panel's distance from the top. At the head of
            // the interface it would add 60 - 60 = 0.
            top += (interface.height - own.height) / 2 + below.y;
        }
    }
    return top >= kStatusBarHeight ? 0 : kStatusBarHeight;
}

CGRect UIApplication::statusBarFrame() const {
    if (statusBarHidden_) return CGRectZero;
    CGSize s = UIScreen::mainScreen()->bounds().size;
    // The frame is in the screen's native upright coordinates, so in landscape the bar is a tall
    // strip along one side. On a 320 by 480 screen in landscape right it is 480 high and ends at x
    // = 320. keyboardFrame() places the keyboard on the opposite edge, so the two switches must
    // agree.
    switch (orientation_) {
        case UIInterfaceOrientationPortraitUpsideDown:
            return CGRectMake(0, s.height - kStatusBarHeight, s.width, kStatusBarHeight);
        case UIInterfaceOrientationLandscapeLeft:
            return CGRectMake(0, 0, kStatusBarHeight, s.height);
        case UIInterfaceOrientationLandscapeRight:
            return CGRectMake(s.width - kStatusBarHeight, 0, kStatusBarHeight, s.height);
        default:
            return CGRectMake(0, 0, s.width, kStatusBarHeight);
    }
}

void UIApplication::setNetworkActivityIndicatorVisible(bool on) {
    UIKIT_ASSERT_MAIN();
    networkActivity_ = on;
    UIKit_ScreenChanged(UIScreen::mainScreen().get());
}

// ---------------------------------------------------------------------------------------
// Outgoing URLs.

namespace {
bool allowedScheme(const std::string& url) {
    auto colon = url.find(':');
    // Refuses text without a colon, with nothing before it (":x") or with nothing after it
    // ("http:").
    if (colon == std::string::npos || colon == 0 || colon + 1 >= url.size()) return false;
    std::string scheme = url.substr(0, colon);
    // Lets "HTTPS:" match the lower-case list below. The cast to unsigned char is needed because
    // std::tolower is undefined for negative values other than EOF.
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Control characters never reach the opener.
    for (unsigned char ch : url)
        if (ch < 0x20 || ch == 0x7f) return false;
    // A closed list: a scheme missing here is refused even when the installed opener could handle
    // it.
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "file";
}
}  // namespace

bool UIApplication::canOpenURL(const std::string& url) const {
    // Also false while no opener is installed, which is why openURL() can call opener_ after this
    // check without testing it again.
    return allowedScheme(url) && opener_ != nullptr;
}

bool UIApplication::openURL(const std::string& url) {
    UIKIT_ASSERT_MAIN();
    if (!canOpenURL(url)) return false;
    return opener_(url);
}

void UIApplication::presentLocalNotificationNow(const UILocalNotification& n) {
    UIKIT_ASSERT_MAIN();
    // Counted whether or not a presenter is installed.
    ++presentedNotifications_;
    if (notificationPresenter_) notificationPresenter_(n);
}

// ---------------------------------------------------------------------------------------
// Background tasks.

UIBackgroundTaskIdentifier UIApplication::beginBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
    // Numbers go up and are not reused, not even after resetForTesting(), which empties tasks_ but
    // leaves the counter. A timer left from an ended task therefore cannot find a newer one under
    // its number.
    UIBackgroundTaskIdentifier id = nextTask_++;
    tasks_[id] = handler;
    // The limit is read once, when the task begins; changing it later does not move a timer
    // already set. A limit of 0 or an empty handler means no timer at all.
    if (taskLimit_ > 0 && handler) {
        int64_t ns = static_cast<int64_t>(taskLimit_ * 1e9);
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, ns), dispatch_get_main_queue(), [this, id] {
            // The timer cannot be withdrawn, so it looks the task up by number: after
            // endBackgroundTask() there is no entry and it does nothing.
            auto it = tasks_.find(id);
            if (it == tasks_.end()) return;
            // Called through a copy because the handler may call endBackgroundTask(), which erases
            // the entry and would destroy the function while it runs. Expiry itself leaves the
            // entry in place.
            auto h = it->second;
            if (h) h();
        });
    }
    return id;
}

void UIApplication::endBackgroundTask(UIBackgroundTaskIdentifier id) {
    tasks_.erase(id);
}

double UIApplication::backgroundTimeRemaining() const {
    return taskLimit_ > 0 ? taskLimit_ : 1.0e9;
}

// ---------------------------------------------------------------------------------------
// Touches.

namespace {
// Lists the view first and then its ancestors up to the top. The pointers are raw, and hold keeps
// just the latest superview alive, so use the result before the hierarchy can change.
std::vector<UIView*> chainOf(UIView* v) {
    std::vector<UIView*> chain;
    std::shared_ptr<UIView> hold;
    while (v) {
        chain.push_back(v);
        hold = v->superview();
        v = hold.get();
    }
    return chain;
}
}  // namespace

// Works in three steps: turn the inputs into new or updated touches, send one event with the
// tracked touches to each window that has a changed one, then forget the touches that ended or
// were cancelled. Locations are in screen coordinates.
void UIApplication::sendTouches(const UIScreenPtr& screenIn, const std::vector<UITouchInput>& inputs) {
    UIKIT_ASSERT_MAIN();
    UIScreenPtr screen = screenIn ? screenIn : UIScreen::mainScreen();
    double now = UIKit_Now();
    auto event = std::make_shared<UIEvent>();
    event->timestamp_ = now;
    std::vector<UITouchPtr> changed;
    for (const auto& in : inputs) {
        if (in.phase == UITouchPhaseBegan) {
            // A finger refused here gets no entry in active_, so its later moves and its end are
            // dropped as well. A finger that was down before ignoring began keeps its entry and is
            // still followed to its end.
            if (ignoring_ > 0 || active_.count(in.identifier)) continue;
            auto windows = screen->windows();
            UIView* hit = nullptr;
            UIWindowPtr hitWindow;
            // Goes from the front window to the back and stops at the first that reports a hit.
            for (auto it = windows.rbegin(); it != windows.rend() && !hit; ++it) {
                CGPoint p = (*it)->convertPoint_fromView(in.location, nullptr);
                hit = (*it)->hitTest_withEvent(p, event.get());
                if (hit) hitWindow = *it;
            }
            if (!hit) continue;
            auto t = std::make_shared<UITouch>();
            t->identifier = in.identifier;
            t->phase_ = UITouchPhaseBegan;
            t->timestamp_ = now;
            CGPoint wp = hitWindow->convertPoint_fromView(in.location, nullptr);
            t->windowLocation_ = t->previousWindowLocation_ = wp;
            t->view_ = std::static_pointer_cast<UIView>(hit->shared_from_this());
            t->window_ = hitWindow;
            // The interval runs from the last finger lifted to this one coming down, and a
            // negative time means there has been no tap yet. Three quick taps on one spot count 1,
            // 2 and 3; one too late or too far away starts again at 1.
            bool again = lastTapTime_ >= 0 && now - lastTapTime_ <= UITapGestureRecognizer::kTapInterval &&
                         std::hypot(in.location.x - lastTapPoint_.x, in.location.y - lastTapPoint_.y) <=
                             UITapGestureRecognizer::kTapSlop;
            t->tapCount_ = again ? lastTapCount_ + 1 : 1;
            // The recognizers are chosen once, at touch-down, from the hit view upwards. One that
            // is added to a view later does not join a touch already under way.
            for (UIView* v : chainOf(hit))
                for (auto& g : v->gestureRecognizers())
                    if (g->isEnabled() && g->acceptsTouch(t.get())) t->recognizers_.push_back(g);
            // A view without multiple touch gets only its first finger; recognizers see
            // every finger.
            if (!hit->isMultipleTouchEnabled())
                for (auto& [id, other] : active_)
                    if (other.touch->view().get() == hit) t->deliverToView_ = false;
            // Stored after the multiple-touch test above, which would otherwise find the new touch
            // itself and keep it from its view.
            active_[in.identifier] = {t, screen};
            changed.push_back(t);
        } else {
            auto it = active_.find(in.identifier);
            if (it == active_.end()) continue;
            auto& t = it->second.touch;
            t->previousWindowLocation_ = t->windowLocation_;
            // If the touch's window is gone, the location stays at its last value.
            if (auto w = t->window()) t->windowLocation_ = w->convertPoint_fromView(in.location, nullptr);
            t->phase_ = in.phase;
            t->timestamp_ = now;
            // A cancelled touch is not recorded, so it cannot become the first half of a double
            // tap.
            if (in.phase == UITouchPhaseEnded) {
                lastTapTime_ = now;
                lastTapPoint_ = in.location;
                lastTapCount_ = t->tapCount_;
            }
            changed.push_back(t);
        }
    }
    if (changed.empty()) return;
    for (auto& [id, tr] : active_) {
        // Fingers without news are marked stationary but stay in the event, so a handler can see
        // the tracked fingers together. sendEvent() passes over them when it picks what to
        // deliver.
        if (std::find(changed.begin(), changed.end(), tr.touch) == changed.end())
            tr.touch->phase_ = UITouchPhaseStationary;
        event->touches_.push_back(tr.touch);
    }
    std::vector<UIWindowPtr> windows;
    for (auto& t : changed)
        if (auto w = t->window())
            if (std::find(windows.begin(), windows.end(), w) == windows.end()) windows.push_back(w);
    for (auto& w : windows) w->sendEvent(event.get());
    // Done after delivery. The test is reliable because sendEvent() restores any phase it changes
    // for a cancel.
    for (auto& t : changed)
        if (t->phase_ == UITouchPhaseEnded || t->phase_ == UITouchPhaseCancelled) active_.erase(t->identifier);
}

void UIWindow::sendEvent(UIEvent* event) {
    UIKIT_ASSERT_MAIN();
    auto self = shared_from_this();  // a handler may drop the window
    std::vector<UITouchPtr> mine;
    for (const auto& t : event->touches_)
        if (t->window().get() == this && t->phase() != UITouchPhaseStationary) mine.push_back(t);
    // One event may hold fingers in different phases; they are handled in this order, so a finger
    // coming down is delivered before another that lifts.
    for (UITouchPhase phase : {UITouchPhaseBegan, UITouchPhaseMoved, UITouchPhaseEnded, UITouchPhaseCancelled}) {
        std::vector<UITouchPtr> touches;
        for (auto& t : mine)
            if (t->phase() == phase) touches.push_back(t);
        if (touches.empty()) continue;
        // Recognizers first.
        std::vector<UIGestureRecognizerPtr> recognizers;
        for (auto& t : touches)
            for (auto& g : t->recognizers_)
                if (std::find(recognizers.begin(), recognizers.end(), g) == recognizers.end()) recognizers.push_back(g);
        for (auto& g : recognizers) {
            // A recognizer gets the touches of this phase that it took on at touch-down, not those
            // of other recognizers.
            std::vector<UITouchPtr> own;
            for (auto& t : touches)
                if (std::find(t->recognizers_.begin(), t->recognizers_.end(), g) != t->recognizers_.end())
                    own.push_back(t);
            UITouchSet set(own);
            switch (phase) {
                case UITouchPhaseBegan:
                    g->dispatchBegan(set, event);
                    break;
                case UITouchPhaseMoved:
                    g->dispatchMoved(set, event);
                    break;
                case UITouchPhaseEnded:
                    g->dispatchEnded(set, event);
                    break;
                default:
                    g->dispatchCancelled(set, event);
                    break;
            }
        }
        // A recognized gesture that cancels touches takes them from the view.
        std::vector<UITouchPtr> cancelled;
        // Looks at the window's changed touches in all phases, not just the current one: a gesture
        // recognized through one finger also takes the others it follows from their views.
        for (auto& t : mine) {
            if (!t->deliverToView_) continue;
            for (auto& g : t->recognizers_) {
                auto s = g->state();
                if (g->cancelsTouchesInView() &&
                    (s == UIGestureRecognizerStateBegan || s == UIGestureRecognizerStateChanged ||
                     s == UIGestureRecognizerStateEnded)) {
                    t->deliverToView_ = false;
                    // A touch that began in this very pass has not reached its view yet, so there
                    // is nothing to cancel and it is simply withheld. Otherwise the view has seen
                    // it begin and must be told that it is over.
                    if (t->phase() != UITouchPhaseBegan || phase != UITouchPhaseBegan) cancelled.push_back(t);
                    break;
                }
            }
        }
        // Groups the touches by view, so a view gets one call per phase with its fingers together.
        // The list holds the views strongly, which keeps them alive if a handler removes them.
        auto deliver = [event](const std::vector<UITouchPtr>& list, UITouchPhase ph) {
            std::vector<UIViewPtr> views;
            for (auto& t : list)
                if (auto v = t->view())
                    if (std::find(views.begin(), views.end(), v) == views.end()) views.push_back(v);
            for (auto& v : views) {
                std::vector<UITouchPtr> forView;
                for (auto& t : list)
                    if (t->view() == v) forView.push_back(t);
                UITouchSet set(forView);
                switch (ph) {
                    case UITouchPhaseBegan:
                        v->touchesBegan_withEvent(set, event);
                        break;
                    case UITouchPhaseMoved:
                        v->touchesMoved_withEvent(set, event);
                        break;
                    case UITouchPhaseEnded:
                        v->touchesEnded_withEvent(set, event);
                        break;
                    default:
                        v->touchesCancelled_withEvent(set, event);
                        break;
                }
            }
        };
        if (!cancelled.empty()) {
            // The view sees a cancel instead of the phase that made the gesture.
            std::vector<UITouchPtr> once;
            for (auto& t : cancelled)
                if (std::find(once.begin(), once.end(), t) == once.end()) once.push_back(t);
            auto saved = std::vector<UITouchPhase>();
            // The phase reads as cancelled while the view's handler runs and is put back
            // afterwards, since the passes still to come and sendTouches() go by it. A pan
            // recognized on a move gives the view touchesCancelled, and the touch is then a moved
            // one again.
            for (auto& t : once) saved.push_back(t->phase_), t->phase_ = UITouchPhaseCancelled;
            deliver(once, UITouchPhaseCancelled);
            for (size_t i = 0; i < once.size(); ++i) once[i]->phase_ = saved[i];
        }
        std::vector<UITouchPtr> forViews;
        for (auto& t : touches)
            if (t->deliverToView_) forViews.push_back(t);
        deliver(forViews, phase);
        // Recognizers are reset after the views are served, because the cancel test above needs
        // the state they reached in this phase.
        if (phase == UITouchPhaseEnded || phase == UITouchPhaseCancelled)
            for (auto& g : recognizers) g->resetIfDone();
    }
}

// Typed text, deletes and marked text go straight to the first responder and are dropped when
// there is none.
void UIApplication::sendText(const std::string& text) {
    UIKIT_ASSERT_MAIN();
    if (auto* r = UIResponder::currentFirstResponder()) r->insertText(text);
}
void UIApplication::sendDeleteBackward() {
    UIKIT_ASSERT_MAIN();
    if (auto* r = UIResponder::currentFirstResponder()) r->deleteBackward();
}
void UIApplication::sendMarkedText(const std::string& text) {
    UIKIT_ASSERT_MAIN();
    if (auto* r = UIResponder::currentFirstResponder()) r->setMarkedText(text);
}

void UIApplication::sendScrollWheel(const UIScreenPtr& screenIn, CGPoint location, CGFloat dx, CGFloat dy) {
    UIKIT_ASSERT_MAIN();
    UIScreenPtr screen = screenIn ? screenIn : UIScreen::mainScreen();
    auto windows = screen->windows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        CGPoint p = (*it)->convertPoint_fromView(location, nullptr);
        // The front window with a hit takes the scroll, and windows behind it do not see it.
        if (UIView* hit = (*it)->hitTest_withEvent(p, nullptr)) {
            hit->scrollWheel(dx, dy);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The keyboard.

CGFloat UIApplication::softKeyboardHeight() const {
    // Measured in the person's vertical direction, so keyboardFrame() uses it as a width in
    // landscape.
    if (!softKeyboard_) return 0;
    bool landscape = UIInterfaceOrientationIsLandscape(orientation_);
    if (UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad) return landscape ? 352 : 264;
    return landscape ? 162 : 216;
}

namespace {
// Hidden, the keyboard keeps its size and lies just outside the same edge, so showing and hiding
// are plain slides. On a 320 by 480 screen in landscape left with h = 162, x is 158 when shown and
// 320 when hidden.
CGRect keyboardFrame(CGFloat h, int orientation, bool shown) {
    CGSize s = UIScreen::mainScreen()->bounds().size;
    // In screen (native) coordinates, along the person's bottom edge.
    switch (orientation) {
        case UIInterfaceOrientationLandscapeLeft:
            return CGRectMake(shown ? s.width - h : s.width, 0, h, s.height);
        case UIInterfaceOrientationLandscapeRight:
            return CGRectMake(shown ? 0 : -h, 0, h, s.height);
        case UIInterfaceOrientationPortraitUpsideDown:
            return CGRectMake(0, shown ? 0 : -h, s.width, h);
        default:
            return CGRectMake(0, shown ? s.height - h : s.height, s.width, h);
    }
}
constexpr double kKeyboardDuration = 0.25;
}  // namespace

void UIApplication::keyboardShow() {
    // Only a keyboard drawn on the screen comes and goes: the desktop's own keyboard
    // covers nothing, so no screen makes room for it.
    if (!softKeyboard_ && !keyboardShown_) return;
    // Already up (the focus moved to another text input): it stays where it is and is
    // announced again, so that a screen can bring the new input into view.
    const bool again = keyboardShown_;
    keyboardShown_ = true;
    CGFloat h = again ? shownKeyboardHeight_ : softKeyboardHeight();
    shownKeyboardHeight_ = h;
    // When the keyboard is already up, the begin frame equals the end frame, so a screen that
    // animates along with it moves nothing.
    NSDictionary info{{UIKeyboardFrameBeginUserInfoKey, rectInfo(keyboardFrame(h, orientation_, again))},
                      {UIKeyboardFrameEndUserInfoKey, rectInfo(keyboardFrame(h, orientation_, true))},
                      {UIKeyboardAnimationDurationUserInfoKey, kKeyboardDuration},
                      {UIKeyboardAnimationCurveUserInfoKey, 7}};
    post(UIKeyboardWillShowNotification, info);
    // Posted once the slide's time has passed. The dictionary is captured by value because this
    // call has long returned by then.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(kKeyboardDuration * 1e9)),
                   dispatch_get_main_queue(), [info] { post(UIKeyboardDidShowNotification, info); });
}

void UIApplication::keyboardHide() {
    if (!keyboardShown_) return;
    keyboardShown_ = false;
    // The keyboard that goes is the one that came, even when the emulation was turned
    // off meanwhile.
    CGFloat h = shownKeyboardHeight_;
    NSDictionary info{{UIKeyboardFrameBeginUserInfoKey, rectInfo(keyboardFrame(h, orientation_, true))},
                      {UIKeyboardFrameEndUserInfoKey, rectInfo(keyboardFrame(h, orientation_, false))},
                      {UIKeyboardAnimationDurationUserInfoKey, kKeyboardDuration},
                      {UIKeyboardAnimationCurveUserInfoKey, 7}};
    post(UIKeyboardWillHideNotification, info);
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(kKeyboardDuration * 1e9)),
                   dispatch_get_main_queue(), [info] { post(UIKeyboardDidHideNotification, info); });
}

// ---------------------------------------------------------------------------------------
// Test reset.

void UIApplication::resetForTesting() {
    UIKIT_ASSERT_MAIN();
    // Comes first, while the windows, the delegate and the keyboard state that its handlers may
    // use are still in place.
    if (auto* r = UIResponder::currentFirstResponder()) r->resignFirstResponder();
    UIKit_ResetWindows();
    delegate_.reset();
    state_ = UIApplicationStateInactive;
    launched_ = terminated_ = false;
    exitHook_ = nullptr;
    statusBarHidden_ = false;
    statusBarStyle_ = UIStatusBarStyleDefault;
    orientation_ = UIInterfaceOrientationPortrait;
    networkActivity_ = false;
    opener_ = nullptr;
    notificationPresenter_ = nullptr;
    presentedNotifications_ = 0;
    tasks_.clear();
    taskLimit_ = 0;
    ignoring_ = 0;
    softKeyboard_ = keyboardShown_ = false;
    shownKeyboardHeight_ = 0;
    active_.clear();
    // The negative time marks that there was no tap. It is tested before the last point is used,
    // so that point needs no clearing.
    lastTapTime_ = -1;
    lastTapCount_ = 0;
    UIView::setAnimationsEnabled(true);
}

// ---------------------------------------------------------------------------------------
// The pasteboard.

UIPasteboard& UIPasteboard::generalPasteboard() {
    static UIPasteboard p;
    return p;
}
// An installed backend replaces the local storage in both directions: what was stored locally is
// not visible while it is there. Locally, text and image are independent, and setting one leaves
// the other.
std::string UIPasteboard::string() const {
    return backend_ ? backend_->text() : text_;
}
void UIPasteboard::setString(const std::string& s) {
    if (backend_)
        backend_->setText(s);
    else
        text_ = s;
}
UIImagePtr UIPasteboard::image() const {
    return backend_ ? backend_->image() : image_;
}
void UIPasteboard::setImage(const UIImagePtr& image) {
    if (backend_)
        backend_->setImage(image);
    else
        image_ = image;
}
