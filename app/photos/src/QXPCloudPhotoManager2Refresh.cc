// The cloud photo library's refresh from the daemon: its start and notifications, the
// merge of the daemon's lists into the mirror, the refresh times and the reset.
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSDate.h"
#include "foundation/NSUserDefaults.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoHandler.h"
#include "photos_shared.h"

using qx_photos::LogDbError;
using qx_photos::updateInSlices;

namespace {

// The merge fills one list of values per statement and row in place, so that a text
// reuses the room of the previous row's (a large library merges without an allocation
// per value).
void SetText(QXPSQLValue& slot, const std::optional<std::string>& text) {
    // An absent text puts the slot in its empty state and drops the string it held, so the next
    // text in that slot allocates again.
    if (!text) {
        slot = std::monostate{};
    } else if (auto* s = std::get_if<std::string>(&slot)) {
        s->assign(*text);
    } else {
        slot = *text;
    }
}

void SetText(QXPSQLValue& slot, const std::string& text) {
    if (auto* s = std::get_if<std::string>(&slot)) {
        s->assign(text);
    } else {
        slot = text;
    }
}

template <typename T>
void SetNumber(QXPSQLValue& slot, const std::optional<T>& n) {
    if (n) {
        slot = static_cast<int64_t>(*n);
    } else {
        slot = std::monostate{};
    }
}

// A plain integer cannot deduce the template's optional, so it lands here. The callers cast the
// times to int64_t first.
void SetNumber(QXPSQLValue& slot, int64_t n) { slot = n; }

void Post(const std::string& name, NSDictionary info) {
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(name, nullptr, std::move(info));
}

// The temporary tables of the merge's new keys.
constexpr const char* kNewAlbumKeys = "QXP_NEW_ALBUM_KEYS";
constexpr const char* kNewPhotoKeys = "QXP_NEW_PHOTO_KEYS";

}  // namespace

// The observer is removed before the wait, so that no further notification starts a refresh on an
// object that is going away. The flag is copied out so that threadMutex_ is not held during
// removeObserver, because the handlers can take that mutex too.
QXPCloudPhotoManager2::~QXPCloudPhotoManager2() {
    bool observing = false;
    {
        std::lock_guard lock(threadMutex_);
        observing = observing_;
    }
    if (observing) NSNotificationCenter::defaultCenter().removeObserver(this);
    std::unique_lock lock(threadMutex_);
    // The wait gives the mutex up while it sleeps. The refresh thread needs it to finish
    // updateMetadata and to lower threadsAlive_.
    threadEnded_.wait(lock, [this] { return threadsAlive_ == 0; });
}

// ----- Start and the refresh thread ----------------------------------------------------------

void QXPCloudPhotoManager2::registerObservers() {
    // The handlers capture a bare this, so they must not outlive the object. They are registered
    // under this as the observer, which lets the destructor drop them with one removeObserver
    // call.
    auto& center = NSNotificationCenter::defaultCenter();
    center.addObserver_selector_name_object(
        this, [this](const NSNotification& n) { handleCCDRefreshStart(n); }, QXNotificationVistelRefreshStart,
        nullptr);
    center.addObserver_selector_name_object(
        this, [this](const NSNotification& n) { handleCCDRefreshComplete(n); }, QXNotificationVistelRefreshComplete,
        nullptr);
    center.addObserver_selector_name_object(
        this, [this](const NSNotification& n) { handleCCDSetupComplete(n); }, QXNotificationCCDSetupComplete,
        nullptr);
    center.addObserver_selector_name_object(
        this, [this](const NSNotification& n) { handleDownloadComplete(n); }, QDNotificationOnComplete, nullptr);
    center.addObserver_selector_name_object(
        this, [this](const NSNotification& n) { handleStorageNodeChange(n); }, QXNotificationStorageNodeChange,
        nullptr);
}

void QXPCloudPhotoManager2::start() {
    {
        std::lock_guard lock(threadMutex_);
        if (observing_) return;
        // Set under the same lock as the check and before registering, so two calls at once still
        // register the observers a single time.
        observing_ = true;
    }
    registerObservers();
    // A stored time of 0 means that no merge has recorded a change since the first start or the
    // last reset. When the daemon is not set up yet, handleCCDSetupComplete makes the same test
    // later.
    if (links_.isCCDSetupComplete && links_.isCCDSetupComplete() &&
        getUpdateTimeForSyncFeature(QXPSyncFeaturePhotoMetadata) == 0)
        runRefreshMetadataThread();
}

