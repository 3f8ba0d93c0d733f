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
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"

namespace {

// The address builders append these paths to the base address, and sessionAddressOfDocumentUrl
// recognises stored addresses by the same constants, so both sides have to keep using one
// definition.
constexpr std::string_view kDownloadPath = "/ops/json/download";
constexpr std::string_view kPreviewPath = "/ops/json/getPreviewImage";

// A device id as a folder name: upper-case hexadecimal without leading zeros.
std::string HexId(uint64_t id) {
    // Sixteen hexadecimal digits and the terminator fit in 24 characters. The id 6699 gives "1A2B"
    // and 0 gives "0"; HexEntryId reads the same form back.
    char text[24];
    snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(id));
    return text;
}

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The service's failure texts: the client's "Error..." forms and the two bare texts.
bool IsErrorReply(std::string_view reply) {
    return StartsWith(reply, "Error") || StartsWith(reply, "vssQueryError") || StartsWith(reply, "Unknown error");
}

// The result code of a failing reply (IsErrorReply).
int ErrorCodeOfReply(std::string_view reply) {
    // The client puts "Error:" before its status text, while the service may send the bare text.
    // Dropping the prefix first lets both forms meet the same tests: status 420 arrives as
    // "Error:vssQueryError" and gives kDocsQueryError, status 504 as "Error:Connection timed out"
    // and falls through to kDocsRequestFailed.
    if (StartsWith(reply, "Error:")) reply.remove_prefix(6);
    if (StartsWith(reply, "vssQueryError")) return QXCCDManager::kDocsQueryError;
    if (StartsWith(reply, "Unknown error")) return QXCCDManager::kDocsUnknownError;
    return QXCCDManager::kDocsRequestFailed;
}

// The text form of a JSON value as the listings read it: a text as it stands, a number in
// decimal, anything else empty.
std::string TextForm(const NSValueBox& v) {
    if (v.isString()) return *v.string();
    if (v.isNumber()) return v.description();
    return std::string();
}

// A leading decimal integer of the value's text form (leading blanks skipped); 0 when it
// holds none. A JSON true reads 1.
int64_t Scanned(const NSValueBox& v) {
    if (v.kind() == NSValueBox::Kind::boolean) return v.boolValue() ? 1 : 0;
    if (v.isNumber()) return v.longLongValue();
    const std::string text = TextForm(v);
    // strtoll reports overflow only through errno and never clears it, so it has to be zeroed
    // before the call. "12abc" reads 12; a number beyond 64 bits reads 0, not the largest value
    // strtoll returns for it.
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : n;
}

// An unsigned 64-bit number with base prefixes ("0x" hexadecimal, "0" octal).
uint64_t UnsignedWithPrefix(const NSValueBox& v) {
    if (v.isNumber()) return v.unsignedLongLongValue();
    const std::string text = TextForm(v);
    errno = 0;
    // Base 0 lets the prefix choose: "0x1F" reads 31, "010" reads 8 and "31" reads 31. As in
    // Scanned, a number that does not fit becomes 0.
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 0);
    return errno == ERANGE ? 0 : n;
}

// The root folder's entry name as a device id: hexadecimal, leading blanks and an
// optional "0x" skipped; 0 without a hexadecimal digit.
uint64_t HexEntryId(const std::string& text) {
    errno = 0;
    // The inverse of HexId: "1A2B" reads 6699, which getRootDirForServiceType compares with the
    // ids of the linked devices. More than 64 bits gives 0.
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 16);
    return errno == ERANGE ? 0 : n;
}

