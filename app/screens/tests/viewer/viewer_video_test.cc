// The viewer's video side over cloud records made here (no daemon), offscreen on the
// phone: the seek bar's duration per video, and the download notices of the engine (ids
// "<object>,<album>") moving the gauge and, once complete, playing a generated 2 s clip
// with the seek bar following.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/QXPAppStatus.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPResizeOperation.h"
#include "sanitizer_build.h"
#include "screens/QXPDownloadView.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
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

// No pictures at all: the pages keep their black placeholder.
class NoImages : public QXPPhotoImageSource {
public:
    std::shared_ptr<NSObject> getDownloadedImageForPhoto(const QXPPhotoPtr&) override { return nullptr; }
    void cachedImageForPhoto_usingBlock_withRequestCode(const QXPPhotoPtr&, PictureBlock, int32_t) override {}
};

class ViewerVideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        UIImage::clearNamedCache();
        QXPAppStatus::reset();
        QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
        QXPAppStatus::setOsVersion(7.0f);
        QXAlertView::resetClassStateForTesting();
        QXPSetDefaultPhotoImageSource(std::make_shared<NoImages>());
        harness_ = std::make_unique<UITestHarness>(UIUserInterfaceIdiomPhone, CGSizeMake(320, 480));
        window_ = harness_->makeWindow();
    }
    void TearDown() override {
        if (viewer_) viewer_->stopVideo();
        if (navigation_) navigation_->setViewControllers({});
        PumpUntil([&] { return !viewer_ || !viewer_->getCurrentPhotoView() ||
                               !viewer_->getCurrentPhotoView()->moviePlayerViewController(); }, 10000);
        viewer_.reset();
        navigation_.reset();
        if (window_) window_->setRootViewController(nullptr);
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, std::chrono::seconds(30),
                             std::chrono::milliseconds(20));
        window_.reset();
        harness_.reset();
        QXPSetDefaultPhotoImageSource(nullptr);
        QXAlertView::resetClassStateForTesting();
        QXPAppStatus::reset();
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath("");
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // A cloud record: a video ("AVI") or a photo ("JPEG").
    static QXPPhotoPtr Cloud(const std::string& id, bool video, int32_t status, int32_t seconds = 0) {
        auto photo = std::make_shared<QXPPhoto>();
        photo->setObjectID(id);
        photo->setAlbumObjectId("album7");
        photo->setTitle(id);
        photo->setFileFormat(video ? "AVI" : "JPEG");
        photo->setDurationSec(seconds);
        photo->setFileSize(2000000);
        photo->setDownloadStatus(status);
        return photo;
    }
    static QXPPhotoDataSourcePtr Source(std::vector<QXPPhotoPtr> items) {
        auto source = QXPPhotoDataSource::init();
        source->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(std::move(items)));
        return source;
    }
    void Open(const QXPPhotoDataSourcePtr& items, int32_t index) {
        viewer_ = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(items, index);
        navigation_ = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
        window_->setRootViewController(navigation_);
        harness_->settle();
        navigation_->pushViewController_animated(viewer_, false);
        harness_->settle();
    }
    // Qt's events (the movie player's), the main queue and virtual time (the page's 1.0 s
    // position timer) until `done` or `ms` of real time.
    bool PumpUntil(const std::function<bool()>& done, int ms = 60000) {
        return harness_->pumpToolkitUntil(done, ms / 1000.0);
    }
    std::string DurationText() const {
        auto bar = viewer_->seekBarView();
        auto label = bar ? bar->durationTime.lock() : nullptr;
        return label ? label->text() : "(no seek bar)";
    }
    std::string CurrentTimeText() const {
        auto bar = viewer_->seekBarView();
        auto label = bar ? bar->currentTime.lock() : nullptr;
        return label ? label->text() : "(no seek bar)";
    }
    // A notice of the download engine, posted from a thread of its own as the engine does.
    static void PostFromEngineThread(const std::string& name, NSDictionary info) {
        std::thread([&] {
            NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, nullptr, info);
        }).join();
    }
    std::string MakeClip() {
        const std::string path = tmp_.sub("clip.avi");
        const std::string command = "timeout 60 gst-launch-1.0 -q videotestsrc num-buffers=50 ! "
                                    "video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! avimux ! "
                                    "filesink location='" + path + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return path;
    }

    zqe_test::TempDir tmp_{"viewer_video"};
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
    std::shared_ptr<UINavigationController> navigation_;
    QXPPhotoViewerViewControllerPtr viewer_;
};

