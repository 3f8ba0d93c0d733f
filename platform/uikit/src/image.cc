// Images over QImage: decoding, orientation, cap insets, encoding, drawing.
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QThreadPool>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/NSBundle.h"
#include "foundation/UIDevice.h"
#include "internal.h"
#include "uikit/qt_bridge.h"

// ---------------------------------------------------------------------------------------
// Shared Qt helpers.

QImage UIKitQt_NewImage(int w, int h) {
    // Transparent over zeroed memory (a premultiplied transparent pixel is all zero bits):
    // the pages a drawing leaves untouched are never written, and a large bitmap that
    // stays empty costs no clearing.
    w = std::max(w, 0);
    h = std::max(h, 0);
    void* data = w > 0 && h > 0 ? std::calloc(static_cast<size_t>(w) * static_cast<size_t>(h), 4) : nullptr;
    if (!data) return QImage();
    QImage img(static_cast<uchar*>(data), w, h, w * 4, QImage::Format_ARGB32_Premultiplied,
               [](void* d) { std::free(d); }, data);
    img.setDotsPerMeterX(2835);  // 72 dpi: one font point per pixel before the scale
    img.setDotsPerMeterY(2835);
    return img;
}

namespace {

// Qt scales and converts large images on the threads of its global pool, which stay for
// reuse and end on their own half a minute after their last task. Qt joins them only when
// its application object goes, and the process's application object lives to the end: a
// process ending within that half minute had them ending while its exit handlers ran (and
// while a leak check stopped every thread). At exit the pool's work is awaited, with a
// bound, and its threads are joined; a pool Qt already took down with its application
// object is not there any more.
constexpr int kPoolThreadsBoundMs = 5000;

void JoinQtPoolThreadsAtExit() {
    // An application object that is gone took the pool down with it and joined its
    // threads; the pool must not be touched then (its lock went with it: a wait on it
    // hung the exit of a program whose application object ended with main).
    if (!QCoreApplication::instance()) return;
    QThreadPool* pool = QThreadPool::globalInstance();
    if (!pool) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPoolThreadsBoundMs);
    pool->waitForDone(kPoolThreadsBoundMs);
    // Qt's threads are detached: Qt's wait ends when a thread's work is over, a moment
    // before the system has ended the thread.
    while (UIKitQt_PooledThreadCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int UIKitQt_PooledThreadCount() {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "Thread (pooled)") ++count;
    }
    return count;
}

void UIKitQt_EnsureApplication() {
    // Whoever made the application object (this function or a window host), Qt's pool may
    // be used from here on.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(JoinQtPoolThreadsAtExit); });
    if (QCoreApplication::instance()) return;
    // A process that measures text without a host (logic tests, tools) gets an
    // offscreen application; it lives until the process ends.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "uikit";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    (void)app;
}

namespace {
// A decoded picture as every bitmap of the stand-in is: 72 dots per inch (one point one
// pixel), no pixel ratio of its own. The scale lives on the UIImage; Qt reads "@2x" in a
// file name as a pixel ratio, which would shrink a pattern brush a second time.
QImage asStandInBitmap(QImage image) {
    image.setDotsPerMeterX(2835);
    image.setDotsPerMeterY(2835);
    image.setDevicePixelRatio(1);
    return image;
}
}  // namespace

CGImageRef UIKitQt_ImageFromQImage(QImage image) {
    if (image.isNull()) return nullptr;
    return CGImage_FromQImage(asStandInBitmap(std::move(image)));
}

const QImage& UIKitQt_QImage(const CGImageRef& image) {
    static const QImage empty;
    return image ? image->impl().image : empty;
}

// ---------------------------------------------------------------------------------------
// CGImage.

size_t CGImageGetWidth(const CGImageRef& image) {
    return image ? static_cast<size_t>(image->width()) : 0;
}
size_t CGImageGetHeight(const CGImageRef& image) {
    return image ? static_cast<size_t>(image->height()) : 0;
}

CGImageRef CGImageCreateWithImageInRect(const CGImageRef& image, CGRect rect) {
    if (!image) return nullptr;
    CGRect all = CGRectMake(0, 0, image->width(), image->height());
    CGRect r = CGRectIntegral(CGRectIntersection(all, rect));
    if (CGRectIsEmpty(r)) return nullptr;
    return UIKitQt_ImageFromQImage(
        image->impl().image.copy(QRect(static_cast<int>(r.origin.x), static_cast<int>(r.origin.y),
                                       static_cast<int>(r.size.width), static_cast<int>(r.size.height))));
}

