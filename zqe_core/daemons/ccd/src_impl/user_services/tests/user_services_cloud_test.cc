// The signed-in user's services against the loopback cloud over TLS, with the real
// notification client connected to the cloud's notification server: the first refresh
// registers the media-metadata and notes sync features and subscribes to the user's
// devices, a dataset-content notice after another device's commit reaches the
// sync-feature registry, a rejected login fetches new credentials at most once per
// interval, an expired session signs the user out, and the transport's credentials are
// fetched once, served from the session and dropped at most three times.
//
// Waits of the daemon and of the notification client are shortened through their
// timing records; every wait of a test is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "DeviceStateCache.hpp"
#include "ans_connection.hpp"
#include "ans_device.h"
#include "cache.hpp"
#include "cache_lock.hpp"
#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "cache_sync.hpp"
#include "cache_ts_cred.hpp"
#include "ccd_config.hpp"
#include "ccd_core.hpp"
#include "ccd_doubles.h"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccd_test_util.h"
#include "ccd_timing.hpp"
#include "ccdi.hpp"
#include "cloud_fixture.h"
#include "keychain.h"
#include "local_info_ccd.hpp"
#include "ts2_error.h"
#include "virtual_device.hpp"
#include "vplex_vs_directory.h"

namespace {

using zqe_test::StdoutCapture;

constexpr const char* kUser = "kim";
constexpr const char* kPassword = "pass-Quartz-77";
constexpr const char* kSeed = "SEEDCCD001";
constexpr VPLTime_t kUserServicesCloudMs = 1000;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Polls (bounded) until `done` holds.
bool EventuallyWithin(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

void ShortenClientWaits() {
    ans_timing_t t;
    t.delay_second = 50 * kUserServicesCloudMs;
    t.shutdown_linger = 20 * kUserServicesCloudMs;
    t.background_step = 50 * kUserServicesCloudMs;
    t.pack_retry = 20 * kUserServicesCloudMs;
    ans_setTimingForTest(&t);
}

class UserServicesTest : public zqe_cloud_test::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        saved_ = Keychain_GetSettings();
        KeychainSettings s;
        s.rootFolder = app_.path() + "/keychain";
        s.bundleSeedId = kSeed;
        s.bundleId = "tobrin.test";
        s.accessGroups = {std::string(kSeed) + ".qxtool", std::string(kSeed) + ".credentials"};
        ASSERT_EQ(Keychain_Configure(s), KEYCHAIN_STATUS_OK);
        unsetenv("IGNORE_QXTOOL_KEYCHAIN");
        ccd_doubles::Reset();
        VirtualDevice_ResetForTest();
        cache_resetSyncDownNotifiedForTest();
        CCDTiming t;
        t.monitorFirstMarkDelay = 200 * kUserServicesCloudMs;
        t.monitorMarkSpacing = 50 * kUserServicesCloudMs;
        t.monitorMaxDelay = 500 * kUserServicesCloudMs;
        t.ansCredentialRefreshInterval = kRefreshInterval;
        t.ansBackgroundPause = 10 * kUserServicesCloudMs;
        t.tsCredQueryRetryPause = 20 * kUserServicesCloudMs;
        CCDTiming_Set(t);
        CCDStorage_Init(app_.path().c_str());
        ans_resetTunablesForTest();
        ShortenClientWaits();
        const zqe_cloud::ServicePorts& p = cloud_->Ports();
        ccdtest::WriteBytes(app_.path() + "/conf/common.conf",
                            "infraDomain = " + cloud_->Domain() + "\niasPort = " + std::to_string(p.ias) +
                                "\nnusPort = " + std::to_string(p.nus) +
                                "\nvsdsContentPort = " + std::to_string(p.vsds) +
                                "\nansPort = " + std::to_string(p.ans) + "\n");
        userId_ = cloud_->CreateUser(kUser, kPassword).value_or(0);
        ASSERT_NE(userId_, 0u);
        ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
        started_ = true;
        ccd::LoginInput login;
        login.set_user_name(kUser);
        login.set_password(kPassword);
        ccd::LoginOutput loginOut;
        ASSERT_EQ(CCDILogin(login, loginOut), 0);
        ASSERT_EQ(Cache_GetActivationIdForSyncUser(&activationId_, true, userId_), 0);
    }
    void TearDown() override {
        if (started_) {
            CCDShutdown();
            CCDWaitForExit();
        }
        CacheMonitor_WaitForThreadsToEndForTest(10 * 1000 * kUserServicesCloudMs);
        // Clients closed without waiting end on their own threads shortly after.
        EXPECT_EQ(ans_wait_threads(10 * 1000 * kUserServicesCloudMs), 1);
        ans_setTimingForTest(nullptr);
        ans_resetTunablesForTest();
        CCDTiming_Reset();
        Keychain_Configure(saved_);
        CloudTest::TearDown();
    }

    ccd::UserSession session() {
        ccd::UserSession s;
        EXPECT_EQ(Cache_GetSessionByUser(userId_, &s), 0);
        return s;
    }
    // Runs `fn` on the signed-in user under the write hold.
    void withUser(const std::function<void(CachePlayer&)>& fn) {
        CacheAutoLock l;
        ASSERT_EQ(l.LockForWrite(), 0);
        CachePlayer* p = cache_getUserByUserId(userId_);
        ASSERT_NE(p, nullptr);
        fn(*p);
    }
    // Another device of the user, signed in and linked beside this one.
    zqe_cloud_test::Device otherDevice() {
        zqe_cloud_test::Device d = SignIn(kUser, kPassword);
        Link(d, "Kim's tablet");
        return d;
    }
    uint64_t addDataset(const zqe_cloud_test::Device& d, const std::string& name,
                        vplex::vsDirectory::DatasetType type) {
        vplex::vsDirectory::AddDataSetInput in;
        *in.mutable_session() = Session(d);
        in.set_userid(userId_);
        in.set_datasetname(name);
        in.set_datasettypeid(type);
        vplex::vsDirectory::AddDataSetOutput out;
        EXPECT_EQ(VPLVsDirectory_AddDataSet(vsds_, zqe_cloud_test::kTimeout, in, &out), 0);
        return out.datasetid();
    }
    bool connected() {
        return EventuallyWithin([] { return ANSConn_IsConnected(); });
    }

