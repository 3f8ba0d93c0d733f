// The cloud manager's document listing: the older interface's folders at the
// infrastructure web service (one folder per device that keeps documents, found by the
// root lookup), the newer interface's documents folder at the daemon's loopback service,
// deleting through either, and the documents dataset's change list.
//
// Older-interface content and preview addresses carry the session's ticket and handle
// only when they are about to be opened (sessionAddressOfDocumentUrl): records, the
// document store and the log see them without.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/QXPAppLog.h"
#include "cloud/QXAddresses.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXDocumentEntries.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/NSUserDefaults.h"

namespace {

constexpr std::string_view kDownloadPath = "/ops/json/download";
constexpr std::string_view kPreviewPath = "/ops/json/getPreviewImage";

// substr stops at the end of the text, so a text shorter than the prefix compares as unequal and
// needs no length check.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The service's failure texts: the client's "Error..." forms and the two bare texts.
bool IsErrorReply(std::string_view reply) {
    return StartsWith(reply, "Error") || StartsWith(reply, "vssQueryError") || StartsWith(reply, "Unknown error");
}

// The result code of a failing reply (IsErrorReply).
int ErrorCodeOfReply(std::string_view reply) {
    // The client's "Error:" mark comes off first, so that a wrapped text and a bare one give the
    // same code: "Error:vssQueryError" and "vssQueryError" both become kDocsQueryError. What
    // matches neither known text, such as "Error 500", ends as kDocsRequestFailed.
    if (StartsWith(reply, "Error:")) reply.remove_prefix(6);
    if (StartsWith(reply, "vssQueryError")) return QXCCDManager::kDocsQueryError;
    if (StartsWith(reply, "Unknown error")) return QXCCDManager::kDocsUnknownError;
    return QXCCDManager::kDocsRequestFailed;
}

// The text form of a value: a text as it stands, anything else as printed.
std::string PrintedForm(const NSValueBox& v) { return v.isString() ? *v.string() : v.description(); }

// The query of an address without its "serviceTicket" and "sessionHandle" pairs.
std::string QueryWithoutSession(const std::string& query) {
    // The pairs stay escaped and in their order, and empty ones are dropped:
    // "serviceTicket=a&path=x&&sessionHandle=b" gives "path=x".
    std::string out;
    size_t at = 0;
    // The bound is inclusive because `at` may equal the size, for an empty query or one ending in
    // "&". substr accepts that position and gives an empty pair, and the step past `amp` then ends
    // the loop.
    while (at <= query.size()) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(at, amp - at);
        if (!pair.empty() && !StartsWith(pair, "serviceTicket=") && !StartsWith(pair, "sessionHandle=")) {
            if (!out.empty()) out += '&';
            out += pair;
        }
        at = amp + 1;
    }
    return out;
}

}  // namespace

// Joins the folders of all the devices in docsDevices, which getRootDirForServiceType fills, so
// that lookup has to come first. The result is nullopt both without devices and when no folder
// gave an entry; callers never get an empty list.
std::optional<QXDocumentArray> QXCCDManager::readDirectory() {
    const QXDeviceArray roots = docsDevices();
    if (roots.empty()) {
        QXPAppLog("The documents root is empty; the set-up may not have completed.");
        return std::nullopt;
    }
    QXDocumentArray all;
    for (const auto& device : roots) {
        if (!device) continue;
        // Each device keeps its documents under its id's folder name, in "files". A folder that
        // can't be read is passed over, so one failing device doesn't hide the documents of the
        // others.
        std::optional<QXDocumentArray> folder = readDirectoryWithPath_forDevice(
            "/" + QXDocumentEntries::hexFolderName(device->deviceId) + "/files", *device);
        if (folder) all.insert(all.end(), folder->begin(), folder->end());
    }
    if (all.empty()) return std::nullopt;
    return all;
}

