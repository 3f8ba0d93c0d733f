// Assertions of every module. A false condition calls VPLStack_Trace, which writes the
// failure to standard output and to the trace (so, once the log is started, to the log)
// and stops the process. Assertions are checked in every build type: they guard
// invariants whose breach would corrupt data, not debugging aids.
#ifndef ZQE_VPLEX_ASSERT_H
#define ZQE_VPLEX_ASSERT_H

#include "vpl_string.h"  // VPL_VOID_PTR_NULL

#ifdef __cplusplus
extern "C" {
#endif

// Reports an assertion failure at file:line (in `func`, which may be null) with the
// printf-style message and aborts the process. Never returns. Thread-safe.
void VPLStack_Trace(const char* file, const char* func, int line, const char* fmt, ...)
    __attribute__((noreturn, format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

// Fails unconditionally with a message of the caller's.
#define FAILED_ASSERT(...) VPLStack_Trace(__FILE__, __func__, __LINE__, __VA_ARGS__)

// Fails with the text of the expression when it is false.
#define ASSERT(exp)                                                    \
    do {                                                               \
        if (!(exp)) VPLStack_Trace(__FILE__, __func__, __LINE__, "%s", #exp); \
    } while (0)

// Comparisons: a failure shows both expressions and their values, formatted with `fmt`
// (a printf conversion for the values' type), as "<a> (value) op <b> (value)".
#define VPLEX_ASSERT_CMP_(a, op, b, fmt)                                                 \
    do {                                                                                 \
        if (!((a)op(b)))                                                                 \
            VPLStack_Trace(__FILE__, __func__, __LINE__, "<" #a "> (" fmt ") " #op " <" #b \
                           "> (" fmt ")", (a), (b));                                     \
    } while (0)
#define ASSERT_EQUAL(a, b, fmt) VPLEX_ASSERT_CMP_(a, ==, b, fmt)
#define ASSERT_NOT_EQUAL(a, b, fmt) VPLEX_ASSERT_CMP_(a, !=, b, fmt)
#define ASSERT_GREATER(a, b, fmt) VPLEX_ASSERT_CMP_(a, >, b, fmt)
#define ASSERT_GREATER_OR_EQUAL(a, b, fmt) VPLEX_ASSERT_CMP_(a, >=, b, fmt)
#define ASSERT_LESS(a, b, fmt) VPLEX_ASSERT_CMP_(a, <, b, fmt)
#define ASSERT_LESS_OR_EQUAL(a, b, fmt) VPLEX_ASSERT_CMP_(a, <=, b, fmt)

// Fails when the pointer is null: "<p> (%p) != <VPL_VOID_PTR_NULL> (%p)".
#define ASSERT_NOT_NULL(p)                                                                  \
    do {                                                                                    \
        if ((const void*)(p) == (const void*)VPL_VOID_PTR_NULL)                                          \
            VPLStack_Trace(__FILE__, __func__, __LINE__, "<" #p "> (%p) != <VPL_VOID_PTR_NULL> (%p)", \
                           (const void*)(p), VPL_VOID_PTR_NULL);                            \
    } while (0)

#endif
