// The photo library on a temporary folder: enumeration, stable URLs, reads, change
// notices, refused access and saves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "assets/ALAssetsLibrary.h"
#include "dispatch/clock.h"
#include "foundation/NSNotificationCenter.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zqe_test::TempDir;

// The temporary stream is destroyed at the end of the statement, so the bytes are written out
// before the caller goes on to set times or scan the folder.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Most significant byte first, as AssetVideoDuration reads box sizes: 600 becomes 00 00 02 58.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A QuickTime file of exactly `total` bytes: ftyp, moov with a version-0 movie header
// (timescale 600, duration 1200: 2 s), then mdat padding.
std::string movie(size_t total) {
    std::string ftyp = be32(20) + "ftypqt  " + be32(0) + "qt  ";
    // Version and flags, two times, then timescale at offset 12 and duration at 16, where the
    // version-0 branch of AssetVideoDuration looks. The 80 zero bytes bring the body to 100, well
    // past the 32 it reads.
    std::string mvhdBody = std::string(4, '\0') + be32(0) + be32(0) + be32(600) + be32(1200) + std::string(80, '\0');
    std::string mvhd = be32(8 + mvhdBody.size()) + "mvhd" + mvhdBody;
    std::string moov = be32(8 + mvhd.size()) + "moov" + mvhd;
    std::string head = ftyp + moov;
    // The head is 20 bytes of ftyp and 116 of moov, so for 40000 the mdat box is 39864 long with
    // 39856 bytes of 'v'. A total under 144 would wrap the subtraction.
    return head + be32(total - head.size()) + "mdat" + std::string(total - head.size() - 8, 'v');
}

// The date goes in as given, which lets a test plant a malformed one. Both optionals are
// dereferenced unchecked, so the encoder has to succeed.
std::string jpeg(int w, int h, const std::string& date) {
    std::optional<std::string> j = ImageIO_EncodeJPEG(CGImageCreateFilled(w, h, 0xff4080c0), 0.9);
    return *ImageIO_WriteExifDates(*j, date);
}

void setMtime(const std::string& path, time_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Gives each test its own folder with five assets and several files that must not show up, with
// the index database beside the folder rather than in it. Time is virtual: the change notice's
// quiet period passes by Clock::advance.
class AssetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::useVirtual();
        root = dir / "Pictures";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/2013").c_str(), 0755);
        mkdir((root + "/.thumbnails").c_str(), 0755);
        // Capture dates run from January to March 2013 in the order a, b, c; the tests rely on
        // this order, since the index sorts by date and not by name or folder.
        writeFile(root + "/a.jpg", jpeg(40, 30, "2013:01:01 10:00:00"));
        writeFile(root + "/2013/b.JPG", jpeg(30, 40, "2013:02:01 10:00:00"));
        writeFile(root + "/2013/c.jpeg", jpeg(10, 10, "2013:03:01 10:00:00"));
        writeFile(root + "/d.png", *ImageIO_EncodePNG(CGImageCreateFilled(8, 6, 0xff00ff00)));
        writeFile(root + "/e.MOV", movie(40000));
        // The PNG and the movie are dated by file time, so it is set by hand to put them last. The
        // gaps are months wide, so reading Exif dates as local time cannot change the order in any
        // time zone.
        setMtime(root + "/d.png", 1388534400);  // 2014-01-01
        setMtime(root + "/e.MOV", 1420070400);  // 2015-01-01
        // Not assets: hidden folders, other types, folders behind symlinks.
        writeFile(root + "/.thumbnails/x.jpg", jpeg(4, 4, "2013:01:01 00:00:00"));
        writeFile(root + "/notes.txt", "x");
        mkdir((dir / "elsewhere").c_str(), 0755);
        writeFile(dir / "elsewhere/y.jpg", jpeg(4, 4, "2013:01:01 00:00:00"));
        // walk takes file types from lstat, so this link is neither a folder to enter nor a
        // regular file to list.
        symlink((dir / "elsewhere").c_str(), (root + "/link").c_str());
        ALAssetsLibrarySettings s;
        s.libraryRoot = root;
        s.indexPath = dir / "index.sqlite";
        s.changeQuietPeriod = 500ms;
        ALAssetsLibrary_SetSettings(s);
    }
    void TearDown() override {
        // Restores access in case a test took it away; the settling at the end keeps work still
        // queued from running into the next test.
        chmod(root.c_str(), 0755);
        ALAssetsLibrary_SetSettings({});
        ASSERT_TRUE(Clock::settle());
    }

    // Runs a whole enumeration and returns the assets in the order delivered. The expectations on
    // name, type and count hold only for the library SetUp makes. A null group and a null asset
    // are end marks: the first are counted for the caller, the second must come once per group.
    std::vector<std::shared_ptr<ALAsset>> enumerate(const std::shared_ptr<ALAssetsLibrary>& lib, int* groups = nullptr,
                                                    int* ends = nullptr) {
        std::vector<std::shared_ptr<ALAsset>> assets;
        int g = 0, e = 0, assetEnds = 0;
        lib->enumerateGroupsWithTypes_usingBlock_failureBlock(
            ALAssetsGroupSavedPhotos,
            [&](std::shared_ptr<ALAssetsGroup> group, bool*) {
                if (!group) {
                    ++e;
                    return;
                }
                ++g;
                EXPECT_EQ(group->valueForProperty(ALAssetsGroupPropertyName).stringValue(), "Saved Photos");
                EXPECT_EQ(group->valueForProperty(ALAssetsGroupPropertyType).intValue(), 16);
                EXPECT_EQ(group->numberOfAssets(), 5);
                group->enumerateAssetsUsingBlock([&](std::shared_ptr<ALAsset> a, long index, bool*) {
                    if (!a) {
                        EXPECT_EQ(index, static_cast<long>(NSNotFound));
                        ++assetEnds;
                        return;
                    }
                    // The index has to equal the number collected so far, so assets must arrive as
                    // 0, 1, 2 without gaps or repeats.
                    EXPECT_EQ(index, static_cast<long>(assets.size()));
                    assets.push_back(a);
                });
            },
            [&](const NSError& error) { ADD_FAILURE() << "failure " << error.code; });
        // The blocks hold references to the locals above, so everything has to have run before
        // this function reads them and returns.
        EXPECT_TRUE(Clock::settle());
        EXPECT_EQ(assetEnds, g);
        if (groups) *groups = g;
        if (ends) *ends = e;
        return assets;
    }

    TempDir dir{"assets"};
    std::string root;
};

