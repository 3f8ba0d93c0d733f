/*
 * Makes a cloud folder follow a local one. A worker loop compares the two sides with the history
 * table, writes its decisions as rows of an upload change log, then walks the log to create
 * folders, send files and delete what has vanished. File uploads may run on a thread pool; they
 * hand results back through lists guarded by the mutex, and the worker alone turns these into
 * history and log changes. In the virtual types the worker posts metadata first, and a second loop
 * with its own database connection sends the content later from job sets. Rows leave the log or
 * the job sets after their outcome is recorded, so a stop in between leaves the work for the next
 * start.
 */
#include "sync_config_one_way_up.h"

#include <cinttypes>
#include <deque>

#include "log.h"
#include "sync_config_service_codes.h"
#include "sync_config_vcs.h"
#include "vpl_error.h"
#include "vplex_assert.h"

using namespace sync_vcs;

// ---------------------------------------------------------------------------------------
// Lookups

int SyncConfigOneWayUpImpl::LookupComponentByPath(const std::string&, uint64_t& compId, uint64_t& revision,
                                                  bool& isOnQxs) {
    // The outputs are set even though the lookup is refused, so a caller does not read values left
    // over from an earlier call.
    compId = 0;
    revision = 0;
    isOnQxs = false;
    return CCD_ERROR_NOT_SUPPORTED;
}

// Answers from lookupDb under lookup_mutex, without taking the mutex that guards the worker's
// state. The path comes from the history row alone and the disk is not looked at, so the file may
// have changed or gone since. On failure absPath is empty and localMtime is 0.
int SyncConfigOneWayUpImpl::LookupAbsPath(uint64_t compId, uint64_t revision, std::string& absPath,
                                          uint64_t& localMtime) {
    absPath.clear();
    localMtime = 0;
    MutexAutoLock lock(&lookup_mutex);
    if (!lookupDbOpen) {
        LOG_ERROR("lookupDb not init");
        return CCD_ERROR_NOT_INIT;
    }
    SCRow_syncHistoryTree row;
    int rc = lookupDb.syncHistoryTree_getByCompId(compId, row);
    if (rc != 0) {
        LOG_ERROR("syncHistoryTree_getByCompId(%" PRIu64 "):%d", compId, rc);
        return rc;
    }
    // A folder, or a row that still lacks its id or revision, names no content that could be
    // handed out. It is answered with the same code as a missing row, so callers have one case to
    // handle.
    if (!row.comp_id_exists || !row.revision_exists || row.is_dir || !isValidDirEntry(row.name)) {
        LOG_ERROR("Entry issue:(%" PRIu64 "):%d,%d,%d,%s,%s)", compId, row.comp_id_exists, row.revision_exists,
                  row.is_dir, row.parent_path.c_str(), row.name.c_str());
        return SYNC_AGENT_DB_NO_ROW;
    }
    // The history holds a single revision per entry. With revision 5 recorded, a request for
    // revision 4 gets "no row" rather than the path of a file that belongs to another revision.
    if (row.revision != revision) {
        LOG_WARN("Entry revision mismatch:(%" PRIu64 ",%s,%s):%" PRIu64 " != %" PRIu64, compId,
                 row.parent_path.c_str(), row.name.c_str(), row.revision, revision);
        return SYNC_AGENT_DB_NO_ROW;
    }
    absPath = absPathOf(getRelPath(row)).str();
    // A row that the server scan added without a matching local file has no local time. The lookup
    // then succeeds with localMtime 0, which means "not recorded" and not a real file time.
    if (row.local_mtime_exists) localMtime = row.local_mtime;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Worker loop

void SyncConfigOneWayUpImpl::setErrorNeedsRemoteScan(VPLTime_t timeout) {
    MutexAutoLock lock(&mutex);
    // db_created doubles as the request for a scan that also reads the cloud: workerLoop takes it
    // as serverScan. With the retry time set as well, the scan is held back until that time unless
    // other scan work comes first. The mutex is taken here, and the callers in this code do not
    // hold it.
    db_created = true;
    setErrorTimeout(timeout);
}

// One round is: an error pass if the retry time has come, a scan if one is asked for, a normal
// change-log pass, then a wait. The mutex is held between these steps to read and change the
// request flags, and released during scans and passes, because these call the cloud and take the
// mutex themselves.
void SyncConfigOneWayUpImpl::workerLoop() {
    if (checkForPauseStop() == 1) return;
    handleSyncTypeUpMigration();
    MutexAutoLock lock(&mutex);
    // Zero stands for "root not known yet". It makes the first round look the root up or create
    // it, and it holds back scans and normal passes until that has worked.
    upload_root_comp_id = 0;
    // The first scan of every start reads the cloud too: a metadata post whose history
    // row was lost to a crash (the process killed between the two) is found there, so
    // that its entry is uploaded again or, when the local file is gone, deleted.
    db_created = true;
    while (true) {
        if (checkForPauseStop() == 1) return;
        if (isTimeToRetryErrors()) {
            LOG_INFO("%p: Retrying errors", this);
            // Cleared before the pass and not after it: a row that fails again sets a new retry
            // time through handleChangeLogResult, and clearing it afterwards would lose that time.
            error_retry_time = VPLTIME_INVALID;
            // The deferred loop retries its failed job sets at the same time.
            deferred_error_pass_requested = true;
            VPLCond_Broadcast(&cond);
            lock.UnlockNow();
            ApplyUploadChangeLog(true);
            lock.Relock(&mutex);
        }
        // Single paths do not matter here. However many changes are listed, they lead to one scan
        // of the tree, and the list is emptied below before that scan starts.
        if (!local_changes.empty()) local_scan_requested = true;
        if (local_scan_requested || err_needs_local_scan || db_created) {
            // The requests are taken and cleared under the mutex before the scan begins. A change
            // reported while the scan runs sets them anew and causes another round, where clearing
            // them after the scan would drop it.
            local_scan_requested = false;
            err_needs_local_scan = false;
            local_changes.clear();
            bool serverScan = db_created;
            db_created = false;
            updateStatusDueToScanRequest();
            lock.UnlockNow();
            if (upload_root_comp_id == 0) {
                // An empty row has an empty parent path, so asking for its parent's id yields the
                // id of the sync root.
                SCRow_uploadChangeLog rootRow;
                uint64_t id = 0;
                int rc = getParentCompId(rootRow, id);
                if (rc == SYNC_AGENT_ERR_STOPPING) return;
                if (rc != 0) {
                    if (isTransientError(rc)) {
                        // The flags of this round are already cleared but its scan has not run, so
                        // they are put back. The local scan is owed in either case, the cloud part
                        // only if this round was to do it. Other errors, below, ask for a cloud
                        // scan regardless.
                        MutexAutoLock l2(&mutex);
                        setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
                        err_needs_local_scan = true;
                        if (serverScan) db_created = true;
                    } else {
                        LOG_ERROR("%p: Cannot perform upload sync; root cannot be created:%d", this, rc);
                        setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
                    }
                } else {
                    LOG_INFO("%p: Root created on VCS:%s,%" PRIu64, this, server_dir.c_str(), id);
                    upload_root_comp_id = id;
                }
            }
            if (upload_root_comp_id != 0) {
                scanLocalTree(serverScan);
                if (checkForPauseStop() == 1) return;
            }
        } else {
            lock.UnlockNow();
        }
        ASSERT(!VPLMutex_LockedSelf(&mutex));
        // Without the root's id there is no parent to place entries under, so the rows wait in the
        // log for a later round.
        if (upload_root_comp_id != 0) {
            ApplyUploadChangeLog(false);
            if (checkForPauseStop() == 1) return;
        }
        lock.Relock(&mutex);
        // The wish for a rescan becomes a scan request once the pass is over, so that the scan
        // belongs to the next round and does not mix with rows still being worked.
        if (rescan_after_pass) {
            rescan_after_pass = false;
            local_scan_requested = true;
        }
        setStatus(hasScanToDo() ? SYNC_CONFIG_STATUS_SCANNING : SYNC_CONFIG_STATUS_DONE);
        while (!checkForWorkToDo() && !db_created && !err_needs_local_scan) {
            if (checkForPauseStop() == 1) return;
            // The wait gives up the mutex, so any flag may have changed on return and the loop
            // tests them all again. A time-out is normal: it is how the retry time comes due.
            // Other errors are logged and the loop goes on.
            int rc = VPLCond_TimedWait(&cond, &mutex, getTimeoutUntilNextRetryErrors());
            if (rc != 0 && rc != VPL_ERR_TIMEOUT) LOG_WARN("%p: VPLCond_TimedWait failed: %d", this, rc);
            if (checkForPauseStop() == 1) return;
        }
        // A server scan or scan retry waits for the error retry time like other failed
        // work.
        if (!hasScanToDo() && !isTimeToRetryErrors() && (db_created || err_needs_local_scan)) {
            while (!isTimeToRetryErrors() && !hasScanToDo()) {
                if (checkForPauseStop() == 1) return;
                VPLTime_t t = getTimeoutUntilNextRetryErrors();
                // With no retry time set there is nothing to wait for, and the owed scan starts at
                // once.
                if (t == VPLTIME_INVALID) break;
                VPLCond_TimedWait(&cond, &mutex, t);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Local scan hooks

int SyncConfigOneWayUpImpl::beforeScanFolder(const RelPath& folder, bool& serverScan, SyncDbBatch& batch) {
    // Returns 0 to go on with the local folder, 1 for a stop or a cloud error to be retried later,
    // and 2 for a database failure. serverScan is also an output: it is cleared when the cloud
    // folder does not exist, since there is then nothing to compare with.
    if (!serverScan) return 0;
    if (folder.isRoot()) {
        // Must come before the history lookup below: on a first run the root has no row with an id
        // yet, and this call fetches the id and stores it. A missing cloud path is a normal
        // first-run case and not an error.
        int rc = GetRootCompId();
        if (rc == SYNC_AGENT_ERR_STOPPING) return 1;
        if (isNoSuchPath(rc)) {
            LOG_INFO("%p: No root comp id: %d. Initial scan unneeded.", this, rc);
            serverScan = false;
            return 0;
        }
        if (rc != 0) {
            LOG_WARN("%p: GetRootCompId (vcs_get_comp_id) failed: %d. Must retry later.", this, rc);
            setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
            return 1;
        }
    }
    SCRow_syncHistoryTree row;
    int rc = historyTreeGetByRelPath(folder, row);
    // No history row means no cloud id to list the folder by, as for a folder made locally since
    // the last sync. There is nothing to compare, and the local scan goes on.
    if (rc == SYNC_AGENT_DB_NO_ROW) {
        LOG_INFO("%p: New local directory found:%s", this, folder.c_str());
        return 0;
    }
    if (rc != 0) {
        LOG_CRITICAL("%p: syncHistoryTree_get(%s):%d", this, folder.c_str(), rc);
        HANDLE_DB_FAILURE();
        return 2;
    }
    if (!row.comp_id_exists || !row.is_dir) {
        // Only a folder created by an interrupted create lacks its id: the scan queues
        // its create again.
        LOG_ERROR("%p: comp_id_exists for scan(%s)", this, folder.c_str());
        return 0;
    }
    int listRc = 0;
    initialServerScan(folder, row.comp_id, batch, listRc);
    // The listing goes by the stored id. When that id is gone the root may have been deleted, or
    // deleted and made again under the same path with a new id; a lookup by path tells the two
    // apart.
    if (folder.isRoot() && isFolderGoneError(listRc)) {
        rc = checkRootRecreated(row.comp_id, serverScan);
        if (rc == SYNC_AGENT_ERR_STOPPING) return 1;
        if (rc != 0) {
            setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
            return 1;
        }
        // Lists the root a second time, under the id that holds after the check. If the cloud
        // folder is missing altogether, serverScan is false by now and this is skipped.
        if (serverScan) initialServerScan(folder, upload_root_comp_id, batch, listRc);
    }
    return 0;
}

// Compares the stored root id with the one its path has now. Stored 40 and found 40: nothing
// changes. Stored 40 and found 57: the history is reset for root 57, because its records belong to
// the old folder. Path not found: the history is reset with id 0. Other errors go back to the
// caller, which retries later with the history untouched.
int SyncConfigOneWayUpImpl::checkRootRecreated(uint64_t storedCompId, bool& serverScan) {
    uint64_t compId = 0;
    int rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().get_comp_id(session, http, dataset, server_dir.str(), false, compId);
    });
    if (rc == SYNC_AGENT_ERR_STOPPING) return rc;
    if (isNoSuchPath(rc)) {
        // The cloud folder is gone: nothing there to compare with; the pass makes it again.
        serverScan = false;
        return resetHistoryForNewRoot(storedCompId, 0);
    }
    if (rc != 0) return rc;
    if (compId == storedCompId) return 0;
    return resetHistoryForNewRoot(storedCompId, compId);
}

// Turns a history entry into a delete. A file delete names both an id and a revision, so a file
// needs both. A folder needs just an id, which addDirDeleteToUploadChangeLog checks itself, so
// folders are passed on without a test.
void SyncConfigOneWayUpImpl::queueVanished(const SCRow_syncHistoryTree& row, SyncDbBatch& batch) {
    if (row.is_dir) {
        addDirDeleteToUploadChangeLog(row, batch);
    } else if (row.comp_id_exists && row.revision_exists) {
        addFileDeleteToUploadChangeLog(row, batch);
    } else {
        // Nothing in the cloud can be named for it: only the record goes.
        removeFileFromLocalDb(row);
    }
}

// Queues one row for the whole folder. vcsRmFolderRecursive later finds the content in the cloud,
// so the entries below need no rows of their own, and their history stays until that delete has
// succeeded. A folder without an id cannot be named in the cloud, so its records are dropped at
// once and nothing is queued.
void SyncConfigOneWayUpImpl::addDirDeleteToUploadChangeLog(const SCRow_syncHistoryTree& row, SyncDbBatch& batch) {
    LOG_INFO("%p: Decision UploadDelete dir (%s,%s),compId(%d,%" PRIu64 ")", this, row.parent_path.c_str(),
             row.name.c_str(), row.comp_id_exists, row.comp_id);
    if (!row.comp_id_exists) {
        recursiveRemoveDirFromLocalDb(row);
        return;
    }
    beginDbTransactions(batch);
    localDb_uploadChangeLog_add_and_setSyncStatus(row.parent_path, row.name, true, UPLOAD_ACTION_DELETE, true,
                                                  row.comp_id, false, 0);
    commitDbTransactions(batch, 0, false);
}

// Walks the history breadth first, removing file rows as they are found and collecting the
// folders. These are removed in reverse order: a, a/b, a/b/c were collected in that order and go
// as a/b/c, a/b, a. A parent row thus outlives the rows found below it and an interrupted removal
// leaves no orphans. Only the local database changes, not the cloud or the disk.
void SyncConfigOneWayUpImpl::recursiveRemoveDirFromLocalDb(const SCRow_syncHistoryTree& directory) {
    if (!directory.is_dir) FAILED_ASSERT("directory.is_dir");
    // The root is the entry with the empty name. Letting it through would wipe the whole history.
    if (directory.name.empty()) FAILED_ASSERT("directory.name.size() > 0");
    std::deque<SCRow_syncHistoryTree> queue{directory};
    std::vector<SCRow_syncHistoryTree> folders;
    while (!queue.empty()) {
        SCRow_syncHistoryTree dir = queue.front();
        queue.pop_front();
        RelPath rel = getRelPath(dir);
        std::vector<SCRow_syncHistoryTree> children;
        int rc = localDb.syncHistoryTree_getChildren(rel.str(), children);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: syncHistoryTree_get(%s) failed: %d", this, rel.c_str(), rc);
            HANDLE_DB_FAILURE();
        }
        for (const auto& c : children) {
            if (isRoot(c)) continue;
            if (c.is_dir)
                queue.push_back(c);
            else
                removeFileFromLocalDb(c);
        }
        folders.push_back(dir);
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        int rc = localDb.syncHistoryTree_remove(it->parent_path, it->name);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: syncHistoryTree_remove(%s,%s) failed: %d", this, it->parent_path.c_str(),
                         it->name.c_str(), rc);
            HANDLE_DB_FAILURE();
        }
    }
}

