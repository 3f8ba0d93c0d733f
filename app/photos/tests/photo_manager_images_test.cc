// The photo manager's pictures without the daemon: the download engine against a plain
// HTTP server on 127.0.0.1, real files in a sandbox of the test's own, real JPEG and
// multi-picture files. Covers the thumbnail rings, request codes, the Photrail thumbnail
// files, the full-screen address and the redrawing of large downloads, the drawing
// utilities and the cancelling of thumbnail downloads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "cloud/QXMediaRecords.h"
#include "download_support.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "https_server.h"
#include "imageio/ImageIO.h"
#include "mpo_maker.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPMPOParser.h"
#include "photos/QXPPhotoDataSource.h"
#include "photos/QXPPhotoManager.h"
#include "photos/QXPPhotrailManager.h"
#include "reply_gate.h"
#include "test_support.h"
#include "uikit/UIWindow.h"

namespace {

namespace fs = std::filesystem;
using dltest::Eventually;

fake::HttpReply JpegReply(int width, int height, uint32_t argb = 0xFF336699) {
    fake::HttpReply reply;
    reply.headers = {{"Content-Type", "image/jpeg"}};
    reply.body = mpo_maker::jpeg(width, height, argb);
    return reply;
}

// Deliveries as they come: the request code, the picture and whether it came on the
// thread that asked.
class Deliveries {
public:
    struct One {
        int32_t code = 0;
        std::shared_ptr<NSObject> picture;
        std::thread::id thread;
    };
    std::function<void(int32_t, UIImagePtr)> ImageBlock() {
        return [this](int32_t code, UIImagePtr image) { Add(code, std::move(image)); };
    }
    std::function<void(int32_t, std::shared_ptr<NSObject>)> PictureBlock() {
        return [this](int32_t code, std::shared_ptr<NSObject> picture) { Add(code, std::move(picture)); };
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, dltest::kWait, [&] { return all_.size() >= count; });
    }
    std::vector<One> All() const {
        std::lock_guard lock(mutex_);
        return all_;
    }
    size_t Count() const {
        std::lock_guard lock(mutex_);
        return all_.size();
    }

private:
    void Add(int32_t code, std::shared_ptr<NSObject> picture) {
        std::lock_guard lock(mutex_);
        all_.push_back({code, std::move(picture), std::this_thread::get_id()});
        cv_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<One> all_;
};

// A bitmap whose pixel (x, y) is `argbAt(x, y)`.
CGImageRef Bitmap(int width, int height, const std::function<uint32_t(int, int)>& argbAt) {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t argb = argbAt(x, y);
            uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = (argb >> 16) & 0xFF, p[1] = (argb >> 8) & 0xFF, p[2] = argb & 0xFF, p[3] = argb >> 24;
        }
    return CGImageCreateWithRGBA(rgba.data(), width, height, static_cast<size_t>(width) * 4);
}

CGSize PointSize(const std::shared_ptr<NSObject>& picture) {
    auto image = std::dynamic_pointer_cast<UIImage>(picture);
    return image ? image->size() : CGSizeMake(-1, -1);
}

class PhotoManagerImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
        UIScreen::configureMainScreen(CGSizeMake(320, 480), 2);
        ASSERT_TRUE(server_.Start());
        session_.port = server_.port();  // the server plays the daemon's loopback service
        downloads_ = QDDownloadManager::create(session_.Make());
        manager_ = std::make_shared<QXPPhotoManager>();
        manager_->setDownloadManager(downloads_);
        // The cloud manager only forms the photo addresses here: no daemon behind it.
        manager_->setCcdManager(QXCCDManager::create(std::make_shared<CCDIPort>()));
    }
    void TearDown() override {
        manager_->cancelThumbnailDownloading();
        // A block of the photo manager may still be finishing on a worker after its
        // delivery woke the test. Both managers go here, not during the next test: a
        // download manager hears every download of the process.
        std::weak_ptr<QXPPhotoManager> photos = manager_;
        manager_.reset();
        EXPECT_TRUE(Eventually([&] { return photos.expired(); })) << "the photo manager outlived its test";
        std::weak_ptr<QDDownloadManager> downloads = downloads_;
        downloads_.reset();  // cancels what runs and waits until it left
        EXPECT_TRUE(Eventually([&] { return downloads.expired(); })) << "the download manager outlived its test";
        server_.Stop();
        UIScreen::configureMainScreen(CGSizeMake(320, 480), 2);
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // A cloud photo whose thumbnail and picture the server holds under /t/<id> and /p/<id>.
    QXPPhotoPtr CloudPhoto(const std::string& id, const std::string& format = "JPG") {
        auto record = std::make_shared<QXPhoto>();
        record->id = id;
        record->url = server_.Url("/p/" + id);
        record->thumbnailUrl = server_.Url("/t/" + id);
        record->fileFormat = format;
        auto photo = std::make_shared<QXPPhoto>();
        photo->setQxPhoto(record);
        photo->setAlbumObjectId("album-1");
        return photo;
    }
    std::vector<std::string> Targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.Requests()) out.push_back(r.target);
        return out;
    }

    zqe_test::TempDir tmp_{"photo_images"};
    fake::HttpsServer server_{fake::HttpsServer::PlainHttp()};
    dltest::TestSession session_;
    std::shared_ptr<QDDownloadManager> downloads_;
    std::shared_ptr<QXPPhotoManager> manager_;
};

// ---------------------------------------------------------------------------------------
// The cloud thumbnail ring.

