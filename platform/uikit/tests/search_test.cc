// The search bar and the search display controller: the order of the delegate calls, the
// results table made once and shown only with text, cancel ending the search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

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
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath p) override {
        auto cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "r");
        if (p.row >= 0 && p.row < static_cast<int>(found.size())) cell->textLabel()->setText(found[p.row]);
        return cell;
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

    // The "No Results" line as a user sees it: shown, in the results table on screen.
    std::shared_ptr<UILabel> shownNoResults() {
        if (!display->isResultsTableShown()) return nullptr;
        for (const auto& label : h.viewsOfClass<UILabel>())
            if (label->text() == "No Results" && !label->isHidden() &&
                label->isDescendantOfView(display->searchResultsTableView().get()))
                return label;
        return nullptr;
    }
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

// A search that finds nothing says so in the results, where the rows would stand; a text
// that finds again takes the words away.
TEST_F(Search, ASearchWithoutHitsSaysNoResults) {
    h.tap(bar->searchField());
    h.type("Bea");
    h.settle();
    ASSERT_EQ(display->searchResultsTableView()->numberOfRowsInSection(0), 1);
    EXPECT_FALSE(shownNoResults());

    h.type("x");
    h.settle();
    ASSERT_EQ(display->searchResultsTableView()->numberOfRowsInSection(0), 0);
    auto label = shownNoResults();
    ASSERT_TRUE(label) << "an empty results table says nothing";
    // Across the table, below the bar, and drawn: grey text on the table's white.
    const CGRect at = h.interfaceFrameOf(label);
    const CGRect table = h.interfaceFrameOf(display->searchResultsTableView());
    EXPECT_GE(at.origin.y, CGRectGetMaxY(bar->frame()));
    EXPECT_NEAR(CGRectGetMidX(at), CGRectGetMidX(table), 1);
    auto shot = h.snapshot();
    EXPECT_GT(shot.fractionDifferent(at, 0xffffffff, 60), 0.02) << "the words are not drawn";
    if (const char* keep = std::getenv("ZQE_KEEP_SHOTS")) shot.writePNG(std::string(keep) + "/search_no_results.png");

    // Back to a text with a hit: the row, and no words.
    h.deleteBackward();
    h.settle();
    EXPECT_EQ(display->searchResultsTableView()->numberOfRowsInSection(0), 1);
    EXPECT_FALSE(shownNoResults());
}

// A screen that changes the found items itself (deleting one of them, or finding more)
// reloads the results table directly, with no new text: the line follows the rows all the
// same, however the table is told.
TEST_F(Search, TheResultsTableReloadedDirectlySaysNoResultsWhileEmpty) {
    struct Case {
        const char* name;
        void (*empty)(UITableView&);
        void (*refill)(UITableView&);
    };
    const Case cases[] = {
        {"reload", [](UITableView& t) { t.reloadData(); }, [](UITableView& t) { t.reloadData(); }},
        {"rows",
         [](UITableView& t) { t.deleteRowsAtIndexPaths_withRowAnimation({{0, 0}}, UITableViewRowAnimationFade); },
         [](UITableView& t) { t.insertRowsAtIndexPaths_withRowAnimation({{0, 0}}, UITableViewRowAnimationFade); }},
    };
    // A text without hits says so; then the screen's items change under the same text.
    h.tap(bar->searchField());
    h.type("Beax");
    h.settle();
    auto table = display->searchResultsTableView();
    ASSERT_EQ(table->numberOfRowsInSection(0), 0);
    ASSERT_TRUE(shownNoResults());
    const CGRect at = h.interfaceFrameOf(shownNoResults());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A hit comes: its row, and the words gone from where they stood.
        screen->found = {"Beach"};
        c.refill(*table);
        h.settle();
        ASSERT_EQ(table->numberOfRowsInSection(0), 1);
        EXPECT_FALSE(shownNoResults()) << "the line stays over the rows";
        auto shot = h.snapshot();
        EXPECT_LT(shot.fractionDifferent(at, 0xffffffff, 60), 0.005) << "the words are still drawn";
        const CGRect row = h.interfaceFrameOf(table->cellForRowAtIndexPath({0, 0}));
        EXPECT_GT(shot.fractionDifferent(row, 0xffffffff, 60), 0.01) << "the found row is not drawn";
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            shot.writePNG(std::string(keep) + "/search_refilled_" + c.name + ".png");

        // The only hit goes away (deleted): the table is empty and says so.
        screen->found.clear();
        c.empty(*table);
        h.settle();
        ASSERT_EQ(table->numberOfRowsInSection(0), 0);
        auto label = shownNoResults();
        ASSERT_TRUE(label) << "an emptied results table shows a blank list";
        EXPECT_EQ(h.interfaceFrameOf(label), at);
        shot = h.snapshot();
        EXPECT_GT(shot.fractionDifferent(at, 0xffffffff, 60), 0.02) << "the words are not drawn";
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            shot.writePNG(std::string(keep) + "/search_emptied_" + c.name + ".png");
    }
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

