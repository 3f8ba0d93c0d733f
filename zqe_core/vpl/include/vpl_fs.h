// Files and directories of the platform layer. Each operation is one system call (two
// for the status of a symbolic link) without retry: an interrupted or short read or write
// is returned to the caller as it is. Paths are NUL-terminated UTF-8 texts passed to the
// system unchanged. Every failure is returned as VPLError_XlatErrno(errno); no operation
// changes its outputs beyond what is stated when it fails. All functions are thread-safe
// (a single listing or handle must not be used by two threads at once).
#ifndef ZQE_VPL_FS_H
#define ZQE_VPL_FS_H

#include <dirent.h>
#include <fcntl.h>      // open flags (O_RDONLY, O_CREAT, ...), passed unchanged
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>     // SEEK_SET/SEEK_CUR/SEEK_END, F_OK/R_OK/W_OK/X_OK

#include "vpl_time.h"

// A file handle is the system's file descriptor: valid when 0 or larger.
typedef int VPLFile_handle_t;
#define VPLFILE_INVALID_HANDLE (-1)
typedef int64_t VPLFile_offset_t;

// Entry types of VPLFS_stat_t and VPLFS_dirent_t.
#define VPLFS_TYPE_FILE 0
#define VPLFS_TYPE_DIR 1
#define VPLFS_TYPE_OTHER 2  // symbolic link, device, pipe, socket, unknown

// File status.
typedef struct {
    uint64_t size;         // bytes (of a symbolic link's target when it can be read)
    int type;              // VPLFS_TYPE_*
    time_t atime;          // seconds since 1970
    time_t mtime;
    time_t ctime;
    VPLTime_t vpl_atime;   // the whole seconds above x 1,000,000
    VPLTime_t vpl_mtime;
    VPLTime_t vpl_ctime;
    bool isHidden;         // this platform marks no entry hidden: always false
    bool isSymLink;
} VPLFS_stat_t;

// An open directory listing; empty (`dir` null) when closed.
typedef struct {
    DIR* dir;
} VPLFS_dir__t;

#define VPLFS_DIRENT_NAME_SIZE 256
// One directory entry: the name is cut to 255 bytes and NUL-terminated.
typedef struct {
    int type;  // VPLFS_TYPE_*, from the directory entry itself
    char filename[VPLFS_DIRENT_NAME_SIZE];
} VPLFS_dirent_t;

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// Files

// open(path, flags, mode): the new handle, or an error (VPL_ERR_NOENT for a missing file
// opened without O_CREAT). The caller closes it with VPLFile_Close.
VPLFile_handle_t VPLFile_Open(const char* path, int flags, int mode);

// Creates a new, empty file for writing (O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, `mode`
// reduced by the umask) under a short name of its own in the folder of `path` (the text
// before its last "/", the current folder when there is none): "." followed by "tmp-" and
// 12 random letters and digits. The name stays short whatever the length of `path`'s
// own name, so the file can be written and then renamed over `path` even when that
// name is near the system's limit. On success returns the handle and stores the new
// file's path, NUL-terminated, in `tempPath`; the caller closes the handle and renames or
// deletes the file. VPL_ERR_INVALID for a null argument or when `tempPathSize` is too
// small for the new path (the folder with its "/", 17 bytes of name and the NUL); else the
// error of the open (VPL_ERR_NOENT for a missing folder). Thread-safe.
VPLFile_handle_t VPLFile_CreateTempBeside(const char* path, int mode, char* tempPath, size_t tempPathSize);

// 1 when the handle is 0 or larger, else 0.
int VPLFile_IsValidHandle(VPLFile_handle_t h);

// Bytes read (0 at the end of the file), or an error.
ssize_t VPLFile_Read(VPLFile_handle_t h, void* buffer, size_t bufsize);

// Bytes written, or an error.
ssize_t VPLFile_Write(VPLFile_handle_t h, const void* buffer, size_t bufsize);

