// QXPDatabaseManager: the photo store, the store "Photo" of the object-store base in the
// app's caches folder ("Photo.sqlite"). It keeps one "Photo" record per photo the app
// remembered something about: above all the rotation the user gave a photo that is not a
// cloud photo, and the photos of an album the older cloud photo front saved. The model
// also declares the entities "Photrail" and "PhotrailThumbnail" (kept by the camera-roll
// upload); this store only lists and deletes them.
//
// A record's attributes are the photo record's fields (copyPhoto_toCore / copyCore_toPhoto);
// every one may be empty, and an absent address stays absent. `fileSize` is kept as a
// 64-bit number: a file of 2 GiB and more comes back with its size.
//
// The list `photos` holds every "Photo" record: loaded once at creation, then kept in step
// by this store's own inserts and deletions (records written into the file by anything
// else are seen at the next launch). Lookups by object id search the list. An update of a
// listed record re-reads it in the calling thread's context and that object takes the
// record's place in the list, so each thread changes only objects of its own context.
//
// Sort columns (getPhotoColumnName): 0 objectId, 1 type, 2 remoteURL, 3 title, 4 albumName,
// 5 dateTime, 6 thumbnailURL, 7 albumTrackCount (also every number outside 0..16),
// 8 albumTrackSize, 9 fileSize, 10 fileFormat, 11 dateTimeUpdated, 12 dimensions,
// 13 durationSec, 14 downloadStatus, 15 localURL, 16 rotation.
//
// Thread safety: every operation may be called from any thread and works in the calling
// thread's context of the base. One lock serialises the list: it is held across the
// lookup, the insert and the direct save of an insert, never across commit() (a
// background commit waits for the main thread to merge it, and the main thread may be
// waiting for this lock). A background commit is visible in the main context once the
// main thread ran its queue (see QXThreadSafeDatabaseManager).
#ifndef ZQE_APP_PHOTOS_QXPDATABASEMANAGER_H
#define ZQE_APP_PHOTOS_QXPDATABASEMANAGER_H

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/QXThreadSafeDatabaseManager.h"
#include "coredata/CoreData.h"
#include "foundation/NSError.h"
#include "photos/QXPPhoto.h"

#define QXPPhotoDatabaseName "Photo"
#define QXPPhotoEntityName "Photo"
#define QXPPhotrailEntityName "Photrail"
#define QXPPhotrailThumbnailEntityName "PhotrailThumbnail"

using QXPStoreRecords = std::vector<std::shared_ptr<NSManagedObject>>;

class QXPDatabaseManager : public QXThreadSafeDatabaseManager {
public:
    // The process-wide store, made on first call (on the calling thread).
    static std::shared_ptr<QXPDatabaseManager> defaultManager();
    // A store object of its own over the same file (what defaultManager makes once); tests
    // make one per test, and one more to see what a restart reads.
    static std::shared_ptr<QXPDatabaseManager> create();
    // The data model (registered as "Photo" by create()).
    static std::shared_ptr<NSManagedObjectModel> photoModel();

    // The rotation of the photo's record, 0 without one.
    int32_t getPhotoRotation(const QXPPhoto& photo);
    // Sets the rotation of the photo's record and commits; without a record, adds one with
    // addPhoto_rotation. The result of the commit or of the insert's save.
    bool updatePhotoRotation_rotation(const QXPPhoto& photo, int32_t rotation);
    // Copies every field of the photo into its record and commits; without a record, adds
    // one with addPhoto. The result of the commit or of the insert's save.
    bool updatePhoto(const QXPPhoto& photo);
    // Inserts a record filled from the photo (with `rotation` instead of the photo's own)
    // and saves the calling thread's context directly (no merge into the main context).
    // True on success; a failed save is logged, the record stays out of the list.
    bool addPhoto_rotation(const QXPPhoto& photo, int32_t rotation);
    bool addPhoto(const QXPPhoto& photo);
    // One record per photo, one save for all.
    bool addPhotos(const std::vector<QXPPhotoPtr>& photos);
    // Deletes the photo's record and commits: the commit's error, nothing on success or
    // when there is no record.
    std::optional<NSError> removePhoto(const QXPPhoto& photo);

    // Records whose albumName equals `albumName`, by objectId ascending, as new photos.
    std::vector<QXPPhotoPtr> getAlbumPhotos(const std::string& albumName);
    // Records of `type` (0: all) by dateTime descending, as new photos.
    std::vector<QXPPhotoPtr> getPhotosByType(int32_t type);
    // Records of `type` (0: all) sorted by the column, as stored records.
    QXPStoreRecords getPhotosByType_sortBy_ascending(int32_t type, int column, bool ascending);
    // Every "Photo" record of the store, unsorted.
    QXPStoreRecords getPhotos();
    // The first record whose localURL equals the text; null when none.
    std::shared_ptr<NSManagedObject> getPhotoByURL(const std::string& localURL);
    // The first record of the list whose objectId equals the text; null when none.
    std::shared_ptr<NSManagedObject> getPhotoByObjectID(const std::string& objectId);
    QXPStoreRecords getAllPhotrails();
    QXPStoreRecords getAllPhotrailThumbnails();
    // Deletes every "Photrail" record, then every "Photo" record (the list emptied too).
    void removeAllObjects();

    static void copyPhoto_toCore(const QXPPhoto& photo, NSManagedObject& core);
    static void copyCore_toPhoto(const NSManagedObject& core, QXPPhoto& photo);
    static std::vector<QXPPhotoPtr> copyFromCoreToPhotoArray(const QXPStoreRecords& cores);
    static std::string getPhotoColumnName(int column);

    // The in-memory list (a copy of it; setPhotos replaces it).
    QXPStoreRecords photos() const;
    void setPhotos(QXPStoreRecords photos);

protected:
    std::string storeDirectory() const override;

private:
    void loadPhotos();
    // The list entry of `objectId`; the list end when none. REQUIRES: listLock_ held.
    QXPStoreRecords::iterator findLocked(const std::string& objectId);
    // The record of `objectId` in the calling thread's context (re-read from the store
    // unless the list's object is already of that context); null when the fetch finds
    // none. REQUIRES: listLock_ held.
    std::shared_ptr<NSManagedObject> ownRecordLocked(QXPStoreRecords::iterator listed);
    // Inserts a record of `values` and saves directly; appends on success. REQUIRES: listLock_ held.
    bool insertLocked(const NSDictionary& values);
    QXPStoreRecords fetch(const NSFetchRequest& request);

    mutable std::mutex listLock_;
    QXPStoreRecords photos_;  // guarded by listLock_
};

#endif
