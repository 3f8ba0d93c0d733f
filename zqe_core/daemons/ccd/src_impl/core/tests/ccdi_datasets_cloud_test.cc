// The CCDI dataset, subscription, storage and personal-cloud operations, the device
// name and notes-dataset settings, and the sync prompts, for a user signed in at the
// loopback cloud over TLS. The cloud answers from its own records, so what a listing
// shows is what the directory service holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DeviceStateCache.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "cache_power.hpp"
#include "cache_session.hpp"
#include "cache_sync.hpp"
#include "ccd_core.hpp"
#include "ccd_doubles.h"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "ccd_timing.hpp"
#include "ccdi.hpp"
#include "vcs_daemon.h"
#include "loopback_cloud.h"
#include "query.hpp"
#include "virtual_device.hpp"
#include "vplex_http2.h"
#include "vplex_ias.h"
#include "vplex_vs_directory.h"

namespace {

using ccdtest::WriteBytes;
using zqe_test::StdoutCapture;

// Runs the CCDI calls for one user signed in at a loopback cloud and checks what they return,
// cache and pass on to other modules. The fixture starts the cloud, points the HTTP client and the
// daemon's configuration at it, starts the daemon, logs in and links the device, in that order,
// because each step uses what the one before it set up. Tests write datasets straight to the
// directory service, mark the cached list dirty and read them back through CCDI. Faults injected
// at the cloud and results set in the recording doubles supply the failures.
constexpr const char* kCcdiDatasetsCloudUser = "lee";
constexpr const char* kPassword = "pass-Basalt-31";

class CcdiCloudTest : public ccdtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Set after the base set-up, which resets the timing state, and before CCDStart, so that
        // the daemon runs with these values from its beginning.
        CCDTiming t;
        t.monitorFirstMarkDelay = 200 * 1000;
        t.monitorMarkSpacing = 100 * 1000;
        t.monitorMaxDelay = 1000 * 1000;
        CCDTiming_Set(t);
        cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(zqe_cloud::CloudOptions{cloudDir_.path()});
        // CA path, resolve list and ports are taken from the cloud after this has succeeded;
        // LastError() gives the reason if it has not.
        ASSERT_TRUE(cloud_->Start()) << cloud_->LastError();
        ASSERT_EQ(VPLHttp2::SetCaFile(cloud_->CaPath()), 0);
        ASSERT_EQ(VPLHttp2::SetResolveList(cloud_->ResolveList()), 0);
        const zqe_cloud::ServicePorts& p = cloud_->Ports();
        // The configuration must be in the app folder before CCDStart is given that folder. It
        // carries the running cloud's own domain and ports, so nothing here depends on fixed port
        // numbers.
        WriteBytes(app_.path() + "/conf/common.conf",
                   "infraDomain = " + cloud_->Domain() + "\niasPort = " + std::to_string(p.ias) +
                       "\nnusPort = " + std::to_string(p.nus) + "\nvsdsContentPort = " + std::to_string(p.vsds) +
                       "\ndebugLog = 1\n");
        // A failed creation turns into 0, which the next assertion refuses, so no test runs with 0
        // as its user id.
        userId_ = cloud_->CreateUser(kCcdiDatasetsCloudUser, kPassword).value_or(0);
        ASSERT_NE(userId_, 0u);
        ASSERT_EQ(CCDStart("ccd", app_.path().c_str(), "501", "title-1"), CCD_START_OK);
        ccd::LoginInput login;
        login.set_user_name(kCcdiDatasetsCloudUser);
        login.set_password(kPassword);
        ccd::LoginOutput loginOut;
        ASSERT_EQ(CCDILogin(login, loginOut), 0);
        // Linking follows the login because it acts for the signed-in user. Tests below depend on
        // it: the created-by-this-device flag and the device name both need a linked device.
        ccd::LinkDeviceInput link;
        link.set_user_id(userId_);
        link.set_device_name("Lee's phone");
        ASSERT_EQ(CCDILinkDevice(link), 0);
        ASSERT_EQ(Cache_GetActivationIdForSyncUser(&activationId_, true, userId_), 0);
    }
    // The daemon is stopped and waited for while the cloud still answers, so that its last service
    // calls do not meet a closed port. The base tear-down comes last, since it waits for the cache
    // monitor's threads and puts the old keychain settings back.
    void TearDown() override {
        CCDShutdown();
        CCDWaitForExit();
        cloud_->Stop();
        // These are static settings of the HTTP client and outlive the fixture; left as they were,
        // they would carry this test's cloud into the next test of the process.
        VPLHttp2::SetCaFile("");
        VPLHttp2::SetResolveList("");
        CCDTiming_Reset();
        CoreTest::TearDown();
    }
    // Read from the cache at each call, so a test gets the current session. A failed look-up is a
    // non-fatal failure and hands back an empty session, since a function that returns a value
    // cannot use ASSERT.
    ccd::UserSession session() {
        ccd::UserSession s;
        EXPECT_EQ(Cache_GetSessionByUser(userId_, &s), 0);
        return s;
    }
    // A dataset made at the directory service with this device's session.
    uint64_t addDataset(const std::string& name) {
        vplex::vsDirectory::AddDataSetInput in;
        *in.mutable_session() = Query_SessionInfo(session());
        in.set_userid(userId_);
        in.set_datasetname(name);
        in.set_datasettypeid(vplex::vsDirectory::USER);
        vplex::vsDirectory::AddDataSetOutput out;
        EXPECT_EQ(Query_AddDataSet(in, &out), 0);
        // The dataset was made behind the cache's back, so the cached list has to be marked dirty;
        // the next listing that may refresh then fetches it.
        CacheMonitor_MarkDirty(userId_, CachedUserDataFlags::DSETS);
        return out.datasetid();
    }
    // With onlyCache the answer comes from what the cache holds, which lets a test look at a cache
    // it has edited; without it a dirty list is refreshed from the directory first.
    ccd::ListSyncSubscriptionsOutput subscriptions(bool onlyCache = false) {
        ccd::ListSyncSubscriptionsInput in;
        in.set_user_id(userId_);
        in.set_only_use_cache(onlyCache);
        ccd::ListSyncSubscriptionsOutput out;
        EXPECT_EQ(CCDIListSyncSubscriptions(in, out), 0);
        return out;
    }
    // Tests also call this for its side effect: the listing brings a dirty dataset list up to date
    // in the cache, which later look-ups by name or id need.
    ccd::ListOwnedDatasetsOutput datasets() {
        ccd::ListOwnedDatasetsInput in;
        in.set_user_id(userId_);
        ccd::ListOwnedDatasetsOutput out;
        EXPECT_EQ(CCDIListOwnedDatasets(in, out), 0);
        return out;
    }
    ccd::AddSyncSubscriptionInput subscription(uint64_t dataset, ccd::SyncSubscriptionType_t type) {
        ccd::AddSyncSubscriptionInput in;
        in.set_user_id(userId_);
        in.set_dataset_id(dataset);
        in.set_subscription_type(type);
        return in;
    }

    // Declared before cloud_ and so destroyed after it: the folder outlives the cloud that was
    // given its path.
    zqe_test::TempDir cloudDir_{"ccdi_cloud"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    uint64_t userId_ = 0;
    uint32_t activationId_ = 0;
};

