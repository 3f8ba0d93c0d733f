/*
 * Formats every storage path beneath one process-wide root string and, separately from that,
 * reports the capacity of a file system. CCDStorage_Init stores the cleaned root, and each path
 * builder reads it afresh on every call through makeRootPath or makeUserPath, so a path built
 * before Init starts with the placeholder root. The builders touch no disk; only the free-space
 * query calls into the system, and it takes its path from the caller, not from the root.
 */
#include "ccd_storage.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"
#include "vplex_assert.h"

namespace {

// Formatted into a buffer of this size before it is cleaned.
constexpr size_t kRootBufferSize = 900;

// Returned by mutable reference because CCDStorage_Init assigns through it. Being a function-local
// static, the string is built on first use, whatever the order in which other files' globals are
// set up.
std::string& root() {
    static std::string s_root = CCD_STORAGE_ROOT_UNSET;
    return s_root;
}

// The suffix brings its own leading slash, since cleaning strips trailing ones from the root. With
// app-data path "/data/" the root is "/data/cc" and "/cache/main.bin" gives
// "/data/cc/cache/main.bin"; a 16-byte buffer then receives the first 15 characters, while the
// result is still 23.
int makeRootPath(size_t bufSize, char* buf, const char* suffix) {
    return snprintf(buf, bufSize, "%s%s", root().c_str(), suffix);
}

// Zero padding gives every user folder a name of the same width: user 255 becomes
// "00000000000000ff". An empty suffix yields the user's folder itself, without a trailing slash.
int makeUserPath(size_t bufSize, char* buf, uint64_t userId, const char* suffix) {
    return snprintf(buf, bufSize, "%s/cache/users/%016" PRIx64 "%s", root().c_str(), userId, suffix);
}

}  // namespace

void CCDStorage_Init(const char* appDataPath) {
    if (appDataPath == nullptr) {
        LOG_CRITICAL("storageRoot = NULL");
        FAILED_ASSERT("storageRoot = NULL");
    }
    // The cut comes before the cleaning, so the raw length counts: a path of up to 896 characters
    // keeps the whole "/cc" in the 899 available.
    char buf[kRootBufferSize];
    snprintf(buf, sizeof(buf), "%s/cc", appDataPath);
    root() = Util_CleanPath(buf);
}

const char* CCDStorage_GetRoot() { return root().c_str(); }

int CCDStorage_MakeUsersDirPath(size_t n, char* b) { return makeRootPath(n, b, "/cache/users"); }
int CCDStorage_MakeUserDirPath(size_t n, char* b, uint64_t u) { return makeUserPath(n, b, u, ""); }
int CCDStorage_MakeUserDataPath(size_t n, char* b, uint64_t u) { return makeUserPath(n, b, u, "/userdata.bin"); }
int CCDStorage_MakeUserDataTempPath(size_t n, char* b, uint64_t u) { return makeUserPath(n, b, u, "/userdata.temp"); }
int CCDStorage_MakeHttpThumbTempPath(size_t n, char* b, uint64_t u) { return makeUserPath(n, b, u, "/httpthumb.temp"); }
int CCDStorage_MakeUserMmDirPath(size_t n, char* b, uint64_t u) { return makeUserPath(n, b, u, "/mm"); }
int CCDStorage_MakeMediaMetadataUpDirPath(size_t n, char* b, uint64_t u) {
    return makeUserPath(n, b, u, "/mediaMetadataUp");
}
int CCDStorage_MakeNotesDirPath(size_t n, char* b, uint64_t u) { return makeUserPath(n, b, u, "/notes"); }
int CCDStorage_MakePhotrailDirPath(size_t n, char* b, uint64_t u) { return makeUserPath(n, b, u, "/photrail"); }
int CCDStorage_MakeMainStatePath(size_t n, char* b) { return makeRootPath(n, b, "/cache/main.bin"); }
int CCDStorage_MakeMainStateTempPath(size_t n, char* b) { return makeRootPath(n, b, "/cache/main.temp"); }
// Suffixes that end in a slash keep it, because the finished path is not cleaned again; a file
// name can be appended to these directly, whereas the folders under the cache need a separator
// first.
int CCDStorage_MakeToDeleteDirPath(size_t n, char* b) { return makeRootPath(n, b, "/to_delete/"); }
int CCDStorage_MakeDevCredClearPath(size_t n, char* b) { return makeRootPath(n, b, "/device/dev_cred_clear"); }
int CCDStorage_MakeDevCredSecretPath(size_t n, char* b) { return makeRootPath(n, b, "/device/dev_cred_secret"); }
int CCDStorage_MakeDeviceIdPath(size_t n, char* b) { return makeRootPath(n, b, "/device/deviceId"); }
int CCDStorage_MakeRenewTokenPath(size_t n, char* b) { return makeRootPath(n, b, "/device/renewToken"); }
int CCDStorage_MakeRenewalTokenPath(size_t n, char* b) { return makeRootPath(n, b, "/device/renewal_token"); }
int CCDStorage_MakeUpdateDirPath(size_t n, char* b) { return makeRootPath(n, b, "/update/"); }
int CCDStorage_MakeTarnwellDirPath(size_t n, char* b) { return makeRootPath(n, b, "/dtarnwell/"); }
int CCDStorage_MakeSyncDownDirPath(size_t n, char* b) { return makeRootPath(n, b, "/sd/"); }
int CCDStorage_MakeSyncUpDirPath(size_t n, char* b) { return makeRootPath(n, b, "/su/"); }
int CCDStorage_MakePinDirPath(size_t n, char* b) { return makeRootPath(n, b, "/pin/"); }
int CCDStorage_MakeAsyncUploadDirPath(size_t n, char* b) { return makeRootPath(n, b, "/asyn_upload/"); }