TEST_F(AssetsTest, TemporaryLibraryEnumeratesAsOneGroupOfFiveThenTheEnd) {
    auto lib = ALAssetsLibrary::create();
    EXPECT_EQ(ALAssetsLibrary::authorizationStatus(), ALAuthorizationStatusAuthorized);
    int groups = 0, ends = 0;
    auto assets = enumerate(lib, &groups, &ends);
    EXPECT_EQ(groups, 1);
    EXPECT_EQ(ends, 1);
    ASSERT_EQ(assets.size(), 5u);
    // Date order: the first three by their 2013 capture dates, then 2014 and 2015 by file time.
    const char* names[] = {"a.jpg", "b.JPG", "c.jpeg", "d.png", "e.MOV"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(assets[i]->defaultRepresentation()->filename(), names[i]);
    EXPECT_EQ(assets[0]->valueForProperty(ALAssetPropertyType).stringValue(), ALAssetTypePhoto);
    EXPECT_EQ(assets[4]->valueForProperty(ALAssetPropertyType).stringValue(), ALAssetTypeVideo);
    EXPECT_DOUBLE_EQ(assets[4]->valueForProperty(ALAssetPropertyDuration).doubleValue(), 2.0);
    EXPECT_EQ(assets[1]->defaultRepresentation()->dimensions(), std::make_pair(30, 40));
    std::string url = assets[0]->valueForProperty(ALAssetPropertyAssetURL).stringValue();
    // The URL carries the extension in upper case although the file is a.jpg, and its last 8
    // characters are exactly "&ext=JPG".
    EXPECT_EQ(url.rfind("assets-library://asset/asset.JPG?id=", 0), 0u) << url;
    EXPECT_EQ(url.substr(url.size() - 8), "&ext=JPG");
    ASSERT_NE(assets[0]->aspectRatioThumbnail(), nullptr);
    EXPECT_EQ(assets[0]->thumbnail()->width(), 150);

    // The URL survives a new library object and a rename of the file.
    rename((root + "/a.jpg").c_str(), (root + "/2013/a-moved.jpg").c_str());
    // The rename keeps inode and size, so sync matches the new path to the vanished row and passes
    // its uuid on. The capture date is unchanged too, which is why the picture is still first.
    auto again = enumerate(ALAssetsLibrary::create());
    ASSERT_EQ(again.size(), 5u);
    EXPECT_EQ(again[0]->defaultRepresentation()->filename(), "a-moved.jpg");
    EXPECT_EQ(again[0]->valueForProperty(ALAssetPropertyAssetURL).stringValue(), url);

    std::shared_ptr<ALAsset> found;
    lib->assetForURL_resultBlock_failureBlock(url, [&](std::shared_ptr<ALAsset> a) { found = a; },
                                              [&](const NSError&) { ADD_FAILURE(); });
    int failures = 0;
    NSError failure;
    // An id no row has must reach the failure block once and the result block not at all, while
    // the old URL still finds the moved file.
    lib->assetForURL_resultBlock_failureBlock("assets-library://asset/asset.JPG?id=NOPE&ext=JPG",
                                              [&](std::shared_ptr<ALAsset>) { ADD_FAILURE(); },
                                              [&](const NSError& e) { ++failures; failure = e; });
    ASSERT_TRUE(Clock::settle());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->defaultRepresentation()->filename(), "a-moved.jpg");
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(failure.code, ALAssetsLibraryAssetNotFoundError);
}

