/*
 * Wraps the POSIX file and directory calls so that failures come back as VPL codes instead of -1
 * and errno. Handles, byte counts and offsets share their return value with the error codes, so
 * callers tell them apart by the sign. Nothing is retried: an interrupted call returns
 * VPL_ERR_INTR. A directory is read by VPLFS_Opendir, then VPLFS_Readdir until it returns
 * VPL_ERR_MAX, then VPLFS_Closedir.
 */
#include "vpl_fs.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vpl_error.h"
#include "vpl_internal.h"
#include "vpl_random.h"

using vpl_internal::kUsPerSec;

namespace {

// The process umask still takes bits away from this.
constexpr int kMkdirMode = 0777;

// Must run directly after the failing call, before another call can change errno.
int lastError()
{
    return VPLError_XlatErrno(errno);
}

// Symbolic links, devices, pipes and sockets all count as VPLFS_TYPE_OTHER.
int typeOfMode(mode_t mode)
{
    if (S_ISREG(mode)) {
        return VPLFS_TYPE_FILE;
    }
    if (S_ISDIR(mode)) {
        return VPLFS_TYPE_DIR;
    }
    return VPLFS_TYPE_OTHER;
}

// Fills everything except `isSymLink`, which each caller sets itself. The vpl_ times are scaled
// from whole seconds, so the sub-second part of a file time is not carried over.
void fillStat(const struct stat& st, VPLFS_stat_t* out)
{
    out->size = (uint64_t)st.st_size;
    out->type = typeOfMode(st.st_mode);
    out->atime = st.st_atime;
    out->mtime = st.st_mtime;
    out->ctime = st.st_ctime;
    out->vpl_atime = (VPLTime_t)st.st_atime * kUsPerSec;
    out->vpl_mtime = (VPLTime_t)st.st_mtime * kUsPerSec;
    out->vpl_ctime = (VPLTime_t)st.st_ctime * kUsPerSec;
    out->isHidden = false;
}

}  // namespace

extern "C" VPLFile_handle_t VPLFile_Open(const char* path, int flags, int mode)
{
    int fd = open(path, flags, (mode_t)mode);
    return fd >= 0 ? fd : lastError();
}

// Creates a new file with a random name in the directory of `path`, so a later VPLFile_Rename onto
// `path` need not cross file systems. Returns the open handle, with the name in `tempPath`;
// closing and removing or renaming the file is up to the caller.
extern "C" VPLFile_handle_t VPLFile_CreateTempBeside(const char* path, int mode, char* tempPath, size_t tempPathSize)
{
    if (path == nullptr || tempPath == nullptr) {
        return VPL_ERR_INVALID;
    }
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr size_t kRandomChars = 12;
    constexpr int kAttempts = 16;
    const char* slash = strrchr(path, '/');
    const size_t dirLen = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;  // with the "/"
    const char prefix[] = ".tmp-";
    // For "/a/b.txt": 3 for "/a/", 5 for the prefix, 12 random characters and the NUL, 21 in all.
    // A path without a slash needs 18 and names a file in the current directory.
    const size_t needed = dirLen + sizeof prefix - 1 + kRandomChars + 1;
    if (tempPathSize < needed) {
        return VPL_ERR_INVALID;
    }
    // Starts as VPL_ERR_EXIST so that the first pass runs. Only a name collision repeats the loop;
    // a handle or another error ends it, and 16 collisions in a row return VPL_ERR_EXIST.
    int rc = VPL_ERR_EXIST;
    for (int attempt = 0; attempt < kAttempts && rc == VPL_ERR_EXIST; attempt++) {
        unsigned char random[kRandomChars];
        if (VPL_GetRandomBytes(random, sizeof random) != VPL_OK) {
            return VPL_ERR_FAIL;
        }
        memcpy(tempPath, path, dirLen);
        memcpy(tempPath + dirLen, prefix, sizeof prefix - 1);
        char* name = tempPath + dirLen + sizeof prefix - 1;
        for (size_t i = 0; i < kRandomChars; i++) {
            name[i] = kAlphabet[random[i] % (sizeof kAlphabet - 1)];
        }
        name[kRandomChars] = '\0';
        // O_EXCL makes the check and the creation one step: an existing file or symbolic link of
        // that name is a collision and is never opened.
        int fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)mode);
        rc = fd >= 0 ? fd : lastError();
    }
    return rc;
}

extern "C" int VPLFile_IsValidHandle(VPLFile_handle_t h)
{
    return h >= 0 ? 1 : 0;
}

// May return fewer bytes than asked for; 0 for a non-empty buffer means the end of the file.
extern "C" ssize_t VPLFile_Read(VPLFile_handle_t h, void* buffer, size_t bufsize)
{
    ssize_t n = read(h, buffer, bufsize);
    return n >= 0 ? n : lastError();
}

// May write only part of the buffer, so the caller has to go on with the rest.
extern "C" ssize_t VPLFile_Write(VPLFile_handle_t h, const void* buffer, size_t bufsize)
{
    ssize_t n = write(h, buffer, bufsize);
    return n >= 0 ? n : lastError();
}

// Leaves the handle's own file position unchanged, unlike a seek followed by a write.
extern "C" ssize_t VPLFile_WriteAt(VPLFile_handle_t h, const void* buffer, size_t bufsize,
                                   VPLFile_offset_t offset)
{
    ssize_t n = pwrite(h, buffer, bufsize, (off_t)offset);
    return n >= 0 ? n : lastError();
}

extern "C" VPLFile_offset_t VPLFile_Seek(VPLFile_handle_t h, VPLFile_offset_t offset, int whence)
{
    off_t pos = lseek(h, (off_t)offset, whence);
    return pos >= 0 ? (VPLFile_offset_t)pos : (VPLFile_offset_t)lastError();
}

