// The shared parts of the local HTTP service tests: the tunnel table that reaches a
// scripted tunnel peer, the storage client's view of the daemon, an HTTP/1.1 client
// written from the wire format, and the fixture that runs the service for a signed-in
// user over real sockets on 127.0.0.1.
#ifndef ZQE_HTTP_TEST_FIXTURE_H
#define ZQE_HTTP_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "HttpService.hpp"
#include "HttpSvc_Ccd_Dispatcher.hpp"
#include "HttpSvc_Ccd_Server.hpp"
#include "HttpSvc_Relays.hpp"
#include "HttpSvc_Ts.hpp"
#include "cache.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"
#include "fake_scripted_tunnel_peer.h"
#include "https_server.h"
#include "test_ca.h"
#include "ts2_error.h"
#include "vcs_daemon.h"
#include "virtual_device.hpp"
#include "vplex_http2.h"

#include <mutex>
#include <optional>

namespace httptest {



inline constexpr uint64_t kUser = 0x42;
inline constexpr uint64_t kThisDevice = 12345;  // the deviceId file below
inline constexpr char kTicketB64[] = "++//++//++//++//++//++//++//";  // 21 bytes fb ef ff ...
inline constexpr char kTicketUrlSafe[] = "--__--__--__--__--__--__--__";

// ---------------------------------------------------------------------------------------
// The tunnel as the relay sees it: every entry reaches the scripted peer.

inline fake::ScriptedTunnelPeer* g_peer = nullptr;
inline std::atomic<int> g_tsInits{0};
inline std::atomic<int> g_tsShutdowns{0};

inline int tsInit(uint64_t, uint64_t, uint32_t, HttpSvc::TsRouteInfoCallback, VPLTime_t, VPLTime_t, VPLTime_t, int32_t,
           Ts2::LocalInfo*, std::string&) {
    ++g_tsInits;
    return 0;
}
inline void tsShutdown() {
    ++g_tsShutdowns;
    if (g_peer) g_peer->Shutdown();
}
inline void tsNoop() {}
inline void tsEnable(int32_t) {}
inline int tsExtInit(std::string&) { return 0; }
inline int tsOpen(const HttpSvc::TsOpenParms& p, HttpSvc::TsHandle& h, std::string&) {
    return g_peer->Open(p.deviceId, p.serviceName, h);
}
inline int tsRead(HttpSvc::TsHandle h, char* buf, size_t& len, std::string&) { return g_peer->Read(h, buf, len); }
inline int tsWrite(HttpSvc::TsHandle h, const char* buf, size_t len, std::string&) { return g_peer->Write(h, buf, len); }
inline int tsClose(HttpSvc::TsHandle h, std::string&) { return g_peer->Close(h); }
inline void tsRemove(uint64_t) {}
inline void tsUpdate(uint64_t, uint64_t) {}
inline void tsRefresh(uint64_t, bool) {}
inline const HttpSvc::TsOps kPeerOps = {tsEnable, tsInit, tsShutdown, tsExtInit, tsNoop, tsOpen,
                                 tsRead,   tsWrite, tsClose,   tsRemove,  tsUpdate, tsRefresh};

// The storage client's view of the daemon: the user's datasets.
class FakeVcsServices : public VcsDaemonServices {
public:
    int getSession(uint64_t, uint64_t& handle, std::string& ticket) override {
        handle = 77;
        ticket = "t";
        return 0;
    }
    int listOwnedDatasets(uint64_t userId, ccd::ListOwnedDatasetsOutput& out, bool) override {
        if (userId != kUser) return CCD_ERROR_NOT_SIGNED_IN;
        out = datasets;
        return 0;
    }
    int getDeviceId(uint64_t& id) override {
        id = kThisDevice;
        return 0;
    }
    bool debugVcsHttp() override { return false; }
    ccd::ListOwnedDatasetsOutput datasets;
};

// ---------------------------------------------------------------------------------------
// A client that speaks HTTP/1.1 from its own small code.

struct Reply {
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;       // de-chunked when chunked
    std::string rawBody;    // as on the wire
    std::optional<std::string> Header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return std::nullopt;
    }
};

class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    void Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // One response; false when the connection ended (or timed out) first. Without a
    // Content-Length or chunking, a body-carrying status reads to the close.
    bool Read(Reply& r, bool headRequest = false) {
        r = Reply();
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        std::string head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        r.statusLine = head.substr(0, lineEnd);
        r.status = std::atoi(r.statusLine.c_str() + 9);
        for (size_t pos = lineEnd + 2; pos < head.size();) {
            size_t e = head.find("\r\n", pos);
            std::string line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
            pos = e + 2;
        }
        if (headRequest || r.status == 204 || r.status == 304 || r.status / 100 == 1) return true;
        if (auto cl = r.Header("Content-Length")) {
            size_t n = std::strtoull(cl->c_str(), nullptr, 10);
            while (buf_.size() < n)
                if (!fill()) return false;
            r.body = r.rawBody = buf_.substr(0, n);
            buf_.erase(0, n);
            return true;
        }
        if (auto te = r.Header("Transfer-Encoding"); te && *te == "chunked") {
            for (;;) {
                size_t e;
                while ((e = buf_.find("\r\n")) == std::string::npos)
                    if (!fill()) return false;
                size_t n = std::strtoull(buf_.c_str(), nullptr, 16);
                while (buf_.size() < e + 2 + n + 2)
                    if (!fill()) return false;
                r.rawBody += buf_.substr(0, e + 2 + n + 2);
                r.body += buf_.substr(e + 2, n);
                buf_.erase(0, e + 2 + n + 2);
                if (n == 0) return true;
            }
        }
        while (fill()) {
        }
        r.body = r.rawBody = buf_;
        buf_.clear();
        return eof_;
    }
    // True when the server closed the connection (after any unread bytes).
    bool AtEof() {
        while (fill()) {
        }
        return eof_ && buf_.empty();
    }

