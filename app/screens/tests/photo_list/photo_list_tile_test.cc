// The photo list tile and row, offscreen in the UI harness: the status button by download
// state, badges and selection frame through style changes, the dimmed tile without a
// thumbnail, taps to the controller, and the rows' numbering and sizes.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "screens/QXPPhotoListCell.h"
#include "test_support.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// An upper bound for polling, not a fixed delay: a condition that holds early ends the wait early.
constexpr std::chrono::milliseconds kPhotoListTileWait{30000};

#ifdef ZQE_SCREENS_ART
constexpr bool kArt = true;
#else
constexpr bool kArt = false;
#endif

// Each call builds a new object with the same ID, so two calls in a row look to the tile like one
// photo whose state changed.
QXPPhotoPtr CloudPhoto(int32_t status, int32_t progress) {
    auto photo = std::make_shared<QXPPhoto>();
    photo->setType(QXPPhotoTypeCloudPhoto);
    photo->setObjectID("cloud-1");
    photo->setDownloadStatus(status);
    photo->setDownloadProgress(progress);
    return photo;
}

// The frame and image rectangles of each layout style.
CGRect FrameRect(int32_t style) {
    switch (style) {
    case 1: return CGRectMake(3, 4, 94, 94);
    case 2: return CGRectMake(23, 0, 122, 169);
    default: return CGRectMake(0, 47, 169, 122);
    }
}
// In styles 2 and 3 the image lies 5 points inside the frame on every side: frame (0, 47, 169,
// 122) gives image (5, 52, 159, 112). Style 1 is uneven, with 4 points left and right, 3 above and
// 5 below, so it can't be computed with one inset.
CGRect ImageRect(int32_t style) {
    switch (style) {
    case 1: return CGRectMake(7, 7, 86, 86);
    case 2: return CGRectMake(28, 5, 112, 159);
    default: return CGRectMake(5, 52, 159, 112);
    }
}

// The row holds its tiles weakly, so a tile that is gone or was never connected comes back as
// null. The array keeps the row's order, which the tag and position checks rely on.
std::array<QXPPhotoListThumbViewPtr, 5> Tiles(const QXPPhotoListCell& row) {
    return {row._firstThumbView.lock(), row._secondThumbView.lock(), row._thirdThumbView.lock(),
            row._fourthThumbView.lock(), row._fiveThumbView.lock()};
}

// Keeps tags instead of tile pointers, so the lists stay valid whatever happens to the tiles, and
// their order is the order of the taps.
class Recorder : public QXPPhotoListThumbViewController {
public:
    void didSelectThumbAtIndex(QXPPhotoListThumbView* t) override { selected.push_back(t->tag()); }
    void didClickStatusIcon(QXPPhotoListThumbView* t) override { statusTaps.push_back(t->tag()); }
    std::vector<int> selected, statusTaps;
};

class TileTest : public ::testing::TestWithParam<bool> {
protected:
    bool Tablet() const { return GetParam(); }
    // The parameter picks the device: true is a tablet, false a phone. The home directory moves to
    // the temporary one before the resets, so that they run against it. The resets themselves
    // clear process-wide state an earlier test may have left.
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSUserDefaults::resetStandardUserDefaults();
        QXPAppStatus::reset();
        UIImage::clearNamedCache();
        harness_ = std::make_unique<UITestHarness>(Tablet() ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone,
                                                   Tablet() ? CGSizeMake(768, 1024) : CGSizeMake(320, 480));
        window_ = harness_->makeWindow();
        // The origin (10, 10) comes back in the snapshot test, which has to add it to reach window
        // coordinates. The sizes equal the tile widths that RowTest computes for the same screens,
        // 185 and 100.
        tile_ = QXPPhotoListThumbView::initWithFrame(CGRectMake(10, 10, Tablet() ? 185 : 100, Tablet() ? 169 : 100));
        window_->addSubview(tile_);
        tile_->resetDefaultImage();
    }
    // The tile goes first, then the main queue is drained until a pass reports 0, so that blocks
    // queued for the tile run while the window and harness still exist.
    void TearDown() override {
        tile_->removeFromSuperview();
        tile_.reset();
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kPhotoListTileWait,
                             std::chrono::milliseconds(20));
        window_.reset();
        harness_.reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
    }
    // The tests compare this pointer with the one from imageNamed. That works because named images
    // are cached: the same name gives the same object.
    UIImagePtr Shown() const { return tile_->statusIconButton->imageForState(UIControlStateNormal); }

    zqe_test::TempDir tmp_;
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
    QXPPhotoListThumbViewPtr tile_;
};

// The button by the photo's download state; "" means the button is hidden. Each case starts
// from the not-downloaded look, so "unchanged" cases show that one.
struct StatusCase {
    int32_t status;
    int32_t progress;
    const char* image;
};