TEST_F(PhotoManagerImagesTest, TheSixtyFirstCachedThumbnailEvictsTheFirstAndIsFetchedAgainFromItsFile) {
    server_.SetHandler([](const fake::HttpRequest&) { return JpegReply(40, 30); });
    std::vector<QXPPhotoPtr> photos;
    for (int i = 0; i < 61; ++i) photos.push_back(CloudPhoto("c" + std::to_string(i)));
    Deliveries got;
    // One at a time: the ring's order is the order of the additions.
    for (int i = 0; i < 61; ++i) {
        manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photos[i], false, true, i,
                                                                                            got.ImageBlock());
        ASSERT_TRUE(got.WaitFor(i + 1)) << i;
    }
    for (const auto& d : got.All()) {
        SCOPED_TRACE(d.code);
        EXPECT_EQ(PointSize(d.picture).width, 40);
    }
    auto cache = manager_->thumbnailCacheManager();
    ASSERT_TRUE(cache);
    EXPECT_FALSE(cache->getCache(photos[0]->thumbnailObjectID()));
    EXPECT_TRUE(cache->getCache(photos[1]->thumbnailObjectID()));
    EXPECT_TRUE(cache->getCache(photos[60]->thumbnailObjectID()));
    ASSERT_EQ(server_.Requests().size(), 61u);

    // A hit comes at once on the asking thread; the evicted one comes from its file,
    // without asking the server again.
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photos[1], false, true, 101,
                                                                                        got.ImageBlock());
    ASSERT_EQ(got.Count(), 62u);
    EXPECT_EQ(got.All().back().code, 101);
    EXPECT_EQ(got.All().back().thread, std::this_thread::get_id());
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photos[0], false, true, 100,
                                                                                        got.ImageBlock());
    ASSERT_TRUE(got.WaitFor(63));
    EXPECT_EQ(got.All().back().code, 100);
    EXPECT_NE(got.All().back().thread, std::this_thread::get_id());
    EXPECT_EQ(PointSize(got.All().back().picture).width, 40);
    EXPECT_EQ(server_.Requests().size(), 61u);
    EXPECT_TRUE(cache->getCache(photos[0]->thumbnailObjectID()));
    EXPECT_FALSE(cache->getCache(photos[1]->thumbnailObjectID()));  // the ring went on
}

TEST_F(PhotoManagerImagesTest, WithoutTheCacheFlagAThumbnailIsNeitherLookedUpNorAdded) {
    server_.SetHandler([](const fake::HttpRequest&) { return JpegReply(40, 30); });
    auto photo = CloudPhoto("n1");
    auto cache = manager_->thumbnailCacheManager();
    ASSERT_TRUE(cache);
    // A stale entry in the ring must not answer a request that asks past the cache.
    auto stale = UIImage::imageWithCGImage(CGImageCreateFilled(7, 7, 0xFF000000));
    cache->addObject_setKey(stale, photo->thumbnailObjectID());
    Deliveries got;
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, false, false, 5,
                                                                                        got.ImageBlock());
    ASSERT_TRUE(got.WaitFor(1));
    EXPECT_EQ(got.All()[0].code, 5);
    EXPECT_EQ(PointSize(got.All()[0].picture).width, 40);
    EXPECT_EQ(cache->getCache(photo->thumbnailObjectID()), stale);
    ASSERT_EQ(Targets().size(), 1u);
    EXPECT_EQ(Targets()[0], "/t/n1");
}

TEST_F(PhotoManagerImagesTest, EachAnswerCarriesTheCodeOfItsOwnRequestSoAReusedCellDropsTheStaleOne) {
    // The first photo's thumbnail is held at the server until the test lets it go; the
    // cell is reused for the second photo meanwhile, whose answer comes first.
    auto gate = fake::ReplyGate::Create();
    fake::ReplyGate::OpenAtExit openAtExit{gate};
    server_.SetHandler([gate](const fake::HttpRequest& r) {
        if (r.target == "/t/slow") {
            gate->Wait(r.target, dltest::kWait);
            return JpegReply(60, 20);
        }
        return JpegReply(30, 20);
    });
    std::mutex mutex;
    int32_t cellCode = 1;
    UIImagePtr shown;
    std::vector<int32_t> dropped;
    std::atomic<int> answers{0};
    auto cell = [&](int32_t code, UIImagePtr image) {
        {
            std::lock_guard lock(mutex);
            if (code == cellCode) shown = image;
            else dropped.push_back(code);
        }
        ++answers;
    };
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(CloudPhoto("slow"), false,
                                                                                        true, 1, cell);
    ASSERT_TRUE(server_.WaitForRequests(1, dltest::kWait));
    {
        std::lock_guard lock(mutex);
        cellCode = 2;
    }
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(CloudPhoto("fast"), false,
                                                                                        true, 2, cell);
    ASSERT_TRUE(Eventually([&] { return answers.load() == 1; }));
    gate->OpenAll();
    ASSERT_TRUE(Eventually([&] { return answers.load() == 2; }));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->size().width, 30);  // the second photo's picture, though the first came last
    EXPECT_EQ(dropped, std::vector<int32_t>{1});
}

// A list tile that only shows what it is given (main thread only).
class ShowingTile : public QXPPhotoThumbnailTile {
public:
    int tagValue = 0;
    UIImagePtr shown;
    int tag() const override { return tagValue; }
    void setAlpha(double) override {}
    void setStatusIconEnabled(bool) override {}
    void setStatusIconHidden(bool) override {}
    void setPhoto(QXPPhotoPtr) override {}
    void resetDefaultImage() override {}
    void setDownloadStatus(const QXPPhotoPtr&) override {}
    void showMPOIcon() override {}
    void showVideoIcon() override {}
    void hideVideoIcon() override {}
    void setDispalyThumbnail(UIImagePtr image) override { shown = std::move(image); }
    void setImageViewContentMode(int32_t) override {}
    void setLayoutStyle(int32_t) override {}
};

