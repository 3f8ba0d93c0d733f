// The sync-feature registry: the only client of the folder sync engine's configuration
// manager and the owner of its thread pools. Each function returns 0 or a negative code.
// Thread-safe.
#ifndef ZQE_SYNC_FEATURE_MGR_HPP
#define ZQE_SYNC_FEATURE_MGR_HPP

#include <cstdint>

// Creates the registry and its configuration manager.
int SyncFeatureMgr_Start();
// Removes every remaining configuration, shuts the thread pools down and deletes the
// manager.
int SyncFeatureMgr_Stop();
// Removes all of a user's configurations.
int SyncFeatureMgr_RemoveByUser(uint64_t userId);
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
