// The device's identity at the cloud: registration at the identity service at the first
// sign-in (device id and credentials into the credential files of the storage layout,
// 0600, and into the keychain object "device_credential" that the family's apps share),
// loading the credential files into the device credential store, copying another app's
// shared credentials into the files, and the questions whether they exist and which
// device they belong to.
//
// Thread safety: loading runs on the start path and the sign-in path, never at once;
// VirtualDevice_GetDeviceId may be read from any thread afterwards.
#ifndef ZQE_VIRTUAL_DEVICE_HPP
#define ZQE_VIRTUAL_DEVICE_HPP

#include <cstdint>

#include <string>

#include "vplex_shared_credential.pb.h"

// Registers the device for the user (password, or the weak token when no password is
// given), renews its credentials with the registration's token, writes deviceId,
// dev_cred_clear, dev_cred_secret and renewal_token, deletes renewToken and stores the
// shared "device_credential". Does not load the credentials. Returns 0 or above on
// success, else the failing step's code; what was written so far stays (without the
// credential files the next sign-in registers again).
int VirtualDevice_Register(const char* userName, const char* password, const char* weakToken);

// The hardware information sent at registration for the OS user id, the instance id
// and the hardware identity: "V1_iOS#<os user>#<instance>@<hw id>", or, when that has
// 256 characters or more, "V2_iOS#<sha1 of os user>#<instance>@<sha1 of hw id>" (40
// lower-case hex digits each). Returns 0 or the hash's code.
int VirtualDevice_MakeHardwareInfo(const std::string& osUserId, int32_t instanceId, const std::string& hwUuid,
                                   std::string* out);

// Loads deviceId, dev_cred_clear and dev_cred_secret into the device credential store
// (initialised once per process) and hands the id to the device-state cache. Returns 0
// or above when loaded; CCD_ERROR_NO_DEVICE_CREDENTIALS when the files are missing
// (nothing deleted); the store's code when it refuses (the files stay).
// A read failure deletes the files only when they are definitely damaged (a file
// missing, shorter than its size, empty, or a deviceId of a length other than 8 bytes);
// a valid shared "device_credential" then restores them (VirtualDevice_LoadSharedCredentials
// and its result), otherwise that object is deleted too and the read's code returned.
// Any other read failure (out of memory, an open or transient read error) keeps the
// files and the shared object and returns the read's code.
int VirtualDevice_LoadCredentials();

// Writes a shared credential left by another app of the family into deviceId,
// renewal_token, dev_cred_clear and dev_cred_secret, then loads them. Returns 0 (also,
// doing nothing, for a record without a device id), or the failing step's code.
int VirtualDevice_LoadSharedCredentials(const vplex::sharedCredential::DeviceCredential& credential);

// True when deviceId, dev_cred_clear and dev_cred_secret can all be read.
bool VirtualDevice_HasCredentials();

// Deletes deviceId, dev_cred_clear, dev_cred_secret, renewToken and renewal_token,
// ignoring the results.
void VirtualDevice_DeleteCredentialFiles();

// Replaces the whole-file reader used for dev_cred_clear and dev_cred_secret (same
// contract as Util_ReadFile); null restores it. For tests of read failures.
typedef int (*VirtualDeviceFileReader)(const char* path, void** bufOut, unsigned int extraBytes);
void VirtualDevice_SetFileReaderForTest(VirtualDeviceFileReader reader);

// Forgets the loaded credentials and the device id (the files stay). For tests.
void VirtualDevice_ResetForTest();

// The loaded device id; 0 before a successful load.
uint64_t VirtualDevice_GetDeviceId();

#endif
