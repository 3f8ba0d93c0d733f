// The call log of the recording test doubles that stand in for the modules the daemon
// core calls, in the core's order tests: the document queue and document sync-down,
// the statistics manager, the sync-feature registry, the tunnel transport's entry points
// and the storage-service interface, the software update, the media catalog with its
// thumbnail-folder migration, the photo stream, the local HTTP service and the user's
// services (notification connection, sync registration, local information). Each
// module's doubles are a library of their own beside this one (*_doubles.cc), linked in
// place of the real module by the binaries that do not test it; this library holds only
// the log they record into, so a binary that links every real module needs none of it.
//
// Each double records its name in one process-wide call log, in call order, and returns
// the code injected for it (0 unless SetResult said otherwise). Tests check start, undo
// and activation orders against the log. Thread-safe.
#ifndef ZQE_TESTING_CCD_DOUBLES_H
#define ZQE_TESTING_CCD_DOUBLES_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cache_player.hpp"
#include "ccdi_rpc.pb.h"
#include "sync_config.h"

namespace ccd_doubles {

// Forgets the log, the injected codes and the recorded arguments.
void Reset();

// Every recorded call, oldest first: the function's name (members as
// "Class::Member").
std::vector<std::string> Calls();

// The recorded calls whose names are in `names`, in call order: the part of the log a
// test is about.
std::vector<std::string> CallsAmong(const std::vector<std::string>& names);

// Makes `function` return `code` from now on (for a function returning bool: false for
// any code other than 0).
void SetResult(const std::string& function, int code);

// Makes the status queries of `function` report `state` (a FeatureSyncStateType_t
// value) from now on; `StateOf` answers it, or `fallback` when none was set.
void SetState(const std::string& function, int state);
int StateOf(const std::string& function, int fallback);

// Records `function` and returns its injected code. Used by the doubles themselves.
int Call(const std::string& function);

// The device list of the last ANSConn_UpdateListOfDevicesToWatch call (recorded by its
// double through RecordWatchList).
std::vector<uint64_t> LastWatchList();
void RecordWatchList(const std::vector<uint64_t>& deviceIds);

// One SyncFeatureMgr_Add call, with the activity the last SyncFeatureMgr_SetActive of
// the same (user, dataset, feature) gave it (false until then).
struct SyncFeatureAdd {
    uint64_t userId = 0;
    uint64_t datasetId = 0;
    ccd::SyncFeature_t feature = ccd::SYNC_FEATURE_PHOTO_METADATA;
    std::string category;
    SyncType type = SYNC_TYPE_TWO_WAY;
    uint32_t howToMatchLocalFile = 0;
    std::string localDir;
    std::string serverDir;
    bool active = false;
};
std::vector<SyncFeatureAdd> SyncFeatureAdds();
// Used by the registry's doubles.
void RecordSyncFeatureAdd(const SyncFeatureAdd& add);
void RecordSyncFeatureActive(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature, bool active);
void RecordRemoteChange(uint64_t datasetId);
// The dataset ids of the SyncFeatureMgr_ReportRemoteChange calls, in call order.
std::vector<uint64_t> RemoteChanges();
// The device id of the last vssi_wrap_start call (recorded by the transport doubles).
uint64_t LastVssiDeviceId();
void RecordVssiDeviceId(uint64_t deviceId);

// The port the local HTTP service double reports while started (0 until set).
void SetHttpPort(uint16_t port);
// The port the HTTP service double reports once started.
uint16_t HttpPort();

// Runs `hook` with the catalog kind at the start of every MCAUpdateMetadataDB double
// (which records "MCAUpdateMetadataDB(<kind>)"), outside the log's mutex, so a test can
// hold a refresh; Reset removes it.
void SetMcaUpdateHook(std::function<void(int)> hook);
// The hook SetMcaUpdateHook installed (null: none).
std::function<void(int)> McaUpdateHook();
// Runs `hook` at the start of every HttpService::Stop double of a started service, with
// the local information its Configure got, outside the log's mutex: the test stands in
// for the transport's threads that the real stop waits for. Reset removes it.
void SetHttpServiceStopHook(std::function<void(Ts2::LocalInfo*)> hook);
// The hook SetHttpServiceStopHook installed (null: none).
std::function<void(Ts2::LocalInfo*)> HttpServiceStopHook();
// The arguments of the last DocTarnwell_Enqueue call (absent texts as "<none>"); the
// double answers it with the id 1, 2, ... in call order.
struct DocEnqueueArgs {
    uint64_t userId = 0;
    uint64_t datasetId = 0;
    std::string datasetLocation;
    int changeType = 0;
    std::string name, contentPath, newName;  // the document's name, its content file, the new name
    uint64_t modifyTime = 0;
    std::string contentType;
    uint64_t compId = 0;
    uint64_t baseRevision = 0;
    std::string previewPath;
};
DocEnqueueArgs LastDocEnqueue();
// The dataset of the last DocSyncDown_NotifyDatasetContentChange call.
uint64_t LastDocSyncDownNotice();

}  // namespace ccd_doubles

#endif
