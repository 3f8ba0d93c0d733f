// Secure tunnels against the fake peer device and the fake storage proxy on loopback,
// driven by the real network thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include "fake_vss_device.h"
#include "fake_vss_proxy.h"
#include "vpl_error.h"
#include "vssi.h"
#include "vssi_internal.h"
#include "vssi_wrap.h"

namespace {

constexpr uint64_t kVssiTunnelThisDevice = 0x1122334455667788ull;
constexpr uint64_t kPeerDevice = 0xabcdull;
constexpr uint64_t kVssiTunnelHandle = 991;
const std::array<uint8_t, 20> kVssiTunnelSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                   11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Lets a test block on an asynchronous call. The promise can be fulfilled once and gives one
// future, so each wait needs a new Waiter, which must outlive the callback. A timeout returns 1, a
// value the library's results here never match.
struct Waiter {
    std::promise<int> promise;
    static void Done(void* ctx, int result) { static_cast<Waiter*>(ctx)->promise.set_value(result); }
    int Wait() {
        auto f = promise.get_future();
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 1;
        return f.get();
    }
};

class VssiTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vssi_wrap_start(kVssiTunnelThisDevice), 0);
        session_ = VSSI_RegisterSession(kVssiTunnelHandle, kVssiTunnelSecret.data());
        ASSERT_NE(session_, nullptr);
    }
    // Tunnels are disconnected while the network side still runs, and that is stopped last. Locals
    // of the test body, fake devices and waiters included, are already destroyed at this point.
    void TearDown() override {
        for (VSSI_SecureTunnel* t : open_) VSSI_SecureTunnelDisconnect(t);
        vssi_wrap_stop();
    }

    // Blocks until the connect completes. Successful tunnels are noted for TearDown; a failed
    // attempt leaves nothing to disconnect.
    int Connect(const char* host, uint16_t port, int route, VSSI_SecureTunnel** out) {
        Waiter w;
        VSSI_SecureTunnelConnect(session_, host, port, route, kPeerDevice, out, &w, Waiter::Done);
        const int rc = w.Wait();
        if (rc == 0) open_.push_back(*out);
        return rc;
    }

    // Writes `data` and reads back as many bytes, waiting through the interface's waiters.
    std::string Echo(VSSI_SecureTunnel* t, const std::string& data) {
        // A send may take fewer bytes than offered, so the loop continues from `sent` until all
        // are accepted, and only then reads.
        size_t sent = 0;
        while (sent < data.size()) {
            const int n = VSSI_SecureTunnelSend(t, data.data() + sent, data.size() - sent);
            // A full queue is not a failure: wait for room and offer the same bytes again.
            if (n == VSSI_ERR_AGAIN) {
                Waiter w;
                VSSI_SecureTunnelWaitToSend(t, &w, Waiter::Done);
                // Failures come back as text, which differs from the expected data and so shows
                // the cause in the test output.
                if (w.Wait() != 0) return "send wait failed";
                continue;
            }
            if (n <= 0) return "send failed " + std::to_string(n);
            sent += static_cast<size_t>(n);
        }
        return ReadN(t, data.size());
    }
    // Collects at least `want` bytes. On an error it returns what arrived so far plus a tag naming
    // the failing call and its code; the corrupted-signature test relies on that exact format. The
    // receive buffer is not limited to `want`, so surplus bytes would show up as a mismatch.
    std::string ReadN(VSSI_SecureTunnel* t, size_t want) {
        std::string got;
        std::vector<char> buf(65536);
        while (got.size() < want) {
            const int n = VSSI_SecureTunnelReceive(t, buf.data(), buf.size());
            if (n > 0) {
                got.append(buf.data(), static_cast<size_t>(n));
                continue;
            }
            // VSSI_ERR_AGAIN means that nothing is buffered yet; any other result, 0 included,
            // ends the read.
            if (n != VSSI_ERR_AGAIN) return got + "<receive " + std::to_string(n) + ">";
            Waiter w;
            VSSI_SecureTunnelWaitToReceive(t, &w, Waiter::Done);
            const int rc = w.Wait();
            if (rc != 0) return got + "<wait " + std::to_string(rc) + ">";
        }
        return got;
    }

    VSSI_Session* session_ = nullptr;
    std::vector<VSSI_SecureTunnel*> open_;
};

