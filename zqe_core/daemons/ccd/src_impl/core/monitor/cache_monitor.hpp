// The cache monitor: the thread that refreshes the signed-in user's directory data, the
// marks that make data stale, the wait for fresh data, and the cache's handling of the
// notification service's notices, of network changes and of new dataset content.
//
// Lock order: every function here takes the cache lock itself; those marked "no hold"
// stop the process when the calling thread holds it.
#ifndef ZQE_CACHE_MONITOR_HPP
#define ZQE_CACHE_MONITOR_HPP

#include <cstdint>

#include "cache_player.hpp"
#include "ccd_types.pb.h"
#include "ccdi_rpc.pb.h"
#include "vpl_time.h"
#include "vplex_sync_agent_notifier.pb.h"

// Starts the monitor thread of one activation (joinable; see CacheMonitor_JoinThreads)
// and joins the threads of earlier activations that have ended. 0 or the spawn's code.
int CacheMonitor_Start(uint32_t activationId);
// The monitor thread; `arg` carries the activation id (cast from an integer). It ends at
// its first look at the slot after that activation is gone.
void* CacheMonitor_VsdsThreadFn(void* arg);

// For the daemon's stop, after the cache was quit: waits up to `timeout` until every
// monitor thread has ended and joins them. A thread still running then (inside a
// refresh's service call) is logged and left detached: it ends at its next look at the
// cache, which it finds stopped. True when every thread was joined.
bool CacheMonitor_JoinThreads(VPLTime_t timeout);

// Waits until every monitor thread has ended and joins those that did; false when
// `timeout` passed first (nothing is detached). For tests that quit the cache without
// the daemon's stop.
bool CacheMonitor_WaitForThreadsToEndForTest(VPLTime_t timeout);

// Marks the user's data of the given kinds stale and schedules a refresh: a first mark
// schedules it the timing record's first-mark delay later, a further mark pushes it to
// at least the mark spacing after itself, never past the cap after the first mark.
void CacheMonitor_MarkDirty(uint64_t userId, const CachedUserDataFlags& flags);
// The same for whoever is signed in (nothing when nobody is).
void CacheMonitor_MarkDirtyAll(const CachedUserDataFlags& flags);
// The mark itself. REQUIRES: the write hold.
void cacheMonitor_privMarkDirty(CachePlayer& player, const CachedUserDataFlags& flags);

// Returns 0 at once when the notification connection is up and every requested kind is
// up to date; else waits (without limit) for the next refresh and returns its result
// (CCD_ERROR_NOT_SIGNED_IN when the activation is gone or the user signs out). REQUIRES:
// no hold.
int CacheMonitor_UpdateIfNeeded(uint32_t activationId, const CachedUserDataFlags& flags);
// The same for the sync user (by user id, or player 0); CCD_ERROR_NOT_SIGNED_IN when
// missing.
int CacheMonitor_UpdateIfNeeded(bool byUserId, uint64_t userId, const CachedUserDataFlags& flags);

// A sync-agent notice of the notification service: marks the recipients' data, or
// queues a dataset-content event and tells the sync modules. Runs on the notification
// client's thread; no hold.
void Cache_ProcessSyncAgentNotification(const vplex::syncagent::notifier::SyncAgentNotification& notice,
                                        uint64_t asyncId);
// Signs the user out locally with `reason` when `sessionHandle` is 0 or the user's
// current session. REQUIRES: no hold.
void Cache_ProcessExpiredSession(uint64_t sessionHandle, ccd::LogoutReason_t reason);
// The notification connection came up: the local HTTP service's server information is
// refreshed and the sync modules are told. REQUIRES: no hold.
void Cache_OnAnsConnected();

// The device changed network.
void Cache_OnDifferentNetwork();

// Tells the sync-down module about new content of the user's photo-stream dataset
// (`datasetId` 0: every dataset of the user) when the user downloads photo streams.
void Cache_NotifySyncDownModule(uint64_t userId, uint64_t datasetId, bool overrideAnsCheck);

// The CCDI listing of the user's datasets, refreshed first unless `onlyUseCache`. 0;
// CCD_ERROR_NOT_SIGNED_IN; the refresh's code. REQUIRES: no hold.
int Cache_ListOwnedDatasets(uint64_t userId, ccd::ListOwnedDatasetsOutput* out, bool onlyUseCache);

#endif
