/*
 * Holds the machinery that the upload, download and two-way modes share: thread start and end,
 * pausing, retry timing, status, the local scan and the checks on cloud listings. init() opens the
 * databases and starts the worker, plus a deferred-upload thread for some upload types; the Report
 * and Request calls then set flags under the mutex and broadcast the condition that wakes the
 * loops. The local scan compares the disk with the history rows and queues differences in the
 * upload change log, in batched transactions. Failures share one retry time. RequestClose() has to
 * come before Join(), and both before destruction, because the threads use the object's members.
 */
#include "sync_config_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "file_utils.h"
#include "log.h"
#include "sync_config_service_codes.h"
#include "sync_config_vcs.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_utf8.h"
#include "vplex_assert.h"
#include "vplex_error.h"

// ---------------------------------------------------------------------------------------
// Paths

void RelPath::checkInvariants() const {
    // The empty path is the root and has no first or last character to look at.
    if (!p_.empty()) {
        ASSERT_NOT_EQUAL(p_[0], '/', "%c");
        ASSERT_NOT_EQUAL(p_[p_.size() - 1], '/', "%c");
    }
}
void ServerPath::checkInvariants() const {
    if (!p_.empty()) {
        ASSERT_NOT_EQUAL(p_[0], '/', "%c");
        ASSERT_NOT_EQUAL(p_[p_.size() - 1], '/', "%c");
    }
}
void AbsPath::checkInvariants() const {
    // Only a trailing slash is refused, since an absolute path begins with one. absPathOf()
    // appends "/" and the relative path, so a slash kept here would be doubled.
    if (!p_.empty()) ASSERT_NOT_EQUAL(p_[p_.size() - 1], '/', "%c");
}

// A child of the root gets no slash in front, because a RelPath must not start with one: the root
// and "a" give "a", while "a" and "b" give "a/b".
RelPath getChild(const RelPath& parent, const std::string& name) {
    if (name.empty()) FAILED_ASSERT("entryName.size() != 0");
    return RelPath(parent.isRoot() ? name : parent.str() + "/" + name);
}

RelPath getRelPath(const std::string& parentPath, const std::string& name) {
    if (name.empty()) FAILED_ASSERT("entry.name.size() != 0");
    return RelPath(parentPath.empty() ? name : parentPath + "/" + name);
}

// Reverses getRelPath(): "a/b/c" becomes "a/b" and "c", and "a" becomes "" and "a". The root gives
// two empty strings, which is the key its history row is stored under.
void splitRelPath(const RelPath& path, std::string& parentPath, std::string& name) {
    size_t slash = path.str().rfind('/');
    if (slash == std::string::npos) {
        parentPath.clear();
        name = path.str();
    } else {
        parentPath = path.str().substr(0, slash);
        name = path.str().substr(slash + 1);
    }
}

// The character after the common part has to be a slash, so "a" is an ancestor of "a/b" but not of
// "ab". The empty ancestor is the root and covers all paths.
bool isAncestorOrSelf(const std::string& ancestor, const std::string& path) {
    if (ancestor.empty()) return true;
    return path == ancestor || (path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
                                path[ancestor.size()] == '/');
}

// Decides which names on disk take part in the sync. The temporary folder is left out because it
// holds the databases and half-finished downloads, which must not be uploaded.
bool isValidDirEntry(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name == SYNC_TEMP_DIR) return false;
    for (char c : name) {
        switch (c) {
        case '\0':
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return false;
        default:
            break;
        }
    }
    // A name in other bytes (Latin-1 from an old archive) could be sent in a request's
    // path but never come back in a listing: it stays local rather than leave the cloud
    // holding an entry that breaks the listing of its folder for every device.
    return VPL_IsValidUtf8(name.data(), name.size());
}

namespace {
SyncConfigReaddirFn s_readdir = VPLFS_Readdir;
}
// Null puts the standard reader back. The pointer is shared by all configurations and has no lock,
// so it is to be set before a scan can be running.
void SyncConfig_SetReaddir(SyncConfigReaddirFn fn) { s_readdir = fn ? fn : VPLFS_Readdir; }

// Puts the local time in front of the extension, so that "a.txt" becomes "a (conflict DATE
// TIME).txt". From the second copy on, the number follows the time, which keeps copies made within
// one second apart.
std::string conflictCopyName(const std::string& name, time_t wallSecs, int copyNumber) {
    struct tm tm {};
    localtime_r(&wallSecs, &tm);
    char stamp[80];
    int n = snprintf(stamp, sizeof(stamp), " (conflict %04d-%02d-%02d %02d%02d%02d", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it wanted to write, which can exceed the buffer, so the number
    // is appended only when n still points inside the stamp.
    if (copyNumber > 1 && n > 0 && static_cast<size_t>(n) < sizeof(stamp))
        snprintf(stamp + n, sizeof(stamp) - n, " %d", copyNumber);
    const std::string tag = std::string(stamp) + ")";
    size_t dot = name.rfind('.');
    std::string stem = name, ext;
    // A leading dot does not start an extension, so ".profile" is all stem. An extension too long
    // to fit beside the tag stays in the stem, where it can be cut; this also keeps the
    // subtraction below from going under zero.
    if (dot != std::string::npos && dot != 0 && name.size() - dot + tag.size() < NAME_MAX) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    // The copy is made beside the original, so its name must fit a file system's limit
    // too: a name that already used it all would otherwise leave the conflict unresolved
    // and the two sides different for good.
    if (stem.size() + tag.size() + ext.size() > NAME_MAX) {
        // Room left for the stem, in bytes: with a NAME_MAX of 255, a tag of 29 and ".txt", 222
        // remain. The loop then steps back while the first byte cut off is a UTF-8 continuation
        // byte (10xxxxxx), so that no character is split in the middle.
        size_t keep = NAME_MAX - tag.size() - ext.size();
        while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) keep--;
        stem.resize(keep);
    }
    return stem + tag + ext;
}

// Takes the highest revision in the answer, whatever the order of the list. An empty list gives 0,
// which listingPageUsable() likewise treats as no revision.
uint64_t postedRevision(const VcsFileMetadataResponse& resp) {
    uint64_t newest = 0;
    for (const VcsFileRevision& r : resp.revisionList) newest = std::max(newest, r.revision);
    return newest;
}

// ---------------------------------------------------------------------------------------
// Timing

namespace {
// One set of timings serves all configurations in the process. The getter returns a reference to
// it, so a later change is seen through a reference obtained earlier.
SyncConfigTiming s_timing;
}
const SyncConfigTiming& SyncConfig_GetTiming() { return s_timing; }
void SyncConfig_SetTiming(const SyncConfigTiming& timing) { s_timing = timing; }

// ---------------------------------------------------------------------------------------
// Construction, start and end

SyncConfigImpl::SyncConfigImpl(uint64_t userId, const VcsDataset& dataset_, SyncType type_,
                               const SyncPolicy& policy, const std::string& localDir, const std::string& serverDir,
                               const DatasetAccessInfo& accessInfo, SyncConfigThreadPool* threadPool,
                               bool makeDedicatedThread, SyncConfigEventCallback eventCb, void* callbackContext)
    : user_id(userId),
      dataset(dataset_),
      type(type_),
      sync_policy(policy),
      local_dir(Util_TrimTrailingSlashes(localDir)),
      server_dir(Util_TrimSlashes(serverDir)),
      access_info(accessInfo),
      event_cb(eventCb),
      callback_context(callbackContext),
      session(userId, accessInfo.deviceId, accessInfo.urlPrefix, accessInfo.sessionHandle, accessInfo.serviceTicket),
      localDb(local_dir.str() + "/" SYNC_TEMP_DIR, getSyncDbFamily(type_), userId, dataset_.id, "1"),
      lookupDb(local_dir.str() + "/" SYNC_TEMP_DIR, getSyncDbFamily(type_), userId, dataset_.id, "1"),
      deferredUploadDb(local_dir.str() + "/" SYNC_TEMP_DIR, getSyncDbFamily(type_), userId, dataset_.id, "1"),
      thread_pool(threadPool),
      dedicated_thread(makeDedicatedThread) {}

// Undoes just the steps that the flags say init() completed, so an object whose init() failed
// halfway can be destroyed too. It does not stop the threads: they must have been joined before.
SyncConfigImpl::~SyncConfigImpl() {
    if (lookupMutexInit) {
        MutexAutoLock lock(&lookup_mutex);
        if (lookupDbOpen) {
            int rc = lookupDb.closeDb();
            if (rc != 0) LOG_ERROR("%p: closeDb lookupDb failed:%d", this, rc);
            lookupDbOpen = false;
        }
    }
    int rc;
    if (deferredUploadDbOpen) {
        rc = deferredUploadDb.closeDb();
        if (rc != 0) LOG_ERROR("%p: close deferredUploadDb failed:%d", this, rc);
    }
    rc = localDb.closeDb();
    if (rc != 0) LOG_ERROR("%p: closeDb failed: %d", this, rc);
    // The pool was given the address of this semaphore, so it has to forget it before the
    // semaphore is destroyed below.
    if (task_sem_registered) {
        rc = thread_pool->UnregisterForTaskCompleteNotification(&task_sem);
        if (rc != 0) LOG_ERROR("%p:UnregisterForTaskCompleteNotification:%d", this, rc);
    }
    if (taskSemInit) VPLSem_Destroy(&task_sem);
    if (lookupMutexInit) VPLMutex_Destroy(&lookup_mutex);
    if (condInit) VPLCond_Destroy(&cond);
    if (mutexInit) VPLMutex_Destroy(&mutex);
}

