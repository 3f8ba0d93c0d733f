/*
 * Keeps a local folder tree and a folder of a dataset in step in both directions. One worker loop
 * makes passes: a local scan fills the upload change log, which is applied, then a remote scan
 * compares cloud listings with the history table, carries out cloud deletes locally and fills the
 * download change log, which is applied in turn. The history table holds, per path, the compId,
 * revision and local time last known as synced, and decisions on both sides rest on it. Requests
 * for work are flags under the mutex, which is released for network and disk work. Log rows are
 * removed only after they were handled, so an interrupted pass can be taken up again.
 */
#include "sync_config_two_way.h"

#include <cinttypes>
#include <deque>

#include "file_utils.h"
#include "log.h"
#include "sync_config_service_codes.h"
#include "sync_config_vcs.h"
#include "vpl_error.h"
#include "vplex_assert.h"

using namespace sync_vcs;

void SyncConfigTwoWayImpl::setErrorNeedsRemoteScan() {
    // Takes the mutex itself; the callers here hold it released. The flag makes the next pass list
    // the cloud again, and the timer bounds how long the worker sleeps before that pass.
    MutexAutoLock lock(&mutex);
    err_needs_remote_scan = true;
    setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
}

// ---------------------------------------------------------------------------------------
// Worker loop

void SyncConfigTwoWayImpl::workerLoop() {
    // The loop ends by returning wherever a stop is seen, either from checkForPauseStop or as
    // SYNC_AGENT_ERR_STOPPING from a call. Work left undone stays in the logs and the scan queue.
    if (checkForPauseStop() == 1) return;
    // Uploads need no such timer: the first local scan of every start rebuilds their log.
    retryCountedDownloadsLater();
    // Held whenever the request flags are read or cleared, and given up with UnlockNow around
    // scans, network calls and log passes. Each branch must retake it before the next flags are
    // touched.
    MutexAutoLock lock(&mutex);
    // Asked for anew on each start. While it is 0, local scans and the ordinary upload step are
    // skipped.
    upload_root_comp_id = 0;
    while (true) {
        if (checkForPauseStop() == 1) return;
        if (isTimeToRetryErrors()) {
            LOG_INFO("%p: Retrying errors", this);
            // Cleared before the retries, so that a row failing again can set a new time that is
            // not wiped afterwards.
            error_retry_time = VPLTIME_INVALID;
            lock.UnlockNow();
            ApplyUploadChangeLog(true);
            ApplyDownloadChangeLog(DL_DOWNLOAD_ERRORS);
            ApplyDownloadChangeLog(DL_COPYBACK_ERRORS);
            ApplyUploadChangeLog(false);
            ApplyDownloadChangeLog(DL_NORMAL);
            lock.Relock(&mutex);
        }
        // Reported changes are not handled one by one: a single report is enough to ask for a
        // scan, and the list is then emptied.
        if (!local_changes.empty()) local_scan_requested = true;
        if (local_scan_requested || err_needs_local_scan) {
            // Cleared under the mutex before the scan starts. A change reported while the scan
            // runs sets the request again and gets a pass of its own; clearing afterwards would
            // lose it.
            local_scan_requested = false;
            err_needs_local_scan = false;
            local_changes.clear();
            lock.UnlockNow();
            if (upload_root_comp_id == 0) {
                // A default row has an empty parent path, so the parent whose id is asked for is
                // the configuration's root itself.
                SCRow_uploadChangeLog rootRow;
                uint64_t id = 0;
                int rc = getParentCompId(rootRow, id);
                if (rc == SYNC_AGENT_ERR_STOPPING) return;
                if (rc != 0) {
                    if (isTransientError(rc)) {
                        MutexAutoLock l2(&mutex);
                        setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
                        // The request was cleared above and the scan will not run this time, so it
                        // is put back; otherwise the local changes behind it would wait for
                        // another report.
                        err_needs_local_scan = true;
                    } else {
                        LOG_ERROR("Cannot perform upload sync -- root cannot be created:%d", rc);
                        setErrorNeedsRemoteScan();
                    }
                } else {
                    LOG_INFO("Root created on VCS:%s,%" PRIu64, server_dir.c_str(), id);
                    upload_root_comp_id = id;
                }
            }
            // Uploads need the root's id as the topmost parent, so without it nothing is scanned
            // for upload.
            if (upload_root_comp_id != 0) {
                scanLocalTree(false);
                if (checkForPauseStop() == 1) return;
            }
        } else {
            lock.UnlockNow();
        }
        // Runs without a scan too, for rows that an earlier pass left in the log.
        if (upload_root_comp_id != 0) {
            ApplyUploadChangeLog(false);
            if (checkForPauseStop() == 1) return;
        }
        lock.Relock(&mutex);
        // Decided after the uploads. What this device has just sent is by then in the history with
        // its new revision, so the listing does not bring it down again.
        bool doRemoteScan = remote_change_reported || err_needs_remote_scan;
        // A mere hint of a remote change first costs one version check; the full scan follows only
        // if the dataset did change. The check is skipped when a full scan is due anyway.
        if ((possible_remote_change_reported || err_needs_dataset_version_check) && !doRemoteScan) {
            possible_remote_change_reported = false;
            err_needs_dataset_version_check = false;
            lock.UnlockNow();
            bool changed = false;
            int rc = checkDatasetVersionChanged(changed);
            if (rc == SYNC_AGENT_ERR_STOPPING) return;
            if (changed) doRemoteScan = true;
            lock.Relock(&mutex);
        }
        if (doRemoteScan) {
            // A full scan answers the weaker questions too, so the hint flags go together with the
            // scan flags. They are cleared before the scan, so later reports count for the next
            // pass.
            possible_remote_change_reported = false;
            err_needs_dataset_version_check = false;
            remote_change_reported = false;
            err_needs_remote_scan = false;
            lock.UnlockNow();
            // Puts the root at the start of the scan queue; the scan itself adds the subfolders
            // that need a look.
            int rc = enqueueRootToNeedDownloadScan();
            if (rc == SYNC_AGENT_ERR_STOPPING) return;
            if (rc == 0) {
                ScanRemoteChangesAndApplyDeletes();
                if (checkForPauseStop() == 1) return;
                ApplyDownloadChangeLog(DL_NORMAL);
                if (checkForPauseStop() == 1) return;
            } else if (isTransientError(rc)) {
                setErrorNeedsRemoteScan();
            } else if (rc == FILE_GONE || rc == FOLDER_GONE) {
                LOG_WARN("%p: No SyncConfig root(%s):%d -- nothing to download", this, server_dir.c_str(), rc);
            } else {
                LOG_ERROR("%p: Unexpected error getting compId for sync config root:%d", this, rc);
            }
            lock.Relock(&mutex);
        }
        // Held back to the end of the pass and turned into an ordinary scan request here, so a
        // file that keeps changing is looked at once per pass and not in a tight loop within one.
        if (rescan_after_pass) {
            rescan_after_pass = false;
            local_scan_requested = true;
        }
        // Set before sleeping, so the status shown while idle tells whether a scan is still
        // outstanding.
        setStatus(hasScanToDo() ? SYNC_CONFIG_STATUS_SCANNING : SYNC_CONFIG_STATUS_DONE);
        // The condition is tested again after each wake-up, since a wait can end by a signal, a
        // timeout or for no reason. The wait gives up the mutex, and its timeout is the time left
        // until the next error retry.
        while (!checkForWorkToDo()) {
            if (checkForPauseStop() == 1) return;
            int rc = VPLCond_TimedWait(&cond, &mutex, getTimeoutUntilNextRetryErrors());
            if (rc != 0 && rc != VPL_ERR_TIMEOUT) LOG_WARN("%p: VPLCond_TimedWait failed: %d", this, rc);
            if (checkForPauseStop() == 1) return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Local scan hooks

void SyncConfigTwoWayImpl::queueVanished(const SCRow_syncHistoryTree& row, SyncDbBatch& batch) {
    // For a path that the history holds and the disk does not. A file's delete is queued only with
    // revision, local time and compId all recorded: without them it was never synced here, and its
    // absence says nothing about the cloud's file.
    if (row.is_dir) {
        addDirDeleteToUploadChangeLog(row, batch);
    } else if (row.revision_exists && row.local_mtime_exists && row.comp_id_exists) {
        addFileDeleteToUploadChangeLog(row, batch);
    }
}

// Walks the recorded tree, not the disk, level by level. File deletes are queued as they are met,
// folder deletes afterwards in reverse order, because the service refuses to delete a folder that
// still has entries. For a, a/b and a/b/c the folder rows are queued as a/b/c, a/b, a.
void SyncConfigTwoWayImpl::addDirDeleteToUploadChangeLog(const SCRow_syncHistoryTree& directory, SyncDbBatch& batch) {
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
            // The folder is not added to `folders`, so no delete is queued for a folder whose
            // children could not be read.
            continue;
        }
        for (const auto& c : children) {
            // The root is recorded with an empty parent path and an empty name, so it can turn up
            // among its own children. Following it would make the walk endless.
            if (isRoot(c)) continue;
            if (c.is_dir) {
                queue.push_back(c);
            } else if (c.revision_exists && c.local_mtime_exists && c.comp_id_exists) {
                addFileDeleteToUploadChangeLog(c, batch);
            } else {
                LOG_INFO("%p: revision/local_mtime does not exist for (%s,%s).Cannot upload delete for file that has "
                         "never uploaded or downloaded.",
                         this, c.parent_path.c_str(), c.name.c_str());
            }
        }
        folders.push_back(dir);
    }
    // Parents were appended before their children, so going backwards puts children first.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (!it->is_dir) FAILED_ASSERT("dirToDelete.is_dir");
        LOG_INFO("%p: Decision UploadDelete dir (%s,%s),compId(%d,%" PRIu64 ")", this, it->parent_path.c_str(),
                 it->name.c_str(), it->comp_id_exists, it->comp_id);
        beginDbTransactions(batch);
        localDb_uploadChangeLog_add_and_setSyncStatus(it->parent_path, it->name, true, UPLOAD_ACTION_DELETE,
                                                      it->comp_id_exists, it->comp_id, false, 0);
        commitDbTransactions(batch, 0, false);
    }
}

