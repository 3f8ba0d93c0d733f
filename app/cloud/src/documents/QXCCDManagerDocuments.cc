// The cloud manager's operations on one cloud document through the daemon's loopback
// "/clouddoc/" handler: its revisions, a move, a delete.
#include <cctype>
#include <cstdlib>

#include "base/QXPAppLog.h"
#include "cloud/QXAddresses.h"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXDocument.h"
#include "foundation/NSString.h"

namespace {

// A number of a document as it goes into an address's query: decimal digits for a
// number, the text as it is otherwise (the query builder escapes it); nullopt when there
// is none.
std::optional<std::string> addressNumber(const NSValueBox& value) {
    switch (value.kind()) {
        case NSValueBox::Kind::boolean:
        case NSValueBox::Kind::integer: return std::to_string(value.longLongValue());
        case NSValueBox::Kind::unsignedInteger: return std::to_string(value.unsignedLongLongValue());
        case NSValueBox::Kind::real: return std::to_string(value.longLongValue());
        case NSValueBox::Kind::string: return value.stringValue();
        default: return std::nullopt;
    }
}

// The leading decimal integer of `text`, with an optional sign; 0 without one.
int leadingInteger(const std::optional<std::string>& text) {
    if (!text) return 0;
    const char* p = text->c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return 0;
    return static_cast<int>(std::strtol(p, nullptr, 10));
}

}  // namespace

int QXCCDManager::readConflictDocs_forDoc(std::vector<std::shared_ptr<QXDocument>>& list, const QXDocument& doc) {
    const std::string entryName = doc.entryName.value_or("");
    const std::optional<std::string> compId = addressNumber(doc.compId);
    QXPAppLog("entryName: %@, compId: %@", entryName, compId.value_or("(null)"));
    if (!compId) return -1;  // the handler refuses a request without one
    const std::string path = QXDocumentPath("filemetadata", entryName, {{"compId", *compId}});
    const std::optional<std::string> reply = ccdhiCommander_->requestEscapedPath_withHttpMethod_error(path, "GET", nullptr);
    QXPAppLog("reply: %@", reply.value_or("(null)"));
    const std::optional<int> port = localHttpPort();
    QXDocument::RevisionSource source{ccdhiCommander_->localUrl().value_or(""),
                                      port ? std::to_string(*port) : std::string("(null)"), *compId,
                                      [this](uint64_t id) { return getDeviceName(id); }};
    return QXDocument::appendRevisionsFromReply(reply, doc, source, list);
}

int QXCCDManager::moveDocument_toNewDocName(const QXDocument& doc, const std::string& newName) {
    const std::string oldName = doc.entryName.value_or("");
    const std::string compId = addressNumber(doc.compId).value_or("");
    const std::string revision = addressNumber(doc.revision).value_or("");
    QXPAppLog("entryName: %@, newName: %@, compId: %@, revision: %@", oldName, newName, compId, revision);
    const std::string path =
        QXDocumentPath("file", newName, {{"moveFrom", oldName}, {"compId", compId}, {"revision", revision}});
    const std::optional<std::string> reply = ccdhiCommander_->requestEscapedPath_withHttpMethod_error(path, "POST", nullptr);
    QXPAppLog("reply: %@", reply.value_or("(null)"));
    return leadingInteger(reply);
}

int QXCCDManager::deleteDocument(const QXDocument& doc) {
    const std::string entryName = doc.entryName.value_or("");
    const std::string compId = addressNumber(doc.compId).value_or("");
    const std::string revision = addressNumber(doc.revision).value_or("");
    QXPAppLog("entryName: %@, compId: %@, revision: %@", entryName, compId, revision);
    const std::string path = QXDocumentPath("file", entryName, {{"compId", compId}, {"revision", revision}});
    const std::optional<std::string> reply =
        ccdhiCommander_->requestEscapedPath_withHttpMethod_error(path, "DELETE", nullptr);
    QXPAppLog("reply: %@", reply.value_or("(null)"));
    return leadingInteger(reply);
}
