// The sync-state query and the sync-settings changes against a signed-in user restored
// from real cache files, with the photo-stream, registry and document modules as
// recording doubles and no cloud (no change here reaches a service: the notes dataset
// is in the cache already).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "EventManagerPb.hpp"
#include "cache.hpp"
#include "cache_session.hpp"
#include "ccd_config.hpp"
#include "ccd_doubles.h"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "ccdi.hpp"
#include "sanitizer_build.h"
#include "virtual_device.hpp"
#include "vpl_plat.h"

namespace {

using ccdtest::Summary;
using ccdtest::UserDataBytes;
using ccdtest::Varint;
using ccdtest::WriteBytes;
using zqe_test::StdoutCapture;

// Queries and changes the sync settings of one signed-in user and checks the replies, the record
// on disk and the calls noted by the doubles. Set-up writes the device and user files first, lets
// Cache_Init restore the user from them and then adds the datasets in memory. Changes go through
// update(), queries through state(), and stored() reads the user's file back, so memory and disk
// can be checked apart. In these tests a request with one change returns that change's own code,
// while one with several returns the number that failed; the codes themselves are in the reply's
// error fields.
constexpr uint64_t kCcdiSyncSettingsUser = 0x1234;
constexpr uint64_t kCcdiSyncSettingsThisDevice = 12345;
constexpr uint64_t kPhotrail = 77;
constexpr uint64_t kMediaMetadata = 88;
constexpr uint64_t kNotes = 99;
// The device id 12345 as eight big-endian bytes: 0x30 * 256 + 0x39 = 12288 + 57 = 12345. The
// length is passed explicitly because the text starts with zero bytes, at which a C string would
// end.
const std::string kCcdiSyncSettingsDeviceId12345("\0\0\0\0\0\0\x30\x39", 8);

vplex::vsDirectory::DatasetDetail SettingsDataset(uint64_t id, const std::string& name,
                                                  vplex::vsDirectory::DatasetType type = vplex::vsDirectory::USER) {
    vplex::vsDirectory::DatasetDetail d;
    d.set_datasetid(id);
    d.set_datasetname(name);
    d.set_datasettype(type);
    // Content type and update time are fillers; no test here compares them.
    d.set_contenttype("x");
    d.set_lastupdated(1);
    return d;
}

class CcdiSyncTest : public ccdtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Started before Cache_Init and stopped after Cache_Quit, so the event manager is there
        // for the whole life of the cache.
        ASSERT_EQ(EventManagerPb_Init(), 0);
        // The id and both credential files must be in place before VirtualDevice_LoadCredentials.
        // The id has to match kCcdiSyncSettingsThisDevice, by which a test below links this
        // device.
        WriteBytes(root() + "/device/deviceId", kCcdiSyncSettingsDeviceId12345);
        WriteBytes(root() + "/device/dev_cred_clear", "clear");
        WriteBytes(root() + "/device/dev_cred_secret", "secret");
        ASSERT_GE(VirtualDevice_LoadCredentials(), 0);
        // The folder name is the user id as 16 hex digits, so 0x1234 becomes 0000000000001234. The
        // bytes are a version, the summary's size, the summary and the details, put together
        // without the cache's own writer.
        WriteBytes(userDir(kCcdiSyncSettingsUser) + "/userdata.bin",
                   UserDataBytes(1, Summary(kCcdiSyncSettingsUser, "fay"), ccdtest::SignedInDetails()));
        ccd::CCDMainState s;
        // The main state names the signed-in user; together with the session in the user's record
        // this is what lets Cache_Init bring the user back without a login.
        s.set_logged_in_user(kCcdiSyncSettingsUser);
        WriteBytes(root() + "/cache/main.bin", Varint(1) + s.SerializePartialAsString());
        ASSERT_EQ(Cache_Init(), 0);
        // Added after the restore and in memory, not written out here. With "Notes" among them,
        // switching notes sync on has no dataset to create.
        withPlayer([](CachePlayer& p) {
            constexpr auto kMetadata = vplex::vsDirectory::USER_CONTENT_METADATA;
            for (const auto& d : {SettingsDataset(kPhotrail, "Photrail"),
                                  SettingsDataset(kMediaMetadata, "Media MetaData VCS", kMetadata),
                                  SettingsDataset(kNotes, "Notes", kMetadata)}) {
                *p.details().add_datasets()->mutable_details() = d;
            }
        });
        // Drops the calls noted during the start, so the tests count from zero.
        ccd_doubles::Reset();
    }
    void TearDown() override {
        // The hook is set through a free function and is not tied to the fixture, so it is cleared
        // here before it can act in a later test.
        CCDI_SetSyncSettingsBeforeWriteHookForTest(nullptr);
        Cache_Quit();
        EventManagerPb_Quit();
        VPL_SetAppHomeDirectory(nullptr);
        CoreTest::TearDown();
    }
    template <typename F>
    void withPlayer(F f) {
        // f runs under the write lock on the user at index 0, the one that set-up restored. Keep f
        // to short edits and make CCDI calls after the hold has ended. A failed ASSERT leaves just
        // this helper, with f not run, and the test goes on.
        CacheAutoLock l;
        ASSERT_EQ(l.LockForWrite(), 0);
        CachePlayer* p = cache_getUserByPlayerIndex(0);
        ASSERT_NE(p, nullptr);
        f(*p);
    }
    ccd::CachedUserDetails details() {
        ccd::CachedUserDetails d;
        // Copied out under the lock, so the caller can go on reading after the lock is released.
        withPlayer([&](CachePlayer& p) { d = p.details(); });
        return d;
    }
    // What the user's file on disk holds now.
    ccd::CachedUserDetails stored() {
        ccd::CachedUserSummary s;
        ccd::CachedUserDetails d;
        // Reads the file and not the cache in memory, so a change that was made but not persisted
        // shows up as a difference.
        EXPECT_EQ(readCachedUserData(kCcdiSyncSettingsUser, &s, &d), 0);
        return d;
    }
    std::vector<int> disabledTypes() {
        const ccd::CachedUserDetails d = stored();
        return {d.mm_thumb_sync_disabled_types().begin(), d.mm_thumb_sync_disabled_types().end()};
    }
    int update(const ccd::UpdateSyncSettingsInput& in, ccd::UpdateSyncSettingsOutput* out) {
        // Works on a copy with the user id filled in, so a test can extend its own request and
        // send it again.
        ccd::UpdateSyncSettingsInput req = in;
        req.set_user_id(kCcdiSyncSettingsUser);
        return CCDIUpdateSyncSettings(req, *out);
    }
    ccd::GetSyncStateOutput state(ccd::GetSyncStateInput in) {
        // Keeps the query to cached data, as there is no cloud here to refresh from. An error in
        // one part of the reply does not matter to this check, which looks at the call's own code.
        in.set_only_use_cache(true);
        ccd::GetSyncStateOutput out;
        EXPECT_EQ(CCDIGetSyncState(in, out), 0);
        return out;
    }
    // Lies outside the daemon's storage root and is not created here; the upload folder test
    // checks that adding such a folder makes it.
    std::string folder(const std::string& name) { return app_.path() + "/pics/" + name; }
    std::string mmDir() const { return userDir(kCcdiSyncSettingsUser) + "/mm"; }
    static int count(const std::vector<std::string>& calls, const std::string& name) {
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }
};

