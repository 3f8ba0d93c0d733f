// UIView: geometry, the tree, layout, hit-testing and conversions; responders.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cmath>

#include "internal.h"
#include "uikit/UIAppearance.h"
#include "uikit/UIApplication.h"
#include "uikit/UIGestureRecognizer.h"
#include "uikit/UIWindow.h"
#include "uikit/UIViewController.h"
#include "view_internal.h"

// Keeps the view tree, its geometry and the single first responder, which all responders share.
// Setters of animatable values skip equal ones, report the old and new value to
// UIKit_RecordChange, store it and call UIKit_ViewChanged. A view stores bounds, centre and
// transform; its frame is derived from them, and hit-testing and conversion walk the superviews
// with the same mapping. Joining or leaving a tree passes the window change down the whole branch.
// All this belongs to the main thread: without NDEBUG, a checked call from another thread aborts
// here.
void UIKit_AssertMainThread(const char* call) {
#ifndef NDEBUG
    if (!Dispatch_IsMainThread()) {
        std::fprintf(stderr, "UIKit: %s called off the main thread\n", call);
        std::abort();
    }
#else
    (void)call;
#endif
}

// ---------------------------------------------------------------------------------------
// Touches, events, responders.

std::shared_ptr<UIWindow> UITouch::window() const {
    // The touch does not keep its window alive; once that is gone the result is null.
    return window_.lock();
}

CGPoint UITouch::locationInView(const UIView* view) const {
    if (!view) return windowLocation_;
    // The touch stores its point in window coordinates and a null view gets it as stored. For a
    // view below a window, the null source here means the window's space, and the point is taken
    // down the chain of superviews.
    return view->convertPoint_fromView(windowLocation_, nullptr);
}
CGPoint UITouch::previousLocationInView(const UIView* view) const {
    if (!view) return previousWindowLocation_;
    return view->convertPoint_fromView(previousWindowLocation_, nullptr);
}

UITouchSet UIEvent::touchesForView(const UIView* view) const {
    std::vector<UITouchPtr> v;
    // Views are compared by address, so touches on a subview of `view` are not included. No match
    // gives an empty set.
    for (const auto& t : touches_)
        if (t->view().get() == view) v.push_back(t);
    return UITouchSet(v);
}
UITouchSet UIEvent::touchesForWindow(const UIWindow* window) const {
    std::vector<UITouchPtr> v;
    for (const auto& t : touches_)
        if (t->window().get() == window) v.push_back(t);
    return UITouchSet(v);
}

void UIResponder::touchesBegan_withEvent(const UITouchSet& t, UIEvent* e) {
    // The default handling hands the touch to the next responder, which ends at the first one that
    // overrides the method without calling this, or at the end of the chain.
    if (auto* n = nextResponder()) n->touchesBegan_withEvent(t, e);
}
void UIResponder::touchesMoved_withEvent(const UITouchSet& t, UIEvent* e) {
    if (auto* n = nextResponder()) n->touchesMoved_withEvent(t, e);
}
void UIResponder::touchesEnded_withEvent(const UITouchSet& t, UIEvent* e) {
    if (auto* n = nextResponder()) n->touchesEnded_withEvent(t, e);
}
void UIResponder::touchesCancelled_withEvent(const UITouchSet& t, UIEvent* e) {
    if (auto* n = nextResponder()) n->touchesCancelled_withEvent(t, e);
}
bool UIResponder::scrollWheel(CGFloat dx, CGFloat dy) {
    if (auto* n = nextResponder()) return n->scrollWheel(dx, dy);
    // False means that nobody along the chain took the scroll.
    return false;
}

namespace {
// The two are set and cleared together: the plain pointer is what gets compared and returned, the
// weak one tells whether that object still exists.
std::weak_ptr<NSObject> g_firstResponder;
UIResponder* g_firstResponderRaw = nullptr;
// Above 0 while a responder gives way to another that becomes first responder.
int g_switching = 0;
// Above 0 while a text input that becomes first responder announces the keyboard itself.
int g_keyboardLater = 0;
}  // namespace

// A counter and not a flag, so that when two of these objects overlap, the first to end does not
// lift the hold of the other.
UIKit_KeyboardAnnouncedLater::UIKit_KeyboardAnnouncedLater() { ++g_keyboardLater; }
UIKit_KeyboardAnnouncedLater::~UIKit_KeyboardAnnouncedLater() { --g_keyboardLater; }

UIResponder* UIResponder::currentFirstResponder() {
    // A responder can be destroyed without resigning. The plain pointer is dropped here before
    // anyone gets it, so other code must read the first responder through this method.
    if (g_firstResponder.expired()) g_firstResponderRaw = nullptr;
    return g_firstResponderRaw;
}
bool UIResponder::isFirstResponder() const {
    return currentFirstResponder() == this;
}

