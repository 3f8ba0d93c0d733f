// The empty-state view (texts, art and button per situation, layout by orientation) and
// the pull-to-refresh header driven by real drags of a table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "ui/QXPNoItemView.h"
#include "ui/QXPRefreshTableHeaderView.h"
#include "ui_test_support.h"

namespace {

// Looks the text up when called, so the tests call it after their BundleResources exists.
// NSLocalizedString gives back the key itself when there is no entry, so comparing two lookups
// cannot reveal a missing text.
std::string Text(const char* key) { return NSLocalizedString(key, ""); }

// Keeps the reported types in order of arrival, so one comparison checks the type, the order and
// that no tap was reported twice.
struct Clicks : QXPNoItemViewDelegate {
    std::vector<int> types;
    void clickNoItemsPageButton(int type) override { types.push_back(type); }
};

TEST(EmptyState, EachSituationShowsItsTextsAndButton) {
    UITestHarness harness(UITestHarness::Options{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480), 1});
    ui_test::BundleResources resources;
    // Pinned because type 2 picks its text by system version: under 5.x the content expected below
    // would be the IOS5 text instead.
    UIDevice::currentDevice().setSystemVersion("7.0");
    // The title and button are kept as keys and looked up in the loop, which also needs the raw
    // title key. The content is stored already resolved, because type 3's text is a format that
    // must first be filled with the device name.
    struct Case {
        int type;
        const char* title;
        std::string content;
        const char* button;  // null: hidden
    } cases[] = {
        {0, "STRING_NO_PHOTOS", Text("STRING_NO_ITEMS_CAMERA_ROLL"), nullptr},
        {1, "STRING_NO_PERMISSION_TO_USE_PHOTO", Text("STRING_NO_PERMISSION_CONTENT"), "STRING_ALLOW_TO_ACCESS_PHOTOS"},
        {2, "STRING_NO_PERMISSION_TO_USE_PHOTO", Text("STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS6"), nullptr},
        {3, "STRING_NO_PHOTOS", NSString::stringWithFormat(Text("STRING_NO_ITEMS_CLOUD_PHOTO_LIBRARY"), "iPhone"),
         nullptr},
        {5, "STRING_NO_PHOTOS", Text("STRING_NO_ITEMS_PHOTRAIL"), nullptr},
        {6, "STRING_YOU_HAVENT_ENABLE_PHOTRAIL", Text("STRING_NO_ITEMS_PHOTRAIL"), "STRING_ENABLE_PHOTRAIL"},
        {7, "STRING_NO_PHOTOS", Text("STRING_NO_ASSIGNED_MESSAGE"), nullptr},
        {8, "STRING_NO_ONLINE_CONTENT", Text("STRING_NO_ONLINE_CONTENT_DESCRIPTION"), nullptr},
    };
    auto window = harness.makeWindow();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto view = QXPNoItemView::initWithType_setOrientation(c.type, UIInterfaceOrientationPortrait);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->noItemType, c.type);
        // The view's outlets are weak pointers. Locking them once holds the three controls for the
        // rest of the round, and the assertion stops the test before a null one is used.
        auto title = view->noItemsTitle.lock();
        auto content = view->noItemsContent.lock();
        auto button = view->button.lock();
        ASSERT_TRUE(title && content && button);
        // The table's keys resolve to the English texts, never to the keys themselves.
        EXPECT_NE(title->text(), c.title);
        // This equality would also hold if the key were missing from the table, since both sides
        // would then be the bare key. The inequality before it rules that out.
        EXPECT_EQ(title->text(), Text(c.title));
        EXPECT_EQ(content->text(), c.content);
        // Checked in both directions: a situation without a button title must hide the button, and
        // one with a title must show it.
        EXPECT_EQ(button->isHidden(), c.button == nullptr);
        if (c.button) {
            EXPECT_EQ(button->titleForState(UIControlStateNormal), Text(c.button));
        }
        // Every situation shows the picture of the layout.
        auto picture = view->picture.lock();
        ASSERT_TRUE(picture && picture->image());
        EXPECT_EQ(picture->image()->size().width, 96);

        window->addSubview(view);
        harness.settle();
        // Looked up by text through the harness, so the label must be found in the window and not
        // merely be set on the view.
        EXPECT_TRUE(harness.label(title->text()));
        EXPECT_TRUE(harness.label(content->text()));
        // Several situations share the title STRING_NO_PHOTOS. A view left in the window would let
        // the next round find the old label and pass without showing its own.
        view->removeFromSuperview();
    }
    // Unknown types keep the layout's (empty) texts and hidden button; type 4 takes type
    // 3's texts and keeps the layout's button.
    auto odd = QXPNoItemView::initWithType_setOrientation(42, UIInterfaceOrientationPortrait);
    EXPECT_EQ(odd->noItemsTitle.lock()->text(), "");
    EXPECT_TRUE(odd->button.lock()->isHidden());
    auto four = QXPNoItemView::initWithType_setOrientation(4, UIInterfaceOrientationPortrait);
    EXPECT_EQ(four->noItemsTitle.lock()->text(), Text("STRING_NO_PHOTOS"));
    EXPECT_TRUE(four->button.lock()->isHidden());
}

