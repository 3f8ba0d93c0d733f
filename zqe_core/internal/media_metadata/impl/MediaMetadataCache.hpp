// The metadata cache layout of the user's media directory, and the reading of the
// metadata collection files that the folder sync brings into it.
//
// Layout under a root R (the signed-in user's media directory), catalog type T
// ("mu", "ph", "vi"), format F ("i" collection files, "t" thumbnails, "replay"),
// media server device id D, collection id C, collection timestamp S, object id O:
//   R/T/F/ca<D as %016llx>                  catalog directory of one media server
//   R/T/i/ca<D>/m_<C>_<S as 16 hex digits>  collection file
//   R/T/t/ca<D>/co<C>                       thumbnail directory of one collection
//   R/T/t/ca<D>/co<C>/<O in URL-safe base64>.<extension>   thumbnail file
//
// A collection file is a sequence of protobuf wire values without other framing:
// version (varint, must be 1), entry count (varint), then per entry its size (varint)
// and that many bytes of one serialised media_metadata::ContentDirectoryObject.
//
// Nothing here locks or keeps state: the functions touch only their arguments and the
// files. The catalog access serialises its calls; any thread may call them.
#ifndef ZQE_MEDIA_METADATA_CACHE_HPP
#define ZQE_MEDIA_METADATA_CACHE_HPP

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "media_metadata_types.pb.h"

// Formats: what a format directory holds.
#define MM_FORMAT_INDEX     0  // "i": the collection files
#define MM_FORMAT_THUMBNAIL 1  // "t": the thumbnails
#define MM_FORMAT_REPLAY    2  // "replay": named only; nothing reads or writes it

// The only collection file format version this reader knows.
#define MM_COLLECTION_FILE_VERSION 1

// Results of the name parsers besides 0.
#define MM_PARSE_NOT_OURS         (-1)  // not a name of this kind (wrong prefix)
#define MM_PARSE_BAD_DEVICE_ID    (-2)  // catalog directory: not 16 hex digits, or id 0
#define MM_PARSE_NO_SEPARATOR     (-2)  // collection file: no "_" after "m_"
#define MM_PARSE_EXTRA_SEPARATOR  (-3)  // collection file: a second "_"
#define MM_PARSE_BAD_TIMESTAMP    (-4)  // collection file: timestamp not 16 characters

namespace media_metadata {

// The objects read from collection files. Both maps always hold the same keys; an object
// read again (later file or later entry) replaces the earlier copy in both. Owned by its
// caller; not thread-safe (REQUIRES: external synchronization).
class MediaMetadataCache {
public:
    MediaMetadataCache() = default;
    MediaMetadataCache(const MediaMetadataCache&) = delete;
    MediaMetadataCache& operator=(const MediaMetadataCache&) = delete;

    // Empties both maps.
    void reset();

    // Every object read, keyed by its object_id (byte-wise order).
    std::map<std::string, ContentDirectoryObject> objectMap;
    // Object id to the id of the collection whose file supplied the object.
    std::map<std::string, std::string> objectCollectionMap;
};

}  // namespace media_metadata

// ---------------------------------------------------------------------------------------
// Name forming. Each overwrites `out`. A catalog type other than 1, 2 or 3 is a caller
// fault: it is logged ("Should never happen:%d") and gives CCD_ERROR_PARAMETER with `out`
// holding only what was formed before the type (the root and its "/").

// root + "/" + "mu"|"ph"|"vi" (the type directory alone when root is empty).
int formMetadataTypeDir(const std::string& root, media_metadata::CatalogType_t catalogType, std::string& out);

// Type directory + "/" + "i"|"t"|"replay". Another format is logged ("%d not
// recognized"), leaves `out` ending in "/" and gives CCD_ERROR_PARAMETER.
int formMetadataFormatDir(const std::string& root, media_metadata::CatalogType_t catalogType, int format,
                          std::string& out);

