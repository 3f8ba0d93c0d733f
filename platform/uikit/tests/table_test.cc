// The table view: only visible rows are asked for, reuse, pull offsets with an inset,
// reload keeping the offset, scroll to row, selection, sections with headers.
#include <gtest/gtest.h>

#include <set>

#include "uikit_testing/UITestHarness.h"

namespace {

struct Source : UITableViewDataSource, UITableViewDelegate {
    int rows = 1000, sections = 1;
    std::vector<NSIndexPath> asked;
    int made = 0;
    std::vector<NSIndexPath> selected;
    std::map<int, CGFloat> heights;
    CGPoint offsetAtEndDrag;
    int numberOfSectionsInTableView(UITableView*) override { return sections; }
    int tableView_numberOfRowsInSection(UITableView*, int) override { return rows; }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) override {
        asked.push_back(p);
        auto c = t->dequeueReusableCellWithIdentifier("row");
        if (!c) {
            ++made;
            c = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "row");
        }
        c->textLabel()->setText("Row " + std::to_string(p.row));
        return c;
    }
    std::string tableView_titleForHeaderInSection(UITableView*, int s) override {
        return sections > 1 ? "Section " + std::to_string(s) : "";
    }
    CGFloat tableView_heightForRowAtIndexPath(UITableView*, NSIndexPath p) override {
        auto it = heights.find(p.row);
        return it == heights.end() ? -1 : it->second;
    }
    void tableView_didSelectRowAtIndexPath(UITableView*, NSIndexPath p) override { selected.push_back(p); }
    void scrollViewDidEndDragging_willDecelerate(UIScrollView* s, bool) override { offsetAtEndDrag = s->contentOffset(); }
};

class Tables : public ::testing::Test {
protected:
    void SetUp() override {
        table->setDataSource(source);
        table->setDelegate(source);
        window->addSubview(table);
        table->layoutIfNeeded();
    }
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
    std::shared_ptr<Source> source = std::make_shared<Source>();
    UITableViewPtr table = std::make_shared<UITableView>(CGRectMake(0, 0, 320, 568));
};

TEST_F(Tables, AThousandRowsWithAnInsetAskOnlyForVisibleCellsAndReuseThem) {
    // 568 / 44 = 12.9: rows 0..12 are visible.
    EXPECT_EQ(source->asked.size(), 13u);
    EXPECT_EQ(table->contentSize().height, 44000);
    source->asked.clear();
    table->setContentInset(UIEdgeInsets{60, 0, 0, 0});
    table->setContentOffset(CGPointMake(0, -60));
    table->layoutIfNeeded();
    // With the inset, rows 0..11 fill the 508 points under it; nothing new was asked.
    EXPECT_TRUE(source->asked.empty());
    auto visible = table->indexPathsForVisibleRows();
    EXPECT_EQ(visible.front().row, 0);
    EXPECT_EQ(visible.back().row, 11);
    EXPECT_FALSE(table->cellForRowAtIndexPath(NSIndexPath{0, 12}));

    // Pull to refresh: -65 is past the threshold, -64 is not.
    for (auto [finger, offset] : {std::pair<CGFloat, CGFloat>{10, -65}, {8, -64}}) {
        h.drag(CGPointMake(160, 300), CGPointMake(160, 300 + finger), 0.3, 10);
        EXPECT_DOUBLE_EQ(source->offsetAtEndDrag.y, offset);
        h.advance(1);
        EXPECT_DOUBLE_EQ(table->contentOffset().y, -60);
    }

    // Scrolling far makes only the rows passed on the way, with reused cells.
    int madeBefore = source->made;
    source->asked.clear();
    for (int i = 1; i <= 10; ++i) {
        table->setContentOffset(CGPointMake(0, i * 300));
        table->layoutIfNeeded();
    }
    EXPECT_LE(source->made - madeBefore, 2);
    EXPECT_LT(source->asked.size(), 100u);
    for (auto& c : table->visibleCells()) {
        CGRect r = c->frame();
        EXPECT_TRUE(CGRectIntersectsRect(r, table->bounds()));
    }
}

