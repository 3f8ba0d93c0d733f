// The table view, its cells and the table view controller.
#include <algorithm>

#include "internal.h"
#include "uikit/UITableView.h"

namespace {
// Default height of both header and footer in a grouped table, used also for sections without
// titles so that groups stay apart.
constexpr CGFloat kGroupedGap = 10;
// Height of a titled header in a grouped table when the delegate gives neither a height nor a
// view.
constexpr CGFloat kGroupedTitleHeight = 35;
}  // namespace

// ---------------------------------------------------------------------------------------
// UITableViewCell.

UITableViewCell::UITableViewCell(UITableViewCellStyle style, std::string reuseIdentifier)
    : UIView(CGRectMake(0, 0, 320, kDefaultHeight)), style_(style), reuseIdentifier_(std::move(reuseIdentifier)) {
    setBackgroundColor(UIColor::whiteColor());
    content_ = std::make_shared<UIView>(bounds());
    // Clear, so that the background views below it and the selection fill drawn by the cell itself
    // show through.
    content_->setBackgroundColor(UIColor::clearColor());
    content_->setOpaque(false);
    content_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
}

// The content view joins the cell on first use (the cell has no owner while it is made),
// at the cell's size then: a cell sized before its views are laid out in the content view
// keeps them where they were put, and their autoresizing follows the cell from there.
UIViewPtr UITableViewCell::contentView() {
    if (!content_->superview()) {
        content_->setFrame(bounds());
        addSubview(content_);
    }
    return content_;
}

// Attaches the content view even if nobody asked for it; layoutSubviews() inserts the selected
// background below it and needs it to be a subview by then.
void UITableViewCell::didMoveToSuperview() { contentView(); }

// The label is made on first request, so a cell that never asks has none and the other methods
// must test text_ for null. Its frame comes later, from layoutSubviews().
std::shared_ptr<UILabel> UITableViewCell::textLabel() {
    if (!text_) {
        text_ = std::make_shared<UILabel>();
        text_->setFont(UIFont::boldSystemFontOfSize(17));
        text_->setBackgroundColor(UIColor::clearColor());
        contentView()->addSubview(text_);
        setNeedsLayout();
    }
    return text_;
}

std::shared_ptr<UILabel> UITableViewCell::detailTextLabel() {
    if (!detail_) {
        detail_ = std::make_shared<UILabel>();
        // The style's only effects here are font and colour; where the label goes, and whether it
        // gets any room, is decided at layout.
        detail_->setFont(UIFont::systemFontOfSize(style_ == UITableViewCellStyleSubtitle ? 14 : 17));
        detail_->setTextColor(style_ == UITableViewCellStyleValue1 ? UIColor::grayColor() : UIColor::blackColor());
        detail_->setBackgroundColor(UIColor::clearColor());
        contentView()->addSubview(detail_);
        setNeedsLayout();
    }
    return detail_;
}

std::shared_ptr<UIImageView> UITableViewCell::imageView() {
    if (!image_) {
        image_ = std::make_shared<UIImageView>();
        contentView()->addSubview(image_);
        setNeedsLayout();
    }
    return image_;
}

void UITableViewCell::setBackgroundView(UIViewPtr v) {
    UIKIT_ASSERT_MAIN();
    if (background_) background_->removeFromSuperview();
    background_ = std::move(v);
    // Index 0 puts it beneath the content view, the accessory and the selected background.
    if (background_) insertSubview_atIndex(background_, 0);
    setNeedsLayout();
}

// The new view is only stored here. layoutSubviews() adds it while the row shows as selected or
// highlighted and removes it afterwards.
void UITableViewCell::setSelectedBackgroundView(UIViewPtr v) {
    UIKIT_ASSERT_MAIN();
    if (selectedBackground_) selectedBackground_->removeFromSuperview();
    selectedBackground_ = std::move(v);
    setNeedsLayout();
}

void UITableViewCell::setAccessoryType(UITableViewCellAccessoryType a) {
    UIKIT_ASSERT_MAIN();
    accessory_ = a;
    // One label serves the different marks and is kept once made; for no accessory its text is
    // empty and layoutSubviews() hides it.
    if (!accessoryMark_) {
        accessoryMark_ = std::make_shared<UILabel>(CGRectMake(0, 0, 20, 20));
        accessoryMark_->setBackgroundColor(UIColor::clearColor());
        accessoryMark_->setTextAlignment(NSTextAlignmentCenter);
        accessoryMark_->setTextColor(UIColor::colorWithRed_green_blue_alpha(0, 0.48, 1, 1));
        addSubview(accessoryMark_);
    }
    accessoryMark_->setText(a == UITableViewCellAccessoryCheckmark            ? "\u2713"
                            : a == UITableViewCellAccessoryDisclosureIndicator ? "\u203A"
                            : a == UITableViewCellAccessoryDetailDisclosureButton ? "i"
                                                                                  : "");
    setNeedsLayout();
}