TEST_F(CcdiCloudTest, StorageCallsOfTheSyncEnginesFindTheSignedInUsersSessionAndDatasets) {
    // The engines' storage calls reach the core through the storage client's seam, which
    // the daemon's start installs: without it every look-up failed as not initialised.
    const uint64_t photos = addDataset("Photrail");
    ASSERT_EQ(datasets().dataset_details_size(), 1);  // the cached list holds it now
    uint64_t found = 0;
    ASSERT_EQ(VCS_getDatasetID(userId_, "Photrail", found), 0);
    EXPECT_EQ(found, photos);
    std::string server;
    VCS_getServer(server, userId_, photos);
    // The expected address is the host of cluster 1 joined to the storage service's port. Cluster
    // 1 is also the storage cluster that the user storage test below finds for this user.
    EXPECT_EQ(server, cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs));
    std::string handle, ticket;
    ASSERT_EQ(getCredentials(userId_, handle, ticket), 0);
    // The handle crosses the storage client's interface as decimal text, so the numeric session
    // handle is converted before the comparison.
    EXPECT_EQ(handle, std::to_string(session().session_handle()));
    EXPECT_FALSE(ticket.empty());
    EXPECT_NE(getCredentials(userId_ + 1, handle, ticket), 0);  // not signed in
}

