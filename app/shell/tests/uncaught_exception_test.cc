// The uncaught-exception log: an exception thrown on a queue of the app writes one record
// into the app log, and the process then aborts.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"
#include "foundation/NSException.h"
#include "foundation/NSFileManager.h"
#include "shell/QXSoftwareUpdateManager.h"
#include "test_support.h"

namespace {

// The folder the dying child writes into: made by the test, handed to the child (which
// runs this test again from the start) through the environment.
constexpr const char* kFolderVariable = "ZQE_SHELL_EXCEPTION_LOG_TMP";

std::string ReadLogs(const std::string& folder) {
    std::string all;
    for (const std::string& name :
         NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(folder, nullptr).value_or(std::vector<std::string>{})) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

TEST(UncaughtExceptionLogDeathTest, AThrowOnAQueueWritesOneRecordThenAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::unique_ptr<zqe_test::TempDir> made;
    std::string tmp;
    if (const char* inherited = std::getenv(kFolderVariable)) {
        tmp = inherited;  // the child
    } else {
        made = std::make_unique<zqe_test::TempDir>("shell_exception_log");
        tmp = made->path();
        ::setenv(kFolderVariable, tmp.c_str(), 1);
    }
    EXPECT_EXIT(
        {
            NSSandbox_SetTemporaryDirectory(tmp);
            Dispatch_Start();
            NSSetUncaughtExceptionHandler(&QXUncaughtExceptionHandler);
            dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [] {
                throw NSException("QXTestException", "the queue failed", NSDictionary{{"photoId", "p-17"}});
            });
            // The throw ends the process long before; returning from here fails the test.
            Dispatch_RunMainUntil([] { return false; }, std::chrono::seconds(30));
        },
        ::testing::KilledBySignal(SIGABRT), "");
    ::unsetenv(kFolderVariable);

    NSSandbox_SetTemporaryDirectory(tmp);
    const std::string logs = ReadLogs(QXPAppLog_Folder());
    const std::string separator(40, '=');
    EXPECT_EQ(Count(logs, "Uncaught Exception"), 1u) << logs;
    const std::string head = "QXUncaughtExceptionHandler [Line ";
    const size_t at = logs.find(head);
    ASSERT_NE(at, std::string::npos) << logs;
    const size_t message = logs.find("]:", at);
    ASSERT_NE(message, std::string::npos);
    const std::string record = logs.substr(message + 2);
    EXPECT_EQ(record.rfind("\n" + separator + "\nUncaught Exception\n" + separator + "\nName: QXTestException\n"
                           "Reason: the queue failed\nUser Info: ", 0),
              0u)
        << record;
    EXPECT_NE(record.find("photoId"), std::string::npos);
    EXPECT_NE(record.find("p-17"), std::string::npos);
    const size_t stack = record.find("\nCall Stack Symbols: ");
    ASSERT_NE(stack, std::string::npos);
    EXPECT_GT(record.size(), stack + 25) << "the call stack is empty";
}