void UITableViewCell::setAccessoryView(UIViewPtr v) {
    UIKIT_ASSERT_MAIN();
    if (accessoryView_) accessoryView_->removeFromSuperview();
    accessoryView_ = std::move(v);
    if (accessoryView_) addSubview(accessoryView_);
    setNeedsLayout();
}

// selected_ and highlighted_ are kept apart and either one gives the chosen look, so a selected
// row keeps it when the finger lifts and only the highlight ends. The second argument is ignored:
// the change is immediate.
void UITableViewCell::setSelected_animated(bool on, bool) {
    UIKIT_ASSERT_MAIN();
    selected_ = on;
    // A chosen row draws its text in the highlighted colour, as a row under the finger.
    if (text_) text_->setHighlighted((selected_ || highlighted_) && selectionStyle_ != UITableViewCellSelectionStyleNone);
    // Layout adds or removes the selected background view, and the redraw paints or clears the
    // plain fill used when there is no such view.
    setNeedsLayout();
    setNeedsDisplay();
}

void UITableViewCell::setHighlighted_animated(bool on, bool) {
    UIKIT_ASSERT_MAIN();
    highlighted_ = on;
    if (text_) text_->setHighlighted((selected_ || highlighted_) && selectionStyle_ != UITableViewCellSelectionStyleNone);
    setNeedsLayout();
    setNeedsDisplay();
}

// Works from the right edge inwards: the accessory takes its room first, the content view gets
// what is left, and the image and labels share that from left to right.
void UITableViewCell::layoutSubviews() {
    CGRect b = bounds();
    CGFloat right = b.size.width;
    UIViewPtr accessory = accessoryView_ ? accessoryView_
                          : (accessoryMark_ && accessory_ != UITableViewCellAccessoryNone)
                              ? std::static_pointer_cast<UIView>(accessoryMark_)
                              : nullptr;
    // A custom accessory view takes precedence over the mark, whatever type is set.
    if (accessoryMark_) accessoryMark_->setHidden(accessoryView_ || accessory_ == UITableViewCellAccessoryNone);
    if (accessory) {
        CGSize s = accessory->bounds().size;
        // The accessory keeps its own size and is centred vertically. In a 320 by 44 cell a 20 by
        // 20 mark lands at x 285, y 12, and the content view ends 5 points before it, at 280.
        accessory->setFrame(CGRectMake(b.size.width - 15 - s.width, (b.size.height - s.height) / 2, s.width, s.height));
        right = accessory->frame().origin.x - 5;
    }
    content_->setFrame(CGRectMake(0, 0, right, b.size.height));
    if (background_) background_->setFrame(b);
    bool showSelected = (selected_ || highlighted_) && selectionStyle_ != UITableViewCellSelectionStyleNone;
    if (selectedBackground_) {
        // The parent check keeps the view from being inserted again on each layout. Placed just
        // below the content view, it still covers the ordinary background.
        if (showSelected && selectedBackground_->superview().get() != this) {
            insertSubview_belowSubview(selectedBackground_, content_);
        } else if (!showSelected) {
            selectedBackground_->removeFromSuperview();
        }
        selectedBackground_->setFrame(b);
    }
    CGFloat x = 15;
    CGFloat h = content_->bounds().size.height;
    // An image view without an image takes no room and the text starts at 15. With an image 30
    // wide the text starts at 15 + 30 + 15 = 60.
    if (image_ && image_->image()) {
        CGSize s = image_->image()->size();
        image_->setFrame(CGRectMake(x, (h - s.height) / 2, s.width, s.height));
        x += s.width + 15;
    }
    // Leaves 10 points free on the right: a content view 280 wide with no image gives 280 - 15 -
    // 10 = 255. The max keeps a very narrow cell from producing a negative width.
    CGFloat w = std::max<CGFloat>(0, content_->bounds().size.width - x - 10);
    bool hasDetail = detail_ && !detail_->text().empty();
    if (style_ == UITableViewCellStyleSubtitle && hasDetail) {
        // The two lines meet at half height. In a cell 44 high the title runs from 1 to 22 and the
        // detail from 22 to 40.
        if (text_) text_->setFrame(CGRectMake(x, h / 2 - 21, w, 21));
        detail_->setFrame(CGRectMake(x, h / 2, w, 18));
    } else if ((style_ == UITableViewCellStyleValue1 || style_ == UITableViewCellStyleValue2) && hasDetail) {
        CGSize ds = detail_->sizeThatFits(CGSizeMake(w, h));
        // The detail gets at most half the width, so a long one cannot push out the title. With w
        // 255 and a detail wanting 200, it gets 127.5 and the title 255 - 127.5 - 5 = 122.5.
        ds.width = std::min(ds.width, w / 2);
        detail_->setFrame(CGRectMake(x + w - ds.width, 0, ds.width, h));
        if (text_) text_->setFrame(CGRectMake(x, 0, w - ds.width - 5, h));
    } else {
        if (text_) text_->setFrame(CGRectMake(x, 0, w, h));
        // Reached for styles that show no detail or when its text is empty; the empty frame leaves
        // the whole width to the title.
        if (detail_) detail_->setFrame(CGRectZero);
    }
}

