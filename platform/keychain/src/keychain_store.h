// The keychain stand-in's group files: encoding and checked decoding of one access
// group's items. Internal to the keychain library (and its fuzz target).
#ifndef ZQE_PLATFORM_KEYCHAIN_STORE_H
#define ZQE_PLATFORM_KEYCHAIN_STORE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keychain.h"

namespace keychain_store {

// True for the accessibility values this store knows (the KeychainAccessibility values).
bool KnownAccessibility(int32_t value);

// Decodes the bytes of the file of `group`. On success replaces *items by the group's
// items (with `accessGroup` set to `group`) and returns KEYCHAIN_STATUS_OK. Returns
// KEYCHAIN_STATUS_DECODE, *items untouched, when the bytes are not a group file, name
// another group, or hold an accessibility value this store does not know.
int ParseGroupFile(std::string_view bytes, const std::string& group, std::vector<KeychainItem>* items);

// The file bytes of `group` holding `items` in order (their `accessGroup` is not stored).
std::string SerializeGroupFile(const std::string& group, const std::vector<KeychainItem>& items);

// The file name of a group, safe whatever bytes the name holds: "g-" and the name in hex.
std::string GroupFileName(const std::string& group);

}  // namespace keychain_store

#endif
