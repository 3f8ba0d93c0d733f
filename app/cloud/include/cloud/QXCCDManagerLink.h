// What the command bridge reads from and hands to its owner, the cloud manager: the
// manual sign-in and sign-out marks the event pump clears, the media server and the
// remote-file devices its device filter compares against (each read under the manager's
// own lock), the documents-API flag and the playlist path the bridge learns, and the
// manager's account id for the wake-up request.
//
// The cloud manager implements it; until it exists a recording double does.
// Thread safety: called from the bridge's callers' threads and the event pump's thread.
#ifndef ZQE_APP_CLOUD_QXCCDMANAGERLINK_H
#define ZQE_APP_CLOUD_QXCCDMANAGERLINK_H

#include <cstdint>
#include <string>
#include <vector>

class QXCCDManagerLink {
public:
    virtual ~QXCCDManagerLink() = default;
    virtual bool isManualLogin() = 0;
    virtual void setIsManualLogin(bool value) = 0;
    virtual bool isManualLogout() = 0;
    virtual void setIsManualLogout(bool value) = 0;
    // The chosen media server's device id (0: none), read under the manager's lock.
    virtual uint64_t mediaServerDeviceId() = 0;
    // The remote-file devices' ids in list order, read under the list's lock.
    virtual std::vector<uint64_t> remoteDeviceIds() = 0;
    virtual void setIsOldDocsApi(bool value) = 0;
    virtual void setPlaylistPath(const std::string& path) = 0;
    // userId of the manager's own account record.
    virtual uint64_t accountUserId() = 0;
};

#endif
