// The statistics manager on the real cache (a signed-in user restored from disk) against
// the loopback cloud's statistics service over TLS, and against scripted HTTPS servers
// for the service's redirects. What the service received is read from the cloud's own
// state file; what the manager kept, from the user's cache file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <mutex>
#include <vector>

#include "StatMgr.hpp"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "cloud_fixture.h"
#include "signed_in_cloud_test.h"
#include "https_server.h"
#include "keychain.h"
#include "test_ca.h"
#include "virtual_device.hpp"
#include "vplex_http2.h"

namespace {

using json = nlohmann::ordered_json;
constexpr const char* kStatMgrEvent = "app-foreground";
constexpr VPLTime_t kHold = 600ULL * VPLTIME_SECOND;

// Records the reporter's planned waits, holds it (kHold) until released, and points the
// reports at the given prefix with the session the cache gives.
class TestServices : public StatMgrServices {
public:
    int getOpsHttpInfo(uint64_t userId, std::string& urlPrefix, std::string& handle, std::string& ticket) override {
        const int rc = StatMgrServices::getOpsHttpInfo(userId, urlPrefix, handle, ticket);
        std::function<void(int)> hook;
        int call = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            urlPrefix = prefix;
            call = ++calls;
            hook = beforeReport;
        }
        if (hook) hook(call);
        return rc;
    }
    VPLTime_t reporterWait(VPLTime_t planned) override {
        std::lock_guard<std::mutex> lock(mutex);
        planned_.push_back(planned);
        return kHold;
    }
    std::vector<VPLTime_t> planned() {
        std::lock_guard<std::mutex> lock(mutex);
        return planned_;
    }

    std::mutex mutex;
    std::string prefix;
    int calls = 0;
    std::function<void(int)> beforeReport;  // with the report's number, from 1

private:
    std::vector<VPLTime_t> planned_;
};

ccd::CachedStatEvent Record(const std::string& app, uint64_t start, uint64_t end, uint32_t count) {
    ccd::CachedStatEvent e;
    e.set_app_id(app);
    e.set_event_id(kStatMgrEvent);
    e.set_start_time_ms(start);
    e.set_end_time_ms(end);
    e.set_event_count(count);
    return e;
}

using cloudtest::WaitFor;

std::string AppName(int i) {
    char buf[16];
    snprintf(buf, sizeof(buf), "app%03d", i);
    return buf;
}

class StatMgrTest : public cloudtest::SignedInCloudTest {
protected:
    void SetUp() override {
        SignedInCloudTest::SetUp();
        services_.prefix = "https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().ops);
        StatMgr_SetServices(&services_);
    }
    void TearDown() override {
        Cache_Quit();
        EXPECT_TRUE(StatMgr_WaitDestroyed(20 * VPLTIME_SECOND));
        StatMgr_SetServices(nullptr);
        SignedInCloudTest::TearDown();
    }