    // Long enough that three refused logins in a row fit in it on a busy machine (each
    // is a reconnect); one test waits it out once.
    static constexpr VPLTime_t kRefreshInterval = 4000 * kUserServicesCloudMs;
    zqe_test::TempDir app_{"ccd_user_services"};
    KeychainSettings saved_;
    bool started_ = false;
    uint64_t userId_ = 0;
    uint32_t activationId_ = 0;
};

TEST_F(UserServicesTest, TheFirstRefreshRegistersTheSyncFeaturesAndWatchesTheDevices) {
    // Notes sync is on before the datasets exist: the refresh that a dataset's notice
    // starts may come before the test's own update.
    const std::string notesDir = app_.path() + "/notes";
    withUser([&](CachePlayer& p) {
        p.details().set_enable_notes_sync(true);
        p.details().set_notes_sync_path(notesDir);
    });
    const zqe_cloud_test::Device other = otherDevice();
    const uint64_t mm = addDataset(other, "Media MetaData VCS", vplex::vsDirectory::USER_CONTENT_METADATA);
    const uint64_t notes = addDataset(other, "Notes", vplex::vsDirectory::USER_CONTENT_METADATA);
    ASSERT_TRUE(connected());
    EXPECT_GE(ANSConn_GetLocalConnId(), 1u);
    ASSERT_EQ(CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::ALL), 0);

    char buf[1024];
    CCDStorage_MakeUserMmDirPath(sizeof(buf), buf, userId_);
    const std::string mmDir = buf;
    struct Row {
        ccd::SyncFeature_t feature;
        SyncType type;
        const char* sub;
        bool index;
    } rows[] = {
        {ccd::SYNC_FEATURE_PHOTO_METADATA, SYNC_TYPE_ONE_WAY_DOWNLOAD, "/ph/i", true},
        {ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, SYNC_TYPE_ONE_WAY_DOWNLOAD, "/ph/t", false},
        {ccd::SYNC_FEATURE_MUSIC_METADATA, SYNC_TYPE_ONE_WAY_DOWNLOAD, "/mu/i", true},
        {ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, SYNC_TYPE_ONE_WAY_DOWNLOAD, "/mu/t", false},
        {ccd::SYNC_FEATURE_VIDEO_METADATA, SYNC_TYPE_ONE_WAY_DOWNLOAD, "/vi/i", true},
        {ccd::SYNC_FEATURE_VIDEO_THUMBNAILS, SYNC_TYPE_ONE_WAY_DOWNLOAD, "/vi/t", false},
        {ccd::SYNC_FEATURE_PLAYLISTS, SYNC_TYPE_TWO_WAY, "/playlists", false},
    };
    // Registration may run more than once (activation, each dataset change; a refresh
    // between the two datasets' creation finds only the first), and it may come from the
    // monitor's thread after the update returned. The first registration that found the
    // media dataset is the one to check, and the notes dataset is registered by one.
    std::vector<ccd_doubles::SyncFeatureAdd> adds;
    auto first = adds.end();
    EXPECT_TRUE(EventuallyWithin([&] {
        adds = ccd_doubles::SyncFeatureAdds();
        first = std::find_if(adds.begin(), adds.end(), [&](const auto& a) { return a.datasetId == mm; });
        return adds.end() - first >= 7 &&
               std::any_of(first, adds.end(), [&](const auto& a) { return a.datasetId == notes; });
    }));
    ASSERT_GE(adds.end() - first, 8);
    for (size_t i = 0; i < std::size(rows); i++) {
        const ccd_doubles::SyncFeatureAdd& a = first[static_cast<long>(i)];
        SCOPED_TRACE(rows[i].sub);
        EXPECT_EQ(a.userId, userId_);
        EXPECT_EQ(a.datasetId, mm);
        EXPECT_EQ(a.feature, rows[i].feature);
        EXPECT_EQ(a.category, "metadata");
        EXPECT_EQ(a.type, rows[i].type);
        EXPECT_EQ(a.localDir, mmDir + rows[i].sub);
        EXPECT_EQ(a.serverDir, rows[i].sub);
        EXPECT_EQ(a.howToMatchLocalFile, rows[i].type == SYNC_TYPE_TWO_WAY ? 0u : 1u);
        // No app in foreground: the media features are inactive.
        EXPECT_FALSE(a.active);
    }
    // The notes dataset may be found by another registration than the media one.
    const auto notesAdd = std::find_if(adds.begin(), adds.end(), [&](const auto& a) { return a.datasetId == notes; });
    ASSERT_NE(notesAdd, adds.end());
    const ccd_doubles::SyncFeatureAdd& n = *notesAdd;
    EXPECT_EQ(n.datasetId, notes);
    EXPECT_EQ(n.feature, ccd::SYNC_FEATURE_NOTES);
    EXPECT_EQ(n.category, "notes");
    EXPECT_EQ(n.type, SYNC_TYPE_TWO_WAY);
    EXPECT_EQ(n.localDir, notesDir);
    EXPECT_EQ(n.serverDir, "/sync");
    EXPECT_TRUE(n.active);

    // The watch list is the device list: the service answers with the other device's
    // state, so its status is no longer the default "being refreshed".
    EXPECT_TRUE(EventuallyWithin([&] {
        ccd::DeviceConnectionStatus st;
        DeviceStateCache_GetDeviceConnectionStatus(other.deviceId, &st);
        return !st.updating() && st.state() == ccd::DEVICE_CONNECTION_OFFLINE;
    }));
    EXPECT_EQ(DeviceStateCache_GetLocalDeviceState(), ccd::DEVICE_CONNECTION_ONLINE);
}

