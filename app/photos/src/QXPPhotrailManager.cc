/*
 * Uploads new camera roll photos one at a time through a daemon and remembers which ones it has
 * handed over. A library change or a finished refresh leads to a scan, which lists photos taken
 * after a stored start time that have no record. The upload task copies the first that can be
 * copied into a folder, gives it to the daemon, records its URL and frees the marker for the next
 * scan. That marker, guarded by markerMutex_, keeps scan and task from overlapping; folderMutex_
 * guards emptying and hand-over, and storeMutex_ the records. Pictures passed in directly skip the
 * scan but use the same hand-over.
 */
#include "photos/QXPPhotrailManager.h"

#include <chrono>
#include <utility>

#include "base/QXPAppLog.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "dispatch/NSOperation.h"
#include "dispatch/clock.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "foundation/NSString.h"
#include "foundation/NSUserDefaults.h"
#include "imageio/ImageIO.h"
#include "photos_shared.h"

using qx_photos::isPhoto;
using qx_photos::isVideo;
using qx_photos::AssetList;

namespace {

// The upload records' model, for a process where no other part registered "Photo".
void registerPhotoModel() {
    // The once flag covers concurrent first calls. Within it, a model already registered under the
    // name is left in place, so this two-attribute model never replaces a fuller one.
    static std::once_flag once;
    std::call_once(once, [] {
        if (NSManagedObjectModel::modelNamed(QXPPhotoModelName)) return;
        NSManagedObjectModel::registerModel(
            QXPPhotoModelName,
            std::make_shared<NSManagedObjectModel>(std::vector<NSEntityDescription>{
                {QXPPhotrailEntityName, {{"localURL", NSStringAttributeType}, {"needUpload", NSBooleanAttributeType}}}}));
    });
}

// An asset without a representation yields an empty string. The URL is the key of the upload
// records, so callers treat an empty one as a photo that can be neither looked up nor recorded.
std::string assetURL(const ALAsset& asset) {
    const auto rep = asset.defaultRepresentation();
    return rep ? rep->url() : std::string();
}

// Gives nullopt when the date property is missing or holds something other than a date. The scan
// then leaves the asset out, because it cannot be placed before or after the start time.
std::optional<NSDate> assetDate(const ALAsset& asset) {
    const NSValueBox date = asset.valueForProperty(ALAssetPropertyDate);
    if (date.date() == nullptr) return std::nullopt;
    return *date.date();
}

// The system locale keeps the digits and calendar independent of the user's language settings,
// which file names and Exif dates rely on. The time zone is the device's: 14:07:09 local time on 5
// March 2024 gives "20240305140709" with the pattern yyyyMMddHHmmss.
std::string formatInSystemLocale(const NSDate& date, const char* pattern) {
    NSDateFormatter f;
    f.setLocale(NSLocale::systemLocale());
    f.setTimeZone(NSTimeZone::systemTimeZone());
    f.setDateFormat(pattern);
    return f.stringFromDate(date);
}

// Either of the two dates is enough. The answer decides whether
// saveImage_toPath_withMetaData_orTakenDateTime writes the photo's own metadata or only a date
// supplied by the caller.
bool hasExifCaptureDate(const NSDictionary& metadata) {
    const NSValueBox& exif = metadata.objectForKey(kCGImagePropertyExifDictionary);
    if (exif.dictionary() == nullptr) return false;
    return !exif[kCGImagePropertyExifDateTimeOriginal].isNil() || !exif[kCGImagePropertyExifDateTimeDigitized].isNil();
}

// The writer draws the image upright, so the metadata written with it must not turn it
// once more.
NSDictionary uprightMetadata(NSDictionary metadata) {
    // Orientation 1 means upright. The dictionary came in by value, so the caller's metadata stays
    // as it was, and the tag is changed only where present, never added.
    if (metadata.contains(kCGImagePropertyOrientation)) metadata.setObject_forKey(1, kCGImagePropertyOrientation);
    const NSValueBox& tiff = metadata.objectForKey(kCGImagePropertyTIFFDictionary);
    if (tiff.dictionary() != nullptr && tiff.dictionary()->contains(kCGImagePropertyTIFFOrientation)) {
        // The nested dictionary is copied, changed and put back whole, since it can only be read
        // through the const reference. The reference points into metadata and must not be used
        // after the replacement below.
        NSDictionary t = *tiff.dictionary();
        t.setObject_forKey(1, kCGImagePropertyTIFFOrientation);
        metadata.setObject_forKey(t, kCGImagePropertyTIFFDictionary);
    }
    return metadata;
}

// The image orientation (UIImageOrientation) of a representation's ALAssetOrientation:
// both number up, down, left, right and their mirrored forms alike.
int imageOrientationOf(const ALAssetRepresentation& rep) { return rep.orientation(); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Making

QXPPhotrailManagerPtr QXPPhotrailManager::defaultPhotrailManager() {
    // The static is initialised once even when several threads ask first. It holds a reference, so
    // the shared manager lives until the process ends.
    static const QXPPhotrailManagerPtr manager = create(QXCCDManager::sharedCCDManager());
    return manager;
}

// Construction and start are separate because the scans call shared_from_this(), which works only
// once a shared_ptr owns the object. Registering the handlers in the constructor could let a
// notification arrive before that.
QXPPhotrailManagerPtr QXPPhotrailManager::create(std::shared_ptr<QXCCDManager> cloud) {
    auto manager = std::make_shared<QXPPhotrailManager>(Private{}, std::move(cloud));
    manager->start();
    return manager;
}

QXPPhotrailManager::QXPPhotrailManager(Private, std::shared_ptr<QXCCDManager> cloud) : cloud_(std::move(cloud)) {}

// The handlers registered in start() capture a bare this, so they have to be gone before the
// members are destroyed.
QXPPhotrailManager::~QXPPhotrailManager() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void QXPPhotrailManager::start() {
    // The queue and the library come before the observers: a notification may start a scan at
    // once, and that needs both.
    registerPhotoModel();
    queue_ = dispatch_queue_create("Photrail queue", DISPATCH_QUEUE_SERIAL);
    assetsLibrary_ = ALAssetsLibrary::create();
    // An empty save: the platform asks for access on the first use of the library.
    assetsLibrary_->writeImageToSavedPhotosAlbum_metadata_completionBlock(nullptr, {},
                                                                          [](const std::string&, const NSError&) {});
    // The handlers hold no reference: the destructor removes the registrations first.
    auto& center = NSNotificationCenter::defaultCenter();
    // The library object acts as a filter, so changes announced by other ALAssetsLibrary instances
    // don't reach this handler. The two refresh notifications below are taken from any sender.
    center.addObserver_selector_name_object(
        this, [this](const NSNotification& note) { alassetsLibraryChangedNotification(note); },
        ALAssetsLibraryChangedNotification, assetsLibrary_.get());
    center.addObserver_selector_name_object(
        this, [this](const NSNotification& note) { handleVistelRefreshStart(note); }, QXPNotificationRefreshStart,
        nullptr);
    center.addObserver_selector_name_object(
        this, [this](const NSNotification& note) { handleVistelRefreshComplete(note); },
        QXPNotificationRefreshComplete, nullptr);
}

// ---------------------------------------------------------------------------------------
// Start time

// The start time is an instant: compared with the assets' dates (instants too), it sorts
// photos by when they were taken, also across a daylight-saving change, where the local
// clock repeats or skips an hour.
NSDate QXPPhotrailManager::getCurrentDate() { return NSDate::date(); }

// Shifts the instant by the zone's offset on that date, so that its UTC reading shows local time:
// at two hours ahead of GMT, 10:00 GMT becomes 12:00 GMT. The result is no longer the same instant
// and must not be compared with asset dates or stored as the start time.
NSDate QXPPhotrailManager::getCurretnTimeZoneDate(const NSDate& date) {
    const long offset = NSTimeZone::systemTimeZone().secondsFromGMTForDate(date);
    return date.dateByAddingTimeInterval(static_cast<double>(offset));
}

// An empty date deletes the key instead of storing a placeholder, so getPhotrailInitialTime()
// gives nullopt and the next permitted check sets a new start time.
void QXPPhotrailManager::setPhotrailInitialTime(std::optional<NSDate> date) {
    auto& defaults = NSUserDefaults::standardUserDefaults();
    if (date) {
        defaults.setObject_forKey(*date, QXPPhotrailCreateTimeKey);
    } else {
        defaults.removeObjectForKey(QXPPhotrailCreateTimeKey);
    }
    defaults.synchronize();
}

std::optional<NSDate> QXPPhotrailManager::getPhotrailInitialTime() {
    // The box is held in a local because date() points into it; the date is copied out before the
    // box goes away.
    const NSValueBox value = NSUserDefaults::standardUserDefaults().objectForKey(QXPPhotrailCreateTimeKey);
    if (value.date() == nullptr) return std::nullopt;
    return *value.date();
}

void QXPPhotrailManager::removePhotrailCreateTime() { setPhotrailInitialTime(std::nullopt); }

// ---------------------------------------------------------------------------------------
// Records

std::shared_ptr<NSManagedObjectModel> QXPPhotrailManager::managedObjectModel() {
    // The store mutex has to be recursive, as the getters nest: a first getPhotoByURL() locks it
    // there, in managedObjectContext(), in persistentStoreCoordinator() and here, four times on
    // one thread.
    std::lock_guard<std::recursive_mutex> lock(storeMutex_);
    if (!model_) {
        registerPhotoModel();
        model_ = NSManagedObjectModel::modelNamed(QXPPhotoModelName);
    }
    return model_;
}

// Opens the SQLite store on first use. coordinator_ is set only after a store was added, so a
// failure is not cached and the next call tries again.
std::shared_ptr<NSPersistentStoreCoordinator> QXPPhotrailManager::persistentStoreCoordinator() {
    std::lock_guard<std::recursive_mutex> lock(storeMutex_);
    if (coordinator_) return coordinator_;
    const auto model = managedObjectModel();
    if (!model) return nullptr;
    auto coordinator = NSPersistentStoreCoordinator::initWithManagedObjectModel(model);
    const std::string path = NSString::stringByAppendingPathComponent(QXFilePathManager::getCachesDirectory(), QXPPhotoModelName);
    NSDictionary options;
    // These two options let Core Data bring a store of an older model up to the current one by an
    // inferred mapping, which keeps the upload records.
    options.setObject_forKey(true, NSMigratePersistentStoresAutomaticallyOption);
    options.setObject_forKey(true, NSInferMappingModelAutomaticallyOption);
    NSError error;
    if (!coordinator->addPersistentStoreWithType_configuration_URL_options_error(NSSQLiteStoreType, "", path, options,
                                                                                 &error)) {
        QXPAppLog("Cannot create persisten store:%@. Remove the old sqlite file and try again.", path);
        // Last resort for a store that can't be opened or migrated: the file goes and an empty one
        // takes its place, without migration options as there is nothing to migrate. The records
        // are lost with it, so photos after the start time count as not yet uploaded.
        NSFileManager::defaultManager().removeItemAtPath_error(path, nullptr);
        error = {};
        if (!coordinator->addPersistentStoreWithType_configuration_URL_options_error(NSSQLiteStoreType, "", path, {},
                                                                                     &error)) {
            QXPAppLog("Unresolved error %@, %@", error.localizedDescription, error.domain);
            return nullptr;
        }
    }
    coordinator_ = coordinator;
    return coordinator_;
}

std::shared_ptr<NSManagedObjectContext> QXPPhotrailManager::managedObjectContext() {
    std::lock_guard<std::recursive_mutex> lock(storeMutex_);
    if (context_) return context_;
    const auto coordinator = persistentStoreCoordinator();
    if (!coordinator) return nullptr;
    context_ = NSManagedObjectContext::create();
    context_->setPersistentStoreCoordinator(coordinator);
    return context_;
}

// Returns the upload record of a URL, or null. Null covers a missing record, an empty URL, an
// unavailable store and a failed fetch alike, so a caller can't tell from it that the photo was
// never handed over.
std::shared_ptr<NSManagedObject> QXPPhotrailManager::getPhotoByURL(const std::string& url) {
    std::lock_guard<std::recursive_mutex> lock(storeMutex_);
    const auto context = managedObjectContext();
    if (!context || url.empty()) return nullptr;
    NSFetchRequest request(QXPPhotrailEntityName);
    request.predicateKey = "localURL";
    request.predicateValue = url;
    request.fetchLimit = 1;
    NSError error;
    const auto found = context->executeFetchRequest_error(request, &error);
    if (error) QXPAppLog("fetch failed, error=%@", error.localizedDescription);
    return found.empty() ? nullptr : found.front();
}

// Stores one record per URL. An existing record keeps its needUpload value, whatever is passed
// here, and the save still runs. True means that the save succeeded.
bool QXPPhotrailManager::addAssetToCoreData_isNeedUpload(const std::shared_ptr<ALAsset>& asset, bool needUpload) {
    if (!asset) return false;
    const auto start = std::chrono::steady_clock::now();
    const std::string url = assetURL(*asset);
    if (url.empty()) return false;
    // Held across lookup and insert: otherwise two threads could both find no record for a URL and
    // each add one.
    std::lock_guard<std::recursive_mutex> lock(storeMutex_);
    const auto context = managedObjectContext();
    if (!context) return false;
    if (!getPhotoByURL(url)) {
        auto record = context->insertNewObjectForEntityForName(QXPPhotrailEntityName);
        if (!record) return false;
        record->setValue_forKey(url, "localURL");
        record->setValue_forKey(needUpload, "needUpload");
    }
    NSError error;
    const bool saved = context->save_error(&error);
    if (!saved) QXPAppLog("%@", error.localizedDescription);
    QXPAppLog("record took %.3f s",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return saved;
}

void QXPPhotrailManager::clearCoreData() {
    std::lock_guard<std::recursive_mutex> lock(storeMutex_);
    // Opens the store if it is not open yet, so that a file left by an earlier run is deleted as
    // well.
    const auto context = managedObjectContext();
    if (context) context->lock();
    if (coordinator_ && coordinator_->hasStore()) {
        // The path is read while the store is still attached, and the store is detached before its
        // file is deleted, so that Core Data doesn't hold a deleted database open.
        const std::string path = coordinator_->persistentStorePath();
        NSError error;
        if (!coordinator_->removePersistentStore_error(&error)) {
            QXPAppLog("removePersistentStore, error=%@", error.localizedDescription);
        }
        error = {};
        if (!NSFileManager::defaultManager().removeItemAtPath_error(path, &error)) {
            QXPAppLog("removeItemAtPath, error=%@", error.localizedDescription);
        }
        // The store's companion files go with it, or the next store would read them.
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            NSFileManager::defaultManager().removeItemAtPath_error(path + suffix, nullptr);
        }
    }
    if (context) context->unlock();
    // With all three dropped, the next access builds a new stack on an empty file. A kept context
    // would go on pointing at the coordinator whose store was just removed.
    model_.reset();
    context_.reset();
    coordinator_.reset();
}

// Clears the start time as well as the records. With the records alone gone, each photo since the
// old start would be offered again; now the next permitted check begins from its own moment.
void QXPPhotrailManager::resetUserDatebase() {
    removePhotrailCreateTime();
    clearCoreData();
}

// ---------------------------------------------------------------------------------------
// Scans

void QXPPhotrailManager::alassetsLibraryChangedNotification(const NSNotification& note) {
    QXPAppLog("notification=%@", note.name());
    updateUploadPhotos();
}

void QXPPhotrailManager::updateUploadPhotos() {
    if (!QXPSettingViewController::getPhotrailValue() || !cloud_ || !cloud_->isCCDSetupComplete()) return;
    // Set before the scan is requested, so that an empty result is checked once more in
    // scanCompleted().
    setHasNewAssets(true);
    checkPhotrailInitalTime();
}

// Requests a scan and returns the start time it works from, or nullopt while the setting is off or
// the cloud is not set up. The first permitted call stores the current moment, so photos already
// in the library stay out of the upload.
std::optional<NSDate> QXPPhotrailManager::checkPhotrailInitalTime() {
    const bool on = QXPSettingViewController::getPhotrailValue();
    const bool setUp = cloud_ && cloud_->isCCDSetupComplete();
    if (!on || !setUp) {
        QXPAppLog("getPhotrailValue=%d", on ? 1 : 0);
        QXPAppLog("isCCDSetupComplete=%d", setUp ? 1 : 0);
        return std::nullopt;
    }
    std::optional<NSDate> start = getPhotrailInitialTime();
    if (!start) {
        start = getCurrentDate();
        QXPAppLog("new create date=%@", NSValueBox(*start));
        setPhotrailInitialTime(start);
    }
    scanNewAssets();
    return start;
}

// Asks for a scan without waiting for it. If the marker is free, it is taken here; if a scan or
// upload task holds it, the request is only noted. Several requests during one run thus merge into
// a single further scan. The captured self keeps the manager alive until the work is done.
void QXPPhotrailManager::scanNewAssets() {
    auto self = std::static_pointer_cast<QXPPhotrailManager>(shared_from_this());
    dispatch_async(queue_, [self] {
        {
            std::lock_guard<std::mutex> lock(self->markerMutex_);
            if (self->scanning_) {
                // Noted, so that the running scan's end starts the one asked for: the
                // daemon's end of an upload may come before the task has let go.
                self->askedWhileBusy_ = true;
                return;
            }
            self->scanning_ = true;
            self->askedWhileBusy_ = false;
        }
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [self] { self->scanTask(); });
    });
}

void QXPPhotrailManager::scanTask() {
    {
        // Copies left from an earlier run are removed before the new listing, so that a later
        // folder trigger can't hand them over. The lock is released before the enumeration starts.
        std::lock_guard<std::mutex> lock(folderMutex_);
        if (cloud_) cloud_->clearCrUploadFolder();
    }
    auto self = std::static_pointer_cast<QXPPhotrailManager>(shared_from_this());
    scanAssetsLibrary([self](AssetList waiting) { self->scanCompleted(std::move(waiting)); });
}

// Lists the photos still to be uploaded and passes them to completion. The library signals the end
// of the groups with a null group and the end of a group's assets with a null asset. Filtering
// waits for that null asset; the null group matters only if no group came before it.
void QXPPhotrailManager::scanAssetsLibrary(ScanCompletion completion) {
    auto self = std::static_pointer_cast<QXPPhotrailManager>(shared_from_this());
    auto groups = std::make_shared<int>(0);
    assetsLibrary_->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupSavedPhotos,
        [self, completion, groups](std::shared_ptr<ALAssetsGroup> group, bool*) {
            if (!group) {
                // A library without a camera roll ends like an empty one, or the marker
                // would stay set and no later scan could start.
                if (*groups == 0) {
                    QXPAppLog("no camera roll");
                    if (completion) completion({});
                }
                return;
            }
            ++*groups;
            AssetList collected;
            // The block captures collected and completion by reference, so it depends on the
            // enumeration finishing within this call. An asynchronous one would need copies.
            group->enumerateAssetsUsingBlock([&](std::shared_ptr<ALAsset> asset, long, bool*) {
                if (asset) {
                    collected.push_back(std::move(asset));
                    return;
                }
                const std::optional<NSDate> start = getPhotrailInitialTime();
                QXPAppLog("PHOTRAIL_CREATETIME:%@", start ? NSValueBox(*start) : NSValueBox());
                AssetList waiting;
                for (const auto& a : collected) {
                    if (isVideo(*a)) {
                        QXPAppLog("type = VIdeo, skip asset=%@", assetURL(*a));
                        continue;
                    }
                    const std::optional<NSDate> date = assetDate(*a);
                    // Strictly later than the start: with a start of 12:00:00, a photo of 12:00:00
                    // is left out and one of 12:00:01 goes on to the record check. If the start
                    // time was reset during the scan, nothing qualifies.
                    if (!start || !date || !(*start < *date)) continue;
                    const std::string url = assetURL(*a);
                    if (url.empty()) continue;
                    if (self->getPhotoByURL(url)) {
                        QXPAppLog("photrail exist. localURL=%@", url);
                        continue;
                    }
                    const auto rep = a->defaultRepresentation();
                    QXPAppLog("===wait to upload, asset=%@, file=%@", url, rep ? rep->filename() : std::string());
                    waiting.push_back(a);
                }
                QXPAppLog("scan camera roll done, uploadArray count=%i", static_cast<int>(waiting.size()));
                if (completion) completion(std::move(waiting));
            });
        },
        [self](const NSError& error) {
            QXPAppLog("error=%@", error.localizedDescription);
            self->releaseScanMarker();  // a refused library starts no further scan
        });
}

