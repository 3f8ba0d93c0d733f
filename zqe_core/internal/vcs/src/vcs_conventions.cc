// What every storage call shares: status and service-error mapping, the session headers,
// percent-encoding of cloud names, access-record headers and the Range check.
#include <cstdlib>

#include "file_utils.h"
#include "log.h"
#include "vcs_internal.h"
#include "vplex_http2.h"
#include "vplex_http_util.h"

// Gives the storage calls one set of rules for results, headers and ranges. Outgoing requests get
// session or access-record headers, with the ticket passed through vcsBase64 first. Replies are
// judged in two independent ways, by HTTP status here and by an error pattern at the start of the
// body in translateVcsErrCode. A Range value is checked against the object size before it yields
// offsets. The functions keep no state between calls. A 401 counts as transient along with the 5xx
// codes, while the other 4xx codes are refusals.
int translateHttpStatusCode(int httpStatus) {
    int rv;
    if (httpStatus >= 200 && httpStatus <= 299) {
        return 0;
    } else if (httpStatus == 401 || (httpStatus >= 500 && httpStatus <= 599)) {
        rv = CCD_ERROR_VCS_TRANSIENT;
    } else if (httpStatus >= 400 && httpStatus <= 499) {
        rv = CCD_ERROR_VCS_REFUSED;
    } else {
        rv = CCD_ERROR_VCS_HTTP_STATUS;
    }
    LOG_ERROR("HTTP error: %d", httpStatus);
    return rv;
}

// Returns 0 when the body does not begin with the exact pattern. The digits sit at indexes 8 to 11
// and the closing bracket at 12, so "ERRCODE(0123)" gives n = 123, and text after the bracket is
// ignored.
int translateVcsErrCode(const std::string& body) {
    static constexpr std::string_view kPrefix = "ERRCODE(";
    static constexpr size_t kPatternLength = 13;  // "ERRCODE(####)"
    if (body.size() < kPatternLength || body.compare(0, kPrefix.size(), kPrefix) != 0 || body[12] != ')') return 0;
    int n = 0;
    for (size_t i = kPrefix.size(); i < 12; ++i) {
        if (body[i] < '0' || body[i] > '9') return 0;
        n = n * 10 + (body[i] - '0');
    }
    return CCD_ServiceErrorToCode(n);
}

int vcsBase64(const std::string& bytes, std::string& out) {
    char* text = nullptr;
    size_t length = 0;
    int rv = Util_EncodeBase64(bytes.data(), bytes.size(), &text, &length, false, false);
    // On failure `out` keeps its old value. On success the encoder's buffer belongs to this
    // function, which copies it by length and then frees it.
    if (rv != 0) return rv;
    out.assign(text, length);
    free(text);
    return 0;
}

int addSessionHeaders(const VcsSession& session, VPLHttp2& http) {
    std::string ticket;
    int rv = vcsBase64(session.serviceTicket, ticket);
    if (rv != 0) {
        LOG_ERROR("error %d when generating service ticket", rv);
        return rv;
    }
    const std::pair<const char*, std::string> headers[] = {
        {"X-qx-version", "3"},
        {"X-qx-userId", std::to_string(session.userId)},
        {"X-qx-deviceId", std::to_string(session.deviceId)},
        {"X-qx-sessionHandle", std::to_string(session.sessionHandle)},
        {"X-qx-serviceTicket", ticket},
        {"Content-Type", "application/json"},
    };
    for (const auto& [name, value] : headers) {
        // A device id of 0 means unknown, so its header is left out instead of being sent as 0.
        if (session.deviceId == 0 && std::string_view(name) == "X-qx-deviceId") continue;
        rv = http.AddRequestHeader(name, value);
        if (rv != 0) {
            LOG_ERROR("AddRequestHeader:%d, %s", rv, name);
            return rv;
        }
    }
    return 0;
}

std::string VCS_encodeComponentPath(const std::string& path) {
    std::string out;
    VPLHttp_EncodeUri(out, path, "/");
    return out;
}

std::string VCS_encodeQueryValue(const std::string& value) {
    std::string out;
    VPLHttp_EncodeUri(out, value, nullptr);
    return out;
}

void vcsAddAccessHeaders(const VcsAccessInfo& accessInfo, VPLHttp2& http) {
    for (const VcsHeaderPair& pair : accessInfo.header) {
        // A rejected header does not stop the loop, so the remaining ones are still added and the
        // caller gets no error.
        int rv = http.AddRequestHeader(pair.name, pair.value);
        if (rv != 0) {
            // The value is a credential of the object store: the name alone goes to the log.
            LOG_WARN("Error adding header(%d) %s.  Continuing to see if request still works.", rv,
                     pair.name.c_str());
        }
    }
}

namespace {

// Digits only, no sign, no overflow.
bool parseDecimal(std::string_view text, uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap unnoticed. With value
        // 1844674407370955161 a next digit of 5 still fits UINT64_MAX, while 6 is rejected.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

// Returns 0 with inclusive offsets, or -1 with `start` and `end` untouched. For size 1000,
// "bytes=200-299" gives 200 to 299 and "bytes=200-" gives 200 to 999.
int vcsParseRange(const std::string& value, uint64_t size, uint64_t& start, uint64_t& end) {
    static constexpr std::string_view kUnit = "bytes=";
    if (value.compare(0, kUnit.size(), kUnit) != 0) return -1;
    std::string_view spec = std::string_view(value).substr(kUnit.size());
    // A list of ranges is not passed on: the object store would answer it in parts
    // that the single announced length cannot describe; the whole object goes instead.
    if (spec.find_first_not_of("0123456789-") != std::string_view::npos) return -1;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return -1;
    std::string_view first = spec.substr(0, dash);
    std::string_view last = spec.substr(dash + 1);
    uint64_t a = 0;
    uint64_t b = 0;
    if (first.empty()) {
        // "-suffix": the last b bytes; the last 0 bytes are no range at all.
        if (!parseDecimal(last, b) || b == 0 || size == 0) return -1;
        // For size 1000, "-200" gives 800 to 999; a suffix of 1000 or more gives the whole object.
        start = b >= size ? 0 : size - b;
        end = size - 1;
        return 0;
    }
    if (!parseDecimal(first, a)) return -1;
    // This also rejects every start offset when size is 0, so the `size - 1` below cannot wrap.
    if (a >= size) {
        LOG_ERROR("Range \"%s\" starts past EOF(%llu)", value.c_str(), static_cast<unsigned long long>(size));
        return -1;
    }
    if (last.empty()) {
        b = size - 1;
    } else if (!parseDecimal(last, b)) {
        return -1;
    }
    if (b >= size) b = size - 1;
    // A reversed range such as "5-3" selects the whole object and still returns 0.
    if (b < a) {
        a = 0;
        b = size - 1;
    }
    start = a;
    end = b;
    return 0;
}
