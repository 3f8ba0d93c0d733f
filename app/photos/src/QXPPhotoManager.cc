// The photo facade's albums, enumeration, keeping offline, rotation, deletion and asset
// reads. Thumbnails, images and caches are in QXPPhotoManagerImages.cc.
#include "photos/QXPPhotoManager.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/QXPAppLog.h"
#include "base/QXPSettingViewController.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPAssetsManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPDatabaseManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotrailManager.h"

namespace {

// Passed as the size of both the Photrail cache and the thumbnail cache, so a change here affects
// the two alike.
constexpr int32_t kRingCacheSize = 60;

// Dereferences without a test, so callers check for null first.
bool isCloudItem(const QXPPhotoPtr& photo) {
    int32_t type = photo->type();
    return type == QXPPhotoTypeCloudPhoto || type == QXPPhotoTypeCloudVideo;
}

// Log text only. Null entries show as "nil" and an empty list as "()", for example "(first, nil)".
std::string listDescription(const std::vector<QXPPhotoPtr>& photos) {
    std::string text = "(";
    for (size_t i = 0; i < photos.size(); ++i) {
        if (i) text += ", ";
        text += photos[i] ? photos[i]->description() : "nil";
    }
    return text + ")";
}

// One library-group record: on the device, typed by the asset, with its file name,
// address and the rotation the photo store keeps.
QXPPhotoPtr libraryRecord(const std::shared_ptr<ALAsset>& asset, QXPDatabaseManager* store) {
    auto photo = std::make_shared<QXPPhoto>();
    // A library item is already on the device, so it never passes through the download states.
    photo->setDownloadStatus(QXPDownloadStatusDownloaded);
    std::string kind = asset->valueForProperty(ALAssetPropertyType).stringValue();
    photo->setType(kind == ALAssetTypePhoto   ? QXPPhotoTypeAssetsPhoto
                   : kind == ALAssetTypeVideo ? QXPPhotoTypeAssetsVideo
                                              : QXPPhotoTypeUndefined);
    // An asset without a default representation still yields a record, only with no title and no
    // address.
    if (auto representation = asset->defaultRepresentation()) {
        photo->setTitle(representation->filename());
        photo->setLocalURL(NSURL::URLWithString(representation->url()));
    }
    photo->setAsset(asset);
    // The store is handed the photo itself, so this comes last, once its type, title, address and
    // asset are filled in. Without a store the rotation keeps its initial value.
    if (store) photo->setRotation(store->getPhotoRotation(*photo));
    return photo;
}

}  // namespace

// Records 2 and 5 are where the two tables part: here 2 counts as downloading and 5 as waiting,
// while the table below has them the other way round. Code 4 and unknown codes give None in both.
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

// Used when the status is stored in the photo, so a photo can show a different state from the one
// isDownloadedPhoto returns for the same record: code 5 is downloading here and waiting there.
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
    // The pointer is allocated once and never deleted, so the shared manager outlives static
    // destruction at exit and late callers still find it valid.
    dispatch_once(&once, [] { manager = new QXPPhotoManagerPtr(std::make_shared<QXPPhotoManager>()); });
    return *manager;
}

// Gives a separate instance with its own queue and caches, unlike the shared one above.
QXPPhotoManagerPtr QXPPhotoManager::create() { return std::make_shared<QXPPhotoManager>(); }

// Builds only the queue and the caches. The source managers are made on first use by the accessors
// below; the cloud one needs a shared pointer to this object, which does not exist yet while the
// constructor runs.
QXPPhotoManager::QXPPhotoManager()
    : thumbnailQueue_(dispatch_queue_create("com.norvel.qxp.thumbnail", DISPATCH_QUEUE_SERIAL)),
      photrailCache_(QXPCacheManager::initWithSize(kRingCacheSize)),
      thumbnailCache_(QXPCacheManager::initWithSize(kRingCacheSize)) {}

QXPPhotoManager::~QXPPhotoManager() = default;

// ---- sources ----

