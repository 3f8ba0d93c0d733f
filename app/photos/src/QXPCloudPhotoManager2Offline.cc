// The cloud photo library's offline copies, deletion and rotation.
#include <utility>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSString.h"
#include "net/NSURLConnection.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXDownloadItem.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoHandler.h"
#include "photos_shared.h"

using qx_photos::updateInSlices;

namespace {

constexpr const char* kMediaTypePhoto = "photo";
// handleDownloadComplete recognises an offline copy by these two priorities, so a request sent
// with another one would finish without being recorded.
constexpr int kKeepOfflineHigh = QDDownloadPriorityHigh;  // 4
constexpr int kKeepOfflineLow = QDDownloadPriorityLow;    // -4

void logDbError(const QXPSQLiteDatabase& db) {
    QXPAppLog("DB Error %d: %@", db.lastErrorCode(), db.lastErrorMessage());
}

// The photo's id in the mirror: its cloud record's id, else its object id.
std::string mirrorId(const QXPPhoto& photo) {
    if (auto record = photo.qxPhoto(); record && record->id) return *record->id;
    return photo.objectID();
}

}  // namespace

QXPCloudPhotoManager2::MediaServerCommands QXPCloudPhotoManager2::mediaServerCommandsOf(
    const std::shared_ptr<QXCCDManager>& manager) {
    // A weak pointer, so stored commands do not keep the manager alive. Once it is gone they
    // return -1, which callers treat as a refusal because only 0 means success.
    std::weak_ptr<QXCCDManager> weak = manager;
    MediaServerCommands commands;
    commands.deleteMedia = [weak](const std::string& type, const std::string& objectId) {
        auto m = weak.lock();
        return m ? m->deleteMedia_objectId(type, objectId) : -1;
    };
    commands.deleteFolder = [weak](const std::string& type, const std::string& collection,
                                   const std::string& objectId) {
        auto m = weak.lock();
        return m ? m->deleteFolder_collection_objectId(type, collection, objectId) : -1;
    };
    commands.rotateImage = [weak](const std::string& type, const std::string& objectId, int orientation,
                                  const std::string& format) {
        auto m = weak.lock();
        return m ? m->rotateImage_objectId_orientation_format(type, objectId, orientation, format) : -1;
    };
    return commands;
}

void QXPCloudPhotoManager2::setMediaServerCommands(MediaServerCommands commands) {
    // The callers copy the commands out under this mutex and run the copy after releasing it, so
    // replacing them does not affect a call already under way.
    std::lock_guard lock(offlineMutex_);
    mediaServer_ = std::move(commands);
}

namespace {

QXPCloudPhotoManager2::MediaServerCommands withDefaults(QXPCloudPhotoManager2::MediaServerCommands commands) {
    // With all three commands set the shared manager is not touched; otherwise only the missing
    // ones are taken from it.
    if (commands.deleteMedia && commands.deleteFolder && commands.rotateImage) return commands;
    auto shared = QXPCloudPhotoManager2::mediaServerCommandsOf(QXCCDManager::sharedCCDManager());
    if (!commands.deleteMedia) commands.deleteMedia = shared.deleteMedia;
    if (!commands.deleteFolder) commands.deleteFolder = shared.deleteFolder;
    if (!commands.rotateImage) commands.rotateImage = shared.rotateImage;
    return commands;
}

}  // namespace

void QXPCloudPhotoManager2::downloadPhotos_setHighPriority(const std::vector<QXPPhotoPtr>& photos, bool high) {
    if (photos.empty()) return;
    std::vector<QXDownloadRequestItem> requests;
    std::vector<std::string> noted;
    for (const auto& photo : photos) {
        // A photo already kept offline is not requested again, so its stored state and local URL
        // stay as they are.
        if (!photo || photo->downloadStatus() == QXPDownloadStatusDownloaded) continue;
        QXDownloadRequestItem request;
        request.url = photo->remoteURL();
        request.objectId = QXPPhotoHandler::setDownloadObjectId(*photo);
        request.offline = true;
        request.priority = high ? kKeepOfflineHigh : kKeepOfflineLow;
        request.contentSize = 0;
        // The photo comes back with the download's progress and completion.
        request.requestCode = NSValueBox(photo);
        requests.push_back(std::move(request));
        noted.push_back(photo->objectID());
    }
    {
        // The lock order is metadataLock() first, then downloadIdsMutex_. The inner scope has to
        // end before writeDownloadState, which takes downloadIdsMutex_ itself.
        std::lock_guard lock(metadataLock());
        {
            std::lock_guard ids(downloadIdsMutex_);
            // Asking for a photo again lifts the mark of an earlier cancel or removal; with the
            // mark left in place its completion would be ignored.
            for (const auto& request : requests) droppedDownloads_.erase(request.objectId);
        }
        // Written before the manager gets the requests: a download that finishes at once then
        // records its state after this one and is not set back to waiting.
        writeDownloadState(noted, QXPDownloadStatusWaiting, "");
    }
    auto manager = downloadManager();
    if (manager && !requests.empty()) manager->downloadQXDownloadRequestItems(requests);
}