// Reads one folder as text and has it parsed with the device's id and name. The device is the one
// the path was built from; it isn't checked against the path here.
std::optional<QXDocumentArray> QXCCDManager::readDirectoryWithPath_forDevice(const std::string& path,
                                                                             const QXDevice& device) {
    NSDictionary parms;
    parms.setObject_forKey(std::to_string(userAccount()->userId.load()), "userId");
    parms.setObject_forKey(std::to_string(docsDatasetId()), "datasetId");
    parms.setObject_forKey(path, "path");
    const std::string reply = opsCommander_->request_withHttpMethod_andParms("/ops/json/readdirectory", "GET", parms);
    QXPAppLog("readdirectory %@: %@", path, reply);
    // The client reports failure in the reply text itself, so this test has to come before
    // parsing, or an error text would be taken for a folder listing.
    if (StartsWith(reply, "Error") || reply == "vssQueryError" || reply == "Unknown error") {
        QXPAppLog("Error !! return nil!");
        return std::nullopt;
    }
    return parseStringToDocuments_forDevice(reply, device);
}

// The result has three forms: an empty list when there is no reply or no "fileList", nullopt when
// the reply isn't a JSON object or array, and otherwise the entries. A caller that treats the
// empty list as "no documents" should look at `error` as well.
std::optional<QXDocumentArray> QXCCDManager::ListDocs(QXCCDHIError* error) {
    QXDocumentArray list;
    const std::optional<std::string> reply =
        ccdhiCommander_->request_withHttpMethod_andParms_error("/clouddoc/dir/", "GET", nullptr, error);
    if (!reply) return list;
    bool ok = false;
    const NSValueBox json = NSValueBox::JSONObjectWithData(*reply, &ok);
    if (!ok || (!json.dictionary() && !json.array())) return std::nullopt;
    QXPAppLog("ListDocs: %@", json.description());
    // A JSON array passes the check above but has no keys, so it ends here with the empty list,
    // before the stored directory version is touched.
    if (!json.dictionary() || !json.dictionary()->contains("fileList")) {
        QXPAppLog("ListDocs is NSNull");
        return list;
    }
    auto& defaults = NSUserDefaults::standardUserDefaults();
    const NSValueBox& dirVersion = json["currentDirVersion"];
    // The stored version follows the latest listing. When the reply has none, the old value is
    // removed, so a version from an earlier listing isn't left standing beside this one.
    if (dirVersion.isNil()) {
        defaults.removeObjectForKey(QXUserDefaultKeyCurrentDirVersion);
    } else {
        defaults.setObject_forKey(dirVersion, QXUserDefaultKeyCurrentDirVersion);
    }
    defaults.synchronize();

    // An unknown loopback address or port goes on as an empty text; the listing is still built.
    const std::string localUrl = ccdhiCommander_->localUrl().value_or("");
    const std::string port = localHttpPort() ? std::to_string(*localHttpPort()) : std::string();
    bool malformed = false;
    list = QXDocumentEntries::directoryEntries(
        json["fileList"], localUrl, port, [this](uint64_t id) { return getDeviceName(id); }, &malformed);
    // A malformed entry is only logged: the entries that directoryEntries did return still go to
    // the caller.
    if (malformed) QXPAppLog("ListDocs Error! Fail to parse directory. %@", "an entry is not an object");
    return list;
}

// Deletes one document after another and returns 0 or a failure code. The older interface tries
// them all and keeps the first failure; the newer one stops at the first failure and leaves the
// remaining documents alone.
int QXCCDManager::deleteFiles(const QXDocumentArray& documents) {
    QXPAppLog("deleteFiles: %lu documents", static_cast<unsigned long>(documents.size()));
    NSDictionary parms;
    parms.setObject_forKey(std::to_string(userAccount()->userId.load()), "userId");
    parms.setObject_forKey(std::to_string(docsDatasetId()), "datasetId");
    // The flag is raised for the whole loop and lowered after it. The failing branch therefore
    // leaves by `break`: a return from inside the loop would leave the commander marked as
    // deleting.
    ccdiCommander_->setIsFileDeleting(true);
    int result = 0;
    for (const auto& doc : documents) {
        if (!doc) continue;
        const std::string name = doc->entryName.value_or("");
        if (isOldDocsApi()) {
            // The client escapes every value, so a name holding "&" or "=" stays one value.
            parms.setObject_forKey("/" + QXDocumentEntries::hexFolderName(doc->deviceId) + "/files/" + name, "path");
            const std::string reply = opsCommander_->request_withHttpMethod_andParms("/ops/json/delete", "GET", parms);
            QXPAppLog("delete %@: %@", name, reply);
            // Only the first failure is kept. If the second of three documents fails with
            // kDocsQueryError and the third with kDocsRequestFailed, the third is still tried and
            // the result is kDocsQueryError.
            if (IsErrorReply(reply) && result == 0) result = ErrorCodeOfReply(reply);
        } else {
            QXCCDHIError error;
            // The name goes into the address already escaped by QXDocumentPath, hence the request
            // method that takes an escaped path. compId tells the service which component of that
            // name is meant.
            const std::string path =
                QXDocumentPath("file", name, {{"compId", std::to_string(doc->compId.longLongValue())}});
            const std::optional<std::string> reply =
                ccdhiCommander_->requestEscapedPath_withHttpMethod_error(path, "DELETE", &error);
            QXPAppLog("delete %@: %@", name, reply.value_or("(null)"));
            // Success is read from the code in `error`, not from the reply, which is only logged.
            // A code other than 200 becomes the method's result as it is, so it can be a value
            // outside the kDocs constants.
            if (error.code != 200) {
                result = static_cast<int>(error.code);
                break;
            }
        }
    }
    ccdiCommander_->setIsFileDeleting(false);
    return result;
}

