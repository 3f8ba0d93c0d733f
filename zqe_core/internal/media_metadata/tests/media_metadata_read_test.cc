// Listing and reading metadata collection files written by the tests' own wire writer.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MediaMetadataCache.hpp"
#include "ccd_error.h"
#include "mm_test_support.h"
#include "vpl_error.h"

using media_metadata::MM_CATALOG_MUSIC;
using media_metadata::MM_CATALOG_PHOTO;
using mmtest::collectionFile;
using mmtest::collectionPath;
using mmtest::photoEntry;
using mmtest::PhotoSpec;
using mmtest::writeBytes;

namespace {

// Writes collection files into a temporary media directory, then lists or reads them back and
// checks which objects, collections, result codes and log lines come out. The fixture supplies the
// directory, a cache that successive reads in one test share, and helpers fixed to the photo
// catalog of this device. Files are built byte by byte, so a test can claim a wrong version, count
// or entry size. Several tests depend on directory listing order, which is not specified, and
// either avoid it or look it up first.
constexpr uint64_t kDevice = 0x1234;

class MediaMetadataRead : public ::testing::Test {
protected:
    std::string root() const { return dir_.path() + "/mm"; }
    // Spells out kDevice, padded to sixteen digits, and the photo index directory; it has to
    // change together with kDevice.
    std::string catalogDir() const { return root() + "/ph/i/ca0000000000001234"; }
    // Without the last two arguments the file lands in the catalog that readAll reads; tests pass
    // them to place files in other catalogs.
    void writeCollection(const std::string& id, uint64_t ts, const std::string& bytes,
                         uint64_t device = kDevice, const char* type = "ph") {
        writeBytes(collectionPath(root(), type, device, id, ts), bytes);
    }
    int readAll(bool strict) { return readHelper(cache_, root(), MM_CATALOG_PHOTO, kDevice, std::nullopt, std::nullopt, strict); }
    // The map iterates in ascending key order, so the result does not depend on the order in which
    // files or entries were read.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& [id, object] : cache_.objectMap) out.push_back(id);
        return out;
    }

    mmtest::TempDir dir_;
    media_metadata::MediaMetadataCache cache_;
};

TEST_F(MediaMetadataRead, ReadsObjectsOfEveryCollectionFile) {
    PhotoSpec p1 = mmtest::photoSpec("p1", "one");
    // Only p1 gets a size. The check on p2 further down shows that an absent size is kept as
    // absent and not turned into 0.
    p1.fileSize = 10;
    writeCollection("c1", 1, collectionFile({photoEntry(p1),
                                             photoEntry("p2", "two")}));
    writeCollection("c2", 5, collectionFile({photoEntry("p3", "three")}));
    // Another media server and another type are other catalogs.
    writeCollection("c9", 1, collectionFile({photoEntry("other", "x")}), 0x99);
    writeCollection("m1", 1, collectionFile({mmtest::trackEntry("t1", "song", "band")}), kDevice, "mu");

    ASSERT_EQ(0, readAll(true));
    EXPECT_EQ((std::vector<std::string>{"p1", "p2", "p3"}), ids());
    EXPECT_EQ("c1", cache_.objectCollectionMap.at("p1"));
    EXPECT_EQ("c2", cache_.objectCollectionMap.at("p3"));
    EXPECT_EQ(cache_.objectMap.size(), cache_.objectCollectionMap.size());
    const auto& read1 = cache_.objectMap.at("p1");
    EXPECT_EQ(media_metadata::MEDIA_SOURCE_LIBRARY, read1.source());
    EXPECT_EQ("one", read1.photo_item().title());
    EXPECT_EQ(10u, read1.photo_item().file_size());
    EXPECT_FALSE(cache_.objectMap.at("p2").photo_item().has_file_size());

    // The same cache is used again: the three photos must be gone, because readHelper resets it
    // before reading.
    ASSERT_EQ(0, readHelper(cache_, root(), MM_CATALOG_MUSIC, kDevice, std::nullopt, std::nullopt, true));
    EXPECT_EQ((std::vector<std::string>{"t1"}), ids());
    EXPECT_EQ("band", cache_.objectMap.at("t1").music_track().artist());

    cache_.reset();
    EXPECT_TRUE(cache_.objectMap.empty());
    EXPECT_TRUE(cache_.objectCollectionMap.empty());
}