void UITableViewCell::drawRect(CGRect) {
    auto c = UIGraphicsGetCurrentContext();
    if (!c) return;
    // The separator: a hairline along the bottom edge.
    auto t = table_.lock();
    if (t && t->separatorStyle() != UITableViewCellSeparatorStyleNone && t->separatorColor()) {
        CGContextSetFillColorWithColor(c, t->separatorColor()->CGColor());
        // Half a point high and starting at 15, level with the text. It is painted before the
        // selection fill, which is opaque and covers the full cell, so a filled row shows no line.
        CGContextFillRect(c, CGRectMake(15, bounds().size.height - 0.5, bounds().size.width - 15, 0.5));
    }
    bool showSelected = (selected_ || highlighted_) && selectionStyle_ != UITableViewCellSelectionStyleNone;
    // When a selected background view is set, that view shows the state and no fill is painted.
    if (!showSelected || selectedBackground_) return;
    UIColorPtr fill = selectionStyle_ == UITableViewCellSelectionStyleBlue
                          ? UIColor::colorWithRed_green_blue_alpha(0.02, 0.55, 0.96, 1)
                          : UIColor::colorWithWhite_alpha(0.85, 1);
    CGContextSetFillColorWithColor(c, fill->CGColor());
    CGContextFillRect(c, bounds());
}

void UITableViewCell::touchesBegan_withEvent(const UITouchSet&, UIEvent*) {
    auto t = table_.lock();
    if (t && t->allowsSelection()) setHighlighted_animated(true, false);
}

// The highlight ends wherever the finger lifts, but the row counts as tapped only if that point is
// inside the cell. This is why the highlight is cleared before the early returns.
void UITableViewCell::touchesEnded_withEvent(const UITouchSet& touches, UIEvent*) {
    setHighlighted_animated(false, false);
    // The locked pointer also keeps the table alive while the delegate reacts within cellTapped().
    auto t = table_.lock();
    auto touch = touches.anyObject();
    if (!t || !touch) return;
    if (!pointInside_withEvent(touch->locationInView(this), nullptr)) return;
    t->cellTapped(this);
}

// A cancelled touch only takes the highlight off; the table is not told of a tap.
void UITableViewCell::touchesCancelled_withEvent(const UITouchSet&, UIEvent*) { setHighlighted_animated(false, false); }

// ---------------------------------------------------------------------------------------
// UITableView.

UITableView::UITableView(CGRect frame, UITableViewStyle style) : UIScrollView(frame), style_(style) {
    setAlwaysBounceVertical(true);
    setBackgroundColor(style == UITableViewStyleGrouped ? UIColor::groupTableViewBackgroundColor()
                                                        : UIColor::whiteColor());
    separatorColor_ = UIColor::colorWithWhite_alpha(0.8, 1);
    // A plain table keeps the default heights its members are declared with.
    if (style == UITableViewStyleGrouped) headerHeight_ = footerHeight_ = kGroupedGap;
}

void UITableView::setDataSource(std::weak_ptr<UITableViewDataSource> d) {
    UIKIT_ASSERT_MAIN();
    dataSource_ = std::move(d);
    // Only marks the geometry as stale. The data source is asked at the next layout, so several
    // setters in a row cost a single measure.
    measured_ = false;
    setNeedsLayout();
}

void UITableView::setDelegate(std::weak_ptr<UITableViewDelegate> d) {
    UIKIT_ASSERT_MAIN();
    tableDelegate_ = d;
    // The same object also serves as the scroll view's delegate, so the base class is given its
    // own weak pointer to it. An expired or empty pointer clears both.
    UIScrollView::setDelegate(std::weak_ptr<UIScrollViewDelegate>(d.lock()));
    measured_ = false;
    setNeedsLayout();
}

void UITableView::setTableHeaderView(UIViewPtr v) {
    UIKIT_ASSERT_MAIN();
    if (tableHeader_) tableHeader_->removeFromSuperview();
    tableHeader_ = std::move(v);
    if (tableHeader_) addSubview(tableHeader_);
    // The header's height shifts each section below it, so all positions have to be worked out
    // again.
    measured_ = false;
    setNeedsLayout();
}

