// JSON side of the storage client: the member look-ups and the parsers of the service's
// replies (outside input: each is fuzzed). JSON is nlohmann::ordered_json, so member
// order is the reply's and 64-bit ids and versions round-trip exactly.
//
// Rules shared by the parsers: the root must be an object; members are visited in reply
// order; a member of an expected type with an unknown name is skipped silently; a member
// of any other type is logged ("Unrecognized object element:cjson Name:%s, Type:%d") and
// skipped. Numbers are read as unsigned 64-bit integers (a negative one keeps its bit
// pattern; a fractional one is not a number of the expected type); "lastChangedNanoSecs"
// and "createDateNanoSecs" are strings holding a decimal number.
//
// Thread safety: no shared state; any number of threads.
#ifndef ZQE_VCS_JSON_H
#define ZQE_VCS_JSON_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vcs.h"

using VcsJson = nlohmann::ordered_json;

// Parses `text` into `out`. True on success; false (out unchanged) for text that is not
// JSON. Never throws; nesting deeper than 512 levels counts as not JSON.
bool VCS_parseJson(const std::string& text, VcsJson& out);

// Member look-ups. 0 with the value; -1 with the output untouched when `node` is null
// ("Node is null", error), not an object or has no member of that name or type
// ("Can't find \"%s\"", information). JSON_getJSONObject gives the member of any type.
int JSON_getJSONObject(const VcsJson* node, const char* name, const VcsJson*& member);
int JSON_getInt64(const VcsJson* node, const char* name, int64_t& value);
int JSON_getString(const VcsJson* node, const char* name, std::string& value);

// Reply parsers. Each fills its record from `root` and returns 0 or a code:
//   parseVcsGetDirResponse        -3 not an object, -2 no members
//   parseVcsMakeDirResponse       -3, -2
//   parseVcsFileMetadataResponse  -1 null or not an object; an empty object gives 0
//   parseVcsGetCompId             -3, -2 (compId 0 when the member is missing)
//   parseVcsGetDatasetInfo        -3, -2 (the member "currentVersion")
//   parseVcsAccessInfoResponse    -1 null, -3, -2; a "header" member that is not an
//                                 object (-3) or has no members (-2) gives that code,
//                                 yet the rest of the reply is read
//   parseRevision                 -1 null or not an object
// A null `root` pointer stands for a missing reply.
int parseVcsGetDirResponse(const VcsJson* root, VcsGetDirResponse& response);
int parseVcsMakeDirResponse(const VcsJson* root, VcsMakeDirResponse& response);
int parseVcsFileMetadataResponse(const VcsJson* root, VcsFileMetadataResponse& response);
int parseVcsGetCompId(const VcsJson* root, uint64_t& compId);
int parseVcsGetDatasetInfo(const VcsJson* root, uint64_t& currentVersion);
int parseVcsAccessInfoResponse(const VcsJson* root, VcsAccessInfo& accessInfo);
int parseRevision(const VcsJson* node, VcsFileRevision& revision);

// A copy of a reply body fit for the log: in a JSON body the value of every member named
// "header", "sessionHandle" or "serviceTicket" (at any depth) becomes "*"; a body that is
// not JSON but holds one of those names is withheld ("<withheld N bytes>").
std::string VCS_bodyForLog(const std::string& body);

#endif
