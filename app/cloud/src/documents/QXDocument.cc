/*
 * Reads the JSON reply of a revision listing and appends one QXDocument per revision to the
 * caller's list. What the whole reply shares, such as the name and the revision count, is read
 * once; each element of "revisionList" then adds its own fields, and the addresses are built on
 * the RevisionSource. Records are appended as they are read, so an element that throws ends the
 * walk while the earlier records stay in the list and the result is 0.
 */
#include "cloud/QXDocument.h"

#include <exception>

#include "base/QXPAppLog.h"
#include "cloud/QXAddresses.h"
#include "foundation/NSString.h"

namespace {

// The last path component of an entry name whose backslashes are read as slashes.
std::string fileNameOf(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // "docs\a\" has become "docs/a" by now, so the text behind the last slash is "a"; a name
    // without a slash is returned whole.
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Also thrown when "revisionList" itself is no array; being a std::exception, it reaches the same
// handler as other standard exceptions from the element loop.
struct ElementNotObject : std::exception {
    const char* what() const noexcept override { return "an element of revisionList is no object"; }
};

}  // namespace

int QXDocument::appendRevisionsFromReply(const std::optional<std::string>& reply, const QXDocument& doc,
                                         const RevisionSource& source, std::vector<std::shared_ptr<QXDocument>>& list) {
    if (!reply) return 0;
    bool ok = false;
    const NSValueBox top = NSValueBox::JSONObjectWithData(*reply, &ok);
    // A decimal status or transport code parses as a JSON number: only an object is a reply.
    const NSDictionary* meta = ok ? top.dictionary() : nullptr;
    if (!meta) return -1;
    const NSValueBox& revisionList = meta->objectForKey("revisionList");
    // A null list is a failure, -1, while a list missing from the object just means no revisions,
    // 0.
    if (revisionList.isNull()) {
        QXPAppLog("get metadata is NSNull");
        return -1;
    }
    if (revisionList.isNil()) return 0;
    const NSValueBox& nameBox = meta->objectForKey("name");
    const std::optional<std::string> name =
        nameBox.isString() ? std::optional<std::string>(nameBox.stringValue()) : std::nullopt;
    const NSValueBox& numOfRevisions = meta->objectForKey("numOfRevisions");
    try {
        const NSArray* elements = revisionList.array();
        if (!elements) throw ElementNotObject();
        for (const NSValueBox& element : *elements) {
            const NSDictionary* e = element.dictionary();
            if (!e) throw ElementNotObject();
            const int revision = e->objectForKey("revision").intValue();
            const int32_t size = e->objectForKey("size").intValue();
            const double lastChanged = e->objectForKey("lastChanged").doubleValue();
            const uint64_t updateDevice = e->objectForKey("updateDevice").unsignedLongLongValue();
            const std::string previewUri = e->objectForKey("previewUri").stringValue();

            auto record = std::make_shared<QXDocument>();
            record->entryName = name;
            // Revision 3 of "a.txt" gives "R3_a.txt". A name that is no text gives "R3_(null)"
            // here, but an empty name in the file address below.
            record->objectId = NSString::stringWithFormat("R%i_%@", revision, name.value_or("(null)"));
            record->compId = doc.compId;
            record->numOfRevisions = numOfRevisions;
            record->deviceId = updateDevice;
            record->revision = revision;
            record->size = size;
            record->modifyTime = lastChanged;
            // The preview's path from the reply, on the loopback service and nowhere else.
            record->thumbRemoteUrl = QXAddressUnderBase(source.localUrl, previewUri);
            record->fileRemoteUrl = NSURL::URLWithString(
                "http://127.0.0.1:" + source.localHttpPort +
                QXDocumentPath("file", name.value_or(""), {{"compId", source.compId}, {"revision", std::to_string(revision)}}));
            record->updateDevice = updateDevice;
            if (source.deviceName) record->deviceName = source.deviceName(updateDevice);
            record->fileName = fileNameOf(doc.entryName.value_or(""));
            // The count stated by the reply decides, not the number of elements read: 1 is no
            // conflict, 2 is one.
            record->isConflict = numOfRevisions.longLongValue() > 1;
            list.push_back(std::move(record));
        }
    } catch (const std::exception& e) {
        QXPAppLog("readConflictDocs Error! Fail to parse directory. %@", std::string(e.what()));
    }
    return 0;
}

