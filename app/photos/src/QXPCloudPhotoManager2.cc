// The cloud photo library: the instance, the database and the queries.
#include "photos/QXPCloudPhotoManager2.h"

#include <map>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "foundation/NSBundle.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos_shared.h"

using qx_photos::LogDbError;

namespace {

// Upper case, because the queries compare it with UPPER(FILE_FORMAT). An item whose format is not
// in this list is counted as a video. The text is spliced into the SQL, so it must stay a valid
// parenthesised list.
constexpr const char* kPhotoFormats = "('JPG', 'JPE', 'JPEG', 'BMP', 'BMPF', 'GIF', 'ICO', 'PNG', 'TIF', 'TIFF', 'XBM', 'MPO')";
// The first batch is smaller, so a reader has something to show early. A read of 9000 rows arrives
// as 500, 4000, 4000 and 500.
constexpr int kFirstBatch = 500;
constexpr int kLaterBatch = 4000;
// The position sent with the closing null batch, far beyond what a count of real batches reaches.
constexpr int kEndPosition = 2147483647;

// The base condition with a caller's condition joined to it.
std::string BuildWhere(const std::optional<std::string>& condition) {
    // "DOWNLOAD_STATUS=3" becomes "IS_DELETED=0 AND DOWNLOAD_STATUS=3". The condition is joined
    // without parentheses, so one with OR at its top level has to bring its own, or the OR would
    // also bring in deleted rows.
    std::string where = "IS_DELETED=0";
    if (condition && !condition->empty()) where += " AND " + *condition;
    return where;
}

void LogOpenFailure(const std::string& path, QXPLogSite where = {}) {
    QXPAppLog_Write(where.function, where.line, NSString::stringWithFormat("Fail to open db: %@", path));
}

// The column indices of a photo row, looked up once per statement.
struct PhotoColumns {
    // Looking columns up by name keeps the rows readable whatever order SELECT * returns them in.
    // The indices hold for the statement they were taken from, so each read builds its own set.
    explicit PhotoColumns(const QXPSQLiteStatement& st)
        : objectId(st.columnIndex("OBJECT_ID")), fileSize(st.columnIndex("FILE_SIZE")),
          orientation(st.columnIndex("ORIENTATION")), fileFormat(st.columnIndex("FILE_FORMAT")),
          dateTime(st.columnIndex("DATE_TIME")), dateTimeUpdated(st.columnIndex("DATE_TIME_UPDATED")),
          title(st.columnIndex("TITLE")), albumName(st.columnIndex("ALBUM_NAME")),
          collectionId(st.columnIndex("COLLECTION_ID_REF")), dimensions(st.columnIndex("DIMENSIONS")),
          thumbnailUrl(st.columnIndex("THUMBNAIL_URL")), url(st.columnIndex("URL")),
          downloadStatus(st.columnIndex("DOWNLOAD_STATUS")), localUrl(st.columnIndex("LOCAL_URL")) {}
    int objectId, fileSize, orientation, fileFormat, dateTime, dateTimeUpdated, title, albumName, collectionId,
        dimensions, thumbnailUrl, url, downloadStatus, localUrl;
};

// The index is the row's position in the query result, not a stored value. The album id stays
// empty because a photo row has none, only the album's name and collection id.
QXPPhotoPtr PhotoFromRow(const QXPSQLiteStatement& row, const PhotoColumns& c, int index) {
    auto record = std::make_shared<QXPhoto>();
    record->id = row.textAt(c.objectId);
    record->collection_id = row.textAt(c.collectionId);
    record->title = row.textAt(c.title);
    record->index = index;
    record->albumID = std::string();
    record->albumName = row.textAt(c.albumName);
    record->dateTime = row.uint64At(c.dateTime);
    record->dateTimeUpdate = row.uint64At(c.dateTimeUpdated);
    record->dimension = row.textAt(c.dimensions);
    record->fileSize = row.uint64At(c.fileSize);
    record->fileFormat = row.textAt(c.fileFormat);
    record->thumbnailUrl = row.textAt(c.thumbnailUrl);
    record->orientation = static_cast<uint32_t>(row.int64At(c.orientation));
    record->url = row.textAt(c.url);
    auto photo = std::make_shared<QXPPhoto>();
    photo->setQxPhoto(record);
    photo->setDownloadStatus(static_cast<int32_t>(row.int64At(c.downloadStatus)));
    // A null LOCAL_URL leaves the photo without a local URL.
    if (auto local = row.optionalTextAt(c.localUrl)) photo->setLocalURL(NSURL::URLWithString(*local));
    return photo;
}

// The cover fields of a grouped row (its newest photo).
void SetCover(QXPAlbum& album, const QXPSQLiteStatement& row, int objectId, int thumbnailUrl, int orientation) {
    album.thumbnailURL = NSURL::URLWithString(row.textAt(thumbnailUrl));
    album.albumThumbnailObjectId = QXPPhotoHandler::getThumbnailObjectId(row.textAt(objectId));
    album.albumThumbnailOrientation = QXPPhotoHandler::getCloudImageOrientation(row.int64At(orientation));
}

}  // namespace

