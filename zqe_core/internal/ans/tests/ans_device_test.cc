// The device client against the fake notification server on 127.0.0.1: login, pushes,
// keep-alive time-outs and reconnects, rejections, background mode, close.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "ans_test_util.h"
#include "fake_ans_server.h"

using namespace ans_test;
using namespace std::chrono_literals;
namespace wire = fake::ans_wire;

namespace {

constexpr const char* kBlob = "the-login-blob";

// What the callbacks saw. One client per test, so the callbacks find it through a global.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    int active = 0, down = 0, closed = 0, rejected = 0, logins = 0, subsRejected = 0, states = 0;
    uint32_t localAddr = 0;
    std::string ping;
    std::vector<std::string> notices;
    std::vector<uint64_t> noticeDevices;
    // Set by a test to close the client from within the reject callback, or from the
    // first callback of all (the connection's).
    bool closeOnReject = false;
    bool closeOnActive = false;
    // Set by the late store below: the device thread had called back before ans_open
    // stored its handle.
    bool calledBackBeforeStore = false;
    // Set by a test to hold the device thread in its last callback until it is cleared.
    bool holdClosed = false, inClosed = false;

    template <class Pred>
    bool Wait(Pred pred, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, timeout, [&] { return pred(*this); });
    }
    // Notifies under the mutex: a client's thread calls back after the test may have
    // seen the change it waits for and ended, taking these events with it.
    template <class F>
    void Update(F f) {
        std::lock_guard<std::mutex> lock(mu);
        f(*this);
        cv.notify_all();
    }
};
Events* g_events = nullptr;

