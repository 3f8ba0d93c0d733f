/*
 * Reads, writes and deletes single keychain items for the shared object store. An item is found by
 * its access group and by its identifier, held in `generic`, while the stored value itself is in
 * `service`. Lookups take two queries: the first finds the item by group and identifier, the
 * second fetches it again by the full set of attributes found. Writes and deletions start from
 * such a lookup, so that they address exactly the item that exists.
 */
#include "vplex_shared_object_keychain.h"

#include "log.h"

namespace {

constexpr const char* kSeedAccount = "bundleSeedID1";

// Lets callers pass null when they do not want the status.
void SetStatus(int* status, int value) {
    if (status != nullptr) *status = value;
}

// A query that matches exactly the item with these attributes.
KeychainQuery MatchAll(const KeychainItem& item) {
    KeychainQuery q;
    q.accessGroup = item.accessGroup;
    q.generic = item.generic;
    q.service = item.service;
    q.account = item.account;
    q.label = item.label;
    q.description = item.description;
    q.accessibility = item.accessibility;
    return q;
}

}  // namespace

// Learns the seed from the access group of a small marker item. When the marker is absent it is
// added without naming a group, and the group reported back for it is used.
std::optional<std::string> SystemInfo::bundleSeedID() {
    KeychainQuery query;
    query.account = kSeedAccount;
    query.service = "";
    KeychainItem item;
    int status = Keychain_CopyMatching(query, &item);
    if (status == KEYCHAIN_STATUS_ITEM_NOT_FOUND) {
        KeychainItem seed;
        seed.account = kSeedAccount;
        seed.accessibility = KEYCHAIN_ACCESSIBLE_ALWAYS;
        status = Keychain_Add(seed, &item);
    }
    if (status != KEYCHAIN_STATUS_OK) return std::nullopt;
    // Keeps what precedes the first dot: "ABCDE.credentials" gives "ABCDE". Without a dot, find
    // returns npos and the whole group is kept.
    return item.accessGroup.substr(0, item.accessGroup.find('.'));
}

KeychainItemWrapper::KeychainItemWrapper(std::optional<std::string> accessGroup)
    : currentAccessGroup_(std::move(accessGroup)) {
    genericPasswordQuery_.accessGroup = currentAccessGroup_;
}

std::optional<KeychainItem> KeychainItemWrapper::getKeychainItemDataWithIdentifier(const std::string& identifier,
                                                                                  int* status) {
    // The identifier stays in the member query after the call; each lookup sets it anew, so
    // nothing may rely on the value left there.
    genericPasswordQuery_.generic = identifier;
    KeychainItem attributes;
    int rc = Keychain_CopyMatching(genericPasswordQuery_, &attributes);
    SetStatus(status, rc);
    if (rc != KEYCHAIN_STATUS_OK) return std::nullopt;
    return secItemFormatToDictionary(attributes, status);
}

// Also writes *status, replacing the result of the first query. An item that vanished between the
// two queries ends here as an error, not as a value.
std::optional<KeychainItem> KeychainItemWrapper::secItemFormatToDictionary(const KeychainItem& attributes,
                                                                          int* status) {
    KeychainItem withData;
    int rc = Keychain_CopyMatching(MatchAll(attributes), &withData);
    SetStatus(status, rc);
    if (rc != KEYCHAIN_STATUS_OK) {
        LOG_ERROR("secItemFormatToDictionary: system error with status: %ld", static_cast<long>(rc));
        return std::nullopt;
    }
    return withData;
}

std::optional<std::string> KeychainItemWrapper::getObjectWithIdentifier(const std::string& identifier, int* status) {
    std::optional<KeychainItem> item = getKeychainItemDataWithIdentifier(identifier, status);
    if (!item) return std::nullopt;
    return item->service;
}

bool KeychainItemWrapper::setObject(const std::optional<std::string>& value, const std::string& identifier,
                                    int* status) {
    // Set first, so that false with an OK status can mean just one thing: no value was given.
    SetStatus(status, KEYCHAIN_STATUS_OK);
    if (!value) return false;
    int rc = KEYCHAIN_STATUS_OK;
    std::optional<KeychainItem> current = getKeychainItemDataWithIdentifier(identifier, &rc);
    // Absence leads to a new item, but after other errors it is unknown whether one exists, so
    // nothing is written.
    if (!current && rc != KEYCHAIN_STATUS_ITEM_NOT_FOUND) {
        SetStatus(status, rc);
        return false;
    }
    // An unchanged value counts as success without a write.
    if (current && current->service == *value) return true;
    // An existing item keeps its other attributes, accessibility included; the defaults of
    // createKeychainItem apply to new items.
    KeychainItem item = current ? *current : createKeychainItem(identifier);
    item.service = *value;
    return writeToKeychain(item, status);
}

KeychainItem KeychainItemWrapper::createKeychainItem(const std::string& identifier) const {
    KeychainItem item;
    item.accessGroup = currentAccessGroup_.value_or("");
    item.generic = identifier;
    item.accessibility = KEYCHAIN_ACCESSIBLE_AFTER_FIRST_UNLOCK;
    return item;
}

bool KeychainItemWrapper::writeToKeychain(const KeychainItem& item, int* status) {
    // Works on a copy, so the member query is not changed. The lookup is by group and identifier,
    // because `item` already carries the new value and would not match the stored one.
    KeychainQuery query = genericPasswordQuery_;
    query.generic = item.generic;
    KeychainItem existing;
    int rc = Keychain_CopyMatching(query, &existing);
    if (rc == KEYCHAIN_STATUS_ITEM_NOT_FOUND) {
        rc = Keychain_Add(item, nullptr);
        SetStatus(status, rc);
        if (rc != KEYCHAIN_STATUS_OK) {
            LOG_ERROR("Couldn't add the Keychain Item.");
            return false;
        }
        return true;
    }
    // The update is addressed by the attributes stored now, old value included. If the lookup
    // failed, no update is tried and its error is reported below.
    if (rc == KEYCHAIN_STATUS_OK) rc = Keychain_Update(MatchAll(existing), item);
    SetStatus(status, rc);
    if (rc != KEYCHAIN_STATUS_OK) {
        LOG_ERROR("Couldn't update the Keychain Item.");
        return false;
    }
    return true;
}

bool KeychainItemWrapper::resetKeychainItem(const std::string& identifier, int* status) {
    int rc = KEYCHAIN_STATUS_OK;
    std::optional<KeychainItem> item = getKeychainItemDataWithIdentifier(identifier, &rc);
    if (!item) {
        // Only an item known to be absent counts as deleted; a store that cannot be
        // read must not report the object gone.
        if (rc == KEYCHAIN_STATUS_ITEM_NOT_FOUND) rc = KEYCHAIN_STATUS_OK;
        SetStatus(status, rc);
        return rc == KEYCHAIN_STATUS_OK;
    }
    rc = Keychain_Delete(MatchAll(*item));
    // An item that disappeared after the lookup is gone as wanted, so this is success too.
    if (rc == KEYCHAIN_STATUS_OK || rc == KEYCHAIN_STATUS_ITEM_NOT_FOUND) {
        SetStatus(status, KEYCHAIN_STATUS_OK);
        return true;
    }
    SetStatus(status, rc);
    LOG_ERROR("Problem deleting current dictionary. Identifier: %s", identifier.c_str());
    return false;
}
