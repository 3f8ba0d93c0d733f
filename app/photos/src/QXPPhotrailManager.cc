#include "photos/QXPPhotrailManager.h"

#include "cloud/QXCCDManager.h"

QXPPhotrailManagerPtr QXPPhotrailManager::defaultPhotrailManager() {
    static QXPPhotrailManagerPtr manager = create(QXCCDManager::sharedCCDManager());
    return manager;
}
QXPPhotrailManagerPtr QXPPhotrailManager::create(std::shared_ptr<QXCCDManager> cloud) {
    return std::make_shared<QXPPhotrailManager>(Private{}, std::move(cloud));
}
QXPPhotrailManager::QXPPhotrailManager(Private, std::shared_ptr<QXCCDManager> cloud) : cloud_(std::move(cloud)) {}
QXPPhotrailManager::~QXPPhotrailManager() = default;
NSDate QXPPhotrailManager::getCurrentDate() { return NSDate::date(); }
void QXPPhotrailManager::setPhotrailInitialTime(std::optional<NSDate>) {}
std::optional<NSDate> QXPPhotrailManager::getPhotrailInitialTime() { return std::nullopt; }
NSDate QXPPhotrailManager::getCurretnTimeZoneDate(const NSDate& date) { return date; }
NSDate QXPPhotrailManager::instantOfZoneShiftedDate(const NSDate& shifted) { return shifted; }
void QXPPhotrailManager::removePhotrailCreateTime() {}
std::shared_ptr<NSManagedObjectModel> QXPPhotrailManager::managedObjectModel() { return nullptr; }
std::shared_ptr<NSPersistentStoreCoordinator> QXPPhotrailManager::persistentStoreCoordinator() { return nullptr; }
std::shared_ptr<NSManagedObjectContext> QXPPhotrailManager::managedObjectContext() { return nullptr; }
std::shared_ptr<NSManagedObject> QXPPhotrailManager::getPhotoByURL(const std::string&) { return nullptr; }
bool QXPPhotrailManager::addAssetToCoreData_isNeedUpload(const std::shared_ptr<ALAsset>&, bool) { return false; }
void QXPPhotrailManager::clearCoreData() {}
void QXPPhotrailManager::resetUserDatebase() {}
void QXPPhotrailManager::alassetsLibraryChangedNotification(const NSNotification&) {}
void QXPPhotrailManager::updateUploadPhotos() {}
std::optional<NSDate> QXPPhotrailManager::checkPhotrailInitalTime() { return std::nullopt; }
void QXPPhotrailManager::scanNewAssets() {}
void QXPPhotrailManager::scanTask() {}
void QXPPhotrailManager::scanAssetsLibrary(ScanCompletion) {}
void QXPPhotrailManager::doPhotrailUploadTask() {}
bool QXPPhotrailManager::saveAssetToPhotrailUploadPath(const std::shared_ptr<ALAsset>&) { return false; }
bool QXPPhotrailManager::saveImage_toPath_withMetaData_orTakenDateTime(const UIImagePtr&, const std::string&,
                                                                       const NSDictionary*, std::optional<NSDate>) {
    return false;
}
bool QXPPhotrailManager::saveImageToPhotrailUploadPath(const UIImagePtr&) { return false; }
std::string QXPPhotrailManager::getCurrentDateString() { return {}; }
int QXPPhotrailManager::triggerPhotrailUpload() { return 0; }
void QXPPhotrailManager::postUpdatePhotrailUploadCountNotification() {}
void QXPPhotrailManager::handleVistelRefreshStart(const NSNotification&) {}
void QXPPhotrailManager::handleVistelRefreshComplete(const NSNotification&) {}
void QXPPhotrailManager::deletePhotrail(const std::vector<QXPPhotoPtr>&) {}
std::vector<std::shared_ptr<ALAsset>> QXPPhotrailManager::uploadPhotrailArray() const { return {}; }
bool QXPPhotrailManager::isScanning() const { return false; }