bool UIResponder::becomeFirstResponder() {
    UIKIT_ASSERT_MAIN();
    if (isFirstResponder()) return true;
    if (!canBecomeFirstResponder()) return false;
    UIResponder* current = currentFirstResponder();
    // Read before the resign below, after which there is no current responder left to ask.
    bool wasText = current && current->isTextInput();
    if (current) {
        // The responder that gives way ends its editing as with any resign (a text field
        // tells its delegate, which may refuse), but the keyboard is decided below: from
        // one text input to another it stays up and announces itself again for the new one.
        auto keep = current->shared_from_this();
        ++g_switching;
        const bool resigned = current->resignFirstResponder();
        --g_switching;
        // Callbacks during the resign may have made some other object first responder; that one
        // keeps its place and this call fails.
        if (!resigned || currentFirstResponder()) return false;
    }
    // The object must already be owned by a shared_ptr. Otherwise the weak reference is empty, and
    // currentFirstResponder() reports nobody.
    g_firstResponder = weak_from_this();
    g_firstResponderRaw = this;
    // From text input to text input the keyboard is shown again and never hidden between; from
    // text to something else it is hidden here; between two responders without text nothing
    // happens. With the hold on, the text input shows it itself.
    if (isTextInput() && g_keyboardLater == 0) UIApplication::sharedApplication().keyboardShow();
    if (!isTextInput() && wasText) UIApplication::sharedApplication().keyboardHide();
    return true;
}

bool UIResponder::resignFirstResponder() {
    UIKIT_ASSERT_MAIN();
    if (!isFirstResponder()) return true;
    if (!canResignFirstResponder()) return false;
    g_firstResponder.reset();
    g_firstResponderRaw = nullptr;
    // During a handover becomeFirstResponder decides about the keyboard. Hiding it here would make
    // it drop and come back between two text inputs.
    if (isTextInput() && g_switching == 0) UIApplication::sharedApplication().keyboardHide();
    return true;
}

// ---------------------------------------------------------------------------------------
// Geometry.

namespace {
std::atomic<long> g_liveViews{0};
}  // namespace

// Relaxed order is enough, as the number stands alone and no other data is read on the strength of
// it.
long UIKit_LiveViewCount() { return g_liveViews.load(std::memory_order_relaxed); }

// The frame is split into a size with its origin at zero and a centre in the superview's
// coordinates: (10, 20, 100, 50) gives bounds (0, 0, 100, 50) and centre (60, 45). The layer gets
// a plain pointer back to its view, which holds it as a member.
UIView::UIView(CGRect frame) : layer_(this), internal_(std::make_unique<Internal>()) {
    g_liveViews.fetch_add(1, std::memory_order_relaxed);
    frame = CGRectStandardize(frame);
    bounds_ = CGRectMake(0, 0, frame.size.width, frame.size.height);
    center_ = CGPointMake(CGRectGetMidX(frame), CGRectGetMidY(frame));
}

UIView::~UIView() {
    g_liveViews.fetch_sub(1, std::memory_order_relaxed);
    UIKit_ViewDestroyed(this);
    // Recognizers and subviews may have other owners and outlive this view, so their links back to
    // it are cut here. The subviews get no removal callbacks.
    for (auto& g : recognizers_) g->detach();
    for (auto& s : subviews_) s->superview_.reset();
}

CGRect UIView::frame() const {
    // The bounds' size is placed around zero, transformed, and its bounding box moved to the
    // centre. For 100 by 50 at centre (60, 45) under a quarter turn, the box is 50 by 100 and the
    // frame (35, -5, 50, 100). The bounds' origin plays no part.
    CGRect local =
        CGRectMake(-bounds_.size.width / 2, -bounds_.size.height / 2, bounds_.size.width, bounds_.size.height);
    CGRect r = CGRectApplyAffineTransform(local, transform_);
    return CGRectOffset(r, center_.x, center_.y);
}

namespace {
// These overloads flatten each kind of value into plain numbers, so that one UIKit_RecordChange
// call serves points, rectangles and transforms.
std::vector<double> vec(CGPoint p) {
    return {p.x, p.y};
}
std::vector<double> vec(CGRect r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}
std::vector<double> vec(CGAffineTransform t) {
    return {t.a, t.b, t.c, t.d, t.tx, t.ty};
}
}  // namespace