void QXPCloudPhotoManager2::refreshMetadata() { runRefreshMetadataThread(); }

// Stays true across the repeated reads of one thread, because updateMetadata hands the slot on
// instead of freeing it in between.
bool QXPCloudPhotoManager2::isRefreshRunning() {
    std::lock_guard lock(threadMutex_);
    return refreshRunning_;
}

// Takes the single refresh slot and starts a thread, or leaves a note for the thread that holds
// it. The slot is released by updateMetadata, not by the thread body below.
void QXPCloudPhotoManager2::runRefreshMetadataThread() {
    {
        std::lock_guard lock(threadMutex_);
        if (refreshRunning_) {
            // The running refresh may have read the daemon's lists before what this request
            // is about (the PC's albums arriving): it reads them once more when it is done,
            // once for any number of requests meanwhile.
            QXPAppLog("refreshMetadataThread is runnig, it reads once more when done");
            // A flag and not a counter: three requests during one run lead to one more read, which
            // starts after all three and so covers them.
            refreshAgain_ = true;
            return;
        }
        // The slot and the thread count are taken under the lock that checked them and before the
        // thread exists. Otherwise two callers could both start one, or the destructor could see a
        // count of 0 while a thread is starting.
        refreshRunning_ = true;
        ++threadsAlive_;
        // Detached: the thread ends on its own; the destructor waits for threadsAlive_.
        std::thread([this] {
            while (updateMetadata()) postRefreshStartForFeature(QXPSyncFeaturePhotoMetadata);
            // By now updateMetadata has freed the slot, so another refresh thread may already be
            // running. That is why threadsAlive_ is a count and can reach 2 for a moment.
            std::lock_guard lock(threadMutex_);
            --threadsAlive_;
            // Notified with the lock still held: the waiting destructor cannot go on, and destroy
            // the condition variable, until this call is through.
            threadEnded_.notify_all();
        }).detach();
    }
    // Posted after the lock is released, so an observer called on this thread can use
    // isRefreshRunning or refreshMetadata without locking threadMutex_ twice.
    postRefreshStartForFeature(QXPSyncFeaturePhotoMetadata);
}

// One pass of the refresh: it reads both lists from the daemon, merges them in one transaction,
// tidies the downloads and reports completion. The result tells the thread loop whether to make
// another pass.
bool QXPCloudPhotoManager2::updateMetadata() {
    {
        // Held from the daemon read to the file clean-up, so resetAllData cannot empty the tables
        // between the merge and the steps that rely on it. The block ends before the notification
        // is posted.
        std::lock_guard lock(metadataLock_);
        std::vector<QXMediaRecordPtr> albums, photos;
        // A link that is not set counts as a failed read. Both reads must succeed, because the
        // merge takes a photo or album that is not in its list as gone: a failed read passed on as
        // an empty list would empty the mirror.
        const int albumsResult = links_.readPhotoAlbums ? links_.readPhotoAlbums(&albums) : -1;
        const int photosResult = links_.readPhotos ? links_.readPhotos(&photos) : -1;
        if (albumsResult == 0 && photosResult == 0) {
            const auto manager = downloadManager();
            // Before the mirror changes: a process ended in between leaves the downloads
            // under the keys the next refresh lists, which it keeps.
            if (manager) carryDownloadsToListedAlbums(photos, *manager);
            bool changed = false;
            // Albums and photos commit together. If the photos fail after the albums were merged,
            // the rollback undoes both and changed stays false.
            const bool committed = queue().inTransaction([&](QXPSQLiteDatabase& db, bool* rollback) {
                bool albumsChanged = false, photosChanged = false;
                if (!updateAlbums_toDB_hasUpdated(albums, db, &albumsChanged) ||
                    !updatePhotos_toDB_hasUpdated(photos, db, &photosChanged)) {
                    *rollback = true;
                    return;
                }
                changed = albumsChanged || photosChanged;
            });
            if (committed) {
                // The time moves only when a row changed, so hasUpdateSince_forSyncFeature keeps
                // answering false after a refresh that found nothing new.
                if (changed) updateRefreshTimeForFeature(QXPSyncFeaturePhotoMetadata);
                // Only now that the mirror no longer lists them: the offline copies of the
                // photos that left the cloud. A merge that failed keeps every file.
                if (manager) {
                    // The ids to keep are built from the listed album of each photo, the same keys
                    // carryDownloadsToListedAlbums has moved downloads to. Without that move, the
                    // copy of a photo that changed album would be deleted here.
                    std::vector<std::string> keep;
                    keep.reserve(photos.size());
                    for (const auto& record : photos)
                        keep.push_back(QXPPhotoHandler::downloadObjectIdOf(record->id.value_or(""),
                                                                           record->collection_id.value_or("")));
                    manager->deleteFileByObjectIdsExcept(keep, QDDownloadPriorityLow);
                    // Comes after the deletion, so that rows whose file has just gone are
                    // corrected in the same pass.
                    forgetCopiesNotOnTheDevice(*manager);
                }
            }
        }
    }
    // A request that came meanwhile keeps the refresh slot taken for the read it asked for.
    bool again = false;
    {
        // Reading the request flag and settling the slot are one step under the lock. A request
        // just before it is seen here and causes another pass; one just after it finds the slot
        // free and starts its own thread. None falls in between.
        std::lock_guard lock(threadMutex_);
        again = refreshAgain_;
        refreshAgain_ = false;
        refreshRunning_ = again;
    }
    // Posted after a failed read or merge as well, then with the earlier refresh time. It comes
    // before the loop posts the next start, so observers see this pass end before the next begins.
    postRefreshcompleteForFeature(QXPSyncFeaturePhotoMetadata);
    return again;
}

