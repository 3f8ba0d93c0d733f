/*
 * Holds one photo's details, which are either set by the caller or derived on first read from an
 * attached source: the remote record qxPhoto_ or the library asset asset_. Derived values are
 * cached in the same fields the setters write, with an empty or zero field meaning "not known
 * yet". A per-photo mutex guards the fields, and methods ending in Locked expect it to be held,
 * since it cannot be locked twice. Rotation is the exception: for most types it comes from a
 * process-wide lookup function. The album type at the end adds identity, copying and log text.
 */
#include "photos/QXPPhoto.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "foundation/NSLocale.h"
#include "foundation/NSString.h"
#include "photos/QXPPhotoHandler.h"

namespace {

// Separate from the photos' own mutexes, because the lookup is shared by all of them.
std::mutex g_rotationMutex;
QXPRotationLookup g_rotationLookup;  // guarded by g_rotationMutex

// The cast to unsigned char is needed because passing a negative char to toupper is undefined.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Case is ignored, so "jpg" and "JPG" both match. A format outside the list, an empty one
// included, gives false.
bool isPhotoFormat(const std::string& format) {
    static const char* const kPhotoFormats[] = {"JPG", "JPE", "JPEG", "BMP", "BMPF", "GIF",
                                                "ICO", "PNG", "TIF", "TIFF", "XBM", "MPO"};
    const std::string u = upper(format);
    for (const char* f : kPhotoFormats) {
        if (u == f) return true;
    }
    return false;
}

// A missing asset gives a null representation, so callers can test both conditions in a single
// else-if.
std::shared_ptr<ALAssetRepresentation> representationOf(const std::shared_ptr<ALAsset>& asset) {
    return asset ? asset->defaultRepresentation() : nullptr;
}

}  // namespace

// Replaces the function that rotation() consults. Until one is set, or after an empty one is
// passed, photos that need it report 0.
void QXPSetRotationLookup(QXPRotationLookup lookup) {
    std::lock_guard<std::mutex> lock(g_rotationMutex);
    g_rotationLookup = std::move(lookup);
}

// Sets just the two URLs. With no source attached, objectID() stays empty until setObjectID is
// called or a source is added.
QXPPhotoPtr QXPPhoto::initWithImageURL_thumbnailURL(std::optional<NSURL> imageURL,
                                                    std::optional<NSURL> thumbnailURL) {
    auto photo = std::make_shared<QXPPhoto>();
    photo->remoteURL_ = std::move(imageURL);
    photo->thumbnailURL_ = std::move(thumbnailURL);
    return photo;
}

// The remote record takes precedence: when one is attached the asset is not consulted, even if the
// record has no id. An empty result is not remembered as final, so the next call tries again.
std::string QXPPhoto::objectIDLocked() const {
    if (objectID_.empty()) {
        if (qxPhoto_) {
            objectID_ = qxPhoto_->id.value_or("");
        } else if (auto rep = representationOf(asset_)) {
            objectID_ = rep->url();
        }
    }
    return objectID_;
}

std::string QXPPhoto::objectID() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return objectIDLocked();
}

void QXPPhoto::setObjectID(std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    objectID_ = std::move(value);
}

// A remote photo's thumbnail id is worked out by the handler from the photo's id. For an asset it
// is the representation's URL, the same text objectID() derives.
std::string QXPPhoto::thumbnailObjectID() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thumbnailObjectID_.empty()) {
        if (qxPhoto_) {
            thumbnailObjectID_ = QXPPhotoHandler::getThumbnailObjectId(qxPhoto_->id.value_or(""));
        } else if (auto rep = representationOf(asset_)) {
            thumbnailObjectID_ = rep->url();
        }
    }
    return thumbnailObjectID_;
}

// The remote record is used only if it names a format; otherwise the asset's file name supplies
// it, so "IMG_1.MOV" gives "MOV". The result also decides isVideo, isMPO and the type of photos
// without an asset.
std::string QXPPhoto::fileFormatLocked() const {
    if (fileFormat_.empty()) {
        if (qxPhoto_ && qxPhoto_->fileFormat) {
            fileFormat_ = *qxPhoto_->fileFormat;
        } else if (auto rep = representationOf(asset_)) {
            fileFormat_ = NSString::pathExtension(rep->filename());
        }
    }
    return fileFormat_;
}

