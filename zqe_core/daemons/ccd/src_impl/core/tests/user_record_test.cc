// The signed-in user's record, activation and deactivation, the power mode, the device
// credentials' load rules and the CCDI system operations, with the neighbour modules as
// recording doubles and no cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "DeviceStateCache.hpp"
#include "EventManagerPb.hpp"
#include "cache.hpp"
#include "cache_power.hpp"
#include "cache_session.hpp"
#include "cache_ts_cred.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "ccdi.hpp"
#include "device_credential_store.hpp"
#include "pin_manager.hpp"
#include "query.hpp"
#include "ts2_local_info.h"
#include "virtual_device.hpp"
#include "vpl_error.h"
#include "vpl_plat.h"
#include "file_utils.h"
#include "vplex_shared_credential.h"
#include "vplex_shared_object.h"

namespace {

using ccdtest::Summary;
using ccdtest::UserDataBytes;
using ccdtest::Varint;
using ccdtest::WriteBytes;

constexpr uint64_t kUserRecordUser = 0x42;
// The length is passed because the first byte is zero: built from a plain C string the constant
// would be empty. The eight bytes hold the id high byte first: 0x30 * 256 + 0x39 = 12345, the
// number the tests expect back from VirtualDevice_GetDeviceId.
const std::string kUserRecordDeviceId12345("\0\0\0\0\0\0\x30\x39", 8);

// Fixture for tests that drive the cache against real files under root(). It prepares an event
// queue and helpers, but no user: a test calls startSignedIn, or writes its own files and calls
// Cache_Init, since the files have to be in place before the cache reads them.
class UserRecordTest : public ccdtest::CoreTest {
protected:
    // The queue exists before a test can start a user, so it also collects what the activation
    // reports. Tests that look at a later step empty it first with events().
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(EventManagerPb_Init(), 0);
        ASSERT_EQ(EventManagerPb_CreateQueue(&queue_), 0);
    }
    // The cache quits first, while the event manager is still up, because quitting deactivates a
    // user who is still signed in. The home directory and the file reader are process-wide
    // settings; left in place, a failing reader would reach the next test. This also runs after
    // tests that did no Cache_Init or have already quit.
    void TearDown() override {
        Cache_Quit();
        EventManagerPb_Quit();
        VPL_SetAppHomeDirectory(nullptr);
        VirtualDevice_SetFileReaderForTest(nullptr);
        CoreTest::TearDown();
    }
    // Writes a complete, loadable set of device credentials. Tests for damaged files call this
    // first and then overwrite a single file, so that one defect is what the load meets.
    void writeDeviceFiles() {
        WriteBytes(root() + "/device/deviceId", kUserRecordDeviceId12345);
        WriteBytes(root() + "/device/dev_cred_clear", "clear");
        WriteBytes(root() + "/device/dev_cred_secret", "secret");
    }
    // A signed-in user on disk and the device credentials loaded; Cache_Init activates.
    void startSignedIn(ccd::CachedUserDetails details = ccdtest::SignedInDetails()) {
        writeDeviceFiles();
        // Success is any result from zero up, so the check is for a non-negative value and not for
        // 0.
        ASSERT_GE(VirtualDevice_LoadCredentials(), 0);
        WriteBytes(userDir(kUserRecordUser) + "/userdata.bin",
                   UserDataBytes(1, Summary(kUserRecordUser, "fay"), details));
        // This state names the user whom Cache_Init activates. With userdata.bin alone the record
        // would be on disk but nobody would be signed in, which
        // ARecordWithoutSessionIsNotActivated makes use of.
        ccd::CCDMainState s;
        s.set_logged_in_user(kUserRecordUser);
        // main.bin is the varint 1 followed by the serialized state. The partial form serializes
        // without checking that required fields are set.
        WriteBytes(root() + "/cache/main.bin", Varint(1) + s.SerializePartialAsString());
        ASSERT_EQ(Cache_Init(), 0);
        ASSERT_NE(activationId(), 0u);
    }
    // Returns 0 when no user is active, because id keeps its initial value if the call fills in
    // nothing. Power-mode tests hand the result to Cache_UpdatePowerMode.
    uint32_t activationId() {
        uint32_t id = 0;
        Cache_GetActivationIdForSyncUser(&id, false, 0);
        return id;
    }
    // Fetching takes the events out of the queue. A bare events() call therefore discards what
    // earlier steps reported, and the next call shows just what came after it.
    std::vector<ccd::CcdiEvent> events() {
        google::protobuf::RepeatedPtrField<ccd::CcdiEvent> out;
        EventManagerPb_GetEvents(queue_, 0, 0, &out);
        return {out.begin(), out.end()};
    }
    // Keeps the power-mode changes in the order they were queued. Since events() empties the
    // queue, events of other kinds are dropped as well and cannot be looked at afterwards.
    std::vector<ccd::PowerMode_t> powerEvents() {
        std::vector<ccd::PowerMode_t> modes;
        for (const auto& e : events()) {
            if (e.has_power_mode_change()) modes.push_back(e.power_mode_change().power_mode());
        }
        return modes;
    }
    // cache_getPowerMode is read under the cache lock, which l gives up on return. The lock check
    // is an EXPECT because the ASSERT macros work only in functions returning void.
    ccd::PowerMode_t powerMode() {
        CacheAutoLock l;
        EXPECT_EQ(l.LockForRead(), 0);
        return cache_getPowerMode();
    }
    // The sign-out without the daemon's logout gate (whose state earlier tests of the
    // process may have left at "shutting down").
    void signOut(ccd::LogoutReason_t reason) {
        // Carries what the clean-up needs out of the locked block, as the player must not be
        // touched once the lock is gone.
        LogoutInfo info;
        {
            // The inner block ends the write hold before the clean-up below. The clean-up stops
            // the stream service and waits for threads that query the cache; with the lock still
            // held, those threads could not finish.
            CacheAutoLock l;
            ASSERT_EQ(l.LockForWrite(), 0);
            CachePlayer* p = cache_getUserByPlayerIndex(0);
            ASSERT_NE(p, nullptr);
            privLogoutLocal(*p, &info, reason);
        }
        privCleanupAfterLogoutIfNeeded(info);
    }
    // Runs f on the player in slot 0 under the write lock, and fails the test if that slot is
    // empty. Lambdas that use ASSERT macros must return void, and a failed ASSERT ends just the
    // lambda, so the lock is still released here.
    template <typename F>
    void withPlayer(F f) {
        CacheAutoLock l;
        ASSERT_EQ(l.LockForWrite(), 0);
        CachePlayer* p = cache_getUserByPlayerIndex(0);
        ASSERT_NE(p, nullptr);
        f(*p);
    }

