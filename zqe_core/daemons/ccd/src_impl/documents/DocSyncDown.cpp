/*
 * Brings documents changed in the cloud down to local disk with one background dispatcher thread
 * per engine. A notification queues a dataset id; the dispatcher reads that dataset's change list
 * page by page, turns the changes into jobs in a persistent store, then downloads each job's file
 * to a temporary path and moves it into place. Failed jobs stay in the store and are tried again
 * on later passes, which also run when the retry interval ends without a notification. The module
 * functions guard a single current engine; stopping only signals the dispatcher, which keeps its
 * engine alive until its loop ends, so a full shutdown also has to wait for the engines to be
 * gone.
 */
#include "DocSyncDown.hpp"

#include <fcntl.h>

#include <chrono>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>


#include "EventManagerPb.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_stop_waits.hpp"
#include "ccd_storage.hpp"
#include "engine_census.hpp"
#include "ccdi_rpc.pb.h"
#include "change_list_reply.hpp"
#include "doc_replies.hpp"
#include "doc_request_queue.hpp"
#include "doc_services.hpp"
#include "doc_sync_down_jobs.hpp"
#include "file_utils.h"
#include "log.h"
#include "sync_down_transfer.hpp"
#include "vcs.h"
#include "vcs_daemon.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_time.h"
#include "vplex_http2.h"

namespace {


constexpr size_t kDispatcherStack = 131072;
constexpr uint64_t kChangeListPage = 500;

// Never destroyed: a dispatcher may still be ending when the process exits.
EngineCensus& census() {
    static EngineCensus* const c = new EngineCensus;
    return *c;
}

// One engine serves one user and one start. Start refuses an object that already has a job store,
// so a restart needs a new object, which DocSyncDown_Start makes.
class DocSyncDown {
public:
    // The directory must end with a slash, since "tmp/" is appended directly. tmpDir_ is built
    // from the member workDir_ because the parameter has been moved from by then; this relies on
    // workDir_ being declared first.
    explicit DocSyncDown(std::string workDir) : workDir_(std::move(workDir)), tmpDir_(workDir_ + "tmp/") {
        census().EngineMade();
    }
    ~DocSyncDown() {
        // The job store is released before the census hears that the engine is gone, so an engine
        // is not counted as ended while its store is still open.
        jobs_.reset();
        LOG_DEBUG("SyncDownJobs obj destroyed");
        census().EngineGone();
    }

    int Start(const std::shared_ptr<DocSyncDown>& self, uint64_t userId);
    int Stop(bool purge);
    int NotifyDatasetContentChange(uint64_t did, bool syncOnce);

private:
    static void* threadMain(void* arg);
    void dispatcherMain();
    // For the dispatcher while it does not hold the lock: long steps run unlocked and ask here
    // between them whether to go on.
    bool stopRequested() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return stopRequested_;
    }
    void markUnrecorded(uint64_t did) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        unrecorded_.insert(did);
    }
    int getChanges(uint64_t did, uint64_t version);
    void applyChanges();
    int tryDownload(DocSyncDownJob& job);
    // What the shared transfer steps need of `job`.
    SyncDownFetch fetchOf(const DocSyncDownJob& job) const;
    int getLatestRevNum(const DocSyncDownJob& job, uint64_t& rev);
    int downloadRevision(const DocSyncDownJob& job, uint64_t rev);
    int tryCopyback(const DocSyncDownJob& job);
    bool isCloudDoc(uint64_t did);
    void postSyncBack(const DocSyncDownJob& job);

    // Guards the flags, the queue and the in-flight clients. It is recursive because Start calls
    // Stop on its failure paths with the lock already held.
    std::recursive_mutex mutex_;
    // The "any" variant is needed to wait on a recursive mutex. A wait releases one level of
    // locking, so the dispatcher must hold the mutex exactly once when it waits.
    std::condition_variable_any cond_;
    const std::string workDir_, tmpDir_;
    uint64_t userId_ = 0;
    // Set once by Start before the thread exists and kept until the destructor, which is why the
    // dispatcher can use the pointer without holding mutex_.
    std::unique_ptr<DocSyncDownJobs> jobs_;
    bool spawned_ = false, running_ = false, stopRequested_ = false, syncOnce_ = false;
    std::deque<uint64_t> queue_;
    // Holds the same ids as queue_, to find duplicates quickly; the two must change together under
    // the lock.
    std::set<uint64_t> queued_;
    // Datasets whose changes could not all be read (the cloud failed the change list or
    // gave one that does not parse) or recorded (a full disk): read again at the next
    // retry pass, since no notification may come once the cloud answers or space is back.
    std::set<uint64_t> unrecorded_;
    // Clients of running downloads by job id, so that Stop can cancel them. The pointers are
    // borrowed: downloadRevision adds and removes them, and nothing here deletes them.
    std::map<uint64_t, VPLHttp2*> inFlight_;
};

