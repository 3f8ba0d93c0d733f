// The common ground of the screens' flow fixtures over the PC's library: the photo app
// signed in against the daemon in process, the loopback cloud and the PC stand-in, whose
// media folder holds the photos the fixture names (PcLibraryPhotos()) and one generated
// 2 s video (published; the daemon lists them all before SetUp returns), the cloud photo
// mirror refreshed from the daemon, the process's photo manager over it (a download engine
// of the fixture's own), and the UI harness with a window on the idiom the fixture says.
//
//   class MyFixture : public zqe_pc_library_test::PcLibraryFlowTest {
//       bool Tablet() const override { return true; }
//       std::vector<PcLibraryPhoto> PcLibraryPhotos() const override { return {...}; }
//   };
//
// pcPhotos_ holds the mirror's records of the PC photos oldest first (by capture date),
// pcVideo_ the video as a photo list holds it. The daemon and the kit run in real time;
// the harness settles the main queue.
//
// Thread safety: the test's thread is the main thread; it drives everything.
#ifndef ZQE_APP_SCREENS_TESTS_PC_LIBRARY_FLOW_FIXTURE_H
#define ZQE_APP_SCREENS_TESTS_PC_LIBRARY_FLOW_FIXTURE_H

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
#include "photos/QXPPhoto.h"
#include "photos/QXPPhotoManager.h"
#include "test_support.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace zqe_pc_library_test {

// The bound of every wait on the daemon, the PC, the mirror or a screen.
inline constexpr std::chrono::milliseconds kPcLibraryWait{90000};
// The generated photos' size in pixels.
inline constexpr int kPcLibraryPhotoWidth = 640;
inline constexpr int kPcLibraryPhotoHeight = 480;

// One generated photo of the PC's library: the album (a folder under "Photos"), the file
// name, the capture date (Exif form) and the seed of its pattern.
struct PcLibraryPhoto {
    std::string album;
    std::string name;
    std::string date;
    int seed = 0;
};

class PcLibraryFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    virtual bool Tablet() const = 0;
    // The PC's photos, published in this order.
    virtual std::vector<PcLibraryPhoto> PcLibraryPhotos() const = 0;
    // Called before the sign-in: the shell's process-wide status as the fixture wants it.
    virtual void SetShellStatus() {}

    UIUserInterfaceIdiom Idiom() const override { return Tablet() ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone; }
    CGSize ScreenSize() const { return Tablet() ? CGSize{768, 1024} : CGSize{320, 480}; }

    void SetUp() override;
    void TearDown() override;

    // The build's strings and art as the app finds them in its bundle, so that what the
    // screens show reads as the user reads it: texts, not their keys, and the bars'
    // icons. (The manager fixture's own bundle holds only its Info.json.) TearDown of the
    // manager fixture puts the default bundle back.
    static void UseTheAppsResources();

    // Runs the main queue until `done` or the bound.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kPcLibraryWait);
    // The PC file's bytes of a PC item (the file the PC serves for it); empty when unknown.
    std::string PcFileBytes(const QXPPhotoPtr& photo) const;
    // The PC's own path of a PC item's file; empty when unknown.
    std::string PcFilePath(const QXPPhotoPtr& photo) const;

    UITestHarness& Harness() { return *harness_; }
    // Whether nothing on screen is still moving.
    bool Still();
    // With ZQE_KEEP_SHOTS naming a folder, the screen as it stands is written there as
    // `file`, to be looked at.
    void KeepShot(const std::string& file);

    zqe_test::TempDir files_{"pc_library_flow"};
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
    std::shared_ptr<UINavigationController> navigation_;
    std::shared_ptr<QXPCloudPhotoManager2> library_;
    std::shared_ptr<QXPDatabaseManager> store_;
    std::shared_ptr<QXPCloudPhotoManager> front_;
    std::shared_ptr<QDDownloadManager> downloads_;
    // The process's photo manager (the screens ask it), wired to the parts above.
    std::shared_ptr<QXPPhotoManager> photos_;
    // The mirror's records of the PC's photos (oldest first) and of its video.
    std::vector<QXPPhotoPtr> pcPhotos_;
    QXPPhotoPtr pcVideo_;
};

}  // namespace zqe_pc_library_test

#endif
