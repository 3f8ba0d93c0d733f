/*
 * Moves thumbnails and their sync history from one root folder to another on a background thread,
 * in a copy phase and then a delete phase. resume(), called with the cache lock held, reads the
 * user's migration record and starts the thread; stop(), called without that lock, asks it to end
 * and joins it. The copy phase walks the source database of each thumbnail folder, copies files
 * and their rows, then has the host record the delete phase and register the sync configs. The
 * delete phase removes the source folders and clears the record. keepRunning_ carries the stop
 * request; mutex_ guards starting and joining, and the worker does not take it.
 */
#include "mca_migrate_thumb.h"

#include <fcntl.h>

#include <cinttypes>
#include <deque>
#include <memory>

#include "ccd_error.h"
#include "file_utils.h"
#include "log.h"
#include "sync_config.h"
#include "sync_config_db.h"
#include "vpl_fs.h"
#include "vplex_assert.h"

namespace {

const int FEATURE_PHOTO_THUMBNAILS = 2;
const int FEATURE_MUSIC_THUMBNAILS = 4;
const int FEATURE_VIDEO_THUMBNAILS = 6;
// A batch ends at whichever limit is met first, 500 rows or 20,000,000 bytes. Larger limits mean
// fewer commits but more rows lost when one is rolled back.
const unsigned BATCH_ROWS = 500;
const uint64_t BATCH_BYTES = 20000000;
const size_t COPY_BUFFER = 4096;
const char TEMP_SUFFIX[] = ".migrate_tmp";

// Both phases filter with this one test, so the folders deleted are drawn from the same set as the
// folders copied.
bool isThumbFeature(int feature) {
    return feature == FEATURE_PHOTO_THUMBNAILS || feature == FEATURE_MUSIC_THUMBNAILS ||
           feature == FEATURE_VIDEO_THUMBNAILS;
}

// Roots are joined as root + "/" + folder, so a trailing slash would give a double one. An empty
// root is let through, since it has no last character to look at.
void checkRoot(const std::string& path) {
    if (!path.empty()) ASSERT_NOT_EQUAL(path[path.size() - 1], '/', "%c");
}

// The part after the root may have a slash at neither end: "a/b" passes, "/a" and "a/" do not.
void checkRelative(const std::string& path) {
    if (!path.empty()) {
        ASSERT_NOT_EQUAL(path[0], '/', "%c");
        ASSERT_NOT_EQUAL(path[path.size() - 1], '/', "%c");
    }
}

// Batch transactions on the destination database.
struct Batch {
    // Held by reference, so the database must outlive the batch. No destructor ends the
    // transaction: the owner has to finish with commit(0, true).
    SyncConfigDb& db;
    bool open = false;
    unsigned rows = 0;
    uint64_t bytes = 0;

    // May be called before each write, as it does nothing while a transaction is open. If the
    // database refuses, open stays false, the writes that follow run under SQLite's autocommit,
    // and commit() has nothing to do.
    void begin() {
        if (open) return;
        int rc = db.beginTransaction();
        if (rc != 0) {
            LOG_ERROR("beginTransaction:%d", rc);
            LOG_ERROR("beginDbTransactions:%d", rc);
            return;
        }
        open = true;
    }
    // Counts one written row and its file bytes, and ends the transaction when forced or when a
    // limit is reached. Four files of 5,000,000 bytes give rows 4 and bytes 20,000,000, which is
    // no longer below BATCH_BYTES, so the fourth call commits.
    int commit(uint64_t addBytes, bool force) {
        if (!open) return 0;
        rows++;
        bytes += addBytes;
        if (!force && rows < BATCH_ROWS && bytes < BATCH_BYTES) return 0;
        int rc = db.commitTransaction();
        if (rc != 0) {
            LOG_ERROR("commitTransaction:%d - %d", rc, rows);
            // A failed COMMIT can leave the transaction open, so it is rolled back before the
            // counters are reset. If that fails too, open stays true, and the next begin() does
            // not attempt a nested BEGIN, which SQLite refuses.
            int rrc = db.rollbackTransaction();
            if (rrc != 0) {
                LOG_ERROR("rollbackTransaction:%d", rrc);
                LOG_ERROR("commitDbTransactions:%d", rc);
                return rc;
            }
        }
        open = false;
        rows = 0;
        bytes = 0;
        if (rc != 0) LOG_ERROR("commitDbTransactions:%d", rc);
        return rc;
    }
};

}  // namespace

