// The photo handler's tables (ids, size and date texts, orientations, counts), the detail
// text, and temporary image files written into a real temporary folder: upright pixels,
// PNG or JPEG by the title's extension, names that never leave the folder.
#include <gtest/gtest.h>

#include <dirent.h>

#include "cloud/QXFilePathManager.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "imageio/ImageIO.h"
#include "photos/QXPPhotoHandler.h"
#include "test_support.h"

namespace {

// Checks the photo handler's conversions against tables of cases, then the files it writes under
// the temporary folder. The conversions depend on little beyond their arguments; the system time
// zone and the rotation lookup are process-wide, so the tests that set them put them back. The
// file tests point the temporary directory at a folder or a small disk of their own and save
// through one method, which turns a title into a path. That method returns the path even when
// nothing was written, so the tests look at the file itself and not just at the returned name.
TEST(PhotoHandler, DerivedIds) {
    QXPPhoto photo;
    photo.setObjectID("p1");
    photo.setAlbumObjectId("a1");
    EXPECT_EQ(QXPPhotoHandler::setDownloadObjectId(photo), "p1,a1");
    // The joined id is cut at commas: the first part is the photo, the second the album, and a
    // third is dropped, so "a,b,c" gives a and b. Without a comma there is no album at all, while
    // "a," has an empty one.
    struct Case {
        std::optional<std::string> text, photoId, albumId;
    } cases[] = {
        {"a,b", "a", "b"}, {"abc", "abc", std::nullopt}, {"a,b,c", "a", "b"}, {",b", "", "b"}, {"a,", "a", ""},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string name = c.text.value_or("(nothing)");
        EXPECT_EQ(QXPPhotoHandler::getDownloadPhotoObjectId(c.text), c.photoId) << name;
        EXPECT_EQ(QXPPhotoHandler::getDownloadAlbumObjectId(c.text), c.albumId) << name;
    }
    EXPECT_EQ(QXPPhotoHandler::getThumbnailObjectId("x"), "thumbnail-x");
    EXPECT_EQ(QXPPhotoHandler::getCacheObjectId("x"), "cache-x");
    // A prefix counts only at the very start and with its dash, so "mythumbnail-1" and a bare
    // "thumbnail" are both refused.
    struct Prefix {
        const char* text;
        bool thumbnail, cache;
    } prefixes[] = {{"thumbnail-1", true, false}, {"cache-1", false, true}, {"mythumbnail-1", false, false},
                    {"xcache-1", false, false},   {"thumbnail", false, false}, {"", false, false}};
    for (const Prefix& p : prefixes) {
        EXPECT_EQ(QXPPhotoHandler::isThumbnailPhotoObject(p.text), p.thumbnail) << p.text;
        EXPECT_EQ(QXPPhotoHandler::isCachePhotoObject(p.text), p.cache) << p.text;
        EXPECT_EQ(QXPPhotoHandler::isThumbnailOrCachePhotoObject(p.text), p.thumbnail || p.cache) << p.text;
    }
}

TEST(PhotoHandler, SizeTexts) {
    // Sizes up to and including 1048576 bytes are told in KB, larger ones in MB, rounded to the
    // nearest whole number: 1536 / 1024 = 1.5 becomes 2 KB, and 5000000000 / 1048576 = 4768.4
    // becomes 4768 MB. A negative size keeps its sign.
    struct Case {
        int64_t bytes;
        const char* text;
    } cases[] = {{0, "0 KB"},           {1536, "2 KB"},          {1048576, "1024 KB"}, {1048577, "1 MB"},
                 {1572864, "2 MB"},     {10485760, "10 MB"},     {-2048, "-2 KB"},     {5000000000ll, "4768 MB"}};
    for (const Case& c : cases) EXPECT_EQ(QXPPhotoHandler::getFileSize(c.bytes), c.text) << c.bytes;
}

TEST(PhotoHandler, DateTexts) {
    // The texts are in local time, so the zone is fixed to keep the expected hours the same on all
    // machines. The date below is 20:37 UTC, one hour behind Berlin in December.
    NSTimeZone_SetSystemTimeZoneName("Europe/Berlin");
    const NSDate date = NSDate::dateWithTimeIntervalSince1970(1386967020.0);  // 21:37 in Berlin
    EXPECT_EQ(QXPPhotoHandler::getFormatDateString(NSValueBox(date)), "2013/12/13 PM 09:37:00");
    EXPECT_EQ(QXPPhotoHandler::getFormatDateString(NSValueBox("2013:12:13 09:05:01")), "2013/12/13 AM 09:05:01");
    // Text is accepted in the Exif form, with colons in the date. The same date with dashes gives
    // nothing, as do a number and an empty box.
    EXPECT_EQ(QXPPhotoHandler::getFormatDateString(NSValueBox("2013-12-13 09:05:01")), std::nullopt);
    EXPECT_EQ(QXPPhotoHandler::getFormatDateString(NSValueBox(42)), std::nullopt);
    EXPECT_EQ(QXPPhotoHandler::getFormatDateString(NSValueBox()), std::nullopt);

    QXPPhoto photo;
    photo.setType(QXPPhotoTypePhotrail);
    photo.setTitle("IMG_9.JPG");
    photo.setDimensions("640 x 480");
    photo.setFileSize(1572864);
    photo.setDateTime(date);
    // The detail text leaves off the seconds that getFormatDateString shows; the size is rounded
    // in the same way, 1.5 MB to 2 MB.
    EXPECT_EQ(QXPPhotoHandler::photoDetailMessage(photo),
              "Photo name: IMG_9.JPG\nResolution: 640 x 480 pixels\nFile size: 2 MB\nDate & time: 2013/12/13 PM 09:37");
    // The checks above are all EXPECTs, which carry on after a failure, so the zone is put back in
    // either case.
    NSTimeZone_SetSystemTimeZoneName("");
}

TEST(PhotoHandler, Orientations) {
    // The index is the Exif value and the entry the expected code: Exif 6 gives 3 and Exif 8 gives
    // 2. Exif defines 1 to 8, and the values on either side, 0 and 9, give 0 just as 1 does.
    const int32_t exif[] = {0, 0, 4, 1, 5, 6, 3, 7, 2, 0};  // Exif 0..9
    for (int i = 0; i <= 9; ++i) EXPECT_EQ(QXPPhotoHandler::getCloudImageOrientation(i), exif[i]) << i;

    // Rows: the decoded code; columns: the user's rotation 0, 1, 2, 3, 7.
    struct Row {
        // Decoded codes 1, 2 and 3 are combined with the user's rotation: 1 with 1 cancels to 0,
        // and so does 3 with 2. For 0 and 6 the user's rotation comes back unchanged. In the
        // combined rows a rotation of 7 ends where 3 does.
        int32_t decoded;
        int32_t expected[5];
    } rows[] = {{1, {1, 0, 3, 2, 2}}, {2, {2, 3, 1, 0, 0}}, {3, {3, 2, 0, 1, 1}}, {0, {0, 1, 2, 3, 7}}, {6, {0, 1, 2, 3, 7}}};
    const int32_t rotations[] = {0, 1, 2, 3, 7};
    for (const Row& r : rows) {
        for (int c = 0; c < 5; ++c) {
            // The user's rotation comes from this lookup and not from the photo, so it is replaced
            // before each conversion.
            QXPSetRotationLookup([&](const QXPPhoto&) { return rotations[c]; });
            QXPPhoto photo;
            photo.setType(QXPPhotoTypePhotrail);
            EXPECT_EQ(QXPPhotoHandler::mappingPhotrailPhotoOrientation_qxpPhoto(r.decoded, photo), r.expected[c])
                << r.decoded << " / " << rotations[c];
        }
    }
    // The lookup refers to locals of this test, so it must be gone before they are.
    QXPSetRotationLookup(nullptr);
}

TEST(PhotoHandler, CountsAndDeletable) {
    auto make = [](int32_t type, const char* format) {
        auto p = std::make_shared<QXPPhoto>();
        p->setType(type);
        p->setFileFormat(format);
        // The two library types get an asset behind them, whose video flag agrees with the type.
        if (type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeAssetsVideo) {
            ALAssetRecord r;
            r.video = type == QXPPhotoTypeAssetsVideo;
            r.path = std::string("/l/x.") + format;
            p->setAsset(std::make_shared<ALAsset>(r));
        }
        return p;
    };
    std::vector<QXPPhotoPtr> list = {make(1, "JPG"), make(2, "MOV"), make(3, "JPG"), make(3, "MPO"),
                                     make(4, "MOV"), make(5, "PNG"), nullptr};
    // The list ends in a null entry, which the count has to get past.
    EXPECT_EQ(QXPPhotoHandler::getPhotosCount(list), 3);
    const bool deletable[] = {false, false, true, true, true, true};
    // Stops at six because the seventh entry is null and would be dereferenced. Types 1 and 2
    // cannot be deleted; 3, 4 and 5 can.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(QXPPhotoHandler::checkCanDeletable(*list[i]), deletable[i]) << i;

    // Without a string table the keys stand as they are.
    EXPECT_EQ(QXPPhotoHandler::getAlbumDescription_videos(1, 1), "STRING_COUNT_PHOTO, STRING_COUNT_VIDEO");
    EXPECT_EQ(QXPPhotoHandler::getAlbumDescription_videos(2, 3), "STRING_COUNT_PHOTOS, STRING_COUNT_VIDEOS");
    // A count of zero drops its part and the comma, as long as the other part is there.
    EXPECT_EQ(QXPPhotoHandler::getAlbumDescription_videos(0, 2), "STRING_COUNT_VIDEOS");
    // None is counted in the plural.
    EXPECT_EQ(QXPPhotoHandler::getAlbumDescription_videos(0, 0), "STRING_COUNT_PHOTOS");
    // A negative count is treated as none.
    EXPECT_EQ(QXPPhotoHandler::getAlbumDescription_videos(-1, 0), "STRING_COUNT_PHOTOS");

    // The text is taken as not yet escaped: the space and the lone percent sign are both encoded.
    EXPECT_EQ(QXPPhotoHandler::getEncodingURL(std::string("http://h/a b%"))->absoluteString(), "http://h/a%20b%25");
    EXPECT_EQ(QXPPhotoHandler::getEncodingURL(std::nullopt), std::nullopt);
    EXPECT_EQ(QXPPhotoHandler::getFileURL(std::string("/tmp/x y"))->path(), "/tmp/x y");
}

class TemporaryFile : public ::testing::Test {
protected:
    void SetUp() override { NSSandbox_SetTemporaryDirectory(tmp_.path()); }
    void TearDown() override { NSSandbox_SetTemporaryDirectory(""); }
    // The names in the copies folder, without the two dot entries. A folder that cannot be opened
    // gives an empty list, and the null handle is neither read nor closed.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(copies().c_str());
        while (dirent* e = d ? ::readdir(d) : nullptr) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        if (d) ::closedir(d);
        return names;
    }
    std::string folder() const { return NSString::stringByAppendingPathComponent(NSTemporaryDirectory(), ""); }
    // Copies named from titles have a folder of their own in the temporary folder.
    std::string copies() const { return tmp_ / "copies"; }
    std::string copy(const std::string& name) const { return copies() + "/" + name; }
    zqe_test::TempDir tmp_{"photo_tmpfile"};
};