// Publishes the result of a scan, then chooses what follows. With photos waiting, the upload task
// inherits the marker and frees it at its end; with none, the marker is freed here and a further
// scan may start.
void QXPPhotrailManager::scanCompleted(AssetList waiting) {
    const int count = static_cast<int>(waiting.size());
    {
        std::lock_guard<std::mutex> lock(markerMutex_);
        uploadPhotrailArray_ = std::move(waiting);
    }
    setUploadCounts(count);
    postUpdatePhotrailUploadCountNotification();
    QXPAppLog("get uploadPhotrailArray COUNT=%i", count);
    if (count > 0) {
        // The library delivers on the main thread; the pause and the encoding go to a
        // worker. The marker stays set until the task has handed over.
        auto self = std::static_pointer_cast<QXPPhotrailManager>(shared_from_this());
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                       [self] { self->doPhotrailUploadTask(); });
    } else {
        const bool asked = releaseScanMarker();
        if (hasNewAssets()) {
            QXPAppLog("hasNewAssets, last scan again!");
            // Cleared before the rescan so that the repetition ends: the first empty scan finds
            // the flag set and scans again, the second finds it clear and stops unless another
            // request came in. This one rescan also serves a request noted meanwhile.
            setHasNewAssets(false);
            scanNewAssets();
        } else if (asked) {
            scanNewAssets();
        }
    }
    QXPAppLog("### scan end ###");
}