TEST_F(AssetsTest, ReadingFortyThousandBytesComesInPieces) {
    auto assets = enumerate(ALAssetsLibrary::create());
    ASSERT_EQ(assets.size(), 5u);
    auto rep = assets[4]->defaultRepresentation();
    ASSERT_EQ(rep->size(), 40000);
    std::vector<size_t> reads;
    std::string collected;
    uint8_t buf[16384];
    int64_t offset = 0;
    // 40000 bytes through a 16384-byte buffer: two full pieces, then 40000 - 32768 = 7232. The
    // fourth read starts exactly at the end and gives 0 without an error.
    for (int i = 0; i < 4; ++i) {
        NSError error;
        size_t n = rep->getBytes_fromOffset_length_error(buf, offset, sizeof buf, &error);
        EXPECT_FALSE(error);
        reads.push_back(n);
        collected.append(reinterpret_cast<char*>(buf), n);
        offset += static_cast<int64_t>(n);
    }
    EXPECT_EQ(reads, (std::vector<size_t>{16384, 16384, 7232, 0}));
    EXPECT_EQ(collected, readFile(root + "/e.MOV"));

    NSError error;
    // One past the end is an error, unlike the read at 40000 above.
    EXPECT_EQ(rep->getBytes_fromOffset_length_error(buf, 40001, 10, &error), 0u);
    EXPECT_EQ(error.code, ALAssetsLibraryDataUnavailableError);

    ASSERT_TRUE(rep->copyToPath(dir / "copy.mov", &error));
    EXPECT_EQ(readFile(dir / "copy.mov"), collected);
    ASSERT_TRUE(rep->dataWithCap(&error));
    ALAssetsLibrarySettings s = ALAssetsLibrary_Settings();
    // One byte below the file's size. The representation was made earlier, so the test also shows
    // that the cap is looked up at the time of the call.
    s.wholeReadCap = 39999;
    ALAssetsLibrary_SetSettings(s);
    EXPECT_FALSE(rep->dataWithCap(&error));
    EXPECT_EQ(error.code, ALAssetsLibraryDataTooLargeError);

    // A file gone after enumeration is an error, never an empty success.
    unlink((root + "/e.MOV").c_str());
    // Cleared so that the code checked next can only come from this read and not from the one
    // refused above.
    error = NSError{};
    EXPECT_EQ(rep->getBytes_fromOffset_length_error(buf, 0, sizeof buf, &error), 0u);
    EXPECT_EQ(error.code, ALAssetsLibraryDataUnavailableError);
    EXPECT_FALSE(rep->copyToPath(dir / "copy2.mov", &error));
    EXPECT_NE(access((dir / "copy2.mov").c_str(), F_OK), 0);
    EXPECT_NE(access((dir / "copy2.mov.partial").c_str(), F_OK), 0);
}

