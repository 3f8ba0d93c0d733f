// The viewer's paging, page loading, chrome and rotation, offscreen on the phone (320 x 480)
// over Photrail items whose files are real JPEGs in a temporary folder (the viewer's unit
// fixture): the photo manager makes their thumbnails from the files. The full-screen
// pictures come through a source of the test's own that holds every request until the
// test answers it: only so can an answer arrive after the user moved on, at a moment the
// test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <filesystem>
#include <set>

#include "dispatch/clock.h"
#include "foundation/UIDevice.h"
#include "viewer_unit_fixture.h"

namespace {

// A still picture of one colour.
UIImagePtr Plain(int width, int height, uint32_t rgb) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = (rgb >> 16) & 0xFF, px[i + 1] = (rgb >> 8) & 0xFF, px[i + 2] = rgb & 0xFF, px[i + 3] = 0xFF;
    }
    return UIImage::imageWithCGImage(CGImageCreateWithRGBA(px.data(), width, height, static_cast<size_t>(width) * 4));
}

using zqe_viewer_unit::HeldImageSource;

class ViewerPagingTest : public zqe_viewer_unit::ViewerUnitTest {
protected:
    std::shared_ptr<QXPPhotoImageSource> PageImageSource() override { return held_; }

    // The indexes whose slot holds a page, and the pages among the paging view's subviews.
    std::set<int32_t> Loaded() const {
        std::set<int32_t> out;
        const auto& slots = viewer_->photoViews();
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i]) out.insert(static_cast<int32_t>(i));
        return out;
    }
    std::set<int32_t> PagesOnScreen() const {
        std::set<int32_t> out;
        for (const auto& v : viewer_->scrollView()->subviews())
            if (auto page = std::dynamic_pointer_cast<QXPPhotoView>(v)) out.insert(page->index());
        return out;
    }
    CGSize ShownSize(int32_t index) const {
        auto page = viewer_->photoViews().at(static_cast<size_t>(index));
        if (!page || !page->imageView()->image()) return CGSizeMake(-1, -1);
        return page->imageView()->image()->size();
    }

    std::shared_ptr<HeldImageSource> held_ = std::make_shared<HeldImageSource>();
};

TEST_F(ViewerPagingTest, ThePagesLoadedAreTheCurrentItemAndItsNeighboursOnly) {
    Open(Items(11), 0);
    EXPECT_EQ(Loaded(), (std::set<int32_t>{0, 1}));
    EXPECT_EQ(PagesOnScreen(), Loaded());

    // Item i stands at position count - 1 - i: item 0 rightmost, in a 330-point slot with
    // 5 points on either side.
    const CGFloat w = viewer_->scrollView()->bounds().size.width;
    EXPECT_EQ(w, 330);
    EXPECT_TRUE(CGRectEqualToRect(viewer_->photoViews()[0]->frame(), CGRectMake(w * 10 + 5, 0, 320, 480)));
    EXPECT_TRUE(CGRectEqualToRect(viewer_->photoViews()[1]->frame(), CGRectMake(w * 9 + 5, 0, 320, 480)));
    EXPECT_EQ(viewer_->scrollView()->contentOffset().x, w * 10);

    struct Step {
        int32_t to;
        std::set<int32_t> loaded;
    };
    for (const Step& s : std::vector<Step>{{5, {4, 5, 6}}, {10, {9, 10}}, {3, {2, 3, 4}}, {0, {0, 1}}}) {
        SCOPED_TRACE(s.to);
        viewer_->setCurrentDisplayIndex(s.to);
        EXPECT_EQ(Loaded(), s.loaded);
        EXPECT_EQ(PagesOnScreen(), s.loaded);
    }

    // 5 to 6: 4 goes, 7 comes, and the pages of 5 and 6 are the same pages as before.
    viewer_->setCurrentDisplayIndex(5);
    auto five = viewer_->photoViews()[5];
    auto six = viewer_->photoViews()[6];
    viewer_->setCurrentDisplayIndex(6);
    EXPECT_EQ(Loaded(), (std::set<int32_t>{5, 6, 7}));
    EXPECT_EQ(viewer_->photoViews()[5], five);
    EXPECT_EQ(viewer_->photoViews()[6], six);

    // The thumbnails came from the items' files (200 x 150, kept in proportion).
    ASSERT_TRUE(RunUntil([&] { return ShownSize(7).width > 0; }));
    EXPECT_NEAR(ShownSize(7).width / ShownSize(7).height, 200.0 / 150.0, 0.02);
}

