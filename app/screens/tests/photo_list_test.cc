// The photo list screen offscreen without the daemon: construction, loading and the
// empty states, the table's sections, rows and tile tags.
#include <gtest/gtest.h>

#include "screens/QXPPhotoListViewController.h"

namespace {

TEST(PhotoListScreen, PhotrailListIsMadeInItsRole) {
    auto list = QXPPhotoListViewController::initPhotrailAlbum();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isPhotrailPhotoList());
}

}  // namespace
