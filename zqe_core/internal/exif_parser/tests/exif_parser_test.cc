/*
 * Checks the capture-time reader in two ways: whole images written to disk and passed through
 * EXIFGetImageTimestamp, and the text helpers scanDateTime, looksLikeDateTime and
 * secondsSinceEpochUtc called directly. For the first way, TiffBuilder lays out a TIFF block in
 * memory, jpegWith wraps it in JPEG segments where a JPEG is wanted, and the ExifFile fixture
 * writes the bytes into a temporary directory and returns the path. The tests for damaged input
 * patch or cut these bytes at fixed positions, so they depend on the exact layout the two builders
 * produce. A change to that layout means rechecking those positions.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "exif_parser.h"
#include "exif_reader.h"
#include "test_support.h"
#include "vpl_error.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zqe_test::TempDir;

// Tag numbers and field types as the TIFF 6.0 and Exif 2.3 standards number them.
constexpr uint16_t kDateTime = 0x0132;
// Not a date, so it gives IFD0 an entry that the reader must step over, or one that leaves the
// image without a date.
constexpr uint16_t kMake = 0x010F;
// The value of this entry is the offset of the Exif directory, counted from the TIFF header.
constexpr uint16_t kExifPointer = 0x8769;
constexpr uint16_t kDateTimeOriginal = 0x9003;
constexpr uint16_t kDateTimeDigitized = 0x9004;
constexpr uint16_t kAscii = 2;
constexpr uint16_t kLong = 4;

// Lays out a TIFF structure by hand: header, IFD0, the Exif IFD, then the values that do
// not fit in an entry. Offsets are from the header; the byte order is chosen per test.
class TiffBuilder {
public:
    explicit TiffBuilder(bool bigEndian) : big_(bigEndian) {}

    // Entries are written in the order of the calls and are not sorted. TIFF wants ascending tags,
    // so callers add the lower tag first, as with kMake before kDateTime.
    TiffBuilder& ifd0(uint16_t tag, const std::string& text) {
        ifd0_.push_back({tag, text});
        return *this;
    }
    TiffBuilder& exif(uint16_t tag, const std::string& text) {
        exif_.push_back({tag, text});
        return *this;
    }
    // Overrides the Exif IFD offset written into IFD0 (to point it somewhere wrong).
    TiffBuilder& exifOffset(uint32_t offset) {
        exifOffsetOverride_ = offset;
        hasOverride_ = true;
        return *this;
    }

    // Works out all positions first, because IFD0 has to name offsets of parts written after it.
    // Directories go straight to out, while long texts collect in data and are appended last.
    Bytes build() const {
        const bool withExif = !exif_.empty() || hasOverride_;
        // The pointer to the Exif directory takes an entry of its own, so it counts here just as
        // in the count that writeIfd writes; if the two differed, every later offset would be
        // wrong.
        const uint32_t n0 = static_cast<uint32_t>(ifd0_.size()) + (withExif ? 1 : 0);
        const uint32_t ifd0Off = 8;
        // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next one.
        // With one text in each directory, n0 is 2, so the Exif directory starts at 8 + 2 + 24 + 4
        // = 38, takes 18 bytes, and the texts start at 56.
        const uint32_t exifOff = ifd0Off + 2 + 12 * n0 + 4;
        // With only an override set, the pointer is written but no Exif directory follows, so it
        // takes no room.
        const uint32_t exifSize = exif_.empty() ? 0 : 2 + 12 * static_cast<uint32_t>(exif_.size()) + 4;
        uint32_t dataOff = exifOff + exifSize;

        Bytes out;
        if (big_) {
            out = {'M', 'M'};
        } else {
            out = {'I', 'I'};
        }
        put16(out, 42);
        put32(out, ifd0Off);
        Bytes data;
        // Both calls share data, so the texts of the second directory follow those of the first.
        // IFD0 must be written first, since the offsets assume that order.
        auto writeIfd = [&](const std::vector<Entry>& entries, bool pointer) {
            put16(out, static_cast<uint16_t>(entries.size() + (pointer ? 1 : 0)));
            for (const Entry& e : entries) {
                // An ASCII field counts its closing NUL, so a 19-character date has a count of 20
                // and an empty text a count of 1.
                const uint32_t count = static_cast<uint32_t>(e.text.size() + 1);
                put16(out, e.tag);
                put16(out, kAscii);
                put32(out, count);
                // A value of at most four bytes sits in the entry in place of an offset. The zero
                // fill supplies the NUL, and an empty text becomes four zero bytes.
                if (count <= 4) {
                    Bytes inline4(4, 0);
                    std::copy(e.text.begin(), e.text.end(), inline4.begin());
                    out.insert(out.end(), inline4.begin(), inline4.end());
                } else {
                    // Taken before the text is appended, so data.size() is where this text will
                    // begin. In the example above, the first date lands at 56 and, being 20 bytes
                    // long, puts the second at 76.
                    put32(out, dataOff + static_cast<uint32_t>(data.size()));
                    data.insert(data.end(), e.text.begin(), e.text.end());
                    data.push_back(0);
                }
            }
            if (pointer) {
                put16(out, kExifPointer);
                put16(out, kLong);
                put32(out, 1);
                put32(out, hasOverride_ ? exifOffsetOverride_ : exifOff);
            }
            put32(out, 0);  // no next IFD
        };
        writeIfd(ifd0_, withExif);
        if (!exif_.empty()) {
            writeIfd(exif_, false);
        }
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }

private:
    struct Entry {
        uint16_t tag;
        std::string text;
    };
    void put16(Bytes& b, uint16_t v) const {
        if (big_) {
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        } else {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    // Both the order of the halves and the order within each half must follow big_. 0x01020304
    // comes out as 01 02 03 04 or as 04 03 02 01.
    void put32(Bytes& b, uint32_t v) const {
        if (big_) {
            put16(b, static_cast<uint16_t>(v >> 16));
            put16(b, static_cast<uint16_t>(v));
        } else {
            put16(b, static_cast<uint16_t>(v));
            put16(b, static_cast<uint16_t>(v >> 16));
        }
    }

    bool big_;
    std::vector<Entry> ifd0_;
    std::vector<Entry> exif_;
    uint32_t exifOffsetOverride_ = 0;
    // A separate flag, because any 32-bit number, 0 included, may be the wrong offset a test
    // wants.
    bool hasOverride_ = false;
};

// A JPEG as cameras write it: SOI, a JFIF APP0, the Exif APP1, a table, then the scan.
// Sets *app1End to the offset just past the APP1 segment.
Bytes jpegWith(const Bytes& tiff, size_t* app1End = nullptr) {
    Bytes out = {0xFF, 0xD8};
    const Bytes app0 = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    out.insert(out.end(), app0.begin(), app0.end());
    // The segment length covers its own two bytes, the six of the Exif signature and the TIFF
    // block, but not the marker. It is big-endian whatever order the TIFF uses, and it has 16
    // bits, so the block may hold at most 65527 bytes.
    const size_t length = 2 + 6 + tiff.size();
    out.insert(out.end(), {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), {'E', 'x', 'i', 'f', 0, 0});
    out.insert(out.end(), tiff.begin(), tiff.end());
    if (app1End != nullptr) {
        *app1End = out.size();
    }
    // These 14 bytes follow the Exif data, so cutting into them must not cost the date.
    out.insert(out.end(), {0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9});
    return out;
}

// GoogleTest builds a new fixture for each test, so files of one test are not seen by another.
class ExifFile : public ::testing::Test {
protected:
    // Calls with the same name share one path, so a test reads each file before putting the next.
    // EXPECT is used because ASSERT cannot return from a function that yields a value.
    std::string put(const Bytes& bytes, const std::string& name = "photo.jpg") {
        const std::string path = tmp_ / name;
        EXPECT_TRUE(zqe_test::WriteFile(path, std::string(bytes.begin(), bytes.end()))) << path;
        return path;
    }
    TempDir tmp_;
};

TEST_F(ExifFile, TiffDateOfJpegIsReadAsUtc) {
    const std::string path = put(jpegWith(TiffBuilder(false).ifd0(kMake, "Maker").ifd0(kDateTime, "2013:05:01 12:00:00").build()));
    EXIFDateTime dt;
    // Filled with a non-zero pattern so that the zeros expected below, also in the unused fields,
    // can only come from the call.
    std::memset(&dt, 0xAB, sizeof dt);
    int64_t seconds = 0;
    ASSERT_EQ(EXIFGetImageTimestamp(path.c_str(), &dt, &seconds), VPL_OK);
    EXPECT_EQ(seconds, 1367409600);
    EXPECT_EQ(dt.year, 2013u);
    EXPECT_EQ(dt.month, 5u);
    EXPECT_EQ(dt.day, 1u);
    EXPECT_EQ(dt.hour, 12u);
    EXPECT_EQ(dt.minute, 0u);
    EXPECT_EQ(dt.second, 0u);
    EXPECT_EQ(dt.unused1, 0u);
    EXPECT_EQ(dt.unused2, 0u);
}

TEST_F(ExifFile, DateChoiceOrder) {
    struct Case {
        bool digitized, original, tiff;
        int64_t expected;
    };
    // Digitized 2001-01-01, original 2002-01-01, TIFF 2003-01-01 (all midnight UTC).
    const Case cases[] = {
        {true, true, true, 978307200},
        {false, true, true, 1009843200},
        {false, false, true, 1041379200},
        {true, false, false, 978307200},
    };
    // Each source carries a different year, so the seconds alone tell which one was chosen.
    // Without either Exif date, the builder leaves out the directory and its pointer.
    for (const Case& c : cases) {
        TiffBuilder b(false);
        if (c.tiff) b.ifd0(kDateTime, "2003:01:01 00:00:00");
        if (c.original) b.exif(kDateTimeOriginal, "2002:01:01 00:00:00");
        if (c.digitized) b.exif(kDateTimeDigitized, "2001:01:01 00:00:00");
        int64_t seconds = 0;
        ASSERT_EQ(EXIFGetImageTimestamp(put(jpegWith(b.build())).c_str(), nullptr, &seconds), VPL_OK);
        EXPECT_EQ(seconds, c.expected);
    }
}

TEST_F(ExifFile, BigEndianTiffFile) {
    const Bytes tiff = TiffBuilder(true)
                           .ifd0(kDateTime, "1999:12:31 23:59:59")
                           .exif(kDateTimeOriginal, "2020:02:29 06:30:15")
                           .build();
    int64_t seconds = 0;
    ASSERT_EQ(EXIFGetImageTimestamp(put(tiff, "raw.tif").c_str(), nullptr, &seconds), VPL_OK);
    // This is 2020-02-29 06:30:15 UTC: the Exif date wins over the TIFF date of 1999, and the leap
    // day is kept.
    EXPECT_EQ(seconds, 1582957815);
}

TEST_F(ExifFile, ResultDoesNotDependOnTimeZone) {
    const std::string path = put(jpegWith(TiffBuilder(false).ifd0(kDateTime, "2013:05:01 12:00:00").build()));
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old != nullptr ? old : "";
    for (const char* zone : {"UTC0", "JST-9", "PST8PDT"}) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ, so a conversion through local time would shift
        // the result, by nine hours for JST-9.
        tzset();
        int64_t seconds = 0;
        ASSERT_EQ(EXIFGetImageTimestamp(path.c_str(), nullptr, &seconds), VPL_OK);
        EXPECT_EQ(seconds, 1367409600) << zone;
    }
    // An unset TZ and an empty one are different settings, so each is restored as it was.
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(ExifFile, UnexpectedFormWarnsAndFillsWhatItCan) {
    const std::string path = put(jpegWith(TiffBuilder(false).ifd0(kDateTime, "2013-05-01 12:00:00").build()));
    EXIFDateTime dt;
    ::testing::internal::CaptureStdout();
    const int rc = EXIFGetImageTimestamp(path.c_str(), &dt, nullptr);
    // The capture ends before the first ASSERT, because GoogleTest allows only one at a time and
    // an early return would leave it open.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, VPL_OK);
    EXPECT_NE(out.find("Got unexpected datetime - 2013-05-01 12:00:00"), std::string::npos);
    EXPECT_EQ(dt.year, 2013u);
    // Scanning takes 2013, then meets "-" where ":" is needed, so the later fields stay 0 while
    // the call still succeeds.
    EXPECT_EQ(dt.month, 0u);
    EXPECT_EQ(dt.second, 0u);
}

TEST_F(ExifFile, NoDateOrNoImageFails) {
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"nodate.jpg", jpegWith(TiffBuilder(false).ifd0(kMake, "Maker").build())},
        {"text.jpg", Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"empty.jpg", Bytes{}},
        {"noexif.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}},
        {"badmagic.tif", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}},
        {"emptydate.jpg", jpegWith(TiffBuilder(false).ifd0(kDateTime, "").build())},
    };
    for (const auto& [name, bytes] : files) {
        const std::string path = put(bytes, name);
        EXIFDateTime dt;
        // This pattern and the 77 below show that a failed call leaves both outputs untouched; a
        // 32-bit field filled this way reads 0x5A5A5A5A.
        std::memset(&dt, 0x5A, sizeof dt);
        int64_t seconds = 77;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(EXIFGetImageTimestamp(path.c_str(), &dt, &seconds), VPL_ERR_FAIL) << name;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("No date time in exif info - " + path), std::string::npos) << name;
        EXPECT_EQ(seconds, 77) << name;
        EXPECT_EQ(dt.year, 0x5A5A5A5Au) << name;
    }
    EXPECT_EQ(EXIFGetImageTimestamp((tmp_ / "missing.jpg").c_str(), nullptr, nullptr), VPL_ERR_FAIL);
    EXPECT_EQ(EXIFGetImageTimestamp(tmp_.path().c_str(), nullptr, nullptr), VPL_ERR_FAIL);
    // A named pipe without a writer is refused at once, not waited on.
    const std::string fifo = tmp_ / "pipe.jpg";
    // Opening a pipe for reading normally blocks until a writer comes, which would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(EXIFGetImageTimestamp(fifo.c_str(), nullptr, nullptr), VPL_ERR_FAIL);
    EXPECT_EQ(EXIFGetImageTimestamp(nullptr, nullptr, nullptr), VPL_ERR_FAIL);
}

TEST_F(ExifFile, EveryTruncationFailsCleanly) {
    size_t app1End = 0;
    const Bytes full = jpegWith(
        TiffBuilder(false).ifd0(kDateTime, "2013:05:01 12:00:00").exif(kDateTimeOriginal, "2012:01:01 00:00:00").build(),
        &app1End);
    for (size_t n = 0; n < full.size(); ++n) {
        const std::string path = put(Bytes(full.begin(), full.begin() + static_cast<long>(n)), "cut.jpg");
        ::testing::internal::CaptureStdout();
        const int rc = EXIFGetImageTimestamp(path.c_str(), nullptr, nullptr);
        ::testing::internal::GetCapturedStdout();
        // The segment counts as a whole. Here the TIFF block has 96 bytes and app1End is 126, so a
        // cut at 125 loses only the last NUL of the Exif date and must still fail, although the
        // TIFF date is intact. Lengths 126 to 139 must succeed.
        EXPECT_EQ(rc, n < app1End ? VPL_ERR_FAIL : VPL_OK) << "length " << n;
    }
}

TEST_F(ExifFile, BadOffsetsLoseOnlyWhatTheyPointAt) {
    int64_t seconds = 0;
    // The Exif directory lies past the end: its dates are lost, the TIFF date stays.
    const Bytes pastEnd = TiffBuilder(false).ifd0(kDateTime, "2003:01:01 00:00:00").exifOffset(0xFFFFFFF0u).build();
    // The TIFF block starts at byte 30 of the JPEG, so adding this offset in 32 bits would wrap
    // round to 14, inside the file.
    ASSERT_EQ(EXIFGetImageTimestamp(put(jpegWith(pastEnd)).c_str(), nullptr, &seconds), VPL_OK);
    EXPECT_EQ(seconds, 1041379200);

    // An Exif pointer to IFD0 itself is read once, not followed round.
    const Bytes selfLoop = TiffBuilder(false).ifd0(kDateTime, "2003:01:01 00:00:00").exifOffset(8).build();
    ASSERT_EQ(EXIFGetImageTimestamp(put(jpegWith(selfLoop)).c_str(), nullptr, &seconds), VPL_OK);
    EXPECT_EQ(seconds, 1041379200);

    // A text whose value offset points outside counts as absent.
    Bytes badText = TiffBuilder(false).ifd0(kDateTime, "2003:01:01 00:00:00").build();
    // IFD0's only entry starts at 10; its value offset is at 10 + 8.
    badText[18] = 0xFF;
    // Together the two bytes turn the little-endian offset 26 into 65535, while the block is 46
    // bytes long. No other date is present, so the call fails.
    badText[19] = 0xFF;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(EXIFGetImageTimestamp(put(jpegWith(badText)).c_str(), nullptr, &seconds), VPL_ERR_FAIL);
    ::testing::internal::GetCapturedStdout();

    // A directory that claims more entries than the data holds.
    Bytes bigCount = TiffBuilder(false).ifd0(kDateTime, "2003:01:01 00:00:00").build();
    bigCount[8] = 0xFF;
    // The count becomes 65535, which needs 786420 bytes of entries. The directory is refused as a
    // whole, though its one real entry is still readable.
    bigCount[9] = 0xFF;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(EXIFGetImageTimestamp(put(jpegWith(bigCount)).c_str(), nullptr, &seconds), VPL_ERR_FAIL);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(ExifFile, FillBytesBeforeMarkers) {
    const Bytes tiff = TiffBuilder(false).ifd0(kDateTime, "2013:05:01 12:00:00").build();
    Bytes jpeg = jpegWith(tiff);
    // Extra 0xFF bytes before the APP0 marker are padding the format allows.
    jpeg.insert(jpeg.begin() + 2, {0xFF, 0xFF, 0xFF});
    int64_t seconds = 0;
    ASSERT_EQ(EXIFGetImageTimestamp(put(jpeg).c_str(), nullptr, &seconds), VPL_OK);
    // The inserted bytes move the TIFF block, but its offsets count from its own header and stay
    // valid.
    EXPECT_EQ(seconds, 1367409600);
}

TEST(ExifDateText, Pattern) {
    EXPECT_TRUE(exif::looksLikeDateTime("2013:05:01 12:00:00"));
    EXPECT_TRUE(exif::looksLikeDateTime("taken 1:2:3 4:5:6 local"));
    // The pattern takes exactly one blank between date and time, stricter than scanDateTime, which
    // skips any run of blanks there.
    EXPECT_FALSE(exif::looksLikeDateTime("2013:05:01  12:00:00"));
    EXPECT_FALSE(exif::looksLikeDateTime("2013:05:01 12:00"));
    EXPECT_FALSE(exif::looksLikeDateTime("    :  :     :  :  "));
    EXPECT_FALSE(exif::looksLikeDateTime(""));
}

TEST(ExifDateText, ScanStopsAtFirstMismatch) {
    struct Case {
        const char* text;
        uint32_t fields[6];
    };
    // Blanks before a number are skipped, but one before ":" is a mismatch, so " 2013 :05" yields
    // only the year. 99999999999 exceeds 32 bits and saturates, and scanning goes on after it.
    const Case cases[] = {
        {"2013:05:01 12:34:56", {2013, 5, 1, 12, 34, 56}},
        {"2013:05:01T12:34:56", {2013, 5, 1, 0, 0, 0}},  // the blank may be missing, a "T" is not one
        {"2013:05", {2013, 5, 0, 0, 0, 0}},
        {" 2013 :05", {2013, 0, 0, 0, 0, 0}},
        {"x2013:05:01 12:00:00", {0, 0, 0, 0, 0, 0}},
        {"99999999999:1:1 0:0:0", {UINT32_MAX, 1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXIFDateTime dt;
        exif::scanDateTime(c.text, &dt);
        const uint32_t got[6] = {dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(got[i], c.fields[i]) << c.text << " field " << i;
        }
    }
}

TEST(ExifDateText, SecondsMatchTimegm) {
    // Beyond ordinary dates, these cover times before 1970, the century year 1900 that has no leap
    // day, and fields out of range: month 0 and day 0 of 2013 mean 2012-11-30, and 25:61:61 on
    // January 1 means 02:02:01 on January 2.
    const EXIFDateTime dates[] = {
        {1970, 1, 1, 0, 0, 0, 0, 0},     {2013, 5, 1, 12, 0, 0, 0, 0},  {2000, 2, 29, 23, 59, 59, 0, 0},
        {1969, 12, 31, 23, 59, 59, 0, 0}, {1900, 3, 1, 0, 0, 0, 0, 0},  {2100, 12, 31, 0, 0, 0, 0, 0},
        {2013, 13, 1, 0, 0, 0, 0, 0},    {2013, 0, 0, 0, 0, 0, 0, 0},   {2013, 1, 1, 25, 61, 61, 0, 0},
    };
    for (const EXIFDateTime& d : dates) {
        std::tm tm{};
        tm.tm_year = static_cast<int>(d.year) - 1900;
        // Converted to int before subtracting, since month 0 must become -1 and not wrap round as
        // an unsigned number.
        tm.tm_mon = static_cast<int>(d.month) - 1;
        tm.tm_mday = static_cast<int>(d.day);
        tm.tm_hour = static_cast<int>(d.hour);
        tm.tm_min = static_cast<int>(d.minute);
        tm.tm_sec = static_cast<int>(d.second);
        // timegm reads the fields as UTC whatever TZ says. It also normalizes tm in place, so each
        // date gets a new one.
        EXPECT_EQ(exif::secondsSinceEpochUtc(d), static_cast<int64_t>(timegm(&tm)))
            << d.year << "-" << d.month << "-" << d.day;
    }
}

}  // namespace
