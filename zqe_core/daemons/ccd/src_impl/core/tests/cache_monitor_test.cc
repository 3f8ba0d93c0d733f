// The merge of directory answers into the signed-in user's record, the monitor's marking
// rule, the notices of the notification service and the dataset listing, with the
// neighbour modules as recording doubles and no cloud.
#include <gtest/gtest.h>

#include <filesystem>

#include "EventManagerPb.hpp"
#include "cache.hpp"
#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "cache_update.hpp"
#include "ccd_doubles.h"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "ccd_timing.hpp"
#include "virtual_device.hpp"
#include "vpl_plat.h"

namespace {

using ccdtest::Summary;
using ccdtest::UserDataBytes;
using ccdtest::Varint;
using ccdtest::WriteBytes;
using vplex::vsDirectory::DeviceInfo;
using vplex::vsDirectory::UserStorage;

constexpr uint64_t kUser = 0x42;
constexpr uint64_t kThisDevice = 12345;
// The same id as kThisDevice in 8 bytes, high byte first: 0x30 * 256 + 0x39 = 12345. The explicit
// length is needed because the text starts with zero bytes, which would otherwise end it at once.
const std::string kDeviceId12345("\0\0\0\0\0\0\x30\x39", 8);

DeviceInfo Device(uint64_t id, const std::string& name) {
    DeviceInfo d;
    d.set_deviceid(id);
    d.set_deviceclass("Tablet");
    d.set_devicename(name);
    d.set_protocolversion("4");
    return d;
}

// The type decides whether the merge makes a storage node of it; the name follows from the id, so
// Storage(10, 1) is called "box-10".
UserStorage Storage(uint64_t id, int type) {
    UserStorage s;
    s.set_storageclusterid(id);
    s.set_storagetype(type);
    s.set_usagelimit(1);
    s.set_storagename("box-" + std::to_string(id));
    return s;
}

// lastUpdated is the field tests vary to make a dataset count as changed while id and name stay
// the same.
vplex::vsDirectory::DatasetDetail Dataset(uint64_t id, const std::string& name, uint64_t lastUpdated = 1) {
    vplex::vsDirectory::DatasetDetail d;
    d.set_datasetid(id);
    d.set_datasetname(name);
    d.set_contenttype("x");
    d.set_lastupdated(lastUpdated);
    return d;
}

// Signs in user kUser through files on disk, then feeds hand-made answers to the merge and looks
// at three results: the cached record, the events raised and the calls the doubles recorded.
class CacheMonitorTest : public ccdtest::CoreTest {
protected:
    // The order matters: the queue exists before anything can raise an event, and the device, user
    // and main state files are written before the calls that load them.
    void SetUp() override {
        CoreTest::SetUp();
        ccd_doubles::Reset();
        ASSERT_EQ(EventManagerPb_Init(), 0);
        ASSERT_EQ(EventManagerPb_CreateQueue(&queue_), 0);
        WriteBytes(root() + "/device/deviceId", kDeviceId12345);
        WriteBytes(root() + "/device/dev_cred_clear", "clear");
        WriteBytes(root() + "/device/dev_cred_secret", "secret");
        ASSERT_GE(VirtualDevice_LoadCredentials(), 0);
        WriteBytes(userDir(kUser) + "/userdata.bin",
                   UserDataBytes(1, Summary(kUser, "fay"), ccdtest::SignedInDetails()));
        ccd::CCDMainState s;
        // Naming the user here is what makes Cache_Init come up with a signed-in player at index
        // 0.
        s.set_logged_in_user(kUser);
        WriteBytes(root() + "/cache/main.bin", Varint(1) + s.SerializePartialAsString());
        ASSERT_EQ(Cache_Init(), 0);
        // Throws away what the start raised, so each test counts its own events alone.
        events();
    }
    void TearDown() override {
        Cache_Quit();
        EventManagerPb_Quit();
        VPL_SetAppHomeDirectory(nullptr);
        CoreTest::TearDown();
    }
    // Takes the waiting events out of the queue; a second call returns just what came in between.
    // Tests also call it for that effect and drop the result.
    std::vector<ccd::CcdiEvent> events() {
        google::protobuf::RepeatedPtrField<ccd::CcdiEvent> out;
        EventManagerPb_GetEvents(queue_, 0, 0, &out);
        return {out.begin(), out.end()};
    }
    // Runs f on the signed-in player under the write lock. A failed ASSERT in here or in f returns
    // from that function alone, so the test goes on after it.
    template <typename F>
    void withPlayer(F f) {
        CacheAutoLock l;
        ASSERT_EQ(l.LockForWrite(), 0);
        CachePlayer* p = cache_getUserByPlayerIndex(0);
        ASSERT_NE(p, nullptr);
        f(*p);
    }
    int merge(const UpdateContext& ctx) {
        // Starts as a failure, so that a merge that never ran because withPlayer gave up early is
        // not taken for a success.
        int rc = 1;
        withPlayer([&](CachePlayer& p) { rc = p.processUpdates(true, ctx); });
        return rc;
    }
    // The answer with one address per storage assignment.
    static UpdateContext Answer(std::vector<DeviceInfo> devices, std::vector<UserStorage> storage = {},
                                std::vector<vplex::vsDirectory::DatasetDetail> datasets = {}) {
        UpdateContext ctx;
        ctx.userId = kUser;
        ctx.deviceId = kThisDevice;
        for (auto& d : devices) *ctx.cloudInfo.add_devices() = d;
        for (auto& s : storage) {
            *ctx.cloudInfo.add_storageassignments() = s;
            // Addresses are matched to assignments by position, so one is added for each
            // assignment, in the same order. The port is 1000 plus the cluster id, which gives
            // 1010 for storage 10.
            ctx.storageAddresses.emplace_back();
            ctx.storageAddresses.back().set_direct_address("127.0.0.1");
            ctx.storageAddresses.back().set_direct_port(static_cast<int32_t>(1000 + s.storageclusterid()));
        }
        for (auto& d : datasets) *ctx.cloudInfo.add_datasets() = d;
        return ctx;
    }

