// The viewer over the PC's ten photos and its video, against the daemon in process, the
// loopback cloud and the PC stand-in: the title of the first item, the pages loaded while
// paging, and on a PC photo, on the phone and on the tablet, the picture the PC serves,
// fitted and centred in its page under the bars, pixel for pixel where the snapshot is
// sampled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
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

    // 5 to 6: 4 goes, 7 comes, and the PC's picture of 6 arrives.
    viewer_->setCurrentDisplayIndex(5);
    EXPECT_EQ(Loaded(), (std::set<int32_t>{4, 5, 6}));
    viewer_->setCurrentDisplayIndex(6);
    viewer_->updateUILayout();
    EXPECT_EQ(Loaded(), (std::set<int32_t>{5, 6, 7}));
    EXPECT_EQ(viewer_->navigationItem()->title(), "4 / 10");
    ASSERT_TRUE(RunUntil([&] { return ShowsFullScreenPicture(); }));
}

// One idiom's screen: where the PC photo (4:3) stands once fitted, how far it may zoom,
// and where the bars are.
struct FittedCase {
    const char* name;
    bool tablet;
    CGSize screen;
    CGRect picture;  // on screen
    double greatestZoom;
    bool toolbar;  // the phone's toolbar; the tablet has its items in the navigation bar
};
void PrintTo(const FittedCase& c, std::ostream* out) { *out << c.name; }

class ViewerFittedFlowTest : public zqe_viewer_test::ViewerFlowTest, public ::testing::WithParamInterface<FittedCase> {
protected:
    bool Tablet() const override { return GetParam().tablet; }
    CGRect OnScreen(const UIViewPtr& view) const { return view->convertRect_toView(view->bounds(), nullptr); }
};

TEST_P(ViewerFittedFlowTest, APcPhotoIsFittedAndCentredUnderTheBarsAsThePcServesIt) {
    const FittedCase& c = GetParam();
    OpenViewer(Source(true), 3);
    ASSERT_TRUE(RunUntil([&] {
        auto page = viewer_->getCurrentPhotoView();
        return page && page->imageView()->image() && page->responseTouchEvent();
    })) << "the PC's picture did not arrive";
    Harness().settle();
    auto page = viewer_->getCurrentPhotoView();
    ASSERT_TRUE(page);

    // The page fills the screen; the PC serves the picture fitted within the size the
    // app asks for (here the whole file, which fits it), which the page fits to the
    // screen, enlarged no further than its greatest zoom, and centres.
    EXPECT_TRUE(CGRectEqualToRect(OnScreen(page), CGRectMake(0, 0, c.screen.width, c.screen.height)));
    const CGSize shown = page->imageView()->image()->size();
    EXPECT_NEAR(page->zoomScale(), c.picture.size.width / shown.width, 1e-6);
    EXPECT_NEAR(page->maximumZoomScale(), c.greatestZoom, 1e-6);
    const CGRect picture = OnScreen(page->imageView());
    EXPECT_TRUE(CGRectEqualToRect(picture, c.picture))
        << picture.origin.x << "," << picture.origin.y << " " << picture.size.width << "x" << picture.size.height;

    // The bars: the navigation bar under the status bar across the screen; on the phone
    // the toolbar at the bottom edge, on the tablet the strip along it.
    auto nav = navigation_->navigationBar();
    EXPECT_TRUE(CGRectEqualToRect(OnScreen(nav), CGRectMake(0, 20, c.screen.width, 44)));
    EXPECT_EQ(navigation_->isToolbarHidden(), !c.toolbar);
    if (c.toolbar) {
        const CGRect bottom = OnScreen(navigation_->toolbar());
        EXPECT_EQ(bottom.origin.x, 0);
        EXPECT_EQ(bottom.size.width, c.screen.width);
        EXPECT_EQ(bottom.origin.y + bottom.size.height, c.screen.height);
        EXPECT_EQ(viewer_->toolbarItems().size(), 7u);
    } else {
        auto strip = viewer_->thumbnailListTableViewOnIPad();
        ASSERT_TRUE(strip);
        EXPECT_TRUE(CGRectEqualToRect(OnScreen(strip), CGRectMake(15, c.screen.height - 52, c.screen.width - 30, 50)));
    }

    // Pixels of the snapshot inside the picture, clear of the bars, against the PC's file
    // decoded and averaged over the part of it that one point shows.
    const std::string bytes = PcFileBytes(viewer_->getCurrentPhoto());
    ASSERT_FALSE(bytes.empty());
    auto file = UIImage::imageWithData(NSData{bytes});
    ASSERT_TRUE(file);
    const size_t fileWidth = CGImageGetWidth(file->CGImage());
    ASSERT_EQ(fileWidth, 640u);
    const double perPoint = fileWidth / c.picture.size.width;
    Snapshot shot = Harness().snapshot();
    ASSERT_FALSE(shot.isNull());
    shot.writePNG(files_.sub(std::string("viewer_pc_photo_") + c.name + ".png"));
    struct Named {
        const char* name;
        double fx, fy;  // within the picture
    };
    for (const Named& n : std::vector<Named>{{"left middle", 0.125, 0.5},
                                             {"centre", 0.5, 0.5},
                                             {"right middle", 0.875, 0.5},
                                             {"upper quarter", 0.375, 0.25},
                                             {"lower quarter", 0.625, 0.75}}) {
        SCOPED_TRACE(n.name);
        const double x = n.fx * c.picture.size.width, y = n.fy * c.picture.size.height;
        const CGPoint at = CGPointMake(c.picture.origin.x + x + 0.5, c.picture.origin.y + y + 0.5);
        const int block = std::max(1, static_cast<int>(perPoint));
        const int px = static_cast<int>(x * perPoint), py = static_cast<int>(y * perPoint);
        int r = 0, g = 0;
        for (int dy = 0; dy < block; ++dy)
            for (int dx = 0; dx < block; ++dx) {
                const uint32_t argb = file->CGImage()->pixelAt(px + dx, py + dy);
                r += (argb >> 16) & 0xFF;
                g += (argb >> 8) & 0xFF;
            }
        EXPECT_NEAR(shot.redAt(at), r / double(block * block), 8);
        EXPECT_NEAR(shot.greenAt(at), g / double(block * block), 8);
    }
    // Above and below the picture the page is black.
    for (CGFloat y : {c.picture.origin.y - 20, c.picture.origin.y + c.picture.size.height + 20}) {
        const CGPoint black = CGPointMake(c.screen.width / 2, y);
        EXPECT_LT(shot.redAt(black) + shot.greenAt(black) + shot.blueAt(black), 12) << black.y;
    }
}

INSTANTIATE_TEST_SUITE_P(Idioms, ViewerFittedFlowTest,
                         ::testing::Values(FittedCase{"phone", false, {320, 480}, {0, 120, 320, 240}, 3.0, true},
                                           FittedCase{"tablet", true, {768, 1024}, {0, 224, 768, 576}, 4.0, false}),
                         [](const ::testing::TestParamInfo<FittedCase>& info) { return std::string(info.param.name); });

}  // namespace
