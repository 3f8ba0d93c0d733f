// Feeds arbitrary bytes to the ".strings" table parser as the content of one table file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/NSBundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    bool ok = false;
    NSBundle_ParseStringsTable(text, &ok);
    return 0;
}