// Bytes written at `offset` without moving the file position, or an error.
ssize_t VPLFile_WriteAt(VPLFile_handle_t h, const void* buffer, size_t bufsize,
                        VPLFile_offset_t offset);

// The new position (seeking past the end succeeds), or the error as a negative value.
// `whence` is SEEK_SET, SEEK_CUR or SEEK_END.
VPLFile_offset_t VPLFile_Seek(VPLFile_handle_t h, VPLFile_offset_t offset, int whence);

// Sets the file's length; 0 or an error.
int VPLFile_Truncate(VPLFile_handle_t h, VPLFile_offset_t length);

// Flushes the file's data to storage; 0 or an error.
int VPLFile_Sync(VPLFile_handle_t h);

// 0 or an error. The handle is released in any case except VPL_ERR_BADF.
int VPLFile_Close(VPLFile_handle_t h);

// 0 when the path exists with the asked access (F_OK, R_OK, W_OK, X_OK), else the error
// (VPL_ERR_NOENT missing, VPL_ERR_ACCESS denied).
int VPLFile_CheckAccess(const char* path, int mode);

// Removes a file or link; 0, VPL_ERR_NOENT when missing, or another error.
int VPLFile_Delete(const char* path);

// Renames; an existing target is replaced in one step. 0 or an error.
int VPLFile_Rename(const char* from, const char* to);

// Sets the access and the modification time to `time` / 1,000,000 whole seconds (the
// symbolic link's target when the path is a link). 0 or an error.
int VPLFile_SetTime(const char* path, VPLTime_t time);

// ---------------------------------------------------------------------------------------
// Status

// The status of the path itself (a final symbolic link is not followed: type
// VPLFS_TYPE_OTHER, times of the link); for a link `isSymLink` is set and, when its
// target can be read, the size is the target's. 0, VPL_ERR_NOENT when missing,
// VPL_ERR_INVALID for a null status pointer, or another error.
int VPLFS_Stat(const char* path, VPLFS_stat_t* buf);

// The status of an open file, filled the same way. VPL_ERR_INVALID for a negative
// handle or a null status pointer.
int VPLFS_FStat(VPLFile_handle_t h, VPLFS_stat_t* buf);

// ---------------------------------------------------------------------------------------
// Directories

// Creates one directory with `mode` (parents are not created). 0, VPL_ERR_EXIST when it
// exists, VPL_ERR_NOENT when the parent is missing, or another error.
int VPLDir_Create(const char* path, int mode);

// Removes one empty directory. 0, VPL_ERR_NOTEMPTY when not empty, or another error.
int VPLDir_Delete(const char* path);

// Creates one directory with mode 0777 reduced by the process's umask.
int VPLFS_Mkdir(const char* path);

// Removes one empty directory. VPL_ERR_INVALID for null or the path "." exactly (the
// file system is not touched); other paths ("./" too) are tried.
int VPLFS_Rmdir(const char* path);

// Opens a listing. On failure the listing is set empty and the error returned
// (VPL_ERR_NOENT missing, VPL_ERR_NOTDIR not a directory). VPL_ERR_INVALID for a null
// listing pointer. Close it with VPLFS_Closedir.
int VPLFS_Opendir(const char* path, VPLFS_dir__t* dir);

// The next entry, "." and ".." included, in the system's order; its type comes from the
// entry itself (no status read; types the file system does not record give
// VPLFS_TYPE_OTHER). VPL_ERR_MAX after the last entry (and on every later call);
// VPL_ERR_BADF for an empty listing; VPL_ERR_INVALID for null pointers; a failing read
// returns its error.
int VPLFS_Readdir(VPLFS_dir__t* dir, VPLFS_dirent_t* entry);

// Closes the listing and sets it empty. VPL_ERR_INVALID for null, VPL_ERR_BADF when
// already empty; on a failing close the error is returned and the listing stays.
int VPLFS_Closedir(VPLFS_dir__t* dir);

#ifdef __cplusplus
}
#endif

#endif