std::shared_ptr<QXPAssetsManager> QXPPhotoManager::assetManager() {
    // The lock covers both the test and the creation, so two threads asking first cannot each
    // install a manager. The caller gets its own shared pointer, which stays valid if the setter
    // replaces the manager afterwards. The other sources follow the same pattern.
    std::lock_guard lock(sourcesMutex_);
    if (!assetManager_) assetManager_ = QXPAssetsManager::defaultAssetsManager();
    return assetManager_;
}

void QXPPhotoManager::setAssetManager(std::shared_ptr<QXPAssetsManager> manager) {
    // Setting null makes the next call of the getter fetch the default again.
    std::lock_guard lock(sourcesMutex_);
    assetManager_ = std::move(manager);
}

std::shared_ptr<QXPCloudPhotoManager> QXPPhotoManager::cloudPhotoManager() {
    std::lock_guard lock(sourcesMutex_);
    if (!cloudPhotoManager_) {
        cloudPhotoManager_ = QXPCloudPhotoManager::create();
        // weak_from_this yields the base type, hence the cast. If no shared pointer owns this
        // object the result is null and the cloud manager is left without a delegate, so the
        // facade should be made through create or defaultPhotoManager.
        auto self = std::dynamic_pointer_cast<QXPPhotoManager>(weak_from_this().lock());
        // The aliasing constructor shares ownership with the facade while pointing at its delegate
        // side.
        if (self) cloudPhotoManager_->delegate = std::shared_ptr<QXPCloudNotificationDelegate>(self, self.get());
    }
    return cloudPhotoManager_;
}

void QXPPhotoManager::setCloudPhotoManager(std::shared_ptr<QXPCloudPhotoManager> manager) {
    std::lock_guard lock(sourcesMutex_);
    // The given manager's delegate is left as it is; only the one made by the getter is wired to
    // this facade.
    cloudPhotoManager_ = std::move(manager);
}

std::shared_ptr<QXPCloudPhotoManager2> QXPPhotoManager::cloudPhotoManager2() {
    std::lock_guard lock(sourcesMutex_);
    if (!cloudPhotoManager2_) cloudPhotoManager2_ = QXPCloudPhotoManager2::sharedInstance();
    return cloudPhotoManager2_;
}

void QXPPhotoManager::setCloudPhotoManager2(std::shared_ptr<QXPCloudPhotoManager2> manager) {
    std::lock_guard lock(sourcesMutex_);
    cloudPhotoManager2_ = std::move(manager);
}

std::shared_ptr<QXPDatabaseManager> QXPPhotoManager::databaseManager() {
    std::lock_guard lock(sourcesMutex_);
    if (!databaseManager_) databaseManager_ = QXPDatabaseManager::defaultManager();
    return databaseManager_;
}

void QXPPhotoManager::setDatabaseManager(std::shared_ptr<QXPDatabaseManager> manager) {
    std::lock_guard lock(sourcesMutex_);
    databaseManager_ = std::move(manager);
}

std::shared_ptr<QXPPhotrailManager> QXPPhotoManager::photrailManager() {
    std::lock_guard lock(sourcesMutex_);
    if (!photrailManager_) photrailManager_ = QXPPhotrailManager::defaultPhotrailManager();
    return photrailManager_;
}

void QXPPhotoManager::setPhotrailManager(std::shared_ptr<QXPPhotrailManager> manager) {
    std::lock_guard lock(sourcesMutex_);
    photrailManager_ = std::move(manager);
}

// ---- albums and enumeration ----

std::vector<QXPAlbumPtr> QXPPhotoManager::getAlbums() {
    auto albums = cloudPhotoManager2()->getAllAlbumsIsContainPhotos_isOfflineOnly(
        false, QXPSettingViewController::getHideOnlineContentValue());
    return albums ? std::move(*albums) : std::vector<QXPAlbumPtr>{};
}

