// The daemon's start, main loop, stop and logout gate, with the neighbour modules as
// recording doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "EventManagerPb.hpp"
#include "cache.hpp"
#include "ccd_config.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccd_stop_waits.hpp"
#include "ccd_test_util.h"
#include "ccd_timing.hpp"
#include "rpc.pb.h"
#include "vpl_error.h"
#include "vplex_shared_object.h"

namespace {

using namespace std::chrono_literals;
using ccdtest::WriteBytes;
using zqe_test::StdoutCapture;

// The stop steps that reach a double, in stop order (the service queries are real: their
// stop shows in the log).
const std::vector<std::string> kStopCalls = {"StatMgr_Stop", "SyncFeatureMgr_Stop", "ADO_Release_DocTarnwell",
                                             "SWUpdate_Quit", "vssi_wrap_stop"};

// Drives the daemon through CCDStart, CCDShutdown and CCDWaitForExit and watches it from two
// sides: the calls recorded by the doubles, and the log lines caught from standard output.
// Shutdown only makes the request, so the results of a stop may be checked only after the wait has
// returned. A start while the daemon runs is ignored, which is why tests with several rounds stop
// it in between.
class CCDStartTest : public ccdtest::CoreTest {
protected:
    void TearDown() override {
        // Runs even when the test has stopped the daemon itself; then the shutdown returns an
        // error that is ignored here and the wait returns after a log line.
        CCDShutdown();
        CCDWaitForExit();
        CoreTest::TearDown();
    }
    int start(const char* title = "title-1") { return CCDStart("ccd", app_.path().c_str(), "501", title); }
    void stop() {
        ASSERT_EQ(CCDShutdown(), 0);
        CCDWaitForExit();
    }
    // Positions of the given lines in `text`, which must all be there in this order.
    static void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
        // Each search begins where the last match ended, so other lines may lie between, while a
        // text listed twice must occur twice.
        size_t pos = 0;
        for (const auto& line : lines) {
            const size_t found = text.find(line, pos);
            // Leaves at the first missing line, before the not-found value could be used to
            // compute the next position.
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
            pos = found + line.size();
        }
    }
};

TEST_F(CCDStartTest, StartsOnAnEmptyFolderOnceAndStopsOnRequest) {
    const std::string blob = "iasPort = 8443\n";
    // The start copies this object into conf/ccd.conf and then reads the file, so the port 8443
    // must turn up both on disk and in __ccdConfig.
    ASSERT_EQ(VPLSharedObject_AddData(VPLSharedObject_ConfigNamespace(), "ccdconf", blob.data(), blob.size()), 0);
    StdoutCapture out;
    ASSERT_EQ(start(), CCD_START_OK);
    EXPECT_TRUE(std::filesystem::is_directory(root() + "/cache/users"));
    EXPECT_EQ(ccdtest::ModeOf(root()), 0700);
    EXPECT_EQ(zqe_test::ReadFile(app_.path() + "/conf/ccd.conf"), blob);
    EXPECT_EQ(__ccdConfig.iasPort, 8443);
    EXPECT_STREQ(CCDGetTitleId(), "title-1");
    EXPECT_STREQ(CCDGetOsUserId(), "501");
    // A second start while running reports success and changes nothing; the log shows it as
    // "Already running".
    EXPECT_EQ(start(), CCD_START_OK);
    stop();
    // stop() has already waited, so this call finds no running daemon and gives the last line
    // expected in the log.
    CCDWaitForExit();
    const std::string text = out.stop();
    expectInOrder(text, {"CCD START (count = ", "localAppDataPath: \"" + app_.path() + "\"", "Title ID: title-1",
                         "CCD CONFIG", "Storage Root = \"" + root() + "\"", "Using specified osUserId \"501\"",
                         "CACHE (summary)", "Already running; ignoring call", "Exit request received",
                         "CCD main loop thread shutting down", "Safe to begin shutdown", "Calling Cache_Quit",
                         "Calling EventManagerPb_Quit", "CCD main loop thread has finished shutting down",
                         "Exited", "Not running; ignoring call."});
    // Compared on its own because "Joining mainLoopThread" is written by the waiting thread, and
    // its place among the lines of the main loop's shutdown is not fixed.
    expectInOrder(text, {"Exit request received", "Joining mainLoopThread", "Exited"});
    // Both start() calls lie before this check, so a second run of these steps by the ignored one
    // would make the lists differ.
    EXPECT_EQ(ccd_doubles::CallsAmong({"SWUpdate_Init", "DocTarnwell_SetTicketHandler", "ADO_Init_DocTarnwell",
                                       "SyncFeatureMgr_Start"}),
              (std::vector<std::string>{"SWUpdate_Init", "DocTarnwell_SetTicketHandler", "ADO_Init_DocTarnwell",
                                        "SyncFeatureMgr_Start"}));
    EXPECT_EQ(ccd_doubles::CallsAmong(kStopCalls), kStopCalls);

    // The keychain object is gone at the next start: so is ccd.conf.
    ASSERT_EQ(VPLSharedObject_DeleteObject(VPLSharedObject_ConfigNamespace(), "ccdconf"), 0);
    // With the object deleted, the start removes the copied file and the port falls back to its
    // default of 443. A null title becomes "0".
    ASSERT_EQ(start(nullptr), CCD_START_OK);
    EXPECT_FALSE(std::filesystem::exists(app_.path() + "/conf/ccd.conf"));
    EXPECT_EQ(__ccdConfig.iasPort, 443);
    EXPECT_STREQ(CCDGetTitleId(), "0");
    stop();
}

