/*
 * Reads the device's photo library and hands albums, photos and counts to the callers' blocks.
 * startNotifcationAssetsLibraryChange must run first: it sets library_, and until then the methods
 * that go through the library return without calling their block. Changes in the library go out
 * again as QXPNotificationRefreshCameraRoll. Sizing an album first collects its assets through one
 * of the enumerations, then adds them up on a separate queue. mutex_ guards library_ and
 * observing_, and is released before any call into the platform.
 */
#include "photos/QXPAssetsManager.h"

#include <utility>

#include "base/QXPAppLog.h"
#include "foundation/NSBundle.h"
#include "photos_shared.h"

using qx_photos::isPhoto;
using qx_photos::isVideo;
using qx_photos::AssetList;

namespace {

void logFailure(const NSError& error) {
    // The platform's errors carry one text; it stands for the suggestion and the reason too.
    QXPAppLog("Error: %@, Suggestion: %@, Failure desc: %@, error code=%i", error.localizedDescription,
              error.localizedDescription, error.domain, static_cast<int>(error.code));
}

std::string groupName(const ALAssetsGroup& group) {
    return group.valueForProperty(ALAssetsGroupPropertyName).stringValue();
}

}  // namespace

QXPAssetsManagerPtr QXPAssetsManager::defaultAssetsManager() {
    static const QXPAssetsManagerPtr manager = create();
    return manager;
}

// Assets and groups are valid only as long as the library they came from, so one library is kept
// for the life of the process.
std::shared_ptr<ALAssetsLibrary> QXPAssetsManager::defaultAssetsLibrary() {
    static const std::shared_ptr<ALAssetsLibrary> library = ALAssetsLibrary::create();
    return library;
}

// getAlbumSize_usingBlock calls shared_from_this, which needs a manager owned by a shared_ptr from
// the start.
QXPAssetsManagerPtr QXPAssetsManager::create() { return std::make_shared<QXPAssetsManager>(Private{}); }

QXPAssetsManager::~QXPAssetsManager() {
    // The flag is copied under the lock and used after it, so the notification centre is not
    // called with mutex_ held. A manager that was not started has nothing to remove.
    bool observing = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observing = observing_;
    }
    if (observing) NSNotificationCenter::defaultCenter().removeObserver(this);
}

std::shared_ptr<ALAssetsLibrary> QXPAssetsManager::assetsLibrary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return library_;
}

void QXPAssetsManager::startNotifcationAssetsLibraryChange() {
    std::shared_ptr<ALAssetsLibrary> library;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second call stops here, which keeps it to one registration and one access request per
        // manager.
        if (library_) return;
        library_ = defaultAssetsLibrary();
        // The local copy lets the calls below run unlocked; a handler that reached assetsLibrary()
        // while mutex_ was held on the same thread would deadlock, as std::mutex is not recursive.
        library = library_;
        observing_ = true;
    }
    // An empty save: the platform asks for access on the first use of the library.
    library->writeImageToSavedPhotosAlbum_metadata_completionBlock(nullptr, {},
                                                                   [](const std::string&, const NSError&) {});
    // The handler holds no reference: the destructor removes the registration first.
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this, [this](const NSNotification& note) { alassetsLibraryChangedNotification(note); },
        ALAssetsLibraryChangedNotification, library.get());
}

void QXPAssetsManager::alassetsLibraryChangedNotification(const NSNotification& note) {
    QXPAppLog("sender=%@", note.name());
    NSDictionary info;
    // The platform's user info is nested whole under one key, so listeners must unpack it one
    // level down.
    info.setObject_forKey(note.userInfo(), QXPFieldLibraryNotification);
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXPNotificationRefreshCameraRoll,
                                                                               nullptr, info);
}

