// The album list's loading against the daemon, the loopback cloud and the PC stand-in:
// the Events tab lists the PC's albums with their counts; the cloud-PC record
// follows the PC going offline and coming back.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "album_list_flow_fixture.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSNotificationCenter.h"
#include "pc_device.h"

namespace zqe_album_list_test {
namespace {

class AlbumListLoadingFlow : public AlbumListFlowTest {
protected:
    void SetUp() override {
        QXPAppStatus::reset();
        AlbumListFlowTest::SetUp();
    }
    void TearDown() override {
        NSNotificationCenter::defaultCenter().removeObserver(this);
        AlbumListFlowTest::TearDown();
        QXPAppStatus::reset();
    }

    // What the application delegate does with the manager's device notices: the media
    // server's connection state becomes the app's cloud-PC status, which is then posted.
    void FollowTheMediaServer() {
        std::weak_ptr<QXCCDManager> weak = manager_;
        auto follow = [weak] {
            auto manager = weak.lock();
            const QXDevicePtr server = manager ? manager->mediaServer() : nullptr;
            QXPAppStatus::setCloudPCConnectionStatus(server ? server->connectionState : QXPCloudPCConnectionNone);
            QXPPostCloudPCConnectionStatusChangeNotification();
        };
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this, [follow](const NSNotification&) { follow(); }, QXNotificationDeviceChange, nullptr);
        follow();
    }
};

TEST_F(AlbumListLoadingFlow, TheEventsTabListsThePcsAlbumsWithTheirCounts) {
    auto albums = ShowAlbumList(true);
    ASSERT_TRUE(albums);
    ASSERT_TRUE(albums->displayAlbums());
    std::map<std::string, int> counts;
    for (const auto& album : *albums->displayAlbums()) counts[album->albumName] = album->itemCount;
    std::map<std::string, int> expected;
    for (const PcAlbum& album : kPcAlbums) expected[album.name] = static_cast<int>(album.dates.size());
    EXPECT_EQ(counts, expected);
    EXPECT_FALSE(albums->loadDataIndicator());
    EXPECT_FALSE(albums->displayNoItemView());
}

TEST_F(AlbumListLoadingFlow, TheCloudPcRecordFollowsThePcGoingOfflineAndBack) {
    FollowTheMediaServer();
    auto albums = ShowAlbumList(true);
    ASSERT_TRUE(albums);
    EXPECT_TRUE(RunUntil([&] { return albums->cloudOnline(); }));

    ASSERT_TRUE(app().Pc()->SetOffline(true));
    EXPECT_TRUE(RunUntil([&] { return !albums->cloudOnline(); })) << "the list still counts the PC online";
    EXPECT_EQ(QXPGetCloudPCConnectionStatus(), QXPCloudPCConnectionOffline);

    ASSERT_TRUE(app().Pc()->SetOffline(false));
    EXPECT_TRUE(RunUntil([&] { return albums->cloudOnline(); })) << "the list still counts the PC offline";
    // Its albums stay listed throughout.
    EXPECT_EQ(albums->displayAlbums()->size(), kPcAlbums.size());
}

}  // namespace
}  // namespace zqe_album_list_test
