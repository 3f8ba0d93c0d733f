// The base64 decoder reads outside text (service tickets, ids in URLs, bytes fields of
// service replies). Every input must decode without reading or writing out of bounds,
// whatever the capacity, and decoding the encoder's own output must give the bytes back.
#include "vpl_base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    // Full capacity: three bytes per four characters is always enough.
    std::vector<uint8_t> out(size / 4 * 3 + 3);
    size_t full = out.size();
    VPL_DecodeBase64(text, size, out.data(), &full);
    if (full > out.size()) {
        std::abort();
    }

    // Truncating capacity (taken from the first byte): same size, same leading bytes.
    const size_t capacity = size > 0 ? data[0] % (full + 1) : 0;
    std::vector<uint8_t> small(capacity);
    size_t cut = small.size();
    VPL_DecodeBase64(text, size, small.data(), &cut);
    if (cut != full || (capacity > 0 && std::memcmp(small.data(), out.data(), capacity) != 0)) {
        std::abort();
    }

    // The input as bytes: encode both ways and decode back.
    for (int mode = 0; mode < 4; ++mode) {
        const bool newLines = (mode & 1) != 0;
        const bool urlSafe = (mode & 2) != 0;
        std::vector<char> encoded(VPL_Base64EncodedSize(size, newLines));
        size_t encodedSize = encoded.size();
        VPL_EncodeBase64(data, size, encoded.data(), &encodedSize, newLines, urlSafe);
        if (encodedSize != encoded.size() || encoded.back() != '\0') {
            std::abort();
        }
        std::vector<uint8_t> back(size + 3);
        size_t backSize = back.size();
        VPL_DecodeBase64(encoded.data(), encoded.size() - 1, back.data(), &backSize);
        if (backSize != size || (size > 0 && std::memcmp(back.data(), data, size) != 0)) {
            std::abort();
        }
    }
    return 0;
}
