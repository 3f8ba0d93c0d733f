// The sync-feature registry: the only client of the folder sync engine's configuration
// manager (sync_config_manager.h) and the owner of its two one-way thread pools. It
// keeps one configuration per (user, dataset, feature), turns their status changes into
// sync_feature_status_change events, starts a media-catalog refresh when a metadata
// file arrives, and answers status and path questions per feature.
//
// Each function returns 0 or a negative code; CCD_ERROR_NOT_FOUND (-14174) for a
// (user, dataset, feature) that has no configuration.
//
// Thread safety: every function may be called from any thread; one re-entrant module
// mutex is held for each whole call, also across the manager's calls (a removal joins
// the configuration's threads). The configurations' events arrive on the engine's
// threads and take no registry lock. Lock order: the cache lock, then the module mutex,
// then the manager's locks; no registry function takes the cache lock while it holds the
// module mutex (SyncFeatureMgr_Add asks for the session, the storage address and the
// archive state before it takes it).
#ifndef ZQE_SYNC_FEATURE_MGR_HPP
#define ZQE_SYNC_FEATURE_MGR_HPP

#include <cstdint>
#include <string>

#include "ccdi_rpc.pb.h"
#include "sync_config.h"
#include "vcs.h"
#include "vpl_time.h"
#include "vplex_sync_agent_notifier.pb.h"

// Creates the configuration manager. CCD_ERROR_ALREADY (-14164) when it exists; the
// creation's error otherwise.
int SyncFeatureMgr_Start();
// Removes every remaining configuration (with an error log: the users should have been
// removed first), shuts the thread pools down (waiting for their threads) and deletes
// the manager. 0.
int SyncFeatureMgr_Stop();
// Registers the configuration of (user, dataset, feature): with the same type, folders
// and limits as the registered one nothing changes (0); with any of them different the
// old configuration is removed first. One-way configurations get the shared upload or
// download pool as the pool settings say. `enableNow` 1 enables it at once (its failure
// is returned, the entry stays). Errors: the session's or the storage address's code
// (nothing changed), CCD_ERROR_SYNC_CONFIG_ADD (-14020) when the engine refused it (no
// entry), CCD_ERROR_NOT_INIT before SyncFeatureMgr_Start.
int SyncFeatureMgr_Add(uint64_t userId, uint64_t datasetId, const VcsCategory& category, ccd::SyncFeature_t feature,
                       int enableNow, SyncType type, const SyncPolicy& policy, const std::string& localDir,
                       const std::string& serverDir, uint64_t maxStorage, uint64_t maxFiles);
// Enables (active) or disables the configuration of (user, dataset, feature) and
// returns what the engine answered.
int SyncFeatureMgr_SetActive(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature, bool active);
// Removes the first configuration of (user, feature) or of (user, dataset, feature),
// joining its threads; the removal's code.
int SyncFeatureMgr_Remove(uint64_t userId, ccd::SyncFeature_t feature);
int SyncFeatureMgr_Remove(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature);
// Removes all of a user's configurations (0 when there were none) / every one: the last
// non-zero removal code, or 0.
int SyncFeatureMgr_RemoveByUser(uint64_t userId);
int SyncFeatureMgr_RemoveAll();
// Stores the state of the first configuration of (user, feature) in *state
// (SyncFeatureMgr_FeatureState of its status); when the configuration cannot answer,
// CCD_FEATURE_STATE_OUT_OF_SYNC and its code.
int SyncFeatureMgr_GetStatus(uint64_t userId, ccd::SyncFeature_t feature, ccd::FeatureSyncStateType_t* state);
// The configuration's record of a synced path: 0 with the component id, revision and
// the engine's third flag (isOnQxs of sync_config.h), or the configuration's code
// (CCD_ERROR_NOT_SUPPORTED for upload configurations, which keep no such record).
int SyncFeatureMgr_LookupComponentByPath(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature,
                                         const std::string& path, uint64_t& compId, uint64_t& revision, bool& isDir);
// The local file of (component id, revision), asked of the first configuration of
// (user, dataset), in registration order, whose feature's folder prefix begins
// `componentPath` ("playlists/", "ph/i/", "ph/t/", "mu/i/", "mu/t/", "vi/i/", "vi/t/";
// notes: any path).
int SyncFeatureMgr_LookupAbsPath(uint64_t userId, uint64_t datasetId, uint64_t compId, uint64_t revision,
                                 const std::string& componentPath, std::string& absPath, uint64_t& localMtime);
// Hands a dataset-content notice to the manager unchanged.
void SyncFeatureMgr_ReportRemoteChange(const vplex::syncagent::notifier::DatasetContentUpdate& notice);
// Asks every configuration of the user (or every one) to check the server, or to rescan
// locally.
void SyncFeatureMgr_ReportPossibleRemoteChange(uint64_t userId);
void SyncFeatureMgr_ReportPossibleRemoteChangeAll();
void SyncFeatureMgr_ReportLocalChangeByUser(uint64_t userId);
// With mediaMetadataSyncDownloadFromArchiveDevice set and `deviceId` the user's media
// server (one that serves virtual sync), tells its media-metadata download
// configurations whether it is online now. Takes the cache lock for reading first.
void SyncFeatureMgr_ReportDeviceAvailability(uint64_t deviceId);
// Looks `relPath` up in the sync history of the configuration of (user, dataset,
// feature): 0 with its component id, revision and whether its content is in the cloud
// storage; CCD_ERROR_NOT_FOUND when no such configuration is registered; the
// configuration's code for a folder or a path without history.
int SyncFeatureMgr_LookupComponentByPath(uint64_t userId, uint64_t datasetId, ccd::SyncFeature_t feature,
                                         const std::string& relPath, uint64_t& compId, uint64_t& revision,
                                         bool& isInCloud);
// Not supported on this platform: CCD_ERROR_NOT_SUPPORTED at once.
int SyncFeatureMgr_BlockUntilSyncDone(uint64_t userId);

// The app-visible state of a configuration status: OUT_OF_SYNC with an error, else
// IN_SYNC while nothing is in progress (status below SYNCING), else SYNCING.
ccd::FeatureSyncStateType_t SyncFeatureMgr_FeatureState(SyncConfigStatus status, bool hasError);

// What the registry asks of the daemon core for a registration: the user's session for
// directory-service calls, the storage service's address, this device's id. The
// defaults ask the cache and the CCDI operations; tests install their own (not owned;
// set while no registration runs; null restores the defaults).
class SyncFeatureServices {
public:
    virtual ~SyncFeatureServices() = default;
    // 0 with the session handle and the raw service ticket, or a negative code.
    virtual int getSession(uint64_t userId, uint64_t& sessionHandle, std::string& serviceTicket);
    // 0 with the storage service's URL prefix ("https://host:port"), or a negative code.
    virtual int getStorageUrlPrefix(uint64_t userId, std::string& urlPrefix);
    // This device's id (0 while the device credentials are not loaded).
    virtual uint64_t getDeviceId();
};
void SyncFeatureMgr_SetServices(SyncFeatureServices* services);

// Waits up to `timeout` for every catalog-refresh thread to end; true when none runs.
bool SyncFeatureMgr_WaitCatalogRefreshIdle(VPLTime_t timeout);

#endif
