// QXPPhotrailManager, the camera-roll uploader: it follows the device's camera roll,
// picks the photos taken after the stream's start time ("CreateTime" in the user
// defaults) that it has not handed over yet, and hands them one at a time to the daemon
// through the daemon's Photrail upload folder (CR_UPLOAD).
//
// Records: the entity "Photrail" (localURL, needUpload) of the object model "Photo", in
// the SQLite store "Photo" of the caches folder. A record means the daemon took the photo:
// it is written only after the daemon accepted the hand-over, so a photo whose copy or
// hand-over failed is offered again by a later scan and none is lost.
//
// Start time and asset dates are instants and are compared as such, so photos near a
// daylight-saving change are classified by when they were taken.
//
// Scans: at most one at a time (the scan marker); a request that finds one under way is
// kept and served when it ends. A scan empties the upload folder, lists
// the camera roll (the library delivers on the main thread), counts the photos waiting
// and posts QXPNotificationUpdatePhotrailCount, then moves to a worker that copies the
// first waiting photo as a JPEG into the upload folder, waits 1.0 s of the app's clock,
// asks the daemon to upload the folder and releases the marker. The next photo goes with
// the next scan, asked for by the end of the daemon's Photrail upload refresh (feature 40)
// and by every change of the camera roll.
//
// Pictures written into the upload folder outside a scan (a camera picture, an explicit
// copy) are handed to the daemon at once, under the same lock that the scan's emptying of
// the folder takes, so no scan can delete one before the daemon has it. Camera pictures
// are named to the second, with "-2", "-3" ... on a collision.
//
// Thread safety: every operation may be called from any thread. The store is used under
// the manager's store lock; the scan marker under the marker lock; the counters are
// atomic.
#ifndef ZQE_APP_PHOTOS_QXPPHOTRAILMANAGER_H
#define ZQE_APP_PHOTOS_QXPPHOTRAILMANAGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assets/ALAssetsLibrary.h"
#include "coredata/CoreData.h"
#include "dispatch/NSObject.h"
#include "dispatch/dispatch.h"
#include "foundation/NSDate.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSValueBox.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhoto.h"
#include "uikit/UIImage.h"

class QXCCDManager;

// The object model and the entity of the upload records.
#define QXPPhotoModelName "Photo"
#define QXPPhotrailEntityName "Photrail"

class QXPPhotrailManager;
using QXPPhotrailManagerPtr = std::shared_ptr<QXPPhotrailManager>;

class QXPPhotrailManager : public NSObject {
    struct Private {};

public:
    using ScanCompletion = std::function<void(std::vector<std::shared_ptr<ALAsset>> waiting)>;

    // The one manager of the process, over the shared cloud manager, made on first use.
    static QXPPhotrailManagerPtr defaultPhotrailManager();
    // A new manager over `cloud` (tests, and a restarted app over the same caches).
    static QXPPhotrailManagerPtr create(std::shared_ptr<QXCCDManager> cloud);

    QXPPhotrailManager(Private, std::shared_ptr<QXCCDManager> cloud);
    ~QXPPhotrailManager() override;
    QXPPhotrailManager(const QXPPhotrailManager&) = delete;
    QXPPhotrailManager& operator=(const QXPPhotrailManager&) = delete;

    // ----- start time -----------------------------------------------------------------
    // Now, the instant: the form the start time is stored in.
    static NSDate getCurrentDate();
    // Stores `date` under "CreateTime" (none removes it) and synchronises.
    static void setPhotrailInitialTime(std::optional<NSDate> date);
    static std::optional<NSDate> getPhotrailInitialTime();
    // `date` plus the default time zone's offset at that date (the local clock's reading
    // as a date; for logs, never compared).
    static NSDate getCurretnTimeZoneDate(const NSDate& date);
    void removePhotrailCreateTime();

    // ----- records ----------------------------------------------------------------------
    std::shared_ptr<NSManagedObjectModel> managedObjectModel();
    std::shared_ptr<NSPersistentStoreCoordinator> persistentStoreCoordinator();
    std::shared_ptr<NSManagedObjectContext> managedObjectContext();
    // The first record whose localURL is `url`; null when none (or the fetch failed).
    std::shared_ptr<NSManagedObject> getPhotoByURL(const std::string& url);
    // Records the asset unless its URL has a record, then saves; YES when the save did.
    bool addAssetToCoreData_isNeedUpload(const std::shared_ptr<ALAsset>& asset, bool needUpload);
    // Detaches and deletes the store file; the next use opens a new, empty one.
    void clearCoreData();
    // Sign-out: the start time, then the records.
    void resetUserDatebase();

