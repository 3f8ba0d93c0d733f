// The software-update operations of the daemon interface: thin wrappers of the
// software-update module that shape its answers.
#include <cinttypes>

#include "ccd_config.hpp"
#include "ccdi.hpp"
#include "ccdi_log.hpp"
#include "log.h"
#include "sw_update.hpp"

// Unpacks software-update requests, hands the values to the module and copies its results into the
// response. Every function declares rc before its CcdiRpcLog, which holds the address, so rc
// outlives the log. Response fields are filled only after the module returned 0; a failing call
// passes the module's code on. Nothing is stored here, so call order is the module's concern: the
// CCD version must be set before a check or a download is accepted.
int CCDISWUpdateCheck(const ccd::SWUpdateCheckInput& request, ccd::SWUpdateCheckOutput& response) {
    int rc = 0;
    CcdiRpcLog log("SWUpdateCheck", request, &response, &rc);
    uint64_t mask = 0, appSize = 0;
    std::string latestApp, changeLog, latestCcd;
    bool autoUpdateDisabled = false, isQa = false;
    // update_cache arrives as the module's forceRefresh: true asks the update service even when
    // the stored titles are still fresh.
    rc = SWUpdateCheck(request.app_guid(), request.app_version(), request.update_cache(), mask, appSize, latestApp,
                       changeLog, latestCcd, autoUpdateDisabled, isQa, __ccdConfig.userGroup);
    if (rc != 0) {
        LOG_ERROR("app_guid %s version %s returned %d", request.app_guid().c_str(), request.app_version().c_str(), rc);
        return rc;
    }
    response.set_update_mask(mask);
    response.set_latest_app_version(latestApp);
    response.set_latest_ccd_version(latestCcd);
    response.set_change_log(changeLog);
    response.set_app_size(appSize);
    response.set_is_qa(isQa);
    response.set_is_auto_update_disabled(autoUpdateDisabled);
    return 0;
}

int CCDISWUpdateBeginDownload(const ccd::SWUpdateBeginDownloadInput& request,
                              ccd::SWUpdateBeginDownloadOutput& response) {
    int rc = 0;
    CcdiRpcLog log("SWUpdateBeginDownload", request, &response, &rc);
    uint64_t handle = 0;
    // The handle is the caller's only key to the later progress and end calls.
    rc = SWUpdateBeginDownload(request.app_guid(), request.app_version(), handle);
    if (rc != 0) {
        LOG_ERROR("app_guid %s version %s returned %d", request.app_guid().c_str(), request.app_version().c_str(), rc);
        return rc;
    }
    response.set_handle(handle);
    return 0;
}

int CCDISWUpdateGetDownloadProgress(const ccd::SWUpdateGetDownloadProgressInput& request,
                                    ccd::SWUpdateGetDownloadProgressOutput& response) {
    int rc = 0;
    CcdiRpcLog log("SWUpdateGetDownloadProgress", request, &response, &rc);
    uint64_t total = 0, transferred = 0;
    // A starting value only; it never reaches the response, because a failing call returns before
    // the setters.
    ccd::SWUpdateDownloadState_t state = ccd::SWU_DLSTATE_STOPPED;
    rc = SWUpdateGetDownloadProgress(request.handle(), total, transferred, state);
    if (rc != 0) {
        LOG_ERROR("handle0x%016" PRIx64 " returned %d", request.handle(), rc);
        return rc;
    }
    response.set_total_transfer_size(total);
    response.set_bytes_transferred_cnt(transferred);
    response.set_state(state);
    return 0;
}

int CCDISWUpdateEndDownload(const ccd::SWUpdateEndDownloadInput& request) {
    int rc = 0;
    CcdiRpcLog log("SWUpdateEndDownload", request, nullptr, &rc);
    // On success the finished package lies at file_location and the handle is no longer valid.
    rc = SWUpdateEndDownload(request.handle(), request.file_location());
    return rc;
}

int CCDISWUpdateSetCcdVersion(const ccd::SWUpdateSetCcdVersionInput& request) {
    int rc = 0;
    CcdiRpcLog log("SWUpdateSetCcdVersion", request, nullptr, &rc);
    rc = SWUpdateSetCcdVersion(request.ccd_guid(), request.ccd_version());
    return rc;
}