void SyncConfigOneWayUpImpl::removeFileFromLocalDb(const SCRow_syncHistoryTree& row) {
    if (row.is_dir) FAILED_ASSERT("!toDelete.is_dir");
    // A row that is already gone counts as removed, so repeating the call does no harm.
    int rc = localDb.syncHistoryTree_remove(row.parent_path, row.name);
    if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
        LOG_CRITICAL("%p: syncHistoryTree_remove(%s,%s) failed: %d", this, row.parent_path.c_str(), row.name.c_str(),
                     rc);
        HANDLE_DB_FAILURE();
    }
}

// ---------------------------------------------------------------------------------------
// Root, server scan and type migration

int SyncConfigOneWayUpImpl::GetRootCompId() {
    SCRow_syncHistoryTree root;
    // The root is stored under an empty parent path and an empty name. A stored id is enough and
    // saves the cloud call. Otherwise the id is fetched by path and kept both in the history and
    // in upload_root_comp_id. Cloud errors are passed on unchanged, because beforeScanFolder has
    // to tell a missing path from a failed call.
    int rc = localDb.syncHistoryTree_get("", "", root);
    if (rc == 0 && root.comp_id_exists) return 0;
    LOG_INFO("%p: localDb get root failed:%d, may be first traverse, getting compId", this, rc);
    uint64_t compId = 0;
    rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().get_comp_id(session, http, dataset, server_dir.str(), false, compId);
    });
    if (rc != 0) return rc;
    rc = setRootCompId(compId);
    if (rc != 0) {
        LOG_ERROR("%p: Setting root compId failed:%d", this, rc);
        return rc;
    }
    upload_root_comp_id = compId;
    return 0;
}

// Tells whether the cloud's revision was made by this device from the file as it now lies on disk.
// That happens when a post succeeded but its history row was lost. Such a file can be recorded as
// synced without sending it again; on true, localMtime is the time to record.
bool SyncConfigOneWayUpImpl::isOwnCommitOfLocalFile(const RelPath& path, const VcsFile& file, uint64_t& localMtime) {
    // Only an upload of the content: a metadata-only commit still owes its content,
    // which only the upload's own result queues.
    if (virtualUpload() || file.latestRevision.noQXS || access_info.deviceId == 0 ||
        file.latestRevision.updateDevice != access_info.deviceId)
        return false;
    VPLFS_stat_t st;
    int rc = 0;
    if (!statPlainFile(path, st, rc)) return false;
    // The cloud holds the time as it was posted, which postedTime may have changed from the local
    // one. The local time therefore goes through the same conversion before the two are compared.
    if (st.size != file.latestRevision.size || file.lastChangedNanoSecs != postedTime(st.vpl_mtime)) return false;
    LOG_INFO("%p: \"%s\" compId(%" PRIu64 "),rev(%" PRIu64 ") was committed from the local file (time:%" PRIu64
             "); recorded as synced",
             this, path.c_str(), file.compId, file.latestRevision.revision, (uint64_t)st.vpl_mtime);
    localMtime = st.vpl_mtime;
    return true;
}

