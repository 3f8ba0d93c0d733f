// The bridge's operations against a scripted port: what each sends, how it maps answers
// the real daemon cannot be made to give (absent fields, odd lists), and the mended
// Photrail hand-over and subscription check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cloud/QXCCDICommander.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "scripted_port.h"
#include "test_support.h"

namespace {

// Common ground for the operation tests: the bridge runs as service type 1 with user 77, and each
// test installs hooks on the port that play the daemon's answer. A hook also checks the request it
// is given, and the port's record shows what was sent and in which order. A refusal before any
// request shows as an empty or unchanged record. -14101 and -14001 are the bridge's own refusals,
// while codes such as -14118 come from a hook and must be passed through.
class OpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        bridge_ = std::make_shared<QXCCDICommander>(port_);
        bridge_->setManager(manager_);
        bridge_->setServiceType(1);
        auto account = std::make_shared<QXCCDAccount>();
        account->userId = 77;
        bridge_->updateAccount(account);
        // A fixed "no camera" keeps the linking test independent of the machine. The check is
        // static, shared by all bridges, so TearDown takes it out again.
        QXCCDICommander::setCameraAvailabilityCheck([] { return false; });
    }
    void TearDown() override {
        QXCCDICommander::setCameraAvailabilityCheck(nullptr);
        // The linking test leaves the shared device as a phone; the next test expects a tablet
        // again.
        UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPad);
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // Declared first and so destroyed last, after the fixture has let go of the bridge and the
    // port.
    zqe_test::TempDir tmp_{"bridge_ops"};
    std::shared_ptr<ScriptedPort> port_ = std::make_shared<ScriptedPort>();
    std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
    std::shared_ptr<QXCCDICommander> bridge_;
};

// Either credential missing gives -14101 without a call to the port. With both present, the
// agreement goes out even when it is false, and the daemon's user id is written into the account
// only on success.
TEST_F(OpsTest, SignInNeedsBothCredentialsAndSendsTheAgreementAlways) {
    for (auto [name, password] : {std::pair{"", "pw"}, std::pair{"alice", ""}}) {
        auto a = std::make_shared<QXCCDAccount>();
        a->userName = name;
        a->password = password;
        EXPECT_EQ(bridge_->signinForAccount_withAgreement(a, true), -14101);
    }
    // The record is still empty, so both refusals came from the bridge itself.
    EXPECT_TRUE(port_->calls().empty());

    port_->onLogin = [](const ccd::LoginInput&, ccd::LoginOutput& out) {
        out.set_user_id(1234);
        return 0;
    };
    auto a = std::make_shared<QXCCDAccount>();
    a->userName = "alice";
    a->password = "secret";
    ASSERT_EQ(bridge_->signinForAccount_withAgreement(a, false), 0);
    EXPECT_EQ(a->userId, 1234u);
    auto login = port_->last<ccd::LoginInput>("Login");
    // Presence and value are checked apart: an unset field would read as false too, and would hide
    // that no answer was sent.
    ASSERT_TRUE(login->has_qx_eula_agreed());
    EXPECT_FALSE(login->qx_eula_agreed());
    EXPECT_FALSE(login->has_player_index());
    // The description may end up in a log, so the password must not appear in it.
    EXPECT_EQ(a->description().find("secret"), std::string::npos);

    port_->onLogin = [](const ccd::LoginInput&, ccd::LoginOutput&) { return -14117; };
    // A value other than the earlier 1234, so that an unwanted write by the failing sign-in would
    // show.
    a->userId = 5;
    EXPECT_EQ(bridge_->signinForAccount_withAgreement(a, true), -14117);
    EXPECT_EQ(a->userId, 5u);
}

