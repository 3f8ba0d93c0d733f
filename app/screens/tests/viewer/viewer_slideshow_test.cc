// The viewer's slideshow without a cast device, offscreen, over Photrail files made here
// and a slideshow clock of the test's own: play starts it on the shown item, a step moves
// the page, pause ends it and clears the playlist, and the start skip passes over videos
// and ends after one pass over a list without any photo.
#include <gtest/gtest.h>

#include "imageio/ImageIO.h"
#include "output/QXPSlideshowManager.h"
#include "viewer_unit_fixture.h"

namespace {

class ViewerSlideshow : public zqe_viewer_unit::ViewerUnitTest {
protected:
    void TearDown() override {
        clock_->stop();
        clock_->removeAllObservers();
        ViewerUnitTest::TearDown();
    }
    // An item of `type` whose file is a 64 x 48 PNG on the device.
    QXPPhotoPtr Item(const std::string& name, int32_t type) {
        const std::string file = tmp_.sub(name);
        NSData_writeToFile_atomically(*ImageIO_EncodePNG(CGImageCreateFilled(64, 48, 0xff3366cc)), file, true);
        auto photo = std::make_shared<QXPPhoto>();
        photo->setType(type);
        photo->setObjectID(file);
        photo->setTitle(name);
        photo->setLocalURL(NSURL::fileURLWithPath(file));
        photo->setDownloadStatus(QXPDownloadStatusDownloaded);
        return photo;
    }
    // The viewer over `items` at `index`, stepped by the test's slideshow clock.
    QXPPhotoViewerViewControllerPtr Open(std::vector<QXPPhotoPtr> items, int32_t index) {
        auto viewer = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(
            SourceOf(std::move(items)), index);
        viewer->setSlideshowManager(clock_);
        OpenViewer(viewer);
        return viewer;
    }

    std::shared_ptr<QXPSlideshowManager> clock_ = QXPSlideshowManager::init();
};

TEST_F(ViewerSlideshow, PlayStartsOnTheShownItemAStepMovesThePageAndPauseEndsIt) {
    auto viewer = Open({Item("a.png", QXPPhotoTypePhotrail), Item("b.png", QXPPhotoTypePhotrail),
                        Item("c.png", QXPPhotoTypePhotrail)},
                       2);
    viewer->playButtonClicked(nullptr);
    EXPECT_EQ(viewer->currentStatus(), QXPPhotoViewerViewController::StatusSlideshow);
    EXPECT_EQ(QXPAppStatus::currentPlayType(), 2);
    EXPECT_EQ(clock_->playlist(), viewer->dataSource()->images()) << "the same list object";
    EXPECT_EQ(clock_->index(), 2);
    ASSERT_TRUE(viewer->slideshowView());
    EXPECT_TRUE(viewer->slideshowView()->superview());
    EXPECT_TRUE(viewer->scrollView()->isHidden());

    // A step of the clock: the page shows the item it names. The step's cross-dissolve
    // paints through Qt's own painting threads, which the thread-sanitizer tree does not
    // see into (it paints no art), so the step runs where the art is painted.
#ifdef ZQE_SCREENS_ART
    NSDictionary step;
    step.setObject_forKey(1, QXPSlideshowIndex);
    step.setObject_forKey(viewer->dataSource()->photoAtIndex(1), QXPSlideshowPhoto);
    viewer->timesup(step);
    EXPECT_EQ(viewer->currentIndex(), 1);
    EXPECT_EQ(viewer->slideshowView()->index(), 1);
#endif

    viewer->pauseBtnClicked(nullptr);
    EXPECT_EQ(viewer->currentStatus(), QXPPhotoViewerViewController::StatusPhoto);
    EXPECT_EQ(QXPAppStatus::currentPlayType(), 0);
    EXPECT_FALSE(clock_->playlist());
    EXPECT_FALSE(viewer->slideshowView()->superview());
    EXPECT_FALSE(viewer->scrollView()->isHidden());
#ifdef ZQE_SCREENS_ART
    EXPECT_EQ(viewer->currentIndex(), 1) << "the pages show where the slideshow was";
#endif
}

TEST_F(ViewerSlideshow, TheStartSkipPassesOverVideosAndEndsAfterOnePassWithoutAPhoto) {
    // [photo, photo, video, video] from position 3: positions 3 and 2 are passed over.
    auto viewer = Open({Item("a.png", QXPPhotoTypePhotrail), Item("b.png", QXPPhotoTypePhotrail),
                        Item("v1.mov", QXPPhotoTypeAssetsVideo), Item("v2.mov", QXPPhotoTypeAssetsVideo)},
                       3);
    viewer->setIsReplay(true);
    viewer->startSlideShow();
    EXPECT_EQ(viewer->currentIndex(), 1);
    EXPECT_TRUE(viewer->isSlideShowing());
    viewer->stopSlideShow(true);

    // Videos only: one pass, then the slideshow ends; no endless search.
    auto videos = Open({Item("v1.mov", QXPPhotoTypeAssetsVideo), Item("v2.mov", QXPPhotoTypeAssetsVideo)}, 0);
    videos->setIsReplay(true);
    videos->startSlideShow();
    EXPECT_FALSE(videos->isSlideShowing());
    EXPECT_GE(videos->currentIndex(), 0);
    EXPECT_LT(videos->currentIndex(), 2);
}

}  // namespace
