// The bytes two daemons exchange on a link of the segment-and-window transport.
//
// Every message on a link starts with a 2-byte big-endian protocol field: 0x0001 for a
// Ts2 packet, 0xC001 for a link-control (LCP) message. A Ts2 packet is a 68-byte header,
// the body, a pad (only when the body is encrypted) and a 10-byte truncated HMAC-SHA1
// signature (when signed). DATA bodies are encrypted with AES-128-CBC under an IV made
// from the tunnel ids and sequence number. The end point (Link/EndPoint.h) decides the
// sign mode, encryption mode and keys of a link.
//
// A received frame is checked before anything is allocated: its total length must be
// exactly what its flags and body size demand, and no more than kMaxPacketSize. A link
// whose receive failed cannot be resynchronised; the caller ends it.
//
// Thread safety: everything is reentrant. The caller serialises writes to one socket and
// lets one thread read it. The pad generator is the only shared state (atomic).
#ifndef ZQE_TS2_PACKET_H
#define ZQE_TS2_PACKET_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vpl_socket.h"
#include "vpl_time.h"

namespace Ts2 {

constexpr uint16_t kProtocolTs = 0x0001;
constexpr uint16_t kProtocolLcp = 0xC001;

constexpr size_t kHeaderSize = 68;
constexpr size_t kSignatureSize = 10;
constexpr size_t kAesBlock = 16;

// Limits of a received frame. The segment size the transport sends never exceeds
// kMaxDataBodySize (the tunnel clamps the setting to it); a service name is at
// most kMaxServiceNameSize bytes.
constexpr uint32_t kMaxDataBodySize = 1024 * 1024;
constexpr uint32_t kMaxServiceNameSize = 1024;
constexpr uint32_t kMaxPacketSize = kHeaderSize + kMaxDataBodySize + (kAesBlock - 1) + kSignatureSize;

enum PacketType : uint8_t {
    TS_PKT_SYN = 1,
    TS_PKT_SYN_ACK = 2,
    TS_PKT_ACK = 3,
    TS_PKT_DATA = 4,
    TS_PKT_FIN = 5,
    TS_PKT_FIN_ACK = 6,
};

// Header flags.
constexpr uint8_t kFlagHeaderSigned = 1;
constexpr uint8_t kFlagBodySigned = 2;
constexpr uint8_t kFlagBodyEncrypted = 4;

// LCP codes.
enum LcpCode : uint8_t {
    LCP_ECHO_REQUEST = 1,
    LCP_ECHO_RESPONSE = 2,
    LCP_NEGOTIATE_SESSION_REQUEST = 5,
    LCP_NEGOTIATE_SESSION_RESPONSE = 6,
    LCP_NOTIFY_SHUTDOWN = 7,
};
constexpr size_t kNegotiateSessionSize = 84;

// The header as it stands on the wire (68 bytes, big-endian fields).
struct HeaderOnWire {
    uint8_t bytes[kHeaderSize];
};

// Field offsets in the header.
namespace hdr {
constexpr size_t kVersion = 0, kType = 1, kFlags = 2, kTotalLength = 4, kSrcDevice = 8, kSrcInstance = 16,
                 kSrcTunnel = 20, kDstDevice = 24, kDstInstance = 32, kDstTunnel = 36, kSeq = 40, kAck = 48,
                 kWindow = 56, kBodySize = 60;
}

class Packet {
public:
    Packet() = default;
    // Fills the nine fields from header offsets 8 to 59.
    explicit Packet(const HeaderOnWire& header);
    virtual ~Packet() = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    virtual uint8_t GetPktType() const = 0;
    // Bytes Serialize may need at most.
    virtual size_t GetSerializeBufSize() const = 0;
    // Writes the packet into `buf` and returns its total length. A missing or short
    // buffer gets nothing and the negated total length; a failed encryption writes
    // nothing and returns TS_ERR_FAILED (never plaintext in place of ciphertext).
    virtual long Serialize(uint8_t signMode, uint8_t encMode, const std::string& signKey, const std::string& encKey,
                           uint8_t* buf, size_t bufSize) const = 0;

