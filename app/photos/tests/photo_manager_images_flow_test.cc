// The photo manager's cloud pictures through the daemon in process, the loopback cloud and
// the PC stand-in: a PC photo's thumbnail fetched through the download engine into the
// ring and answered from it the next time, and its full-screen image asked of the PC at
// the screen's height in pixels.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "ccdi.hpp"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "device_driver.h"
#include "foundation/UIDevice.h"
#include "imageio/ImageIO.h"
#include "manager_flow_fixture.h"
#include "pc_device.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPPhotoManager.h"
#include "test_support.h"
#include "uikit/UIWindow.h"

namespace {

constexpr std::chrono::milliseconds kPhotoManagerImagesFlowLong{90000};

// One delivery: the code, the picture and the thread it came on.
struct Delivery {
    int32_t code = 0;
    std::shared_ptr<NSObject> picture;
    std::thread::id thread;
};

class Deliveries {
public:
    void Add(int32_t code, std::shared_ptr<NSObject> picture) {
        std::lock_guard lock(mutex_);
        all_.push_back({code, std::move(picture), std::this_thread::get_id()});
        cv_.notify_all();
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kPhotoManagerImagesFlowLong, [&] { return all_.size() >= count; });
    }
    std::vector<Delivery> All() const {
        std::lock_guard lock(mutex_);
        return all_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Delivery> all_;
};

class PhotoManagerImagesFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    void SetUp() override {
        ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        UIScreen::configureMainScreen(CGSizeMake(320, 568), 2);
    }
    void TearDown() override {
        if (photos_) photos_->cancelThumbnailDownloading();
        photos_.reset();
        downloads_.reset();  // cancels what runs and waits until it left
        UIScreen::configureMainScreen(CGSizeMake(320, 480), 2);
        ManagerFlowTest::TearDown();
    }
    // Signed in with the PC as the media server, in the foreground, and the photo manager
    // over a download engine of the test's own.
    void SignInWithPc() {
        ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
        ASSERT_TRUE(manager_->localHttpPort());
        ccd::UpdateAppStateInput in;
        in.set_app_id("media");
        in.set_app_type(ccd::CCD_APP_ALL_MEDIA);
        in.set_foreground_mode(true);
        ccd::UpdateAppStateOutput out;
        CCDIUpdateAppState(in, out);

        auto s = std::make_shared<QDDownloadSession>();
        auto m = manager_;
        s->localHttpPort = [m]() { return m->localHttpPort(); };
        s->httpHeaders = [m] { return m->httpHeaders(); };
        s->isAutoSyncEnabled = [] { return true; };
        s->isMediaServerOnline = [] { return true; };
        s->isCCDSetupComplete = [] { return true; };
        downloads_ = QDDownloadManager::create(s);
        photos_ = std::make_shared<QXPPhotoManager>();
        photos_->setDownloadManager(downloads_);
        photos_->setCcdManager(manager_);
    }
    // The PC's first photo as the cloud manager reads it.
    QXPPhotoPtr FirstPcPhoto() {
        std::vector<QXMediaRecordPtr> records;
        EXPECT_TRUE(zqe_test::Eventually([&] { return manager_->readPhotosFromCCD(&records) == 0 && !records.empty(); },
                                         kPhotoManagerImagesFlowLong));
        if (records.empty()) return nullptr;
        auto record = std::dynamic_pointer_cast<QXPhoto>(records[0]);
        if (!record || !record->thumbnailUrl || !record->url) return nullptr;
        auto photo = std::make_shared<QXPPhoto>();
        photo->setQxPhoto(record);
        photo->setAlbumObjectId(record->albumID.value_or(""));
        return photo;
    }

    std::shared_ptr<QDDownloadManager> downloads_;
    std::shared_ptr<QXPPhotoManager> photos_;
};