TEST_F(CcdiCloudTest, OwnedDatasetsAreListedWithWhetherThisDeviceMadeThem) {
    const uint64_t photos = addDataset("Photos");
    const ccd::ListOwnedDatasetsOutput out = datasets();
    ASSERT_EQ(out.dataset_details_size(), 1);
    EXPECT_EQ(out.dataset_details(0).datasetid(), photos);
    // A parallel list: entry i says whether this device made dataset i, so both lists must have
    // the same length.
    ASSERT_EQ(out.created_by_this_device_size(), 1);
    EXPECT_TRUE(out.created_by_this_device(0));
    ccd::ListOwnedDatasetsInput other;
    // One above the signed-in user's id stands for a user who is not signed in. With the
    // cache-only flag the refusal cannot depend on an answer from the cloud.
    other.set_user_id(userId_ + 1);
    other.set_only_use_cache(true);
    ccd::ListOwnedDatasetsOutput none;
    EXPECT_EQ(CCDIListOwnedDatasets(other, none), CCD_ERROR_NOT_SIGNED_IN);
}

TEST_F(CcdiCloudTest, ASubscriptionAddedIsListedFromTheDirectoryAndDeletedAgain) {
    const uint64_t photos = addDataset("Photos");
    ccd::AddSyncSubscriptionInput in = subscription(photos, ccd::SUBSCRIPTION_TYPE_CAMERA);
    in.set_device_root("/sdcard/DCIM");
    in.set_max_files(40);
    ASSERT_EQ(CCDIAddSyncSubscription(in), 0);
    // The dirty mark makes the listing refresh: the directory's record comes back.
    ccd::ListSyncSubscriptionsOutput out = subscriptions();
    ASSERT_EQ(out.subscriptions_size(), 1);
    // Two views of one record: subscriptions lists what the directory holds, and subs joins each
    // entry with its cached dataset. They are the same length as long as that dataset is in the
    // cache.
    ASSERT_EQ(out.subs_size(), 1);
    const ccd::SyncSubscriptionDetail& s = out.subs(0);
    EXPECT_EQ(s.dataset_details().datasetname(), "Photos");
    EXPECT_EQ(s.raw_device_root(), "/sdcard/DCIM");
    EXPECT_EQ(s.absolute_device_root(), "/sdcard/DCIM");
    EXPECT_EQ(s.max_files(), 40u);
    // A limit that was not given stays absent instead of coming back as zero, so a caller can tell
    // no limit from a limit of 0.
    EXPECT_FALSE(s.has_max_size());
    // A camera subscribes as a producer: it uploads and does not download.
    EXPECT_TRUE(s.upload_ok());
    EXPECT_FALSE(s.download_ok());

    // A subscription whose dataset is not in the cache is listed without its details.
    {
        // The inner block ends the write hold before the listing that follows. Only the datasets
        // are dropped; the cached subscription stays.
        CacheAutoLock l;
        ASSERT_EQ(l.LockForWrite(), 0);
        cache_getUserByUserId(userId_)->details().clear_datasets();
    }
    // Cache-only, because a listing that may refresh could fetch the datasets again and undo the
    // edit above.
    out = subscriptions(true);
    EXPECT_EQ(out.subscriptions_size(), 1);
    EXPECT_EQ(out.subs_size(), 0);

    ccd::DeleteSyncSubscriptionsInput del;
    del.set_user_id(userId_);
    del.add_dataset_ids(photos);
    ASSERT_EQ(CCDIDeleteSyncSubscriptions(del), 0);
    // This listing may refresh, so an empty answer means that the directory no longer has the
    // record either.
    EXPECT_EQ(subscriptions().subscriptions_size(), 0);
}

