// Collects the trace lines (and, through the trace, the platform reports) produced while
// a test runs, so that tests can check warnings and information lines.
#ifndef ZQE_VPL_TESTS_TRACE_LINE_CAPTURE_H
#define ZQE_VPL_TESTS_TRACE_LINE_CAPTURE_H

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "vplex_trace.h"

namespace trace_capture {

struct Line {
    int level;
    int group;
    int subgroup;
    std::string text;
};

inline std::mutex& linesMutex() {
    static std::mutex m;
    return m;
}

inline std::vector<Line>& lines() {
    static std::vector<Line> all;
    return all;
}

inline void callback(int level, const char*, int, const char*, bool, int grp, int subGrp, const char* fmt,
                     va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    }
    std::lock_guard<std::mutex> lock(linesMutex());
    lines().push_back(Line{level, grp, subGrp, std::move(text)});
}

// Registers the capture as the trace callback and forgets earlier lines. False when the
// trace was already started with another callback in this process (then nothing can be
// captured and the caller should skip its checks of trace lines).
inline bool start() {
    VPLTrace_Init(&callback);
    static const char kProbe[] = "trace capture probe";
    VPLTrace_Trace(VPLTRACE_LEVEL_ALL, __FILE__, __LINE__, nullptr, true, VPLTRACE_GRP_VPL, 0, "%s", kProbe);
    std::lock_guard<std::mutex> lock(linesMutex());
    bool active = false;
    for (const Line& line : lines()) {
        active = active || line.text == kProbe;
    }
    lines().clear();
    return active;
}

// The captured lines whose text equals `text`.
inline std::vector<Line> matching(const std::string& text) {
    std::lock_guard<std::mutex> lock(linesMutex());
    std::vector<Line> found;
    for (const Line& line : lines()) {
        if (line.text == text) {
            found.push_back(line);
        }
    }
    return found;
}

inline size_t count() {
    std::lock_guard<std::mutex> lock(linesMutex());
    return lines().size();
}

}  // namespace trace_capture

#endif
