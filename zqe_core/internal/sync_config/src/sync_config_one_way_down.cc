/*
 * Brings a cloud folder down to a local one, with the database as the link between finding a
 * change and carrying it out. The worker loop queues the root folder when a change is reported or
 * a retry is due; the scan lists queued folders, compares them with the history tree and writes
 * download and delete rows to the change log; the apply pass then works through that log.
 * Downloads run as tasks on pool threads or on the worker, and hand their results back through
 * lists guarded by `mutex`, so that the worker records them in localDb. The pure virtual variant
 * takes the same path but fetches and places no files. A switch between the two variants is
 * finished before the first pass.
 */
#include "sync_config_one_way_down.h"

#include <cinttypes>
#include <deque>

#include "file_utils.h"
#include "log.h"
#include "sync_config_service_codes.h"
#include "sync_config_vcs.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vplex_assert.h"

using namespace sync_vcs;

// ---------------------------------------------------------------------------------------
// Lookups

int SyncConfigOneWayDownImpl::LookupComponentByPath(const std::string& path, uint64_t& compId, uint64_t& revision,
                                                    bool& isOnQxs) {
    // The outputs are cleared before the first check, so that a failing return leaves zeros and
    // false behind and not the values of an earlier lookup.
    compId = 0;
    revision = 0;
    isOnQxs = false;
    // Lookups have their own lock and their own database connection. A caller therefore neither
    // waits for the worker's `mutex` nor shares localDb with a scan that is running.
    MutexAutoLock lock(&lookup_mutex);
    if (!lookupDbOpen) {
        LOG_ERROR("%p: dblookup not init", this);
        return CCD_ERROR_NOT_INIT;
    }
    // The path comes from callers outside the engine: it is split as text, never
    // asserted on.
    std::string parent, name;
    // The last slash parts the folder from the name: "a/b/c.txt" gives "a/b" and "c.txt", while
    // "c.txt" gives an empty parent, which is the top level. "a/" leaves an empty name and is
    // answered as not found below.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        name = path;
    } else {
        parent = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    if (name.empty()) return SYNC_AGENT_DB_NO_ROW;
    SCRow_syncHistoryTree row;
    int rc = lookupDb.syncHistoryTree_get(parent, name, row);
    if (rc == SYNC_AGENT_DB_NO_ROW) return rc;
    // Another database error is logged with its code but answered as no row, so the caller has one
    // code for "no usable entry" whatever the reason.
    if (rc != 0) {
        LOG_ERROR("%p: lookup(%s):%d", this, path.c_str(), rc);
        return SYNC_AGENT_DB_NO_ROW;
    }
    if (row.is_dir) {
        LOG_WARN("%p: is_dir(%s)", this, path.c_str());
        return SYNC_AGENT_DB_NO_ROW;
    }
    // The scan adds a new file's row without a revision, and handleDlTaskResult fills it in once
    // the file is placed. In between, the file is known to the history but has no answer here.
    if (!row.comp_id_exists || !row.revision_exists) {
        LOG_WARN("%p: Missing fields(%s), (%d, %d)", this, path.c_str(), row.comp_id_exists, row.revision_exists);
        return SYNC_AGENT_DB_NO_ROW;
    }
    compId = row.comp_id;
    revision = row.revision;
    isOnQxs = row.is_on_qxs;
    return 0;
}

// This mode answers no lookups by component id; the two outputs keep whatever the caller put in
// them.
int SyncConfigOneWayDownImpl::LookupAbsPath(uint64_t, uint64_t, std::string&, uint64_t&) {
    return CCD_ERROR_NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------------------
// Worker loop

void SyncConfigOneWayDownImpl::setErrorNeedsRemoteScan() {
    // Both the worker and download tasks on pool threads call this, hence the lock. The flag asks
    // for the scan, and the retry time limits how long the worker sleeps before it gets to it.
    MutexAutoLock lock(&mutex);
    err_needs_remote_scan = true;
    setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
}

// One round retries failed rows if their time has come, scans the cloud if needed, applies the
// change log, and then sleeps until there is work. The request flags are read and cleared with
// `mutex` held, while the long steps run without it. The loop also calls checkForPauseStop with
// `mutex` held although that function locks it again, so the mutex has to allow a second lock by
// the same thread. A return ends the worker's work.
void SyncConfigOneWayDownImpl::workerLoop() {
    // Nothing, not even a type switch, runs before the first Resume.
    if (checkForPauseStop() == 1) return;
    // Both calls come before the first round. Rows that the migration queues are picked up by the
    // first normal pass, and rows counted as failed in an earlier run get a retry time, since
    // error_retry_time lives in memory and is unset after a restart.
    handleSyncTypeDownMigration();
    retryCountedDownloadsLater();
    MutexAutoLock lock(&mutex);
    while (true) {
        if (checkForPauseStop() == 1) return;
        if (isTimeToRetryErrors()) {
            LOG_INFO("%p: Retrying errors", this);
            // Cleared before the passes run: a row that fails again in them sets a new time, which
            // would be lost if the clearing came afterwards.
            error_retry_time = VPLTIME_INVALID;
            lock.UnlockNow();
            ApplyDownloadChangeLog(DOWNLOAD_CHANGE_LOG_DOWNLOAD_ERRORS);
            ApplyDownloadChangeLog(DOWNLOAD_CHANGE_LOG_COPYBACK_ERRORS);
            lock.Relock(&mutex);
        }
        bool scanNeeded = remote_change_reported || err_needs_remote_scan;
        // A possible change is first checked against the dataset version, and the folders are
        // listed only if that has changed. If a scan is due anyway the check is left out, because
        // the scan answers the same question.
        if ((possible_remote_change_reported || err_needs_dataset_version_check) && !scanNeeded) {
            possible_remote_change_reported = false;
            err_needs_dataset_version_check = false;
            lock.UnlockNow();
            bool changed = false;
            int rc = checkDatasetVersionChanged(changed);
            if (rc == SYNC_AGENT_ERR_STOPPING) return;
            if (changed) scanNeeded = true;
            lock.Relock(&mutex);
        }
        if (scanNeeded) {
            // The flags are cleared before the scan starts and with `mutex` held. A change
            // reported while the scan runs sets its flag again and gets another round; cleared
            // after the scan, that report would be lost.
            remote_change_reported = false;
            err_needs_remote_scan = false;
            possible_remote_change_reported = false;
            err_needs_dataset_version_check = false;
            lock.UnlockNow();
            // Just the root is queued here. ScanRemoteChanges adds the folders below it as it
            // meets them with a newer version than the one last scanned.
            int rc = enqueueRootToNeedDownloadScan();
            if (rc == SYNC_AGENT_ERR_STOPPING) return;
            if (rc == 0) {
                ScanRemoteChanges();
                if (checkForPauseStop() == 1) return;
            } else if (isTransientError(rc)) {
                setErrorNeedsRemoteScan();
            } else if (rc == FILE_GONE || rc == FOLDER_GONE) {
                // A root that is missing in the cloud sets no retry and removes nothing local. The
                // cloud is looked at again when another change is reported.
                LOG_WARN("%p: No SyncConfig root(%s):%d -- nothing to download", this, server_dir.c_str(), rc);
            } else {
                LOG_ERROR("%p: Unexpected error getting compId for sync config root:%d", this, rc);
                // An answer cut short or garbled: scanned again at the error retry, as
                // after an unreadable listing, or the folder would wait for a notice.
                setErrorNeedsRemoteScan();
            }
        } else {
            lock.UnlockNow();
        }
        // Runs after a failed scan and without a scan too, because the log may hold rows from an
        // earlier run, from the migration or from the part of a scan that did succeed.
        ApplyDownloadChangeLog(DOWNLOAD_CHANGE_LOG_NORMAL);
        if (checkForPauseStop() == 1) return;
        lock.Relock(&mutex);
        setStatus(hasScanToDo() ? SYNC_CONFIG_STATUS_SCANNING : SYNC_CONFIG_STATUS_DONE);
        // The wait can end for reasons other than work, so the condition is tested again after
        // each wake-up. Pause and stop are checked on both sides: before the wait so that an
        // earlier request is not slept on, and after it so that one made meanwhile is obeyed
        // before new work. The timeout is the time left until the next error retry.
        while (!checkForWorkToDo()) {
            if (checkForPauseStop() == 1) return;
            int rc = VPLCond_TimedWait(&cond, &mutex, getTimeoutUntilNextRetryErrors());
            if (rc != 0 && rc != VPL_ERR_TIMEOUT) LOG_ERROR("%p: VPLCond_TimedWait failed: %d", this, rc);
            if (checkForPauseStop() == 1) return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Remote scan

bool SyncConfigOneWayDownImpl::handleListedFiles(const RelPath& folder, const VcsGetDirResponse& page,
                                                 SyncDbBatch& batch, bool& stopped) {
    // A false return has two meanings, told apart by this flag. With `stopped` set the scan is to
    // end and the folder is listed again later; without it the database failed and the caller
    // takes no decisions for the folder.
    stopped = false;
    // Listed children get this folder version as their last-seen stamp. After the last page,
    // decideDeletions takes a child with an older stamp as gone from the cloud, so a listed entry
    // that is kept must be stamped even when nothing else about it changed.
    const uint64_t version = page.currentDirVersion;
    for (const VcsFile& file : page.files) {
        // Names come from the cloud: one that is no valid local name never reaches the
        // database or the file system.
        if (!isValidDirEntry(file.name)) {
            LOG_WARN("%p: Skipping cloud entry with invalid name \"%s\" in \"%s\"", this, file.name.c_str(),
                     folder.c_str());
            continue;
        }
        if (file.compId == 0 || file.latestRevision.revision == 0) {
            LOG_WARN("%p: Skipping cloud file \"%s\" in \"%s\" without compId or revision", this, file.name.c_str(),
                     folder.c_str());
            continue;
        }
        // Only the pure virtual variant keeps names it never writes.
        if (allowLocalFSUpdate() && !nameFitsLocally(folder, file.name)) continue;
        // Remembered also for files that need no new row: a download queued by an earlier run may
        // still wait in the log, and performDownload compares the fetched body with this size
        // before placing it.
        rememberListedSize(file.compId, file.latestRevision.revision, file.latestRevision.size);
        RelPath child = getChild(folder, file.name);
        bool onQxs = !file.latestRevision.noQXS;
        SCRow_syncHistoryTree row;
        int rc = localDb.syncHistoryTree_get(folder.str(), file.name, row);
        if (rc == SYNC_AGENT_DB_NO_ROW) {
            // A file unknown to the history may already be on disk with the same content, for
            // instance when the database is new. It is then recorded as synced instead of being
            // fetched. The check can wait for the file's time to settle, and a stop during that
            // wait returns before this file gets a row.
            uint64_t localMtime = 0;
            const bool matches = allowLocalFSUpdate() && checkIfLocalFileMatches(absPathOf(child), file, localMtime,
                                                                                 stopped);
            if (stopped) return false;
            beginDbTransactions(batch);
            if (matches) {
                LOG_INFO("%p: Skipping download for \"%s\". local file(time:%" PRIu64 ") matches VCS.", this,
                         child.c_str(), localMtime);
                // This row is complete, with revision and local time, because the file is in place
                // already. It therefore counts as synced from here on and a later listing of the
                // same revision queues nothing.
                SCRow_syncHistoryTree h;
                h.parent_path = folder.str();
                h.name = file.name;
                h.comp_id_exists = true;
                h.comp_id = file.compId;
                h.revision_exists = true;
                h.revision = file.latestRevision.revision;
                h.local_mtime_exists = true;
                h.local_mtime = localMtime;
                h.last_seen_in_version_exists = true;
                h.last_seen_in_version = version;
                h.is_on_qxs = onQxs;
                rc = localDb.syncHistoryTree_add(h);
                if (rc != 0) {
                    LOG_CRITICAL("%p: syncHistoryTree_add(%s) failed: %d", this, child.c_str(), rc);
                    HANDLE_DB_FAILURE();
                    return false;
                }
                commitDbTransactions(batch, 0, false);
                continue;
            }
            // The row goes in without revision and local time, which are filled in when the file
            // has been placed. Until then the comparison with a listed revision cannot match, so a
            // download that was dropped is queued again by a later listing of this folder. The row
            // must also exist before the change is applied: ApplyDownloadChangeLog drops a change
            // that has no history row.
            SCRow_syncHistoryTree h;
            h.parent_path = folder.str();
            h.name = file.name;
            h.comp_id_exists = true;
            h.comp_id = file.compId;
            h.last_seen_in_version_exists = true;
            h.last_seen_in_version = version;
            h.is_on_qxs = onQxs;
            rc = localDb.syncHistoryTree_add(h);
            if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_add(%s, %s) failed: %d", this, folder.c_str(), file.name.c_str(),
                             rc);
                HANDLE_DB_FAILURE();
                return false;
            }
            LOG_INFO("%p: Decision DownloadFile (%s,%s),compId(%" PRIu64 "),rev(%" PRIu64 "),mtime(%" PRIu64
                     "),isOnQxs(%d)",
                     this, folder.c_str(), file.name.c_str(), file.compId, file.latestRevision.revision,
                     file.lastChangedNanoSecs, onQxs);
            rc = localDb_downloadChangeLog_add_and_setSyncStatus(folder.str(), file.name, false, DOWNLOAD_ACTION_GET,
                                                                 file.compId, file.latestRevision.revision,
                                                                 file.lastChangedNanoSecs, onQxs);
            if (rc != 0) {
                LOG_CRITICAL("%p: downloadChangeLog_add(%s, %s) failed: %d", this, folder.c_str(),
                             file.name.c_str(), rc);
                HANDLE_DB_FAILURE();
                return false;
            }
            commitDbTransactions(batch, 0, false);
        } else if (rc == 0) {
            beginDbTransactions(batch);
            rc = localDb.syncHistoryTree_updateLastSeenInVersion(folder.str(), file.name, true, version);
            if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_updateLastSeenInVersion(%s, %s) failed: %d", this, folder.c_str(),
                             file.name.c_str(), rc);
                HANDLE_DB_FAILURE();
                return false;
            }
            // Component id and revision must both agree. A file deleted and uploaded again under
            // the same name can carry the same revision number: recorded as id 7, revision 2 and
            // listed as id 9, revision 2, it is fetched again.
            if (row.comp_id_exists && row.comp_id == file.compId && row.revision_exists &&
                row.revision == file.latestRevision.revision) {
                if (row.is_on_qxs != onQxs) {
                    LOG_INFO("%p: Updating is_on_qxs for \"%s\" (%d->%d)", this, child.c_str(), row.is_on_qxs,
                             onQxs);
                    row.is_on_qxs = onQxs;
                    // `row` was read before the stamp was updated above and is written back whole.
                    // Without these two lines the old stamp would return, and decideDeletions
                    // would queue the listed file for deletion.
                    row.last_seen_in_version_exists = true;
                    row.last_seen_in_version = version;
                    rc = localDb.syncHistoryTree_add(row);
                    if (rc != 0) {
                        LOG_CRITICAL("%p: syncHistoryTree_add(%s) failed: %d", this, child.c_str(), rc);
                        HANDLE_DB_FAILURE();
                        return false;
                    }
                    // A download still waiting in the log carries its own copy of this flag, and
                    // performDownload chooses its source by it. No such row is the ordinary case
                    // of nothing pending.
                    rc = localDb.downloadChangeLog_setIsOnQxs(folder.str(), file.name, onQxs);
                    if (rc == 0)
                        LOG_INFO("%p: updated downloadChangeLog is_on_qxs(%s)", this, child.c_str());
                    else if (rc != SYNC_AGENT_DB_NO_ROW)
                        LOG_CRITICAL("%p: downloadChangeLog_setIsOnQxs(%s) failed: %d", this, child.c_str(), rc);
                }
            } else {
                LOG_INFO("%p: Decision DownloadFile (%s,%s),compId(%" PRIu64 ",%" PRIu64 "),rev(%" PRIu64 ",%" PRIu64
                         "),mtime(%" PRIu64 "),isOnQxs(%d)",
                         this, folder.c_str(), file.name.c_str(), row.comp_id, file.compId, row.revision,
                         file.latestRevision.revision, file.lastChangedNanoSecs, onQxs);
                // The history keeps the old component id and revision until the new bytes are in
                // place. A lookup in the meantime answers with the revision last placed, and if
                // the download is given up, a later listing still sees the difference.
                rc = localDb_downloadChangeLog_add_and_setSyncStatus(folder.str(), file.name, false,
                                                                     DOWNLOAD_ACTION_GET, file.compId,
                                                                     file.latestRevision.revision,
                                                                     file.lastChangedNanoSecs, onQxs);
                if (rc != 0) {
                    LOG_CRITICAL("%p: downloadChangeLog_add(%s, %s) failed: %d", this, folder.c_str(),
                                 file.name.c_str(), rc);
                    HANDLE_DB_FAILURE();
                    return false;
                }
            }
            commitDbTransactions(batch, 0, false);
        } else {
            LOG_CRITICAL("%p: syncHistoryTree_get(%s, %s) failed: %d", this, folder.c_str(), file.name.c_str(), rc);
            HANDLE_DB_FAILURE();
            return false;
        }
    }
    return true;
}

