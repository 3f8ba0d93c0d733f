// The relay client against the fake relay server on 127.0.0.1: relay login and the
// addresses it reports, a relayed connection from an outgoing client to a listening one
// with the device login through the relay, refused and failed relay logins, a second
// attempt while one runs, closing a client that is still connecting, the back-off
// between failed connects, the connect limit of a client made for a request, and the
// configuration the relay sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer_util.h"
#include "fake_relay_server.h"
#include "pxd_client.h"
#include "pxd_client_internal.h"
#include "pxd_test_util.h"
#include "pxd_util.h"
#include "test_support.h"
#include "vpl_error.h"

using namespace pxdtest;
using namespace std::chrono_literals;

namespace {

enum class Kind { kLocal, kExternal, kConnectDone, kLookupDone, kRequest, kLogin, kRejectCcd, kRejectPxd };

struct Event {
    Kind kind = Kind::kLocal;
    uint32_t client_context = 0;
    uint32_t op_context = 0;
    uint64_t result = 0;
    std::vector<pxd_address_t> addresses;
    VPLSocket__t socket = VPLSOCKET_INVALID;
    std::optional<pxd_blob_t> blob;
};

// Records every handler call; tests wait for them with deadlines.
class Recorder {
public:
    Recorder() { current = this; }
    ~Recorder() {
        for (auto& e : events_) {
            if (e.socket != VPLSOCKET_INVALID) VPLSocket_Close(e.socket);
        }
        current = nullptr;
    }

    static pxd_callback_t Table() {
        pxd_callback_t t;
        t.supplyLocal = [](pxd_cb_data_t* d) { current->Add(Kind::kLocal, d); };
        t.supplyExternal = [](pxd_cb_data_t* d) { current->Add(Kind::kExternal, d); };
        t.connectDone = [](pxd_cb_data_t* d) { current->Add(Kind::kConnectDone, d); };
        t.lookupDone = [](pxd_cb_data_t* d) { current->Add(Kind::kLookupDone, d); };
        t.incomingRequest = [](pxd_cb_data_t* d) { current->Add(Kind::kRequest, d); };
        t.incomingLogin = [](pxd_cb_data_t* d) { current->Add(Kind::kLogin, d); };
        t.rejectCcdCreds = [](pxd_cb_data_t* d) { current->Add(Kind::kRejectCcd, d); };
        t.rejectPxdCreds = [](pxd_cb_data_t* d) { current->Add(Kind::kRejectPxd, d); };
        return t;
    }