// Makes bytes that differ from their neighbours: 7, 138, 13, 144 and so on, repeating after 256. A
// lost, doubled or swapped byte then breaks the comparison.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

TEST_F(VssiTunnelTest, DirectTunnelAuthenticatesUnderTheDefaultTripleAndEchoesLargeData) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    VSSI_SecureTunnel* t = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", device.Port(), VSSI_ROUTE_DIRECT, &t), 0);
    ASSERT_NE(t, nullptr);
    VSSI_TunnelInfo info;
    ASSERT_EQ(VSSI_SecureTunnelGetInfo(t, &info), 0);
    EXPECT_EQ(info.signMode, 2);
    EXPECT_EQ(info.signType, 1);
    EXPECT_EQ(info.encType, 1);
    // Route 1 always sends the short AUTHENTICATE naming the destination (8 bytes, one
    // cipher block on the wire).
    const std::vector<uint8_t> auth = device.LastAuthBody();
    // Eight bytes fill half a cipher block, and the fake keeps the padded body, hence 16.
    ASSERT_EQ(auth.size(), 16u);
    EXPECT_EQ(fake::Be64(auth.data()), kPeerDevice);
    // More than the flow limit and more than one message's worth, through the windows.
    const std::string data = Pattern(3 * 1024 * 1024 + 123);
    EXPECT_EQ(Echo(t, data), data);
    EXPECT_EQ(device.BadSignatures(), 0);
}

TEST_F(VssiTunnelTest, InternalRouteToAPrivateAddressStillRequestsSigningAndEncryption) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    VSSI_SecureTunnel* t = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", device.Port(), VSSI_ROUTE_DIRECT_INTERNAL, &t), 0);
    // The long form: 19 bytes, two cipher blocks on the wire.
    const std::vector<uint8_t> auth = device.LastAuthBody();
    // Eight bytes of destination, two 4-byte fields and the three triple bytes make 19, padded to
    // 32. The triple therefore starts at offset 16.
    ASSERT_EQ(auth.size(), 32u);
    EXPECT_EQ(fake::Be64(auth.data()), kPeerDevice);
    EXPECT_EQ(fake::Be32(auth.data() + 8), 1u);
    EXPECT_EQ(fake::Be32(auth.data() + 12), 0u);
    EXPECT_EQ(auth[16], 2);
    EXPECT_EQ(auth[17], 1);
    EXPECT_EQ(auth[18], 1);
    EXPECT_EQ(Echo(t, "hello"), "hello");
}

TEST_F(VssiTunnelTest, ThePeersChoiceOfTripleGovernsTheDataMessages) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    // The client asks for signing and encryption as usual, and the peer answers with neither.
    device.SetChosenTriple({0, 0, 0});
    VSSI_SecureTunnel* t = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", device.Port(), VSSI_ROUTE_DIRECT_INTERNAL, &t), 0);
    VSSI_TunnelInfo info;
    ASSERT_EQ(VSSI_SecureTunnelGetInfo(t, &info), 0);
    // None of the three is negative, so a sum of zero means that each is zero.
    EXPECT_EQ(info.signMode + info.signType + info.encType, 0);
    // 70000 bytes exceed the 65536-byte buffer in ReadN, so the reply takes more than one receive.
    EXPECT_EQ(Echo(t, Pattern(70000)), Pattern(70000));
}

