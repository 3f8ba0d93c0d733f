// The cloud manager's media reads (the media server's catalog through the bridge's
// metadata query), the photo addresses the photo layer fetches, and the Photrail side of
// the app: the download folder's listing and deletes, and the triggers it forwards to
// the bridge.
#include <chrono>
#include <unordered_map>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXPhotrail.h"
#include "foundation/NSDate.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"

namespace {

// DBFilterType_t of the media metadata schema.
constexpr int kFilterMusicTrack = 1;   // MCA_MDQUERY_MUSICTRACK
constexpr int kFilterMusicAlbum = 2;   // MCA_MDQUERY_MUSICALBUM
constexpr int kFilterPhotoItem = 5;    // MCA_MDQUERY_PHOTOITEM
constexpr int kFilterPhotoAlbum = 6;   // MCA_MDQUERY_PHOTOALBUM
constexpr int kFilterVideoItem = 7;    // MCA_MDQUERY_VIDEOITEM
constexpr int kFilterVideoAlbum = 8;   // MCA_MDQUERY_VIDEOALBUM

// The steady clock keeps a change of the device's date or time from distorting the measured span.
// The result is in seconds with a fraction, so 250 ms comes back as 0.25.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Catalog reads

namespace {

// The media server's device id for a photo or music read: with none known and auto sync
// possible, the device list is refreshed first, which picks the media server anew.
uint64_t mediaServerIdForRead(QXCCDManager& manager) {
    const QXDevicePtr server = manager.mediaServer();
    // A listed server with id 0 counts as unknown, just like a null one. When auto sync is not
    // possible the refresh is skipped and the read goes on with whatever id the manager holds.
    if ((!server || server->deviceId == 0) && manager.isAutoSyncEnabled()) {
        QXPAppLog("media server is nil. Need to update devices.");
        manager.updateDevicesWithCache(true);
    }
    // The id is asked for again here because the pointer above was taken before the refresh and
    // may be null or name the earlier pick.
    return manager.mediaServerDeviceId();
}

}  // namespace

// Builds the address by appending a query string, so the url passed in must not already carry one,
// and the format goes in as given, without escaping. Height comes before width in the text
// although the parameters run the other way: a path ending in p1 with format jpg, width 640 and
// height 480 ends in p1?fmt=jpg&height=480&width=640.
std::optional<NSURL> QXCCDManager::readPhotoURL_withFormat_width_height(const NSURL& url, const std::string& format,
                                                                        int32_t width, int32_t height) {
    return NSURL::URLWithString(
        NSString::stringWithFormat("%@?fmt=%@&height=%i&width=%i", url.absoluteString(), format, height, width));
}

// Runs without the started and set-up checks of the video reads, so in those states the result is
// whatever code the bridge returns. The two null arguments mean no search condition and no sort
// field.
int QXCCDManager::readPhotoAlbumsFromCCD(std::vector<QXMediaRecordPtr>* list) {
    const uint64_t server = mediaServerIdForRead(*this);
    const int rc = ccdiCommander_->getMetadataObjects_forType_fromMediaServer_search_sortBy(list, kFilterPhotoAlbum,
                                                                                          server, nullptr, nullptr);
    if (rc != 0) QXPAppLog("Failed to get photo albums, error = %d", rc);
    return rc;
}

int QXCCDManager::readPhotosFromCCD(std::vector<QXMediaRecordPtr>* list) {
    const uint64_t server = mediaServerIdForRead(*this);
    const int rc = ccdiCommander_->getMetadataObjects_forType_fromMediaServer_search_sortBy(list, kFilterPhotoItem,
                                                                                          server, nullptr, nullptr);
    if (rc != 0) QXPAppLog("Failed to get photos, photo error = %d", rc);
    return rc;
}

int QXCCDManager::readVideos(std::vector<QXMediaRecordPtr>* list) {
    return readVideos_WithSQLCondition_sortByField(list, nullptr, nullptr);
}

int QXCCDManager::readVideos_WithSQLCondition_sortByField(std::vector<QXMediaRecordPtr>* list,
                                                          const std::string* condition, const std::string* field) {
    // The two checks run in this order so that the caller can tell a daemon that is not running
    // from one whose set-up is unfinished. Both return before the query, leaving the list as it
    // was.
    if (!isCCDStarted()) return QX_ERROR_CCD_NOT_STARTED;
    if (!isCCDSetupComplete()) return QX_ERROR_CCD_SETUP_INCOMPLETE;
    // Unlike the photo and music reads, this takes the media server id as it stands and does not
    // refresh the device list first.
    return ccdiCommander_->getMetadataObjects_forType_fromMediaServer_search_sortBy(list, kFilterVideoItem,
                                                                                  mediaServerDeviceId(), condition,
                                                                                  field);
}

int QXCCDManager::readVideoAlbums(std::vector<QXMediaRecordPtr>* list) {
    return readVideoAlbums_WithSQLCondition_sortByField(list, nullptr, nullptr);
}

int QXCCDManager::readVideoAlbums_WithSQLCondition_sortByField(std::vector<QXMediaRecordPtr>* list,
                                                               const std::string* condition,
                                                               const std::string* field) {
    if (!isCCDStarted()) return QX_ERROR_CCD_NOT_STARTED;
    if (!isCCDSetupComplete()) return QX_ERROR_CCD_SETUP_INCOMPLETE;
    return ccdiCommander_->getMetadataObjects_forType_fromMediaServer_search_sortBy(list, kFilterVideoAlbum,
                                                                                  mediaServerDeviceId(), condition,
                                                                                  field);
}

int QXCCDManager::readSongs(std::vector<QXMediaRecordPtr>* list) {
    // Without a list, as every read: refused before any query.
    if (!list) return QX_ERROR_REQUIRED_MISSING;
    // The id is read once and used for both queries, so albums and tracks come from the same
    // server and their collection ids can be matched.
    const uint64_t server = mediaServerIdForRead(*this);
    // Both results go into local lists first, so a failure of either query returns its code with
    // the caller's list untouched.
    std::vector<QXMediaRecordPtr> albums;
    int rc = ccdiCommander_->getMetadataObjects_forType_fromMediaServer_search_sortBy(&albums, kFilterMusicAlbum,
                                                                                    server, nullptr, nullptr);
    if (rc != 0) {
        QXPAppLog("failed to read music albums, error: %d", rc);
        return rc;
    }
    std::vector<QXMediaRecordPtr> tracks;
    rc = ccdiCommander_->getMetadataObjects_forType_fromMediaServer_search_sortBy(&tracks, kFilterMusicTrack, server,
                                                                                nullptr, nullptr);
    if (rc != 0) {
        QXPAppLog("failed to read songs, error: %d", rc);
        return rc;
    }
    // With no albums the join below would skip all the tracks, so success with nothing added is
    // returned at once.
    if (albums.empty()) return 0;

    // Album thumbnails by collection id; an album without one maps to none (the track
    // keeps its own), a later album of the same id replaces an earlier one.
    std::unordered_map<std::string, std::optional<NSURL>> thumbnails;
    for (const QXMediaRecordPtr& r : albums) {
        auto album = std::dynamic_pointer_cast<QXMusicAlbum>(r);
        if (!album) continue;
        // Albums and tracks fall back to the same key when they have no collection id, so such a
        // track is matched with such an album.
        thumbnails[album->collection_id.value_or("")] = album->thumbnailUrl;
    }
    for (const QXMediaRecordPtr& r : tracks) {
        auto track = std::dynamic_pointer_cast<QXMusic>(r);
        if (!track) continue;
        const auto found = thumbnails.find(track->collection_id.value_or(""));
        // A track whose album is not in the map is left out while the read still returns 0. With
        // album A having a thumbnail and B none, tracks of A, B and C add two songs: the first
        // takes A's thumbnail, the second keeps its own, and the third is skipped.
        if (found == thumbnails.end()) {
            QXPAppLog("The metadata of album: %@ isn't ready. Skip the song: %@", track->albumName.value_or(""),
                      track->title.value_or(""));
            continue;
        }
        if (found->second) track->thumbnailUrl = found->second;
        list->push_back(track);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Photrail

int QXCCDManager::readPhotrailPhotos(std::vector<QXMediaRecordPtr>* list, bool* whole) {
    // Cleared before the early return, so a missing folder or list is reported as an incomplete
    // listing. The return value is 0 on all paths, which makes this flag the way to notice a
    // failed read.
    if (whole) *whole = false;
    const std::string folder = ccdiCommander_->getPhotrailDownloadPath();
    if (folder.empty() || !list) return 0;
    std::vector<QXPhotoPtr> photos;
    const bool read = QXPhotrailReadFolder(folder, photos);
    if (whole) *whole = read;
    // Whatever was gathered is appended even when the folder read reports false, so a caller must
    // check the flag before treating absent photos as deleted.
    list->insert(list->end(), photos.begin(), photos.end());
    return 0;
}

int QXCCDManager::deletePhotrailItem(const std::shared_ptr<QXPhoto>& photo) {
    return QXPhotrailDeleteItem(photo, ccdiCommander_->getPhotrailDownloadPath());
}

std::string QXCCDManager::getPhotrailUploadPath() { return ccdiCommander_->getPhotrailUploadPath(); }

int QXCCDManager::setPhotrailEnabled(bool enabled) {
    setIsPhotrailEnabled(enabled);
    // Before the set-up the flag waits: the set-up registers the folders with it.
    if (!isCCDSetupComplete()) return 0;
    // The manager's own flag is already set by now and stays set if the bridge returns an error.
    return ccdiCommander_->setPhotrailEnabled(enabled);
}

int QXCCDManager::triggerPhotrailUpload() { return ccdiCommander_->triggerPhotrailUpload(); }

int QXCCDManager::sendFileToPhotrail(const std::string& path) { return ccdiCommander_->sendFileToPhotrail(path); }

int QXCCDManager::clearCrUploadFolder() { return ccdiCommander_->clearCrUploadFolder(); }

// Returns 0 whatever the sync reports, so callers cannot learn of a failure from the result.
int QXCCDManager::syncVistel() {
    QXPAppLog("syncVistel start");
    const auto start = std::chrono::steady_clock::now();
    ccdiCommander_->syncOnce();  // the bridge logs a failure
    QXPAppLog("syncVistel took %.3f s", secondsSince(start));
    return 0;
}

// Starts no sync: it posts the refresh-complete notification itself, with the Photrail dataset's
// id and type, so that observers react as they do after a finished sync.
int QXCCDManager::refreshPhotrail() {
    QXPAppLog("refreshPhotrail start");
    const auto start = std::chrono::steady_clock::now();
    NSDictionary info;
    info.setObject_forKey(static_cast<unsigned long long>(ccdiCommander_->photrailDatasetId()), "datasetId");
    info.setObject_forKey(static_cast<int>(QXDatasetTypePhotrail), "datasetType");
    // Wall-clock seconds since 1970, as in the sync status handler's notification; the steady
    // clock above serves the duration log and has no meaning as a date.
    info.setObject_forKey(NSDate::date().timeIntervalSince1970(), "RefreshTime");
    NSNotificationCenter::defaultCenter().postNotificationName_object_userInfo(QXNotificationVistelRefreshComplete,
                                                                               nullptr, info);
    QXPAppLog("refreshPhotrail took %.3f s", secondsSince(start));
    return 0;
}
