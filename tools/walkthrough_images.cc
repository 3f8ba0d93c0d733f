/*
 * Reads captures and photos with Qt and answers questions about their pixels: boxes, runs,
 * colours, and whether a region shows a given photo. The capture checks load the PNG again from
 * its path and share no state, so they can be called in any order. HueBox and InkBox hand a pixel
 * test to one scanner, BoundingBox. The two photo comparisons go through ReadCapture and
 * DecodeUpright, build the expected picture at the region's size, and leave the verdict to
 * Compare. A capture that cannot be read gives false, -1 or an empty list.
 */
#include "walkthrough_images.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace zqe_run {

PictureRegion FitInto(int photoWidth, int photoHeight, PictureRegion box, double maxScale) {
    // Guards the divisions below; the result is an empty region at the box's corner.
    if (photoWidth <= 0 || photoHeight <= 0 || box.width <= 0 || box.height <= 0) return {box.x, box.y, 0, 0};
    // The smaller ratio lets both sides fit: 4000x3000 in a 1000x600 box gives min(0.25, 0.2) =
    // 0.2, so 800x600, placed 100 pixels in from the left.
    double scale = std::min(static_cast<double>(box.width) / photoWidth, static_cast<double>(box.height) / photoHeight);
    if (maxScale > 0) scale = std::min(scale, maxScale);
    PictureRegion r;
    r.width = static_cast<int>(std::lround(photoWidth * scale));
    r.height = static_cast<int>(std::lround(photoHeight * scale));
    // Integer halving: an odd spare pixel ends up on the right or at the bottom.
    r.x = box.x + (box.width - r.width) / 2;
    r.y = box.y + (box.height - r.height) / 2;
    return r;
}