// Each step sets its flag right after it succeeds, and the destructor goes by those flags.
// workerStarted tells the caller whether a failure has to be followed by RequestClose() and Join()
// before the object is deleted.
int SyncConfigImpl::init(bool& workerStarted) {
    workerStarted = false;
    int rc = VPLMutex_Init(&mutex);
    if (rc != 0) {
        LOG_ERROR("%p: VPLMutex_Init failed: %d", this, rc);
        return rc;
    }
    mutexInit = true;
    rc = VPLCond_Init(&cond);
    if (rc != 0) {
        LOG_ERROR("%p: VPLCond_Init failed: %d", this, rc);
        return rc;
    }
    condInit = true;
    rc = VPLMutex_Init(&lookup_mutex);
    if (rc != 0) {
        LOG_ERROR("%p: VPLMutex_Init:%d", this, rc);
        return rc;
    }
    lookupMutexInit = true;
    // The semaphore exists only for a configuration that was given a pool; the factory gives the
    // two-way mode none.
    if (thread_pool) {
        rc = VPLSem_Init(&task_sem, 1, 0);
        if (rc != 0) {
            LOG_ERROR("%p: VPLSem_Init:%d", this, rc);
            return rc;
        }
        // Set before the registration, so that the destructor destroys the semaphore even when the
        // registration fails.
        taskSemInit = true;
        if (dedicated_thread) {
            rc = thread_pool->RegisterForTaskCompleteNotificationAndAddDedicatedThread(&task_sem);
            if (rc != 0) {
                LOG_ERROR("%p:RegisterForTaskCompleteNotificationAndAddDedicatedThread:%d", this, rc);
                return rc;
            }
        } else {
            rc = thread_pool->RegisterForTaskCompleteNotification(&task_sem);
            if (rc != 0) {
                LOG_ERROR("%p:RegisterForTaskCompleteNotification:%d", this, rc);
                return rc;
            }
        }
        task_sem_registered = true;
    }
    bool created = false;
    rc = localDb.openDb(created);
    if (rc != 0) {
        LOG_ERROR("%p: openDb failed: %d", this, rc);
        return rc;
    }
    db_created = created;
    // Runs before any thread exists, so that no loop begins work on a database that belongs to
    // another kind of sync.
    rc = determineSyncTypeMigrateStatus(created);
    if (rc != 0) {
        LOG_ERROR("%p:determineSyncTypeMigrateStatus:%d", this, rc);
        return rc;
    }
    // A second, read-only connection with the same directory, family and ids as localDb, used
    // under its own mutex. It cannot create the file, so it has to follow localDb.openDb().
    if (family() != SYNC_DB_FAMILY_TWO_WAY) {
        rc = lookupDb.openDbReadOnly();
        if (rc != 0) {
            LOG_ERROR("%p: openLookupDb failed:%d", this, rc);
            return rc;
        }
        lookupDbOpen = true;
    }
    rc = Util_SpawnThread(workerThreadFn, this, SYNC_CONFIG_THREAD_STACK_SIZE, true, &worker_thread);
    if (rc != 0) {
        LOG_ERROR("%p: Util_SpawnThread failed: %d", this, rc);
        return rc;
    }
    // The worker is running from here on, alongside the rest of this function, so a later error
    // return leaves a thread that the caller has to stop.
    worker_thread_started = true;
    workerStarted = true;
    int result = 0;
    SCRow_admin admin;
    // A failed read does not end the start at once. The first scans below are still requested and
    // the code is returned at the end, where the factory closes the configuration if it is
    // negative.
    rc = localDb.admin_get(admin);
    if (rc != 0) {
        LOG_ERROR("admin_get:%d", rc);
        result = rc;
    }
    // A plain upload configuration also gets the deferred-upload thread when its database records
    // an earlier type, as it does after a switch from the deferred type.
    if (type == SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC ||
        (type == SYNC_TYPE_ONE_WAY_UPLOAD && admin.migrate_from_sync_type_exists)) {
        rc = deferredUploadDb.openDbNoCreate();
        if (rc != 0) {
            LOG_ERROR("%p:openDbNoCreate failed:%d", this, rc);
            return rc;
        }
        deferredUploadDbOpen = true;
        // Held over both the spawn and the flag. The worker is already running and reads the flag
        // under this mutex, so it sees the flag only once the thread exists.
        MutexAutoLock lock(&mutex);
        rc = Util_SpawnThread(deferredUploadThreadFn, this, SYNC_CONFIG_THREAD_STACK_SIZE, true,
                              &deferredUploadThread);
        if (rc != 0) {
            LOG_ERROR("%p: Util_SpawnThread failed: %d", this, rc);
            return rc;
        }
        deferredUploadThreadInit = true;
    }
    // A start looks at the sides its family reads: upload types scan the disk, download types ask
    // the cloud, and two-way does both. Changes made while nothing was running would otherwise
    // wait for some later report.
    if (family() != SYNC_DB_FAMILY_DOWNLOAD) RequestFullLocalScan();
    if (family() != SYNC_DB_FAMILY_UPLOAD) ReportPossibleRemoteChange();
    return result;
}

void* SyncConfigImpl::workerThreadFn(void* arg) {
    SyncConfigImpl* self = static_cast<SyncConfigImpl*>(arg);
    LOG_INFO("%p: Started worker thread.", self);
    self->workerLoop();
    LOG_INFO("%p: SyncConfigWorker thread exiting", self);
    MutexAutoLock lock(&self->mutex);
    // A loop that has ended no longer reaches its pause check. Marking it as paused and posting
    // the semaphore here releases a thread that is blocked in Pause(), which would otherwise wait
    // for ever.
    self->worker_loop_paused = true;
    if (self->worker_loop_wait_for_pause_sem) {
        int rc = VPLSem_Post(self->worker_loop_wait_for_pause_sem);
        if (rc != 0) LOG_ERROR("%p: VPLSem_Post(%p):%d", self, self->worker_loop_wait_for_pause_sem, rc);
    }
    return nullptr;
}

void* SyncConfigImpl::deferredUploadThreadFn(void* arg) {
    SyncConfigImpl* self = static_cast<SyncConfigImpl*>(arg);
    LOG_INFO("%p: Started deferred upload thread.", self);
    self->deferredUploadLoop();
    LOG_INFO("%p: deferredUploadThread exiting", self);
    MutexAutoLock lock(&self->mutex);
    // The same hand-over as at the end of the worker, with this loop's own flag and semaphore.
    self->deferred_upload_loop_paused = true;
    if (self->deferred_upload_loop_wait_for_pause_sem) {
        int rc = VPLSem_Post(self->deferred_upload_loop_wait_for_pause_sem);
        if (rc != 0) LOG_ERROR("%p: VPLSem_Post(%p):%d", self, self->deferred_upload_loop_wait_for_pause_sem, rc);
    }
    return nullptr;
}

// Compares the stored sync type with the requested one. A new database just gets the requested
// type, an equal type needs nothing, another type of the same family is switched to with the old
// one noted, and a type of another family is refused.
int SyncConfigImpl::determineSyncTypeMigrateStatus(bool created) {
    int rc;
    if (created) {
        SCRow_admin row;
        row.user_id_exists = true;
        row.user_id = user_id;
        row.dataset_id_exists = true;
        row.dataset_id = dataset.id;
        row.last_opened_timestamp_exists = true;
        row.last_opened_timestamp = VPLTime_GetMonotonicTime();
        row.sync_type_exists = true;
        row.sync_type = type;
        rc = localDb.admin_set(row);
        if (rc != 0) LOG_ERROR("%p:admin_set:%d", this, rc);
        return rc;
    }
    SCRow_admin admin;
    rc = localDb.admin_get(admin);
    if (rc == SYNC_AGENT_DB_NO_ROW) {
        LOG_ERROR("%p: admin row does not exist", this);
        return rc;
    }
    if (rc != 0) {
        LOG_ERROR("%p:admin_get:%d", this, rc);
        return rc;
    }
    // A row without a type is given the number of its family in place of one. The comparison below
    // then handles it like any stored type, and switches it if the requested type has a different
    // number.
    if (!admin.sync_type_exists) {
        LOG_INFO("%p:Previous sync_type version was %d", this, -1);
        SCRow_admin row;
        row.user_id_exists = true;
        row.user_id = user_id;
        row.dataset_id_exists = true;
        row.dataset_id = dataset.id;
        row.last_opened_timestamp_exists = true;
        row.last_opened_timestamp = VPLTime_GetMonotonicTime();
        row.sync_type_exists = true;
        row.sync_type = static_cast<uint64_t>(family());
        rc = localDb.admin_set(row);
        if (rc != 0) {
            LOG_ERROR("%p:admin_set:%d", this, rc);
            return rc;
        }
    }
    // Read again because the block above may just have written the type that is compared below.
    rc = localDb.admin_get(admin);
    if (rc == SYNC_AGENT_DB_NO_ROW) {
        LOG_ERROR("%p: admin row does not exist", this);
        return rc;
    }
    if (rc != 0) {
        LOG_ERROR("%p:admin_get:%d", this, rc);
        return rc;
    }
    if (!admin.sync_type_exists) {
        LOG_ERROR("%p:sync type should exist", this);
        return SYNC_AGENT_DB_NO_ROW;
    }
    if (admin.sync_type == static_cast<uint64_t>(type)) return 0;
    // A stored type outside the known values belongs to no family.
    if (admin.sync_type > 6 || getSyncDbFamily(static_cast<int>(admin.sync_type)) != family()) {
        LOG_ERROR("%p:Cannot switch between sync families (%d,%d)", this, (int)admin.sync_type, (int)type);
        return SYNC_AGENT_DB_BAD_COLUMN_TYPE;
    }
    if (admin.migrate_from_sync_type_exists)
        LOG_INFO("%p:Migrate from sync type currently alreadyexists(syncType:%d,migrateFrom:%d) currSyncType:%d, "
                 "Currently ok to overwrite",
                 this, (int)admin.sync_type, (int)admin.migrate_from_sync_type, (int)type);
    // The type being left becomes the one migrated from, and replaces an older note. After a
    // change from A to B and later to C, the row names only B.
    rc = localDb.admin_set_sync_type(type, true, admin.sync_type);
    if (rc != 0) LOG_ERROR("%p:admin_set_sync_type:%d", this, rc);
    return rc;
}

// Sets the flag and cancels the running requests under the same mutex that
// setHttpHandleAndCheckForStop() takes, so a request is either in the list and cancelled or sees
// the flag and does not start. The broadcast wakes loops that are waiting or paused.
int SyncConfigImpl::RequestClose() {
    LOG_INFO("%p: RequestClose", this);
    MutexAutoLock lock(&mutex);
    stop_requested = true;
    for (VPLHttp2* http : running_requests) SyncConfig_VcsOps().cancel(*http);
    return VPLCond_Broadcast(&cond);
}

// Waits for the threads to end but does not ask them to, so RequestClose() has to come first. With
// a deferred-upload thread the returned code is the one from joining it, and the worker's appears
// only in the log.
int SyncConfigImpl::Join() {
    LOG_INFO("%p: Join worker", this);
    int rc = 0;
    if (worker_thread_started) {
        rc = VPLDetachableThread_Join(&worker_thread);
        worker_thread_started = false;
    }
    LOG_INFO("%p: Join worker Complete:%d", this, rc);
    bool deferred;
    {
        MutexAutoLock lock(&mutex);
        // Taken and cleared in one step under the mutex, so a second call finds nothing left to
        // join.
        deferred = deferredUploadThreadInit;
        deferredUploadThreadInit = false;
    }
    if (deferred) {
        LOG_INFO("%p: Join deferredUploadThread", this);
        rc = VPLDetachableThread_Join(&deferredUploadThread);
        LOG_INFO("%p: Join deferredUploadThread complete:%d", this, rc);
    }
    return rc;
}

