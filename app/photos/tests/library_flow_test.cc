// The camera-roll upload against the daemon in process, the loopback cloud (in process,
// publishing the photo stream) and a device program of the same user: new photos of a
// temporary library folder go one by one to the stream, each after the daemon's end of
// the previous upload, and reach the other device with their capture dates; a cloud
// refusing uploads delays the photo without duplicating it, and so does one that stops
// answering part way; two camera pictures of one second both arrive. (The daemon takes
// every picture file it is given, so a refused hand-over is shown in the library tests,
// against a port that refuses.) The other way, the other device's photos passing the
// stream's count limit on this device take their stored thumbnails along.
//
// The daemon's end of an upload (sync feature 40 in sync) reaches the uploader as the app
// has it: the cloud manager's notice, relayed by the cloud photo library.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "manager_flow_fixture.h"
#include "assets/ALAssetsLibrary.h"
#include "base/QXPSettingViewController.h"
#include "ccdi.hpp"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "device_driver.h"
#include "dispatch/clock.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSLocale.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "imageio/ImageIO.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPPhotrailManager.h"
#include "pc_media.h"
#include "small_disk_sandbox.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr std::chrono::milliseconds kLibraryFlowLong{120000};

// Waits, bounded in real time, until `pred` holds, running the main queue (where the
// library delivers) between looks.
bool RunMainUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kLibraryFlowLong) {
    return Dispatch_RunMainUntil(pred, bound);
}

std::string ExifText(double secondsSince1970) {
    NSDateFormatter f;
    f.setLocale(NSLocale::systemLocale());
    f.setTimeZone(NSTimeZone::systemTimeZone());
    f.setDateFormat("yyyy:MM:dd HH:mm:ss");
    return f.stringFromDate(NSDate::dateWithTimeIntervalSince1970(secondsSince1970));
}

std::string Jpeg(const std::string& exifDate) {
    auto jpeg = ImageIO_EncodeJPEG(CGImageCreateFilled(64, 48, 0xff2266aa), 0.9);
    return *ImageIO_WriteExifDates(*jpeg, exifDate);
}

std::string ExifDateOf(const std::string& path) {
    auto source = CGImageSourceCreateWithData(zqe_test::ReadFile(path));
    const NSDictionary props = CGImageSourceCopyPropertiesAtIndex(source, 0);
    return props.objectForKey(kCGImagePropertyExifDictionary)[kCGImagePropertyExifDateTimeOriginal].stringValue();
}

void SetMtime(const std::string& path, double secondsSince1970) {
    timespec t{static_cast<time_t>(secondsSince1970), 0};
    timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Every file under `folder` by name (the stream comes down as <device id>/<name>).
std::map<std::string, std::string> FilesUnder(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) out[it->path().filename().string()] = it->path().string();
    }
    return out;
}

class LibraryFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    zqe_app_test::AppCloudOptions Options() const override {
        zqe_app_test::AppCloudOptions o = ManagerFlowTest::Options();
        // The cloud in process as the device program sees it (the stream published).
        o.servicesJson = dir_.sub("cloud") + "/services.json";
        // A failed upload is tried again soon.
        o.extraConfig = {"syncUpRetryInterval = 2"};
        return o;
    }
    void SetUp() override {
        std::string error;
        cloud_ = zqe_device::StartInProcessCloud(dir_.sub("cloud"), &error);
        ASSERT_TRUE(cloud_) << error;
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        root_ = dir_.sub("Pictures");
        fs::create_directories(root_);
        ALAssetsLibrarySettings s;
        s.libraryRoot = root_;
        s.indexPath = dir_.sub("index.sqlite");
        ALAssetsLibrary_SetSettings(s);
    }
    void TearDown() override {
        // The cloud photo library first: the ends of the daemon's refreshes it relays are
        // what keep starting scans.
        library_.reset();
        if (photrail_) {
            EXPECT_TRUE(Release(photrail_)) << "the uploader outlives the test";
        }
        if (device_) device_->Stop();
        ALAssetsLibrary_SetSettings({});
        ManagerFlowTest::TearDown();
        cloud_.reset();
    }

    // The app signed in with the stream on (no PC: the set-up ends without a media
    // server, which the stream does not need), the cloud photo library following the
    // daemon, and the other device of the user.
    void SignInWithDevice() {
        ASSERT_NO_FATAL_FAILURE(
            SignInAndSetUp(SignIn{.withPc = false, .expectedSetup = QX_ERROR_NO_MEDIA_SERVER}));
        manager_->setIsCCDSetupComplete(true);
        ASSERT_EQ(manager_->setPhotrailEnabled(true), 0);
        QXPSettingViewController::setPhotrailValue(true);
        auto manager = manager_;
        QXPCloudPhotoLinks links;
        links.isCCDSetupComplete = [manager] { return manager->isCCDSetupComplete(); };
        links.databasePath = dir_.sub("PhotoData.db");
        library_ = QXPCloudPhotoManager2::create(links);
        library_->start();
        device_ = std::make_unique<zqe_device::DeviceProcess>();
        std::vector<std::string> args = {"--cloud", dir_.sub("cloud") + "/services.json", "--data", dir_.sub("device"),
                                         "--user", kUser, "--camera", dir_.sub("device/camera"), "--photos", Photos()};
        zqe_device::AddPasswordFile(&args, dir_.sub("password"), kPassword);
        ASSERT_TRUE(device_->Start(args)) << device_->LastError();
    }
    std::string Photos() const { return dir_.sub("device/photos"); }
    QXPPhotrailManagerPtr Photrail() {
        if (!photrail_) photrail_ = QXPPhotrailManager::create(manager_);
        return photrail_;
    }
    // Lets go of `photrail` and waits until its own queued work (a scan on its queue, the
    // library's answer on the main queue, an upload task) has let go of it too. A manager
    // left alive goes on answering the process's notifications with this test's cloud
    // manager: in the next test of the process it would empty that test's upload folder
    // and hand its photos to the daemon under this test's account.
    static bool Release(QXPPhotrailManagerPtr& photrail) {
        const std::weak_ptr<QXPPhotrailManager> weak = photrail;
        photrail.reset();
        return RunMainUntil([&] { return weak.expired(); });
    }
    // Asks a new manager for its first scan and waits until that scan has counted the
    // photos waiting and ended, its upload task with it. (The scan marker is set only once
    // the scan leaves the manager's queue, so the marker alone does not tell that a scan
    // asked for is over.)
    static bool FirstScan(QXPPhotrailManager& photrail) {
        std::atomic<int> counted{0};
        auto& center = NSNotificationCenter::defaultCenter();
        center.addObserver_selector_name_object(
            &counted, [&counted](const NSNotification&) { ++counted; }, QXPNotificationUpdatePhotrailCount, &photrail);
        const bool ended = photrail.checkPhotrailInitalTime() &&
                           RunMainUntil([&] { return counted.load() > 0 && !photrail.isScanning(); });
        center.removeObserver(&counted);
        return ended;
    }
    // The names of the user's Photrail objects at the cloud.
    std::set<std::string> CloudStream() {
        std::set<std::string> out;
        json user;
        if (app().Control("GET", std::string("/users/") + kUser, json::object(), &user) != 200) return out;
        uint64_t photrail = 0;
        for (const auto& d : user["datasets"])
            if (d.value("name", "") == "Photrail") photrail = d.value("id", uint64_t{0});
        for (const auto& o : user["objects"]) {
            if (o.value("dataset", uint64_t{0}) == photrail) out.insert(fs::path(o.value("path", "")).filename().string());
        }
        return out;
    }
    // Whether `names` all reached the other device's folder.
    bool OnTheDevice(const std::vector<std::string>& names) {
        device_->Command("sync", 30s);
        const auto files = FilesUnder(Photos());
        for (const auto& n : names)
            if (!files.count(n)) return false;
        return true;
    }

    zqe_test::TempDir dir_{"library_flow"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    std::string root_;
    std::shared_ptr<QXPCloudPhotoManager2> library_;
    std::unique_ptr<zqe_device::DeviceProcess> device_;
    QXPPhotrailManagerPtr photrail_;
};

