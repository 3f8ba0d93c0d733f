// The CCDI operations: the daemon's interface to the app, called by the app's command
// bridge as plain functions on its own threads, several at once. Each takes a request
// message, fills a response message (partly, on failure) and returns 0 or a negative
// code; every call logs its request and its response (secrets masked).
//
// This header has the system, event, HTTP-information, sign-in, sign-out and device
// operations, the software-update operations and the media catalog query. Thread-safe: each operation takes the locks of the modules it calls and
// never holds the cache lock across a call to a cloud service.
#ifndef ZQE_CCDI_HPP
#define ZQE_CCDI_HPP

#include <cstdint>
#include <string>

#include "ccdi_rpc.pb.h"

int CCDIEventsCreateQueue(const ccd::EventsCreateQueueInput& request, ccd::EventsCreateQueueOutput& response);
int CCDIEventsDestroyQueue(const ccd::EventsDestroyQueueInput& request);
int CCDIEventsDequeue(const ccd::EventsDequeueInput& request, ccd::EventsDequeueOutput& response);

int CCDIGetSystemState(const ccd::GetSystemStateInput& request, ccd::GetSystemStateOutput& response);
// Applies each requested change; returns the power-mode recompute's code when one was
// needed, else the number of failed changes when more than one was requested and one
// failed, else the lone change's code (or 0). Per-change codes go to the response.
int CCDIUpdateSystemState(const ccd::UpdateSystemStateInput& request, ccd::UpdateSystemStateOutput& response);
// Acts on foreground_mode only; on coming to the foreground re-reads the family's shared
// credentials and signs in or out accordingly.
int CCDIUpdateAppState(const ccd::UpdateAppStateInput& request, ccd::UpdateAppStateOutput& response);
int CCDIGetLocalHttpInfo(const ccd::GetLocalHttpInfoInput& request, ccd::GetLocalHttpInfoOutput& response);
int CCDIGetInfraHttpInfo(const ccd::GetInfraHttpInfoInput& request, ccd::GetInfraHttpInfoOutput& response);

int CCDILogin(const ccd::LoginInput& request, ccd::LoginOutput& response);
int CCDILogout(const ccd::LogoutInput& request);
int CCDILinkDevice(const ccd::LinkDeviceInput& request);
// A device_id of another device unlinks it; none or this device's id signs the user out
// and unlinks this device.
int CCDIUnlinkDevice(const ccd::UnlinkDeviceInput& request);
int CCDIListLinkedDevices(const ccd::ListLinkedDevicesInput& request, ccd::ListLinkedDevicesOutput& response);
int CCDIRemoteWakeup(const ccd::RemoteWakeupInput& request);

// The operations on datasets, subscriptions and storage, the sync state and the sync
// settings (same rules).
//
// Datasets, subscriptions and storage. Listings refresh the part of the cache they show
// first unless the request says only_use_cache; a refresh failure ends them with its
// code. CCD_ERROR_NOT_SIGNED_IN when the user is not (or no longer) signed in.
int CCDIListOwnedDatasets(const ccd::ListOwnedDatasetsInput& request, ccd::ListOwnedDatasetsOutput& response);
// CCD_ERROR_PARAMETER for an unknown subscription type (no service called),
// CCD_ERROR_DATASET_NOT_FOUND for a dataset the user does not have, else the
// directory service's code; on success the subscriptions are marked stale.
int CCDIAddSyncSubscription(const ccd::AddSyncSubscriptionInput& request);
int CCDIDeleteSyncSubscriptions(const ccd::DeleteSyncSubscriptionsInput& request);
// Every cached subscription goes to `subscriptions`; those whose dataset is cached also
// to `subs` with the dataset's record.
int CCDIListSyncSubscriptions(const ccd::ListSyncSubscriptionsInput& request, ccd::ListSyncSubscriptionsOutput& response);
int CCDIListUserStorage(const ccd::ListUserStorageInput& request, ccd::ListUserStorageOutput& response);
// CCD_ERROR_NOT_SUPPORTED whenever get_infra_storage_quota is present (no quota here).
int CCDIGetPersonalCloudState(const ccd::GetPersonalCloudStateInput& request,
                              ccd::GetPersonalCloudStateOutput& response);
