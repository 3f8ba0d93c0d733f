// The keep-alive's computations and its acceptance of UDP answers.
#include <gtest/gtest.h>

#include <random>

#include "ans_test_util.h"

using namespace ans_test;

namespace {

// Times are counted in microseconds, so a millisecond is 1000.
constexpr int64_t ms = 1000;

// The deviation is the median distance from the median, which a single outlier can't move. For 10,
// 12, 11 and 50 ms the median is 11.5 and the distances are 1.5, 0.5, 0.5 and 38.5 with median 1,
// giving 11.5 + 3 = 14.5, raised to the floor of 20. A value of 0 marks an empty slot, and with no
// samples left the estimate is 500 ms.
TEST(AnsKeepAlive, RoundTripEstimateIsMedianPlusThreeDeviations) {
    const struct {
        const char* name;
        std::vector<int64_t> samples;
        int64_t estimate;
    } cases[] = {
        {"no samples", {}, 500 * ms},
        {"only empty slots", {0, 0, 0}, 500 * ms},
        {"10 12 11 50: 14.5 raised to 20", {10 * ms, 12 * ms, 11 * ms, 50 * ms}, 20 * ms},
        {"one sample", {100 * ms}, 100 * ms},
        {"one outlier of four", {100 * ms, 100 * ms, 100 * ms, 400 * ms}, 100 * ms},
        {"spread of three", {100 * ms, 200 * ms, 300 * ms}, 500 * ms},
        {"empty slots ignored", {0, 30 * ms, 0}, 30 * ms},
        {"even count median", {40 * ms, 60 * ms}, 50 * ms + 3 * 10 * ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ans::RttEstimate(c.samples), c.estimate);
    }
}

// Intervals go in as seconds and come out as microseconds. The window is the retry interval times
// one less than the retries, 5 * 2 = 10 s, and the TCP limit is twice the base times the factor,
// 30 * 2 * 2 = 120 s. When the base, the retry interval or the retries are 0 the snapshot is
// invalid and its window 0, but the TCP limit is still computed.
TEST(AnsKeepAlive, ParameterSnapshot) {
    const int64_t s = 1000000;
    const struct {
        const char* name;
        int32_t base, retry, retries, factor;
        bool valid;
        int64_t window, tcp_limit;
    } cases[] = {
        {"base 30 retry 5 retries 3 factor 2", 30, 5, 3, 2, true, 10 * s, 120 * s},
        {"factor 0: no TCP check", 30, 5, 3, 0, true, 10 * s, 0},
        {"negative factor counts as 0", 30, 5, 3, -4, true, 10 * s, 0},
        {"one retry: no window", 10, 5, 1, 1, true, 0, 20 * s},
        {"no base", 0, 5, 3, 1, false, 0, 0},
        {"no retry interval", 30, 0, 3, 1, false, 0, 30 * s * 2},
        {"no retries", 30, 5, 0, 1, false, 0, 30 * s * 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ans::ans_keep_params_t p = ans::KeepParams(c.base, c.retry, c.retries, c.factor);
        EXPECT_EQ(p.valid, c.valid);
        EXPECT_EQ(p.retry_window, c.window);
        EXPECT_EQ(p.tcp_limit, c.tcp_limit);
    }
}

// The arguments are a start time, an interval, an earliest time and a jitter. The jitter counts
// milliseconds while the times are microseconds, so 150 takes 150000 off 15 s. When the earliest
// time wins, it is returned without jitter.
TEST(AnsKeepAlive, JitteredTime) {
    const VPLTime_t s = 1000000;
    EXPECT_EQ(ans::Jittered(10 * s, 5 * s, 20 * s, 150), 20 * s);          // t + i before b: b
    EXPECT_EQ(ans::Jittered(10 * s, 5 * s, 12 * s, 0), 15 * s);            // no jitter
    EXPECT_EQ(ans::Jittered(10 * s, 5 * s, 12 * s, 150), 15 * s - 150000);  // shifted early
    EXPECT_EQ(ans::Jittered(10 * s, 5 * s, 15 * s, 0), 15 * s);            // exactly b
}

TEST(AnsKeepAlive, RandomDraws) {
    ans::Random random;
    random.Seed(1234);
    // A second generator with the same seed runs in step with the one under test. Each comparison
    // takes one value from both, so a draw too many or too few would shift all that follow.
    std::mt19937 reference(1234);
    EXPECT_EQ(random.Draw(0), 0u);
    EXPECT_EQ(random.Draw(1), 0u);
    // Bounds 0 and 1 draw nothing from the generator.
    EXPECT_EQ(random.Draw(0xFFFFFFFFu), static_cast<uint32_t>(reference()));
    for (uint32_t bound : {2u, 7u, 200u, 1000000u}) {
        // The top bit is cleared before the remainder is taken, so a bound of 7 gives 0 to 6.
        EXPECT_EQ(random.Draw(bound), (static_cast<uint32_t>(reference()) & 0x7FFFFFFFu) % bound);
    }
}

class AnsKeepAliveAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        ans_resetTunablesForTest();
        r = MakeRecord();
        r->connection_id = kConnection;
        // 92 bytes is the size of a timed ping with five values: 30 of header, 2 of count, 40 of
        // values and 20 of digest. Answer builds packets of the same size.
        r->keep_alive.last_ping_length = 92;
    }
    // A signed timed ping answer as a server sends it.
    static std::vector<uint8_t> Answer(uint64_t sequence, uint64_t sent, uint64_t connection,
                                       const std::string& key = kKey) {
        Bytes b;
        // After the count of 5 come the values. The first is the echoed send time and the third
        // the connection id, the two that these tests vary.
        b.u16(5).u64(sent).u64(20).u64(connection).u64(0).u64(1);
        return Packet(ans::Send_timed_ping, b.b, sequence, true, key);
    }
    int Offer(const std::vector<uint8_t>& bytes, VPLTime_t now) {
        return ans::AcceptAnswer(&r->keep_alive, bytes.data(), bytes.size(), now);
    }
    // Notes pings built at these monotonic times, sent with the same numbers as their
    // wall-clock send time.
    void Sent(std::initializer_list<VPLTime_t> times) {
        for (VPLTime_t t : times) ans::NotePingStamp(&r->keep_alive, t, t);
    }

