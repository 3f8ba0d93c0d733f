// The daemon's storage layout: one storage root, "<app-data path>/cc", and one builder per
// file or folder under it. Every daemon module takes its paths from these builders; the
// builders only format, the module that uses a path creates its folders and files.
//
// Builders write the path into the caller's buffer of `bufSize` bytes, cut to fit and
// always NUL-terminated (nothing is written when bufSize is 0), and return the length of
// the whole path, as snprintf does; a result >= bufSize means the path was cut. A user id
// appears as 16 lower-case hexadecimal digits.
//
// Thread safety: CCDStorage_Init runs on the start path before any daemon thread; the
// builders and CCDStorage_GetRoot may then be called from any thread.
#ifndef ZQE_CCD_STORAGE_HPP
#define ZQE_CCD_STORAGE_HPP

#include <cstddef>
#include <cstdint>

#include "ccd_types.pb.h"
#include "ccdi_rpc.pb.h"

// The root before CCDStorage_Init.
#define CCD_STORAGE_ROOT_UNSET "/ccd_root_not_initialized/"

// Sets the root to `appDataPath` + "/cc", cleaned (backslashes become "/", runs of "/"
// collapse, trailing "/" go) after being cut to 899 characters. A null path breaks the
// caller's contract: "storageRoot = NULL" is logged at critical level and the process
// stops.
void CCDStorage_Init(const char* appDataPath);

// The root; valid until the next CCDStorage_Init.
const char* CCDStorage_GetRoot();

int CCDStorage_MakeUsersDirPath(size_t bufSize, char* buf);                           // cache/users
int CCDStorage_MakeUserDirPath(size_t bufSize, char* buf, uint64_t userId);           // cache/users/<id>
int CCDStorage_MakeUserDataPath(size_t bufSize, char* buf, uint64_t userId);          // .../userdata.bin
int CCDStorage_MakeUserDataTempPath(size_t bufSize, char* buf, uint64_t userId);      // .../userdata.temp
int CCDStorage_MakeHttpThumbTempPath(size_t bufSize, char* buf, uint64_t userId);     // .../httpthumb.temp
int CCDStorage_MakeUserMmDirPath(size_t bufSize, char* buf, uint64_t userId);         // .../mm
int CCDStorage_MakeMediaMetadataUpDirPath(size_t bufSize, char* buf, uint64_t userId);  // .../mediaMetadataUp
int CCDStorage_MakeNotesDirPath(size_t bufSize, char* buf, uint64_t userId);          // .../notes
int CCDStorage_MakePhotrailDirPath(size_t bufSize, char* buf, uint64_t userId);       // .../photrail
int CCDStorage_MakeMainStatePath(size_t bufSize, char* buf);                          // cache/main.bin
int CCDStorage_MakeMainStateTempPath(size_t bufSize, char* buf);                      // cache/main.temp
int CCDStorage_MakeToDeleteDirPath(size_t bufSize, char* buf);                        // to_delete/
int CCDStorage_MakeDevCredClearPath(size_t bufSize, char* buf);                       // device/dev_cred_clear
int CCDStorage_MakeDevCredSecretPath(size_t bufSize, char* buf);                      // device/dev_cred_secret
int CCDStorage_MakeDeviceIdPath(size_t bufSize, char* buf);                           // device/deviceId
int CCDStorage_MakeRenewTokenPath(size_t bufSize, char* buf);                         // device/renewToken
int CCDStorage_MakeRenewalTokenPath(size_t bufSize, char* buf);                       // device/renewal_token
int CCDStorage_MakeUpdateDirPath(size_t bufSize, char* buf);                          // update/
int CCDStorage_MakeTarnwellDirPath(size_t bufSize, char* buf);                        // dtarnwell/
int CCDStorage_MakeSyncDownDirPath(size_t bufSize, char* buf);                        // sd/
int CCDStorage_MakeSyncUpDirPath(size_t bufSize, char* buf);                          // su/
int CCDStorage_MakePinDirPath(size_t bufSize, char* buf);                             // pin/
int CCDStorage_MakeAsyncUploadDirPath(size_t bufSize, char* buf);                     // asyn_upload/

// Fills *info with the size, the bytes free to a non-privileged user and the free inodes
// of the file system holding `path` (64-bit products), logging the file system's figures.
// Returns 0, or CCD_ERROR_STATVFS ("statvfs returned %d: %s" logged) with *info untouched
// when the file system cannot be examined. Thread-safe.
int Query_GetFreeDiskSpace(const char* path, ccd::DiskInfo* info);

#endif
