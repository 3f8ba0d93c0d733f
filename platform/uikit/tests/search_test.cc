// The search bar and the search display controller: the order of the delegate calls, the
// results table made once and shown only with text, cancel ending the search.
#include <gtest/gtest.h>

#include "uikit_testing/UITestHarness.h"

namespace {

struct Screen : UIViewController, UISearchDisplayDelegate, UISearchBarDelegate, UITableViewDataSource {
    std::vector<std::string> log;
    std::vector<std::string> names{"Beach", "Birthday", "Garden"};
    std::vector<std::string> found;
    bool reload = true;
    void searchDisplayControllerWillBeginSearch(UISearchDisplayController*) override { log.push_back("willBegin"); }
    void searchDisplayControllerWillEndSearch(UISearchDisplayController*) override { log.push_back("willEnd"); }
    void searchDisplayControllerDidEndSearch(UISearchDisplayController*) override { log.push_back("didEnd"); }
    void searchDisplayController_didLoadSearchResultsTableView(UISearchDisplayController*, UITableView*) override {
        log.push_back("didLoadTable");
    }
    bool searchDisplayController_shouldReloadTableForSearchString(UISearchDisplayController*,
                                                                 const std::string& text) override {
        log.push_back("reload:" + text);
        found.clear();
        for (auto& n : names)
            if (n.find(text) != std::string::npos) found.push_back(n);
        return reload;
    }
    bool searchDisplayController_shouldReloadTableForSearchScope(UISearchDisplayController*, int scope) override {
        log.push_back("scope:" + std::to_string(scope));
        return true;
    }
    void searchBarCancelButtonClicked(UISearchBar*) override { log.push_back("cancel"); }
    int tableView_numberOfRowsInSection(UITableView*, int) override {
        log.push_back("rows");
        return static_cast<int>(found.size());
    }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath) override {
        return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "r");
    }
};

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        window->setRootViewController(screen);
        h.settle();
        bar->setScopeButtonTitles({"All", "Cloud"});
        screen->view()->addSubview(bar);
        bar->setDelegate(screen);
        display = UISearchDisplayController::initWithSearchBar_contentsController(bar, screen);
        display->setDelegate(screen);
        display->setSearchResultsDataSource(screen);
        h.settle();
    }
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
    std::shared_ptr<Screen> screen = std::make_shared<Screen>();
    UISearchBarPtr bar = std::make_shared<UISearchBar>(CGRectMake(0, 20, 320, 44));
    UISearchDisplayControllerPtr display;
};

// The field starts with a magnifying glass, grey on its white, though the bar has no
// placeholder; what is typed starts after it.
TEST_F(Search, TheFieldShowsAMagnifyingGlassBeforeItsText) {
    auto field = bar->searchField();
    ASSERT_TRUE(field);
    auto glass = field->leftView();
    ASSERT_TRUE(glass);
    const CGRect g = h.interfaceFrameOf(glass);
    auto shot = h.snapshot();
    // The ring's left edge, and its inside.
    const CGPoint edge = CGPointMake(g.origin.x + 9.5, g.origin.y + 8.5);
    const CGPoint inside = CGPointMake(g.origin.x + 13.5, g.origin.y + 8.5);
    EXPECT_LT(shot.redAt(edge), 200);
    EXPECT_GT(shot.redAt(inside), 235);
    EXPECT_NEAR(shot.redAt(edge), shot.blueAt(edge), 8) << "grey";
    bar->setText("Beach");
    h.settle();
    shot = h.snapshot();
    EXPECT_GT(shot.redAt(inside), 235) << "the text is drawn over the glass";
    const CGRect f = h.interfaceFrameOf(field);
    const CGRect afterGlass = CGRectMake(CGRectGetMaxX(g), f.origin.y + 4, 60, f.size.height - 8);
    EXPECT_GT(shot.fractionDifferent(afterGlass, 0xffffffff, 60), 0.02) << "no text after the glass";
}