TEST_F(ViewerVideoTest, EachVideoStartsWithItsOwnDurationOnTheSeekBar) {
    auto first = Cloud("vidA", true, QXPDownloadStatusDownloaded, 7);
    auto second = Cloud("vidB", true, QXPDownloadStatusDownloaded, 95);
    Open(Source({first, second}), 0);
    ASSERT_TRUE(viewer_->seekBarView());
    EXPECT_EQ(DurationText(), "00:07");
    // The first video's player reports its own length.
    viewer_->setDuration(2);
    EXPECT_EQ(DurationText(), "00:02");

    // The seek bar stays for the next video, which shows its own duration.
    viewer_->scrollToIndex(1);
    harness_->settle();
    ASSERT_EQ(viewer_->currentIndex(), 1);
    ASSERT_TRUE(viewer_->seekBarView());
    EXPECT_EQ(DurationText(), "01:35");
    EXPECT_EQ(viewer_->seekBarView()->seekBar.lock()->maximumValue(), 95.0f);

    viewer_->scrollToIndex(0);
    harness_->settle();
    ASSERT_EQ(viewer_->currentIndex(), 0);
    EXPECT_EQ(DurationText(), "00:07");
}

TEST_F(ViewerVideoTest, DownloadNoticesUnderTheQueuedIdMoveTheGaugeAndACompletedVideoPlays) {
    SKIP_MOVIES_UNDER_THREAD_SANITIZER();
    auto photo = Cloud("photo1", false, QXPDownloadStatusNone);
    auto video = Cloud("video1", true, QXPDownloadStatusDownloading, 1);
    Open(Source({photo, video}), 1);
    harness_->settle();
    auto gauge = viewer_->downloadView();
    ASSERT_TRUE(gauge);
    EXPECT_EQ(gauge->title.lock()->text(), NSLocalizedString("STRING_DOWNLOADING", ""));
    EXPECT_FALSE(viewer_->seekBarView());
    const std::string queued = QXPPhotoHandler::setDownloadObjectId(*video);
    ASSERT_EQ(queued, "video1,album7");

    PostFromEngineThread(QDNotificationOnProgressUpdate, {{"objectId", queued}, {"progress", 40.0}});
    ASSERT_TRUE(PumpUntil([&] { return video->downloadProgress() == 40; }, 10000));
    EXPECT_NEAR(gauge->progress.lock()->progress(), 0.4, 1e-6);
    EXPECT_EQ(gauge->progressTitle.lock()->text(),
              QXPPhotoHandler::getFileSize(800000) + " / " + QXPPhotoHandler::getFileSize(2000000));

    // Another item's progress changes that item only.
    PostFromEngineThread(QDNotificationOnProgressUpdate,
                         {{"objectId", QXPPhotoHandler::setDownloadObjectId(*photo)}, {"progress", 10.0}});
    ASSERT_TRUE(PumpUntil([&] { return photo->downloadProgress() == 10; }, 10000));
    EXPECT_EQ(photo->downloadStatus(), QXPDownloadStatusDownloading);
    EXPECT_NEAR(gauge->progress.lock()->progress(), 0.4, 1e-6);

    // Complete: the item is kept with its file, the gauge goes, and the video plays with
    // the seek bar following the real playback and the player's own duration.
    const NSURL file = NSURL::fileURLWithPath(MakeClip());
    PostFromEngineThread(QDNotificationOnComplete, {{"objectId", queued}, {"filePath", file.absoluteString()}});
    ASSERT_TRUE(PumpUntil([&] { return video->downloadStatus() == QXPDownloadStatusDownloaded; }, 10000));
    ASSERT_TRUE(video->localURL());
    EXPECT_EQ(video->localURL()->path(), file.path());
    EXPECT_FALSE(viewer_->downloadView());
    ASSERT_TRUE(viewer_->seekBarView());
    auto page = viewer_->getCurrentPhotoView();
    ASSERT_TRUE(page);
    ASSERT_TRUE(PumpUntil([&] {
        auto player = page->moviePlayerViewController();
        return player && player->playbackState() == MPMoviePlaybackStatePlaying;
    }));
    EXPECT_EQ(viewer_->currentStatus(), QXPPhotoViewerViewController::StatusVideo);
    ASSERT_TRUE(PumpUntil([&] { return DurationText() == "00:02"; }));
    ASSERT_TRUE(PumpUntil([&] { return CurrentTimeText() == "00:01"; }));
    // At the end the page lets its player go and the viewer is back to photo status.
    ASSERT_TRUE(PumpUntil([&] { return !page->moviePlayerViewController(); }));
    EXPECT_EQ(viewer_->currentStatus(), QXPPhotoViewerViewController::StatusPhoto);
    // The ended video's seek bar is back at the start, and the toolbar's first button is
    // play again: a tap plays the video once more.
    EXPECT_EQ(CurrentTimeText(), "00:00");
    EXPECT_EQ(viewer_->seekBarView()->seekBar.lock()->value(), 0.0f);
    const auto items = viewer_->toolbarItems();
    ASSERT_FALSE(items.empty());
    auto button = std::dynamic_pointer_cast<UIButton>(items.front()->customView());
    ASSERT_TRUE(button);
    harness_->tap(button);
    ASSERT_TRUE(PumpUntil([&] {
        auto player = page->moviePlayerViewController();
        return player && player->playbackState() == MPMoviePlaybackStatePlaying;
    }, 20000)) << "the toolbar's button did not play the ended video again";
}

