/*
 * Keeps a user and a device credential as serialized protobuf messages in the credentials
 * namespace of the shared object store. Writing serializes into a wiped buffer and hands the bytes
 * to the store; reading copies them out of the store's per-thread results, then parses them.
 * Migration gathers the separate objects of the older form into one message, writes it through the
 * same path, and deletes the old objects only after that write succeeded.
 */
#include "vplex_shared_credential.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "vpl_error.h"
#include "vplex_shared_object.h"
#include "vplex_trace.h"

namespace {

constexpr const char* kUserCredential = "user_credential";
constexpr const char* kDeviceCredential = "device_credential";

// Objects of older versions.
constexpr const char* kOldUserName = "username";
constexpr const char* kOldIasOutput = "user_iasoutput";
constexpr const char* kOldAnsSessionKey = "ans_session_key";
constexpr const char* kOldAnsLoginBlob = "ans_login_blob";
constexpr const char* kOldDeviceId = "device_id";
constexpr const char* kOldCredsClear = "device_creds_clear";
constexpr const char* kOldCredsSecret = "device_creds_secret";
constexpr const char* kOldRenewalToken = "device_renewal_token";
// Eight bytes fill the uint64_t that MigrateDeviceCredential builds exactly.
constexpr size_t kOldDeviceIdLength = 8;

#define CRED_TRACE_INFO(...) VPLTRACE_LOG_INFO(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_SHARED_OBJECT, __VA_ARGS__)
#define CRED_TRACE_WARN(...) VPLTRACE_LOG_WARN(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_SHARED_OBJECT, __VA_ARGS__)
#define CRED_TRACE_ERR(...) VPLTRACE_LOG_ERR(VPLTRACE_GRP_VPL, VPLTRACE_SUBGRP_SHARED_OBJECT, __VA_ARGS__)

// Wipes a string that held credential bytes before its memory is given back.
class WipedString {
public:
    WipedString() = default;
    // Wipes what the string holds at the end of its scope, on early returns as well. Copying is
    // deleted, so the bytes cannot slip into a second holder unnoticed.
    ~WipedString() {
        if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
    }
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    std::string* get() { return &s_; }
    const std::string& str() const { return s_; }

private:
    std::string s_;
};

const char* Namespace() { return VPLSharedObject_CredentialsNamespace(); }

int WriteCredential(const char* name, const google::protobuf::MessageLite& credential) {
    WipedString bytes;
    // No field of either message is required, but what was read back from another app
    // may still be incomplete: the partial form never aborts.
    credential.SerializePartialToString(bytes.get());
    return VPLSharedObject_AddData(Namespace(), name, bytes.str().data(), bytes.str().size());
}

// Passes on the error of ReadCredential when there is no object, leaving *credential untouched,
// and returns VPL_ERR_FAULT when the bytes do not parse. After a parse failure *credential may be
// partly filled and must not be used.
template <typename Credential>
int GetCredential(const char* name, Credential* credential, const char* notFound, const char* unparsable) {
    WipedString bytes;
    int rc = ReadCredential(name, bytes.get());
    if (rc != VPL_OK) {
        CRED_TRACE_INFO("%s", notFound);
        return rc;
    }
    if (!credential->ParseFromString(bytes.str())) {
        CRED_TRACE_ERR("%s", unparsable);
        return VPL_ERR_FAULT;
    }
    return VPL_OK;
}

// The getter's pointer belongs to the thread's result pool and is released when `scope` ends, so
// the text is copied before returning. The getter leaves `text` alone when it finds nothing, hence
// the null start value.
bool ReadString(const char* name, std::string* out) {
    SharedObjectResultScope scope;
    const char* text = nullptr;
    VPLSharedObject_GetString(Namespace(), name, &text);
    if (text == nullptr) return false;
    *out = text;
    return true;
}

void MigrateUserCredential() {
    std::string userName;
    WipedString iasOutput;
    const bool haveName = ReadString(kOldUserName, &userName);
    const bool haveOutput = ReadCredential(kOldIasOutput, iasOutput.get()) == VPL_OK;
    // Both parts are needed; with one missing nothing is written or deleted.
    if (!haveName || !haveOutput) return;
    CRED_TRACE_INFO("Old shared user credentials found, trying to migrate");
    vplex::sharedCredential::UserCredential credential;
    credential.set_user_name(userName);
    credential.set_ias_output(iasOutput.str());
    // A failed write returns before the deletions, so the old objects remain for another attempt.
    if (WriteUserCredential(credential) != VPL_OK) return;
    DeleteCredential(kOldUserName);
    DeleteCredential(kOldIasOutput);
    // These two have no place in the new message and are dropped without being read.
    DeleteCredential(kOldAnsSessionKey);
    DeleteCredential(kOldAnsLoginBlob);
}

void MigrateDeviceCredential() {
    WipedString deviceId;
    if (ReadCredential(kOldDeviceId, deviceId.get()) != VPL_OK) return;
    CRED_TRACE_INFO("Old shared device credentials found, trying to migrate");
    if (deviceId.str().size() != kOldDeviceIdLength) {
        // The old form is exactly 8 bytes; anything else is not a device id and must
        // not be read as one.
        CRED_TRACE_WARN("Old shared device id is %zu bytes long, not %zu; not migrated",
                        deviceId.str().size(), kOldDeviceIdLength);
        return;
    }
    uint64_t id = 0;
    // Most significant byte first: 00 00 00 00 00 00 01 02 gives 0x0102 = 258. The unsigned type
    // matters, as a signed char of 0x80 or more would be sign-extended and overwrite the higher
    // bytes.
    for (unsigned char c : deviceId.str()) id = (id << 8) | c;

    vplex::sharedCredential::DeviceCredential credential;
    credential.set_device_id(id);
    WipedString clear;
    WipedString secret;
    std::string renewalToken;
    // The results are ignored on purpose of the flow below: a part that is absent stays an empty
    // string, and the device id alone is enough to migrate.
    ReadCredential(kOldCredsClear, clear.get());
    ReadCredential(kOldCredsSecret, secret.get());
    ReadString(kOldRenewalToken, &renewalToken);
    credential.set_creds_clear(clear.str());
    credential.set_creds_secret(secret.str());
    credential.set_renewal_token(renewalToken);
    // The message has its own copy by now, and this plain string does not wipe itself.
    if (!renewalToken.empty()) OPENSSL_cleanse(renewalToken.data(), renewalToken.size());
    if (WriteDeviceCredential(credential) != VPL_OK) return;
    DeleteCredential(kOldDeviceId);
    DeleteCredential(kOldCredsClear);
    DeleteCredential(kOldCredsSecret);
    DeleteCredential(kOldRenewalToken);
}

}  // namespace