// Blocks until a loop posts the semaphore, which lives on this stack frame. The caller holds the
// mutex; it is released for the wait because the loop needs it to park. It is taken again before
// waiter is cleared, and since loops post only under the mutex, none can reach the semaphore once
// it is destroyed.
int SyncConfigImpl::waitForPause(VPLSem__t*& waiter, MutexAutoLock& lock) {
    VPLSem__t sem;
    int rc = VPLSem_Init(&sem, 1, 0);
    if (rc != 0) {
        LOG_ERROR("%p: VPLSem_Init:%d", this, rc);
        return rc;
    }
    waiter = &sem;
    lock.UnlockNow();
    LOG_INFO("%p: Waiting for pause(%p)", this, &sem);
    int result = VPLSem_Wait(&sem);
    if (result != 0) LOG_ERROR("%p: VPLSem_Wait:%d", this, result);
    LOG_INFO("%p: Wait for pause(%p) done", this, &sem);
    lock.Relock(&mutex);
    waiter = nullptr;
    rc = VPLSem_Destroy(&sem);
    if (rc != 0) {
        LOG_ERROR("%p: VPLSem_Destroy:%d", this, rc);
        if (result == 0) result = rc;
    }
    return result;
}

// Without block it only withdraws the permission to run and wakes the loops. With block it also
// waits until the worker and then the deferred-upload loop have parked, each through its own
// semaphore.
int SyncConfigImpl::Pause(bool block) {
    LOG_INFO("%p: Pause block(%d)", this, block);
    MutexAutoLock lock(&mutex);
    allowed_to_run = false;
    // Idle loops wait on the condition: wake them so they reach their pause check.
    int rc = VPLCond_Broadcast(&cond);
    if (rc != 0) LOG_ERROR("%p: VPLCond_Broadcast:%d", this, rc);
    if (!block) return rc;
    // Only the upload modes wait for their loops to park.
    if (family() != SYNC_DB_FAMILY_UPLOAD) FAILED_ASSERT("%p: Blocking for type(%d) not supported", this, type);
    // Both loops are parked already, or the second one does not exist, so there is nothing to wait
    // for.
    if (worker_loop_paused && (!deferredUploadThreadInit || deferred_upload_loop_paused)) return 0;
    // There is one semaphore pointer per loop, so a second waiter would overwrite the first one's,
    // which would then not be posted.
    if (worker_loop_wait_for_pause_sem || deferred_upload_loop_wait_for_pause_sem) {
        LOG_ERROR("%p: Another thread already waiting for pause(%p, %p). Currently support only 1 pause-wait at a "
                  "time.",
                  this, worker_loop_wait_for_pause_sem, deferred_upload_loop_wait_for_pause_sem);
        return SYNC_AGENT_ERR_ALREADY_WAITING;
    }
    int result = 0;
    if (!worker_loop_paused) result = waitForPause(worker_loop_wait_for_pause_sem, lock);
    // Looked at again because waitForPause() let go of the mutex, and another caller may have
    // begun to wait in the meantime.
    if (deferred_upload_loop_wait_for_pause_sem) {
        LOG_ERROR("%p: Another thread already waiting for deferred pause(%p). Currently support only 1 pause-wait "
                  "at a time.",
                  this, deferred_upload_loop_wait_for_pause_sem);
        return SYNC_AGENT_ERR_ALREADY_WAITING;
    }
    if (deferredUploadThreadInit && !deferred_upload_loop_paused) {
        int rc2 = waitForPause(deferred_upload_loop_wait_for_pause_sem, lock);
        if (result == 0) result = rc2;
    }
    // The mutex was free during the waits, so the state may have changed. A pause that no longer
    // holds is reported as SYNC_AGENT_ERR_STATE_CHANGED instead of 0, unless an earlier error is
    // already being returned.
    if (allowed_to_run) {
        LOG_INFO("%p: Resume() called during waitForPause -- allowed_to_run", this);
        if (result == 0) result = SYNC_AGENT_ERR_STATE_CHANGED;
    } else if (!worker_loop_paused || (deferredUploadThreadInit && !deferred_upload_loop_paused)) {
        LOG_INFO("%p: Resume() called during waitForPause -- state changed", this);
        if (result == 0) result = SYNC_AGENT_ERR_STATE_CHANGED;
    }
    return result;
}

// Refused while a blocking Pause() is still waiting, since that caller expects to find the loops
// parked when its wait ends. It has to be called again after that.
int SyncConfigImpl::Resume() {
    LOG_INFO("%p: Resume", this);
    MutexAutoLock lock(&mutex);
    if (worker_loop_wait_for_pause_sem || (deferredUploadThreadInit && deferred_upload_loop_wait_for_pause_sem)) {
        LOG_INFO("%p: Resume() called during waitForPause. Blocking caller(%p) responsible for resuming", this,
                 worker_loop_wait_for_pause_sem ? worker_loop_wait_for_pause_sem
                                                : deferred_upload_loop_wait_for_pause_sem);
        return SYNC_AGENT_ERR_STATE_CHANGED;
    }
    // The paused flags are cleared here rather than left to the loops when they wake up. A Pause()
    // that follows at once would otherwise find the old flags and return before the loops have
    // parked again.
    if (deferredUploadThreadInit) deferred_upload_loop_paused = false;
    worker_loop_paused = false;
    allowed_to_run = true;
    return VPLCond_Broadcast(&cond);
}

// Only stores the path, updates the status and wakes the loops; no scan is made on the caller's
// thread. A download configuration drops the report and still returns 0.
int SyncConfigImpl::ReportLocalChange(const std::string& localPath) {
    MutexAutoLock lock(&mutex);
    if (family() == SYNC_DB_FAMILY_DOWNLOAD) {
        LOG_DEBUG("%p: Ignore ReportLocalChange for SYNC_FAMILY_DOWNLOAD(%d)", this, type);
        return 0;
    }
    LOG_INFO("%p: ReportLocalChange \"%s\"", this, localPath.c_str());
    local_changes.insert(localPath);
    updateStatusDueToScanRequest();
    return VPLCond_Broadcast(&cond);
}

// An upload configuration takes nothing from the cloud side here, so it ignores the notice and
// returns 0. For the other families the flag makes hasScanToDo() true until it is cleared.
int SyncConfigImpl::ReportRemoteChange() {
    MutexAutoLock lock(&mutex);
    if (family() == SYNC_DB_FAMILY_UPLOAD) {
        LOG_INFO("%p: Ignore ReportRemoteChange for SYNC_FAMILY_UPLOAD(%d)", this, type);
        return 0;
    }
    LOG_INFO("%p: ReportRemoteChange", this);
    remote_change_reported = true;
    updateStatusDueToScanRequest();
    return VPLCond_Broadcast(&cond);
}

int SyncConfigImpl::ReportPossibleRemoteChange() {
    MutexAutoLock lock(&mutex);
    if (family() == SYNC_DB_FAMILY_UPLOAD) {
        LOG_INFO("%p: Ignore ReportPossibleRemoteChange for SYNC_FAMILY_UPLOAD(%d)", this, type);
        return 0;
    }
    LOG_INFO("%p: ReportPossibleRemoteChange", this);
    // Kept apart from remote_change_reported, so that a change that is merely possible can be told
    // from one that is certain. Both count as work in hasScanToDo().
    possible_remote_change_reported = true;
    updateStatusDueToScanRequest();
    return VPLCond_Broadcast(&cond);
}

int SyncConfigImpl::RequestFullLocalScan() {
    MutexAutoLock lock(&mutex);
    if (family() == SYNC_DB_FAMILY_DOWNLOAD) {
        LOG_INFO("%p: Ignore RequestFullLocalScan for SYNC_FAMILY_DOWNLOAD(%d)", this, type);
        return 0;
    }
    LOG_INFO("%p: RequestFullLocalScan", this);
    local_scan_requested = true;
    updateStatusDueToScanRequest();
    return VPLCond_Broadcast(&cond);
}

int SyncConfigImpl::ReportArchiveStorageDeviceAvailability(bool available) {
    if (type != SYNC_TYPE_ONE_WAY_DOWNLOAD) return 0;
    MutexAutoLock lock(&mutex);
    // No broadcast follows, so waiting loops are not woken and see the new value when they next
    // look at it.
    archive_storage_device_available = available;
    LOG_INFO("%p: ReportArchiveStorageDeviceAvailability(%d)", this, available);
    return 0;
}

