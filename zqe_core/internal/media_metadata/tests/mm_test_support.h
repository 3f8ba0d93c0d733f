// Shared by the tests of the metadata cache, the protobuf file holders, the catalog
// database and the pinned-media store: a temporary folder per test and a capture of the
// daemon log's lines; mm_wire_writer.h writes the collection files.
#ifndef ZQE_MM_TEST_SUPPORT_H
#define ZQE_MM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "test_support.h"
#include "mm_wire_writer.h"

namespace mmtest {

// ---------------------------------------------------------------------------------------
// Temporary folders

using TempDir = zqe_test::TempDir;

// Makes the missing folders of `path` too.
inline void writeBytes(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(zqe_test::WriteFile(path, bytes)) << path;
}

inline std::string readBytes(const std::string& path) { return zqe_test::ReadFile(path); }

// ---------------------------------------------------------------------------------------
// Log capture. The log is process-wide and its first start wins, so a global test
// environment starts it once, before any test logs, into a temporary data folder;
// each capture is a special log of that folder.

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        folder_.emplace("zqe_mm_log");
        dir_ = folder_->path();
        LOGInit("mmtest", dir_.c_str());
    }
    void TearDown() override {
        LOGStopSpecialLogs();
        folder_.reset();
    }
    static const std::string& dir() { return dir_; }

private:
    std::optional<TempDir> folder_;
    static inline std::string dir_;
};

inline const bool kLogEnvironmentRegistered = (::testing::AddGlobalTestEnvironment(new LogEnvironment), true);

class LogCapture {
public:
    // Captures from now on; with `debug` the debug level is switched on meanwhile.
    explicit LogCapture(bool debug = true) : debug_(debug) {
        static int serial = 0;
        name_ = "capture" + std::to_string(++serial) + ".log";
        if (debug_) LOGSetLevelEnabled(LOG_LEVEL_DEBUG, true);
        LOGStartSpecialLog(name_.c_str(), 64u * 1024 * 1024);
    }
    ~LogCapture() {
        LOGStopSpecialLogs();
        if (debug_) LOGSetLevelEnabled(LOG_LEVEL_DEBUG, false);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return readBytes(LogEnvironment::dir() + "/logs/mmtest/special_logs/" + name_); }
    int count(std::string_view needle) const {
        const std::string all = text();
        int n = 0;
        for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + needle.size())) n++;
        return n;
    }
    bool has(std::string_view needle) const { return count(needle) > 0; }
    // Lines at or above the warning level.
    int problems() const { return count("!!WRN!!") + count("##ERR##") + count("##CRITICAL##"); }

private:
    bool debug_;
    std::string name_;
};

}  // namespace mmtest

#endif
