// Art of the application's alert dialog: the dialog body (top, centre, bottom), the
// dialog button slices, and the button backgrounds by type, normal and pressed.
#include "art.h"

namespace make_art {
namespace {

// The dialog body: a dark slate panel with a lighter rim, rounded at the top and the
// bottom, opaque so that no seam shows where the slices meet at fractional positions.
// The three slices cut one panel of `whole` points high.
void PaintPanel(QPainter& p, qreal width, qreal whole, qreal offset, qreal radius) {
    QRectF panel(0.5, 0.5 - offset, width - 1, whole - 1);
    QLinearGradient g(panel.topLeft(), panel.bottomLeft());
    g.setColorAt(0, QColor(58, 66, 80));
    g.setColorAt(1, QColor(30, 34, 44));
    p.setPen(QPen(QColor(150, 160, 178), 1));
    p.setBrush(g);
    p.drawRoundedRect(panel, radius, radius);
}

// A dialog body of `cap` points high caps: the top cap, a middle of 8 points, the bottom.
std::vector<Entry> Dialog(const std::string& stem, int cap) {
    constexpr int kWidth = 300, kMiddle = 8;
    const qreal whole = 2 * cap + kMiddle;
    const qreal radius = cap / 2.0;
    return {
        {stem + "_top", kWidth, cap, [=](Canvas& k) { PaintPanel(k.painter(), kWidth, whole, 0, radius); }},
        {stem + "_center", kWidth, kMiddle,
         [=](Canvas& k) { PaintPanel(k.painter(), kWidth, whole, cap, radius); }},
        {stem + "_bottom", kWidth, cap,
         [=](Canvas& k) { PaintPanel(k.painter(), kWidth, whole, cap + kMiddle, radius); }},
    };
}

// The dialog buttons' slices: 8-point caps and a 4-point middle of one 20-point pill.
std::vector<Entry> DialogButton(const std::string& stem, bool rightCap) {
    constexpr int kCap = 8, kMiddle = 4, kHeight = 44;
    const qreal whole = 2 * kCap + kMiddle;
    const QColor top(236, 238, 242), bottom(204, 208, 216), border(120, 126, 138);
    std::vector<Entry> out = {
        {stem + "_l", kCap, kHeight,
         [=](Canvas& k) { PaintPill(k.painter(), QRectF(0, 0, whole, kHeight), 6, top, bottom, border); }},
        {stem + "_c", kMiddle, kHeight,
         [=](Canvas& k) { PaintPill(k.painter(), QRectF(-kCap, 0, whole, kHeight), 6, top, bottom, border); }},
    };
    if (rightCap)
        out.push_back({stem + "_r", kCap, kHeight, [=](Canvas& k) {
                           PaintPill(k.painter(), QRectF(-(kCap + kMiddle), 0, whole, kHeight), 6, top, bottom, border);
                       }});
    return out;
}

// A button background: 21 by 45 points, stretched around its middle point; the pressed
// form is darker.
Entry ButtonBackground(const std::string& name, QColor top, QColor bottom, QColor border) {
    return {name, 21, 45, [=](Canvas& k) { PaintPill(k.painter(), QRectF(0, 0, 21, 45), 7, top, bottom, border); }};
}

std::vector<Entry> All() {
    std::vector<Entry> all;
    auto add = [&](std::vector<Entry> more) { all.insert(all.end(), more.begin(), more.end()); };
    add(Dialog("iphone_dialog", 16));
    add(Dialog("ipad_dialog", 22));
    add(DialogButton("iphone_dialog_bt", true));
    add(DialogButton("ipad_dialog_bt", false));
    const std::string b = "QXAlertView.bundle/button-";
    // Default: light grey (dark titles); cancel: a darker grey; destructive: red.
    all.push_back(ButtonBackground(b + "default", QColor(242, 244, 247), QColor(214, 218, 226), QColor(128, 134, 146)));
    all.push_back(ButtonBackground(b + "default-d", QColor(196, 202, 212), QColor(170, 176, 188), QColor(110, 116, 128)));
    all.push_back(ButtonBackground(b + "cancel", QColor(200, 204, 212), QColor(168, 174, 184), QColor(104, 110, 122)));
    all.push_back(ButtonBackground(b + "cancel-d", QColor(160, 166, 176), QColor(134, 140, 152), QColor(90, 96, 108)));
    all.push_back(ButtonBackground(b + "destructive", QColor(222, 84, 72), QColor(178, 44, 36), QColor(120, 28, 22)));
    all.push_back(ButtonBackground(b + "destructive-d", QColor(168, 44, 36), QColor(196, 62, 52), QColor(100, 22, 18)));
    return all;
}

const Register registered(All());

}  // namespace
}  // namespace make_art