TEST_F(VssiTunnelTest, ACorruptedSignatureClosesTheTunnelAndBufferedDataIsStillRead) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    VSSI_SecureTunnel* t = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", device.Port(), VSSI_ROUTE_DIRECT, &t), 0);
    // A good exchange first shows that the tunnel worked before the bad reply.
    EXPECT_EQ(Echo(t, "first"), "first");
    device.CorruptNextReply();
    // The send succeeds in full because it just queues the data; the failure appears when the
    // reply is checked.
    ASSERT_EQ(VSSI_SecureTunnelSend(t, "second", 6), 6);
    // The close may come before or during the read: either way no byte of the bad reply.
    const std::string got = ReadN(t, 6);
    // Which text appears depends on timing: the tunnel may already be closed at the receive, or
    // close during the wait. Nothing may stand before the tag, since that would be data from the
    // rejected reply.
    EXPECT_TRUE(got == "<wait -16110>" || got == "<receive -16110>") << got;
    // The error persists: once closed, the tunnel refuses later receives and sends with the same
    // code.
    EXPECT_EQ(VSSI_SecureTunnelReceive(t, std::vector<char>(8).data(), 8), VSSI_ERR_COMM);
    EXPECT_EQ(VSSI_SecureTunnelSend(t, "x", 1), VSSI_ERR_COMM);
    // The socket goes too, not just the tunnel's state, and the device sees its connection end.
    EXPECT_TRUE(device.Signal().WaitUntil([&] { return device.OpenConnections() == 0; }, std::chrono::seconds(5)));
}

TEST_F(VssiTunnelTest, ResetIsAnsweredAndTheStreamGoesOn) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    VSSI_SecureTunnel* t = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", device.Port(), VSSI_ROUTE_DIRECT, &t), 0);
    Waiter w;
    VSSI_SecureTunnelReset(t, &w, Waiter::Done);
    // The callback reports the finished reset, so the device must have counted it by the time Wait
    // returns.
    EXPECT_EQ(w.Wait(), 0);
    EXPECT_EQ(device.Resets(), 1);
    EXPECT_EQ(Echo(t, "after reset"), "after reset");
}

TEST_F(VssiTunnelTest, ARefusedAuthenticateFailsTheConnectWithItsStatus) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    device.SetAuthStatus(-16103);
    VSSI_SecureTunnel* t = nullptr;
    // The peer's status reaches the caller unchanged, and no tunnel is handed out.
    EXPECT_EQ(Connect("127.0.0.1", device.Port(), VSSI_ROUTE_DIRECT, &t), -16103);
    EXPECT_EQ(t, nullptr);
}

TEST_F(VssiTunnelTest, ProxyRouteRelaysThroughTheProxyUnderTheDefaultTriple) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    // The last argument is the peer-to-peer port the proxy announces; 0 means that it offers none.
    fake::FakeVssProxy proxy(kVssiTunnelHandle, kVssiTunnelSecret, device.Port(), 0);
    VSSI_SecureTunnel* t = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", proxy.Port(), VSSI_ROUTE_PROXY, &t), 0);
    EXPECT_EQ(proxy.Requests(), 1);
    EXPECT_EQ(proxy.LastDestination(), kPeerDevice);
    // Tunnels ask the proxy for connection type 3, where the storage-cluster connections use 0.
    EXPECT_EQ(proxy.LastConnectionType(), 3);
    // This route does not try peer-to-peer, so the request names no local port.
    EXPECT_EQ(proxy.LastLocalPort(), 0);
    EXPECT_EQ(Echo(t, Pattern(200000)), Pattern(200000));
    // The proxied connection carries data without an AUTHENTICATE to the device.
    EXPECT_EQ(device.Authentications(), 0);
}