TEST_F(LibraryFlowTest, NewPhotosReachTheStreamOneByOneWithTheirCaptureDates) {
    ASSERT_NO_FATAL_FAILURE(SignInWithDevice());
    // The library: an older photo, two new JPEGs, a new screenshot and a new video.
    const double now = NSDate::date().timeIntervalSince1970();
    const double taken[] = {now + 60, now + 120, now + 180};
    ASSERT_TRUE(zqe_test::WriteFile(root_ + "/IMG_0000.JPG", Jpeg("2020:05:01 10:00:00")));
    ASSERT_TRUE(zqe_test::WriteFile(root_ + "/IMG_0001.JPG", Jpeg(ExifText(taken[0]))));
    ASSERT_TRUE(zqe_test::WriteFile(root_ + "/IMG_0002.JPG", Jpeg(ExifText(taken[1]))));
    ASSERT_TRUE(zqe_test::WriteFile(root_ + "/IMG_0005.PNG", *ImageIO_EncodePNG(CGImageCreateFilled(32, 24, 0xff00ff00))));
    ASSERT_NO_FATAL_FAILURE(SetMtime(root_ + "/IMG_0005.PNG", taken[2]));
    ASSERT_TRUE(zqe_test::WriteFile(root_ + "/MOV_0003.MOV", std::string(4000, 'm')));
    ASSERT_NO_FATAL_FAILURE(SetMtime(root_ + "/MOV_0003.MOV", taken[2]));
    const std::string upload = manager_->getPhotrailUploadPath();
    ASSERT_TRUE(zqe_test::WriteFile(upload + "/stale.jpg", "left over"));

    auto photrail = Photrail();
    ASSERT_TRUE(photrail->checkPhotrailInitalTime());
    ASSERT_TRUE(QXPPhotrailManager::getPhotrailInitialTime());
    // The scan empties the folder and counts three; the first copy, with its capture date,
    // waits there for the task's second before the daemon is asked.
    ASSERT_TRUE(RunMainUntil([&] { return fs::exists(upload + "/IMG_0001.JPG"); }));
    EXPECT_FALSE(fs::exists(upload + "/stale.jpg"));
    EXPECT_EQ(photrail->totalUploadingCount(), 3);
    EXPECT_EQ(ExifDateOf(upload + "/IMG_0001.JPG"), ExifText(taken[0]));
    ASSERT_TRUE(RunMainUntil([&] { return photrail->uploadCounts() == 2; }));

    // Each end of an upload at the daemon brings the next, until all three are in the
    // cloud and on the other device, dated as taken.
    const std::vector<std::string> names{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0005.JPG"};
    ASSERT_TRUE(RunMainUntil([&] {
        const auto stream = CloudStream();
        for (const auto& n : names)
            if (!stream.count(n)) return false;
        return true;
    })) << "in the cloud";
    EXPECT_EQ(CloudStream().size(), 3u);
    ASSERT_TRUE(RunMainUntil([&] { return OnTheDevice(names); })) << "on the device";
    const auto files = FilesUnder(Photos());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ExifDateOf(files.at(names[i])), ExifText(taken[i])) << names[i];

    // A manager made again over the same caches offers none of them again.
    photrail.reset();
    ASSERT_TRUE(Release(photrail_));
    photrail = Photrail();
    ASSERT_TRUE(FirstScan(*photrail));
    EXPECT_EQ(photrail->uploadCounts(), 0);
    EXPECT_TRUE(FilesUnder(upload).empty());
}