ans_callbacks_t Callbacks() {
    ans_callbacks_t cb{};
    cb.connection_active = [](ans_client_t* client, uint32_t addr) {
        bool close;
        {
            std::lock_guard<std::mutex> lock(g_events->mu);
            close = g_events->closeOnActive;
        }
        if (close) ans_close(client, 0);
        g_events->Update([&](Events& e) {
            ++e.active;
            e.localAddr = addr;
        });
        return 1;
    };
    cb.receive_notification = [](ans_client_t*, ans_unpacked_t* u) {
        std::string notice(reinterpret_cast<const char*>(u->message), static_cast<size_t>(u->message_length));
        const uint64_t device = u->device_id;
        g_events->Update([&](Events& e) {
            e.notices.push_back(notice);
            e.noticeDevices.push_back(device);
        });
    };
    cb.receive_device_state = [](ans_client_t*, ans_unpacked_t*) { g_events->Update([](Events& e) { ++e.states; }); };
    cb.connection_down = [](ans_client_t*) { g_events->Update([](Events& e) { ++e.down; }); };
    cb.connection_closed = [](ans_client_t*) {
        std::unique_lock<std::mutex> lock(g_events->mu);
        g_events->inClosed = true;
        g_events->cv.notify_all();
        g_events->cv.wait(lock, [] { return !g_events->holdClosed; });
        ++g_events->closed;
        g_events->cv.notify_all();
    };
    cb.set_ping_packet = [](ans_client_t*, const uint8_t* b, int n) {
        std::string ping(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
        g_events->Update([&](Events& e) { e.ping = ping; });
    };
    cb.reject_credentials = [](ans_client_t* client) {
        bool close;
        {
            std::lock_guard<std::mutex> lock(g_events->mu);
            close = g_events->closeOnReject;
        }
        if (close) ans_close(client, 0);
        g_events->Update([](Events& e) { ++e.rejected; });
    };
    cb.login_completed = [](ans_client_t*) { g_events->Update([](Events& e) { ++e.logins; }); };
    cb.subscriptions_rejected = [](ans_client_t*) { g_events->Update([](Events& e) { ++e.subsRejected; }); };
    return cb;
}

class AnsClient : public ::testing::Test {
protected:
    void SetUp() override {
        ans_resetTunablesForTest();
        // Reconnect delays of 20 ms per "second"; short linger and background steps.
        const ans_timing_t timing{20000, 50000, 50000, 20000};
        ans_setTimingForTest(&timing);
        g_events = &events;
    }
    void TearDown() override {
        if (client != nullptr) ans_close(client, 1);
        client = nullptr;
        ans_setDeviceThreadCreatorForTest(nullptr);
        server.reset();
        ans_setTimingForTest(nullptr);
        ans_resetTunablesForTest();
        g_events = nullptr;
    }

    void StartServer(fake::AnsServerOptions options = {}) {
        options.sessionKey = kKey;
        options.loginBlob = kBlob;
        server = std::make_unique<fake::AnsServer>(std::move(options));
    }
    void Open() {
        const std::string key = kKey;
        ans_open_params_t p;
        p.server_name = "127.0.0.1";
        p.blob = kBlob;
        p.blob_length = static_cast<int>(std::strlen(kBlob));
        p.key = key.data();
        p.key_length = static_cast<int>(key.size());
        p.device_type = "default";
        p.client_name = "ccd";
        p.verbose = 1;
        p.callbacks = Callbacks();
        p.server_port = server->TcpPort();
        client = ans_open(&p);
        ASSERT_NE(client, nullptr);
    }
    bool WaitLogins(int n, std::chrono::milliseconds timeout = 10s) {
        return events.Wait([n](Events& e) { return e.logins >= n; }, timeout);
    }
    // Closes and waits; the handle is gone afterwards.
    void CloseAndWait() {
        ans_close(client, 1);
        client = nullptr;
    }

    Events events;
    std::unique_ptr<fake::AnsServer> server;
    ans_client_t* client = nullptr;
};

TEST_F(AnsClient, LogsInSubscribesAndReceivesANotice) {
    fake::AnsServerOptions options;
    options.params.maxSubs = 8;
    StartServer(options);
    Open();
    const uint64_t watched[] = {101, 202};
    // Before the server named its limit the list is kept for the login.
    EXPECT_EQ(ans_setSubscriptions(client, 0, 0, watched, 2), 1);
    ASSERT_TRUE(WaitLogins(1));
    EXPECT_EQ(server->LoginsAccepted(), 1);
    {
        std::lock_guard<std::mutex> lock(events.mu);
        EXPECT_EQ(events.active, 1);
        EXPECT_EQ(events.localAddr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(events.ping, "pong");
    }
    ASSERT_TRUE(server->WaitUntil([&] { return !server->PacketsOfType(wire::kSubscriptions).empty(); }, 5s));
    const auto subs = server->PacketsOfType(wire::kSubscriptions);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].values, (std::vector<uint64_t>{101, 202}));
    EXPECT_TRUE(subs[0].signatureOk);
    EXPECT_TRUE(subs[0].sequenceOk);
    const auto logins = server->PacketsOfType(wire::kLoginBlob);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].sequence, 0u);

    server->PushUnicast(0x77, 0x1234, "notice \x01\x02 bytes");
    ASSERT_TRUE(events.Wait([](Events& e) { return !e.notices.empty(); }, 5s));
    {
        std::lock_guard<std::mutex> lock(events.mu);
        EXPECT_EQ(events.notices[0], "notice \x01\x02 bytes");
        EXPECT_EQ(events.noticeDevices[0], 0x77u);
    }

    // A waiting close returns after the last callbacks; the server hears the goodbye.
    CloseAndWait();
    {
        std::lock_guard<std::mutex> lock(events.mu);
        EXPECT_GE(events.down, 1);
        EXPECT_EQ(events.closed, 1);
    }
    EXPECT_TRUE(server->WaitUntil([&] { return !server->PacketsOfType(wire::kDeviceShutdown).empty(); }, 5s));
}

