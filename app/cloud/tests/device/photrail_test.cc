// The Photrail download folder read and deleted over real files: layout, order, dates
// (real JPEG and PNG files with and without Exif), sizes, and deletes kept inside CR_DOWN.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "cloud/QXCCDICommander.h"
#include "cloud/QXPhotrail.h"
#include "foundation/NSFileManager.h"
#include "imageio/ImageIO.h"
#include "test_support.h"

namespace {

// Each call encodes the same picture, and the tests lean on that: they compare sizes and file
// contents against a fresh jpeg(). A failed encoding comes back as an empty string.
std::string jpeg(const NSDictionary& metadata = {}) {
    auto image = CGImageCreateFilled(8, 6, 0xff336699);
    auto bytes = ImageIO_EncodeJPEG(image, 0.8, metadata);
    return bytes.value_or("");
}

// Takes no metadata, so a date for this picture can come from its file name alone.
std::string png() {
    auto bytes = ImageIO_EncodePNG(CGImageCreateFilled(4, 4, 0xff00ff00));
    return bytes.value_or("");
}

class PhotrailTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir(down_.c_str(), 0700), 0); }
    // Makes the parent folders first; for "x.jpg" the parent is down_ itself. A failed write ends
    // only put(), with the test already marked as failed.
    void put(const std::string& relative, const std::string& bytes) {
        const std::string path = down_ + "/" + relative;
        NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(
            path.substr(0, path.rfind('/')), true, nullptr);
        ASSERT_TRUE(zqe_test::WriteFile(path, bytes));
    }
    std::vector<QXPhotoPtr> read() {
        std::vector<QXPhotoPtr> list;
        QXPhotrailReadFolder(down_, list);
        return list;
    }

    zqe_test::TempDir tmp_{"photrail"};
    // Must stay below tmp_: members are initialised in declaration order, and this one calls
    // tmp_.sub().
    const std::string down_ = tmp_.sub("CR_DOWN");
};

TEST_F(PhotrailTest, ListsFilesOfFirstLevelFoldersSortedByTitle) {
    put("a/2.jpg", jpeg());
    put("a/1.jpg", "not an image");
    put(".hidden/0.jpg", jpeg());
    put("x.jpg", jpeg());
    put("b/A.JPG", jpeg());
    put("c/1.jpg", "same title, other folder");

    // The list starts with one blank record, so the expected size is 5: that record, two files of
    // a/, one of b/ and one of c/. The hidden folder and the plain x.jpg add nothing.
    std::vector<QXPhotoPtr> list{std::make_shared<QXPhoto>()};
    EXPECT_TRUE(QXPhotrailReadFolder(down_, list)) << "a plain file of the first level is no unread folder";
    ASSERT_EQ(list.size(), 5u) << "appended after what the list held";
    EXPECT_FALSE(list[0]->title);
    std::vector<std::string> titles;
    for (size_t i = 1; i < list.size(); ++i) titles.push_back(*list[i]->title);
    EXPECT_EQ(titles, (std::vector<std::string>{"1.jpg", "1.jpg", "2.jpg", "A.JPG"}));
    // The two "1.jpg" records tie on title, so only their ids are compared, not which folder comes
    // first.
    EXPECT_NE(*list[1]->id, *list[2]->id);

    // Index 0 is the blank record and 1 and 2 are the "1.jpg" pair, which puts a/2.jpg at 3.
    const QXPhotoPtr two = list[3];
    EXPECT_EQ(two->id, down_ + "/a/2.jpg");
    EXPECT_EQ(two->url, down_ + "/a/2.jpg");
    EXPECT_EQ(two->thumbnailUrl, down_ + "/a/2.jpg");
    EXPECT_EQ(two->albumName, "Photrail");
    EXPECT_EQ(two->index, 1) << "its place in the listing of a/";
    // Totals count one first-level folder, not the whole download folder: a/ holds two files, b/
    // below holds one.
    EXPECT_EQ(two->albumTotalCount, 2u);
    EXPECT_EQ(two->albumTotalSize, 0u);
    EXPECT_EQ(two->fileSize, jpeg().size());
    EXPECT_EQ(two->fileFormat, "jpg");
    EXPECT_EQ(two->dateTimeUpdate, 0u);
    EXPECT_FALSE(two->albumID);
    EXPECT_FALSE(two->dimension);
    EXPECT_FALSE(two->collection_id);
    EXPECT_FALSE(two->orientation);
    EXPECT_EQ(list[4]->fileFormat, "JPG");
    EXPECT_EQ(list[4]->albumTotalCount, 1u);

    // No download folder: nothing added.
    std::vector<QXPhotoPtr> none;
    EXPECT_FALSE(QXPhotrailReadFolder(tmp_.sub("missing"), none)) << "nothing read is no whole listing";
    EXPECT_TRUE(none.empty());
}