// The gauge over a video being downloaded covers the page; its title, message, bar, size
// text and Cancel show between the bars, not under them, either way the phone is held.
TEST_F(ViewerVideoTest, TheDownloadGaugeShowsBetweenTheBarsEitherWayThePhoneIsHeld) {
    auto video = Cloud("video3", true, QXPDownloadStatusDownloading, 1);
    video->setDownloadProgress(40);
    Open(Source({video}), 0);
    auto gauge = viewer_->downloadView();
    ASSERT_TRUE(gauge);
    const std::vector<std::pair<std::string, UIViewPtr>> parts = {
        {"title", gauge->title.lock()},           {"content", gauge->content.lock()},
        {"progress", gauge->progress.lock()},     {"progress title", gauge->progressTitle.lock()},
        {"cancel", gauge->cancelButton.lock()}};
    for (int orientation : {UIInterfaceOrientationPortrait, UIInterfaceOrientationLandscapeLeft}) {
        if (orientation != UIInterfaceOrientationPortrait) {
            harness_->rotate(orientation);
            harness_->advance(1.0);
        }
        const CGSize screen = harness_->interfaceSize();
        const CGFloat top = CGRectGetMaxY(harness_->interfaceFrameOf(navigation_->navigationBar()));
        const CGFloat bottom = harness_->interfaceFrameOf(navigation_->toolbar()).origin.y;
        for (const auto& [name, part] : parts) {
            ASSERT_TRUE(part) << name;
            const CGRect f = harness_->interfaceFrameOf(part);
            EXPECT_GE(f.origin.y, top) << name << " in orientation " << orientation;
            EXPECT_LE(CGRectGetMaxY(f), bottom) << name << " in orientation " << orientation;
            EXPECT_GE(f.origin.x, 0) << name << " in orientation " << orientation;
            EXPECT_LE(CGRectGetMaxX(f), screen.width) << name << " in orientation " << orientation;
        }
        if (orientation == UIInterfaceOrientationPortrait) {
            // The message is whole, not cut short: the downloading one and the waiting one.
            auto content = gauge->content.lock();
            for (const char* key : {"STRING_THE_DOWNLOADING_WILL_KEPT", "STRING_WAITING_FOR_BEING_DOWNLOADED_CONTENT"}) {
                const std::string shown = content->text();
                content->setText(NSLocalizedString(key, ""));
                const CGRect room = content->bounds();
                const CGRect needed = content->textRectForBounds_limitedToNumberOfLines(
                    CGRectMake(0, 0, room.size.width, 10000), 0);
                EXPECT_LE(needed.size.height, room.size.height) << key;
                EXPECT_LE(needed.size.height,
                          content->textRectForBounds_limitedToNumberOfLines(room, content->numberOfLines()).size.height)
                    << key;
                content->setText(shown);
            }
            // The title's text is drawn: light letters in its frame.
            const Snapshot shot = harness_->snapshot();
            const CGRect title = harness_->interfaceFrameOf(gauge->title.lock());
            EXPECT_GT(shot.fractionDifferent(title, shot.pixelAtPoint(CGPointMake(title.origin.x - 2, title.origin.y)), 60),
                      0.02);
        }
    }
}