TEST_F(VssiTunnelTest, ProxyThenPeerToPeerPunchSwapsSocketsAndKeepsDataFlowing) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    // The proxy relays to the device and also announces the device's port for peer-to-peer, so
    // both paths end at the same fake.
    fake::FakeVssProxy proxy(kVssiTunnelHandle, kVssiTunnelSecret, device.Port(), device.Port());
    VSSI_SecureTunnel* t = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", proxy.Port(), VSSI_ROUTE_PROXY_P2P, &t), 0);
    // For a punch the client has to tell the proxy which local port it uses.
    EXPECT_NE(proxy.LastLocalPort(), 0);
    VSSI_TunnelInfo info;
    ASSERT_EQ(VSSI_SecureTunnelGetInfo(t, &info), 0);
    EXPECT_EQ(info.p2pResult, 1);
    EXPECT_EQ(device.Authentications(), 1);  // AUTHENTICATE on the punched socket
    // The proxied connection went away with the swap.
    EXPECT_TRUE(proxy.Signal().WaitUntil([&] { return proxy.OpenRelays() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(Echo(t, Pattern(300000)), Pattern(300000));
}

TEST_F(VssiTunnelTest, ProxyWithoutPeerToPeerPortStaysOnTheProxiedSocket) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    fake::FakeVssProxy proxy(kVssiTunnelHandle, kVssiTunnelSecret, device.Port(), 0);
    VSSI_SecureTunnel* t = nullptr;
    // The same route as in the punch test, but with no port to punch to: the connect still
    // succeeds, and p2pResult stays 0.
    ASSERT_EQ(Connect("127.0.0.1", proxy.Port(), VSSI_ROUTE_PROXY_P2P, &t), 0);
    VSSI_TunnelInfo info;
    ASSERT_EQ(VSSI_SecureTunnelGetInfo(t, &info), 0);
    EXPECT_EQ(info.p2pResult, 0);
    EXPECT_EQ(Echo(t, "via proxy"), "via proxy");
}

TEST_F(VssiTunnelTest, ProxyErrorReplyEndsTheConnectWithItsStatus) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    fake::FakeVssProxy proxy(kVssiTunnelHandle, kVssiTunnelSecret, device.Port(), 0);
    proxy.SetErrorStatus(-16110);
    VSSI_SecureTunnel* t = nullptr;
    // The proxy's status is passed on as it is, not turned into a general communication error.
    EXPECT_EQ(Connect("127.0.0.1", proxy.Port(), VSSI_ROUTE_PROXY, &t), -16110);
    EXPECT_EQ(VSSI_EndSession(session_), 0);  // no attempt left in progress
    // The fixture's one registration is now used up, so the pointer must not be used again.
    session_ = nullptr;
}

TEST_F(VssiTunnelTest, DirectConnectToAClosedPortFails) {
    const int fd = fake::BindLoopback(SOCK_STREAM, "closed");
    const uint16_t port = fake::LocalPort(fd);
    close(fd);
    VSSI_SecureTunnel* t = nullptr;
    EXPECT_EQ(Connect("127.0.0.1", port, VSSI_ROUTE_DIRECT, &t), VSSI_ERR_COMM);
    // The port is still closed, so getting the parameter error instead of VSSI_ERR_COMM shows that
    // an unknown route is refused before the connect result counts.
    EXPECT_EQ(Connect("127.0.0.1", port, 9, &t), VSSI_ERR_PARAM);
}

TEST_F(VssiTunnelTest, SessionsCountRegistrations) {
    // The same handle and secret return the existing session and add one registration. With the
    // one from SetUp that makes two, so two ends succeed and the third finds no session.
    VSSI_Session* again = VSSI_RegisterSession(kVssiTunnelHandle, kVssiTunnelSecret.data());
    EXPECT_EQ(again, session_);
    EXPECT_EQ(VSSI_EndSession(session_), 0);
    EXPECT_EQ(VSSI_EndSession(session_), 0);
    EXPECT_EQ(VSSI_EndSession(session_), VSSI_ERR_NO_SESSION);
    // The address of a plain int stands for a pointer that was never registered. It has to be
    // compared with the known sessions before anything is read through it.
    int notASession = 0;
    EXPECT_EQ(VSSI_EndSession(reinterpret_cast<VSSI_Session*>(&notASession)), VSSI_ERR_NO_SESSION);
}

