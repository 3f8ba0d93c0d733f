// Each line is written out before LOGPrint returns: a process killed right after a line
// leaves that line in the log file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "log_test_support.h"

using namespace logtest;

namespace {

class LogAbort : public LogTest {};

TEST_F(LogAbort, LinesBeforeAKillAreInTheFile) {
    freshLogFolder();
    for (const int signal : {SIGKILL, SIGABRT}) {
        SCOPED_TRACE(signal);
        const std::string marker = "last words before signal " + std::to_string(signal);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
            for (int i = 0; i < 100; ++i) LOG_INFO("%s, line %d", marker.c_str(), i);
            ::signal(SIGABRT, SIG_DFL);
            raise(signal);
            _exit(0);  // not reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::vector<std::string> lines = splitLines(readFile(newestLogFile()));
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(marker + ", line 99"), std::string::npos) << lines.back();
    }
}

}  // namespace