TEST_F(CCDStartTest, ConfigurationFilesApplyWithPrecedenceAndAnyCase) {
    // With this variable set, the start leaves a ccd.conf placed by hand alone; without it, the
    // missing keychain object would have the file removed.
    setenv(CCD_CONFIG_IGNORE_KEYCHAIN_ENV, "1", 1);
    // The port 1001 from common.conf loses to 2001 from ccd.conf, while 1000 stays because only
    // common.conf names it. NUSPORT and iasport show that the case of a key does not matter.
    WriteBytes(app_.path() + "/conf/common.conf", "NUSPORT = 1000\niasPort = 1001\n");
    WriteBytes(app_.path() + "/conf/ccd.conf", "iasport = 2001\n");
    ASSERT_EQ(start(), CCD_START_OK);
    EXPECT_EQ(__ccdConfig.nusPort, 1000);
    EXPECT_EQ(__ccdConfig.iasPort, 2001);
    EXPECT_TRUE(std::filesystem::exists(app_.path() + "/conf/ccd.conf"));
    stop();
}

TEST_F(CCDStartTest, ShutdownWaitsForAHeldLogout) {
    ASSERT_EQ(start(), CCD_START_OK);
    // The test plays a logout in progress and holds the gate until CCDPrivEndLogout.
    ASSERT_EQ(CCDPrivBeginLogout(), 0);
    // Capturing begins before the request, so the line about waiting cannot be missed.
    StdoutCapture out;
    ASSERT_EQ(CCDShutdown(), 0);
    ASSERT_TRUE(out.waitFor([](const std::string& t) { return t.find("inProgressLogout=1, inProgressOther=0; waiting.") !=
                                                              std::string::npos; },
                            10s));
    // Once a shutdown is requested a new logout is refused at once and does not queue behind the
    // one in progress; otherwise a stream of logouts could hold the stop back.
    EXPECT_EQ(CCDPrivBeginLogout(), CCD_ERROR_SHUTTING_DOWN);
    // The shutdown said it waits, and only the end of the logout lets it go on.
    EXPECT_TRUE(ccd_doubles::CallsAmong(kStopCalls).empty());  // nothing stopped yet
    CCDPrivEndLogout();
    CCDWaitForExit();
    EXPECT_EQ(ccd_doubles::CallsAmong(kStopCalls), kStopCalls);
    // Until the next start clears it, the request still refuses logouts.
    EXPECT_EQ(CCDPrivBeginLogout(), CCD_ERROR_SHUTTING_DOWN);
    // The daemon has exited, so there is nothing left to shut down.
    EXPECT_EQ(CCDShutdown(), VPL_ERR_INVALID);
}

