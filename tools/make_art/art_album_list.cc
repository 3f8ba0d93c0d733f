// Art of the album list: the phone row's poster frame, check button, download and
// unreachable-PC buttons and pressed background, and the poster placeholders of the phone
// row and the tablet tile.
#include "art.h"

namespace make_art {
namespace {

constexpr int kButtonSide = 32;

// A cloud with an arrow down into it: keep the album on the device.
void PaintDownload(QPainter& p, const QColor& color, bool pressed) {
    p.setPen(QPen(QColor(255, 255, 255, 200), 1.2));
    p.setBrush(pressed ? QColor(20, 110, 200, 230) : QColor(0, 0, 0, 110));
    p.drawEllipse(QRectF(2, 2, 28, 28));
    p.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(16, 8), QPointF(16, 20));
    p.drawLine(QPointF(11, 15), QPointF(16, 20));
    p.drawLine(QPointF(21, 15), QPointF(16, 20));
    p.drawLine(QPointF(10, 24), QPointF(22, 24));
}

// A broken link: the cloud PC cannot be reached.
void PaintDisconnect(QPainter& p, bool pressed) {
    p.setPen(QPen(QColor(255, 255, 255, 200), 1.2));
    p.setBrush(pressed ? QColor(20, 110, 200, 230) : QColor(0, 0, 0, 110));
    p.drawEllipse(QRectF(2, 2, 28, 28));
    p.setPen(QPen(QColor(255, 200, 60), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(9, 9, 14, 14), 30 * 16, 300 * 16);
    p.drawLine(QPointF(8, 24), QPointF(24, 8));
}

const Register kRegister({
    {"btn_download_list_n", kButtonSide, kButtonSide,
     [](Canvas& k) { PaintDownload(k.painter(), QColor(255, 255, 255), false); }},
    {"btn_download_list_p", kButtonSide, kButtonSide,
     [](Canvas& k) { PaintDownload(k.painter(), QColor(255, 255, 255), true); }},
    {"btn_download_list_d", kButtonSide, kButtonSide,
     [](Canvas& k) { PaintDownload(k.painter(), QColor(130, 130, 130), false); }},
    {"btn_disconnect_list_n", kButtonSide, kButtonSide, [](Canvas& k) { PaintDisconnect(k.painter(), false); }},
    {"btn_disconnect_list_p", kButtonSide, kButtonSide, [](Canvas& k) { PaintDisconnect(k.painter(), true); }},
    // The white frame behind a row's poster, with a soft shadow.
    {"MVP_album_list_poster_frame", 80, 56,
     [](Canvas& k) {
         QPainter& p = k.painter();
         p.setPen(Qt::NoPen);
         p.setBrush(QColor(0, 0, 0, 70));
         p.drawRoundedRect(QRectF(2, 2, 78, 54), 3, 3);
         p.setBrush(QColor(250, 250, 250));
         p.drawRoundedRect(QRectF(0, 0, 78, 54), 3, 3);
     }},
    // The check button of selection mode: an empty ring, and a filled one with a tick.
    {"btn_album_check_n", 28, 28,
     [](Canvas& k) {
         QPainter& p = k.painter();
         p.setPen(QPen(QColor(230, 230, 230), 2));
         p.setBrush(QColor(0, 0, 0, 60));
         p.drawEllipse(QRectF(3, 3, 22, 22));
     }},
    {"btn_album_check_s", 28, 28,
     [](Canvas& k) {
         QPainter& p = k.painter();
         p.setPen(QPen(QColor(255, 255, 255), 2));
         p.setBrush(QColor(40, 150, 255));
         p.drawEllipse(QRectF(3, 3, 22, 22));
         p.setPen(QPen(QColor(255, 255, 255), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
         p.drawLine(QPointF(9, 14), QPointF(13, 18));
         p.drawLine(QPointF(13, 18), QPointF(20, 10));
     }},
    // The pressed row.
    {"MVP_list_pressed_120px", 320, 60,
     [](Canvas& k) { FillVertical(k.painter(), k.bounds(), QColor(40, 120, 210), QColor(20, 80, 160)); }},
    {"iPhone_MVP_photo_album_no_thumbnail", 68, 46, PaintPicturePlaceholder},
    {"iPad_MVP_photo_album_thumb_no_pic", 157, 84, PaintPicturePlaceholder},
});

}  // namespace
}  // namespace make_art