// Whatever is not a known photo format counts as video.
bool QXPPhoto::isVideoLocked() const { return !isPhotoFormat(fileFormatLocked()); }

// Works the type out anew on each call and stores it, so a value from setType lasts only until the
// next read, except Photrail. Without an asset the format decides: "jpg" gives CloudPhoto and
// "mp4" gives CloudVideo.
int32_t QXPPhoto::typeLocked() const {
    // Neither the asset nor the format can reveal this type, so the value that was set must be
    // kept.
    if (type_ == QXPPhotoTypePhotrail) return type_;
    if (asset_) {
        // With an asset attached, its own type property decides and the file format is ignored.
        const std::string t = asset_->valueForProperty(ALAssetPropertyType).stringValue();
        type_ = t == ALAssetTypePhoto ? QXPPhotoTypeAssetsPhoto
                : t == ALAssetTypeVideo ? QXPPhotoTypeAssetsVideo
                                        : QXPPhotoTypeUndefined;
    } else {
        type_ = isVideoLocked() ? QXPPhotoTypeCloudVideo : QXPPhotoTypeCloudPhoto;
    }
    return type_;
}

int32_t QXPPhoto::type() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return typeLocked();
}

void QXPPhoto::setType(int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    type_ = value;
}

std::optional<NSURL> QXPPhoto::remoteURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!remoteURL_ && qxPhoto_) remoteURL_ = QXPPhotoHandler::getEncodingURL(qxPhoto_->url);
    return remoteURL_;
}

void QXPPhoto::setRemoteURL(std::optional<NSURL> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    remoteURL_ = std::move(value);
}

// A value set earlier wins. Otherwise the remote record's title is used, or the asset's file name
// when there is no record.
std::string QXPPhoto::title() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (title_.empty()) {
        if (qxPhoto_) {
            title_ = qxPhoto_->title.value_or("");
        } else if (auto rep = representationOf(asset_)) {
            title_ = rep->filename();
        }
    }
    return title_;
}

void QXPPhoto::setTitle(std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    title_ = std::move(value);
}

// Only the remote record can supply this; for an asset the name stays empty unless it is set.
std::string QXPPhoto::albumName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (albumName_.empty() && qxPhoto_) albumName_ = qxPhoto_->albumName.value_or("");
    return albumName_;
}

void QXPPhoto::setAlbumName(std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    albumName_ = std::move(value);
}

std::string QXPPhoto::albumObjectId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (albumObjectId_.empty() && qxPhoto_) albumObjectId_ = qxPhoto_->collection_id.value_or("");
    return albumObjectId_;
}

void QXPPhoto::setAlbumObjectId(std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    albumObjectId_ = std::move(value);
}

std::optional<NSDate> QXPPhoto::dateTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dateTime_) {
        if (qxPhoto_) {
            // The record's number holds the digits yyyyMMddHHmmss, local time.
            char digits[32];
            // Printed as decimal text so the formatter can split it into fields. A 64-bit number
            // has at most 20 digits, which fits the buffer with its terminator.
            std::snprintf(digits, sizeof digits, "%" PRIu64, qxPhoto_->dateTime);
            NSDateFormatter formatter;
            formatter.setDateFormat("yyyyMMddHHmmss");
            formatter.setTimeZone(NSTimeZone::systemTimeZone());
            dateTime_ = formatter.dateFromString(digits);
        } else if (asset_) {
            const NSValueBox date = asset_->valueForProperty(ALAssetPropertyDate);
            // The pointer is null when the asset has no date; dateTime_ then stays empty and the
            // next call asks again.
            if (const NSDate* d = date.date()) dateTime_ = *d;
        }
    }
    return dateTime_;
}

void QXPPhoto::setDateTime(std::optional<NSDate> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    dateTime_ = value;
}

// Returns a shared pointer, so the caller's asset stays alive even if setAsset replaces it
// meanwhile.
std::shared_ptr<ALAsset> QXPPhoto::asset() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asset_;
}

