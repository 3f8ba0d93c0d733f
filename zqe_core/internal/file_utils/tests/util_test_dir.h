// Helpers of the file utilities' tests: a temporary folder per test (removed with
// everything in it when the test ends) and whole-file writing and reading.
#ifndef ZQE_UTIL_TEST_DIR_H
#define ZQE_UTIL_TEST_DIR_H

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace utiltest {

using TempDir = zqe_test::TempDir;

// Writes `content` as the whole file at `path` (plain C++ streams, not the code under test).
inline void writeText(const std::string& path, const std::string& content) {
    ASSERT_TRUE(zqe_test::WriteFile(path, content)) << path;
}

inline std::string readText(const std::string& path) { return zqe_test::ReadFile(path); }

}  // namespace utiltest

#endif
