/*
 * Keeps photo records in a managed-object database and mirrors them in photos_, an in-memory list
 * guarded by listLock_. On the way in, a photo is flattened to a dictionary of column values,
 * written onto a managed object and saved; on the way out, records are copied into fresh photo
 * objects or handed over as they are. Lookups by objectId search the list, while album, type and
 * URL queries go to the database. Managed objects belong to one context, so a change first makes
 * sure it holds the calling thread's own object. Methods ending in Locked expect the caller to
 * hold listLock_.
 */
#include "photos/QXPDatabaseManager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/QXPAppLog.h"
#include "cloud/QXFilePathManager.h"

namespace {

// The sort columns, in column order.
const char* const kColumns[] = {
    "objectId",        "type",         "remoteURL",  "title",       "albumName",      "dateTime",
    "thumbnailURL",    "albumTrackCount", "albumTrackSize", "fileSize", "fileFormat", "dateTimeUpdated",
    "dimensions",      "durationSec",  "downloadStatus", "localURL", "rotation",
};
// Seventeen names, so valid column numbers run from 0 to 16.
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];
// Index 7 is "albumTrackCount". This and kDateTimeColumn are positions in kColumns, so reordering
// the names means changing both.
constexpr int kDefaultColumn = 7;
constexpr int kDateTimeColumn = 5;

// Empty text is boxed as no value, not as an empty string.
NSValueBox text(const std::string& v) { return v.empty() ? NSValueBox() : NSValueBox(v); }
// The URL columns are declared as strings, so the absolute string is stored; urlFrom turns it
// back.
NSValueBox address(const std::optional<NSURL>& url) { return url ? NSValueBox(url->absoluteString()) : NSValueBox(); }
NSValueBox date(const std::optional<NSDate>& d) { return d ? NSValueBox(*d) : NSValueBox(); }
// A missing, non-string or empty value means no URL, so no attempt is made to parse it.
std::optional<NSURL> urlFrom(const NSValueBox& v) {
    if (!v.isString() || v.stringValue().empty()) return std::nullopt;
    return NSURL::URLWithString(v.stringValue());
}
std::optional<NSDate> dateFrom(const NSValueBox& v) {
    return v.date() ? std::optional<NSDate>(*v.date()) : std::nullopt;
}

// Every attribute of a record made from `photo`. The photo's fields are read here, before
// any lock of the store is taken: a photo's rotation may be read from this very store.
NSDictionary photoValues(const QXPPhoto& p) {
    // The keys must match kColumns, because applyValues looks the values up by those names. The
    // getters lock the photo and may derive what they return.
    NSDictionary v;
    v.setObject_forKey(text(p.objectID()), "objectId");
    v.setObject_forKey(p.type(), "type");
    v.setObject_forKey(address(p.remoteURL()), "remoteURL");
    v.setObject_forKey(text(p.title()), "title");
    v.setObject_forKey(text(p.albumName()), "albumName");
    v.setObject_forKey(date(p.dateTime()), "dateTime");
    v.setObject_forKey(address(p.thumbnailURL()), "thumbnailURL");
    // The photo's albumItemCount lives in the column named "albumTrackCount"; copyCore_toPhoto
    // makes the same mapping in reverse.
    v.setObject_forKey(p.albumItemCount(), "albumTrackCount");
    v.setObject_forKey(p.albumTrackSize(), "albumTrackSize");
    // The column is a signed 64-bit integer, so the unsigned size is converted here and converted
    // back on reading.
    v.setObject_forKey(static_cast<long long>(p.fileSize()), "fileSize");
    v.setObject_forKey(text(p.fileFormat()), "fileFormat");
    v.setObject_forKey(date(p.dateTimeUpdated()), "dateTimeUpdated");
    v.setObject_forKey(text(p.dimensions()), "dimensions");
    v.setObject_forKey(p.durationSec(), "durationSec");
    v.setObject_forKey(p.downloadStatus(), "downloadStatus");
    v.setObject_forKey(address(p.localURL()), "localURL");
    v.setObject_forKey(p.rotation(), "rotation");
    return v;
}

