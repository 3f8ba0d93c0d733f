// Core Graphics drawing: graphics contexts over bitmaps, paths, gradients, shadows, and
// the current-context stack of the view layer (drawRect: and image contexts).
//
// Contexts made by UIGraphicsBeginImageContextWithOptions and the one a view's drawRect:
// receives have their origin at the top left, y growing down (the view convention).
// CGBitmapContextCreate gives the native y-up space. CGContextDrawImage draws in the
// native sense, so in a y-down context an image appears upside down unless the caller
// flips the CTM first, as on the platform.
//
// Thread safety: a context belongs to the thread that uses it; the current-context
// stack is per thread.
#ifndef ZQE_PLATFORM_UIKIT_CGCONTEXT_H
#define ZQE_PLATFORM_UIKIT_CGCONTEXT_H

#include <memory>
#include <vector>

#include "uikit/CGGeometry.h"
#include "uikit/UIColor.h"
#include "uikit/UIImage.h"

// Paths.
class CGPath;
using CGMutablePathRef = std::shared_ptr<CGPath>;
using CGPathRef = std::shared_ptr<const CGPath>;
class CGPath {
public:
    struct Impl;
    CGPath();
    ~CGPath();
    CGPath(const CGPath& other);
    CGPath& operator=(const CGPath&) = delete;
    Impl& impl() const { return *impl_; }
    CGRect boundingBox() const;
    bool isEmpty() const;
    CGPoint currentPoint() const;
    bool containsPoint(CGPoint p, bool evenOdd) const;

private:
    std::unique_ptr<Impl> impl_;
};
CGMutablePathRef CGPathCreateMutable();
CGMutablePathRef CGPathCreateMutableCopy(const CGPathRef& path);
CGPathRef CGPathCreateWithRect(CGRect rect, const CGAffineTransform* m);
CGPathRef CGPathCreateWithEllipseInRect(CGRect rect, const CGAffineTransform* m);
CGPathRef CGPathCreateWithRoundedRect(CGRect rect, CGFloat cornerWidth, CGFloat cornerHeight,
                                      const CGAffineTransform* m);
void CGPathMoveToPoint(const CGMutablePathRef& path, const CGAffineTransform* m, CGFloat x, CGFloat y);
void CGPathAddLineToPoint(const CGMutablePathRef& path, const CGAffineTransform* m, CGFloat x, CGFloat y);
// A line from the current point towards (x1, y1), then an arc of `radius` tangent to both
// the line current→(x1,y1) and the line (x1,y1)→(x2,y2).
void CGPathAddArcToPoint(const CGMutablePathRef& path, const CGAffineTransform* m, CGFloat x1, CGFloat y1, CGFloat x2,
                         CGFloat y2, CGFloat radius);
void CGPathAddArc(const CGMutablePathRef& path, const CGAffineTransform* m, CGFloat x, CGFloat y, CGFloat radius,
                  CGFloat startAngle, CGFloat endAngle, bool clockwise);
void CGPathAddCurveToPoint(const CGMutablePathRef& path, const CGAffineTransform* m, CGFloat cp1x, CGFloat cp1y,
                           CGFloat cp2x, CGFloat cp2y, CGFloat x, CGFloat y);
void CGPathAddQuadCurveToPoint(const CGMutablePathRef& path, const CGAffineTransform* m, CGFloat cpx, CGFloat cpy,
                               CGFloat x, CGFloat y);
void CGPathAddRect(const CGMutablePathRef& path, const CGAffineTransform* m, CGRect rect);
void CGPathAddEllipseInRect(const CGMutablePathRef& path, const CGAffineTransform* m, CGRect rect);
void CGPathAddPath(const CGMutablePathRef& path, const CGAffineTransform* m, const CGPathRef& other);
void CGPathCloseSubpath(const CGMutablePathRef& path);
CGRect CGPathGetBoundingBox(const CGPathRef& path);
bool CGPathContainsPoint(const CGPathRef& path, const CGAffineTransform* m, CGPoint p, bool eoFill);

// Colour spaces: device RGB only.
struct CGColorSpace {};
using CGColorSpaceRef = std::shared_ptr<CGColorSpace>;
CGColorSpaceRef CGColorSpaceCreateDeviceRGB();

