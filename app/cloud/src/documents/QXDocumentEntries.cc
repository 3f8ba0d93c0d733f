// The readers of the document services' replies (see QXDocumentEntries.h).
#include "cloud/QXDocumentEntries.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/QXPAppLog.h"
#include "cloud/QXAddresses.h"
#include "foundation/NSString.h"

namespace {

// A device id as a folder name: upper-case hexadecimal without leading zeros.
std::string HexId(uint64_t id) {
    char text[24];
    snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(id));
    return text;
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
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : n;
}

// An unsigned 64-bit number with base prefixes ("0x" hexadecimal, "0" octal).
uint64_t UnsignedWithPrefix(const NSValueBox& v) {
    if (v.isNumber()) return v.unsignedLongLongValue();
    const std::string text = TextForm(v);
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 0);
    return errno == ERANGE ? 0 : n;
}

// The root folder's entry name as a device id: hexadecimal, leading blanks and an
// optional "0x" skipped; 0 without a hexadecimal digit.
uint64_t HexEntryId(const std::string& text) {
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 16);
    return errno == ERANGE ? 0 : n;
}

// The last path component after every backslash is read as a slash.
std::string FileNameOf(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    return slash == std::string::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

int FileTypeOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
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
    return NSValueBox(v.doubleValue());
}

}  // namespace

namespace QXDocumentEntries {

std::string hexFolderName(uint64_t deviceId) { return HexId(deviceId); }

std::optional<QXDocumentArray> folderEntries(const std::string& text, uint64_t deviceId,
                                             const std::optional<std::string>& deviceName,
                                             const AddressBuilder& download, const AddressBuilder& thumb) {
    const NSValueBox json = NSValueBox::JSONObjectWithData(text);
    const NSValueBox& directory = json["directory"];
    if (directory.isNull()) return std::nullopt;
    const NSValueBox& entries = directory["entryList"];
    QXDocumentArray list;
    if (!entries.array()) return list;
    list.reserve(entries.count());
    const std::string hex = HexId(deviceId);
    for (size_t i = 0; i < entries.count(); ++i) {
        const NSValueBox& e = entries[i];
        if (!e.dictionary()) continue;
        if (TextForm(e["entryType"]) == "dir") continue;
        auto doc = std::make_shared<QXDocument>();
        doc->deviceId = deviceId;
        doc->deviceName = deviceName;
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
        if (download) doc->fileRemoteUrl = download("/" + hex + "/files/", entry);
        if (thumb) doc->thumbRemoteUrl = thumb("/" + hex + "/thumbs/", entry);
        doc->objectId = e["objectId"].isNull() ? std::string()
                                               : std::to_string(static_cast<unsigned long long>(deviceId)) + "/" + entry;
        doc->fileName = e["fileName"].isNull() ? std::string() : FileNameOf(entry);
        if (!e["fileType"].isNull()) doc->fileType = FileTypeOf(entry);
        doc->isConflict = false;
        // The addresses carry no session values, so the record may be logged.
        QXPAppLog("document: %@ (%@)", entry, doc->fileRemoteUrl ? doc->fileRemoteUrl->absoluteString() : "(null)");
        list.push_back(std::move(doc));
    }
    return list;
}

std::optional<std::vector<uint64_t>> rootFolderIds(const std::string& text, bool* malformed) {
    if (malformed) *malformed = false;
    const NSValueBox json = NSValueBox::JSONObjectWithData(text);
    const NSValueBox& directory = json["directory"];
    if (directory.isNull()) return std::nullopt;
    std::vector<uint64_t> ids;
    const NSValueBox& entries = directory["entryList"];
    for (size_t i = 0; i < entries.count() && entries.array(); ++i) {
        const NSValueBox& e = entries[i];
        if (!e.dictionary()) {
            if (malformed) *malformed = true;
            break;
        }
        ids.push_back(HexEntryId(TextForm(e["entryName"])));
    }
    return ids;
}

QXDocumentArray directoryEntries(const NSValueBox& fileList, const std::string& localUrl, const std::string& port,
                                 const std::function<std::optional<std::string>(uint64_t)>& deviceNameOf,
                                 bool* malformed) {
    if (malformed) *malformed = !fileList.array();
    QXDocumentArray list;
    for (size_t i = 0; i < fileList.count() && fileList.array(); ++i) {
        const NSValueBox& e = fileList[i];
        if (!e.dictionary()) {
            if (malformed) *malformed = true;
            break;
        }
        const NSValueBox& latest = e["latestRevision"];
        auto doc = std::make_shared<QXDocument>();
        const std::string name = TextForm(e["name"]);
        // Component ids are 64-bit: cut to 32 bits they name another component (or none),
        // and the content address and a delete would miss the file.
        const long long compId = Scanned(e["compId"]);
        const int revision = latest["revision"].intValue();
        doc->entryName = name;
        doc->objectId = NSString::stringWithFormat("R%i_%lld_%@", revision, compId, name);
        doc->compId = compId;
        doc->numOfRevisions = static_cast<int>(Scanned(e["numOfRevisions"]));
        doc->deviceId = UnsignedWithPrefix(e["originDevice"]);
        doc->revision = revision;
        doc->size = latest["size"].intValue();
        doc->modifyTime = latest["lastChanged"].doubleValue();
        // The preview's path from the listing, on the loopback service and nowhere else.
        doc->thumbRemoteUrl = QXAddressUnderBase(localUrl, TextForm(latest["previewUri"]));
        // The name is one segment of the address: nothing in it can end the path or climb.
        doc->fileRemoteUrl = NSURL::URLWithString(
            "http://127.0.0.1:" + port +
            QXDocumentPath("file", name, {{"compId", std::to_string(compId)}, {"revision", std::to_string(revision)}}));
        doc->updateDevice = latest["updateDevice"].unsignedLongLongValue();
        if (deviceNameOf) doc->deviceName = deviceNameOf(doc->deviceId);
        doc->fileName = FileNameOf(name);
        doc->version = Scanned(e["version"]);
        doc->isConflict = doc->numOfRevisions.intValue() > 1;
        list.push_back(std::move(doc));
    }
    return list;
}

QXDocumentArray changeEntries(const NSValueBox& changeList) {
    QXDocumentArray list;
    for (size_t i = 0; i < changeList.count() && changeList.array(); ++i) {
        const NSValueBox& e = changeList[i];
        if (!e.dictionary()) continue;
        auto doc = std::make_shared<QXDocument>();
        doc->entryName = TextForm(e["name"]);
        doc->compId = Scanned(e["compId"]);
        doc->deleteTime = static_cast<int>(Scanned(e["isDeleted"]));
        list.push_back(std::move(doc));
    }
    return list;
}

}  // namespace QXDocumentEntries