// ----- Downloads that follow their photo --------------------------------------------------------

void QXPCloudPhotoManager2::carryDownloadsToListedAlbums(const std::vector<QXMediaRecordPtr>& photos,
                                                        QDDownloadManager& manager) {
    // Finds downloads whose id is no longer listed because the photo changed album, and moves them
    // to the id the photo has now. A download under "p1,A" goes to "p1,B" when the daemon lists p1
    // in album B.
    std::unordered_map<std::string, std::string> listedKey;  // photo id -> its download id as listed
    listedKey.reserve(photos.size());
    std::unordered_set<std::string> listed, albums;
    for (const auto& record : photos) {
        if (!record || !record->id) continue;
        const std::string album = record->collection_id.value_or("");
        const std::string key = QXPPhotoHandler::downloadObjectIdOf(*record->id, album);
        // A photo listed under two albums keeps the last one as its target, but both ids enter
        // listed, so a download under either is left alone.
        listedKey[*record->id] = key;
        listed.insert(key);
        albums.insert(album);
    }
    std::vector<std::string> unlisted;
    for (int priority : {QDDownloadPriorityLow, QDDownloadPriorityHigh})
        for (const auto& [key, item] : manager.getQXDownloadItemsDictionaryByPriority(priority))
            if (!listed.count(key)) unlisted.push_back(key);
    // The usual case: no download is out of place, and the mirror need not be read.
    if (unlisted.empty()) return;
    // Every album a download id may name: the listed ones and those the mirror knows.
    queue().inDatabase([&](QXPSQLiteDatabase& db) {
        // The mirror still holds the album a photo had before, since this runs ahead of the merge;
        // afterwards that album could no longer be looked up. A failed query is logged and the
        // listed albums alone are tried.
        if (!db.query("SELECT DISTINCT COLLECTION_ID_REF FROM QXPPHOTO UNION "
                      "SELECT COLLECTION_ID_REF FROM QXPPHOTOALBUM",
                      {}, [&](const QXPSQLiteStatement& row) {
                          albums.insert(row.textAt(0));
                          return true;
                      }))
            LogDbError(db);
    });
    // A download id is a listed photo's when it is exactly that photo's id and one of the
    // albums (ids may hold commas: the text is matched whole, never split); one that could
    // be two photos' stays where it is.
    for (const std::string& key : unlisted) {
        std::optional<std::string> target;
        bool ambiguous = false;
        for (const std::string& album : albums) {
            // The size test comes first because the subtractions are unsigned. For "p1,A" and
            // album "A" the sizes are 4 and 1: the tail starts at 3, the comma must be at 2, and
            // the first 2 characters are the photo id. An empty album matches an id that ends in a
            // comma.
            if (key.size() <= album.size() || key.compare(key.size() - album.size(), album.size(), album) != 0 ||
                key[key.size() - album.size() - 1] != ',')
                continue;
            auto now = listedKey.find(key.substr(0, key.size() - album.size() - 1));
            if (now == listedKey.end()) continue;
            // With albums "c" and "b,c", the id "a,b,c" reads as photo "a,b" or as photo "a". If
            // both are listed, the targets differ and the download is not moved.
            if (target && *target != now->second) ambiguous = true;
            target = now->second;
        }
        if (target && !ambiguous) manager.moveDownload_toObjectId(key, *target);
    }
}