bool SyncConfigOneWayDownImpl::handleListedDirs(const RelPath& folder, const VcsGetDirResponse& page,
                                                SyncDbBatch& batch) {
    const uint64_t version = page.currentDirVersion;
    for (const VcsFolder& dir : page.dirs) {
        if (!isValidDirEntry(dir.name) || dir.compId == 0) {
            LOG_WARN("%p: Skipping cloud entry with invalid name \"%s\" in \"%s\"", this, dir.name.c_str(),
                     folder.c_str());
            continue;
        }
        if (allowLocalFSUpdate() && !nameFitsLocally(folder, dir.name)) continue;
        RelPath child = getChild(folder, dir.name);
        SCRow_syncHistoryTree row;
        int rc = localDb.syncHistoryTree_get(folder.str(), dir.name, row);
        bool queue = false;
        beginDbTransactions(batch);
        if (rc == SYNC_AGENT_DB_NO_ROW) {
            SCRow_syncHistoryTree h;
            h.parent_path = folder.str();
            h.name = dir.name;
            h.is_dir = true;
            h.comp_id_exists = true;
            h.comp_id = dir.compId;
            h.last_seen_in_version_exists = true;
            h.last_seen_in_version = version;
            h.is_on_qxs = true;
            rc = localDb.syncHistoryTree_add(h);
            if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_add(%s, %s) failed: %d", this, folder.c_str(), dir.name.c_str(),
                             rc);
                HANDLE_DB_FAILURE();
                return false;
            }
            SetStatus(SYNC_CONFIG_STATUS_SYNCING);
            AbsPath abs = absPathOf(child);
            LOG_INFO("%p: ACTION DOWN mkdir %s compId(%" PRIu64 ")", this, abs.c_str(), dir.compId);
            if (allowLocalFSUpdate()) {
                // A failure is only logged, and the folder is queued all the same. When it is
                // listed for the first time, firstScanCleanup tries to create it again if it is
                // missing.
                rc = Util_CreatePathEx(abs.c_str(), true, false);
                if (rc != 0) LOG_WARN("%p: Util_CreateDir(%s) failed: %d", this, abs.c_str(), rc);
            }
            queue = true;
        } else if (rc == 0) {
            rc = localDb.syncHistoryTree_updateLastSeenInVersion(folder.str(), dir.name, true, version);
            if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_updateLastSeenInVersion(%s, %s) failed: %d", this, folder.c_str(),
                             dir.name.c_str(), rc);
                HANDLE_DB_FAILURE();
                return false;
            }
            if (!row.comp_id_exists || row.comp_id != dir.compId) {
                rc = localDb.syncHistoryTree_updateCompId(folder.str(), dir.name, true, dir.compId, false, 0);
                if (rc != 0) {
                    LOG_CRITICAL("%p: syncHistoryTree_updateCompId(%s) failed: %d", this, child.c_str(), rc);
                    HANDLE_DB_FAILURE();
                    return false;
                }
            }
            // A folder never scanned counts as version 0. With version 5 scanned, a listed version
            // 5 leaves the folder and what lies below it alone, while version 8 queues it. This
            // spares the scan from reading unchanged parts of the tree, and relies on a change
            // deep down raising the version of the folders above it, since the scan reaches them
            // only through their parents.
            uint64_t scanned = row.version_scanned_exists ? row.version_scanned : 0;
            if (scanned < dir.version) {
                LOG_DEBUG("%p: Previous version_scanned=%" PRIu64 ", now=%" PRIu64 "; adding %s to needDownloadScan",
                          this, scanned, dir.version, child.c_str());
                queue = true;
            }
        } else {
            LOG_CRITICAL("%p: syncHistoryTree_get(%s, %s) failed: %d", this, folder.c_str(), dir.name.c_str(), rc);
            HANDLE_DB_FAILURE();
            return false;
        }
        if (queue) {
            rc = localDb.needDownloadScan_add(child.str(), dir.compId);
            if (rc != 0) {
                LOG_CRITICAL("needDownloadScan_add(%s) failed: %d", child.c_str(), rc);
                HANDLE_DB_FAILURE();
                return false;
            }
        }
        commitDbTransactions(batch, 0, false);
    }
    return true;
}

