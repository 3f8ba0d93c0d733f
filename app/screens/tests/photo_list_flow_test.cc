// The photo list against the daemon, the loopback cloud and the PC stand-in: the cloud
// photo library's month sections and tiles on the tablet, its flat rows on the phone.
#include <gtest/gtest.h>

#include "photo_list_flow_fixture.h"

namespace zqe_photo_list_test {
namespace {

class PhotoListTabletFlow : public PhotoListFlowTest {};

TEST_F(PhotoListTabletFlow, ShowsTheLibrary) {
    auto list = ShowLibraryList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->photoCounts(), kPcPhotoCount);
}

}  // namespace
}  // namespace zqe_photo_list_test
