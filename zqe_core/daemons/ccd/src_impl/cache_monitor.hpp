// The cache monitor as sign-in, activation and the CCDI operations call it: the thread
// that refreshes the signed-in user's directory data, the marks that make data stale,
// the wait for fresh data, and the notices of network changes and new content.
#ifndef ZQE_CACHE_MONITOR_HPP
#define ZQE_CACHE_MONITOR_HPP

#include <cstdint>

#include "cache_player.hpp"

// The monitor thread of one activation; `arg` carries the activation id (cast from an
// integer). It ends at its first look at the slot after that activation is gone.
void* CacheMonitor_VsdsThreadFn(void* arg);

// Marks the user's data of the given kinds stale and schedules a refresh. No hold
// required.
void CacheMonitor_MarkDirty(uint64_t userId, const CachedUserDataFlags& flags);

// Returns at once when the notification connection is up and every requested kind is
// up to date; else waits for the next refresh and returns its result
// (CCD_ERROR_NOT_SIGNED_IN when the activation is gone). REQUIRES: no hold.
int CacheMonitor_UpdateIfNeeded(uint32_t activationId, const CachedUserDataFlags& flags);

// The device changed network.
void Cache_OnDifferentNetwork();

// Tells the sync-down module about new content of a dataset of the user (0: all).
void Cache_NotifySyncDownModule(uint64_t userId, uint64_t datasetId, bool overrideAnsCheck);

#endif