TEST_F(UserServicesTest, ADatasetContentNoticeAfterAnotherDevicesCommitReachesTheRegistry) {
    const zqe_cloud_test::Device other = otherDevice();
    const uint64_t ds = addDataset(other, "Shared", vplex::vsDirectory::USER);
    ASSERT_TRUE(connected());
    ASSERT_EQ(CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::ALL), 0);
    ASSERT_EQ(Upload(other, cloud_->Ports().vcs, ds, "photos/a.jpg", "jpeg bytes"), 0);
    EXPECT_TRUE(EventuallyWithin([&] {
        const std::vector<uint64_t> seen = ccd_doubles::RemoteChanges();
        return std::find(seen.begin(), seen.end(), ds) != seen.end();
    }));
}

TEST_F(UserServicesTest, ARejectedLoginFetchesNewCredentialsAtMostOncePerInterval) {
    ASSERT_TRUE(connected());
    const std::string oldBlob = session().ans_login_blob();
    StdoutCapture out;
    // Three refused logins in a row: the first fetches new credentials and restarts the
    // client, the next two come within the interval and are only logged.
    cloud_->InjectFault(zqe_cloud::Fault::Error("ans", "login", 1, 3));
    ANSConn_GoingToSleepCb();
    ANSConn_ResumeFromSleepCb();
    EXPECT_TRUE(EventuallyWithin([] { return ANSConn_GetLocalConnId() >= 2; }));
    std::string text = out.stop();
    EXPECT_EQ(Count(text, "Will ask for new ANS credentials"), 1u);
    EXPECT_GE(Count(text, "We recently tried to get new credentials"), 1u);
    EXPECT_NE(session().ans_login_blob(), oldBlob);

    // Past the interval a rejection fetches again.
    std::this_thread::sleep_for(std::chrono::microseconds(kRefreshInterval + 100 * kUserServicesCloudMs));
    StdoutCapture again;
    cloud_->InjectFault(zqe_cloud::Fault::Error("ans", "login", 1, 1));
    ANSConn_GoingToSleepCb();
    ANSConn_ResumeFromSleepCb();
    EXPECT_TRUE(EventuallyWithin([] { return ANSConn_GetLocalConnId() >= 3; }));
    text = again.stop();
    EXPECT_EQ(Count(text, "Will ask for new ANS credentials"), 1u);
    EXPECT_EQ(Count(text, "We recently tried to get new credentials"), 0u);
}

// The reason of the first sign-out event in `queue`, or -1 when none came.
int LogoutReason(uint64_t queue) {
    ccd::EventsDequeueInput in;
    in.set_queue_handle(queue);
    ccd::EventsDequeueOutput out;
    if (CCDIEventsDequeue(in, out) != 0) return -1;
    for (const ccd::CcdiEvent& e : out.events()) {
        if (e.has_user_logout()) return e.user_logout().reason();
    }
    return -1;
}

TEST_F(UserServicesTest, AnExpiredSessionNoticeSignsTheUserOut) {
    ccd::EventsCreateQueueInput qin;
    ccd::EventsCreateQueueOutput qout;
    ASSERT_EQ(CCDIEventsCreateQueue(qin, qout), 0);
    ASSERT_TRUE(connected());
    EXPECT_GE(cloud_->ExpireSessions(kUser), 1);
    EXPECT_TRUE(EventuallyWithin([&] {
        uint32_t id = 0;
        return Cache_GetActivationIdForSyncUser(&id, true, userId_) != 0;
    }));
    EXPECT_EQ(LogoutReason(qout.queue_handle()), ccd::LOGOUT_REASON_SESSION_INVALID);
}

// The notification connection sleeps while the daemon is in no-sync mode. A run that ends
// so (network activity off here; signed out with the app in the foreground is another way)
// must not leave the next run in the same process without its connection: that run starts
// with no power mode chosen, and its first choice is not a way out of no-sync mode.
TEST_F(UserServicesTest, ARunEndedInNoSyncModeLeavesTheNextRunsConnectionAwake) {
    ASSERT_TRUE(connected());
    ccd::UpdateSyncSettingsInput in;
    in.set_user_id(userId_);
    in.set_enable_network_activity(false);
    ccd::UpdateSyncSettingsOutput out;
    ASSERT_EQ(CCDIUpdateSyncSettings(in, out), 0);
    ASSERT_TRUE(EventuallyWithin([] { return !ANSConn_IsConnected(); })) << "no-sync mode puts it to sleep";

    CCDShutdown();
    CCDWaitForExit();
    started_ = false;
    ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
    started_ = true;
    EXPECT_TRUE(connected()) << "the kept user's connection opens in the new run";
}

TEST_F(UserServicesTest, AnUnlinkNoticeSignsTheUserOutWithTheUnlinkReason) {
    ccd::LinkDeviceInput link;
    link.set_user_id(userId_);
    link.set_device_name("Kim's phone");
    ASSERT_EQ(CCDILinkDevice(link), 0);
    const zqe_cloud_test::Device other = otherDevice();
    ccd::EventsCreateQueueInput qin;
    ccd::EventsCreateQueueOutput qout;
    ASSERT_EQ(CCDIEventsCreateQueue(qin, qout), 0);
    ASSERT_TRUE(connected());
    // The other device unlinks this one: the notice carries the unlink detail.
    vplex::vsDirectory::UnlinkDeviceInput in;
    *in.mutable_session() = Session(other);
    in.set_userid(userId_);
    in.set_deviceid(VirtualDevice_GetDeviceId());
    vplex::vsDirectory::UnlinkDeviceOutput out;
    ASSERT_EQ(VPLVsDirectory_UnlinkDevice(vsds_, zqe_cloud_test::kTimeout, in, &out), 0);
    EXPECT_TRUE(EventuallyWithin([&] {
        uint32_t id = 0;
        return Cache_GetActivationIdForSyncUser(&id, true, userId_) != 0;
    }));
    EXPECT_EQ(LogoutReason(qout.queue_handle()), ccd::LOGOUT_REASON_DEVICE_UNLINKED);
}