// Sets all the columns in one pass, so an update overwrites the entire record and not just what
// changed. Nothing is saved here.
void applyValues(const NSDictionary& values, NSManagedObject& core) {
    for (const char* key : kColumns) core.setValue_forKey(values.objectForKey(key), key);
}

// Without a predicate the request matches every photo record; callers narrow it by setting
// predicateKey and predicateValue.
NSFetchRequest photoRequest() { return NSFetchRequest::fetchRequestWithEntityName(QXPPhotoEntityName); }

}  // namespace

// Builds the schema in code. The photo entity needs an attribute for each name in kColumns, since
// records are written and sorted by those names: 8 strings, 6 32-bit integers, 1 64-bit integer
// and 2 dates make the 17.
std::shared_ptr<NSManagedObjectModel> QXPDatabaseManager::photoModel() {
    NSEntityDescription photo{QXPPhotoEntityName, {}};
    for (const char* name : {"objectId", "remoteURL", "title", "albumName", "thumbnailURL", "fileFormat", "dimensions",
                             "localURL"})
        photo.attributes.push_back({name, NSStringAttributeType});
    for (const char* name : {"type", "albumTrackCount", "albumTrackSize", "durationSec", "downloadStatus", "rotation"})
        photo.attributes.push_back({name, NSInteger32AttributeType});
    // Files of 2 GiB and more exist (videos): the size is kept whole.
    photo.attributes.push_back({"fileSize", NSInteger64AttributeType});
    for (const char* name : {"dateTime", "dateTimeUpdated"}) photo.attributes.push_back({name, NSDateAttributeType});
    NSEntityDescription photrail{QXPPhotrailEntityName,
                                 {{"localURL", NSStringAttributeType}, {"needUpload", NSBooleanAttributeType}}};
    NSEntityDescription thumbnail{QXPPhotrailThumbnailEntityName,
                                  {{"localURL", NSStringAttributeType}, {"thumbnailURL", NSStringAttributeType}}};
    return std::make_shared<NSManagedObjectModel>(std::vector<NSEntityDescription>{photo, photrail, thumbnail});
}

// Each call builds a separate manager with its own list, but the model is registered once per
// process. The order matters: the model must be known before the database is opened by name, and
// the database must be open before loadPhotos can fetch.
std::shared_ptr<QXPDatabaseManager> QXPDatabaseManager::create() {
    static std::once_flag registered;
    std::call_once(registered, [] { NSManagedObjectModel::registerModel(QXPPhotoDatabaseName, photoModel()); });
    auto store = std::make_shared<QXPDatabaseManager>();
    store->initWithDatabaseName(QXPPhotoDatabaseName);
    store->loadPhotos();
    return store;
}

std::shared_ptr<QXPDatabaseManager> QXPDatabaseManager::defaultManager() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait until the list is loaded.
    static const std::shared_ptr<QXPDatabaseManager> shared = create();
    return shared;
}

std::string QXPDatabaseManager::storeDirectory() const { return QXFilePathManager::getCachesDirectory(); }

void QXPDatabaseManager::loadPhotos() {
    // The fetch runs before the lock is taken, so readers of the list are not held up by the
    // query. Only the swap is guarded.
    QXPStoreRecords all = getPhotos();
    std::lock_guard<std::mutex> guard(listLock_);
    photos_ = std::move(all);
}

// The caller gets its own vector, so later additions and removals don't disturb its iteration. The
// records in it are still shared with the list.
QXPStoreRecords QXPDatabaseManager::photos() const {
    std::lock_guard<std::mutex> guard(listLock_);
    return photos_;
}

// Replaces the in-memory list alone; the database is not touched.
void QXPDatabaseManager::setPhotos(QXPStoreRecords photos) {
    std::lock_guard<std::mutex> guard(listLock_);
    photos_ = std::move(photos);
}

// Any number outside the table falls back to the default column: 5 gives "dateTime", while -1 and
// 17 both give "albumTrackCount".
std::string QXPDatabaseManager::getPhotoColumnName(int column) {
    return column >= 0 && column < kColumnCount ? kColumns[column] : kColumns[kDefaultColumn];
}

void QXPDatabaseManager::copyPhoto_toCore(const QXPPhoto& photo, NSManagedObject& core) {
    applyValues(photoValues(photo), core);
}

