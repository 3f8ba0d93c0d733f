/*
 * Brings photos named in a dataset's change list down into the user's download folders. A
 * notification queues a dataset id; the dispatcher thread reads that dataset's changes page by
 * page, records a job for each file it wants, then runs the jobs: a download to a temporary file,
 * then a copy-back to the final path. Jobs and last-checked versions live in SyncDownJobs, so a
 * later pass takes up what an earlier one left. Public functions take g_moduleMutex first and the
 * engine's mutex_ second; the dispatcher lets go of mutex_ while it fetches and copies. Stopping
 * only signals the dispatcher, and SyncDown_WaitDestroyed does the waiting.
 */
#include "SyncDown.hpp"

#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "EventManagerPb.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "ccd_stop_waits.hpp"
#include "ccd_storage.hpp"
#include "engine_census.hpp"
#include "change_list_reply.hpp"
#include "file_utils.h"
#include "log.h"
#include "photo_stream_services.hpp"
#include "photrail_download_limits.hpp"
#include "sync_down_jobs.hpp"
#include "sync_down_transfer.hpp"
#include "vcs.h"
#include "vcs_daemon.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_time.h"
#include "vplex_http2.h"

namespace {

using json = nlohmann::json;

// Copy-backs into one folder after which the folder limits run within a pass.
constexpr int kCopybacksPerLimitRun = 30;

// Never destroyed: a dispatcher may still be ending when the process exits.
EngineCensus& census() {
    static EngineCensus* const c = new EngineCensus;
    return *c;
}

// The part of a change-list name below its "photos/" or "lowres/" prefix, checked: no
// absolute path and no "." or ".." component, so the local path stays in its folder.
bool safeRelativeName(const std::string& rest) {
    if (rest.empty() || rest[0] == '/') return false;
    size_t start = 0;
    // The `<=` gives a trailing slash one last, empty part, which is accepted. Whole components
    // are compared: "a/../b" yields "a", then "..", and is refused, while "a/..b" passes.
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        const std::string part = rest.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Tells whether `path` lies strictly below `dir`, by text alone. With dir "/p/full",
// "/p/full/a.jpg" passes; "/p/full2/a.jpg" fails because the character after the prefix is not a
// slash, and "/p/full/" fails because nothing follows it. A folder that trims to nothing matches
// no path.
bool under(const std::string& dir, const std::string& path) {
    const std::string folder = Util_TrimTrailingSlashes(dir);
    return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// The object is shared by g_engine and the dispatcher's own reference and lives until both have
// let go, so its destructor may run on either side.
class SyncDown {
public:
    explicit SyncDown(std::string sdDir) : sdDir_(std::move(sdDir)) { census().EngineMade(); }
    ~SyncDown() {
        // The job store goes first, so its object is already destroyed when the census counts this
        // engine as gone.
        jobs_.reset();
        LOG_INFO("SyncDown obj destroyed");
        census().EngineGone();
    }
    SyncDown(const SyncDown&) = delete;
    SyncDown& operator=(const SyncDown&) = delete;

    // `self` must own this very object: it is copied for the dispatcher thread, which keeps the
    // engine alive after the module has dropped it.
    int Start(const std::shared_ptr<SyncDown>& self, uint64_t userId);
    int Stop(bool purge);
    int NotifyDatasetContentChange(uint64_t did, bool syncOnce);
    int ResetDatasetLastCheckedVersion(uint64_t did);
    int RemoveJobsByDatasetId(uint64_t did);
    int QueryStatus(uint64_t userId, uint64_t did, const std::string& path, ccd::FeatureSyncStateSummary& out);
    int QueryStatus(uint64_t userId, int feature, ccd::FeatureSyncStateSummary& out);

private:
    static void* threadMain(void* arg);
    void dispatcherMain();
    int getChanges(uint64_t did, uint64_t version);
    int applyChanges();
    int tryDownload(SyncDownJob& job);
    // What the shared transfer steps need of `job`.
    SyncDownFetch fetchOf(const SyncDownJob& job) const;
    int getLatestRevNum(const SyncDownJob& job, uint64_t& rev);
    int downloadRevision(const SyncDownJob& job, uint64_t rev);
    int tryCopyback(const SyncDownJob& job);
    void enforcePhotrailThresh(std::map<std::string, int>& counts);
    int setSyncFeatureState(int feature, int state, uint32_t pending, uint32_t failed, bool onlyIfChanged);
    void featureStateAfter(int64_t feature, uint64_t t0);
    // For the dispatcher while it runs without mutex_; reading stopRequested_ directly is only
    // right where the lock is already held.
    bool stopRequested() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return stopRequested_;
    }
    void markUnrecorded(uint64_t did) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        unrecorded_.insert(did);
    }

    // Recursive because members that hold it call others that lock it again, as Start does with
    // Stop on its error paths.
    std::recursive_mutex mutex_;
    // The `_any` kind is needed since std::condition_variable waits only on a lock of std::mutex.
    std::condition_variable_any cond_;
    // Must end in a slash: Start appends "tmp/" to it as it stands.
    std::string sdDir_;
    // Set by Start before the thread is spawned and not changed after that, so the dispatcher
    // reads it without mutex_.
    uint64_t userId_ = 0;
    // Start time of the latest pass. The feature query hands it to the job store, so its counts
    // refer to the same pass as those posted by the dispatcher.
    uint64_t passStartTime_ = 0;
    // Created by Start and kept until the destructor, even after a purge has closed it, so the
    // pointer stays valid for the dispatcher without mutex_. The methods that use it unchecked are
    // reached through g_engine, which is set only after Start succeeded.
    std::unique_ptr<SyncDownJobs> jobs_;
    bool spawned_ = false;
    bool running_ = false;
    bool stopRequested_ = false;
    // Lets datasets be read and jobs downloaded while ANS is not connected. Cleared when the
    // dispatcher finds its queue empty.
    bool syncOnce_ = false;
    // True from a wait that timed out until the dispatcher next finds its queue empty; the path
    // query reads it to tell a retry under way from a lasting failure.
    bool retryPass_ = false;
    // The keys are fixed here: a feature that is not in this map is refused by both the query and
    // the setter.
    std::map<int, int> featureStates_{{ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES, ccd::CCD_FEATURE_STATE_IN_SYNC},
                                      {ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES, ccd::CCD_FEATURE_STATE_IN_SYNC}};
    // The order in which datasets are read; queued_ holds the same ids to keep duplicates out. An
    // id leaves both before its changes are read, so a notification that comes during the reading
    // queues it again.
    std::deque<uint64_t> queue_;
    std::set<uint64_t> queued_;
    // Datasets whose changes could not all be read (the cloud failed the change list or
    // gave one that does not parse) or recorded (a full disk): read again at the next
    // retry pass, since no notification may come once the cloud answers or space is back.
    std::set<uint64_t> unrecorded_;
    // Clients of running transfers by job id, not owned. The callback in downloadRevision adds and
    // removes them under mutex_, so the pointers Stop cancels are still registered ones.
    std::map<uint64_t, VPLHttp2*> inFlight_;
};

// Guards g_engine and is held for the whole of a public call that uses the engine. It comes before
// mutex_; taking it with mutex_ held would reverse the order and could deadlock.
std::recursive_mutex g_moduleMutex;
std::shared_ptr<SyncDown> g_engine;

int SyncDown::Start(const std::shared_ptr<SyncDown>& self, uint64_t userId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (jobs_ || spawned_) {
        LOG_ERROR("SyncDown obj already started");
        return CCD_ERROR_ALREADY_INIT;
    }
    userId_ = userId;
    const std::string tmp = sdDir_ + "tmp/";
    int rv = Util_CreateDir(tmp.c_str());
    if (rv != 0) {
        LOG_ERROR("Failed to create directory for %s", tmp.c_str());
        // No thread exists yet on these error paths, so Stop has nothing to signal; the caller
        // then drops the engine, since g_engine is set only on success.
        Stop(false);
        return rv;
    }
    jobs_ = std::make_unique<SyncDownJobs>(sdDir_);
    rv = jobs_->Check();
    if (rv != 0) {
        LOG_ERROR("SyncDownJobs obj failed Check: %d", rv);
        Stop(false);
        return rv;
    }
    // A failure of either clean-up is only logged: leftovers do not keep new jobs from running.
    rv = jobs_->RemoveFinishedJobs();
    if (rv != 0) LOG_ERROR("Failed to remove finished jobs: %d", rv);
    // Before the first job is taken: no job can be writing a file that no row names.
    rv = jobs_->RemoveStrayDownloads();
    if (rv < 0) LOG_ERROR("Failed to remove stray downloads: %d", rv);
    // The reference travels through a void pointer, so it needs a heap copy. threadMain takes
    // ownership of it when the spawn succeeds; when it fails, the copy is deleted here.
    auto* ref = new std::shared_ptr<SyncDown>(self);
    rv = census().SpawnDispatcher(threadMain, ref, 0x20000);
    if (rv != 0) {
        delete ref;
        LOG_ERROR("Failed to spawn SyncDown dispatcher thread: %d", rv);
        LOG_ERROR("Failed to spawn dispatcher thread: %d", rv);
        Stop(false);
        return rv;
    }
    // The dispatcher's first act is to lock mutex_, which is held here, so it cannot clear this
    // flag before it has been set.
    spawned_ = true;
    return 0;
}

// Asks the dispatcher to end and returns without waiting for it. With `purge`, the jobs and
// dataset versions are dropped as well; a failed step does not stop the later ones, and the last
// error is the one returned.
int SyncDown::Stop(bool purge) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int result = 0;
    if (purge && jobs_) {
        int rv = jobs_->RemoveAllJobs();
        if (rv != 0) {
            LOG_ERROR("Failed to remove all jobs: %d", rv);
            result = rv;
        } else {
            LOG_DEBUG("purged all remaining jobs");
        }
        rv = jobs_->RemoveAllDatasetVersions();
        if (rv != 0) {
            LOG_ERROR("Failed to reset last-checked dataset versions: %d", rv);
            result = rv;
        } else {
            LOG_INFO("Reset all last-checked dataset versions");
        }
        jobs_->MarkPurgeOnClose();
        LOG_INFO("SyncDownJobs obj marked to purge-on-close");
        // Deleted now: when the dispatcher ends, the next user's engine may use the file.
        jobs_->CloseForGood();
    }
    if (spawned_) {
        stopRequested_ = true;
        cond_.notify_all();
        LOG_DEBUG("signaled dispatcher thread to stop");
    }
    // Without this the dispatcher would stay in its transfer until that ended by itself. A client
    // that arrives later is turned away in downloadRevision, because stopRequested_ was set under
    // the same lock.
    for (auto& [id, http] : inFlight_) http->Cancel();
    return result;
}