// Gradients of colour stops in device RGB.
class CGGradient {
public:
    struct Stop {
        CGFloat location;
        CGFloat r, g, b, a;
    };
    explicit CGGradient(std::vector<Stop> stops) : stops_(std::move(stops)) {}
    const std::vector<Stop>& stops() const { return stops_; }

private:
    std::vector<Stop> stops_;
};
using CGGradientRef = std::shared_ptr<const CGGradient>;
// `components` holds 4 values (r, g, b, a) per stop; `locations` may be null (evenly
// spread from 0 to 1).
CGGradientRef CGGradientCreateWithColorComponents(const CGColorSpaceRef& space, const CGFloat* components,
                                                  const CGFloat* locations, size_t count);
CGGradientRef CGGradientCreateWithColors(const CGColorSpaceRef& space, const std::vector<CGColorRef>& colors,
                                         const CGFloat* locations);
enum : unsigned {
    kCGGradientDrawsBeforeStartLocation = 1u << 0,
    kCGGradientDrawsAfterEndLocation = 1u << 1,
};

enum CGLineCap : int { kCGLineCapButt = 0, kCGLineCapRound = 1, kCGLineCapSquare = 2 };
enum CGLineJoin : int { kCGLineJoinMiter = 0, kCGLineJoinRound = 1, kCGLineJoinBevel = 2 };
enum CGPathDrawingMode : int {
    kCGPathFill = 0,
    kCGPathEOFill = 1,
    kCGPathStroke = 2,
    kCGPathFillStroke = 3,
    kCGPathEOFillStroke = 4,
};
enum CGInterpolationQuality : int {
    kCGInterpolationDefault = 0,
    kCGInterpolationNone = 1,
    kCGInterpolationLow = 2,
    kCGInterpolationHigh = 3,
    kCGInterpolationMedium = 4,
};
enum CGBlendMode : int {
    kCGBlendModeNormal = 0,
    kCGBlendModeMultiply = 1,
    kCGBlendModeScreen = 2,
    kCGBlendModeOverlay = 3,
    kCGBlendModeDarken = 4,
    kCGBlendModeLighten = 5,
    kCGBlendModeClear = 16,
    kCGBlendModeCopy = 17,
    kCGBlendModeSourceIn = 18,
    kCGBlendModeSourceOut = 19,
    kCGBlendModeSourceAtop = 20,
    kCGBlendModeDestinationOver = 21,
    kCGBlendModeDestinationIn = 22,
    kCGBlendModeDestinationOut = 23,
};

// A drawing context. Made by the functions below; the view layer makes the ones its
// drawRect: gets.
class CGContext {
public:
    struct Impl;
    explicit CGContext(std::unique_ptr<Impl> impl);
    ~CGContext();
    CGContext(const CGContext&) = delete;
    CGContext& operator=(const CGContext&) = delete;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};
using CGContextRef = CGContext*;

// A y-up bitmap context of `width` x `height` pixels (premultiplied RGBA); null for a
// zero size or one above the allocation limit. The caller owns it.
std::unique_ptr<CGContext> CGBitmapContextCreate(size_t width, size_t height);
CGImageRef CGBitmapContextCreateImage(CGContextRef c);

void CGContextSaveGState(CGContextRef c);
void CGContextRestoreGState(CGContextRef c);
void CGContextTranslateCTM(CGContextRef c, CGFloat tx, CGFloat ty);
void CGContextScaleCTM(CGContextRef c, CGFloat sx, CGFloat sy);
void CGContextRotateCTM(CGContextRef c, CGFloat angle);
void CGContextConcatCTM(CGContextRef c, CGAffineTransform t);
CGAffineTransform CGContextGetCTM(CGContextRef c);
void CGContextSetFillColorWithColor(CGContextRef c, const CGColorRef& color);
void CGContextSetStrokeColorWithColor(CGContextRef c, const CGColorRef& color);
void CGContextSetRGBFillColor(CGContextRef c, CGFloat r, CGFloat g, CGFloat b, CGFloat a);
void CGContextSetRGBStrokeColor(CGContextRef c, CGFloat r, CGFloat g, CGFloat b, CGFloat a);
void CGContextSetLineWidth(CGContextRef c, CGFloat width);
void CGContextSetLineCap(CGContextRef c, CGLineCap cap);
void CGContextSetLineJoin(CGContextRef c, CGLineJoin join);
void CGContextSetLineDash(CGContextRef c, CGFloat phase, const CGFloat* lengths, size_t count);
void CGContextSetAlpha(CGContextRef c, CGFloat alpha);
void CGContextSetBlendMode(CGContextRef c, CGBlendMode mode);
void CGContextSetShouldAntialias(CGContextRef c, bool on);
void CGContextSetAllowsAntialiasing(CGContextRef c, bool on);
void CGContextSetInterpolationQuality(CGContextRef c, CGInterpolationQuality q);
// Later fills, strokes and images cast a shadow `blur` points soft, moved by `offset`
// (y grows down in view contexts). A null colour turns shadows off.
void CGContextSetShadowWithColor(CGContextRef c, CGSize offset, CGFloat blur, const CGColorRef& color);
void CGContextSetShadow(CGContextRef c, CGSize offset, CGFloat blur);  // black at 1/3 alpha