    // The reports the cloud stored, oldest first: (account id, decoded eventInfo).
    std::vector<std::pair<std::string, std::string>> Reports() {
        std::vector<std::pair<std::string, std::string>> out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((cloud_->DataDir() + "/cloud.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return out;
        }
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT account_id, event_info FROM stat_reports ORDER BY rowid", -1, &st,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                 reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
            }
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    // The app ids of a report body, in order.
    static std::vector<std::string> Apps(const std::string& info) {
        std::vector<std::string> apps;
        const json body = json::parse(info);
        for (const json& e : body.at("events")) apps.push_back(e.at("appId").get<std::string>());
        return apps;
    }
    bool PlannedContains(VPLTime_t w) {
        for (VPLTime_t p : services_.planned())
            if (p == w) return true;
        return false;
    }

    TestServices services_;
};

TEST_F(StatMgrTest, DueRecordsGoInBatchesAndASecondBatchFailureKeepsTheRestFor900s) {
    ccd::CachedUserDetails d;
    auto* last = d.add_stat_event_list();
    last->set_app_id("");
    last->set_event_id(kStatMgrEvent);
    last->set_start_time_ms(0);
    last->set_event_count(1);
    for (int i = 0; i < 250; ++i) *d.add_stat_event_wait_list() = Record(AppName(i), 1000 + i, 2000 + i, 1 + i % 3);
    services_.beforeReport = [this](int call) {
        if (call == 2) cloud_->InjectFault(zqe_cloud::Fault::Error("ops", "storeEvents", 503));
    };
    StartSignedIn(d);

    ASSERT_TRUE(WaitFor([&] { return PlannedContains(900 * VPLTIME_SECOND); }));
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    std::vector<std::string> first;
    for (int i = 0; i < 100; ++i) first.push_back(AppName(i));
    EXPECT_EQ(Apps(reports[0].second), first);
    EXPECT_EQ(reports[0].first, "acct-1");
    // The first batch is gone, the other 150 wait, and the event id keeps its old report
    // time, so it is due again at the next pass.
    const ccd::CachedUserDetails kept = Details();
    ASSERT_EQ(kept.stat_event_wait_list_size(), 150);
    EXPECT_EQ(kept.stat_event_wait_list(0).app_id(), AppName(100));
    EXPECT_EQ(kept.stat_event_wait_list(149).app_id(), AppName(249));
    ASSERT_EQ(kept.stat_event_list_size(), 1);
    EXPECT_EQ(kept.stat_event_list(0).start_time_ms(), 0u);
    {
        ccd::CachedUserSummary s;
        ccd::CachedUserDetails onDisk;
        ASSERT_EQ(readCachedUserData(device_.userId, &s, &onDisk), 0);
        EXPECT_EQ(onDisk.stat_event_wait_list_size(), 150);
    }

    // The next pass (the 900 s wait cut short by a notice) sends the other 150 as 100
    // and 50.
    ASSERT_EQ(StatMgr_NotifyConnectionChange(), 0);
    ASSERT_TRUE(WaitFor([&] { return Reports().size() == 3 && Details().stat_event_wait_list_size() == 0; }));
    reports = Reports();
    EXPECT_EQ(Apps(reports[1].second).size(), 100u);
    EXPECT_EQ(Apps(reports[1].second).front(), AppName(100));
    EXPECT_EQ(Apps(reports[2].second).size(), 50u);
    EXPECT_EQ(Apps(reports[2].second).back(), AppName(249));
    EXPECT_GT(Details().stat_event_list(0).start_time_ms(), 0u);
}

TEST_F(StatMgrTest, TheEventInfoQueryDecodesToTheExactBodyWithEveryStringEscaped) {
    ccd::CachedUserDetails d;
    auto* last = d.add_stat_event_list();
    last->set_app_id("");
    last->set_event_id(kStatMgrEvent);
    last->set_start_time_ms(0);
    last->set_event_count(1);
    *d.add_stat_event_wait_list() = Record("a\"b\\c&d=e", 1700000000123ULL, 1700000000456ULL, 7);
    ccd::CachedStatEvent limited = Record("z", 5, 6, 100);
    limited.set_limit_reached(true);
    *d.add_stat_event_wait_list() = limited;
    StartSignedIn(d, "acct&accountId=x");

    ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1; }));
    const auto reports = Reports();
    // The account id stays one parameter.
    EXPECT_EQ(reports[0].first, "acct&accountId=x");
    const std::string expected =
        "{\"userId\":\"" + std::to_string(device_.userId) + "\",\"deviceId\":\"" + std::to_string(device_.deviceId) +
        "\",\"events\": ["
        "{ \"appId\":\"a\\\"b\\\\c&d=e\",\"eventId\":\"app-foreground\",\"startTime\":\"1700000000123\","
        "\"endTime\":\"1700000000456\",\"eventCount\":\"7\",\"limitReached\":\"false\",\"attributes\":{\"info\":"
        "\"info\"} },"
        "{ \"appId\":\"z\",\"eventId\":\"app-foreground\",\"startTime\":\"5\",\"endTime\":\"6\",\"eventCount\":"
        "\"100\",\"limitReached\":\"true\",\"attributes\":{\"info\":\"info\"} }"
        "] }";
    EXPECT_EQ(reports[0].second, expected);
    ASSERT_TRUE(WaitFor([&] { return Details().stat_event_wait_list_size() == 0; }));
}

