// Document sync-down of the signed-in user, over the storage root's "dtarnwell" folder.
// Each function returns 0 or a negative code. Thread-safe.
#ifndef ZQE_DOC_SYNC_DOWN_HPP
#define ZQE_DOC_SYNC_DOWN_HPP

#include <cstdint>

int DocSyncDown_Start(uint64_t userId);
// Queues the document dataset for a change-list check (ignored while not running).
void DocSyncDown_NotifyDatasetContentChange(uint64_t datasetId, int flags);
// Stops it; CCD_ERROR_NOT_INIT when it never started.
int DocSyncDown_Stop(bool wait);

#endif
