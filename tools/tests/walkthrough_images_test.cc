// The walk-through's count of a capture's colours in a region (what tells a tile still
// waiting for its thumbnail, one flat colour, from one showing a photo), and its
// comparison of a capture with a photo turned as its Exif says.
#include "walkthrough_images.h"

#include <QColor>
#include <QImage>
#include <QTransform>

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pc_media.h"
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

// A list's navigation bar is told from the viewer's by its shading, and from the viewer
// whose bars have gone (black above the picture), which is no list either: a leaving of
// the viewer is seen only once the list shows.
TEST(WalkthroughImages, AListsShadedBarIsToldFromTheViewersFlatBarAndFromNoBar) {
    zqe_test::TempDir dir;
    struct Case {
        const char* what;
        std::function<QColor(int y)> row;
        bool shaded;
    };
    const Case cases[] = {
        {"a list's bar, darker downwards", [](int y) { return QColor(0x43 - y * 3 / 4, 0x4a - y * 3 / 4, 0x58 - y * 3 / 4); },
         true},
        {"the viewer's flat bar", [](int) { return QColor(0x1a, 0x1a, 0x1a); }, false},
        {"the viewer, its bars gone: black", [](int) { return QColor(0, 0, 0); }, false},
        {"a flat bluish grey", [](int) { return QColor(0x3d, 0x45, 0x52); }, false},
        {"a grey that darkens but is not blue", [](int y) { return QColor(0x50 - y, 0x50 - y, 0x50 - y); }, false},
    };
    for (const Case& c : cases) {
        QImage shot(40, 64, QImage::Format_RGB32);
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) shot.setPixelColor(x, y, c.row(std::max(0, y - 24)));
        const std::string path = dir / "bar.png";
        ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
        EXPECT_EQ(zqe_run::ShadedBarAt(path, 20, 24), c.shaded) << c.what;
    }
    EXPECT_FALSE(zqe_run::ShadedBarAt(dir / "missing.png", 20, 24));
}

// A camera's shot taken turned (stored landscape, Exif orientation 6): the walk-through
// compares a capture with it as it is to be seen, a portrait.
// An alert's buttons in a column: the lowest run of light grey at least as tall as asked,
// whatever lies above it (a light title band too short to be a button, another button).
TEST(WalkthroughImages, TheLowestLightGreyRunOfAColumnIsFound) {
    zqe_test::TempDir dir;
    QImage shot(40, 200, QImage::Format_RGB32);
    shot.fill(QColor(40, 44, 52));
    auto band = [&](int from, int to, QColor c) {
        for (int y = from; y < to; ++y)
            for (int x = 0; x < 40; ++x) shot.setPixelColor(x, y, c);
    };
    band(20, 30, QColor(230, 230, 232));    // 10 rows: too short
    band(60, 104, QColor(236, 236, 240));   // a button
    band(120, 164, QColor(228, 230, 226));  // the lowest button
    band(170, 200, QColor(60, 180, 60));    // green, no grey
    const std::string path = dir / "alert.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
    EXPECT_EQ(zqe_run::LowestLightGreyRun(path, 10, 0), (120 + 163) / 2);
    EXPECT_EQ(zqe_run::LowestLightGreyRun(path, 10, 0, 50), -1);
    EXPECT_EQ(zqe_run::LowestLightGreyRun(path, 10, 130), (130 + 163) / 2) << "a run cut by the start row";
    EXPECT_EQ(zqe_run::LowestLightGreyRun(path, 10, 165), -1);
    EXPECT_EQ(zqe_run::LowestLightGreyRun(path, 99, 0), -1) << "outside the capture";
    EXPECT_EQ(zqe_run::LowestLightGreyRun(dir / "none.png", 10, 0), -1);
}

