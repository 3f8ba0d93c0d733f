#include "SyncUp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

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
#include "sync_up_jobs.hpp"
#include "vcs_daemon.h"
#include "vpl_error.h"
#include "vpl_time.h"
#include "vplex_http2.h"

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Names tried for one picture before the job is left for a later pass.
constexpr int kMaxNumberedNames = 1000;

// The engines alive and their dispatchers, for SyncUp_WaitDestroyed; never destroyed: a
// dispatcher may still be ending when the process exits.
EngineCensus& syncUpCensus() {
    static EngineCensus* const c = new EngineCensus;
    return *c;
}

class SyncUp {
public:
    explicit SyncUp(std::string suDir) : suDir_(std::move(suDir)) { syncUpCensus().EngineMade(); }
    ~SyncUp() {
        jobs_.reset();
        LOG_INFO("SyncUp obj destroyed");
        syncUpCensus().EngineGone();
    }
    SyncUp(const SyncUp&) = delete;
    SyncUp& operator=(const SyncUp&) = delete;

    int Start(const std::shared_ptr<SyncUp>& self, uint64_t userId);
    int Stop(bool purge);
    int NotifyConnectionChange(bool override);
    int AddJob(const std::string& opath, bool makeCopy, uint64_t ctime, uint64_t mtime, uint64_t did,
               const std::string& cpath, uint64_t feature);
    int RemoveJobsByDataset(uint64_t did);
    int RemoveJobsByPrefix(uint64_t did, const std::string& prefix);
    int QueryStatus(uint64_t userId, uint64_t did, const std::string& path, ccd::FeatureSyncStateSummary& out);
    int QueryStatus(uint64_t userId, int feature, ccd::FeatureSyncStateSummary& out);

private:
    static void* threadMain(void* arg);
    void dispatcherMain();
    int tryUpload(const SyncUpJob& job);
    // The names the cloud has in one folder of a dataset, as its change list told them.
    struct CloudNames {
        uint64_t version = 0;  // of the dataset, up to which the change list was read
        std::map<std::string, uint64_t> compIds;  // component path -> component id
    };
    int refreshCloudNames(uint64_t did, const std::string& folder, CloudNames& names);
    int cloudLatestRevision(const SyncUpJob& job, const std::string& cpath, uint64_t compId, bool& exists,
                            json& latest);
    int chooseDestination(SyncUpJob& job, bool& alreadyThere);
    int setSyncFeatureState(int feature, int state, uint32_t jobCount, uint32_t failedCount, bool onlyIfChanged);

    std::recursive_mutex mutex_;
    std::condition_variable_any cond_;
    bool ansOverrideCheck_ = false;
    // Counts the notices that ask for a pass (a new job, a connection change). A pass
    // answers those that came before it took its first job; it goes to sleep only when
    // no other came, since one that came while it uploaded (the override of a "pass
    // now", or a job it had already tried) would otherwise wait for the retry interval.
    uint64_t notices_ = 0;
    std::string suDir_;
    uint64_t userId_ = 0;
    uint64_t dispatchCycleStart_ = 0;
    std::unique_ptr<SyncUpJobs> jobs_;
    bool spawned_ = false;
    bool running_ = false;
    bool stopRequested_ = false;
    std::map<int, int> featureStates_{{ccd::SYNC_FEATURE_PHOTRAIL_UPLOAD, ccd::CCD_FEATURE_STATE_IN_SYNC}};
    std::map<uint64_t, VPLHttp2*> activeUploads_;
    // By dataset and folder; the dispatcher thread's alone.
    std::map<std::pair<uint64_t, std::string>, CloudNames> cloudNames_;
};

// The module: its mutex (re-entrant) and the current engine.
std::recursive_mutex g_syncUpMutex;
std::shared_ptr<SyncUp> g_syncUpEngine;

