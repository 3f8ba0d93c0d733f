// String, buffer and number utilities of the platform layer.
#ifndef ZQE_VPL_STRING_H
#define ZQE_VPL_STRING_H

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

// The null pointer as it is named in assertion messages.
#define VPL_VOID_PTR_NULL ((void*)0)

#ifdef __cplusplus
extern "C" {
#endif

// Copies at most destBufferSize - 1 bytes of `src` as strncpy does (zero-filling the
// rest) and always writes a NUL at index destBufferSize - 1. Nothing when the size is 0.
// A null `dest` or `src`, or a source that starts inside the destination buffer, is a
// fatal assertion (the trace's VPLStack_Trace).
void VPLString_SafeStrncpy(char* dest, size_t destBufferSize, const char* src);

// A new heap text formatted with vsnprintf, of exactly the needed length plus one. The
// caller frees it with free(). Null when allocation (or formatting) fails.
char* VPLString_MallocPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Index of the last '/' or '\' in the NUL-terminated path, -1 when there is none.
int VPLString_LastSlash(const char* path);

// The first place in the first `bufferLen` bytes of `buffer` where `text` (without its
// NUL) occurs entirely; null when it does not, or the buffer is shorter than the text.
// The comparison stops at a NUL in the buffer (as strncmp). Null inputs give null.
const char* VPLString_FindInBuffer(const char* buffer, const char* text, size_t bufferLen);

// strtoull limited to 32 bits: clears errno; when strtoull sets errno, returns the low 32
// bits of its result with errno kept; when the value does not fit in 32 bits, sets errno
// to ERANGE and returns 0xFFFFFFFF; otherwise the value. `endptr` as in strtoull.
uint32_t VPLConv_strToU32(const char* str, char** endptr, int base);

// Reads big-endian numbers from a byte buffer. Once a read fails (too few bytes), the
// reader stays failed and later reads do nothing. Not thread-safe for one reader.
typedef struct {
    const unsigned char* ptr;  // current read pointer
    int len;                   // total length
    int pos;                   // bytes consumed; -1 after a failed read
} VPLBufReader_t;

// Starts reading `len` bytes at `data`.
void VPLBufReader_Init(VPLBufReader_t* reader, const void* data, int len);

// Reads 8 bytes as a big-endian unsigned 64-bit number into *value and advances by 8.
// With fewer than 8 bytes left the reader fails and *value is untouched.
void VPLBufReader_ReadU64Be(VPLBufReader_t* reader, uint64_t* value);

// True once a read has failed.
bool VPLBufReader_Failed(const VPLBufReader_t* reader);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstdlib>
#include <string_view>

// Reads a number that came from outside (a peer's field, a segment of a request path) as
// an unsigned decimal: the whole text is a run of the digits 0-9 within 64 bits. False
// for anything else ("", a sign, blanks, "0x", bytes after the digits, a larger number);
// `value` is then unchanged. Unlike strtoull it takes no prefix of the text.
bool VPLConv_ParseDecimal(std::string_view text, uint64_t& value);

// As VPLConv_ParseDecimal, for a run of hexadecimal digits (0-9, a-f, A-F), no "0x".
bool VPLConv_ParseHex(std::string_view text, uint64_t& value);

// The deleter of std::unique_ptr holders of memory that must be released with free()
// (texts from VPLString_MallocPrintf, strdup, C libraries): std::unique_ptr<char, VPLFreeDeleter>.
struct VPLFreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
#endif

#endif
