// QXAlertView: its data, the class-wide queue, the show and dismiss steps, the background
// windows and the transitions. The dialog's build-up, layout and drawing are in
// QXAlertViewLayout.cc.
#include "ui/QXAlertView.h"
#include "ui/QXWindowedAlert.h"

#include <algorithm>
#include <any>
#include <random>
#include <utility>

#include "foundation/NSNotificationCenter.h"
#include "uikit/UIAppearance.h"
#include "uikit/UIApplication.h"
#include "uikit/UIFont.h"

namespace {

// State shared by ordinary and pass-code alerts. `queue` keeps ordinary alerts in the order they
// were first shown, and `current` is the one show() last put up; show() enters a pass-code alert
// in neither, so it pushes no ordinary alert aside. `animating` is the gate: while it is set,
// show() does no more than queue the alert and buttonAction() drops the press, so a step that sets
// it must end in a completion that clears it.
struct ClassState {
    std::vector<QXAlertViewPtr> queue;
    QXAlertViewPtr current;
    bool animating = false;
    QXAlertBackgroundWindowPtr background, passCodeBackground;
    // The background window of a kind that is fading out now (null: none). A show while
    // it fades takes it back instead of making a second one.
    QXAlertBackgroundWindowPtr fadingBackground, fadingPassCodeBackground;
};

// One object at a fixed address for the life of the process. The backdrop fades depend on that:
// their completions hold references to the slots in it until the animation ends.
ClassState& state() {
    static ClassState s;
    return s;
}

bool inQueue(const QXAlertView* alert) {
    auto& q = state().queue;
    return std::any_of(q.begin(), q.end(), [&](const QXAlertViewPtr& a) { return a.get() == alert; });
}

void post(const std::string& name, const QXAlertViewPtr& alert) {
    NSNotificationCenter::defaultCenter().postNotificationName_object(name, alert);
}

// The class-wide look, recorded once for QXAlertView itself (not its subclasses). Each
// alert also starts with the same values, so a reset registry changes nothing.
void recordAppearanceOnce() {
    static bool recorded = false;
    if (recorded) return;
    recorded = true;
    // Compares the exact dynamic type, so the cast is reached just for a plain QXAlertView and
    // another view is turned away with false. `apply` is captured by copy because the wrapper
    // outlives this call.
    auto only = [](std::function<void(QXAlertView&)> apply) {
        return [apply](UIView& v) {
            if (typeid(v) != typeid(QXAlertView)) return false;
            apply(static_cast<QXAlertView&>(v));
            return true;
        };
    };
    auto rec = [&](const char* name, std::function<void(QXAlertView&)> apply) {
        UIAppearanceRegistry::record(std::type_index(typeid(QXAlertView)), name, only(std::move(apply)));
    };
    // The colours and fonts here repeat the constructor's initialisers. Change both together, or
    // an alert's look will depend on whether the recorded values were applied to it.
    rec("viewBackgroundColor", [](QXAlertView& a) { a.setViewBackgroundColor(UIColor::clearColor()); });
    rec("titleColor", [](QXAlertView& a) { a.setTitleColor(UIColor::whiteColor()); });
    rec("messageColor", [](QXAlertView& a) { a.setMessageColor(UIColor::whiteColor()); });
    rec("titleFont", [](QXAlertView& a) { a.setTitleFont(UIFont::boldSystemFontOfSize(20)); });
    rec("messageFont", [](QXAlertView& a) { a.setMessageFont(UIFont::systemFontOfSize(16)); });
    rec("buttonFont", [](QXAlertView& a) { a.setButtonFont(UIFont::systemFontOfSize(UIFont::buttonFontSize())); });
    rec("buttonColor", [](QXAlertView& a) { a.setButtonColor(UIColor::colorWithWhite_alpha(0.4, 1)); });
    rec("cancelButtonColor", [](QXAlertView& a) { a.setCancelButtonColor(UIColor::colorWithWhite_alpha(0.3, 1)); });
    rec("destructiveButtonColor", [](QXAlertView& a) { a.setDestructiveButtonColor(UIColor::whiteColor()); });
    rec("cornerRadius", [](QXAlertView& a) { a.setCornerRadius(2); });
    rec("shadowRadius", [](QXAlertView& a) { a.setShadowRadius(8); });
}

using Block = std::function<void()>;

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation and content.

QXAlertView::QXAlertView()
    : viewBackgroundColor_(UIColor::clearColor()),
      titleColor_(UIColor::whiteColor()),
      messageColor_(UIColor::whiteColor()),
      buttonColor_(UIColor::colorWithWhite_alpha(0.4, 1)),
      cancelButtonColor_(UIColor::colorWithWhite_alpha(0.3, 1)),
      destructiveButtonColor_(UIColor::whiteColor()),
      titleFont_(UIFont::boldSystemFontOfSize(20)),
      messageFont_(UIFont::systemFontOfSize(16)),
      buttonFont_(UIFont::systemFontOfSize(UIFont::buttonFontSize())) {
    recordAppearanceOnce();
}

QXAlertView::~QXAlertView() = default;

QXAlertViewPtr QXAlertView::initWithTitle_andMessage(std::optional<std::string> title,
                                                     std::optional<std::string> message) {
    auto a = std::make_shared<QXAlertView>();
    a->title_ = std::move(title);
    a->message_ = std::move(message);
    return a;
}

// Buttons are numbered in the order they are added, the cancel button first. With a cancel title
// and two others the indices are 0, 1 and 2; without a cancel title the others start at 0. These
// buttons have no handler of their own, so a press is reported through the delegate.
QXAlertViewPtr QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
    std::optional<std::string> title, std::optional<std::string> message, std::weak_ptr<QXAlertViewDelegate> delegate,
    std::optional<std::string> cancelTitle, const std::vector<std::string>& otherTitles) {
    auto a = initWithTitle_andMessage(std::move(title), std::move(message));
    a->delegate_ = std::move(delegate);
    if (cancelTitle) a->addButtonWithTitle(*cancelTitle);
    for (auto& t : otherTitles) a->addButtonWithTitle(t);
    return a;
}