int SyncUp::Start(const std::shared_ptr<SyncUp>& self, uint64_t userId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    userId_ = userId;
    jobs_ = std::make_unique<SyncUpJobs>(suDir_);
    int rv = jobs_->Check();
    if (rv != 0) {
        LOG_ERROR("SyncUpJobs obj failed Check: %d", rv);
        Stop(false);
        return rv;
    }
    // Before the first job is taken: no job can be using a copy that no row names.
    rv = jobs_->RemoveStrayCopies();
    if (rv < 0) LOG_ERROR("Failed to remove stray copies: %d", rv);
    // The thread holds its own reference, so the engine lives as long as either needs it.
    auto* ref = new std::shared_ptr<SyncUp>(self);
    rv = syncUpCensus().SpawnDispatcher(threadMain, ref, 0x20000);
    if (rv != 0) {
        delete ref;
        LOG_ERROR("Failed to spawn SyncUp dispatcher thread: %d", rv);
        LOG_ERROR("Failed to spawn dispatcher thread: %d", rv);
        Stop(false);
        return rv;
    }
    spawned_ = true;
    return 0;
}

int SyncUp::Stop(bool purge) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int result = 0;
    if (purge && jobs_) {
        result = jobs_->RemoveAllJobs();
        if (result != 0) {
            LOG_ERROR("Failed to remove all jobs: %d", result);
        } else {
            LOG_INFO("purged all remaining jobs");
        }
        jobs_->MarkPurgeOnClose();
        LOG_INFO("SyncUpJobs obj marked to purge-on-close");
        // Deleted now, not when the dispatcher ends: by then the next user's engine may
        // have opened the same file.
        jobs_->CloseForGood();
    }
    // Spawned, not only running: a stop right after the spawn reaches the thread too.
    if (spawned_) {
        stopRequested_ = true;
        cond_.notify_all();
        LOG_INFO("signaled dispatcher thread to stop");
    }
    for (auto& [id, http] : activeUploads_) http->Cancel();
    return result;
}

int SyncUp::NotifyConnectionChange(bool override) {
    LOG_DEBUG("Notification received");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ansOverrideCheck_ = override;
    ++notices_;
    cond_.notify_all();
    return 0;
}

int SyncUp::AddJob(const std::string& opath, bool makeCopy, uint64_t ctime, uint64_t mtime, uint64_t did,
                   const std::string& cpath, uint64_t feature) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint64_t id = 0;
    const int rv = jobs_->AddJob(opath, makeCopy, static_cast<int64_t>(ctime), static_cast<int64_t>(mtime), did,
                                 cpath, static_cast<int64_t>(feature), &id);
    if (rv != 0) {
        LOG_ERROR("Failed to add job (%s): %d", opath.c_str(), rv);
        return rv;
    }
    ++notices_;
    cond_.notify_all();
    return 0;
}

int SyncUp::RemoveJobsByDataset(uint64_t did) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int rv = jobs_->RemoveJobsByDatasetId(did);
    if (rv != 0) LOG_ERROR("Failed to remove jobs for dataset %llu: %d", (unsigned long long)did, rv);
    return rv;
}

int SyncUp::RemoveJobsByPrefix(uint64_t did, const std::string& prefix) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int rv = jobs_->RemoveJobsByDatasetIdLocalPathPrefix(did, prefix);
    if (rv != 0) {
        LOG_ERROR("Failed to remove jobs for dataset %llu with path prefix %s: %d", (unsigned long long)did,
                  prefix.c_str(), rv);
    }
    return rv;
}

int SyncUp::QueryStatus(uint64_t userId, uint64_t did, const std::string& path, ccd::FeatureSyncStateSummary& out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (userId != userId_) {
        LOG_ERROR("query (uid:%llu,did:%llu,path:%s) does not match userId(%llu).", (unsigned long long)userId,
                  (unsigned long long)did, path.c_str(), (unsigned long long)userId_);
        return CCD_ERROR_NOT_SIGNED_IN;
    }
    const int rv = jobs_->QueryStatus(did, path, out);
    if (rv != 0) LOG_ERROR("QueryStatus(%llu,%s):%d", (unsigned long long)did, path.c_str(), rv);
    return rv;
}

