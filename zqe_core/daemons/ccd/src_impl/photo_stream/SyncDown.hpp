// The sync-down engine (the photo-stream dataset into the local download folders), as
// the daemon core drives it. One per signed-in user, over the storage root's "sd"
// folder, with one dispatcher thread that reads change lists, downloads into temporary
// files and moves them into place.
//
// Every function takes the module mutex. While no engine exists each one but Start and
// Stop returns CCD_ERROR_NOT_INIT; Start returns CCD_ERROR_ALREADY_INIT while one exists.
// The module and the dispatcher share the engine: Stop drops the module's reference at
// once, and the engine goes when its dispatcher has left its loop (SyncDown_WaitDestroyed
// waits for that, and for the thread's end). Thread-safe.
#ifndef ZQE_SYNC_DOWN_HPP
#define ZQE_SYNC_DOWN_HPP

#include <cstdint>
#include <string>

#include "ccdi_rpc.pb.h"

// Creates and starts the engine for the user; on failure it stays absent. Jobs a stopped
// engine had copied back but not yet deleted are deleted first.
int SyncDown_Start(uint64_t userId);
// Stops the engine and forgets it; `clearUserData` also deletes every job, its temporary
// file, every stored version and the database file before this returns.
int SyncDown_Stop(bool clearUserData);
// Queues the dataset for a change-list read and wakes the dispatcher; with
// `overrideAnsCheck` (sync-once) it runs even without the notification-service
// connection.
int SyncDown_NotifyDatasetContentChange(uint64_t datasetId, bool overrideAnsCheck);
// Makes the next read of the dataset start from the beginning of its change list;
// CCD_ERROR_NOT_FOUND when it was never read.
int SyncDown_ResetDatasetLastCheckedVersion(uint64_t datasetId);
int SyncDown_RemoveJobsByDataset(uint64_t datasetId);
// The sync-down state of a local path of a dataset (empty: the whole dataset); syncing
// rather than out of sync while a retry pass runs. CCD_ERROR_NOT_SIGNED_IN for another
// user.
int SyncDown_QueryStatus(uint64_t userId, uint64_t datasetId, const std::string& path,
                         ccd::FeatureSyncStateSummary* summary);
// The state of a photo-stream download feature (50 full resolution, 60 low resolution);
// CCD_ERROR_NOT_FOUND for others.
int SyncDown_QueryStatus(uint64_t userId, ccd::SyncFeature_t feature, ccd::FeatureSyncStateSummary* summary);
// Waits up to `timeoutMs` until no engine (a stopped one included) exists and every
// dispatcher thread has ended (joined); false when the time ran out.
bool SyncDown_WaitDestroyed(int timeoutMs);

#endif
