// Slideshows started from the lists (the photo list's whole list, the album list's every
// album) against the daemon, the loopback cloud and the PC stand-in, on the phone and the
// tablet, as a user lives through them: the app sent away and back with the screen turned
// meanwhile, then the end of the slideshow and the way back to the list; and the photo
// showing deleted from all devices in the middle of a slideshow.
#include <gtest/gtest.h>

#include <string>

#include "album_list_flow_fixture.h"
#include "base/QXPAppStatus.h"
#include "output/QXPSlideshowManager.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIKit.h"

namespace {

struct SlideshowCase {
    bool tablet;
    bool albumList;  // every album of the Events tab; else the photo list of the cloud library
};

class ListSlideshowFlow : public zqe_album_list_test::AlbumListFlowTest,
                          public ::testing::WithParamInterface<SlideshowCase> {
protected:
    bool Tablet() const override { return GetParam().tablet; }
    void TearDown() override {
        if (auto& app = UIApplication::sharedApplication(); app.applicationState() == UIApplicationStateBackground) {
            app.enterForeground();
            app.becomeActive();
        }
        QXPAppStatus::setCurrentPlayType(0);
        auto clock = QXPSlideshowManager::shareInstance();
        clock->stop();
        clock->removeAllObservers();
        clock->setPlaylist(nullptr);
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        AlbumListFlowTest::TearDown();
    }
    void KeepPicture(const std::string& name) {
        KeepShot(std::string("slideshow_") + (GetParam().tablet ? "tablet_" : "phone_") +
                 (GetParam().albumList ? "albums_" : "photos_") + name + ".png");
    }
    QXPPhotoViewerViewControllerPtr Viewer() const {
        return navigation_ ? std::dynamic_pointer_cast<QXPPhotoViewerViewController>(navigation_->topViewController())
                           : nullptr;
    }
    // The slideshow page on screen with a picture, over the whole of the viewer's view.
    static bool SlideShown(const QXPPhotoViewerViewControllerPtr& v) {
        auto page = v ? v->slideshowView() : nullptr;
        return page && page->superview() && !page->isHidden() && page->imageView()->image() &&
               CGRectEqualToRect(page->frame(), v->view()->bounds());
    }
    // The slideshow started as the user starts it from the list; the viewer pushed.
    QXPPhotoViewerViewControllerPtr Start() {
        UseTheAppsResources();
        if (GetParam().albumList) {
            auto albums = ShowAlbumList(true);
            if (!albums) return nullptr;
            EXPECT_TRUE(RunUntil([&] { return albums->displayAlbums() && !albums->displayAlbums()->empty(); }));
            for (size_t i = 0; i < albums->displayAlbums()->size(); ++i)
                albums->setSelectAlbum_forIpad(std::nullopt, static_cast<int>(i));
            albums->didClickPlayButton();
        } else {
            auto list = ShowLibraryList();
            if (!list) return nullptr;
            list->playSlideshow();
        }
        QXPPhotoViewerViewControllerPtr viewer;
        EXPECT_TRUE(RunUntil([&] { return (viewer = Viewer()) != nullptr; })) << "no viewer";
        return viewer;
    }
    // The colour at the middle of the screen (the same point upright and turned) is not
    // the black of an empty page.
    bool PictureInTheMiddle() {
        const auto shot = Harness().snapshot();
        const CGPoint middle = CGPointMake(ScreenSize().width / 2, ScreenSize().height / 2);
        return shot.redAt(middle) + shot.greenAt(middle) + shot.blueAt(middle) > 60;
    }
};

TEST_P(ListSlideshowFlow, AwayAndBackTurnedThenPausedAndBackToTheList) {
    auto viewer = Start();
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(RunUntil([&] { return SlideShown(viewer) && Still(); })) << "the first photo did not come";
    EXPECT_TRUE(viewer->isSlideShowing());
    EXPECT_EQ(QXPAppStatus::currentPlayType(), 2);
    EXPECT_TRUE(PictureInTheMiddle());
    KeepPicture("1_started");

    // Away, the screen turned meanwhile, and back.
    auto& app = UIApplication::sharedApplication();
    app.enterBackground();
    Harness().settle();
    Harness().rotate(UIInterfaceOrientationLandscapeRight);
    app.enterForeground();
    app.becomeActive();
    ASSERT_TRUE(RunUntil([&] { return SlideShown(viewer) && Still(); })) << "no photo after the return";
    EXPECT_TRUE(viewer->isSlideShowing());
    EXPECT_GT(viewer->view()->bounds().size.width, viewer->view()->bounds().size.height) << "the viewer is not turned";
    EXPECT_TRUE(PictureInTheMiddle()) << "a black page after the return";
    KeepPicture("2_back_turned");
    // The slideshow goes on from there.
    const int32_t at = viewer->currentIndex();
    ASSERT_TRUE(RunUntil([&] { return viewer->currentIndex() != at && SlideShown(viewer) && Still(); }))
        << "the slideshow does not step after the return";
    EXPECT_TRUE(PictureInTheMiddle());
    KeepPicture("3_stepped");

    // Pause: the photo of the moment on its page, the bars back with the play button.
    viewer->pauseBtnClicked(nullptr);
    ASSERT_TRUE(RunUntil([&] { return Still(); }));
    EXPECT_FALSE(viewer->isSlideShowing());
    EXPECT_FALSE(viewer->slideshowView()->superview());
    EXPECT_FALSE(viewer->scrollView()->isHidden());
    EXPECT_FALSE(navigation_->isNavigationBarHidden());
    EXPECT_EQ(QXPAppStatus::currentPlayType(), 0);
    EXPECT_FALSE(QXPSlideshowManager::shareInstance()->isSlideshowing());
    auto page = viewer->getCurrentPhotoView();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->index(), viewer->currentIndex());
    EXPECT_TRUE(RunUntil([&] { return page->imageView()->image() && PictureInTheMiddle(); }))
        << "the paused photo's page is empty";
    KeepPicture("4_paused");

