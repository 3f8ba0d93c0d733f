// The app's side of the daemon against the loopback cloud: the daemon configured by file
// only, reached through CCDI, and the app's own requests through platform/net by the
// cloud's host names, verification on throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_cloud_fixture.h"
#include "ccd_core.hpp"
#include "ccdi.hpp"
#include "net/NSURLConnection.h"
#include "uikit/UIApplication.h"
#include "vpl_error.h"

namespace {

using json = nlohmann::ordered_json;
using zqe_app_test::AppCloudOptions;
using zqe_app_test::AppCloudTest;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "kim";
constexpr const char* kPassword = "secret-pw";
// The HTTP client's code for a server certificate the trust store does not vouch for.
constexpr int kUntrusted = -9610;

std::string Prefix(ccd::InfraHttpService_t service, uint64_t userId = 0, json* session = nullptr) {
    ccd::GetInfraHttpInfoInput in;
    if (userId != 0) in.set_user_id(userId);
    in.set_service(service);
    in.set_secure(true);
    ccd::GetInfraHttpInfoOutput out;
    const int rc = CCDIGetInfraHttpInfo(in, out);
    if (rc != 0) return "error " + std::to_string(rc);
    if (session) *session = json{{"handle", out.session_handle()}, {"ticket", out.service_ticket()}};
    return out.url_prefix();
}

// Waits (bounded) until the daemon reports this device online: its notification
// connection has logged in.
bool WaitUntilOnline(uint64_t userId, uint64_t deviceId) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        ccd::ListLinkedDevicesInput in;
        in.set_user_id(userId);
        ccd::ListLinkedDevicesOutput out;
        if (CCDIListLinkedDevices(in, out) == 0) {
            for (const auto& d : out.devices())
                if (d.device_id() == deviceId && d.connection_status().state() == ccd::DEVICE_CONNECTION_ONLINE)
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

uint64_t LinkThisDevice(uint64_t userId) {
    ccd::LinkDeviceInput link;
    link.set_user_id(userId);
    link.set_device_name("app under test");
    link.set_device_class("DefaultLinux");
    if (CCDILinkDevice(link) != 0) return 0;
    ccd::GetSystemStateInput in;
    in.set_get_device_id(true);
    ccd::GetSystemStateOutput out;
    return CCDIGetSystemState(in, out) == 0 ? out.device_id() : 0;
}

class AppCloudFlowTest : public AppCloudTest {
protected:
    // The account made and signed in on this device, linked, with the PC stand-in
    // started as the user's PC; the user's id.
    uint64_t SignedInWithThePc() {
        EXPECT_TRUE(app().CreateAccount(kUser, kPassword));
        uint64_t userId = 0;
        EXPECT_EQ(app().SignIn(kUser, kPassword, &userId), 0);
        EXPECT_NE(LinkThisDevice(userId), 0u);
        EXPECT_TRUE(app().StartPc(kUser, kPassword)) << app().LastError();
        return userId;
    }
    // The user's storage nodes as the daemon lists them: device id, and whether it is
    // marked a storage node. Empty when the listing fails.
    static std::vector<std::pair<uint64_t, bool>> StorageNodes(uint64_t userId) {
        ccd::ListLinkedDevicesInput in;
        in.set_user_id(userId);
        in.set_storage_nodes_only(true);
        ccd::ListLinkedDevicesOutput out;
        std::vector<std::pair<uint64_t, bool>> nodes;
        if (CCDIListLinkedDevices(in, out) != 0) return nodes;
        for (const auto& d : out.devices()) nodes.emplace_back(d.device_id(), d.is_storage_node());
        return nodes;
    }
};

TEST_F(AppCloudFlowTest, SignsInSeesTheAccountsDatasetsAndReachesOpsByName) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    uint64_t userId = 0;
    ASSERT_EQ(app().SignIn(kUser, kPassword, &userId), 0);

    ccd::ListOwnedDatasetsInput li;
    li.set_user_id(userId);
    ccd::ListOwnedDatasetsOutput lo;
    ASSERT_EQ(CCDIListOwnedDatasets(li, lo), 0);
    std::vector<std::string> names;
    for (const auto& d : lo.dataset_details()) names.push_back(d.datasetname());
    EXPECT_NE(std::find(names.begin(), names.end(), "Photrail"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Cloud Doc"), names.end());

    // The statistics service, by the host name the daemon hands the app.
    json session;
    const std::string prefix = Prefix(ccd::INFRA_HTTP_SERVICE_OPS, userId, &session);
    ASSERT_EQ(prefix, "https://" + app().ClusterHost() + ":" + std::to_string(app().Addresses().ops));
    NSURLRequest request(*NSURL::URLWithString(prefix + "/ops/json/storeEvents?serviceIdParam=OPS&accountId=a1&"
                                                        "eventInfo=%7B%22events%22%3A%5B%5D%7D"),
                         30);
    request.setHTTPMethod("POST");
    request.setValue_forHTTPHeaderField(session["handle"].get<std::string>(), "sessionHandle");
    request.setValue_forHTTPHeaderField(session["ticket"].get<std::string>(), "serviceTicket");
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    const std::string body = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
    ASSERT_FALSE(error) << error.localizedDescription;
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_NE(body.find("nextReportTime"), std::string::npos) << body;
}

TEST_F(AppCloudFlowTest, ThePcStandInIsTheUsersStorageNode) {
    const uint64_t userId = SignedInWithThePc();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(StorageNodes(userId), (std::vector<std::pair<uint64_t, bool>>{{app().Pc()->DeviceId(), true}}));
}

// "The cloud went away and came back", and the PC's restart: each comes back where it
// was, so the daemon, configured once, reaches them again without being told anything.
TEST_F(AppCloudFlowTest, TheCloudAndThePcStartAgainWhereTheyWere) {
    const uint64_t userId = SignedInWithThePc();
    ASSERT_FALSE(HasFailure());
    const uint64_t pcId = app().Pc()->DeviceId();
    const uint16_t pcPort = app().Pc()->DirectPort();
    ASSERT_NE(pcPort, 0);

    app().StopPc();
    ASSERT_TRUE(app().StartPc(kUser, kPassword)) << app().LastError();
    EXPECT_EQ(app().Pc()->DeviceId(), pcId);
    EXPECT_EQ(app().Pc()->DirectPort(), pcPort);

    const json services = app().Cloud()->ServicesJson();
    app().StopPc();
    app().Cloud()->Stop();
    // The daemon's calls to the directory, and the app's own requests, reach nothing.
    EXPECT_EQ(LinkThisDevice(userId), 0u) << "linked at a cloud that is down";
    json answer;
    EXPECT_EQ(app().Control("GET", "/users/" + std::string(kUser), json::object(), &answer), 0);
    ASSERT_TRUE(app().Cloud()->Start()) << app().Cloud()->LastError();
    EXPECT_EQ(app().Cloud()->ServicesJson(), services);
    EXPECT_NE(LinkThisDevice(userId), 0u);
    EXPECT_EQ(app().Control("GET", "/users/" + std::string(kUser), json::object(), &answer), 200);
    ASSERT_TRUE(app().StartPc(kUser, kPassword)) << app().LastError();
    EXPECT_EQ(app().Pc()->DeviceId(), pcId);
    EXPECT_EQ(app().Pc()->DirectPort(), pcPort);
    EXPECT_EQ(StorageNodes(userId), (std::vector<std::pair<uint64_t, bool>>{{pcId, true}}));
}

class UntrustedCloudTest : public AppCloudTest {
protected:
    AppCloudOptions Options() const override {
        AppCloudOptions o;
        o.trustCloudCa = false;
        return o;
    }
};

TEST_F(UntrustedCloudTest, WithoutCaFileTheSignInIsRefusedAsUntrusted) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    EXPECT_EQ(app().SignIn(kUser, kPassword), kUntrusted);
}

class ConfigurationTest : public AppCloudTest {
protected:
    AppCloudOptions Options() const override {
        AppCloudOptions o;
        o.startDaemon = false;
        return o;
    }
};

// What the daemon makes of conf/common.conf, read back from the addresses it uses: the
// URL prefixes it hands out (the storage prefix is the sync engines' one), the sign-in
// over the identity service, the notification connection.
TEST_F(ConfigurationTest, KeysReachTheAddressesTheDaemonUses) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    const zqe_cloud::CloudAddresses& a = app().Addresses();
    const std::string central = "https://" + app().CentralHost() + ":";
    const std::string cluster = "https://" + app().ClusterHost() + ":";
    struct Row {
        const char* name;
        bool allKeys;    // the cloud's ports and names; else only infraDomain
        bool caFile;
        int signIn;      // expected CCDILogin result; 1: not tried
        std::string ops, vcs;  // prefixes before sign-in (central host)
    };
    const Row rows[] = {
        {"keys absent: port 443", false, false, 1, central + "443", central + "443"},
        {"every key", true, true, 0, central + std::to_string(a.ops), central + std::to_string(a.vcs)},
        // After a start that had it: the system trust store comes back.
        {"ports but no caFile: the system trust store", true, false, kUntrusted, central + std::to_string(a.ops),
         central + std::to_string(a.vcs)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.allKeys) {
            zqe_cloud::DaemonConfigOptions o;
            o.trustCloudCa = row.caFile;
            ASSERT_TRUE(app().WriteConfig(o)) << app().LastError();
        } else {
            ASSERT_TRUE(app().WriteConfigText("infraDomain = " + a.domain + "\n"));
        }
        ASSERT_TRUE(app().StartDaemon()) << app().LastError();
        EXPECT_EQ(Prefix(ccd::INFRA_HTTP_SERVICE_OPS), row.ops);
        EXPECT_EQ(Prefix(ccd::INFRA_HTTP_SERVICE_VCS), row.vcs);
        if (row.signIn != 1) {
            uint64_t userId = 0;
            ASSERT_EQ(app().SignIn(kUser, kPassword, &userId), row.signIn);
            if (row.signIn == 0) {
                EXPECT_EQ(Prefix(ccd::INFRA_HTTP_SERVICE_OPS, userId), cluster + std::to_string(a.ops));
                EXPECT_EQ(Prefix(ccd::INFRA_HTTP_SERVICE_VCS, userId), cluster + std::to_string(a.vcs));
                const uint64_t deviceId = LinkThisDevice(userId);
                ASSERT_NE(deviceId, 0u);
                EXPECT_TRUE(WaitUntilOnline(userId, deviceId)) << "no notification connection on ansPort";
                ccd::LogoutInput out;
                out.set_local_user_id(userId);
                ASSERT_EQ(CCDILogout(out), 0);
            }
        }
        ASSERT_TRUE(app().StopDaemon());
    }
}

TEST_F(AppCloudFlowTest, AnUpdatePublishedAtTheCloudIsWhatTheUpdateCheckReports) {
    const json appTitle = {{"title_id", "0001000f00000001"}, {"version", 3},         {"app_guid", "app-guid-7"},
                      {"app_version", "2.0.0"},         {"app_min_version", "1.5.0"}, {"ccd_min_version", "1.0"},
                      {"app_message", "what is new in 2.0.0"}, {"files", {{"readme", "aGVsbG8="}}}};
    const json ccdTitle = {{"title_id", "0001000f00000002"}, {"version", 9},   {"app_guid", "ccd-guid-1"},
                      {"app_version", "3.1"},           {"app_min_version", "3.0"}, {"ccd_min_version", "1.0"},
                      {"app_message", "daemon 3.1"}};
    ASSERT_TRUE(app().PublishUpdate(appTitle));
    ASSERT_TRUE(app().PublishUpdate(ccdTitle));
    json refused;
    EXPECT_EQ(app().Control("POST", "/updates", json{{"version", 1}}, &refused), 400);

    ccd::SWUpdateSetCcdVersionInput version;
    version.set_ccd_guid("ccd-guid-1");
    version.set_ccd_version("3.0");
    ASSERT_EQ(CCDISWUpdateSetCcdVersion(version), 0);
    ccd::SWUpdateCheckInput check;
    check.set_app_guid("app-guid-7");
    check.set_app_version("1.9.0");
    ccd::SWUpdateCheckOutput answer;
    ASSERT_EQ(CCDISWUpdateCheck(check, answer), 0);
    EXPECT_EQ(answer.update_mask(), static_cast<uint64_t>(ccd::SW_UPDATE_BIT_APP_OPTIONAL | ccd::SW_UPDATE_BIT_CCD_NEEDED));
    EXPECT_EQ(answer.latest_app_version(), "2.0.0");
    EXPECT_EQ(answer.latest_ccd_version(), "3.1");
    EXPECT_EQ(answer.change_log(), "what is new in 2.0.0");
}

// A stop held up by a sign-out that does not end: the bounded wait gives up once its
// bound has passed, and sees the stop end after the hold is gone.
TEST_F(AppCloudFlowTest, BoundedWaitReportsAStopHeldPastItsBound) {
    ASSERT_EQ(CCDPrivBeginLogout(), 0);
    ASSERT_EQ(CCDShutdown(), 0);
    const auto before = Clock::now();
    EXPECT_FALSE(CCDWaitForExitFor(300));
    EXPECT_TRUE(Clock::now() - before >= std::chrono::milliseconds(300));
    CCDPrivEndLogout();
    EXPECT_TRUE(CCDWaitForExitFor(30000));
    EXPECT_TRUE(CCDWaitForExitFor(0)) << "not running: nothing to wait for";
}

TEST_F(AppCloudFlowTest, NormalStopEndsWithinTheBound) { EXPECT_TRUE(app().StopDaemon(30000)); }

// Two apps one after the other in one process, as the tests of a suite run: the second
// daemon logs into its own sandbox, not into the first one's (which its start would make
// again after the first app removed it), and no sandbox is left behind.
TEST(AppCloudSandboxTest, EachDaemonLogsInItsOwnSandboxAndNoneIsLeftBehind) {
    namespace fs = std::filesystem;
    std::string firstRoot;
    {
        zqe_app_test::AppAgainstCloud first;
        ASSERT_TRUE(first.Start()) << first.LastError();
        firstRoot = fs::path(first.Home()).parent_path().string();
        EXPECT_TRUE(fs::is_directory(first.AppDataPath() + "/logs/zqe_app"));
    }
    EXPECT_FALSE(fs::exists(firstRoot)) << firstRoot;
    std::string secondRoot;
    {
        zqe_app_test::AppAgainstCloud second;
        ASSERT_TRUE(second.Start()) << second.LastError();
        secondRoot = fs::path(second.Home()).parent_path().string();
        EXPECT_TRUE(fs::is_directory(second.AppDataPath() + "/logs/zqe_app/special_logs"));
        EXPECT_TRUE(second.StopDaemon());
        EXPECT_FALSE(fs::exists(firstRoot)) << firstRoot << " was made again";
    }
    EXPECT_FALSE(fs::exists(secondRoot)) << secondRoot;
}

using AppCloudFlowDeathTest = AppCloudFlowTest;

TEST_F(AppCloudFlowDeathTest, StopPastTheBoundLeavesThroughTerminate) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UIApplication::sharedApplication().setExitHook([] { std::_Exit(3); });
            if (CCDPrivBeginLogout() != 0) std::_Exit(1);
            app().StopDaemon(300);
            std::_Exit(2);  // terminate() returned without the host's exit hook
        },
        ::testing::ExitedWithCode(3), "did not stop within 300 ms; leaving through terminate");
}

}  // namespace
