// The interface's records and the helpers its parts share. Private to the module.
#ifndef ZQE_VSSI_INTERNAL_H
#define ZQE_VSSI_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vssi.h"
#include "vssi_proto.h"

// The three bytes that govern signing and encryption of a message.
struct VSSI_Triple {
    uint8_t signMode = 2;  // 0 none, 1 header only, 2 header and body
    uint8_t signType = 1;  // 1 HMAC-SHA1 truncated to 10 bytes
    uint8_t encType = 1;   // 1 AES-128-CBC on the body
};
inline constexpr VSSI_Triple kVssiDefaultTriple{2, 1, 1};

struct VSSI_SendState;
struct VSSI_Object;

struct VSSI_Session {
    uint64_t handle = 0;
    uint8_t secret[20] = {};
    uint8_t signingKey[20] = {};
    uint8_t encryptionKey[16] = {};
    int registrations = 0;
    int connectionsInProgress = 0;
    std::list<VSSI_SendState*> sendStates;
    std::list<VSSI_Object*> objects;
};

// An outgoing message: header and body in one block, the body padded to 16.
struct VSSI_Message {
    std::vector<uint8_t> block;  // 48 + body (capacity rounded up)
    size_t length = 0;           // bytes to send
    uint8_t* header() { return block.data(); }
    uint8_t* body() { return block.data() + vssi_proto::kHeaderSize; }
};

