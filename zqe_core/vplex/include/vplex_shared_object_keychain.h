// The keychain items under the shared objects: one wrapper per operation stores one
// object as one generic-password item of an access group, and the bundle seed id that
// prefixes the application's access groups. Used by vplex_shared_object.cc; not thread
// safe by themselves (the shared-object lock serialises their users).
//
// Every operation with a `status` out-parameter sets it to the keychain status that
// decided the outcome: KEYCHAIN_STATUS_OK for success (and when no keychain call was
// made), KEYCHAIN_STATUS_ITEM_NOT_FOUND for an absent item, another negative status for
// a refusal.
#ifndef ZQE_VPLEX_SHARED_OBJECT_KEYCHAIN_H
#define ZQE_VPLEX_SHARED_OBJECT_KEYCHAIN_H

#include <optional>
#include <string>

#include "keychain.h"

class SystemInfo {
public:
    // The application's bundle seed id: the part before the first "." of the access
    // group of the item with account "bundleSeedID1" and an empty service, which is
    // added (accessible always, in the default group) when absent. Looked up afresh on
    // every call. Null when the item can be neither found nor added.
    static std::optional<std::string> bundleSeedID();
};

class KeychainItemWrapper {
public:
    // Items of `accessGroup`; without one, the keychain's default search and group.
    explicit KeychainItemWrapper(std::optional<std::string> accessGroup);
    KeychainItemWrapper(const KeychainItemWrapper&) = delete;
    KeychainItemWrapper& operator=(const KeychainItemWrapper&) = delete;

    // The item whose generic attribute is `identifier`, with its value data; null when
    // absent or unreadable.
    std::optional<KeychainItem> getKeychainItemDataWithIdentifier(const std::string& identifier, int* status);

    // The service attribute (the object's value) of that item, or null.
    std::optional<std::string> getObjectWithIdentifier(const std::string& identifier, int* status);

    // Makes `value` the service attribute of the item `identifier`, creating the item
    // when there is none. False for a null value (status OK: nothing was asked) and
    // when the read of the current value fails with anything but not-found; true
    // without writing when the current value equals `value`; otherwise the result of
    // writeToKeychain.
    bool setObject(const std::optional<std::string>& value, const std::string& identifier, int* status);

    // A new item for `identifier`: the generic attribute set, service, account, label,
    // description and value data empty, accessible after first unlock, in this
    // wrapper's group.
    KeychainItem createKeychainItem(const std::string& identifier) const;

    // Adds `item` when no item of its identifier exists, else updates the existing one
    // (matched by all its attributes) to `item`. On failure writes "Couldn't add the
    // Keychain Item." or "Couldn't update the Keychain Item." to the daemon log.
    bool writeToKeychain(const KeychainItem& item, int* status);

    // Deletes the item `identifier`. True when it is gone or was absent. False when the
    // delete fails (logging "Problem deleting current dictionary. Identifier: %s") or
    // when the read before it fails with anything but not-found.
    bool resetKeychainItem(const std::string& identifier, int* status);

private:
    // Fetches the value data of the item whose attributes are `attributes`. On failure
    // logs "secItemFormatToDictionary: system error with status: %ld" and gives null.
    std::optional<KeychainItem> secItemFormatToDictionary(const KeychainItem& attributes, int* status);

    KeychainQuery genericPasswordQuery_;
    std::optional<std::string> currentAccessGroup_;
};

#endif
