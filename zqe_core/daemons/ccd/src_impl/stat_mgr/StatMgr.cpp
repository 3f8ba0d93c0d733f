/*
 * Counts usage events per event id and app id, keeps them in the signed-in user's cached details,
 * and posts them in batches to the operations service from one reporter thread. An event enters
 * the wait map and is saved at once; the reporter copies the due records, sends them without
 * holding a lock, then removes what went out and saves again. Locks are taken in the order cache
 * write lock, module mutex, manager mutex. Stopping only signals the reporter, which then frees
 * the manager itself, so a stopped manager can outlive the stop for a while.
 */
#include "StatMgr.hpp"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "cache.hpp"
#include "cache_lock.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccdi.hpp"
#include "file_utils.h"
#include "log.h"
#include "virtual_device.hpp"
#include "vpl_time.h"
#include "vplex_http2.h"
#include "vplex_http_util.h"

namespace {

using json = nlohmann::ordered_json;

constexpr int kDefaultReportIntervalSec = 86400;
// Holds when the configuration gives no positive limit.
constexpr int kDefaultEventCountLimit = 100;
// The wait after the second failure in a row; the first one waits kFailureWaitSec.
constexpr unsigned kRetryTimeSec = 3600;
constexpr unsigned kFailureWaitSec = 900;
// 250 due records go out as three posts of 100, 100 and 50.
constexpr size_t kMaxEventsPerReport = 100;
constexpr size_t kReporterStack = 0x4000;
// VPLTime_t counts microseconds, so this is 30 seconds.
constexpr VPLTime_t kReportTimeout = 30ULL * 1000 * 1000;
// Every record goes into the report's address: ids longer than this are refused, so
// that a batch's address stays bounded.
constexpr size_t kMaxIdLength = 128;
// A batch the service refused this many times in a row is dropped, so that it no longer
// holds back the records behind it.
constexpr int kMaxRefusals = 3;

// Sizes are in bytes, not characters: 128 passes, 129 does not. Checked for new events and again
// for records loaded from the cache.
bool idsFit(const std::string& appId, const std::string& eventId) {
    return appId.size() <= kMaxIdLength && eventId.size() <= kMaxIdLength;
}

// Not owned. The reporter uses it from its own thread, so an installed object must stay alive
// until the managers are destroyed.
std::atomic<StatMgrServices*> g_services{nullptr};

StatMgrServices& services() {
    static StatMgrServices s_defaults;
    StatMgrServices* s = g_services.load();
    return s != nullptr ? *s : s_defaults;
}

uint64_t nowMs() { return VPLTime_GetWallClockTime() / 1000; }

// A configured interval below one second means the default, so the result is never 0.
unsigned configuredInterval() {
    return __ccdConfig.statMgrReportInterval >= 1 ? static_cast<unsigned>(__ccdConfig.statMgrReportInterval)
                                                  : kDefaultReportIntervalSec;
}

// Live manager objects, for StatMgr_WaitDestroyed.
struct Census {
    std::mutex mutex;
    std::condition_variable cond;
    int live = 0;
};
Census& census() {
    static Census* c = new Census();  // the reporter may end after exit handlers ran
    return *c;
}

// The last-report record of an event id (the record's count is required, not read).
void setLastReport(ccd::CachedStatEvent& rec, const std::string& eventId, uint64_t timeMs) {
    // The same message type serves the waiting records and the last-report times. In a last-report
    // record start_time_ms is the time of the report, and the app id stays empty because the
    // interval runs per event id.
    rec.set_app_id("");
    rec.set_event_id(eventId);
    rec.set_start_time_ms(timeMs);
    rec.set_event_count(1);
}

// Made by StatMgr_Start. Once the reporter runs, the object belongs to both it and the module;
// whichever of Stop and the thread's end comes second under the mutex decides that its side frees
// it.
class StatManager {
public:
    StatManager();
    ~StatManager();