// Ids may hold commas: the notices of "x,y" (queued as "x,y,album7") move and complete
// that item, never item "x" (the text before the first comma).
TEST_F(ViewerVideoTest, NoticesOfAnIdHoldingACommaReachThatItemOnly) {
    auto x = Cloud("x", false, QXPDownloadStatusNone), xy = Cloud("x,y", false, QXPDownloadStatusNone);
    Open(Source({x, xy}), 0);
    const std::string queued = QXPPhotoHandler::setDownloadObjectId(*xy);
    ASSERT_EQ(queued, "x,y,album7");
    PostFromEngineThread(QDNotificationOnProgressUpdate, {{"objectId", queued}, {"progress", 30.0}});
    ASSERT_TRUE(PumpUntil([&] { return xy->downloadProgress() == 30; }, 10000));
    const NSURL file = NSURL::fileURLWithPath(tmp_.sub("x,y.jpg"));
    PostFromEngineThread(QDNotificationOnComplete, {{"objectId", queued}, {"filePath", file.absoluteString()}});
    ASSERT_TRUE(PumpUntil([&] { return xy->downloadStatus() == QXPDownloadStatusDownloaded; }, 10000));
    ASSERT_TRUE(xy->localURL());
    EXPECT_EQ(xy->localURL()->path(), file.path());
    EXPECT_EQ(x->downloadProgress(), 0);
    EXPECT_EQ(x->downloadStatus(), QXPDownloadStatusNone);
    EXPECT_FALSE(x->localURL()) << "item x took the file of x,y";
}

TEST_F(ViewerVideoTest, ACompletedDownloadWaitingForAShareDoesNotPlay) {
    auto video = Cloud("video2", true, QXPDownloadStatusWaiting, 1);
    Open(Source({video}), 0);
    harness_->settle();
    auto gauge = viewer_->downloadView();
    ASSERT_TRUE(gauge);
    EXPECT_EQ(gauge->title.lock()->text(), NSLocalizedString("STRING_WAITING_FOR_BEING_DOWNLOADED", ""));
    viewer_->setShareMode(true);
    const NSURL file = NSURL::fileURLWithPath(MakeClip());
    PostFromEngineThread(QDNotificationOnComplete,
                         {{"objectId", QXPPhotoHandler::setDownloadObjectId(*video)}, {"filePath", file.absoluteString()}});
    ASSERT_TRUE(PumpUntil([&] { return !viewer_->shareMode(); }, 10000));
    EXPECT_EQ(video->downloadStatus(), QXPDownloadStatusDownloaded);
    auto page = viewer_->getCurrentPhotoView();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->moviePlayerViewController());
    EXPECT_NE(viewer_->currentStatus(), QXPPhotoViewerViewController::StatusVideo);
}

}  // namespace