int SyncDown::NotifyDatasetContentChange(uint64_t did, bool syncOnce) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LOG_DEBUG("received for did %llu", (unsigned long long)did);
    // One flag serves the whole queue: the latest call sets it, even when its dataset is already
    // queued.
    syncOnce_ = syncOnce;
    if (queued_.insert(did).second) {
        queue_.push_back(did);
        LOG_INFO("added did %llu", (unsigned long long)did);
    } else {
        LOG_INFO("ignored duplicate did %llu", (unsigned long long)did);
    }
    cond_.notify_all();
    return 0;
}

int SyncDown::ResetDatasetLastCheckedVersion(uint64_t did) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int rv = jobs_->ResetDatasetLastCheckedVersion(did);
    // Not found means only that no version was recorded, so it goes back to the caller without an
    // error in the log.
    if (rv != 0 && rv != CCD_ERROR_NOT_FOUND) {
        LOG_ERROR("Failed to reset last-checked version for dataset %llu: %d", (unsigned long long)did, rv);
    }
    return rv;
}

int SyncDown::RemoveJobsByDatasetId(uint64_t did) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int rv = jobs_->RemoveJobsByDatasetId(did);
    if (rv != 0) LOG_ERROR("Failed to remove jobs for dataset %llu: %d", (unsigned long long)did, rv);
    return rv;
}