void QXPCloudPhotoManager2::cancelDownloadForPhotos(const std::vector<QXPPhotoPtr>& photos) {
    if (photos.empty()) return;
    std::vector<std::string> ids, downloads;
    for (const auto& photo : photos) {
        if (!photo) continue;
        // Two ids per photo: the mirror's id for the database row and the download id for the
        // manager and the dropped marks.
        ids.push_back(mirrorId(*photo));
        downloads.push_back(QXPPhotoHandler::setDownloadObjectId(*photo));
    }
    // The download manager cancels first: a transfer ending meanwhile then ends as
    // cancelled instead of recording the photo as kept after it was marked not kept. A
    // completion it announced before is not applied any more.
    {
        std::lock_guard ids(downloadIdsMutex_);
        droppedDownloads_.insert(downloads.begin(), downloads.end());
    }
    if (auto manager = downloadManager()) manager->cancelDownloadForObjectIds(downloads);
    // Takes metadataLock() itself, so it is called with no lock held.
    setPhotosByObjectIDs_toDownloadStatus_andLocalUrl(ids, QXPDownloadStatusNone, "");
}

void QXPCloudPhotoManager2::removeCacheForPhotos(const std::vector<QXPPhotoPtr>& photos) {
    if (photos.empty()) return;
    std::vector<std::string> ids, downloads;
    for (const auto& photo : photos) {
        if (!photo) continue;
        ids.push_back(mirrorId(*photo));
        downloads.push_back(QXPPhotoHandler::setDownloadObjectId(*photo));
    }
    {
        // The mark and the new state are set under one hold of the lock. A completion that came
        // first is overwritten here, and one that comes later finds the mark and writes nothing.
        std::lock_guard lock(metadataLock());
        {
            std::lock_guard dropped(downloadIdsMutex_);
            droppedDownloads_.insert(downloads.begin(), downloads.end());
        }
        writeDownloadState(ids, QXPDownloadStatusNone, "");
    }
    // The files go after the mirror has stopped naming them, so a list read in between does not
    // point to a deleted copy.
    if (auto manager = downloadManager()) manager->deleteFileByObjectIds(downloads);
}

void QXPCloudPhotoManager2::setPhotosByObjectIDs_toDownloadStatus_andLocalUrl(const std::vector<std::string>& objectIds,
                                                                              int status,
                                                                              const std::string& localUrl) {
    std::lock_guard lock(metadataLock());
    writeDownloadState(objectIds, status, localUrl);
}

// The caller must hold metadataLock() and must not hold downloadIdsMutex_, which is taken here.
// The return value tells whether the update was written; the refresh time moves on either way.
bool QXPCloudPhotoManager2::writeDownloadState(const std::vector<std::string>& objectIds, int status,
                                               const std::string& localUrl) {
    const bool written = updateInSlices(queue(), "UPDATE QXPPHOTO SET DOWNLOAD_STATUS=?, LOCAL_URL=? WHERE OBJECT_ID IN ",
                                        {int64_t{status}, localUrl}, objectIds);
    // A later state supersedes a request the mirror could not write; a request it cannot
    // write is still a photo being downloaded (the queue lists it, stop-all cancels it).
    {
        std::lock_guard ids(downloadIdsMutex_);
        for (const auto& id : objectIds) {
            // If a request for photos a and b cannot be written, both ids are noted and
            // getDownloadingPhotos reads them by id. Any later state removes them, even if that
            // write fails too.
            if (!written && status == QXPDownloadStatusWaiting) unwrittenRequests_.insert(id);
            else unwrittenRequests_.erase(id);
        }
    }
    // The lists reload their counts on a new refresh time, whatever the update did.
    updateRefreshTimeForFeature(QXPSyncFeaturePhotoMetadata);
    return written;
}