// Brings the history of one folder in line with its cloud listing: each listed entry is added or
// marked with the folder version it was seen in, and afterwards rows without a recent mark are
// removed. listRc is set for a failed listing; a stop or a database failure returns false with
// listRc still 0, so the caller cannot mistake them for a lost folder.
bool SyncConfigOneWayUpImpl::initialServerScan(const RelPath& folder, uint64_t compId, SyncDbBatch& batch,
                                               int& listRc) {
    listRc = 0;
    ServerPath path = serverPathOf(folder);
    VcsGetDirResponse resp;
    uint64_t offset = 0;
    bool haveVersion = false;
    uint64_t version = 0;
    auto addRow = [&](const SCRow_syncHistoryTree& h) {
        beginDbTransactions(batch);
        int rc = localDb.syncHistoryTree_add(h);
        commitDbTransactions(batch, 0, false);
        if (rc != 0) {
            LOG_CRITICAL("%p: syncHistoryTree_add(%s, %s) failed: %d", this, h.parent_path.c_str(), h.name.c_str(),
                         rc);
            HANDLE_DB_FAILURE();
            return false;
        }
        return true;
    };
    do {
        int rc = callWithRetries(false, [&](VPLHttp2& http) {
            // Entries are counted from 1 in the request and from 0 in offset. With a PAGE_SIZE of
            // 100 the pages would start at 1, 101 and 201.
            return SyncConfig_VcsOps().read_folder_paged(session, http, dataset, path.str(), compId, offset + 1,
                                                         PAGE_SIZE, false, resp);
        });
        if (rc == SYNC_AGENT_ERR_STOPPING) return false;
        // A page that does not fit the request is treated as a failed listing. Taken at face value
        // it could hide entries, and the clean-up at the end would then remove their history rows.
        if (rc == 0 && !listingPageUsable(path, resp, offset + 1)) rc = SYNC_AGENT_ERR_FAIL;
        if (rc != 0) {
            LOG_WARN("%p: vcs_read_folder(%s) failed: %d", this, path.c_str(), rc);
            listRc = rc;
            return false;
        }
        // The version of the first page is the yardstick for the whole listing: the last page is
        // compared with it, and so are the marks in the clean-up.
        if (!haveVersion) {
            version = resp.currentDirVersion;
            haveVersion = true;
        }
        const uint64_t pageVersion = resp.currentDirVersion;
        for (const VcsFile& file : resp.files) {
            if (!isValidDirEntry(file.name)) {
                LOG_WARN("%p: Skipping cloud entry with invalid name \"%s\" in \"%s\"", this, file.name.c_str(),
                         folder.c_str());
                continue;
            }
            const RelPath child = getChild(folder, file.name);
            SCRow_syncHistoryTree row;
            rc = localDb.syncHistoryTree_get(folder.str(), file.name, row);
            SCRow_syncHistoryTree h;
            h.parent_path = folder.str();
            h.name = file.name;
            h.comp_id_exists = true;
            h.comp_id = file.compId;
            h.revision_exists = true;
            h.revision = file.latestRevision.revision;
            h.last_seen_in_version_exists = true;
            h.last_seen_in_version = pageVersion;
            uint64_t localMtime = 0;
            if (rc == SYNC_AGENT_DB_NO_ROW) {
                bool stopped = false;
                // A row with a local time stands for a file in sync, so no upload follows. Without
                // one, the row still gives the cloud's id and revision, which a later upload or
                // delete must name. The local content is compared first; isOwnCommitOfLocalFile is
                // the fallback when that finds no match.
                if (checkIfLocalFileMatches(absPathOf(child), file, localMtime, stopped)) {
                    LOG_INFO("%p: Skipping upload for \"%s\". local file(time:%" PRIu64 ") matches VCS.", this,
                             child.c_str(), localMtime);
                    h.local_mtime_exists = true;
                    h.local_mtime = localMtime;
                } else if (stopped) {
                    // Stopped in the middle of the comparison: nothing is recorded for this file,
                    // so the next start compares it again.
                    return false;
                } else if (isOwnCommitOfLocalFile(child, file, localMtime)) {
                    h.local_mtime_exists = true;
                    h.local_mtime = localMtime;
                } else {
                    SetStatus(SYNC_CONFIG_STATUS_SYNCING);
                }
                if (!addRow(h)) return false;
            } else if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_get(%s, %s) failed: %d", this, folder.c_str(), file.name.c_str(),
                             rc);
                HANDLE_DB_FAILURE();
                return false;
            } else {
                beginDbTransactions(batch);
                rc = localDb.syncHistoryTree_updateLastSeenInVersion(folder.str(), file.name, true, pageVersion);
                commitDbTransactions(batch, 0, false);
                if (rc != 0) {
                    LOG_CRITICAL("%p: syncHistoryTree_updateLastSeenInVersion(%s, %s) failed: %d", this,
                                 folder.c_str(), file.name.c_str(), rc);
                    HANDLE_DB_FAILURE();
                    return false;
                }
                // The name now stands for another cloud entry or a newer revision. The row is
                // written again with the cloud's values, and without a local time unless the
                // revision came from this very file. If 3 was recorded and the cloud has 5, the
                // row says 5 and the next upload posts revision 6 on top of it.
                if (row.is_dir || !row.comp_id_exists || row.comp_id != file.compId || !row.revision_exists ||
                    row.revision != file.latestRevision.revision) {
                    h.last_seen_in_version = version;
                    if (!row.is_dir && isOwnCommitOfLocalFile(child, file, localMtime)) {
                        h.local_mtime_exists = true;
                        h.local_mtime = localMtime;
                    }
                    if (!addRow(h)) return false;
                }
            }
        }
        for (const VcsFolder& dir : resp.dirs) {
            if (!isValidDirEntry(dir.name)) {
                LOG_WARN("%p: Skipping cloud entry with invalid name \"%s\" in \"%s\"", this, dir.name.c_str(),
                         folder.c_str());
                continue;
            }
            SCRow_syncHistoryTree row;
            rc = localDb.syncHistoryTree_get(folder.str(), dir.name, row);
            // A file row under the name of a cloud folder is handled like a missing row: the full
            // folder row is written in its place. Folder rows carry no revision and no local time.
            if (rc == SYNC_AGENT_DB_NO_ROW || (rc == 0 && !row.is_dir)) {
                SCRow_syncHistoryTree h;
                h.parent_path = folder.str();
                h.name = dir.name;
                h.is_dir = true;
                h.comp_id_exists = true;
                h.comp_id = dir.compId;
                h.last_seen_in_version_exists = true;
                h.last_seen_in_version = pageVersion;
                if (!addRow(h)) return false;
                SetStatus(SYNC_CONFIG_STATUS_SYNCING);
            } else if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_get(%s, %s) failed: %d", this, folder.c_str(), dir.name.c_str(),
                             rc);
                HANDLE_DB_FAILURE();
                return false;
            } else {
                beginDbTransactions(batch);
                rc = localDb.syncHistoryTree_updateLastSeenInVersion(folder.str(), dir.name, true, pageVersion);
                // A folder deleted and made again in the cloud keeps its name but gets a new id.
                // Later calls for this folder and its content go by that id, so the row must
                // follow.
                if (rc == 0 && (!row.comp_id_exists || row.comp_id != dir.compId))
                    rc = localDb.syncHistoryTree_updateCompId(folder.str(), dir.name, true, dir.compId, false, 0);
                commitDbTransactions(batch, 0, false);
                if (rc != 0) {
                    LOG_CRITICAL("%p: syncHistoryTree_updateCompId(%s) failed: %d", this,
                                 getChild(folder, dir.name).c_str(), rc);
                    HANDLE_DB_FAILURE();
                    return false;
                }
            }
        }
        // The offset moves by whole pages, whatever number of entries arrived. With numOfFiles 250
        // and a PAGE_SIZE of 100 it goes 100, 200, 300, so three pages are read. An empty folder
        // still costs one call, since the test comes after it.
        offset += PAGE_SIZE;
    } while (offset < resp.numOfFiles);
    // The folder changed while it was being listed, so an entry may have moved between pages and
    // been missed. Rows already added or updated stay, but the clean-up is skipped: a missing mark
    // no longer proves that the entry is gone.
    if (resp.currentDirVersion != version) {
        LOG_ERROR("Directory version changed during scan (%" PRIu64 "->%" PRIu64 ") for %s", version,
                  resp.currentDirVersion, path.c_str());
        return true;
    }
    std::vector<SCRow_syncHistoryTree> children;
    int rc = localDb.syncHistoryTree_getChildren(folder.str(), children);
    if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
        LOG_CRITICAL("%p: syncHistoryTree_getChildren:%d, %s", this, rc, folder.c_str());
        HANDLE_DB_FAILURE();
        return true;
    }
    for (const auto& c : children) {
        // The root's own row has an empty parent path and so turns up among the children of the
        // root folder. It is not part of any listing and would be taken for a vanished entry.
        if (isRoot(c)) continue;
        // With a listing at version 12, an entry marked 12 is kept, while one marked 9 or never
        // marked was not in the listing and goes. Only history rows are removed here. If the local
        // file still exists, it has no record from now on and looks new to the local scan.
        if (c.last_seen_in_version_exists && c.last_seen_in_version >= version) continue;
        beginDbTransactions(batch);
        if (c.is_dir)
            recursiveRemoveDirFromLocalDb(c);
        else
            removeFileFromLocalDb(c);
        commitDbTransactions(batch, 0, false);
    }
    return true;
}

void SyncConfigOneWayUpImpl::handleSyncTypeUpMigration() {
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
    // The virtual types have nothing to convert, so the migration mark is cleared at once. For the
    // plain upload type it stays: job sets from an earlier virtual type may still be waiting, and
    // deferredUploadLoop clears the mark when they are done.
    if (admin.migrate_from_sync_type_exists &&
        (type == SYNC_TYPE_ONE_WAY_UPLOAD_PURE_VIRTUAL_SYNC || type == SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC)) {
        rc = localDb.admin_set_sync_type(type, false, 0);
        if (rc != 0) LOG_ERROR("%p:admin_set_sync_type(%d):%d", this, type, rc);
    }
}

// ---------------------------------------------------------------------------------------
// Change-log pass

int SyncConfigOneWayUpImpl::getNextUploadChangeLog(bool errPass, uint64_t afterRowId, uint64_t maxRowId,
                                                   SCRow_uploadChangeLog& out) {
    // The caller passes the id of the last row it handled, so a failed row that stays in the log
    // is not met twice in one pass. The error pass ends at maxRowId; the normal pass has no upper
    // bound and also picks up rows added while it runs.
    if (errPass) return localDb.uploadChangeLog_getErrAfterRowId(afterRowId, maxRowId, out);
    return localDb.uploadChangeLog_getAfterRowId(afterRowId, out);
}

// True when the next row is a create or an update. A delete, the end of the log and a database
// error all give false, which makes the pass wait for a running task to report before it goes on.
bool SyncConfigOneWayUpImpl::hasNextTaskAfterRowId(bool errPass, uint64_t afterRowId, uint64_t maxRowId) {
    SCRow_uploadChangeLog row;
    return getNextUploadChangeLog(errPass, afterRowId, maxRowId, row) == 0 &&
           (row.upload_action == UPLOAD_ACTION_CREATE || row.upload_action == UPLOAD_ACTION_UPDATE);
}

// Called and left with the mutex held. It is released around each result, because handling one
// writes to the database and may take the mutex itself. The result is off the list by then, so
// uploads that finish meanwhile can add theirs. Results are taken from the back, newest first.
bool SyncConfigOneWayUpImpl::processResults(std::list<UploadFileResult*>& results, SyncDbBatch& batch,
                                            bool endPhase) {
    bool end = false;
    while (!results.empty()) {
        UploadFileResult* r = results.back();
        results.pop_back();
        VPLMutex_Unlock(&mutex);
        bool endPass = false;
        handleUlTaskResult(*r, batch, endPass);
        if (endPhase)
            LOG_INFO("%p: Processed result(%p), rowId:%" PRIu64 ", endNow:%d", this, r, r->row.row_id, endPass);
        else
            LOG_INFO("%p: Processed result(%p), rowId:%" PRIu64, this, r, r->row.row_id);
        VPLMutex_Lock(&mutex);
        LOG_DEBUG("%p: result(%p): Delete UploadFileResult", this, r);
        bool stop = r->endPass || endPass;
        delete r;
        // During the pass, the first result that asks for an end stops the handling, and the rest
        // stay for the end phase. There the pass is ending anyway, so each result is handled and
        // the return value is false.
        if (stop && !endPhase) {
            end = true;
            break;
        }
    }
    return end;
}