TEST(EmptyState, SystemVersionAndIdiomPickTheirTexts) {
    UITestHarness harness(UITestHarness::Options{UIUserInterfaceIdiomPad, CGSizeMake(768, 1024), 1});
    ui_test::BundleResources resources;
    // The change of text falls between 5.1.1 and 6.0. The three-part versions 5.0.1 and 5.1.1 must
    // still count as version 5.
    struct Case {
        const char* version;
        const char* key;
    } cases[] = {{"5.1", "STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS5"},
                 {"5.0.1", "STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS5"},
                 {"5.1.1", "STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS5"},
                 {"6.0", "STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS6"},
                 {"7.0", "STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS6"}};
    for (const auto& c : cases) {
        // Set before the view is built, as the view takes its texts during init. A fresh view is
        // made for each version.
        UIDevice::currentDevice().setSystemVersion(c.version);
        auto view = QXPNoItemView::initWithType_setOrientation(2, UIInterfaceOrientationPortrait);
        EXPECT_EQ(view->noItemsContent.lock()->text(), Text(c.key)) << c.version;
    }
    UIDevice::currentDevice().setSystemVersion("7.0");
    auto cloud = QXPNoItemView::initWithType_setOrientation(3, UIInterfaceOrientationPortrait);
    EXPECT_EQ(cloud->noItemsContent.lock()->text(),
              NSString::stringWithFormat(Text("STRING_NO_ITEMS_CLOUD_PHOTO_LIBRARY"), "iPad"));
    // If the format lost its placeholder, both sides of the comparison above would still agree.
    // This line proves that the device name really got into the text.
    EXPECT_NE(cloud->noItemsContent.lock()->text().find("iPad"), std::string::npos);
}

TEST(EmptyState, LandscapeOrientationsGetTheLandscapeLayout) {
    UITestHarness harness(UITestHarness::Options{UIUserInterfaceIdiomPad, CGSizeMake(768, 1024), 1});
    ui_test::BundleResources resources;
    // The two layouts are told apart by their width: 480 for landscape and 320 for portrait,
    // whichever way up the device is held.
    struct Case {
        int orientation;
        CGFloat width;
    } cases[] = {{UIInterfaceOrientationLandscapeLeft, 480},
                 {UIInterfaceOrientationLandscapeRight, 480},
                 {UIInterfaceOrientationPortrait, 320},
                 {UIInterfaceOrientationPortraitUpsideDown, 320}};
    for (const auto& c : cases) {
        auto view = QXPNoItemView::initWithType_setOrientation(0, c.orientation);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->frame().size.width, c.width) << c.orientation;
        // The picture stands left of the texts only in landscape.
        bool besides = view->picture.lock()->frame().origin.x + 96 <= view->noItemsTitle.lock()->frame().origin.x;
        // The picture is 96 points wide, so its x plus 96 is its right edge, which must not pass
        // the title's left edge. The comparison is an equivalence, so a portrait layout with the
        // picture beside the title fails too.
        EXPECT_EQ(besides, c.width == 480) << c.orientation;
    }
}