// From 10 % on, the step in the image name is the percentage divided by 10, rounded down and
// capped at 10: 37 gives 3, 100 gives 10 and 250 also gives 10. Below 10 there is no step to show,
// so 9 still has the cancel image.
TEST_P(TileTest, StatusButtonFollowsThePhotosDownloadState) {
    const StatusCase cases[] = {
        {0, 0, "btn_download_thumb_n.png"},
        {1, 0, "btn_cancel_thumb_n.png"},     // waiting, below 10 %: the cancel images
        {2, 9, "btn_cancel_thumb_n.png"},
        {2, 10, "progress_thumb_1_n.png"},
        {2, 37, "progress_thumb_3_n.png"},
        {2, 100, "progress_thumb_10_n.png"},
        {2, 250, "progress_thumb_10_n.png"},  // a bad percentage never names a missing step
        {4, 0, "btn_disconnect_thumb_n.png"},
        {3, 100, ""},
        {5, 0, "btn_download_thumb_n.png"},   // unknown: the button keeps its look
        {-1, 0, "btn_download_thumb_n.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status) + " progress " + std::to_string(c.progress));
        // Without this reset a case would inherit the look of the one before: status 5 follows
        // status 3, which hides the button, and would find it hidden.
        tile_->setDownloadStatus(CloudPhoto(0, 0));
        tile_->setDownloadStatus(CloudPhoto(c.status, c.progress));
        EXPECT_EQ(tile_->getStatus(), c.status);  // recorded whatever the button did
        const std::string image = c.image;
        EXPECT_EQ(tile_->statusIconButton->isHidden(), image.empty());
        if (!image.empty()) {
            // With the art present the image must load, because a misspelt name would give null on
            // both sides of the comparison below and pass. Without the art that null match is
            // accepted.
            if (kArt) {
                ASSERT_NE(UIImage::imageNamed(image), nullptr) << image;
            }
            EXPECT_EQ(Shown(), UIImage::imageNamed(image));
        }
    }
    // The cancel and download looks come with their pressed images.
    tile_->setStatus_progress(2, 0);
    // Progress 0 is below the first step, so status 2 has the cancel look here.
    EXPECT_EQ(tile_->statusIconButton->imageForState(UIControlStateHighlighted),
              UIImage::imageNamed("btn_cancel_thumb_p.png"));
}

TEST_P(TileTest, DownloadStateFromAnotherThreadLandsOnTheMainQueue) {
    auto photo = CloudPhoto(2, 55);
    std::thread worker([&] { tile_->setDownloadStatus(photo); });
    // Joining before the first check means that the worker no longer touches the tile while this
    // thread reads it, and that the captured references outlive their use.
    worker.join();
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            // The test thread plays the main thread, so the poll drains the queue itself to let
            // the posted update run before it reads the status.
            Dispatch_DrainMainQueue();
            return tile_->getStatus() == 2;
        },
        kPhotoListTileWait, std::chrono::milliseconds(5)));
    // 55 % falls in step 5, which shows that the progress crossed threads along with the status.
    EXPECT_EQ(Shown(), UIImage::imageNamed("progress_thumb_5_n.png"));
}

TEST_P(TileTest, StatusButtonSitsInTheImagesBottomRightCorner) {
    // The tablet goes from style 3 to 2 and back, so the button has to move to the other image's
    // holder and return. The phone is tested with style 1 alone.
    const std::vector<int32_t> styles = Tablet() ? std::vector<int32_t>{3, 2, 3} : std::vector<int32_t>{1};
    for (int32_t style : styles) {
        SCOPED_TRACE("style " + std::to_string(style));
        tile_->setImageLayoutStyle(style);
        const CGRect image = ImageRect(style);
        const auto holder = tile_->statusIconButton->superview();
        ASSERT_NE(holder, nullptr);
        EXPECT_FALSE(holder->isHidden());
        EXPECT_TRUE(CGRectEqualToRect(holder->frame(), image));
        // The button's frame is relative to its holder, so the image's origin plays no part. An
        // image of 159 by 112 puts it at (117, 84), one of 112 by 159 at (70, 131).
        EXPECT_TRUE(CGRectEqualToRect(tile_->statusIconButton->frame(),
                                      CGRectMake(image.size.width - 42, image.size.height - 28, 42, 28)));
    }
}

