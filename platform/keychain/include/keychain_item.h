// The app's keychain item wrapper: one generic-password item of an access group, found
// by its generic attribute (the item's identifier), whose data is text.
//
// The app reads developer switches this way (an item written by the maker's tools into
// a shared group). Everything goes through the keychain (keychain.h), so the item is
// shared with other processes and every call reads afresh. Thread-safe.
#ifndef ZQE_PLATFORM_KEYCHAIN_ITEM_H
#define ZQE_PLATFORM_KEYCHAIN_ITEM_H

#include <optional>
#include <string>

#include "keychain.h"

class KeychainGenericPasswordItem {
public:
    // The item whose generic attribute is `identifier` in `accessGroup` (null: the groups
    // the application searches, its default group for writes).
    KeychainGenericPasswordItem(std::string identifier, std::optional<std::string> accessGroup);

    // "<bundle seed id>.<suffix>": a shared group of the maker's apps under the team
    // prefix of the settings in force.
    static std::string accessGroupWithTeamPrefix(const std::string& suffix);

    // The item's data as UTF-8 text. Empty when the item is absent, when its data is not
    // UTF-8, or when the keychain refuses; *status (when given) is the keychain's status
    // (KEYCHAIN_STATUS_ITEM_NOT_FOUND for an absent item, KEYCHAIN_STATUS_DECODE for data
    // that is not UTF-8).
    std::string valueData(int* status = nullptr) const;

    // Stores `text` as the item's data, adding the item (accessible after first unlock)
    // when there is none. Returns the keychain's status.
    int setValueData(const std::string& text);

    // Deletes the item. KEYCHAIN_STATUS_OK also when it was absent.
    int resetKeychainItem();

    const std::string& identifier() const { return identifier_; }

private:
    KeychainQuery query() const;
    std::string identifier_;
    std::optional<std::string> accessGroup_;
};

#endif