    // The n-th (from 0) event of the kind for the client context, waiting at most timeout.
    std::optional<Event> Wait(Kind kind, uint32_t client_context, int n = 0, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Event> found;
        cond_.wait_for(lock, timeout, [&] {
            int seen = 0;
            for (const auto& e : events_) {
                if (e.kind == kind && e.client_context == client_context && seen++ == n) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    int Count(Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& e : events_) n += e.kind == kind ? 1 : 0;
        return n;
    }

private:
    void Add(Kind kind, pxd_cb_data_t* d) {
        Event e;
        e.kind = kind;
        e.client_context = d->client_context;
        e.op_context = d->op_context;
        e.result = d->result;
        for (int i = 0; i < d->address_count; ++i) e.addresses.push_back(d->addresses[i]);
        e.socket = d->socket;
        if (d->blob != nullptr) e.blob = *d->blob;
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        cond_.notify_all();
    }

    static Recorder* current;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Event> events_;
};
Recorder* Recorder::current = nullptr;

// The requester (outgoing) and the target (listening) devices.
const fake::RelayAccount kRequester{"relay blob of the requester", "relay session key of the requester", 0x1111,
                                    0x2222, "101"};
const fake::RelayAccount kTarget{"relay blob of the target", "relay session key of the target", 0x3333, 0x4444,
                                 "202"};
const Bytes kPxdClientServerKey = ToBytes("the server key of device 0x4444");
const Bytes kDeviceKey = ToBytes("device-to-device session key");

constexpr uint32_t kRequesterContext = 11;
constexpr uint32_t kTargetContext = 22;
constexpr uint32_t kAttemptContext = 33;
constexpr uint32_t kReceiveContext = 44;

const Bytes kLoopback{127, 0, 0, 1};

Bytes Of(const std::string& s) { return ToBytes(s); }

class PxdClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        pxd_reset_tunables();
        // A second of the tunables is 10 ms, so back-offs and waits are short; the idle
        // limit stays long enough (10 s) not to close a quiet connection mid-test.
        const pxd_timing_t fast{10 * 1000, 50 * 1000, 20 * 1000, 10 * 1000};
        pxd_set_timing_for_test(&fast);
        pxd_min_connect_delay = 1;
        pxd_idle_limit = 1000;
        pxd_thread_retries = 500;  // 5 s for a stopping thread to end
    }
    void TearDown() override {
        EXPECT_EQ(pxd_wait_clients_for_test(10 * 1000 * 1000), 1);
        EXPECT_EQ(pxd_wait_logins_for_test(10 * 1000 * 1000), 1);
        refusing_.clear();
        pxd_set_timing_for_test(nullptr);
        pxd_reset_tunables();
    }

    pxd_client_t* Open(const fake::RelayAccount& account, uint16_t port, bool incoming, uint32_t context) {
        blobs_.push_back(account.blob);
        keys_.push_back(account.key);
        pxd_open_params_t p;
        p.cluster_name = "127.0.0.1";
        p.server_port = port;
        p.credentials.id = {"", account.userId, account.deviceId, account.instanceId.c_str()};
        p.credentials.blob = account.blob.data();
        p.credentials.blob_length = static_cast<int>(account.blob.size());
        p.credentials.key = account.key.data();
        p.credentials.key_length = static_cast<int>(account.key.size());
        p.is_incoming = incoming ? 1 : 0;
        p.callback = &table_;
        p.opaque = context;
        pxd_status_t status;
        pxd_client_t* c = pxd_open(&p, &status);
        EXPECT_EQ(status.error, 0) << (status.message != nullptr ? status.message : "");
        return c;
    }

    // Starts an attempt from the requester to the target device.
    pxd_status_t Connect(pxd_client_t* c, pxd_connect_params_t* p) {
        p->target = {"", kTarget.userId, kTarget.deviceId, kTarget.instanceId.c_str()};
        p->credentials.id = {"", kRequester.userId, kRequester.deviceId, kRequester.instanceId.c_str()};
        p->credentials.blob = deviceBlob_.data();
        p->credentials.blob_length = static_cast<int>(deviceBlob_.size());
        p->credentials.key = kDeviceKey.data();
        p->credentials.key_length = static_cast<int>(kDeviceKey.size());
        p->opaque = kAttemptContext;
        pxd_status_t status;
        pxd_connect(c, p, &status);
        return status;
    }

    // Hands an incoming-request message to a listening client, with the target's server key.
    static pxd_status_t Receive(pxd_client_t* listener, const Bytes& message, uint32_t context) {
        pxd_receive_params_t r;
        r.buffer = message.data();
        r.buffer_length = static_cast<int>(message.size());
        r.server_key = kPxdClientServerKey.data();
        r.server_key_length = static_cast<int>(kPxdClientServerKey.size());
        r.client = listener;
        r.opaque = context;
        pxd_status_t status;
        pxd_receive(&r, &status);
        return status;
    }

    static void Close(pxd_client_t** c) {
        pxd_status_t status;
        pxd_close(c, 1, &status);
        EXPECT_EQ(status.error, 0);
        EXPECT_EQ(*c, nullptr);
    }

    // A port that refuses connections until the test ends.
    uint16_t ClosedPort() {
        refusing_.push_back(std::make_unique<fake::RefusingPort>());
        EXPECT_NE(refusing_.back()->port(), 0);
        return refusing_.back()->port();
    }
    std::vector<std::unique_ptr<fake::RefusingPort>> refusing_;

    Recorder recorder_;
    pxd_callback_t table_ = Recorder::Table();
    std::vector<std::string> blobs_, keys_;
    // The login blob the cloud made for the requester to log in at the target.
    Bytes deviceBlob_ = [] {
        BlobSpec spec;
        spec.client_user = kRequester.userId;
        spec.client_device = kRequester.deviceId;
        spec.client_instance = kRequester.instanceId;
        spec.server_user = kTarget.userId;
        spec.server_device = kTarget.deviceId;
        spec.server_instance = kTarget.instanceId;
        spec.session_key = kDeviceKey;
        return MakeBlob(spec, kPxdClientServerKey);
    }();
};

TEST_F(PxdClientTest, OutgoingLoginReportsTheRelaysViewOfTheAddress) {
    fake::RelayServer relay({{kRequester}});
    pxd_client_t* c = Open(kRequester, relay.Port(), false, kRequesterContext);
    ASSERT_NE(c, nullptr);

    auto local = recorder_.Wait(Kind::kLocal, kRequesterContext);
    auto external = recorder_.Wait(Kind::kExternal, kRequesterContext);
    ASSERT_TRUE(local && external);
    ASSERT_EQ(relay.ReportedPorts().size(), 1u);
    const uint16_t seen_port = relay.ReportedPorts()[0];
    ASSERT_EQ(local->addresses.size(), 1u);
    EXPECT_EQ(local->addresses[0].ip_address, kLoopback);
    EXPECT_EQ(local->addresses[0].port, seen_port);
    ASSERT_EQ(external->addresses.size(), 1u);
    EXPECT_EQ(external->addresses[0].ip_address, kLoopback);
    EXPECT_EQ(external->addresses[0].port, seen_port);
    EXPECT_EQ(external->result, PXD_RESULT_SUCCESSFUL);
    EXPECT_EQ(relay.LoginsAccepted(), 1);
    EXPECT_EQ(relay.BadPackets(), 0);
    Close(&c);
}

TEST_F(PxdClientTest, RelayedConnectRunsTheDeviceLoginThroughTheRelay) {
    fake::RelayServer relay({{kRequester, kTarget}});
    pxd_client_t* listener = Open(kTarget, relay.Port(), true, kTargetContext);
    pxd_client_t* outgoing = Open(kRequester, relay.Port(), false, kRequesterContext);
    ASSERT_TRUE(listener && outgoing);
    ASSERT_TRUE(recorder_.Wait(Kind::kExternal, kTargetContext));
    ASSERT_TRUE(recorder_.Wait(Kind::kExternal, kRequesterContext));

    // A listening client makes no attempts.
    pxd_connect_params_t refused;
    EXPECT_EQ(Connect(listener, &refused).error, VPL_ERR_INVALID);

    const pxd_address_t announced{{192, 0, 2, 9}, 5555, 0};
    pxd_connect_params_t p;
    p.address_count = 1;
    p.addresses = &announced;
    const pxd_status_t status = Connect(outgoing, &p);
    ASSERT_EQ(status.error, 0) << status.message;
    EXPECT_NE(p.request_id, 0);

    // The relay turns the attempt into the notification for the target.
    ASSERT_TRUE(relay.WaitUntil([&] { return relay.Attempts().size() == 1; }, 10s));
    const fake::RelayAttempt attempt = relay.Attempts()[0];
    EXPECT_EQ(attempt.requestId, static_cast<uint64_t>(p.request_id));
    EXPECT_EQ(attempt.targetDevice, kTarget.deviceId);
    const pxd_status_t received = Receive(listener, attempt.message, kReceiveContext);
    ASSERT_EQ(received.error, 0) << received.message;

    auto request = recorder_.Wait(Kind::kRequest, kTargetContext);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->op_context, kReceiveContext);
    ASSERT_EQ(request->addresses.size(), 1u);
    EXPECT_EQ(request->addresses[0].ip_address, announced.ip_address);
    EXPECT_EQ(request->addresses[0].port, announced.port);