    // Handle of the queue made in SetUp; events() reads from it.
    uint64_t queue_ = 0;
};

// ---------------------------------------------------------------------------------------
// Activation

TEST_F(UserRecordTest, ActivationStartsTheServicesInOrderAndEachActivationHasItsOwnId) {
    startSignedIn();
    // CallsAmong returns the recorded calls that are in the given list, in the order they were
    // made. Comparing whole vectors checks the order and also that no listed service was started
    // twice.
    EXPECT_EQ(ccd_doubles::CallsAmong({"ANSConn_Start", "LocalInfoCcd_Create", "HttpService::Start", "SyncDown_Start",
                                       "SyncUp_Start", "ADO_Enable_DocTarnwell", "DocSyncDown_Start", "StatMgr_Start",
                                       "McaThumbResumeMigrate"}),
              (std::vector<std::string>{"ANSConn_Start", "LocalInfoCcd_Create", "HttpService::Start",
                                        "SyncDown_Start", "SyncUp_Start", "ADO_Enable_DocTarnwell",
                                        "DocSyncDown_Start", "StatMgr_Start", "McaThumbResumeMigrate"}));
    withPlayer([](CachePlayer& p) {
        EXPECT_NE(p.localInfo(), nullptr);
        EXPECT_TRUE(p.streamService().IsStarted());
        // Right after activation no part of the record counts as refreshed yet.
        EXPECT_EQ(p.upToDate, CachedUserDataFlags::NONE);
    });
    const uint32_t first = activationId();
    // Quit and Init activate the same user again from the files on disk, so the differing id comes
    // from the new activation and not from another user.
    Cache_Quit();
    ASSERT_EQ(Cache_Init(), 0);
    EXPECT_NE(activationId(), first);
    EXPECT_NE(activationId(), 0u);
}

TEST_F(UserRecordTest, ARecordWithoutSessionIsNotActivated) {
    writeDeviceFiles();
    ASSERT_GE(VirtualDevice_LoadCredentials(), 0);
    ccd::CachedUserDetails d = ccdtest::SignedInDetails();
    // A session handle of 0 stands for a record without a session; the rest of the record is that
    // of a signed-in user.
    d.mutable_session()->set_session_handle(0);
    WriteBytes(userDir(kUserRecordUser) + "/userdata.bin", UserDataBytes(1, Summary(kUserRecordUser, "fay"), d));
    // No main.bin was written, so Cache_Init finds nobody to activate and still succeeds. The
    // refusal can then be seen directly from cache_activateUser.
    ASSERT_EQ(Cache_Init(), 0);
    CacheAutoLock l;
    ASSERT_EQ(l.LockForWrite(), 0);
    EXPECT_EQ(cache_activateUser(0, kUserRecordUser), CCD_ERROR_NOT_SIGNED_IN);
    // The refused activation leaves slot 0 empty, and the next check shows that it failed before
    // any of the listed services started.
    EXPECT_EQ(cache_getUserByPlayerIndex(0), nullptr);
    EXPECT_TRUE(ccd_doubles::CallsAmong({"ANSConn_Start", "SyncDown_Start"}).empty());
}

TEST_F(UserRecordTest, ActivationIdsWrapPastZero) {
    // From 0xFFFFFFFE the next id is 0xFFFFFFFF; one more wraps the 32-bit counter to 0, which is
    // skipped because 0 means that no user is active, so the id after it is 1.
    cache_setLastActivationIdForTest(0xFFFFFFFEu);
    EXPECT_EQ(cache_nextActivationId(), 0xFFFFFFFFu);
    EXPECT_EQ(cache_nextActivationId(), 1u);
    EXPECT_EQ(cache_nextActivationId(), 2u);
}

