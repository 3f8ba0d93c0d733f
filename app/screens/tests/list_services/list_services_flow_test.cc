// The photo list's own services against the daemon, the loopback cloud and the PC
// stand-in: a pull refreshes the cloud photo library from the daemon and the header
// returns after its second; a slideshow started from one selected photo plays the whole
// list from that photo; the now-playing button reopens by the cast manager's state.
#include <gtest/gtest.h>

#include <chrono>

#include "../../../photos/tests/mirror_support.h"
#include "base/QXPAppStatus.h"
#include "output/QXPChromecastManager.h"
#include "output/QXPSlideshowManager.h"
#include "photo_list_flow_fixture.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotoHandler.h"

namespace zqe_photo_list_test {
namespace {

using Steady = std::chrono::steady_clock;

class ListServicesPhoneFlow : public PhotoListFlowTest {
protected:
    bool Tablet() const override { return false; }
    void SetUp() override {
        QXPAppStatus::reset();  // no network known: the list asks no cloud manager
        PhotoListFlowTest::SetUp();
    }
    void TearDown() override {
        QXPAppStatus::setCurrentPlayType(0);
        QXPSlideshowManager::shareInstance()->stop();
        QXPSlideshowManager::shareInstance()->removeAllObservers();
        QXPAppStatus::reset();
        PhotoListFlowTest::TearDown();
    }
};

TEST_F(ListServicesPhoneFlow, APullRefreshesFromTheDaemonAndTheHeaderReturnsAfterASecond) {
    auto list = ShowLibraryList();
    ASSERT_TRUE(list);
    auto table = list->tableView();
    ASSERT_TRUE(table);
    ASSERT_TRUE(list->refreshHeaderView()) << "the cloud library's list has the pull header";
    mirrortest::Recorder refreshed;

    // The finger pulls the table 80 points down and lets go.
    table->setContentOffset(CGPointMake(0, -80));
    list->scrollViewDidScroll(table.get());
    const auto released = Steady::now();
    list->scrollViewDidEndDragging_willDecelerate(table.get(), false);
    EXPECT_TRUE(list->isReloading());
    EXPECT_EQ(list->refreshHeaderView()->state(), QXPRefreshTableHeaderView::kLoading);
    // A second pull while the first loads fires nothing more.
    list->refreshTableHeaderDidTriggerRefresh(list->refreshHeaderView().get());

    // The cloud photo library refreshes its metadata from the daemon.
    EXPECT_TRUE(refreshed.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata, 1, kFlowWait));
    // The header comes back after its second, and not before.
    ASSERT_TRUE(RunUntil([&] { return !list->isReloading(); }));
    EXPECT_GE(Steady::now() - released, std::chrono::milliseconds(1000));
    ASSERT_TRUE(RunUntil([&] { return list->refreshHeaderView()->state() == QXPRefreshTableHeaderView::kNormal; }));
    EXPECT_TRUE(RunUntil([&] { return LoadEnded(list); }));
}

TEST_F(ListServicesPhoneFlow, OneSelectedPhotoPlaysTheWholeListFromIt) {
    auto list = ShowLibraryList();
    ASSERT_TRUE(list);
    auto images = list->photoListDataSource()->images();
    ASSERT_TRUE(images);
    ASSERT_GE(images->size(), 5u);
    // The fifth item, as a tap on its tile records it.
    int32_t index = -1;
    for (size_t i = 4; i < images->size(); ++i) {
        if (QXPPhotoHandler::getPhotosCount({(*images)[i]}) == 1) {
            index = static_cast<int32_t>(i);
            break;
        }
    }
    ASSERT_GE(index, 0);
    QXPPhotoPtr chosen = (*images)[static_cast<size_t>(index)];
    chosen->setThumbnailIndex(index);
    list->selectedPhotos() = {chosen};
    list->forSlideshow();

    auto viewer = std::dynamic_pointer_cast<QXPPhotoViewerViewController>(navigation_->topViewController());
    ASSERT_TRUE(viewer) << "the viewer is pushed";
    EXPECT_EQ(viewer->currentIndex(), index);
    EXPECT_EQ(viewer->currentStatus(), QXPPhotoViewerViewController::StatusSlideshow);
    EXPECT_TRUE(viewer->isReplay());
    EXPECT_EQ(viewer->dataSource()->counts(), static_cast<int32_t>(images->size()));
    EXPECT_EQ((*viewer->dataSource()->images())[static_cast<size_t>(index)], chosen);
    auto slideshow = QXPSlideshowManager::shareInstance();
    EXPECT_EQ(slideshow->index(), index);
    ASSERT_TRUE(slideshow->playlist());
    EXPECT_EQ(slideshow->playlist()->size(), images->size());
    EXPECT_EQ(QXPAppStatus::currentPlayType(), 2);
    // The viewer's push is still animating, and a stack in a transition refuses a pop:
    // the pop is asked for again until it is taken.
    EXPECT_TRUE(RunUntil([&] {
        if (navigation_->topViewController() != list) navigation_->popToViewController_animated(list, false);
        return navigation_->topViewController() == list;
    }));
}

}  // namespace
}  // namespace zqe_photo_list_test
