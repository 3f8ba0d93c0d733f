// Link end points: two of ours over socket pairs and loopback TCP, and one of ours
// against a raw peer that speaks LCP from the test's own code. Waits come from shortened
// link settings, or, for the keep-alive timelines, from a clock the test moves itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "EndPoint.h"
#include "fake_local_info.h"
#include "test_support.h"
#include "ts2_error.h"
#include "ts2_link_settings.h"
#include "ts2_test_util.h"
#include "vpl_error.h"

using namespace ts2test;
using namespace Ts2;
using namespace Ts2::Link;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kEndpointUser = 500;
constexpr uint64_t kEndpointDevA = 1001, kEndpointDevB = 2002;
constexpr uint32_t kEndpointInstA = 11, kEndpointInstB = 22;
const std::string kSessionKey = "0123456789abcdef-session";

// What an end point's handlers saw.
struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Packet>> packets;
    bool exited = false;

    static void OnPacket(Packet* p, void* ctx) {
        auto* s = static_cast<Sink*>(ctx);
        std::lock_guard<std::mutex> lock(s->mu);
        s->packets.emplace_back(p);
        s->cv.notify_all();
    }
    static void OnExit(EndPoint*, void* ctx) {
        auto* s = static_cast<Sink*>(ctx);
        std::lock_guard<std::mutex> lock(s->mu);
        s->exited = true;
        s->cv.notify_all();
    }
    bool WaitPackets(size_t n, std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, t, [&] { return packets.size() >= n; });
    }
    bool WaitExit(std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, t, [&] { return exited; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mu);
        return packets.size();
    }
};

// The end points' keep-alive clock while it lives: its time moves only when the test
// moves it. Every wait on it is known with its deadline, so the test sees the worker
// waiting, and until when, before it moves the time; a move wakes each wait to look at
// the clock again.
class SteppedKeepAliveClock : public KeepAliveClock {
public:
    explicit SteppedKeepAliveClock(VPLTime_t start) : now_(start) { SetKeepAliveClockForTest(this); }
    ~SteppedKeepAliveClock() override { SetKeepAliveClockForTest(nullptr); }
    SteppedKeepAliveClock(const SteppedKeepAliveClock&) = delete;
    SteppedKeepAliveClock& operator=(const SteppedKeepAliveClock&) = delete;

    VPLTime_t Now() override {
        std::lock_guard<std::mutex> lock(mu_);
        return now_;
    }

    int WaitReadable(VPLSocket__t socket, VPLTime_t timeout) override {
        // The wait's own wake-up, so that one wait's reading it leaves the others theirs.
        const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return TS_ERR_FAILED;
        int rc = TS_ERR_TIMEOUT;
        std::unique_lock<std::mutex> lock(mu_);
        Wait& w = waits_[wake];
        w.deadline = now_ + timeout;
        while (now_ < w.deadline) {
            w.looked = moves_;
            cv_.notify_all();
            lock.unlock();
            pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
            const int ready = poll(fds, 2, -1);
            lock.lock();
            if (ready < 0 && errno != EINTR) {
                rc = TS_ERR_FAILED;
                break;
            }
            if (fds[0].revents != 0) {
                rc = 0;
                break;
            }
            uint64_t n;
            (void)!read(wake, &n, sizeof n);
        }
        waits_.erase(wake);
        cv_.notify_all();
        lock.unlock();
        close(wake);
        return rc;
    }

    void MoveTo(VPLTime_t t) {
        std::lock_guard<std::mutex> lock(mu_);
        now_ = t;
        ++moves_;
        const uint64_t one = 1;
        for (const auto& [fd, w] : waits_) (void)!write(fd, &one, sizeof one);
    }

    // True once a wait runs until `deadline` and has looked at the clock since its last
    // move: from then on it does nothing until the time reaches its deadline or the
    // socket has something to read.
    bool WaitsUntil(VPLTime_t deadline, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, bound, [&] {
            for (const auto& [fd, w] : waits_)
                if (w.deadline == deadline && w.looked == moves_) return true;
            return false;
        });
    }