    // Back to the list, which shows its items as before.
    ASSERT_TRUE(RunUntil([&] {
        if (navigation_->topViewController() == viewer) navigation_->popViewControllerAnimated(false);
        return navigation_->topViewController() != viewer && Still();
    }));
    KeepPicture("5_list");
    if (GetParam().albumList) {
        EXPECT_EQ(albums_->displayAlbums()->size(), zqe_album_list_test::kPcAlbums.size());
        EXPECT_FALSE(albums_->tableView()->isHidden());
    } else {
        EXPECT_EQ(list_->photoListDataSource()->counts(), zqe_album_list_test::kPcAlbumPhotoCount);
        EXPECT_FALSE(list_->tableView()->isHidden());
    }
    EXPECT_FALSE(QXPSlideshowManager::shareInstance()->isSlideshowing());
}

// The delete button in the middle of a slideshow: the slideshow ends on the photo showing,
// whose deletion from all devices is asked; once done, the viewer shows a photo that is
// still there, nothing steps any more, and the list no longer holds the deleted one.
TEST_P(ListSlideshowFlow, DeletingThePhotoShowingEndsTheSlideshowAndTheListLosesIt) {
    auto viewer = Start();
    ASSERT_TRUE(viewer);
    const int32_t first = viewer->currentIndex();
    ASSERT_TRUE(RunUntil([&] { return viewer->currentIndex() != first && SlideShown(viewer) && Still(); }))
        << "the slideshow does not step";
    auto doomed = viewer->getCurrentPhoto();
    ASSERT_TRUE(doomed);
    // Whether the cloud photo library still holds the photo.
    auto inTheLibrary = [&] {
        auto all = library_->getAllPhotosIsOfflineOnly(false);
        for (const auto& p : all ? *all : std::vector<QXPPhotoPtr>{})
            if (p->objectID() == doomed->objectID()) return true;
        return false;
    };
    ASSERT_TRUE(inTheLibrary());
    const int32_t count = viewer->dataSource()->numberOfPhotos();

    viewer->deletePhotoConfirm(nullptr);
    EXPECT_FALSE(viewer->isSlideShowing()) << "the confirmation comes over a running slideshow";
    EXPECT_FALSE(QXPSlideshowManager::shareInstance()->isSlideshowing());
    auto sheet = viewer->menuActionSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(RunUntil([&] { return sheet->isVisible() && Still(); }));
    EXPECT_EQ(viewer->getCurrentPhoto(), doomed) << "the confirmation is not about the photo that showed";
    KeepPicture("d1_confirm");
    const int destroy = sheet->destructiveButtonIndex();
    ASSERT_EQ(sheet->buttonTitleAtIndex(destroy), NSLocalizedString("STRING_DELETE_FROM_ALL_DEVICES", ""));
    ASSERT_TRUE(RunUntil([&] {
        if (sheet->isVisible() && !sheet->hasRunningAnimations()) Harness().tap(sheet->buttons()[static_cast<size_t>(destroy)]);
        return !sheet->isVisible();
    }));
    ASSERT_TRUE(RunUntil([&] {
        return !inTheLibrary() && viewer->dataSource()->numberOfPhotos() == count - 1 &&
               !QXPLoadingActivityAlert::progressAlert() && Still();
    })) << "the photo was not deleted: in the library " << inTheLibrary() << ", "
        << viewer->dataSource()->numberOfPhotos() << " of " << count << " left, progress alert "
        << (QXPLoadingActivityAlert::progressAlert() != nullptr) << ", alert "
        << (QXAlertView::currentAlertView() ? QXAlertView::currentAlertView()->title().value_or("") : "none");
    EXPECT_FALSE(QXAlertView::currentAlertView()) << "an alert after a deletion that worked";
    auto shown = viewer->getCurrentPhoto();
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->objectID(), doomed->objectID());
    auto page = viewer->getCurrentPhotoView();
    ASSERT_TRUE(page);
    EXPECT_TRUE(RunUntil([&] { return page->imageView()->image() && PictureInTheMiddle() && Still(); }))
        << "the page after the deletion is empty";
    EXPECT_FALSE(viewer->isSlideShowing());
    EXPECT_FALSE(navigation_->isNavigationBarHidden());
    KeepPicture("d2_deleted");
    // Nothing steps on: the photo stays until the user acts.
    const int32_t after = viewer->currentIndex();
    // Two whole intervals: a slideshow still running would have stepped by then.
    Harness().advance(2 * QXPSlideshowManager::kSlideshowInterval);
    EXPECT_FALSE(QXPSlideshowManager::shareInstance()->isSlideshowing());
    EXPECT_EQ(viewer->currentIndex(), after);

    // Back at the list: the deleted photo is not among its items.
    ASSERT_TRUE(RunUntil([&] {
        if (navigation_->topViewController() == viewer) navigation_->popViewControllerAnimated(false);
        return navigation_->topViewController() != viewer && Still();
    }));
    if (!GetParam().albumList) {
        // Its items (on the tablet grouped by month).
        auto items = [&] {
            auto source = list_->photoListDataSource();
            auto all = list_->isMonthMode() ? source->getAllPhotosOfMonthGroupAtIndex() : source->images();
            return all ? *all : std::vector<QXPPhotoPtr>{};
        };
        auto holdsDeleted = [&] {
            for (const auto& p : items())
                if (p->objectID() == doomed->objectID()) return true;
            return false;
        };
        const bool reloaded = RunUntil([&] {
            return LoadEnded(list_) && items().size() == static_cast<size_t>(count - 1) && !holdsDeleted() && Still();
        });
        KeepPicture("d3_list");
        EXPECT_TRUE(reloaded) << "the list holds " << items().size() << " items, the deleted one "
                              << (holdsDeleted() ? "among them" : "not among them");
    } else {
        KeepPicture("d3_list");
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, ListSlideshowFlow,
                         ::testing::Values(SlideshowCase{false, false}, SlideshowCase{true, false},
                                           SlideshowCase{false, true}, SlideshowCase{true, true}),
                         [](const auto& info) {
                             return std::string(info.param.tablet ? "Tablet" : "Phone") +
                                    (info.param.albumList ? "Albums" : "PhotoList");
                         });

}  // namespace