TEST_F(CCDStartTest, LogoutsPassTheGateOneAtATime) {
    ASSERT_EQ(start(), CCD_START_OK);
    ASSERT_EQ(CCDPrivBeginLogout(), 0);
    // Atomic because the second thread sets it while this one reads it.
    std::atomic<bool> secondIn{false};
    StdoutCapture out;
    std::thread second([&] {
        // The guard gives the gate back at the end of the lambda, so the stop at the end of the
        // test finds no logout in progress.
        CCDLogoutGuard guard;
        ASSERT_EQ(guard.Begin(), 0);
        secondIn = true;
    });
    // Said by the second logout as it stops at the gate, which only the first one's end opens.
    EXPECT_TRUE(out.waitFor(
        [](const std::string& t) { return t.find("inProgressLogout=1, inProgressOther=0; waiting.") != std::string::npos; },
        30s));
    out.stop();
    // The second logout has said that it waits and must still be outside, since the first has not
    // ended.
    EXPECT_FALSE(secondIn);
    CCDPrivEndLogout();
    // The join comes before the check, so the flag is surely set by then if the second logout got
    // in.
    second.join();
    EXPECT_TRUE(secondIn);
    stop();
}

TEST_F(CCDStartTest, AFailingStepUndoesWhatWasStartedInReverseOrder) {
    // The undo list names the stop calls expected after the given step fails. The failing step is
    // not stopped itself: when ADO_Init_DocTarnwell fails, SWUpdate_Quit comes first and
    // ADO_Release_DocTarnwell is absent.
    struct Case {
        const char* failing;
        std::vector<std::string> undo;
        bool queriesStopped;
    } cases[] = {
        {"SWUpdate_Init", {"vssi_wrap_stop"}, true},
        {"ADO_Init_DocTarnwell", {"SWUpdate_Quit", "vssi_wrap_stop"}, true},
        {"SyncFeatureMgr_Start", {"ADO_Release_DocTarnwell", "SWUpdate_Quit", "vssi_wrap_stop"}, true},
    };
    for (const auto& c : cases) {
        // Clears the calls and the forced result of the round before, so that one step alone fails
        // and the undo list holds this round's calls only.
        ccd_doubles::Reset();
        ccd_doubles::SetResult(c.failing, -14131);
        StdoutCapture out;
        EXPECT_EQ(start(), CCD_START_FAILED) << c.failing;
        const std::string text = out.stop();
        EXPECT_EQ(ccd_doubles::CallsAmong(kStopCalls), c.undo) << c.failing;
        EXPECT_EQ(text.find("Calling Query_Quit") != std::string::npos, c.queriesStopped) << c.failing;
        EXPECT_NE(text.find("Calling EventManagerPb_Quit"), std::string::npos);
        // The cache starts after all three of these steps, so its quit must not run.
        EXPECT_EQ(text.find("Calling Cache_Quit"), std::string::npos);
        uint64_t h = 0;
        // The event queues were started early and must be down again; a new queue is refused.
        EXPECT_EQ(EventManagerPb_CreateQueue(&h), CCD_ERROR_EVENTS_NOT_RUNNING);
    }
    // Nothing of the failed attempts stays in the way of a good start.
    ccd_doubles::Reset();
    ASSERT_EQ(start(), CCD_START_OK);
    stop();
}

TEST_F(CCDStartTest, ACacheFailureUndoesFromTheCachesOwnQuit) {
    // The cache folder is a file: the cache cannot make its users folder.
    WriteBytes(root() + "/cache", "not a folder");
    StdoutCapture out;
    // Unlike the steps in the test above, a failed Cache_Init is followed by the cache's own quit,
    // and then by the stop of everything started before it.
    EXPECT_EQ(start(), CCD_START_FAILED);
    const std::string text = out.stop();
    expectInOrder(text, {"Failed to create cache users root", "Cache_Init failed with error code", "Calling Cache_Quit",
                         "Back from Cache_Quit", "Calling SyncFeatureMgr_Stop()", "Calling ADO_Release_DocTarnwell",
                         "Calling SWUpdate_Quit", "Calling Query_Quit", "Util_CloseVsCore begin",
                         "Calling EventManagerPb_Quit"});
    EXPECT_EQ(ccd_doubles::CallsAmong(kStopCalls), kStopCalls);
    EXPECT_FALSE(Cache_IsInitialized());
}

TEST_F(CCDStartTest, LoadedDeviceCredentialsStartTheStorageCoreForTheDevice) {
    // Eight bytes with the high byte first: 0x30 * 256 + 0x39 = 12345, the id the storage core
    // must be started with.
    WriteBytes(root() + "/device/deviceId", std::string("\0\0\0\0\0\0\x30\x39", 8));
    WriteBytes(root() + "/device/dev_cred_clear", "clear");
    WriteBytes(root() + "/device/dev_cred_secret", "secret");
    ASSERT_EQ(start(), CCD_START_OK);
    EXPECT_EQ(ccd_doubles::LastVssiDeviceId(), 12345u);
    stop();
}