// Asks for the changes after `version`, which may be a text or a number. nullopt means that no
// reply came or that it wasn't JSON.
std::optional<QXDocumentArray> QXCCDManager::getDataSetChangeList_currentVersion(const NSValueBox& version,
                                                                                NSValueBox* currentVersion) {
    QXPAppLog("getDataSetChangeList since %@", version.description());
    const std::string path = QXDatasetChangesPath(docsDatasetId(), PrintedForm(version));
    const std::optional<std::string> reply =
        ccdhiCommander_->request_withHttpMethod_andParms_error(path, "GET", nullptr, nullptr);
    if (!reply) return std::nullopt;
    bool ok = false;
    const NSValueBox json = NSValueBox::JSONObjectWithData(*reply, &ok);
    if (!ok || (!json.dictionary() && !json.array())) return std::nullopt;
    // Written only after the reply has been parsed, so a failed request leaves the caller's value
    // as it was and the same version can be asked for again. A null pointer means the caller
    // doesn't want it.
    if (currentVersion) *currentVersion = json["currentVersion"];
    return QXDocumentEntries::changeEntries(json["changeList"]);
}

// Looks up which devices have a folder at the documents root and stores them as docsDevices for
// readDirectory. For a service type other than documents it sends no request, logs the present
// count and returns 0.
int QXCCDManager::getRootDirForServiceType(int serviceType) {
    QXPAppLog("getRootDirForServiceType: %i", serviceType);
    if (serviceType != QXServiceTypeDocs) {
        QXPAppLog("docsDevices: %lu", static_cast<unsigned long>(docsDevices().size()));
        return 0;
    }
    NSDictionary parms;
    parms.setObject_forKey(std::to_string(userAccount()->userId.load()), "userId");
    parms.setObject_forKey(std::to_string(docsDatasetId()), "datasetId");
    parms.setObject_forKey("/", "path");
    const std::string reply = opsCommander_->request_withHttpMethod_andParms("/ops/json/readdirectory", "GET", parms);
    if (reply == "vssQueryError") return kDocsQueryError;
    if (reply == "Unknown error") return kDocsUnknownError;
    QXPAppLog("root directory: %@", reply);
    bool malformed = false;
    const std::optional<std::vector<uint64_t>> ids = QXDocumentEntries::rootFolderIds(reply, &malformed);
    // Without a list of folder ids, docsDevices keeps its earlier content and the result is still
    // 0, so 0 alone doesn't tell a caller that the list was renewed.
    if (!ids) {
        QXPAppLog("directory is NSNull");
        return 0;
    }
    if (malformed) QXPAppLog("Error! Fail to parse root directory. %@", "an entry is not an object");
    const QXDeviceArray linked = devices();
    QXDeviceArray roots;
    for (const uint64_t id : *ids) {
        bool found = false;
        for (const auto& d : linked) {
            if (d && d->deviceId == id) {
                roots.push_back(d);
                found = true;
            }
        }
        if (!found) {
            QXPAppLog("Docs server is not linked: %llu", static_cast<unsigned long long>(id));
            auto removed = std::make_shared<QXDevice>();
            removed->deviceId = id;
            removed->deviceName = NSLocalizedString("Removed Device", "");
            roots.push_back(std::move(removed));
        }
    }
    QXPAppLog("docsDevices: %lu", static_cast<unsigned long>(roots.size()));
    // The new list replaces the old one in a single step, after it is complete.
    setDocsDevices(std::move(roots));
    return 0;
}