int SyncUp::QueryStatus(uint64_t userId, int feature, ccd::FeatureSyncStateSummary& out) {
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
    out.set_status(static_cast<ccd::FeatureSyncStateType_t>(it->second));
    uint32_t jobCount = 0, failedCount = 0;
    const int rv = jobs_->GetJobCountByFeature(feature, dispatchCycleStart_, jobCount, failedCount);
    out.set_pending_files(jobCount);
    out.set_failed_files(failedCount);
    if (rv != 0) LOG_ERROR("Error when getting job counts, feature = %d, err = %d", feature, rv);
    return rv;
}

int SyncUp::setSyncFeatureState(int feature, int state, uint32_t jobCount, uint32_t failedCount, bool onlyIfChanged) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = featureStates_.find(feature);
    if (it == featureStates_.end()) {
        LOG_ERROR("Error when getting sync feature! feature = %d, state = %d", feature, state);
        return -1;
    }
    if (onlyIfChanged && it->second == state) return 0;
    it->second = state;
    PhotoStream_PostFeatureStatus(feature, state, jobCount, failedCount);
    return 0;
}

void* SyncUp::threadMain(void* arg) {
    std::unique_ptr<std::shared_ptr<SyncUp>> ref(static_cast<std::shared_ptr<SyncUp>*>(arg));
    (*ref)->dispatcherMain();
    return nullptr;  // the reference goes here; the engine with it when the module let go
}

void SyncUp::dispatcherMain() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    running_ = true;
    lock.unlock();
    LOG_INFO("dispatcher thread started");
    bool fatal = false;
    lock.lock();
    while (!stopRequested_ && !fatal) {
        dispatchCycleStart_ = VPLTime_GetWallClockTime();
        uint64_t noticesAnswered = notices_;
        bool tookJob = false;
        int errs = 0;
        // Jobs whose dispatch stamp failed (a full disk): they would come first again and
        // again within this pass.
        std::set<uint64_t> skip;
        int rc = 0;
        lock.unlock();
        bool newPass = false;
        while (!newPass && !fatal) {
            const bool connected = PhotoStream_Services().isAnsConnected();
            lock.lock();
            if (stopRequested_) break;
            if (!tookJob) noticesAnswered = notices_;
            SyncUpJob job;
            if (ansOverrideCheck_ || connected) rc = jobs_->GetNextJob(dispatchCycleStart_, job, &skip);
            if ((connected || ansOverrideCheck_) && rc != CCD_ERROR_NOT_FOUND && errs < 3) {
                if (rc != 0) {
                    LOG_ERROR("Unexpected error from GetNextJob: %d", rc);
                    fatal = true;
                    break;
                }
                uint32_t jobCount = 0, failedCount = 0;
                int r = jobs_->GetJobCountByFeature(job.feature, dispatchCycleStart_, jobCount, failedCount);
                if (r == 0) {
                    setSyncFeatureState(static_cast<int>(job.feature), ccd::CCD_FEATURE_STATE_SYNCING, jobCount,
                                        failedCount, true);
                } else {
                    LOG_ERROR("Error when getting job counts! error = %d", r);
                }
                const uint64_t t = VPLTime_GetWallClockTime();
                if (t < dispatchCycleStart_) {
                    LOG_WARN("Time went backwards(%s): %llu->%llu", job.cpath.c_str(),
                             (unsigned long long)dispatchCycleStart_, (unsigned long long)t);
                    newPass = true;
                    break;
                }
                tookJob = true;
                r = jobs_->TimestampJobDispatch(job.id, t);
                if (r != 0) {
                    LOG_ERROR("Failed to timestamp dispatch: %d", r);
                    skip.insert(job.id);
                }
            } else {
                if (errs >= 3) {
                    LOG_WARN("%d upload errs encountered, going to sleep. ansOverrideCheck:%d", errs,
                             ansOverrideCheck_ ? 1 : 0);
                } else if (rc == CCD_ERROR_NOT_FOUND) {
                    LOG_DEBUG("No job found - going to sleep.");
                } else {
                    LOG_INFO("ANS not connected -- going to sleep.");
                }
                newPass = true;
                if (notices_ != noticesAnswered) {
                    // Asked for while this pass ran: the next pass starts at once, with
                    // the connection override (if any) of that notice.
                    LOG_INFO("notice during the pass - starting another");
                    break;
                }
                ansOverrideCheck_ = false;
                const auto interval = std::chrono::seconds(__ccdConfig.syncUpRetryInterval);
                // Any notice ends the sleep: a new job, a connection change, a stop.
                const bool signaled = cond_.wait_for(lock, interval, [&] {
                    return stopRequested_ || notices_ != noticesAnswered;
                });
                LOG_INFO("woke up - due to %s", signaled ? "signal" : "timeout");
                break;
            }
            lock.unlock();
            const int r = tryUpload(job);
            if (r != 0) ++errs;
            lock.lock();
            uint32_t jobCount = 0, failedCount = 0;
            const int c = jobs_->GetJobCountByFeature(job.feature, dispatchCycleStart_, jobCount, failedCount);
            if (c != 0) {
                LOG_ERROR("Error when getting job counts! error = %d", c);
            } else {
                const int state = jobCount > 0     ? ccd::CCD_FEATURE_STATE_SYNCING
                                  : failedCount > 0 ? ccd::CCD_FEATURE_STATE_OUT_OF_SYNC
                                                    : ccd::CCD_FEATURE_STATE_IN_SYNC;
                setSyncFeatureState(static_cast<int>(job.feature), state, jobCount, failedCount, false);
            }
            lock.unlock();
        }
        if (!lock.owns_lock()) lock.lock();
    }
    LOG_INFO("dispatcher thread exiting");
    running_ = false;
    spawned_ = false;
}