// Reports one album per group found. itemCount is the group's own figure, while photoCount and
// videoCount are built up by walking the assets, so block has to wait for the end of that walk.
void QXPAssetsManager::enumAllAssetsCameraRoll(CameraRollBlock block) {
    const auto library = assetsLibrary();
    if (!library) return;
    library->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupSavedPhotos,
        [block](std::shared_ptr<ALAssetsGroup> group, bool*) {
            if (!group) return;
            auto album = std::make_shared<QXPAlbum>();
            album->albumType = QXPAlbumTypeALAssetsAll;
            album->collectionID = kQXPCameraRollCollectionID;
            album->albumName = groupName(*group);
            album->itemCount = static_cast<int32_t>(group->numberOfAssets());
            if (album->itemCount != 0) {
                if (CGImageRef poster = group->posterImage()) album->posterImage = UIImage::imageWithCGImage(poster);
            }
            group->enumerateAssetsUsingBlock([&](std::shared_ptr<ALAsset> asset, long, bool*) {
                // A null asset marks the end of the group, and only now are the counts complete.
                // The captures by reference rely on the group's enumeration running synchronously.
                if (!asset) {
                    if (block) block(true, album);
                    return;
                }
                // Whatever is not a video counts as a photo: 5 assets with 2 videos give
                // videoCount 2 and photoCount 3. The count in
                // countAlbumSize_sourcePhotos_usingBlock is stricter and leaves out assets of
                // neither kind.
                if (isVideo(*asset)) {
                    ++album->videoCount;
                } else {
                    ++album->photoCount;
                }
            });
        },
        [block](const NSError& error) {
            logFailure(error);
            // On failure the caller still gets an album with a localized name to show, marked by
            // false and without counts or poster.
            auto album = std::make_shared<QXPAlbum>();
            album->albumType = QXPAlbumTypeALAssetsAll;
            album->albumName = NSLocalizedString("STRING_CAMERA_ROLL", "");
            if (block) block(false, album);
        });
}

void QXPAssetsManager::enumAllAssets(AllAssetsBlock block) {
    const auto library = assetsLibrary();
    if (!library) return;
    // Shared because the group block runs once per group and after this method may have returned;
    // each run adds to the same list.
    auto photos = std::make_shared<std::vector<QXPPhotoPtr>>();
    library->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupSavedPhotos,
        [block, photos](std::shared_ptr<ALAssetsGroup> group, bool* stop) {
            // The null group comes after the last real one, so the list is delivered once, with
            // the photos of all groups.
            if (!group) {
                if (block) block(stop, *photos);
                return;
            }
            const std::string name = groupName(*group);
            group->enumerateAssetsUsingBlock([&](std::shared_ptr<ALAsset> asset, long, bool*) {
                if (!asset) return;
                auto photo = std::make_shared<QXPPhoto>();
                photo->setAsset(std::move(asset));
                photo->setAlbumName(name);
                photos->push_back(std::move(photo));
            });
        },
        [block](const NSError& error) {
            logFailure(error);
            // Failure arrives as a null stop and an empty list, so a block must check stop before
            // writing through it.
            if (block) block(nullptr, {});
        });
}

void QXPAssetsManager::enumAllAssetsGroup(GroupsBlock block) {
    const auto library = assetsLibrary();
    if (!library) return;
    auto albums = std::make_shared<std::vector<QXPAlbumPtr>>();
    library->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupSavedPhotos,
        [block, albums](std::shared_ptr<ALAssetsGroup> group, bool*) {
            // End of the groups: the collected albums go out in a single call. If the enumeration
            // fails, logFailure runs instead and block is not called.
            if (!group) {
                QXPAppLog("album counts=%i", static_cast<int>(albums->size()));
                if (block) block(*albums);
                return;
            }
            if (group->numberOfAssets() == 0 && group->valueForProperty(ALAssetsGroupPropertyType).intValue() == 1) {
                return;
            }
            auto album = std::make_shared<QXPAlbum>();
            album->albumType = QXPAlbumTypeALAssetsGroup;
            // The album keeps its group so that getAlbumSize_usingBlock can enumerate the assets
            // later.
            album->alassetsGroup = group;
            album->albumName = groupName(*group);
            album->itemCount = static_cast<int32_t>(group->numberOfAssets());
            albums->push_back(std::move(album));
        },
        logFailure);
}

// Works on a global queue and calls block there, so a block that touches the UI must switch to the
// main queue itself. A null group returns without any call.
void QXPAssetsManager::enumAssetsFromGroup_usingBlock(std::shared_ptr<ALAssetsGroup> group, GroupAssetsBlock block) {
    if (!group) return;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [group, block] {
        AssetList assets;
        group->enumerateAssetsUsingBlock([&](std::shared_ptr<ALAsset> asset, long, bool*) {
            // Real assets are gathered until the closing null asset, which triggers the one call
            // to block; an empty group therefore yields an empty list.
            if (asset) {
                assets.push_back(std::move(asset));
                return;
            }
            QXPAppLog("enumerate done, assets count=%d", static_cast<int>(assets.size()));
            if (block) block(group, assets);
        });
    });
}

