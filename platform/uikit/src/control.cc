// UIControl and UIButton.
#include <algorithm>
#include <cmath>

#include <map>

#include "internal.h"
#include "uikit/UIControl.h"
#include "uikit/UIGestureRecognizer.h"

// Turns touches into control events and draws a button from per-state titles, colours and images.
// Touch handlers update the tracking, inside and highlight flags, then pass an event mask to
// sendActions, which runs the matching registered entries. A setter that really changes a flag
// calls stateDidChange, which the button overrides to run refresh. That copies the values for the
// current state into the subviews and asks for layout, where the frames are worked out. The
// button's subviews can only be attached once a shared_ptr owns it, so that step waits for the
// first refresh or layout after construction.
UIControl::UIControl(CGRect frame) : UIView(frame) {
    setOpaque(false);
}

// Entries are appended without looking for an equal one, so registering the same target and events
// twice makes the action run twice. The target serves as an identity that
// removeTarget_forControlEvents compares by address.
void UIControl::addEntry(const void* target, Action action, unsigned events) {
    UIKIT_ASSERT_MAIN();
    entries_.push_back({target, std::move(action), events});
}

// Clears the given bits from each matching entry, and a null target matches them all. An entry for
// TouchDown and TouchUpInside that loses TouchDown stays registered for TouchUpInside.
void UIControl::removeTarget_forControlEvents(const void* target, unsigned events) {
    UIKIT_ASSERT_MAIN();
    for (auto& e : entries_)
        if (target == nullptr || e.target == target) e.events &= ~events;
    // An entry with no bits left could never fire, so it is dropped here.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.events == 0; }),
                   entries_.end());
}

// Counts entries that share at least one bit with the mask, so an entry matching two of the bits
// counts once.
size_t UIControl::actionCountForControlEvents(unsigned events) const {
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return (e.events & events) != 0; }));
}

void UIControl::sendActions(unsigned events, UIEvent* event) {
    auto keep = shared_from_this();  // an action may remove the control
    // Walks a copy, because an action may add or remove targets and so invalidate iterators into
    // entries_. An entry removed by an earlier action therefore still runs in this round, and one
    // just added waits for the next. An entry runs once per call however many bits match.
    for (auto e : std::vector<Entry>(entries_))
        if (e.events & events) e.action(this, event);
}

void UIControl::setEnabled(bool on) {
    UIKIT_ASSERT_MAIN();
    if (on == enabled_) return;
    enabled_ = on;
    // The highlight is dropped directly rather than through setHighlighted, so that stateDidChange
    // runs once, with both flags already settled.
    if (!on) highlighted_ = false;
    stateDidChange();
    setNeedsDisplay();
}
void UIControl::setSelected(bool on) {
    UIKIT_ASSERT_MAIN();
    if (on == selected_) return;
    selected_ = on;
    stateDidChange();
    setNeedsDisplay();
}
void UIControl::setHighlighted(bool on) {
    UIKIT_ASSERT_MAIN();
    if (on == highlighted_) return;
    highlighted_ = on;
    stateDidChange();
    setNeedsDisplay();
}
// The flags combine: a pressed, selected control reports Highlighted | Selected, and UIButton uses
// that combined value as the key for its per-state maps.
unsigned UIControl::state() const {
    unsigned s = UIControlStateNormal;
    if (highlighted_) s |= UIControlStateHighlighted;
    if (!enabled_) s |= UIControlStateDisabled;
    if (selected_) s |= UIControlStateSelected;
    return s;
}
void UIControl::setContentHorizontalAlignment(UIControlContentHorizontalAlignment a) {
    UIKIT_ASSERT_MAIN();
    hAlign_ = a;
    setNeedsLayout();
}
void UIControl::setContentVerticalAlignment(UIControlContentVerticalAlignment a) {
    UIKIT_ASSERT_MAIN();
    vAlign_ = a;
    setNeedsLayout();
}

