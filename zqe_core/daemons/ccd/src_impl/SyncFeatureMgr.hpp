// The sync-feature registry: the only client of the folder sync engine's configuration
// manager and the owner of its thread pools. Each function returns 0 or a negative code.
// Thread-safe.
#ifndef ZQE_SYNC_FEATURE_MGR_HPP
#define ZQE_SYNC_FEATURE_MGR_HPP

#include <cstdint>
#include <string>

#include "ccdi_rpc.pb.h"
#include "sync_config.h"
#include "vplex_sync_agent_notifier.pb.h"

// Creates the registry and its configuration manager.
int SyncFeatureMgr_Start();
// Removes every remaining configuration, shuts the thread pools down and deletes the
// manager.
int SyncFeatureMgr_Stop();
// Registers the sync configuration of (user, dataset, feature) over `localDir` and the
// dataset's `serverDir` in the storage category ("metadata", "notes"), or makes it anew
// when its parameters changed; one with the same parameters stays as it is.
// `indexFeature`: the configuration downloads a media index.
int SyncFeatureMgr_Add(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature, const std::string& category,
                       SyncType type, const SyncPolicy& policy, const std::string& localDir,
                       const std::string& serverDir, bool indexFeature);
// Makes the configuration of (user, dataset, feature) active or inactive.
int SyncFeatureMgr_SetActive(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature, bool active);
// Removes the configuration of (user, feature) or of (user, dataset, feature);
// CCD_ERROR_NOT_FOUND when there is none.
int SyncFeatureMgr_Remove(uint64_t userId, ccd::SyncFeature_t feature);
int SyncFeatureMgr_Remove(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature);
// Removes all of a user's configurations.
int SyncFeatureMgr_RemoveByUser(uint64_t userId);
// Stores the state of the configuration of (user, feature) in *state;
// CCD_ERROR_NOT_FOUND when there is none.
int SyncFeatureMgr_GetStatus(uint64_t userId, ccd::SyncFeature_t feature, ccd::FeatureSyncStateType_t* state);
// The local path and modification time of a component of the user's dataset (by id,
// revision and dataset-relative path); CCD_ERROR_NOT_FOUND when no configuration
// matches.
int SyncFeatureMgr_LookupAbsPath(uint64_t userId, uint64_t datasetId, uint64_t componentId, uint64_t revision,
                                 const std::string& datasetRelPath, std::string* absPath, uint64_t* localModifyTime);
// Routes a dataset-content notice to the configurations of that dataset.
void SyncFeatureMgr_ReportRemoteChange(const vplex::syncagent::notifier::DatasetContentUpdate& notice);
// Ask every configuration of the user (or every one) to check the server, or to rescan
// locally.
void SyncFeatureMgr_ReportPossibleRemoteChange(uint64_t userId);
void SyncFeatureMgr_ReportPossibleRemoteChangeAll();
void SyncFeatureMgr_ReportLocalChangeByUser(uint64_t userId);
// Passes a device's current availability to the configurations that use it as archive
// storage.
void SyncFeatureMgr_ReportDeviceAvailability(uint64_t deviceId);
// Not supported on this platform: CCD_ERROR_NOT_SUPPORTED at once.
int SyncFeatureMgr_BlockUntilSyncDone(uint64_t userId);

#endif
