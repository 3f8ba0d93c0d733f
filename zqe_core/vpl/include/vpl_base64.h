// Base64 (RFC 4648) into caller buffers: the standard alphabet with "=" padding,
// optionally with a line feed after every 76 output characters (the XML form of bytes
// fields), or the URL-safe alphabet ("-" and "_" for 62 and 63) for ids in URL paths and
// file names. The decoder reads both alphabets, mixed, and skips every other byte.
//
// Thread safety: both calls may run on any number of threads at once; the only shared
// data are constant tables.
#ifndef ZQE_VPL_BASE64_H
#define ZQE_VPL_BASE64_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of the buffer VPL_EncodeBase64 needs for srcLen bytes, the NUL included: with
// g = ceil(srcLen / 3) groups, 4g + 1, plus one line feed per 19 groups (floor(g / 19))
// with line breaks. SIZE_MAX when the size cannot be represented.
size_t VPL_Base64EncodedSize(size_t srcLen, bool addNewLines);

// Encodes srcLen bytes at src into dst and NUL-terminates. On entry *dstLen is dst's
// capacity; on return it is the size needed, the NUL included, in every case. With
// addNewLines a line feed follows every 19th group (76 characters), also after the last
// group when the number of groups is a multiple of 19. urlSafe selects "-" and "_" for 62
// and 63. When the capacity is smaller than needed (or dst is null) nothing is written
// and a warning is traced. A null src encodes as the empty text. A null dstLen does
// nothing.
void VPL_EncodeBase64(const void* src, size_t srcLen, char* dst, size_t* dstLen, bool addNewLines, bool urlSafe);

// Decodes srcLen characters at src into dst. On entry *dstLen is dst's capacity; on return
// it is the number of decoded bytes, which can be larger than the capacity: bytes beyond
// the capacity are dropped, so the caller compares the result with the capacity to notice
// truncation. Characters outside both alphabets ("=", white space, line feeds, bytes of
// 0x80 and above) are skipped, so padding is optional and symbols on either side of a
// skipped character join into one group. A final group of two or three symbols yields the
// one or two bytes it completes; a single leftover symbol yields nothing and a warning
// trace. No NUL is added. A null src decodes as empty; a null dst counts as capacity 0;
// a null dstLen does nothing.
void VPL_DecodeBase64(const char* src, size_t srcLen, void* dst, size_t* dstLen);

#ifdef __cplusplus
}
#endif

#endif