void CGContextBeginPath(CGContextRef c);
void CGContextMoveToPoint(CGContextRef c, CGFloat x, CGFloat y);
void CGContextAddLineToPoint(CGContextRef c, CGFloat x, CGFloat y);
void CGContextAddArcToPoint(CGContextRef c, CGFloat x1, CGFloat y1, CGFloat x2, CGFloat y2, CGFloat radius);
void CGContextAddArc(CGContextRef c, CGFloat x, CGFloat y, CGFloat radius, CGFloat startAngle, CGFloat endAngle,
                     int clockwise);
void CGContextAddCurveToPoint(CGContextRef c, CGFloat cp1x, CGFloat cp1y, CGFloat cp2x, CGFloat cp2y, CGFloat x,
                              CGFloat y);
void CGContextAddRect(CGContextRef c, CGRect rect);
void CGContextAddEllipseInRect(CGContextRef c, CGRect rect);
void CGContextAddPath(CGContextRef c, const CGPathRef& path);
void CGContextClosePath(CGContextRef c);
// The drawing calls consume the current path, as on the platform.
void CGContextFillPath(CGContextRef c);
void CGContextEOFillPath(CGContextRef c);
void CGContextStrokePath(CGContextRef c);
void CGContextDrawPath(CGContextRef c, CGPathDrawingMode mode);
void CGContextClip(CGContextRef c);
void CGContextEOClip(CGContextRef c);
void CGContextClipToRect(CGContextRef c, CGRect rect);
CGRect CGContextGetClipBoundingBox(CGContextRef c);
void CGContextFillRect(CGContextRef c, CGRect rect);
void CGContextStrokeRect(CGContextRef c, CGRect rect);
void CGContextStrokeRectWithWidth(CGContextRef c, CGRect rect, CGFloat width);
void CGContextClearRect(CGContextRef c, CGRect rect);
void CGContextFillEllipseInRect(CGContextRef c, CGRect rect);
void CGContextStrokeEllipseInRect(CGContextRef c, CGRect rect);
void CGContextStrokeLineSegments(CGContextRef c, const CGPoint* points, size_t count);
void CGContextDrawImage(CGContextRef c, CGRect rect, const CGImageRef& image);
// Fills the clip with the gradient along start→end (or between the two circles), padded
// beyond the ends only where `options` says so.
void CGContextDrawLinearGradient(CGContextRef c, const CGGradientRef& g, CGPoint start, CGPoint end, unsigned options);
void CGContextDrawRadialGradient(CGContextRef c, const CGGradientRef& g, CGPoint startCenter, CGFloat startRadius,
                                 CGPoint endCenter, CGFloat endRadius, unsigned options);

// The current-context stack.
CGContextRef UIGraphicsGetCurrentContext();
void UIGraphicsPushContext(CGContextRef c);
void UIGraphicsPopContext();
// An image context of `size` points at `scale` (0: the main screen's scale), y-down.
void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale);
inline void UIGraphicsBeginImageContext(CGSize size) {
    UIGraphicsBeginImageContextWithOptions(size, false, 1);
}
// The current image context's content at its scale; null outside an image context.
UIImagePtr UIGraphicsGetImageFromCurrentImageContext();
void UIGraphicsEndImageContext();
void UIRectFill(CGRect rect);
void UIRectFrame(CGRect rect);

// Paths for views, as the platform's bezier path class (the parts used: rounded
// rectangles and ovals as CGPaths).
CGPathRef UIBezierPath_roundedRect(CGRect rect, CGFloat cornerRadius);
CGPathRef UIBezierPath_oval(CGRect rect);

#endif
