/*
 * Turns encoded image bytes into shared immutable bitmaps, turns and scales those bitmaps, and
 * encodes them again as JPEG or PNG. A source only keeps its bytes; each query builds a fresh
 * Reader over them, and full-size and thumbnail requests both end in decode(). Bitmaps are brought
 * to ARGB32 when they are wrapped, which the pixel loops depend on. The allocation limit and the
 * count of live bitmaps are process-wide atomics, and metadata work is handed to imageio_detail.
 */
#include "imageio/ImageIO.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>

#include "imageio/CGImageQt.h"
#include "metadata.h"

namespace {

// In MiB. 0 switches the check in withinLimit off, and the setter stores negative values as 0.
std::atomic<int> g_allocationLimitMB{128};

NSError makeError(long code, const char* text) { return NSError::errorWithDomain_code(ImageIOErrorDomain, code, text); }
// Callers may pass no error object, so failure has to show in the return value as well.
void setError(NSError* error, long code, const char* text) {
    if (error) *error = makeError(code, text);
}

// The whole file in one buffer of its size (a photo of several megabytes is read once,
// not grown and copied through a string stream).
std::optional<std::string> readFile(const std::string& path) {
    // Opening at the end lets tellg give the size before anything is read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    in.seekg(0);
    in.read(bytes.data(), size);
    if (in.bad()) return std::nullopt;
    // If the file shrank meanwhile, read() stops early with the eof and fail bits set but not bad,
    // so the buffer is cut to what arrived. The stream then tests false and the step for extra
    // bytes is skipped. An empty file gives an empty string, not a failure.
    bytes.resize(static_cast<size_t>(in.gcount()));
    // A file that grew while it was read: the rest too.
    std::ostringstream rest;
    // The peek comes first because inserting an empty stream buffer would set the fail bit on
    // `rest`.
    if (in && in.peek() != std::char_traits<char>::eof()) {
        rest << in.rdbuf();
        bytes += rest.str();
    }
    return bytes;
}

// Counts four bytes per pixel. At 128 MiB that allows 33554432 pixels: 8192 x 4096 just fits and
// 8192 x 4097 does not. With the limit at 0 even sizes below 1 pass, so callers that take a size
// from outside test for that themselves.
bool withinLimit(int64_t width, int64_t height) {
    int limit = g_allocationLimitMB.load();
    if (limit <= 0) return true;
    return width > 0 && height > 0 && width * height * 4 <= static_cast<int64_t>(limit) * 1024 * 1024;
}

}  // namespace

// Nothing is parsed when a source is made; bytes that are no image show up only when a query reads
// them. The bytes never change afterwards, so each query can read them in place.
class CGImageSource {
public:
    explicit CGImageSource(std::string bytes) : bytes_(std::move(bytes)) {}
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

namespace {

// A reader over the source's bytes. The buffer and the byte array live in `holder`.
struct Reader {
    // fromRawData does not copy, so the string given to the constructor must outlive the Reader.
    // The member order matters too: the buffer points at `data` and the reader at `buffer`, and
    // destruction runs in reverse, so each goes before what it uses.
    QByteArray data;
    QBuffer buffer;
    QImageReader reader;
    explicit Reader(const std::string& bytes)
        : data(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))), buffer(&data) {
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
        // Pixels come out as stored. Orientation is applied only by ImageIO_RedrawUpright; turning
        // here as well would rotate thumbnails twice.
        reader.setAutoTransform(false);
        // Qt keeps this limit for the whole process, not per reader, so it is set again with each
        // Reader to follow changes made through ImageIO_SetAllocationLimitMB.
        reader.setAllocationLimit(g_allocationLimitMB.load());
    }
};