    auto done = recorder_.Wait(Kind::kConnectDone, kRequesterContext);
    auto login = recorder_.Wait(Kind::kLogin, kReceiveContext);
    ASSERT_TRUE(done && login);
    EXPECT_EQ(relay.Joins(), 1);
    EXPECT_EQ(relay.BadPackets(), 0);

    EXPECT_EQ(done->op_context, kAttemptContext);
    EXPECT_EQ(done->result, PXD_RESULT_SUCCESSFUL);
    ASSERT_NE(done->socket, VPLSOCKET_INVALID);
    // The target's external address as the relay saw its connection.
    ASSERT_EQ(done->addresses.size(), 1u);
    EXPECT_EQ(done->addresses[0].ip_address, kLoopback);
    EXPECT_EQ(relay.ReportedPorts().size(), 3u);
    EXPECT_EQ(done->addresses[0].port, relay.ReportedPorts().back());

    EXPECT_EQ(login->op_context, kReceiveContext);
    EXPECT_EQ(login->result, PXD_RESULT_SUCCESSFUL);
    ASSERT_NE(login->socket, VPLSOCKET_INVALID);
    ASSERT_TRUE(login->blob);
    EXPECT_EQ(login->blob->client_user, kRequester.userId);
    EXPECT_EQ(login->blob->client_device, kRequester.deviceId);
    EXPECT_EQ(login->blob->client_instance, kRequester.instanceId);
    EXPECT_EQ(login->blob->key, kDeviceKey);

