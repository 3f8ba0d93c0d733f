// The UIKit stand-in's Qt side, for the other platform modules that sit on Qt (the
// window host, the test harness, printing, media). App code never includes this: it is
// only on the include path of targets that link platform_uikit_qt.
//
// Every bitmap the stand-in paints is a QImage in ARGB32 premultiplied at 72 dots per
// inch, so one font point is one pixel before the screen scale: text looks the same in
// a window, a snapshot and an image context.
#ifndef ZQE_PLATFORM_UIKIT_QT_BRIDGE_H
#define ZQE_PLATFORM_UIKIT_QT_BRIDGE_H

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <algorithm>
#include <memory>
#include <vector>

#include "imageio/CGImageQt.h"
#include "uikit/CGContext.h"
#include "uikit/UIColor.h"
#include "uikit/UIFont.h"
#include "uikit/UIImage.h"

class UIScreen;
class UIView;


struct CGPath::Impl {
    QPainterPath path;
};

struct CGContext::Impl {
    struct State {
        QBrush fill{Qt::black};
        QColor stroke{Qt::black};
        qreal lineWidth = 1;
        Qt::PenCapStyle cap = Qt::FlatCap;
        Qt::PenJoinStyle join = Qt::MiterJoin;
        QVector<qreal> dash;
        qreal dashPhase = 0;
        qreal alpha = 1;
        QPainter::CompositionMode blend = QPainter::CompositionMode_SourceOver;
        bool antialias = true;
        bool smooth = true;
        QSizeF shadowOffset;
        qreal shadowBlur = 0;
        QColor shadowColor = Qt::transparent;
    };
    std::unique_ptr<QImage> owned;  // bitmap and image contexts
    QPaintDevice* device = nullptr;
    std::unique_ptr<QPainter> painter;
    qreal scale = 1;         // device pixels per point
    bool yUp = false;        // native space (bitmap contexts)
    qreal deviceHeight = 0;  // points, for the y-up flip
    QPainterPath path;
    std::vector<State> stack;
    State state;
    void applyState();
};

// A 72-dpi premultiplied image of `w` x `h` pixels, cleared to transparent.
QImage UIKitQt_NewImage(int w, int h);
// Makes sure a Qt GUI application object exists (creating an offscreen one when the
// process has none), since fonts need one. Main thread.
void UIKitQt_EnsureApplication();
// The threads of Qt's pools the system still runs (by the name Qt gives them); the
// process's exit waits, with a bound, until none is left.
int UIKitQt_PooledThreadCount();
// A context painting on `device` (not owned) whose point space is scaled by `scale`.
std::unique_ptr<CGContext> UIKitQt_ContextOnDevice(QPaintDevice* device, qreal scale, bool yUp);

QFont UIKitQt_Font(const UIFont& font);
QColor UIKitQt_Color(const UIColorPtr& color);
// A brush for `color`: solid, or the tiled pattern image at its scale.
QBrush UIKitQt_Brush(const UIColorPtr& color);
CGImageRef UIKitQt_ImageFromQImage(QImage image);
const QImage& UIKitQt_QImage(const CGImageRef& image);
// The bitmap of `image` turned upright per its orientation.
QImage UIKitQt_UprightImage(const UIImage& image);
// Draws `image` into `target` (points in the painter's space) honouring orientation and
// cap insets (on this thread, in bands: UIKitQt_PaintInBands).
void UIKitQt_DrawImage(QPainter& p, const UIImage& image, const QRectF& target);

// Runs `paint` (a fill or an image draw within `target`, points in the painter's space)
// on this thread: when it covers many device rows, once for each band of fewer than
// kUIKitQt_BandRows rows, clipped to it in device pixels (whatever the painter's
// transform: a screen turned for landscape draws everything rotated). Qt's raster engine
// hands a fill or draw of that many rows or more to its thread pool in pieces and waits
// for them; for the many views of a screen (a list's tiles, their frames and images)
// that hand-over costs far more than the drawing, every frame. Smaller draws paint at
// once. The engine counts spans, not rows: a shape with several spans a row (a ring, a
// curve's antialiased edges) is painted in bands of fewer rows (`bandRows`).
constexpr int kUIKitQt_BandRows = 95;
template <class Paint>
void UIKitQt_PaintInBands(QPainter& p, const QRectF& target, Paint&& paint, int bandRows = kUIKitQt_BandRows) {
    const QTransform t = p.transform();
    const QRect device = t.mapRect(target).toAlignedRect();
    if (device.height() <= bandRows) {
        paint();
        return;
    }
    for (int top = device.top(); top <= device.bottom(); top += bandRows) {
        const int rows = std::min(bandRows, device.bottom() + 1 - top);
        p.save();
        // The band in device pixels, whole rows: bands neither overlap nor leave a gap.
        p.resetTransform();
        p.setClipRect(QRect(device.left(), top, device.width(), rows), Qt::IntersectClip);
        p.setTransform(t);
        paint();
        p.restore();
    }
}
QTransform UIKitQt_Transform(const CGAffineTransform& t);
// Replaces `img` by its alpha blurred (three box passes of `radius` pixels, close to a
// Gaussian), black: the shape of a shadow, to be tinted.
void UIKitQt_BlurAlpha(QImage& img, int radius);
CGAffineTransform UIKitQt_FromTransform(const QTransform& t);

// The compositor. Paints every visible window of `screen` by level (with the status bar
// between the normal and the alert levels) at the screen's scale, in the screen's
// native (portrait) orientation, after running the layout pass. Main thread.
QImage UIKitQt_RenderScreen(UIScreen& screen);
// The same onto `p`, whose transform takes the screen's native pixels to the device's
// (a window's display transform): the screen is black first, then the windows. A screen
// shown turned is painted so, each view once, instead of turning a picture of it.
void UIKitQt_PaintScreen(QPainter& p, UIScreen& screen);
// The same for one view and its subviews, at `scale`, in the view's bounds.
QImage UIKitQt_RenderView(UIView& view, qreal scale);
// Paints `view` and its subviews into `p` (the painter's space taken as the view's
// bounds, origin at the bounds' origin) with every drawing as painter commands rather
// than bitmaps, so a printer or PDF keeps text as text. Main thread.
void UIKitQt_PaintViewForPrinting(QPainter& p, UIView& view);
// True while some view animates (the host keeps a frame timer running meanwhile).
bool UIKitQt_AnimationsRunning();
// The transform from the screen's native image to what a person sees for the
// interface orientation (1-4), and the size shown.
QTransform UIKitQt_DisplayTransform(const UIScreen& screen, int orientation, QSize* shownSize);

#endif
