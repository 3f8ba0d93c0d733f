// The cache monitor's refreshes against the loopback cloud over TLS: a wait refreshes
// the user's devices and datasets into the cache and raises their events, marks in
// quick succession cost one refresh, and a refresh that finds the session invalid signs
// the user out. The monitor's waits are shortened through the timing record.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "EventManagerPb.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "ccd_core.hpp"
#include "ccd_doubles.h"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "ccd_timing.hpp"
#include "ccdi.hpp"
#include "loopback_cloud.h"
#include "query.hpp"
#include "virtual_device.hpp"
#include "vplex_http2.h"
#include "vplex_ias.h"
#include "vplex_vs_directory.h"

namespace {

using ccdtest::WriteBytes;
using zqe_test::StdoutCapture;

constexpr const char* kMonitorCloudUser = "kim";
constexpr const char* kMonitorCloudPassword = "pass-Quartz-77";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class MonitorCloudTest : public ccdtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ccd_doubles::Reset();
        CCDTiming t;
        t.monitorFirstMarkDelay = 300 * 1000;
        t.monitorMarkSpacing = 100 * 1000;
        t.monitorMaxDelay = 1000 * 1000;
        CCDTiming_Set(t);
        cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(zqe_cloud::CloudOptions{cloudDir_.path()});
        ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
        ASSERT_EQ(VPLHttp2::SetCaFile(cloud_->CaPath()), 0);
        ASSERT_EQ(VPLHttp2::SetResolveList(cloud_->ResolveList()), 0);
        const zqe_cloud::ServicePorts& p = cloud_->Ports();
        WriteBytes(app_.path() + "/conf/common.conf",
                   "infraDomain = " + cloud_->Domain() + "\niasPort = " + std::to_string(p.ias) +
                       "\nnusPort = " + std::to_string(p.nus) + "\nvsdsContentPort = " + std::to_string(p.vsds) +
                       "\ndebugLog = 1\n");
        userId_ = cloud_->CreateUser(kMonitorCloudUser, kMonitorCloudPassword).value_or(0);
        ASSERT_NE(userId_, 0u);
        ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
        ccd::EventsCreateQueueInput in;
        ccd::EventsCreateQueueOutput out;
        ASSERT_EQ(CCDIEventsCreateQueue(in, out), 0);
        queue_ = out.queue_handle();
        ccd::LoginInput login;
        login.set_user_name(kMonitorCloudUser);
        login.set_password(kMonitorCloudPassword);
        ccd::LoginOutput loginOut;
        ASSERT_EQ(CCDILogin(login, loginOut), 0);
        ASSERT_EQ(Cache_GetActivationIdForSyncUser(&activationId_, true, userId_), 0);
        // The refresh the sign-in scheduled is over before a test begins: a test's own
        // faults and changes of the cloud are not met by it halfway.
        ASSERT_EQ(CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::ALL), 0);
    }
    void TearDown() override {
        CCDShutdown();
        CCDWaitForExit();
        cloud_->Stop();
        VPLHttp2::SetCaFile("");
        VPLHttp2::SetResolveList("");
        CCDTiming_Reset();
        CoreTest::TearDown();
    }
    std::vector<ccd::CcdiEvent> events() {
        ccd::EventsDequeueInput in;
        in.set_queue_handle(queue_);
        ccd::EventsDequeueOutput out;
        EXPECT_EQ(CCDIEventsDequeue(in, out), 0);
        return {out.events().begin(), out.events().end()};
    }
    ccd::UserSession session() {
        ccd::UserSession s;
        EXPECT_EQ(Cache_GetSessionByUser(userId_, &s), 0);
        return s;
    }
    bool signedIn() {
        uint32_t id = 0;
        return Cache_GetActivationIdForSyncUser(&id, true, userId_) == 0;
    }
    // A second device of the user, registered and linked beside this one.
    uint64_t linkOtherDevice() {
        vplex::ias::RegisterVirtualDeviceRequestType reg;
        Query_FillIasRequestHeader(reg.mutable__inherited());
        reg.set_username(kMonitorCloudUser);
        reg.set_password(kMonitorCloudPassword);
        reg.set_hardwareinfo("other-hw");
        reg.set_devicename("iOS2");
        vplex::ias::RegisterVirtualDeviceResponseType regOut;
        VPLSoapProxy* ias = Query_GetIasProxy();
        EXPECT_EQ(VPLIas_RegisterVirtualDevice(ias, QUERY_TIMEOUT_US, reg, &regOut), 0);
        Query_PutIasProxy(ias);
        const uint64_t other = regOut._inherited().deviceid();
        vplex::vsDirectory::LinkDeviceInput in;
        *in.mutable_session() = Query_SessionInfo(session());
        in.set_userid(userId_);
        in.set_deviceid(other);
        in.set_deviceclass("Tablet");
        in.set_devicename("other");
        vplex::vsDirectory::LinkDeviceOutput out;
        VPLSoapProxy* vsds = Query_GetVsdsProxy();
        EXPECT_EQ(VPLVsDirectory_LinkDevice(vsds, QUERY_TIMEOUT_US, in, &out), 0);
        Query_PutVsdsProxy(vsds);
        return other;
    }
    void addDataset(const std::string& name) {
        vplex::vsDirectory::AddDataSetInput in;
        *in.mutable_session() = Query_SessionInfo(session());
        in.set_userid(userId_);
        in.set_datasetname(name);
        in.set_datasettypeid(vplex::vsDirectory::USER);
        vplex::vsDirectory::AddDataSetOutput out;
        VPLSoapProxy* vsds = Query_GetVsdsProxy();
        EXPECT_EQ(VPLVsDirectory_AddDataSet(vsds, QUERY_TIMEOUT_US, in, &out), 0);
        Query_PutVsdsProxy(vsds);
    }
    // Polls (bounded) until `done` holds.
    template <typename F>
    bool eventually(F done, int ms = 5000) {
        for (int i = 0; i < ms / 10; i++) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    zqe_test::TempDir cloudDir_{"h20_cloud"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    uint64_t userId_ = 0;
    uint64_t queue_ = 0;
    uint32_t activationId_ = 0;
};

// Changes made elsewhere reach the daemon as the notification service's notices, which
// the test hands over itself (the loopback cloud sends none). The refresh their marks
// schedule may run before the wait or while it waits; either way the wait returns once a
// refresh that began after the notices has ended.
TEST_F(MonitorCloudTest, AWaitRefreshesDevicesAndDatasetsWithTheirEvents) {
    auto linkedAndDatasetChanges = [&] {
        std::pair<std::set<uint64_t>, int> seen;
        for (const auto& e : events()) {
            if (e.has_device_info_change() &&
                e.device_info_change().change_type() == ccd::DEVICE_INFO_CHANGE_TYPE_LINK) {
                seen.first.insert(e.device_info_change().device_id());
            }
            if (e.has_dataset_change()) seen.second++;
        }
        return seen;
    };
    events();
    // This device's link marks the devices stale itself.
    ccd::LinkDeviceInput link;
    link.set_user_id(userId_);
    link.set_device_name("Kim's phone");
    ASSERT_EQ(CCDILinkDevice(link), 0);
    ASSERT_EQ(CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::DEVICES), 0);
    EXPECT_EQ(linkedAndDatasetChanges().first, (std::set<uint64_t>{VirtualDevice_GetDeviceId()}));

    const uint64_t other = linkOtherDevice();
    addDataset("Notes");
    vplex::syncagent::notifier::SyncAgentNotification notice;
    notice.add_device_linked()->set_recipient_uid(userId_);
    notice.mutable_device_linked(0)->set_device_id(other);
    notice.add_dataset_update()->set_recipient_uid(userId_);
    Cache_ProcessSyncAgentNotification(notice, 1);
    ASSERT_EQ(CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::DSETS_SUBS_DEVICES_PSNS), 0);
    const auto [linked, datasetChanges] = linkedAndDatasetChanges();
    EXPECT_EQ(linked, (std::set<uint64_t>{other}));
    {
        CacheAutoLock l;
        ASSERT_EQ(l.LockForRead(), 0);
        CachePlayer* p = cache_getUserByUserId(userId_);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->details().cached_devices_size(), 2);
    }
    EXPECT_EQ(datasetChanges, 1);
    ccd::ListOwnedDatasetsOutput owned;
    ASSERT_EQ(Cache_ListOwnedDatasets(userId_, &owned, true), 0);
    bool notes = false;
    for (const auto& d : owned.dataset_details()) notes |= d.datasetname() == "Notes";
    EXPECT_TRUE(notes);
    // Fresh now and the connection counts as up: the next wait answers from the cache.
    ccd_doubles::Reset();
    StdoutCapture out;
    ASSERT_EQ(CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::DSETS), 0);
    EXPECT_EQ(Count(out.stop(), "Time to update!"), 0u);
    // With the connection down the cache is not trusted: the wait refreshes.
    ccd_doubles::SetResult("ANSConn_IsConnected", -1);
    StdoutCapture again;
    ASSERT_EQ(CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::DSETS), 0);
    EXPECT_EQ(Count(again.stop(), "Time to update!"), 1u);
}