void UITableView::setTableFooterView(UIViewPtr v) {
    UIKIT_ASSERT_MAIN();
    if (tableFooter_) tableFooter_->removeFromSuperview();
    tableFooter_ = std::move(v);
    if (tableFooter_) addSubview(tableFooter_);
    measured_ = false;
    setNeedsLayout();
}

void UITableView::setBackgroundView(UIViewPtr v) {
    UIKIT_ASSERT_MAIN();
    if (backgroundView_) backgroundView_->removeFromSuperview();
    backgroundView_ = std::move(v);
    // Kept at index 0; layoutRows() counts on this when it inserts cells at index 1 to stay above
    // it.
    if (backgroundView_) insertSubview_atIndex(backgroundView_, 0);
    setNeedsLayout();
}

void UITableView::setSeparatorStyle(UITableViewCellSeparatorStyle s) {
    separatorStyle_ = s;
    setNeedsDisplay();
}

void UITableView::setSeparatorColor(UIColorPtr c) {
    separatorColor_ = std::move(c);
    setNeedsDisplay();
}

// The first answer wins: a delegate height of 0 or more, then headerHeight_ if the delegate
// supplies a view, then the title, then the style. With no delegate and default heights, a grouped
// section gets 35 with a title and 10 without, and a plain one without a title gets 0.
CGFloat UITableView::headerHeightFor(int section, const std::string& title) const {
    auto d = tableDelegate();
    if (d) {
        CGFloat h = d->tableView_heightForHeaderInSection(const_cast<UITableView*>(this), section);
        // A negative height means the delegate has no answer; 0 is a real answer and leaves the
        // section without a header.
        if (h >= 0) return h;
        if (d->tableView_viewForHeaderInSection(const_cast<UITableView*>(this), section)) return headerHeight_;
    }
    if (!title.empty()) return style_ == UITableViewStyleGrouped ? kGroupedTitleHeight : headerHeight_;
    return style_ == UITableViewStyleGrouped ? headerHeight_ : 0;
}

// Follows the same order as the header, except that a titled footer gets footerHeight_ in both
// styles.
CGFloat UITableView::footerHeightFor(int section, const std::string& title) const {
    auto d = tableDelegate();
    if (d) {
        CGFloat h = d->tableView_heightForFooterInSection(const_cast<UITableView*>(this), section);
        if (h >= 0) return h;
        if (d->tableView_viewForFooterInSection(const_cast<UITableView*>(this), section)) return footerHeight_;
    }
    if (!title.empty()) return footerHeight_;
    return style_ == UITableViewStyleGrouped ? footerHeight_ : 0;
}

// Asks for all counts, titles and heights once and stacks them downwards into sections_, from
// which the rect methods and layoutRows() read. With a header view 50 high and one untitled
// grouped section of two rows of 44, the rows start at 60 and 104 and the footer runs from 148 to
// 158.
void UITableView::measure() {
    // Set before any callback, so a data source or delegate that makes the table scroll to a row
    // meanwhile does not start a second measure inside this one.
    measured_ = true;
    measuredWidth_ = bounds().size.width;
    sections_.clear();
    auto ds = dataSource();
    auto d = tableDelegate();
    CGFloat y = 0;
    if (tableHeader_) {
        CGRect f = tableHeader_->frame();
        tableHeader_->setFrame(CGRectMake(0, 0, bounds().size.width, f.size.height));
        y = f.size.height;
    }
    sectionsTop_ = y;
    int n = ds ? ds->numberOfSectionsInTableView(this) : 0;
    for (int s = 0; s < n; ++s) {
        Section sec;
        sec.top = y;
        sec.headerTitle = ds->tableView_titleForHeaderInSection(this, s);
        sec.footerTitle = ds->tableView_titleForFooterInSection(this, s);
        sec.headerHeight = headerHeightFor(s, sec.headerTitle);
        y += sec.headerHeight;
        // A negative count becomes 0; passed to reserve() it would turn into a huge unsigned size.
        int rows = std::max(0, ds->tableView_numberOfRowsInSection(this, s));
        sec.rowTops.reserve(rows);
        for (int r = 0; r < rows; ++r) {
            CGFloat h = d ? d->tableView_heightForRowAtIndexPath(this, NSIndexPath{s, r}) : -1;
            // Used when there is no delegate or when it answers with a negative height.
            if (h < 0) h = rowHeight_;
            sec.rowTops.push_back(y);
            sec.rowHeights.push_back(h);
            y += h;
        }
        sec.footerHeight = footerHeightFor(s, sec.footerTitle);
        y += sec.footerHeight;
        sections_.push_back(std::move(sec));
    }
    if (tableFooter_) {
        CGRect f = tableFooter_->frame();
        // Only the height of the footer's own frame is kept; its position follows the last
        // section.
        tableFooter_->setFrame(CGRectMake(0, y, bounds().size.width, f.size.height));
        y += f.size.height;
    }
    setContentSize(CGSizeMake(bounds().size.width, y));
}

