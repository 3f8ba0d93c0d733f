// The manager's remote-file interface: a linked PC's shared storage through the
// daemon's loopback service ("/rf/dir", "/rf/file", "/rf/filemetadata", "/rf/async"),
// which relays each request to the PC hosting the dataset.
//
// Every path inside the dataset travels as one segment (QXRemoteFilePath: "/" and the dot
// segments "." and ".." escaped too), so no listed name can reach outside its dataset.
#include <exception>
#include <functional>

#include "base/QXPAppLog.h"
#include "cloud/QXAddresses.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXLocalReply.h"
#include "foundation/NSString.h"
#include "foundation/UTF8.h"

namespace {

// None without a device, so a value also proves that the device is not null. The callers rely on
// this when they dereference the device after testing only the dataset.
std::optional<uint64_t> datasetOf(const QXDevicePtr& device) {
    if (!device) return std::nullopt;
    return device->rfDatasetId.get();
}

// The client's record of one exchange, whether or not the caller asked for it: a
// refusal is told from a reply by the code, never by the text.
class Exchange {
public:
    explicit Exchange(QXCCDHIError* callers) : callers_(callers) {}
    // Copying in the destructor covers every way out of the calling method, early returns
    // included. The caller's record therefore changes only when that method ends, and must live
    // until then.
    ~Exchange() {
        if (callers_) *callers_ = record_;
    }
    // A copy would write the caller's record a second time.
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    QXCCDHIError* record() { return &record_; }
    long code() const { return record_.code; }

private:
    // May be null; the exchange is recorded all the same, because the methods below decide by
    // code().
    QXCCDHIError* callers_;
    QXCCDHIError record_;
};

// The reply steps the three listings share, up to the parsed object: the result when
// the listing ends here.
std::optional<int> readListing(const std::optional<std::string>& reply, long code, QXReplyRepair repair,
                               NSValueBox* parsed) {
    // Takes the code along with the text, since a refused request also has a text, its code in
    // decimal. A result other than 0 ends the listing and leaves `parsed` untouched; no value
    // returned means the caller goes on.
    QXLocalReply read = QXReadLocalReply(reply, code, repair);
    if (read.result != 0) return static_cast<int>(read.result);
    *parsed = std::move(read.json);
    return std::nullopt;
}

// What a listing's log lines say when its "fileList" is null, when it is no list, and
// when an entry is no object; each read keeps its own wording.
struct ListingTexts {
    // Used as the whole format string, so it must hold no format specifier.
    const char* isNull;
    const char* notParsed;  // a format with one %@: what is wrong
};

// Hands each entry of the listing's "fileList" to `take`, in order; the walk ends at the
// first entry that is not an object. The number of entries the list holds (0 when it is
// null or no list).
size_t walkFileList(const NSValueBox& parsed, const ListingTexts& texts,
                    const std::function<void(const NSValueBox&)>& take) {
    const NSValueBox& files = parsed["fileList"];
    if (files.isNull()) {
        QXPAppLog(texts.isNull);
        return 0;
    }
    const NSArray* entries = files.array();
    if (!entries) {
        // A listing without "fileList" is taken as empty and not logged; only a value of another
        // kind is.
        if (!files.isNil()) QXPAppLog(texts.notParsed, "not a list");
        return 0;
    }
    for (const NSValueBox& entry : *entries) {
        if (!entry.dictionary()) {
            QXPAppLog(texts.notParsed, "an entry is not an object");
            break;
        }
        take(entry);
    }
    // Counts what the list holds, not what was taken: with 5 entries of which the third is no
    // object, `take` sees 2 and the result is 5.
    return entries->size();
}

// A GET of the fixed top folder `folder` of the dataset (its listing repaired as the
// top folders need), each entry of its "fileList" to `take`: 0, or the listing's error.
int readRemoteTopFolder(QXCCDHICommander& hi, uint64_t datasetId, const char* folder, const char* logName,
                        const ListingTexts& texts, QXCCDHIError* error,
                        const std::function<void(const NSValueBox&)>& take) {
    // Made before the request, so the caller's record is filled whichever return is taken below.
    Exchange exchange(error);
    const auto reply = hi.request_withHttpMethod_andParms_error(
        QXRemoteFilePath("dir", datasetId, folder), "GET", nullptr, exchange.record());
    NSValueBox parsed;
    if (auto done = readListing(reply, exchange.code(), QXReplyRepair::DoubleBackslashes, &parsed)) {
        QXPAppLog("%@ result: %i", logName, *done);
        return *done;
    }
    // The count is not needed here: a null, missing or partly readable list still ends in 0, with
    // the entries before the break already taken.
    walkFileList(parsed, texts, take);
    return 0;
}

// A status-200 reply of one entry or of the root, repaired if it must be; nil when it is
// no JSON even then.
NSValueBox readObject(const std::string& reply, QXReplyRepair repair) {
    // The 200 is fixed because both callers have returned on any other code before they get here.
    QXLocalReply read = QXReadLocalReply(reply, 200, repair);
    return read.result == 0 ? std::move(read.json) : NSValueBox();
}

}  // namespace