    // The two sockets are the ends of one relayed pipe.
    const Bytes there = Of("from the requester");
    const Bytes back = Of("and back from the target");
    ASSERT_TRUE(SendAll(done->socket, there));
    EXPECT_EQ(RecvExactly(login->socket, there.size()), there);
    ASSERT_TRUE(SendAll(login->socket, back));
    EXPECT_EQ(RecvExactly(done->socket, back.size()), back);

    EXPECT_EQ(recorder_.Count(Kind::kRejectCcd), 0);

    // The finished attempt ended the outgoing client's thread; the next attempt starts it
    // again with a fresh relay login, signed with the relay key again.
    pxd_connect_params_t again;
    ASSERT_EQ(Connect(outgoing, &again).error, 0);
    ASSERT_TRUE(relay.WaitUntil([&] { return relay.Attempts().size() == 2; }, 10s));
    EXPECT_EQ(relay.LoginsAccepted(), 4);
    EXPECT_EQ(relay.LoginsRejected(), 0);
    EXPECT_EQ(relay.Attempts()[1].requestId, static_cast<uint64_t>(again.request_id));
    Close(&outgoing);
    Close(&listener);
}

// The target refuses a device login whose blob it cannot verify; its rejection reaches the
// requester through the relay, with the login's tag or, from some peers, with tag 0.
TEST_F(PxdClientTest, RelayedDeviceLoginRejectionIsReportedWithTheLoginsTagOrTagZero) {
    BlobSpec spec;
    spec.client_user = kRequester.userId;
    spec.client_device = kRequester.deviceId;
    spec.client_instance = kRequester.instanceId;
    spec.server_user = kTarget.userId;
    spec.server_device = kTarget.deviceId;
    spec.server_instance = kTarget.instanceId;
    spec.session_key = kDeviceKey;
    deviceBlob_ = MakeBlob(spec, ToBytes("not the server key of the target"));

    int round = 0;
    for (const bool untagged : {false, true}) {
        SCOPED_TRACE(untagged ? "tag 0" : "the login's tag");
        fake::RelayServerOptions options{{kRequester, kTarget}};
        options.untagPipedRejections = untagged;
        fake::RelayServer relay(options);
        pxd_client_t* listener = Open(kTarget, relay.Port(), true, kTargetContext);
        pxd_client_t* outgoing = Open(kRequester, relay.Port(), false, kRequesterContext);
        ASSERT_TRUE(listener && outgoing);
        ASSERT_TRUE(recorder_.Wait(Kind::kExternal, kTargetContext, round));
        ASSERT_TRUE(recorder_.Wait(Kind::kExternal, kRequesterContext, round));

        pxd_connect_params_t p;
        ASSERT_EQ(Connect(outgoing, &p).error, 0);
        ASSERT_TRUE(relay.WaitUntil([&] { return relay.Attempts().size() == 1; }, 10s));
        ASSERT_EQ(Receive(listener, relay.Attempts()[0].message, kReceiveContext).error, 0);

        auto reject = recorder_.Wait(Kind::kRejectCcd, kRequesterContext, round);
        ASSERT_TRUE(reject) << "the requester saw the rejection as such";
        EXPECT_EQ(reject->op_context, kAttemptContext);
        EXPECT_EQ(reject->result, PXD_RESULT_OP_FAILED);
        EXPECT_EQ(recorder_.Count(Kind::kConnectDone), 0);
        EXPECT_EQ(recorder_.Count(Kind::kLogin), 0);
        Close(&outgoing);
        Close(&listener);
        ++round;
    }
}

TEST_F(PxdClientTest, RefusedRelayLoginCallsRejectAndRetriesAfterBackOff) {
    fake::RelayServer relay({{kRequester}, "127.0.0.1", /*rejectLogins=*/true});
    pxd_client_t* c = Open(kRequester, relay.Port(), false, kRequesterContext);
    ASSERT_NE(c, nullptr);

    auto first = recorder_.Wait(Kind::kRejectPxd, kRequesterContext, 0);
    auto second = recorder_.Wait(Kind::kRejectPxd, kRequesterContext, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->result, PXD_RESULT_OP_FAILED);
    EXPECT_GE(relay.Connections(), 2);
    EXPECT_EQ(recorder_.Count(Kind::kLocal), 0);
    EXPECT_EQ(recorder_.Count(Kind::kExternal), 0);

    // The same credentials get in once the relay takes them.
    relay.SetRejectLogins(false);
    ASSERT_TRUE(recorder_.Wait(Kind::kExternal, kRequesterContext));
    EXPECT_EQ(relay.LoginsAccepted(), 1);
    Close(&c);
}

TEST_F(PxdClientTest, OnlyASuccessfulResultIsALogin) {
    struct Case {
        uint16_t type;
        uint64_t result;
        bool accepted;
    };
    const Case cases[] = {
        {fake::relay_wire::kPxdResponse, PXD_RESULT_OP_FAILED, false},
        {fake::relay_wire::kResponse, PXD_RESULT_OP_FAILED, false},
        {fake::relay_wire::kPxdResponse, PXD_RESULT_SUCCEEDED, false},
        {fake::relay_wire::kResponse, PXD_RESULT_SUCCESSFUL, true},
    };
    uint32_t context = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << k.type << " result " << k.result);
        ++context;
        fake::RelayServer relay({{kRequester}});
        relay.SetLoginAnswer(k.type, k.result);
        pxd_client_t* c = Open(kRequester, relay.Port(), false, context);
        ASSERT_NE(c, nullptr);
        if (k.accepted) {
            auto external = recorder_.Wait(Kind::kExternal, context);
            ASSERT_TRUE(external);
            EXPECT_EQ(external->result, PXD_RESULT_SUCCESSFUL);
        } else {
            // A failed login is dropped and tried again on a new connection.
            ASSERT_TRUE(relay.WaitUntil([&] { return relay.LoginsFailed() >= 2; }, 10s));
            EXPECT_FALSE(recorder_.Wait(Kind::kLocal, context, 0, 0ms));
            EXPECT_FALSE(recorder_.Wait(Kind::kExternal, context, 0, 0ms));
        }
        EXPECT_FALSE(recorder_.Wait(Kind::kRejectPxd, context, 0, 0ms));
        Close(&c);
    }
}

