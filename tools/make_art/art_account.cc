// Art of the account screens: the product's cloud mark and word-mark, the sign-in form's
// field background and delete button, and the welcome page's still of the how-to video
// with the device frames around it.
//
// Nothing here draws text (the program runs without a font system): the word-mark's
// letters are monoline strokes of our own.
#include <algorithm>

#include "art.h"

namespace make_art {
namespace {

// The app's blue, and the lighter blue that reads on the dark background pattern.
const QColor kBlue(36, 112, 200);
const QColor kLightBlue(96, 172, 246);
const QColor kPaper(246, 248, 250);

// The cloud mark with a photo in it, fitted into `r` (its design is 110 x 70).
void PaintCloudMark(QPainter& p, const QRectF& r) {
    const qreal s = std::min(r.width() / 110, r.height() / 70);
    p.save();
    p.translate(r.center().x() - 55 * s, r.center().y() - 35 * s);
    p.scale(s, s);
    // One outline: the puffs and the base joined one by one (puffs added to a single
    // path would keep their inner arcs).
    auto puff = [](QPointF c, qreal r) {
        QPainterPath p;
        p.addEllipse(c, r, r);
        return p;
    };
    QPainterPath base;
    base.addRoundedRect(QRectF(3, 36, 104, 32), 16, 16);
    const QPainterPath cloud = puff(QPointF(52, 30), 28)
                                   .united(puff(QPointF(22, 44), 19))
                                   .united(puff(QPointF(84, 40), 23))
                                   .united(base)
                                   .simplified();
    // A soft shadow, then the cloud in the app's blue.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawPath(cloud.translated(0, 2));
    QLinearGradient g(0, 2, 0, 68);
    g.setColorAt(0, kLightBlue);
    g.setColorAt(1, kBlue);
    p.setBrush(g);
    p.setPen(QPen(QColor(255, 255, 255, 200), 1.5));
    p.drawPath(cloud);
    // The photo: a white card with a hill and a sun.
    const QRectF card(36, 26, 40, 30);
    p.setPen(Qt::NoPen);
    p.setBrush(kPaper);
    p.drawRoundedRect(card, 4, 4);
    QPainterPath hill;
    hill.moveTo(40, 52);
    hill.lineTo(52, 38);
    hill.lineTo(60, 46);
    hill.lineTo(65, 41);
    hill.lineTo(72, 52);
    hill.closeSubpath();
    p.setBrush(kBlue);
    p.drawPath(hill);
    p.setBrush(QColor(250, 196, 64));
    p.drawEllipse(QPointF(66, 33), 3.6, 3.6);
    p.restore();
}

// The word-mark "NorvelCloud": "Norvel" in the light blue, "Cloud" in white, monoline
// letters on a baseline at 22 with an x-height of 12 (its design is 154 x 28).
constexpr qreal kWordWidth = 154;
constexpr qreal kWordHeight = 28;

void PaintWordmark(QPainter& p, const QRectF& r) {
    const qreal s = std::min(r.width() / kWordWidth, r.height() / kWordHeight);
    p.save();
    p.translate(r.center().x() - kWordWidth / 2 * s, r.center().y() - kWordHeight / 2 * s);
    p.scale(s, s);
    const qreal base = 22, xTop = 10, capTop = 4;
    auto bowl = [&](QPainterPath& path, qreal x) { path.addEllipse(QRectF(x, xTop, 12, base - xTop)); };
    QPainterPath norvel;
    qreal x = 2;
    // N
    norvel.moveTo(x, base);
    norvel.lineTo(x, capTop);
    norvel.lineTo(x + 12, base);
    norvel.lineTo(x + 12, capTop);
    x += 17;
    // o
    bowl(norvel, x);
    x += 16;
    // r
    norvel.moveTo(x, base);
    norvel.lineTo(x, xTop);
    norvel.moveTo(x, 15);
    norvel.cubicTo(x + 1, 11, x + 4, xTop, x + 8, xTop + 0.5);
    x += 11;
    // v
    norvel.moveTo(x, xTop);
    norvel.lineTo(x + 5.5, base);
    norvel.lineTo(x + 11, xTop);
    x += 15;
    // e
    const QRectF e(x, xTop, 12, base - xTop);
    norvel.moveTo(x, 16);
    norvel.lineTo(x + 12, 16);
    norvel.arcTo(e, 0, 310);
    x += 16;
    // l
    norvel.moveTo(x, capTop - 1);
    norvel.lineTo(x, base);
    x += 8;

    QPainterPath cloud;
    // C
    cloud.arcMoveTo(QRectF(x, capTop, 16, base - capTop), 45);
    cloud.arcTo(QRectF(x, capTop, 16, base - capTop), 45, 270);
    x += 20;
    // l
    cloud.moveTo(x, capTop - 1);
    cloud.lineTo(x, base);
    x += 4;
    // o
    bowl(cloud, x);
    x += 16;
    // u
    cloud.moveTo(x, xTop);
    cloud.lineTo(x, 16);
    cloud.arcTo(QRectF(x, xTop, 11, base - xTop), 180, 180);
    cloud.moveTo(x + 11, xTop);
    cloud.lineTo(x + 11, base);
    x += 15;
    // d
    bowl(cloud, x);
    cloud.moveTo(x + 12, capTop - 1);
    cloud.lineTo(x + 12, base);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 0, 0, 70), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(norvel.translated(0, 1));
    p.drawPath(cloud.translated(0, 1));
    p.setPen(QPen(kLightBlue, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(norvel);
    p.setPen(QPen(QColor(250, 250, 250), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(cloud);
    p.restore();
}

void PaintLogo(Canvas& k) { PaintCloudMark(k.painter(), k.bounds().adjusted(8, 8, -8, -8)); }
void PaintName(Canvas& k) { PaintWordmark(k.painter(), k.bounds()); }

// The partner edition's one-line logotype: the mark, then the word-mark.
void PaintLogotypeLine(Canvas& k) {
    const qreal h = k.height();
    PaintCloudMark(k.painter(), QRectF(0, 0, h * 110 / 70, h));
    PaintWordmark(k.painter(), QRectF(h * 110 / 70 + 6, 0, k.width() - h * 110 / 70 - 6, h));
}

// The sign-in form's background: one light rounded box behind the two fields (each 45
// points of its 90), with a thin border and a hairline between them.
void PaintFieldBox(QPainter& p, const QRectF& whole) {
    PaintPill(p, whole, 8, QColor(255, 255, 255), QColor(238, 241, 245), QColor(150, 160, 172));
    p.fillRect(QRectF(whole.left() + 1, whole.center().y() - 0.5, whole.width() - 2, 1), QColor(204, 210, 218));
}

// The small round "x" that empties a field.
void PaintDelete(Canvas& k) {
    QPainter& p = k.painter();
    const QPointF c = k.bounds().center();
    const qreal r = std::min(k.width(), k.height()) / 2.0 - 0.5;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 156, 166));
    p.drawEllipse(c, r, r);
    const qreal a = r * 0.42;
    p.setPen(QPen(QColor(255, 255, 255), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(c.x() - a, c.y() - a), QPointF(c.x() + a, c.y() + a));
    p.drawLine(QPointF(c.x() - a, c.y() + a), QPointF(c.x() + a, c.y() - a));
}

// The still of the how-to video (its design is 320 x 180, stretched to the entry): a
// phone with photo tiles on the left, the cloud on the right, and dotted arcs between
// them where the play button stands.
void PaintStill(Canvas& k) {
    QPainter& p = k.painter();
    FillVertical(p, k.bounds(), QColor(34, 66, 116), QColor(12, 24, 48));
    p.save();
    p.scale(k.width() / 320.0, k.height() / 180.0);
    // Light from above.
    QRadialGradient glow(QPointF(160, 20), 190);
    glow.setColorAt(0, QColor(255, 255, 255, 40));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(QRectF(0, 0, 320, 180), glow);
    // The phone.
    const QRectF phone(46, 28, 70, 126);
    p.setPen(QPen(QColor(150, 160, 176), 1.5));
    p.setBrush(QColor(24, 28, 34));
    p.drawRoundedRect(phone, 10, 10);
    const QRectF screen = phone.adjusted(5, 14, -5, -16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(236, 240, 244));
    p.drawRect(screen);
    // (No tile takes the buttons' clear green: the sign-in button stays the one green
    // thing on the page.)
    const QColor tiles[] = {QColor(236, 128, 72), QColor(160, 184, 72), QColor(72, 140, 220),
                            QColor(230, 188, 64), QColor(160, 104, 196), QColor(64, 176, 184)};
    const qreal tw = (screen.width() - 9) / 2, th = (screen.height() - 12) / 3;
    for (int i = 0; i < 6; ++i) {
        const QRectF t(screen.left() + 3 + (i % 2) * (tw + 3), screen.top() + 3 + (i / 2) * (th + 3), tw, th);
        p.setBrush(tiles[i]);
        p.drawRoundedRect(t, 2, 2);
    }
    p.setBrush(QColor(90, 98, 110));
    p.drawEllipse(QPointF(phone.center().x(), phone.bottom() - 8), 4, 4);
    // The cloud.
    PaintCloudMark(p, QRectF(196, 52, 96, 62));
    // The photos go up to the cloud and come back: two dotted arcs.
    QPen dots(QColor(200, 220, 246, 200), 3, Qt::DotLine, Qt::RoundCap);
    p.setPen(dots);
    p.setBrush(Qt::NoBrush);
    QPainterPath up;
    up.moveTo(124, 70);
    up.quadTo(160, 36, 196, 70);
    QPainterPath down;
    down.moveTo(196, 110);
    down.quadTo(160, 144, 124, 110);
    p.drawPath(up);
    p.drawPath(down);
    p.restore();
}

// The portrait band behind the video: dark, with a thin light edge above and below
// (the video covers all but its two outer points).
void PaintBand(Canvas& k) {
    QPainter& p = k.painter();
    FillVertical(p, k.bounds(), QColor(30, 34, 40), QColor(14, 16, 20));
    p.fillRect(QRectF(0, 0, k.width(), 1), QColor(120, 130, 146));
    p.fillRect(QRectF(0, k.height() - 1, k.width(), 1), QColor(8, 8, 10));
}

// A device held sideways around the video, which covers its middle `screenWidth`
// points: a dark rounded body, a camera dot on the left and a home button on the right.
void PaintSidewaysDevice(Canvas& k, qreal screenWidth) {
    QPainter& p = k.painter();
    const QRectF body = k.bounds().adjusted(2, 0, -2, 0);
    PaintPill(p, body, std::min(body.height() * 0.12, 28.0), QColor(60, 66, 76), QColor(22, 24, 30),
              QColor(120, 130, 146));
    const qreal side = (k.width() - screenWidth) / 2;
    const qreal cy = k.height() / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(10, 12, 16));
    p.drawEllipse(QPointF(side / 2, cy), 3, 3);
    const qreal home = std::min(side * 0.26, 16.0);
    p.setPen(QPen(QColor(110, 118, 132), 1.5));
    p.setBrush(QColor(30, 34, 40));
    p.drawEllipse(QPointF(k.width() - side / 2, cy), home, home);
}

const Register kRegister([] {
    std::vector<Entry> all = {
        // The product's mark and word-mark: the sign-in screen and the welcome page use
        // the first pair, the first-run page the second.
        {"cloud_logo", 154, 100, PaintLogo},
        {"logo_signIn", 154, 100, PaintLogo},
        {"cloud_logotype", 158, 28, PaintName},
        {"logo_text_signIn", 158, 28, PaintName},
        {"img_logotype", 203, 29, PaintLogotypeLine},
        // The delete button's picture (the button itself is larger; the picture sits in
        // its middle).
        {"btn_signin_delete", 17, 16, PaintDelete},
        // The still of the how-to video: the phone's, and the tablet's ("~ipad", which a
        // tablet looks up first).
        {"screen_capture", 320, 180, PaintStill},
        {"screen_capture~ipad", 768, 433, PaintStill},
        // The frames around the video area, portrait and sideways, phone and tablet.
        {"_0001_screen_capture_frame", 320, 184, PaintBand},
        {"screen_capture_frame", 768, 437, PaintBand},
        {"_0000_screen_capture_frame_L", 568, 184, [](Canvas& k) { PaintSidewaysDevice(k, 320); }},
        {"screen_capture_frame_L", 1024, 437, [](Canvas& k) { PaintSidewaysDevice(k, 768); }},
    };
    std::vector<Entry> box = ThreeSlices("bg_signin_text", 90, PaintFieldBox);
    all.insert(all.end(), box.begin(), box.end());
    return all;
}());

}  // namespace
}  // namespace make_art
