#include "file_utils.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_string.h"

namespace {

constexpr int kDirMode = 0755;
constexpr int kFileMode = 0600;
constexpr uint64_t kMaxReadSize = uint64_t{1} << 31;

using FreeDeleter = VPLFreeDeleter;

// Closes a file handle when the scope ends.
class FileCloser {
public:
    explicit FileCloser(VPLFile_handle_t h) : h_(h) {}
    ~FileCloser() { close(); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    int close() {
        int rc = VPL_OK;
        if (VPLFile_IsValidHandle(h_)) {
            rc = VPLFile_Close(h_);
            h_ = VPLFILE_INVALID_HANDLE;
        }
        return rc;
    }

private:
    VPLFile_handle_t h_;
};

int createDir(const char* path) {
    const int rc = VPLDir_Create(path, kDirMode);
    return rc == VPL_ERR_EXIST ? VPL_OK : rc;
}

// Moves the whole of `len` bytes with `op` (VPLFile_Read or VPLFile_Write), retrying
// short transfers and interruptions; false when the file ends early or `op` fails.
template <typename Buffer, typename Op>
bool transferAll(VPLFile_handle_t h, Buffer* buf, size_t len, Op op) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = op(h, buf + done, len - done);
        if (n == VPL_ERR_INTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes the rename of a file into `dir` durable. Best effort: some file systems refuse
// to sync a directory, and the file's own content is already on storage.
void syncDirectory(const std::string& dir) {
    const VPLFile_handle_t h = VPLFile_Open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (VPLFile_IsValidHandle(h)) {
        VPLFile_Sync(h);
        VPLFile_Close(h);
    }
}

// Creates a new temporary file beside `path` under a short name of its own, so that a
// target whose name is near the length limit can still be written.
VPLFile_handle_t createTempBeside(const std::string& path, std::string* tempPath) {
    std::string buffer(path.size() + 32, '\0');
    const VPLFile_handle_t h = VPLFile_CreateTempBeside(path.c_str(), kFileMode, buffer.data(), buffer.size());
    *tempPath = VPLFile_IsValidHandle(h) ? buffer.c_str() : path;
    return h;
}

// Makes the rename of a file to `path` durable (best effort, as syncDirectory).
void syncParentOf(const std::string& path) {
    std::string parent = Util_GetParentPath(path);
    if (parent.empty() && !path.empty() && path[0] == '/') {
        parent = "/";
    }
    syncDirectory(parent);
}

// Replaces the file at `path` (missing parents made) with what `fill` writes to a new
// temporary file beside it, which is synced and renamed over `path`: a crash or failure
// leaves the old content or the new one, never part of it. `fill(handle, tempPath)`
// returns 0 or its error. On failure the temporary file is removed.
template <typename Fill>
int replaceFile(const char* path, Fill fill) {
    Util_CreatePathEx(path, false, true);
    const std::string target(path);
    std::string tempPath;
    const VPLFile_handle_t h = createTempBeside(target, &tempPath);
    if (!VPLFile_IsValidHandle(h)) {
        LOG_ERROR("Failed to open file %s", tempPath.c_str());
        return UTIL_ERR_FOPEN;
    }
    FileCloser closer(h);
    int rc = fill(h, tempPath);
    if (rc != VPL_OK) {
        // fill logged it.
    } else if ((rc = VPLFile_Sync(h)) != VPL_OK) {
        LOG_ERROR("Sync of %s failed: %d", tempPath.c_str(), rc);
    } else if ((rc = closer.close()) != VPL_OK) {
        LOG_ERROR("Close of %s failed: %d", tempPath.c_str(), rc);
    } else if ((rc = VPLFile_Rename(tempPath.c_str(), path)) != VPL_OK) {
        LOG_ERROR("Rename of %s to %s failed: %d", tempPath.c_str(), path, rc);
    }
    if (rc != VPL_OK) {
        closer.close();
        VPLFile_Delete(tempPath.c_str());
        return rc;
    }
    syncParentOf(target);
    return VPL_OK;
}

constexpr size_t kCopyBlock = 64 * 1024;

// Copies the file at `src` over `dst` the way replaceFile writes: all of it or nothing.
int copyFile(const char* src, const char* dst) {
    const VPLFile_handle_t in = VPLFile_Open(src, O_RDONLY, 0);
    if (!VPLFile_IsValidHandle(in)) {
        LOG_ERROR("Failed to open %s for read: %d", src, in);
        return in;
    }
    FileCloser inCloser(in);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyBlock]);
    if (!buf) {
        return UTIL_ERR_NO_MEM;
    }
    return replaceFile(dst, [&](VPLFile_handle_t out, const std::string& tempPath) {
        for (;;) {
            const ssize_t n = VPLFile_Read(in, buf.get(), kCopyBlock);
            if (n == VPL_ERR_INTR) {
                continue;
            }
            if (n < 0) {
                LOG_ERROR("Failed to read from %s: %d", src, static_cast<int>(n));
                return UTIL_ERR_FREAD;
            }
            if (n == 0) {
                return VPL_OK;
            }
            if (!transferAll(out, buf.get(), static_cast<size_t>(n), VPLFile_Write)) {
                LOG_ERROR("Failed to write to %s", tempPath.c_str());
                return UTIL_ERR_FWRITE;
            }
        }
    });
}

}  // namespace

