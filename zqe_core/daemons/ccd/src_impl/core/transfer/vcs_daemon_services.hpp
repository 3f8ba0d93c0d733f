// The daemon core's side of the storage client's seam (vcs_daemon.h): the signed-in
// user's session, the cached dataset list, this device's id and the configuration's
// request-logging switches, for the storage calls of the photo stream and the other
// engines. CCDStart installs it before any engine starts.
//
// Thread safety: every member may be called from any thread; each takes the cache lock
// itself (REQUIRES: the caller holds no cache lock).
#ifndef ZQE_VCS_DAEMON_SERVICES_HPP
#define ZQE_VCS_DAEMON_SERVICES_HPP

#include "vcs_daemon.h"

class CcdVcsDaemonServices : public VcsDaemonServices {
public:
    // The user's session handle and raw storage ticket; CCD_ERROR_NOT_SIGNED_IN when the
    // user is not signed in, or the cache lock's code.
    int getSession(uint64_t userId, uint64_t& sessionHandle, std::string& serviceTicket) override;
    // Cache_ListOwnedDatasets.
    int listOwnedDatasets(uint64_t userId, ccd::ListOwnedDatasetsOutput& out, bool onlyCached) override;
    // VirtualDevice_GetDeviceId; CCD_ERROR_NOT_INIT while no device credentials are loaded.
    int getDeviceId(uint64_t& deviceId) override;
    // The configuration's debugVcsHttp and debugQxsHttp.
    bool debugVcsHttp() override;
    bool debugQxsHttp() override;
};

// The one instance CCDStart installs (it lives as long as the process).
CcdVcsDaemonServices& CCD_VcsDaemonServices();

#endif