// A player entry with user id 0 means that nobody is signed in. The call still returns 0 and
// clears the id, while the name and the account id stay as they were.
TEST_F(OpsTest, CurrentAccountWithNobodySignedInZeroesOnlyTheId) {
    port_->onGetSystemState = [](const ccd::GetSystemStateInput& in, ccd::GetSystemStateOutput& out) {
        EXPECT_TRUE(in.get_players());
        out.mutable_players()->add_players()->set_user_id(0);
        return 0;
    };
    auto a = std::make_shared<QXCCDAccount>();
    a->userId = 9;
    a->userName = "kept";
    a->accountId = "acc";
    ASSERT_EQ(bridge_->getCurrentAccount(a), 0);
    EXPECT_EQ(a->userId, 0u);
    EXPECT_EQ(a->userName, "kept");
    EXPECT_EQ(a->accountId, "acc");

    // A logged-out listing with nobody logged out changes nothing.
    port_->onGetSystemState = [](const ccd::GetSystemStateInput&, ccd::GetSystemStateOutput&) { return 0; };
    // An optional, so that "no reason given" differs from a reason of 0.
    std::optional<int> reason;
    EXPECT_EQ(bridge_->getLoggedOutAccount_forReason(a, &reason), 0);
    EXPECT_FALSE(reason.has_value());
}

// User 0 is refused before anything is sent. For a real user the device class follows the
// interface idiom, Pad giving "Tablet" and Phone giving "Phone".
TEST_F(OpsTest, LinkingSendsTheDeviceFactsAndNeedsAUser) {
    EXPECT_EQ(bridge_->linkDeviceForUser(0), -14101);
    EXPECT_EQ(bridge_->unlinkDeviceForUser(0), -14101);
    EXPECT_TRUE(port_->calls().empty());
    struct Row {
        UIUserInterfaceIdiom idiom;
        const char* deviceClass;
    };
    for (const Row& r : {Row{UIUserInterfaceIdiomPad, "Tablet"}, Row{UIUserInterfaceIdiomPhone, "Phone"}}) {
        UIDevice::currentDevice().setUserInterfaceIdiom(r.idiom);
        ASSERT_EQ(bridge_->linkDeviceForUser(77), 0);
        auto link = port_->last<ccd::LinkDeviceInput>("LinkDevice");
        EXPECT_EQ(link->device_class(), r.deviceClass);
        EXPECT_EQ(link->device_name(), UIDevice::currentDevice().name());
        // The has_ checks tell a false that was sent from a field left out; the operating system
        // version is expected to be left out.
        ASSERT_TRUE(link->has_is_norvel_device());
        EXPECT_FALSE(link->is_norvel_device());
        ASSERT_TRUE(link->has_device_has_camera());
        // The answer of the camera check installed in SetUp.
        EXPECT_FALSE(link->device_has_camera());
        EXPECT_FALSE(link->has_os_version());
    }
}

// Builds a daemon answer with one record per name and id pair, in the given order; that order
// matters where two names set the same id.
ccd::ListOwnedDatasetsOutput datasets(std::initializer_list<std::pair<const char*, uint64_t>> list) {
    ccd::ListOwnedDatasetsOutput out;
    for (const auto& [name, id] : list) {
        auto* d = out.add_dataset_details();
        d->set_datasetname(name);
        d->set_datasetid(id);
        d->set_contenttype("type");
    }
    return out;
}

