// The device photo library (QXPAssetsManager) and the camera-roll uploader
// (QXPPhotrailManager) over a real library folder, real SQLite stores and the app's clock
// in virtual time, without the daemon: the uploader's hand-over goes to a port that does
// what the daemon does with a file (keeps a copy of its own) or refuses it. A killed
// uploader restarts without losing or corrupting anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assets/ALAssetsLibrary.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "dispatch/clock.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "imageio/ImageIO.h"
#include "photos/QXPAssetsManager.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotrailManager.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kBound{30000};
constexpr const char* kKillHomeVar = "ZQE_PHOTRAIL_KILL_DIR";
constexpr int kKillPhotos = 4;

// Waits, bounded in real time, until `pred` holds, running the main queue (where the
// library delivers) between looks.
bool RunMainUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        Dispatch_DrainMainQueue();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

std::string JpegWithExifDate(const std::string& exifDate) {
    auto jpeg = ImageIO_EncodeJPEG(CGImageCreateFilled(48, 32, 0xff3366cc), 0.9);
    return exifDate.empty() ? *jpeg : *ImageIO_WriteExifDates(*jpeg, exifDate);
}

std::string Png() { return *ImageIO_EncodePNG(CGImageCreateFilled(16, 12, 0xff00aa00)); }

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A QuickTime file of `total` bytes (a 2 s movie header, then padding).
std::string Movie(size_t total) {
    std::string ftyp = be32(20) + "ftypqt  " + be32(0) + "qt  ";
    std::string body = std::string(4, '\0') + be32(0) + be32(0) + be32(600) + be32(1200) + std::string(80, '\0');
    std::string mvhd = be32(8 + static_cast<uint32_t>(body.size())) + "mvhd" + body;
    std::string moov = be32(8 + static_cast<uint32_t>(mvhd.size())) + "moov" + mvhd;
    std::string head = ftyp + moov;
    return head + be32(static_cast<uint32_t>(total - head.size())) + "mdat" + std::string(total - head.size() - 8, 'v');
}

