/*
 * Turns the credential files on disk into a loaded credential store and a device id held for the
 * process. Loading initialises the store, checks that the three files can be read, reads the id,
 * the clear part and the secret part in turn, and publishes the id to s_deviceId and the
 * device-state cache last, after the store has accepted both parts. A failed step returns early,
 * so neither place receives an id without loaded credentials behind it.
 */
#include "virtual_device.hpp"

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <string>

#include "DeviceStateCache.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "device_credential_store.hpp"
#include "file_utils.h"
#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vplex_shared_credential.h"

namespace {

// Set only after a successful load. Deleting the files does not reset it, so the value can outlive
// them.
std::atomic<uint64_t> s_deviceId{0};

using PathBuilder = int (*)(size_t, char*);

std::string pathOf(PathBuilder build) {
    char buf[1024];
    build(sizeof(buf), buf);
    return buf;
}

// The whole file, or the read's negative code in *rc.
std::string readAll(const std::string& path, int* rc) {
    void* buf = nullptr;
    const int n = Util_ReadFile(path.c_str(), &buf, 0);
    if (n < 0) {
        *rc = n;
        return std::string();
    }
    std::string bytes(static_cast<const char*>(buf), static_cast<size_t>(n));
    // The string holds its own copy by now, so the buffer from Util_ReadFile can be released.
    free(buf);
    *rc = n;
    return bytes;
}

bool readable(const std::string& path) { return VPLFile_CheckAccess(path.c_str(), R_OK) == 0; }

}  // namespace

bool VirtualDevice_HasCredentials() {
    return readable(pathOf(CCDStorage_MakeDeviceIdPath)) && readable(pathOf(CCDStorage_MakeDevCredClearPath)) &&
           readable(pathOf(CCDStorage_MakeDevCredSecretPath));
}

void VirtualDevice_DeleteCredentialFiles() {
    for (PathBuilder build : {CCDStorage_MakeDeviceIdPath, CCDStorage_MakeDevCredClearPath,
                              CCDStorage_MakeDevCredSecretPath, CCDStorage_MakeRenewTokenPath,
                              CCDStorage_MakeRenewalTokenPath}) {
        VPLFile_Delete(pathOf(build).c_str());
    }
}

uint64_t VirtualDevice_GetDeviceId() { return s_deviceId.load(); }

int VirtualDevice_LoadCredentials() {
    DeviceCredentialStore& store = DeviceCredentialStore::Instance();
    int rc = store.Init();
    if (rc != 0) {
        LOG_ERROR("Failed to initialize the device credential store: %d", rc);
        return rc;
    }
    if (!VirtualDevice_HasCredentials()) {
        LOG_INFO("No device credentials yet");
        return CCD_ERROR_NO_DEVICE_CREDENTIALS;
    }
    uint64_t deviceId = 0;
    int readRc = DeviceCredentialStore_ReadDeviceIdFile(pathOf(CCDStorage_MakeDeviceIdPath).c_str(), &deviceId);
    if (readRc != 0) LOG_ERROR("Failed to read from deviceId: %d", readRc);
    std::string clear;
    std::string secret;
    if (readRc == 0) {
        clear = readAll(pathOf(CCDStorage_MakeDevCredClearPath), &rc);
        if (rc < 0) {
            LOG_ERROR("Failed to read dev_cred_clear: %d", rc);
            readRc = rc;
        } else {
            LOG_INFO("Read %d bytes from dev_cred_clear", rc);
        }
    }
    // readRc keeps the first failure: once one read has failed, the later ones are skipped and
    // that code is what the caller gets.
    if (readRc == 0) {
        secret = readAll(pathOf(CCDStorage_MakeDevCredSecretPath), &rc);
        if (rc < 0) {
            LOG_ERROR("Failed to read dev_cred_secret: %d", rc);
            readRc = rc;
        } else {
            LOG_INFO("Read %d bytes from dev_cred_secret", rc);
        }
    }
    if (readRc != 0) {
        // A broken credential state must not persist: the device registers again at the
        // next sign-in.
        VirtualDevice_DeleteCredentialFiles();
        DeleteCredential("device_credential");
        return readRc;
    }
    LOG_INFO("Using downloaded credentials");
    // Load takes the secret part before the clear one, the reverse of the reading order; both are
    // strings, so a swap would still compile.
    rc = store.Load(secret, clear);
    if (rc < 0) {
        LOG_ERROR("Failed to load existing device credentials: %d", rc);
        return rc;
    }
    s_deviceId = deviceId;
    LOG_INFO("Loaded credentials for device %016" PRIx64 " (%" PRIu64 ")", deviceId, deviceId);
    DeviceStateCache_SetLocalDeviceId(deviceId);
    // Still the code from Load, which may be above zero on success.
    return rc;
}