TEST_F(Tables, ReloadingRowsKeepsTheOffsetAndScrollToRowCentres) {
    table->setContentOffset(CGPointMake(0, 4400));  // row 100 at the top
    table->layoutIfNeeded();
    auto before = table->cellForRowAtIndexPath(NSIndexPath{0, 101});
    ASSERT_TRUE(before);
    source->asked.clear();
    source->heights[101] = 88;
    table->reloadRowsAtIndexPaths_withRowAnimation({NSIndexPath{0, 101}}, UITableViewRowAnimationNone);
    EXPECT_DOUBLE_EQ(table->contentOffset().y, 4400);
    EXPECT_EQ(source->asked, (std::vector<NSIndexPath>{NSIndexPath{0, 101}}));
    EXPECT_EQ(table->cellForRowAtIndexPath(NSIndexPath{0, 101})->frame(), CGRectMake(0, 101 * 44, 320, 88));
    EXPECT_EQ(table->cellForRowAtIndexPath(NSIndexPath{0, 102})->frame().origin.y, 101 * 44 + 88);
    EXPECT_EQ(table->contentSize().height, 44000 + 44);

    // A whole reload keeps the offset too.
    table->reloadData();
    EXPECT_DOUBLE_EQ(table->contentOffset().y, 4400);

    table->scrollToRowAtIndexPath_atScrollPosition_animated(NSIndexPath{0, 500}, UITableViewScrollPositionMiddle, false);
    table->layoutIfNeeded();
    CGRect r = table->rectForRowAtIndexPath(NSIndexPath{0, 500});
    EXPECT_NEAR(CGRectGetMidY(r) - table->contentOffset().y, 284, 0.01);
    EXPECT_TRUE(table->cellForRowAtIndexPath(NSIndexPath{0, 500}));
    // The last row cannot be centred: the offset stops at the end.
    table->scrollToRowAtIndexPath_atScrollPosition_animated(NSIndexPath{0, 999}, UITableViewScrollPositionMiddle, true);
    h.advance(1);
    EXPECT_DOUBLE_EQ(table->contentOffset().y, table->contentSize().height - 568);
}

TEST_F(Tables, TapSelectsARowAndGroupedSectionsHaveHeaders) {
    h.tap(CGPointMake(160, 44 * 2 + 22));
    EXPECT_EQ(source->selected, (std::vector<NSIndexPath>{NSIndexPath{0, 2}}));
    EXPECT_TRUE(table->cellForRowAtIndexPath(NSIndexPath{0, 2})->isSelected());
    table->deselectRowAtIndexPath_animated(NSIndexPath{0, 2}, true);
    EXPECT_FALSE(table->hasSelection());

    auto grouped = std::make_shared<UITableView>(CGRectMake(0, 0, 320, 568), UITableViewStyleGrouped);
    auto src = std::make_shared<Source>();
    src->rows = 3;
    src->sections = 2;
    grouped->setDataSource(src);
    grouped->setDelegate(src);
    auto header = std::make_shared<UIView>(CGRectMake(0, 0, 320, 50));
    grouped->setTableHeaderView(header);
    window->addSubview(grouped);
    grouped->layoutIfNeeded();
    EXPECT_EQ(grouped->rectForHeaderInSection(0), CGRectMake(0, 50, 320, 35));
    EXPECT_EQ(grouped->rectForRowAtIndexPath(NSIndexPath{1, 0}).origin.y, 50 + 35 + 3 * 44 + 10 + 35);
    EXPECT_TRUE(h.label("Section 1"));
    EXPECT_EQ(grouped->visibleCells().size(), 6u);
}