TEST_F(VssiTunnelTest, NoSocketsAndNoDeadlinesMeansWaitForever) {
    // The session from SetUp has no tunnel, so it adds neither a socket nor a deadline.
    EXPECT_EQ(VSSI_HandleSocketsTimeout(), VPLTIME_INVALID);
}

TEST_F(VssiTunnelTest, SendAndReceiveRefuseEmptyBuffers) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    VSSI_SecureTunnel* t = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", device.Port(), VSSI_ROUTE_DIRECT, &t), 0);
    char c;
    EXPECT_EQ(VSSI_SecureTunnelSend(t, &c, 0), VSSI_ERR_PARAM);
    EXPECT_EQ(VSSI_SecureTunnelReceive(t, &c, 0), VSSI_ERR_PARAM);
    // With a valid length and nothing received, the answer is to try again, which differs from the
    // refusal of a zero length.
    EXPECT_EQ(VSSI_SecureTunnelReceive(t, &c, 1), VSSI_ERR_AGAIN);
}

// Locks the tunnel socket's kernel send buffer at a size far below the send queue's
// limit. Left to autotuning it grows to megabytes while the peer reads nothing, and on a
// loaded machine it can still grow after the queue looked full for a while (as the
// acknowledgements come in), taking in everything the test meant to leave queued.
void BoundSendBuffer(VSSI_SecureTunnel* t) {
    // An ASSERT that fails here leaves just this helper, so callers check HasFatalFailure before
    // they go on.
    VSSI_TunnelInfo info;
    ASSERT_EQ(VSSI_SecureTunnelGetInfo(t, &info), 0);
    // Linux doubles the value it is given, which still leaves the kernel buffer far below the 1
    // MiB the send queue is expected to hold.
    const int bytes = 64 * 1024;
    ASSERT_EQ(VPLSocket_SetSockOpt(info.socket, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_SNDBUF, &bytes, sizeof bytes),
              VPL_OK);
}