// Lends folderEntries the two address builders below as callbacks, so the parsing needs no
// knowledge of the service's address or the account. They capture `this` and are meant for use
// during the call.
std::optional<QXDocumentArray> QXCCDManager::parseStringToDocuments_forDevice(const std::string& text,
                                                                              const QXDevice& device) {
    QXPAppLog("parseStringToDocuments for device %llu", static_cast<unsigned long long>(device.deviceId));
    return QXDocumentEntries::folderEntries(
        text, device.deviceId, device.deviceName,
        [this](const std::string& path, const std::string& entry) { return buildDownloadUrlWithPath_andEntry(path, entry); },
        [this](const std::string& path, const std::string& entry) { return buildThumbUrlWithPath_andEntry(path, entry); });
}

// The address is stored with the document, so it names the user, the path and the dataset but no
// session. `path` and `entry` are joined without a separator; a slash between them has to be part
// of one of the two. Without a service address, the text starts at kDownloadPath.
std::optional<NSURL> QXCCDManager::buildDownloadUrlWithPath_andEntry(const std::string& path,
                                                                     const std::string& entry) {
    QXPAppLog("buildDownloadUrl: %@ %@", path, entry);
    const std::optional<NSURL> base = opsCommander_->infraURL();
    const QXCCDAccountPtr account = userAccount();
    // The folder path and the entry name are escaped apart and written one after the other,
    // which is the escaping of the two together.
    return NSURL::URLWithString((base ? base->absoluteString() : std::string()) + std::string(kDownloadPath) +
                                QXQueryString({{"userId", std::to_string(account->userId.load())},
                                               {"userName", account->userName.get()},
                                               {"path", path + entry},
                                               {"datasetId", std::to_string(docsDatasetId())}}));
}

// Built like the download address, but for the preview path and without the user name.
std::optional<NSURL> QXCCDManager::buildThumbUrlWithPath_andEntry(const std::string& path, const std::string& entry) {
    QXPAppLog("buildThumbUrl: %@ %@", path, entry);
    const std::optional<NSURL> base = opsCommander_->infraURL();
    return NSURL::URLWithString((base ? base->absoluteString() : std::string()) + std::string(kPreviewPath) +
                                QXQueryString({{"userId", std::to_string(userAccount()->userId.load())},
                                               {"path", path + entry},
                                               {"datasetId", std::to_string(docsDatasetId())}}));
}

// Makes the address to open from a stored one. With ticket T and handle H, a stored query
// "?userId=5&path=x" becomes "?serviceTicket=T&sessionHandle=H&userId=5&path=x". nullopt means
// that there is no complete session or that the address isn't one of the two kinds built above.
std::optional<NSURL> QXCCDManager::sessionAddressOfDocumentUrl(const NSURL& stored) {
    const std::optional<NSURL> base = opsCommander_->infraURL();
    const std::optional<std::string> ticket = opsCommander_->serviceTicket();
    const std::optional<std::string> handle = opsCommander_->sessionHandle();
    if (!base || !ticket || !handle || ticket->empty() || handle->empty()) return std::nullopt;
    const std::string& text = stored.absoluteString();
    const std::string prefix = base->absoluteString();
    // The ticket and handle are added only to an address that starts with the present service
    // address and goes on with the download or preview path. An address stored under a different
    // service address is refused too.
    if (!StartsWith(text, prefix)) return std::nullopt;
    const std::string rest = text.substr(prefix.size());
    if (!StartsWith(rest, kDownloadPath) && !StartsWith(rest, kPreviewPath)) return std::nullopt;
    const size_t q = rest.find('?');
    const std::string path = rest.substr(0, q);
    // Session pairs already in the query are taken out, so the new address doesn't carry an old
    // ticket beside the current one.
    const std::string query = q == std::string::npos ? std::string() : QueryWithoutSession(rest.substr(q + 1));
    // QXQueryString supplies the "?", so the stored query is joined with "&", and only if
    // something is left of it.
    return NSURL::URLWithString(prefix + path + QXQueryString({{"serviceTicket", *ticket}, {"sessionHandle", *handle}}) +
                                (query.empty() ? "" : "&" + query));
}
