// The download engine through the daemon in process, the loopback cloud and the PC
// stand-in: the PC's photo and video fetched by object id through the loopback HTTP
// service, a transfer resumed with a Range, a stored loopback address sent to the
// service's new port after the daemon started again, and a keep-offline download from a
// PC that stops answering part way, which fails in its time-out and completes, byte
// exact, once the PC answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "manager_flow_fixture.h"
#include "ccdi.hpp"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "download_support.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "pc_device.h"
#include "pc_media.h"
#include "photos/QDDownloadManager.h"
#include "test_support.h"

namespace {

using dltest::Recorder;
constexpr std::chrono::milliseconds kLong{90000};

class DownloadFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    void TearDown() override {
        downloads_.reset();
        StopManager();
        ManagerFlowTest::TearDown();
    }
    void StopManager() {
        if (manager_ && manager_->isCCDStarted()) {
            manager_->stopCCD();
            EXPECT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
        }
        std::lock_guard lock(managerMutex_);
        manager_.reset();
    }
    std::shared_ptr<QXCCDManager> Manager() {
        std::lock_guard lock(managerMutex_);
        return manager_;
    }
    std::shared_ptr<QDDownloadSession> Session() { return dltest::SessionOver([this] { return Manager(); }); }
    void SignInWithPc() {
        ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
        {
            std::lock_guard lock(managerMutex_);
            manager_ = QXCCDManager::create(CCDIDaemonPort::shared());
        }
        ASSERT_EQ(manager_->startService(QXServiceTypePhoto), 0);
        ASSERT_TRUE(app().StartPc(kUser, kPassword)) << app().LastError();
        ASSERT_EQ(manager_->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);
        ASSERT_EQ(manager_->setupConfigWithCache(false), 0);
        ASSERT_TRUE(manager_->localHttpPort());
        SetMediaAppForeground(true);
    }
    // The PC's first photo and first video as the manager reads them: id, address, bytes.
    struct Media {
        std::string id;
        NSURL url;
        std::string bytes;
    };
    std::vector<Media> PhotoAndVideo() {
        std::vector<Media> out;
        const std::string folder = std::filesystem::path(app().Home()).parent_path().string() + "/pc";
        std::map<std::string, std::string> relPaths;
        for (const auto& o : app().Pc()->CurrentCatalog().objects)
            if (!o.relPath.empty()) relPaths[o.objectId] = o.relPath;
        std::vector<QXMediaRecordPtr> photos, videos;
        EXPECT_TRUE(dltest::Eventually([&] { return manager_->readPhotosFromCCD(&photos) == 0 && !photos.empty(); },
                                       kLong));
        EXPECT_TRUE(dltest::Eventually([&] { return manager_->readVideos(&videos) == 0 && !videos.empty(); }, kLong));
        if (photos.empty() || videos.empty()) return out;
        auto p = std::dynamic_pointer_cast<QXPhoto>(photos[0]);
        auto v = std::dynamic_pointer_cast<QXVideo>(videos[0]);
        if (!p || !v || !p->url || !v->url) return out;
        auto pu = NSURL::URLWithString(*p->url);
        if (!pu) return out;
        out.push_back({*p->id, *pu, zqe_test::ReadFile(folder + "/" + relPaths[*p->id])});
        out.push_back({*v->id, *v->url, zqe_test::ReadFile(folder + "/" + relPaths[*v->id])});
        return out;
    }

    std::mutex managerMutex_;  // manager_ is replaced under it
    std::shared_ptr<QDDownloadManager> downloads_;
};