TEST_F(LibraryFlowTest, RefusedUploadsLoseNothingAndPicturesOfOneSecondBothArrive) {
    ASSERT_NO_FATAL_FAILURE(SignInWithDevice());
    auto photrail = Photrail();
    ASSERT_TRUE(FirstScan(*photrail));
    const double now = NSDate::date().timeIntervalSince1970();

    // The cloud refusing the next two stores: the daemon keeps the job, the photo is
    // recorded once and arrives when the fault is spent.
    json answer;
    ASSERT_EQ(app().Control("POST", "/faults", json{{"service", "vcs"}, {"operation", "store"}, {"count", 2}, {"error", 500}},
                            &answer),
              200);
    ASSERT_TRUE(zqe_test::WriteFile(root_ + "/IMG_0101.JPG", Jpeg(ExifText(now + 60))));
    ASSERT_TRUE(photrail->checkPhotrailInitalTime());
    ASSERT_TRUE(RunMainUntil([&] { return CloudStream().count("IMG_0101.JPG") == 1; })) << "after the fault";
    ASSERT_TRUE(RunMainUntil([&] { return !photrail->isScanning(); }));
    EXPECT_EQ(photrail->uploadCounts(), 0);
    std::shared_ptr<ALAsset> asset;
    auto library = ALAssetsLibrary::create();
    library->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupSavedPhotos,
        [&](std::shared_ptr<ALAssetsGroup> group, bool*) {
            if (!group) return;
            group->enumerateAssetsUsingBlock([&](std::shared_ptr<ALAsset> a, long, bool*) {
                if (a && a->defaultRepresentation()->filename() == "IMG_0101.JPG") asset = a;
            });
        },
        [](const NSError&) {});
    ASSERT_TRUE(RunMainUntil([&] { return asset != nullptr; }));
    EXPECT_TRUE(photrail->getPhotoByURL(asset->defaultRepresentation()->url()));

    // Two camera pictures in one second: both go over at once and both arrive.
    auto picture = UIImage::imageWithCGImage(CGImageCreateFilled(80, 60, 0xffaa3300));
    // The app's clock stands still for the two pictures, so that they are taken in one
    // second however loaded the machine is (the hand-overs run on the daemon's real time).
    Clock::useVirtual();
    const std::string stem = QXPPhotrailManager::getCurrentDateString();
    const bool saved = photrail->saveImageToPhotrailUploadPath(picture) && photrail->saveImageToPhotrailUploadPath(picture);
    Clock::useReal();
    ASSERT_TRUE(saved);
    const std::string first = stem + ".jpg", second = stem + "-2.jpg";
    ASSERT_TRUE(RunMainUntil([&] {
        const auto stream = CloudStream();
        return stream.count(first) == 1 && stream.count(second) == 1;
    })) << first << " and " << second;
    ASSERT_TRUE(RunMainUntil([&] { return OnTheDevice({"IMG_0101.JPG", first, second}); })) << "on the device";
}