// The block receives the asset, or null when the URL leads to none. Other errors are only logged
// and the block does not run, so callers must not wait on it unconditionally.
void QXPAssetsManager::getAssetByURL_usingBlock(const std::string& url, AssetBlock block) {
    const auto library = assetsLibrary();
    if (!library) return;
    library->assetForURL_resultBlock_failureBlock(
        url,
        [block](std::shared_ptr<ALAsset> asset) {
            if (block) block(std::move(asset));
        },
        [block, url](const NSError& error) {
            // A URL naming no asset is an answer (none); a refused library is not.
            if (error.code == ALAssetsLibraryAssetNotFoundError || error.code == ALAssetsLibraryDataUnavailableError) {
                QXPAppLog("no asset at url=%@", url);
                if (block) block(nullptr);
                return;
            }
            QXPAppLog("assetForURL failed, url=%@, error=%@", url, error.localizedDescription);
        });
}

void QXPAssetsManager::getAlbumSize_usingBlock(QXPAlbumPtr album, SizeBlock block) {
    if (!album) return;
    // The strong reference keeps the manager alive until the asynchronous enumeration has come
    // back to it.
    auto self = std::static_pointer_cast<QXPAssetsManager>(shared_from_this());
    if (album->albumType == QXPAlbumTypeALAssetsGroup) {
        enumAssetsFromGroup_usingBlock(album->alassetsGroup,
                                       [self, album, block](std::shared_ptr<ALAssetsGroup>, AssetList assets) {
                                           self->countAlbumSize_sourcePhotos_usingBlock(album, std::move(assets), block);
                                       });
    } else if (album->albumType == QXPAlbumTypeALAssetsAll) {
        enumAllAssets([self, album, block](bool*, std::vector<QXPPhotoPtr> photos) {
            AssetList assets;
            // The count works on bare assets, so the photos are unwrapped here and those without
            // an asset are dropped.
            for (const auto& photo : photos) {
                if (auto asset = photo->asset()) assets.push_back(std::move(asset));
            }
            self->countAlbumSize_sourcePhotos_usingBlock(album, std::move(assets), block);
        });
    }
}

// Adds up sizes and kinds away from the caller's thread, writes them into the shared album and
// then calls block on that same queue. Example: a photo of 2000 bytes and a video of 5000 give a
// total of 7000, with one of each kind.
void QXPAssetsManager::countAlbumSize_sourcePhotos_usingBlock(QXPAlbumPtr album, AssetList assets, SizeBlock block) {
    if (!album) return;
    auto queue = dispatch_queue_create("com.norvel.qxp.getSize", DISPATCH_QUEUE_SERIAL);
    dispatch_async(queue, [album, assets = std::move(assets), block] {
        int64_t total = 0;
        int32_t photos = 0;
        int32_t videos = 0;
        bool first = true;
        for (const auto& asset : assets) {
            if (!asset) continue;
            // Only the first non-null asset can date the album. If it has no date, dateAndTime
            // stays as it was and later assets are not tried.
            if (first) {
                first = false;
                const NSValueBox date = asset->valueForProperty(ALAssetPropertyDate);
                if (date.date() != nullptr) album->dateAndTime = *date.date();
            }
            if (isPhoto(*asset)) {
                ++photos;
            } else if (isVideo(*asset)) {
                ++videos;
            }
            // An asset without a default representation adds no bytes but has already been counted
            // above.
            if (auto rep = asset->defaultRepresentation()) total += rep->size();
        }
        // Totals are assigned from locals rather than added, so sizing the same album again
        // replaces the old figures. They are written before block runs, which can therefore read
        // them from the album.
        album->itemTotalSize = total;
        album->photoCount = photos;
        album->videoCount = videos;
        QXPAppLog("========= album.itemTotalSize=%llu =====", static_cast<unsigned long long>(total));
        if (block) block(true, album->itemTotalSize);
    });
}