QXPAlbumPtr QXPPhotoManager::getPhotoLibraryAlbum() {
    return cloudPhotoManager2()->getPhotoLibrayIsOfflineOnly(QXPSettingViewController::getHideOnlineContentValue());
}

// The enumeration's success flag is dropped, so the block has to recognise a failure by the album
// being null.
void QXPPhotoManager::getCameraRollAlbum(AlbumBlock block) {
    assetManager()->enumAllAssetsCameraRoll([block = std::move(block)](bool, QXPAlbumPtr album) {
        QXPAppLog("album=%s", album ? album->description().c_str() : "nil");
        if (block) block(std::move(album));
    });
}

// Library albums are measured by the asset manager, while a cloud album already carries its total
// and is answered before this method returns. A null album or another album type never calls the
// block.
void QXPPhotoManager::getAlbumTotalSize_usingBlock(const QXPAlbumPtr& album, SizeBlock block) {
    if (!album) return;
    switch (album->albumType) {
        case QXPAlbumTypeALAssetsGroup:
        case QXPAlbumTypeALAssetsAll: assetManager()->getAlbumSize_usingBlock(album, std::move(block)); break;
        case QXPAlbumTypeCloud:
            if (block) block(true, album->itemTotalSize);
            break;
        default: break;
    }
}

void QXPPhotoManager::enumeratePhotosInAlbum_useBuffer_byMonth_usingBlock(const QXPAlbumPtr& album, bool useBuffer,
                                                                          bool byMonth, ContentBlock block) {
    if (!album) return;
    if (album->albumType == QXPAlbumTypePhotoLibrary) {
        // The callee takes byMonth before useBuffer, the reverse of this method's order. Both are
        // bool, so the compiler would not notice them swapped.
        enumeratePhotoLibrary_useBuffer_usingBlock(
            byMonth, useBuffer, [block](bool* stop, int32_t, const QXPPhotoLibrary& content) {
                if (block) block(stop, content);
            });
        return;
    }
    // Other albums have neither a buffered nor a monthly form, so both flags are ignored and the
    // flat list is wrapped as library content.
    enumeratePhotosInAlbum_usingBlock(album, [block](bool* stop, std::vector<QXPPhotoPtr> photos) {
        if (block) block(stop, QXPPhotoLibrary(std::move(photos)));
    });
}

void QXPPhotoManager::enumeratePhotoLibrary_useBuffer_usingBlock(bool byMonth, bool useBuffer, LibraryBlock block) {
    if (useBuffer) {
        // The block is captured by reference, which is valid only while this method runs: the
        // enumeration has to make its calls before it returns and must not keep the callback.
        cloudPhotoManager()->enumeratePhotoLibrary_completion(
            byMonth, [&block](bool* stop, size_t count, const QXPPhotoLibrary& content) {
                if (block) block(stop, static_cast<int32_t>(count), content);
            });
        return;
    }
    // Without the buffer everything is read first and handed over in one call. The count given is
    // 0, so callers must take the size from the content.
    QXPPhotoLibrary content = cloudPhotoManager()->enumeratePhotoLibrary(byMonth);
    bool stop = true;
    if (block) block(&stop, 0, content);
}

