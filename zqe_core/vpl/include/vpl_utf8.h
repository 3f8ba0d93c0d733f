// The one UTF-8 check of the platform layer and of everything above it that must tell
// well-formed text from other bytes (device information, the masked message printer).
#ifndef ZQE_VPL_UTF8_H
#define ZQE_VPL_UTF8_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when the `len` bytes at `text` are well-formed UTF-8: every character in its
// shortest form (no overlong encodings such as C0 80 or E0 80 80), no surrogate code
// points (U+D800..U+DFFF, ED A0 80 ..), nothing above U+10FFFF, and no character cut off
// at the end. NUL bytes are characters like any other. An empty text (also a null
// `text` with `len` 0) is well-formed. Thread-safe; needs no VPL_Init.
bool VPL_IsValidUtf8(const char* text, size_t len);

#ifdef __cplusplus
}
#endif

#endif