// ---------------------------------------------------------------------------------------
// Remote scan

bool SyncConfigTwoWayImpl::handleRootGone(uint64_t storedCompId) {
    // Tells a root made anew from one that is merely unavailable, by asking which id now stands at
    // its path. With 40 stored, an answer of 57 or a plain "gone" resets the history; 40 again, 0
    // or another error changes nothing and returns false. After true, the caller must not use its
    // scan row any more.
    uint64_t compId = 0;
    int rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().get_comp_id(session, http, dataset, server_dir.str(), false, compId);
    });
    // Gone counts as id 0, so the history is reset without a new root id. An error of another kind
    // proves nothing about the root and ends here.
    if (rc == FILE_GONE || rc == FOLDER_GONE) compId = 0;
    else if (rc != 0 || compId == storedCompId || compId == 0) return false;  // no id answered: not a new folder
    // Not a delete of everything the history holds: the folder was made anew. Start over;
    // the local scan uploads the local files again.
    if (resetHistoryForNewRoot(storedCompId, compId) != 0) return false;
    // The reset history no longer tells what either side holds, so both sides are scanned again.
    MutexAutoLock lock(&mutex);
    local_scan_requested = true;
    remote_change_reported = true;
    return true;
}

// Compares one page of files with the history and queues a download for what differs. A listed
// file gets the folder version as its last-seen mark, from which the caller later works out what
// is missing. False means a database failure, and the caller then decides nothing more about this
// folder.
bool SyncConfigTwoWayImpl::scanListedFiles(const RelPath& folder, const VcsGetDirResponse& page) {
    const uint64_t version = page.currentDirVersion;
    for (const VcsFile& file : page.files) {
        if (!isValidDirEntry(file.name)) {
            LOG_WARN("%p: Skipping cloud entry with invalid name \"%s\" in \"%s\"", this, file.name.c_str(),
                     folder.c_str());
            continue;
        }
        // Zero stands for "none" in this code, so such an entry could not be matched or fetched
        // later.
        if (file.compId == 0 || file.latestRevision.revision == 0) {
            LOG_WARN("%p: Skipping cloud file \"%s\" in \"%s\" without compId or revision", this, file.name.c_str(),
                     folder.c_str());
            continue;
        }
        if (!nameFitsLocally(folder, file.name)) continue;
        bool onQxs = !file.latestRevision.noQXS;
        SCRow_syncHistoryTree row;
        int rc = localDb.syncHistoryTree_get(folder.str(), file.name, row);
        bool download = false;
        if (rc == SYNC_AGENT_DB_NO_ROW) {
            // The new row has no revision and no local time: known in the cloud, not yet here. If
            // the download never happens, a later listing still finds the revision missing and
            // queues it again, and deleteLocalFile will not take a local file at this path for a
            // synced one.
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
                LOG_CRITICAL("%p: syncHistoryTree_add(%s, %s) failed: %d", this, folder.c_str(), file.name.c_str(), rc);
                HANDLE_DB_FAILURE();
                return false;
            }
            download = true;
        } else if (rc == 0) {
            // Marked also when nothing else changed; otherwise the delete step would take the file
            // as missing from the listing.
            rc = localDb.syncHistoryTree_updateLastSeenInVersion(folder.str(), file.name, true, version);
            if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_updateLastSeenInVersion(%s, %s) failed: %d", this, folder.c_str(),
                             file.name.c_str(), rc);
                HANDLE_DB_FAILURE();
                return false;
            }
            // Any difference counts, not just a higher revision. With compId 12 at revision 3
            // recorded, a listing of 12 at 4 queues a download, 12 at 3 does not, and compId 15
            // does whatever its revision. A recorded folder whose place a file has taken is
            // fetched as well.
            download = row.is_dir || !row.comp_id_exists || row.comp_id != file.compId || !row.revision_exists ||
                       row.revision != file.latestRevision.revision;
        } else {
            LOG_CRITICAL("%p: syncHistoryTree_get(%s, %s) failed: %d", this, folder.c_str(), file.name.c_str(), rc);
            HANDLE_DB_FAILURE();
            return false;
        }
        if (!download) continue;
        // Kept for applyDownloadRow, which does not place a body whose length differs from the
        // listed one.
        rememberListedSize(file.compId, file.latestRevision.revision, file.latestRevision.size);
        LOG_INFO("%p: Decision DownloadFile (%s,%s),compId(%" PRIu64 "),rev(%" PRIu64 "),mtime(%" PRIu64 "),isOnQxs(%d)",
                 this, folder.c_str(), file.name.c_str(), file.compId, file.latestRevision.revision,
                 file.lastChangedNanoSecs, onQxs);
        rc = localDb_downloadChangeLog_add_and_setSyncStatus(folder.str(), file.name, false, DOWNLOAD_ACTION_GET,
                                                             file.compId, file.latestRevision.revision,
                                                             file.lastChangedNanoSecs, onQxs);
        if (rc != 0) {
            LOG_CRITICAL("%p: downloadChangeLog_add(%s, %s) failed: %d", this, folder.c_str(), file.name.c_str(), rc);
            HANDLE_DB_FAILURE();
            return false;
        }
    }
    return true;
}

// The same for subfolders. These have no revision; whether one is listed in turn depends on its
// version against the version last scanned. False again means a database failure.
bool SyncConfigTwoWayImpl::scanListedDirs(const RelPath& folder, const VcsGetDirResponse& page) {
    const uint64_t version = page.currentDirVersion;
    for (const VcsFolder& dir : page.dirs) {
        if (!isValidDirEntry(dir.name) || dir.compId == 0) {
            LOG_WARN("%p: Skipping cloud entry \"%s\" in \"%s\" (invalid name or no compId)", this, dir.name.c_str(),
                     folder.c_str());
            continue;
        }
        if (!nameFitsLocally(folder, dir.name)) continue;
        RelPath child = getChild(folder, dir.name);
        SCRow_syncHistoryTree row;
        int rc = localDb.syncHistoryTree_get(folder.str(), dir.name, row);
        bool queue = false;
        // A recorded file whose name now belongs to a folder is treated like an unknown folder.
        if (rc == SYNC_AGENT_DB_NO_ROW || (rc == 0 && !row.is_dir)) {
            SCRow_syncHistoryTree h;
            h.parent_path = folder.str();
            h.name = dir.name;
            h.is_dir = true;
            h.comp_id_exists = true;
            h.comp_id = dir.compId;
            h.last_seen_in_version_exists = true;
            h.last_seen_in_version = version;
            rc = localDb.syncHistoryTree_add(h);
            if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_add(%s, %s) failed: %d", this, folder.c_str(), dir.name.c_str(), rc);
                HANDLE_DB_FAILURE();
                return false;
            }
            SetStatus(SYNC_CONFIG_STATUS_SYNCING);
            AbsPath abs = absPathOf(child);
            if (staysBelowRoot(child, true)) {
                LOG_INFO("%p: ACTION DOWN mkdir %s compId(%" PRIu64 ")", this, abs.c_str(), dir.compId);
                rc = Util_CreatePathEx(abs.c_str(), true, false);
                // Only logged: placing a file later creates missing parent folders itself, so the
                // download does not depend on this step.
                if (rc != 0) LOG_WARN("%p: Util_CreateDir(%s) failed: %d", this, abs.c_str(), rc);
            }
            queue = true;
        } else if (rc == 0) {
            rc = localDb.syncHistoryTree_updateLastSeenInVersion(folder.str(), dir.name, true, version);
            // Another folder now stands under the same name. Its id goes into the table, while
            // `row` keeps the old one, so the comparison further down still sees the change and
            // queues the folder.
            if (rc == 0 && (!row.comp_id_exists || row.comp_id != dir.compId)) {
                rc = localDb.syncHistoryTree_updateCompId(folder.str(), dir.name, true, dir.compId, false, 0);
                if (rc != 0) LOG_CRITICAL("%p: syncHistoryTree_updateCompId(%s) failed: %d", this, child.c_str(), rc);
            }
            if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_updateLastSeenInVersion(%s, %s) failed: %d", this, folder.c_str(),
                             dir.name.c_str(), rc);
                HANDLE_DB_FAILURE();
                return false;
            }
            // A folder never scanned counts as version 0. With 7 scanned and 9 listed it is
            // queued; with 9 and 9 its listing is not fetched at all, unless its compId changed.
            uint64_t scanned = row.version_scanned_exists ? row.version_scanned : 0;
            if (scanned < dir.version || row.comp_id != dir.compId) {
                LOG_DEBUG("%p: Previous version_scanned=%" PRIu64 ", now=%" PRIu64 "; adding %s to needDownloadScan",
                          this, scanned, dir.version, child.c_str());
                queue = true;
            }
        } else {
            LOG_CRITICAL("%p: syncHistoryTree_get(%s, %s) failed: %d", this, folder.c_str(), dir.name.c_str(), rc);
            HANDLE_DB_FAILURE();
            return false;
        }
        if (queue && localDb_needDownloadScan_add(child.str(), dir.compId) != 0) return false;
    }
    return true;
}

