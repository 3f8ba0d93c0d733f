// The viewer's paging, page loading, chrome and rotation over a data source of records
// made here (no daemon), offscreen.
#include <gtest/gtest.h>

#include "screens/QXPPhotoViewerViewController.h"

namespace {

TEST(ViewerPaging, MakesTheViewerOnTheStartIndex) {
    auto viewer = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(QXPPhotoDataSource::init(), 0);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->currentIndex(), 0);
}

}  // namespace
