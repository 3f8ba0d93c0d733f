#include "keychain_item.h"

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
    if (s == KEYCHAIN_STATUS_OK && !Keychain_IsUTF8(item.valueData)) s = KEYCHAIN_STATUS_DECODE;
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
    KeychainItem replacement = current;
    replacement.valueData = text;
    return Keychain_Update(query(), replacement);
}

int KeychainGenericPasswordItem::resetKeychainItem() {
    int s = Keychain_Delete(query());
    return s == KEYCHAIN_STATUS_ITEM_NOT_FOUND ? KEYCHAIN_STATUS_OK : s;
}

bool Keychain_IsUTF8(const std::string& bytes) {
    size_t i = 0, n = bytes.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(bytes[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}