// The default tracking hooks accept the touch and do nothing more. An override that returns false
// here or from the continue hook ends the hook calls for this touch, while highlighting and
// control events go on.
bool UIControl::beginTrackingWithTouch_withEvent(UITouch*, UIEvent*) {
    return true;
}
bool UIControl::continueTrackingWithTouch_withEvent(UITouch*, UIEvent*) {
    return true;
}
void UIControl::endTrackingWithTouch_withEvent(UITouch*, UIEvent*) {}
void UIControl::cancelTrackingWithEvent(UIEvent*) {}

namespace {
// Negative insets grow the rectangle, so a finger that strays up to kTouchSlop beyond an edge
// still counts as inside.
bool nearBounds(const UIView& v, CGPoint p) {
    return CGRectContainsPoint(CGRectInset(v.bounds(), -UIControl::kTouchSlop, -UIControl::kTouchSlop), p);
}
}  // namespace

void UIControl::touchesBegan_withEvent(const UITouchSet& touches, UIEvent* event) {
    if (!enabled_) return UIView::touchesBegan_withEvent(touches, event);
    UITouchPtr t = touches.anyObject();
    // Hooks and actions may drop the last outside reference to the control; this one keeps the
    // members valid until the handler returns.
    auto keep = shared_from_this();
    touchInside_ = true;
    tracking_ = beginTrackingWithTouch_withEvent(t.get(), event);
    setHighlighted(true);
    // A repeated tap sends both bits in one call, so an entry registered for both runs once
    // instead of twice.
    sendActions(t->tapCount() > 1 ? (UIControlEventTouchDown | UIControlEventTouchDownRepeat) : UIControlEventTouchDown,
                event);
}

void UIControl::touchesMoved_withEvent(const UITouchSet& touches, UIEvent* event) {
    if (!enabled_) return UIView::touchesMoved_withEvent(touches, event);
    UITouchPtr t = touches.anyObject();
    auto keep = shared_from_this();
    bool inside = nearBounds(*this, t->locationInView(this));
    // The previous side is saved before it is overwritten, since enter and exit events are sent
    // only on a crossing.
    bool was = touchInside_;
    touchInside_ = inside;
    // Once the hook returns false, tracking_ stays false until the next touchesBegan.
    if (tracking_) tracking_ = continueTrackingWithTouch_withEvent(t.get(), event);
    setHighlighted(inside);
    // A crossing is reported before the plain drag event: a move that leaves the control sends
    // TouchDragExit, then TouchDragOutside, and further moves outside send only the latter.
    if (inside != was) sendActions(inside ? UIControlEventTouchDragEnter : UIControlEventTouchDragExit, event);
    sendActions(inside ? UIControlEventTouchDragInside : UIControlEventTouchDragOutside, event);
}

void UIControl::touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) {
    if (!enabled_ && !isHighlighted()) return UIView::touchesEnded_withEvent(touches, event);
    UITouchPtr t = touches.anyObject();
    auto keep = shared_from_this();
    bool inside = nearBounds(*this, t->locationInView(this));
    touchInside_ = inside;
    if (tracking_) endTrackingWithTouch_withEvent(t.get(), event);
    tracking_ = false;
    // The highlight goes before the event is sent, so an action finds the control already
    // released.
    setHighlighted(false);
    sendActions(inside ? UIControlEventTouchUpInside : UIControlEventTouchUpOutside, event);
    // Reset only after the actions, which can thus still see where the touch ended. This write is
    // also why the control must outlive sendActions.
    touchInside_ = false;
}

void UIControl::touchesCancelled_withEvent(const UITouchSet& touches, UIEvent* event) {
    if (!enabled_ && !isHighlighted()) return UIView::touchesCancelled_withEvent(touches, event);
    auto keep = shared_from_this();
    if (tracking_) cancelTrackingWithEvent(event);
    tracking_ = false;
    // A cancelled touch counts as neither inside nor outside: the flags are cleared first and
    // TouchCancel is the one event sent.
    touchInside_ = false;
    setHighlighted(false);
    sendActions(UIControlEventTouchCancel, event);
}