// Needs an alert already owned by a shared_ptr, as initWithTitle_andMessage makes it. Called from
// the constructor, or on an alert on the stack, shared_from_this() throws.
QXAlertViewPtr QXAlertView::self() {
    return std::static_pointer_cast<QXAlertView>(shared_from_this());
}

void QXAlertView::setTitle(std::optional<std::string> title) {
    title_ = std::move(title);
    invalidateLayout();
}

void QXAlertView::setMessage(std::optional<std::string> message) {
    message_ = std::move(message);
    invalidateLayout();
}

void QXAlertView::addButtonWithTitle_type_handler(const std::string& title, int type, QXAlertHandler action) {
    auto item = std::make_shared<QXAlertItem>();
    item->title = title;
    item->type = type;
    item->action = std::move(action);
    items_.push_back(std::move(item));
}

// Returns the new button's index, the value buttonTitleAtIndex takes and the delegate later
// receives: 0 for the first button, 1 for the second.
int QXAlertView::addButtonWithTitle(const std::string& title) {
    addButtonWithTitle_type_handler(title, QXAlertButtonTypeDefault, nullptr);
    return static_cast<int>(items_.size()) - 1;
}

std::optional<std::string> QXAlertView::buttonTitleAtIndex(size_t index) const {
    if (index >= items_.size()) return std::nullopt;
    return items_[index]->title;
}

// Content goes into the container, while the container itself becomes a direct child of the alert;
// without that first branch it could be added to itself. Content is recorded even when there is no
// container yet, and a view added twice is recorded once.
void QXAlertView::addSubview(const UIViewPtr& view) {
    if (!view) return;
    if (std::dynamic_pointer_cast<QXAlertContainerView>(view)) {
        UIView::addSubview(view);
        return;
    }
    if (containerView_) containerView_->addSubview(view);
    if (std::find(addedSubViews_.begin(), addedSubViews_.end(), view) == addedSubViews_.end())
        addedSubViews_.push_back(view);
}

// Lists the container's children, so callers see the content and not the container. Before the
// container exists the list is empty, even if views have already been recorded.
std::vector<UIViewPtr> QXAlertView::subviews() const {
    if (!containerView_) return {};
    return containerView_->subviews();
}

// ---------------------------------------------------------------------------------------
// Class-wide state.

