/*
 * Fills a caller's buffer with random bytes from OpenSSL; a zero length succeeds even with a null
 * buffer.
 */
#include "vpl_random.h"

#include "vpl_error.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>

extern "C" int VPL_GetRandomBytes(void* buf, size_t len) {
    if (len == 0) {
        return VPL_OK;
    }
    if (buf == nullptr) {
        return VPL_ERR_INVALID;
    }
    auto* out = static_cast<unsigned char*>(buf);
    // RAND_bytes takes an int count.
    while (len > 0) {
        const size_t chunk = std::min(len, static_cast<size_t>(INT_MAX));
        if (RAND_bytes(out, static_cast<int>(chunk)) != 1) {
            // Earlier chunks stay in the buffer, so its content must not be used after a failure.
            return VPL_ERR_FAIL;
        }
        out += chunk;
        len -= chunk;
    }
    return VPL_OK;
}