// Returns 0 or the error that ended the copy. When a file cannot be opened, the invalid handle
// itself is the error code.
int McaMigrate_copyFile(const std::string& src, const std::string& dst) {
    VPLFile_handle_t in = VPLFile_Open(src.c_str(), O_RDONLY, 0);
    if (!VPLFile_IsValidHandle(in)) {
        LOG_ERROR("Failed to open %s for read", src.c_str());
        return in;
    }
    int rc = Util_CreatePathEx(dst.c_str(), false, false);
    if (rc != 0) {
        LOG_ERROR("Failed to create directory for %s", dst.c_str());
        VPLFile_Close(in);
        return rc;
    }
    // The data goes to a temporary name beside dst and is renamed at the end, so a copy that
    // breaks off does not leave a partial file under the real name.
    std::string tmp = dst + TEMP_SUFFIX;
    VPLFile_handle_t out = VPLFile_Open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!VPLFile_IsValidHandle(out)) {
        LOG_ERROR("Failed to open %s for write:%d", tmp.c_str(), out);
        VPLFile_Close(in);
        return out;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[COPY_BUFFER]);
    // An allocation failure goes into rc, so the loop is skipped and the common clean-up below
    // closes both handles and deletes the temporary file.
    if (!buf) rc = CCD_ERROR_OUT_OF_MEMORY;
    while (rc == 0) {
        ssize_t n = VPLFile_Read(in, buf.get(), COPY_BUFFER);
        if (n == 0) break;
        if (n < 0) {
            rc = static_cast<int>(n);
            break;
        }
        ssize_t w = VPLFile_Write(out, buf.get(), static_cast<size_t>(n));
        if (w < 0) {
            rc = static_cast<int>(w);
        } else if (w != n) {
            LOG_ERROR("Failed to make copy of %s->%s:%ld", src.c_str(), dst.c_str(), (long)w);
            rc = CCD_ERROR_SHORT_WRITE;
        }
    }
    VPLFile_Close(in);
    VPLFile_Close(out);
    // The handles are closed first because some platforms refuse to rename an open file. A failed
    // rename also ends in the deletion of the temporary file.
    if (rc == 0) rc = VPLFile_Rename(tmp.c_str(), dst.c_str());
    if (rc != 0) VPLFile_Delete(tmp.c_str());
    return rc;
}

McaMigrateThumb::McaMigrateThumb(McaMigrateThumbHost* host) : host_(host), spawn_(Util_SpawnThread) { VPLMutex_Init(&mutex_); }

// The join can be made under mutex_ because the worker does not take it, and the mutex is
// destroyed after the thread is gone.
McaMigrateThumb::~McaMigrateThumb() {
    keepRunning_ = false;
    {
        MutexAutoLock lock(&mutex_);
        if (threadRunning_) {
            VPLDetachableThread_Join(&thread_);
            threadRunning_ = false;
        }
    }
    VPLMutex_Destroy(&mutex_);
}

// Expects mutex_ to be held. A thread still at work is left alone, so this does not wait for a
// migration to finish.
void McaMigrateThumb::joinFinished() {
    // A thread that ended by itself is joined before another one starts.
    if (threadRunning_ && threadDone_) {
        VPLDetachableThread_Join(&thread_);
        threadRunning_ = false;
    }
}