// Queues a local delete for the direct children of `folder` whose last-seen stamp is older than
// `version`. It may run only after the whole listing has been stored at one version, or files on a
// page not yet read would look deleted. Nothing is removed from disk here, and what lies inside a
// vanished folder is left to deleteLocalDir when the row is applied.
void SyncConfigOneWayDownImpl::decideDeletions(const RelPath& folder, uint64_t version, SyncDbBatch& batch) {
    std::vector<SCRow_syncHistoryTree> children;
    int rc = localDb.syncHistoryTree_getChildren(folder.str(), children);
    if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW)
        LOG_CRITICAL("%p: syncHistoryTree_getChildren:%d, %s", this, rc, folder.c_str());
    for (const SCRow_syncHistoryTree& child : children) {
        // The root's own row has an empty parent and an empty name, so it can come back among the
        // children of the top level. Without this check the whole folder could be queued for
        // deletion.
        if (isRoot(child)) continue;
        // If the listing was at version 12, a child stamped 12 was listed and stays, while one
        // still stamped 9 was not and is queued. A caller that passes UINT64_MAX gets practically
        // all children queued, whatever their stamps.
        if (child.last_seen_in_version_exists && child.last_seen_in_version >= version) continue;
        if (!isValidDirEntry(child.name)) {
            LOG_WARN("%p: Skipping history entry with invalid name \"%s\" in \"%s\"", this, child.name.c_str(),
                     folder.c_str());
            continue;
        }
        LOG_INFO("%p: Decision DownloadDelete (%s,%s),compId(%" PRIu64 "),rev(%" PRIu64 "),mtime(%" PRIu64
                 "),isOnQxs(%d)",
                 this, child.parent_path.c_str(), child.name.c_str(), child.comp_id, child.revision,
                 child.local_mtime, child.is_on_qxs);
        // The delete row takes over the history row's values, so that ApplyDownloadChangeLog can
        // log when the history has moved on between this decision and its execution.
        beginDbTransactions(batch);
        rc = localDb_downloadChangeLog_add_and_setSyncStatus(child.parent_path, child.name, child.is_dir,
                                                             DOWNLOAD_ACTION_DELETE, child.comp_id, child.revision,
                                                             child.local_mtime, child.is_on_qxs);
        if (rc != 0) {
            LOG_CRITICAL("%p: downloadChangeLog_add(%s, %s) failed: %d", this, child.parent_path.c_str(),
                         child.name.c_str(), rc);
            HANDLE_DB_FAILURE();
        }
        commitDbTransactions(batch, 0, false);
    }
}

// Clears out local entries the history does not know, once, when a folder is scanned for the first
// time. The listing must be stored before, because the history is the yardstick for what belongs
// here. A false return means the folder could be neither read nor created; the caller then leaves
// its scanned version unset, so that the folder still counts as never scanned.
bool SyncConfigOneWayDownImpl::firstScanCleanup(const RelPath& folder) {
    AbsPath abs = absPathOf(folder);
    VPLFS_dir__t dir;
    int rc = VPLFS_Opendir(abs.c_str(), &dir);
    if (rc == VPL_ERR_NOENT) {
        // The folder could not be made while its parent was listed (a file stood in its
        // place, deleted since): make it now, it is empty.
        rc = Util_CreatePathEx(abs.c_str(), true, false);
        if (rc != 0) {
            LOG_WARN("%p: Util_CreateDir(%s) failed: %d", this, abs.c_str(), rc);
            return false;
        }
        return true;
    }
    if (rc != 0) {
        LOG_ERROR("%p: VPLFS_Opendir(%s) failed: %d", this, abs.c_str(), rc);
        return false;
    }
    // The names are collected and the folder is closed before the first delete, so that entries
    // are not removed from a folder that is still being read.
    std::vector<std::pair<std::string, bool>> entries;
    VPLFS_dirent_t ent;
    while (VPLFS_Readdir(&dir, &ent) == 0) {
        std::string name = ent.filename;
        if (!isValidDirEntry(name)) continue;
        entries.emplace_back(name, ent.type == VPLFS_TYPE_DIR);
    }
    VPLFS_Closedir(&dir);
    for (const auto& e : entries) {
        SCRow_syncHistoryTree row;
        rc = localDb.syncHistoryTree_get(folder.str(), e.first, row);
        // An entry stays if the history knows it as the same kind. A local file standing where the
        // cloud has a folder, or the reverse, is removed so that the right kind can take its
        // place.
        if (rc == 0 && row.is_dir == e.second) continue;
        // After a database error it is unknown whether the entry belongs here, so it is kept. Only
        // a definite "no row" leads to the delete below.
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) continue;
        std::string path = absPathOf(getChild(folder, e.first)).str();
        LOG_INFO("%p: ACTION DOWN Delete %s", this, path.c_str());
        rc = Util_rmRecursive(path, tempDeleteDir());
        if (rc != 0) LOG_WARN("%p: Util_rmRecursive(%s,%s):%d", this, path.c_str(), tempDeleteDir().c_str(), rc);
    }
    return true;
}

// Works through the queued folders until none is left, while handleListedDirs adds changed
// subfolders to the same queue, so one queued root is enough for the whole walk. A folder's row is
// removed only after its listing has been dealt with. If the process ends before that, the row is
// still there and the folder is listed again.
void SyncConfigOneWayDownImpl::ScanRemoteChanges() {
    SyncDbBatch batch;
    // Folders whose listing failed last time are tried again.
    int crc = localDb.needDownloadScan_clearErrors();
    if (crc != 0) LOG_ERROR("%p: needDownloadScan_clearErrors() failed: %d", this, crc);
    while (true) {
        SCRow_needDownloadScan scan;
        int rc = localDb.needDownloadScan_get(scan);
        if (rc == SYNC_AGENT_DB_NO_ROW) break;
        if (rc != 0) {
            LOG_CRITICAL("%p: needDownloadScan_get() failed: %d", this, rc);
            HANDLE_DB_FAILURE();
            break;
        }
        const std::string& d = scan.dir_path;
        // An empty path is the root and is valid. A path with a slash at either end is no proper
        // relative path, so its row is removed before a RelPath is made of it.
        if (!d.empty() && (d.front() == '/' || d.back() == '/')) {
            LOG_ERROR("%p: Dropping malformed scan row \"%s\"", this, d.c_str());
            localDb.needDownloadScan_remove(scan.row_id);
            continue;
        }
        RelPath folder(scan.dir_path);
        ServerPath serverPath = serverPathOf(folder);
        VcsGetDirResponse resp;
        uint64_t pageStart = 0;
        bool haveVersion = false;
        uint64_t recordedVersion = 0;
        // These flags carry how the listing ended to the code after the loop. `leave` ends the
        // scan and keeps the row; `failed` counts an error on the row and keeps it for later;
        // `rootRecreated` forgets the root's component id; `gone` treats the folder as empty;
        // `abandon` skips the deletions and the version update.
        bool leave = false, abandon = false, gone = false, rootRecreated = false, failed = false;
        do {
            rc = callWithRetries(false, [&](VPLHttp2& http) {
                return SyncConfig_VcsOps().read_folder_paged(session, http, dataset, serverPath.str(), scan.comp_id,
                                                             pageStart + 1, PAGE_SIZE, false, resp);
            });
            if (rc == SYNC_AGENT_ERR_STOPPING) {
                leave = true;
                break;
            }
            // An unusable page becomes an error before any of its entries are stored. Taken at
            // face value, a page that is too short would leave its missing files unstamped, and
            // they would be queued for deletion.
            if (rc == 0 && !listingPageUsable(serverPath, resp, pageStart + 1)) rc = SYNC_AGENT_ERR_FAIL;
            if (rc != 0) {
                if (isTransientError(rc)) {
                    LOG_WARN("%p: Transient error: vcs_read_folder(%s) failed: %d", this, serverPath.c_str(), rc);
                    failed = true;
                } else if (folder.isRoot() && (rc == FOLDER_GONE || rc == FOLDER_REPLACED)) {
                    // The root was deleted and made again in the cloud: its component id is
                    // stale. Nothing local is deleted; the next scan looks the id up anew.
                    LOG_WARN("%p: Sync config root \"%s\" answers %d; looking its compId up again", this,
                             serverPath.c_str(), rc);
                    rootRecreated = true;
                } else if (isFolderGoneError(rc)) {
                    LOG_WARN("%p: Problem reading vcs path(%d):\"%s\", will delete all entries within", this, rc,
                             serverPath.c_str());
                    gone = true;
                    // Clearing the response and recording version 0 lets the version comparison
                    // after the loop succeed, so that the deletions go ahead. Children stamped by
                    // earlier pages of the same listing are covered too, as the deletion limit for
                    // a gone folder is the highest possible version.
                    resp.clear();
                    haveVersion = true;
                    recordedVersion = 0;
                } else {
                    LOG_ERROR("%p: Unexpected error: vcs_read_folder(%s) failed: %d", this, serverPath.c_str(), rc);
                    failed = true;
                }
                break;
            }
            // The version of the first page is kept and compared with that of the last one. If the
            // folder went from version 8 to 9 between two pages, entries may have shifted across
            // the page border unseen. In that case nothing is deleted and the scanned version
            // keeps its old value, so the folder still counts as out of date.
            if (!haveVersion) {
                recordedVersion = resp.currentDirVersion;
                haveVersion = true;
            }
            bool stopped = false;
            if (!handleListedFiles(folder, resp, batch, stopped) || !handleListedDirs(folder, resp, batch)) {
                // A stop keeps the folder's row: it is listed again at the next start.
                (stopped ? leave : abandon) = true;
                break;
            }
            // Requests count entries from 1, `pageStart` from 0. With pages of 100, say, and 250
            // entries, the requests start at 1, 101 and 201; then `pageStart` is 300, no longer
            // below 250, and the loop ends. An empty folder takes one request.
            pageStart += PAGE_SIZE;
        } while (pageStart < resp.numOfFiles);
        if (leave) break;
        if (failed) {
            // Nothing of this folder is decided on a listing that could not be read; its
            // row waits for the next remote scan and the folders after it go on.
            setErrorNeedsRemoteScan();
            beginDbTransactions(batch);
            // The error count also takes the row out of this scan's turn, so the loop moves on to
            // other folders instead of getting the same row again. needDownloadScan_clearErrors
            // brings it back at the start of the next scan.
            rc = localDb.needDownloadScan_incErr(scan.row_id);
            commitDbTransactions(batch, 0, false);
            if (rc != 0) {
                LOG_CRITICAL("%p: needDownloadScan_incErr(%" PRIu64 ") failed: %d", this, scan.row_id, rc);
                HANDLE_DB_FAILURE();
                break;
            }
            continue;
        }
        if (rootRecreated) {
            beginDbTransactions(batch);
            // Empty parent and name address the root's own row, and the false flag removes its
            // component id. The scan row removed further down carried the stale id as well; the
            // next scan queues a new one.
            rc = localDb.syncHistoryTree_updateCompId("", "", false, 0, false, 0);
            if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
                LOG_CRITICAL("%p: syncHistoryTree_updateCompId(root) failed: %d", this, rc);
                HANDLE_DB_FAILURE();
            }
            commitDbTransactions(batch, 0, false);
            setErrorNeedsRemoteScan();
        } else if (!abandon && resp.currentDirVersion == recordedVersion) {
            // A gone folder lists nothing: every child it had is decided deleted.
            decideDeletions(folder, gone ? UINT64_MAX : resp.currentDirVersion, batch);
            bool storeVersion = true;
            // A missing scanned version marks the folder's first scan, so this row has to be read
            // before the version is stored below. A folder that is gone in the cloud skips the
            // cleanup, which would otherwise create it again locally.
            SCRow_syncHistoryTree self;
            rc = historyTreeGetByRelPath(folder, self);
            if (rc != 0) {
                LOG_ERROR("%p: syncHistoryTree_getEntry(%s) failed: %d", this, folder.c_str(), rc);
                HANDLE_DB_FAILURE();
            } else if (!self.version_scanned_exists && allowLocalFSUpdate() && !gone) {
                storeVersion = firstScanCleanup(folder);
            }
            if (storeVersion && rc == 0) {
                std::string parent, name;
                splitRelPath(folder, parent, name);
                beginDbTransactions(batch);
                // Stored after the folder's changes are queued, because this version is what keeps
                // later scans from listing the folder again. Written first, an interruption
                // between the two would lose the changes for good.
                rc = localDb.syncHistoryTree_updateVersionScanned(parent, name, true, resp.currentDirVersion);
                if (rc != 0) {
                    LOG_CRITICAL("%p: syncHistoryTree_updateVersionScanned(%s) failed: %d", this, folder.c_str(), rc);
                    HANDLE_DB_FAILURE();
                }
                commitDbTransactions(batch, 0, false);
            }
        }
        // The row goes last, behind the decisions made for the folder. An interruption before this
        // point costs a second listing, not a missed change.
        beginDbTransactions(batch);
        rc = localDb.needDownloadScan_remove(scan.row_id);
        commitDbTransactions(batch, 0, false);
        if (rc != 0) {
            LOG_CRITICAL("%p: needDownloadScan_remove(%" PRIu64 ") failed: %d", this, scan.row_id, rc);
            HANDLE_DB_FAILURE();
            break;
        }
    }
    int rc = commitDbTransactions(batch, 0, true);
    if (rc != 0) LOG_ERROR("commitDbTransactions:%d", rc);
}