// Sends 64 KiB pieces until the send queue stays full (the peer reads nothing, so the
// network thread can no longer move queued bytes into the socket); the bytes queued.
uint64_t FillSendQueue(VSSI_SecureTunnel* t) {
    // A return of 0 stands for failure, either an unexpected send error or a queue that never
    // stayed full before the deadline.
    const std::string piece = Pattern(65536);
    uint64_t queued = 0;
    int quiet = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Three refusals in a row, 20 ms apart, count as full. An accepted piece starts the count
    // again, because the network thread has just made room.
    while (quiet < 3 && std::chrono::steady_clock::now() < deadline) {
        const int n = VSSI_SecureTunnelSend(t, piece.data(), piece.size());
        if (n > 0) {
            // A send may accept part of a piece, so the accepted count is added and not the piece
            // size.
            queued += static_cast<uint64_t>(n);
            quiet = 0;
            continue;
        }
        if (n != VSSI_ERR_AGAIN) return 0;
        ++quiet;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return quiet >= 3 ? queued : 0;
}

// Fills the send queue until a send waiter stays waiting: a late network thread may still
// move queued bytes into the socket's (bounded) buffers, so a waiter that fires then must
// find room, and the queue is filled again. On return the queue is full and `*pending`
// belongs to the last waiter (kept in `waiters`).
void FillUntilAWaiterWaits(VSSI_SecureTunnel* t, uint64_t* sent, std::deque<Waiter>* waiters,
                           std::future<int>* pending) {
    *sent = FillSendQueue(t);
    // This also catches the 0 that FillSendQueue returns on failure.
    ASSERT_GE(*sent, 1024u * 1024u);
    for (int attempt = 0;; ++attempt) {
        // Limits the retries, so a queue that keeps draining fails the test instead of looping
        // forever.
        ASSERT_LT(attempt, 20) << "the send queue never stayed full";
        // The callback keeps the waiter's address. A deque leaves its elements in place when it
        // grows at the end, while a vector could move them.
        waiters->emplace_back();
        VSSI_SecureTunnelWaitToSend(t, &waiters->back(), Waiter::Done);
        *pending = waiters->back().promise.get_future();
        // Still waiting after 50 ms is the wanted state, and the caller takes over this future.
        if (pending->wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) return;
        ASSERT_EQ(pending->get(), 0);
        // The one byte both checks that the wake-up was justified and becomes part of the stream,
        // hence the 1 added to the total.
        ASSERT_EQ(VSSI_SecureTunnelSend(t, "r", 1), 1) << "a waiter woke without room in the queue";
        *sent += 1 + FillSendQueue(t);
    }
}

TEST_F(VssiTunnelTest, AFullSendQueueMakesTheSenderWaitUntilItDrains) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    VSSI_SecureTunnel* t = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", device.Port(), VSSI_ROUTE_DIRECT, &t), 0);
    BoundSendBuffer(t);
    if (HasFatalFailure()) return;
    // Echo is off because the test reads nothing back. Pausing comes after the connect, since
    // authentication needs a device that reads.
    device.SetEcho(false);
    device.SetPaused(true);
    uint64_t sent = 0;
    std::deque<Waiter> waiters;
    std::future<int> f;
    FillUntilAWaiterWaits(t, &sent, &waiters, &f);
    if (HasFatalFailure()) return;
    // The device reads again, the socket drains, queued data moves on and the waiter finds room.
    device.SetPaused(false);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    // The count must match exactly: every byte a send accepted arrives, none lost and none
    // doubled.
    EXPECT_TRUE(device.Signal().WaitUntil([&] { return device.DataBytes() == sent; }, std::chrono::seconds(10)));
    EXPECT_EQ(device.BadSignatures(), 0);
}

TEST_F(VssiTunnelTest, AResetBehindAStalledPeerDropsQueuedDataAndKeepsTheWireWellFormed) {
    fake::FakeVssDevice device(kVssiTunnelHandle, kVssiTunnelSecret, kPeerDevice);
    VSSI_SecureTunnel* t = nullptr;
    ASSERT_EQ(Connect("127.0.0.1", device.Port(), VSSI_ROUTE_DIRECT, &t), 0);
    BoundSendBuffer(t);
    if (HasFatalFailure()) return;
    device.SetEcho(false);
    device.SetPaused(true);
    uint64_t sent = 0;
    std::deque<Waiter> waiters;
    std::future<int> full;
    FillUntilAWaiterWaits(t, &sent, &waiters, &full);
    if (HasFatalFailure()) return;
    Waiter reset;
    // The reset is requested while the queue is full and the device reads nothing, so it cannot
    // complete until the pause ends.
    VSSI_SecureTunnelReset(t, &reset, Waiter::Done);
    EXPECT_EQ(VSSI_SecureTunnelSend(t, "x", 1), VSSI_ERR_AGAIN);  // no data while resetting
    device.SetPaused(false);
    EXPECT_EQ(reset.Wait(), 0);
    EXPECT_EQ(device.Resets(), 1);
    // Total bytes alone would not show a broken stream. A message already partly written has to be
    // finished, or the device would read the reset as the rest of its body; the signature count
    // below covers that.
    EXPECT_LT(device.DataBytes(), sent);  // the queued messages behind the head were dropped
    EXPECT_EQ(device.BadSignatures(), 0);
    // Echo stays off until the reset is done, so the reply holds nothing but the new text.
    device.SetEcho(true);
    EXPECT_EQ(Echo(t, "after the reset"), "after the reset");
    // The send waiter is called before it goes out of scope.
    EXPECT_EQ(full.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
