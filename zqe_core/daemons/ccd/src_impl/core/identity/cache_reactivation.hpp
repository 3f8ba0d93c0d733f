// The kept user whose reactivation at start failed for a reason that may pass (a disk
// with no room or busy, short of memory, the network not up: Cache_ActivationMayPassLater):
// the user stays signed in on disk, and one thread tries the activation again, first
// kCacheReactivationFirstDelay after the failure and then at doubling intervals of at
// most kCacheReactivationMaxDelay, until it succeeds, fails with any other code (the
// record is gone, unreadable, has no session, is damaged or of another version; a module
// refused for good), the device credentials are gone (then the user is signed out on
// disk, as at start), the slot is signed in by a sign-in, a sign-out drops the user, or
// the cache quits. An activation made so is recorded and announced as a sign-in's is
// (privProcessAfterActivateUser): the app hears that the user it expected at launch is
// signed in after all.
//
// Each try passes the logout gate (CCDPrivBeginLogout) as a sign-out does: a sign-in
// waits until a failed try has stopped what it started, and the daemon's stop waits for a
// try under way; once a stop was requested no try begins.
//
// Thread safety: all functions may be called from any thread. Lock order: the cache lock
// before the module's own mutex; the retry thread never holds its mutex while it takes
// the cache lock.
#ifndef ZQE_CACHE_REACTIVATION_HPP
#define ZQE_CACHE_REACTIVATION_HPP

#include <cstdint>

#include "vpl_time.h"

inline constexpr VPLTime_t kCacheReactivationFirstDelay = VPLTIME_SECOND;
inline constexpr VPLTime_t kCacheReactivationMaxDelay = 60 * VPLTIME_SECOND;

// True when a failed activation with `rc` may succeed later without a new sign-in: the
// codes a full, failing or busy disk, a shortage of memory or descriptors, or a network
// not up yet give (as the platform, the cache files and the per-user databases report
// them). Every other code ends the retries.
bool Cache_ActivationMayPassLater(int rc);

// Keeps `userId` pending and starts the retry thread (Cache_Init, after a reactivation
// that failed otherwise than for good). Returns 0, or the thread start's code (nothing
// is then pending). REQUIRES: no cache lock held.
int Cache_StartReactivation(uint64_t userId);

// Stops the retry thread and joins it; nothing is pending afterwards. A retry under way
// ends first. REQUIRES: no cache lock held (Cache_Quit, before it takes the lock).
void Cache_StopReactivation();

// Drops the pending user, if any: a sign-out while nobody is active in the slot. The
// retry thread ends at its next look. Callable with or without the cache lock.
void Cache_DropPendingReactivation();

// The user pending reactivation, 0 for none.
uint64_t Cache_PendingReactivationUser();

// The delays of the retries (first, most); 0 for both restores the defaults. For tests.
void Cache_SetReactivationDelaysForTest(VPLTime_t first, VPLTime_t most);

#endif