// ----- Instance --------------------------------------------------------------------------

std::shared_ptr<QXPCloudPhotoManager2> QXPCloudPhotoManager2::sharedInstance() {
    static std::mutex mutex;
    static std::shared_ptr<QXPCloudPhotoManager2> instance;
    // Creation happens under the lock, so two first callers cannot build two libraries, and nobody
    // receives one before its tables have been set up.
    std::lock_guard lock(mutex);
    if (!instance) instance = create(defaultLinks());
    return instance;
}

std::shared_ptr<QXPCloudPhotoManager2> QXPCloudPhotoManager2::create(QXPCloudPhotoLinks links) {
    auto library = std::make_shared<QXPCloudPhotoManager2>(Private{}, std::move(links));
    // The tables are set up before the library is handed out, so the first read finds them. A
    // failure here is logged and the library is still returned.
    library->creatPhotoAlbumTableIfNotExist();
    library->creatPhotoTableIfNotExist();
    return library;
}

QXPCloudPhotoLinks QXPCloudPhotoManager2::defaultLinks() {
    QXPCloudPhotoLinks links;
    // The singletons are looked up when a link is called, not when it is stored, so building the
    // library does not create the CCD or download manager.
    links.readPhotoAlbums = [](std::vector<QXMediaRecordPtr>* list) {
        return QXCCDManager::sharedCCDManager()->readPhotoAlbumsFromCCD(list);
    };
    links.readPhotos = [](std::vector<QXMediaRecordPtr>* list) {
        return QXCCDManager::sharedCCDManager()->readPhotosFromCCD(list);
    };
    links.isCCDSetupComplete = [] { return QXCCDManager::sharedCCDManager()->isCCDSetupComplete(); };
    links.hasMediaServer = [] { return QXCCDManager::sharedCCDManager()->mediaServer() != nullptr; };
    links.downloadManager = [] { return QDDownloadManager::sharedQDDownloadManager(); };
    return links;
}

QXPCloudPhotoManager2::QXPCloudPhotoManager2(Private, QXPCloudPhotoLinks links) : links_(std::move(links)) {}

std::string QXPCloudPhotoManager2::databaePath() {
    std::lock_guard lock(pathMutex_);
    // The path is settled on first use and kept: a path given in the links wins, otherwise the
    // file goes into the caches directory.
    if (databaePath_.empty())
        databaePath_ = !links_.databasePath.empty() ? links_.databasePath
                                                    : QXFilePathManager::getCachesDirectory() + "/PhotoData.db";
    return databaePath_;
}

QXPSQLiteQueue& QXPCloudPhotoManager2::queue() {
    // databaePath() takes pathMutex_ itself, so it has to run before the lock below; calling it
    // inside would lock the same mutex twice on one thread.
    const std::string path = databaePath();
    std::lock_guard lock(pathMutex_);
    if (!queue_) queue_ = std::make_unique<QXPSQLiteQueue>(path);
    return *queue_;
}

// Gives null when no link is set, so callers check the result before they use it.
std::shared_ptr<QDDownloadManager> QXPCloudPhotoManager2::downloadManager() const {
    return links_.downloadManager ? links_.downloadManager() : nullptr;
}

