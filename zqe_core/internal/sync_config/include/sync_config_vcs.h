// The storage calls of the folder sync engine, through one table of functions (and the
// local folder listing, through one function). The
// table in force starts as the real cloud storage client (vcs.h); a test installs an
// in-memory cloud (testing/fake_vcs.h) in its place. Cancelling a running request also
// goes through the table, so a fake sees the cancellation of a call it holds.
#ifndef ZQE_SYNC_CONFIG_VCS_H
#define ZQE_SYNC_CONFIG_VCS_H

#include <cstdint>
#include <string>

#include "vcs.h"
#include "vpl_fs.h"

struct SyncConfigVcsOps {
    int (*get_comp_id)(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& path,
                       bool printLog, uint64_t& compId);
    int (*get_dataset_info)(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, bool printLog,
                            uint64_t& currentVersion);
    int (*read_folder_paged)(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                             const std::string& folderPath, uint64_t folderCompId, uint64_t index, uint64_t max,
                             bool printLog, VcsGetDirResponse& response);
    int (*make_dir)(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                    const std::string& folderPath, uint64_t parentCompId, uint64_t lastChanged, uint64_t createDate,
                    uint64_t updateDevice, bool printLog, VcsMakeDirResponse& response);
    int (*access_info_for_file_get)(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                    const std::string& filePath, uint64_t compId, uint64_t revision, bool printLog,
                                    VcsAccessInfo& accessInfo);
    int (*s3_getFileHelper)(const VcsAccessInfo& accessInfo, VPLHttp2& http, VPLHttp2_ProgressCb progressCb,
                            void* progressCtx, const std::string& destPath, bool printLog);
    // Cancels a request that another thread runs.
    void (*cancel)(VPLHttp2& http);
    // The upload side.
    int (*delete_dir)(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                      const std::string& folderPath, uint64_t compId, bool hasRevision, uint64_t revision,
                      bool printLog);
    int (*delete_file)(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                       const std::string& filePath, uint64_t compId, uint64_t revision, bool printLog);
    int (*post_file_metadata)(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                              const std::string& filePath, uint64_t folderCompId, bool hasCompId, uint64_t compId,
                              uint64_t uploadRevision, uint64_t lastChangedNanoSecs, uint64_t createDateNanoSecs,
                              uint64_t size, const std::string& contentHash, uint64_t updateDevice,
                              bool hasAccessUrl, const std::string& accessUrl, bool printLog,
                              VcsFileMetadataResponse& response);
    int (*access_info_for_file_put)(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                    bool printLog, VcsAccessInfo& accessInfo);
    int (*s3_putFileHelper)(const VcsAccessInfo& accessInfo, VPLHttp2& http, VPLHttp2_ProgressCb progressCb,
                            void* progressCtx, const std::string& srcPath, bool printLog);
    int (*post_qxs_access_url_virtual)(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset,
                                       const std::string& filePath, uint64_t compId, uint64_t revision,
                                       const VcsAccessInfo& accessInfo, bool printLog);
};

// The table in force. Never null.
const SyncConfigVcsOps& SyncConfig_VcsOps();
// Installs `ops` (copied); null restores the real client. Call while no configuration
// runs.
void SyncConfig_SetVcsOps(const SyncConfigVcsOps* ops);
// The real client's table.
const SyncConfigVcsOps& SyncConfig_RealVcsOps();

// The local folder listing of the upload and two-way scans: the next entry with
// VPLFS_Readdir's contract (VPL_ERR_MAX at the end, another code on a read error). Tests
// replace it to make read errors. Null restores VPLFS_Readdir; call while no
// configuration runs.
typedef int (*SyncConfigReaddirFn)(VPLFS_dir__t* dir, VPLFS_dirent_t* entry);
void SyncConfig_SetReaddir(SyncConfigReaddirFn fn);

#endif
