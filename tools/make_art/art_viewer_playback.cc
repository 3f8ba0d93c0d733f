// Art of the viewer's video page: the play button over a video's still image, normal and
// pressed (a light ring and triangle on a dark disc, the pressed one brighter).
#include "art.h"

namespace make_art {
namespace {

constexpr int kSide = 85;

void PaintPlay(QPainter& p, const QColor& disc, const QColor& mark) {
    p.setPen(QPen(mark, 3));
    p.setBrush(disc);
    p.drawEllipse(QRectF(4, 4, kSide - 8, kSide - 8));
    p.setPen(Qt::NoPen);
    p.setBrush(mark);
    QPainterPath triangle;
    triangle.moveTo(33, 25);
    triangle.lineTo(61, 42.5);
    triangle.lineTo(33, 60);
    triangle.closeSubpath();
    p.drawPath(triangle);
}

std::vector<Entry> All() {
    return {
        {"MVP_photo_movie_player_n", kSide, kSide,
         [](Canvas& k) { PaintPlay(k.painter(), QColor(0, 0, 0, 140), QColor(255, 255, 255, 230)); }},
        {"MVP_photo_movie_player_p", kSide, kSide,
         [](Canvas& k) { PaintPlay(k.painter(), QColor(40, 104, 182, 200), QColor(255, 255, 255)); }},
    };
}

const Register kRegister(All());

}  // namespace
}  // namespace make_art
