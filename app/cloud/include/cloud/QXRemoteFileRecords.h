// The records of a remote-file dataset (a linked PC's shared storage, reached through the
// daemon's loopback service under "/rf/"): QXFile, one file, folder or shortcut, and
// QXDrive, one drive of the remote computer. The readers here turn one listing entry
// into a record; the cloud manager sends the requests and owns nothing of what it hands
// out. The readers take outside input (the PC's replies): any JSON value is accepted and
// read as far as it has the expected shape.
//
// Thread safety: none; a record belongs to whoever holds it.
#ifndef ZQE_APP_CLOUD_QXREMOTEFILERECORDS_H
#define ZQE_APP_CLOUD_QXREMOTEFILERECORDS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QXLocalReply.h"  // QX_ERROR_JSON_READ, the code of a reply that is not JSON
#include "dispatch/NSObject.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"

// The local-service client's error record (cloud/QXCCDHICommander.h), which the remote-file
// operations of the manager fill.
struct QXCCDHIError;

// The entry is hidden on the remote device.
constexpr int QX_ERROR_RF_HIDDEN = -108;
// The entry is a shortcut without a target path.
constexpr int QX_ERROR_RF_NO_SHORTCUT_TARGET = -109;
// A required argument is missing or cannot be sent; nothing was sent.
constexpr int QX_ERROR_RF_ARGUMENT = -14001;

// fileType values.
enum QXFileType : int32_t {
    QXFileTypeFile = 0,
    QXFileTypeFolder = 1,
    QXFileTypeFileShortcut = 2,
    QXFileTypeFolderShortcut = 3,
};

class QXFile : public NSObject {
public:
    std::optional<std::string> objectId;    // "<deviceId>/<updatedTime>/<path>"
    std::optional<std::string> entryName;   // "name"
    std::optional<std::string> fileName;    // "displayName", else "name"
    std::optional<int64_t> size;            // bytes; a PC's files pass 4 GiB
    int32_t fileType = QXFileTypeFile;
    std::optional<NSURL> remoteUrl;         // the loopback address of the entry's bytes
    std::optional<NSURL> thumbnailUrl;      // not filled by the remote-file reads
    std::optional<uint64_t> deviceId;       // not filled by the remote-file reads
    std::optional<std::string> deviceName;  // not filled by the remote-file reads
    std::optional<int64_t> createdTime;     // not filled by the remote-file reads
    std::optional<int64_t> updatedTime;     // seconds since 1970
    std::optional<std::string> path;        // inside the dataset
    std::optional<std::string> shortcutTargetPath;
};
using QXFilePtr = std::shared_ptr<QXFile>;

class QXDrive : public NSObject {
public:
    std::optional<std::string> entryName;  // "name", leading blanks skipped
    std::optional<std::string> driveType;  // as the PC reports it, as text
    std::optional<std::string> path;       // "Computer/" + entryName
};
using QXDrivePtr = std::shared_ptr<QXDrive>;

// The loopback address of an entry's bytes: localUrl + QXRemoteFilePath("file", dataset,
// path) ("/rf/file/<dataset>/" and the path as one segment). None without a localUrl.
std::optional<NSURL> QXRemoteFileURL(const std::optional<std::string>& localUrl, uint64_t datasetId,
                                     const std::string& path);

// One folder entry as a QXFile. `folderPath` is the listed folder's (already normalised)
// path; `datasetId` none leaves remoteUrl empty.
QXFilePtr QXRemoteFileFromEntry(const NSValueBox& entry, const std::optional<std::string>& folderPath,
                                uint64_t deviceId, const std::optional<std::string>& localUrl,
                                std::optional<uint64_t> datasetId);

// Rebuilds objectId from deviceId, updatedTime and path.
void QXRemoteFileSetObjectId(QXFile& file, uint64_t deviceId);

// One "Computer" entry as a QXDrive.
QXDrivePtr QXRemoteDriveFromEntry(const NSValueBox& entry);

// A folder path ending in "/" normalised as a file-system path (empty and "." components
// dropped, no trailing "/"); any other path unchanged.
std::string QXRemoteFolderPathNormalised(const std::string& path);

// The request query of a folder listing: index and max taken from a WHERE-style
// condition, then the sort column ("" when there is nothing to ask).
std::string QXRemoteFolderQuery(const std::string* condition, const std::string* sortColumn);

// The integer value of a text's leading decimal number (with its sign), 0 without one;
// saturates at the bounds of int32.
int32_t QXLeadingInt32(const std::string& text);

#endif