private:
    bool fill() {
        char tmp[65536];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = n == 0;
            return false;
        }
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

inline std::string SessionHeaders(const std::string& ticket = kTicketB64, const std::string& handle = "77",
                           const std::string& user = "66") {
    return "x-qx-userId: " + user + "\r\nx-qx-sessionHandle: " + handle + "\r\nx-qx-serviceTicket: " + ticket + "\r\n";
}

inline std::string Get(const std::string& path, const std::string& extra = SessionHeaders()) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// ---------------------------------------------------------------------------------------

class HttpServiceTest : public ccdtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ccdtest::WriteBytes(root() + "/device/deviceId", std::string("\0\0\0\0\0\0\x30\x39", 8));
        ccdtest::WriteBytes(root() + "/device/dev_cred_clear", "clear");
        ccdtest::WriteBytes(root() + "/device/dev_cred_secret", "secret");
        ASSERT_GE(VirtualDevice_LoadCredentials(), 0);
        ccd::CachedUserDetails details = ccdtest::SignedInDetails();
        details.mutable_session()->set_vs_ticket(std::string("\xfb\xef\xff\xfb\xef\xff\xfb\xef\xff\xfb\xef\xff"
                                                             "\xfb\xef\xff\xfb\xef\xff\xfb\xef\xff",
                                                             21));
        ccd::CachedStorageNode* node = details.add_cached_storage_nodes();
        node->set_device_id(0xab);
        node->mutable_addr()->set_internal_direct_address("10.0.0.2");
        node->mutable_addr()->set_direct_address("198.51.100.7");
        node->mutable_addr()->set_direct_secure_port(443);
        node->mutable_addr()->set_proxy_address("proxy.example");
        node->mutable_addr()->set_proxy_port(16960);
        vplex::vsDirectory::UserStorage* storage = details.add_cached_user_storage();
        storage->set_storageclusterid(0xab);
        storage->set_accesshandle(991);
        storage->set_devspecaccessticket("secret-ticket");
        AddDetails(details);
        ccdtest::WriteBytes(userDir(kUser) + "/userdata.bin",
                            ccdtest::UserDataBytes(1, ccdtest::Summary(kUser, "fay"), details));
        ccd::CCDMainState main;
        main.set_logged_in_user(kUser);
        ccdtest::WriteBytes(root() + "/cache/main.bin", ccdtest::Varint(1) + main.SerializePartialAsString());
        ASSERT_EQ(Cache_Init(), 0);
        // The user's activation started the user's own service; the tests run their own
        // instead, and two services of one user would share its upload queue.
        HttpService* own = nullptr;
        {
            CacheAutoLock lock;
            ASSERT_EQ(lock.LockForRead(), 0);
            CachePlayer* player = cache_getUserByUserId(kUser);
            ASSERT_NE(player, nullptr);
            own = &player->streamService();
        }
        own->Stop(false);

        // A tunnel read waits this long before it times out; after the request is sent a
        // time-out ends the relay, so the peer script must answer within it even on a
        // loaded machine.
        peer_ = std::make_unique<fake::ScriptedTunnelPeer>(std::chrono::milliseconds(2000));
        g_peer = peer_.get();
        HttpSvc::Ts_SetOps(&kPeerOps);
        VCS_SetDaemonServices(&vcs_);
        service_.Configure(kUser, kThisDevice, "127.0.0.1", 0, nullptr);
        ASSERT_EQ(service_.Start(), 0);
        port_ = service_.GetPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        service_.Stop(true);
        HttpSvc::Ts_SetOps(nullptr);
        VCS_SetDaemonServices(nullptr);
        HttpSvc::Ccd::SetCatalogQuery(nullptr);
        peer_.reset();
        g_peer = nullptr;
        Cache_Quit();
        CoreTest::TearDown();
    }

    // What a derived fixture adds to the signed-in user's cached record.
    virtual void AddDetails(ccd::CachedUserDetails&) {}

    // Runs the service again on every local address with these limits.
    void Restart(const HttpServiceLimits& limits) {
        service_.Stop(false);
        service_.Configure(kUser, kThisDevice, "0.0.0.0", 0, nullptr);
        service_.SetLimits(limits);
        ASSERT_EQ(service_.Start(), 0);
        port_ = service_.GetPort();
        ASSERT_NE(port_, 0);
    }

    // A peer daemon that answers each request with `reply` pieces, then ends the tunnel
    // when `end` is set.
    void PeerAnswers(std::vector<std::string> pieces, bool end = false) {
        peer_->SetScript([pieces, end, this](fake::ScriptedTunnelPeer::Conn& c) {
            std::string head, body;
            if (!c.ReadRequest(head, body)) return;
            {
                std::lock_guard<std::mutex> lock(seenMutex_);
                seenHeads_.push_back(head);
                seenBodies_.push_back(body);
                writeSizes_ = c.ClientWriteSizes();
            }
            for (const auto& p : pieces) c.Write(p);
            if (end) c.End();
        });
    }
    std::vector<std::string> SeenHeads() {
        std::lock_guard<std::mutex> lock(seenMutex_);
        return seenHeads_;
    }

    HttpService service_;
    uint16_t port_ = 0;
    std::unique_ptr<fake::ScriptedTunnelPeer> peer_;
    FakeVcsServices vcs_;
    std::mutex seenMutex_;
    std::vector<std::string> seenHeads_;
    std::vector<std::string> seenBodies_;
    std::vector<size_t> writeSizes_;
};

}  // namespace httptest

#endif