int SyncDown::QueryStatus(uint64_t userId, uint64_t did, const std::string& path, ccd::FeatureSyncStateSummary& out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (userId != userId_) {
        LOG_ERROR("query (uid:%llu,did:%llu,path:%s) does not match userId(%llu).", (unsigned long long)userId,
                  (unsigned long long)did, path.c_str(), (unsigned long long)userId_);
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    const int rv = jobs_->QueryStatus(did, path, out);
    if (rv != 0) {
        LOG_ERROR("QueryStatus(%llu,%s):%d", (unsigned long long)did, path.c_str(), rv);
        return rv;
    }
    // In a retry pass the failed jobs are being taken up again, so the caller is told of work
    // going on, not of a failure.
    if (out.status() == ccd::CCD_FEATURE_STATE_OUT_OF_SYNC && retryPass_) {
        out.set_status(ccd::CCD_FEATURE_STATE_SYNCING);
    }
    return 0;
}

int SyncDown::QueryStatus(uint64_t userId, int feature, ccd::FeatureSyncStateSummary& out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (userId != userId_) {
        LOG_ERROR("query (uid:%llu,feat:%d) does not match userId(%llu).", (unsigned long long)userId, feature,
                  (unsigned long long)userId_);
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    const auto it = featureStates_.find(feature);
    if (it == featureStates_.end()) {
        LOG_ERROR("Cannot find feature: %d", feature);
        return CCD_ERROR_NOT_FOUND;
    }
    // The state is the one last set by the dispatcher, while the counts are read fresh from the
    // job store. All of them are filled in before the store's error, if there is one, is returned.
    out.set_status(static_cast<ccd::FeatureSyncStateType_t>(it->second));
    uint32_t pending = 0, failed = 0;
    const int rv = jobs_->GetJobCountByFeature(feature, passStartTime_, pending, failed);
    out.set_pending_files(pending);
    out.set_failed_files(failed);
    if (rv != 0) LOG_ERROR("Error when getting job counts!, feature: %d, err: %d", feature, rv);
    return rv;
}

// Remembers the state and posts it to listeners. With `onlyIfChanged`, the start of each job in a
// pass posts "syncing" just once; without it, the end of each job posts even an unchanged state,
// since the counts have moved.
int SyncDown::setSyncFeatureState(int feature, int state, uint32_t pending, uint32_t failed, bool onlyIfChanged) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = featureStates_.find(feature);
    if (it == featureStates_.end()) {
        LOG_ERROR("Error when getting sync feature! feature = %d, state = %d", feature, state);
        return -1;
    }
    if (onlyIfChanged && it->second == state) return 0;
    it->second = state;
    PhotoStream_PostFeatureStatus(feature, state, pending, failed);
    return 0;
}

void* SyncDown::threadMain(void* arg) {
    // Takes over the heap copy made by Start. Its release on return may be the last one, and then
    // the engine is destroyed on this thread, after dispatcherMain has given up its lock.
    std::unique_ptr<std::shared_ptr<SyncDown>> ref(static_cast<std::shared_ptr<SyncDown>*>(arg));
    (*ref)->dispatcherMain();
    return nullptr;
}

// Each round takes at most one dataset from the queue, reads its changes and then runs the jobs
// that are due. mutex_ is held at the top of the loop and after it, so each way out of the
// unlocked part has to lock it again.
void SyncDown::dispatcherMain() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    running_ = true;
    LOG_INFO("dispatcher thread started");
    while (!stopRequested_) {
        while (queue_.empty() && !stopRequested_) {
            retryPass_ = false;
            syncOnce_ = false;
            const auto interval = std::chrono::seconds(__ccdConfig.syncDownRetryInterval);
            // The wait gives up one level of the recursive mutex, so this thread must hold it
            // exactly once here. A wake-up without a timeout goes round again and checks the
            // queue; a timeout leaves the loop and runs a pass even with nothing queued.
            if (cond_.wait_for(lock, interval) == std::cv_status::timeout) {
                LOG_DEBUG("condvar timeout");
                retryPass_ = true;
                // These datasets go back in the queue and the set is emptied; getChanges enters
                // one again if it fails once more.
                for (const uint64_t did : unrecorded_) {
                    if (queued_.insert(did).second) queue_.push_back(did);
                }
                unrecorded_.clear();
                break;
            }
        }
        const bool connected = PhotoStream_Services().isAnsConnected();
        if (stopRequested_) break;
        if (!queue_.empty()) {
            const uint64_t did = queue_.front();
            queue_.pop_front();
            queued_.erase(did);
            // Copied while mutex_ is held, as a notification may change the flag once the lock is
            // released.
            const bool once = syncOnce_;
            lock.unlock();
            if (did != 0 && (once || connected)) {
                uint64_t version = 0;
                const int rv = jobs_->GetDatasetVersion(did, version);
                if (rv != 0 && rv != CCD_ERROR_NOT_FOUND) {
                    LOG_ERROR("Failed to get last-checked version for %llu: %d", (unsigned long long)did, rv);
                    // A job store that cannot give the version ends the dispatcher. The lock is
                    // taken again because the lines after the loop change shared flags.
                    lock.lock();
                    stopRequested_ = true;
                    break;
                }
                // A dataset with no recorded version is read from version 0, that is from its
                // beginning.
                getChanges(did, rv == 0 ? version : 0);
            }
        } else {
            lock.unlock();
        }
        if (stopRequested()) {
            lock.lock();
            break;
        }
        // Runs also when no dataset was read, which is how jobs left by earlier passes get their
        // next try.
        applyChanges();
        lock.lock();
    }
    LOG_INFO("dispatcher thread exiting");
    running_ = false;
    spawned_ = false;
}