TEST_F(UserServicesTest, TransportCredentialsAreFetchedOnceThenServedFromTheSession) {
    const zqe_cloud_test::Device other = otherDevice();
    std::unique_ptr<Ts2::LocalInfo> li =
        LocalInfoCcd_Create(userId_, VirtualDevice_GetDeviceId(), session().instance_id());
    ASSERT_NE(li, nullptr);
    std::string relayKey, relayBlob, serverKey, peerKey, peerBlob;
    ASSERT_EQ(li->GetPxdSessionKey(relayKey, relayBlob), 0);
    ASSERT_EQ(li->GetCcdServerKey(serverKey), 0);
    ASSERT_EQ(li->GetCcdSessionKey(userId_, other.deviceId, 0, peerKey, peerBlob), 0);
    EXPECT_FALSE(relayKey.empty());
    EXPECT_FALSE(relayBlob.empty());
    EXPECT_FALSE(serverKey.empty());
    EXPECT_FALSE(peerBlob.empty());
    const ccd::UserSession stored = session();
    EXPECT_EQ(stored.pxd_session_key(), relayKey);
    EXPECT_EQ(stored.pxd_login_blob(), relayBlob);
    EXPECT_EQ(stored.ccd_server_key(), serverKey);
    ASSERT_EQ(stored.ccd_creds_size(), 1);
    EXPECT_EQ(stored.ccd_creds(0).ccd_svr_device_id(), other.deviceId);

    // The identity service refuses everything now: the reads are answered from the
    // session, so nothing is asked of it.
    cloud_->InjectFault(zqe_cloud::Fault::Error("ias", "GetSessionKey", 2202, 2));
    cloud_->InjectFault(zqe_cloud::Fault::Error("ias", "GetServerKey", 2202, 2));
    std::string k, b;
    EXPECT_EQ(li->GetPxdSessionKey(k, b), 0);
    EXPECT_EQ(k, relayKey);
    EXPECT_EQ(b, relayBlob);
    EXPECT_EQ(li->GetCcdSessionKey(userId_, other.deviceId, 0, k, b), 0);
    EXPECT_EQ(k, peerKey);
    // Another instance of the same daemon is another credential: fetched, and refused.
    EXPECT_EQ(li->GetCcdSessionKey(userId_, other.deviceId, 7, k, b), CCD_ERROR_SERVICE_SESSION_INVALID);
    EXPECT_EQ(k, peerKey);  // left alone on failure

    // A dropped server key is fetched again on the next read; both tries fail here.
    EXPECT_EQ(li->ResetCcdServerKey(), 0);
    EXPECT_FALSE(session().has_ccd_server_key());
    std::string refetched = "kept";
    EXPECT_EQ(li->GetCcdServerKey(refetched), CCD_ERROR_SERVICE_SESSION_INVALID);
    EXPECT_EQ(refetched, "kept");
    // The faults are used up: the next read fetches a key and stores it.
    EXPECT_EQ(li->GetCcdServerKey(refetched), 0);
    EXPECT_EQ(session().ccd_server_key(), refetched);
}

