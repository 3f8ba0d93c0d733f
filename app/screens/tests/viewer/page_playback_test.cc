// The viewer page's zoom and movie playback, and the viewer's video side (time texts,
// seek bar, download notices) over records made here, offscreen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/NSBundle.h"
#include "foundation/NSNotificationCenter.h"
#include "sanitizer_build.h"
#include "screens/QXPPhotoView.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXListWidgets.h"
#include "uikit/CGContext.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

// GStreamer, GLib's locks and PulseAudio under Qt Multimedia are not built with
// ThreadSanitizer, whose pass cannot tell their hand-overs from races: the tests that
// play a real movie run in the other passes only (as the art is left out there).
#if defined(ZQE_TSAN_BUILD)
#define SKIP_MOVIES_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "real movie playback: not under ThreadSanitizer"
#else
#define SKIP_MOVIES_UNDER_THREAD_SANITIZER() (void)0
#endif

namespace {

constexpr CGRect kPhonePage = {{0, 0}, {320, 480}};

// An opaque image of `width` x `height` pixels in one colour.
UIImagePtr SolidImage(int width, int height) {
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(width, height), true, 1);
    CGContextSetFillColorWithColor(UIGraphicsGetCurrentContext(), UIColor::colorWithRed_green_blue_alpha(0.2, 0.6, 0.3, 1));
    UIRectFill(CGRectMake(0, 0, width, height));
    UIImagePtr image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return image;
}

// The build's Resources folder (strings and art) as the main bundle while alive.
class ScreensBundle {
public:
    ScreensBundle() {
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        UIImage::clearNamedCache();
    }
    ~ScreensBundle() {
        NSBundle_SetMainBundlePath("");
        UIImage::clearNamedCache();
    }
};

void ExpectRect(CGRect got, CGRect want, const std::string& what) {
    EXPECT_NEAR(got.origin.x, want.origin.x, 0.01) << what;
    EXPECT_NEAR(got.origin.y, want.origin.y, 0.01) << what;
    EXPECT_NEAR(got.size.width, want.size.width, 0.01) << what;
    EXPECT_NEAR(got.size.height, want.size.height, 0.01) << what;
}

TEST(ViewerTimeText, MinutesAndSecondsBelowAnHourAndHoursFromAnHourOn) {
    const struct {
        int32_t seconds;
        const char* text;
    } cases[] = {{0, "00:00"},    {59, "00:59"},      {75, "01:15"},      {600, "10:00"},
                 {3599, "59:59"}, {3600, "01:00:00"}, {3725, "01:02:05"}, {36001, "10:00:01"}};
    for (const auto& c : cases) EXPECT_EQ(QXPPhotoViewerViewController::getTimeString(c.seconds), c.text) << c.seconds;
}

// The fit, the zoom range and the centred image frame for the page's image and idiom.
TEST(ViewerPageZoom, FitsTheImageCentredWithTheIdiomsMaximum) {
    ScreensBundle bundle;
    const struct {
        const char* what;
        UIUserInterfaceIdiom idiom;
        int width, height;  // 0: no image (the page shows its black pixel)
        int32_t mediaType;
        double fit, minimum, maximum;
        CGRect imageFrame;
        bool playButton;
    } cases[] = {
        {"large photo, phone", UIUserInterfaceIdiomPhone, 4000, 3000, 0, 0.08, 0.08, 3.0, {{0, 120}, {320, 240}}, false},
        {"large photo, tablet", UIUserInterfaceIdiomPad, 4000, 3000, 0, 0.08, 0.08, 4.0, {{0, 120}, {320, 240}}, false},
        {"small photo enlarged", UIUserInterfaceIdiomPhone, 200, 200, 0, 1.6, 1.6, 3.0, {{0, 80}, {320, 320}}, false},
        {"video does not zoom", UIUserInterfaceIdiomPhone, 4000, 3000, 1, 0.08, 0.08, 0.08, {{0, 120}, {320, 240}}, true},
        // 320 times would exceed the maximum: the fit is held at 3.0.
        {"no image", UIUserInterfaceIdiomPhone, 0, 0, 0, 320, 3.0, 3.0, {{158, 238}, {3, 3}}, false},
    };
    for (const auto& c : cases) {
        UITestHarness h(c.idiom, c.idiom == UIUserInterfaceIdiomPad ? CGSizeMake(768, 1024) : CGSizeMake(320, 480));
        auto window = h.makeWindow();
        auto page = QXPPhotoView::initWithFrame(kPhonePage);
        window->addSubview(page);
        page->setImage_MediaType(c.width ? SolidImage(c.width, c.height) : nullptr, c.mediaType);
        h.settle();
        EXPECT_NEAR(page->minScale(), c.fit, 1e-4) << c.what;
        EXPECT_NEAR(page->minimumZoomScale(), c.minimum, 1e-4) << c.what;
        EXPECT_NEAR(page->maximumZoomScale(), c.maximum, 1e-4) << c.what;
        EXPECT_NEAR(page->zoomScale(), c.minimum, 1e-4) << c.what;
        EXPECT_FALSE(page->isZoomed()) << c.what;
        ExpectRect(page->imageView()->frame(), c.imageFrame, c.what);
        ASSERT_EQ(page->videoPlayButton() != nullptr, c.playButton) << c.what;
        if (c.playButton) {
            ExpectRect(page->videoPlayButton()->frame(), {{117.5, 197.5}, {85, 85}}, c.what);
#ifdef ZQE_SCREENS_ART
            EXPECT_TRUE(page->videoPlayButton()->backgroundImageForState(UIControlStateNormal)) << c.what;
            EXPECT_TRUE(page->videoPlayButton()->backgroundImageForState(UIControlStateHighlighted)) << c.what;
#endif
        }
        // Back to a still picture: the button goes.
        page->setImage_MediaType(SolidImage(40, 30), 0);
        EXPECT_FALSE(page->videoPlayButton()) << c.what;
        page->removeFromSuperview();
    }
}

