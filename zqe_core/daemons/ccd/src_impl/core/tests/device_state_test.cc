// The device-state cache and the LAN device cache.
#include <gtest/gtest.h>

#include "DeviceStateCache.hpp"
#include "EventManagerPb.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"

namespace {

using ccdtest::LogCapture;
using Devices = google::protobuf::RepeatedPtrField<vplex::vsDirectory::DeviceInfo>;
using Nodes = google::protobuf::RepeatedPtrField<ccd::CachedStorageNode>;

// Feeds device lists and status reports into the device-state cache and checks what it then lists,
// which events it raises and which watch list it sends on. The cache needs the event manager
// running and the local device id set; 500 stands for the local device and is handled apart from
// listed ones. Calls to the notification connection go to doubles that record them and can be told
// to fail. The last test covers the LAN device cache, whose lookup finds nothing.
constexpr uint64_t kLocal = 500;

// Brings up the event manager before the cache and takes them down in the opposite order, since
// the cache raises its events there.
class DeviceStates : public ::testing::Test {
protected:
    void SetUp() override {
        ccd_doubles::Reset();
        ASSERT_EQ(EventManagerPb_Init(), 0);
        // The queue has to exist before the cache raises anything, because events added while
        // there is no queue are dropped.
        ASSERT_EQ(EventManagerPb_CreateQueue(&queue_), 0);
        ASSERT_EQ(DeviceStateCache_Init(), 0);
        DeviceStateCache_SetLocalDeviceId(kLocal);
        setList({});
        // Forgets the calls made by the empty list above, so a test sees just its own.
        ccd_doubles::Reset();
    }
    void TearDown() override {
        DeviceStateCache_ClearList();
        DeviceStateCache_Quit();
        EventManagerPb_Quit();
    }

    // Replaces the whole list: a device missing from the argument is removed from the cache. An
    // empty name leaves the name field unset, and the ids in nodes mark which devices are storage
    // nodes.
    void setList(const std::vector<std::pair<uint64_t, std::string>>& devices, const std::vector<uint64_t>& nodes = {}) {
        Devices d;
        for (const auto& [id, name] : devices) {
            auto* info = d.Add();
            info->set_deviceid(id);
            if (!name.empty()) info->set_devicename(name);
        }
        Nodes n;
        for (uint64_t id : nodes) n.Add()->set_device_id(id);
        DeviceStateCache_UpdateList(d, n);
    }
    // Returns ids in the cache's own order, so comparing the result also checks where records were
    // put.
    std::vector<uint64_t> listedIds() {
        // Every listed device is a storage node in these tests that list them.
        google::protobuf::RepeatedPtrField<ccd::StorageNodeInfo> out;
        DeviceStateCache_ListStorageNodes(&out);
        std::vector<uint64_t> ids;
        for (const auto& n : out) ids.push_back(n.device_id());
        return ids;
    }
    // Reads without a count limit and without waiting. Reading consumes the events, so a second
    // call returns those raised since.
    google::protobuf::RepeatedPtrField<ccd::CcdiEvent> events() {
        google::protobuf::RepeatedPtrField<ccd::CcdiEvent> out;
        EventManagerPb_GetEvents(queue_, 0, 0, &out);
        return out;
    }
    ccd::DeviceConnectionStatus status(uint64_t id) {
        ccd::DeviceConnectionStatus s;
        DeviceStateCache_GetDeviceConnectionStatus(id, &s);
        return s;
    }