private:
    struct Wait {
        VPLTime_t deadline = 0;
        uint64_t looked = 0;  // the moves of the clock when it last looked
    };
    std::mutex mu_;
    std::condition_variable cv_;
    VPLTime_t now_;
    uint64_t moves_ = 0;
    std::map<int, Wait> waits_;  // by wake-up descriptor
};

// Whether `s` has bytes to read right now.
bool HasBytesToRead(VPLSocket__t s) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

class EndPointTest : public ::testing::Test {
protected:
    void SetUp() override { Shorten(); }
    void TearDown() override { SetSettingsForTest(nullptr); }

    void Shorten(VPLTime_t protocolWait = 2 * kSecond, VPLTime_t echoWait = 1 * kSecond,
                 VPLTime_t noIncoming = 3 * kSecond) {
        Settings s;
        s.negotiationWait = 3 * kSecond;
        s.sendTimeout = 2 * kSecond;
        s.recvTimeout = 2 * kSecond;
        s.protocolWait = protocolWait;
        s.echoWait = echoWait;
        s.noIncomingLimit = noIncoming;
        s.idleSecond = 100 * 1000;  // an idle "second" is 100 ms
        SetSettingsForTest(&s);
    }

    std::unique_ptr<EndPoint> Make(VPLSocket__t socket, bool responder, fake::FakeLocalInfo& info, Sink& sink,
                                   RouteType route = ROUTE_TYPE_PRX) {
        const uint64_t peerDev = responder ? kEndpointDevA : kEndpointDevB;
        const uint32_t peerInst = responder ? kEndpointInstA : kEndpointInstB;
        return std::make_unique<EndPoint>(socket, kEndpointUser, peerDev, peerInst, std::make_unique<std::string>(kSessionKey),
                                          responder, &Sink::OnPacket, &sink, &Sink::OnExit, &sink, route, &info);
    }

    static void Finish(EndPoint& ep) {
        EXPECT_EQ(ep.Stop(), 0);
        EXPECT_EQ(ep.WaitStopped(), 0);
    }

    fake::FakeLocalInfo infoA{kEndpointUser, kEndpointDevA, kEndpointInstA};
    fake::FakeLocalInfo infoB{kEndpointUser, kEndpointDevB, kEndpointInstB};
};

// A raw peer's NegotiateSession record; on the connecting side the key block carries
// `keys` encrypted under the session key.
Bytes Record(uint8_t sign, uint8_t enc, const Bytes& keys = Bytes(64, 0x33)) {
    Bytes r{sign, enc, 64, 0};
    const Bytes iv(16, 0x21);
    r.insert(r.end(), iv.begin(), iv.end());
    const Bytes block = AesCbc(true, kSessionKey.substr(0, 16), iv.data(), keys.data(), 64);
    r.insert(r.end(), block.begin(), block.end());
    return r;
}

PacketData* Data(const uint8_t* body, uint32_t n, uint64_t srcDev, uint32_t srcInst) {
    auto* d = new PacketData(body, n, 0);
    d->srcDeviceId = srcDev;
    d->srcInstanceId = srcInst;
    d->dstDeviceId = 0;
    d->seqNum = 1;
    return d;
}