// ---------------------------------------------------------------------------------------
// Change-log passes

int SyncConfigOneWayDownImpl::getNextDownloadChangeLog(DownloadChangeLogErrorMode mode, uint64_t afterRowId,
                                                       uint64_t maxRowId, SCRow_downloadChangeLog& out) {
    // The normal pass ignores `maxRowId` and runs to the end of the log. The two error passes stay
    // within the bound that ApplyDownloadChangeLog read when the pass began.
    switch (mode) {
    case DOWNLOAD_CHANGE_LOG_NORMAL:
        return localDb.downloadChangeLog_getAfterRowId(afterRowId, out);
    case DOWNLOAD_CHANGE_LOG_DOWNLOAD_ERRORS:
        return localDb.downloadChangeLog_getErrDownloadAfterRowId(afterRowId, maxRowId, out);
    case DOWNLOAD_CHANGE_LOG_COPYBACK_ERRORS:
        return localDb.downloadChangeLog_getErrCopybackAfterRowId(afterRowId, maxRowId, out);
    }
    FAILED_ASSERT("Unknown enum:%d", mode);
}

bool SyncConfigOneWayDownImpl::hasNextTaskAfterRowId(DownloadChangeLogErrorMode mode, uint64_t afterRowId,
                                                     uint64_t maxRowId) {
    // True only if the next row is a download, the one kind of row that needs a pool thread. For a
    // delete or the end of the log it answers false, and the caller then waits for running tasks
    // instead of for a free thread. A database error also counts as no next task here.
    SCRow_downloadChangeLog row;
    return getNextDownloadChangeLog(mode, afterRowId, maxRowId, row) == 0 &&
           row.download_action == DOWNLOAD_ACTION_GET;
}

void SyncConfigOneWayDownImpl::waitForTask() {
    // Call this without `mutex`: a task needs the mutex to publish its result, and a worker that
    // sleeps with it held would keep the very result it waits for from arriving.
    int rc = VPLSem_Wait(&task_sem);
    if (rc != 0) LOG_ERROR("%p: VPLSem_Wait:%d", this, rc);
}

// Takes results off the list and records them, releasing `mutex` around each so that other tasks
// can publish meanwhile. A result has left the list by then and belongs to the worker alone, which
// deletes it here. In the main loop the first result that asks for an end stops the processing,
// and the rest stay listed. With `endPhase` set the list is emptied regardless, so that those
// leftovers are recorded and freed too.
bool SyncConfigOneWayDownImpl::processResults(std::list<DownloadFileResult*>& results, SyncDbBatch& batch,
                                              bool endPhase) {
    // Called with `mutex` held; each result is handled without it.
    bool end = false;
    while (!results.empty()) {
        DownloadFileResult* r = results.back();
        results.pop_back();
        VPLMutex_Unlock(&mutex);
        bool endNow = false;
        handleDlTaskResult(*r, batch, endNow);
        if (endPhase)
            LOG_INFO("%p: Processed result(%p), rowId:%" PRIu64 ", endNow:%d", this, r, r->row.row_id, endNow);
        else
            LOG_INFO("%p: Processed result(%p), rowId:%" PRIu64, this, r, r->row.row_id);
        VPLMutex_Lock(&mutex);
        LOG_DEBUG("%p: result(%p): Delete DownloadFileResult", this, r);
        bool stop = r->endNow || endNow;
        delete r;
        if (stop && !endPhase) {
            end = true;
            break;
        }
    }
    return end;
}