// Reads the changes after `version` page by page and adds a job for each wanted file that is not
// there yet. The recorded version moves on only when no change of the page failed to get its job,
// so an interrupted read starts again at the last page not fully dealt with.
int SyncDown::getChanges(uint64_t did, uint64_t version) {
    std::string datasetName;
    const bool photrail = PhotoStream_Services().getDatasetName(userId_, did, datasetName) == 0 &&
                          datasetName == PHOTRAIL_DATASET_NAME;
    for (;;) {
        int status = -1;
        std::string response;
        int rv = VCSgetDatasetChanges(userId_, "", "", did, version, PhotoStream_Services().changeListPageSize(),
                                      status, response);
        if (rv != 0) {
            LOG_ERROR("Failed to get changes from VCS: %d", rv);
            // Nothing may tell of these changes again until the dataset changes once more.
            markUnrecorded(did);
            return rv;
        }
        if (status != 200) {
            LOG_WARN("VCS returned %d", status);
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
            if (!photrail) continue;
            int kind;
            int64_t feature;
            std::string rest;
            if (name.compare(0, 7, "photos/") == 0) {
                kind = PHOTRAIL_DOWNLOAD_FULL_RES;
                feature = ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES;
            } else if (name.compare(0, 7, "lowres/") == 0) {
                kind = PHOTRAIL_DOWNLOAD_LOW_RES;
                feature = ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES;
            } else {
                LOG_ERROR("Unexpected comppath %s", name.c_str());
                continue;
            }
            // Both prefixes are seven characters long, so "photos/a/1.jpg" leaves "a/1.jpg", and
            // subfolders of the cloud name are kept below the download folder.
            rest = name.substr(7);
            if (!safeRelativeName(rest)) {
                LOG_ERROR("Refused comppath %s", name.c_str());
                continue;
            }
            ccd::CameraRollDownloadDirSpecInternal spec;
            rv = PhotoStream_Services().getDownloadDir(userId_, kind, spec);
            // No folder set means that the user does not want this kind: the change is passed over
            // without holding the version back, unlike the other errors below.
            if (rv == CCD_ERROR_NOT_FOUND) {
                LOG_DEBUG(kind == PHOTRAIL_DOWNLOAD_FULL_RES ? "Skipping %s - no full-res download dir set"
                                                             : "Skipping %s - no low-res download dir set",
                          name.c_str());
                continue;
            }
            if (rv != 0) {
                LOG_ERROR(kind == PHOTRAIL_DOWNLOAD_FULL_RES ? "Failed to get Photrail full-res download dir: %d"
                                                             : "Failed to get Photrail low-res download dir: %d",
                          rv);
                // The cache refused (it is shutting down, say): the change got no job.
                if (addFailure == 0) addFailure = rv;
                continue;
            }
            std::string lpath;
            Util_AppendToPath(spec.dir(), rest, lpath);
            // Checks the joined path as well, after the check of the name alone; an empty download
            // folder is refused here too.
            if (!under(spec.dir(), lpath)) {
                LOG_ERROR("Refused comppath %s", name.c_str());
                continue;
            }
            VPLFS_stat_t st;
            // Existence alone decides; size and revision are not compared.
            if (VPLFS_Stat(lpath.c_str(), &st) == 0) {
                LOG_DEBUG("skip %s - local file exists", lpath.c_str());
                continue;
            }
            // A zero component id gives no job and does not hold the version back.
            if (compId == 0) continue;
            uint64_t jobId = 0;
            rv = jobs_->AddJob(did, name, compId, lpath, feature, &jobId);
            if (rv != 0) {
                LOG_ERROR("Failed to add job for %s: %d", name.c_str(), rv);
                // The first failure is kept and the loop goes on, so one refused change does not
                // keep the rest of the page from getting jobs.
                if (addFailure == 0) addFailure = rv;
            }
        }
        // A change that got no job must be read again: the version stays where it was,
        // or the photo would never come down.
        if (addFailure != 0) {
            markUnrecorded(did);
            return addFailure;
        }
        if (nextVersion != 0) {
            rv = jobs_->SetDatasetVersion(did, nextVersion);
            if (rv != 0) {
                LOG_ERROR("Failed to update last-checked version: %d", rv);
                markUnrecorded(did);
                return rv;
            }
        }
        // A list that does not move on would be asked for again and again.
        if (nextVersion >= currentVersion || nextVersion <= version) break;
        // Here version < nextVersion < currentVersion. From 5, with a next version of 8 and a
        // current one of 12, the next request starts at 8; a next version of 12, or of 5 again,
        // would have ended the loop.
        version = nextVersion;
        // This page's version is already recorded, so a stop between pages loses nothing.
        if (stopRequested()) break;
    }
    return 0;
}