TEST_F(StatMgrTest, ForegroundNoticesCountPerAppAndBackgroundChangesNothing) {
    StartSignedIn(ccd::CachedUserDetails());
    ASSERT_EQ(StatMgr_AddEventBegin("photos", kStatMgrEvent), 0);
    const uint64_t between = VPLTime_GetWallClockTime() / 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(StatMgr_AddEventBegin("photos", kStatMgrEvent), 0);
    ASSERT_EQ(StatMgr_AddEventBegin("music", kStatMgrEvent), 0);
    ccd::CachedUserDetails before = Details();
    ASSERT_EQ(StatMgr_AddEventEnd("photos", kStatMgrEvent), 0);
    ccd::CachedUserDetails after = Details();
    EXPECT_EQ(before.SerializePartialAsString(), after.SerializePartialAsString());

    ASSERT_EQ(after.stat_event_wait_list_size(), 2);
    // Key order: event id, then app id.
    const ccd::CachedStatEvent& music = after.stat_event_wait_list(0);
    const ccd::CachedStatEvent& photos = after.stat_event_wait_list(1);
    EXPECT_EQ(music.app_id(), "music");
    EXPECT_EQ(music.event_count(), 1u);
    EXPECT_EQ(photos.app_id(), "photos");
    EXPECT_EQ(photos.event_count(), 2u);
    EXPECT_LE(photos.start_time_ms(), between);
    EXPECT_GT(photos.end_time_ms(), between);
    // A new event id is first due at a random moment within one interval.
    ASSERT_EQ(after.stat_event_list_size(), 1);
    EXPECT_LE(after.stat_event_list(0).start_time_ms(), photos.start_time_ms());
    EXPECT_GT(after.stat_event_list(0).start_time_ms() + 86400ULL * 1000, photos.start_time_ms());
    EXPECT_TRUE(Reports().empty());

    // The counts survive a stop (saved to the file) and come back with the next start.
    ASSERT_EQ(StatMgr_Stop(), 0);
    ccd::CachedUserSummary s;
    ccd::CachedUserDetails onDisk;
    ASSERT_EQ(readCachedUserData(device_.userId, &s, &onDisk), 0);
    EXPECT_EQ(onDisk.stat_event_wait_list_size(), 2);
    ASSERT_EQ(StatMgr_Start(device_.userId), 0);
    EXPECT_EQ(StatMgr_Start(device_.userId), CCD_ERROR_ALREADY_INIT);
    ASSERT_EQ(StatMgr_AddEventBegin("photos", kStatMgrEvent), 0);
    EXPECT_EQ(Details().stat_event_wait_list(1).event_count(), 3u);
}