TEST(EmptyState, ButtonTapReportsTheTypeOnce) {
    UITestHarness harness(UITestHarness::Options{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480), 1});
    ui_test::BundleResources resources;
    auto window = harness.makeWindow();
    auto clicks = std::make_shared<Clicks>();
    // These are the two types in the table above that show a button.
    for (int type : {1, 6}) {
        auto view = QXPNoItemView::initWithType_setOrientation(type, UIInterfaceOrientationPortrait);
        view->delegate = clicks;
        // Fills the 480-point screen below the top 20 points: 20 + 460 = 480.
        view->setFrame(CGRectMake(0, 20, 320, 460));
        window->addSubview(view);
        harness.settle();
        auto button = harness.button(Text(type == 1 ? "STRING_ALLOW_TO_ACCESS_PHOTOS" : "STRING_ENABLE_PHOTRAIL"));
        ASSERT_TRUE(button);
        harness.tap(button);
        view->removeFromSuperview();
    }
    EXPECT_EQ(clicks->types, (std::vector<int>{1, 6}));
    // Without a delegate nothing is sent, and nothing breaks.
    auto view = QXPNoItemView::initWithType_setOrientation(1, UIInterfaceOrientationPortrait);
    // Called directly, as the view is in no window and cannot be tapped. The count stays at the
    // two earlier reports.
    view->clickButton();
    EXPECT_EQ(clicks->types.size(), 2u);
}

// A list with the header above its first row, as the list screens set it up: the owner
// forwards the scroll calls and answers "loading" with its own flag.
struct List : UITableViewDataSource, UITableViewDelegate, QXPRefreshTableHeaderDelegate {
    int numberOfSectionsInTableView(UITableView*) override { return 1; }
    int tableView_numberOfRowsInSection(UITableView*, int) override { return 30; }
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath) override {
        return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "row");
    }
    void scrollViewDidScroll(UIScrollView* s) override {
        // The table gets this object as its delegate before the header is made, so a scroll call
        // that comes in between finds no header.
        if (header) header->refreshScrollViewDidScroll(s);
    }
    void scrollViewDidEndDragging_willDecelerate(UIScrollView* s, bool) override {
        if (header) header->refreshScrollViewDidEndDragging(s);
    }
    // Raises the flag that the header then reads back as "loading". Nothing here lowers it: a test
    // that wants loading to end must clear it and tell the header itself.
    void refreshTableHeaderDidTriggerRefresh(QXPRefreshTableHeaderView*) override {
        ++refreshes;
        reloading = true;
    }
    bool refreshTableHeaderDataSourceIsLoading(QXPRefreshTableHeaderView*) override { return reloading; }

    std::shared_ptr<QXPRefreshTableHeaderView> header;
    int refreshes = 0;
    bool reloading = false;
};

// Builds a table below the top 20 points of the screen, with the header inside it, and settles it
// at rest. Touches reach the header by way of the table's scroll calls and List, so the tests
// exercise the same path as a list screen.
struct ListScreen {
    explicit ListScreen(UIUserInterfaceIdiom idiom = UIUserInterfaceIdiomPhone, CGSize size = CGSizeMake(320, 480))
        : harness(UITestHarness::Options{idiom, size, 1}) {
        window = harness.makeWindow();
        table = std::make_shared<UITableView>(CGRectMake(0, 20, size.width, size.height - 20));
        table->setDataSource(list);
        table->setDelegate(list);
        // The height passed is zero because the header sets its own height and places itself above
        // the first row. The width is what it takes from here.
        list->header = QXPRefreshTableHeaderView::initWithFrame(CGRectMake(0, 0, size.width, 0));
        list->header->delegate = list;
        table->addSubview(list->header);
        window->addSubview(table);
        table->reloadData();
        harness.settle();
    }
    // Pulls the list `fingerPoints` down (the content follows at half speed beyond the
    // top) and lets go after a pause, so the release carries no speed.
    void pull(CGFloat fingerPoints) {
        const CGPoint from = CGPointMake(160, 100);
        harness.touchDown(from);
        // Ten moves of 0.02 s each, the last ending exactly on the full distance. With 130 points
        // the finger goes to 113, 126 and so on up to 230, where it is also released, so letting
        // go adds no further pull.
        for (int i = 1; i <= 10; ++i) {
            harness.advance(0.02);
            harness.touchMove(CGPointMake(160, 100 + fingerPoints * i / 10));
        }
        harness.advance(0.2);
        harness.touchUp(CGPointMake(160, 100 + fingerPoints));
    }
    // Members are built in this order and destroyed in reverse. The harness therefore exists
    // before the window and table and outlives them, and the list is ready when the constructor
    // body hands it to the table.
    UITestHarness harness;
    ui_test::BundleResources resources;
    UIWindowPtr window;
    std::shared_ptr<List> list = std::make_shared<List>();
    std::shared_ptr<UITableView> table;
};

