/*
 * Starts real threads through the VPLThread and VPLDetachableThread calls and checks return codes,
 * handle state, stack size and scheduling, partly from inside the new thread. A joined thread
 * packs its finding into the pointer it returns, which the test reads through VPLThread_Join. A
 * detached thread has no such way back, so it bumps a shared counter that the test polls with a
 * time limit. The priority conversions are plain functions and are checked without starting a
 * thread.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "../src/vpl_thread_prio.h"
#include "vpl_th.h"
#include "vpl_test_util.h"

namespace {

void* returnArg(void* arg)
{
    return arg;
}

TEST(VplThread, CreateJoinPassesArgumentAndResult)
{
    int token = 0;
    VPLThread__t t;
    ASSERT_EQ(VPLThread_Create(&t, returnArg, &token, nullptr), VPL_OK);
    void* result = nullptr;
    ASSERT_EQ(VPLThread_Join(&t, &result), VPL_OK);
    EXPECT_EQ(result, &token);
}

// Every call here is refused on its arguments, so no thread starts and `t` never receives a value;
// it must not be joined or read.
TEST(VplThread, InvalidArguments)
{
    VPLThread__t t;
    EXPECT_EQ(VPLThread_Create(nullptr, returnArg, nullptr, nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLThread_Create(&t, nullptr, nullptr, nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLThread_Join(nullptr, nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLThread_AttrInit(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLThread_AttrDestroy(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLThread_AttrSetStackSize(nullptr, 1), VPL_ERR_INVALID);
    EXPECT_EQ(VPLThread_AttrSetDetachState(nullptr, true), VPL_ERR_INVALID);
    // Null attributes mean a joinable thread, which is why the null handle is refused here.
    // DetachedThreadLeavesHandleEmpty passes the same null handle with detached attributes and
    // succeeds.
    EXPECT_EQ(VPLDetachableThread_Create(nullptr, returnArg, nullptr, nullptr), VPL_ERR_INVALID)
        << "a joinable thread needs a handle";
    EXPECT_EQ(VPLDetachableThread_Join(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLDetachableThread_Detach(nullptr), VPL_ERR_INVALID);
}

TEST(VplThread, AttrDefaults)
{
    VPLThread__attr_t attr;
    ASSERT_EQ(VPLThread_AttrInit(&attr), VPL_OK);
    EXPECT_EQ(attr.stackSize, 2u * 1024 * 1024);
    EXPECT_FALSE(attr.createDetached);
    EXPECT_EQ(attr.vplPrio, -1);
    ASSERT_EQ(VPLThread_AttrDestroy(&attr), VPL_OK);
    EXPECT_EQ(attr.stackSize, 0u);
}

// Counts the runs of markRan over the whole process and is never reset. Tests therefore take a
// snapshot first and wait for growth beyond it, which keeps them independent of their order.
std::atomic<int> g_detachedRan{0};
void* markRan(void*)
{
    g_detachedRan.fetch_add(1);
    return nullptr;
}

TEST(VplThread, DetachedThreadLeavesHandleEmpty)
{
    VPLThread__attr_t attr;
    VPLThread_AttrInit(&attr);
    VPLThread_AttrSetDetachState(&attr, true);
    int before = g_detachedRan.load();
    // Seeded with a real thread id so that the check below proves Create overwrote the handle, not
    // that it happened to be empty before.
    VPLThread__t t = pthread_self();
    ASSERT_EQ(VPLThread_Create(&t, markRan, nullptr, &attr), VPL_OK);
    EXPECT_EQ(t, VPL_THREAD_NONE);
    EXPECT_NE(VPLThread_Join(&t, nullptr), VPL_OK);
    EXPECT_TRUE(vpltest::waitFor([&] { return g_detachedRan.load() > before; }));

    VPLDetachableThreadHandle__t h = VPLDETACHABLETHREAD_HANDLE_INIT;
    ASSERT_EQ(VPLDetachableThread_Create(&h, markRan, nullptr, &attr), VPL_OK);
    EXPECT_FALSE(h.isValid);
    EXPECT_EQ(VPLDetachableThread_Join(&h), VPL_ERR_EMPTY_HANDLE);
    ASSERT_EQ(VPLDetachableThread_Create(nullptr, markRan, nullptr, &attr), VPL_OK)
        << "a detached thread needs no handle";
    // Three threads have run markRan since the snapshot: one from VPLThread_Create and two from
    // VPLDetachableThread_Create.
    EXPECT_TRUE(vpltest::waitFor([&] { return g_detachedRan.load() >= before + 3; }));
}

TEST(VplThread, DetachableJoinAndDetach)
{
    VPLDetachableThreadHandle__t h = VPLDETACHABLETHREAD_HANDLE_INIT;
    EXPECT_EQ(VPLDetachableThread_Join(&h), VPL_ERR_EMPTY_HANDLE);
    EXPECT_EQ(VPLDetachableThread_Detach(&h), VPL_ERR_EMPTY_HANDLE);

    ASSERT_EQ(VPLDetachableThread_Create(&h, returnArg, nullptr, nullptr), VPL_OK);
    EXPECT_TRUE(h.isValid);
    ASSERT_EQ(VPLDetachableThread_Join(&h), VPL_OK);
    EXPECT_FALSE(h.isValid);
    // The first join emptied the handle, so a second one is answered from the handle's state and
    // cannot reach a thread id that the system may have given to another thread.
    EXPECT_EQ(VPLDetachableThread_Join(&h), VPL_ERR_EMPTY_HANDLE);

    int before = g_detachedRan.load();
    ASSERT_EQ(VPLDetachableThread_Create(&h, markRan, nullptr, nullptr), VPL_OK);
    ASSERT_EQ(VPLDetachableThread_Detach(&h), VPL_OK);
    EXPECT_FALSE(h.isValid);
    EXPECT_TRUE(vpltest::waitFor([&] { return g_detachedRan.load() > before; }));
}

// Tries to join its own thread through both interfaces and returns 1 as a pointer when both answer
// VPL_ERR_DEADLK, else 0.
void* joinSelf(void* arg)
{
    auto* h = static_cast<VPLDetachableThreadHandle__t*>(arg);
    // The creator stores the handle before this thread may use it.
    while (!std::atomic_ref<bool>(h->isValid).load()) {
        sched_yield();
    }
    VPLThread__t self = VPLThread_Self();
    int plain = VPLThread_Join(&self, nullptr);
    int detachable = VPLDetachableThread_Join(h);
    return reinterpret_cast<void*>((intptr_t)(plain == VPL_ERR_DEADLK && detachable == VPL_ERR_DEADLK));
}

TEST(VplThread, JoiningItselfIsDeadlock)
{
    VPLDetachableThreadHandle__t h = VPLDETACHABLETHREAD_HANDLE_INIT;
    // The new thread reads this copy instead of `h`, because Create fills `h` with ordinary writes
    // while the thread may already be running.
    VPLDetachableThreadHandle__t shared = VPLDETACHABLETHREAD_HANDLE_INIT;
    ASSERT_EQ(VPLDetachableThread_Create(&h, joinSelf, &shared, nullptr), VPL_OK);
    // The id must be written before the atomic store of isValid: the thread spins on that flag,
    // and seeing it true guarantees that it also sees the id.
    shared.thread = h.thread;
    std::atomic_ref<bool>(shared.isValid).store(true);
    VPLThread__t t = h.thread;
    void* ok = nullptr;
    // VPLThread_Join is used because it hands back the thread's result. It also keeps `shared`
    // alive on this stack until the thread has finished with it.
    ASSERT_EQ(VPLThread_Join(&t, &ok), VPL_OK);
    EXPECT_EQ(ok, reinterpret_cast<void*>(1));
}

// Returns the stack size the running thread really has, as a pointer-sized number. It stays 0 when
// the attributes cannot be read, which fails every row of StackSizes.
void* stackSizeOfSelf(void*)
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return reinterpret_cast<void*>(size);
}

TEST(VplThread, StackSizes)
{
    // The limits are lower bounds, so a system that rounds a stack up still passes. An asked size
    // of 0 selects the 2 MiB default.
    const struct {
        size_t asked;
        size_t atLeast;
    } table[] = {
        {0, 2u * 1024 * 1024},
        {32 * 1024, 256u * 1024},  // raised: threads run TLS and database code
        {1024 * 1024, 1024u * 1024},
    };
    for (const auto& row : table) {
        VPLThread__attr_t attr;
        VPLThread_AttrInit(&attr);
        VPLThread_AttrSetStackSize(&attr, row.asked);
        VPLThread__t t;
        ASSERT_EQ(VPLThread_Create(&t, stackSizeOfSelf, nullptr, &attr), VPL_OK);
        void* size = nullptr;
        ASSERT_EQ(VPLThread_Join(&t, &size), VPL_OK);
        EXPECT_GE(reinterpret_cast<size_t>(size), row.atLeast) << "asked " << row.asked;
    }
}

TEST(VplThread, ReportsStackSize)
{
    // Must exist before the thread is created, since the report is made during creation. The
    // expected number is the default of 2 * 1024 * 1024 bytes, and count compares the whole
    // message.
    vpltest::ReportCapture reports;
    VPLThread__t t;
    ASSERT_EQ(VPLThread_Create(&t, returnArg, nullptr, nullptr), VPL_OK);
    ASSERT_EQ(VPLThread_Join(&t, nullptr), VPL_OK);
    EXPECT_EQ(reports.count("Creating thread with stack size = 2097152"), 1u);
}

// Returns the policy in force; if the query fails it remains -1, which matches neither policy the
// test accepts.
void* policyOfSelf(void*)
{
    int policy = -1;
    struct sched_param param;
    pthread_getschedparam(pthread_self(), &policy, &param);
    return reinterpret_cast<void*>((intptr_t)policy);
}

TEST(VplThread, RefusedSchedulingFallsBackToNormal)
{
    // Real-time priorities are refused to normal users (EPERM), a priority outside the
    // table always (EINVAL); the thread is still created, with normal scheduling.
    vpltest::ReportCapture reports;
    // Whether 1, 5 and 9 get SCHED_RR depends on the privileges of the user running the test, so
    // both policies pass. For 42 the outcome is fixed.
    for (int prio : {1, 5, 9, 42}) {
        VPLThread__attr_t attr;
        VPLThread_AttrInit(&attr);
        attr.vplPrio = prio;
        VPLThread__t t;
        ASSERT_EQ(VPLThread_Create(&t, policyOfSelf, nullptr, &attr), VPL_OK) << prio;
        void* policy = nullptr;
        ASSERT_EQ(VPLThread_Join(&t, &policy), VPL_OK);
        int got = (int)reinterpret_cast<intptr_t>(policy);
        EXPECT_TRUE(got == SCHED_RR || got == SCHED_OTHER) << prio;
        if (prio == 42) {
            EXPECT_EQ(got, SCHED_OTHER);
            // The capture spans all four rounds, but refusals with EPERM carry another number in
            // their text, so exactly one message with EINVAL is expected.
            EXPECT_EQ(reports.count("Real-time scheduling refused (" + std::to_string(EINVAL) +
                                    "); using normal scheduling"),
                      1u);
        }
    }
}

TEST(VplThreadPrio, VplToNative)
{
    // Each level is worth 11 native steps, so level 5 gives 55 and level 9 gives 99, the highest
    // Linux real-time priority. Level 0 alone leaves real-time scheduling.
    const int expected[] = {0, 11, 22, 33, 44, 55, 66, 77, 88, 99};
    for (int p = 0; p <= 9; p++) {
        int policy = -1;
        // Starts at -2 because -1 is a value the function itself produces, as the invalid case
        // below shows; an unwritten output would thus be noticed.
        int native = -2;
        vpl_internal::vplPrioToNative(p, &policy, &native);
        EXPECT_EQ(policy, p == 0 ? SCHED_OTHER : SCHED_RR) << p;
        EXPECT_EQ(native, expected[p]) << p;
    }
    int policy = 0;
    int native = 0;
    vpl_internal::vplPrioToNative(VPL_ERR_INVALID, &policy, &native);
    EXPECT_EQ(policy, SCHED_RR);
    EXPECT_EQ(native, -1);
}

TEST(VplThreadPrio, NativeToVpl)
{
    // The way back is not an exact inverse: level 1 becomes native 11, which reads as 0, and level
    // 5 becomes 55, which reads as 4, while 99 does return 9. Under SCHED_RR, 0 and 100 lie just
    // outside the valid range of 1 to 99.
    const struct {
        int policy;
        int native;
        int vpl;
    } table[] = {
        {SCHED_OTHER, 0, 0}, {SCHED_OTHER, 31, 2}, {SCHED_RR, 1, 0}, {SCHED_RR, 11, 0},
        {SCHED_RR, 12, 1},   {SCHED_RR, 55, 4},    {SCHED_RR, 99, 9}, {SCHED_RR, 0, VPL_ERR_INVALID},
        {SCHED_RR, 100, VPL_ERR_INVALID},
    };
    for (const auto& row : table) {
        EXPECT_EQ(vpl_internal::nativeToVplPrio(row.policy, row.native), row.vpl)
            << row.policy << "/" << row.native;
    }
}

TEST(VplThread, SleepAndIds)
{
    EXPECT_EQ(VPLThread_Sleep(0), 0);
    VPLTime_t before = VPLTime_GetMonotonicTime();
    EXPECT_EQ(VPLThread_Sleep(3000), 0);
    // Sleep and clock both count in microseconds, so 3000 is 3 ms. There is no upper bound because
    // a busy machine may wake the thread late.
    EXPECT_GE(VPLTime_GetMonotonicTime() - before, 3000u);
    VPLThread_Yield();
    EXPECT_TRUE(pthread_equal(VPLThread_Self(), pthread_self()));
    // The native id is the kernel's thread id, a different value from the pthread handle compared
    // above.
    EXPECT_EQ(VPLThread_GetNativeId(), (uint64_t)gettid());
}

}  // namespace
