// A cloud photo's quarter turn and deletion from the viewer, offscreen, over the real photo
// manager and cloud photo mirror (a SQLite file of the test) whose media-server commands
// are scripted: the record takes the new code only after the PC accepted it, a refused
// turn puts the shown image back, and deletions step the pages as the list shrinks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "imageio/ImageIO.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "viewer_unit_fixture.h"

namespace {

class ViewerCloudActions : public zqe_viewer_unit::ViewerUnitTest {
protected:
    // The real cloud photo mirror over a SQLite file of the test.
    std::shared_ptr<QXPCloudPhotoManager2> Library() {
        QXPCloudPhotoLinks links;
        links.databasePath = tmp_.sub("PhotoData.db");
        links.hasMediaServer = [] { return true; };
        links.isCCDSetupComplete = [] { return true; };
        return QXPCloudPhotoManager2::create(links);
    }
};

// 40 x 30 with a marked top-left corner, so a turn and its reverse can be told apart.
UIImagePtr markedImage() {
    return UIImage::imageWithCGImage(CGImageCreateCopyWithPixel(CGImageCreateFilled(40, 30, 0xff404040), 0, 0, 0xffff0000));
}

bool samePixels(const UIImagePtr& a, const UIImagePtr& b) {
    if (!a || !b || a->CGImage()->width() != b->CGImage()->width() || a->CGImage()->height() != b->CGImage()->height())
        return false;
    for (int y = 0; y < a->CGImage()->height(); ++y)
        for (int x = 0; x < a->CGImage()->width(); ++x)
            if (a->CGImage()->pixelAt(x, y) != b->CGImage()->pixelAt(x, y)) return false;
    return true;
}

TEST_F(ViewerCloudActions, TheRecordTakesTheTurnOnlyWhenThePcAcceptedItAndARefusalTurnsTheImageBack) {
    auto library = Library();
    std::mutex mutex;
    std::vector<int> sent;
    std::atomic<int> answer{0};
    QXPCloudPhotoManager2::MediaServerCommands commands;
    commands.rotateImage = [&](const std::string&, const std::string& objectId, int orientation, const std::string&) {
        EXPECT_EQ(objectId, "p1");
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(orientation);
        return answer.load();
    };
    library->setMediaServerCommands(commands);
    auto photos = QXPPhotoManager::create();
    photos->setCloudPhotoManager2(library);

    auto record = std::make_shared<QXPhoto>();
    record->id = "p1";
    record->orientation = 1;
    auto photo = std::make_shared<QXPPhoto>();
    photo->setQxPhoto(record);
    photo->setType(QXPPhotoTypeCloudPhoto);
    photo->setObjectID("p1");
    photo->setFileFormat("jpg");
    photo->setDownloadStatus(QXPDownloadStatusDownloaded);
    Open(SourceOf({photo}, photos), 0);
    auto viewer = viewer_;
    auto page = viewer->getCurrentPhotoView();
    ASSERT_TRUE(page);
    page->setImage_MediaType(markedImage(), 0);
    ASSERT_EQ(photo->rotation(), 0);

    auto sentCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return sent.size();
    };
    // Accepted: the PC gets the left turn's Exif code and the record keeps it.
    viewer->rotateLeft();
    UIImagePtr turned = page->imageView()->image();
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->CGImage()->width(), 30) << "the shown image turns at once";
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.05);
        return sentCount() == 1 && record->orientation == 8u;
    }));
    EXPECT_EQ(photo->rotation(), 2);
    EXPECT_TRUE(viewer->isPhotoListNeedUpdate());

    // Refused: nothing is recorded and the shown image comes back as it was.
    answer = 500;
    viewer->rotateLeft();
    EXPECT_FALSE(samePixels(page->imageView()->image(), turned));
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.05);
        return sentCount() == 2 && samePixels(page->imageView()->image(), turned);
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(sent, (std::vector<int>{8, 3}));
    }
    EXPECT_EQ(record->orientation, 8u);
    EXPECT_EQ(photo->rotation(), 2);
}

QXPPhotoPtr cloudPhoto(const std::string& id) {
    auto record = std::make_shared<QXPhoto>();
    record->id = id;
    record->orientation = 1;
    auto photo = std::make_shared<QXPPhoto>();
    photo->setQxPhoto(record);
    photo->setType(QXPPhotoTypeCloudPhoto);
    photo->setObjectID(id);
    photo->setFileFormat("jpg");
    photo->setDownloadStatus(QXPDownloadStatusDownloaded);
    return photo;
}

