// A fake notification server for tests of the notification-service client. It listens
// on ephemeral ports of 127.0.0.1 (TCP for the signed packet connection, UDP for timed
// pings) and speaks the wire format from its own small codec here (frame, SHA-1 digest
// over the shared session key, sequence ids), never through the client's encoders.
//
// Per TCP connection it sends a challenge (format 2, three parameters, 16 random bytes),
// checks the login that comes back (digest with the shared key, echoed connection id and
// challenge, the expected login blob) and answers with device parameters (format 2, 24 or
// 25 values, three strings) or with Reject_credentials. Timed pings over TCP and UDP are
// answered by echoing their values (on demand). Every packet received is recorded with
// its decoded fields, so tests check what the client put on the wire.
//
// Thread safety: every member function may be called from any thread. One server thread
// does all socket work; pushes are handed to it and run in order. The destructor stops
// and joins it and closes every socket.
#ifndef ZQE_TESTING_FAKE_ANS_SERVER_H
#define ZQE_TESTING_FAKE_ANS_SERVER_H

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_peer_util.h"

namespace fake {

// Packet types the fake knows by number.
namespace ans_wire {
constexpr uint16_t kStateList = 1;
constexpr uint16_t kUnicast = 6;
constexpr uint16_t kResponse = 9;
constexpr uint16_t kTimedPing = 12;
constexpr uint16_t kLoginBlob = 26;
constexpr uint16_t kChallenge = 27;
constexpr uint16_t kSubscriptions = 33;
constexpr uint16_t kRequestWakeup = 34;
constexpr uint16_t kDeviceParams = 37;
constexpr uint16_t kDeviceUpdate = 43;
constexpr uint16_t kRejectCredentials = 57;
constexpr uint16_t kParamVersion = 63;
constexpr uint16_t kDeviceShutdown = 67;
}  // namespace ans_wire

// The device parameters handed out after a good login (indexes of the format-2 packet).
struct AnsDeviceParams {
    uint32_t printInterval = 120;   // 0
    uint32_t maxSubs = 0;           // 1
    uint32_t maxPacketSize = 8192;  // 2
    uint32_t maxQuery = 0;          // 3
    uint32_t partialTimeout = 20;   // 4
    uint32_t minDelay = 1;          // 5
    uint32_t maxDelay = 10;         // 6
    uint32_t baseInterval = 0;      // 7
    uint32_t retryInterval = 0;     // 8
    uint32_t retryCount = 0;        // 9
    uint32_t tcpKaTime = 0;         // 10
    uint32_t tcpKaInterval = 0;     // 11
    uint32_t tcpKaProbes = 0;       // 12
    uint64_t deviceId = 0x1122334455667788ull;  // 13, 14
    uint32_t pingBack = 0;          // 15
    uint32_t pingFactor = 1;        // 16
    uint64_t generation = 7;        // 17, 18
    // 19, 20: the server time, the fake's clock in milliseconds.
    std::optional<uint32_t> keepPort;  // 21; unset: the fake's own UDP port
    uint32_t jitter = 0;            // 22
    uint32_t externalPort = 40000;  // 23
    std::optional<uint32_t> enableTcpOnly = 0u;  // 24; unset: only 24 values are sent
    std::string pingPacket = "pong";
    std::string dnsName = "ans-fake.test";
    std::array<uint8_t, 4> externalAddress{{192, 0, 2, 7}};
};

// The codec pieces shared with the loopback cloud's notification server.
constexpr size_t kAnsHeaderSize = 30;
// A packet: header (check length, length, type, user id, async id, sequence id),
// payload and, when `sign`, the SHA-1 digest over `key` and everything before it.
std::vector<uint8_t> AnsFrame(const std::string& key, uint16_t type, uint64_t userId, uint64_t asyncId,
                              uint64_t sequence, const std::vector<uint8_t>& payload, bool sign);
// True when the signed packet `p` ends in the digest of `key` over the rest.
bool AnsSignatureOk(const std::string& key, const std::vector<uint8_t>& p);
// The payload of a device-parameter packet (format 2) for `p`, naming `udpPort` as the
// keep-alive port unless `p.keepPort` is set.
std::vector<uint8_t> AnsDeviceParamsPayload(const AnsDeviceParams& p, uint16_t udpPort);

struct AnsServerOptions {
    std::string sessionKey;  // the shared secret that signs every packet
    std::string loginBlob;   // the blob a good login carries
    bool listen = true;      // false: the port refuses connections until Listen()
    bool rejectLogin = false;
    bool answerUdp = true;
    bool answerTcpPings = true;
    AnsDeviceParams params;
};

// One packet as the fake received it.
struct AnsReceived {
    uint16_t type = 0;
    uint64_t userId = 0;
    uint64_t asyncId = 0;
    uint64_t sequence = 0;
    bool udp = false;
    int connection = 0;         // 1 for the first TCP connection, 2 for the next...
    bool signatureOk = false;
    bool sequenceOk = false;    // TCP: the id the client should have used next
    bool answered = false;      // timed pings: the fake echoed it
    std::vector<uint8_t> payload;  // the bytes between header and digest
    // Decoded: timed ping values (5), subscription ids, the wake-up target.
    std::vector<uint64_t> values;
    std::chrono::steady_clock::time_point when;
};

class AnsServer {
public:
    explicit AnsServer(AnsServerOptions options);
    ~AnsServer();
    AnsServer(const AnsServer&) = delete;
    AnsServer& operator=(const AnsServer&) = delete;

