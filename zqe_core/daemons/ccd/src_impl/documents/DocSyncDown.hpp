// Document sync-down of the signed-in user, over the document work directory (the
// storage root's "dtarnwell" folder, shared with the request queue). One engine at a
// time, with one dispatcher thread that reads each notified dataset's change
// list from its last-checked version, turns changed documents into jobs, downloads the
// latest revision of each into "tmp/sd_<job id>", moves it to the document's local path
// under the user's documents folder (DocServices::documentsFolder) and posts a
// `syncback_completion` event for the "Cloud Doc" dataset. Each pass also enables the
// document request queue for the user, which retries a request reset for a transient
// failure.
//
// Every function takes the module mutex; each returns 0 or a negative code. The module
// and the dispatcher share the engine: Stop drops the module's reference at once and
// the engine goes when its dispatcher has left its loop (DocSyncDown_WaitDestroyed
// waits for that, and for the thread's end). Thread-safe.
#ifndef ZQE_DOC_SYNC_DOWN_HPP
#define ZQE_DOC_SYNC_DOWN_HPP

#include <cstdint>

// Makes and starts the engine; CCD_ERROR_ALREADY_INIT while one exists (that one keeps
// running). On failure no engine is kept.
int DocSyncDown_Start(uint64_t userId);
// Stops the engine; with `purge` first deletes every job with its download and every
// last-checked version (the database file stays). CCD_ERROR_NOT_INIT when it never
// started.
int DocSyncDown_Stop(bool purge);
// Queues the dataset for a change-list read (at most once while it waits) and wakes the
// dispatcher; with `syncOnce` downloads run even without the notification-service
// connection. CCD_ERROR_NOT_INIT without an engine.
int DocSyncDown_NotifyDatasetContentChange(uint64_t datasetId, bool syncOnce);
// Waits up to `timeoutMs` until no engine (a stopped one included) exists and every
// dispatcher thread has ended (joined).
bool DocSyncDown_WaitDestroyed(int timeoutMs);

#endif
