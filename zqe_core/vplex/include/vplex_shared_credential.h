// The signed-in user's credential and the device's credential, kept as the shared
// objects "user_credential" and "device_credential" of the "credentials" namespace so
// that the maker's other apps on this device share one sign-in and one registered
// device. Each object holds one serialised message of vplex_shared_credential.proto.
//
// No state of its own: every call reads or writes the keychain through the shared
// objects, whose lock makes each call atomic per object (not a read and a later write
// together). Credentials are never traced, neither parsed nor as stored bytes.
#ifndef ZQE_VPLEX_SHARED_CREDENTIAL_H
#define ZQE_VPLEX_SHARED_CREDENTIAL_H

#include <string>

#include "vplex_shared_credential.pb.h"

// Copies the bytes of object `name` of the "credentials" namespace into *out. Returns
// 0, or VPL_ERR_NOENT (*out untouched) when there is no such object or it cannot be
// read.
int ReadCredential(const char* name, std::string* out);

// Reads and parses "user_credential" into *credential. Returns 0; VPL_ERR_NOENT, with
// *credential untouched and an info trace line "User credential not found", when there
// is none; VPL_ERR_FAULT, with an error trace line (without the bytes) and *credential
// holding what the parse got to, when the stored bytes are not a UserCredential.
int GetUserCredential(vplex::sharedCredential::UserCredential* credential);

// As GetUserCredential for "device_credential" ("Device credential not found").
int GetDeviceCredential(vplex::sharedCredential::DeviceCredential* credential);

// Serialises `credential` into "user_credential". Returns 0 or the shared objects' code
// (VPL_ERR_INVALID, VPL_ERR_NOT_INIT, VPL_ERR_ACCESS), traced as
// "Writing user credential error: %d".
int WriteUserCredential(const vplex::sharedCredential::UserCredential& credential);

// As WriteUserCredential for "device_credential" ("Writing device credential error: %d").
int WriteDeviceCredential(const vplex::sharedCredential::DeviceCredential& credential);

// Deletes object `name` of the "credentials" namespace; the outcome is not reported.
void DeleteCredential(const char* name);

// Moves the separate objects in which older versions kept the credentials into the two
// credential objects: "username" and "user_iasoutput" (both needed) into
// "user_credential"; "device_id" (8 bytes, most significant first) with
// "device_creds_clear", "device_creds_secret" and "device_renewal_token" into
// "device_credential". The old objects of a part are deleted only after its new
// object was written, so a failed start tries again next time. A "device_id" of any
// other length is left alone. Run once at start-up, before the device credentials are
// loaded; reports nothing.
void MigrateCredential();

#endif