// Works the status out anew before answering, because a retry time can fall due without any call
// having updated the work flag. The event callback may therefore run on the thread that asks, with
// the mutex held.
int SyncConfigImpl::GetSyncStatus(SyncConfigStatus& status_, bool& hasError, bool& workToDo) {
    MutexAutoLock lock(&mutex);
    checkForWorkToDo();
    status_ = status;
    hasError = has_error;
    workToDo = work_to_do;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Status

bool SyncConfigImpl::hasScanToDo() {
    return local_scan_requested || possible_remote_change_reported || remote_change_reported || !local_changes.empty();
}
// An error whose retry time lies ahead is not work yet. It shows as an error through
// hasRetryErrors(), and becomes work when its time has come.
bool SyncConfigImpl::hasWorkToDo() { return hasScanToDo() || isTimeToRetryErrors(); }

// Refreshes only the work flag; the worker's status and error flag go back in as they were last
// set.
bool SyncConfigImpl::checkForWorkToDo() {
    bool w = hasWorkToDo();
    updateStatusWorkerLoop(worker_status, worker_has_error, w);
    return w;
}

// Expects the caller to hold the mutex, since it reads the scan flags and the retry time;
// SetStatus() below is the form that takes it.
void SyncConfigImpl::setStatus(SyncConfigStatus s) { updateStatusWorkerLoop(s, hasRetryErrors(), hasWorkToDo()); }

void SyncConfigImpl::SetStatus(SyncConfigStatus s) {
    MutexAutoLock lock(&mutex);
    setStatus(s);
}

// A report that arrives during syncing does not move the status back to scanning. Its work flag
// then shows at the next status update.
void SyncConfigImpl::updateStatusDueToScanRequest() {
    if (worker_status == SYNC_CONFIG_STATUS_SYNCING) return;
    setStatus(SYNC_CONFIG_STATUS_SCANNING);
}

// The worker's own part is stored before anything is published, because the deferred-upload thread
// recalculates the published status from it as well.
void SyncConfigImpl::updateStatusWorkerLoop(SyncConfigStatus s, bool e, bool w) {
    worker_status = s;
    worker_has_error = e;
    worker_work_to_do = w;
    if (deferredUploadThreadInit)
        calcDeferredUploadLoopStatus(localDb);
    else
        updateStatusHelper(s, e, w);
}

// Looks up the first job and the first failed job up to the highest row id. Only a return of 0
// counts as found, so an empty table and a failed query both give no jobs and no error.
void SyncConfigImpl::calcDeferredUploadLoopStatus(SyncConfigDb& db) {
    SCRow_deferredUploadJobSet row;
    deferred_jobs_exist = db.deferredUploadJobSet_getAfterRowId(0, row) == 0;
    uint64_t maxRowId = 0;
    deferred_has_error = db.deferredUploadJobSet_getMaxRowId(maxRowId) == 0 &&
                         db.deferredUploadJobSet_getErrAfterRowId(0, maxRowId, row) == 0;
    updateStatusDeferredLoop();
}

// Merges the two loops into one status. Jobs still queued show as syncing with work to do even
// when the worker is done, and an error on either side shows as an error.
void SyncConfigImpl::updateStatusDeferredLoop() {
    ASSERT(deferredUploadThreadInit);
    updateStatusHelper(deferred_jobs_exist ? SYNC_CONFIG_STATUS_SYNCING : worker_status,
                       deferred_has_error || worker_has_error, deferred_jobs_exist || worker_work_to_do);
}

// Calls back only when one of the three values differs, and does so before storing them, so that
// the event can carry old and new values. The Report calls and GetSyncStatus() arrive here with
// the mutex held, so the callback must not wait for a loop, as Join() or a blocking Pause() would.
void SyncConfigImpl::updateStatusHelper(SyncConfigStatus s, bool e, bool w) {
    if (s == status && e == has_error && w == work_to_do) return;
    if (event_cb) {
        SyncConfigEvent ev;
        ev.type = SYNC_CONFIG_EVENT_STATUS_CHANGE;
        ev.config = this;
        ev.callbackContext = callback_context;
        ev.userId = user_id;
        ev.datasetId = dataset.id;
        ev.newStatus = s;
        ev.newHasError = e;
        ev.newWorkToDo = w;
        ev.oldStatus = status;
        ev.oldHasError = has_error;
        ev.oldWorkToDo = work_to_do;
        event_cb(ev);
    }
    LOG_INFO("%p: Updating (status,hasEr,workToDo) from (%d,%d,%d) to (%d,%d,%d)", this, status, has_error,
             work_to_do, s, e, w);
    status = s;
    has_error = e;
    work_to_do = w;
}

// ---------------------------------------------------------------------------------------
// Retry timer

bool SyncConfigImpl::isTransientError(int err) {
    // Picks out failures that may pass by themselves; a code not matched below counts as lasting.
    if (err == CCD_ERROR_VCS_TRANSIENT) return true;
    // The codes are negative, so a range runs downwards and includes both ends: -35750 and -35799
    // belong to this one, -35800 lies outside it.
    if (err <= -35750 && err >= -35799) return true;
    if (err <= -35950 && err >= -35999) return true;
    switch (err) {
    case VPL_ERR_IO:
    case VPL_ERR_EMPTY_URI:
    case VPL_ERR_SOCKET:
    case VPL_ERR_CONNABORT:
    case VPL_ERR_UNREACH:
    case VPL_ERR_NETDOWN:
    case VPL_ERR_NETRESET:
    case VPL_ERR_CONNREFUSED:
    case VPL_ERR_TIMEOUT:
    case VPLEX_ERR_UNREACHABLE:
        return true;
    default:
        return false;
    }
}

// Moves the one shared retry time later but not earlier. With a retry due at 100 s, a wait of 60 s
// asked for at 50 s moves it to 110 s, and a wait of 20 s leaves it at 100 s. The caller holds the
// mutex.
void SyncConfigImpl::setErrorTimeout(VPLTime_t waitDuration) {
    if (waitDuration == VPLTIME_INVALID) FAILED_ASSERT("waitDuration != VPLTIME_INVALID");
    VPLTime_t t = VPLTime_GetMonotonicTime() + waitDuration;
    if (error_retry_time == VPLTIME_INVALID || t > error_retry_time) error_retry_time = t;
}

// One minute in microseconds, or the usual error wait where that is shorter, so a rescan is not
// put off longer than an error retry would be.
VPLTime_t shortRescanWait() {
    VPLTime_t w = 60ull * 1000000;
    return w < SyncConfig_GetTiming().errorRetryWait ? w : SyncConfig_GetTiming().errorRetryWait;
}

void SyncConfigImpl::rescanChangedFileLater() {
    // The change may have been reported before the upload began, and then no later
    // report comes: without this the file would wait for an unrelated scan while the
    // status said all was synced.
    MutexAutoLock lock(&mutex);
    err_needs_local_scan = true;
    setErrorTimeout(shortRescanWait());
    VPLCond_Broadcast(&cond);  // the deferred-upload thread calls this while the worker waits
}

bool SyncConfigImpl::hasRetryErrors() { return error_retry_time != VPLTIME_INVALID; }

bool SyncConfigImpl::isTimeToRetryErrors() {
    return error_retry_time != VPLTIME_INVALID && VPLTime_GetMonotonicTime() >= error_retry_time;
}

// Gives 0 when the retry is already due. With no retry pending it gives VPLTIME_INVALID, which
// checkForPauseStopHelper() passes to the timed wait as no limit.
VPLTime_t SyncConfigImpl::getTimeoutUntilNextRetryErrors() {
    if (error_retry_time == VPLTIME_INVALID) return VPLTIME_INVALID;
    VPLTime_t now = VPLTime_GetMonotonicTime();
    return now >= error_retry_time ? 0 : error_retry_time - now;
}

void SyncConfigImpl::retryCountedDownloadsLater() {
    // Rows an earlier run counted as failed wait for an error pass, which only that run's
    // timer would have started; the normal pass skips them, and a listing replaces them
    // only when their folder changes in the cloud. Without a timer of their own they
    // would wait for ever.
    ASSERT(!VPLMutex_LockedSelf(&mutex));
    uint64_t maxRowId = 0;
    if (localDb.downloadChangeLog_getMaxRowId(maxRowId) != 0) return;
    SCRow_downloadChangeLog row;
    // One hit is enough to start the timer: the function leaves only when it finds neither a
    // failed download nor a failed copyback.
    if (localDb.downloadChangeLog_getErrDownload(maxRowId, row) != 0 &&
        localDb.downloadChangeLog_getErrCopyback(maxRowId, row) != 0)
        return;
    LOG_INFO("%p: Failed downloads left by an earlier run; retrying them after the error wait", this);
    MutexAutoLock lock(&mutex);
    setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
}

// ---------------------------------------------------------------------------------------
// Pause and stop

int SyncConfigImpl::checkForPauseStop() { return checkForPauseStopHelper(false, 0, false, false); }
// Parks on the deferred loop's own flag and semaphore, so that Pause() can tell which of the two
// loops has stopped.
int SyncConfigImpl::checkForPauseStopWithinDeferredUploadLoop() {
    return checkForPauseStopHelper(false, 0, true, false);
}

// Inside a pool task a pause does not interrupt the wait, only a stop does. Parking there would
// set the worker's paused flag and tell Pause() that the worker itself had stopped.
int SyncConfigImpl::attemptWait(bool withinTask) {
    return checkForPauseStopHelper(true, SyncConfig_GetTiming().attemptWait, false, withinTask);
}

// A second save within the same clock step leaves a file's time as it was, so a time is used only
// once it lies MTIME_MARGIN back. If the margin were 2 s, a time of 10 s seen at 11 s would be
// waited for until 12 s. A time further ahead than the margin returns at once, or a wrong clock
// would hold up the loop. Returns 1 only on a stop.
int SyncConfigImpl::waitUntilTimeIsSettled(VPLTime_t mtime) {
    while (true) {
        VPLTime_t now = VPLTime_GetWallClockTime();
        if (mtime > now + MTIME_MARGIN || now >= mtime + MTIME_MARGIN) return 0;
        LOG_INFO("%p: Time %" PRIu64 " of a file to sync is not yet %" PRIu64 " behind now (%" PRIu64 "); waiting",
                 this, (uint64_t)mtime, (uint64_t)MTIME_MARGIN, (uint64_t)now);
        if (checkForPauseStopHelper(true, mtime + MTIME_MARGIN - now, false, false) == 1) return 1;
    }
}

// Reads the status, waits for its time to settle and reads it again, until both readings show the
// same time. The values handed back thus come from after the wait. A file that is written to
// without pause keeps this going until a stop, and a file that vanishes ends it with the error of
// the stat.
int SyncConfigImpl::statSettled(const std::string& path, VPLFS_stat_t& st) {
    int rc = VPLFS_Stat(path.c_str(), &st);
    while (rc == 0) {
        const VPLTime_t seen = st.vpl_mtime;
        if (waitUntilTimeIsSettled(seen) == 1) return SYNC_AGENT_ERR_STOPPING;
        rc = VPLFS_Stat(path.c_str(), &st);
        if (rc == 0 && st.vpl_mtime == seen) break;
    }
    return rc;
}

// The one place where the loops wait, park and learn of a stop: 1 means stop, 0 means go on. The
// stop flag is looked at first on each turn, so a paused configuration can be closed without being
// resumed.
int SyncConfigImpl::checkForPauseStopHelper(bool timedWait, VPLTime_t waitTime, bool deferredLoop, bool withinTask) {
    MutexAutoLock lock(&mutex);
    bool& paused = deferredLoop ? deferred_upload_loop_paused : worker_loop_paused;
    VPLSem__t*& waiter = deferredLoop ? deferred_upload_loop_wait_for_pause_sem : worker_loop_wait_for_pause_sem;
    // A fixed point in time rather than a length, so that wake-ups by a broadcast and time spent
    // paused do not make the wait longer.
    VPLTime_t deadline = timedWait ? VPLTime_GetMonotonicTime() + waitTime : 0;
    while (true) {
        if (stop_requested) return 1;
        if (allowed_to_run || withinTask) {
            if (!timedWait) return 0;
            VPLTime_t now = VPLTime_GetMonotonicTime();
            if (now >= deadline) return 0;
            VPLCond_TimedWait(&cond, &mutex, deadline - now);
            continue;
        }
        // Set before the post and under the mutex, so that the thread released from Pause() finds
        // the flag when it takes the mutex again.
        paused = true;
        if (waiter) {
            int rc = VPLSem_Post(waiter);
            if (rc != 0) LOG_ERROR("%p: VPLSem_Post(%p):%d", this, waiter, rc);
        }
        VPLCond_TimedWait(&cond, &mutex, VPLTIME_INVALID);
        // Cleared after each wake-up, whatever caused it. If running is still not allowed, the
        // next turn sets it again before the mutex is released, so other threads do not see the
        // gap.
        paused = false;
    }
}

// Checks for a stop and enters the request in the list under one lock, which leaves no moment when
// RequestClose() could miss it. On true the request was not entered and must not be started.
bool SyncConfigImpl::setHttpHandleAndCheckForStop(VPLHttp2& http) {
    MutexAutoLock lock(&mutex);
    if (stop_requested) return true;
    running_requests.push_back(&http);
    return false;
}

// The list holds bare pointers that RequestClose() uses, so a request has to be taken out before
// its object goes away.
void SyncConfigImpl::clearHttpHandle(VPLHttp2& http) {
    MutexAutoLock lock(&mutex);
    running_requests.remove(&http);
}

int SyncConfigImpl::clearHttpHandleAndCheckForPauseStop(VPLHttp2& http, bool timedWait, VPLTime_t waitTime) {
    MutexAutoLock lock(&mutex);
    running_requests.remove(&http);
    return checkForPauseStopHelper(timedWait, waitTime, false, false);
}

// Looks at the stop flag only: like attemptWait() inside a task, it pays no heed to a pause.
bool SyncConfigImpl::clearHttpHandleAndCheckForStopWithinTask(VPLHttp2& http) {
    MutexAutoLock lock(&mutex);
    running_requests.remove(&http);
    return stop_requested;
}

// Only the pointer is kept, so the operation has to be unregistered before it is destroyed.
void SyncConfigImpl::registerForAsyncCancel(VCSArchiveOperation* op) {
    MutexAutoLock lock(&mutex);
    async_cancel_ops.push_back(op);
}

void SyncConfigImpl::unregisterForAsyncCancel(VCSArchiveOperation* op) {
    MutexAutoLock lock(&mutex);
    async_cancel_ops.remove(op);
}

void SyncConfigImpl::logTransient(int rc, int retry) { LOG_WARN("%p: Transient Error:%d RetryIndex:%d", this, rc, retry); }

// ---------------------------------------------------------------------------------------
// Transactions and change-log writers

int SyncConfigImpl::beginDbTransactions(SyncDbBatch& batch) {
    // A batch that is already open is simply used further, so code can call this before each write
    // without knowing who opened it.
    if (batch.inTransaction) return 0;
    int rc = localDb.beginTransaction();
    if (rc != 0) {
        LOG_CRITICAL("%p: beginTransaction:%d", this, rc);
        return rc;
    }
    batch.inTransaction = true;
    return 0;
}

// Counts one change per call and commits at the tenth change, at 2097152 bytes, or when forced.
// Calls one to nine with few bytes return 0 and leave the transaction open, so the last call of a
// series has to force the commit.
int SyncConfigImpl::commitDbTransactions(SyncDbBatch& batch, uint64_t bytesOfChange, bool force) {
    if (!batch.inTransaction) return 0;
    batch.pendingChanges += 1;
    batch.pendingBytes += bytesOfChange;
    if (!force && batch.pendingChanges <= 9 && batch.pendingBytes < 2097152) return 0;
    int rc = localDb.commitTransaction();
    if (rc != 0) {
        LOG_CRITICAL("%p: commitTransaction:%d - %d", this, rc, batch.pendingChanges);
        // A full disk makes SQLite roll the transaction back by itself, so that the
        // rollback finds none: either way the batch is over, and its records are lost.
        int rrc = localDb.rollbackTransaction();
        if (rrc != 0) LOG_CRITICAL("%p: rollbackTransaction:%d", this, rrc);
        HANDLE_DB_FAILURE();
    }
    // Reached after a failed commit as well, so that the next write opens a new transaction
    // instead of counting on one that is gone.
    batch.inTransaction = false;
    batch.pendingChanges = 0;
    batch.pendingBytes = 0;
    return rc;
}

void SyncConfigImpl::HANDLE_DB_FAILURE() {
    LOG_CRITICAL("%p: Local database failure.  If this problem persists, please delete \"%s\".", this,
                 localDb.dbDirectory().c_str());
    // The write the database refused (a full disk, most often) was a record of work to
    // do or done: both sides are scanned again after the error wait, which finds that
    // work anew once the database takes writes again, and the configuration shows an
    // error meanwhile rather than being done.
    MutexAutoLock lock(&mutex);
    err_needs_remote_scan = true;
    err_needs_local_scan = true;
    setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
}

// Keeps one row per entry: an older row for the same path is removed first, so the latest decision
// wins, and finding none is the normal case. A failed add is only returned, so the caller has to
// deal with it, unlike in the upload counterpart below.
int SyncConfigImpl::localDb_downloadChangeLog_add_and_setSyncStatus(const std::string& parentPath,
                                                                    const std::string& name, bool isDir,
                                                                    uint64_t action, uint64_t compId,
                                                                    uint64_t revision, uint64_t mtime, bool isOnQxs) {
    int rc = localDb.downloadChangeLog_remove(parentPath, name);
    if (rc == 0)
        LOG_INFO("%p: Removed repeat downloadChangeLog(%s,%s)", this, parentPath.c_str(), name.c_str());
    else if (rc != SYNC_AGENT_DB_NO_ROW)
        LOG_ERROR("%p:downloadChangeLog_remove(%s,%s):%d", this, parentPath.c_str(), name.c_str(), rc);
    rc = localDb.downloadChangeLog_add(parentPath, name, isDir, action, compId, revision, mtime, isOnQxs);
    SetStatus(SYNC_CONFIG_STATUS_SYNCING);
    return rc;
}

// Replaces an older row for the same path, so that a create followed by a delete leaves only the
// delete. A failed add would lose the change, so HANDLE_DB_FAILURE() arranges for both sides to be
// scanned again.
int SyncConfigImpl::localDb_uploadChangeLog_add_and_setSyncStatus(const std::string& parentPath,
                                                                  const std::string& name, bool isDir,
                                                                  uint64_t action, bool hasCompId, uint64_t compId,
                                                                  bool hasRevision, uint64_t revision) {
    int rc = localDb.uploadChangeLog_remove(parentPath, name);
    if (rc == 0)
        LOG_INFO("%p: Removed repeat uploadChangeLog(%s,%s)", this, parentPath.c_str(), name.c_str());
    else if (rc != SYNC_AGENT_DB_NO_ROW)
        LOG_ERROR("%p:uploadChangeLog_remove(%s,%s):%d", this, parentPath.c_str(), name.c_str(), rc);
    rc = localDb.uploadChangeLog_add(parentPath, name, isDir, action, hasCompId, compId, hasRevision, revision);
    if (rc != 0) {
        LOG_CRITICAL("%p: uploadChangeLog_add(%s, %s) failed: %d", this, parentPath.c_str(), name.c_str(), rc);
        HANDLE_DB_FAILURE();
    }
    SetStatus(SYNC_CONFIG_STATUS_SYNCING);
    return rc;
}

// On failure the later rescan has already been arranged when the code is returned, so the caller
// need not arrange one itself.
int SyncConfigImpl::localDb_needDownloadScan_add(const std::string& dirPath, uint64_t compId) {
    int rc = localDb.needDownloadScan_add(dirPath, compId);
    if (rc != 0) {
        LOG_CRITICAL("%p: needDownloadScan_add(%s, %" PRIu64 ") failed: %d", this, dirPath.c_str(), compId, rc);
        HANDLE_DB_FAILURE();
    }
    return rc;
}

// ---------------------------------------------------------------------------------------
// Storage steps

int SyncConfigImpl::checkDatasetVersionChanged(bool& changed) {
    // The mutex has to be free during the request, because RequestClose() needs it to cancel the
    // request.
    ASSERT(!VPLMutex_LockedSelf(&mutex));
    changed = false;
    uint64_t version = 0;
    int rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().get_dataset_info(session, http, dataset, false, version);
    });
    // A close is no failure of the cloud, so no retry is set for it.
    if (rc == SYNC_AGENT_ERR_STOPPING) return rc;
    if (rc != 0) {
        if (isTransientError(rc)) {
            LOG_WARN("%p: Transient error: vcs_get_dataset_info returned %d", this, rc);
        } else {
            LOG_ERROR("%p: Unexpected: vcs_get_dataset_info returned %d for %" PRIu64, this, rc, dataset.id);
        }
        // Asked again at the error retry whatever the failure (an answer cut short or
        // garbled is not transient): the change it was asked for may come with no
        // other notice, as an unreadable listing is scanned again.
        MutexAutoLock lock(&mutex);
        err_needs_dataset_version_check = true;
        setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
        return rc;
    }
    MutexAutoLock lock(&mutex);
    // Any difference counts as a change, a lower number included. The new number is stored before
    // the scan it calls for has run, so asking again reports no change even if that scan did not
    // succeed.
    if (version == dataset_version) {
        LOG_INFO("%p: dataset version is still %" PRIu64 "; skipping scan.", this, version);
    } else {
        if (version < dataset_version)
            LOG_ERROR("%p: dataset version went backward %" PRIu64 "->%" PRIu64 "!", this, dataset_version, version);
        LOG_INFO("%p: dataset version changed %" PRIu64 "->%" PRIu64 "; performing scan.", this, dataset_version,
                 version);
        dataset_version = version;
        changed = true;
    }
    return 0;
}