TEST_F(EndPointTest, PairNegotiatesSignAndEncryptionWithSharedKeys) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "loopback TCP" : "socket pair");
        SocketPair pair(tcp);
        Sink sinkA, sinkB;
        auto a = Make(pair.a, false, infoA, sinkA);  // connects to b
        auto b = Make(pair.b, true, infoB, sinkB);
        pair.a = pair.b = VPLSOCKET_INVALID;  // owned by the end points

        auto started = std::async(std::launch::async, [&] { return b->Start(); });
        EXPECT_EQ(a->Start(), 0);
        EXPECT_EQ(started.get(), 0);
        EXPECT_EQ(a->GetSignMode(), 2);
        EXPECT_EQ(a->GetEncMode(), 1);
        EXPECT_EQ(b->GetSignMode(), 2);
        EXPECT_EQ(b->GetEncMode(), 1);
        EXPECT_EQ(a->GetSignKeyForTest().size(), 20u);
        EXPECT_EQ(a->GetEncKeyForTest().size(), 16u);
        EXPECT_EQ(a->GetSignKeyForTest(), b->GetSignKeyForTest());
        EXPECT_EQ(a->GetEncKeyForTest(), b->GetEncKeyForTest());
        EXPECT_TRUE(a->IsValid());

        // A packet from the link's peer arrives; one naming another source is dropped.
        const uint8_t body[3] = {7, 8, 9};
        std::unique_ptr<PacketData> stranger(Data(body, 3, 9999, kEndpointInstA));
        std::unique_ptr<PacketData> otherInstance(Data(body, 3, kEndpointDevA, kEndpointInstA + 1));
        std::unique_ptr<PacketData> good(Data(body, 3, kEndpointDevA, kEndpointInstA));
        EXPECT_EQ(a->Send(*stranger), 0);
        EXPECT_EQ(a->Send(*otherInstance), 0);
        EXPECT_EQ(a->Send(*good), 0);
        ASSERT_TRUE(sinkB.WaitPackets(1, 3s));
        // One reader takes them in the order sent: the good one first means the two
        // before it were dropped.
        EXPECT_EQ(sinkB.Count(), 1u);
        auto* got = dynamic_cast<PacketData*>(sinkB.packets.front().get());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->srcDeviceId, kEndpointDevA);
        EXPECT_EQ(got->srcInstanceId, kEndpointInstA);
        EXPECT_EQ(Bytes(got->data, got->data + got->dataSize), Bytes(body, body + 3));

        // Stopping one side ends the other through NotifyShutdown.
        Finish(*a);
        EXPECT_TRUE(sinkB.WaitExit(3s));
        EXPECT_TRUE(sinkA.exited);
        EXPECT_FALSE(b->IsValid());
        Finish(*b);
        EXPECT_EQ(a->Send(*good), TS_ERR_WRONG_STATE);
    }
}

TEST_F(EndPointTest, OldProtocolOnDirectLinksSignsHeadersOnly) {
    for (RouteType route : {ROUTE_TYPE_DIN, ROUTE_TYPE_PRX}) {
        infoA.SetLocalProtocolVersion(259);
        infoB.SetLocalProtocolVersion(259);
        SocketPair pair;
        Sink sinkA, sinkB;
        auto a = Make(pair.a, false, infoA, sinkA, route);
        auto b = Make(pair.b, true, infoB, sinkB, route);
        pair.a = pair.b = VPLSOCKET_INVALID;
        auto started = std::async(std::launch::async, [&] { return b->Start(); });
        EXPECT_EQ(a->Start(), 0);
        EXPECT_EQ(started.get(), 0);
        const bool din = route == ROUTE_TYPE_DIN;
        EXPECT_EQ(b->GetSignMode(), din ? 1 : 2);
        EXPECT_EQ(b->GetEncMode(), din ? 0 : 1);
        EXPECT_EQ(b->GetEncKeyForTest().empty(), din);
        EXPECT_EQ(a->GetEncKeyForTest(), b->GetEncKeyForTest());
        Finish(*a);
        Finish(*b);
    }
}

