/*
 * Converts the items of one access group between memory and the protobuf bytes of its file, and
 * derives that file's name. Serializing stores the group name next to the items, and parsing
 * compares it with the expected group before taking an item, so bytes written for one group are
 * not read as another's. Item order is kept in both directions.
 */
#include "keychain_store.h"

#include "keychain_store.pb.h"

namespace keychain_store {

bool KnownAccessibility(int32_t v) {
    return v == KEYCHAIN_ACCESSIBLE_WHEN_UNLOCKED || v == KEYCHAIN_ACCESSIBLE_AFTER_FIRST_UNLOCK ||
           v == KEYCHAIN_ACCESSIBLE_ALWAYS;
}

int ParseGroupFile(std::string_view bytes, const std::string& group, std::vector<KeychainItem>* items) {
    zqe::keychain::StoredGroup stored;
    // ParseFromArray takes its length as an int, so a larger size is turned away before the cast
    // could alter it.
    if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
        !stored.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return KEYCHAIN_STATUS_DECODE;
    }
    if (stored.access_group() != group) return KEYCHAIN_STATUS_DECODE;
    // Items collect here first, so an unknown accessibility halfway through the list leaves the
    // caller's vector as it was.
    std::vector<KeychainItem> out;
    out.reserve(stored.item_size());
    for (const auto& s : stored.item()) {
        if (!KnownAccessibility(s.accessibility())) return KEYCHAIN_STATUS_DECODE;
        KeychainItem item;
        item.accessGroup = group;
        item.generic = s.generic();
        item.service = s.service();
        item.account = s.account();
        item.label = s.label();
        item.description = s.description();
        item.valueData = s.value_data();
        item.accessibility = static_cast<KeychainAccessibility>(s.accessibility());
        out.push_back(std::move(item));
    }
    *items = std::move(out);
    return KEYCHAIN_STATUS_OK;
}

std::string SerializeGroupFile(const std::string& group, const std::vector<KeychainItem>& items) {
    zqe::keychain::StoredGroup stored;
    stored.set_access_group(group);
    for (const auto& item : items) {
        auto* s = stored.add_item();
        s->set_generic(item.generic);
        s->set_service(item.service);
        s->set_account(item.account);
        s->set_label(item.label);
        s->set_description(item.description);
        s->set_value_data(item.valueData);
        s->set_accessibility(item.accessibility);
    }
    std::string out;
    stored.SerializeToString(&out);
    return out;
}

std::string GroupFileName(const std::string& group) {
    static const char digits[] = "0123456789abcdef";
    std::string name = "g-";
    // The unsigned type matters: as a signed char, a byte such as 0xC3 would shift to a negative
    // index. "SEED" (53 45 45 44) gives "g-53454544".
    for (unsigned char c : group) {
        name.push_back(digits[c >> 4]);
        name.push_back(digits[c & 0xf]);
    }
    return name;
}

}  // namespace keychain_store
