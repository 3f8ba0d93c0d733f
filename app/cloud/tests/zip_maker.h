// Writes zip archives for the update tests, entry by entry, with the archive's own
// writer (minizip): plain files, and unix links (mode kept in the external attributes).
#ifndef ZQE_APP_CLOUD_TESTS_ZIP_MAKER_H
#define ZQE_APP_CLOUD_TESTS_ZIP_MAKER_H

#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

struct ZipEntry {
    std::string name;
    std::string bytes;
    bool link = false;  // a unix symbolic link whose target is `bytes`
};

inline bool MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return false;
    bool ok = true;
    for (const auto& e : entries) {
        zip_fileinfo info{};
        const unsigned mode = e.link ? (S_IFLNK | 0777) : (S_IFREG | 0644);
        info.external_fa = static_cast<uLong>(mode) << 16;
        ok = ok && zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                           Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                           nullptr, 0, 3 << 8 /* made on unix */, 0, 0) == ZIP_OK;
        ok = ok && zipWriteInFileInZip(zip, e.bytes.data(), static_cast<unsigned>(e.bytes.size())) == ZIP_OK;
        ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
    }
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

#endif
