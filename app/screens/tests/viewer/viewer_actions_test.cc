// The viewer's pure action rules: the redraw of each image orientation (a 4x3 fixture with
// marked corners, stored as each orientation means, must come out upright), the quarter
// turns and the record's Exif code, the size text and the index after a deletion.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "imageio/ImageIO.h"
#include "photos/QXPPhotoDataSource.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "uikit/UIImage.h"

namespace {

using Viewer = QXPPhotoViewerViewController;

constexpr int kW = 4, kH = 3;
constexpr uint32_t kGray = 0xff808080;

// The upright picture: four marked corners on gray, one more mark beside the top-left
// corner so that mirror images of each other never match.
uint32_t uprightPixel(int x, int y) {
    if (x == 0 && y == 0) return 0xffff0000;
    if (x == 1 && y == 0) return 0xffffff00;
    if (x == kW - 1 && y == 0) return 0xff00ff00;
    if (x == 0 && y == kH - 1) return 0xff0000ff;
    if (x == kW - 1 && y == kH - 1) return 0xffffffff;
    return kGray;
}

struct StoredForm {
    int width, height;
    // The stored pixel (column, row) that shows at upright (x, y).
    std::function<std::pair<int, int>(int x, int y)> source;
};

// How a picture is stored under each image orientation, by the orientations' standard
// meanings (the Exif rows: where the stored first row and first column show).
StoredForm storedForm(int orientation) {
    switch (orientation) {
        case 1: return {kW, kH, [](int x, int y) { return std::pair{kW - 1 - x, kH - 1 - y}; }};  // down
        case 2: return {kH, kW, [](int x, int y) { return std::pair{kH - 1 - y, x}; }};           // left
        case 3: return {kH, kW, [](int x, int y) { return std::pair{y, kW - 1 - x}; }};           // right
        case 4: return {kW, kH, [](int x, int y) { return std::pair{kW - 1 - x, y}; }};           // up mirrored
        case 5: return {kW, kH, [](int x, int y) { return std::pair{x, kH - 1 - y}; }};           // down mirrored
        case 6: return {kH, kW, [](int x, int y) { return std::pair{y, x}; }};                    // left mirrored
        case 7: return {kH, kW, [](int x, int y) { return std::pair{kH - 1 - y, kW - 1 - x}; }};  // right mirrored
        default: return {kW, kH, [](int x, int y) { return std::pair{x, y}; }};                   // up, unknown
    }
}

CGImageRef storedBitmap(int orientation) {
    StoredForm form = storedForm(orientation);
    CGImageRef image = CGImageCreateFilled(form.width, form.height, kGray);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            auto [c, r] = form.source(x, y);
            if (uprightPixel(x, y) != kGray) image = CGImageCreateCopyWithPixel(image, c, r, uprightPixel(x, y));
        }
    return image;
}

TEST(ViewerRedraw, EveryOrientationAndAnUnknownOneComeOutUpright) {
    struct Case {
        int orientation;
        int exif;  // what the viewer hands the redraw
    };
    const std::vector<Case> cases = {{0, 1}, {1, 3}, {2, 8}, {3, 6}, {4, 2}, {5, 4}, {6, 5}, {7, 7}, {9, 1}, {-1, 1}};
    auto viewer = Viewer::initWithDataSource_andStartWithPhotoAtIndex(QXPPhotoDataSource::init(), 0);
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation);
        EXPECT_EQ(Viewer::getRedrawExifOrientation(c.orientation), c.exif);
        auto image = UIImage::imageWithCGImage_scale_orientation(storedBitmap(c.orientation), 1, c.orientation);
        UIImagePtr upright;
        ASSERT_NO_THROW(upright = viewer->scaleAndRotateImage_withOrientation(image, c.orientation));
        ASSERT_TRUE(upright && upright->CGImage());
        ASSERT_EQ(upright->CGImage()->width(), kW);
        ASSERT_EQ(upright->CGImage()->height(), kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                ASSERT_EQ(upright->CGImage()->pixelAt(x, y), uprightPixel(x, y)) << "at " << x << "," << y;
    }
}

TEST(ViewerRotation, QuarterTurnsAndTheCloudRecordsCode) {
    // Four left turns come back to the start through every code; a left and a right
    // turn cancel out; values outside 0-3 turn from up.
    std::vector<int32_t> left = {0};
    for (int i = 0; i < 4; ++i) left.push_back(Viewer::getOrientationLeft(left.back()));
    EXPECT_EQ(left, (std::vector<int32_t>{0, 2, 1, 3, 0}));
    for (int32_t o = 0; o < 4; ++o) {
        EXPECT_EQ(Viewer::getOrientationRight(Viewer::getOrientationLeft(o)), o);
        EXPECT_EQ(Viewer::getOrientationLeft(Viewer::getOrientationRight(o)), o);
    }
    EXPECT_EQ(Viewer::getOrientationLeft(6), 2);
    EXPECT_EQ(Viewer::getOrientationRight(-3), 3);
    // The record keeps 1, 3, 8, 6; mirrored codes give 0.
    const std::vector<std::pair<int32_t, int32_t>> exif = {{0, 1}, {1, 3}, {2, 8}, {3, 6}, {4, 0}, {7, 0}, {12, 0}};
    for (auto [o, code] : exif) EXPECT_EQ(Viewer::getExifOrientationFromUIImageOrientation(o), code) << o;
}

TEST(ViewerSizeText, TwoDecimalsInKilobytesUpToOneMebibyteThenMegabytes) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0.00 KB"},          {1536, "1.50 KB"},        {1048576, "1024.00 KB"},
        {1048577, "1.00 MB"},    {-2048, "-2.00 KB"},      {5368709120LL, "5120.00 MB"},
    };
    for (auto& [bytes, text] : cases) EXPECT_EQ(Viewer::getViewerFileSizeText(bytes), text) << bytes;
}

TEST(ViewerDeletion, TheIndexShownAfterADeletionStaysInTheList) {
    auto source = QXPPhotoDataSource::init();
    auto list = std::make_shared<std::vector<QXPPhotoPtr>>();
    for (int i = 0; i < 5; ++i) list->push_back(std::make_shared<QXPPhoto>());
    source->setImages(list);
    auto viewer = Viewer::initWithDataSource_andStartWithPhotoAtIndex(source, 0);
    EXPECT_EQ(viewer->getNextIndex(5), 4);
    EXPECT_EQ(viewer->getNextIndex(3), 3);
    EXPECT_EQ(viewer->getNextIndex(0), 0);
}

}  // namespace