// A `maxPixelSize` of 0 or less means full size. When the header gives no size, both the scaling
// and the limit test before the read are skipped.
CGImageRef decode(const CGImageSourceRef& source, int maxPixelSize, NSError* error) {
    if (!source) {
        setError(error, kImageIOErrorNotAnImage, "no image source");
        return nullptr;
    }
    Reader r(source->bytes());
    if (!r.reader.canRead()) {
        setError(error, kImageIOErrorNotAnImage, "not an image");
        return nullptr;
    }
    QSize size = r.reader.size();
    if (maxPixelSize > 0 && size.isValid()) {
        int longer = std::max(size.width(), size.height());
        if (longer > maxPixelSize) {
            // For 4000 x 3000 and a maximum of 200, f is 0.05 and the result 200 x 150. A very
            // thin picture could round to 0 on its short side, so each side is kept at 1 or more.
            double f = static_cast<double>(maxPixelSize) / longer;
            QSize scaled(std::max(1, static_cast<int>(std::lround(size.width() * f))),
                         std::max(1, static_cast<int>(std::lround(size.height() * f))));
            r.reader.setScaledSize(scaled);
            // The limit test below must see the scaled size. A 12000 x 9000 photo needs about 412
            // MiB in full and is refused at the default limit, but its 400 x 300 thumbnail passes.
            size = scaled;
        }
    }
    if (size.isValid() && !withinLimit(size.width(), size.height())) {
        setError(error, kImageIOErrorTooLarge, "image over the allocation limit");
        return nullptr;
    }
    QImage image;
    if (!r.reader.read(&image) || image.isNull()) {
        bool tooLarge = r.reader.error() == QImageReader::InvalidDataError && size.isValid() &&
                        !withinLimit(size.width(), size.height());
        setError(error, tooLarge ? kImageIOErrorTooLarge : kImageIOErrorNotAnImage, "cannot decode");
        return nullptr;
    }
    return CGImage_FromQImage(image);
}

// Takes Qt's format names. A format outside this list has an empty type, yet decode() may still
// read it, since it does not consult the type.
std::string typeOfFormat(const QByteArray& format) {
    if (format == "jpeg" || format == "jpg") return kUTTypeJPEG;
    if (format == "png") return kUTTypePNG;
    if (format == "gif") return kUTTypeGIF;
    if (format == "tiff" || format == "tif") return kUTTypeTIFF;
    if (format == "webp") return kUTTypeWebP;
    return {};
}

}  // namespace

namespace {
// Relaxed ordering is enough, as the count guards no other data.
std::atomic<long> g_liveImages{0};
}  // namespace

long CGImage_LiveCount() { return g_liveImages.load(std::memory_order_relaxed); }

// `impl` must not be null. The sizes are read from it before it is moved, which holds because
// width_ and height_ are declared ahead of impl_ in the class.
CGImage::CGImage(std::unique_ptr<Impl> impl)
    : width_(impl->image.width()), height_(impl->image.height()), impl_(std::move(impl)) {
    g_liveImages.fetch_add(1, std::memory_order_relaxed);
}
CGImage::CGImage(int width, int height, std::function<std::unique_ptr<Impl>()> decode)
    : width_(width), height_(height), decode_(std::move(decode)) {
    g_liveImages.fetch_add(1, std::memory_order_relaxed);
}
CGImage::~CGImage() { g_liveImages.fetch_sub(1, std::memory_order_relaxed); }

const CGImage::Impl& CGImage::impl() const {
    if (decode_) std::call_once(decoded_, [this] {
            impl_ = decode_();
            decode_ = nullptr;
        });
    return *impl_;
}

uint32_t CGImage::pixelAt(int x, int y) const {
    // Tested against the stored size, so a point outside the bitmap does not set off a deferred
    // decode.
    if (x < 0 || y < 0 || x >= width() || y >= height()) return 0;
    return impl().image.pixel(x, y);
}

// A null image gives a null reference, so callers can pass on a failed Qt operation without
// testing it themselves.
CGImageRef CGImage_FromQImage(const QImage& image) {
    if (image.isNull()) return nullptr;
    auto impl = std::make_unique<CGImage::Impl>();
    impl->image = image.convertToFormat(QImage::Format_ARGB32);
    return std::make_shared<const CGImage>(std::move(impl));
}