TEST_F(AnsClient, UnknownTypesAndOtherParameterFormatsKeepTheConnection) {
    StartServer();
    Open();
    ASSERT_TRUE(WaitLogins(1));
    server->PushSigned(99, {1, 2, 3});
    // Device parameters of format 3 are answered with the version the client speaks.
    server->PushSigned(37, {0, 3, 0, 0, 0, 0});
    server->PushUnicast(1, 2, "still here");
    ASSERT_TRUE(events.Wait([](Events& e) { return !e.notices.empty(); }, 5s));
    ASSERT_TRUE(server->WaitUntil([&] { return !server->PacketsOfType(wire::kParamVersion).empty(); }, 5s));
    EXPECT_EQ(server->PacketsOfType(wire::kParamVersion)[0].values, (std::vector<uint64_t>{2}));
    EXPECT_EQ(server->Connections(), 1);
}

TEST_F(AnsClient, UdpPingsAreAnsweredThenATimeoutReconnects) {
    fake::AnsServerOptions options;
    options.params.baseInterval = 1;
    options.params.retryInterval = 1;
    options.params.retryCount = 3;
    options.params.pingFactor = 2;
    options.params.enableTcpOnly = 1u;
    StartServer(options);
    Open();
    ASSERT_TRUE(WaitLogins(1));

    // Answers arrive and the round-trip estimate the client reports drops from its
    // 500 ms start value.
    ASSERT_TRUE(server->WaitUntil(
        [&] {
            for (const auto& p : server->PacketsOfType(wire::kTimedPing, true)) {
                if (p.values.size() == 5 && p.values[1] < 500) return true;
            }
            return false;
        },
        10s));
    EXPECT_GE(server->UdpAnswers(), 1);
    for (const auto& p : server->PacketsOfType(wire::kTimedPing, true)) {
        EXPECT_TRUE(p.signatureOk);
        EXPECT_EQ(p.values[2], server->ConnectionId());
    }

    server->SetAnswerUdp(false);
    ASSERT_TRUE(events.Wait([](Events& e) { return e.down >= 1; }, 10s));
    const auto downSeen = std::chrono::steady_clock::now();
    // The time-out came only after the retries: the unanswered normal ping, "start
    // retries" and the "send retry" pings (which also go over TCP), over the whole retry
    // window (retries - 1 intervals). The last retry is queued a round trip before the
    // time-out, so on a busy machine it may not have left yet: the server sees three or
    // four.
    int unanswered = 0;
    bool tcpRetry = false;
    std::optional<std::chrono::steady_clock::time_point> firstUnanswered;
    for (const auto& p : server->Packets()) {
        if (p.type != wire::kTimedPing || p.connection != 1) continue;
        if (p.udp && !p.answered) {
            ++unanswered;
            if (!firstUnanswered) firstUnanswered = p.when;
        }
        if (!p.udp && firstUnanswered && p.when > *firstUnanswered) tcpRetry = true;
    }
    EXPECT_GE(unanswered, 3);
    EXPECT_TRUE(tcpRetry);
    ASSERT_TRUE(firstUnanswered);
    EXPECT_GE(downSeen - *firstUnanswered, 2s);

    // The client reconnects after its back-off and logs in again.
    server->SetAnswerUdp(true);
    ASSERT_TRUE(WaitLogins(2));
    EXPECT_EQ(server->Connections(), 2);
    EXPECT_EQ(server->LoginsAccepted(), 2);
    for (const auto& p : server->PacketsOfType(wire::kLoginBlob)) EXPECT_EQ(p.sequence, 0u);
}

TEST_F(AnsClient, WithoutAnyAnswerTheKeepAliveFallsBackToTcpOnly) {
    fake::AnsServerOptions options;
    options.answerUdp = false;
    options.params.baseInterval = 1;
    options.params.retryInterval = 1;
    options.params.retryCount = 1;
    options.params.pingFactor = 1;
    options.params.enableTcpOnly = 1u;
    StartServer(options);
    Open();
    ASSERT_TRUE(WaitLogins(1));
    // After the retries the client keeps pinging on schedule instead of timing out.
    ASSERT_TRUE(server->WaitUntil([&] { return server->PacketsOfType(wire::kTimedPing, true).size() >= 4; }, 15s));
    EXPECT_EQ(server->Connections(), 1);
    std::lock_guard<std::mutex> lock(events.mu);
    EXPECT_EQ(events.down, 0);
}

