// The animation engine: block animations with model and presentation values, layer
// animations, transitions; completions on Clock time.
#include <algorithm>
#include <cmath>

#include "dispatch/clock.h"
#include "internal.h"
#include "uikit/qt_bridge.h"
#include "uikit/UIWindow.h"
#include "view_internal.h"

namespace {

// Settings of one running animation block. animateWithDuration pushes an entry before calling the
// block and pops it afterwards; in between, UIKit_RecordChange copies duration, delay and options
// into each PropertyAnimation and joins it to the group, whose completion waits for them all.
struct Context {
    double duration, delay;
    unsigned options;
    std::shared_ptr<AnimationGroup> group;
};
// Used as a stack: with nested blocks, back() is the innermost one, and its settings apply to a
// change.
std::vector<Context> g_contexts;
// A depth counter, not a flag, so that nested performWithoutAnimation calls turn recording back on
// only when the outermost one returns.
int g_disabled = 0;
bool g_enabled = true;
// Views with running animations (for the host's frame timer). Never destroyed: a view
// held by another static object goes away during the exit, after this file's statics.
std::vector<UIView*>& Animating() {
    static auto* views = new std::vector<UIView*>;
    return *views;
}

// The list holds raw pointers without duplicates. UIKit_ViewDestroyed must take a view out before
// its memory goes, or UIKitQt_AnimationsRunning would call into a dead view.
void markAnimating(UIView* v) {
    auto& animating = Animating();
    if (std::find(animating.begin(), animating.end(), v) == animating.end()) animating.push_back(v);
}

// Maps linear time to eased progress, choosing the curve by the two option bits 16 and 17. At t =
// 0.25, ease in gives 0.0625, ease out 0.4375 and the default 0.125.
double curve(unsigned options, double t) {
    t = std::clamp(t, 0.0, 1.0);
    switch (options & (3u << 16)) {
        case UIViewAnimationOptionCurveLinear:
            return t;
        case UIViewAnimationOptionCurveEaseIn:
            return t * t;
        case UIViewAnimationOptionCurveEaseOut:
            return t * (2 - t);
        default:
            // Ease in and out, symmetric about the midpoint.
            return t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
    }
}

double timing(CAMediaTimingFunction f, double t) {
    switch (f) {
        case CAMediaTimingFunction::linear:
            return curve(UIViewAnimationOptionCurveLinear, t);
        case CAMediaTimingFunction::easeIn:
            return curve(UIViewAnimationOptionCurveEaseIn, t);
        case CAMediaTimingFunction::easeOut:
            return curve(UIViewAnimationOptionCurveEaseOut, t);
        case CAMediaTimingFunction::easeInEaseOut:
            return curve(UIViewAnimationOptionCurveEaseInOut, t);
        // A function not listed above runs linear.
        default:
            return curve(UIViewAnimationOptionCurveLinear, t);
    }
}

// Runs the block on the main queue after a delay in seconds: 0.25 becomes 250,000,000 ns. A
// negative delay counts as zero, which covers an end time that has already passed.
void after(double seconds, std::function<void()> block) {
    int64_t ns = static_cast<int64_t>(std::max(0.0, seconds) * 1e9);
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, ns), dispatch_get_main_queue(), std::move(block));
}

// Gives back one of the group's holds; the last one out runs the completion. A single unfinished
// member makes the whole group report false. With async the completion waits for a later
// main-queue pass, which callers need when they are still changing animation lists; without it,
// the completion runs inside this call.
void finishGroupMember(const std::shared_ptr<AnimationGroup>& g, bool finished, bool async) {
    if (!g || g->done) return;
    if (!finished) g->finished = false;
    if (--g->live > 0) return;
    // Set before the completion is called, so that a late or repeated call for this group returns
    // at the top and the completion runs once.
    g->done = true;
    if (!g->completion) return;
    auto completion = g->completion;
    bool fin = g->finished;
    if (async)
        dispatch_async(dispatch_get_main_queue(), [completion, fin] { completion(fin); });
    else
        completion(fin);
}