TEST_F(AssetsTest, TouchingAFilePostsTheChangeNotificationOnce) {
    auto lib = ALAssetsLibrary::create();
    std::atomic<int> posted{0};
    // Only its address matters: it identifies the registration when the observer is removed at the
    // end.
    int observer = 0;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        &observer, [&](const NSNotification& n) {
            EXPECT_EQ(n.object(), lib);
            ++posted;
        },
        ALAssetsLibraryChangedNotification, nullptr);
    // Moves the time on by 100 seconds and leaves the contents alone, so the watcher sees an
    // attribute change, not a write.
    setMtime(root + "/d.png", 1388534500);
    // Two clocks are at work: the watcher's thread needs real time to pick up the inotify event,
    // and the quiet period runs on the virtual one. With 100 ms steps against 500 ms, the timer
    // needs several steps after the change is seen; the loop gives up after about 5 real seconds.
    for (int i = 0; i < 500 && posted == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        Clock::advance(100ms);  // less than the quiet period per step
    }
    EXPECT_EQ(posted, 1);
    // Four more quiet periods, in which a second timer would have fired.
    Clock::advance(2s);
    EXPECT_EQ(posted, 1);
    NSNotificationCenter::defaultCenter().removeObserver(&observer);
}

TEST_F(AssetsTest, DeniedModeCallsTheFailureBlocks) {
    ALAssetsLibrarySettings s = ALAssetsLibrary_Settings();
    s.denied = true;
    ALAssetsLibrary_SetSettings(s);
    EXPECT_EQ(ALAssetsLibrary::authorizationStatus(), ALAuthorizationStatusDenied);
    auto lib = ALAssetsLibrary::create();
    int failures = 0, groups = 0, results = 0;
    // A value no callback should deliver, so the check for an empty URL also proves that the
    // completion block ran.
    std::string writtenURL = "unset";
    NSError writeError;
    lib->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupAll, [&](std::shared_ptr<ALAssetsGroup>, bool*) { ++groups; },
        [&](const NSError& e) {
            ++failures;
            EXPECT_EQ(e.code, ALAssetsLibraryAccessUserDeniedError);
        });
    lib->assetForURL_resultBlock_failureBlock("assets-library://asset/asset.JPG?id=X&ext=JPG",
                                              [&](std::shared_ptr<ALAsset>) { ++results; }, [&](const NSError&) { ++failures; });
    lib->writeImageToSavedPhotosAlbum_metadata_completionBlock(CGImageCreateFilled(4, 4, 0xff000000), {},
                                                               [&](const std::string& url, const NSError& e) {
                                                                   writtenURL = url;
                                                                   writeError = e;
                                                               });
    ASSERT_TRUE(Clock::settle());
    // The enumeration and the lookup; the write reports through its completion block instead.
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(groups, 0);
    EXPECT_EQ(results, 0);
    EXPECT_EQ(writtenURL, "");
    EXPECT_EQ(writeError.code, ALAssetsLibraryAccessUserDeniedError);
    // A folder that is there but cannot be read counts as refused too (root reads any).
    s.denied = false;
    if (geteuid() != 0) {
        const std::string locked = dir / "locked";
        ASSERT_EQ(::mkdir(locked.c_str(), 0), 0);
        s.libraryRoot = locked;
        ALAssetsLibrary_SetSettings(s);
        EXPECT_EQ(ALAssetsLibrary::authorizationStatus(), ALAuthorizationStatusDenied);
        ::chmod(locked.c_str(), 0700);
    }
}

// A library folder that is not there (a desktop's before the user keeps a picture) has
// nothing to refuse: the library is an empty Saved Photos group, and a saved picture
// makes the folder and is its first asset.
TEST_F(AssetsTest, AMissingFolderIsAnEmptyLibraryThatASaveStarts) {
    ALAssetsLibrarySettings s = ALAssetsLibrary_Settings();
    s.libraryRoot = dir / "not/made";
    ALAssetsLibrary_SetSettings(s);
    EXPECT_EQ(ALAssetsLibrary::authorizationStatus(), ALAuthorizationStatusAuthorized);
    auto lib = ALAssetsLibrary::create();
    int failures = 0, groups = 0;
    // Starts at -1 so that a reported 0 differs from no report.
    long assets = -1;
    lib->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupSavedPhotos,
        [&](std::shared_ptr<ALAssetsGroup> g, bool*) {
            if (!g) return;
            ++groups;
            assets = g->numberOfAssets();
        },
        [&](const NSError&) { ++failures; });
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(groups, 1);
    EXPECT_EQ(assets, 0);
    std::string url;
    lib->writeImageToSavedPhotosAlbum_metadata_completionBlock(CGImageCreateFilled(4, 4, 0xff00ff00), {},
                                                               [&](const std::string& u, const NSError&) { url = u; });
    ASSERT_TRUE(Clock::settle());
    EXPECT_FALSE(url.empty());
    // Neither `not` nor `made` existed, so the save has to create the whole chain of folders.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "not/made/Camera Roll"));
}