// Returns 0 when the thread was started and also when the user has no migration, so 0 does not
// prove that something runs. The caller holds the cache lock, and mutex_ is taken after it.
int McaMigrateThumb::resume(uint32_t activationId) {
    if (!host_) return -1;
    if (!host_->cacheThreadHasLock()) FAILED_ASSERT("Cache_ThreadHasLock()");
    MutexAutoLock lock(&mutex_);
    joinFinished();
    if (threadRunning_) {
        LOG_ERROR("Thread already running");
        return -1;
    }
    if (keepRunning_) {
        LOG_ERROR("Already running");
        return -1;
    }
    McaMigrateUser user;
    if (!host_->getUserByActivationId(activationId, user)) {
        LOG_ERROR("No user for activationId:%u", activationId);
        return -1;
    }
    if (!user.hasMigration) return 0;
    // These members are filled before the thread exists, so the worker can read them without a
    // lock.
    migrateState_ = user.migration;
    userId_ = user.userId;
    activationId_ = activationId;
    if (!user.hasMediaMetadataDataset) {
        LOG_ERROR("Cannot get mediaMetadataDataset for user:%" PRIu64, userId_);
        return CCD_ERROR_DATASET_NOT_FOUND;
    }
    datasetId_ = user.mediaMetadataDatasetId;
    // The flags are set before the spawn because the new thread may run, and even finish, before
    // spawn_ returns. Set afterwards, they would overwrite the values run() stores at its end.
    threadRunning_ = true;
    threadDone_ = false;
    keepRunning_ = true;
    int rc = spawn_(threadFn, this, SYNC_CONFIG_THREAD_STACK_SIZE, true, &thread_);
    if (rc != 0) {
        LOG_ERROR("Util_SpawnThread failed: %d", rc);
        // Nothing runs: the object stays startable and stoppable.
        threadRunning_ = false;
        keepRunning_ = false;
        return rc;
    }
    return 0;
}

// Returns the join result, or 0 when there is no thread to join. The caller must not hold the
// cache lock: the worker takes it for reading in copyFilesPhase(), so a holder waiting here for
// the join could block both threads.
int McaMigrateThumb::stop() {
    // Told first, so a running thread stops at its next check whatever follows.
    keepRunning_ = false;
    if (host_ && host_->cacheThreadHasLock()) FAILED_ASSERT("!Cache_ThreadHasLock()");
    MutexAutoLock lock(&mutex_);
    int rc = 0;
    if (threadRunning_) {
        LOG_INFO("Ongoing migrate exiting.");
        rc = VPLDetachableThread_Join(&thread_);
        if (rc != 0) LOG_ERROR("VPLSem_Wait:%d", rc);
        LOG_INFO("Ongoing migrate exited.");
        threadRunning_ = false;
    }
    return rc;
}

void* McaMigrateThumb::threadFn(void* arg) {
    static_cast<McaMigrateThumb*>(arg)->run();
    return nullptr;
}

// A record already in the delete phase skips the copy, which is how an interrupted deletion is
// taken up again. copyFilesPhase() refreshes migrateState_ from the host, and the second
// mm_delete_phase() test reads that new state: if the refresh did not happen, the source is kept.
void McaMigrateThumb::run() {
    LOG_INFO("Migrate thumbDir: thread starting");
    if (migrateState_.mm_delete_phase())
        LOG_INFO("Migrate thumbDir: Copy phase already completed.");
    else
        copyFilesPhase();
    if (!keepRunning_)
        LOG_INFO("Migrate thumbDir: thread stopped");
    else if (migrateState_.mm_delete_phase())
        deleteFilesPhase();
    else
        LOG_WARN("Migrate thumbDir: Not performing delete phase");
    LOG_INFO("Migrate thread exiting");
    keepRunning_ = false;
    // Stored last, so joinFinished() joins a thread that has nothing left to do.
    threadDone_ = true;
}

