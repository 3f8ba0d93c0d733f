// The viewer over the PC's photos and video, against the daemon in process.
#include <gtest/gtest.h>

#include "viewer_flow_fixture.h"

namespace {

class ViewerPagingFlowTest : public zqe_viewer_test::ViewerFlowTest {};

}  // namespace