namespace {

// The bounding box of the pixels of the PNG at `capture`, within `within` (the whole
// capture when empty), for which `in` holds; false when none does.
template <typename In>
bool BoundingBox(const std::string& capture, PictureRegion within, PictureRegion* box, In in) {
    // In RGB32 each pixel is one QRgb, which the cast of the scan lines below relies on.
    // Converting a null image gives a null image, so one check afterwards is enough.
    const QImage shot = QImage(QString::fromStdString(capture)).convertToFormat(QImage::Format_RGB32);
    if (shot.isNull()) return false;
    if (within.width <= 0 || within.height <= 0) within = {0, 0, shot.width(), shot.height()};
    // Clipped to the capture, so no read leaves the image; a region wholly outside leaves the
    // loops nothing to do and the result is false.
    const int x0 = std::max(0, within.x), y0 = std::max(0, within.y);
    const int x1 = std::min(shot.width(), within.x + within.width), y1 = std::min(shot.height(), within.y + within.height);
    // The edges start inside out, so the first match sets all four; right stays at -1 while
    // nothing matched.
    int left = shot.width(), top = shot.height(), right = -1, bottom = -1;
    for (int y = y0; y < y1; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = x0; x < x1; ++x) {
            if (!in(row[x])) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    // The caller's box is left untouched here. The edges are inclusive, hence the + 1 below:
    // columns 10 to 19 are 10 wide.
    if (right < 0) return false;
    *box = {left, top, right - left + 1, bottom - top + 1};
    return true;
}

// (201, 210, 225) just passes with a spread of 24; (201, 210, 226) does not.
bool IsLightGrey(QRgb c) {
    const int lo = std::min({qRed(c), qGreen(c), qBlue(c)}), hi = std::max({qRed(c), qGreen(c), qBlue(c)});
    return lo > 200 && hi - lo <= 24;
}

}  // namespace

bool HueBox(const std::string& capture, Hue hue, PictureRegion* box, PictureRegion within) {
    return BoundingBox(capture, within, box, [hue](QRgb c) {
        const int r = qRed(c), g = qGreen(c), b = qBlue(c);
        // The wanted hue's channel is set against the other two. For green, (60, 120, 80) just
        // passes, as 120 is exactly 40 above 80; with blue at 81 it fails.
        const int main = hue == Hue::green ? g : b, other1 = r, other2 = hue == Hue::green ? b : g;
        return main > 100 && main >= other1 + 40 && main >= other2 + 40;
    });
}

bool PixelIsLightGrey(const std::string& capture, int x, int y) {
    const QImage shot(QString::fromStdString(capture));
    if (shot.isNull() || x < 0 || y < 0 || x >= shot.width() || y >= shot.height()) return false;
    return IsLightGrey(shot.pixel(x, y));
}

int LowestLightGreyRun(const std::string& capture, int x, int fromY, int least) {
    const QImage shot(QString::fromStdString(capture));
    if (shot.isNull() || x < 0 || x >= shot.width()) return -1;
    int found = -1, runStart = -1;
    // Goes one row past the foot, where grey is false without reading a pixel, so that a run
    // touching the last row is closed and counted too.
    for (int y = std::max(0, fromY); y <= shot.height(); ++y) {
        const bool grey = y < shot.height() && IsLightGrey(shot.pixel(x, y));
        if (grey && runStart < 0) runStart = y;
        if (!grey && runStart >= 0) {
            // A later, lower run replaces an earlier one, while one that is too short leaves it
            // standing. Rows 100 to 139 close at y = 140: length 40, middle row 119.
            if (y - runStart >= least) found = (runStart + y - 1) / 2;
            runStart = -1;
        }
    }
    return found;
}

int ColourCount(const std::string& capture, PictureRegion region) {
    const QImage shot = QImage(QString::fromStdString(capture)).convertToFormat(QImage::Format_RGB32);
    if (shot.isNull()) return -1;
    const int x0 = std::max(0, region.x), y0 = std::max(0, region.y);
    const int x1 = std::min(shot.width(), region.x + region.width), y1 = std::min(shot.height(), region.y + region.height);
    // Also keeps the sizes multiplied for the reserve below positive.
    if (x0 >= x1 || y0 >= y1) return -1;
    std::vector<QRgb> colours;
    colours.reserve(static_cast<size_t>(x1 - x0) * static_cast<size_t>(y1 - y0));
    for (int y = y0; y < y1; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        colours.insert(colours.end(), row + x0, row + x1);
    }
    // std::unique drops only neighbouring repeats, so equal colours must be brought together
    // first; the distance to its new end is then the count.
    std::sort(colours.begin(), colours.end());
    return static_cast<int>(std::unique(colours.begin(), colours.end()) - colours.begin());
}

std::vector<std::pair<int, int>> StretchesAlongRow(const std::string& capture, int y, int minLength) {
    std::vector<std::pair<int, int>> out;
    const QImage shot = QImage(QString::fromStdString(capture)).convertToFormat(QImage::Format_RGB32);
    if (shot.isNull() || y < 0 || y >= shot.height()) return out;
    const QRgb* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    int start = -1;
    // The step past the right edge counts as backdrop and closes a stretch that reaches the edge.
    for (int x = 0; x <= shot.width(); ++x) {
        bool backdrop = true;
        if (x < shot.width()) {
            const int r = qRed(row[x]), g = qGreen(row[x]), b = qBlue(row[x]);
            const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
            // Both conditions must hold: (30, 40, 60) is backdrop, but (20, 30, 70), just as dark,
            // stands out with its spread of 50.
            backdrop = hi < 120 && hi - lo < 40;
        }
        if (!backdrop && start < 0) start = x;
        if (backdrop && start >= 0) {
            // A stretch from 10 with backdrop again at 60 is 50 long and is given as (10, 59).
            if (x - start >= minLength) out.emplace_back(start, x - 1);
            start = -1;
        }
    }
    return out;
}

namespace {
// The photo as it is to be seen: turned as its Exif orientation says.
QImage DecodeUpright(const std::string& photo) {
    QByteArray bytes(photo.data(), static_cast<qsizetype>(photo.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Off by default in Qt; without it a photo stored sideways would be measured and compared
    // sideways. A failed read gives a null image, which the callers test for.
    reader.setAutoTransform(true);
    return reader.read();
}
}  // namespace

// Measures the turned picture: one stored as 4000x3000 with a quarter turn gives 3000 by 4000. The
// outputs are not written on failure.
bool PhotoSize(const std::string& photo, int* width, int* height) {
    const QImage image = DecodeUpright(photo);
    if (image.isNull()) return false;
    *width = image.width();
    *height = image.height();
    return true;
}

bool InkBox(const std::string& capture, PictureRegion* box) {
    // Testing the smallest channel makes bright colours ink as well: pure yellow has blue at 0.
    return BoundingBox(capture, {}, box, [](QRgb c) { return std::min({qRed(c), qGreen(c), qBlue(c)}) < 230; });
}

std::string FlatJpeg(int width, int height, uint32_t rgb) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                      static_cast<int>(rgb & 0xFF)));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A size that is not positive makes a null image, which fails to save and so gives the empty
    // string. JPEG is lossy, so the colour read back may be slightly off.
    if (!image.save(&buffer, "JPEG", 95)) return {};
    return bytes.toStdString();
}

