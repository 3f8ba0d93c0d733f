// Inner steps of the capture-time reader, over any byte source, so that the parser of
// outside bytes can be driven from memory (tests, fuzzing) as well as from a file.
#ifndef ZQE_EXIF_READER_H
#define ZQE_EXIF_READER_H

#include "exif_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace exif {

// Random-access reads of a bounded byte sequence.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Total number of bytes.
    virtual uint64_t size() const = 0;
    // Copies exactly `n` bytes from `offset` into `buf`. Returns false (buf unspecified)
    // when the range is not wholly inside the source or the read fails.
    virtual bool read(uint64_t offset, void* buf, size_t n) const = 0;
};

// A source over caller-owned memory; the bytes must outlive the source.
class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void* buf, size_t n) const override;

private:
    const uint8_t* data_;
    size_t size_;
};

// The three date texts an image may carry; empty when absent.
struct ImageDates {
    std::string digitized;  // Exif DateTimeDigitized
    std::string original;   // Exif DateTimeOriginal
    std::string dateTime;   // TIFF DateTime
};

// Reads the date texts of a JPEG or TIFF image. Returns false when the bytes are neither
// (or the Exif block is unreadable); true otherwise, with absent dates left empty.
bool readImageDates(const ByteSource& source, ImageDates* dates);

// The first present date in the order Digitized, Original, DateTime; null when none.
const std::string* pickDateText(const ImageDates& dates);

// True when the text holds, anywhere, digits:digits:digits digits:digits:digits.
bool looksLikeDateTime(std::string_view text);

// Scans "%u:%u:%u %u:%u:%u" into year..second; stops at the first mismatch and leaves
// the remaining fields 0. Out-of-range numbers saturate at UINT32_MAX.
void scanDateTime(std::string_view text, EXIFDateTime* out);

// Seconds since 1970-01-01 00:00:00 of the calendar fields read as UTC. Fields beyond
// their usual range carry over as timegm does (month 13 is January of the next year).
int64_t secondsSinceEpochUtc(const EXIFDateTime& dt);

}  // namespace exif

#endif
