/*
 * Starts a thread through the VPL layer with a padded stack size, detached unless the caller asks
 * for a joinable one. Each setup step runs only while the earlier ones succeeded, and the first
 * error code is returned.
 */
#include "file_utils.h"

#include "log.h"
#include "vpl_error.h"

namespace {
// Reserve added to every requested stack for the platform's and libraries' own frames.
constexpr size_t kStackReserve = 0x8000;
}  // namespace

int Util_SpawnThread(VPLThread_fn_t fn, void* arg, size_t stackSize, bool joinable,
                     VPLDetachableThreadHandle__t* handle) {
    LOG_DEBUG("%s", __func__);
    VPLThread__attr_t attr;
    int rc = VPLThread_AttrInit(&attr);
    if (rc != VPL_OK) {
        LOG_ERROR("VPLThread_AttrInit returned %d", rc);
        return rc;
    }
    rc = VPLThread_AttrSetStackSize(&attr, stackSize + kStackReserve);
    if (rc != VPL_OK) {
        LOG_ERROR("VPLThread_AttrSetStackSize returned %d", rc);
    }
    if (rc == VPL_OK && !joinable) {
        rc = VPLThread_AttrSetDetachState(&attr, true);
        if (rc != VPL_OK) {
            LOG_ERROR("VPLThread_AttrSetDetachState returned %d", rc);
        }
    }
    if (rc == VPL_OK) {
        // Stands in when the caller passes no handle; its value is dropped on return.
        VPLDetachableThreadHandle__t local = VPLDETACHABLETHREAD_HANDLE_INIT;
        rc = VPLDetachableThread_Create(handle != nullptr ? handle : &local, fn, arg, &attr);
        if (rc != VPL_OK) {
            LOG_ERROR("VPLDetachableThread_Create returned %d", rc);
        }
    }
    // Reached on success and on failure alike once AttrInit has succeeded, so new steps above must
    // not return early.
    VPLThread_AttrDestroy(&attr);
    return rc;
}