// The reverse of photoValues, so a column added there needs a line here too. Missing URLs and
// dates become empty optionals.
void QXPDatabaseManager::copyCore_toPhoto(const NSManagedObject& c, QXPPhoto& p) {
    p.setObjectID(c.valueForKey("objectId").stringValue());
    p.setType(c.valueForKey("type").intValue());
    p.setRemoteURL(urlFrom(c.valueForKey("remoteURL")));
    p.setTitle(c.valueForKey("title").stringValue());
    p.setAlbumName(c.valueForKey("albumName").stringValue());
    p.setDateTime(dateFrom(c.valueForKey("dateTime")));
    p.setThumbnailURL(urlFrom(c.valueForKey("thumbnailURL")));
    p.setAlbumItemCount(c.valueForKey("albumTrackCount").intValue());
    p.setAlbumTrackSize(c.valueForKey("albumTrackSize").intValue());
    p.setFileSize(static_cast<uint64_t>(c.valueForKey("fileSize").longLongValue()));
    p.setFileFormat(c.valueForKey("fileFormat").stringValue());
    p.setDateTimeUpdated(dateFrom(c.valueForKey("dateTimeUpdated")));
    p.setDimensions(c.valueForKey("dimensions").stringValue());
    p.setDurationSec(c.valueForKey("durationSec").intValue());
    p.setDownloadStatus(c.valueForKey("downloadStatus").intValue());
    p.setLocalURL(urlFrom(c.valueForKey("localURL")));
    p.setRotation(c.valueForKey("rotation").intValue());
}

// The photos are detached copies in the order of the input. Changing one does not change its
// record until it is passed to updatePhoto.
std::vector<QXPPhotoPtr> QXPDatabaseManager::copyFromCoreToPhotoArray(const QXPStoreRecords& cores) {
    std::vector<QXPPhotoPtr> out;
    out.reserve(cores.size());
    for (const auto& core : cores) {
        auto photo = std::make_shared<QXPPhoto>();
        copyCore_toPhoto(*core, *photo);
        out.push_back(std::move(photo));
    }
    return out;
}

// A failure is logged and not reported to the caller, so callers cannot tell a failed query from
// its result alone.
QXPStoreRecords QXPDatabaseManager::fetch(const NSFetchRequest& request) {
    NSError error;
    auto found = managedObjectContext()->executeFetchRequest_error(request, &error);
    if (error) QXPAppLog("fetch of %@ failed: %@", request.entityName, error.localizedDescription);
    return found;
}

// A linear search in which the first match wins. The iterator is valid only while the lock is held
// and the list is not resized.
QXPStoreRecords::iterator QXPDatabaseManager::findLocked(const std::string& objectId) {
    return std::find_if(photos_.begin(), photos_.end(), [&](const std::shared_ptr<NSManagedObject>& core) {
        return core->valueForKey("objectId").stringValue() == objectId;
    });
}

// Gives the object through which the calling thread may change the listed record. `listed` must
// point at an element, not at end(), and the element may be replaced.
std::shared_ptr<NSManagedObject> QXPDatabaseManager::ownRecordLocked(QXPStoreRecords::iterator listed) {
    auto context = managedObjectContext();
    if ((*listed)->managedObjectContext() == context) return *listed;
    // The listed object belongs to another thread's context: this thread changes the
    // stored record through its own object, which then stands in the list.
    NSFetchRequest request = photoRequest();
    // Several records can carry the same objectId column, so the query only narrows the
    // candidates. The managed object's own objectID() then decides which one is the listed record.
    request.predicateKey = "objectId";
    request.predicateValue = (*listed)->valueForKey("objectId");
    for (const auto& core : fetch(request)) {
        if (core->objectID() != (*listed)->objectID()) continue;
        *listed = core;
        return core;
    }
    // No candidate was the same record in this context; the list entry stays as it was and the
    // callers skip the change.
    return nullptr;
}