TEST_F(UserServicesTest, StoredCredentialsAreReadFromManyThreadsAtOnce) {
    // The transport's link helpers read them at the same time (a direct and a relay
    // attempt to one peer); under the shared read hold nothing of the record changes.
    const zqe_cloud_test::Device other = otherDevice();
    std::unique_ptr<Ts2::LocalInfo> li =
        LocalInfoCcd_Create(userId_, VirtualDevice_GetDeviceId(), session().instance_id());
    ASSERT_NE(li, nullptr);
    std::string relayKey, relayBlob, serverKey, peerKey, peerBlob;
    ASSERT_EQ(li->GetPxdSessionKey(relayKey, relayBlob), 0);
    ASSERT_EQ(li->GetCcdServerKey(serverKey), 0);
    ASSERT_EQ(li->GetCcdSessionKey(userId_, other.deviceId, 0, peerKey, peerBlob), 0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::string k, b;
                const int rc = t % 2 == 0 ? li->GetPxdSessionKey(k, b)
                                          : li->GetCcdSessionKey(userId_, other.deviceId, 0, k, b);
                if (rc != 0 || k != (t % 2 == 0 ? relayKey : peerKey)) wrong++;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(UserServicesTest, EachKindOfCredentialCanBeDroppedThreeTimesPerObject) {
    const zqe_cloud_test::Device other = otherDevice();
    std::unique_ptr<Ts2::LocalInfo> li =
        LocalInfoCcd_Create(userId_, VirtualDevice_GetDeviceId(), session().instance_id());
    ASSERT_NE(li, nullptr);
    struct Kind {
        const char* name;
        std::function<int()> read;
        std::function<int()> drop;
        std::function<bool(const ccd::UserSession&)> stored;
    } kinds[] = {
        {"server key", [&] { std::string k; return li->GetCcdServerKey(k); }, [&] { return li->ResetCcdServerKey(); },
         [](const ccd::UserSession& s) { return s.has_ccd_server_key(); }},
        {"relay key", [&] { std::string k, b; return li->GetPxdSessionKey(k, b); },
         [&] { return li->ResetPxdSessionKey(); },
         [](const ccd::UserSession& s) { return s.has_pxd_session_key() && s.has_pxd_login_blob(); }},
        {"device-to-device key",
         [&] { std::string k, b; return li->GetCcdSessionKey(userId_, other.deviceId, 0, k, b); },
         [&] { return li->ResetCcdSessionKey(userId_, other.deviceId, 0); },
         [](const ccd::UserSession& s) { return s.ccd_creds_size() == 1; }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(kind.read(), 0);
            ASSERT_TRUE(kind.stored(session()));
            EXPECT_EQ(kind.drop(), 0);
            EXPECT_FALSE(kind.stored(session()));
        }
        ASSERT_EQ(kind.read(), 0);
        EXPECT_EQ(kind.drop(), TS_ERR_INVALID);
        EXPECT_TRUE(kind.stored(session()));  // the limit leaves the stored credential alone
    }
    // A new object (a new activation) starts counting again.
    std::unique_ptr<Ts2::LocalInfo> fresh =
        LocalInfoCcd_Create(userId_, VirtualDevice_GetDeviceId(), session().instance_id());
    EXPECT_EQ(fresh->ResetCcdServerKey(), 0);
    // A drop of a device-to-device credential that is not stored changes nothing.
    EXPECT_EQ(fresh->ResetCcdSessionKey(userId_, other.deviceId, 99), 0);
    EXPECT_EQ(session().ccd_creds_size(), 1);
}

TEST_F(UserServicesTest, TheLocalInformationNamesServersAndAuthorisesOnlyTheUsersDevices) {
    const zqe_cloud_test::Device other = otherDevice();
    ASSERT_EQ(CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::ALL), 0);
    std::unique_ptr<Ts2::LocalInfo> li =
        LocalInfoCcd_Create(userId_, VirtualDevice_GetDeviceId(), session().instance_id());
    EXPECT_EQ(li->GetPxdServerName(), "pxd-c1." + cloud_->Domain());
    EXPECT_EQ(li->GetAnsServerName(), "ans-c1." + cloud_->Domain());
    EXPECT_EQ(li->GetLocalProtocolVersion(), 0x301);
    EXPECT_EQ(li->GetDeviceCcdProtocolVersion(VirtualDevice_GetDeviceId()), 4);
    EXPECT_TRUE(li->HasDeviceCcdProtocolVersion(VirtualDevice_GetDeviceId()));
    // The other device was linked just now: the cache may still count itself up to date
    // until the notification of the link has reached it, and then it fetches the list.
    EXPECT_TRUE(EventuallyWithin([&] {
        return CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::ALL) == 0 &&
               li->HasDeviceCcdProtocolVersion(other.deviceId);
    }));
    EXPECT_FALSE(li->HasDeviceCcdProtocolVersion(other.deviceId + 1000));
    // No storage route for a device that is not a storage node.
    VPLNet_addr_t addr = 0;
    uint16_t port = 0;
    EXPECT_EQ(li->GetServerTcpDinAddrPort(userId_, other.deviceId, 0, addr, port), CCD_ERROR_NOT_FOUND);
    EXPECT_EQ(port, 0);
    // A user that is not signed in has no cluster id yet: the names stay empty.
    std::unique_ptr<Ts2::LocalInfo> stranger = LocalInfoCcd_Create(userId_ + 1, 5, 0);
    EXPECT_EQ(stranger->GetPxdServerName(), "");
    EXPECT_EQ(stranger->GetDeviceCcdProtocolVersion(5), CCD_ERROR_NOT_SIGNED_IN);
}

void RecordIncoming(const char* payload, uint32_t size, void* context) {
    static_cast<std::string*>(context)->assign(payload, size);
}

TEST_F(UserServicesTest, TheServerNameLookupNeverHoldsItsMutexWhileWaitingForTheCacheLock) {
    std::unique_ptr<Ts2::LocalInfo> li =
        LocalInfoCcd_Create(userId_, VirtualDevice_GetDeviceId(), session().instance_id());
    std::string seen;
    li->SetAnsNotifyIncomingClientCallback(RecordIncoming, &seen);
    CacheAutoLock held;
    ASSERT_EQ(held.LockForWrite(), 0);
    // The name lookup waits for the cache lock on its own thread ...
    std::atomic<int> lookup{0};
    auto name = std::async(std::launch::async, [&] {
        lookup = zqe_test::CurrentThreadId();
        return li->GetPxdServerName();
    });
    ASSERT_TRUE(EventuallyWithin([&] {
        return name.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               (lookup != 0 && zqe_test::ThreadWaitsOnALock(lookup));
    }));
    // ... while the incoming-client path, entered with the cache lock held, takes the
    // object's mutex: it must not wait for the lookup.
    auto incoming = std::async(std::launch::async, [&] { return li->AnsNotifyIncomingClient("hello", 5); });
    const bool done = incoming.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    held.UnlockNow();
    EXPECT_TRUE(done);
    EXPECT_EQ(name.get(), "pxd-c1." + cloud_->Domain());
    EXPECT_EQ(incoming.get(), 0);
    EXPECT_EQ(seen, "hello");
}

// Sync registration straight on the signed-in user's record, with datasets placed in the
// cache by the test.
class SyncRegistrationTest : public UserServicesTest {
protected:
    void TearDown() override {
        __ccdConfig.mediaMetadataThumbVirtDownload = 1;
        UserServicesTest::TearDown();
    }
    static void setDatasets(CachePlayer& p, bool mm, bool notes, const char* mmName = "Media MetaData VCS") {
        p.details().clear_datasets();
        auto add = [&](uint64_t id, const char* name) {
            vplex::vsDirectory::DatasetDetail* d = p.details().add_datasets()->mutable_details();
            d->set_datasetid(id);
            d->set_datasetname(name);
            d->set_datasettype(vplex::vsDirectory::USER_CONTENT_METADATA);
        };
        add(kOther, "Media MetaData VCS x");
        if (mm) add(kMm, mmName);
        if (notes) add(kNotes, "Notes");
    }
    // The features registered by one cache_registerSyncConfigs call, with their types.
    std::vector<std::pair<ccd::SyncFeature_t, SyncType>> registered(CachePlayer& p) {
        ccd_doubles::Reset();
        cache_registerSyncConfigs(p);
        std::vector<std::pair<ccd::SyncFeature_t, SyncType>> out;
        for (const auto& a : ccd_doubles::SyncFeatureAdds()) out.emplace_back(a.feature, a.type);
        return out;
    }
    static constexpr uint64_t kMm = 501, kNotes = 502, kOther = 503;
};

