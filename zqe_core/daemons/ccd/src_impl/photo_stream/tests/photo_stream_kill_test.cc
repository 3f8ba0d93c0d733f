// A daemon killed with SIGKILL while the watcher queues, sync-up uploads and sync-down
// downloads (a forked child, at a random moment of each seed), then started again on the
// same storage root: the restart finishes every photo, none is lost or uploaded twice,
// and every file in the cloud and in the download folder is byte-exact.
//
// The loopback cloud runs in a process of its own (CloudProcessTest).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <sqlite3.h>

#include "Photrail.hpp"
#include "SyncDown.hpp"
#include "SyncUp.hpp"
#include "ccd_config.hpp"
#include "ccd_storage.hpp"
#include "cloud_process.h"
#include "photo_stream_test_util.h"
#include "sanitizer_build.h"
#include "vpl_fs.h"
#include "vpl_time.h"

namespace {

using namespace photo_stream_test;
using json = nlohmann::ordered_json;
using zqe_cloud_test::SeededBytes;
using zqe_cloud_test::Sha1Hex;
namespace vsd = vplex::vsDirectory;

constexpr int kPhotos = 6;
constexpr size_t kPhotoBytes = 300000;

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    VPLFS_dir__t d;
    if (VPLFS_Opendir(dir.c_str(), &d) != 0) return names;
    VPLFS_dirent_t e;
    while (VPLFS_Readdir(&d, &e) == 0) {
        if (e.filename[0] != '.') names.push_back(e.filename);
    }
    VPLFS_Closedir(&d);
    std::sort(names.begin(), names.end());
    return names;
}

// Exit codes of a finishing run that did not finish: the condition it still waited for.
enum Unmet : int { kEnginesDidNotEnd = 8, kFolderNotScanned = 10, kUploadsLeft, kDownloadsLeft, kDownloadsMissing };

std::string RestartStatus(int status) {
    if (!WIFEXITED(status)) return "status " + std::to_string(status);
    switch (WEXITSTATUS(status)) {
        case kEnginesDidNotEnd: return "the engines did not end";
        case kFolderNotScanned: return "the watcher never completed a scan of the folder";
        case kUploadsLeft: return "upload jobs were left";
        case kDownloadsLeft: return "download jobs were left";
        case kDownloadsMissing: return "photos were missing from the download folder";
        default: return "exit code " + std::to_string(WEXITSTATUS(status));
    }
}

class PhotoStreamKillTest : public zqe_cloud_test::CloudProcessTest {
protected:
    void SetUp() override {
        CloudProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dataset_ = DatasetId("Photrail");  // made with the account
        ASSERT_NE(dataset_, 0u);
    }

    // The daemon of one run, in a forked child: the watcher over `src`, sync-up and
    // sync-down over the storage root `root`, downloads into `dl`. With `enable` the run
    // first turns the feature on (the user's request, answered by one byte on
    // `answeredFd` when given); a request a killed run never answered is the next run's
    // to make. With `finish` it runs until every photo is up and down and exits 0 (else
    // with the Unmet condition it waited for last); otherwise until it is killed.
    [[noreturn]] void RunDaemon(const std::string& app, const std::string& src, const std::string& dl, bool enable,
                                bool finish, int answeredFd = -1) {
        FakeDaemon daemon;
        daemon.userId = phone_.userId;
        daemon.sessionHandle = phone_.sessionHandle;
        daemon.serviceTicket = phone_.vsTicket;
        daemon.deviceId = phone_.deviceId;
        daemon.addDataset(dataset_, "Photrail", cloud_->ClusterHost(1), vcsPort_);
        daemon.fullRes.set_dir(dl);
        daemon.pageSize = 2;
        InstallServices install(&daemon);
        CCDStorage_Init(app.c_str());
        const std::string root = CCDStorage_GetRoot();
        __ccdConfig.syncUpRetryInterval = 900;
        __ccdConfig.syncDownRetryInterval = 900;
        const std::string internal = root + "/photrail";
        if (SyncDown_Start(phone_.userId) != 0 || SyncUp_Start(phone_.userId) != 0) _exit(4);
        if (enable) {
            // The feature was turned on a minute before the photos were taken: its marker
            // holds that time before the watcher starts. (Turning it on through the
            // watcher and then moving the marker back raced with the watcher's first
            // look, which could take the marker's new time, skip every photo as older
            // than the switch and mark the folder scanned.)
            std::error_code ec;
            std::filesystem::create_directories(internal, ec);
            const std::string marker = internal + "/pic_enable.touch";
            if (!zqe_test::WriteFile(marker, "") ||
                VPLFile_SetTime(marker.c_str(), VPLTime_GetWallClockTime() - 60 * VPLTIME_SECOND) != 0)
                _exit(6);
        }
        if (Photrail_Init(phone_.userId, internal, 0, 0) != 0) _exit(5);
        if (enable) {
            bool on = false;
            if (Photrail_GetEnable(&on) != 0 || !on) _exit(6);
            if (answeredFd >= 0 && write(answeredFd, "e", 1) != 1) _exit(9);
        }
        if (Photrail_AddMonitorDir(src, 0, enable) != 0) _exit(7);
        SyncDown_NotifyDatasetContentChange(dataset_, false);
        if (!finish) {
            for (;;) pause();
        }
        Unmet unmet = kFolderNotScanned;
        const bool done = WaitFor(
            [&] {
                unmet = kFolderNotScanned;
                if (!Exists(internal + "/pic_src_0.touch")) return false;
                unmet = kUploadsLeft;
                if (QueryInt(root + "/su/db", "SELECT COUNT(*) FROM su_job") != 0) return false;
                unmet = kDownloadsLeft;
                if (QueryInt(root + "/sd/db", "SELECT COUNT(*) FROM sd_job") != 0) return false;
                unmet = kDownloadsMissing;
                return Listing(dl).size() >= static_cast<size_t>(kPhotos);
            },
            60);
        Photrail_Destroy();
        SyncUp_Stop(false);
        SyncDown_Stop(false);
        const bool ended = SyncUp_WaitDestroyed(20000) && SyncDown_WaitDestroyed(20000);
        _exit(!done ? unmet : ended ? 0 : kEnginesDidNotEnd);
    }