bool UIControl::gestureRecognizerShouldBegin(UIGestureRecognizer* g) {
    // Recognizers attached to the control itself may begin. The test below concerns those on other
    // views, where a single tap with one finger would compete with the control's own press; double
    // taps, two-finger taps and other gestures are let through.
    if (g->view().get() == this) return true;
    if (auto* tap = dynamic_cast<UITapGestureRecognizer*>(g))
        return !(tap->numberOfTapsRequired() == 1 && tap->numberOfTouchesRequired() == 1);
    return true;
}

// ---------------------------------------------------------------------------------------
// UIButton.

UIButton::UIButton(CGRect frame, UIButtonType type) : UIControl(frame), type_(type) {
    // The subviews are only created here. No shared_ptr owns the button while its constructor
    // runs, so refresh attaches them later.
    titleLabel_ = std::make_shared<UILabel>();
    titleLabel_->setFont(UIFont::systemFontOfSize(type == UIButtonTypeCustom ? 18 : 15));
    titleLabel_->setTextAlignment(NSTextAlignmentCenter);
    titleLabel_->setLineBreakMode(NSLineBreakByTruncatingMiddle);
    titleLabel_->setShadowOffset(CGSizeZero);
    imageView_ = std::make_shared<UIImageView>();
    imageView_->setContentMode(UIViewContentModeCenter);
    backgroundView_ = std::make_shared<UIImageView>();
    glowView_ = std::make_shared<UIImageView>();
}

UIButtonPtr UIButton::buttonWithType(UIButtonType type) {
    auto b = std::make_shared<UIButton>(CGRectZero, type);
    // lookup treats a null colour as unset, so the title still takes the tint colour. The call
    // does run refresh, which can attach the subviews now that make_shared has returned.
    if (type == UIButtonTypeSystem) b->setTitleColor_forState(nullptr, UIControlStateNormal);
    if (type == UIButtonTypeInfoLight || type == UIButtonTypeInfoDark || type == UIButtonTypeDetailDisclosure ||
        type == UIButtonTypeContactAdd)
        b->setFrame(CGRectMake(0, 0, 22, 22));
    return b;
}

// Tries the exact state, then Selected if that bit is set, then Normal, passing over null values
// in the first two steps. For Highlighted | Selected with only Selected and Normal filled, the
// Selected value wins; for Highlighted alone, Normal does. With nothing found the result is an
// empty V.
template <class V>
V UIButton::lookup(const std::map<unsigned, V>& m, unsigned state) {
    auto it = m.find(state);
    if (it != m.end() && it->second) return it->second;
    if (state & UIControlStateSelected) {
        it = m.find(UIControlStateSelected);
        if (it != m.end() && it->second) return it->second;
    }
    it = m.find(UIControlStateNormal);
    return it != m.end() ? it->second : V();
}