// Copies one feature's files and the history rows that describe them. An error is returned when a
// database cannot be opened, admin_set() fails or a stop was requested; a folder, row or file that
// fails is logged and passed over without changing the result.
int McaMigrateThumb::copyFeature(const std::string& srcRoot, const std::string& dstRoot,
                                 const std::string& relFolder) {
    const std::string srcFolder = srcRoot + "/" + relFolder;
    const std::string dstFolder = dstRoot + "/" + relFolder;
    const std::string srcDbDir = srcFolder + "/" SYNC_TEMP_DIR;
    const std::string dstDbDir = dstFolder + "/" SYNC_TEMP_DIR;
    LOG_INFO("Migrate thumbDir: COPY %s->%s", srcFolder.c_str(), dstFolder.c_str());
    uint32_t family = getSyncDbFamily(SYNC_TYPE_ONE_WAY_DOWNLOAD);
    // Both databases get the same file name, since it is built from family, user, dataset and
    // config id; the directory alone tells them apart.
    SyncConfigDb srcDb(srcDbDir, family, userId_, datasetId_, "1");
    SyncConfigDb dstDb(dstDbDir, family, userId_, datasetId_, "1");
    // This mode creates a missing source database, which then yields no rows to copy, and upgrades
    // an older schema before its rows are read.
    int rc = srcDb.openDb();
    if (rc != 0) {
        LOG_ERROR("srcDb.openDb(%s):%d", srcDbDir.c_str(), rc);
        return rc;
    }
    rc = dstDb.openDb();
    if (rc != 0) {
        LOG_ERROR("dstDb.openDb(%s):%d", dstDbDir.c_str(), rc);
        return rc;
    }
    int result = 0;
    Batch batch{dstDb};
    SCRow_admin admin;
    rc = srcDb.admin_get(admin);
    if (rc != 0) {
        LOG_ERROR("srcDb.admin_get(%s):%d", srcDbDir.c_str(), rc);
        admin.clear();
    }
    bool walk = true;
    // A newly created source has an admin row with nothing but a schema version, so no flag is set
    // and the destination's admin row stays as openDb() left it.
    if (admin.device_id_exists || admin.user_id_exists || admin.dataset_id_exists || admin.sync_config_id_exists ||
        admin.last_opened_timestamp_exists) {
        batch.begin();
        rc = dstDb.admin_set(admin.device_id, admin.user_id, admin.dataset_id, admin.sync_config_id,
                             admin.last_opened_timestamp);
        if (rc != 0) {
            LOG_ERROR("dstDb.admin_set(%s):%d", dstDbDir.c_str(), rc);
            result = rc;
            walk = false;
        } else {
            batch.commit(0, false);
        }
    }
    std::deque<std::string> queue;
    // The walk is breadth first over relative folder paths, and the empty path stands for the top
    // folder.
    if (walk) queue.push_back("");
    while (!queue.empty()) {
        // Tested once per folder, so a stop request waits until the rows of the current folder are
        // done.
        if (!keepRunning_) {
            LOG_ERROR("Migrate thumbDir: aborted early");
            result = CCD_ERROR_STOPPED;
            break;
        }
        std::string parent = queue.front();
        queue.pop_front();
        std::vector<SCRow_syncHistoryTree> rows;
        rc = srcDb.syncHistoryTree_getChildren(parent, rows);
        // An empty folder is reported as SYNC_AGENT_DB_NO_ROW, which is no failure; the loop below
        // then has no rows.
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_ERROR("syncHistoryTree_get(%s, %s) failed: %d", srcDbDir.c_str(), parent.c_str(), rc);
            continue;
        }
        for (SCRow_syncHistoryTree& row : rows) {
            // The values go to 0 but their exists flags are kept, so a NULL column stays NULL and
            // a recorded version such as 57 becomes 0.
            row.last_seen_in_version = 0;
            row.version_scanned = 0;
            // The root entry has an empty parent path, so it arrives together with the top-level
            // rows. It is copied but not queued, as queuing the empty path again would repeat the
            // walk without end.
            if (row.name.empty()) {
                // The root entry: no parent and a folder, or the row is not the engine's.
                if (!row.parent_path.empty() || !row.is_dir) {
                    LOG_ERROR("Skipping malformed root row (%s, dir:%d)", row.parent_path.c_str(), row.is_dir);
                    continue;
                }
                batch.begin();
                rc = dstDb.syncHistoryTree_add(row);
                if (rc != 0)
                    LOG_ERROR("dstDb.syncHistoryTree_add(%s), root, %d", dstDbDir.c_str(), rc);
                else
                    batch.commit(0, false);
                continue;
            }
            // A name that could step out of the folder, or a row whose path breaks the
            // path rules, is not copied.
            if (!isValidDirEntry(row.name)) {
                LOG_ERROR("Skipping history row with bad name (%s, %s)", row.parent_path.c_str(), row.name.c_str());
                continue;
            }
            // A row with parent "a" and name "b.jpg" gives "a/b.jpg"; a top-level row "a" gives
            // "a", without a leading slash.
            std::string rel = row.parent_path.empty() ? row.name : row.parent_path + "/" + row.name;
            if (row.is_dir) {
                // A folder is copied as a row; its directory is made when copyFile creates the
                // path of a file inside it. If the row cannot be added, the folder is not queued
                // and its contents are passed over.
                batch.begin();
                rc = dstDb.syncHistoryTree_add(row);
                if (rc != 0) {
                    LOG_ERROR("dstDb.syncHistoryTree_add(%s), %s, %d", dstDbDir.c_str(), rel.c_str(), rc);
                    continue;
                }
                batch.commit(0, false);
                queue.push_back(rel);
                continue;
            }
            std::string srcFile = srcFolder + "/" + rel;
            std::string dstFile = dstFolder + "/" + rel;
            // The file comes before its row, so a failed copy leaves no row claiming a file that
            // is not there.
            rc = McaMigrate_copyFile(srcFile, dstFile);
            if (rc != 0) {
                LOG_WARN("copyFile(%s->%s):%d", srcFile.c_str(), dstFile.c_str(), rc);
                continue;
            }
            uint64_t bytes = 0;
            if (row.local_mtime_exists) {
                rc = VPLFile_SetTime(dstFile.c_str(), row.local_mtime);
                if (rc != 0) {
                    LOG_ERROR("VPLFile_SetTime(%" PRIu64 ", %s):%d", row.local_mtime, dstFile.c_str(), rc);
                } else {
                    VPLFS_stat_t st;
                    rc = VPLFS_Stat(dstFile.c_str(), &st);
                    if (rc != 0) {
                        LOG_ERROR("VPLFS_Stat(%s):%d", dstFile.c_str(), rc);
                    } else {
                        // The file system may round the time just set, so the row records what the
                        // destination file really reports rather than the value asked for.
                        row.local_mtime = st.vpl_mtime;
                        bytes = st.size;
                    }
                }
            }
            batch.begin();
            rc = dstDb.syncHistoryTree_add(row);
            if (rc != 0) {
                LOG_ERROR("dstDb.syncHistoryTree_add(%s):%s, %d", dstDbDir.c_str(), rel.c_str(), rc);
                continue;
            }
            batch.commit(bytes, false);
        }
    }
    // Runs after a stop as well, so the rows of files already copied are kept.
    batch.commit(0, true);
    return result;
}