void SetMtime(const std::string& path, double secondsSince1970) {
    timespec t{static_cast<time_t>(secondsSince1970), 0};
    timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Writes a library file dated by its modification time.
void AddAsset(const std::string& path, const std::string& bytes, double date) {
    ASSERT_TRUE(zqe_test::WriteFile(path, bytes)) << path;
    SetMtime(path, date);
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string ExifDateOf(const std::string& path) {
    auto source = CGImageSourceCreateWithData(zqe_test::ReadFile(path));
    const NSDictionary props = CGImageSourceCopyPropertiesAtIndex(source, 0);
    return props.objectForKey(kCGImagePropertyExifDictionary)[kCGImagePropertyExifDateTimeOriginal].stringValue();
}

std::string LocalExifText(double secondsSince1970) {
    NSDateFormatter f;
    f.setLocale(NSLocale::systemLocale());
    f.setTimeZone(NSTimeZone::systemTimeZone());
    f.setDateFormat("yyyy:MM:dd HH:mm:ss");
    return f.stringFromDate(NSDate::dateWithTimeIntervalSince1970(secondsSince1970));
}

// The daemon's side of the hand-over: a file sent to the photo stream is copied into
// `taken` (as the daemon copies it into its job folder) and noted in a journal that is on
// disk before the answer; `refuse` (non-zero) is answered instead.
class PhotrailPort : public CCDIPort {
public:
    PhotrailPort(std::string taken, std::string journal) : taken_(std::move(taken)), journal_(std::move(journal)) {
        fs::create_directories(taken_);
    }
    int UpdateSyncSettings(const ccd::UpdateSyncSettingsInput& in, ccd::UpdateSyncSettingsOutput& out) override {
        if (!in.has_send_file_to_camera_roll()) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string path = in.send_file_to_camera_roll();
        if (const int code = refuse.load()) {
            out.set_send_file_to_camera_roll_err(code);
            return code;
        }
        const std::string bytes = zqe_test::ReadFile(path);
        if (bytes.empty()) {
            out.set_send_file_to_camera_roll_err(-9099);
            return -9099;
        }
        const std::string name = fs::path(path).filename().string();
        const std::string copy = taken_ + "/" + std::to_string(received_.size()) + "-" + name;
        if (!zqe_test::WriteFile(copy, bytes)) return -9098;
        if (!journal_.empty()) {
            const int fd = ::open(journal_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const std::string line = name + "\n";
            if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
                return -9097;
            ::close(fd);
        }
        received_.push_back(name);
        copies_.push_back(copy);
        return 0;
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<std::string> copies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return copies_;
    }
    std::atomic<int> refuse{0};

private:
    std::mutex mutex_;
    const std::string taken_, journal_;
    std::vector<std::string> received_, copies_;
};

// Counts a notification by name.
class Counter {
public:
    explicit Counter(const std::string& name) {
        NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
            this, [this](const NSNotification&) { ++count; }, name, nullptr);
    }
    ~Counter() { NSNotificationCenter::defaultCenter().removeObserver(this); }
    std::atomic<int> count{0};
};

// Runs the scans and upload tasks under way to their end: settles the app (the library
// delivers on the main queue) and moves the app's clock past each task's pause, until
// the scan marker is released with nothing left to run.
bool WaitIdle(const QXPPhotrailManagerPtr& photrail) {
    return RunMainUntil([&] {
        if (!Clock::settle()) return false;
        if (!photrail->isScanning()) return true;
        Clock::advance(0.25);
        return false;
    });
}

// A sandbox, a library folder and its index, the user defaults, the app's clock in
// virtual time from `WallStart()`, the stream on and the cloud set up.
class LibraryTest : public ::testing::Test {
protected:
    virtual std::chrono::system_clock::time_point WallStart() const {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1797000000));  // 2026-12-11
    }
    void SetUp() override {
        Clock::useVirtual(WallStart());
        home_ = dir_.sub("home");
        fs::create_directories(home_ + "/tmp");
        NSSandbox_SetHomeDirectory(home_);
        NSSandbox_SetTemporaryDirectory(home_ + "/tmp");
        NSUserDefaults::resetStandardUserDefaults();
        root_ = dir_.sub("Pictures");
        fs::create_directories(root_);
        ALAssetsLibrarySettings s;
        s.libraryRoot = root_;
        s.indexPath = dir_.sub("index.sqlite");
        s.changeQuietPeriod = 500ms;
        ALAssetsLibrary_SetSettings(s);
        port_ = std::make_shared<PhotrailPort>(dir_.sub("taken"), "");
        cloud_ = QXCCDManager::create(port_);
        cloud_->setIsCCDSetupComplete(true);
        QXPSettingViewController::setPhotrailValue(true);
    }
    void TearDown() override {
        if (photrail_) {
            EXPECT_TRUE(WaitIdle(photrail_));
        }
        photrail_.reset();
        EXPECT_TRUE(Clock::settle());
        cloud_.reset();
        ALAssetsLibrary_SetSettings({});
        NSTimeZone_SetSystemTimeZoneName("");
        NSUserDefaults::resetStandardUserDefaults();
        Clock::useReal();
    }

    double Now() const { return NSDate::date().timeIntervalSince1970(); }
    std::string Upload() const { return cloud_->getPhotrailUploadPath(); }
    QXPPhotrailManagerPtr Photrail() {
        if (!photrail_) photrail_ = QXPPhotrailManager::create(cloud_);
        return photrail_;
    }
    // A scan through the app's way in; true once it and its task are over.
    bool ScanToTheEnd() {
        Photrail()->checkPhotrailInitalTime();
        return PassThePauseAndWaitIdle();
    }
    // Moves the app's clock past the task's pause (when one runs) and waits until the
    // scan marker is released.
    bool PassThePauseAndWaitIdle() { return WaitIdle(Photrail()); }
    std::shared_ptr<ALAsset> AssetNamed(const std::string& fileName) {
        std::shared_ptr<ALAsset> found;
        bool done = false;
        auto library = ALAssetsLibrary::create();
        library->enumerateGroupsWithTypes_usingBlock_failureBlock(
            ALAssetsGroupSavedPhotos,
            [&](std::shared_ptr<ALAssetsGroup> group, bool*) {
                if (!group) {
                    done = true;
                    return;
                }
                group->enumerateAssetsUsingBlock([&](std::shared_ptr<ALAsset> a, long, bool*) {
                    if (a && a->defaultRepresentation()->filename() == fileName) found = a;
                });
            },
            [&](const NSError&) { done = true; });
        EXPECT_TRUE(RunMainUntil([&] { return done; }));
        return found;
    }
    void FeatureFortyCompletes(int pending = 0, int failed = 0) {
        NSDictionary info;
        info.setObject_forKey(QXPSyncFeaturePhotrailUpload, QXPFieldSyncFeature);
        info.setObject_forKey(pending, QXPFieldPendingFiles);
        info.setObject_forKey(failed, QXPFieldFailedFiles);
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXPNotificationRefreshComplete,
                                                                                   nullptr, info);
    }

    zqe_test::TempDir dir_{"photo_library"};
    std::string home_, root_;
    std::shared_ptr<PhotrailPort> port_;
    std::shared_ptr<QXCCDManager> cloud_;
    QXPPhotrailManagerPtr photrail_;
};

