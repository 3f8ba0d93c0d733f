// The walk-through's count of a capture's colours in a region: what tells a tile still
// waiting for its thumbnail (one flat colour) from one showing a photo.
#include "walkthrough_images.h"

#include <QColor>
#include <QImage>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// A 100x80 capture: a flat grey left half, a red-by-x, green-by-y gradient right half.
std::string MakeCapture(const zqe_test::TempDir& dir) {
    QImage shot(100, 80, QImage::Format_RGB32);
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            shot.setPixelColor(x, y, x < 50 ? QColor(200, 200, 200) : QColor((x - 50) * 5, y * 3, 90));
    const std::string path = dir / "capture.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
    return path;
}

TEST(WalkthroughImages, CountsTheColoursOfARegion) {
    zqe_test::TempDir dir;
    const std::string capture = MakeCapture(dir);
    struct Case {
        const char* what;
        zqe_run::PictureRegion region;
        int colours;
    };
    const Case cases[] = {
        {"the flat half", {5, 5, 40, 30}, 1},
        {"the gradient: one colour a pixel", {55, 10, 40, 30}, 40 * 30},
        {"across both: the gradient's and the grey", {40, 0, 20, 2}, 10 * 2 + 1},
        {"clipped to the capture", {90, 70, 40, 30}, 10 * 10},
        {"outside it", {120, 10, 40, 30}, -1},
        {"empty", {10, 10, 0, 30}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(zqe_run::ColourCount(capture, c.region), c.colours) << c.what;
    EXPECT_EQ(zqe_run::ColourCount(dir / "missing.png", {0, 0, 10, 10}), -1);
}

}  // namespace
