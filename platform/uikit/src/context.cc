// Core Graphics over QPainter.
#include <cmath>

#include "internal.h"
#include "uikit/qt_bridge.h"

// ---------------------------------------------------------------------------------------
// Conversions.

QColor UIKitQt_Color(const UIColorPtr& c) {
    // A null colour becomes fully transparent, so painting with it leaves no mark and callers need
    // no check of their own.
    if (!c) return Qt::transparent;
    return QColor::fromRgbF(static_cast<float>(c->red()), static_cast<float>(c->green()), static_cast<float>(c->blue()),
                            static_cast<float>(c->alpha()));
}

// A pattern colour yields a texture brush and a plain colour a solid one; fillBrush tells the two
// apart by the brush style.
QBrush UIKitQt_Brush(const UIColorPtr& c) {
    if (!c) return QBrush(Qt::transparent);
    if (const auto& img = c->patternImage()) {
        QImage tile = UIKitQt_UprightImage(*img);
        // A texture brush has no colour whose alpha could be lowered, so the colour's own alpha is
        // baked into a faded copy of the tile.
        if (c->alpha() < 1) {
            QImage faded = UIKitQt_NewImage(tile.width(), tile.height());
            QPainter fp(&faded);
            fp.setOpacity(c->alpha());
            fp.drawImage(0, 0, tile);
            // Painting ends before the image is shared with `tile`, so no active painter is left
            // on the shared pixels.
            fp.end();
            tile = faded;
        }
        QBrush b(tile);
        // The tile is in pixels, while the painter works in points. An image 40 pixels wide with
        // scale 2 is shrunk by 1/2 and repeats every 20 points.
        b.setTransform(QTransform::fromScale(1 / img->scale(), 1 / img->scale()));
        return b;
    }
    return QBrush(UIKitQt_Color(c));
}

// Both types treat points as row vectors, so the six values pass across in the same order with no
// transposing.
QTransform UIKitQt_Transform(const CGAffineTransform& t) {
    return QTransform(t.a, t.b, t.c, t.d, t.tx, t.ty);
}
// Takes the affine part only; the perspective terms of a QTransform have no place in the result.
CGAffineTransform UIKitQt_FromTransform(const QTransform& t) {
    return {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()};
}

// ---------------------------------------------------------------------------------------
// Paths.

