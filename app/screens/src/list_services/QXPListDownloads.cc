/*
 * Starts and removes the downloads of whole cloud albums, reads the download engine's notices, and
 * keeps the list of photos a share waits for. The two album calls work alike: the enumeration
 * blocks hold one Countdown, which runs the callback after the last album. A notice becomes a
 * DownloadNote, whose isOf decides which photo it concerns. The share's wait runs in a fixed order
 * under one mutex: checkIfNeedDownload opens it, takeItemsToRequest starts the counting and hands
 * out photos to request, downloadCompleted records arrivals, and end closes it and returns what
 * was handed out.
 */
#include "screens/QXPListDownloads.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/QXPAppLog.h"
#include "foundation/NSString.h"
#include "photos/QXDownloadItem.h"
#include "photos/QXPPhotoHandler.h"

namespace {

// Only cloud albums have anything to download or remove; the others count as done at
// once, so a callback waiting for every album never waits for a delivery that does not
// come (events and undefined albums are never enumerated).
bool HoldsCloudItems(const QXPAlbumPtr& album) {
    return album && (album->albumType == QXPAlbumTypeCloud || album->albumType == QXPAlbumTypePhotoLibrary);
}

// Flattens either shape of an enumeration result: a plain list is copied as it is, a month map is
// joined month by month in the map's own order. Null entries are kept here; sortedForDownload
// drops them.
std::vector<QXPPhotoPtr> PhotosOf(const QXPPhotoLibrary& content) {
    if (const auto* flat = std::get_if<std::vector<QXPPhotoPtr>>(&content)) return *flat;
    std::vector<QXPPhotoPtr> all;
    for (const auto& [month, photos] : std::get<QXPPhotoMonths>(content)) all.insert(all.end(), photos.begin(), photos.end());
    return all;
}

// Counts albums down and calls the callback once, when the last one is done.
class Countdown {
public:
    // The total must be at least 1: from 0 the first done() would wrap the counter round without
    // seeing 1, and the callback would not run. Both users deal with an empty list before they get
    // here.
    Countdown(size_t total, QXPListDownloads::Callback callback) : left_(total), callback_(std::move(callback)) {}
    void done() {
        // fetch_sub returns the value before the subtraction, so with 3 albums the calls see 3, 2
        // and 1, and the one that sees 1 runs the callback on its own thread.
        if (left_.fetch_sub(1) == 1 && callback_) callback_();
    }

private:
    std::atomic<size_t> left_;
    QXPListDownloads::Callback callback_;
};

}  // namespace

// Cloud albums go oldest first, other types newest first. Equal dates fall back to the title, A to
// Z for cloud and photo library albums and Z to A for the rest.
std::vector<QXPPhotoPtr> QXPListDownloads::sortedForDownload(std::vector<QXPPhotoPtr> photos, int32_t albumType) {
    photos.erase(std::remove(photos.begin(), photos.end(), nullptr), photos.end());
    const bool ascendingDates = albumType == QXPAlbumTypeCloud;
    const bool ascendingTitles = albumType == QXPAlbumTypeCloud || albumType == QXPAlbumTypePhotoLibrary;
    // Keys read once: a record's fields are read under its lock.
    struct Keyed {
        double date;
        std::string title;
        QXPPhotoPtr photo;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(photos.size());
    for (auto& p : photos) {
        const auto d = p->dateTime();
        // An undated photo gets a date below any real one, so it comes first in a cloud album and
        // last elsewhere. Braced initializers are evaluated left to right, so the title is read
        // before p is moved away.
        keyed.push_back({d ? d->timeIntervalSinceReferenceDate() : -1e300, p->title(), std::move(p)});
    }
    // Stable, so photos with the same date and title keep the order they were enumerated in.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.date != b.date) return ascendingDates ? a.date < b.date : a.date > b.date;
        if (a.title != b.title) return ascendingTitles ? a.title < b.title : a.title > b.title;
        return false;
    });
    std::vector<QXPPhotoPtr> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.photo));
    return out;
}

bool QXPListDownloads::checkShowDownloadButton(const QXPAlbum& album) {
    if (album.albumType != QXPAlbumTypeCloud || album.itemCount == 0) return true;
    // With 10 items, 6 downloaded and 4 downloading give true; 6 downloaded and none downloading
    // give false.
    return album.downloadCount + album.downloadingCount == album.itemCount;
}