// Takes the rows of one mode in the order of their ids, hands downloads to the pool and carries
// out deletes itself. `lastRowId` moves past a row once it is dispatched or settled, so a row that
// fails is not taken again in the same pass. Whichever way the main loop ends, the pass returns
// only after its tasks have finished and their results have been handled.
void SyncConfigOneWayDownImpl::ApplyDownloadChangeLog(DownloadChangeLogErrorMode mode) {
    // If the caller still held `mutex`, the unlocks below would give back just one level of the
    // lock. Tasks could then not publish, and the waits for them would not end.
    ASSERT(!VPLMutex_LockedSelf(&mutex));
    // The previous pass waited for all its downloads: none is in flight now.
    if (allowLocalFSUpdate()) removeStaleTempFiles();
    uint64_t bound = 0;
    if (mode != DOWNLOAD_CHANGE_LOG_NORMAL) {
        // An error pass goes no further than the highest row id at its start, which gives it a
        // fixed end.
        int rc = localDb.downloadChangeLog_getMaxRowId(bound);
        if (rc != 0) {
            LOG_CRITICAL("%p: Should never happen:downloadChangeLog_getMaxRowId,%d", this, rc);
            HANDLE_DB_FAILURE();
            return;
        }
    }
    uint64_t lastRowId = 0;
    std::list<DownloadFileTask*> enqueued;
    std::list<DownloadFileResult*> results;
    SyncDbBatch batch;
    while (true) {
        SCRow_downloadChangeLog row;
        int rc = getNextDownloadChangeLog(mode, lastRowId, bound, row);
        if (rc == SYNC_AGENT_DB_NO_ROW) break;
        if (rc != 0) {
            LOG_CRITICAL("%p: downloadChangeLog_get() failed: %d", this, rc);
            HANDLE_DB_FAILURE();
            break;
        }
        bool endNow = false;
        if (!isValidDirEntry(row.name) ||
            (!row.parent_path.empty() && (row.parent_path.front() == '/' || row.parent_path.back() == '/'))) {
            // Only a database written by an older engine holds such a row.
            LOG_ERROR("%p: Bad entry in download change log: \"%s\", \"%s\"; dropped", this, row.parent_path.c_str(),
                      row.name.c_str());
            beginDbTransactions(batch);
            // With neither failure flag set, the call simply removes the row from the log.
            handleChangeLogResult(false, false, row, batch, endNow);
            lastRowId = row.row_id;
            if (endNow) break;
            continue;
        }
        if (checkForPauseStop() == 1) break;
        RelPath rel = getRelPath(row);
        SCRow_syncHistoryTree hist;
        rc = historyTreeGetByRelPath(rel, hist);
        if (rc != 0) {
            if (rc == SYNC_AGENT_DB_NO_ROW) {
                LOG_CRITICAL("%p: syncHistoryTree_getEntry(%s) missing: %d", this, rel.c_str(), rc);
            } else {
                LOG_CRITICAL("%p: syncHistoryTree_getEntry(%s) failed: %d", this, rel.c_str(), rc);
                HANDLE_DB_FAILURE();
            }
            // A finished download is written into an existing history row, and a delete takes its
            // details from there. Without a readable history row the change cannot be carried out,
            // so it is taken out of the log.
            beginDbTransactions(batch);
            handleChangeLogResult(false, false, row, batch, endNow);
            lastRowId = row.row_id;
            if (endNow) break;
            continue;
        }
        uint64_t knownSize = 0;
        if (row.download_action == DOWNLOAD_ACTION_GET && allowLocalFSUpdate() && row.is_on_qxs &&
            !listedSize(row.comp_id, row.revision, knownSize)) {
            // Queued by an earlier run: the listing tells the revision's size, and whether
            // the revision is still the one listed.
            VcsFile listed;
            std::string parentPath, name;
            splitRelPath(rel, parentPath, name);
            rc = findListedFile(RelPath(parentPath), name, listed);
            if (rc == SYNC_AGENT_ERR_STOPPING) break;
            bool failedListing = rc != 0 && rc != SYNC_AGENT_DB_NO_ROW;
            if (failedListing || rc == SYNC_AGENT_DB_NO_ROW || listed.compId != row.comp_id ||
                listed.latestRevision.revision != row.revision) {
                // The two cases part here. If the listing failed, nothing is known about the
                // revision, so the row counts a download error and stays for a retry. If the
                // listing worked but shows another revision or no such file, the row is outdated:
                // its fetched bytes and the row itself go, and a new remote scan finds the current
                // state.
                if (failedListing) {
                    LOG_WARN("%p: Listing for %s failed: %d", this, rel.c_str(), rc);
                } else {
                    LOG_INFO("%p: %s compId(%" PRIu64 "),rev(%" PRIu64 ") is no longer listed; a remote scan decides",
                             this, rel.c_str(), row.comp_id, row.revision);
                    VPLFile_Delete(tempDownloadPath(row.comp_id, row.revision).c_str());
                    setErrorNeedsRemoteScan();
                }
                beginDbTransactions(batch);
                handleChangeLogResult(failedListing, false, row, batch, endNow);
                lastRowId = row.row_id;
                if (endNow) break;
                continue;
            }
        }
        if (row.download_action == DOWNLOAD_ACTION_GET) {
            auto* task = new DownloadFileTask;
            task->row = row;
            task->owner = this;
            task->errMode = mode;
            task->archiveAccess = access_info.archiveAccess;
            task->enqueuedTasks = &enqueued;
            task->results = &results;
            // Pool threads change both lists as well, so they are touched with `mutex` held. The
            // task is listed before it is handed out, because publish takes it off the list and
            // deletes it. Listed afterwards, a quick task would remain in `enqueued` and the final
            // wait would not end.
            VPLMutex_Lock(&mutex);
            enqueued.push_back(task);
            bool dispatched = true;
            if (thread_pool && allowLocalFSUpdate()) {
                uint64_t info = reinterpret_cast<uintptr_t>(this);
                rc = dedicated_thread
                         ? thread_pool->AddTaskDedicatedThread(&task_sem, PerformDownloadTask, task, info)
                         : thread_pool->AddTask(PerformDownloadTask, task, info);
                if (rc != 0) {
                    // The pool did not take the task, so it is still owned here and is deleted.
                    // `lastRowId` stays where it was, so the same row comes up again in the next
                    // round, after a wait for a free thread. If the pool is shutting down the pass
                    // ends instead, and the row stays in the log.
                    enqueued.remove(task);
                    delete task;
                    dispatched = false;
                    if (rc == SYNC_AGENT_ERR_POOL_SHUTDOWN) {
                        VPLMutex_Unlock(&mutex);
                        break;
                    }
                }
            } else {
                // Run here, without the mutex, so that a close can still cancel it.
                VPLMutex_Unlock(&mutex);
                // On return the task has published its result and been deleted; the log line below
                // prints its address and must not look inside it. The result is already in
                // `results`, so this round handles it without waiting.
                PerformDownloadTask(task);
                VPLMutex_Lock(&mutex);
            }
            if (dispatched) {
                lastRowId = row.row_id;
                LOG_INFO("%p: task(%p): Created task downloadEntryRow(%" PRIu64 ")", this, task, row.row_id);
            }
            VPLMutex_Unlock(&mutex);
        } else if (row.download_action == DOWNLOAD_ACTION_DELETE) {
            if (hist.is_dir != row.is_dir || hist.comp_id != row.comp_id || hist.revision != row.revision ||
                hist.local_mtime != row.client_reported_mtime)
                LOG_WARN("%p: Changelog no longer matches syncHistory: is_dir(%d,%d), comp_id(%" PRIu64 ",%" PRIu64
                         "), revision(%" PRIu64 ",%" PRIu64 "), mtime(%" PRIu64 ",%" PRIu64 ")",
                         this, row.is_dir, hist.is_dir, row.comp_id, hist.comp_id, row.revision, hist.revision,
                         row.client_reported_mtime, hist.local_mtime);
            beginDbTransactions(batch);
            // The delete goes by the history row as it is now, not by the values saved in the
            // change row. A mismatch is therefore logged above but does not change what is
            // removed.
            if (hist.is_dir)
                deleteLocalDir(hist);
            else
                deleteLocalEntry(hist);
            handleChangeLogResult(false, false, row, batch, endNow);
            lastRowId = row.row_id;
            if (endNow) {
                LOG_ERROR("%p: Handle result end function", this);
                break;
            }
        } else {
            FAILED_ASSERT("Unexpected: %d", (int)row.download_action);
        }
        // Wait for a free thread, or for outstanding downloads before anything else.
        VPLMutex_Lock(&mutex);
        // The worker sleeps as long as there is no result to handle and one of two things holds:
        // the next row is a download but no thread is free, or the next row is no download and
        // tasks are still running. One published result ends the wait. Both answers are worked out
        // again after waking, since a finished task changes them.
        bool shuttingDown = false;
        bool hasNext = hasNextTaskAfterRowId(mode, lastRowId, bound);
        bool hasFree = hasFreeThread(shuttingDown);
        while (results.empty() && !shuttingDown &&
               ((hasNext && thread_pool && !hasFree) || (!hasNext && !enqueued.empty()))) {
            LOG_DEBUG("%p: About to wait: res:%lu, shut:%d, ptr:%p, has:%d, free:%d, task:%lu, threadNotifier:%p",
                      this, (unsigned long)results.size(), shuttingDown, (void*)thread_pool, hasNext, hasFree,
                      (unsigned long)enqueued.size(), (void*)&task_sem);
            VPLMutex_Unlock(&mutex);
            waitForTask();
            LOG_DEBUG("%p: Done waiting", this);
            VPLMutex_Lock(&mutex);
            hasNext = hasNextTaskAfterRowId(mode, lastRowId, bound);
            hasFree = hasFreeThread(shuttingDown);
        }
        bool end = processResults(results, batch, false);
        if (!end && !allowed_to_run && enqueued.empty() && checkForPauseStop() == 1) end = true;
        VPLMutex_Unlock(&mutex);
        if (end) break;
    }
    VPLMutex_Lock(&mutex);
    // Tasks hold pointers to `enqueued` and `results`, which live on this function's stack. The
    // function must not return before the last task has published, or a pool thread would write to
    // memory that is gone. This holds after a stop or a database failure too.
    while (!enqueued.empty() || !results.empty()) {
        if (results.empty()) {
            LOG_INFO("%p: Waiting for phase (%lu tasks need completion, %lu to process)", this,
                     (unsigned long)enqueued.size(), (unsigned long)results.size());
            VPLMutex_Unlock(&mutex);
            waitForTask();
            VPLMutex_Lock(&mutex);
            continue;
        }
        processResults(results, batch, true);
    }
    VPLMutex_Unlock(&mutex);
    // The forced commit writes what the batch still holds; without it the last changes of the pass
    // would stay in an open transaction.
    int rc = commitDbTransactions(batch, 0, true);
    if (rc != 0) LOG_ERROR("commitDbTransactions:%d", rc);
}

// ---------------------------------------------------------------------------------------
// Download task

void SyncConfigOneWayDownImpl::PerformDownloadTask(void* arg) {
    auto* task = static_cast<DownloadFileTask*>(arg);
    // The result is created up front and published whatever becomes of the download, because the
    // worker waits until the task has left `enqueued`. Ownership passes to the worker, which
    // deletes it in processResults.
    auto* result = new DownloadFileResult;
    LOG_DEBUG("%p: task(%p): Created DownloadFileResult:%p", task->owner, task, result);
    task->owner->performDownload(*task, *result);
    task->owner->publish(task, result);
}

// Lists the result and takes the task off under one lock. If the worker could look between the two
// steps and find both lists empty, it would end the pass and the result would have nowhere to go.
// The row is copied from the task first, because performDownload may have changed its
// download_succeeded. The task is deleted here and must not be used afterwards.
void SyncConfigOneWayDownImpl::publish(DownloadFileTask* task, DownloadFileResult* result) {
    result->row = task->row;
    LOG_INFO("%p: task(%p) --> result(%p)", this, task, result);
    MutexAutoLock lock(&mutex);
    task->results->push_back(result);
    task->enqueuedTasks->remove(task);
    delete task;
}