TEST_F(UserRecordTest, SignOutRemovesPinnedItemsAndQuitKeepsThem) {
    startSignedIn();
    ASSERT_EQ(PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/a/b.jpg", "obj", 9), 0);
    // A quit also deactivates the user, but the pinned item must outlive it: after the next
    // Cache_Init the lookup still succeeds.
    Cache_Quit();
    ASSERT_EQ(Cache_Init(), 0);
    pinned_media_item item;
    EXPECT_EQ(PinnedMediaManager_GetPinnedMediaItem("/a/b.jpg", item), 0);
    signOut(ccd::LOGOUT_REASON_CCDI_LOGOUT);
    // Nobody is signed in any more, so the test brings the manager up itself for the lookup and
    // takes it down again at the end.
    ASSERT_EQ(PinnedMediaManager_Init(), 0);
    EXPECT_EQ(PinnedMediaManager_GetPinnedMediaItem("/a/b.jpg", item), CCD_ERROR_NOT_FOUND);
    PinnedMediaManager_Destroy();
}

// The stream service's stop waits for the transport's threads, and those query the cache
// (a relay helper asks for the device-to-device credential before its peer-to-peer
// login). The stop of a quit and of a sign-out therefore runs with no hold of the cache
// lock, after the user was deactivated, and its local information still lives: here a
// thread queries a credential from within the stop, which waits for it as the real one
// joins the transport's threads, with a bound.
TEST_F(UserRecordTest, TheStreamServiceStopsWhileItsThreadsCanStillQueryTheCache) {
    const struct {
        // Each case gives a name for failure messages, the way the user is deactivated, and the
        // result the query must then get. The two results differ because after a quit the cache
        // itself is closed, while after a sign-out it is open without a user.
        const char* name;
        std::function<void()> deactivate;
        int32_t queryResult;  // what the query finds once the user was deactivated
    } cases[] = {
        {"quit", [] { Cache_Quit(); }, CCD_ERROR_SHUTTING_DOWN},
        {"sign-out", [this] { signOut(ccd::LOGOUT_REASON_CCDI_LOGOUT); }, CCD_ERROR_NOT_SIGNED_IN},
    };
    for (const auto& c : cases) {
        startSignedIn();
        // The hook and the query thread hold references to these locals. That is why the hook is
        // removed and the thread joined before the loop body ends.
        std::mutex mu;
        std::condition_variable cv;
        bool answered = false;
        int32_t result = 0;
        int stops = 0;
        bool answeredDuringStop = false;
        bool localInfoLived = false;
        std::thread query;
        ccd_doubles::SetHttpServiceStopHook([&](Ts2::LocalInfo* info) {
            ++stops;
            // GetUserId is called during the stop, so the local information has to be still alive
            // then, not just non-null.
            localInfoLived = info != nullptr && info->GetUserId() == kUserRecordUser;
            // A separate thread is needed: a query from the stopping thread itself would not show
            // whether another thread can get at the cache.
            query = std::thread([&] {
                TSCredQuery q;
                q.type = TS_CRED_QUERY_CCD_CRED;
                q.userId = kUserRecordUser;
                q.serverUserId = kUserRecordUser;
                q.serverDeviceId = 0xB0B0;
                q.serverInstanceId = 7;
                Cache_TSCredQuery(&q);
                // mu is taken after the query has returned. It guards just the answer, so a query
                // that is held up cannot keep the waiting hook from timing out.
                std::lock_guard<std::mutex> lock(mu);
                answered = true;
                result = q.result;
                cv.notify_all();
            });
            std::unique_lock<std::mutex> lock(mu);
            // wait_for returns the value of answered. An answer that arrives before the wait
            // begins is seen by the predicate at once; a query blocked for the full 10 seconds
            // gives false, and the test fails instead of hanging.
            answeredDuringStop = cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered; });
        });
        c.deactivate();
        ccd_doubles::SetHttpServiceStopHook(nullptr);
        if (query.joinable()) query.join();  // a query held up by the lock ends after the stop
        // Counting the stops proves that the hook ran exactly once. The thread has been joined by
        // now, so result can be read without mu.
        EXPECT_EQ(stops, 1) << c.name;
        EXPECT_TRUE(answeredDuringStop) << c.name << ": the stop held the cache lock";
        EXPECT_TRUE(localInfoLived) << c.name;
        // The user was gone before the stop: the transport's queries fail and its threads end.
        EXPECT_EQ(result, c.queryResult) << c.name;
        // Closes the cache so that the next case can start its user afresh. In the quit case it is
        // already closed, and this second quit has to be harmless.
        Cache_Quit();
    }
}

TEST_F(UserRecordTest, DeactivatingAPlaceholderUserKeepsTheNotificationConnection) {
    ccd::CachedUserDetails d = ccdtest::SignedInDetails();
    d.set_is_fake_user(true);
    startSignedIn(d);
    // Forgets the calls made by the activation, so that the checks below see the deactivation
    // alone.
    ccd_doubles::Reset();
    Cache_Quit();
    EXPECT_TRUE(ccd_doubles::CallsAmong({"ANSConn_Stop"}).empty());
    // Shows that a deactivation really took place; without it, the empty list above would also
    // pass if the quit had done nothing.
    EXPECT_FALSE(ccd_doubles::CallsAmong({"SyncUp_Stop"}).empty());
}

TEST_F(UserRecordTest, SignOutWhileThisDeviceUnlinksItselfReportsTheAppsLogout) {
    startSignedIn();
    // This shared entry marks that the device is unlinking itself. It turns the reason
    // LOGOUT_REASON_DEVICE_UNLINKED, passed to signOut below, into LOGOUT_REASON_CCDI_LOGOUT in
    // the event.
    VPLSharedObject_AddString(VPLSharedObject_CredentialsNamespace(), CACHE_SHARED_IS_DEVICE_UNLINKING, "2");
    events();
    signOut(ccd::LOGOUT_REASON_DEVICE_UNLINKED);
    // The count is needed because the check inside the loop would pass without a single logout
    // event.
    int logouts = 0;
    for (const auto& e : events()) {
        if (!e.has_user_logout()) continue;
        ++logouts;
        EXPECT_EQ(e.user_logout().reason(), ccd::LOGOUT_REASON_CCDI_LOGOUT);
    }
    EXPECT_EQ(logouts, 1);
    // The sign-out's clean-up ran after the lock was released.
    EXPECT_EQ(ccd_doubles::CallsAmong({"MCALogout", "McaThumbStopMigrate", "StatMgr_Stop", "vssi_wrap_stop",
                                       "Vexa_OnLogout"}),
              (std::vector<std::string>{"MCALogout", "McaThumbStopMigrate", "StatMgr_Stop", "vssi_wrap_stop",
                                        "Vexa_OnLogout"}));
}

TEST_F(UserRecordTest, RemoteWakeupNeedsTheUserAndThisDeviceOnline) {
    startSignedIn();
    ccd::RemoteWakeupInput in;
    // The user is wrong here, and the answer is about the sign-in. With the right user and the
    // device offline, the next call is refused for the connection instead, and neither call gets
    // as far as ANSConn_WakeDevice.
    in.set_user_id(kUserRecordUser + 1);
    in.set_device_to_wake(9);
    EXPECT_EQ(CCDIRemoteWakeup(in), CCD_ERROR_NOT_SIGNED_IN);
    in.set_user_id(kUserRecordUser);
    DeviceStateCache_SetLocalDeviceState(ccd::DEVICE_CONNECTION_OFFLINE);
    EXPECT_EQ(CCDIRemoteWakeup(in), CCD_ERROR_NOT_CONNECTED);
    EXPECT_TRUE(ccd_doubles::CallsAmong({"ANSConn_WakeDevice"}).empty());
    DeviceStateCache_SetLocalDeviceState(ccd::DEVICE_CONNECTION_ONLINE);
    // The double is set to fail so that its code shows up in the result: this proves that the call
    // got through to the connection and that its error is passed on unchanged.
    ccd_doubles::SetResult("ANSConn_WakeDevice", CCD_ERROR_SEND_FAILED);
    EXPECT_EQ(CCDIRemoteWakeup(in), CCD_ERROR_SEND_FAILED);
    DeviceStateCache_SetLocalDeviceState(ccd::DEVICE_CONNECTION_OFFLINE);
}