int Query_GetFreeDiskSpace(const char* path, ccd::DiskInfo* info) {
    struct statvfs st;
    if (path == nullptr || statvfs(path, &st) != 0) {
        // A null path never reaches statvfs, so errno would be left over from some earlier call;
        // EINVAL stands in for it. The value is saved before logging, which may itself change
        // errno.
        const int err = path == nullptr ? EINVAL : errno;
        LOG_ERROR("statvfs returned %d: %s", err, strerror(err));
        return CCD_ERROR_STATVFS;
    }
    // Both factors are widened before multiplying, as the product can exceed 32 bits where the
    // fields are narrow: 4096 * 2000000 is 8192000000, above the 4294967295 limit.
    const uint64_t totalBytes = static_cast<uint64_t>(st.f_frsize) * static_cast<uint64_t>(st.f_blocks);
    const uint64_t availBytes = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
    // Counts blocks reserved for privileged users too, so it goes to the debug log only; callers
    // get the figure based on f_bavail.
    const uint64_t freeBytes = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bfree);
    info->set_total_size_bytes(totalBytes);
    info->set_free_space_bytes(availBytes);
    info->set_available_inodes(static_cast<uint64_t>(st.f_favail));
    LOG_INFO("size of fs = %u fragments (%llu bytes)", static_cast<unsigned>(st.f_blocks),
             static_cast<unsigned long long>(totalBytes));
    LOG_INFO("free inodes for non-root = %llu", static_cast<unsigned long long>(st.f_favail));
    LOG_INFO("free blocks for non-root = %u (%llu bytes)", static_cast<unsigned>(st.f_bavail),
             static_cast<unsigned long long>(availBytes));
    LOG_DEBUG("file system block size = %lu", static_cast<unsigned long>(st.f_bsize));
    LOG_DEBUG("fragment size = %lu", static_cast<unsigned long>(st.f_frsize));
    LOG_DEBUG("free blocks = %u (%llu bytes)", static_cast<unsigned>(st.f_bfree),
              static_cast<unsigned long long>(freeBytes));
    LOG_DEBUG("inodes = %u", static_cast<unsigned>(st.f_files));
    LOG_DEBUG("free inodes = %u", static_cast<unsigned>(st.f_ffree));
    LOG_DEBUG("file system ID = 0x%lx", static_cast<unsigned long>(st.f_fsid));
    LOG_DEBUG("mount flags = 0x%lx", static_cast<unsigned long>(st.f_flag));
    LOG_DEBUG("maximum filename length = %lu", static_cast<unsigned long>(st.f_namemax));
    return 0;
}