// Goes through three answers in turn, with the ids carried over: a full listing, one with the
// older names, and a failure. Names decide which id is set, and an id whose name is not listed
// keeps its value.
TEST_F(OpsTest, OwnedDatasetsSetTheFourIdsByName) {
    port_->onListOwnedDatasets = [](const ccd::ListOwnedDatasetsInput& in, ccd::ListOwnedDatasetsOutput& out) {
        EXPECT_TRUE(in.show_all_device_classes());
        EXPECT_TRUE(in.has_only_use_cache());
        out = datasets({{"Media MetaData VCS", 1}, {"Cloud Doc", 2}, {"Photrail", 3}, {"Device Storage", 4},
                        {"Other", 5}});
        // Counts towards the list, which makes six records, but must set none of the four ids.
        out.add_dataset_details()->set_datasetid(6);  // no name: no match
        return 0;
    };
    // Starts with a stale record; a size of 6 afterwards, and not 7, proves that the list is
    // replaced and not extended.
    std::vector<QXDatasetPtr> list{std::make_shared<QXDataset>()};
    ASSERT_EQ(bridge_->getOwnedDatasetsForUser_andSaveIn_withCache(77, &list, true), 0);
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0]->datasetName, "Media MetaData VCS");
    EXPECT_EQ(list[4]->datasetId, 5u);
    EXPECT_EQ(bridge_->vistelDatasetId(), 1u);
    EXPECT_EQ(bridge_->docsDatasetId(), 2u);
    EXPECT_EQ(bridge_->photrailDatasetId(), 3u);
    EXPECT_EQ(bridge_->rfDatasetId(), 4u);
    EXPECT_EQ(manager_->oldDocsApi, 0);

    // The older documents dataset listed later decides; a missing list still sets ids.
    port_->onListOwnedDatasets = [](const ccd::ListOwnedDatasetsInput&, ccd::ListOwnedDatasetsOutput& out) {
        out = datasets({{"Media MetaData", 11}, {"Doc Tarnwell", 12}});
        return 0;
    };
    // The ids are a result in their own right, so the caller may pass no list at all.
    ASSERT_EQ(bridge_->getOwnedDatasetsForUser_andSaveIn_withCache(77, nullptr, false), 0);
    EXPECT_EQ(bridge_->vistelDatasetId(), 11u);
    EXPECT_EQ(bridge_->docsDatasetId(), 12u);
    // The second listing had no "Photrail", so the 3 from the first one stands.
    EXPECT_EQ(bridge_->photrailDatasetId(), 3u);
    // Listing "Doc Tarnwell" switches the manager to the older documents interface; the first
    // listing left this at 0.
    EXPECT_EQ(manager_->oldDocsApi, 1);

    // A failed listing leaves the list and the ids.
    port_->onListOwnedDatasets = [](const ccd::ListOwnedDatasetsInput&, ccd::ListOwnedDatasetsOutput&) { return -14118; };
    // The ids are checked against the second listing and the list against the first, since the
    // second call was given none.
    EXPECT_EQ(bridge_->getOwnedDatasetsForUser_andSaveIn_withCache(77, &list, false), -14118);
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(bridge_->vistelDatasetId(), 11u);
    EXPECT_EQ(bridge_->getOwnedDatasetsForUser_andSaveIn_withCache(0, &list, false), -14101);
}