// ---------------------------------------------------------------------------------------
// The device library

TEST_F(LibraryTest, DetachedManagerAnswersNothingAndTheAttachedOneCountsTheCameraRoll) {
    // Oldest first: the two videos, then the photos (the newest gives the poster).
    const double t = Now() - 3600;
    AddAsset(root_ + "/MOV_0001.MOV", Movie(40000), t);
    AddAsset(root_ + "/MOV_0002.MOV", Movie(50000), t + 1);
    for (int i = 0; i < 3; ++i) AddAsset(root_ + "/IMG_000" + std::to_string(i) + ".JPG", JpegWithExifDate(""), t + 10 + i);
    int64_t total = 0;
    for (const auto& name : Names(root_)) total += static_cast<int64_t>(fs::file_size(root_ + "/" + name));

    auto manager = QXPAssetsManager::create();
    int calls = 0;
    manager->enumAllAssetsCameraRoll([&](bool, QXPAlbumPtr) { ++calls; });
    manager->enumAllAssets([&](bool*, std::vector<QXPPhotoPtr>) { ++calls; });
    manager->enumAllAssetsGroup([&](std::vector<QXPAlbumPtr>) { ++calls; });
    manager->getAssetByURL_usingBlock("assets-library://asset/asset.JPG?id=x&ext=JPG",
                                      [&](std::shared_ptr<ALAsset>) { ++calls; });
    ASSERT_TRUE(Clock::settle());
    Dispatch_DrainMainQueue();
    EXPECT_EQ(calls, 0);

    manager->startNotifcationAssetsLibraryChange();
    const auto attached = manager->assetsLibrary();
    manager->startNotifcationAssetsLibraryChange();
    EXPECT_EQ(manager->assetsLibrary(), attached);
    EXPECT_EQ(attached, QXPAssetsManager::defaultAssetsLibrary());

    QXPAlbumPtr roll;
    bool rollOk = false;
    manager->enumAllAssetsCameraRoll([&](bool ok, QXPAlbumPtr album) {
        rollOk = ok;
        roll = album;
    });
    std::vector<QXPPhotoPtr> photos;
    bool listed = false;
    manager->enumAllAssets([&](bool*, std::vector<QXPPhotoPtr> list) {
        photos = std::move(list);
        listed = true;
    });
    std::vector<QXPAlbumPtr> groups;
    bool grouped = false;
    manager->enumAllAssetsGroup([&](std::vector<QXPAlbumPtr> list) {
        groups = std::move(list);
        grouped = true;
    });
    ASSERT_TRUE(RunMainUntil([&] { return roll && listed && grouped; }));
    EXPECT_TRUE(rollOk);
    EXPECT_EQ(roll->albumType, QXPAlbumTypeALAssetsAll);
    EXPECT_EQ(roll->collectionID, kQXPCameraRollCollectionID);
    EXPECT_EQ(roll->albumName, "Saved Photos");
    EXPECT_EQ(roll->itemCount, 5);
    EXPECT_EQ(roll->photoCount, 3);
    EXPECT_EQ(roll->videoCount, 2);
    EXPECT_TRUE(roll->posterImage);
    ASSERT_EQ(photos.size(), 5u);
    for (const auto& p : photos) EXPECT_EQ(p->albumName(), "Saved Photos");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->albumType, QXPAlbumTypeALAssetsGroup);
    EXPECT_EQ(groups[0]->itemCount, 5);

    // Sizes of the camera roll and of its group: the exact byte sum and the type counts;
    // a cloud album is not counted.
    for (const auto& album : {roll, groups[0]}) {
        std::atomic<int> done{0};
        int64_t size = -1;
        manager->getAlbumSize_usingBlock(album, [&](bool ok, int64_t s) {
            EXPECT_TRUE(ok);
            size = s;
            ++done;
        });
        ASSERT_TRUE(RunMainUntil([&] { return done.load() == 1; }));
        EXPECT_EQ(size, total);
        EXPECT_EQ(album->itemTotalSize, total);
        EXPECT_EQ(album->photoCount, 3);
        EXPECT_EQ(album->videoCount, 2);
        ASSERT_TRUE(album->dateAndTime);
        EXPECT_DOUBLE_EQ(album->dateAndTime->timeIntervalSince1970(), t);
    }
    auto cloudAlbum = std::make_shared<QXPAlbum>();
    cloudAlbum->albumType = QXPAlbumTypeCloud;
    int cloudCalls = 0;
    manager->getAlbumSize_usingBlock(cloudAlbum, [&](bool, int64_t) { ++cloudCalls; });

    // By URL: the asset, and none for a URL that names no asset.
    const std::string url = photos[1]->asset()->defaultRepresentation()->url();
    std::shared_ptr<ALAsset> byURL, missing = photos[0]->asset();
    int answers = 0;
    manager->getAssetByURL_usingBlock(url, [&](std::shared_ptr<ALAsset> a) {
        byURL = a;
        ++answers;
    });
    manager->getAssetByURL_usingBlock("assets-library://asset/asset.JPG?id=00000000-0000&ext=JPG",
                                      [&](std::shared_ptr<ALAsset> a) {
                                          missing = a;
                                          ++answers;
                                      });
    ASSERT_TRUE(RunMainUntil([&] { return answers == 2; }));
    ASSERT_TRUE(byURL);
    EXPECT_EQ(byURL->defaultRepresentation()->url(), url);
    EXPECT_FALSE(missing);
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(cloudCalls, 0);
}