CGPath::CGPath() : impl_(std::make_unique<Impl>()) {}
CGPath::~CGPath() = default;
// Copies the Impl itself, not the pointer, so a mutable copy can grow without changing the path it
// came from.
CGPath::CGPath(const CGPath& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
CGRect CGPath::boundingBox() const {
    QRectF r = impl_->path.boundingRect();
    return CGRectMake(r.x(), r.y(), r.width(), r.height());
}
// Counts elements instead of calling QPainterPath::isEmpty, which also reports true for a path
// holding a single move. Here such a path is not empty.
bool CGPath::isEmpty() const {
    return impl_->path.elementCount() == 0;
}
CGPoint CGPath::currentPoint() const {
    QPointF p = impl_->path.currentPosition();
    return {p.x(), p.y()};
}
// The fill rule is part of a QPainterPath, so it is set on a local copy and the const path stays
// as it was. For two nested circles drawn in the same direction, a point in the inner one is
// outside under even-odd and inside under winding.
bool CGPath::containsPoint(CGPoint p, bool evenOdd) const {
    QPainterPath path = impl_->path;
    path.setFillRule(evenOdd ? Qt::OddEvenFill : Qt::WindingFill);
    return path.contains(QPointF(p.x, p.y));
}

namespace {
// A null matrix means identity, which lets the path functions pass their optional transform
// straight through.
QPointF map(const CGAffineTransform* m, CGFloat x, CGFloat y) {
    CGPoint p{x, y};
    if (m) p = CGPointApplyAffineTransform(p, *m);
    return {p.x, p.y};
}

// The platform's tangent arc: a line to the first tangent point, then the arc.
void arcTo(QPainterPath& path, QPointF p0, QPointF p1, QPointF p2, qreal radius) {
    // lineTo on an empty QPainterPath would start from the origin, so the start point is set
    // explicitly.
    if (path.elementCount() == 0) path.moveTo(p0);
    QPointF d0 = p0 - p1, d2 = p2 - p1;
    qreal l0 = std::hypot(d0.x(), d0.y()), l2 = std::hypot(d2.x(), d2.y());
    qreal cross = d0.x() * d2.y() - d0.y() * d2.x();
    // With no radius, coincident points or all three points on one line there is no tangent
    // circle, and the divisions below would be by zero. The result is then a plain line to the
    // corner.
    if (radius <= 0 || l0 == 0 || l2 == 0 || std::fabs(cross) < 1e-12) {
        path.lineTo(p1);
        return;
    }
    d0 /= l0;
    d2 /= l2;
    // Half the corner angle gives both distances from p1: radius / tan(half) along each side to
    // the tangent points, and radius / sin(half) along the bisector to the centre. For p0 (0,0),
    // p1 (10,0), p2 (10,10) and radius 2, half is 45 degrees, the tangent points are (8,0) and
    // (10,2), and the centre is (8,2).
    qreal cosA = d0.x() * d2.x() + d0.y() * d2.y();
    // Rounding can push the dot product of two unit vectors slightly past 1, where acos returns
    // NaN; the clamp prevents that.
    qreal half = std::acos(std::clamp(cosA, -1.0, 1.0)) / 2;
    qreal dist = radius / std::tan(half);
    QPointF t0 = p1 + d0 * dist, t2 = p1 + d2 * dist;
    QPointF bis = d0 + d2;
    qreal bl = std::hypot(bis.x(), bis.y());
    QPointF centre = p1 + bis / bl * (radius / std::sin(half));
    path.lineTo(t0);
    qreal a0 = std::atan2(t0.y() - centre.y(), t0.x() - centre.x());
    qreal a2 = std::atan2(t2.y() - centre.y(), t2.x() - centre.x());
    // The raw difference of two atan2 results can be nearly a full turn either way. Bringing it
    // into -pi to pi selects the short arc, the one that faces the corner. In the example above it
    // runs from -90 to 0 degrees, a sweep of 90.
    qreal sweep = a2 - a0;
    while (sweep > M_PI) sweep -= 2 * M_PI;
    while (sweep < -M_PI) sweep += 2 * M_PI;
    QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    // QPainterPath angles are counter-clockwise in a y-up sense: negate.
    path.arcTo(box, -a0 * 180 / M_PI, -sweep * 180 / M_PI);
}

// Appends the arc as short chords, mapping each point through `m`. That way any affine transform,
// skew included, gives the right shape without having to transform an ellipse.
void addArc(QPainterPath& path, const CGAffineTransform* m, CGFloat x, CGFloat y, CGFloat r, CGFloat start, CGFloat end,
            bool clockwise) {
    // In the y-down view space the platform's "clockwise" flag runs with decreasing
    // angles, since its angles are measured in the y-up sense of the flag.
    qreal sweep = end - start;
    // Whole turns are added until the sign of the sweep fits the direction. From 0 to 3pi/2 the
    // sweep stays 3pi/2 when not clockwise, and becomes -pi/2 when clockwise. A sweep that already
    // has the right sign is kept, even beyond one turn.
    if (clockwise) {
        while (sweep > 0) sweep -= 2 * M_PI;
    } else {
        while (sweep < 0) sweep += 2 * M_PI;
    }
    // One chord for each pi/16 (11.25 degrees) or part of it, and at least four: a quarter circle
    // takes 8. The count depends on the angle alone, not on the radius.
    const int steps = std::max(4, static_cast<int>(std::ceil(std::fabs(sweep) / (M_PI / 16))));
    for (int i = 0; i <= steps; ++i) {
        qreal a = start + sweep * i / steps;
        QPointF p = map(m, x + r * std::cos(a), y + r * std::sin(a));
        // Only an empty path starts with a move. Otherwise the first point is reached by a line,
        // which joins the current point to the start of the arc.
        if (i == 0 && path.elementCount() == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
}
}  // namespace

CGMutablePathRef CGPathCreateMutable() {
    return std::make_shared<CGPath>();
}
// A null source gives a new empty path, so the result can be used without a null check.
CGMutablePathRef CGPathCreateMutableCopy(const CGPathRef& p) {
    return p ? std::make_shared<CGPath>(*p) : CGPathCreateMutable();
}
CGPathRef CGPathCreateWithRect(CGRect r, const CGAffineTransform* m) {
    auto p = CGPathCreateMutable();
    CGPathAddRect(p, m, r);
    return p;
}
CGPathRef CGPathCreateWithEllipseInRect(CGRect r, const CGAffineTransform* m) {
    auto p = CGPathCreateMutable();
    CGPathAddEllipseInRect(p, m, r);
    return p;
}
// The rectangle is built untransformed and then mapped as a whole, so the corners follow a
// rotation or skew. Assigning over the path loses nothing, since it was created just above.
CGPathRef CGPathCreateWithRoundedRect(CGRect r, CGFloat cw, CGFloat ch, const CGAffineTransform* m) {
    auto p = CGPathCreateMutable();
    QPainterPath rr;
    rr.addRoundedRect(QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height), cw, ch);
    p->impl().path = m ? UIKitQt_Transform(*m).map(rr) : rr;
    return p;
}
void CGPathMoveToPoint(const CGMutablePathRef& p, const CGAffineTransform* m, CGFloat x, CGFloat y) {
    p->impl().path.moveTo(map(m, x, y));
}
void CGPathAddLineToPoint(const CGMutablePathRef& p, const CGAffineTransform* m, CGFloat x, CGFloat y) {
    p->impl().path.lineTo(map(m, x, y));
}
void CGPathAddArcToPoint(const CGMutablePathRef& p, const CGAffineTransform* m, CGFloat x1, CGFloat y1, CGFloat x2,
                         CGFloat y2, CGFloat radius) {
    auto& path = p->impl().path;
    // The current position was mapped when it was added, so it must not go through `m` again. On
    // an empty path the corner itself serves as the start, and arcTo then takes its zero-length
    // branch.
    QPointF cur = path.elementCount() ? path.currentPosition() : map(m, x1, y1);
    // The square root of the determinant is the mean length scale of the matrix. Scaling by 2 in
    // both directions gives a determinant of 4, so a radius of 5 becomes 10. Rotation and
    // mirroring leave the radius alone.
    qreal sc = m ? std::sqrt(std::fabs(m->a * m->d - m->b * m->c)) : 1;
    arcTo(path, cur, map(m, x1, y1), map(m, x2, y2), radius * sc);
}
void CGPathAddArc(const CGMutablePathRef& p, const CGAffineTransform* m, CGFloat x, CGFloat y, CGFloat r, CGFloat a0,
                  CGFloat a1, bool cw) {
    addArc(p->impl().path, m, x, y, r, a0, a1, cw);
}
void CGPathAddCurveToPoint(const CGMutablePathRef& p, const CGAffineTransform* m, CGFloat c1x, CGFloat c1y, CGFloat c2x,
                           CGFloat c2y, CGFloat x, CGFloat y) {
    p->impl().path.cubicTo(map(m, c1x, c1y), map(m, c2x, c2y), map(m, x, y));
}
void CGPathAddQuadCurveToPoint(const CGMutablePathRef& p, const CGAffineTransform* m, CGFloat cx, CGFloat cy, CGFloat x,
                               CGFloat y) {
    p->impl().path.quadTo(map(m, cx, cy), map(m, x, y));
}
// The shape is mapped as a path and not as a rectangle, so a rotation gives a tilted quadrilateral
// instead of its upright bounding box.
void CGPathAddRect(const CGMutablePathRef& p, const CGAffineTransform* m, CGRect r) {
    QPainterPath rp;
    rp.addRect(QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height));
    p->impl().path.addPath(m ? UIKitQt_Transform(*m).map(rp) : rp);
}
void CGPathAddEllipseInRect(const CGMutablePathRef& p, const CGAffineTransform* m, CGRect r) {
    QPainterPath ep;
    ep.addEllipse(QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height));
    p->impl().path.addPath(m ? UIKitQt_Transform(*m).map(ep) : ep);
}
void CGPathAddPath(const CGMutablePathRef& p, const CGAffineTransform* m, const CGPathRef& o) {
    if (!o) return;
    p->impl().path.addPath(m ? UIKitQt_Transform(*m).map(o->impl().path) : o->impl().path);
}
void CGPathCloseSubpath(const CGMutablePathRef& p) {
    p->impl().path.closeSubpath();
}
// A null path gives the null rectangle, which is distinct from the zero rectangle of an empty
// path.
CGRect CGPathGetBoundingBox(const CGPathRef& p) {
    return p ? p->boundingBox() : CGRectNull;
}
bool CGPathContainsPoint(const CGPathRef& p, const CGAffineTransform* m, CGPoint pt, bool eo) {
    if (!p) return false;
    if (m) pt = CGPointApplyAffineTransform(pt, CGAffineTransformInvert(*m));
    return p->containsPoint(pt, eo);
}

