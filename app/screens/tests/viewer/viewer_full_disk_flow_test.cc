// The viewer's downloads with the app's sandbox on a small disk, against the daemon in
// process, the loopback cloud and the PC stand-in: a keep-offline download that the disk
// cannot take (full, or filling part way through the photo) shows the failure's alert,
// leaves the title counting and nothing that passes for the photo, and once there is room
// again the menu's Download brings the PC's bytes whole; a photo kept before the disk
// filled stays whole and is shown from its copy.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "photos/QXPPhotoHandler.h"
#include "small_disk_sandbox.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "viewer_flow_fixture.h"

namespace {

class ViewerFullDiskFlowTest : public zqe_app_test::OnASmallDisk<zqe_viewer_test::ViewerFlowTest> {
protected:
    void SetUp() override {
        OnASmallDisk::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        RunAsTheApp();
        UseTheAppsResources();  // the title and the buttons read as the user's
    }
    void TearDown() override {
        QXAlertView::resetClassStateForTesting();
        OnASmallDisk::TearDown();
        QXPAppStatus::reset();
    }

    // With FULL_DISK_SHOTS naming a folder, the screen as the user sees it goes there.
    void Shot(const std::string& name) {
        if (const char* folder = std::getenv("FULL_DISK_SHOTS"))
            harness_->snapshot().writePNG(std::string(folder) + "/" + name + ".png");
    }
    bool TitleShows(const std::string& text) const {
        auto label = harness_->label(text);
        return label && !label->isHidden() && viewer_->navigationItem()->title() == text;
    }
    bool ShowsFullScreenPicture() const {
        auto page = viewer_->getCurrentPhotoView();
        return page && page->imageView()->image() && page->responseTouchEvent();
    }
    // The failure's alert, once it is up; then closed with its only button.
    bool FailureAlertShownAndClosed(const std::string& shot) {
        QXAlertViewPtr alert;
        if (!RunUntil([&] {
                alert = QXAlertView::currentAlertView();
                return alert && alert->isVisible() &&
                       alert->message() == NSLocalizedString("STRING_UNEXPECTED_ERROR_MESSAGE", "");
            }))
            return false;
        harness_->advance(0.5);  // the menu's sheet has gone
        Shot(shot);
        return RunUntil([&] {
            if (alert->isVisible() && !alert->buttons().empty()) harness_->tap(alert->buttons().front());
            return !alert->isVisible();
        });
    }
    std::optional<NSURL> KeptFile(const QXPPhotoPtr& photo) {
        return downloads_->isFileDownloadedByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo));
    }
};

TEST_F(ViewerFullDiskFlowTest, ADownloadTheDiskCannotTakeShowsTheFailureKeepsNothingAndCompletesOnceThereIsRoom) {
    struct Case {
        const char* name;
        int32_t index;      // of the photo in the list
        std::size_t leave;  // bytes left free: none, or less than the photo needs
    } cases[] = {{"full", 4, 0}, {"filling part way", 5, 12288}};
    OpenViewer(Source(false), cases[0].index);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        viewer_->setCurrentDisplayIndex(c.index);
        viewer_->updateUILayout();
        const QXPPhotoPtr photo = pcPhotos_[static_cast<size_t>(c.index)];
        ASSERT_EQ(viewer_->getCurrentPhoto(), photo);
        const std::string title = std::to_string(zqe_viewer_test::kPcPhotoCount - c.index) + " / 10";
        ASSERT_TRUE(RunUntil([&] { return TitleShows(title) && ShowsFullScreenPicture(); }));
        const std::string bytes = PcFileBytes(photo);
        ASSERT_GT(bytes.size(), c.leave + 4096) << "the photo would fit";
        ASSERT_NE(photo->downloadStatus(), QXPDownloadStatusDownloaded);

        ASSERT_TRUE(disk_->Fill(c.leave));
        ASSERT_NO_FATAL_FAILURE(ChooseInMoreMenu("STRING_DOWNLOAD"));
        ASSERT_TRUE(FailureAlertShownAndClosed(std::string("viewer_full_disk_") + (c.leave ? "part_way" : "full")))
            << "no failure alert";
        EXPECT_TRUE(TitleShows(title)) << "title " << viewer_->navigationItem()->title();
        EXPECT_EQ(photo->downloadStatus(), QXPDownloadStatusNone);
        EXPECT_FALSE(KeptFile(photo)) << "a cut file passes for the photo";
        harness_->advance(2.0);
        EXPECT_TRUE(TitleShows(title));

        // Room again: the menu's Download brings the PC's bytes whole.
        disk_->Free();
        ASSERT_NO_FATAL_FAILURE(ChooseInMoreMenu("STRING_DOWNLOAD"));
        ASSERT_TRUE(RunUntil([&] { return photo->downloadStatus() == QXPDownloadStatusDownloaded; },
                             std::chrono::seconds(30)))
            << "the download never completed once there was room";
        auto kept = KeptFile(photo);
        ASSERT_TRUE(kept);
        EXPECT_TRUE(zqe_test::ReadFile(kept->path()) == bytes) << "the kept copy differs from the PC's file";
        EXPECT_TRUE(RunUntil([&] { return TitleShows(title); }));
        EXPECT_FALSE(QXAlertView::currentAlertView() && QXAlertView::currentAlertView()->isVisible());
    }
}

TEST_F(ViewerFullDiskFlowTest, APhotoKeptBeforeTheDiskFilledStaysWholeAndIsShownFromItsCopy) {
    // Kept through the viewer's menu while there is room.
    OpenViewer(Source(false), 3);
    const QXPPhotoPtr photo = pcPhotos_[3];
    ASSERT_EQ(viewer_->getCurrentPhoto(), photo);
    ASSERT_NO_FATAL_FAILURE(ChooseInMoreMenu("STRING_DOWNLOAD"));
    ASSERT_TRUE(RunUntil([&] { return photo->downloadStatus() == QXPDownloadStatusDownloaded; },
                         std::chrono::seconds(30)));
    ASSERT_TRUE(KeptFile(photo));
    const std::string path = KeptFile(photo)->path();
    ASSERT_TRUE(zqe_test::ReadFile(path) == PcFileBytes(photo));
    navigation_->popViewControllerAnimated(false);
    harness_->advance(0.5);

    // The disk fills; the photo opened again is the kept copy, whole, under its count.
    ASSERT_TRUE(disk_->Fill(0));
    OpenViewer(Source(false), 3);
    ASSERT_EQ(viewer_->getCurrentPhoto(), photo);
    EXPECT_TRUE(RunUntil([&] { return ShowsFullScreenPicture() && TitleShows("7 / 10"); }, std::chrono::seconds(20)))
        << "title " << viewer_->navigationItem()->title();
    harness_->advance(2.0);
    Shot("viewer_full_disk_kept");
    EXPECT_TRUE(TitleShows("7 / 10")) << "title " << viewer_->navigationItem()->title();
    ASSERT_TRUE(KeptFile(photo));
    EXPECT_EQ(KeptFile(photo)->path(), path);
    EXPECT_TRUE(zqe_test::ReadFile(path) == PcFileBytes(photo)) << "the kept copy changed on a full disk";
}

}  // namespace