TEST_P(TileTest, BadgeAndSelectionFrameFollowTheStyle) {
    tile_->showMPOIcon();
    const CGRect image = tile_->imageRect;
    EXPECT_EQ(tile_->videoImageView->frame().size.width, 36);
    EXPECT_EQ(tile_->videoImageView->center().x, image.origin.x + image.size.width / 2);
    const auto badge = tile_->videoImageView;
    tile_->showVideoIcon();  // an existing badge keeps its view and image
    EXPECT_EQ(tile_->videoImageView, badge);

    tile_->setSelected(true);
    // Selecting twice must not stack a second frame view; the count below would then still have to
    // be 1.
    tile_->setSelected(true);
    int frames = 0;
    for (auto& v : tile_->subviews()) frames += v == tile_->thumbnailSelectImageView;
    EXPECT_EQ(frames, 1);
    // UIKit orders subviews from back to front, so the first one is drawn behind the others.
    EXPECT_EQ(tile_->subviews().front(), tile_->thumbnailSelectImageView);  // behind everything

    // The tablet switches to the portrait style; the phone applies style 1, and the new layout
    // still has to resize the badge.
    const int32_t other = Tablet() ? 2 : 1;
    tile_->showMPOIcon();
    tile_->setImageLayoutStyle(other);  // re-centred as a video badge, whatever it is
    const CGRect frame = FrameRect(other);
    const CGRect moved = ImageRect(other);
    // The badge shrinks from 36 to 30 points and is centred on the new image. For style 2 that is
    // x = 28 + (112 - 30) / 2 = 69 and y = 5 + (159 - 30) / 2 = 69.5.
    EXPECT_TRUE(CGRectEqualToRect(tile_->videoImageView->frame(),
                                  CGRectMake(moved.origin.x + (moved.size.width - 30) / 2,
                                             moved.origin.y + (moved.size.height - 30) / 2, 30, 30)));
    // The selection frame reaches 4 points beyond the tile's frame on each side, so style 2 gives
    // (19, -4, 130, 177), with a negative y that sticks out of the tile.
    EXPECT_TRUE(CGRectEqualToRect(tile_->thumbnailSelectImageView->frame(),
                                  CGRectMake(frame.origin.x - 4, frame.origin.y - 4, frame.size.width + 8,
                                             frame.size.height + 8)));
    tile_->setSelected(false);
    EXPECT_EQ(tile_->thumbnailSelectImageView, nullptr);
    tile_->hideVideoIcon();
    EXPECT_EQ(tile_->videoImageView, nullptr);
    // A null field alone would not prove removal, so the old badge is also looked for among the
    // subviews.
    for (auto& v : tile_->subviews()) EXPECT_NE(v, badge);
}

TEST_P(TileTest, TileWithoutThumbnailIsDimmedAndPaintsItsImageWithOne) {
    EXPECT_DOUBLE_EQ(tile_->alpha(), 0.3);
    EXPECT_TRUE(tile_->thumbnailBGImageView->isHidden());
    // A red picture: painted into the image area of the visible set.
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(40, 30), true, 1);
    CGContextSetRGBFillColor(UIGraphicsGetCurrentContext(), 1, 0, 0, 1);
    UIRectFill(CGRectMake(0, 0, 40, 30));
    auto red = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    tile_->setDispalyThumbnail(red);
    EXPECT_DOUBLE_EQ(tile_->alpha(), 1.0);
    EXPECT_FALSE(tile_->thumbnailBGImageView->isHidden());
    auto shot = harness_->snapshot();
    const CGRect image = tile_->imageRect;
    // The point is in window coordinates: the tile's origin of 10, then the image's origin, then
    // half the width across and 10 points down. With the style 1 image (7, 7, 86, 86) that is (60,
    // 27).
    const CGPoint middle = CGPointMake(10 + image.origin.x + image.size.width / 2, 10 + image.origin.y + 10);
    EXPECT_GT(shot.redAt(middle), 200);
    // White would pass the red check too, so green has to be low as well.
    EXPECT_LT(shot.greenAt(middle), 60);
    if (Tablet()) {
        // The portrait style has its own set of views. The picture has to go there, and the
        // landscape set must end up empty and hidden, or both would show at once.
        tile_->setImageLayoutStyle(2);
        tile_->setDispalyThumbnail(red);
        EXPECT_EQ(tile_->thumbnailImageViewPortrait->image(), red);
        EXPECT_EQ(tile_->thumbnailImageView->image(), nullptr);
        EXPECT_FALSE(tile_->thumbnailBGImageViewPortrait->isHidden());
        EXPECT_TRUE(tile_->thumbnailBGImageView->isHidden());
    }
}

