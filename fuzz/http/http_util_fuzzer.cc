// The HTTP utilities over outside bytes: URI decoding and splitting (paths of requests to
// the local HTTP service), the status code of a peer's status line, the strict number
// readers (ids and lengths from peers), and the traffic log's secret filter (bodies from servers), the
// latter both whole and cut into pieces at input-chosen places.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <strings.h>

#include "vpl_error.h"
#include "vpl_string.h"
#include "vplex_http_util.h"
#include "vplex_trace.h"

namespace {

// Formats every trace line (so the logger's format arguments are exercised) and drops it.
void Discard(int, const char*, int, const char*, bool, int, int, const char* fmt, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool traced = (VPLTrace_Init(Discard), true);
    (void)traced;
    std::string input(reinterpret_cast<const char*>(data), size);

    std::string decoded;
    if (VPLHttp_DecodeUri(input, decoded) == VPL_OK) {
        std::string encoded, again;
        VPLHttp_EncodeUri(encoded, decoded, nullptr);
        if (VPLHttp_DecodeUri(encoded, again) != VPL_OK || again != decoded) std::abort();
    }
    std::vector<std::string> segments;
    VPLHttp_SplitUri(input, segments);

    // A code read is the three digits that stand after the line's first space.
    if (const std::optional<int> code = VPLHttp_StatusCodeOf(input)) {
        const size_t space = input.find(' ');
        char digits[4];
        std::snprintf(digits, sizeof digits, "%03d", *code);
        if (*code < 0 || *code > 999 || input.compare(space + 1, 3, digits) != 0) std::abort();
    }

    // A number from outside is read whole: what reads is digits alone, spelling the value.
    const auto spells = [&](uint64_t value, const char* format, const char* digits) {
        if (input.empty() || input.find_first_not_of(digits) != std::string::npos) return false;
        char text[24];
        std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(value));
        const size_t first = input.find_first_not_of('0');
        return strcasecmp(first == std::string::npos ? "0" : input.c_str() + first, text) == 0;
    };
    uint64_t number = 0;
    if (VPLConv_ParseDecimal(input, number) && !spells(number, "%llu", "0123456789")) std::abort();
    if (VPLConv_ParseHex(input, number) && !spells(number, "%llx", "0123456789abcdefABCDEF")) std::abort();

    VPL_LogHttpBuffer("receive body", input.data(), input.size());
    size_t cut1 = size > 0 ? data[0] % (size + 1) : 0;
    size_t cut2 = size > 1 ? cut1 + data[1] % (size - cut1 + 1) : cut1;
    VPLHttp_LogStream stream("receive body");
    stream.Log(input.data(), cut1);
    stream.Log(input.data() + cut1, cut2 - cut1);
    stream.Log(input.data() + cut2, size - cut2);
    stream.Finish();
    return 0;
}
