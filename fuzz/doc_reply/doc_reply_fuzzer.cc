// The document engines' readers of storage answers over outside bytes: the change-list
// page (every accepted name that passes the name check must stay below the folder it is
// put in), the file metadata and the commit reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "change_list_reply.hpp"
#include "doc_replies.hpp"
#include "file_metadata_reply.hpp"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        for (int level = 0; level < LOG_NUM_LEVELS; ++level) LOGSetLevelEnabled(level, false);
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);

    ChangeListPage page;
    if (ChangeList_ParsePage(input, page) == 0) {
        for (const ChangeListPage::Change& c : page.changes) {
            if (!DocReply_SafeDocName(c.name)) continue;
            // A safe name has no component that climbs out.
            if (c.name[0] == '/' || c.name == ".." || c.name.rfind("../", 0) == 0 ||
                c.name.find("/../") != std::string::npos ||
                (c.name.size() >= 3 && c.name.compare(c.name.size() - 3, 3, "/..") == 0))
                __builtin_trap();
        }
    }
    DocReply_SafeDocName(input);
    uint64_t revision = 0, device = 0;
    FileMetadata_LatestRevision(input, revision, device);
    uint64_t compId = 0, rev = 0, lastChanged = 0;
    bool hasRev = false;
    DocReply_TakeRevisions(input, compId, rev, hasRev, lastChanged);
    if (hasRev && rev == 0) __builtin_trap();
    return 0;
}