TEST_F(MediaMetadataRead, GetCollectionReadsExactlyThatFile) {
    writeCollection("c1", 1, collectionFile({photoEntry("old", "a")}));
    writeCollection("c1", 2, collectionFile({photoEntry("new", "b")}));
    writeCollection("c2", 2, collectionFile({photoEntry("other", "c")}));

    ASSERT_EQ(0, getCollection(cache_, root(), "c1", 2, MM_CATALOG_PHOTO, kDevice, true));
    EXPECT_EQ((std::vector<std::string>{"new"}), ids());
    // The older file is read although timestamp 2 exists. The rule that skips older files compares
    // only files that pass the filters, and here just one does.
    ASSERT_EQ(0, getCollection(cache_, root(), "c1", 1, MM_CATALOG_PHOTO, kDevice, true));
    EXPECT_EQ((std::vector<std::string>{"old"}), ids());
    // No such file: nothing read, which a strict read reports.
    EXPECT_EQ(CCD_ERROR_MM_NO_OBJECTS, getCollection(cache_, root(), "c1", 3, MM_CATALOG_PHOTO, kDevice, true));
    // The relaxed read gives 0 for the same missing file, so its caller has to look at the cache
    // to see that nothing was found.
    EXPECT_EQ(0, getCollection(cache_, root(), "c1", 3, MM_CATALOG_PHOTO, kDevice, false));
    EXPECT_TRUE(ids().empty());
}

// Of several files of one collection, a file is read only when it is newer than every one
// of that collection read before it, in listing order.
TEST_F(MediaMetadataRead, OlderFileOfACollectionListedLaterIsNotRead) {
    writeCollection("c1", 1, collectionFile({photoEntry("from1", "a")}));
    writeCollection("c1", 2, collectionFile({photoEntry("from2", "b")}));
    // The listing order decides the expected result, so the test looks it up first. It relies on
    // readHelper meeting the files of the unchanged directory in the same order.
    std::vector<uint64_t> order;
    for (const auto& e : std::filesystem::directory_iterator(catalogDir())) {
        // The last character of the name is the last hex digit of the timestamp, here 1 or 2.
        order.push_back(e.path().filename().string().back() == '1' ? 1 : 2);
    }
    ASSERT_EQ(0, readAll(true));
    // If the file with timestamp 2 comes first, the other is skipped as older. In the other order
    // both are read, and the newer file adds its object without removing the one from the older
    // file.
    if (order.front() == 2) {
        EXPECT_EQ((std::vector<std::string>{"from2"}), ids());
    } else {
        EXPECT_EQ((std::vector<std::string>{"from1", "from2"}), ids());
    }
}

TEST_F(MediaMetadataRead, SameObjectInTwoFilesKeepsTheOneReadLast) {
    // The two files belong to different collections, so their equal timestamps do not matter:
    // newness is compared within one collection, and both files are read.
    writeCollection("ca", 1, collectionFile({photoEntry("x", "from ca")}));
    writeCollection("cb", 1, collectionFile({photoEntry("x", "from cb")}));
    std::string last;
    for (const auto& e : std::filesystem::directory_iterator(catalogDir())) {
        // Takes the two characters after "m_", which are the whole collection id in these names.
        last = e.path().filename().string().substr(2, 2);
    }
    ASSERT_EQ(0, readAll(true));
    ASSERT_EQ(1u, cache_.objectMap.size());
    // Both maps must name the same winner; the id from one file beside the object from the other
    // would break their pairing.
    EXPECT_EQ(last, cache_.objectCollectionMap.at("x"));
    EXPECT_EQ("from " + last, cache_.objectMap.at("x").photo_item().title());
}

TEST_F(MediaMetadataRead, EmptyCollectionReadsWithoutObjects) {
    // Version 1 and count 0. The explicit length is needed because the second byte is a NUL.
    writeCollection("c1", 1, std::string("\x01\x00", 2));
    EXPECT_EQ(0, readAll(false));
    EXPECT_TRUE(ids().empty());
    // The file itself is valid, but a strict read goes by the objects found, so a catalog of empty
    // collections also counts as having none.
    EXPECT_EQ(CCD_ERROR_MM_NO_OBJECTS, readAll(true));
}

TEST_F(MediaMetadataRead, MissingCatalogIsNotAnError) {
    // A missing directory gives 0 even for a strict read, unlike an existing one without objects.
    EXPECT_EQ(0, readAll(true));
    EXPECT_EQ(0, readAll(false));
    media_metadata::ListCollectionsOutput out;
    // The stale id shows that the output is cleared even when there is no directory to list.
    out.add_collection_id("stale");
    EXPECT_EQ(0, listCollections(root(), MM_CATALOG_PHOTO, kDevice, out));
    EXPECT_EQ(0, out.collection_id_size());
    EXPECT_EQ(0, out.collection_timestamp_size());
}

TEST_F(MediaMetadataRead, OtherFormatVersionIsIgnored) {
    // The 2 is the version written into the header. The entry itself is well formed, so the
    // version alone keeps it from being read.
    writeCollection("c1", 1, collectionFile({photoEntry("p", "a")}, 2));
    mmtest::LogCapture log;
    EXPECT_EQ(0, readAll(false));
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(log.has("format version 2 is not 1.  Ignoring."));
    EXPECT_EQ(0, log.problems());
}

