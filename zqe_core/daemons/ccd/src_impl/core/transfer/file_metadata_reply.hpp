// The reader of a file's metadata as the storage service answers it (its "revisionList"):
// the photo stream's and the documents' sync-down engines both fetch the latest revision
// it names. It reads outside bytes and never throws; failures are logged.
//
// Thread safety: none needed (no shared state).
#ifndef ZQE_FILE_METADATA_REPLY_HPP
#define ZQE_FILE_METADATA_REPLY_HPP

#include <cstdint>
#include <string>

// The largest "revision" of the metadata's "revisionList" (0 for an empty list) and that
// element's "updateDevice": 0, or 1 when the metadata cannot be used (not a JSON object,
// no list, or any element without an unsigned "revision" and "updateDevice"). A list with
// one broken element is refused whole: its largest revision cannot be known, and
// fetching a smaller one would place an old body as the new one.
int FileMetadata_LatestRevision(const std::string& body, uint64_t& revision, uint64_t& updateDevice);

#endif
