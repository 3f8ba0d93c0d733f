// The sync-up engine (local folders into datasets), as the daemon core drives it. One per
// signed-in user, over the storage root's "su" folder. Each function returns 0 or a
// negative code; CCD_ERROR_NOT_INIT when the engine is not running. Thread-safe.
#ifndef ZQE_SYNC_UP_HPP
#define ZQE_SYNC_UP_HPP

#include <cstdint>
#include <string>

int SyncUp_Start(uint64_t userId);
int SyncUp_Stop(bool clearUserData);
// Tells the engine that the connection came up.
int SyncUp_NotifyConnectionChange(bool connected);
int SyncUp_RemoveJobsByDataset(uint64_t datasetId);
int SyncUp_RemoveJobsByDatasetSourcePathPrefix(uint64_t datasetId, const std::string& sourcePathPrefix);

#endif
