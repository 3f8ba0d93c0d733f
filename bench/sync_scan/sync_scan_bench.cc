// The full local scan that the two-way and upload sync passes run, against find.
//
// Tree: 50 folders of 1,000 files each (50,000 files), every file recorded in a two-way
// configuration's sync history with its modification time, as after a completed sync.
// One iteration starts the configuration; its worker runs the full local scan (every
// folder listed, every entry judged against its history row, every recorded file's
// status read), finds nothing to queue, runs its empty upload pass and ends at its next
// step, the dataset version check, which the in-memory cloud holds.
//
// The reference, in the same run: `find <tree> -printf "%y %s %T@ %p\n" >/dev/null`,
// the same fields (type, size, modification time) for every entry.
//
// BM_LocalScan reports "ratio" = its time / the reference's time (goal: at most 2).
// The tree is removed when the run ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <spawn.h>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "fake_vcs.h"
#include "log.h"
#include "sync_config.h"
#include "sync_config_db.h"
#include "test_support.h"
#include "vpl_fs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const int kFolders = 50;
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
        SyncConfigDb db(local + "/.sync_temp", getSyncDbFamily(SYNC_TYPE_TWO_WAY), kUser, kDataset, "1");
        if (db.openDb() != 0) abort();
        SCRow_admin admin;
        admin.user_id_exists = admin.dataset_id_exists = admin.sync_type_exists = true;
        admin.user_id = kUser;
        admin.dataset_id = kDataset;
        admin.sync_type = SYNC_TYPE_TWO_WAY;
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

std::unique_ptr<Tree> g_tree;

Tree& tree() {
    if (!g_tree) g_tree = std::make_unique<Tree>();
    return *g_tree;
}

double endIteration(benchmark::State& state, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    return seconds;
}

// find with the scan's fields, output discarded; true when it ran and succeeded.
bool runFind(const std::string& root) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string format = "%y %s %T@ %p\\n";
    const char* argv[] = {"find", root.c_str(), "-printf", format.c_str(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_FindPrintfReference(benchmark::State& state) {
    Tree& t = tree();
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        bool ok = runFind(t.local);
        total += endIteration(state, start);
        if (!ok) state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
    if (state.iterations() > 0) g_referenceSeconds = total / state.iterations();
}

void BM_LocalScan(benchmark::State& state) {
    Tree& t = tree();
    double total = 0;
    for (auto _ : state) {
        int err = 0;
        auto start = Clock::now();
        SyncConfig* c = CreateSyncConfig(kUser, VcsDataset(kDataset, VcsCategory::metadata()), SYNC_TYPE_TWO_WAY,
                                         SyncPolicy(), t.local, "", DatasetAccessInfo(), nullptr, false, nullptr,
                                         nullptr, err);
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
        SyncConfigDb db(t.local + "/.sync_temp", getSyncDbFamily(SYNC_TYPE_TWO_WAY), kUser, kDataset, "1");
        db.openDbReadOnly();
        SCRow_uploadChangeLog row;
        if (db.uploadChangeLog_getAfterRowId(0, row) != SYNC_AGENT_DB_NO_ROW)
            state.SkipWithError("the scan queued uploads");
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
    if (g_referenceSeconds > 0 && state.iterations() > 0)
        state.counters["ratio"] = total / state.iterations() / g_referenceSeconds;
}

}  // namespace

BENCHMARK(BM_FindPrintfReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_LocalScan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_tree.reset();  // removes the tree
    return 0;
}