TEST_F(PhotoManagerImagesFlowTest, PcPhotoThumbnailAndFullScreenImageComeThroughTheDownloadEngineAndTheRing) {
    ASSERT_NO_FATAL_FAILURE(SignInWithPc());
    QXPPhotoPtr photo = FirstPcPhoto();
    ASSERT_TRUE(photo);
    ASSERT_EQ(photo->type(), QXPPhotoTypeCloudPhoto);
    const std::string thumbnailId = photo->thumbnailObjectID();
    std::string pcThumbnail;
    for (const auto& o : app().Pc()->CurrentCatalog().objects)
        if ("thumbnail-" + o.objectId == thumbnailId) pcThumbnail = o.thumbnail;
    ASSERT_FALSE(pcThumbnail.empty());

    // A miss: fetched through the loopback service into the thumbnail file and the ring.
    Deliveries got;
    auto block = [&got](int32_t code, UIImagePtr image) { got.Add(code, image); };
    photos_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, true, true, 31, block);
    ASSERT_TRUE(got.WaitFor(1));
    auto first = got.All()[0];
    EXPECT_EQ(first.code, 31);
    ASSERT_TRUE(first.picture);
    auto file = downloads_->isFileDownloadedByObjectId(thumbnailId);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->lastPathComponent(), thumbnailId + ".JPG");
    EXPECT_TRUE(zqe_test::ReadFile(file->path()) == pcThumbnail);
    EXPECT_EQ(photos_->thumbnailCacheManager()->getCache(thumbnailId), first.picture);
    EXPECT_TRUE(photos_->getCachedThumbnailForPhoto(photo));

    // A hit: the same image at once, on the asking thread, with nothing asked of the PC.
    const size_t pcRequests = app().Pc()->Requests().size();
    photos_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, true, true, 32, block);
    ASSERT_EQ(got.All().size(), 2u);
    EXPECT_EQ(got.All()[1].code, 32);
    EXPECT_EQ(got.All()[1].picture, first.picture);
    EXPECT_EQ(got.All()[1].thread, std::this_thread::get_id());
    EXPECT_EQ(app().Pc()->Requests().size(), pcRequests);

    // The full-screen image: asked at the screen's height in pixels (568 points at scale 2)
    // on the high queue, stored as the cache object.
    Deliveries full;
    photos_->cachedImageForPhoto_usingBlock_withRequestCode(
        photo, [&full](int32_t code, std::shared_ptr<NSObject> picture) { full.Add(code, std::move(picture)); }, 33);
    ASSERT_TRUE(full.WaitFor(1));
    EXPECT_EQ(full.All()[0].code, 33);
    auto image = std::dynamic_pointer_cast<UIImage>(full.All()[0].picture);
    ASSERT_TRUE(image);
    const std::string cacheId = "cache-" + photo->objectID();
    EXPECT_TRUE(downloads_->getQXDownloadItemByObjectId(cacheId, QDDownloadPriorityHigh));
    auto cached = downloads_->isFileDownloadedByObjectId(cacheId);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->lastPathComponent(), cacheId + "." + photo->fileFormat());
    bool askedAtScreenSize = false;
    for (const auto& r : app().Pc()->Requests())
        if (r.path.find("/c/") != std::string::npos && r.Header("qxt_xcode_dimension") == "1136,1136")
            askedAtScreenSize = true;
    EXPECT_TRUE(askedAtScreenSize) << "the PC saw no request for the photo at 1136 x 1136";

    // Removing the full-screen cache deletes that download and its file.
    photos_->removeFullScreenCache({photo});
    EXPECT_FALSE(downloads_->isFileDownloadedByObjectId(cacheId));
    EXPECT_FALSE(std::filesystem::exists(cached->path()));
}

// The photo stream against the daemon in process, the loopback cloud (in process,
// publishing the stream) and a device program of the same user whose camera takes the
// photos.
class PhotrailThumbnailsFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    zqe_app_test::AppCloudOptions Options() const override {
        zqe_app_test::AppCloudOptions o = ManagerFlowTest::Options();
        o.servicesJson = dir_.sub("cloud") + "/services.json";
        return o;
    }
    void SetUp() override {
        std::string error;
        cloud_ = zqe_device::StartInProcessCloud(dir_.sub("cloud"), &error);
        ASSERT_TRUE(cloud_) << error;
        ManagerFlowTest::SetUp();
    }
    void TearDown() override {
        photos_.reset();
        if (device_) device_->Stop();
        ManagerFlowTest::TearDown();
        cloud_.reset();
    }
    // The photos the stream holds on this device, as the photo manager lists them.
    std::vector<QXPPhotoPtr> List() {
        auto album = std::make_shared<QXPAlbum>();
        album->albumType = QXPAlbumTypePhotrail;
        std::vector<QXPPhotoPtr> got;
        photos_->enumeratePhotosInAlbum_usingBlock(album, [&](bool*, std::vector<QXPPhotoPtr> photos) { got = photos; });
        return got;
    }
    // The names of the files below the stream's download folder.
    std::set<std::string> Downloaded() const {
        std::set<std::string> names;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(down_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) names.insert(it->path().filename().string());
        return names;
    }
    // The other device takes `name` and syncs.
    void Take(const std::string& name, uint32_t colour) {
        const auto jpeg = ImageIO_EncodeJPEG(CGImageCreateFilled(96, 64, colour), 0.9);
        ASSERT_TRUE(jpeg);
        ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("device/camera") + "/" + name, *jpeg));
        const auto sync = device_->Command("sync", kPhotoManagerImagesFlowLong);
        ASSERT_TRUE(sync);
        EXPECT_EQ((*sync)["rc"], 0);
    }

    zqe_test::TempDir dir_{"photrail_thumbnails_flow"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    std::unique_ptr<zqe_device::DeviceProcess> device_;
    std::shared_ptr<QXPPhotoManager> photos_;
    std::string down_;
};

