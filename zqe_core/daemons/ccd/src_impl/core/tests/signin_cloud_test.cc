// Sign-in, sign-out, device registration, linking and the system operations of the
// daemon against the loopback cloud over TLS: the daemon trusts the cloud's CA, its host
// names resolve to loopback, and its ports come from the daemon's configuration. The
// per-user modules that are not built yet are the recording doubles.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>
#include <filesystem>
#include <map>
#include <optional>

#include <google/protobuf/stubs/strutil.h>

#include "EventManagerPb.hpp"
#include "cache.hpp"
#include "cache_power.hpp"
#include "cache_reactivation.hpp"
#include "cache_session.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "ccd_util.hpp"
#include "ccdi.hpp"
#include "file_utils.h"
#include "cloud_context.h"
#include "loopback_cloud.h"
#include "query.hpp"
#include "vpl_plat.h"
#include "virtual_device.hpp"
#include "vplex_error.h"
#include "vplex_http2.h"
#include "vplex_ias.h"
#include "vplex_vs_directory.h"
#include "vplex_shared_credential.h"
#include "vplex_shared_object.h"

namespace {

using ccdtest::Varint;
using ccdtest::WriteBytes;
using zqe_test::StdoutCapture;

constexpr const char* kSigninCloudUser = "kim";
constexpr const char* kSigninCloudPassword = "pass-Quartz-77";

// One value of the cloud's own state file, read without the cloud's code.
std::optional<std::string> CloudDbText(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    std::optional<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
        out = std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Standard base64 with padding, by the protobuf library rather than the daemon's encoder.
std::string B64(const std::string& bytes) {
    std::string out;
    google::protobuf::Base64Escape(bytes, &out);
    return out;
}

std::string SharedString(const char* name) {
    SharedObjectResultScope scope;
    const char* v = nullptr;
    VPLSharedObject_GetString(VPLSharedObject_CredentialsNamespace(), name, &v);
    return v != nullptr ? v : "<absent>";
}

// What a photo-stream engine's database gives when the disk has no room.
constexpr int kFullDiskCode = -SQLITE_FULL;

class SignInCloudTest : public ccdtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(zqe_cloud::CloudOptions{cloudDir_.path()});
        ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
        ASSERT_EQ(VPLHttp2::SetCaFile(cloud_->CaPath()), 0);
        ASSERT_EQ(VPLHttp2::SetResolveList(cloud_->ResolveList()), 0);
        const zqe_cloud::ServicePorts& p = cloud_->Ports();
        WriteBytes(appPath() + "/conf/common.conf",
                   "infraDomain = " + cloud_->Domain() + "\niasPort = " + std::to_string(p.ias) +
                       "\nnusPort = " + std::to_string(p.nus) + "\nvsdsContentPort = " + std::to_string(p.vsds) +
                       "\ndebugLog = 1\n");
        userId_ = cloud_->CreateUser(kSigninCloudUser, kSigninCloudPassword).value_or(0);
        ASSERT_NE(userId_, 0u);
        ASSERT_EQ(start(), CCD_START_OK);
    }
    void TearDown() override {
        CCDShutdown();
        CCDWaitForExit();
        cloud_->Stop();
        VPLHttp2::SetCaFile("");
        VPLHttp2::SetResolveList("");
        CoreTest::TearDown();
    }
    int start() { return CCDStart("ccd", appPath().c_str(), "501", "title-1"); }
    void restart() {
        ASSERT_EQ(CCDShutdown(), 0);
        CCDWaitForExit();
        ASSERT_EQ(start(), CCD_START_OK);
    }
    int login(const char* password = kSigninCloudPassword, uint64_t* userId = nullptr) {
        ccd::LoginInput in;
        in.set_user_name(kSigninCloudUser);
        in.set_password(password);
        ccd::LoginOutput out;
        const int rc = CCDILogin(in, out);
        if (userId != nullptr) *userId = out.user_id();
        return rc;
    }
    uint64_t openQueue() {
        ccd::EventsCreateQueueInput in;
        ccd::EventsCreateQueueOutput out;
        EXPECT_EQ(CCDIEventsCreateQueue(in, out), 0);
        return out.queue_handle();
    }
    std::vector<ccd::CcdiEvent> drain(uint64_t queue) {
        ccd::EventsDequeueInput in;
        in.set_queue_handle(queue);
        ccd::EventsDequeueOutput out;
        EXPECT_EQ(CCDIEventsDequeue(in, out), 0);
        return {out.events().begin(), out.events().end()};
    }
    static std::vector<ccd::EventUserLogout> logoutEvents(const std::vector<ccd::CcdiEvent>& events) {
        std::vector<ccd::EventUserLogout> out;
        for (const auto& e : events) {
            if (e.has_user_logout()) out.push_back(e.user_logout());
        }
        return out;
    }
    uint64_t signedInUser() {
        ccd::GetSystemStateInput in;
        in.set_get_players(true);
        ccd::GetSystemStateOutput out;
        EXPECT_EQ(CCDIGetSystemState(in, out), 0);
        return out.players().players_size() > 0 ? out.players().players(0).user_id() : 0;
    }
    ccd::UserSession session() {
        ccd::UserSession s;
        EXPECT_EQ(Cache_GetSessionByUser(userId_, &s), 0);
        return s;
    }
    // The daemon stopped and started again with the activation's sync-up start failing
    // with `code`.
    void restartWithSyncUpFailing(int code) {
        ASSERT_EQ(CCDShutdown(), 0);
        CCDWaitForExit();
        ccd_doubles::Reset();
        ccd_doubles::SetResult("SyncUp_Start", code);
        ASSERT_EQ(start(), CCD_START_OK);
    }
    // The daemon started again with the signed-in user kept but their reactivation
    // pending (its sync-up start fails for a full disk), retried at short delays.
    void restartWithUserPending() {
        Cache_SetReactivationDelaysForTest(20 * VPLTIME_MILLISECOND, 100 * VPLTIME_MILLISECOND);
        ASSERT_NO_FATAL_FAILURE(restartWithSyncUpFailing(kFullDiskCode));
        ASSERT_EQ(Cache_PendingReactivationUser(), userId_);
    }
    // After the pending user is signed out: nobody is pending any more and `queue` got
    // exactly one logout event, of that user (copied to `event` when given).
    void expectPendingUserLoggedOut(uint64_t queue, ccd::EventUserLogout* event = nullptr) {
        EXPECT_EQ(Cache_PendingReactivationUser(), 0u);
        const auto logouts = logoutEvents(drain(queue));
        ASSERT_EQ(logouts.size(), 1u);
        EXPECT_EQ(logouts[0].user_id(), userId_);
        if (event != nullptr) *event = logouts[0];
    }
    ccd::CCDMainState mainState() {
        ccd::CCDMainState main;
        EXPECT_TRUE(main.ParseFromString(zqe_test::ReadFile(root() + "/cache/main.bin").substr(1)));
        return main;
    }
    // What the app's sign-out of the user leaves: main.bin names nobody signed in and the
    // user signed out by the app; userdata.bin has no session; the keychain's session is
    // gone ("is_device_linked" "0") and the session `handle` is over at the cloud.
    void expectSignedOut(uint64_t handle) {
        const ccd::CCDMainState main = mainState();
        EXPECT_EQ(main.logged_in_user(), 0u);
        ASSERT_EQ(main.logged_out_users_size(), 1);
        EXPECT_EQ(main.logged_out_users(0).user_id(), userId_);
        EXPECT_EQ(main.logged_out_users(0).username(), kSigninCloudUser);
        EXPECT_EQ(main.logged_out_users(0).reason(), ccd::LOGOUT_REASON_CCDI_LOGOUT);
        ccd::CachedUserSummary sum;
        ccd::CachedUserDetails det;
        ASSERT_EQ(readCachedUserData(userId_, &sum, &det), 0);
        EXPECT_FALSE(det.has_session());
        vplex::sharedCredential::UserCredential user;
        EXPECT_NE(GetUserCredential(&user), 0);
        EXPECT_EQ(SharedString(CACHE_SHARED_IS_DEVICE_LINKED), "0");
        EXPECT_TRUE(sessionExpiredAtCloud(handle));
    }
    void foreground() {
        ccd::UpdateAppStateInput in;
        in.set_app_id("photos");
        in.set_foreground_mode(true);
        ccd::UpdateAppStateOutput out;
        EXPECT_EQ(CCDIUpdateAppState(in, out), 0);
    }
    std::string cloudDb() const { return cloudDir_.path() + "/cloud.db"; }
    bool sessionExpiredAtCloud(uint64_t handle) {
        const auto v = CloudDbText(cloudDb(), "SELECT CAST(expired AS TEXT) FROM sessions WHERE handle = " +
                                                  std::to_string(static_cast<int64_t>(handle)));
        return v && *v != "0";
    }
    // The refresh state of the signed-in user's record.
    CachedUserDataFlags upToDate() {
        CacheAutoLock l;
        EXPECT_EQ(l.LockForRead(), 0);
        CachePlayer* p = cache_getUserByUserId(userId_);
        return p != nullptr ? p->upToDate : CachedUserDataFlags::NONE;
    }
    bool refreshScheduled() {
        CacheAutoLock l;
        EXPECT_EQ(l.LockForRead(), 0);
        CachePlayer* p = cache_getUserByUserId(userId_);
        return p != nullptr && p->nextUpdate != UINT64_MAX;
    }

