// The storage service's refusals that the sync modes tell apart (the client hands a body
// "ERRCODE(nnnn)" back as -(30000 + n)), and the limits every mode shares. One place, so
// that the modes cannot drift apart in what they take as "gone" or how often they retry.
#ifndef ZQE_SYNC_CONFIG_SERVICE_CODES_H
#define ZQE_SYNC_CONFIG_SERVICE_CODES_H

#include <cstdint>

namespace sync_vcs {

constexpr int BAD_UPLOAD_REVISION = -35302;  // the upload revision is not the next one
constexpr int COMPONENT_DELETED = -35303;    // the file named by compId is gone (or replaced)
constexpr int FOLDER_EXISTS = -35308;        // a folder create met an entry at the path
constexpr int FOLDER_NOT_EMPTY = -35316;
constexpr int ENTRY_CHANGED = -35317;        // a delete met an entry other than the one named
constexpr int FOLDER_REPLACED = -35324;      // the folder at the path is not the one named by compId
constexpr int REVISION_GONE = -35325;        // the revision is not (or no longer) the file's latest
constexpr int PARENT_CHANGED = -35329;       // a metadata post met a parent other than the one named
constexpr int NAME_TAKEN = -35341;           // a metadata post met another entry at the path
constexpr int FILE_GONE = -35350;
constexpr int FOLDER_GONE = -35352;

// Listing a folder answered that it no longer exists (or is no longer the recorded one).
inline bool isFolderGoneError(int rc) { return rc == FOLDER_GONE || rc == FOLDER_REPLACED || rc == FOLDER_NOT_EMPTY; }
// A path the service does not hold.
inline bool isNoSuchPath(int rc) { return rc == FILE_GONE || rc == FOLDER_GONE; }

// Entries asked for per listing page.
constexpr uint64_t PAGE_SIZE = 500;
// A change-log row is tried again while its error count is at most this; then dropped.
constexpr uint64_t MAX_ERR_COUNT = 500;

}  // namespace sync_vcs

#endif