TEST_F(UserRecordTest, LookupsBySlotAndUser) {
    startSignedIn();
    CacheAutoLock l;
    ASSERT_EQ(l.LockForRead(), 0);
    CachePlayer* p = nullptr;
    // Slot -1 means that the user id selects the player, and user id 0 names nobody, so -1 with 0
    // leaves nothing to search by. With slot 0 a differing user is reported as another user; with
    // -1 the same id is simply not signed in.
    EXPECT_EQ(cache_getUser(-1, 0, true, &p), CCD_ERROR_PARAMETER);
    EXPECT_EQ(cache_getUser(0, kUserRecordUser + 1, true, &p), CCD_ERROR_OTHER_USER);
    EXPECT_EQ(cache_getUser(-1, kUserRecordUser + 1, false, &p), CCD_ERROR_NOT_SIGNED_IN);
    ASSERT_EQ(cache_getUser(-1, kUserRecordUser, true, &p), 0);
    EXPECT_EQ(p->user_id(), kUserRecordUser);
    EXPECT_EQ(cache_getNumInfraConnectedPlayers(), 1);
    // The hold is given up before Cache_GetSessionForVsdsCommon is called, and p must not be used
    // from here on.
    l.UnlockNow();
    vplex::vsDirectory::SessionInfo info;
    // A null user pointer asks for the signed-in user's session. A pointer to an id asks for that
    // user, who must be the one signed in.
    ASSERT_EQ(Cache_GetSessionForVsdsCommon(nullptr, 0, &info), 0);
    EXPECT_EQ(info.sessionhandle(), 77u);
    EXPECT_EQ(info.serviceticket(), std::string(20, 'V'));
    const uint64_t other = kUserRecordUser + 1;
    EXPECT_EQ(Cache_GetSessionForVsdsCommon(&other, 0, &info), CCD_ERROR_NOT_SIGNED_IN);
}

// ---------------------------------------------------------------------------------------
// Power mode

TEST_F(UserRecordTest, PowerModeFollowsTheForegroundAppTheIntervalAndTheNetwork) {
    startSignedIn();
    const uint32_t act = activationId();
    // No interval set and no app in foreground: foreground.
    EXPECT_EQ(powerMode(), ccd::POWER_FOREGROUND);
    events();

    // App A in foreground; B's background request is ignored; A twice changes nothing.
    ASSERT_EQ(Cache_SetForegroundMode(true, "A", ccd::CCD_APP_PHOTO), 0);
    // B asks for background while A holds the foreground, so the stored app and its type must stay
    // those of A.
    ASSERT_EQ(Cache_SetForegroundMode(false, "B", ccd::CCD_APP_DEFAULT), 0);
    std::string app;
    ccd::CcdApp_t type;
    ASSERT_EQ(Cache_GetForegroundApp(&app, &type), 0);
    EXPECT_EQ(app, "A");
    EXPECT_EQ(type, ccd::CCD_APP_PHOTO);
    ccd_doubles::Reset();
    ASSERT_EQ(Cache_SetForegroundMode(true, "A", ccd::CCD_APP_PHOTO), 0);
    EXPECT_TRUE(ccd_doubles::CallsAmong({"ANSConn_SetForegroundMode"}).empty());
    EXPECT_TRUE(powerEvents().empty());

    // Interval 900 s and A goes to background: background; with background data off: no
    // sync; with the stream power mode on: background again.
    ASSERT_EQ(Cache_SetBackgroundModeInterval(900), 0);
    ASSERT_EQ(Cache_SetForegroundMode(false, "A", ccd::CCD_APP_DEFAULT), 0);
    EXPECT_EQ(powerMode(), ccd::POWER_BACKGROUND);
    // Changing the record does not change the mode by itself; the Cache_UpdatePowerMode call with
    // the current activation id works it out anew.
    withPlayer([](CachePlayer& p) { p.set_background_data(false); });
    ASSERT_EQ(Cache_UpdatePowerMode(act), 0);
    EXPECT_EQ(powerMode(), ccd::POWER_NO_SYNC);
    ASSERT_EQ(Cache_SetStreamPowerMode(true), 0);
    // Resetting after the setter means that the one resume call counted below belongs to the
    // recompute, which leaves POWER_NO_SYNC for POWER_BACKGROUND.
    ccd_doubles::Reset();
    ASSERT_EQ(Cache_UpdatePowerMode(act), 0);
    EXPECT_EQ(powerMode(), ccd::POWER_BACKGROUND);
    EXPECT_EQ(ccd_doubles::CallsAmong({"ANSConn_ResumeFromSleepCb"}).size(), 1u);

    // Back to foreground from background: one event and the sync modules catch up.
    events();
    // The queue and the recorded calls are both emptied here, so the single event and the two
    // notices below come from this one switch to foreground.
    ccd_doubles::Reset();
    ASSERT_EQ(Cache_SetForegroundMode(true, "A", ccd::CCD_APP_PHOTO), 0);
    EXPECT_EQ(powerEvents(), (std::vector<ccd::PowerMode_t>{ccd::POWER_FOREGROUND}));
    // (The sync-down notice between the two is the cache's own and is not recorded.)
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncFeatureMgr_ReportPossibleRemoteChange", "SyncUp_NotifyConnectionChange"}),
              (std::vector<std::string>{"SyncFeatureMgr_ReportPossibleRemoteChange",
                                        "SyncUp_NotifyConnectionChange"}));

    // Only a mobile network with mobile data off (the default), or the network switched
    // off: no sync, whatever the app state.
    ASSERT_EQ(Cache_SetOnlyMobileNetworkAvailable(true), 0);
    ASSERT_EQ(Cache_UpdatePowerMode(act), 0);
    EXPECT_EQ(powerMode(), ccd::POWER_NO_SYNC);
    // The first cause is lifted before the second is set, so that each of them is seen to give
    // POWER_NO_SYNC on its own.
    ASSERT_EQ(Cache_SetOnlyMobileNetworkAvailable(false), 0);
    ASSERT_EQ(Cache_SetDeprecatedNetworkEnable(false), 0);
    ASSERT_EQ(Cache_UpdatePowerMode(act), 0);
    EXPECT_EQ(powerMode(), ccd::POWER_NO_SYNC);
    // Nobody signed in: no sync.
    ASSERT_EQ(Cache_SetDeprecatedNetworkEnable(true), 0);
    // Activation id 0 stands for nobody signed in. The fixture's user is in fact still active, so
    // it is the id passed that decides.
    ASSERT_EQ(Cache_UpdatePowerMode(0), 0);
    EXPECT_EQ(powerMode(), ccd::POWER_NO_SYNC);
}