// A rewritten record asking for no signing ends the link on either side.
TEST_F(EndPointTest, NegotiationAskingForNoSigningEndsTheLink) {
    {
        SocketPair pair;
        Sink sink;
        auto b = Make(pair.b, true, infoB, sink);
        pair.b = VPLSOCKET_INVALID;
        auto started = std::async(std::launch::async, [&] { return b->Start(); });
        ASSERT_TRUE(SendAll(pair.a, LcpFrame(LCP_NEGOTIATE_SESSION_REQUEST, Record(0, 0))));
        const auto l = RecvLcp(pair.a);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->code, LCP_NOTIFY_SHUTDOWN);  // no response with keys
        EXPECT_TRUE(WaitClosed(pair.a));
        EXPECT_EQ(started.get(), TS_ERR_FAILED);
        EXPECT_TRUE(sink.WaitExit(2s));
        Finish(*b);
    }
    {
        SocketPair pair;
        Sink sink;
        auto a = Make(pair.a, false, infoA, sink);
        pair.a = VPLSOCKET_INVALID;
        auto started = std::async(std::launch::async, [&] { return a->Start(); });
        const auto request = RecvLcp(pair.b);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->code, LCP_NEGOTIATE_SESSION_REQUEST);
        ASSERT_EQ(request->payload.size(), 84u);
        EXPECT_EQ(request->payload[0], 2);
        EXPECT_EQ(request->payload[1], 1);
        ASSERT_TRUE(SendAll(pair.b, LcpFrame(LCP_NEGOTIATE_SESSION_RESPONSE, Record(0, 1))));
        EXPECT_EQ(started.get(), TS_ERR_FAILED);
        EXPECT_EQ(a->GetSignKeyForTest(), "");
        Finish(*a);
    }
    {
        // A record of the wrong size is refused the same way.
        SocketPair pair;
        Sink sink;
        auto b = Make(pair.b, true, infoB, sink);
        pair.b = VPLSOCKET_INVALID;
        auto started = std::async(std::launch::async, [&] { return b->Start(); });
        ASSERT_TRUE(SendAll(pair.a, LcpFrame(LCP_NEGOTIATE_SESSION_REQUEST, Bytes(40, 2))));
        EXPECT_EQ(started.get(), TS_ERR_FAILED);
        Finish(*b);
    }
}

// Nothing authenticates a NegotiateSession record, so a rewritten answer (or request)
// with lower modes must not lower this side's: it ends the link, except the modes of an
// older peer on a direct link when the setting allows them.
TEST_F(EndPointTest, LowerModesFromThePeerAreRefusedUnlessAnOlderPeerIsAllowed) {
    struct Case {
        const char* what;
        RouteType route;
        bool allowOld;
        uint8_t sign, enc;
        bool accepted;
    };
    const Case cases[] = {
        {"full modes", ROUTE_TYPE_PRX, false, 2, 1, true},
        {"encryption stripped", ROUTE_TYPE_PRX, false, 2, 0, false},
        {"body signing stripped", ROUTE_TYPE_PRX, false, 1, 1, false},
        {"older peer's modes, setting off", ROUTE_TYPE_DIN, false, 1, 0, false},
        {"older peer's modes, setting on", ROUTE_TYPE_DIN, true, 1, 0, true},
        {"older peer's modes on a relayed link", ROUTE_TYPE_PRX, true, 1, 0, false},
        {"unsigned, setting on", ROUTE_TYPE_DIN, true, 0, 0, false},
        {"encryption only, setting on", ROUTE_TYPE_DIN, true, 2, 0, true},
    };
    for (const auto& c : cases) {
        infoA.SetAllowOldPeerModes(c.allowOld);
        infoB.SetAllowOldPeerModes(c.allowOld);
        {
            // The connecting side, against a rewritten answer.
            SocketPair pair;
            Sink sink;
            auto a = Make(pair.a, false, infoA, sink, c.route);
            pair.a = VPLSOCKET_INVALID;
            auto started = std::async(std::launch::async, [&] { return a->Start(); });
            const auto request = RecvLcp(pair.b);
            ASSERT_TRUE(request) << c.what;
            ASSERT_EQ(request->payload.size(), 84u) << c.what;
            EXPECT_EQ(request->payload[0], 2) << c.what;
            EXPECT_EQ(request->payload[1], 1) << c.what;
            ASSERT_TRUE(SendAll(pair.b, LcpFrame(LCP_NEGOTIATE_SESSION_RESPONSE, Record(c.sign, c.enc)))) << c.what;
            EXPECT_EQ(started.get(), c.accepted ? 0 : TS_ERR_FAILED) << c.what;
            if (c.accepted) {
                EXPECT_EQ(a->GetSignMode(), std::min<int>(c.sign, 2)) << c.what;
                EXPECT_EQ(a->GetEncMode(), std::min<int>(c.enc, 1)) << c.what;
                EXPECT_TRUE(a->IsValid()) << c.what;
            } else {
                EXPECT_TRUE(sink.WaitExit(2s)) << c.what;
            }
            Finish(*a);
        }
        {
            // The accepting side, against a rewritten request.
            SocketPair pair;
            Sink sink;
            auto b = Make(pair.b, true, infoB, sink, c.route);
            pair.b = VPLSOCKET_INVALID;
            auto started = std::async(std::launch::async, [&] { return b->Start(); });
            ASSERT_TRUE(SendAll(pair.a, LcpFrame(LCP_NEGOTIATE_SESSION_REQUEST, Record(c.sign, c.enc)))) << c.what;
            const auto answer = RecvLcp(pair.a);
            ASSERT_TRUE(answer) << c.what;
            EXPECT_EQ(answer->code, c.accepted ? LCP_NEGOTIATE_SESSION_RESPONSE : LCP_NOTIFY_SHUTDOWN) << c.what;
            EXPECT_EQ(started.get(), c.accepted ? 0 : TS_ERR_FAILED) << c.what;
            if (c.accepted) {
                EXPECT_EQ(b->GetEncMode(), std::min<int>(c.enc, 1)) << c.what;
            }
            Finish(*b);
        }
    }
}