// Takes folders one at a time from a stored queue that scanListedDirs extends, so the walk goes
// down the tree until the queue is empty. For each folder it reads all pages first and only then
// decides on deletes. A folder's row is removed once it was dealt with, so a stop in the middle
// leaves it for the next run.
void SyncConfigTwoWayImpl::ScanRemoteChangesAndApplyDeletes() {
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
        // Such a path would hit the fatal assertion in RelPath's constructor, so the row is
        // dropped before one is built.
        if (!d.empty() && (d.front() == '/' || d.back() == '/')) {
            LOG_ERROR("%p: Dropping malformed scan row \"%s\"", this, d.c_str());
            localDb.needDownloadScan_remove(scan.row_id);
            continue;
        }
        RelPath folder(scan.dir_path);
        ServerPath serverPath = serverPathOf(folder);
        VcsGetDirResponse resp;
        uint64_t pageStart = 0;
        uint64_t scanVersion = 0;
        bool haveVersion = false, gone = false, abandon = false, failed = false;
        // The service counts entries from 1. With 1200 entries the requests start at 1, 501 and
        // 1001, and the loop ends when pageStart reaches 1500. The count is read from the latest
        // page, so a folder growing meanwhile is followed.
        do {
            rc = callWithRetries(false, [&](VPLHttp2& http) {
                return SyncConfig_VcsOps().read_folder_paged(session, http, dataset, serverPath.str(), scan.comp_id,
                                                             pageStart + 1, PAGE_SIZE, false, resp);
            });
            if (rc == SYNC_AGENT_ERR_STOPPING) return;
            // A page that does not fit the request is treated as a failed read. Taken at face
            // value, it could make files look missing and have them deleted locally.
            if (rc == 0 && !listingPageUsable(serverPath, resp, pageStart + 1)) rc = SYNC_AGENT_ERR_FAIL;
            if (rc != 0) {
                if (isTransientError(rc)) {
                    LOG_WARN("%p: Transient error: vcs_read_folder(%s) failed: %d", this, serverPath.c_str(), rc);
                    failed = true;
                    break;
                }
                if (isFolderGoneError(rc)) {
                    // For the root, "gone" would mean deleting every synced local file, so it is
                    // not believed on the listing's word alone; handleRootGone looks again.
                    if (folder.isRoot()) {
                        if (handleRootGone(scan.comp_id)) return;  // tables reset, scan queue included
                        LOG_WARN("%p: Sync config root \"%s\" answers %d; not taken as a delete", this,
                                 serverPath.c_str(), rc);
                        setErrorNeedsRemoteScan();
                        // The row is then removed below without any delete. The remote scan
                        // requested above queues the root again.
                        abandon = true;
                        break;
                    }
                    LOG_INFO("%p: Expected failure for vcs_read_folder(%s): %d", this, serverPath.c_str(), rc);
                    resp.clear();
                    // The folder itself is no longer there, so below all its recorded children
                    // count as missing, whatever their last-seen mark.
                    gone = true;
                    break;
                }
                LOG_ERROR("%p: Unexpected error: vcs_read_folder(%s) failed: %d", this, serverPath.c_str(), rc);
                failed = true;
                break;
            }
            // The first page's version is the one the whole listing is measured by.
            if (!haveVersion) {
                scanVersion = resp.currentDirVersion;
                haveVersion = true;
            }
            if (!scanListedFiles(folder, resp) || !scanListedDirs(folder, resp)) {
                abandon = true;
                break;
            }
            pageStart += PAGE_SIZE;
        } while (pageStart < resp.numOfFiles);
        if (failed) {
            // Nothing of this folder is decided on a listing that could not be read; its
            // row waits for the next remote scan and the folders after it go on.
            setErrorNeedsRemoteScan();
            rc = localDb.needDownloadScan_incErr(scan.row_id);
            // The error mark is what holds this row back until clearErrors lifts it at the next
            // remote scan. If it cannot be set, the loop ends, since the same row could be handed
            // out again and again.
            if (rc != 0) {
                LOG_CRITICAL("%p: needDownloadScan_incErr(%" PRIu64 ") failed: %d", this, scan.row_id, rc);
                HANDLE_DB_FAILURE();
                break;
            }
            continue;
        }
        // Deletes need a listing that stayed at one version from first to last page. If the folder
        // went from 8 to 9 in between, an entry may have slipped across a page border and only
        // seem missing. Nothing is deleted then, and no scanned version is recorded, so the folder
        // still looks out of date.
        if (!abandon && (gone || resp.currentDirVersion == scanVersion)) {
            std::vector<SCRow_syncHistoryTree> children;
            rc = localDb.syncHistoryTree_getChildren(folder.str(), children);
            if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
                LOG_CRITICAL("%p: syncHistoryTree_getChildren:%d, %s", this, rc, folder.c_str());
                HANDLE_DB_FAILURE();
            }
            for (const auto& c : children) {
                if (isRoot(c) || !isValidDirEntry(c.name)) continue;
                // With scanVersion 9, a child marked 9 was listed and stays; one marked 7, or
                // without a mark, was not listed and goes.
                if (!gone && c.last_seen_in_version_exists && c.last_seen_in_version >= scanVersion) continue;
                SetStatus(SYNC_CONFIG_STATUS_SYNCING);
                if (c.is_dir)
                    deleteLocalDir(c);
                else if (c.comp_id_exists)
                    deleteLocalFile(c);
            }
            if (!gone) {
                std::string parent, name;
                splitRelPath(folder, parent, name);
                // Recorded after the deletes. Cut short before this point, the folder still counts
                // as unscanned at this version and is gone through again.
                rc = localDb.syncHistoryTree_updateVersionScanned(parent, name, true, scanVersion);
                if (rc != 0) {
                    LOG_CRITICAL("%p: syncHistoryTree_updateVersionScanned(%s) failed: %d", this, folder.c_str(), rc);
                    HANDLE_DB_FAILURE();
                }
            }
        }
        rc = localDb.needDownloadScan_remove(scan.row_id);
        if (rc != 0) {
            LOG_CRITICAL("%p: needDownloadScan_remove(%" PRIu64 ") failed: %d", this, scan.row_id, rc);
            HANDLE_DB_FAILURE();
            break;
        }
    }
}