    int Start(uint64_t userId);
    // *freeNow: the reporter has ended (or never ran), so the caller frees the manager;
    // otherwise the reporter frees it when it leaves.
    int Stop(bool& freeNow);
    int AddEventBegin(const std::string& appId, const std::string& eventId);
    int AddEventEnd();
    int Notify();

private:
    void updateReportedAndWaitList();
    int spawnStatManagerThread();
    int signalStatManagerThreadToStop();
    static void* threadEntry(void* arg);
    void statManagerThreadMain();
    int reportToServer(const std::list<ccd::CachedStatEvent>& batch);

    // Guards the fields below, apart from the exceptions noted at them. The reporter gives it up
    // while it sends, so events can be added during a slow request.
    std::recursive_mutex mutex;
    std::condition_variable_any cond;
    // True from the spawn until the reporter has left its main loop.
    bool started = false;
    // Besides ending the loop, it turns off all further saving and tells the reporter to delete
    // the manager.
    bool stopRequested = false;
    uint64_t userId = 0;
    // Set in Start before the thread exists and not changed afterwards, as is userId, so
    // reportToServer reads both without the mutex.
    std::string accountId;
    int eventCountLimit = kDefaultEventCountLimit;
    // After construction only the reporter writes it, under the mutex, so the reporter itself may
    // read it without; other threads need the mutex.
    unsigned reportEveryNSeconds = kDefaultReportIntervalSec;
    // Failed reports in a row, used by the reporter thread alone and therefore without the mutex.
    int reportFailureCount = 0;
    // Refusals in a row of the records of a refused batch, by (event id, app id).
    std::map<std::pair<std::string, std::string>, int> refusals;
    // Where the service asked for the next report to go; good for one request.
    std::string redirectUrl;
    // Waiting records by event id, then app id. The sorted maps give the batches their order.
    std::map<std::string, std::map<std::string, ccd::CachedStatEvent>> statEventWaitMap;
    // Last-report time by event id. All apps of an event id share it and so fall due together.
    std::map<std::string, ccd::CachedStatEvent> statEventMap;
    std::mt19937 random{std::random_device{}()};
};

StatManager::StatManager() {
    {
        // Counted before anything can fail, so a manager whose start fails is balanced by its
        // destructor too.
        std::lock_guard<std::mutex> lock(census().mutex);
        census().live++;
    }
    if (__ccdConfig.statMgrMaxEvent > 0) eventCountLimit = __ccdConfig.statMgrMaxEvent;
    reportEveryNSeconds = configuredInterval();
    LOG_INFO("report_every_n_seconds: %d, event_count_limit: %d", static_cast<int>(reportEveryNSeconds),
             eventCountLimit);
    if (reportEveryNSeconds < kRetryTimeSec) {
        LOG_INFO("retry time %d (sec) is larger than report time %d (sec)", static_cast<int>(kRetryTimeSec),
                 static_cast<int>(reportEveryNSeconds));
    }
}

StatManager::~StatManager() {
    LOG_INFO("StatManager obj destroyed");
    std::lock_guard<std::mutex> lock(census().mutex);
    census().live--;
    census().cond.notify_all();
}

// Loads the saved lists of the user and spawns the reporter last, so that the thread finds the
// maps filled. On failure no thread runs and the caller still owns the object.
int StatManager::Start(uint64_t user) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (started) {
        LOG_WARN("StatManager obj already started");
        return CCD_ERROR_ALREADY_INIT;
    }
    userId = user;
    {
        // StatMgr_Start holds the cache lock for writing.
        if (!Cache_ThreadHasWriteLock()) {
            LOG_ERROR("Failed to obtain lock, %d", CCD_ERROR_LOCK_FAILED);
            return CCD_ERROR_LOCK_FAILED;
        }
        CachePlayer* player = cache_getUserByUserId(userId);
        if (player == nullptr) {
            LOG_ERROR("userId %" PRIu64 " not signed in", userId);
            return CCD_ERROR_NOT_SIGNED_IN;
        }
        accountId = player->summary().account_id();
        ccd::CachedUserDetails& details = player->details();
        LOG_INFO("stat_event_list_size: %d", details.stat_event_list_size());
        for (const auto& e : details.stat_event_list()) {
            LOG_INFO("load %s,%" PRIu64, e.event_id().c_str(), e.start_time_ms());
            // Should an event id be saved twice, the later entry wins.
            statEventMap[e.event_id()] = e;
        }
        for (const auto& e : details.stat_event_wait_list()) {
            if (!idsFit(e.app_id(), e.event_id())) {
                LOG_WARN("Dropping a waiting record with an id over %u bytes (%u, %u)",
                         static_cast<unsigned>(kMaxIdLength), static_cast<unsigned>(e.app_id().size()),
                         static_cast<unsigned>(e.event_id().size()));
                // The record is left out of memory and the cached list is cleared below, so it is
                // gone for good.
                continue;
            }
            statEventWaitMap[e.event_id()][e.app_id()] = e;
        }
        LOG_INFO("stat_event_wait_list_size: %d", details.stat_event_wait_list_size());
        // The records are in memory now; the next save writes them back.
        details.clear_stat_event_wait_list();
    }
    return spawnStatManagerThread();
}