// A table reload lays its rows out again while their thumbnails are still on the way:
// the tile now at the place asks for the same thumbnail the moved tile is fetching, and
// gets it when it arrives (the download is joined, not turned away unanswered).
TEST_F(PhotoManagerImagesTest, ATileAskingForAThumbnailStillOnItsWayGetsItWhenItArrives) {
    auto gate = fake::ReplyGate::Create();
    fake::ReplyGate::OpenAtExit openAtExit{gate};
    server_.SetHandler([gate](const fake::HttpRequest& r) {
        gate->Wait(r.target, dltest::kWait);
        return JpegReply(48, 36);
    });
    auto source = QXPPhotoDataSource::init();
    source->setPhotoManager(manager_);
    source->setDownloadManager(downloads_);
    source->setCloudPCReachability(true);
    source->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(std::vector<QXPPhotoPtr>{CloudPhoto("held")}));

    auto moved = std::make_shared<ShowingTile>();
    source->thumbImageAtIndex_thumbView_forPadStyle(0, moved, false);
    ASSERT_TRUE(server_.WaitForRequests(1, dltest::kWait));
    const int lookups = session_.portLookups.load();  // the first download has made its request
    moved->tagValue = 7;  // reused for another place by the reload
    auto current = std::make_shared<ShowingTile>();
    source->thumbImageAtIndex_thumbView_forPadStyle(0, current, false);
    // The second ask goes to the engine from a worker. It has been handled once that
    // worker asked for the loopback port and then let go of its copy of the tile's block:
    // the one copy left (beside the test's tile) waits on the held download.
    ASSERT_TRUE(Eventually([&] { return session_.portLookups.load() > lookups && current.use_count() == 2; }))
        << "the second ask never reached the engine";
    EXPECT_EQ(downloads_->getOperationQ(QDDownloadPriorityNormal)->operationCount(), 1u);
    gate->OpenAll();
    ASSERT_TRUE(Dispatch_RunMainUntil([&] { return current->shown != nullptr; }, dltest::kWait))
        << "the tile now at the place never got its thumbnail";
    EXPECT_EQ(current->shown->size().width, 48);
    // The moved tile's answer came first (main queue order) and was dropped.
    EXPECT_EQ(moved->shown, nullptr);
    EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(PhotoManagerImagesTest, CancellingThumbnailDownloadsNeverCallsTheBlocksStillWaiting) {
    fake::HttpReply never;
    never.neverAnswer = true;
    server_.SetHandler([never](const fake::HttpRequest&) { return never; });
    Deliveries got;
    for (int i = 0; i < 8; ++i)
        manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
            CloudPhoto("w" + std::to_string(i)), false, true, i, got.ImageBlock());
    // Five run at once on the normal queue; the rest wait.
    ASSERT_TRUE(server_.WaitForRequests(5, dltest::kWait));
    ASSERT_TRUE(Eventually([&] { return downloads_->getOperationQ(QDDownloadPriorityNormal)->operationCount() == 8; }));
    manager_->cancelThumbnailDownloading();
    ASSERT_TRUE(Eventually([&] { return downloads_->getOperationQ(QDDownloadPriorityNormal)->operationCount() == 0; }));
    EXPECT_EQ(got.Count(), 0u);
}

TEST_F(PhotoManagerImagesTest, AFailedThumbnailDownloadDeliversNothingWithTheCodeAndCachesNothing) {
    server_.SetHandler([](const fake::HttpRequest& r) {
        if (r.target == "/t/gone") return fake::HttpReply::Text(404, "no");
        return fake::HttpReply::Text(200, "not an image");
    });
    Deliveries got;
    auto gone = CloudPhoto("gone"), junk = CloudPhoto("junk");
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(gone, false, true, 3,
                                                                                        got.ImageBlock());
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(junk, false, true, 4,
                                                                                        got.ImageBlock());
    ASSERT_TRUE(got.WaitFor(2));
    std::map<int32_t, std::shared_ptr<NSObject>> byCode;
    for (const auto& d : got.All()) byCode[d.code] = d.picture;
    ASSERT_EQ(byCode.size(), 2u);
    EXPECT_FALSE(byCode[3]);
    EXPECT_FALSE(byCode[4]);
    auto cache = manager_->thumbnailCacheManager();
    EXPECT_FALSE(cache->getCache(gone->thumbnailObjectID()));
    EXPECT_FALSE(cache->getCache(junk->thumbnailObjectID()));
    EXPECT_EQ(cache->index(), -1);
}

// Ids that differ only before a "/" (or only past the length a file name may have) get a
// thumbnail file each: every photo shows its own, and deleting one leaves the others'.
TEST_F(PhotoManagerImagesTest, EachThumbnailIdHasAFileOfItsOwn) {
    const std::string longStem(300, 'l');
    const std::vector<std::pair<std::string, int>> photos = {
        {"a/x", 40}, {"b/x", 20}, {"a/b/x", 24}, {longStem + "1", 28}, {longStem + "2", 32}};
    server_.SetHandler([&](const fake::HttpRequest& request) {
        for (const auto& [id, width] : photos)
            if (request.target == "/t/" + id) return JpegReply(width, 10);
        return fake::HttpReply::Text(404, "none");
    });
    std::vector<QXPPhotoPtr> cloud;
    for (const auto& [id, width] : photos) cloud.push_back(CloudPhoto(id));
    Deliveries got;
    for (size_t i = 0; i < cloud.size(); ++i) {
        manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
            cloud[i], false, false, static_cast<int32_t>(i), got.ImageBlock());
        ASSERT_TRUE(got.WaitFor(i + 1));
    }
    std::set<std::string> files;
    for (size_t i = 0; i < cloud.size(); ++i) {
        SCOPED_TRACE(photos[i].first.substr(0, 8));
        EXPECT_EQ(PointSize(got.All()[i].picture).width, photos[i].second);
        auto file = downloads_->isFileDownloadedByObjectId(cloud[i]->thumbnailObjectID());
        ASSERT_TRUE(file);
        EXPECT_EQ(fs::path(file->path()).parent_path(), fs::path(downloads_->cachePath()));
        files.insert(file->path());
        EXPECT_EQ(PointSize(manager_->getCachedThumbnailForPhoto(cloud[i])).width, photos[i].second);
    }
    EXPECT_EQ(files.size(), photos.size());

    downloads_->deleteFileByObjectId(cloud[0]->thumbnailObjectID());
    downloads_->deleteFileByObjectId(cloud[3]->thumbnailObjectID());
    EXPECT_FALSE(downloads_->isFileDownloadedByObjectId(cloud[0]->thumbnailObjectID()));
    for (size_t i : {1, 2, 4}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PointSize(manager_->getCachedThumbnailForPhoto(cloud[i])).width, photos[i].second);
    }
}

