// The tunnel transport's credentials as the cache keeps them in the signed-in user's
// session: this daemon's server key (type 1), the relay session key and login blob
// (type 2) and, per remote daemon, a device-to-device session key and login blob
// (type 3). What is missing is fetched from the identity service and stored, so it
// survives restarts; a credential the other side refused is dropped so that the next
// query fetches a new one. A sign-out clears the whole session and so all of them.
#ifndef ZQE_CACHE_TS_CRED_HPP
#define ZQE_CACHE_TS_CRED_HPP

#include <cstdint>
#include <string>

#define TS_CRED_QUERY_SVR_KEY 1
#define TS_CRED_QUERY_PXD_CRED 2
#define TS_CRED_QUERY_CCD_CRED 3

struct TSCredQuery {
    int32_t type = 0;
    bool resetCred = false;     // drop the stored credential instead of returning one
    uint64_t userId = 0;        // the signed-in user whose session is used
    uint64_t serverUserId = 0;  // type 3: the remote daemon's user, device and instance
    uint64_t serverDeviceId = 0;
    uint32_t serverInstanceId = 0;
    // Out.
    int32_t result = 0;
    std::string key;   // the server key (1) or the session key (2, 3)
    std::string blob;  // the login blob (2, 3)
    uint32_t instanceId = 0;  // this daemon's instance id (2, 3)
};

// Answers `query` from the user's session, fetching and storing a missing credential
// (the identity-service call runs without any hold of the cache lock), or drops the
// stored one (`resetCred`; nothing is fetched). Sets `result`: 0; CCD_ERROR_NOT_SUPPORTED
// for an unknown type; CCD_ERROR_NOT_SIGNED_IN when the user is not signed in (also when
// the user signed out during the fetch: nothing is stored then); the lock's code; the
// identity service's code. REQUIRES: no hold of the cache lock. Thread-safe.
void Cache_TSCredQuery(TSCredQuery* query);

// The protocol version of one of the user's devices: 4 for this device, the cached
// linked device's protocolVersion as a decimal number (0 when it has none), -1 when the
// cache does not list the device, or a negative code (CCD_ERROR_NOT_SIGNED_IN, a failed
// refresh of devices and storage nodes, which runs first unless `onlyUseCache`, or the
// lock's code). REQUIRES: no hold. Thread-safe.
int32_t Cache_GetDeviceCcdProtocolVersion(uint64_t userId, bool onlyUseCache, uint64_t deviceId);

#endif
