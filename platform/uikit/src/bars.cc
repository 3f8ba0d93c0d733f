// Bar button items, navigation items, the navigation bar and the toolbar.
#include "internal.h"
#include "uikit/UIViewController.h"
#include "view_internal.h"

namespace {

// Bar items show these words and symbols as button text. The default case covers the two space
// items and every system item not listed here, which get an empty title.
const char* systemItemTitle(UIBarButtonSystemItem s) {
    switch (s) {
        case UIBarButtonSystemItemDone: return "Done";
        case UIBarButtonSystemItemCancel: return "Cancel";
        case UIBarButtonSystemItemEdit: return "Edit";
        case UIBarButtonSystemItemSave: return "Save";
        case UIBarButtonSystemItemAdd: return "+";
        case UIBarButtonSystemItemAction: return "Share";
        case UIBarButtonSystemItemTrash: return "Delete";
        case UIBarButtonSystemItemPlay: return "\u25B6";
        case UIBarButtonSystemItemPause: return "\u2016";
        case UIBarButtonSystemItemRewind: return "\u25C0\u25C0";
        case UIBarButtonSystemItemFastForward: return "\u25B6\u25B6";
        default: return "";
    }
}

// Space items have no view: itemView returns null for them, and the toolbar's layout turns them
// into width alone.
bool isSpace(const UIBarButtonItemPtr& i) {
    return i->systemItem() == UIBarButtonSystemItemFlexibleSpace || i->systemItem() == UIBarButtonSystemItemFixedSpace;
}

// An image wins over the tint, and the tint over the style's own grey. The colour fill needs a
// current graphics context and is skipped without one.
void fillBar(const UIImagePtr& image, UIColorPtr tint, UIBarStyle style, CGRect rect) {
    if (image) {
        image->drawInRect(rect);
        return;
    }
    auto c = UIGraphicsGetCurrentContext();
    if (!c) return;
    UIColorPtr fill = tint ? tint
                           : (style == UIBarStyleDefault ? UIColor::colorWithWhite_alpha(0.97, 1)
                                                         : UIColor::colorWithWhite_alpha(0.1, 1));
    CGContextSetFillColorWithColor(c, fill->CGColor());
    CGContextFillRect(c, rect);
}

// A bar's own fill, drawn from above the bar down to its bottom: what lies behind the
// status bar when the bar is attached to the interface's top.
class BarBackgroundView : public UIView {
public:
    // Keeps a plain reference, so the bar must outlive any drawing done here. Tint and style are
    // read from the bar at draw time, so after a change this view needs only setNeedsDisplay. It
    // takes no touches of its own.
    explicit BarBackgroundView(const UINavigationBar& bar) : bar_(bar) {
        setOpaque(false);
        setUserInteractionEnabled(false);
    }
    // No image is passed, since this view is hidden while the bar has a background image to show.
    void drawRect(CGRect) override { fillBar(nullptr, bar_.barTintColor(), bar_.barStyle(), bounds()); }

private:
    const UINavigationBar& bar_;
};

UIColorPtr barTextColor(UIBarStyle style) {
    return style == UIBarStyleDefault ? UIColor::blackColor() : UIColor::whiteColor();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// UIBarButtonItem.

UIBarButtonItemPtr UIBarButtonItem::initWithTitle_style(const std::string& title, UIBarButtonItemStyle style) {
    auto i = std::make_shared<UIBarButtonItem>();
    i->title_ = title;
    i->style_ = style;
    return i;
}

UIBarButtonItemPtr UIBarButtonItem::initWithImage_style(UIImagePtr image, UIBarButtonItemStyle style) {
    auto i = std::make_shared<UIBarButtonItem>();
    i->image_ = std::move(image);
    i->style_ = style;
    return i;
}

UIBarButtonItemPtr UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItem item) {
    auto i = std::make_shared<UIBarButtonItem>();
    // Kept beside the title because isSpace and the toolbar's layout tell spaces from buttons by
    // it.
    i->system_ = item;
    i->title_ = systemItemTitle(item);
    return i;
}

UIBarButtonItemPtr UIBarButtonItem::initWithCustomView(UIViewPtr view) {
    auto i = std::make_shared<UIBarButtonItem>();
    i->custom_ = std::move(view);
    return i;
}

// Called by the button that itemView builds when a touch ends inside it. A disabled item, or one
// without an action, does nothing.
void UIBarButtonItem::sendAction() {
    if (enabled_ && action_) action_(this);
}

void UIBarButtonItem::setTitle(const std::string& t) {
    UIKIT_ASSERT_MAIN();
    title_ = t;
    // The button exists only once itemView has built it. Before that the cast gives null and the
    // stored title is picked up when the button is made.
    if (auto b = std::dynamic_pointer_cast<UIButton>(button_)) {
        b->setTitle_forState(t, UIControlStateNormal);
        b->sizeToFit();
    }
}

void UIBarButtonItem::setImage(UIImagePtr i) {
    UIKIT_ASSERT_MAIN();
    image_ = std::move(i);
    if (auto b = std::dynamic_pointer_cast<UIButton>(button_)) b->setImage_forState(image_, UIControlStateNormal);
}

void UIBarButtonItem::setCustomView(UIViewPtr v) {
    UIKIT_ASSERT_MAIN();
    custom_ = std::move(v);
}

void UIBarButtonItem::setEnabled(bool on) {
    UIKIT_ASSERT_MAIN();
    enabled_ = on;
    if (auto b = std::dynamic_pointer_cast<UIButton>(button_)) b->setEnabled(on);
}

// Gives the view a bar shows for the item: the custom view if set, null for a space, otherwise a
// button built on first use and kept. The bars call this again on each layout and when items are
// removed, so it must return the same view every time.
UIViewPtr UIBarButtonItem::itemView() {
    if (custom_) return custom_;
    if (isSpace(std::static_pointer_cast<UIBarButtonItem>(shared_from_this()))) return nullptr;
    if (!button_) {
        auto b = UIButton::buttonWithType(UIButtonTypeCustom);
        b->setTitle_forState(title_, UIControlStateNormal);
        b->setTitleColor_forState(tint_ ? tint_ : UIColor::colorWithRed_green_blue_alpha(0, 0.48, 1, 1),
                                  UIControlStateNormal);
        b->setTitleColor_forState(UIColor::lightGrayColor(), UIControlStateDisabled);
        if (image_) b->setImage_forState(image_, UIControlStateNormal);
        b->titleLabel()->setFont(style_ == UIBarButtonItemStyleDone ? UIFont::boldSystemFontOfSize(17)
                                                                    : UIFont::systemFontOfSize(17));
        b->setEnabled(enabled_);
        b->sizeToFit();
        CGRect f = b->frame();
        // Pads the title by 10 points and keeps at least 30 for the finger: a fitted width of 40
        // becomes 50, while 12 would become 22 and is raised to 30.
        f.size.width = std::max<CGFloat>(f.size.width + 10, 30);
        f.size.height = 30;
        b->setFrame(f);
        // The item owns the button and the button owns this action, so a strong pointer here would
        // form a cycle and neither would be freed.
        std::weak_ptr<UIBarButtonItem> w = std::static_pointer_cast<UIBarButtonItem>(shared_from_this());
        b->addAction_forControlEvents(
            [w](UIControl*, UIEvent*) {
                if (auto i = w.lock()) i->sendAction();
            },
            UIControlEventTouchUpInside);
        button_ = b;
    }
    return button_;
}

// ---------------------------------------------------------------------------------------
// UINavigationItem.

void UINavigationItem::changed() {
    // The link to the bar is weak and is set while the item is in a bar's list. An item outside
    // any bar just stores its new values.
    if (auto b = bar_.lock()) b->itemsChanged();
}

void UINavigationItem::setTitle(const std::string& t) {
    UIKIT_ASSERT_MAIN();
    title_ = t;
    changed();
}

void UINavigationItem::setTitleView(UIViewPtr v) {
    UIKIT_ASSERT_MAIN();
    titleView_ = std::move(v);
    changed();
}

void UINavigationItem::setLeftBarButtonItem_animated(UIBarButtonItemPtr i, bool) {
    UIKIT_ASSERT_MAIN();
    // A null item leaves the list empty, which lets the bar show its back button again.
    left_.clear();
    if (i) left_.push_back(std::move(i));
    changed();
}

void UINavigationItem::setLeftBarButtonItems(std::vector<UIBarButtonItemPtr> items) {
    UIKIT_ASSERT_MAIN();
    left_ = std::move(items);
    changed();
}

void UINavigationItem::setRightBarButtonItem_animated(UIBarButtonItemPtr i, bool) {
    UIKIT_ASSERT_MAIN();
    right_.clear();
    if (i) right_.push_back(std::move(i));
    changed();
}

void UINavigationItem::setRightBarButtonItems(std::vector<UIBarButtonItemPtr> items) {
    UIKIT_ASSERT_MAIN();
    right_ = std::move(items);
    changed();
}

void UINavigationItem::setHidesBackButton(bool on) {
    UIKIT_ASSERT_MAIN();
    hidesBack_ = on;
    changed();
}

// ---------------------------------------------------------------------------------------
// UINavigationBar.

UINavigationBar::UINavigationBar(CGRect frame) : UIView(frame) {
    setOpaque(false);
    // The label and the back button are made once and reused for each top item. itemsChanged
    // decides whether they are in the view tree.
    titleLabel_ = std::make_shared<UILabel>();
    titleLabel_->setFont(UIFont::boldSystemFontOfSize(17));
    titleLabel_->setTextAlignment(NSTextAlignmentCenter);
    titleLabel_->setBackgroundColor(UIColor::clearColor());
    backButton_ = UIButton::buttonWithType(UIButtonTypeCustom);
    backButton_->titleLabel()->setFont(UIFont::systemFontOfSize(17));
    backButton_->setTitleColor_forState(UIColor::colorWithRed_green_blue_alpha(0, 0.48, 1, 1), UIControlStateNormal);
    // Without a delegate the bar pops its own top item. With one, the delegate may refuse;
    // otherwise it is told of the tap and the bar leaves its items as they are.
    backButton_->addAction_forControlEvents(
        [this](UIControl*, UIEvent*) {
            auto d = delegate();
            if (!d) {
                popNavigationItemAnimated(true);
                return;
            }
            auto top = topItem();
            if (top && !d->navigationBar_shouldPopItem(this, top.get())) return;
            d->navigationBarBackButtonTapped(this);
        },
        UIControlEventTouchUpInside);
}

void UINavigationBar::setBarStyle(UIBarStyle s) {
    UIKIT_ASSERT_MAIN();
    noteAppearanceCustomized("barStyle");
    style_ = s;
    titleLabel_->setTextColor(barTextColor(s));
    // Either this view or the attached background may be painting the fill, so both are asked to
    // draw again.
    setNeedsDisplay();
    if (attachedBackground_) attachedBackground_->setNeedsDisplay();
}

void UINavigationBar::setBarPosition(UIBarPosition position, CGFloat statusBarHeight) {
    UIKIT_ASSERT_MAIN();
    // Positions other than top attached count as height 0, so a new status bar height does not
    // disturb them and the test below returns early. A negative height is taken as 0.
    CGFloat height = position == UIBarPositionTopAttached ? std::max<CGFloat>(0, statusBarHeight) : 0;
    if (position == position_ && height == attachedHeight_) return;
    position_ = position;
    attachedHeight_ = height;
    placeAttachedBackground();
    setNeedsDisplay();
}

UIImagePtr UINavigationBar::shownBackgroundImage() const {
    // The landscape phone's shorter bar takes its own image when it has one.
    bool landscapePhone = bounds().size.height < kHeight && backgrounds_.count(UIBarMetricsLandscapePhone);
    return backgroundImageForBarMetrics(landscapePhone ? UIBarMetricsLandscapePhone : UIBarMetricsDefault);
}

// Decides who paints the fill. Both drawRect and placeAttachedBackground ask this, so the bar and
// its attached background do not both paint it.
bool UINavigationBar::fillsBehindStatusBar() const {
    // A background image is drawn within the bar only, as it was made for the bar's height.
    return position_ == UIBarPositionTopAttached && attachedHeight_ > 0 && !shownBackgroundImage();
}

// Brings the attached background in line with fillsBehindStatusBar. It is built on first need and
// afterwards hidden rather than removed. Layout calls this too, so the frame follows the bar's
// size.
void UINavigationBar::placeAttachedBackground() {
    if (!fillsBehindStatusBar()) {
        if (attachedBackground_) attachedBackground_->setHidden(true);
        return;
    }
    if (!attachedBackground_) attachedBackground_ = std::make_shared<BarBackgroundView>(*this);
    // Index 0 keeps it beneath the title and buttons. The superview test avoids inserting it again
    // on every layout.
    if (attachedBackground_->superview().get() != this) insertSubview_atIndex(attachedBackground_, 0);
    // The frame starts above the bar's own bounds: with a 20 point status bar and a bar 320 by 44,
    // it is placed at y -20 with height 64.
    CGRect b = bounds();
    // A new size draws it again; a new style or tint asks for that itself.
    attachedBackground_->setFrame(CGRectMake(0, -attachedHeight_, b.size.width, b.size.height + attachedHeight_));
    attachedBackground_->setHidden(false);
}

void UINavigationBar::setTranslucent(bool on) {
    UIKIT_ASSERT_MAIN();
    translucent_ = on;
    setNeedsDisplay();
}

void UINavigationBar::setBarTintColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    noteAppearanceCustomized("barTintColor");
    barTint_ = std::move(c);
    setNeedsDisplay();
    if (attachedBackground_) attachedBackground_->setNeedsDisplay();
}

