// The download-queue screen offscreen over a real download engine and a real cloud photo
// mirror (SQLite in a sandbox), the files served by fake::HttpsServer on 127.0.0.1 in
// plain HTTP as the daemon's loopback service would: the row texts of a download that
// really stalls half way, pause and failure, and the thumbnail a row asks for once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "../../../photos/tests/download_support.h"
#include "../../../photos/tests/mirror_support.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSNotificationCenter.h"
#include "https_server.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "queue_test_support.h"
#include "screens/QXPDownloadQueueViewController.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"

namespace {

using queue_test::SettleUntil;
using queue_test::Text;

constexpr uint64_t kFileSize = 2000000;
constexpr uint64_t kHalf = 1000000;

class DownloadQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The screen as on the systems the app runs on: its view below the bars.
        QXPAppStatus::reset();
        QXPAppStatus::setOsVersion(7.0f);
        ASSERT_TRUE(server_.Start());
        session_.port = server_.port();
        server_.SetHandler([this](const fake::HttpRequest& request) { return Answer(request); });
        downloads_ = QDDownloadManager::create(session_.Make());
        // The harness runs the virtual clock: no request may time out while a test waits.
        downloads_->setTimeoutInterval(24 * 3600.0);
        std::vector<QXMediaRecordPtr> records;
        // "p0,x" holds a comma: its download id "p0,x,c1" begins as p0's does.
        for (const char* id : {"p0", "p1", "p0,x"}) {
            auto record = mirrortest::Photo(id, "c1", "Beach", "jpg", 20260101000000ull, std::string(id) + "-title");
            record->fileSize = kFileSize;
            records.push_back(record);
        }
        cloud_.set({mirrortest::Album("c1", "a1")}, records);
        auto links = cloud_.links(QXFilePathManager::getCachesDirectory() + "/PhotoData.db");
        links.downloadManager = [this] { return downloads_; };
        library_ = QXPCloudPhotoManager2::create(std::move(links));
        mirrortest::Recorder refreshed;
        library_->start();
        ASSERT_TRUE(refreshed.waitFor(QXPNotificationRefreshComplete, QXPSyncFeaturePhotoMetadata));
        ASSERT_TRUE(dltest::Eventually([&] { return !library_->isRefreshRunning(); }));
        auto photos = QXPPhotoManager::defaultPhotoManager();
        photos->setDownloadManager(downloads_);
        photos->setCloudPhotoManager2(library_);
        window_ = h_.makeWindow();
    }
    void TearDown() override {
        QXPAppStatus::reset();
        // Stalled transfers first, so that the platform can become quiet.
        ReleaseThumbnails();
        if (downloads_) downloads_->cancelAllDownloads();
        // The shared photo manager lets this test's library and engine go: they call back
        // into the test, which a later test of the process must not meet.
        auto photos = QXPPhotoManager::defaultPhotoManager();
        photos->setCloudPhotoManager2(nullptr);
        photos->setDownloadManager(nullptr);
        server_.Stop();
        if (navigation_) navigation_->setViewControllers_animated({}, false);
        window_.reset();
        screen_.reset();
        navigation_.reset();
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        h_.settle();
    }

    // A photo file of kFileSize bytes, stalling after stallAfter_[id] when set; the
    // thumbnails wait at a gate and then are not found.
    fake::HttpReply Answer(const fake::HttpRequest& request) {
        if (request.target.rfind("/thumb/", 0) == 0) {
            std::unique_lock lock(gateMutex_);
            ++thumbnailRequests_;
            gateCond_.notify_all();
            gateCond_.wait_for(lock, queue_test::kWait, [&] { return gateOpen_; });
            fake::HttpReply missing;
            missing.status = 404;
            return missing;
        }
        auto reply = dltest::RangedReply(request, kFileSize);
        const std::string id = request.target.substr(request.target.rfind('/') + 1);
        std::lock_guard lock(gateMutex_);
        if (neverAnswer_.count(id)) {
            fake::HttpReply silent;
            silent.neverAnswer = true;
            return silent;
        }
        auto stall = stallAfter_.find(id);
        if (stall != stallAfter_.end()) {
            // The file stalls at that offset, also when a resumed transfer asks for the rest.
            uint64_t from = 0;
            if (auto range = request.Header("Range"); range && range->rfind("bytes=", 0) == 0)
                from = std::stoull(range->substr(6));
            reply.stallAfter = stall->second > from ? stall->second - from : 0;
        }
        return reply;
    }
    void ReleaseThumbnails() {
        std::lock_guard lock(gateMutex_);
        gateOpen_ = true;
        gateCond_.notify_all();
    }
    int ThumbnailRequestsAtServer() {
        std::lock_guard lock(gateMutex_);
        return thumbnailRequests_;
    }
    QXPPhotoPtr Photo(const std::string& id) {
        for (auto& p : library_->getAllPhotosIsOfflineOnly(false).value_or(std::vector<QXPPhotoPtr>{}))
            if (p->objectID() == id) return p;
        return nullptr;
    }
    // The screen pushed in a navigation controller, its list loaded.
    void ShowScreen(size_t rows) {
        screen_ = QXPDownloadQueueViewController::init();
        navigation_ = std::make_shared<UINavigationController>(screen_);
        window_->setRootViewController(navigation_);
        ASSERT_TRUE(SettleUntil(h_, [&] { return screen_->downloadingPhotos().size() == rows; }));
    }
    // p0 queued, none of its requests answered, and the screen shown with its one row.
    void ShowOneRowThatNeverAnswers() {
        {
            std::lock_guard lock(gateMutex_);
            neverAnswer_.insert("p0");
        }
        auto p0 = Photo("p0");
        ASSERT_TRUE(p0);
        library_->downloadPhotos_setHighPriority({p0}, false);
        ShowScreen(1);
    }
    std::shared_ptr<QXPDownloadQueueCell> Row(int row) {
        auto table = screen_->photoTableView.lock();
        return table ? std::dynamic_pointer_cast<QXPDownloadQueueCell>(
                           table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0)))
                     : nullptr;
    }
    std::string SizeText(int row) {
        auto cell = Row(row);
        auto label = cell ? cell->sizeLabel.lock() : nullptr;
        return label ? label->text() : "(no row)";
    }

    queue_test::Sandbox sandbox_{"download_queue"};
    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 568)};
    fake::HttpsServer server_{fake::HttpsServer::PlainHttp()};
    dltest::TestSession session_;
    mirrortest::ScriptedCloud cloud_;
    std::shared_ptr<QDDownloadManager> downloads_;
    QXPCloudPhotoManager2Ptr library_;
    UIWindowPtr window_;
    std::shared_ptr<QXPDownloadQueueViewController> screen_;
    std::shared_ptr<UINavigationController> navigation_;

    std::mutex gateMutex_;
    std::condition_variable gateCond_;
    bool gateOpen_ = false;
    int thumbnailRequests_ = 0;
    std::map<std::string, uint64_t> stallAfter_;  // photo id -> the offset it stalls at
    std::set<std::string> neverAnswer_;           // photo ids whose requests get no answer
};