int Util_CreatePathEx(const char* path, bool createLast, bool logErrors) {
    if (logErrors) {
        LOG_DEBUG("%s", __func__);
    }
    if (path == nullptr) {
        return UTIL_ERR_INVALID;
    }
    std::string copy;
    try {
        copy = path;
    } catch (const std::bad_alloc&) {
        return UTIL_ERR_NO_MEM;
    }
    for (size_t i = 1; i < copy.size(); ++i) {
        if (copy[i] != '/') {
            continue;
        }
        copy[i] = '\0';
        const int rc = createDir(copy.c_str());
        copy[i] = '/';
        if (rc != VPL_OK) {
            if (logErrors) {
                LOG_ERROR("VPLDir_Create(%.*s) failed while creating \"%s\": %d", static_cast<int>(i), path, path,
                          rc);
            }
            return rc;
        }
    }
    if (createLast) {
        const int rc = createDir(path);
        if (rc != VPL_OK && logErrors) {
            LOG_ERROR("VPLDir_Create(%s) failed: %d", path, rc);
        }
        return rc;
    }
    return VPL_OK;
}

int Util_CreateDir(const char* path) { return Util_CreatePathEx(path, true, true); }

int Util_CreateParentDir(const char* path) { return Util_CreatePathEx(path, false, true); }

int Util_ReadFile(const char* path, void** bufOut, unsigned int extraBytes) {
    LOG_DEBUG("%s", __func__);
    if (path == nullptr || bufOut == nullptr) {
        return UTIL_ERR_INVALID;
    }
    *bufOut = nullptr;

    VPLFS_stat_t st;
    int rc = VPLFS_Stat(path, &st);
    if (rc == VPL_ERR_NOENT) {
        LOG_INFO("VPLFS_Stat: %s doesn't exist", path);
        return rc;
    }
    if (rc != VPL_OK) {
        LOG_ERROR("VPLFS_Stat %s failed: %d", path, rc);
        return rc;
    }
    if (st.size >= kMaxReadSize || st.size + extraBytes > static_cast<uint64_t>(INT_MAX)) {
        return UTIL_ERR_TOO_BIG;
    }
    const size_t size = static_cast<size_t>(st.size);
    // malloc(0) may give null; a buffer of at least one byte keeps "null means failure".
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(std::malloc(size + extraBytes > 0 ? size + extraBytes : 1)));
    if (!buf) {
        return UTIL_ERR_NO_MEM;
    }
    const VPLFile_handle_t h = VPLFile_Open(path, O_RDONLY, 0);
    if (!VPLFile_IsValidHandle(h)) {
        LOG_ERROR("Failed to open file %s", path);
        return UTIL_ERR_FOPEN;
    }
    FileCloser closer(h);
    if (!transferAll(h, buf.get(), size, VPLFile_Read)) {
        LOG_ERROR("Failed to read from %s", path);
        return UTIL_ERR_FREAD;
    }
    *bufOut = buf.release();
    return static_cast<int>(size);
}

int Util_WriteFile(const char* path, const void* data, size_t len) {
    LOG_DEBUG("%s", __func__);
    if (path == nullptr || (data == nullptr && len > 0)) {
        return UTIL_ERR_INVALID;
    }
    return replaceFile(path, [&](VPLFile_handle_t h, const std::string& tempPath) {
        if (!transferAll(h, static_cast<const char*>(data), len, VPLFile_Write)) {
            LOG_ERROR("fwrite %s failed", tempPath.c_str());
            return UTIL_ERR_FWRITE;
        }
        return VPL_OK;
    });
}

int Util_MoveFile(const char* src, const char* dst) {
    if (src == nullptr || dst == nullptr) {
        return UTIL_ERR_INVALID;
    }
    Util_CreatePathEx(dst, false, true);
    int rc = VPLFile_Rename(src, dst);
    if (rc == VPL_OK) {
        syncParentOf(dst);
        return VPL_OK;
    }
    // Another file system, most often: the bytes are copied, and the source goes only
    // once the whole copy is in place.
    LOG_WARN("Rename of %s to %s failed: %d; copying", src, dst, rc);
    rc = copyFile(src, dst);
    if (rc != VPL_OK) {
        LOG_ERROR("Copy of %s to %s failed: %d", src, dst, rc);
        return rc;
    }
    const int removed = VPLFile_Delete(src);
    if (removed != VPL_OK) {
        LOG_WARN("Copied %s to %s but could not remove it: %d", src, dst, removed);
    }
    return VPL_OK;
}
