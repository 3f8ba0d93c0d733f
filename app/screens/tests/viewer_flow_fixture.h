// The viewer's flow fixture: the photo app signed in against the daemon in process, the
// loopback cloud and the PC stand-in, whose media folder holds ten generated photos and
// one generated 2 s video (published; the daemon lists them all before SetUp returns),
// the cloud photo mirror refreshed from the daemon, the process's photo manager over it (a
// download engine of the fixture's own) as the viewer's picture source, and the UI
// harness with a window on the phone (320 x 480) or the tablet idiom (768 x 1024).
//
//   class MyViewerFlow : public zqe_viewer_test::ViewerFlowTest {};
//   TEST_F(MyViewerFlow, OpensTheFirstPhoto) {
//       auto viewer = OpenViewer(Source(/*withVideo=*/true), 0);
//       ...
//   }
//
// The list order of Source(): the ten photos oldest first (PC file names p00.jpg ...
// p09.jpg, dated a day apart), then the video when asked. The daemon and the kit run in
// real time; the harness settles the main queue.
//
// Thread safety: the test's thread is the main thread; it drives everything.
#ifndef ZQE_APP_SCREENS_TESTS_VIEWER_FLOW_FIXTURE_H
#define ZQE_APP_SCREENS_TESTS_VIEWER_FLOW_FIXTURE_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "manager_flow_fixture.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPPhotoDataSource.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "test_support.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace zqe_viewer_test {

// The bound of every wait on the daemon, the PC or the mirror.
inline constexpr std::chrono::milliseconds kFlowWait{90000};
inline constexpr int kPcPhotoCount = 10;
// The generated photos' size in pixels.
inline constexpr int kPcPhotoWidth = 640;
inline constexpr int kPcPhotoHeight = 480;

class ViewerFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    // The phone (320 x 480 points) unless a test class says the tablet.
    virtual bool Tablet() const { return false; }
    UIUserInterfaceIdiom Idiom() const override { return Tablet() ? UIUserInterfaceIdiomPad : UIUserInterfaceIdiomPhone; }
    CGSize ScreenSize() const { return Tablet() ? CGSize{768, 1024} : CGSize{320, 480}; }

    void SetUp() override;
    void TearDown() override;

    // A data source over the ten PC photos (oldest first) and, with `withVideo`, the PC
    // video after them.
    QXPPhotoDataSourcePtr Source(bool withVideo);
    // The viewer over `source` at `index`, pushed on a navigation controller that is the
    // harness window's root; waits until it appeared. Kept in viewer_.
    QXPPhotoViewerViewControllerPtr OpenViewer(const QXPPhotoDataSourcePtr& source, int32_t index);
    // Runs the main queue until `done` or the bound.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kFlowWait);
    // The PC file's bytes of a PC item (the file the PC serves for it); empty when unknown.
    std::string PcFileBytes(const QXPPhotoPtr& photo) const;

    UITestHarness& Harness() { return *harness_; }

    zqe_test::TempDir files_{"viewer_flow"};
    std::unique_ptr<UITestHarness> harness_;
    UIWindowPtr window_;
    std::shared_ptr<UINavigationController> navigation_;
    QXPPhotoViewerViewControllerPtr viewer_;
    std::shared_ptr<QXPCloudPhotoManager2> library_;
    std::shared_ptr<QXPDatabaseManager> store_;
    std::shared_ptr<QXPCloudPhotoManager> front_;
    std::shared_ptr<QDDownloadManager> downloads_;
    // The process's photo manager (the viewer asks it), wired to the parts above.
    std::shared_ptr<QXPPhotoManager> photos_;
    // The mirror's records of the PC's photos (oldest first) and of its video.
    std::vector<QXPPhotoPtr> pcPhotos_;
    QXPPhotoPtr pcVideo_;
};

}  // namespace zqe_viewer_test

#endif
