// The trace's compiled-in settings and the rule that turns them into an effective level.
// Private to the trace; the rule is kept apart from the settings so that it can be
// checked against other settings than the compiled-in ones.
#ifndef ZQE_VPLEX_TRACE_INTERNAL_H
#define ZQE_VPLEX_TRACE_INTERNAL_H

#include <cstdint>

#include "vplex_trace.h"

namespace vplex_trace {

struct GroupSettings {
    int enable;
    uint32_t enableMask;
    uint32_t disableMask;
    int level;                                // 0: use the default level
    int subgroupLevels[VPLTRACE_NUM_SUBGROUPS];  // 0: use the group level
    // The names of the four settings above, kept beside their values.
    const char* enableName;
    const char* enableMaskName;
    const char* disableMaskName;
    const char* levelName;
};

struct Settings {
    int globalEnable;
    int defaultLevel;
    bool showTime;
    bool showThread;
    bool showFunction;
    const char* datePrefix;  // null: none
    const char* linePrefix;  // null: none
    const char* traceFile;   // null: none
    GroupSettings groups[VPLTRACE_NUM_GROUPS];
};

// The settings of this build. Constant for the life of the process.
const Settings& compiledSettings();

// The effective level of (grpNum, subGrp) under `settings`; both must be in range.
int effectiveLevel(const Settings& settings, int grpNum, int subGrp);

// Starts the trace without a callback, after a note on standard error, when nothing
// started it yet. Safe for concurrent callers: one of them starts it.
void ensureInit();

// The printer's texts for a level and a group ("???UNKNOWN???" for others).
const char* levelText(int level);
const char* groupName(int grpNum);

}  // namespace vplex_trace

#endif
