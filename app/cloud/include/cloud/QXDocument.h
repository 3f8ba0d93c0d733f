// QXDocument: the app's record of one cloud document, a file entry of the user's
// documents dataset as the listings give it, or one stored revision of such a file as the
// cloud manager's revision reader gives it. The document store (QXDDatabaseManager)
// keeps these records.
//
// A plain value record: every field starts empty (texts and URLs absent, numbers nil, the
// device id 0, the flag false); no copying, equality or archiving of its own. A "number"
// is a boxed number, integer or real as the source gave it (nil when absent).
//
// Document names in the daemon's loopback paths: an entry name may carry folders ("/")
// and any other character; it travels as exactly one segment of the address
// (NSString::stringByAddingPercentEncodingForPathSegment: "/", "?", "#", "%" and the dot
// segments "." and ".." escaped, so no name can end the path early, start a fragment,
// smuggle an escape or climb out of "/clouddoc/"), and as one query value
// (NSString::stringByAddingPercentEncodingForQueryValue). The local-service client sends
// such addresses as given.
//
// Thread safety: none; the owner keeps other threads from writing a record it reads.
#ifndef ZQE_APP_CLOUD_QXDOCUMENT_H
#define ZQE_APP_CLOUD_QXDOCUMENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"

class QXDocument : public NSObject {
public:
    std::optional<std::string> createDisplayTime;
    NSValueBox createTime;
    std::optional<std::string> datasetId;
    std::optional<std::string> datasetName;
    std::optional<std::string> deleteDisplayTime;
    NSValueBox deleteTime;
    // The name in the documents dataset (it may hold folders): the path of every
    // "/clouddoc/" request about the entry.
    std::optional<std::string> entryName;
    std::optional<std::string> entryType;
    std::optional<std::string> mimeType;
    std::optional<std::string> modifyDisplayTime;
    NSValueBox modifyTime;  // for a revision record its "lastChanged"
    std::optional<std::string> recordId;
    std::optional<std::string> recordLocation;
    NSValueBox size;
    std::optional<NSURL> fileRemoteUrl;   // loopback address of the content (of this revision)
    std::optional<NSURL> thumbRemoteUrl;  // loopback address of the preview image
    uint64_t deviceId = 0;                // origin or listed device; for a revision, its maker
    std::optional<std::string> deviceName;
    std::optional<std::string> objectId;  // revision records: "R<revision>_<name>"
    std::optional<std::string> fileName;  // last component of entryName, backslashes read as "/"
    NSValueBox fileType;                  // document kind; the store's kind query reads 4 as all
    NSValueBox compId;                    // sent as "compId" with every "/clouddoc/" request
    NSValueBox numOfRevisions;
    NSValueBox revision;
    NSValueBox updateDevice;  // unsigned 64-bit: the device that made this revision
    bool isConflict = false;  // the entry has more than one revision
    NSValueBox version;

    // What the revision records' addresses and device names are made of.
    struct RevisionSource {
        std::string localUrl;       // the local service's base: + "previewUri" (a path) is the preview
        std::string localHttpPort;  // its port in decimal: the content address's port
        std::string compId;         // the document's compId as its text (escaped where it goes into an address)
        std::function<std::optional<std::string>(uint64_t)> deviceName;  // may be empty
    };
    // The revision reader's reply (the daemon's relay of the cloud's file metadata) read
    // into records of `doc`, appended to `list`: the manager's readConflictDocs results
    // (0, or -1 for a reply that is no JSON object or whose "revisionList" is null).
    static int appendRevisionsFromReply(const std::optional<std::string>& reply, const QXDocument& doc,
                                        const RevisionSource& source, std::vector<std::shared_ptr<QXDocument>>& list);
};
using QXDocumentPtr = std::shared_ptr<QXDocument>;
using QXDocumentArray = std::vector<QXDocumentPtr>;

#endif