    static constexpr uint64_t kConnection = 0xC0FFEE;
    Record r;
};

// For these small numbers the slot's index is the sequence id itself. The sample is 1040000 -
// 1000000 = 40000, and as the only one it has no deviation, so the estimate equals it.
TEST_F(AnsKeepAliveAnswers, ValidAnswerRecordsItsRoundTrip) {
    Sent({1000000});
    ASSERT_EQ(Offer(Answer(3, 1000000, kConnection), 1040000), 1);
    const auto& slot = r->keep_alive.slots[3];
    EXPECT_EQ(slot.sequence, 3);
    EXPECT_EQ(slot.rtt, 40000);
    EXPECT_EQ(r->keep_alive.rtt_estimate.load(), 40000);
    EXPECT_TRUE(r->keep_alive.answer_received);
    EXPECT_EQ(r->keep_alive.answers_received.load(), 1u);
}

TEST_F(AnsKeepAliveAnswers, ForeignStaleAndForgedAnswersAreIgnored) {
    Sent({1000000});
    ASSERT_EQ(Offer(Answer(5, 1000000, kConnection), 1010000), 1);
    EXPECT_EQ(Offer(Answer(6, 1000000, kConnection + 1), 1010000), 0) << "another connection";
    EXPECT_EQ(Offer(Answer(5, 1000000, kConnection), 1010000), 0) << "the same sequence again";
    EXPECT_EQ(Offer(Answer(4, 1000000, kConnection), 1010000), 0) << "an older sequence";
    EXPECT_EQ(Offer(Answer(7, 1000000, kConnection, "wrong key"), 1010000), 0) << "forged digest";
    auto truncated = Answer(8, 1000000, kConnection);
    // The length field still says 92 although only 60 bytes are offered.
    truncated.resize(60);
    EXPECT_EQ(Offer(truncated, 1010000), 0) << "shorter than its length field";
    EXPECT_EQ(r->keep_alive.answers_received.load(), 1u);
    // Sequence 6 is accepted although a 6 for another connection, a forged 7 and a truncated 8
    // came before it. A refused answer must not advance the newest sequence, or junk could shut
    // out the real answers.
    EXPECT_EQ(Offer(Answer(6, 1000000, kConnection), 1010000), 1);
}