// The accepting side takes the keys from the connecting side's key block; tunnel
// packets that come before the negotiation are dropped, not handed on.
TEST_F(EndPointTest, ResponderTakesKeysAndDropsEarlyPackets) {
    SocketPair pair;
    Sink sink;
    auto b = Make(pair.b, true, infoB, sink);
    pair.b = VPLSOCKET_INVALID;
    auto started = std::async(std::launch::async, [&] { return b->Start(); });

    const uint8_t body[4] = {1, 2, 3, 4};
    std::unique_ptr<PacketData> early(Data(body, 4, kEndpointDevA, kEndpointInstA));
    ASSERT_EQ(SendTsPacket(pair.a, *early, kSecond, 0, 0, "", ""), 0);

    Bytes keys(64);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint8_t>(i * 3 + 1);
    ASSERT_TRUE(SendAll(pair.a, LcpFrame(LCP_NEGOTIATE_SESSION_REQUEST, Record(2, 1, keys))));
    const auto response = RecvLcp(pair.a);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code, LCP_NEGOTIATE_SESSION_RESPONSE);
    EXPECT_EQ(response->payload.size(), 84u);
    EXPECT_EQ(started.get(), 0);
    const std::string signKey(keys.begin(), keys.begin() + 20);
    const std::string encKey(keys.begin() + 20, keys.begin() + 36);
    EXPECT_EQ(b->GetSignKeyForTest(), signKey);
    EXPECT_EQ(b->GetEncKeyForTest(), encKey);

    // Told apart from the early one by its body; the link reads in the order sent, so
    // with the late one first the early one was dropped.
    const uint8_t lateBody[4] = {4, 3, 2, 1};
    std::unique_ptr<PacketData> late(Data(lateBody, 4, kEndpointDevA, kEndpointInstA));
    ASSERT_EQ(SendTsPacket(pair.a, *late, kSecond, 2, 1, signKey, encKey), 0);
    ASSERT_TRUE(sink.WaitPackets(1, 2s));
    EXPECT_EQ(sink.Count(), 1u);
    {
        std::lock_guard<std::mutex> lock(sink.mu);
        auto* got = dynamic_cast<PacketData*>(sink.packets.front().get());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(Bytes(got->data, got->data + got->dataSize), Bytes(lateBody, lateBody + 4));
    }

    // A second response after the negotiation changes nothing; the packet after it
    // shows it has been read.
    ASSERT_TRUE(SendAll(pair.a, LcpFrame(LCP_NEGOTIATE_SESSION_RESPONSE, Record(1, 0))));
    ASSERT_EQ(SendTsPacket(pair.a, *late, kSecond, 2, 1, signKey, encKey), 0);
    ASSERT_TRUE(sink.WaitPackets(2, 10s));
    EXPECT_EQ(b->GetSignMode(), 2);
    EXPECT_EQ(b->GetSignKeyForTest(), signKey);
    EXPECT_TRUE(b->IsValid());
    Finish(*b);
    const auto shutdown = RecvLcp(pair.a);
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->code, LCP_NOTIFY_SHUTDOWN);
}