TEST_F(LibraryTest, AnEmptyCameraRollIsAnAlbumOfNothingWithSuccess) {
    auto manager = QXPAssetsManager::create();
    manager->startNotifcationAssetsLibraryChange();
    QXPAlbumPtr roll;
    bool ok = false;
    manager->enumAllAssetsCameraRoll([&](bool success, QXPAlbumPtr album) {
        ok = success;
        roll = album;
    });
    ASSERT_TRUE(RunMainUntil([&] { return roll != nullptr; }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(roll->itemCount, 0);
    EXPECT_FALSE(roll->posterImage);
    EXPECT_EQ(roll->photoCount + roll->videoCount, 0);
}

// The process's one library (`defaultAssetsLibrary`) watches the folder of its first use,
// which an earlier test of the process would have made (and removed since). A suite of
// its own runs in a process of its own under CTest, so the first use is this test's; in
// a run of several tests it cannot be, and is skipped.
// The folder's watcher sees changes as they come, in real time; the virtual clock, which
// runs far ahead of it, could put three quick changes into two quiet periods on a busy
// machine. So the suite runs on the real clock.
class LibraryWatchTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        Clock::useReal();
        if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1)
            GTEST_SKIP() << "runs on its own (--gtest_filter=LibraryWatchTest.*), as CTest runs it";
    }
};

TEST_F(LibraryWatchTest, TouchingTheLibraryFolderPostsOneRefreshPerQuietPeriod) {
    auto manager = QXPAssetsManager::create();
    manager->startNotifcationAssetsLibraryChange();
    ASSERT_TRUE(Clock::settle());
    Counter refreshes(QXPNotificationRefreshCameraRoll);
    // Three changes within one quiet period.
    AddAsset(root_ + "/a.JPG", JpegWithExifDate(""), Now());
    AddAsset(root_ + "/b.JPG", JpegWithExifDate(""), Now());
    SetMtime(root_ + "/a.JPG", Now() - 5);
    ASSERT_TRUE(RunMainUntil([&] {
        Clock::advance(100ms);  // less than the quiet period per step
        return refreshes.count.load() > 0;
    }));
    EXPECT_TRUE(Clock::advance(2s));
    Dispatch_DrainMainQueue();
    EXPECT_EQ(refreshes.count.load(), 1);
}

// ---------------------------------------------------------------------------------------
// The uploader

TEST_F(LibraryTest, TouchingTheLibraryFolderRescansOncePerQuietPeriod) {
    auto photrail = Photrail();
    ASSERT_TRUE(photrail->checkPhotrailInitalTime());
    ASSERT_TRUE(WaitIdle(photrail));
    Counter scans(QXPNotificationUpdatePhotrailCount);
    AddAsset(root_ + "/a.JPG", JpegWithExifDate(""), Now() - 5);
    AddAsset(root_ + "/b.JPG", JpegWithExifDate(""), Now() - 5);
    SetMtime(root_ + "/a.JPG", Now() - 9);
    ASSERT_TRUE(RunMainUntil([&] {
        Clock::advance(100ms);  // less than the quiet period per step
        return scans.count.load() > 0;
    }));
    EXPECT_TRUE(Clock::advance(2s));
    ASSERT_TRUE(WaitIdle(photrail));
    // One notice: its scan, and the one more that its request asks for when the first
    // finds nothing new (both files are older than the start).
    EXPECT_EQ(scans.count.load(), 2);
    EXPECT_TRUE(port_->received().empty());
}


