// The viewer's second screen and the tablet's thumbnail strip over the PC's ten photos and
// its video, against the daemon in process, the loopback cloud and the PC stand-in: the
// PC's pictures reach the external window, which paging keeps, drops at the video and
// makes anew after it; the strip lists the PC's items newest first with their thumbnails
// from the PC and highlights the row of the item shown.
#include <gtest/gtest.h>

#include "screens/QXPAirplayViewController.h"
#include "ui/QXListWidgets.h"
#include "viewer_flow_fixture.h"

namespace {

using zqe_viewer_test::kPcPhotoCount;

class ViewerExternalScreenFlowTest : public zqe_viewer_test::ViewerFlowTest {
protected:
    void TearDown() override {
        if (external_) UIScreen::disconnectExternalScreen(external_);
        external_.reset();
        ViewerFlowTest::TearDown();
    }
    // The viewer's windows on the external screen.
    std::vector<UIWindowPtr> ExternalWindows() const {
        std::vector<UIWindowPtr> out;
        for (const auto& w : viewer_->windows())
            if (w && w->screen() == external_) out.push_back(w);
        return out;
    }
    // The picture the external screen shows, once it is there.
    UIImagePtr ExternalPicture() {
        UIImagePtr shown;
        RunUntil([&] {
            auto controller = viewer_->airplayViewController();
            shown = controller && controller->imageView() ? controller->imageView()->image() : nullptr;
            return shown != nullptr;
        });
        return shown;
    }
    // The page as a swipe leaves it: the item current, its neighbours loaded.
    void PageTo(int32_t index) {
        viewer_->setCurrentDisplayIndex(index);
        viewer_->updateUILayout();
        Harness().settle();
    }
    UIScreenPtr external_;
};

TEST_F(ViewerExternalScreenFlowTest, ThePcsPicturesReachTheWindowWhichPagingKeepsDropsAtTheVideoAndMakesAnew) {
    const int32_t video = kPcPhotoCount;  // the video follows the ten photos
    OpenViewer(Source(true), video - 2);
    ASSERT_TRUE(viewer_->getCurrentPhoto());
    ASSERT_TRUE(pcVideo_);

    external_ = UIScreen::connectExternalScreen(CGSizeMake(1280, 720), 1);
    ASSERT_TRUE(viewer_->checkAirplayEnable());
    viewer_->setAirPlayView();  // the toolbar's next build enables the button
    viewer_->clickAirplayButton();
    ASSERT_EQ(ExternalWindows().size(), 1u);
    UIWindowPtr window = ExternalWindows()[0];
    EXPECT_EQ(window->frame(), CGRectMake(0, 0, 1280, 720));
    EXPECT_FALSE(window->isHidden());
    EXPECT_EQ(window->rootViewController(), viewer_->airplayViewController());
    EXPECT_EQ(external_->windows(), std::vector<UIWindowPtr>{window});
    // The PC's own picture of the item: its width and height in the file's proportions.
    UIImagePtr first = ExternalPicture();
    ASSERT_TRUE(first) << "the PC's picture never reached the external screen";
    EXPECT_NEAR(first->size().width * zqe_viewer_test::kPcPhotoHeight,
                first->size().height * zqe_viewer_test::kPcPhotoWidth, first->size().width);

    // Photo to photo: the same window with a new controller, which gets the next picture.
    auto controller = viewer_->airplayViewController();
    PageTo(video - 1);
    ASSERT_EQ(ExternalWindows().size(), 1u);
    EXPECT_EQ(ExternalWindows()[0], window);
    EXPECT_NE(viewer_->airplayViewController(), controller);
    EXPECT_EQ(window->rootViewController(), viewer_->airplayViewController());
    EXPECT_TRUE(ExternalPicture()) << "the next photo's picture never reached the external screen";

    // Photo to the PC's video: the window list goes and the window leaves the screen.
    std::weak_ptr<UIWindow> dropped = window;
    window.reset();
    controller.reset();
    PageTo(video);
    EXPECT_TRUE(viewer_->windows().empty());
    EXPECT_FALSE(viewer_->airplayViewController());
    EXPECT_FALSE(viewer_->isCheckedAirPlay());
    EXPECT_TRUE(dropped.expired());
    EXPECT_TRUE(external_->windows().empty());

    // Back to a photo with the choice kept: a new window with a new controller and picture.
    PageTo(video - 1);
    ASSERT_EQ(ExternalWindows().size(), 1u);
    EXPECT_EQ(ExternalWindows()[0]->rootViewController(), viewer_->airplayViewController());
    EXPECT_TRUE(ExternalPicture());

    // The button again: off, the list dropped.
    viewer_->clickAirplayButton();
    EXPECT_TRUE(viewer_->windows().empty());
    EXPECT_TRUE(external_->windows().empty());
}

class ViewerStripFlowTest : public zqe_viewer_test::ViewerFlowTest {
protected:
    bool Tablet() const override { return true; }
    bool Highlighted(const UITableViewPtr& strip, int row) const {
        auto cell = std::dynamic_pointer_cast<QXPPhotoListThumbnailListCell>(
            strip->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0)));
        return cell && cell->thumbnailBg.lock() && !cell->thumbnailBg.lock()->isHidden();
    }
};

TEST_F(ViewerStripFlowTest, TenPcItemsAtIndexThreeHighlightRowSixWithThePcsThumbnails) {
    auto source = Source(false);
    OpenViewer(source, 3);
    auto strip = viewer_->thumbnailListTableViewOnIPad();
    ASSERT_TRUE(strip) << "no strip on the tablet";
    EXPECT_EQ(strip->frame(), CGRectMake(15, 1024 - 52, 768 - 30, 50));
    ASSERT_EQ(strip->numberOfRowsInSection(0), kPcPhotoCount);

    viewer_->syncThumbnailListPositionWithAnimation(false);
    ASSERT_TRUE(strip->hasSelection());
    EXPECT_EQ(strip->indexPathForSelectedRow().row, 6);
    ASSERT_TRUE(strip->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(6, 0)));
    for (const auto& path : strip->indexPathsForVisibleRows()) EXPECT_EQ(Highlighted(strip, path.row), path.row == 6);
    // The visible rows' thumbnails come from the PC and are kept by thumbnail id.
    const auto& items = *source->images();
    ASSERT_TRUE(RunUntil([&] { return viewer_->thumbnails().count(items[3]->thumbnailObjectID()) == 1; }))
        << "the PC's thumbnail of item 3 never reached the strip";

    // A tap on row 7 pages to item 2, and the selection and the highlight follow.
    viewer_->tableView_didSelectRowAtIndexPath(strip.get(), NSIndexPath::indexPathForRow_inSection(7, 0));
    EXPECT_EQ(viewer_->currentIndex(), 2);
    EXPECT_EQ(viewer_->navigationItem()->title(), "8 / 10");
    viewer_->syncThumbnailListPositionWithAnimation(false);
    EXPECT_EQ(strip->indexPathForSelectedRow().row, 7);
    EXPECT_TRUE(Highlighted(strip, 7));
    EXPECT_FALSE(Highlighted(strip, 6));
}

}  // namespace