int StatManager::spawnStatManagerThread() {
    if (started) return 0;
    const int rc = Util_SpawnThread(threadEntry, this, kReporterStack, false, nullptr);
    if (rc != 0) {
        LOG_ERROR("Failed to spawn statManager thread: %d", rc);
        LOG_ERROR("Failed to spawn StatManager thread: %d", rc);
        return rc;
    }
    // Start still holds the mutex, which the new thread needs before its first pass. So the thread
    // cannot end and clear the flag before it is set here.
    started = true;
    return 0;
}

// Repeated events of one pair are folded into one record: three calls give a count of 3, the start
// time of the first and the end time of the third. Returns 0 even when the save did not work, as
// the event is then still in memory.
int StatManager::AddEventBegin(const std::string& appId, const std::string& eventId) {
    if (!idsFit(appId, eventId)) {
        LOG_ERROR("Refused an event whose app id (%u bytes) or event id (%u bytes) is over %u bytes",
                  static_cast<unsigned>(appId.size()), static_cast<unsigned>(eventId.size()),
                  static_cast<unsigned>(kMaxIdLength));
        return CCD_ERROR_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const uint64_t now = nowMs();
    ccd::CachedStatEvent& rec = statEventWaitMap[eventId][appId];
    // The lookup above creates an empty record for a new pair; the unset event id tells it from an
    // existing one.
    if (rec.has_event_id()) {
        rec.set_event_count(rec.event_count() + 1);
        rec.set_end_time_ms(now);
        LOG_INFO("event count increased: %d, %s, %s", static_cast<int>(rec.event_count()), appId.c_str(),
                 eventId.c_str());
    } else {
        rec.set_app_id(appId);
        rec.set_event_id(eventId);
        rec.set_start_time_ms(now);
        rec.set_end_time_ms(now);
        rec.set_event_count(1);
        LOG_INFO("New event added: %d, %s, %s", 1, appId.c_str(), eventId.c_str());
    }
    if (statEventMap.find(eventId) == statEventMap.end()) {
        // A new event id is first reported at a random moment within one interval, which
        // spreads the reports of many devices.
        LOG_INFO("    Current time(ms): %" PRIu64, now);
        uint64_t last = now;
        if (reportEveryNSeconds != 0) {
            // With an interval of 86400 s and 50000 s drawn, the id counts as last reported 50000
            // s ago and is due in 36400 s. The cast comes before the multiplication so that the
            // product is made in 64 bits.
            const uint64_t back = static_cast<uint64_t>(random() % reportEveryNSeconds) * 1000;
            // Times are unsigned: a clock still near zero would wrap to a huge time, and the id
            // would not come due.
            last = now > back ? now - back : 0;
        }
        LOG_INFO("Last report time(ms): %" PRIu64, last);
        setLastReport(statEventMap[eventId], eventId, last);
    }
    updateReportedAndWaitList();
    cond.notify_all();
    return 0;
}

int StatManager::AddEventEnd() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return 0;
}

// A notice starts a whole new pass, so due records held back by a failed report are tried again at
// once instead of after the wait.
int StatManager::Notify() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    cond.notify_all();
    return 0;
}

