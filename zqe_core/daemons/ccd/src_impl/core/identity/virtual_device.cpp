/*
 * Registers the device with the identity service, keeps its credentials in files and loads them
 * into the device credential store. Registration writes the id, clear, secret and renewal token
 * files plus a shared copy, but loads nothing itself. Loading reads the files back, hands them to
 * the store and then publishes the device id. If the files prove damaged, they are deleted and
 * rewritten from the shared copy, and the load runs once more. That makes the two load functions
 * call each other, with s_restoringShared limiting it to one restore.
 */
#include "virtual_device.hpp"

#include <atomic>
#include <cinttypes>
#include <string>

#include "DeviceStateCache.hpp"
#include "ccd_config.hpp"
#include "ccd_core.hpp"
#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "ccd_util.hpp"
#include "device_credential_store.hpp"
#include "file_utils.h"
#include "log.h"
#include "query.hpp"
#include "vpl_error.h"
#include "vpl_fs.h"
#include "vpl_plat.h"
#include "vplex_ias.h"
#include "vplex_shared_credential.h"

namespace {

// Stays 0 until a load succeeds. It is atomic so that VirtualDevice_GetDeviceId can read it
// without a lock.
std::atomic<uint64_t> s_deviceId{0};
// Handed to the reads of the clear and secret files. The deviceId file is read without it.
std::atomic<VirtualDeviceFileReader> s_reader{nullptr};
// Set while shared credentials are being loaded: a second damaged read then fails
// instead of restoring again.
bool s_restoringShared = false;

// Longest hardware information of the first form.
constexpr size_t kHardwareInfoV1Limit = 256;

using PathBuilder = int (*)(size_t, char*);

std::string pathOf(PathBuilder build) {
    char buf[1024];
    build(sizeof(buf), buf);
    return buf;
}

bool readable(const std::string& path) { return VPLFile_CheckAccess(path.c_str(), R_OK) == 0; }

// Whether a read's code shows that the file itself is damaged (gone, cut short, or not a
// credential), as opposed to a failure of this attempt that a later one may not meet.
bool isDefiniteDamage(int rc) { return rc == VPL_ERR_NOENT || rc == UTIL_ERR_FREAD; }

// Turns any non-negative result of the write into 0, so callers can chain writes and test for a
// nonzero code.
int writeFileLogged(PathBuilder build, const std::string& bytes, bool logSuccess) {
    const std::string path = pathOf(build);
    const int rc = Util_WriteFile(path.c_str(), bytes.data(), bytes.size());
    if (rc < 0) {
        LOG_ERROR("Failed to write to \"%s\"", path.c_str());
        return rc;
    }
    if (logSuccess) LOG_INFO("Successfully wrote \"%s\"", path.c_str());
    return 0;
}

// Writes the id most significant byte first, as DeviceCredentialStore_ReadDeviceIdFile expects it.
// The loop fills from the end: id 258 puts 02 in byte 7, then 01 in byte 6, and the rest stay
// zero.
std::string deviceIdBytes(uint64_t id) {
    std::string b(8, '\0');
    for (int i = 7; i >= 0; --i) {
        b[static_cast<size_t>(i)] = static_cast<char>(id & 0xFF);
        id >>= 8;
    }
    return b;
}

}  // namespace

void VirtualDevice_SetFileReaderForTest(VirtualDeviceFileReader reader) { s_reader = reader; }

void VirtualDevice_ResetForTest() {
    DeviceCredentialStore::Instance().Reset();
    s_deviceId = 0;
}

// Tests that the three files can be read, not what they hold, so an empty file still counts here
// and is caught during the load. The renewal token is not needed for loading and is not checked.
bool VirtualDevice_HasCredentials() {
    return readable(pathOf(CCDStorage_MakeDeviceIdPath)) && readable(pathOf(CCDStorage_MakeDevCredClearPath)) &&
           readable(pathOf(CCDStorage_MakeDevCredSecretPath));
}

void VirtualDevice_DeleteCredentialFiles() {
    for (PathBuilder build : {CCDStorage_MakeDeviceIdPath, CCDStorage_MakeDevCredClearPath,
                              CCDStorage_MakeDevCredSecretPath, CCDStorage_MakeRenewTokenPath,
                              CCDStorage_MakeRenewalTokenPath}) {
        // Results are ignored, so a file that is already gone does not stop the others from being
        // deleted.
        VPLFile_Delete(pathOf(build).c_str());
    }
}

uint64_t VirtualDevice_GetDeviceId() { return s_deviceId.load(); }

