// The full local scan of a one-way download configuration against a find-style walk.
//
// Tree: 100 folders of 1,000 files each (100,000 files), every file recorded in the
// configuration's sync history with its modification time, as after a completed
// download. The scan measured is the one the engine runs when a configuration turns from
// pure virtual to full download: it walks the history folder by folder and examines each
// recorded file on disk; every file is in place, so nothing is queued. One iteration
// starts the configuration and ends when its worker has finished the walk (its next
// step, the dataset version check, is held by the in-memory cloud).
//
// The reference walks the same tree with opendir/readdir and fstatat on every entry,
// as find does.
//
// BM_LocalScan reports "ratio" = its time / the reference's time (goal: at most 2).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "fake_vcs.h"
#include "log.h"
#include "sync_config.h"
#include "sync_config_db.h"
#include "test_support.h"
#include "vpl_fs.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kFolders = 100;
const int kFilesPerFolder = 1000;
const uint64_t kUser = 1;
const uint64_t kDataset = 2;

double g_referenceSeconds = 0;

struct Tree {
    zqe_test::TempDir dir{"scanbench"};
    std::string local = dir.sub("local");
    zqe_test::FakeVcs fake;

    Tree() {
        LOGSetFileOutput(false);
        mkdir(local.c_str(), 0755);
        SyncConfigDb db(local + "/.sync_temp", getSyncDbFamily(SYNC_TYPE_ONE_WAY_DOWNLOAD), kUser, kDataset, "1");
        if (db.openDb() != 0) abort();
        SCRow_admin admin;
        admin.user_id_exists = admin.dataset_id_exists = admin.sync_type_exists = true;
        admin.user_id = kUser;
        admin.dataset_id = kDataset;
        admin.sync_type = SYNC_TYPE_ONE_WAY_DOWNLOAD;
        db.admin_set(admin);
        db.beginTransaction();
        SCRow_syncHistoryTree root;
        root.is_dir = true;
        root.comp_id_exists = true;
        root.comp_id = 1;
        db.syncHistoryTree_add(root);
        uint64_t compId = 10;
        for (int d = 0; d < kFolders; d++) {
            char folder[16];
            snprintf(folder, sizeof(folder), "d%03d", d);
            std::string path = local + "/" + folder;
            mkdir(path.c_str(), 0755);
            SCRow_syncHistoryTree dir;
            dir.name = folder;
            dir.is_dir = true;
            dir.comp_id_exists = true;
            dir.comp_id = compId++;
            db.syncHistoryTree_add(dir);
            for (int f = 0; f < kFilesPerFolder; f++) {
                char name[16];
                snprintf(name, sizeof(name), "f%04d.jpg", f);
                std::string file = path + "/" + name;
                int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || write(fd, "x", 1) != 1) abort();
                close(fd);
                VPLFS_stat_t st;
                VPLFS_Stat(file.c_str(), &st);
                SCRow_syncHistoryTree row;
                row.parent_path = folder;
                row.name = name;
                row.comp_id_exists = row.revision_exists = row.local_mtime_exists = true;
                row.comp_id = compId++;
                row.revision = 1;
                row.local_mtime = st.vpl_mtime;
                row.is_on_qxs = true;
                db.syncHistoryTree_add(row);
            }
        }
        if (db.commitTransaction() != 0) abort();
        fake.install();
        fake.holdCalls(zqe_test::FakeVcs::kGetDatasetInfo, true);
    }
};

Tree& tree() {
    static Tree* t = new Tree;
    return *t;
}

double endIteration(benchmark::State& state, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    return seconds;
}

uint64_t walk(int dirfd) {
    uint64_t n = 0;
    DIR* d = fdopendir(dirfd);
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, SYNC_TEMP_DIR)) continue;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        n++;
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY);
            if (sub >= 0) n += walk(sub);
        }
    }
    closedir(d);
    return n;
}

void BM_FindStatReference(benchmark::State& state) {
    Tree& t = tree();
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        uint64_t n = walk(open(t.local.c_str(), O_RDONLY | O_DIRECTORY));
        total += endIteration(state, start);
        if (n != kFolders * (kFilesPerFolder + 1)) state.SkipWithError("walk missed entries");
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
    if (state.iterations() > 0) g_referenceSeconds = total / state.iterations();
}

void BM_LocalScan(benchmark::State& state) {
    Tree& t = tree();
    double total = 0;
    for (auto _ : state) {
        {
            SyncConfigDb db(t.local + "/.sync_temp", getSyncDbFamily(SYNC_TYPE_ONE_WAY_DOWNLOAD), kUser, kDataset,
                            "1");
            db.openDb();
            db.admin_set_sync_type(SYNC_TYPE_ONE_WAY_DOWNLOAD, true, SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC);
        }
        int err = 0;
        auto start = Clock::now();
        SyncConfig* c = CreateSyncConfig(kUser, VcsDataset(kDataset, VcsCategory::metadata()),
                                         SYNC_TYPE_ONE_WAY_DOWNLOAD, SyncPolicy(), t.local, "", DatasetAccessInfo(),
                                         nullptr, false, nullptr, nullptr, err);
        if (!c) {
            state.SkipWithError("CreateSyncConfig failed");
            break;
        }
        c->Resume();
        while (t.fake.heldCalls() == 0) std::this_thread::yield();
        total += endIteration(state, start);
        c->RequestClose();
        c->Join();
        delete c;
        SyncConfigDb db(t.local + "/.sync_temp", getSyncDbFamily(SYNC_TYPE_ONE_WAY_DOWNLOAD), kUser, kDataset, "1");
        db.openDbReadOnly();
        SCRow_downloadChangeLog row;
        SCRow_admin admin;
        if (db.downloadChangeLog_getAfterRowId(0, row) != SYNC_AGENT_DB_NO_ROW || db.admin_get(admin) != 0 ||
            admin.migrate_from_sync_type_exists)
            state.SkipWithError("the scan queued downloads or did not finish");
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
    if (g_referenceSeconds > 0 && state.iterations() > 0)
        state.counters["ratio"] = total / state.iterations() / g_referenceSeconds;
}

}  // namespace

BENCHMARK(BM_FindStatReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_LocalScan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_MAIN();