TEST_F(AnsClient, WithTcpOnlyDisabledMissingAnswersEndTheConnection) {
    fake::AnsServerOptions options;
    options.answerUdp = false;
    options.params.baseInterval = 1;
    options.params.retryInterval = 1;
    options.params.retryCount = 1;
    options.params.enableTcpOnly = 0u;
    StartServer(options);
    Open();
    ASSERT_TRUE(WaitLogins(1));
    ASSERT_TRUE(events.Wait([](Events& e) { return e.down >= 1; }, 10s));
    ASSERT_TRUE(WaitLogins(2));
}

TEST_F(AnsClient, PushedRejectionCallsBackAndEndsTheConnection) {
    StartServer();
    Open();
    ASSERT_TRUE(WaitLogins(1));
    server->PushRejectCredentials();
    ASSERT_TRUE(events.Wait([](Events& e) { return e.rejected == 1 && e.down == 1; }, 5s));
    // The client keeps its credentials and comes back.
    ASSERT_TRUE(WaitLogins(2));
}

TEST_F(AnsClient, RefusedLoginCallsTheRejectCallbackOnly) {
    fake::AnsServerOptions options;
    options.rejectLogin = true;
    StartServer(options);
    Open();
    ASSERT_TRUE(events.Wait([](Events& e) { return e.rejected >= 1; }, 5s));
    EXPECT_GE(server->LoginsRefused(), 1);
    std::lock_guard<std::mutex> lock(events.mu);
    EXPECT_EQ(events.logins, 0);
}

TEST_F(AnsClient, AsynchronousCloseFromACallbackFreesTheClient) {
    fake::AnsServerOptions options;
    options.rejectLogin = true;
    StartServer(options);
    events.closeOnReject = true;
    Open();
    ASSERT_TRUE(events.Wait([](Events& e) { return e.closed == 1; }, 5s));
    // The handle is dead: calls are refused instead of reaching freed memory.
    EXPECT_EQ(ans_requestWakeup(client, 0, 1), 0);
    EXPECT_EQ(ans_setForeground(client, 0, 1000000), 0);
    EXPECT_EQ(ans_background(client), 0);
    ans_close(client, 1);
    client = nullptr;
}

// A client closed without waiting ends on its own thread, which still calls back: an
// owner that stops waits until that thread has ended, its last callback included.
TEST_F(AnsClient, AStoppingOwnerWaitsForTheThreadOfAClientClosedWithoutWaiting) {
    StartServer();
    Open();
    ASSERT_TRUE(WaitLogins(1));
    events.Update([](Events& e) { e.holdClosed = true; });
    ans_close(client, 0);
    client = nullptr;
    ASSERT_TRUE(events.Wait([](Events& e) { return e.inClosed; }, 10s));
    EXPECT_EQ(ans_wait_threads(100 * 1000), 0) << "the thread is still in its last callback";
    events.Update([](Events& e) { e.holdClosed = false; });
    EXPECT_EQ(ans_wait_threads(10 * 1000 * 1000), 1);
    EXPECT_TRUE(events.Wait([](Events& e) { return e.closed == 1; }, 0s));
}

// Starts the device thread as VPLDetachableThread_Create does, but stores its handle only
// after the thread had two seconds to call back, as a slow scheduler may let it.
int StoreTheHandleLate(VPLDetachableThreadHandle__t* thread, VPLThread_fn_t fn, void* arg,
                       const VPLThread__attr_t* attr) {
    VPLDetachableThreadHandle__t made = VPLDETACHABLETHREAD_HANDLE_INIT;
    const int rc = VPLDetachableThread_Create(&made, fn, arg, attr);
    const bool early = g_events->Wait([](Events& e) { return e.active > 0 || e.closed > 0; }, 2s);
    g_events->Update([&](Events& e) { e.calledBackBeforeStore = early; });
    *thread = made;
    return rc;
}