void QXPCloudPhotoManager2::creatPhotoAlbumTableIfNotExist() {
    // The two failures are told apart: a statement that fails is logged inside with the database's
    // error, a database that does not open is logged after the call with its path.
    const bool opened = queue().inDatabase([](QXPSQLiteDatabase& db) {
        if (!db.execute("CREATE TABLE IF NOT EXISTS QXPPHOTOALBUM (COLLECTION_ID_REF VARCHAR PRIMARY KEY, "
                        "ALBUM_OBJECT_ID VARCHAR, IS_DELETED BOOLEAN DEFAULT 0)"))
            LogDbError(db);
    });
    if (!opened) LogOpenFailure(databaePath());
}

void QXPCloudPhotoManager2::creatPhotoTableIfNotExist() {
    // IF NOT EXISTS leaves a table from an earlier run as it is, so a column added to this text
    // does not reach databases that already have the table. The defaults of 0 make a row inserted
    // without these fields not deleted and not downloaded; the queries here read status 3 as kept
    // offline and 1 as downloading.
    const bool opened = queue().inDatabase([](QXPSQLiteDatabase& db) {
        if (!db.execute("CREATE TABLE IF NOT EXISTS QXPPHOTO (OBJECT_ID VARCHAR PRIMARY KEY, FILE_SIZE BIGINT UNSIGNED, "
                        "ORIENTATION INTEGER, FILE_FORMAT VARCHAR, DATE_TIME BIGINT UNSIGNED, DATE_TIME_UPDATED BIGINT "
                        "UNSIGNED, TITLE VARCHAR, ALBUM_NAME VARCHAR, COLLECTION_ID_REF VARCHAR, DIMENSIONS VARCHAR, "
                        "THUMBNAIL_URL VARCHAR, URL VARCHAR, DOWNLOAD_STATUS INTEGER DEFAULT 0, IS_DELETED BOOLEAN "
                        "DEFAULT 0, LOCAL_URL VARCHAR)"))
            LogDbError(db);
    });
    if (!opened) LogOpenFailure(databaePath());
}

// ----- Albums ------------------------------------------------------------------------------