// Takes the running animations of one property out of the list and ends them as unfinished. The
// completion is queued rather than called, because it could start animations on the same view and
// invalidate the iterator of this loop.
void replaceRunning(std::vector<std::shared_ptr<PropertyAnimation>>& list, AnimatedProperty property) {
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->property == property) {
            // Keeps the animation alive past the erase, as its group is still needed.
            auto old = *it;
            it = list.erase(it);
            finishGroupMember(old->group, false, true);
        } else {
            ++it;
        }
    }
}

// The progress (0...1 after the curve) of an animation at `now`; < 0 before its start.
double progress(const PropertyAnimation& a, double now, bool* ended) {
    *ended = false;
    // During the delay the progress stays at 0, so the view shows the start value.
    if (now < a.start) return 0;
    // Elapsed time in units of the duration; a zero duration counts as complete at once.
    double t = a.duration > 0 ? (now - a.start) / a.duration : 1;
    if (a.options & UIViewAnimationOptionRepeat) {
        // With autoreverse a repeat cycle is two durations long, one out and one back: t = 3.5
        // gives cycle 1.5, which folds back to 0.5. A repeating animation never sets `ended`.
        double cycle = std::fmod(t, (a.options & UIViewAnimationOptionAutoreverse) ? 2.0 : 1.0);
        if (cycle > 1) cycle = 2 - cycle;
        return curve(a.options, cycle);
    }
    if (t >= 1) {
        *ended = true;
        return (a.options & UIViewAnimationOptionAutoreverse) ? 0 : 1;
    }
    // Without repeat, the way out and back share a single duration: t = 0.25 gives 0.5 going out,
    // and t = 0.75 gives 0.5 coming back.
    if (a.options & UIViewAnimationOptionAutoreverse) t = t < 0.5 ? t * 2 : 2 - t * 2;
    return curve(a.options, t);
}

// Sets the timer that removes the animation and ends its group membership. A repeating animation
// gets none, so it stays in the list until it is replaced or removed, or its view is destroyed.
void scheduleEnd(UIView* view, const std::shared_ptr<PropertyAnimation>& a) {
    if (a->options & UIViewAnimationOptionRepeat) return;
    std::weak_ptr<PropertyAnimation> weak = a;
    // The timer must not keep the view alive, so it holds a weak reference; the raw pointer
    // captured next to it may be used only after the lock has succeeded.
    std::weak_ptr<NSObject> viewRef = view->weak_from_this();
    after(a->start + a->duration - UIKit_Now(), [weak, viewRef, view] {
        auto anim = weak.lock();
        auto alive = viewRef.lock();
        if (!anim || !alive) return;
        auto& list = view->internal().animations;
        auto it = std::find(list.begin(), list.end(), anim);
        // An animation that was replaced or removed is no longer in the list, and its group has
        // been told already. Going on would count it twice and could clear the snapshot of a newer
        // transition.
        if (it == list.end()) return;
        list.erase(it);
        if (anim->property == AnimatedProperty::transition) view->internal().transitionFrom = QImage();
        UIKit_ViewChanged(view);
        // Runs the completion directly, since this is already a main-queue pass. It comes last
        // because the completion may change the view's animation list.
        finishGroupMember(anim->group, true, false);
    });
}

}  // namespace

// Clock time in seconds. Start times are stored on this scale, so compare them only with values
// from this function.
double UIKit_Now() {
    return std::chrono::duration<double>(Clock::now()).count();
}

// A change is animated only inside an animation block, outside performWithoutAnimation, and while
// animations are enabled globally.
bool UIKit_AnimationRecording() {
    return !g_contexts.empty() && g_disabled == 0 && g_enabled;
}

