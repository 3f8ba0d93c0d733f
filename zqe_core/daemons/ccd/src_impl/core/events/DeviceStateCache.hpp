// The device-state cache: for each device linked to the signed-in user, whether it is
// online, offline or in standby, whether that knowledge is being refreshed, its name and
// whether it serves storage; and the state of this device's own notification connection.
// Every status report and every change of the local state raises a
// device_connection_change event (EventManagerPb_AddEvent).
//
// Beside it, LanDeviceInfoCache: the process-wide list of devices found on the local
// network, consulted by device id. Nothing in this system adds records to it.
//
// Thread safety: every operation but Init, Quit and GetLocalDeviceState runs under one
// mutex and may be called from any thread; events are handed to the event manager with
// the mutex held (it takes only its own); the watch list goes to the notification
// connection after the mutex is released. Lock order: the cache lock before this mutex.
#ifndef ZQE_DEVICE_STATE_CACHE_HPP
#define ZQE_DEVICE_STATE_CACHE_HPP

#include <cstdint>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "ccd_types.pb.h"
#include "ccdi_rpc.pb.h"
#include "vpl_th.h"
#include "vplex_vs_directory_service_types.pb.h"

// Resets the local status to {OFFLINE} and the default status to {OFFLINE, updating},
// and initialises the mutex when it is not usable yet; returns that initialisation's
// code (0 on success). The device list is kept (it is emptied at sign-out by ClearList).
int DeviceStateCache_Init();

// Ends the module's part of a daemon run. The mutex is kept for the process, so that a
// late caller after the stop is answered instead of failing in its lock.
void DeviceStateCache_Quit();

// Stores the local device id (known once the device credentials are loaded).
void DeviceStateCache_SetLocalDeviceId(uint64_t deviceId);

// Stores the local device's connection state (a valid DeviceConnectionState_t: an
// invalid value breaks the caller's contract and stops the process) and raises the
// connection event for the local device, also when the state did not change.
void DeviceStateCache_SetLocalDeviceState(ccd::DeviceConnectionState_t state);

// The local status's state.
ccd::DeviceConnectionState_t DeviceStateCache_GetLocalDeviceState();

// Copies into *status the local status (for the local device id), the record's status
// (for a listed device) or the default status {OFFLINE, updating} (for any other).
void DeviceStateCache_GetDeviceConnectionStatus(uint64_t deviceId, ccd::DeviceConnectionStatus* status);

// Records a status reported for a listed device and raises the connection event. A
// device not in the list is not added (a warning), but the event is still raised. A
// report for the local device id is a warning and raises no event.
void DeviceStateCache_UpdateDeviceStatus(uint64_t deviceId, const ccd::DeviceConnectionStatus& status);

// Brings the device list in line with the user's devices: records of devices no longer
// present are removed (the last record moves into the gap), new devices are appended
// with the default status, names and storage-node flags (a device is a storage node when
// one of `storageNodes` has its id) are updated. When a record was added or removed, the
// ids of all records are handed to the notification connection as the devices to watch.
void DeviceStateCache_UpdateList(
    const google::protobuf::RepeatedPtrField<vplex::vsDirectory::DeviceInfo>& devices,
    const google::protobuf::RepeatedPtrField<ccd::CachedStorageNode>& storageNodes);

// Appends one StorageNodeInfo per storage-node record, in list order, with its status
// (the local status for the local device id) and its name when it has one.
void DeviceStateCache_ListStorageNodes(google::protobuf::RepeatedPtrField<ccd::StorageNodeInfo>* out);

// Marks every record's status as being refreshed (the states stay).
void DeviceStateCache_MarkAllUpdating();

// Empties the device list and sets the local state to OFFLINE (with its event).
void DeviceStateCache_ClearList();

// The LAN device cache. Made on first use, lives for the process; thread-safe.
class LanDeviceInfoCache {
public:
    static LanDeviceInfoCache& Instance();

    // Copies the first record whose device_id is set and equal into *info and returns 0;
    // CCD_ERROR_NOT_FOUND with *info untouched when there is none.
    int GetDeviceInfo(uint64_t deviceId, ccd::LanDeviceInfo* info);

    LanDeviceInfoCache(const LanDeviceInfoCache&) = delete;
    LanDeviceInfoCache& operator=(const LanDeviceInfoCache&) = delete;

private:
    LanDeviceInfoCache();
    VPLMutex__t mutex_;
    std::vector<ccd::LanDeviceInfo> devices_;
};

#endif