// A callback may close the client at once, and an asynchronous close detaches the device
// thread through the handle ans_open stores: the thread calls back only once it is
// stored, however late that is (else the close finds no handle, the thread is never
// detached, and it frees the client while ans_open still writes into it).
TEST_F(AnsClient, TheDeviceThreadCallsBackOnlyOnceItsHandleIsStored) {
    StartServer();
    events.closeOnActive = true;
    ans_setDeviceThreadCreatorForTest(StoreTheHandleLate);
    Open();
    ASSERT_TRUE(events.Wait([](Events& e) { return e.closed == 1; }, 10s));
    std::lock_guard<std::mutex> lock(events.mu);
    EXPECT_FALSE(events.calledBackBeforeStore);
    EXPECT_EQ(events.active, 1);
    client = nullptr;  // closed by its own callback
}

TEST_F(AnsClient, CallsOnAClosedHandleAreRefused) {
    StartServer();
    Open();
    ans_client_t* stale = client;
    CloseAndWait();
    EXPECT_EQ(ans_setSubscriptions(stale, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(ans_requestWakeup(stale, 0, 1), 0);
    EXPECT_EQ(ans_onNetworkConnected(stale), 0);
    EXPECT_EQ(ans_setForeground(stale, 0, 1), 0);
    ans_close(stale, 1);
}

TEST_F(AnsClient, BackgroundModeSendsItsTcpPings) {
    StartServer();
    Open();
    ASSERT_TRUE(WaitLogins(1));
    const auto before = server->PacketsOfType(wire::kTimedPing, false).size();
    EXPECT_EQ(ans_setForeground(client, 0, 30000000), 1);
    EXPECT_EQ(ans_setForeground(client, 0, 30000000), 0);  // already in background
    // "set foreground start" and "set foreground end", each telling the interval (s).
    ASSERT_TRUE(server->WaitUntil(
        [&] { return server->PacketsOfType(wire::kTimedPing, false).size() >= before + 2; }, 5s));
    const auto pings = server->PacketsOfType(wire::kTimedPing, false);
    for (size_t i = before; i < pings.size(); ++i) {
        ASSERT_EQ(pings[i].values.size(), 5u);
        EXPECT_EQ(pings[i].values[3], 30u);
        EXPECT_TRUE(pings[i].signatureOk);
    }
    // With the server answering, the background check finds the connection alive.
    EXPECT_EQ(ans_background(client), 1);
    EXPECT_EQ(server->Connections(), 1);
    EXPECT_EQ(ans_setForeground(client, 1, 0), 1);
    EXPECT_EQ(ans_background(client), 0);  // only for a client in background
}

TEST_F(AnsClient, SilentServerInBackgroundTimesOut) {
    // Each wait of the check outlasts the 100 ms interval, so the first wait already
    // finds the last sign of life older than one interval.
    const ans_timing_t timing{20000, 50000, 200000, 20000};
    ans_setTimingForTest(&timing);
    fake::AnsServerOptions options;
    options.answerTcpPings = false;
    StartServer(options);
    Open();
    ASSERT_TRUE(WaitLogins(1));
    ASSERT_EQ(ans_setForeground(client, 0, 100000), 1);
    // Nothing comes back within the interval plus the one-second ping-back wait. A check
    // that still finds a recent sign of life (a late packet of the login) returns at once
    // without a verdict, as the app's next background check would; the silence must be
    // declared by one of the checks that follow.
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool down = false;
    while (!down && std::chrono::steady_clock::now() < until) {
        EXPECT_EQ(ans_background(client), 1);
        down = events.Wait([](Events& e) { return e.down >= 1; }, 100ms);
    }
    ASSERT_TRUE(down);
    ASSERT_TRUE(WaitLogins(2));
}

TEST_F(AnsClient, PacketsQueuedWhileDisconnectedFollowTheLogin) {
    // Whole-second back-off here, so only the network change can bring the connection
    // in time.
    const ans_timing_t timing{1000000, 50000, 50000, 20000};
    ans_setTimingForTest(&timing);
    fake::AnsServerOptions options;
    options.listen = false;
    StartServer(options);
    Open();
    EXPECT_EQ(ans_requestWakeup(client, 0, 0xA), 1);
    EXPECT_EQ(ans_requestWakeup(client, 0, 0xB), 1);
    server->Listen();
    EXPECT_EQ(ans_onNetworkConnected(client), 1);
    ASSERT_TRUE(WaitLogins(1, 3s));
    ASSERT_TRUE(server->WaitUntil([&] { return server->PacketsOfType(wire::kRequestWakeup).size() == 2; }, 5s));
    const auto wakeups = server->PacketsOfType(wire::kRequestWakeup);
    EXPECT_EQ(wakeups[0].values, (std::vector<uint64_t>{0xA}));
    EXPECT_EQ(wakeups[0].sequence, 1u);
    EXPECT_EQ(wakeups[1].values, (std::vector<uint64_t>{0xB}));
    EXPECT_EQ(wakeups[1].sequence, 2u);
    EXPECT_TRUE(wakeups[0].signatureOk && wakeups[1].signatureOk);
    EXPECT_EQ(server->PacketsOfType(wire::kLoginBlob)[0].sequence, 0u);
}

TEST_F(AnsClient, SubscriptionListOverTheServersLimitIsDropped) {
    fake::AnsServerOptions options;
    options.params.maxSubs = 2;
    options.listen = false;  // no login, so the server's limit is not known yet
    StartServer(options);
    Open();
    const uint64_t three[] = {1, 2, 3};
    // Before the login the list is kept; the login that brings the limit drops it.
    EXPECT_EQ(ans_setSubscriptions(client, 0, 0, three, 3), 1);
    server->Listen();
    EXPECT_EQ(ans_onNetworkConnected(client), 1);
    ASSERT_TRUE(WaitLogins(1));
    ASSERT_TRUE(events.Wait([](Events& e) { return e.subsRejected == 1; }, 5s));
    EXPECT_TRUE(server->PacketsOfType(wire::kSubscriptions).empty());

    // Now the limit is known: too many are refused at once, a fitting list goes out.
    EXPECT_EQ(ans_setSubscriptions(client, 0, 0, three, 3), 0);
    ASSERT_TRUE(events.Wait([](Events& e) { return e.subsRejected == 2; }, 5s));
    EXPECT_EQ(ans_setSubscriptions(client, 0, 42, three, 2), 1);
    ASSERT_TRUE(server->WaitUntil([&] { return server->PacketsOfType(wire::kSubscriptions).size() == 1; }, 5s));
    const auto subs = server->PacketsOfType(wire::kSubscriptions);
    EXPECT_EQ(subs[0].values, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(subs[0].asyncId, 42u);
}

TEST_F(AnsClient, DroppedConnectionIsRestored) {
    StartServer();
    Open();
    ASSERT_TRUE(WaitLogins(1));
    server->DropConnection();
    ASSERT_TRUE(events.Wait([](Events& e) { return e.down >= 1; }, 5s));
    ASSERT_TRUE(WaitLogins(2));
    EXPECT_EQ(server->Connections(), 2);
}

TEST(AnsBackoff, SeriesDoublesUpToTheMaximum) {
    std::vector<int> series;
    int delay = 4;
    for (int i = 0; i < 11; ++i) {
        series.push_back(delay);
        ASSERT_EQ(ans::BackoffJitterBound(delay) == 0, delay < 8);
        delay = ans::NextBackoff(delay, 600);
    }
    EXPECT_EQ(series, (std::vector<int>{4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600}));
    EXPECT_EQ(ans::BackoffJitterBound(600), 150);
    EXPECT_EQ(ans::BackoffJitterBound(7), 0);
    EXPECT_EQ(ans::NextBackoff(4 + 1, 600), 10);  // a random part doubles too
}

}  // namespace