// Frees the marker and takes the noted request under one lock, so a request arriving at the same
// time either finds the marker free or is reported here. The note is cleared by reading it, so a
// caller that wants the scan has to start it on a true result.
bool QXPPhotrailManager::releaseScanMarker() {
    std::lock_guard<std::mutex> lock(markerMutex_);
    scanning_ = false;
    const bool asked = askedWhileBusy_;
    askedWhileBusy_ = false;
    return asked;
}

// Also true while the upload task runs, since the marker is held from the scan's start until the
// trigger.
bool QXPPhotrailManager::isScanning() const {
    std::lock_guard<std::mutex> lock(markerMutex_);
    return scanning_;
}

AssetList QXPPhotrailManager::uploadPhotrailArray() const {
    std::lock_guard<std::mutex> lock(markerMutex_);
    return uploadPhotrailArray_;
}

// ---------------------------------------------------------------------------------------
// Copies, trigger and counts

std::string QXPPhotrailManager::uploadFolder() const { return cloud_ ? cloud_->getPhotrailUploadPath() : ""; }

// Hands over one photo per run, the first in the list that can be copied. With three waiting, one
// is sent and recorded, the count falls to two, and the others wait for a later scan. The marker
// is held throughout, so no scan empties the folder between copy and hand-over.
void QXPPhotrailManager::doPhotrailUploadTask() {
    const AssetList list = uploadPhotrailArray();
    QXPAppLog("patchCount=%i", static_cast<int>(list.size()));
    std::shared_ptr<ALAsset> chosen;
    std::string copied;
    for (const auto& asset : list) {
        const std::string url = asset ? assetURL(*asset) : std::string();
        QXPAppLog("asset url=%@", url);
        if (url.empty()) break;
        if (!isPhoto(*asset)) continue;
        if (auto path = copyAsset(asset)) {
            chosen = asset;
            copied = *path;
            break;
        }
    }
    QXPAppLog("==== do move to upload folder done ====");
    {
        std::lock_guard<std::mutex> lock(markerMutex_);
        // The remaining photos can be dropped from the list because they have no record: the next
        // scan finds them again.
        uploadPhotrailArray_.clear();
    }
    Clock::sleepFor(Clock::seconds(1.0));
    QXPAppLog("==== do triggerPhotrailUpload");
    if (chosen) {
        // The copy goes to the daemon on its own, so that its answer is this photo's: a
        // record means the daemon has the photo, and a refusal (the stream switched off,
        // the file gone) leaves it unrecorded for the next scan to offer again.
        int rc = 0;
        {
            std::lock_guard<std::mutex> lock(folderMutex_);
            rc = handOverLocked(copied);
        }
        if (rc == 0) {
            if (!addAssetToCoreData_isNeedUpload(chosen, true)) QXPAppLog("record not saved, url=%@", assetURL(*chosen));
            uploadCounts_.fetch_sub(1);
        } else {
            // Out of the folder too, so that the trigger below cannot hand over a photo
            // that has no record.
            QXPAppLog("hand-over refused, rc=%d, the photo stays unrecorded: %@", rc, copied);
            NSFileManager::defaultManager().removeItemAtPath_error(copied, nullptr);
        }
    }
    // Reached even if nothing was copied or the hand-over was refused, because this call also
    // frees the scan marker. A return before it would block later scans.
    triggerPhotrailUpload();
    QXPAppLog("setPhotrailUploadTask done");
}

