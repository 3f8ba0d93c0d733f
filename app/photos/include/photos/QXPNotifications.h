// The photo layer's notification names and the keys of their userInfo. Posted on the
// default centre with no sender; observers run on the posting thread.
//
// Each group belongs to one part of the photo layer; add names only inside your own.
#ifndef ZQE_APP_PHOTOS_QXPNOTIFICATIONS_H
#define ZQE_APP_PHOTOS_QXPNOTIFICATIONS_H

// --- cloud photo library refresh ---
// A refresh of a sync feature began: {QXPFieldSyncFeature, and for feature 40
// QXPFieldFailedFiles and QXPFieldPendingFiles; QXPFieldRefreshTime when relayed with one}.
#define QXPNotificationRefreshStart "QXPNotificationRefreshStart"
// A refresh ended: {QXPFieldSyncFeature, QXPFieldRefreshTime (single-precision seconds since
// 1970), and for feature 40 QXPFieldFailedFiles and QXPFieldPendingFiles}.
#define QXPNotificationRefreshComplete "QXPNotificationRefreshComplete"
#define QXPFieldRefreshTime "QXPFieldRefreshTime"
#define QXPFieldSyncFeature "QXPFieldSyncFeature"
// The uploader's counts, under the daemon's own key names (the second one's spelling is
// the daemon's and is kept so the screens find it).
#define QXPFieldFailedFiles "failed_files"
#define QXPFieldPendingFiles "pendinf_files"

// The sync features the photo layer follows (the daemon's numbers).
inline constexpr int QXPSyncFeaturePhotoMetadata = 1;
inline constexpr int QXPSyncFeaturePhotrailUpload = 40;
inline constexpr int QXPSyncFeaturePhotrailDownloadLowRes = 60;
// --- end of cloud photo library refresh ---

// --- device library and camera-roll upload ---
// The device library changed (QXPAssetsManager); the library's own notice, when there is
// one, under QXPFieldLibraryNotification. Observers reload and read no payload.
#define QXPNotificationRefreshCameraRoll "QXPNotificationRefreshCameraRoll"
#define QXPFieldLibraryNotification "notification"
// The camera-roll uploader's counters changed; sent with the uploader as its object.
#define QXPNotificationUpdatePhotrailCount "QXPNotificationUpdatePhotrailCount"
// --- end of device library and camera-roll upload ---

#endif