// Brings `names` up to the dataset's current version: the files of `folder` that the
// change list has named since the version read last (all of them the first time). A
// name deleted since keeps its entry; the metadata read with its id tells it is gone.
int SyncUp::refreshCloudNames(uint64_t did, const std::string& folder, CloudNames& names) {
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    for (;;) {
        int status = -1;
        std::string response;
        int rv = VCSgetDatasetChanges(userId_, "", "", did, names.version, PhotoStream_Services().changeListPageSize(),
                                      status, response);
        if (rv != 0) {
            LOG_WARN("Failed to get changes from VCS: %d", rv);
            return rv;
        }
        if (status != 200) {
            LOG_WARN("VCS returned %d for the change list", status);
            return VCS_ERR_BAD_REPLY;
        }
        ChangeListPage page;
        if (ChangeList_ParsePage(response, page) != 0) return VCS_ERR_BAD_REPLY;
        for (const ChangeListPage::Change& change : page.changes) {
            if (change.name.compare(0, prefix.size(), prefix) != 0 ||
                change.name.find('/', prefix.size()) != std::string::npos)
                continue;
            names.compIds[change.name] = change.compId;
        }
        const uint64_t read = names.version;
        if (page.nextVersion > names.version) names.version = page.nextVersion;
        // A list that does not move on would be asked for again and again.
        if (page.nextVersion >= page.currentVersion || page.nextVersion <= read) return 0;
    }
}

