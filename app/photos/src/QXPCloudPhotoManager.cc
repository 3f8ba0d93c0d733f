/*
 * Hands the cloud library's photos to callers, flat or grouped by month, either in one list or
 * batch by batch through a callback. The batched path goes through readPhotos to the library and
 * ends with an empty delivery. Both paths read the hide-online setting at the time of the call.
 * Photrail records come from the CCD manager instead and are wrapped as photos already downloaded,
 * while changes to a photo go to the store.
 */
#include "photos/QXPCloudPhotoManager.h"

#include "base/QXPAppLog.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"

std::shared_ptr<QXPCloudPhotoManager> QXPCloudPhotoManager::create() {
    return create(QXPCloudPhotoManager2::sharedInstance(), QXPDatabaseManager::defaultManager(),
                  QXCCDManager::sharedCCDManager());
}

std::shared_ptr<QXPCloudPhotoManager> QXPCloudPhotoManager::create(std::shared_ptr<QXPCloudPhotoManager2> library,
                                                                   std::shared_ptr<QXPDatabaseManager> store,
                                                                   std::shared_ptr<QXCCDManager> ccdManager) {
    return std::make_shared<QXPCloudPhotoManager>(std::move(library), std::move(store), std::move(ccdManager));
}

QXPCloudPhotoManager::QXPCloudPhotoManager(std::shared_ptr<QXPCloudPhotoManager2> library,
                                           std::shared_ptr<QXPDatabaseManager> store,
                                           std::shared_ptr<QXCCDManager> ccdManager)
    : library_(std::move(library)), store_(std::move(store)), ccdManager_(std::move(ccdManager)) {}

std::vector<QXPPhotoPtr> QXPCloudPhotoManager::reloadPhotos() {
    // No library and a database that cannot be opened both give an empty list, so a caller cannot
    // tell them from a library without photos.
    if (!library_) return {};
    return library_->getAllPhotosIsOfflineOnly(QXPSettingViewController::getHideOnlineContentValue())
        .value_or(std::vector<QXPPhotoPtr>{});
}

QXPPhotoLibrary QXPCloudPhotoManager::enumeratePhotoLibrary(bool byMonth) {
    auto photos = reloadPhotos();
    if (byMonth) return parsePhotoLibraryByMonth(photos);
    return photos;
}

void QXPCloudPhotoManager::readPhotos(const QXPPhotoBatchBlock& block) {
    if (!library_ || !block) return;
    library_->getAllPhotosIsOfflineOnly_usingBlock(
        QXPSettingViewController::getHideOnlineContentValue(),
        [&](const std::vector<QXPPhotoPtr>* batch, int position, bool* stop) {
            block(batch, static_cast<size_t>(position), stop);
        });
}

bool QXPCloudPhotoManager::enumeratePhotoLibrary_completion(bool byMonth, const QXPPhotoLibraryBlock& completion) {
    if (!completion) return false;
    readPhotos([&](const std::vector<QXPPhotoPtr>* batch, size_t, bool* stop) {
        // The library ends a read with a null batch; it becomes an empty list here, so completion
        // gets one last call with nothing in it and the stop flag already true.
        std::vector<QXPPhotoPtr> photos = batch ? *batch : std::vector<QXPPhotoPtr>{};
        if (byMonth) {
            // Grouping covers this batch alone: a month whose photos span two batches is delivered
            // in both, and the caller has to merge them.
            QXPPhotoMonths months = parsePhotoLibraryByMonth(photos);
            // The count is taken before the move below empties the map; the flat form passes 0
            // instead.
            const size_t count = months.size();
            completion(stop, count, QXPPhotoLibrary(std::move(months)));
        } else {
            completion(stop, 0, QXPPhotoLibrary(std::move(photos)));
        }
    });
    return true;
}

std::string QXPCloudPhotoManager::monthKey(const QXPPhoto& photo) {
    auto record = photo.qxPhoto();
    const unsigned long long dateTime = record ? record->dateTime : 0;
    // Dropping the last eight digits leaves year and month: 20240315123000 becomes "202403". A
    // photo without a record gets the key "0".
    return std::to_string(dateTime / 100000000ULL);
}

QXPPhotoMonths QXPCloudPhotoManager::parsePhotoLibraryByMonth(const std::vector<QXPPhotoPtr>& photos) {
    QXPPhotoMonths months;
    for (const auto& photo : photos) {
        if (!photo) continue;
        months[monthKey(*photo)].push_back(photo);
    }
    return months;
}

bool QXPCloudPhotoManager::enumeratePhotrailPhotos(const QXPPhotrailBlock& block) {
    std::vector<QXMediaRecordPtr> records;
    bool whole = false;
    if (ccdManager_) ccdManager_->readPhotrailPhotos(&records, &whole);
    std::vector<QXPPhotoPtr> photos;
    for (const auto& record : records) {
        // Records of another media type fail the cast and are left out of the list.
        auto item = std::dynamic_pointer_cast<QXPhoto>(record);
        if (!item) continue;
        auto photo = std::make_shared<QXPPhoto>();
        photo->setType(QXPPhotoTypePhotrail);
        photo->setDownloadStatus(QXPDownloadStatusDownloaded);
        photo->setQxPhoto(item);
        photos.push_back(std::move(photo));
    }
    // There is a single delivery, so the flag is already true when the block sees it. The block
    // also runs, with an empty list, when there is no manager.
    blockStop_ = true;
    if (block) block(&blockStop_, photos);
    return whole;
}

int QXPCloudPhotoManager::getPhotrailCount() {
    std::vector<QXMediaRecordPtr> records;
    if (ccdManager_) ccdManager_->readPhotrailPhotos(&records);
    return static_cast<int>(records.size());
}

int QXPCloudPhotoManager::setPhoto(const QXPPhoto& photo) {
    QXPAppLog("rotation=%i", photo.rotation());
    return store_ && store_->updatePhoto(photo) ? 1 : 0;
}
