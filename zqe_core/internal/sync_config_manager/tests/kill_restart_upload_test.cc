// An upload pass killed with SIGKILL at random moments loses and corrupts nothing: the
// cloud's state lives in a file that the killed child and the parent share, the local
// folder keeps changing between kills, and the restarted configuration converges with
// every cloud file equal to its local file, nothing deleted that is still local, and (with
// content) no upload committed twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "fake_vcs.h"
#include "sync_config_db.h"
#include "sync_config_manager.h"
#include "sync_config_thread_pool.h"
#include "sync_test_util.h"

using sync_test::localFiles;
using sync_test::waitFor;
using sync_test::writeFile;
using zqe_test::FakeVcs;

namespace {

const uint64_t kKillRestartUploadUser = 51;
const uint64_t kKillRestartUploadDataset = 52;

bool runUpload(FakeVcs& fake, SyncType type, const std::string& local, bool untilDone, int startedFd = -1) {
    int err = 0;
    SyncConfigManager* mgr = CreateSyncConfigManager(err);
    SyncConfigThreadPool pool;
    pool.AddGeneralThreads(2);
    DatasetAccessInfo access;
    access.deviceId = 9;
    SyncConfigHandle h = nullptr;
    if (mgr->SyncConfig_Add(h, kKillRestartUploadUser, VcsDataset(kKillRestartUploadDataset, VcsCategory::metadata()),
                            type, SyncPolicy(), local, "up", access, &pool, false, nullptr, nullptr) != 0)
        return false;
    mgr->SyncConfig_Enable(h);
    if (startedFd >= 0 && write(startedFd, "s", 1) != 1) return false;
    bool done = waitFor(
        [&] {
            SyncConfigStatus s;
            bool e = false, w = false;
            mgr->SyncConfig_GetStatus(h, s, e, w);
            if (s != SYNC_CONFIG_STATUS_DONE || w) return false;
            auto cloud = fake.files("up");
            if (cloud != localFiles(local)) return false;
            for (const auto& f : cloud)
                if (!fake.hasContent("up/" + f.first)) return false;
            return true;
        },
        std::chrono::milliseconds(untilDone ? 60000 : 3600000));
    mgr->SyncConfig_Remove(h);
    DestroySyncConfigManager(mgr);
    pool.CheckAndPrepareShutdown();
    waitFor([&] {
        int free = 0, total = 0;
        bool sd = false;
        pool.GetInfo(nullptr, free, total, sd);
        return total == 0;
    });
    return done;
}

std::string uploadIntegrity(const std::string& path) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

void killedUploadsConverge(SyncType type) {
    zqe_test::TempDir dir("killup");
    FakeVcs fake;
    fake.install();
    fake.shareThrough(dir.sub("cloud.state"));
    fake.setDownloadPause(1500);  // each object put takes a moment: kills land inside uploads
    SyncConfigTiming t;
    t.attemptWait = 2000;
    t.errorRetryWait = 200000;
    SyncConfig_SetTiming(t);
    const std::string local = dir.sub("local");
    std::mt19937 rng(type * 31 + 5);
    time_t stamp = 1700000000;
    // Every content a path has had locally: a cloud file must be one of them.
    std::map<std::string, std::set<std::string>> seen;
    auto put = [&](const std::string& rel) {
        std::string content(500 + rng() % 20000, static_cast<char>('a' + rng() % 26));
        content += rel + std::to_string(rng());
        writeFile(local, rel, content, ++stamp);
        seen[rel].insert(content);
    };
    for (int d = 0; d < 3; d++)
        for (int f = 0; f < 12; f++) put("d" + std::to_string(d) + "/s" + std::to_string(f % 3) + "/f" + std::to_string(f));

    int killedMidPass = 0;  // kills that found the cloud part way there
    const std::string commits = dir.sub("commits");
    for (int round = 0; round < 8; round++) {
        // Odd rounds kill once the service has committed a few uploads (and holds the
        // answer a moment): a pass is surely under way then, however slow the machine.
        const bool afterCommits = round % 2 == 1;
        unlink(commits.c_str());
        fake.markCommits(afterCommits ? commits : "", 20000);
        const size_t commitsWanted = 1 + rng() % 4;
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            runUpload(fake, type, local, false, fds[1]);
            _exit(0);
        }
        close(fds[1]);
        EXPECT_TRUE(sync_test::waitForByte(fds[0]));
        close(fds[0]);
        if (afterCommits) {
            waitFor([&] {
                std::string lines = zqe_test::ReadFile(commits);
                return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) >= commitsWanted;
            }, std::chrono::milliseconds(20000));
        } else {
            usleep((10 + rng() % 250) * 1000);
        }
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        auto cloudNow = fake.files("up");
        if (!cloudNow.empty() && cloudNow != localFiles(local)) killedMidPass++;
        for (const auto& f : cloudNow) {
            auto it = seen.find(f.first);
            ASSERT_NE(seen.end(), it) << "round " << round << ": unexpected " << f.first;
            if (fake.hasContent("up/" + f.first)) {
                ASSERT_TRUE(it->second.count(f.second)) << "round " << round << ": corrupt " << f.first;
            }
        }
        // The local folder moves on between kills.
        auto files = localFiles(local);
        for (int i = 0; i < 6; i++) {
            auto it = files.begin();
            std::advance(it, rng() % files.size());
            put(it->first);
        }
        auto it = files.begin();
        std::advance(it, rng() % files.size());
        ASSERT_EQ(0, unlink((local + "/" + it->first).c_str()));
        put("d" + std::to_string(rng() % 3) + "/new" + std::to_string(round));
    }
    EXPECT_GT(killedMidPass, 0);
    fake.markCommits("", 0);
    auto differences = [&] {
        std::string out;
        auto l = localFiles(local), c = fake.files("up");
        for (const auto& f : l)
            if (!c.count(f.first) || c[f.first] != f.second) out += " differs:" + f.first;
        for (const auto& f : c) {
            if (!l.count(f.first)) out += " extra:" + f.first;
            if (!fake.hasContent("up/" + f.first)) out += " no-content:" + f.first;
        }
        return out;
    };
    ASSERT_TRUE(runUpload(fake, type, local, true)) << differences();
    const auto now = localFiles(local);
    const auto cloud = fake.files("up");
    ASSERT_EQ(now.size(), cloud.size());
    for (const auto& f : now) {
        auto c = cloud.find(f.first);
        ASSERT_NE(cloud.end(), c) << f.first;
        EXPECT_EQ(std::hash<std::string>()(f.second), std::hash<std::string>()(c->second)) << f.first;
        EXPECT_EQ(f.second, c->second) << f.first;
    }

    SyncConfigDb db(local + "/.sync_temp", 1, kKillRestartUploadUser, kKillRestartUploadDataset, "1");
    ASSERT_EQ(0, db.openDbReadOnly());
    EXPECT_EQ("ok", uploadIntegrity(db.dbPath()));
    SCRow_uploadChangeLog row;
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.uploadChangeLog_getAfterRowId(0, row));
    SCRow_deferredUploadJobSet job;
    EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.deferredUploadJobSet_getAfterRowId(0, job));
    for (const auto& f : cloud) {
        size_t slash = f.first.rfind('/');
        SCRow_syncHistoryTree h;
        ASSERT_EQ(0, db.syncHistoryTree_get(f.first.substr(0, slash), f.first.substr(slash + 1), h)) << f.first;
        uint64_t compId = 0, revision = 0;
        ASSERT_TRUE(fake.revisionOf("up/" + f.first, compId, revision));
        EXPECT_EQ(compId, h.comp_id) << f.first;
        EXPECT_EQ(revision, h.revision) << f.first;
    }
    // A kill between a commit and its answer leaves the upload unrecorded; the restart
    // recognises the commit rather than sending the same bytes as one more revision.
    // (Metadata-only commits are made again: the content they owe is queued only then.)
    if (type == SYNC_TYPE_ONE_WAY_UPLOAD) EXPECT_EQ(0u, fake.repeatedCommits());
    SyncConfig_SetTiming(SyncConfigTiming());
}

TEST(KillRestartUploadTest, KilledUploadPassesConvergeWithNothingLost) { killedUploadsConverge(SYNC_TYPE_ONE_WAY_UPLOAD); }

TEST(KillRestartUploadTest, KilledDeferredUploadsConvergeWithNothingLost) {
    killedUploadsConverge(SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC);
}

}  // namespace
