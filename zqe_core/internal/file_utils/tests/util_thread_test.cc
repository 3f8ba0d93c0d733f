/*
 * Checks how threads are started: joinable or detached, with a requested stack size, and with a
 * handle that is valid only for a joinable thread. Each started thread runs probeThread, which
 * records its own attributes in a Probe and then signals. Tests with a joinable thread read the
 * Probe after the join; those with a detached one wait for the signal, since there is nothing to
 * join.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "file_utils.h"
#include "vpl_error.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

// What a started thread saw: its own stack size and whether it ran.
struct Probe {
    std::mutex mutex;
    std::condition_variable cv;
    bool ran = false;
    size_t stackSize = 0;
    int detachState = -1;

    // The predicate covers a thread that signalled before the wait began as well as spurious
    // wake-ups. False means that the deadline passed.
    bool waitRan() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kDeadline, [this] { return ran; });
    }
};

void* probeThread(void* arg) {
    auto* probe = static_cast<Probe*>(arg);
    pthread_attr_t attr;
    size_t size = 0;
    int detach = -1;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_getdetachstate(&attr, &detach);
        pthread_attr_destroy(&attr);
    }
    std::lock_guard<std::mutex> lock(probe->mutex);
    // The values are stored under the same mutex as ran, so a waiter that sees ran set also sees
    // them.
    probe->stackSize = size;
    probe->detachState = detach;
    probe->ran = true;
    probe->cv.notify_all();
    return nullptr;
}

TEST(UtilThread, JoinableThreadGetsRequestPlusReserve) {
    Probe probe;
    VPLDetachableThreadHandle__t handle = VPLDETACHABLETHREAD_HANDLE_INIT;
    const size_t asked = 1024 * 1024;
    ASSERT_EQ(Util_SpawnThread(probeThread, &probe, asked, true, &handle), VPL_OK);
    ASSERT_TRUE(handle.isValid);
    ASSERT_EQ(VPLDetachableThread_Join(&handle), VPL_OK);
    EXPECT_TRUE(probe.ran);
    // At least 1048576 + 32768 = 1081344 bytes; a larger stack passes too.
    EXPECT_GE(probe.stackSize, asked + 0x8000);
    EXPECT_EQ(probe.detachState, PTHREAD_CREATE_JOINABLE);
}

TEST(UtilThread, SmallRequestsStillGetTheMinimumStack) {
    for (size_t asked : {size_t{0}, size_t{16 * 1024}}) {
        // A fresh Probe for each pass, so that no size recorded by the previous thread is read.
        Probe probe;
        VPLDetachableThreadHandle__t handle = VPLDETACHABLETHREAD_HANDLE_INIT;
        ASSERT_EQ(Util_SpawnThread(probeThread, &probe, asked, true, &handle), VPL_OK);
        ASSERT_EQ(VPLDetachableThread_Join(&handle), VPL_OK);
        EXPECT_GE(probe.stackSize, VPLTHREAD_STACKSIZE_MIN) << "asked " << asked;
    }
}

TEST(UtilThread, DetachedThreadLeavesHandleEmpty) {
    // Outlives the thread: the thread only touches it before signalling.
    static Probe probe;
    VPLDetachableThreadHandle__t handle = VPLDETACHABLETHREAD_HANDLE_INIT;
    ASSERT_EQ(Util_SpawnThread(probeThread, &probe, 0, false, &handle), VPL_OK);
    EXPECT_FALSE(handle.isValid);
    ASSERT_TRUE(probe.waitRan());
    EXPECT_EQ(probe.detachState, PTHREAD_CREATE_DETACHED);
    // The handle was left empty, so a join is turned down with an error code and does not wait.
    EXPECT_EQ(VPLDetachableThread_Join(&handle), VPL_ERR_EMPTY_HANDLE);
}

TEST(UtilThread, DetachedWithoutHandle) {
    static Probe probe;
    ASSERT_EQ(Util_SpawnThread(probeThread, &probe, 0, false, nullptr), VPL_OK);
    ASSERT_TRUE(probe.waitRan());
}

TEST(UtilThread, MissingFunctionIsRefused) {
    VPLDetachableThreadHandle__t handle = VPLDETACHABLETHREAD_HANDLE_INIT;
    EXPECT_EQ(Util_SpawnThread(nullptr, nullptr, 0, true, &handle), VPL_ERR_INVALID);
    EXPECT_FALSE(handle.isValid);
}

}  // namespace
