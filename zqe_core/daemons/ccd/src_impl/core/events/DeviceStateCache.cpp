/*
 * Keeps the last known connection status of the user's devices in memory and announces changes as
 * events. DeviceStateCache_UpdateList decides which devices have a record, and
 * DeviceStateCache_UpdateDeviceStatus later replaces the status in an existing one. The local
 * device's status is held apart from the records and wins over a record with the same id when a
 * status is read. Records and statuses share one mutex, set up by DeviceStateCache_Init, while the
 * LAN device lookup at the end is a separate singleton with its own mutex.
 */
#include "DeviceStateCache.hpp"

#include <memory>
#include <string>

#include "EventManagerPb.hpp"
#include "ans_connection.hpp"
#include "ccd_error.h"
#include "log.h"
#include "protobuf_log.h"
#include "vplex_assert.h"

namespace {

// One device of the latest list. The name is empty when the directory sent none. The local device
// may have a record too, but readers are given localStatus in place of its status here.
struct DeviceRecord {
    uint64_t deviceId;
    ccd::DeviceConnectionStatus status;
    std::string name;
    bool isStorageNode;
};

// defaultStatus is the answer for a device without a record and the starting status of a new one:
// offline, with the updating flag set.
struct DeviceStates {
    VPLMutex__t mutex = VPLMUTEX_INIT;
    uint64_t localDeviceId = 0;
    ccd::DeviceConnectionStatus localStatus;
    ccd::DeviceConnectionStatus defaultStatus;
    std::vector<DeviceRecord> devices;
};

DeviceStates& states() {
    static DeviceStates s_states;
    return s_states;
}

// The pointer leads into the vector, so use it only while the mutex is held and before a record is
// added or removed.
DeviceRecord* findRecord(DeviceStates& s, uint64_t deviceId) {
    for (auto& r : s.devices) {
        if (r.deviceId == deviceId) return &r;
    }
    return nullptr;
}

// Called with the mutex held.
void raiseConnectionEvent(uint64_t deviceId, const ccd::DeviceConnectionStatus& status) {
    // The event carries its own copy of the status, so later changes to the cache do not alter an
    // event already queued.
    auto event = std::make_unique<ccd::CcdiEvent>();
    auto* change = event->mutable_device_connection_change();
    change->set_device_id(deviceId);
    change->mutable_status()->CopyFrom(status);
    EventManagerPb_AddEvent(event.release());
}

// Turns multi-line message text into one log line: "a\nb\n" becomes "a b ", and the trailing blank
// is then stripped.
std::string oneLine(const google::protobuf::Message& m) {
    std::string text = ProtoToMaskedString(m);
    for (auto& c : text) {
        if (c == '\n') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

// Resets the default and local statuses but keeps the device list and the local device id.
int DeviceStateCache_Init() {
    DeviceStates& s = states();
    s.defaultStatus.Clear();
    s.defaultStatus.set_state(ccd::DEVICE_CONNECTION_OFFLINE);
    s.defaultStatus.set_updating(true);
    s.localStatus.Clear();
    s.localStatus.set_state(ccd::DEVICE_CONNECTION_OFFLINE);
    // On a repeated start the mutex is still live, since Quit leaves it alone, and must not be
    // initialized a second time.
    if (s.mutex.isInitialized == VPL_MARKER_LIVE) return 0;
    return VPLMutex_Init(&s.mutex);
}

// The mutex stays for the life of the process: the transport and late callbacks may
// still ask for a state after the stop, and a destroyed mutex would stop the process in
// their lock instead of answering.
void DeviceStateCache_Quit() {}

void DeviceStateCache_SetLocalDeviceId(uint64_t deviceId) {
    DeviceStates& s = states();
    MutexAutoLock lock(&s.mutex);
    s.localDeviceId = deviceId;
}

void DeviceStateCache_SetLocalDeviceState(ccd::DeviceConnectionState_t state) {
    if (!ccd::DeviceConnectionState_t_IsValid(state)) {
        FAILED_ASSERT("Invalid device connection state %d", static_cast<int>(state));
    }
    DeviceStates& s = states();
    MutexAutoLock lock(&s.mutex);
    s.localStatus.set_state(state);
    // Raised under the mutex so that events are added in the same order as the state changes. An
    // event goes out even when the new state equals the old one.
    raiseConnectionEvent(s.localDeviceId, s.localStatus);
}

ccd::DeviceConnectionState_t DeviceStateCache_GetLocalDeviceState() { return states().localStatus.state(); }

void DeviceStateCache_GetDeviceConnectionStatus(uint64_t deviceId, ccd::DeviceConnectionStatus* status) {
    DeviceStates& s = states();
    MutexAutoLock lock(&s.mutex);
    if (deviceId == s.localDeviceId) {
        status->CopyFrom(s.localStatus);
    } else if (const DeviceRecord* r = findRecord(s, deviceId)) {
        status->CopyFrom(r->status);
    } else {
        // The caller gets no error for an unknown id; it sees a device that is offline and still
        // updating.
        status->CopyFrom(s.defaultStatus);
    }
}

void DeviceStateCache_UpdateDeviceStatus(uint64_t deviceId, const ccd::DeviceConnectionStatus& status) {
    DeviceStates& s = states();
    MutexAutoLock lock(&s.mutex);
    if (DeviceRecord* r = findRecord(s, deviceId)) {
        LOG_INFO("Updating device %llu status {%s} -> {%s}", static_cast<unsigned long long>(deviceId),
                 oneLine(r->status).c_str(), oneLine(status).c_str());
        r->status.CopyFrom(status);
    } else {
        LOG_WARN("Device %llu not found in cache; dropping update %s", static_cast<unsigned long long>(deviceId),
                 oneLine(status).c_str());
    }
    // The local device is announced through DeviceStateCache_SetLocalDeviceState alone, so its
    // event is not raised from here.
    if (deviceId == s.localDeviceId) {
        LOG_WARN("Got a normal device status update for the local device");
        return;
    }
    raiseConnectionEvent(deviceId, status);
}

// Works in three steps under the mutex: drop records missing from the new list, refresh or add the
// rest, then copy the ids if membership changed. Surviving records keep their status, and a new
// name or storage-node flag alone does not count as a change for the watch list.
void DeviceStateCache_UpdateList(
    const google::protobuf::RepeatedPtrField<vplex::vsDirectory::DeviceInfo>& devices,
    const google::protobuf::RepeatedPtrField<ccd::CachedStorageNode>& storageNodes) {
    DeviceStates& s = states();
    std::vector<uint64_t> watchList;
    bool changed = false;
    {
        MutexAutoLock lock(&s.mutex);
        for (size_t i = 0; i < s.devices.size();) {
            bool present = false;
            for (const auto& d : devices) present = present || d.deviceid() == s.devices[i].deviceId;
            if (present) {
                ++i;
                continue;
            }
            LOG_INFO("Removing device %llu from cache", static_cast<unsigned long long>(s.devices[i].deviceId));
            // The last record fills the gap and the index stays put, so the moved record is
            // checked next. With A, B, C and A gone, C lands in slot 0 and is examined before B.
            s.devices[i] = std::move(s.devices.back());
            s.devices.pop_back();
            changed = true;
        }
        for (const auto& d : devices) {
            bool isStorageNode = false;
            for (const auto& n : storageNodes) isStorageNode = isStorageNode || n.device_id() == d.deviceid();
            const std::string name = d.has_devicename() ? d.devicename() : std::string();
            // A device listed twice finds the record its first entry added, so no duplicate
            // arises.
            if (DeviceRecord* r = findRecord(s, d.deviceid())) {
                if (r->name != name) {
                    LOG_INFO("Changing device %llu name from \"%s\" to \"%s\"",
                             static_cast<unsigned long long>(d.deviceid()), r->name.c_str(), name.c_str());
                    r->name = name;
                }
                if (r->isStorageNode != isStorageNode) {
                    LOG_INFO("Changing device %llu isStorageNode to %d", static_cast<unsigned long long>(d.deviceid()),
                             isStorageNode ? 1 : 0);
                    r->isStorageNode = isStorageNode;
                }
            } else {
                s.devices.push_back(DeviceRecord{d.deviceid(), s.defaultStatus, name, isStorageNode});
                LOG_INFO("Adding device %llu (%s) (%s storageNode) to cache", static_cast<unsigned long long>(d.deviceid()),
                         name.c_str(), isStorageNode ? "is" : "not");
                changed = true;
            }
        }
        if (changed) {
            // The complete set of ids is collected, not just the additions.
            for (const auto& r : s.devices) watchList.push_back(r.deviceId);
        }
    }
    // Called after the mutex is released, so a slow call into the connection does not hold up
    // threads asking for a status.
    if (changed && !ANSConn_UpdateListOfDevicesToWatch(watchList)) {
        LOG_ERROR("Failed to update list of devices to watch!");
    }
}

// Appends to the caller's list without clearing it; a node with an empty name leaves storage_name
// unset.
void DeviceStateCache_ListStorageNodes(google::protobuf::RepeatedPtrField<ccd::StorageNodeInfo>* out) {
    DeviceStates& s = states();
    MutexAutoLock lock(&s.mutex);
    for (const auto& r : s.devices) {
        if (!r.isStorageNode) continue;
        ccd::StorageNodeInfo* info = out->Add();
        info->set_device_id(r.deviceId);
        info->mutable_status()->CopyFrom(r.deviceId == s.localDeviceId ? s.localStatus : r.status);
        if (!r.name.empty()) info->set_storage_name(r.name);
    }
}

// Each record keeps its last known state and only gains the flag, which lasts until the next
// status update replaces the whole status. No event is raised, and localStatus is not touched.
void DeviceStateCache_MarkAllUpdating() {
    DeviceStates& s = states();
    MutexAutoLock lock(&s.mutex);
    for (auto& r : s.devices) r.status.set_updating(true);
}

// Dropped devices get no event of their own; only the local device's offline state is announced.
// The local device id stays set.
void DeviceStateCache_ClearList() {
    DeviceStates& s = states();
    MutexAutoLock lock(&s.mutex);
    s.devices.clear();
    DeviceStateCache_SetLocalDeviceState(ccd::DEVICE_CONNECTION_OFFLINE);
}

LanDeviceInfoCache& LanDeviceInfoCache::Instance() {
    static LanDeviceInfoCache s_instance;
    return s_instance;
}

LanDeviceInfoCache::LanDeviceInfoCache() { VPLMutex_Init(&mutex_); }

int LanDeviceInfoCache::GetDeviceInfo(uint64_t deviceId, ccd::LanDeviceInfo* info) {
    MutexAutoLock lock(&mutex_);
    for (const auto& d : devices_) {
        // An unset id reads as 0, so without the presence test an entry lacking one would match a
        // query for device 0. The first match wins, and *info is left as it was when there is
        // none.
        if (d.has_device_id() && d.device_id() == deviceId) {
            info->CopyFrom(d);
            return 0;
        }
    }
    return CCD_ERROR_NOT_FOUND;
}
