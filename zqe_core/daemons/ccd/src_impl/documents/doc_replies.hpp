// The readers of the storage service's answers that the document engines act on (a page
// of a dataset's change list is read by change_list_reply.hpp): the check of a
// change-list name, a document's file metadata, and the reply of a commit or a move.
// Each reads outside bytes and never throws; failures are logged.
//
// Thread safety: none needed (no shared state).
#ifndef ZQE_DOC_REPLIES_HPP
#define ZQE_DOC_REPLIES_HPP

#include <cstdint>
#include <string>

// True for a change-list name that stays inside the folder it is put below: relative, no
// empty, "." or ".." component, no NUL.
bool DocReply_SafeDocName(const std::string& name);

// What a commit or move reply says of the document: "compId" into compId when present;
// the largest "revision" of "revisionList" into revision (and hasRevision set) when it
// is not 0; the "lastChanged" of the last element that has one into lastChanged (0 when
// none has). Nothing changes when the reply is not a JSON object.
void DocReply_TakeRevisions(const std::string& body, uint64_t& compId, uint64_t& revision, bool& hasRevision,
                            uint64_t& lastChanged);

#endif
