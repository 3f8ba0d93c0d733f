// The cache object and its files.
//
// One CCDCache for the process holds the cache lock, the main state that survives
// restarts (who is signed in, the users signed out lately, the background interval),
// the summaries of every user with a readable record on disk, the one player slot and a
// few daemon-wide switches. Two kinds of files persist it under the storage root:
//   cache/main.bin                    varint 1, then ccd::CCDMainState to the end
//   cache/users/<16 hex>/userdata.bin varint 1, varint N, N bytes of
//                                     ccd::CachedUserSummary, then ccd::CachedUserDetails
//                                     to the end
// Both are written whole to a temporary file (mode 0600) that is synced and renamed over
// the old one, inside folders of mode 0700: a crash leaves the old file or the new one.
// A damaged file is never half-read: the caller's records are changed only by a read that
// succeeded.
//
// Thread safety: every field of the cache is read under the cache lock and written under
// its write hold. Cache_Init and Cache_Quit run on the start and stop path while no other
// daemon thread uses the cache.
#ifndef ZQE_CACHE_HPP
#define ZQE_CACHE_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "cache_lock.hpp"
#include "cache_player.hpp"
#include "ccd_types.pb.h"

#define CACHE_FILE_FORMAT_VERSION 1
#define CACHE_MAX_PLAYERS 1
// Mode of the cache files and of the folders that hold them.
#define CACHE_FILE_MODE 0600
#define CACHE_DIR_MODE 0700

struct CCDCache {
    RWLock lock;
    ccd::CCDMainState mainState;
    ccd::CachedUserSummaryList cachedUsers;
    std::unique_ptr<CachePlayer> players[CACHE_MAX_PLAYERS];  // made by Cache_Init
    bool networkDisabled = false;
    std::string foregroundAppId;
    int32_t foregroundAppType = 0;
    int32_t currentBackgroundIntervalSec = 0;
    bool onlyMobileNetworkAvailable = false;
    bool streamPowerMode = false;
    int32_t powerMode = 0;
};

// The one cache object, made when first used.
CCDCache& __cache();

// True from the moment Cache_Init made the player slot until Cache_Quit tears it down.
bool Cache_IsInitialized();

// Makes cache/users, the player slot, restores main.bin, reactivates the signed-in user
// (or signs them out on disk when the device credentials are gone; a reactivation that
// failed for a reason that may pass is tried again later, Cache_StartReactivation) and
// rebuilds the user summaries. Returns 0 or a negative code: the users folder could not be made (the cache
// stays uninitialised), or the summaries could not be rebuilt. A damaged main.bin is
// only logged: the defaults stay.
int Cache_Init();

// The kept user `userId` of a device whose credential files are gone is signed out on
// disk (logged_in_user 0, main.bin written; a write that fails is only logged, and the
// next start finds the same): the start's check, and the retried reactivation's.
// REQUIRES: the write hold.
void cache_signOutWithoutDeviceCredentials(uint64_t userId);

// Ends the retries of a pending reactivation, deactivates the signed-in user (main.bin
// keeps them, so the next start reactivates them), tears the cache down and stops the modules that write to it. Safe after a
// failed or missing Cache_Init. Returns 0.
int Cache_Quit();

// Writes the player's summary and details to its userdata.bin, then rebuilds the
// summaries. Returns 0; CCD_ERROR_INVALID_USER_DATA without a user name (nothing
// written); UTIL_ERR_FOPEN, CCD_ERROR_WRITE_CACHE or the platform code of the failed
// step (the old file stays); or the rebuild's code. REQUIRES: the cache lock for write.
int writeCachedData(CachePlayer& player);

// Reads userdata.bin of `userId` into *summary and, when `details` is not null, into
// *details. Returns 0; UTIL_ERR_FOPEN / UTIL_ERR_NO_MEM when it cannot be opened;
// CCD_ERROR_BAD_CACHE_VERSION for a version other than 1; CCD_ERROR_CACHE_CORRUPT when
// damaged or stored for another user. On failure both records are left as they were.
// Details missing a required field are accepted with a warning. No lock needed.
int readCachedUserData(uint64_t userId, ccd::CachedUserSummary* summary, ccd::CachedUserDetails* details);

// Rebuilds the summary list from the users folder: one summary per folder named by 16
// hex digits whose file can be read, in listing order; other entries are skipped and
// left on disk. Returns 0, CCD_ERROR_OPENDIR, a lock failure or a listing error. Takes
// the write hold itself: callable with or without an enclosing write hold, never under
// a read-only hold.
int Cache_UpdateUserSummaries();

