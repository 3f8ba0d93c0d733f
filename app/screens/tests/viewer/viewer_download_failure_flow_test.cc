// A cloud item's download that fails, in the viewer over the PC's photos and video, against
// the daemon in process, the loopback cloud and the PC stand-in (the PC's file removed
// before it is fetched, so the PC answers 404): once the failure's alert is up the title
// no longer says the item downloads (it counts the item again), the video's download gauge
// leaves the page, the toolbar offers play again, and asking again (the more menu's
// Download, the play button) starts a new download, which completes once the PC has the
// file again. The item used to keep its waiting or downloading status: the title said
// "Downloading" for ever, and a video's toolbar kept its pause button and then ignored
// the play taps of an item it took for still downloading. A PC that stops sending part
// way through the video (nothing, half the body, a cut) ends each try the same way (the
// alert once per visit of the page).
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "photos/QXPPhotoHandler.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "viewer_flow_fixture.h"

namespace {

class ViewerDownloadFailureFlowTest : public zqe_viewer_test::ViewerFlowTest {
protected:
    void SetUp() override {
        ViewerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        RunAsTheApp();
        UseTheAppsResources();  // the title and the buttons read as the user's
    }
    void TearDown() override {
        QXAlertView::resetClassStateForTesting();
        ViewerFlowTest::TearDown();
        QXPAppStatus::reset();
    }

    std::string Title() const { return viewer_->navigationItem()->title(); }
    // The title as the user sees it: the navigation bar's label of that text is shown.
    bool TitleShows(const std::string& text) const {
        auto label = harness_->label(text);
        return label && !label->isHidden() && viewer_->navigationItem()->title() == text;
    }
    // The failure's alert, once it is up; then closed with its only button.
    bool FailureAlertShownAndClosed() {
        QXAlertViewPtr alert;
        if (!RunUntil([&] {
                alert = QXAlertView::currentAlertView();
                return alert && alert->isVisible() && alert->message() == NSLocalizedString("STRING_UNEXPECTED_ERROR_MESSAGE", "");
            }))
            return false;
        return RunUntil([&] {
            if (alert->isVisible() && !alert->buttons().empty()) Harness().tap(alert->buttons().front());
            return !alert->isVisible();
        });
    }
    // Takes the PC's file of `item` away (kept here, to be put back).
    void TakeThePcsFileAway(const QXPPhotoPtr& item) {
        pcPath_ = PcFilePath(item);
        ASSERT_FALSE(pcPath_.empty());
        pcBytes_ = zqe_test::ReadFile(pcPath_);
        ASSERT_FALSE(pcBytes_.empty());
        ASSERT_EQ(std::remove(pcPath_.c_str()), 0);
    }
    void PutThePcsFileBack() { ASSERT_TRUE(zqe_test::WriteFile(pcPath_, pcBytes_)); }

    std::string pcPath_, pcBytes_;
};

TEST_F(ViewerDownloadFailureFlowTest, AFailedPhotoDownloadLeavesTheTitleCountingAndTheMenusDownloadStartsAgain) {
    OpenViewer(Source(false), 4);
    const QXPPhotoPtr photo = pcPhotos_[4];
    ASSERT_EQ(viewer_->getCurrentPhoto(), photo);
    ASSERT_NE(photo->downloadStatus(), QXPDownloadStatusDownloaded);
    ASSERT_TRUE(TitleShows("6 / 10"));
    ASSERT_NO_FATAL_FAILURE(TakeThePcsFileAway(photo));

    // The more menu's Download (the PC's 404 may come back at once, so what the title says
    // meanwhile is not waited for).
    ASSERT_NO_FATAL_FAILURE(ChooseInMoreMenu("STRING_DOWNLOAD"));

    // The PC cannot serve it: the alert, and the title counts the item again.
    ASSERT_TRUE(FailureAlertShownAndClosed()) << "no failure alert";
    EXPECT_TRUE(TitleShows("6 / 10")) << "title still " << Title() << " after the download failed";
    EXPECT_EQ(photo->downloadStatus(), QXPDownloadStatusNone);
    // It stays so: nothing downloads it.
    harness_->advance(2.0);
    EXPECT_TRUE(TitleShows("6 / 10"));

    // Asked again once the PC has the file: a new download, which completes.
    ASSERT_NO_FATAL_FAILURE(PutThePcsFileBack());
    ASSERT_NO_FATAL_FAILURE(ChooseInMoreMenu("STRING_DOWNLOAD"));
    ASSERT_TRUE(RunUntil([&] { return photo->downloadStatus() == QXPDownloadStatusDownloaded; },
                         std::chrono::seconds(30)))
        << "the second download never completed; title " << Title();
    EXPECT_TRUE(RunUntil([&] { return TitleShows("6 / 10"); }));
    ASSERT_TRUE(downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo)));
}

