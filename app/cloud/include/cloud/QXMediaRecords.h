// The media records: what the media server's catalog holds (photos, videos, music and
// their albums, artists and genres) and the Photrail photos on this device. The bridge's
// catalog parser makes one record per catalog object, of the class the query's filter
// type selects (`filterType`, 1 to 8); the Photrail reader makes QXPhoto records of local
// files; the photo data layer mirrors and rebuilds QXPhoto records.
//
// Records hold data only. A field that may be absent is a std::optional (the empty text
// differs from absent); a list holds shared references to records. Times of the catalog
// are date numbers: the fourteen digits "yyyyMMddHHmmss" (local time) as an integer.
//
// Thread safety: none; the owner keeps other threads from writing a record it reads.
#ifndef ZQE_APP_CLOUD_QXMEDIARECORDS_H
#define ZQE_APP_CLOUD_QXMEDIARECORDS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSDate.h"
#include "net/NSURLConnection.h"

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
using QXMusicPtr = std::shared_ptr<QXMusic>;

class QXMusicAlbum : public QXMediaRecord {
public:
    QXMusicAlbum() : QXMediaRecord(2) {}
    std::optional<NSURL> url, thumbnailUrl;
    std::optional<std::string> name, artist, thumbnail;
    std::optional<uint64_t> trackCount, trackSize;
    std::vector<QXMusicPtr> songs;  // filled by no part of the app yet
    int32_t totalDuration = 0;
    // A new album with copies of every field; `songs` is a new list of the same tracks.
    std::shared_ptr<QXMusicAlbum> copy() const {
        auto c = std::make_shared<QXMusicAlbum>();
        c->id = id;
        c->collection_id = collection_id;
        c->url = url;
        c->thumbnailUrl = thumbnailUrl;
        c->name = name;
        c->artist = artist;
        c->thumbnail = thumbnail;
        c->trackCount = trackCount;
        c->trackSize = trackSize;
        c->songs = songs;
        c->totalDuration = totalDuration;
        return c;
    }
};
using QXMusicAlbumPtr = std::shared_ptr<QXMusicAlbum>;

class QXMusicArtist : public QXMediaRecord {
public:
    QXMusicArtist() : QXMediaRecord(3) {}
    std::optional<std::string> artist;
    std::optional<uint64_t> albumCount, itemTotalSize, trackCount;
    std::optional<std::string> albumCollectionId;
    std::optional<NSURL> thumbnailUrl;
    std::vector<QXMusicAlbumPtr> albums;
};

class QXMusicGenre : public QXMediaRecord {
public:
    QXMusicGenre() : QXMediaRecord(4) {}
    std::optional<std::string> genre;
    std::optional<uint64_t> albumCount, itemTotalSize, trackCount;
    std::vector<QXMusicPtr> songs;
};

class QXPhoto : public QXMediaRecord {
public:
    QXPhoto() : QXMediaRecord(5) {}
    // For a Photrail photo: id, url and thumbnailUrl are the file's full path, title its
    // name, albumName "Photrail".
    std::optional<int32_t> index;
    std::optional<std::string> albumID;
    std::optional<std::string> url, thumbnailUrl;  // the texts as received
    std::optional<std::string> title, albumName, dimension, fileFormat;
    std::optional<uint32_t> orientation;
    uint64_t dateTime = 0;
    uint64_t dateTimeUpdate = 0;
    // Bytes; a local file's size is its whole 64-bit size, never cut to 32 bits.
    std::optional<uint64_t> fileSize;
    std::optional<uint64_t> albumTotalCount, albumTotalSize;
};
using QXPhotoPtr = std::shared_ptr<QXPhoto>;

class QXPhotoAlbum : public QXMediaRecord {
public:
    QXPhotoAlbum() : QXMediaRecord(6) {}
    std::optional<std::string> url, thumbnailUrl;
    std::optional<std::string> name;
    std::optional<uint32_t> totalCount;
    std::optional<uint64_t> totalSize;
    // Filled by no part of the app yet.
    std::optional<uint64_t> photoCount, videoCount;
    std::optional<std::string> thumbnailObjectId;
    std::optional<uint32_t> thumbnailOrientation;
    std::vector<QXPhotoPtr> photos;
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

// A music playlist; no part of the app makes one yet. A new one has every field absent
// and an empty track list.
class QXMusicPlayList : public NSObject {
public:
    std::optional<uint64_t> ver, systemPreserved, source, mediaType, count;
    std::optional<std::string> id, name;
    std::vector<QXMusicPtr> musics;
    void addMusic(QXMusicPtr music) { musics.push_back(std::move(music)); }
};

#endif