TEST_F(UserRecordTest, SettingTheSameBackgroundIntervalWritesNothing) {
    startSignedIn();
    ASSERT_EQ(Cache_SetBackgroundModeInterval(300), 0);
    const auto mtime = std::filesystem::last_write_time(root() + "/cache/main.bin");
    // The file time is set back an hour so that a rewrite would show even if it happened within
    // one tick of the file system's clock.
    std::filesystem::last_write_time(root() + "/cache/main.bin", mtime - std::chrono::hours(1));
    ASSERT_EQ(Cache_SetBackgroundModeInterval(300), 0);
    EXPECT_EQ(std::filesystem::last_write_time(root() + "/cache/main.bin"), mtime - std::chrono::hours(1));
}

// ---------------------------------------------------------------------------------------
// The record

TEST_F(UserRecordTest, UploadFoldersTakeTheLowestFreeIndexUpToSix) {
    startSignedIn();
    withPlayer([](CachePlayer& p) {
        int32_t idx = 0;
        // The four folders take indexes 0 to 3. Removing the third frees index 2, and the next
        // folder added gets that one and not 4.
        for (const char* d : {"/p/0", "/p/1", "/p/2", "/p/3"}) ASSERT_EQ(p.add_camera_upload_dir(d, &idx), 0);
        ASSERT_EQ(p.remove_camera_upload_dir("/p/2", &idx), 0);
        EXPECT_EQ(idx, 2);
        ASSERT_EQ(p.add_camera_upload_dir("/p/x", &idx), 0);
        EXPECT_EQ(idx, 2);
        // A folder already in the list is refused, but its existing index is still handed back.
        EXPECT_EQ(p.add_camera_upload_dir("/p/x", &idx), CCD_ERROR_ALREADY);
        EXPECT_EQ(idx, 2);
        EXPECT_EQ(p.add_camera_upload_dir("", &idx), CCD_ERROR_PARAMETER);
        ASSERT_EQ(p.add_camera_upload_dir("/p/4", &idx), 0);
        ASSERT_EQ(p.add_camera_upload_dir("/p/5", &idx), 0);
        // Indexes 0 to 5 are now taken, so the list has six entries. The refused seventh folder
        // sets idx to -1 and leaves the list as it was.
        const int before = p.details().camera_upload_dirs_size();
        EXPECT_EQ(p.add_camera_upload_dir("/p/6", &idx), CCD_ERROR_LIMIT_REACHED);
        EXPECT_EQ(idx, -1);
        EXPECT_EQ(p.details().camera_upload_dirs_size(), before);
        // Removing the first puts the former last in its place.
        const std::string last = p.details().camera_upload_dirs(before - 1).directory();
        // The list is now /p/0, /p/1, /p/3, /p/x, /p/4, /p/5, so /p/5 moves to the front. A
        // folder's position in the list is thus not its index: /p/x has index 2 but is fourth.
        ASSERT_EQ(p.remove_camera_upload_dir("/p/0", &idx), 0);
        EXPECT_EQ(p.details().camera_upload_dirs(0).directory(), last);
        EXPECT_EQ(p.remove_camera_upload_dir("/p/0", &idx), CCD_ERROR_DIR_NOT_FOUND);
        bool neverInit = false;
        ASSERT_EQ(p.get_camera_upload_dir("/p/1", &idx, &neverInit), 0);
        // A newly added folder starts with the flag set; clearing it by path lasts, as the second
        // lookup shows.
        EXPECT_TRUE(neverInit);
        ASSERT_EQ(p.clear_camera_upload_never_init("/p/1"), 0);
        ASSERT_EQ(p.get_camera_upload_dir("/p/1", &idx, &neverInit), 0);
        EXPECT_FALSE(neverInit);
    });
}

TEST_F(UserRecordTest, PhotoStreamPathsUnderTheHomeFolderFollowItsMove) {
    startSignedIn();
    const std::string home1 = app_.path() + "/home1";
    const std::string home2 = app_.path() + "/home2";
    ASSERT_EQ(VPL_SetAppHomeDirectory(home1.c_str()), 0);
    withPlayer([&](CachePlayer& p) {
        int32_t idx = 0;
        // A path under the home folder is stored with a token in place of the home prefix, while a
        // path elsewhere is stored as given. The check on details() sees the stored form, before
        // any getter expands it.
        ASSERT_EQ(p.add_camera_upload_dir(home1 + "/CR_UPLOAD", &idx), 0);
        ASSERT_EQ(p.add_camera_upload_dir("/elsewhere/up", &idx), 0);
        EXPECT_EQ(p.details().camera_upload_dirs(0).directory(), "[PHOTRAIL]/CR_UPLOAD");
        EXPECT_EQ(p.details().camera_upload_dirs(1).directory(), "/elsewhere/up");
        p.add_camera_download_full_res_dir(home1 + "/full", 1, 2, 3, 4);
    });
    // Just the home folder changes here; the record is not rewritten. The getters therefore have
    // to put in the current home folder each time they are asked.
    ASSERT_EQ(VPL_SetAppHomeDirectory(home2.c_str()), 0);
    withPlayer([&](CachePlayer& p) {
        google::protobuf::RepeatedPtrField<ccd::PhotrailDir> dirs;
        p.get_camera_upload_dirs(&dirs);
        EXPECT_EQ(dirs.Get(0).directory(), home2 + "/CR_UPLOAD");
        int32_t idx = -1;
        bool neverInit = false;
        // The lookup takes a full path under the new home and must still find the entry added
        // under the old one, with its index 0.
        EXPECT_EQ(p.get_camera_upload_dir(home2 + "/CR_UPLOAD", &idx, &neverInit), 0);
        EXPECT_EQ(idx, 0);
        google::protobuf::RepeatedPtrField<ccd::CameraRollDownloadDirSpecInternal> down;
        p.get_camera_download_full_res_dirs(&down);
        ASSERT_EQ(down.size(), 1);
        EXPECT_EQ(down.Get(0).dir(), home2 + "/full");
        // The 4 is the last number given to add_camera_download_full_res_dir above, so the other
        // settings are kept along with the moved path.
        EXPECT_EQ(down.Get(0).preserve_free_disk_size_bytes(), 4u);
        p.clear_camera_download_full_res_dirs();
        EXPECT_EQ(p.details().photrail_download_dirs_full_res_size(), 0);
    });
}

