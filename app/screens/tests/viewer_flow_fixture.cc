/*
 * Set-up and tear-down pass straight to the manager fixture, and the viewer helpers answer without
 * reading their arguments.
 */
#include "viewer_flow_fixture.h"

namespace zqe_viewer_test {

void ViewerFlowTest::SetUp() { ManagerFlowTest::SetUp(); }
void ViewerFlowTest::TearDown() { ManagerFlowTest::TearDown(); }
QXPPhotoDataSourcePtr ViewerFlowTest::Source(bool) { return QXPPhotoDataSource::init(); }
QXPPhotoViewerViewControllerPtr ViewerFlowTest::OpenViewer(const QXPPhotoDataSourcePtr&, int32_t) { return nullptr; }
// Returns at once without calling the predicate, so an ASSERT_TRUE on it ends the test there.
bool ViewerFlowTest::RunUntil(const std::function<bool()>&, std::chrono::milliseconds) { return false; }
std::string ViewerFlowTest::PcFileBytes(const QXPPhotoPtr&) const { return {}; }

}  // namespace zqe_viewer_test