// First reads a device list with gaps, then marks the devices by the storage records, and last
// tries the refused and failed calls. The same array is used throughout, so later sizes and flags
// build on earlier steps.
TEST_F(OpsTest, LinkedDevicesMapAbsentFieldsToTheirDefaultsAndMarkingsTakeTheFirstRecord) {
    port_->onListLinkedDevices = [](const ccd::ListLinkedDevicesInput&, ccd::ListLinkedDevicesOutput& out) {
        // Carries nothing but an id: it must come out with state 1, standby time 0 and an empty
        // name, yet as linked, because it was listed.
        auto* bare = out.add_devices();
        bare->set_device_id(1);
        auto* pc = out.add_devices();
        pc->set_device_id(2);
        pc->set_device_name("PC");
        pc->set_is_storage_node(true);
        // The status is present but its state is not: the standby time is taken over as 9, while
        // the state falls back to 1.
        pc->mutable_connection_status()->set_standby_since(9);  // no state
        pc->set_feature_media_server_capable(true);
        pc->set_protocol_version("4");
        return 0;
    };
    QXDeviceArray devices;
    ASSERT_EQ(bridge_->getLinkedDevices_withCache(devices, true), 0);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->connectionState, 1);
    EXPECT_EQ(devices[0]->standbySince, 0u);
    EXPECT_EQ(devices[0]->deviceName, "");
    EXPECT_FALSE(devices[0]->isMediaServer);
    EXPECT_TRUE(devices[0]->isDeviceLinked);
    EXPECT_EQ(devices[1]->connectionState, 1);
    EXPECT_EQ(devices[1]->standbySince, 9u);
    EXPECT_TRUE(devices[1]->isMediaServer);
    EXPECT_TRUE(devices[1]->isStorageNode);

    // A second record with id 2, at index 2, to see how many records one storage entry marks.
    auto twin = std::make_shared<QXDevice>();
    twin->deviceId = 2;
    devices.push_back(twin);
    port_->onListUserStorage = [](const ccd::ListUserStorageInput&, ccd::ListUserStorageOutput& out) {
        auto* s = out.add_user_storage();
        s->set_storageclusterid(2);
        s->set_featureremotefileaccessenabled(true);  // no media-server flag: NO
        return 0;
    };
    ASSERT_EQ(bridge_->updateMediaServerAccessEnableForDevices_withCache(&devices, true), 0);
    // The device list had set this to true. The storage record for id 2 lacks the flag, and
    // absence is taken as no, so the marking is withdrawn.
    EXPECT_FALSE(devices[1]->isMediaServer);
    ASSERT_EQ(bridge_->updateRFAccessEnableForDevices_withCache(&devices, false), 0);
    EXPECT_TRUE(devices[1]->rfAccessEnabled);
    EXPECT_FALSE(devices[2]->rfAccessEnabled);  // only the first record with the id
    EXPECT_FALSE(devices[0]->rfAccessEnabled);

    // Earlier calls are already recorded, so the test compares counts instead of expecting an
    // empty record.
    const size_t before = port_->calls().size();
    QXDeviceArray empty;
    EXPECT_EQ(bridge_->updateRFAccessEnableForDevices_withCache(&empty, true), -14101);
    EXPECT_EQ(bridge_->updateMediaServerAccessEnableForDevices_withCache(nullptr, true), -14101);
    EXPECT_EQ(port_->calls().size(), before);

    port_->onListLinkedDevices = [](const ccd::ListLinkedDevicesInput&, ccd::ListLinkedDevicesOutput&) { return -14118; };
    EXPECT_EQ(bridge_->getLinkedDevices_withCache(devices, false), -14118);
    // Two listed devices and the twin: the failed listing has not emptied the array.
    EXPECT_EQ(devices.size(), 3u);
}

// Four rows, one good and three without a usable state. Standby comes back as 3; a failed call, an
// answer without an entry and an entry without a state each come back as 1.
TEST_F(OpsTest, PersonalCloudStateIsOfflineWhenItCannotBeHad) {
    auto device = std::make_shared<QXDevice>();
    device->deviceId = 5;
    struct Row {
        int rc;
        bool entry;
        bool state;
        int expected;
    };
    // The second row fills in a standby state and still fails with -14118, so it shows that the
    // return code is looked at before the contents.
    for (const Row& r : {Row{0, true, true, 3}, Row{-14118, true, true, 1}, Row{0, false, false, 1}, Row{0, true, false, 1}}) {
        port_->onPersonalCloudState = [r](const ccd::GetPersonalCloudStateInput& in, ccd::GetPersonalCloudStateOutput& out) {
            // Only the state of the one device is asked for; the storage quota must not be
            // requested along with it.
            EXPECT_EQ(in.get_device_connection_status_size(), 1);
            EXPECT_TRUE(in.has_only_use_cache());
            EXPECT_FALSE(in.has_get_infra_storage_quota());
            if (r.entry) {
                auto* s = out.add_device_connection_status();
                if (r.state) s->set_state(ccd::DEVICE_CONNECTION_STANDBY);
            }
            return r.rc;
        };
        EXPECT_EQ(bridge_->getPersonalCloudState(device), r.expected);
    }
}

