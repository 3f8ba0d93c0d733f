// The photo layer's three records: QXPPhoto (one photo or video of the device library,
// the cloud photo library or the Photrail stream), QXPAlbum (one album of any of them)
// and QXPMultiPictureObject (the content of a multi-picture file for the viewer).
//
// A photo keeps either the library asset or the cloud record (QXPhoto) it stands for and
// derives most of its fields from that source on first read: a "kept" read computes the
// value when the field is empty (or zero), stores it and returns it; a value given to a
// setter is returned unchanged. `type` (except 5), `downloadStatus` of library and
// Photrail items and `rotation` follow their source on every read.
//
// Thread safety: a photo is made on one thread and read on others while the data source,
// the download screens and the viewer change its download fields in place; every field
// of a QXPPhoto is read and written under the record's own lock, so first fills from
// several readers are safe. QXPAlbum and QXPMultiPictureObject are plain values: the
// owner keeps other threads from writing one it reads.
#ifndef ZQE_APP_PHOTOS_QXPPHOTO_H
#define ZQE_APP_PHOTOS_QXPPHOTO_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assets/ALAssetsLibrary.h"
#include "cloud/QXMediaRecords.h"
#include "dispatch/NSObject.h"
#include "foundation/NSDate.h"
#include "net/NSURLConnection.h"
#include "uikit/UIImage.h"

// Photo types (`QXPPhoto::type`).
enum QXPPhotoType : int32_t {
    QXPPhotoTypeUndefined = 0,
    QXPPhotoTypeAssetsPhoto = 1,
    QXPPhotoTypeAssetsVideo = 2,
    QXPPhotoTypeCloudPhoto = 3,
    QXPPhotoTypeCloudVideo = 4,
    QXPPhotoTypePhotrail = 5,
};

// Download states (`QXPPhoto::downloadStatus`).
enum QXPDownloadStatus : int32_t {
    QXPDownloadStatusNone = 0,
    QXPDownloadStatusWaiting = 1,
    QXPDownloadStatusDownloading = 2,
    QXPDownloadStatusDownloaded = 3,
    QXPDownloadStatusUnavailable = 4,  // the cloud PC cannot be reached (the data source sets it)
    QXPDownloadStatusFailed = 5,       // set by the download-queue screen only
};

class QXPPhoto;
using QXPPhotoPtr = std::shared_ptr<QXPPhoto>;

// Where a photo's saved rotation is read (the photo store); filled at start-up by the
// part that keeps the store. Without one, every photo but a cloud photo reads 0.
using QXPRotationLookup = std::function<int32_t(const QXPPhoto& photo)>;
void QXPSetRotationLookup(QXPRotationLookup lookup);

class QXPPhoto : public NSObject {
public:
    QXPPhoto() = default;
    static QXPPhotoPtr initWithImageURL_thumbnailURL(std::optional<NSURL> imageURL, std::optional<NSURL> thumbnailURL);
    static QXPPhotoPtr initWithImageURL(std::optional<NSURL> imageURL) {
        return initWithImageURL_thumbnailURL(std::move(imageURL), std::nullopt);
    }

    std::string objectID() const;
    void setObjectID(std::string value);
    std::string thumbnailObjectID() const;
    int32_t type() const;
    void setType(int32_t value);
    std::optional<NSURL> remoteURL() const;
    void setRemoteURL(std::optional<NSURL> value);
    std::string title() const;
    void setTitle(std::string value);
    std::string albumName() const;
    void setAlbumName(std::string value);
    std::string albumObjectId() const;
    void setAlbumObjectId(std::string value);
    std::optional<NSDate> dateTime() const;
    void setDateTime(std::optional<NSDate> value);
    std::shared_ptr<ALAsset> asset() const;
    void setAsset(std::shared_ptr<ALAsset> value);
    QXPhotoPtr qxPhoto() const;
    void setQxPhoto(QXPhotoPtr value);
    std::optional<NSURL> thumbnailURL() const;
    void setThumbnailURL(std::optional<NSURL> value);
    int32_t albumItemCount() const;
    void setAlbumItemCount(int32_t value);
    int32_t albumTrackSize() const;
    void setAlbumTrackSize(int32_t value);
    uint64_t fileSize() const;
    void setFileSize(uint64_t value);
    std::string fileFormat() const;
    void setFileFormat(std::string value);
    std::optional<NSDate> dateTimeUpdated() const;
    void setDateTimeUpdated(std::optional<NSDate> value);
    std::string dimensions() const;
    void setDimensions(std::string value);
    int32_t durationSec() const;
    void setDurationSec(int32_t value);
    int32_t downloadStatus() const;
    void setDownloadStatus(int32_t value);
    std::optional<NSURL> localURL() const;
    void setLocalURL(std::optional<NSURL> value);
    // Computed on every read: a cloud photo maps its record's Exif orientation; every
    // other photo reads its rotation from the photo store. setRotation stores a value
    // that the read does not return.
    int32_t rotation() const;
    void setRotation(int32_t value);
    int32_t downloadProgress() const;
    void setDownloadProgress(int32_t value);
    int32_t thumbnailIndex() const;
    void setThumbnailIndex(int32_t value);
    int32_t section() const;
    void setSection(int32_t value);

