#include "photos/QXPMPOParser.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/QXPAppLog.h"
#include "imageio/ImageIO.h"
#include "photos/QXPImageOrientation.h"

namespace {

constexpr uint32_t kStartOfImage = 0xFFD8;
constexpr uint32_t kApp1 = 0xFFE1;
constexpr uint32_t kApp2 = 0xFFE2;
constexpr uint32_t kExifId = 0x45786966;       // "Exif"
constexpr uint32_t kMpfId = 0x4D504600;        // "MPF\0"
constexpr uint32_t kTiffBigEndian = 0x4D4D002A;     // "MM\0*"
constexpr uint32_t kTiffLittleEndian = 0x49492A00;  // "II*\0"
constexpr uint32_t kTagExifIFD = 34665;
constexpr uint32_t kTagMakerNote = 37500;
constexpr uint32_t kTagNumberOfImages = 0xB001;
constexpr uint64_t kIfdEntrySize = 12;
constexpr uint64_t kImageEntrySize = 16;

uint32_t decode(const std::string& bytes, size_t n, int little) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t b = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
        if (little == 1) {
            v |= b << (8 * i);
        } else {
            v = (v << 8) | b;
        }
    }
    return v;
}

// The file as the walk sees it: its length and a position kept here, so a seek past the
// end or a short read is known without trusting what the file says.
class Cursor {
public:
    Cursor(NSFileHandle& file, uint64_t length) : file_(file), length_(length) {}

    uint64_t length() const { return length_; }
    uint64_t position() const { return pos_; }
    bool ended() const { return ended_; }
    bool atEnd() const { return ended_ || pos_ >= length_; }
    uint64_t remaining() const { return pos_ < length_ ? length_ - pos_ : 0; }

    void seek(uint64_t pos) {
        pos_ = pos;
        if (pos_ > length_) ended_ = true;
    }
    // `n` bytes, zero-filled and the cursor ended when the file has fewer.
    std::string read(uint64_t n) {
        if (n > remaining()) {
            ended_ = true;
            pos_ += n;
            return std::string();
        }
        if (!file_.seekToFileOffset(pos_)) {
            ended_ = true;
            return std::string();
        }
        std::string bytes = file_.readDataOfLength(static_cast<size_t>(n));
        if (bytes.size() != n) ended_ = true;  // the file shrank under us
        pos_ += n;
        return bytes;
    }
    // The same position over the bytes before `end` only (one segment's payload).
    Cursor limitedTo(uint64_t end) const {
        Cursor c = *this;
        c.length_ = std::min(length_, end);
        return c;
    }
    uint32_t u8() { return decode(read(1), 1, 0); }
    uint32_t u16(int little) { return decode(read(2), 2, little); }
    uint32_t u32(int little) { return decode(read(4), 4, little); }

private:
    NSFileHandle& file_;
    uint64_t length_;
    uint64_t pos_ = 0;
    bool ended_ = false;
};

std::optional<uint64_t> lengthOf(NSFileHandle& file) {
    const uint64_t length = file.seekToEndOfFile();
    if (!file.seekToFileOffset(0)) return std::nullopt;
    return length;
}

// The value of the first entry with `tag` in the IFD at the cursor; the walk stops at it
// when `stopAtTag`. The count is clamped to the entries the rest of the file can hold.
std::optional<uint32_t> walkIfd(Cursor& c, int little, uint32_t tag, bool stopAtTag) {
    uint64_t count = c.u16(little);
    if (c.ended()) return std::nullopt;
    count = std::min<uint64_t>(count, c.remaining() / kIfdEntrySize);
    std::optional<uint32_t> found;
    for (uint64_t i = 0; i < count && !c.ended(); ++i) {
        const uint32_t entryTag = c.u16(little);
        c.u16(little);  // type
        c.u32(little);  // count
        const uint32_t value = c.u32(little);
        if (c.ended()) return found;
        if (entryTag == tag && !found) {
            found = value;
            if (stopAtTag) return found;
        }
    }
    return found;
}