// The root's history row has an empty parent path and an empty name and is a folder, which is how
// isRoot() recognises it.
int SyncConfigImpl::setRootCompId(uint64_t compId) {
    SCRow_syncHistoryTree root;
    root.is_dir = true;
    root.comp_id_exists = true;
    root.comp_id = compId;
    int rc = localDb.syncHistoryTree_add(root);
    if (rc != 0) {
        LOG_CRITICAL("%p: syncHistoryTree_add failed for sync config root: %d", this, rc);
        HANDLE_DB_FAILURE();
    }
    return rc;
}

// Takes the root's id from the history where it is known, which saves a request. Otherwise it asks
// the cloud once and stores the answer, so that the next call finds it locally.
int SyncConfigImpl::enqueueRootToNeedDownloadScan() {
    SCRow_syncHistoryTree root;
    int rc = localDb.syncHistoryTree_get("", "", root);
    if (rc == 0 && root.comp_id_exists) return localDb_needDownloadScan_add("", root.comp_id);
    LOG_INFO("%p: localDb get root failed:%d, may be first traverse, getting compId", this, rc);
    uint64_t compId = 0;
    rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().get_comp_id(session, http, dataset, server_dir.str(), false, compId);
    });
    if (rc != 0) return rc;
    // An id of 0 means the answer had none. Stored as the root's id, it would be taken as known by
    // later calls, and the cloud would not be asked again.
    if (compId == 0) {
        LOG_ERROR("%p: vcs_get_comp_id(%s) answered without compId", this, server_dir.c_str());
        return SYNC_AGENT_ERR_FAIL;
    }
    rc = setRootCompId(compId);
    if (rc != 0) {
        LOG_ERROR("%p: Setting root compId failed:%d", this, rc);
        return rc;
    }
    return localDb_needDownloadScan_add("", compId);
}