// Takes everything off screen so that the next layoutRows() asks for it again. Cells with a reuse
// identifier go to the pool, while other cells and the section headers and footers are let go.
void UITableView::discardCells() {
    for (auto& [p, c] : visible_) {
        c->removeFromSuperview();
        if (!c->reuseIdentifier().empty()) pool_[c->reuseIdentifier()].push_back(c);
    }
    visible_.clear();
    for (auto& [s, v] : headers_) v->removeFromSuperview();
    for (auto& [s, v] : footers_) v->removeFromSuperview();
    headers_.clear();
    footers_.clear();
}

void UITableView::reloadData() {
    UIKIT_ASSERT_MAIN();
    // Cells go to the pool before the layout below, so the data source can dequeue them for the
    // new rows.
    discardCells();
    // Index paths may mean other rows after a reload, so the selection is dropped, without telling
    // the delegate.
    hasSelection_ = false;
    measure();
    // The offset stays where it was, within the new content.
    CGPoint o = contentOffset();
    // std::clamp requires that lo is not above hi, so these two must keep that order even when the
    // content is shorter than the table.
    CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
    // An offset of 900 with a new maximum of 120 becomes 120, while one of 50 stays. During a drag
    // the offset is left to the finger.
    if (!isDragging()) setContentOffset(CGPointMake(std::clamp(o.x, lo.x, hi.x), std::clamp(o.y, lo.y, hi.y)));
    layoutRows();
}

void UITableView::reloadRowsAtIndexPaths_withRowAnimation(const std::vector<NSIndexPath>& paths,
                                                          UITableViewRowAnimation) {
    UIKIT_ASSERT_MAIN();
    for (auto& p : paths) {
        auto it = visible_.find(p);
        // A row off screen has no cell to replace; it is asked for afresh when it scrolls into
        // view.
        if (it == visible_.end()) continue;
        it->second->removeFromSuperview();
        if (!it->second->reuseIdentifier().empty()) pool_[it->second->reuseIdentifier()].push_back(it->second);
        // Removing the entry is what makes layoutRows() ask the data source for this row again.
        visible_.erase(it);
    }
    // Heights may have changed: measure again, keeping the offset.
    CGPoint o = contentOffset();
    measure();
    CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
    setContentOffset(CGPointMake(std::clamp(o.x, lo.x, hi.x), std::clamp(o.y, lo.y, hi.y)));
    // Cells that were not reloaded may still have to move: if row 2 grows from 44 to 60, row 3
    // goes down by 16.
    for (auto& [p, c] : visible_) c->setFrame(rectForRowAtIndexPath(p));
    layoutRows();
}

// Collects the paths first, because the reload erases entries from visible_ and must not do so
// during a loop over it.
void UITableView::reloadSections_withRowAnimation(const std::vector<int>& sections, UITableViewRowAnimation a) {
    std::vector<NSIndexPath> paths;
    for (auto& [p, c] : visible_)
        if (std::find(sections.begin(), sections.end(), p.section) != sections.end()) paths.push_back(p);
    reloadRowsAtIndexPaths_withRowAnimation(paths, a);
}

// Gives back the cell pooled last, or null when there is none, in which case the data source has
// to make one.
UITableViewCellPtr UITableView::dequeueReusableCellWithIdentifier(const std::string& identifier) {
    auto it = pool_.find(identifier);
    if (it == pool_.end() || it->second.empty()) return nullptr;
    auto c = it->second.back();
    it->second.pop_back();
    // Selection and highlight are cleared before prepareForReuse(), so an override already finds
    // the cell in its ordinary state.
    c->setSelected(false);
    c->setHighlighted_animated(false, false);
    c->prepareForReuse();
    return c;
}

// Null for a row that is not on screen, even if the row exists.
UITableViewCellPtr UITableView::cellForRowAtIndexPath(NSIndexPath p) const {
    auto it = visible_.find(p);
    return it == visible_.end() ? nullptr : it->second;
}

std::vector<UITableViewCellPtr> UITableView::visibleCells() const {
    std::vector<UITableViewCellPtr> out;
    for (auto& [p, c] : visible_) out.push_back(c);
    return out;
}

std::vector<NSIndexPath> UITableView::indexPathsForVisibleRows() const {
    std::vector<NSIndexPath> out;
    for (auto& [p, c] : visible_) out.push_back(p);
    return out;
}

NSIndexPath UITableView::indexPathForCell(const UITableViewCell* cell) const {
    for (auto& [p, c] : visible_)
        if (c.get() == cell) return p;
    // Marks a cell that is not on screen in this table; cellTapped() tests for the negative row.
    return NSIndexPath{-1, -1};
}

