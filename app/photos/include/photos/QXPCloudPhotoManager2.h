// QXPCloudPhotoManager2, the cloud photo library: a mirror, in the SQLite file
// "PhotoData.db" of the caches folder, of the albums and photos the user's media servers
// publish, read from the daemon through the cloud manager by the refresh, and the album
// and photo queries every list screen answers from it.
//
// Two tables: QXPPHOTOALBUM (collection id -> album object id, deleted flag) and QXPPHOTO
// (one row a photo, with its download state and offline copy). Every write runs through
// `queue()` (one connection, one block at a time); every query opens a connection of its
// own and sees the mirror before or after a whole merge, never part of one.
//
// The refresh reads all albums and all photos, merges both lists into the tables in one
// transaction and, only after that transaction committed, asks the download manager to
// delete the offline copies of photos that left the cloud; a failed merge rolls back and
// deletes nothing. New keys go to a temporary table, so a library of any size merges
// without binding its key list.
//
// Refresh times (features 1 and 60) are doubles of seconds since 1970 in the user
// defaults; the screens keep the one they loaded with and ask hasUpdateSince_forSyncFeature.
//
// One instance per process (sharedInstance, over the shared cloud and download managers);
// create() makes one over other links (tests, a restarted app).
//
// Thread safety: every operation may be called from any thread. `metadataLock` serialises
// every change of the mirror (the whole refresh, the offline, deletion and rotation
// changes); the refresh-thread slot has its own lock. Notifications are posted with
// neither lock held, on the thread that runs the step.
#ifndef ZQE_APP_PHOTOS_QXPCLOUDPHOTOMANAGER2_H
#define ZQE_APP_PHOTOS_QXPCLOUDPHOTOMANAGER2_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/QXMediaRecords.h"
#include "dispatch/NSObject.h"
#include "foundation/NSNotificationCenter.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhoto.h"
#include "photos/QXPSQLite.h"

class QDDownloadManager;

// The user-default keys of the stored refresh times.
#define QXPDefaultKeyMetadataUpdatedTime "QXPDefaultKeyMetadataUpdatedTime"
#define QXPDefaultKeyPhotrailDownloadUpdatedTime "QXPDefaultKeyPhotrailDownloadUpdatedTime"

// What the library reaches outside itself. Every member may be empty: a read then answers
// -1, a test answers false, and no download manager means no offline copies.
struct QXPCloudPhotoLinks {
    std::function<int(std::vector<QXMediaRecordPtr>* list)> readPhotoAlbums;
    std::function<int(std::vector<QXMediaRecordPtr>* list)> readPhotos;
    std::function<bool()> isCCDSetupComplete;
    std::function<bool()> hasMediaServer;
    std::function<std::shared_ptr<QDDownloadManager>()> downloadManager;
    // The database file; empty: the caches folder's "PhotoData.db", worked out on first use.
    std::string databasePath;
};

class QXPCloudPhotoManager2 : public NSObject {
    struct Private {};

public:
    // The batched read's block: the batch, a position number and the read's own stop flag.
    using PhotoBatchBlock = std::function<void(const std::vector<QXPPhotoPtr>* batch, int position, bool* stop)>;

    // The one library of the process, over the shared cloud manager and download manager;
    // made, with both tables, on first call.
    static std::shared_ptr<QXPCloudPhotoManager2> sharedInstance();
    // A library of its own over `links`; both tables are made now.
    static std::shared_ptr<QXPCloudPhotoManager2> create(QXPCloudPhotoLinks links);
    // The links of sharedInstance.
    static QXPCloudPhotoLinks defaultLinks();

    QXPCloudPhotoManager2(Private, QXPCloudPhotoLinks links);
    // Stops observing and waits until a running refresh ended.
    ~QXPCloudPhotoManager2() override;

    // ----- Database and queries -------------------------------------------------------
    std::string databaePath();
    QXPSQLiteQueue& queue();
    void creatPhotoAlbumTableIfNotExist();
    void creatPhotoTableIfNotExist();