TEST_F(StatMgrTest, WithoutAManagerEveryEntryPointAnswersNotInit) {
    EXPECT_EQ(StatMgr_Stop(), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(StatMgr_NotifyConnectionChange(), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(StatMgr_AddEventBegin("a", kStatMgrEvent), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(StatMgr_AddEventEnd("a", kStatMgrEvent), CCD_ERROR_NOT_INIT);
    // Nobody signed in: the start fails and leaves no manager.
    ASSERT_EQ(Cache_Init(), 0);
    EXPECT_EQ(StatMgr_Start(device_.userId), CCD_ERROR_NOT_SIGNED_IN);
    EXPECT_EQ(StatMgr_Stop(), CCD_ERROR_NOT_INIT);
}

TEST_F(StatMgrTest, AStopWhileAReportIsOnTheWayEndsTheReporterWhenTheReportReturns) {
    ccd::CachedUserDetails d;
    *d.add_stat_event_wait_list() = Record("photos", 1, 2, 1);
    std::atomic<bool> sending{false};
    services_.beforeReport = [&](int) { sending = true; };
    cloud_->InjectFault(zqe_cloud::Fault::Delay("ops", "storeEvents", 500));
    StartSignedIn(d);
    ASSERT_TRUE(WaitFor([&] { return sending.load(); }));
    ASSERT_EQ(StatMgr_Stop(), 0);
    // Not a whole report interval later: as soon as the report is back.
    EXPECT_TRUE(StatMgr_WaitDestroyed(10 * VPLTIME_SECOND));
}

TEST(StatMgrReply, OnlyHttpsAddressesAndIntervalsThatFitAreKept) {
    struct Case {
        const char* body;
        const char* redirect;
        uint32_t interval;
    } cases[] = {
        {"{\"nextReportTime\":60}", "", 3600},
        {"{\"redirectUrl\":\"https://o.example/x/\",\"nextReportTime\":0}", "https://o.example/x/", 0},
        {"{\"redirectUrl\":\"http://o.example/x/\"}", "", 0},
        {"{\"redirectUrl\":\"HTTPS://o.example/\"}", "", 0},
        {"{\"nextReportTime\":-1}", "", 0},
        {"{\"nextReportTime\":71582788}", "", 71582788u * 60},
        {"{\"nextReportTime\":71582789}", "", 0},
        {"{\"nextReportTime\":18446744073709551615}", "", 0},
        {"{\"nextReportTime\":\"60\",\"redirectUrl\":5}", "", 0},
        {"[\"redirectUrl\"]", "", 0},
        {"not json", "", 0},
    };
    for (const Case& c : cases) {
        std::string redirect = "x";
        uint32_t interval = 7;
        StatMgr_ReadReportReply(c.body, &redirect, &interval);
        EXPECT_EQ(redirect, c.redirect) << c.body;
        EXPECT_EQ(interval, c.interval) << c.body;
    }
}

// The service hands out the address of the next report; it is followed only over https,
// since the request carries the session handle and the service ticket.
struct RedirectCase {
    const char* name;
    bool https;
};

class StatMgrRedirectTest : public StatMgrTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(StatMgrRedirectTest, TheNextBatchFollowsOnlyAnHttpsRedirect) {
    // Trusted beside the cloud's own CA.
    fake::TestCa ca;
    const std::string bundle = app_.path() + "/ca-bundle.pem";
    ASSERT_TRUE(zqe_test::WriteFile(bundle, zqe_test::ReadFile(cloud_->CaPath()) + "\n" + ca.certPem()));
    ASSERT_EQ(VPLHttp2::SetCaFile(bundle), 0);
    fake::HttpsServer::Options tls;
    tls.cert = ca.Issue();
    fake::HttpsServer prefix(tls), target(tls);
    fake::HttpsServer::Options plain;
    plain.tls = false;
    fake::HttpsServer clear(plain);
    ASSERT_TRUE(prefix.Start() && target.Start() && clear.Start());
    const std::string redirect = GetParam().https ? target.Url("/r/") : clear.Url("/r/");
    prefix.Enqueue(fake::HttpReply::Text(200, json{{"redirectUrl", redirect}}.dump(), "application/json"));
    prefix.SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, "{}", "application/json"); });
    target.SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, "{}", "application/json"); });
    clear.SetHandler([](const fake::HttpRequest&) { return fake::HttpReply::Text(200, "{}", "application/json"); });
    {
        std::lock_guard<std::mutex> lock(services_.mutex);
        services_.prefix = prefix.Url("");
    }
    ccd::CachedUserDetails d;
    for (int i = 0; i < 150; ++i) *d.add_stat_event_wait_list() = Record(AppName(i), 1, 2, 1);
    StartSignedIn(d);

    ASSERT_TRUE(WaitFor([&] {
        return GetParam().https ? target.Requests().size() == 1 : prefix.Requests().size() == 2;
    }));
    const auto first = prefix.Requests();
    ASSERT_GE(first.size(), 1u);
    EXPECT_EQ(first[0].target.rfind("/ops/json/storeEvents?&serviceIdParam=OPS&accountId=acct-1&eventInfo=", 0), 0u)
        << first[0].target;
    EXPECT_EQ(first[0].method, "POST");
    EXPECT_EQ(first[0].Header("sessionHandle").value_or(""), std::to_string(device_.sessionHandle));
    if (GetParam().https) {
        ASSERT_EQ(target.Requests().size(), 1u);
        EXPECT_EQ(target.Requests()[0].target.rfind("/r/storeEvents?&serviceIdParam=OPS&accountId=acct-1&eventInfo=", 0),
                  0u);
        EXPECT_EQ(prefix.Requests().size(), 1u);
    } else {
        EXPECT_EQ(prefix.Requests().size(), 2u);
    }
    EXPECT_TRUE(clear.Requests().empty());
    EXPECT_EQ(clear.AcceptedConnections(), 0u);
}

TEST_F(StatMgrTest, AFailingServiceIsRetriedAfter900ThenAfter3600ThenAfterOneInterval) {
    fake::TestCa ca;
    const std::string bundle = app_.path() + "/ca-bundle.pem";
    ASSERT_TRUE(zqe_test::WriteFile(bundle, zqe_test::ReadFile(cloud_->CaPath()) + "\n" + ca.certPem()));
    ASSERT_EQ(VPLHttp2::SetCaFile(bundle), 0);
    fake::HttpsServer::Options tls;
    tls.cert = ca.Issue();
    fake::HttpsServer ops(tls);
    ASSERT_TRUE(ops.Start());
    for (int i = 0; i < 4; ++i) ops.Enqueue(fake::HttpReply::Text(503, "busy"));
    // Then a success that asks for the next report in 60 minutes.
    ops.SetHandler([](const fake::HttpRequest&) {
        return fake::HttpReply::Text(200, "{\"nextReportTime\":60}", "application/json");
    });
    {
        std::lock_guard<std::mutex> lock(services_.mutex);
        services_.prefix = ops.Url("");
    }
    ccd::CachedUserDetails d;
    *d.add_stat_event_wait_list() = Record("photos", 1, 2, 1);
    StartSignedIn(d);

    const std::vector<VPLTime_t> schedule = {900 * VPLTIME_SECOND, 3600 * VPLTIME_SECOND, 86400 * VPLTIME_SECOND,
                                             900 * VPLTIME_SECOND};
    for (size_t i = 0; i < schedule.size(); ++i) {
        ASSERT_TRUE(WaitFor([&] { return services_.planned().size() == i + 1; })) << i;
        EXPECT_EQ(services_.planned()[i], schedule[i]) << i;
        // The wait is cut short by a notice: the next pass reports again.
        ASSERT_EQ(StatMgr_NotifyConnectionChange(), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return ops.Requests().size() == 5 && services_.planned().size() == 5; }));
    EXPECT_EQ(services_.planned()[4], 3600 * VPLTIME_SECOND);  // the service's 60 minutes
    EXPECT_EQ(Details().stat_event_wait_list_size(), 0);
}