// The latest revision of `cpath` (component `compId`) in the job's dataset, when the
// cloud still has that file.
int SyncUp::cloudLatestRevision(const SyncUpJob& job, const std::string& cpath, uint64_t compId, bool& exists,
                                json& latest) {
    exists = false;
    uint64_t deviceId = 0;
    PhotoStream_Services().getDeviceId(deviceId);
    const std::string uri = "/vcs/filemetadata/" + std::to_string(job.did) + "/" + VCS_encodeComponentPath(cpath) +
                            "?compId=" + std::to_string(compId);
    std::string response;
    const int rv = VCSreadFile_helper(userId_, job.did, "", "", deviceId, uri, "", response);
    if (rv == CCD_ERROR_VCS_REFUSED) return 0;  // gone since the change list named it
    if (rv != 0) return rv;
    const json reply = json::parse(response, nullptr, false);
    if (!reply.is_object() || !reply.contains("revisionList") || !reply["revisionList"].is_array()) {
        LOG_ERROR("Unexpected file metadata of %s", cpath.c_str());
        return VCS_ERR_BAD_REPLY;
    }
    exists = true;
    uint64_t best = 0;
    for (const json& e : reply["revisionList"]) {
        if (!e.is_object() || !e.contains("revision") || !e["revision"].is_number_unsigned()) continue;
        const uint64_t r = e["revision"].get<uint64_t>();
        if (r >= best) {
            best = r;
            latest = e;
        }
    }
    return 0;
}

// The name rule against the cloud, not only the queue: a picture never becomes a new
// revision of a photo already up (devices that have a photo never fetch it again), so a
// name the cloud has goes to the next free numbered name. A cloud file that is this
// picture (same size, capture time and device: a scan that found it again) needs no
// upload at all. The cloud's names come from the dataset's change list, and a named
// file's metadata is read by its component id: the service answers a metadata read only
// for a named component.
int SyncUp::chooseDestination(SyncUpJob& job, bool& alreadyThere) {
    alreadyThere = false;
    const std::string source = job.is_tmp ? jobs_->TmpPathOf(job) : job.spath;
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return 0;  // the upload drops the job
    uint64_t deviceId = 0;
    PhotoStream_Services().getDeviceId(deviceId);
    const size_t slash = job.cpath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : job.cpath.substr(0, slash);
    CloudNames& names = cloudNames_[{job.did, folder}];
    int rv = refreshCloudNames(job.did, folder, names);
    if (rv != 0) {
        LOG_WARN("Cannot tell which names of %s are in the cloud: %d", job.cpath.c_str(), rv);
        return rv;
    }
    std::string cpath = job.cpath;
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        if (n > 1) {
            cpath = SyncUpJobs::NumberedName(job.cpath, n);
            bool taken = false;
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            rv = jobs_->DestinationTaken(job.did, cpath, job.id, taken);
            if (rv != 0) return rv;
            if (taken) continue;
        }
        bool exists = false;
        json latest;
        const auto named = names.compIds.find(cpath);
        if (named != names.compIds.end()) {
            rv = cloudLatestRevision(job, cpath, named->second, exists, latest);
            if (rv != 0) {
                LOG_WARN("Cannot tell whether %s is in the cloud: %d", cpath.c_str(), rv);
                return rv;
            }
            if (!exists) names.compIds.erase(named);
        }
        if (exists) {
            auto number = [&](const char* k) {
                return latest.contains(k) && latest[k].is_number_unsigned() ? latest[k].get<uint64_t>() : UINT64_MAX;
            };
            if (number("size") == static_cast<uint64_t>(st.st_size) &&
                number("lastChanged") == static_cast<uint64_t>(job.ctime) && number("updateDevice") == deviceId) {
                LOG_INFO("SUjobid already in the cloud(%llu,%s)", (unsigned long long)job.id, cpath.c_str());
                alreadyThere = true;
                return 0;
            }
            continue;
        }
        if (cpath != job.cpath) {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            const int r = jobs_->SetJobDestination(job.id, cpath);
            if (r != 0) {
                LOG_ERROR("Failed to rename job %llu to %s: %d", (unsigned long long)job.id, cpath.c_str(), r);
                return r;
            }
            LOG_INFO("SUjobid renamed(%llu,%s -> %s): the cloud has the name", (unsigned long long)job.id,
                     job.cpath.c_str(), cpath.c_str());
            job.cpath = cpath;
        }
        return 0;
    }
    LOG_ERROR("No free name for %s", job.cpath.c_str());
    return VCS_ERR_BAD_REPLY;
}