// The cloud stops answering part way through an upload: the object's body left half
// answered, then the commit done at the cloud but its answer stalled. Each attempt ends in
// its call's time-out, the daemon tries again, and the photo is once in the stream (no
// second name, no second publication) and once on the other device.
TEST_F(LibraryFlowTest, UploadsTheCloudLeavesHalfAnsweredArriveOnceWhenItAnswersAgain) {
    ASSERT_NO_FATAL_FAILURE(SignInWithDevice());
    auto photrail = Photrail();
    ASSERT_TRUE(FirstScan(*photrail));
    const double now = NSDate::date().timeIntervalSince1970();
    const struct {
        const char* name;
        const char* operation;
    } cases[] = {{"IMG_0201.JPG", "store"}, {"IMG_0202.JPG", "filemetadata"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int taken = cloud_->FaultsTaken("vcs", c.operation);
        cloud_->InjectFault(zqe_cloud::Fault::Stall("vcs", c.operation));
        ASSERT_TRUE(zqe_test::WriteFile(root_ + "/" + c.name, Jpeg(ExifText(now + 60))));
        ASSERT_TRUE(photrail->checkPhotrailInitalTime());
        ASSERT_TRUE(RunMainUntil([&] { return cloud_->FaultsTaken("vcs", c.operation) > taken; }))
            << "the upload never reached the stalled call";
        ASSERT_TRUE(RunMainUntil([&] { return OnTheDevice({c.name}); })) << "never on the other device";
        // The daemon's upload is over (in sync, nothing pending or failed).
        ASSERT_TRUE(RunMainUntil([&] {
            ccd::GetSyncStateInput in;
            in.set_user_id(manager_->accountUserId());
            in.add_get_sync_states_for_features(ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD);
            ccd::GetSyncStateOutput out;
            return CCDIGetSyncState(in, out) == 0 && out.feature_sync_state_summary_size() == 1 &&
                   out.feature_sync_state_summary(0).status() == ccd::CCD_FEATURE_STATE_IN_SYNC &&
                   out.feature_sync_state_summary(0).pending_files() == 0;
        })) << "the upload never ended in sync";
    }
    // Each photo once at the cloud: its upload, its publication and its small copy, under
    // its own name only.
    json user;
    ASSERT_EQ(app().Control("GET", std::string("/users/") + kUser, json::object(), &user), 200);
    std::multiset<std::string> names;
    for (const auto& o : user["objects"]) names.insert(fs::path(o.value("path", "")).filename().string());
    for (const auto& c : cases) EXPECT_EQ(names.count(c.name), 3u) << c.name;
    for (const auto& n : names) EXPECT_TRUE(n == cases[0].name || n == cases[1].name) << "also " << n;
    // And once on the other device.
    size_t onDevice = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Photos(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) ++onDevice;
    EXPECT_EQ(onDevice, 2u);
}

// The daemon keeps the stream within its count limit on this device by deleting its
// oldest photos. The next listing of the Photrail album takes their stored thumbnails
// along, and those of the photos it still holds stay.
TEST_F(LibraryFlowTest, ThumbnailsOfPhotosTheStreamsLimitDeletedGoWithTheNextListing) {
    ASSERT_NO_FATAL_FAILURE(SignInWithDevice());
    const std::string down = manager_->ccdiCommander()->getPhotrailDownloadPath();
    // The stream keeps three photos on this device.
    for (const uint32_t maxFiles : {0u, 3u}) {
        ccd::UpdateSyncSettingsInput in;
        in.set_user_id(manager_->accountUserId());
        if (maxFiles == 0) {
            in.set_remove_camera_roll_low_res_download_dir(down);
        } else {
            in.mutable_add_camera_roll_low_res_download_dir()->set_dir(down);
            in.mutable_add_camera_roll_low_res_download_dir()->set_max_files(maxFiles);
        }
        ccd::UpdateSyncSettingsOutput out;
        ASSERT_EQ(CCDIUpdateSyncSettings(in, out), 0);
    }
    auto photos = std::make_shared<QXPPhotoManager>();
    photos->setCcdManager(manager_);
    photos->setCloudPhotoManager(QXPCloudPhotoManager::create(nullptr, nullptr, manager_));
    auto list = [&] {
        auto album = std::make_shared<QXPAlbum>();
        album->albumType = QXPAlbumTypePhotrail;
        std::vector<QXPPhotoPtr> got;
        photos->enumeratePhotosInAlbum_usingBlock(album, [&](bool*, std::vector<QXPPhotoPtr> listed) { got = listed; });
        return got;
    };
    auto downloaded = [&] {
        std::set<std::string> names;
        for (const auto& [name, path] : FilesUnder(down)) names.insert(name);
        return names;
    };
    // The other device takes a photo and syncs.
    auto take = [&](const std::string& name, uint32_t colour) {
        ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("device/camera") + "/" + name,
                                        *ImageIO_EncodeJPEG(CGImageCreateFilled(96, 64, colour), 0.9)));
        const auto sync = device_->Command("sync", kLibraryFlowLong);
        ASSERT_TRUE(sync);
        EXPECT_EQ((*sync)["rc"], 0);
    };
    // Thumbnails asked without the ring run on the thumbnail queue, after what a listing
    // put there.
    std::atomic<size_t> delivered{0};
    size_t asked = 0;
    auto thumbnail = [&](const QXPPhotoPtr& photo) {
        photos->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
            photo, false, false, 1, [&delivered](int32_t, UIImagePtr) { ++delivered; });
        ++asked;
        return RunMainUntil([&] { return delivered.load() == asked; });
    };
    const std::string folder = QXFilePathManager::getCachesDirectory() + "/photrail/";
    auto stored = [&](const std::string& shot) {
        return fs::exists(folder + "thumbnail-" + shot.substr(0, shot.rfind('.')) + ".JPG");
    };

    const std::vector<std::string> shots = {"20130101_000001.jpg", "20130101_000002.jpg", "20130101_000003.jpg",
                                            "20130101_000004.jpg"};
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(take(shots[i], 0xFF203040 + 0x10 * i));
    ASSERT_TRUE(RunMainUntil([&] { return downloaded() == std::set<std::string>(shots.begin(), shots.begin() + 3); }))
        << downloaded().size() << " photos came down";
    const std::vector<QXPPhotoPtr> shown = list();
    ASSERT_EQ(shown.size(), 3u);
    for (const auto& photo : shown) ASSERT_TRUE(thumbnail(photo));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stored(shots[i])) << shots[i];

    // A fourth photo passes the limit: the oldest leaves the folder.
    ASSERT_NO_FATAL_FAILURE(take(shots[3], 0xFF805020));
    ASSERT_TRUE(RunMainUntil([&] { return downloaded() == std::set<std::string>(shots.begin() + 1, shots.end()); }))
        << downloaded().size() << " photos in the folder";
    const std::vector<QXPPhotoPtr> left = list();
    ASSERT_EQ(left.size(), 3u);
    ASSERT_TRUE(thumbnail(left[0]));
    EXPECT_FALSE(stored(shots[0])) << "the thumbnail of the photo the limit deleted stayed";
    EXPECT_TRUE(stored(shots[1]));
    EXPECT_TRUE(stored(shots[2]));
}