// Carries out a cloud delete on one local file. 0 means that the history row is gone, with the
// file deleted, already absent, or left because it was never synced. Any other result means that
// the record stays, and deleteLocalDir then keeps the parent folders.
int SyncConfigTwoWayImpl::deleteLocalFile(const SCRow_syncHistoryTree& row) {
    if (row.is_dir) FAILED_ASSERT("!toDelete.is_dir");
    if (!row.comp_id_exists) FAILED_ASSERT("toDelete.comp_id_exists");
    RelPath rel = getRelPath(row);
    AbsPath abs = absPathOf(rel);
    if (!staysBelowRoot(rel, false)) return -1;  // kept with its record
    VPLFS_stat_t st;
    int rc = VPLFS_Stat(abs.c_str(), &st);
    bool deleted = false;
    if (rc != 0 && rc != VPL_ERR_NOENT) {
        LOG_ERROR("%p: VPLFS_Stat:%d, %s", this, rc, abs.c_str());
        return rc;
    }
    if (rc == 0) {
        if (row.revision_exists && row.local_mtime_exists) {
            // The file is deleted only if it is still the one synced, judged by its time. With
            // 1000 recorded and 1500 on disk it was edited since, so it stays and a local scan is
            // requested.
            if (st.type != VPLFS_TYPE_FILE || static_cast<uint64_t>(st.vpl_mtime) != row.local_mtime) {
                LOG_INFO("%p: ACTION DOWN noDelete. File changed, will not delete %s: isDir:%d, type:%d, "
                         "mtime(%" PRIu64 ",%" PRIu64 "),compId(%" PRIu64 "),rev(%" PRIu64 ")",
                         this, abs.c_str(), row.is_dir, st.type, row.local_mtime, (uint64_t)st.vpl_mtime, row.comp_id,
                         row.revision);
                // Kept with its record: the next scan uploads it, as a new file since the
                // cloud's is gone.
                MutexAutoLock lock(&mutex);
                local_scan_requested = true;
                return -1;
            }
            LOG_INFO("%p: ACTION DOWN delete file %s mtime(%" PRIu64 ",%" PRIu64 "),compId(%" PRIu64 "),rev(%" PRIu64 ")",
                     this, abs.c_str(), row.local_mtime, (uint64_t)st.vpl_mtime, row.comp_id, row.revision);
            rc = VPLFile_Delete(abs.c_str());
            if (rc != 0 && rc != VPL_ERR_NOENT) {
                LOG_WARN("%p: VPLFile_Delete, skipping:%d, %s", this, rc, abs.c_str());
                return rc;
            }
            // Set also when the file vanished between the stat and the delete.
            deleted = true;
        } else {
            // No revision or local time was recorded, so these bytes did not come from the cloud.
            // The file stays and only its row goes.
            LOG_WARN("%p: ACTION DOWN noDelete Pre-existing file found -- never downloaded, skipping:(%s) "
                     "compId(%" PRIu64 "),mtime(%d,%" PRIu64 "),rev(%d,%" PRIu64 ")",
                     this, abs.c_str(), row.comp_id, row.local_mtime_exists, row.local_mtime, row.revision_exists,
                     row.revision);
        }
    }
    // The row goes after the file. Interrupted in between, a row without a file remains, and the
    // next attempt takes the VPL_ERR_NOENT path and tidies it up.
    rc = localDb.syncHistoryTree_remove(row.parent_path, row.name);
    if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
        LOG_CRITICAL("%p: syncHistoryTree_remove(%s,%s):%d", this, row.parent_path.c_str(), row.name.c_str(), rc);
        HANDLE_DB_FAILURE();
        return rc;
    }
    // No event for a file that was already absent or was left in place.
    if (deleted) postFileEvent(true, rel);
    return 0;
}

// Carries out a cloud delete on a folder. It walks the recorded tree level by level and deletes
// files on the way, then removes folders from the deepest up. A folder where something had to stay
// is kept together with all its parents.
void SyncConfigTwoWayImpl::deleteLocalDir(const SCRow_syncHistoryTree& directory) {
    if (!directory.is_dir) FAILED_ASSERT("directory.is_dir");
    // An empty name would be the root of the configuration, which must not be removed here.
    if (directory.name.empty()) FAILED_ASSERT("directory.name.size() > 0");
    std::deque<SCRow_syncHistoryTree> queue{directory};
    std::vector<SCRow_syncHistoryTree> toDelete;
    std::vector<std::string> blocked;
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
        bool ok = true;
        for (const auto& c : children) {
            if (isRoot(c) || !isValidDirEntry(c.name)) continue;
            if (c.is_dir) {
                queue.push_back(c);
                continue;
            }
            // Without a compId there is no cloud file to follow, so just the row is removed and
            // the disk is left alone.
            rc = c.comp_id_exists ? deleteLocalFile(c) : localDb.syncHistoryTree_remove(c.parent_path, c.name);
            if (rc != 0) {
                LOG_WARN("%p: Cannot delete (%s,%s):%d.  No need to delete parent directories.", this,
                         c.parent_path.c_str(), c.name.c_str(), rc);
                ok = false;
            }
        }
        if (ok)
            toDelete.push_back(dir);
        else
            blocked.push_back(rel.str());
    }
    // Takes a path and its parents off the list. For "a/b/c" that drops a, a/b and a/b/c, while
    // a/d stays listed and is still removed.
    auto dropAncestorsOf = [&](const std::string& path) {
        std::vector<SCRow_syncHistoryTree> kept;
        for (auto& r : toDelete)
            if (!isAncestorOrSelf(getRelPath(r).str(), path)) kept.push_back(r);
        toDelete.swap(kept);
    };
    for (const auto& b : blocked) dropAncestorsOf(b);
    while (!toDelete.empty()) {
        // The list was filled from the top down, so its end holds the deepest folder and a parent
        // comes up after its children.
        SCRow_syncHistoryTree d = toDelete.back();
        toDelete.pop_back();
        if (!d.is_dir) FAILED_ASSERT("dirToDelete.is_dir");
        AbsPath abs = absPathOf(getRelPath(d));
        if (!staysBelowRoot(getRelPath(d), true)) {
            dropAncestorsOf(getRelPath(d).str());
            continue;
        }
        LOG_INFO("%p: ACTION DOWN Delete dir %s", this, abs.c_str());
        // Removing a folder fails while it has entries. This protects local files that the history
        // does not know and the walk above could not see. A folder already absent counts as
        // removed.
        int rc = VPLFS_Rmdir(abs.c_str());
        if (rc != 0 && rc != VPL_ERR_NOENT) {
            // Not empty: something local that was never synced keeps it and its parents.
            LOG_WARN("%p: Could not remove %s:%d, not removing parents", this, abs.c_str(), rc);
            dropAncestorsOf(getRelPath(d).str());
            continue;
        }
        // Reached only when the folder is off the disk, so a folder that was kept also keeps its
        // record.
        rc = localDb.syncHistoryTree_remove(d.parent_path, d.name);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: Should never happen: syncHistoryTree_remove(%s,%s):%d", this, d.parent_path.c_str(),
                         d.name.c_str(), rc);
            HANDLE_DB_FAILURE();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Upload change log

void SyncConfigTwoWayImpl::ApplyUploadChangeLog(bool errPass) {
    // Network calls are made below and the mutex is taken for single steps, so the caller must
    // have released it.
    ASSERT(!VPLMutex_LockedSelf(&mutex));
    uint64_t maxRowId = 0;
    if (errPass) {
        // An error pass is bounded by the highest row id at its start; rows added while it runs
        // are left to later passes.
        int rc = localDb.uploadChangeLog_getMaxRowId(maxRowId);
        if (rc == SYNC_AGENT_DB_NO_ROW) return;
        if (rc != 0) {
            LOG_CRITICAL("%p: Should never happen:uploadChangeLog_getMaxRowId,%d", this, rc);
            HANDLE_DB_FAILURE();
            return;
        }
    }
    uint64_t afterRowId = 0;
    while (true) {
        SCRow_uploadChangeLog row;
        int rc = errPass ? localDb.uploadChangeLog_getErrAfterRowId(afterRowId, maxRowId, row)
                         : localDb.uploadChangeLog_getAfterRowId(afterRowId, row);
        if (rc == SYNC_AGENT_DB_NO_ROW) break;
        if (rc != 0) {
            LOG_CRITICAL("%p: uploadChangeLog_get() failed: %d", this, rc);
            HANDLE_DB_FAILURE();
            break;
        }
        // The position moves on whatever the result, so a row left in the log for a retry is not
        // met a second time in this pass.
        afterRowId = row.row_id;
        // A malformed row keeps this value, so it is removed below without being applied.
        Outcome out = DONE;
        if (!isValidDirEntry(row.name) ||
            (!row.parent_path.empty() && (row.parent_path.front() == '/' || row.parent_path.back() == '/'))) {
            LOG_ERROR("%p: Bad entry added to upload change log: \"%s\"", this, row.name.c_str());
        } else {
            if (checkForPauseStop() == 1) break;
            out = applyUploadRow(row);
        }
        // The row stays as it is, and being stopped does not count as an error.
        if (out == STOP) break;
        // The count is tested before it is raised: a row at 500 failures goes to 501 and stays,
        // and the next failure finds 501 and drops it.
        if (out == RETRY && row.upload_err_count <= MAX_ERR_COUNT) {
            rc = localDb.uploadChangeLog_incErr(row.row_id);
            if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
                LOG_CRITICAL("%p: uploadChangeLog_incErr(%" PRIu64 ") failed: %d", this, row.row_id, rc);
                HANDLE_DB_FAILURE();
                break;
            }
            MutexAutoLock lock(&mutex);
            setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
            continue;
        }
        if (out == RETRY)
            LOG_ERROR("%p: Abandoning error:%s,%s,%" PRIu64 ",%d,%" PRIu64 " -- Attempted %" PRIu64 " times", this,
                      row.parent_path.c_str(), row.name.c_str(), row.comp_id, row.revision_exists, row.revision,
                      row.upload_err_count);
        // Reached by rows applied, given up or malformed. Removal comes last, so an interruption
        // before it repeats the row instead of losing it.
        rc = localDb.uploadChangeLog_remove(row.row_id);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: uploadChangeLog_remove(%" PRIu64 ") failed: %d", this, row.row_id, rc);
            HANDLE_DB_FAILURE();
            break;
        }
    }
}