CGImageRef CGImage_Deferred(int width, int height, std::function<QImage()> decode) {
    // The limit is applied to the promised size now; it is not tested again when the pixels are
    // made.
    if (width < 1 || height < 1 || !withinLimit(width, height) || !decode) return nullptr;
    return std::make_shared<const CGImage>(width, height, [width, height, decode = std::move(decode)] {
        auto impl = std::make_unique<CGImage::Impl>();
        QImage image = decode();
        // A null QImage measures 0 x 0, and the promised sides are at least 1, so a failed decode
        // also takes the other branch.
        if (image.width() == width && image.height() == height) {
            impl->image = image.convertToFormat(QImage::Format_ARGB32);
        } else {
            // The file changed or its body does not decode: the size promised, nothing drawn.
            impl->image = QImage(width, height, QImage::Format_ARGB32);
            // A new QImage has undefined pixels until it is filled.
            impl->image.fill(Qt::transparent);
        }
        return impl;
    });
}

CGImageRef CGImageCreateFilled(int width, int height, uint32_t argb) {
    if (width < 1 || height < 1 || !withinLimit(width, height)) return nullptr;
    QImage image(width, height, QImage::Format_ARGB32);
    if (image.isNull()) return nullptr;
    // fromRgba keeps the alpha byte; a QColor built straight from the number would be opaque.
    image.fill(QColor::fromRgba(argb));
    return CGImage_FromQImage(image);
}

// Copies the whole bitmap on each call, and a point outside it gives a plain copy.
CGImageRef CGImageCreateCopyWithPixel(const CGImageRef& image, int x, int y, uint32_t argb) {
    if (!image) return nullptr;
    QImage copy = CGImage_QImage(*image).copy();
    if (x >= 0 && y >= 0 && x < copy.width() && y < copy.height()) copy.setPixel(x, y, argb);
    return CGImage_FromQImage(copy);
}

void ImageIO_SetAllocationLimitMB(int megabytes) { g_allocationLimitMB.store(megabytes < 0 ? 0 : megabytes); }
int ImageIO_AllocationLimitMB() { return g_allocationLimitMB.load(); }

CGImageSourceRef CGImageSourceCreateWithData(std::string bytes) {
    return std::make_shared<const CGImageSource>(std::move(bytes));
}

