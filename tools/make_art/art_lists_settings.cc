// Art of the download queue and of the settings and help lists: the queue row's cancel
// button, the tablet's photo frames, the pictures shown while a thumbnail loads, the
// gauge's slices and the rows' separator; the lists' dividers and selected backgrounds;
// the update alert's check box.
#include "art.h"

namespace make_art {
namespace {

// A horizontal slice of a pill of `wholeWidth` x `height` points that starts `shift`
// points to the left of the slice: the slices of one pill line up side by side.
Entry PillSlice(const char* name, int width, int height, qreal wholeWidth, qreal shift, QColor top, QColor bottom) {
    return {name, width, height, [=](Canvas& k) {
                PaintPill(k.painter(), QRectF(-shift, 0, wholeWidth, height), height / 2.0, top, bottom, bottom);
            }};
}

// A white photo frame with a soft shadow; the picture is laid inside it.
void PaintFrame(Canvas& k) {
    QPainter& p = k.painter();
    const QRectF r = k.bounds();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawRoundedRect(r.adjusted(2, 2, 0, 0), 2, 2);
    p.setBrush(QColor(252, 252, 252));
    p.setPen(QPen(QColor(200, 204, 210), 1));
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -2.5, -2.5), 2, 2);
}

// A divider strip: a dark line over a light one.
void PaintDivider(Canvas& k) {
    QPainter& p = k.painter();
    const qreal w = k.width();
    p.fillRect(QRectF(0, 0, w, 1), QColor(24, 28, 34));
    p.fillRect(QRectF(0, 1, w, 1), QColor(92, 100, 112));
}

// A selected row's background: the app's blue.
void PaintSelected(Canvas& k) { FillVertical(k.painter(), k.bounds(), QColor(40, 120, 210), QColor(20, 80, 160)); }

void PaintCheckBox(Canvas& k, bool checked) {
    QPainter& p = k.painter();
    p.setPen(QPen(QColor(120, 126, 136), 1.2));
    p.setBrush(QColor(255, 255, 255));
    p.drawRoundedRect(QRectF(1.5, 2, 18, 18), 3, 3);
    if (!checked) return;
    p.setPen(QPen(QColor(40, 104, 182), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath tick;
    tick.moveTo(5.5, 11);
    tick.lineTo(9.5, 15);
    tick.lineTo(16, 6.5);
    p.drawPath(tick);
}

std::vector<Entry> All() {
    return {
        // The queue row's cancel button: a grey disc with a white cross.
        {"MVP_download_cancel", 36, 36,
         [](Canvas& k) {
             QPainter& p = k.painter();
             p.setPen(Qt::NoPen);
             p.setBrush(QColor(128, 134, 146));
             p.drawEllipse(QRectF(4, 4, 28, 28));
             k.glyph("ui/window-close", QRectF(10, 10, 16, 16), QColor(255, 255, 255));
         }},
        // The tablet row's frames, for a wide picture and for a tall one.
        {"iPad_MVP_photo_frame_L", 190, 145, PaintFrame},
        {"iPad_MVP_photo_frame_P", 116, 145, PaintFrame},
        // What a row shows while its thumbnail loads.
        {"iPad_MVP_photo_list_loading_L", 178, 133, PaintPicturePlaceholder},
        {"iPhone_MVP_photo_list_loading", 80, 80, PaintPicturePlaceholder},
        // The gauge: a dark trough 6 points high (caps of 3), the blue progress in it 4
        // points high (caps of 2); the middles stretch.
        PillSlice("_0016_download_gague_bg_L", 3, 6, 10, 0, QColor(70, 76, 86), QColor(96, 102, 112)),
        PillSlice("_0017_download_gague_bg_M", 4, 6, 10, 3, QColor(70, 76, 86), QColor(96, 102, 112)),
        PillSlice("_0015_download_gague_bg_R", 3, 6, 10, 7, QColor(70, 76, 86), QColor(96, 102, 112)),
        PillSlice("_0013_download_gague_L", 2, 4, 8, 0, QColor(90, 170, 250), QColor(40, 110, 210)),
        PillSlice("_0014_download_gague_M", 4, 4, 8, 2, QColor(90, 170, 250), QColor(40, 110, 210)),
        PillSlice("_0012_download_gague_R", 2, 4, 8, 6, QColor(90, 170, 250), QColor(40, 110, 210)),
        // The queue's separator, as a pattern.
        {"MVP_border_line", 4, 1, [](Canvas& k) { k.painter().fillRect(k.bounds(), QColor(196, 200, 208)); }},

        // The settings' and help lists' dividers and selected backgrounds (patterns).
        {"bg_setting_n", 4, 2, PaintDivider},
        {"iPad_bg_setting_n", 4, 2, PaintDivider},
        {"list_devider", 320, 2, PaintDivider},
        {"bg_setting_s", 4, 44, PaintSelected},
        {"iPad_bg_setting_s", 4, 44, PaintSelected},
        {"list_focus_60px", 4, 60, PaintSelected},
        {"list_pressed_120px", 4, 60, PaintSelected},

        // The update alert's "do not remind me" box.
        {"check_box_unchecked_n", 21, 22, [](Canvas& k) { PaintCheckBox(k, false); }},
        {"check_box_checked_n", 21, 22, [](Canvas& k) { PaintCheckBox(k, true); }},
    };
}

const Register kRegister(All());

}  // namespace
}  // namespace make_art
