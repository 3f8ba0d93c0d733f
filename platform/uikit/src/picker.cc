// The picker: columns of rows turned by drags and taps, settling on whole rows.
#include <algorithm>
#include <cmath>

#include "internal.h"
#include "uikit/CGContext.h"
#include "uikit/UIFont.h"
#include "uikit/UIPickerView.h"

namespace {
// Draws columns of rows around the view's middle line and turns touches into a selected row per
// column. Reloading copies row counts, sizes and titles from the data source and delegate into
// components_, which drawing and hit testing then read. A touch takes its column when it begins,
// changes only that column's offset while it drags, and ends as a row number that settle() clamps,
// stores and reports. Positions are relative to the selection: row r is centred (r - selected) *
// rowHeight - offset below the middle.
constexpr CGFloat kSlop = 6;  // a touch that moves less is a tap
}  // namespace

UIPickerView::UIPickerView(CGRect frame)
    : UIView(frame.size.height > 0 ? frame : CGRectMake(frame.origin.x, frame.origin.y, frame.size.width, kHeight)) {
    setBackgroundColor(UIColor::whiteColor());
}

void UIPickerView::setDataSource(std::weak_ptr<UIPickerViewDataSource> d) {
    UIKIT_ASSERT_MAIN();
    dataSource_ = std::move(d);
    reloadAllComponents();
}

void UIPickerView::setDelegate(std::weak_ptr<UIPickerViewDelegate> d) {
    UIKIT_ASSERT_MAIN();
    delegate_ = std::move(d);
    reloadAllComponents();
}

void UIPickerView::setShowsSelectionIndicator(bool on) {
    UIKIT_ASSERT_MAIN();
    indicator_ = on;
    setNeedsDisplay();
}

void UIPickerView::reloadAllComponents() {
    UIKIT_ASSERT_MAIN();
    auto ds = dataSource();
    int n = ds ? std::max(0, ds->numberOfComponentsInPickerView(this)) : 0;
    // Resizing keeps the entries of the columns that remain, so load() can carry their selections
    // over.
    components_.resize(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) load(c);
    setNeedsDisplay();
}

void UIPickerView::reloadComponent(int component) {
    UIKIT_ASSERT_MAIN();
    if (component < 0 || component >= numberOfComponents()) return;
    load(component);
    setNeedsDisplay();
}

// Reads a column's rows and titles again; the selection stays where it was, within the
// new row count.
void UIPickerView::load(int c) {
    auto ds = dataSource();
    auto d = delegate();
    Component& comp = components_[static_cast<size_t>(c)];
    comp.rows = ds ? std::max(0, ds->pickerView_numberOfRowsInComponent(this, c)) : 0;
    CGFloat h = d ? d->pickerView_rowHeightForComponent(this, c) : -1;
    // The height has to be positive, because touchesEnded divides by it.
    comp.rowHeight = h > 0 ? h : kRowHeight;
    // A width of zero or less marks the column as one that shares the leftover width in
    // frameOfComponent().
    comp.width = d ? d->pickerView_widthForComponent(this, c) : -1;
    comp.titles.clear();
    for (int r = 0; r < comp.rows; ++r)
        comp.titles.push_back(d ? d->pickerView_titleForRow_forComponent(this, r, c) : std::to_string(r));
    // An empty column holds -1 and takes row 0 once it has rows; a selection of 7 in a column cut
    // to 5 rows becomes 4. The delegate is not told.
    if (comp.rows == 0)
        comp.selected = -1;
    else
        comp.selected = std::clamp(comp.selected < 0 ? 0 : comp.selected, 0, comp.rows - 1);
    comp.offset = 0;
}

int UIPickerView::numberOfRowsInComponent(int c) const {
    return c >= 0 && c < numberOfComponents() ? components_[static_cast<size_t>(c)].rows : 0;
}

CGSize UIPickerView::rowSizeForComponent(int c) const {
    if (c < 0 || c >= numberOfComponents()) return CGSizeZero;
    return CGSizeMake(frameOfComponent(c).size.width, components_[static_cast<size_t>(c)].rowHeight);
}

int UIPickerView::selectedRowInComponent(int c) const {
    return c >= 0 && c < numberOfComponents() ? components_[static_cast<size_t>(c)].selected : -1;
}

void UIPickerView::selectRow_inComponent_animated(int row, int c, bool) {
    UIKIT_ASSERT_MAIN();
    if (c < 0 || c >= numberOfComponents()) return;
    // A selection made by code is not reported to the delegate, and the row is clamped rather than
    // refused.
    settle(c, row, false);
}

// Columns share the width left by those with a width of their own.
CGRect UIPickerView::frameOfComponent(int c) const {
    CGRect b = bounds();
    CGFloat fixed = 0;
    int flexible = 0;
    for (auto& comp : components_) {
        if (comp.width > 0)
            fixed += comp.width;
        else
            ++flexible;
    }
    // In 320 points, one column of 100 and two flexible ones give (320 - 100) / 2 = 110 each.
    // Fixed widths that use up the view leave the flexible columns 0.
    CGFloat share = flexible ? std::max<CGFloat>(0, b.size.width - fixed) / flexible : 0;
    CGFloat x = 0;
    for (int i = 0; i < numberOfComponents(); ++i) {
        const Component& comp = components_[static_cast<size_t>(i)];
        CGFloat w = comp.width > 0 ? comp.width : share;
        if (i == c) return CGRectMake(x, 0, w, b.size.height);
        x += w;
    }
    return CGRectZero;
}

int UIPickerView::componentAt(CGPoint p) const {
    for (int c = 0; c < numberOfComponents(); ++c)
        if (CGRectContainsPoint(frameOfComponent(c), p)) return c;
    return -1;
}