// Works in two stages: fetch the bytes into a temporary file, then place that file under its final
// name. The result's flags tell the worker which stage succeeded or failed, so that a failed
// placing can be retried without another download. `endNow` means stopped, and the row is kept. A
// return with no failure flag and no `endNow` lets the worker drop the row, which is used where
// another try would not help.
void SyncConfigOneWayDownImpl::performDownload(DownloadFileTask& task, DownloadFileResult& result) {
    SCRow_downloadChangeLog& row = task.row;
    RelPath rel = getRelPath(row);
    std::string tmp = tempDownloadPath(row.comp_id, row.revision);
    if (!allowLocalFSUpdate()) {
        // The pure virtual variant reports success at once, with the time the cloud gave. The
        // worker then records revision and time in the history as for a real download, which is
        // what makes lookups by path work in this mode.
        result.copybackDone = true;
        result.actualMtime = result.requestedMtime = row.client_reported_mtime;
        return;
    }
    if (row.download_succeeded) {
        // The fetched file waits in .sync_temp; if it is gone (placed already, or lost),
        // fetch again rather than fail every copy-back.
        VPLFS_stat_t st;
        if (VPLFS_Stat(tmp.c_str(), &st) != 0 || st.type != VPLFS_TYPE_FILE) row.download_succeeded = false;
    }
    if (!row.download_succeeded) {
        ServerPath sp = serverPathOf(rel);
        LOG_INFO("%p: task(%p->%p): ACTION DOWN download begin:%s compId(%" PRIu64 "),rev(%" PRIu64 "),mtime(%" PRIu64
                 "),server_dir(%s)",
                 this, &task, &result, rel.c_str(), row.comp_id, row.revision, row.client_reported_mtime,
                 server_dir.c_str());
        bool archiveAvailable;
        {
            // The flag can change from another thread at any moment, so it is copied once under
            // the lock and that value holds for this whole attempt.
            MutexAutoLock lock(&mutex);
            archiveAvailable = archive_storage_device_available;
        }
        if (task.archiveAccess && archiveAvailable) {
            LOG_INFO("%p:ACTION DOWN Archive Storage Attempt(%s)", this, rel.c_str());
            int rc = 0;
            for (int retry = 0; retry < 3; retry++) {
                int err = 0;
                VCSArchiveOperation* op = task.archiveAccess->createOperation(&err);
                if (!op) {
                    LOG_WARN("archive createOperation(%" PRIu64 ",%" PRIu64 ",%s): %d. Continuing.", row.comp_id,
                             row.revision, sp.c_str(), err);
                    rc = err;
                } else {
                    // Registered so that a close can cancel a transfer in progress. It must be
                    // unregistered before destroyOperation, or a cancel could reach an operation
                    // that no longer exists.
                    registerForAsyncCancel(op);
                    rc = op->GetFile(row.comp_id, row.revision, sp.str(), tmp);
                    unregisterForAsyncCancel(op);
                    task.archiveAccess->destroyOperation(op);
                }
                if (!isTransientError(rc)) break;
                LOG_WARN("%p: task(%p): Transient Error:%d RetryIndex:%d", this, &task, rc, retry);
                // The wait lies between attempts only: after the first and second failure, not
                // after the third. A stop during it leaves the row in the log.
                if (retry < 2 && attemptWait(true) == 1) {
                    result.endNow = true;
                    return;
                }
            }
            if (rc == 0) {
                LOG_INFO("%p: vcsArchive GetFile OK (%" PRIu64 ",%" PRIu64 ",%s)", this, row.comp_id, row.revision,
                         sp.c_str());
                result.downloadDone = true;
                row.download_succeeded = true;
            } else if (isTransientError(rc) || rc == -14181) {
                LOG_ERROR("%p: vcsArchiveOperation(%" PRIu64 ",%" PRIu64 ",%s):%d", this, row.comp_id, row.revision,
                          sp.c_str(), rc);
                result.downloadFailed = true;
            } else if (!row.is_on_qxs) {
                LOG_ERROR("%p: PermanentError! Dropping vcsArchiveOperation(%" PRIu64 ",%" PRIu64 ",%s):%d", this,
                          row.comp_id, row.revision, sp.c_str(), rc);
                // No flag is set, so the worker drops the row: the error is not a passing one and
                // the storage service does not hold this content either.
                return;
            }
        }
        if (!row.download_succeeded && row.is_on_qxs) {
            // A failed try at the archive device does not count if the storage service holds the
            // file as well. The flag is taken back and this second source decides the outcome.
            result.downloadFailed = false;
            LOG_INFO("%p:ACTION DOWN QXS Download Attempt(%s)", this, rel.c_str());
            VcsAccessInfo access;
            // Fetching takes two steps: this call obtains the access details for the exact
            // component id and revision, and the loop below uses them to get the bytes.
            int rc = callWithRetries(true, [&](VPLHttp2& http) {
                return SyncConfig_VcsOps().access_info_for_file_get(session, http, dataset, sp.str(), row.comp_id,
                                                                    row.revision, false, access);
            });
            if (rc == SYNC_AGENT_ERR_STOPPING) {
                result.endNow = true;
                return;
            }
            if (rc == FILE_GONE || rc == REVISION_GONE) {
                // The file or this revision was removed after it was listed. No flag is set, so
                // the row is dropped.
                LOG_WARN("%p: task(%p): Attempt to download %s,%" PRIu64 ",%" PRIu64 " but disappeared:%d. Skipping.",
                         this, &task, sp.c_str(), row.comp_id, row.revision, rc);
                return;
            }
            if (rc != 0 && isTransientError(rc)) {
                LOG_WARN("%p: task(%p): vcs_access_info_for_file_get(%s, %" PRIu64 ", %" PRIu64 ") returned %d", this,
                         &task, sp.c_str(), row.comp_id, row.revision, rc);
                result.downloadFailed = true;
                return;
            }
            if (rc != 0) {
                // The row is dropped here as well, but the error does not tell what became of the
                // file, so a remote scan is asked for to decide anew.
                setErrorNeedsRemoteScan();
                LOG_ERROR("%p: task(%p): vcs_access_info_for_file_get(%s, %" PRIu64 ", %" PRIu64 ") returned %d", this,
                          &task, sp.c_str(), row.comp_id, row.revision, rc);
                return;
            }
            // Written out instead of using callWithRetries, which gives up at once on an error
            // that is not transient. Here a failure of any kind gets up to three attempts, each
            // with a new request object.
            for (int retry = 0; retry < 3; retry++) {
                VPLHttp2 http;
                if (setHttpHandleAndCheckForStop(http)) {
                    result.endNow = true;
                    return;
                }
                rc = SyncConfig_VcsOps().s3_getFileHelper(access, http, nullptr, nullptr, tmp, false);
                // Needed after success and failure alike: the request is registered by address for
                // cancellation and must be taken off the list before `http` goes out of scope.
                if (clearHttpHandleAndCheckForStopWithinTask(http)) {
                    result.endNow = true;
                    return;
                }
                if (rc == 0) break;
                LOG_WARN("%p: task(%p): Transient Error:%d RetryIndex:%d", this, &task, rc, retry);
                if (retry < 2 && attemptWait(true) == 1) {
                    result.endNow = true;
                    return;
                }
            }
            if (rc == 0) {
                result.downloadDone = true;
                row.download_succeeded = true;
            } else {
                LOG_WARN("%p: vcs_s3_getFileHelper(%s, %" PRIu64 ", %" PRIu64 ")->\"%s\" returned %d", this, sp.c_str(),
                         row.comp_id, row.revision, tmp.c_str(), rc);
                result.downloadFailed = true;
            }
        }
        if (result.downloadFailed) return;
    }
    std::string parentPath, name;
    splitRelPath(rel, parentPath, name);
    // The worker learnt the listed size before it handed out the task. Content the
    // storage service does not hold (an archive device's) has no listed size to meet.
    uint64_t expectedSize = 0;
    if (row.is_on_qxs && !listedSize(row.comp_id, row.revision, expectedSize)) {
        LOG_ERROR("%p: task(%p): no listed size for %s compId(%" PRIu64 "),rev(%" PRIu64 "); not placed", this, &task,
                  rel.c_str(), row.comp_id, row.revision);
        result.downloadDone = false;
        result.downloadFailed = true;
        return;
    }
    {
        VPLFS_stat_t got;
        int rc = VPLFS_Stat(tmp.c_str(), &got);
        // A body of 1000 bytes for a listed size of 4096 is refused here. The check also catches
        // content that only an archive device holds while that device is not available: neither
        // source was tried, so normally no file is found, and the download counts as failed and is
        // tried again later.
        if (rc != 0 || got.type != VPLFS_TYPE_FILE || (row.is_on_qxs && got.size != expectedSize)) {
            // Not the listed revision's bytes: never placed; fetched again later.
            LOG_WARN("%p: task(%p): body of %s compId(%" PRIu64 "),rev(%" PRIu64 ") has %" PRIu64 " bytes, listed %" PRIu64
                     " (stat %d); not placed",
                     this, &task, rel.c_str(), row.comp_id, row.revision, rc == 0 ? (uint64_t)got.size : 0,
                     expectedSize, rc);
            VPLFile_Delete(tmp.c_str());
            row.download_succeeded = false;
            // Taken back so that the worker does not record a successful download for a body that
            // was refused. With the temporary file deleted as well, the next attempt fetches again
            // instead of placing the same bytes.
            result.downloadDone = false;
            result.downloadFailed = true;
            return;
        }
    }
    if (!staysBelowRoot(RelPath(parentPath), false)) {
        // Counted against placing, not fetching: the temporary file stays, and a retry can use it
        // without another download.
        result.copybackFailed = true;
        return;
    }
    // Copy-back: place the fetched file.
    if (task.errMode == DOWNLOAD_CHANGE_LOG_COPYBACK_ERRORS)
        LOG_INFO("%p: task(%p->%p): ACTION DOWN copyback begin:%s compId(%" PRIu64 "),rev(%" PRIu64 "),mtime(%" PRIu64
                 ")",
                 this, &task, &result, rel.c_str(), row.comp_id, row.revision, row.client_reported_mtime);
    AbsPath dest = absPathOf(rel);
    AbsPath parentAbs = absPathOf(RelPath(parentPath));
    VPLFS_stat_t st;
    int rc = VPLFS_Stat(parentAbs.c_str(), &st);
    bool makeParents = false;
    if (rc == 0 && st.type != VPLFS_TYPE_DIR) {
        // A file stands where the parent folder has to be. The cloud's state wins in this mode, so
        // the file is removed and the folder is created in its place.
        rc = Util_rmFileOpenHandleSafe(parentAbs.str(), tempDeleteDir());
        if (rc != 0)
            LOG_WARN("%p: task(%p): Util_rmFileOpenHandleSafe(%s,%s):%d", this, &task, parentAbs.c_str(),
                     tempDeleteDir().c_str(), rc);
        makeParents = true;
    } else if (rc != 0) {
        if (rc != VPL_ERR_NOENT) LOG_ERROR("%p: task(%p): VPLFS_Stat(%s):%d", this, &task, parentAbs.c_str(), rc);
        makeParents = true;
    }
    if (makeParents) {
        rc = Util_CreatePathEx(dest.c_str(), false, false);
        if (rc != 0) {
            LOG_ERROR("%p: task(%p): Util_CreateParentDir(%s) failed: %d", this, &task, dest.c_str(), rc);
            if (rc == VPL_ERR_NAMETOOLONG) {
                dropUnwritableName(tmp, rel);
                return;
            }
            result.copybackFailed = true;
            return;
        }
    }
    // The file gets the reported time, but no later than MTIME_MARGIN behind now. With now at
    // 100000000 and a margin of 2000000 the limit is 98000000: a reported 99500000 or 0 becomes
    // 98000000, while 40000000 stays. A local edit made right after the placing then shows as a
    // new time, even where file times are whole seconds.
    VPLTime_t now = VPLTime_GetWallClockTime();
    VPLTime_t latest = now > MTIME_MARGIN ? now - MTIME_MARGIN : 0;
    VPLTime_t mtime = row.client_reported_mtime;
    if (mtime == 0 || mtime > latest) mtime = latest;
    rc = VPLFile_SetTime(tmp.c_str(), mtime);
    if (rc != 0) {
        LOG_ERROR("%p: task(%p): VPLFile_SetTime(%s) failed: %d", this, &task, tmp.c_str(), rc);
        result.copybackFailed = true;
        return;
    }
    result.requestedMtime = mtime;
    // The time is read back because the file system may store it more coarsely than it was set:
    // 40000500 becomes 40000000 with whole seconds. The history must hold the value a later stat
    // returns, or an unchanged file would look edited.
    rc = VPLFS_Stat(tmp.c_str(), &st);
    if (rc != 0) {
        LOG_ERROR("%p: task(%p): VPLFile_Stat(%s) failed:%d", this, &task, tmp.c_str(), rc);
        result.copybackFailed = true;
        return;
    }
    result.actualMtime = st.vpl_mtime;
    result.fileSize = st.size;
    LOG_INFO("%p: task(%p), TimeStat(%s):%" PRIu64 ", TimeSet:%" PRIu64 ", TimeGet:%" PRIu64 ", Size:%" PRIu64, this,
             &task, tmp.c_str(), (uint64_t)st.vpl_mtime, (uint64_t)mtime, (uint64_t)st.vpl_mtime, st.size);
    // The rename comes last, after size and time are settled, so the file appears under its final
    // name complete and with its recorded time. If it fails, the temporary file remains for
    // another try at placing it.
    rc = VPLFile_Rename(tmp.c_str(), dest.c_str());
    if (rc != 0) {
        LOG_ERROR("%p: task(%p): VPLFile_Rename(%s, %s) failed: %d", this, &task, tmp.c_str(), dest.c_str(), rc);
        if (rc == VPL_ERR_NAMETOOLONG) {
            dropUnwritableName(tmp, rel);
            return;
        }
        result.copybackFailed = true;
        return;
    }
    result.copybackDone = true;
}