int SyncUp::tryUpload(const SyncUpJob& queued) {
    SyncUpJob job = queued;
    bool alreadyThere = false;
    int named = chooseDestination(job, alreadyThere);
    if (named != 0) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        LOG_WARN("SUjobid retry(%llu,%s)", (unsigned long long)job.id, job.cpath.c_str());
        const int r = jobs_->ReportJobUploadFailed(job.id);
        if (r != 0) LOG_ERROR("DB err ReportJobUploadFailed(%d)", r);
        return named;
    }
    if (alreadyThere) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const int r = jobs_->RemoveJob(job.id);
        if (r != 0) LOG_ERROR("DB err RemoveJob(%d)", r);
        return 0;
    }
    const std::string source = job.is_tmp ? jobs_->TmpPathOf(job) : job.spath;
    auto http = std::make_unique<VPLHttp2>();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (stopRequested_) return VPL_ERR_CANCELED;
        activeUploads_[job.id] = http.get();
    }
    std::string response;
    const int rv = S3_putFileSyncUp("vcs", job.cpath, static_cast<uint64_t>(job.ctime), userId_, job.did, false, 0, 0,
                                    "", source, http.get(), response);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    activeUploads_.erase(job.id);
    if (rv == 0) {
        LOG_INFO("SUjobid uploaded(%llu,%s)", (unsigned long long)job.id, job.cpath.c_str());
        const int r = jobs_->RemoveJob(job.id);
        if (r != 0) LOG_ERROR("DB err RemoveJob(%d)", r);
        return 0;
    }
    if (rv > 0) {
        LOG_ERROR("SUjobid drop(%llu,%s)", (unsigned long long)job.id, job.cpath.c_str());
        const int r = jobs_->RemoveJob(job.id);
        if (r != 0) LOG_ERROR("DB err RemoveJob(%d)", r);
        return 0;
    }
    LOG_WARN("SUjobid retry(%llu,%s)", (unsigned long long)job.id, job.cpath.c_str());
    const int r = jobs_->ReportJobUploadFailed(job.id);
    if (r != 0) LOG_ERROR("DB err ReportJobUploadFailed(%d)", r);
    return rv;
}

}  // namespace

int SyncUp_Start(uint64_t userId) {
    std::lock_guard<std::recursive_mutex> lock(g_syncUpMutex);
    // The dispatcher outlives Stop until it leaves its loop: the daemon's stop waits for it.
    CCD_RegisterStopWait("SyncUp", [](VPLTime_t timeout) {
        return SyncUp_WaitDestroyed(static_cast<int>(std::min<VPLTime_t>((timeout + 999) / 1000, INT_MAX)));
    });
    if (g_syncUpEngine) {
        LOG_ERROR("SyncUp obj already started");
        return CCD_ERROR_ALREADY_INIT;
    }
    char dir[1024];
    const int len = CCDStorage_MakeSyncUpDirPath(sizeof dir, dir);
    int rv = len > 0 && static_cast<size_t>(len) < sizeof dir ? 0 : CCD_ERROR_PARAMETER;
    if (rv == 0) {
        auto engine = std::make_shared<SyncUp>(dir);
        rv = engine->Start(engine, userId);
        if (rv == 0) g_syncUpEngine = std::move(engine);
    }
    if (rv != 0) LOG_ERROR("Failed to start SyncUp: %d", rv);
    return rv;
}

int SyncUp_Stop(bool clearUserData) {
    std::lock_guard<std::recursive_mutex> lock(g_syncUpMutex);
    if (!g_syncUpEngine) {
        LOG_WARN("SyncUp never started");
        return CCD_ERROR_NOT_INIT;
    }
    const int rv = g_syncUpEngine->Stop(clearUserData);
    g_syncUpEngine.reset();
    return rv;
}