// Fields already derived from an earlier source are not reset here, nor in setQxPhoto. Attach the
// source before reading the details that depend on it.
void QXPPhoto::setAsset(std::shared_ptr<ALAsset> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    asset_ = std::move(value);
}

QXPhotoPtr QXPPhoto::qxPhoto() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return qxPhoto_;
}

void QXPPhoto::setQxPhoto(QXPhotoPtr value) {
    std::lock_guard<std::mutex> lock(mutex_);
    qxPhoto_ = std::move(value);
}

std::optional<NSURL> QXPPhoto::thumbnailURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thumbnailURL_ && qxPhoto_) thumbnailURL_ = QXPPhotoHandler::getEncodingURL(qxPhoto_->thumbnailUrl);
    return thumbnailURL_;
}

void QXPPhoto::setThumbnailURL(std::optional<NSURL> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    thumbnailURL_ = std::move(value);
}

int32_t QXPPhoto::albumItemCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return albumItemCount_;
}
void QXPPhoto::setAlbumItemCount(int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    albumItemCount_ = value;
}
int32_t QXPPhoto::albumTrackSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return albumTrackSize_;
}
void QXPPhoto::setAlbumTrackSize(int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    albumTrackSize_ = value;
}

// Zero stands for an unknown size, so a size of 0 is looked up again on every call. A remote
// record without a size falls through to the asset.
uint64_t QXPPhoto::fileSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fileSize_ == 0) {
        if (qxPhoto_ && qxPhoto_->fileSize) {
            fileSize_ = *qxPhoto_->fileSize;
        } else if (auto rep = representationOf(asset_)) {
            fileSize_ = static_cast<uint64_t>(rep->size());
        }
    }
    return fileSize_;
}

void QXPPhoto::setFileSize(uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    fileSize_ = value;
}

std::string QXPPhoto::fileFormat() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileFormatLocked();
}

// A format set here wins over both sources, and through typeLocked it can change the type of a
// photo without an asset.
void QXPPhoto::setFileFormat(std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    fileFormat_ = std::move(value);
}

std::optional<NSDate> QXPPhoto::dateTimeUpdated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dateTimeUpdated_;
}
void QXPPhoto::setDateTimeUpdated(std::optional<NSDate> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    dateTimeUpdated_ = value;
}

// The remote record's text is taken as it is; for an asset the text is built from width and
// height.
std::string QXPPhoto::dimensions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dimensions_.empty()) {
        if (qxPhoto_ && qxPhoto_->dimension) {
            dimensions_ = *qxPhoto_->dimension;
        } else if (asset_) {
            // Zeros remain when the asset has no representation, which gives "0 x 0". Otherwise
            // the decimals are rounded away, so 4032 by 3024 becomes "4032 x 3024".
            double w = 0, h = 0;
            if (auto rep = asset_->defaultRepresentation()) {
                w = rep->dimensions().first;
                h = rep->dimensions().second;
            }
            char text[64];
            std::snprintf(text, sizeof text, "%.0f x %.0f", w, h);
            dimensions_ = text;
        }
    }
    return dimensions_;
}

void QXPPhoto::setDimensions(std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    dimensions_ = std::move(value);
}

int32_t QXPPhoto::durationSec() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only library videos have a duration to derive. The type is read through typeLocked because
    // type() would lock the mutex again and hang.
    if (durationSec_ == 0 && asset_ && typeLocked() == QXPPhotoTypeAssetsVideo) {
        // The cast drops the fraction: 12.9 seconds becomes 12.
        durationSec_ = static_cast<int32_t>(asset_->valueForProperty(ALAssetPropertyDuration).doubleValue());
    }
    return durationSec_;
}

void QXPPhoto::setDurationSec(int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    durationSec_ = value;
}

// Library and Photrail items are already on the device, so they report Downloaded whatever was
// stored. The stored status counts for the other types.
int32_t QXPPhoto::downloadStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t t = typeLocked();
    if (t == QXPPhotoTypeAssetsPhoto || t == QXPPhotoTypeAssetsVideo || t == QXPPhotoTypePhotrail) {
        return QXPDownloadStatusDownloaded;
    }
    return downloadStatus_;
}

