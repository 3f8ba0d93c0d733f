// QXDocumentEntries: the readers of the document services' replies, apart from the cloud
// manager (which sends the requests and keeps the state) so that they can be checked on
// any input alone. Every reader takes what the service sent and never fails on it: a
// value of the wrong kind reads as missing.
//
//   folder listing   (infrastructure service, "/ops/json/readdirectory" of a device folder)
//   root listing     (the same of "/": one folder per device, named by its hexadecimal id)
//   directory        (the daemon's "/clouddoc/dir/": the "fileList" elements)
//   change list      (the daemon's "/ds/datasetchanges/": the "changeList" elements)
//
// Thread safety: plain functions over their arguments.
#ifndef ZQE_APP_CLOUD_QXDOCUMENTENTRIES_H
#define ZQE_APP_CLOUD_QXDOCUMENTENTRIES_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud/QXDocument.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"

namespace QXDocumentEntries {

// The address of a file at the infrastructure service from its folder path and entry name.
using AddressBuilder = std::function<std::optional<NSURL>(const std::string& folder, const std::string& entry)>;

// A device id as a folder name: upper-case hexadecimal without leading zeros.
std::string hexFolderName(uint64_t deviceId);

// A folder listing as records of the device's files (folders left out); none for a
// null "directory"; empty for a text that is no JSON or has no "entryList".
std::optional<QXDocumentArray> folderEntries(const std::string& text, uint64_t deviceId,
                                             const std::optional<std::string>& deviceName,
                                             const AddressBuilder& download, const AddressBuilder& thumb);

// The device ids of a root listing's entries, in order; none for a null "directory";
// empty for a text that is no JSON. *malformed (when given) tells that the list stopped
// at an element that is not an object.
std::optional<std::vector<uint64_t>> rootFolderIds(const std::string& text, bool* malformed = nullptr);

// The records of a "fileList": the content address on 127.0.0.1:`port`, the preview
// address the listing's "previewUri" path after `localUrl` (none when that would leave
// `localUrl`'s host and port: QXAddressUnderBase), the device name by `deviceNameOf`. Stops at an element that
// is not an object (*malformed set when given).
QXDocumentArray directoryEntries(const NSValueBox& fileList, const std::string& localUrl, const std::string& port,
                                 const std::function<std::optional<std::string>(uint64_t)>& deviceNameOf,
                                 bool* malformed = nullptr);

// The change records of a "changeList" (entryName, compId, deleteTime as the deletion
// flag); elements that are not objects are skipped.
QXDocumentArray changeEntries(const NSValueBox& changeList);

}  // namespace QXDocumentEntries

#endif
