// Validity of UTF-8 text that came from outside (a keychain item, a peer's catalog, a
// subscription's folder): one strict reading for every place that must refuse bad bytes
// rather than carry them on.
#ifndef ZQE_PLATFORM_FOUNDATION_UTF8_H
#define ZQE_PLATFORM_FOUNDATION_UTF8_H

#include <string_view>

// True when `bytes` is well-formed UTF-8: no stray continuation bytes, no sequence cut
// short, no overlong forms, no surrogates (U+D800..U+DFFF) and nothing above U+10FFFF.
bool UTF8_IsValid(std::string_view bytes);

#endif