TEST_F(CcdiCloudTest, ASubscriptionIsRefusedBeforeAnyServiceForABadTypeOrAForeignDataset) {
    const uint64_t photos = addDataset("Photos");
    // The dataset is brought into the cache first, so the refusal of type 7 cannot be put down to
    // an unknown dataset.
    ASSERT_EQ(datasets().dataset_details_size(), 1);
    // Type 7 is outside the schema: the parser leaves the type unset.
    ccd::AddSyncSubscriptionInput partial = subscription(photos, ccd::SUBSCRIPTION_TYPE_NORMAL);
    partial.clear_subscription_type();
    ccd::AddSyncSubscriptionInput seven;
    // The two bytes are a protobuf field: 0x20 is 4 << 3 | 0, so field 4 as a varint, and 0x07 is
    // its value. The length 2 is given explicitly, and the partial parse is used because the type
    // ends up missing.
    ASSERT_TRUE(seven.ParsePartialFromString(partial.SerializePartialAsString() + std::string("\x20\x07", 2)));
    {
        StdoutCapture log;
        EXPECT_EQ(CCDIAddSyncSubscription(seven), CCD_ERROR_PARAMETER);
        const std::string text = log.stop();
        // The captured log has no "Calling" line, which is how the test sees that the request was
        // refused before a service was called.
        EXPECT_EQ(text.find("Calling"), std::string::npos);
    }
    EXPECT_EQ(CCDIAddSyncSubscription(subscription(photos + 1, ccd::SUBSCRIPTION_TYPE_NORMAL)),
              CCD_ERROR_DATASET_NOT_FOUND);
    // Neither refused request may leave a record behind, at the directory or in the cache.
    EXPECT_EQ(subscriptions().subscriptions_size(), 0);
    // A normal subscription downloads too.
    ASSERT_EQ(CCDIAddSyncSubscription(subscription(photos, ccd::SUBSCRIPTION_TYPE_NORMAL)), 0);
    const ccd::ListSyncSubscriptionsOutput out = subscriptions();
    ASSERT_EQ(out.subs_size(), 1);
    EXPECT_TRUE(out.subs(0).download_ok());
}

