// Small utilities every daemon module uses on top of the platform layer: path strings,
// directory chains, whole-file reads, writes and moves, recursive deletion, 16-digit hex
// ids, starting a thread with the daemon's stack policy and base64 into a new buffer.
//
// None of them keeps state: all are safe to call from any number of threads at once.
// Results are 0 (or a byte count where said) on success, or a negative code: the
// utilities' own UTIL_ERR_* (ccd_error.h) or a platform code (vpl_error.h).
#ifndef ZQE_FILE_UTILS_H
#define ZQE_FILE_UTILS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "ccd_error.h"
#include "vpl_th.h"

// ---------------------------------------------------------------------------------------
// Path strings. "/" is the only separator these produce.

// A copy in which every "/" or "\" becomes "/", each run of separators becomes one "/",
// and trailing "/" are removed ("/" alone gives ""; "\a\\b//" gives "/a/b").
std::string Util_CleanPath(const std::string& path);

// Remove every trailing "/" from `path` itself.
void Util_TrimTrailingSlashesInPlace(std::string& path);
// A copy of `path` without trailing "/".
std::string Util_TrimTrailingSlashes(const std::string& path);
// Assigns `path` without trailing "/" to `out` (`out` may be `path` itself).
void Util_TrimTrailingSlashesTo(const std::string& path, std::string& out);

// Remove every leading "/" from `path` itself.
void Util_TrimLeadingSlashesInPlace(std::string& path);
// A copy without trailing and then leading "/".
std::string Util_TrimSlashes(const std::string& path);
// Assigns `path` without trailing and leading "/" to `out` (`out` may be `path`).
void Util_TrimSlashesTo(const std::string& path, std::string& out);

// Joins with exactly one "/": `relative` loses its leading and trailing "/", `base` its
// trailing "/"; an empty relative part gives the base, an empty base the relative part.
// ("a/", "/b/") gives "a/b"; ("a", "/") gives "a". `out` may be `base` or `relative`.
void Util_AppendToPath(const std::string& base, const std::string& relative, std::string& out);

// The text before the last "/" without its trailing "/"; "" when there is no "/".
// A trailing "/" of the input is not removed first: "a/b/" gives "a/b".
std::string Util_GetParentPath(const std::string& path);

// The text after the last "/" (the whole path when there is none); "" when the path is
// empty or ends in "/".
std::string Util_GetFileName(const std::string& path);

// ---------------------------------------------------------------------------------------
// Directories and files

// Creates every missing directory on the way to `path` with mode 0755, and `path` itself
// when `createLast` is true (false: only the parents, for a file about to be written).
// Existing directories count as created; a leading "/" is never created by itself.
// Returns 0, UTIL_ERR_INVALID for a null path, UTIL_ERR_NO_MEM, or the first failing
// VPLDir_Create code (logged at the error level when `logErrors`). Directories already
// made stay on failure.
int Util_CreatePathEx(const char* path, bool createLast, bool logErrors);
// Util_CreatePathEx(path, true, true).
int Util_CreateDir(const char* path);
// Util_CreatePathEx(path, false, true): only the parents of `path`.
int Util_CreateParentDir(const char* path);

// Reads the whole file at `path` into a new heap buffer of the file's size plus
// `extraBytes` spare bytes, which are left unwritten (a caller that wants a text puts
// its own NUL there). On success returns the file's size and hands the buffer to the
// caller in *bufOut, to be released with free(). On failure *bufOut is null (nothing to
// free) and the result is UTIL_ERR_INVALID (null argument), VPL_ERR_NOENT (missing, an
// info line), another VPLFS_Stat code, UTIL_ERR_TOO_BIG (2 GiB or more, or size plus
// spare beyond a signed 32-bit count), UTIL_ERR_NO_MEM, UTIL_ERR_FOPEN or UTIL_ERR_FREAD.
int Util_ReadFile(const char* path, void** bufOut, unsigned int extraBytes);

// Replaces the content of the file at `path` with `len` bytes of `data` (null data is
// allowed only with len 0, which leaves an empty file), creating missing parent
// directories. The bytes go to a temporary file beside the target (mode 0600, a short
// name of its own, so targets of any name length work: VPLFile_CreateTempBeside), which is
// synced and then renamed over the target: a crash leaves either the old content or the
// new one, never a truncated file. Returns 0, UTIL_ERR_INVALID (null path, or null data
// with len > 0), UTIL_ERR_FOPEN (temporary file not created), UTIL_ERR_FWRITE (fewer
// bytes written), or the platform code of a failed sync or rename. On failure the target
// is unchanged and the temporary file removed.
int Util_WriteFile(const char* path, const void* data, size_t len);