// Walks the log once in row order. Folder creates and deletes run here, one at a time, while file
// uploads may run side by side on the pool. The two lists live on this stack frame and the tasks
// keep pointers to them, so each way out of the main loop must go through the draining loop below.
void SyncConfigOneWayUpImpl::ApplyUploadChangeLog(bool errPass) {
    ASSERT(!VPLMutex_LockedSelf(&mutex));
    uint64_t maxRowId = 0;
    if (errPass) {
        // The upper limit is fixed before the pass starts, so rows added during it do not lengthen
        // it. An empty log ends the pass here.
        int rc = localDb.uploadChangeLog_getMaxRowId(maxRowId);
        if (rc == SYNC_AGENT_DB_NO_ROW) return;
        if (rc != 0) {
            LOG_CRITICAL("%p: Should never happen:uploadChangeLog_getMaxRowId,%d", this, rc);
            HANDLE_DB_FAILURE();
            return;
        }
    }
    uint64_t afterRowId = 0;
    std::list<UploadFileTask*> tasks;
    std::list<UploadFileResult*> results;
    SyncDbBatch batch;
    while (true) {
        SCRow_uploadChangeLog row;
        int rc = getNextUploadChangeLog(errPass, afterRowId, maxRowId, row);
        if (rc == SYNC_AGENT_DB_NO_ROW) break;
        if (rc != 0) {
            LOG_CRITICAL("%p: uploadChangeLog_get() failed: %d", this, rc);
            HANDLE_DB_FAILURE();
            break;
        }
        if (!isValidDirEntry(row.name) ||
            (!row.parent_path.empty() && (row.parent_path.front() == '/' || row.parent_path.back() == '/'))) {
            // Only a database written by another engine holds such a row: drop it.
            LOG_ERROR("%p: Bad entry added to upload change log: \"%s\"", this, row.name.c_str());
            bool endPass = false;
            handleChangeLogResult(false, row, batch, endPass);
            afterRowId = row.row_id;
            if (endPass) break;
            continue;
        }
        if (checkForPauseStop() == 1) break;
        bool endPass = false;
        // Folders are made here rather than on the pool, so that the folder's id is in the history
        // before later rows for its content ask for their parent.
        if (row.is_dir && row.upload_action == UPLOAD_ACTION_CREATE) {
            endPass = !folderCreate(row, batch);
            afterRowId = row.row_id;
        } else if (!row.is_dir &&
                   (row.upload_action == UPLOAD_ACTION_CREATE || row.upload_action == UPLOAD_ACTION_UPDATE)) {
            int r = prepareUpload(row, batch, tasks, results);
            if (r == 1) endPass = true;
            // A return of 2 means that the pool did not take the task. afterRowId then stays where
            // it is, and the same row is fetched again after the wait below.
            if (r == 0) afterRowId = row.row_id;
        } else if (row.upload_action == UPLOAD_ACTION_DELETE) {
            endPass = row.is_dir ? !vcsRmFolderRecursive(row, batch) : !fileDelete(row, batch);
            afterRowId = row.row_id;
        } else {
            FAILED_ASSERT("Unexpected upload action:%" PRIu64, row.upload_action);
        }
        if (endPass) {
            LOG_ERROR("%p: Handle result end function", this);
            break;
        }
        VPLMutex_Lock(&mutex);
        bool shuttingDown = false;
        bool hasNext = hasNextTaskAfterRowId(errPass, afterRowId, maxRowId);
        bool hasFree = hasFreeThread(shuttingDown);
        // Sleeps while there is no result to collect and the next step cannot start: the next row
        // is an upload but the pool is full, or it is no upload and tasks still run, or a pause is
        // wanted and tasks still run. A new result or a pool shutdown ends the wait at once.
        // Without a pool a free thread is not needed.
        while (results.empty() && !shuttingDown &&
               !((!hasNext || !thread_pool || hasFree) && (hasNext || tasks.empty()) &&
                 (tasks.empty() || allowed_to_run))) {
            LOG_DEBUG("%p: About to wait: res:%lu, shut:%d, ptr:%p, has:%d, free:%d, task:%lu", this,
                      (unsigned long)results.size(), shuttingDown, (void*)thread_pool, hasNext, hasFree,
                      (unsigned long)tasks.size());
            VPLMutex_Unlock(&mutex);
            // The mutex is free during the wait, or no task could deliver its result. The
            // semaphore keeps a post made between the unlock and this call, so that wake-up is not
            // lost.
            int wrc = VPLSem_Wait(&task_sem);
            if (wrc != 0) LOG_ERROR("%p: VPLSem_Wait:%d", this, wrc);
            LOG_DEBUG("%p: Done waiting", this);
            VPLMutex_Lock(&mutex);
            hasNext = hasNextTaskAfterRowId(errPass, afterRowId, maxRowId);
            hasFree = hasFreeThread(shuttingDown);
        }
        bool end = processResults(results, batch, false);
        // A pause or stop is acted on here once no task is left, so no upload finishes with nobody
        // there to collect its result.
        if (!end && !allowed_to_run && tasks.empty() && checkForPauseStop() == 1) end = true;
        VPLMutex_Unlock(&mutex);
        if (end) break;
    }
    VPLMutex_Lock(&mutex);
    // Runs after a stop or an error as well. Until a task has left the list it may still write to
    // both lists and use this object. The results that come in are handled in full, because an
    // upload that reached the cloud needs its history row even if the pass has failed.
    while (!tasks.empty() || !results.empty()) {
        if (results.empty()) {
            LOG_INFO("%p: Waiting for phase (%lu tasks need completion, %lu to process)", this,
                     (unsigned long)tasks.size(), (unsigned long)results.size());
            VPLMutex_Unlock(&mutex);
            int wrc = VPLSem_Wait(&task_sem);
            if (wrc != 0) LOG_ERROR("%p: VPLSem_Wait:%d", this, wrc);
            VPLMutex_Lock(&mutex);
            continue;
        }
        processResults(results, batch, true);
    }
    VPLMutex_Unlock(&mutex);
    // The final true commits whatever the batch still holds. Earlier calls with false may leave
    // the transaction open so that several small changes share one commit.
    int rc = commitDbTransactions(batch, 0, true);
    if (rc != 0) LOG_ERROR("commitDbTransactions:%d", rc);
}

// Decides what becomes of a log row. A transient error keeps it, with a higher error count and a
// retry time. Success, a lasting error and too many attempts all remove it; for a lasting error
// the caller has asked for a server scan, which finds the difference again.
void SyncConfigOneWayUpImpl::handleChangeLogResult(bool transient, const SCRow_uploadChangeLog& row,
                                                   SyncDbBatch& batch, bool& endPass) {
    int rc;
    const char* what;
    beginDbTransactions(batch);
    // The count is read before it is raised. If MAX_ERR_COUNT were 3, a row starting at 0 would be
    // kept at counts 0, 1, 2 and 3, and dropped at its fifth failure, when the count is 4.
    if (transient && row.upload_err_count <= MAX_ERR_COUNT) {
        what = "uploadChangeLog_incErr";
        rc = localDb.uploadChangeLog_incErr(row.row_id);
        if (rc == 0) {
            MutexAutoLock lock(&mutex);
            setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
        }
    } else {
        if (transient)
            LOG_ERROR("%p: result(%p): Abandoning error:%s,%s,%" PRIu64 ",%d,%" PRIu64 " -- Attempted %" PRIu64
                      " times",
                      this, &row, row.parent_path.c_str(), row.name.c_str(), row.comp_id, row.revision_exists,
                      row.revision, row.upload_err_count);
        what = "uploadChangeLog_remove";
        rc = localDb.uploadChangeLog_remove(row.row_id);
    }
    commitDbTransactions(batch, 0, false);
    // The row can be gone already: another result may have cleared the whole log while this upload
    // was running. That is no reason to end the pass.
    if (rc == SYNC_AGENT_DB_NO_ROW) {
        LOG_WARN("%p: already removed, %s(%" PRIu64 "). Continuing.", this, what, row.row_id);
    } else if (rc != 0) {
        LOG_CRITICAL("%p: result(%p): %s(%" PRIu64 ") failed: %d", this, &row, what, row.row_id, rc);
        HANDLE_DB_FAILURE();
        endPass = true;
    }
}

// False ends the pass, after a stop, where the row stays for the next start, or after a database
// failure. Cloud errors let the pass go on: a transient one keeps the row for the error pass, any
// other drops it and asks for a server scan.
bool SyncConfigOneWayUpImpl::folderCreate(const SCRow_uploadChangeLog& row, SyncDbBatch& batch) {
    bool endPass = false;
    uint64_t parentCompId = 0;
    beginDbTransactions(batch);
    int rc = getParentCompId(row, parentCompId);
    commitDbTransactions(batch, 0, false);
    if (rc == SYNC_AGENT_ERR_STOPPING) return false;
    if (rc != 0) {
        if (isTransientError(rc)) {
            LOG_WARN("%p: getParentCompId, (%s,%s): %d", this, row.parent_path.c_str(), row.name.c_str(), rc);
            handleChangeLogResult(true, row, batch, endPass);
        } else {
            LOG_ERROR("%p: getParentCompId, (%s,%s): %d", this, row.parent_path.c_str(), row.name.c_str(), rc);
            setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
            handleChangeLogResult(false, row, batch, endPass);
        }
        return !endPass;
    }
    ServerPath path = serverPathOf(getRelPath(row));
    LOG_INFO("%p: ACTION UP mkdir %s", this, path.c_str());
    VcsMakeDirResponse resp;
    rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().make_dir(session, http, dataset, path.str(), parentCompId, 1, 1,
                                            access_info.deviceId, false, resp);
    });
    if (rc == SYNC_AGENT_ERR_STOPPING) return false;
    if (rc == 0) {
        SCRow_syncHistoryTree h;
        h.parent_path = row.parent_path;
        h.name = row.name;
        h.is_dir = true;
        h.comp_id_exists = true;
        h.comp_id = resp.compId;
        // The history row is written before the log row is removed. In the other order, a kill
        // between the two would lose the new id with no row left to ask for the folder again.
        beginDbTransactions(batch);
        rc = localDb.syncHistoryTree_add(h);
        commitDbTransactions(batch, 0, false);
        if (rc != 0) {
            LOG_CRITICAL("%p: syncHistoryTree_add(%s) failed: %d", this, path.c_str(), rc);
            HANDLE_DB_FAILURE();
        }
        handleChangeLogResult(false, row, batch, endPass);
    } else if (isTransientError(rc)) {
        LOG_WARN("%p: vcs_post_dir transient error: %d", this, rc);
        handleChangeLogResult(true, row, batch, endPass);
    } else {
        // The cloud already has a folder that the history does not know. A server scan will record
        // its id, so the short wait is used; other refusals wait for the normal retry time.
        if (rc == FOLDER_EXISTS) {
            LOG_WARN("%p: Master state out of sync with infra: %d,parentCompId(%" PRIu64 "),mkdir:%s", this, rc,
                     parentCompId, path.c_str());
            setErrorNeedsRemoteScan(shortRescanWait());
        } else {
            LOG_ERROR("%p: Master state out of sync with infra: %d,parentCompId(%" PRIu64 "),mkdir:%s", this, rc,
                      parentCompId, path.c_str());
            setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
        }
        handleChangeLogResult(false, row, batch, endPass);
    }
    return !endPass;
}

