// Input: one byte n, then n bytes of a file name for the layout's name parsers, then the
// contents of one collection file, read from a catalog directory of a temporary folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "MediaMetadataCache.hpp"
#include "log.h"

namespace {

constexpr uint64_t kDevice = 0x1234;

// The one instance is a function static, so a process makes a single folder, rewrites the same
// file on every run and removes the tree when statics are destroyed at normal exit.
struct Workspace {
    std::string root;
    std::string file;
    Workspace() {
        char tmpl[] = "/tmp/collection_fuzz_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        root = tmpl;
        // The hex digits at the end spell kDevice, 0x1234, so a change to either needs the other
        // changed too.
        const std::string dir = root + "/ph/i/ca0000000000001234";
        std::filesystem::create_directories(dir);
        // The "fuzz" part is the collection id that the checks on the cache compare with.
        file = dir + "/m_fuzz_0000000000000001";
    }
    ~Workspace() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Workspace ws;
    size_t nameLen = size > 0 ? data[0] % 64 : 0;
    // A length byte that promises more than the input holds is cut to what follows it. With size 5
    // and a first byte of 10, nameLen becomes 4, offset 5, and the file contents are empty.
    if (nameLen + 1 > size) nameLen = size > 0 ? size - 1 : 0;
    const std::string name(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), nameLen);
    const size_t offset = size > 0 ? 1 + nameLen : 0;

    std::string collection;
    uint64_t timestamp = 0;
    uint64_t device = 0;
    // A parser that fails must leave its output at zero, not half filled.
    if (parseMetadataCollectionFilename(name, collection, timestamp) != 0 && timestamp != 0) abort();
    if (parseMetadataCatalogDirname(name, device) != 0 && device != 0) abort();
    std::string formed;
    (void)formMetadataCollectionFilename("r", media_metadata::MM_CATALOG_PHOTO, MM_FORMAT_THUMBNAIL, device, name,
                                         false, 0, formed);
    (void)formThumbnailFilename(name, "jpg", formed);

    FILE* f = fopen(ws.file.c_str(), "wb");
    if (f == nullptr) abort();
    // Opening with "wb" has already emptied the file, so nothing of the previous run remains, and
    // an input with no contents leaves an empty file for the readers.
    if (size > offset) fwrite(data + offset, 1, size - offset, f);
    fclose(f);

    media_metadata::MediaMetadataCache cache;
    // The cache is not cleared between the passes, so the strict pass also meets entries left by
    // the lenient one.
    for (bool strict : {false, true}) {
        (void)readHelper(cache, ws.root, media_metadata::MM_CATALOG_PHOTO, kDevice, std::nullopt, std::nullopt, strict);
        // Equal sizes, together with the lookup of each id below, show that both maps hold the
        // same ids.
        if (cache.objectMap.size() != cache.objectCollectionMap.size()) abort();
        for (const auto& [id, object] : cache.objectMap) {
            if (id != object.object_id() || !object.IsInitialized()) abort();
            if (cache.objectCollectionMap.at(id) != "fuzz") abort();
        }
    }
    media_metadata::ListCollectionsOutput listed;
    // The file's name alone must make it one collection, however damaged its bytes are.
    if (listCollections(ws.root, media_metadata::MM_CATALOG_PHOTO, kDevice, listed) != 0 ||
        listed.collection_id_size() != 1) {
        abort();
    }
    return 0;
}