void QXPPhoto::setDownloadStatus(int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadStatus_ = value;
}

// A URL that was set wins. Library items use the representation's URL and Photrail items a file
// URL; remaining types have no local URL until setLocalURL gives them one.
std::optional<NSURL> QXPPhoto::localURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!localURL_) {
        const int32_t t = typeLocked();
        if (t == QXPPhotoTypeAssetsPhoto || t == QXPPhotoTypeAssetsVideo) {
            if (auto rep = representationOf(asset_)) localURL_ = NSURL::URLWithString(rep->url());
        } else if (t == QXPPhotoTypePhotrail && qxPhoto_ && qxPhoto_->url) {
            // A Photrail record's url is the file's local path.
            localURL_ = NSURL::fileURLWithPath(*qxPhoto_->url);
        }
    }
    return localURL_;
}

void QXPPhoto::setLocalURL(std::optional<NSURL> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    localURL_ = std::move(value);
}

// Works in two steps. A CloudPhoto gets its answer from the remote record's orientation, with 1
// passed when there is none, and never reaches the lookup. Other types, CloudVideo included, ask
// the lookup after the photo's mutex has been released.
int32_t QXPPhoto::rotation() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (typeLocked() == QXPPhotoTypeCloudPhoto) {
            return QXPPhotoHandler::getCloudImageOrientation(qxPhoto_ && qxPhoto_->orientation ? *qxPhoto_->orientation
                                                                                                : 1);
        }
    }
    // The store is asked without the record's lock: it reads the record itself.
    QXPRotationLookup lookup;
    {
        // The function is copied under the global mutex and called after it is released, so a slow
        // lookup does not block other photos or QXPSetRotationLookup.
        std::lock_guard<std::mutex> lock(g_rotationMutex);
        lookup = g_rotationLookup;
    }
    return lookup ? lookup(*this) : 0;
}

void QXPPhoto::setRotation(int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    rotation_ = value;
}

int32_t QXPPhoto::downloadProgress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloadProgress_;
}
void QXPPhoto::setDownloadProgress(int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadProgress_ = value;
}
int32_t QXPPhoto::thumbnailIndex() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thumbnailIndex_;
}
void QXPPhoto::setThumbnailIndex(int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    thumbnailIndex_ = value;
}
int32_t QXPPhoto::section() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return section_;
}
void QXPPhoto::setSection(int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    section_ = value;
}

bool QXPPhoto::isVideo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isVideoLocked();
}

bool QXPPhoto::isMPO() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return upper(fileFormatLocked()) == "MPO";
}

// The size times a percentage, computed in double and narrowed to float at the end: with fileSize_
// 2000000 and downloadProgress_ 25 the result is 500000.
float QXPPhoto::downloadingFileFize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<float>(static_cast<double>(fileSize_) * downloadProgress_ / 100.0);
}

// Compares by asset when this photo has one, otherwise by objectID. The getters lock one photo at
// a time, so two threads comparing the same pair in opposite order cannot deadlock.
bool QXPPhoto::isEqual(const QXPPhoto& other) const {
    if (&other == this) return true;
    const auto mine = asset();
    if (mine) {
        const auto theirs = other.asset();
        if (!theirs) return false;
        if (mine == theirs) return true;
        const auto a = mine->defaultRepresentation();
        const auto b = theirs->defaultRepresentation();
        // Different asset objects can stand for the same library item, so their URLs are compared.
        // If either representation is missing, the photos are not equal.
        return a && b && a->url() == b->url();
    }
    return objectID() == other.objectID();
}

bool QXPPhoto::isEqualToString(const std::string& text) const { return objectID() == text; }

// Names the type numbers for log text; anything outside 1 to 5 reads as Undefined.
std::string QXPPhoto::typeText(int32_t type) {
    switch (type) {
        case 1: return "AssetsPhoto";
        case 2: return "AssetsVideo";
        case 3: return "CloudPhoto";
        case 4: return "CloudVideo";
        case 5: return "Photrail";
        default: return "Undefined";
    }
}

