// The motion manager: no gyroscope unless the host says so, and the scripted feed's
// updates reach only running managers, on their queue, in order, and never after a stop.
#include <gtest/gtest.h>

#include <vector>

#include "dispatch/NSOperation.h"
#include "dispatch/clock.h"
#include "dispatch/dispatch.h"
#include "media/CMMotionManager.h"

namespace {

// Feeds scripted rotation rates to motion managers on a virtual clock and checks what their
// handlers receive. SetUp makes the current thread the main one; a fed rate is then queued for the
// running managers, and Clock::settle() runs the queue, so handler results are read after it.
// Gyroscope availability is shared by all managers, which is why TearDown switches it off again
// and settles what is left.
class MotionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dispatch_SetMainThread();
        Clock::useVirtual();
    }
    void TearDown() override {
        CMMotionManager::setGyroAvailableForTesting(false);
        ASSERT_TRUE(Clock::settle());
    }
};

TEST_F(MotionManagerTest, WithoutGyroscopeNothingStartsAndTheFeedReachesNoOne) {
    auto manager = std::make_shared<CMMotionManager>();
    EXPECT_FALSE(manager->isGyroAvailable());
    int calls = 0;
    // Without a gyroscope the start is ignored without calling the handler, not even to report an
    // error.
    manager->startGyroUpdatesToQueue_withHandler(NSOperationQueue::mainQueue(),
                                                 [&](const CMGyroDataPtr&, const void*) { ++calls; });
    EXPECT_FALSE(manager->isGyroActive());
    EXPECT_EQ(CMMotionManager::feedRotationRateForTesting({1.5, 0, 0}), 0);
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(calls, 0);
}

TEST_F(MotionManagerTest, FedRatesArriveOnTheMainQueueInOrderUntilStopped) {
    // Has to come before the start, which does nothing while no gyroscope is available.
    CMMotionManager::setGyroAvailableForTesting(true);
    auto manager = std::make_shared<CMMotionManager>();
    manager->setGyroUpdateInterval(0.1);
    EXPECT_DOUBLE_EQ(manager->gyroUpdateInterval(), 0.1);
    std::vector<double> seen;
    bool onMain = true;
    manager->startGyroUpdatesToQueue_withHandler(NSOperationQueue::mainQueue(),
                                                 [&](const CMGyroDataPtr& data, const void* error) {
                                                     // Once false it stays false, so a single call off
                                                     // the main thread or with an error fails the test.
                                                     onMain = onMain && Dispatch_IsMainThread() && !error;
                                                     seen.push_back(data->rotationRate().y);
                                                 });
    ASSERT_TRUE(manager->isGyroActive());
    EXPECT_EQ(CMMotionManager::feedRotationRateForTesting({0, 1.0, 0}), 1);
    // No time passes between the two feeds although the interval is 0.1, and both arrive: the
    // interval does not thin out the scripted feed.
    EXPECT_EQ(CMMotionManager::feedRotationRateForTesting({0, -2.5, 0}), 1);
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(seen, (std::vector<double>{1.0, -2.5}));
    EXPECT_TRUE(onMain);
    ASSERT_TRUE(manager->gyroData());
    // gyroData() keeps the latest rate, here the second one.
    EXPECT_DOUBLE_EQ(manager->gyroData()->rotationRate().y, -2.5);

    // An update queued before the stop is dropped; a manager released while running is
    // dropped from the feed.
    CMMotionManager::feedRotationRateForTesting({0, 3.0, 0});
    // Nothing has settled since 3.0 was fed, so its update is still waiting in the queue.
    manager->stopGyroUpdates();
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(CMMotionManager::feedRotationRateForTesting({0, 1, 0}), 0);

    manager->startGyroUpdatesToQueue_withHandler(NSOperationQueue::mainQueue(),
                                                 [&](const CMGyroDataPtr&, const void*) { seen.push_back(0); });
    // Lets go of the only owner without a stop. The feed must not keep the manager alive, or the
    // next call would return 1.
    manager.reset();
    EXPECT_EQ(CMMotionManager::feedRotationRateForTesting({0, 1, 0}), 0);
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
