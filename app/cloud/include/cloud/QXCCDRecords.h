// The cloud value records the command bridge fills: the account, device and dataset
// records the cloud manager keeps, and the catalog records of the media-object parser.
//
// Records are plain property holders shared by reference. A property that may be "unset"
// (the catalog records) is a std::optional; the empty text differs from unset.
//
// Thread safety: none; the owner keeps other threads from writing a record it reads.
#ifndef ZQE_APP_CLOUD_QXCCDRECORDS_H
#define ZQE_APP_CLOUD_QXCCDRECORDS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSDate.h"
#include "net/NSURLConnection.h"

class QXCCDAccount : public NSObject {
public:
    uint64_t userId = 0;
    std::string userName;
    std::string password;  // never in a log line nor in description()
    std::string accountId;
    // The record as log lines show it: id, name and account id, never the password.
    std::string description() const;
};
using QXCCDAccountPtr = std::shared_ptr<QXCCDAccount>;

class QXDevice : public NSObject {
public:
    uint64_t deviceId = 0;
    std::string deviceName;
    std::string deviceClass;
    std::string protocolVersion;
    std::string deviceLocale;
    std::string playlistPath;
    std::optional<std::string> osVersion;
    bool isNorvel = false;
    bool isStorageNode = false;
    bool isUpdating = false;
    bool isDeviceLinked = false;
    bool isMediaServer = false;
    bool rfAccessEnabled = false;
    bool hasCamera = false;
    bool isCameraRollUploadEnabled = false;
    int connectionState = 0;  // DeviceConnectionState_t: 1 offline, 2 online, 3 standby
    uint64_t standbySince = 0;
    int powerMode = 0;  // PowerMode_t
    std::string description() const;
};
using QXDevicePtr = std::shared_ptr<QXDevice>;
using QXDeviceArray = std::vector<QXDevicePtr>;

class QXDataset : public NSObject {
public:
    std::string contentType;
    uint64_t datasetId = 0;
    std::string datasetName;
    uint64_t clusterId = 0;
};
using QXDatasetPtr = std::shared_ptr<QXDataset>;

// ---------------------------------------------------------------------------------------
// Catalog records. `filterType` says which class a record is (DBFilterType_t 1 to 8).

class QXMediaRecord : public NSObject {
public:
    explicit QXMediaRecord(int type) : filterType(type) {}
    const int filterType;
    std::optional<std::string> id;
    std::optional<std::string> collection_id;
};
using QXMediaRecordPtr = std::shared_ptr<QXMediaRecord>;

class QXMusic : public QXMediaRecord {
public:
    QXMusic() : QXMediaRecord(1) {}
    std::optional<int32_t> index;
    std::optional<std::string> albumID;
    std::optional<NSURL> url, thumbnailUrl;
    std::optional<std::string> title, albumName, albumArtist, albumRef, artist, checksum, path, fileFormat, genre;
    std::optional<uint64_t> dateTime, dateTimeUpdate, durationSec, fileSize, length;
    std::optional<uint32_t> trackNumber;
    std::optional<std::string> year, composer, discNumber;
};

class QXMusicAlbum : public QXMediaRecord {
public:
    QXMusicAlbum() : QXMediaRecord(2) {}
    std::optional<NSURL> url, thumbnailUrl;
    std::optional<std::string> name, artist, thumbnail;
    std::optional<uint64_t> trackCount, trackSize;
};

class QXMusicArtist : public QXMediaRecord {
public:
    QXMusicArtist() : QXMediaRecord(3) {}
    std::optional<std::string> artist;
    std::optional<uint64_t> albumCount, itemTotalSize, trackCount;
};

class QXMusicGenre : public QXMediaRecord {
public:
    QXMusicGenre() : QXMediaRecord(4) {}
    std::optional<std::string> genre;
    std::optional<uint64_t> albumCount, itemTotalSize, trackCount;
};

class QXPhoto : public QXMediaRecord {
public:
    QXPhoto() : QXMediaRecord(5) {}
    std::optional<int32_t> index;
    std::optional<std::string> albumID;
    std::optional<std::string> url, thumbnailUrl;  // the texts as received
    std::optional<std::string> title, albumName, dimension, fileFormat;
    std::optional<uint32_t> orientation;
    uint64_t dateTime = 0;
    uint64_t dateTimeUpdate = 0;
    std::optional<uint64_t> fileSize;
    std::optional<uint64_t> albumTotalCount, albumTotalSize;
};

class QXPhotoAlbum : public QXMediaRecord {
public:
    QXPhotoAlbum() : QXMediaRecord(6) {}
    std::optional<std::string> url, thumbnailUrl;
    std::optional<std::string> name;
    std::optional<uint32_t> totalCount;
    std::optional<uint64_t> totalSize;
};

class QXVideo : public QXMediaRecord {
public:
    QXVideo() : QXMediaRecord(7) {}
    std::optional<int32_t> index;
    std::optional<std::string> albumID;
    std::optional<NSURL> url, thumbnailUrl;
    std::optional<std::string> title, albumName, path, fileFormat;
    std::optional<NSDate> dateTime, dateTimeUpdate;
    std::optional<uint64_t> durationSec, fileSize;
};

class QXVideoAlbum : public QXMediaRecord {
public:
    QXVideoAlbum() : QXMediaRecord(8) {}
    std::optional<NSURL> url, thumbnailUrl;
    std::optional<std::string> name;
    std::optional<uint32_t> totalCount;
    std::optional<uint64_t> totalSize;
};

#endif