// Turns a model change made inside an animation block into a running PropertyAnimation. Colours
// travel in fromColor and toColor, other properties as number lists in from and to. Outside a
// block, or with a duration of zero or less, it records nothing.
void UIKit_RecordChange(UIView* view, AnimatedProperty property, std::vector<double> from, std::vector<double> to,
                        UIColorPtr fromColor, UIColorPtr toColor) {
    if (!UIKit_AnimationRecording()) {
        return;
    }
    const Context& ctx = g_contexts.back();
    if (ctx.duration <= 0) return;
    auto& list = view->internal().animations;
    // Starting point: the value on screen with "begin from current state", else the
    // model value before this change.
    if (ctx.options & UIViewAnimationOptionBeginFromCurrentState) {
        // The current value has to be read before replaceRunning below, because it is computed
        // from the animation that call removes.
        if (property == AnimatedProperty::backgroundColor)
            fromColor = UIKit_PresentationColor(view, fromColor);
        else
            from = UIKit_Presentation(view, property, from);
    }
    // A new animation of a property replaces the running one, which ends unfinished.
    replaceRunning(list, property);
    auto a = std::make_shared<PropertyAnimation>();
    a->property = property;
    a->from = std::move(from);
    a->to = std::move(to);
    a->fromColor = std::move(fromColor);
    a->toColor = std::move(toColor);
    a->start = UIKit_Now() + ctx.delay;
    a->duration = ctx.duration;
    a->options = ctx.options;
    a->group = ctx.group;
    a->allowInteraction = ctx.options & UIViewAnimationOptionAllowUserInteraction;
    // One more hold on the group, given back by finishGroupMember when this animation ends, is
    // replaced or is removed.
    ctx.group->live++;
    list.push_back(a);
    markAnimating(view);
    scheduleEnd(view, a);
}

