// The compositor: walks the view tree with QPainter, presentation values first.
#include <QDateTime>
#include <QFontMetricsF>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "dispatch/clock.h"
#include "internal.h"
#include "uikit/UIApplication.h"
#include "uikit/UIViewController.h"
#include "uikit/UIWindow.h"
#include "uikit/qt_bridge.h"
#include "view_internal.h"

namespace {

QPainterPath boundsPath(const CGRect& b, CGFloat radius) {
    QPainterPath path;
    QRectF r(b.origin.x, b.origin.y, b.size.width, b.size.height);
    if (radius > 0)
        path.addRoundedRect(r, radius, radius);
    else
        path.addRect(r);
    return path;
}

// `t` with components within rounding of 0 or ±1 made exact (the sine and cosine of a
// quarter turn, as doubles), and the translation snapped to whole pixels when it is
// within rounding of them.
QTransform Snapped(const QTransform& t) {
    auto unit = [](qreal v) {
        for (qreal exact : {0.0, 1.0, -1.0})
            if (std::fabs(v - exact) < 1e-9) return exact;
        return v;
    };
    auto whole = [](qreal v) {
        const qreal r = std::round(v);
        return std::fabs(v - r) < 1e-6 ? r : v;
    };
    const qreal m11 = unit(t.m11()), m12 = unit(t.m12()), m21 = unit(t.m21()), m22 = unit(t.m22());
    const bool axisAligned = (m12 == 0 && m21 == 0) || (m11 == 0 && m22 == 0);
    if (!axisAligned) return t;
    return QTransform(m11, m12, t.m13(), m21, m22, t.m23(), whole(t.dx()), whole(t.dy()), t.m33());
}

qreal effectiveScale(const QPainter& p) {
    const QTransform& t = p.transform();
    return std::max(1e-3, std::sqrt(std::fabs(t.determinant())));
}

void paintShadow(QPainter& p, UIView& v, const CGRect& bounds) {
    const CALayer& l = *v.layer();
    if (l.shadowOpacity() <= 0) return;
    QPainterPath shape = l.shadowPath() ? l.shadowPath()->impl().path : boundsPath(bounds, l.cornerRadius());
    qreal scale = effectiveScale(p);
    qreal r = l.shadowRadius();
    QRectF box = shape.boundingRect().adjusted(-2 * r, -2 * r, 2 * r, 2 * r);
    QImage img = UIKitQt_NewImage(static_cast<int>(std::ceil(box.width() * scale)),
                                  static_cast<int>(std::ceil(box.height() * scale)));
    if (img.isNull()) return;
    {
        QPainter sp(&img);
        sp.setRenderHint(QPainter::Antialiasing);
        sp.scale(scale, scale);
        sp.translate(-box.topLeft());
        sp.fillPath(shape, Qt::black);
    }
    UIKitQt_BlurAlpha(img, static_cast<int>(std::lround(r * scale / 2)));
    QColor c = UIKitQt_Color(l.shadowColor() ? l.shadowColor() : UIColor::blackColor());
    c.setAlphaF(c.alphaF() * l.shadowOpacity());
    {
        QPainter tp(&img);
        tp.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tp.fillRect(img.rect(), c);
    }
    p.drawImage(box.translated(l.shadowOffset().width, l.shadowOffset().height), img);
}

// Whether every pixel of `img` (premultiplied) is transparent: all bits zero.
bool AllTransparent(const QImage& img) {
    const size_t rowBytes = static_cast<size_t>(img.width()) * 4;
    for (int y = 0; y < img.height(); ++y) {
        const uchar* row = img.constScanLine(y);
        uint64_t any = 0;
        size_t i = 0;
        for (; i + 8 <= rowBytes; i += 8) {
            uint64_t word;
            std::memcpy(&word, row + i, 8);
            any |= word;
        }
        for (; i < rowBytes; ++i) any |= row[i];
        if (any) return false;
    }
    return true;
}

void ensureContent(UIView& v, const CGRect& bounds, qreal scale) {
    auto& in = v.internal();
    if (in.noContent) return;
    // A plain view or window draws nothing of its own (UIView's drawRect:): known without
    // a bitmap of its size to draw into and look through.
    if (typeid(v) == typeid(UIView) || typeid(v) == typeid(UIWindow)) {
        in.noContent = true;
        in.content = QImage();
        return;
    }
    if (in.contentValid && in.contentSize == bounds.size && in.contentScale == scale) return;
    int w = static_cast<int>(std::ceil(bounds.size.width * scale - 1e-6));
    int h = static_cast<int>(std::ceil(bounds.size.height * scale - 1e-6));
    in.contentValid = true;
    in.contentSize = bounds.size;
    in.contentScale = scale;
    if (w <= 0 || h <= 0 || static_cast<double>(w) * h > 64e6) {
        in.content = QImage();
        return;
    }
    QImage img = UIKitQt_NewImage(w, h);
    if (img.isNull()) {
        in.content = QImage();
        return;
    }
    {
        auto ctx = UIKitQt_ContextOnDevice(&img, scale, false);
        ctx->impl().painter->translate(-bounds.origin.x, -bounds.origin.y);
        UIGraphicsPushContext(ctx.get());
        in.baseDrawRectCalled = false;
        in.drewNothing = false;
        v.drawRect(bounds);
        UIGraphicsPopContext();
    }
    if (in.drewNothing) {
        in.content = QImage();
        return;
    }
    if (in.baseDrawRectCalled) {
        // The empty base drawRect: (maybe called by a subclass that drew as well).
        if (AllTransparent(img)) {
            in.noContent = true;
            in.content = QImage();
            return;
        }
    }
    in.content = std::move(img);
}

void paintView(QPainter& p, UIView& v);

// Set while a view tree is painted for a printer: each view draws onto the printer's
// painter itself, so text stays text, instead of giving its cached bitmap.
thread_local bool t_vector = false;

void paintRecordedContent(QPainter& p, UIView& v, const CGRect& bounds) {
    // The view draws straight onto the printer's painter (borrowed, never ended here).
    auto impl = std::make_unique<CGContext::Impl>();
    impl->device = p.device();
    impl->scale = 1;
    impl->deviceHeight = bounds.size.height;
    p.save();
    impl->painter.reset(&p);
    impl->applyState();
    CGContext ctx(std::move(impl));
    UIGraphicsPushContext(&ctx);
    v.drawRect(bounds);
    UIGraphicsPopContext();
    (void)ctx.impl().painter.release();
    p.restore();
}

// Whether nothing of `r` (in the painter's space) lands on the painter's device: a view
// there (a screen about to slide in from below the edge) is not drawn, nor its bitmap made
// or its pictures decoded, until some of it shows. A printer's page is drawn whole.
bool OffDevice(const QPainter& p, const QRectF& r) {
    const QPaintDevice* d = p.device();
    if (!d || t_vector) return false;
    // The device's size in its own pixels: never smaller than the painter's space shows.
    const QRectF device(0, 0, d->width(), d->height());
    return !p.transform().mapRect(r).intersects(device);
}

// The view's own looks and its subviews, in its bounds space.
void paintContents(QPainter& p, UIView& v, const CALayer::Presentation& pres) {
    const CGRect& b = pres.bounds;
    const CALayer& l = *v.layer();
    // A shadow reaches past the bounds (its path may lie anywhere): such a view is drawn.
    const bool off = l.shadowOpacity() <= 0 &&
                     OffDevice(p, QRectF(b.origin.x, b.origin.y, b.size.width, b.size.height));
    // Clipped to bounds off the device, its subviews cannot show either.
    if (off && v.clipsToBounds()) return;
    if (off) {
        // Its subviews may reach onto the device.
        for (auto& s : std::vector<UIViewPtr>(v.subviews())) paintView(p, *s);
        return;
    }
    paintShadow(p, v, b);
    p.save();
    if (pres.backgroundColor && (pres.backgroundColor->alpha() > 0 || pres.backgroundColor->patternImage())) {
        // Patterns tile from the bounds origin, the view's own space.
        const QBrush brush = UIKitQt_Brush(pres.backgroundColor);
        const QRectF area(b.origin.x, b.origin.y, b.size.width, b.size.height);
        if (l.cornerRadius() > 0) {
            const QPainterPath path = boundsPath(b, l.cornerRadius());
            UIKitQt_PaintInBands(p, area, [&] { p.fillPath(path, brush); });
        } else {
            // A rectangle: the raster engine fills it without making a path of it.
            UIKitQt_PaintInBands(p, area, [&] { p.fillRect(area, brush); });
        }
    }
    if (v.clipsToBounds()) p.setClipPath(boundsPath(b, l.cornerRadius()), Qt::IntersectClip);
    if (t_vector) {
        paintRecordedContent(p, v, b);
    } else {
        ensureContent(v, b, effectiveScale(p));
        const auto& content = v.internal().content;
        if (!content.isNull()) {
            const QRectF target(b.origin.x, b.origin.y, v.internal().contentSize.width,
                                v.internal().contentSize.height);
            UIKitQt_PaintInBands(p, target, [&] { p.drawImage(target, content); });
        }
    }
    for (auto& s : std::vector<UIViewPtr>(v.subviews())) paintView(p, *s);
    p.restore();
    if (l.borderWidth() > 0 && l.borderColor()) {
        // The border lies inside the bounds, above the subviews.
        qreal w = l.borderWidth();
        QRectF r(b.origin.x + w / 2, b.origin.y + w / 2, b.size.width - w, b.size.height - w);
        QPainterPath path;
        qreal radius = std::max(0.0, l.cornerRadius() - w / 2);
        if (radius > 0)
            path.addRoundedRect(r, radius, radius);
        else
            path.addRect(r);
        p.strokePath(path, QPen(UIKitQt_Color(l.borderColor()), w));
    }
}

QImage renderContents(UIView& v, const CALayer::Presentation& pres, qreal scale) {
    const CGRect& b = pres.bounds;
    // Room for a shadow around the bounds.
    qreal pad = v.layer()->shadowOpacity() > 0
                    ? 2 * v.layer()->shadowRadius() + std::max(std::fabs(v.layer()->shadowOffset().width),
                                                               std::fabs(v.layer()->shadowOffset().height))
                    : 0;
    QImage img = UIKitQt_NewImage(static_cast<int>(std::ceil((b.size.width + 2 * pad) * scale)),
                                  static_cast<int>(std::ceil((b.size.height + 2 * pad) * scale)));
    if (img.isNull()) return img;
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.scale(scale, scale);
    p.translate(pad - b.origin.x, pad - b.origin.y);
    paintContents(p, v, pres);
    p.end();
    img.setText("pad", QString::number(pad));
    return img;
}

void paintView(QPainter& p, UIView& v) {
    if (v.isHidden()) return;
    CALayer::Presentation pres = v.layer()->presentationLayer();
    if (pres.opacity <= 0.0) return;
    p.save();
    p.translate(pres.position.x, pres.position.y);
    p.setTransform(UIKitQt_Transform(pres.transform), true);
    // A quarter turn (a root view turned for landscape) combined with the display's turn
    // back is no turn at all: kept exact, so draws take the raster engine's fast paths.
    p.setTransform(Snapped(p.transform()));
    p.translate(-pres.bounds.size.width / 2 - pres.bounds.origin.x,
                -pres.bounds.size.height / 2 - pres.bounds.origin.y);
    double t = UIKit_TransitionProgress(&v);
    bool group = (pres.opacity < 1 && !v.subviews().empty()) || t >= 0;
    if (!group) {
        p.setOpacity(p.opacity() * pres.opacity);
        paintContents(p, v, pres);
    } else {
        // Group opacity: the subtree is flattened first, so overlapping subviews do not
        // show through each other. The picture is the bounds' (and a shadow's pad): none
        // of it on the device, nothing is drawn.
        const CGRect& vb = pres.bounds;
        if (v.layer()->shadowOpacity() <= 0 &&
            OffDevice(p, QRectF(vb.origin.x, vb.origin.y, vb.size.width, vb.size.height))) {
            p.restore();
            return;
        }
        qreal scale = effectiveScale(p);
        QImage img = renderContents(v, pres, scale);
        qreal pad = img.text("pad").toDouble();
        const CGRect& b = pres.bounds;
        QRectF target(b.origin.x - pad, b.origin.y - pad, b.size.width + 2 * pad, b.size.height + 2 * pad);
        qreal base = p.opacity() * pres.opacity;
        if (t >= 0 && !v.internal().transitionFrom.isNull()) {
            p.setOpacity(base * (1 - t));
            const QRectF from(b.origin.x, b.origin.y, b.size.width, b.size.height);
            UIKitQt_PaintInBands(p, from, [&] { p.drawImage(from, v.internal().transitionFrom); });
            p.setOpacity(base * t);
        } else {
            p.setOpacity(base);
        }
        UIKitQt_PaintInBands(p, target, [&] { p.drawImage(target, img); });
    }
    p.restore();
}

// The style whose text the status bar shows: the one the screen at the top of the
// interface asks for (the last one presented that lies under the status bar).
UIStatusBarStyle statusBarTextStyle(const UIApplication& app) {
    auto window = app.keyWindow();
    UIViewControllerPtr shown = window ? window->rootViewController() : nullptr;
    if (!shown) return app.statusBarStyle();
    for (auto c = shown->presentedViewController(); c; c = c->presentedViewController())
        if (c->isViewLoaded() && app.statusBarOverlapOfView(*c->view()) > 0) shown = c;
    return shown->preferredStatusBarStyle();
}

void paintStatusBar(QPainter& p, const UIScreen& screen) {
    UIApplication& app = UIApplication::sharedApplication();
    if (app.isStatusBarHidden()) return;
    CGSize s = screen.bounds().size;
    int o = app.statusBarOrientation();
    p.save();
    // Into the status bar's own upright space.
    qreal len = s.width;
    if (o == UIInterfaceOrientationPortraitUpsideDown) {
        p.translate(s.width, s.height);
        p.rotate(180);
    } else if (o == UIInterfaceOrientationLandscapeLeft) {
        // Home button on the left: the person's top is the native left edge.
        p.translate(0, s.height);
        p.rotate(-90);
        len = s.height;
    } else if (o == UIInterfaceOrientationLandscapeRight) {
        p.translate(s.width, 0);
        p.rotate(90);
        len = s.height;
    }
    QColor ink = statusBarTextStyle(app) == UIStatusBarStyleDefault ? Qt::black : Qt::white;
    if (app.statusBarStyle() == UIStatusBarStyleBlackOpaque) p.fillRect(QRectF(0, 0, len, 20), Qt::black);
    QFont f = UIKitQt_Font(*UIFont::boldSystemFontOfSize(12));
    p.setFont(f);
    p.setPen(ink);
    auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::wallNow().time_since_epoch()).count();
    QString time = QDateTime::fromMSecsSinceEpoch(wall).toString("h:mm AP");
    p.drawText(QRectF(0, 0, len, 20), Qt::AlignCenter, time);
    if (app.isNetworkActivityIndicatorVisible()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ink, 1.5));
        p.drawArc(QRectF(8, 5, 10, 10), 0, 270 * 16);
    }
    p.restore();
}

}  // namespace

