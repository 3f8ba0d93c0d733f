// Compiled-in trace settings and the effective-level rule.
#include "vplex_trace_internal.h"

namespace vplex_trace {

namespace {

// Keeps the trace settings of the build in one constant table and works out from them the level
// that applies to a group and sub-group. VPLTrace_On and VPLTrace_GetLevel pass compiledSettings()
// to effectiveLevel, which reads nothing else. The text functions serve the printer's line prefix.
#define VPLEX_TRACE_GROUP(G)                                                          \
    GroupSettings {                                                                   \
        VPLTRACE_##G##_ENABLE, VPLTRACE_##G##_ENABLE_MASK, VPLTRACE_##G##_DISABLE_MASK, \
            VPLTRACE_##G##_LEVEL, {}, "VPLTRACE_" #G "_ENABLE",                       \
            "VPLTRACE_" #G "_ENABLE_MASK", "VPLTRACE_" #G "_DISABLE_MASK",            \
            "VPLTRACE_" #G "_LEVEL"                                                   \
    }

// The groups are found by position, so their order here must match the VPLTRACE_GRP_ numbers. The
// empty braces in the macro zero all sub-group levels, which leaves them to the group level.
constexpr Settings kCompiled = {
    VPLTRACE_GLOBAL_ENABLE,
    VPLTRACE_DEFAULT_LEVEL,
    /*showTime=*/true,
    /*showThread=*/true,
    /*showFunction=*/true,
    /*datePrefix=*/nullptr,
    /*linePrefix=*/nullptr,
    /*traceFile=*/nullptr,
    {VPLEX_TRACE_GROUP(VPL), VPLEX_TRACE_GROUP(LIB), VPLEX_TRACE_GROUP(APP), VPLEX_TRACE_GROUP(BVS)},
};

#undef VPLEX_TRACE_GROUP

}  // namespace

const Settings& compiledSettings() { return kCompiled; }

int effectiveLevel(const Settings& settings, int grpNum, int subGrp) {
    const GroupSettings& group = settings.groups[grpNum];
    // Sub-group 3 tests bit 0x8. The masks have 32 bits, so a sub-group number must stay below 32.
    const uint32_t bit = uint32_t{1} << subGrp;
    // Any one of these switches the sub-group off, and the disable mask beats the enable mask.
    if (!settings.globalEnable || !group.enable || (group.enableMask & bit) == 0 ||
        (group.disableMask & bit) != 0) {
        return VPLTRACE_LEVEL_OFF;
    }
    // The most specific level wins, even when it is lower: sub-group 2 under group 5 gives 2.
    if (group.subgroupLevels[subGrp] != VPLTRACE_LEVEL_DEFAULT) return group.subgroupLevels[subGrp];
    if (group.level != VPLTRACE_LEVEL_DEFAULT) return group.level;
    return settings.defaultLevel;
}

const char* levelText(int level) {
    switch (level) {
    case VPLTRACE_LEVEL_DEBUG: return "***DEBUG***";
    case VPLTRACE_LEVEL_ALL: return " ALL ";
    case VPLTRACE_LEVEL_DEFAULT: return "^^DEFAULT^^";
    case VPLTRACE_LEVEL_ERROR: return "##ERR##";
    case VPLTRACE_LEVEL_WARN: return "!!WRN!!";
    case VPLTRACE_LEVEL_INFO: return " INF ";
    case VPLTRACE_LEVEL_FINE: return " FN1 ";
    case VPLTRACE_LEVEL_FINER: return " FN2 ";
    case VPLTRACE_LEVEL_FINEST: return " FN3 ";
    // Never null, because the printer measures the text with strlen.
    default: return "???UNKNOWN???";
    }
}

const char* groupName(int grpNum) {
    switch (grpNum) {
    case VPLTRACE_GRP_VPL: return "VPL";
    case VPLTRACE_GRP_LIB: return "LIB";
    case VPLTRACE_GRP_APP: return "App";
    case VPLTRACE_GRP_BVS: return "BVS";
    default: return "???UNKNOWN???";
    }
}

}  // namespace vplex_trace