using FT = std::vector<std::pair<ccd::SyncFeature_t, SyncType>>;
constexpr SyncType kDown = SYNC_TYPE_ONE_WAY_DOWNLOAD;

TEST_F(SyncRegistrationTest, WhatIsRegisteredFollowsTheDatasetsAndTheThumbnailState) {
    withUser([&](CachePlayer& p) {
        p.details().set_enable_notes_sync(true);
        p.details().set_notes_sync_path(app_.path() + "/notes");
        // No media-metadata dataset: only the notes feature.
        setDatasets(p, false, true);
        EXPECT_EQ(registered(p), (FT{{ccd::SYNC_FEATURE_NOTES, SYNC_TYPE_TWO_WAY}}));
        EXPECT_EQ(privUpdateSyncConfigPriorities(p), CCD_ERROR_DATASET_NOT_FOUND);
        // The shorter name the app uses is the same dataset; notes switched off.
        p.details().set_enable_notes_sync(false);
        setDatasets(p, true, true, "Media MetaData");
        const FT all{{ccd::SYNC_FEATURE_PHOTO_METADATA, kDown},  {ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, kDown},
                     {ccd::SYNC_FEATURE_MUSIC_METADATA, kDown},  {ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, kDown},
                     {ccd::SYNC_FEATURE_VIDEO_METADATA, kDown},  {ccd::SYNC_FEATURE_VIDEO_THUMBNAILS, kDown},
                     {ccd::SYNC_FEATURE_PLAYLISTS, SYNC_TYPE_TWO_WAY}};
        EXPECT_EQ(registered(p), all);
        for (const auto& a : ccd_doubles::SyncFeatureAdds()) EXPECT_EQ(a.datasetId, kMm);
        EXPECT_EQ(privUpdateSyncConfigPriorities(p), 0);

        // Photo thumbnails switched off: metadata only with virtual thumbnails, else none.
        p.details().add_mm_thumb_sync_disabled_types(ccd::SYNC_FEATURE_PHOTO_THUMBNAILS);
        FT virt = all;
        virt[1].second = SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC;
        EXPECT_EQ(registered(p), virt);
        __ccdConfig.mediaMetadataThumbVirtDownload = 0;
        FT none = all;
        none.erase(none.begin() + 1);
        EXPECT_EQ(registered(p), none);
        p.details().clear_mm_thumb_sync_disabled_types();

        // A migration copying thumbnails: the thumbnail features wait for its delete phase,
        // from which they run against the new folder.
        const std::string dest = app_.path() + "/thumbs";
        p.details().mutable_migrate_mm_thumb_download_path()->set_mm_thumb_dest_dir(dest);
        EXPECT_EQ(registered(p), (FT{{ccd::SYNC_FEATURE_PHOTO_METADATA, kDown},
                                     {ccd::SYNC_FEATURE_MUSIC_METADATA, kDown},
                                     {ccd::SYNC_FEATURE_VIDEO_METADATA, kDown},
                                     {ccd::SYNC_FEATURE_PLAYLISTS, SYNC_TYPE_TWO_WAY}}));
        p.details().mutable_migrate_mm_thumb_download_path()->set_mm_delete_phase(true);
        p.details().set_mm_thumb_download_path(dest);
        EXPECT_EQ(registered(p), all);
        const auto adds = ccd_doubles::SyncFeatureAdds();
        EXPECT_EQ(adds[1].localDir, dest + "/ph/t");
        EXPECT_NE(adds[0].localDir, dest + "/ph/i");
    });
}

TEST_F(SyncRegistrationTest, TheForegroundAppDecidesWhichMediaFeaturesRun) {
    const struct {
        int32_t app;
        std::vector<ccd::SyncFeature_t> active;
    } cases[] = {
        {ccd::CCD_APP_DEFAULT, {}},
        {ccd::CCD_APP_PHOTO, {ccd::SYNC_FEATURE_PHOTO_METADATA, ccd::SYNC_FEATURE_PHOTO_THUMBNAILS}},
        {ccd::CCD_APP_MUSIC,
         {ccd::SYNC_FEATURE_MUSIC_METADATA, ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, ccd::SYNC_FEATURE_PLAYLISTS}},
        {ccd::CCD_APP_VIDEO, {ccd::SYNC_FEATURE_VIDEO_METADATA, ccd::SYNC_FEATURE_VIDEO_THUMBNAILS}},
        {ccd::CCD_APP_MUSIC_AND_VIDEO,
         {ccd::SYNC_FEATURE_MUSIC_METADATA, ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, ccd::SYNC_FEATURE_VIDEO_METADATA,
          ccd::SYNC_FEATURE_VIDEO_THUMBNAILS, ccd::SYNC_FEATURE_PLAYLISTS}},
        {ccd::CCD_APP_ALL_MEDIA,
         {ccd::SYNC_FEATURE_PHOTO_METADATA, ccd::SYNC_FEATURE_PHOTO_THUMBNAILS, ccd::SYNC_FEATURE_MUSIC_METADATA,
          ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, ccd::SYNC_FEATURE_VIDEO_METADATA, ccd::SYNC_FEATURE_VIDEO_THUMBNAILS,
          ccd::SYNC_FEATURE_PLAYLISTS}},
    };
    withUser([&](CachePlayer& p) {
        p.details().set_enable_notes_sync(true);
        p.details().set_notes_sync_path(app_.path() + "/notes");
        setDatasets(p, true, true);
        const int32_t saved = __cache().foregroundAppType;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.app);
            __cache().foregroundAppType = c.app;
            registered(p);
            std::vector<ccd::SyncFeature_t> active;
            bool notesActive = false;
            for (const auto& a : ccd_doubles::SyncFeatureAdds()) {
                if (a.feature == ccd::SYNC_FEATURE_NOTES) {
                    notesActive = a.active;
                } else if (a.active) {
                    active.push_back(a.feature);
                }
            }
            EXPECT_EQ(active, c.active);
            EXPECT_TRUE(notesActive);
        }
        __cache().foregroundAppType = saved;
    });
}