TEST_F(ViewerCloudActions, DeletingTheLastOfSeveralShowsTheNewLastAndDeletingTheOnlyOneClosesTheViewer) {
    auto library = Library();
    std::mutex mutex;
    std::vector<std::string> deleted;
    std::atomic<int> answer{0};
    QXPCloudPhotoManager2::MediaServerCommands commands;
    commands.deleteMedia = [&](const std::string&, const std::string& objectId) {
        std::lock_guard<std::mutex> lock(mutex);
        deleted.push_back(objectId);
        return answer.load();
    };
    library->setMediaServerCommands(commands);
    auto photos = QXPPhotoManager::create();
    photos->setCloudPhotoManager2(library);
    auto source = SourceOf({cloudPhoto("p0"), cloudPhoto("p1"), cloudPhoto("p2")}, photos);
    Open(source, 2);
    auto viewer = viewer_;
    auto nav = navigation_;
    auto deletedCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return deleted.size();
    };
    // Through the delete menu, as the user does it.
    auto deleteShown = [&] {
        viewer->deletePhotoConfirm(nullptr);
        auto sheet = viewer->menuActionSheet();
        ASSERT_TRUE(sheet);
        ASSERT_EQ(sheet->buttonTitleAtIndex(sheet->destructiveButtonIndex()),
                  NSLocalizedString("STRING_DELETE_FROM_ALL_DEVICES", ""));
        viewer->actionSheet_clickedButtonAtIndex(sheet.get(), sheet->destructiveButtonIndex());
        sheet->dismissWithClickedButtonIndex_animated(sheet->destructiveButtonIndex(), false);
    };

    deleteShown();
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.05);
        return deletedCount() == 1 && source->numberOfPhotos() == 2;
    }));
    harness_->advance(0.5);
    EXPECT_EQ(deleted.back(), "p2");
    EXPECT_EQ(viewer->currentIndex(), 1) << "the new last item";
    EXPECT_EQ(viewer->getCurrentPhoto()->objectID(), "p1");
    EXPECT_TRUE(viewer->isPhotoListNeedUpdate());

    // A refused deletion keeps the list and the page, and says so.
    answer = 500;
    deleteShown();
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.05);
        auto shown = QXAlertView::currentAlertView();
        return deletedCount() == 2 && shown && shown->isVisible() &&
               shown->title() == NSLocalizedString("STRING_FAIL", "");
    }));
    EXPECT_EQ(source->numberOfPhotos(), 2);
    EXPECT_EQ(viewer->getCurrentPhoto()->objectID(), "p1");
    QXAlertView::resetClassStateForTesting();

    // Down to the only item, then that one: the viewer leaves.
    answer = 0;
    deleteShown();
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.05);
        return source->numberOfPhotos() == 1;
    }));
    harness_->advance(0.5);
    EXPECT_EQ(viewer->getCurrentPhoto()->objectID(), "p0");
    deleteShown();
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.05);
        return nav->viewControllers().size() == 1;
    }));
    EXPECT_EQ(source->numberOfPhotos(), 0);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(deleted, (std::vector<std::string>{"p2", "p1", "p1", "p0"}));
}

TEST_F(ViewerCloudActions, RemovingTheOfflineCopyActsOnTheItemShownWhenChosenEvenAfterPagingOn) {
    auto photos = QXPPhotoManager::create();
    photos->setCloudPhotoManager2(Library());
    auto p0 = cloudPhoto("p0"), p1 = cloudPhoto("p1");
    Open(SourceOf({p0, p1}, photos), 1);
    auto viewer = viewer_;
    auto sheet = UIActionSheet::initWithTitle_delegate_cancelButtonTitle_destructiveButtonTitle_otherButtonTitles(
        "", viewer, NSLocalizedString("STRING_CANCEL", ""), "", {NSLocalizedString("STRING_REMOVE_CACHE", "")});
    viewer->actionSheet_clickedButtonAtIndex(sheet.get(), sheet->firstOtherButtonIndex());
    // The user pages on before the background work runs.
    viewer->setCurrentIndex(0);
    ASSERT_TRUE(zqe_test::Eventually([&] {
        harness_->advance(0.05);
        return p1->downloadStatus() == QXPDownloadStatusNone;
    }));
    EXPECT_EQ(p0->downloadStatus(), QXPDownloadStatusDownloaded);
}

}  // namespace