// Only y is looked at, and a row owns its top edge but not its bottom one: with rows at 0 and 44,
// y = 44 is row 1. Headers, footers and the space around them give {-1, -1}.
NSIndexPath UITableView::indexPathForRowAtPoint(CGPoint pt) const {
    for (int s = 0; s < numberOfSections(); ++s) {
        auto& sec = sections_[s];
        for (size_t r = 0; r < sec.rowTops.size(); ++r)
            if (pt.y >= sec.rowTops[r] && pt.y < sec.rowTops[r] + sec.rowHeights[r])
                return NSIndexPath{s, static_cast<int>(r)};
    }
    return NSIndexPath{-1, -1};
}

// The count comes from the last measure, not from the data source, so it agrees with the stored
// positions.
int UITableView::numberOfRowsInSection(int s) const {
    if (s < 0 || s >= numberOfSections()) return 0;
    return static_cast<int>(sections_[s].rowTops.size());
}

// A path outside the measured rows gives an empty rect. layoutRows() relies on this to drop cells
// whose rows are gone after a new measure.
CGRect UITableView::rectForRowAtIndexPath(NSIndexPath p) const {
    if (p.section < 0 || p.section >= numberOfSections() || p.row < 0 || p.row >= numberOfRowsInSection(p.section))
        return CGRectZero;
    auto& sec = sections_[p.section];
    return CGRectMake(0, sec.rowTops[p.row], bounds().size.width, sec.rowHeights[p.row]);
}

CGRect UITableView::rectForHeaderInSection(int s) const {
    if (s < 0 || s >= numberOfSections()) return CGRectZero;
    return CGRectMake(0, sections_[s].top, bounds().size.width, sections_[s].headerHeight);
}

CGRect UITableView::rectForFooterInSection(int s) const {
    if (s < 0 || s >= numberOfSections()) return CGRectZero;
    auto& sec = sections_[s];
    // The footer starts where the last row ends or, in a section without rows, right below the
    // header.
    CGFloat end = sec.rowTops.empty() ? sec.top + sec.headerHeight : sec.rowTops.back() + sec.rowHeights.back();
    return CGRectMake(0, end, bounds().size.width, sec.footerHeight);
}

CGRect UITableView::rectForSection(int s) const {
    CGRect h = rectForHeaderInSection(s), f = rectForFooterInSection(s);
    return CGRectMake(0, h.origin.y, bounds().size.width, CGRectGetMaxY(f) - h.origin.y);
}

void UITableView::scrollToRowAtIndexPath_atScrollPosition_animated(NSIndexPath p, UITableViewScrollPosition pos,
                                                                   bool animated) {
    UIKIT_ASSERT_MAIN();
    // Row positions come from sections_, which may be stale or still empty before the first
    // layout.
    if (!measured_) measure();
    CGRect r = rectForRowAtIndexPath(p);
    // An empty rect means there is no such row, and the table stays where it is.
    if (r.size.height <= 0 && r.size.width <= 0) return;
    if (pos == UITableViewScrollPositionNone) {
        scrollRectToVisible_animated(r, animated);
        return;
    }
    CGFloat visible = bounds().size.height - contentInset().top - contentInset().bottom;
    // The default, for the top position. For a row at 1000 of height 44 in a table 480 high
    // without insets, top gives 1000, middle 1000 + 22 - 240 = 782 and bottom 1044 - 480 = 564.
    CGFloat y = r.origin.y - contentInset().top;
    if (pos == UITableViewScrollPositionMiddle) y = r.origin.y + r.size.height / 2 - visible / 2 - contentInset().top;
    if (pos == UITableViewScrollPositionBottom) y = CGRectGetMaxY(r) - visible - contentInset().top;
    CGPoint lo = minimumContentOffset(), hi = maximumContentOffset();
    // Rows near either end cannot reach the wanted position without scrolling past the content, so
    // the offset stops at the limit.
    setContentOffset_animated(CGPointMake(contentOffset().x, std::clamp(y, lo.y, hi.y)), animated);
}

// Keeps a single selected row and does not call the delegate; cellTapped() does that for taps. A
// row off screen is only remembered, and layoutRows() marks its cell once it is made.
void UITableView::selectRowAtIndexPath_animated_scrollPosition(NSIndexPath p, bool animated,
                                                               UITableViewScrollPosition pos) {
    UIKIT_ASSERT_MAIN();
    if (hasSelection_ && !(selected_ == p))
        if (auto c = cellForRowAtIndexPath(selected_)) c->setSelected_animated(false, animated);
    selected_ = p;
    hasSelection_ = true;
    if (auto c = cellForRowAtIndexPath(p)) c->setSelected_animated(true, animated);
    if (pos != UITableViewScrollPositionNone) scrollToRowAtIndexPath_atScrollPosition_animated(p, pos, animated);
}