    zqe_test::TempDir cloudDir_{"h19_cloud"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    uint64_t userId_ = 0;
};

// The activation's starts, in order, as the doubles record them.
const std::vector<std::string> kActivationStarts = {
    "ANSConn_Start",     "HttpService::Configure", "HttpService::Start",  "SyncDown_Start",
    "SyncUp_Start",      "cache_convertCacheState", "cache_processUpdatedDatasetList",
    "ADO_Enable_DocTarnwell", "DocSyncDown_Start", "StatMgr_Start",       "McaThumbResumeMigrate",
    "privUpdateSyncConfigPriorities"};

TEST_F(SignInCloudTest, FirstLoginRegistersTheDeviceSignsInAndActivates) {
    const uint64_t queue = openQueue();
    uint64_t gotUser = 0;
    StdoutCapture out;
    ASSERT_EQ(login(kSigninCloudPassword, &gotUser), 0);
    const std::string log = out.stop();
    EXPECT_EQ(gotUser, userId_);

    // The device files, owner-only, and the family's keychain objects.
    for (const char* f : {"deviceId", "dev_cred_clear", "dev_cred_secret", "renewal_token"}) {
        EXPECT_EQ(ccdtest::ModeOf(root() + "/device/" + f), 0600) << f;
    }
    vplex::sharedCredential::DeviceCredential dev;
    ASSERT_EQ(GetDeviceCredential(&dev), 0);
    EXPECT_EQ(dev.device_id(), VirtualDevice_GetDeviceId());
    EXPECT_EQ(dev.creds_secret(), zqe_test::ReadFile(root() + "/device/dev_cred_secret"));
    vplex::sharedCredential::UserCredential user;
    ASSERT_EQ(GetUserCredential(&user), 0);
    EXPECT_EQ(user.user_name(), kSigninCloudUser);
    vplex::ias::LoginResponseType answer;
    ASSERT_TRUE(answer.ParseFromString(user.ias_output()));
    EXPECT_EQ(answer.userid(), userId_);

    // The registration's hardware information as the cloud stored it.
    char* hw = nullptr;
    ASSERT_EQ(VPL_GetHwUuid(&hw), 0);
    const std::string hwText = hw;
    VPL_ReleaseHwUuid(hw);
    std::string expectedHw = "V1_iOS#501#0@" + hwText;
    if (expectedHw.size() >= 256) {
        ASSERT_EQ(VirtualDevice_MakeHardwareInfo("501", 0, hwText, &expectedHw), 0);
    }
    EXPECT_EQ(CloudDbText(cloudDb(), "SELECT hardware_info FROM devices WHERE id = " +
                                         std::to_string(static_cast<int64_t>(VirtualDevice_GetDeviceId()))),
              expectedHw);

    // The session: handle, tickets and the notification credentials.
    const ccd::UserSession s = session();
    EXPECT_EQ(s.session_handle(), answer.sessionhandle());
    EXPECT_EQ(s.ias_ticket().size(), 20u);
    EXPECT_EQ(s.vs_ticket().size(), 20u);
    EXPECT_FALSE(s.ans_login_blob().empty());
    EXPECT_FALSE(s.ans_session_key().empty());
    EXPECT_NE(s.instance_id(), 0u);

    // Activation in order, the queries moved to the user's cluster, the event queued.
    EXPECT_EQ(ccd_doubles::CallsAmong(kActivationStarts), kActivationStarts);
    EXPECT_EQ(Query_CurrentIasHost(), cloud_->ClusterHost(1));
    const auto events = drain(queue);
    ASSERT_FALSE(events.empty());
    bool sawLogin = false;
    for (const auto& e : events) sawLogin |= e.has_user_login() && e.user_login().user_id() == userId_;
    EXPECT_TRUE(sawLogin);

    // Nothing secret reached the log: not the password, not the session secret.
    EXPECT_NE(log.find("VPLIas_Login success"), std::string::npos);
    EXPECT_NE(log.find("SessionSecret: *"), std::string::npos);
    EXPECT_EQ(log.find(kSigninCloudPassword), std::string::npos);
    EXPECT_EQ(log.find(google::protobuf::CEscape(answer.sessionsecret())), std::string::npos);
    EXPECT_EQ(log.find(google::protobuf::CEscape(s.ans_session_key())), std::string::npos);
    EXPECT_EQ(log.find(google::protobuf::CEscape(dev.creds_secret())), std::string::npos);
}

TEST_F(SignInCloudTest, LogoutQueuesTheEventAndClearsTheUserOnDiskAndAtTheCloud) {
    ASSERT_EQ(login(), 0);
    const ccd::UserSession s = session();
    const uint64_t queue = openQueue();
    ccd_doubles::Reset();
    ccd::LogoutInput in;
    ASSERT_EQ(CCDILogout(in), 0);
    const auto logouts = logoutEvents(drain(queue));
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].user_id(), userId_);
    EXPECT_EQ(logouts[0].reason(), ccd::LOGOUT_REASON_CCDI_LOGOUT);
    EXPECT_EQ(signedInUser(), 0u);

    ASSERT_NO_FATAL_FAILURE(expectSignedOut(s.session_handle()));
    // The services stopped.
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncUp_Stop", "SyncDown_Stop", "ANSConn_Stop", "MCALogout", "StatMgr_Stop"}),
              (std::vector<std::string>{"SyncUp_Stop", "SyncDown_Stop", "ANSConn_Stop", "MCALogout", "StatMgr_Stop"}));

    // A second logout: nobody signed in.
    EXPECT_EQ(CCDILogout(in), CCD_ERROR_NOT_SIGNED_IN);
    in.set_warn_if_no_user(false);
    EXPECT_EQ(CCDILogout(in), 0);
}