std::vector<QXAlertViewPtr>& QXAlertView::sharedQueue() {
    // The live queue, not a copy: a change made through this reference alters which alert is shown
    // next.
    return state().queue;
}
QXAlertViewPtr QXAlertView::currentAlertView() {
    return state().current;
}
void QXAlertView::setCurrentAlertView(QXAlertViewPtr alert) {
    state().current = std::move(alert);
}
bool QXAlertView::isAnimating() {
    return state().animating;
}
void QXAlertView::setAnimating(bool on) {
    state().animating = on;
}
QXAlertBackgroundWindowPtr QXAlertView::backgroundWindow() {
    return state().background;
}
QXAlertBackgroundWindowPtr QXAlertView::passCodeBackgroundWindow() {
    return state().passCodeBackground;
}

void QXAlertView::resetClassStateForTesting() {
    auto& s = state();
    // The alerts move to a local list first, so the shared queue is already empty while they are
    // torn down and they stay alive until the loop is done.
    auto queue = std::move(s.queue);
    s.queue.clear();
    // An alert dropped here is over: the end of a transition still running finds nothing
    // to finish.
    const auto drop = [](const QXAlertViewPtr& a) {
        a->comingIn_ = 0;
        a->dismissalAfterComingIn_.reset();
        a->teardown();
    };
    for (auto& a : queue) {
        a->visible_ = false;
        drop(a);
    }
    if (s.current) drop(s.current);
    s.current.reset();
    s.animating = false;
    // Clearing the fading slots also disarms a fade still running: its completion compares its
    // window with the slot, finds null and returns.
    for (auto* w : {&s.background, &s.passCodeBackground, &s.fadingBackground, &s.fadingPassCodeBackground}) {
        if (*w) (*w)->setHidden(true);
        w->reset();
    }
}

namespace {

// Puts up the backdrop of one kind, or keeps the one there. Successive alerts share a backdrop, so
// its style stays that of the alert that was current when it was made.
void showBackgroundOfKind(QXAlertBackgroundWindowPtr& slot, QXAlertBackgroundWindowPtr& fading, bool passCode) {
    if (slot) {
        // Fading out after the last alert closed: take it back rather than lose it.
        if (fading == slot) {
            fading.reset();
            auto w = slot;
            UIView::animateWithDuration_delay_options_animations_completion(
                QXAlertView::kBackgroundFade, 0, UIViewAnimationOptionBeginFromCurrentState,
                [w] { w->setAlpha(1); }, nullptr);
        }
        return;
    }
    auto current = QXAlertView::currentAlertView();
    auto w = std::make_shared<QXAlertBackgroundWindow>(UIScreen::mainScreen()->bounds());
    // Reads the current alert, which is why show() records an ordinary alert as current before it
    // asks for the backdrop. With none current the style is 0, the gradient.
    w->style = current ? current->backgroundStyle : 0;
    w->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    w->setOpaque(false);
    w->setBackgroundColor(UIColor::clearColor());
    w->setWindowLevel(passCode ? QXAlertView::kPassCodeBackgroundLevel : QXAlertView::kBackgroundLevel);
    slot = w;
    w->makeKeyAndVisible();
    // Starts clear so that the fade has something to run from; the animation block then takes it
    // to 1 over kBackgroundFade.
    w->setAlpha(0);
    UIView::animateWithDuration_animations(QXAlertView::kBackgroundFade, [w] { w->setAlpha(1); });
}

// Fades the backdrop out but leaves it in its slot until the fade ends, so a show in the meantime
// finds it and can turn it back. `slot` and `fading` are used after this function returns, so they
// must refer to members of the static class state, not to locals.
void hideBackgroundOfKind(QXAlertBackgroundWindowPtr& slot, QXAlertBackgroundWindowPtr& fading) {
    if (!slot || fading == slot) return;  // none, or already fading out
    auto w = slot;
    fading = w;
    UIView::animateWithDuration_delay_options_animations_completion(
        QXAlertView::kBackgroundFade, 0, UIViewAnimationOptionBeginFromCurrentState, [w] { w->setAlpha(0); },
        [w, &slot, &fading](bool) {
            // Taken back by a show in the meantime: it stays.
            if (fading != w) return;
            fading.reset();
            w->setHidden(true);
            if (slot == w) slot.reset();
        });
}

}  // namespace

void QXAlertView::showBackground() {
    showBackgroundOfKind(state().background, state().fadingBackground, false);
}
void QXAlertView::showBackgroundForPassCode() {
    showBackgroundOfKind(state().passCodeBackground, state().fadingPassCodeBackground, true);
}
void QXAlertView::hideBackgroundAnimated() {
    hideBackgroundOfKind(state().background, state().fadingBackground);
}
void QXAlertView::hideBackgroundAnimatedForPassCode() {
    hideBackgroundOfKind(state().passCodeBackground, state().fadingPassCodeBackground);
}