// Delivers an album's photos in the form its source allows: library, cloud and camera albums in
// one call per answer, the Photrail stream in as many calls as its enumeration makes. Null albums
// and other types end without calling the block, so a caller must not wait for it.
void QXPPhotoManager::enumeratePhotosInAlbum_usingBlock(const QXPAlbumPtr& album, PhotosBlock block) {
    if (!album) return;
    switch (album->albumType) {
        case QXPAlbumTypeALAssetsGroup: {
            auto store = databaseManager();
            assetManager()->enumAssetsFromGroup_usingBlock(
                album->alassetsGroup,
                [block, store](std::shared_ptr<ALAssetsGroup>, std::vector<std::shared_ptr<ALAsset>> assets) {
                    // Null assets are dropped, so the list can be shorter than the group. The
                    // store is captured with the block to keep it alive until the answer comes.
                    std::vector<QXPPhotoPtr> photos;
                    photos.reserve(assets.size());
                    for (const auto& asset : assets) {
                        if (asset) photos.push_back(libraryRecord(asset, store.get()));
                    }
                    // Everything goes out in this single call, so the flag starts as true and
                    // whatever the block writes to it has no effect.
                    bool stop = true;
                    if (block) block(&stop, std::move(photos));
                });
            break;
        }
        case QXPAlbumTypeALAssetsAll:
            assetManager()->enumAllAssets([block](bool*, std::vector<QXPPhotoPtr> photos) {
                bool stop = true;
                if (block) block(&stop, std::move(photos));
            });
            break;
        case QXPAlbumTypeCloud: {
            auto found = cloudPhotoManager2()->getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
                album->collectionID, true, QXPSettingViewController::getHideOnlineContentValue(), true);
            bool stop = true;
            // An album that is no longer found gives an empty list, so the block is still called
            // and a waiting view can finish.
            if (block) block(&stop, found ? found->photos : std::vector<QXPPhotoPtr>{});
            break;
        }
        case QXPAlbumTypePhotrail: {
            std::vector<QXPPhotoPtr> listed;
            const bool whole = cloudPhotoManager()->enumeratePhotrailPhotos(
                [&block, &listed](bool* stop, const std::vector<QXPPhotoPtr>& photos) {
                    // Each call replaces the list, so what remains is what the last call held. It
                    // is stored before the block runs and so is not affected by what the block
                    // does.
                    listed = photos;
                    if (block) block(stop, photos);
                });
            // The daemon's folder limits delete the stream's oldest items; their stored
            // thumbnails go once a whole listing no longer holds their titles.
            if (whole) keepOnlyPhotrailThumbnailsOf(listed);
            break;
        }
        default: break;
    }
}

int32_t QXPPhotoManager::getPhotrailCount() { return cloudPhotoManager()->getPhotrailCount(); }

// ---- keeping offline and downloads ----

bool QXPPhotoManager::makeAvailableOfflineForPhoto_setHighPriority(const QXPPhotoPtr& photo, bool highPriority) {
    // Null and non-cloud items have nothing to fetch and still count as done, so true does not
    // mean a download was requested.
    if (!photo || !isCloudItem(photo)) return true;
    cloudPhotoManager2()->downloadPhotos_setHighPriority({photo}, highPriority);
    photo->setDownloadStatus(QXPDownloadStatusWaiting);
    return true;
}

bool QXPPhotoManager::makeAvailableOfflineForPhotos_setHighPriority(const std::vector<QXPPhotoPtr>& photos,
                                                                    bool highPriority) {
    cloudPhotoManager2()->downloadPhotos_setHighPriority(photos, highPriority);
    // No type is filtered here, unlike the single-photo form: every entry that is not null is
    // marked waiting.
    for (const auto& photo : photos) {
        if (photo) photo->setDownloadStatus(QXPDownloadStatusWaiting);
    }
    return true;
}

bool QXPPhotoManager::downloadPhotos_completion(const std::vector<QXPPhotoPtr>& photos, CompletionBlock completion) {
    cloudPhotoManager2()->downloadPhotos_setHighPriority(photos, false);
    // Runs as soon as the request call returns and says nothing about its outcome. The photos' own
    // status is not touched here, in contrast to the two methods above.
    if (completion) completion();
    return true;
}

// The result is false on either path, so it cannot be used to tell whether a copy was removed.
bool QXPPhotoManager::makeUnavailableOfflineForPhoto(const QXPPhotoPtr& photo) {
    if (!photo || !isCloudItem(photo)) return false;
    cloudPhotoManager2()->removeCacheForPhotos({photo});
    photo->setDownloadStatus(QXPDownloadStatusNone);
    // The photo is handed on after its status was cleared; earlier, the cloud manager would
    // receive the old status.
    cloudPhotoManager()->setPhoto(*photo);
    return false;
}

