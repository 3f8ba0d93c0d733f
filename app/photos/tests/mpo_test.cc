// The multi-picture reader over generated files: images, orientation and the block grid
// of well-formed files in both byte orders, and a set of malformed files (lengths below
// the minimum, counts and offsets past the end, every truncation of a valid file) that
// must come back with what the reader found, without reading outside the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpo_maker.h"
#include "photos/QXPMPOParser.h"
#include "test_support.h"

namespace {

using mpo_maker::Glideview;
using mpo_maker::Spec;

// Distinct sizes and colours, so each decoded image shows which entry it came from.
std::vector<std::string> images(int n) {
    // Picture i is 16+8i wide and 8+4i high, so three pictures are 16, 24 and 32 wide. The colour
    // steps through the low byte as 0x40, 0x80 and 0xC0. The tests recognise a picture by its
    // width.
    std::vector<std::string> list;
    for (int i = 0; i < n; ++i) list.push_back(mpo_maker::jpeg(16 + 8 * i, 8 + 4 * i, 0xff000000u | (0x40u * (i + 1))));
    return list;
}

// Each test gets a fixture with its own temporary folder, so files written by one test are not
// seen by another. The tests build bytes from a Spec, store them with write() and hand the path to
// the reader, which takes paths and not buffers.
class MPOReader : public ::testing::Test {
protected:
    // Names run f0.mpo, f1.mpo and so on, so several files of one test can exist side by side. A
    // failed write is recorded without ending the test, because ASSERT cannot be used in a
    // function that returns a value.
    std::string write(const std::string& bytes) {
        const std::string path = dir_ / ("f" + std::to_string(n_++) + ".mpo");
        EXPECT_TRUE(zqe_test::WriteFile(path, bytes));
        return path;
    }
    zqe_test::TempDir dir_{"mpo_test"};
    int n_ = 0;
};

TEST_F(MPOReader, TwoPicturesWithQuarterTurnAndFourByFourGrid) {
    Spec spec;
    spec.images = images(2);
    spec.exifOrientation = 6;
    // The first number is 5 although the file holds two pictures. The check on glideviewImagesSize
    // thus shows that the reader takes it from the maker note and not from the index.
    spec.glideview = Glideview{5, 4, 4, 30, 20, mpo_maker::countingTable(16)};
    const std::string path = write(mpo_maker::make(spec));

    // The null check has to be an ASSERT, since the lines after it dereference the record.
    auto mpo = QXPMPOParser::getMPOfromFilePath(path);
    ASSERT_NE(mpo, nullptr);
    ASSERT_EQ(mpo->images.size(), 2u);
    EXPECT_EQ(mpo->orientation, UIImageOrientationRight);  // Exif 6
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(mpo->images[i]->imageOrientation(), UIImageOrientationRight) << i;
        // Width 16 must come first and 24 second, which proves that the entries were decoded in
        // index order and from their own offsets.
        EXPECT_EQ(static_cast<int>(CGImageGetWidth(mpo->images[i]->CGImage())), 16 + 8 * static_cast<int>(i));
    }
    EXPECT_TRUE(mpo->isGlideview);
    EXPECT_EQ(mpo->glideviewImagesSize, 5);
    EXPECT_EQ(mpo->glideviewHorizontalBlockSize, 4);
    EXPECT_EQ(mpo->glideviewVerticalBlockSize, 4);
    EXPECT_EQ(mpo->glideviewBlockWidth, 30);
    EXPECT_EQ(mpo->glideviewBlockHeight, 20);
    ASSERT_EQ(mpo->glideviewBestShotIndex.size(), 16u);
    // Sixteen blocks take eight bytes, two blocks per byte. Swapped nibbles would give 1, 0, 3, 2
    // and fail at the first block.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(mpo->glideviewBestShotIndex[i], i) << "high nibble first";
    EXPECT_EQ(mpo->thumbnail, nullptr);

    auto first = QXPMPOParser::getFirstJPEGfromFilePath(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CGImageGetWidth(first->CGImage()), 16u);
}

