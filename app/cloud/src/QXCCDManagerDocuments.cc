// The cloud manager's operations on one cloud document through the daemon's loopback
// "/clouddoc/" handler: its revisions, a move, a delete.
#include <cctype>
#include <cstdlib>
#include <exception>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXDocument.h"
#include "foundation/NSString.h"

namespace {

// A number of a document as it goes into an address: decimal digits for a number, the
// text escaped as a query value otherwise; nullopt when there is none.
std::optional<std::string> addressNumber(const NSValueBox& value) {
    // Booleans and integers become plain digits, so true goes into the address as 1. A real is
    // converted to an integer first, which keeps a decimal point or exponent out. Text comes back
    // already escaped as a query value, so callers append the result as it is and must not escape
    // it again.
    switch (value.kind()) {
        case NSValueBox::Kind::boolean:
        case NSValueBox::Kind::integer: return std::to_string(value.longLongValue());
        case NSValueBox::Kind::unsignedInteger: return std::to_string(value.unsignedLongLongValue());
        case NSValueBox::Kind::real: return std::to_string(value.longLongValue());
        case NSValueBox::Kind::string: return QXDocument::queryValueEscaped(value.stringValue());
        default: return std::nullopt;
    }
}

// The leading decimal integer of `text`, with an optional sign; 0 without one.
int leadingInteger(const std::optional<std::string>& text) {
    // A missing reply counts as 0, the same as text that does not begin with a number.
    if (!text) return 0;
    const char* p = text->c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // The sign is skipped only to check that a digit follows it. strtol then starts at p, so the
    // sign still counts: " -12 busy" gives -12, while "-x" gives 0.
    const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return 0;
    return static_cast<int>(std::strtol(p, nullptr, 10));
}

// The last path component of an entry name whose backslashes are read as slashes.
std::string fileNameOf(std::string name) {
    // "docs\a\b.txt" becomes "docs/a/b.txt" and yields "b.txt"; "docs/a/" loses its last slash and
    // yields "a". The size check keeps a lone "/" from being emptied, and that name yields the
    // empty text.
    for (char& c : name)
        if (c == '\\') c = '/';
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Thrown by readConflictDocs_forDoc both when revisionList is no array and when an element is no
// object, and caught in the same method. It ends the parsing early, and its text only reaches the
// log.
struct ElementNotObject : std::exception {
    const char* what() const noexcept override { return "an element of revisionList is no object"; }
};

}  // namespace

// Appends one record for each revision to list and leaves the entries already there alone. The
// result is -1 without a compId, for a reply that is no JSON object and for a null revisionList.
// It is 0 otherwise, also when there is no reply or the revision list cannot be fully read, so 0
// does not mean that records were added.
int QXCCDManager::readConflictDocs_forDoc(std::vector<std::shared_ptr<QXDocument>>& list, const QXDocument& doc) {
    const std::string entryName = doc.entryName.value_or("");
    const std::optional<std::string> compId = addressNumber(doc.compId);
    QXPAppLog("entryName: %@, compId: %@", entryName, compId.value_or("(null)"));
    if (!compId) return -1;  // the handler refuses a request without one
    // Slashes in the entry name stay, as they separate its folders, while "?" is escaped so that
    // it cannot start the query early. "a b/c?.txt" with compId 7 gives
    // "/clouddoc/filemetadata/a%20b/c%3F.txt?compId=7".
    const std::string path =
        "/clouddoc/filemetadata/" + QXDocument::pathSegmentEscaped(entryName) + "?compId=" + *compId;
    const std::optional<std::string> reply = ccdhiCommander_->requestEscapedPath_withHttpMethod_error(path, "GET", nullptr);
    QXPAppLog("reply: %@", reply.value_or("(null)"));
    if (!reply) return 0;
    bool ok = false;
    const NSValueBox top = NSValueBox::JSONObjectWithData(*reply, &ok);
    // A decimal status or transport code parses as a JSON number: only an object is a reply.
    const NSDictionary* meta = ok ? top.dictionary() : nullptr;
    if (!meta) return -1;
    const NSValueBox& revisionList = meta->objectForKey("revisionList");
    // A null revisionList is an error, while an absent one, tested below, means there is nothing
    // to add.
    if (revisionList.isNull()) {
        QXPAppLog("get metadata is NSNull");
        return -1;
    }
    if (revisionList.isNil()) return 0;
    const NSValueBox& nameBox = meta->objectForKey("name");
    // A name that is no text stays unset: the records then have no entryName, and their objectId
    // carries "(null)" in its place.
    const std::optional<std::string> name =
        nameBox.isString() ? std::optional<std::string>(nameBox.stringValue()) : std::nullopt;
    const NSValueBox& numOfRevisions = meta->objectForKey("numOfRevisions");
    const std::optional<int> port = localHttpPort();
    const std::string portText = port ? std::to_string(*port) : "(null)";
    const std::string localUrl = ccdhiCommander_->localUrl().value_or("");
    // One bad element stops the loop. Records pushed before it stay in list, and the method still
    // returns 0.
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
            // The revision number keeps the ids of one document's revisions apart: revision 3 of
            // "docs/a.txt" becomes "R3_docs/a.txt".
            record->objectId = NSString::stringWithFormat("R%i_%@", revision, name.value_or("(null)"));
            // compId and numOfRevisions belong to the document, not to one revision, so every
            // record from this reply carries the same pair.
            record->compId = doc.compId;
            record->numOfRevisions = numOfRevisions;
            record->deviceId = updateDevice;
            record->revision = revision;
            record->size = size;
            record->modifyTime = lastChanged;
            // previewUri is appended directly to the local address, with no separator added and no
            // escaping.
            record->thumbRemoteUrl = NSURL::URLWithString(localUrl + previewUri);
            // The address names this one revision, so each record downloads its own content.
            // compId was escaped by addressNumber and goes in unchanged.
            record->fileRemoteUrl = NSURL::URLWithString(
                "http://127.0.0.1:" + portText + "/clouddoc/file/" + QXDocument::pathSegmentEscaped(name.value_or("")) +
                "?compId=" + *compId + "&revision=" + std::to_string(revision));
            record->updateDevice = updateDevice;
            record->deviceName = getDeviceName(updateDevice);
            // Taken from the requested document, not from the name in the reply, so it is filled
            // even when the reply has no usable name.
            record->fileName = fileNameOf(entryName);
            // The reply's total decides, not the length of the array: a count of 1 marks no record
            // as a conflict, a count of 2 marks them all.
            record->isConflict = numOfRevisions.longLongValue() > 1;
            list.push_back(std::move(record));
        }
    } catch (const std::exception& e) {
        QXPAppLog("readConflictDocs Error! Fail to parse directory. %@", std::string(e.what()));
    }
    return 0;
}