CGImageRef CGImageCreateWithRGBA(const uint8_t* bytes, size_t width, size_t height, size_t bytesPerRow) {
    if (!bytes || width == 0 || height == 0 || bytesPerRow < width * 4) return nullptr;
    QImage view(bytes, static_cast<int>(width), static_cast<int>(height), static_cast<qsizetype>(bytesPerRow),
                QImage::Format_RGBA8888);
    return UIKitQt_ImageFromQImage(view.copy());
}

// ---------------------------------------------------------------------------------------
// UIImage.

UIImage::UIImage(CGImageRef cg, CGFloat scale, UIImageOrientation orientation)
    : cg_(std::move(cg)), scale_(scale > 0 ? scale : 1), orientation_(orientation) {}

CGSize UIImage::size() const {
    if (!cg_) return CGSizeZero;
    CGFloat w = cg_->width() / scale_, h = cg_->height() / scale_;
    switch (orientation_) {
        case UIImageOrientationLeft:
        case UIImageOrientationRight:
        case UIImageOrientationLeftMirrored:
        case UIImageOrientationRightMirrored:
            return {h, w};
        default:
            return {w, h};
    }
}

UIImagePtr UIImage::imageWithCGImage_scale_orientation(CGImageRef image, CGFloat scale, int orientation) {
    if (!image) return nullptr;
    // Orientations the platform does not define are shown upright rather than refused.
    if (orientation < 0 || orientation > 7) orientation = UIImageOrientationUp;
    return std::make_shared<UIImage>(std::move(image), scale, static_cast<UIImageOrientation>(orientation));
}

namespace {
// The orientation a file's metadata (Exif) gives its picture, as the image's: the pixels
// stay as stored, as the platform's decoded images do.
UIImageOrientation OrientationOf(QImageIOHandler::Transformations t) {
    switch (t) {
        case QImageIOHandler::TransformationMirror: return UIImageOrientationUpMirrored;
        case QImageIOHandler::TransformationRotate180: return UIImageOrientationDown;
        case QImageIOHandler::TransformationFlip: return UIImageOrientationDownMirrored;
        case QImageIOHandler::TransformationFlipAndRotate90: return UIImageOrientationLeftMirrored;
        case QImageIOHandler::TransformationRotate90: return UIImageOrientationRight;
        case QImageIOHandler::TransformationMirrorAndRotate90: return UIImageOrientationRightMirrored;
        case QImageIOHandler::TransformationRotate270: return UIImageOrientationLeft;
        default: return UIImageOrientationUp;
    }
}

UIImagePtr decode(QImageReader& reader, CGFloat scale) {
    // Qt's allocation limit (128 MB by default) refuses oversized images.
    reader.setAutoTransform(false);
    QImage img;
    if (!reader.read(&img)) return nullptr;
    return UIImage::imageWithCGImage_scale_orientation(UIKitQt_ImageFromQImage(std::move(img)), scale,
                                                       OrientationOf(reader.transformation()));
}
}  // namespace