// Red sits in bits 16 to 23 and blue in bits 0 to 7. The limits are loose because JPEG does not
// keep colours exactly.
bool isRed(uint32_t argb) { return ((argb >> 16) & 0xFF) > 180 && (argb & 0xFF) < 80; }
bool isBlue(uint32_t argb) { return (argb & 0xFF) > 180 && ((argb >> 16) & 0xFF) < 80; }

// Stored 16 x 8, the left half red, with Exif orientation 6 (shown turned a quarter
// right): upright it is 8 x 16 with the top half red.
std::string quarterTurnJpeg() {
    auto image = CGImageCreateFilled(16, 8, 0xff0000ff);
    for (int y = 0; y < 8; ++y) {
        // Each call returns a new image, so the result is carried on from pixel to pixel.
        for (int x = 0; x < 8; ++x) image = CGImageCreateCopyWithPixel(image, x, y, 0xffff0000);
    }
    return ImageIO_EncodeJPEG(image, 1.0, NSDictionary{{kCGImagePropertyOrientation, 6}}).value_or("");
}

TEST_F(TemporaryFile, PhotoIsWrittenUprightAsPngOrJpeg) {
    const std::string data = quarterTurnJpeg();
    // The extension is matched with its case: ".PNG" gives a PNG, while ".png" gives JPEG data
    // under that name.
    struct Case {
        const char* title;
        const char* type;
    } cases[] = {{"IMG_1.PNG", kUTTypePNG}, {"IMG_1.png", kUTTypeJPEG}, {"IMG_1.JPG", kUTTypeJPEG}};
    for (const Case& c : cases) {
        const std::string path = QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(data, c.title, true);
        EXPECT_EQ(path, copy(c.title));
        auto source = CGImageSourceCreateWithURL(path);
        ASSERT_NE(source, nullptr) << c.title;
        EXPECT_EQ(CGImageSourceGetType(source), c.type) << c.title;
        // The turn is now in the pixels, so the tag must say 1; a 6 left behind would make a
        // viewer turn the picture a second time.
        EXPECT_EQ(CGImageSourceCopyPropertiesAtIndex(source, 0)[kCGImagePropertyOrientation].intValue(), 1) << c.title;
        auto image = CGImageSourceCreateImageAtIndex(source, 0);
        ASSERT_NE(image, nullptr) << c.title;
        EXPECT_EQ(image->width(), 8) << c.title;
        EXPECT_EQ(image->height(), 16) << c.title;
        // Rows 2 and 13 lie well inside the two halves, away from the border at row 8 where JPEG
        // blends the colours.
        EXPECT_TRUE(isRed(image->pixelAt(4, 2))) << c.title << std::hex << image->pixelAt(4, 2);
        EXPECT_TRUE(isBlue(image->pixelAt(4, 13))) << c.title << std::hex << image->pixelAt(4, 13);
    }
}