// User "501", instance 0 and hardware id "ABC" give "V1_iOS#501#0@ABC". At 256 characters or more
// the two variable parts are replaced by their SHA-1 in hex, 40 characters each, so the second
// form stays near 90 characters however long the input was. On a failed hash the output is left
// untouched.
int VirtualDevice_MakeHardwareInfo(const std::string& osUserId, int32_t instanceId, const std::string& hwUuid,
                                   std::string* out) {
    const std::string instance = std::to_string(instanceId);
    std::string info = "V1_iOS#" + osUserId + "#" + instance + "@" + hwUuid;
    if (info.size() >= kHardwareInfoV1Limit) {
        std::string userHash;
        std::string hwHash;
        int rc = Util_Sha1Hex(osUserId, &userHash);
        if (rc != 0) return rc;
        rc = Util_Sha1Hex(hwUuid, &hwHash);
        if (rc != 0) return rc;
        info = "V2_iOS#" + userHash + "#" + instance + "@" + hwHash;
    }
    *out = info;
    return 0;
}

// Takes two service calls: the first yields the device id and a renewal token, the second trades
// that token for the credentials. Files are written as the data arrives, so a failure part way
// leaves the earlier ones on disk. The caller still has to load the credentials afterwards.
int VirtualDevice_Register(const char* userName, const char* password, const char* weakToken) {
    vplex::ias::RegisterVirtualDeviceRequestType reg;
    Query_FillIasRequestHeader(reg.mutable__inherited());
    reg.set_username(userName != nullptr ? userName : "");
    // A password wins over a weak token when both are given.
    if (password != nullptr) {
        reg.set_password(password);
    } else if (weakToken != nullptr) {
        reg.set_weaktoken(weakToken);
    }
    char* hw = nullptr;
    int rc = VPL_GetHwUuid(&hw);
    if (rc != 0 || hw == nullptr) {
        LOG_ERROR("%s failed: %d", "VPL_GetHwUuid", rc);
        // A null id with code 0 must not look like success to the caller, so it gets an error code
        // of its own.
        return rc != 0 ? rc : CCD_ERROR_INTERNAL;
    }
    // Copied because the buffer is released on the next line.
    const std::string hwUuid = hw;
    VPL_ReleaseHwUuid(hw);
    std::string hardwareInfo;
    rc = VirtualDevice_MakeHardwareInfo(CCDGetOsUserId(), __ccdConfig.instanceId, hwUuid, &hardwareInfo);
    if (rc != 0) return rc;
    LOG_INFO("hw info: %s", hardwareInfo.c_str());
    reg.set_hardwareinfo(hardwareInfo);
    reg.set_devicename("iOS" + std::to_string(VPL_Random32()));

    vplex::ias::RegisterVirtualDeviceResponseType regOut;
    rc = Query_CallIas(VPLIas_RegisterVirtualDevice, "VPLIas_RegisterVirtualDevice", reg, &regOut);
    if (rc != 0) return rc;
    const uint64_t deviceId = regOut._inherited().has_deviceid() ? regOut._inherited().deviceid() : 0;
    rc = writeFileLogged(CCDStorage_MakeDeviceIdPath, deviceIdBytes(deviceId), false);
    if (rc != 0) return rc;

    vplex::ias::RenewVirtualDeviceCredentialsRequestType renew;
    Query_FillIasRequestHeader(renew.mutable__inherited());
    renew.mutable__inherited()->set_deviceid(deviceId);
    // The token from the registration is used up here and not stored. The files and the shared
    // copy get the one from the renewal's answer.
    renew.set_renewaltoken(regOut.renewaltoken());
    vplex::ias::RenewVirtualDeviceCredentialsResponseType renewOut;
    rc = Query_CallIas(VPLIas_RenewVirtualDeviceCredentials, "VPLIas_RenewVirtualDeviceCredentials", renew, &renewOut);
    if (rc != 0) return rc;

    rc = writeFileLogged(CCDStorage_MakeDevCredClearPath, renewOut.cleardevicecredentials(), true);
    if (rc != 0) return rc;
    rc = writeFileLogged(CCDStorage_MakeDevCredSecretPath, renewOut.secretdevicecredentials(), true);
    if (rc != 0) return rc;
    rc = writeFileLogged(CCDStorage_MakeRenewalTokenPath, renewOut.renewaltoken(), false);
    if (rc != 0) return rc;
    VPLFile_Delete(pathOf(CCDStorage_MakeRenewTokenPath).c_str());

    // Holds the same id, credentials and token as the files, so a later load can rebuild all of
    // them from it.
    vplex::sharedCredential::DeviceCredential shared;
    shared.set_device_id(deviceId);
    shared.set_creds_clear(renewOut.cleardevicecredentials());
    shared.set_creds_secret(renewOut.secretdevicecredentials());
    shared.set_renewal_token(renewOut.renewaltoken());
    rc = WriteDeviceCredential(shared);
    if (rc < 0) {
        LOG_ERROR("Failed to write device credential to shared location: %d", rc);
        return rc;
    }
    return rc;
}