// Format directory + "/ca" + deviceId as 16 lowercase hex digits.
int formMetadataCatalogDir(const std::string& root, media_metadata::CatalogType_t catalogType, int format,
                           uint64_t deviceId, std::string& out);

// Catalog directory + "/co" + collectionId, and with `withTimestamp` also "_" + the
// timestamp as 16 lowercase hex digits. A collection id that is "." or "..", or holds
// "/", "\" or a NUL character, would name a file outside the catalog: it is logged and
// refused with CCD_ERROR_PARAMETER, leaving `out` empty.
int formMetadataCollectionFilename(const std::string& root, media_metadata::CatalogType_t catalogType, int format,
                                   uint64_t deviceId, const std::string& collectionId, bool withTimestamp,
                                   uint64_t timestamp, std::string& out);

// URL-safe base64 of the object id's bytes ("=" padding kept) + "." + extension.
// Returns 0; the base64 encoder's error ("%s failed: %d" logged); or CCD_ERROR_PARAMETER
// for an extension holding "/", "\" or NUL. On failure `out` is empty.
int formThumbnailFilename(const std::string& objectId, const std::string& extension, std::string& out);

// ---------------------------------------------------------------------------------------
// Name parsing.

// "ca" + 16 hex digits. Sets deviceId to 0 first. Returns 0 with the id stored;
// MM_PARSE_NOT_OURS without "ca" (not logged); MM_PARSE_BAD_DEVICE_ID when the rest is not
// 16 hex digits or is zero ("Not a deviceId:%s").
int parseMetadataCatalogDirname(const std::string& name, uint64_t& deviceId);

// "m_" + collection id + "_" + 16 hex digits. Empties collectionId and zeroes timestamp
// first. Returns 0 with both stored (a timestamp holding a non-hex character reads as 0;
// the collection id may be empty); MM_PARSE_NOT_OURS (debug line), MM_PARSE_NO_SEPARATOR,
// MM_PARSE_EXTRA_SEPARATOR or MM_PARSE_BAD_TIMESTAMP (logged).
int parseMetadataCollectionFilename(const std::string& name, std::string& collectionId, uint64_t& timestamp);

// ---------------------------------------------------------------------------------------
// Listing and reading.

// Fills `out` (cleared first) with the collections of the catalog's "i" directory, each
// with the newest timestamp among its files, in ascending byte order of the ids; reads
// only directory entries. Returns 0 (also for a missing directory, `out` empty) or the
// error of opening the listing or of forming the directory name.
int listCollections(const std::string& root, media_metadata::CatalogType_t catalogType, uint64_t deviceId,
                    media_metadata::ListCollectionsOutput& out);

// Resets `cache` and reads into it the collection files of the catalog's "i" directory
// that match the filters (an absent filter takes every file); of several files of one
// collection, a file is read only when it is newer than every file of that collection
// read before it in listing order. A file with a bad header is skipped; a file's entries
// are read until the first entry that fails to parse or the end of the stream, whatever
// count the file claims, and at most 64 MiB of one file are read.
// Returns 0 (a missing directory included, cache empty); the listing's error (cache
// empty); with `strict`, the first open failure (objects read until then stay) or
// CCD_ERROR_MM_NO_OBJECTS when nothing at all was read. Without `strict`, files that
// cannot be opened are skipped.
int readHelper(media_metadata::MediaMetadataCache& cache, const std::string& root,
               media_metadata::CatalogType_t catalogType, uint64_t deviceId,
               const std::optional<std::string>& collectionIdFilter, std::optional<uint64_t> timestampFilter,
               bool strict);

// readHelper with both filters: exactly the file of that collection and timestamp.
int getCollection(media_metadata::MediaMetadataCache& cache, const std::string& root,
                  const std::string& collectionId, uint64_t timestamp, media_metadata::CatalogType_t catalogType,
                  uint64_t deviceId, bool strict);

#endif