// Style 1 is an even half-black. Style 0 runs from clear at the centre to 75% black at a radius
// equal to the shorter side, and goes on at 75% beyond it. On 320 x 568 the centre is (160, 284)
// and the radius 320; the corners, about 326 away, take the flat 75%. Another style draws nothing
// and leaves the window clear.
void QXAlertBackgroundWindow::drawRect(CGRect rect) {
    (void)rect;
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    CGRect b = bounds();
    if (style == 1) {
        CGContextSetRGBFillColor(c, 0, 0, 0, 0.5);
        CGContextFillRect(c, b);
    } else if (style == 0) {
        const CGFloat locations[2] = {0, 1};
        const CGFloat components[8] = {0, 0, 0, 0, 0, 0, 0, 0.75};
        auto gradient = CGGradientCreateWithColorComponents(CGColorSpaceCreateDeviceRGB(), components, locations, 2);
        CGPoint centre = CGPointMake(b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2);
        CGFloat radius = std::min(b.size.width, b.size.height);
        CGContextDrawRadialGradient(c, gradient, centre, 0, centre, radius, kCGGradientDrawsAfterEndLocation);
    }
}

// ---------------------------------------------------------------------------------------
// The controller.

void QXAlertViewController::loadView() {
    // The alert itself is the window's root view. This closes a ring, alert to window to
    // controller to alert, which keeps a shown alert alive without its caller until the ring is
    // broken.
    setView(alertView);
}

void QXAlertViewController::viewDidLoad() {
    if (alertView) alertView->setup();
}

void QXAlertViewController::willRotateToInterfaceOrientation_duration(int orientation, double duration) {
    UIViewController::willRotateToInterfaceOrientation_duration(orientation, duration);
    if (!alertView) return;
    // Transitions work out their positions from the sizes at their start, and a rotation changes
    // those. The running one is therefore reset before a new layout is asked for.
    alertView->resetTransition();
    alertView->invalidateLayout();
}

// ---------------------------------------------------------------------------------------
// Show and dismiss.

void QXAlertView::show() {
    if (visible_) return;
    auto me = self();
    auto& s = state();
    // Taken before the backdrop and the alert's window make themselves key, since dismissal hands
    // the key status back to this window.
    oldKeyWindow_ = UIApplication::sharedApplication().keyWindow();
    bool passCode = isPassCode();
    if (!passCode && !inQueue(this)) s.queue.push_back(me);
    // The alert stays in the queue. The end of the running transition picks it up, through
    // didShow() or dismissCompletion().
    if (s.animating) return;
    if (!passCode && s.current && s.current->isVisible()) {
        // -1 stands for no button. No clean-up, because the alert pushed aside is to return later.
        s.current->dismissAnimated_cleanup_buttonIndex(true, false, -1);
        return;
    }
    if (willShowHandler) willShowHandler(this);
    post(QXAlertViewWillShowNotification, me);
    if (auto d = delegate()) d->willPresentAlertView(this);
    // Set after the will-show callbacks, so during them the alert still reports itself as not
    // visible.
    visible_ = true;
    if (!passCode) {
        s.animating = true;
        s.current = me;
    }
    if (passCode)
        showBackgroundForPassCode();
    else
        showBackground();
    auto controller = std::make_shared<QXAlertViewController>();
    controller->alertView = me;
    if (!alertWindow_) {
        auto w = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        w->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        w->setOpaque(false);
        w->setBackgroundColor(UIColor::clearColor());
        w->setWindowLevel(passCode ? kPassCodeAlertLevel : kAlertLevel);
        w->setRootViewController(controller);
        alertWindow_ = w;
    }
    // Making the window visible has the controller load its view, which runs setup(). The layout
    // and the transition below work on what that builds, so they must come after it.
    alertWindow_->makeKeyAndVisible();
    validateLayout();
    originalCenter_ = center();
    const uint64_t show = ++shows_;
    // Must be set before the transition starts: without a body, or with an unknown style, the
    // completion runs inside the call, and didShow() would take an unset number for a finished
    // show.
    comingIn_ = show;
    transitionInCompletion([me, show] { me->didShow(show); });
}