// REQUIRES: the cache write lock (else nothing is saved), then mutex.
void StatManager::updateReportedAndWaitList() {
    // After a stop the wait map is empty and a new manager may already have loaded the cached
    // lists. A late save by the old reporter would wipe the waiting records there.
    if (stopRequested) return;
    // Every caller took the cache lock for writing before the module's mutexes; when that
    // take failed (the cache is shutting down) nothing is saved.
    if (!Cache_ThreadHasWriteLock()) {
        LOG_ERROR("Failed to obtain lock");
        return;
    }
    CachePlayer* player = cache_getUserByUserId(userId);
    if (player == nullptr) {
        LOG_ERROR("userId %" PRIu64 " not signed in", userId);
        return;
    }
    ccd::CachedUserDetails& details = player->details();
    for (const auto& [eventId, rec] : statEventMap) {
        ccd::CachedStatEvent* saved = nullptr;
        // Looked up by id and updated in place, so repeated saves do not add a second entry for an
        // event id.
        for (auto& e : *details.mutable_stat_event_list()) {
            if (e.event_id() == eventId) {
                saved = &e;
                break;
            }
        }
        if (saved == nullptr) saved = details.add_stat_event_list();
        setLastReport(*saved, eventId, rec.start_time_ms());
        LOG_INFO("save %s,%" PRIu64, eventId.c_str(), rec.start_time_ms());
    }
    LOG_INFO("stat_event_list_size: %d", details.stat_event_list_size());
    // Rewritten as a whole, because records that were reported must also vanish from the cache.
    details.clear_stat_event_wait_list();
    for (const auto& [eventId, apps] : statEventWaitMap) {
        for (const auto& [appId, rec] : apps) *details.add_stat_event_wait_list() = rec;
    }
    LOG_INFO("stat_event_wait_list_size: %d", details.stat_event_wait_list_size());
    const int rc = writeCachedData(*player);
    // Only logged: the records stay in memory, and the next change saves all of them again.
    if (rc != 0) LOG_ERROR("writeCachedData failed, %d", rc);
}

void* StatManager::threadEntry(void* arg) {
    auto* self = static_cast<StatManager*>(arg);
    self->statManagerThreadMain();
    bool destroy = false;
    {
        std::lock_guard<std::recursive_mutex> lock(self->mutex);
        // Cleared under the same mutex hold that reads stopRequested. Either Stop came first and
        // this thread deletes, or Stop finds started false and its caller does; never both.
        self->started = false;
        // A reporter that ended on its own (an unexpected wait error) leaves the manager
        // to StatMgr_Stop, which the module still refers to.
        destroy = self->stopRequested;
    }
    // Done after the block, since the guard must release the mutex before the object holding it is
    // deleted.
    if (destroy) delete self;
    return nullptr;
}

