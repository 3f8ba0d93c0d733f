// A download killed at a random point leaves the destination as it was or complete,
// never cut short; a restarted download then completes it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "vcs_test_fixture.h"

// Starts this test binary again as a child that does one download, kills it at a random moment and
// checks that the destination holds exactly the old or the new bytes. A separate process is needed
// because SIGKILL ends it with no chance to clean up. The address, CA file and destination reach
// the child through environment variables, while the scripted server stays in the parent. After
// six rounds the parent downloads the object itself.
extern char** environ;

namespace vcs_test {
namespace {

constexpr uint64_t kObjectSize = 3 * 1000 * 1000;

// Runs only in the child process started by the test below (hence disabled): one
// download, then exit.
TEST(VcsKillChild, DISABLED_Download) {
    const char* url = getenv("VCS_KILL_URL");
    if (url == nullptr) GTEST_SKIP() << "only run as the child of the kill test";
    // The CA file is set again here because a newly started process does not share the parent's
    // in-memory settings.
    ASSERT_EQ(VPLHttp2::SetCaFile(getenv("VCS_KILL_CA")), 0);
    VcsAccessInfo access;
    access.accessUrl = url;
    VPLHttp2 http;
    ASSERT_EQ(vcs_s3_getFileHelper(access, http, nullptr, nullptr, getenv("VCS_KILL_DEST"), false), 0);
}

class KillTest : public VcsServerTest {};

TEST_F(KillTest, KilledDownloadNeverLeavesAPartialFile) {
    const std::string dest = dir_.sub("dl/object.bin");
    const std::string oldContent = "the previous revision";
    ASSERT_EQ(system(("mkdir -p " + dir_.sub("dl")).c_str()), 0);
    ASSERT_TRUE(zqe_test::WriteFile(dest, oldContent));
    const std::string newContent = fake::PatternBytes(0, kObjectSize);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(0, 60);
    std::uniform_int_distribution<uint64_t> stallAt(0, kObjectSize);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        fake::HttpReply object;
        object.patternBodySize = kObjectSize;
        // Odd rounds send the body without a stall, so the kill may also land after the download
        // has finished.
        if (round % 2 == 0) object.stallAfter = stallAt(random);  // certain to be mid-transfer
        server_->Enqueue(object);

        // argv needs writable char pointers, so these strings must stay alive until posix_spawn
        // returns.
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=VcsKillChild.DISABLED_Download";
        std::string alsoDisabled = "--gtest_also_run_disabled_tests";
        std::string envUrl = "VCS_KILL_URL=" + server_->Url("/obj");
        std::string envCa = "VCS_KILL_CA=" + caFile_;
        std::string envDest = "VCS_KILL_DEST=" + dest;
        std::vector<char*> argv = {self.data(), filter.data(), alsoDisabled.data(), nullptr};
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back(envUrl);
        env.push_back(envCa);
        env.push_back(envDest);
        std::vector<char*> envp;
        // Pointers are taken only once env is complete, since a push_back could move the strings
        // and leave them dangling.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 goes to /dev/null, which keeps the child's own test report out of the
        // parent's output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);

        // The request count runs on across rounds: round 0 waits for 1 and round 5 for 6. The
        // random delay therefore starts after the child's request has arrived.
        ASSERT_TRUE(server_->WaitForRequests(round + 1, std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        kill(child, SIGKILL);
        int status = 0;
        // Reaping the child first ensures that it can no longer write when the file is read.
        ASSERT_EQ(waitpid(child, &status, 0), child);

        std::string now = zqe_test::ReadFile(dest);
        EXPECT_TRUE(now == oldContent || now == newContent) << "destination holds " << now.size() << " bytes";
        if (now == newContent) {
            // Putting the old bytes back lets the next round tell an untouched file from a
            // completed one.
            ASSERT_TRUE(zqe_test::WriteFile(dest, oldContent));
        }
    }

    // The restarted download completes the file.
    fake::HttpReply object;
    object.patternBodySize = kObjectSize;
    server_->Enqueue(object);
    VcsAccessInfo access;
    access.accessUrl = server_->Url("/obj");
    VPLHttp2 http;
    ASSERT_EQ(vcs_s3_getFileHelper(access, http, nullptr, nullptr, dest, false), 0);
    EXPECT_TRUE(zqe_test::ReadFile(dest) == newContent);
}

}  // namespace
}  // namespace vcs_test