TEST_F(UserRecordTest, StatEventsDevicesAndWaiters) {
    ccd::CachedUserDetails d = ccdtest::SignedInDetails();
    // Id 12345 is the one in the device files, which makes this entry the local device. The
    // storage node 777 is a different device, so isLocalDeviceStorageNode must be false.
    vplex::vsDirectory::DeviceInfo* self = d.add_cached_devices();
    self->set_deviceid(12345);
    self->set_deviceclass("Phone");
    self->set_devicename("mine");
    d.add_cached_storage_nodes()->set_device_id(777);
    startSignedIn(d);
    withPlayer([](CachePlayer& p) {
        ccd::CachedStatEvent* e = p.getOrAddStatEvent("ev");
        e->set_app_id("app1");
        // The second call returns the same entry and does not add another. findStatEvent does not
        // create one, so "other" is still unknown until getOrAddStatEvent adds it, with a count of
        // 1.
        EXPECT_EQ(p.getOrAddStatEvent("ev"), e);
        EXPECT_EQ(p.findStatEvent("other"), nullptr);
        EXPECT_EQ(p.getOrAddStatEvent("other")->event_count(), 1u);

        EXPECT_TRUE(p.isLocalDeviceLinked());
        EXPECT_EQ(p.localDeviceName(), "mine");
        EXPECT_FALSE(p.isLocalDeviceStorageNode());
        EXPECT_NE(p.findStorageNode(777), nullptr);
        // The name comes from the cached device list and is not kept apart: with the list empty it
        // is an empty string.
        p.details().clear_cached_devices();
        EXPECT_EQ(p.localDeviceName(), "");

        // A waiter registered while a refresh runs is answered by the next refresh.
        CachePlayer::UpdateRecordWaiter first;
        CachePlayer::UpdateRecordWaiter second;
        ASSERT_EQ(VPLSem_Init(&first.sem, 1, 0), 0);
        ASSERT_EQ(VPLSem_Init(&second.sem, 1, 0), 0);
        p.addUpdateWaiter(&first);
        // moveWaiters sets aside those waiting so far for the refresh now starting. Anyone added
        // later, such as second, stays out of that group, because the running refresh may have
        // begun before the change they wait for.
        p.moveWaiters();  // the refresh begins
        p.addUpdateWaiter(&second);
        p.wakeupAndClearWaiters(5);  // the refresh ends
        EXPECT_EQ(VPLSem_TimedWait(&first.sem, 0), 0);
        EXPECT_EQ(first.rv, 5);
        // A timeout of 0 polls: the semaphore of second has not been posted, so the call returns
        // at once with VPL_ERR_TIMEOUT. The next moveWaiters and wake-up then answer it with 6.
        EXPECT_EQ(VPLSem_TimedWait(&second.sem, 0), VPL_ERR_TIMEOUT);
        p.moveWaiters();
        p.wakeupAndClearWaiters(6);
        EXPECT_EQ(VPLSem_TimedWait(&second.sem, 0), 0);
        EXPECT_EQ(second.rv, 6);
        // The waiters live on this stack and the player holds pointers to them. Both have been
        // answered and cleared by now, so nothing posts to the semaphores after this.
        VPLSem_Destroy(&first.sem);
        VPLSem_Destroy(&second.sem);
    });
}

// ---------------------------------------------------------------------------------------
// Device credentials

int FailingSecretReader(const char* path, void** buf, unsigned int extra) {
    // Fails for the secret's file alone and reads the others for real, so the load gets partway.
    // On failure the buffer is null, and the caller has nothing to free.
    if (std::string(path).find("dev_cred_secret") != std::string::npos) {
        *buf = nullptr;
        return UTIL_ERR_NO_MEM;
    }
    return Util_ReadFile(path, buf, extra);
}

TEST_F(UserRecordTest, ATransientReadFailureKeepsTheDeviceCredentials) {
    writeDeviceFiles();
    vplex::sharedCredential::DeviceCredential shared;
    shared.set_device_id(12345);
    shared.set_creds_clear("clear");
    shared.set_creds_secret("secret");
    ASSERT_EQ(WriteDeviceCredential(shared), 0);
    VirtualDevice_SetFileReaderForTest(FailingSecretReader);
    // The read error is handed back as it is. Running out of memory says nothing about the file's
    // content, so it must not be treated as damage: the credentials stay and so does the shared
    // copy.
    EXPECT_EQ(VirtualDevice_LoadCredentials(), UTIL_ERR_NO_MEM);
    EXPECT_TRUE(VirtualDevice_HasCredentials());
    vplex::sharedCredential::DeviceCredential still;
    ASSERT_EQ(GetDeviceCredential(&still), 0);
    EXPECT_EQ(still.device_id(), 12345u);
    // The next attempt without the failure loads them.
    VirtualDevice_SetFileReaderForTest(nullptr);
    EXPECT_GE(VirtualDevice_LoadCredentials(), 0);
    EXPECT_EQ(VirtualDevice_GetDeviceId(), 12345u);
}