std::optional<std::vector<QXPAlbumPtr>>
QXPCloudPhotoManager2::getAlbumsWithCondition_withArgumentsInArray_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
    const std::optional<std::string>& condition, const std::optional<QXPSQLValues>& arguments, bool containPhotos,
    bool offlineOnly, bool descending) {
    // Each read opens its own connection instead of going through the write queue. No value means
    // the database did not open; a query that fails is logged and the albums gathered so far are
    // returned.
    auto db = QXPSQLiteDatabase::open(databaePath());
    if (!db) {
        LogOpenFailure(databaePath());
        return std::nullopt;
    }
    const QXPSQLValues args = arguments.value_or(QXPSQLValues{});
    // The same condition and arguments serve both the album and the photo table, so a condition
    // may name only columns that both have: COLLECTION_ID_REF and IS_DELETED.
    const std::string where = BuildWhere(condition);

    // The live albums by collection id. They supply the album's object id and decide below which
    // groups of photos become albums.
    std::map<std::string, std::string> albumIds;
    if (!db->query("SELECT COLLECTION_ID_REF, ALBUM_OBJECT_ID FROM QXPPHOTOALBUM WHERE " + where, args,
                   [&](const QXPSQLiteStatement& row) {
                       albumIds[row.textAt(0)] = row.textAt(1);
                       return true;
                   }))
        LogDbError(*db);

    // Added for the photo query alone, since the album table has no download status.
    const std::string where2 = offlineOnly ? where + " AND DOWNLOAD_STATUS=3" : where;
    // Counts per album in one grouped statement; the cover is each album's newest photo,
    // chosen by an explicit order rather than by whichever row the grouping keeps.
    const std::string sql =
        std::string("WITH P AS (SELECT * FROM QXPPHOTO WHERE ") + where2 +
        "), C AS (SELECT COLLECTION_ID_REF AS CID, OBJECT_ID, ALBUM_NAME, THUMBNAIL_URL, ORIENTATION, ROW_NUMBER() "
        "OVER (PARTITION BY COLLECTION_ID_REF ORDER BY DATE_TIME DESC, TITLE COLLATE NOCASE DESC, OBJECT_ID DESC) AS "
        "RN FROM P), G AS (SELECT COLLECTION_ID_REF, COUNT(OBJECT_ID) AS TOTAL_COUNT, SUM(FILE_SIZE) AS "
        "COLLECTION_SIZE, SUM(CASE DOWNLOAD_STATUS WHEN 3 THEN 1 ELSE 0 END) AS PINNED_COUNT, SUM(CASE "
        "DOWNLOAD_STATUS WHEN 1 THEN 1 ELSE 0 END) AS DOWNLOADING_COUNT, SUM(CASE WHEN UPPER(FILE_FORMAT) IN " +
        kPhotoFormats +
        " THEN 1 ELSE 0 END) AS PHOTO_COUNT, SUM(CASE WHEN UPPER(FILE_FORMAT) IN ('MPO') THEN 1 ELSE 0 END) AS "
        "MPO_COUNT, SUM(CASE WHEN DOWNLOAD_STATUS=3 AND UPPER(FILE_FORMAT) IN " +
        kPhotoFormats +
        " THEN 1 ELSE 0 END) AS PINNED_PHOTO_COUNT FROM P GROUP BY COLLECTION_ID_REF) SELECT C.OBJECT_ID, "
        "G.COLLECTION_ID_REF, C.ALBUM_NAME, C.THUMBNAIL_URL, C.ORIENTATION, G.TOTAL_COUNT, G.COLLECTION_SIZE, "
        "G.PINNED_COUNT, G.DOWNLOADING_COUNT, G.PHOTO_COUNT, G.MPO_COUNT, G.PINNED_PHOTO_COUNT FROM G JOIN C ON "
        "C.CID IS G.COLLECTION_ID_REF AND C.RN=1 ORDER BY C.ALBUM_NAME COLLATE NOCASE, G.COLLECTION_ID_REF";

    std::vector<QXPAlbumPtr> albums;
    // Columns are read by position, so a change to the final SELECT list has to be followed here.
    // The join compares with IS rather than =, because = would drop a group whose collection id is
    // null.
    if (!db->query(sql, args, [&](const QXPSQLiteStatement& row) {
            const std::string collectionId = row.textAt(1);
            auto found = albumIds.find(collectionId);
            // Photos whose album is unknown or marked deleted are passed over. An album without
            // matching photos forms no group, so it does not appear in the result either.
            if (found == albumIds.end()) return true;
            auto album = std::make_shared<QXPAlbum>();
            album->collectionID = collectionId;
            album->id = found->second;
            album->albumType = QXPAlbumTypeCloud;
            album->albumName = row.textAt(2);
            album->itemCount = static_cast<int32_t>(row.int64At(5));
            album->photoCount = static_cast<int32_t>(row.int64At(9));
            album->mpoCount = static_cast<int32_t>(row.int64At(10));
            // Whatever is not a photo counts as a video: 10 items with 7 photos give 3 videos. MPO
            // is one of the photo formats, so mpoCount is a part of photoCount and is not
            // subtracted again.
            album->videoCount = album->itemCount - album->photoCount;
            album->itemTotalSize = row.int64At(6);
            album->downloadCount = static_cast<int32_t>(row.int64At(7));
            album->photoDownloadCount = static_cast<int32_t>(row.int64At(11));
            album->videoDownloadCount = album->downloadCount - album->photoDownloadCount;
            album->downloadingCount = static_cast<int32_t>(row.int64At(8));
            SetCover(*album, row, 0, 3, 4);
            albums.push_back(std::move(album));
            return true;
        }))
        LogDbError(*db);
    // The album query is finished, and the loop below opens a connection of its own for each
    // album, so this one is let go first.
    db.reset();

    if (containPhotos) {
        for (auto& album : albums) {
            // The base condition is already in this text and is added once more by the photo
            // query; the repetition does not change the result.
            std::string photoCondition = where + " AND COLLECTION_ID_REF=?";
            if (offlineOnly) photoCondition += " AND DOWNLOAD_STATUS=3";
            QXPSQLValues photoArgs = args;
            // The collection id goes last because its placeholder comes after those of the
            // caller's condition.
            photoArgs.emplace_back(album->collectionID);
            // The descending order is the one that picks the cover in the query above, so the
            // first photo of a descending list is the cover photo. Title and object id settle
            // equal times, which keeps the order the same from read to read.
            const char* order = descending ? "DATE_TIME DESC, TITLE COLLATE NOCASE DESC, OBJECT_ID DESC"
                                           : "DATE_TIME, TITLE COLLATE NOCASE, OBJECT_ID";
            if (auto photos = getPhotosWithConditions_withArgumentsInArray_orderBy(photoCondition, photoArgs,
                                                                                  std::string(order)))
                album->photos = std::move(*photos);
        }
    }
    return albums;
}