void UITableView::deselectRowAtIndexPath_animated(NSIndexPath p, bool animated) {
    UIKIT_ASSERT_MAIN();
    if (auto c = cellForRowAtIndexPath(p)) c->setSelected_animated(false, animated);
    // The remembered selection is dropped only if it is this row; any other selected row stays.
    if (hasSelection_ && selected_ == p) hasSelection_ = false;
}

// Runs a tap in a fixed order: ask whether the row may be selected, deselect the old row and
// report it, select the new one and report that. A refusal leaves the old selection untouched.
void UITableView::cellTapped(UITableViewCell* cell) {
    if (!allowsSelection_) return;
    NSIndexPath p = indexPathForCell(cell);
    // The cell may have left the table since the touch began, for instance through a reload.
    if (p.row < 0) return;
    auto d = tableDelegate();
    if (d && !d->tableView_shouldSelectRowAtIndexPath(this, p)) return;
    // Tapping the row that is already selected skips the deselection but still reports didSelect
    // again below.
    if (hasSelection_ && !(selected_ == p)) {
        NSIndexPath old = selected_;
        deselectRowAtIndexPath_animated(old, false);
        if (d) d->tableView_didDeselectRowAtIndexPath(this, old);
    }
    selectRowAtIndexPath_animated_scrollPosition(p, false, UITableViewScrollPositionNone);
    // Sent last, with the selection already recorded, so the delegate can deselect the row from
    // within this call.
    if (d) d->tableView_didSelectRowAtIndexPath(this, p);
}

// Adapts to a new width without asking the data source or delegate again: the measured heights and
// vertical positions stay and only widths change. Section headers and footers get theirs in the
// layoutRows() that follows.
void UITableView::followWidth() {
    const CGFloat width = bounds().size.width;
    measuredWidth_ = width;
    for (const UIViewPtr& v : {tableHeader_, tableFooter_}) {
        if (!v) continue;
        const CGRect f = v->frame();
        v->setFrame(CGRectMake(0, f.origin.y, width, f.size.height));
    }
    setContentSize(CGSizeMake(width, contentSize().height));
    for (auto& [p, c] : visible_) c->setFrame(rectForRowAtIndexPath(p));
}

void UITableView::layoutSubviews() {
    if (!measured_)
        measure();
    else if (bounds().size.width != measuredWidth_)
        followWidth();
    // The origin of the bounds is the scroll offset, so taking the bounds as the frame keeps the
    // background still while the rows move over it.
    if (backgroundView_) backgroundView_->setFrame(bounds());
    layoutRows();
}