// Refreshes everything (a failure only logged), asks every sync configuration to look
// for remote changes, then returns what the wait for sync completion answers
// (CCD_ERROR_NOT_SUPPORTED on this platform).
int CCDIOwnershipSync(const ccd::NoParamRequest& request);
// Prompts the signed-in user's sync modules to run now. CCD_ERROR_NOT_FOREGROUND_APP,
// nothing prompted, when app_id is not the foreground app.
int CCDISyncOnce(const ccd::SyncOnceInput& request, ccd::SyncOnceOutput& response);

// The signed-in user's sync state: each flag of the request adds its item. Fails only
// in its preparation (refresh, lock, user gone); item failures are reported inside the
// response. The whole answer is read under one read hold of the cache lock.
int CCDIGetSyncState(const ccd::GetSyncStateInput& request, ccd::GetSyncStateOutput& response);

// Applies each change the request carries, in a fixed order, each reporting its code in
// its error field; the stored ones under one write hold, then persisted. Result: the
// number of failed changes (positive) when more than one was processed and one failed,
// else the lone change's code (0 when several succeeded or none was present); a
// power-mode recompute's code replaces that value. Failures to resolve the user or copy
// the session end it with that code and no error field set.
int CCDIUpdateSyncSettings(const ccd::UpdateSyncSettingsInput& request, ccd::UpdateSyncSettingsOutput& response);
// For tests: a function CCDIUpdateSyncSettings calls after its directory-service calls
// and before it takes the write hold (null: none), to change the cache in between.
void CCDI_SetSyncSettingsBeforeWriteHookForTest(void (*hook)());

// ----- Software update (sw_update.hpp does the work; its codes pass through) ------------
// On failure no response field is set.
int CCDISWUpdateCheck(const ccd::SWUpdateCheckInput& request, ccd::SWUpdateCheckOutput& response);
int CCDISWUpdateBeginDownload(const ccd::SWUpdateBeginDownloadInput& request,
                              ccd::SWUpdateBeginDownloadOutput& response);
int CCDISWUpdateGetDownloadProgress(const ccd::SWUpdateGetDownloadProgressInput& request,
                                    ccd::SWUpdateGetDownloadProgressOutput& response);
int CCDISWUpdateEndDownload(const ccd::SWUpdateEndDownloadInput& request);
int CCDISWUpdateSetCcdVersion(const ccd::SWUpdateSetCcdVersionInput& request);

// ----- Media catalog query ----------------------------------------------------------------
// The catalog's answer (mca.hpp) for the request, each element of a music-track, photo or
// video listing given its content URL (`url`) and each element of a music-album, photo,
// photo-album or video listing with a thumbnail extension its `thumbnail_url`, on the
// local HTTP service's port. Returns the catalog's code (its failure: no URLs), or the
// system-state query's failure; an element whose URL cannot be formed is logged and left
// without it. REQUIRES: no cache lock.
int CCDIMCAQueryMetadataObjects(const ccd::MCAQueryMetadataObjectsInput& request,
                                ccd::MCAQueryMetadataObjectsOutput& response);

enum class McaUrlKind { Content, Thumbnail };
// "http://127.0.0.1:<port>/mm/<deviceId %016llx>/<c|t>/<objectId in URL-safe base64 with
// padding>" and, when `suffix` is not empty, "/" + suffix, into `out`. 0, or the base64
// encoder's code with `out` untouched. Thread-safe.
int getUrl(uint64_t deviceId, const std::string& objectId, uint16_t port, McaUrlKind kind, const std::string& suffix,
           std::string& out);

#endif