// Applies one row. DONE lets the caller remove the row, whether the change went up or was given
// up; RETRY keeps it with a higher error count; STOP keeps it untouched.
SyncConfigTwoWayImpl::Outcome SyncConfigTwoWayImpl::applyUploadRow(const SCRow_uploadChangeLog& row) {
    RelPath rel = getRelPath(row);
    ServerPath sp = serverPathOf(rel);
    if (row.upload_action == UPLOAD_ACTION_DELETE) {
        int rc;
        if (!row.is_dir) {
            LOG_INFO("%p: ACTION UP delete begin (file):%s,compId(%" PRIu64 "),rev(%" PRIu64 ")", this, sp.c_str(),
                     row.comp_id, row.revision);
            // The delete names the file by id and revision, so that the service can refuse it when
            // the cloud's file has moved on. Without both there is nothing to name.
            if (!row.comp_id_exists || !row.revision_exists) return DONE;
            rc = callWithRetries(false, [&](VPLHttp2& http) {
                return SyncConfig_VcsOps().delete_file(session, http, dataset, sp.str(), row.comp_id, row.revision,
                                                       false);
            });
        } else {
            LOG_INFO("%p: ACTION UP delete begin (dir):%s", this, sp.c_str());
            // A folder without a compId has no cloud folder to delete, so just its record goes.
            if (!row.comp_id_exists) {
                localDb.syncHistoryTree_remove(row.parent_path, row.name);
                return DONE;
            }
            rc = callWithRetries(false, [&](VPLHttp2& http) {
                return SyncConfig_VcsOps().delete_dir(session, http, dataset, sp.str(), row.comp_id, false, 0, false);
            });
        }
        if (rc == SYNC_AGENT_ERR_STOPPING) return STOP;
        if (rc == 0) {
            // The record goes only after the service accepted the delete; on the failure paths
            // below it stays.
            rc = localDb.syncHistoryTree_remove(row.parent_path, row.name);
            if (rc == SYNC_AGENT_DB_NO_ROW) {
                LOG_ERROR("%p: (%s,%s) was not found in localDb", this, row.parent_path.c_str(), row.name.c_str());
            } else if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_remove(%s,%s) failed: %d", this, row.parent_path.c_str(),
                             row.name.c_str(), rc);
                HANDLE_DB_FAILURE();
            }
            LOG_INFO("%p: ACTION UP delete done:%s", this, sp.c_str());
            return DONE;
        }
        // The cloud holds something other than what was to be deleted, or nothing. The delete is
        // given up, but the history row stays for a remote scan to settle: a changed revision
        // comes down, and an entry that is missing loses its row.
        if (rc == FOLDER_NOT_EMPTY || rc == ENTRY_CHANGED || rc == REVISION_GONE || rc == FOLDER_GONE || rc == FILE_GONE) {
            LOG_WARN("%p: Conflict:%d, %s", this, rc, sp.c_str());
            return DONE;
        }
        if (isTransientError(rc)) {
            LOG_WARN("%p: Transient err during UPLOAD_ACTION_DELETE:%d, %s", this, rc, sp.c_str());
            return RETRY;
        }
        // Repeating an unexpected refusal would not help, so the row is given up and the cloud is
        // listed again to compare afresh.
        setErrorNeedsRemoteScan();
        LOG_ERROR("%p: Unexpected err during UPLOAD_ACTION_DELETE:%d, %s", this, rc, sp.c_str());
        return DONE;
    }
    // An update makes sense only for a file, since a folder has no content to send. Any other
    // action here is a programming error.
    if (row.upload_action != UPLOAD_ACTION_CREATE && !(row.upload_action == UPLOAD_ACTION_UPDATE && !row.is_dir))
        FAILED_ASSERT("Unexpected upload action:%" PRIu64, row.upload_action);
    if (!row.is_dir) return uploadFile(row);
    uint64_t parentCompId = 0;
    int rc = getParentCompId(row, parentCompId);
    if (rc == SYNC_AGENT_ERR_STOPPING) return STOP;
    if (rc != 0) {
        if (isTransientError(rc)) {
            LOG_WARN("%p: getParentCompId, (%s,%s): %d", this, row.parent_path.c_str(), row.name.c_str(), rc);
            return RETRY;
        }
        LOG_ERROR("%p: getParentCompId, (%s,%s): %d", this, row.parent_path.c_str(), row.name.c_str(), rc);
        setErrorNeedsRemoteScan();
        return DONE;
    }
    LOG_INFO("%p: ACTION UP mkdir %s", this, sp.c_str());
    VcsMakeDirResponse resp;
    rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().make_dir(session, http, dataset, sp.str(), parentCompId, 1, 1, access_info.deviceId,
                                            false, resp);
    });
    if (rc == SYNC_AGENT_ERR_STOPPING) return STOP;
    // With id 0 the folder could not be recognised in a later listing, so it is not recorded; the
    // remote scan brings its id.
    if (rc == 0 && resp.compId == 0) {
        LOG_ERROR("%p: vcs_post_dir answered without compId for %s", this, sp.c_str());
        setErrorNeedsRemoteScan();
        return DONE;
    }
    if (rc == 0) {
        // No scanned version is recorded, so the folder counts as version 0 and the next listing
        // of its parent queues it for a look.
        SCRow_syncHistoryTree h;
        h.parent_path = row.parent_path;
        h.name = row.name;
        h.is_dir = true;
        h.comp_id_exists = true;
        h.comp_id = resp.compId;
        rc = localDb.syncHistoryTree_add(h);
        if (rc != 0) {
            LOG_CRITICAL("%p: syncHistoryTree_add(%s) failed: %d", this, sp.c_str(), rc);
            HANDLE_DB_FAILURE();
        }
        return DONE;
    }
    if (isTransientError(rc)) {
        LOG_WARN("%p: vcs_post_dir transient error: %d", this, rc);
        return RETRY;
    }
    // Expected when both sides made the folder. Nothing is recorded here, as its id is not known;
    // the remote scan requested below enters the folder with its compId.
    if (rc == FOLDER_EXISTS)
        LOG_INFO("%p: vcs_post_dir returned %d", this, rc);
    else
        LOG_ERROR("%p: vcs_post_dir returned %d", this, rc);
    setErrorNeedsRemoteScan();
    return DONE;
}