TEST_F(UserRecordTest, DamagedCredentialFilesAreRestoredFromAValidSharedCredential) {
    struct Case {
        const char* what;
        const char* file;
        // A std::string and not a C string, because the damaged deviceId has zero bytes in it. It
        // is five bytes long where a valid one has eight.
        std::string bytes;
    } cases[] = {{"short deviceId", "deviceId", std::string("\0\0\0\x30\x39", 5)},
                 {"empty secret", "dev_cred_secret", ""}};
    for (const Case& c : cases) {
        // Loaded credentials are process-wide state. Without the reset, the second case would
        // start with those restored by the first.
        VirtualDevice_ResetForTest();
        writeDeviceFiles();
        WriteBytes(root() + "/device/" + c.file, c.bytes);
        vplex::sharedCredential::DeviceCredential shared;
        // The shared id 777 differs from the 12345 in the files, so the id read back tells which
        // source was used.
        shared.set_device_id(777);
        shared.set_creds_clear("shared-clear");
        shared.set_creds_secret("shared-secret");
        shared.set_renewal_token("tok");
        ASSERT_EQ(WriteDeviceCredential(shared), 0);
        EXPECT_GE(VirtualDevice_LoadCredentials(), 0) << c.what;
        EXPECT_EQ(VirtualDevice_GetDeviceId(), 777u) << c.what;
        // The whole set is replaced, not just the damaged file: in the deviceId case the secret on
        // disk was intact and still becomes the shared one.
        EXPECT_EQ(zqe_test::ReadFile(root() + "/device/dev_cred_secret"), "shared-secret") << c.what;
        EXPECT_EQ(ccdtest::ModeOf(root() + "/device/deviceId"), 0600);
    }
    // Damaged files without a usable shared credential: both go.
    VirtualDevice_ResetForTest();
    writeDeviceFiles();
    WriteBytes(root() + "/device/dev_cred_clear", "");
    // With the shared credential gone there is nothing to restore from, so the load reports the
    // read error and removes the local files.
    DeleteCredential("device_credential");
    EXPECT_EQ(VirtualDevice_LoadCredentials(), UTIL_ERR_FREAD);
    EXPECT_FALSE(std::filesystem::exists(root() + "/device/deviceId"));
}

TEST_F(UserRecordTest, CredentialFilesAndHardwareInformation) {
    WriteBytes(root() + "/device/deviceId", kUserRecordDeviceId12345);
    WriteBytes(root() + "/device/dev_cred_clear", "clear");
    // Here the secret is missing altogether, unlike the empty file in the test above. The load
    // reports that there are no credentials, and the files that are present stay.
    EXPECT_EQ(VirtualDevice_LoadCredentials(), CCD_ERROR_NO_DEVICE_CREDENTIALS);
    EXPECT_TRUE(std::filesystem::exists(root() + "/device/deviceId"));
    vplex::sharedCredential::DeviceCredential none;
    // An empty shared credential is accepted with 0 but must not create any credential file.
    EXPECT_EQ(VirtualDevice_LoadSharedCredentials(none), 0);
    EXPECT_FALSE(std::filesystem::exists(root() + "/device/dev_cred_secret"));

    std::string info;
    ASSERT_EQ(VirtualDevice_MakeHardwareInfo("501", 0, "H", &info), 0);
    EXPECT_EQ(info, "V1_iOS#501#0@H");
    // With 250 characters the plain form would be 13 + 250 = 263 long. The V2 form puts a 40-digit
    // hash in place of the first and the last part and keeps the 7 readable, which makes 90
    // characters.
    const std::string longHw(250, 'h');
    ASSERT_EQ(VirtualDevice_MakeHardwareInfo("501", 7, longHw, &info), 0);
    // SHA-1 of "501" and of 250 'h' (from sha1sum), as 40 lower-case digits each.
    EXPECT_EQ(info, "V2_iOS#2c9a62c3748f484690d547c0d707aededf04fbd2#7@536e4d2b596b31c642156a5d38a362fcbbbdc1e9");
}

// ---------------------------------------------------------------------------------------
// CCDI system operations