// The viewer's thumbnail of a cloud video is the one file of its thumbnail id, the one its
// lists fetch (so a list asks the server for nothing more), and ids that differ only
// before a "/" get a file each.
TEST_F(PhotoManagerImagesTest, TheViewersVideoThumbnailIsTheOneFileOfItsId) {
    const std::vector<std::pair<std::string, int>> videos = {{"a/v", 40}, {"b/v", 20}};
    server_.SetHandler([&](const fake::HttpRequest& request) {
        for (const auto& [id, width] : videos)
            if (request.target == "/t/" + id) return JpegReply(width, 10);
        return fake::HttpReply::Text(404, "none");
    });
    std::vector<QXPPhotoPtr> cloud;
    Deliveries got;
    for (size_t i = 0; i < videos.size(); ++i) {
        auto video = CloudPhoto(videos[i].first, "AVI");
        video->setType(QXPPhotoTypeCloudVideo);
        cloud.push_back(video);
        manager_->cachedImageForPhoto_usingBlock_withRequestCode(video, got.PictureBlock(), static_cast<int32_t>(i));
        ASSERT_TRUE(got.WaitFor(i + 1));
    }
    std::set<std::string> files;
    const size_t asked = server_.Requests().size();
    for (size_t i = 0; i < cloud.size(); ++i) {
        SCOPED_TRACE(videos[i].first);
        EXPECT_EQ(PointSize(got.All()[i].picture).width, videos[i].second);
        auto file = downloads_->isFileDownloadedByObjectId(cloud[i]->thumbnailObjectID());
        ASSERT_TRUE(file);
        files.insert(file->path());
        EXPECT_EQ(PointSize(UIImage::imageWithContentsOfFile(file->path())).width, videos[i].second);
        manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
            cloud[i], false, false, static_cast<int32_t>(10 + i), got.ImageBlock());
        ASSERT_TRUE(got.WaitFor(videos.size() + i + 1));
        EXPECT_EQ(PointSize(got.All().back().picture).width, videos[i].second);
    }
    EXPECT_EQ(files.size(), videos.size());
    EXPECT_EQ(server_.Requests().size(), asked) << "the list fetched a file the viewer had kept under another name";
}

TEST_F(PhotoManagerImagesTest, TheBatchThreadQueuesOnlyThumbnailsTheEngineHasNoRecordOf) {
    server_.SetHandler([](const fake::HttpRequest&) { return JpegReply(40, 30); });
    std::vector<QXPPhotoPtr> photos;
    for (int i = 0; i < 4; ++i) photos.push_back(CloudPhoto("b" + std::to_string(i)));
    // One of them already has its thumbnail: the batch leaves it alone.
    dltest::Recorder done({QDNotificationOnComplete});
    ASSERT_TRUE(downloads_->downloadURL(photos[2]->thumbnailURL(), photos[2]->thumbnailObjectID(),
                                        photos[2]->thumbnailObjectID() + ".JPG", false, 0, QDDownloadPriorityNormal,
                                        NSDictionary{}, NSValueBox()));
    ASSERT_TRUE(done.WaitFor(QDNotificationOnComplete, photos[2]->thumbnailObjectID()));
    manager_->downloadThumbnailsWithThread(photos);
    for (int i : {0, 1, 3}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(done.WaitFor(QDNotificationOnComplete, photos[i]->thumbnailObjectID()));
        EXPECT_TRUE(manager_->getCachedThumbnailForPhoto(photos[i]));
    }
    auto thread = manager_->downloadThumbnailThread();
    ASSERT_TRUE(thread);
    ASSERT_TRUE(Eventually([&] { return thread->isFinished(); }));
    EXPECT_EQ(server_.Requests().size(), 4u);  // the one before and three of the batch
    EXPECT_EQ(done.Of(QDNotificationOnComplete, photos[2]->thumbnailObjectID()).size(), 1u);
    manager_->cancelThumbnailDownloading();
    EXPECT_FALSE(manager_->downloadThumbnailThread());
}

TEST_F(PhotoManagerImagesTest, AlbumThumbnailsByAlbumType) {
    server_.SetHandler([](const fake::HttpRequest&) { return JpegReply(50, 50); });
    auto cloud = std::make_shared<QXPAlbum>();
    cloud->albumType = QXPAlbumTypeCloud;
    cloud->thumbnailURL = NSURL::URLWithString(server_.Url("/a/one"));
    cloud->albumThumbnailObjectId = "album-thumb-1";
    // A cloud album's thumbnail is fetched and announced; it is read afterwards at once.
    dltest::Recorder done({QDNotificationOnComplete});
    EXPECT_FALSE(manager_->cachedThumbnailForAlbum(cloud));
    ASSERT_TRUE(done.WaitFor(QDNotificationOnComplete, "album-thumb-1"));
    auto image = manager_->getCachedThumbnailForAlbum(cloud);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size().width, 50);
    // Asked again, the finished file is announced once more without a new request.
    EXPECT_FALSE(manager_->cachedThumbnailForAlbum(cloud));
    ASSERT_TRUE(done.WaitFor(QDNotificationOnComplete, "album-thumb-1", 2));
    EXPECT_EQ(server_.Requests().size(), 1u);

    auto poster = UIImage::imageWithCGImage(CGImageCreateFilled(8, 8, 0xFF00FF00));
    auto all = std::make_shared<QXPAlbum>();
    all->albumType = QXPAlbumTypeALAssetsAll;
    all->posterImage = poster;
    EXPECT_EQ(manager_->cachedThumbnailForAlbum(all), poster);
    EXPECT_FALSE(manager_->getCachedThumbnailForAlbum(all));
    auto events = std::make_shared<QXPAlbum>();
    events->albumType = QXPAlbumTypeEvents;
    events->posterImage = poster;
    EXPECT_FALSE(manager_->cachedThumbnailForAlbum(events));
    EXPECT_FALSE(manager_->getCachedThumbnailForAlbum(events));
}

// ---------------------------------------------------------------------------------------
// Photrail thumbnails.