// Guards g_engine. The module functions take it before the engine's own mutex; taking them in the
// opposite order could deadlock.
std::recursive_mutex g_moduleMutex;
std::shared_ptr<DocSyncDown> g_engine;

int DocSyncDown::Start(const std::shared_ptr<DocSyncDown>& self, uint64_t userId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (jobs_ || spawned_) {
        LOG_ERROR("SyncDown obj already started");
        return CCD_ERROR_ALREADY_INIT;
    }
    userId_ = userId;
    int rv = Util_CreatePathEx(tmpDir_.c_str(), true, false);
    if (rv != 0) {
        LOG_ERROR("Failed to create directory for %s", tmpDir_.c_str());
        Stop(false);
        return rv;
    }
    jobs_ = std::make_unique<DocSyncDownJobs>(workDir_);
    rv = jobs_->check();
    if (rv != 0) {
        LOG_ERROR("SyncDownJobs obj failed Check: %d", rv);
        Stop(false);
        return rv;
    }
    // Leftover finished jobs and stray files only cost space, so a failure of either clean-up is
    // logged and the start goes on.
    rv = jobs_->removeFinishedJobs();
    if (rv != 0) LOG_ERROR("Failed to remove finished jobs: %d", rv);
    // Before the first job is taken: no job can be writing a file that no row names.
    rv = jobs_->removeStrayDownloads();
    if (rv < 0) LOG_ERROR("Failed to remove stray downloads: %d", rv);
    // The thread gets its own heap-allocated reference, which keeps the engine alive after
    // DocSyncDown_Stop drops the module's one. threadMain frees it; if the spawn fails, no thread
    // will, so it is deleted here.
    auto* ref = new std::shared_ptr<DocSyncDown>(self);
    rv = census().SpawnDispatcher(threadMain, ref, kDispatcherStack);
    if (rv != 0) {
        delete ref;
        LOG_ERROR("Failed to spawn SyncDown dispatcher thread: %d", rv);
        LOG_ERROR("Failed to spawn dispatcher thread: %d", rv);
        Stop(false);
        return rv;
    }
    // The new thread cannot overtake this: dispatcherMain first needs mutex_, which is held until
    // Start returns, so its own clearing of spawned_ comes later.
    spawned_ = true;
    return 0;
}

// Signals and returns without waiting for the thread. With purge, the jobs and the recorded
// dataset versions are removed first; a failure there is returned, the later code replacing the
// earlier, but does not keep the dispatcher from being told to stop.
int DocSyncDown::Stop(bool purge) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int result = 0;
    if (purge && jobs_) {
        int rv = jobs_->removeAllJobs();
        if (rv != 0) {
            LOG_ERROR("Failed to remove all jobs: %d", rv);
            result = rv;
        } else {
            LOG_DEBUG("purged all remaining jobs");
        }
        rv = jobs_->removeAllDatasetVersions();
        if (rv != 0) {
            LOG_ERROR("Failed to reset last-checked dataset versions: %d", rv);
            result = rv;
        } else {
            LOG_DEBUG("Reset all last-checked dataset versions");
        }
    }
    if (spawned_) {
        stopRequested_ = true;
        cond_.notify_all();
        LOG_DEBUG("signaled dispatcher thread to stop");
    }
    // Cancelling under the same lock that set stopRequested_ leaves no gap: a download either has
    // registered its client and is cancelled here, or registers later, sees the flag and is
    // refused.
    for (auto& [id, http] : inFlight_) http->Cancel();
    return result;
}