void QXPPhotoManager::removeCacheForPhotos(const std::vector<QXPPhotoPtr>& photos) {
    cloudPhotoManager2()->removeCacheForPhotos(photos);
}

bool QXPPhotoManager::unpinAlbum(const QXPAlbumPtr& album) {
    if (!album) return false;
    return cloudPhotoManager2()->deleteAlbum(*album);
}

void QXPPhotoManager::cancelDownloadPhoto(const QXPPhotoPtr& photo) {
    if (!photo) return;
    QXPAppLog("%s", photo->description().c_str());
    // A finished download has nothing left to cancel, and resetting its status would make a file
    // that is present look absent.
    if (photo->downloadStatus() == QXPDownloadStatusDownloaded) return;
    photo->setDownloadStatus(QXPDownloadStatusNone);
    cloudPhotoManager2()->cancelDownloadForPhotos({photo});
}

// Passes the list on as it is: finished items are not skipped and no status is reset, both of
// which the single-photo form does.
void QXPPhotoManager::cancelDownloadPhotos(const std::vector<QXPPhotoPtr>& photos) {
    QXPAppLog("%s", listDescription(photos).c_str());
    cloudPhotoManager2()->cancelDownloadForPhotos(photos);
}

bool QXPPhotoManager::cancelAllDownloadPhotos() {
    auto library = cloudPhotoManager2();
    library->cancelDownloadForPhotos(library->getDownloadingPhotos().value_or(std::vector<QXPPhotoPtr>{}));
    return true;
}

std::vector<QXPPhotoPtr> QXPPhotoManager::getDownloadingPhotos() {
    return cloudPhotoManager2()->getDownloadingPhotos().value_or(std::vector<QXPPhotoPtr>{});
}

// Asks for the current list on every call and walks it, comparing the photo id alone; with the
// same photo queued from two albums the first match wins.
QXPPhotoPtr QXPPhotoManager::getDownloadingPhotoById(const std::string& objectId) {
    for (const auto& photo : getDownloadingPhotos()) {
        if (photo && photo->objectID() == objectId) return photo;
    }
    return nullptr;
}

// Keeping offline, and the lookups of its downloads, use the download engine's low queue.
int32_t QXPPhotoManager::isDownloadedPhoto(const QXPPhotoPtr& photo) {
    if (!photo) return QXPDownloadStatusNone;
    // The key joins photo and album, so the same photo kept through another album is a different
    // record. The priority must match the one used when downloading, or the lookup searches
    // another queue.
    int status =
        downloadManager()->getStatusByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo), QDDownloadPriorityLow);
    return downloadedPhotoStatusForRecordStatus(status);
}

// Writes the record's state into the photo instead of returning it, using the second of the two
// status tables.
void QXPPhotoManager::getDownloadStatus(const QXPPhotoPtr& photo) {
    if (!photo) return;
    auto item = downloadManager()->getQXDownloadItemByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo),
                                                               QDDownloadPriorityLow);
    // No record means the photo was never requested or its record is gone. Only the status is
    // reset; progress and local address keep their earlier values.
    if (!item) {
        photo->setDownloadStatus(QXPDownloadStatusNone);
        return;
    }
    photo->setDownloadProgress(item->progress());
    int32_t status = photoDownloadStatusForRecordStatus(item->status());
    photo->setDownloadStatus(status);
    // The address is set only once the file is complete, so a viewer does not open a partial one.
    // For any other status the photo's previous address stays in place.
    if (status == QXPDownloadStatusDownloaded) photo->setLocalURL(NSURL::fileURLWithPath(item->filePath()));
}

// Expects the joined "photo,album" id that setDownloadObjectId builds, not a photo id alone.
std::optional<NSURL> QXPPhotoManager::getLocalURLbyObjectId(const std::optional<std::string>& downloadObjectId) {
    if (!downloadObjectId) return std::nullopt;
    return downloadManager()->isFileDownloadedByObjectId(*downloadObjectId);
}