void UIView::setFrame(CGRect frame) {
    UIKIT_ASSERT_MAIN();
    frame = CGRectStandardize(frame);
    // A null rectangle has no usable centre or size, so the view stays where it is.
    if (CGRectIsNull(frame)) return;
    CGPoint c = CGPointMake(CGRectGetMidX(frame), CGRectGetMidY(frame));
    CGSize size = frame.size;
    if (!CGAffineTransformIsIdentity(transform_)) {
        // The platform leaves this undefined, but a view turned by quarter turns or scaled
        // (a root view in landscape, a zoomed picture) takes the bounds whose transformed
        // box is the frame, so that frame() gives back what was set: a landscape root
        // view made taller grows in the interface's height, not in its width.
        const CGFloat a = std::abs(transform_.a), b = std::abs(transform_.b), cc = std::abs(transform_.c),
                      d = std::abs(transform_.d);
        // The transformed box is a·w + c·h wide and b·w + d·h high, and these lines solve that for
        // w and h. Under a quarter turn a and d are 0 and b and c are 1, so det is -1 and a frame
        // of 768 by 1024 gives bounds of 1024 by 768.
        const CGFloat det = a * d - cc * b;
        // At 45 degrees all four values are equal and det is 0: many sizes have the same box, so
        // the frame's own size is used.
        if (std::abs(det) > 1e-9) {
            const CGFloat w = (d * frame.size.width - cc * frame.size.height) / det;
            const CGFloat h = (a * frame.size.height - b * frame.size.width) / det;
            // A negative side means that no bounds have this box under the transform; the frame's
            // size stays in use.
            if (w >= 0 && h >= 0) size = CGSizeMake(w, h);
        }
    }
    setCenter(c);
    // Only the size is replaced. The bounds' origin stays, so a scrolled view keeps its place when
    // its frame changes.
    CGRect b = bounds_;
    b.size = size;
    setBounds(b);
}

void UIView::setBounds(CGRect bounds) {
    UIKIT_ASSERT_MAIN();
    bounds = CGRectStandardize(bounds);
    if (bounds == bounds_) return;
    CGSize old = bounds_.size;
    // The change is recorded before the assignment, while the old value can still be read.
    UIKit_RecordChange(this, AnimatedProperty::bounds, vec(bounds_), vec(bounds));
    bounds_ = bounds;
    // Moving just the origin, as scrolling does, neither resizes the subviews nor asks for layout.
    // bounds_ is already stored at this point, because resizeSubviewsWithOldSize takes the new
    // size from it.
    if (!(old == bounds.size)) {
        resizeSubviewsWithOldSize(old);
        setNeedsLayout();
        if (contentMode_ == UIViewContentModeRedraw) setNeedsDisplay();
    }
    UIKit_ViewChanged(this);
}

void UIView::setCenter(CGPoint c) {
    UIKIT_ASSERT_MAIN();
    if (c == center_) return;
    UIKit_RecordChange(this, AnimatedProperty::position, vec(center_), vec(c));
    center_ = c;
    UIKit_ViewChanged(this);
}

void UIView::setTransform(CGAffineTransform t) {
    UIKIT_ASSERT_MAIN();
    if (t == transform_) return;
    UIKit_RecordChange(this, AnimatedProperty::transform, vec(transform_), vec(t));
    transform_ = t;
    UIKit_ViewChanged(this);
}

void UIView::setAlpha(CGFloat a) {
    UIKIT_ASSERT_MAIN();
    // Clamped before the comparison, so that setting 1.5 on a fully opaque view counts as no
    // change.
    a = std::clamp(a, 0.0, 1.0);
    if (a == alpha_) return;
    UIKit_RecordChange(this, AnimatedProperty::opacity, {alpha_}, {a});
    alpha_ = a;
    UIKit_ViewChanged(this);
}

void UIView::setHidden(bool h) {
    UIKIT_ASSERT_MAIN();
    if (h == hidden_) return;
    // Unlike alpha, this is not passed to UIKit_RecordChange.
    hidden_ = h;
    UIKit_ViewChanged(this);
}

void UIView::setBackgroundColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    if (UIColorEqual(c, background_)) return;
    // Colours travel in their own arguments and the number lists stay empty. The call has to come
    // before the move below, which empties `c`.
    UIKit_RecordChange(this, AnimatedProperty::backgroundColor, {}, {}, background_, c);
    background_ = std::move(c);
    UIKit_ViewChanged(this);
}

void UIView::setClipsToBounds(bool on) {
    UIKIT_ASSERT_MAIN();
    clips_ = on;
    UIKit_ViewChanged(this);
}

void UIView::setContentMode(UIViewContentMode m) {
    UIKIT_ASSERT_MAIN();
    contentMode_ = m;
    UIKit_ViewChanged(this);
}