int DocSyncDown::NotifyDatasetContentChange(uint64_t did, bool syncOnce) {
    LOG_DEBUG("received for did %llu", (unsigned long long)did);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The latest notification decides the flag for the whole engine, even when its dataset is
    // already queued. While set, it lets the dispatcher read changes and download without the
    // isAnsConnected condition.
    syncOnce_ = syncOnce;
    if (queued_.insert(did).second) {
        queue_.push_back(did);
        LOG_DEBUG("added did %llu", (unsigned long long)did);
    } else {
        LOG_DEBUG("ignored duplicate did %llu", (unsigned long long)did);
    }
    cond_.notify_all();
    return 0;
}

void* DocSyncDown::threadMain(void* arg) {
    std::unique_ptr<std::shared_ptr<DocSyncDown>> ref(static_cast<std::shared_ptr<DocSyncDown>*>(arg));
    (*ref)->dispatcherMain();
    // Drops the thread's reference, which may be the last one and then runs the destructor on this
    // thread; the engine must not be touched after it.
    ref.reset();
    LOG_DEBUG("DocSyncDown obj destroyed");
    return nullptr;
}

// Each pass takes at most one dataset from the queue, reads its changes and then works through the
// stored jobs. The lock is held while waiting and handling the queue, and released for store and
// network work, so Stop and notifications are not held up by a transfer.
void DocSyncDown::dispatcherMain() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    running_ = true;
    LOG_DEBUG("dispatcher thread started");
    while (!stopRequested_) {
        while (queue_.empty() && !stopRequested_) {
            // The flag lasts until the queue has run dry and the jobs of that last pass are done;
            // it is cleared only when the dispatcher is about to wait again.
            syncOnce_ = false;
            const auto interval = std::chrono::seconds(__ccdConfig.syncDownRetryInterval);
            // A wake-up that is not a timeout goes round the inner loop, which checks the queue
            // and the stop flag again, so a spurious wake-up does no harm.
            if (cond_.wait_for(lock, interval) == std::cv_status::timeout) {
                LOG_DEBUG("condvar timeout");
                for (const uint64_t did : unrecorded_) {
                    if (queued_.insert(did).second) queue_.push_back(did);
                }
                unrecorded_.clear();
                // Leaves the wait even with an empty queue: the pass then skips the change list
                // and goes to applyChanges, which is how failed jobs get their periodic retry.
                break;
            }
        }
        const bool connected = Doc_Services().isAnsConnected();
        if (stopRequested_) break;
        if (!queue_.empty()) {
            const uint64_t did = queue_.front();
            queue_.pop_front();
            // Taken out of the set before the changes are read, so a notification arriving during
            // the read queues the dataset again instead of being dropped as a duplicate.
            queued_.erase(did);
            const bool once = syncOnce_;
            lock.unlock();
            // Id 0 reads no change list but still lets the pass go on to the stored jobs.
            if (did != 0 && (once || connected)) {
                uint64_t version = 0;
                const int rv = jobs_->getDatasetVersion(did, version);
                // CCD_ERROR_NOT_FOUND means that no version was recorded yet, and the list is read
                // from version 0. Any other failure of the store ends the dispatcher.
                if (rv != 0 && rv != CCD_ERROR_NOT_FOUND) {
                    LOG_ERROR("Failed to get last-checked version for %llu: %d", (unsigned long long)did, rv);
                    lock.lock();
                    stopRequested_ = true;
                    break;
                }
                if (!stopRequested()) getChanges(did, rv == 0 ? version : 0);
            }
        } else {
            lock.unlock();
        }
        if (stopRequested()) {
            // The code after the loop clears the state flags and expects the lock, so every way
            // out of the loop must hold it.
            lock.lock();
            break;
        }
        DocTarnwell_Queue().startProcessing(userId_);
        applyChanges();
        lock.lock();
    }
    LOG_DEBUG("dispatcher thread exiting");
    running_ = false;
    spawned_ = false;
}

