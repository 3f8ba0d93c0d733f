// The statistics manager's reading of the operations service's reply: whatever the
// bytes, a kept address is https and a kept interval is whole minutes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "StatMgr.hpp"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        for (int level = 0; level < LOG_NUM_LEVELS; ++level) LOGSetLevelEnabled(level, false);
        return true;
    }();
    (void)quiet;
    std::string redirect = "x";
    uint32_t interval = 1;
    StatMgr_ReadReportReply(std::string(reinterpret_cast<const char*>(data), size), &redirect, &interval);
    if (!redirect.empty() && redirect.rfind("https://", 0) != 0) __builtin_trap();
    if (interval % 60 != 0) __builtin_trap();
    return 0;
}
