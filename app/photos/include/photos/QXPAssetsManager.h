// QXPAssetsManager, the app's one way into the device's photo library (the library folder
// of platform/assets, one "Saved Photos" group): the camera roll as an album record, its
// assets as photo records, the library groups as albums, an asset by its URL, the size
// and counts of a library album, and the library's change notice handed on as
// QXPNotificationRefreshCameraRoll.
//
// Every operation that goes through the attached library does nothing, and calls no
// block, until startNotifcationAssetsLibraryChange attached it. Results come only through
// the blocks, on the thread the library or the named queue gives (the library delivers on
// the main queue); nothing here moves a block to the main thread.
//
// Thread safety: every operation may be called from any thread; the attached library is
// set once under the manager's lock. Albums handed to the size counter are written from
// the counter's own queue: the caller does not touch them until the block ran.
#ifndef ZQE_APP_PHOTOS_QXPASSETSMANAGER_H
#define ZQE_APP_PHOTOS_QXPASSETSMANAGER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assets/ALAssetsLibrary.h"
#include "dispatch/NSObject.h"
#include "foundation/NSNotificationCenter.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhoto.h"

class QXPAssetsManager;
using QXPAssetsManagerPtr = std::shared_ptr<QXPAssetsManager>;

class QXPAssetsManager : public NSObject {
    struct Private {};

public:
    using CameraRollBlock = std::function<void(bool success, QXPAlbumPtr album)>;
    using AllAssetsBlock = std::function<void(bool* stop, std::vector<QXPPhotoPtr> photos)>;
    using GroupsBlock = std::function<void(std::vector<QXPAlbumPtr> albums)>;
    using GroupAssetsBlock =
        std::function<void(std::shared_ptr<ALAssetsGroup> group, std::vector<std::shared_ptr<ALAsset>> assets)>;
    using AssetBlock = std::function<void(std::shared_ptr<ALAsset> asset)>;
    using SizeBlock = std::function<void(bool success, int64_t size)>;

    // The one manager of the process, made on first use.
    static QXPAssetsManagerPtr defaultAssetsManager();
    // The one library object of the process, made on first use over the library settings
    // of that moment.
    static std::shared_ptr<ALAssetsLibrary> defaultAssetsLibrary();
    // A new, detached manager (tests; the app uses defaultAssetsManager).
    static QXPAssetsManagerPtr create();

    explicit QXPAssetsManager(Private) {}
    ~QXPAssetsManager() override;
    QXPAssetsManager(const QXPAssetsManager&) = delete;
    QXPAssetsManager& operator=(const QXPAssetsManager&) = delete;

    // Attaches the shared library and follows its change notices; a second call changes
    // nothing.
    void startNotifcationAssetsLibraryChange();
    // The change notice's handler: posts QXPNotificationRefreshCameraRoll (no sender) with
    // the notice as the payload under QXPFieldLibraryNotification.
    void alassetsLibraryChangedNotification(const NSNotification& note);

    // The camera roll as an album of type 1 ("100001") with its counts; on a library
    // failure the placeholder album (named by STRING_CAMERA_ROLL) with success NO.
    void enumAllAssetsCameraRoll(CameraRollBlock block);
    // One photo record per camera-roll asset; on failure an empty list and no stop flag.
    void enumAllAssets(AllAssetsBlock block);
    // The library groups as albums of type 0 (an empty group of the library kind left
    // out); a failure is logged and the block not called.
    void enumAllAssetsGroup(GroupsBlock block);
    // The assets of `group`, listed on the default-priority global queue.
    void enumAssetsFromGroup_usingBlock(std::shared_ptr<ALAssetsGroup> group, GroupAssetsBlock block);
    // The asset at `url`; null when the URL names no asset. A refused library logs and
    // calls nothing.
    void getAssetByURL_usingBlock(const std::string& url, AssetBlock block);
    // Counts a library album (type 0: its group; type 1: the camera roll) and hands back
    // its total size; any other type does nothing.
    void getAlbumSize_usingBlock(QXPAlbumPtr album, SizeBlock block);
    // The counter behind getAlbumSize_usingBlock, on a fresh serial queue
    // "com.norvel.qxp.getSize": sets the album's dateAndTime (first asset), itemTotalSize,
    // photoCount and videoCount.
    void countAlbumSize_sourcePhotos_usingBlock(QXPAlbumPtr album, std::vector<std::shared_ptr<ALAsset>> assets,
                                                SizeBlock block);

    // The attached library; null while detached.
    std::shared_ptr<ALAssetsLibrary> assetsLibrary() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ALAssetsLibrary> library_;
    bool observing_ = false;
};

#endif