    uint64_t queue_ = 0;
};

// Covers the removal by swapping: the last entry moves into the freed slot, so the order of cached
// devices is not kept. Here 1, 2, 3 without 1 becomes 3, 2.
TEST_F(CacheMonitorTest, ADroppedDeviceGivesOneUnlinkWithTheCachedNameAndTheLastTakesItsSlot) {
    ASSERT_EQ(merge(Answer({Device(1, "one"), Device(2, "two"), Device(3, "three")})), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    for (const auto& e : ev) EXPECT_EQ(e.device_info_change().change_type(), ccd::DEVICE_INFO_CHANGE_TYPE_LINK);

    // An answer is the full list, so leaving device 1 out is how it gets dropped.
    ASSERT_EQ(merge(Answer({Device(2, "two"), Device(3, "three")})), 0);
    ev = events();
    std::vector<ccd::EventDeviceInfoChange> unlinks;
    // Picks out the unlinks, as the test makes no claim about other events of this merge.
    for (const auto& e : ev) {
        if (e.device_info_change().change_type() == ccd::DEVICE_INFO_CHANGE_TYPE_UNLINK) {
            unlinks.push_back(e.device_info_change());
        }
    }
    ASSERT_EQ(unlinks.size(), 1u);
    EXPECT_EQ(unlinks[0].device_id(), 1u);
    // The answer no longer has the device, so its name must be read from the cached entry before
    // that is removed.
    EXPECT_EQ(unlinks[0].device_name(), "one");
    withPlayer([](CachePlayer& p) {
        ASSERT_EQ(p.details().cached_devices_size(), 2);
        EXPECT_EQ(p.details().cached_devices(0).deviceid(), 3u);  // the former last device
        EXPECT_EQ(p.details().cached_devices(1).deviceid(), 2u);
    });
}

// A field missing from the answer means "not told", not "now empty": it neither raises an event
// nor wipes the cached value.
TEST_F(CacheMonitorTest, OnlyFieldsTheAnswerCarriesAreCompared) {
    DeviceInfo d = Device(7, "seven");
    d.set_osversion("1.0");
    ASSERT_EQ(merge(Answer({d})), 0);
    events();
    ccd_doubles::Reset();

    d.set_osversion("2.0");
    ASSERT_EQ(merge(Answer({d})), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].device_info_change().change_type(), ccd::DEVICE_INFO_CHANGE_TYPE_UPDATE);
    // The event carries the unchanged fields as well, not just the one that differs.
    EXPECT_EQ(ev[0].device_info_change().protocol_version(), "4");
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncFeatureMgr_ReportDeviceAvailability"}).size(), 1u);

    // The cached version is "2.0" at this point; clearing the field must leave it so and stay
    // silent.
    d.clear_osversion();
    ASSERT_EQ(merge(Answer({d})), 0);
    EXPECT_TRUE(events().empty());
    withPlayer([](CachePlayer& p) { EXPECT_EQ(p.details().cached_devices(0).osversion(), "2.0"); });
}

// Follows one node through its life: created, updated, kept while its id is still assigned, and
// deleted when the id is gone.
TEST_F(CacheMonitorTest, StorageNodesFollowTheAssignmentsOfTypeOne) {
    // A node of type 1 is created; one of type 2 is not.
    ASSERT_EQ(merge(Answer({}, {Storage(10, 1), Storage(20, 2)})), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].storage_node_change().device_id(), 10u);
    EXPECT_EQ(ev[0].storage_node_change().change_type(), ccd::STORAGE_NODE_CHANGE_TYPE_CREATED);
    withPlayer([](CachePlayer& p) {
        ASSERT_EQ(p.details().cached_storage_nodes_size(), 1);
        // Name and address come from different lists of the answer; checking both shows they were
        // paired for the same storage.
        EXPECT_EQ(p.details().cached_storage_nodes(0).name(), "box-10");
        EXPECT_EQ(p.details().cached_storage_nodes(0).addr().direct_port(), 1010);
    });