void StatManager::statManagerThreadMain() {
    LOG_INFO("StatManager thread started");
    // Carried from pass to pass, in microseconds; a pass that sends or fails sets it anew.
    VPLTime_t wait = static_cast<VPLTime_t>(reportEveryNSeconds) * VPLTIME_SECOND;
    std::unique_lock<std::recursive_mutex> lock(mutex);
    while (!stopRequested) {
        CacheAutoLock cacheLock;
        // 1. The due records, in key order.
        std::list<ccd::CachedStatEvent> due;
        const uint64_t now = nowMs();
        for (const auto& [eventId, apps] : statEventWaitMap) {
            ccd::CachedStatEvent& last = statEventMap[eventId];
            // A waiting record without a last-report time counts as last reported at 0, so it is
            // due right away.
            if (!last.has_event_id()) setLastReport(last, eventId, 0);
            if (last.start_time_ms() + static_cast<uint64_t>(reportEveryNSeconds) * 1000 > now) continue;
            for (const auto& [appId, rec] : apps) {
                // A copy: the original may be counted up while the batch is on its way, and step 3
                // compares the two.
                due.push_back(rec);
                wait = static_cast<VPLTime_t>(reportEveryNSeconds) * VPLTIME_SECOND;
            }
        }
        LOG_INFO("%lu events ready to report", static_cast<unsigned long>(due.size()));

        // 2. Report in batches without the mutex; a failure drops the failed batch and
        // everything after it from the list (they stay waiting).
        if (!due.empty()) {
            lock.unlock();
            auto next = due.begin();
            while (next != due.end()) {
                auto end = next;
                std::list<ccd::CachedStatEvent> batch;
                for (size_t n = 0; n < kMaxEventsPerReport && end != due.end(); ++n, ++end) batch.push_back(*end);
                LOG_INFO("%lu batchEvents ready to report", static_cast<unsigned long>(batch.size()));
                const int rc = reportToServer(batch);
                bool drop = false;
                {
                    std::lock_guard<std::recursive_mutex> relock(mutex);
                    for (const auto& rec : batch) {
                        const auto key = std::make_pair(rec.event_id(), rec.app_id());
                        // Counted per record, since the make-up of a batch can change between
                        // passes. One record reaching the limit drops the whole batch. Any other
                        // result ends the run: refused, refused, busy, refused leaves the count at
                        // 1.
                        if (rc == CCD_ERROR_VCS_REFUSED) {
                            drop |= ++refusals[key] >= kMaxRefusals;
                        } else {
                            refusals.erase(key);
                        }
                    }
                    if (drop) {
                        // A later event with the same ids starts with a clean count.
                        for (const auto& rec : batch) refusals.erase(std::make_pair(rec.event_id(), rec.app_id()));
                    }
                }
                if (drop) {
                    // Refused again and again: the service will not take it. It leaves the
                    // wait list as if reported, and the records behind it go on.
                    LOG_ERROR("Dropping %lu events the service refused %d times",
                              static_cast<unsigned long>(batch.size()), kMaxRefusals);
                    // The batch stays in the due list and the failure count is 0, so step 3 treats
                    // it like a reported one.
                    reportFailureCount = 0;
                    next = end;
                } else if (rc == 0) {
                    reportFailureCount = 0;
                    wait = static_cast<VPLTime_t>(reportEveryNSeconds) * VPLTIME_SECOND;
                    next = end;
                } else {
                    reportFailureCount++;
                    wait = static_cast<VPLTime_t>(kFailureWaitSec) * VPLTIME_SECOND;
                    // What remains are the batches that went through before this one; only they
                    // are removed in step 3.
                    due.erase(next, due.end());
                    break;
                }
            }
            // The cache lock comes before the manager's mutex (steps 3 and 4 save).
            cacheLock.LockForWrite();
            // The maps may have changed while the mutex was free, even been cleared by a stop, so
            // step 3 looks each record up again.
            lock.lock();
        }

        // 3. What was reported leaves the wait list.
        bool changed = false;
        // After a failure the last-report times stay as they were, so the event ids of the failed
        // batch are still due in the next pass.
        if (reportFailureCount == 0) {
            const uint64_t reportedAt = nowMs();
            for (const auto& rec : due) {
                setLastReport(statEventMap[rec.event_id()], rec.event_id(), reportedAt);
                changed = true;
            }
        }
        // Failures in a row wait 900 s, then 3600 s, then a full interval, after which the count
        // starts over.
        if (reportFailureCount == 2) {
            wait = static_cast<VPLTime_t>(kRetryTimeSec) * VPLTIME_SECOND;
        } else if (reportFailureCount >= 3) {
            reportFailureCount = 0;
            wait = static_cast<VPLTime_t>(reportEveryNSeconds) * VPLTIME_SECOND;
        }
        for (const auto& rec : due) {
            auto apps = statEventWaitMap.find(rec.event_id());
            if (apps == statEventWaitMap.end() || apps->second.find(rec.app_id()) == apps->second.end()) {
                LOG_ERROR("Cannot find event in statEventMap, should not happen!");
                continue;
            }
            LOG_INFO("remove event %s,%s,%" PRIu64 " count:%d", rec.app_id().c_str(), rec.event_id().c_str(),
                     rec.start_time_ms(), static_cast<int>(rec.event_count()));
            ccd::CachedStatEvent& waiting = apps->second[rec.app_id()];
            // If 5 were sent and the record stands at 7 by now, 2 remain, with their span starting
            // where the sent one ended.
            if (waiting.event_count() > rec.event_count()) {
                // Counted while the batch was being sent: kept for the next report.
                waiting.set_event_count(waiting.event_count() - rec.event_count());
                waiting.set_start_time_ms(rec.end_time_ms());
            } else {
                apps->second.erase(rec.app_id());
                // An event id whose last app has gone leaves too, so each id in the outer map has
                // something waiting.
                if (apps->second.empty()) statEventWaitMap.erase(apps);
            }
            changed = true;
        }
        // 4.
        if (changed) updateReportedAndWaitList();
        // Must be given back before the wait, which can last a whole interval and releases only
        // the manager's mutex.
        cacheLock.UnlockNow();

        // 5. Wait for the next pass, a notice or the stop.
        LOG_INFO("Wait %" PRIu64 " sec to report", static_cast<uint64_t>(wait / VPLTIME_SECOND));
        // The services decide how long the wait really is; the deadline follows their answer.
        const VPLTime_t actual = services().reporterWait(wait);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(actual);
        // A stop that came while the pass was sending must not wait out the interval.
        const bool timedOut = !stopRequested && cond.wait_until(lock, deadline) == std::cv_status::timeout;
        if (stopRequested) break;
        LOG_INFO("woke up - due to %s", timedOut ? "timeout" : "signal");
        // 6.
        if (timedOut) {
            wait = static_cast<VPLTime_t>(reportEveryNSeconds) * VPLTIME_SECOND;
        } else {
            // After a notice the rest of the wait is kept, so frequent events do not push the
            // deadline away: woken 1000 s into 3600 s, the next wait is 2600 s, unless that pass
            // sets its own.
            const auto left = deadline - std::chrono::steady_clock::now();
            wait = left.count() > 0
                       ? static_cast<VPLTime_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count())
                       : 0;
        }
    }
    LOG_INFO("StatManager thread exiting");
}