void SyncDown::featureStateAfter(int64_t feature, uint64_t t0) {
    uint32_t pending = 0, failed = 0;
    const int rv = jobs_->GetJobCountByFeature(feature, t0, pending, failed);
    if (rv != 0) {
        LOG_ERROR("Error when getting job counts! error = %d", rv);
        return;
    }
    // Pending work outranks failures: 2 pending and 1 failed is "syncing", 0 and 1 "out of sync",
    // 0 and 0 "in sync".
    const int state = pending != 0  ? ccd::CCD_FEATURE_STATE_SYNCING
                      : failed != 0 ? ccd::CCD_FEATURE_STATE_OUT_OF_SYNC
                                    : ccd::CCD_FEATURE_STATE_IN_SYNC;
    setSyncFeatureState(static_cast<int>(feature), state, pending, failed, false);
}

// Runs one pass over the stored jobs. Phase 0 copies back files downloaded earlier, which needs no
// connection; phase 1 downloads, and copies each file back straight after. `t0` marks the pass:
// the job queries get it, and each job taken is stamped with a later or equal time, so the queries
// can tell jobs already tried in this pass.
int SyncDown::applyChanges() {
    const uint64_t t0 = VPLTime_GetWallClockTime();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        passStartTime_ = t0;
    }
    std::map<std::string, int> counts;
    bool copiedPhotrail = false;
    // Jobs whose dispatch stamp failed: they would come first again and again.
    std::set<uint64_t> skip;
    int result = 0;
    for (int phase = 0; phase < 2 && result == 0; ++phase) {
        while (!stopRequested()) {
            if (phase == 1) {
                bool once;
                {
                    std::lock_guard<std::recursive_mutex> lock(mutex_);
                    // Read again before each download, since a notification may set the flag in
                    // mid-pass.
                    once = syncOnce_;
                }
                if (!once && !PhotoStream_Services().isAnsConnected()) {
                    // A non-zero result also ends the outer loop; the jobs not yet taken stay in
                    // the store for a later pass.
                    result = CCD_ERROR_NO_CONNECTION;
                    break;
                }
            }
            SyncDownJob job;
            int rv = phase == 0 ? jobs_->GetJobReadyForCopyback(t0, job, &skip)
                                : jobs_->GetJobReadyForDownload(t0, job, &skip);
            if (rv == CCD_ERROR_NOT_FOUND) {
                LOG_DEBUG(phase == 0 ? "No more job ready for copyback" : "No more job ready for download");
                break;
            }
            if (rv != 0) {
                LOG_ERROR(phase == 0 ? "Failed to get job ready for copyback: %d" : "Failed to get job ready for download: %d",
                          rv);
                break;
            }
            uint32_t pending = 0, failed = 0;
            rv = jobs_->GetJobCountByFeature(job.feature, t0, pending, failed);
            if (rv == 0) {
                setSyncFeatureState(static_cast<int>(job.feature), ccd::CCD_FEATURE_STATE_SYNCING, pending, failed, true);
            } else {
                LOG_ERROR("Error when getting job counts! error = %d", rv);
            }
            const uint64_t now = VPLTime_GetWallClockTime();
            // A dispatch stamp before `t0` would make a job look untried in this pass. The break
            // leaves the current phase only.
            if (now < t0) {
                LOG_WARN("Time went backwards(%s): %llu->%llu", job.cpath.c_str(), (unsigned long long)t0,
                         (unsigned long long)now);
                break;
            }
            rv = jobs_->TimestampJobDispatch(job.id, now);
            if (rv != 0) {
                LOG_ERROR("Failed to timestamp dispatch: %d", rv);
                skip.insert(job.id);
                continue;
            }
            bool copied = false;
            if (phase == 0) {
                copied = tryCopyback(job) == 0;
            } else if (tryDownload(job) == 0) {
                // tryDownload has filled in the job's temporary path by now, which the copy-back
                // needs.
                copied = tryCopyback(job) == 0;
            }
            if (copied && (job.feature == ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES ||
                           job.feature == ccd::SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES)) {
                copiedPhotrail = true;
                // Counted per target folder: with the limit at 30, the 31st copy-back into one
                // folder is the first to run the folder limits in mid-pass.
                if (++counts[Util_GetParentPath(job.lpath)] > kCopybacksPerLimitRun) enforcePhotrailThresh(counts);
            }
            featureStateAfter(job.feature, t0);
        }
    }
    // Covers the folders that stayed below that number, and what came after the last run in
    // mid-pass.
    if (copiedPhotrail) enforcePhotrailThresh(counts);
    return result;
}