TEST_F(EndPointTest, StartWaitsUntilNegotiatedOrFails) {
    Shorten(200 * 1000, 100 * 1000, 10 * kSecond);
    Settings s = CurrentSettings();
    s.negotiationWait = 300 * 1000;
    SetSettingsForTest(&s);
    {
        // A silent peer: Start gives the time-out, the worker keeps the link and echoes.
        SocketPair pair;
        Sink sink;
        auto b = Make(pair.b, true, infoB, sink);
        pair.b = VPLSOCKET_INVALID;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(b->Start(), VPL_ERR_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
        EXPECT_TRUE(b->IsValid());
        const auto echo = RecvLcp(pair.a, 2000ms);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->code, LCP_ECHO_REQUEST);
        const uint8_t body[1] = {1};
        std::unique_ptr<PacketData> d(Data(body, 1, kEndpointDevB, kEndpointInstB));
        EXPECT_EQ(b->Send(*d), TS_ERR_WRONG_STATE);  // no keys yet: nothing goes out
        Finish(*b);
    }
    {
        // A stop during Start ends the wait with an error.
        s.negotiationWait = 5 * kSecond;
        SetSettingsForTest(&s);
        SocketPair pair;
        Sink sink;
        auto b = Make(pair.b, true, infoB, sink);
        pair.b = VPLSOCKET_INVALID;
        std::atomic<int> starter{0};
        auto started = std::async(std::launch::async, [&] {
            starter = zqe_test::CurrentThreadId();
            return b->Start();
        });
        // Stopped while the start waits for the negotiation, not before it has begun.
        EXPECT_TRUE(zqe_test::Eventually([&] { return starter != 0 && zqe_test::ThreadWaitsOnALock(starter); },
                                         30s, 1ms));
        EXPECT_EQ(b->Stop(), 0);
        EXPECT_EQ(started.get(), TS_ERR_WRONG_STATE);
        EXPECT_EQ(b->Stop(), 0);  // twice is fine
        EXPECT_EQ(b->WaitStopped(), 0);
        EXPECT_EQ(b->Start(), TS_ERR_WRONG_STATE);
    }
}

TEST_F(EndPointTest, CallsOutOfOrderAreRefused) {
    SocketPair pair;
    Sink sink;
    auto b = Make(pair.b, true, infoB, sink);
    pair.b = VPLSOCKET_INVALID;
    const uint8_t body[1] = {1};
    std::unique_ptr<PacketData> d(Data(body, 1, kEndpointDevB, kEndpointInstB));
    EXPECT_EQ(b->Send(*d), TS_ERR_WRONG_STATE);
    EXPECT_EQ(b->WaitStopped(), TS_ERR_WRONG_STATE);
    Finish(*b);
}

// Stops and joins an end point on every way out of a test, before the test's clock goes.
struct StopOnExit {
    EndPoint& ep;
    ~StopOnExit() {
        EXPECT_EQ(ep.Stop(), 0);
        EXPECT_EQ(ep.WaitStopped(), 0);
    }
};

