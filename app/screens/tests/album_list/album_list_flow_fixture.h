// The album list's flow fixture: the photo list's flow fixture (the PC library fixture:
// the photo app signed in against the daemon in process, the loopback cloud and the PC
// stand-in, the mirror refreshed, the process's photo manager over it, the UI harness on
// the tablet or the phone; Wi-Fi and the cloud PC online) with the PC's photos in three
// album folders (published; the daemon lists them all and the mirror holds them before
// SetUp returns).
//
//   class MyAlbumFlow : public zqe_album_list_test::AlbumListFlowTest {};
//   TEST_F(MyAlbumFlow, ShowsTheEvents) {
//       auto albums = ShowAlbumList(true);   // the Events tab, first load ended
//       ...
//   }
//
// kPcAlbums names the album folders and the capture dates of their photos.
//
// Thread safety: the test's thread is the main thread; it drives everything.
#ifndef ZQE_APP_SCREENS_TESTS_ALBUM_LIST_FLOW_FIXTURE_H
#define ZQE_APP_SCREENS_TESTS_ALBUM_LIST_FLOW_FIXTURE_H

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "photo_list_flow_fixture.h"
#include "screens/QXPAlbumListViewController.h"

namespace zqe_album_list_test {

using zqe_photo_list_test::kFlowWait;

struct PcAlbum {
    const char* name;
    std::vector<const char*> dates;  // Exif form, oldest first
};
// Three albums of 4, 3 and 2 photos.
extern const std::array<PcAlbum, 3> kPcAlbums;
inline constexpr int kPcAlbumPhotoCount = 9;

class AlbumListFlowTest : public zqe_photo_list_test::PhotoListFlowTest {
protected:
    std::vector<zqe_pc_library_test::PcLibraryPhoto> PcLibraryPhotos() const override;
    void TearDown() override;

    // The album list of a tab (`events`: the Events tab, else the Photos tab) as the root
    // of a navigation controller that is the harness window's root; waits until it
    // appeared and its first load ended (the Events tab: its albums are shown). Kept in
    // albums_.
    QXPAlbumListViewControllerPtr ShowAlbumList(bool events);
    // Whether `albums` has no load running.
    static bool AlbumLoadEnded(const QXPAlbumListViewControllerPtr& albums) {
        return albums && !albums->loadDataThread();
    }

    QXPAlbumListViewControllerPtr albums_;
};

}  // namespace zqe_album_list_test

#endif