TEST(WalkthroughImages, APhotoIsComparedTurnedAsItsExifSays) {
    zqe_test::TempDir dir;
    const std::string photo = zqe_pc::MakeCameraJpeg(160, 120, 3, "2024:06:10 10:15:00", 6);
    int w = 0, h = 0;
    ASSERT_TRUE(zqe_run::PhotoSize(photo, &w, &h));
    EXPECT_EQ(w, 120);
    EXPECT_EQ(h, 160);
    const QImage stored = QImage::fromData(QByteArray(photo.data(), static_cast<qsizetype>(photo.size())));
    ASSERT_EQ(stored.width(), 160);
    const struct {
        const char* what;
        QImage shown;
        bool same;
    } cases[] = {
        {"shown turned a quarter to the right", stored.transformed(QTransform().rotate(90)), true},
        {"shown as stored, squeezed upright", stored.scaled(120, 160), false},
        {"shown turned the other way", stored.transformed(QTransform().rotate(-90)), false},
    };
    for (const auto& c : cases) {
        const std::string capture = dir / "shown.png";
        ASSERT_TRUE(c.shown.save(QString::fromStdString(capture), "PNG"));
        double differing = 0;
        std::string error;
        EXPECT_EQ(zqe_run::RegionShowsPhoto(capture, {0, 0, 120, 160}, photo, 4, 0.01, &differing, &error), c.same)
            << c.what << ": " << differing;
        EXPECT_EQ(error, "") << c.what;
    }
}

}  // namespace

// A zoomed picture shows a part of its photo: the part it shows compares alike, a part
// beside it or of another size does not.
TEST(WalkthroughImages, APartOfAPhotoIsComparedWithWhatAZoomedPictureShows) {
    zqe_test::TempDir dir;
    const std::string photo = zqe_pc::MakeCameraJpeg(200, 150, 5, "2024:06:10 10:15:00", 1);
    const QImage decoded = QImage::fromData(QByteArray(photo.data(), static_cast<qsizetype>(photo.size())));
    ASSERT_EQ(decoded.width(), 200);
    // What a page shows of it zoomed twice about its centre, over a 120 x 90 view: the
    // middle 60 x 45 pixels (x 70, y 52.5).
    const QImage shown = decoded.scaled(400, 300, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).copy(140, 105, 120, 90);
    const std::string capture = dir / "zoomed.png";
    ASSERT_TRUE(shown.save(QString::fromStdString(capture), "PNG"));
    const struct {
        const char* what;
        zqe_run::PhotoPart part;
        bool same;
    } cases[] = {
        {"the part shown", {0.35, 0.35, 0.30, 0.30}, true},
        {"a part beside it", {0.45, 0.35, 0.30, 0.30}, false},
        {"the whole photo", {0, 0, 1, 1}, false},
    };
    for (const auto& c : cases) {
        double differing = 0;
        std::string error;
        EXPECT_EQ(zqe_run::RegionShowsPartOfPhoto(capture, {0, 0, 120, 90}, photo, c.part, 6, 0.02, &differing, &error),
                  c.same)
            << c.what << ": " << differing;
        EXPECT_EQ(error, "") << c.what;
    }
}

// A row of tiles on the lists' dark backdrop: one stretch per tile (its white frame and
// its photo, however dark the photo's own pixels there), none for a speck of colour.
TEST(WalkthroughImages, TilesAlongARowAreFoundAsStretchesOffTheBackdrop) {
    zqe_test::TempDir dir;
    QImage shot(200, 10, QImage::Format_RGB32);
    shot.fill(QColor(58, 63, 75));
    for (int x = 0; x < shot.width(); ++x) {
        QColor c;
        if ((x >= 10 && x < 60) || (x >= 120 && x < 180)) {
            const bool frame = x < 14 || (x >= 56 && x < 60) || x < 124 || x >= 176;
            c = frame ? QColor(255, 255, 255) : QColor(200, (x * 5) % 256, 40);
        } else if (x == 90) {
            c = QColor(250, 20, 20);  // one pixel
        } else {
            continue;
        }
        for (int y = 0; y < shot.height(); ++y) shot.setPixelColor(x, y, c);
    }
    const std::string capture = dir / "row.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(capture), "PNG"));
    const std::vector<std::pair<int, int>> want = {{10, 59}, {120, 179}};
    EXPECT_EQ(zqe_run::StretchesAlongRow(capture, 5, 10), want);
    EXPECT_TRUE(zqe_run::StretchesAlongRow(capture, 50, 10).empty());
    EXPECT_TRUE(zqe_run::StretchesAlongRow(dir / "missing.png", 5, 10).empty());
}
