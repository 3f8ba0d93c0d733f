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
#include <fstream>
#include <sstream>
#include <thread>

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
        ccdtest::SetUpCore(app_.path(), &saved_);
        if (HasFatalFailure()) return;
        std::ifstream in(dir_.sub("cloud") + "/services.json");
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        ASSERT_TRUE(zqe_cloud::WriteDaemonConfig(nlohmann::ordered_json::parse(text.str(), nullptr, false),
                                                 app_.path(), {}, &error))
            << error;
        configured_ = true;
    }
    void TearDown() override {
        if (configured_) ccdtest::TearDownCore(saved_);
        CloudProcessTest::TearDown();
    }
    int start() { return CCDStart("ccd", app_.path().c_str(), "501", "title-1"); }

    zqe_test::TempDir app_{"signin_kill"};
    KeychainSettings saved_;
    bool configured_ = false;
};

TEST_F(SignInKillTest, AKillBetweenTheSignInsTwoWritesLeavesTheUserSignedIn) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        if (start() != CCD_START_OK) _exit(2);
        Cache_SetBetweenLoginWritesHookForTest([] { kill(getpid(), SIGKILL); });
        ccd::LoginInput in;
        in.set_user_name("kim");
        in.set_password("pw");
        ccd::LoginOutput out;
        CCDILogin(in, out);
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
    ASSERT_TRUE(main.ParseFromString(zqe_test::ReadFile(app_.path() + "/cc/cache/main.bin").substr(1)));
    EXPECT_EQ(main.logged_in_user(), phone_.userId);
    EXPECT_EQ(main.logged_out_users_size(), 0);
    EXPECT_EQ(CCDShutdown(), 0);
    CCDWaitForExit();
}

}  // namespace
