/*
 * Reads and writes photo metadata through exiv2 on whole image files held as byte strings.
 * Reading, writing and copying start from openBytes, which gives a null image for bytes exiv2
 * cannot parse, so each caller tests for null before going on. The two writing paths change the
 * metadata of the opened image, have exiv2 rewrite it in memory, and then take the finished file
 * back through bytesOf. Exceptions from exiv2 are caught here and become an empty result, or on
 * reading a partial one.
 */
#include <exiv2/exiv2.hpp>

#include <mutex>

#include "metadata.h"
#include "imageio/ImageIO.h"

namespace imageio_detail {
namespace {

// exiv2 reports through a process-wide handler that prints to standard error; damaged
// files are expected input here, so its messages are silenced once.
void quietExiv2() {
    static std::once_flag once;
    std::call_once(once, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
}

// Exiv2's memory image may refer to the caller's buffer instead of copying it, so `bytes` must
// outlive the returned image. Empty input, an unknown format and a failed metadata parse come back
// alike, as null.
Exiv2::Image::AutoPtr openBytes(const std::string& bytes) {
    quietExiv2();
    if (bytes.empty()) return Exiv2::Image::AutoPtr();
    try {
        Exiv2::Image::AutoPtr image =
            Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
        if (image.get()) image->readMetadata();
        return image;
    } catch (const std::exception&) {
        return Exiv2::Image::AutoPtr();
    }
}

// Call after writeMetadata(), when the image's io holds the rewritten file.
std::string bytesOf(Exiv2::Image& image) {
    Exiv2::BasicIo& io = image.io();
    io.open();
    std::string out(static_cast<size_t>(io.size()), '\0');
    io.seek(0, Exiv2::BasicIo::beg);
    long n = io.read(reinterpret_cast<Exiv2::byte*>(out.data()), static_cast<long>(out.size()));
    io.close();
    // A short read trims the string to what arrived; a negative count is tested before the cast,
    // which would turn it into a huge size.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::optional<std::string> textOf(const Exiv2::ExifData& exif, const char* key) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end()) return std::nullopt;
    return it->toString();
}

std::optional<long> numberOf(const Exiv2::ExifData& exif, const char* key) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    // An entry can be present with no components, and then has no first number to convert.
    if (it == exif.end() || it->count() == 0) return std::nullopt;
    return it->toLong();
}

}  // namespace

MetadataRead readMetadata(const std::string& bytes) {
    MetadataRead out;
    Exiv2::Image::AutoPtr image = openBytes(bytes);
    if (!image.get()) return out;
    // Set before any tag is looked up, so an image without Exif still counts as recognised.
    out.ok = true;
    try {
        const Exiv2::ExifData& exif = image->exifData();
        if (auto v = textOf(exif, "Exif.Photo.DateTimeOriginal")) out.exif.setObject_forKey(*v, kCGImagePropertyExifDateTimeOriginal);
        if (auto v = textOf(exif, "Exif.Photo.DateTimeDigitized")) out.exif.setObject_forKey(*v, kCGImagePropertyExifDateTimeDigitized);
        if (auto v = numberOf(exif, "Exif.Photo.PixelXDimension")) out.exif.setObject_forKey(*v, kCGImagePropertyExifPixelXDimension);
        if (auto v = numberOf(exif, "Exif.Photo.PixelYDimension")) out.exif.setObject_forKey(*v, kCGImagePropertyExifPixelYDimension);
        if (auto v = textOf(exif, "Exif.Image.DateTime")) out.tiff.setObject_forKey(*v, kCGImagePropertyTIFFDateTime);
        if (auto v = numberOf(exif, "Exif.Image.Orientation")) {
            out.tiff.setObject_forKey(*v, kCGImagePropertyTIFFOrientation);
            // The TIFF dictionary keeps the raw number while `orientation` takes valid codes only:
            // a stored 9 appears in `tiff` as 9, and `orientation` stays 1.
            if (*v >= 1 && *v <= 8) out.orientation = static_cast<int>(*v);
        }
    } catch (const std::exception&) {
        // Entries of the wrong type are left out; what was read stays.
    }
    return out;
}

std::optional<std::string> writeMetadata(const std::string& jpeg, const NSDictionary& metadata) {
    Exiv2::Image::AutoPtr image = openBytes(jpeg);
    if (!image.get()) return std::nullopt;
    try {
        // Edited in place, so tags the dictionaries do not mention keep the values they had in
        // `jpeg`.
        Exiv2::ExifData& exif = image->exifData();
        const NSValueBox& exifDict = metadata[kCGImagePropertyExifDictionary];
        const NSValueBox& tiffDict = metadata[kCGImagePropertyTIFFDictionary];
        if (const std::string* s = exifDict[kCGImagePropertyExifDateTimeOriginal].string()) exif["Exif.Photo.DateTimeOriginal"] = *s;
        if (const std::string* s = exifDict[kCGImagePropertyExifDateTimeDigitized].string()) exif["Exif.Photo.DateTimeDigitized"] = *s;
        if (const std::string* s = tiffDict[kCGImagePropertyTIFFDateTime].string()) exif["Exif.Image.DateTime"] = *s;
        int orientation = 0;
        if (metadata[kCGImagePropertyOrientation].isNumber()) orientation = metadata[kCGImagePropertyOrientation].intValue();
        // The TIFF entry wins over the top-level one: 6 above and 3 here writes 3. With 0 here
        // nothing is written, and an orientation already in the file stays.
        if (tiffDict[kCGImagePropertyTIFFOrientation].isNumber()) orientation = tiffDict[kCGImagePropertyTIFFOrientation].intValue();
        if (orientation >= 1 && orientation <= 8) exif["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
        image->writeMetadata();
        return bytesOf(*image);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> copyMetadata(const std::string& source, const std::string& jpeg) {
    Exiv2::Image::AutoPtr from = openBytes(source);
    Exiv2::Image::AutoPtr to = openBytes(jpeg);
    if (!from.get() || !to.get()) return std::nullopt;
    try {
        // Each set is replaced whole, not merged: tags that only `jpeg` had are lost, even where
        // the source has none.
        to->setExifData(from->exifData());
        to->setIptcData(from->iptcData());
        to->setXmpData(from->xmpData());
        to->writeMetadata();
        return bytesOf(*to);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace imageio_detail
