// What the document engines (the request queue, its executor and document sync-down)
// ask of the rest of the daemon: the notification-service connection state, this
// device's id, the signed-in user, the user's document sync switch, a cached dataset's
// name and the folder that documents are brought down into. The defaults read the
// daemon core (the cache under its lock, taken and released inside each call); tests
// install their own.
//
// Thread safety: the services pointer is set before the engines start; each member may
// be called from any thread at once. No caller holds the request queue's mutex while it
// calls a member that takes the cache lock.
#ifndef ZQE_DOC_SERVICES_HPP
#define ZQE_DOC_SERVICES_HPP

#include <cstdint>
#include <string>

class DocServices {
public:
    virtual ~DocServices() = default;
    // True while the notification-service connection is logged in (ANSConn_IsConnected).
    virtual bool isAnsConnected();
    // This device's id: 0, or CCD_ERROR_NOT_INIT when the device credentials are not
    // loaded.
    virtual int getDeviceId(uint64_t& deviceId);
    // The user in player slot 0: 0, CCD_ERROR_NO_USER when none, or the cache lock's code.
    virtual int getSignedInUser(uint64_t& userId);
    // The user's `enable_clouddoc_sync` (default true): 0, CCD_ERROR_NO_USER when the
    // user is not in the cache, or the cache lock's code.
    virtual int getCloudDocSyncEnabled(uint64_t userId, bool& enabled);
    // The name of the user's cached dataset: 0, CCD_ERROR_NO_USER (user id 0 or not in
    // the cache), CCD_ERROR_NOT_FOUND (no such dataset) or the cache lock's code.
    virtual int getDatasetName(uint64_t userId, uint64_t datasetId, std::string& name);
    // The folder (ending in "/") that the user's documents are brought down into:
    // "<storage root>/cache/users/<16 hex digits>/clouddoc/"; empty when the path does
    // not fit.
    virtual std::string documentsFolder(uint64_t userId);
};

// Installs the services (not owned; must outlive the engines); null restores the
// defaults.
void Doc_SetServices(DocServices* services);
// The installed services, or the defaults.
DocServices& Doc_Services();

#endif
