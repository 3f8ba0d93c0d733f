// The viewer over the PC's ten photos and its video, against the daemon in process, the
// loopback cloud and the PC stand-in: the title of the first item, the pages loaded while
// paging, and on a PC photo the picture the PC serves, fitted and centred
// in its page under the bars, pixel for pixel where the snapshot is sampled.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "uikit/UIImage.h"
#include "viewer_flow_fixture.h"

namespace {

using zqe_viewer_test::kPcPhotoCount;

class ViewerPagingFlowTest : public zqe_viewer_test::ViewerFlowTest {
protected:
    std::set<int32_t> Loaded() const {
        std::set<int32_t> out;
        const auto& slots = viewer_->photoViews();
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i]) out.insert(static_cast<int32_t>(i));
        return out;
    }
    // The current page shows the full-screen picture the PC served for it (the page
    // zooms and serves double taps from then on).
    bool ShowsFullScreenPicture() const {
        auto page = viewer_->getCurrentPhotoView();
        return page && page->imageView()->image() && page->responseTouchEvent();
    }
    CGRect OnScreen(const UIViewPtr& view) const { return view->convertRect_toView(view->bounds(), nullptr); }
};

TEST_F(ViewerPagingFlowTest, OpensOnTheFirstPcPhotoWithItsTitleAndPages) {
    OpenViewer(Source(false), 0);
    EXPECT_EQ(viewer_->navigationItem()->title(), "10 / 10");
    EXPECT_EQ(Loaded(), (std::set<int32_t>{0, 1}));
    ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); })) << "the PC's picture did not arrive";

    // The next item, as a swipe makes it current: its neighbours load, item 0 stays.
    viewer_->setCurrentDisplayIndex(1);
    viewer_->updateUILayout();
    EXPECT_EQ(Loaded(), (std::set<int32_t>{0, 1, 2}));
    EXPECT_EQ(viewer_->navigationItem()->title(), "9 / 10");
    ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); }));
}

TEST_F(ViewerPagingFlowTest, APcPhotoIsFittedAndCentredUnderTheBarsAsThePcServesIt) {
    OpenViewer(Source(true), 3);
    ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); })) << "the PC's picture did not arrive";
    Harness().settle();
    auto page = viewer_->getCurrentPhotoView();
    ASSERT_TRUE(page);

    // The page fills the screen; the picture (4:3) fits the width: 320 x 240, centred.
    EXPECT_TRUE(CGRectEqualToRect(OnScreen(page), CGRectMake(0, 0, 320, 480)));
    const CGSize shown = page->imageView()->image()->size();
    EXPECT_NEAR(page->zoomScale(), 320.0 / shown.width, 1e-6);
    EXPECT_NEAR(page->maximumZoomScale(), 3.0, 1e-6);
    const CGRect picture = OnScreen(page->imageView());
    EXPECT_TRUE(CGRectEqualToRect(picture, CGRectMake(0, 120, 320, 240)))
        << picture.origin.x << "," << picture.origin.y << " " << picture.size.width << "x" << picture.size.height;

    // The bars: the navigation bar under the status bar, the toolbar at the bottom edge,
    // both across the screen and over the page.
    auto nav = navigation_->navigationBar();
    auto toolbar = navigation_->toolbar();
    EXPECT_FALSE(navigation_->isToolbarHidden());
    EXPECT_TRUE(CGRectEqualToRect(OnScreen(nav), CGRectMake(0, 20, 320, 44)));
    const CGRect bottom = OnScreen(toolbar);
    EXPECT_EQ(bottom.origin.x, 0);
    EXPECT_EQ(bottom.size.width, 320);
    EXPECT_EQ(bottom.origin.y + bottom.size.height, 480);
    EXPECT_EQ(viewer_->toolbarItems().size(), 7u);

    // Pixels of the snapshot inside the picture, clear of the bars, against the PC's file
    // decoded and scaled there (2 x 2 pixels of the file make one point; the PC serves a
    // smaller copy for the screen, which the page enlarges to fit).
    const std::string bytes = PcFileBytes(viewer_->getCurrentPhoto());
    ASSERT_FALSE(bytes.empty());
    auto file = UIImage::imageWithData(NSData{bytes});
    ASSERT_TRUE(file);
    ASSERT_EQ(CGImageGetWidth(file->CGImage()), 640u);
    Snapshot shot = Harness().snapshot();
    ASSERT_FALSE(shot.isNull());
    shot.writePNG(files_.sub("viewer_pc_photo.png"));
    struct Named {
        const char* name;
        CGPoint at;
    };
    for (const Named& n : std::vector<Named>{{"left middle", {40.5, 240.5}},
                                             {"centre", {160.5, 240.5}},
                                             {"right middle", {280.5, 240.5}},
                                             {"upper quarter", {120.5, 180.5}},
                                             {"lower quarter", {200.5, 300.5}}}) {
        SCOPED_TRACE(n.name);
        const int px = static_cast<int>(std::floor(n.at.x)) * 2, py = static_cast<int>(std::floor(n.at.y) - 120) * 2;
        int r = 0, g = 0;
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
                const uint32_t argb = file->CGImage()->pixelAt(px + dx, py + dy);
                r += (argb >> 16) & 0xFF;
                g += (argb >> 8) & 0xFF;
            }
        EXPECT_NEAR(shot.redAt(n.at), r / 4.0, 8);
        EXPECT_NEAR(shot.greenAt(n.at), g / 4.0, 8);
    }
    // Above and below the picture the page is black.
    for (CGPoint black : {CGPointMake(160, 100), CGPointMake(160, 400)}) {
        EXPECT_LT(shot.redAt(black) + shot.greenAt(black) + shot.blueAt(black), 12) << black.y;
    }
}

}  // namespace