// Returns 0 when the row is dealt with or its task has started, 1 to end the pass, and 2 when the
// pool did not take the task. Until the hand-over the task belongs to this method, which deletes
// it on each early return; afterwards PerformUploadTask deletes it.
int SyncConfigOneWayUpImpl::prepareUpload(const SCRow_uploadChangeLog& row, SyncDbBatch& batch,
                                          std::list<UploadFileTask*>& tasks, std::list<UploadFileResult*>& results) {
    bool endPass = false;
    RelPath rel = getRelPath(row);
    SCRow_syncHistoryTree hist;
    auto* task = new UploadFileTask;
    task->row = row;
    task->owner = this;
    task->tasks = &tasks;
    task->results = &results;
    int rc = historyTreeGetByRelPath(rel, hist);
    if (rc == 0 && !hist.is_dir) {
        task->hasCompId = hist.comp_id_exists;
        task->compId = hist.comp_id;
        // The cloud expects the number that follows the last known revision: a recorded 4 is
        // uploaded as 5, and a file with no recorded revision as 1. If the cloud has moved on
        // meanwhile, performUpload meets BAD_UPLOAD_REVISION.
        task->uploadRevision = hist.revision_exists ? hist.revision + 1 : 1;
        task->recordedMtime = hist.local_mtime_exists ? hist.local_mtime : 0;
    } else if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
        LOG_CRITICAL("%p: syncHistoryTree_getEntry(%s) failed: %d", this, rel.c_str(), rc);
        HANDLE_DB_FAILURE();
        delete task;
        return 1;
    }
    AbsPath abs = absPathOf(rel);
    VPLFS_stat_t st;
    if (!statPlainFile(rel, st, rc)) {
        // rc 0 means that something exists under the name but is not a plain file. As with a
        // missing file there is nothing to send, so the row is dropped and a later scan judges
        // what is there.
        if (rc == VPL_ERR_NOENT || rc == 0)
            LOG_INFO("%p: File (%s) no longer exists", this, abs.c_str());
        else
            LOG_WARN("%p: VPLFS_Stat(%s) failed: %d", this, abs.c_str(), rc);
        delete task;
        handleChangeLogResult(false, row, batch, endPass);
        return endPass ? 1 : 0;
    }
    // The time and size are noted before the transfer. performUpload compares them with a fresh
    // stat afterwards to find out whether the file changed while it was being sent.
    task->mtime = st.vpl_mtime;
    task->ctime = st.vpl_ctime;
    task->size = st.size;
    if (waitUntilTimeIsSettled(st.vpl_mtime) == 1) {
        delete task;
        return 1;
    }
    beginDbTransactions(batch);
    rc = getParentCompId(row, task->parentCompId);
    commitDbTransactions(batch, 0, false);
    if (rc == SYNC_AGENT_ERR_STOPPING) {
        delete task;
        return 1;
    }
    if (rc != 0) {
        delete task;
        if (isTransientError(rc)) {
            LOG_WARN("%p: getParentCompId, (%s,%s): %d", this, row.parent_path.c_str(), row.name.c_str(), rc);
            handleChangeLogResult(true, row, batch, endPass);
            return endPass ? 1 : 0;
        }
        LOG_ERROR("%p: getParentCompId, (%s,%s): %d", this, row.parent_path.c_str(), row.name.c_str(), rc);
        // The parent cannot be found or made, so the log rests on a history that no longer fits
        // the cloud. The whole log is cleared, not just this row, and the server scan asked for
        // here leads to new decisions. Uploads still running are collected by the caller's
        // draining loop.
        setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
        beginDbTransactions(batch);
        rc = localDb.uploadChangeLog_clear();
        commitDbTransactions(batch, 0, false);
        if (rc != 0) {
            LOG_CRITICAL("%p: uploadChangeLog_clear() failed: %d", this, rc);
            HANDLE_DB_FAILURE();
        }
        return 1;
    }
    VPLMutex_Lock(&mutex);
    // Listed before it starts, because the pass takes the tasks in this list as the running ones
    // and PerformUploadTask removes the entry when it is done.
    tasks.push_back(task);
    // The virtual types post just the metadata here, with no content to transfer, so they do not
    // use the pool.
    if (!thread_pool || virtualUpload()) {
        // Run here, without the mutex, so that a close can still cancel it.
        VPLMutex_Unlock(&mutex);
        PerformUploadTask(task);
        VPLMutex_Lock(&mutex);
    } else {
        uint64_t info = reinterpret_cast<uintptr_t>(this);
        // The mutex is held during the hand-over. A task that finishes at once has to wait for it
        // in PerformUploadTask, so it cannot leave the list or be deleted before this method has
        // dealt with the return code.
        rc = dedicated_thread ? thread_pool->AddTaskDedicatedThread(&task_sem, PerformUploadTask, task, info)
                              : thread_pool->AddTask(PerformUploadTask, task, info);
        if (rc != 0) {
            tasks.remove(task);
            delete task;
            VPLMutex_Unlock(&mutex);
            return rc == SYNC_AGENT_ERR_POOL_SHUTDOWN ? 1 : 2;
        }
    }
    LOG_INFO("%p: task(%p): Created task uploadEntryRow(%" PRIu64 ")", this, task, row.row_id);
    VPLMutex_Unlock(&mutex);
    return 0;
}

// Runs on a pool thread, or directly on the worker. It writes nothing to the database: the outcome
// travels in the result, with a copy of the row because the task is deleted here. The upload
// itself runs without the mutex, which it needs for a short time to ask for a rescan.
void SyncConfigOneWayUpImpl::PerformUploadTask(void* arg) {
    auto* task = static_cast<UploadFileTask*>(arg);
    SyncConfigOneWayUpImpl* self = task->owner;
    auto* result = new UploadFileResult;
    LOG_DEBUG("%p: task(%p): Created UploadFileResult:%p", self, task, result);
    self->performUpload(*task, *result);
    result->row = task->row;
    result->size = task->size;
    LOG_INFO("%p: task(%p) --> result(%p)", self, task, result);
    // The result goes in and the task comes out under one lock. If the lists were seen with the
    // task gone and the result not yet there, the draining loop could end early and the result
    // would be pushed to a list that no longer exists.
    MutexAutoLock lock(&self->mutex);
    task->results->push_back(result);
    task->tasks->remove(task);
    delete task;
}

// Fetches an upload address, sends the content, checks that the file is unchanged, and posts the
// metadata last, so that a plain upload creates no revision before its content is there. If it
// returns with no flag set and no history, as for a file that has vanished, the log row is
// dropped.
void SyncConfigOneWayUpImpl::performUpload(UploadFileTask& task, UploadFileResult& result) {
    RelPath rel = getRelPath(task.row);
    AbsPath abs = absPathOf(rel);
    ServerPath sp = serverPathOf(rel);
    LOG_INFO("%p: task(%p->%p): ACTION UP upload begin:%s rowId(%" PRIu64 "),mtimes(%" PRIu64 ",%" PRIu64
             "),ctime(%" PRIu64 "),compId(%" PRIu64 "),revUp(%" PRIu64 ")",
             this, &task, &result, abs.c_str(), task.row.row_id, task.recordedMtime, task.mtime, task.ctime,
             task.hasCompId ? task.compId : 0, task.uploadRevision);
    VcsAccessInfo access;
    const bool virt = virtualUpload();
    if (!virt) {
        int rc = callWithRetries(true, [&](VPLHttp2& http) {
            return SyncConfig_VcsOps().access_info_for_file_put(session, http, dataset, false, access);
        });
        if (rc == SYNC_AGENT_ERR_STOPPING) {
            result.endPass = true;
            return;
        }
        if (rc != 0) {
            if (isTransientError(rc)) {
                LOG_WARN("%p: task(%p): vcs_access_info_for_file_put failed: %d", this, &task, rc);
                result.transient = true;
            } else {
                LOG_ERROR("%p: task(%p): vcs_access_info_for_file_put failed: %d", this, &task, rc);
                setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
            }
            return;
        }
        rc = callWithRetries(true, [&](VPLHttp2& http) {
            return SyncConfig_VcsOps().s3_putFileHelper(access, http, nullptr, nullptr, abs.str(), false);
        });
        if (rc == SYNC_AGENT_ERR_STOPPING) {
            result.endPass = true;
            return;
        }
        if (rc != 0) {
            LOG_WARN("%p: task(%p): vcs_s3_putFileHelper returned %d", this, &task, rc);
            // Any failure of the content transfer counts as transient, whatever its code. The
            // error count of the row puts a limit on the attempts.
            result.transient = true;
            return;
        }
        VPLFS_stat_t st;
        rc = VPLFS_Stat(abs.c_str(), &st);
        if (rc == VPL_ERR_NOENT) {
            LOG_INFO("%p: task(%p): File (%s) no longer exists", this, &task, abs.c_str());
            return;
        }
        if (rc != 0) {
            LOG_WARN("%p: task(%p): VPLFS_Stat(%s) failed: %d", this, &task, abs.c_str(), rc);
            return;
        }
        // The bytes sent may be a mix of old and new content. Nothing has been posted yet, so no
        // revision refers to them. The row is dropped and the rescan queues the file again as it
        // is then.
        if (static_cast<uint64_t>(st.vpl_mtime) != task.mtime || st.size != task.size || st.isSymLink) {
            LOG_INFO("%p: task(%p): %s file changed during upload. Upload safely abandoned. (%" PRIu64 ",%" PRIu64
                     ")->(%" PRIu64 ",%" PRIu64 ")",
                     this, &task, abs.c_str(), task.mtime, task.size, (uint64_t)st.vpl_mtime, st.size);
            rescanChangedFileLater();
            return;
        }
    }
    int rc = vcsPostFileMetadataAfterQxsUpload(sp, task, !virt, access, result.addHistory, result.history);
    if (rc == 0) {
        result.parentCompId = task.parentCompId;
        LOG_INFO("%p: task(%p): ACTION UP upload done:%s", this, &task, abs.c_str());
    } else if (rc == SYNC_AGENT_ERR_STOPPING) {
        result.endPass = true;
    } else if (isTransientError(rc)) {
        LOG_WARN("%p: task(%p): vcs_post_file_metadata(%d) parentCompId(%" PRIu64 "),postFileMetadata(%s),compId(%" PRIu64
                 ")",
                 this, &task, rc, task.parentCompId, sp.c_str(), task.compId);
        result.transient = true;
    } else if (rc == BAD_UPLOAD_REVISION) {
        // The cloud already holds a revision the history does not know: we posted 5, say, and 5
        // exists. Other rows may be just as outdated, so the log is cleared and remade after a
        // server scan. This can happen in normal use, hence the shorter wait and the milder log
        // level.
        setErrorNeedsRemoteScan(shortRescanWait());
        LOG_INFO("%p: task(%p): Handling UploadRevision problem through re-scan. Clearing uploadChangeLog. "
                 "vcs_post_file_metadata(%d): parentCompId(%" PRIu64 "),postFileMetadata(%s),compId(%" PRIu64 ")",
                 this, &task, rc, task.parentCompId, sp.c_str(), task.compId);
        result.clearChangeLog = true;
        result.endPass = true;
    } else {
        setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
        LOG_ERROR("%p: task(%p): vcs_post_file_metadata(%d): parentCompId(%" PRIu64 "),postFileMetadata(%s),compId(%" PRIu64
                  "). Clearing uploadChangeLog.",
                  this, &task, rc, task.parentCompId, sp.c_str(), task.compId);
        result.clearChangeLog = true;
        result.endPass = true;
    }
}