CGPathRef UIBezierPath_roundedRect(CGRect r, CGFloat radius) {
    return CGPathCreateWithRoundedRect(r, radius, radius, nullptr);
}
CGPathRef UIBezierPath_oval(CGRect r) {
    return CGPathCreateWithEllipseInRect(r, nullptr);
}

// ---------------------------------------------------------------------------------------
// Colour spaces and gradients.

CGColorSpaceRef CGColorSpaceCreateDeviceRGB() {
    return std::make_shared<CGColorSpace>();
}

// Reads four components per stop in the order red, green, blue, alpha, so `comps` must hold 4 *
// count values and `locs`, if given, `count` values. The colour space is not consulted. Null or
// empty input gives a null gradient, which the drawing functions ignore.
CGGradientRef CGGradientCreateWithColorComponents(const CGColorSpaceRef&, const CGFloat* comps, const CGFloat* locs,
                                                  size_t count) {
    if (!comps || count == 0) return nullptr;
    std::vector<CGGradient::Stop> stops;
    for (size_t i = 0; i < count; ++i) {
        // Without locations the stops are spread evenly: three stops land at 0, 0.5 and 1. A
        // single stop goes to 0, which also avoids dividing by count - 1 = 0.
        CGFloat loc = locs ? locs[i] : (count == 1 ? 0 : static_cast<CGFloat>(i) / (count - 1));
        stops.push_back({loc, comps[4 * i], comps[4 * i + 1], comps[4 * i + 2], comps[4 * i + 3]});
    }
    return std::make_shared<const CGGradient>(std::move(stops));
}

// Flattens the colours into the component layout of the function above. A null colour still takes
// its four slots, as transparent black, so the later colours stay in step with `locs`.
CGGradientRef CGGradientCreateWithColors(const CGColorSpaceRef& s, const std::vector<CGColorRef>& colors,
                                         const CGFloat* locs) {
    std::vector<CGFloat> comps;
    for (const auto& c : colors) {
        comps.push_back(c ? c->red() : 0);
        comps.push_back(c ? c->green() : 0);
        comps.push_back(c ? c->blue() : 0);
        comps.push_back(c ? c->alpha() : 0);
    }
    return CGGradientCreateWithColorComponents(s, comps.data(), locs, colors.size());
}

// ---------------------------------------------------------------------------------------
// Contexts.

CGContext::CGContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor body runs before the members are destroyed, so the painter is ended while a
// bitmap held in `owned` still exists.
CGContext::~CGContext() {
    if (impl_->painter && impl_->painter->isActive()) impl_->painter->end();
}

// Pushes to the painter the settings that it holds itself. Colours, line style, alpha and shadow
// stay in `state` and are read at each drawing call, so only setters of these three settings need
// to call this.
void CGContext::Impl::applyState() {
    painter->setRenderHint(QPainter::Antialiasing, state.antialias);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, state.smooth);
    painter->setCompositionMode(state.blend);
}

// The device is not owned here and must outlive the context, unless the caller stores it in
// `owned` afterwards. The scale and flip become part of the CTM, so later transforms build on
// them.
std::unique_ptr<CGContext> UIKitQt_ContextOnDevice(QPaintDevice* device, qreal scale, bool yUp) {
    auto impl = std::make_unique<CGContext::Impl>();
    impl->device = device;
    impl->scale = scale;
    impl->yUp = yUp;
    impl->deviceHeight = device->height() / scale;
    impl->painter = std::make_unique<QPainter>(device);
    impl->painter->scale(scale, scale);
    // Maps y to deviceHeight - y. On a device 100 pixels high at scale 2, deviceHeight is 50, so y
    // = 0 lies at the bottom edge and y = 50 at the top. The translation must come before the
    // flip.
    if (yUp) {
        impl->painter->translate(0, impl->deviceHeight);
        impl->painter->scale(1, -1);
    }
    impl->applyState();
    return std::make_unique<CGContext>(std::move(impl));
}

std::unique_ptr<CGContext> CGBitmapContextCreate(size_t width, size_t height) {
    // Refuses empty bitmaps and those above 33,554,432 pixels; 8192 by 4096 is just accepted.
    // Callers must handle the null result.
    if (width == 0 || height == 0 || width * height > (128u << 20) / 4) return nullptr;
    auto img = std::make_unique<QImage>(UIKitQt_NewImage(static_cast<int>(width), static_cast<int>(height)));
    auto ctx = UIKitQt_ContextOnDevice(img.get(), 1, true);
    // Moving the unique_ptr leaves the QImage at the same address, so the pointer the painter was
    // given stays valid.
    ctx->impl().owned = std::move(img);
    return ctx;
}

// Works only for contexts that own their bitmap; one made on a caller's device returns null. The
// copy keeps later drawing out of the returned image.
CGImageRef CGBitmapContextCreateImage(CGContextRef c) {
    if (!c || !c->impl().owned) return nullptr;
    return UIKitQt_ImageFromQImage(c->impl().owned->copy());
}