bool QXPPhotoManager::downloadVideoForViewer(const QXPPhotoPtr& photo) {
    if (!photo || !isCloudItem(photo)) return false;
    // Set before the request, so a status written while the request runs is not overwritten by
    // this one.
    photo->setDownloadStatus(QXPDownloadStatusWaiting);
    // Uses the same joined id and low priority as isDownloadedPhoto and getDownloadStatus, so
    // those two can follow this download.
    return downloadManager()->downloadURL(photo->remoteURL(), QXPPhotoHandler::setDownloadObjectId(*photo), "", true, 0,
                                          QDDownloadPriorityLow, NSDictionary{}, NSValueBox{});
}

// ---- rotation and deletion ----

bool QXPPhotoManager::saveRotation_toPhoto(int32_t rotation, const QXPPhotoPtr& photo) {
    if (!photo) return false;
    switch (photo->type()) {
        case QXPPhotoTypeAssetsVideo: return false;
        case QXPPhotoTypeCloudPhoto: {
            QXPAppLog("send rotation=%i", rotation);
            int error = cloudPhotoManager2()->setPhoto_toOrientation(*photo, rotation);
            QXPAppLog("error=%i", error);
            // The photo's own record is changed only after the cloud library accepted the value,
            // so a failed call leaves the shown orientation in agreement with the stored one.
            if (error != 0) return false;
            if (auto record = photo->qxPhoto()) record->orientation = static_cast<uint32_t>(rotation);
            return true;
        }
        default:
            databaseManager()->updatePhotoRotation_rotation(*photo, rotation);
            return true;
    }
}

bool QXPPhotoManager::deletePhotos_completion_failed(const std::vector<QXPPhotoPtr>& photos, CountBlock completion) {
    if (photos.empty() || !photos.front()) return false;
    // The first entry's type decides for the whole list, so callers must pass photos of one kind.
    // An empty list or a null first entry ends without calling the completion.
    int32_t type = photos.front()->type();
    if (type == QXPPhotoTypeCloudPhoto || type == QXPPhotoTypeCloudVideo) {
        std::vector<QXPPhotoPtr> deleted;
        int error = cloudPhotoManager2()->deletePhotos_andReturnDeletedPhotos(photos, &deleted);
        // The completion gets the number really deleted, which may be below the number asked for
        // when the call fails part way.
        if (completion) completion(static_cast<int32_t>(deleted.size()));
        return error != 0;
    }
    if (type == QXPPhotoTypePhotrail) {
        deletePhotrailItems(photos);
        if (completion) completion(static_cast<int32_t>(photos.size()));
        return false;
    }
    return false;
}

bool QXPPhotoManager::deletePhoto_completion(const QXPPhotoPtr& photo, CountBlock completion) {
    if (!photo) return false;
    // Cloud items report 1 or 0 through the completion according to the outcome. For
    // device-library items neither branch applies: nothing is deleted and the completion is not
    // called.
    if (isCloudItem(photo)) {
        bool deleted = cloudPhotoManager2()->deletePhoto(*photo);
        if (completion) completion(deleted ? 1 : 0);
        return deleted;
    }
    if (photo->type() == QXPPhotoTypePhotrail) {
        deletePhotrailItems({photo});
        if (completion) completion(1);
        return false;
    }
    return false;
}

// ---- device-library assets ----

void QXPPhotoManager::getAssetByAssetUrl_usingBlock(const std::string& assetURL, AssetBlock block) {
    assetManager()->getAssetByURL_usingBlock(assetURL, [block = std::move(block)](std::shared_ptr<ALAsset> asset) {
        if (block) block(std::move(asset));
    });
}