// Null means no image for these metrics, whether none was set or a null one was stored.
UIImagePtr UINavigationBar::backgroundImageForBarMetrics(UIBarMetrics m) const {
    auto it = backgrounds_.find(m);
    return it == backgrounds_.end() ? nullptr : it->second;
}

void UINavigationBar::setBackgroundImage_forBarMetrics(UIImagePtr image, UIBarMetrics m) {
    UIKIT_ASSERT_MAIN();
    noteAppearanceCustomized("backgroundImage" + std::to_string(m));
    backgrounds_[m] = std::move(image);
    setNeedsDisplay();
    // Gaining or losing an image changes the answer of fillsBehindStatusBar, so the attached
    // background must be shown or hidden now.
    placeAttachedBackground();
}

void UINavigationBar::setTitleTextAttributes(NSDictionary a) {
    UIKIT_ASSERT_MAIN();
    noteAppearanceCustomized("titleTextAttributes");
    titleAttributes_ = std::move(a);
}

void UINavigationBar::pushNavigationItem_animated(UINavigationItemPtr item, bool) {
    UIKIT_ASSERT_MAIN();
    if (!item) return;
    // Lets later changes to the item reach itemsChanged. shared_from_this requires the bar itself
    // to be held by a shared pointer.
    item->bar_ = std::static_pointer_cast<UINavigationBar>(shared_from_this());
    items_.push_back(std::move(item));
    itemsChanged();
}