// The app answers a logout event (an expired session, say) by signing in again at once,
// while the sign-out still stops the last user's services: the sign-in waits for it
// instead of failing halfway through its own activation, and gives up when the daemon
// stops meanwhile.
TEST_F(SignInCloudTest, ASignInWaitsForTheSignOutInProgress) {
    ASSERT_EQ(login(), 0);
    ccd::LogoutInput in;
    ASSERT_EQ(CCDILogout(in), 0);
    ASSERT_EQ(CCDPrivBeginLogout(), 0);  // a sign-out that has not finished its clean-up
    std::atomic<bool> done{false};
    int rc = -1;
    // The gate says when a sign-in stops at it; until the end of the sign-out nothing lets
    // it through, so once that is said the sign-in has not run and cannot run yet.
    StdoutCapture out;
    auto waiting = [&] {
        return out.waitFor(
            [](const std::string& t) { return t.find("inProgressLogout=1; sign-in waiting.") != std::string::npos; },
            std::chrono::seconds(30));
    };
    std::thread signIn([&] {
        rc = login();
        done = true;
    });
    EXPECT_TRUE(waiting());
    out.stop();
    EXPECT_FALSE(done) << "the sign-in ran beside the sign-out";
    CCDPrivEndLogout();
    signIn.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(signedInUser(), userId_);

    ASSERT_EQ(CCDILogout(in), 0);
    ASSERT_EQ(CCDPrivBeginLogout(), 0);
    done = false;
    out.start();
    std::thread stopped([&] {
        rc = login();
        done = true;
    });
    EXPECT_TRUE(waiting());
    out.stop();
    EXPECT_FALSE(done);
    ASSERT_EQ(CCDShutdown(), 0);
    stopped.join();
    EXPECT_EQ(rc, CCD_ERROR_SHUTTING_DOWN);
    EXPECT_EQ(signedInUser(), 0u);
    CCDPrivEndLogout();
    CCDWaitForExit();
    ASSERT_EQ(start(), CCD_START_OK);  // for the tear-down
}

TEST_F(SignInCloudTest, ARestartWithoutLogoutReactivatesTheUser) {
    ASSERT_EQ(login(), 0);
    const uint64_t handle = session().session_handle();
    restart();
    EXPECT_EQ(signedInUser(), userId_);
    EXPECT_EQ(session().session_handle(), handle);
    EXPECT_NE(VirtualDevice_GetDeviceId(), 0u);
    EXPECT_FALSE(sessionExpiredAtCloud(handle));
    // Sign-in of the same user again is skipped.
    ccd_doubles::Reset();
    uint64_t got = 0;
    EXPECT_EQ(login(kSigninCloudPassword, &got), 0);
    EXPECT_EQ(got, userId_);
    EXPECT_TRUE(ccd_doubles::CallsAmong({"ANSConn_Start"}).empty());
}

TEST_F(SignInCloudTest, LoginFailuresGiveTheServiceCodesAndLeaveTheSlotEmpty) {
    // Registered first, so that the later cases reach the login itself.
    ASSERT_EQ(login(), 0);
    ccd::LogoutInput out;
    ASSERT_EQ(CCDILogout(out), 0);
    EXPECT_EQ(login(""), CCD_ERROR_EMPTY_PASSWORD);
    EXPECT_EQ(login("wrong-password"), VPLEX_ERR_INVALID_LOGIN);
    cloud_->InjectFault(zqe_cloud::Fault::Error("ias", "Login", 908));
    EXPECT_EQ(login(), VPLEX_ERR_INVALID_LOGIN);
    cloud_->InjectFault(zqe_cloud::Fault::Error("ias", "Login", 1234));
    EXPECT_EQ(login(), CCD_ServiceErrorToCode(1234));
    EXPECT_EQ(signedInUser(), 0u);

    // The identity service gave a session but its notification keys failed: that
    // session is logged out again and nothing is stored.
    const uint64_t queue = openQueue();
    cloud_->InjectFault(zqe_cloud::Fault::Error("ias", "GetSessionKey", 1400));
    EXPECT_EQ(login(), CCD_ServiceErrorToCode(1400));
    EXPECT_EQ(signedInUser(), 0u);
    EXPECT_TRUE(drain(queue).empty());
    EXPECT_EQ(CloudDbText(cloudDb(), "SELECT CAST(COUNT(*) AS TEXT) FROM sessions WHERE expired = 0"), "0");
    ccd::CCDMainState main;
    ASSERT_TRUE(main.ParseFromString(zqe_test::ReadFile(root() + "/cache/main.bin").substr(1)));
    EXPECT_EQ(main.logged_in_user(), 0u);
    // And the next sign-in works.
    EXPECT_EQ(login(), 0);
}

TEST_F(SignInCloudTest, AMainStateThatCannotBeWrittenUndoesTheActivation) {
    ASSERT_EQ(login(), 0);
    ccd::LogoutInput out;
    ASSERT_EQ(CCDILogout(out), 0);
    // main.bin cannot be replaced: a folder stands in its place.
    std::filesystem::remove(root() + "/cache/main.bin");
    std::filesystem::create_directories(root() + "/cache/main.bin/x");
    ccd_doubles::Reset();
    EXPECT_NE(login(), 0);
    EXPECT_EQ(signedInUser(), 0u);
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncUp_Start", "SyncUp_Stop", "MCALogout", "StatMgr_Stop"}),
              (std::vector<std::string>{"SyncUp_Start", "SyncUp_Stop", "MCALogout", "StatMgr_Stop"}));
    EXPECT_EQ(CloudDbText(cloudDb(), "SELECT CAST(COUNT(*) AS TEXT) FROM sessions WHERE expired = 0"), "0");
    std::filesystem::remove_all(root() + "/cache/main.bin");
    EXPECT_EQ(login(), 0);
}

int NoMemorySecretReader(const char* path, void** buf, unsigned int extra) {
    if (std::string(path).find("dev_cred_secret") != std::string::npos) {
        *buf = nullptr;
        return UTIL_ERR_NO_MEM;
    }
    return Util_ReadFile(path, buf, extra);
}

TEST_F(SignInCloudTest, CredentialsKeptAfterAFailedReadAtStartServeTheNextLogin) {
    ASSERT_EQ(login(), 0);
    const uint64_t device = VirtualDevice_GetDeviceId();
    ccd::LogoutInput out;
    ASSERT_EQ(CCDILogout(out), 0);
    ASSERT_EQ(CCDShutdown(), 0);
    CCDWaitForExit();
    VirtualDevice_ResetForTest();
    VirtualDevice_SetFileReaderForTest(NoMemorySecretReader);
    ASSERT_EQ(start(), CCD_START_OK);
    VirtualDevice_SetFileReaderForTest(nullptr);
    EXPECT_EQ(VirtualDevice_GetDeviceId(), 0u);
    EXPECT_TRUE(VirtualDevice_HasCredentials());
    // Signed in with the same device: no second registration.
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(VirtualDevice_GetDeviceId(), device);
    EXPECT_EQ(CloudDbText(cloudDb(), "SELECT CAST(COUNT(*) AS TEXT) FROM devices"), "1");
}

TEST_F(SignInCloudTest, AFailedRenewalLeavesOnlyTheDeviceIdAndTheNextLoginRegistersAgain) {
    cloud_->InjectFault(zqe_cloud::Fault::Error("ias", "RenewVirtualDeviceCredentials", 1500));
    EXPECT_EQ(login(), CCD_ServiceErrorToCode(1500));
    EXPECT_TRUE(std::filesystem::exists(root() + "/device/deviceId"));
    EXPECT_FALSE(std::filesystem::exists(root() + "/device/dev_cred_clear"));
    EXPECT_FALSE(VirtualDevice_HasCredentials());
    EXPECT_EQ(login(), 0);
    EXPECT_TRUE(VirtualDevice_HasCredentials());
}

