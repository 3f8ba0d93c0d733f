// Art of the photo list tile: the download status button in its states (download,
// cancel, unreachable PC, the ten progress steps), the video badge and the selection
// frame.
#include <string>

#include "art.h"

namespace make_art {
namespace {

constexpr int kButtonWidth = 42;
constexpr int kButtonHeight = 28;
// The round plate the status symbols sit on, in the button's bottom-right corner.
const QRectF kPlate(kButtonWidth - 25, kButtonHeight - 25, 22, 22);

void PaintPlate(QPainter& p, bool pressed) {
    p.setPen(QPen(QColor(255, 255, 255, 220), 1.2));
    p.setBrush(pressed ? QColor(20, 110, 200, 230) : QColor(0, 0, 0, 160));
    p.drawEllipse(kPlate);
}

void PaintDownload(QPainter& p, const QColor& color, bool pressed) {
    PaintPlate(p, pressed);
    const QPointF c = kPlate.center();
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(c.x(), c.y() - 6), QPointF(c.x(), c.y() + 4));
    p.drawLine(QPointF(c.x() - 4, c.y()), QPointF(c.x(), c.y() + 4));
    p.drawLine(QPointF(c.x() + 4, c.y()), QPointF(c.x(), c.y() + 4));
    p.drawLine(QPointF(c.x() - 5, c.y() + 7), QPointF(c.x() + 5, c.y() + 7));
}

void PaintCancel(QPainter& p, bool pressed) {
    PaintPlate(p, pressed);
    const QPointF c = kPlate.center();
    p.setPen(QPen(QColor(255, 255, 255), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(c.x() - 4, c.y() - 4), QPointF(c.x() + 4, c.y() + 4));
    p.drawLine(QPointF(c.x() + 4, c.y() - 4), QPointF(c.x() - 4, c.y() + 4));
}

// A plug with a slash through it: the cloud PC cannot be reached.
void PaintDisconnect(QPainter& p, bool pressed) {
    PaintPlate(p, pressed);
    const QPointF c = kPlate.center();
    p.setPen(QPen(QColor(255, 200, 60), 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(c.x() - 6, c.y() - 6, 12, 12), 30 * 16, 300 * 16);
    p.drawLine(QPointF(c.x() - 7, c.y() + 7), QPointF(c.x() + 7, c.y() - 7));
}

// Step `step` of 10: a ring filled clockwise from the top by step tenths.
void PaintProgress(QPainter& p, int step) {
    PaintPlate(p, false);
    const QRectF ring = kPlate.adjusted(4, 4, -4, -4);
    p.setPen(QPen(QColor(255, 255, 255, 90), 2.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    p.setPen(QPen(QColor(90, 200, 255), 2.5, Qt::SolidLine, Qt::FlatCap));
    p.drawArc(ring, 90 * 16, -step * 36 * 16);
}

std::vector<Entry> All() {
    std::vector<Entry> all = {
        {"btn_download_thumb_n", kButtonWidth, kButtonHeight,
         [](Canvas& k) { PaintDownload(k.painter(), QColor(255, 255, 255), false); }},
        {"btn_download_thumb_p", kButtonWidth, kButtonHeight,
         [](Canvas& k) { PaintDownload(k.painter(), QColor(255, 255, 255), true); }},
        {"btn_download_thumb_d", kButtonWidth, kButtonHeight,
         [](Canvas& k) { PaintDownload(k.painter(), QColor(130, 130, 130), false); }},
        {"btn_cancel_thumb_n", kButtonWidth, kButtonHeight, [](Canvas& k) { PaintCancel(k.painter(), false); }},
        {"btn_cancel_thumb_p", kButtonWidth, kButtonHeight, [](Canvas& k) { PaintCancel(k.painter(), true); }},
        {"btn_disconnect_thumb_n", kButtonWidth, kButtonHeight,
         [](Canvas& k) { PaintDisconnect(k.painter(), false); }},
        {"btn_disconnect_thumb_p", kButtonWidth, kButtonHeight,
         [](Canvas& k) { PaintDisconnect(k.painter(), true); }},
        // The video badge: a play triangle in a ring.
        {"MVP_thumbnail_movie_player_n", 30, 30,
         [](Canvas& k) {
             QPainter& p = k.painter();
             p.setPen(QPen(QColor(255, 255, 255), 2));
             p.setBrush(QColor(0, 0, 0, 120));
             p.drawEllipse(QRectF(2, 2, 26, 26));
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(255, 255, 255));
             QPainterPath play;
             play.moveTo(12, 9);
             play.lineTo(21, 15);
             play.lineTo(12, 21);
             play.closeSubpath();
             p.drawPath(play);
         }},
        // The selection frame: a bright border the tile's white frame sits inside.
        {"MVP_photo_list_thumbnail_selected", 102, 102,
         [](Canvas& k) {
             QPainter& p = k.painter();
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(40, 150, 255));
             p.drawRoundedRect(k.bounds(), 4, 4);
         }},
    };
    for (int step = 1; step <= 10; ++step) {
        all.push_back({"progress_thumb_" + std::to_string(step) + "_n", kButtonWidth, kButtonHeight,
                       [step](Canvas& k) { PaintProgress(k.painter(), step); }});
    }
    return all;
}

const Register kRegister(All());

}  // namespace
}  // namespace make_art