std::string reportBody(uint64_t userId, uint64_t deviceId, const std::list<ccd::CachedStatEvent>& batch) {
    // Every value is a JSON string with its text escaped; the blanks are the service's
    // expected layout.
    auto q = [](const std::string& s) { return json(s).dump(); };
    std::string body = "{\"userId\":" + q(std::to_string(userId)) + ",\"deviceId\":" + q(std::to_string(deviceId)) +
                       ",\"events\": [";
    bool first = true;
    for (const auto& e : batch) {
        if (!first) body += ",";
        first = false;
        // Numbers and the flag are sent as strings as well: a count of 3 becomes "3", and an unset
        // limit flag becomes "false".
        body += "{ \"appId\":" + q(e.app_id()) + ",\"eventId\":" + q(e.event_id()) +
                ",\"startTime\":" + q(std::to_string(e.start_time_ms())) +
                ",\"endTime\":" + q(std::to_string(e.end_time_ms())) +
                ",\"eventCount\":" + q(std::to_string(e.event_count())) +
                ",\"limitReached\":" + q(e.has_limit_reached() && e.limit_reached() ? "true" : "false") +
                ",\"attributes\":{\"info\":\"info\"} }";
    }
    body += "] }";
    return body;
}

// Runs on the reporter thread with no lock held, and takes the mutex only around the request,
// never during it. Returns 0, the refused code that counts towards dropping, or another code that
// means try again.
int StatManager::reportToServer(const std::list<ccd::CachedStatEvent>& batch) {
    std::string encodedInfo, encodedAccount;
    // The whole report travels as one query parameter and the post's body is empty, which is why
    // ids and batches are limited in size.
    VPLHttp_EncodeUri(encodedInfo, reportBody(userId, VirtualDevice_GetDeviceId(), batch), nullptr);
    // The account id comes from the service; encoded so that it stays one parameter.
    VPLHttp_EncodeUri(encodedAccount, accountId, nullptr);
    const std::string query =
        "storeEvents?&serviceIdParam=OPS&accountId=" + encodedAccount + "&eventInfo=" + encodedInfo;
    std::string prefix, handle, ticket;
    // Asked anew for each batch, so a retry does not reuse an old ticket. A failure here leaves a
    // stored redirect in place for the next try.
    int rc = services().getOpsHttpInfo(userId, prefix, handle, ticket);
    if (rc != 0) {
        LOG_ERROR("CCDIGetInfraHttpInfo(%" PRIu64 ") failed: %d", userId, rc);
        return rc;
    }
    std::string url;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // The query is appended to the redirect address as it stands, without a separator. It is
        // cleared before sending, so if that request fails the next one goes to the regular
        // address.
        url = redirectUrl.empty() ? prefix + "/ops/json/" + query : redirectUrl + query;
        redirectUrl.clear();
    }
    VPLHttp2 http;
    http.SetDebug(__ccdConfig.debugInfraHttp != 0);
    http.SetTimeout(kReportTimeout);
    std::string response;
    rc = http.SetUri(url);
    if (rc == 0) rc = http.AddRequestHeader("sessionHandle", handle);
    if (rc == 0) rc = http.AddRequestHeader("serviceTicket", ticket);
    if (rc == 0) rc = http.Post("", response);
    const int status = rc == 0 ? http.GetStatusCode() : 0;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Back to the configured value after every request, failed ones included. An interval named by
    // the service therefore holds only until the next report, unless that reply names one again.
    reportEveryNSeconds = configuredInterval();
    if (rc != 0 || status != 200) {
        LOG_ERROR("Report to server failed %d, %d, events=%lu", rc, status, static_cast<unsigned long>(batch.size()));
        // Only a refusal (4xx other than 401) counts towards dropping the batch; a
        // transport failure or a busy service is tried again as long as it takes.
        const bool refused = rc == 0 && status >= 400 && status < 500 && status != 401;
        // A 404 gives the refused code; a 401, a 503 or a broken connection gives the transient
        // one.
        return refused ? CCD_ERROR_VCS_REFUSED : CCD_ERROR_VCS_TRANSIENT;
    }
    std::string next;
    uint32_t intervalSec = 0;
    StatMgr_ReadReportReply(response, &next, &intervalSec);
    if (!next.empty()) {
        redirectUrl = next;
        LOG_INFO("Found redirectUrl: %s", next.c_str());
    }
    if (intervalSec != 0) {
        reportEveryNSeconds = intervalSec;
        LOG_INFO("Found nextReportTime: %u min, %d sec", static_cast<unsigned>(intervalSec / 60),
                 static_cast<int>(reportEveryNSeconds));
    }
    LOG_INFO("Reported to server, events=%lu", static_cast<unsigned long>(batch.size()));
    return 0;
}

