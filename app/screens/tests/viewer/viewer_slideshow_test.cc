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
    // An item of `type` whose file is a `width` x `height` PNG on the device.
    QXPPhotoPtr Item(const std::string& name, int32_t type, int width = 64, int height = 48) {
        const std::string file = tmp_.sub(name);
        NSData_writeToFile_atomically(*ImageIO_EncodePNG(CGImageCreateFilled(width, height, kPictureColour)), file, true);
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

    // Turns the screen while the slideshow shows its first picture (before the first step,
    // which would fit its own picture anew): the picture fits the turned page at once.
    void TurnDuringTheSlideshowAndLook(int turnTo) {
        auto viewer = Open({Item("wide.png", QXPPhotoTypePhotrail, 400, 300)}, 0);
        viewer->playButtonClicked(nullptr);
        auto page = viewer->slideshowView();
        ASSERT_TRUE(page);
        ASSERT_TRUE(RunUntil([&] { return page->imageView()->image() != nullptr; }));
        harness_->rotate(turnTo);
        harness_->advance(1.0);
        ASSERT_TRUE(viewer->isSlideShowing());
        const CGSize screen = harness_->interfaceSize();
        const CGRect picture = harness_->interfaceFrameOf(page->imageView());
        SCOPED_TRACE(testing::Message() << "screen " << screen.width << " x " << screen.height << ", picture at "
                                        << picture.origin.x << ", " << picture.origin.y << " " << picture.size.width
                                        << " x " << picture.size.height);
        EXPECT_TRUE(CGSizeEqualToSize(page->bounds().size, screen));
        EXPECT_GE(picture.origin.x, -0.5) << "the picture runs off the left side";
        EXPECT_LE(CGRectGetMaxX(picture), screen.width + 0.5) << "the picture runs off the right side";
        EXPECT_GE(picture.origin.y, -0.5);
        EXPECT_LE(CGRectGetMaxY(picture), screen.height + 0.5);
        const bool fillsWidth = std::abs(picture.size.width - screen.width) < 1;
        const bool fillsHeight = std::abs(picture.size.height - screen.height) < 1;
        EXPECT_TRUE(fillsWidth || fillsHeight) << "the picture does not fit the turned screen";
#ifdef ZQE_SCREENS_ART
        // What the user sees: the picture shows just inside its fitted left edge, at the
        // screen's middle height (clear of the bars).
        Snapshot shot = harness_->snapshot();
        if (turnTo == UIInterfaceOrientationLandscapeLeft) shot = shot.rotatedClockwise();
        const CGFloat fittedWidth = 400 * std::min(screen.width / 400, screen.height / 300);
        const CGPoint inside = CGPointMake((screen.width - fittedWidth) / 2 + 6, screen.height / 2);
        EXPECT_EQ(shot.pixelAtPoint(inside) & 0xffffff, kPictureColour & 0xffffff);
#endif
        viewer->pauseBtnClicked(nullptr);
    }

    static constexpr uint32_t kPictureColour = 0xff3366cc;
    std::shared_ptr<QXPSlideshowManager> clock_ = QXPSlideshowManager::init();
};

// The tablet starts wide (as the window host shows it).
class ViewerSlideshowOnATablet : public ViewerSlideshow {
protected:
    bool Tablet() const override { return true; }
    int StartOrientation() const override { return UIInterfaceOrientationLandscapeLeft; }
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

// A turn fits the slideshow's picture to the turned screen as it does the pages': the
// picture fitted before the turn ran off both sides of a tablet turned upright, and left
// bands on a phone turned wide, until the next photo came.
TEST_F(ViewerSlideshow, ATurnFitsThePictureToThePhoneTurnedWide) {
    TurnDuringTheSlideshowAndLook(UIInterfaceOrientationLandscapeLeft);
}

TEST_F(ViewerSlideshowOnATablet, ATurnFitsThePictureToTheTabletTurnedUpright) {
    TurnDuringTheSlideshowAndLook(UIInterfaceOrientationPortrait);
}

}  // namespace