// Starts the responder `ep` on a raw peer's negotiation request sent on `peer`.
void NegotiateWithRawPeer(EndPoint& ep, VPLSocket__t peer) {
    auto started = std::async(std::launch::async, [&] { return ep.Start(); });
    ASSERT_TRUE(SendAll(peer, LcpFrame(LCP_NEGOTIATE_SESSION_REQUEST, Record(2, 1))));
    ASSERT_TRUE(RecvLcp(peer));
    ASSERT_EQ(started.get(), 0);
}

// Takes the worker of `ep` through its wait that ends at `deadline`: it waits until then,
// has sent nothing to `peer` just before and the link is still up, and it is woken at the
// deadline.
void StepThroughWait(SteppedKeepAliveClock& clock, VPLTime_t deadline, EndPoint& ep, VPLSocket__t peer) {
    ASSERT_TRUE(clock.WaitsUntil(deadline)) << "the worker does not wait until " << deadline;
    clock.MoveTo(deadline - 1);
    ASSERT_TRUE(clock.WaitsUntil(deadline));
    EXPECT_FALSE(HasBytesToRead(peer)) << "sent before the wait until " << deadline << " had passed";
    EXPECT_TRUE(ep.IsValid());
    clock.MoveTo(deadline);
}

// The link of `ep` ends: the peer on `peer` is told, and the exit handler runs.
void ExpectTheLinkEnds(EndPoint& ep, Sink& sink, VPLSocket__t peer) {
    const auto shutdown = RecvLcp(peer, 10000ms);
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->code, LCP_NOTIFY_SHUTDOWN);
    EXPECT_TRUE(sink.WaitExit(10s));
    EXPECT_FALSE(ep.IsValid());
}

// A silent but open peer, with the transport's own waits on the link's own clock: an Echo
// request once the protocol wait has passed since the last message received, then, the
// Echo unanswered, the end at the next (shorter) wake-up, the silence limit being past.
TEST_F(EndPointTest, KeepAliveTimeline) {
    SetSettingsForTest(nullptr);
    const Settings s = CurrentSettings();
    // On a daemon that has run a while: the link counts from its own traffic.
    constexpr VPLTime_t kStart = 1000 * kSecond;
    SteppedKeepAliveClock clock(kStart);
    SocketPair pair;
    Sink sink;
    auto b = Make(pair.b, true, infoB, sink);
    pair.b = VPLSOCKET_INVALID;
    StopOnExit stopped{*b};
    ASSERT_NO_FATAL_FAILURE(NegotiateWithRawPeer(*b, pair.a));

    // The negotiation request is the last message received; the wait after it ends at
    // the protocol wait, and not before.
    const VPLTime_t echoAt = kStart + s.protocolWait;
    ASSERT_NO_FATAL_FAILURE(StepThroughWait(clock, echoAt, *b, pair.a));
    const auto echo = RecvLcp(pair.a, 10000ms);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->code, LCP_ECHO_REQUEST);
    EXPECT_TRUE(b->IsValid());

    // Unanswered, the Echo makes the next wait the shorter one; at its end more than the
    // silence limit has passed since the last message received, and the link ends.
    const VPLTime_t endAt = echoAt + s.echoWait;
    ASSERT_GT(endAt, kStart + s.noIncomingLimit);
    ASSERT_NO_FATAL_FAILURE(StepThroughWait(clock, endAt, *b, pair.a));
    ExpectTheLinkEnds(*b, sink, pair.a);
}