int StatManager::signalStatManagerThreadToStop() {
    LOG_INFO("enter %s", __func__);
    // Called with the mutex held; does not wait for the thread. Without a running reporter the
    // flag stays unset, as nobody would act on it.
    if (started) {
        stopRequested = true;
        cond.notify_all();
        LOG_INFO("signaled StatManager thread to stop");
    }
    return 0;
}

int StatManager::Stop(bool& freeNow) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    LOG_INFO("enter %s", __func__);
    // Must come before the signal, because a save after stopRequested is set does nothing. Records
    // being sent at this moment are saved as still waiting, so the next manager may report them a
    // second time.
    updateReportedAndWaitList();
    statEventWaitMap.clear();
    // Read under the same mutex hold that signals, so the reporter cannot end in between.
    freeNow = !started;
    const int rc = signalStatManagerThreadToStop();
    if (rc != 0) LOG_ERROR("Failed to signal thread to stop: %d", rc);
    return rc;
}

// The module.
std::recursive_mutex s_moduleMutex;
// Guarded by s_moduleMutex; null when the module is stopped. Set only after a successful start and
// cleared before the stop is signalled, so no call reaches a manager that its reporter may be
// deleting.
StatManager* s_manager = nullptr;

}  // namespace

int StatMgrServices::getOpsHttpInfo(uint64_t userId, std::string& urlPrefix, std::string& sessionHandle,
                                    std::string& serviceTicket) {
    ccd::GetInfraHttpInfoInput in;
    in.set_user_id(userId);
    in.set_service(ccd::INFRA_HTTP_SERVICE_OPS);
    in.set_secure(true);
    ccd::GetInfraHttpInfoOutput out;
    const int rc = CCDIGetInfraHttpInfo(in, out);
    // The outputs are left untouched on failure.
    if (rc != 0) return rc;
    urlPrefix = out.url_prefix();
    sessionHandle = out.session_handle();
    serviceTicket = out.service_ticket();
    return 0;
}