TEST_F(PhotoManagerImagesTest, APhotrailMultiPictureItemGetsItsThumbnailFileMadeFromTheFirstImage) {
    mpo_maker::Spec spec;
    spec.images = {mpo_maker::jpeg(800, 600, 0xFFCC2020), mpo_maker::jpeg(800, 600, 0xFF2020CC)};
    const std::string item = tmp_.sub("IMG_0001.MPO");
    ASSERT_TRUE(zqe_test::WriteFile(item, mpo_maker::make(spec)));
    auto photo = std::make_shared<QXPPhoto>();
    photo->setType(QXPPhotoTypePhotrail);
    photo->setObjectID(item);
    photo->setTitle("IMG_0001.MPO");
    photo->setLocalURL(NSURL::fileURLWithPath(item));

    Deliveries got;
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, false, false, 9,
                                                                                        got.ImageBlock());
    ASSERT_TRUE(got.WaitFor(1));
    EXPECT_EQ(got.All()[0].code, 9);
    EXPECT_EQ(PointSize(got.All()[0].picture).width, 120);
    EXPECT_EQ(PointSize(got.All()[0].picture).height, 90);

    const std::string file = QXFilePathManager::getCachesDirectory() + "/photrail/thumbnail-IMG_0001.JPG";
    ASSERT_TRUE(fs::exists(file));
    auto stored = UIImage::imageWithContentsOfFile(file);
    ASSERT_TRUE(stored);
    // Stored at the screen's scale: 120 x 90 points are 240 x 180 pixels on this screen;
    // the first image is the red one.
    EXPECT_EQ(CGImageGetWidth(stored->CGImage()), 240u);
    EXPECT_EQ(CGImageGetHeight(stored->CGImage()), 180u);
    const uint32_t centre = stored->CGImage()->pixelAt(120, 90);
    EXPECT_GT((centre >> 16) & 0xFF, 0xA0u);
    EXPECT_LT(centre & 0xFF, 0x60u);

    // A later request reads the file as it is, even when the item itself went away.
    const auto written = fs::last_write_time(file);
    ASSERT_TRUE(fs::remove(item));
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, false, true, 10,
                                                                                        got.ImageBlock());
    ASSERT_TRUE(got.WaitFor(2));
    EXPECT_TRUE(got.All()[1].picture);
    EXPECT_EQ(fs::last_write_time(file), written);
    EXPECT_TRUE(manager_->photrailCacheManager()->getCache(item));
}

// The photo stream keeps a multi-picture photo's low-resolution copy under the original's
// name: one ordinary JPEG (its Exif kept, no index). Its thumbnail and its full picture
// are that JPEG; no multi-picture record without pictures is handed out.
TEST_F(PhotoManagerImagesTest, APhotrailMultiPictureNameHoldingOneJpegShowsThatJpeg) {
    mpo_maker::Spec spec;
    spec.images = {mpo_maker::jpeg(640, 480, 0xFF20CC20)};
    spec.withIndex = false;
    spec.exifOrientation = 1;
    const std::string item = tmp_.sub("DSCF0002.MPO");
    ASSERT_TRUE(zqe_test::WriteFile(item, mpo_maker::make(spec)));
    ASSERT_FALSE(QXPMPOParser::getFirstJPEGfromFilePath(item));
    auto photo = std::make_shared<QXPPhoto>();
    photo->setType(QXPPhotoTypePhotrail);
    photo->setObjectID(item);
    photo->setTitle("DSCF0002.MPO");
    photo->setFileFormat("MPO");
    photo->setLocalURL(NSURL::fileURLWithPath(item));
    ASSERT_TRUE(photo->isMPO());

    Deliveries got;
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, false, false, 12,
                                                                                        got.ImageBlock());
    ASSERT_TRUE(got.WaitFor(1));
    ASSERT_TRUE(got.All()[0].picture);
    EXPECT_EQ(PointSize(got.All()[0].picture).width, 120);
    EXPECT_TRUE(fs::exists(QXFilePathManager::getCachesDirectory() + "/photrail/thumbnail-DSCF0002.JPG"));

    auto full = std::dynamic_pointer_cast<UIImage>(manager_->getDownloadedImageForPhoto(photo));
    ASSERT_TRUE(full);
    EXPECT_EQ(CGImageGetWidth(full->CGImage()), 640u);
    const uint32_t centre = full->CGImage()->pixelAt(320, 240);
    EXPECT_GT((centre >> 8) & 0xFF, 0xA0u);
    EXPECT_LT((centre >> 16) & 0xFF, 0x60u);
}

TEST_F(PhotoManagerImagesTest, APhotrailItemThatCannotBeReadDeliversNothingAndStoresNothing) {
    auto photo = std::make_shared<QXPPhoto>();
    photo->setType(QXPPhotoTypePhotrail);
    photo->setObjectID("missing");
    photo->setTitle("IMG_0002.JPG");
    photo->setLocalURL(NSURL::fileURLWithPath(tmp_.sub("IMG_0002.JPG")));
    Deliveries got;
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, false, true, 11,
                                                                                        got.ImageBlock());
    ASSERT_TRUE(got.WaitFor(1));
    EXPECT_EQ(got.All()[0].code, 11);
    EXPECT_FALSE(got.All()[0].picture);
    EXPECT_FALSE(fs::exists(QXFilePathManager::getCachesDirectory() + "/photrail/thumbnail-IMG_0002.JPG"));
    EXPECT_EQ(manager_->photrailCacheManager()->index(), -1);
}