TEST_F(DownloadFlowTest, PcMediaDownloadsByteExactResumesWithARangeAndFollowsTheServiceToItsNewPort) {
    ASSERT_NO_FATAL_FAILURE(SignInWithPc());
    auto media = PhotoAndVideo();
    ASSERT_EQ(media.size(), 2u);
    for (auto& m : media) ASSERT_GT(m.bytes.size(), 2u) << m.id;
    downloads_ = QDDownloadManager::create(Session());
    Recorder on({QDNotificationOnComplete});

    // Two enqueues of one id while the first waits: one operation.
    downloads_->setSuspended_byPriority(true, QDDownloadPriorityNormal);
    for (auto& m : media)
        ASSERT_TRUE(downloads_->downloadURL(m.url, m.id, "", false, 0, QDDownloadPriorityNormal, {}, {})) << m.id;
    EXPECT_FALSE(downloads_->downloadURL(media[0].url, media[0].id, "", false, 0, QDDownloadPriorityNormal, {}, {}));
    EXPECT_EQ(downloads_->getOperationQ(QDDownloadPriorityNormal)->operationCount(), 2u);
    downloads_->setSuspended_byPriority(false, QDDownloadPriorityNormal);
    for (auto& m : media) {
        SCOPED_TRACE(m.id);
        ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, m.id));
        auto note = on.Of(QDNotificationOnComplete, m.id)[0];
        EXPECT_EQ(note.errorCode, 0) << note.errorDomain;
        auto file = downloads_->isFileDownloadedByObjectId(m.id);
        ASSERT_TRUE(file);
        EXPECT_TRUE(zqe_test::ReadFile(file->path()) == m.bytes) << "size " << dltest::FileSize(file->path());
    }

    // A transfer that had half the video when it was paused (the app was stopped): the
    // next run asks the rest with a Range and ends byte-exact.
    const Media& video = media[1];
    const std::string id = video.id + ",resumed";
    downloads_->setSuspended_byPriority(true, QDDownloadPriorityLow);
    ASSERT_TRUE(downloads_->downloadURL(video.url, id, "resumed.mp4", false,
                                        static_cast<int64_t>(video.bytes.size()), QDDownloadPriorityLow, {}, {}));
    downloads_.reset();
    const std::string path = QXFilePathManager::getCachesDirectory() + "/cache/resumed.mp4";
    const size_t half = video.bytes.size() / 2;
    ASSERT_TRUE(zqe_test::WriteFile(path, video.bytes.substr(0, half)));
    downloads_ = QDDownloadManager::create(Session());
    ASSERT_TRUE(downloads_->downloadURL(video.url, id, "resumed.mp4", false, static_cast<int64_t>(video.bytes.size()),
                                        QDDownloadPriorityLow, {}, {}));
    ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id));
    EXPECT_EQ(on.Of(QDNotificationOnComplete, id)[0].errorCode, 0);
    EXPECT_TRUE(zqe_test::ReadFile(path) == video.bytes);
    bool ranged = false;
    for (auto& r : app().Pc()->Requests())
        if (r.Header("range") == "bytes=" + std::to_string(half) + "-") ranged = true;
    EXPECT_TRUE(ranged) << "the PC saw no request for the rest";
    EXPECT_EQ(downloads_->getStatusByObjectId(id, QDDownloadPriorityLow), QDDownloadStatusDone);

    // A stored loopback address goes to the service's new port after the daemon started
    // again. (One test with the above: the PC's catalog is set up once per process.)
    const Media& photo = media[0];
    downloads_.reset();
    ASSERT_TRUE(zqe_test::RemoveTree(QXFilePathManager::getCachesDirectory() + "/cache"));
    ::unlink((QXFilePathManager::getCachesDirectory() + "/Download.sqlite").c_str());
    downloads_ = QDDownloadManager::create(Session());
    // A low download is stored when asked for; it waits in its suspended queue.
    downloads_->setSuspended_byPriority(true, QDDownloadPriorityLow);
    ASSERT_TRUE(downloads_->downloadURL(photo.url, photo.id, "", false, 0, QDDownloadPriorityLow, {}, {}));
    auto rows = downloads_->queryDownloadItemsByObjectID(photo.id);
    ASSERT_EQ(rows.size(), 1u);
    const std::string stored = rows[0]->url();
    EXPECT_EQ(stored.rfind("/mm/", 0), 0u) << stored;
    const int oldPort = *Manager()->localHttpPort();
    downloads_.reset();

    // The daemon stops and starts again (CCDShutdown, CCDWaitForExitFor, CCDStart).
    StopManager();
    {
        std::lock_guard lock(managerMutex_);
        manager_ = QXCCDManager::create(CCDIDaemonPort::shared());
    }
    ASSERT_EQ(manager_->startService(QXServiceTypePhoto), 0);
    ASSERT_TRUE(dltest::Eventually([&] { return manager_->updateHttpInfo() == 0 && manager_->localHttpPort(); }, kLong));
    const int newPort = *manager_->localHttpPort();
    SetMediaAppForeground(true);

    downloads_ = QDDownloadManager::create(Session());
    Recorder again({QDNotificationOnComplete});
    // The queue resumes its stored rows; a failure while the service warms up is resumed
    // again (failed rows are part of a resume).
    bool done = false;
    for (int attempt = 0; attempt < 5 && !done; ++attempt) {
        const size_t seen = again.Of(QDNotificationOnComplete, photo.id).size();
        ASSERT_TRUE(downloads_->resumeDownloadWithPriority_IncludingErrorStatusItem(QDDownloadPriorityLow, true));
        auto op = downloads_->getOperationByObjectId_fromQ(photo.id, downloads_->getOperationQ(QDDownloadPriorityLow));
        if (op) {
            EXPECT_EQ(op->connectionURL().port(), newPort) << "old port " << oldPort;
            EXPECT_EQ(op->connectionURL().path(), NSURL::URLWithString("http://127.0.0.1:1" + stored)->path());
        }
        ASSERT_TRUE(again.WaitFor(QDNotificationOnComplete, photo.id, seen + 1));
        done = again.Of(QDNotificationOnComplete, photo.id).back().errorCode == 0;
    }
    ASSERT_TRUE(done);
    auto file = downloads_->isFileDownloadedByObjectId(photo.id);
    ASSERT_TRUE(file);
    EXPECT_TRUE(zqe_test::ReadFile(file->path()) == photo.bytes);
}