// Reads the change list from `version` on, stores a job for each usable change and records the
// version reached after each page. Returns the failing code when a page could not be fetched,
// parsed or fully stored; such a dataset is put in unrecorded_ for the next retry pass.
int DocSyncDown::getChanges(uint64_t did, uint64_t version) {
    const std::string folder = Doc_Services().documentsFolder(userId_);
    int result = 0;
    for (;;) {
        int status = -1;
        std::string response;
        int rv = VCSgetDatasetChanges(userId_, "", "", did, version, kChangeListPage, status, response);
        if (rv != 0) {
            LOG_ERROR("Failed to get changes from VCS: %d", rv);
            // Nothing may tell of these changes again until the dataset changes once more.
            markUnrecorded(did);
            return rv;
        }
        if (status != 200) {
            LOG_ERROR("VCS returned %d", status);
            return 0;
        }
        LOG_DEBUG("response=%s", response.c_str());
        ChangeListPage page;
        if (ChangeList_ParsePage(response, page) != 0) {
            // An answer cut or garbled on its way is as good as none: read it again.
            markUnrecorded(did);
            return -1;
        }
        const uint64_t currentVersion = page.currentVersion, nextVersion = page.nextVersion;
        int addFailure = 0;
        for (const ChangeListPage::Change& change : page.changes) {
            const std::string& name = change.name;
            const uint64_t compId = change.compId;
            // The document's place: its cloud path below the documents folder, never
            // outside it.
            if (!DocReply_SafeDocName(name)) {
                LOG_ERROR("Refused document name %s", name.c_str());
                // A refused name is skipped without counting as a failure, so one bad entry does
                // not hold back the version and cause the page to be read again forever.
                continue;
            }
            if (compId == 0 || folder.empty()) continue;
            uint64_t jobId = 0;
            rv = jobs_->addJob(did, name, compId, folder + name, jobId);
            if (rv != 0) {
                LOG_ERROR("Failed to add job for %s: %d", name.c_str(), rv);
                // Keeps the first failure but goes on, so the other changes of the page still get
                // their jobs in this round.
                if (addFailure == 0) addFailure = rv;
            }
        }
        // A change that got no job must be read again: the version stays where it was.
        if (addFailure != 0) {
            markUnrecorded(did);
            return addFailure;
        }
        result = 0;
        if (nextVersion != 0) {
            // Recorded only after all jobs of the page are stored. If the process ends in between,
            // the page is read again rather than lost.
            rv = jobs_->setDatasetVersion(did, nextVersion);
            if (rv != 0) {
                LOG_ERROR("Failed to update last-checked version: %d", rv);
                markUnrecorded(did);
                result = rv;
            }
        }
        // A list that does not move forward would be asked for again and again.
        if (nextVersion >= currentVersion || nextVersion <= version) break;
        version = nextVersion;
        if (stopRequested()) break;
    }
    return result;
}

// A dataset whose name cannot be looked up counts as not being the cloud document dataset, so no
// completion event is posted for it.
bool DocSyncDown::isCloudDoc(uint64_t did) {
    std::string name;
    return Doc_Services().getDatasetName(userId_, did, name) == 0 && name == VCS_CLOUD_DOC_DATASET_NAME;
}

