// Relay packets: the packet types from 200 of the signed packet family, their decoded
// form, the packer and unpacker, the digest check with the relay signing record, the
// device login blob and the notification-service message that announces an incoming
// relay request. Internal to the relay family (the relay client, the device login, their
// tests and the fuzz target).
//
// Frame (ans_frame.h): check length, length, type, then the connection tag (offset 6),
// the op id (offset 14) and the sequence id (offset 22), the payload and, for signed
// types, a 20-byte SHA-1 digest over the 20-byte secret and the rest of the packet.
//
// Thread safety: every function works on its arguments only and may be called from any
// thread; the process-wide maximum packet size (pxd_util.h) is read once per call.
#ifndef ZQE_PXD_PACKET_H
#define ZQE_PXD_PACKET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pxd_client.h"
#include "vpl_time.h"

namespace pxd {

// Packet types of the relay family, and the notification types it meets.
enum PacketType : uint16_t {
    Send_timed_ping = 12,
    Send_response = 9,
    Send_ping = 35,
    Reject_pxd_credentials = 200,
    Send_pxd_login = 201,
    Declare_server = 202,
    Query_server_declaration = 203,
    Send_server_declaration = 204,
    Start_connection_attempt = 205,
    Start_proxy_connection = 206,
    Send_pxd_challenge = 208,
    Send_pxd_response = 209,
    Send_ccd_login = 210,
    Send_ccd_challenge = 211,
    Reject_ccd_credentials = 212,
    Send_ccd_response = 213,
    Set_pxd_configuration = 226,
};

constexpr size_t kHeaderSize = 30;    // header_size
constexpr size_t kDigestSize = 20;
constexpr size_t kMinSignedSize = kHeaderSize + kDigestSize;
constexpr size_t kSecretSize = 20;    // the relay family signs with a 20-byte secret
constexpr size_t kAesKeySize = 16;
constexpr size_t kChallengeSize = 16;  // device challenges
constexpr uint16_t kVersion = 1;       // the version word of the relay payloads
constexpr int kConfigValues = 12;      // slots of Set_pxd_configuration
constexpr int kMinConfigCount = 10;    // fewer values are refused
constexpr size_t kMaxWireLength = 65535;  // width of the length field

// Header offsets.
constexpr size_t kTagOffset = 6;
constexpr size_t kOpIdOffset = 14;
constexpr size_t kSequenceOffset = 22;

// Kinds of the incoming-request message.
constexpr uint16_t kAnsRequest = 1;
constexpr uint16_t kAnsText = 2;

// 1 for the unsigned relay types (200, 208, 211, 212), else 0.
bool IsUnsignedType(int type);

}  // namespace pxd

// The signing record of one key: the 20-byte secret (the key's first 20 bytes,
// zero-padded) and the AES key (the secret's first 16 bytes).
struct pxd_mac_t {
    std::array<uint8_t, pxd::kSecretSize> secret{};
    std::array<uint8_t, pxd::kAesKeySize> aes_key{};
};

struct pxd_packet_t;
using pxd_packet_ptr = std::unique_ptr<pxd_packet_t>;

// Called when a queued packet has been written whole (written 1) or is freed unwritten
// (written 0). Runs on the thread that writes or frees it, with no lock of the I/O
// record held.
typedef void (*pxd_written_fn)(pxd_packet_t* packet, int written);

// One framed packet: built by pxd_pack, queued on a relay connection or just read.
// Freeing a packet that has a written-callback and was not written calls it with 0.
struct pxd_packet_t {
    pxd_packet_t() = default;
    ~pxd_packet_t();
    pxd_packet_t(const pxd_packet_t&) = delete;
    pxd_packet_t& operator=(const pxd_packet_t&) = delete;

    std::vector<uint8_t> data;  // the whole packet from offset 0
    size_t cursor = 0;          // next byte to write
    size_t remaining = 0;       // bytes still to write

    int type = 0;
    uint64_t op_id = 0;
    uint32_t user_value = 0;  // travels to the command slot and the callbacks

    bool prepared = false;  // sequence id, tag and digest written
    uint64_t sequence = 0;
    uint64_t tag = 0;
    int log_flag = 0;       // bit 0: log the unpacking of this packet

    pxd_written_fn written = nullptr;
    void* written_arg = nullptr;        // the callback's context
    std::unique_ptr<pxd_blob_t> blob;   // a verified login blob travelling with it
    bool written_done = false;

    const char* label = "control";  // who queued it; printed when it is sent
};

// The decoded form of a packet, also the input of pxd_pack. A decoded record owns
// everything in it; a record filled for packing holds copies too (it is small).
struct pxd_unpacked_t {
    int type = 0;
    uint64_t op_id = 0;
    uint64_t tag = 0;       // connection tag
    uint64_t sequence = 0;
    uint16_t version = 0;