// Creates the configured cloud folder level by level and records its id as the root. With an empty
// server_dir the dataset's own top folder serves as the root and no folder is made. compId stays 0
// when a request fails.
int SyncConfigImpl::createSyncConfigRootOnVcs(uint64_t& compId) {
    LOG_INFO("%p: ACTION VCS root create:%s", this, server_dir.c_str());
    compId = 0;
    uint64_t parent = 0;
    int rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().get_comp_id(session, http, dataset, "", false, parent);
    });
    if (rc != 0) {
        LOG_WARN("%p: vcs_get_comp_id failed:%d", this, rc);
        return rc;
    }
    const std::string& dir = server_dir.str();
    if (!dir.empty()) {
        size_t pos = 0;
        while (true) {
            // For "a/b/c" the turns create "a", "a/b" and "a/b/c". Each answer's id becomes the
            // parent of the next level, so an answer without an id has to end the loop.
            size_t slash = dir.find('/', pos);
            std::string prefix = slash == std::string::npos ? dir : dir.substr(0, slash);
            LOG_INFO("%p: ACTION    VCS root create mkdir:%s", this, prefix.c_str());
            VcsMakeDirResponse resp;
            rc = callWithRetries(false, [&](VPLHttp2& http) {
                return SyncConfig_VcsOps().make_dir(session, http, dataset, prefix, parent, 1, 1,
                                                    access_info.deviceId, false, resp);
            });
            if (rc != 0) {
                LOG_WARN("%p: vcs_make_dir %s,%" PRIu64 " returned %d", this, prefix.c_str(), parent, rc);
                return rc;
            }
            if (resp.compId == 0) {
                LOG_WARN("%p: vcs_make_dir %s answered without compId", this, prefix.c_str());
                return SYNC_AGENT_ERR_FAIL;
            }
            LOG_INFO("%p: ACTION    VCS root create mkdir done:%s", this, prefix.c_str());
            parent = resp.compId;
            if (slash == std::string::npos) break;
            pos = slash + 1;
        }
    }
    LOG_INFO("%p: ACTION VCS root create done:%s", this, dir.c_str());
    compId = parent;
    rc = setRootCompId(compId);
    if (rc != 0) LOG_ERROR("%p: Setting root compId failed:%d", this, rc);
    return rc;
}

// Finds the id of the folder an upload goes into. Only the root is created on demand; another
// folder without an id gives SYNC_AGENT_ERR_NO_PARENT_COMPID, because it has to be uploaded
// through its own row before its contents.
int SyncConfigImpl::getParentCompId(const SCRow_uploadChangeLog& row, uint64_t& compId) {
    RelPath parent(row.parent_path);
    SCRow_syncHistoryTree entry;
    int rc = historyTreeGetByRelPath(parent, entry);
    if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
        LOG_CRITICAL("%p: syncHistoryTree_getEntry(%s) failed: %d", this, parent.c_str(), rc);
        HANDLE_DB_FAILURE();
        return rc;
    }
    if (rc == 0 && entry.comp_id_exists) {
        compId = entry.comp_id;
        return 0;
    }
    if (!parent.isRoot()) {
        LOG_WARN("%p: Parent dir (%s) doesn't have a comp_id!", this, parent.c_str());
        return SYNC_AGENT_ERR_NO_PARENT_COMPID;
    }
    rc = createSyncConfigRootOnVcs(compId);
    // Checked before the result of the creation, since a close cancels the requests and their
    // failure should then be reported as stopping. On a pause this call blocks until the
    // configuration is resumed.
    if (checkForPauseStop() == 1) return SYNC_AGENT_ERR_STOPPING;
    if (rc < 0) LOG_WARN("%p: createSyncConfigRootOnVcs failed: %d", this, rc);
    return rc;
}

// Asserts for other families, so callers check the family first. Of the three upload types only
// the plain one gives false.
bool SyncConfigImpl::virtualUpload() {
    if (family() != SYNC_DB_FAMILY_UPLOAD) FAILED_ASSERT("%p: virtualUpload of type %d", this, type);
    return type == SYNC_TYPE_ONE_WAY_UPLOAD_PURE_VIRTUAL_SYNC || type == SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC;
}

// Only the pure virtual download type leaves the local disk untouched; asking this of another
// family is an assertion failure.
bool SyncConfigImpl::allowLocalFSUpdate() {
    if (family() != SYNC_DB_FAMILY_DOWNLOAD) FAILED_ASSERT("%p: allowLocalFSUpdate of type %d", this, type);
    return type != SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC;
}

// Without a pool the answer is false and shuttingDown stays false. A configuration with a
// dedicated thread passes its semaphore, by which the pool can tell whose threads to count.
bool SyncConfigImpl::hasFreeThread(bool& shuttingDown) {
    shuttingDown = false;
    if (!thread_pool) return false;
    int unoccupied = 0, total = 0;
    if (dedicated_thread)
        thread_pool->GetInfo(&task_sem, unoccupied, total, shuttingDown);
    else
        thread_pool->GetInfo(unoccupied, total, shuttingDown);
    return unoccupied > 0;
}

// The root's row has the same empty parent path as the top-level entries, so a list of those may
// contain it. The scan uses this test to leave it out, as it would otherwise count as an entry
// missing from the disk.
bool SyncConfigImpl::isRoot(const SCRow_syncHistoryTree& row) {
    if (!row.name.empty()) return false;
    if (!row.parent_path.empty()) FAILED_ASSERT("Unexpected parent_path \"%s\"", row.parent_path.c_str());
    ASSERT(row.is_dir);
    return true;
}

// ---------------------------------------------------------------------------------------
// Path helpers

ServerPath SyncConfigImpl::serverPathOf(const RelPath& path) const {
    // The cases keep stray slashes out: with "x" as the server folder "a/b" becomes "x/a/b", with
    // an empty one it stays "a/b", and the root is the server folder itself.
    if (path.isRoot()) return server_dir;
    if (server_dir.str().empty()) return ServerPath(path.str());
    return ServerPath(server_dir.str() + "/" + path.str());
}

AbsPath SyncConfigImpl::absPathOf(const RelPath& path) const {
    if (path.isRoot()) return local_dir;
    return AbsPath(local_dir.str() + "/" + path.str());
}

std::string SyncConfigImpl::tempDeleteDir() const { return local_dir.str() + "/" SYNC_TEMP_DIR "/to_delete"; }

// Deletes the fetched body, since it cannot be put in place under its name.
void SyncConfigImpl::dropUnwritableName(const std::string& tmp, const RelPath& path) {
    LOG_ERROR("%p: Name too long for the local file system, not downloaded: %s", this, path.c_str());
    VPLFile_Delete(tmp.c_str());
}

// The limit is asked for once and kept; where the file system gives no positive value, NAME_MAX is
// used. It counts bytes rather than characters: 100 characters of three bytes each make 300 and
// exceed a limit of 255.
bool SyncConfigImpl::nameFitsLocally(const RelPath& folder, const std::string& name) {
    if (local_name_max == 0) {
        local_name_max = pathconf(local_dir.c_str(), _PC_NAME_MAX);
        if (local_name_max <= 0) local_name_max = NAME_MAX;
    }
    if (name.size() <= static_cast<size_t>(local_name_max)) return true;
    LOG_WARN("%p: Skipping cloud entry \"%s\" in \"%s\": %zu bytes, longer than the local file system's names (%ld)",
             this, name.c_str(), folder.c_str(), name.size(), local_name_max);
    return false;
}

// The name carries id and revision in hexadecimal, so id 255 with revision 16 gives
// "tmpDownff_10", and a newer revision gets a file of its own. removeStaleTempFiles() builds the
// same names to see which bodies are still wanted.
std::string SyncConfigImpl::tempDownloadPath(uint64_t compId, uint64_t revision) const {
    char buf[64];
    snprintf(buf, sizeof(buf), "%" PRIx64 "_%" PRIx64, compId, revision);
    return local_dir.str() + "/" SYNC_TEMP_DIR "/tmpDown" + buf;
}

int SyncConfigImpl::historyTreeGetByRelPath(const RelPath& path, SCRow_syncHistoryTree& out) {
    std::string parent, name;
    splitRelPath(path, parent, name);
    return localDb.syncHistoryTree_get(parent, name, out);
}

// Runs the callback on the calling thread. Deletions carry the same event type as downloads and
// differ only in ev.deleted.
void SyncConfigImpl::postFileEvent(bool deleted, const RelPath& path) {
    if (!event_cb) return;
    SyncConfigEvent ev;
    ev.type = SYNC_CONFIG_EVENT_FILE_DOWNLOADED;
    ev.config = this;
    ev.callbackContext = callback_context;
    ev.userId = user_id;
    ev.datasetId = dataset.id;
    ev.deleted = deleted;
    ev.relPath = path.str();
    ev.absPath = absPathOf(path).str();
    event_cb(ev);
}

// Decides whether a file already on disk can stand for the cloud's version, going by size alone
// where the policy allows it. localMtime is what the caller can record as the synced time. stopped
// tells a false caused by a close from a real mismatch.
bool SyncConfigImpl::checkIfLocalFileMatches(const AbsPath& path, const VcsFile& file, uint64_t& localMtime,
                                             bool& stopped) {
    stopped = false;
    switch (sync_policy.how_to_match_local_file) {
    case SyncPolicy::LOCAL_FILE_NEVER_MATCHES:
        return false;
    case SyncPolicy::LOCAL_FILE_MATCHES_BY_SIZE:
        break;
    default:
        FAILED_ASSERT("Unhandled: %d", sync_policy.how_to_match_local_file);
    }
    // A cloud entry that carries either of these times is not matched by its size.
    if (file.lastChangedNanoSecs != 0 || file.createDateNanoSecs != 0) return false;
    VPLFS_stat_t st;
    // The time is recorded as the synced one: settled first, or a same-size save in its
    // second would keep it and never be seen.
    int rc = statSettled(path.str(), st);
    if (rc == SYNC_AGENT_ERR_STOPPING) {
        stopped = true;
        return false;
    }
    if (rc != 0) {
        LOG_INFO("%p: Unable to stat \"%s\": %d", this, path.c_str(), rc);
        return false;
    }
    if (st.type == VPLFS_TYPE_DIR) return false;
    localMtime = st.vpl_mtime;
    return st.size == file.latestRevision.size;
}

// ---------------------------------------------------------------------------------------
// Full local scan (upload and two-way modes)

int SyncConfigImpl::beforeScanFolder(const RelPath&, bool&, SyncDbBatch&) { return 0; }
uint64_t SyncConfigImpl::changedFileAction() const { return UPLOAD_ACTION_CREATE; }
// An entry missing from the disk queues nothing by default.
void SyncConfigImpl::queueVanished(const SCRow_syncHistoryTree&, SyncDbBatch&) {}

// Passes on the id and revision from the history row, so that the delete refers to the version
// that was last synced here. It is for files only; a folder row fails the assertion.
void SyncConfigImpl::addFileDeleteToUploadChangeLog(const SCRow_syncHistoryTree& row, SyncDbBatch& batch) {
    if (row.is_dir) FAILED_ASSERT("!fileToDelete.is_dir");
    LOG_INFO("%p: Decision UploadDelete(%s,%s),compid(%d,%" PRIu64 "),rev(%d,%" PRIu64 ")", this,
             row.parent_path.c_str(), row.name.c_str(), row.comp_id_exists, row.comp_id, row.revision_exists,
             row.revision);
    beginDbTransactions(batch);
    localDb_uploadChangeLog_add_and_setSyncStatus(row.parent_path, row.name, false, UPLOAD_ACTION_DELETE,
                                                  row.comp_id_exists, row.comp_id, row.revision_exists,
                                                  row.revision);
    commitDbTransactions(batch, 0, false);
}