// Posts one revision and fills in the history row for it, but leaves storing the row to
// handleUlTaskResult on the worker. addHistory becomes true only together with a return of 0.
// contentUploaded is false for the virtual types, whose content follows later.
int SyncConfigOneWayUpImpl::vcsPostFileMetadataAfterQxsUpload(const ServerPath& path, const UploadFileTask& task,
                                                              bool contentUploaded, const VcsAccessInfo& access,
                                                              bool& addHistory, SCRow_syncHistoryTree& history) {
    history.clear();
    addHistory = false;
    // Times the service refuses (before one second after the epoch) are posted as one
    // second; the history keeps the local time so that the file is not seen as changed.
    uint64_t mtime = postedTime(task.mtime);
    uint64_t ctime = postedTime(task.ctime);
    VcsFileMetadataResponse resp;
    int rc = callWithRetries(true, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().post_file_metadata(session, http, dataset, path.str(), task.parentCompId,
                                                      task.hasCompId, task.compId, task.uploadRevision, mtime, ctime,
                                                      task.size, "", access_info.deviceId, contentUploaded,
                                                      access.accessUrl, false, resp);
    });
    if (rc != 0) return rc;
    if (resp.numOfRevisions == 0 || resp.revisionList.empty()) {
        LOG_ERROR("%p: fileMetadataResp has 0 revisions (%s, %" PRIu64 ",%" PRIu64 ", %lu)", this, path.c_str(),
                  resp.compId, resp.numOfRevisions, (unsigned long)resp.revisionList.size());
        return SYNC_AGENT_ERR_FAIL;
    }
    // The revision just made, not an older one the answer lists too: the next edit's
    // upload revision follows from it.
    const uint64_t posted = postedRevision(resp);
    if (resp.numOfRevisions != 1 || resp.revisionList.size() != 1)
        LOG_ERROR("%p: fileMetadataResp multiple revisions (%s, %" PRIu64 ",%" PRIu64 ", %lu), using the newest (%" PRIu64
                  ")",
                  this, path.c_str(), resp.compId, resp.numOfRevisions, (unsigned long)resp.revisionList.size(), posted);
    addHistory = true;
    history.parent_path = task.row.parent_path;
    history.name = task.row.name;
    history.comp_id_exists = true;
    history.comp_id = resp.compId;
    history.revision_exists = true;
    history.revision = posted;
    history.local_mtime_exists = true;
    // A file dated half a second after the epoch is posted as one second. If the answer gives that
    // second back, the half second is recorded and the file still matches its row. A different
    // time in the answer is recorded as it came.
    history.local_mtime = resp.lastChangedNanoSecs == mtime ? task.mtime : resp.lastChangedNanoSecs;
    return 0;
}

// Records an upload's outcome on the worker: first the history row, then the fate of the log row.
// If the history cannot be written the pass ends. endPass reports what happened here;
// processResults also looks at the flag the task itself set.
void SyncConfigOneWayUpImpl::handleUlTaskResult(UploadFileResult& result, SyncDbBatch& batch, bool& endPass) {
    endPass = false;
    if (result.clearChangeLog) {
        // One result can invalidate the whole log. Uploads that are still running lose their rows
        // too; their results find the row gone and handleChangeLogResult accepts that.
        beginDbTransactions(batch);
        int rc = localDb.uploadChangeLog_clear();
        commitDbTransactions(batch, 0, false);
        if (rc != 0) {
            LOG_CRITICAL("%p: result(%p): uploadChangeLog_clear() failed: %d", this, &result, rc);
            HANDLE_DB_FAILURE();
        }
        endPass = true;
        return;
    }
    if (result.endPass && !result.addHistory) return;  // stopped: the row stays for the next start
    if (result.addHistory) {
        // In the virtual types the history row and the job set go into one transaction,
        // committed at once: a kill between them would leave a revision without content
        // that nothing ever fills.
        bool virt = virtualUpload();
        beginDbTransactions(batch);
        int rc = localDb.syncHistoryTree_add(result.history);
        if (rc != 0) {
            LOG_CRITICAL("%p: result(%p): syncHistoryTree_add:%d", this, &result, rc);
            HANDLE_DB_FAILURE();
            endPass = true;
        }
        if (rc == 0 && virt) {
            // The job set names the revision that was just posted. The content is attached to that
            // same revision later and no further one is made for it.
            rc = localDb.deferredUploadJobSet_add(result.row.parent_path, result.row.name, result.parentCompId, true,
                                                  result.history.comp_id, true, result.history.revision,
                                                  result.history.local_mtime);
            if (rc != 0) {
                LOG_CRITICAL("%p: result(%p): deferredUploadJobSet_add:%d", this, &result, rc);
                HANDLE_DB_FAILURE();
                endPass = true;
            }
        }
        commitDbTransactions(batch, result.size, virt);
        if (rc == 0 && virt) {
            MutexAutoLock lock(&mutex);
            // The deferred loop is woken after the commit. It reads through its own connection and
            // would not see the new job set before that.
            deferred_full_pass_requested = true;
            VPLCond_Broadcast(&cond);
        }
    }
    bool end = false;
    handleChangeLogResult(result.transient, result.row, batch, end);
    endPass = endPass || end;
}

// Deletes one file, named by id and revision. The return value follows folderCreate: false for a
// stop, with the row kept, or for a database failure.
bool SyncConfigOneWayUpImpl::fileDelete(const SCRow_uploadChangeLog& row, SyncDbBatch& batch) {
    bool endPass = false;
    if (!row.comp_id_exists || !row.revision_exists) {
        // Nothing can be named in the cloud: drop the row and the record.
        LOG_ERROR("%p: delete of (%s,%s) without compId or revision", this, row.parent_path.c_str(), row.name.c_str());
        localDb.syncHistoryTree_remove(row.parent_path, row.name);
        handleChangeLogResult(false, row, batch, endPass);
        return !endPass;
    }
    ServerPath sp = serverPathOf(getRelPath(row));
    LOG_INFO("%p: ACTION UP delete begin (file):%s,compId(%" PRIu64 "),rev(%" PRIu64 ")", this, sp.c_str(), row.comp_id,
             row.revision);
    int rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().delete_file(session, http, dataset, sp.str(), row.comp_id, row.revision, false);
    });
    if (rc == SYNC_AGENT_ERR_STOPPING) return false;
    if (rc == 0) {
        beginDbTransactions(batch);
        // The record goes before the log row does. After a kill between the two, the next start
        // repeats the delete with the id and revision that the log row holds itself.
        rc = localDb.syncHistoryTree_remove(row.parent_path, row.name);
        commitDbTransactions(batch, 0, false);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: syncHistoryTree_remove(%s,%s), %d", this, row.parent_path.c_str(), row.name.c_str(), rc);
            HANDLE_DB_FAILURE();
            return false;
        }
        LOG_INFO("%p: ACTION UP delete done:%s", this, sp.c_str());
        handleChangeLogResult(false, row, batch, endPass);
    } else if (isTransientError(rc)) {
        LOG_WARN("%p: Transient err during UPLOAD_ACTION_DELETE:%d, %s", this, rc, sp.c_str());
        handleChangeLogResult(true, row, batch, endPass);
    } else {
        // The log row is dropped but the history row stays. If the cloud no longer lists the file,
        // the server scan removes the record. If it does, the row gets the cloud's current
        // revision, and a local scan can queue a delete that names it.
        setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
        LOG_ERROR("%p: Master state out of sync with infra, component not deleted: compId(%" PRIu64 "),err:%s", this,
                  row.comp_id, sp.c_str());
        handleChangeLogResult(false, row, batch, endPass);
    }
    return !endPass;
}

// Repeats a call until it succeeds, fails for good or a stop comes; there is no limit on the
// attempts. Each third one first waits the full error retry time: attempts 1 and 2, a long pause,
// 3, 4 and 5, a long pause, 6. Giving up in the middle of a recursive delete would mean listing
// the tree from the top again.
template <typename Call>
int SyncConfigOneWayUpImpl::patientCall(Call&& call) {
    for (int attempt = 1;; attempt++) {
        if (attempt % 3 == 0) {
            VPLTime_t wait = SyncConfig_GetTiming().errorRetryWait;
            LOG_WARN("%p: Transient errors during folder delete.  Pausing for %" PRIu64, this, (uint64_t)wait);
            {
                MutexAutoLock lock(&mutex);
                setErrorTimeout(wait);
            }
            if (checkForPauseStopHelper(true, wait, false, false) == 1) return SYNC_AGENT_ERR_STOPPING;
            LOG_INFO("%p: Time to retry transient error.", this);
        }
        // Each attempt has its own handle, registered for the length of the call and withdrawn
        // before it goes out of scope. Both steps also notice a stop.
        VPLHttp2 http;
        if (setHttpHandleAndCheckForStop(http)) return SYNC_AGENT_ERR_STOPPING;
        int rc = call(http);
        if (clearHttpHandleAndCheckForPauseStop(http, false, 0) == 1) return SYNC_AGENT_ERR_STOPPING;
        if (!isTransientError(rc)) return rc;
        logTransient(rc, attempt - 1);
        if (attemptWait(false) == 1) return SYNC_AGENT_ERR_STOPPING;
    }
}

// Deletes one folder, which the caller has emptied as far as it could. Transient errors are
// retried inside patientCall; a failure that comes back asks for a server scan, and its code lets
// the caller keep the row or drop it.
int SyncConfigOneWayUpImpl::callVcsDeleteDir(const std::string& path, uint64_t compId) {
    LOG_ALWAYS("%p: ACTION UP   delete dir (recursive) begin:%s", this, path.c_str());
    int rc = patientCall([&](VPLHttp2& http) {
        return SyncConfig_VcsOps().delete_dir(session, http, dataset, path, compId, false, 0, false);
    });
    if (rc == SYNC_AGENT_ERR_STOPPING) return rc;
    if (rc == 0) {
        LOG_ALWAYS("%p: ACTION UP   delete dir (recursive) done:%s", this, path.c_str());
        return 0;
    }
    setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
    LOG_ERROR("%p: vcs_delete_dir failed:%s, %d", this, path.c_str(), rc);
    return rc;
}

