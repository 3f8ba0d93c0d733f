// Feeds arbitrary bytes to the configuration file parser as one file's content and looks
// up a few names, on a fresh table each time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "conf.h"
#include "conf_internal.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Lines the parser logs (over-long settings) would only slow the run down.
    static const bool quiet = [] {
        LOGInit("conf_fuzzer", nullptr);
        for (int level = 0; level < LOG_NUM_LEVELS; ++level) {
            LOGSetLevelEnabled(level, false);
        }
        return true;
    }();
    (void)quiet;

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