// A picture's Exif capture date comes from whoever made the file. One whose numbers are
// signed or too long for a number is no date: the picture is dated by its file's time, as
// one without a capture date is; a date padded with blanks, as some cameras write it,
// still counts.
TEST_F(AssetsTest, AnExifDateWithSignedOrOverlongNumbersFallsBackToTheFileTime) {
    const time_t fileTime = 1388534400;  // 2014-01-01 00:00:00 UTC
    // A minus sign fails exifDateField's digit check; the overlong numbers fail in
    // std::from_chars, since 99999999999 is beyond a 32-bit int. In the padded date the blanks
    // before 1, 2 and 0 are skipped, so it reads as 2 January 2013, 10:00:00.
    struct Case {
        const char* date;
        bool read;  // the capture date is taken (else the file's time)
    } cases[] = {
        {"2020:-2147483648:1 1:1:1", false},
        {"2020:-3:01 00:00:00", false},
        {"2020:01:01 -5:00:00", false},
        {"2020:99999999999:01 00:00:00", false},
        {"99999999999999999999:01:01 00:00:00", false},
        {"2013: 1: 2 10: 0: 0", true},
    };
    ALAssetsLibrarySettings s = ALAssetsLibrary_Settings();
    s.libraryRoot = dir / "dated";
    ALAssetsLibrary_SetSettings(s);
    mkdir(s.libraryRoot.c_str(), 0755);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The file is named after its case number, which leads from the date found back to the
        // case.
        const std::string path = s.libraryRoot + "/" + std::to_string(i) + ".jpg";
        writeFile(path, jpeg(4, 4, cases[i].date));
        setMtime(path, fileTime);
    }
    std::map<std::string, double> dates;
    ALAssetsLibrary::create()->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupSavedPhotos,
        [&](std::shared_ptr<ALAssetsGroup> group, bool*) {
            if (!group) return;
            group->enumerateAssetsUsingBlock([&](std::shared_ptr<ALAsset> a, long, bool*) {
                if (!a) return;
                const NSValueBox date = a->valueForProperty(ALAssetPropertyDate);
                // Inside a lambda ASSERT leaves only the lambda, so the count check below is what
                // catches a date not recorded.
                ASSERT_NE(date.date(), nullptr);
                dates[a->defaultRepresentation()->filename()] = date.date()->timeIntervalSince1970();
            });
        },
        [&](const NSError& error) { ADD_FAILURE() << "failure " << error.code; });
    ASSERT_TRUE(Clock::settle());
    ASSERT_EQ(dates.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const double date = dates[std::to_string(i) + ".jpg"];
        if (cases[i].read) {
            // The expected value goes through mktime as local time, as in exifDate; 113 is 2013
            // counted from 1900 and month 0 is January.
            std::tm tm{};
            tm.tm_year = 113, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 10, tm.tm_isdst = -1;
            EXPECT_DOUBLE_EQ(date, static_cast<double>(std::mktime(&tm))) << cases[i].date;
        } else {
            EXPECT_DOUBLE_EQ(date, static_cast<double>(fileTime)) << cases[i].date;
        }
    }
}