TEST_F(PxdClientTest, SecondConnectDuringAnAttemptIsBusy) {
    fake::RelayServerOptions options{{kRequester}};
    options.answerAttempts = false;
    fake::RelayServer relay(options);
    pxd_client_t* c = Open(kRequester, relay.Port(), false, kRequesterContext);
    ASSERT_NE(c, nullptr);

    pxd_connect_params_t first;
    ASSERT_EQ(Connect(c, &first).error, 0);
    pxd_connect_params_t second;
    const pxd_status_t busy = Connect(c, &second);
    EXPECT_EQ(busy.error, VPL_ERR_BUSY);
    EXPECT_STREQ(busy.message, "A connection attempt already was in progress!");
    EXPECT_EQ(second.request_id, 0);

    // The first attempt goes on and reaches the relay alone.
    ASSERT_TRUE(relay.WaitUntil([&] { return relay.Attempts().size() == 1; }, 10s));
    EXPECT_EQ(relay.Attempts()[0].requestId, static_cast<uint64_t>(first.request_id));

    // Closing ends the attempt that is still registered.
    Close(&c);
    auto done = recorder_.Wait(Kind::kConnectDone, kRequesterContext, 0, 0ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->op_context, kAttemptContext);
    EXPECT_EQ(done->result, PXD_RESULT_OP_FAILED);
    EXPECT_EQ(done->socket, VPLSOCKET_INVALID);
    EXPECT_EQ(relay.Attempts().size(), 1u);
}

TEST_F(PxdClientTest, CloseWhileConnectingFreesEverything) {
    for (int join : {1, 0}) {
        SCOPED_TRACE(join);
        const uint32_t context = 200 + static_cast<uint32_t>(join);
        pxd_client_t* c = Open(kRequester, ClosedPort(), false, context);
        ASSERT_NE(c, nullptr);
        pxd_connect_params_t p;
        ASSERT_EQ(Connect(c, &p).error, 0);
        pxd_status_t status;
        pxd_close(&c, join, &status);
        EXPECT_EQ(c, nullptr);
        // The ending thread reports the attempt and frees the client itself.
        auto done = recorder_.Wait(Kind::kConnectDone, context);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->result, PXD_RESULT_OP_FAILED);
        EXPECT_EQ(pxd_wait_clients_for_test(10 * 1000 * 1000), 1);
    }
    EXPECT_EQ(recorder_.Count(Kind::kLocal), 0);
}