UIColorPtr UIView::tintColor() const {
    // The nearest view with a tint of its own decides, starting with this one. If none up to the
    // root has one, the shared default blue is returned, so the result is not null.
    for (const UIView* v = this; v; v = v->superview().get())
        if (v->tint_) return v->tint_;
    static const UIColorPtr blue = UIColor::colorWithRed_green_blue_alpha(0, 122 / 255.0, 1, 1);
    return blue;
}
void UIView::setTintColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    noteAppearanceCustomized("tintColor");
    tint_ = std::move(c);
    // Below, only the views that take their tint from here see the change.
    std::vector<UIView*> pending{this};
    // Walks the branch with its own stack. A subview with a tint of its own is not entered, as it
    // and the views below it do not inherit from here.
    while (!pending.empty()) {
        UIView* v = pending.back();
        pending.pop_back();
        v->setNeedsDisplay();
        v->tintColorDidChange();
        for (const auto& sub : v->subviews_)
            if (sub && !sub->tint_) pending.push_back(sub.get());
    }
}

void UIView::setUserInteractionEnabled(bool on) {
    UIKIT_ASSERT_MAIN();
    interaction_ = on;
}

// ---------------------------------------------------------------------------------------
// The tree.

std::shared_ptr<UIWindow> UIView::window() const {
    const UIView* v = this;
    std::shared_ptr<UIView> holder;
    while (true) {
        auto s = v->superview_.lock();
        if (!s) break;
        // The holder keeps the current superview alive while `v` points into it; it takes the new
        // one before `v` moves on.
        holder = s;
        v = holder.get();
    }
    // A branch whose root is not a window has no window. A window asked for its own gives itself.
    auto* w = dynamic_cast<const UIWindow*>(v);
    if (!w) return nullptr;
    // Null while the window is still being made (no owner yet).
    auto self = std::const_pointer_cast<NSObject>(w->weak_from_this().lock());
    return std::static_pointer_cast<UIWindow>(self);
}

void UIView::moveToWindow(UIWindow* oldWindow, UIWindow* newWindow) {
    // Moving a view inside one window, or inside a tree without any, sends no window messages to
    // the branch.
    if (oldWindow == newWindow) return;
    // The class's appearance reaches a view as it first enters a window, before the
    // view hears of the move.
    if (newWindow && !appearanceApplied_) {
        // Set before the appearance is applied and not reset here, so a view that leaves and
        // enters again keeps its later settings.
        appearanceApplied_ = true;
        UIAppearanceRegistry::applyTo(*this);
    }
    willMoveToWindow(newWindow);
    // A first responder that leaves its window resigns.
    if (!newWindow && isFirstResponder()) resignFirstResponder();
    // Goes over a copy, since the callbacks may add or remove subviews. Each subview finishes its
    // whole move before this view's didMoveToWindow, so that message comes from the bottom up.
    for (auto& s : std::vector<UIViewPtr>(subviews_)) s->moveToWindow(oldWindow, newWindow);
    didMoveToWindow();
}

void UIView::detachFromSuperview(bool notify) {
    auto sup = superview_.lock();
    if (!sup) return;
    // Has to be read before the link is cut, as window() finds the window by way of the superview.
    UIWindow* oldWindow = window().get();
    auto self = std::static_pointer_cast<UIView>(shared_from_this());
    // Without `notify` the view is only unlinked: no superview or window callbacks run for it or
    // its branch.
    if (notify) {
        sup->willRemoveSubview(this);
        willMoveToSuperview(nullptr);
    }
    auto& v = sup->subviews_;
    v.erase(std::remove(v.begin(), v.end(), self), v.end());
    superview_.reset();
    if (notify) {
        moveToWindow(oldWindow, nullptr);
        didMoveToSuperview();
    }
    // The old superview is reported, since its list of subviews is what changed.
    UIKit_ViewChanged(sup.get());
}

void UIView::insertSubview_atIndex(const UIViewPtr& view, size_t index) {
    UIKIT_ASSERT_MAIN();
    // Besides null and the view itself, an ancestor of this view is refused, because adding it
    // would close the tree into a loop.
    if (!view || view.get() == this || isDescendantOfView(view.get())) return;
    UIWindow* oldWindow = view->window().get();
    // Adding a view to the superview it already has is a change of order: the will, did and window
    // messages are left out, and the list is just rearranged.
    bool sameParent = view->superview_.lock().get() == this;
    // Keeps the view alive while it is in neither list; the old superview may have been its last
    // owner.
    UIViewPtr keep = view;
    if (!sameParent) {
        view->willMoveToSuperview(this);
        if (view->superview()) view->superview()->willRemoveSubview(view.get());
    }
    if (auto old = view->superview_.lock()) {
        auto& v = old->subviews_;
        v.erase(std::remove(v.begin(), v.end(), view), v.end());
        UIKit_ViewChanged(old.get());
    }
    // The limit is taken after the view left its old place. With three subviews, addSubview on the
    // first passes 3, two remain after the erase, and the index becomes 2, which is the end.
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<long>(index), view);
    // The link is set before the callbacks below, so that they find the view in its new place.
    view->superview_ = std::static_pointer_cast<UIView>(shared_from_this());
    if (!sameParent) {
        view->moveToWindow(oldWindow, window().get());
        view->didMoveToSuperview();
        didAddSubview(view.get());
        view->setNeedsLayout();
    }
    setNeedsLayout();
    UIKit_ViewChanged(this);
}