UINavigationItemPtr UINavigationBar::popNavigationItemAnimated(bool) {
    UIKIT_ASSERT_MAIN();
    if (items_.empty()) return nullptr;
    auto top = items_.back();
    items_.pop_back();
    // Once popped, the item must no longer rebuild this bar when its title or buttons change.
    top->bar_.reset();
    itemsChanged();
    return top;
}

void UINavigationBar::setItems_animated(std::vector<UINavigationItemPtr> items, bool) {
    UIKIT_ASSERT_MAIN();
    // Old links are cut before new ones are made, so an item present in both lists ends up linked.
    for (auto& i : items_) i->bar_.reset();
    items_ = std::move(items);
    for (auto& i : items_) i->bar_ = std::static_pointer_cast<UINavigationBar>(shared_from_this());
    itemsChanged();
}

// Rebuilds the bar's subviews from the top item. Every view put in last time is taken out first,
// so an empty item list leaves neither title nor buttons. Frames are left to layoutSubviews.
void UINavigationBar::itemsChanged() {
    for (auto& v : shown_) v->removeFromSuperview();
    shown_.clear();
    auto top = topItem();
    if (!top) return;
    if (top->titleView()) {
        shown_.push_back(top->titleView());
    } else {
        titleLabel_->setText(top->title());
        shown_.push_back(titleLabel_);
    }
    // Left items take the place of the back button, even when they are all spaces that yield no
    // view.
    if (!top->leftBarButtonItems().empty()) {
        for (auto& l : top->leftBarButtonItems())
            if (auto v = l->itemView()) shown_.push_back(v);
    } else if (auto back = backItem(); back && !top->hidesBackButton()) {
        // The back button is named by the item beneath the top one: the title of its back item if
        // it has one, else its own title, and "Back" when that text is empty.
        std::string t = back->backBarButtonItem() ? back->backBarButtonItem()->title() : back->title();
        backButton_->setTitle_forState("\u2039 " + (t.empty() ? std::string("Back") : t), UIControlStateNormal);
        backButton_->sizeToFit();
        shown_.push_back(backButton_);
    }
    for (auto& r : top->rightBarButtonItems())
        if (auto v = r->itemView()) shown_.push_back(v);
    // Subviews are added on top, so the attached background at index 0 stays behind them.
    for (auto& v : shown_) addSubview(v);
    setNeedsLayout();
}