// Compares one entry on disk with its history row and queues what differs: no row or a folder
// without an id gives a create, a change between file and folder a replacement, and a file with
// another time an upload. An unchanged entry queues nothing.
bool SyncConfigImpl::decideLocalEntry(const RelPath& folder, const std::string& name, bool isDir,
                                      const SCRow_syncHistoryTree* found, int dirFd, SyncDbBatch& batch) {
    int rc = found ? 0 : SYNC_AGENT_DB_NO_ROW;
    // Stands in when there is no history row, so that the reference below always has something to
    // refer to.
    static const SCRow_syncHistoryTree kNoRow;
    const SCRow_syncHistoryTree& row = found ? *found : kNoRow;
    auto queueCreate = [&] {
        LOG_INFO("%p: Decision UploadCreate (%s,%s), %d", this, folder.c_str(), name.c_str(), isDir);
        beginDbTransactions(batch);
        localDb_uploadChangeLog_add_and_setSyncStatus(folder.str(), name, isDir, UPLOAD_ACTION_CREATE, false, 0,
                                                      false, 0);
        commitDbTransactions(batch, 0, false);
    };
    if (rc == SYNC_AGENT_DB_NO_ROW) {
        queueCreate();
        return true;
    }
    if (rc != 0) {
        LOG_CRITICAL("%p: syncHistoryTree_get(%s, %s) failed: %d", this, folder.c_str(), name.c_str(), rc);
        HANDLE_DB_FAILURE();
        return false;
    }
    if (row.is_dir != isDir) {
        LOG_INFO("%p: Decision UploadDelete/UploadCreate file changed to dir (%s,%s),%d,%d", this, folder.c_str(),
                 name.c_str(), row.is_dir, row.comp_id_exists);
        // The old cloud entry goes first; the next scan, which no longer finds its
        // history row, uploads the new one. An old entry that cannot be deleted (never
        // synced) is simply replaced.
        if (row.comp_id_exists && (row.is_dir || row.revision_exists)) {
            queueVanished(row, batch);
            rescan_after_pass = true;
        } else {
            queueCreate();
        }
        return true;
    }
    if (isDir) {
        if (!row.comp_id_exists) {
            LOG_WARN("%p: LocalDB entry(%s,%s) has no compId.  Recovering.", this, folder.c_str(), name.c_str());
            queueCreate();
        }
        return true;
    }
    // The entry's own status, read beside the open folder (no path walk, no link followed).
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        AbsPath abs = absPathOf(getChild(folder, name));
        if (err == ENOENT)
            LOG_INFO("%p: File (%s) no longer exists", this, abs.c_str());
        else
            LOG_WARN("%p: VPLFS_Stat(%s) failed: %d", this, abs.c_str(), err);
        // An entry that vanished or cannot be read does not end the scan. The scan has already
        // noted its name as seen, so it is not queued as removed in this pass either.
        return true;
    }
    // Whole seconds expressed in microseconds: 5 s becomes 5000000. The recorded time has to be in
    // the same form, or unchanged files would look changed.
    const uint64_t mtime = static_cast<uint64_t>(st.st_mtime) * 1000000;
    uint64_t recorded = row.local_mtime_exists ? row.local_mtime : 0;
    // Tests for a different time, not a newer one, so that a file put back from a backup with an
    // older time is uploaded too. A row without a time counts as 0 and so leads to an upload.
    if (mtime != recorded) {
        uint64_t action = changedFileAction();
        LOG_INFO("%p: Decision Upload%s (%s,%s), %d, mtime(%" PRIu64 ",%" PRIu64 ")", this,
                 action == UPLOAD_ACTION_UPDATE ? "Update" : "Create", folder.c_str(), name.c_str(), isDir, mtime,
                 recorded);
        beginDbTransactions(batch);
        localDb_uploadChangeLog_add_and_setSyncStatus(folder.str(), name, false, action, false, 0, false, 0);
        commitDbTransactions(batch, 0, false);
    }
    return true;
}

void SyncConfigImpl::scanLocalTree(bool serverScan) {
    ASSERT(!VPLMutex_LockedSelf(&mutex));
    // The scan works out the pending uploads anew from the disk and the history, so rows left from
    // before are dropped first. If that fails, nothing is scanned.
    int rc = localDb.uploadChangeLog_clear();
    if (rc != 0) {
        LOG_CRITICAL("%p: uploadChangeLog_clear() failed: %d", this, rc);
        HANDLE_DB_FAILURE();
        return;
    }
    if (serverScan) LOG_INFO("%p: Server scan requested", this);
    SyncDbBatch batch;
    // Goes through the tree breadth first, so that a folder's row is queued before the rows of its
    // contents. getParentCompId() needs the id of the parent by the time a child is uploaded.
    std::deque<RelPath> queue{RelPath()};
    unsigned counter = 0;
    while (!queue.empty()) {
        RelPath folder = queue.front();
        queue.pop_front();
        rc = beginDbTransactions(batch);
        if (rc != 0) LOG_ERROR("beginDbTransactions:%d", rc);
        // The counter adds up folders and entries but is looked at only between folders, so one
        // with 1000 files is finished before a pause or stop takes effect.
        if (counter > 249) {
            counter = 0;
            if (checkForPauseStop() == 1) break;
        }
        counter++;
        AbsPath abs = absPathOf(folder);
        LOG_DEBUG("%p: Scanning %" PRIu64 ":%s (%s). InitialScan:%d", this, dataset.id, folder.c_str(), abs.c_str(),
                  serverScan);
        int hook = beforeScanFolder(folder, serverScan, batch);
        if (hook == 1) break;
        if (hook == 2) break;  // the open batch is still committed below
        VPLFS_dir__t dir;
        rc = VPLFS_Opendir(abs.c_str(), &dir);
        if (rc == VPL_ERR_NOENT) {
            LOG_INFO("%p: Directory (%s) no longer exists", this, abs.c_str());
            continue;
        }
        // A folder that cannot be opened is not compared with its history rows, since the failure
        // says nothing about its contents and they must not be taken as removed. One that is
        // really gone is noticed through its own row when its parent is scanned.
        if (rc != 0) {
            LOG_WARN("%p: VPLFS_Opendir(%s) failed: %d", this, abs.c_str(), rc);
            continue;
        }
        // The folder's history rows, read once: each entry is looked up here rather than
        // with a query of its own.
        std::vector<SCRow_syncHistoryTree> children;
        rc = localDb.syncHistoryTree_getChildren(folder.str(), children);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: syncHistoryTree_get(%s) failed: %d", this, folder.c_str(), rc);
            HANDLE_DB_FAILURE();
            VPLFS_Closedir(&dir);
            break;
        }
        // Holds pointers into children, so that vector must not change until this folder is done.
        std::unordered_map<std::string, const SCRow_syncHistoryTree*> rows;
        rows.reserve(children.size());
        for (const SCRow_syncHistoryTree& child : children)
            if (!isRoot(child)) rows.emplace(child.name, &child);
        // Belongs to the open directory and ends with VPLFS_Closedir(), so the lookups that use it
        // all come before that call.
        const int dirFd = dirfd(dir.dir);
        std::unordered_set<std::string> seen;
        seen.reserve(children.size());
        bool readError = false, endNow = false;
        VPLFS_dirent_t ent;
        while (true) {
            rc = s_readdir(&dir, &ent);
            // This code marks the normal end of the folder; any other code besides 0 is a read
            // error.
            if (rc == VPL_ERR_MAX) break;
            if (rc != 0) {
                // Entries not read are not gone: the folder is not checked for vanished
                // entries this time.
                LOG_WARN("%p: VPLFS_Readdir(%s) failed: %d; skipping the check for removed entries", this,
                         abs.c_str(), rc);
                readError = true;
                break;
            }
            std::string name = ent.filename;
            if (!isValidDirEntry(name)) continue;
            bool isDir = ent.type == VPLFS_TYPE_DIR;
            if (ent.type == VPLFS_TYPE_OTHER) {
                // The entry's own status settles what it is; a link is never followed.
                // A link keeps its history row (counts as seen): turning a synced entry
                // into a link deletes nothing in the cloud.
                struct stat lst;
                if (fstatat(dirFd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
                    // An entry that exists but whose status cannot be read counts as seen, so that
                    // its history row does not look like a removal. With ENOENT it is truly gone
                    // and is left to the check below.
                    if (errno != ENOENT) seen.insert(name);
                    continue;
                }
                if (S_ISLNK(lst.st_mode)) {
                    logLinkOnce(abs.str() + "/" + name, "skipped by the scan");
                    seen.insert(name);
                    continue;
                }
                isDir = S_ISDIR(lst.st_mode);
            }
            seen.insert(name);
            counter++;
            if (isDir) queue.push_back(getChild(folder, name));
            auto found = rows.find(name);
            if (!decideLocalEntry(folder, name, isDir, found == rows.end() ? nullptr : found->second, dirFd, batch)) {
                endNow = true;
                break;
            }
        }
        VPLFS_Closedir(&dir);
        if (endNow) break;
        if (readError) continue;
        // Reached only after the whole folder was read, so a row whose name was not seen is gone
        // from the disk. A vanished folder comes up once, through its own row; its contents are
        // not visited, because the queue holds only folders found on disk.
        for (const SCRow_syncHistoryTree& child : children) {
            if (isRoot(child)) continue;
            RelPath rel = getRelPath(child);
            if (seen.count(child.name)) {
                LOG_DEBUG("%p: %s still exists.", this, rel.c_str());
                continue;
            }
            LOG_DEBUG("%p: %s no longer exists.", this, rel.c_str());
            queueVanished(child, batch);
        }
    }
    // The breaks above lead here too, so changes still waiting in the batch are committed when a
    // scan ends early.
    rc = commitDbTransactions(batch, 0, true);
    if (rc != 0) LOG_ERROR("commitDbTransactions:%d", rc);
}