// Writes the asset as a JPEG into the upload folder and returns its path, or nullopt on failure.
// The name keeps the original stem and changes the extension, so IMG_0012.PNG becomes
// IMG_0012.JPG. The folder listing serves the log only.
std::optional<std::string> QXPPhotrailManager::copyAsset(const std::shared_ptr<ALAsset>& asset) {
    const auto rep = asset ? asset->defaultRepresentation() : nullptr;
    const std::string folder = uploadFolder();
    if (!rep || folder.empty()) return std::nullopt;
    const std::string path = NSString::stringWithFormat(
        "%@/%@.JPG", folder, NSString::stringByDeletingPathExtension(NSString::lastPathComponent(rep->filename())));
    QXPAppLog("1. save photrail upload path=%@", path);
    bool ok = false;
    {
        CGImageRef full = rep->fullResolutionImage();
        UIImagePtr image = full ? UIImage::imageWithCGImage_scale_orientation(full, 1.0, imageOrientationOf(*rep)) : nullptr;
        const NSDictionary metadata = rep->metadata();
        ok = saveImage_toPath_withMetaData_orTakenDateTime(image, path, &metadata, assetDate(*asset));
        QXPAppLog("2. save, write jpeg to upload path=[%@], result=%@", path, ok ? "YES" : "NO");
    }
    const auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(folder, nullptr);
    NSArray listed;
    if (names) {
        for (const auto& n : *names) listed.emplace_back(n);
    }
    QXPAppLog("check path files:%@", NSValueBox(listed));
    if (!ok) return std::nullopt;
    return path;
}

