// A download pass killed with SIGKILL at random moments, and once while a fetched body
// stands half-written in the temporary folder, loses and corrupts nothing: the restarted
// configuration converges on the cloud's tree, no file under its final name is ever
// partial, no temporary file is left, and the database stays consistent.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>

#include "fake_vcs.h"
#include "sync_config_db.h"
#include "sync_engine_fixture.h"

using sync_test::localFiles;
using sync_test::waitFor;
using zqe_test::FakeVcs;

namespace {

const uint64_t kKillRestartUser = 3;
const uint64_t kKillRestartDataset = 4;

// The download configuration the child runs and the parent restarts.
sync_test::KilledConfig downloadConfig() {
    sync_test::KilledConfig c;
    c.user = kKillRestartUser;
    c.dataset = kKillRestartDataset;
    c.type = SYNC_TYPE_ONE_WAY_DOWNLOAD;
    c.ownPool = true;
    return c;
}

std::string integrity(const std::string& path) {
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

// The rows `sql` selects from the database at `path`, one "(a,b,...)" per row.
std::string queryRows(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                out += " (";
                for (int i = 0; i < sqlite3_column_count(st); i++) {
                    const unsigned char* v = sqlite3_column_text(st, i);
                    out += (i ? "," : "") + std::string(v ? reinterpret_cast<const char*>(v) : "null");
                }
                out += ")";
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out.empty() ? " none" : out;
}

// What the database of a configuration that did not converge still holds: the queued
// downloads and deletes with their error counts, the folders waiting for a listing, and
// the history of each path that differs from the cloud's and of the folders above it, and
// the cloud's component id and revision of each such file.
std::string pendingWork(const FakeVcs& fake, const std::string& local) {
    const auto cloud = fake.files();
    const std::string path =
        SyncConfigDb(local + "/.sync_temp", 2, kKillRestartUser, kKillRestartDataset, "1").dbPath();
    std::string out = "download_change_log (row,parent,name,action,comp,rev,dl_err,dl_ok,cb_err):" +
                      queryRows(path,
                                "SELECT row_id,parent_path,name,download_action,comp_id,revision,download_err_count,"
                                "download_succeeded,copyback_err_count FROM download_change_log ORDER BY row_id");
    out += "; need_download_scan (row,dir,comp,err):" +
           queryRows(path, "SELECT row_id,dir_path,comp_id,err_count FROM need_download_scan ORDER BY row_id");
    const auto here = localFiles(local);
    std::set<std::string> paths;
    auto addWithFolders = [&](std::string p) {
        while (true) {
            paths.insert(p);
            size_t slash = p.rfind('/');
            if (slash == std::string::npos) break;
            p.resize(slash);
        }
    };
    for (const auto& f : cloud) {
        auto it = here.find(f.first);
        if (it == here.end() || it->second != f.second) addWithFolders(f.first);
    }
    std::string differing;
    for (const auto& f : cloud) {
        auto it = here.find(f.first);
        uint64_t compId = 0, revision = 0;
        if ((it == here.end() || it->second != f.second) && fake.revisionOf(f.first, compId, revision))
            differing += " (" + f.first + "," + std::to_string(compId) + "," + std::to_string(revision) + ")";
    }
    out += "; cloud (path,comp,rev):" + (differing.empty() ? std::string(" none") : differing);
    for (const auto& f : here)
        if (!cloud.count(f.first)) addWithFolders(f.first);
    paths.insert("");
    out += "; sync_history_tree (parent,name,dir,comp,rev,mtime,seen,scanned):";
    for (const auto& p : paths) {
        size_t slash = p.rfind('/');
        std::string parent = slash == std::string::npos ? "" : p.substr(0, slash);
        std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        out += queryRows(path,
                         "SELECT parent_path,name,is_dir,comp_id,revision,local_mtime,last_seen_in_version,"
                         "version_scanned FROM sync_history_tree WHERE parent_path='" +
                             parent + "' AND name='" + name + "'");
    }
    return out;
}

TEST(KillRestartTest, KilledDownloadPassesConvergeWithoutPartialFiles) {
    FakeVcs fake;
    fake.install();
    sync_test::setQuickTiming(200000);
    std::mt19937 sizes(7);
    for (int d = 0; d < 4; d++)
        for (int f = 0; f < 20; f++) {
            std::string content(1000 + sizes() % 40000, static_cast<char>('a' + (d * 20 + f) % 26));
            content += std::to_string(d * 100 + f);
            fake.putFile("d" + std::to_string(d) + "/s" + std::to_string(f % 3) + "/f" + std::to_string(f), content);
        }
    fake.setDownloadPause(1000);
    // Every content a path has had: a local file must be one of them, never a piece.
    std::map<std::string, std::set<std::string>> seen;
    auto remember = [&] {
        for (const auto& f : fake.files()) seen[f.first].insert(f.second);
    };
    remember();

    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        zqe_test::TempDir dir("kill");
        const std::string local = dir.sub("local");
        std::mt19937 rng(seed);
        // Rounds 0-3 kill at a random moment; round 4 while a body is half-written in
        // .sync_temp (each download pauses between its halves for that round).
        for (int round = 0; round < 5; round++) {
            const bool inTemp = round == 4;
            fake.setDownloadPause(inTemp ? 300000 : 1000);
            int delayMs = 5 + static_cast<int>(rng() % 150);
            sync_test::runAndKill(fake, downloadConfig(), local, [&] {
                if (inTemp)
                    EXPECT_TRUE(waitFor([&] { return !sync_test::tempFilesLeft(local).empty(); })) << "seed " << seed;
                else
                    usleep(delayMs * 1000);
            });
            if (HasFatalFailure()) return;
            // Whatever stands under a final name is a whole file the cloud had.
            for (const auto& f : localFiles(local)) {
                auto it = seen.find(f.first);
                ASSERT_NE(seen.end(), it) << "seed " << seed << ": unexpected " << f.first;
                ASSERT_TRUE(it->second.count(f.second)) << "seed " << seed << ": partial " << f.first;
            }
            // The cloud moves on between kills: new revisions, a delete, a new file.
            auto files = fake.files();
            auto pick = [&] {
                auto it = files.begin();
                std::advance(it, rng() % files.size());
                return it->first;
            };
            for (int i = 0; i < 12; i++) fake.putFile(pick(), std::string(2000 + rng() % 30000, 'r') + std::to_string(rng()));
            fake.remove(pick());
            fake.putFile("d" + std::to_string(rng() % 4) + "/new" + std::to_string(seed) + "_" + std::to_string(round),
                         "new content " + std::to_string(rng()));
            remember();
        }
        const auto cloud = fake.files();
        fake.setDownloadPause(1000);
        const auto mirrored = sync_test::runUntilMirrored(fake, downloadConfig(), local, true);
        ASSERT_TRUE(mirrored) << "seed " << seed << "; " << pendingWork(fake, local)
                              << "; cloud dataset version " << fake.datasetVersion();
        EXPECT_EQ(cloud, localFiles(local));
        EXPECT_TRUE(sync_test::tempFilesLeft(local).empty()) << "seed " << seed;

        SyncConfigDb db(local + "/.sync_temp", 2, kKillRestartUser, kKillRestartDataset, "1");
        ASSERT_EQ(0, db.openDbReadOnly());
        EXPECT_EQ("ok", integrity(db.dbPath()));
        SCRow_downloadChangeLog row;
        EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.downloadChangeLog_getAfterRowId(0, row));
        SCRow_needDownloadScan scan;
        EXPECT_EQ(SYNC_AGENT_DB_NO_ROW, db.needDownloadScan_get(scan));
        for (const auto& f : cloud) {
            std::string parent, name;
            size_t slash = f.first.rfind('/');
            parent = f.first.substr(0, slash);
            name = f.first.substr(slash + 1);
            SCRow_syncHistoryTree h;
            ASSERT_EQ(0, db.syncHistoryTree_get(parent, name, h)) << f.first;
            EXPECT_TRUE(h.comp_id_exists && h.revision_exists && h.local_mtime_exists) << f.first;
            uint64_t compId = 0, revision = 0;
            ASSERT_TRUE(fake.revisionOf(f.first, compId, revision));
            EXPECT_EQ(compId, h.comp_id) << f.first;
            EXPECT_EQ(revision, h.revision) << f.first;
        }
    }
}

}  // namespace