// Resets the rows that claim a downloaded copy the download manager does not have. The rows are
// collected first and changed after the read block has returned, because updateInSlices is handed
// the queue itself.
void QXPCloudPhotoManager2::forgetCopiesNotOnTheDevice(QDDownloadManager& manager) {
    std::vector<std::string> gone;
    queue().inDatabase([&](QXPSQLiteDatabase& db) {
        if (!db.query("SELECT OBJECT_ID, COLLECTION_ID_REF FROM QXPPHOTO WHERE DOWNLOAD_STATUS=?",
                      {int64_t{QXPDownloadStatusDownloaded}}, [&](const QXPSQLiteStatement& row) {
                          const std::string id = row.textAt(0);
                          const std::string key = QXPPhotoHandler::downloadObjectIdOf(id, row.textAt(1));
                          // The merge has already stored the current album, so this key is the one
                          // the download was moved to.
                          if (!manager.isFileDownloadedByObjectId(key)) gone.push_back(id);
                          return true;
                      }))
            LogDbError(db);
    });
    if (gone.empty()) return;
    QXPAppLog("%u kept photos have no copy on the device any more", static_cast<unsigned>(gone.size()));
    // The statement stops at IN because the list of ids is added for each slice. LOCAL_URL becomes
    // an empty string here, while a new row without a file gets no value.
    updateInSlices(queue(), "UPDATE QXPPHOTO SET DOWNLOAD_STATUS=?, LOCAL_URL=? WHERE OBJECT_ID IN ",
                   {int64_t{QXPDownloadStatusNone}, std::string()}, gone);
}

// Builds the download id of each row and compares it whole, because an id that holds commas cannot
// be split reliably. The result can therefore be empty or hold more than one photo, and each call
// reads the whole photo table.
std::vector<std::string> QXPCloudPhotoManager2::photosOfDownloadId(const std::string& downloadId) {
    std::vector<std::string> ids;
    queue().inDatabase([&](QXPSQLiteDatabase& db) {
        if (!db.query("SELECT OBJECT_ID, COLLECTION_ID_REF FROM QXPPHOTO", {}, [&](const QXPSQLiteStatement& row) {
                std::string id = row.textAt(0);
                if (QXPPhotoHandler::downloadObjectIdOf(id, row.textAt(1)) == downloadId) ids.push_back(std::move(id));
                return true;
            }))
            LogDbError(db);
    });
    return ids;
}

// ----- The merge ---------------------------------------------------------------------------------