// Computes the value to show now from the model value. The caller must pass all components of the
// property: two for position, four for bounds, six for transform, since a key path such as
// "position.x" fills the rest from the model. With no matching animation the model comes back
// unchanged.
std::vector<double> UIKit_Presentation(const UIView* view, AnimatedProperty property, std::vector<double> model) {
    double now = UIKit_Now();
    // A matching property animation returns from inside this loop, so the layer animations further
    // down are looked at only when there is none.
    for (const auto& a : view->internal().animations) {
        if (a->property != property || a->from.size() != a->to.size()) continue;
        bool ended;
        double p = progress(*a, now, &ended);
        // Past its end but not yet removed by its timer: hold the end value, so the view doesn't
        // jump in between.
        if (ended) return a->to;
        std::vector<double> v(a->from.size());
        // Linear blend per component: from 10 to 30 at p = 0.25 gives 15.
        for (size_t i = 0; i < v.size(); ++i) v[i] = a->from[i] + (a->to[i] - a->from[i]) * p;
        return v;
    }
    // Explicit layer animations override.
    for (const auto& [key, anim] : view->internal().layerAnimations) {
        if (!anim->started && !anim->fillForwards) continue;
        // Until beginTimeOffset has passed, the animation has no effect and the model value shows.
        if (now < anim->startTime) continue;
        double t = anim->duration > 0 ? (now - anim->startTime) / anim->duration : 1;
        // At least one run, even when repeatCount is 0. An infinite count works too, as t never
        // reaches it.
        double reps = std::max<double>(1, anim->repeatCount);
        // Once all runs are over, only a fillForwards animation still supplies a value.
        if (t >= reps && !anim->fillForwards) continue;
        t = std::min(t, reps);
        double cycle = t >= reps ? 1 : std::fmod(t, 1.0);
        // Odd runs play backwards: t = 1.25 is a quarter into the second run, so the cycle becomes
        // 0.75.
        if (anim->autoreverses && static_cast<int>(t) % 2 == 1) cycle = 1 - cycle;
        cycle = timing(anim->timingFunction, cycle);
        // Value along the key frames (a basic animation has two).
        const auto& vals = anim->values;
        if (vals.empty()) continue;
        std::vector<double> value;
        if (vals.size() == 1) {
            value = vals[0];
        } else {
            size_t n = vals.size();
            size_t seg = n - 2;
            double local = 1;
            // Finds the key frame segment that contains the cycle and the position inside it.
            // Three values without key times sit at 0, 0.5 and 1, so a cycle of 0.75 gives segment
            // 1 and local 0.5. Key times count only if there is one per value; otherwise the
            // spacing is even.
            for (size_t i = 0; i + 1 < n; ++i) {
                double k0 = anim->keyTimes.size() == n ? anim->keyTimes[i] : static_cast<double>(i) / (n - 1);
                double k1 = anim->keyTimes.size() == n ? anim->keyTimes[i + 1] : static_cast<double>(i + 1) / (n - 1);
                if (cycle <= k1 || i + 2 == n) {
                    seg = i;
                    // A segment of zero length would divide by zero, so it jumps to its end value.
                    local = k1 > k0 ? std::clamp((cycle - k0) / (k1 - k0), 0.0, 1.0) : 1;
                    break;
                }
            }
            // Easing within the segment, on top of the one for the whole cycle. Segments beyond
            // the end of timingFunctions stay linear.
            if (seg < anim->timingFunctions.size()) local = timing(anim->timingFunctions[seg], local);
            const auto& a0 = vals[seg];
            const auto& a1 = vals[seg + 1];
            // The shorter of the two key frames sets the size, so the blend never reads past
            // either.
            value.resize(std::min(a0.size(), a1.size()));
            for (size_t i = 0; i < value.size(); ++i) value[i] = a0[i] + (a1[i] - a0[i]) * local;
        }
        if (value.empty()) continue;
        const std::string& kp = anim->keyPath;
        if (property == AnimatedProperty::opacity && kp == "opacity") return {value[0]};
        if (property == AnimatedProperty::position) {
            if (kp == "position" && value.size() >= 2) return {value[0], value[1]};
            if (kp == "position.x") return {value[0], model[1]};
            if (kp == "position.y") return {model[0], value[0]};
        }
        if (property == AnimatedProperty::bounds) {
            if (kp == "bounds.size.width") return {model[0], model[1], value[0], model[3]};
            if (kp == "bounds.size.height") return {model[0], model[1], model[2], value[0]};
        }
        if (property == AnimatedProperty::transform) {
            // Scale and rotation are applied on top of the model transform and don't replace it,
            // so 1 and 0 are their neutral values.
            CGAffineTransform m{model[0], model[1], model[2], model[3], model[4], model[5]};
            CGAffineTransform r = m;
            if (kp == "transform.scale") r = CGAffineTransformScale(m, value[0], value[0]);
            if (kp == "transform.scale.x") r = CGAffineTransformScale(m, value[0], 1);
            if (kp == "transform.scale.y") r = CGAffineTransformScale(m, 1, value[0]);
            if (kp == "transform.rotation" || kp == "transform.rotation.z") r = CGAffineTransformRotate(m, value[0]);
            // An unchanged matrix means another key path or a neutral value, so the search goes on
            // to the next animation.
            if (!(r == m)) return {r.a, r.b, r.c, r.d, r.tx, r.ty};
        }
    }
    return model;
}

// The colour counterpart of UIKit_Presentation. It looks at property animations only, as the key
// frames of layer animations hold plain numbers.
UIColorPtr UIKit_PresentationColor(const UIView* view, UIColorPtr model) {
    double now = UIKit_Now();
    for (const auto& a : view->internal().animations) {
        if (a->property != AnimatedProperty::backgroundColor) continue;
        bool ended;
        double p = progress(*a, now, &ended);
        if (ended) return a->toColor;
        return UIColorInterpolate(a->fromColor, a->toColor, p);
    }
    return model;
}

// Progress of the dissolve from 0 to 1, or -1 when the view has no transition. An ended one
// reports 1 until its timer removes it.
double UIKit_TransitionProgress(const UIView* view) {
    for (const auto& a : view->internal().animations) {
        if (a->property != AnimatedProperty::transition) continue;
        bool ended;
        double p = progress(*a, UIKit_Now(), &ended);
        return ended ? 1 : p;
    }
    return -1;
}

