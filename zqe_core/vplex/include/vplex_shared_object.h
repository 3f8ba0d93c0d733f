// Keychain shared objects: small named texts and blobs that the maker's apps on one
// device share through the keychain.
//
// An object lives in a namespace (a keychain access group "<bundle seed id>.<namespace>"
// shared by the apps entitled to it) under a name unique within it. Each object is one
// generic-password item whose generic attribute is the name and whose service
// attribute is the value; other apps of the maker read and write these items too, so
// that form is fixed. Two namespaces are used: "qxtool" (a daemon configuration that
// other apps may leave for the daemon, object "ccdconf") and "credentials" (the user
// and device credentials and the device-link flags).
//
// The five operations run one at a time under one process-wide lock, from any thread.
// Other processes may change the same items at any time: every call reads afresh.
// Values are never logged.
#ifndef ZQE_VPLEX_SHARED_OBJECT_H
#define ZQE_VPLEX_SHARED_OBJECT_H

#include <stddef.h>

// Trace sub-group (of group VPL) of the shared objects and the shared credentials.
#define VPLTRACE_SUBGRP_SHARED_OBJECT 13

#ifdef __cplusplus
extern "C" {
#endif

// The namespace of the daemon configuration object: "qxtool". Static text.
const char* VPLSharedObject_ConfigNamespace(void);

// The namespace of the credentials and device-link flags: "credentials". Static text.
const char* VPLSharedObject_CredentialsNamespace(void);

// Stores `length` bytes at `data` as object `name` of `location` (length 0 stores an
// empty blob; `data` must still be non-null). Writing the value the object already
// holds does not touch the keychain. Returns 0; VPL_ERR_INVALID for a null location,
// name or data; VPL_ERR_NOT_INIT when the application's access groups cannot be found;
// VPL_ERR_ACCESS when the keychain refuses (the stored object is unchanged), after an
// error trace line naming the status, namespace and object.
int VPLSharedObject_AddData(const char* location, const char* name, const void* data, size_t length);

// As VPLSharedObject_AddData for a NUL-terminated ASCII text. A text with a byte
// outside ASCII cannot be stored: VPL_ERR_ACCESS, without a trace line (the keychain
// was not asked).
int VPLSharedObject_AddString(const char* location, const char* name, const char* value);

// Deletes object `name` of `location`; deleting an absent object succeeds silently.
// Returns 0, VPL_ERR_INVALID for a null location or name, VPL_ERR_NOT_INIT as above,
// or VPL_ERR_ACCESS (after an error trace line) when the keychain refuses or cannot
// tell whether the object exists.
int VPLSharedObject_DeleteObject(const char* location, const char* name);

// Gives the blob of object `name` of `location`: *data points to its bytes and *length
// is their count. When the object is absent or cannot be read, *data and *length are
// left as they were (callers set them to null and 0 first); a read failure other than
// "not found" writes an error trace line. The bytes belong to this layer (see
// SharedObjectResultScope): copy or parse them at once and never free them.
void VPLSharedObject_GetData(const char* location, const char* name, const void** data, size_t* length);

// Gives the value of object `name` of `location` as a NUL-terminated ASCII text in
// *value; a value that is not ASCII gives null. Absent or unreadable: *value is left as
// it was. Ownership as VPLSharedObject_GetData.
void VPLSharedObject_GetString(const char* location, const char* name, const char** value);

#ifdef __cplusplus
}  // extern "C"

// The memory that the getters give out stays valid until the innermost scope of this
// class on the calling thread ends; without one, until the thread ends. Code on a
// long-lived thread that reads objects repeatedly puts a scope around its reads. The
// memory is wiped when it is released (values may be credentials). Scopes nest; each
// belongs to the thread and the C++ scope that made it. Not copyable.
class SharedObjectResultScope {
public:
    SharedObjectResultScope();
    ~SharedObjectResultScope();
    SharedObjectResultScope(const SharedObjectResultScope&) = delete;
    SharedObjectResultScope& operator=(const SharedObjectResultScope&) = delete;

private:
    size_t mark_;
};
#endif  // __cplusplus

#endif
