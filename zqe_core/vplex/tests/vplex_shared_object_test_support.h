// Test support of the shared objects and credentials: a keychain in a temporary folder,
// the daemon log captured in a temporary data folder, and a second process.
#ifndef ZQE_VPLEX_SHARED_OBJECT_TEST_SUPPORT_H
#define ZQE_VPLEX_SHARED_OBJECT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "keychain.h"
#include "log.h"
#include "test_support.h"

namespace shared_object_test {

// The log of this test process, started once into a data folder of its own that is
// removed when the process ends. Tests compare what was added to it around a call.
class CapturedLog {
public:
    static CapturedLog& Get() {
        static CapturedLog log;
        return log;
    }

    // Everything the log files under the data folder hold now.
    std::string Contents() const {
        std::string all;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dataFolder_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            std::ifstream in(it->path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    const std::string& DataFolder() const { return dataFolder_; }

private:
    CapturedLog() { LOGInit("vplex_shared_object_test", dataFolder_.c_str()); }
    zqe_test::TempDir folder_{"vplex_shared_log"};
    const std::string dataFolder_ = folder_.path();
};

// Counts the occurrences of `needle` in what the log gained since it was constructed.
class LogWatch {
public:
    LogWatch() : start_(CapturedLog::Get().Contents().size()) {}
    std::string Added() const {
        std::string all = CapturedLog::Get().Contents();
        return all.size() >= start_ ? all.substr(start_) : all;
    }
    int Count(const std::string& needle) const {
        const std::string added = Added();
        int n = 0;
        for (size_t pos = added.find(needle); pos != std::string::npos; pos = added.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    size_t start_;
};

// A keychain in a temporary folder with the access groups the shared objects use.
class TempKeychainTest : public ::testing::Test {
protected:
    static constexpr const char* kSeed = "SEEDTEST01";

    void SetUp() override {
        CapturedLog::Get();
        saved_ = Keychain_GetSettings();
        KeychainSettings s;
        s.rootFolder = temp_ + "/keychain";
        s.bundleSeedId = kSeed;
        s.bundleId = "tobrin.test";
        s.accessGroups = {std::string(kSeed) + ".qxtool", std::string(kSeed) + ".credentials"};
        ASSERT_EQ(Keychain_Configure(s), KEYCHAIN_STATUS_OK);
    }
    void TearDown() override {
        Keychain_SetWriteRefusal(KEYCHAIN_STATUS_OK);
        Keychain_Configure(saved_);
    }

    zqe_test::TempDir tempFolder_{"vplex_shared_kc"};
    const std::string temp_ = tempFolder_.path();
    KeychainSettings saved_;
};

// Runs `body` in a child process and waits (bounded) for it; true when it exited 0.
inline bool RunInChildProcess(const std::function<bool()>& body) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(body() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (done != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace shared_object_test

#endif