// Buttons are placed first, from both edges inwards, and the title then gets the centred room they
// leave. The order matters: the back button's label depends on the space taken on the right.
void UINavigationBar::layoutSubviews() {
    placeAttachedBackground();
    auto top = topItem();
    if (!top) return;
    CGRect b = bounds();
    CGFloat midY = b.size.height / 2;
    // Running edges of the free space, each moved inwards by place as a view is set down.
    CGFloat left = 8, right = b.size.width - 8;
    // Centres a view vertically, caps its height at the bar's and leaves an 8 point gap. In a bar
    // 320 wide, right starts at 312; a button 50 wide goes to x 262 and right becomes 254. The
    // first right item is therefore the outermost.
    auto place = [&](const UIViewPtr& v, bool atLeft) {
        CGRect f = v->frame();
        f.size.height = std::min(f.size.height, b.size.height);
        f.origin.y = midY - f.size.height / 2;
        if (atLeft) {
            f.origin.x = left;
            left += f.size.width + 8;
        } else {
            f.origin.x = right - f.size.width;
            right -= f.size.width + 8;
        }
        v->setFrame(f);
    };
    for (auto& r : top->rightBarButtonItems())
        if (auto v = r->itemView()) place(v, false);
    if (!top->leftBarButtonItems().empty()) {
        for (auto& l : top->leftBarButtonItems())
            if (auto v = l->itemView()) place(v, true);
    } else if (backButton_->superview().get() == this) {
        // The back button gives way to the title, as the platform's does: while the title,
        // centred between the buttons, would be cut, the back button's title ("‹ Settings")
        // becomes "‹ Back", then the chevron alone.
        if (!top->titleView()) {
            // The width the title would take if nothing stood beside it.
            const CGFloat wanted = titleLabel_->sizeThatFits(CGSizeMake(b.size.width, b.size.height)).width;
            auto back = backItem();
            std::string t = back ? (back->backBarButtonItem() ? back->backBarButtonItem()->title() : back->title()) : "";
            // Each layout starts again from the full label, so a longer one returns when the bar
            // grows wider. If no label leaves enough room, the loop ends with the chevron still
            // set.
            for (const std::string& label : {"\u2039 " + (t.empty() ? std::string("Back") : t), std::string("\u2039 Back"),
                                             std::string("\u2039")}) {
                backButton_->setTitle_forState(label, UIControlStateNormal);
                backButton_->sizeToFit();
                // Where the left edge would be after placing this label. In a bar 320 wide with
                // left at 8 and a button 90 wide, that is 106. With right at 312 the title may
                // take min(160 - 106, 312 - 160) * 2 = 108 points.
                const CGFloat after = left + backButton_->frame().size.width + 8;
                if (wanted <= std::max<CGFloat>(0, std::min(b.size.width / 2 - after, right - b.size.width / 2)) * 2) break;
            }
        }
        place(backButton_, true);
    }
    UIViewPtr title = top->titleView() ? top->titleView() : std::static_pointer_cast<UIView>(titleLabel_);
    // Twice the smaller distance from the bar's middle to either edge, so the title stays centred
    // and clear of the buttons. With left 106 and right 312 in a 320 wide bar, room is 108, and a
    // title wanting 200 is cut to 108 and placed at x 106. Overlapping buttons give 0.
    CGFloat room = std::max<CGFloat>(0, std::min(b.size.width / 2 - left, right - b.size.width / 2)) * 2;
    CGSize s = top->titleView() ? title->bounds().size : titleLabel_->sizeThatFits(CGSizeMake(room, b.size.height));
    s.width = std::min(s.width, room);
    s.height = std::min(s.height, b.size.height);
    title->setFrame(CGRectMake(b.size.width / 2 - s.width / 2, midY - s.height / 2, s.width, s.height));
}