TEST_F(LibraryTest, TheScanOffersNewPhotosOneByOneAndEachGoesOverAfterTheAppsSecond) {
    const double start = Now() - 600;
    QXPPhotrailManager::setPhotrailInitialTime(NSDate::dateWithTimeIntervalSince1970(start));
    struct File {
        const char* name;
        double offset;  // from the start time
        bool video;
    };
    // The library lists oldest first: 0001, 0002, then the PNG.
    const File files[] = {
        {"IMG_0000.JPG", -60, false},  // older than the stream
        {"IMG_0009.JPG", 0, false},    // taken at the start: not after it
        {"IMG_0001.JPG", 1, false},
        {"IMG_0002.JPG", 2, false},
        {"MOV_0003.MOV", 3, true},
        {"IMG_0005.PNG", 4, false},
    };
    for (const auto& f : files) {
        AddAsset(root_ + "/" + f.name, f.video ? Movie(20000) : std::string(f.name).ends_with(".PNG") ? Png()
                                                                                                     : JpegWithExifDate(""),
                 start + f.offset);
    }
    ASSERT_TRUE(zqe_test::WriteFile(Upload() + "/left-over.jpg", "stale"));
    Counter counts(QXPNotificationUpdatePhotrailCount);

    auto photrail = Photrail();
    ASSERT_TRUE(photrail->checkPhotrailInitalTime());
    // The scan empties the folder, finds three waiting and copies the first.
    const std::string copy = Upload() + "/IMG_0001.JPG";
    ASSERT_TRUE(RunMainUntil([&] { return fs::exists(copy); }));
    EXPECT_EQ(counts.count.load(), 1);
    EXPECT_EQ(photrail->uploadCounts(), 3);
    EXPECT_EQ(photrail->totalUploadingCount(), 3);
    EXPECT_FALSE(fs::exists(Upload() + "/left-over.jpg"));
    EXPECT_EQ(ExifDateOf(copy), LocalExifText(start + 1));
    // Nothing goes over before a second of the app's clock.
    ASSERT_TRUE(Clock::advance(0.9));
    EXPECT_TRUE(port_->received().empty());
    EXPECT_TRUE(photrail->isScanning());
    ASSERT_TRUE(Clock::advance(0.1));
    ASSERT_TRUE(RunMainUntil([&] { return !photrail->isScanning(); }));
    EXPECT_EQ(port_->received(), std::vector<std::string>{"IMG_0001.JPG"});
    EXPECT_EQ(photrail->uploadCounts(), 2);
    EXPECT_TRUE(photrail->getPhotoByURL(AssetNamed("IMG_0001.JPG")->defaultRepresentation()->url()));

    // Each completion of the upload feature brings the next; the PNG goes as a JPEG.
    FeatureFortyCompletes(1, 0);
    ASSERT_TRUE(PassThePauseAndWaitIdle());
    EXPECT_EQ(photrail->pendingUpload(), 1);
    EXPECT_EQ(photrail->totalUploadingCount(), 3);  // 2 waiting + 1 pending, counted at the scan
    FeatureFortyCompletes();
    ASSERT_TRUE(PassThePauseAndWaitIdle());
    EXPECT_EQ(port_->received(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0005.JPG"}));
    EXPECT_EQ(photrail->uploadCounts(), 0);
    // Nothing is left: the next completion finds none (and scans once more for the flag).
    const int before = counts.count.load();
    FeatureFortyCompletes();
    ASSERT_TRUE(PassThePauseAndWaitIdle());
    ASSERT_TRUE(Clock::settle());
    Dispatch_DrainMainQueue();
    EXPECT_EQ(counts.count.load(), before + 2);
    EXPECT_EQ(port_->received().size(), 3u);
}

TEST_F(LibraryTest, TheDaemonsEndOfAnUploadDuringTheTaskStillBringsTheNextPhoto) {
    const double start = Now() - 600;
    QXPPhotrailManager::setPhotrailInitialTime(NSDate::dateWithTimeIntervalSince1970(start));
    AddAsset(root_ + "/IMG_0001.JPG", JpegWithExifDate(""), start + 1);
    AddAsset(root_ + "/IMG_0002.JPG", JpegWithExifDate(""), start + 2);
    Photrail()->checkPhotrailInitalTime();
    ASSERT_TRUE(RunMainUntil([&] { return fs::exists(Upload() + "/IMG_0001.JPG"); }));
    // The completion comes while the task still holds the marker: its scan is not lost.
    FeatureFortyCompletes();
    ASSERT_TRUE(PassThePauseAndWaitIdle());
    EXPECT_EQ(port_->received(), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
}

// Near a daylight-saving change the local clock repeats an hour; the start time and the
// photos' dates are instants and compare as such.
class DaylightSavingTest : public LibraryTest {
protected:
    // 2026-11-01 05:30 UTC: 01:30 EDT, half an hour before New York's clocks go back.
    static constexpr double kStart = 1793511000;
    std::chrono::system_clock::time_point WallStart() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(kStart)));
    }
    void SetUp() override {
        NSTimeZone_SetSystemTimeZoneName("America/New_York");
        LibraryTest::SetUp();
    }
};

