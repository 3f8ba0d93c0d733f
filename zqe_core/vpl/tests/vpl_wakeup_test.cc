// The wake-up object: a signal ends a poll at once, one drain consumes every signal, a
// failed object is made again by the next drain, and a closed one stays quiet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "vpl_error.h"
#include "vpl_wakeup.h"

namespace {

constexpr VPLTime_t kLongWait = 10 * VPLTIME_SECOND;

class VPLWakeupTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(VPLWakeup_Init(&w_), VPL_OK); }
    void TearDown() override { VPLWakeup_Destroy(&w_); }

    // Polls the object for at most `timeout`; its returned events.
    uint16_t Poll(VPLTime_t timeout) {
        VPLSocket_poll_t entry{VPLWakeup_Fd(&w_), VPLSOCKET_POLL_RDNORM, 0};
        (void)VPLSocket_Poll(&entry, 1, timeout);
        return entry.revents;
    }

    VPLWakeup__t w_;
};

TEST_F(VPLWakeupTest, ASignalFromAnotherThreadEndsThePoll) {
    EXPECT_EQ(Poll(0), 0) << "quiet at start";
    std::thread signaller([this] { EXPECT_EQ(VPLWakeup_Signal(&w_), VPL_OK); });
    const uint16_t revents = Poll(kLongWait);
    signaller.join();
    EXPECT_NE(revents & VPLSOCKET_POLL_RDNORM, 0);
    EXPECT_EQ(VPLWakeup_Drain(&w_, revents), VPL_OK);
    EXPECT_EQ(Poll(0), 0) << "drained";
}

TEST_F(VPLWakeupTest, OneDrainConsumesEverySignal) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(VPLWakeup_Signal(&w_), VPL_OK);
    const uint16_t revents = Poll(kLongWait);
    ASSERT_NE(revents & VPLSOCKET_POLL_RDNORM, 0);
    EXPECT_EQ(VPLWakeup_Drain(&w_, revents), VPL_OK);
    EXPECT_EQ(Poll(0), 0);
    EXPECT_EQ(VPLWakeup_Drain(&w_, 0), VPL_OK) << "a drain with nothing to read is fine";
}

TEST_F(VPLWakeupTest, AFailedObjectIsMadeAgainByTheNextDrain) {
    close(w_.fd);  // broken under its owner: the next signal's write fails
    EXPECT_NE(VPLWakeup_Signal(&w_), VPL_OK);
    EXPECT_EQ(VPLWakeup_Fd(&w_), VPLSOCKET_INVALID);
    EXPECT_EQ(VPLWakeup_Signal(&w_), VPL_OK) << "quiet while failed";
    EXPECT_NE(VPLWakeup_Drain(&w_, 0), VPL_OK) << "the drain reports the failure it repaired";
    ASSERT_NE(VPLWakeup_Fd(&w_), VPLSOCKET_INVALID);
    EXPECT_EQ(VPLWakeup_Signal(&w_), VPL_OK);
    EXPECT_NE(Poll(kLongWait) & VPLSOCKET_POLL_RDNORM, 0);

    EXPECT_EQ(VPLWakeup_Drain(&w_, VPLSOCKET_POLL_ERR), VPL_ERR_IO) << "an error on poll";
    EXPECT_NE(VPLWakeup_Fd(&w_), VPLSOCKET_INVALID) << "made again";
}

TEST_F(VPLWakeupTest, AClosedObjectStaysQuiet) {
    VPLWakeup_Close(&w_);
    EXPECT_EQ(VPLWakeup_Fd(&w_), VPLSOCKET_INVALID);
    EXPECT_EQ(VPLWakeup_Signal(&w_), VPL_OK);
    EXPECT_EQ(VPLWakeup_Drain(&w_, VPLSOCKET_POLL_ERR), VPL_OK);
    EXPECT_EQ(VPLWakeup_Fd(&w_), VPLSOCKET_INVALID) << "not made again";
    VPLWakeup_Close(&w_);
}

}  // namespace