TEST_F(MediaMetadataRead, UnreadableHeadersSkipTheFile) {
    writeCollection("c1", 1, "");                  // no version
    writeCollection("c2", 1, std::string("\x01", 1));  // no count
    // The high bit of 0xff says that another varint byte follows, but the file ends there.
    writeCollection("c3", 1, std::string("\x01\xff", 2));  // count cut inside its varint
    writeCollection("c4", 1, collectionFile({photoEntry("good", "a")}));
    mmtest::LogCapture log;
    // Skipped files do not fail a strict read as long as some object was read.
    EXPECT_EQ(0, readAll(true));
    EXPECT_EQ((std::vector<std::string>{"good"}), ids());
    EXPECT_EQ(1, log.count("Failed to read version in"));
    EXPECT_EQ(2, log.count("Failed to read numEntries in"));
}

// Entries are read up to the first bad one; whatever the file claims, nothing after it.
TEST_F(MediaMetadataRead, StopsAtTheFirstBadEntry) {
    mmtest::Wire noSource;  // a required field missing
    noSource.str(mmtest::cdo::kObjectId, "broken");
    // The arguments after the entries are version 1 and a claimed count of 5, though the file
    // holds three entries.
    writeCollection("c1", 1,
                    collectionFile({photoEntry("first", "a"), noSource.bytes(),
                                    photoEntry("third", "c")},
                                   1, 5));
    mmtest::LogCapture log;
    EXPECT_EQ(0, readAll(true));
    EXPECT_EQ((std::vector<std::string>{"first"}), ids());
    // Entries are numbered from 0, so [1] is the second one, and the total is the count the file
    // claims. The single failure line shows that the third entry was not tried.
    EXPECT_TRUE(log.has("Failed to read entry[1] (of 5)"));
    EXPECT_EQ(1, log.count("Failed to read"));
}

TEST_F(MediaMetadataRead, PhotoWithoutDateTimeIsABadEntry) {
    PhotoSpec noDate = mmtest::photoSpec("nodate", "b");
    // Removing the date makes the entry unparseable. It stands last, so the entry before it is
    // kept.
    noDate.dateTime = std::nullopt;
    writeCollection("c1", 1, collectionFile({photoEntry("ok", "a"), photoEntry(noDate)}));
    EXPECT_EQ(0, readAll(true));
    EXPECT_EQ((std::vector<std::string>{"ok"}), ids());
}

TEST_F(MediaMetadataRead, HugeCountEndsAtTheEndOfTheStream) {
    // The claimed count is the largest 64-bit value. After the one real entry the next size cannot
    // be read, and that ends the loop; the count must not be used to reserve memory or to keep
    // trying.
    writeCollection("c1", 1, collectionFile({photoEntry("only", "a")}, 1, UINT64_MAX));
    mmtest::LogCapture log;
    EXPECT_EQ(0, readAll(true));
    EXPECT_EQ((std::vector<std::string>{"only"}), ids());
    EXPECT_EQ(1, log.count("Failed to read size of entry[1] (of 18446744073709551615)"));
    EXPECT_EQ(1, log.count("Failed to read"));
}

TEST_F(MediaMetadataRead, EntrySizeBeyondTheFileOrShorterThanTheMessageFails) {
    const std::string good = photoEntry("good", "a");
    const std::string next = photoEntry("next", "b");
    // The second entry claims more bytes than are left.
    writeCollection("c1", 1, mmtest::varint(1) + mmtest::varint(2) + mmtest::varint(good.size()) + good +
                                 mmtest::varint(next.size() + 100) + next);
    // An entry size that cuts the message short.
    writeCollection("c2", 1, mmtest::varint(1) + mmtest::varint(1) + mmtest::varint(next.size() - 3) + next);
    // Strict gives 0 because "good" was read from c1 before its second entry failed; c2 adds
    // nothing.
    EXPECT_EQ(0, readAll(true));
    EXPECT_EQ((std::vector<std::string>{"good"}), ids());
}

// At most 64 MiB are read from one file.
TEST_F(MediaMetadataRead, ReadsAtMost64MiBOfAFile) {
    // 33 MiB each: the first entry fits below 64 MiB, while both together need 66 MiB. The size of
    // the second entry still lies within the limit, so the failure comes when its message is
    // parsed and not when its size is read.
    const std::string big(33u << 20, 'b');
    const std::string first = photoEntry("first", big);
    const std::string second = photoEntry("second", big);
    writeCollection("c1", 1, collectionFile({first, second}));
    mmtest::LogCapture log(false);
    EXPECT_EQ(0, readAll(true));
    EXPECT_EQ((std::vector<std::string>{"first"}), ids());
    EXPECT_TRUE(log.has("Failed to read entry[1] (of 2)"));
}