// Ends the coming-in of the show with this number. If show 1 is closed at once, `comingIn_` is 0,
// or 2 after another show, so the late end of show 1 matches neither and is ignored.
void QXAlertView::didShow(uint64_t show) {
    // Closed at once while it came in: that show is over.
    if (comingIn_ != show) return;
    comingIn_ = 0;
    auto me = self();
    if (didShowHandler) didShowHandler(this);
    post(QXAlertViewDidShowNotification, me);
    if (auto d = delegate()) d->didPresentAlertView(this);
    state().animating = false;
    // The held dismissal is emptied before it runs, and `comingIn_` is already 0, so this call
    // goes through instead of being put off again.
    if (auto dismissal = std::exchange(dismissalAfterComingIn_, std::nullopt)) {
        dismissAnimated_cleanup_buttonIndex(true, dismissal->cleanup, dismissal->index);
        return;
    }
    if (isPassCode()) return;
    auto& q = state().queue;
    // The newest alert wins, one step at a time. If B and C were shown while A came in, the queue
    // is [A, B, C]: A steps aside for B, then B, still not the last, steps aside for C. None is
    // cleaned up, so they return in reverse order as the later ones close.
    if (inQueue(this) && q.back() != me) dismissAnimated_cleanup_buttonIndex(true, false, -1);
}

// Closes the alert, or notes the wish to. `cleanup` takes it out of the queue for good; without it
// the alert keeps its place and is shown again later. `index` is the pressed button, or -1 for
// none, and is passed on to the delegate.
void QXAlertView::dismissAnimated_cleanup_buttonIndex(bool animated, bool cleanup, int index) {
    // Still coming in: an animated dismissal waits for the end of that transition, so that
    // the alert shows whole and its going out does not overlap its coming in (whose end
    // would clear the animating flag and push the alert aside a second time). One with
    // clean-up is not undone by a later one without.
    if (comingIn_ != 0 && animated) {
        // A later request replaces the held one, index included, unless the held one cleans up:
        // {false, -1} gives way to {true, 1}, but not the other way round.
        if (!dismissalAfterComingIn_ || !dismissalAfterComingIn_->cleanup) dismissalAfterComingIn_ = Dismissal{cleanup, index};
        return;
    }
    comingIn_ = 0;
    dismissalAfterComingIn_.reset();
    auto me = self();
    bool wasVisible = visible_;
    // An alert that is waiting in the queue can be dismissed too. It was never seen, so no
    // callbacks run for it.
    if (wasVisible) {
        if (willDismissHandler) willDismissHandler(this);
        post(QXAlertViewWillDismissNotification, me);
        if (auto d = delegate()) d->alertView_willDismissWithButtonIndex(this, index);
    }
    auto completion = [me, index, cleanup, wasVisible] { me->dismissCompletion(index, cleanup, wasVisible); };
    auto hide = [passCode = isPassCode()] {
        if (passCode)
            hideBackgroundAnimatedForPassCode();
        else
            hideBackgroundAnimated();
    };
    // A pass-code alert's backdrop goes with it whatever waits in the queue: it must not
    // stay over the ordinary alerts.
    bool passCode = isPassCode();
    if (animated && wasVisible) {
        state().animating = true;
        transitionOutCompletion(completion);
        // A queue of one means this alert is the last, so the backdrop fades along with it. With
        // more waiting it stays up for the next alert and does not flicker between them.
        if (state().queue.size() == 1 || passCode) hide();
    } else {
        completion();
        // The completion has already taken the alert out if asked to, so the test here is for an
        // empty queue, not for one entry. A second hide of a backdrop already fading does nothing.
        if (state().queue.empty() || passCode) hide();
    }
    QXWindowedAlertClass::restoreKeyWindow(oldKeyWindow_);
}

