// The download-queue screen offscreen over a real download engine and a real cloud photo
// mirror (SQLite in a sandbox), the files served by fake::HttpsServer on 127.0.0.1 in
// plain HTTP as the daemon's loopback service would; each file can stall at an offset,
// never be answered or have its connection dropped, and the thumbnails wait at a gate. The
// mirror's calls of the engine off the main thread are counted, and the next one can be held
// at a gate of its own. The harness is a phone 320 x 568 unless a test asks for another device.
#ifndef ZQE_APP_SCREENS_TESTS_SCREEN_PARTS_DOWNLOAD_QUEUE_FIXTURE_H
#define ZQE_APP_SCREENS_TESTS_SCREEN_PARTS_DOWNLOAD_QUEUE_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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

namespace download_queue_test {

using queue_test::SettleUntil;
using queue_test::Text;

constexpr uint64_t kFileSize = 2000000;
constexpr uint64_t kHalf = 1000000;

class DownloadQueueTest : public ::testing::Test {
protected:
    DownloadQueueTest() : DownloadQueueTest(UIUserInterfaceIdiomPhone, CGSizeMake(320, 568)) {}
    DownloadQueueTest(UIUserInterfaceIdiom idiom, CGSize screen) : h_(idiom, screen) {}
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
        links.downloadManager = [this] {
            HoldEngineCallIfAsked();
            return downloads_;
        };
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
        ReleaseEngineCall();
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
        if (dropConnection_.count(id)) {
            fake::HttpReply dropped;
            dropped.dropConnection = true;
            return dropped;
        }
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
    // The mirror asks for its engine off the main thread: counted, and held when asked.
    void HoldEngineCallIfAsked() {
        if (std::this_thread::get_id() == mainThread_) return;
        std::unique_lock lock(gateMutex_);
        ++engineCallsOffMain_;
        if (holdNextEngineCall_) {
            holdNextEngineCall_ = false;
            engineCallHeld_ = true;
            gateCond_.notify_all();
            gateCond_.wait_for(lock, queue_test::kWait, [&] { return engineCallReleased_; });
        }
    }
    void HoldNextEngineCall() {
        std::lock_guard lock(gateMutex_);
        holdNextEngineCall_ = true;
        engineCallHeld_ = engineCallReleased_ = false;
    }
    bool EngineCallHeld() {
        std::lock_guard lock(gateMutex_);
        return engineCallHeld_;
    }
    void ReleaseEngineCall() {
        std::lock_guard lock(gateMutex_);
        engineCallReleased_ = true;
        gateCond_.notify_all();
    }
    int EngineCallsOffMain() {
        std::lock_guard lock(gateMutex_);
        return engineCallsOffMain_;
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
    // The photos `ids` queued, none of their requests answered, and the screen shown with
    // their rows.
    void ShowRowsThatNeverAnswer(const std::vector<std::string>& ids) {
        std::vector<QXPPhotoPtr> photos;
        for (const auto& id : ids) {
            {
                std::lock_guard lock(gateMutex_);
                neverAnswer_.insert(id);
            }
            photos.push_back(Photo(id));
            ASSERT_TRUE(photos.back()) << id;
        }
        library_->downloadPhotos_setHighPriority(photos, false);
        ShowScreen(photos.size());
    }
    void ShowOneRowThatNeverAnswers() { ShowRowsThatNeverAnswer({"p0"}); }
    std::shared_ptr<QXPDownloadQueueCell> Row(int row) {
        auto table = screen_->photoTableView.lock();
        return table ? std::dynamic_pointer_cast<QXPDownloadQueueCell>(
                           table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0)))
                     : nullptr;
    }
    int RowOf(const std::string& id) const {
        const auto& rows = screen_->downloadingPhotos();
        for (size_t r = 0; r < rows.size(); ++r)
            if (rows[r]->objectID() == id) return static_cast<int>(r);
        return -1;
    }
    // Another screen pushed over the queue screen, and the queue screen back.
    void Cover() {
        navigation_->pushViewController_animated(std::make_shared<UIViewController>(), false);
        ASSERT_TRUE(SettleUntil(h_, [&] { return navigation_->topViewController() != screen_; }));
    }
    void ComeBack() { navigation_->popViewControllerAnimated(false); }
    // The main queue's turns for a while (a stalled transfer keeps the platform from
    // becoming quiet, so the harness cannot advance to a quiet state).
    void Turns(int count = 10) {
        int turns = 0;
        SettleUntil(h_, [&] { return ++turns >= count; });
    }
    std::string SizeText(int row) {
        auto cell = Row(row);
        auto label = cell ? cell->sizeLabel.lock() : nullptr;
        return label ? label->text() : "(no row)";
    }

    queue_test::Sandbox sandbox_{"download_queue"};
    UITestHarness h_;
    fake::HttpsServer server_{fake::HttpsServer::PlainHttp()};
    dltest::TestSession session_;
    mirrortest::ScriptedCloud cloud_;
    std::shared_ptr<QDDownloadManager> downloads_;
    QXPCloudPhotoManager2Ptr library_;
    UIWindowPtr window_;
    std::shared_ptr<QXPDownloadQueueViewController> screen_;
    std::shared_ptr<UINavigationController> navigation_;

    const std::thread::id mainThread_ = std::this_thread::get_id();
    std::mutex gateMutex_;
    std::condition_variable gateCond_;
    bool gateOpen_ = false;
    int engineCallsOffMain_ = 0;
    bool holdNextEngineCall_ = false, engineCallHeld_ = false, engineCallReleased_ = false;
    int thumbnailRequests_ = 0;
    std::map<std::string, uint64_t> stallAfter_;  // photo id -> the offset it stalls at
    std::set<std::string> neverAnswer_;           // photo ids whose requests get no answer
    std::set<std::string> dropConnection_;        // photo ids whose requests are dropped unanswered
};

}  // namespace download_queue_test

#endif