TEST_F(MPOReader, OddGridLeavesTheLastBlockOut) {
    Spec spec;
    spec.images = images(2);
    // A 3 x 3 grid has nine blocks, but the four bytes hold only eight nibbles, 1 to 8. The
    // expected list therefore ends at eight entries instead of inventing a ninth.
    spec.glideview = Glideview{3, 3, 3, 1, 1, std::string("\x12\x34\x56\x78", 4)};
    auto mpo = QXPMPOParser::getMPOfromFilePath(write(mpo_maker::make(spec)));
    ASSERT_NE(mpo, nullptr);
    EXPECT_EQ(mpo->glideviewBestShotIndex, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(mpo->orientation, 0);
}

// Layout variants the reader must read to the same images and grid.
TEST_F(MPOReader, LayoutVariants) {
    struct Case {
        const char* name;
        // The flags are filled by position in the rows below, so a new flag belongs at the end or
        // every row must change with it.
        bool exifLittle, indexLittle, gps, extraTag, foreignApp2;
    } cases[] = {
        {"little-endian Exif, big-endian index", true, false, false, false, false},
        {"big-endian Exif, little-endian index", false, true, false, false, false},
        {"GPS pointer after the Exif pointer", false, false, true, false, false},
        {"unknown index tag", true, true, false, true, false},
        {"another writer's APP2 before the index", false, false, false, false, true},
    };
    for (const Case& c : cases) {
        Spec spec;
        spec.images = images(3);
        spec.exifOrientation = 3;
        spec.exifLittle = c.exifLittle;
        spec.indexLittle = c.indexLittle;
        spec.gpsAfterExifPointer = c.gps;
        spec.extraIndexTag = c.extraTag;
        spec.foreignApp2 = c.foreignApp2;
        // The bytes 0x21 and 0x02 split into the nibbles 2, 1, 0, 2, one for each block of the 2 x
        // 2 grid. Each value is a valid index into the three pictures.
        spec.glideview = Glideview{3, 2, 2, 8, 8, std::string("\x21\x02", 2)};
        auto mpo = QXPMPOParser::getMPOfromFilePath(write(mpo_maker::make(spec)));
        ASSERT_NE(mpo, nullptr) << c.name;
        ASSERT_EQ(mpo->images.size(), 3u) << c.name;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(static_cast<int>(CGImageGetWidth(mpo->images[i]->CGImage())), 16 + 8 * static_cast<int>(i))
                << c.name;
        }
        EXPECT_EQ(mpo->orientation, UIImageOrientationDown) << c.name;
        EXPECT_TRUE(mpo->isGlideview) << c.name;
        EXPECT_EQ(mpo->glideviewBestShotIndex, (std::vector<int32_t>{2, 1, 0, 2})) << c.name;
    }
}

TEST_F(MPOReader, FilesWithoutImages) {
    Spec none;
    none.images = images(2);
    // The pictures are still supplied, but with a count of 0 the reader must return an empty
    // record, which differs from the null it gives for a file it cannot read at all.
    none.countOverride = 0;
    const std::string empty = write(mpo_maker::make(none));
    auto mpo = QXPMPOParser::getMPOfromFilePath(empty);
    ASSERT_NE(mpo, nullptr);
    EXPECT_TRUE(mpo->images.empty());
    EXPECT_EQ(QXPMPOParser::getFirstJPEGfromFilePath(empty), nullptr);

    // A plain JPEG with an Exif block and no index: the Exif record without images.
    Spec plain;
    plain.images = images(1);
    plain.withIndex = false;
    // Two blocks fit in the single byte 0x10. The grid must be found even though the file has no
    // index, so the two are read independently.
    plain.glideview = Glideview{2, 2, 1, 4, 4, std::string("\x10", 1)};
    const std::string noIndex = write(mpo_maker::make(plain));
    mpo = QXPMPOParser::getMPOfromFilePath(noIndex);
    ASSERT_NE(mpo, nullptr);
    EXPECT_TRUE(mpo->isGlideview);
    EXPECT_TRUE(mpo->images.empty());
    EXPECT_EQ(QXPMPOParser::getFirstJPEGfromFilePath(noIndex), nullptr);

    // A maker note of another kind leaves the grid unset.
    Spec other;
    other.images = images(2);
    mpo = QXPMPOParser::getMPOfromFilePath(write(mpo_maker::make(other)));
    ASSERT_NE(mpo, nullptr);
    EXPECT_FALSE(mpo->isGlideview);
    EXPECT_TRUE(mpo->glideviewBestShotIndex.empty());
    EXPECT_EQ(mpo->images.size(), 2u);

    // Null is expected for an empty file, for bytes that start with FF D9 instead of the JPEG
    // start marker FF D8, and for a path that does not exist.
    EXPECT_EQ(QXPMPOParser::getMPOfromFilePath(write("")), nullptr);
    EXPECT_EQ(QXPMPOParser::getMPOfromFilePath(write("\xFF\xD9 not an image")), nullptr);
    EXPECT_EQ(QXPMPOParser::getMPOfromFilePath(dir_ / "missing.mpo"), nullptr);
}

// Offsets of the generated file's parts, found by the format (not by the reader).
size_t find(const std::string& bytes, const std::string& what, size_t from = 0) {
    const size_t at = bytes.find(what, from);
    EXPECT_NE(at, std::string::npos) << what;
    return at;
}