void UIView::addSubview(const UIViewPtr& view) {
    insertSubview_atIndex(view, subviews_.size());
}

void UIView::insertSubview_nextTo(const UIViewPtr& view, const UIViewPtr& sibling, bool above) {
    auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
    // When the sibling is not a subview here, above means in front of all and below means behind
    // all.
    if (it == subviews_.end()) return above ? addSubview(view) : insertSubview_atIndex(view, 0);
    size_t i = static_cast<size_t>(it - subviews_.begin()) + (above ? 1 : 0);
    if (view->superview_.lock().get() == this) {
        // The view leaves its old place first.
        auto cur = std::find(subviews_.begin(), subviews_.end(), view);
        // The index was counted with the view still in the list. Moving A above C in A, B, C gives
        // 3; as A stands before that, it becomes 2, and the order ends as B, C, A.
        if (cur - subviews_.begin() < static_cast<long>(i)) --i;
    }
    insertSubview_atIndex(view, i);
}

void UIView::insertSubview_aboveSubview(const UIViewPtr& view, const UIViewPtr& sibling) {
    insertSubview_nextTo(view, sibling, true);
}

void UIView::insertSubview_belowSubview(const UIViewPtr& view, const UIViewPtr& sibling) {
    insertSubview_nextTo(view, sibling, false);
}

void UIView::bringSubviewToFront(const UIViewPtr& view) {
    UIKIT_ASSERT_MAIN();
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    // Holds the view while it is off the list. The last subview is the front one, and a change of
    // order sends no callbacks and asks for no layout.
    UIViewPtr keep = *it;
    subviews_.erase(it);
    subviews_.push_back(keep);
    UIKit_ViewChanged(this);
}

void UIView::sendSubviewToBack(const UIViewPtr& view) {
    UIKIT_ASSERT_MAIN();
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    UIViewPtr keep = *it;
    subviews_.erase(it);
    subviews_.insert(subviews_.begin(), keep);
    UIKit_ViewChanged(this);
}

void UIView::exchangeSubviewAtIndex_withSubviewAtIndex(size_t a, size_t b) {
    UIKIT_ASSERT_MAIN();
    // An index out of range leaves the order as it is.
    if (a >= subviews_.size() || b >= subviews_.size()) return;
    std::swap(subviews_[a], subviews_[b]);
    UIKit_ViewChanged(this);
}

void UIView::removeFromSuperview() {
    UIKIT_ASSERT_MAIN();
    auto keep = shared_from_this();  // the superview may hold the last reference
    detachFromSuperview(true);
}

bool UIView::isDescendantOfView(const UIView* view) const {
    if (!view) return false;
    // The walk starts at this view, so a view counts as its own descendant.
    for (auto v = std::static_pointer_cast<const UIView>(shared_from_this()); v; v = v->superview())
        if (v.get() == view) return true;
    return false;
}

UIViewPtr UIView::viewWithTag(int tag) {
    // Searches depth first and this view before its subviews; a match deep in an earlier subview
    // wins over a later direct subview.
    if (tag_ == tag) return std::static_pointer_cast<UIView>(shared_from_this());
    for (auto& s : subviews_)
        if (auto v = s->viewWithTag(tag)) return v;
    return nullptr;
}

UIResponder* UIView::nextResponder() const {
    // A view with a controller passes on to it and not to its superview. A view with neither gives
    // null, which ends the chain.
    if (auto c = controller_.lock()) return c.get();
    return superview_.lock().get();
}

// ---------------------------------------------------------------------------------------
// Layout.

void UIView::setNeedsLayout() {
    UIKIT_ASSERT_MAIN();
    // Only marks the view. The work waits for the next layoutIfNeeded, so several calls before it
    // cost one layout.
    needsLayout_ = true;
    UIKit_ViewChanged(this);
}

