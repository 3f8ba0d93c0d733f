// The photo list's flow fixture: the PC library fixture (pc_library_flow_fixture.h) with
// twelve generated photos in the PC's album "Months", captured over four months (November
// 2024 to March 2025, February empty), and the photo list as the screen shown, on the
// tablet (768 x 1024, the default) or the phone idiom (320 x 480). The shell's status says
// Wi-Fi and the cloud PC online.
//
//   class MyListFlow : public zqe_photo_list_test::PhotoListFlowTest {};
//   TEST_F(MyListFlow, ShowsTheMonths) {
//       auto list = ShowLibraryList();   // the cloud photo library, first load ended
//       ...
//   }
//
// pcPhotos_ holds the mirror's records of the PC photos oldest first; kPcPhotoDates their
// capture dates in that order. The daemon and the kit run in real time; the harness
// settles the main queue.
//
// Thread safety: the test's thread is the main thread; it drives everything.
#ifndef ZQE_APP_SCREENS_TESTS_PHOTO_LIST_FLOW_FIXTURE_H
#define ZQE_APP_SCREENS_TESTS_PHOTO_LIST_FLOW_FIXTURE_H

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pc_library_flow_fixture.h"
#include "photos/QXPPhotrailManager.h"
#include "screens/QXPPhotoListViewController.h"

namespace zqe_photo_list_test {

// The bound of every wait on the daemon, the PC, the mirror or the list.
inline constexpr std::chrono::milliseconds kFlowWait = zqe_pc_library_test::kPcLibraryWait;
inline constexpr int kPcPhotoCount = 12;
// The generated photos' size in pixels.
inline constexpr int kPcPhotoWidth = zqe_pc_library_test::kPcLibraryPhotoWidth;
inline constexpr int kPcPhotoHeight = zqe_pc_library_test::kPcLibraryPhotoHeight;
// Capture dates (Exif form), oldest first: 3 in November 2024, 2 in December 2024, 4 in
// January 2025, 3 in March 2025.
inline constexpr std::array<const char*, kPcPhotoCount> kPcPhotoDates = {
    "2024:11:03 09:00:00", "2024:11:15 10:00:00", "2024:11:28 11:00:00", "2024:12:05 12:00:00",
    "2024:12:24 13:00:00", "2025:01:02 14:00:00", "2025:01:09 15:00:00", "2025:01:17 16:00:00",
    "2025:01:30 17:00:00", "2025:03:01 18:00:00", "2025:03:12 19:00:00", "2025:03:25 20:00:00",
};

class PhotoListFlowTest : public zqe_pc_library_test::PcLibraryFlowTest {
protected:
    // The tablet unless a test class says the phone.
    bool Tablet() const override { return true; }
    std::vector<zqe_pc_library_test::PcLibraryPhoto> PcLibraryPhotos() const override;
    // Wi-Fi, the cloud PC online.
    void SetShellStatus() override;

    void TearDown() override;

    // The list of `album` pushed (not animated) on a navigation controller that is the
    // harness window's root; waits until it appeared and its first load ended. Kept in
    // list_.
    QXPPhotoListViewControllerPtr ShowList(const QXPAlbumPtr& album);
    // The cloud photo library (type 3) as ShowList shows it.
    QXPPhotoListViewControllerPtr ShowLibraryList();
    // The Photrail list (initPhotrailAlbum) as ShowList shows it, loaded by its own reload
    // (its appearance asks the process's cloud manager, which this fixture never signs
    // in): the stream items in the daemon's Photrail download folder. The photo manager
    // deletes them through a Photrail uploader of the fixture's (photrail_) over the
    // fixture's cloud manager, its camera roll in the fixture's files.
    QXPPhotoListViewControllerPtr ShowPhotrailList();
    // A stream item brought down from another device: a generated JPEG named `name` in
    // the daemon's Photrail download folder. Its path, empty when it could not be written.
    std::string AddPhotrailItem(const std::string& name, int seed);
    // Whether `list` has no load running.
    static bool LoadEnded(const QXPPhotoListViewControllerPtr& list) { return list && !list->getPhotoThread(); }

    QXPPhotoListViewControllerPtr list_;
    QXPPhotrailManagerPtr photrail_;

private:
    // `shown` pushed as ShowList says, kept in list_.
    QXPPhotoListViewControllerPtr Push(QXPPhotoListViewControllerPtr list);
};

}  // namespace zqe_photo_list_test

#endif