void UINavigationBar::drawRect(CGRect) {
    if (fillsBehindStatusBar()) {
        // The compositor's ensureContent reads this flag after drawRect and drops the bitmap, so
        // no empty picture is kept for the bar.
        internal().drewNothing = true;  // the attached background draws the bar's fill
        return;
    }
    fillBar(shownBackgroundImage(), barTint_, style_, bounds());
}

CGSize UINavigationBar::sizeThatFits(CGSize size) const { return CGSizeMake(size.width, kHeight); }

// ---------------------------------------------------------------------------------------
// UIToolbar.

UIToolbar::UIToolbar(CGRect frame) : UIView(frame) { setOpaque(false); }

void UIToolbar::setItems_animated(std::vector<UIBarButtonItemPtr> items, bool) {
    UIKIT_ASSERT_MAIN();
    // A custom view that has since moved to another parent is left there. Old views go before new
    // ones are added, so an item in both lists ends up shown. Items must not be null.
    for (auto& i : items_)
        if (auto v = i->itemView(); v && v->superview().get() == this) v->removeFromSuperview();
    items_ = std::move(items);
    for (auto& i : items_)
        if (auto v = i->itemView()) addSubview(v);
    setNeedsLayout();
}

void UIToolbar::setBarStyle(UIBarStyle s) {
    UIKIT_ASSERT_MAIN();
    noteAppearanceCustomized("barStyle");
    style_ = s;
    setNeedsDisplay();
}

