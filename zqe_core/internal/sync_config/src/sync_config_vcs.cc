#include "sync_config_vcs.h"

#include "vplex_http2.h"

namespace {

void cancelHttp(VPLHttp2& http) { http.Cancel(); }

const SyncConfigVcsOps kRealOps = {
    vcs_get_comp_id,
    vcs_get_dataset_info,
    vcs_read_folder_paged,
    vcs_make_dir,
    vcs_access_info_for_file_get,
    vcs_s3_getFileHelper,
    cancelHttp,
};

SyncConfigVcsOps s_ops = kRealOps;

}  // namespace

const SyncConfigVcsOps& SyncConfig_VcsOps() { return s_ops; }
const SyncConfigVcsOps& SyncConfig_RealVcsOps() { return kRealOps; }
void SyncConfig_SetVcsOps(const SyncConfigVcsOps* ops) { s_ops = ops ? *ops : kRealOps; }