std::optional<NSURL> QXCCDManager::getRemoteURL_forDataset(const std::string& path, uint64_t datasetId) {
    return QXRemoteFileURL(ccdhiCommander_->localUrl(), datasetId, path);
}

// The entry is completed with the device's id, its dataset and the current local URL. For the
// listings `path` is the folder that holds the entry; getRemoteFile passes the path of the file
// itself and therefore sets path, object id and address again afterwards.
QXFilePtr QXCCDManager::parseRemoteFilefromJson_withPath_inDevice(const NSValueBox& entry,
                                                                  const std::optional<std::string>& path,
                                                                  const QXDevice& device) {
    return QXRemoteFileFromEntry(entry, path, device.deviceId, ccdhiCommander_->localUrl(), device.rfDatasetId.get());
}

int QXCCDManager::readRemoteFiles_WithPath_fromDevice_error(std::vector<QXFilePtr>* list,
                                                            const std::optional<std::string>& path,
                                                            const QXDevicePtr& device, QXCCDHIError* error) {
    return readRemoteFiles_WithPath_fromDevice_WithSQLCondition_sortByColumn_error(list, path, device, nullptr,
                                                                                   nullptr, error);
}

// Appends to `list` without clearing it, which lets the desktop read below collect two folders in
// one list. On a missing list or dataset it returns before any request, and the caller's error
// record is left as it was.
int QXCCDManager::readRemoteFiles_WithPath_fromDevice_WithSQLCondition_sortByColumn_error(
    std::vector<QXFilePtr>* list, const std::optional<std::string>& path, const QXDevicePtr& device,
    const std::string* condition, const std::string* sortColumn, QXCCDHIError* error) {
    const std::optional<uint64_t> dataset = datasetOf(device);
    QXPAppLog("readRemoteFiles path: %@, device: %@", path.value_or("(null)"),
              device ? device->deviceName : std::string("(null)"));
    if (!list || !dataset) return QX_ERROR_RF_ARGUMENT;
    std::optional<std::string> folder = path;
    // The normalised folder serves both the request and the entries, so the records are built on
    // the same path that was asked for.
    if (folder) folder = QXRemoteFolderPathNormalised(*folder);
    // The target has to be complete and escaped at this point: a GET without parameters is sent by
    // the commander as it stands.
    const std::string target = QXRemoteFolderPath(*dataset, folder) + QXRemoteFolderQuery(condition, sortColumn);

    Exchange exchange(error);
    const auto reply = ccdhiCommander_->request_withHttpMethod_andParms_error(target, "GET", nullptr, exchange.record());
    NSValueBox parsed;
    if (auto done = readListing(reply, exchange.code(), QXReplyRepair::FixIncorrectJSON, &parsed)) {
        QXPAppLog("readRemoteFiles result: %i", *done);
        return *done;
    }
    const NSValueBox& files = parsed["fileList"];
    // Kept apart from the count, because an empty list and no list both give 0 and only a real
    // list gets the closing log line.
    const bool isList = files.array() != nullptr;
    const size_t count = walkFileList(
        parsed, {"readRemoteFiles directory is NSNull", "readRemoteFiles Error! Fail to parse directory. %@"},
        [&](const NSValueBox& entry) { list->push_back(parseRemoteFilefromJson_withPath_inDevice(entry, folder, *device)); });
    if (isList) QXPAppLog("readRemoteFiles result: 0, %lu entries", static_cast<unsigned long>(count));
    return 0;
}