TEST(DownloadQueueSizes, SizeTextInKilobytesOrMegabytes) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 KB"},          {500, "0 KB"},           {1536, "1 KB"},          {1048575, "1023 KB"},
        {1048576, "1.00 MB"}, {1500000, "1.43 MB"},    {2000000, "1.91 MB"},    {1000000, "976 KB"},
        {int64_t{5} << 30, "5120.00 MB"},  // beyond 32 bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(QXPDownloadQueueViewController::SizeformatFromByte(c.bytes), c.text) << c.bytes;
}

// One table over one real download stalled half way (p0) and one that has not started
// (p1): the texts running, paused and after a failure.
TEST_F(DownloadQueueTest, RowTextsFollowARealDownloadStalledHalfWay) {
    {
        std::lock_guard lock(gateMutex_);
        stallAfter_["p0"] = kHalf;
        neverAnswer_.insert("p1");
    }
    auto p0 = Photo("p0"), p1 = Photo("p1");
    ASSERT_TRUE(p0 && p1);
    library_->downloadPhotos_setHighPriority({p0, p1}, false);
    ShowScreen(2);
    const int r0 = screen_->downloadingPhotos()[0]->objectID() == "p0" ? 0 : 1, r1 = 1 - r0;
    const std::string running = "976 KB / 1.91 MB";
    ASSERT_TRUE(SettleUntil(h_, [&] { return SizeText(r0) == running; })) << SizeText(r0);

    struct Case {
        const char* name;
        std::function<void()> step;
        std::string p0Text, p1Text;
    };
    const Case cases[] = {
        {"running", [] {}, running, Text("STRING_WAITING")},
        {"paused", [&] { screen_->handlePauseAll(nullptr); }, Text("STRING_PAUSED") + " " + running,
         Text("STRING_PAUSED")},
        {"resumed", [&] { screen_->handlePauseAll(nullptr); }, running, Text("STRING_WAITING")},
        // The engine reports a failure as a completion with an error: the row stays.
        {"failed",
         [&] {
             NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
                 QDNotificationOnComplete, nullptr,
                 NSDictionary{{"objectId", "p0,c1"}, {"error", "The network connection was lost."}});
         },
         Text("STRING_FAIL") + " " + running, Text("STRING_WAITING")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.step();
        EXPECT_TRUE(SettleUntil(h_, [&] { return SizeText(r0) == c.p0Text && SizeText(r1) == c.p1Text; }))
            << SizeText(r0) << " | " << SizeText(r1);
        auto gauge = Row(r0) ? Row(r0)->progressView.lock() : nullptr;
        ASSERT_TRUE(gauge);
        EXPECT_FLOAT_EQ(gauge->progress(), 0.5f);
    }
    EXPECT_EQ(screen_->downloadingPhotos().size(), 2u) << "a failed download keeps its row";
    EXPECT_TRUE(downloads_->isSuspended(-4) == false);
}

