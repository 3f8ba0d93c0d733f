// Recording test doubles of the modules the daemon core calls that are not part of it:
// the statistics manager, the sync-feature registry, the local HTTP service,
// the tunnel transport's entry points and the storage-service interface, and the daemon
// modules that join the core later (software update, the notification connection and
// the wake-up hooks, the per-user sync registration, the media
// catalog and thumbnail migration, the transport's local information).
//
// Each double records its name in one process-wide call log, in call order, and returns
// the code injected for it (0 unless SetResult said otherwise). The doubles of the
// photo stream, the local HTTP service and the document modules are libraries of their
// own (photo_stream_doubles.cc, http_service_doubles.cc, document_doubles.cc), since
// those modules' own tests link the real ones. Tests check start, undo
// and activation orders against the log. Thread-safe.
#ifndef ZQE_TESTING_CCD_DOUBLES_H
#define ZQE_TESTING_CCD_DOUBLES_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cache_player.hpp"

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

// The device list of the last ANSConn_UpdateListOfDevicesToWatch call.
std::vector<uint64_t> LastWatchList();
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