void QXPPhotoManager::getNSDataByAssetUrl_usingBlock(const std::string& assetURL, DataBlock block) {
    getAssetByAssetUrl_usingBlock(assetURL, [block = std::move(block)](std::shared_ptr<ALAsset> asset) {
        NSData data;
        auto representation = asset ? asset->defaultRepresentation() : nullptr;
        // The size is clamped at zero because a negative one, turned into size_t, would ask for an
        // enormous buffer. With no asset or representation the data simply stays empty.
        if (representation) {
            // One buffer of the representation's size, handed over without a second copy.
            data.bytes.resize(static_cast<size_t>(std::max<int64_t>(representation->size(), 0)));
            size_t filled = 0;
            // One read may deliver less than asked, so reading goes on from the last filled byte.
            // With 100 bytes and reads of 60 and 40, the second starts at offset 60 and ends the
            // loop.
            while (filled < data.bytes.size()) {
                NSError error;
                size_t n = representation->getBytes_fromOffset_length_error(
                    reinterpret_cast<uint8_t*>(data.bytes.data()) + filled, static_cast<int64_t>(filled),
                    data.bytes.size() - filled, &error);
                // Zero bytes mean an error or an early end; stopping here prevents an endless
                // loop.
                if (n == 0) break;
                filled += n;
            }
            // Cuts off the tail that was never filled, so after a failed read the caller gets the
            // bytes read so far and not padding.
            data.bytes.resize(filled);
        }
        // Called whether or not the asset was found. Empty data can mean a missing asset, a failed
        // first read or an empty file.
        if (block) block(std::move(data));
    });
}

// Copies piece by piece, so a large video never has to fit in memory. The reader returns the
// number of bytes it delivered, 0 at the end, and reports failure through the error. The result is
// true only when the whole content was committed.
bool QXPPhotoManager::copyPiecesToPath(const PieceReader& read, const std::string& path) {
    bool complete = false;
    if (auto out = NSAtomicFileWriter::writerForPath(path)) {
        std::vector<uint8_t> buffer(kAssetCopyPieceSize);
        int64_t offset = 0;
        while (true) {
            std::fill(buffer.begin(), buffer.end(), 0);
            NSError error;
            size_t n = read(buffer.data(), offset, buffer.size(), &error);
            // Tested before the count, because a failed read may also return 0 and would then pass
            // for the end, committing a cut-off copy.
            if (error) break;  // a failed read: the copy is incomplete
            if (n == 0) {
                // Only a read of 0 without an error reaches the commit. Content of two and a half
                // pieces takes four reads: two full, one half, and the empty one that ends it.
                complete = out->commit();
                break;
            }
            // Only the n bytes just read are written, so a short piece brings nothing of the
            // buffer's remainder into the file.
            if (!out->write(reinterpret_cast<const char*>(buffer.data()), n)) break;
            offset += static_cast<int64_t>(n);
        }
    }
    // Not an older file at the path either stands for this asset.
    if (!complete) NSFileManager::defaultManager().removeItemAtPath_error(path, nullptr);
    return complete;
}

void QXPPhotoManager::saveAssetByAssetUrl_toPath_usingBlock(const std::string& assetURL, const std::string& path,
                                                            SavedPathBlock block) {
    getAssetByAssetUrl_usingBlock(assetURL, [assetURL, path, block = std::move(block)](std::shared_ptr<ALAsset> asset) {
        auto representation = asset ? asset->defaultRepresentation() : nullptr;
        bool copied = false;
        if (representation) {
            // The representation is captured by reference, which is fine because copyPiecesToPath
            // finishes with the reader before it returns.
            copied = copyPiecesToPath(
                [&representation](uint8_t* buffer, int64_t offset, size_t length, NSError* error) {
                    return representation->getBytes_fromOffset_length_error(buffer, offset, length, error);
                },
                path);
        } else {
            std::error_code ignored;
            // Clears the path just as a failed copy does, so an older file is not mistaken for
            // this asset. The error code overload keeps a failed removal from throwing, and its
            // outcome is not used.
            std::filesystem::remove(path, ignored);
            QXPAppLog("no asset for url=%s", assetURL.c_str());
        }
        // The path is passed on only after a complete copy. On nullopt the file at that path has
        // already been asked to be removed, so callers need no cleanup of their own.
        if (block) block(copied ? std::optional<std::string>(path) : std::nullopt);
    });
}
