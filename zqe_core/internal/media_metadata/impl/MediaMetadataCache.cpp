/*
 * Builds the paths of the metadata folder tree, takes folder and file names apart, and loads
 * collection files into a MediaMetadataCache. A path grows level by level through type, format,
 * device and collection, each function calling the one before it and passing its error on. The two
 * directory readers, listCollections and readHelper, share nextCollectionFile to walk a device's
 * index folder; readHelper then gives each chosen file to readCollectionFile, which decodes its
 * length-prefixed protobuf entries.
 */
#include "MediaMetadataCache.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <google/protobuf/io/coded_stream.h>

#include "ProtobufFileReader.hpp"
#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"

namespace {

// protobuf's own default; set explicitly because the library's default has changed over
// releases, and a collection file larger than this is not one a media server writes.
constexpr int kCollectionFileByteLimit = 64 * 1024 * 1024;

// Zero-padded to a fixed width: 255 gives 00000000000000ff. The buffer holds the 16 digits and the
// terminator.
std::string hex16(uint64_t value) {
    char buf[17];
    snprintf(buf, sizeof buf, "%016" PRIx64, value);
    return buf;
}

// Closes a directory listing on every path out of a scope.
class DirListing {
public:
    DirListing() { dir_.dir = nullptr; }
    ~DirListing() {
        if (dir_.dir != nullptr) (void)VPLFS_Closedir(&dir_);
    }
    // A copy would hold the same handle and close it a second time.
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;
    int open(const std::string& path) { return VPLFS_Opendir(path.c_str(), &dir_); }
    int read(VPLFS_dirent_t& entry) { return VPLFS_Readdir(&dir_, &entry); }
    int close() { return VPLFS_Closedir(&dir_); }

private:
    VPLFS_dir__t dir_;
};

// The next collection file of a catalog directory: skips entries that are not regular
// files and names that do not parse (a name of another kind silently, a malformed one
// with a warning). False at the end of the listing.
bool nextCollectionFile(DirListing& listing, VPLFS_dirent_t& entry, std::string& collectionId, uint64_t& timestamp) {
    while (listing.read(entry) == 0) {
        if (entry.type != VPLFS_TYPE_FILE) continue;
        const int rc = parseMetadataCollectionFilename(entry.filename, collectionId, timestamp);
        if (rc == 0) return true;
        if (rc != MM_PARSE_NOT_OURS) {
            LOG_WARN("Parse filename error: %s, %d", entry.filename, rc);
        }
    }
    return false;
}

// Applied to an id that goes into a path as written. The explicit length 3 keeps the NUL in the
// search set; without it the literal would end before the NUL, and an id with one inside would be
// cut short once the path is used as a C string. An empty text passes.
bool isSafeFileNamePart(const std::string& text) {
    if (text == "." || text == "..") return false;
    return text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Reads the entries of one collection file into the cache; returns the number of objects
// read. Every failure here is logged and ends the file, never the whole read.
uint64_t readCollectionFile(google::protobuf::io::ZeroCopyInputStream* stream, const std::string& path,
                            const std::string& collectionId, media_metadata::MediaMetadataCache& cache,
                            bool& headerOk) {
    // Becomes true once version and count are read. The caller then takes the file as read, even
    // if it has no entries or breaks off later.
    headerOk = false;
    google::protobuf::io::CodedInputStream in(stream);
    in.SetTotalBytesLimit(kCollectionFileByteLimit);

    uint32_t version = 0;
    if (!in.ReadVarint32(&version)) {
        LOG_ERROR("Failed to read version in %s", path.c_str());
        return 0;
    }
    if (version != MM_COLLECTION_FILE_VERSION) {
        LOG_INFO("Metadata collection %s format version %d is not %d.  Ignoring.", path.c_str(),
                 static_cast<int>(version), MM_COLLECTION_FILE_VERSION);
        return 0;
    }
    uint64_t count = 0;
    if (!in.ReadVarint64(&count)) {
        LOG_ERROR("Failed to read numEntries in %s", path.c_str());
        return 0;
    }
    headerOk = true;

    uint64_t read = 0;
    // The count comes from the file unchecked; the loop ends at the first entry that
    // cannot be read, so a corrupt count costs one failure line, not 2^64 of them.
    for (uint64_t i = 0; i < count; i++) {
        uint32_t size = 0;
        if (!in.ReadVarint32(&size)) {
            LOG_ERROR("Failed to read size of entry[%llu] (of %llu), %s", static_cast<unsigned long long>(i),
                      static_cast<unsigned long long>(count), path.c_str());
            break;
        }
        media_metadata::ContentDirectoryObject object;
        bool parsed = false;
        // PushLimit takes an int, so a larger size would turn negative in the cast.
        if (size <= static_cast<uint32_t>(INT32_MAX)) {
            const google::protobuf::io::CodedInputStream::Limit limit = in.PushLimit(static_cast<int>(size));
            // The entry must fill its size exactly and carry every required field.
            parsed = object.ParsePartialFromCodedStream(&in) && in.BytesUntilLimit() == 0 && object.IsInitialized();
            // Restores the outer limit; with the entry's own limit still in force the next size
            // could not be read.
            in.PopLimit(limit);
        }
        // After a bad entry the start of the next one is not known, so the file ends here. Entries
        // already stored stay in the cache and in the count.
        if (!parsed) {
            LOG_ERROR("Failed to read entry[%llu] (of %llu), %s", static_cast<unsigned long long>(i),
                      static_cast<unsigned long long>(count), path.c_str());
            break;
        }
        read++;
        // Only the id: the whole text form of every object would cost more than the read
        // itself, whether or not debug lines are being kept.
        LOG_DEBUG("Read [%d]: %s", static_cast<int>(read), object.object_id().c_str());
        const std::string id = object.object_id();
        // A repeated id replaces the earlier object, even one from another file, while the count
        // includes both. Both maps are written together so that they hold the same keys.
        cache.objectMap[id] = std::move(object);
        cache.objectCollectionMap[id] = collectionId;
    }
    return read;
}

}  // namespace

void media_metadata::MediaMetadataCache::reset() {
    objectMap.clear();
    objectCollectionMap.clear();
}

int formMetadataTypeDir(const std::string& root, media_metadata::CatalogType_t catalogType, std::string& out) {
    out.clear();
    // An empty root gives a relative path such as "mu" instead of one that starts at the file
    // system root.
    if (!root.empty()) out = root + "/";
    switch (catalogType) {
    case media_metadata::MM_CATALOG_MUSIC:
        out += "mu";
        return 0;
    case media_metadata::MM_CATALOG_PHOTO:
        out += "ph";
        return 0;
    case media_metadata::MM_CATALOG_VIDEO:
        out += "vi";
        return 0;
    }
    LOG_ERROR("Should never happen:%d", static_cast<int>(catalogType));
    return CCD_ERROR_PARAMETER;
}

int formMetadataFormatDir(const std::string& root, media_metadata::CatalogType_t catalogType, int format,
                          std::string& out) {
    int rc = formMetadataTypeDir(root, catalogType, out);
    if (rc != 0) return rc;
    out += "/";
    switch (format) {
    case MM_FORMAT_INDEX:
        out += "i";
        return 0;
    case MM_FORMAT_THUMBNAIL:
        out += "t";
        return 0;
    case MM_FORMAT_REPLAY:
        out += "replay";
        return 0;
    default:
        LOG_ERROR("%d not recognized", format);
        return CCD_ERROR_PARAMETER;
    }
}

// Root "/r", photo, thumbnails and device 255 give "/r/ph/t/ca00000000000000ff".
int formMetadataCatalogDir(const std::string& root, media_metadata::CatalogType_t catalogType, int format,
                           uint64_t deviceId, std::string& out) {
    int rc = formMetadataFormatDir(root, catalogType, format, out);
    if (rc != 0) return rc;
    out += "/ca";
    out += hex16(deviceId);
    return 0;
}

int formMetadataCollectionFilename(const std::string& root, media_metadata::CatalogType_t catalogType, int format,
                                   uint64_t deviceId, const std::string& collectionId, bool withTimestamp,
                                   uint64_t timestamp, std::string& out) {
    out.clear();
    // Checked before any part of the path is built, so a refused id leaves the output empty.
    if (!isSafeFileNamePart(collectionId)) {
        LOG_ERROR("Refused collection id \"%s\" in a file name", collectionId.c_str());
        return CCD_ERROR_PARAMETER;
    }
    int rc = formMetadataCatalogDir(root, catalogType, format, deviceId, out);
    if (rc != 0) return rc;
    out += "/co";
    out += collectionId;
    if (withTimestamp) {
        out += "_";
        out += hex16(timestamp);
    }
    return 0;
}

int formThumbnailFilename(const std::string& objectId, const std::string& extension, std::string& out) {
    out.clear();
    // The extension is appended as given, so a path separator or NUL in it is refused; the object
    // id goes in only in encoded form.
    if (extension.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        LOG_ERROR("Refused thumbnail extension \"%s\"", extension.c_str());
        return CCD_ERROR_PARAMETER;
    }
    char* encoded = nullptr;
    size_t encodedLen = 0;
    int rc = Util_EncodeBase64(objectId.data(), objectId.size(), &encoded, &encodedLen, false, true);
    if (rc != 0) {
        LOG_ERROR("%s failed: %d", "Util_EncodeBase64", rc);
        return rc;
    }
    // The encoder's buffer is released with free(), also when a string operation below throws.
    std::unique_ptr<char, decltype(&free)> hold(encoded, &free);
    out.assign(encoded, encodedLen);
    out += ".";
    out += extension;
    return 0;
}

int parseMetadataCatalogDirname(const std::string& name, uint64_t& deviceId) {
    deviceId = 0;
    if (name.compare(0, 2, "ca") != 0) return MM_PARSE_NOT_OURS;
    const std::string rest = name.substr(2);
    const uint64_t id = Util_ParseHexU64(rest.c_str());
    // Zero is taken as a failed parse, so a folder named for device 0 is refused too.
    if (id == 0) {
        LOG_ERROR("Not a deviceId:%s", rest.c_str());
        return MM_PARSE_BAD_DEVICE_ID;
    }
    deviceId = id;
    return 0;
}

// Splits a name such as m_abc_0000000000000010 into id abc and timestamp 16. The outputs are
// cleared first, but a stamp of the wrong length leaves the id set, so use them only when the
// result is 0.
int parseMetadataCollectionFilename(const std::string& name, std::string& collectionId, uint64_t& timestamp) {
    collectionId.clear();
    timestamp = 0;
    if (name.compare(0, 2, "m_") != 0) {
        LOG_DEBUG("Not a metadata file: %s", name.c_str());
        return MM_PARSE_NOT_OURS;
    }
    const size_t sep = name.find('_', 2);
    if (sep == std::string::npos) {
        LOG_ERROR("Filename bad format:%s", name.c_str());
        return MM_PARSE_NO_SEPARATOR;
    }
    // Only one separator may follow the prefix, so an id that contains an underscore is refused:
    // m_a_b_ plus a stamp does not parse.
    if (name.find('_', sep + 1) != std::string::npos) {
        LOG_ERROR("Filename bad format:%s", name.c_str());
        return MM_PARSE_EXTRA_SEPARATOR;
    }
    collectionId = name.substr(2, sep - 2);
    const std::string stamp = name.substr(sep + 1);
    if (stamp.size() != 16) {
        LOG_WARN("Timestamp not a 16 digit hex:%s (from %s)", stamp.c_str(), name.c_str());
        return MM_PARSE_BAD_TIMESTAMP;
    }
    timestamp = Util_ParseHexU64(stamp.c_str());
    return 0;
}

// Lists each collection once with its newest timestamp, in ascending id order because the map is
// sorted. The id and the timestamp at the same index belong together.
int listCollections(const std::string& root, media_metadata::CatalogType_t catalogType, uint64_t deviceId,
                    media_metadata::ListCollectionsOutput& out) {
    std::string dir;
    out.Clear();
    int rc = formMetadataCatalogDir(root, catalogType, MM_FORMAT_INDEX, deviceId, dir);
    if (rc != 0) return rc;
    dir = Util_CleanPath(dir);

    DirListing listing;
    rc = listing.open(dir);
    // A folder that does not exist means no collections, not an error.
    if (rc == VPL_ERR_NOENT) return 0;
    if (rc != 0) {
        LOG_ERROR("Error opening (%s) err=%d", dir.c_str(), rc);
        return rc;
    }
    std::map<std::string, uint64_t> newest;
    VPLFS_dirent_t entry;
    std::string collectionId;
    uint64_t timestamp = 0;
    while (nextCollectionFile(listing, entry, collectionId, timestamp)) {
        // The listing order is not relied on; the highest timestamp seen is kept, so 5, 9, 7
        // leaves 9.
        auto it = newest.find(collectionId);
        if (it == newest.end()) {
            newest.emplace(collectionId, timestamp);
        } else if (timestamp > it->second) {
            it->second = timestamp;
        }
    }
    // Only logged, because the names are already gathered; readHelper returns the same failure to
    // its caller.
    if (listing.close() != 0) {
        LOG_ERROR("Closing dir:%s", dir.c_str());
    }
    for (const auto& [id, timestamp] : newest) {
        out.add_collection_id(id);
        out.add_collection_timestamp(timestamp);
    }
    return 0;
}

// Fills the cache from one device's index folder, limited by whichever filters are set. The old
// content is dropped first, so it is gone even when the call fails, and after a failure midway the
// cache holds what was read until then. With strict, a file that cannot be opened ends the read;
// without it, one that fails with UTIL_ERR_FOPEN is passed over.
int readHelper(media_metadata::MediaMetadataCache& cache, const std::string& root,
               media_metadata::CatalogType_t catalogType, uint64_t deviceId,
               const std::optional<std::string>& collectionIdFilter, std::optional<uint64_t> timestampFilter,
               bool strict) {
    cache.reset();
    std::string dir;
    int rc = formMetadataCatalogDir(root, catalogType, MM_FORMAT_INDEX, deviceId, dir);
    if (rc != 0) return rc;
    dir = Util_CleanPath(dir);

    DirListing listing;
    rc = listing.open(dir);
    // Returns ahead of the strict check at the end, so a missing folder gives 0 and an empty cache
    // in both modes.
    if (rc == VPL_ERR_NOENT) {
        cache.reset();
        return 0;
    }
    if (rc != 0) {
        LOG_ERROR("Error opening (%s) err=%d", dir.c_str(), rc);
        cache.reset();
        return rc;
    }

    std::map<std::string, uint64_t> lastRead;  // collection id -> timestamp of the file read
    uint64_t objectsRead = 0;
    int result = 0;
    VPLFS_dirent_t entry;
    std::string collectionId;
    uint64_t timestamp = 0;
    // A nonzero result doubles as the stop flag: the continue after an open error comes back to
    // this test and leaves the loop.
    while (result == 0 && nextCollectionFile(listing, entry, collectionId, timestamp)) {
        if (collectionIdFilter && *collectionIdFilter != collectionId) continue;
        if (timestampFilter && *timestampFilter != timestamp) continue;
        auto seen = lastRead.find(collectionId);
        // Skips a file no newer than one already read for the same collection. After timestamp 9 a
        // file stamped 5 is skipped; after 5 a file stamped 9 is read, and its objects replace
        // those with equal ids.
        if (seen != lastRead.end() && seen->second >= timestamp) continue;

        const std::string path = dir + "/" + entry.filename;
        ProtobufFileReader reader;
        rc = reader.open(path.c_str(), strict);
        if (rc == UTIL_ERR_FOPEN && !strict) continue;
        if (rc != 0) {
            LOG_ERROR("Can't open %s: %d", path.c_str(), rc);
            result = rc;
            continue;
        }
        bool headerOk = false;
        objectsRead += readCollectionFile(reader.getInputStream(), path, collectionId, cache, headerOk);
        // A file whose header could not be used is not recorded, so a file of the same collection
        // with a lower timestamp still gets its turn.
        if (headerOk) lastRead[collectionId] = timestamp;
        reader.releaseResources();
    }
    rc = listing.close();
    if (rc != 0) {
        LOG_ERROR("Closedir failed %s:%d", dir.c_str(), rc);
        result = rc;
    }
    // Objects are counted, not files: under strict, files that opened but held no entries still
    // end in this error.
    if (strict && result == 0 && objectsRead == 0) return CCD_ERROR_MM_NO_OBJECTS;
    return result;
}

// Both filters are set whatever their value, so timestamp 0 matches only a file stamped 0 and does
// not mean any. With strict, an existing folder without a matching file gives
// CCD_ERROR_MM_NO_OBJECTS.
int getCollection(media_metadata::MediaMetadataCache& cache, const std::string& root,
                  const std::string& collectionId, uint64_t timestamp, media_metadata::CatalogType_t catalogType,
                  uint64_t deviceId, bool strict) {
    return readHelper(cache, root, catalogType, deviceId, collectionId, timestamp, strict);
}
