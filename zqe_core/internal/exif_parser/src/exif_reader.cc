// Bounds-checked reader of the date texts in JPEG (APP1 "Exif") and TIFF data. Every
// offset comes from the file, so every read goes through ByteSource::read, which refuses
// ranges outside the data; nothing is followed more than once, so no input can loop.
#include "exif_reader.h"

#include <cstring>
#include <vector>

namespace exif {

bool MemorySource::read(uint64_t offset, void* buf, size_t n) const {
    if (offset > size_ || n > size_ - offset) {
        return false;
    }
    if (n > 0) {
        std::memcpy(buf, data_ + offset, n);
    }
    return true;
}

namespace {

// Tags and field types of the TIFF and Exif directories that matter here.
constexpr uint16_t kTagDateTime = 0x0132;
constexpr uint16_t kTagExifIfdPointer = 0x8769;
constexpr uint16_t kTagDateTimeOriginal = 0x9003;
constexpr uint16_t kTagDateTimeDigitized = 0x9004;
constexpr uint16_t kTypeAscii = 2;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeIfd = 13;

constexpr size_t kIfdEntrySize = 12;
// A date text is 20 bytes; anything longer than this is cut, not read whole.
constexpr size_t kMaxTextBytes = 256;

// JPEG markers.
constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kMarkerSoi = 0xD8;
constexpr uint8_t kMarkerEoi = 0xD9;
constexpr uint8_t kMarkerSos = 0xDA;
constexpr uint8_t kMarkerApp1 = 0xE1;
constexpr uint8_t kMarkerTem = 0x01;
constexpr uint8_t kMarkerRst0 = 0xD0;
constexpr uint8_t kMarkerRst7 = 0xD7;
// The Exif block precedes the image data; a file with more segments before it than this
// is not worth walking further.
constexpr int kMaxJpegSegments = 4096;
constexpr char kExifHeader[] = {'E', 'x', 'i', 'f', '\0', '\0'};
// Fill bytes (0xFF) allowed before one marker.
constexpr int kMaxFillBytes = 65536;

// A window onto a TIFF structure inside a source: offsets in the structure are relative
// to its header, and the byte order is the header's.
class TiffView {
public:
    TiffView(const ByteSource& src, uint64_t base, uint64_t length)
        : src_(src), base_(base), length_(length) {}

    bool readHeader(uint32_t* firstIfd) {
        uint8_t h[8];
        if (!readRaw(0, h, sizeof h)) {
            return false;
        }
        if (h[0] == 'I' && h[1] == 'I') {
            bigEndian_ = false;
        } else if (h[0] == 'M' && h[1] == 'M') {
            bigEndian_ = true;
        } else {
            return false;
        }
        if (u16(h + 2) != 42) {
            return false;
        }
        *firstIfd = u32(h + 4);
        return true;
    }

    // Visits each entry of the directory at `offset`: fn(tag, type, count, entry bytes).
    template <typename Fn>
    bool forEachEntry(uint32_t offset, Fn fn) {
        uint8_t countBytes[2];
        if (!readRaw(offset, countBytes, sizeof countBytes)) {
            return false;
        }
        const uint16_t count = u16(countBytes);
        std::vector<uint8_t> entries(static_cast<size_t>(count) * kIfdEntrySize);
        if (!readRaw(static_cast<uint64_t>(offset) + 2, entries.data(), entries.size())) {
            return false;
        }
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t* e = entries.data() + static_cast<size_t>(i) * kIfdEntrySize;
            fn(u16(e), u16(e + 2), u32(e + 4), e);
        }
        return true;
    }

    // The text of an ASCII entry up to its first NUL (cut at kMaxTextBytes). Empty when
    // the value lies outside the structure.
    std::string asciiValue(uint32_t count, const uint8_t* entry) {
        const size_t n = count < kMaxTextBytes ? count : kMaxTextBytes;
        std::string text(n, '\0');
        if (count <= 4) {
            std::memcpy(text.data(), entry + 8, n);
        } else if (!readRaw(u32(entry + 8), text.data(), n)) {
            return std::string();
        }
        const size_t nul = text.find('\0');
        if (nul != std::string::npos) {
            text.resize(nul);
        }
        return text;
    }