// Blurs the alpha channel with three box blurs, horizontal then vertical, which together come
// close to a Gaussian. A running sum keeps the cost per pixel independent of the radius. Colour is
// discarded and the pixels end up black, ready for withShadow to tint.
void UIKitQt_BlurAlpha(QImage& img, int radius) {
    if (radius <= 0) return;
    const int w = img.width(), h = img.height();
    std::vector<int> tmp(static_cast<size_t>(w) * h);
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
            int sum = 0;
            // Fills the window centred on x = 0. Positions outside the row repeat its edge pixel,
            // so an opaque area that touches the border does not fade there.
            for (int x = -radius; x <= radius; ++x) sum += qAlpha(row[std::clamp(x, 0, w - 1)]);
            for (int x = 0; x < w; ++x) {
                // Results go to `tmp` because the sliding sum still needs the unblurred values of
                // this row. With radius 1 the window is 3 wide, and a lone alpha of 255 becomes
                // 85, 85, 85.
                tmp[static_cast<size_t>(y) * w + x] = sum / (2 * radius + 1);
                // Moves the window one pixel: the one entering on the right is added and the one
                // leaving on the left is taken off.
                sum += qAlpha(row[std::min(x + radius + 1, w - 1)]) - qAlpha(row[std::max(x - radius, 0)]);
            }
        }
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int y = -radius; y <= radius; ++y) sum += tmp[static_cast<size_t>(std::clamp(y, 0, h - 1)) * w + x];
            for (int y = 0; y < h; ++y) {
                auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
                int a = sum / (2 * radius + 1);
                // Safe to write in place, since the vertical sum reads only `tmp`. Zero colour
                // channels are valid beside any alpha, premultiplied or not.
                row[x] = qRgba(0, 0, 0, a);
                sum += tmp[static_cast<size_t>(std::min(y + radius + 1, h - 1)) * w + x] -
                       tmp[static_cast<size_t>(std::max(y - radius, 0)) * w + x];
            }
        }
    }
}

namespace {
QPainter& P(CGContextRef c) {
    return *c->impl().painter;
}
CGContext::Impl::State& S(CGContextRef c) {
    return c->impl().state;
}

// Builds the pen anew for each stroke from the state, with the context's alpha multiplied into the
// colour.
QPen strokePen(CGContextRef c) {
    auto& s = S(c);
    QColor col = s.stroke;
    col.setAlphaF(col.alphaF() * s.alpha);
    QPen pen(col, s.lineWidth, Qt::SolidLine, s.cap, s.join);
    // Qt measures dashes in multiples of the pen width, so lengths and phase are divided by it.
    // With width 2, dashes of 6 and 3 become 3 and 1.5, and a phase of 4 becomes 2. Width 0 would
    // divide by zero and draws undashed.
    if (!s.dash.isEmpty() && s.lineWidth > 0) {
        QVector<qreal> d;
        for (qreal v : s.dash) d.push_back(v / s.lineWidth);
        pen.setDashPattern(d);
        pen.setDashOffset(s.dashPhase / s.lineWidth);
    }
    return pen;
}

// Changes a copy of the brush. The stored fill keeps its own alpha, so repeated fills do not grow
// fainter and a later alpha setting starts from the original colour.
QBrush fillBrush(CGContextRef c) {
    auto& s = S(c);
    QBrush b = s.fill;
    if (b.style() == Qt::SolidPattern && s.alpha < 1) {
        QColor col = b.color();
        col.setAlphaF(col.alphaF() * s.alpha);
        b.setColor(col);
    }
    return b;
}

// Runs `op` with the context's shadow under it: the op is drawn on a scratch layer,
// whose blurred, tinted alpha goes down first at the offset (in device space, which
// the CTM does not move, as on the platform).
template <class Op>
void withShadow(CGContextRef c, Op op) {
    auto& s = S(c);
    QPainter& p = P(c);
    // A transparent shadow colour means no shadow, and the drawing goes straight to the context
    // without the cost of a layer and a blur.
    if (s.shadowColor.alpha() == 0) {
        op(p);
        return;
    }
    QPaintDevice* dev = p.device();
    // The layer has the size of the device and takes over the painter's hints, transform and clip,
    // so `op` hits the same pixels there as it would directly.
    QImage layer = UIKitQt_NewImage(dev->width(), dev->height());
    {
        QPainter lp(&layer);
        lp.setRenderHints(p.renderHints());
        lp.setTransform(p.transform());
        // clipPath() returns the clip in logical coordinates, so it has to be set after the
        // transform.
        if (p.hasClipping()) lp.setClipPath(p.clipPath());
        op(lp);
    }
    QImage shadow = layer.copy();
    // The blur is given in points and halved to a radius in pixels: a blur of 6 at scale 2 gives a
    // radius of 6.
    UIKitQt_BlurAlpha(shadow, static_cast<int>(std::lround(s.shadowBlur * c->impl().scale / 2)));
    {
        QPainter sp(&shadow);
        // SourceIn replaces the colour and multiplies the alphas, so the blurred shape takes on
        // the shadow's tint and opacity.
        sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
        sp.fillRect(shadow.rect(), s.shadowColor);
    }
    p.save();
    // Both images are already in device pixels, so the CTM must not act on them a second time.
    p.resetTransform();
    p.setClipping(false);
    qreal sc = c->impl().scale;
    // The offset is converted to pixels, 3 points at scale 2 being 6. The shadow goes down before
    // the layer so that the drawing covers it.
    p.drawImage(QPointF(s.shadowOffset.width() * sc, s.shadowOffset.height() * sc), shadow);
    p.drawImage(QPointF(0, 0), layer);
    p.restore();
}

// Takes the path by value because the fill rule is stored in it. The brush is resolved before
// withShadow, so the direct and the layered route use the same one.
void fillPath(CGContextRef c, QPainterPath path, bool eo) {
    path.setFillRule(eo ? Qt::OddEvenFill : Qt::WindingFill);
    QBrush b = fillBrush(c);
    withShadow(c, [&](QPainter& p) { p.fillPath(path, b); });
}
void strokePath(CGContextRef c, const QPainterPath& path) {
    QPen pen = strokePen(c);
    withShadow(c, [&](QPainter& p) { p.strokePath(path, pen); });
}
}  // namespace

