// The end of a process that used Qt's pooled threads (Qt scales and converts large images
// on them): by the time the process's last exit handlers run, none of them is left.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdio>
#include <cstdlib>

#include "test_support.h"
#include "uikit/qt_bridge.h"

namespace {

constexpr char kChildVar[] = "ZQE_QT_POOL_EXIT_CHILD";

void FailOnPooledThreads() {
    const int left = UIKitQt_PooledThreadCount();
    if (left == 0) return;
    std::fprintf(stderr, "%d pooled threads left at exit\n", left);
    zqe_test::EndChildProcess(3);
}

// Registered before main, so that it runs after every exit handler the platform adds once
// the test is under way.
const bool kCheckRegistered = std::getenv(kChildVar) != nullptr && std::atexit(FailOnPooledThreads) == 0;

TEST(QtPoolExit, ChildScalesALargeImageAndEnds) {
    if (!kCheckRegistered) GTEST_SKIP() << "run by NoPooledThreadIsLeftAtTheEnd";
    UIKitQt_EnsureApplication();
    QImage big(4000, 3000, QImage::Format_RGB32);
    big.fill(Qt::darkCyan);
    const QImage small = big.scaled(1600, 1200, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    ASSERT_EQ(small.width(), 1600);
    ASSERT_GT(UIKitQt_PooledThreadCount(), 0) << "Qt scaled on the calling thread alone: the check would prove nothing";
}

TEST(QtPoolExit, NoPooledThreadIsLeftAtTheEnd) {
    EXPECT_EQ(zqe_test::RunTestInChild(kChildVar, "QtPoolExit.ChildScalesALargeImageAndEnds"), 0)
        << "3: a pooled thread was left at exit; 1: the child's test failed; 23: the leak check failed; "
           "124: the child did not end";
}

}  // namespace
