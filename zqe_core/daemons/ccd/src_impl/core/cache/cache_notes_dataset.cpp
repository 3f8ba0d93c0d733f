// The creation of the user's "Notes" dataset at the directory service, for the notes
// sync the app switches on. What the call needs is copied under the cache lock; the call
// itself runs after the lock is released, so no cache user waits on the service.
#include <cinttypes>

#include "cache.hpp"
#include "cache_sync.hpp"
#include "ccd_error.h"
#include "log.h"
#include "query.hpp"

namespace {

constexpr const char* kNotesDatasetName = "Notes";
constexpr const char* kNotesDatasetVersion = "3.0";

}  // namespace

int Cache_CreateNotesDatasetIfNeeded(uint32_t activationId) {
    vplex::vsDirectory::AddDataSetInput in;
    {
        CacheAutoLock lock;
        const int rc = lock.LockForRead();
        if (rc != 0) {
            LOG_ERROR("Cannot obtain lock:%d", rc);
            return rc;
        }
        const CachePlayer* user = cache_getUserByActivationId(activationId);
        if (user == nullptr) {
            LOG_ERROR("user for activationId %u is no longer signed-in", activationId);
            return CCD_ERROR_NOT_SIGNED_IN;
        }
        if (cache_getNotesDataset(*user) != nullptr) return 0;
        LOG_INFO("Need to create Notes dataset for user %" PRIu64 ", clusterId=%" PRIi64, user->user_id(),
                 user->summary().cluster_id());
        *in.mutable_session() = Query_SessionInfo(user->details().session());
        in.set_userid(user->user_id());
        in.set_datasetname(kNotesDatasetName);
        in.set_datasettypeid(vplex::vsDirectory::USER_CONTENT_METADATA);
        in.set_storageclusterid(static_cast<uint64_t>(user->summary().cluster_id()));
        in.set_version(kNotesDatasetVersion);
    }
    vplex::vsDirectory::AddDataSetOutput out;
    const int rc = Query_AddDataSet(in, &out);
    if (rc != 0 && rc != CCD_ERROR_SERVICE_DATASET_EXISTS) {
        LOG_ERROR("%s failed: %d", "VPLVsDirectory_AddDataSet", rc);
        LOG_ERROR("VPLVsDirectory_AddDataSet failed: %d", rc);
        return rc;
    }
    LOG_INFO("Notes datasetId=%" PRIu64, out.datasetid());
    return rc;
}