TEST_F(DaylightSavingTest, PhotosAroundTheRepeatedHourAreSortedByWhenTheyWereTaken) {
    struct Case {
        const char* name;
        double offset;  // seconds after the start instant
        bool offered;
    };
    const Case cases[] = {
        {"IMG_0101.JPG", -20 * 60, false},  // 01:10 EDT, before the start
        {"IMG_0102.JPG", 40 * 60, true},    // 01:10 EST, after it though the clock reads earlier
        {"IMG_0103.JPG", 90 * 60, true},    // 02:00 EST
    };
    // The first check stores now, the start of the stream.
    ASSERT_TRUE(Photrail()->checkPhotrailInitalTime());
    ASSERT_TRUE(PassThePauseAndWaitIdle());
    ASSERT_TRUE(QXPPhotrailManager::getPhotrailInitialTime());
    EXPECT_DOUBLE_EQ(QXPPhotrailManager::getPhotrailInitialTime()->timeIntervalSince1970(), kStart);
    for (const auto& c : cases) AddAsset(root_ + "/" + c.name, JpegWithExifDate(""), kStart + c.offset);
    ASSERT_TRUE(Clock::advance(2 * 3600.0));
    ASSERT_TRUE(ScanToTheEnd());
    FeatureFortyCompletes();
    ASSERT_TRUE(PassThePauseAndWaitIdle());
    FeatureFortyCompletes();
    ASSERT_TRUE(PassThePauseAndWaitIdle());
    const std::vector<std::string> received = port_->received();
    const std::set<std::string> offered(received.begin(), received.end());
    for (const auto& c : cases) EXPECT_EQ(offered.count(c.name), c.offered ? 1u : 0u) << c.name;
}