extern "C" int VPLFile_Truncate(VPLFile_handle_t h, VPLFile_offset_t length)
{
    return ftruncate(h, (off_t)length) == 0 ? VPL_OK : lastError();
}

extern "C" int VPLFile_Sync(VPLFile_handle_t h)
{
    return fsync(h) == 0 ? VPL_OK : lastError();
}

// Linux releases the descriptor even when close reports an I/O error, so a failed close must not
// be repeated: the number may already belong to another file.
extern "C" int VPLFile_Close(VPLFile_handle_t h)
{
    return close(h) == 0 ? VPL_OK : lastError();
}

extern "C" int VPLFile_CheckAccess(const char* path, int mode)
{
    return access(path, mode) == 0 ? VPL_OK : lastError();
}

extern "C" int VPLFile_Delete(const char* path)
{
    return unlink(path) == 0 ? VPL_OK : lastError();
}

// Replaces an existing `to` atomically. Across file systems it fails with VPL_ERR_XDEV and copies
// nothing.
extern "C" int VPLFile_Rename(const char* from, const char* to)
{
    return rename(from, to) == 0 ? VPL_OK : lastError();
}

// Sets the access and modification times alike, cut to whole seconds: 1500000 microseconds becomes
// 1 second.
extern "C" int VPLFile_SetTime(const char* path, VPLTime_t time)
{
    struct timeval times[2];
    times[0].tv_sec = (time_t)(time / kUsPerSec);
    times[0].tv_usec = 0;
    times[1] = times[0];
    return utimes(path, times) == 0 ? VPL_OK : lastError();
}

// Describes a symbolic link itself, with type VPLFS_TYPE_OTHER and its own times, but reports the
// size of its target. A dangling link keeps its own size and still returns VPL_OK.
extern "C" int VPLFS_Stat(const char* path, VPLFS_stat_t* buf)
{
    if (buf == nullptr) {
        return VPL_ERR_INVALID;
    }
    buf->isSymLink = false;
    struct stat st;
    if (lstat(path, &st) != 0) {
        return lastError();
    }
    fillStat(st, buf);
    if (S_ISLNK(st.st_mode)) {
        buf->isSymLink = true;
        struct stat target;
        if (stat(path, &target) == 0) {
            buf->size = (uint64_t)target.st_size;
        }
    }
    return VPL_OK;
}

extern "C" int VPLFS_FStat(VPLFile_handle_t h, VPLFS_stat_t* buf)
{
    if (h < 0 || buf == nullptr) {
        return VPL_ERR_INVALID;
    }
    struct stat st;
    if (fstat(h, &st) != 0) {
        return lastError();
    }
    fillStat(st, buf);
    buf->isSymLink = false;
    return VPL_OK;
}

extern "C" int VPLDir_Create(const char* path, int mode)
{
    return mkdir(path, (mode_t)mode) == 0 ? VPL_OK : lastError();
}

extern "C" int VPLDir_Delete(const char* path)
{
    return rmdir(path) == 0 ? VPL_OK : lastError();
}

extern "C" int VPLFS_Mkdir(const char* path)
{
    return VPLDir_Create(path, kMkdirMode);
}

extern "C" int VPLFS_Rmdir(const char* path)
{
    if (path == nullptr || strcmp(path, ".") == 0) {
        return VPL_ERR_INVALID;
    }
    return VPLDir_Delete(path);
}

extern "C" int VPLFS_Opendir(const char* path, VPLFS_dir__t* dir)
{
    if (dir == nullptr) {
        return VPL_ERR_INVALID;
    }
    // A failed open stores null here, so later reads and closes of `dir` return VPL_ERR_BADF.
    dir->dir = opendir(path);
    return dir->dir != nullptr ? VPL_OK : lastError();
}

// Returns one entry per call, "." and ".." included where the file system lists them.
extern "C" int VPLFS_Readdir(VPLFS_dir__t* dir, VPLFS_dirent_t* entry)
{
    if (dir == nullptr || entry == nullptr) {
        return VPL_ERR_INVALID;
    }
    if (dir->dir == nullptr) {
        return VPL_ERR_BADF;
    }
    // readdir reports the end and a failure alike with null; errno tells them apart.
    errno = 0;
    struct dirent* de = readdir(dir->dir);
    if (de == nullptr) {
        return errno == 0 ? VPL_ERR_MAX : lastError();
    }
    // The type comes from the directory entry without a stat, so links, and entries whose type the
    // file system does not report, become VPLFS_TYPE_OTHER.
    switch (de->d_type) {
    case DT_DIR:
        entry->type = VPLFS_TYPE_DIR;
        break;
    case DT_REG:
        entry->type = VPLFS_TYPE_FILE;
        break;
    default:
        entry->type = VPLFS_TYPE_OTHER;
        break;
    }
    strncpy(entry->filename, de->d_name, sizeof entry->filename - 1);
    // strncpy adds no NUL when it cuts a long name, so the end is set by hand.
    entry->filename[sizeof entry->filename - 1] = '\0';
    return VPL_OK;
}

extern "C" int VPLFS_Closedir(VPLFS_dir__t* dir)
{
    if (dir == nullptr) {
        return VPL_ERR_INVALID;
    }
    if (dir->dir == nullptr) {
        return VPL_ERR_BADF;
    }
    if (closedir(dir->dir) != 0) {
        return lastError();
    }
    // Cleared so that a second close returns VPL_ERR_BADF instead of touching the freed stream.
    dir->dir = nullptr;
    return VPL_OK;
}
