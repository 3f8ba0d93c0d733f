/*
 * Splits a device's credentials between the keychain, which takes the secret bytes, and memory,
 * which keeps the clear ones and the device id. Init must succeed before Load, and Load before
 * GetDeviceId gives an answer. Reset returns the single shared store to its first state, so Init
 * has to run again after it.
 */
#include "device_credential_store.hpp"

#include <cstdlib>

#include "ccd_error.h"
#include "ccd_storage.hpp"
#include "file_utils.h"
#include "keychain.h"
#include "log.h"

namespace {

constexpr size_t kDeviceIdLen = 8;

KeychainQuery secretQuery() {
    KeychainQuery q;
    q.service = DEVICE_CREDENTIAL_STORE_SERVICE;
    q.account = DEVICE_CREDENTIAL_STORE_ACCOUNT;
    return q;
}

}  // namespace

int DeviceCredentialStore_ReadDeviceIdFile(const char* path, uint64_t* deviceId) {
    void* buf = nullptr;
    const int n = Util_ReadFile(path, &buf, 0);
    if (n < 0) return n;
    // A longer or shorter file is not a device id: take no bytes of it.
    if (static_cast<size_t>(n) != kDeviceIdLen) {
        free(buf);
        LOG_ERROR("deviceId file %s holds %d bytes, not %zu", path, n, kDeviceIdLen);
        return UTIL_ERR_FREAD;
    }
    uint64_t id = 0;
    const auto* bytes = static_cast<const unsigned char*>(buf);
    // Each step moves the earlier bytes up and adds the next at the bottom: a file ending in 01 02
    // after six zero bytes gives 0x0102, which is 258.
    for (size_t i = 0; i < kDeviceIdLen; ++i) id = (id << 8) | bytes[i];
    free(buf);
    *deviceId = id;
    return 0;
}

DeviceCredentialStore& DeviceCredentialStore::Instance() {
    static DeviceCredentialStore s_store;
    return s_store;
}

int DeviceCredentialStore::Init() {
    if (initialized_) return 0;
    KeychainItem item;
    const int rc = Keychain_CopyMatching(secretQuery(), &item);
    // A missing item is fine: the keychain answered, and nothing has been stored yet.
    if (rc != KEYCHAIN_STATUS_OK && rc != KEYCHAIN_STATUS_ITEM_NOT_FOUND) return rc;
    initialized_ = true;
    return 0;
}

int DeviceCredentialStore::Load(const std::string& secretCreds, const std::string& clearCreds) {
    if (!initialized_) return CCD_ERROR_NOT_INIT;
    if (secretCreds.empty() || clearCreds.empty()) return CCD_ERROR_PARAMETER;
    char path[1024];
    CCDStorage_MakeDeviceIdPath(sizeof(path), path);
    uint64_t id = 0;
    int rc = DeviceCredentialStore_ReadDeviceIdFile(path, &id);
    if (rc != 0) return rc;

    KeychainItem item;
    item.service = DEVICE_CREDENTIAL_STORE_SERVICE;
    item.account = DEVICE_CREDENTIAL_STORE_ACCOUNT;
    item.valueData = secretCreds;
    item.accessibility = KEYCHAIN_ACCESSIBLE_AFTER_FIRST_UNLOCK;
    KeychainQuery own = secretQuery();
    own.accessGroup = Keychain_GetSettings().bundleSeedId + "." + Keychain_GetSettings().bundleId;
    rc = Keychain_Update(own, item);
    // Updating first lets a repeated load replace the item in place, and adding is needed just for
    // the first one.
    if (rc == KEYCHAIN_STATUS_ITEM_NOT_FOUND) rc = Keychain_Add(item, nullptr);
    if (rc != KEYCHAIN_STATUS_OK) return rc;

    // Members change only after the keychain took the secret, so a failure above leaves the
    // earlier load intact. loaded_ is set last: a thread that sees it true also sees the new id.
    clearCreds_ = clearCreds;
    deviceId_ = id;
    loaded_ = true;
    return 0;
}

int DeviceCredentialStore::GetDeviceId(uint64_t* deviceId) const {
    if (!loaded_) return CCD_ERROR_NOT_INIT;
    *deviceId = deviceId_;
    return 0;
}

void DeviceCredentialStore::Reset() {
    loaded_ = false;
    deviceId_ = 0;
    clearCreds_.clear();
    // Without a successful Init the keychain is left untouched.
    if (initialized_) {
        KeychainQuery own = secretQuery();
        own.accessGroup = Keychain_GetSettings().bundleSeedId + "." + Keychain_GetSettings().bundleId;
        Keychain_Delete(own);
    }
    initialized_ = false;
}