TEST_P(TileTest, TapsReachTheControllerOnlyWhileItLives) {
    tile_->setTag(7);
    // Status 0 shows the download button, which makes it visible and able to take the taps below.
    tile_->setStatus_progress(0, 0);
    harness_->tap(tile_->statusIconButton);  // no controller: nothing happens
    auto recorder = std::make_shared<Recorder>();
    // The tile keeps only a weak reference, so the test's own pointer is what keeps the recorder
    // alive.
    tile_->controller = recorder;
    harness_->tap(tile_->thumbnailButton);
    harness_->tap(tile_->statusIconButton);
    if (Tablet()) {
        tile_->setImageLayoutStyle(2);
        harness_->tap(tile_->thumbnailButtonPortrait);
    }
    // The tablet has a second thumbnail button for the portrait style, hence two selections with
    // the same tag.
    EXPECT_EQ(recorder->selected, Tablet() ? std::vector<int>({7, 7}) : std::vector<int>({7}));
    EXPECT_EQ(recorder->statusTaps, std::vector<int>({7}));
    recorder.reset();
    // There is no value left to check; the tap must simply find the weak reference expired and
    // return.
    harness_->tap(tile_->statusIconButton);  // a gone controller: nothing
}

INSTANTIATE_TEST_SUITE_P(Idioms, TileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tablet" : "Phone"; });

// A suite of its own on the same fixture: the harness sets the screen size that the row is laid
// out for, and the single tile goes unused.
class RowTest : public TileTest {};

TEST_P(RowTest, RowsNumberTheirTilesAndKeepTheirSizes) {
    auto row = QXPPhotoListCell::loadFromNib("QXPPhotoListCell");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->reuseIdentifier(), "QXPPhotoListCell");
    auto landscape = QXPPhotoListCell::loadFromNib("QXPPhotoListCell_landscape");
    ASSERT_NE(landscape, nullptr);
    EXPECT_EQ(landscape->reuseIdentifier(), "QXPPhotoListCell_landscape");
    struct Case {
        int32_t first, total;
        bool ascending;
        std::vector<int> tags;
    };
    // Ascending tags are first + k, descending ones total - first - k. With first 3 and total 6
    // the descending row is 3, 2, 1, 0, -1. Tags are not clipped at either end, so a row past the
    // last photo yields 10 of 9, or -1.
    for (const Case& c : {Case{0, 9, false, {9, 8, 7, 6, 5}}, Case{6, 9, true, {6, 7, 8, 9, 10}},
                          Case{3, 6, false, {3, 2, 1, 0, -1}}}) {
        row->setIndex_totalSize_setSection_setSortOrder(c.first, c.total, 4, c.ascending);
        std::vector<int> tags;
        for (auto& tile : Tiles(*row)) {
            ASSERT_NE(tile, nullptr);
            tags.push_back(tile->tag());
            EXPECT_EQ(tile->section, 4);
        }
        EXPECT_EQ(tags, c.tags);
    }
    auto recorder = std::make_shared<Recorder>();
    row->setParentController(recorder);
    for (auto& tile : Tiles(*row)) EXPECT_EQ(tile->controller.lock(), recorder);

    // Visible tiles 5 points apart, equal widths filling the screen's width.
    const int n = Tablet() ? 4 : 3;
    const CGFloat width = Tablet() ? 768 : 320;
    // The cast drops the fraction: the phone gives (320 - 20) / 3 = 100, the tablet (768 - 25) / 4
    // = 185.75, cut to 185. Phone tiles then start at 5, 110 and 215.
    const CGFloat tileWidth = static_cast<int>((width - 5 * (n + 1)) / n);
    const auto tiles = Tiles(*row);
    for (int k = 0; k < 5; ++k) {
        // The row always has five tiles; those beyond the visible number are hidden and their
        // frames don't matter.
        EXPECT_EQ(tiles[k]->isHidden(), k >= n);
        if (k >= n) continue;
        EXPECT_EQ(tiles[k]->frame().origin.x, 5 + k * (tileWidth + 5));
        EXPECT_EQ(tiles[k]->frame().size.width, tileWidth);
    }
    if (!Tablet()) {
        EXPECT_EQ(QXPPhotoListCell::numberOfPlaceHolders(0), 3.0);
        EXPECT_EQ(QXPPhotoListCell::getCellHeight(), 104.0);
        // Both results depend on the current orientation, so they are read again after turning,
        // and the device is turned back before teardown.
        harness_->rotate(UIInterfaceOrientationLandscapeLeft);
        EXPECT_EQ(QXPPhotoListCell::numberOfPlaceHolders(0), 4.0);
        EXPECT_EQ(QXPPhotoListCell::getCellHeight(), 110.0);
        harness_->rotate(UIInterfaceOrientationPortrait);
    }
}

// Instantiating TileTest does not cover classes derived from it; without this RowTest would have
// no parameters to run with.
INSTANTIATE_TEST_SUITE_P(Idioms, RowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tablet" : "Phone"; });

}  // namespace