// Ends block animations, the transition and layer animations together, all as unfinished.
// Completions and delegate calls are queued, so none of them runs before the view's state is fully
// cleared.
void UIKit_RemoveAnimations(UIView* view) {
    auto list = std::move(view->internal().animations);
    view->internal().animations.clear();
    view->internal().transitionFrom = QImage();
    for (auto& a : list) finishGroupMember(a->group, false, true);
    auto layerList = std::move(view->internal().layerAnimations);
    view->internal().layerAnimations.clear();
    for (auto& [key, anim] : layerList) {
        if (anim->delegate) {
            auto d = anim->delegate;
            // The lambda holds both the delegate and the animation, because the local list that
            // owns the animation is gone when the call runs.
            dispatch_async(dispatch_get_main_queue(),
                           [d, anim = anim] { d->animationDidStop_finished(anim.get(), false); });
        }
    }
    UIKit_ViewChanged(view);
}

void UIKit_ViewDestroyed(UIView* view) {
    auto& animating = Animating();
    animating.erase(std::remove(animating.begin(), animating.end(), view), animating.end());
    // Completions of a view that goes away still run, unfinished.
    for (auto& a : view->internal().animations) finishGroupMember(a->group, false, true);
    view->internal().animations.clear();
}

// Drops views that have nothing left to animate and tells whether any remain. This is where idle
// views leave the list; ending an animation doesn't take them out.
bool UIKitQt_AnimationsRunning() {
    auto& animating = Animating();
    animating.erase(
        std::remove_if(animating.begin(), animating.end(), [](UIView* v) { return !v->hasRunningAnimations(); }),
        animating.end());
    return !animating.empty();
}

// ---------------------------------------------------------------------------------------
// The view's animation API.

void UIView::animateWithDuration_delay_options_animations_completion(double duration, double delay, unsigned options,
                                                                     const std::function<void()>& animations,
                                                                     Completion completion) {
    UIKIT_ASSERT_MAIN();
    auto group = std::make_shared<AnimationGroup>();
    group->completion = std::move(completion);
    group->allowInteraction = options & UIViewAnimationOptionAllowUserInteraction;
    // Without this hold the group could reach zero while the block is still adding members. A
    // block that animates two properties brings the count to 3; releasing the hold leaves 2, and
    // the last animation to end runs the completion.
    group->live = 1;  // held while the block runs
    g_contexts.push_back({duration, delay, options, group});
    if (animations) animations();
    g_contexts.pop_back();
    if (group->live == 1 && group->completion) {
        // Nothing animates: the completion runs on the next main-queue pass, finished.
        group->done = true;
        auto c = group->completion;
        dispatch_async(dispatch_get_main_queue(), [c] { c(true); });
        return;
    }
    // Gives up the block's own hold; from here on the recorded animations alone decide when the
    // group ends.
    finishGroupMember(group, true, true);
}

void UIView::transitionWithView_duration_options_animations_completion(const UIViewPtr& view, double duration,
                                                                       unsigned options,
                                                                       const std::function<void()>& animations,
                                                                       Completion completion) {
    UIKIT_ASSERT_MAIN();
    // Nothing to dissolve: the block runs directly, and the completion still arrives on a later
    // pass, as it does for an animated call.
    if (!view || duration <= 0 || !g_enabled) {
        if (animations) animations();
        if (completion) dispatch_async(dispatch_get_main_queue(), [completion] { completion(true); });
        return;
    }
    auto screen = view->window() ? view->window()->screen() : nullptr;
    qreal scale = screen ? screen->scale() : UIKit_MainScreenScale();
    // The snapshot must be taken before the block runs, since it is the old picture that the
    // dissolve starts from.
    view->internal().transitionFrom = UIKitQt_RenderView(*view, scale);
    // The block's changes apply at once; the dissolve animates the whole view.
    performWithoutAnimation(animations);
    auto group = std::make_shared<AnimationGroup>();
    group->completion = std::move(completion);
    group->allowInteraction = options & UIViewAnimationOptionAllowUserInteraction;
    // This hold belongs to the transition itself, not to the block, so the count isn't raised when
    // the animation is added below.
    group->live = 1;
    auto& list = view->internal().animations;
    replaceRunning(list, AnimatedProperty::transition);
    auto a = std::make_shared<PropertyAnimation>();
    a->property = AnimatedProperty::transition;
    a->start = UIKit_Now();
    a->duration = duration;
    // Clears the caller's curve bits and puts ease in and out in their place; the other options
    // pass through.
    a->options = (options & ~(3u << 16)) | UIViewAnimationOptionCurveEaseInOut;
    a->group = group;
    a->allowInteraction = group->allowInteraction;
    list.push_back(a);
    markAnimating(view.get());
    scheduleEnd(view.get(), a);
    UIKit_ViewChanged(view.get());
}