TEST(ViewerPageZoom, DoubleTapZoomsToHalfTheMaximumAroundThePointAndBackOnlyOnceTouchesAreServed) {
    ScreensBundle bundle;
    UITestHarness h(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
    auto window = h.makeWindow();
    auto page = QXPPhotoView::initWithFrame(kPhonePage);
    window->addSubview(page);
    page->setImage_MediaType(SolidImage(4000, 3000), 0);
    h.settle();

    // The thumbnail is still up: a double tap does nothing.
    h.doubleTap(CGPointMake(160, 240));
    h.advance(1.0);
    EXPECT_NEAR(page->zoomScale(), 0.08, 1e-4);

    page->setResponseTouchEvent(true);
    h.doubleTap(CGPointMake(160, 240));
    h.advance(1.0);
    EXPECT_NEAR(page->zoomScale(), 1.5, 1e-3);
    EXPECT_TRUE(page->isZoomed());
    // The tapped point (the image's centre) stays in the middle of the page.
    EXPECT_NEAR(page->contentOffset().x + 160, 2000 * 1.5, 1.0);
    EXPECT_NEAR(page->contentOffset().y + 240, 1500 * 1.5, 1.0);

    h.doubleTap(CGPointMake(100, 100));
    h.advance(1.0);
    EXPECT_NEAR(page->zoomScale(), 0.08, 1e-4);
    EXPECT_FALSE(page->isZoomed());
    page->removeFromSuperview();
}

// ---- movie playback on a real clip ----

// Runs Qt's events (the player's) and the main queue, moving virtual time on (the page's
// position timer), until `done` or `ms` of real time: GStreamer's first start of a pipeline
// is slow on a loaded machine.
bool PumpUntil(UITestHarness& h, const std::function<bool()>& done, int ms = 60000) {
    return h.pumpToolkitUntil(done, ms / 1000.0);
}

class ViewerPageMovieTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_MOVIES_UNDER_THREAD_SANITIZER();
        QXAlertView::resetClassStateForTesting();
        window_ = h_.makeWindow();
        page_ = QXPPhotoView::initWithFrame_MediaType(kPhonePage, 1);
        window_->addSubview(page_);
        page_->setImage_MediaType(SolidImage(160, 120), 1);
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this,
            [this](const NSNotification& n) { positions_.push_back(n.userInfo()["PlaybackCurrentTIme"].stringValue()); },
            QXPNotificationPlaybackCurrentTime, nullptr);
    }
    void TearDown() override {
        NSNotificationCenter::defaultCenter().removeObserver(this);
        if (!page_) return;
        page_->stopVideo();
        PumpUntil(h_, [&] { return !page_->moviePlayerViewController(); }, 10000);
        page_->removeFromSuperview();
        page_.reset();
        QXAlertView::resetClassStateForTesting();
    }

    // A 2 s clip (50 frames at 25 per second) made with GStreamer's tools.
    std::string MakeClip() {
        const std::string path = dir_ / "clip.avi";
        const std::string command = "timeout 60 gst-launch-1.0 -q videotestsrc num-buffers=50 ! "
                                    "video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! avimux ! "
                                    "filesink location='" + path + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return path;
    }
    bool HasSubview(const UIViewPtr& view) const {
        for (auto& v : page_->subviews())
            if (v == view) return true;
        return false;
    }
    void PostSeek(const std::string& name, const std::string& value) {
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
            name, nullptr, NSDictionary{{"SeekBarValueChange", NSValueBox(value)}});
    }

    ScreensBundle bundle_;
    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480)};
    zqe_test::TempDir dir_{"viewer_page_movie"};
    UIWindowPtr window_;
    QXPPhotoViewPtr page_;
    std::vector<std::string> positions_;
};

