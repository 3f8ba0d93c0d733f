/*
 * Supplies nine dated photos in three albums as the PC's library, puts an album list on screen and
 * waits for its first load. The list stays in albums_, which TearDown uses to cancel and wait out
 * a running load before the base fixture is torn down.
 */
#include "album_list_flow_fixture.h"

#include <cstdio>

#include "foundation/NSBundle.h"
#include "uikit/UIKit.h"

namespace zqe_album_list_test {

const std::array<PcAlbum, 3> kPcAlbums = {{
    {"Beach Day", {"2024:07:01 09:00:00", "2024:07:01 10:00:00", "2024:07:01 11:00:00", "2024:07:01 12:00:00"}},
    {"Garden", {"2024:09:14 15:00:00", "2024:09:14 16:00:00", "2024:09:14 17:00:00"}},
    {"Winter Trip", {"2025:01:20 08:00:00", "2025:01:21 08:00:00"}},
}};

std::vector<zqe_pc_library_test::PcLibraryPhoto> AlbumListFlowTest::PcLibraryPhotos() const {
    std::vector<zqe_pc_library_test::PcLibraryPhoto> photos;
    int seed = 40;
    for (const PcAlbum& album : kPcAlbums) {
        for (size_t i = 0; i < album.dates.size(); ++i) {
            char name[16];
            // Names restart at a00.jpg in each album, so a photo is told apart by album and name
            // together; the seed runs on across albums, 40 to 48.
            std::snprintf(name, sizeof name, "a%02d.jpg", static_cast<int>(i));
            photos.push_back({album.name, name, album.dates[i], seed++});
        }
    }
    return photos;
}

void AlbumListFlowTest::TearDown() {
    if (albums_) {
        if (auto load = albums_->loadDataThread()) load->cancel();
        if (navigation_) navigation_->setViewControllers({});
        // The result is ignored: after 20 seconds teardown goes on even if the load has not ended.
        if (harness_) RunUntil([&] { return AlbumLoadEnded(albums_); }, std::chrono::milliseconds(20000));
    }
    albums_.reset();
    PhotoListFlowTest::TearDown();
}

QXPAlbumListViewControllerPtr AlbumListFlowTest::ShowAlbumList(bool events) {
    UseTheAppsResources();  // the row frames, placeholders and buttons
    albums_ = events ? QXPAlbumListViewController::initWithEvents(false) : QXPAlbumListViewController::initWithPhotos();
    albums_->setCloudManager(manager_);  // the signed-in manager, whose setup the loads wait for
    navigation_ = std::make_shared<UINavigationController>(albums_);
    window_->setRootViewController(navigation_);
    auto albums = albums_;
    EXPECT_TRUE(RunUntil([&] {
        // An ended load is not enough for the Events tab: an empty list keeps the wait going,
        // while the Photos tab accepts one.
        return albums->isViewLoaded() && AlbumLoadEnded(albums) && albums->displayAlbums() &&
               (!events || !albums->displayAlbums()->empty());
    })) << "the album list's first load did not end";
    harness_->settle();
    return albums_;
}

}  // namespace zqe_album_list_test
