// A daemon killed with SIGKILL while it stores document requests, uploads them and
// brings documents of another device down (a forked child, at a random moment of each
// seed), then started again on the same storage root: the restart finishes every
// acknowledged request and every download, byte-exact, and leaves no request, job or
// temporary file behind.
//
// The loopback cloud runs in a process of its own (CloudProcessTest).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "DocSyncDown.hpp"
#include "ccd_config.hpp"
#include "ccd_storage.hpp"
#include "cloud_process.h"
#include "doc_cloud_util.h"
#include "doc_test_util.h"
#include "sanitizer_build.h"

namespace {

using namespace doc_test;
using json = nlohmann::ordered_json;
using zqe_cloud_test::SeededBytes;
using zqe_cloud_test::Sha1Hex;

constexpr int kDocs = 5;
constexpr size_t kDocBytes = 250000;

class DocKillTest : public zqe_cloud_test::CloudProcessTest {
protected:
    void SetUp() override {
        CloudProcessTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dataset_ = DatasetId("Cloud Doc");  // made with the account
        ASSERT_NE(dataset_, 0u);
    }

    // The daemon of one run, in a forked child, over the storage root of `app`. The first
    // run stores an upload request for each file of `src` (appending each acknowledged
    // name to `acked`); every run enables the queue and document sync-down. With
    // `finish` it runs until no request and no job is left and every document of the
    // tablet is in place, then exits 0; otherwise until it is killed.
    [[noreturn]] void RunDaemon(const std::string& app, const std::string& src, const std::string& tag,
                                const std::string& acked, bool first, bool finish) {
        FakeDocDaemon daemon;
        SignInAs(daemon, phone_, dataset_, cloud_->ClusterHost(1), vcsPort_);
        daemon.docsFolder = app + "/docs/";
        InstallServices install(&daemon);
        CCDStorage_Init(app.c_str());
        __ccdConfig.syncDownRetryInterval = 900;
        const std::string work = std::string(CCDStorage_GetRoot()) + "/dtarnwell/";
        DocTarnwell_SetTicketHandler(VcsCloudDoc_HandleTicket);
        if (ADO_Init_DocTarnwell() != 0) _exit(4);
        if (ADO_Enable_DocTarnwell() != 0) _exit(5);
        if (DocSyncDown_Start(phone_.userId) != 0) _exit(6);
        if (DocSyncDown_NotifyDatasetContentChange(dataset_, false) != 0) _exit(7);
        if (first) {
            const int ack = ::open(acked.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            for (int i = 0; i < kDocs; ++i) {
                const std::string name = tag + "_" + std::to_string(i) + ".doc";
                const std::string docname = std::to_string(phone_.deviceId) + "/" + name;
                uint64_t id = 0;
                if (DocTarnwell_Enqueue(phone_.userId, dataset_, "VCS", DOC_TARNWELL_TYPE_UPLOAD, docname.c_str(),
                                        (src + "/" + name).c_str(), nullptr, 1700000000000ull, "application/x-doc", 0,
                                        0, nullptr, nullptr, 0, &id) != 0)
                    _exit(8);
                const std::string line = name + "\n";
                if (::write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(9);
            }
            ::close(ack);
        }
        if (!finish) {
            for (;;) pause();
        }
        const bool done = WaitFor(
            [&] {
                if (QueryInt(work + "db", "SELECT COUNT(*) FROM request") != 0) return false;
                if (QueryInt(work + "db", "SELECT COUNT(*) FROM sd_job") != 0) return false;
                for (int i = 0; i < kDocs; ++i) {
                    if (!Exists(daemon.docsFolder + "tab/" + std::to_string(i) + ".doc")) return false;
                }
                return true;
            },
            60);
        ADO_Disable_DocTarnwell(false);
        DocSyncDown_Stop(false);
        const bool ended = DocSyncDown_WaitDestroyed(20000) && WaitFor(QueueIdle, 20);
        ADO_Release_DocTarnwell();
        _exit(done && ended ? 0 : 10);
    }

    uint64_t dataset_ = 0;
};

TEST_F(DocKillTest, RestartAfterSigkillFinishesEveryRequestAndDownloadByteExact) {
#if defined(ZQE_TSAN_BUILD)
    // Processes, not threads: ThreadSanitizer cannot follow threads started after a fork.
    GTEST_SKIP() << "runs in the address-sanitizer build";
#endif
    // The tablet's documents that every run brings down.
    std::map<std::string, std::string> down;
    for (int i = 0; i < kDocs; ++i) {
        const std::string name = "tab/" + std::to_string(i) + ".doc";
        down[name] = SeededBytes(kDocBytes + i, 100 + i);
        ASSERT_EQ(Upload(tablet_, vcsPort_, dataset_, name, down[name]), 0);
    }
    std::map<std::string, std::string> everyUpload;  // of every seed so far
    for (unsigned seed : {5u, 19u, 31u, 47u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const std::string tag = "s" + std::to_string(seed);
        const std::string src = dir_.sub(tag + "_src"), app = dir_.sub(tag + "_app"), acked = dir_.sub(tag + "_acked");
        ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
        std::map<std::string, std::string> up;
        for (int i = 0; i < kDocs; ++i) {
            const std::string name = tag + "_" + std::to_string(i) + ".doc";
            up[name] = SeededBytes(kDocBytes + 7 * i, static_cast<int>(seed) + i);
            ASSERT_TRUE(zqe_test::WriteFile(src + "/" + name, up[name]));
            everyUpload[name] = up[name];
        }

        const pid_t victim = fork();
        ASSERT_GE(victim, 0);
        if (victim == 0) RunDaemon(app, src, tag, acked, true, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 700)(random)));
        ASSERT_EQ(kill(victim, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(victim, &status, 0), victim);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed: " << status;

        const pid_t restart = fork();
        ASSERT_GE(restart, 0);
        if (restart == 0) RunDaemon(app, src, tag, acked, false, true);
        ASSERT_TRUE(WaitFor([&] { return waitpid(restart, &status, WNOHANG) == restart; }, 90)) << "restart hangs";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // Up: every acknowledged request, byte-exact (a request cut off after its commit
        // may go up twice, as two revisions of the same bytes).
        std::map<std::string, std::set<std::string>> cloudSha;
        const json user = User();
        for (const json& o : user.at("objects")) {
            const std::string path = o.at("path").get<std::string>();
            const std::string prefix = std::to_string(phone_.deviceId) + "/" + tag + "_";
            if (path.rfind(prefix, 0) == 0) cloudSha[path.substr(path.find('/') + 1)].insert(o.at("sha1").get<std::string>());
        }
        std::istringstream ackedNames(zqe_test::ReadFile(acked));
        std::string name;
        int ackedCount = 0;
        while (std::getline(ackedNames, name)) {
            ++ackedCount;
            EXPECT_EQ(cloudSha[name], std::set<std::string>{Sha1Hex(up[name])}) << name;
        }
        for (const auto& [path, shas] : cloudSha) {
            EXPECT_EQ(shas, std::set<std::string>{Sha1Hex(up[path])}) << path;  // nothing else, nothing torn
        }
        // Down: every document of the tablet, byte-exact; whatever of the phone's own
        // uploads (of this seed and the earlier ones) came down is exact too. No request
        // copy or download is left.
        const std::string docs = app + "/docs/";
        for (const auto& [path, bytes] : down) EXPECT_TRUE(zqe_test::ReadFile(docs + path) == bytes) << path;
        for (const std::string& n : Listing(docs + std::to_string(phone_.deviceId))) {
            EXPECT_TRUE(zqe_test::ReadFile(docs + std::to_string(phone_.deviceId) + "/" + n) == everyUpload[n]) << n;
        }
        const std::string work = app + "/cc/dtarnwell/";
        EXPECT_EQ(Listing(work + "tmp"), std::vector<std::string>{});
        EXPECT_EQ(QueryInt(work + "db", "SELECT COUNT(*) FROM request"), 0);
        RecordProperty(tag + "_acked", ackedCount);
    }
}

}  // namespace