// An empty answer and a filled one differ by field: the flags are overwritten with false when
// absent, whereas the device name is kept until a new one arrives.
TEST_F(OpsTest, SyncStateMapsTheDeviceRecordAndHandsThePlaylistToTheManager) {
    auto device = std::make_shared<QXDevice>();
    device->deviceName = "old";
    device->isCameraRollUploadEnabled = true;
    device->isDeviceLinked = true;
    port_->onGetSyncState = [](const ccd::GetSyncStateInput& in, ccd::GetSyncStateOutput&) {
        // The cache argument of the call becomes this field; the first call passes true.
        EXPECT_TRUE(in.only_use_cache());
        return 0;
    };
    ASSERT_EQ(bridge_->getSyncState_withCache(device, true), 0);
    EXPECT_FALSE(device->isCameraRollUploadEnabled);
    EXPECT_FALSE(device->isDeviceLinked);
    EXPECT_EQ(device->deviceName, "old");
    EXPECT_EQ(manager_->playlistPath, "");

    port_->onGetSyncState = [](const ccd::GetSyncStateInput&, ccd::GetSyncStateOutput& out) {
        out.set_my_device_name("new");
        out.set_media_playlist_path("/p");
        out.set_is_device_linked(true);
        return 0;
    };
    ASSERT_EQ(bridge_->getSyncState_withCache(device, false), 0);
    EXPECT_EQ(device->deviceName, "new");
    EXPECT_EQ(manager_->playlistPath, "/p");
    // A missing device is refused with -14001, not with the -14101 used for a missing user.
    EXPECT_EQ(bridge_->getSyncState_withCache(nullptr, false), -14001);
}

// The summary is merged from every dataset record in the answer, field by field, on top of what
// the dictionary already holds. The feature summary behaves differently and drops old entries even
// when the call fails.
TEST_F(OpsTest, FeatureAndDatasetSummaries) {
    port_->onGetSyncState = [](const ccd::GetSyncStateInput&, ccd::GetSyncStateOutput& out) {
        out.add_feature_sync_state_summary()->set_status(ccd::CCD_FEATURE_STATE_SYNCING);
        out.add_dataset_sync_state_summary()->set_status(ccd::CCD_SYNC_STATE_SYNCING);
        // Has no status of its own, so it must add its pending count of 4 without resetting the
        // status taken from the first record.
        auto* second = out.add_dataset_sync_state_summary();
        second->set_pending_files_upload(4);
        return 0;
    };
    EXPECT_EQ(bridge_->getSyncStatusForFeature_withCache(ccd::SYNC_FEATURE_PHOTO_METADATA, true), 2);
    // No record mentions this key, so its 9 has to survive the merge.
    NSDictionary summary{{"total_files_uploaded", 9}};
    ASSERT_EQ(bridge_->getDatasetSyncSummary_forDatasetId(&summary, 3), 0);
    EXPECT_EQ(summary["status"].intValue(), 2);
    EXPECT_EQ(summary["pending_files_upload"].intValue(), 4);
    EXPECT_EQ(summary["total_files_uploaded"].intValue(), 9);  // kept
    EXPECT_EQ(bridge_->getDatasetSyncSummary_forDatasetId(nullptr, 3), -14001);

    NSDictionary feature{{"stale", 1}};
    port_->onGetSyncState = [](const ccd::GetSyncStateInput&, ccd::GetSyncStateOutput&) { return -14118; };
    EXPECT_EQ(bridge_->getSyncSummary_ForFeature_withCache(feature, 1, false), -14118);
    // The stale key is gone although the request failed, so a caller cannot take old values for an
    // answer.
    EXPECT_EQ(feature.count(), 0u);
    // For the plain status a failed request reads as 0; the error code itself is not passed on.
    EXPECT_EQ(bridge_->getSyncStatusForFeature_withCache(1, false), 0);
}

// ---------------------------------------------------------------------------------------
// Photrail

ccd::GetSyncStateOutput registered(const std::vector<std::string>& up, const std::vector<std::string>& down) {
    ccd::GetSyncStateOutput out;
    for (const auto& u : up) out.add_camera_roll_upload_dirs(u);
    for (const auto& d : down) out.add_camera_roll_low_res_download_dirs()->set_dir(d);
    return out;
}