void QXPCloudPhotoManager2::handleDownloadComplete(const NSNotification& note) {
    const NSDictionary& info = note.userInfo();
    // A failed download leaves the stored state as it was.
    if (!info["error"].isNil()) return;
    const std::string downloadId = info["objectId"].stringValue();
    int priority = 0;
    if (!info["priority"].isNil()) {
        priority = info["priority"].intValue();
    } else {
        // A file found complete when it was asked for is reported without its priority:
        // the download manager's item tells whether it was kept offline.
        auto manager = downloadManager();
        auto item = manager ? manager->getQXDownloadItemByObjectID(downloadId) : nullptr;
        // Without a priority and without an item nothing shows that the file was meant to be kept
        // offline, so nothing is recorded.
        if (!item) return;
        priority = item->priority();
    }
    // Downloads with other priorities were not asked for as offline copies and must not mark their
    // photos as kept.
    if (priority != kKeepOfflineHigh && priority != kKeepOfflineLow) return;
    // The photo of the request; a download resumed after a start carries none: the
    // photos whose download id it is, whole.
    std::vector<std::string> photoIds;
    auto photo = info["requestCode"].objectAs<QXPPhoto>();
    // The photo carried by the request is used only if its download id is the one that finished;
    // otherwise the mirror is searched for that id.
    if (photo && QXPPhotoHandler::setDownloadObjectId(*photo) == downloadId)
        photoIds.push_back(mirrorId(*photo));
    else
        photoIds = photosOfDownloadId(downloadId);
    if (photoIds.empty()) return;
    QXPAppLog("handleDownloadComplete for object id: %@", photoIds.front());
    // Under the lock of the photos' records: a cancel or a removal since the photo was
    // kept offline (it notes the download before it takes this lock to write) leaves its
    // photos not kept, whichever write would come first.
    std::lock_guard lock(metadataLock());
    bool dropped = false;
    {
        std::lock_guard ids(downloadIdsMutex_);
        // The mark is read while metadataLock() is held, and the write below happens under the
        // same hold, so no removal can write its state in between.
        dropped = droppedDownloads_.count(downloadId) > 0;
    }
    if (dropped) {
        QXPAppLog("handleDownloadComplete of a cancelled download: %@", downloadId);
        return;
    }
    writeDownloadState(photoIds, QXPDownloadStatusDownloaded,
                       NSString::fileURLOfPathOrFileURL(info["filePath"].stringValue()));
}

// Returns the PC's error code, or 0 once the PC has taken the turn. A failed write to the mirror
// is logged and does not change that result.
int QXPCloudPhotoManager2::setPhoto_toOrientation(const QXPPhoto& photo, int orientation) {
    const std::string objectId = photo.objectID();
    const std::string format = photo.fileFormat();
    MediaServerCommands commands;
    {
        std::lock_guard lock(offlineMutex_);
        // Copied so that offlineMutex_ is not held during the call to the PC.
        commands = mediaServer_;
    }
    // The mirror keeps the new orientation only once the PC took it, so a refused turn
    // leaves the stored value as the PC has it.
    const int error = withDefaults(std::move(commands)).rotateImage(kMediaTypePhoto, objectId, orientation, format);
    if (error != 0) return error;
    {
        std::lock_guard lock(metadataLock());
        queue().inDatabase([&](QXPSQLiteDatabase& db) {
            if (!db.execute("UPDATE QXPPHOTO SET ORIENTATION=? WHERE OBJECT_ID=?", {int64_t{orientation}, objectId}))
                logDbError(db);
        });
        updateRefreshTimeForFeature(QXPSyncFeaturePhotoMetadata);
    }
    return 0;
}

