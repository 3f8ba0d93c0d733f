// Input: the whole reply text. The reader must end with 0 or -1, only ever append to the
// list, and make records whose fields hold together: each record's name is the reply's,
// its content and preview addresses are on the loopback port, and the conflict flag
// follows the count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/QXDocument.h"
#include "foundation/NSFileManager.h"
#include "test_support.h"

namespace {

struct Workspace {
    zqe_test::TempDir dir{"app_document_revisions_fuzz"};
    Workspace() { NSSandbox_SetTemporaryDirectory(dir.path()); }
};

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Workspace workspace;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    QXDocument doc;
    doc.entryName = "Work\\plan.doc";
    doc.compId = 5;
    const QXDocument::RevisionSource source{"http://127.0.0.1:4000", "4000", "5",
                                            [](uint64_t id) { return std::optional<std::string>(std::to_string(id)); }};
    std::vector<QXDocumentPtr> list{std::make_shared<QXDocument>()};
    const QXDocumentPtr first = list[0];
    const int rc = QXDocument::appendRevisionsFromReply(reply, doc, source, list);
    check(rc == 0 || rc == -1);
    check(!list.empty() && list[0] == first);
    if (rc == -1) check(list.size() == 1);
    for (size_t i = 1; i < list.size(); ++i) {
        const QXDocument& r = *list[i];
        check(r.fileName == "plan.doc");
        check(r.compId.intValue() == 5);
        check(!r.fileRemoteUrl || r.fileRemoteUrl->absoluteString().rfind("http://127.0.0.1:4000/clouddoc/file/", 0) == 0);
        // The preview's path never moves the address off the loopback service.
        check(!r.thumbRemoteUrl || (r.thumbRemoteUrl->absoluteString().rfind("http://127.0.0.1:4000/", 0) == 0 &&
                                    r.thumbRemoteUrl->host() == "127.0.0.1" && r.thumbRemoteUrl->port() == 4000));
        check(r.isConflict == (r.numOfRevisions.longLongValue() > 1));
        check(r.deviceName == std::to_string(r.deviceId));
    }
    return 0;
}