void UIView::layoutIfNeeded() {
    UIKIT_ASSERT_MAIN();
    if (needsLayout_) {
        // Cleared before the layout runs, so that a setNeedsLayout made during it is kept for the
        // next pass and a nested call does not lay out this view again.
        needsLayout_ = false;
        // A controller's view tells its controller before and after it lays out.
        auto controller = std::dynamic_pointer_cast<UIViewController>(controller_.lock());
        if (controller) controller->viewWillLayoutSubviews();
        layoutSubviews();
        if (controller) controller->viewDidLayoutSubviews();
    }
    // Subviews are visited even when this view had nothing to do, since one further down may be
    // marked. They come after their superview, whose layout may just have resized them. The copy
    // allows for changes to the list meanwhile.
    for (auto& s : std::vector<UIViewPtr>(subviews_)) s->layoutIfNeeded();
}

CGSize UIView::sizeThatFits(CGSize) const {
    return bounds_.size;
}

void UIView::sizeToFit() {
    CGSize s = sizeThatFits(bounds_.size);
    // The frame's origin is kept, so the view grows to the right and downwards and its centre
    // moves.
    CGRect f = frame();
    f.size = s;
    setFrame(f);
}

void UIView::resizeSubviewsWithOldSize(CGSize oldSize) {
    if (!autoresizesSubviews_) return;
    // Works on a copy, because setFrame on a subview may run code that changes the list. bounds_
    // must already hold the new size.
    for (auto& s : std::vector<UIViewPtr>(subviews_)) s->applyAutoresizing(oldSize, bounds_.size);
}

void UIView::applyAutoresizing(CGSize oldSuper, CGSize newSuper) {
    unsigned m = autoresizing_;
    if (m == 0) return;
    CGRect f = frame();
    auto axis = [](CGFloat& origin, CGFloat& size, CGFloat oldTotal, CGFloat newTotal, bool flexLow, bool flexSize,
                   bool flexHigh) {
        CGFloat delta = newTotal - oldTotal;
        if (delta == 0) return;
        CGFloat low = origin, high = oldTotal - origin - size;
        CGFloat shares = 0;
        // The flexible parts share the change in proportion to their current lengths
        // (equally when all are zero), as the platform does.
        CGFloat wl = flexLow ? low : 0, ws = flexSize ? size : 0, wh = flexHigh ? high : 0;
        shares = wl + ws + wh;
        int count = flexLow + flexSize + flexHigh;
        if (count == 0) return;
        CGFloat dl, ds;
        // The sum can also be negative, when the view sticks out of its superview; the flexible
        // parts then share the change equally as well.
        if (shares > 0) {
            dl = delta * wl / shares;
            ds = delta * ws / shares;
        } else {
            dl = flexLow ? delta / count : 0;
            ds = flexSize ? delta / count : 0;
        }
        origin += dl;
        // The high margin needs no result of its own, as it is what remains. A shrinking superview
        // can bring the size down to 0 but not below.
        size = std::max<CGFloat>(0, size + ds);
    };
    axis(f.origin.x, f.size.width, oldSuper.width, newSuper.width, m & UIViewAutoresizingFlexibleLeftMargin,
         m & UIViewAutoresizingFlexibleWidth, m & UIViewAutoresizingFlexibleRightMargin);
    axis(f.origin.y, f.size.height, oldSuper.height, newSuper.height, m & UIViewAutoresizingFlexibleTopMargin,
         m & UIViewAutoresizingFlexibleHeight, m & UIViewAutoresizingFlexibleBottomMargin);
    setFrame(f);
}

// ---------------------------------------------------------------------------------------
// Drawing.

void UIView::drawRect(CGRect) {
    // Set only when this default runs, which tells a view that draws nothing of its own from one
    // whose override does not call it.
    internal_->baseDrawRectCalled = true;
}

void UIView::setNeedsDisplay() {
    UIKIT_ASSERT_MAIN();
    // Nothing is drawn here; the stored content is just marked as out of date.
    internal_->contentValid = false;
    UIKit_ViewChanged(this);
}

// ---------------------------------------------------------------------------------------
// Hit-testing and conversion.

bool UIView::pointInside_withEvent(CGPoint p, UIEvent*) const {
    // The point is in this view's own coordinates. The right and bottom edges lie outside: with
    // bounds 0 to 100, x = 0 is in and x = 100 is out.
    return CGRectContainsPoint(bounds_, p);
}

UIView* UIView::hitTest_withEvent(CGPoint p, UIEvent* event) {
    // Each of these rules out the whole branch, so a subview cannot be hit through a hidden or
    // disabled superview.
    if (hidden_ || !interaction_ || alpha_ < 0.01 || isAnimatingWithoutInteraction()) return nullptr;
    // A subview that sticks out of this view is not hit there, even when it is drawn because
    // nothing clips it.
    if (!pointInside_withEvent(p, event)) return nullptr;
    // The last subview is in front, so the search runs backwards and the first hit is the topmost
    // one.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        UIView* s = it->get();
        CGPoint q = s->convertPoint_fromView(p, this);
        if (UIView* hit = s->hitTest_withEvent(q, event)) return hit;
    }
    return this;
}