// Answering Echo requests keeps a link alive; tunnel traffic is what the idle limit
// counts, so an answered but idle link still ends at its limit. On the link's own clock:
// each answer makes the next wait the protocol wait again, counted from the answer.
TEST_F(EndPointTest, AnsweredEchoesKeepTheLinkUntilTheIdleLimit) {
    SetSettingsForTest(nullptr);
    const Settings s = CurrentSettings();
    constexpr int kIdleUnits = 100;
    infoB.SetIdleTimeouts(0, 0, 0, kIdleUnits);
    const VPLTime_t idleLimit = kIdleUnits * s.idleSecond;
    // Echoes go out while the idle limit has not passed at a wake-up; the wake-up after it
    // ends the link, long after the silence limit would have without the answers.
    const int echoesBeforeIdle = static_cast<int>(idleLimit / s.protocolWait);
    ASSERT_GE(echoesBeforeIdle, 2);
    ASSERT_NE(idleLimit % s.protocolWait, 0u) << "the idle limit must not fall on a wake-up";
    ASSERT_GT(echoesBeforeIdle * s.protocolWait, s.noIncomingLimit);

    constexpr VPLTime_t kStart = 1000 * kSecond;
    SteppedKeepAliveClock clock(kStart);
    SocketPair pair;
    Sink sink;
    auto b = Make(pair.b, true, infoB, sink);
    pair.b = VPLSOCKET_INVALID;
    StopOnExit stopped{*b};
    ASSERT_NO_FATAL_FAILURE(NegotiateWithRawPeer(*b, pair.a));

    VPLTime_t wakeAt = kStart + s.protocolWait;
    for (int echo = 1; echo <= echoesBeforeIdle; ++echo) {
        SCOPED_TRACE("echo " + std::to_string(echo));
        ASSERT_NO_FATAL_FAILURE(StepThroughWait(clock, wakeAt, *b, pair.a));
        const auto l = RecvLcp(pair.a, 10000ms);
        ASSERT_TRUE(l);
        ASSERT_EQ(l->code, LCP_ECHO_REQUEST);
        EXPECT_TRUE(b->IsValid());
        // Answered at the time it was sent: the next wait runs a protocol wait from here.
        ASSERT_TRUE(SendAll(pair.a, LcpFrame(LCP_ECHO_RESPONSE, l->payload)));
        wakeAt += s.protocolWait;
    }

    // Past the idle limit at this wake-up: the link ends, though its echoes were answered.
    ASSERT_GT(wakeAt, kStart + idleLimit);
    ASSERT_NO_FATAL_FAILURE(StepThroughWait(clock, wakeAt, *b, pair.a));
    ExpectTheLinkEnds(*b, sink, pair.a);
}

TEST_F(EndPointTest, DevelopmentAidDropsOneOfTwentyEligiblePackets) {
    infoA.SetDevAidParam(1);
    SocketPair pair;
    Sink sinkA, sinkB;
    auto a = Make(pair.a, false, infoA, sinkA);
    auto b = Make(pair.b, true, infoB, sinkB);
    pair.a = pair.b = VPLSOCKET_INVALID;
    auto started = std::async(std::launch::async, [&] { return b->Start(); });
    ASSERT_EQ(a->Start(), 0);
    ASSERT_EQ(started.get(), 0);
    const uint8_t body[2] = {5, 6};
    std::unique_ptr<PacketData> d(Data(body, 2, kEndpointDevA, kEndpointInstA));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(a->Send(*d), 0);
    // Then one more with the aid off: it comes after everything sent before it.
    infoA.SetDevAidParam(0);
    const uint8_t last[2] = {7, 7};
    std::unique_ptr<PacketData> marker(Data(last, 2, kEndpointDevA, kEndpointInstA));
    EXPECT_EQ(a->Send(*marker), 0);
    ASSERT_TRUE(zqe_test::Eventually([&] {
        std::lock_guard<std::mutex> lock(sinkB.mu);
        if (sinkB.packets.empty()) return false;
        auto* p = dynamic_cast<PacketData*>(sinkB.packets.back().get());
        return p != nullptr && Bytes(p->data, p->data + p->dataSize) == Bytes(last, last + 2);
    }, 30s, 1ms));
    EXPECT_EQ(sinkB.Count(), 38u + 1);
    Finish(*a);
    Finish(*b);
}

}  // namespace
