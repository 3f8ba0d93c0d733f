// A writer of metadata collection files for tests and benchmarks: it encodes the protobuf
// wire format with its own few lines, never through the code under test.
#ifndef ZQE_MM_WIRE_WRITER_H
#define ZQE_MM_WIRE_WRITER_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mmtest {

// ---------------------------------------------------------------------------------------
// Protobuf wire format, written by hand.

inline std::string varint(uint64_t v) {
    std::string out;
    // Seven bits go into each byte, lowest group first, and the top bit marks that more bytes
    // follow. For 300 (0x12c) the loop writes 0x2c | 0x80 = 0xac and leaves 2, so the result is ac
    // 02.
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    // The last group has its top bit clear, which ends the number. Zero skips the loop and still
    // gives one byte, 00.
    out += static_cast<char>(v);
    return out;
}

// Appends fields to one buffer in the order of the calls, which chain because each returns the
// object. Nothing is sorted or checked for repeats, so a test decides the exact bytes.
class Wire {
public:
    Wire& u64(uint32_t field, uint64_t v) {
        // A field starts with a key, its number shifted left by three with the wire type in the
        // low bits; type 0 is a varint. Field 3 gives 0x18. The number is widened first so that
        // the shift loses no high bits.
        bytes_ += varint((static_cast<uint64_t>(field) << 3) | 0);
        bytes_ += varint(v);
        return *this;
    }
    Wire& str(uint32_t field, std::string_view s) {
        // Wire type 2 is a length followed by that many bytes, so str(1, "ab") writes 0a 02 61 62.
        // An empty string still writes its key and a zero length, which leaves the field present.
        bytes_ += varint((static_cast<uint64_t>(field) << 3) | 2);
        bytes_ += varint(s.size());
        bytes_.append(s.data(), s.size());
        return *this;
    }
    // A nested message is encoded just as a string is. Its bytes are copied here, so `m` has to be
    // complete before this call.
    Wire& msg(uint32_t field, const Wire& m) { return str(field, m.bytes()); }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Field numbers of media_metadata::ContentDirectoryObject and its parts.
namespace cdo {
constexpr uint32_t kObjectId = 1, kSource = 3, kMusicTrack = 4, kMusicAlbum = 5, kVideoItem = 6, kPhotoItem = 7;
}
namespace photo {
constexpr uint32_t kAbsolutePath = 1, kTitle = 2, kThumbnail = 3, kAlbumName = 4, kDateTime = 5, kFileSize = 6,
                   kFileFormat = 9, kDateTimeUpdated = 10, kDimensions = 11, kOrientation = 12;
}
namespace track {
constexpr uint32_t kAbsolutePath = 1, kTitle = 2, kArtist = 3, kAlbumRef = 4, kTrackNumber = 5, kGenre = 6,
                   kFileSize = 8;
}

// The optional members left empty are missing from the encoded record, while title and album are
// written even as empty strings.
struct PhotoSpec {
    std::string id;
    std::string title;
    std::string album = "album";
    std::optional<uint64_t> dateTime = 20120101000000ull;
    std::optional<uint64_t> fileSize;
    std::optional<std::string> thumbnail;
    uint64_t source = 1;
};

inline std::string photoEntry(const PhotoSpec& p) {
    // The inner message is built before the object around it, because its length is written ahead
    // of its bytes.
    Wire item;
    item.str(photo::kAbsolutePath, "/pics/" + p.id + ".jpg").str(photo::kTitle, p.title);
    if (p.thumbnail) item.str(photo::kThumbnail, *p.thumbnail);
    item.str(photo::kAlbumName, p.album);
    if (p.dateTime) item.u64(photo::kDateTime, *p.dateTime);
    if (p.fileSize) item.u64(photo::kFileSize, *p.fileSize);
    item.str(photo::kFileFormat, "jpg");
    Wire object;
    object.str(cdo::kObjectId, p.id).u64(cdo::kSource, p.source).msg(cdo::kPhotoItem, item);
    return object.bytes();
}

// Fills in only the two strings and leaves the rest at the defaults, so a test can change one
// member before it encodes the photo.
inline PhotoSpec photoSpec(const std::string& id, const std::string& title) {
    PhotoSpec p;
    p.id = id;
    p.title = title;
    return p;
}

inline std::string photoEntry(const std::string& id, const std::string& title) {
    return photoEntry(photoSpec(id, title));
}

inline std::string trackEntry(const std::string& id, const std::string& title, const std::string& artist) {
    Wire item;
    // The path and the album reference are derived from the id: "7" gives "/music/7.mp3" and
    // "album-of-7". Tracks with different ids therefore do not share an album.
    item.str(track::kAbsolutePath, "/music/" + id + ".mp3")
        .str(track::kTitle, title)
        .str(track::kArtist, artist)
        .str(track::kAlbumRef, "album-of-" + id);
    Wire object;
    object.str(cdo::kObjectId, id).u64(cdo::kSource, 2).msg(cdo::kMusicTrack, item);
    return object.bytes();
}

// A whole collection file: version, count (as given: it may disagree with the entries),
// then each entry's size and bytes.
inline std::string collectionFile(const std::vector<std::string>& entries, uint64_t version = 1,
                                  std::optional<uint64_t> count = std::nullopt) {
    // Version and count are bare varints without field keys. With the defaults, a single entry of
    // 3 bytes gives 01 01 03 and then the entry; no entries give 01 00.
    std::string out = varint(version) + varint(count.value_or(entries.size()));
    for (const std::string& e : entries) out += varint(e.size()) + e;
    return out;
}

// "<root>/<ph|mu|vi>/i/ca<device>/m_<collection>_<timestamp>", with the layout written out
// by hand.
inline std::string collectionPath(const std::string& root, const char* typeDir, uint64_t device,
                                  const std::string& collection, uint64_t timestamp) {
    char name[64];
    // Device 0x1f becomes "ca000000000000001f". The casts match %llx whatever type uint64_t is on
    // the platform.
    snprintf(name, sizeof name, "ca%016llx", static_cast<unsigned long long>(device));
    char stamp[32];
    // The zero padding to 16 digits makes the names of one collection sort by timestamp.
    snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(timestamp));
    return root + "/" + typeDir + "/i/" + name + "/m_" + collection + "_" + stamp;
}

}  // namespace mmtest

#endif