// True says that the copy was written, not that the daemon accepted it; a refusal is only logged,
// and no upload record is made here.
bool QXPPhotrailManager::saveAssetToPhotrailUploadPath(const std::shared_ptr<ALAsset>& asset) {
    const auto path = copyAsset(asset);
    if (!path) return false;
    // Outside a task nothing else hands this file over, and the next scan empties the
    // folder: the daemon gets it now.
    std::lock_guard<std::mutex> lock(folderMutex_);
    const int rc = handOverLocked(*path);
    if (rc != 0) QXPAppLog("hand-over refused, rc=%d: %@", rc, *path);
    return true;
}

bool QXPPhotrailManager::saveImage_toPath_withMetaData_orTakenDateTime(const UIImagePtr& image,
                                                                       const std::string& path,
                                                                       const NSDictionary* metadata,
                                                                       std::optional<NSDate> taken) {
    // Encodes at the highest quality, then picks one of three forms. Metadata with a capture date
    // is written whole, made upright; failing that, a given date becomes the Exif dates and the
    // other metadata is left out; with neither, the plain JPEG is stored.
    const NSData jpeg = UIImageJPEGRepresentation(image, 1.0);
    if (jpeg.bytes.empty()) return false;
    std::optional<std::string> written;
    if (metadata != nullptr && hasExifCaptureDate(*metadata)) {
        written = ImageIO_WriteMetadata(jpeg.bytes, uprightMetadata(*metadata));
    } else if (taken) {
        written = ImageIO_WriteExifDates(jpeg.bytes, formatInSystemLocale(*taken, "yyyy:MM:dd HH:mm:ss"));
    } else {
        written = jpeg.bytes;
    }
    if (!written) return false;
    // The atomic write puts the file in place only when complete, so the folder never shows a
    // half-written JPEG under this name.
    return NSData_writeToFile_atomically(*written, path, true);
}

