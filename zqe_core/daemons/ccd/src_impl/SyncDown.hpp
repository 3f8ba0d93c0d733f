// The sync-down engine (datasets into local folders), as the daemon core drives it. One
// per signed-in user, over the storage root's "sd" folder. Each function returns 0 or a
// negative code; CCD_ERROR_NOT_INIT when the engine is not running. Thread-safe.
#ifndef ZQE_SYNC_DOWN_HPP
#define ZQE_SYNC_DOWN_HPP

#include <cstdint>

// Creates and starts the engine for the user; on failure it stays absent.
int SyncDown_Start(uint64_t userId);
// Stops and deletes the engine; `clearUserData` also deletes the user's queued work.
int SyncDown_Stop(bool clearUserData);
int SyncDown_NotifyDatasetContentChange(uint64_t datasetId, bool overrideAnsCheck);
int SyncDown_ResetDatasetLastCheckedVersion(uint64_t datasetId);
int SyncDown_RemoveJobsByDataset(uint64_t datasetId);

#endif