TEST_F(TemporaryFile, NamesStayInTheTemporaryFolder) {
    const std::string bytes = "not an image, kept as it is";
    // Just the last part of the title is used, so the steps upwards are lost. With false for
    // isPhoto the bytes are not decoded, and text can stand in for a picture.
    EXPECT_EQ(QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(bytes, "../../x.jpg", false), copy("x.jpg"));
    EXPECT_EQ(zqe_test::ReadFile(copy("x.jpg")), bytes);
    EXPECT_EQ(QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(bytes, "a/b/c.jpg", false), copy("c.jpg"));

    // Nothing safe left of the title: a generated name, directly in the folder.
    std::vector<std::string> generated;
    for (const char* title : {"..", "/", "", "."}) {
        const std::string path = QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(bytes, title, false);
        EXPECT_EQ(NSString::stringByDeletingLastPathComponent(path), copies()) << title;
        EXPECT_NE(NSString::lastPathComponent(path), "_") << title;
        EXPECT_EQ(zqe_test::ReadFile(path), bytes) << title;
        generated.push_back(path);
    }
    EXPECT_NE(generated[0], generated[1]);
    for (const std::string& name : entries()) {
        bool isDirectory = false;
        NSFileManager::defaultManager().fileExistsAtPath_isDirectory(copy(name), &isDirectory);
        EXPECT_FALSE(isDirectory) << name << ": no folder is made";
    }
    // x.jpg, c.jpg and the four generated names. Two equal names would have replaced one another
    // and left fewer files, so this also shows that the four differ.
    EXPECT_EQ(entries().size(), 6u);
}