QXPMultiPictureObjectPtr glideviewData(Cursor& c) {
    if (c.u32(0) != kExifId || c.ended()) {
        QXPAppLog("not exif");
        return nullptr;
    }
    c.read(2);
    auto record = std::make_shared<QXPMultiPictureObject>();
    if (c.ended()) return record;
    const uint64_t t = c.position();
    const uint32_t order = c.u32(0);
    int little = 0;
    if (order == kTiffLittleEndian) {
        little = 1;
    } else if (order != kTiffBigEndian) {
        QXPAppLog("error");
    }
    const uint32_t ifd0 = c.u32(little);
    if (c.ended()) return record;
    c.seek(t + ifd0);
    const auto exifIfd = walkIfd(c, little, kTagExifIFD, false);
    c.u32(little);  // next IFD
    if (!exifIfd || c.ended()) return record;
    c.seek(t + *exifIfd);
    const auto makerNote = walkIfd(c, little, kTagMakerNote, true);
    if (!makerNote || c.ended()) return record;
    c.seek(t + *makerNote);
    const std::string tagText = c.read(9);
    if (c.ended() || tagText != "GLIDEVIEW") return record;
    // The block is taken only whole: a grid cut by the file's end is no grid.
    const uint32_t imagesSize = c.u8();
    const uint32_t across = c.u8();
    const uint32_t down = c.u8();
    const uint32_t blockWidth = c.u8();
    const uint32_t blockHeight = c.u8();
    if (c.ended()) return record;
    const std::string table = c.read((across * down) / 2);
    if (c.ended()) return record;
    record->isGlideview = true;
    record->glideviewImagesSize = static_cast<int32_t>(imagesSize);
    record->glideviewHorizontalBlockSize = static_cast<int32_t>(across);
    record->glideviewVerticalBlockSize = static_cast<int32_t>(down);
    record->glideviewBlockWidth = static_cast<int32_t>(blockWidth);
    record->glideviewBlockHeight = static_cast<int32_t>(blockHeight);
    record->glideviewBestShotIndex.reserve(table.size() * 2);
    for (const char byte : table) {
        const auto b = static_cast<unsigned char>(byte);
        record->glideviewBestShotIndex.push_back(b >> 4);
        record->glideviewBestShotIndex.push_back(b & 0x0F);
    }
    return record;
}

struct Index {
    uint64_t start = 0;  // S: where the index's own offsets count from
    int little = 0;
    uint64_t images = 0;  // M, clamped to the entries the file can hold
};

// Walks the segments from after the start-of-image marker to the MPF index; with
// `exif`, APP1 segments fill *exif as they come (the last one before the index wins).
std::optional<Index> findIndex(Cursor& c, QXPMultiPictureObjectPtr* exif) {
    while (!c.atEnd()) {
        const uint64_t markerAt = c.position();
        const uint32_t marker = c.u16(0);
        const uint32_t length = c.u16(0);
        if (c.ended() || length < 2) return std::nullopt;
        const uint64_t payload = c.position();
        const uint64_t next = payload + length - 2;
        if (marker == kApp2) {
            if (length < 6) return std::nullopt;
            if (c.u32(0) == kMpfId && !c.ended()) {
                Index index;
                index.start = c.position();
                index.little = c.u32(0) == kTiffLittleEndian ? 1 : 0;
                const uint32_t ifd = c.u32(index.little);
                if (c.ended()) return std::nullopt;
                c.seek(index.start + ifd);
                const auto count = walkIfd(c, index.little, kTagNumberOfImages, false);
                c.u32(index.little);  // next IFD
                if (c.ended()) return std::nullopt;
                index.images = std::min<uint64_t>(count.value_or(0), c.remaining() / kImageEntrySize);
                return index;
            }
        } else if (marker == kApp1 && exif) {
            // The Exif block lies inside its segment: nothing past the segment is read as Exif.
            Cursor segment = c.limitedTo(next);
            *exif = glideviewData(segment);
        }
        if (next <= markerAt) return std::nullopt;
        c.seek(next);
    }
    return std::nullopt;
}

struct Decoded {
    CGImageRef image;
    int32_t orientation = 0;
};

// One image's bytes decoded, with the orientation its own Exif records.
std::optional<Decoded> decodeImage(std::string bytes) {
    auto source = CGImageSourceCreateWithData(std::move(bytes));
    CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0);
    if (!image) return std::nullopt;
    const NSDictionary properties = CGImageSourceCopyPropertiesAtIndex(source, 0);
    return Decoded{image,
                   QXPImageOrientationFromExif(properties[kCGImagePropertyOrientation].longLongValue())};
}