std::optional<std::vector<QXPAlbumPtr>> QXPCloudPhotoManager2::getAllAlbumsIsContainPhotos_isOfflineOnly(
    bool containPhotos, bool offlineOnly) {
    return getAlbumsWithCondition_withArgumentsInArray_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
        std::nullopt, std::nullopt, containPhotos, offlineOnly, true);
}

QXPAlbumPtr QXPCloudPhotoManager2::getAlbumByCollectionIdRef_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
    const std::string& collectionId, bool containPhotos, bool offlineOnly, bool descending) {
    auto albums = getAlbumsWithCondition_withArgumentsInArray_isContainPhotos_isOfflineOnly_sortPhotoByDescending(
        std::string("COLLECTION_ID_REF=?"), QXPSQLValues{collectionId}, containPhotos, offlineOnly, descending);
    // Null covers three cases: the database did not open, the album is unknown or deleted, or it
    // has no photo that matches.
    if (!albums || albums->empty()) return nullptr;
    return albums->front();
}

QXPAlbumPtr QXPCloudPhotoManager2::getPhotoLibrayIsOfflineOnly(bool offlineOnly) {
    auto db = QXPSQLiteDatabase::open(databaePath());
    if (!db) {
        LogOpenFailure(databaePath());
        return nullptr;
    }
    const std::string where = offlineOnly ? "IS_DELETED=0 AND DOWNLOAD_STATUS=3" : "IS_DELETED=0";
    // This album has no row of its own in the database: its type, id and name are set here and its
    // counts come from all live photos.
    auto album = std::make_shared<QXPAlbum>();
    album->albumType = QXPAlbumTypePhotoLibrary;
    album->collectionID = kQXPPhotoLibraryCollectionID;
    album->albumName = NSLocalizedString("STRING_CLOUD_PHOTO_LIBRARY", "");
    // An aggregate without GROUP BY gives one row even for an empty table, so this stays false
    // only if the counting query failed, and then the cover is not looked up.
    bool hasCounts = false;
    if (!db->query(std::string("SELECT COUNT(OBJECT_ID) AS TOTAL_COUNT, SUM(CASE DOWNLOAD_STATUS WHEN 3 THEN 1 ELSE 0 "
                               "END) AS PINNED_COUNT, SUM(CASE DOWNLOAD_STATUS WHEN 1 THEN 1 ELSE 0 END) AS "
                               "DOWNLOADING_COUNT, SUM(CASE WHEN UPPER(FILE_FORMAT) IN ") +
                       kPhotoFormats +
                       " THEN 1 ELSE 0 END) AS PHOTO_COUNT, SUM(CASE WHEN DOWNLOAD_STATUS=3 AND UPPER(FILE_FORMAT) "
                       "IN " +
                       kPhotoFormats + " THEN 1 ELSE 0 END) AS PINNED_PHOTO_COUNT FROM QXPPHOTO WHERE " + where,
                   {}, [&](const QXPSQLiteStatement& row) {
                       hasCounts = true;
                       album->itemCount = static_cast<int32_t>(row.int64At(0));
                       album->photoCount = static_cast<int32_t>(row.int64At(3));
                       // The same split as for single albums: items that are not photos count as
                       // videos, in the total and among the kept ones.
                       album->videoCount = album->itemCount - album->photoCount;
                       album->downloadCount = static_cast<int32_t>(row.int64At(1));
                       album->photoDownloadCount = static_cast<int32_t>(row.int64At(4));
                       album->videoDownloadCount = album->downloadCount - album->photoDownloadCount;
                       album->downloadingCount = static_cast<int32_t>(row.int64At(2));
                       return false;
                   }))
        LogDbError(*db);
    if (hasCounts) {
        // Only the first row is used. The order is that of the batched read of all photos, so the
        // cover is the photo that read comes to first. With no photos there is no row and the
        // cover fields stay unset.
        if (!db->query("SELECT OBJECT_ID, THUMBNAIL_URL, ORIENTATION FROM QXPPHOTO WHERE " + where +
                           " ORDER BY DATE_TIME DESC, TITLE COLLATE NOCASE, OBJECT_ID",
                       {}, [&](const QXPSQLiteStatement& row) {
                           SetCover(*album, row, 0, 1, 2);
                           return false;
                       }))
            LogDbError(*db);
    }
    return album;
}

