// The mapping between the platform layer's thread priorities (0 normal, 1..9 real-time)
// and the native scheduling policy and priority.
#ifndef ZQE_VPL_THREAD_PRIO_H
#define ZQE_VPL_THREAD_PRIO_H

namespace vpl_internal {

// Native policy and priority for a VPL priority: 0 gives SCHED_OTHER at 0; p in 1..9
// gives SCHED_RR at int(p / 9.0 * 98) + 1 (11, 22, ... 99); any other value gives
// SCHED_RR at -1, which the platform refuses.
void vplPrioToNative(int vplPrio, int* policy, int* nativePrio);

// VPL priority of a native policy and priority: SCHED_OTHER at 0 gives 0; a native
// priority q in 1..99 gives int((q - 1) / 98.0 * 9); anything else VPL_ERR_INVALID.
int nativeToVplPrio(int policy, int nativePrio);

}  // namespace vpl_internal

#endif
