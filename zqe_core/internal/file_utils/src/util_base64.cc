/*
 * Encodes bytes as Base64 into a malloc'ed buffer that the caller must free.
 */
#include "file_utils.h"

#include <cstdint>
#include <cstdlib>

#include "log.h"
#include "vpl_base64.h"

int Util_EncodeBase64(const void* src, size_t srcLen, char** out, size_t* outLen, bool addNewlines, bool urlSafe) {
    LOG_DEBUG("%s", __func__);
    if (out == nullptr) {
        return UTIL_ERR_INVALID;
    }
    *out = nullptr;
    const size_t needed = VPL_Base64EncodedSize(srcLen, addNewlines);
    // SIZE_MAX counts as a failed size calculation and ends as UTIL_ERR_NO_MEM, like a failed
    // malloc.
    char* text = needed == SIZE_MAX ? nullptr : static_cast<char*>(std::malloc(needed));
    if (text == nullptr) {
        if (outLen != nullptr) {
            *outLen = 0;
        }
        return UTIL_ERR_NO_MEM;
    }
    size_t size = needed;
    VPL_EncodeBase64(src, srcLen, text, &size, addNewlines, urlSafe);
    *out = text;
    // The last byte of the buffer is left out of the length: needed = 9 reports 8.
    if (outLen != nullptr) {
        *outLen = needed - 1;
    }
    return 0;
}