void DocSyncDown::postSyncBack(const DocSyncDownJob& job) {
    auto* event = new ccd::CcdiEvent();
    ccd::EventSyncBackCompletion* s = event->mutable_syncback_completion();
    s->set_user_id(userId_);
    s->set_dataset_id(job.did);
    s->set_component_name(job.docname);
    s->set_component_id(job.compid);
    s->set_revision(job.dl_rev);
    s->set_local_path(job.lpath);
    EventManagerPb_AddEvent(event);
}

// Works through the stored jobs in two phases: first those already downloaded but not yet in
// place, which need no connection, then those still to be downloaded, each placed right after its
// download. A failing job does not stop the others.
void DocSyncDown::applyChanges() {
    // The start of the pass is the limit for "recent": each job taken is stamped with a time not
    // before it, so the look-ups pass over it until a later pass. With t0 at 1000, a job stamped
    // 1005 is not taken again before a pass starting after 1005.
    const uint64_t t0 = VPLTime_GetWallClockTime();
    // Jobs whose dispatch stamp failed: they would come first again and again.
    std::set<uint64_t> skip;
    for (int phase = 0; phase < 2; ++phase) {
        while (!stopRequested()) {
            if (phase == 1) {
                bool once;
                {
                    std::lock_guard<std::recursive_mutex> lock(mutex_);
                    once = syncOnce_;
                }
                // Checked before each download, so losing the connection in mid-pass ends the
                // pass; the remaining jobs stay stored for a later one.
                if (!once && !Doc_Services().isAnsConnected()) return;
            }
            DocSyncDownJob job;
            int rv = phase == 0 ? jobs_->findJobCopybackNotDoneNoRecentDispatch(t0, job)
                                : jobs_->findJobDownloadNotDoneNoRecentDispatch(t0, job);
            // Meeting a skipped job ends the phase, because its missing stamp would make the
            // look-up return it each time.
            if (rv == CCD_ERROR_NOT_FOUND || (rv == 0 && skip.count(job.id) != 0)) {
                LOG_DEBUG(phase == 0 ? "No more job ready for copyback" : "No more job ready for download");
                break;
            }
            if (rv != 0) {
                LOG_ERROR(phase == 0 ? "Failed to get job ready for copyback: %d"
                                     : "Failed to get job ready for download: %d",
                          rv);
                break;
            }
            const uint64_t now = VPLTime_GetWallClockTime();
            // A stamp earlier than t0 would not count as recent, and the same job would come back
            // at once, so the phase ends here.
            if (now < t0) {
                LOG_ERROR("Time went backwards(%s): %llu->%llu", job.docname.c_str(), (unsigned long long)t0,
                          (unsigned long long)now);
                break;
            }
            rv = jobs_->setJobDispatchTime(job.id, now);
            if (rv != 0) {
                LOG_ERROR("Failed to timestamp dispatch: %d", rv);
                skip.insert(job.id);
                continue;
            }
            if (phase == 1) {
                if (tryDownload(job) != 0) continue;
            }
            if (tryCopyback(job) != 0) continue;
            if (isCloudDoc(job.did)) postSyncBack(job);
        }
    }
}