TEST_F(LibraryTest, ARefusedOrLostHandOverLeavesThePhotoUnrecordedForTheNextScan) {
    const double start = Now() - 600;
    QXPPhotrailManager::setPhotrailInitialTime(NSDate::dateWithTimeIntervalSince1970(start));
    AddAsset(root_ + "/IMG_0001.JPG", JpegWithExifDate(""), start + 5);
    const std::string url = AssetNamed("IMG_0001.JPG")->defaultRepresentation()->url();
    const std::string copy = Upload() + "/IMG_0001.JPG";
    struct Case {
        const char* what;
        std::function<void()> during;  // in the task's pause, after the copy
    };
    const Case cases[] = {
        {"the daemon refuses", [&] { port_->refuse = -14001; }},
        {"the copy is gone", [&] { fs::remove(copy); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Photrail()->checkPhotrailInitalTime();
        ASSERT_TRUE(RunMainUntil([&] { return fs::exists(copy); }));
        EXPECT_EQ(Photrail()->uploadCounts(), 1);
        c.during();
        ASSERT_TRUE(PassThePauseAndWaitIdle());
        port_->refuse = 0;
        EXPECT_TRUE(port_->received().empty());
        EXPECT_FALSE(Photrail()->getPhotoByURL(url));
        EXPECT_EQ(Photrail()->uploadCounts(), 1);
        EXPECT_FALSE(fs::exists(copy));  // no copy left for a later trigger to send unrecorded
    }
    // The next scan offers it again, and this time it goes over and is recorded.
    ASSERT_TRUE(ScanToTheEnd());
    EXPECT_EQ(port_->received(), std::vector<std::string>{"IMG_0001.JPG"});
    EXPECT_TRUE(Photrail()->getPhotoByURL(url));
    EXPECT_EQ(Photrail()->uploadCounts(), 0);
}

TEST_F(LibraryTest, RecordsOutliveTheManagerAndSignOutClearsThemAndTheStartTime) {
    const double start = Now() - 600;
    QXPPhotrailManager::setPhotrailInitialTime(NSDate::dateWithTimeIntervalSince1970(start));
    AddAsset(root_ + "/IMG_0001.JPG", JpegWithExifDate(""), start + 5);
    const std::string url = AssetNamed("IMG_0001.JPG")->defaultRepresentation()->url();
    ASSERT_TRUE(ScanToTheEnd());
    ASSERT_EQ(port_->received().size(), 1u);

    // A manager made again over the same caches offers nothing.
    photrail_.reset();
    ASSERT_TRUE(Clock::settle());
    ASSERT_TRUE(ScanToTheEnd());
    EXPECT_EQ(Photrail()->uploadCounts(), 0);
    EXPECT_EQ(port_->received().size(), 1u);

    // Sign-out: no start time, no records; the next check starts the stream now, so the
    // old photo is still not offered.
    Photrail()->resetUserDatebase();
    EXPECT_FALSE(QXPPhotrailManager::getPhotrailInitialTime());
    EXPECT_FALSE(Photrail()->getPhotoByURL(url));
    ASSERT_TRUE(ScanToTheEnd());
    ASSERT_TRUE(QXPPhotrailManager::getPhotrailInitialTime());
    EXPECT_EQ(port_->received().size(), 1u);
}

TEST_F(LibraryTest, AStoreFileThatCannotBeOpenedIsReplacedByAnEmptyOne) {
    const std::string store = QXFilePathManager::getCachesDirectory() + "/Photo";
    ASSERT_TRUE(zqe_test::WriteFile(store, std::string(4096, 'x')));
    const double start = Now() - 600;
    QXPPhotrailManager::setPhotrailInitialTime(NSDate::dateWithTimeIntervalSince1970(start));
    AddAsset(root_ + "/IMG_0001.JPG", JpegWithExifDate(""), start + 5);
    ASSERT_TRUE(ScanToTheEnd());
    EXPECT_EQ(port_->received().size(), 1u);
    EXPECT_TRUE(Photrail()->getPhotoByURL(AssetNamed("IMG_0001.JPG")->defaultRepresentation()->url()));
}

TEST_F(LibraryTest, CameraPicturesOfOneSecondBothReachTheDaemonBeforeAnyScanEmptiesTheFolder) {
    auto photrail = Photrail();
    auto picture = UIImage::imageWithCGImage(CGImageCreateFilled(64, 48, 0xffcc2200));
    // The app's clock stands still: both pictures are taken in the same second.
    ASSERT_TRUE(photrail->saveImageToPhotrailUploadPath(picture));
    ASSERT_TRUE(photrail->saveImageToPhotrailUploadPath(picture));
    const std::string stem = QXPPhotrailManager::getCurrentDateString();
    ASSERT_EQ(stem.size(), 14u);
    EXPECT_EQ(port_->received(), (std::vector<std::string>{stem + ".jpg", stem + "-2.jpg"}));
    for (const auto& copy : port_->copies()) EXPECT_EQ(ExifDateOf(copy), LocalExifText(Now())) << copy;
    // A scan right after loses neither.
    ASSERT_TRUE(ScanToTheEnd());
    EXPECT_EQ(port_->received().size(), 2u);

    // Refused, the picture is kept in the device library, where scans find it.
    port_->refuse = -14001;
    EXPECT_FALSE(photrail->saveImageToPhotrailUploadPath(picture));
    ASSERT_TRUE(Clock::settle());
    ASSERT_TRUE(RunMainUntil([&] { return !Names(root_ + "/Camera Roll").empty(); }));
    const auto kept = Names(root_ + "/Camera Roll");
    ASSERT_EQ(kept.size(), 1u) << NSString::componentsJoinedByString(kept, ", ");
    EXPECT_TRUE(kept[0].starts_with("IMG_")) << kept[0];
    port_->refuse = 0;
    ASSERT_TRUE(Clock::advance(1.0));  // the kept picture is taken after the start time
    ASSERT_TRUE(ScanToTheEnd());
    EXPECT_EQ(port_->received().size(), 3u);
}

// ---------------------------------------------------------------------------------------
// A killed uploader


// The folders of the kill test, all under `base`: what the child and the parent's check
// both use.
void UseKillFolders(const std::string& base) {
    NSSandbox_SetHomeDirectory(base + "/home");
    NSSandbox_SetTemporaryDirectory(base + "/home/tmp");
    NSUserDefaults::resetStandardUserDefaults();
    ALAssetsLibrarySettings s;
    s.libraryRoot = base + "/Pictures";
    s.indexPath = base + "/index.sqlite";
    ALAssetsLibrary_SetSettings(s);
}

// The child: the uploader over the parent's folders, scanning until every photo is
// recorded (the parent kills it on the way). Everything it writes lies under the
// parent's folder, which the parent removes.
TEST(PhotrailKillChild, Run) {
    const char* base = std::getenv(kKillHomeVar);
    if (!base) GTEST_SKIP() << "the child of AKilledUploaderRestartsWithoutLosingOrCorruptingAnything";
    Clock::useVirtual(std::chrono::system_clock::time_point(std::chrono::seconds(1797000000)));
    UseKillFolders(base);
    auto port = std::make_shared<PhotrailPort>(std::string(base) + "/taken", std::string(base) + "/journal");
    auto cloud = QXCCDManager::create(port);
    cloud->setIsCCDSetupComplete(true);
    QXPSettingViewController::setPhotrailValue(true);
    QXPPhotrailManager::setPhotrailInitialTime(NSDate::dateWithTimeIntervalSince1970(1700000000));
    auto photrail = QXPPhotrailManager::create(cloud);
    for (int round = 0; round < 4 * kKillPhotos; ++round) {
        photrail->checkPhotrailInitalTime();
        if (!WaitIdle(photrail)) zqe_test::EndChildProcess(3);
        if (photrail->uploadCounts() == 0) zqe_test::EndChildProcess(0);
    }
    zqe_test::EndChildProcess(4);
}

TEST_F(LibraryTest, AKilledUploaderRestartsWithoutLosingOrCorruptingAnything) {
    const std::string base = dir_.sub("kill");
    fs::create_directories(base + "/home/tmp");
    fs::create_directories(base + "/Pictures");
    for (int i = 1; i <= kKillPhotos; ++i) {
        AddAsset(base + "/Pictures/IMG_000" + std::to_string(i) + ".JPG", JpegWithExifDate(""), 1700000100.0 + i);
    }
    const std::string journal = base + "/journal";
    auto taken = [&] {
        std::vector<std::string> lines;
        for (const auto& l : NSString::componentsSeparatedByString(zqe_test::ReadFile(journal), "\n"))
            if (!l.empty()) lines.push_back(l);
        return lines;
    };

    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    self.resize(static_cast<size_t>(n));
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    envText.push_back(std::string(kKillHomeVar) + "=" + base);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=PhotrailKillChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};

    std::mt19937 random(std::random_device{}());
    int killed = 0;
    bool finished = false;
    // A kill per photo, each right after a hand-over the daemon noted or a little later,
    // wherever the child is then (between the hand-over and its record, inside the
    // record's commit, or past it); then a run to the end.
    for (int round = 0; round <= kKillPhotos && !finished; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool kill = round < kKillPhotos;
        const size_t killAfter = taken().size() + 1;
        const auto extra = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execve(argv[0], argv, env.data());
            zqe_test::EndChildProcess(127);
        }
        int status = 0;
        bool exited = false;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            if (kill && taken().size() >= killAfter) break;
            std::this_thread::sleep_for(1ms);
        }
        if (!exited) {
            if (kill) std::this_thread::sleep_for(extra);
            ::kill(child, SIGKILL);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        killed += WIFSIGNALED(status) ? 1 : 0;
        finished = WIFEXITED(status);
    }
    ASSERT_TRUE(finished);
    EXPECT_GE(killed, 1);

    // After the kills: the store opens, every photo is recorded, and each went to the
    // daemon (a kill between a hand-over and its record hands that photo over again).
    UseKillFolders(base);
    auto restarted = QXPPhotrailManager::create(cloud_);
    const std::vector<std::string> lines = taken();
    const std::set<std::string> once(lines.begin(), lines.end());
    for (int i = 1; i <= kKillPhotos; ++i) {
        const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
        const auto asset = AssetNamed(name);
        ASSERT_TRUE(asset) << name;
        EXPECT_TRUE(restarted->getPhotoByURL(asset->defaultRepresentation()->url())) << name;
        EXPECT_EQ(once.count(name), 1u) << name;
    }
    EXPECT_EQ(once.size(), static_cast<size_t>(kKillPhotos));
    restarted.reset();
}

}  // namespace