    // Albums with their counts and cover (the newest photo); nothing when the database
    // cannot be opened. `condition` is one of this library's or its callers' constants.
    std::optional<std::vector<QXPAlbumPtr>> getAlbumsWithCondition_withArgumentsInArray_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
        const std::optional<std::string>& condition, const std::optional<QXPSQLValues>& arguments, bool containPhotos,
        bool offlineOnly, bool descending);
    std::optional<std::vector<QXPAlbumPtr>> getAllAlbumsIsContainPhotos_isOfflineOnly(bool containPhotos,
                                                                                      bool offlineOnly);
    QXPAlbumPtr getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
        const std::string& collectionId, bool containPhotos, bool offlineOnly, bool descending);
    // The whole library as one album (type 3, collection id "100002").
    QXPAlbumPtr getPhotoLibrayIsOfflineOnly(bool offlineOnly);
    std::optional<std::vector<QXPPhotoPtr>> getPhotosWithConditions_withArgumentsInArray_orderBy(
        const std::optional<std::string>& condition, const std::optional<QXPSQLValues>& arguments,
        const std::optional<std::string>& order);
    // The batched read: a first batch of 500, then batches of 4000, each in the reverse of
    // the query's order; always ends with a call without a batch, position 2147483647
    // and the stop flag set. Each call has its own stop flag.
    void getPhotosWithConditions_withArgumentsInArray_orderBy_usingBlock(const std::optional<std::string>& condition,
                                                                        const std::optional<QXPSQLValues>& arguments,
                                                                        const std::optional<std::string>& order,
                                                                        const PhotoBatchBlock& block);
    std::optional<std::vector<QXPPhotoPtr>> getAllPhotosIsOfflineOnly(bool offlineOnly);
    void getAllPhotosIsOfflineOnly_usingBlock(bool offlineOnly, const PhotoBatchBlock& block);
    std::optional<std::vector<QXPPhotoPtr>> getDownloadingPhotos();
    static int getQXPhotoDownloadStatusFromQXDownloadItemStatus(int itemStatus);

    // ----- Refresh from the daemon ------------------------------------------------------
    void start();
    void refreshMetadata();
    void runRefreshMetadataThread();
    // Merges the daemon's lists into the mirror and posts the completion. A kept photo
    // that moved to another album (same id, another "id,album" download id) takes its
    // download along, before the merge (its download id is matched whole against the
    // listed photos' ids and the albums listed or known to the mirror, so a process ended
    // anywhere leaves nothing the next refresh cannot carry over); after it, the downloads
    // of photos no longer listed go, and a row that says its photo is on the device while
    // no finished download holds its file is set back to not downloaded. True when a
    // refresh was asked for while it ran: the refresh slot stays taken for the caller to
    // read again.
    bool updateMetadata();
    bool updateAlbums_toDB_hasUpdated(const std::vector<QXMediaRecordPtr>& albums, QXPSQLiteDatabase& db,
                                      bool* hasUpdated);
    bool updatePhotos_toDB_hasUpdated(const std::vector<QXMediaRecordPtr>& photos, QXPSQLiteDatabase& db,
                                      bool* hasUpdated);
    double getUpdateTimeForSyncFeature(int feature);
    void setUpdateTime_forSyncFeature(double time, int feature);
    void updateRefreshTimeForFeature(int feature);
    bool hasUpdateSince_forSyncFeature(double time, int feature);
    void postRefreshStartForFeature(int feature);
    void postRefreshcompleteForFeature(int feature);
    void resetAllData();
    void handleCCDRefreshStart(const NSNotification& note);
    void handleCCDRefreshComplete(const NSNotification& note);
    void handleCCDSetupComplete(const NSNotification& note);
    void handleStorageNodeChange(const NSNotification& note);

    // Serialises every change of the mirror.
    std::mutex& metadataLock() { return metadataLock_; }
    // True while a refresh thread runs.
    bool isRefreshRunning();
    const QXPCloudPhotoLinks& links() const { return links_; }
    std::shared_ptr<QDDownloadManager> downloadManager() const;

    // --- offline copies, deletion and rotation ---
    // The user's actions on cloud photos. Each talks to the download manager or to the
    // media server, then changes the mirror under metadataLock. Id lists are bound in
    // slices (QXPSQLiteMaxBatch), so a list of any length stays under SQLite's variable
    // limit. A failed database step is logged as "DB Error %d: %@"; what the media server
    // did is not undone.
    //
    // The media server's commands, media type first; each answers 0 when done, else an
    // error code. An empty command goes to the shared cloud manager.
    struct MediaServerCommands {
        std::function<int(const std::string& mediaType, const std::string& objectId)> deleteMedia;
        std::function<int(const std::string& mediaType, const std::string& collection, const std::string& objectId)>
            deleteFolder;
        std::function<int(const std::string& mediaType, const std::string& objectId, int orientation,
                          const std::string& format)>
            rotateImage;
    };
    // The commands of `manager` (held weakly: a command of a manager gone answers -1).
    static MediaServerCommands mediaServerCommandsOf(const std::shared_ptr<class QXCCDManager>& manager);
    void setMediaServerCommands(MediaServerCommands commands);

    // Keep offline: requests of priority 4 (high) or -4 for the photos not yet kept, set
    // to status 1 (the refresh time of feature 1 moves even when none was), then handed
    // to the download manager.
    void downloadPhotos_setHighPriority(const std::vector<QXPPhotoPtr>& photos, bool high);
    // Status 0 and no local address first, then the download manager cancels the
    // downloads (cancel) or deletes their copies (remove).
    void cancelDownloadForPhotos(const std::vector<QXPPhotoPtr>& photos);
    void removeCacheForPhotos(const std::vector<QXPPhotoPtr>& photos);
    // DOWNLOAD_STATUS and LOCAL_URL of the rows of those object ids (none for an empty
    // list); the refresh time of feature 1 moves, also after a failure. Posts nothing.
    void setPhotosByObjectIDs_toDownloadStatus_andLocalUrl(const std::vector<std::string>& objectIds, int status,
                                                           const std::string& localUrl);
    // A finished keep-offline download (QDNotificationOnComplete without "error";
    // registered by start): the photo of its request (the request code of the keep-offline
    // request; a download resumed after a start has none: the photo whose whole download
    // id it is) gets status 3 and the file's "file://" address. A completion that carries
    // no "priority" is matched by the download manager's item of that object id.
    void handleDownloadComplete(const NSNotification& note);
    // The mirror's ORIENTATION first (kept even when the media server refuses), then the
    // media server's rotation: its result, 0 on success.
    int setPhoto_toOrientation(const QXPPhoto& photo, int orientation);
    // True when the media server deleted it; then its offline copy is deleted, the row
    // flagged and, after the lock, QXPNotificationRefreshComplete posted for feature 1.
    bool deletePhoto(const QXPPhoto& photo);
    // Deletes in order until the first failure: 0 when all were deleted, else that code.
    // The deleted ones are appended to *deleted (when given) and flagged.
    int deletePhotos_andReturnDeletedPhotos(const std::vector<QXPPhotoPtr>& photos,
                                            std::vector<QXPPhotoPtr>* deleted);
    // True when the media server deleted the album's folder; then its photos' offline
    // copies are deleted and only the album row is flagged.
    bool deleteAlbum(const QXPAlbum& album);

    std::mutex offlineMutex_;
    MediaServerCommands mediaServer_;  // guarded by offlineMutex_
    // --- end of offline copies, deletion and rotation ---