// Walks the cloud tree with two stacks, one of folders to list and one of folders to delete. Files
// are deleted once their folder is listed, and a folder without subfolders right after its files.
// Take A with B and C, and D in B: C goes first, then D, and after the walk B and then A. The tree
// is read from the cloud, so entries that the history does not know are deleted too.
bool SyncConfigOneWayUpImpl::vcsRmFolderRecursive(const SCRow_uploadChangeLog& row, SyncDbBatch& batch) {
    if (!row.comp_id_exists) FAILED_ASSERT("currUploadEntry.comp_id_exists");
    ServerPath top = serverPathOf(getRelPath(row));
    LOG_INFO("%p: ACTION UP recursive delete begin (dir):%s", this, top.c_str());
    beginDbTransactions(batch);
    int firstError = 0;
    struct Folder {
        std::string path;
        uint64_t compId;
    };
    std::vector<Folder> scanStack{{top.str(), row.comp_id}};
    std::vector<Folder> deleteStack;
    bool stopped = false;
    while (!scanStack.empty() && !stopped) {
        Folder f = scanStack.back();
        scanStack.pop_back();
        deleteStack.push_back(f);
        std::vector<VcsFile> files;
        bool hasSubfolders = false;
        uint64_t offset = 0;
        VcsGetDirResponse resp;
        do {
            int rc = patientCall([&](VPLHttp2& http) {
                return SyncConfig_VcsOps().read_folder_paged(session, http, dataset, f.path, f.compId, offset + 1,
                                                             PAGE_SIZE, false, resp);
            });
            if (rc == 0 && !listingPageUsable(ServerPath(f.path), resp, offset + 1)) rc = SYNC_AGENT_ERR_FAIL;
            if (rc == SYNC_AGENT_ERR_STOPPING) {
                stopped = true;
                break;
            }
            if (rc != 0) {
                LOG_ERROR("%p: vcs_read_folder:%d, dset:%" PRIu64 ", folder:%s", this, rc, dataset.id, f.path.c_str());
                // A folder already gone needs no delete.
                if (!isFolderGoneError(rc) && firstError == 0) firstError = rc;
                if (isFolderGoneError(rc)) deleteStack.pop_back();
                setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
                break;
            }
            // The files are gathered over all pages and deleted after the last one. Deleting
            // between pages would move the remaining entries forward, and the next offset would
            // skip some of them.
            for (const auto& file : resp.files) files.push_back(file);
            for (const auto& d : resp.dirs) {
                // The names only form a cloud path here: anything but '/' is harmless.
                if (d.name.empty() || d.name.find('/') != std::string::npos) continue;
                scanStack.push_back({f.path + "/" + d.name, d.compId});
                hasSubfolders = true;
            }
            offset += PAGE_SIZE;
        } while (offset < resp.numOfFiles);
        if (stopped) break;
        for (const auto& file : files) {
            if (file.name.empty() || file.name.find('/') != std::string::npos) continue;
            std::string fp = f.path + "/" + file.name;
            LOG_ALWAYS("%p: ACTION UP   delete file (recursive) begin:%s", this, fp.c_str());
            int rc = patientCall([&](VPLHttp2& http) {
                return SyncConfig_VcsOps().delete_file(session, http, dataset, fp, file.compId,
                                                       file.latestRevision.revision, false);
            });
            if (rc == SYNC_AGENT_ERR_STOPPING) {
                stopped = true;
                break;
            }
            if (rc != 0) {
                LOG_ERROR("%p: Error deleting \"%s\" from VCS", this, fp.c_str());
                // The walk goes on after a failure and deletes what it can. The first error is
                // kept, because it decides below whether the row is retried or dropped.
                if (firstError == 0) firstError = rc;
                setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
            } else {
                LOG_ALWAYS("%p: ACTION UP   delete file (recursive) done:%s", this, fp.c_str());
            }
        }
        if (stopped) break;
        // The path is compared because a folder found to be gone was taken off the stack above;
        // the top entry is then a different folder, which must wait for its own turn.
        if (!hasSubfolders && !deleteStack.empty() && deleteStack.back().path == f.path) {
            deleteStack.pop_back();
            int rc = callVcsDeleteDir(f.path, f.compId);
            if (rc == SYNC_AGENT_ERR_STOPPING) {
                stopped = true;
                break;
            }
            if (rc != 0 && firstError == 0) firstError = rc;
        }
    }
    // What is left are the folders with subfolders. A folder was pushed before those below it, so
    // taking them from the back deletes children before their parents.
    while (!stopped && !deleteStack.empty()) {
        Folder f = deleteStack.back();
        deleteStack.pop_back();
        int rc = callVcsDeleteDir(f.path, f.compId);
        if (rc == SYNC_AGENT_ERR_STOPPING) {
            stopped = true;
            break;
        }
        if (rc != 0 && firstError == 0) firstError = rc;
    }
    // The log row and the history stay as they are. The next start walks the tree again and finds
    // only what is still there.
    if (stopped) {
        commitDbTransactions(batch, 0, true);
        return false;
    }
    int code = firstError;
    // The records go only if the whole tree was deleted without an error. After a partial failure
    // they are kept, so that a retry or a scan still knows the ids.
    if (code == 0) {
        int rc = recursiveDirDeleteFromDb(row.parent_path, row.name);
        if (rc != 0) {
            LOG_ERROR("%p: vcsRmFolderRecursive:(%s,%s)", this, row.parent_path.c_str(), row.name.c_str());
            code = rc;
        }
    }
    commitDbTransactions(batch, 0, false);
    bool endPass = false;
    if (code == 0) {
        LOG_INFO("%p: ACTION UP delete done:%s", this, top.c_str());
        handleChangeLogResult(false, row, batch, endPass);
    } else if (isTransientError(code)) {
        LOG_WARN("%p: Transient err during UPLOAD_ACTION_DELETE:%d, %s", this, code, top.c_str());
        handleChangeLogResult(true, row, batch, endPass);
    } else {
        setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
        LOG_ERROR("%p: Master state out of sync with infra, component not deleted: compId(%" PRIu64 "),err:%s", this,
                  row.comp_id, top.c_str());
        handleChangeLogResult(false, row, batch, endPass);
    }
    return !endPass;
}

