// The cloud photo library's refresh from the daemon, its refresh times and notifications.
#include "photos/QXPCloudPhotoManager2.h"

void QXPCloudPhotoManager2::start() {}
void QXPCloudPhotoManager2::refreshMetadata() {}
void QXPCloudPhotoManager2::runRefreshMetadataThread() {}
void QXPCloudPhotoManager2::updateMetadata() {}
bool QXPCloudPhotoManager2::updateAlbums_toDB_hasUpdated(const std::vector<QXMediaRecordPtr>&, QXPSQLiteDatabase&,
                                                         bool*) {
    return false;
}
bool QXPCloudPhotoManager2::updatePhotos_toDB_hasUpdated(const std::vector<QXMediaRecordPtr>&, QXPSQLiteDatabase&,
                                                         bool*) {
    return false;
}
double QXPCloudPhotoManager2::getUpdateTimeForSyncFeature(int) { return 0; }
void QXPCloudPhotoManager2::setUpdateTime_forSyncFeature(double, int) {}
void QXPCloudPhotoManager2::updateRefreshTimeForFeature(int) {}
bool QXPCloudPhotoManager2::hasUpdateSince_forSyncFeature(double, int) { return false; }
void QXPCloudPhotoManager2::postRefreshStartForFeature(int) {}
void QXPCloudPhotoManager2::postRefreshcompleteForFeature(int) {}
void QXPCloudPhotoManager2::resetAllData() {}
void QXPCloudPhotoManager2::handleCCDRefreshStart(const NSNotification&) {}
void QXPCloudPhotoManager2::handleCCDRefreshComplete(const NSNotification&) {}
void QXPCloudPhotoManager2::handleCCDSetupComplete(const NSNotification&) {}
void QXPCloudPhotoManager2::handleStorageNodeChange(const NSNotification&) {}
bool QXPCloudPhotoManager2::isRefreshRunning() { return false; }
void QXPCloudPhotoManager2::registerObservers() {}