// Creates, fills and saves one record. It joins the list only after the save succeeds, so a
// failure leaves photos_ unchanged.
bool QXPDatabaseManager::insertLocked(const NSDictionary& values) {
    auto context = managedObjectContext();
    auto core = context->insertNewObjectForEntityForName(QXPPhotoEntityName);
    if (!core) {
        QXPAppLog("addPhoto: the store is not open");
        return false;
    }
    applyValues(values, *core);
    NSError error;
    if (!context->save_error(&error)) {
        QXPAppLog("addPhoto: save failed: %@", error.localizedDescription);
        return false;
    }
    photos_.push_back(core);
    return true;
}

// A photo that is not listed gives 0, the same value as an unrotated one.
int32_t QXPDatabaseManager::getPhotoRotation(const QXPPhoto& photo) {
    // Read before listLock_ is taken, so the photo's own mutex and the list's lock are not held
    // together here.
    const std::string objectId = photo.objectID();
    std::lock_guard<std::mutex> guard(listLock_);
    auto it = findLocked(objectId);
    return it == photos_.end() ? 0 : (*it)->valueForKey("rotation").intValue();
}

// For a listed photo only the rotation column changes. An unlisted photo is inserted as a full
// record, which is why all its values are gathered first.
bool QXPDatabaseManager::updatePhotoRotation_rotation(const QXPPhoto& photo, int32_t rotation) {
    NSDictionary values = photoValues(photo);
    const std::string objectId = photo.objectID();
    {
        std::unique_lock<std::mutex> guard(listLock_);
        auto it = findLocked(objectId);
        if (it == photos_.end()) {
            // The requested rotation must replace the one read from the photo: asked for 3 while
            // the photo still reports 0, the new record has to hold 3.
            values.setObject_forKey(rotation, "rotation");
            return insertLocked(values);
        }
        auto core = ownRecordLocked(it);
        if (!core) return false;
        core->setValue_forKey(rotation, "rotation");
    }
    // Reached only for a record that was already listed, since insertLocked does its own save. The
    // lock has been released by now, so other threads can use the list during the commit.
    return commit();
}

// Updates the listed record or, when there is none, inserts a new one.
bool QXPDatabaseManager::updatePhoto(const QXPPhoto& photo) {
    const NSDictionary values = photoValues(photo);
    const std::string objectId = photo.objectID();
    {
        std::unique_lock<std::mutex> guard(listLock_);
        auto it = findLocked(objectId);
        if (it == photos_.end()) return insertLocked(values);
        auto core = ownRecordLocked(it);
        if (!core) return false;
        applyValues(values, *core);
    }
    return commit();
}

// Stores the given rotation instead of the photo's own. There is no search for an existing
// objectId; updatePhoto is the method that looks first.
bool QXPDatabaseManager::addPhoto_rotation(const QXPPhoto& photo, int32_t rotation) {
    NSDictionary values = photoValues(photo);
    values.setObject_forKey(rotation, "rotation");
    std::lock_guard<std::mutex> guard(listLock_);
    return insertLocked(values);
}

bool QXPDatabaseManager::addPhoto(const QXPPhoto& photo) {
    const NSDictionary values = photoValues(photo);
    std::lock_guard<std::mutex> guard(listLock_);
    return insertLocked(values);
}

// Adds the batch with a single save, and the list grows only after it succeeds, so readers see the
// whole batch or none of it. The pointers must not be null, since each is dereferenced.
bool QXPDatabaseManager::addPhotos(const std::vector<QXPPhotoPtr>& photos) {
    std::vector<NSDictionary> values;
    values.reserve(photos.size());
    for (const auto& photo : photos) values.push_back(photoValues(*photo));
    std::lock_guard<std::mutex> guard(listLock_);
    auto context = managedObjectContext();
    QXPStoreRecords made;
    for (const auto& v : values) {
        auto core = context->insertNewObjectForEntityForName(QXPPhotoEntityName);
        if (!core) {
            QXPAppLog("addPhotos: the store is not open");
            return false;
        }
        applyValues(v, *core);
        made.push_back(std::move(core));
    }
    NSError error;
    if (!context->save_error(&error)) {
        QXPAppLog("addPhotos: save failed: %@", error.localizedDescription);
        return false;
    }
    photos_.insert(photos_.end(), made.begin(), made.end());
    return true;
}