// Each row gives the folders already registered and the requests that should follow. Wrong
// registrations are withdrawn one by one during the scan, then at most one final request adds or
// removes what is left to do.
TEST_F(OpsTest, SetPhotrailPathBringsTheRegistrationsInLine) {
    const std::string down = bridge_->getPhotrailDownloadPath();
    const std::string dummy = bridge_->getDummyPhotrailUploadPath();
    const std::string upload = bridge_->getPhotrailUploadPath();
    struct Row {
        const char* name;
        bool enabled;
        std::vector<std::string> up, downDirs;
        // With "/else" registered for download, this is 1 for its withdrawal; the final request
        // then adds the right folder, making two in all.
        int withdrawals;      // requests during the scan
        bool finalRequest;
        bool addDown, addUp, removeDown, removeUp;
    };
    // Switched on, the dummy upload folder is the one that counts: if the real upload folder is
    // listed it is withdrawn and the dummy added. Switched off with both registered, one request
    // removes the two together; with nothing registered, nothing is sent.
    const Row rows[] = {
        {"on, nothing", true, {}, {}, 0, true, true, true, false, false},
        {"on, both", true, {dummy}, {down}, 0, false, false, false, false, false},
        {"on, other download", true, {dummy}, {"/else"}, 1, true, true, false, false, false},
        {"on, CR_UPLOAD listed", true, {upload}, {down}, 1, true, false, true, false, false},
        {"off, nothing", false, {}, {}, 0, false, false, false, false, false},
        {"off, both", false, {dummy}, {down}, 0, true, false, false, true, true},
    };
    for (const auto& r : rows) {
        port_->clear();
        // Refers to the current row, so it is installed anew on each pass.
        port_->onGetSyncState = [&r](const ccd::GetSyncStateInput& in, ccd::GetSyncStateOutput& out) {
            EXPECT_TRUE(in.get_camera_roll_upload_dirs());
            EXPECT_FALSE(in.has_only_use_cache());
            out = registered(r.up, r.downDirs);
            return 0;
        };
        EXPECT_EQ(bridge_->setPhotrailPath(r.enabled), 0) << r.name;
        const auto settings = port_->all<ccd::UpdateSyncSettingsInput>("UpdateSyncSettings");
        ASSERT_EQ(settings.size(), static_cast<size_t>(r.withdrawals + (r.finalRequest ? 1 : 0))) << r.name;
        // Without a final request `settings` may be empty, and back() must not be called on it.
        if (!r.finalRequest) continue;
        const auto& f = *settings.back();
        EXPECT_EQ(f.has_add_camera_roll_low_res_download_dir(), r.addDown) << r.name;
        if (r.addDown) {
            EXPECT_EQ(f.add_camera_roll_low_res_download_dir().dir(), down);
            EXPECT_EQ(f.add_camera_roll_low_res_download_dir().max_files(), 1000u);
        }
        // Size and value are tested together: the field must hold the dummy folder and nothing
        // else.
        EXPECT_EQ(f.add_camera_roll_upload_dirs_size() == 1 && f.add_camera_roll_upload_dirs(0) == dummy, r.addUp)
            << r.name;
        EXPECT_EQ(f.has_remove_camera_roll_low_res_download_dir(), r.removeDown) << r.name;
        EXPECT_EQ(f.remove_camera_roll_upload_dirs_size() == 1, r.removeUp) << r.name;
        EXPECT_FALSE(f.has_enable_camera_roll()) << r.name;
    }
    // Only the photo app sets Photrail up.
    bridge_->setServiceType(0);
    port_->clear();
    EXPECT_EQ(bridge_->setPhotrailPath(true), -14001);
    EXPECT_EQ(bridge_->setPhotrailEnabled(true), -14001);
    EXPECT_TRUE(port_->calls().empty());
}