std::string QXPPhotrailManager::getCurrentDateString() {
    return formatInSystemLocale(NSDate::date(), "yyyyMMddHHmmss");
}

// True means that the daemon took the picture. False covers a missing folder, a failed write and a
// refusal; after a refusal the picture is offered to the device library, so the caller need not
// save it there again.
bool QXPPhotrailManager::saveImageToPhotrailUploadPath(const UIImagePtr& image) {
    const std::string folder = uploadFolder();
    if (folder.empty()) return false;
    const NSDate now = NSDate::date();
    const std::string stem =
        NSString::stringByAppendingPathComponent(folder, formatInSystemLocale(now, "yyyyMMddHHmmss"));
    // The folder lock keeps the scan from emptying the folder between the write and the
    // hand-over, and two pictures of one second from taking one name.
    std::lock_guard<std::mutex> lock(folderMutex_);
    // A handed-over picture leaves the folder, so the names of this second are counted
    // here too: the daemon files pictures by name, and a repeated one would replace the
    // earlier picture in the stream.
    int n = stem == lastPictureStem_ ? lastPictureIndex_ + 1 : 1;
    auto nameOf = [&stem](int i) { return i == 1 ? stem + ".jpg" : NSString::stringWithFormat("%@-%d.jpg", stem, i); };
    while (NSFileManager::defaultManager().fileExistsAtPath(nameOf(n))) ++n;
    const std::string path = nameOf(n);
    lastPictureStem_ = stem;
    lastPictureIndex_ = n;
    QXPAppLog("path=%@", path);
    const bool written = saveImage_toPath_withMetaData_orTakenDateTime(image, path, nullptr, now);
    QXPAppLog("write jpeg to upload path, result=%@", written ? "YES" : "NO");
    if (!written) return false;
    const int rc = handOverLocked(path);
    if (rc == 0) return true;
    // The picture exists nowhere else: it goes into the device library too, where the
    // scans find it as a new photo and offer it again.
    QXPAppLog("hand-over refused, rc=%d; the picture is kept in the device library", rc);
    if (image && image->CGImage()) {
        assetsLibrary_->writeImageToSavedPhotosAlbum_metadata_completionBlock(
            image->CGImage(), {}, [](const std::string& url, const NSError& error) {
                QXPAppLog("kept in the library: url=%@, error=%@", url, error.localizedDescription);
            });
    }
    return false;
}

