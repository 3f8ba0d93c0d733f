// Art of the viewer's multi-picture views, external-screen button and tablet strip: the
// focus icon and the multi-picture badge, the external-screen button (normal, disabled,
// selected) and the strip's background.
#include <tuple>

#include "art.h"

namespace make_art {
namespace {

// A focus bracket: four corners of a square and a dot in the middle.
void PaintFocus(QPainter& p, qreal size, const QColor& color) {
    p.setPen(QPen(color, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const qreal a = 3, b = size - 3, l = size * 0.28;
    for (auto [x, y, dx, dy] : {std::tuple{a, a, 1, 1}, {b, a, -1, 1}, {a, b, 1, -1}, {b, b, -1, -1}}) {
        p.drawLine(QPointF(x, y), QPointF(x + dx * l, y));
        p.drawLine(QPointF(x, y), QPointF(x, y + dy * l));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(size / 2, size / 2), 2.5, 2.5);
}

// Two stacked frames: several pictures in one file.
void PaintMultiPicture(QPainter& p, const QColor& back, const QColor& front) {
    p.setPen(QPen(back, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(5, 2.5, 10.5, 9), 1.5, 1.5);
    p.setPen(QPen(front, 1.5));
    p.setBrush(QColor(0, 0, 0, 140));
    p.drawRoundedRect(QRectF(2.5, 6.5, 10.5, 9), 1.5, 1.5);
}

// A screen with a triangle rising into its lower edge.
void PaintExternalScreen(QPainter& p, const QColor& color, bool filled) {
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
    QPainterPath screen;
    screen.moveTo(11, 22);
    screen.lineTo(5, 22);
    screen.lineTo(5, 7);
    screen.lineTo(27, 7);
    screen.lineTo(27, 22);
    screen.lineTo(21, 22);
    p.drawPath(screen);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    QPainterPath wedge;
    wedge.moveTo(16, 18);
    wedge.lineTo(23, 27);
    wedge.lineTo(9, 27);
    wedge.closeSubpath();
    p.drawPath(wedge);
}

std::vector<Entry> All() {
    return {
        {"ic_mpo_focus", 44, 44, [](Canvas& k) { PaintFocus(k.painter(), 44, QColor(30, 225, 30)); }},
        {"ic_mpo", 18, 18,
         [](Canvas& k) { PaintMultiPicture(k.painter(), QColor(200, 205, 210), QColor(255, 255, 255)); }},
        {"airplay", 32, 32, [](Canvas& k) { PaintExternalScreen(k.painter(), QColor(230, 234, 240), false); }},
        {"airplay_d", 32, 32, [](Canvas& k) { PaintExternalScreen(k.painter(), QColor(110, 114, 120), false); }},
        {"photo_airplay_enable_p", 32, 32,
         [](Canvas& k) { PaintExternalScreen(k.painter(), QColor(90, 170, 250), true); }},
        {"MVP_photo_video_player_thumbnail_bg_L", 64, 54,
         [](Canvas& k) {
             FillVertical(k.painter(), k.bounds(), QColor(40, 42, 46, 230), QColor(12, 13, 15, 230));
             k.painter().fillRect(QRectF(0, 0, 64, 1), QColor(90, 94, 100));
         }},
    };
}

const Register kRegister(All());

}  // namespace
}  // namespace make_art
