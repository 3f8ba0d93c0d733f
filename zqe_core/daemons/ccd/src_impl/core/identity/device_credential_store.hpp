// The device credential store: keeps the device's loaded credentials and answers with
// the device id they belong to.
//
// The secret credential bytes are kept in the keychain (the platform's store of secrets,
// in the application's own access group, never shared), the clear ones in memory; the
// device id is the content of the "deviceId" file of the storage layout: exactly 8
// bytes, most significant first. A file of any other length is refused.
//
// Thread safety: Init and Load run on the start and sign-in paths, one at a time;
// GetDeviceId may be called from any thread once Load succeeded.
#ifndef ZQE_DEVICE_CREDENTIAL_STORE_HPP
#define ZQE_DEVICE_CREDENTIAL_STORE_HPP

#include <atomic>
#include <cstdint>
#include <string>

// The keychain item (service, account) that holds the loaded secret credentials.
#define DEVICE_CREDENTIAL_STORE_SERVICE "ccd.device_credentials"
#define DEVICE_CREDENTIAL_STORE_ACCOUNT "secret"

class DeviceCredentialStore {
public:
    static DeviceCredentialStore& Instance();

    // Checks that the keychain can be used. Returns 0, or a negative keychain status
    // (the store stays uninitialised, and a later call tries again).
    int Init();

    // Takes the credentials of the device whose id is in the deviceId file: the secret
    // bytes go to the keychain, the clear ones are kept. Returns 0; CCD_ERROR_NOT_INIT
    // before Init; CCD_ERROR_PARAMETER for empty credentials; the read's code (a deviceId
    // file that is not exactly 8 bytes gives UTIL_ERR_FREAD); or the keychain's status.
    // On failure the earlier load stays in force.
    int Load(const std::string& secretCreds, const std::string& clearCreds);

    // Stores the loaded device's id in *deviceId. Returns 0, or CCD_ERROR_NOT_INIT
    // (nothing stored) before a successful Load.
    int GetDeviceId(uint64_t* deviceId) const;

    // Forgets the loaded credentials (the keychain item too). For tests and for a
    // device whose credentials were cleared.
    void Reset();

    DeviceCredentialStore(const DeviceCredentialStore&) = delete;
    DeviceCredentialStore& operator=(const DeviceCredentialStore&) = delete;

private:
    DeviceCredentialStore() = default;
    bool initialized_ = false;
    std::atomic<uint64_t> deviceId_{0};
    std::atomic<bool> loaded_{false};
    std::string clearCreds_;
};

// Reads the deviceId file at `path`: exactly 8 bytes, most significant first. Returns 0
// with the id in *deviceId; the read's code, or UTIL_ERR_FREAD (logged) for a file of
// another length, with *deviceId untouched.
int DeviceCredentialStore_ReadDeviceIdFile(const char* path, uint64_t* deviceId);

#endif