    // ----- scans --------------------------------------------------------------------------
    void alassetsLibraryChangedNotification(const NSNotification& note);
    // With the stream on and the cloud set up: sets hasNewAssets and checks the start time.
    void updateUploadPhotos();
    // Makes sure a start time exists and asks for a scan; the start time in force, or none
    // when the stream is off or the cloud not set up.
    std::optional<NSDate> checkPhotrailInitalTime();
    // Starts a scan unless one is under way.
    void scanNewAssets();
    // The scan's body: empties the upload folder and lists the camera roll.
    void scanTask();
    // Lists the camera roll and hands the photos waiting to `completion` (on the thread the
    // library delivers on). A refused library releases the scan marker and calls nothing.
    void scanAssetsLibrary(ScanCompletion completion);

    // ----- copies, trigger and counts ---------------------------------------------------
    // The upload task over uploadPhotrailArray (on a worker): copies the first photo that
    // copies, waits 1.0 s of the app's clock, triggers the daemon and records the photo
    // when the daemon took it.
    void doPhotrailUploadTask();
    // Writes the asset's JPEG copy ("<base name>.JPG") into the upload folder; YES when
    // written. Called outside a task, the copy is handed to the daemon at once.
    bool saveAssetToPhotrailUploadPath(const std::shared_ptr<ALAsset>& asset);
    // The JPEG writer (quality 1.0): the whole metadata when it holds an Exif capture date,
    // else an Exif dictionary with DateTimeOriginal and DateTimeDigitized from `taken`
    // ("yyyy:MM:dd HH:mm:ss", device time zone; none without a date). Atomic; YES when
    // written.
    static bool saveImage_toPath_withMetaData_orTakenDateTime(const UIImagePtr& image, const std::string& path,
                                                              const NSDictionary* metadata,
                                                              std::optional<NSDate> taken);
    // Writes a camera picture into the upload folder ("<yyyyMMddHHmmss>[-n].jpg") and hands
    // it to the daemon at once. YES when the daemon took it.
    bool saveImageToPhotrailUploadPath(const UIImagePtr& image);
    // Now as "yyyyMMddHHmmss" in the default time zone.
    static std::string getCurrentDateString();
    // Asks the daemon to upload the folder, then releases the scan marker; the daemon's
    // result (0 when every file was taken).
    int triggerPhotrailUpload();
    void postUpdatePhotrailUploadCountNotification();
    void handleVistelRefreshStart(const NSNotification& note);
    void handleVistelRefreshComplete(const NSNotification& note);
    // Deletes each photo's stream item through the cloud manager; failures are logged.
    void deletePhotrail(const std::vector<QXPPhotoPtr>& photos);

    // ----- counters and state -------------------------------------------------------------
    int uploadCounts() const { return uploadCounts_.load(); }
    void setUploadCounts(int v) { uploadCounts_.store(v); }
    int pendingUpload() const { return pendingUpload_.load(); }
    void setPendingUpload(int v) { pendingUpload_.store(v); }
    int failUpload() const { return failUpload_.load(); }
    void setFailUpload(int v) { failUpload_.store(v); }
    int totalUploadingCount() const { return totalUploadingCount_.load(); }
    void setTotalUploadingCount(int v) { totalUploadingCount_.store(v); }
    bool hasNewAssets() const { return hasNewAssets_.load(); }
    void setHasNewAssets(bool v) { hasNewAssets_.store(v); }
    std::vector<std::shared_ptr<ALAsset>> uploadPhotrailArray() const;
    // A scan or its upload task is under way.
    bool isScanning() const;

private:
    void start();
    // Releases the scan marker; whether a scan was asked for while it was set.
    bool releaseScanMarker();
    void scanCompleted(std::vector<std::shared_ptr<ALAsset>> waiting);
    std::string uploadFolder() const;
    // Writes the asset's copy; the path written, or none.
    std::optional<std::string> copyAsset(const std::shared_ptr<ALAsset>& asset);
    // Hands one file to the daemon. REQUIRES: folderMutex_ held.
    int handOverLocked(const std::string& path);

    const std::shared_ptr<QXCCDManager> cloud_;
    dispatch_queue_t queue_;
    std::shared_ptr<ALAssetsLibrary> assetsLibrary_;

    std::recursive_mutex storeMutex_;  // the stack and every use of the context
    std::shared_ptr<NSManagedObjectModel> model_;
    std::shared_ptr<NSPersistentStoreCoordinator> coordinator_;
    std::shared_ptr<NSManagedObjectContext> context_;

    mutable std::mutex markerMutex_;  // the scan marker and the waiting list
    bool scanning_ = false;
    bool askedWhileBusy_ = false;  // a scan request found the marker set
    std::vector<std::shared_ptr<ALAsset>> uploadPhotrailArray_;

    // Held while the upload folder is emptied and while a file written outside a task is
    // handed over.
    std::mutex folderMutex_;
    std::string lastPictureStem_;  // the second of the last camera picture, and its number
    int lastPictureIndex_ = 0;

    std::atomic<bool> hasNewAssets_{false};
    std::atomic<int> uploadCounts_{0};
    std::atomic<int> pendingUpload_{0};
    std::atomic<int> failUpload_{0};
    std::atomic<int> totalUploadingCount_{0};
};

#endif