// Null brings back the built-in services.
void StatMgr_SetServices(StatMgrServices* s) { g_services.store(s); }

// StatMgr_Stop does not wait for the reporter; this does, by waiting until no manager object is
// left. Returns false when the time, in microseconds, runs out first, as it will while a manager
// is still running.
bool StatMgr_WaitDestroyed(VPLTime_t timeout) {
    Census& c = census();
    std::unique_lock<std::mutex> lock(c.mutex);
    return c.cond.wait_for(lock, std::chrono::microseconds(timeout), [&] { return c.live == 0; });
}

int StatMgr_Start(uint64_t userId) {
    CacheAutoLock cacheLock;
    const int lockRc = cacheLock.LockForWrite();
    if (lockRc != 0) {
        LOG_ERROR("Failed to obtain lock, %d", lockRc);
        return lockRc;
    }
    std::lock_guard<std::recursive_mutex> lock(s_moduleMutex);
    if (s_manager != nullptr) {
        LOG_WARN("StatManager already started");
        return CCD_ERROR_ALREADY_INIT;
    }
    auto* m = new StatManager();
    const int rc = m->Start(userId);
    if (rc != 0) {
        LOG_ERROR("Failed to start StatManager: %d", rc);
        // No thread was spawned, so nothing else refers to the object.
        delete m;
        return rc;
    }
    s_manager = m;
    return 0;
}

int StatMgr_Stop() {
    // The stop saves the lists: the cache lock comes before the module's mutexes.
    CacheAutoLock cacheLock;
    // A failed take does not hold up the stop; the lists are then just not saved.
    cacheLock.LockForWrite();
    std::lock_guard<std::recursive_mutex> lock(s_moduleMutex);
    LOG_INFO("enter %s", __func__);
    if (s_manager == nullptr) {
        LOG_WARN("StatMgr not available yet - ignore");
        return CCD_ERROR_NOT_INIT;
    }
    StatManager* m = s_manager;
    s_manager = nullptr;
    bool freeNow = false;
    const int rc = m->Stop(freeNow);
    // When freeNow is false the reporter owns the manager and may have deleted it already, so m
    // must not be touched after Stop returns.
    if (freeNow) delete m;
    return rc;
}

int StatMgr_NotifyConnectionChange() {
    // No cache lock here, since a notice saves nothing on this thread.
    std::lock_guard<std::recursive_mutex> lock(s_moduleMutex);
    if (s_manager == nullptr) {
        LOG_WARN("StatMgr not available yet - ignore");
        return CCD_ERROR_NOT_INIT;
    }
    LOG_INFO("Notification received");
    return s_manager->Notify();
}

int StatMgr_AddEventBegin(const std::string& appId, const std::string& eventId) {
    CacheAutoLock cacheLock;
    // Taken before the module mutex because adding an event saves the lists. If it fails, the
    // event is still counted in memory.
    cacheLock.LockForWrite();
    std::lock_guard<std::recursive_mutex> lock(s_moduleMutex);
    if (s_manager == nullptr) {
        LOG_WARN("StatMgr not available yet - ignore");
        return CCD_ERROR_NOT_INIT;
    }
    return s_manager->AddEventBegin(appId, eventId);
}

int StatMgr_AddEventEnd(const std::string&, const std::string&) {
    std::lock_guard<std::recursive_mutex> lock(s_moduleMutex);
    if (s_manager == nullptr) {
        LOG_WARN("StatMgr not available yet - ignore");
        return CCD_ERROR_NOT_INIT;
    }
    return s_manager->AddEventEnd();
}
