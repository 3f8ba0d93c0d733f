// Helpers shared by the platform layer's tests.
#ifndef ZQE_VPL_TEST_UTIL_H
#define ZQE_VPL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vpl_plat.h"

namespace vpltest {

// Initialises the platform layer for tests that only need it initialised.
inline void ensureInit()
{
    int rc = VPL_Init();
    ASSERT_TRUE(rc == VPL_OK || rc == VPL_ERR_ALREADY_INIT) << rc;
}

struct Report {
    int level;
    std::string msg;
};

// Collects platform reports while it lives.
class ReportCapture {
public:
    ReportCapture() : previous_(VPL_GetReportCallback()) { VPL_SetReportCallback(&ReportCapture::callback); }
    ~ReportCapture()
    {
        VPL_SetReportCallback(previous_);
        std::lock_guard<std::mutex> lock(mutex());
        reports().clear();
    }
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;

    std::vector<Report> take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<Report> out;
        out.swap(reports());
        return out;
    }

    // Reports whose message equals `msg`.
    size_t count(const std::string& msg)
    {
        std::lock_guard<std::mutex> lock(mutex());
        size_t n = 0;
        for (const Report& r : reports()) {
            n += r.msg == msg ? 1 : 0;
        }
        return n;
    }

private:
    VPL_ReportCallback_t previous_;
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<Report>& reports()
    {
        static std::vector<Report> r;
        return r;
    }
    static void callback(const VPL_ReportMsg_t* report)
    {
        std::lock_guard<std::mutex> lock(mutex());
        reports().push_back({report->level, report->msg});
    }
};

// A temporary directory removed with everything in it at the end of the scope.
using TempDir = zqe_test::TempDir;

// Polls `pred` until it holds or `timeout` passes; returns its last value.
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vpltest

#endif