// Deletes on the PC first and touches the local file and the mirror only if that succeeded. The
// result tells what the PC did: it is true even if the mirror's row could not be marked.
bool QXPCloudPhotoManager2::deletePhoto(const QXPPhoto& photo) {
    const std::string objectId = photo.objectID();
    const std::string downloadId = QXPPhotoHandler::setDownloadObjectId(photo);
    MediaServerCommands commands;
    {
        std::lock_guard lock(offlineMutex_);
        commands = mediaServer_;
    }
    commands = withDefaults(std::move(commands));
    bool deleted = false, post = false;
    {
        std::lock_guard lock(metadataLock());
        deleted = commands.deleteMedia(kMediaTypePhoto, objectId) == 0;
        if (deleted) {
            if (auto manager = downloadManager()) manager->deleteFileByObjectId(downloadId);
            queue().inDatabase([&](QXPSQLiteDatabase& db) {
                // The row is marked rather than removed; the reads leave it out through their
                // condition on IS_DELETED.
                post = db.execute("UPDATE QXPPHOTO SET IS_DELETED=? WHERE OBJECT_ID=?", {int64_t{1}, objectId});
                if (!post) logDbError(db);
            });
            if (post) updateRefreshTimeForFeature(QXPSyncFeaturePhotoMetadata);
        }
    }
    // Posted after the lock's scope has ended, so a listener that needs metadataLock() during the
    // post does not find it held here.
    if (post) postRefreshcompleteForFeature(QXPSyncFeaturePhotoMetadata);
    return deleted;
}

// Deletes one by one and stops at the first refusal, returning its code. If the second of three
// photos is refused, the first is marked and reported, and the third is not tried. An empty list
// returns 0.
int QXPCloudPhotoManager2::deletePhotos_andReturnDeletedPhotos(const std::vector<QXPPhotoPtr>& photos,
                                                               std::vector<QXPPhotoPtr>* deleted) {
    MediaServerCommands commands;
    {
        std::lock_guard lock(offlineMutex_);
        commands = mediaServer_;
    }
    commands = withDefaults(std::move(commands));
    int result = 0;
    bool post = false;
    {
        std::lock_guard lock(metadataLock());
        std::vector<std::string> ids;
        for (const auto& photo : photos) {
            if (!photo) continue;
            const std::string objectId = photo->objectID();
            result = commands.deleteMedia(kMediaTypePhoto, objectId);
            if (result != 0) break;
            ids.push_back(objectId);
            // Photos are appended, so what the caller already had in the list stays in it.
            if (deleted) deleted->push_back(photo);
        }
        if (!ids.empty()) {
            // Runs after an early stop too, so the mirror also drops the photos that the PC
            // deleted before the refusal.
            post = updateInSlices(queue(), "UPDATE QXPPHOTO SET IS_DELETED=? WHERE OBJECT_ID IN ", {int64_t{1}}, ids);
            if (post) updateRefreshTimeForFeature(QXPSyncFeaturePhotoMetadata);
        }
    }
    if (post) postRefreshcompleteForFeature(QXPSyncFeaturePhotoMetadata);
    return result;
}

// Works like deletePhoto for a whole album: the PC decides, then the downloaded files go and the
// album's row is marked. The result is the PC's answer.
bool QXPCloudPhotoManager2::deleteAlbum(const QXPAlbum& album) {
    MediaServerCommands commands;
    {
        std::lock_guard lock(offlineMutex_);
        commands = mediaServer_;
    }
    commands = withDefaults(std::move(commands));
    bool deleted = false, post = false;
    {
        std::lock_guard lock(metadataLock());
        deleted = commands.deleteFolder(kMediaTypePhoto, album.collectionID, album.id) == 0;
        if (deleted) {
            // Read before the album is marked below, because this lookup passes over deleted
            // albums and would then find no photos. Offline-only is false so that photos still
            // downloading are included.
            auto stored = getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
                album.collectionID, true, false, true);
            if (stored && !stored->photos.empty()) {
                std::vector<std::string> downloads;
                for (const auto& photo : stored->photos) downloads.push_back(QXPPhotoHandler::setDownloadObjectId(*photo));
                if (auto manager = downloadManager()) manager->deleteFileByObjectIds(downloads);
            }
            queue().inDatabase([&](QXPSQLiteDatabase& db) {
                post = db.execute("UPDATE QXPPHOTOALBUM SET IS_DELETED=? WHERE COLLECTION_ID_REF=?",
                                  {int64_t{1}, album.collectionID});
                if (!post) logDbError(db);
            });
            // The refresh time changes only if the row was marked, and the notification after the
            // lock depends on the same flag.
            if (post) updateRefreshTimeForFeature(QXPSyncFeaturePhotoMetadata);
        }
    }
    if (post) postRefreshcompleteForFeature(QXPSyncFeaturePhotoMetadata);
    return deleted;
}