TEST_F(ViewerPagingTest, TheTitleCountsPositionsFromTheRight) {
    struct Case {
        int count;
        int32_t index;
        const char* title;
    };
    for (const Case& c : std::vector<Case>{{10, 0, "10 / 10"}, {10, 9, "1 / 10"}, {5, 0, "5 / 5"}, {5, 4, "1 / 5"}}) {
        SCOPED_TRACE(c.title);
        Open(Items(c.count), c.index);
        EXPECT_EQ(viewer_->navigationItem()->title(), c.title);
    }
}

// A swipe changes the item when the offset passes the middle of the next page; a pull
// past either end stays on the first or the last item.
TEST_F(ViewerPagingTest, TheOffsetPicksThePageWhoseMiddleWasPassedAndStaysInsideTheList) {
    Open(Items(4), 0);
    auto scroll = viewer_->scrollView();
    const CGFloat w = scroll->bounds().size.width;
    struct Case {
        CGFloat x;
        int32_t index;
    };
    // Positions 0 (item 3, leftmost) ... 3 (item 0, rightmost).
    for (const Case& c : std::vector<Case>{{3 * w, 0},
                                           {2.6 * w, 0},
                                           {2.4 * w, 1},
                                           {0, 3},
                                           {-0.7 * w, 3},  // pulled past the left end
                                           {-2.5 * w, 3},
                                           {3.7 * w, 0},  // pulled past the right end
                                           {5.2 * w, 0}}) {
        SCOPED_TRACE(c.x);
        scroll->setContentOffset(CGPointMake(c.x, 0));
        harness_->settle();
        EXPECT_EQ(viewer_->currentIndex(), c.index);
        EXPECT_EQ(Loaded().count(c.index), 1u);
    }
}

TEST_F(ViewerPagingTest, AFullScreenAnswerAfterTwoPageChangesIsDroppedAndANeighboursIsShown) {
    Open(Items(11), 5);
    // The current item is asked first, then the one before, then the one after.
    ASSERT_TRUE(RunUntil([&] { return held_->codes().size() >= 3; }));
    EXPECT_EQ(held_->codes(), (std::vector<int32_t>{5, 4, 6}));
    auto oldFive = viewer_->photoViews()[5];

    viewer_->setCurrentDisplayIndex(6);
    viewer_->setCurrentDisplayIndex(7);
    ASSERT_TRUE(RunUntil([&] { return held_->asked(7) && held_->asked(8); }));
    ASSERT_EQ(Loaded(), (std::set<int32_t>{6, 7, 8}));

    // The answers arrive on another thread, the stale one for 5 first.
    const UIImagePtr picture5 = Plain(64, 48, 0xCC2020);
    const UIImagePtr picture6 = Plain(72, 40, 0x20CC20);
    const UIImagePtr picture7 = Plain(80, 60, 0x2020CC);
    std::thread late([&] {
        held_->answer(5, picture5);
        held_->answer(6, picture6);
        held_->answer(7, picture7);
    });
    late.join();
    ASSERT_TRUE(RunUntil([&] { return ShownSize(7).width == 80 && ShownSize(6).width == 72; }));
    EXPECT_EQ(ShownSize(6).height, 40);
    EXPECT_EQ(ShownSize(7).height, 60);
    // The page that showed 5 left the paging view and never got 5's picture.
    EXPECT_EQ(viewer_->photoViews()[5], nullptr);
    EXPECT_EQ(oldFive->superview(), nullptr);
    EXPECT_NE(oldFive->imageView()->image() ? oldFive->imageView()->image()->size().width : -1, 64);
    // With its picture in, the current page zooms and serves double taps.
    EXPECT_TRUE(viewer_->photoViews()[7]->responseTouchEvent());
}