TEST_F(CCDStartTest, ADeviceIdFileOfTheWrongLengthIsAReadFailure) {
    // One byte too few and one too many. The second begins with a complete valid id, so reading
    // the first eight bytes is not enough; the length of the file must be checked.
    for (const std::string& id : {std::string("\0\0\0\0\0\0\x30", 7), std::string("\0\0\0\0\0\0\x30\x39\x01", 9)}) {
        ccd_doubles::Reset();
        WriteBytes(root() + "/device/deviceId", id);
        WriteBytes(root() + "/device/dev_cred_clear", "clear");
        WriteBytes(root() + "/device/dev_cred_secret", "secret");
        StdoutCapture out;
        // Broken credentials do not fail the start; the daemon runs without the storage core being
        // started for a device.
        ASSERT_EQ(start(), CCD_START_OK);
        EXPECT_NE(out.stop().find("Failed to read from deviceId: -14904"), std::string::npos);
        EXPECT_TRUE(ccd_doubles::CallsAmong({"vssi_wrap_start"}).empty());
        // The broken credentials are gone: the device registers again at the next sign-in.
        EXPECT_FALSE(std::filesystem::exists(root() + "/device/deviceId"));
        EXPECT_FALSE(std::filesystem::exists(root() + "/device/dev_cred_secret"));
        // The next round needs a fresh start, as one made while the daemon runs would not read the
        // files.
        stop();
    }
}

// Two modules that registered stop waits: one whose thread ends only once the stop
// asks for it (as a dispatcher leaves its loop after its stop), one whose thread never
// ends within the bound. The registrations stay for the binary's later tests, which
// find both modules ended.
struct StopWaitModules {
    // Guards the fields below, which are shared by the test, its module thread and the thread that
    // runs the stop.
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    // The initial values describe modules at rest: both wait functions then return true at once,
    // so other tests' stops are not held up.
    bool ended = true;
    bool stuck = false;
    // One number and a semicolon for each call, for example "60000000;", so counting semicolons
    // counts the calls.
    std::string stuckTimeouts;

    static StopWaitModules& get() {
        // A static object, because the registered functions stay known to the daemon after the
        // test that registered them has ended.
        static StopWaitModules m;
        return m;
    }
    // Asks the module to end and reports whether it did within the timeout, which is in
    // microseconds. The wait releases the mutex, which lets the module's thread take it and set
    // ended.
    static bool waitForThread(VPLTime_t timeout) {
        StopWaitModules& m = get();
        std::unique_lock<std::mutex> lock(m.mu);
        m.asked = true;
        m.cv.notify_all();
        return m.cv.wait_for(lock, std::chrono::microseconds(timeout), [&] { return m.ended; });
    }
    // Reports failure without using up the timeout, so the test sees the bound being missed
    // without spending the time.
    static bool waitForStuck(VPLTime_t timeout) {
        StopWaitModules& m = get();
        std::unique_lock<std::mutex> lock(m.mu);
        if (!m.stuck) return true;
        m.stuckTimeouts += std::to_string(timeout) + ";";
        return false;
    }
};