// ---- sync state ----------------------------------------------------------------------

TEST_F(CcdiSyncTest, ANoFlagRequestAnswersOnlyTheLinkAndTheAgentSwitch) {
    const ccd::GetSyncStateOutput out = state({});
    // Reflection lists the fields that are set, so the comparison also fails if the reply gains a
    // field that nobody asked for.
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    out.GetReflection()->ListFields(out, &fields);
    std::set<std::string> names;
    for (const auto* f : fields) names.insert(f->name());
    EXPECT_EQ(names, (std::set<std::string>{"is_device_linked", "is_sync_agent_enabled"}));
    EXPECT_FALSE(out.is_device_linked());
    EXPECT_TRUE(out.is_sync_agent_enabled());
}

TEST_F(CcdiSyncTest, TheDeviceNameIsAnsweredOnlyForALinkedDevice) {
    ccd::GetSyncStateInput in;
    in.set_get_device_name(true);
    EXPECT_FALSE(state(in).has_my_device_name());
    // The device counts as linked once the user's cached device list has an entry with this
    // device's own id, 12345.
    withPlayer([](CachePlayer& p) {
        vplex::vsDirectory::DeviceInfo* d = p.details().add_cached_devices();
        d->set_deviceid(kCcdiSyncSettingsThisDevice);
        d->set_deviceclass("Phone");
        d->set_devicename("Fay's phone");
    });
    const ccd::GetSyncStateOutput out = state(in);
    EXPECT_TRUE(out.is_device_linked());
    EXPECT_EQ(out.my_device_name(), "Fay's phone");
}

TEST_F(CcdiSyncTest, PathsAreNeverInASyncFolderAndFoldersFollowTheStorageLayout) {
    ccd::GetSyncStateInput in;
    in.add_get_sync_states_for_paths("/a");
    in.add_get_sync_states_for_paths("/b");
    in.set_get_media_playlist_path(true);
    in.set_get_media_metadata_download_path(true);
    in.set_get_media_metadata_upload_path(true);
    in.set_get_notes_sync_path(true);
    in.set_get_mm_thumb_download_path(true);
    const ccd::GetSyncStateOutput out = state(in);
    ASSERT_EQ(out.sync_states_for_paths_size(), 2);
    for (const auto& s : out.sync_states_for_paths()) {
        EXPECT_EQ(s.state(), ccd::SYNC_STATE_NOT_IN_SYNC_FOLDER);
        EXPECT_FALSE(s.has_dataset_id());
    }
    // The user's part of the path is the id as 16 hex digits. Only the end is compared, while the
    // other folders are compared in full.
    EXPECT_TRUE(out.media_playlist_path().ends_with("/cache/users/0000000000001234/mm/playlists"))
        << out.media_playlist_path();
    // Metadata and thumbnails share the mm folder by default, so both paths are expected to be the
    // same one.
    EXPECT_EQ(out.media_metadata_download_path(), mmDir());
    EXPECT_EQ(out.mm_thumb_download_path(), mmDir());
    // Present only while a migration is recorded; the migration test below finds it set.
    EXPECT_FALSE(out.has_mm_thumb_download_migrate_status());
    EXPECT_EQ(out.media_metadata_upload_path(), userDir(kCcdiSyncSettingsUser) + "/mediaMetadataUp");
    EXPECT_EQ(out.notes_sync_path(), userDir(kCcdiSyncSettingsUser) + "/notes");
}

