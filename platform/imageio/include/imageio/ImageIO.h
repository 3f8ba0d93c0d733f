// ImageIO stand-in: decoded bitmaps (CGImage), image sources (properties, full decode,
// thumbnails by scaled decode), JPEG and PNG encoding with metadata, and the upright
// redraw of the eight Exif orientations.
//
// Decoding is bounded: every decode honours the process-wide allocation limit
// (ImageIO_SetAllocationLimitMB, default 128 MiB for the decoded bitmap). An image that
// needs more, or bytes that are no image, give no image and an error of
// ImageIOErrorDomain, never a crash. Thumbnails are always decoded scaled (the codec's
// own downscaling), so a large photo never needs its full-size bitmap for one.
//
// Orientation values here are Exif codes 1-8 (1 upright); anything else reads as 1.
//
// Thread safety: every function may be called from any thread; a CGImage is immutable and
// may be shared between threads.
#ifndef ZQE_PLATFORM_IMAGEIO_IMAGEIO_H
#define ZQE_PLATFORM_IMAGEIO_IMAGEIO_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/NSError.h"
#include "foundation/NSValueBox.h"

#define ImageIOErrorDomain "ImageIOErrorDomain"
// Codes of ImageIOErrorDomain.
constexpr long kImageIOErrorNotAnImage = -1;     // unknown format or damaged data
constexpr long kImageIOErrorTooLarge = -2;       // over the allocation limit
constexpr long kImageIOErrorEncodeFailed = -3;   // the encoder or metadata write failed
constexpr long kImageIOErrorBadRange = -4;       // a byte range outside the data
constexpr long kImageIOErrorNotReadable = -5;    // a file that cannot be read

// Property keys, as the platform names them in the dictionaries below.
#define kCGImagePropertyPixelWidth "PixelWidth"
#define kCGImagePropertyPixelHeight "PixelHeight"
#define kCGImagePropertyOrientation "Orientation"
#define kCGImagePropertyExifDictionary "{Exif}"
#define kCGImagePropertyTIFFDictionary "{TIFF}"
#define kCGImagePropertyExifDateTimeOriginal "DateTimeOriginal"
#define kCGImagePropertyExifDateTimeDigitized "DateTimeDigitized"
#define kCGImagePropertyExifPixelXDimension "PixelXDimension"
#define kCGImagePropertyExifPixelYDimension "PixelYDimension"
#define kCGImagePropertyTIFFDateTime "DateTime"
#define kCGImagePropertyTIFFOrientation "Orientation"

// Uniform type identifiers of the formats read and written.
#define kUTTypeJPEG "public.jpeg"
#define kUTTypePNG "public.png"
#define kUTTypeGIF "com.compuserve.gif"
#define kUTTypeTIFF "public.tiff"
#define kUTTypeWebP "org.webmproject.webp"