void UIPickerView::settle(int c, int row, bool notify) {
    Component& comp = components_[static_cast<size_t>(c)];
    // Cleared even when the row stays the same, so a short drag falls back onto its row.
    comp.offset = 0;
    if (comp.rows == 0) return;
    row = std::clamp(row, 0, comp.rows - 1);
    bool changed = row != comp.selected;
    comp.selected = row;
    setNeedsDisplay();
    // Called last, with the new row already stored; comp is not used afterwards, since a reload
    // from the delegate may resize components_.
    if (notify && changed)
        if (auto d = delegate()) d->pickerView_didSelectRow_inComponent(this, row, c);
}

void UIPickerView::touchesBegan_withEvent(const UITouchSet& touches, UIEvent*) {
    auto t = touches.anyObject();
    if (!t) return;
    start_ = t->locationInView(this);
    // The column is chosen once: a finger that strays over a neighbour still turns this one, and
    // -1 makes the later handlers ignore the touch.
    touched_ = componentAt(start_);
    dragged_ = false;
    startOffset_ = touched_ >= 0 ? components_[static_cast<size_t>(touched_)].offset : 0;
}

void UIPickerView::touchesMoved_withEvent(const UITouchSet& touches, UIEvent*) {
    auto t = touches.anyObject();
    if (!t || touched_ < 0) return;
    CGPoint p = t->locationInView(this);
    CGFloat dy = p.y - start_.y;
    // Once set, this stays set until the next touch, so a drag that returns to its start does not
    // end as a tap.
    if (std::fabs(dy) > kSlop) dragged_ = true;
    if (!dragged_) return;
    Component& comp = components_[static_cast<size_t>(touched_)];
    // Dragging down turns back to earlier rows; the turn stops half a row past the ends.
    CGFloat turn = startOffset_ - dy;
    // With row 1 of 5 selected and rows 40 high, the offset runs from -60 to 140. An empty column
    // (0 rows, selected -1) gets equal limits, which still suits the clamp.
    CGFloat low = (-comp.selected - 0.5) * comp.rowHeight;
    CGFloat high = (comp.rows - 1 - comp.selected + 0.5) * comp.rowHeight;
    comp.offset = std::clamp(turn, low, high);
    setNeedsDisplay();
}

void UIPickerView::touchesEnded_withEvent(const UITouchSet& touches, UIEvent*) {
    auto t = touches.anyObject();
    int c = touched_;
    touched_ = -1;
    if (!t || c < 0) return;
    Component& comp = components_[static_cast<size_t>(c)];
    int row;
    if (dragged_) {
        // An offset of 70 over rows of 40 is 1.75, so two rows on. At the upper stop, -60 rounds
        // from -1.5 to -2, and from row 1 that gives -1, which settle() clamps to 0.
        row = comp.selected + static_cast<int>(std::lround(comp.offset / comp.rowHeight));
    } else {
        CGPoint p = t->locationInView(this);
        CGFloat middle = bounds().size.height / 2;
        // A tap picks the row under it: 50 points below the middle with rows of 40 is one row
        // after the selected one.
        row = comp.selected + static_cast<int>(std::lround((p.y - middle) / comp.rowHeight));
    }
    settle(c, row, true);
}

void UIPickerView::touchesCancelled_withEvent(const UITouchSet&, UIEvent*) {
    // The column returns to its selected row, and the delegate hears nothing.
    if (touched_ >= 0) components_[static_cast<size_t>(touched_)].offset = 0;
    touched_ = -1;
    setNeedsDisplay();
}

void UIPickerView::drawRect(CGRect) {
    auto ctx = UIGraphicsGetCurrentContext();
    if (!ctx) return;
    CGRect b = bounds();
    CGFloat middle = b.size.height / 2;
    auto font = UIFont::boldSystemFontOfSize(20);
    for (int c = 0; c < numberOfComponents(); ++c) {
        const Component& comp = components_[static_cast<size_t>(c)];
        CGRect col = frameOfComponent(c);
        for (int r = 0; r < comp.rows; ++r) {
            // The row's top edge; a positive offset moves the rows up, bringing later ones to the
            // middle.
            CGFloat y = middle + (r - comp.selected) * comp.rowHeight - comp.offset - comp.rowHeight / 2;
            if (y + comp.rowHeight < 0 || y > b.size.height) continue;
            // Rows fade with distance from the middle: with a middle of 100, a row centred 40 away
            // has alpha 0.6, and from 75 away it stays at 0.25.
            CGFloat distance = std::fabs(y + comp.rowHeight / 2 - middle) / middle;
            CGContextSetFillColorWithColor(ctx, UIColor::colorWithWhite_alpha(0, std::max<CGFloat>(0.25, 1 - distance)));
            NSString_drawInRect_withFont_lineBreakMode_alignment(
                comp.titles[static_cast<size_t>(r)], CGRectMake(col.origin.x + 8, y + 10, col.size.width - 16, comp.rowHeight),
                font, NSLineBreakByTruncatingTail, NSTextAlignmentCenter);
        }
    }
    // Drawn after the rows as a translucent band over them, kRowHeight high whatever height a
    // column's own rows have.
    if (indicator_) {
        CGContextSetFillColorWithColor(ctx, UIColor::colorWithRed_green_blue_alpha(0.6, 0.65, 0.8, 0.35));
        CGContextFillRect(ctx, CGRectMake(0, middle - kRowHeight / 2, b.size.width, kRowHeight));
    }
}

CGSize UIPickerView::sizeThatFits(CGSize size) const { return CGSizeMake(size.width > 0 ? size.width : 320, kHeight); }