// A Photrail item deleted through the photo manager (the viewer's one item, a list of
// them) takes its stored thumbnail and its ring entry with it; another item's stay.
TEST_F(PhotoManagerImagesTest, DeletingPhotrailItemsTakesTheirThumbnailFilesAndRingEntries) {
    // The stream's deletes go nowhere here: only what the photo manager keeps matters.
    manager_->setPhotrailManager(QXPPhotrailManager::create(nullptr));
    struct Case {
        const char* name;
        const char* title;
        std::function<void(const QXPPhotoPtr&)> remove;
    } cases[] = {
        {"one item", "IMG_0110.JPG", [&](const QXPPhotoPtr& p) { manager_->deletePhoto_completion(p, nullptr); }},
        {"a list", "IMG_0111.JPG", [&](const QXPPhotoPtr& p) { manager_->deletePhotos_completion_failed({p}, nullptr); }},
    };
    auto item = [&](const std::string& name, uint32_t colour) {
        const std::string path = tmp_.sub(name);
        EXPECT_TRUE(zqe_test::WriteFile(path, mpo_maker::jpeg(400, 300, colour)));
        auto photo = std::make_shared<QXPPhoto>();
        photo->setType(QXPPhotoTypePhotrail);
        photo->setObjectID(path);
        photo->setTitle(name);
        photo->setLocalURL(NSURL::fileURLWithPath(path));
        return photo;
    };
    const std::string folder = QXFilePathManager::getCachesDirectory() + "/photrail/";
    auto other = item("IMG_0100.JPG", 0xFF20CC20);
    Deliveries got;
    size_t asked = 0;
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(other, false, true, 1,
                                                                                        got.ImageBlock());
    ASSERT_TRUE(got.WaitFor(++asked));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.title;
        auto photo = item(name, 0xFFCC2020);
        manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, false, true, 2,
                                                                                            got.ImageBlock());
        ASSERT_TRUE(got.WaitFor(++asked));
        const std::string thumbnail = folder + "thumbnail-" + NSString::stringByDeletingPathExtension(name) + ".JPG";
        ASSERT_TRUE(fs::exists(thumbnail));
        ASSERT_TRUE(manager_->photrailCacheManager()->getCache(photo->objectID()));

        c.remove(photo);
        EXPECT_TRUE(Eventually([&] { return !fs::exists(thumbnail); })) << "the deleted item's thumbnail stayed";
        EXPECT_TRUE(Eventually([&] { return !manager_->photrailCacheManager()->getCache(photo->objectID()); }))
            << "the ring still answers for the deleted item";
        EXPECT_TRUE(fs::exists(folder + "thumbnail-IMG_0100.JPG"));
        EXPECT_TRUE(manager_->photrailCacheManager()->getCache(other->objectID()));
    }
}

// The daemon's folder limits delete the stream's oldest photos from its download folder.
// The next whole listing of the Photrail album takes their stored thumbnails along and
// keeps those of the items still listed (a title two devices share while one of them
// still has it) and whatever else lies in the folder.
TEST_F(PhotoManagerImagesTest, ThumbnailsOfPhotrailItemsTheStreamNoLongerHoldsGoWithTheNextWholeListing) {
    auto ccd = QXCCDManager::create(std::make_shared<CCDIPort>());
    manager_->setCcdManager(ccd);
    manager_->setCloudPhotoManager(QXPCloudPhotoManager::create(nullptr, nullptr, ccd));
    const std::string down = ccd->ccdiCommander()->getPhotrailDownloadPath();
    const std::vector<std::string> stream = {"phone/20130101_000001.jpg", "phone/20130101_000002.jpg",
                                             "phone/20130101_000003.jpg", "phone/shared.jpg",
                                             "tablet/shared.jpg",         "tablet/20130101_000004.png"};
    for (const std::string& item : stream) {
        fs::create_directories(fs::path(down + "/" + item).parent_path());
        ASSERT_TRUE(zqe_test::WriteFile(down + "/" + item, mpo_maker::jpeg(200, 150, 0xFF2060A0)));
    }
    auto album = std::make_shared<QXPAlbum>();
    album->albumType = QXPAlbumTypePhotrail;
    auto list = [&] {
        std::vector<QXPPhotoPtr> got;
        manager_->enumeratePhotosInAlbum_usingBlock(album, [&](bool*, std::vector<QXPPhotoPtr> photos) { got = photos; });
        return got;
    };
    Deliveries got;
    size_t asked = 0;
    // Asked without the ring, so that it goes through the thumbnail queue after what
    // the listing put there.
    auto thumbnail = [&](const QXPPhotoPtr& photo) {
        manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, false, false, 1,
                                                                                            got.ImageBlock());
        return got.WaitFor(++asked);
    };
    const std::vector<QXPPhotoPtr> items = list();
    ASSERT_EQ(items.size(), stream.size());
    for (const auto& photo : items) ASSERT_TRUE(thumbnail(photo));
    const std::string folder = QXFilePathManager::getCachesDirectory() + "/photrail/";
    auto stored = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    };
    ASSERT_TRUE(zqe_test::WriteFile(folder + "notes.txt", "not a thumbnail"));
    const std::set<std::string> all = {"thumbnail-20130101_000001.JPG", "thumbnail-20130101_000002.JPG",
                                       "thumbnail-20130101_000003.JPG", "thumbnail-20130101_000004.JPG",
                                       "thumbnail-shared.JPG", "notes.txt"};
    ASSERT_EQ(stored(), all);

    // What the limits delete: the phone's oldest photos and its copy of the shared title.
    for (const char* gone : {"phone/20130101_000001.jpg", "phone/20130101_000002.jpg", "phone/shared.jpg"})
        ASSERT_TRUE(fs::remove(down + "/" + gone));
    const std::vector<QXPPhotoPtr> left = list();
    ASSERT_EQ(left.size(), 3u);
    ASSERT_TRUE(thumbnail(left[0]));
    EXPECT_EQ(stored(), (std::set<std::string>{"thumbnail-20130101_000003.JPG", "thumbnail-20130101_000004.JPG",
                                               "thumbnail-shared.JPG", "notes.txt"}));
}

// ---------------------------------------------------------------------------------------
// Full images.