// Pushes two stacks in step: `state` here, and the painter's own, which holds the CTM and the
// clip. The path under construction belongs to neither and survives a save and restore.
void CGContextSaveGState(CGContextRef c) {
    if (!c) return;
    c->impl().stack.push_back(S(c));
    P(c).save();
}
void CGContextRestoreGState(CGContextRef c) {
    // A restore without a matching save is ignored as a whole, so the painter's stack never falls
    // out of step with `stack`.
    if (!c || c->impl().stack.empty()) return;
    S(c) = c->impl().stack.back();
    c->impl().stack.pop_back();
    P(c).restore();
    c->impl().applyState();
}
void CGContextTranslateCTM(CGContextRef c, CGFloat tx, CGFloat ty) {
    if (c) P(c).translate(tx, ty);
}
void CGContextScaleCTM(CGContextRef c, CGFloat sx, CGFloat sy) {
    if (c) P(c).scale(sx, sy);
}
// Qt rotates in degrees: an angle of pi/2 becomes 90.
void CGContextRotateCTM(CGContextRef c, CGFloat angle) {
    if (c) P(c).rotate(angle * 180 / M_PI);
}
// `true` combines with the current transform instead of replacing it. Points go through `t` first
// and then through the existing CTM.
void CGContextConcatCTM(CGContextRef c, CGAffineTransform t) {
    if (c) P(c).setWorldTransform(UIKitQt_Transform(t), true);
}
// The result includes the base scale and flip set when the context was made; a new y-down context
// at scale 2 returns a = d = 2.
CGAffineTransform CGContextGetCTM(CGContextRef c) {
    return c ? UIKitQt_FromTransform(P(c).worldTransform()) : CGAffineTransformIdentity;
}
void CGContextSetFillColorWithColor(CGContextRef c, const CGColorRef& color) {
    if (c) S(c).fill = UIKitQt_Brush(color);
}
void CGContextSetStrokeColorWithColor(CGContextRef c, const CGColorRef& color) {
    if (c) S(c).stroke = UIKitQt_Color(color);
}
void CGContextSetRGBFillColor(CGContextRef c, CGFloat r, CGFloat g, CGFloat b, CGFloat a) {
    CGContextSetFillColorWithColor(c, UIColor::colorWithRed_green_blue_alpha(r, g, b, a));
}
void CGContextSetRGBStrokeColor(CGContextRef c, CGFloat r, CGFloat g, CGFloat b, CGFloat a) {
    CGContextSetStrokeColorWithColor(c, UIColor::colorWithRed_green_blue_alpha(r, g, b, a));
}
void CGContextSetLineWidth(CGContextRef c, CGFloat w) {
    if (c) S(c).lineWidth = w;
}
// Any value other than round or square falls back to the flat cap.
void CGContextSetLineCap(CGContextRef c, CGLineCap cap) {
    if (c) S(c).cap = cap == kCGLineCapRound ? Qt::RoundCap : cap == kCGLineCapSquare ? Qt::SquareCap : Qt::FlatCap;
}
void CGContextSetLineJoin(CGContextRef c, CGLineJoin j) {
    if (c) S(c).join = j == kCGLineJoinRound ? Qt::RoundJoin : j == kCGLineJoinBevel ? Qt::BevelJoin : Qt::MiterJoin;
}
// Copies the lengths, so the caller's array may go away. A null array or a zero count leaves the
// list empty, which strokePen draws as a solid line.
void CGContextSetLineDash(CGContextRef c, CGFloat phase, const CGFloat* lengths, size_t count) {
    if (!c) return;
    S(c).dash.clear();
    for (size_t i = 0; lengths && i < count; ++i) S(c).dash.push_back(lengths[i]);
    S(c).dashPhase = phase;
}
// The alpha is not given to the painter. Each kind of drawing folds it in itself, through the pen,
// the brush or a temporary opacity.
void CGContextSetAlpha(CGContextRef c, CGFloat a) {
    if (!c) return;
    S(c).alpha = std::clamp(a, 0.0, 1.0);
}
void CGContextSetBlendMode(CGContextRef c, CGBlendMode m) {
    // Returns before the switch because both the state and the painter are updated at the end.
    if (!c) return;
    QPainter::CompositionMode q = QPainter::CompositionMode_SourceOver;
    switch (m) {
        case kCGBlendModeMultiply:
            q = QPainter::CompositionMode_Multiply;
            break;
        case kCGBlendModeScreen:
            q = QPainter::CompositionMode_Screen;
            break;
        case kCGBlendModeOverlay:
            q = QPainter::CompositionMode_Overlay;
            break;
        case kCGBlendModeDarken:
            q = QPainter::CompositionMode_Darken;
            break;
        case kCGBlendModeLighten:
            q = QPainter::CompositionMode_Lighten;
            break;
        case kCGBlendModeClear:
            q = QPainter::CompositionMode_Clear;
            break;
        case kCGBlendModeCopy:
            q = QPainter::CompositionMode_Source;
            break;
        case kCGBlendModeSourceIn:
            q = QPainter::CompositionMode_SourceIn;
            break;
        case kCGBlendModeSourceOut:
            q = QPainter::CompositionMode_SourceOut;
            break;
        case kCGBlendModeSourceAtop:
            q = QPainter::CompositionMode_SourceAtop;
            break;
        case kCGBlendModeDestinationOver:
            q = QPainter::CompositionMode_DestinationOver;
            break;
        case kCGBlendModeDestinationIn:
            q = QPainter::CompositionMode_DestinationIn;
            break;
        case kCGBlendModeDestinationOut:
            q = QPainter::CompositionMode_DestinationOut;
            break;
        // Modes without a case here, normal included, are drawn as SourceOver.
        default:
            break;
    }
    S(c).blend = q;
    c->impl().applyState();
}
void CGContextSetShouldAntialias(CGContextRef c, bool on) {
    if (!c) return;
    S(c).antialias = on;
    c->impl().applyState();
}
void CGContextSetAllowsAntialiasing(CGContextRef c, bool on) {
    CGContextSetShouldAntialias(c, on);
}
void CGContextSetInterpolationQuality(CGContextRef c, CGInterpolationQuality q) {
    if (!c) return;
    // The painter knows only smooth or not smooth, so every quality except none turns smoothing
    // on.
    S(c).smooth = q != kCGInterpolationNone;
    c->impl().applyState();
}
// A null colour converts to transparent, which withShadow treats as no shadow, so passing null
// switches the shadow off.
void CGContextSetShadowWithColor(CGContextRef c, CGSize offset, CGFloat blur, const CGColorRef& color) {
    if (!c) return;
    S(c).shadowOffset = QSizeF(offset.width, offset.height);
    S(c).shadowBlur = blur;
    S(c).shadowColor = UIKitQt_Color(color);
}
void CGContextSetShadow(CGContextRef c, CGSize offset, CGFloat blur) {
    CGContextSetShadowWithColor(c, offset, blur, UIColor::colorWithWhite_alpha(0, 1.0 / 3));
}