// An empty result stands for success, and a photo that is not listed also counts as nothing to do.
std::optional<NSError> QXPDatabaseManager::removePhoto(const QXPPhoto& photo) {
    const std::string objectId = photo.objectID();
    {
        std::lock_guard<std::mutex> guard(listLock_);
        auto it = findLocked(objectId);
        if (it == photos_.end()) return std::nullopt;
        // Must come before the erase, because it reads, and may replace, the element behind the
        // iterator.
        auto core = ownRecordLocked(it);
        photos_.erase(it);
        if (!core) return std::nullopt;
        managedObjectContext()->deleteObject(core);
    }
    NSError error;
    if (!commit(&error)) return error;
    return std::nullopt;
}

// Queries the database rather than the list and returns detached copies ordered by objectId. The
// elapsed time is measured on a steady clock, which adjustments to the system time don't affect.
std::vector<QXPPhotoPtr> QXPDatabaseManager::getAlbumPhotos(const std::string& albumName) {
    const auto start = std::chrono::steady_clock::now();
    NSFetchRequest request = photoRequest();
    request.predicateKey = "albumName";
    request.predicateValue = albumName;
    request.sortDescriptor = NSSortDescriptor{"objectId", true};
    auto photos = copyFromCoreToPhotoArray(fetch(request));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    QXPAppLog("getAlbumPhotos: time consumed:%g", seconds);
    return photos;
}

// Sorted by dateTime descending, so the latest come first.
std::vector<QXPPhotoPtr> QXPDatabaseManager::getPhotosByType(int32_t type) {
    return copyFromCoreToPhotoArray(getPhotosByType_sortBy_ascending(type, kDateTimeColumn, false));
}

// Type 0 means no filter and returns photos of all types; another value must match exactly. An
// unknown column number sorts by the default column.
QXPStoreRecords QXPDatabaseManager::getPhotosByType_sortBy_ascending(int32_t type, int column, bool ascending) {
    NSFetchRequest request = photoRequest();
    if (type != 0) {
        request.predicateKey = "type";
        request.predicateValue = type;
    }
    request.sortDescriptor = NSSortDescriptor{getPhotoColumnName(column), ascending};
    return fetch(request);
}

// No sort is requested, so callers should not rely on the order.
QXPStoreRecords QXPDatabaseManager::getPhotos() { return fetch(photoRequest()); }

std::shared_ptr<NSManagedObject> QXPDatabaseManager::getPhotoByURL(const std::string& localURL) {
    NSFetchRequest request = photoRequest();
    request.predicateKey = "localURL";
    request.predicateValue = localURL;
    request.fetchLimit = 1;
    auto found = fetch(request);
    return found.empty() ? nullptr : found.front();
}

// Returns the listed object itself, which may belong to another thread's context.
std::shared_ptr<NSManagedObject> QXPDatabaseManager::getPhotoByObjectID(const std::string& objectId) {
    std::lock_guard<std::mutex> guard(listLock_);
    auto it = findLocked(objectId);
    return it == photos_.end() ? nullptr : *it;
}

QXPStoreRecords QXPDatabaseManager::getAllPhotrails() {
    return fetch(NSFetchRequest::fetchRequestWithEntityName(QXPPhotrailEntityName));
}

QXPStoreRecords QXPDatabaseManager::getAllPhotrailThumbnails() {
    return fetch(NSFetchRequest::fetchRequestWithEntityName(QXPPhotrailThumbnailEntityName));
}

void QXPDatabaseManager::removeAllObjects() {
    auto context = managedObjectContext();
    const auto photrails = getAllPhotrails();
    if (!photrails.empty()) {
        for (const auto& core : photrails) context->deleteObject(core);
        commit();
    }
    // Fetches the photos afresh instead of using photos_, because listed objects may belong to
    // other contexts and are deleted here through this thread's one.
    const auto photos = getPhotosByType_sortBy_ascending(0, kDateTimeColumn, false);
    {
        std::lock_guard<std::mutex> guard(listLock_);
        // Cleared before the deletes, so lookups in the list stop finding these records first.
        photos_.clear();
    }
    if (!photos.empty()) {
        for (const auto& core : photos) context->deleteObject(core);
        commit();
    }
}