// Copies the object into *out before `scope` wipes the store's result. Whatever the reason for
// getting no data, the answer is VPL_ERR_NOENT and *out is unchanged. An object of zero length
// still has a non-null pointer, so it gives VPL_OK and an empty string.
int ReadCredential(const char* name, std::string* out) {
    SharedObjectResultScope scope;
    const void* data = nullptr;
    size_t length = 0;
    VPLSharedObject_GetData(Namespace(), name, &data, &length);
    if (data == nullptr) return VPL_ERR_NOENT;
    out->assign(static_cast<const char*>(data), length);
    return VPL_OK;
}

int GetUserCredential(vplex::sharedCredential::UserCredential* credential) {
    return GetCredential(kUserCredential, credential, "User credential not found",
                         "User credential could not be parsed");
}

int GetDeviceCredential(vplex::sharedCredential::DeviceCredential* credential) {
    return GetCredential(kDeviceCredential, credential, "Device credential not found",
                         "Device credential could not be parsed");
}

int WriteUserCredential(const vplex::sharedCredential::UserCredential& credential) {
    int rc = WriteCredential(kUserCredential, credential);
    if (rc != VPL_OK) CRED_TRACE_ERR("Writing user credential error: %d", rc);
    return rc;
}

int WriteDeviceCredential(const vplex::sharedCredential::DeviceCredential& credential) {
    int rc = WriteCredential(kDeviceCredential, credential);
    if (rc != VPL_OK) CRED_TRACE_ERR("Writing device credential error: %d", rc);
    return rc;
}

// The store's result is dropped, so callers do not learn of a failed deletion.
void DeleteCredential(const char* name) { VPLSharedObject_DeleteObject(Namespace(), name); }

// The two steps are independent: a user credential that is absent or fails to migrate does not
// hold back the device credential.
void MigrateCredential() {
    MigrateUserCredential();
    MigrateDeviceCredential();
}