private:
    void registerObservers();
    // REQUIRES: metadataLock held.
    void carryDownloadsToListedAlbums(const std::vector<QXMediaRecordPtr>& photos, QDDownloadManager& manager);
    void forgetCopiesNotOnTheDevice(QDDownloadManager& manager);
    // The mirror's photos whose download id is `downloadId`, whole.
    std::vector<std::string> photosOfDownloadId(const std::string& downloadId);
    std::optional<std::vector<QXPPhotoPtr>> readPhotos(const std::string& where, const QXPSQLValues& arguments,
                                                       const std::optional<std::string>& order);

    const QXPCloudPhotoLinks links_;
    std::mutex pathMutex_;
    std::string databaePath_;                // guarded by pathMutex_
    std::unique_ptr<QXPSQLiteQueue> queue_;  // guarded by pathMutex_ until made

    std::mutex metadataLock_;
    // The two id sets below, never waited for across a refresh (which holds
    // metadataLock_); taken after metadataLock_ where both are held.
    std::mutex downloadIdsMutex_;
    // Download ids the user cancelled or whose copies were removed since they were last
    // kept offline: a completion handled meanwhile, whose write would land after the
    // cancel's, leaves them not kept (it checks them under metadataLock_). Guarded by
    // downloadIdsMutex_.
    std::set<std::string> droppedDownloads_;
    // Photo ids kept offline whose "requested" (status 1) the mirror could not write (a
    // full disk): the photos being downloaded are those of status 1 and these, until a
    // later write of their state. Guarded by downloadIdsMutex_.
    std::set<std::string> unwrittenRequests_;
    // setPhotosByObjectIDs_toDownloadStatus_andLocalUrl with metadataLock held; false when
    // the mirror refused it.
    bool writeDownloadState(const std::vector<std::string>& objectIds, int status, const std::string& localUrl);
    bool observing_ = false;  // guarded by threadMutex_

    // The refresh-thread slot: the test-and-set and the clear are one step each.
    std::mutex threadMutex_;
    std::condition_variable threadEnded_;
    bool refreshRunning_ = false;  // guarded by threadMutex_
    bool refreshAgain_ = false;    // guarded by threadMutex_; asked for while one ran
    int threadsAlive_ = 0;         // guarded by threadMutex_; detached refresh threads not yet ended
};

using QXPCloudPhotoManager2Ptr = std::shared_ptr<QXPCloudPhotoManager2>;

#endif
