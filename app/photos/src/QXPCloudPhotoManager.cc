#include "photos/QXPCloudPhotoManager.h"

#include "cloud/QXCCDManager.h"
#include "photos/QXPDatabaseManager.h"

std::shared_ptr<QXPCloudPhotoManager> QXPCloudPhotoManager::create() {
    return create(nullptr, QXPDatabaseManager::defaultManager(), QXCCDManager::sharedCCDManager());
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

std::vector<QXPPhotoPtr> QXPCloudPhotoManager::reloadPhotos() { return {}; }
QXPPhotoLibrary QXPCloudPhotoManager::enumeratePhotoLibrary(bool) { return std::vector<QXPPhotoPtr>{}; }
void QXPCloudPhotoManager::readPhotos(const QXPPhotoBatchBlock&) {}
bool QXPCloudPhotoManager::enumeratePhotoLibrary_completion(bool, const QXPPhotoLibraryBlock&) { return false; }
QXPPhotoMonths QXPCloudPhotoManager::parsePhotoLibraryByMonth(const std::vector<QXPPhotoPtr>&) { return {}; }
std::string QXPCloudPhotoManager::monthKey(const QXPPhoto&) { return "0"; }
void QXPCloudPhotoManager::enumeratePhotrailPhotos(const QXPPhotrailBlock&) {}
int QXPCloudPhotoManager::getPhotrailCount() { return 0; }
int QXPCloudPhotoManager::setPhoto(const QXPPhoto&) { return 0; }
