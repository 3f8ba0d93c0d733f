// The service's reading of a request's "Range" value over outside bytes: the first eight
// bytes (big-endian) give the file's size, which the service knows and never is 0 when it
// reads a range; the rest is the value. A range read names bytes inside the file, first
// before last.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ccd_util.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t fileSize = 0;
    for (int i = 0; i < 8; i++) fileSize = (fileSize << 8) | data[i];
    if (fileSize == 0) return 0;
    const std::string range(reinterpret_cast<const char*>(data + 8), size - 8);
    uint64_t start = 0, end = 0;
    if (Util_ParseRange(&range, fileSize, &start, &end) == 0) {
        check(start <= end);
        check(end < fileSize);
    }
    return 0;
}