TEST(RefreshHeader, BuildsAboveTheFirstRow) {
    for (auto idiom : {UIUserInterfaceIdiomPhone, UIUserInterfaceIdiomPad}) {
        const bool tablet = idiom == UIUserInterfaceIdiomPad;
        ListScreen s(idiom, tablet ? CGSizeMake(768, 1024) : CGSizeMake(320, 480));
        auto& h = *s.list->header;
        const CGFloat H = tablet ? 400 : 200, W = tablet ? 768 : 320;
        // The header's bottom edge lies at 0, where the rows begin, so it is out of sight until
        // the list is pulled down.
        EXPECT_TRUE(CGRectEqualToRect(h.frame(), CGRectMake(0, -H, W, H)));
        EXPECT_TRUE(CGRectEqualToRect(h._statusLabel->frame(), CGRectMake(60, H - 44, 260, 44)));
        EXPECT_EQ(h._statusLabel->frame().origin.y, tablet ? 356 : 156);
        EXPECT_TRUE(CGRectEqualToRect(h._arrowImage->frame(), CGRectMake(10, H - 44, 44, 44)));
        // The spinner is centred on the arrow's height: H - 32 + 10 and H - 44 + 22 both give H -
        // 22.
        EXPECT_TRUE(CGRectEqualToRect(h._activityView->frame(), CGRectMake(20, H - 32, 20, 20)));
        EXPECT_EQ(h.state(), QXPRefreshTableHeaderView::kNormal);
        EXPECT_EQ(h._statusLabel->text(), Text("STRING_PULL_DOWN_TO_REFRESH"));
        EXPECT_EQ(h._arrowImage->image(), UIImage::imageNamed("ic_pull down"));
        // Needed beside the comparison above, which would also hold if the art were missing and
        // both images were null.
        ASSERT_TRUE(h._arrowImage->image());
        EXPECT_FALSE(h._activityView->isAnimating());
    }
}

// The pull is half the finger's travel, so 128 and 130 points give 64 and 65 and test both sides
// of the threshold.
TEST(RefreshHeader, ReleasingAtSixtyFiveTriggersAndAtSixtyFourDoesNot) {
    ListScreen s;
    auto& h = *s.list->header;
    // 128 points of finger: 64 of pull. Past the threshold never, so no refresh.
    s.pull(128);
    EXPECT_EQ(s.list->refreshes, 0);
    EXPECT_EQ(h.state(), QXPRefreshTableHeaderView::kNormal);
    // Lets the list spring back to the top. The second pull must start from rest, or its 130
    // points would not come to exactly 65.
    s.harness.advance(1);
    EXPECT_DOUBLE_EQ(s.table->contentOffset().y, 0);

    // 130 points: exactly 65 of pull, which is enough on release.
    s.pull(130);
    EXPECT_EQ(s.list->refreshes, 1);
    EXPECT_EQ(h.state(), QXPRefreshTableHeaderView::kLoading);
    EXPECT_EQ(h._statusLabel->text(), Text("STRING_LOADING"));
    EXPECT_TRUE(h._arrowImage->isHidden());
    EXPECT_TRUE(h._activityView->isAnimating());
    EXPECT_EQ(s.table->contentInset().top, 60);
    // The header's lowest 60 points stay in view once the list settled.
    s.harness.advance(1);
    // With a top inset of 60 the list rests at -60 and not at 0, which keeps the loading row
    // visible.
    EXPECT_DOUBLE_EQ(s.table->contentOffset().y, -60);
    // Converting to a null view gives window coordinates. The header is 200 high on a phone, so
    // its top at -120 puts its bottom at 80: the table's top at 20 plus the 60 points in view.
    EXPECT_EQ(s.list->header->convertRect_toView(s.list->header->bounds(), nullptr).origin.y + 200, 20 + 60);

    // Pulling again while loading asks for nothing.
    s.pull(200);
    EXPECT_EQ(s.list->refreshes, 1);
    EXPECT_EQ(h.state(), QXPRefreshTableHeaderView::kLoading);

    // Loading finished: the list goes back over 0.3 s and the header is normal again.
    s.harness.advance(1);
    // The owner clears its own flag before it tells the header, because the header goes by that
    // answer and would otherwise still hear that loading is under way.
    s.list->reloading = false;
    h.refreshScrollViewDataSourceDidFinishedLoading(s.table.get());
    EXPECT_EQ(h.state(), QXPRefreshTableHeaderView::kNormal);
    EXPECT_EQ(s.table->contentInset().top, 0);
    // Half of the 0.3 s. The inset is already 0 by now, so the position on screen is read from the
    // presentation layer, which must be strictly between the start and the end.
    s.harness.advance(0.15);
    CGFloat midway = s.table->layer()->presentationLayer().bounds.origin.y;
    EXPECT_LT(midway, 0);
    EXPECT_GT(midway, -60);
    // Brings the total to 0.35 s, just past the end of the animation.
    s.harness.advance(0.2);
    EXPECT_DOUBLE_EQ(s.table->layer()->presentationLayer().bounds.origin.y, 0);
    EXPECT_DOUBLE_EQ(s.table->contentOffset().y, 0);
}

