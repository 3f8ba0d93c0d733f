// The viewer's flow fixture: the PC library fixture (pc_library_flow_fixture.h) with ten
// generated photos in the PC's album "Viewer" and the viewer as the screen shown, on the
// phone (320 x 480) or the tablet idiom (768 x 1024).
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

#include "pc_library_flow_fixture.h"
#include "photos/QXPPhotoDataSource.h"
#include "screens/QXPPhotoViewerViewController.h"

namespace zqe_viewer_test {

// The bound of every wait on the daemon, the PC or the mirror.
inline constexpr std::chrono::milliseconds kFlowWait = zqe_pc_library_test::kPcLibraryWait;
inline constexpr int kPcPhotoCount = 10;
// The generated photos' size in pixels.
inline constexpr int kPcPhotoWidth = zqe_pc_library_test::kPcLibraryPhotoWidth;
inline constexpr int kPcPhotoHeight = zqe_pc_library_test::kPcLibraryPhotoHeight;

class ViewerFlowTest : public zqe_pc_library_test::PcLibraryFlowTest {
protected:
    // The phone (320 x 480 points) unless a test class says the tablet.
    bool Tablet() const override { return false; }
    std::vector<zqe_pc_library_test::PcLibraryPhoto> PcLibraryPhotos() const override;

    void TearDown() override;
    // For a test that drives the viewer as the app runs it: on Wi-Fi, no alert left from
    // an earlier test.
    static void RunAsTheApp();

    // A data source over the ten PC photos (oldest first) and, with `withVideo`, the PC
    // video after them.
    QXPPhotoDataSourcePtr Source(bool withVideo);
    // The viewer over `source` at `index`, pushed on a navigation controller that is the
    // harness window's root; waits until it appeared. Kept in viewer_.
    QXPPhotoViewerViewControllerPtr OpenViewer(const QXPPhotoDataSourcePtr& source, int32_t index);
    // Taps the entry titled `title` (a localized string's key) of the viewer's more menu,
    // the bars shown first (they hide after a while); fails the test when there is none.
    void ChooseInMoreMenu(const std::string& title);

    QXPPhotoViewerViewControllerPtr viewer_;
};

}  // namespace zqe_viewer_test

#endif