// A row's texts (name, album, size), and the empty queue's text once its one row is
// cancelled, stand out on the screen's dark background: in each label's frame the
// brightest pixel (the text) is far brighter than the darkest (the background between
// the letters).
TEST_F(DownloadQueueTest, TextsStandOutOnTheScreensBackground) {
    ASSERT_NO_FATAL_FAILURE(ShowOneRowThatNeverAnswers());
    ASSERT_TRUE(SettleUntil(h_, [&] { return SizeText(0) == Text("STRING_WAITING"); })) << SizeText(0);
    h_.advance(1);
    auto expectStandsOut = [&](const std::weak_ptr<UILabel>& weak) {
        auto label = weak.lock();
        ASSERT_TRUE(label);
        ASSERT_FALSE(label->text().empty());
        const Snapshot shot = h_.snapshot();
        const CGRect f = h_.interfaceFrameOf(label);
        int brightest = 0, darkest = 255;
        for (int y = static_cast<int>(f.origin.y); y < static_cast<int>(CGRectGetMaxY(f)); ++y)
            for (int x = static_cast<int>(f.origin.x); x < static_cast<int>(CGRectGetMaxX(f)); ++x) {
                const uint32_t px = shot.pixel(x, y);
                const int grey = ((px >> 16 & 0xff) + (px >> 8 & 0xff) + (px & 0xff)) / 3;
                brightest = std::max(brightest, grey);
                darkest = std::min(darkest, grey);
            }
        EXPECT_GT(brightest - darkest, 110) << label->text() << ": text " << brightest << ", background " << darkest;
    };
    auto row = Row(0);
    ASSERT_TRUE(row);
    for (const auto& label : {row->nameLabel, row->infoLabel, row->sizeLabel}) expectStandsOut(label);

    h_.tap(row->cancelButton.lock());
    ASSERT_TRUE(SettleUntil(h_, [&] {
        auto empty = screen_->noitemView.lock();
        return empty && !empty->isHidden() && empty->window();
    }));
    h_.advance(1);
    expectStandsOut(screen_->noitemLabel);
}

// The notices of "p0,x" (download id "p0,x,c1") move and end that row, never p0's.
TEST_F(DownloadQueueTest, NoticesOfAnIdHoldingACommaReachThatRowOnly) {
    {
        std::lock_guard lock(gateMutex_);
        neverAnswer_.insert("p0");
        neverAnswer_.insert("p0,x");
    }
    auto p0 = Photo("p0"), p0x = Photo("p0,x");
    ASSERT_TRUE(p0 && p0x);
    library_->downloadPhotos_setHighPriority({p0, p0x}, false);
    ShowScreen(2);
    const auto Listed = [&](const std::string& id) -> QXPPhotoPtr {
        for (const auto& p : screen_->downloadingPhotos())
            if (p->objectID() == id) return p;
        return nullptr;
    };
    ASSERT_TRUE(Listed("p0") && Listed("p0,x"));
    const std::string queued = QXPPhotoHandler::setDownloadObjectId(*p0x);
    ASSERT_EQ(queued, "p0,x,c1");
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
        QDNotificationOnProgressUpdate, nullptr, NSDictionary{{"objectId", queued}, {"progress", "7"}});
    ASSERT_TRUE(SettleUntil(h_, [&] { return Listed("p0,x")->downloadProgress() == 7; }));
    EXPECT_EQ(Listed("p0")->downloadProgress(), 0);
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QDNotificationOnComplete, nullptr,
                                                                               NSDictionary{{"objectId", queued}});
    ASSERT_TRUE(SettleUntil(h_, [&] { return !Listed("p0,x"); }));
    EXPECT_TRUE(Listed("p0")) << "the completion of p0,x took p0's row";
    EXPECT_EQ(screen_->downloadingPhotos().size(), 1u);
}

// Every progress notification reloads the table; a row whose thumbnail is missing asks
// the photo manager once and again only after that request answered.
TEST_F(DownloadQueueTest, AMissingThumbnailIsAskedForOnceUntilItsRequestAnswers) {
    ASSERT_NO_FATAL_FAILURE(ShowOneRowThatNeverAnswers());
    ASSERT_TRUE(SettleUntil(h_, [&] { return ThumbnailRequestsAtServer() == 1; }));
    for (int progress = 1; progress <= 5; ++progress) {
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
            QDNotificationOnProgressUpdate, nullptr,
            NSDictionary{{"objectId", "p0,c1"}, {"progress", std::to_string(progress)}});
        ASSERT_TRUE(SettleUntil(h_, [&] { return screen_->downloadingPhotos()[0]->downloadProgress() == progress; }));
    }
    EXPECT_EQ(screen_->thumbnailRequestCount(), 1) << "reloads while the request runs ask no more";

    ReleaseThumbnails();  // the thumbnail is not found: the request failed
    ASSERT_TRUE(SettleUntil(h_, [&] {
        NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(
            QDNotificationOnProgressUpdate, nullptr, NSDictionary{{"objectId", "p0,c1"}, {"progress", "6"}});
        return screen_->thumbnailRequestCount() == 2;
    })) << "after the failure the next reload asks again";
}

}  // namespace
