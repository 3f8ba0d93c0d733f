// The thumbnail-folder migration as the daemon runs it: a daemon signed in at the
// loopback cloud over TLS with a media-metadata dataset, thumbnail trees and their
// folder-sync histories under the user's media folder, the migration started by a
// sync-settings request or resumed by the activation, and the user's record read back
// from its file on disk.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "cache_sync.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "ccdi.hpp"
#include "loopback_cloud.h"
#include "mca.hpp"
#include "query.hpp"
#include "sanitizer_build.h"
#include "sync_config_db.h"
#include "vpl_fs.h"
#include "vplex_http2.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kThumbMigrateUser = "ines";
constexpr const char* kThumbMigratePassword = "pass-Cedar-77";
constexpr uint64_t kMtime = 1500000000000000ull;  // microseconds
const char* const kFolders[] = {"ph/t", "mu/t", "vi/t"};

// Polls `pred` every 5 ms for at most 20 s.
bool waitUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class ThumbMigrateTest : public ccdtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        CCDTiming t;
        t.monitorFirstMarkDelay = 100 * 1000;
        t.monitorMarkSpacing = 50 * 1000;
        t.monitorMaxDelay = 500 * 1000;
        CCDTiming_Set(t);
        cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(zqe_cloud::CloudOptions{cloudDir_.path()});
        ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
        ASSERT_EQ(VPLHttp2::SetCaFile(cloud_->CaPath()), 0);
        ASSERT_EQ(VPLHttp2::SetResolveList(cloud_->ResolveList()), 0);
        const zqe_cloud::ServicePorts& p = cloud_->Ports();
        ccdtest::WriteBytes(app_.path() + "/conf/common.conf",
                            "infraDomain = " + cloud_->Domain() + "\niasPort = " + std::to_string(p.ias) +
                                "\nnusPort = " + std::to_string(p.nus) +
                                "\nvsdsContentPort = " + std::to_string(p.vsds) + "\n");
        userId_ = cloud_->CreateUser(kThumbMigrateUser, kThumbMigratePassword).value_or(0);
        ASSERT_NE(userId_, 0u);
        ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
        started_ = true;
        ccd::LoginInput in;
        in.set_user_name(kThumbMigrateUser);
        in.set_password(kThumbMigratePassword);
        ccd::LoginOutput out;
        ASSERT_EQ(CCDILogin(in, out), 0);
        ASSERT_NO_FATAL_FAILURE(addMediaMetadataDataset());
    }
    void TearDown() override {
        releasing_ = false;
        if (releaser_.joinable()) releaser_.join();
        if (started_) stopDaemon();
        cloud_->Stop();
        VPLHttp2::SetCaFile("");
        VPLHttp2::SetResolveList("");
        CCDTiming_Reset();
        CoreTest::TearDown();
    }

    void stopDaemon() {
        CCDShutdown();
        CCDWaitForExit();
        started_ = false;
    }
    // A restart on the same folders: the cache brings the signed-in user back and
    // activates it.
    void startDaemon() {
        ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
        started_ = true;
    }

    // The user's media-metadata dataset, made at the directory service and merged into
    // the cache (whose merge registers the sync features and resumes a migration).
    void addMediaMetadataDataset() {
        ccd::UserSession session;
        ASSERT_EQ(Cache_GetSessionByUser(userId_, &session), 0);
        vplex::vsDirectory::AddDataSetInput in;
        *in.mutable_session() = Query_SessionInfo(session);
        in.set_userid(userId_);
        in.set_datasetname("Media MetaData VCS");
        in.set_datasettypeid(vplex::vsDirectory::USER_CONTENT_METADATA);
        vplex::vsDirectory::AddDataSetOutput out;
        ASSERT_EQ(Query_AddDataSet(in, &out), 0);
        datasetId_ = out.datasetid();
        CacheMonitor_MarkDirty(userId_, CachedUserDataFlags::DSETS);
        uint64_t id = 0;
        ASSERT_TRUE(waitUntil([&] { return GetMediaMetadataDatasetByUserId(userId_, &id) == 0; }));
        ASSERT_EQ(id, datasetId_);
    }

    std::string mm() const { return userDir(userId_) + "/mm"; }
    std::string destRoot() const {
        char id[32];
        snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(userId_));
        return app_.path() + "/thumbs/" + id + "/mm";
    }
    static std::string body(const std::string& folder, int i) {
        return folder + " thumbnail " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 300, 'x');
    }
    static std::string fileName(int i) { return (i % 2 == 0 ? "" : "s/") + std::to_string(i) + ".jpg"; }

    // `files` thumbnails in each of the three thumbnail folders under `root` (half in a
    // subfolder), with the download history the folder sync keeps of them; `pipe` adds,
    // in the photo folder, a named pipe listed as a thumbnail, whose copy waits until a
    // writer comes and goes.
    void makeThumbs(const std::string& root, int files, bool pipe = false) {
        for (const char* folder : kFolders) {
            const std::string dir = root + "/" + folder;
            fs::create_directories(dir + "/s");
            SyncConfigDb db(dir + "/.sync_temp", getSyncDbFamily(SYNC_TYPE_ONE_WAY_DOWNLOAD), userId_, datasetId_, "1");
            ASSERT_EQ(db.openDb(), 0);
            ASSERT_EQ(db.admin_set(0, userId_, datasetId_, "1", 1234), 0);
            ASSERT_EQ(db.beginTransaction(), 0);
            SCRow_syncHistoryTree root;
            root.is_dir = true;
            root.comp_id_exists = true;
            root.comp_id = 1;
            ASSERT_EQ(db.syncHistoryTree_add(root), 0);
            SCRow_syncHistoryTree sub;
            sub.name = "s";
            sub.is_dir = true;
            ASSERT_EQ(db.syncHistoryTree_add(sub), 0);
            auto addFile = [&](const std::string& parent, const std::string& name) {
                SCRow_syncHistoryTree r;
                r.parent_path = parent;
                r.name = name;
                r.comp_id_exists = r.revision_exists = r.local_mtime_exists = true;
                r.comp_id = 10;
                r.revision = 1;
                r.local_mtime = kMtime;
                ASSERT_EQ(db.syncHistoryTree_add(r), 0);
            };
            for (int i = 0; i < files; ++i) {
                ASSERT_TRUE(zqe_test::WriteFile(dir + "/" + fileName(i), body(folder, i)));
                const std::string name = fileName(i);
                const size_t slash = name.find('/');
                if (slash == std::string::npos) addFile("", name);
                else addFile(name.substr(0, slash), name.substr(slash + 1));
            }
            if (pipe && std::string(folder) == "ph/t") {
                ASSERT_EQ(mkfifo((dir + "/0pipe").c_str(), 0600), 0);
                addFile("", "0pipe");
            }
            ASSERT_EQ(db.commitTransaction(), 0);
        }
    }
    // Lets every copy of the named pipe end, until the test stops it: a writer opens and
    // closes it again and again.
    void releasePipe() {
        releasing_ = true;
        const std::string path = mm() + "/ph/t/0pipe";
        releaser_ = std::thread([this, path] {
            while (releasing_) {
                const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
                if (fd >= 0) close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

    // Every thumbnail whole under `root` (or, with `present` false, every folder gone).
    void expectThumbs(const std::string& root, int files, bool present = true) {
        for (const char* folder : kFolders) {
            if (!present) {
                EXPECT_FALSE(fs::exists(root + "/" + folder)) << root << "/" << folder;
                continue;
            }
            for (int i = 0; i < files; ++i)
                EXPECT_EQ(zqe_test::ReadFile(root + "/" + folder + "/" + fileName(i)), body(folder, i)) << folder << i;
        }
    }
    // The destination's history of one folder lists every copied thumbnail, with the
    // copy's time.
    void expectHistory(const std::string& root, int files) {
        for (const char* folder : kFolders) {
            const std::string dir = root + "/" + folder;
            SyncConfigDb db(dir + "/.sync_temp", getSyncDbFamily(SYNC_TYPE_ONE_WAY_DOWNLOAD), userId_, datasetId_, "1");
            ASSERT_EQ(db.openDbReadOnly(), 0) << dir;
            SCRow_admin admin;
            ASSERT_EQ(db.admin_get(admin), 0);
            EXPECT_EQ(admin.dataset_id, datasetId_);
            for (int i = 0; i < files; ++i) {
                const std::string name = fileName(i);
                const size_t slash = name.find('/');
                SCRow_syncHistoryTree row;
                ASSERT_EQ(slash == std::string::npos ? db.syncHistoryTree_get("", name, row)
                                                     : db.syncHistoryTree_get(name.substr(0, slash),
                                                                              name.substr(slash + 1), row),
                          0)
                    << folder << " " << name;
                EXPECT_EQ(row.local_mtime, kMtime);
                VPLFS_stat_t st;
                ASSERT_EQ(VPLFS_Stat((dir + "/" + name).c_str(), &st), 0);
                EXPECT_EQ(st.vpl_mtime, kMtime);
            }
        }
    }

    // The user's record as its file on disk holds it. Read under the cache lock while the
    // daemon runs (which refuses the lock when stopped), so no write replaces the file
    // half-way through the read.
    ccd::CachedUserDetails storedRecord() {
        CacheAutoLock lock;
        lock.LockForRead();
        ccd::CachedUserSummary summary;
        ccd::CachedUserDetails details;
        EXPECT_EQ(readCachedUserData(userId_, &summary, &details), 0);
        return details;
    }
    bool waitMigrationCleared() {
        return waitUntil([&] { return !storedRecord().has_migrate_mm_thumb_download_path(); });
    }
    // Records a migration in the signed-in user's record and writes it, as a request
    // that the daemon did not get round to carrying out would have left it.
    void recordMigration(const std::string& src, const std::string& dst, bool deletePhase) {
        CacheAutoLock lock;
        ASSERT_EQ(lock.LockForWrite(), 0);
        CachePlayer* user = cache_getUserByUserId(userId_);
        ASSERT_NE(user, nullptr);
        ccd::MediaMetadataThumbMigrateInternal* m = user->details().mutable_migrate_mm_thumb_download_path();
        m->set_mm_thumb_src_dir(src);
        m->set_mm_thumb_dest_dir(dst);
        m->set_mm_delete_phase(deletePhase);
        if (deletePhase) user->details().set_mm_thumb_download_path(dst);
        ASSERT_EQ(writeCachedData(*user), 0);
    }
    int requestMove() {
        ccd::UpdateSyncSettingsInput in;
        in.set_user_id(userId_);
        in.mutable_migrate_mm_thumb_download_path()->set_mm_dest_dir(app_.path() + "/thumbs/");
        ccd::UpdateSyncSettingsOutput out;
        const int rc = CCDIUpdateSyncSettings(in, out);
        EXPECT_EQ(out.migrate_mm_thumb_download_path_err(), 0);
        return rc;
    }

    zqe_test::TempDir cloudDir_{"thumb_cloud"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    uint64_t userId_ = 0;
    uint64_t datasetId_ = 0;
    bool started_ = false;
    std::atomic<bool> releasing_{false};
    std::thread releaser_;
};

TEST_F(ThumbMigrateTest, AMoveRequestCopiesSwitchesAndDeletesAndTheRecordFollowsEachPhase) {
    constexpr int kFiles = 12;
    ASSERT_NO_FATAL_FAILURE(makeThumbs(mm(), kFiles));
    ccdtest::LogCapture log;
    ccd_doubles::Reset();
    ASSERT_EQ(requestMove(), 0);
    ASSERT_TRUE(waitMigrationCleared());
    ASSERT_TRUE(waitUntil([&] { return log.has("Migrate thread exiting"); }));

    const ccd::CachedUserDetails d = storedRecord();
    EXPECT_EQ(d.mm_thumb_download_path(), destRoot());
    EXPECT_TRUE(log.has("Migrate thumbDir: Set mm_thumb_download_path to " + destRoot()));
    EXPECT_TRUE(log.has("Migrate thumbDir: src DELETE complete"));
    expectThumbs(destRoot(), kFiles);
    ASSERT_NO_FATAL_FAILURE(expectHistory(destRoot(), kFiles));
    expectThumbs(mm(), kFiles, false);
    // The request took the thumbnail features down; once switched, the migration
    // registers the user's features again (at the new root, the record now says).
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncFeatureMgr_Remove", "cache_registerSyncConfigs"}),
              (std::vector<std::string>{"SyncFeatureMgr_Remove", "SyncFeatureMgr_Remove", "SyncFeatureMgr_Remove",
                                        "SyncFeatureMgr_Remove", "SyncFeatureMgr_Remove", "SyncFeatureMgr_Remove",
                                        "cache_registerSyncConfigs"}));
    // Nothing recorded: the next resume starts nothing.
    uint32_t activationId = 0;
    ASSERT_EQ(Cache_GetActivationIdForSyncUser(&activationId, true, userId_), 0);
    CacheAutoLock lock;
    ASSERT_EQ(lock.LockForRead(), 0);
    EXPECT_EQ(McaThumbResumeMigrate(McaThumbGetMigrate(), activationId), 0);
    EXPECT_EQ(McaThumbResumeMigrate(McaThumbGetMigrate(), activationId + 1000), -1);
}

TEST_F(ThumbMigrateTest, SignOutStopsTheMigrationAndWaitsForItsThread) {
    ASSERT_NO_FATAL_FAILURE(makeThumbs(mm(), 4, true));
    ccdtest::LogCapture log;
    ASSERT_EQ(requestMove(), 0);
    ASSERT_TRUE(waitUntil([&] { return log.has("Migrate thumbDir: COPY " + mm() + "/ph/t"); }));
    std::atomic<bool> signedOut{false};
    std::thread signOut([&] {
        ccd::LogoutInput in;
        in.set_local_user_id(userId_);
        EXPECT_EQ(CCDILogout(in), 0);
        signedOut = true;
    });
    // The copy waits on the pipe: sign-out asks it to stop and waits.
    const bool asked = waitUntil([&] { return log.has("Ongoing migrate exiting."); });
    EXPECT_FALSE(signedOut);
    releasePipe();
    signOut.join();
    ASSERT_TRUE(asked);
    const std::string text = log.text();
    const size_t exiting = text.find("Migrate thread exiting"), exited = text.find("Ongoing migrate exited.");
    ASSERT_NE(exiting, std::string::npos);
    ASSERT_NE(exited, std::string::npos);
    EXPECT_LT(exiting, exited);
    EXPECT_LT(exited, text.find("Back from stop migrate"));
    EXPECT_TRUE(log.has("Migrate thumbDir: aborted early"));
    EXPECT_FALSE(log.has("Migrate thumbDir: DELETE:"));
    // Nothing was deleted; the stop left the source whole.
    expectThumbs(mm(), 4);
    // Stopping again returns at once.
    EXPECT_EQ(McaThumbStopMigrate(McaThumbGetMigrate()), 0);
}

TEST_F(ThumbMigrateTest, AMigrationStoppedByShutdownIsResumedAtTheNextActivation) {
    constexpr int kFiles = 6;
    ASSERT_NO_FATAL_FAILURE(makeThumbs(mm(), kFiles, true));
    {
        ccdtest::LogCapture log;
        ASSERT_EQ(requestMove(), 0);
        ASSERT_TRUE(waitUntil([&] { return log.has("Migrate thumbDir: COPY " + mm() + "/ph/t"); }));
        std::thread stop([&] { stopDaemon(); });
        const bool asked = waitUntil([&] { return log.has("Ongoing migrate exiting."); });
        releasePipe();
        stop.join();
        ASSERT_TRUE(asked);
        releasing_ = false;
        releaser_.join();
    }
    // The switch could not be recorded once the user was put away: the copy runs again.
    const ccd::CachedUserDetails d = storedRecord();
    ASSERT_TRUE(d.has_migrate_mm_thumb_download_path());
    EXPECT_FALSE(d.migrate_mm_thumb_download_path().mm_delete_phase());
    EXPECT_EQ(d.migrate_mm_thumb_download_path().mm_thumb_src_dir(), mm());
    EXPECT_EQ(d.migrate_mm_thumb_download_path().mm_thumb_dest_dir(), destRoot());
    expectThumbs(mm(), kFiles);

    releasePipe();
    ccdtest::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(waitMigrationCleared());
    EXPECT_EQ(storedRecord().mm_thumb_download_path(), destRoot());
    expectThumbs(destRoot(), kFiles);
    ASSERT_NO_FATAL_FAILURE(expectHistory(destRoot(), kFiles));
    expectThumbs(mm(), kFiles, false);
    EXPECT_FALSE(log.has("Copy phase already completed."));
}

TEST_F(ThumbMigrateTest, ARecordInItsDeletePhaseOnlyDeletesAtActivation) {
    constexpr int kFiles = 3;
    const std::string old = app_.path() + "/old/mm";
    ASSERT_NO_FATAL_FAILURE(makeThumbs(old, kFiles));
    ASSERT_NO_FATAL_FAILURE(recordMigration(old, mm(), true));
    stopDaemon();

    ccdtest::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(waitMigrationCleared());
    ASSERT_TRUE(waitUntil([&] { return log.has("Migrate thread exiting"); }));
    EXPECT_TRUE(log.has("Migrate thumbDir: Copy phase already completed."));
    EXPECT_FALSE(log.has("Migrate thumbDir: COPY"));
    expectThumbs(old, kFiles, false);
    EXPECT_FALSE(fs::exists(mm() + "/ph/t/0.jpg"));  // nothing was copied
    EXPECT_EQ(storedRecord().mm_thumb_download_path(), mm());
}

TEST_F(ThumbMigrateTest, ADaemonKilledWhileMigratingLosesNoThumbnail) {
#if defined(ZQE_TSAN_BUILD)
    GTEST_SKIP();
#endif
    constexpr int kFiles = 150;
    ASSERT_NO_FATAL_FAILURE(makeThumbs(mm(), kFiles));
    std::mt19937 random(7);
    int killed = 0, rounds = 0;
    for (; rounds < 6; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        const std::string from = rounds % 2 == 0 ? mm() : destRoot();
        const std::string to = rounds % 2 == 0 ? destRoot() : mm();
        ASSERT_NO_FATAL_FAILURE(recordMigration(from, to, false));
        stopDaemon();

        int started[2];
        ASSERT_EQ(pipe(started), 0);
        const pid_t victim = fork();
        ASSERT_GE(victim, 0);
        if (victim == 0) {
            // The restart resumes the migration at the activation; it runs until killed.
            close(started[0]);
            if (CCDStart("ccd", app_.path().c_str(), "501", "title-1") != CCD_START_OK) _exit(3);
            const char go = 1;
            if (write(started[1], &go, 1) != 1) _exit(4);
            for (int i = 0; i < 2000; ++i) usleep(10 * 1000);
            _exit(0);
        }
        close(started[1]);
        // Killed at a random point of the migration, which takes some 100 ms.
        pollfd pfd{started[0], POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 20 * 1000), 1);
        close(started[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
        kill(victim, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(victim, &status, 0), victim);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        killed++;

        // What the killed run left: every thumbnail whole at one root at least, and all
        // of them at the destination once the switch was recorded.
        const ccd::CachedUserDetails d = storedRecord();
        const bool switched =
            !d.has_migrate_mm_thumb_download_path() || d.migrate_mm_thumb_download_path().mm_delete_phase();
        if (switched) {
            EXPECT_EQ(d.mm_thumb_download_path(), to);
        }
        for (const char* folder : kFolders) {
            for (int i = 0; i < kFiles; ++i) {
                const std::string want = body(folder, i), name = std::string(folder) + "/" + fileName(i);
                const bool atDest = zqe_test::ReadFile(to + "/" + name) == want;
                EXPECT_TRUE(atDest || (!switched && zqe_test::ReadFile(from + "/" + name) == want)) << name;
            }
        }

        // The next start finishes it.
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_TRUE(waitMigrationCleared());
        EXPECT_EQ(storedRecord().mm_thumb_download_path(), to);
        expectThumbs(to, kFiles);
        ASSERT_NO_FATAL_FAILURE(expectHistory(to, kFiles));
        expectThumbs(from, kFiles, false);
        for (const auto& entry : fs::recursive_directory_iterator(to))
            EXPECT_EQ(entry.path().string().find(".migrate_tmp"), std::string::npos) << entry.path();
        // The next round moves the thumbnails back.
        ASSERT_TRUE(waitUntil([&] {
            CacheAutoLock lock;
            return lock.LockForRead() == 0 && cache_getUserByUserId(userId_) != nullptr;
        }));
        McaThumbStopMigrate(McaThumbGetMigrate());
    }
    EXPECT_EQ(killed, rounds);
}

// Without a daemon, in a forked child that sets nothing up (so it leaves no folders
// behind): a start outside the cache lock is a broken contract.
TEST(ThumbMigrateContractTest, AStartWithoutTheCacheLockStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    CCD_EXPECT_DEATH(McaThumbResumeMigrate(McaThumbGetMigrate(), 1), "Cache_ThreadHasLock\\(\\)");
    // Stopping when nothing runs, outside the lock, returns at once.
    EXPECT_EQ(McaThumbStopMigrate(McaThumbGetMigrate()), 0);
}

}  // namespace
