// Decodes arbitrary bytes as the group file of a fixed group; whatever decodes must
// encode back to a file that decodes to the same items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "keychain_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string group = "SEED.credentials";
    std::vector<KeychainItem> items;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (keychain_store::ParseGroupFile(bytes, group, &items) != KEYCHAIN_STATUS_OK) return 0;
    std::vector<KeychainItem> again;
    const std::string encoded = keychain_store::SerializeGroupFile(group, items);
    if (keychain_store::ParseGroupFile(encoded, group, &again) != KEYCHAIN_STATUS_OK || again != items) {
        std::abort();
    }
    return 0;
}