CGImageSourceRef CGImageSourceCreateWithDataRange(const std::string& bytes, uint64_t offset, uint64_t length,
                                                  NSError* error) {
    // The offset is tested first so that the subtraction cannot wrap. Adding offset and length
    // could: with 10 bytes, offset 4 and the largest 64-bit length sum to 3 and would seem to fit.
    // An offset at the very end with length 0 is accepted and gives an empty source.
    if (offset > bytes.size() || length > bytes.size() - offset) {
        setError(error, kImageIOErrorBadRange, "byte range outside the data");
        return nullptr;
    }
    return CGImageSourceCreateWithData(bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
}

CGImageSourceRef CGImageSourceCreateWithURL(const std::string& path, NSError* error) {
    std::optional<std::string> bytes = readFile(path);
    if (!bytes) {
        setError(error, kImageIOErrorNotReadable, "file not readable");
        return nullptr;
    }
    return CGImageSourceCreateWithData(std::move(*bytes));
}

std::string CGImageSourceGetType(const CGImageSourceRef& source) {
    if (!source) return {};
    Reader r(source->bytes());
    return typeOfFormat(r.reader.format());
}

NSDictionary CGImageSourceCopyPropertiesAtIndex(const CGImageSourceRef& source, size_t index) {
    NSDictionary out;
    if (!source || index != 0) return out;
    Reader r(source->bytes());
    QSize size = r.reader.size();
    if (!r.reader.canRead() || !size.isValid()) return out;
    // These are the stored sides, not the upright ones: a 4000 x 3000 photo with orientation 6
    // reports 4000 and 3000, though it is shown as 3000 x 4000.
    out.setObject_forKey(size.width(), kCGImagePropertyPixelWidth);
    out.setObject_forKey(size.height(), kCGImagePropertyPixelHeight);
    imageio_detail::MetadataRead meta = imageio_detail::readMetadata(source->bytes());
    out.setObject_forKey(meta.orientation, kCGImagePropertyOrientation);
    if (meta.exif.count() > 0) out.setObject_forKey(meta.exif, kCGImagePropertyExifDictionary);
    if (meta.tiff.count() > 0) out.setObject_forKey(meta.tiff, kCGImagePropertyTIFFDictionary);
    return out;
}

CGImageRef CGImageSourceCreateImageAtIndex(const CGImageSourceRef& source, size_t index, NSError* error) {
    if (index != 0) {
        setError(error, kImageIOErrorBadRange, "no such image");
        return nullptr;
    }
    return decode(source, 0, error);
}

CGImageRef CGImageSourceCreateThumbnailAtIndex(const CGImageSourceRef& source, size_t index, int maxPixelSize,
                                               bool withTransform, NSError* error) {
    if (index != 0) {
        setError(error, kImageIOErrorBadRange, "no such image");
        return nullptr;
    }
    // Scaling comes before turning, so only the thumbnail's pixels are moved. Swapping the sides
    // leaves the longer one within the maximum.
    CGImageRef image = decode(source, maxPixelSize, error);
    if (!image || !withTransform) return image;
    // The source cannot be null here, because decode() gives no image without one.
    return ImageIO_RedrawUpright(image, imageio_detail::readMetadata(source->bytes()).orientation);
}

// Reads metadata only; no pixels are decoded.
int ImageIO_ExifOrientationOfFile(const std::string& path) {
    std::optional<std::string> bytes = readFile(path);
    if (!bytes) return 1;
    return imageio_detail::readMetadata(*bytes).orientation;
}

// Codes that need no change return the same shared bitmap, not a copy.
CGImageRef ImageIO_RedrawUpright(const CGImageRef& image, int o) {
    if (!image || o < 2 || o > 8) return image;
    const QImage& in = CGImage_QImage(*image);
    const int w = in.width(), h = in.height();
    const bool swap = o >= 5;
    // If this allocation fails the image has no rows, the loop does nothing and the result is
    // null.
    QImage out(swap ? h : w, swap ? w : h, QImage::Format_ARGB32);
    // Each output pixel (x, y) of the upright picture reads the stored pixel that the
    // orientation puts there (Exif's definition of the eight codes).
    for (int y = 0; y < out.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            int sx = x, sy = y;
            switch (o) {
                case 2: sx = w - 1 - x; sy = y; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sx = x; sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                // A clockwise quarter turn. With 3 x 2 stored pixels the output is 2 x 3: its (0,
                // 0) reads stored (0, 1), the bottom left, and its (1, 2) reads stored (2, 0), the
                // top right. Since x stays below h and y below w, both indexes stay inside the
                // stored bitmap.
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
            }
            row[x] = reinterpret_cast<const QRgb*>(in.constScanLine(sy))[sx];
        }
    }
    return CGImage_FromQImage(out);
}

CGImageRef ImageIO_DownscaleToPixelCount(const CGImageRef& image, int64_t maxPixels) {
    if (!image || maxPixels <= 0) return image;
    // Widened before multiplying: 50000 x 50000 is 2.5 billion, more than an int holds.
    int64_t pixels = static_cast<int64_t>(image->width()) * image->height();
    if (pixels <= maxPixels) return image;
    // Both sides shrink by f, so the pixel count shrinks by its square. For 4000 x 3000 and a
    // maximum of 3000000, f is the root of 0.25, which is 0.5, giving 2000 x 1500. Fractions are
    // floored because rounding up could push the product over.
    double f = std::sqrt(static_cast<double>(maxPixels) / static_cast<double>(pixels));
    int w = std::max(1, static_cast<int>(std::floor(image->width() * f)));
    int h = std::max(1, static_cast<int>(std::floor(image->height() * f)));
    return ImageIO_Scale(image, w, h);
}