#define SYNC_UP_ENGINE_OR_RETURN()                             \
    std::lock_guard<std::recursive_mutex> lock(g_syncUpMutex); \
    if (!g_syncUpEngine) {                                     \
        LOG_WARN("SyncUp not available yet - ignore");         \
        return CCD_ERROR_NOT_INIT;                             \
    }

int SyncUp_NotifyConnectionChange(bool connected) {
    SYNC_UP_ENGINE_OR_RETURN();
    const int rv = g_syncUpEngine->NotifyConnectionChange(connected);
    if (rv != 0) LOG_ERROR("Failed to notify SyncUp of connection change: %d", rv);
    return rv;
}

int SyncUp_AddJob(const std::string& opath, bool makeCopy, uint64_t ctime, uint64_t mtime, uint64_t datasetId,
                  const std::string& cpath, uint64_t feature) {
    LOG_DEBUG("lpath %s did %llu", opath.c_str(), (unsigned long long)datasetId);
    SYNC_UP_ENGINE_OR_RETURN();
    const int rv = g_syncUpEngine->AddJob(opath, makeCopy, ctime, mtime, datasetId, cpath, feature);
    if (rv != 0) LOG_ERROR("Failed to add job %s: %d", opath.c_str(), rv);
    return rv;
}

int SyncUp_RemoveJobsByDataset(uint64_t datasetId) {
    LOG_INFO("did %llu", (unsigned long long)datasetId);
    SYNC_UP_ENGINE_OR_RETURN();
    return g_syncUpEngine->RemoveJobsByDataset(datasetId);
}

int SyncUp_RemoveJobsByDatasetSourcePathPrefix(uint64_t datasetId, const std::string& sourcePathPrefix) {
    LOG_INFO("did %llu prefix %s", (unsigned long long)datasetId, sourcePathPrefix.c_str());
    SYNC_UP_ENGINE_OR_RETURN();
    std::string prefix = sourcePathPrefix;
    if (prefix.empty() || prefix.back() != '/') prefix += "/";
    return g_syncUpEngine->RemoveJobsByPrefix(datasetId, prefix);
}

int SyncUp_QueryStatus(uint64_t userId, uint64_t datasetId, const std::string& path,
                       ccd::FeatureSyncStateSummary* summary) {
    SYNC_UP_ENGINE_OR_RETURN();
    if (summary == nullptr) return CCD_ERROR_PARAMETER;
    const int rv = g_syncUpEngine->QueryStatus(userId, datasetId, path, *summary);
    if (rv != 0) {
        LOG_ERROR("Failed to query status(%llu,%llu,%s):%d", (unsigned long long)userId,
                  (unsigned long long)datasetId, path.c_str(), rv);
    }
    return rv;
}

int SyncUp_QueryStatus(uint64_t userId, uint64_t datasetId, const std::string& path,
                       ccd::DatasetSyncStateSummary* summary) {
    if (summary == nullptr) return CCD_ERROR_PARAMETER;
    ccd::FeatureSyncStateSummary feature;
    const int rv = SyncUp_QueryStatus(userId, datasetId, path, &feature);
    // The two state enumerations share their numbers (in sync 1, syncing 2, out of sync 3).
    summary->set_status(static_cast<ccd::DatasetSyncStateType_t>(feature.status()));
    return rv;
}

int SyncUp_QueryStatus(uint64_t userId, ccd::SyncFeature_t feature, ccd::FeatureSyncStateSummary* summary) {
    SYNC_UP_ENGINE_OR_RETURN();
    if (summary == nullptr) return CCD_ERROR_PARAMETER;
    const int rv = g_syncUpEngine->QueryStatus(userId, static_cast<int>(feature), *summary);
    if (rv != 0) {
        LOG_ERROR("Failed to query status(%llu,%d):%d", (unsigned long long)userId, static_cast<int>(feature), rv);
    }
    return rv;
}

bool SyncUp_WaitDestroyed(int timeoutMs) { return syncUpCensus().WaitAllEnded(timeoutMs); }
