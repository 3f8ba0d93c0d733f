// Helpers shared by the storage client's sources; not part of its interface.
#ifndef ZQE_VCS_INTERNAL_H
#define ZQE_VCS_INTERNAL_H

#include <cstdint>
#include <string>
#include <string_view>

#include "vcs.h"
#include "vcs_daemon.h"
#include "vcs_json.h"

// The installed daemon services, or null.
VcsDaemonServices* vcsServices();

// Standard base64 of `bytes` without line breaks into `out`; 0 or the encoder's code.
int vcsBase64(const std::string& bytes, std::string& out);

// Adds the headers of an access record to `http` in order; a refused header is logged
// by its name only and skipped.
void vcsAddAccessHeaders(const VcsAccessInfo& accessInfo, VPLHttp2& http);

// A "Range" header value against an object of `size` bytes: 0 with the first and last
// byte for "bytes=" with a start-end, start- or -suffix form inside the object (the end
// limited to size - 1; an end before the start selects the whole object); -1 for another
// unit, characters other than digits and "-" (so a list of ranges too), a start past the
// end, or the empty suffix "-0".
int vcsParseRange(const std::string& value, uint64_t size, uint64_t& start, uint64_t& end);

// Decimal text of a number, as addresses and headers carry ids.
inline std::string vcsNum(uint64_t n) { return std::to_string(n); }

// True when `text` begins with `prefix`.
inline bool vcsStartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The compact text of a request body (no blanks; invalid UTF-8 replaced, never thrown).
std::string vcsDumpBody(const VcsJson& body);

// The transfer time-out of the daemon's calls: 30 seconds.
inline constexpr VPLTime_t kVcsRequestTimeout = 30ULL * 1000 * 1000;

#endif