bool QXPCloudPhotoManager2::updateAlbums_toDB_hasUpdated(const std::vector<QXMediaRecordPtr>& albums,
                                                         QXPSQLiteDatabase& db, bool* hasUpdated) {
    *hasUpdated = false;
    // Deletes the albums that are not listed, then updates or inserts the rest. On false the
    // caller has to roll back, since some rows may already have changed.
    std::vector<std::string> keys;
    keys.reserve(albums.size());
    for (const auto& album : albums)
        if (album && album->collection_id) keys.push_back(*album->collection_id);
    const auto fail = [&] {
        LogDbError(db);
        return false;
    };
    // The new keys go to a temporary table: the delete reads them by a sub-select instead
    // of binding the whole list.
    if (!db.fillTemporaryKeys(kNewAlbumKeys, keys)) return fail();
    // The count and the delete share this tail, so they speak of the same rows. With no keys, NOT
    // IN holds for each row and the table is emptied, which is right only for a list that was
    // really read.
    const std::string gone = std::string(" FROM QXPPHOTOALBUM WHERE COLLECTION_ID_REF NOT IN (SELECT KEY FROM temp.") +
                             kNewAlbumKeys + ")";
    auto count = db.queryInt("SELECT COUNT(*)" + gone);
    if (!count) return fail();
    // Counted first so that hasUpdated is set only when rows actually go.
    if (*count > 0) {
        if (!db.execute("DELETE" + gone)) return fail();
        *hasUpdated = true;
    }
    // Read after the delete, so it holds just the rows that stay, each with its album id to
    // compare.
    std::map<std::string, std::string> current;
    if (!db.query("SELECT COLLECTION_ID_REF, ALBUM_OBJECT_ID FROM QXPPHOTOALBUM", {},
                  [&](const QXPSQLiteStatement& row) {
                      current[row.textAt(0)] = row.textAt(1);
                      return true;
                  }))
        return fail();
    QXPSQLiteStatement update = db.prepare("UPDATE QXPPHOTOALBUM SET ALBUM_OBJECT_ID=? WHERE COLLECTION_ID_REF=?");
    QXPSQLiteStatement insert = db.prepare("INSERT INTO QXPPHOTOALBUM(COLLECTION_ID_REF, ALBUM_OBJECT_ID) VALUES(?, ?)");
    if (!update.valid() || !insert.valid()) return fail();
    for (const auto& album : albums) {
        if (!album || !album->collection_id) continue;  // no key to store it under
        const std::string& key = *album->collection_id;
        const std::string id = album->id.value_or("");
        auto found = current.find(key);
        if (found != current.end()) {
            if (found->second == id) continue;
            if (!update.run({id, key})) return fail();
            // Kept in step with the table, so an album listed twice with the same id is written
            // once and skipped the second time.
            found->second = id;
        } else {
            // A missing album id is stored as no value, although it is compared as an empty text
            // above.
            if (!insert.run({key, album->id ? QXPSQLValue(*album->id) : QXPSQLValue()})) return fail();
            current.emplace(key, id);
        }
        *hasUpdated = true;
    }
    // A temporary table lasts as long as its connection, so the keys are cleared once the merge is
    // done with them.
    db.execute(std::string("DELETE FROM temp.") + kNewAlbumKeys);
    return true;
}