TEST_F(ViewerPagingTest, TheBarsFadeFiveSecondsAfterTheyCameBackAndATapHidesThemAtOnce) {
    Open(Items(3), 1);
    auto bar = navigation_->navigationBar();
    ASSERT_FALSE(navigation_->isNavigationBarHidden());
    // Shown on appearing, the bars stay until a tap: no timer yet.
    harness_->advance(6.0);
    EXPECT_FALSE(navigation_->isNavigationBarHidden());

    // A tap hides them over 0.4 s.
    viewer_->toggleChromeDisplay();
    harness_->advance(0.2);
    EXPECT_FALSE(navigation_->isNavigationBarHidden());
    EXPECT_LT(bar->alpha(), 1.0);
    harness_->advance(0.3);
    EXPECT_TRUE(navigation_->isNavigationBarHidden());
    EXPECT_TRUE(navigation_->isToolbarHidden());
    EXPECT_TRUE(UIApplication::sharedApplication().isStatusBarHidden());

    // The next tap brings them back over 0.4 s; 5.0 s after they are back they fade by
    // themselves, again over 0.4 s.
    viewer_->toggleChromeDisplay();
    harness_->advance(0.4);
    EXPECT_FALSE(navigation_->isNavigationBarHidden());
    EXPECT_EQ(bar->alpha(), 1.0);
    EXPECT_FALSE(UIApplication::sharedApplication().isStatusBarHidden());
    ASSERT_TRUE(viewer_->chromeHideTimer());
    harness_->advance(4.9);
    EXPECT_FALSE(navigation_->isNavigationBarHidden());
    EXPECT_EQ(bar->alpha(), 1.0);
    harness_->advance(0.2);  // the timer fired: the fade runs
    EXPECT_LT(bar->alpha(), 1.0);
    harness_->advance(0.4);
    EXPECT_TRUE(navigation_->isNavigationBarHidden());
    EXPECT_FALSE(viewer_->chromeHideTimer());

    // A cancelled timer hides nothing.
    viewer_->toggleChromeDisplay();
    harness_->advance(0.4);
    ASSERT_TRUE(viewer_->chromeHideTimer());
    viewer_->cancelChromeDisplayTimer();
    EXPECT_FALSE(viewer_->chromeHideTimer());
    harness_->advance(6.0);
    EXPECT_FALSE(navigation_->isNavigationBarHidden());
}

TEST_F(ViewerPagingTest, ARotationKeepsThePageAndTheFractionScrolledIntoIt) {
    Open(Items(6), 2);
    auto scroll = viewer_->scrollView();
    // Offsets in page widths: on a page, between two pages, bounced past the first page.
    for (CGFloat at : {3.0, 3.25, -0.3}) {
        SCOPED_TRACE(at);
        const CGFloat w = scroll->bounds().size.width;
        EXPECT_EQ(w, 330);
        scroll->setContentOffset(CGPointMake(at * w, 0));
        harness_->settle();
        harness_->rotate(UIInterfaceOrientationLandscapeLeft);
        harness_->advance(1.0);
        EXPECT_EQ(viewer_->firstVisiblePageIndexBeforeRotation(), at >= 0 ? static_cast<int32_t>(std::floor(at)) : 0);
        EXPECT_NEAR(viewer_->percentScrolledIntoFirstVisiblePage(), at >= 0 ? at - std::floor(at) : at, 1e-5);
        const CGFloat wide = scroll->bounds().size.width;
        EXPECT_EQ(wide, 480 + 10);
        EXPECT_NEAR(scroll->contentOffset().x, at * wide, 0.5);
        EXPECT_TRUE(scroll->isScrollEnabled());
        EXPECT_EQ(scroll->contentSize().width, 6 * wide);
        // Every loaded page stands in its slot of the new width, 5 points in.
        int loaded = 0;
        for (const auto& page : viewer_->photoViews()) {
            if (!page) continue;
            ++loaded;
            const int32_t position = 5 - page->index();
            EXPECT_TRUE(CGRectEqualToRect(page->frame(), CGRectMake(wide * position + 5, 0, wide - 10, 320)))
                << page->index();
        }
        EXPECT_GE(loaded, 2);
        harness_->rotate(UIInterfaceOrientationPortrait);
        harness_->advance(1.0);
        EXPECT_EQ(scroll->bounds().size.width, 330);
        EXPECT_NEAR(scroll->contentOffset().x, at * 330, 0.5);
    }
}

}  // namespace

#if defined(ZQE_SCREENS_ART) && defined(ZQE_SCREENS_PROBE)
#include "probe_comparison.h"
#include "viewer_scene.h"