// Sends one file in two steps: the body goes to storage, then a metadata post makes it a revision.
// The file is looked at before and after the body is sent, and the post is made only if it did not
// change. Until that post the history is untouched, so giving up at an earlier step leaves the
// file due for upload.
SyncConfigTwoWayImpl::Outcome SyncConfigTwoWayImpl::uploadFile(const SCRow_uploadChangeLog& row) {
    RelPath rel = getRelPath(row);
    AbsPath abs = absPathOf(rel);
    SCRow_syncHistoryTree hist;
    bool hasCompId = false;
    uint64_t compId = 0, uploadRevision = 1, recorded = 0;
    int rc = historyTreeGetByRelPath(rel, hist);
    if (rc == 0 && !hist.is_dir) {
        hasCompId = hist.comp_id_exists;
        compId = hist.comp_id;
        // The service takes just the next revision: with 4 recorded this asks for 5, and a file
        // never uploaded starts at 1. A path recorded as a folder keeps the defaults and goes up
        // as a new file.
        uploadRevision = hist.revision_exists ? hist.revision + 1 : 1;
        recorded = hist.local_mtime_exists ? hist.local_mtime : 0;
    } else if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
        LOG_CRITICAL("%p: syncHistoryTree_getEntry(%s) failed: %d", this, rel.c_str(), rc);
        HANDLE_DB_FAILURE();
        return DONE;
    }
    VPLFS_stat_t st;
    if (!statPlainFile(rel, st, rc)) {
        if (rc == VPL_ERR_NOENT || rc == 0)
            LOG_INFO("%p: File (%s) no longer exists as a plain file", this, abs.c_str());
        else
            LOG_WARN("%p: VPLFS_Stat(%s) failed: %d", this, abs.c_str(), rc);
        return DONE;
    }
    if (!hist.is_dir && hist.revision_exists && hist.local_mtime_exists &&
        static_cast<uint64_t>(st.vpl_mtime) == recorded) {
        // Recorded as synced since the row was queued (its revision came down equal).
        LOG_INFO("%p: %s is synced as revision %" PRIu64 "; nothing to upload", this, abs.c_str(), hist.revision);
        return DONE;
    }
    // Waits until the file's time is old enough. A second save within the same tick of the clock
    // would leave the time unchanged, and the check after the upload could miss it.
    if (waitUntilTimeIsSettled(st.vpl_mtime) == 1) return STOP;
    LOG_INFO("%p: ACTION UP upload begin:%s mtimes(%" PRIu64 ",%" PRIu64 "),ctime(%" PRIu64 "),compId(%" PRIu64
             "),revUp(%" PRIu64 ")",
             this, abs.c_str(), recorded, (uint64_t)st.vpl_mtime, (uint64_t)st.vpl_ctime, compId, uploadRevision);
    VcsAccessInfo access;
    rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().access_info_for_file_put(session, http, dataset, false, access);
    });
    if (rc == SYNC_AGENT_ERR_STOPPING) return STOP;
    if (rc != 0) {
        if (isTransientError(rc)) {
            LOG_WARN("%p: vcs_access_info_for_file_put failed: %d", this, rc);
            return RETRY;
        }
        setErrorNeedsRemoteScan();
        LOG_ERROR("%p: vcs_access_info_for_file_put failed: %d", this, rc);
        return DONE;
    }
    // Any failure to send the body is worth another try, transient or not, because nothing in the
    // cloud's listing depends on it yet.
    rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().s3_putFileHelper(access, http, nullptr, nullptr, abs.str(), false);
    });
    if (rc == SYNC_AGENT_ERR_STOPPING) return STOP;
    if (rc != 0) {
        LOG_WARN("%p: vcs_s3_putFileHelper returned %d", this, rc);
        return RETRY;
    }
    VPLFS_stat_t after;
    rc = VPLFS_Stat(abs.c_str(), &after);
    if (rc != 0) {
        if (rc == VPL_ERR_NOENT)
            LOG_INFO("%p: File (%s) no longer exists", this, abs.c_str());
        else
            LOG_WARN("%p: VPLFS_Stat(%s) failed: %d", this, abs.c_str(), rc);
        return DONE;
    }
    // Time or size moved while the body was read, so what was sent may mix old and new content.
    // With 4096 bytes before and 5120 after, no metadata is posted, the sent body becomes no
    // revision, and the file is looked at again later.
    if (after.vpl_mtime != st.vpl_mtime || after.size != st.size || after.isSymLink || after.type != VPLFS_TYPE_FILE) {
        LOG_INFO("%p: %s file changed during upload. Upload safely abandoned. (%" PRIu64 ",%" PRIu64 ")->(%" PRIu64
                 ",%" PRIu64 ")",
                 this, abs.c_str(), (uint64_t)st.vpl_mtime, st.size, (uint64_t)after.vpl_mtime, after.size);
        rescanChangedFileLater();
        return DONE;
    }
    uint64_t parentCompId = 0;
    rc = getParentCompId(row, parentCompId);
    if (rc == SYNC_AGENT_ERR_STOPPING) return STOP;
    if (rc != 0) {
        if (isTransientError(rc)) {
            LOG_WARN("%p: getParentCompId, (%s,%s): %d", this, row.parent_path.c_str(), row.name.c_str(), rc);
            return RETRY;
        }
        LOG_ERROR("%p: getParentCompId, (%s,%s): %d", this, row.parent_path.c_str(), row.name.c_str(), rc);
        setErrorNeedsRemoteScan();
        return DONE;
    }
    // The times and size are those from before the upload, which the check above found unchanged.
    // An edit from here on has another time and differs from the record.
    rc = vcsPostFileMetadataAfterUpload(row, parentCompId, hasCompId, compId, uploadRevision, st.vpl_mtime,
                                        st.vpl_ctime, st.size, access.accessUrl);
    if (rc == COMPONENT_DELETED) {
        // Deleted in the cloud while its new content went up: the local content survives
        // as a new file.
        LOG_INFO("%p: ACTION RESOLVE CONFLICT fileChanged/fileDeleted AutoResolve to preserve data:\"%s\"", this,
                 abs.c_str());
        // Posted without compId and as revision 1, which makes it a new file. The body already
        // sent is used again through the same accessUrl.
        rc = vcsPostFileMetadataAfterUpload(row, parentCompId, false, 0, 1, st.vpl_mtime, st.vpl_ctime, st.size,
                                            access.accessUrl);
    }
    if (rc == 0) {
        LOG_INFO("%p: ACTION UP upload done:%s", this, abs.c_str());
        return DONE;
    }
    if (rc == SYNC_AGENT_ERR_STOPPING) return STOP;
    if (isTransientError(rc)) {
        LOG_WARN("%p: vcs_post_file_metadata(%d) parentCompId(%" PRIu64 "),postFileMetadata(%s),compId(%" PRIu64 ")",
                 this, rc, parentCompId, rel.c_str(), compId);
        return RETRY;
    }
    // SYNC_AGENT_ERR_FAIL is also the helper's result for an answer without a usable id or
    // revision. The service may have taken the file even so; the remote scan then finds equal
    // bytes in applyDownloadRow and records it as synced, without a conflict copy.
    if (rc == SYNC_AGENT_ERR_FAIL || rc == BAD_UPLOAD_REVISION || rc == PARENT_CHANGED || rc == NAME_TAKEN || rc == FILE_GONE || rc == FOLDER_GONE) {
        // The cloud changed too: its version comes down and the local one is kept as a
        // conflict copy.
        LOG_WARN("%p: vcs_post_file_metadata(%d) Conflict? parentCompId(%" PRIu64 "),postFileMetadata(%s),compId(%" PRIu64
                 ")",
                 this, rc, parentCompId, rel.c_str(), compId);
        MutexAutoLock lock(&mutex);
        remote_change_reported = true;
        return DONE;
    }
    setErrorNeedsRemoteScan();
    LOG_ERROR("%p: vcs_post_file_metadata(%d): parentCompId(%" PRIu64 "),postFileMetadata(%s),compId(%" PRIu64 ")", this,
              rc, parentCompId, rel.c_str(), compId);
    return DONE;
}

// Posts the metadata and, on success, records the file as synced at the revision answered. Returns
// the service's error, SYNC_AGENT_ERR_FAIL for an unusable answer, or the database's error. In the
// last case the cloud has the revision but the history does not.
int SyncConfigTwoWayImpl::vcsPostFileMetadataAfterUpload(const SCRow_uploadChangeLog& row, uint64_t parentCompId,
                                                         bool hasCompId, uint64_t compId, uint64_t uploadRevision,
                                                         uint64_t mtime, uint64_t ctime, uint64_t size,
                                                         const std::string& accessUrl) {
    uint64_t postedMtime = postedTime(mtime);
    uint64_t postedCtime = postedTime(ctime);
    ServerPath sp = serverPathOf(getRelPath(row));
    VcsFileMetadataResponse resp;
    int rc = callWithRetries(false, [&](VPLHttp2& http) {
        return SyncConfig_VcsOps().post_file_metadata(session, http, dataset, sp.str(), parentCompId, hasCompId, compId,
                                                      uploadRevision, postedMtime, postedCtime, size, "",
                                                      access_info.deviceId, true, accessUrl, false, resp);
    });
    if (rc != 0) return rc;
    if (resp.revisionList.empty()) {
        LOG_ERROR("%p: fileMetadataResp has 0 revisions (%s, %" PRIu64 ",%" PRIu64 ", %lu)", this, sp.c_str(),
                  resp.compId, resp.numOfRevisions, (unsigned long)resp.revisionList.size());
        return SYNC_AGENT_ERR_FAIL;
    }
    const uint64_t posted = postedRevision(resp);
    if (resp.compId == 0 || posted == 0) {
        // Nothing to record a synced file by: fail closed, the next pass asks again.
        LOG_ERROR("%p: fileMetadataResp without compId or revision (%s, %" PRIu64 ",%" PRIu64 ")", this, sp.c_str(),
                  resp.compId, posted);
        return SYNC_AGENT_ERR_FAIL;
    }
    // Recording an older revision than the one just made would make the next edit's
    // upload a revision conflict, and the device's own edit a conflict copy.
    if (resp.revisionList.size() != 1)
        LOG_ERROR("%p: fileMetadataResp multiple revisions (%s, %" PRIu64 ",%" PRIu64 ", %lu), using the newest (%" PRIu64
                  ")",
                  this, sp.c_str(), resp.compId, resp.numOfRevisions, (unsigned long)resp.revisionList.size(), posted);
    // From here the history agrees with disk and cloud: the next local scan can compare the time,
    // and the next listing finds id and revision equal and queues no download.
    SCRow_syncHistoryTree h;
    h.parent_path = row.parent_path;
    h.name = row.name;
    h.comp_id_exists = true;
    h.comp_id = resp.compId;
    h.revision_exists = true;
    h.revision = posted;
    h.local_mtime_exists = true;
    // The local time, also when a time the service refuses was posted as one second.
    h.local_mtime = mtime;
    h.is_on_qxs = true;
    rc = localDb.syncHistoryTree_add(h);
    if (rc != 0) {
        LOG_CRITICAL("%p: syncHistoryTree_add:%d", this, rc);
        HANDLE_DB_FAILURE();
    }
    return rc;
}

// ---------------------------------------------------------------------------------------
// Download change log

