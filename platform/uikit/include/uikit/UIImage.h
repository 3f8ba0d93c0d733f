// UIImage and CGImage: bitmaps with a scale, an orientation and cap insets.
//
// A CGImage is an immutable bitmap in pixels (premultiplied ARGB). A UIImage shows one
// in points: size = pixels / scale, with width and height swapped for the four
// "left/right" orientations. Orientations outside 0...7 are taken as "up". Resizable
// images keep their cap insets: drawn into a larger rectangle, the caps stay unscaled
// and the middle tiles (default) or stretches.
//
// Decoding refuses images whose decoded size is above the platform's allocation limit
// (null result, never a crash).
//
// Thread safety: images are immutable; loading, decoding and drawing into an image
// context may happen on any thread. imageNamed: keeps a cache guarded by a lock.
#ifndef ZQE_PLATFORM_UIKIT_UIIMAGE_H
#define ZQE_PLATFORM_UIKIT_UIIMAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSValueBox.h"
#include "imageio/ImageIO.h"
#include "uikit/CGGeometry.h"

// The bitmap class is the image I/O module's: one CGImage for decoding and drawing.
size_t CGImageGetWidth(const CGImageRef& image);
size_t CGImageGetHeight(const CGImageRef& image);
// The part of `image` inside `rect` (pixels, clipped to the image); null when empty.
CGImageRef CGImageCreateWithImageInRect(const CGImageRef& image, CGRect rect);
// A bitmap from straight (not premultiplied) RGBA bytes, `bytesPerRow` apart. Null on
// a size that does not match the data.
CGImageRef CGImageCreateWithRGBA(const uint8_t* bytes, size_t width, size_t height, size_t bytesPerRow);

enum UIImageOrientation : int {
    UIImageOrientationUp = 0,
    UIImageOrientationDown = 1,
    UIImageOrientationLeft = 2,
    UIImageOrientationRight = 3,
    UIImageOrientationUpMirrored = 4,
    UIImageOrientationDownMirrored = 5,
    UIImageOrientationLeftMirrored = 6,
    UIImageOrientationRightMirrored = 7,
};

enum UIImageResizingMode : int { UIImageResizingModeTile = 0, UIImageResizingModeStretch = 1 };

class UIImage;
using UIImagePtr = std::shared_ptr<UIImage>;

class UIImage : public NSObject {
public:
    // Bundle art by name (extension optional, ".png" by default), looked up in the main
    // bundle's resources: first "<name>-568h@2x" on a 568-pt-high screen, then for the
    // tablet idiom "<name>@2x~ipad" / "<name>~ipad", then "<name>@2x" at scale 2, then
    // "<name>". Cached by name. Null when absent or when its header reads as no image;
    // the pixels are decoded when the image is first drawn (or its pixels first read), so
    // a body that then fails to decode draws nothing.
    static UIImagePtr imageNamed(const std::string& name);
    // Drops the imageNamed: cache (after the resource folder or the screen changed).
    static void clearNamedCache();
    // A file's image; "@2x" in the file name gives scale 2. Null on failure. An image
    // from a file or data keeps its pixels as stored, and its imageOrientation is what
    // the file's Exif says (up without one).
    static UIImagePtr imageWithContentsOfFile(const std::string& path);
    static UIImagePtr imageWithData(const NSData& data) { return imageWithData_scale(data, 1); }
    static UIImagePtr imageWithData_scale(const NSData& data, CGFloat scale);
    static UIImagePtr imageWithCGImage(CGImageRef image) {
        return imageWithCGImage_scale_orientation(std::move(image), 1, UIImageOrientationUp);
    }
    static UIImagePtr imageWithCGImage_scale_orientation(CGImageRef image, CGFloat scale, int orientation);
    // An image that plays `images` over `duration` seconds (size and scale of the first).
    static UIImagePtr animatedImageWithImages_duration(std::vector<UIImagePtr> images, double duration);

    CGImageRef CGImage() const { return cg_; }
    CGSize size() const;
    CGFloat scale() const { return scale_; }
    UIImageOrientation imageOrientation() const { return orientation_; }
    UIEdgeInsets capInsets() const { return caps_; }
    UIImageResizingMode resizingMode() const { return mode_; }
    const std::vector<UIImagePtr>& images() const { return images_; }
    double duration() const { return duration_; }

    UIImagePtr resizableImageWithCapInsets(UIEdgeInsets insets) const {
        return resizableImageWithCapInsets_resizingMode(insets, UIImageResizingModeTile);
    }
    UIImagePtr resizableImageWithCapInsets_resizingMode(UIEdgeInsets insets, UIImageResizingMode mode) const;
    // The older form: caps of left/top, the same on the right/bottom less one point, and a
    // stretched one-point middle.
    UIImagePtr stretchableImageWithLeftCapWidth_topCapHeight(int leftCapWidth, int topCapHeight) const;
    int leftCapWidth() const { return static_cast<int>(caps_.left); }
    int topCapHeight() const { return static_cast<int>(caps_.top); }

    // Drawing in the current graphics context (no effect without one). Resizable images
    // draw their caps unscaled.
    void drawAtPoint(CGPoint p) const;
    void drawInRect(CGRect r) const;
    void drawInRect_blendMode_alpha(CGRect r, int blendMode, CGFloat alpha) const;
    void drawAsPatternInRect(CGRect r) const;

    UIImage(CGImageRef cg, CGFloat scale, UIImageOrientation orientation);

private:
    CGImageRef cg_;
    CGFloat scale_ = 1;
    UIImageOrientation orientation_ = UIImageOrientationUp;
    UIEdgeInsets caps_;
    UIImageResizingMode mode_ = UIImageResizingModeTile;
    std::vector<UIImagePtr> images_;
    double duration_ = 0;
};

// Encoded forms; empty data when the image is null or cannot be encoded. Quality 0...1.
NSData UIImagePNGRepresentation(const UIImagePtr& image);
NSData UIImageJPEGRepresentation(const UIImagePtr& image, CGFloat quality);

#endif
