// Which sanitizer the build runs under, for tests that must act differently there (a
// smaller load under AddressSanitizer, a fork ThreadSanitizer cannot follow). GCC names
// the sanitizers by macro, clang only through __has_feature; these two macros are set
// (to 1) under either compiler.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZQE_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQE_ASAN_BUILD 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ZQE_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQE_TSAN_BUILD 1
#endif
#endif