// Tees standard output, where the log writes its lines, into a buffer while it lives:
// the waits of the connect back-off and the tries of a refused connect show nowhere
// else. Everything still reaches the real standard output.
class LogLines {
public:
    LogLines() = default;
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // The whole lines seen so far that contain `needle`.
    std::vector<std::string> With(const std::string& needle) const { return LinesWith(capture_.text(), needle); }

    // Waits until at least `count` lines contain `needle`; false after `timeout`.
    bool Wait(const std::string& needle, size_t count, std::chrono::milliseconds timeout) const {
        return capture_.waitFor([&](const std::string& text) { return LinesWith(text, needle).size() >= count; },
                                timeout);
    }

    // Waits until a line contains `needle` and satisfies `accept`; false after `timeout`.
    bool WaitFor(const std::string& needle, const std::function<bool(const std::string&)>& accept,
                 std::chrono::milliseconds timeout) const {
        return capture_.waitFor(
            [&](const std::string& text) {
                for (const auto& line : LinesWith(text, needle)) {
                    if (accept(line)) return true;
                }
                return false;
            },
            timeout);
    }

private:
    static std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = text.substr(at, end - at);
            if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
        }
        return out;
    }

    zqe_test::StdoutCapture capture_{zqe_test::StdoutCapture::Mode::kTee};
};

std::string PointerText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

// The number after `prefix` in a line.
int NumberAfter(const std::string& line, const std::string& prefix) {
    const size_t at = line.find(prefix);
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + prefix.size());
}

// The largest jitter a wait of base g may get: a draw below g/4, none while g/4 < 2.
int MaxJitter(int g) { return g / 4 < 2 ? 0 : g / 4 - 1; }

TEST_F(PxdClientTest, ConnectBackOffDoublesWithJitterUntilTheCap) {
    // A second of the tunables is 10 us here, so a whole back-off runs in milliseconds.
    const pxd_timing_t fast{10, 50 * 1000, 20 * 1000, 10 * 1000};
    pxd_set_timing_for_test(&fast);
    struct Case {
        int min_delay;
        int max_delay;
        std::vector<std::pair<int, int>> first;  // the first waits, as [lowest, highest]
    };
    const Case cases[] = {
        {2, 600, {{2, 2}, {4, 4}, {8, 9}}},  // the defaults
        {1, 40, {{1, 1}, {2, 2}, {4, 4}, {8, 9}}},
        {12, 1000, {{12, 14}, {24, 34}}},
    };
    uint32_t context = 300;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "min " << k.min_delay << " max " << k.max_delay);
        pxd_min_connect_delay = k.min_delay;
        pxd_max_connect_delay = k.max_delay;
        LogLines log;
        pxd_client_t* c = Open(kRequester, ClosedPort(), false, ++context);
        ASSERT_NE(c, nullptr);
        const std::string prefix = "client " + PointerText(c) + " will try again in ";
        const std::string attempting = "client " + PointerText(c) + " is attempting to connect";
        // Waits are logged while their base is below the cap; the last one logged is the
        // one whose double reaches it.
        const bool ended = log.WaitFor(
            prefix, [&](const std::string& line) { return 2 * NumberAfter(line, prefix) >= k.max_delay; }, 5s);
        std::vector<int> waits;
        for (const auto& line : log.With(prefix)) waits.push_back(NumberAfter(line, prefix));
        EXPECT_TRUE(ended) << "waits logged: " << waits.size();
        ASSERT_GE(waits.size(), k.first.size());
        for (size_t i = 0; i < k.first.size(); ++i) {
            EXPECT_GE(waits[i], k.first[i].first) << "wait " << i;
            EXPECT_LE(waits[i], k.first[i].second) << "wait " << i;
        }
        EXPECT_LE(waits[0] - k.min_delay, MaxJitter(k.min_delay));
        for (size_t i = 1; i < waits.size(); ++i) {
            const int base = std::min(2 * waits[i - 1], k.max_delay);
            EXPECT_LT(base, k.max_delay) << "wait " << i << " was logged at the cap";
            EXPECT_GE(waits[i], base) << "wait " << i;
            EXPECT_LE(waits[i], base + MaxJitter(base)) << "wait " << i;
        }
        // Each logged wait followed one logged try; once at the cap neither is logged,
        // though the tries go on (a few capped waits pass in this window).
        EXPECT_FALSE(log.Wait(prefix, waits.size() + 1, 30ms));
        EXPECT_EQ(log.With(attempting).size(), waits.size());
        Close(&c);
    }
}

