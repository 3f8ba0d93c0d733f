// The lengths of every wait of the daemon core, in one record.
//
// Code of the core never writes a wait time as a literal: it reads the field here at the
// moment it waits. Tests shorten the fields (CCDTiming_Set) so that nothing sleeps for
// real seconds; the daemon itself never changes them.
//
// Thread safety: the record is read without a lock from any thread. Set it only while no
// daemon thread runs (before CCDStart, after CCDWaitForExit), as tests do.
#ifndef ZQE_CCD_TIMING_HPP
#define ZQE_CCD_TIMING_HPP

#include "vpl_time.h"

struct CCDTiming {
    // Pause before a wait on the core condition is tried again after the wait itself
    // failed (main-loop thread and logout gate).
    VPLTime_t condWaitRetry = 100 * 1000;
    // Cache monitor: a first stale mark schedules the refresh this much later; each
    // further mark pushes it to at least `monitorMarkSpacing` after that mark, never past
    // `monitorMaxDelay` after the first mark.
    VPLTime_t monitorFirstMarkDelay = 3 * 1000 * 1000;
    VPLTime_t monitorMarkSpacing = 1 * 1000 * 1000;
    VPLTime_t monitorMaxDelay = 10 * 1000 * 1000;
    // The stop's wait for the cache monitor threads to end; longer than one service call
    // of a refresh under way, after which a thread sees the stopped cache.
    VPLTime_t monitorStopWait = 40 * 1000 * 1000;
    // The stop's wait, in all, for the threads the user's modules end after their stop
    // (the sync engines' dispatchers, the relay client's threads): longer than a
    // transfer's or a relay exchange's own time-out.
    VPLTime_t moduleStopWait = 40 * 1000 * 1000;
    // Time-out of one identity-service exchange.
    VPLTime_t iasCallTimeout = 30 * 1000 * 1000;
    // Retry of failed work of the sync engines.
    VPLTime_t syncRetryInterval = 900ull * 1000 * 1000;
    // Notification connection: a rejected login blob is fetched anew at most once per
    // this interval; the pause after a background-mode check.
    VPLTime_t ansCredentialRefreshInterval = 30ull * 60 * 1000 * 1000;
    VPLTime_t ansBackgroundPause = 3 * 1000 * 1000;
    // Transport credentials: pause after each failed query of the cache.
    VPLTime_t tsCredQueryRetryPause = 3 * 1000 * 1000;
};

// The record in force (the defaults above until CCDTiming_Set).
const CCDTiming& CCDTiming_Get();

// Replaces the record. For tests; see the thread-safety note above.
void CCDTiming_Set(const CCDTiming& timing);

// Puts the defaults back.
void CCDTiming_Reset();

#endif
