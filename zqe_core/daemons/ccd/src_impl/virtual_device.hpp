// The device's identity at the cloud as the start path and the cache use it: loading the
// credential files of the storage layout into the device credential store, and the
// questions whether they exist and which device they belong to. Registration, which
// writes those files at the first sign-in, joins this module with the sign-in work.
//
// Thread safety: loading runs on the start path and the sign-in path, never at once;
// VirtualDevice_GetDeviceId may be read from any thread afterwards.
#ifndef ZQE_VIRTUAL_DEVICE_HPP
#define ZQE_VIRTUAL_DEVICE_HPP

#include <cstdint>

// Loads deviceId, dev_cred_clear and dev_cred_secret into the device credential store
// (initialised once per process) and hands the id to the device-state cache. Returns 0
// or above when loaded; CCD_ERROR_NO_DEVICE_CREDENTIALS when the files are missing
// (nothing deleted); the read's code after deleting the credential files and the shared
// "device_credential" object when a file cannot be read (a deviceId file of a length
// other than 8 bytes counts as unreadable); the store's code when it refuses (the files
// stay).
int VirtualDevice_LoadCredentials();

// True when deviceId, dev_cred_clear and dev_cred_secret can all be read.
bool VirtualDevice_HasCredentials();

// Deletes deviceId, dev_cred_clear, dev_cred_secret, renewToken and renewal_token,
// ignoring the results.
void VirtualDevice_DeleteCredentialFiles();

// The loaded device id; 0 before a successful load.
uint64_t VirtualDevice_GetDeviceId();

#endif