// The relay host that the requests of the tests below name: clients made for them go
// there, where the fake relays of these tests never listen.
constexpr const char* kRequestRelayHost = "127.0.0.2";

// An incoming-request message from the requester for the target, naming that host.
Bytes RequestMessage(uint64_t request_id) {
    Wire w;
    w.U16(1).U64(kRequester.userId).U64(kRequester.deviceId).Field(kRequester.instanceId).U64(request_id);
    w.Field(std::string(kRequestRelayHost)).Field(kTarget.instanceId).U16(0);
    return w.bytes();
}

TEST_F(PxdClientTest, ClientForARequestGivesUpAfterTheRetryLimit) {
    const pxd_timing_t fast{1000, 50 * 1000, 20 * 1000, 10 * 1000};  // a second is 1 ms
    pxd_set_timing_for_test(&fast);
    // The listening client only has to be open; its own connects go nowhere.
    const uint16_t port = ClosedPort();
    pxd_client_t* listener = Open(kTarget, port, true, kTargetContext);
    ASSERT_NE(listener, nullptr);
    const std::string attempting = std::string("is attempting to connect to ") + kRequestRelayHost + ":" +
                                   std::to_string(port);
    const int limits[] = {3, 1, 5};
    uint64_t request_id = 7000;
    uint32_t context = 400;
    for (int limit : limits) {
        SCOPED_TRACE(testing::Message() << "proxy retries " << limit);
        pxd_proxy_retries = limit;
        LogLines log;
        ++request_id;
        ++context;
        const pxd_status_t status = Receive(listener, RequestMessage(request_id), context);
        ASSERT_EQ(status.error, 0) << status.message;
        ASSERT_TRUE(recorder_.Wait(Kind::kRequest, kTargetContext, static_cast<int>(context - 401)));

        const std::string gave_up = "request " + std::to_string(request_id) + " cannot connect for a proxy attempt";
        EXPECT_TRUE(log.Wait(gave_up, 1, 5s));
        EXPECT_EQ(pxd_wait_clients_for_test(5 * 1000 * 1000), 1);
        EXPECT_EQ(log.With(attempting).size(), static_cast<size_t>(limit));
        EXPECT_EQ(log.With(gave_up).size(), 1u);
    }
    EXPECT_EQ(recorder_.Count(Kind::kLogin), 0);
    Close(&listener);
}

// Takes TCP connections on the requests' relay host and closes each at once, counting them.
class DroppingServer {
public:
    DroppingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, kRequestRelayHost, &a.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                const int s = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (s < 0) continue;
                close(s);
                std::lock_guard<std::mutex> lock(mutex_);
                ++accepted_;
                cond_.notify_all();
            }
        });
    }
    ~DroppingServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }
    int Accepted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }
    bool WaitAccepted(int n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    int accepted_ = 0;
};

TEST_F(PxdClientTest, ClientForARequestStopsWhenTheRelayDropsItsConnection) {
    const pxd_timing_t fast{1000, 50 * 1000, 20 * 1000, 10 * 1000};  // a second is 1 ms
    pxd_set_timing_for_test(&fast);
    DroppingServer relay;
    // The client made for the request reaches the relay on the listener's port; the
    // listener itself connects to 127.0.0.1, where nothing listens on that port.
    pxd_client_t* listener = Open(kTarget, relay.Port(), true, kTargetContext);
    ASSERT_NE(listener, nullptr);
    const pxd_status_t status = Receive(listener, RequestMessage(8001), kReceiveContext);
    ASSERT_EQ(status.error, 0) << status.message;

    // A client made for a request never reconnects: the lost connection ends it.
    ASSERT_TRUE(relay.WaitAccepted(1, 5s));
    EXPECT_EQ(pxd_wait_clients_for_test(5 * 1000 * 1000), 1);
    EXPECT_EQ(relay.Accepted(), 1);
    EXPECT_EQ(recorder_.Count(Kind::kLogin), 0);
    Close(&listener);
}