void UIButton::setTitle_forState(const std::string& title, unsigned state) {
    UIKIT_ASSERT_MAIN();
    titles_[state] = title;
    refresh();
}
// The same fallback order as lookup, with an empty string playing the part of null.
std::string UIButton::titleForState(unsigned state) const {
    auto it = titles_.find(state);
    if (it != titles_.end() && !it->second.empty()) return it->second;
    if (state & UIControlStateSelected) {
        it = titles_.find(UIControlStateSelected);
        if (it != titles_.end() && !it->second.empty()) return it->second;
    }
    it = titles_.find(UIControlStateNormal);
    return it != titles_.end() ? it->second : std::string();
}
void UIButton::setTitleColor_forState(UIColorPtr color, unsigned state) {
    UIKIT_ASSERT_MAIN();
    titleColors_[state] = std::move(color);
    refresh();
}
UIColorPtr UIButton::titleColorForState(unsigned state) const {
    // A colour set for Normal is found here for every state, so the defaults below apply only when
    // neither the state nor its fallbacks have one.
    if (auto c = lookup(titleColors_, state)) return c;
    if (type_ == UIButtonTypeSystem) {
        // The version-7 system button: tint-coloured titles, grey when disabled.
        if (state & UIControlStateDisabled) return UIColor::colorWithWhite_alpha(0.56, 1);
        return tintColor();
    }
    return UIColor::whiteColor();
}
void UIButton::setTitleShadowColor_forState(UIColorPtr color, unsigned state) {
    UIKIT_ASSERT_MAIN();
    shadowColors_[state] = std::move(color);
    refresh();
}
// Unlike the title colour there is no default: the result is null when no shadow colour was set.
UIColorPtr UIButton::titleShadowColorForState(unsigned state) const {
    return lookup(shadowColors_, state);
}
void UIButton::setImage_forState(UIImagePtr image, unsigned state) {
    UIKIT_ASSERT_MAIN();
    images_[state] = std::move(image);
    refresh();
}
UIImagePtr UIButton::imageForState(unsigned state) const {
    return lookup(images_, state);
}
void UIButton::setBackgroundImage_forState(UIImagePtr image, unsigned state) {
    UIKIT_ASSERT_MAIN();
    backgrounds_[state] = std::move(image);
    refresh();
}
UIImagePtr UIButton::backgroundImageForState(unsigned state) const {
    return lookup(backgrounds_, state);
}

void UIButton::setShowsTouchWhenHighlighted(bool on) {
    UIKIT_ASSERT_MAIN();
    showsTouch_ = on;
    refresh();
}
void UIButton::setAdjustsImageWhenHighlighted(bool on) {
    UIKIT_ASSERT_MAIN();
    adjustsHighlighted_ = on;
    refresh();
}
void UIButton::setAdjustsImageWhenDisabled(bool on) {
    UIKIT_ASSERT_MAIN();
    adjustsDisabled_ = on;
    refresh();
}
void UIButton::setContentEdgeInsets(UIEdgeInsets e) {
    UIKIT_ASSERT_MAIN();
    contentInsets_ = e;
    setNeedsLayout();
}
void UIButton::setTitleEdgeInsets(UIEdgeInsets e) {
    UIKIT_ASSERT_MAIN();
    titleInsets_ = e;
    setNeedsLayout();
}
void UIButton::setImageEdgeInsets(UIEdgeInsets e) {
    UIKIT_ASSERT_MAIN();
    imageInsets_ = e;
    setNeedsLayout();
}

void UIButton::stateDidChange() {
    refresh();
}

void UIButton::refresh() {
    UIKIT_ASSERT_MAIN();
    // weak_from_this is expired until a shared_ptr owns the button. A refresh before that still
    // updates the subviews and leaves attaching them to a later call.
    if (!built_ && !weak_from_this().expired()) {
        built_ = true;
        // The order of adding is the drawing order, back to front: background, image, title, glow.
        addSubview(backgroundView_);
        addSubview(imageView_);
        addSubview(titleLabel_);
        addSubview(glowView_);
    }
    unsigned s = state();
    titleLabel_->setText(currentTitle());
    UIColorPtr color = currentTitleColor();
    // A pressed system button fades its title only while it uses the default colour; a colour set
    // for the state, or for Normal as its fallback, is shown unchanged.
    if (type_ == UIButtonTypeSystem && isHighlighted() && !lookup(titleColors_, s))
        color = color->colorWithAlphaComponent(0.2);
    titleLabel_->setTextColor(color);
    titleLabel_->setShadowColor(titleShadowColorForState(s));
    UIImagePtr image = currentImage();
    imageView_->setImage(image);
    // A null entry does not count as a highlight image, so the normal picture is then dimmed to
    // show the press.
    bool ownHighlightImage = images_.count(UIControlStateHighlighted) && images_.at(UIControlStateHighlighted);
    imageView_->setDrawsDimmed(isHighlighted() && adjustsHighlighted_ && !ownHighlightImage);
    imageView_->setAlpha(!isEnabled() && adjustsDisabled_ && !images_.count(UIControlStateDisabled) ? 0.5 : 1);
    backgroundView_->setImage(currentBackgroundImage());
    bool ownHighlightBackground =
        backgrounds_.count(UIControlStateHighlighted) && backgrounds_.at(UIControlStateHighlighted);
    backgroundView_->setDrawsDimmed(isHighlighted() && adjustsHighlighted_ && !ownHighlightBackground);
    glowView_->setHidden(!(showsTouch_ && isHighlighted()));
    // A new title or image may differ in size, so the frames must be worked out again.
    setNeedsLayout();
}

