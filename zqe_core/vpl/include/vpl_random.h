// Cryptographically strong random bytes for challenges, IVs and keys. The C library
// generator behind VPL_Random32 is for jitter and picking among equals only; anything an
// attacker must not guess comes from here.
#ifndef ZQE_VPL_RANDOM_H
#define ZQE_VPL_RANDOM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills len bytes at buf from the operating system's strong generator (through OpenSSL).
// Returns VPL_OK with the whole buffer filled; VPL_ERR_INVALID for a null buf with a
// non-zero len (nothing written); VPL_ERR_FAIL when the generator cannot deliver, in which
// case the buffer's contents are unspecified and must not be used. A len of 0 returns
// VPL_OK. Thread-safe; needs no VPL_Init.
int VPL_GetRandomBytes(void* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