// The tunables in the order of the configuration packet.
std::array<int32_t, 10> Tunables() {
    return {pxd_proxy_retries.load(),     pxd_proxy_wait.load(),        pxd_idle_limit.load(),
            pxd_sync_io_limit.load(),     pxd_min_connect_delay.load(), pxd_max_connect_delay.load(),
            pxd_thread_retries.load(),    pxd_max_packet_size.load(),   pxd_partial_timeout.load(),
            pxd_reject_limit.load()};
}

TEST_F(PxdClientTest, RelayConfigurationReplacesThePositiveValues) {
    // What the fixture sets: proxy retries, proxy wait, idle limit, sync I/O limit, min
    // and max connect delay, thread retries, packet size, partial timeout, reject limit.
    const std::array<int32_t, 10> before{3, 10, 1000, 6, 1, 600, 500, 8192, 20, 5};
    ASSERT_EQ(Tunables(), before);
    struct Case {
        const char* name;
        std::vector<uint32_t> sent;
        std::array<int32_t, 10> after;
    };
    const Case cases[] = {
        // The ninth value is not a setting.
        {"eleven values", {4, 9, 900, 7, 3, 500, 400, 4000, 77, 30, 8}, {4, 9, 900, 7, 3, 500, 400, 4000, 30, 8}},
        // Zeros keep the current value; a twelfth value is read and ignored.
        {"zeros", {0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99}, {3, 12, 1000, 6, 1, 600, 500, 8192, 20, 5}},
        // Ten values leave the reject limit alone.
        {"ten values", {5, 11, 800, 8, 2, 300, 450, 5000, 1, 25}, {5, 11, 800, 8, 2, 300, 450, 5000, 25, 5}},
        // Every value from the twelfth on is read into the ignored slot.
        {"thirteen values", {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 98, 97}, {6, 10, 1000, 6, 1, 600, 500, 8192, 20, 4}},
        // A packet size must fit the 16-bit length.
        {"packet size too large", {0, 0, 0, 0, 0, 0, 0, 70000, 0, 0, 0}, {3, 10, 1000, 6, 1, 600, 500, 65535, 20, 5}},
    };
    uint32_t context = 500;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fake::RelayServerOptions options{{kRequester}};
        options.configuration = k.sent;
        fake::RelayServer relay(options);
        pxd_client_t* c = Open(kRequester, relay.Port(), false, ++context);
        ASSERT_NE(c, nullptr);
        // The configuration goes out just ahead of the login's answer.
        ASSERT_TRUE(recorder_.Wait(Kind::kExternal, context));
        EXPECT_EQ(Tunables(), k.after);
        EXPECT_EQ(relay.BadPackets(), 0);
        EXPECT_EQ(relay.Connections(), 1);
        Close(&c);
        // Back to the fixture's values for the next case.
        pxd_reset_tunables();
        pxd_min_connect_delay = 1;
        pxd_idle_limit = 1000;
        pxd_thread_retries = 500;
    }
}

TEST_F(PxdClientTest, ConfiguredPacketSizeStillHoldsAHeader) {
    // Slot 8 is the packet size. Below the 30-byte header every packet would be refused.
    pxd_unpacked_t config;
    config.config[7] = 1;
    pxd_apply_configuration(config);
    EXPECT_EQ(pxd_max_packet_size.load(), 30);
    pxd_reset_tunables();
}

TEST_F(PxdClientTest, RelayConfigurationWithTooFewValuesEndsTheConnection) {
    const std::array<int32_t, 10> before = Tunables();
    fake::RelayServerOptions options{{kRequester}};
    options.configuration = {4, 9, 900, 7, 3, 500, 400, 4000, 77};
    fake::RelayServer relay(options);
    pxd_client_t* c = Open(kRequester, relay.Port(), false, kRequesterContext);
    ASSERT_NE(c, nullptr);
    // Refused, so the login's answer behind it is never read: the client tries again.
    ASSERT_TRUE(relay.WaitUntil([&] { return relay.LoginsAccepted() >= 2; }, 5s));
    Close(&c);
    EXPECT_EQ(recorder_.Count(Kind::kExternal), 0);
    EXPECT_EQ(Tunables(), before);
}

}  // namespace