TEST_F(CCDStartTest, TheStopWaitsForTheModulesThreadsWithinItsBound) {
    StopWaitModules& m = StopWaitModules::get();
    {
        // The state is set before the functions are registered and before the daemon starts, so no
        // stop can see half of it.
        std::lock_guard<std::mutex> lock(m.mu);
        m.asked = false;
        m.ended = false;
        m.stuck = true;
        m.stuckTimeouts.clear();
    }
    // Ends only after waitForThread has asked, so it cannot finish by luck before the stop gets
    // there.
    std::thread moduleThread([&] {
        std::unique_lock<std::mutex> lock(m.mu);
        m.cv.wait(lock, [&] { return m.asked; });
        m.ended = true;
        m.cv.notify_all();
    });
    CCD_RegisterStopWait("the test's module", &StopWaitModules::waitForThread);
    CCD_RegisterStopWait("the test's stuck module", &StopWaitModules::waitForStuck);
    CCD_RegisterStopWait("the test's module", &StopWaitModules::waitForThread);  // once only
    CCDTiming t;
    // 60 * 1000 * 1000 microseconds, one minute for all modules together and not for each.
    t.moduleStopWait = 60ull * 1000 * 1000;
    CCDTiming_Set(t);
    ASSERT_EQ(start(), CCD_START_OK);
    StdoutCapture out;
    stop();
    const std::string text = out.stop();
    bool ended = false;
    std::string stuckTimeouts;
    {
        // The results are copied out under the lock, and stuck is cleared so that later stops in
        // this process find the module ended.
        std::lock_guard<std::mutex> lock(m.mu);
        ended = m.ended;
        stuckTimeouts = m.stuckTimeouts;
        m.stuck = false;
    }
    moduleThread.join();
    // The module's thread had ended when CCDWaitForExit returned; the stuck one was asked
    // once, within what was left of the bound, and the stop went on past it.
    EXPECT_TRUE(ended);
    ASSERT_EQ(std::count(stuckTimeouts.begin(), stuckTimeouts.end(), ';'), 1) << stuckTimeouts;
    // Reads up to the semicolon. The value is what remained of the minute, so it must be positive
    // and at most 60000000.
    const long long left = std::stoll(stuckTimeouts);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 60ll * 1000 * 1000);
    EXPECT_EQ(text.find("The threads of the test's module did not end"), std::string::npos);
    // The waiting falls between the two Cache_Quit lines: the stuck module is reported there, and
    // the stop still runs to its end.
    expectInOrder(text, {"Calling Cache_Quit", "The threads of the test's stuck module did not end within the stop's bound",
                         "Back from Cache_Quit", "CCD main loop thread has finished shutting down", "Exited"});
}

// Uses no fixture and starts nothing: the shutdown is refused with an error code, while the wait
// only logs and returns.
TEST(CCDLifecycle, ShutdownAndWaitBeforeAnyStart) {
    EXPECT_EQ(CCDShutdown(), VPL_ERR_INVALID);
    StdoutCapture out;
    CCDWaitForExit();
    EXPECT_NE(out.stop().find("Not running; ignoring call."), std::string::npos);
}

TEST(CCDRpcLogs, RequestAndResponseLogsMaskSecretsAndFollowTheStatus) {
    ccd::LoginInput login;
    login.set_user_name("u");
    login.set_password("pw-secret");
    ccdtest::LogCapture log;
    // The false marks the request as not valid, which shows in the heading; the fields are logged
    // all the same, apart from the password's value.
    CCDProtobufRpcDebugRequestCallback("Login", false, login);
    // The log keeps a multi-line message on one line, its line feeds escaped.
    EXPECT_TRUE(log.has("Login request (not valid):\\n------------------------------\\nuser_name: \"u\""));
    EXPECT_FALSE(log.has("pw-secret"));

    RpcStatus status;
    status.set_status(RpcStatus::OK);
    // The call itself succeeded but the operation failed. The log then gives the code and leaves
    // out the output, although one is passed in.
    status.set_appstatus(-14118);
    ccd::LoginOutput output;
    output.set_user_id(7);
    CCDProtobufRpcDebugResponseCallback("Login", status, &output);
    EXPECT_TRUE(log.has("Login response:\\nReturn code = -14118.\\n------------------------------"));
    // Must come before the next call, since the captured log grows and will then hold this text.
    EXPECT_FALSE(log.has("user_id: 7"));

    status.set_appstatus(0);
    CCDProtobufRpcDebugResponseCallback("Login", status, &output);
    EXPECT_TRUE(log.has("Return code = 0.\\n------------------------------\\nuser_id: 7"));
    // A null response is accepted and logged as such.
    CCDProtobufRpcDebugResponseCallback("Logout", status, nullptr);
    EXPECT_TRUE(log.has("(no response)"));

    ccd::MCAQueryMetadataObjectsOutput mca;
    // Two empty objects are enough, as only their number is logged in place of their content.
    mca.add_content_objects();
    mca.add_content_objects();
    CCDProtobufRpcDebugResponseCallback("MCAQueryMetadataObjects", status, &mca);
    EXPECT_TRUE(log.has("(condensing potentially large response log)\\nNumber of content_objects: 2"));

    // When the RPC itself fails, the log gives the status and its error detail, though an output
    // is passed and the application status is 0.
    status.set_status(RpcStatus::BAD_REQUEST);
    status.set_errordetail("bad");
    CCDProtobufRpcDebugResponseCallback("Login", status, &output);
    EXPECT_TRUE(log.has("RPC status was 2 (BAD_REQUEST):\\nbad\\n"));
}

}  // namespace