TEST_F(UserRecordTest, SystemStateWithoutAUser) {
    ASSERT_EQ(Cache_Init(), 0);
    ccd::GetSystemStateInput none;
    ccd::GetSystemStateOutput out;
    // Nothing was asked for, so nothing is answered: the output stays empty, with no default
    // values filled in.
    ASSERT_EQ(CCDIGetSystemState(none, out), 0);
    EXPECT_EQ(out.ByteSizeLong(), 0u);
    ccd::GetSystemStateInput in;
    in.set_get_players(true);
    in.set_get_network_info(true);
    in.set_get_device_locale(true);
    in.set_get_power_mode(true);
    in.set_get_vexa_status(true);
    in.set_get_background_mode_interval_sec(true);
    ASSERT_EQ(CCDIGetSystemState(in, out), 0);
    ASSERT_EQ(out.players().players_size(), Cache_GetMaxPlayers());
    EXPECT_EQ(out.players().players(0).user_id(), 0u);
    // Network information was requested, but without a user the field is left out and the call
    // still succeeds.
    EXPECT_FALSE(out.has_network_info());
    EXPECT_EQ(out.device_locale(), "en_US");
    EXPECT_EQ(out.power_mode_status().power_mode(), ccd::POWER_NO_SYNC);
    EXPECT_EQ(out.vexa_status().summary(), ccd::VEXA_STATUS_SUMMARY_FAIL_NO_HARDWARE);
    EXPECT_EQ(out.background_mode_interval_sec(), 0);
    // Without loaded device credentials the device id fails the call; earlier items stay.
    in.set_get_device_id(true);
    // The output is cleared so that the player found after the failed call was put there by that
    // call and not by the one before.
    out.Clear();
    EXPECT_EQ(CCDIGetSystemState(in, out), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(out.players().players_size(), 1);
}

TEST_F(UserRecordTest, SystemStateOfASignedInUser) {
    startSignedIn();
    // The port comes from the HTTP service double and must turn up unchanged as the proxy agent
    // port.
    ccd_doubles::SetHttpPort(5151);
    ccd::GetSystemStateInput in;
    in.set_get_players(true);
    in.set_get_users(true);
    in.set_get_device_id(true);
    in.set_get_network_info(true);
    in.set_get_pd_instance_id(true);
    in.set_get_disk_info(true);
    ccd::GetSystemStateOutput out;
    ASSERT_EQ(CCDIGetSystemState(in, out), 0);
    EXPECT_EQ(out.players().players(0).user_id(), kUserRecordUser);
    EXPECT_TRUE(out.players().players(0).connected_to_infra());
    ASSERT_EQ(out.users_size(), 1);
    EXPECT_EQ(out.users(0).username(), "fay");
    EXPECT_EQ(out.device_id(), 12345u);
    EXPECT_EQ(out.network_info().proxy_agent_port(), 5151u);
    EXPECT_TRUE(out.network_info().has_ext_tunnel_service_port());
    // The instance id is answered in its numeric field, and the other field stays unset.
    EXPECT_TRUE(out.has_pd_instance_id_num());
    EXPECT_FALSE(out.has_pd_instance_id());
    EXPECT_GT(out.disk_info().total_size_bytes(), 0u);
}

TEST_F(UserRecordTest, UpdateSystemStateCountsFailedChanges) {
    ASSERT_EQ(Cache_Init(), 0);
    // Without loaded device credentials enable_vexa fails.
    struct Case {
        // The three flags choose which changes the request carries; rc is the result of the whole
        // call. With several changes it is a count of failures, with a lone one its own code, and
        // with the stream mode that of the recompute.
        bool logCaches;
        bool vexa;
        bool stream;
        int rc;
    } cases[] = {
        {true, true, false, 1},                    // two changes, one failed
        {false, true, false, CCD_ERROR_NOT_INIT},  // the lone change's code
        {false, true, true, 0},                    // the power-mode recompute decides
        {true, false, false, 0},
    };
    for (const Case& c : cases) {
        ccd::UpdateSystemStateInput in;
        // Fields are set only when wanted and not set to false, because a field that is present is
        // itself a request.
        if (c.logCaches) in.set_log_caches(true);
        if (c.vexa) in.set_enable_vexa(true);
        if (c.stream) in.set_stream_power_mode(true);
        ccd::UpdateSystemStateOutput out;
        EXPECT_EQ(CCDIUpdateSystemState(in, out), c.rc);
        // The error field is there whenever enable_vexa was asked for. In the third case it is the
        // one sign of the failure, since the call as a whole returns 0.
        EXPECT_EQ(out.has_enable_vexa_err(), c.vexa);
    }
    // The third case switched the stream mode on and the fourth did not mention it, so a request
    // without the field must leave the mode alone.
    bool stream = false;
    ASSERT_EQ(Cache_GetStreamPowerMode(&stream), 0);
    EXPECT_TRUE(stream);
}

TEST_F(UserRecordTest, EventQueueOperations) {
    ccd::EventsDequeueInput in;
    in.set_queue_handle(queue_);
    // The queue handle is valid here, so the refusal is due to the timeout of -2 alone.
    in.set_timeout(-2);
    ccd::EventsDequeueOutput out;
    EXPECT_EQ(CCDIEventsDequeue(in, out), CCD_ERROR_PARAMETER);
    in.set_timeout(0);
    // With a timeout of 0 the request is well formed, and this handle, well away from the
    // fixture's queue, is then the one thing wrong with it.
    in.set_queue_handle(queue_ + 1000);
    EXPECT_EQ(CCDIEventsDequeue(in, out), CCD_ERROR_NO_EVENT_QUEUE);
    ccd::EventsCreateQueueInput cin;
    ccd::EventsCreateQueueOutput cout;
    ASSERT_EQ(CCDIEventsCreateQueue(cin, cout), 0);
    ccd::EventsDestroyQueueInput din;
    din.set_queue_handle(cout.queue_handle());
    EXPECT_EQ(CCDIEventsDestroyQueue(din), 0);
    // Destroying the same handle again shows that the first call really removed the queue.
    EXPECT_EQ(CCDIEventsDestroyQueue(din), CCD_ERROR_NO_EVENT_QUEUE);
}

// ---------------------------------------------------------------------------------------
// Service queries without a service

TEST_F(UserRecordTest, HostsAndUrlPrefixes) {
    const std::string domain = __ccdConfig.infraDomain;
    EXPECT_EQ(Query_CentralHost(), "www." + domain);
    EXPECT_EQ(Query_ClusterHost(5), "www-c5." + domain);
    // A negative cluster id is not refused but printed as it is, which gives the double hyphenated
    // form www-c-1.
    EXPECT_EQ(Query_ClusterHost(-1), "www-c-1." + domain);
    std::string prefix;
    // The regional service needs a cluster, and the null pointer gives none. The next call fails
    // for another reason: 9 is not a known service.
    EXPECT_EQ(Query_GetUrlPrefix(&prefix, ccd::INFRA_HTTP_SERVICE_OPS_REGIONAL, true, nullptr), CCD_ERROR_PARAMETER);
    EXPECT_EQ(Query_GetUrlPrefix(&prefix, 9, true, nullptr), CCD_ERROR_PARAMETER);
    // With false the prefix is plain http, and the port 80 is written out although it is the
    // default.
    ASSERT_EQ(Query_GetUrlPrefix(&prefix, ccd::INFRA_HTTP_SERVICE_VCS, false, nullptr), 0);
    EXPECT_EQ(prefix, "http://www." + domain + ":80");
    vplex::ias::LoginResponseType answer;
    // The capture starts before the logins. The first lacks both password and weak token, the
    // second lacks the user name; the missing "Calling VPLIas_Login" line shows that both were
    // turned away before the service was called.
    ccdtest::LogCapture log;
    EXPECT_EQ(Query_Login(&answer, "kim", nullptr, nullptr, nullptr), CCD_ERROR_PARAMETER);
    EXPECT_EQ(Query_Login(&answer, nullptr, "pw", nullptr, nullptr), CCD_ERROR_PARAMETER);
    EXPECT_TRUE(log.has("Must provide one of password or weak token"));
    EXPECT_FALSE(log.has("Calling VPLIas_Login"));
}

TEST(CachePlayerDetails, ReadersOfPresentDetailsChangeNothingSoTheyMayRunSideBySide) {
    // Readers under the cache's read hold reach the details through the non-const
    // accessor; the thread sanitizer build sees any write they make.
    CachePlayer p;
    // The details are filled in before the threads start, because creating them on first access
    // would be a write.
    p.details().set_notes_sync_path("/notes");
    // as_const picks the const accessor, whose address is compared at the end: the non-const one
    // must return this same object and not a new one.
    const ccd::CachedUserDetails* present = &std::as_const(p).details();
    auto read = [&p] {
        size_t n = 0;
        // Adding up the sizes makes each read count: 2000 rounds of the six characters in "/notes"
        // come to 12000 in either thread.
        for (int i = 0; i < 2000; ++i) n += p.details().notes_sync_path().size();
        return n;
    };
    // Written by the second thread and read after the join, so it needs no lock and is no race of
    // its own.
    size_t other = 0;
    std::thread t([&] { other = read(); });
    const size_t mine = read();
    t.join();
    EXPECT_EQ(mine, other);
    EXPECT_EQ(&p.details(), present);
    EXPECT_EQ(p.details().notes_sync_path(), "/notes");
}

}  // namespace