// A batch the service refuses (4xx) is tried three times, then dropped, and the batch
// behind it goes up in the same pass; a busy service (5xx) is tried again as long as it
// takes (the schedule test above).
TEST_F(StatMgrTest, ABatchRefusedThreeTimesIsDroppedAndTheRecordsBehindItGoUp) {
    // The service refuses the first three reports: the first batch's three tries.
    cloud_->InjectFault(zqe_cloud::Fault::Error("ops", "storeEvents", 400, 3));
    ccd::CachedUserDetails d;
    for (int i = 0; i < 150; ++i) *d.add_stat_event_wait_list() = Record(AppName(i), 1000 + i, 2000 + i, 1);
    StartSignedIn(d);

    const std::vector<VPLTime_t> schedule = {900 * VPLTIME_SECOND, 3600 * VPLTIME_SECOND};
    for (size_t i = 0; i < schedule.size(); ++i) {
        ASSERT_TRUE(WaitFor([&] { return services_.planned().size() == i + 1; })) << i;
        EXPECT_EQ(services_.planned()[i], schedule[i]) << i;
        EXPECT_TRUE(Reports().empty()) << i;
        ASSERT_EQ(StatMgr_NotifyConnectionChange(), 0);
    }
    // The third refusal drops the batch; the 50 behind it go in the same pass.
    ASSERT_TRUE(WaitFor([&] { return services_.planned().size() == 3; }));
    ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1 && Details().stat_event_wait_list_size() == 0; }));
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    std::vector<std::string> rest;
    for (int i = 100; i < 150; ++i) rest.push_back(AppName(i));
    EXPECT_EQ(Apps(reports[0].second), rest);
    std::lock_guard<std::mutex> lock(services_.mutex);
    EXPECT_EQ(services_.calls, 4);
}

// App and event ids are bounded, so one report's address is: a longer one is refused
// when counted and dropped when it comes back from the cache file.
TEST_F(StatMgrTest, IdsOverTheBoundAreRefusedAndDroppedFromTheCache) {
    const std::string atBound(128, 'a'), over(129, 'b');
    ccd::CachedUserDetails d;
    // Reported just now: nothing is due during the test.
    auto* last = d.add_stat_event_list();
    last->set_app_id("");
    last->set_event_id(kStatMgrEvent);
    last->set_start_time_ms(VPLTime_GetWallClockTime() / 1000);
    last->set_event_count(1);
    *d.add_stat_event_wait_list() = Record(over, 1, 2, 1);
    ccd::CachedStatEvent longEvent = Record("photos", 1, 2, 1);
    longEvent.set_event_id(over);
    *d.add_stat_event_wait_list() = longEvent;
    *d.add_stat_event_wait_list() = Record(atBound, 1, 2, 1);
    StartSignedIn(d);
    struct Case {
        std::string app, event;
        int expected;
    } cases[] = {{atBound, kStatMgrEvent, 0},
                 {over, kStatMgrEvent, CCD_ERROR_PARAMETER},
                 {"photos", atBound, 0},
                 {"photos", over, CCD_ERROR_PARAMETER},
                 {over, over, CCD_ERROR_PARAMETER}};
    for (const Case& c : cases) {
        EXPECT_EQ(StatMgr_AddEventBegin(c.app, c.event), c.expected) << c.app.size() << "," << c.event.size();
    }
    const ccd::CachedUserDetails kept = Details();
    for (const auto& e : kept.stat_event_wait_list()) {
        EXPECT_LE(e.app_id().size(), 128u);
        EXPECT_LE(e.event_id().size(), 128u);
    }
    // The record at the bound from the file (counted once more) and the two new ones.
    EXPECT_EQ(kept.stat_event_wait_list_size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Redirects, StatMgrRedirectTest,
                         ::testing::Values(RedirectCase{"https", true}, RedirectCase{"http", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