std::string QXPPhoto::downloadStatusText(int32_t status) {
    switch (status) {
        case 1: return "Waiting";
        case 2: return "Downloading";
        case 3: return "Downloaded";
        default: return "None";
    }
}

// The codes do not follow the angle: 1 is 180 degrees and 3 is 90. Zero and unknown codes read as
// Rotation0.
std::string QXPPhoto::rotationText(int32_t rotation) {
    switch (rotation) {
        case 1: return "Rotation180";
        case 2: return "oRotation270";
        case 3: return "Rotation90";
        default: return "Rotation0";
    }
}

// Calls the public getters one after another, so the caller must not hold mutex_. Another thread
// may change the photo between two of them, so the text is not a single snapshot.
std::string QXPPhoto::description() const {
    return "QXPPhoto type=" + typeText(type()) + ", title=" + title() + ", object ID=" + objectID() +
           ", downloadStatus=" + downloadStatusText(downloadStatus()) + ", rotation=" + rotationText(rotation());
}

// The cast yields null for a null pointer or an object of another class, and both give false.
// Requiring a non-empty collectionID keeps two albums without one from being taken for the same
// album.
bool QXPAlbum::isEqual(const NSObject* other) const {
    const auto* album = dynamic_cast<const QXPAlbum*>(other);
    if (!album) return false;
    return !collectionID.empty() && collectionID == album->collectionID;
}

// Starts from a default album and assigns field by field, so a field added to the class reaches
// the copy only if it gets a line here.
QXPAlbumPtr QXPAlbum::copy() const {
    auto c = std::make_shared<QXPAlbum>();
    c->id = id;
    c->collectionID = collectionID;
    c->albumName = albumName;
    c->dateAndTime = dateAndTime;
    c->thumbnailURL = thumbnailURL;
    c->albumThumbnailObjectId = albumThumbnailObjectId;
    c->albumType = albumType;
    c->itemCount = itemCount;
    c->itemTotalSize = itemTotalSize;
    c->photoCount = photoCount;
    c->videoCount = videoCount;
    c->downloadCount = downloadCount;
    c->downloadingCount = downloadingCount;
    c->albumThumbnailOrientation = albumThumbnailOrientation;
    c->posterImage = posterImage;
    c->alassetsGroup = alassetsGroup;
    return c;
}

// Unknown numbers give an empty string, while 6 is a named type of its own.
std::string QXPAlbum::albumTypeText(int32_t type) {
    switch (type) {
        case 0: return "AlbumTypeALAssetsGroup";
        case 1: return "AlbumTypeALAssetsAll";
        case 2: return "AlbumTypeCloud";
        case 3: return "AlbumTypePhotoLibrary";
        case 4: return "AlbumTypePhotrail";
        case 5: return "AlbumTypeEvents";
        case 6: return "AlbumTypeUndefined";
        default: return "";
    }
}

std::string QXPAlbum::description() const {
    char numbers[512];
    // Only the numbers go through the fixed buffer, and snprintf cuts the text rather than overrun
    // it. The size is cast to match %llu.
    std::snprintf(numbers, sizeof numbers,
                  "itemCount=%i, photoCount=%i/download count=%i, videoCount=%i/download count=%i, in download=%i, "
                  "downloadingCount=%i, itemTotalSize=%llu, ",
                  itemCount, photoCount, photoDownloadCount, videoCount, videoDownloadCount, downloadCount,
                  downloadingCount, static_cast<unsigned long long>(itemTotalSize));
    // Names and ids are joined as strings, so their length is not bound by the buffer. A missing
    // thumbnail URL is written as "(null)".
    return "QXPAlbum[QXPAlbum], type=" + albumTypeText(albumType) + ", name=" + albumName +
           ", collectionID=" + collectionID + ", " + numbers + "albumThumbnailObjectId=" + albumThumbnailObjectId +
           ", albumThumbnailOrientation=" + std::to_string(albumThumbnailOrientation) +
           ", thumbnailURL=" + (thumbnailURL ? thumbnailURL->absoluteString() : std::string("(null)"));
}
