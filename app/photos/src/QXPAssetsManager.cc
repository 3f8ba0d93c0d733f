#include "photos/QXPAssetsManager.h"

QXPAssetsManagerPtr QXPAssetsManager::defaultAssetsManager() {
    static QXPAssetsManagerPtr manager = create();
    return manager;
}
std::shared_ptr<ALAssetsLibrary> QXPAssetsManager::defaultAssetsLibrary() {
    static std::shared_ptr<ALAssetsLibrary> library = ALAssetsLibrary::create();
    return library;
}
QXPAssetsManagerPtr QXPAssetsManager::create() { return std::make_shared<QXPAssetsManager>(Private{}); }
QXPAssetsManager::~QXPAssetsManager() = default;
void QXPAssetsManager::startNotifcationAssetsLibraryChange() {}
void QXPAssetsManager::alassetsLibraryChangedNotification(const NSNotification&) {}
void QXPAssetsManager::enumAllAssetsCameraRoll(CameraRollBlock) {}
void QXPAssetsManager::enumAllAssets(AllAssetsBlock) {}
void QXPAssetsManager::enumAllAssetsGroup(GroupsBlock) {}
void QXPAssetsManager::enumAssetsFromGroup_usingBlock(std::shared_ptr<ALAssetsGroup>, GroupAssetsBlock) {}
void QXPAssetsManager::getAssetByURL_usingBlock(const std::string&, AssetBlock) {}
void QXPAssetsManager::getAlbumSize_usingBlock(QXPAlbumPtr, SizeBlock) {}
void QXPAssetsManager::countAlbumSize_sourcePhotos_usingBlock(QXPAlbumPtr, std::vector<std::shared_ptr<ALAsset>>,
                                                              SizeBlock) {}
std::shared_ptr<ALAssetsLibrary> QXPAssetsManager::assetsLibrary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return library_;
}