// Reads the public desktop first and the user's own second, both into the same list. Result and
// error record are those of the second read alone, so a failure of the first does not fail the
// call; it only leaves its entries out.
int QXCCDManager::readRemoteFilesFromDesktops_fromDevice_WithSQLCondition_sortByColumn_error(
    std::vector<QXFilePtr>* list, const QXDevicePtr& device, const std::string* condition,
    const std::string* sortColumn, QXCCDHIError* error) {
    readRemoteFiles_WithPath_fromDevice_WithSQLCondition_sortByColumn_error(list, std::string("Public_Desktop"), device,
                                                                            condition, sortColumn, error);
    return readRemoteFiles_WithPath_fromDevice_WithSQLCondition_sortByColumn_error(list, std::string("Desktop"), device,
                                                                                   condition, sortColumn, error);
}

int QXCCDManager::readRemoteLibraries_fromDevice_error(std::vector<QXFilePtr>* list, const QXDevicePtr& device,
                                                       QXCCDHIError* error) {
    const std::optional<uint64_t> dataset = datasetOf(device);
    QXPAppLog("readRemoteLibraries device: %@", device ? device->deviceName : std::string("(null)"));
    if (!list || !dataset) return QX_ERROR_RF_ARGUMENT;
    // Has to name the same folder as the request below, since the records are built with it as
    // their parent.
    const std::optional<std::string> folder = std::string("Libraries");
    return readRemoteTopFolder(
        *ccdhiCommander_, *dataset, "Libraries", "readRemoteLibraries",
        {"readRemoteFiles directory is NSNull", "readRemotLibrary Error! Fail to parse directory. %@"}, error,
        [&](const NSValueBox& entry) { list->push_back(parseRemoteFilefromJson_withPath_inDevice(entry, folder, *device)); });
}

// The drives are the entries of the top folder "Computer". Unlike files they are built from the
// entry alone, without device, path or local URL.
int QXCCDManager::readRemoteDrive_fromDevice_error(std::vector<QXDrivePtr>* list, const QXDevicePtr& device,
                                                   QXCCDHIError* error) {
    const std::optional<uint64_t> dataset = datasetOf(device);
    QXPAppLog("readRemoteDrive device: %@", device ? device->deviceName : std::string("(null)"));
    if (!list || !dataset) return QX_ERROR_RF_ARGUMENT;
    return readRemoteTopFolder(*ccdhiCommander_, *dataset, "Computer", "readRemoteDrive",
                               {"fileList is NSNull", "Error! Fail to parse root directory. %@"}, error,
                               [&](const NSValueBox& entry) { list->push_back(QXRemoteDriveFromEntry(entry)); });
}

// Fetches the metadata of one path. A code other than 200 is returned as the result, an empty
// reply is -1, and the hidden and shortcut cases have results of their own.
int QXCCDManager::getRemoteFile_fromPath_inDevice_error(QXFilePtr* file, const std::optional<std::string>& path,
                                                        const QXDevicePtr& device, QXCCDHIError* error) {
    const std::optional<uint64_t> dataset = datasetOf(device);
    if (!path || !file || !dataset) return QX_ERROR_RF_ARGUMENT;
    Exchange exchange(error);
    const auto reply = ccdhiCommander_->request_withHttpMethod_andParms_error(
        QXRemoteFilePath("filemetadata", *dataset, *path), "GET", nullptr, exchange.record());
    // The code is tested before the text is looked at, because a refusal's text is its code and
    // would otherwise be read as metadata.
    if (exchange.code() != 200) return static_cast<int>(exchange.code());
    if (!reply || reply->empty()) return -1;
    const NSValueBox entry = readObject(*reply, QXReplyRepair::FixIncorrectJSON);
    // Returns before `*file` is set, so the caller's pointer keeps its old value for a hidden
    // entry.
    if (entry["isHidden"].boolValue()) return QX_ERROR_RF_HIDDEN;
    QXFilePtr record = parseRemoteFilefromJson_withPath_inDevice(entry, path, *device);
    *file = record;
    // The record has been handed over by now: for a shortcut without a target the caller gets the
    // error and still has the record to show.
    if ((record->fileType == QXFileTypeFileShortcut || record->fileType == QXFileTypeFolderShortcut) &&
        record->shortcutTargetPath.value_or("").empty())
        return QX_ERROR_RF_NO_SHORTCUT_TARGET;
    // These replace what the parse derived from `path` as a parent folder. The object id is made
    // from the record and the device id, so the path is put in first.
    record->path = *path;
    QXRemoteFileSetObjectId(*record, device->deviceId);
    record->remoteUrl = getRemoteURL_forDataset(*path, *dataset);
    return 0;
}