// The caller must hold folderMutex_; it is not recursive, so locking it here would deadlock. Zero
// means accepted and removed from the folder. With any other result a file that exists stays, and
// the caller decides what becomes of it.
int QXPPhotrailManager::handOverLocked(const std::string& path) {
    if (!cloud_) return QX_ERROR_CCD_NOT_STARTED;
    if (!NSFileManager::defaultManager().fileExistsAtPath(path)) {
        QXPAppLog("the file is gone: %@", path);
        return -1;
    }
    const int rc = cloud_->sendFileToPhotrail(path);
    // The daemon keeps a copy of its own: the file leaves the folder, so that the
    // folder's trigger does not hand it over a second time.
    if (rc == 0) NSFileManager::defaultManager().removeItemAtPath_error(path, nullptr);
    return rc;
}

// Starts the daemon's upload of the folder and ends the current run. The marker is freed whatever
// the result, so that a refused trigger doesn't stop later scans, and a request noted during the
// run is served now.
int QXPPhotrailManager::triggerPhotrailUpload() {
    int rc = 0;
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        rc = cloud_ ? cloud_->triggerPhotrailUpload() : QX_ERROR_CCD_NOT_STARTED;
    }
    if (rc != 0) QXPAppLog("triggerPhotrailUpload, rc=%d", rc);
    if (releaseScanMarker()) {
        QXPAppLog("a scan was asked for meanwhile, scan again");
        scanNewAssets();
    }
    return rc;
}