    uint64_t srcDeviceId = 0;
    uint32_t srcInstanceId = 0;
    uint32_t srcVtId = 0;
    uint64_t dstDeviceId = 0;
    uint32_t dstInstanceId = 0;
    uint32_t dstVtId = 0;
    uint64_t seqNum = 0;
    uint64_t ackNum = 0;
    uint32_t window = 0;

protected:
    long serialize(uint8_t type, const uint8_t* body, size_t bodySize, uint8_t signMode, uint8_t encMode,
                   const std::string& signKey, const std::string& encKey, uint8_t* buf, size_t bufSize) const;
};

class PacketSyn : public Packet {
public:
    PacketSyn() = default;
    explicit PacketSyn(const HeaderOnWire& h) : Packet(h) {}
    uint8_t GetPktType() const override { return TS_PKT_SYN; }
    size_t GetSerializeBufSize() const override { return serviceName.size() + kHeaderSize + kSignatureSize; }
    long Serialize(uint8_t signMode, uint8_t encMode, const std::string& signKey, const std::string& encKey,
                   uint8_t* buf, size_t bufSize) const override;
    std::string serviceName;
};

// The four packets without a body.
template <uint8_t Type>
class PacketEmpty : public Packet {
public:
    PacketEmpty() = default;
    explicit PacketEmpty(const HeaderOnWire& h) : Packet(h) {}
    uint8_t GetPktType() const override { return Type; }
    size_t GetSerializeBufSize() const override { return kHeaderSize + kSignatureSize; }
    long Serialize(uint8_t signMode, uint8_t encMode, const std::string& signKey, const std::string& encKey,
                   uint8_t* buf, size_t bufSize) const override {
        return serialize(Type, nullptr, 0, signMode, encMode, signKey, encKey, buf, bufSize);
    }
};
using PacketSynAck = PacketEmpty<TS_PKT_SYN_ACK>;
using PacketAck = PacketEmpty<TS_PKT_ACK>;
using PacketFin = PacketEmpty<TS_PKT_FIN>;
using PacketFinAck = PacketEmpty<TS_PKT_FIN_ACK>;

class PacketData : public Packet {
public:
    PacketData() = default;
    // Points at `data` (not owned unless `owned` bit 0 is set; an owned body was made
    // with new uint8_t[] and is freed by the destructor).
    PacketData(const uint8_t* data, uint32_t size, uint8_t owned) : owned(owned), data(data), dataSize(size) {}
    PacketData(const HeaderOnWire& h, uint8_t* payload, uint32_t size) : Packet(h), owned(1), data(payload), dataSize(size) {}
    ~PacketData() override;
    uint8_t GetPktType() const override { return TS_PKT_DATA; }
    size_t GetSerializeBufSize() const override { return dataSize + kHeaderSize + kAesBlock + kSignatureSize; }
    long Serialize(uint8_t signMode, uint8_t encMode, const std::string& signKey, const std::string& encKey,
                   uint8_t* buf, size_t bufSize) const override;
    uint8_t owned = 0;
    const uint8_t* data = nullptr;
    uint32_t dataSize = 0;
};

// The frame checks of a received header: total length against the flags, body size,
// type and kMaxPacketSize. 0, or TS_ERR_BAD_SIGNATURE (such a header cannot be verified).
int CheckHeader(const HeaderOnWire& header);

// Decrypts (flag bit 2) and verifies the received packet in place: `payload` holds the
// total length - 68 bytes that follow the header (CheckHeader passed). The link's modes
// decide what protection must be present. 0, or TS_ERR_BAD_SIGNATURE.
int VerifyPacket(const HeaderOnWire& header, uint8_t* payload, uint8_t signMode, uint8_t encMode,
                 const std::string& signKey, const std::string& encKey);

// Builds the packet of the header's type from a verified payload. DATA takes `payload`
// (a new uint8_t[]) as its owned body; the other types free it. Unknown type or no
// memory: nothing, and the payload stays the caller's.
Packet* Deserialize(const HeaderOnWire& header, uint8_t* payload, uint32_t bodySize);

// Link I/O. Each time-out bounds one wait for the socket (microseconds).
int SendTsPacket(VPLSocket__t socket, const Packet& packet, VPLTime_t timeout, uint8_t signMode, uint8_t encMode,
                 const std::string& signKey, const std::string& encKey);
// After RecvProtocol gave kProtocolTs. On success *packet is the caller's.
int RecvTsPacket(VPLSocket__t socket, Packet** packet, VPLTime_t timeout, uint8_t signMode, uint8_t encMode,
                 const std::string& signKey, const std::string& encKey);
// Reads one Ts2 packet after its protocol field and discards it unchecked (a link that
// has not negotiated its keys yet drops tunnel packets). 0 or the receive error.
int SkipTsPacket(VPLSocket__t socket, VPLTime_t timeout);
int SendLcpPacket(VPLSocket__t socket, uint8_t code, uint8_t identifier, const void* payload, size_t payloadLen,
                  VPLTime_t timeout);
int RecvLcpPacket(VPLSocket__t socket, uint8_t* code, uint8_t* identifier, std::string& payload, VPLTime_t timeout);
int SendLcpEchoRequest(VPLSocket__t socket, uint8_t identifier, const std::string& payload, VPLTime_t timeout);
int SendLcpEchoResponse(VPLSocket__t socket, uint8_t identifier, const std::string& payload, VPLTime_t timeout);
// Always exactly kNegotiateSessionSize bytes of `record`.
int SendLcpNegotiateSessionRequest(VPLSocket__t socket, uint8_t identifier, const uint8_t* record, VPLTime_t timeout);
int SendLcpNegotiateSessionResponse(VPLSocket__t socket, uint8_t identifier, const uint8_t* record,
                                    VPLTime_t timeout);
int SendLcpNotifyShutdown(VPLSocket__t socket, uint8_t identifier, VPLTime_t timeout);
// 0 with the field, TS_ERR_TIMEOUT without a log, or an error.
int RecvProtocol(VPLSocket__t socket, uint16_t* protocol, VPLTime_t timeout);
// Bytes received (fewer when the peer closed or failed), or an error.
long RecvUntilFull(VPLSocket__t socket, uint8_t* buf, size_t len, VPLTime_t timeout);
// Bytes sent, or an error.
long SendUntilDone(VPLSocket__t socket, const uint8_t* buf, size_t len, VPLTime_t timeout);

// AES-128-CBC of whole blocks under the first 16 bytes of `key`; 0 or -1 (short key,
// length not a multiple of 16). In place allowed.
int encrypt_data(const std::string& key, const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out);
int decrypt_data(const std::string& key, const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out);

// Test seam: a failure of every encryption from now on (true) or normal work (false).
void SetEncryptFailureForTest(bool fail);

}  // namespace Ts2

#endif
