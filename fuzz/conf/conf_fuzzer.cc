// Feeds arbitrary bytes to the configuration file parser as one file's content and looks
// up a few names, on a fresh table each time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "conf.h"
#include "conf_internal.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CONFInit();
    CONF_LoadText(text.data());
    CONFEntry entry;
    for (const char* name : {"", "a", "debuglog", "DEBUGLOG", "a=b"}) {
        CONFGetVariable(&entry, name);
    }
    CONFQuit();
    return 0;
}