// Adds the waiting photos of the last scan, less those handed over since, to the daemon's last
// reported figures: 3 waiting, 2 pending and 1 failed give 6. The total is set before posting, so
// observers read the new value.
void QXPPhotrailManager::postUpdatePhotrailUploadCountNotification() {
    const int uploads = uploadCounts();
    const int pending = pendingUpload();
    const int failed = failUpload();
    setTotalUploadingCount(uploads + pending + failed);
    QXPAppLog("uploadCounts=[%d], pendingUpload=[%d], failUpload=[%d]", uploads, pending, failed);
    QXPAppLog("totalUploadingCount=[%d]", totalUploadingCount());
    NSNotificationCenter::defaultCenter().postNotificationName_object(QXPNotificationUpdatePhotrailCount,
                                                                      shared_from_this());
}

// Only logs. The counts are taken over when the refresh completes.
void QXPPhotrailManager::handleVistelRefreshStart(const NSNotification& note) {
    const NSDictionary& info = note.userInfo();
    const int feature = info.objectForKey(QXPFieldSyncFeature).intValue();
    QXPAppLog("syncFeature=%i, time=%f", feature, info.objectForKey(QXPFieldRefreshTime).doubleValue());
    if (feature == QXPSyncFeaturePhotrailUpload) {
        QXPAppLog("pendingUpload=%d, failUpload=%d", info.objectForKey(QXPFieldPendingFiles).intValue(),
                  info.objectForKey(QXPFieldFailedFiles).intValue());
    }
}

void QXPPhotrailManager::handleVistelRefreshComplete(const NSNotification& note) {
    const NSDictionary& info = note.userInfo();
    const int feature = info.objectForKey(QXPFieldSyncFeature).intValue();
    QXPAppLog("syncFeature=%i, time=%f", feature, info.objectForKey(QXPFieldRefreshTime).doubleValue());
    if (feature != QXPSyncFeaturePhotrailUpload) return;
    // Both figures are stored before the scan is requested, because the end of that scan adds them
    // into the total it announces.
    setPendingUpload(info.objectForKey(QXPFieldPendingFiles).intValue());
    setFailUpload(info.objectForKey(QXPFieldFailedFiles).intValue());
    QXPAppLog("RefreshComplete, pendingUpload=%d, failUpload=%d", pendingUpload(), failUpload());
    updateUploadPhotos();
}

// Deletes the items through the cloud one by one; a failure is logged and the rest still go. The
// upload records are left alone, so a scan doesn't offer a recorded photo again after its item was
// deleted.
void QXPPhotrailManager::deletePhotrail(const std::vector<QXPPhotoPtr>& photos) {
    for (const auto& photo : photos) {
        if (!photo || !cloud_) continue;
        const int hr = cloud_->deletePhotrailItem(photo->qxPhoto());
        QXPAppLog("photo=%@, hr=%i", photo->title(), hr);
    }
}
