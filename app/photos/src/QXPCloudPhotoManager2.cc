// The cloud photo library: the instance, the database and the queries.
#include "photos/QXPCloudPhotoManager2.h"

std::shared_ptr<QXPCloudPhotoManager2> QXPCloudPhotoManager2::sharedInstance() {
    static std::mutex mutex;
    static std::shared_ptr<QXPCloudPhotoManager2> instance;
    std::lock_guard lock(mutex);
    if (!instance) instance = create(defaultLinks());
    return instance;
}

std::shared_ptr<QXPCloudPhotoManager2> QXPCloudPhotoManager2::create(QXPCloudPhotoLinks links) {
    return std::make_shared<QXPCloudPhotoManager2>(Private{}, std::move(links));
}

QXPCloudPhotoLinks QXPCloudPhotoManager2::defaultLinks() { return {}; }

QXPCloudPhotoManager2::QXPCloudPhotoManager2(Private, QXPCloudPhotoLinks links) : links_(std::move(links)) {}

QXPCloudPhotoManager2::~QXPCloudPhotoManager2() = default;

std::string QXPCloudPhotoManager2::databaePath() { return links_.databasePath; }

QXPSQLiteQueue& QXPCloudPhotoManager2::queue() {
    std::lock_guard lock(pathMutex_);
    if (!queue_) queue_ = std::make_unique<QXPSQLiteQueue>(links_.databasePath);
    return *queue_;
}

void QXPCloudPhotoManager2::creatPhotoAlbumTableIfNotExist() {}
void QXPCloudPhotoManager2::creatPhotoTableIfNotExist() {}

std::optional<std::vector<QXPAlbumPtr>>
QXPCloudPhotoManager2::getAlbumsWithCondition_withArgumentsInArray_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
    const std::optional<std::string>&, const std::optional<QXPSQLValues>&, bool, bool, bool) {
    return std::nullopt;
}
std::optional<std::vector<QXPAlbumPtr>> QXPCloudPhotoManager2::getAllAlbumsIsContainPhotos_isOfflineOnly(bool, bool) {
    return std::nullopt;
}
QXPAlbumPtr QXPCloudPhotoManager2::getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
    const std::string&, bool, bool, bool) {
    return nullptr;
}
QXPAlbumPtr QXPCloudPhotoManager2::getPhotoLibrayIsOfflineOnly(bool) { return nullptr; }
std::optional<std::vector<QXPPhotoPtr>> QXPCloudPhotoManager2::getPhotosWithConditions_withArgumentsInArray_orderBy(
    const std::optional<std::string>&, const std::optional<QXPSQLValues>&, const std::optional<std::string>&) {
    return std::nullopt;
}
void QXPCloudPhotoManager2::getPhotosWithConditions_withArgumentsInArray_orderBy_usingBlock(
    const std::optional<std::string>&, const std::optional<QXPSQLValues>&, const std::optional<std::string>&,
    const PhotoBatchBlock&) {}
std::optional<std::vector<QXPPhotoPtr>> QXPCloudPhotoManager2::getAllPhotosIsOfflineOnly(bool) { return std::nullopt; }
void QXPCloudPhotoManager2::getAllPhotosIsOfflineOnly_usingBlock(bool, const PhotoBatchBlock&) {}
std::optional<std::vector<QXPPhotoPtr>> QXPCloudPhotoManager2::getDownloadingPhotos() { return std::nullopt; }
int QXPCloudPhotoManager2::getQXPhotoDownloadStatusFromQXDownloadItemStatus(int) { return 0; }
std::shared_ptr<QDDownloadManager> QXPCloudPhotoManager2::downloadManager() const {
    return links_.downloadManager ? links_.downloadManager() : nullptr;
}
std::optional<std::vector<QXPPhotoPtr>> QXPCloudPhotoManager2::readPhotos(const std::string&, const QXPSQLValues&,
                                                                          const std::optional<std::string>&) {
    return std::nullopt;
}
