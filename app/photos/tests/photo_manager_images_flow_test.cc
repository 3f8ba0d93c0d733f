// The photo manager's cloud pictures through the daemon in process, the loopback cloud and
// the PC stand-in: a PC photo's thumbnail fetched through the download engine into the
// ring and answered from it the next time, and its full-screen image asked of the PC at
// the screen's height in pixels.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ccdi.hpp"
#include "cloud/QXCCDManager.h"
#include "foundation/UIDevice.h"
#include "manager_flow_fixture.h"
#include "pc_device.h"
#include "photos/QDDownloadManager.h"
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

}  // namespace