    uint64_t queue_ = 0;
};

TEST_F(DeviceStates, UnknownDeviceHasTheDefaultStatus) {
    // A device the cache does not know is reported as offline but still updating, not as an error.
    const auto s = status(12345);
    EXPECT_EQ(s.state(), ccd::DEVICE_CONNECTION_OFFLINE);
    EXPECT_TRUE(s.updating());
}

TEST_F(DeviceStates, ListUpdateRemovesByMovingTheLastRecordAndAppendsNewOnes) {
    setList({{1, "A"}, {4, "D"}}, {1, 4});
    ccd_doubles::Reset();
    // From 1, 4 to 1, 2, 3: device 4 is removed, then 2 and 3 are appended, and the new set goes
    // to the watch list.
    setList({{1, "A"}, {2, "B"}, {3, "C"}}, {1, 2, 3});
    EXPECT_EQ(listedIds(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(ccd_doubles::LastWatchList(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_TRUE(status(2).updating());

    setList({{4, "D"}, {1, "A"}, {5, "E"}}, {4, 1, 5});
    // Drops two of three records in one update. When a gap is filled with the last record, that
    // record must be checked too, or a device that should go would stay.
    setList({{1, "A"}}, {1});
    EXPECT_EQ(listedIds(), (std::vector<uint64_t>{1}));
}

TEST_F(DeviceStates, RenameOnlyIsLoggedAndDoesNotTouchTheWatchList) {
    setList({{1, "A"}}, {});
    ccd_doubles::Reset();
    LogCapture log;
    setList({{1, "Renamed"}}, {1});
    EXPECT_TRUE(log.has("Changing device 1 name from \"A\" to \"Renamed\""));
    EXPECT_TRUE(log.has("Changing device 1 isStorageNode to 1"));
    // The set of ids is unchanged, so neither the new name nor the new storage-node flag may cause
    // a call to the connection.
    EXPECT_TRUE(ccd_doubles::Calls().empty());
}

TEST_F(DeviceStates, RefusedWatchListIsLoggedAndTheListStays) {
    // The double now refuses the watch list; the cache logs this and keeps its new list rather
    // than rolling back.
    ccd_doubles::SetResult("ANSConn_UpdateListOfDevicesToWatch", -1);
    LogCapture log;
    setList({{7, "G"}}, {7});
    EXPECT_TRUE(log.has("Failed to update list of devices to watch!"));
    EXPECT_EQ(listedIds(), (std::vector<uint64_t>{7}));
}

TEST_F(DeviceStates, StatusReportsRaiseEventsExceptForTheLocalDevice) {
    setList({{1, "A"}}, {1});
    // Discards whatever the list update raised, so that the count below covers the status reports
    // alone.
    events();
    ccd::DeviceConnectionStatus online;
    online.set_state(ccd::DEVICE_CONNECTION_ONLINE);
    DeviceStateCache_UpdateDeviceStatus(1, online);
    EXPECT_EQ(status(1).state(), ccd::DEVICE_CONNECTION_ONLINE);
    {
        LogCapture log;
        // An unknown device is not added to the cache, yet its event is still raised, as the
        // second event below shows.
        DeviceStateCache_UpdateDeviceStatus(99, online);
        EXPECT_TRUE(log.has("Device 99 not found in cache; dropping update"));
        DeviceStateCache_UpdateDeviceStatus(kLocal, online);
        EXPECT_TRUE(log.has("Got a normal device status update for the local device"));
    }
    EXPECT_EQ(listedIds(), (std::vector<uint64_t>{1}));
    const auto got = events();
    // Three reports give two events, for devices 1 and 99. The report for the local device is
    // logged and raises none.
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].device_connection_change().device_id(), 1u);
    EXPECT_EQ(got[1].device_connection_change().device_id(), 99u);
    EXPECT_TRUE(status(99).updating());
}

TEST_F(DeviceStates, LocalStateRaisesAnEventEveryTimeAndIsListedForTheLocalStorageNode) {
    setList({{kLocal, "me"}}, {kLocal});
    events();
    DeviceStateCache_SetLocalDeviceState(ccd::DEVICE_CONNECTION_ONLINE);
    // The repeated state is not filtered out: two identical calls give two events.
    DeviceStateCache_SetLocalDeviceState(ccd::DEVICE_CONNECTION_ONLINE);
    EXPECT_EQ(events().size(), 2);
    EXPECT_EQ(DeviceStateCache_GetLocalDeviceState(), ccd::DEVICE_CONNECTION_ONLINE);
    google::protobuf::RepeatedPtrField<ccd::StorageNodeInfo> nodes;
    DeviceStateCache_ListStorageNodes(&nodes);
    ASSERT_EQ(nodes.size(), 1);
    // The local node's entry shows the state set through DeviceStateCache_SetLocalDeviceState,
    // although no status report was made for it.
    EXPECT_EQ(nodes[0].status().state(), ccd::DEVICE_CONNECTION_ONLINE);
    EXPECT_EQ(nodes[0].storage_name(), "me");
}

TEST_F(DeviceStates, MarkAllUpdatingKeepsStatesAndClearListGoesOffline) {
    setList({{1, "A"}, {2, ""}}, {1, 2});
    ccd::DeviceConnectionStatus online;
    online.set_state(ccd::DEVICE_CONNECTION_ONLINE);
    online.set_updating(false);
    DeviceStateCache_UpdateDeviceStatus(1, online);
    DeviceStateCache_MarkAllUpdating();
    EXPECT_EQ(status(1).state(), ccd::DEVICE_CONNECTION_ONLINE);
    // The report had set updating to false, so true here comes from the marking, while the online
    // state is kept.
    EXPECT_TRUE(status(1).updating());
    google::protobuf::RepeatedPtrField<ccd::StorageNodeInfo> nodes;
    DeviceStateCache_ListStorageNodes(&nodes);
    // Device 2 was listed with an empty name; its entry leaves the name unset instead of giving an
    // empty text.
    EXPECT_FALSE(nodes[1].has_storage_name());

    DeviceStateCache_SetLocalDeviceState(ccd::DEVICE_CONNECTION_ONLINE);
    DeviceStateCache_ClearList();
    EXPECT_TRUE(listedIds().empty());
    // Clearing the list also resets the local device's state, which is not part of any list
    // record.
    EXPECT_EQ(DeviceStateCache_GetLocalDeviceState(), ccd::DEVICE_CONNECTION_OFFLINE);
}

TEST(LanDeviceInfoCache, LookupOfAnyDeviceIsNotFoundAndLeavesTheOutput) {
    ccd::LanDeviceInfo info;
    // The preset value shows that a failed lookup does not clear or overwrite the caller's
    // message.
    info.set_uuid("keep");
    EXPECT_EQ(LanDeviceInfoCache::Instance().GetDeviceInfo(5, &info), CCD_ERROR_NOT_FOUND);
    EXPECT_EQ(info.uuid(), "keep");
}

}  // namespace