// Fetches the newest revision into the job's temporary file. The sign of the result decides the
// job's fate: 0 is done, a positive code drops the job for good, a negative code counts a failure
// and keeps it for retry.
int DocSyncDown::tryDownload(DocSyncDownJob& job) {
    LOG_DEBUG("id %llu docname %s", (unsigned long long)job.id, job.docname.c_str());
    int rv;
    if (job.dl_path.empty()) {
        // The path follows from the job id, such as "tmp/sd_42" for job 42, and is stored before
        // any byte is written, so that the file always has a row naming it and a retry uses the
        // same file.
        job.dl_path = "tmp/sd_" + std::to_string(job.id);
        rv = jobs_->setJobDownloadPath(job.id, job.dl_path);
        if (rv != 0) {
            LOG_ERROR("Failed to set download path: %d", rv);
            return rv;
        }
    }
    rv = jobs_->setJobTryDownloadTime(job.id);
    if (rv != 0) {
        LOG_ERROR("Failed to set download try timestamp: compname=%s", job.docname.c_str());
        return rv;
    }
    uint64_t rev = 0;
    rv = getLatestRevNum(job, rev);
    if (rv == 0) rv = downloadRevision(job, rev);
    if (rv > 0) {
        LOG_ERROR("Docs download jobid drop(%llu,%s)", (unsigned long long)job.id, job.docname.c_str());
        const int r = jobs_->removeJob(job.id);
        if (r != 0) LOG_ERROR("Failed to remove job %llu: %d", (unsigned long long)job.id, r);
        return rv;
    }
    if (rv < 0) {
        LOG_WARN("Docs download jobid retry(%llu,%s)", (unsigned long long)job.id, job.docname.c_str());
        jobs_->incJobDownloadFailedCount(job.id);
        return rv;
    }
    LOG_INFO("Docs download jobid downloaded(%llu,%s)", (unsigned long long)job.id, job.docname.c_str());
    rv = jobs_->setJobDoneDownloadTime(job.id);
    if (rv != 0) {
        LOG_ERROR("Failed to set download done timestamp: compname=%s", job.docname.c_str());
        return rv;
    }
    rv = jobs_->setJobDownloadedRevision(job.id, rev);
    if (rv != 0) {
        LOG_ERROR("Failed to set downloaded revision of (%llu,%s): %d", (unsigned long long)job.id,
                  job.docname.c_str(), rv);
        return rv;
    }
    // Updates the caller's copy as well, since applyChanges goes on with it and postSyncBack
    // reports this revision.
    job.dl_rev = rev;
    return 0;
}

SyncDownFetch DocSyncDown::fetchOf(const DocSyncDownJob& job) const {
    SyncDownFetch what;
    what.userId = userId_;
    Doc_Services().getDeviceId(what.deviceId);
    what.datasetId = job.did;
    what.cloudPath = job.docname;
    what.compId = job.compid;
    return what;
}

int DocSyncDown::getLatestRevNum(const DocSyncDownJob& job, uint64_t& rev) { return SyncDown_LatestRevision(fetchOf(job), rev); }

int DocSyncDown::downloadRevision(const DocSyncDownJob& job, uint64_t rev) {
    SyncDownFetch what = fetchOf(job);
    what.revision = rev;
    // The callback is called with the client when the transfer begins and with null to take it out
    // again. It locks because Stop walks inFlight_ from another thread; returning false refuses a
    // transfer once a stop was requested.
    return SyncDown_FetchRevision(what, jobs_->downloadPathOf(job), [&](VPLHttp2* client) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!client) {
            inFlight_.erase(job.id);
            return true;
        }
        if (stopRequested_) return false;
        inFlight_[job.id] = client;
        return true;
    });
}