namespace {
// This view's point → its superview's.
CGPoint toSuper(const UIView* v, CGPoint p) {
    CGRect b = v->bounds();
    // The point is taken relative to the middle of the bounds, because the transform works around
    // the centre. With bounds (0, 100, 100, 50) and centre (60, 45), the point (0, 100) becomes
    // (-50, -25) and ends at (10, 20).
    CGPoint local{p.x - b.origin.x - b.size.width / 2, p.y - b.origin.y - b.size.height / 2};
    CGPoint t = CGPointApplyAffineTransform(local, v->transform());
    return {t.x + v->center().x, t.y + v->center().y};
}
// Undoes toSuper step by step in reverse order: centre off, inverse transform, middle of the
// bounds back on.
CGPoint fromSuper(const UIView* v, CGPoint p) {
    CGRect b = v->bounds();
    CGPoint local{p.x - v->center().x, p.y - v->center().y};
    CGPoint t = CGPointApplyAffineTransform(local, CGAffineTransformInvert(v->transform()));
    return {t.x + b.origin.x + b.size.width / 2, t.y + b.origin.y + b.size.height / 2};
}
const UIView* rootOf(const UIView* v, std::vector<const UIView*>* chain) {
    std::shared_ptr<UIView> hold;
    while (true) {
        // The chain starts with the view itself and ends with the root, so it holds at least one
        // entry.
        if (chain) chain->push_back(v);
        auto s = v->superview();
        if (!s) return v;
        hold = s;
        v = hold.get();
    }
}
// `p` in `v`'s coordinates → its root's (a window: the window's own space), or the
// screen's when `toScreen` and the root is a window.
CGPoint toRoot(const UIView* v, CGPoint p, bool toScreen) {
    std::vector<const UIView*> chain;
    rootOf(v, &chain);
    // Stops before the last entry: the result is in the root's own coordinates, so the root's
    // mapping is not applied.
    for (size_t i = 0; i + 1 < chain.size(); ++i) p = toSuper(chain[i], p);
    if (toScreen) p = toSuper(chain.back(), p);
    return p;
}
CGPoint fromRoot(const UIView* v, CGPoint p, bool fromScreen) {
    std::vector<const UIView*> chain;
    rootOf(v, &chain);
    if (fromScreen) p = fromSuper(chain.back(), p);
    // Runs from the view just below the root down to `v`. With a chain of three it visits 1 and 0;
    // when `v` is the root itself there is no step at all.
    for (size_t i = chain.size() - 1; i-- > 0;) p = fromSuper(chain[i], p);
    return p;
}
}  // namespace

CGPoint UIView::convertPoint_toView(CGPoint p, const UIView* view) const {
    if (view == this) return p;
    const UIView* myRoot = rootOf(this, nullptr);
    if (!view) {
        // To the window's coordinates (a window converts to the screen's).
        if (myRoot == this && dynamic_cast<const UIWindow*>(this)) return toSuper(this, p);
        return toRoot(this, p, false);
    }
    const UIView* otherRoot = rootOf(view, nullptr);
    // Up to the shared root and down again gives the right result for any two views of one tree,
    // whether or not one contains the other.
    if (myRoot == otherRoot) return fromRoot(view, toRoot(this, p, false), false);
    // Different windows: through the screen.
    return fromRoot(view, toRoot(this, p, true), true);
}

CGPoint UIView::convertPoint_fromView(CGPoint p, const UIView* view) const {
    if (view == this) return p;
    if (!view) {
        const UIView* myRoot = rootOf(this, nullptr);
        if (myRoot == this && dynamic_cast<const UIWindow*>(this)) return fromSuper(this, p);
        return fromRoot(this, p, false);
    }
    // Converting from another view is the same as that view converting to this one, so the rules
    // on roots and windows stay in one place.
    return view->convertPoint_toView(p, this);
}

namespace {
// The bounding box of `r`'s corners mapped by `map`.
template <class Map>
CGRect mapRect(CGRect r, Map map) {
    r = CGRectStandardize(r);
    CGPoint c[4] = {r.origin,
                    {r.origin.x + r.size.width, r.origin.y},
                    {r.origin.x, r.origin.y + r.size.height},
                    {r.origin.x + r.size.width, r.origin.y + r.size.height}};
    // Starting from the infinities lets the first corner set all four limits. All corners are
    // needed, because under a turn any of them can be the outermost: a square turned by 45 degrees
    // gets a box about 1.41 times as wide.
    CGFloat x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (auto& q : c) {
        CGPoint m = map(q);
        x0 = std::min(x0, m.x), y0 = std::min(y0, m.y), x1 = std::max(x1, m.x), y1 = std::max(y1, m.y);
    }
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}
}  // namespace