// ---------------------------------------------------------------------------------------
// Results

void SyncConfigOneWayDownImpl::handleDlTaskResult(DownloadFileResult& result, SyncDbBatch& batch, bool& endNow) {
    // Runs on the worker without `mutex` and writes in a fixed order: the successful fetch, then
    // the history, and the log row last. If the process ends in between, the log row is still
    // there and the change is carried out again.
    const SCRow_downloadChangeLog& row = result.row;
    if (result.endNow) {
        // The configuration is closing: the entry stays in the log and runs at the next
        // start.
        LOG_INFO("%p: Download of (%s,%s) stopped; kept for the next start", this, row.parent_path.c_str(),
                 row.name.c_str());
        return;
    }
    if (result.downloadDone) {
        beginDbTransactions(batch);
        // Recorded apart from the placing. If the copy-back fails, the next attempt sees that the
        // bytes were fetched and goes straight to placing them, provided the temporary file still
        // exists.
        int rc = localDb.downloadChangeLog_setDownloadSuccess(row.row_id);
        commitDbTransactions(batch, 0, false);
        if (rc != 0) {
            LOG_CRITICAL("%p: downloadChangeLog_setDownloadSuccess:%d", this, rc);
            HANDLE_DB_FAILURE();
            endNow = true;
            return;
        }
    }
    if (result.copybackDone) {
        RelPath rel = getRelPath(row);
        beginDbTransactions(batch);
        // Only now does the history take on the new revision, together with the time actually read
        // from the file. From here on a listing of the same component id and revision counts as
        // synced. The file's size is passed to the commit call as part of the batch's pending
        // bytes.
        int rc = localDb.syncHistoryTree_updateEntryInfo(row.parent_path, row.name, true, result.actualMtime, true,
                                                         row.comp_id, true, row.revision);
        commitDbTransactions(batch, result.fileSize, false);
        if (rc != 0) {
            LOG_CRITICAL("%p: syncHistoryTree_updateEntryInfo(%s) failed: %d", this, rel.c_str(), rc);
            HANDLE_DB_FAILURE();
            endNow = true;
            return;
        }
        postFileEvent(false, rel);
        LOG_INFO("%p: ACTION DOWN %s done:%s -> %s,mtime(requested:%" PRIu64 ", actual:%" PRIu64 ")", this,
                 allowLocalFSUpdate() ? "download" : "(virtual)", rel.c_str(), absPathOf(rel).c_str(),
                 result.requestedMtime, result.actualMtime);
    }
    bool end = false;
    handleChangeLogResult(result.downloadFailed, result.copybackFailed, row, batch, end);
    endNow = endNow || end;
}

// Settles one log row. A failed download or placing raises the matching error count and sets the
// retry time; a success, or a row that has failed too often, is removed. A download failure takes
// precedence if both flags are set. The count is compared before it is raised: were MAX_ERR_COUNT
// 3, failures that find 0, 1, 2 or 3 would be counted, and the fifth, which finds 4, would remove
// the row.
void SyncConfigOneWayDownImpl::handleChangeLogResult(bool downloadFailed, bool copybackFailed,
                                                     const SCRow_downloadChangeLog& row, SyncDbBatch& batch,
                                                     bool& endNow) {
    int rc;
    const char* what;
    beginDbTransactions(batch);
    if (downloadFailed && row.download_err_count <= MAX_ERR_COUNT) {
        what = "downloadChangeLog_incErrDownload";
        rc = localDb.downloadChangeLog_incErrDownload(row.row_id);
        MutexAutoLock lock(&mutex);
        setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
    } else if (!downloadFailed && copybackFailed && row.copyback_err_count <= MAX_ERR_COUNT) {
        what = "downloadChangeLog_incErrCopyback";
        rc = localDb.downloadChangeLog_incErrCopyback(row.row_id);
        MutexAutoLock lock(&mutex);
        setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
    } else {
        if (downloadFailed || copybackFailed)
            LOG_ERROR("%p: Abandoning error:%s,%s,%" PRIu64 ",%" PRIu64 " -- Attempted %" PRIu64 " times", this,
                      row.parent_path.c_str(), row.name.c_str(), row.comp_id, row.revision,
                      downloadFailed ? row.download_err_count : row.copyback_err_count);
        what = "downloadChangeLog_remove";
        // Giving up removes the log row but leaves the history without the new revision, so a
        // later listing of the folder can queue the file again with fresh counts.
        rc = localDb.downloadChangeLog_remove(row.row_id);
    }
    commitDbTransactions(batch, 0, false);
    if (rc == SYNC_AGENT_DB_NO_ROW) {
        LOG_WARN("%p: already removed, %s(%" PRIu64 "). Continuing.", this, what, row.row_id);
    } else if (rc != 0) {
        LOG_CRITICAL("%p: %s(%" PRIu64 ") failed: %d", this, what, row.row_id, rc);
        HANDLE_DB_FAILURE();
        endNow = true;
    }
}

// ---------------------------------------------------------------------------------------
// Local deletes

int SyncConfigOneWayDownImpl::deleteLocalEntry(const SCRow_syncHistoryTree& row) {
    // The component id is a precondition, which deleteLocalDir meets by setting the flag for
    // folders and by not calling this for files without one. A non-zero return means the entry
    // could not be removed and its history row may still exist, so the caller must not go on to
    // remove the folders above it.
    if (!row.comp_id_exists) FAILED_ASSERT("toDelete.comp_id_exists");
    RelPath rel = getRelPath(row);
    AbsPath abs = absPathOf(rel);
    bool deletedFile = false;
    if (allowLocalFSUpdate()) {
        VPLFS_stat_t st;
        int rc = VPLFS_Stat(abs.c_str(), &st);
        // A path that does not exist is no error: the wanted state is reached already, and just
        // the history row is left to remove.
        if (rc != 0 && rc != VPL_ERR_NOENT) {
            LOG_ERROR("%p: VPLFS_Stat:%d, %s, type:%d", this, rc, abs.c_str(), row.is_dir);
            return rc;
        }
        if (rc == 0) {
            // What stands on disk decides, not the kind in the history. A folder found where a
            // file was recorded is removed with its contents.
            if (st.type == VPLFS_TYPE_DIR) {
                LOG_INFO("%p: ACTION DOWN Delete dir %s", this, abs.c_str());
                rc = Util_rmRecursive(abs.str(), tempDeleteDir());
                if (rc != 0) {
                    LOG_ERROR("%p: Util_rmRecursive (%s,%s):%d", this, abs.c_str(), tempDeleteDir().c_str(), rc);
                    return rc;
                }
            } else if (st.type == VPLFS_TYPE_FILE) {
                if (!row.revision_exists || !row.local_mtime_exists)
                    LOG_INFO("%p: Pre-existing file found -- never downloaded:(%s) compId(%" PRIu64 "),mtime(%d,%" PRIu64
                             "),rev(%d,%" PRIu64 ")",
                             this, abs.c_str(), row.comp_id, row.local_mtime_exists, row.local_mtime,
                             row.revision_exists, row.revision);
                LOG_INFO("%p: ACTION DOWN Delete File %s mtime(%" PRIu64 ",%" PRIu64 "),compId(%" PRIu64 "),rev(%" PRIu64
                         ")",
                         this, abs.c_str(), row.local_mtime, (uint64_t)st.vpl_mtime, row.comp_id, row.revision);
                rc = VPLFile_Delete(abs.c_str());
                if (rc != 0 && rc != VPL_ERR_NOENT) {
                    LOG_WARN("%p: VPLFile_Delete, skipping:%d, %s", this, rc, abs.c_str());
                    return rc;
                }
                deletedFile = true;
            } else {
                return 0;
            }
        }
    }
    // The history row goes after the local entry. A failed delete returns before this point, so
    // the entry stays known instead of turning into a local file nobody keeps track of. In the
    // pure virtual variant this is the whole delete.
    int rc = localDb.syncHistoryTree_remove(row.parent_path, row.name);
    if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
        LOG_CRITICAL("%p: syncHistoryTree_remove (%s,%s):%d", this, row.parent_path.c_str(), row.name.c_str(), rc);
        HANDLE_DB_FAILURE();
        return rc;
    }
    if (deletedFile) postFileEvent(true, rel);
    return 0;
}