// ----- Photos ------------------------------------------------------------------------------

std::optional<std::vector<QXPPhotoPtr>> QXPCloudPhotoManager2::getPhotosWithConditions_withArgumentsInArray_orderBy(
    const std::optional<std::string>& condition, const std::optional<QXPSQLValues>& arguments,
    const std::optional<std::string>& order) {
    return readPhotos(BuildWhere(condition), arguments.value_or(QXPSQLValues{}), order);
}

// Takes the condition as it stands; the filter on deleted rows is added by the caller through
// BuildWhere. Values belong in the arguments, because condition and order become part of the SQL
// text.
std::optional<std::vector<QXPPhotoPtr>> QXPCloudPhotoManager2::readPhotos(const std::string& where,
                                                                          const QXPSQLValues& arguments,
                                                                          const std::optional<std::string>& order) {
    auto db = QXPSQLiteDatabase::open(databaePath());
    if (!db) {
        LogOpenFailure(databaePath());
        return std::nullopt;
    }
    std::string sql = "SELECT * FROM QXPPHOTO WHERE " + where;
    if (order && !order->empty()) sql += " ORDER BY " + *order;
    std::vector<QXPPhotoPtr> photos;
    std::optional<PhotoColumns> columns;
    if (!db->query(sql, arguments, [&](const QXPSQLiteStatement& row) {
            // The columns are looked up at the first row and reused for the rest; an empty result
            // needs no lookup.
            if (!columns) columns.emplace(row);
            photos.push_back(PhotoFromRow(row, *columns, static_cast<int>(photos.size())));
            return true;
        }))
        LogDbError(*db);
    return photos;
}

// Reads photos in batches on the calling thread and ends with one closing call: a null batch,
// kEndPosition and the stop flag true. The closing call also comes after an early stop and after a
// failed open, so a reader can rely on it to finish. The block must not be empty, as it is called
// without a check.
void QXPCloudPhotoManager2::getPhotosWithConditions_withArgumentsInArray_orderBy_usingBlock(
    const std::optional<std::string>& condition, const std::optional<QXPSQLValues>& arguments,
    const std::optional<std::string>& order, const PhotoBatchBlock& block) {
    // This read's own flag: a read started meanwhile on another thread has its own.
    bool stop = false;
    // Counts batches, not photos; zero also marks the first batch, which has the smaller limit.
    int position = 0;
    if (auto db = QXPSQLiteDatabase::open(databaePath())) {
        std::string sql = "SELECT * FROM QXPPHOTO WHERE " + BuildWhere(condition);
        if (order && !order->empty()) sql += " ORDER BY " + *order;
        std::vector<QXPPhotoPtr> batch;
        std::optional<PhotoColumns> columns;
        int index = 0;
        if (!db->query(sql, arguments.value_or(QXPSQLValues{}), [&](const QXPSQLiteStatement& row) {
                if (!columns) columns.emplace(row);
                // Each row goes to the front, so a batch runs against the query order while the
                // index keeps the row's place in it: rows A, B, C arrive as C, B, A with indices
                // 2, 1, 0.
                batch.insert(batch.begin(), PhotoFromRow(row, *columns, index++));
                const size_t limit = position == 0 ? kFirstBatch : kLaterBatch;
                if (batch.size() >= limit) {
                    // The block gets a pointer to a batch that is cleared and filled again
                    // afterwards, so it must copy whatever it wants to keep.
                    block(&batch, position++, &stop);
                    if (stop) return false;
                    batch.clear();
                }
                return true;
            }))
            LogDbError(*db);
        // The rest that did not fill a batch. After a stop the batch still holds photos already
        // delivered, so it must not be sent again.
        if (!stop && !batch.empty()) block(&batch, position++, &stop);
    } else {
        LogOpenFailure(databaePath());
    }
    stop = true;
    block(nullptr, kEndPosition, &stop);
}