CGRect UIButton::contentRectForBounds(CGRect b) const {
    return UIEdgeInsetsInsetRect(b, contentInsets_);
}

namespace {
// Centres first, then overrides an axis for an edge alignment; other values stay centred. A 40x20
// size in a 100x50 area at the origin lands at (30, 15), or at (60, 30) when aligned right and
// bottom.
CGRect place(CGSize s, CGRect area, int h, int v) {
    CGFloat x = area.origin.x + (area.size.width - s.width) / 2, y = area.origin.y + (area.size.height - s.height) / 2;
    if (h == UIControlContentHorizontalAlignmentLeft) x = area.origin.x;
    if (h == UIControlContentHorizontalAlignmentRight) x = area.origin.x + area.size.width - s.width;
    if (v == UIControlContentVerticalAlignmentTop) y = area.origin.y;
    if (v == UIControlContentVerticalAlignmentBottom) y = area.origin.y + area.size.height - s.height;
    return CGRectMake(x, y, s.width, s.height);
}
// Each side is capped separately, so proportions may change: a 100x30 image in a 60x40 area gives
// 60x30.
CGSize imageSizeIn(const UIImagePtr& img, CGRect area) {
    if (!img) return CGSizeZero;
    CGSize s = img->size();
    return {std::min(s.width, area.size.width), std::min(s.height, area.size.height)};
}
}  // namespace

// Example: with 100x40 content at the origin, a 20x20 image, a 50x18 title, centre alignment and
// no insets, the pair is 70x20 at (15, 10). The image gets (15, 10) and titleRectForContentRect
// puts the title at (35, 11).
CGRect UIButton::imageRectForContentRect(CGRect content) const {
    UIImagePtr img = currentImage();
    CGSize is = imageSizeIn(img, content);
    CGSize ts = currentTitle().empty() ? CGSizeZero : NSString_sizeWithFont(currentTitle(), titleLabel_->font());
    // The image takes its width first and the title gets the rest: 100 wide content with a 30 wide
    // image cuts a 90 wide title to 70.
    ts.width = std::min(ts.width, std::max<CGFloat>(0, content.size.width - is.width));
    // Image and title side by side, the pair aligned as a whole.
    CGRect pair = place(CGSizeMake(is.width + ts.width, std::max(is.height, ts.height)), content,
                        contentHorizontalAlignment(), contentVerticalAlignment());
    // The slot is exactly as wide as the image, so only the vertical alignment within the pair's
    // height has an effect.
    CGRect r = place(is, CGRectMake(pair.origin.x, pair.origin.y, is.width, pair.size.height),
                     UIControlContentHorizontalAlignmentCenter, contentVerticalAlignment());
    // Image insets act on the finished rectangle and leave the title where it is. A left inset of
    // 5 with a right inset of -5 moves the image 5 points right at the same size.
    return UIEdgeInsetsInsetRect(r, imageInsets_);
}