// Removes a folder in two phases, guided by the history. A breadth-first walk deletes the files
// and collects the folders, parents before children; the collected folders are then taken from the
// back, so the deepest go first. For a, a/b and a/b/c the order is a/b/c, a/b, a. If a file in a/b
// cannot be deleted, a/b and a stay while a/b/c and other branches still go.
void SyncConfigOneWayDownImpl::deleteLocalDir(const SCRow_syncHistoryTree& directory) {
    ASSERT(directory.is_dir);
    ASSERT(directory.name.size() > 0);
    std::deque<SCRow_syncHistoryTree> queue{directory};
    std::vector<SCRow_syncHistoryTree> toDelete;
    // Folders are removed together with whatever they contain. One that holds something that could
    // not be deleted must therefore leave the list along with the folders above it, or the later
    // removal would take the kept entry along.
    auto dropAncestors = [&](const std::string& path) {
        std::vector<SCRow_syncHistoryTree> kept;
        for (auto& r : toDelete)
            if (!isAncestorOrSelf(getRelPath(r).str(), path)) kept.push_back(r);
        toDelete.swap(kept);
    };
    std::vector<std::string> blocked;  // folders that keep a file that could not go
    while (!queue.empty()) {
        SCRow_syncHistoryTree dir = queue.front();
        queue.pop_front();
        RelPath rel = getRelPath(dir);
        std::vector<SCRow_syncHistoryTree> children;
        int rc = localDb.syncHistoryTree_getChildren(rel.str(), children);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: syncHistoryTree_get(%s) failed: %d", this, rel.c_str(), rc);
            HANDLE_DB_FAILURE();
            blocked.push_back(rel.str());
            continue;
        }
        bool allGone = true;
        for (const auto& child : children) {
            if (isRoot(child) || !isValidDirEntry(child.name)) continue;
            if (child.is_dir) {
                queue.push_back(child);
                continue;
            }
            // A file without a component id does not meet deleteLocalEntry's precondition, so just
            // its history row is removed.
            rc = child.comp_id_exists ? deleteLocalEntry(child) : localDb.syncHistoryTree_remove(child.parent_path,
                                                                                               child.name);
            if (rc != 0) {
                LOG_WARN("%p: Cannot delete (%s,%s):%d.  No need to delete parent directories.", this,
                         child.parent_path.c_str(), child.name.c_str(), rc);
                allGone = false;
                blocked.push_back(rel.str());
            }
        }
        if (allGone) toDelete.push_back(dir);
    }
    for (const auto& b : blocked) dropAncestors(b);
    // A folder that cannot be removed takes its parents off the list, while folders in other
    // branches are still tried.
    while (!toDelete.empty()) {
        SCRow_syncHistoryTree d = toDelete.back();
        toDelete.pop_back();
        SCRow_syncHistoryTree withId = d;
        withId.comp_id_exists = true;  // a folder may have lost its id; it is still deleted
        int rc = deleteLocalEntry(withId);
        if (rc != 0) {
            LOG_WARN("%p: Could not remove %s:%d, not removing parents", this, getRelPath(d).c_str(), rc);
            dropAncestors(getRelPath(d).str());
        }
    }
}

// ---------------------------------------------------------------------------------------
// Switching between full and pure virtual download

void SyncConfigOneWayDownImpl::handleSyncTypeDownMigration() {
    // The admin row keeps the type being migrated from until a migration has completed, and its
    // last step clears that field. A migration cut short by a stop is therefore started again at
    // the next run, so both migrations have to cope with work already done.
    SCRow_admin admin;
    int rc = localDb.admin_get(admin);
    if (rc == SYNC_AGENT_DB_NO_ROW) {
        LOG_CRITICAL("%p:admin row does not exist", this);
        return;
    }
    if (rc != 0) {
        LOG_ERROR("%p:admin_get:%d", this, rc);
        return;
    }
    if (!admin.migrate_from_sync_type_exists) return;
    if (admin.migrate_from_sync_type == SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC &&
        type == SYNC_TYPE_ONE_WAY_DOWNLOAD) {
        migrateFrom_OneWayDownloadPureVirtualSync_to_OneWayDownload();
    } else if (admin.migrate_from_sync_type == SYNC_TYPE_ONE_WAY_DOWNLOAD &&
               type == SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC) {
        migrateFrom_OneWayDownload_to_OneWayDownloadPureVirtualSync();
    } else {
        LOG_ERROR("%p:Migrate syncType %d -> %d not supported", this, (int)admin.migrate_from_sync_type,
                  (int)admin.sync_type);
    }
}

// Deletes what lies in the local folder but keeps the folder itself and the history rows, from
// which the pure virtual variant answers its lookups. The switch counts as done only if each found
// entry could be removed.
void SyncConfigOneWayDownImpl::migrateFrom_OneWayDownload_to_OneWayDownloadPureVirtualSync() {
    if (type != SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC)
        FAILED_ASSERT("type == SYNC_TYPE_ONE_WAY_DOWNLOAD_PURE_VIRTUAL_SYNC");
    bool complete = true;
    VPLFS_dir__t dir;
    int rc = VPLFS_Opendir(local_dir.c_str(), &dir);
    std::vector<std::string> names;
    if (rc == VPL_ERR_NOENT) {
        LOG_INFO("%p: Directory (%s) no longer exists", this, local_dir.c_str());
    } else if (rc != 0) {
        LOG_WARN("%p: VPLFS_Opendir(%s) failed: %d", this, local_dir.c_str(), rc);
    } else {
        VPLFS_dirent_t ent;
        while (VPLFS_Readdir(&dir, &ent) == 0)
            if (isValidDirEntry(ent.filename)) names.push_back(ent.filename);
        VPLFS_Closedir(&dir);
    }
    for (const auto& name : names) {
        std::string path = absPathOf(RelPath(name)).str();
        rc = Util_rmRecursive(path, tempDeleteDir());
        if (rc != 0) {
            LOG_ERROR("%p:Util_rmRecursive(%s):%d", this, path.c_str(), rc);
            complete = false;
        }
        // A stop returns with the admin row untouched. The next start reads the folder again and
        // finds just the entries that are left.
        if (checkForPauseStop() == 1) return;
    }
    if (!complete) return;
    rc = localDb.admin_set_sync_type(type, false, 0);
    if (rc != 0) LOG_ERROR("%p:admin_set_sync_type(%d):%d", this, type, rc);
}

// Walks the history breadth first from the top level and queues a download for each file not yet
// in place. The cloud is not listed for this: the history already holds component id and revision.
// The queued rows are then worked through by the worker's first normal pass.
void SyncConfigOneWayDownImpl::migrateFrom_OneWayDownloadPureVirtualSync_to_OneWayDownload() {
    if (type != SYNC_TYPE_ONE_WAY_DOWNLOAD) FAILED_ASSERT("type == SYNC_TYPE_ONE_WAY_DOWNLOAD");
    SyncDbBatch batch;
    bool complete = true;
    bool stopped = false;
    std::deque<std::string> queue{""};
    while (!queue.empty() && !stopped) {
        std::string folder = queue.front();
        queue.pop_front();
        std::vector<SCRow_syncHistoryTree> children;
        int rc = localDb.syncHistoryTree_getChildren(folder, children);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: syncHistoryTree_get(%s) failed: %d", this, folder.c_str(), rc);
            HANDLE_DB_FAILURE();
            complete = false;
            break;
        }
        for (const auto& child : children) {
            if (isRoot(child) || !isValidDirEntry(child.name)) continue;
            RelPath rel = getRelPath(child);
            if (child.is_dir) {
                queue.push_back(rel.str());
                if (checkForPauseStop() == 1) {
                    stopped = true;
                    break;
                }
                continue;
            }
            // Files already in place are logged at debug level only: an info line for each
            // would flood the log on a large tree.
            if (child.local_mtime_exists && child.local_mtime != 0) {
                // A plain file with exactly the recorded time counts as the one wanted and is not
                // fetched again. This keeps a repeated migration from queueing files that were
                // placed after an earlier, interrupted one.
                VPLFS_stat_t st;
                if (VPLFS_Stat(absPathOf(rel).c_str(), &st) == 0 && st.type == VPLFS_TYPE_FILE &&
                    st.vpl_mtime == child.local_mtime) {
                    LOG_DEBUG("%p:Already exist(%s), no need to download", this, rel.c_str());
                    continue;
                }
            }
            beginDbTransactions(batch);
            // The history's local time is passed as the time to give the file. That fits because
            // the pure virtual variant stores the cloud's reported time there, having no local
            // file to read one from.
            rc = localDb_downloadChangeLog_add_and_setSyncStatus(child.parent_path, child.name, false,
                                                                 DOWNLOAD_ACTION_GET, child.comp_id, child.revision,
                                                                 child.local_mtime, child.is_on_qxs);
            if (rc == 0) {
                commitDbTransactions(batch, 0, false);
                LOG_INFO("%p: Decision syncTypeMigrate downloadEntry(%s,%s,compId:%" PRIu64 ",revisionId:%" PRIu64
                         "):%d",
                         this, child.parent_path.c_str(), child.name.c_str(), child.comp_id, child.revision, rc);
            } else {
                LOG_ERROR("%p: downloadEntry(%s,%s,compId:%" PRIu64 ",revisionId:%" PRIu64 "):%d", this,
                          child.parent_path.c_str(), child.name.c_str(), child.comp_id, child.revision, rc);
                // The walk goes on, so that the other files are queued now. The admin row is not
                // changed at the end, however, and the next start repeats the migration.
                complete = false;
            }
            if (checkForPauseStop() == 1) {
                stopped = true;
                break;
            }
        }
    }
    // The new type is written after the last download row, so the migration is not marked as done
    // before its downloads are in the log. A stop or an error leaves the mark in place.
    if (complete && !stopped) {
        beginDbTransactions(batch);
        int rc = localDb.admin_set_sync_type(type, false, 0);
        if (rc != 0) LOG_ERROR("%p:admin_set_sync_type(%d):%d", this, type, rc);
        commitDbTransactions(batch, 0, false);
    }
    // Also reached after a stop, so the rows queued up to then are kept for the next start.
    int rc = commitDbTransactions(batch, 0, true);
    if (rc != 0) LOG_ERROR("commitDbTransactions:%d", rc);
}