TEST_F(AssetsTest, SavingAddsAFileUnderCameraRollAndAReadOnlyFolderIsAnError) {
    auto lib = ALAssetsLibrary::create();
    std::string url;
    NSError error;
    NSDictionary metadata{{kCGImagePropertyExifDictionary, NSDictionary{{kCGImagePropertyExifDateTimeOriginal, "2012:12:12 12:12:12"}}}};
    lib->writeImageToSavedPhotosAlbum_metadata_completionBlock(CGImageCreateFilled(20, 10, 0xffff0000), metadata,
                                                               [&](const std::string& u, const NSError& e) {
                                                                   url = u;
                                                                   error = e;
                                                               });
    // A null image is dropped without a word: the completion block is not called.
    int calls = 0;
    lib->writeImageToSavedPhotosAlbum_metadata_completionBlock(nullptr, {}, [&](const std::string&, const NSError&) { ++calls; });
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(calls, 0);
    ASSERT_FALSE(error) << error.localizedDescription;
    ASSERT_FALSE(url.empty());
    std::shared_ptr<ALAsset> found;
    lib->assetForURL_resultBlock_failureBlock(url, [&](std::shared_ptr<ALAsset> a) { found = a; }, [](const NSError&) {});
    ASSERT_TRUE(Clock::settle());
    ASSERT_NE(found, nullptr);
    // The name is chosen by the library, so only its prefix and extension are checked.
    std::string name = found->defaultRepresentation()->filename();
    EXPECT_EQ(name.rfind("IMG_", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".JPG");
    EXPECT_EQ(access((root + "/Camera Roll/" + name).c_str(), R_OK), 0);
    EXPECT_EQ(found->defaultRepresentation()->metadata()[kCGImagePropertyExifDictionary][kCGImagePropertyExifDateTimeOriginal].stringValue(),
              "2012:12:12 12:12:12");

    // A Camera Roll that cannot be written (as root, permissions do not stop writes, so a
    // file stands where the folder would be).
    std::string ro = dir / "ro";
    mkdir(ro.c_str(), 0755);
    if (geteuid() == 0) writeFile(ro + "/Camera Roll", "not a folder");
    else chmod(ro.c_str(), 0555);
    ALAssetsLibrarySettings s = ALAssetsLibrary_Settings();
    s.libraryRoot = ro;
    ALAssetsLibrary_SetSettings(s);
    auto roLib = ALAssetsLibrary::create();
    error = NSError{};
    url = "unset";
    roLib->writeImageToSavedPhotosAlbum_metadata_completionBlock(CGImageCreateFilled(4, 4, 0xff000000), {},
                                                                 [&](const std::string& u, const NSError& e) {
                                                                     url = u;
                                                                     error = e;
                                                                 });
    std::string videoURL = "unset";
    // The source is the readable movie in the ordinary library, so only the destination can make
    // this fail.
    roLib->writeVideoAtPathToSavedPhotosAlbum_completionBlock(root + "/e.MOV", [&](const std::string& u, const NSError&) { videoURL = u; });
    ASSERT_TRUE(Clock::settle());
    // Write access comes back before the checks, so the temporary folder can be removed whatever
    // they find.
    chmod(ro.c_str(), 0755);
    EXPECT_EQ(url, "");
    EXPECT_EQ(error.code, ALAssetsLibraryWriteFailedError);
    EXPECT_EQ(videoURL, "");
}

TEST_F(AssetsTest, SavedVideoIsCopiedIntoCameraRoll) {
    auto lib = ALAssetsLibrary::create();
    std::string url;
    lib->writeVideoAtPathToSavedPhotosAlbum_completionBlock(root + "/e.MOV", [&](const std::string& u, const NSError&) { url = u; });
    ASSERT_TRUE(Clock::settle());
    ASSERT_EQ(url.rfind("assets-library://asset/asset.MOV?id=", 0), 0u) << url;
}

}  // namespace

namespace {

TEST_F(AssetsTest, AUIImageIsSavedAsItIsSeen) {
    // 4 x 2 stored, shown turned a quarter right: saved 2 x 4.
    auto image = UIImage::imageWithCGImage_scale_orientation(CGImageCreateFilled(4, 2, 0xff0000ff), 1,
                                                              UIImageOrientationRight);
    // Starts as an error, so only a callback reporting success can clear it.
    NSError result = NSError::errorWithDomain_code("unset", 1);
    UIImageWriteToSavedPhotosAlbum(image, [&](const NSError& e) { result = e; });
    ASSERT_TRUE(Clock::settle());
    EXPECT_FALSE(result.isError()) << result.domain;
    std::string saved;
    // The album folder is new in this test, so its one file is the saved picture.
    for (auto& e : std::filesystem::directory_iterator(root + "/Camera Roll")) saved = e.path();
    ASSERT_FALSE(saved.empty());
    auto props = CGImageSourceCopyPropertiesAtIndex(CGImageSourceCreateWithURL(saved), 0);
    // Pixel sizes are read without applying any orientation tag, so the swap from 4 x 2 shows that
    // the turn was made in the pixels themselves.
    EXPECT_EQ(props[kCGImagePropertyPixelWidth].intValue(), 2);
    EXPECT_EQ(props[kCGImagePropertyPixelHeight].intValue(), 4);
    // No image: a write failure, at once.
    NSError none;
    // No settle follows, so the callback has to run before the call returns.
    UIImageWriteToSavedPhotosAlbum(UIImagePtr(), [&](const NSError& e) { none = e; });
    EXPECT_EQ(none.code, ALAssetsLibraryWriteFailedError);
}

}  // namespace
