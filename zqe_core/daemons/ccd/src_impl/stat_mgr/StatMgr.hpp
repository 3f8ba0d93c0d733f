// The usage-statistics manager of the signed-in user: counts app events per (event id,
// app id) and reports the counts to the operations service about once per report
// interval (statMgrReportInterval, 86400 s) per event id, in batches of at most 100
// records, from a detached reporter thread. Counts not yet reported live in the user's
// cache record (stat_event_wait_list; the last report time of each event id in
// stat_event_list) and survive restarts. A failed report keeps its records; the retry
// waits 900 s, then 3600 s, then one report interval. A batch the service refused (4xx)
// three times in a row is dropped, so that it does not hold back the records behind it.
// App and event ids are at most 128 bytes (each goes into the report's address): a
// longer one is refused (CCD_ERROR_PARAMETER) and dropped when read from the cache.
//
// Each entry point returns 0 or a negative code; while no manager exists every one but
// StatMgr_Start logs "StatMgr not available yet - ignore" and returns CCD_ERROR_NOT_INIT.
//
// Thread safety: every entry point may be called from any thread. Lock order: the cache
// lock, the re-entrant module mutex, the manager's mutex (the daemon's rule of the cache
// lock first): StatMgr_Start may be called with the cache write lock held (activation);
// StatMgr_Stop and StatMgr_AddEventBegin take it themselves (the caller holds no lock or
// the write hold), and so does the reporter before it saves. The reporter holds no lock
// while it sends.
#ifndef ZQE_STAT_MGR_HPP
#define ZQE_STAT_MGR_HPP

#include <cstdint>
#include <string>

#include "vpl_time.h"

// Starts the manager for the signed-in user `userId`: loads the lists from the cache
// record (emptying its wait list in memory) and spawns the reporter. CCD_ERROR_ALREADY_INIT
// when one exists; CCD_ERROR_NOT_SIGNED_IN without the user's record; the lock's or the
// spawn's code (no manager is left then).
int StatMgr_Start(uint64_t userId);
// Saves the lists to the cache record, forgets the manager and tells the reporter to
// end (it frees the manager). The stop's code.
int StatMgr_Stop();
// Wakes the reporter (the notification-service connection came up).
int StatMgr_NotifyConnectionChange();
// Counts one occurrence of `eventId` for `appId` and saves the lists.
int StatMgr_AddEventBegin(const std::string& appId, const std::string& eventId);
// Records nothing (an app going to the background ends nothing that is counted).
int StatMgr_AddEventEnd(const std::string& appId, const std::string& eventId);

// What the manager asks of the daemon core for a report, and its waits. The defaults
// ask CCDIGetInfraHttpInfo and wait as planned; tests install their own (not owned; set
// while no manager runs; null restores the defaults).
class StatMgrServices {
public:
    virtual ~StatMgrServices() = default;
    // 0 with the operations service's URL prefix ("https://host:port"), the session
    // handle (decimal text) and the service ticket (base64), or a negative code.
    virtual int getOpsHttpInfo(uint64_t userId, std::string& urlPrefix, std::string& sessionHandle,
                               std::string& serviceTicket);
    // The reporter's next wait in microseconds, given the one it planned.
    virtual VPLTime_t reporterWait(VPLTime_t planned) { return planned; }
};
void StatMgr_SetServices(StatMgrServices* services);

// Reads the operations service's answer to a report (outside input): a JSON object that
// may name the address of the next report ("redirectUrl", kept only when it is https,
// since the report carries the session handle and the ticket) and the next report
// interval in minutes ("nextReportTime", kept when 1 to 71582788, so that it fits the
// interval in seconds). Sets *redirectUrl (empty when none is kept) and *intervalSec (0
// when none is kept). Any text is accepted; nothing is kept from a text that is not an
// object. Thread-safe.
void StatMgr_ReadReportReply(const std::string& body, std::string* redirectUrl, uint32_t* intervalSec);

// Waits up to `timeout` until no manager object exists any more (the reporter of the
// last stop has ended); true when none is left.
bool StatMgr_WaitDestroyed(VPLTime_t timeout);

#endif
