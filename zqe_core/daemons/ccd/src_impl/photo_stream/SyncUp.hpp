// The sync-up engine (local files into datasets), as the daemon core and the Photrail
// watcher drive it. One per signed-in user, over the storage root's "su" folder, with
// one dispatcher thread that uploads the queued jobs one at a time. Before an
// upload the job's cloud name is looked up: a name the cloud already has goes to the
// next numbered name free in the cloud and the queue ("name_2.jpg" ...), so a picture
// never becomes a new revision of another photo; a cloud file of the same size, capture
// time and device is this picture already up, and the job ends without an upload.
//
// Every function takes the module mutex. While no engine exists each one but Start and
// Stop returns CCD_ERROR_NOT_INIT; Start returns CCD_ERROR_ALREADY_INIT while one exists.
// The module and the dispatcher share the engine: Stop drops the module's reference at
// once, and the engine goes when its dispatcher has left its loop (SyncUp_WaitDestroyed
// waits for that, and for the thread's end). Thread-safe.
#ifndef ZQE_SYNC_UP_HPP
#define ZQE_SYNC_UP_HPP

#include <cstdint>
#include <string>

#include "ccdi_rpc.pb.h"

// Creates and starts the engine for the user (database opened, dispatcher spawned); on
// failure it stays absent and the start's code is returned.
int SyncUp_Start(uint64_t userId);
// Stops the engine and forgets it; with `clearUserData` every job, its private copy and
// the database file are deleted before this returns. 0, the first error of the stop, or
// CCD_ERROR_NOT_INIT when no engine exists.
int SyncUp_Stop(bool clearUserData);
// Wakes the dispatcher; with `connected` (the sync-once request) the next pass uploads
// even without the notification-service connection.
int SyncUp_NotifyConnectionChange(bool connected);
// Queues one file (makeCopy: a private copy is uploaded) for the cloud path `cpath` of
// dataset `datasetId`, as feature `feature`, and wakes the dispatcher. Times in seconds.
int SyncUp_AddJob(const std::string& opath, bool makeCopy, uint64_t ctime, uint64_t mtime, uint64_t datasetId,
                  const std::string& cpath, uint64_t feature);
int SyncUp_RemoveJobsByDataset(uint64_t datasetId);
// Removes the dataset's jobs whose source path lies under the folder `sourcePathPrefix`
// (matched literally; "/photos" does not cover "/photos2/").
int SyncUp_RemoveJobsByDatasetSourcePathPrefix(uint64_t datasetId, const std::string& sourcePathPrefix);
// The sync-up state of a path of a dataset (empty path: the whole dataset): IN_SYNC when
// no job is queued there, OUT_OF_SYNC when one failed, else SYNCING. CCD_ERROR_NOT_SIGNED_IN
// for another user than the engine's.
int SyncUp_QueryStatus(uint64_t userId, uint64_t datasetId, const std::string& path,
                       ccd::FeatureSyncStateSummary* summary);
// The same state in the dataset form (status only).
int SyncUp_QueryStatus(uint64_t userId, uint64_t datasetId, const std::string& path,
                       ccd::DatasetSyncStateSummary* summary);
// The state of the Photrail upload feature (status, pending_files, failed_files);
// CCD_ERROR_NOT_FOUND for any other feature, CCD_ERROR_NOT_SIGNED_IN for another user.
int SyncUp_QueryStatus(uint64_t userId, ccd::SyncFeature_t feature, ccd::FeatureSyncStateSummary* summary);
// Waits up to `timeoutMs` until no engine (a stopped one included) exists and every
// dispatcher thread has ended (joined); true when so.
bool SyncUp_WaitDestroyed(int timeoutMs);

#endif