    // True unless the file format is one of the photo formats; an empty format is a video.
    bool isVideo() const;
    bool isMPO() const;
    // The bytes downloaded so far: the stored size (not derived here) x progress / 100.
    float downloadingFileFize() const;
    // Against a photo: the assets when this photo has one, else the object ids.
    bool isEqual(const QXPPhoto& other) const;
    // Against a text: this photo's object id equals it.
    bool isEqualToString(const std::string& text) const;
    std::string description() const;

    // The texts of the description.
    static std::string typeText(int32_t type);
    static std::string downloadStatusText(int32_t status);
    static std::string rotationText(int32_t rotation);

private:
    int32_t typeLocked() const;       // REQUIRES: mutex_ held
    std::string objectIDLocked() const;  // REQUIRES: mutex_ held
    std::string fileFormatLocked() const;  // REQUIRES: mutex_ held
    bool isVideoLocked() const;       // REQUIRES: mutex_ held

    mutable std::mutex mutex_;
    // Kept fields are mutable: a first read fills them.
    mutable std::string objectID_;
    mutable std::string thumbnailObjectID_;
    mutable int32_t type_ = 0;
    mutable std::optional<NSURL> remoteURL_;
    mutable std::string title_;
    mutable std::string albumName_;
    mutable std::string albumObjectId_;
    mutable std::optional<NSDate> dateTime_;
    std::shared_ptr<ALAsset> asset_;
    QXPhotoPtr qxPhoto_;
    mutable std::optional<NSURL> thumbnailURL_;
    int32_t albumItemCount_ = 0;
    int32_t albumTrackSize_ = 0;
    mutable uint64_t fileSize_ = 0;
    mutable std::string fileFormat_;
    std::optional<NSDate> dateTimeUpdated_;
    mutable std::string dimensions_;
    mutable int32_t durationSec_ = 0;
    int32_t downloadStatus_ = 0;
    mutable std::optional<NSURL> localURL_;
    int32_t rotation_ = 0;
    int32_t downloadProgress_ = 0;
    int32_t thumbnailIndex_ = 0;
    int32_t section_ = 0;
};

// Album types (`QXPAlbum::albumType`).
enum QXPAlbumType : int32_t {
    QXPAlbumTypeALAssetsGroup = 0,
    QXPAlbumTypeALAssetsAll = 1,
    QXPAlbumTypeCloud = 2,
    QXPAlbumTypePhotoLibrary = 3,
    QXPAlbumTypePhotrail = 4,
    QXPAlbumTypeEvents = 5,
    QXPAlbumTypeUndefined = 6,
};

// The keys of the two albums that are no cloud album.
inline constexpr const char* kQXPCameraRollCollectionID = "100001";
inline constexpr const char* kQXPPhotoLibraryCollectionID = "100002";

class QXPAlbum;
using QXPAlbumPtr = std::shared_ptr<QXPAlbum>;

class QXPAlbum : public NSObject {
public:
    std::string id;
    std::string collectionID;
    int32_t albumType = 0;
    std::string albumName;
    int32_t itemCount = 0;
    int64_t itemTotalSize = 0;
    std::optional<NSDate> dateAndTime;
    int32_t photoCount = 0;
    int32_t videoCount = 0;
    int32_t mpoCount = 0;
    int32_t photoDownloadCount = 0;
    int32_t videoDownloadCount = 0;
    int32_t downloadCount = 0;
    int32_t downloadingCount = 0;
    std::optional<NSURL> thumbnailURL;
    UIImagePtr posterImage;
    std::string albumThumbnailObjectId;
    int32_t albumThumbnailOrientation = 0;
    std::shared_ptr<ALAssetsGroup> alassetsGroup;
    std::vector<QXPPhotoPtr> photos;

    // True when `other` is an album too and both collection ids are equal and not empty.
    bool isEqual(const NSObject* other) const;
    // A new album carrying every field but mpoCount, photoDownloadCount,
    // videoDownloadCount and photos (zero and empty in the copy).
    QXPAlbumPtr copy() const;
    std::string description() const;
    // The album type's text; empty outside 0 to 6.
    static std::string albumTypeText(int32_t type);
};

// A multi-picture file as the reader hands it to the viewer: the decoded images in index
// order, each with the first image's orientation, and the free-focus block grid.
class QXPMultiPictureObject : public NSObject {
public:
    bool isGlideview = false;
    UIImagePtr thumbnail;  // the reader does not fill it
    std::vector<UIImagePtr> images;
    int32_t glideviewImagesSize = 0;
    int32_t glideviewHorizontalBlockSize = 0;
    int32_t glideviewVerticalBlockSize = 0;
    int32_t glideviewBlockWidth = 0;
    int32_t glideviewBlockHeight = 0;
    std::vector<int32_t> glideviewBestShotIndex;  // per block, the image in focus (0-15)
    int32_t orientation = 0;                      // of the first image (UIImageOrientation)
};
using QXPMultiPictureObjectPtr = std::shared_ptr<QXPMultiPictureObject>;

#endif