TEST_F(SyncRegistrationTest, TheThumbnailSettingsAreConvertedOnce) {
    withUser([&](CachePlayer& p) {
        p.details().clear_mm_thumb_sync_converted();
        p.details().add_mm_thumb_sync_disabled_types(ccd::SYNC_FEATURE_PHOTO_THUMBNAILS);
        cache_convertCacheState(p);
        EXPECT_TRUE(p.details().mm_thumb_sync_converted());
        EXPECT_EQ(p.details().mm_thumb_sync_disabled_types_size(), 0);
        // Converted: a later switch-off stays.
        p.details().add_mm_thumb_sync_disabled_types(ccd::SYNC_FEATURE_MUSIC_THUMBNAILS);
        cache_convertCacheState(p);
        EXPECT_EQ(p.details().mm_thumb_sync_disabled_types_size(), 1);
    });
    // Written to the record both times.
    ccd::CachedUserSummary summary;
    ccd::CachedUserDetails details;
    ASSERT_EQ(readCachedUserData(userId_, &summary, &details), 0);
    EXPECT_TRUE(details.mm_thumb_sync_converted());
    EXPECT_EQ(details.mm_thumb_sync_disabled_types_size(), 1);
}

TEST_F(SyncRegistrationTest, ThePhotoStreamWatcherStartsWithTheCameraFolders) {
    const std::string camera = app_.path() + "/DCIM";
    withUser([&](CachePlayer& p) {
        int32_t index = -1;
        ASSERT_EQ(p.add_camera_upload_dir(camera, &index), 0);
        ASSERT_EQ(p.details().camera_upload_dirs_size(), 1);
        p.details().mutable_camera_upload_dirs(0)->set_never_init(true);
        p.set_enable_camera_roll_trigger(true);
        // The folder cannot be added: never_init stays, the trigger is still handled.
        ccd_doubles::Reset();
        ccd_doubles::SetResult("Photrail_AddMonitorDir", CCD_ERROR_PARAMETER);
        EXPECT_EQ(requestPhotrailInit(p), 0);
        EXPECT_TRUE(p.details().camera_upload_dirs(0).never_init());
        EXPECT_FALSE(p.details().enable_camera_roll_trigger());
        EXPECT_EQ(ccd_doubles::CallsAmong({"Photrail_Init", "Photrail_AddMonitorDir", "Photrail_Enable"}),
                  (std::vector<std::string>{"Photrail_Init", "Photrail_AddMonitorDir", "Photrail_Enable"}));
        // Added: never_init is cleared.
        ccd_doubles::Reset();
        EXPECT_EQ(requestPhotrailInit(p), 0);
        EXPECT_FALSE(p.details().camera_upload_dirs(0).never_init());
        // A watcher that runs already is left alone.
        ccd_doubles::Reset();
        ccd_doubles::SetResult("Photrail_Init", CCD_ERROR_ALREADY_INIT);
        EXPECT_EQ(requestPhotrailInit(p), 0);
        EXPECT_TRUE(ccd_doubles::CallsAmong({"Photrail_AddMonitorDir"}).empty());
        // A refused upload switch keeps the trigger for the next start and is returned.
        ccd_doubles::Reset();
        p.set_enable_camera_roll_trigger(true);
        ccd_doubles::SetResult("Photrail_Enable", CCD_ERROR_NOT_INIT);
        EXPECT_EQ(requestPhotrailInit(p), CCD_ERROR_NOT_INIT);
        EXPECT_TRUE(p.details().enable_camera_roll_trigger());
    });
}

TEST_F(UserServicesTest, ACredentialFetchedWhileTheUserSignsOutIsNotStored) {
    std::unique_ptr<Ts2::LocalInfo> li =
        LocalInfoCcd_Create(userId_, VirtualDevice_GetDeviceId(), session().instance_id());
    cloud_->InjectFault(zqe_cloud::Fault::Delay("ias", "GetServerKey", 400, 2));
    auto read = std::async(std::launch::async, [&] {
        std::string key;
        return li->GetCcdServerKey(key);
    });
    // The fetch has reached the identity service, which holds its answer back.
    ASSERT_TRUE(EventuallyWithin([&] { return cloud_->FaultsTaken("ias", "GetServerKey") >= 1; }));
    ccd::LogoutInput logout;
    logout.set_local_user_id(userId_);
    ASSERT_EQ(CCDILogout(logout), 0);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), CCD_ERROR_NOT_SIGNED_IN);
    ccd::CachedUserSummary summary;
    ccd::CachedUserDetails details;
    if (readCachedUserData(userId_, &summary, &details) == 0) {
        EXPECT_FALSE(details.session().has_ccd_server_key());
    }
}

TEST_F(SyncRegistrationTest, ClearingAFeaturesCacheDeletesOnlyItsDownloadFolder) {
    char buf[1024];
    CCDStorage_MakeUserMmDirPath(sizeof(buf), buf, userId_);
    const std::string mm = buf;
    const std::string thumbs = app_.path() + "/thumbs";
    namespace fs = std::filesystem;
    for (const std::string& d : {mm + "/ph/t", mm + "/ph/i", mm + "/playlists", thumbs + "/ph/t"}) {
        fs::create_directories(d);
        ASSERT_TRUE(zqe_test::WriteFile(d + "/x.jpg", "x"));
    }
    withUser([&](CachePlayer& p) {
        cache_clearMMCacheByType(p, ccd::SYNC_FEATURE_PLAYLISTS);  // two-way: refused
        EXPECT_TRUE(fs::exists(mm + "/playlists/x.jpg"));
        cache_clearMMCacheByType(p, ccd::SYNC_FEATURE_PHOTO_THUMBNAILS);
        EXPECT_FALSE(fs::exists(mm + "/ph/t"));
        EXPECT_TRUE(fs::exists(mm + "/ph/i/x.jpg"));
        p.details().set_mm_thumb_download_path(thumbs);
        cache_clearMMCacheByType(p, ccd::SYNC_FEATURE_PHOTO_THUMBNAILS);
        EXPECT_FALSE(fs::exists(thumbs + "/ph/t"));
        EXPECT_TRUE(fs::exists(mm + "/ph/i/x.jpg"));
    });
}

