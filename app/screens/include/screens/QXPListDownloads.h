// The download and cache pieces both list screens share: the order in which a list's items
// are queued, whole-album downloads and cache removals, the album row's download button,
// the reading of the download engine's notifications, and the wait of a share for the
// copies it needs. Nothing here needs a list screen: the photo list and the album list
// call the same functions with their own albums and photos.
//
// Thread safety: the static functions keep no state; their callbacks run on the thread
// on which the photo manager delivers (for cloud albums the caller's). QXPShareDownloadWait
// is safe from any thread: one lock guards its list.
#ifndef ZQE_APP_SCREENS_QXPLISTDOWNLOADS_H
#define ZQE_APP_SCREENS_QXPLISTDOWNLOADS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSNotificationCenter.h"
#include "photos/QXPPhoto.h"
#include "photos/QXPPhotoManager.h"

class QXPListDownloads {
public:
    QXPListDownloads() = delete;
    using Callback = std::function<void()>;

    // The order a list shows its items in, which is also the order their downloads are
    // queued in: a cloud album oldest first, every other album newest first; on equal
    // dates by title, ascending in a cloud album and the cloud photo library, else
    // descending. Items without a date count as the oldest.
    static std::vector<QXPPhotoPtr> sortedForDownload(std::vector<QXPPhotoPtr> photos, int32_t albumType);

    // YES when an album row's download button is to be hidden: every item of a non-empty
    // cloud album is kept or on its way; any other album never shows one.
    static bool checkShowDownloadButton(const QXPAlbum& album);

    // The album a row's button stands for: `tag` is the row; none when the tag lies
    // outside `albums` (a row of a table reloaded meanwhile).
    static QXPAlbumPtr albumAtTag(const std::vector<QXPAlbumPtr>& albums, long tag);

    // Requests every photo of each album for keeping offline at low priority, in list
    // order, and counts the album's outstanding items as downloading. `callback` runs once,
    // after the last album's photos were requested; at once for no albums.
    static void downloadAlbums_callback(const QXPPhotoManagerPtr& manager, const std::vector<QXPAlbumPtr>& albums,
                                        Callback callback);

    // Cancels the downloads of each album's photos and removes their kept copies; the
    // album's counters go to 0. `callback` runs once, after the last album is done (at
    // once for no albums), so a caller closing its progress alert in it does so when
    // everything is removed rather than after the first album.
    static void removeCacheByAlbums_callback(const QXPPhotoManagerPtr& manager, const std::vector<QXPAlbumPtr>& albums,
                                             Callback callback);

    // One download notification as the lists read it.
    struct DownloadNote {
        std::string objectId;  // the id the engine reported: the download id it was queued under
        bool derived = false;  // a thumbnail or cached copy, never a photo's own download
        bool failed = false;   // the notification carries an error (anything under "error")
        std::string filePath;
        int progress = 0;      // percent, progress notifications only
        std::shared_ptr<QXPPhoto> requestPhoto;  // "requestCode" when it is a photo

        // Whether the notice is of `photo`'s own download: the photo of its request (the
        // same id in the same album) when the notice carries one whose download id it is,
        // else any photo whose whole download id it is. Never by the text before a comma:
        // ids may hold commas, and "x" is not "x,y".
        bool isOf(const QXPPhoto& photo) const;
        // The first of `photos` the notice is of; null when none is.
        QXPPhotoPtr photoIn(const std::vector<QXPPhotoPtr>& photos) const;
    };
    static DownloadNote readDownloadNote(const NSNotification& note);
};

// The copies one share waits for, from the download-first question until the share goes
// on, fails or is cancelled.
//
// Asking what is missing starts and cancels nothing: an item already waiting or
// downloading (an earlier keep-offline request) is waited for as it is. Only the items
// the share itself requests (those not requested by anyone) are cancelled when the share
// is cancelled or one of its downloads fails, so earlier downloads survive.
class QXPShareDownloadWait {
public:
    // Refills the list with the items of `selected` not on the device; its size.
    int checkIfNeedDownload(const std::vector<QXPPhotoPtr>& selected);
    // The items the share must request now (listed, not requested by anyone yet); they
    // are remembered as the share's own. Each is set to waiting. From here on the wait
    // counts completions.
    std::vector<QXPPhotoPtr> takeItemsToRequest();

    struct Count {
        bool failed = false;   // a listed item's download failed
        int current = 1;       // the item being downloaded: done + 1, at most `total`
        int total = 0;
        bool allDone = false;  // every listed item is on the device (and the list is not empty)
    };
    // After the download `note` tells of completed (failed when it carries an error): the
    // listed items it is of (DownloadNote::isOf) are on the device from now (at its file);
    // the count over the list, none when no share waits for downloads (none asked for
    // yet, or the wait ended).
    std::optional<Count> downloadCompleted(const QXPListDownloads::DownloadNote& note);
    // The current count without a new completion; none when no share waits.
    std::optional<Count> count() const;

    // Ends the wait: the list is dropped and the share's own requests are handed back (for
    // the caller to cancel). A completion arriving later finds no share.
    std::vector<QXPPhotoPtr> end();
    bool waiting() const;
    std::vector<QXPPhotoPtr> items() const;

private:
    Count countLocked() const;  // REQUIRES: mutex_ held
    mutable std::mutex mutex_;
    bool active_ = false;   // guarded by mutex_
    bool started_ = false;  // guarded by mutex_: the share asked for its downloads
    std::vector<QXPPhotoPtr> items_;      // guarded by mutex_
    std::vector<QXPPhotoPtr> requested_;  // guarded by mutex_
};

#endif
