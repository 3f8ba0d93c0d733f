// The photo list's flow fixture: the photo app signed in against the daemon in process,
// the loopback cloud and the PC stand-in, whose media folder holds twelve generated photos
// captured over four months (November 2024 to March 2025, February empty) and one
// generated 2 s video (published; the daemon lists them all before SetUp returns), the
// cloud photo mirror refreshed from the daemon, the process's photo manager over it (a
// download engine of the fixture's own), and the UI harness with a window on the tablet
// (768 x 1024, the default) or the phone idiom (320 x 480).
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

#include "manager_flow_fixture.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPPhotoListViewController.h"
#include "test_support.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace zqe_photo_list_test {

// The bound of every wait on the daemon, the PC, the mirror or the list.
inline constexpr std::chrono::milliseconds kFlowWait{90000};
inline constexpr int kPcPhotoCount = 12;
// The generated photos' size in pixels.
inline constexpr int kPcPhotoWidth = 640;
inline constexpr int kPcPhotoHeight = 480;
// Capture dates (Exif form), oldest first: 3 in November 2024, 2 in December 2024, 4 in
// January 2025, 3 in March 2025.
inline constexpr std::array<const char*, kPcPhotoCount> kPcPhotoDates = {
    "2024:11:03 09:00:00", "2024:11:15 10:00:00", "2024:11:28 11:00:00", "2024:12:05 12:00:00",
    "2024:12:24 13:00:00", "2025:01:02 14:00:00", "2025:01:09 15:00:00", "2025:01:17 16:00:00",
    "2025:01:30 17:00:00", "2025:03:01 18:00:00", "2025:03:12 19:00:00", "2025:03:25 20:00:00",
};

class PhotoListFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    // The tablet unless a test class says the phone.
    virtual bool Tablet() const { return true; }
    UIUserInterfaceIdiom Idiom() const override { return Tablet() ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone; }
    CGSize ScreenSize() const { return Tablet() ? CGSize{768, 1024} : CGSize{320, 480}; }

    void SetUp() override;
    void TearDown() override;

    // The list of `album` pushed (not animated) on a navigation controller that is the
    // harness window's root; waits until it appeared and its first load ended. Kept in
    // list_.
    QXPPhotoListViewControllerPtr ShowList(const QXPAlbumPtr& album);
    // The cloud photo library (type 3) as ShowList shows it.
    QXPPhotoListViewControllerPtr ShowLibraryList();
    // Whether `list` has no load running.
    static bool LoadEnded(const QXPPhotoListViewControllerPtr& list) { return list && !list->getPhotoThread(); }
    // Runs the main queue until `done` or the bound.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kFlowWait);
    // The PC file's bytes of a PC item (the file the PC serves for it); empty when unknown.
    std::string PcFileBytes(const QXPPhotoPtr& photo);

    UITestHarness& Harness() { return *harness_; }

    zqe_test::TempDir files_{"photo_list_flow"};
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
    std::shared_ptr<UINavigationController> navigation_;
    QXPPhotoListViewControllerPtr list_;
    std::shared_ptr<QXPCloudPhotoManager2> library_;
    std::shared_ptr<QXPDatabaseManager> store_;
    std::shared_ptr<QXPCloudPhotoManager> front_;
    std::shared_ptr<QDDownloadManager> downloads_;
    // The process's photo manager (the list asks it), wired to the parts above.
    std::shared_ptr<QXPPhotoManager> photos_;
    // The mirror's records of the PC's photos, oldest first.
    std::vector<QXPPhotoPtr> pcPhotos_;
};

}  // namespace zqe_photo_list_test

#endif