// The daemon keeps the stream within its count limit by deleting its oldest photos. The
// next listing of the Photrail album takes their stored thumbnails along, and those of
// the photos it still holds stay.
TEST_F(PhotrailThumbnailsFlowTest, ThumbnailsOfPhotosTheStreamsLimitDeletedGoWithTheNextListing) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp(SignIn{.withPc = false, .expectedSetup = QX_ERROR_NO_MEDIA_SERVER}));
    ASSERT_EQ(manager_->setPhotrailEnabled(true), 0);
    down_ = manager_->ccdiCommander()->getPhotrailDownloadPath();
    // The stream keeps three photos on this device.
    {
        ccd::UpdateSyncSettingsInput in;
        in.set_user_id(manager_->accountUserId());
        in.set_remove_camera_roll_low_res_download_dir(down_);
        ccd::UpdateSyncSettingsOutput out;
        ASSERT_EQ(CCDIUpdateSyncSettings(in, out), 0);
    }
    {
        ccd::UpdateSyncSettingsInput in;
        in.set_user_id(manager_->accountUserId());
        in.mutable_add_camera_roll_low_res_download_dir()->set_dir(down_);
        in.mutable_add_camera_roll_low_res_download_dir()->set_max_files(3);
        ccd::UpdateSyncSettingsOutput out;
        ASSERT_EQ(CCDIUpdateSyncSettings(in, out), 0);
    }
    photos_ = std::make_shared<QXPPhotoManager>();
    photos_->setCcdManager(manager_);
    photos_->setCloudPhotoManager(QXPCloudPhotoManager::create(nullptr, nullptr, manager_));

    device_ = std::make_unique<zqe_device::DeviceProcess>();
    std::vector<std::string> args = {"--cloud", dir_.sub("cloud") + "/services.json", "--data", dir_.sub("device"),
                                     "--user", kUser, "--name", "camera phone", "--camera", dir_.sub("device/camera")};
    zqe_device::AddPasswordFile(&args, dir_.sub("password"), kPassword);
    ASSERT_TRUE(device_->Start(args)) << device_->LastError();
    const std::vector<std::string> shots = {"20130101_000001.jpg", "20130101_000002.jpg", "20130101_000003.jpg",
                                            "20130101_000004.jpg"};
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Take(shots[i], 0xFF203040 + 0x10 * i));
    ASSERT_TRUE(zqe_test::Eventually([&] { return Downloaded() == std::set<std::string>(shots.begin(), shots.begin() + 3); },
                                     kPhotoManagerImagesFlowLong))
        << Downloaded().size() << " photos came down";

    // The list shows them with their thumbnails, stored on the thumbnail queue.
    Deliveries got;
    auto block = [&got](int32_t code, UIImagePtr image) { got.Add(code, image); };
    size_t asked = 0;
    const std::vector<QXPPhotoPtr> shown = List();
    ASSERT_EQ(shown.size(), 3u);
    for (const auto& photo : shown) {
        photos_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, false, false, 1, block);
        ASSERT_TRUE(got.WaitFor(++asked));
    }
    const std::string folder = QXFilePathManager::getCachesDirectory() + "/photrail/";
    auto stored = [&](const std::string& shot) {
        return std::filesystem::exists(folder + "thumbnail-" + shot.substr(0, shot.rfind('.')) + ".JPG");
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stored(shots[i])) << shots[i];

    // A fourth photo passes the limit: the oldest leaves the folder.
    ASSERT_NO_FATAL_FAILURE(Take(shots[3], 0xFF805020));
    ASSERT_TRUE(zqe_test::Eventually([&] { return Downloaded() == std::set<std::string>(shots.begin() + 1, shots.end()); },
                                     kPhotoManagerImagesFlowLong))
        << Downloaded().size() << " photos in the folder";

    const std::vector<QXPPhotoPtr> left = List();
    ASSERT_EQ(left.size(), 3u);
    // Asked without the ring: it runs on the thumbnail queue after what the listing put there.
    photos_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(left[0], false, false, 2, block);
    ASSERT_TRUE(got.WaitFor(++asked));
    EXPECT_FALSE(stored(shots[0])) << "the thumbnail of the photo the limit deleted stayed";
    EXPECT_TRUE(stored(shots[1]));
    EXPECT_TRUE(stored(shots[2]));
}

}  // namespace