// Works like recursiveRemoveDirFromLocalDb, but starts from a path and reports a failed listing to
// the caller, which then does not treat the delete as done. The folder itself is the first entry
// of the list and so the last row to be removed. Failed removals of single rows are logged and do
// not change the return value.
int SyncConfigOneWayUpImpl::recursiveDirDeleteFromDb(const std::string& parentPath, const std::string& name) {
    std::deque<std::string> queue{getRelPath(parentPath, name).str()};
    std::vector<std::pair<std::string, std::string>> folders{{parentPath, name}};
    while (!queue.empty()) {
        std::string dir = queue.front();
        queue.pop_front();
        std::vector<SCRow_syncHistoryTree> children;
        int rc = localDb.syncHistoryTree_getChildren(dir, children);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: syncHistoryTree_get(%s) failed: %d", this, dir.c_str(), rc);
            HANDLE_DB_FAILURE();
            return rc;
        }
        for (const auto& c : children) {
            if (isRoot(c)) continue;
            if (c.is_dir) {
                queue.push_back(getRelPath(c).str());
                folders.emplace_back(c.parent_path, c.name);
            } else {
                rc = localDb.syncHistoryTree_remove(c.parent_path, c.name);
                if (rc != 0) LOG_CRITICAL("%p: syncHistoryTree_remove:(%s,%s)", this, c.parent_path.c_str(), c.name.c_str());
            }
        }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        int rc = localDb.syncHistoryTree_remove(it->first, it->second);
        if (rc != 0) LOG_CRITICAL("%p: syncHistoryTree_remove:(%s,%s)", this, it->first.c_str(), it->second.c_str());
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Deferred uploads

int SyncConfigOneWayUpImpl::getNextDeferredUploadJobSet(bool errPass, uint64_t afterRowId, uint64_t maxRowId,
                                                        SCRow_deferredUploadJobSet& out) {
    // Reads through deferredUploadDb, the connection of the deferred loop's thread, and not
    // through the worker's localDb. As in the change log, only the error pass has an upper limit.
    if (errPass) return deferredUploadDb.deferredUploadJobSet_getErrAfterRowId(afterRowId, maxRowId, out);
    return deferredUploadDb.deferredUploadJobSet_getAfterRowId(afterRowId, out);
}

void SyncConfigOneWayUpImpl::refreshDeferredStatus() {
    // Join clears the flag before it waits for this thread: the status is then no longer
    // this thread's to publish.
    if (deferredUploadThreadInit) calcDeferredUploadLoopStatus(deferredUploadDb);
}

// Sends the content for revisions that were posted without it. A full pass walks the job sets from
// the start, an error pass those that have failed before. Between passes the loop waits for the
// worker's request or the retry time. Under the plain upload type it works off what an earlier
// virtual type has left and then ends its own thread.
void SyncConfigOneWayUpImpl::deferredUploadLoop() {
    if (family() != SYNC_DB_FAMILY_UPLOAD) return;
    {
        // Job sets left by an earlier run are worked at once.
        MutexAutoLock lock(&mutex);
        deferred_full_pass_requested = true;
        deferred_error_pass_requested = true;
    }
    while (true) {
        ASSERT(!VPLMutex_LockedSelf(&mutex));
        bool errPass = false, run = false;
        {
            MutexAutoLock lock(&mutex);
            if (stop_requested) return;
            // One request is taken per round, the full pass first. If both are set, the error
            // request stays set, the wait below is skipped and the error pass runs in the next
            // round.
            if (deferred_full_pass_requested) {
                deferred_full_pass_requested = false;
                run = true;
            } else if (deferred_error_pass_requested) {
                deferred_error_pass_requested = false;
                run = true;
                errPass = true;
            }
        }
        if (run) {
            uint64_t maxRowId = 0;
            bool walk = true;
            if (errPass) {
                int rc = deferredUploadDb.deferredUploadJobSet_getMaxRowId(maxRowId);
                if (rc == SYNC_AGENT_DB_NO_ROW) {
                    walk = false;
                } else if (rc != 0) {
                    LOG_CRITICAL("%p: Should never happen:deferredUploadJobSet_getMaxRowId,%d", this, rc);
                    HANDLE_DB_FAILURE();
                    return;
                }
            }
            uint64_t afterRowId = 0;
            while (walk) {
                SCRow_deferredUploadJobSet row;
                int rc = getNextDeferredUploadJobSet(errPass, afterRowId, maxRowId, row);
                if (rc == SYNC_AGENT_DB_NO_ROW) break;
                if (rc != 0) {
                    LOG_CRITICAL("%p: uploadChangeLog_get() failed: %d", this, rc);
                    HANDLE_DB_FAILURE();
                    break;
                }
                // Moved on before the row is handled, so that each "continue" below leads to the
                // next row and not back to the same one.
                afterRowId = row.row_id;
                bool endPass = false;
                if (!isValidDirEntry(row.name) ||
                    (!row.parent_path.empty() && (row.parent_path.front() == '/' || row.parent_path.back() == '/'))) {
                    LOG_ERROR("%p: Bad entry added to deferred upload job set: \"%s\"", this, row.name.c_str());
                    handleJobSetResult(false, row, endPass);
                    if (endPass) break;
                    continue;
                }
                if (checkForPauseStopWithinDeferredUploadLoop() == 1) return;
                AbsPath abs = absPathOf(getRelPath(row));
                VPLFS_stat_t st;
                if (!statPlainFile(getRelPath(row), st, rc)) {
                    if (rc == VPL_ERR_NOENT || rc == 0)
                        LOG_INFO("%p: File (%s) no longer exists", this, abs.c_str());
                    else
                        LOG_WARN("%p: VPLFS_Stat(%s) failed: %d", this, abs.c_str(), rc);
                    handleJobSetResult(false, row, endPass);
                    if (endPass) {
                        LOG_ERROR("%p: Handle result end function", this);
                        break;
                    }
                    continue;
                }
                {
                    MutexAutoLock lock(&mutex);
                    refreshDeferredStatus();
                }
                LOG_INFO("%p: task(%p): Created task uploadEntryRow(%" PRIu64 ")", this, &row, row.row_id);
                bool transient = false;
                performDeferredUpload(row, st, transient, endPass);
                if (endPass) break;  // stopping: the job set stays
                handleJobSetResult(transient, row, endPass);
                LOG_INFO("%p: Processed result(%p), rowId:%" PRIu64 ",afterRowId:%" PRIu64, this, &row, row.row_id,
                         afterRowId);
                if (endPass) break;
            }
        }
        MutexAutoLock lock(&mutex);
        if (stop_requested) return;
        refreshDeferredStatus();
        if (type == SYNC_TYPE_ONE_WAY_UPLOAD && !deferred_jobs_exist && !deferred_has_error) {
            // Written without the lock: the worker may hold an open batch on its own
            // connection while it waits for this lock (a status update inside a scan),
            // and a write under the lock would wait for that batch until the database's
            // busy time-out failed it. Type 1 makes no job sets, so the decision holds.
            lock.UnlockNow();
            int rc = deferredUploadDb.admin_set_sync_type(type, false, 0);
            lock.Relock(&mutex);
            if (rc != 0) LOG_ERROR("%p:admin_set_sync_type(%d):%d", this, type, rc);
            if (stop_requested) return;
            ASSERT(VPLMutex_LockedSelf(&mutex));
            // Tested again because the lock was released for the write. If a join has begun
            // meanwhile, the flag is false and the joining thread is waiting for this one, which
            // must then not detach itself but end through the stop check.
            if (deferredUploadThreadInit) {
                rc = deferredUploadDb.closeDb();
                if (rc != 0)
                    LOG_ERROR("%p: close deferredUploadDb failed:%d", this, rc);
                else
                    deferredUploadDbOpen = false;
                // Nobody joins this thread any more, so it detaches itself to have its resources
                // freed at exit. Clearing the flag afterwards, still under the mutex, tells others
                // that there is nothing left to join.
                rc = VPLDetachableThread_Detach(&deferredUploadThread);
                if (rc != 0) LOG_ERROR("%p: VPLDetachableThread_Detach:%d.  Exiting anyways.", this, rc);
                LOG_INFO("%p:migration to normal upload done. Exit deferred upload thread.", this);
                deferredUploadThreadInit = false;
                deferred_upload_loop_paused = true;
                updateStatusHelper(worker_status, worker_has_error, worker_work_to_do);
                return;
            }
        }
        while (!deferred_full_pass_requested && !deferred_error_pass_requested) {
            ASSERT(VPLMutex_LockedSelf(&mutex));
            lock.UnlockNow();
            if (checkForPauseStopWithinDeferredUploadLoop() == 1) return;
            lock.Relock(&mutex);
            refreshDeferredStatus();
            // Failed job sets come due with the error retry time (the worker then asks
            // for an error pass); the loop also wakes on its own at that time.
            VPLTime_t wait = getTimeoutUntilNextRetryErrors();
            int rc = VPLCond_TimedWait(&cond, &mutex, wait);
            if (rc != 0 && rc != VPL_ERR_TIMEOUT) LOG_WARN("%p: VPLCond_TimedWait failed: %d", this, rc);
            if (stop_requested) return;
            // The loop's own timer becomes an error pass here, so failed job sets are retried even
            // if the worker does not ask for it.
            if (deferred_has_error && isTimeToRetryErrors()) deferred_error_pass_requested = true;
        }
    }
}

// Sends the content and then attaches it to the revision that the job set names. A job set for
// revision 6 fills revision 6, while performUpload would post the recorded revision plus one. st
// is the caller's stat from before the transfer. If both flags are false on return, the caller
// removes the job set, whether the upload succeeded or failed for good.
void SyncConfigOneWayUpImpl::performDeferredUpload(const SCRow_deferredUploadJobSet& row, const VPLFS_stat_t& st,
                                                   bool& transient, bool& endPass) {
    transient = false;
    endPass = false;
    RelPath rel = getRelPath(row);
    AbsPath abs = absPathOf(rel);
    uint64_t revision = row.last_synced_revision_id_exists ? row.last_synced_revision_id : 1;
    uint64_t compId = row.last_synced_comp_id_exists ? row.last_synced_comp_id : 0;
    LOG_INFO("%p: task(%p->%p): ACTION UP deferred_upload begin:%s rowId(%" PRIu64 "),mtimes(%" PRIu64 ",%" PRIu64
             "),ctime(%" PRIu64 "),compId(%" PRIu64 "),revUp(%" PRIu64 ")",
             this, &row, &row, abs.c_str(), row.row_id, (uint64_t)0, (uint64_t)st.vpl_mtime, (uint64_t)st.vpl_ctime,
             compId, revision);
    VcsAccessInfo access;
    int rc = callWithRetries(true, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().access_info_for_file_put(session, http, dataset, false, access);
    });
    if (rc == SYNC_AGENT_ERR_STOPPING) {
        endPass = true;
        return;
    }
    if (rc != 0) {
        if (isTransientError(rc)) {
            LOG_WARN("%p: task(%p): vcs_access_info_for_file_put failed: %d", this, &row, rc);
            transient = true;
        } else {
            LOG_ERROR("%p: task(%p): vcs_access_info_for_file_put failed: %d", this, &row, rc);
            setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
        }
        return;
    }
    rc = callWithRetries(true, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().s3_putFileHelper(access, http, nullptr, nullptr, abs.str(), false);
    });
    if (rc == SYNC_AGENT_ERR_STOPPING) {
        endPass = true;
        return;
    }
    if (rc != 0) {
        LOG_WARN("%p: task(%p): vcs_s3_putFileHelper returned %d", this, &row, rc);
        transient = true;
        return;
    }
    VPLFS_stat_t after;
    rc = VPLFS_Stat(abs.c_str(), &after);
    if (rc != 0) {
        if (rc == VPL_ERR_NOENT)
            LOG_INFO("%p: task(%p): File (%s) no longer exists", this, &row, abs.c_str());
        else
            LOG_WARN("%p: task(%p): VPLFS_Stat(%s) failed: %d", this, &row, abs.c_str(), rc);
        return;
    }
    // The file no longer is what the posted revision describes, so its content is not attached.
    // The job set is dropped, and the rescan leads to a new revision with a job set of its own.
    if (after.vpl_mtime != st.vpl_mtime || after.size != st.size || after.isSymLink) {
        LOG_INFO("%p: task(%p): %s file changed during upload. Upload safely abandoned. (%" PRIu64 ",%" PRIu64
                 ")->(%" PRIu64 ",%" PRIu64 ")",
                 this, &row, abs.c_str(), (uint64_t)st.vpl_mtime, st.size, (uint64_t)after.vpl_mtime, after.size);
        rescanChangedFileLater();
        return;
    }
    ServerPath sp = serverPathOf(rel);
    rc = callWithRetries(true, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().post_qxs_access_url_virtual(session, http, dataset, sp.str(), compId, revision,
                                                               access, false);
    });
    if (rc == SYNC_AGENT_ERR_STOPPING) {
        endPass = true;
    } else if (rc == 0) {
        LOG_INFO("%p: task(%p): ACTION UP deferred_upload done:%s", this, &row, abs.c_str());
    } else if (isTransientError(rc)) {
        LOG_WARN("%p: task(%p): vcs_post_qxs_access_url_virtual failed: %d", this, &row, rc);
        transient = true;
    } else {
        LOG_ERROR("%p: task(%p): vcs_post_qxs_access_url_virtual failed: %d", this, &row, rc);
        setErrorNeedsRemoteScan(SyncConfig_GetTiming().errorRetryWait);
    }
}

// The counterpart of handleChangeLogResult for job sets, on the deferred loop's connection and
// with the same limit on attempts. The status is worked out anew at the end, because the number of
// waiting or failed job sets may have changed.
void SyncConfigOneWayUpImpl::handleJobSetResult(bool transient, const SCRow_deferredUploadJobSet& row, bool& endPass) {
    endPass = false;
    int rc;
    if (transient && row.error_count <= MAX_ERR_COUNT) {
        rc = deferredUploadDb.deferredUploadJobSet_incErr(row.row_id, 0, 0);
        if (rc == 0) {
            MutexAutoLock lock(&mutex);
            setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
            // The worker waits for the retry time it knew: wake it to learn the new one.
            VPLCond_Broadcast(&cond);
        } else if (rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: result(%p): uploadChangeLog_incErr(%" PRIu64 ") failed: %d", this, &row, row.row_id, rc);
            HANDLE_DB_FAILURE();
            endPass = true;
        }
    } else {
        if (transient)
            LOG_ERROR("%p: result(%p): Abandoning error:%s,%s,%" PRIu64 ",%d,%" PRIu64 " -- Attempted %" PRIu64
                      " times, reason:(%d,%lli)",
                      this, &row, row.parent_path.c_str(), row.name.c_str(), row.last_synced_parent_comp_id,
                      row.last_synced_revision_id_exists, row.last_synced_revision_id, row.error_count,
                      row.error_reason_exists, (long long)row.error_reason);
        rc = deferredUploadDb.deferredUploadJobSet_remove(row.row_id);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: result(%p): deferredUploadJobSet_remove(%" PRIu64 ") failed: %d", this, &row, row.row_id,
                         rc);
            HANDLE_DB_FAILURE();
            endPass = true;
        }
    }
    // The job set was changed or removed while its content was being sent. This is logged and not
    // treated as an error, and the pass goes on.
    if (rc == SYNC_AGENT_DB_NO_ROW)
        LOG_INFO("%p: result(%p): deferred upload changed(%s,%s,%" PRIu64 "):compId(%" PRIu64 "),revisionId(%d,%" PRIu64
                 ")",
                 this, &row, row.parent_path.c_str(), row.name.c_str(), row.row_id, row.last_synced_comp_id,
                 row.last_synced_revision_id_exists, row.last_synced_revision_id);
    MutexAutoLock lock(&mutex);
    refreshDeferredStatus();
}
