// The sync-up engine (local folders into datasets), as the daemon core drives it. One per
// signed-in user, over the storage root's "su" folder. Each function returns 0 or a
// negative code; CCD_ERROR_NOT_INIT when the engine is not running. Thread-safe.
#ifndef ZQE_SYNC_UP_HPP
#define ZQE_SYNC_UP_HPP

#include <cstdint>
#include <string>

#include "ccdi_rpc.pb.h"

int SyncUp_Start(uint64_t userId);
int SyncUp_Stop(bool clearUserData);
// Tells the engine that the connection came up.
int SyncUp_NotifyConnectionChange(bool connected);
int SyncUp_RemoveJobsByDataset(uint64_t datasetId);
int SyncUp_RemoveJobsByDatasetSourcePathPrefix(uint64_t datasetId, const std::string& sourcePathPrefix);
// The sync-up state of a path of a dataset, or of the Photrail upload of a feature
// (status, pending_files, failed_files).
int SyncUp_QueryStatus(uint64_t userId, uint64_t datasetId, const std::string& path,
                       ccd::DatasetSyncStateSummary* summary);
int SyncUp_QueryStatus(uint64_t userId, ccd::SyncFeature_t feature, ccd::FeatureSyncStateSummary* summary);

#endif
