/*
 * Keeps one piece of text in the keychain under an identifier and an optional access group.
 * Reading, writing and deleting share query(), which matches on the group and the generic field
 * and leaves the account out. A missing item reads as empty text with its own status, is created
 * by a write, and counts as success for a reset.
 */
#include "keychain_item.h"

#include "foundation/UTF8.h"

KeychainGenericPasswordItem::KeychainGenericPasswordItem(std::string identifier,
                                                         std::optional<std::string> accessGroup)
    : identifier_(std::move(identifier)), accessGroup_(std::move(accessGroup)) {}

std::string KeychainGenericPasswordItem::accessGroupWithTeamPrefix(const std::string& suffix) {
    return Keychain_GetSettings().bundleSeedId + "." + suffix;
}

KeychainQuery KeychainGenericPasswordItem::query() const {
    KeychainQuery q;
    q.accessGroup = accessGroup_;
    q.generic = identifier_;
    return q;
}

std::string KeychainGenericPasswordItem::valueData(int* status) const {
    KeychainItem item;
    int s = Keychain_CopyMatching(query(), &item);
    // Stored bytes that are not UTF-8 turn into a decode status and an empty result. The status is
    // what tells this case, or a missing item, from a stored empty text.
    if (s == KEYCHAIN_STATUS_OK && !UTF8_IsValid(item.valueData)) s = KEYCHAIN_STATUS_DECODE;
    if (status) *status = s;
    return s == KEYCHAIN_STATUS_OK ? item.valueData : std::string();
}

int KeychainGenericPasswordItem::setValueData(const std::string& text) {
    KeychainItem current;
    int s = Keychain_CopyMatching(query(), &current);
    if (s == KEYCHAIN_STATUS_ITEM_NOT_FOUND) {
        KeychainItem item;
        item.accessGroup = accessGroup_.value_or("");
        item.generic = identifier_;
        // The keychain keeps items unique by service and account: the identifier as the
        // account keeps two items of one group apart.
        item.account = identifier_;
        item.valueData = text;
        item.accessibility = KEYCHAIN_ACCESSIBLE_AFTER_FIRST_UNLOCK;
        return Keychain_Add(item, nullptr);
    }
    if (s != KEYCHAIN_STATUS_OK) return s;
    if (current.valueData == text) return KEYCHAIN_STATUS_OK;
    // Starting from the found item carries its service, account, label and accessibility over, so
    // the update changes the text alone.
    KeychainItem replacement = current;
    replacement.valueData = text;
    return Keychain_Update(query(), replacement);
}

int KeychainGenericPasswordItem::resetKeychainItem() {
    int s = Keychain_Delete(query());
    return s == KEYCHAIN_STATUS_ITEM_NOT_FOUND ? KEYCHAIN_STATUS_OK : s;
}