// Finishes a dismissal: clears the state, tells the listeners, then shows what comes next. `me`
// keeps the alert alive while the queue and `current` let go of it. The order matters, as show()
// gives up on an alert still marked visible and stops at the queue while `animating` is set.
void QXAlertView::dismissCompletion(int index, bool cleanup, bool wasVisible) {
    auto me = self();
    auto& s = state();
    visible_ = false;
    teardown();
    QXAlertViewPtr successor;
    bool passCode = isPassCode();
    if (!passCode) {
        if (s.current == me) s.current.reset();
        auto it = std::find(s.queue.begin(), s.queue.end(), me);
        // Read before the erase, which invalidates `it`. The last alert in the queue has no
        // successor.
        if (it != s.queue.end() && it + 1 != s.queue.end()) successor = *(it + 1);
        if (cleanup && it != s.queue.end()) s.queue.erase(it);
    }
    s.animating = false;
    if (s.queue.empty()) {
        if (passCode)
            hideBackgroundAnimatedForPassCode();
        else
            hideBackgroundAnimated();
    }
    // Removing an alert that was only waiting shows nothing new, so the alert on screen is left
    // alone.
    if (!wasVisible) return;
    if (didDismissHandler) didDismissHandler(this);
    post(QXAlertViewDidDismissNotification, me);
    if (auto d = delegate()) d->alertView_didDismissWithButtonIndex(this, index);
    if (passCode) return;
    // The next in line was shown after this one and goes first; otherwise the most recent of those
    // pushed aside returns.
    if (successor)
        successor->show();
    else if (!s.queue.empty())
        s.queue.back()->show();
}

// The gate is set before the callbacks, so a second press is dropped and an ordinary alert shown
// from a handler just joins the queue, to be shown when this one has gone. A tag outside the items
// skips the handler, but the delegate is still told and the alert still closes.
void QXAlertView::buttonAction(QXAlertButton* button) {
    if (!button) return;
    if (state().animating) return;
    auto me = self();
    state().animating = true;
    int index = button->tag();
    if (index >= 0 && static_cast<size_t>(index) < items_.size()) {
        auto item = items_[static_cast<size_t>(index)];
        if (item->action) item->action(this);
    }
    if (auto d = delegate()) d->alertView_clickedButtonAtIndex(this, index);
    dismissAnimated_buttonIndex(true, index);
}

// ---------------------------------------------------------------------------------------
// Transitions.

namespace {

// Builds an animation of a single number. `times` are fractions of `duration`, one for each value,
// and the timing functions apply to the stretches between values.
std::shared_ptr<CAAnimation> keyframe(const std::string& path, std::vector<CGFloat> values, std::vector<double> times,
                                      std::vector<CAMediaTimingFunction> timing, double duration) {
    std::vector<std::vector<CGFloat>> v;
    for (CGFloat x : values) v.push_back({x});
    auto a = CAAnimation::keyframe(path, std::move(v));
    a->keyTimes = std::move(times);
    a->timingFunctions = std::move(timing);
    a->duration = duration;
    return a;
}

}  // namespace

// Brings the body in by style. Whatever the path, `completion` has to run: didShow() clears the
// animating flag, and without it no further ordinary alert would appear.
void QXAlertView::transitionInCompletion(std::function<void()> completion) {
    auto body = containerView_;
    if (!body) {
        if (completion) completion();
        return;
    }
    using T = CAMediaTimingFunction;
    auto addKeyframe = [&](std::shared_ptr<CAAnimation> a, const std::string& key) {
        a->delegate = self();
        // Travels with the animation and is fetched by animationDidStop_finished(). It must be
        // stored as exactly a Block, because the any_cast there matches no other type and would
        // silently skip it.
        a->setValue_forKey(Block(std::move(completion)), "handler");
        body->layer()->addAnimation_forKey(std::move(a), key);
    };
    auto viewAnimation = [&](double duration, std::function<void()> changes) {
        UIView::animateWithDuration_animations_completion(duration, changes, [completion](bool) {
            if (completion) completion();
        });
    };
    CGRect frame = body->frame();
    switch (transitionStyle) {
        case 0:
            addKeyframe(keyframe("transform.scale", {1.2, 1}, {0, 1}, {T::linear, T::linear, T::easeOut}, 0.15),
                        "bounceAndFade");
            break;
        case 1:
            // Over 0.5 s: from almost nothing to 1.2 at 0.2 s, back to 0.9 at 0.3 s, and to full
            // size at the end.
            addKeyframe(keyframe("transform.scale", {0.01, 1.2, 0.9, 1}, {0, 0.4, 0.6, 1},
                                 {T::linear, T::linear, T::easeOut}, 0.5),
                        "bouce");
            break;
        case 2: {
            CGRect start = frame;
            // Starts just below the bottom edge and slides up to the frame the layout gave it,
            // hence the layout pass before the transition in show().
            start.origin.y = bounds().size.height;
            body->setFrame(start);
            viewAnimation(0.3, [body, frame] { body->setFrame(frame); });
            break;
        }
        case 3: {
            CGRect start = frame;
            // Starts just above the top edge: a body 180 high begins at y = -180.
            start.origin.y = -frame.size.height;
            body->setFrame(start);
            viewAnimation(0.3, [body, frame] { body->setFrame(frame); });
            break;
        }
        case 4:
            body->setAlpha(0);
            viewAnimation(0.3, [body] { body->setAlpha(1); });
            break;
        case 5: {
            CGFloat y = body->center().y, screen = UIScreen::mainScreen()->bounds().size.height;
            // With the centre at 240 on a screen 480 high, the body drops from -240 to 260 at 0.2
            // s, rebounds to 230 at 0.3 s and settles at 240 at 0.4 s.
            addKeyframe(keyframe("position.y", {y - screen, y + 20, y - 10, y}, {0, 0.5, 0.75, 1},
                                 {T::easeOut, T::linear, T::easeOut}, 0.4),
                        "dropdown");
            break;
        }
        default:
            // No animation for this style: the steps still need their completion.
            if (completion) completion();
            break;
    }
}