// Path points are kept in user coordinates. The CTM in force when the path is drawn or used as a
// clip applies to all of them.
void CGContextBeginPath(CGContextRef c) {
    if (c) c->impl().path = QPainterPath();
}
void CGContextMoveToPoint(CGContextRef c, CGFloat x, CGFloat y) {
    if (c) c->impl().path.moveTo(x, y);
}
void CGContextAddLineToPoint(CGContextRef c, CGFloat x, CGFloat y) {
    if (c) c->impl().path.lineTo(x, y);
}
void CGContextAddArcToPoint(CGContextRef c, CGFloat x1, CGFloat y1, CGFloat x2, CGFloat y2, CGFloat r) {
    if (!c) return;
    auto& path = c->impl().path;
    // As in CGPathAddArcToPoint, an empty path starts at the corner itself, which arcTo turns into
    // a bare start point.
    QPointF cur = path.elementCount() ? path.currentPosition() : QPointF(x1, y1);
    arcTo(path, cur, QPointF(x1, y1), QPointF(x2, y2), r);
}
void CGContextAddArc(CGContextRef c, CGFloat x, CGFloat y, CGFloat r, CGFloat a0, CGFloat a1, int cw) {
    if (c) addArc(c->impl().path, nullptr, x, y, r, a0, a1, cw != 0);
}
void CGContextAddCurveToPoint(CGContextRef c, CGFloat c1x, CGFloat c1y, CGFloat c2x, CGFloat c2y, CGFloat x,
                              CGFloat y) {
    if (c) c->impl().path.cubicTo(c1x, c1y, c2x, c2y, x, y);
}
void CGContextAddRect(CGContextRef c, CGRect r) {
    if (c) c->impl().path.addRect(r.origin.x, r.origin.y, r.size.width, r.size.height);
}
void CGContextAddEllipseInRect(CGContextRef c, CGRect r) {
    if (c) c->impl().path.addEllipse(r.origin.x, r.origin.y, r.size.width, r.size.height);
}
void CGContextAddPath(CGContextRef c, const CGPathRef& p) {
    if (c && p) c->impl().path.addPath(p->impl().path);
}
void CGContextClosePath(CGContextRef c) {
    if (c) c->impl().path.closeSubpath();
}
// Takes the path out of the context before drawing, so each call uses it up, even with a mode that
// draws nothing. The fill comes before the stroke, because the inner half of the outline must lie
// on top of it.
void CGContextDrawPath(CGContextRef c, CGPathDrawingMode mode) {
    if (!c) return;
    QPainterPath path = c->impl().path;
    c->impl().path = QPainterPath();
    if (mode == kCGPathFill || mode == kCGPathFillStroke) fillPath(c, path, false);
    if (mode == kCGPathEOFill || mode == kCGPathEOFillStroke) fillPath(c, path, true);
    if (mode == kCGPathStroke || mode == kCGPathFillStroke || mode == kCGPathEOFillStroke) strokePath(c, path);
}
void CGContextFillPath(CGContextRef c) {
    CGContextDrawPath(c, kCGPathFill);
}
void CGContextEOFillPath(CGContextRef c) {
    CGContextDrawPath(c, kCGPathEOFill);
}
void CGContextStrokePath(CGContextRef c) {
    CGContextDrawPath(c, kCGPathStroke);
}
// Uses up the current path, like drawing. An existing clip is intersected, so clips only get
// narrower; to widen one, save the state first and restore it afterwards.
void CGContextClip(CGContextRef c) {
    if (!c) return;
    QPainterPath path = c->impl().path;
    path.setFillRule(Qt::WindingFill);
    c->impl().path = QPainterPath();
    P(c).setClipPath(path, P(c).hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
}
// Same as CGContextClip but with the even-odd rule, which lets an inner outline cut a hole in the
// clip.
void CGContextEOClip(CGContextRef c) {
    if (!c) return;
    QPainterPath path = c->impl().path;
    path.setFillRule(Qt::OddEvenFill);
    c->impl().path = QPainterPath();
    P(c).setClipPath(path, P(c).hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
}
// Leaves the current path alone, unlike the two path clips above.
void CGContextClipToRect(CGContextRef c, CGRect r) {
    if (!c) return;
    P(c).setClipRect(QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height),
                     P(c).hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
}
// The answer is in user coordinates. Without a clip the whole device is mapped back through the
// inverse CTM: 200 pixels at scale 2 give a width of 100.
CGRect CGContextGetClipBoundingBox(CGContextRef c) {
    if (!c) return CGRectNull;
    QRectF r;
    if (P(c).hasClipping())
        r = P(c).clipBoundingRect();
    else
        r = P(c).worldTransform().inverted().mapRect(
            QRectF(0, 0, c->impl().device->width(), c->impl().device->height()));
    return CGRectMake(r.x(), r.y(), r.width(), r.height());
}
// Builds a path of its own, so a path being collected in the context is not disturbed.
void CGContextFillRect(CGContextRef c, CGRect r) {
    if (!c) return;
    QPainterPath path;
    path.addRect(r.origin.x, r.origin.y, r.size.width, r.size.height);
    fillPath(c, path, false);
}
void CGContextStrokeRect(CGContextRef c, CGRect r) {
    if (!c) return;
    QPainterPath path;
    path.addRect(r.origin.x, r.origin.y, r.size.width, r.size.height);
    strokePath(c, path);
}
// Swaps the width only for this call; the stroke reads it from the state when it builds the pen,
// so it can be put back straight after.
void CGContextStrokeRectWithWidth(CGContextRef c, CGRect r, CGFloat w) {
    if (!c) return;
    CGFloat old = S(c).lineWidth;
    S(c).lineWidth = w;
    CGContextStrokeRect(c, r);
    S(c).lineWidth = old;
}
// Goes to the painter directly, so shadow, alpha and blend mode play no part, while the CTM and
// the clip still hold. The painter's mode is put back because applyState is not run before each
// drawing.
void CGContextClearRect(CGContextRef c, CGRect r) {
    if (!c) return;
    QPainter& p = P(c);
    auto mode = p.compositionMode();
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.fillRect(QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height), Qt::transparent);
    p.setCompositionMode(mode);
}
void CGContextFillEllipseInRect(CGContextRef c, CGRect r) {
    if (!c) return;
    QPainterPath path;
    path.addEllipse(r.origin.x, r.origin.y, r.size.width, r.size.height);
    fillPath(c, path, false);
}
void CGContextStrokeEllipseInRect(CGContextRef c, CGRect r) {
    if (!c) return;
    QPainterPath path;
    path.addEllipse(r.origin.x, r.origin.y, r.size.width, r.size.height);
    strokePath(c, path);
}
void CGContextStrokeLineSegments(CGContextRef c, const CGPoint* pts, size_t count) {
    if (!c || !pts) return;
    QPainterPath path;
    // Points are taken in pairs, each its own segment. A last point without a partner is skipped:
    // five points give two segments.
    for (size_t i = 0; i + 1 < count; i += 2) {
        path.moveTo(pts[i].x, pts[i].y);
        path.lineTo(pts[i + 1].x, pts[i + 1].y);
    }
    strokePath(c, path);
}

void CGContextDrawImage(CGContextRef c, CGRect r, const CGImageRef& image) {
    if (!c || !image) return;
    const QImage& img = image->impl().image;
    // The image's first row goes to the rectangle's maximum y: upright in the native
    // y-up space, upside down in a view's y-down space.
    QRectF target(r.origin.x, r.origin.y, r.size.width, r.size.height);
    qreal alpha = S(c).alpha;
    withShadow(c, [&](QPainter& p) {
        p.save();
        p.setOpacity(p.opacity() * alpha);
        // Together with the flip this maps y to top + bottom - y, which mirrors the image within
        // its own rectangle. For a rectangle from y = 10 to y = 30 the sum is 40, so 10 and 30
        // change places and the area covered stays the same.
        p.translate(0, target.top() + target.bottom());
        p.scale(1, -1);
        p.drawImage(target, img);
        p.restore();
    });
}

namespace {
// Locations are clamped because QGradient accepts stops only between 0 and 1.
QGradientStops qtStops(const CGGradient& g) {
    QGradientStops stops;
    for (const auto& s : g.stops())
        stops.push_back(
            {std::clamp(s.location, 0.0, 1.0), QColor::fromRgbF(static_cast<float>(s.r), static_cast<float>(s.g),
                                                                static_cast<float>(s.b), static_cast<float>(s.a))});
    return stops;
}
// Reach in user units of shapes that should run past the device on all sides; FillInBands cuts
// them back to the visible part.
constexpr qreal kFar = 1e5;
}  // namespace

namespace {
// A gradient's fill over the part of `region` on the device, in bands on this thread
// (UIKitQt_PaintInBands): a gradient that covers a button's background or more would
// otherwise go to the raster engine's thread pool and wait for it (tens of
// milliseconds on a busy machine, in the first frame where the pool's threads start).
void FillInBands(QPainter& p, const QPainterPath& region, const QGradient& gradient) {
    QRectF area = region.boundingRect();
    // The device rectangle is brought into user space to trim the area. If the transform cannot be
    // inverted, the area stays untrimmed.
    if (const QPaintDevice* device = p.device()) {
        bool invertible = false;
        const QTransform back = p.transform().inverted(&invertible);
        if (invertible) area &= back.mapRect(QRectF(0, 0, device->width(), device->height()));
    }
    if (area.isEmpty()) return;
    const QBrush brush(gradient);
    // A curved region's rows are several spans each (a ring's two sides, and the
    // antialiased edge pixels of each): bands of a few rows stay under the engine's count.
    UIKitQt_PaintInBands(p, area, [&] { p.fillPath(region, brush); }, 8);
}
}  // namespace

void CGContextDrawLinearGradient(CGContextRef c, const CGGradientRef& g, CGPoint start, CGPoint end, unsigned options) {
    if (!c || !g || g->stops().empty()) return;
    QPointF s(start.x, start.y), e(end.x, end.y), d = e - s;
    qreal len = std::hypot(d.x(), d.y());
    // Start and end coincide, so there is no direction to normalise, and nothing is drawn.
    if (len == 0) return;
    // `u` points along the gradient and `n` across it. From (0,0) to (0,100) without options, the
    // band covers y from 0 to 100 and x from -100000 to 100000.
    QPointF u = d / len, n(-u.y(), u.x());
    QPointF s0 = (options & kCGGradientDrawsBeforeStartLocation) ? s - u * kFar : s;
    QPointF e0 = (options & kCGGradientDrawsAfterEndLocation) ? e + u * kFar : e;
    QPainterPath band;
    band.moveTo(s0 + n * kFar);
    band.lineTo(e0 + n * kFar);
    band.lineTo(e0 - n * kFar);
    band.lineTo(s0 - n * kFar);
    band.closeSubpath();
    QLinearGradient lg(s, e);
    lg.setStops(qtStops(*g));
    // Pad repeats the end colours, which is what fills the band where the options extend it beyond
    // start or end.
    lg.setSpread(QGradient::PadSpread);
    qreal alpha = S(c).alpha;
    P(c).save();
    // The opacity applies to this gradient alone; the surrounding save and restore bring the old
    // value back.
    P(c).setOpacity(P(c).opacity() * alpha);
    FillInBands(P(c), band, lg);
    P(c).restore();
}

void CGContextDrawRadialGradient(CGContextRef c, const CGGradientRef& g, CGPoint sc, CGFloat sr, CGPoint ec, CGFloat er,
                                 unsigned options) {
    if (!c || !g || g->stops().empty()) return;
    // Qt's radial gradient takes the end circle first and the start circle as its focal circle,
    // the reverse of the parameter order here.
    QRadialGradient rg(QPointF(ec.x, ec.y), er, QPointF(sc.x, sc.y), sr);
    rg.setStops(qtStops(*g));
    rg.setSpread(QGradient::PadSpread);
    QPainterPath region;
    if (options & kCGGradientDrawsAfterEndLocation)
        region.addRect(QRectF(-kFar, -kFar, 2 * kFar, 2 * kFar));
    else
        region.addEllipse(QPointF(ec.x, ec.y), er, er);
    // Unless drawing before the start is asked for, the start circle is cut out and what lies
    // beneath it stays visible. With a zero radius there is nothing to cut.
    if (!(options & kCGGradientDrawsBeforeStartLocation) && sr > 0) {
        QPainterPath inner;
        inner.addEllipse(QPointF(sc.x, sc.y), sr, sr);
        region = region.subtracted(inner);
    }
    qreal alpha = S(c).alpha;
    P(c).save();
    P(c).setOpacity(P(c).opacity() * alpha);
    FillInBands(P(c), region, rg);
    P(c).restore();
}

// ---------------------------------------------------------------------------------------
// The current-context stack (per thread) and image contexts.

namespace {
// Owns a bitmap context together with its scale, so the image taken from it later gets the scale
// it was drawn at.
struct ImageContext {
    std::unique_ptr<CGContext> context;
    qreal scale;
};
// Holds plain pointers and owns nothing. Contexts pushed by callers must stay alive until popped;
// image contexts are owned by `t_images`.
thread_local std::vector<CGContextRef> t_stack;
thread_local std::vector<ImageContext> t_images;
}  // namespace

CGContextRef UIGraphicsGetCurrentContext() {
    return t_stack.empty() ? nullptr : t_stack.back();
}
void UIGraphicsPushContext(CGContextRef c) {
    t_stack.push_back(c);
}
// Pops only the pointer. If it belonged to an image context, that context lives on until
// UIGraphicsEndImageContext.
void UIGraphicsPopContext() {
    if (!t_stack.empty()) t_stack.pop_back();
}

void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale) {
    if (scale <= 0) scale = UIKit_MainScreenScale();
    // Rounds up so that a partial pixel still gets room. The small tolerance absorbs
    // floating-point noise: a product of 30.000000000000004 gives 30 pixels and not 31.
    int w = static_cast<int>(std::ceil(size.width * scale - 1e-9)),
        h = static_cast<int>(std::ceil(size.height * scale - 1e-9));
    // At least one pixel each way, so even an empty size gives the painter a bitmap to work on.
    auto img = std::make_unique<QImage>(UIKitQt_NewImage(std::max(w, 1), std::max(h, 1)));
    if (opaque) img->fill(Qt::black);
    auto ctx = UIKitQt_ContextOnDevice(img.get(), scale, false);
    ctx->impl().owned = std::move(img);
    // The raw pointer is taken before `ctx` is moved from; the context itself does not move, so
    // the pointer stays good.
    t_stack.push_back(ctx.get());
    t_images.push_back({std::move(ctx), scale});
}