// A list that tints its search bar when a search begins (as the album list does, white)
// or leaves it as it is (as the photo list does): the bar keeps its own ground, and the
// cancel button's title takes the bar's tint, legible on that ground at the first search
// and at every later one, on a phone and on a tablet.
struct TintingScreen : UIViewController, UISearchDisplayDelegate {
    UIColorPtr tintAtBegin;
    void searchDisplayControllerWillBeginSearch(UISearchDisplayController* c) override {
        if (tintAtBegin) c->searchBar()->setTintColor(tintAtBegin);
        c->searchBar()->setShowsCancelButton_animated(true, true);
    }
};

struct CancelTitleCase {
    const char* name;
    bool tablet;
    bool tintWhite;
};

struct Rgb {
    int r, g, b;
};
Rgb rgbOf(uint32_t px) { return {int((px >> 16) & 0xff), int((px >> 8) & 0xff), int(px & 0xff)}; }
int distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

// The bar's ground beside the button, and the title's ink: the pixel of the title that
// stands farthest from that ground.
struct CancelLook {
    Rgb ground, ink;
};
CancelLook cancelLook(const UITestHarness& h, const UISearchBarPtr& bar, const std::string& picture) {
    const Snapshot shot = h.snapshot();
    if (const char* dir = std::getenv("ZQE_UIKIT_PICTURES")) shot.writePNG(std::string(dir) + "/" + picture + ".png");
    const CGRect b = h.interfaceFrameOf(bar);
    CancelLook look{rgbOf(shot.pixelAtPoint(CGPointMake(CGRectGetMaxX(b) - 2.5, b.origin.y + 2.5))), {}};
    look.ink = look.ground;
    const CGRect t = h.interfaceFrameOf(bar->cancelButton()->titleLabel());
    for (CGFloat y = t.origin.y + 0.5; y < CGRectGetMaxY(t); y += 1)
        for (CGFloat x = t.origin.x + 0.5; x < CGRectGetMaxX(t); x += 1) {
            const Rgb px = rgbOf(shot.pixelAtPoint(CGPointMake(x, y)));
            if (distance(px, look.ground) > distance(look.ink, look.ground)) look.ink = px;
        }
    return look;
}

class CancelTitle : public ::testing::TestWithParam<CancelTitleCase> {};
void PrintTo(const CancelTitleCase& c, std::ostream* out) { *out << c.name; }

TEST_P(CancelTitle, StandsOutOfTheBarAtEverySearch) {
    const CancelTitleCase c = GetParam();
    UITestHarness h{c.tablet ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone,
                    c.tablet ? CGSizeMake(768, 1024) : CGSizeMake(320, 568), 1};
    UIWindowPtr window = h.makeWindow();
    auto screen = std::make_shared<TintingScreen>();
    if (c.tintWhite) screen->tintAtBegin = UIColor::whiteColor();
    window->setRootViewController(screen);
    h.settle();
    // The bar as the lists carry it: the header of their table, below the bars above.
    const CGRect below = CGRectMake(0, 64, screen->view()->bounds().size.width, screen->view()->bounds().size.height - 64);
    auto table = std::make_shared<UITableView>(below);
    auto bar = std::make_shared<UISearchBar>(CGRectMake(0, 0, table->bounds().size.width, UISearchBar::kHeight));
    table->setTableHeaderView(bar);
    screen->view()->addSubview(table);
    auto display = UISearchDisplayController::initWithSearchBar_contentsController(bar, screen);
    display->setDelegate(screen);
    h.settle();

    std::vector<CancelLook> looks;
    for (int search = 1; search <= 2; ++search) {
        SCOPED_TRACE(search);
        h.tap(bar->searchField());
        h.advance(1);  // the cancel button has come in
        ASSERT_TRUE(display->isActive());
        ASSERT_TRUE(bar->showsCancelButton());
        looks.push_back(cancelLook(h, bar, std::string("cancel_") + c.name + "_search" + std::to_string(search)));
        const CancelLook& look = looks.back();
        // The ground is the bar's own, never the tint: a white tint leaves it grey.
        EXPECT_LT(look.ground.r, 225) << "the bar is filled with its tint";
        EXPECT_GE(distance(look.ink, look.ground), 50) << "the title does not stand out of the bar";
        if (c.tintWhite) {
            EXPECT_GT(std::min({look.ink.r, look.ink.g, look.ink.b}), 225) << "the title does not take the white tint";
        } else {
            EXPECT_GT(look.ink.b, 200) << "the title is not the default blue";
            EXPECT_LT(look.ink.r, 80) << "the title is not the default blue";
        }
        h.tap(bar->cancelButton());
        h.advance(1);  // the bar has given the cancel button's room back
        ASSERT_FALSE(display->isActive());
    }
    // The second search looks as the first did.
    EXPECT_LE(distance(looks[0].ground, looks[1].ground), 2);
    EXPECT_LE(distance(looks[0].ink, looks[1].ink), 24);
}

INSTANTIATE_TEST_SUITE_P(Search, CancelTitle,
                         ::testing::Values(CancelTitleCase{"phone_tinted_white", false, true},
                                           CancelTitleCase{"tablet_tinted_white", true, true},
                                           CancelTitleCase{"phone_untinted", false, false},
                                           CancelTitleCase{"tablet_untinted", true, false}),
                         [](const ::testing::TestParamInfo<CancelTitleCase>& i) { return std::string(i.param.name); });

}  // namespace