void SyncConfigTwoWayImpl::ApplyDownloadChangeLog(DownloadMode mode) {
    // The mutex must be free, as below for network calls. DL_NORMAL walks the log in row order;
    // the two error modes take only rows whose fetch or whose placing failed, up to the highest
    // row id at the start.
    ASSERT(!VPLMutex_LockedSelf(&mutex));
    // Downloads run only here, on this thread: none is in flight now.
    removeStaleTempFiles();
    uint64_t maxRowId = 0;
    if (mode != DL_NORMAL) {
        int rc = localDb.downloadChangeLog_getMaxRowId(maxRowId);
        if (rc == SYNC_AGENT_DB_NO_ROW) return;
        if (rc != 0) {
            LOG_CRITICAL("%p: Should never happen:downloadChangeLog_getMaxRowId,%d", this, rc);
            HANDLE_DB_FAILURE();
            return;
        }
    }
    uint64_t afterRowId = 0;
    while (true) {
        SCRow_downloadChangeLog row;
        int rc = mode == DL_NORMAL ? localDb.downloadChangeLog_getAfterRowId(afterRowId, row)
                 : mode == DL_DOWNLOAD_ERRORS
                     ? localDb.downloadChangeLog_getErrDownloadAfterRowId(afterRowId, maxRowId, row)
                     : localDb.downloadChangeLog_getErrCopybackAfterRowId(afterRowId, maxRowId, row);
        if (rc == SYNC_AGENT_DB_NO_ROW) break;
        if (rc != 0) {
            LOG_CRITICAL("%p: downloadChangeLog_get() failed: %d", this, rc);
            HANDLE_DB_FAILURE();
            break;
        }
        // As in the upload log, a row kept for a retry is passed over for the rest of this pass.
        afterRowId = row.row_id;
        Outcome out = DONE;
        if (!isValidDirEntry(row.name) ||
            (!row.parent_path.empty() && (row.parent_path.front() == '/' || row.parent_path.back() == '/'))) {
            // Cloud names are checked before they are queued; a row like this comes only
            // from a database written elsewhere.
            LOG_ERROR("%p: Bad entry added to download change log: \"%s\"; dropped", this, row.name.c_str());
        } else {
            if (checkForPauseStop() == 1) break;
            out = applyDownloadRow(row, mode);
        }
        if (out == STOP) break;
        // Fetching and placing are counted apart, so trouble with putting a file in place does not
        // use up the attempts to fetch it.
        uint64_t count = out == RETRY_COPYBACK ? row.copyback_err_count : row.download_err_count;
        if ((out == RETRY || out == RETRY_COPYBACK) && count <= MAX_ERR_COUNT) {
            rc = out == RETRY ? localDb.downloadChangeLog_incErrDownload(row.row_id)
                              : localDb.downloadChangeLog_incErrCopyback(row.row_id);
            if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
                LOG_CRITICAL("%p: downloadChangeLog_incErr(%" PRIu64 ") failed: %d", this, row.row_id, rc);
                HANDLE_DB_FAILURE();
                break;
            }
            MutexAutoLock lock(&mutex);
            setErrorTimeout(SyncConfig_GetTiming().errorRetryWait);
            continue;
        }
        if (out != DONE)
            LOG_ERROR("%p: Abandoning error:%s,%s,%" PRIu64 ",%" PRIu64 " -- Attempted %" PRIu64 " times", this,
                      row.parent_path.c_str(), row.name.c_str(), row.comp_id, row.revision, count);
        // A row given up leaves the history as it was, so a later listing of the folder still sees
        // a different revision and queues the file anew.
        rc = localDb.downloadChangeLog_remove(row.row_id);
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_CRITICAL("%p: downloadChangeLog_remove(%" PRIu64 ") failed: %d", this, row.row_id, rc);
            HANDLE_DB_FAILURE();
            break;
        }
    }
}

// Frees the path for the cloud's file by renaming the local one beside it. False means that the
// path is still taken, and the caller must not place anything there. Only the one combination of
// policy values tested here is handled.
bool SyncConfigTwoWayImpl::conflictResolutionDuringCopyBack(const AbsPath& abs) {
    if (sync_policy.how_to_determine_winner != SyncPolicy::FILE_WINNER_SERVER) {
        LOG_ERROR("%p: Unsupported sync_policy.how_to_determine_winner: %d", this, sync_policy.how_to_determine_winner);
        return false;
    }
    if (sync_policy.what_to_do_with_loser != SyncPolicy::LOSING_FILE_DELETE) {
        LOG_ERROR("%p: Unsupported sync_policy.what_to_do_with_loser: %d", this, sync_policy.what_to_do_with_loser);
        return false;
    }
    // The cloud wins at the path; the local loser is kept beside it, never deleted.
    std::string dir = abs.str().substr(0, abs.str().rfind('/'));
    // For /data/docs/a.txt the folder is /data/docs and the name a.txt. The copy stays in the same
    // folder, so it falls under the local scan requested below.
    std::string name = abs.str().substr(abs.str().rfind('/') + 1);
    // The clock gives microseconds; the name takes whole seconds.
    time_t now = static_cast<time_t>(VPLTime_GetWallClockTime() / 1000000);
    std::string target;
    // Tries up to 99 names and takes the first that certainly does not exist. Any other stat
    // result, errors included, counts as taken, so the rename cannot overwrite an earlier copy on
    // a doubtful answer.
    for (int n = 1; n < 100; n++) {
        std::string candidate = conflictCopyName(name, now, n);
        target = dir + "/" + candidate;
        VPLFS_stat_t st;
        if (VPLFS_Stat(target.c_str(), &st) == VPL_ERR_NOENT) break;
        target.clear();
    }
    if (target.empty()) return false;
    LOG_INFO("%p: ACTION RESOLVE CONFLICT keep local copy \"%s\" as \"%s\"", this, abs.c_str(), target.c_str());
    int rc = VPLFile_Rename(abs.c_str(), target.c_str());
    if (rc != 0) {
        LOG_WARN("%p: VPLFile_Rename(%s, %s) failed:%d", this, abs.c_str(), target.c_str(), rc);
        return false;
    }
    MutexAutoLock lock(&mutex);
    local_scan_requested = true;  // the copy goes up as a new file
    return true;
}

