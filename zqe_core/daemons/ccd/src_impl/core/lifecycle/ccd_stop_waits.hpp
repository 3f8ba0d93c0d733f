// The daemon's stop waits for the threads the signed-in user's modules leave running.
//
// Some modules end their threads after their stop call has returned (a sync engine's
// dispatcher leaves its loop at its next look; the relay client's login and service
// threads end on their own). The core cannot call those modules directly (the core's
// tests link recording doubles in their place), so each module registers, when it
// starts, how to wait for its threads; the daemon's stop, once the user's services were
// stopped, calls every registered wait within one bound (CCDTiming::moduleStopWait),
// and `CCDWaitForExit` returns only after that.
//
// Thread safety: any thread may register; the stop calls the waits on its own thread.
#ifndef ZQE_CCD_STOP_WAITS_HPP
#define ZQE_CCD_STOP_WAITS_HPP

#include "vpl_time.h"

// Waits up to `timeout` until the module's threads have ended; true when they have.
using CCDStopWait = bool (*)(VPLTime_t timeout);

// Registers `wait` under `name` (a literal, for the log). Registering the same function
// again changes nothing.
void CCD_RegisterStopWait(const char* name, CCDStopWait wait);

// Calls every registered wait, all within `timeout`; one that runs out is logged with
// its name and the others are still waited for. True when every module's threads ended.
bool CCD_RunStopWaits(VPLTime_t timeout);

#endif