    uint16_t u16(const uint8_t* p) const {
        return bigEndian_ ? static_cast<uint16_t>(p[0] << 8 | p[1])
                          : static_cast<uint16_t>(p[1] << 8 | p[0]);
    }
    uint32_t u32(const uint8_t* p) const {
        return bigEndian_ ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                          : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
    }

private:
    bool readRaw(uint64_t offset, void* buf, size_t n) {
        if (offset > length_ || n > length_ - offset) {
            return false;
        }
        return src_.read(base_ + offset, buf, n);
    }

    const ByteSource& src_;
    uint64_t base_;
    uint64_t length_;
    bool bigEndian_ = false;
};

bool readTiffDates(const ByteSource& src, uint64_t base, uint64_t length, ImageDates* dates) {
    TiffView tiff(src, base, length);
    uint32_t ifd0 = 0;
    if (!tiff.readHeader(&ifd0)) {
        return false;
    }
    bool haveExifIfd = false;
    uint32_t exifIfd = 0;
    const bool ok = tiff.forEachEntry(ifd0, [&](uint16_t tag, uint16_t type, uint32_t count, const uint8_t* e) {
        if (tag == kTagDateTime && type == kTypeAscii) {
            dates->dateTime = tiff.asciiValue(count, e);
        } else if (tag == kTagExifIfdPointer && (type == kTypeLong || type == kTypeIfd) && count == 1) {
            haveExifIfd = true;
            exifIfd = tiff.u32(e + 8);
        }
    });
    if (!ok) {
        return false;
    }
    if (haveExifIfd) {
        // A damaged Exif directory loses its dates but keeps the TIFF one.
        tiff.forEachEntry(exifIfd, [&](uint16_t tag, uint16_t type, uint32_t count, const uint8_t* e) {
            if (type != kTypeAscii) {
                return;
            }
            if (tag == kTagDateTimeOriginal) {
                dates->original = tiff.asciiValue(count, e);
            } else if (tag == kTagDateTimeDigitized) {
                dates->digitized = tiff.asciiValue(count, e);
            }
        });
    }
    return true;
}

bool readJpegDates(const ByteSource& src, ImageDates* dates) {
    uint64_t pos = 2;  // after SOI
    for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
        uint8_t marker[2];
        if (!src.read(pos, marker, sizeof marker) || marker[0] != kMarkerPrefix) {
            return false;
        }
        // Fill bytes: any number of 0xFF may precede a marker.
        for (int fill = 0; marker[1] == kMarkerPrefix; ++fill) {
            ++pos;
            if (fill == kMaxFillBytes || !src.read(pos, marker, sizeof marker)) {
                return false;
            }
        }
        pos += 2;
        const uint8_t kind = marker[1];
        if (kind == kMarkerSos || kind == kMarkerEoi) {
            return false;  // image data reached without an Exif block
        }
        if (kind == kMarkerTem || kind == kMarkerSoi || (kind >= kMarkerRst0 && kind <= kMarkerRst7)) {
            continue;  // markers without a length
        }
        uint8_t lengthBytes[2];
        if (!src.read(pos, lengthBytes, sizeof lengthBytes)) {
            return false;
        }
        const uint16_t length = static_cast<uint16_t>(lengthBytes[0] << 8 | lengthBytes[1]);
        if (length < 2) {
            return false;
        }
        const uint64_t body = pos + 2;
        const uint64_t bodyLength = length - 2u;
        if (kind == kMarkerApp1 && bodyLength >= sizeof kExifHeader) {
            char header[sizeof kExifHeader];
            if (!src.read(body, header, sizeof header)) {
                return false;
            }
            if (std::memcmp(header, kExifHeader, sizeof header) == 0) {
                // Read the segment whole (at most 64 KiB) so a truncated file fails here.
                std::vector<uint8_t> block(bodyLength - sizeof kExifHeader);
                if (!src.read(body + sizeof kExifHeader, block.data(), block.size())) {
                    return false;
                }
                MemorySource tiff(block.data(), block.size());
                return readTiffDates(tiff, 0, block.size(), dates);
            }
        }
        pos = body + bodyLength;
    }
    return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Matches one or more digits at text[i]; advances i past them.
bool digits(std::string_view text, size_t* i) {
    const size_t start = *i;
    while (*i < text.size() && isDigit(text[*i])) {
        ++*i;
    }
    return *i > start;
}

bool literal(std::string_view text, size_t* i, char c) {
    if (*i < text.size() && text[*i] == c) {
        ++*i;
        return true;
    }
    return false;
}

bool isScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%u" conversion: leading white space, an optional sign, then digits. A minus sign
// negates modulo 2^32 as the C library does; overflow saturates.
bool scanUnsigned(std::string_view text, size_t* i, uint32_t* out) {
    while (*i < text.size() && isScanSpace(text[*i])) {
        ++*i;
    }
    bool negative = false;
    if (*i < text.size() && (text[*i] == '+' || text[*i] == '-')) {
        negative = text[*i] == '-';
        ++*i;
    }
    if (*i >= text.size() || !isDigit(text[*i])) {
        return false;
    }
    uint64_t value = 0;
    while (*i < text.size() && isDigit(text[*i])) {
        value = value * 10 + static_cast<uint64_t>(text[*i] - '0');
        if (value > UINT32_MAX) {
            value = UINT32_MAX + uint64_t{1};  // stays above the limit, never wraps
        }
        ++*i;
    }
    if (value > UINT32_MAX) {
        *out = UINT32_MAX;
    } else {
        *out = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value)) : static_cast<uint32_t>(value);
    }
    return true;
}