    uint64_t dataset_ = 0;
};

TEST_F(PhotoStreamKillTest, RestartAfterSigkillFinishesEveryPhotoOnceAndByteExact) {
#if defined(ZQE_TSAN_BUILD)
    // Processes, not threads: ThreadSanitizer cannot follow threads started after a fork.
    GTEST_SKIP() << "runs in the address-sanitizer build";
#endif
    // The tablet's photos that every run brings down.
    std::map<std::string, std::string> down;
    for (int i = 0; i < kPhotos; ++i) {
        const std::string name = "20140101_00000" + std::to_string(i) + ".jpg";
        down[name] = SeededBytes(kPhotoBytes + i, 100 + i);
        ASSERT_EQ(Upload(tablet_, vcsPort_, dataset_, "photos/" + name, down[name]), 0);
    }
    // Seed 0 kills at once, before the first run has turned the feature on.
    for (unsigned seed : {0u, 11u, 23u, 37u, 41u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const std::string tag = "s" + std::to_string(seed);
        const std::string src = dir_.sub(tag + "_cam"), dl = dir_.sub(tag + "_dl"), app = dir_.sub(tag + "_app");
        ::mkdir(src.c_str(), 0700);
        ::mkdir(dl.c_str(), 0700);
        std::map<std::string, std::string> up;
        for (int i = 0; i < kPhotos; ++i) {
            const std::string name = tag + "_" + std::to_string(i) + ".jpg";
            up[name] = SeededBytes(kPhotoBytes + 7 * i, static_cast<int>(seed) + i);
            ASSERT_TRUE(zqe_test::WriteFile(src + "/" + name, up[name]));
            ASSERT_EQ(VPLFile_SetTime((src + "/" + name).c_str(), VPLTime_GetWallClockTime() - 30 * VPLTIME_SECOND), 0);
        }

        // The kill may come before the first run turned the feature on (on a loaded
        // machine its start-up alone can outlast the delay); then the restart does.
        int answered[2];
        ASSERT_EQ(pipe(answered), 0);
        const pid_t victim = fork();
        if (victim == 0) {
            close(answered[0]);
            RunDaemon(app, src, dl, true, false, answered[1]);
        }
        close(answered[1]);
        ASSERT_GE(victim, 0);
        const int delayMs = seed == 0 ? 0 : std::uniform_int_distribution<int>(30, 900)(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ASSERT_EQ(kill(victim, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(victim, &status, 0), victim);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed: " << status;
        // The writer is gone, so this read returns at once: the byte, or the end.
        char byte = 0;
        const bool enabled = read(answered[0], &byte, 1) == 1;
        close(answered[0]);

        const pid_t restart = fork();
        ASSERT_GE(restart, 0);
        if (restart == 0) RunDaemon(app, src, dl, !enabled, true);
        ASSERT_TRUE(WaitFor([&] { return waitpid(restart, &status, WNOHANG) == restart; }, 90)) << "restart hangs";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the restart " << (enabled ? "" : "(switching the feature on) ") << "did not finish: " << RestartStatus(status);

        // Up: each photo once, under its own name, byte-exact.
        std::map<std::string, std::string> cloudSha;
        const json user = User();
        for (const json& o : user.at("objects")) {
            const std::string path = o.at("path").get<std::string>();
            const std::string prefix = std::to_string(phone_.deviceId) + "/" + tag + "_";
            if (path.rfind(prefix, 0) == 0) cloudSha[path.substr(path.find('/') + 1)] = o.at("sha1").get<std::string>();
        }
        ASSERT_EQ(cloudSha.size(), up.size());
        for (const auto& [name, bytes] : up) EXPECT_EQ(cloudSha[name], Sha1Hex(bytes)) << name;
        // Down: every photo, byte-exact, nothing else; no temporary file or copy left.
        std::vector<std::string> expected;
        for (const auto& [name, bytes] : down) expected.push_back(name);
        EXPECT_EQ(Listing(dl), expected);
        for (const auto& [name, bytes] : down) EXPECT_TRUE(zqe_test::ReadFile(dl + "/" + name) == bytes) << name;
        const std::string root = app + "/cc";
        EXPECT_TRUE(Listing(root + "/sd/tmp").empty());
        EXPECT_TRUE(Listing(root + "/su/tmp").empty());
    }
}

}  // namespace