bool PixelNear(const std::string& capture, int x, int y, uint32_t rgb, int tolerance) {
    const QImage shot(QString::fromStdString(capture));
    if (shot.isNull() || x < 0 || y < 0 || x >= shot.width() || y >= shot.height()) return false;
    const QRgb c = shot.pixel(x, y);
    // The channels are judged one by one, not summed; a tolerance of 0 asks for the exact colour.
    return std::abs(qRed(c) - static_cast<int>((rgb >> 16) & 0xFF)) <= tolerance &&
           std::abs(qGreen(c) - static_cast<int>((rgb >> 8) & 0xFF)) <= tolerance &&
           std::abs(qBlue(c) - static_cast<int>(rgb & 0xFF)) <= tolerance;
}

bool ShadedBarAt(const std::string& capture, int x, int y) {
    // Two rows a third of the bar apart: the lower one darker in every channel, both
    // dark and blue above red, as the lists' bars are drawn.
    constexpr int kApart = 16, kDarker = 6, kDark = 0x60, kBluer = 8;
    const QImage shot(QString::fromStdString(capture));
    // The lower sample must lie in the capture too, so y can be at most the height less 17.
    if (shot.isNull() || x < 0 || y < 0 || x >= shot.width() || y + kApart >= shot.height()) return false;
    const QRgb upper = shot.pixel(x, y), lower = shot.pixel(x, y + kApart);
    auto barGrey = [](QRgb c) { return qRed(c) < kDark && qGreen(c) < kDark && qBlue(c) < kDark && qBlue(c) >= qRed(c) + kBluer; };
    // (50, 60, 70) over (44, 54, 64) just passes, each channel falling by 6. A flat bar fails on
    // the darkening, and pure black on blue exceeding red.
    return barGrey(upper) && barGrey(lower) && qRed(lower) + kDarker <= qRed(upper) &&
           qGreen(lower) + kDarker <= qGreen(upper) && qBlue(lower) + kDarker <= qBlue(upper);
}

namespace {

// `want` (region-sized) against the region of the capture; rows skipped at top and bottom.
bool Compare(const QImage& shot, PictureRegion region, const QImage& want, int tolerance, double maxFraction,
             double* differing, std::string* error, int skipTop, int skipBottom);

// The capture, or why not, with the region inside it.
QImage ReadCapture(const std::string& capture, PictureRegion region, std::string* error) {
    QImage shot(QString::fromStdString(capture));
    if (shot.isNull()) {
        *error = "cannot read " + capture;
        return {};
    }
    // Refused rather than clipped: Compare pairs the region's pixels one to one with a picture of
    // the full region size.
    if (region.width <= 0 || region.height <= 0 || region.x < 0 || region.y < 0 ||
        region.x + region.width > shot.width() || region.y + region.height > shot.height()) {
        *error = "the region lies outside the capture";
        return {};
    }
    return shot;
}

}  // namespace

