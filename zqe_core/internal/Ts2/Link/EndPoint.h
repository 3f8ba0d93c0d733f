// One link of the segment-and-window transport: a connected TCP socket to one peer
// daemon. The end point negotiates the link's packet protection with the peer over LCP
// (the connecting side proposes and sends the keys encrypted under the link's session
// key; the accepting side answers), then runs one worker thread that reads everything
// the peer sends: tunnel packets go to the owner's handler, LCP messages are answered.
// It sends tunnel packets for any number of threads, keeps the link alive with LCP Echo
// messages, ends it after an idle limit or when the peer stops answering, and tells the
// peer when it shuts down.
//
// Security of the link: a negotiation that would leave the link with less protection
// than this side proposes ends the link (unless an older peer's modes are allowed);
// tunnel packets are neither sent nor handed on before the negotiation has finished;
// packets whose source device or instance is not the link's peer are dropped (a link
// this side dialled to instance 0 takes any instance of its device).
//
// Life cycle: construct, Start (once), Send from any thread, Stop (any time, idempotent),
// WaitStopped, delete. The owner calls Stop and WaitStopped before deleting.
//
// Thread safety: Send, Stop, IsValid and GetCreationTime may be called from any thread;
// the handlers run on the worker with no lock held.
#ifndef ZQE_TS2_ENDPOINT_H
#define ZQE_TS2_ENDPOINT_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ts2_link_helper.h"
#include "ts2_local_info.h"
#include "ts2_packet.h"
#include "vpl_socket.h"
#include "vpl_th.h"

namespace Ts2::Link {

// The outcome of applying a peer's NegotiateSession record.
struct Negotiated {
    uint8_t signMode = 0;
    uint8_t encMode = 0;
    std::string signKey;  // from the key block, when it was decrypted
    std::string encKey;
};

// Applies a peer's record to this side's own modes: each mode is the lower of the two;
// with `decryptKeys` (the accepting side) the link keys come from the key block,
// decrypted under the first 16 bytes of the session key. Nothing authenticates the
// modes of a record, so a peer may not lower this side's: a proposal below the own
// modes is refused, except, with `allowOldPeer`, the modes of an older peer on a direct
// link (headers signed, nothing encrypted). False when the record is not exactly 84
// bytes, its modes are refused, or the key block cannot be decrypted.
bool ApplyNegotiation(const std::string& record, uint8_t ownSign, uint8_t ownEnc, bool allowOldPeer,
                      bool decryptKeys, const std::string& sessionKey, Negotiated* out);

class EndPoint {
public:
    // Takes ownership of each received packet.
    typedef void (*RcvdPacketHandler)(Packet* packet, void* context);
    // Called once when the worker ends.
    typedef void (*ExitHandler)(EndPoint* endPoint, void* context);

    // Takes ownership of the socket and the session key (at least 16 bytes; the
    // connecting side encrypts the link keys with its first 16). `isResponder`: the
    // socket was accepted, this side waits for the peer's negotiation request.
    EndPoint(VPLSocket__t socket, uint64_t remoteUserId, uint64_t remoteDeviceId, uint32_t remoteInstanceId,
             std::unique_ptr<std::string> sessionKey, bool isResponder, RcvdPacketHandler rcvdPacketHandler,
             void* rcvdPacketHandlerContext, ExitHandler exitHandler, void* exitHandlerContext, RouteType routeType,
             LocalInfo* localInfo);
    ~EndPoint();
    EndPoint(const EndPoint&) = delete;
    EndPoint& operator=(const EndPoint&) = delete;

    // Starts the worker and waits until the negotiation has finished, a stop is
    // requested, the worker ends or the negotiation wait passes. 0 only when negotiated;
    // VPL_ERR_TIMEOUT, TS_ERR_WRONG_STATE (stopped, or called twice or after Stop),
    // TS_ERR_FAILED (the worker ended first) or the spawn error otherwise.
    int Start();
    // Sends one tunnel packet with the link's modes and keys; the caller keeps the packet.
    // 0, TS_ERR_WRONG_STATE (not started, not negotiated, stopped) or the link error.
    int Send(const Packet& packet);
    // Requests the end: tells the peer and shuts the socket down. Always 0.
    int Stop();
    // After Stop: waits until no Send is inside and joins the worker. 0 or an error.
    int WaitStopped();
    // Open, started or running, and no stop requested.
    bool IsValid();
    // On the monotonic clock, the route manager's (a test's keep-alive clock aside).
    VPLTime_t GetCreationTime() const { return creationTime; }

    // Negotiated protection (for tests and logs; the keys are secrets).
    uint8_t GetSignMode();
    uint8_t GetEncMode();
    std::string GetSignKeyForTest();
    std::string GetEncKeyForTest();

private:
    static void* threadMainStatic(void* arg);
    void threadMain();
    bool handleLcp(uint8_t code, const std::string& payload);  // false ends the worker
    void ownModes(uint8_t* signMode, uint8_t* encMode);
    bool buildNegotiation(uint8_t* record);  // false when the key block cannot be made
    bool revNegotiation(const std::string& peer);  // false ends the link
    void notifyAndShutdown(std::unique_lock<std::mutex>& held);

    VPLSocket__t socket;
    uint64_t remoteUserId;
    uint64_t remoteDeviceId;
    uint32_t remoteInstanceId;
    RcvdPacketHandler rcvdPacketHandler;
    void* rcvdPacketHandlerContext;
    ExitHandler exitHandler;
    void* exitHandlerContext;
    RouteType routeType;
    LocalInfo* localInfo;
    std::mutex mutex;
    std::condition_variable clientsLeftCond;
    std::mutex sendMutex;
    VPLTime_t idleLimit = 0;
    int socketState = 0;  // 0 open, 2 closed (shut down; the descriptor is closed by the destructor)
    int threadState = 0;  // 0 none, 1 started, 2 running, 3 exited
    int stopState = 0;    // 0 running, 1 stop requested
    int clientCount = 0;
    int echoCount = 0;
    VPLTime_t lastSendTime = 0;
    VPLTime_t lastRecvTime = 0;
    VPLTime_t lastActivityTime = 0;
    VPLTime_t creationTime = 0;
    bool peerShutdown = false;
    VPLDetachableThreadHandle__t thread = VPLDETACHABLETHREAD_HANDLE_INIT;
    int negotiationState = 0;  // 0 not started, 1 negotiating, 2 negotiated
    std::unique_ptr<std::string> sessionKey;
    bool isResponder;
    uint8_t signMode = 0;
    uint8_t encMode = 0;
    std::string signKey;
    std::string encKey;
    std::condition_variable negotiationCond;
};

}  // namespace Ts2::Link

#endif
