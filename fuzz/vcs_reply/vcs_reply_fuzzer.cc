// The storage client's reply parsers over outside bytes: every reply parser on the same
// text, the log filter of reply bodies, the service-error pattern and the Range check of
// downloads (the size taken from the input's first bytes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "log.h"
#include "vcs_internal.h"
#include "vcs_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        for (int level = 0; level < LOG_NUM_LEVELS; ++level) LOGSetLevelEnabled(level, false);
        return true;
    }();
    (void)quiet;
    std::string input(reinterpret_cast<const char*>(data), size);

    translateVcsErrCode(input);
    VCS_bodyForLog(input);
    uint64_t objectSize = 0;
    if (size >= 2) std::memcpy(&objectSize, data, size >= 8 ? 8 : 2);
    uint64_t start = 0, end = 0;
    if (vcsParseRange(input, objectSize, start, end) == 0 && (start > end || end >= objectSize)) __builtin_trap();

    VcsJson root;
    if (!VCS_parseJson(input, root)) return 0;
    VcsGetDirResponse dir;
    parseVcsGetDirResponse(&root, dir);
    VcsMakeDirResponse made;
    parseVcsMakeDirResponse(&root, made);
    VcsFileMetadataResponse meta;
    parseVcsFileMetadataResponse(&root, meta);
    uint64_t n = 0;
    parseVcsGetCompId(&root, n);
    parseVcsGetDatasetInfo(&root, n);
    VcsAccessInfo access;
    parseVcsAccessInfoResponse(&root, access);
    VcsFileRevision revision;
    parseRevision(&root, revision);
    int64_t i = 0;
    std::string s;
    JSON_getInt64(&root, "size", i);
    JSON_getString(&root, "accessUrl", s);
    return 0;
}