TEST_F(SignInCloudTest, AFailingActivationStepStopsEverythingStartedAndTheNextLoginSucceeds) {
    // Each start and what stops it again.
    const std::map<std::string, std::vector<std::string>> stops = {
        {"ANSConn_Start", {"ANSConn_Stop"}},
        {"HttpService::Start", {"HttpService::Stop"}},
        {"SyncDown_Start", {"SyncDown_Stop"}},
        {"SyncUp_Start", {"SyncUp_Stop"}},
        {"cache_processUpdatedDatasetList", {"SyncFeatureMgr_RemoveByUser", "MCALogout"}},
        {"ADO_Enable_DocTarnwell", {"ADO_Disable_DocTarnwell"}},
        {"DocSyncDown_Start", {"DocSyncDown_Stop"}},
        {"StatMgr_Start", {"StatMgr_Stop"}},
        {"McaThumbResumeMigrate", {"McaThumbStopMigrate"}},
    };
    struct Case {
        const char* failing;
        int expected;
    } cases[] = {{"ANSConn_Start", -14131},     {"HttpService::Start", CCD_ERROR_NO_HTTP_PORT},
                 {"SyncDown_Start", -14131},    {"SyncUp_Start", -14131},
                 {"DocSyncDown_Start", -14131}, {"StatMgr_Start", -14131}};
    for (const Case& c : cases) {
        ccd_doubles::Reset();
        ccd_doubles::SetResult(c.failing, -14131);
        EXPECT_EQ(login(), c.expected) << c.failing;
        EXPECT_EQ(signedInUser(), 0u) << c.failing;
        const auto calls = ccd_doubles::Calls();
        for (const auto& [startName, stopNames] : stops) {
            // A start that ran (and did not fail) is followed by each of its stops.
            ptrdiff_t started = -1;
            for (size_t i = 0; i < calls.size(); ++i) {
                if (calls[i] == startName) started = static_cast<ptrdiff_t>(i);
            }
            if (started < 0 || startName == c.failing) continue;
            for (const auto& stopName : stopNames) {
                bool stopped = false;
                for (size_t i = static_cast<size_t>(started) + 1; i < calls.size(); ++i) stopped |= calls[i] == stopName;
                EXPECT_TRUE(stopped) << c.failing << ": " << startName << " not undone by " << stopName;
            }
        }
        EXPECT_EQ(Query_CurrentIasHost(), cloud_->Host()) << c.failing;
    }
    // The pinned-media store cannot open: its folder is a file.
    ccd_doubles::Reset();
    std::filesystem::remove_all(root() + "/pin");
    WriteBytes(root() + "/pin", "not a folder");
    EXPECT_NE(login(), 0);
    EXPECT_EQ(ccd_doubles::CallsAmong({"ADO_Disable_DocTarnwell", "DocSyncDown_Stop", "SyncUp_Stop", "MCALogout",
                                       "McaThumbStopMigrate", "StatMgr_Stop"}),
              (std::vector<std::string>{"ADO_Disable_DocTarnwell", "DocSyncDown_Stop", "SyncUp_Stop", "MCALogout",
                                        "McaThumbStopMigrate", "StatMgr_Stop"}));
    std::filesystem::remove(root() + "/pin");

    ccd_doubles::Reset();
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(signedInUser(), userId_);
    EXPECT_EQ(ccd_doubles::CallsAmong({"cache_processUpdatedDatasetList"}).size(), 1u);
}

TEST_F(SignInCloudTest, AFailedReactivationAtStartStopsTheCacheWriters) {
    ASSERT_EQ(login(), 0);
    ASSERT_EQ(CCDShutdown(), 0);
    CCDWaitForExit();
    ccd_doubles::Reset();
    ccd_doubles::SetResult("SyncUp_Start", -14131);
    ASSERT_EQ(start(), CCD_START_OK);
    EXPECT_EQ(signedInUser(), 0u);
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncUp_Start", "SyncDown_Stop", "ANSConn_Stop", "MCALogout", "StatMgr_Stop"}),
              (std::vector<std::string>{"SyncUp_Start", "SyncDown_Stop", "ANSConn_Stop", "MCALogout", "StatMgr_Stop"}));
    // The record still has its session: the next start activates it again.
    ccd_doubles::Reset();
    restart();
    EXPECT_EQ(signedInUser(), userId_);
}

// The kept user's activation fails at start for a reason that passes (a module that
// cannot start, as on a disk with no room): the user is activated by the daemon itself
// once the module starts, without a new start, and the app hears it as a sign-in.
TEST_F(SignInCloudTest, AReactivationThatFailedAtStartIsTriedAgainUntilItSucceeds) {
    ASSERT_EQ(login(), 0);
    const uint64_t handle = session().session_handle();
    ASSERT_EQ(CCDShutdown(), 0);
    CCDWaitForExit();
    Cache_SetReactivationDelaysForTest(20 * VPLTIME_MILLISECOND, 100 * VPLTIME_MILLISECOND);
    ccd_doubles::Reset();
    ccd_doubles::SetResult("SyncUp_Start", kFullDiskCode);
    ASSERT_EQ(start(), CCD_START_OK);
    const uint64_t queue = openQueue();
    EXPECT_EQ(signedInUser(), 0u);
    // It keeps failing while the module does: tried again and again, never signed in.
    ASSERT_TRUE(zqe_test::Eventually([] { return ccd_doubles::CallsAmong({"SyncUp_Start"}).size() >= 3; }));
    EXPECT_EQ(signedInUser(), 0u);

    ccd_doubles::SetResult("SyncUp_Start", 0);
    std::vector<uint64_t> logins;
    ASSERT_TRUE(zqe_test::Eventually([&] {
        ccd::EventsDequeueInput in;
        in.set_queue_handle(queue);
        in.set_timeout(0);
        ccd::EventsDequeueOutput out;
        if (CCDIEventsDequeue(in, out) == 0) {
            for (const auto& e : out.events()) {
                if (e.has_user_login()) logins.push_back(e.user_login().user_id());
            }
        }
        return signedInUser() == userId_ && !logins.empty();
    }));
    EXPECT_EQ(logins, std::vector<uint64_t>{userId_});
    // The same session, kept on disk for the next start.
    EXPECT_EQ(session().session_handle(), handle);
    EXPECT_EQ(Cache_PendingReactivationUser(), 0u);
    ccd::CCDMainState main;
    ASSERT_TRUE(main.ParseFromString(zqe_test::ReadFile(root() + "/cache/main.bin").substr(1)));
    EXPECT_EQ(main.logged_in_user(), userId_);
    Cache_SetReactivationDelaysForTest(0, 0);
}