// Finds the desktop by listing the dataset's root, which the empty path stands for, and looking
// for the entry named "Desktop". Unlike the other reads it requires an error record, and a null
// `file` is -1 instead of the argument error.
int QXCCDManager::getRemoteDesktop_inDevice_error(QXFile* file, const QXDevicePtr& device, QXCCDHIError* error) {
    const std::optional<uint64_t> dataset = datasetOf(device);
    if (!error || !device) return QX_ERROR_RF_ARGUMENT;
    if (!dataset) return QX_ERROR_RF_ARGUMENT;
    if (!file) return -1;
    Exchange exchange(error);
    const auto reply = ccdhiCommander_->request_withHttpMethod_andParms_error(QXRemoteFilePath("dir", *dataset, ""),
                                                                             "GET", nullptr, exchange.record());
    if (exchange.code() != 200) return static_cast<int>(exchange.code());
    if (!reply || reply->empty()) return -1;
    const NSValueBox root = readObject(*reply, QXReplyRepair::DoubleBackslashes);
    // A root that could not be parsed has no array here, so the search is skipped.
    if (const NSArray* entries = root["fileList"].array()) {
        for (const NSValueBox& entry : *entries) {
            if (entry["name"].stringValue() != "Desktop") continue;
            file->entryName = "Desktop";
            // The presence of "displayName" decides, not its value: if it is there but null,
            // "display_name" is not consulted and fileName stays as it was.
            const NSValueBox& display = entry.dictionary() && entry.dictionary()->contains("displayName")
                                            ? entry["displayName"]
                                            : entry["display_name"];
            if (!display.isNil() && !display.isNull()) file->fileName = display.stringValue();
            file->fileType = QXFileTypeFolder;
            file->path = "Desktop";
            QXRemoteFileSetObjectId(*file, device->deviceId);
            file->remoteUrl = getRemoteURL_forDataset("Desktop", *dataset);
            break;
        }
    }
    return file->entryName ? 0 : -1;
}

// Asks the service to upload a local file and returns once the request is accepted. 0 therefore
// does not mean the file has arrived; the id stored in `*requestId` is what the progress and
// cancel calls below take.
int QXCCDManager::uploadRemoteFile_WithFileName_forRequestId_toDevice_atFolder_error(
    const std::string& localPath, const std::optional<std::string>& fileName, int32_t* requestId,
    const QXDevicePtr& device, const std::string& folder, QXCCDHIError* error) {
    const std::optional<uint64_t> dataset = datasetOf(device);
    std::string name;
    if (fileName) {
        name = *fileName;
    } else {
        // Without a given name the file keeps its local one: "/home/a/b.txt" gives "b.txt", and
        // with the folder "Desktop" the target is "Desktop/b.txt".
        const size_t slash = localPath.rfind('/');
        name = slash == std::string::npos ? localPath : localPath.substr(slash + 1);
    }
    const std::string target = folder + "/" + name;
    // The body carries JSON strings, which hold UTF-8 only: another path cannot be named.
    if (!dataset || !UTF8_IsValid(target) || !UTF8_IsValid(localPath)) return QX_ERROR_RF_ARGUMENT;
    // createJSONData writes values as they stand, so the texts are put in as finished JSON
    // literals with their quotes, while the dataset id goes in as a bare number.
    NSDictionary body;
    body.setObject_forKey(NSValueBox(static_cast<unsigned long long>(*dataset)), "datasetId");
    body.setObject_forKey(NSValueBox(std::string("\"upload\"")), "op");
    // dump() adds the quotes and escapes what a JSON string cannot hold plainly: a"b becomes
    // "a\"b". It throws on invalid UTF-8, which is why both paths were checked above.
    body.setObject_forKey(NSValueBox(nlohmann::json(target).dump()), "path");
    body.setObject_forKey(NSValueBox(nlohmann::json(localPath).dump()), "filepath");

    Exchange exchange(error);
    const auto reply = ccdhiCommander_->request_withHttpMethod_andParms_error("/rf/async", "POST", &body,
                                                                             exchange.record());
    if (exchange.code() != 200) {
        // The reply text is then the status or transport code, never an id.
        QXPAppLog("uploadRemoteFile refused: %ld", exchange.code());
        // `*requestId` is not written on a refusal, so the result has to be tested before the id
        // is used.
        return static_cast<int>(exchange.code());
    }
    // A status-200 reply that was not valid UTF-8 arrives as no reply, and the id is then left as
    // it was.
    if (requestId && reply) *requestId = QXLeadingInt32(*reply);
    QXPAppLog("uploadRemoteFile request id: %i", requestId ? *requestId : 0);
    return 0;
}