// The request goes to the new name's address and names the old one in moveFrom. Moving "a&b.txt"
// to "c.txt" with compId 9 and revision 4 posts to
// "/clouddoc/file/c.txt?moveFrom=a%26b.txt&compId=9&revision=4". The old name needs the query
// escaping, because a bare "&" would end the moveFrom value.
int QXCCDManager::moveDocument_toNewDocName(const QXDocument& doc, const std::string& newName) {
    const std::string oldName = doc.entryName.value_or("");
    // A missing compId or revision is sent as an empty value; unlike readConflictDocs_forDoc, this
    // method does not stop without a compId.
    const std::string compId = addressNumber(doc.compId).value_or("");
    const std::string revision = addressNumber(doc.revision).value_or("");
    QXPAppLog("entryName: %@, newName: %@, compId: %@, revision: %@", oldName, newName, compId, revision);
    const std::string path = "/clouddoc/file/" + QXDocument::pathSegmentEscaped(newName) +
                             "?moveFrom=" + QXDocument::queryValueEscaped(oldName) + "&compId=" + compId +
                             "&revision=" + revision;
    const std::optional<std::string> reply = ccdhiCommander_->requestEscapedPath_withHttpMethod_error(path, "POST", nullptr);
    QXPAppLog("reply: %@", reply.value_or("(null)"));
    return leadingInteger(reply);
}

// Names one revision of the entry in the query and returns the number at the start of the reply.
// As in a move, missing numbers go out as empty values.
int QXCCDManager::deleteDocument(const QXDocument& doc) {
    const std::string entryName = doc.entryName.value_or("");
    const std::string compId = addressNumber(doc.compId).value_or("");
    const std::string revision = addressNumber(doc.revision).value_or("");
    QXPAppLog("entryName: %@, compId: %@, revision: %@", entryName, compId, revision);
    const std::string path = "/clouddoc/file/" + QXDocument::pathSegmentEscaped(entryName) + "?compId=" + compId +
                             "&revision=" + revision;
    const std::optional<std::string> reply =
        ccdhiCommander_->requestEscapedPath_withHttpMethod_error(path, "DELETE", nullptr);
    QXPAppLog("reply: %@", reply.value_or("(null)"));
    return leadingInteger(reply);
}