// The app's disk full: the copy of a new camera-roll photo into the upload folder cannot
// be written, and nothing of it reaches the daemon or the cloud (no cut picture is ever
// handed over); the photo stays unrecorded, and once there is room the next scan sends it,
// whole, to the stream and the other device.
class LibraryFullDiskFlowTest : public zqe_app_test::OnASmallDisk<LibraryFlowTest> {};

TEST_F(LibraryFullDiskFlowTest, ACopyTheFullDiskCutsIsNeverUploadedAndThePhotoGoesWholeOnceThereIsRoom) {
    ASSERT_NO_FATAL_FAILURE(SignInWithDevice());
    auto photrail = Photrail();
    ASSERT_TRUE(FirstScan(*photrail));
    const double now = NSDate::date().timeIntervalSince1970();
    const std::string upload = manager_->getPhotrailUploadPath();
    // A photo whose full-quality copy is far larger than what the disk has left.
    ASSERT_TRUE(zqe_test::WriteFile(root_ + "/IMG_0201.JPG", zqe_pc::MakeJpeg(800, 600, 7, ExifText(now + 60))));

    ASSERT_TRUE(disk_->Fill(16384));
    ASSERT_TRUE(photrail->checkPhotrailInitalTime());
    ASSERT_TRUE(RunMainUntil([&] { return photrail->uploadCounts() == 1 && !photrail->isScanning(); }))
        << "the scan did not count the new photo";
    // The task that would hand it over has run (it empties the list it copies from).
    ASSERT_TRUE(RunMainUntil([&] { return photrail->uploadPhotrailArray().empty(); }));
    for (const auto& [name, path] : FilesUnder(upload)) ADD_FAILURE() << "left in the upload folder: " << name;
    EXPECT_TRUE(CloudStream().empty()) << "something reached the stream from a full disk";

    // Room again: the next scan sends the photo whole.
    disk_->Free();
    ASSERT_TRUE(RunMainUntil([&] { return !photrail->isScanning(); }));
    ASSERT_TRUE(photrail->checkPhotrailInitalTime());
    ASSERT_TRUE(RunMainUntil([&] { return CloudStream().count("IMG_0201.JPG") == 1; }))
        << "the photo never reached the stream once there was room";
    EXPECT_EQ(CloudStream().size(), 1u);
    ASSERT_TRUE(RunMainUntil([&] { return OnTheDevice({"IMG_0201.JPG"}); })) << "on the device";
    const std::string arrived = zqe_test::ReadFile(FilesUnder(Photos()).at("IMG_0201.JPG"));
    ASSERT_GT(arrived.size(), 2u);
    EXPECT_EQ(arrived.substr(arrived.size() - 2), "\xff\xd9") << "the picture that arrived is cut";
    auto source = CGImageSourceCreateWithData(arrived);
    auto image = source ? CGImageSourceCreateImageAtIndex(source, 0) : nullptr;
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 800);
    EXPECT_EQ(image->height(), 600);
    EXPECT_EQ(ExifDateOf(FilesUnder(Photos()).at("IMG_0201.JPG")), ExifText(now + 60));
}

}  // namespace