// A decoded bitmap, 8-bit RGBA with alpha, immutable once made. One made with a decode
// to come (CGImage_Deferred, for art whose size is known from its file's header) has its
// size at once and its pixels from the first use of them: the decode runs then, once,
// on the thread that needs them first.
class CGImage {
public:
    struct Impl;  // holds the Qt image; see imageio/CGImageQt.h (platform modules only)
    explicit CGImage(std::unique_ptr<Impl> impl);
    // `width` x `height` pixels that `decode` makes when they are first needed; it must
    // give a bitmap of that size (anything else reads as transparent pixels).
    CGImage(int width, int height, std::function<std::unique_ptr<Impl>()> decode);
    ~CGImage();
    CGImage(const CGImage&) = delete;
    CGImage& operator=(const CGImage&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // The pixel at (x, y) as 0xAARRGGBB (not premultiplied); 0 outside the bitmap.
    uint32_t pixelAt(int x, int y) const;
    // The pixels (decoded first if they are still to come).
    const Impl& impl() const;

private:
    int width_ = 0, height_ = 0;
    mutable std::once_flag decoded_;
    mutable std::function<std::unique_ptr<Impl>()> decode_;
    mutable std::unique_ptr<Impl> impl_;
};
using CGImageRef = std::shared_ptr<const CGImage>;
// How many bitmaps exist now in the process (made and not yet destroyed), for the
// measurements and tests of a long session's memory.
long CGImage_LiveCount();

// A bitmap of `width` x `height` filled with `argb` (0xAARRGGBB); null for sizes below 1
// or over the allocation limit.
CGImageRef CGImageCreateFilled(int width, int height, uint32_t argb);
// The same bitmap with pixel (x, y) set (a copy; the input is unchanged).
CGImageRef CGImageCreateCopyWithPixel(const CGImageRef& image, int x, int y, uint32_t argb);

// Process-wide decode limit in MiB (0: Qt's own default). Default 128.
void ImageIO_SetAllocationLimitMB(int megabytes);
int ImageIO_AllocationLimitMB();

// An image source over encoded bytes (a copy is kept). Never null; a source of bytes that
// are no image answers no properties and no images.
class CGImageSource;
using CGImageSourceRef = std::shared_ptr<const CGImageSource>;
CGImageSourceRef CGImageSourceCreateWithData(std::string bytes);
// Over `length` bytes of `bytes` from `offset` (one member of a multi-picture file); null
// with kImageIOErrorBadRange in *error when the range leaves the data.
CGImageSourceRef CGImageSourceCreateWithDataRange(const std::string& bytes, uint64_t offset, uint64_t length,
                                                  NSError* error = nullptr);
// Over the file at `path` (read whole); null with kImageIOErrorNotReadable when unreadable.
CGImageSourceRef CGImageSourceCreateWithURL(const std::string& path, NSError* error = nullptr);

// The type identifier of the source's format ("public.jpeg", ...), empty when unknown.
std::string CGImageSourceGetType(const CGImageSourceRef& source);
// Properties of the first image: PixelWidth, PixelHeight (as stored), Orientation (Exif
// code, 1 when absent), {Exif} with DateTimeOriginal, DateTimeDigitized, PixelXDimension,
// PixelYDimension where present, {TIFF} with DateTime and Orientation where present.
// Empty for bytes that are no image.
NSDictionary CGImageSourceCopyPropertiesAtIndex(const CGImageSourceRef& source, size_t index);
// The first image decoded at full size, as stored (no orientation applied). Null with an
// error (not an image, or over the limit).
CGImageRef CGImageSourceCreateImageAtIndex(const CGImageSourceRef& source, size_t index, NSError* error = nullptr);
// A thumbnail whose longer side is at most `maxPixelSize`, by scaled decode (an image
// already smaller is not enlarged). With `withTransform` the Exif orientation is applied,
// so the thumbnail is upright. Null with an error as above.
CGImageRef CGImageSourceCreateThumbnailAtIndex(const CGImageSourceRef& source, size_t index, int maxPixelSize,
                                               bool withTransform, NSError* error = nullptr);

// Exif orientation of the image file at `path`; 1 when it has none or is unreadable.
int ImageIO_ExifOrientationOfFile(const std::string& path);

// The bitmap redrawn upright for Exif orientation 1-8 by exact pixel remap (orientations
// 5-8 swap width and height). Other values return the image unchanged.
CGImageRef ImageIO_RedrawUpright(const CGImageRef& image, int exifOrientation);
// The image scaled down (aspect kept, smooth) so that width x height is at most
// `maxPixels`; unchanged when already within.
CGImageRef ImageIO_DownscaleToPixelCount(const CGImageRef& image, int64_t maxPixels);
// The image scaled (smooth) to exactly `width` x `height`; null for sizes below 1.
CGImageRef ImageIO_Scale(const CGImageRef& image, int width, int height);

// JPEG of `image` at `quality` (0.0-1.0; 1.0 is the encoder's best). With metadata, its
// entries are written into the file's Exif: {Exif} DateTimeOriginal/DateTimeDigitized,
// {TIFF} DateTime and Orientation (the top-level Orientation too). Dates are Exif texts
// "YYYY:MM:DD HH:MM:SS". None with kImageIOErrorEncodeFailed on failure.
std::optional<std::string> ImageIO_EncodeJPEG(const CGImageRef& image, double quality,
                                              const NSDictionary& metadata = {}, NSError* error = nullptr);
// PNG of `image`.
std::optional<std::string> ImageIO_EncodePNG(const CGImageRef& image, NSError* error = nullptr);
// `jpeg` with every Exif, IPTC and XMP entry of `source` copied in (an image's whole
// metadata kept across a re-encode). None when either is unreadable.
std::optional<std::string> ImageIO_CopyMetadata(const std::string& source, const std::string& jpeg,
                                                NSError* error = nullptr);
// `jpeg` with the entries of `metadata` written as ImageIO_EncodeJPEG writes them.
std::optional<std::string> ImageIO_WriteMetadata(const std::string& jpeg, const NSDictionary& metadata,
                                                 NSError* error = nullptr);
// `jpeg` with only the two Exif capture dates set to `dateTime` (Exif text).
std::optional<std::string> ImageIO_WriteExifDates(const std::string& jpeg, const std::string& dateTime,
                                                  NSError* error = nullptr);

#endif