namespace {

// The window host's own screenshot of the viewer on a real X server matches the offscreen
// snapshot of the same scene.
TEST(ViewerHostXvfb, TheHostScreenshotOfTheViewerMatchesTheOffscreenSnapshot) {
    if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
    zqe_test::TempDir dir("viewer_xvfb");
    const std::string expected = dir.sub("offscreen.png"), actual = dir.sub("window.png");
    ASSERT_NO_FATAL_FAILURE(screens_probe_test::WriteOffscreenSnapshot(
        dir.sub("offscreen"), expected, [](const std::string& folder) { return viewer_test::ViewerScene_Show(folder); },
        [](const auto& scene) { return viewer_test::ViewerScene_Ready(scene); }, [](const auto&) { return std::string(); },
        [](auto& scene) { viewer_test::ViewerScene_End(scene); }));
    screens_probe_test::ExpectProbeScreenshotMatches("viewer", dir.sub("window"), expected, actual, 3, "VIEWER_KEEP_SHOTS",
                                                     "viewer");
}

}  // namespace
#endif

namespace {

// The tablet as the window host starts it: landscape (1024 x 768 on the screen) from the
// first moment.
class ViewerTabletPagingTest : public zqe_viewer_unit::ViewerUnitTest {
protected:
    bool Tablet() const override { return true; }
    int StartOrientation() const override { return UIInterfaceOrientationLandscapeLeft; }
};

// A finger dragged from the right of the page to its left pages on to the next photo, as
// it does on the phone, and the bars stay as they were (the drag is no tap).
TEST_F(ViewerTabletPagingTest, ASwipeToTheLeftPagesOnInLandscape) {
    Open(Items(3), 2);
    ASSERT_EQ(viewer_->navigationItem()->title(), "1 / 3");
    auto root = viewer_->view();
    ASSERT_EQ(root->bounds().size.width, 1024);
    const bool barsHidden = navigation_->isNavigationBarHidden();
    // The drag in the interface's points, handed to the harness in the screen's.
    harness_->drag(root->convertPoint_toView(CGPointMake(768, 384), nullptr),
                   root->convertPoint_toView(CGPointMake(128, 384), nullptr));
    harness_->advance(1.0);
    EXPECT_EQ(viewer_->currentIndex(), 1);
    EXPECT_EQ(viewer_->navigationItem()->title(), "2 / 3");
    EXPECT_EQ(navigation_->isNavigationBarHidden(), barsHidden);
}

// A long session opens the viewer, pages through it and leaves it again and again: after
// the first time (which fills the thumbnail ring) each visit leaves as many views and
// bitmaps as there were before it, and the viewer itself goes.
TEST_F(ViewerTabletPagingTest, EachVisitToTheViewerLeavesNoViewOrBitmapBehind) {
    source_->arm(Plain(120, 90, 0x3060C0));
    constexpr int kItems = 30;
    auto items = Items(kItems);
    struct Counts {
        long views, bitmaps;
    };
    std::vector<Counts> after;
    std::weak_ptr<QXPPhotoViewerViewController> left;
    for (int visit = 0; visit < 4; ++visit) {
        SCOPED_TRACE(visit);
        Open(items, 0);
        auto scroll = viewer_->scrollView();
        for (int i = 1; i < kItems; ++i) {
            scroll->setContentOffset(CGPointMake(scroll->bounds().size.width * (kItems - 1 - i), 0));
            harness_->advance(0.05);
        }
        ASSERT_TRUE(CurrentPageShowsAPicture());
        ASSERT_EQ(viewer_->currentIndex(), kItems - 1);
        harness_->rotate(UIInterfaceOrientationPortrait);
        harness_->advance(0.5);
        harness_->rotate(UIInterfaceOrientationLandscapeLeft);
        harness_->advance(0.5);
        left = viewer_;
        navigation_->popViewControllerAnimated(false);
        viewer_.reset();
        ASSERT_TRUE(RunUntil([&] { return Dispatch_DrainMainQueue() == 0 && left.expired(); }));
        after.push_back({UIKit_LiveViewCount(), CGImage_LiveCount()});
    }
    for (size_t i = 1; i < after.size(); ++i) {
        EXPECT_EQ(after[i].views, after[0].views) << "visit " << i;
        EXPECT_EQ(after[i].bitmaps, after[0].bitmaps) << "visit " << i;
    }
}

}  // namespace