TEST_F(PhotoManagerImagesTest, TheFullScreenImageIsAskedAtTheScreensHeightInPixelsAndMultiPictureFilesWhole) {
    UIScreen::configureMainScreen(CGSizeMake(320, 568), 2);
    mpo_maker::Spec spec;
    spec.images = {mpo_maker::jpeg(64, 48, 0xFF808080), mpo_maker::jpeg(64, 48, 0xFF404040)};
    const std::string mpoBytes = mpo_maker::make(spec);
    server_.SetHandler([mpoBytes](const fake::HttpRequest& r) {
        if (r.target.rfind("/p/m1", 0) == 0) {
            fake::HttpReply reply;
            reply.body = mpoBytes;
            return reply;
        }
        return JpegReply(200, 100);
    });
    auto plain = CloudPhoto("j1"), mpo = CloudPhoto("m1", "MPO");
    Deliveries got;
    manager_->cachedImageForPhoto_usingBlock_withRequestCode(plain, got.PictureBlock(), 21);
    ASSERT_TRUE(got.WaitFor(1));
    manager_->cachedImageForPhoto_usingBlock_withRequestCode(mpo, got.PictureBlock(), 22);
    ASSERT_TRUE(got.WaitFor(2));
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/p/j1?fmt=JPG&height=1136&width=1136", "/p/m1"}));

    EXPECT_EQ(got.All()[0].code, 21);
    EXPECT_EQ(PointSize(got.All()[0].picture).width, 200);
    EXPECT_EQ(got.All()[1].code, 22);
    auto multi = std::dynamic_pointer_cast<QXPMultiPictureObject>(got.All()[1].picture);
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->images.size(), 2u);
    ASSERT_TRUE(mpo->localURL());
    EXPECT_EQ(mpo->localURL()->path(), downloads_->cachePath() + "/cache-m1.MPO");
    EXPECT_TRUE(downloads_->getQXDownloadItemByObjectId("cache-j1", QDDownloadPriorityHigh));

    // Removing the full-screen caches deletes those downloads and their files; an empty
    // list touches nothing.
    manager_->removeFullScreenCache({});
    EXPECT_TRUE(fs::exists(downloads_->cachePath() + "/cache-m1.MPO"));
    manager_->removeFullScreenCache({plain, mpo});
    EXPECT_FALSE(fs::exists(downloads_->cachePath() + "/cache-m1.MPO"));
    EXPECT_FALSE(fs::exists(downloads_->cachePath() + "/cache-j1.JPG"));
    EXPECT_FALSE(downloads_->isFileDownloadedByObjectId("cache-j1"));
}

TEST_F(PhotoManagerImagesTest, LargeKeptDownloadsAreRedrawnAtTheScreensSize) {
    struct Case {
        int width, height;
        CGFloat pointsWide, pointsHigh;  // what comes back
        bool redrawn;
    } cases[] = {
        {4000, 3000, 640, 480, true},    // landscape: the screen's width in pixels
        {3000, 4000, 720, 960, true},    // portrait: the screen's height in pixels
        {2000, 3000, 2000, 3000, false}, // exactly 6,000,000 pixels
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string id = "k" + std::to_string(c.width) + "x" + std::to_string(c.height);
        auto photo = CloudPhoto(id);
        const std::string objectId = id + ",album-1";
        server_.Enqueue(JpegReply(c.width, c.height));
        dltest::Recorder done({QDNotificationOnComplete});
        ASSERT_TRUE(downloads_->downloadURL(NSURL::URLWithString(server_.Url("/keep/" + id)), objectId, id + ".JPG",
                                            true, 0, QDDownloadPriorityLow, NSDictionary{}, NSValueBox()));
        ASSERT_TRUE(done.WaitFor(QDNotificationOnComplete, objectId));
        ASSERT_TRUE(downloads_->isFileDownloadedByObjectId(objectId));

        auto image = std::dynamic_pointer_cast<UIImage>(manager_->getDownloadedImageForPhoto(photo));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size().width, c.pointsWide);
        EXPECT_EQ(image->size().height, c.pointsHigh);
        EXPECT_EQ(image->imageOrientation(), UIImageOrientationUp);
        if (c.redrawn) {
            EXPECT_EQ(image->scale(), 2);
            EXPECT_EQ(CGImageGetWidth(image->CGImage()), static_cast<size_t>(c.pointsWide * 2));
        }
    }
}

TEST_F(PhotoManagerImagesTest, LibraryPicturesComeAtOnceOnTheAskingThread) {
    // A stored 2000 x 1500 picture meant to be shown turned right (Exif 6).
    const std::string path = tmp_.sub("IMG_0100.JPG");
    auto jpeg = ImageIO_EncodeJPEG(CGImageCreateFilled(2000, 1500, 0xFF446688), 0.8, NSDictionary{{"Orientation", 6}});
    ASSERT_TRUE(jpeg);
    ASSERT_TRUE(zqe_test::WriteFile(path, *jpeg));
    ALAssetRecord record;
    record.uuid = "u-100";
    record.path = path;
    record.ext = "JPG";
    record.size = jpeg->size();
    record.width = 2000;
    record.height = 1500;
    record.exifOrientation = 6;
    auto photo = std::make_shared<QXPPhoto>();
    photo->setAsset(std::make_shared<ALAsset>(record));
    ASSERT_EQ(photo->type(), QXPPhotoTypeAssetsPhoto);

    // The full image: the stored bitmap down to 640 pixels, tagged to be shown turned.
    auto full = std::dynamic_pointer_cast<UIImage>(manager_->getDownloadedImageForPhoto(photo));
    ASSERT_TRUE(full);
    EXPECT_EQ(CGImageGetWidth(full->CGImage()), 640u);
    EXPECT_EQ(CGImageGetHeight(full->CGImage()), 480u);
    EXPECT_EQ(full->imageOrientation(), UIImageOrientationRight);

    Deliveries got;
    manager_->cachedImageForPhoto_usingBlock_withRequestCode(photo, got.PictureBlock(), 41);
    manager_->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(photo, true, true, 42,
                                                                                        got.ImageBlock());
    ASSERT_EQ(got.Count(), 2u);  // both before the calls returned
    for (const auto& d : got.All()) EXPECT_EQ(d.thread, std::this_thread::get_id());
    EXPECT_EQ(got.All()[0].code, 41);
    EXPECT_EQ(PointSize(got.All()[0].picture).width, 480);  // 640 x 480 shown turned
    // The library's thumbnails are upright already: they come untagged, 256 on the long
    // side, portrait as the picture is shown.
    auto thumb = std::dynamic_pointer_cast<UIImage>(got.All()[1].picture);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(got.All()[1].code, 42);
    EXPECT_EQ(thumb->imageOrientation(), UIImageOrientationUp);
    EXPECT_EQ(thumb->size().height, 256);
    EXPECT_LT(thumb->size().width, 256);
    EXPECT_EQ(manager_->thumbnailCacheManager()->index(), -1);  // library thumbnails are not kept

    // A picture whose file went away gives nothing, still at once.
    ASSERT_TRUE(fs::remove(path));
    EXPECT_FALSE(manager_->getDownloadedImageForPhoto(photo));
    manager_->cachedImageForPhoto_usingBlock_withRequestCode(photo, got.PictureBlock(), 43);
    ASSERT_EQ(got.Count(), 3u);
    EXPECT_FALSE(got.All()[2].picture);
}