void SyncDown::enforcePhotrailThresh(std::map<std::string, int>& counts) {
    if (counts.empty()) return;
    ccd::CameraRollDownloadDirSpecInternal full, low;
    const bool haveFull = PhotoStream_Services().getDownloadDir(userId_, PHOTRAIL_DOWNLOAD_FULL_RES, full) == 0;
    const bool haveLow = PhotoStream_Services().getDownloadDir(userId_, PHOTRAIL_DOWNLOAD_LOW_RES, low) == 0;
    // A null pointer stands for a kind whose folder is not set or could not be read.
    PhotrailDown_EnforceThresholds(counts, haveFull ? &full : nullptr, haveLow ? &low : nullptr);
}

// Fetches the job's file into its temporary path. Zero means it is there and recorded. A positive
// code from the transfer steps is final and removes the job; a negative one counts a failed
// download and leaves the job for a later pass.
int SyncDown::tryDownload(SyncDownJob& job) {
    LOG_DEBUG("id %llu cpath %s", (unsigned long long)job.id, job.cpath.c_str());
    int rv;
    if (job.dl_path.empty()) {
        // Job 42 gets "tmp/sd_42". The path is stored before the first byte is written, so that
        // the stray clean-up in Start finds a row naming the file; `job` is changed too, for the
        // caller's copy-back.
        job.dl_path = "tmp/sd_" + std::to_string(job.id);
        rv = jobs_->SetJobDownloadPath(job.id, job.dl_path);
        if (rv != 0) {
            LOG_ERROR("Failed to set download path: %d", rv);
            return rv;
        }
    }
    rv = jobs_->TimestampJobTryDownload(job.id);
    if (rv != 0) {
        LOG_ERROR("Failed to set download try timestamp: compname=%s", job.cpath.c_str());
        return rv;
    }
    uint64_t rev = 0;
    rv = getLatestRevNum(job, rev);
    if (rv == 0) rv = downloadRevision(job, rev);
    if (rv > 0) {
        LOG_ERROR("SDjobid drop(%llu,%s)", (unsigned long long)job.id, job.cpath.c_str());
        const int r = jobs_->RemoveJob(job.id);
        if (r != 0) LOG_ERROR("Failed to remove job %llu: %d", (unsigned long long)job.id, r);
        return rv;
    }
    if (rv < 0) {
        LOG_WARN("SDjobid retry(%llu,%s)", (unsigned long long)job.id, job.cpath.c_str());
        const int r = jobs_->ReportJobDownloadFailed(job.id);
        if (r != 0) LOG_ERROR("Failed to inc download fail count %llu: %d", (unsigned long long)job.id, r);
        return rv;
    }
    LOG_INFO("SDjobid downloaded(%llu,%s)", (unsigned long long)job.id, job.cpath.c_str());
    rv = jobs_->TimestampJobDoneDownload(job.id);
    if (rv != 0) {
        LOG_ERROR("Failed to set download done timestamp: compname=%s", job.cpath.c_str());
        return rv;
    }
    // The revision is the one asked for just before the transfer, not one taken from the
    // downloaded data.
    rv = jobs_->SetJobDownloadedRevision(job.id, static_cast<int64_t>(rev));
    if (rv != 0) {
        LOG_ERROR("Failed to set downloaded revision of (%llu,%s): %d", (unsigned long long)job.id,
                  job.cpath.c_str(), rv);
    }
    return rv;
}