// What ends the retries: a failure that no retry can mend, a sign-out, a sign-in of
// another kind, the daemon's stop.
TEST_F(SignInCloudTest, TheRetriedReactivationEndsWhenNothingIsLeftToTry) {
    ASSERT_EQ(login(), 0);
    Cache_SetReactivationDelaysForTest(20 * VPLTIME_MILLISECOND, 100 * VPLTIME_MILLISECOND);
    const auto failingStart = [&] {
        ASSERT_EQ(CCDShutdown(), 0);
        CCDWaitForExit();
        ccd_doubles::Reset();
        ccd_doubles::SetResult("SyncUp_Start", kFullDiskCode);
        ASSERT_EQ(start(), CCD_START_OK);
        ASSERT_EQ(Cache_PendingReactivationUser(), userId_);
    };
    // A sign-out of whoever is signed in drops the pending user.
    ASSERT_NO_FATAL_FAILURE(failingStart());
    ccd::LogoutInput out;
    out.set_warn_if_no_user(false);
    EXPECT_EQ(CCDILogout(out), 0);
    EXPECT_EQ(Cache_PendingReactivationUser(), 0u);
    ccd_doubles::SetResult("SyncUp_Start", 0);
    // Nor does the next start: the main state names nobody.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(signedInUser(), 0u);
    EXPECT_EQ(Cache_PendingReactivationUser(), 0u);
    ASSERT_EQ(login(), 0);

    // The daemon stops while the user is pending: the stop ends the retries, the next
    // start tries at once.
    ASSERT_NO_FATAL_FAILURE(failingStart());
    ASSERT_TRUE(zqe_test::Eventually([] { return ccd_doubles::CallsAmong({"SyncUp_Start"}).size() >= 2; }));
    ASSERT_EQ(CCDShutdown(), 0);
    CCDWaitForExit();
    EXPECT_EQ(Cache_PendingReactivationUser(), 0u);
    const size_t triesAtStop = ccd_doubles::CallsAmong({"SyncUp_Start"}).size();
    ccd_doubles::SetResult("SyncUp_Start", 0);
    ASSERT_EQ(start(), CCD_START_OK);
    EXPECT_EQ(signedInUser(), userId_);
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncUp_Start"}).size(), triesAtStop + 1);

    // A record without its session is signed out for good: nothing is tried again.
    ccd::CachedUserSummary sum;
    ccd::CachedUserDetails det;
    ASSERT_NO_FATAL_FAILURE(failingStart());
    ASSERT_EQ(readCachedUserData(userId_, &sum, &det), 0);
    det.clear_session();
    WriteBytes(userDir(userId_) + "/userdata.bin",
               Varint(1) + Varint(sum.ByteSizeLong()) + sum.SerializeAsString() + det.SerializePartialAsString());
    EXPECT_TRUE(zqe_test::Eventually([] { return Cache_PendingReactivationUser() == 0; }));
    EXPECT_EQ(signedInUser(), 0u);
    Cache_SetReactivationDelaysForTest(0, 0);
}

