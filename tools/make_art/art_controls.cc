// Art of the shared small controls: three-slice buttons and boxes, bars, the toast
// strip, the pull-to-refresh header, badges and the tab buttons.
#include "art.h"

namespace make_art {
namespace {

struct PillColors {
    QColor top, bottom, border;
};

std::vector<Entry> ThreeSlice(const std::string& stem, int height, PillColors c, qreal radius) {
    return ThreeSlices(stem, height, [=](QPainter& p, const QRectF& whole) {
        PaintPill(p, whole, radius, c.top, c.bottom, c.border);
    });
}

std::vector<Entry> All() {
    std::vector<Entry> all;
    auto add = [&](std::vector<Entry> more) { all.insert(all.end(), more.begin(), more.end()); };

    // The account screens' buttons: green, darker when pressed, grey-green when off.
    add(ThreeSlice("btn_signIn_on", 44, {QColor(118, 176, 64), QColor(72, 128, 36), QColor(52, 92, 28)}, 7));
    add(ThreeSlice("btn_signIn_press", 44, {QColor(60, 108, 30), QColor(88, 146, 50), QColor(40, 70, 20)}, 7));
    add(ThreeSlice("btn_signIn_off", 44, {QColor(170, 184, 150), QColor(140, 156, 118), QColor(112, 124, 96)}, 7));
    // The photo views' buttons: blue, with the same three states.
    add(ThreeSlice("iPhone_btn_signIn_on", 44, {QColor(82, 152, 220), QColor(40, 104, 182), QColor(28, 72, 130)}, 7));
    add(ThreeSlice("iPhone_btn_signIn_press", 44, {QColor(30, 80, 150), QColor(58, 122, 196), QColor(20, 52, 100)}, 7));
    add(ThreeSlice("iPhone_btn_signIn_off", 44, {QColor(160, 176, 196), QColor(128, 144, 166), QColor(100, 112, 130)}, 7));
    // Field and box backgrounds: light, with a thin border.
    add(ThreeSlice("iPhone_bkg_account", 44, {QColor(255, 255, 255), QColor(238, 240, 242), QColor(160, 166, 172)}, 5));
    add(ThreeSlice("bg_feedback_box", 44, {QColor(250, 250, 246), QColor(250, 250, 246), QColor(176, 170, 150)}, 4));

    // The back button: a left cap pointing left, 23 points; a middle; a 10-point right cap.
    const QColor backTop(96, 110, 128), backBottom(54, 64, 80), backBorder(30, 36, 46);
    all.push_back({"MVP_default_back_btn_L", 23, 30, [=](Canvas& k) {
                       QPainter& p = k.painter();
                       QPainterPath path;
                       path.moveTo(23.5, 0.5);
                       path.lineTo(12, 0.5);
                       path.lineTo(0.8, 15);
                       path.lineTo(12, 29.5);
                       path.lineTo(23.5, 29.5);
                       QLinearGradient g(0, 0, 0, 30);
                       g.setColorAt(0, backTop);
                       g.setColorAt(1, backBottom);
                       p.setPen(QPen(backBorder, 1));
                       p.setBrush(g);
                       p.drawPath(path);
                   }});
    all.push_back({"MVP_default_back_btn_m", kSliceMiddle, 30, [=](Canvas& k) {
                       QPainter& p = k.painter();
                       FillVertical(p, QRectF(0, 0, kSliceMiddle, 30), backTop, backBottom);
                       p.fillRect(QRectF(0, 0, kSliceMiddle, 1), backBorder);
                       p.fillRect(QRectF(0, 29, kSliceMiddle, 1), backBorder);
                   }});
    all.push_back({"MVP_default_back_btn_R", 10, 30, [=](Canvas& k) {
                       PaintPill(k.painter(), QRectF(-14, 0, 24, 30), 5, backTop, backBottom, backBorder);
                   }});

    // The toolbar's background.
    all.push_back({"iPhone_bg_nav_P", 320, 44, [](Canvas& k) {
                       QPainter& p = k.painter();
                       FillVertical(p, k.bounds(), QColor(70, 78, 92), QColor(36, 42, 52));
                       p.fillRect(QRectF(0, 0, 320, 1), QColor(120, 128, 142));
                   }});

    // Tab buttons: normal, pressed and disabled backgrounds and the separator.
    auto tab = [](const char* name, QColor top, QColor bottom) {
        return Entry{name, 64, 49, [=](Canvas& k) { FillVertical(k.painter(), k.bounds(), top, bottom); }};
    };
    all.push_back(tab("iPhone_bn_tab_n", QColor(58, 64, 74), QColor(30, 34, 40)));
    all.push_back(tab("iPhone_bn_tab_p", QColor(20, 24, 30), QColor(44, 50, 60)));
    all.push_back(tab("iPhone_bn_tab_f", QColor(96, 100, 106), QColor(80, 84, 90)));
    all.push_back({"iPhone_separation", 2, 49, [](Canvas& k) {
                       QPainter& p = k.painter();
                       p.fillRect(QRectF(0, 0, 1, 49), QColor(16, 18, 22));
                       p.fillRect(QRectF(1, 0, 1, 49), QColor(90, 96, 106));
                   }});

    // The Photrail hint: a pale strip and a camera glyph in a circle.
    all.push_back({"iPhone_MVP_photrail_indicator_bg", 8, 42, [](Canvas& k) {
                       FillVertical(k.painter(), k.bounds(), QColor(250, 246, 226), QColor(236, 228, 196));
                   }});
    all.push_back({"iPhone_MVP_photrail_indicator_icon", 34, 34, [](Canvas& k) {
                       QPainter& p = k.painter();
                       p.setPen(Qt::NoPen);
                       p.setBrush(QColor(226, 132, 40));
                       p.drawEllipse(QRectF(1, 1, 32, 32));
                       k.glyph("devices/camera-photo", QRectF(8, 8, 18, 18), QColor(255, 255, 255));
                   }});

    // The toast: a dark strip used as a pattern, and its close glyph.
    all.push_back({"MVP_info_bar", 8, 44, [](Canvas& k) {
                       QPainter& p = k.painter();
                       FillVertical(p, k.bounds(), QColor(40, 44, 52, 235), QColor(20, 22, 28, 235));
                       p.fillRect(QRectF(0, 0, 8, 1), QColor(110, 116, 128));
                   }});
    all.push_back({"MVP_info_bar_close", 30, 30, [](Canvas& k) {
                       k.glyph("ui/window-close", QRectF(7, 7, 16, 16), QColor(220, 224, 230));
                   }});

    // The pull-to-refresh header: a woven background, a soft shade over it, the arrows.
    // The screens' background pattern; the 4-inch phone's, the phone's landscape one and
    // the tablet settings' are the same weave.
    auto weave = [](Canvas& k) {
        QPainter& p = k.painter();
        p.fillRect(k.bounds(), QColor(64, 72, 84));
        p.fillRect(QRectF(0, 0, 8, 8), QColor(70, 78, 90));
        p.fillRect(QRectF(8, 8, 8, 8), QColor(70, 78, 90));
    };
    all.push_back({"bg_Portrait", 16, 16, weave});
    all.push_back({"bg_568h", 16, 16, weave});
    all.push_back({"bg_Landscape", 16, 16, weave});
    all.push_back({"bg_ipad", 16, 16, weave});
    all.push_back({"mask", 16, 16, [](Canvas& k) {
                       FillVertical(k.painter(), k.bounds(), QColor(0, 0, 0, 0), QColor(0, 0, 0, 40));
                   }});
    all.push_back({"ic_pull down", 44, 44, [](Canvas& k) {
                       k.glyph("actions/go-down", QRectF(12, 12, 20, 20), QColor(255, 255, 255));
                   }});
    all.push_back({"ic_release", 44, 44, [](Canvas& k) {
                       k.glyph("actions/go-up", QRectF(12, 12, 20, 20), QColor(255, 255, 255));
                   }});

    // The empty-state view's picture.
    all.push_back({"MVP_no_item", 96, 96, [](Canvas& k) {
                       QPainter& p = k.painter();
                       p.setPen(Qt::NoPen);
                       p.setBrush(QColor(214, 220, 228));
                       p.drawEllipse(QRectF(2, 2, 92, 92));
                       k.glyph("mimetypes/image-x-generic", QRectF(26, 26, 44, 44), QColor(120, 132, 148));
                   }});

    // Hint bubble and badge backgrounds.
    all.push_back({"MVP_hint_bg", 20, 37, [](Canvas& k) {
                       PaintPill(k.painter(), QRectF(0, 0, 20, 37), 8, QColor(255, 252, 220), QColor(246, 236, 190),
                                 QColor(190, 176, 120));
                   }});
    all.push_back({"MVP_badge_bg", 20, 19, [](Canvas& k) {
                       PaintPill(k.painter(), QRectF(0, 0, 20, 19), 9.5, QColor(236, 70, 60), QColor(196, 36, 30),
                                 QColor(250, 250, 250));
                   }});

    // The album tile's cloud button.
    all.push_back({"MVP_album_cloud", 30, 30, [](Canvas& k) {
                       QPainter& p = k.painter();
                       p.setPen(Qt::NoPen);
                       p.setBrush(QColor(255, 255, 255, 220));
                       p.drawEllipse(QRectF(2, 2, 26, 26));
                       k.glyph("actions/document-save", QRectF(8, 8, 14, 14), QColor(40, 104, 182));
                   }});

    // The seek bar's strip.
    all.push_back({"MVP_seekbar_bg", 8, 44, [](Canvas& k) {
                       FillVertical(k.painter(), k.bounds(), QColor(24, 26, 30, 220), QColor(10, 10, 12, 220));
                   }});
    return all;
}

const Register kControls(All());

}  // namespace
}  // namespace make_art