// The stored ids and revisions belong to the old cloud folder, so the whole sync state is dropped
// and the next scan finds local files without history rows. A newCompId of 0 means that no new
// folder is known yet; the root then stays without an id until one is looked up or created.
int SyncConfigImpl::resetHistoryForNewRoot(uint64_t oldCompId, uint64_t newCompId) {
    LOG_WARN("%p: Cloud folder \"%s\" was made anew (compId %" PRIu64 " -> %" PRIu64
             "); starting over, local files are uploaded again",
             this, server_dir.c_str(), oldCompId, newCompId);
    int rc = localDb.resetSyncState();
    if (rc != 0) {
        LOG_CRITICAL("%p: resetSyncState failed: %d", this, rc);
        HANDLE_DB_FAILURE();
        return rc;
    }
    // Cleared before the new id is stored, so that a failure in between leaves no id of the old
    // folder behind.
    upload_root_comp_id = 0;
    if (newCompId != 0) {
        rc = setRootCompId(newCompId);
        if (rc != 0) return rc;
        upload_root_comp_id = newCompId;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Links, temporary files and listings

void SyncConfigImpl::logLinkOnce(const std::string& absPath, const char* what) {
    std::lock_guard<std::mutex> lock(links_mutex);
    // insert() reports false for a path that is already in the set, so repeated scans do not fill
    // the log. The path alone is the key: a second reason for the same link is not logged.
    if (!logged_links.insert(absPath).second) return;
    LOG_WARN("%p: Symbolic link \"%s\" is not followed: %s", this, absPath.c_str(), what);
}

// Checks the path one part at a time with lstat, which does not follow links. For "a/b/c" it looks
// at "a" and "a/b", and at "a/b/c" only with withLeaf. A link among them could lead outside the
// synced folder, so it gives false. The root folder itself is not checked.
bool SyncConfigImpl::staysBelowRoot(const RelPath& path, bool withLeaf) {
    const std::string& rel = path.str();
    std::string abs = local_dir.str();
    size_t pos = 0;
    while (pos < rel.size()) {
        size_t slash = rel.find('/', pos);
        bool leaf = slash == std::string::npos;
        if (leaf && !withLeaf) return true;
        abs += "/" + rel.substr(pos, leaf ? std::string::npos : slash - pos);
        struct stat st;
        if (lstat(abs.c_str(), &st) != 0) return true;  // missing from here on: nothing to follow
        if (S_ISLNK(st.st_mode)) {
            logLinkOnce(abs, "nothing below it is read, written or deleted");
            return false;
        }
        if (!leaf && !S_ISDIR(st.st_mode)) return true;  // nothing below a file: the action fails on its own
        if (leaf) return true;
        pos = slash + 1;
    }
    return true;
}

// Returns true only for a regular file that is reached without a link. On false, rc tells the
// reasons apart: nonzero means the stat failed, 0 that something is there but is not to be
// uploaded. The file itself is tested through isSymLink, so the path check can leave out the leaf.
bool SyncConfigImpl::statPlainFile(const RelPath& path, VPLFS_stat_t& st, int& rc) {
    AbsPath abs = absPathOf(path);
    rc = VPLFS_Stat(abs.c_str(), &st);
    if (rc != 0) return false;
    if (st.isSymLink) {
        logLinkOnce(abs.str(), "not uploaded");
        return false;
    }
    if (st.type != VPLFS_TYPE_FILE) return false;
    return staysBelowRoot(path, false);
}

// Clears the temporary folder of two kinds of files: those starting with ".tmp-" go without
// further check, while fetched bodies go only when no queued download needs them. It must
// therefore not run while something is still writing a ".tmp-" file.
void SyncConfigImpl::removeStaleTempFiles() {
    std::string dir = local_dir.str() + "/" SYNC_TEMP_DIR;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> stale, fetched;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, ".tmp-", 5) == 0) stale.push_back(e->d_name);
        if (strncmp(e->d_name, "tmpDown", 7) == 0) fetched.push_back(e->d_name);
    }
    closedir(d);
    if (!fetched.empty()) {
        // A fetched body that no queued download names any more (its row was replaced by
        // a newer revision, or dropped) is never placed.
        std::set<std::string> named;
        SCRow_downloadChangeLog row;
        uint64_t after = 0;
        while (localDb.downloadChangeLog_getAnyAfterRowId(after, row) == 0) {
            after = row.row_id;
            std::string p = tempDownloadPath(row.comp_id, row.revision);
            // Only the part after the last slash is kept, because the directory listing gives bare
            // names to compare with.
            named.insert(p.substr(p.rfind('/') + 1));
        }
        for (const std::string& name : fetched)
            if (!named.count(name)) stale.push_back(name);
    }
    for (const std::string& name : stale) {
        std::string path = dir + "/" + name;
        struct stat st;
        // Only regular files are removed, judged without following links, so a folder or link that
        // happens to have such a name stays.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        LOG_INFO("%p: Removing left-over temporary file %s", this, path.c_str());
        if (unlink(path.c_str()) != 0) LOG_WARN("%p: unlink(%s) failed: %d", this, path.c_str(), errno);
    }
}

bool SyncConfigImpl::listingPageUsable(const ServerPath& folder, const VcsGetDirResponse& page, uint64_t index) {
    // A listing decides which synced files are gone from the cloud: a page that cannot be
    // read whole would have the ones it leaves out deleted here.
    if (!page.hasNumOfFiles) {
        LOG_ERROR("%p: Listing of \"%s\" page %" PRIu64 " gives no entry count; not taken", this, folder.c_str(), index);
        return false;
    }
    if (page.skippedEntries != 0) {
        LOG_ERROR("%p: Listing of \"%s\" page %" PRIu64 " has %" PRIu64 " entries that cannot be read; not taken", this,
                  folder.c_str(), index, page.skippedEntries);
        return false;
    }
    // Id and revision are what later steps use to address a file, and 0 stands for a missing one.
    // One such entry makes the whole page unusable rather than just being left out.
    for (const VcsFile& f : page.files) {
        if (f.name.empty() || f.compId == 0 || f.latestRevision.revision == 0) {
            LOG_ERROR("%p: Listing of \"%s\" page %" PRIu64 " has a file without name, compId or revision; not taken",
                      this, folder.c_str(), index);
            return false;
        }
    }
    for (const VcsFolder& f : page.dirs) {
        if (f.name.empty() || f.compId == 0) {
            LOG_ERROR("%p: Listing of \"%s\" page %" PRIu64 " has a folder without name or compId; not taken", this,
                      folder.c_str(), index);
            return false;
        }
    }
    // Each page holds the folder's entries from its index on, a whole page of them
    // while more follow: fewer would leave entries unlisted, more are not the folder's.
    const uint64_t entries = page.files.size() + page.dirs.size();
    // Positions count from 1, and 0 is taken like 1. With 1200 entries and pages of 500, the page
    // at 501 has to hold 500 and the one at 1001 has to hold min(500, 1200 - 1000) = 200. Files
    // and folders count together, and a page past the end has to be empty.
    const uint64_t first = index == 0 ? 0 : index - 1;
    const uint64_t expected = page.numOfFiles > first ? std::min(sync_vcs::PAGE_SIZE, page.numOfFiles - first) : 0;
    if (entries != expected) {
        LOG_ERROR("%p: Listing of \"%s\" counts %" PRIu64 " entries but page %" PRIu64 " holds %" PRIu64
                  "; not taken",
                  this, folder.c_str(), page.numOfFiles, index, entries);
        return false;
    }
    return true;
}

// The key is id and revision together, so a new revision gets its own entry and is not given the
// size of an older one. The map is kept in memory only and has its own mutex.
void SyncConfigImpl::rememberListedSize(uint64_t compId, uint64_t revision, uint64_t size) {
    std::lock_guard<std::mutex> lock(sizes_mutex);
    listed_sizes[{compId, revision}] = size;
}

bool SyncConfigImpl::listedSize(uint64_t compId, uint64_t revision, uint64_t& size) {
    std::lock_guard<std::mutex> lock(sizes_mutex);
    auto it = listed_sizes.find({compId, revision});
    if (it == listed_sizes.end()) return false;
    size = it->second;
    return true;
}

// Pages through the cloud listing of the file's folder until the name turns up.
// SYNC_AGENT_DB_NO_ROW means that the folder has no known id or that the complete listing lacks
// the name, while other codes mean that the question could not be answered.
int SyncConfigImpl::findListedFile(const RelPath& folder, const std::string& name, VcsFile& out) {
    SCRow_syncHistoryTree dirRow;
    int rc = historyTreeGetByRelPath(folder, dirRow);
    if (rc != 0) return rc;
    if (!dirRow.comp_id_exists) return SYNC_AGENT_DB_NO_ROW;
    ServerPath sp = serverPathOf(folder);
    uint64_t index = 1;
    while (true) {
        VcsGetDirResponse page;
        rc = callWithRetries(false, [&](VPLHttp2& http) {
            return SyncConfig_VcsOps().read_folder_paged(session, http, dataset, sp.str(), dirRow.comp_id, index,
                                                         sync_vcs::PAGE_SIZE, false, page);
        });
        if (rc != 0) return rc;
        // An unusable page is a failure and not a miss: the file might be among the entries that
        // could not be read.
        if (!listingPageUsable(sp, page, index)) return SYNC_AGENT_ERR_FAIL;
        bool found = false;
        for (const VcsFile& f : page.files) {
            // Every file of the page: the rows queued beside this one need no listing.
            if (f.compId != 0 && f.latestRevision.revision != 0)
                rememberListedSize(f.compId, f.latestRevision.revision, f.latestRevision.size);
            if (!found && f.name == name) {
                out = f;
                found = true;
            }
        }
        if (found) return 0;
        // The pages start at 1, 1 + PAGE_SIZE and so on. The search ends once the next start lies
        // beyond the count: with pages of 500, a folder of 500 entries needs one request, because
        // 501 is greater than 500.
        index += sync_vcs::PAGE_SIZE;
        if (index > page.numOfFiles) return SYNC_AGENT_DB_NO_ROW;
    }
}

// Compares two files byte by byte. A file that cannot be opened or read, a link as the last part
// of a path and anything but a regular file all give false, so true means that the bytes read were
// equal.
bool SyncConfigImpl::sameContent(const std::string& a, const std::string& b) {
    int fa = open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fa < 0) return false;
    int fb = open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fb < 0) {
        close(fa);
        return false;
    }
    bool same = false;
    // Type and size are taken from the open descriptors, so they describe the very files that are
    // read below. Different sizes settle the answer without reading.
    struct stat sa, sb;
    if (fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
        sa.st_size == sb.st_size) {
        std::vector<char> ba(65536), bb(65536);
        same = true;
        while (same) {
            ssize_t na = read(fa, ba.data(), ba.size());
            if (na < 0) {
                same = false;
                break;
            }
            if (na == 0) break;
            // read() may return fewer bytes than asked for, so the second buffer is filled until
            // it holds as many as the first. If the second file ends early, got stays below na and
            // the files count as different.
            ssize_t got = 0;
            while (got < na) {
                ssize_t nb = read(fb, bb.data() + got, static_cast<size_t>(na - got));
                if (nb <= 0) break;
                got += nb;
            }
            same = got == na && memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
        }
    }
    close(fa);
    close(fb);
    return same;
}