// Reads the image entry at the cursor and, when its bytes lie inside the file, the image;
// the cursor is left after the entry.
std::optional<Decoded> readEntryImage(Cursor& c, const Index& index, uint64_t i) {
    c.u32(index.little);  // attribute flags
    const uint64_t size = c.u32(index.little);
    const uint64_t offset = c.u32(index.little);
    c.u16(index.little);
    c.u16(index.little);
    if (c.ended()) return std::nullopt;
    const uint64_t after = c.position();
    const uint64_t start = i == 0 ? 0 : index.start + offset;
    if (start > c.length() || size > c.length() - start) return std::nullopt;  // past the end: skipped
    c.seek(start);
    std::string bytes = c.read(size);
    const bool complete = !c.ended();
    c.seek(after);
    if (!complete) return std::nullopt;
    return decodeImage(std::move(bytes));
}

struct Opened {
    std::unique_ptr<NSFileHandle> file;
    uint64_t length = 0;
};

std::optional<Opened> openMPO(const std::string& path) {
    Opened o;
    o.file = NSFileHandle::fileHandleForReadingAtPath(path);
    if (!o.file) return std::nullopt;
    const auto length = lengthOf(*o.file);
    if (!length || *length == 0) return std::nullopt;
    o.length = *length;
    return o;
}

}  // namespace

QXPMultiPictureObjectPtr QXPMPOParser::getMPOfromFilePath(const std::string& path) {
    auto opened = openMPO(path);
    if (!opened) return nullptr;
    Cursor c(*opened->file, opened->length);
    if (c.u16(0) != kStartOfImage || c.ended()) return nullptr;
    QXPMultiPictureObjectPtr record;
    const auto index = findIndex(c, &record);
    if (!index) return record;
    if (!record) record = std::make_shared<QXPMultiPictureObject>();
    std::vector<CGImageRef> decoded;
    for (uint64_t i = 0; i < index->images && !c.ended(); ++i) {
        auto image = readEntryImage(c, *index, i);
        if (i == 0 && image) record->orientation = image->orientation;
        if (image) decoded.push_back(image->image);
    }
    record->images.reserve(decoded.size());
    for (auto& image : decoded) {
        record->images.push_back(UIImage::imageWithCGImage_scale_orientation(image, 1, record->orientation));
    }
    return record;
}

UIImagePtr QXPMPOParser::getFirstJPEGfromFilePath(const std::string& path) {
    auto opened = openMPO(path);
    if (!opened) return nullptr;
    Cursor c(*opened->file, opened->length);
    if (c.u16(0) != kStartOfImage || c.ended()) return nullptr;
    const auto index = findIndex(c, nullptr);
    if (!index || index->images < 1) return nullptr;
    auto image = readEntryImage(c, *index, 0);
    if (!image) return nullptr;
    return UIImage::imageWithCGImage_scale_orientation(image->image, 1, image->orientation);
}

QXPMultiPictureObjectPtr QXPMPOParser::getGlideviewData(NSFileHandle& file) {
    const uint64_t at = file.offsetInFile();
    const uint64_t length = file.seekToEndOfFile();
    Cursor c(file, length);
    c.seek(at);
    auto record = glideviewData(c);
    file.seekToFileOffset(std::min(c.position(), length));
    return record;
}

int32_t QXPMPOParser::getFileLength(NSFileHandle& file) {
    const auto length = lengthOf(file).value_or(0);
    return static_cast<int32_t>(std::min<uint64_t>(length, std::numeric_limits<int32_t>::max()));
}

uint32_t QXPMPOParser::readByteHexValue(NSFileHandle& file) { return decode(file.readDataOfLength(1), 1, 0); }

uint32_t QXPMPOParser::readTwoByteHexValue_isLittleEndian(NSFileHandle& file, int isLittleEndian) {
    return decode(file.readDataOfLength(2), 2, isLittleEndian);
}

uint32_t QXPMPOParser::readFourByteHexValue_isLittleEndian(NSFileHandle& file, int isLittleEndian) {
    return decode(file.readDataOfLength(4), 4, isLittleEndian);
}

std::string QXPMPOParser::readGlideviewString(NSFileHandle& file) { return file.readDataOfLength(9); }

uint32_t QXPMPOParser::readTwoByte_isLittleEndian(const std::string& data, int isLittleEndian) {
    return decode(data, 2, isLittleEndian);
}

uint32_t QXPMPOParser::readFourByte_isLittleEndian(const std::string& data, int isLittleEndian) {
    return decode(data, 4, isLittleEndian);
}