// Leaves the revision unset: the query for the latest one goes without it, and downloadRevision
// fills it in.
SyncDownFetch SyncDown::fetchOf(const SyncDownJob& job) const {
    SyncDownFetch what;
    what.userId = userId_;
    PhotoStream_Services().getDeviceId(what.deviceId);
    what.datasetId = job.did;
    what.cloudPath = job.cpath;
    what.compId = job.cid;
    return what;
}

int SyncDown::getLatestRevNum(const SyncDownJob& job, uint64_t& rev) { return SyncDown_LatestRevision(fetchOf(job), rev); }

int SyncDown::downloadRevision(const SyncDownJob& job, uint64_t rev) {
    SyncDownFetch what = fetchOf(job);
    what.revision = rev;
    // The callback gets the client to register it and null to take it out again. Stop sets its
    // flag and cancels under the same mutex_, so a client is either refused here or found by Stop.
    return SyncDown_FetchRevision(what, jobs_->TmpPathOf(job), [&](VPLHttp2* client) {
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

// Moves the downloaded file to its final path and removes the job. Returns 0 only when placing,
// stamping and removing all succeeded; the caller counts just those towards the folder limits.
int SyncDown::tryCopyback(const SyncDownJob& job) {
    LOG_DEBUG("id %llu cpath %s", (unsigned long long)job.id, job.cpath.c_str());
    const std::string tmp = jobs_->TmpPathOf(job);
    int rv = jobs_->TimestampJobTryCopyback(job.id);
    if (rv != 0) {
        LOG_ERROR("Failed to set copyback try timestamp: cpath=%s", job.cpath.c_str());
    }
    if (rv == 0) {
        rv = SyncDown_PlaceDownload(job.id, tmp, job.lpath);
        if (rv == CCD_ERROR_NOT_FOUND) {
            // The download is gone; fetch it again.
            rv = jobs_->ClearJobDownload(job.id);
            // Still an error for the caller, as no file was placed, but not counted as a failed
            // copy-back.
            return rv != 0 ? rv : CCD_ERROR_NOT_FOUND;
        }
    }
    if (rv != 0) {
        LOG_INFO("id %llu retry", (unsigned long long)job.id);
        const int r = jobs_->ReportJobCopybackFailed(job.id);
        if (r != 0) LOG_ERROR("Failed to inc copyback fail count %llu: %d", (unsigned long long)job.id, r);
        return rv;
    }
    // Stamped before the removal, so a row that outlives a failed removal still shows that its
    // file was placed.
    rv = jobs_->TimestampJobDoneCopyback(job.id);
    if (rv != 0) {
        LOG_ERROR("Failed to set copyback done timestamp: compname=%s", job.cpath.c_str());
    } else {
        LOG_INFO("id %llu done", (unsigned long long)job.id);
    }
    LOG_INFO("id %llu drop", (unsigned long long)job.id);
    // The file is in place, so the job goes even when the stamp failed; the stamp's error is the
    // one returned then.
    const int r = jobs_->RemoveJob(job.id);
    if (r != 0) {
        LOG_ERROR("Failed to remove job %llu: %d", (unsigned long long)job.id, r);
        if (rv == 0) rv = r;
    }
    return rv;
}

}  // namespace

int SyncDown_Start(uint64_t userId) {
    std::lock_guard<std::recursive_mutex> lock(g_moduleMutex);
    // The dispatcher outlives Stop until it leaves its loop: the daemon's stop waits for it.
    CCD_RegisterStopWait("SyncDown", [](VPLTime_t timeout) {
        // Turns microseconds into milliseconds, rounded up so that a short wait does not become
        // zero: 1 gives 1 and 1500 gives 2. The cap keeps a huge timeout within int.
        return SyncDown_WaitDestroyed(static_cast<int>(std::min<VPLTime_t>((timeout + 999) / 1000, INT_MAX)));
    });
    if (g_engine) {
        LOG_ERROR("SyncDown obj already started");
        return CCD_ERROR_ALREADY_INIT;
    }
    char dir[1024];
    const int len = CCDStorage_MakeSyncDownDirPath(sizeof dir, dir);
    // Refuses an error, an empty path and one that does not fit with its terminator: 1023 is the
    // longest length accepted.
    int rv = len > 0 && static_cast<size_t>(len) < sizeof dir ? 0 : CCD_ERROR_PARAMETER;
    if (rv == 0) {
        auto engine = std::make_shared<SyncDown>(dir);
        rv = engine->Start(engine, userId);
        if (rv == 0) g_engine = std::move(engine);
    }
    if (rv != 0) LOG_ERROR("Failed to start SyncDown: %d", rv);
    return rv;
}

int SyncDown_Stop(bool clearUserData) {
    std::lock_guard<std::recursive_mutex> lock(g_moduleMutex);
    if (!g_engine) {
        LOG_WARN("SyncDown never started");
        return CCD_ERROR_NOT_INIT;
    }
    const int rv = g_engine->Stop(clearUserData);
    // Drops only the module's reference. A new engine may be started at once, while the old
    // dispatcher is still on its way out.
    g_engine.reset();
    return rv;
}

// Declares `lock` in the caller's own scope, so g_moduleMutex stays held until that function
// returns. Use it as a plain statement at the top level of a function that returns int; inside a
// nested block the lock would end with the block.
#define SYNC_DOWN_ENGINE_OR_RETURN()                           \
    std::lock_guard<std::recursive_mutex> lock(g_moduleMutex); \
    if (!g_engine) {                                           \
        LOG_WARN("SyncDown not available yet - ignore");       \
        return CCD_ERROR_NOT_INIT;                             \
    }

// `overrideAnsCheck` lets the dataset be read and its files fetched while ANS is not connected.
int SyncDown_NotifyDatasetContentChange(uint64_t datasetId, bool overrideAnsCheck) {
    SYNC_DOWN_ENGINE_OR_RETURN();
    const int rv = g_engine->NotifyDatasetContentChange(datasetId, overrideAnsCheck);
    if (rv != 0) LOG_ERROR("Failed to notify SyncDown of dataset content change: %d", rv);
    return rv;
}

int SyncDown_ResetDatasetLastCheckedVersion(uint64_t datasetId) {
    SYNC_DOWN_ENGINE_OR_RETURN();
    const int rv = g_engine->ResetDatasetLastCheckedVersion(datasetId);
    if (rv != 0 && rv != CCD_ERROR_NOT_FOUND) {
        LOG_ERROR("Failed to reset last checked version for dataset %llu: %d", (unsigned long long)datasetId, rv);
    }
    return rv;
}

int SyncDown_RemoveJobsByDataset(uint64_t datasetId) {
    LOG_DEBUG("did %llu", (unsigned long long)datasetId);
    SYNC_DOWN_ENGINE_OR_RETURN();
    return g_engine->RemoveJobsByDatasetId(datasetId);
}

int SyncDown_QueryStatus(uint64_t userId, uint64_t datasetId, const std::string& path,
                         ccd::FeatureSyncStateSummary* summary) {
    SYNC_DOWN_ENGINE_OR_RETURN();
    if (summary == nullptr) return CCD_ERROR_PARAMETER;
    const int rv = g_engine->QueryStatus(userId, datasetId, path, *summary);
    if (rv != 0) {
        LOG_ERROR("Failed to query status(%llu,%llu,%s):%d", (unsigned long long)userId,
                  (unsigned long long)datasetId, path.c_str(), rv);
    }
    return rv;
}

int SyncDown_QueryStatus(uint64_t userId, ccd::SyncFeature_t feature, ccd::FeatureSyncStateSummary* summary) {
    SYNC_DOWN_ENGINE_OR_RETURN();
    if (summary == nullptr) return CCD_ERROR_PARAMETER;
    const int rv = g_engine->QueryStatus(userId, static_cast<int>(feature), *summary);
    if (rv != 0) {
        LOG_ERROR("Failed to query status(%llu,%d):%d", (unsigned long long)userId, static_cast<int>(feature), rv);
    }
    return rv;
}

// Asks the census, which counts every engine made, and takes no g_moduleMutex, so other calls go
// on during the wait.
bool SyncDown_WaitDestroyed(int timeoutMs) { return census().WaitAllEnded(timeoutMs); }
