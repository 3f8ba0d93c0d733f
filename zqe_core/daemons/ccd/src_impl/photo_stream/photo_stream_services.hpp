// What the photo-stream modules (the Photrail watcher, sync-up, sync-down) ask of the
// rest of the daemon that the daemon core does not offer as a function yet: whether the
// notification-service connection is up, this device's id, a dataset's name and the
// user's photo-stream download folders from the cache. The default services read the
// cache (cache lock for read, taken and released inside each call) and the device
// identity; tests install their own.
//
// Thread safety: the services pointer is set before the modules start; each member may
// be called from any thread at once, with no module mutex of the caller held by the
// cache reads (the engines call them without their own locks).
#ifndef ZQE_PHOTO_STREAM_SERVICES_HPP
#define ZQE_PHOTO_STREAM_SERVICES_HPP

#include <cstdint>
#include <string>

#include "ccd_types.pb.h"

// Download folder kinds of getDownloadDir.
#define PHOTRAIL_DOWNLOAD_FULL_RES 0
#define PHOTRAIL_DOWNLOAD_LOW_RES 1

// The name of the user's photo-stream dataset.
inline constexpr const char* PHOTRAIL_DATASET_NAME = "Photrail";

class PhotoStreamServices {
public:
    virtual ~PhotoStreamServices() = default;
    // Whether the signed-in user's notification-service connection is up. The default
    // asks the connection module (ANSConn_IsConnected).
    virtual bool isAnsConnected();
    // This device's id; 0 or a negative code (the default: VirtualDevice_GetDeviceId,
    // CCD_ERROR_NOT_INIT when the device credentials are not loaded).
    virtual int getDeviceId(uint64_t& deviceId);
    // The name of the user's cached dataset `datasetId`: 0, CCD_ERROR_NO_USER (user not
    // in the cache), CCD_ERROR_NOT_FOUND (no such dataset) or the cache lock's code.
    virtual int getDatasetName(uint64_t userId, uint64_t datasetId, std::string& name);
    // The first record of the user's full-resolution (PHOTRAIL_DOWNLOAD_FULL_RES) or
    // low-resolution download folder list: 0, CCD_ERROR_NO_USER, CCD_ERROR_NOT_FOUND
    // (empty list, empty dir, unknown kind) or the cache lock's code.
    virtual int getDownloadDir(uint64_t userId, int kind, ccd::CameraRollDownloadDirSpecInternal& out);
    // Entries asked for per change-list page (500).
    virtual uint64_t changeListPageSize() { return 500; }
};

// Installs the services (not owned; must outlive the modules); null restores the
// defaults.
void PhotoStream_SetServices(PhotoStreamServices* services);
// The installed services, or the defaults.
PhotoStreamServices& PhotoStream_Services();

// Queues the app's sync-feature status event of one photo-stream feature (its state and
// job counts). Shared by the upload and download engines; callable from any thread.
void PhotoStream_PostFeatureStatus(int feature, int state, uint32_t pending, uint32_t failed);

#endif
