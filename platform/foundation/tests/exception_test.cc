// The uncaught-exception handler: an exception that leaves a block of any platform entry
// (a queue, a thread, a timer, the main queue) reaches the installed handler once, as an
// NSException with its name and reason, and the process then aborts.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "dispatch/NSOperation.h"
#include "dispatch/NSTimer.h"
#include "dispatch/dispatch.h"
#include "foundation/NSException.h"

namespace {

void PrintingHandler(const NSException& e) {
    std::fprintf(stderr, "handled name=<%s> reason=<%s> frames=%zu\n", e.name().c_str(), e.reason().c_str(),
                 e.callStackSymbols().size());
    std::fflush(stderr);
}

// Runs the main queue for a while (the throwing entry ends the process long before); a
// child that is still alive after the bound exits 0, which the death test counts as a
// failure.
[[noreturn]] void WaitForTheEnd() {
    Dispatch_RunMainUntil([] { return false; }, std::chrono::seconds(30));
    std::_Exit(0);
}

struct Entry {
    const char* what;
    std::function<void()> schedule;
};

}  // namespace

TEST(UncaughtExceptionDeathTest, EveryEntryReachesTheHandlerOnceThenAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Entry entries[] = {
        {"global queue", [] {
             dispatch_async(dispatch_get_global_queue(0, 0),
                            [] { throw NSException(NSInvalidArgumentException, "bad value on a queue"); });
         }},
        {"serial queue", [] {
             dispatch_async(dispatch_queue_create("zqe.test.serial", DISPATCH_QUEUE_SERIAL),
                            [] { throw std::runtime_error("bad value on a serial queue"); });
         }},
        {"thread", [] {
             NSThread::detachNewThreadWithBlock([] { throw std::out_of_range("bad value on a thread"); });
         }},
        {"timer", [] {
             NSTimer::scheduledTimerWithTimeInterval_repeats_block(
                 0.01, false, [](NSTimer*) { throw NSException(NSGenericException, "bad value in a timer"); });
         }},
        {"main queue", [] {
             dispatch_async(dispatch_get_main_queue(), [] { throw 42; });
         }},
    };
    const char* expected[] = {
        "handled name=<NSInvalidArgumentException> reason=<bad value on a queue> frames=[1-9]",
        "handled name=<std::runtime_error> reason=<bad value on a serial queue>",
        "handled name=<std::out_of_range> reason=<bad value on a thread>",
        "handled name=<NSGenericException> reason=<bad value in a timer>",
        "handled name=<NSGenericException> reason=<an exception of type int>",
    };
    for (size_t i = 0; i < std::size(entries); ++i) {
        SCOPED_TRACE(entries[i].what);
        EXPECT_EXIT(
            {
                Dispatch_Start();
                NSSetUncaughtExceptionHandler(&PrintingHandler);
                entries[i].schedule();
                WaitForTheEnd();
            },
            ::testing::KilledBySignal(SIGABRT), expected[i]);
    }
}

TEST(UncaughtExceptionDeathTest, AThrowingHandlerStillAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Dispatch_Start();
            NSSetUncaughtExceptionHandler([](const NSException& e) {
                std::fprintf(stderr, "first %s\n", e.reason().c_str());
                throw std::logic_error("from the handler");
            });
            dispatch_async(dispatch_get_global_queue(0, 0), [] { throw std::runtime_error("outer"); });
            WaitForTheEnd();
        },
        ::testing::KilledBySignal(SIGABRT), "first outer");
}