TEST_F(CcdiCloudTest, UserStorageAndPersonalCloudState) {
    ccd::ListUserStorageInput in;
    in.set_user_id(userId_);
    ccd::ListUserStorageOutput storage;
    ASSERT_EQ(CCDIListUserStorage(in, storage), 0);
    ASSERT_EQ(storage.user_storage_size(), 1);
    EXPECT_EQ(storage.user_storage(0).storageclusterid(), 1u);

    ccd::GetPersonalCloudStateInput quota;
    quota.set_user_id(userId_);
    // Set to false on purpose: the request is refused because the field is present, whatever its
    // value.
    quota.set_get_infra_storage_quota(false);
    ccd::GetPersonalCloudStateOutput out;
    EXPECT_EQ(CCDIGetPersonalCloudState(quota, out), CCD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(out.ByteSizeLong(), 0u);

    const uint64_t self = VirtualDevice_GetDeviceId();
    ccd::GetPersonalCloudStateInput statuses;
    statuses.set_user_id(userId_);
    // The unknown device is asked for first and this one second, and the checks below rely on the
    // answers keeping that order.
    statuses.add_get_device_connection_status(424242);
    statuses.add_get_device_connection_status(self);
    out.Clear();
    ASSERT_EQ(CCDIGetPersonalCloudState(statuses, out), 0);
    EXPECT_EQ(out.storage_nodes_size(), 0);
    ASSERT_EQ(out.device_connection_status_size(), 2);
    EXPECT_TRUE(out.device_connection_status(0).updating());  // unknown: the default
    ccd::DeviceConnectionStatus local;
    DeviceStateCache_GetDeviceConnectionStatus(self, &local);
    // Comparing the serialised bytes covers the whole status message, including fields that this
    // test does not name.
    EXPECT_EQ(out.device_connection_status(1).SerializeAsString(), local.SerializeAsString());
    EXPECT_FALSE(out.has_infra_storage_used_bytes());
}

TEST_F(CcdiCloudTest, TheDeviceNameIsChangedAtTheDirectoryAndRefreshed) {
    ccd::UpdateSyncSettingsInput in;
    in.set_user_id(userId_);
    in.set_set_my_device_name("Lee's new phone");
    ccd::UpdateSyncSettingsOutput out;
    ASSERT_EQ(CCDIUpdateSyncSettings(in, out), 0);
    EXPECT_EQ(out.set_my_device_name_err(), 0);
    ccd::GetSyncStateInput q;
    q.set_user_id(userId_);
    q.set_get_device_name(true);
    ccd::GetSyncStateOutput state;
    ASSERT_EQ(CCDIGetSyncState(q, state), 0);
    EXPECT_TRUE(state.is_device_linked());
    EXPECT_EQ(state.my_device_name(), "Lee's new phone");

    cloud_->InjectFault(zqe_cloud::Fault::Error("vsds", "SetDeviceName", 9999));
    // A second change that succeeds goes with the failing one, so the call returns the number of
    // failures, 1. The service's own code is then found in the error field of the device name
    // alone.
    in.set_background_data(false);
    out.Clear();
    EXPECT_EQ(CCDIUpdateSyncSettings(in, out), 1);
    EXPECT_EQ(out.set_my_device_name_err(), CCD_ServiceErrorToCode(9999));
    EXPECT_EQ(out.background_data_err(), 0);
}

TEST_F(CcdiCloudTest, TheNotesDatasetIsCreatedWithoutHoldingTheCacheLock) {
    ASSERT_EQ(datasets().dataset_details_size(), 0);
    // The delay of 1500 ms is longer than the 1000 ms allowed below for getting the write lock. If
    // the cache were held during the service call, the lock would come too late and the test would
    // fail.
    cloud_->InjectFault(zqe_cloud::Fault::Delay("vsds", "AddDataSet", 1500));
    StdoutCapture log(StdoutCapture::Mode::kTee);
    // Atomic because it is read while the thread still runs; rc and out are plain and are read
    // after the join.
    std::atomic<bool> done{false};
    int rc = 1;
    ccd::UpdateSyncSettingsOutput out;
    std::thread settings([&] {
        ccd::UpdateSyncSettingsInput in;
        in.set_user_id(userId_);
        in.mutable_configure_notes_sync()->set_enable_sync_feature(true);
        in.mutable_configure_notes_sync()->set_set_sync_feature_path(app_.path() + "/notes");
        rc = CCDIUpdateSyncSettings(in, out);
        done = true;
    });
    ASSERT_TRUE(log.waitFor([](const std::string& t) { return t.find("Need to create Notes dataset") != std::string::npos; },
                            std::chrono::milliseconds(5000)));
    // While the service call waits, the cache is free for writers.
    const auto start = std::chrono::steady_clock::now();
    {
        CacheAutoLock l;
        ASSERT_EQ(l.LockForWrite(), 0);
        // Still false here, so the write lock was obtained while the settings call was under way
        // and not after it had finished.
        EXPECT_FALSE(done.load());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    settings.join();
    log.stop();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.configure_notes_sync_err(), 0);
    ccd::ListOwnedDatasetsOutput owned = datasets();
    bool notes = false;
    for (const auto& d : owned.dataset_details()) notes |= d.datasetname() == "Notes";
    // The new dataset reaches the cache with the next refresh.
    if (!notes) {
        CacheMonitor_MarkDirty(userId_, CachedUserDataFlags::DSETS);
        owned = datasets();
        for (const auto& d : owned.dataset_details()) notes |= d.datasetname() == "Notes";
    }
    EXPECT_TRUE(notes);
    // Once cached, no second dataset is asked for.
    EXPECT_EQ(Cache_CreateNotesDatasetIfNeeded(activationId_), 0);
}

TEST_F(CcdiCloudTest, NotesMadeMeanwhileByAnotherDeviceAreNoFailure) {
    ccd::UpdateSyncSettingsInput in;
    in.set_user_id(userId_);
    in.mutable_configure_notes_sync()->set_enable_sync_feature(true);
    in.mutable_configure_notes_sync()->set_set_sync_feature_path(app_.path() + "/notes");
    ccd::UpdateSyncSettingsOutput out;
    // A real failure of the creation is reported, and the setting is stored anyway. First,
    // while no "Notes" exists anywhere: once the cache has seen one (a refresh may bring it
    // in at any time after it is made), no creation is asked for.
    cloud_->InjectFault(zqe_cloud::Fault::Error("vsds", "AddDataSet", 9999));
    EXPECT_EQ(CCDIUpdateSyncSettings(in, out), CCD_ServiceErrorToCode(9999));
    EXPECT_EQ(out.configure_notes_sync_err(), CCD_ServiceErrorToCode(9999));
    {
        CacheAutoLock l;
        ASSERT_EQ(l.LockForRead(), 0);
        EXPECT_TRUE(cache_getUserByUserId(userId_)->details().enable_notes_sync());
    }
    // Then the directory has "Notes" that the cache has not seen yet.
    vplex::vsDirectory::AddDataSetInput add;
    *add.mutable_session() = Query_SessionInfo(session());
    add.set_userid(userId_);
    add.set_datasetname("Notes");
    add.set_datasettypeid(vplex::vsDirectory::USER_CONTENT_METADATA);
    vplex::vsDirectory::AddDataSetOutput added;
    // Unlike addDataset(), this marks nothing dirty, so the cache has not been told about the new
    // dataset.
    ASSERT_EQ(Query_AddDataSet(add, &added), 0);
    // The lower call passes the conflict on as a code, while the settings call below treats the
    // same conflict as success, since the dataset that was wanted exists.
    EXPECT_EQ(Cache_CreateNotesDatasetIfNeeded(activationId_), CCD_ERROR_SERVICE_DATASET_EXISTS);
    out.Clear();
    EXPECT_EQ(CCDIUpdateSyncSettings(in, out), 0);
    EXPECT_EQ(out.configure_notes_sync_err(), 0);
}

TEST_F(CcdiCloudTest, OwnershipSyncRefreshesReportsAndAnswersTheWaitsCode) {
    ccd_doubles::Reset();
    // An unusual code, so that the return value can be recognised as the wait's own.
    ccd_doubles::SetResult("SyncFeatureMgr_BlockUntilSyncDone", CCD_ERROR_NOT_SUPPORTED);
    ccd::NoParamRequest none;
    EXPECT_EQ(CCDIOwnershipSync(none), CCD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncFeatureMgr_ReportPossibleRemoteChangeAll",
                                       "SyncFeatureMgr_BlockUntilSyncDone"}),
              (std::vector<std::string>{"SyncFeatureMgr_ReportPossibleRemoteChangeAll",
                                        "SyncFeatureMgr_BlockUntilSyncDone"}));
    // A refresh that fails does not stop it.
    cloud_->InjectFault(zqe_cloud::Fault::Error("vsds", "GetCloudInfo", 9999));
    ccd_doubles::SetResult("ANSConn_IsConnected", -1);
    // The result set for the wait is still in force, as no reset came in between, so getting it
    // back shows that the call went on to the wait after the failed refresh.
    EXPECT_EQ(CCDIOwnershipSync(none), CCD_ERROR_NOT_SUPPORTED);
}