UIImagePtr UIImage::imageWithData_scale(const NSData& data, CGFloat scale) {
    if (data.bytes.empty()) return nullptr;
    QByteArray bytes(data.bytes.data(), static_cast<qsizetype>(data.bytes.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return decode(reader, scale);
}

namespace {
// A file named "...@2x..." holds art made at twice the point size.
CGFloat scaleOfFile(const std::string& path) { return path.find("@2x") != std::string::npos ? 2 : 1; }
}  // namespace

UIImagePtr UIImage::imageWithContentsOfFile(const std::string& path) {
    QImageReader reader(QString::fromStdString(path));
    return decode(reader, scaleOfFile(path));
}

namespace {
// Bundle art as the platform loads it: its size and orientation from the file's header
// now, its pixels when it is first drawn. A screen built ahead of being shown (or art
// replaced before it is drawn) costs no decode until then.
UIImagePtr decodeWhenDrawn(const std::string& path) {
    const QString file = QString::fromStdString(path);
    QImageReader reader(file);
    reader.setAutoTransform(false);
    const QSize size = reader.canRead() ? reader.size() : QSize();
    // No header to read the size from (or no image): decoded now, as any file.
    if (!size.isValid()) return UIImage::imageWithContentsOfFile(path);
    const UIImageOrientation orientation = OrientationOf(reader.transformation());
    CGImageRef pixels = CGImage_Deferred(size.width(), size.height(), [file] {
        QImageReader later(file);
        later.setAutoTransform(false);
        QImage img;
        if (!later.read(&img)) return QImage();
        return asStandInBitmap(std::move(img));
    });
    return UIImage::imageWithCGImage_scale_orientation(std::move(pixels), scaleOfFile(path), orientation);
}
}  // namespace

namespace {
std::mutex g_namedMutex;
std::map<std::string, UIImagePtr> g_named;

bool exists(const std::string& p) {
    return !p.empty() && QFile::exists(QString::fromStdString(p));
}
}  // namespace

UIImagePtr UIImage::imageNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    {
        std::lock_guard<std::mutex> lock(g_namedMutex);
        auto it = g_named.find(name);
        if (it != g_named.end()) return it->second;
    }
    std::string base = name, ext = "png";
    auto dot = name.rfind('.');
    if (dot != std::string::npos && name.find('/', dot) == std::string::npos) {
        base = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    const NSBundle& bundle = NSBundle::mainBundle();
    bool tablet = UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad;
    CGFloat scale = UIKit_MainScreenScale();
    std::vector<std::string> candidates;
    if (UIKit_MainScreenSize().height == 568) candidates.push_back(base + "-568h@2x");
    if (tablet) {
        if (scale >= 2) candidates.push_back(base + "@2x~ipad");
        candidates.push_back(base + "~ipad");
    }
    if (scale >= 2) candidates.push_back(base + "@2x");
    candidates.push_back(base);
    UIImagePtr image;
    for (const auto& c : candidates) {
        std::string path = bundle.pathForResource_ofType(c, ext);
        if (!exists(path)) continue;
        image = decodeWhenDrawn(path);
        if (image) break;
    }
    std::lock_guard<std::mutex> lock(g_namedMutex);
    if (image) g_named[name] = image;
    return image;
}

void UIImage::clearNamedCache() {
    std::lock_guard<std::mutex> lock(g_namedMutex);
    g_named.clear();
}

UIImagePtr UIImage::animatedImageWithImages_duration(std::vector<UIImagePtr> images, double duration) {
    if (images.empty() || !images.front()) return nullptr;
    auto img = std::make_shared<UIImage>(images.front()->cg_, images.front()->scale_, images.front()->orientation_);
    img->images_ = std::move(images);
    img->duration_ = duration;
    return img;
}

UIImagePtr UIImage::resizableImageWithCapInsets_resizingMode(UIEdgeInsets insets, UIImageResizingMode mode) const {
    auto img = std::make_shared<UIImage>(cg_, scale_, orientation_);
    img->caps_ = insets;
    img->mode_ = mode;
    return img;
}

UIImagePtr UIImage::stretchableImageWithLeftCapWidth_topCapHeight(int left, int top) const {
    CGSize s = size();
    UIEdgeInsets caps{static_cast<CGFloat>(top), static_cast<CGFloat>(left),
                      top > 0 ? std::max<CGFloat>(0, s.height - top - 1) : 0,
                      left > 0 ? std::max<CGFloat>(0, s.width - left - 1) : 0};
    return resizableImageWithCapInsets_resizingMode(caps, UIImageResizingModeStretch);
}

void UIImage::drawAtPoint(CGPoint p) const {
    CGSize s = size();
    drawInRect(CGRectMake(p.x, p.y, s.width, s.height));
}

void UIImage::drawInRect(CGRect r) const {
    drawInRect_blendMode_alpha(r, 0, 1);
}

void UIImage::drawInRect_blendMode_alpha(CGRect r, int blendMode, CGFloat alpha) const {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c || !cg_) return;
    QPainter& p = *c->impl().painter;
    p.save();
    p.setOpacity(p.opacity() * alpha * c->impl().state.alpha);
    if (blendMode == kCGBlendModeMultiply) p.setCompositionMode(QPainter::CompositionMode_Multiply);
    if (blendMode == kCGBlendModeCopy) p.setCompositionMode(QPainter::CompositionMode_Source);
    if (blendMode == kCGBlendModeSourceAtop) p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    if (blendMode == kCGBlendModeDestinationIn) p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    UIKitQt_DrawImage(p, *this, QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height));
    p.restore();
}

void UIImage::drawAsPatternInRect(CGRect r) const {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c || !cg_) return;
    QPainter& p = *c->impl().painter;
    auto self = std::const_pointer_cast<UIImage>(std::static_pointer_cast<const UIImage>(shared_from_this()));
    p.fillRect(QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height),
               UIKitQt_Brush(UIColor::colorWithPatternImage(self)));
}