    // Same address, a flipped feature: UPDATED.
    UserStorage flipped = Storage(10, 1);
    flipped.set_featurevirtdriveenabled(true);
    // The address is built from the id alone and is equal to the first one, so the feature flag is
    // the sole difference.
    ASSERT_EQ(merge(Answer({}, {flipped, Storage(20, 2)})), 0);
    ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].storage_node_change().change_type(), ccd::STORAGE_NODE_CHANGE_TYPE_UPDATED);

    // A node whose id is still assigned under another storage type stays.
    UpdateContext sameIdOtherType = Answer({}, {Storage(10, 3)});
    // The id decides about deletion, the type about creation: type 3 would not create node 10, but
    // it keeps the one that exists and does not update it.
    ASSERT_EQ(merge(sameIdOtherType), 0);
    EXPECT_TRUE(events().empty());

    // Gone from the answer: DELETED, and the pinned items and server info of it go.
    ccd_doubles::Reset();
    ASSERT_EQ(merge(Answer({})), 0);
    ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].storage_node_change().change_type(), ccd::STORAGE_NODE_CHANGE_TYPE_DELETED);
    // The doubles were reset just before, so this one call belongs to the deletion.
    EXPECT_EQ(ccd_doubles::CallsAmong({"HttpService::RemoveServerInfo"}).size(), 1u);
    withPlayer([](CachePlayer& p) { EXPECT_EQ(p.details().cached_storage_nodes_size(), 0); });
}

// The merge must settle: once the cache matches the answer, merging it again may neither raise
// events nor write the user's file.
TEST_F(CacheMonitorTest, ASecondMergeOfTheSameAnswerRaisesAndWritesNothing) {
    // A subscription the answer does not know; the first merge has to remove it.
    withPlayer([](CachePlayer& p) { p.details().add_subscriptions()->set_abs_device_root("/x"); });
    const UpdateContext ctx = Answer({Device(1, "one")}, {Storage(10, 1)}, {Dataset(5, "Notes"), Dataset(6, "X")});
    ASSERT_EQ(merge(ctx), 0);
    // Two new datasets share one change event, which is why the sum is 3 and not 4.
    EXPECT_EQ(events().size(), 3u);  // LINK, CREATED, dataset change
    withPlayer([](CachePlayer& p) { EXPECT_EQ(p.details().subscriptions_size(), 0); });
    // This device's subscriptions of the answer are kept; a second same answer changes
    // nothing.
    UpdateContext withSub = ctx;
    withSub.cloudInfo.add_subscriptions()->set_datasetid(5);
    withSub.cloudInfo.mutable_subscriptions(0)->set_deviceroot("/notes");
    ASSERT_EQ(merge(withSub), 0);
    withPlayer([](CachePlayer& p) {
        ASSERT_EQ(p.details().subscriptions_size(), 1);
        EXPECT_EQ(p.details().subscriptions(0).details().datasetid(), 5u);
        // The answer's deviceroot ends up as the cached abs_device_root.
        EXPECT_EQ(p.details().subscriptions(0).abs_device_root(), "/notes");
    });
    // Goes back to the answer without a subscription, so that the cache equals ctx before the
    // silent merge is tried.
    ASSERT_EQ(merge(ctx), 0);

    const std::string file = userDir(kUser) + "/userdata.bin";
    // With the file deleted, any write by the next merge would bring it back, which makes a
    // needless save visible.
    ASSERT_TRUE(std::filesystem::remove(file));
    ccd_doubles::Reset();
    ASSERT_EQ(merge(ctx), 0);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    // The device-state list and the photo-stream start run at every merge.
    EXPECT_EQ(ccd_doubles::CallsAmong({"requestPhotrailInit"}).size(), 1u);
}