// Writes the main state to main.bin. Returns 0 or the failing step's code (the old file
// stays). REQUIRES: the cache lock for write.
int cache_writeMainState();

// The main state's write of a sign-out of `userId` (logged_in_user already 0 in memory):
// cache_writeMainState, and when that fails (a disk with no room for the new file) the
// old main.bin made to name nobody signed in, in place (cache_clearLoggedInUserInPlace),
// so that the next start does not sign the user in again. Returns 0 when the file on
// disk names nobody signed in afterwards, else the write's code. REQUIRES: the write
// hold.
int cache_writeSignedOutMainState(uint64_t userId);

// Overwrites, in the main.bin on disk, the value of logged_in_user (a fixed64: the file
// keeps its length and needs no new room) with 0, when the file is as this daemon writes
// it and names `userId`; the rest of the file stays. Returns 0, UTIL_ERR_FOPEN,
// CCD_ERROR_BAD_CACHE_VERSION, CCD_ERROR_CACHE_CORRUPT (not this daemon's form, or
// another user) or CCD_ERROR_WRITE_CACHE. REQUIRES: the write hold.
int cache_clearLoggedInUserInPlace(uint64_t userId);

// The first cached summary whose username equals `username` exactly, or null; valid
// while the lock is held. REQUIRES: the cache lock.
const ccd::CachedUserSummary* cache_getCachedUserSummary(const std::string& username);

// The main state's background_mode_interval_sec, 0 when negative. REQUIRES: the lock.
int32_t cache_getBackgroundModeIntervalSecs();

// The player slot of index `playerIndex` when its user is signed in, else null; the slot of
// `userId` / of activation `activationId` when signed in, else null. REQUIRES: the lock;
// the result is valid while it is held.
CachePlayer* cache_getUserByPlayerIndex(int playerIndex);
CachePlayer* cache_getUserByUserId(uint64_t userId);
CachePlayer* cache_getUserByActivationId(uint32_t activationId);

// 1.
int Cache_GetMaxPlayers();

// Dumps to the log at info level; each takes the read hold itself. Secret fields of the
// records appear only with their length.
void Cache_LogSummary();
void Cache_LogUserCache();
void Cache_LogAllCaches();

// Activation of the player slot. cache_activateUser reads the user's file into the slot,
// checks the session, gives the slot the next activation id (never 0) and starts the
// per-user services in order. On failure everything the activation had started is
// stopped again, the slot is empty and the code returned (CCD_ERROR_PARAMETER for a
// player index other than 0, CCD_ERROR_SLOT_OCCUPIED, the read's code,
// CCD_ERROR_NOT_SIGNED_IN for a signed-out record, CCD_ERROR_INTERNAL for a user id 0,
// CCD_ERROR_NO_HTTP_PORT when the stream service did not start, or the failing start's
// code). The caller must call privStopModulesThatWriteToCache after releasing the lock
// when it fails (it stops the local servers and the modules that write to the cache).
// REQUIRES: the write hold.
int cache_activateUser(int playerIndex, uint64_t userId);

// Starts (activate) or stops (deactivate) the per-user services of the slot: the cache
// monitor thread, the notification connection, the device states, the transport's local
// information and stream service, sync-down and sync-up, the sync registrations and the
// document support, document sync-down, the statistics manager, the thumbnail migration,
// the power mode and the pinned-media store. A failed start stops what was started and
// returns its code; deactivation returns 0. The local information and stream service
// are only taken out of the slot, for privStopModulesThatWriteToCache to stop.
// `clearUserData` (sign-out) is passed to every stop and removes the pinned items.
// REQUIRES: the write hold.
int privActivateOrDeactivateUser(CachePlayer& player, bool activate, bool clearUserData);

// Deactivates the slot's user and empties the slot. The user's local servers (the HTTP
// service with the transport, and its local information) are only taken out of the slot:
// the caller must call privStopModulesThatWriteToCache after releasing the lock, which
// stops them. REQUIRES: the write hold.
void cache_deactivateUser(CachePlayer& player, bool clearUserData);

// The next activation id: the last plus one, skipping 0.
uint32_t cache_nextActivationId();
// Sets the last activation id handed out. For tests of the wrap.
void cache_setLastActivationIdForTest(uint32_t id);

// Stops the modules that write to the cache from their own threads: first the local
// servers of the users deactivated since the last call (their transport's threads query
// the cache), then the media catalog, the thumbnail migration and the statistics
// manager. Returns once every local server taken out before the call has stopped, also
// when another thread's call stops it. REQUIRES: no hold.
void privStopModulesThatWriteToCache();

#endif