bool RegionShowsPartOfPhoto(const std::string& capture, PictureRegion region, const std::string& photo, PhotoPart part,
                            int tolerance, double maxFraction, double* differing, std::string* error) {
    const QImage shot = ReadCapture(capture, region, error);
    if (shot.isNull()) return false;
    const QImage decoded = DecodeUpright(photo).convertToFormat(QImage::Format_RGB32);
    if (decoded.isNull()) {
        *error = "cannot decode the photo";
        return false;
    }
    if (part.width <= 0 || part.height <= 0) {
        *error = "no part of the photo to compare";
        return false;
    }
    // The part, to the sub-pixel, drawn smoothly into an image of the region's size.
    QImage want(region.width, region.height, QImage::Format_RGB32);
    // A new QImage's pixels are undefined; black makes whatever the drawing does not cover
    // predictable.
    want.fill(Qt::black);
    QPainter painter(&want);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Fractions become source pixels: x 0.25 and width 0.5 of a photo 4000 wide take 2000 pixels
    // from 1000 on.
    painter.drawImage(QRectF(0, 0, region.width, region.height), decoded,
                      QRectF(part.x * decoded.width(), part.y * decoded.height(), part.width * decoded.width(),
                             part.height * decoded.height()));
    // Ends the drawing before the image's pixels are read.
    painter.end();
    return Compare(shot, region, want, tolerance, maxFraction, differing, error, 0, 0);
}

bool RegionShowsPhoto(const std::string& capture, PictureRegion region, const std::string& photo, int tolerance,
                      double maxFraction, double* differing, std::string* error, int skipTop, int skipBottom) {
    const QImage shot = ReadCapture(capture, region, error);
    if (shot.isNull()) return false;
    const QImage decoded = DecodeUpright(photo);
    if (decoded.isNull()) {
        *error = "cannot decode the photo";
        return false;
    }
    // Stretched to exactly the region's size, as Compare needs; a region not in the photo's
    // proportions is therefore compared with a distorted picture.
    const QImage want = decoded.scaled(region.width, region.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGB32);
    return Compare(shot, region, want, tolerance, maxFraction, differing, error, skipTop, skipBottom);
}

namespace {

// Needs `want` in RGB32 and at least the region's size, since its rows are read with the region's
// coordinates.
bool Compare(const QImage& shot, PictureRegion region, const QImage& want, int tolerance, double maxFraction,
             double* differing, std::string* error, int skipTop, int skipBottom) {
    const QImage got = shot.copy(region.x, region.y, region.width, region.height).convertToFormat(QImage::Format_RGB32);
    long off = 0, compared = 0;
    // Negative skips count as 0. A region 768 high with skips of 40 and 60 compares rows 40 to
    // 707.
    for (int y = std::max(0, skipTop); y < region.height - std::max(0, skipBottom); ++y) {
        const QRgb* a = reinterpret_cast<const QRgb*>(got.constScanLine(y));
        const QRgb* b = reinterpret_cast<const QRgb*>(want.constScanLine(y));
        for (int x = 0; x < region.width; ++x) {
            // The worst channel decides: with a tolerance of 10, differences of 3, 12 and 0 make
            // the pixel count as off.
            const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                                    std::abs(qBlue(a[x]) - qBlue(b[x]))});
            if (d > tolerance) ++off;
            ++compared;
        }
    }
    // Reached when the skipped rows cover the whole region; the division below would be 0 by 0.
    if (compared == 0) {
        *error = "nothing of the region is left to compare";
        return false;
    }
    const double share = static_cast<double>(off) / static_cast<double>(compared);
    // Written before the verdict, so a failed comparison still reports its share. `error` is not
    // set when too many pixels differ: 150 off of 10000 is 0.015, which passes at 0.02 and fails
    // at 0.01.
    if (differing != nullptr) *differing = share;
    return share <= maxFraction;
}

}  // namespace

}  // namespace zqe_run