// Moves the downloaded file to its local place and removes the job. Returns 0 only when every step
// worked, and only then does applyChanges consider posting the completion event.
int DocSyncDown::tryCopyback(const DocSyncDownJob& job) {
    LOG_DEBUG("id %llu docname %s", (unsigned long long)job.id, job.docname.c_str());
    const std::string tmp = jobs_->downloadPathOf(job);
    int rv = jobs_->setJobTryCopybackTime(job.id);
    if (rv != 0) LOG_ERROR("Failed to set copyback try timestamp: docname=%s", job.docname.c_str());
    if (rv == 0) {
        rv = SyncDown_PlaceDownload(job.id, tmp, job.lpath);
        if (rv == CCD_ERROR_NOT_FOUND) {
            // The download is gone; fetch it again.
            rv = jobs_->clearJobDownload(job.id);
            // Reported as a failure even when the clearing worked, since nothing was placed; the
            // copyback failure count is left alone because the job starts over with a download.
            return rv != 0 ? rv : CCD_ERROR_NOT_FOUND;
        }
    }
    if (rv != 0) {
        LOG_DEBUG("id %llu retry", (unsigned long long)job.id);
        const int r = jobs_->incJobCopybackFailedCount(job.id);
        if (r != 0) LOG_ERROR("Failed to inc copyback fail count %llu: %d", (unsigned long long)job.id, r);
        return rv;
    }
    rv = jobs_->setJobDoneCopybackTime(job.id);
    if (rv != 0) {
        LOG_ERROR("Failed to set copyback done timestamp: compname=%s", job.docname.c_str());
    } else {
        LOG_DEBUG("id %llu done", (unsigned long long)job.id);
    }
    LOG_DEBUG("id %llu drop", (unsigned long long)job.id);
    // The file is in place by now, so the job goes even if its done stamp could not be written;
    // the first error is the one returned.
    const int r = jobs_->removeJob(job.id);
    if (r != 0) {
        LOG_ERROR("Failed to remove job %llu: %d", (unsigned long long)job.id, r);
        if (rv == 0) rv = r;
    }
    return rv;
}

}  // namespace

int DocSyncDown_Start(uint64_t userId) {
    std::lock_guard<std::recursive_mutex> lock(g_moduleMutex);
    // The dispatcher outlives Stop until it leaves its loop: the daemon's stop waits for it.
    CCD_RegisterStopWait("DocSyncDown", [](VPLTime_t timeout) {
        // Rounds up to whole units of 1000, so a short wait does not become zero: 1 gives 1 and
        // 1500 gives 2. The cap keeps the value within int.
        return DocSyncDown_WaitDestroyed(static_cast<int>(std::min<VPLTime_t>((timeout + 999) / 1000, INT_MAX)));
    });
    char dir[1024];
    const int n = CCDStorage_MakeTarnwellDirPath(sizeof dir, dir);
    // A length equal to or above the buffer size means the path did not fit; a cut path must not
    // be used as the work directory.
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir) return CCD_ERROR_PARAMETER;
    LOG_INFO("dbpath=%s", dir);
    if (g_engine) {
        LOG_ERROR("SyncDown obj already started");
        return CCD_ERROR_ALREADY_INIT;
    }
    auto engine = std::make_shared<DocSyncDown>(dir);
    const int rv = engine->Start(engine, userId);
    if (rv != 0) {
        LOG_ERROR("Failed to start DocSyncDown: %d", rv);
        return rv;
    }
    // Published only after a successful start, so notifications never reach a half-started engine;
    // after a failure the local reference goes and the engine with it.
    g_engine = std::move(engine);
    return 0;
}

int DocSyncDown_Stop(bool purge) {
    std::lock_guard<std::recursive_mutex> lock(g_moduleMutex);
    if (!g_engine) {
        LOG_WARN("DocSyncDown never started");
        return CCD_ERROR_NOT_INIT;
    }
    const int rv = g_engine->Stop(purge);
    // Frees the slot for a later start at once, although the dispatcher may still hold the old
    // engine; DocSyncDown_WaitDestroyed is the way to wait for its end.
    g_engine.reset();
    return rv;
}

int DocSyncDown_NotifyDatasetContentChange(uint64_t datasetId, bool syncOnce) {
    std::lock_guard<std::recursive_mutex> lock(g_moduleMutex);
    if (!g_engine) {
        LOG_WARN("DocSyncDown not available yet - ignore");
        return CCD_ERROR_NOT_INIT;
    }
    const int rv = g_engine->NotifyDatasetContentChange(datasetId, syncOnce);
    if (rv != 0) LOG_ERROR("Failed to notify DocSyncDown of dataset content change: %d", rv);
    return rv;
}

// Takes no module lock, so waiting here does not block the other module functions.
bool DocSyncDown_WaitDestroyed(int timeoutMs) { return census().WaitAllEnded(timeoutMs); }