CGRect UIView::convertRect_toView(CGRect r, const UIView* view) const {
    return mapRect(r, [&](CGPoint p) { return convertPoint_toView(p, view); });
}

CGRect UIView::convertRect_fromView(CGRect r, const UIView* view) const {
    return mapRect(r, [&](CGPoint p) { return convertPoint_fromView(p, view); });
}

// ---------------------------------------------------------------------------------------
// Gesture recognizers.

void UIView::addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& g) {
    UIKIT_ASSERT_MAIN();
    if (!g) return;
    // A recognizer belongs to one view at a time, so it leaves its old view first. Adding it again
    // to the same view moves it to the end of the list without a duplicate.
    if (auto old = g->view()) old->removeGestureRecognizer(g);
    recognizers_.push_back(g);
    g->attach(std::static_pointer_cast<UIView>(shared_from_this()));
}

void UIView::removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& g) {
    UIKIT_ASSERT_MAIN();
    auto it = std::find(recognizers_.begin(), recognizers_.end(), g);
    if (it == recognizers_.end()) return;
    (*it)->detach();
    // The list may hold the last reference, so the recognizer is detached before this line lets it
    // go.
    recognizers_.erase(it);
}

// ---------------------------------------------------------------------------------------
// The layer.

void CALayer::setCornerRadius(CGFloat r) {
    UIKIT_ASSERT_MAIN();
    cornerRadius_ = r;
    // Corner, border and shadow values live in the layer, but changes are reported for the view
    // that owns it.
    UIKit_ViewChanged(view_);
}
bool CALayer::masksToBounds() const {
    // Clipping is stored once, in the view, so the layer's and the view's property cannot
    // disagree.
    return view_->clipsToBounds();
}
void CALayer::setMasksToBounds(bool on) {
    UIKIT_ASSERT_MAIN();
    view_->setClipsToBounds(on);
}
void CALayer::setBorderWidth(CGFloat w) {
    UIKIT_ASSERT_MAIN();
    borderWidth_ = w;
    UIKit_ViewChanged(view_);
}
void CALayer::setBorderColor(CGColorRef c) {
    UIKIT_ASSERT_MAIN();
    borderColor_ = std::move(c);
    UIKit_ViewChanged(view_);
}
void CALayer::setShadowColor(CGColorRef c) {
    UIKIT_ASSERT_MAIN();
    shadowColor_ = std::move(c);
    UIKit_ViewChanged(view_);
}
void CALayer::setShadowOffset(CGSize s) {
    UIKIT_ASSERT_MAIN();
    shadowOffset_ = s;
    UIKit_ViewChanged(view_);
}
void CALayer::setShadowOpacity(float o) {
    UIKIT_ASSERT_MAIN();
    // Held between 0 and 1, as the view's alpha is.
    shadowOpacity_ = std::clamp(o, 0.0f, 1.0f);
    UIKit_ViewChanged(view_);
}
void CALayer::setShadowRadius(CGFloat r) {
    UIKIT_ASSERT_MAIN();
    shadowRadius_ = r;
    UIKit_ViewChanged(view_);
}
void CALayer::setShadowPath(CGPathRef p) {
    UIKIT_ASSERT_MAIN();
    shadowPath_ = std::move(p);
    UIKit_ViewChanged(view_);
}
float CALayer::opacity() const {
    // The view keeps a double, so a value such as 0.1 comes back rounded to the nearest float.
    return static_cast<float>(view_->alpha());
}
void CALayer::setOpacity(float o) {
    UIKIT_ASSERT_MAIN();
    // Goes through the view's setter, which clamps the value and records the change for animation.
    view_->setAlpha(o);
}
CGRect CALayer::frame() const {
    // The layer's geometry is read from the view at each call; it keeps no copy that could fall
    // behind.
    return view_->frame();
}
CGRect CALayer::bounds() const {
    return view_->bounds();
}
CGPoint CALayer::position() const {
    return view_->center();
}
bool CALayer::isHidden() const {
    return view_->isHidden();
}
CGColorRef CALayer::backgroundColor() const {
    return view_->backgroundColor();
}
void CALayer::setNeedsDisplay() {
    UIKIT_ASSERT_MAIN();
    view_->setNeedsDisplay();
}

CGRect CALayer::Presentation::frame() const {
    // The same calculation as UIView::frame, but on the values held by this Presentation, so the
    // result can differ from the view's frame.
    CGRect local = CGRectMake(-bounds.size.width / 2, -bounds.size.height / 2, bounds.size.width, bounds.size.height);
    return CGRectOffset(CGRectApplyAffineTransform(local, transform), position.x, position.y);
}
