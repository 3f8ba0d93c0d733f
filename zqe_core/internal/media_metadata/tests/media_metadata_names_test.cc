// Forming and parsing the names of the metadata cache layout.
#include <gtest/gtest.h>

#include <string>

#include "MediaMetadataCache.hpp"
#include "ccd_error.h"
#include "mm_test_support.h"

using media_metadata::CatalogType_t;
using media_metadata::MM_CATALOG_MUSIC;
using media_metadata::MM_CATALOG_PHOTO;
using media_metadata::MM_CATALOG_VIDEO;

namespace {

// Checks the names of the metadata cache layout in both directions: forming paths from root, type,
// format, device and collection, and parsing catalog directory and collection file names back into
// ids and timestamps. Besides the result code, the tests pin what the output arguments hold after
// a failure and which failures are logged. Outputs are often preset to junk or 99, so a function
// that leaves them untouched fails.
TEST(MediaMetadataNames, FormsDirectoriesOfTheLayout) {
    struct Case {
        std::string root;
        CatalogType_t type;
        int format;
        uint64_t device;
        std::string expected;
    };
    // Device 0x1234 has four hex digits and is padded with twelve zeros to sixteen. An empty root
    // gives a relative path without a leading slash.
    const Case cases[] = {
        {"", MM_CATALOG_PHOTO, MM_FORMAT_THUMBNAIL, 0x1234, "ph/t/ca0000000000001234"},
        {"/u/mm", MM_CATALOG_MUSIC, MM_FORMAT_INDEX, 0xfedcba9876543210ull, "/u/mm/mu/i/cafedcba9876543210"},
        {"r", MM_CATALOG_VIDEO, MM_FORMAT_REPLAY, 1, "r/vi/replay/ca0000000000000001"},
    };
    for (const Case& c : cases) {
        std::string out = "junk";
        EXPECT_EQ(0, formMetadataCatalogDir(c.root, c.type, c.format, c.device, out));
        EXPECT_EQ(c.expected, out);
    }
    std::string out;
    EXPECT_EQ(0, formMetadataTypeDir("", MM_CATALOG_VIDEO, out));
    EXPECT_EQ("vi", out);
    EXPECT_EQ(0, formMetadataFormatDir("/x", MM_CATALOG_MUSIC, MM_FORMAT_THUMBNAIL, out));
    EXPECT_EQ("/x/mu/t", out);
}

// An unknown catalog type is a caller fault: logged and refused, however often it comes;
// the process keeps running.
TEST(MediaMetadataNames, UnknownCatalogTypeIsRefusedWithoutEndingTheProcess) {
    mmtest::LogCapture log;
    std::string out;
    // Every round must return to the caller with the same code; the assertion ends the test at the
    // first one that does not.
    for (int i = 0; i < 600; i++) {
        ASSERT_EQ(CCD_ERROR_PARAMETER, formMetadataTypeDir("/root", static_cast<CatalogType_t>(4), out));
    }
    // After 600 calls the root appears once, because each call overwrites the output instead of
    // appending to it.
    EXPECT_EQ("/root/", out);
    EXPECT_EQ(600, log.count("Should never happen:4"));
    EXPECT_EQ(CCD_ERROR_PARAMETER, formMetadataCatalogDir("", static_cast<CatalogType_t>(0), 0, 1, out));

    media_metadata::ListCollectionsOutput listed;
    // The error of forming the directory name must come back as it is, not be taken for a missing
    // directory, which would give 0.
    EXPECT_EQ(CCD_ERROR_PARAMETER, listCollections("/root", static_cast<CatalogType_t>(9), 1, listed));
    media_metadata::MediaMetadataCache cache;
    // Even a strict read reports the bad type here and not CCD_ERROR_MM_NO_OBJECTS, since forming
    // the name fails before anything is listed.
    EXPECT_EQ(CCD_ERROR_PARAMETER,
              readHelper(cache, "/root", static_cast<CatalogType_t>(9), 1, std::nullopt, std::nullopt, true));
}

TEST(MediaMetadataNames, UnknownFormatLeavesTheSeparator) {
    mmtest::LogCapture log;
    std::string out;
    // 3 is the first value after MM_FORMAT_REPLAY. The type directory is already formed by then,
    // so it stays in the output with its slash.
    EXPECT_EQ(CCD_ERROR_PARAMETER, formMetadataFormatDir("r", MM_CATALOG_PHOTO, 3, out));
    EXPECT_EQ("r/ph/", out);
    EXPECT_TRUE(log.has("3 not recognized"));
}

TEST(MediaMetadataNames, FormsCollectionNames) {
    std::string out;
    // The timestamp 7 is passed but must not show in the name, because withTimestamp is false.
    EXPECT_EQ(0, formMetadataCollectionFilename("", MM_CATALOG_PHOTO, MM_FORMAT_THUMBNAIL, 0x1234, "abc", false, 7, out));
    EXPECT_EQ("ph/t/ca0000000000001234/coabc", out);
    // A dot inside an id is allowed; the id is refused only when it is "." or ".." as a whole.
    EXPECT_EQ(0, formMetadataCollectionFilename("/m", MM_CATALOG_MUSIC, MM_FORMAT_INDEX, 2, "a.b", true, 0xff, out));
    EXPECT_EQ("/m/mu/i/ca0000000000000002/coa.b_00000000000000ff", out);
    EXPECT_EQ(0, formMetadataCollectionFilename("", MM_CATALOG_VIDEO, MM_FORMAT_THUMBNAIL, 3, "", false, 0, out));
    EXPECT_EQ("vi/t/ca0000000000000003/co", out);
}

// Ids that would lead a file name out of the catalog directory are refused.
TEST(MediaMetadataNames, RefusesCollectionIdsThatLeaveTheDirectory) {
    // The id with a NUL needs its explicit length of 3; built from the literal alone it would end
    // at the NUL and become the valid id "a".
    const std::string refused[] = {"a/b", "/", "a\\b", std::string("a\0b", 3), ".", "..", "../x"};
    for (const std::string& id : refused) {
        // A new capture for each id makes the count of one error line below apply to that id
        // alone.
        mmtest::LogCapture log;
        std::string out = "junk";
        EXPECT_EQ(CCD_ERROR_PARAMETER,
                  formMetadataCollectionFilename("/m", MM_CATALOG_PHOTO, MM_FORMAT_THUMBNAIL, 1, id, false, 0, out))
            << id;
        EXPECT_EQ("", out);
        EXPECT_EQ(1, log.count("##ERR##"));
    }
}

TEST(MediaMetadataNames, ThumbnailNamesUseUrlSafeBase64) {
    struct Case {
        std::string objectId;
        std::string extension;
        std::string expected;
    };
    // "a?>" is the bytes 61 3F 3E, which split into the six-bit values 24, 19, 60 and 62, giving
    // Y, T, 8 and "-". "ab" fills only three characters, so one "=" is added.
    const Case cases[] = {
        {"a?>", "jpg", "YT8-.jpg"},        // "-" where standard base64 has "+"
        {"\xff\xff\xff", "png", "____.png"},  // "_" where it has "/"
        {"ab", "jpg", "YWI=.jpg"},          // padding kept
        {"", "jpg", ".jpg"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(0, formThumbnailFilename(c.objectId, c.extension, out));
        EXPECT_EQ(c.expected, out);
    }
    // Long ids are never broken into lines.
    std::string out;
    // 200 bytes encode to 268 characters, well past the 64 or 76 at which many base64 encoders
    // insert a line break; a newline would become part of the file name.
    EXPECT_EQ(0, formThumbnailFilename(std::string(200, 'x'), "jpg", out));
    EXPECT_EQ(std::string::npos, out.find('\n'));
}

TEST(MediaMetadataNames, RefusesThumbnailExtensionsWithSeparators) {
    // The length 4 keeps the NUL and the letters after it in the string.
    for (const std::string& ext : {std::string("/../x"), std::string("a\\b"), std::string("j\0pg", 4)}) {
        std::string out = "junk";
        EXPECT_EQ(CCD_ERROR_PARAMETER, formThumbnailFilename("id", ext, out));
        EXPECT_EQ("", out);
    }
}

TEST(MediaMetadataNames, ParsesCatalogDirectoryNames) {
    struct Case {
        std::string name;
        int rc;
        uint64_t device;
        bool logged;
    };
    // Hex digits are accepted in either case, although names are formed in lower case. Id 0 is
    // refused because 0 is also what the output holds after a failure.
    const Case cases[] = {
        {"ca00000000000000ff", 0, 255, false},
        {"caFEDCBA9876543210", 0, 0xfedcba9876543210ull, false},
        {"ca00000000000001", MM_PARSE_BAD_DEVICE_ID, 0, true},    // 14 digits
        {"ca0000000000000000", MM_PARSE_BAD_DEVICE_ID, 0, true},  // device 0
        {"ca00000000000000zz", MM_PARSE_BAD_DEVICE_ID, 0, true},
        {"ca000000000000000001", MM_PARSE_BAD_DEVICE_ID, 0, true},  // 18 digits
        {"cb0000000000000001", MM_PARSE_NOT_OURS, 0, false},
        {"c", MM_PARSE_NOT_OURS, 0, false},
        {"", MM_PARSE_NOT_OURS, 0, false},
    };
    for (const Case& c : cases) {
        mmtest::LogCapture log;
        uint64_t device = 99;
        EXPECT_EQ(c.rc, parseMetadataCatalogDirname(c.name, device)) << c.name;
        EXPECT_EQ(c.device, device) << c.name;
        // The log line carries the name without its first two characters. substr throws when its
        // start lies past the end, so the start is capped for "c" and the empty name.
        EXPECT_EQ(c.logged, log.has("Not a deviceId:" + c.name.substr(std::min<size_t>(2, c.name.size()))))
            << c.name;
        if (!c.logged) {
            EXPECT_EQ(0, log.problems()) << c.name;
        }
    }
}

TEST(MediaMetadataNames, ParsesCollectionFileNames) {
    struct Case {
        std::string name;
        int rc;
        std::string collection;
        uint64_t timestamp;
        std::string logLine;
    };
    // Sixteen characters, so the length check passes, but none is a hex digit: the name is
    // accepted with timestamp 0.
    const std::string zs(16, 'z');
    // The first "_" after "m_" ends the id, so "m__" followed by a timestamp gives an empty id. A
    // second one is refused, which means an id that itself holds "_" cannot be read back from a
    // file name.
    const Case cases[] = {
        {"m_abc_00000000000000ff", 0, "abc", 255, ""},
        {"m__00000000000000ff", 0, "", 255, ""},
        {"m_abc_" + zs, 0, "abc", 0, ""},
        {"m_abc", MM_PARSE_NO_SEPARATOR, "", 0, "Filename bad format:m_abc"},
        {"m_a_b_0000000000000001", MM_PARSE_EXTRA_SEPARATOR, "", 0, "Filename bad format:m_a_b_0000000000000001"},
        {"m_abc_ff", MM_PARSE_BAD_TIMESTAMP, "abc", 0, "Timestamp not a 16 digit hex:ff (from m_abc_ff)"},
        {"x_abc_0000000000000001", MM_PARSE_NOT_OURS, "", 0, "Not a metadata file: x_abc_0000000000000001"},
        {"m", MM_PARSE_NOT_OURS, "", 0, "Not a metadata file: m"},
    };
    for (const Case& c : cases) {
        mmtest::LogCapture log;
        std::string collection = "junk";
        uint64_t timestamp = 99;
        EXPECT_EQ(c.rc, parseMetadataCollectionFilename(c.name, collection, timestamp)) << c.name;
        // A too-short timestamp is found after the id was taken.
        if (c.rc == 0 || c.rc == MM_PARSE_BAD_TIMESTAMP) {
            EXPECT_EQ(c.collection, collection) << c.name;
        } else {
            EXPECT_EQ("", collection) << c.name;
        }
        // The preset 99 must be gone in every case, since the parser zeroes the timestamp before
        // it looks at the name.
        EXPECT_EQ(c.timestamp, timestamp) << c.name;
        if (c.logLine.empty()) {
            EXPECT_EQ(0, log.problems()) << c.name;
        } else {
            EXPECT_TRUE(log.has(c.logLine)) << c.name << "\n" << log.text();
        }
    }
    // The wrong prefix is only a debug line.
    mmtest::LogCapture log;
    std::string collection;
    // Left without a value because the parser sets it before any return.
    uint64_t timestamp;
    parseMetadataCollectionFilename("x_abc_0000000000000001", collection, timestamp);
    EXPECT_EQ(0, log.problems());
    EXPECT_TRUE(log.has(" DBG "));
}

}  // namespace