int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days from 1970-01-01 to the given proleptic Gregorian date, month 1..12.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

bool readImageDates(const ByteSource& source, ImageDates* dates) {
    *dates = ImageDates();
    uint8_t magic[2];
    if (!source.read(0, magic, sizeof magic)) {
        return false;
    }
    if (magic[0] == kMarkerPrefix && magic[1] == kMarkerSoi) {
        return readJpegDates(source, dates);
    }
    return readTiffDates(source, 0, source.size(), dates);
}

const std::string* pickDateText(const ImageDates& dates) {
    for (const std::string* s : {&dates.digitized, &dates.original, &dates.dateTime}) {
        if (!s->empty()) {
            return s;
        }
    }
    return nullptr;
}

bool looksLikeDateTime(std::string_view text) {
    for (size_t start = 0; start < text.size(); ++start) {
        if (!isDigit(text[start])) {
            continue;
        }
        size_t i = start;
        if (digits(text, &i) && literal(text, &i, ':') && digits(text, &i) && literal(text, &i, ':') &&
            digits(text, &i) && literal(text, &i, ' ') && digits(text, &i) && literal(text, &i, ':') &&
            digits(text, &i) && literal(text, &i, ':') && digits(text, &i)) {
            return true;
        }
    }
    return false;
}

void scanDateTime(std::string_view text, EXIFDateTime* out) {
    *out = EXIFDateTime{};
    uint32_t* fields[] = {&out->year, &out->month, &out->day, &out->hour, &out->minute, &out->second};
    // Separators before each field: none, ':', ':', white space, ':', ':'.
    const char separators[] = {'\0', ':', ':', ' ', ':', ':'};
    size_t i = 0;
    for (size_t f = 0; f < 6; ++f) {
        if (separators[f] == ' ') {
            while (i < text.size() && isScanSpace(text[i])) {
                ++i;
            }
        } else if (separators[f] != '\0' && !literal(text, &i, separators[f])) {
            return;
        }
        if (!scanUnsigned(text, &i, fields[f])) {
            return;
        }
    }
}

int64_t secondsSinceEpochUtc(const EXIFDateTime& dt) {
    // Month carries into the year first, as timegm normalises; the rest adds linearly.
    const int64_t monthIndex = static_cast<int64_t>(dt.month) - 1;
    const int64_t year = static_cast<int64_t>(dt.year) + floorDiv(monthIndex, 12);
    const int64_t month = monthIndex - floorDiv(monthIndex, 12) * 12 + 1;
    const int64_t days = daysFromCivil(year, month, static_cast<int64_t>(dt.day));
    return days * 86400 + static_cast<int64_t>(dt.hour) * 3600 + static_cast<int64_t>(dt.minute) * 60 +
           static_cast<int64_t>(dt.second);
}

}  // namespace exif