// A difference of 0 is stored as 1, because 0 means an empty slot. 10000000 - 1000 = 9999000 is
// cut to 2000000. A send time later than the arrival stores 0: the answer still counts, but it
// gives no sample.
TEST_F(AnsKeepAliveAnswers, SamplesAreBoundedAndFutureTimesIgnored) {
    Sent({500, 1000, 9000000});
    ASSERT_EQ(Offer(Answer(1, 500, kConnection), 500), 1);
    EXPECT_EQ(r->keep_alive.slots[1].rtt, 1);
    ASSERT_EQ(Offer(Answer(2, 1000, kConnection), 10000000), 1);
    EXPECT_EQ(r->keep_alive.slots[2].rtt, 2000000);
    ASSERT_EQ(Offer(Answer(3, 9000000, kConnection), 1000), 1);
    EXPECT_EQ(r->keep_alive.slots[3].rtt, 0);
}

// The wire carries wall-clock microseconds as the send time; the round trip is measured
// on the monotonic clock noted when the ping was built, so a step of the wall clock
// bends no sample.
TEST_F(AnsKeepAliveAnswers, TimedPingsCarryTheWallClockAndMeasureOnTheMonotonicOne) {
    // Static storage lets the lambda below read the value without a capture.
    static VPLTime_t wall;
    wall = 1700000000ull * 1000000 + 123456;
    VPLTime_SetWallClockSourceForTest([] { return wall; });
    ans::PacketPtr ping = ans::BuildTimedPing(r.get());
    // This is read after the ping was built, so it is never earlier than the time noted inside.
    // The sample is therefore at least 30000, and the second of slack above it allows for a slow
    // machine between the two readings.
    const VPLTime_t built = VPLTime_GetMonotonicTime();
    // The real clock is put back before the first assertion, so that a failure can't leave the
    // fixed time in place for later tests.
    VPLTime_SetWallClockSourceForTest(nullptr);
    ASSERT_TRUE(ping);
    // Timed pings decode without a client record and without a sequence counter.
    auto u = ans::Unpack(nullptr, *ping, nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->ping_values[0], wall) << "the send time on the wire";
    EXPECT_EQ(u->ping_values[2], kConnection);

    // The server echoes the wall-clock time; 30 ms of monotonic time later it arrives.
    ASSERT_EQ(Offer(Answer(1, wall, kConnection), built + 30000), 1);
    EXPECT_GE(r->keep_alive.slots[1].rtt, 30000);
    EXPECT_LT(r->keep_alive.slots[1].rtt, 30000 + 1000000) << "measured from the monotonic build time";

    // An echo of a send time this client never used gives no sample.
    ASSERT_EQ(Offer(Answer(2, wall - 5000, kConnection), built + 40000), 1);
    EXPECT_EQ(r->keep_alive.slots[2].rtt, 0);
}

// An accepted answer proves that UDP gets through again, so it is enough by itself to clear
// tcp_only.
TEST_F(AnsKeepAliveAnswers, AnAnswerLeavesTcpOnlyMode) {
    Sent({100});
    r->keep_alive.tcp_only = true;
    ASSERT_EQ(Offer(Answer(1, 100, kConnection), 200), 1);
    EXPECT_FALSE(r->keep_alive.tcp_only);
}

}  // namespace