// Brings the subviews in line with the visible part of the content. Rows that left are pooled
// first, so that the data source can reuse their cells for the rows coming in further down.
void UITableView::layoutRows() {
    // Whatever way the placing below ends, a subclass hears that the rows were laid out.
    struct TellWhenDone {
        UITableView* table;
        ~TellWhenDone() { table->rowsLaidOut(); }
    } tell{this};
    auto ds = dataSource();
    auto d = tableDelegate();
    CGRect visible = bounds();
    // Rows that left the visible bounds go back to the pool.
    for (auto it = visible_.begin(); it != visible_.end();) {
        CGRect r = rectForRowAtIndexPath(it->first);
        // The height test also catches rows that no longer exist, whose rect is empty.
        if (r.size.height <= 0 || !CGRectIntersectsRect(r, visible)) {
            it->second->removeFromSuperview();
            if (!it->second->reuseIdentifier().empty()) pool_[it->second->reuseIdentifier()].push_back(it->second);
            it = visible_.erase(it);
        } else {
            ++it;
        }
    }
    // Without a data source old rows can still leave, but no new ones can be made.
    if (!ds) return;
    CGFloat top = visible.origin.y, bottom = CGRectGetMaxY(visible);
    for (int s = 0; s < numberOfSections(); ++s) {
        auto& sec = sections_[s];
        // Header and footer views of sections on screen.
        auto place = [&](std::map<int, UIViewPtr>& map, CGRect r, bool header, const std::string& title) {
            // A header or footer of height 0 is never shown, even if the delegate has a view for
            // it.
            bool on = r.size.height > 0 && CGRectIntersectsRect(r, visible);
            auto it = map.find(s);
            if (!on) {
                if (it != map.end()) {
                    it->second->removeFromSuperview();
                    map.erase(it);
                }
                return;
            }
            if (it == map.end()) {
                // Asked only when the section's header or footer comes into view, and then kept
                // until it leaves. The delegate's view wins; a label is made from the title only
                // when there is none.
                UIViewPtr v = d ? (header ? d->tableView_viewForHeaderInSection(this, s)
                                          : d->tableView_viewForFooterInSection(this, s))
                                : nullptr;
                if (!v && !title.empty()) {
                    auto l = std::make_shared<UILabel>();
                    l->setText(title);
                    l->setFont(UIFont::boldSystemFontOfSize(style_ == UITableViewStyleGrouped ? 15 : 17));
                    l->setBackgroundColor(style_ == UITableViewStylePlain ? UIColor::colorWithWhite_alpha(0.9, 1)
                                                                          : UIColor::clearColor());
                    v = l;
                }
                // The gap around an untitled grouped section has a height but no view.
                if (!v) return;
                it = map.emplace(s, v).first;
                addSubview(v);
            }
            // Set on each layout, as the width or the measured position may have changed since the
            // view was added.
            it->second->setFrame(r);
        };
        place(headers_, rectForHeaderInSection(s), true, sec.headerTitle);
        place(footers_, rectForFooterInSection(s), false, sec.footerTitle);
        if (sec.rowTops.empty()) continue;
        // Skips sections whose rows are all above or below the view. It comes after the header and
        // footer, which can be visible when no row is.
        if (sec.rowTops.back() + sec.rowHeights.back() <= top || sec.rowTops.front() >= bottom) continue;
        // The first row that reaches into view (rows are in order).
        size_t r = std::upper_bound(sec.rowTops.begin(), sec.rowTops.end(), top) - sec.rowTops.begin();
        // The search finds the first row starting after the top edge, so the one before it may
        // still reach into view. With rows at 0, 44 and 88 and the top at 50 it finds index 2, and
        // one step back gives row 1, covering 44 to 88.
        if (r > 0) --r;
        for (; r < sec.rowTops.size() && sec.rowTops[r] < bottom; ++r) {
            NSIndexPath p{s, static_cast<int>(r)};
            if (sec.rowTops[r] + sec.rowHeights[r] <= top || sec.rowHeights[r] <= 0) continue;
            // A row already on screen keeps its cell; the data source is asked only for rows that
            // are missing one.
            if (visible_.count(p)) continue;
            auto cell = ds->tableView_cellForRowAtIndexPath(this, p);
            // A missing cell leaves the row blank, and the data source is asked again at the next
            // layout.
            if (!cell) continue;
            // The cell needs its table for the separator's style and colour and to report taps, so
            // this is set before the cell is shown.
            cell->table_ = std::static_pointer_cast<UITableView>(shared_from_this());
            cell->setFrame(rectForRowAtIndexPath(p));
            // A selected row that was scrolled away gets its look back here, since a dequeued cell
            // comes without it.
            cell->setSelected(hasSelection_ && selected_ == p);
            // Called after the frame and selection are set and before the cell joins the table, so
            // what the delegate changes is not overwritten by the steps above.
            if (d) d->tableView_willDisplayCell_forRowAtIndexPath(this, cell.get(), p);
            // Cells sit below the headers and footers.
            if (!headers_.empty() || !footers_.empty() || tableHeader_)
                insertSubview_atIndex(cell, backgroundView_ ? 1 : 0);
            else
                addSubview(cell);
            // Recorded last: during the willDisplayCell call, cellForRowAtIndexPath() still gives
            // null for a newly arriving row.
            visible_[p] = cell;
        }
    }
}

// Nothing of its own (its rows and content are subviews): the base's, so that the
// compositor keeps no bitmap of its size to draw and blend in every frame.
void UITableView::drawRect(CGRect rect) { UIScrollView::drawRect(rect); }

// ---------------------------------------------------------------------------------------
// UITableViewController.

UITableViewPtr UITableViewController::tableView() { return std::dynamic_pointer_cast<UITableView>(view()); }

// The table is the controller's own view, so this replaces the view. tableView() gets it back with
// a dynamic cast and gives null if the view is of another class.
void UITableViewController::setTableView(UITableViewPtr t) { setView(t); }

void UITableViewController::loadView() {
    auto t = std::make_shared<UITableView>(UIScreen::mainScreen()->applicationFrame(), style_);
    auto self = std::dynamic_pointer_cast<UITableViewController>(shared_from_this());
    // The controller serves as both data source and delegate. The table takes weak pointers to it,
    // so the two do not keep each other alive.
    t->setDataSource(std::static_pointer_cast<UITableViewDataSource>(self));
    t->setDelegate(std::static_pointer_cast<UITableViewDelegate>(self));
    t->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    setView(t);
}

void UITableViewController::viewWillAppear(bool animated) {
    auto t = tableView();
    if (!t) return;
    // With no sections measured yet, the data is loaded now, ahead of the first layout; a table
    // that has sections is not reloaded on return.
    if (!t->numberOfSections()) t->reloadData();
    // Coming back to the list fades or clears the row chosen earlier if clears_ is set; the
    // delegate is not told.
    if (clears_ && t->hasSelection()) t->deselectRowAtIndexPath_animated(t->indexPathForSelectedRow(), animated);
}
