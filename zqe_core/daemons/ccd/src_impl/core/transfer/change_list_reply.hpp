// The reader of one page of a dataset's change list, as the storage service answers it:
// the photo stream's and the documents' sync-down engines both act on it. It reads
// outside bytes and never throws; failures are logged.
//
// Thread safety: none needed (no shared state).
#ifndef ZQE_CHANGE_LIST_REPLY_HPP
#define ZQE_CHANGE_LIST_REPLY_HPP

#include <cstdint>
#include <string>
#include <vector>

struct ChangeListPage {
    uint64_t currentVersion = 0;
    uint64_t nextVersion = 0;  // currentVersion when the page has none
    // The changed files of the page: entries not deleted, of type "file", with a name
    // and an unsigned component id (0 included), in page order. Nothing of a name is
    // checked here; where it may be put is the caller's to judge.
    struct Change {
        std::string name;
        uint64_t compId = 0;
    };
    std::vector<Change> changes;
};

// 0 with `out` filled, or -1 when the body is not a JSON object, lacks an unsigned
// "currentVersion" or an array "changeList", or has a "nextVersion" that is not an
// unsigned number (a negative version is refused, never wrapped). Broken entries are
// skipped (logged). `out` is reset first.
int ChangeList_ParsePage(const std::string& body, ChangeListPage& out);

#endif