// An error in one feature does not end the loop; result keeps the latest one. A failed copy is
// logged and the switch to the new folder still goes ahead.
int McaMigrateThumb::copyFilesPhase() {
    const std::string src = migrateState_.mm_thumb_src_dir();
    const std::string dst = migrateState_.mm_thumb_dest_dir();
    checkRoot(src);
    checkRoot(dst);
    int result = 0;
    for (const McaSyncFeature& f : host_->mediaMetadataFeatureTable()) {
        if (!keepRunning_) {
            result = CCD_ERROR_STOPPED;
            LOG_INFO("Migrate thumbDir: aborted early");
            break;
        }
        if (!isThumbFeature(f.feature)) continue;
        if (f.syncType != SYNC_TYPE_ONE_WAY_DOWNLOAD) {
            LOG_ERROR("Migration only applies for thumbnail download, skipping (syncFeature:%d, type:%d)", f.feature,
                      f.syncType);
            continue;
        }
        ASSERT_EQUAL(f.folder[0], '/', "%c");
        // With root "/r" and folder "/a/b", the leading slash is dropped here and copyFeature()
        // joins the parts to "/r/a/b".
        std::string rel = f.folder.substr(1);
        checkRelative(rel);
        int rc = copyFeature(src, dst, rel);
        if (rc != 0) result = rc;
        // Tested again because a stop during the last table entry would not reach the test at the
        // top of the loop.
        if (!keepRunning_) {
            LOG_INFO("Migrate thumbDir: aborted early");
            result = CCD_ERROR_STOPPED;
            break;
        }
    }
    if (result != 0)
        LOG_ERROR("Phase migration copy failed(%s->%s):%d  Skipping to next phase anyways", src.c_str(), dst.c_str(),
                  result);

    LOG_INFO("Migrate thumbDir: SWITCH %s->%s", src.c_str(), dst.c_str());
    // Recorded before any source file is deleted: from here on a new run goes straight to the
    // delete phase.
    int rc = host_->setThumbnailMigrateDeletePhase(activationId_);
    if (rc != 0) LOG_ERROR("Cache_SetThumbnailMigrateDeletePhase(%d):%d", activationId_, rc);
    rc = host_->syncFeatureRemove(userId_, datasetId_, FEATURE_PHOTO_THUMBNAILS);
    // No config for these features is expected to be registered yet, so each result other than
    // CCD_ERROR_NOT_FOUND is logged, success included.
    if (rc != CCD_ERROR_NOT_FOUND)
        LOG_WARN("Unexpected sync_config: SyncFeatureRemove(%" PRIu64 ",%" PRIu64 ",photo_thumb):%d", userId_,
                 datasetId_, rc);
    rc = host_->syncFeatureRemove(userId_, datasetId_, FEATURE_MUSIC_THUMBNAILS);
    if (rc != CCD_ERROR_NOT_FOUND)
        LOG_ERROR("Unexpected sync_config: SyncFeatureRemove(%" PRIu64 ",%" PRIu64 ",music_thumb):%d", userId_,
                  datasetId_, rc);
    rc = host_->syncFeatureRemove(userId_, datasetId_, FEATURE_VIDEO_THUMBNAILS);
    if (rc != CCD_ERROR_NOT_FOUND)
        LOG_ERROR("Unexpected sync_config: SyncFeatureRemove(%" PRIu64 ",%" PRIu64 ",video_thumb):%d", userId_,
                  datasetId_, rc);
    LOG_INFO("Migrate thumbDir: Restarting SyncConfigs.");
    // The user is looked up again under the lock because it may have logged out during the copy.
    // If the lock fails, migrateState_ stays as it was and run() does not go on to delete.
    rc = host_->cacheLockForRead();
    if (rc != 0) {
        LOG_ERROR("Failed to obtain lock:%d", rc);
        return result;
    }
    McaMigrateUser user;
    if (host_->getUserByActivationId(activationId_, user)) {
        host_->registerSyncConfigs(activationId_);
        if (user.hasMigration) migrateState_ = user.migration;
    } else {
        LOG_INFO("Migrate thumbDir: User not logged in (%" PRIu64 ",%" PRIu64 ",%d)", userId_, datasetId_,
                 activationId_);
    }
    LOG_INFO("Migrate thumbDir: SWITCH complete, will DELETE src:%s->%s", src.c_str(), dst.c_str());
    host_->cacheUnlock();
    return result;
}