// Works like the album merge, but compares the update time and the album of a photo instead of its
// whole content. Rows that match are skipped, so an unchanged library costs one read and no row
// writes.
bool QXPCloudPhotoManager2::updatePhotos_toDB_hasUpdated(const std::vector<QXMediaRecordPtr>& records,
                                                         QXPSQLiteDatabase& db, bool* hasUpdated) {
    *hasUpdated = false;
    std::vector<std::shared_ptr<QXPhoto>> photos;
    std::vector<std::string> keys;
    photos.reserve(records.size());
    keys.reserve(records.size());
    for (const auto& record : records) {
        // The cast also yields null for a null record or one of another type, so both are skipped.
        // keys and photos grow together, which keeps a photo that is about to be stored out of the
        // delete below.
        auto photo = std::dynamic_pointer_cast<QXPhoto>(record);
        if (!photo || !photo->id) continue;  // no key to store it under
        keys.push_back(*photo->id);
        photos.push_back(std::move(photo));
    }
    const auto fail = [&] {
        LogDbError(db);
        return false;
    };
    if (!db.fillTemporaryKeys(kNewPhotoKeys, keys)) return fail();
    // A photo that is not listed loses its row along with its download state. Its file stays until
    // updateMetadata has seen the commit, so a rollback leaves row and file matching.
    const std::string gone =
        std::string(" FROM QXPPHOTO WHERE OBJECT_ID NOT IN (SELECT KEY FROM temp.") + kNewPhotoKeys + ")";
    auto count = db.queryInt("SELECT COUNT(*)" + gone);
    if (!count) return fail();
    if (*count > 0) {
        if (!db.execute("DELETE" + gone)) return fail();
        *hasUpdated = true;
    }
    // A row's update time and album: a photo moved to another album is an update even
    // when its time stayed.
    std::unordered_map<std::string, std::pair<uint64_t, std::string>> current;
    current.reserve(photos.size());
    if (!db.query("SELECT OBJECT_ID, DATE_TIME_UPDATED, COLLECTION_ID_REF FROM QXPPHOTO", {},
                  [&](const QXPSQLiteStatement& row) {
                      current[row.textAt(0)] = {row.uint64At(1), row.textAt(2)};
                      return true;
                  }))
        return fail();
    // DOWNLOAD_STATUS and LOCAL_URL are left out on purpose: the daemon's list knows nothing of
    // them, and an update must not lose the offline copy.
    QXPSQLiteStatement update = db.prepare(
        "UPDATE QXPPHOTO SET FILE_SIZE=?, ORIENTATION=?, DATE_TIME=?, DATE_TIME_UPDATED=?, FILE_FORMAT=?, TITLE=?, "
        "ALBUM_NAME=?, COLLECTION_ID_REF=?, DIMENSIONS=?, THUMBNAIL_URL=?, URL=? WHERE OBJECT_ID=?");
    QXPSQLiteStatement insert = db.prepare(
        "INSERT INTO QXPPHOTO(OBJECT_ID, FILE_SIZE, ORIENTATION, DATE_TIME, DATE_TIME_UPDATED, FILE_FORMAT, TITLE, "
        "ALBUM_NAME, COLLECTION_ID_REF, DIMENSIONS, THUMBNAIL_URL, URL, DOWNLOAD_STATUS, LOCAL_URL) VALUES(?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!update.valid() || !insert.valid()) return fail();
    const auto manager = downloadManager();
    // The sizes match the placeholders: 11 columns and the key for the update, 14 columns for the
    // insert. The lists are reused from row to row, so each slot must be set for each photo, or
    // the value of an earlier photo would be written. A new column changes the SQL, the size and
    // the indexes together.
    QXPSQLValues updateValues(12), insertValues(14);
    for (const auto& photo : photos) {
        const std::string& key = *photo->id;
        auto found = current.find(key);
        if (found != current.end()) {
            // With 100 stored, a listed time of 100 or 90 in the same album is skipped and 101 is
            // written. If the album differs, the row is written whatever the time, even when that
            // puts an older time in it.
            if (!(photo->dateTimeUpdate > found->second.first) &&
                photo->collection_id.value_or("") == found->second.second)
                continue;
            QXPSQLValues& v = updateValues;
            SetNumber(v[0], photo->fileSize);
            SetNumber(v[1], photo->orientation);
            SetNumber(v[2], static_cast<int64_t>(photo->dateTime));
            SetNumber(v[3], static_cast<int64_t>(photo->dateTimeUpdate));
            SetText(v[4], photo->fileFormat);
            SetText(v[5], photo->title);
            SetText(v[6], photo->albumName);
            SetText(v[7], photo->collection_id);
            SetText(v[8], photo->dimension);
            SetText(v[9], photo->thumbnailUrl);
            SetText(v[10], photo->url);
            // The key comes last, for the WHERE clause; in the insert it comes first.
            SetText(v[11], key);
            if (!update.run(v)) return fail();
            // A second record of the same photo in the list is judged against what was just
            // written: after time 5, a record with time 7 is written and another with 5 is
            // skipped.
            found->second = {photo->dateTimeUpdate, photo->collection_id.value_or("")};
        } else {
            // A new row starts with the state and file of a keep-offline download the
            // download manager still holds for the photo.
            int64_t status = 0;
            std::optional<std::string> localUrl;
            if (manager) {
                const std::string downloadId =
                    QXPPhotoHandler::downloadObjectIdOf(key, photo->collection_id.value_or(""));
                // The id uses the listed album, which finds a download begun under the former
                // album because carryDownloadsToListedAlbums ran before the merge. Only the low
                // priority is asked, the one that holds the keep-offline downloads.
                if (auto item = manager->getQXDownloadItemByObjectId(downloadId, QDDownloadPriorityLow)) {
                    status = getQXPhotoDownloadStatusFromQXDownloadItemStatus(item->status());
                    // LOCAL_URL holds a file URL and not a bare path. Without a path it stays
                    // without a value.
                    if (!item->filePath().empty())
                        localUrl = NSURL::fileURLWithPath(item->filePath()).absoluteString();
                }
            }
            QXPSQLValues& v = insertValues;
            SetText(v[0], key);
            SetNumber(v[1], photo->fileSize);
            SetNumber(v[2], photo->orientation);
            SetNumber(v[3], static_cast<int64_t>(photo->dateTime));
            SetNumber(v[4], static_cast<int64_t>(photo->dateTimeUpdate));
            SetText(v[5], photo->fileFormat);
            SetText(v[6], photo->title);
            SetText(v[7], photo->albumName);
            SetText(v[8], photo->collection_id);
            SetText(v[9], photo->dimension);
            SetText(v[10], photo->thumbnailUrl);
            SetText(v[11], photo->url);
            SetNumber(v[12], status);
            SetText(v[13], localUrl);
            if (!insert.run(v)) return fail();
            // Without this, a new photo listed twice would be inserted twice; now its second
            // record takes the update branch.
            current.emplace(key, std::make_pair(photo->dateTimeUpdate, photo->collection_id.value_or("")));
        }
        *hasUpdated = true;
    }
    db.execute(std::string("DELETE FROM temp.") + kNewPhotoKeys);
    return true;
}

// ----- Refresh times and notifications -------------------------------------------------------

namespace {
// Gives null for a feature that has no stored time, such as QXPSyncFeaturePhotrailUpload. Reading
// its time then yields 0 and setting it stores nothing.
const char* TimeKey(int feature) {
    if (feature == QXPSyncFeaturePhotoMetadata) return QXPDefaultKeyMetadataUpdatedTime;
    if (feature == QXPSyncFeaturePhotrailDownloadLowRes) return QXPDefaultKeyPhotrailDownloadUpdatedTime;
    return nullptr;
}
}  // namespace

double QXPCloudPhotoManager2::getUpdateTimeForSyncFeature(int feature) {
    const char* key = TimeKey(feature);
    return key ? NSUserDefaults::standardUserDefaults().doubleForKey(key) : 0;
}

void QXPCloudPhotoManager2::setUpdateTime_forSyncFeature(double time, int feature) {
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (const char* key = TimeKey(feature)) defaults.setDouble_forKey(time, key);
    defaults.synchronize();
}

void QXPCloudPhotoManager2::updateRefreshTimeForFeature(int feature) {
    setUpdateTime_forSyncFeature(NSDate::date().timeIntervalSince1970(), feature);
}

bool QXPCloudPhotoManager2::hasUpdateSince_forSyncFeature(double time, int feature) {
    const double latest = getUpdateTimeForSyncFeature(feature);
    QXPAppLog("latestUpdatedTime = %lf, sinceTime: %lf", latest, time);
    // Strictly later: with a latest time of 100, asking since 99 gives true and since 100 gives
    // false. After a reset the latest time is 0, so no positive time counts as outdated.
    const bool updated = time < latest;
    QXPAppLog("return BOOL = %d, forSyncFeature: %d", updated ? 1 : 0, feature);
    return updated;
}

void QXPCloudPhotoManager2::postRefreshStartForFeature(int feature) {
    Post(QXPNotificationRefreshStart, NSDictionary{{QXPFieldSyncFeature, feature}});
}

void QXPCloudPhotoManager2::postRefreshcompleteForFeature(int feature) {
    // The time passes through a float, which at present-day values steps by 128 seconds:
    // 1700000050 is posted as 1700000000. The exact value is the one getUpdateTimeForSyncFeature
    // returns.
    Post(QXPNotificationRefreshComplete,
         NSDictionary{{QXPFieldSyncFeature, feature},
                      {QXPFieldRefreshTime, static_cast<double>(static_cast<float>(getUpdateTimeForSyncFeature(feature)))}});
}

// Empties the mirror and clears both refresh times. It blocks while a refresh holds metadataLock_,
// so it acts before or after a merge but not within one.
void QXPCloudPhotoManager2::resetAllData() {
    bool reset = false;
    {
        std::lock_guard lock(metadataLock_);
        // Both tables in one transaction: a failed reset leaves the mirror whole.
        reset = queue().inTransaction([](QXPSQLiteDatabase& db, bool* rollback) {
            if (!db.execute("DELETE FROM QXPPHOTOALBUM") || !db.execute("DELETE FROM QXPPHOTO")) {
                LogDbError(db);
                *rollback = true;
            }
        });
        if (reset) {
            // Cleared only after the commit. The 0 is also what makes start and
            // handleCCDSetupComplete fetch the library again.
            setUpdateTime_forSyncFeature(0, QXPSyncFeaturePhotoMetadata);
            setUpdateTime_forSyncFeature(0, QXPSyncFeaturePhotrailDownloadLowRes);
        }
    }
    // A failed reset changed nothing, so observers are not told. The posts below come after the
    // lock is released, one for each feature whose time was cleared.
    if (!reset) return;
    Post(QXPNotificationRefreshComplete,
         NSDictionary{{QXPFieldSyncFeature, QXPSyncFeaturePhotoMetadata}, {QXPFieldRefreshTime, 0.0}});
    Post(QXPNotificationRefreshComplete,
         NSDictionary{{QXPFieldSyncFeature, QXPSyncFeaturePhotrailDownloadLowRes}, {QXPFieldRefreshTime, 0.0}});
}

// ----- Daemon notifications --------------------------------------------------------------------

void QXPCloudPhotoManager2::handleCCDRefreshStart(const NSNotification& note) {
    const NSDictionary& info = note.userInfo();
    if (!info.contains("syncFeature")) return;
    const int feature = info["syncFeature"].intValue();
    const bool hasTime = info.contains("RefreshTime");
    // For this feature the daemon's start goes out as a completion. The time is stored before the
    // post, so an observer that reads it back finds the daemon's value, or 0 if none was sent.
    if (feature == QXPSyncFeaturePhotrailDownloadLowRes) {
        setUpdateTime_forSyncFeature(hasTime ? info["RefreshTime"].doubleValue() : 0, feature);
        NSDictionary out{{QXPFieldSyncFeature, feature}};
        if (hasTime) out.setObject_forKey(info["RefreshTime"], QXPFieldRefreshTime);
        Post(QXPNotificationRefreshComplete, std::move(out));
    } else if (feature == QXPSyncFeaturePhotrailUpload) {
        NSDictionary out{{QXPFieldSyncFeature, feature},
                         {QXPFieldFailedFiles, info[QXPFieldFailedFiles].intValue()},
                         {QXPFieldPendingFiles, info[QXPFieldPendingFiles].intValue()}};
        if (hasTime) out.setObject_forKey(info["RefreshTime"], QXPFieldRefreshTime);
        Post(QXPNotificationRefreshStart, std::move(out));
    } else if (feature == QXPSyncFeaturePhotoMetadata) {
        // Only passed on. The mirror is not read again until the daemon reports completion.
        NSDictionary out{{QXPFieldSyncFeature, feature}};
        if (hasTime) out.setObject_forKey(info["RefreshTime"], QXPFieldRefreshTime);
        Post(QXPNotificationRefreshStart, std::move(out));
    }
}

void QXPCloudPhotoManager2::handleCCDRefreshComplete(const NSNotification& note) {
    const NSDictionary& info = note.userInfo();
    const int feature = info["syncFeature"].intValue();
    QXPAppLog("handleVistelRefreshComplete, syncFeature=%i, time=%f", feature,
              static_cast<double>(static_cast<float>(info["RefreshTime"].doubleValue())));
    if (feature == QXPSyncFeaturePhotrailDownloadLowRes) {
        // Records the local clock at arrival, not the RefreshTime the daemon sent, and does so
        // before the post, which reads the stored time.
        updateRefreshTimeForFeature(feature);
        postRefreshcompleteForFeature(feature);
    } else if (feature == QXPSyncFeaturePhotrailUpload) {
        // The uploader's counts travel on, so its screen can show them.
        Post(QXPNotificationRefreshComplete,
             NSDictionary{{QXPFieldSyncFeature, feature},
                          {QXPFieldRefreshTime, static_cast<double>(static_cast<float>(getUpdateTimeForSyncFeature(feature)))},
                          {QXPFieldFailedFiles, info[QXPFieldFailedFiles].intValue()},
                          {QXPFieldPendingFiles, info[QXPFieldPendingFiles].intValue()}});
    } else if (feature == QXPSyncFeaturePhotoMetadata) {
        // The daemon's lists are now ready to be read. No completion is posted here:
        // updateMetadata does that once the merge has ended.
        runRefreshMetadataThread();
    }
}

void QXPCloudPhotoManager2::handleCCDSetupComplete(const NSNotification& note) {
    QXPAppLog("handleCCDSetupComplete = %@", NSValueBox(note.userInfo()));
    if (getUpdateTimeForSyncFeature(QXPSyncFeaturePhotoMetadata) == 0) runRefreshMetadataThread();
}

void QXPCloudPhotoManager2::handleStorageNodeChange(const NSNotification&) {
    // A link that is not set is treated as a setup that is not complete.
    if (!links_.isCCDSetupComplete || !links_.isCCDSetupComplete()) {
        QXPAppLog("handleStorageNodeChange");
        QXPAppLog("CCD is not setup complete. Not to update.");
        return;
    }
    // Refreshes only while no media server is reported; a link that is not set counts as none.
    if (!links_.hasMediaServer || !links_.hasMediaServer()) runRefreshMetadataThread();
}