std::optional<std::vector<QXPPhotoPtr>> QXPCloudPhotoManager2::getAllPhotosIsOfflineOnly(bool offlineOnly) {
    // Oldest first, and the exact reverse of the batched read's order, ties included. As each
    // batch there is turned round, photos inside a batch run in the same direction as in this
    // list.
    return getPhotosWithConditions_withArgumentsInArray_orderBy(
        offlineOnly ? std::optional<std::string>("DOWNLOAD_STATUS=3") : std::nullopt, std::nullopt,
        std::string("DATE_TIME, TITLE COLLATE NOCASE DESC, OBJECT_ID DESC"));
}

void QXPCloudPhotoManager2::getAllPhotosIsOfflineOnly_usingBlock(bool offlineOnly, const PhotoBatchBlock& block) {
    // Newest first across batches, so the most recent photos come in the first, smaller batch.
    getPhotosWithConditions_withArgumentsInArray_orderBy_usingBlock(
        offlineOnly ? std::optional<std::string>("DOWNLOAD_STATUS=3") : std::nullopt, std::nullopt,
        std::string("DATE_TIME DESC, TITLE COLLATE NOCASE, OBJECT_ID"), block);
}

// Starts from the download manager's items and finds the photo for each. No value means there is
// no manager or it has no items; an empty list means that none of its items matched a photo still
// in progress.
std::optional<std::vector<QXPPhotoPtr>> QXPCloudPhotoManager2::getDownloadingPhotos() {
    auto manager = downloadManager();
    if (!manager) return std::nullopt;
    const auto items = manager->getQXDownloadItemsByPriority(QDDownloadPriorityLow);
    if (items.empty()) return std::nullopt;
    // By their whole download id (ids may hold commas).
    std::map<std::string, QXPPhotoPtr> byDownloadId;
    if (auto photos = getPhotosWithConditions_withArgumentsInArray_orderBy(std::string("DOWNLOAD_STATUS=1"),
                                                                          std::nullopt, std::nullopt))
        for (auto& photo : *photos) byDownloadId[QXPPhotoHandler::setDownloadObjectId(*photo)] = photo;
    // And those whose request the mirror could not write (no room): read by their ids.
    QXPSQLValues unwritten;
    {
        // The ids are copied so that the database reads below run without the lock.
        std::lock_guard lock(downloadIdsMutex_);
        for (const auto& id : unwrittenRequests_) unwritten.emplace_back(id);
    }
    // Read in slices so that a long list of ids is spread over several statements. A photo found
    // both ways lands on the same key and is listed once.
    QXPSQLiteDatabase::forEachBatch(unwritten, [&](const QXPSQLValues& slice) {
        if (auto photos = getPhotosWithConditions_withArgumentsInArray_orderBy(
                "OBJECT_ID IN (" + QXPSQLiteDatabase::placeholders(slice.size()) + ")", slice, std::nullopt))
            for (auto& photo : *photos) byDownloadId[QXPPhotoHandler::setDownloadObjectId(*photo)] = photo;
        return true;
    });
    std::vector<QXPPhotoPtr> result;
    for (const auto& item : items) {
        // Finished and cancelled items can still be in the manager's list but are no longer in
        // progress.
        if (item->status() == QDDownloadStatusDone || item->status() == QDDownloadStatusCancelled) continue;
        auto found = byDownloadId.find(item->objectID());
        // The item belongs to no photo read above, so there is nothing to show for it.
        if (found == byDownloadId.end()) continue;
        // Status and progress come from the live item, because the stored row says no more than
        // that a download was requested.
        found->second->setDownloadStatus(getQXPhotoDownloadStatusFromQXDownloadItemStatus(item->status()));
        found->second->setDownloadProgress(item->progress());
        result.push_back(found->second);
    }
    return result;
}

// Waiting and failed items also count as downloading, which keeps a failed one among the photos in
// progress. Cancelled and unknown states fall to 0, not kept.
int QXPCloudPhotoManager2::getQXPhotoDownloadStatusFromQXDownloadItemStatus(int itemStatus) {
    switch (itemStatus) {
        case QDDownloadStatusDownloading: return 1;
        case QDDownloadStatusDone: return 3;
        case QDDownloadStatusWaiting: return 1;
        case QDDownloadStatusFailed: return 1;
        default: return 0;
    }
}