// A source folder that cannot be removed does not stop the others from being tried, but it makes
// the phase fail.
int McaMigrateThumb::deleteFilesPhase() {
    const std::string src = migrateState_.mm_thumb_src_dir();
    checkRoot(src);
    int result = 0;
    for (const McaSyncFeature& f : host_->mediaMetadataFeatureTable()) {
        if (!keepRunning_) {
            result = CCD_ERROR_STOPPED;
            LOG_INFO("Migrate thumbDir: aborted early");
            break;
        }
        if (!isThumbFeature(f.feature)) continue;
        if (f.syncType != SYNC_TYPE_ONE_WAY_DOWNLOAD) {
            LOG_ERROR("Migration only applies for thumbnail download, skipping (syncFeature:%d, type:%d)", f.feature,
                      f.syncType);
            continue;
        }
        std::string path = src + "/" + f.folder.substr(1);
        LOG_INFO("Migrate thumbDir: DELETE:%s", path.c_str());
        int rc = Util_rmRecursive(path, src + "/to_delete");
        if (rc != 0) {
            LOG_ERROR("Util_rm_dash_rf:%d, %s", rc, path.c_str());
            result = rc;
        }
    }
    // On a failure the migration record is kept, so a later resume() can repeat the deletion; it
    // is cleared once the loop has ended without an error.
    if (result != 0) {
        LOG_ERROR("Phase migration delete failed:%d", result);
        return result;
    }
    LOG_INFO("Migrate thumbDir: src DELETE complete");
    int rc = host_->clearThumbnailMigrate(activationId_);
    if (rc != 0) LOG_ERROR("Cache_ClearThumbnailMigrate(%d):%d", activationId_, rc);
    migrateState_.Clear();
    return 0;
}