// Writes the high byte first, the order of JPEG segment lengths. The same helper patches Exif and
// index fields, so the file it is used on must have both in big-endian order.
void put16(std::string& bytes, size_t at, uint32_t v) {
    bytes[at] = static_cast<char>(v >> 8);
    bytes[at + 1] = static_cast<char>(v);
}
void put32(std::string& bytes, size_t at, uint32_t v) {
    put16(bytes, at, v >> 16);
    put16(bytes, at + 2, v & 0xFFFF);
}

TEST_F(MPOReader, MalformedFilesEndTheWalkSafely) {
    Spec spec;
    spec.images = images(3);
    spec.exifOrientation = 6;
    spec.glideview = Glideview{3, 4, 4, 8, 8, mpo_maker::countingTable(16)};
    const std::string good = mpo_maker::make(spec);
    // The start marker takes bytes 0 and 1. From here the segment length is at +2 and the payload
    // at +4, where six identifier bytes come before the TIFF header.
    const size_t app1 = 2;  // the Exif segment's marker
    // The explicit length keeps the NUL in the pattern; a bare literal would end before it.
    const size_t mpf = find(good, std::string("MPF\0", 4));
    // Two marker bytes and two length bytes stand before the identifier.
    const size_t app2 = mpf - 4;
    // The index's own TIFF header starts here.
    const size_t s = mpf + 4;
    // Skips the 8-byte header, the 2-byte entry count and one 12-byte entry. An entry's value sits
    // 8 bytes into it, hence countEntry + 8 below.
    const size_t countEntry = s + 8 + 2 + 12;  // the index's second entry (0xB001)
    // Three 12-byte entries and the 4-byte next-IFD offset come before the image list. Each image
    // record takes 16 bytes, with its size at +4 and its offset at +8, so the second image's
    // offset is at entries + 16 + 8.
    const size_t entries = s + 8 + 2 + 3 * 12 + 4;
    const size_t maker = find(good, "GLIDEVIEW");

    // Damage to the index costs images but leaves the grid, and damage to the Exif directories
    // costs the grid but leaves all three images. One bad image record loses that image alone, so
    // the count drops to 2. A grid of 255 x 255 would need over 32,000 bytes of table.
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        int images;  // expected images; -1: no record
        bool glideview;
    } cases[] = {
        {"Exif segment length 0", [&](std::string& b) { put16(b, app1 + 2, 0); }, -1, false},
        {"Exif segment length 1", [&](std::string& b) { put16(b, app1 + 2, 1); }, -1, false},
        {"Exif segment length 2 (no payload)", [&](std::string& b) { put16(b, app1 + 2, 2); }, -1, false},
        {"index segment length 5", [&](std::string& b) { put16(b, app2 + 2, 5); }, 0, true},
        // The first image's own decoder skips the long segment and loses the image.
        {"index segment length 0xFFFF", [&](std::string& b) { put16(b, app2 + 2, 0xFFFF); }, 2, true},
        {"index IFD offset past the end", [&](std::string& b) { put32(b, s + 4, 0x7FFFFFF0); }, 0, true},
        {"index entry count 0xFFFF", [&](std::string& b) { put16(b, s + 8, 0xFFFF); }, 0, true},
        {"image count 0xFFFFFFFF", [&](std::string& b) { put32(b, countEntry + 8, 0xFFFFFFFF); }, 3, true},
        {"second image offset past the end", [&](std::string& b) { put32(b, entries + 16 + 8, 0xFFFFFF00); }, 2, true},
        {"second image size past the end", [&](std::string& b) { put32(b, entries + 16 + 4, 0x7FFFFFFF); }, 2, true},
        {"first image size 0", [&](std::string& b) { put32(b, entries + 4, 0); }, 2, true},
        {"IFD0 offset past the end", [&](std::string& b) { put32(b, app1 + 4 + 6 + 4, 0xFFFFFFF0); }, 3, false},
        // Clamped to the segment, the walk still meets the real entries first.
        {"IFD0 entry count 0xFFFF", [&](std::string& b) { put16(b, app1 + 4 + 6 + 8, 0xFFFF); }, 3, true},
        {"Exif sub-IFD pointer past the segment", [&](std::string& b) { put32(b, app1 + 4 + 6 + 8 + 2 + 12 + 8, 0x400); }, 3, false},
        {"grid 255 x 255 past the end", [&](std::string& b) { b[maker + 10] = '\xFF', b[maker + 11] = '\xFF'; }, 3, false},
    };
    for (const Case& c : cases) {
        // Each case damages a fresh copy, so faults do not add up from one case to the next.
        std::string bytes = good;
        c.damage(bytes);
        auto mpo = QXPMPOParser::getMPOfromFilePath(write(bytes));
        if (c.images < 0) {
            EXPECT_EQ(mpo, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(mpo, nullptr) << c.name;
        EXPECT_EQ(static_cast<int>(mpo->images.size()), c.images) << c.name;
        EXPECT_EQ(mpo->isGlideview, c.glideview) << c.name;
        // A rejected grid must leave no partly filled table behind.
        if (!c.glideview) {
            EXPECT_TRUE(mpo->glideviewBestShotIndex.empty()) << c.name;
        }
    }
}

// Every prefix of a valid file: the reader ends with what it found and never reports an
// image or a grid from bytes that are not there.
TEST_F(MPOReader, EveryTruncationReturns) {
    Spec spec;
    spec.images = {mpo_maker::jpeg(8, 8, 0xff102030), mpo_maker::jpeg(8, 8, 0xff405060)};
    spec.exifOrientation = 8;
    spec.glideview = Glideview{2, 2, 2, 4, 4, std::string("\x01\x10", 2)};
    const std::string good = mpo_maker::make(spec);
    // Relies on the second picture being the last thing in the file, stored unchanged.
    const size_t secondStart = good.size() - spec.images[1].size();
    const size_t firstScan = good.find(std::string("\xFF\xDA", 2));  // the first image's entropy data
    ASSERT_NE(firstScan, std::string::npos);
    const std::string path = dir_ / "cut.mpo";
    // Every cut inside the segments the reader walks; inside the images' data every
    // seventh (those bytes are the decoder's, not the reader's).
    for (size_t n = 0; n < good.size(); n += n < firstScan + 16 ? 1 : 7) {
        ASSERT_TRUE(zqe_test::WriteFile(path, std::string_view(good).substr(0, n)));
        auto mpo = QXPMPOParser::getMPOfromFilePath(path);
        // A cut before secondStart leaves no byte of the second picture, so at most the first may
        // be reported. A null record is also accepted.
        if (mpo && n < secondStart) {
            EXPECT_LE(mpo->images.size(), 1u) << n;
        }
        // The grid is all or nothing: either the flag is unset or all four blocks of the 2 x 2
        // table are there.
        if (mpo && mpo->isGlideview) {
            EXPECT_EQ(mpo->glideviewBestShotIndex.size(), 4u) << n;
        }
        // The result is ignored; the call only has to return for every cut.
        QXPMPOParser::getFirstJPEGfromFilePath(path);
    }
}

TEST(MPOReaderReads, BufferAndHandleDecoding) {
    EXPECT_EQ(QXPMPOParser::readTwoByte_isLittleEndian(std::string("\x12\x34", 2), 1), 0x3412u);
    // The flag is 1 for little-endian; both 2 here and 0 below must read as big-endian.
    EXPECT_EQ(QXPMPOParser::readTwoByte_isLittleEndian(std::string("\x12\x34", 2), 2), 0x1234u);
    EXPECT_EQ(QXPMPOParser::readFourByte_isLittleEndian(std::string("\x12\x34\x56\x78", 4), 1), 0x78563412u);
    EXPECT_EQ(QXPMPOParser::readFourByte_isLittleEndian(std::string("\x12\x34\x56\x78", 4), 0), 0x12345678u);
    // One byte is given where four are needed. It stays the highest byte and the missing ones
    // count as 0.
    EXPECT_EQ(QXPMPOParser::readFourByte_isLittleEndian(std::string("\x12", 1), 0), 0x12000000u);

    zqe_test::TempDir dir("mpo_reads");
    // The 13 bytes are one single byte, a two-byte number, the nine letters and a final x. The
    // reads below consume them in this order, moving the offset from 0 to 1, 3, 12 and 13, so they
    // cannot be reordered.
    ASSERT_TRUE(zqe_test::WriteFile(dir / "f", std::string("\xAB\x01\x02GLIDEVIEWx", 13)));
    auto file = NSFileHandle::fileHandleForReadingAtPath(dir / "f");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(QXPMPOParser::getFileLength(*file), 13);
    // Measuring the length must leave the handle at the start, or the reads that follow would
    // begin at the wrong byte.
    EXPECT_EQ(file->offsetInFile(), 0u);
    EXPECT_EQ(QXPMPOParser::readByteHexValue(*file), 0xABu);
    EXPECT_EQ(QXPMPOParser::readTwoByteHexValue_isLittleEndian(*file, 1), 0x0201u);
    EXPECT_EQ(QXPMPOParser::readGlideviewString(*file), "GLIDEVIEW");
    // Only the x, 0x78, is left for a four-byte read, which gives 0x78000000 in big-endian order.
    EXPECT_EQ(QXPMPOParser::readFourByteHexValue_isLittleEndian(*file, 0), 0x78000000u) << "missing bytes read as 0";
}

}  // namespace