TEST_F(CcdiSyncTest, ThePhotoStreamDatasetIsAsGoodAsItsWorstQueriedPart) {
    struct Case {
        const char* name;
        bool withPhotrail;
        uint64_t asked;
        bool uploadDir, fullDir;
        int upState, fullState;
        ccd::DatasetSyncStateType_t expected;
    };
    // Ordered from best to worst: in sync, syncing, out of sync. The dataset takes the worst state
    // among the parts that have a folder.
    const int IN = ccd::CCD_FEATURE_STATE_IN_SYNC, SYNCING = ccd::CCD_FEATURE_STATE_SYNCING,
              OUT = ccd::CCD_FEATURE_STATE_OUT_OF_SYNC;
    // In the "no folders" row both modules would say out of sync, yet neither has a folder, so the
    // result is in sync. With upload in sync and download syncing the result is syncing; with
    // upload out of sync and download syncing it is out of sync.
    const Case cases[] = {
        {"no photo-stream dataset", false, kPhotrail, false, false, IN, IN, ccd::CCD_SYNC_STATE_OUT_OF_SYNC},
        {"another dataset", true, kNotes, false, false, IN, IN, ccd::CCD_SYNC_STATE_OUT_OF_SYNC},
        {"no folders", true, kPhotrail, false, false, OUT, OUT, ccd::CCD_SYNC_STATE_IN_SYNC},
        {"upload in sync, download syncing", true, kPhotrail, true, true, IN, SYNCING, ccd::CCD_SYNC_STATE_SYNCING},
        {"a part out of sync", true, kPhotrail, true, true, OUT, SYNCING, ccd::CCD_SYNC_STATE_OUT_OF_SYNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withPlayer([&](CachePlayer& p) {
            // The cases share one cache, so each starts by clearing the datasets and both kinds of
            // folder left by the one before.
            p.details().clear_datasets();
            if (c.withPhotrail) *p.details().add_datasets()->mutable_details() = SettingsDataset(kPhotrail, "Photrail");
            *p.details().add_datasets()->mutable_details() =
                SettingsDataset(kNotes, "Notes", vplex::vsDirectory::USER_CONTENT_METADATA);
            p.details().clear_camera_upload_dirs();
            p.clear_camera_download_full_res_dirs();
            int32_t index = 0;
            if (c.uploadDir) {
                ASSERT_EQ(p.add_camera_upload_dir("/up", &index), 0);
            }
            if (c.fullDir) p.add_camera_download_full_res_dir("/full", 0, 0, 0, 0);
        });
        ccd_doubles::Reset();
        ccd_doubles::SetState("SyncUp_QueryStatus", c.upState);
        // The name after the colon ties the state to one folder, so the double answers it for
        // "/full".
        ccd_doubles::SetState("SyncDown_QueryStatus:/full", c.fullState);
        ccd::GetSyncStateInput in;
        in.add_get_sync_states_for_datasets(c.asked);
        const ccd::GetSyncStateOutput out = state(in);
        ASSERT_EQ(out.dataset_sync_state_summary_size(), 1);
        EXPECT_EQ(out.dataset_sync_state_summary(0).status(), c.expected);
        EXPECT_EQ(out.dataset_sync_state_summary(0).pending_files_upload(), 0u);
        // Only the parts with a folder are asked.
        EXPECT_EQ(count(ccd_doubles::Calls(), "SyncUp_QueryStatus"), c.asked == kPhotrail && c.uploadDir ? 1 : 0);
    }
}

// (A feature number outside the schema, such as 8, never reaches the operation: the
// request's parser drops it.)
TEST_F(CcdiSyncTest, FeatureStatesComeFromTheirModulesInRequestOrder) {
    ccd_doubles::SetResult("SyncDown_QueryStatus", CCD_ERROR_NOT_INIT);
    ccd_doubles::SetState("SyncUp_QueryStatus", ccd::CCD_FEATURE_STATE_SYNCING);
    ccd::GetSyncStateInput in;
    // Deliberately three features that are answered differently: 40 takes the syncing state set
    // above for SyncUp, and 50 meets the SyncDown result set to not initialised. The summaries are
    // then read by position, so they must keep this order.
    for (int f : {2, 40, 50}) in.add_get_sync_states_for_features(static_cast<ccd::SyncFeature_t>(f));
    const ccd::GetSyncStateOutput out = state(in);
    ASSERT_EQ(out.feature_sync_state_summary_size(), 3);
    EXPECT_EQ(out.feature_sync_state_summary(0).status(), ccd::CCD_FEATURE_STATE_IN_SYNC);
    EXPECT_FALSE(out.feature_sync_state_summary(0).has_error());
    EXPECT_EQ(out.feature_sync_state_summary(1).status(), ccd::CCD_FEATURE_STATE_SYNCING);
    // A module that is not running leaves the summary at its default, without an error.
    EXPECT_EQ(out.feature_sync_state_summary(2).status(), ccd::CCD_FEATURE_STATE_OUT_OF_SYNC);
    EXPECT_FALSE(out.feature_sync_state_summary(2).has_error());

    // In contrast to a module that is not running, a registry that does not know the feature has
    // its code put into the summary's error field.
    ccd_doubles::SetResult("SyncFeatureMgr_GetStatus", CCD_ERROR_NOT_FOUND);
    ccd::GetSyncStateInput notes;
    notes.add_get_sync_states_for_features(ccd::SYNC_FEATURE_NOTES);
    EXPECT_EQ(state(notes).feature_sync_state_summary(0).error(), CCD_ERROR_NOT_FOUND);
}

TEST_F(CcdiSyncTest, EnabledThumbnailTypesAreTheThreeMinusTheDisabledOnes) {
    struct Case {
        std::vector<int> disabled;
        std::vector<int> enabled;
    };
    // With {4} disabled, {2, 6} remain; with {6, 2, 4} nothing does, whatever the order of the
    // disabled list. The enabled types are expected in ascending order.
    for (const Case& c : {Case{{4}, {2, 6}}, Case{{6, 2, 4}, {}}, Case{{}, {2, 4, 6}}}) {
        withPlayer([&](CachePlayer& p) {
            p.details().clear_mm_thumb_sync_disabled_types();
            for (int t : c.disabled) p.details().add_mm_thumb_sync_disabled_types(static_cast<ccd::SyncFeature_t>(t));
        });
        ccd::GetSyncStateInput in;
        in.set_get_mm_thumb_sync_enabled(true);
        const ccd::GetSyncStateOutput out = state(in);
        EXPECT_EQ(std::vector<int>(out.mm_thumb_sync_enabled_types().begin(), out.mm_thumb_sync_enabled_types().end()),
                  c.enabled);
        // The overall flag is on as soon as one type is enabled.
        EXPECT_EQ(out.mm_thumb_sync_enabled(), !c.enabled.empty());
    }
}

TEST_F(CcdiSyncTest, CameraRollStateFallsBackToTheStoredTriggerWhileTheWatcherIsDown) {
    withPlayer([](CachePlayer& p) { p.set_enable_camera_roll_trigger(true); });
    // Not initialised is the one code here that leads to the stored trigger, which is on.
    ccd_doubles::SetResult("Photrail_GetEnable", CCD_ERROR_NOT_INIT);
    ccd::GetSyncStateInput in;
    in.set_get_is_camera_roll_upload_enabled(true);
    in.set_get_bandwidth_limits(true);
    const ccd::GetSyncStateOutput out = state(in);
    EXPECT_TRUE(out.is_camera_roll_upload_enabled());
    EXPECT_EQ(out.max_upload_rate_bytes_sec(), 0u);
    // The trigger is still stored as on, but this is a real error and not a missing watcher, so
    // the answer must be off.
    ccd_doubles::SetResult("Photrail_GetEnable", CCD_ERROR_PARAMETER);
    EXPECT_FALSE(state(in).is_camera_roll_upload_enabled());
}

TEST_F(CcdiSyncTest, ALookupReportsTheRegistrysCodeAndOnlyThenThePath) {
    ccd::GetSyncStateInput in;
    in.mutable_lookup_abs_path()->set_dataset_id(kNotes);
    in.mutable_lookup_abs_path()->set_component_id(5);
    in.mutable_lookup_abs_path()->set_revision(2);
    in.mutable_lookup_abs_path()->set_dataset_rel_path("/n.txt");
    ccd::GetSyncStateOutput out = state(in);
    EXPECT_EQ(out.lookup_abs_path().err_code(), 0);
    // The double answers with "/sync" in front of the relative path: "/n.txt" gives "/sync/n.txt".
    EXPECT_EQ(out.lookup_abs_path().absolute_path(), "/sync/n.txt");
    ccd_doubles::SetResult("SyncFeatureMgr_LookupAbsPath", CCD_ERROR_NOT_FOUND);
    out = state(in);
    // The failed look-up is reported inside the reply, while the query itself still returns 0,
    // which state() checks.
    EXPECT_EQ(out.lookup_abs_path().err_code(), CCD_ERROR_NOT_FOUND);
    EXPECT_FALSE(out.lookup_abs_path().has_absolute_path());
}

// ---- sync settings ---------------------------------------------------------------------

TEST_F(CcdiSyncTest, BandwidthLimitsAreRefusedAndTwoRefusalsCountAsTwo) {
    ccd::UpdateSyncSettingsInput in;
    in.set_set_max_upload_rate_bytes_sec(1000);
    ccd::UpdateSyncSettingsOutput out;
    // A single refused change returns its own code; the second request below, with two refusals,
    // returns the count.
    EXPECT_EQ(update(in, &out), CCD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(out.set_max_upload_rate_err(), CCD_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(out.has_set_max_download_rate_err());
    // The request still holds the upload limit, so now both limits are refused.
    in.set_set_max_download_rate_bytes_sec(1000);
    out.Clear();
    EXPECT_EQ(update(in, &out), 2);
    EXPECT_EQ(out.set_max_download_rate_err(), CCD_ERROR_NOT_SUPPORTED);
}

TEST_F(CcdiSyncTest, ASwitchRecomputesThePowerModeOnlyWhenItChangesAndIsPersisted) {
    ccd::UpdateSyncSettingsInput in;
    in.set_background_data(true);  // the current value
    ccd::UpdateSyncSettingsOutput out;
    EXPECT_EQ(update(in, &out), 0);
    EXPECT_EQ(out.background_data_err(), 0);
    EXPECT_EQ(count(ccd_doubles::Calls(), "ANSConn_SetForegroundMode"), 0);
    in.set_background_data(false);
    EXPECT_EQ(update(in, &out), 0);
    // Counted from the start of the test, without a reset: the first, unchanged request added
    // none, so this one call belongs to the real change.
    EXPECT_EQ(count(ccd_doubles::Calls(), "ANSConn_SetForegroundMode"), 1);
    // The setting is kept inverted: background data off is stored as disable_background_data =
    // true.
    EXPECT_TRUE(details().disable_background_data());
    EXPECT_TRUE(stored().disable_background_data());
}

TEST_F(CcdiSyncTest, UploadFoldersAreSixAtMostAndAFolderAlreadyThereIsNoError) {
    ccd::UpdateSyncSettingsInput in;
    // The trailing slashes must not become part of the stored name. Further down folder "2" is
    // added without them and has to be recognised as the same folder.
    for (int i = 0; i < 6; i++) in.add_add_camera_roll_upload_dirs(folder(std::to_string(i)) + "//");
    ccd::UpdateSyncSettingsOutput out;
    EXPECT_EQ(update(in, &out), 0);
    EXPECT_EQ(out.add_camera_roll_upload_dirs_err(), 0);
    EXPECT_EQ(count(ccd_doubles::Calls(), "Photrail_AddMonitorDir"), 6);
    const ccd::CachedUserDetails d = stored();
    ASSERT_EQ(d.camera_upload_dirs_size(), 6);
    EXPECT_TRUE(std::filesystem::is_directory(folder("5")));
    for (const auto& dir : d.camera_upload_dirs()) EXPECT_FALSE(dir.never_init()) << dir.directory();

    ccd::UpdateSyncSettingsInput again;
    again.add_add_camera_roll_upload_dirs(folder("2"));
    // Six folders are stored at this point, so the check for a folder already there has to win
    // over the limit, or this would be refused.
    out.Clear();
    EXPECT_EQ(update(again, &out), 0);
    EXPECT_EQ(out.add_camera_roll_upload_dirs_err(), 0);

    ccd::UpdateSyncSettingsInput seventh;
    // Six folders are stored and none of them is this one, so the limit applies and the stored
    // list stays as it was.
    seventh.add_add_camera_roll_upload_dirs(folder("6"));
    out.Clear();
    EXPECT_EQ(update(seventh, &out), CCD_ERROR_LIMIT_REACHED);
    EXPECT_EQ(out.add_camera_roll_upload_dirs_err(), CCD_ERROR_LIMIT_REACHED);
    EXPECT_EQ(stored().camera_upload_dirs_size(), 6);

    // A file where a folder is asked for.
    ASSERT_TRUE(zqe_test::WriteFile(folder("file"), "x"));
    ccd::UpdateSyncSettingsInput notDir;
    // Removing folder "0" makes room first: 6 - 1 = 5 leaves a place free, so the refusal that
    // follows comes from the file and not from the limit.
    notDir.add_remove_camera_roll_upload_dirs(folder("0"));
    notDir.add_add_camera_roll_upload_dirs(folder("file"));
    out.Clear();
    ccd_doubles::Reset();
    EXPECT_EQ(update(notDir, &out), 1);
    EXPECT_EQ(out.remove_camera_roll_upload_dirs_err(), 0);
    EXPECT_EQ(out.add_camera_roll_upload_dirs_err(), CCD_ERROR_DIR_NOT_FOUND);
    // The watcher lets go of the folder before its queued uploads are removed, so it cannot queue
    // new ones after the clean-up.
    EXPECT_EQ(ccd_doubles::CallsAmong({"Photrail_RemoveMonitorDir", "SyncUp_RemoveJobsByDatasetSourcePathPrefix"}),
              (std::vector<std::string>{"Photrail_RemoveMonitorDir", "SyncUp_RemoveJobsByDatasetSourcePathPrefix"}));
    // The removal is stored although the other change of the same request failed.
    EXPECT_EQ(stored().camera_upload_dirs_size(), 5);
}

TEST_F(CcdiSyncTest, OneFullResolutionDownloadFolderWithItsLimits) {
    auto add = [&](const std::string& dir, uint32_t percentage, uint32_t maxFiles, ccd::UpdateSyncSettingsOutput* out) {
        ccd::UpdateSyncSettingsInput in;
        in.mutable_add_camera_roll_full_res_download_dir()->set_dir(dir);
        in.mutable_add_camera_roll_full_res_download_dir()->set_preserve_free_disk_percentage(percentage);
        in.mutable_add_camera_roll_full_res_download_dir()->set_max_files(maxFiles);
        // Cleared at each call, because the same reply is used throughout the test and an old
        // error would hide the new result.
        out->Clear();
        return update(in, out);
    };
    ccd::UpdateSyncSettingsOutput out;
    // 101 is just above the highest percentage; 100 is accepted below. The refused request must
    // not leave a folder behind.
    EXPECT_EQ(add(folder("full"), 101, 0, &out), CCD_ERROR_PARAMETER);
    EXPECT_EQ(details().photrail_download_dirs_full_res_size(), 0);

    ccd_doubles::Reset();
    EXPECT_EQ(add(folder("full"), 100, 10, &out), 0);
    EXPECT_EQ(out.add_camera_roll_full_res_download_dir_err(), 0);
    // The order counts: the configuration is registered and the last checked version reset before
    // the change notice, so that the notice makes the new folder read the stream from its
    // beginning.
    EXPECT_EQ(ccd_doubles::CallsAmong({"cache_registerSyncConfigs", "SyncDown_ResetDatasetLastCheckedVersion",
                                       "SyncDown_NotifyDatasetContentChange"}),
              (std::vector<std::string>{"cache_registerSyncConfigs", "SyncDown_ResetDatasetLastCheckedVersion",
                                        "SyncDown_NotifyDatasetContentChange"}));
    ASSERT_EQ(stored().photrail_download_dirs_full_res_size(), 1);
    EXPECT_EQ(stored().photrail_download_dirs_full_res(0).preserve_free_disk_percentage(), 100u);

    // The values are valid, so the refusal is due to the one folder that is already stored.
    EXPECT_EQ(add(folder("other"), 0, 0, &out), CCD_ERROR_LIMIT_REACHED);
    {
        StdoutCapture log;
        ccd_doubles::Reset();
        // The same folder with a trailing slash and the same limits is no change, so nothing is
        // registered again.
        EXPECT_EQ(add(folder("full") + "/", 100, 10, &out), 0);
        EXPECT_NE(log.stop().find("Nothing to change"), std::string::npos);
        EXPECT_EQ(count(ccd_doubles::Calls(), "cache_registerSyncConfigs"), 0);
    }
    // New limits replace the stored ones without reading the stream again.
    ccd_doubles::Reset();
    // Only the percentage differs, from 100 to 50. The entry is replaced, and the one-folder limit
    // does not count the folder against itself.
    EXPECT_EQ(add(folder("full"), 50, 10, &out), 0);
    EXPECT_EQ(count(ccd_doubles::Calls(), "SyncDown_ResetDatasetLastCheckedVersion"), 0);
    EXPECT_EQ(stored().photrail_download_dirs_full_res(0).preserve_free_disk_percentage(), 50u);

    ccd::UpdateSyncSettingsInput remove;
    remove.set_remove_camera_roll_full_res_download_dir(folder("other"));
    out.Clear();
    EXPECT_EQ(update(remove, &out), CCD_ERROR_DIR_NOT_FOUND);
    remove.set_remove_camera_roll_full_res_download_dir(folder("full"));
    ccd_doubles::Reset();
    EXPECT_EQ(update(remove, &out), 0);
    // Its queued downloads have to go with the folder, or they would still write into a place that
    // is no longer configured.
    EXPECT_EQ(count(ccd_doubles::Calls(), "SyncDown_RemoveJobsByDataset"), 1);
    EXPECT_EQ(stored().photrail_download_dirs_full_res_size(), 0);
}

TEST_F(CcdiSyncTest, NotesSyncNeedsAFolderToBeSwitchedOn) {
    ccd::UpdateSyncSettingsInput in;
    in.mutable_configure_notes_sync()->set_enable_sync_feature(true);
    ccd::UpdateSyncSettingsOutput out;
    // Switching on without a path is refused as a whole: the switch in the cache stays off.
    EXPECT_EQ(update(in, &out), CCD_ERROR_PARAMETER);
    EXPECT_EQ(out.configure_notes_sync_err(), CCD_ERROR_PARAMETER);
    EXPECT_FALSE(details().enable_notes_sync());

    in.mutable_configure_notes_sync()->set_set_sync_feature_path(app_.path() + "/notes/");
    out.Clear();
    EXPECT_EQ(update(in, &out), 0);
    EXPECT_TRUE(stored().enable_notes_sync());
    // Stored without the trailing slash of the request.
    EXPECT_EQ(stored().notes_sync_path(), app_.path() + "/notes");

    // Off: a registry without a notes configuration is no failure.
    ccd_doubles::SetResult("SyncFeatureMgr_Remove", CCD_ERROR_NOT_FOUND);
    in.mutable_configure_notes_sync()->set_enable_sync_feature(false);
    out.Clear();
    EXPECT_EQ(update(in, &out), 0);
    EXPECT_FALSE(stored().enable_notes_sync());
}

TEST_F(CcdiSyncTest, AThumbnailMigrationIsRecordedOnceAndNeverIntoItsOwnTree) {
    struct Case {
        const char* name;
        std::optional<std::string> dest;
        int expected;
    };
    // The destination is extended by the user id and "mm" before it is checked. In the last row
    // ".." leads from the user's folder up to users and back into the same one, so the path is
    // mmDir() + "/y" and is inside the current folder once resolved.
    const Case refused[] = {
        {"to the current folder", std::nullopt, CCD_ERROR_ALREADY},
        // <root>/cache/users/<id>/mm/x/<id>/mm lies inside the current folder.
        {"inside the current folder", mmDir() + "/x/", CCD_ERROR_PARAMETER},
        {"inside it through ..", userDir(kCcdiSyncSettingsUser) + "/../" + "0000000000001234/mm/y",
         CCD_ERROR_PARAMETER},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ccd::UpdateSyncSettingsInput in;
        if (c.dest) {
            in.mutable_migrate_mm_thumb_download_path()->set_mm_dest_dir(*c.dest);
        } else {
            // Touching the message makes it present without a destination, which asks for the
            // default place. That is the folder in use already.
            in.mutable_migrate_mm_thumb_download_path();
        }
        ccd::UpdateSyncSettingsOutput out;
        EXPECT_EQ(update(in, &out), c.expected);
        EXPECT_EQ(out.migrate_mm_thumb_download_path_err(), c.expected);
        EXPECT_FALSE(details().has_migrate_mm_thumb_download_path());
    }
    // The reverse: the current folder lies inside the destination's tree.
    withPlayer([&](CachePlayer& p) { p.details().set_mm_thumb_download_path(app_.path() + "/t/0000000000001234/mm/old"); });
    {
        ccd::UpdateSyncSettingsInput in;
        // The destination becomes <app>/t/0000000000001234/mm, and the current folder is "old"
        // beneath it, so the source would lie inside the target.
        in.mutable_migrate_mm_thumb_download_path()->set_mm_dest_dir(app_.path() + "/t");
        ccd::UpdateSyncSettingsOutput out;
        EXPECT_EQ(update(in, &out), CCD_ERROR_PARAMETER);
    }
    // Back to the default folder, which the accepted migration below expects as its source.
    withPlayer([&](CachePlayer& p) { p.details().clear_mm_thumb_download_path(); });

    ccd::UpdateSyncSettingsInput in;
    // The doubled slash is dropped and the user's part added: "/sd//" is stored as
    // "/sd/0000000000001234/mm".
    in.mutable_migrate_mm_thumb_download_path()->set_mm_dest_dir(app_.path() + "/sd//");
    ccd::UpdateSyncSettingsOutput out;
    ccd_doubles::Reset();
    EXPECT_EQ(update(in, &out), 0);
    const ccd::CachedUserDetails d = stored();
    ASSERT_TRUE(d.has_migrate_mm_thumb_download_path());
    EXPECT_EQ(d.migrate_mm_thumb_download_path().mm_thumb_src_dir(), mmDir());
    EXPECT_EQ(d.migrate_mm_thumb_download_path().mm_thumb_dest_dir(), app_.path() + "/sd/0000000000001234/mm");
    // The three thumbnail syncs stop, then the migration resumes after the write hold.
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncFeatureMgr_Remove", "McaThumbResumeMigrate"}),
              (std::vector<std::string>{"SyncFeatureMgr_Remove", "SyncFeatureMgr_Remove", "SyncFeatureMgr_Remove",
                                        "McaThumbResumeMigrate"}));
    ccd::GetSyncStateInput q;
    q.set_get_mm_thumb_download_path(true);
    EXPECT_EQ(state(q).mm_thumb_download_migrate_status().mm_dest_path(), app_.path() + "/sd/0000000000001234/mm");

    out.Clear();
    // While one migration is recorded, asking for the same one again is answered as already done
    // and does not start a second.
    EXPECT_EQ(update(in, &out), CCD_ERROR_ALREADY);
    EXPECT_EQ(out.migrate_mm_thumb_download_path_err(), CCD_ERROR_ALREADY);
}

TEST_F(CcdiSyncTest, ThumbnailTypesAreSwitchedAsASetAndATypeListAloneIsRefused) {
    // The configuration is global to the process, so the old value is kept and put back for the
    // tests that follow.
    const uint8_t savedVirtual = __ccdConfig.mediaMetadataThumbVirtDownload;
    ccd::UpdateSyncSettingsInput off;
    off.set_enable_mm_thumb_sync(false);
    ccd::UpdateSyncSettingsOutput out;
    // With virtual thumbnail downloads the configurations are registered again (as
    // metadata-only) instead of removed.
    __ccdConfig.mediaMetadataThumbVirtDownload = 1;
    EXPECT_EQ(update(off, &out), 0);
    EXPECT_EQ(disabledTypes(), (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(count(ccd_doubles::Calls(), "cache_registerSyncConfigs"), 1);
    // Without them each disabled type's sync is removed and its cached files deleted;
    // the indexes and the playlists stay.
    const std::vector<std::string> thumbs{"/ph/t", "/mu/t", "/vi/t"};
    const std::vector<std::string> kept{"/ph/i", "/mu/i", "/vi/i", "/playlists"};
    // Files are laid out for all three types, so the removal has something to delete and the kept
    // folders have something to lose.
    for (const std::string& sub : thumbs) WriteBytes(mmDir() + sub + "/a/b.jpg", "jpg");
    for (const std::string& sub : kept) WriteBytes(mmDir() + sub + "/c", "c");
    __ccdConfig.mediaMetadataThumbVirtDownload = 0;
    ccd_doubles::Reset();
    // All types are disabled already, yet the request must still do its work: the syncs are
    // removed and the thumbnail files deleted on this second call.
    EXPECT_EQ(update(off, &out), 0);
    __ccdConfig.mediaMetadataThumbVirtDownload = savedVirtual;
    EXPECT_EQ(count(ccd_doubles::Calls(), "SyncFeatureMgr_Remove"), 3);
    for (const std::string& sub : thumbs) EXPECT_FALSE(std::filesystem::exists(mmDir() + sub)) << sub;
    for (const std::string& sub : kept) EXPECT_TRUE(std::filesystem::exists(mmDir() + sub + "/c")) << sub;

    ccd::UpdateSyncSettingsInput some;
    some.set_enable_mm_thumb_sync(true);
    // The list names the types to switch on. With all three disabled, enabling music, type 4,
    // leaves {2, 6}.
    some.add_enable_mm_thumb_sync_types(ccd::SYNC_FEATURE_MUSIC_THUMBNAILS);
    EXPECT_EQ(update(some, &out), 0);
    EXPECT_EQ(disabledTypes(), (std::vector<int>{2, 6}));

    ccd::UpdateSyncSettingsInput on;
    // Without a list the switch applies to all types, so the disabled list becomes empty.
    on.set_enable_mm_thumb_sync(true);
    EXPECT_EQ(update(on, &out), 0);
    EXPECT_EQ(stored().mm_thumb_sync_disabled_types_size(), 0);

    ccd::UpdateSyncSettingsInput typesOnly;
    // A list without the switch does not say whether to turn the types on or off, so it is refused
    // and the stored list stays untouched.
    typesOnly.add_enable_mm_thumb_sync_types(ccd::SYNC_FEATURE_PHOTO_THUMBNAILS);
    out.Clear();
    EXPECT_EQ(update(typesOnly, &out), CCD_ERROR_PARAMETER);
    EXPECT_EQ(out.enable_mm_thumb_sync_err(), CCD_ERROR_PARAMETER);
    EXPECT_EQ(stored().mm_thumb_sync_disabled_types_size(), 0);
    // Beside a change that succeeded it is still counted as the one failure.
    typesOnly.set_auto_sync(true);
    out.Clear();
    EXPECT_EQ(update(typesOnly, &out), 1);
}

TEST_F(CcdiSyncTest, FailedChangesAreCountedEvenWhenThePowerModeWasRecomputed) {
    ccd::UpdateSyncSettingsInput in;
    in.set_mobile_network_data(true);  // changes: the power mode is recomputed
    in.set_remove_camera_roll_low_res_download_dir(folder("none"));
    in.set_set_max_upload_rate_bytes_sec(5);
    ccd::UpdateSyncSettingsOutput out;
    // Two of the three changes fail. The successful recomputation of the power mode must not
    // replace that count with its own result.
    EXPECT_EQ(update(in, &out), 2);
    EXPECT_EQ(out.mobile_network_data_err(), 0);
    EXPECT_EQ(out.remove_camera_roll_low_res_download_dir_err(), CCD_ERROR_DIR_NOT_FOUND);
    EXPECT_EQ(count(ccd_doubles::Calls(), "ANSConn_SetForegroundMode"), 1);
}

// A change whose record cannot be written (a full disk) is not reported as done: the file
// keeps the record as it was, and the same request once space is back writes it.
TEST_F(CcdiSyncTest, AChangeThatCannotBeStoredIsReportedAndTheSameRequestStoresItOnceSpaceIsBack) {
    std::string why;
    auto disk = zqe_test::SmallDisk::Mount(1 << 20, &why);
    // Mounting needs rights that a test run may lack; the test is then skipped with the reason
    // given by Mount().
    if (!disk) GTEST_SKIP() << why;
    // The user's folder lives on the small disk.
    const std::string user = userDir(kCcdiSyncSettingsUser);
    // Copy, remove, then link: the daemon keeps using the same path while the bytes now go to the
    // small disk. The cache is already running and is not restarted.
    std::filesystem::copy(user, disk->root() + "/user", std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(user);
    std::filesystem::create_symlink(disk->root() + "/user", user);
    // Kept for a byte-for-byte comparison, and checked not to be empty, since two failed reads
    // would also compare equal.
    const std::string before = zqe_test::ReadFile(user + "/userdata.bin");
    ASSERT_FALSE(before.empty());

    ASSERT_TRUE(disk->Fill(0));
    ccd::UpdateSyncSettingsInput in;
    in.set_background_data(false);
    ccd::UpdateSyncSettingsOutput out;
    // Any failure code will do; what matters is that the caller is not told 0.
    EXPECT_NE(update(in, &out), 0);
    EXPECT_EQ(zqe_test::ReadFile(user + "/userdata.bin"), before);
    EXPECT_FALSE(stored().disable_background_data());
    // No temporary file may be left in the user's folder after the failed write. rfind with
    // position 0 matches names that begin with ".tmp".
    for (const auto& entry : std::filesystem::directory_iterator(user))
        EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();

    disk->Free();
    out.Clear();
    // The very same request must write now. If memory had kept the new value after the failure,
    // the switch could look unchanged and the write be left out, which the check of the file below
    // would catch.
    EXPECT_EQ(update(in, &out), 0);
    EXPECT_EQ(out.background_data_err(), 0);
    EXPECT_TRUE(stored().disable_background_data());
}

// The local part of a sign-out, as if another thread signed the user out in between.
void signOutNow() {
    CacheAutoLock l;
    ASSERT_EQ(l.LockForWrite(), 0);
    CachePlayer* p = cache_getUserByPlayerIndex(0);
    ASSERT_NE(p, nullptr);
    cache_deactivateUser(*p, false);
}

TEST_F(CcdiSyncTest, AUserGoneBeforeTheWriteHoldRefusesEveryChangeIncludingTheCameraRoll) {
    // The hook runs after the request has begun and before it takes the write hold, so the user is
    // gone by the time the changes are applied.
    CCDI_SetSyncSettingsBeforeWriteHookForTest(signOutNow);
    ccd::UpdateSyncSettingsInput in;
    in.set_enable_camera_roll(true);
    ccd::UpdateSyncSettingsOutput out;
    ccd_doubles::Reset();
    EXPECT_EQ(update(in, &out), CCD_ERROR_NOT_SIGNED_IN);
    EXPECT_EQ(out.enable_camera_roll_err(), CCD_ERROR_NOT_SIGNED_IN);
    // The watcher must not be switched on for a user who has left, so the check has to come before
    // the module is called.
    EXPECT_EQ(count(ccd_doubles::Calls(), "Photrail_Enable"), 0);
}

TEST_F(CcdiSyncTest, TheCameraRollSwitchStoresTheTriggerWhileTheWatcherIsDown) {
    ccd_doubles::SetResult("Photrail_Enable", CCD_ERROR_NOT_INIT);
    ccd::UpdateSyncSettingsInput in;
    in.set_enable_camera_roll(true);
    ccd::UpdateSyncSettingsOutput out;
    // A watcher that is not running is no failure here: the trigger is stored, and the state query
    // above falls back to it in the same situation.
    EXPECT_EQ(update(in, &out), 0);
    EXPECT_TRUE(stored().enable_camera_roll_trigger());
    // Off: the queued uploads of the photo stream go too.
    ccd_doubles::SetResult("Photrail_Enable", 0);
    in.set_enable_camera_roll(false);
    EXPECT_EQ(update(in, &out), 0);
    EXPECT_FALSE(stored().enable_camera_roll_trigger());
    EXPECT_EQ(count(ccd_doubles::Calls(), "SyncUp_RemoveJobsByDataset"), 1);
    ccd_doubles::SetResult("Photrail_Enable", CCD_ERROR_PARAMETER);
    // Another code from the watcher is a real failure and is returned as it is.
    EXPECT_EQ(update(in, &out), CCD_ERROR_PARAMETER);
}

// Every settings change is stored with the others of its request in one record write:
// a process killed at any moment leaves a record that reads back whole, holding all the
// changes of one request and none of the next.
TEST_F(CcdiSyncTest, KilledWhileChangingSettingsTheRecordHoldsWholeRequests) {
#if defined(ZQE_TSAN_BUILD)
    // The child starts the daemon's threads after the fork, which ThreadSanitizer cannot
    // follow.
    GTEST_SKIP() << "runs in the address-sanitizer build";
#endif
    // A fixed seed, so the delays before the kill are the same in each run, even if the point
    // reached in the child is not.
    std::mt19937 rng(2026);
    int roundsWithAFolder = 0;
    for (int round = 0; round < 4; ++round) {
        // No daemon thread of the parent may be caught by the fork.
        Cache_Quit();
        // A fork copies just the calling thread. A lock held by another thread at that moment
        // would stay locked in the child for good, so the parent's threads must have ended first.
        ASSERT_TRUE(CacheMonitor_WaitForThreadsToEndForTest(10 * 1000 * 1000));
        // The child reports its first stored request, so that the kill falls among the
        // changes and not into a start that a loaded machine makes slow.
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(started[0]);
            const int devNull = open("/dev/null", O_WRONLY);
            // Keeps the child's log out of the test's own output.
            dup2(devNull, 1);
            // _exit ends the child at once, without running the test program's exit handlers a
            // second time.
            if (Cache_Init() != 0) _exit(2);
            for (uint64_t i = 0;; ++i) {
                // At i == 1 request 0 has returned, so the byte says that one request is through.
                if (i == 1) {
                    const char one = 1;
                    if (write(started[1], &one, 1) != 1) _exit(3);
                }
                // Request i: folder "f<i % 6>" replaces the previous one and background
                // data is on for even i, so the folder's number and the switch agree.
                ccd::UpdateSyncSettingsInput in;
                in.set_user_id(kCcdiSyncSettingsUser);
                in.set_background_data(i % 2 == 0);
                // All six possible folders are removed and one is added in the same request, so a
                // whole request leaves exactly one. Request 7, for example, stores f1 with
                // background data off; as 6 is even, i % 6 has the same parity as i.
                for (int k = 0; k < 6; ++k) in.add_remove_camera_roll_upload_dirs(folder("f" + std::to_string(k)));
                in.add_add_camera_roll_upload_dirs(folder("f" + std::to_string(i % 6)));
                ccd::UpdateSyncSettingsOutput out;
                // The result is not looked at; the record that the parent reads after the kill is
                // what is judged.
                CCDIUpdateSyncSettings(in, out);
            }
        }
        // With the parent's write end closed, a child that dies early closes the pipe and poll
        // returns at once instead of waiting out the minute. It returns 1 in that case too, and
        // the exit status below then tells the difference.
        close(started[1]);
        pollfd ready{started[0], POLLIN, 0};
        const bool reported = poll(&ready, 1, 60 * 1000) == 1;
        close(started[0]);
        // A random point among the requests that follow.
        if (reported) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
        // SIGKILL cannot be caught, so the child gets no chance to finish a write or clean up.
        kill(pid, SIGKILL);
        int status = 0;
        // Waits until the child is really gone before its files are read.
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
        ASSERT_TRUE(reported) << "round " << round << ": the child stored no request within a minute";
        const ccd::CachedUserDetails d = stored();
        EXPECT_TRUE(d.has_session()) << "round " << round;
        // Two folders would mean that the removal of the old one and the addition of the new one
        // were stored separately.
        ASSERT_LE(d.camera_upload_dirs_size(), 1) << "round " << round;
        if (d.camera_upload_dirs_size() == 1) {
            roundsWithAFolder++;
            const std::string name = std::filesystem::path(d.camera_upload_dirs(0).directory()).filename();
            ASSERT_EQ(name.size(), 2u);
            // The digit in the name gives the request's parity: "f3" is odd, so background data
            // must be stored as disabled. A mismatch would be a record mixed from two requests.
            const bool odd = (name[1] - '0') % 2 == 1;
            EXPECT_EQ(d.disable_background_data(), odd) << "round " << round << " folder " << name;
        }
        // The next start finds the user signed in with that record.
        ASSERT_EQ(Cache_Init(), 0);
        // The parent restores its cache from the file the killed child left, so the next round
        // starts from that record.
        EXPECT_EQ(details().camera_upload_dirs_size(), d.camera_upload_dirs_size());
    }
    // A round without a folder skips the parity check, so at least one round must have had one for
    // the test to prove anything.
    EXPECT_GT(roundsWithAFolder, 0);
}

}  // namespace