// Brings one revision down: fetch it to a temporary file, check its length, deal with what stands
// at the path, set the time, rename into place and record it. The temporary name comes from compId
// and revision, so a later attempt at the same revision finds the same file. Failures while
// fetching give RETRY, failures while placing RETRY_COPYBACK, which need not fetch again.
SyncConfigTwoWayImpl::Outcome SyncConfigTwoWayImpl::applyDownloadRow(const SCRow_downloadChangeLog& row,
                                                                     DownloadMode mode) {
    RelPath rel = getRelPath(row);
    AbsPath abs = absPathOf(rel);
    SCRow_syncHistoryTree hist;
    int rc = historyTreeGetByRelPath(rel, hist);
    if (rc != 0) {
        LOG_CRITICAL("%p: syncHistoryTree_getEntry(%s) failed: %d", this, rel.c_str(), rc);
        // A missing row is no database failure: the scan recorded the file before queuing it, so
        // the record was removed since and the download has lost its purpose.
        if (rc != SYNC_AGENT_DB_NO_ROW) HANDLE_DB_FAILURE();
        return DONE;
    }
    if (!staysBelowRoot(rel, false)) {
        LOG_WARN("%p: Not placing %s: a link stands on its way", this, rel.c_str());
        return DONE;
    }
    std::string tmp = tempDownloadPath(row.comp_id, row.revision);
    uint64_t expectedSize = 0;
    if (!listedSize(row.comp_id, row.revision, expectedSize)) {
        // Queued by an earlier run: the listing tells the revision's size, and whether
        // the revision is still the one listed.
        VcsFile listed;
        rc = findListedFile(RelPath(row.parent_path), row.name, listed);
        if (rc == SYNC_AGENT_ERR_STOPPING) return STOP;
        if (rc != 0 && rc != SYNC_AGENT_DB_NO_ROW) {
            LOG_WARN("%p: Listing for %s failed: %d", this, rel.c_str(), rc);
            return isTransientError(rc) ? RETRY : DONE;
        }
        if (rc == SYNC_AGENT_DB_NO_ROW || listed.compId != row.comp_id ||
            listed.latestRevision.revision != row.revision) {
            LOG_INFO("%p: %s compId(%" PRIu64 "),rev(%" PRIu64 ") is no longer listed; a remote scan decides", this,
                     rel.c_str(), row.comp_id, row.revision);
            // The fetched bytes, if any, belong to a revision no longer wanted. The remote scan
            // queues whatever is listed now.
            VPLFile_Delete(tmp.c_str());
            MutexAutoLock lock(&mutex);
            remote_change_reported = true;
            return DONE;
        }
        expectedSize = listed.latestRevision.size;
    }
    bool fetched = row.download_succeeded;
    if (fetched) {
        VPLFS_stat_t st;
        // The mark in the log can outlive the temporary file. If the file is no longer there, the
        // body is fetched again.
        if (VPLFS_Stat(tmp.c_str(), &st) != 0 || st.type != VPLFS_TYPE_FILE) fetched = false;
    }
    if (!fetched) {
        ServerPath sp = serverPathOf(rel);
        LOG_INFO("%p: ACTION DOWN download begin:%s compId(%" PRIu64 "),rev(%" PRIu64 "),mtime(%" PRIu64
                 "),server_dir(%s)",
                 this, rel.c_str(), row.comp_id, row.revision, row.client_reported_mtime, server_dir.c_str());
        VcsAccessInfo access;
        rc = callWithRetries(false, [&](VPLHttp2& http) {
            return SyncConfig_VcsOps().access_info_for_file_get(session, http, dataset, sp.str(), row.comp_id,
                                                                row.revision, false, access);
        });
        if (rc == SYNC_AGENT_ERR_STOPPING) return STOP;
        // The revision went away between listing and fetch, so there is nothing to retry.
        if (rc == FILE_GONE || rc == REVISION_GONE) {
            LOG_WARN("%p: Attempt to download %s,%" PRIu64 ",%" PRIu64 " but disappeared:%d. Skipping.", this,
                     rel.c_str(), row.comp_id, row.revision, rc);
            return DONE;
        }
        if (rc != 0) {
            LOG_WARN("%p: vcs_access_info_for_file_get(%s, %" PRIu64 ", %" PRIu64 ") returned %d", this, sp.c_str(),
                     row.comp_id, row.revision, rc);
            if (isTransientError(rc)) return RETRY;
            setErrorNeedsRemoteScan();
            return DONE;
        }
        // Three attempts, with a wait after the first and second but not after the last. An
        // attempt uses its own VPLHttp2, and a stop is looked for before and after the transfer.
        for (int retry = 0; retry < 3; retry++) {
            VPLHttp2 http;
            if (setHttpHandleAndCheckForStop(http)) return STOP;
            rc = SyncConfig_VcsOps().s3_getFileHelper(access, http, nullptr, nullptr, tmp, false);
            if (clearHttpHandleAndCheckForPauseStop(http, false, 0) == 1) return STOP;
            if (rc == 0) break;
            logTransient(rc, retry);
            if (retry < 2 && attemptWait(false) == 1) return STOP;
        }
        if (rc != 0) {
            LOG_WARN("%p: vcs_s3_getFileHelper(%s, %" PRIu64 ", %" PRIu64 ")->\"%s\" returned %d", this, sp.c_str(),
                     row.comp_id, row.revision, tmp.c_str(), rc);
            return RETRY;
        }

        // Remembered so that a later failure in placing the file does not cost another transfer.
        // If the mark cannot be written, the row still goes on, as the body is here.
        rc = localDb.downloadChangeLog_setDownloadSuccess(row.row_id);
        if (rc != 0) {
            LOG_CRITICAL("%p: downloadChangeLog_setDownloadSuccess:%d", this, rc);
            HANDLE_DB_FAILURE();
        }
    }
    {
        VPLFS_stat_t got;
        rc = VPLFS_Stat(tmp.c_str(), &got);
        if (rc != 0 || got.type != VPLFS_TYPE_FILE || got.size != expectedSize) {
            // Not the listed revision's bytes: never placed; fetched again later.
            LOG_WARN("%p: Body of %s compId(%" PRIu64 "),rev(%" PRIu64 ") has %" PRIu64 " bytes, listed %" PRIu64
                     " (stat %d); not placed",
                     this, rel.c_str(), row.comp_id, row.revision, rc == 0 ? (uint64_t)got.size : 0, expectedSize,
                     rc);
            // Deleting it also undoes the success mark in effect: the next attempt finds no
            // temporary file and fetches the body again.
            VPLFile_Delete(tmp.c_str());
            return RETRY;
        }
    }
    if (mode == DL_COPYBACK_ERRORS)
        LOG_INFO("%p: ACTION DOWN copyback begin:%s compId(%" PRIu64 "),rev(%" PRIu64 "),mtime(%" PRIu64 ")", this,
                 rel.c_str(), row.comp_id, row.revision, row.client_reported_mtime);
    VPLFS_stat_t local;
    rc = VPLFS_Stat(abs.c_str(), &local);
    if (rc != 0 && rc != VPL_ERR_NOENT) LOG_WARN("%p: VPLFS_Stat(%s):%d", this, abs.c_str(), rc);
    bool exists = rc == 0;
    // True when the local file is the one last synced, so it can be replaced without losing an
    // edit. It reads `local` by reference, so a call after statSettled judges the refreshed
    // values.
    auto syncedAsRecorded = [&] {
        return local.type == VPLFS_TYPE_FILE && hist.local_mtime_exists &&
               static_cast<uint64_t>(local.vpl_mtime) == hist.local_mtime;
    };
    if (exists && !syncedAsRecorded() && local.type == VPLFS_TYPE_FILE && !local.isSymLink) {
        // Its time is recorded as the synced one if its bytes are this revision's: settled
        // first, or a same-size save in its second would keep it and never go up.
        rc = statSettled(abs.str(), local);
        if (rc == SYNC_AGENT_ERR_STOPPING) return STOP;
        if (rc != 0 && rc != VPL_ERR_NOENT) LOG_WARN("%p: VPLFS_Stat(%s):%d", this, abs.c_str(), rc);
        // The file may vanish during the wait; then there is no conflict and the download is
        // placed as into an empty path.
        exists = rc == 0;
    }
    // Example: with 1000 recorded, a local time of 1000 means an old synced version, which the
    // rename below replaces. A time of 1500 means an edit: equal bytes are recorded as synced,
    // other bytes are first moved aside.
    if (exists && !syncedAsRecorded()) {
        if (local.type == VPLFS_TYPE_FILE && !local.isSymLink && sameContent(tmp, abs.str())) {
            // The local file already holds this revision (an upload the service took
            // but whose answer never came, or the same file made on both sides): it is
            // synced as it stands, no conflict copy.
            LOG_INFO("%p: ACTION DOWN %s already holds compId(%" PRIu64 "),rev(%" PRIu64 "); recorded as synced", this,
                     abs.c_str(), row.comp_id, row.revision);
            VPLFile_Delete(tmp.c_str());
            // The local file keeps its own time, and that time is recorded with the cloud's
            // revision. Neither the next local scan nor the next listing then sees a difference.
            rc = localDb.syncHistoryTree_updateEntryInfo(row.parent_path, row.name, true, local.vpl_mtime, true,
                                                         row.comp_id, true, row.revision);
            if (rc != 0) {
                LOG_CRITICAL("%p: syncHistoryTree_updateEntryInfo(%s) failed: %d", this, rel.c_str(), rc);
                HANDLE_DB_FAILURE();
            }
            return DONE;
        }
        // The local file could not be moved aside, so it stays where it is and the cloud's version
        // is not placed over it.
        if (!conflictResolutionDuringCopyBack(abs)) {
            VPLFile_Delete(tmp.c_str());
            return DONE;
        }
    }
    VPLTime_t now = VPLTime_GetWallClockTime();
    VPLTime_t t = row.client_reported_mtime;
    // Keeps the time at least MTIME_MARGIN in the past, so that a local edit made right after the
    // download gets a different one. If now were 10000 and the margin 2000, a client time of 9500
    // or 0 would become 8000, while 5000 would stay.
    if (t == 0 || t > now - MTIME_MARGIN) t = now - MTIME_MARGIN;
    rc = VPLFile_SetTime(tmp.c_str(), t);
    if (rc != 0) {
        LOG_WARN("%p: VPLFile_SetTime(%s) failed: %d", this, tmp.c_str(), rc);
        return RETRY_COPYBACK;
    }
    LOG_INFO("%p: TimeSet(%s):%" PRIu64, this, tmp.c_str(), (uint64_t)t);
    VPLFS_stat_t st;
    // Read back because a file system may store times more coarsely than they were set. The
    // history must hold what later stats return, or the file would look edited and go up again.
    rc = VPLFS_Stat(tmp.c_str(), &st);
    if (rc != 0) {
        LOG_ERROR("%p: VPLFile_Stat(%s) failed:%d", this, tmp.c_str(), rc);
        return RETRY_COPYBACK;
    }
    LOG_INFO("%p: TimeStat(%s):%" PRIu64, this, tmp.c_str(), (uint64_t)st.vpl_mtime);
    // Makes the missing parent folders, among them any that the scan failed to create.
    rc = Util_CreatePathEx(abs.c_str(), false, false);
    if (rc != 0) {
        LOG_ERROR("%p: Util_CreateParentDir(%s) failed: %d", this, abs.c_str(), rc);
        // A name too long for this file system stays too long, so the file is given up instead of
        // being retried.
        if (rc == VPL_ERR_NAMETOOLONG) {
            dropUnwritableName(tmp, rel);
            return DONE;
        }
        return RETRY_COPYBACK;
    }
    // The time was set beforehand, so the file appears at its path complete and with its final
    // time, and a local scan does not meet a half-written one.
    rc = VPLFile_Rename(tmp.c_str(), abs.c_str());
    if (rc != 0) {
        LOG_ERROR("%p: VPLFile_Rename(%s, %s) failed: %d", this, tmp.c_str(), abs.c_str(), rc);
        if (rc == VPL_ERR_NAMETOOLONG) {
            dropUnwritableName(tmp, rel);
            return DONE;
        }
        return RETRY_COPYBACK;
    }
    // Interrupted between the rename and this update, the row is still in the log. The next
    // attempt then finds equal bytes at the path and records them, without a conflict copy.
    rc = localDb.syncHistoryTree_updateEntryInfo(row.parent_path, row.name, true, st.vpl_mtime, true, row.comp_id, true,
                                                 row.revision);
    if (rc != 0) {
        LOG_CRITICAL("%p: syncHistoryTree_updateEntryInfo(%s) failed: %d", this, rel.c_str(), rc);
        HANDLE_DB_FAILURE();
        return DONE;
    }
    // Reported after the record is written, so a listener hears only of files the history already
    // holds as synced.
    postFileEvent(false, rel);
    LOG_INFO("%p: ACTION DOWN download done:%s -> %s,mtime(%" PRIu64 ")", this, rel.c_str(), abs.c_str(),
             (uint64_t)st.vpl_mtime);
    return DONE;
}