QXPAlbumPtr QXPListDownloads::albumAtTag(const std::vector<QXPAlbumPtr>& albums, long tag) {
    // The sign is tested before the cast, because a negative tag would turn into a huge index.
    if (tag < 0 || static_cast<size_t>(tag) >= albums.size()) return nullptr;
    return albums[static_cast<size_t>(tag)];
}

// The callback runs once, after each album has reported. If no album holds cloud items, that
// happens on the calling thread before this method returns.
void QXPListDownloads::downloadAlbums_callback(const QXPPhotoManagerPtr& manager,
                                               const std::vector<QXPAlbumPtr>& albums, Callback callback) {
    if (albums.empty()) {
        if (callback) callback();  // nothing to wait for
        return;
    }
    auto countdown = std::make_shared<Countdown>(albums.size(), std::move(callback));
    for (const auto& album : albums) {
        if (!manager || !HoldsCloudItems(album)) {
            countdown->done();
            continue;
        }
        manager->enumeratePhotosInAlbum_useBuffer_byMonth_usingBlock(
            album, false, false, [manager, album, countdown](bool*, const QXPPhotoLibrary& content) {
                // What is not yet downloaded counts as downloading before the manager is asked: 10
                // items with 4 downloaded give 6.
                album->downloadingCount = album->itemCount - album->downloadCount;
                QXPAppLog("album=%@, downloadingCount=%d", album->albumName, album->downloadingCount);
                const auto photos = sortedForDownload(PhotosOf(content), album->albumType);
                // The album is done when the manager reports completion, not when the enumeration
                // ends. The captured countdown keeps the shared counter alive until then.
                manager->downloadPhotos_completion(photos, [countdown] { countdown->done(); });
            });
    }
}

void QXPListDownloads::removeCacheByAlbums_callback(const QXPPhotoManagerPtr& manager,
                                                    const std::vector<QXPAlbumPtr>& albums, Callback callback) {
    QXPAppLog("albums=%d", static_cast<int>(albums.size()));
    if (albums.empty()) {
        if (callback) callback();
        return;
    }
    auto countdown = std::make_shared<Countdown>(albums.size(), std::move(callback));
    for (const auto& album : albums) {
        if (!manager || !HoldsCloudItems(album)) {
            countdown->done();
            continue;
        }
        manager->enumeratePhotosInAlbum_useBuffer_byMonth_usingBlock(
            album, false, false, [manager, album, countdown](bool*, const QXPPhotoLibrary& content) {
                // With both counts at 0, checkShowDownloadButton turns false for a cloud album
                // that has items.
                album->downloadingCount = 0;
                album->downloadCount = 0;
                const auto photos = PhotosOf(content);
                // Downloads first, so none finishes after its copy was removed.
                manager->cancelDownloadPhotos(photos);
                manager->removeCacheForPhotos(photos);
                countdown->done();
            });
    }
}

QXPListDownloads::DownloadNote QXPListDownloads::readDownloadNote(const NSNotification& note) {
    const NSDictionary& info = note.userInfo();
    DownloadNote n;
    n.objectId = info["objectId"].stringValue();
    // Marks notices about a thumbnail or cache object; isOf matches no photo for these.
    n.derived = QXPPhotoHandler::isThumbnailOrCachePhotoObject(n.objectId);
    // The engine puts its error under "error"; whatever is there makes the notice a failure.
    const NSValueBox& error = info["error"];
    n.failed = !error.isNil() && !error.isNull();
    n.filePath = info["filePath"].stringValue();
    n.progress = info["progress"].intValue();
    n.requestPhoto = info["requestCode"].objectAs<QXPPhoto>();
    return n;
}

// Decides in two steps. If the notice carries the requesting photo and its download id fits, the
// photo must be that object or share both its object id and its album id, so the same photo in
// another album does not match. Otherwise the download ids alone are compared.
bool QXPListDownloads::DownloadNote::isOf(const QXPPhoto& photo) const {
    if (derived || objectId.empty()) return false;
    if (requestPhoto && QXPPhotoHandler::setDownloadObjectId(*requestPhoto) == objectId)
        return &photo == requestPhoto.get() ||
               (photo.objectID() == requestPhoto->objectID() && photo.albumObjectId() == requestPhoto->albumObjectId());
    return QXPPhotoHandler::setDownloadObjectId(photo) == objectId;
}

QXPPhotoPtr QXPListDownloads::DownloadNote::photoIn(const std::vector<QXPPhotoPtr>& photos) const {
    for (const auto& photo : photos)
        if (photo && isOf(*photo)) return photo;
    return nullptr;
}

// ---- the wait of a share for its copies ----

