/*
 * Answers the storage client's questions from the daemon's cache, device identity and
 * configuration. The object holds no data of its own: each member looks the value up when called,
 * so one shared instance serves all callers.
 */
#include "vcs_daemon_services.hpp"

#include "cache_monitor.hpp"
#include "cache_session.hpp"
#include "ccd_config.hpp"
#include "ccd_error.h"
#include "virtual_device.hpp"

// The outputs are written only on success; after a failure the caller's values are unchanged.
int CcdVcsDaemonServices::getSession(uint64_t userId, uint64_t& sessionHandle, std::string& serviceTicket) {
    vplex::vsDirectory::SessionInfo session;
    const int rc = Cache_GetSessionForVsdsCommon(&userId, 0, &session);
    if (rc != 0) return rc;
    sessionHandle = session.sessionhandle();
    serviceTicket = session.serviceticket();
    return 0;
}

int CcdVcsDaemonServices::listOwnedDatasets(uint64_t userId, ccd::ListOwnedDatasetsOutput& out, bool onlyCached) {
    return Cache_ListOwnedDatasets(userId, &out, onlyCached);
}

// An id of 0 stands for none, and `deviceId` is overwritten with it even when the call fails.
int CcdVcsDaemonServices::getDeviceId(uint64_t& deviceId) {
    deviceId = VirtualDevice_GetDeviceId();
    return deviceId == 0 ? CCD_ERROR_NOT_INIT : 0;
}

bool CcdVcsDaemonServices::debugVcsHttp() { return __ccdConfig.debugVcsHttp != 0; }

bool CcdVcsDaemonServices::debugQxsHttp() { return __ccdConfig.debugQxsHttp != 0; }

CcdVcsDaemonServices& CCD_VcsDaemonServices() {
    static CcdVcsDaemonServices services;
    return services;
}
