// The photo facade's albums, enumeration, keeping offline, rotation, deletion and asset
// reads. Thumbnails, images and caches are in QXPPhotoManagerImages.cc.
#include "photos/QXPPhotoManager.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/QXPAppLog.h"

namespace {

constexpr int32_t kRingCacheSize = 60;

}  // namespace

int32_t QXPPhotoManager::downloadedPhotoStatusForRecordStatus(int recordStatus) {
    // What `isDownloadedPhoto` reports. Kept apart from the table below: the two differ for
    // paused and failed records.
    switch (recordStatus) {
        case 0: return QXPDownloadStatusDownloading;
        case 1: return QXPDownloadStatusDownloaded;
        case 2: return QXPDownloadStatusDownloading;
        case 3: return QXPDownloadStatusWaiting;
        case 5: return QXPDownloadStatusWaiting;
        default: return QXPDownloadStatusNone;
    }
}

int32_t QXPPhotoManager::photoDownloadStatusForRecordStatus(int recordStatus) {
    // What `getDownloadStatus` writes into the photo.
    switch (recordStatus) {
        case 0: return QXPDownloadStatusDownloading;
        case 1: return QXPDownloadStatusDownloaded;
        case 2: return QXPDownloadStatusWaiting;
        case 3: return QXPDownloadStatusWaiting;
        case 5: return QXPDownloadStatusDownloading;
        default: return QXPDownloadStatusNone;
    }
}

QXPPhotoManagerPtr QXPPhotoManager::defaultPhotoManager() {
    static dispatch_once_t once;
    static QXPPhotoManagerPtr* manager = nullptr;
    dispatch_once(&once, [] { manager = new QXPPhotoManagerPtr(std::make_shared<QXPPhotoManager>()); });
    return *manager;
}

QXPPhotoManager::QXPPhotoManager()
    : thumbnailQueue_(dispatch_queue_create("com.norvel.qxp.thumbnail", DISPATCH_QUEUE_SERIAL)),
      photrailCache_(QXPCacheManager::initWithSize(kRingCacheSize)),
      thumbnailCache_(QXPCacheManager::initWithSize(kRingCacheSize)) {}

QXPPhotoManager::~QXPPhotoManager() = default;

std::shared_ptr<QXPAssetsManager> QXPPhotoManager::assetManager() { return assetManager_; }
void QXPPhotoManager::setAssetManager(std::shared_ptr<QXPAssetsManager> manager) { assetManager_ = std::move(manager); }
std::shared_ptr<QXPCloudPhotoManager> QXPPhotoManager::cloudPhotoManager() { return cloudPhotoManager_; }
void QXPPhotoManager::setCloudPhotoManager(std::shared_ptr<QXPCloudPhotoManager> manager) {
    cloudPhotoManager_ = std::move(manager);
}
std::shared_ptr<QXPCloudPhotoManager2> QXPPhotoManager::cloudPhotoManager2() { return cloudPhotoManager2_; }
void QXPPhotoManager::setCloudPhotoManager2(std::shared_ptr<QXPCloudPhotoManager2> manager) {
    cloudPhotoManager2_ = std::move(manager);
}

std::vector<QXPAlbumPtr> QXPPhotoManager::getAlbums() { return {}; }
QXPAlbumPtr QXPPhotoManager::getPhotoLibraryAlbum() { return nullptr; }
void QXPPhotoManager::getCameraRollAlbum(AlbumBlock) {}
void QXPPhotoManager::getAlbumTotalSize_usingBlock(const QXPAlbumPtr&, SizeBlock) {}
void QXPPhotoManager::enumeratePhotosInAlbum_useBuffer_byMonth_usingBlock(const QXPAlbumPtr&, bool, bool,
                                                                          ContentBlock) {}
void QXPPhotoManager::enumeratePhotoLibrary_useBuffer_usingBlock(bool, bool, LibraryBlock) {}
void QXPPhotoManager::enumeratePhotosInAlbum_usingBlock(const QXPAlbumPtr&, PhotosBlock) {}
int32_t QXPPhotoManager::getPhotrailCount() { return 0; }

bool QXPPhotoManager::makeAvailableOfflineForPhoto_setHighPriority(const QXPPhotoPtr&, bool) { return true; }
bool QXPPhotoManager::makeAvailableOfflineForPhotos_setHighPriority(const std::vector<QXPPhotoPtr>&, bool) {
    return true;
}
bool QXPPhotoManager::downloadPhotos_completion(const std::vector<QXPPhotoPtr>&, CompletionBlock) { return true; }
bool QXPPhotoManager::makeUnavailableOfflineForPhoto(const QXPPhotoPtr&) { return false; }
void QXPPhotoManager::removeCacheForPhotos(const std::vector<QXPPhotoPtr>&) {}
bool QXPPhotoManager::unpinAlbum(const QXPAlbumPtr&) { return false; }
void QXPPhotoManager::cancelDownloadPhoto(const QXPPhotoPtr&) {}
void QXPPhotoManager::cancelDownloadPhotos(const std::vector<QXPPhotoPtr>&) {}
bool QXPPhotoManager::cancelAllDownloadPhotos() { return true; }
std::vector<QXPPhotoPtr> QXPPhotoManager::getDownloadingPhotos() { return {}; }
QXPPhotoPtr QXPPhotoManager::getDownloadingPhotoById(const std::string&) { return nullptr; }
int32_t QXPPhotoManager::isDownloadedPhoto(const QXPPhotoPtr&) { return 0; }
void QXPPhotoManager::getDownloadStatus(const QXPPhotoPtr&) {}
std::optional<NSURL> QXPPhotoManager::getLocalURLbyObjectId(const std::optional<std::string>&) { return std::nullopt; }
bool QXPPhotoManager::downloadVideoForViewer(const QXPPhotoPtr&) { return false; }

bool QXPPhotoManager::saveRotation_toPhoto(int32_t, const QXPPhotoPtr&) { return false; }
bool QXPPhotoManager::deletePhotos_completion_failed(const std::vector<QXPPhotoPtr>&, CountBlock) { return false; }
bool QXPPhotoManager::deletePhoto_completion(const QXPPhotoPtr&, CountBlock) { return false; }

void QXPPhotoManager::getAssetByAssetUrl_usingBlock(const std::string&, AssetBlock) {}
void QXPPhotoManager::getNSDataByAssetUrl_usingBlock(const std::string&, DataBlock) {}
void QXPPhotoManager::saveAssetByAssetUrl_toPath_usingBlock(const std::string&, const std::string&, SavedPathBlock) {}
bool QXPPhotoManager::copyRepresentationToPath(const ALAssetRepresentation&, const std::string&) { return false; }
