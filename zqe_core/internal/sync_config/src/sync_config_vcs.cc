/*
 * Keeps the table of service calls used through SyncConfig_VcsOps. It starts as a copy of
 * kRealOps; SyncConfig_SetVcsOps copies another table over it, or restores the real one when given
 * null.
 */
#include "sync_config_vcs.h"

#include "vplex_http2.h"

namespace {

void cancelHttp(VPLHttp2& http) { http.Cancel(); }

int postVirtual(const VcsSession& session, VPLHttp2& http, const VcsDataset& dataset, const std::string& filePath,
                uint64_t compId, uint64_t revision, const VcsAccessInfo& accessInfo, bool printLog) {
    return vcs_post_qxs_access_url_virtual(session, http, dataset, filePath, compId, revision, accessInfo, printLog);
}

// Filled by position, so the order here must follow the field order of SyncConfigVcsOps.
const SyncConfigVcsOps kRealOps = {
    vcs_get_comp_id,
    vcs_get_dataset_info,
    vcs_read_folder_paged,
    vcs_make_dir,
    vcs_access_info_for_file_get,
    vcs_s3_getFileHelper,
    cancelHttp,
    vcs_delete_dir,
    vcs_delete_file,
    vcs_post_file_metadata,
    vcs_access_info_for_file_put,
    vcs_s3_putFileHelper,
    postVirtual,
};

// Defined after kRealOps because it copies it.
SyncConfigVcsOps s_ops = kRealOps;

}  // namespace

const SyncConfigVcsOps& SyncConfig_VcsOps() { return s_ops; }
const SyncConfigVcsOps& SyncConfig_RealVcsOps() { return kRealOps; }
void SyncConfig_SetVcsOps(const SyncConfigVcsOps* ops) { s_ops = ops ? *ops : kRealOps; }
