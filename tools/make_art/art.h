// The app's art: each entry names one image, its size in points and how to paint it.
// make_art paints every entry twice, at 1x and at 2x ("<name>.png", "<name>@2x.png"; a
// device suffix stays last: "<name>~ipad.png", "<name>@2x~ipad.png"),
// in point coordinates (the painter is scaled), so both scales show the same design.
//
// Entries register themselves from the files of this folder, one file per group of
// screens; a name registered twice stops the program.
#ifndef ZQE_TOOLS_MAKE_ART_ART_H
#define ZQE_TOOLS_MAKE_ART_ART_H

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace make_art {

// What a painting function gets: the painter (already scaled to points, antialiased),
// the entry's size in points, the scale, and the glyphs of the icon theme.
class Canvas {
public:
    Canvas(QPainter& painter, int width, int height, int scale, const std::string& glyphRoot)
        : painter_(painter), width_(width), height_(height), scale_(scale), glyphRoot_(glyphRoot) {}

    QPainter& painter() { return painter_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int scale() const { return scale_; }
    QRectF bounds() const { return QRectF(0, 0, width_, height_); }

    // Draws the icon theme's symbolic glyph `name` (for example "actions/go-down")
    // recoloured to `color`, fitted into `target` (points). Throws when the glyph is
    // missing, so a build never ships art without its glyph.
    void glyph(const std::string& name, const QRectF& target, const QColor& color);

private:
    QPainter& painter_;
    int width_;
    int height_;
    int scale_;
    const std::string& glyphRoot_;
};

struct Entry {
    std::string name;  // the resource name, without scale suffix or extension
    int width;         // points
    int height;        // points
    std::function<void(Canvas&)> paint;
};

std::vector<Entry>& Registry();

struct Register {
    explicit Register(std::vector<Entry> entries) {
        for (auto& e : entries) Registry().push_back(std::move(e));
    }
};

// Small shared painting helpers.
// A vertical gradient from `top` to `bottom` over `rect`.
void FillVertical(QPainter& p, const QRectF& rect, const QColor& top, const QColor& bottom);
// One cap or middle of a horizontal pill-shaped button `rect` belongs to: the whole pill is
// `pill` (in the entry's points; parts of it may lie outside the entry), so a left cap, a
// middle and a right cap drawn from the same pill line up when placed side by side.
void PaintPill(QPainter& p, const QRectF& pill, qreal radius, const QColor& top, const QColor& bottom,
               const QColor& border);

// A picture symbol (a mountain and a sun) on a grey card over the entry's bounds: a
// picture that is not there yet (an album's poster, a photo's thumbnail).
void PaintPicturePlaceholder(Canvas& k);

// Three-slice art: caps kSliceCap points wide and a middle of kSliceMiddle points that the
// screens stretch. "<stem>_0", "_1" and "_2" each show their own part of one whole
// (2 * kSliceCap + kSliceMiddle wide, `height` high) that `paintWhole` paints at the
// rectangle it is given, so the three line up when placed side by side.
constexpr int kSliceCap = 15;
constexpr int kSliceMiddle = 4;
std::vector<Entry> ThreeSlices(const std::string& stem, int height,
                               const std::function<void(QPainter&, const QRectF& whole)>& paintWhole);

}  // namespace make_art

#endif