// The hand-over goes on after a refusal, so all three files are sent, and the result is the first
// code that was not 0. Returning the last code would give 0 here and hide the refused file.
TEST_F(OpsTest, TriggerPhotrailUploadReturnsTheFirstRefusedHandOver) {
    const std::string upload = bridge_->getPhotrailUploadPath();
    for (const char* name : {"a.jpg", "b.MOV", "c.jpg"}) ASSERT_TRUE(zqe_test::WriteFile(upload + "/" + name, "x"));
    port_->onUpdateSyncSettings = [](const ccd::UpdateSyncSettingsInput& in, ccd::UpdateSyncSettingsOutput&) {
        // Refuses just the middle file, so the failure is neither the first nor the last answer.
        return NSString::hasSuffix(in.send_file_to_camera_roll(), ".MOV") ? -14101 : 0;
    };
    // The last file went through; the refusal of the second is what the uploader hears.
    EXPECT_EQ(bridge_->triggerPhotrailUpload(), -14101);
    const auto sent = port_->all<ccd::UpdateSyncSettingsInput>("UpdateSyncSettings");
    ASSERT_EQ(sent.size(), 3u);
    // The files go out as full paths, and "c.jpg" comes after the refused one.
    EXPECT_EQ(sent[2]->send_file_to_camera_roll(), upload + "/c.jpg");
    EXPECT_EQ(sent[2]->user_id(), 77u);

    // An empty folder: 0 and no call; clearing removes sub-folders too.
    ASSERT_EQ(::mkdir((upload + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(zqe_test::WriteFile(upload + "/sub/x", "x"));
    EXPECT_EQ(bridge_->clearCrUploadFolder(), 0);
    // Forgets the three hand-overs, so an empty record means that the cleared folder caused no
    // call.
    port_->clear();
    EXPECT_EQ(bridge_->triggerPhotrailUpload(), 0);
    EXPECT_TRUE(port_->calls().empty());
}

// A subscription is kept when its root is the home folder or lies below it; otherwise exactly one
// deletion is sent and the check returns false.
TEST_F(OpsTest, TheVistelSubscriptionMustLieInsideTheHomeFolder) {
    const std::string home = NSHomeDirectory();
    struct Row {
        std::string root;
        bool kept;
    };
    // The sibling path shows that a match has to end at a path separator: home followed by "x"
    // shares all the characters but is another folder. A home path in the middle of the root does
    // not count either.
    const Row rows[] = {
        {home, true},
        {home + "/Documents/norvel/mm", true},
        {home + "x/mm", false},                // shares the home's first characters only
        {"/elsewhere" + home + "/mm", false},  // contains the home's path
        {"", false},
        {home + "/\xff\xfe", true},            // not readable as UTF-8: kept
    };
    for (const auto& r : rows) {
        port_->clear();
        ccd::SyncSubscriptionDetail d;
        d.mutable_dataset_details()->set_datasetid(10);
        d.mutable_dataset_details()->set_datasettype(vplex::vsDirectory::VISTEL_FI);
        // An empty root leaves the field unset, so that row tests absence, not an empty value.
        if (!r.root.empty()) d.set_absolute_device_root(r.root);
        EXPECT_EQ(bridge_->checkVistelSyncSubscription(d), r.kept) << r.root;
        EXPECT_EQ(port_->all<ccd::DeleteSyncSubscriptionsInput>("DeleteSyncSubscriptions").size(), r.kept ? 0u : 1u)
            << r.root;
    }
    // A slash at the end of the outer folder makes no difference, while "/home/ab" is not inside
    // "/home/a".
    EXPECT_TRUE(QXPathIsInside("/home/a/b", "/home/a/"));
    EXPECT_FALSE(QXPathIsInside("/home/ab", "/home/a"));
}

// A subscription with its root outside the home folder is deleted before the new one is added. The
// order of the three port calls is the point of the test.
TEST_F(OpsTest, AddSyncSubscriptionReplacesAWrongVistelSubscription) {
    bridge_->setVistelDatasetId(10);
    port_->onListSubscriptions = [](const ccd::ListSyncSubscriptionsInput&, ccd::ListSyncSubscriptionsOutput& out) {
        auto* wrong = out.add_subs();
        wrong->mutable_dataset_details()->set_datasetid(10);
        wrong->mutable_dataset_details()->set_datasettype(vplex::vsDirectory::VISTEL_FI);
        wrong->set_absolute_device_root("/tmp/elsewhere");
        // It has no root and would be deleted if it were looked at, so the single deletion in the
        // record proves that it was not.
        auto* second = out.add_subs();  // only the first of the type is checked
        second->mutable_dataset_details()->set_datasetid(11);
        second->mutable_dataset_details()->set_datasettype(vplex::vsDirectory::VISTEL_FI);
        return 0;
    };
    EXPECT_EQ(bridge_->addSyncSubscription(), 0);
    EXPECT_EQ(port_->ops(), (std::vector<std::string>{"ListSyncSubscriptions", "DeleteSyncSubscriptions", "AddSyncSubscription"}));
    auto add = port_->last<ccd::AddSyncSubscriptionInput>("AddSyncSubscription");
    EXPECT_EQ(add->dataset_id(), 10u);
    EXPECT_EQ(add->subscription_type(), ccd::SUBSCRIPTION_TYPE_NORMAL);
    EXPECT_FALSE(add->has_device_root());

    // As service type 4 the bridge still clears away the wrong subscription but adds none, and
    // reports 0.
    bridge_->setServiceType(4);
    port_->clear();
    EXPECT_EQ(bridge_->addSyncSubscription(), 0);
    EXPECT_EQ(port_->ops(), (std::vector<std::string>{"ListSyncSubscriptions", "DeleteSyncSubscriptions"}));
}

// The recorded requests are read back one after the other; the first two share one message type,
// so each has to be read before the next is sent.
TEST_F(OpsTest, NetworkAndWakeUpRequests) {
    // Differs from the bridge's own user 77, so the wake-up shows whose id is used.
    manager_->userId = 99;
    bridge_->setOnlyUseMobileNetwork(false);
    auto only = port_->last<ccd::UpdateSystemStateInput>("UpdateSystemState");
    // False has to be sent explicitly, since it tells the daemon that the restriction is lifted.
    ASSERT_TRUE(only->has_only_mobile_network_available());
    EXPECT_FALSE(only->only_mobile_network_available());
    EXPECT_EQ(bridge_->reportNetworkChangesToCCD(), 0);
    auto report = port_->last<ccd::UpdateSystemStateInput>("UpdateSystemState");
    EXPECT_TRUE(report->report_network_connected() && report->report_different_network());
    bridge_->remoteWakeup(5);
    auto wake = port_->last<ccd::RemoteWakeupInput>("RemoteWakeup");
    ASSERT_TRUE(wake);
    EXPECT_EQ(wake->user_id(), 99u);  // the manager's account, not the bridge's
    EXPECT_EQ(wake->device_to_wake(), 5u);
}

// User 0 is no error here: the request simply goes out without a user id. The dictionary is
// refilled from scratch, and the session entries are present as strings, so callers can read them
// without testing for absence.
TEST_F(OpsTest, InfraInformationWithoutAUserHasEmptySessionValues) {
    NSDictionary info{{"old", 1}};
    ASSERT_EQ(bridge_->getInfraHttpInfo_forUser(info, 0), 0);
    EXPECT_FALSE(port_->last<ccd::GetInfraHttpInfoInput>("GetInfraHttpInfo")->has_user_id());
    EXPECT_FALSE(info.contains("old"));
    EXPECT_EQ(info["infraUrl"].stringValue(), "https://www.example.test:443");
    EXPECT_TRUE(info["serviceTicket"].isString());
    EXPECT_EQ(info["sessionHandle"].stringValue(), "");
}

}  // namespace