TEST_F(ViewerPageMovieTest, PlaysInPlaceFollowsTheSeekBarAndLetsThePlayerGoAtTheEnd) {
    const NSURL clip = NSURL::fileURLWithPath(MakeClip());
    page_->playVideo_startPosition(clip, 0);
    auto player = page_->moviePlayerViewController();
    ASSERT_TRUE(player);
    // The player's view covers the page with the tap catcher above it.
    ASSERT_TRUE(HasSubview(player->view()));
    ASSERT_TRUE(page_->videoTapView());
    EXPECT_TRUE(HasSubview(page_->videoTapView()));
    ExpectRect(player->view()->frame(), kPhonePage, "player view");
    EXPECT_EQ(page_->subviews().back(), page_->videoTapView());

    // It starts by itself once playable, and the position notices follow real playback.
    ASSERT_TRUE(PumpUntil(h_, [&] { return player->playbackState() == MPMoviePlaybackStatePlaying; }));
    EXPECT_EQ(page_->playerState(), 1);
    ASSERT_TRUE(PumpUntil(h_, [&] { return !positions_.empty() && positions_.back() == "1"; }));

    // Moving the thumb pauses at the value; releasing plays on from the whole seconds.
    PostSeek(SeekBarValueChangeNotification, "0.600000");
    ASSERT_TRUE(PumpUntil(h_, [&] { return player->playbackState() == MPMoviePlaybackStatePaused; }));
    EXPECT_EQ(page_->playerState(), 1);
    PostSeek(SeekBarValueChangeDoneNotification, "0.600000");
    ASSERT_TRUE(PumpUntil(h_, [&] { return player->playbackState() == MPMoviePlaybackStatePlaying; }));
    EXPECT_LT(player->currentPlaybackTime(), 1.0);

    // Paused by the user, a release leaves it paused; a play call resumes the same player
    // where it was, whatever start position it names.
    page_->pauseVideo();
    ASSERT_TRUE(PumpUntil(h_, [&] { return player->playbackState() == MPMoviePlaybackStatePaused; }));
    PostSeek(SeekBarValueChangeDoneNotification, "0.000000");
    EXPECT_EQ(page_->playerState(), 2);
    EXPECT_EQ(player->playbackState(), MPMoviePlaybackStatePaused);
    page_->playVideo_startPosition(clip, 1.5);
    EXPECT_EQ(page_->moviePlayerViewController(), player);
    ASSERT_TRUE(PumpUntil(h_, [&] { return player->playbackState() == MPMoviePlaybackStatePlaying; }));
    EXPECT_LT(player->currentPlaybackTime(), 1.0);

    // The end: the movie leaves the page, which shows its picture and button again, and the
    // player is let go.
    ASSERT_TRUE(PumpUntil(h_, [&] { return !page_->moviePlayerViewController(); }));
    EXPECT_FALSE(HasSubview(player->view()));
    EXPECT_FALSE(page_->videoTapView());
    EXPECT_TRUE(page_->videoPlayButton());
    EXPECT_FALSE(QXAlertView::currentAlertView());
    // One last position notice came with the end, and no more after it.
    const size_t seen = positions_.size();
    h_.advance(3.0);
    EXPECT_EQ(positions_.size(), seen);
}

TEST_F(ViewerPageMovieTest, ADamagedFileShowsTheUnsupportedFileAlertAndEndsThePlayback) {
    // A known container with damaged content: the clip's header without its frames.
    const std::string clip = zqe_test::ReadFile(MakeClip());
    const size_t frames = clip.find("movi");
    ASSERT_NE(frames, std::string::npos);
    const std::string path = dir_ / "damaged.avi";
    ASSERT_TRUE(zqe_test::WriteFile(path, clip.substr(0, frames + 12)));
    page_->playVideo_startPosition(NSURL::fileURLWithPath(path), 0);
    ASSERT_TRUE(page_->moviePlayerViewController());
    ASSERT_TRUE(PumpUntil(h_, [&] { return QXAlertView::currentAlertView() != nullptr; }));
    auto alert = QXAlertView::currentAlertView();
    EXPECT_FALSE(alert->title());
    EXPECT_EQ(alert->message().value_or(""), NSLocalizedString("STRING_UNSUPPORT_FILE", ""));
    EXPECT_NE(NSLocalizedString("STRING_UNSUPPORT_FILE", ""), "STRING_UNSUPPORT_FILE");
    EXPECT_EQ(alert->buttonTitleAtIndex(0).value_or(""), NSLocalizedString("STRING_OK", ""));
    EXPECT_FALSE(alert->buttonTitleAtIndex(1));
    EXPECT_FALSE(page_->moviePlayerViewController());
    EXPECT_FALSE(page_->videoTapView());
    EXPECT_EQ(page_->subviews().size(), 2u);  // the picture and the play button
}

}  // namespace