void UIView::performWithoutAnimation(const std::function<void()>& actions) {
    ++g_disabled;
    if (actions) actions();
    --g_disabled;
}
// Affects only changes made from now on; animations already running continue.
void UIView::setAnimationsEnabled(bool on) {
    UIKIT_ASSERT_MAIN();
    g_enabled = on;
}
bool UIView::areAnimationsEnabled() {
    return g_enabled;
}

// Goes by list entries, not by time, so an animation that is still in its delay counts as running.
bool UIView::hasRunningAnimations() const {
    return !internal_->animations.empty() || !internal_->layerAnimations.empty();
}

bool UIView::isAnimatingWithoutInteraction() const {
    for (const auto& a : internal_->animations)
        if (!a->allowInteraction) return true;
    return false;
}

// ---------------------------------------------------------------------------------------
// Layer animations.

std::shared_ptr<CAAnimation> CAAnimation::basic(const std::string& keyPath, std::vector<CGFloat> from,
                                                std::vector<CGFloat> to) {
    auto a = std::make_shared<CAAnimation>();
    a->keyPath = keyPath;
    // Leaving out an empty start gives a single value, which addAnimation_forKey takes as the sign
    // to fill in the start itself.
    if (!from.empty()) a->values.push_back(std::move(from));
    a->values.push_back(std::move(to));
    return a;
}

std::shared_ptr<CAAnimation> CAAnimation::keyframe(const std::string& keyPath,
                                                   std::vector<std::vector<CGFloat>> values) {
    auto a = std::make_shared<CAAnimation>();
    a->keyPath = keyPath;
    a->values = std::move(values);
    return a;
}

void CALayer::addAnimation_forKey(std::shared_ptr<CAAnimation> animation, const std::string& key) {
    UIKIT_ASSERT_MAIN();
    if (!animation) return;
    auto& list = view_->internal().layerAnimations;
    // Without a key, one is made from the key path and the list size, such as "opacity#2".
    std::string k = key.empty() ? animation->keyPath + "#" + std::to_string(list.size()) : key;
    // A key names one animation at a time, so an earlier one under it is removed and its delegate
    // hears that it stopped unfinished.
    removeAnimationForKey(k);
    // A basic animation without a start value starts from what is on screen.
    if (animation->values.size() == 1) {
        // Scale and rotation start from 1 and 0 rather than from the screen, because
        // UIKit_Presentation applies them on top of the model transform.
        auto p = presentationLayer();
        std::vector<CGFloat> cur;
        const std::string& kp = animation->keyPath;
        if (kp == "opacity")
            cur = {p.opacity};
        else if (kp == "position")
            cur = {p.position.x, p.position.y};
        else if (kp == "position.x")
            cur = {p.position.x};
        else if (kp == "position.y")
            cur = {p.position.y};
        else if (kp.rfind("transform.scale", 0) == 0)
            cur = {1};
        else if (kp.rfind("transform.rotation", 0) == 0)
            cur = {0};
        else if (kp == "bounds.size.width")
            cur = {p.bounds.size.width};
        else if (kp == "bounds.size.height")
            cur = {p.bounds.size.height};
        // An unknown key path leaves the single value alone. The start value is stored in the
        // animation object itself, so adding the same object again reuses it.
        if (!cur.empty()) animation->values.insert(animation->values.begin(), cur);
    }
    animation->startTime = UIKit_Now() + animation->beginTimeOffset;
    animation->started = true;
    list.emplace_back(k, animation);
    markAnimating(view_);
    UIKit_ViewChanged(view_);
    if (animation->delegate) {
        auto d = animation->delegate;
        after(animation->beginTimeOffset, [d, animation] { d->animationDidStart(animation.get()); });
    }
    double reps = std::max<double>(1, animation->repeatCount);
    // An endless animation gets no end timer; it stops only when it is removed.
    if (std::isinf(animation->repeatCount)) return;
    // With an offset of 0.5 s, a duration of 2 s and 3 runs, the end comes after 6.5 s.
    double total = animation->beginTimeOffset + animation->duration * reps;
    std::weak_ptr<CAAnimation> weak = animation;
    std::weak_ptr<NSObject> viewRef = view_->weak_from_this();
    UIView* view = view_;
    after(total, [weak, viewRef, view] {
        auto anim = weak.lock();
        auto alive = viewRef.lock();
        if (!anim || !alive) return;
        auto& l = view->internal().layerAnimations;
        // Searches by object, not by key, so the timer of a replaced animation doesn't end the new
        // one under the same key.
        auto it = std::find_if(l.begin(), l.end(), [&](const auto& e) { return e.second == anim; });
        if (it == l.end()) return;
        // Tells removeAnimationForKey that the delegate has had its stop call, in case the
        // animation stays in the list after its end.
        anim->finishedFlag = true;
        if (anim->removedOnCompletion) l.erase(it);
        UIKit_ViewChanged(view);
        if (anim->delegate) anim->delegate->animationDidStop_finished(anim.get(), true);
    });
}