// Returns early without touching any file when the store cannot start or one of the three files is
// not readable. The restore below therefore covers files that pass that check but turn out damaged
// when read.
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
    struct {
        PathBuilder build;
        std::string* out;
        const char* name;
    } files[] = {{CCDStorage_MakeDevCredClearPath, &clear, "dev_cred_clear"},
                 {CCDStorage_MakeDevCredSecretPath, &secret, "dev_cred_secret"}};
    for (auto& f : files) {
        // The first failure ends the reading, and its code alone decides below whether the files
        // are kept or deleted.
        if (readRc != 0) break;
        // Gives the byte count or a negative code, which is why 0 needs a branch of its own.
        rc = Util_ReadFileToString(pathOf(f.build), f.out, s_reader.load());
        if (rc < 0) {
            LOG_ERROR("Failed to read %s: %d", f.name, rc);
            readRc = rc;
        } else if (rc == 0) {
            // An empty credential cannot be a credential: the file was cut short.
            LOG_ERROR("Failed to read %s: %d", f.name, UTIL_ERR_FREAD);
            readRc = UTIL_ERR_FREAD;
        } else {
            LOG_INFO("Read %d bytes from %s", rc, f.name);
        }
    }
    if (readRc != 0) {
        if (!isDefiniteDamage(readRc)) {
            // Out of memory or a read error of this attempt: the files and the family's
            // shared credential stay for the next try.
            LOG_WARN("Keeping the device credentials after a read failure: %d", readRc);
            return readRc;
        }
        // Damaged files must not persist: restore them from a valid shared credential,
        // or register again at the next sign-in.
        VirtualDevice_DeleteCredentialFiles();
        vplex::sharedCredential::DeviceCredential shared;
        // The flag is tested first, so a load that is itself part of a restore does not ask for
        // the shared credential again. An id of 0 or an empty part would only write another set of
        // files that cannot be used.
        const bool sharedValid = !s_restoringShared && GetDeviceCredential(&shared) == 0 && shared.has_device_id() &&
                                 shared.device_id() != 0 && !shared.creds_clear().empty() &&
                                 !shared.creds_secret().empty();
        if (sharedValid) {
            LOG_INFO("Restoring damaged device credentials from the shared credential");
            // For example, an empty clear file reads as 0 bytes and becomes UTIL_ERR_FREAD. The
            // files are deleted, rewritten from the shared copy and read again by the nested load,
            // whose result is returned here.
            return VirtualDevice_LoadSharedCredentials(shared);
        }
        // The shared copy is unusable at this point, so it goes too. During a restore it is left
        // alone.
        if (!s_restoringShared) DeleteCredential("device_credential");
        return readRc;
    }
    LOG_INFO("Using downloaded credentials");
    rc = store.Load(secret, clear);
    if (rc < 0) {
        LOG_ERROR("Failed to load existing device credentials: %d", rc);
        return rc;
    }
    // Published only after the store accepted the credentials, so a failed load does not change
    // the id other threads see.
    s_deviceId = deviceId;
    LOG_INFO("Loaded credentials for device %016" PRIx64 " (%" PRIu64 ")", deviceId, deviceId);
    DeviceStateCache_SetLocalDeviceId(deviceId);
    return rc;
}

// Writes a shared credential to the files and loads it from there, so both ways of loading go
// through the same checks. A credential without a device id returns 0 with nothing written or
// loaded, so 0 alone does not prove that a device id is available.
int VirtualDevice_LoadSharedCredentials(const vplex::sharedCredential::DeviceCredential& credential) {
    if (!credential.has_device_id()) return 0;
    LOG_INFO("Shared device credentials found, writing to file");
    int rc = writeFileLogged(CCDStorage_MakeDeviceIdPath, deviceIdBytes(credential.device_id()), true);
    // The first failed write skips the remaining ones, and the load is then not tried.
    if (rc == 0) rc = writeFileLogged(CCDStorage_MakeRenewalTokenPath, credential.renewal_token(), true);
    if (rc == 0) rc = writeFileLogged(CCDStorage_MakeDevCredClearPath, credential.creds_clear(), true);
    if (rc == 0) rc = writeFileLogged(CCDStorage_MakeDevCredSecretPath, credential.creds_secret(), true);
    if (rc != 0) return rc;
    // Set around the nested load alone, with no return in between, so it is cleared on success and
    // failure alike. If it stayed set, later damage would no longer be restored from the shared
    // copy. It is a plain bool, so loads must not overlap.
    s_restoringShared = true;
    rc = VirtualDevice_LoadCredentials();
    s_restoringShared = false;
    if (rc < 0) {
        LOG_ERROR("%s failed: %d", "VirtualDevice_LoadCredentials", rc);
        return rc;
    }
    return 0;
}