// A failure that no retry can mend ends the retries, as at a start that failed for good:
// nobody is signed in and nothing is tried again, while main.bin still names the user.
TEST_F(SignInCloudTest, TheRetriesEndAtAFailureThatCannotPass) {
    ASSERT_EQ(login(), 0);
    Cache_SetReactivationDelaysForTest(20 * VPLTIME_MILLISECOND, 100 * VPLTIME_MILLISECOND);
    // A module that refuses for a reason of its own: not tried again at all.
    ASSERT_NO_FATAL_FAILURE(restartWithSyncUpFailing(CCD_ERROR_INTERNAL));
    EXPECT_EQ(Cache_PendingReactivationUser(), 0u);
    EXPECT_EQ(signedInUser(), 0u);

    // The user's record goes while the disk is full: its read fails from then on, and
    // the retries end at the first of them.
    ASSERT_NO_FATAL_FAILURE(restartWithSyncUpFailing(kFullDiskCode));
    ASSERT_EQ(Cache_PendingReactivationUser(), userId_);
    std::filesystem::remove(userDir(userId_) + "/userdata.bin");
    EXPECT_TRUE(zqe_test::Eventually([] { return Cache_PendingReactivationUser() == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(signedInUser(), 0u);
    EXPECT_EQ(mainState().logged_in_user(), userId_);
    Cache_SetReactivationDelaysForTest(0, 0);
}

// A retried reactivation ends as a sign-in does: the users signed out lately are
// forgotten, on disk too. And when the device credentials went meanwhile the user is
// signed out on disk, as the start signs them out.
TEST_F(SignInCloudTest, ARetriedReactivationEndsAsASignInOrAStartDoes) {
    ASSERT_EQ(login(), 0);
    ASSERT_EQ(CCDShutdown(), 0);
    CCDWaitForExit();
    // The main state, as the daemon starts it next, still names users signed out before this one signed in.
    ccd::CCDMainState stale;
    stale.set_logged_in_user(userId_);
    ccd::LoggedOutUser* earlier = stale.add_logged_out_users();
    earlier->set_user_id(5);
    earlier->set_username("earlier");
    earlier->set_reason(ccd::LOGOUT_REASON_SESSION_INVALID);
    WriteBytes(root() + "/cache/main.bin", Varint(1) + stale.SerializeAsString());
    Cache_SetReactivationDelaysForTest(20 * VPLTIME_MILLISECOND, 100 * VPLTIME_MILLISECOND);
    ccd_doubles::Reset();
    ccd_doubles::SetResult("SyncUp_Start", kFullDiskCode);
    ASSERT_EQ(start(), CCD_START_OK);
    ASSERT_EQ(Cache_PendingReactivationUser(), userId_);
    ccd_doubles::SetResult("SyncUp_Start", 0);
    ASSERT_TRUE(zqe_test::Eventually([&] { return signedInUser() == userId_; }));
    {
        ccd::GetSystemStateInput in;
        in.set_get_logged_out_users(true);
        ccd::GetSystemStateOutput out;
        ASSERT_EQ(CCDIGetSystemState(in, out), 0);
        EXPECT_EQ(out.logged_out_users_size(), 0);
    }
    EXPECT_EQ(mainState().logged_in_user(), userId_);
    EXPECT_EQ(mainState().logged_out_users_size(), 0);

    ASSERT_NO_FATAL_FAILURE(restartWithSyncUpFailing(kFullDiskCode));
    ASSERT_EQ(Cache_PendingReactivationUser(), userId_);
    VirtualDevice_DeleteCredentialFiles();
    EXPECT_TRUE(zqe_test::Eventually([] { return Cache_PendingReactivationUser() == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(mainState().logged_in_user(), 0u);
    Cache_SetReactivationDelaysForTest(0, 0);
}

// The app signs out the kept user whose activation is still pending (nothing runs for
// them, but they are signed in on disk): it is a sign-out like any other. The app hears
// success and the logout event, the session is gone from the record, the keychain and
// the cloud, and neither the next foreground with the family's credentials nor the next
// start signs the user in again.
TEST_F(SignInCloudTest, ASignOutOfAUserStillPendingIsASignOut) {
    ASSERT_EQ(login(), 0);
    const uint64_t handle = session().session_handle();
    ASSERT_NO_FATAL_FAILURE(restartWithUserPending());
    const uint64_t queue = openQueue();

    ccd::LogoutInput in;  // as the app asks: by user id, warned when nobody is signed in
    in.set_local_user_id(userId_);
    EXPECT_EQ(CCDILogout(in), 0);
    ccd::EventUserLogout logout;
    ASSERT_NO_FATAL_FAILURE(expectPendingUserLoggedOut(queue, &logout));
    EXPECT_EQ(logout.reason(), ccd::LOGOUT_REASON_CCDI_LOGOUT);
    ASSERT_NO_FATAL_FAILURE(expectSignedOut(handle));

    ccd_doubles::SetResult("SyncUp_Start", 0);
    foreground();
    EXPECT_EQ(signedInUser(), 0u);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(signedInUser(), 0u);
    // With nobody pending, a sign-out with a warning is told that nobody is signed in.
    EXPECT_EQ(CCDILogout(in), CCD_ERROR_NOT_SIGNED_IN);
    Cache_SetReactivationDelaysForTest(0, 0);
}

// The app signs out the kept user whose activation is still pending by unlinking this
// device first (as its sign-out does): the unlink ends the session and unlinks the device
// at the cloud with the session the record on disk names, and signs the user out as the
// sign-out of a pending user does.
TEST_F(SignInCloudTest, AnUnlinkOfAUserStillPendingUnlinksThisDeviceAtTheCloud) {
    ASSERT_EQ(login(), 0);
    ccd::LinkDeviceInput link;
    link.set_user_id(userId_);
    link.set_device_name("Kim's phone");
    ASSERT_EQ(CCDILinkDevice(link), 0);
    const uint64_t handle = session().session_handle();
    ASSERT_NO_FATAL_FAILURE(restartWithUserPending());
    const uint64_t queue = openQueue();

    ccd::UnlinkDeviceInput unlink;  // as the app asks: this device, by user id
    unlink.set_user_id(userId_);
    EXPECT_EQ(CCDIUnlinkDevice(unlink), 0);
    ASSERT_NO_FATAL_FAILURE(expectPendingUserLoggedOut(queue));
    ASSERT_NO_FATAL_FAILURE(expectSignedOut(handle));
    EXPECT_EQ(SharedString(CACHE_SHARED_IS_DEVICE_UNLINKING), "2");
    const auto described = cloud_->DescribeUser(kSigninCloudUser);
    ASSERT_TRUE(described.has_value());
    size_t devices = 0;
    for (const auto& d : (*described)["devices"]) {
        ++devices;
        EXPECT_FALSE(d["linked"].get<bool>()) << d.dump();
    }
    EXPECT_GT(devices, 0u);

    // The app's sign-out after it: nobody is left to sign out.
    ccd::LogoutInput in;
    in.set_local_user_id(userId_);
    EXPECT_EQ(CCDILogout(in), CCD_ERROR_NOT_SIGNED_IN);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(signedInUser(), 0u);
    Cache_SetReactivationDelaysForTest(0, 0);
}

// The user signs out while the cache's folder refuses every write (a disk remounted
// read-only): main.bin can be written neither anew nor in place, so the next start would
// sign the user in again. The sign-out says so instead of reporting success.
TEST_F(SignInCloudTest, ASignOutThatCannotBeRecordedIsNotReportedAsDone) {
    ASSERT_EQ(login(), 0);
    std::string why;
    auto readOnly = zqe_test::ReadOnlyFolder::Make(root() + "/cache", &why);
    if (!readOnly) GTEST_SKIP() << why;
    ccd::LogoutInput in;
    const int rc = CCDILogout(in);
    readOnly.reset();
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, CCD_ERROR_NOT_SIGNED_IN);
    EXPECT_EQ(mainState().logged_in_user(), userId_);
}

TEST_F(SignInCloudTest, LinkListAndUnlinkDevicesSetTheKeychainFlags) {
    ASSERT_EQ(login(), 0);
    ccd_doubles::Reset();
    ccd::LinkDeviceInput link;
    link.set_user_id(userId_);
    link.set_device_name("Kim's phone");
    ASSERT_EQ(CCDILinkDevice(link), 0);
    EXPECT_EQ(SharedString(CACHE_SHARED_IS_DEVICE_LINKED), "1");
    EXPECT_EQ(SharedString(CACHE_SHARED_IS_DEVICE_UNLINKING), "<absent>");
    // The link marked devices and subscriptions stale and scheduled a refresh.
    CachedUserDataFlags stale = upToDate();
    EXPECT_FALSE(stale.devices);
    EXPECT_FALSE(stale.subs);
    EXPECT_TRUE(refreshScheduled());

    // A second device of the user, registered and linked beside this one.
    vplex::ias::RegisterVirtualDeviceRequestType reg;
    Query_FillIasRequestHeader(reg.mutable__inherited());
    reg.set_username(kSigninCloudUser);
    reg.set_password(kSigninCloudPassword);
    reg.set_hardwareinfo("other-hw");
    reg.set_devicename("iOS2");
    vplex::ias::RegisterVirtualDeviceResponseType regOut;
    VPLSoapProxy* ias = Query_GetIasProxy();
    ASSERT_EQ(VPLIas_RegisterVirtualDevice(ias, QUERY_TIMEOUT_US, reg, &regOut), 0);
    Query_PutIasProxy(ias);
    const uint64_t other = regOut._inherited().deviceid();
    {
        const ccd::UserSession s = session();
        vplex::vsDirectory::LinkDeviceInput in;
        *in.mutable_session() = Query_SessionInfo(s);
        in.set_userid(userId_);
        in.set_deviceid(other);
        in.set_deviceclass("Tablet");
        in.set_devicename("other");
        vplex::vsDirectory::LinkDeviceOutput linkOut;
        VPLSoapProxy* vsds = Query_GetVsdsProxy();
        ASSERT_EQ(VPLVsDirectory_LinkDevice(vsds, QUERY_TIMEOUT_US, in, &linkOut), 0);
        Query_PutVsdsProxy(vsds);
    }

    // The listing waits for the monitor's refresh from the cloud.
    ccd::ListLinkedDevicesInput listIn;
    listIn.set_user_id(userId_);
    ccd::ListLinkedDevicesOutput listOut;
    ASSERT_EQ(CCDIListLinkedDevices(listIn, listOut), 0);
    ASSERT_EQ(listOut.devices_size(), 2);
    EXPECT_EQ(listOut.linked_devices_size(), 2);
    std::map<uint64_t, ccd::LinkedDeviceInfo> byId;
    for (const auto& d : listOut.devices()) byId[d.device_id()] = d;
    ASSERT_TRUE(byId.count(VirtualDevice_GetDeviceId()));
    EXPECT_EQ(byId[VirtualDevice_GetDeviceId()].device_class(), "DefaultIOS");
    EXPECT_EQ(byId[VirtualDevice_GetDeviceId()].device_name(), "Kim's phone");
    EXPECT_EQ(byId[VirtualDevice_GetDeviceId()].protocol_version(), "4");
    EXPECT_FALSE(byId[VirtualDevice_GetDeviceId()].is_storage_node());
    ASSERT_TRUE(byId.count(other));
    EXPECT_EQ(byId[other].protocol_version(), "0");
    listIn.set_storage_nodes_only(true);
    listOut.Clear();
    ASSERT_EQ(CCDIListLinkedDevices(listIn, listOut), 0);
    EXPECT_EQ(listOut.devices_size(), 0);
    EXPECT_EQ(listOut.linked_devices_size(), 2);

    // Unlinking the other device leaves the session and the flags alone.
    ccd::UnlinkDeviceInput unlink;
    unlink.set_user_id(userId_);
    unlink.set_device_id(other);
    ASSERT_EQ(CCDIUnlinkDevice(unlink), 0);
    EXPECT_EQ(signedInUser(), userId_);
    EXPECT_EQ(SharedString(CACHE_SHARED_IS_DEVICE_LINKED), "1");

    // Unlinking this device signs the user out.
    const uint64_t queue = openQueue();
    const uint64_t handle = session().session_handle();
    unlink.clear_device_id();
    ASSERT_EQ(CCDIUnlinkDevice(unlink), 0);
    EXPECT_EQ(signedInUser(), 0u);
    EXPECT_EQ(SharedString(CACHE_SHARED_IS_DEVICE_LINKED), "0");
    EXPECT_EQ(SharedString(CACHE_SHARED_IS_DEVICE_UNLINKING), "2");
    const auto logouts = logoutEvents(drain(queue));
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].reason(), ccd::LOGOUT_REASON_CCDI_LOGOUT);
    EXPECT_TRUE(sessionExpiredAtCloud(handle));
    const auto described = cloud_->DescribeUser(kSigninCloudUser);
    ASSERT_TRUE(described.has_value());
    for (const auto& d : (*described)["devices"]) {
        EXPECT_FALSE(d["linked"].get<bool>()) << d.dump();
    }
    // Every user-bound operation now refuses.
    EXPECT_EQ(CCDILinkDevice(link), CCD_ERROR_NOT_SIGNED_IN);
}

TEST_F(SignInCloudTest, SessionKeysServerKeyAndDeviceQueries) {
    ASSERT_EQ(login(), 0);
    const ccd::UserSession s = session();
    std::string key, blob, serverKey;
    uint32_t instance = 0;
    ASSERT_EQ(Query_GetPxdLoginBlob(s.session_handle(), s.ias_ticket(), s.ans_login_blob(), &key, &blob, &instance), 0);
    EXPECT_FALSE(blob.empty());
    EXPECT_EQ(instance, s.instance_id());
    ASSERT_EQ(Query_GetCCDServerKey(s.session_handle(), s.ias_ticket(), userId_, &serverKey), 0);
    EXPECT_FALSE(serverKey.empty());
    key.clear();
    blob.clear();
    ASSERT_EQ(Query_GetCCDLoginBlob(s.session_handle(), s.ias_ticket(), userId_, VirtualDevice_GetDeviceId(), 0,
                                    s.ans_login_blob(), &key, &blob, &instance),
              0);
    EXPECT_FALSE(key.empty());
    EXPECT_FALSE(blob.empty());
    // A wrong ticket is the service's session error.
    EXPECT_EQ(Query_GetCCDServerKey(s.session_handle(), std::string(20, 'x'), userId_, &serverKey),
              CCD_ServiceErrorToCode(2202));

    ccd::LinkDeviceInput link;
    link.set_user_id(userId_);
    ASSERT_EQ(CCDILinkDevice(link), 0);
    vplex::vsDirectory::SetDeviceNameOutput nameOut;
    ASSERT_EQ(Query_SetDeviceName(userId_, Query_SessionInfo(s), "renamed", &nameOut), 0);
    ASSERT_EQ(Query_UpdateDeviceInfo(userId_, Query_SessionInfo(s), "", "", "", "", ""), 0);
    const auto described = cloud_->DescribeUser(kSigninCloudUser);
    ASSERT_TRUE(described.has_value());
    bool found = false;
    for (const auto& d : (*described)["devices"]) {
        if (d["id"].get<uint64_t>() != VirtualDevice_GetDeviceId()) continue;
        found = true;
        EXPECT_EQ(d["name"].get<std::string>(), "renamed");
        EXPECT_EQ(d["class"].get<std::string>(), "DefaultIOS");
    }
    EXPECT_TRUE(found);
    vplex::vsDirectory::GetCloudInfoOutput info;
    ASSERT_EQ(Query_GetCloudInfo(userId_, Query_SessionInfo(s), VirtualDevice_GetDeviceId(), "4", &info), 0);
    vplex::vsDirectory::DeleteSubscriptionsOutput delOut;
    EXPECT_EQ(Query_DeleteSubscriptions(userId_, VirtualDevice_GetDeviceId(), Query_SessionInfo(s), {}, &delOut), 0);
}

// The secrets a sign-in and the transport's key queries hand the daemon, looked for in the
// log in every form the log could print them: as the cloud sent them (base64 in SOAP),
// as protobuf's text form escapes bytes, and as hex.
TEST_F(SignInCloudTest, NoSessionSecretKeyOrLoginBlobReachesTheLog) {
    StdoutCapture out;
    ASSERT_EQ(login(), 0);
    const ccd::UserSession s = session();
    std::string pxdKey, pxdBlob, ccdKey, ccdBlob, serverKey;
    uint32_t instance = 0;
    ASSERT_EQ(Query_GetPxdLoginBlob(s.session_handle(), s.ias_ticket(), s.ans_login_blob(), &pxdKey, &pxdBlob,
                                    &instance),
              0);
    ASSERT_EQ(Query_GetCCDServerKey(s.session_handle(), s.ias_ticket(), userId_, &serverKey), 0);
    ASSERT_EQ(Query_GetCCDLoginBlob(s.session_handle(), s.ias_ticket(), userId_, VirtualDevice_GetDeviceId(), 0,
                                    s.ans_login_blob(), &ccdKey, &ccdBlob, &instance),
              0);
    const std::string log = out.stop();
    ASSERT_NE(log.find("GetSessionKey"), std::string::npos) << "the key queries were not logged at all";
    std::string lowerLog = log;
    for (char& c : lowerLog) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    const std::pair<const char*, std::string> secrets[] = {
        {"session secret", s.session_secret()},
        {"identity ticket", s.ias_ticket()},
        {"storage ticket", s.vs_ticket()},
        {"notification key", s.ans_session_key()},
        {"notification login blob", s.ans_login_blob()},
        {"relay key", pxdKey},
        {"relay login blob", pxdBlob},
        {"server key", serverKey},
        {"device-to-device key", ccdKey},
        {"device-to-device login blob", ccdBlob},
    };
    for (const auto& [what, bytes] : secrets) {
        ASSERT_GE(bytes.size(), 8u) << what;
        std::string b64 = B64(bytes);
        while (!b64.empty() && b64.back() == '=') b64.pop_back();
        for (const std::string& form : {google::protobuf::CEscape(bytes), b64})
            EXPECT_EQ(log.find(form), std::string::npos) << "the " << what << " is in the log as " << form;
        EXPECT_EQ(lowerLog.find(zqe_cloud::Hex(bytes)), std::string::npos) << "the " << what << " is in the log in hex";
    }
}

TEST_F(SignInCloudTest, IdentityCallsRunOneAtATime) {
    ASSERT_EQ(login(), 0);
    const ccd::UserSession s = session();
    // This thread holds the identity proxy as a running call does.
    VPLSoapProxy* held = Query_GetIasProxy();
    std::atomic<bool> done{false};
    std::atomic<int> tid{0};
    std::thread other([&] {
        tid = zqe_test::CurrentThreadId();
        std::string key;
        EXPECT_EQ(Query_GetCCDServerKey(s.session_handle(), s.ias_ticket(), userId_, &key), 0);
        done = true;
    });
    // A call that did not wait for the proxy would be talking to the cloud, not asleep on a lock.
    EXPECT_TRUE(zqe_test::Eventually([&] { return done || (tid != 0 && zqe_test::ThreadWaitsOnALock(tid)); },
                                     std::chrono::seconds(30), std::chrono::milliseconds(1)));
    EXPECT_FALSE(done);
    Query_PutIasProxy(held);
    other.join();
    EXPECT_TRUE(done);
}

TEST_F(SignInCloudTest, HttpInfoCarriesTheSessionAsUnsignedDecimalAndTheTicketsInBase64) {
    ASSERT_EQ(login(), 0);
    const ccd::UserSession s = session();
    ccd::GetLocalHttpInfoInput local;
    local.set_user_id(userId_);
    local.set_service(ccd::LOCAL_HTTP_SERVICE_REMOTE_FILES);
    ccd::GetLocalHttpInfoOutput localOut;
    EXPECT_EQ(CCDIGetLocalHttpInfo(local, localOut), CCD_ERROR_NO_HTTP_PORT);
    ccd_doubles::SetHttpPort(4242);
    localOut.Clear();
    ASSERT_EQ(CCDIGetLocalHttpInfo(local, localOut), 0);
    EXPECT_EQ(localOut.url_prefix(), "http://127.0.0.1:4242");
    EXPECT_EQ(localOut.session_handle(), std::to_string(s.session_handle()));
    EXPECT_EQ(localOut.service_ticket(), B64(s.vs_ticket()));
    local.set_user_id(userId_ + 1);
    EXPECT_EQ(CCDIGetLocalHttpInfo(local, localOut), CCD_ERROR_NOT_SIGNED_IN);

    struct Case {
        bool withUser;
        ccd::InfraHttpService_t service;
        bool secure;
        int rc;
        std::string prefix;
        const std::string* ticket;
    } cases[] = {
        {true, ccd::INFRA_HTTP_SERVICE_VCS, true, 0, "https://" + cloud_->ClusterHost(1) + ":443", &s.vs_ticket()},
        {true, ccd::INFRA_HTTP_SERVICE_OPS, false, 0, "http://" + cloud_->ClusterHost(1) + ":80", &s.ops_ticket()},
        {true, ccd::INFRA_HTTP_SERVICE_OPS_CENTRAL, true, 0, "https://" + cloud_->Host() + ":443", &s.ops_ticket()},
        {false, ccd::INFRA_HTTP_SERVICE_VCS, false, 0, "http://" + cloud_->Host() + ":80", nullptr},
        {false, ccd::INFRA_HTTP_SERVICE_OPS_REGIONAL, true, CCD_ERROR_PARAMETER, "", nullptr},
    };
    for (const Case& c : cases) {
        ccd::GetInfraHttpInfoInput in;
        if (c.withUser) in.set_user_id(userId_);
        in.set_service(c.service);
        in.set_secure(c.secure);
        ccd::GetInfraHttpInfoOutput out;
        EXPECT_EQ(CCDIGetInfraHttpInfo(in, out), c.rc) << c.service;
        if (c.rc != 0) continue;
        EXPECT_EQ(out.url_prefix(), c.prefix);
        EXPECT_EQ(out.has_session_handle(), c.withUser);
        if (c.ticket != nullptr) {
            EXPECT_EQ(out.session_handle(), std::to_string(s.session_handle()));
            EXPECT_EQ(out.service_ticket(), B64(*c.ticket));
        }
    }
}

TEST_F(SignInCloudTest, ForegroundWithTheFamilysSharedSessionSignsInWithoutANewLogin) {
    ASSERT_EQ(login(), 0);
    const uint64_t ours = session().session_handle();
    // Another app of the family signs in on this device and shares its session.
    vplex::ias::LoginResponseType theirs;
    ASSERT_EQ(Query_Login(&theirs, kSigninCloudUser, kSigninCloudPassword, nullptr, nullptr), 0);
    vplex::sharedCredential::UserCredential shared;
    shared.set_user_name(kSigninCloudUser);
    shared.set_ias_output(theirs.SerializeAsString());
    ASSERT_EQ(WriteUserCredential(shared), 0);

    ccd_doubles::Reset();
    ccd::UpdateAppStateInput in;
    in.set_app_id("photos");
    in.set_foreground_mode(true);
    ccd::UpdateAppStateOutput out;
    ASSERT_EQ(CCDIUpdateAppState(in, out), 0);
    EXPECT_EQ(signedInUser(), userId_);
    EXPECT_EQ(session().session_handle(), theirs.sessionhandle());
    EXPECT_TRUE(sessionExpiredAtCloud(ours));
    EXPECT_FALSE(sessionExpiredAtCloud(theirs.sessionhandle()));
    EXPECT_EQ(ccd_doubles::CallsAmong({"StatMgr_AddEventBegin"}).size(), 1u);
    // The shared credential is the other app's: kept as it was.
    vplex::sharedCredential::UserCredential after;
    ASSERT_EQ(GetUserCredential(&after), 0);
    EXPECT_EQ(after.ias_output(), shared.ias_output());

    // Only the foreground app hands the foreground back.
    in.set_app_id("music");
    in.set_foreground_mode(false);
    ASSERT_EQ(CCDIUpdateAppState(in, out), 0);
    std::string app;
    ccd::CcdApp_t type;
    ASSERT_EQ(Cache_GetForegroundApp(&app, &type), 0);
    EXPECT_EQ(app, "photos");

    // The shared credential is removed by another app: the next foreground signs out.
    in.set_app_id("photos");
    ASSERT_EQ(CCDIUpdateAppState(in, out), 0);
    DeleteCredential(CACHE_SHARED_USER_CREDENTIAL);
    in.set_foreground_mode(true);
    ASSERT_EQ(CCDIUpdateAppState(in, out), 0);
    EXPECT_EQ(signedInUser(), 0u);

    // Without foreground_mode nothing happens; an empty app id is refused.
    ccd::UpdateAppStateInput none;
    none.set_app_id("");
    EXPECT_EQ(CCDIUpdateAppState(none, out), 0);
    none.set_foreground_mode(true);
    out.Clear();
    EXPECT_EQ(CCDIUpdateAppState(none, out), CCD_ERROR_PARAMETER);
    EXPECT_EQ(out.foreground_mode_err(), CCD_ERROR_PARAMETER);
}

TEST_F(SignInCloudTest, ARestartInTheSameProcessForgetsTheForegroundApp) {
    ASSERT_EQ(login(), 0);
    ccd::UpdateAppStateInput in;
    in.set_app_id("media");
    in.set_app_type(ccd::CCD_APP_ALL_MEDIA);
    in.set_foreground_mode(true);
    ccd::UpdateAppStateOutput out;
    ASSERT_EQ(CCDIUpdateAppState(in, out), 0);
    restart();
    std::string app = "?";
    ccd::CcdApp_t type = ccd::CCD_APP_ALL_MEDIA;
    ASSERT_EQ(Cache_GetForegroundApp(&app, &type), 0);
    EXPECT_EQ(app, "") << "no app has asked for the foreground in this run";
    EXPECT_EQ(type, ccd::CCD_APP_DEFAULT);
    // The same app's first request of the new run is taken, not ignored as a repeat.
    ASSERT_EQ(CCDIUpdateAppState(in, out), 0);
    ASSERT_EQ(Cache_GetForegroundApp(&app, &type), 0);
    EXPECT_EQ(app, "media");
    EXPECT_EQ(type, ccd::CCD_APP_ALL_MEDIA);
}

}  // namespace

namespace {

// The daemon's app data (storage root and keychain) on a small disk of its own, which a
// test fills; the cloud keeps its own folder. Skipped where no disk can be mounted.
class SignInFullDiskTest : public ccdtest::OnASmallDisk<SignInCloudTest> {};

// The user signs out while the disk has no room for a new file: neither the session-free
// record, nor the new main state, nor the keychain's change can be written. The sign-out
// sticks all the same: no later start, with or without room, signs the user in again,
// nor does the next foreground with the keychain's stale session; the main state's
// settings stay, and the user signs in again when they want.
TEST_F(SignInFullDiskTest, ASignOutWithNoRoomLeftIsNotUndoneByTheNextStart) {
    ASSERT_EQ(login(), 0);
    {
        ccd::UpdateSystemStateInput in;
        in.set_background_mode_interval_sec(900);
        ccd::UpdateSystemStateOutput out;
        ASSERT_EQ(CCDIUpdateSystemState(in, out), 0);
    }
    ASSERT_EQ(mainState().logged_in_user(), userId_);
    const std::string record = zqe_test::ReadFile(userDir(userId_) + "/userdata.bin");
    ASSERT_TRUE(disk_->Fill(0));
    ccd::LogoutInput in;
    ASSERT_EQ(CCDILogout(in), 0);
    EXPECT_EQ(signedInUser(), 0u);
    // The record could not be rewritten: it stays whole, as it was.
    EXPECT_EQ(zqe_test::ReadFile(userDir(userId_) + "/userdata.bin"), record);
    EXPECT_EQ(mainState().logged_in_user(), 0u);
    EXPECT_EQ(mainState().background_mode_interval_sec(), 900);

    // A start while the disk is still full, and one with room again.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(signedInUser(), 0u);
    EXPECT_EQ(Cache_PendingReactivationUser(), 0u);
    disk_->Free();
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(signedInUser(), 0u);
    foreground();
    EXPECT_EQ(signedInUser(), 0u);
    EXPECT_EQ(mainState().background_mode_interval_sec(), 900);

    ASSERT_EQ(login(), 0);
    EXPECT_EQ(signedInUser(), userId_);
}

}  // namespace