TEST_F(TemporaryFile, UndecodablePhotoWritesNothingAndReplacesNothingElse) {
    ASSERT_FALSE(QXFilePathManager::getCopiesDirectory().empty());
    ASSERT_TRUE(zqe_test::WriteFile(copy("old.jpg"), "old"));
    // With true the data has to be decoded first, which fails here. The path still comes back, so
    // a caller learns of the failure only from the missing file.
    const std::string path = QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto("garbage", "bad.jpg", true);
    EXPECT_EQ(path, copy("bad.jpg"));
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(path));
    // A second write of a name replaces the file whole.
    QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto("one", "old.jpg", false);
    EXPECT_EQ(zqe_test::ReadFile(copy("old.jpg")), "one");
}

// On a full disk no copy can be written, and an earlier copy of the same name (another
// photo of that title, or this one before it was turned) must not be left to pass for
// this one: the share and the cast take whatever file the path names.
class TemporaryFileOnAFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        disk_ = zqe_test::SmallDisk::Mount(1u << 20, &why);
        // Where no small disk can be mounted the test is skipped with the reason, not failed.
        if (!disk_) GTEST_SKIP() << why;
        NSSandbox_SetTemporaryDirectory(disk_->root());
    }
    void TearDown() override { NSSandbox_SetTemporaryDirectory(""); }
    // Destroyed with the fixture, after TearDown has pointed the temporary directory elsewhere.
    std::unique_ptr<zqe_test::SmallDisk> disk_;
};

TEST_F(TemporaryFileOnAFullDisk, AFailedWriteLeavesNoEarlierFileOfThatName) {
    zqe_test::SmallDisk* disk = disk_.get();
    const std::string photo = quarterTurnJpeg();
    // The three ways of writing: JPEG, PNG, and bytes passed through unchanged.
    struct Case {
        const char* title;
        bool isPhoto;
    } cases[] = {{"IMG_1.JPG", true}, {"IMG_1.PNG", true}, {"clip.mov", false}};
    for (const Case& c : cases) {
        const std::string earlier = QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(photo, c.title, c.isPhoto);
        ASSERT_TRUE(NSFileManager::defaultManager().fileExistsAtPath(earlier)) << c.title;
        ASSERT_TRUE(disk->Fill(0));
        // Bytes after the end of a JPEG do not alter its picture, so the data differs from the
        // earlier copy while it is the disk that makes the write fail.
        const std::string path = QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(photo + "another", c.title, c.isPhoto);
        EXPECT_EQ(path, earlier) << c.title;
        EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(path)) << c.title << ": the earlier copy stayed";
        disk->Free();
        // Writing the same title again shows that the failed attempt left nothing in the way, and
        // the freed space lets the next case start with room.
        EXPECT_EQ(QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(photo, c.title, c.isPhoto), earlier);
        EXPECT_TRUE(NSFileManager::defaultManager().fileExistsAtPath(earlier)) << c.title << ": room again, written";
    }
}

}  // namespace
