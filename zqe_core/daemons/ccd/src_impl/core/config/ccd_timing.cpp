/*
 * Holds the one wait-time record that getter, setter and reset share through timing().
 */
#include "ccd_timing.hpp"

namespace {
CCDTiming& timing() {
    static CCDTiming s_timing;
    return s_timing;
}
}  // namespace

const CCDTiming& CCDTiming_Get() { return timing(); }

void CCDTiming_Set(const CCDTiming& t) { timing() = t; }

void CCDTiming_Reset() { timing() = CCDTiming{}; }