    uint64_t user_id = 0;
    uint64_t device_id = 0;
    uint64_t connection_id = 0;
    uint64_t server_time = 0;  // ms
    uint64_t result = 0;
    uint64_t request_id = 0;

    std::vector<uint8_t> challenge;
    std::vector<uint8_t> blob;
    std::vector<uint8_t> external_address;
    uint32_t external_port = 0;
    bool has_address = false;  // Send_ccd_response

    std::string name;
    std::string instance_id;
    std::string extra;
    std::string server_name;
    std::string target_instance;  // incoming-request message
    uint16_t ans_kind = 0;         // incoming-request message: 1 request, 2 text

    std::vector<pxd_address_t> addresses;  // at most 65535 when packed

    std::array<uint32_t, pxd::kConfigValues> config{};
    uint16_t config_count = 0;  // as received; packing writes 12 when 0

    pxd_packet_ptr packet;             // the packet it came from, when the caller keeps it
    std::unique_ptr<pxd_blob_t> login; // a decoded login blob, when one was checked
};
using pxd_unpacked_ptr = std::unique_ptr<pxd_unpacked_t>;

// The name of a packet type: relay and notification types ("Send_ccd_login",
// "Send_unicast", ...); "unknown" for other numbers. Static text.
const char* pxd_type_name(int type);

// A new signing record for a key of any length. Never null.
std::unique_ptr<pxd_mac_t> pxd_new_mac(const void* key, size_t length);

// Builds the packet of record->type: the header with the record's connection tag, op id
// and sequence id (the sequence id is written again when it is sent), the payload, and
// 20 zero bytes for the digest of a signed type. The packet carries `user_value`.
// Returns the packet, or null with the status set: VPL_ERR_INVALID for a type without a
// layout, a packet above the maximum packet size or a field that does not fit its
// length prefix; VPL_ERR_NOMEM when the buffer cannot be had.
pxd_packet_ptr pxd_pack(const pxd_unpacked_t& record, uint32_t user_value, pxd_status_t* status);

// Decodes a whole packet. With `expected_sequence` the sequence id must equal
// *expected_sequence, which then moves to the received id plus 1 (also when a later
// check refuses the packet). The connection tag must equal `expected_tag`. A type the
// relay family does not know comes back as a Send_ping record without payload. Returns
// the record (its `packet` is left empty: the caller wraps it), or null (logged) when
// the packet is refused. The digest is not checked here (pxd_check_mac).
pxd_unpacked_ptr pxd_unpack(const pxd_packet_t& packet, uint64_t* expected_sequence, uint64_t expected_tag);

// The type field of a packet; -1 when the packet ends before it, or when the first two
// fields are not complements (logged).
int pxd_get_type(const uint8_t* data, size_t length);

// 1 when the packet may be trusted: its type is unsigned, or it is at least 50 bytes and
// its last 20 bytes are the digest with the mac's secret. 0 otherwise (also for a null
// mac on a signed type).
int pxd_check_mac(const pxd_mac_t* mac, const uint8_t* data, size_t length);

// Checks and decodes a device login blob with the signing record of the server key.
// Returns the blob, or null with the status: VPL_ERR_INVALID "The ccd blob is too
// small." or "The ccd blob signature is invalid.", VPL_ERR_FAIL "The ccd blob parsing
// failed." for a signed blob that does not decode, VPL_ERR_NOMEM.
std::unique_ptr<pxd_blob_t> pxd_unpack_blob(const uint8_t* blob, size_t length, const pxd_mac_t* server_mac,
                                            pxd_status_t* status);

// Decodes an incoming-request message of the notification service (kind 1: requester
// ids, instance, request id, relay server, target instance, addresses; kind 2: one text,
// kept in `extra`). Returns the record or null with the status VPL_ERR_INVALID "The ANS
// message buffer was corrupt" (also for bytes left over), VPL_ERR_NOMEM.
pxd_unpacked_ptr pxd_unpack_ans(const uint8_t* message, size_t length, pxd_status_t* status);

// Decrypts the body of an encrypted field (vector and ciphertext, `length` bytes) with
// the mac's AES key. 1 with the plaintext in *out; 0 when the length is not above 16 and
// a multiple of 16, the cipher fails or the inner length is 0 or too large.
int pxd_decrypt(const pxd_mac_t* mac, const uint8_t* field, size_t length, std::vector<uint8_t>* out);

// Writes the digest of a signed packet with the mac's secret into its last 20 bytes;
// nothing for an unsigned type or a packet shorter than 50 bytes.
void pxd_sign(const pxd_mac_t* mac, std::vector<uint8_t>& data);

#endif