UIImagePtr UIGraphicsGetImageFromCurrentImageContext() {
    // Returns an image only while the innermost image context is also the current one. If another
    // context has been pushed over it, the result is null.
    if (t_images.empty() || t_stack.empty() || t_stack.back() != t_images.back().context.get()) return nullptr;
    auto& ic = t_images.back();
    // The raster engine paints straight into the bitmap, so a copy taken while the
    // painter is active is complete and drawing may go on afterwards.
    QImage copy = ic.context->impl().owned->copy();
    return UIImage::imageWithCGImage_scale_orientation(UIKitQt_ImageFromQImage(std::move(copy)), ic.scale, 0);
}

void UIGraphicsEndImageContext() {
    if (t_images.empty()) return;
    // The pointer must leave `t_stack` before pop_back destroys the context, or the stack would
    // keep a dangling entry.
    CGContextRef c = t_images.back().context.get();
    // Searches from the top, since other contexts may have been pushed above it or it may already
    // have been popped. Those others stay in place.
    for (auto it = t_stack.rbegin(); it != t_stack.rend(); ++it)
        if (*it == c) {
            // erase needs a forward iterator, and the base() of a reverse iterator points one
            // element further on; stepping once first lands on the match.
            t_stack.erase(std::next(it).base());
            break;
        }
    t_images.pop_back();
}

// Without a current context the pointer is null and CGContextFillRect does nothing.
void UIRectFill(CGRect r) {
    CGContextFillRect(UIGraphicsGetCurrentContext(), r);
}
void UIRectFrame(CGRect r) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) return;
    // A stroke is centred on its path, so the half-point inset keeps a line of width 1 wholly
    // inside `r`.
    CGContextStrokeRect(c, CGRectInset(r, 0.5, 0.5));
}