TEST_F(CcdiCloudTest, SyncOncePromptsTheModulesOnlyForTheForegroundApp) {
    // Listed in the order in which they must be called, because the recorded calls are compared
    // with this list as a whole.
    const std::vector<std::string> prompts = {"SyncFeatureMgr_ReportLocalChangeByUser",
                                              "SyncFeatureMgr_ReportPossibleRemoteChange",
                                              "SyncUp_NotifyConnectionChange"};
    ccd::SyncOnceInput in;
    in.set_app_id("photos-app");
    ccd::SyncOnceOutput out;
    ccd_doubles::Reset();
    EXPECT_EQ(CCDISyncOnce(in, out), CCD_ERROR_NOT_FOREGROUND_APP);
    EXPECT_TRUE(ccd_doubles::CallsAmong(prompts).empty());
    ASSERT_EQ(Cache_SetForegroundMode(true, "photos-app", ccd::CCD_APP_PHOTO), 0);
    ccd::SyncOnceInput other = in;
    other.set_app_id("music-app");
    EXPECT_EQ(CCDISyncOnce(other, out), CCD_ERROR_NOT_FOREGROUND_APP);
    // Clears the record, so that what is compared below comes from the accepted call alone.
    ccd_doubles::Reset();
    EXPECT_EQ(CCDISyncOnce(in, out), 0);
    EXPECT_EQ(ccd_doubles::CallsAmong(prompts), prompts);
    EXPECT_EQ(out.ByteSizeLong(), 0u);
    // The app is still in the foreground, so this refusal comes from the user id.
    in.set_user_id(userId_ + 1);
    EXPECT_EQ(CCDISyncOnce(in, out), CCD_ERROR_NOT_SIGNED_IN);
}

}  // namespace
