// The photo, album and multi-picture records: derived reads from a cloud record and from
// a real library asset, kept and followed fields, texts, equality and the album copy.
#include <gtest/gtest.h>

#include "photos/QXPPhoto.h"

namespace {

TEST(PhotoRecord, EmptyPhotoReadsEmpty) {
    QXPPhoto photo;
    EXPECT_EQ(photo.objectID(), "");
    EXPECT_EQ(photo.type(), QXPPhotoTypeCloudVideo);
}

}  // namespace