// The last path component after every backslash is read as a slash.
std::string FileNameOf(std::string name) {
    // Backslashes are turned first, so the steps below deal with one separator.
    // "docs\2013\plan.doc" becomes "docs/2013/plan.doc" and ends as "plan.doc"; a trailing slash
    // is dropped, since it would leave an empty last component.
    for (char& c : name)
        if (c == '\\') c = '/';
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    // A name of one character is returned whole, so "/" stays "/" and does not become empty.
    return slash == std::string::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

int FileTypeOf(const std::string& name) {
    // Only the text after the last dot counts: "a.tar.XLS" gives 3, and a name without a dot has
    // an empty extension and gives 0.
    const size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // tolower is undefined for negative values other than EOF, and the bytes of a UTF-8 name can
    // be negative as char, hence the cast to unsigned char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "doc" || ext == "docx") return 1;
    if (ext == "ppt" || ext == "pptx") return 2;
    if (ext == "xls" || ext == "xlsx") return 3;
    return 0;
}

// A field of an older-interface entry: its text, the empty text for null, none when absent.
std::optional<std::string> TextOrEmpty(const NSValueBox& v) {
    if (v.isNull()) return std::string();
    if (v.isNil()) return std::nullopt;
    return TextForm(v);
}

// A field read as a real number; none (logged) for null, 0 when absent.
NSValueBox NumberOrNone(const NSValueBox& v, const char* key) {
    if (v.isNull()) {
        QXPAppLog("%s is NSNull.", key);
        return NSValueBox();
    }
    // The result is a box holding a number, unlike the empty box returned for null, so a reader of
    // the record can still tell the two apart.
    return NSValueBox(v.doubleValue());
}

// The query of an address without its "serviceTicket" and "sessionHandle" pairs.
std::string QueryWithoutSession(const std::string& query) {
    std::string out;
    size_t at = 0;
    // The bound includes the query's size so that the last pair, which no "&" ends, is handled
    // like the others; at then moves past the size and the loop stops.
    // "userId=5&serviceTicket=x&path=%2F" gives "userId=5&path=%2F". Empty pairs are dropped, so
    // "a=1&&b=2" gives "a=1&b=2".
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

// Joins the files of every device in docsDevices, the list that getRootDirForServiceType stores,
// so that lookup has to come first. None is returned for an empty device list and also when no
// folder gave a document.
std::optional<QXDocumentArray> QXCCDManager::readDirectory() {
    const QXDeviceArray roots = docsDevices();
    if (roots.empty()) {
        QXPAppLog("The documents root is empty; the set-up may not have completed.");
        return std::nullopt;
    }
    QXDocumentArray all;
    for (const auto& device : roots) {
        if (!device) continue;
        std::optional<QXDocumentArray> folder =
            readDirectoryWithPath_forDevice("/" + HexId(device->deviceId) + "/files", *device);
        // A folder that could not be read is skipped and the others are kept, so the result may
        // cover only some of the devices.
        if (folder) all.insert(all.end(), folder->begin(), folder->end());
    }
    if (all.empty()) return std::nullopt;
    return all;
}

// Asks the service for one folder and hands the body to parseStringToDocuments_forDevice. The path
// goes in unescaped because the client escapes each parameter value. None means a failed request
// or a null directory; an empty list means a reply without file entries.
std::optional<QXDocumentArray> QXCCDManager::readDirectoryWithPath_forDevice(const std::string& path,
                                                                             const QXDevice& device) {
    NSDictionary parms;
    parms.setObject_forKey(std::to_string(userAccount()->userId.load()), "userId");
    parms.setObject_forKey(std::to_string(docsDatasetId()), "datasetId");
    parms.setObject_forKey(path, "path");
    const std::string reply = opsCommander_->request_withHttpMethod_andParms("/ops/json/readdirectory", "GET", parms);
    QXPAppLog("readdirectory %@: %@", path, reply);
    if (StartsWith(reply, "Error") || reply == "vssQueryError" || reply == "Unknown error") {
        QXPAppLog("Error !! return nil!");
        return std::nullopt;
    }
    return parseStringToDocuments_forDevice(reply, device);
}

// The result has three forms: an empty list when no reply came, with the error record passed on to
// the client for the cause; none when the body is not a JSON object or array; otherwise the
// documents read. The directory version is also stored in the user defaults on the way.
std::optional<QXDocumentArray> QXCCDManager::ListDocs(QXCCDHIError* error) {
    QXDocumentArray list;
    const std::optional<std::string> reply =
        ccdhiCommander_->request_withHttpMethod_andParms_error("/clouddoc/dir/", "GET", nullptr, error);
    if (!reply) return list;
    bool ok = false;
    const NSValueBox json = NSValueBox::JSONObjectWithData(*reply, &ok);
    if (!ok || (!json.dictionary() && !json.array())) return std::nullopt;
    QXPAppLog("ListDocs: %@", json.description());
    // A JSON array passes the test above but has no "fileList", so it ends here with an empty list
    // and the stored version untouched.
    if (!json.dictionary() || !json.dictionary()->contains("fileList")) {
        QXPAppLog("ListDocs is NSNull");
        return list;
    }
    auto& defaults = NSUserDefaults::standardUserDefaults();
    const NSValueBox& dirVersion = json["currentDirVersion"];
    // A reply without a version removes the stored one, so that a value from an earlier listing is
    // not taken for the version of this one.
    if (dirVersion.isNil()) {
        defaults.removeObjectForKey(QXUserDefaultKeyCurrentDirVersion);
    } else {
        defaults.setObject_forKey(dirVersion, QXUserDefaultKeyCurrentDirVersion);
    }
    defaults.synchronize();

    const NSValueBox& fileList = json["fileList"];
    // The version has already been stored by this point, so a reply whose fileList is no array
    // still changes the defaults although it yields no documents.
    if (!fileList.array()) {
        QXPAppLog("ListDocs Error! Fail to parse directory. %@", "fileList is not a list");
        return list;
    }
    const std::string localUrl = ccdhiCommander_->localUrl().value_or("");
    const std::string port = localHttpPort() ? std::to_string(*localHttpPort()) : std::string();
    for (size_t i = 0; i < fileList.count(); ++i) {
        const NSValueBox& e = fileList[i];
        if (!e.dictionary()) {
            QXPAppLog("ListDocs Error! Fail to parse directory. %@", "an entry is not an object");
            // Reading stops at the first malformed entry and the documents before it are returned;
            // the change list below skips such an entry and goes on.
            break;
        }
        // Revision number, size, change time, preview and updating device come from this nested
        // object; name, component id and originating device come from the entry itself.
        const NSValueBox& latest = e["latestRevision"];
        auto doc = std::make_shared<QXDocument>();
        const std::string name = TextForm(e["name"]);
        // Component ids are 64-bit: cut to 32 bits they name another component (or none),
        // and the content address and a delete would miss the file.
        const long long compId = Scanned(e["compId"]);
        const int revision = latest["revision"].intValue();
        doc->entryName = name;
        // Revision 3 of component 42 named "a.txt" gets "R3_42_a.txt". The revision is part of the
        // id, so a new revision of the same file has a different objectId.
        doc->objectId = NSString::stringWithFormat("R%i_%lld_%@", revision, compId, name);
        doc->compId = compId;
        doc->numOfRevisions = static_cast<int>(Scanned(e["numOfRevisions"]));
        doc->deviceId = UnsignedWithPrefix(e["originDevice"]);
        doc->revision = revision;
        doc->size = latest["size"].intValue();
        doc->modifyTime = latest["lastChanged"].doubleValue();
        // previewUri is appended to the service's base address as it stands, without escaping.
        doc->thumbRemoteUrl = NSURL::URLWithString(localUrl + TextForm(latest["previewUri"]));
        // The name is one path of the address: "?" and "#" in it cannot end the path.
        doc->fileRemoteUrl = NSURL::URLWithString("http://127.0.0.1:" + port + "/clouddoc/file/" +
                                                  QXDocument::pathSegmentEscaped(name) + "?compId=" +
                                                  std::to_string(compId) + "&revision=" + std::to_string(revision));
        doc->updateDevice = latest["updateDevice"].unsignedLongLongValue();
        doc->deviceName = getDeviceName(doc->deviceId);
        doc->fileName = FileNameOf(name);
        doc->version = Scanned(e["version"]);
        // One revision means no conflict; two or more mark the document as conflicting.
        doc->isConflict = doc->numOfRevisions.intValue() > 1;
        list.push_back(std::move(doc));
    }
    return list;
}

// Deletes one document per request and returns 0 when all succeeded. The older interface goes on
// after a failure and returns the code of the first one; the newer one stops at the first failure
// and returns the client's error code, leaving the remaining documents undeleted.
int QXCCDManager::deleteFiles(const QXDocumentArray& documents) {
    QXPAppLog("deleteFiles: %lu documents", static_cast<unsigned long>(documents.size()));
    NSDictionary parms;
    parms.setObject_forKey(std::to_string(userAccount()->userId.load()), "userId");
    parms.setObject_forKey(std::to_string(docsDatasetId()), "datasetId");
    // The flag has to be cleared again at the end. The loop therefore leaves by break and never by
    // return, which would leave it set.
    ccdiCommander_->setIsFileDeleting(true);
    int result = 0;
    for (const auto& doc : documents) {
        if (!doc) continue;
        const std::string name = doc->entryName.value_or("");
        if (isOldDocsApi()) {
            // The client escapes every value, so a name holding "&" or "=" stays one value.
            parms.setObject_forKey("/" + HexId(doc->deviceId) + "/files/" + name, "path");
            const std::string reply = opsCommander_->request_withHttpMethod_andParms("/ops/json/delete", "GET", parms);
            QXPAppLog("delete %@: %@", name, reply);
            // The test for 0 keeps the first failure; later ones are only logged.
            if (IsErrorReply(reply) && result == 0) result = ErrorCodeOfReply(reply);
        } else {
            QXCCDHIError error;
            // The name is escaped here as one path segment, and the request goes through the
            // client's call for escaped paths: escaping it again would turn "%20" into "%2520" and
            // name another file.
            const std::string path = "/clouddoc/file/" + QXDocument::pathSegmentEscaped(name) +
                                     "?compId=" + std::to_string(doc->compId.longLongValue());
            const std::optional<std::string> reply =
                ccdhiCommander_->requestEscapedPath_withHttpMethod_error(path, "DELETE", &error);
            QXPAppLog("delete %@: %@", name, reply.value_or("(null)"));
            // Only code 200 counts as success, whatever the body holds. The error record is new
            // for each document, so no code carries over from the one before.
            if (error.code != 200) {
                result = static_cast<int>(error.code);
                break;
            }
        }
    }
    ccdiCommander_->setIsFileDeleting(false);
    return result;
}

// Returns the documents changed since a version, holding only name, component id and deletion
// flag. None means no reply or no JSON; currentVersion is then not written, so the caller's old
// value stays usable for another attempt.
std::optional<QXDocumentArray> QXCCDManager::getDataSetChangeList_currentVersion(const NSValueBox& version,
                                                                                NSValueBox* currentVersion) {
    QXPAppLog("getDataSetChangeList since %@", version.description());
    // The version is read only up to here, before currentVersion is written, so a caller may pass
    // the same box for both. The number 17 gives "?changeSince=17"; a value that is neither text
    // nor number gives an empty one.
    const std::string path = "/ds/datasetchanges/" + std::to_string(docsDatasetId()) +
                             "?changeSince=" + urlEncodedString(TextForm(version));
    const std::optional<std::string> reply =
        ccdhiCommander_->request_withHttpMethod_andParms_error(path, "GET", nullptr, nullptr);
    if (!reply) return std::nullopt;
    bool ok = false;
    const NSValueBox json = NSValueBox::JSONObjectWithData(*reply, &ok);
    if (!ok || (!json.dictionary() && !json.array())) return std::nullopt;
    if (currentVersion) *currentVersion = json["currentVersion"];
    QXDocumentArray list;
    const NSValueBox& changes = json["changeList"];
    // The array test keeps out an object in place of the list, which could have a count but no
    // entries by index.
    for (size_t i = 0; i < changes.count() && changes.array(); ++i) {
        const NSValueBox& e = changes[i];
        if (!e.dictionary()) continue;
        auto doc = std::make_shared<QXDocument>();
        doc->entryName = TextForm(e["name"]);
        doc->compId = Scanned(e["compId"]);
        // deleteTime carries a flag here and not a time: a JSON true is stored as 1, false or an
        // absent field as 0.
        doc->deleteTime = static_cast<int>(Scanned(e["isDeleted"]));
        list.push_back(std::move(doc));
    }
    return list;
}

// Finds the devices that keep documents by listing "/" and stores them for readDirectory. Any
// service type but QXServiceTypeDocs returns 0 without a request and leaves the stored list alone.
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
    const NSValueBox json = NSValueBox::JSONObjectWithData(reply);
    const NSValueBox& directory = json["directory"];
    // A null directory counts as success but returns before setDocsDevices, so the list from an
    // earlier lookup stays in place.
    if (directory.isNull()) {
        QXPAppLog("directory is NSNull");
        return 0;
    }
    // The linked devices are fetched once, so every entry is matched against the same list.
    const QXDeviceArray linked = devices();
    QXDeviceArray roots;
    const NSValueBox& entries = directory["entryList"];
    for (size_t i = 0; i < entries.count() && entries.array(); ++i) {
        const NSValueBox& e = entries[i];
        if (!e.dictionary()) {
            QXPAppLog("Error! Fail to parse root directory. %@", "an entry is not an object");
            break;
        }
        // Root folders are named by device id in hexadecimal: the entry "1A2B" stands for device
        // 6699.
        const uint64_t id = HexEntryId(TextForm(e["entryName"]));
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
    // The new list is built apart and put in place in one call, so the stored list is not seen
    // half filled by this lookup. It also replaces the old list when a malformed entry ended the
    // loop early.
    setDocsDevices(std::move(roots));
    return 0;
}

// Turns a folder reply into records. None is returned for a null directory, an empty list when
// entryList is no array; folders and malformed entries are skipped. Device id and name come from
// the device passed in, not from the reply.
std::optional<QXDocumentArray> QXCCDManager::parseStringToDocuments_forDevice(const std::string& text,
                                                                              const QXDevice& device) {
    QXPAppLog("parseStringToDocuments for device %llu", static_cast<unsigned long long>(device.deviceId));
    const NSValueBox json = NSValueBox::JSONObjectWithData(text);
    const NSValueBox& directory = json["directory"];
    if (directory.isNull()) return std::nullopt;
    const NSValueBox& entries = directory["entryList"];
    QXDocumentArray list;
    if (!entries.array()) return list;
    list.reserve(entries.count());
    // The device's folder name is the same for all entries, so it is formed once and used for both
    // addresses below.
    const std::string hex = HexId(device.deviceId);
    for (size_t i = 0; i < entries.count(); ++i) {
        const NSValueBox& e = entries[i];
        if (!e.dictionary()) continue;
        if (TextForm(e["entryType"]) == "dir") continue;
        auto doc = std::make_shared<QXDocument>();
        doc->deviceId = device.deviceId;
        doc->deviceName = device.deviceName;
        doc->datasetId = TextOrEmpty(e["datasetId"]);
        doc->datasetName = TextOrEmpty(e["datasetName"]);
        doc->entryName = TextOrEmpty(e["entryName"]);
        doc->entryType = TextOrEmpty(e["entryType"]);
        doc->mimeType = TextOrEmpty(e["mimeType"]);
        doc->recordId = TextOrEmpty(e["recordId"]);
        doc->recordLocation = TextOrEmpty(e["recordLocation"]);
        doc->createTime = NumberOrNone(e["createTime"], "createTime");
        doc->modifyTime = NumberOrNone(e["modifyTime"], "modifyTime");
        doc->deleteTime = NumberOrNone(e["deleteTime"], "deleteTime");
        doc->size = NumberOrNone(e["size"], "size");
        doc->createDisplayTime = TextOrEmpty(e["createDisplayTime"]);
        doc->modifyDisplayTime = TextOrEmpty(e["modifyDisplayTime"]);
        doc->deleteDisplayTime = TextOrEmpty(e["deleteDisplayTime"]);
        const std::string entry = doc->entryName.value_or("");
        // For device 6699 and "a.doc" the two addresses carry the paths "/1A2B/files/a.doc" and
        // "/1A2B/thumbs/a.doc". Neither holds the session pair, so they can be stored and logged
        // below.
        doc->fileRemoteUrl = buildDownloadUrlWithPath_andEntry("/" + hex + "/files/", entry);
        doc->thumbRemoteUrl = buildThumbUrlWithPath_andEntry("/" + hex + "/thumbs/", entry);
        // The reply's objectId only decides whether there is one: null gives the empty text,
        // otherwise the id is built from the decimal device id and the name, such as "6699/a.doc".
        doc->objectId = e["objectId"].isNull()
                            ? std::string()
                            : std::to_string(static_cast<unsigned long long>(doc->deviceId)) + "/" + entry;
        doc->fileName = e["fileName"].isNull() ? std::string() : FileNameOf(entry);
        // The type is worked out from the name's extension and not from the reply's value; with a
        // null fileType the record keeps its default.
        if (!e["fileType"].isNull()) doc->fileType = FileTypeOf(entry);
        doc->isConflict = false;
        QXPAppLog("document: %@ (%@)", entry, doc->fileRemoteUrl ? doc->fileRemoteUrl->absoluteString() : "(null)");
        list.push_back(std::move(doc));
    }
    return list;
}

// The address is made without ticket and handle, because they change with the session while the
// record may be kept. sessionAddressOfDocumentUrl adds them when the file is opened.
std::optional<NSURL> QXCCDManager::buildDownloadUrlWithPath_andEntry(const std::string& path,
                                                                     const std::string& entry) {
    QXPAppLog("buildDownloadUrl: %@ %@", path, entry);
    const std::optional<NSURL> base = opsCommander_->infraURL();
    // The account is fetched once, so the user id and the user name in the address come from the
    // same account object.
    const QXCCDAccountPtr account = userAccount();
    return NSURL::URLWithString((base ? base->absoluteString() : std::string()) + std::string(kDownloadPath) +
                                "?userId=" + std::to_string(account->userId.load()) +
                                "&userName=" + urlEncodedString(account->userName.get()) +
                                "&path=" + urlEncodedString(path) + urlEncodedString(entry) +
                                "&datasetId=" + std::to_string(docsDatasetId()));
}

// Built like the download address, but on the preview path and without the user name.
std::optional<NSURL> QXCCDManager::buildThumbUrlWithPath_andEntry(const std::string& path, const std::string& entry) {
    QXPAppLog("buildThumbUrl: %@ %@", path, entry);
    const std::optional<NSURL> base = opsCommander_->infraURL();
    return NSURL::URLWithString((base ? base->absoluteString() : std::string()) + std::string(kPreviewPath) +
                                "?userId=" + std::to_string(userAccount()->userId.load()) +
                                "&path=" + urlEncodedString(path) + urlEncodedString(entry) +
                                "&datasetId=" + std::to_string(docsDatasetId()));
}

// Makes the address to open from a stored one by adding the current session pair. None is returned
// when the session is incomplete or the stored address is not a download or preview address on the
// current base.
std::optional<NSURL> QXCCDManager::sessionAddressOfDocumentUrl(const NSURL& stored) {
    const std::optional<NSURL> base = opsCommander_->infraURL();
    const std::optional<std::string> ticket = opsCommander_->serviceTicket();
    const std::optional<std::string> handle = opsCommander_->sessionHandle();
    // The three values are read one after the other and a sign-out may clear them in between, so
    // each is tested.
    if (!base || !ticket || !handle || ticket->empty() || handle->empty()) return std::nullopt;
    const std::string& text = stored.absoluteString();
    const std::string prefix = base->absoluteString();
    // The ticket and handle are added only to addresses on the current base; a record stored under
    // another base address gives none.
    if (!StartsWith(text, prefix)) return std::nullopt;
    const std::string rest = text.substr(prefix.size());
    if (!StartsWith(rest, kDownloadPath) && !StartsWith(rest, kPreviewPath)) return std::nullopt;
    const size_t q = rest.find('?');
    // Without a "?" q is npos, and substr then takes the whole rest as the path.
    const std::string path = rest.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : QueryWithoutSession(rest.substr(q + 1));
    // Pairs already in the stored query were removed above, so each session value appears once.
    // "?userId=5&path=%2F" becomes "?serviceTicket=T&sessionHandle=H&userId=5&path=%2F". The
    // stored part is already escaped and is copied unchanged; only the two session values are
    // escaped here.
    return NSURL::URLWithString(prefix + path + "?serviceTicket=" + urlEncodedString(*ticket) +
                                "&sessionHandle=" + urlEncodedString(*handle) + (query.empty() ? "" : "&" + query));
}