TEST_F(Search, TypingShowsResultsAndCancelEndsTheSearch) {
    // A tap into the field begins the search: dimming, cancel button, keyboard.
    h.tap(bar->searchField());
    h.settle();
    EXPECT_TRUE(display->isActive());
    EXPECT_TRUE(bar->showsCancelButton());
    EXPECT_TRUE(bar->isFirstResponder());
    ASSERT_NE(display->dimmingView(), nullptr);
    EXPECT_FALSE(display->dimmingView()->isHidden());
    EXPECT_FALSE(display->isResultsTableShown());
    EXPECT_EQ(screen->log, (std::vector<std::string>{"willBegin"}));
    screen->log.clear();

    h.type("B");
    h.settle();
    EXPECT_TRUE(display->isResultsTableShown());
    EXPECT_TRUE(display->dimmingView()->isHidden());
    EXPECT_EQ(display->searchResultsTableView()->numberOfRowsInSection(0), 2);
    // The table is made once, told to the delegate before its first rows.
    ASSERT_GE(screen->log.size(), 3u);
    EXPECT_EQ(screen->log[0], "reload:B");
    EXPECT_EQ(screen->log[1], "didLoadTable");
    EXPECT_EQ(screen->log[2], "rows");
    // Below the bar, over the rest of the screen.
    EXPECT_EQ(display->searchResultsTableView()->frame().origin.y, CGRectGetMaxY(bar->frame()));
    h.type("e");
    EXPECT_EQ(display->searchResultsTableView()->numberOfRowsInSection(0), 1);
    // The scope bar came with the search; a scope change asks again.
    EXPECT_TRUE(bar->showsScopeBar());
    screen->log.clear();
    CGPoint c = h.screenCenterOf(bar);
    h.tap(CGPointMake(c.x + 60, c.y + 22));
    EXPECT_EQ(bar->selectedScopeButtonIndex(), 1);
    EXPECT_EQ(screen->log.front(), "scope:1");

    // Erasing the text brings the dimming back.
    h.deleteBackward();
    h.deleteBackward();
    EXPECT_FALSE(display->isResultsTableShown());
    EXPECT_FALSE(display->dimmingView()->isHidden());

    screen->log.clear();
    h.tap(bar->cancelButton());
    h.settle();
    EXPECT_EQ(screen->log, (std::vector<std::string>{"cancel", "willEnd", "didEnd"}));
    EXPECT_FALSE(display->isActive());
    EXPECT_FALSE(bar->showsCancelButton());
    EXPECT_FALSE(bar->isFirstResponder());
    EXPECT_EQ(display->dimmingView(), nullptr);
    EXPECT_EQ(bar->text(), "");
}

TEST_F(Search, ANoFromTheDelegateLeavesTheTableAsItWas) {
    display->setActive(true);
    bar->setText("Bea");
    EXPECT_EQ(display->searchResultsTableView()->numberOfRowsInSection(0), 1);
    screen->reload = false;
    bar->setText("Gar");
    // Not reloaded: the table still shows its earlier rows.
    EXPECT_EQ(display->searchResultsTableView()->numberOfRowsInSection(0), 1);
    screen->found.clear();
    EXPECT_EQ(display->searchResultsTableView()->numberOfRowsInSection(0), 1);
    display->setActive(false);
    EXPECT_EQ(bar->text(), "");
    EXPECT_FALSE(display->searchResultsTableView()->superview());
}

// With the soft keyboard up, the results that a search finds can all be scrolled above
// the keyboard, upright and turned; when the keyboard goes, the table gives the room back.
TEST_F(Search, EveryResultCanBeScrolledAboveTheKeyboard) {
    screen->names.clear();
    for (int i = 0; i < 30; ++i) screen->names.push_back("Beach " + std::to_string(i));
    UIApplication::sharedApplication().setSoftKeyboardEmulated(true);
    for (int orientation : {UIInterfaceOrientationPortrait, UIInterfaceOrientationLandscapeLeft}) {
        SCOPED_TRACE(orientation);
        h.rotate(orientation);
        h.advance(1);
        h.tap(bar);
        h.type("Beach");
        h.advance(1);  // the keyboard has come up
        ASSERT_TRUE(UIApplication::sharedApplication().isKeyboardShown());
        auto table = display->searchResultsTableView();
        ASSERT_EQ(table->numberOfRowsInSection(0), 30);
        const CGFloat keyboardTop = h.interfaceSize().height - UIApplication::sharedApplication().softKeyboardHeight();
        // Scrolled as far as it goes, the last row stands above the keyboard.
        const CGFloat end = table->contentSize().height + table->contentInset().bottom - table->bounds().size.height;
        table->setContentOffset(CGPointMake(0, end));
        h.settle();
        window->layoutIfNeeded();
        auto last = table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(29, 0));
        ASSERT_TRUE(last);
        EXPECT_LE(CGRectGetMaxY(h.interfaceFrameOf(last)), keyboardTop + 0.5);
        EXPECT_GE(CGRectGetMaxY(h.interfaceFrameOf(last)), keyboardTop - 0.5) << "no band left above the keyboard";
        // The keyboard goes (the field gives up the focus): no room is kept for it.
        bar->resignFirstResponder();
        h.advance(1);
        EXPECT_EQ(table->contentInset().bottom, 0);
        display->setActive(false);
        h.settle();
    }
    UIApplication::sharedApplication().setSoftKeyboardEmulated(false);
}

}  // namespace