TEST_F(ViewerDownloadFailureFlowTest, AFailedVideoDownloadTakesTheGaugeAwayAndThePlayButtonStartsAgain) {
    ASSERT_TRUE(pcVideo_);
    const int32_t index = zqe_viewer_test::kPcPhotoCount;  // the video follows the ten photos
    OpenViewer(Source(true), index);
    ASSERT_EQ(viewer_->getCurrentPhoto(), pcVideo_);
    ASSERT_NE(pcVideo_->downloadStatus(), QXPDownloadStatusDownloaded);
    ASSERT_TRUE(TitleShows("1 / 11"));
    ASSERT_FALSE(viewer_->downloadView());
    ASSERT_NO_FATAL_FAILURE(TakeThePcsFileAway(pcVideo_));

    // The play button asks for the video (the gauge it puts over the page may go at once:
    // the PC's 404 can come back before the screen is looked at).
    auto play = [&] {
        const auto items = viewer_->toolbarItems();
        ASSERT_FALSE(items.empty());
        harness_->tap(items.front()->customView());
    };
    ASSERT_NO_FATAL_FAILURE(play());

    ASSERT_TRUE(FailureAlertShownAndClosed()) << "no failure alert";
    EXPECT_TRUE(TitleShows("1 / 11")) << "title still " << Title() << " after the download failed";
    EXPECT_FALSE(viewer_->downloadView()) << "the gauge stayed over the page";
    EXPECT_FALSE(harness_->label(NSLocalizedString("STRING_WAITING_FOR_BEING_DOWNLOADED", "")));
    auto page = viewer_->getCurrentPhotoView();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->isHidden());
    EXPECT_EQ(pcVideo_->downloadStatus(), QXPDownloadStatusNone);
    // The toolbar's first button is play again, not the pause of a playback to come.
    auto first = std::dynamic_pointer_cast<UIButton>(viewer_->toolbarItems().front()->customView());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->imageForState(UIControlStateNormal), UIImage::imageNamed("play"));

    // The play button again, the PC's file back: a new download, which completes.
    ASSERT_NO_FATAL_FAILURE(PutThePcsFileBack());
    ASSERT_NO_FATAL_FAILURE(play());
    EXPECT_NE(pcVideo_->downloadStatus(), QXPDownloadStatusNone) << "the play button asked for nothing";
    ASSERT_TRUE(RunUntil([&] { return pcVideo_->downloadStatus() == QXPDownloadStatusDownloaded; },
                         std::chrono::seconds(30)))
        << "the second download never completed; title " << Title();
    EXPECT_TRUE(RunUntil([&] { return !viewer_->downloadView() && TitleShows("1 / 11"); }));
    viewer_->stopVideo();
}

// The PC stops answering part way through the video's download: nothing at all, the head
// and half the body, or half the body and then the tunnel closed. Each try (each on a new
// visit of the page) ends, in the download's time-out or at the cut, with the failure's
// alert and the gauge gone; once
// the PC answers again the play button's new download completes with the PC's bytes.
TEST_F(ViewerDownloadFailureFlowTest, AVideoThePcStopsSendingEndsWithTheAlertAndDownloadsWholeWhenThePcAnswers) {
    ASSERT_TRUE(pcVideo_);
    // The download's time-out, shortened so that each stall ends soon.
    downloads_->setTimeoutInterval(2.0);
    const int32_t index = zqe_viewer_test::kPcPhotoCount;
    OpenViewer(Source(true), index);
    ASSERT_EQ(viewer_->getCurrentPhoto(), pcVideo_);
    auto play = [&] {
        const auto items = viewer_->toolbarItems();
        ASSERT_FALSE(items.empty());
        harness_->tap(items.front()->customView());
    };
    auto picture = [&](const std::string& what) {
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            harness_->snapshot().writePNG(std::string(keep) + "/viewer_video_" + what + ".png");
    };
    const struct {
        const char* name;
        zqe_pc::PcDevice::Stall stall;
    } cases[] = {{"silent", zqe_pc::PcDevice::Stall::silent},
                 {"half_body", zqe_pc::PcDevice::Stall::stallBody},
                 {"cut", zqe_pc::PcDevice::Stall::cutBody}};
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The failure's alert shows once per visit of the page: the user pages away and
        // back before trying again.
        if (!first) {
            viewer_->setCurrentDisplayIndex(index - 1);
            viewer_->updateUILayout();
            ASSERT_TRUE(RunUntil([&] { return TitleShows("2 / 11"); })) << "title " << Title();
            viewer_->setCurrentDisplayIndex(index);
            viewer_->updateUILayout();
            ASSERT_TRUE(RunUntil([&] { return TitleShows("1 / 11"); }));
        }
        first = false;
        const int taken = app().Pc()->StallsTaken();
        app().Pc()->SetStall(c.stall, "/mm/");
        ASSERT_NO_FATAL_FAILURE(play());
        ASSERT_TRUE(RunUntil([&] { return app().Pc()->StallsTaken() > taken; })) << "the PC was never asked";
        picture(std::string(c.name) + "_asked");
        ASSERT_TRUE(FailureAlertShownAndClosed()) << "no failure alert";
        EXPECT_TRUE(TitleShows("1 / 11")) << "title still " << Title();
        EXPECT_FALSE(viewer_->downloadView()) << "the gauge stayed over the page";
        EXPECT_EQ(pcVideo_->downloadStatus(), QXPDownloadStatusNone);
        auto button = std::dynamic_pointer_cast<UIButton>(viewer_->toolbarItems().front()->customView());
        ASSERT_TRUE(button);
        EXPECT_EQ(button->imageForState(UIControlStateNormal), UIImage::imageNamed("play"));
        picture(std::string(c.name) + "_failed");
    }

    // The PC answers again: the play button's download completes with the PC's file.
    app().Pc()->SetStall(zqe_pc::PcDevice::Stall::none);
    ASSERT_NO_FATAL_FAILURE(play());
    ASSERT_TRUE(RunUntil([&] { return pcVideo_->downloadStatus() == QXPDownloadStatusDownloaded; },
                         std::chrono::seconds(30)))
        << "the download never completed; title " << Title();
    auto file = downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*pcVideo_));
    ASSERT_TRUE(file);
    EXPECT_TRUE(zqe_test::ReadFile(file->path()) == PcFileBytes(pcVideo_)) << "the kept video is not the PC's";
    EXPECT_TRUE(RunUntil([&] { return !viewer_->downloadView() && TitleShows("1 / 11"); }));
    viewer_->stopVideo();
}

}  // namespace