    uint16_t TcpPort() const { return tcpPort_; }
    uint16_t UdpPort() const { return udpPort_; }

    // Starts accepting connections (for a server made with listen = false); connects
    // made after the call succeed.
    void Listen();

    // Pushes to the current connection; nothing happens without one.
    void PushUnicast(uint64_t deviceId, uint64_t userId, const std::string& notice, uint64_t asyncId = 0);
    void PushRejectCredentials();
    // Any signed packet with the connection's next sequence id.
    void PushSigned(uint16_t type, const std::vector<uint8_t>& payload);
    // Closes the current connection.
    void DropConnection();

    void SetAnswerUdp(bool answer);
    void SetAnswerTcpPings(bool answer);
    void SetRejectLogin(bool reject);
    void SetParams(const AnsDeviceParams& params);

    std::vector<AnsReceived> Packets() const;
    std::vector<AnsReceived> PacketsOfType(uint16_t type, std::optional<bool> udp = std::nullopt) const;
    int Connections() const;      // accepted so far
    int LoginsAccepted() const;   // logins whose digest, connection id, challenge and blob were right
    int LoginsRefused() const;
    int UdpAnswers() const;       // timed pings answered over UDP
    int ConnectionsClosedByPeer() const;
    // The connection id of the current connection (0 without one).
    uint64_t ConnectionId() const;

    // Waits until `predicate` is true, re-checking at every change of the fake's state;
    // false when `timeout` passed first. The predicate may call the getters above.
    bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

private:
    void Run();
    void Accept();
    void ReadTcp();
    void ReadUdp();
    void HandleTcpPacket(const std::vector<uint8_t>& packet);
    void SendSigned(uint16_t type, uint64_t userId, uint64_t asyncId, const std::vector<uint8_t>& payload);
    void SendRaw(const std::vector<uint8_t>& bytes);
    void CloseConnection(bool byPeer);
    AnsReceived Decode(const std::vector<uint8_t>& packet, bool udp) const;

    AnsServerOptions options_;
    int listenFd_ = -1;
    int udpFd_ = -1;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
    ServerLoop loop_;
    StateSignal signal_;

    // Server thread only.
    int connFd_ = -1;
    std::vector<uint8_t> readBuffer_;
    uint64_t expectedClientSequence_ = 0;
    uint64_t serverSequence_ = 0;
    std::vector<uint8_t> challenge_;
    bool listening_ = false;

    mutable std::mutex mu_;
    std::vector<AnsReceived> packets_;
    int connections_ = 0;
    int loginsAccepted_ = 0;
    int loginsRefused_ = 0;
    int udpAnswers_ = 0;
    int closedByPeer_ = 0;
    uint64_t connectionId_ = 0;
};

}  // namespace fake

#endif