TEST_F(PhotoManagerImagesTest, NoFinishedFileMeansNoDownloadedImage) {
    EXPECT_FALSE(manager_->getDownloadedImageForPhoto(CloudPhoto("none")));
    EXPECT_FALSE(manager_->getCachedThumbnailForPhoto(CloudPhoto("none")));
    EXPECT_TRUE(server_.Requests().empty());
}

// ---------------------------------------------------------------------------------------
// Drawing.

TEST(PhotoManagerDrawing, RotationDrawsTheBitmapUprightAsTheImageIOReferenceDoes) {
    // A 300 x 200 bitmap with a marked corner region, so that a wrong turn or mirror shows.
    CGImageRef bitmap = Bitmap(300, 200, [](int x, int y) -> uint32_t {
        if (x < 30 && y < 20) return 0xFFFF0000;
        if (x < 30 && y >= 180) return 0xFF00FF00;
        return 0xFF0000FF;
    });
    auto image = UIImage::imageWithCGImage(bitmap);
    // The image orientation codes and the Exif codes that mean the same stored layout.
    const int exifOf[8] = {1, 3, 8, 6, 2, 4, 5, 7};
    auto manager = std::make_shared<QXPPhotoManager>();
    for (int code = 0; code < 8; ++code) {
        SCOPED_TRACE(code);
        auto turned = manager->rotateImage_withOrientation(image, code);
        ASSERT_TRUE(turned);
        const bool quarter = code == 2 || code == 3 || code == 6 || code == 7;
        const size_t w = CGImageGetWidth(turned->CGImage()), h = CGImageGetHeight(turned->CGImage());
        EXPECT_EQ(w, quarter ? 200u : 300u);
        EXPECT_EQ(h, quarter ? 300u : 200u);
        CGImageRef reference = ImageIO_RedrawUpright(bitmap, exifOf[code]);
        ASSERT_EQ(static_cast<size_t>(reference->width()), w);
        for (auto [x, y] : {std::pair{5, 5}, {static_cast<int>(w) - 5, 5}, {5, static_cast<int>(h) - 5},
                            {static_cast<int>(w) - 5, static_cast<int>(h) - 5}, {static_cast<int>(w) / 2, 10}}) {
            EXPECT_EQ(turned->CGImage()->pixelAt(x, y), reference->pixelAt(x, y)) << x << "," << y;
        }
    }
    for (int bad : {8, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(manager->rotateImage_withOrientation(image, bad));
    }
}

TEST(PhotoManagerDrawing, PhotrailThumbnailsKeepTheProportionsWithTheShorterSideAtTheIdiomsSide) {
    UIScreen::configureMainScreen(CGSizeMake(320, 480), 2);
    struct Case {
        UIUserInterfaceIdiom idiom;
        int width, height;
        CGFloat outWidth, outHeight;
        bool same;  // the image itself comes back
    } cases[] = {
        {UIUserInterfaceIdiomPhone, 800, 600, 120, 90, false}, {UIUserInterfaceIdiomPhone, 600, 800, 90, 120, false},
        {UIUserInterfaceIdiomPhone, 80, 60, 80, 60, true},     {UIUserInterfaceIdiomPhone, 90, 200, 90, 200, false},
        {UIUserInterfaceIdiomPad, 800, 600, 200, 150, false},
    };
    auto manager = std::make_shared<QXPPhotoManager>();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " idiom " +
                     std::to_string(static_cast<int>(c.idiom)));
        UIDevice::currentDevice().setUserInterfaceIdiom(c.idiom);
        auto image = UIImage::imageWithCGImage(CGImageCreateFilled(c.width, c.height, 0xFF102030));
        auto out = manager->resizeThumbnailWithData(image);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size().width, c.outWidth);
        EXPECT_EQ(out->size().height, c.outHeight);
        EXPECT_EQ(out == image, c.same);
    }
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
}

TEST(PhotoManagerDrawing, FileThumbnailsAreSqueezedUprightIntoTheIdiomsSquare) {
    zqe_test::TempDir dir("file_thumbs");
    UIScreen::configureMainScreen(CGSizeMake(320, 480), 2);
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
    // A 300 x 200 picture whose top fifth is red, the rest blue.
    CGImageRef bitmap = Bitmap(300, 200, [](int, int y) -> uint32_t { return y < 40 ? 0xFFFF0000 : 0xFF0000FF; });
    ASSERT_TRUE(zqe_test::WriteFile(dir.sub("big.png"), UIImagePNGRepresentation(UIImage::imageWithCGImage(bitmap)).bytes));
    ASSERT_TRUE(zqe_test::WriteFile(dir.sub("small.png"),
                                    UIImagePNGRepresentation(UIImage::imageWithCGImage(CGImageCreateFilled(60, 40, 0xFF00FF00))).bytes));

    auto big = QXPPhotoManager::thumbnailWithContentsOfFile(dir.sub("big.png"));
    ASSERT_TRUE(big);
    // 90 points square at the screen's scale, handed out at scale 1.
    EXPECT_EQ(CGImageGetWidth(big->CGImage()), 180u);
    EXPECT_EQ(CGImageGetHeight(big->CGImage()), 180u);
    EXPECT_EQ(big->scale(), 1);
    EXPECT_EQ(big->CGImage()->pixelAt(90, 5) & 0xFFFFFF, 0xFF0000u);    // the red band stays on top
    EXPECT_EQ(big->CGImage()->pixelAt(90, 170) & 0xFFFFFF, 0x0000FFu);

    auto small = QXPPhotoManager::thumbnailWithContentsOfFile(dir.sub("small.png"));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size().width, 60);
    EXPECT_FALSE(QXPPhotoManager::thumbnailWithContentsOfFile(dir.sub("none.png")));
}

}  // namespace