// Datasets are reported as a whole: just dataset 6 changes, yet the one event lists 5 and 6 in
// cached order.
TEST_F(CacheMonitorTest, AChangedDatasetGivesOneEventListingEveryDataset) {
    ASSERT_EQ(merge(Answer({}, {}, {Dataset(5, "A"), Dataset(6, "B")})), 0);
    events();
    ASSERT_EQ(merge(Answer({}, {}, {Dataset(5, "A"), Dataset(6, "B", 99)})), 0);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0].dataset_change().dataset_id_size(), 2);
    EXPECT_EQ(ev[0].dataset_change().dataset_id(0), 5u);
    EXPECT_EQ(ev[0].dataset_change().dataset_id(1), 6u);
    withPlayer([](CachePlayer& p) {
        // The stored hash must follow the new details; left at the old value, it would make the
        // same change look new at the next merge.
        EXPECT_EQ(p.details().datasets(1).details_hash(), Cache_DatasetDetailsHash(Dataset(6, "B", 99)));
        EXPECT_EQ(p.details().datasets(1).details_hash().size(), 40u);
    });
    // A difference in lastupdated alone, 99 against 98, must be enough to change the hash.
    EXPECT_NE(Cache_DatasetDetailsHash(Dataset(6, "B", 99)), Cache_DatasetDetailsHash(Dataset(6, "B", 98)));
}

// The refusal comes before any change is announced: an error code and no event for the device in
// the answer.
TEST_F(CacheMonitorTest, TheFakeUserIsNotMerged) {
    withPlayer([](CachePlayer& p) { p.details().set_is_fake_user(true); });
    EXPECT_EQ(merge(Answer({Device(1, "one")})), CCD_ERROR_INTERNAL);
    EXPECT_TRUE(events().empty());
}

// The marking rule, with the monitor's clock values set directly to stand for time gone
// by since the first mark.
TEST_F(CacheMonitorTest, MarksDebounceAndNeverPassTheCap) {
    const CCDTiming& t = CCDTiming_Get();
    withPlayer([&](CachePlayer& p) {
        p.upToDate = CachedUserDataFlags::ALL;
        p.refreshing = CachedUserDataFlags::ALL;
        // Clock readings before and after the mark bracket the moment it used, so the due times
        // can be checked without knowing that moment exactly.
        const uint64_t before = VPLTime_GetMonotonicTime();
        cacheMonitor_privMarkDirty(p, CachedUserDataFlags::DSETS);
        const uint64_t after = VPLTime_GetMonotonicTime();
        EXPECT_GE(p.nextUpdate, before + t.monitorFirstMarkDelay);
        EXPECT_LE(p.nextUpdate, after + t.monitorFirstMarkDelay);
        // The first mark also fixes the latest time for the refresh, which later marks must not
        // move.
        EXPECT_GE(p.maxUpdate, before + t.monitorMaxDelay);
        EXPECT_LE(p.maxUpdate, after + t.monitorMaxDelay);
        EXPECT_FALSE(p.upToDate.dsets);
        EXPECT_TRUE(p.upToDate.subs);
        // The mark withdraws the kind from refreshing too, not just from upToDate; kinds that were
        // not marked, such as subs, keep their state.
        EXPECT_FALSE(p.refreshing.dsets);

        // A later mark with the refresh due sooner than the spacing pushes it out; the
        // cap stays.
        const uint64_t cap = p.maxUpdate;
        // Half the spacing is sooner than a full one: with a spacing of 10, a refresh due in 5
        // moves to 10 from the new mark.
        p.nextUpdate = VPLTime_GetMonotonicTime() + t.monitorMarkSpacing / 2;
        const uint64_t at = VPLTime_GetMonotonicTime();
        cacheMonitor_privMarkDirty(p, CachedUserDataFlags::SUBS);
        EXPECT_GE(p.nextUpdate, at + t.monitorMarkSpacing);
        EXPECT_EQ(p.maxUpdate, cap);

        // A refresh due later than the spacing is left alone.
        const uint64_t later = VPLTime_GetMonotonicTime() + 2 * t.monitorMarkSpacing;
        // Two spacings are later than a mark would ask for; the due time must come out unchanged
        // to the tick, since a mark may delay the refresh but not bring it forward.
        p.nextUpdate = later;
        cacheMonitor_privMarkDirty(p, CachedUserDataFlags::DEVICES);
        EXPECT_EQ(p.nextUpdate, later);
    });
}