// Big-endian field helpers.
inline uint16_t VSSI_Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t VSSI_Get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t VSSI_Get64(const uint8_t* p) { return (uint64_t{VSSI_Get32(p)} << 32) | VSSI_Get32(p + 4); }
inline void VSSI_Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void VSSI_Put32(uint8_t* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline void VSSI_Put64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Messages (vssi_msg.cc).
std::unique_ptr<VSSI_Message> VSSI_PrepareMessage(uint8_t command, uint32_t xid, const void* p1, size_t l1,
                                                  const void* p2 = nullptr, size_t l2 = 0,
                                                  const void* p3 = nullptr, size_t l3 = 0);
std::unique_ptr<VSSI_Message> VSSI_ComposeMessage(const VSSI_Session* session, VSSI_Triple triple,
                                                  std::unique_ptr<VSSI_Message> message);
void VSSI_SignBuffer(const void* data, size_t length, const uint8_t* key, size_t keyLength, uint8_t* out,
                     size_t outLength);
int VSSI_VerifyHeader(uint8_t* header, const VSSI_Session* session, VSSI_Triple triple);
int VSSI_VerifyData(uint8_t* message, size_t total, const VSSI_Session* session, VSSI_Triple triple);
void VSSI_DeriveKeys(VSSI_Session* session, uint64_t deviceId);
int VSSI_SendProxyRequest(const VSSI_Session* session, uint64_t destination, uint8_t connectionType,
                          uint16_t localPort, VPLSocket__t socket);
// True for 10/8, 172.16/12, 192.168/16, 169.254/16 and exactly 127.0.0.1 (network order).
bool VSSI_IsPrivateAddress(VPLNet_addr_t addr);

// Incremental reader of one message from a socket into a growing buffer: header first,
// then the body, whose length is capped before the buffer grows.
struct VSSI_RecvBuffer {
    std::vector<uint8_t> data;
    size_t received = 0;
    size_t expected = vssi_proto::kHeaderSize;
    void Reset() {
        received = 0;
        expected = vssi_proto::kHeaderSize;
    }
    bool HaveHeader() const { return received >= vssi_proto::kHeaderSize; }
    bool Complete() const { return HaveHeader() && received == expected; }
};
// Reads what the socket has toward the next stage. >0 bytes read, 0 closed, or the
// platform error (VPL_ERR_AGAIN when nothing is there). VSSI_ERR_PARAM for a body length
// above the limit, VSSI_ERR_NO_MEM when the buffer cannot grow.
int VSSI_RecvMessagePart(VPLSocket__t socket, VSSI_RecvBuffer& buffer);
// Takes a header that has arrived: sets the expected total, or fails (VSSI_ERR_PARAM)
// for a body length above the limit. Shared with the fuzz target.
int VSSI_AcceptHeaderLength(VSSI_RecvBuffer& buffer);

// The data part of a tunnel data message: true with its length when the 32-bit length
// field fits the body; never reads past `bodyLength`.
bool VSSI_TunnelDataLength(const uint8_t* body, uint32_t bodyLength, uint32_t* dataLength);

// Shared state (vssi_core.cc).
struct VSSI_SecureTunnel;
struct VSSI_ProxyConnect;
struct VSSI_HttpConnection;
struct VSSI_ServerConnection;

struct VSSI_State {
    bool initialized = false;
    std::recursive_mutex lock;
    // Read by caller threads without the global lock.
    std::atomic<uint64_t> deviceId{0};
    std::atomic<VSSI_NotifyFn> notify{nullptr};
    std::list<VSSI_Session*> sessions;
    std::list<VSSI_ServerConnection*> serverConnections;
    std::list<VSSI_HttpConnection*> httpConnections;
    std::list<VSSI_ProxyConnect*> proxies;
    std::list<VSSI_SecureTunnel*> tunnels;
    // Usable tunnels that a cleanup closed while their users still hold them: freed by
    // their VSSI_SecureTunnelDisconnect.
    std::list<VSSI_SecureTunnel*> orphanTunnels;
};
VSSI_State& VSSI_GetState();
void VSSI_Notify();
bool VSSI_SessionRegistered(VSSI_Session* session);

// Socket routines. 1 newly connected, 0 the record already had a socket, -1 failure.
int reconnect_server(VPLSocket__t& socket, VPLNet_addr_t addr, uint16_t port, bool reuse,
                     const VPLSocket_addr_t* bindAddr, int privateTimeoutSec, int otherTimeoutSec);
int connect_server(VPLSocket__t& socket, const char* host, uint16_t port, bool reuse);
int VSSI_Sendall(VPLSocket__t socket, const void* data, size_t length);
void VSSI_CloseSocket(VPLSocket__t& socket);

// Part services, called by the core under the global lock.
void VSSI_ServiceTunnels(VPLTime_t now, VSSI_ReadyTest recvReady, VSSI_ReadyTest sendReady, void* ctx);
void VSSI_CollectTunnelSockets(VSSI_SocketCollector collector, void* ctx);
void VSSI_TunnelDeadline(VPLTime_t now, VPLTime_t& next);
void VSSI_DestroyAllTunnels();

void VSSI_ServiceProxies(VPLTime_t now, VSSI_ReadyTest recvReady, VSSI_ReadyTest sendReady, void* ctx);
void VSSI_CollectProxySockets(VSSI_SocketCollector collector, void* ctx);
void VSSI_ProxyDeadline(VPLTime_t now, VPLTime_t& next);
void VSSI_FreeAllProxies();
// Starts a proxy attempt; the result comes through callback(context, result) exactly once.
void VSSI_OpenProxiedConnection(VSSI_Session* session, const char* host, uint16_t port, uint64_t deviceId,
                                uint8_t connectionType, bool p2p, VPLSocket__t* socketRecord, int* p2pResult,
                                void* context, VSSI_Callback callback);

void VSSI_ServiceHttp(VPLTime_t now, VSSI_ReadyTest recvReady, void* ctx);
void VSSI_CollectHttpSockets(VSSI_SocketCollector collector, void* ctx);
void VSSI_HttpDeadline(VPLTime_t now, VPLTime_t& next);
void VSSI_FreeAllHttp();

void VSSI_ServiceServers(VPLTime_t now, VSSI_ReadyTest recvReady, VSSI_ReadyTest sendReady, void* ctx);
void VSSI_CollectServerSockets(VSSI_SocketCollector collector, void* ctx);
void VSSI_ServerDeadline(VPLTime_t now, VPLTime_t& next);
void VSSI_FreeAllServers();
void VSSI_EndSessionServerState(VSSI_Session* session);

inline void VSSI_LowerDeadline(VPLTime_t& next, VPLTime_t now, VPLTime_t deadline) {
    const VPLTime_t left = deadline > now ? deadline - now : 0;
    if (next == VPLTIME_INVALID || left < next) next = left;
}

#endif