void CALayer::removeAnimationForKey(const std::string& key) {
    UIKIT_ASSERT_MAIN();
    auto& list = view_->internal().layerAnimations;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; });
    if (it == list.end()) return;
    // This copy keeps the animation alive after the erase, for the delegate call that follows
    // later.
    auto anim = it->second;
    list.erase(it);
    if (anim->delegate && !anim->finishedFlag) {
        auto d = anim->delegate;
        dispatch_async(dispatch_get_main_queue(), [d, anim] { d->animationDidStop_finished(anim.get(), false); });
    }
    UIKit_ViewChanged(view_);
}

std::shared_ptr<CAAnimation> CALayer::animationForKey(const std::string& key) const {
    for (const auto& [k, a] : view_->internal().layerAnimations)
        if (k == key) return a;
    return nullptr;
}

std::vector<std::string> CALayer::animationKeys() const {
    std::vector<std::string> keys;
    for (const auto& [k, a] : view_->internal().layerAnimations) keys.push_back(k);
    return keys;
}

// Reaches beyond layer animations: the view's block animations and transition end as well.
void CALayer::removeAllAnimations() {
    UIKIT_ASSERT_MAIN();
    UIKit_RemoveAnimations(view_);
}

// Collects the values on screen by passing each full model value through the presentation
// functions; a property that isn't animated keeps its model value.
CALayer::Presentation CALayer::presentationLayer() const {
    Presentation p;
    CGPoint c = view_->center();
    CGRect b = view_->bounds();
    CGAffineTransform t = view_->transform();
    auto pc = UIKit_Presentation(view_, AnimatedProperty::position, {c.x, c.y});
    auto pb =
        UIKit_Presentation(view_, AnimatedProperty::bounds, {b.origin.x, b.origin.y, b.size.width, b.size.height});
    auto pt = UIKit_Presentation(view_, AnimatedProperty::transform, {t.a, t.b, t.c, t.d, t.tx, t.ty});
    auto po = UIKit_Presentation(view_, AnimatedProperty::opacity, {view_->alpha()});
    p.position = {pc[0], pc[1]};
    p.bounds = CGRectMake(pb[0], pb[1], pb[2], pb[3]);
    p.transform = {pt[0], pt[1], pt[2], pt[3], pt[4], pt[5]};
    p.opacity = po[0];
    p.backgroundColor = UIKit_PresentationColor(view_, view_->backgroundColor());
    return p;
}
