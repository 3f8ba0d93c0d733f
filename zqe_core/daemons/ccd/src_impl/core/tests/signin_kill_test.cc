// A daemon killed with SIGKILL inside its sign-in, between the two writes that record
// the user (the family's shared credential and main.bin), then started again on the same
// app-data folder: the next foreground leaves the user signed in. The loopback cloud runs
// in a process of its own (CloudProcessTest), so the forked daemon inherits none of its
// threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cache.hpp"
#include "cache_session.hpp"
#include "ccd_core.hpp"
#include "ccd_test_util.h"
#include "ccdi.hpp"
#include "cloud_process.h"
#include "daemon_config.h"
#include "vplex_shared_credential.h"

namespace {

class SignInKillTest : public zqe_cloud_test::CloudProcessTest {
protected:
    void SetUp() override {
        CloudProcessTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ccdtest::SetUpCore(appPath(), &saved_);
        if (HasFatalFailure()) return;
        std::ifstream in(dir_.sub("cloud") + "/services.json");
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        ASSERT_TRUE(zqe_cloud::WriteDaemonConfig(nlohmann::ordered_json::parse(text.str(), nullptr, false),
                                                 appPath(), {}, &error))
            << error;
        configured_ = true;
    }
    void TearDown() override {
        if (configured_) ccdtest::TearDownCore(saved_);
        CloudProcessTest::TearDown();
    }
    int start() { return CCDStart("ccd", appPath().c_str(), "501", "title-1"); }
    // In a forked child: its standard output dropped and the daemon started (the child
    // ends with 2 when it does not start).
    void startInChild() {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        if (start() != CCD_START_OK) _exit(2);
    }
    static ccd::LoginInput KimsLogin() {
        ccd::LoginInput in;
        in.set_user_name("kim");
        in.set_password("pw");
        return in;
    }
    // The daemon's app-data folder.
    virtual std::string appPath() const { return app_.path(); }

    zqe_test::TempDir app_{"signin_kill"};
    KeychainSettings saved_;
    bool configured_ = false;
};

TEST_F(SignInKillTest, AKillBetweenTheSignInsTwoWritesLeavesTheUserSignedIn) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        startInChild();
        Cache_SetBetweenLoginWritesHookForTest([] { kill(getpid(), SIGKILL); });
        ccd::LoginOutput out;
        CCDILogin(KimsLogin(), out);
        _exit(3);  // the hook never ran
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the sign-in did not reach the hook";
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    ASSERT_EQ(start(), CCD_START_OK);
    // The app comes to the foreground: the daemon reads the family's credentials again.
    ccd::UpdateAppStateInput in;
    in.set_app_id("photos");
    in.set_foreground_mode(true);
    ccd::UpdateAppStateOutput out;
    EXPECT_EQ(CCDIUpdateAppState(in, out), 0);
    ccd::GetSystemStateInput stateIn;
    stateIn.set_get_players(true);
    ccd::GetSystemStateOutput state;
    ASSERT_EQ(CCDIGetSystemState(stateIn, state), 0);
    ASSERT_EQ(state.players().players_size(), 1) << "signed out at the start";
    EXPECT_EQ(state.players().players(0).user_id(), phone_.userId);
    vplex::sharedCredential::UserCredential shared;
    EXPECT_EQ(GetUserCredential(&shared), 0);
    EXPECT_EQ(shared.user_name(), "kim");
    ccd::CCDMainState main;
    ASSERT_TRUE(main.ParseFromString(zqe_test::ReadFile(appPath() + "/cc/cache/main.bin").substr(1)));
    EXPECT_EQ(main.logged_in_user(), phone_.userId);
    EXPECT_EQ(main.logged_out_users_size(), 0);
    EXPECT_EQ(CCDShutdown(), 0);
    CCDWaitForExit();
}

// The app data on a small disk of its own, which the children fill before they sign out.
class SignOutFullDiskKillTest : public ccdtest::OnASmallDisk<SignInKillTest> {
protected:
    zqe_test::TempDir marks_{"signout_kill"};
};

// A daemon signs the user out on a disk with no room left and is killed with SIGKILL at a
// random point of it, over and over: the cache files are whole every time (main.bin
// names the user or nobody, and keeps the background interval; the user's record reads
// whole), and a start after a kill that came once the sign-out was recorded signs nobody
// in.
TEST_F(SignOutFullDiskKillTest, AKillAnywhereInASignOutWithNoRoomLeavesWholeFiles) {
    std::mt19937 random(std::random_device{}());
    bool sawSignedOut = false;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string ready = marks_.sub("ready" + std::to_string(round));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            startInChild();
            ccd::LoginOutput out;
            if (CCDILogin(KimsLogin(), out) != 0) _exit(3);
            ccd::UpdateSystemStateInput state;
            state.set_background_mode_interval_sec(900);
            ccd::UpdateSystemStateOutput stateOut;
            if (CCDIUpdateSystemState(state, stateOut) != 0) _exit(4);
            if (!disk_->Fill(0)) _exit(5);
            if (!zqe_test::WriteFile(ready, "1")) _exit(6);
            ccd::LogoutInput logout;
            CCDILogout(logout);
            _exit(0);
        }
        // Killed a random number of looks (2 ms apart) after the sign-out began.
        const int looks = std::uniform_int_distribution<int>(0, 40)(random);
        int seen = 0;
        const int status = zqe_test::KillChildWhen(
            child, [&] { return std::filesystem::exists(ready) && seen++ >= looks; }, std::chrono::seconds(90));
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
        ASSERT_TRUE(std::filesystem::exists(ready)) << "the child did not get to its sign-out";
        disk_->Free();

        const std::string mainBin = zqe_test::ReadFile(appPath() + "/cc/cache/main.bin");
        ASSERT_FALSE(mainBin.empty());
        EXPECT_EQ(mainBin[0], '\x01');
        ccd::CCDMainState main;
        ASSERT_TRUE(main.ParseFromString(mainBin.substr(1)));
        EXPECT_EQ(main.background_mode_interval_sec(), 900);
        EXPECT_TRUE(main.logged_in_user() == 0 || main.logged_in_user() == phone_.userId) << main.logged_in_user();
        sawSignedOut |= main.logged_in_user() == 0;
        ccd::CachedUserSummary summary;
        ccd::CachedUserDetails details;
        ASSERT_EQ(readCachedUserData(phone_.userId, &summary, &details), 0);
        EXPECT_EQ(summary.username(), "kim");
        if (main.logged_in_user() != 0) EXPECT_NE(details.session().session_handle(), 0u);
    }
    // Once the sign-out is on disk, a start signs nobody in.
    if (sawSignedOut) {
        ccd::CCDMainState main;
        ASSERT_TRUE(main.ParseFromString(zqe_test::ReadFile(appPath() + "/cc/cache/main.bin").substr(1)));
        if (main.logged_in_user() == 0) {
            ASSERT_EQ(start(), CCD_START_OK);
            ccd::GetSystemStateInput in;
            in.set_get_players(true);
            ccd::GetSystemStateOutput out;
            ASSERT_EQ(CCDIGetSystemState(in, out), 0);
            EXPECT_EQ(out.players().players(0).user_id(), 0u);
            EXPECT_EQ(CCDShutdown(), 0);
            CCDWaitForExit();
        }
    }
}

}  // namespace