// With the asked kind up to date there is nothing to fetch, so the call succeeds although the test
// has no cloud.
TEST_F(CacheMonitorTest, AnUpToDateCacheWithTheConnectionUpAnswersAtOnce) {
    uint32_t act = 0;
    ASSERT_EQ(Cache_GetActivationIdForSyncUser(&act, false, 0), 0);
    // Just DSETS is set, the one kind asked for below; the other kinds being stale must not
    // matter.
    withPlayer([](CachePlayer& p) { p.upToDate = CachedUserDataFlags::DSETS; });
    EXPECT_EQ(CacheMonitor_UpdateIfNeeded(act, CachedUserDataFlags::DSETS), 0);
    // An activation id that is not the current one, or another user's id in the second overload,
    // is refused even though the cache is fresh.
    EXPECT_EQ(CacheMonitor_UpdateIfNeeded(act + 1, CachedUserDataFlags::DSETS), CCD_ERROR_NOT_SIGNED_IN);
    EXPECT_EQ(CacheMonitor_UpdateIfNeeded(true, kUser + 1, CachedUserDataFlags::DSETS), CCD_ERROR_NOT_SIGNED_IN);
}

TEST_F(CacheMonitorTest, NoticesMarkTheirKindsAndContentNoticesReachTheSyncModules) {
    vplex::syncagent::notifier::SyncAgentNotification n;
    auto* sub = n.add_subscription_update();
    sub->set_recipient_uid(kUser);
    // Starts with the neighbour's id: a subscription notice counts for the device it names, and
    // this one must be ignored.
    sub->set_device_id(kThisDevice + 1);
    sub->set_dataset_id(5);
    withPlayer([](CachePlayer& p) { p.upToDate = CachedUserDataFlags::ALL; });
    Cache_ProcessSyncAgentNotification(n, 1);
    withPlayer([](CachePlayer& p) {
        EXPECT_EQ(p.upToDate, CachedUserDataFlags::ALL);  // another device's subscription
        // UINT64_MAX stands for no refresh planned, so the ignored notice scheduled nothing.
        EXPECT_EQ(p.nextUpdate, UINT64_MAX);
    });
    // sub still points into n, so this turns the ignored notice into one for this device.
    sub->set_device_id(kThisDevice);
    n.add_device_linked()->set_recipient_uid(kUser);
    // Device 3 is not this device. Unlike a subscription notice, a link notice marks the device
    // list whichever device it names.
    n.mutable_device_linked(0)->set_device_id(3);
    Cache_ProcessSyncAgentNotification(n, 2);
    withPlayer([](CachePlayer& p) {
        EXPECT_FALSE(p.upToDate.subs);
        EXPECT_FALSE(p.upToDate.devices);
        // No notice spoke of datasets, so that kind stays up to date.
        EXPECT_TRUE(p.upToDate.dsets);
        EXPECT_NE(p.nextUpdate, UINT64_MAX);
    });

    // New content of the photo-stream dataset: without download folders sync-down is not
    // told; with one it is.
    withPlayer([](CachePlayer& p) { *p.details().add_datasets()->mutable_details() = Dataset(9, "Photrail"); });
    vplex::syncagent::notifier::SyncAgentNotification c;
    c.add_dataset_content_update()->set_recipient_uid(kUser);
    c.mutable_dataset_content_update(0)->set_dataset_id(9);
    ccd_doubles::Reset();
    // Empties the queue, so the single event expected below comes from the content notice.
    events();
    Cache_ProcessSyncAgentNotification(c, 3);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].dataset_content_change().dataset_id(), 9u);
    // CallsAmong filters by the two names given, so the result shows both that the feature manager
    // was told and that sync-down was not.
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncFeatureMgr_ReportRemoteChange", "SyncDown_NotifyDatasetContentChange"}),
              (std::vector<std::string>{"SyncFeatureMgr_ReportRemoteChange"}));
    withPlayer([](CachePlayer& p) { p.add_camera_download_full_res_dir("/tmp/x", 0, 0, 0, 0); });
    ccd_doubles::Reset();
    // The same notice again; the download folder added above is the difference that lets it
    // through to sync-down.
    Cache_ProcessSyncAgentNotification(c, 4);
    EXPECT_EQ(ccd_doubles::CallsAmong({"SyncDown_NotifyDatasetContentChange"}).size(), 1u);
}

