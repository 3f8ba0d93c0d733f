// The viewer on the PC's video against the daemon in process, the loopback cloud and the
// PC stand-in: play on a video not on this device queues it with the download engine,
// whose progress the gauge follows; once complete it plays from the downloaded file with
// the seek bar following the real playback; the next video starts with its own duration,
// and a file that is no video shows the unsupported-file alert.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "media/MPMoviePlayerController.h"
#include "photos/QXPPhotoHandler.h"
#include "sanitizer_build.h"
#include "screens/QXPDownloadView.h"
#include "ui/QXAlertView.h"
#include "viewer_flow_fixture.h"

// GStreamer, GLib's locks and PulseAudio under Qt Multimedia are not built with
// ThreadSanitizer, whose pass cannot tell their hand-overs from races: the movie flow
// runs in the other passes only.
#if defined(ZQE_TSAN_BUILD)
#define SKIP_MOVIES_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "real movie playback: not under ThreadSanitizer"
#else
#define SKIP_MOVIES_UNDER_THREAD_SANITIZER() (void)0
#endif

namespace {

class ViewerVideoFlowTest : public zqe_viewer_test::ViewerFlowTest {
protected:
    void SetUp() override {
        ViewerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        RunAsTheApp();
        // The app's mirror hands its downloads to the engine; the fixture's has no engine
        // linked, so the viewer's items get a photo manager over a mirror of the same file
        // that has.
        QXPCloudPhotoLinks links = library_->links();
        std::weak_ptr<QDDownloadManager> engine = downloads_;
        links.downloadManager = [engine] { return engine.lock(); };
        mirror_ = QXPCloudPhotoManager2::create(links);
        actions_ = QXPPhotoManager::create();
        actions_->setCloudPhotoManager2(mirror_);
        actions_->setCloudPhotoManager(front_);
        actions_->setDatabaseManager(store_);
        actions_->setDownloadManager(downloads_);
        actions_->setCcdManager(manager_);
    }
    void TearDown() override {
        if (viewer_) viewer_->stopVideo();
        if (harness_ && viewer_)
            harness_->pumpToolkitUntil(
                [&] {
                    auto page = viewer_->getCurrentPhotoView();
                    return !page || !page->moviePlayerViewController();
                },
                10);
        QXAlertView::resetClassStateForTesting();
        QXPAppStatus::reset();
        ViewerFlowTest::TearDown();
        actions_.reset();
        mirror_.reset();
    }
    // Qt's events (the movie player's), the main queue and the harness's time until `done`
    // or `seconds` of real time.
    bool PumpUntil(const std::function<bool()>& done, double seconds = 90) {
        return harness_->pumpToolkitUntil(done, seconds);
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
    bool Playing() const {
        auto page = viewer_->getCurrentPhotoView();
        auto player = page ? page->moviePlayerViewController() : nullptr;
        return player && player->playbackState() == MPMoviePlaybackStatePlaying;
    }

    std::shared_ptr<QXPCloudPhotoManager2> mirror_;
    std::shared_ptr<QXPPhotoManager> actions_;
};

TEST_F(ViewerVideoFlowTest, APcVideoDownloadsWithTheGaugePlaysWithTheSeekBarAndABrokenOneIsRefused) {
    SKIP_MOVIES_UNDER_THREAD_SANITIZER();
    // After the PC's video, a cloud video already on this device whose file is no video.
    const std::string broken = files_.sub("broken.avi");
    std::ofstream(broken, std::ios::binary) << "not a video at all" << std::string(5000, '\x55');
    auto second = std::make_shared<QXPPhoto>();
    second->setObjectID("broken-video");
    second->setAlbumObjectId("album7");
    second->setTitle("broken.avi");
    second->setFileFormat("AVI");
    second->setDurationSec(5);
    second->setFileSize(5018);
    second->setDownloadStatus(QXPDownloadStatusDownloaded);
    second->setLocalURL(NSURL::fileURLWithPath(broken));
    auto source = Source(true);
    source->images()->push_back(second);
    source->setPhotoManager(actions_);
    source->setDownloadManager(downloads_);
    const int32_t videoIndex = zqe_viewer_test::kPcPhotoCount;
    ASSERT_EQ(source->photoAtIndex(videoIndex), pcVideo_);
    ASSERT_NE(pcVideo_->downloadStatus(), QXPDownloadStatusDownloaded);

    OpenViewer(source, videoIndex);
    ASSERT_EQ(viewer_->currentIndex(), videoIndex);
    EXPECT_FALSE(viewer_->downloadView());

    // Play: the engine fetches the clip from the daemon; the gauge shows while it runs and
    // its fraction never goes back.
    viewer_->playButtonClicked(nullptr);
    const std::string pcBytes = PcFileBytes(pcVideo_);
    ASSERT_FALSE(pcBytes.empty());
    std::vector<float> fractions;
    bool gaugeSeen = false;
    ASSERT_TRUE(PumpUntil([&] {
        if (auto gauge = viewer_->downloadView()) {
            gaugeSeen = true;
            if (auto bar = gauge->progress.lock()) fractions.push_back(bar->progress());
        }
        return pcVideo_->downloadStatus() == QXPDownloadStatusDownloaded;
    })) << "the video did not download; status " << pcVideo_->downloadStatus();
    EXPECT_TRUE(gaugeSeen) << "no gauge while the video downloaded";
    for (size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]) << i;
    for (float f : fractions) EXPECT_TRUE(f >= 0 && f <= 1) << f;
    ASSERT_TRUE(pcVideo_->localURL());
    EXPECT_TRUE(zqe_test::ReadFile(pcVideo_->localURL()->path()) == pcBytes) << "the downloaded file is the PC's";

    // Complete: the gauge goes and the downloaded clip plays, the seek bar taking the
    // player's own duration and following its position.
    ASSERT_TRUE(PumpUntil([&] { return Playing(); })) << "the downloaded video did not play";
    EXPECT_FALSE(viewer_->downloadView());
    EXPECT_EQ(viewer_->currentStatus(), QXPPhotoViewerViewController::StatusVideo);
    ASSERT_TRUE(viewer_->seekBarView());
    ASSERT_TRUE(PumpUntil([&] { return DurationText() == "00:02"; })) << DurationText();
    ASSERT_TRUE(PumpUntil([&] { return CurrentTimeText() == "00:01"; })) << CurrentTimeText();
    ASSERT_TRUE(PumpUntil([&] {
        auto page = viewer_->getCurrentPhotoView();
        return page && !page->moviePlayerViewController();
    })) << "the clip did not end";

    // The next video: its own duration on the seek bar, not the one played before.
    viewer_->scrollToIndex(videoIndex + 1);
    harness_->settle();
    ASSERT_EQ(viewer_->currentIndex(), videoIndex + 1);
    ASSERT_TRUE(viewer_->seekBarView());
    EXPECT_EQ(DurationText(), "00:05");

    // Its file is no video: the unsupported-file alert, and the playback ends.
    viewer_->playButtonClicked(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return QXAlertView::currentAlertView() != nullptr; }, 60));
    EXPECT_EQ(QXAlertView::currentAlertView()->message().value_or(""), NSLocalizedString("STRING_UNSUPPORT_FILE", ""));
    ASSERT_TRUE(PumpUntil([&] {
        auto page = viewer_->getCurrentPhotoView();
        return page && !page->moviePlayerViewController();
    }, 30));
}

}  // namespace