CGRect UIButton::titleRectForContentRect(CGRect content) const {
    if (currentTitle().empty()) return CGRectZero;
    // The title's insets narrow the area it is placed in, not the text's own rectangle:
    // a title that fits the area is never cut by them.
    CGRect area = UIEdgeInsetsInsetRect(content, titleInsets_);
    UIImagePtr img = currentImage();
    CGSize is = imageSizeIn(img, content);
    CGSize ts = NSString_sizeWithFont(currentTitle(), titleLabel_->font());
    ts.width = std::min(ts.width, std::max<CGFloat>(0, area.size.width - is.width));
    CGRect pair = place(CGSizeMake(is.width + ts.width, std::max(is.height, ts.height)), area,
                        contentHorizontalAlignment(), contentVerticalAlignment());
    return place(ts, CGRectMake(pair.origin.x + is.width, pair.origin.y, ts.width, pair.size.height),
                 UIControlContentHorizontalAlignmentCenter, contentVerticalAlignment());
}

void UIButton::layoutSubviews() {
    // Covers a button that reaches layout without any setter having run refresh while it was
    // owned; its subviews are attached and filled here.
    if (!built_) refresh();
    CGRect b = bounds();
    backgroundView_->setFrame(backgroundRectForBounds(b));
    CGRect content = contentRectForBounds(b);
    imageView_->setFrame(imageRectForContentRect(content));
    titleLabel_->setFrame(titleRectForContentRect(content));
    // The highlight glow: a soft white disc over the middle.
    glowView_->setFrame(CGRectMake(b.origin.x + b.size.width / 2 - 20, b.origin.y + b.size.height / 2 - 20, 40, 40));
    if (!static_cast<UIImageView*>(glowView_.get())->image()) {
        // One picture for every button of the screen's scale: drawn once, not per button.
        static std::map<CGFloat, UIImagePtr> glows;
        // A scale not seen before gets a null entry, and the reference lets the picture drawn
        // below land in the map for later buttons.
        UIImagePtr& glow = glows[UIKit_MainScreenScale()];
        if (!glow) {
            // Not opaque, so the area around the disc stays transparent; scale 0 means the main
            // screen's scale, which matches the map's key.
            UIGraphicsBeginImageContextWithOptions(CGSizeMake(40, 40), false, 0);
            CGContextRef c = UIGraphicsGetCurrentContext();
            // Two RGBA stops, white at 0.9 alpha and white at 0 alpha. With no locations given
            // they sit at the centre and the rim, so the disc fades out completely at radius 20.
            CGFloat comps[] = {1, 1, 1, 0.9, 1, 1, 1, 0};
            auto g = CGGradientCreateWithColorComponents(CGColorSpaceCreateDeviceRGB(), comps, nullptr, 2);
            CGContextDrawRadialGradient(c, g, CGPointMake(20, 20), 0, CGPointMake(20, 20), 20, 0);
            glow = UIGraphicsGetImageFromCurrentImageContext();
            UIGraphicsEndImageContext();
        }
        static_cast<UIImageView*>(glowView_.get())->setImage(glow);
    }
}

// Ignores the proposed size and returns the natural one. A 20 wide image, a 50 wide title and
// content insets of 10 left and right give 90. Title and image insets are not counted.
CGSize UIButton::sizeThatFits(CGSize) const {
    CGSize is = currentImage() ? currentImage()->size() : CGSizeZero;
    CGSize ts = currentTitle().empty() ? CGSizeZero : NSString_sizeWithFont(currentTitle(), titleLabel_->font());
    CGSize s{is.width + ts.width + contentInsets_.left + contentInsets_.right,
             std::max(is.height, ts.height) + contentInsets_.top + contentInsets_.bottom};
    // The background image sets a minimum for each side: a 120 wide one raises that 90 to 120, and
    // a smaller one changes nothing.
    if (auto bg = currentBackgroundImage()) {
        s.width = std::max(s.width, bg->size().width);
        s.height = std::max(s.height, bg->size().height);
    }
    return s;
}