TEST_F(MediaMetadataRead, SkipsEntriesThatAreNotCollectionFiles) {
    writeCollection("c1", 1, collectionFile({photoEntry("good", "a")}));
    writeBytes(catalogDir() + "/notes.txt", "x");
    // The content is a valid collection, so only the name can keep it out: nothing separates an id
    // from a timestamp after "m_".
    writeBytes(catalogDir() + "/m_bad", collectionFile({photoEntry("bad", "b")}));
    // This name parses as a collection file, but it belongs to a directory. The strict read must
    // pass over it and not report an open failure.
    std::filesystem::create_directories(catalogDir() + "/m_dir_0000000000000001");
    mmtest::LogCapture log;
    EXPECT_EQ(0, readAll(true));
    EXPECT_EQ((std::vector<std::string>{"good"}), ids());
    EXPECT_TRUE(log.has("Parse filename error: m_bad, -2"));
    // A wrong prefix is passed over without the parse error line that m_bad gets.
    EXPECT_FALSE(log.has("notes.txt, "));
}

// As root the file modes do not stop an open, so the descriptor table is made full: the
// listing takes the last free descriptor, and the collection file cannot be opened.
TEST_F(MediaMetadataRead, OpenFailureStopsOnlyAStrictRead) {
    writeCollection("c1", 1, collectionFile({photoEntry("p", "a")}));
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    const int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    // The log capture's file must be open before the limit is lowered.
    mmtest::LogCapture log;
    // dup returns the lowest free descriptor, so all below it are in use. The limit is one above
    // the highest number allowed, and setting it to this number plus one leaves exactly one
    // descriptor to open.
    const int lowest = dup(0);
    close(lowest);
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest) + 1;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    // Results are only stored while the limit is low and are checked after it is restored, so that
    // a failed check cannot leave the process short of descriptors.
    const int strictRc = readAll(true);
    const int relaxedRc = readAll(false);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

    EXPECT_EQ(UTIL_ERR_FOPEN, strictRc);
    EXPECT_EQ(0, relaxedRc);
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(1, log.count("Can't open"));
    EXPECT_EQ(1, log.count("open(")) << "only the strict read logs the open failure";
}

TEST_F(MediaMetadataRead, ListsEachCollectionOnceWithItsNewestTimestamp) {
    // Empty files are enough, because listing uses only the names; reading the same files would
    // fail at the version.
    writeCollection("c1", 1, "");
    writeCollection("c1", 2, "");
    writeCollection("b0", 0xabc, "");
    writeCollection("", 3, "");
    writeBytes(catalogDir() + "/m_a_b_0000000000000001", "");
    writeBytes(catalogDir() + "/readme", "");
    std::filesystem::create_directories(catalogDir() + "/m_d_0000000000000009");
    mmtest::LogCapture log;
    media_metadata::ListCollectionsOutput out;
    ASSERT_EQ(0, listCollections(root(), MM_CATALOG_PHOTO, kDevice, out));
    ASSERT_EQ(3, out.collection_id_size());
    ASSERT_EQ(3, out.collection_timestamp_size());
    // The ids come in byte order, with the empty one first. Ids and timestamps are two parallel
    // lists, so an index must refer to the same collection in both.
    EXPECT_EQ("", out.collection_id(0));
    EXPECT_EQ(3u, out.collection_timestamp(0));
    EXPECT_EQ("b0", out.collection_id(1));
    EXPECT_EQ(0xabcu, out.collection_timestamp(1));
    EXPECT_EQ("c1", out.collection_id(2));
    // The two files of c1 give one entry with the larger timestamp. The directory named like a
    // collection file adds none, which keeps the size at 3.
    EXPECT_EQ(2u, out.collection_timestamp(2));
    EXPECT_TRUE(log.has("Parse filename error: m_a_b_0000000000000001, -3"));
}

TEST_F(MediaMetadataRead, ListingErrorOtherThanMissingIsReturned) {
    // A regular file where the catalog directory should be.
    writeBytes(catalogDir(), "not a directory");
    mmtest::LogCapture log;
    media_metadata::ListCollectionsOutput out;
    EXPECT_EQ(VPL_ERR_NOTDIR, listCollections(root(), MM_CATALOG_PHOTO, kDevice, out));
    // Even a relaxed read returns this error: leniency covers single files that cannot be opened,
    // not the listing as a whole.
    EXPECT_EQ(VPL_ERR_NOTDIR, readAll(false));
    EXPECT_EQ(2, log.count("Error opening ("));
}

}  // namespace
