// Linked into every fuzz target (zqe_add_fuzzer): the target runs with every log level off,
// so neither the log, the trace that reports through it, nor protobuf's own messages (a
// UTF-8 complaint for every bad string field) print a line per input. Output of that kind
// costs a fuzzer most of its speed and buries what it finds.
#include <google/protobuf/stubs/logging.h>

#include "log.h"

namespace {

const bool g_quiet = [] {
    LOGInit("fuzz", nullptr);  // no folder: no log files
    for (int level = 0; level < LOG_NUM_LEVELS; ++level) LOGSetLevelEnabled(level, false);
    google::protobuf::SetLogHandler(nullptr);
    return true;
}();

}  // namespace