// The counterpart for going out; its completion is dismissCompletion(), which shows the next
// alert. Here too a missing body or an unknown style completes at once.
void QXAlertView::transitionOutCompletion(std::function<void()> completion) {
    auto body = containerView_;
    if (!body) {
        if (completion) completion();
        return;
    }
    using T = CAMediaTimingFunction;
    auto viewAnimation = [&](double duration, unsigned options, std::function<void()> changes) {
        UIView::animateWithDuration_delay_options_animations_completion(
            duration, 0, options, changes, [completion](bool) {
                if (completion) completion();
            });
    };
    CGRect frame = body->frame();
    CGFloat screen = UIScreen::mainScreen()->bounds().size.height;
    switch (transitionStyle) {
        case 0:
        case 4:
            viewAnimation(0.25, 0, [body] { body->setAlpha(0); });
            break;
        case 1: {
            auto a = keyframe("transform.scale", {1, 1.2, 0.01}, {0, 0.4, 1}, {T::easeInEaseOut, T::easeOut}, 0.35);
            a->delegate = self();
            a->setValue_forKey(Block(std::move(completion)), "handler");
            body->layer()->addAnimation_forKey(std::move(a), "bounce");
            // The animation changes just what is displayed. The body's own scale is made small as
            // well, so that it does not jump back to full size when the animation is removed.
            body->setTransform(CGAffineTransformMakeScale(0.01, 0.01));
            break;
        }
        case 2: {
            CGRect end = frame;
            end.origin.y = screen;
            viewAnimation(0.3, UIViewAnimationOptionCurveEaseIn, [body, end] { body->setFrame(end); });
            break;
        }
        case 3: {
            CGRect end = frame;
            end.origin.y = -frame.size.height;
            viewAnimation(0.3, UIViewAnimationOptionCurveEaseIn, [body, end] { body->setFrame(end); });
            break;
        }
        case 5: {
            static std::mt19937 engine{std::random_device{}()};
            std::uniform_int_distribution<int> whole(0, 99);
            // A random tilt from -0.5 to 0.49 radians, about 28 degrees either way. The cast comes
            // before the division, which in whole numbers would give 0.
            CGFloat angle = static_cast<CGFloat>(whole(engine) - 50) / 100;
            CGPoint c = body->center();
            c.y += screen;
            viewAnimation(0.3, UIViewAnimationOptionCurveEaseIn, [body, c, angle] {
                // Moved by its centre rather than its frame, because a view's frame is not
                // meaningful once a rotation is applied.
                body->setCenter(c);
                body->setTransform(CGAffineTransformMakeRotation(angle));
            });
            break;
        }
        default:
            if (completion) completion();
            break;
    }
}

// Runs the stored completion whether or not the animation reached its end, so an interrupted
// transition still finishes its steps; didShow() sorts out a late one by its number. An animation
// without a stored block is ignored.
void QXAlertView::animationDidStop_finished(CAAnimation* animation, bool finished) {
    (void)finished;
    if (!animation) return;
    std::any stored = animation->valueForKey("handler");
    if (auto* block = std::any_cast<Block>(&stored); block && *block) (*block)();
}