TEST_F(PhotrailTest, DatesComeFromExifThenTiffThenTheName) {
    struct Row {
        std::string name;
        std::string bytes;
        uint64_t date;
    };
    // Holds three different dates, so the result shows which field was read: the digitized one of
    // 2014, not the original of 2001 or the TIFF one of 2010.
    const NSDictionary both{{kCGImagePropertyExifDictionary,
                             NSDictionary{{kCGImagePropertyExifDateTimeDigitized, "2014:05:06 07:08:09"},
                                          {kCGImagePropertyExifDateTimeOriginal, "2001:01:01 01:01:01"}}},
                            {kCGImagePropertyTIFFDictionary, NSDictionary{{kCGImagePropertyTIFFDateTime, "2010:10:10 10:10:10"}}}};
    const NSDictionary tiffOnly{
        {kCGImagePropertyTIFFDictionary, NSDictionary{{kCGImagePropertyTIFFDateTime, "2011:02:03 04:05:06"}}}};
    // A date is a plain number made of its digits, "2014:05:06 07:08:09" giving 20140506070809. In
    // names the underscore drops out before the number is read, reading stops at the first other
    // character that is no digit ("123abc" gives 123), and a number too large for 64 bits ends at
    // UINT64_MAX.
    const std::vector<Row> rows = {
        {"19990101_000000.jpg", jpeg(both), 20140506070809u},      // Exif digitized wins over TIFF and name
        {"19990101_000000b.jpg", jpeg(tiffOnly), 20110203040506u}, // TIFF when no Exif date
        {"20130102_030405.png", png(), 20130102030405u},           // no Exif: the name's digits
        {"20120304_050607.jpg", "not an image", 20120304050607u},
        {"IMG_0001.jpg", jpeg(), 0u},                              // a name beginning with a letter
        {"0777.jpg", "x", 0777u},                                  // a leading 0 reads octal
        {"0x1F_2.jpg", "x", 0x1F2u},                               // a leading 0x reads hexadecimal
        {"123abc.jpg", "x", 123u},
        {"99999999999999999999999.jpg", "x", UINT64_MAX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.bytes.empty());
        put("d/" + row.name, row.bytes);
        EXPECT_EQ(QXPhotrailDateOfFile(down_ + "/d/" + row.name), row.date);
    }
    // The listing must carry the same date that the direct call gave.
    for (const QXPhotoPtr& p : read())
        if (*p->title == "20130102_030405.png") {
            EXPECT_EQ(p->dateTime, 20130102030405u);
        }
}

TEST_F(PhotrailTest, SizesBeyond32BitsAreKeptWhole) {
    put("big/20200101_000000.mov", "");
    const std::string path = down_ + "/big/20200101_000000.mov";
    // 5368709127 bytes; cut to 32 bits it would read 1073741831.
    const uint64_t size = (5ull << 30) + 7;  // sparse: no disk space taken
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const auto list = read();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->fileSize, size);
    EXPECT_EQ(list[0]->dateTime, 20200101000000u) << "dated by name, not read whole";
}

TEST_F(PhotrailTest, DeleteRemovesOnlyFilesInsideTheDownloadFolder) {
    put("a/1.jpg", jpeg());
    const std::string outside = tmp_.sub("outside.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(outside, "user's photo"));
    // The link's own path lies inside the download folder while its target does not, so comparing
    // path prefixes alone would let it through.
    ASSERT_EQ(::symlink(outside.c_str(), (down_ + "/a/link.jpg").c_str()), 0);

    auto record = [](const std::string& url, const std::string& thumb, const char* album = "Photrail") {
        auto p = std::make_shared<QXPhoto>();
        p->albumName = album;
        p->url = url;
        p->thumbnailUrl = thumb;
        return p;
    };
    struct Row {
        const char* what;
        QXPhotoPtr photo;
    };
    // Both addresses of a record have to pass before anything is removed. In the last row the url
    // is a good one, and a/1.jpg must still be there afterwards.
    const std::vector<Row> refused = {
        {"no record", nullptr},
        {"another album", record(down_ + "/a/1.jpg", down_ + "/a/1.jpg", "Holiday")},
        {"a media-server album called Photrail naming a file elsewhere", record(outside, outside)},
        {"a path climbing out", record(down_ + "/a/../../outside.jpg", "")},
        {"a link inside pointing out", record(down_ + "/a/link.jpg", "")},
        {"the folder itself", record(down_, "")},
        {"a folder inside", record(down_ + "/a", "")},
        {"a good address beside a bad thumbnail", record(down_ + "/a/1.jpg", outside)},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(QXPhotrailDeleteItem(row.photo, down_), QX_ERROR_REQUIRED_MISSING);
        EXPECT_EQ(zqe_test::ReadFile(outside), "user's photo");
        EXPECT_EQ(zqe_test::ReadFile(down_ + "/a/1.jpg"), jpeg());
    }

    const auto list = read();
    QXPhotoPtr one;
    for (const auto& p : list)
        if (*p->title == "1.jpg") one = p;
    ASSERT_TRUE(one);
    EXPECT_EQ(QXPhotrailDeleteItem(one, down_), 0);
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(down_ + "/a/1.jpg"));
    // Deleting is repeatable: the same record gives 0 again once its file no longer exists.
    EXPECT_EQ(QXPhotrailDeleteItem(one, down_), 0) << "a file already gone";
    EXPECT_EQ(zqe_test::ReadFile(outside), "user's photo");
}

}  // namespace