QImage UIKitQt_UprightImage(const UIImage& image) {
    const QImage& src = UIKitQt_QImage(image.CGImage());
    QTransform rot;
    switch (image.imageOrientation()) {
        case UIImageOrientationUp:
            return src;
        case UIImageOrientationDown:
            return src.transformed(QTransform().rotate(180));
        case UIImageOrientationLeft:
            return src.transformed(QTransform().rotate(-90));
        case UIImageOrientationRight:
            return src.transformed(QTransform().rotate(90));
        case UIImageOrientationUpMirrored:
            return src.mirrored(true, false);
        case UIImageOrientationDownMirrored:
            return src.mirrored(false, true);
        case UIImageOrientationLeftMirrored:
            return src.mirrored(true, false).transformed(QTransform().rotate(-90));
        case UIImageOrientationRightMirrored:
            return src.mirrored(true, false).transformed(QTransform().rotate(90));
    }
    return src;
}

namespace {
void drawPart(QPainter& p, const QImage& img, const QRectF& src, const QRectF& dst, bool tile, qreal scale) {
    if (src.width() <= 0 || src.height() <= 0 || dst.width() <= 0 || dst.height() <= 0) return;
    if (!tile) {
        UIKitQt_PaintInBands(p, dst, [&] { p.drawImage(dst, img, src); });
        return;
    }
    // Tiles of the source at its own size in points, the last ones cut.
    qreal tw = src.width() / scale, th = src.height() / scale;
    for (qreal y = dst.top(); y < dst.bottom() - 1e-9; y += th) {
        for (qreal x = dst.left(); x < dst.right() - 1e-9; x += tw) {
            qreal w = std::min(tw, dst.right() - x), h = std::min(th, dst.bottom() - y);
            p.drawImage(QRectF(x, y, w, h), img, QRectF(src.left(), src.top(), w * scale, h * scale));
        }
    }
}
}  // namespace

void UIKitQt_DrawImage(QPainter& p, const UIImage& image, const QRectF& target) {
    if (!image.CGImage() || target.isEmpty()) return;
    QImage img = UIKitQt_UprightImage(image);
    UIEdgeInsets caps = image.capInsets();
    bool smooth = p.renderHints() & QPainter::SmoothPixmapTransform;
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    if (caps == UIEdgeInsetsZero) {
        UIKitQt_PaintInBands(p, target, [&] { p.drawImage(target, img, QRectF(0, 0, img.width(), img.height())); });
        p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
        return;
    }
    const qreal s = image.scale();
    const qreal W = img.width(), H = img.height();
    // Caps larger than the target shrink evenly so the pieces still meet.
    qreal l = caps.left, r = caps.right, t = caps.top, b = caps.bottom;
    qreal fx = (l + r) > target.width() ? target.width() / (l + r) : 1;
    qreal fy = (t + b) > target.height() ? target.height() / (t + b) : 1;
    qreal dl = l * fx, dr = r * fx, dt = t * fy, db = b * fy;
    qreal sx[4] = {0, l * s, W - r * s, W};
    qreal sy[4] = {0, t * s, H - b * s, H};
    qreal dx[4] = {target.left(), target.left() + dl, target.right() - dr, target.right()};
    qreal dy[4] = {target.top(), target.top() + dt, target.bottom() - db, target.bottom()};
    bool tile = image.resizingMode() == UIImageResizingModeTile;
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            QRectF src(QPointF(sx[i], sy[j]), QPointF(sx[i + 1], sy[j + 1]));
            QRectF dst(QPointF(dx[i], dy[j]), QPointF(dx[i + 1], dy[j + 1]));
            bool middle = i == 1 || j == 1;
            drawPart(p, img, src, dst, tile && middle, s);
        }
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
}

// ---------------------------------------------------------------------------------------
// Encoding.

namespace {
NSData encode(const UIImagePtr& image, const char* format, int quality) {
    if (!image || !image->CGImage()) return {};
    QImage img = UIKitQt_UprightImage(*image);
    if (std::string(format) == "JPEG") img = img.convertToFormat(QImage::Format_RGB32);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0) writer.setQuality(quality);
    if (!writer.write(img)) return {};
    return NSData{std::string(bytes.constData(), static_cast<size_t>(bytes.size()))};
}
}  // namespace

NSData UIImagePNGRepresentation(const UIImagePtr& image) {
    return encode(image, "PNG", -1);
}
NSData UIImageJPEGRepresentation(const UIImagePtr& image, CGFloat quality) {
    int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
    return encode(image, "JPEG", q);
}
