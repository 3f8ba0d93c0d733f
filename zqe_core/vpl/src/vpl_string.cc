#include "vpl_string.h"

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vpl_internal.h"

extern "C" void VPLString_SafeStrncpy(char* dest, size_t destBufferSize, const char* src)
{
    if (destBufferSize == 0) {
        return;
    }
    // The source must not start inside the destination buffer, which strncpy's
    // zero-filling would overwrite. A source that starts right after the buffer (two
    // adjacent arrays) is fine. Compared as addresses: a pointer moved past a null
    // destination, or compared with one into another object, is undefined.
    const uintptr_t p1 = reinterpret_cast<uintptr_t>(dest);
    const uintptr_t p2 = reinterpret_cast<uintptr_t>(src);
    if (p1 < p2 && p2 - p1 < destBufferSize) {
        VPLStack_Trace(__FILE__, __func__, __LINE__, "%s", "(p1 < p2) == (p1+destBufferSize < p2)");
    }
    if (dest == nullptr) {
        VPLStack_Trace(__FILE__, __func__, __LINE__, "<dest> (%p) != <VPL_VOID_PTR_NULL> (%p)",
                       (const void*)dest, VPL_VOID_PTR_NULL);
    }
    if (src == nullptr) {
        VPLStack_Trace(__FILE__, __func__, __LINE__, "<src> (%p) != <VPL_VOID_PTR_NULL> (%p)",
                       (const void*)src, VPL_VOID_PTR_NULL);
    }
    if (dest == src) {
        // Copying a buffer onto itself: the result strncpy would give, without the
        // overlapping copy.
        size_t len = strnlen(dest, destBufferSize - 1);
        memset(dest + len, 0, destBufferSize - len);
    } else {
        strncpy(dest, src, destBufferSize - 1);
    }
    dest[destBufferSize - 1] = '\0';
}

namespace vpl_internal {

char* vmallocPrintf(const char* format, va_list ap)
{
    va_list measure;
    va_copy(measure, ap);
    int len = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (len < 0) {
        return nullptr;
    }
    char* result = static_cast<char*>(malloc((size_t)len + 1));
    if (result != nullptr) {
        vsnprintf(result, (size_t)len + 1, format, ap);
    }
    return result;
}

}  // namespace vpl_internal

extern "C" char* VPLString_MallocPrintf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* result = vpl_internal::vmallocPrintf(format, ap);
    va_end(ap);
    return result;
}

extern "C" int VPLString_LastSlash(const char* path)
{
    if (path == nullptr) {
        return -1;
    }
    // Every trace and log line looks up its source file's base name here: two library
    // scans rather than a loop over each character.
    const char* slash = strrchr(path, '/');
    const char* backslash = strrchr(path, '\\');
    const char* last = slash == nullptr ? backslash : backslash == nullptr || slash > backslash ? slash : backslash;
    return last == nullptr ? -1 : static_cast<int>(last - path);
}

extern "C" const char* VPLString_FindInBuffer(const char* buffer, const char* text, size_t bufferLen)
{
    if (buffer == nullptr || text == nullptr) {
        return nullptr;
    }
    size_t textLen = strlen(text);
    if (bufferLen < textLen) {
        return nullptr;
    }
    for (size_t i = 0; i + textLen <= bufferLen; i++) {
        if (strncmp(buffer + i, text, textLen) == 0) {
            return buffer + i;
        }
    }
    return nullptr;
}

extern "C" uint32_t VPLConv_strToU32(const char* str, char** endptr, int base)
{
    errno = 0;
    unsigned long long value = strtoull(str, endptr, base);
    if (errno != 0) {
        return (uint32_t)value;
    }
    if (value > UINT32_MAX) {
        errno = ERANGE;
        return UINT32_MAX;
    }
    return (uint32_t)value;
}

extern "C" void VPLBufReader_Init(VPLBufReader_t* reader, const void* data, int len)
{
    reader->ptr = static_cast<const unsigned char*>(data);
    reader->len = len;
    reader->pos = 0;
}

extern "C" void VPLBufReader_ReadU64Be(VPLBufReader_t* reader, uint64_t* value)
{
    constexpr int kSize = 8;
    if (VPLBufReader_Failed(reader)) {
        return;
    }
    if (reader->len - reader->pos < kSize) {
        reader->pos = -1;
        return;
    }
    uint64_t v = 0;
    for (int i = 0; i < kSize; i++) {
        v = (v << 8) | reader->ptr[i];
    }
    *value = v;
    reader->ptr += kSize;
    reader->pos += kSize;
}

extern "C" bool VPLBufReader_Failed(const VPLBufReader_t* reader)
{
    return reader->pos == -1;
}

namespace {

// The digit's value in `base` (10 or 16), -1 for a byte that is no digit of it.
int digitValue(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseDigits(std::string_view text, int base, uint64_t& value) {
    if (text.empty()) return false;
    uint64_t parsed = 0;
    for (char c : text) {
        const int digit = digitValue(c, base);
        if (digit < 0) return false;
        if (parsed > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        parsed = parsed * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    value = parsed;
    return true;
}

}  // namespace

bool VPLConv_ParseDecimal(std::string_view text, uint64_t& value) { return parseDigits(text, 10, value); }

bool VPLConv_ParseHex(std::string_view text, uint64_t& value) { return parseDigits(text, 16, value); }
