// A fake relay server for tests of the relay client. It listens on an ephemeral port of
// 127.0.0.1 and speaks the relay wire format from its own small codec here (frame,
// SHA-1 digest over the 20-byte secret of an account's session key, sequence ids and
// connection tags), never through the client's packet code.
//
// Per TCP connection it sends a challenge naming the client's address and port as it
// sees them, and takes the relay login: the login's blob picks one of the accounts, whose
// key must sign it, and the echoed challenge must match. It answers the login as the
// options say (accept, refuse with Reject_pxd_credentials, or a response with another
// result), optionally preceded by a configuration packet. A Start_connection_attempt is
// answered and turned into the notification service's incoming-request message for the
// target (collected for the test to hand to the listening client). A
// Start_proxy_connection naming a pending request joins the two connections, which from
// then on are piped byte for byte.
//
// Thread safety: every member function may be called from any thread. One server thread
// does all socket work. The destructor stops and joins it and closes every socket.
#ifndef ZQE_TESTING_FAKE_RELAY_SERVER_H
#define ZQE_TESTING_FAKE_RELAY_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_peer_util.h"

namespace fake {

// Packet types the fake knows by number.
namespace relay_wire {
constexpr uint16_t kResponse = 9;  // the notification family's answer: 64-bit result
constexpr uint16_t kRejectPxdCredentials = 200;
constexpr uint16_t kPxdLogin = 201;
constexpr uint16_t kStartConnectionAttempt = 205;
constexpr uint16_t kStartProxyConnection = 206;
constexpr uint16_t kPxdChallenge = 208;
constexpr uint16_t kPxdResponse = 209;
constexpr uint16_t kRejectCcdCredentials = 212;
constexpr uint16_t kSetPxdConfiguration = 226;
constexpr uint64_t kSuccessful = 5;
constexpr uint64_t kOpFailed = 6;
}  // namespace relay_wire

// A device the relay knows: the relay login blob it presents, the relay session key
// that signs its packets, and who it is.
struct RelayAccount {
    std::string blob;
    std::string key;
    uint64_t userId = 0;
    uint64_t deviceId = 0;
    std::string instanceId;
};

// A connection attempt as the fake received it.
struct RelayAttempt {
    uint64_t requestId = 0;
    uint64_t targetUser = 0;
    uint64_t targetDevice = 0;
    std::string targetInstance;
    std::string serverName;
    // The notification service's incoming-request message for the target (kind 1).
    std::vector<uint8_t> message;
};

struct RelayServerOptions {
    std::vector<RelayAccount> accounts;
    // The name the fake gives itself in challenges and in incoming-request messages (the
    // host the target's client connects to).
    std::string serverName = "127.0.0.1";
    bool rejectLogins = false;                       // answer logins with Reject_pxd_credentials
    uint16_t loginAnswerType = relay_wire::kPxdResponse;  // or kResponse
    uint64_t loginResult = relay_wire::kSuccessful;
    bool answerAttempts = true;  // false: a connection attempt stays unanswered
    // When set, every accepted login gets a Set_pxd_configuration with these values (its
    // count is their number, sent as is) just ahead of the login's answer, so a client
    // that has the answer has taken the configuration.
    std::vector<uint32_t> configuration{};
    // When set, the pipe of a joined pair is read as packets (for tests that end at the
    // device login through it) and every Reject_ccd_credentials it carries goes on with
    // its connection tag set to 0, as some peers send it.
    bool untagPipedRejections = false;
    // When set, a joined pair is answered as joined but nothing goes through its pipe (a
    // relay that stalls): each side then waits for the other's device login.
    bool holdPipes = false;
    // The port to listen on; 0 (the default) takes an ephemeral one.
    uint16_t port = 0;

    // Consulted for a login blob that no entry of `accounts` has (the loopback cloud's
    // accounts are the session keys it issued); runs on the server thread.
    std::function<std::optional<RelayAccount>(const std::string& blob)> lookupAccount{};
    // Told of every connection attempt, on the server thread, after it was recorded
    // (the loopback cloud hands its message to the target's notification connection).
    std::function<void(const RelayAttempt&)> onAttempt{};
};


class RelayServer {
public:
    explicit RelayServer(RelayServerOptions options);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    uint16_t Port() const { return port_; }

    void SetRejectLogins(bool reject);
    void SetLoginAnswer(uint16_t type, uint64_t result);

    int Connections() const;
    int LoginsAccepted() const;    // good logins answered with the success result
    int LoginsRejected() const;    // answered with Reject_pxd_credentials
    int LoginsFailed() const;      // good logins answered with another result
    int BadPackets() const;        // wrong digest, sequence, tag or frame
    int Joins() const;
    // The client ports the challenges reported, in order of connection.
    std::vector<uint16_t> ReportedPorts() const;
    std::vector<RelayAttempt> Attempts() const;

    // Waits until `predicate` is true, re-checking at every change of the fake's state;
    // false when `timeout` passed first. The predicate may call the getters above.
    bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

private:
    struct Conn;
    void Run();
    void Accept();
    void ReadConn(Conn& c);
    void HandlePacket(Conn& c, const std::vector<uint8_t>& p);
    void Send(Conn& c, uint16_t type, uint64_t opId, const std::vector<uint8_t>& payload, bool sign);
    void Flush(Conn& c);
    void Join(Conn& a, Conn& b);
    void Pipe(Conn& from, const uint8_t* data, size_t n);
    void Close(int id);

    RelayServerOptions options_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    ServerLoop loop_;
    StateSignal signal_;

    // Server thread only.
    std::map<int, std::unique_ptr<Conn>> conns_;
    int nextId_ = 1;
    struct Pending {
        int requester = 0;        // connection
        uint64_t targetUser = 0;  // who may join it
        uint64_t targetDevice = 0;
    };
    std::map<uint64_t, Pending> pending_;  // by request id

    mutable std::mutex mu_;
    int connections_ = 0;
    int accepted_ = 0;
    int rejected_ = 0;
    int failed_ = 0;
    int bad_ = 0;
    int joins_ = 0;
    std::vector<uint16_t> ports_;
    std::vector<RelayAttempt> attempts_;
};

}  // namespace fake

#endif