QImage UIKitQt_RenderView(UIView& view, qreal scale) {
    view.layoutIfNeeded();
    CALayer::Presentation pres = view.layer()->presentationLayer();
    const CGRect& b = pres.bounds;
    QImage img = UIKitQt_NewImage(static_cast<int>(std::ceil(b.size.width * scale - 1e-6)),
                                  static_cast<int>(std::ceil(b.size.height * scale - 1e-6)));
    if (img.isNull()) return img;
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.scale(scale, scale);
    p.translate(-b.origin.x, -b.origin.y);
    paintContents(p, view, pres);
    return img;
}

void UIKitQt_PaintViewForPrinting(QPainter& p, UIView& view) {
    view.layoutIfNeeded();
    CALayer::Presentation pres = view.layer()->presentationLayer();
    bool was = t_vector;
    t_vector = true;
    UIKit_SetPixelSizedFonts(true);
    p.save();
    p.translate(-pres.bounds.origin.x, -pres.bounds.origin.y);
    paintContents(p, view, pres);
    p.restore();
    UIKit_SetPixelSizedFonts(was);
    t_vector = was;
}

void UIKitQt_PaintScreen(QPainter& p, UIScreen& screen) {
    UIKIT_ASSERT_MAIN();
    auto windows = screen.windows();
    for (auto& w : windows) w->layoutIfNeeded();
    CGSize s = screen.bounds().size;
    qreal scale = screen.scale();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.scale(scale, scale);
    p.fillRect(QRectF(0, 0, s.width, s.height), Qt::black);
    bool statusBarDone = false;
    for (auto& w : windows) {
        if (!statusBarDone && w->windowLevel() >= UIWindowLevelStatusBar) {
            paintStatusBar(p, screen);
            statusBarDone = true;
        }
        paintView(p, *w);
    }
    if (!statusBarDone && &screen == UIScreen::mainScreen().get()) paintStatusBar(p, screen);
    p.restore();
    screen.clearNeedsDisplay();
}

QImage UIKitQt_RenderScreen(UIScreen& screen) {
    CGSize s = screen.bounds().size;
    qreal scale = screen.scale();
    QImage img = UIKitQt_NewImage(static_cast<int>(std::lround(s.width * scale)),
                                  static_cast<int>(std::lround(s.height * scale)));
    QPainter p(&img);
    UIKitQt_PaintScreen(p, screen);
    p.end();
    return img;
}

QTransform UIKitQt_DisplayTransform(const UIScreen& screen, int orientation, QSize* shown) {
    CGSize s = screen.bounds().size;
    qreal w = s.width * screen.scale(), h = s.height * screen.scale();
    QTransform t;
    QSize size(static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)));
    switch (orientation) {
        case UIInterfaceOrientationPortraitUpsideDown:
            t.translate(w, h);
            t.rotate(180);
            break;
        case UIInterfaceOrientationLandscapeLeft:
            // The native left edge is the person's top: shown turned a quarter clockwise.
            t.translate(h, 0);
            t.rotate(90);
            size.transpose();
            break;
        case UIInterfaceOrientationLandscapeRight:
            t.translate(0, w);
            t.rotate(-90);
            size.transpose();
            break;
        default:
            break;
    }
    if (shown) *shown = size;
    return t;
}