// Copies the state of one upload into `progress` under the names used on this side: "status"
// becomes "uploadStatus", "xferedSize" becomes "uploadSize" and "totalSize" keeps its name. Other
// keys of the reply are ignored, and entries already in `progress` stay unless the reply replaces
// them.
int QXCCDManager::getAsyncUploadProgress_forRequestId_error(NSDictionary* progress, int32_t requestId,
                                                            QXCCDHIError* error) {
    Exchange exchange(error);
    const auto reply = ccdhiCommander_->request_withHttpMethod_andParms_error(
        "/rf/async/" + std::to_string(requestId), "GET", nullptr, exchange.record());
    if (exchange.code() != 200) {
        QXPAppLog("Fail to getAsyncUploadProgress. error code: %i", static_cast<int>(exchange.code()));
        return static_cast<int>(exchange.code());
    }
    if (!reply) return 0;
    bool ok = false;
    const NSValueBox parsed = NSValueBox::JSONObjectWithData(*reply, &ok);
    // Checked before `progress` is, so a caller that passes null still learns of an unreadable
    // reply.
    if (!ok || !parsed.dictionary()) return static_cast<int>(QX_ERROR_JSON_READ);
    if (!progress) return 0;
    for (const auto& [key, value] : *parsed.dictionary()) {
        if (key == "status")
            progress->setObject_forKey(value, "uploadStatus");
        else if (key == "totalSize")
            progress->setObject_forKey(value, "totalSize");
        else if (key == "xferedSize")
            progress->setObject_forKey(value, "uploadSize");
    }
    QXPAppLog("upload progress: %@", NSValueBox(*progress).description());
    return 0;
}

// Needs no Exchange, as the result is taken from the text: the number at its start, or 0 without a
// reply. A refusal's text is its code, so a 404 comes back as 404.
int QXCCDManager::cancelAsyncUpload_error(int32_t requestId, QXCCDHIError* error) {
    const auto reply = ccdhiCommander_->request_withHttpMethod_andParms_error(
        "/rf/async/" + std::to_string(requestId), "DELETE", nullptr, error);
    return reply ? QXLeadingInt32(*reply) : 0;
}

int QXCCDManager::createRemoteDirectory_toDevice_error(const std::string& path, const QXDevicePtr& device,
                                                       QXCCDHIError* error) {
    const std::optional<uint64_t> dataset = datasetOf(device);
    if (!dataset) return QX_ERROR_RF_ARGUMENT;
    Exchange exchange(error);
    // The reply text is dropped because only the code matters. A PUT without parameters is sent
    // unescaped by the commander, which fits the path that QXRemoteFilePath has already escaped.
    ccdhiCommander_->request_withHttpMethod_andParms_error(QXRemoteFilePath("dir", *dataset, path), "PUT", nullptr,
                                                           exchange.record());
    return exchange.code() == 200 ? 0 : static_cast<int>(exchange.code());
}

int QXCCDManager::deleteRemoteFile_toDevice_error(const std::string& path, const QXDevicePtr& device,
                                                  QXCCDHIError* error) {
    const std::optional<uint64_t> dataset = datasetOf(device);
    if (!dataset) return QX_ERROR_RF_ARGUMENT;
    Exchange exchange(error);
    // Goes through the escaped-path call because the general one escapes the path of a DELETE
    // itself, and this path is escaped already. The cancel call above can use the general one, its
    // path being plain digits and letters.
    ccdhiCommander_->requestEscapedPath_withHttpMethod_error(QXRemoteFilePath("file", *dataset, path), "DELETE",
                                                             exchange.record());
    return exchange.code() == 200 ? 0 : static_cast<int>(exchange.code());
}