// A table that narrows (a pane that a turn makes narrower) lays its rows out to its new
// width: the disclosure marks at the rows' right ends stay on screen and the rows cannot
// be dragged sideways.
TEST_F(Tables, RowsFollowTheTablesWidth) {
    struct Marked : Source {
        UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* t, NSIndexPath p) override {
            auto c = Source::tableView_cellForRowAtIndexPath(t, p);
            c->setAccessoryType(UITableViewCellAccessoryDisclosureIndicator);
            return c;
        }
    };
    auto marked = std::make_shared<Marked>();
    marked->rows = 3;
    auto narrowing = std::make_shared<UITableView>(CGRectMake(0, 0, 500, 300));
    narrowing->setBackgroundColor(UIColor::whiteColor());
    narrowing->setDataSource(marked);
    narrowing->setDelegate(marked);
    auto header = std::make_shared<UIView>(CGRectMake(0, 0, 500, 30));
    narrowing->setTableHeaderView(header);
    table->removeFromSuperview();
    window->addSubview(narrowing);
    narrowing->layoutIfNeeded();
    ASSERT_EQ(narrowing->visibleCells().size(), 3u);

    narrowing->setFrame(CGRectMake(0, 0, 300, 300));
    narrowing->layoutIfNeeded();
    const Snapshot shot = h.snapshot();
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        auto cell = narrowing->cellForRowAtIndexPath(NSIndexPath{0, row});
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->frame().size.width, 300);
        // The mark stands inside the table's right edge, drawn in its blue.
        const CGRect mark = CGRectMake(300 - 15 - 20, cell->frame().origin.y + (44 - 20) / 2, 20, 20);
        EXPECT_GT(shot.fractionDifferent(mark, 0xFFFFFFFF, 60), 0.02) << "no disclosure mark inside the row";
    }
    EXPECT_EQ(header->frame().size.width, 300);
    EXPECT_EQ(narrowing->contentSize().width, 300);
}

// A row made as a nib makes it: sized first, then its views laid out in its content view
// for that size, some of them stretching or keeping to the right end. The table gives it
// the size it already has, and then a turn's wider one: each view keeps its place and its
// margins to the row's ends.
TEST_F(Tables, ARowSizedBeforeItsContentIsLaidOutKeepsItsViewsWhereTheyWerePut) {
    struct Nib : Source {
        std::shared_ptr<UITableViewCell> cell;
        UIViewPtr stretching, rightEnd;
        UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath) override {
            if (!cell) {
                cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "nib");
                cell->setFrame(CGRectMake(0, 0, 768, 100));
                stretching = std::make_shared<UIView>(CGRectMake(230, 10, 430, 20));
                stretching->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
                rightEnd = std::make_shared<UIView>(CGRectMake(694, 30, 44, 44));
                rightEnd->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
                cell->contentView()->addSubview(stretching);
                cell->contentView()->addSubview(rightEnd);
            }
            return cell;
        }
        CGFloat tableView_heightForRowAtIndexPath(UITableView*, NSIndexPath) override { return 100; }
    };
    auto nib = std::make_shared<Nib>();
    nib->rows = 1;
    auto wide = std::make_shared<UITableView>(CGRectMake(0, 0, 768, 300));
    wide->setDataSource(nib);
    wide->setDelegate(nib);
    table->removeFromSuperview();
    window->addSubview(wide);
    wide->layoutIfNeeded();
    ASSERT_TRUE(nib->cell);
    EXPECT_EQ(nib->stretching->frame(), CGRectMake(230, 10, 430, 20));
    EXPECT_EQ(nib->rightEnd->frame(), CGRectMake(694, 30, 44, 44));

    wide->setFrame(CGRectMake(0, 0, 1024, 300));
    wide->layoutIfNeeded();
    EXPECT_EQ(nib->stretching->frame(), CGRectMake(230, 10, 686, 20));
    EXPECT_EQ(nib->rightEnd->frame(), CGRectMake(950, 30, 44, 44));
}

}  // namespace