// The signed-in details carry session 77. A notice about 78 concerns some other session and must
// leave the user signed in.
TEST_F(CacheMonitorTest, AnExpiredSessionSignsOutOnlyWhenItIsTheUsersOne) {
    Cache_ProcessExpiredSession(78, ccd::LOGOUT_REASON_SESSION_INVALID);
    uint32_t act = 0;
    EXPECT_EQ(Cache_GetActivationIdForSyncUser(&act, false, 0), 0);
    // Clears the queue, so a logout event found later stems from the matching session.
    events();
    Cache_ProcessExpiredSession(77, ccd::LOGOUT_REASON_SESSION_INVALID);
    EXPECT_EQ(Cache_GetActivationIdForSyncUser(&act, false, 0), CCD_ERROR_NOT_SIGNED_IN);
    std::vector<ccd::LogoutReason_t> reasons;
    for (const auto& e : events()) {
        // Signing out may raise events of other kinds too; the comparison below asks for exactly
        // one logout, with the reason that was passed in.
        if (e.has_user_logout()) reasons.push_back(e.user_logout().reason());
    }
    EXPECT_EQ(reasons, (std::vector<ccd::LogoutReason_t>{ccd::LOGOUT_REASON_SESSION_INVALID}));
}

// The rule under test: lower-case "d_", then hexadecimal digits alone whose value is this device's
// id, leading zeros allowed. The last case has 17 digits and equals 2^64 + 0x3039, so a parser
// that dropped the overflow would wrongly accept it.
TEST_F(CacheMonitorTest, DatasetsMadeForThisDeviceAreFlagged) {
    // This device is 12345 = 0x3039.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"d_3039", true}, {"d_00003039", true}, {"D_3039", false}, {"dev_3039", false},
        {"d_zz", false},  {"d_", false},        {"", false},       {"d_3039x", false},
        // Hexadecimal digits alone: strtoull would also take blanks, a sign or "0x" first.
        {"d_ 3039", false}, {"d_\t3039", false}, {"d_+3039", false}, {"d_0x3039", false},
        {"d_10000000000003039", false}};
    withPlayer([&](CachePlayer& p) {
        for (size_t i = 0; i < cases.size(); i++) {
            // Ids count up from 100 with the case number, which lets the check below tie each flag
            // to its dataset.
            auto d = Dataset(100 + i, "n");
            d.set_createdfor(cases[i].first);
            *p.details().add_datasets()->mutable_details() = d;
        }
    });
    ccd::ListOwnedDatasetsOutput out;
    ASSERT_EQ(Cache_ListOwnedDatasets(kUser, &out, true), 0);
    // The flags form a list of their own beside dataset_details, matched by index, so there must
    // be one per dataset, false ones included.
    ASSERT_EQ(out.created_by_this_device_size(), static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); i++) {
        // Prints the createdfor text on a mismatch, as the index alone would not tell which case
        // failed.
        EXPECT_EQ(out.created_by_this_device(i), cases[i].second) << cases[i].first;
        EXPECT_EQ(out.dataset_details(i).datasetid(), 100 + i);
    }
    EXPECT_EQ(Cache_ListOwnedDatasets(kUser + 1, &out, true), CCD_ERROR_NOT_SIGNED_IN);
}

}  // namespace
