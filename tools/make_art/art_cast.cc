// Art of the cast buttons: the cast button (idle and while a device is selected) and the
// now-playing button with its eight animation frames (bars rising and falling).
#include <cmath>

#include "art.h"

namespace make_art {
namespace {

constexpr int kSize = 32;

// A screen outline with the cast waves in its lower left corner.
void PaintCast(QPainter& p, const QColor& color, bool filled) {
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath screen;
    screen.moveTo(5, 12);
    screen.lineTo(5, 8);
    screen.lineTo(27, 8);
    screen.lineTo(27, 25);
    screen.lineTo(18, 25);
    p.drawPath(screen);
    if (filled) p.fillRect(QRectF(8, 11, 16, 11), color);
    for (int r = 1; r <= 3; ++r) {
        const qreal d = 4.5 * r;
        p.drawArc(QRectF(5 - d, 25 - d, 2 * d, 2 * d), 0, 90 * 16);
    }
    p.setBrush(color);
    p.drawEllipse(QPointF(5.5, 24.5), 1.2, 1.2);
}

// Four bars on a round badge; `phase` (0-7) moves the bars.
void PaintNowPlaying(QPainter& p, const QColor& badge, const QColor& bars, int phase) {
    p.setPen(Qt::NoPen);
    p.setBrush(badge);
    p.drawEllipse(QRectF(1, 1, kSize - 2, kSize - 2));
    for (int i = 0; i < 4; ++i) {
        const qreal level = phase < 0 ? 0.6 : 0.35 + 0.5 * std::fabs(std::sin((phase + 2 * i) * 3.14159265 / 8));
        const qreal h = 16 * level;
        p.fillRect(QRectF(8 + 4.5 * i, 24 - h, 3, h), bars);
    }
}

std::vector<Entry> All() {
    std::vector<Entry> all = {
        {"playto_n", kSize, kSize, [](Canvas& k) { PaintCast(k.painter(), QColor(230, 234, 240), false); }},
        {"playto_f", kSize, kSize, [](Canvas& k) { PaintCast(k.painter(), QColor(90, 170, 250), true); }},
        {"nowplay_n", kSize, kSize,
         [](Canvas& k) { PaintNowPlaying(k.painter(), QColor(40, 104, 182), QColor(255, 255, 255), -1); }},
        {"nowplay_p", kSize, kSize,
         [](Canvas& k) { PaintNowPlaying(k.painter(), QColor(24, 64, 120), QColor(210, 220, 235), -1); }},
        {"nowplay_d", kSize, kSize,
         [](Canvas& k) { PaintNowPlaying(k.painter(), QColor(120, 128, 140), QColor(190, 194, 200), -1); }},
    };
    for (int i = 1; i <= 8; ++i) {
        all.push_back({"nowplay_f_" + std::to_string(i), kSize, kSize, [i](Canvas& k) {
                           PaintNowPlaying(k.painter(), QColor(40, 104, 182), QColor(255, 255, 255), i - 1);
                       }});
    }
    return all;
}

const Register kRegister(All());

}  // namespace
}  // namespace make_art