TEST_F(MonitorCloudTest, MarksInQuickSuccessionCostOneRefreshAfterTheDebounce) {
    StdoutCapture out;
    const auto start = std::chrono::steady_clock::now();
    {
        // Made under the cache lock, which the monitor takes to decide on a refresh: the
        // monitor meets the marks together, however late a loaded machine runs this
        // thread between two of them.
        CacheAutoLock l;
        ASSERT_EQ(l.LockForWrite(), 0);
        for (int i = 0; i < 5; i++) CacheMonitor_MarkDirty(userId_, CachedUserDataFlags::DSETS);
    }
    // The refresh has not run before the first-mark delay.
    auto upToDate = [&] {
        CacheAutoLock l;
        EXPECT_EQ(l.LockForRead(), 0);
        CachePlayer* p = cache_getUserByUserId(userId_);
        return p != nullptr && p->upToDate.dsets;
    };
    ASSERT_TRUE(eventually(upToDate));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Count(out.stop(), "Time to update!"), 1u);
}

TEST_F(MonitorCloudTest, ARefreshFindingTheSessionInvalidSignsOutWithThatReason) {
    events();
    cloud_->InjectFault(zqe_cloud::Fault::Error("vsds", "GetCloudInfo", 2202));
    // The cached datasets are stale, so the wait does not answer from the cache.
    CacheMonitor_MarkDirty(userId_, CachedUserDataFlags::DSETS);
    EXPECT_EQ(CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::DSETS),
              CCD_ERROR_SERVICE_SESSION_INVALID);
    ASSERT_TRUE(eventually([&] { return !signedIn(); }));
    std::vector<ccd::LogoutReason_t> reasons;
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : events()) {
            if (e.has_user_logout()) reasons.push_back(e.user_logout().reason());
        }
        return !reasons.empty();
    }));
    EXPECT_EQ(reasons, (std::vector<ccd::LogoutReason_t>{ccd::LOGOUT_REASON_SESSION_INVALID}));
}