// Moves the finished file `src` to `dst`, creating missing parent directories and
// replacing a file already there: renamed, or where a rename cannot (another file
// system) copied the way Util_WriteFile writes (a synced temporary file beside `dst`
// renamed over it) and `src` then deleted; the rename into `dst`'s folder is synced.
// `dst` holds its old content or all of `src`, never part of it. Returns 0,
// UTIL_ERR_INVALID (null path), or the error of the failed copy (the open of `src`,
// UTIL_ERR_NO_MEM, UTIL_ERR_FOPEN, UTIL_ERR_FREAD, UTIL_ERR_FWRITE, a failed sync or
// rename). On failure `dst` is unchanged, `src` kept and no temporary file left.
int Util_MoveFile(const char* src, const char* dst);

// Deletes the file or the whole directory tree at `path`. Symbolic links are removed as
// links, also `path` itself when it is one (with or without a trailing "/"); their
// targets are never touched. The tree is walked through open directory descriptors, so
// a folder swapped for a link during the walk is not entered either. A path that does not exist
// counts as success (warning only); any other failure to read its status is returned.
// Files and directories that cannot be removed are logged and kept together with the
// directories above them; everything else goes. Returns 0, the status code, or the code
// of the last failed removal or directory listing (a tree that could not be walked is
// not reported as removed). `tempDeleteDir` names a holding directory for files that
// cannot be deleted at once; on this platform every file is deleted directly and it is
// only passed on.
int Util_rmRecursive(const std::string& path, const std::string& tempDeleteDir);
// The same call under the name other modules know.
inline int Util_rm_dash_rf(const std::string& path, const std::string& tempDeleteDir) {
    return Util_rmRecursive(path, tempDeleteDir);
}

// Deletes one file or link (VPLFile_Delete); 0 or its code. `tempDeleteDir` is not used
// on this platform.
int Util_rmFileOpenHandleSafe(const std::string& path, const std::string& tempDeleteDir);

// Deletes the plain files directly in the folder `dir` whose names `ours` accepts and
// that are not in `keep` (names within `dir`): the files that a process ended
// between a record's removal and its file's (or a file's creation and its record) left
// behind. Sub-folders, links, other kinds of entry and names `ours` refuses are left
// alone, and nothing outside `dir` is touched. A missing folder deletes nothing. Returns
// the number of files deleted, or the code of a folder that cannot be listed.
int Util_RemoveUnkeptFiles(const std::string& dir, const std::function<bool(const std::string&)>& ours,
                           const std::set<std::string>& keep);

// ---------------------------------------------------------------------------------------
// Other utilities

// The value of a text of exactly 16 hexadecimal digits (0-9, a-f, A-F), as device and
// user ids are written ("%016llx"); 0 for null or any other text.
uint64_t Util_ParseHexU64(const char* text);

// Starts a thread running fn(arg) with a stack of `stackSize` plus 32 KiB (the platform
// raises any stack to at least VPLTHREAD_STACKSIZE_MIN, 256 KiB). A joinable thread is
// stored in *handle when a handle is given and must then be joined
// (VPLDetachableThread_Join); with `joinable` false the thread starts detached and the
// handle stays empty. Returns 0, or the failing attribute or creation code (logged).
int Util_SpawnThread(VPLThread_fn_t fn, void* arg, size_t stackSize, bool joinable,
                     VPLDetachableThreadHandle__t* handle);

// Base64 of `srcLen` bytes at `src` in a new heap text (VPL_EncodeBase64: line feeds
// after every 76 characters when `addNewlines`, "-" and "_" for "+" and "/" when
// `urlSafe`). On success returns 0, stores the NUL-terminated text in *out (release
// with free()) and its length without the NUL in *outLen when outLen is not null.
// UTIL_ERR_INVALID when `out` is null; UTIL_ERR_NO_MEM when the text cannot be
// allocated (*out null, *outLen 0).
int Util_EncodeBase64(const void* src, size_t srcLen, char** out, size_t* outLen,
                      bool addNewlines, bool urlSafe);

#endif
