// The storage-service message format as both ends see it: the 48-byte header layout,
// the message codes and the key-derivation labels. Every message to the storage proxy,
// a storage cluster or another device over a secure tunnel is this header followed by
// its body; multi-byte fields are big-endian.
#ifndef ZQE_VSSI_PROTO_H
#define ZQE_VSSI_PROTO_H

#include <cstddef>
#include <cstdint>

namespace vssi_proto {

constexpr size_t kHeaderSize = 48;
// Header field offsets.
constexpr size_t kOffVersion = 0;
constexpr size_t kOffCommand = 1;
constexpr size_t kOffStatus = 2;
constexpr size_t kOffXid = 4;
constexpr size_t kOffDeviceId = 8;
constexpr size_t kOffHandle = 16;
constexpr size_t kOffBodyLength = 24;
constexpr size_t kOffBodySig = 28;
constexpr size_t kOffHeaderSig = 38;
constexpr size_t kSigSize = 10;

// The largest body this system accepts or sends in one message. A length field above it
// closes the connection before any buffer grows, so a peer cannot make us allocate
// gigabytes with four bytes.
constexpr uint32_t kMaxBody = 1024 * 1024;

// Message codes; a reply has bit 0x80 set.
constexpr uint8_t kNotify = 0x57;
constexpr uint8_t kNegotiateSession = 0x7A;
constexpr uint8_t kTunnelReset = 0x7B;
constexpr uint8_t kAuthenticate = 0x7C;
constexpr uint8_t kTunnelData = 0x7D;
constexpr uint8_t kProxyRequest = 0x7E;
constexpr uint8_t kErrorReply = 0x80;
constexpr uint8_t kNegotiateReply = 0xFA;
constexpr uint8_t kResetReply = 0xFB;
constexpr uint8_t kAuthenticateReply = 0xFC;
constexpr uint8_t kDataReply = 0xFD;

// The labels of the session-key derivation: HMAC-SHA1(secret, label + " " + device id
// and session handle as 16 upper-case hex digits each, blank-separated). Both ends of a
// connection must use the same texts; they are fixed here and nowhere else.
constexpr const char kEncryptionKeyLabel[] = "VSS session encryption key";
constexpr const char kSigningKeyLabel[] = "VSS session signing key";

}  // namespace vssi_proto

#endif