TEST(RefreshHeader, StatesFollowThePullWhileDragging) {
    ListScreen s;
    auto& h = *s.list->header;
    // The finger stays down through the whole test, because the state between pulling and release
    // can be read only in mid-drag. ListScreen's pull() would let go.
    s.harness.touchDown(CGPointMake(160, 100));
    auto moveTo = [&](CGFloat finger) {
        s.harness.advance(0.02);
        s.harness.touchMove(CGPointMake(160, 100 + finger));
    };
    for (CGFloat f = 10; f <= 140; f += 10) moveTo(f);  // 70 points of pull
    EXPECT_EQ(h.state(), QXPRefreshTableHeaderView::kPulling);
    EXPECT_EQ(h._statusLabel->text(), Text("STRING_RELEASE_DOWN_TO_REFRESH"));
    EXPECT_EQ(h._arrowImage->image(), UIImage::imageNamed("ic_release"));
    moveTo(120);  // 60 points: back above the threshold
    EXPECT_EQ(h.state(), QXPRefreshTableHeaderView::kNormal);
    EXPECT_EQ(h._arrowImage->image(), UIImage::imageNamed("ic_pull down"));
    // While the owner reports loading, pulling changes nothing.
    s.list->reloading = true;
    // 80 points of pull, well past the 65 that would otherwise switch the header to pulling.
    moveTo(160);
    EXPECT_EQ(h.state(), QXPRefreshTableHeaderView::kNormal);
    // Released where the last move ended, still 80 points down. The pull is far enough for a
    // refresh, so the owner's flag is what holds it back.
    s.harness.touchUp(CGPointMake(160, 260));
    EXPECT_EQ(s.list->refreshes, 0);
    s.harness.advance(1);
}

TEST(RefreshHeader, LoadingKeepsTheInsetBetweenZeroAndSixty) {
    ListScreen s;
    auto& h = *s.list->header;
    // 70 points of pull, enough to start loading. The list never clears its flag here, so the
    // header stays in that state for all the cases.
    s.pull(140);
    ASSERT_EQ(h.state(), QXPRefreshTableHeaderView::kLoading);
    s.harness.advance(1);
    struct Case {
        CGFloat offset, inset;
    } cases[] = {{-100, 60}, {-30, 30}, {-60, 60}, {0, 0}, {50, 0}};
    // Setting the offset sends a scroll call through List to the header, which makes the top inset
    // the negated offset held between 0 and 60: -100 gives 100, cut to 60; -30 gives 30; 50 gives
    // -50, raised to 0.
    for (const auto& c : cases) {
        s.table->setContentOffset(CGPointMake(0, c.offset));
        EXPECT_EQ(s.table->contentInset().top, c.inset) << c.offset;
        // The other three sides must stay at zero, as the header adjusts the top alone.
        EXPECT_EQ(s.table->contentInset().left + s.table->contentInset().bottom + s.table->contentInset().right, 0);
    }
}

}  // namespace