TEST_F(SyncRegistrationTest, TheMigrationStateAndTheMediaMetadataDatasetInTheRecord) {
    const std::string dest = app_.path() + "/thumbs";
    uint64_t id = 1;
    EXPECT_EQ(GetMediaMetadataDatasetByUserId(userId_, &id), CCD_ERROR_DATASET_NOT_FOUND);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(GetMediaMetadataDatasetByUserId(userId_ + 1, &id), CCD_ERROR_NOT_SIGNED_IN);
    withUser([&](CachePlayer& p) {
        setDatasets(p, true, false);
        p.details().mutable_migrate_mm_thumb_download_path()->set_mm_thumb_dest_dir(dest);
    });
    EXPECT_EQ(GetMediaMetadataDatasetByUserId(userId_, &id), 0);
    EXPECT_EQ(id, kMm);
    EXPECT_EQ(Cache_SetThumbnailMigrateDeletePhase(activationId_ + 1), CCD_ERROR_NOT_SIGNED_IN);
    ASSERT_EQ(Cache_SetThumbnailMigrateDeletePhase(activationId_), 0);
    ccd::CachedUserSummary summary;
    ccd::CachedUserDetails details;
    ASSERT_EQ(readCachedUserData(userId_, &summary, &details), 0);
    EXPECT_EQ(details.mm_thumb_download_path(), dest);
    EXPECT_TRUE(details.migrate_mm_thumb_download_path().mm_delete_phase());
    ASSERT_EQ(Cache_ClearThumbnailMigrate(activationId_), 0);
    ASSERT_EQ(readCachedUserData(userId_, &summary, &details), 0);
    EXPECT_FALSE(details.has_migrate_mm_thumb_download_path());
    EXPECT_EQ(details.mm_thumb_download_path(), dest);
}

TEST(SyncOnceFeatures, ByAppType) {
    using F = std::vector<std::pair<ccd::SyncFeature_t, bool>>;
    auto features = [](int32_t appType) {
        F out{{ccd::SYNC_FEATURE_NOTES, true}};  // emptied first
        cache_getSyncOnceFeatures(appType, &out);
        return out;
    };
    EXPECT_TRUE(features(ccd::CCD_APP_DEFAULT).empty());
    EXPECT_EQ(features(ccd::CCD_APP_MUSIC),
              (F{{ccd::SYNC_FEATURE_MUSIC_METADATA, false}, {ccd::SYNC_FEATURE_MUSIC_THUMBNAILS, false},
                 {ccd::SYNC_FEATURE_METADATA_MUSIC_INDEX_UPLOAD, true},
                 {ccd::SYNC_FEATURE_METADATA_MUSIC_THUMB_UPLOAD, true}, {ccd::SYNC_FEATURE_PLAYLISTS, true}}));
    const F all = features(ccd::CCD_APP_ALL_MEDIA);
    EXPECT_EQ(all.size(), 15u);
    EXPECT_EQ(all[4], (std::pair<ccd::SyncFeature_t, bool>{ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES, false}));
    EXPECT_EQ(all[5], (std::pair<ccd::SyncFeature_t, bool>{ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES, false}));
    EXPECT_EQ(all.back().first, ccd::SYNC_FEATURE_PLAYLISTS);
}

TEST_F(UserServicesTest, ADevicesDirectRouteComesFromTheUsersStorageAndTheInternalOneWins) {
    constexpr uint64_t kNode = 0xABCDEF;
    using namespace vplex::vsDirectory;
    // The refresh the login asks for is over before the records are placed.
    ASSERT_TRUE(connected());
    ASSERT_EQ(CacheMonitor_UpdateIfNeeded(activationId_, CachedUserDataFlags::ALL), 0);
    withUser([&](CachePlayer& p) {
        UserStorage* us = p.details().add_cached_user_storage();
        us->set_storageclusterid(kNode);
        us->set_usagelimit(0);
        auto route = [&](RouteType type, const char* server, int vistelPort) {
            StorageAccess* a = us->add_storageaccess();
            a->set_routetype(type);
            a->set_protocol(VS);
            a->set_server(server);
            StorageAccessPort* other = a->add_ports();
            other->set_porttype(PORT_VISTEL_SECURE);
            other->set_port(1);
            StorageAccessPort* v = a->add_ports();
            v->set_porttype(PORT_VISTEL);
            v->set_port(vistelPort);
        };
        route(PROXY, "127.0.0.9", 9000);
        route(DIRECT_EXTERNAL, "127.0.0.2", 2000);
        route(DIRECT_INTERNAL, "127.0.0.3", 3000);
        route(DIRECT_EXTERNAL, "127.0.0.4", 4000);
    });
    std::unique_ptr<Ts2::LocalInfo> li =
        LocalInfoCcd_Create(userId_, VirtualDevice_GetDeviceId(), session().instance_id());
    VPLNet_addr_t addr = 0;
    uint16_t port = 0;
    ASSERT_EQ(li->GetServerTcpDinAddrPort(userId_, kNode, 0, addr, port), 0);
    EXPECT_EQ(port, 3000);
    EXPECT_EQ(addr, VPLNet_ResolveAddress("127.0.0.3"));
}

}  // namespace