int QXPShareDownloadWait::checkIfNeedDownload(const std::vector<QXPPhotoPtr>& selected) {
    // Starts the list afresh but leaves started_ and requested_ alone, so a second check within
    // one wait does not forget what was already handed out. Of 5 photos with 2 downloaded it
    // returns 3. The wait is open even when the result is 0, and the caller then has to end it.
    std::lock_guard lock(mutex_);
    active_ = true;
    items_.clear();
    for (const auto& photo : selected) {
        if (!photo) continue;
        QXPAppLog("photo=%@", photo->description());
        if (photo->downloadStatus() != QXPDownloadStatusDownloaded) items_.push_back(photo);
    }
    return static_cast<int>(items_.size());
}

std::vector<QXPPhotoPtr> QXPShareDownloadWait::takeItemsToRequest() {
    std::lock_guard lock(mutex_);
    std::vector<QXPPhotoPtr> out;
    if (!active_) return out;
    // Set even if nothing is handed out, because photos requested by someone else must be counted
    // too.
    started_ = true;
    for (const auto& photo : items_) {
        const int32_t status = photo->downloadStatus();
        // Waiting or downloading: someone else asked for it; the share waits for it as it is.
        if (status != QXPDownloadStatusNone && status != QXPDownloadStatusFailed &&
            status != QXPDownloadStatusUnavailable)
            continue;
        // A photo is handed out once per wait, even if its status has gone back to failed since.
        if (std::find(requested_.begin(), requested_.end(), photo) != requested_.end()) continue;
        // Marked under the lock, before the caller makes the request, so other code that reads the
        // status already sees the photo as waiting.
        photo->setDownloadStatus(QXPDownloadStatusWaiting);
        requested_.push_back(photo);
        out.push_back(photo);
    }
    return out;
}

// The caller must hold mutex_. The cap at total keeps current in range whatever value it starts
// from.
QXPShareDownloadWait::Count QXPShareDownloadWait::countLocked() const {
    Count c;
    c.total = static_cast<int>(items_.size());
    c.allDone = true;
    for (const auto& photo : items_) {
        if (photo->downloadStatus() == QXPDownloadStatusDownloaded) {
            c.current = std::min(c.current + 1, c.total);
            QXPAppLog("share item download complete, count=%d, photo=%@", c.current, photo->objectID());
        } else {
            c.allDone = false;
        }
    }
    // An empty list is not a finished share; without this, a count after the list was emptied
    // would report completion.
    c.allDone = c.allDone && !items_.empty();
    return c;
}

// Records a successful arrival first and counts afterwards, so the count includes it. Returns
// nothing if no share waits or the counting has not started.
std::optional<QXPShareDownloadWait::Count> QXPShareDownloadWait::downloadCompleted(
    const QXPListDownloads::DownloadNote& note) {
    std::lock_guard lock(mutex_);
    if (!active_) return std::nullopt;
    if (!note.failed)
        for (const auto& photo : items_)
            if (note.isOf(*photo)) {
                // The list's own record may be another object of the same photo.
                photo->setDownloadStatus(QXPDownloadStatusDownloaded);
                // The notice may hold a path or a file URL; if no URL can be made of it, the local
                // URL stays as it was.
                if (auto url = NSURL::URLWithString(NSString::fileURLOfPathOrFileURL(note.filePath))) photo->setLocalURL(url);
            }
    // Arrivals before takeItemsToRequest are recorded above but not reported, so the next
    // checkIfNeedDownload finds those photos downloaded.
    if (!started_) return std::nullopt;
    if (note.failed) {
        // Only a failure of a waited-for photo fails the share. Any other failure falls through to
        // the normal count.
        for (const auto& photo : items_)
            if (note.isOf(*photo)) {
                QXPAppLog("download error, cancel share items");
                Count c;
                c.failed = true;
                c.total = static_cast<int>(items_.size());
                return c;
            }
    }
    return countLocked();
}

std::optional<QXPShareDownloadWait::Count> QXPShareDownloadWait::count() const {
    std::lock_guard lock(mutex_);
    if (!active_ || !started_) return std::nullopt;
    return countLocked();
}

// Hands the requested photos to the caller, who decides whether to cancel them. A second call
// finds nothing and returns an empty list.
std::vector<QXPPhotoPtr> QXPShareDownloadWait::end() {
    std::lock_guard lock(mutex_);
    active_ = false;
    started_ = false;
    items_.clear();
    return std::exchange(requested_, {});
}

bool QXPShareDownloadWait::waiting() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::vector<QXPPhotoPtr> QXPShareDownloadWait::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}