void UIToolbar::setBarTintColor(UIColorPtr c) {
    UIKIT_ASSERT_MAIN();
    noteAppearanceCustomized("barTintColor");
    barTint_ = std::move(c);
    setNeedsDisplay();
}

UIImagePtr UIToolbar::backgroundImageForToolbarPosition_barMetrics(UIToolbarPosition p, UIBarMetrics m) const {
    // Position and metrics share one integer key, which stays unique while metrics are 0 or 1. The
    // fallback key m is that of position Any, which relies on Any being 0: position 1 with metrics
    // 1 looks up 3, then 1.
    auto it = backgrounds_.find(p * 2 + m);
    if (it == backgrounds_.end() && p != UIToolbarPositionAny) it = backgrounds_.find(m);
    return it == backgrounds_.end() ? nullptr : it->second;
}

void UIToolbar::setBackgroundImage_forToolbarPosition_barMetrics(UIImagePtr image, UIToolbarPosition p, UIBarMetrics m) {
    UIKIT_ASSERT_MAIN();
    noteAppearanceCustomized("backgroundImage" + std::to_string(p * 2 + m));
    backgrounds_[p * 2 + m] = std::move(image);
    setNeedsDisplay();
}

// Works in two passes: the first adds up fixed widths and counts flexible spaces, the second
// places the views from left to right.
void UIToolbar::layoutSubviews() {
    constexpr CGFloat kMargin = 10;
    CGRect b = bounds();
    CGFloat used = 0;
    int flexible = 0;
    for (auto& i : items_) {
        if (i->systemItem() == UIBarButtonSystemItemFlexibleSpace)
            ++flexible;
        else if (i->systemItem() == UIBarButtonSystemItemFixedSpace)
            used += i->width();
        else if (auto v = i->itemView())
            used += v->bounds().size.width;
    }
    // One margin at each end and one between neighbours, with spaces counted as items too.
    used += kMargin * (items_.size() + 1);
    // Flexible spaces split what is left over evenly, or get 0 when the items already overfill the
    // bar. In a bar 320 wide, buttons of 50 and 60 with a flexible space between them use 110 + 40
    // = 150, so share is 170. The second button then starts at 250 and ends 10 short of the edge.
    CGFloat share = flexible ? std::max<CGFloat>(0, b.size.width - used) / flexible : 0;
    CGFloat x = kMargin;
    for (auto& i : items_) {
        if (i->systemItem() == UIBarButtonSystemItemFlexibleSpace) {
            x += share + kMargin;
        } else if (i->systemItem() == UIBarButtonSystemItemFixedSpace) {
            x += i->width() + kMargin;
        } else if (auto v = i->itemView()) {
            // Views keep their own width; only the height is capped to the bar's.
            CGSize s = v->bounds().size;
            s.height = std::min(s.height, b.size.height);
            v->setFrame(CGRectMake(x, b.size.height / 2 - s.height / 2, s.width, s.height));
            x += s.width + kMargin;
        }
    }
}

void UIToolbar::drawRect(CGRect) {
    fillBar(backgroundImageForToolbarPosition_barMetrics(UIToolbarPositionAny, UIBarMetricsDefault), barTint_, style_,
            bounds());
}

CGSize UIToolbar::sizeThatFits(CGSize size) const { return CGSizeMake(size.width, kHeight); }