// The aspect ratio is not kept here; a caller that wants it must work out matching sides, as
// ImageIO_DownscaleToPixelCount does. A size over the allocation limit gives null too.
CGImageRef ImageIO_Scale(const CGImageRef& image, int width, int height) {
    if (!image || width < 1 || height < 1 || !withinLimit(width, height)) return nullptr;
    return CGImage_FromQImage(
        CGImage_QImage(*image).scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

namespace {

std::optional<std::string> encode(const CGImageRef& image, const char* format, int quality, NSError* error) {
    if (!image) {
        setError(error, kImageIOErrorEncodeFailed, "no image");
        return std::nullopt;
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // A negative quality leaves the encoder's default in place, which is how PNG calls this.
    if (quality >= 0) writer.setQuality(quality);
    const QImage& q = CGImage_QImage(*image);
    // JPEG has no alpha: the bitmap is flattened as stored, without premultiplying.
    bool ok = writer.write(std::string(format) == "jpeg" ? q.convertToFormat(QImage::Format_RGB32) : q);
    if (!ok) {
        setError(error, kImageIOErrorEncodeFailed, "encoder failed");
        return std::nullopt;
    }
    return std::string(out.constData(), static_cast<size_t>(out.size()));
}

}  // namespace

std::optional<std::string> ImageIO_EncodeJPEG(const CGImageRef& image, double quality, const NSDictionary& metadata,
                                              NSError* error) {
    // Maps 0.85 to 85. Rounding matters: 0.29 * 100 falls just under 29 in floating point and
    // would be cut to 28.
    int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
    std::optional<std::string> jpeg = encode(image, "jpeg", q, error);
    // Without metadata the encoder's bytes are returned as they are.
    if (!jpeg || metadata.count() == 0) return jpeg;
    std::optional<std::string> withMeta = imageio_detail::writeMetadata(*jpeg, metadata);
    // A failed metadata write gives no result at all, so a caller never gets a JPEG that silently
    // lacks its metadata.
    if (!withMeta) setError(error, kImageIOErrorEncodeFailed, "metadata write failed");
    return withMeta;
}

std::optional<std::string> ImageIO_EncodePNG(const CGImageRef& image, NSError* error) {
    return encode(image, "png", -1, error);
}

std::optional<std::string> ImageIO_CopyMetadata(const std::string& source, const std::string& jpeg, NSError* error) {
    std::optional<std::string> out = imageio_detail::copyMetadata(source, jpeg);
    if (!out) setError(error, kImageIOErrorEncodeFailed, "metadata copy failed");
    return out;
}

std::optional<std::string> ImageIO_WriteMetadata(const std::string& jpeg, const NSDictionary& metadata, NSError* error) {
    std::optional<std::string> out = imageio_detail::writeMetadata(jpeg, metadata);
    if (!out) setError(error, kImageIOErrorEncodeFailed, "metadata write failed");
    return out;
}

std::optional<std::string> ImageIO_WriteExifDates(const std::string& jpeg, const std::string& dateTime,
                                                  NSError* error) {
    // The dates sit inside an {Exif} dictionary, the same nesting that ImageIO_WriteMetadata takes
    // from other callers.
    NSDictionary exif{{kCGImagePropertyExifDateTimeOriginal, dateTime}, {kCGImagePropertyExifDateTimeDigitized, dateTime}};
    return ImageIO_WriteMetadata(jpeg, NSDictionary{{kCGImagePropertyExifDictionary, exif}}, error);
}