TEST_F(DownloadFlowTest, AKeptDownloadFromAPcThatStopsAnsweringFailsInItsTimeOutAndCompletesWhenThePcAnswers) {
    ASSERT_NO_FATAL_FAILURE(SignInWithPc());
    auto media = PhotoAndVideo();
    ASSERT_EQ(media.size(), 2u);
    const Media& video = media[1];
    ASSERT_GT(video.bytes.size(), 2u);
    downloads_ = QDDownloadManager::create(Session());
    // The engine's request time-out, shortened so that each stall ends soon.
    downloads_->setTimeoutInterval(2.0);
    Recorder on({QDNotificationOnComplete});
    struct Case {
        const char* name;
        zqe_pc::PcDevice::Stall stall;
    };
    const Case cases[] = {
        {"silent", zqe_pc::PcDevice::Stall::silent},
        {"stalled body", zqe_pc::PcDevice::Stall::stallBody},
        {"cut body", zqe_pc::PcDevice::Stall::cutBody},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = video.id + ",stall" + std::to_string(++n);
        const std::string name = "stall" + std::to_string(n) + ".mp4";
        const int taken = app().Pc()->StallsTaken();
        app().Pc()->SetStall(c.stall, "/mm/");
        ASSERT_TRUE(downloads_->downloadURL(video.url, id, name, true, static_cast<int64_t>(video.bytes.size()),
                                            QDDownloadPriorityLow, {}, {}));
        ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id)) << "the download never ended";
        EXPECT_NE(on.Of(QDNotificationOnComplete, id)[0].errorCode, 0) << "a stalled download reported done";
        EXPECT_GT(app().Pc()->StallsTaken(), taken) << "the PC was never asked";
        EXPECT_EQ(downloads_->getStatusByObjectId(id, QDDownloadPriorityLow), QDDownloadStatusFailed);
        const std::string path = QXFilePathManager::getCachesDirectory() + "/offline/" + name;
        const std::string partial = zqe_test::ReadFile(path);
        EXPECT_LT(partial.size(), video.bytes.size());
        EXPECT_TRUE(video.bytes.compare(0, partial.size(), partial) == 0) << "the partial file is not the file's start";

        // The PC answers again (a held answer goes on to an opener that may be gone): the
        // queue's resume takes the failed row again and the file ends whole.
        app().Pc()->SetStall(zqe_pc::PcDevice::Stall::none);
        // The failed operation announces its end before it leaves its queue; while it is
        // there a resume sees the download under way and queues nothing.
        ASSERT_TRUE(dltest::Eventually(
            [&] { return downloads_->getOperationQ(QDDownloadPriorityLow)->operationCount() == 0; }))
            << "the failed download stays in its queue";
        ASSERT_TRUE(downloads_->resumeDownloadWithPriority_IncludingErrorStatusItem(QDDownloadPriorityLow, true));
        ASSERT_TRUE(on.WaitFor(QDNotificationOnComplete, id, 2)) << "the resumed download never ended";
        EXPECT_EQ(on.Of(QDNotificationOnComplete, id)[1].errorCode, 0);
        EXPECT_TRUE(zqe_test::ReadFile(path) == video.bytes) << "size " << dltest::FileSize(path);
        EXPECT_EQ(downloads_->getStatusByObjectId(id, QDDownloadPriorityLow), QDDownloadStatusDone);
        ASSERT_TRUE(dltest::Eventually([&] { return app().Pc()->StallsHeld() == 0; })) << "an answer is still held";
    }
}

}  // namespace