TEST_F(MonitorCloudTest, OtherFailuresAreRetriedThreeTimesThenWaitForTheNextMark) {
    cloud_->InjectFault(zqe_cloud::Fault::Error("vsds", "GetCloudInfo", 9999, 10));
    StdoutCapture out;
    CacheMonitor_MarkDirty(userId_, CachedUserDataFlags::DSETS);
    // First try plus three retries, each at most the cap apart.
    ASSERT_TRUE(out.waitFor([](const std::string& t) { return Count(t, "privUpdateFromVsds (retry 3)") == 1; },
                            std::chrono::milliseconds(8000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string log = out.stop();
    EXPECT_EQ(Count(log, "Time to update!"), 4u);
    EXPECT_TRUE(signedIn());
}

// The stop joins the monitor, also one inside a slow refresh: once CCDWaitForExit has
// returned no monitor thread runs, so none takes the cache lock after the process's exit
// handlers destroyed it. (The deactivation waits for the service call under way; the
// monitor then still asks for the storage addresses.)
TEST_F(MonitorCloudTest, TheStopJoinsAMonitorInsideARefresh) {
    cloud_->InjectFault(zqe_cloud::Fault::Delay("vsds", "GetCloudInfo", 500));
    cloud_->InjectFault(zqe_cloud::Fault::Delay("vsds", "GetUserStorageAddress", 500));
    StdoutCapture out;
    CacheMonitor_MarkDirty(userId_, CachedUserDataFlags::DSETS);
    ASSERT_TRUE(out.waitFor([](const std::string& text) { return Count(text, "Time to update!") == 1; },
                            std::chrono::milliseconds(5000)));
    CCDShutdown();
    CCDWaitForExit();
    EXPECT_TRUE(CacheMonitor_WaitForThreadsToEndForTest(0));
    const std::string log = out.stop();
    const size_t exiting = log.find("CacheMonitor thread exiting");
    ASSERT_NE(exiting, std::string::npos);
    EXPECT_LT(exiting, log.find("Back from Cache_Quit"));
    EXPECT_EQ(Count(log, "left detached"), 0u);
}

}  // namespace
