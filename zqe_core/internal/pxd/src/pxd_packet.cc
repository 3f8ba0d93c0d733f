// Relay packets: packing, unpacking, the digest check, the device login blob and the
// incoming-request message. Every length is checked against the end of its buffer
// before use, and a failed field stops every later one.
#include "pxd_packet.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ans_device.h"
#include "ans_frame.h"
#include "pxd_util.h"
#include "vpl_error.h"

namespace pxd {

// The types for which pxd_pack adds no digest bytes, pxd_check_mac returns 1 without a digest,
// pxd_sign does nothing and pxd_unpack reads the payload up to the last byte. All four must go by
// this one list, or the two ends would disagree on where the payload ends.
bool IsUnsignedType(int type) {
    return type == Reject_pxd_credentials || type == Send_pxd_challenge || type == Send_ccd_challenge ||
           type == Reject_ccd_credentials;
}

namespace {

// One byte more than the trailer, so that at least one byte is left under the digest: 23 - 22 = 1.
// It also keeps the subtraction in pxd_unpack_blob from wrapping.
constexpr size_t kBlobMinSize = 23;
constexpr size_t kBlobDigestTrailer = 22;  // digest size field and digest
// The bytes in front of the field count: two 16-bit words and five 64-bit values, 2 + 2 + 5 * 8 =
// 44. pxd_unpack_blob refuses a blob that states another size.
constexpr uint16_t kBlobHeaderSize = 44;
constexpr uint16_t kBlobVersion = 3;
constexpr uint16_t kBlobMinFields = 5;
constexpr size_t kAddressEntryFixed = 2 + 4 + 1;  // length prefix, port, flag

// The relay's own field readers over a part of a buffer. The first failure is sticky:
// every later read is skipped and returns nothing, and the decode is failed.
class FieldReader {
public:
    // `end` and `pos` are offsets from `data`, not from the start of the payload, so Pos() can be
    // compared directly with packet offsets. The buffer is borrowed and must outlive the reader.
    FieldReader(const uint8_t* data, size_t end, size_t pos) : data_(data), reader_(data, end, pos) {}

    // Joins the two sources of failure: the flag set by the field methods here and the overflow
    // state of the wrapped reader. Callers can therefore read a whole layout without testing each
    // step and ask once at the end.
    bool Failed() const { return failed_ || reader_.Overflow(); }
    void Fail() { failed_ = true; }
    size_t Pos() const { return reader_.Pos(); }

    // The 0 returned after a failure looks like a real value, so a decoded number means nothing
    // until Failed() has been checked.
    uint16_t U16() { return Failed() ? 0 : reader_.U16(); }
    uint32_t U32() { return Failed() ? 0 : reader_.U32(); }
    uint64_t U64() { return Failed() ? 0 : reader_.U64(); }
    uint8_t U8() {
        if (Failed()) return 0;
        if (reader_.Left() < 1) {
            failed_ = true;
            return 0;
        }
        // The byte is taken straight from the buffer, and the wrapped reader is then moved past it
        // so that both stay at the same offset.
        const uint8_t v = data_[reader_.Pos()];
        reader_.Skip(1);
        return v;
    }

    // unpack_bytes: a 16-bit length and that many bytes.
    bool Bytes(const char* field, const uint8_t** start, size_t* length) {
        // On success *start points into the packet buffer and no bytes are copied. It is valid
        // only as long as that buffer; the overloads below make the copies.
        if (Failed()) return false;
        if (reader_.Left() < 2) {
            PXD_ERROR("The packet has no room for the %s field (length)", field);
            failed_ = true;
            return false;
        }
        const size_t n = ans::GetU16(data_ + reader_.Pos());
        // Subtracting on the left side cannot wrap, because at least 2 bytes are known to remain.
        // With 10 bytes left, a stated length of 8 fits exactly and 9 is refused.
        if (reader_.Left() - 2 < n) {
            PXD_ERROR("The packet has no room for the %s field", field);
            failed_ = true;
            return false;
        }
        *start = data_ + reader_.Pos() + 2;
        *length = n;
        reader_.Skip(2 + n);
        return true;
    }

    bool Bytes(const char* field, std::vector<uint8_t>* out) {
        const uint8_t* start = nullptr;
        size_t n = 0;
        if (!Bytes(field, &start, &n)) return false;
        out->assign(start, start + n);
        return true;
    }

    // unpack_string: a length-prefixed text into a terminated copy.
    bool Text(const char* field, std::string* out) {
        const uint8_t* start = nullptr;
        size_t n = 0;
        if (!Bytes(field, &start, &n)) return false;
        // The length is passed explicitly, so zero bytes inside the text are kept and the string
        // can be longer than strlen of its c_str().
        out->assign(reinterpret_cast<const char*>(start), n);
        return true;
    }

    // unpack_addresses: `count` address entries.
    bool Addresses(uint16_t count, std::vector<pxd_address_t>* out) {
        out->clear();
        // The count comes from the packet, so nothing is reserved for it. Each entry uses at least
        // 7 bytes, and the first one that does not fit ends the loop, so the buffer's size limits
        // the work even for a count of 65535.
        for (uint16_t i = 0; i < count && !Failed(); ++i) {
            pxd_address_t entry;
            if (!Bytes("declare ip", &entry.ip_address)) break;
            entry.port = U32();
            entry.type = U8();
            // Port and flag return 0 after a failure, so the test comes before the push: a
            // half-read entry never reaches the list. Entries read before it stay there, and the
            // caller has to go by Failed().
            if (Failed()) break;
            out->push_back(std::move(entry));
        }
        return !Failed();
    }

    // unpack_encrypted: a bytes field that is decrypted with the mac's AES key.
    bool Encrypted(const pxd_mac_t* mac, const char* field, std::vector<uint8_t>* out) {
        const uint8_t* start = nullptr;
        size_t n = 0;
        if (!Bytes(field, &start, &n)) return false;
        // An empty field is refused here, before the cipher is called, so an encrypted field
        // cannot be left out by sending length 0.
        if (n == 0) {
            PXD_ERROR("pxd_decrypt failed on the %s field, length %d", field, static_cast<int>(n));
            failed_ = true;
            return false;
        }
        // pxd_decrypt knows nothing of this reader, so its failure has to be turned into the
        // sticky flag here. Otherwise the fields after it would still be read and the record
        // accepted.
        if (pxd_decrypt(mac, start, n, out) != 1) {
            PXD_ERROR("pxd_decrypt failed on the %s field", field);
            failed_ = true;
            return false;
        }
        return true;
    }

private:
    const uint8_t* data_;
    ans::Reader reader_;
    bool failed_ = false;
};

// The notification types the relay family accepts; only Send_response carries a payload
// that it reads.
bool IsAcceptedNotification(int type) {
    switch (type) {
    case 1: case 6: case 7: case Send_response: case Send_timed_ping: case 27: case Send_ping:
    case 36: case 37: case 42: case 43: case 53: case 57:
        return true;
    default:
        return false;
    }
}

// The numbers have gaps: 200 to 206, 208 to 213 and 226 are accepted, while 207 and 214 to 225 are
// not. A new type needs a place here as well as in PayloadSize, PutPayload, ReadPayload and
// pxd_type_name.
bool IsRelayType(int type) {
    return (type >= Reject_pxd_credentials && type <= Start_proxy_connection) ||
           (type >= Send_pxd_challenge && type <= Send_ccd_response) || type == Set_pxd_configuration;
}

size_t FieldSize(size_t n) { return 2 + n; }

size_t AddressesSize(const std::vector<pxd_address_t>& addresses) {
    size_t total = 2;  // count
    // Each entry takes 7 fixed bytes plus its address. Two entries with 4-byte addresses give 2 +
    // 2 * 11 = 24.
    for (const auto& a : addresses) total += kAddressEntryFixed + a.ip_address.size();
    return total;
}

// Used for both the size and the writing, so the two cannot differ. A count of 0 means all 12
// slots; others are brought into 10 to 12, so 5 becomes 10, 11 stays and 40 becomes 12.
uint16_t ConfigCount(const pxd_unpacked_t& r) {
    if (r.config_count == 0) return kConfigValues;
    return std::clamp<uint16_t>(r.config_count, kMinConfigCount, kConfigValues);
}

// The payload size of a type, or 0 with *known false for a type without a layout.
size_t PayloadSize(const pxd_unpacked_t& r, bool* known) {
    *known = true;
    // Each case must add up exactly the fields that PutPayload writes for the same type, since
    // pxd_pack refuses the packet when the sums differ.
    switch (r.type) {
    case Send_response:
        return 8;
    case Reject_pxd_credentials:
    case Reject_ccd_credentials:
        return 0;
    case Send_pxd_login:
        return 2 + 8 + FieldSize(r.challenge.size()) + FieldSize(r.blob.size()) + FieldSize(r.server_name.size());
    case Declare_server:
    case Send_server_declaration:
        return 2 + FieldSize(r.name.size()) + 8 + 8 + FieldSize(r.instance_id.size()) + FieldSize(r.extra.size()) +
               FieldSize(r.server_name.size()) + AddressesSize(r.addresses);
    case Query_server_declaration:
        return 2 + FieldSize(r.name.size()) + 8 + 8 + FieldSize(r.instance_id.size());
    case Start_connection_attempt:
        return 2 + FieldSize(r.name.size()) + 8 + 8 + FieldSize(r.instance_id.size()) +
               FieldSize(r.server_name.size()) + 8 + AddressesSize(r.addresses);
    case Start_proxy_connection:
        return 2 + 8 + 8 + FieldSize(r.instance_id.size()) + 8;
    case Send_pxd_challenge:
    case Send_ccd_challenge:
        return 2 + 8 + FieldSize(r.challenge.size()) + FieldSize(r.server_name.size()) + 8 +
               FieldSize(r.external_address.size()) + 4;
    case Send_pxd_response:
        return 2 + 8;
    case Send_ccd_login:
        return 2 + 8 + FieldSize(r.challenge.size()) + FieldSize(r.blob.size());
    case Send_ccd_response:
        // The address part exists only when the flag is set: 11 bytes without it, and 11 + (2 + 4)
        // + 4 = 21 with a 4-byte address.
        return 2 + 8 + 1 + (r.has_address ? FieldSize(r.external_address.size()) + 4 : 0);
    case Set_pxd_configuration:
        return 2 + 2 + 4 * static_cast<size_t>(ConfigCount(r));
    default:
        *known = false;
        return 0;
    }
}

void PutText(ans::Writer& w, const std::string& s) {
    w.Field(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void PutBytes(ans::Writer& w, const std::vector<uint8_t>& b) { w.Field(b.data(), b.size()); }

void PutAddresses(ans::Writer& w, const std::vector<pxd_address_t>& addresses) {
    w.U16(static_cast<uint16_t>(addresses.size()));
    for (const auto& a : addresses) {
        PutBytes(w, a.ip_address);
        w.U32(a.port);
        w.Raw(&a.type, 1);
    }
}

// The order of the fields is the wire format and has to match ReadPayload line by line. The reject
// types reach the default case and write nothing, in line with their payload size of 0.
void PutPayload(ans::Writer& w, const pxd_unpacked_t& r) {
    switch (r.type) {
    case Send_response:
        w.U64(r.result);
        break;
    case Send_pxd_login:
        w.U16(kVersion);
        w.U64(r.connection_id);
        PutBytes(w, r.challenge);
        PutBytes(w, r.blob);
        PutText(w, r.server_name);
        break;
    case Declare_server:
    case Send_server_declaration:
        // Declarations and queries send the version held in the record, unlike the other types
        // with a version word, which write kVersion whatever the record says. The caller has to
        // fill it in.
        w.U16(r.version);
        PutText(w, r.name);
        w.U64(r.user_id);
        w.U64(r.device_id);
        PutText(w, r.instance_id);
        PutText(w, r.extra);
        PutText(w, r.server_name);
        PutAddresses(w, r.addresses);
        break;
    case Query_server_declaration:
        w.U16(r.version);
        PutText(w, r.name);
        w.U64(r.user_id);
        w.U64(r.device_id);
        PutText(w, r.instance_id);
        break;
    case Start_connection_attempt:
        w.U16(kVersion);
        PutText(w, r.name);
        w.U64(r.user_id);
        w.U64(r.device_id);
        PutText(w, r.instance_id);
        PutText(w, r.server_name);
        w.U64(r.request_id);
        PutAddresses(w, r.addresses);
        break;
    case Start_proxy_connection:
        w.U16(kVersion);
        w.U64(r.user_id);
        w.U64(r.device_id);
        PutText(w, r.instance_id);
        w.U64(r.request_id);
        break;
    case Send_pxd_challenge:
    case Send_ccd_challenge:
        w.U16(kVersion);
        w.U64(r.connection_id);
        PutBytes(w, r.challenge);
        PutText(w, r.server_name);
        w.U64(r.server_time);
        PutBytes(w, r.external_address);
        w.U32(r.external_port);
        break;
    case Send_pxd_response:
        w.U16(kVersion);
        w.U64(r.result);
        break;
    case Send_ccd_login:
        w.U16(kVersion);
        w.U64(r.connection_id);
        PutBytes(w, r.challenge);
        PutBytes(w, r.blob);
        break;
    case Send_ccd_response: {
        w.U16(kVersion);
        w.U64(r.result);
        const uint8_t has = r.has_address ? 1 : 0;
        w.Raw(&has, 1);
        if (r.has_address) {
            PutBytes(w, r.external_address);
            w.U32(r.external_port);
        }
        break;
    }
    case Set_pxd_configuration: {
        const uint16_t count = ConfigCount(r);
        w.U16(kVersion);
        w.U16(count);
        for (uint16_t i = 0; i < count; ++i) w.U32(r.config[i]);
        break;
    }
    default:
        break;
    }
}

// Decodes the payload of an accepted relay type or Send_response into *u.
void ReadPayload(FieldReader& f, pxd_unpacked_t* u) {
    // Results of the single reads are ignored on purpose: a failure sticks in the reader, and
    // pxd_unpack drops the whole record afterwards. Fields may be partly filled until then.
    switch (u->type) {
    case Send_response:
        u->result = f.U64();
        if (!f.Failed()) {
            // The op id is available here because pxd_unpack copies the header values into the
            // record before it reads the payload.
            PXD_INFO("op id %llu returned \"%s\" (%llu)", static_cast<unsigned long long>(u->op_id),
                     pxd_result_name(u->result), static_cast<unsigned long long>(u->result));
        }
        break;
    case Reject_pxd_credentials:
    case Reject_ccd_credentials:
        break;
    case Send_pxd_login:
        u->version = f.U16();
        u->connection_id = f.U64();
        f.Bytes("challenge", &u->challenge);
        f.Bytes("blob", &u->blob);
        f.Text("server name", &u->server_name);
        break;
    case Declare_server:
    case Send_server_declaration:
        u->version = f.U16();
        f.Text("name", &u->name);
        u->user_id = f.U64();
        u->device_id = f.U64();
        f.Text("instance id", &u->instance_id);
        f.Text("extra", &u->extra);
        f.Text("server name", &u->server_name);
        // The count is read as an argument, so it is taken from the packet before Addresses starts
        // on the entries. If that read fails it gives 0 and the list stays empty.
        f.Addresses(f.U16(), &u->addresses);
        break;
    case Query_server_declaration:
        u->version = f.U16();
        f.Text("name", &u->name);
        u->user_id = f.U64();
        u->device_id = f.U64();
        f.Text("instance id", &u->instance_id);
        break;
    case Start_connection_attempt:
        u->version = f.U16();
        f.Text("name", &u->name);
        u->user_id = f.U64();
        u->device_id = f.U64();
        f.Text("instance id", &u->instance_id);
        f.Text("server name", &u->server_name);
        u->request_id = f.U64();
        f.Addresses(f.U16(), &u->addresses);
        break;
    case Start_proxy_connection:
        u->version = f.U16();
        u->user_id = f.U64();
        u->device_id = f.U64();
        f.Text("instance id", &u->instance_id);
        u->request_id = f.U64();
        break;
    case Send_pxd_challenge:
    case Send_ccd_challenge:
        u->version = f.U16();
        u->connection_id = f.U64();
        f.Bytes("challenge", &u->challenge);
        f.Text("server name", &u->server_name);
        u->server_time = f.U64();
        f.Bytes("external address", &u->external_address);
        u->external_port = f.U32();
        break;
    case Send_pxd_response:
        u->version = f.U16();
        u->result = f.U64();
        break;
    case Send_ccd_login:
        u->version = f.U16();
        u->connection_id = f.U64();
        f.Bytes("challenge", &u->challenge);
        f.Bytes("blob", &u->blob);
        break;
    case Send_ccd_response:
        u->version = f.U16();
        u->result = f.U64();
        // Only the value 1 announces an address. With any other value nothing more is read, and
        // address bytes that follow make pxd_unpack refuse the packet for ending at the wrong
        // offset.
        u->has_address = f.U8() == 1;
        if (u->has_address) {
            f.Bytes("external address", &u->external_address);
            u->external_port = f.U32();
        }
        break;
    case Set_pxd_configuration: {
        u->version = f.U16();
        u->config_count = f.U16();
        // This also catches a failed read of the count, which returns 0. Counts of 10 and 11 are
        // accepted and leave the remaining slots at 0.
        if (u->config_count < kMinConfigCount) {
            // Too few values to configure anything: refused as corrupt.
            f.Fail();
            break;
        }
        // Every value sent is consumed, also those beyond the 12 slots, because the reader must
        // finish exactly at the end of the payload. The clamped index keeps the writes inside the
        // array.
        for (uint16_t i = 0; i < u->config_count && !f.Failed(); ++i) {
            const uint32_t v = f.U32();
            u->config[std::min<size_t>(i, kConfigValues - 1)] = v;
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace
}  // namespace pxd

using namespace pxd;

pxd_packet_t::~pxd_packet_t() {
    // The flag is set before the call, so the callback runs at most once from here. The members
    // are still alive at this point, so the callback can read user_value, written_arg and blob,
    // but it must not free the packet or keep the pointer.
    if (written != nullptr && !written_done) {
        written_done = true;
        written(this, 0);
    }
}

const char* pxd_type_name(int type) {
    switch (type) {
    case Reject_pxd_credentials: return "Reject_pxd_credentials";
    case Send_pxd_login: return "Send_pxd_login";
    case Declare_server: return "Declare_server";
    case Query_server_declaration: return "Query_server_declaration";
    case Send_server_declaration: return "Send_server_declaration";
    case Start_connection_attempt: return "Start_connection_attempt";
    case Start_proxy_connection: return "Start_proxy_connection";
    case Send_pxd_challenge: return "Send_pxd_challenge";
    case Send_pxd_response: return "Send_pxd_response";
    case Send_ccd_login: return "Send_ccd_login";
    case Send_ccd_challenge: return "Send_ccd_challenge";
    case Reject_ccd_credentials: return "Reject_ccd_credentials";
    case Send_ccd_response: return "Send_ccd_response";
    case Set_pxd_configuration: return "Set_pxd_configuration";
    default:
        // The notification types share the table of the notification client.
        return type < Reject_pxd_credentials ? ans::PacketTypeName(type) : "unknown";
    }
}

const char* pxd_result_name(uint64_t result) {
    switch (result) {
    case PXD_RESULT_SUCCEEDED: return "succeeded";
    case PXD_RESULT_CONNECTION_LOST: return "connection lost";
    case PXD_RESULT_CREDENTIALS_REJECTED: return "credentials rejected";
    case PXD_RESULT_QUOTA_EXCEEDED: return "quota exceeded";
    default:
        // 1 to 13 are the notification service's Send_response results.
        return ans::ResultName(result);
    }
}

std::unique_ptr<pxd_mac_t> pxd_new_mac(const void* key, size_t length) {
    auto mac = std::make_unique<pxd_mac_t>();
    // Longer keys are cut and shorter ones padded by the zero-initialised record. A 16-byte key
    // gives a secret ending in 4 zero bytes and an AES key equal to the whole key.
    const size_t n = std::min(length, kSecretSize);
    if (key != nullptr && n > 0) std::memcpy(mac->secret.data(), key, n);
    // Taken from the finished secret and not from `key`, so that the padding of a short key
    // reaches the AES key too. It has to follow the copy above.
    std::copy_n(mac->secret.begin(), kAesKeySize, mac->aes_key.begin());
    return mac;
}

pxd_packet_ptr pxd_pack(const pxd_unpacked_t& r, uint32_t user_value, pxd_status_t* status) {
    pxd_status_t local;
    // Lets callers pass null: every later write to the status goes to the local one. Clearing it
    // first means that a status left from an earlier call does not survive a success.
    if (status == nullptr) status = &local;
    *status = {};
    bool known = false;
    const size_t payload = PayloadSize(r, &known);
    if (!known) {
        PXD_ERROR("pack() got an unexpected packet type %d", r.type);
        *status = {VPL_ERR_INVALID, "The packet type is invalid"};
        return nullptr;
    }
    // For example, Send_pxd_response has 2 + 8 bytes of payload and makes 30 + 10 + 20 = 60 bytes,
    // while an unsigned Reject_pxd_credentials is the bare 30-byte header.
    const size_t size = kHeaderSize + payload + (IsUnsignedType(r.type) ? 0 : kDigestSize);
    // Tested before the buffer is allocated, so an oversized record costs no memory.
    if (size > pxd_max_packet()) {
        PXD_ERROR("That packet size (%d) is too large - type %s (%d)", static_cast<int>(size),
                  pxd_type_name(r.type), r.type);
        *status = {VPL_ERR_INVALID, "The packet is too large."};
        return nullptr;
    }
    std::vector<uint8_t> data;
    try {
        data.assign(size, 0);
    } catch (const std::bad_alloc&) {
        PXD_ERROR("malloc failed in pxd_pack (body, %s, %d)", pxd_type_name(r.type), r.type);
        *status = {VPL_ERR_NOMEM, "malloc failed for the output buffer"};
        return nullptr;
    }
    ans::WriteHeader(data, static_cast<uint16_t>(r.type), r.tag, r.op_id);
    // WriteHeader is given the type, tag and op id but not the sequence id, which therefore gets
    // its own write at offset 22.
    ans::PutU64(data.data() + kSequenceOffset, r.sequence);
    ans::Writer w(data, kHeaderSize);
    PutPayload(w, r);
    const size_t end = IsUnsignedType(r.type) ? size : size - kDigestSize;
    // The size was worked out by PayloadSize and the bytes written by PutPayload. The writer has
    // to stop exactly where the digest space begins, which shows that both agree on the layout.
    if (w.Overflow() || w.Pos() != end) {
        PXD_ERROR("The packet size (type %s, %d) doesn't match the expected size.", pxd_type_name(r.type), r.type);
        *status = {VPL_ERR_INVALID, "I made a size error"};
        return nullptr;
    }
    pxd_packet_ptr packet(new (std::nothrow) pxd_packet_t);
    if (!packet) {
        PXD_ERROR("The packet malloc failed (%s, %d).", pxd_type_name(r.type), r.type);
        *status = {VPL_ERR_NOMEM, "malloc failed in pxd_pack (packet)"};
        return nullptr;
    }
    packet->data = std::move(data);
    // The cursor stays at 0, so the whole packet is still to be written. The packet's own
    // sequence, tag and prepared members also keep their defaults; at this stage the record's
    // values are only in the header bytes.
    packet->remaining = size;
    packet->type = r.type;
    packet->op_id = r.op_id;
    packet->user_value = user_value;
    PXD_INFO("created a packet, type %s (%d), tag %llu, op id %llu", pxd_type_name(r.type), r.type,
             static_cast<unsigned long long>(r.tag), static_cast<unsigned long long>(r.op_id));
    return packet;
}

int pxd_get_type(const uint8_t* data, size_t length) {
    // The cast is needed because ~ works on an int. For length 50 (0x0032) it yields 0xFFFFFFCD,
    // which equals the 16-bit check value 0xFFCD only after being cut to 16 bits. The length test
    // comes first so that a short buffer is not read.
    if (data == nullptr || length < 4 || ans::GetU16(data) != static_cast<uint16_t>(~ans::GetU16(data + 2))) {
        PXD_WARN("The check length doesn't match the length.");
        return -1;
    }
    if (length < 6) return -1;
    return ans::GetU16(data + 4);
}

int pxd_check_mac(const pxd_mac_t* mac, const uint8_t* data, size_t length) {
    const int type = pxd_get_type(data, length);
    if (type < 0) return 0;
    // Comes before the test for a null mac, so an unsigned packet passes even when there is no key
    // yet. The result 1 then says nothing about who sent it.
    if (IsUnsignedType(type)) return 1;
    if (mac == nullptr || length < kMinSignedSize) return 0;
    // The digest covers the header as well as the payload. In a 60-byte packet it is computed over
    // bytes 0 to 39 and compared with bytes 40 to 59.
    const size_t covered = length - kDigestSize;
    return ans::DigestMatches(mac->secret.data(), mac->secret.size(), data, covered, data + covered) ? 1 : 0;
}

void pxd_sign(const pxd_mac_t* mac, std::vector<uint8_t>& data) {
    // Sign last: the digest covers the header, so a tag or sequence id changed afterwards makes
    // pxd_check_mac fail. The size test also guarantees that the type at offset 4 can be read.
    if (mac == nullptr || data.size() < kMinSignedSize) return;
    if (IsUnsignedType(ans::GetU16(data.data() + 4))) return;
    ans::SignPacket(mac->secret.data(), mac->secret.size(), data);
}

int pxd_decrypt(const pxd_mac_t* mac, const uint8_t* field, size_t length, std::vector<uint8_t>* out) {
    if (mac == nullptr || field == nullptr || out == nullptr) return 0;
    int detail = 0;
    switch (ans::DecryptField(mac->aes_key.data(), field, length, out, &detail)) {
    case ans::FieldCrypt::kOk:
        return 1;
    // Not logged here; FieldReader::Encrypted logs every failure with the name of the field.
    case ans::FieldCrypt::kBadLength:
        return 0;
    case ans::FieldCrypt::kCipherFailed:
        PXD_ERROR("aes_SwDecrypt failed:  %d", detail);
        return 0;
    case ans::FieldCrypt::kBadInnerLength:
        PXD_ERROR("got message length %d", detail);
        return 0;
    case ans::FieldCrypt::kNoMemory:
        PXD_ERROR("malloc failed during decryption");
        return 0;
    }
    return 0;
}

pxd_unpacked_ptr pxd_unpack(const pxd_packet_t& packet, uint64_t* expected_sequence, uint64_t expected_tag) {
    const uint8_t* d = packet.data.data();
    const size_t held = packet.data.size();
    // Must come first, since the header fields read below reach up to offset 29.
    if (held < kHeaderSize) {
        PXD_ERROR("I got a bad packet:  packet->length (%d) < header_size (%d)", static_cast<int>(held),
                  static_cast<int>(kHeaderSize));
        return nullptr;
    }
    const uint16_t check = ans::GetU16(d);
    const uint16_t length = ans::GetU16(d + 2);
    if (check != static_cast<uint16_t>(~length)) {
        PXD_ERROR("unpack got a check size mismatch");
        return nullptr;
    }
    // The stated length must be the number of bytes held, neither more nor less. All later offsets
    // are worked out from `held`.
    if (length != held) {
        PXD_ERROR("unpack got a length mismatch");
        return nullptr;
    }
    const int type = ans::GetU16(d + 4);
    const uint64_t tag = ans::GetU64(d + kTagOffset);
    const uint64_t op_id = ans::GetU64(d + kOpIdOffset);
    const uint64_t sequence = ans::GetU64(d + kSequenceOffset);
    // A null pointer skips the sequence check altogether. Otherwise the caller's counter is both
    // the expected value and the place where the next one is stored, so one counter must serve one
    // stream of packets in order.
    if (expected_sequence != nullptr) {
        if (sequence != *expected_sequence) {
            PXD_ERROR("I was expecting sequence number %llu, but got %llu (type %s).",
                      static_cast<unsigned long long>(*expected_sequence), static_cast<unsigned long long>(sequence),
                      pxd_type_name(type));
            return nullptr;
        }
        *expected_sequence = sequence + 1;
    }
    if (tag != expected_tag) {
        PXD_ERROR("I got connection tag %llu, expected %llu for %s (%d)", static_cast<unsigned long long>(tag),
                  static_cast<unsigned long long>(expected_tag), pxd_type_name(type), type);
        return nullptr;
    }

    pxd_unpacked_ptr u(new (std::nothrow) pxd_unpacked_t);
    if (!u) return nullptr;
    u->op_id = op_id;
    u->tag = tag;
    u->sequence = sequence;
    // Reached only after the length, sequence and tag checks, so an unknown type still counts in
    // the sequence. Its payload is not looked at.
    if (!IsRelayType(type) && !IsAcceptedNotification(type)) {
        PXD_ERROR("I got an unknown packet type %d - version mismatch?", type);
        u->type = Send_ping;
        return u;
    }
    u->type = type;
    // The notification types other than Send_response are passed on without a payload.
    if (IsAcceptedNotification(type) && type != Send_response) return u;

    // Cannot wrap, because at least 30 bytes are held. A signed packet of 30 to 49 bytes gives an
    // end of 10 to 29, which lies inside the header and is refused below.
    const size_t end = IsUnsignedType(type) ? held : held - kDigestSize;
    // The maximum keeps the reader's end from lying before its start. For a signed packet of 40
    // bytes the end would be 20, so the reader gets the empty range 30 to 30.
    FieldReader f(d, std::max(end, kHeaderSize), kHeaderSize);
    ReadPayload(f, u.get());
    // The reader must stop exactly at the end: a payload with bytes left over is refused like one
    // that is too short.
    if (f.Failed() || end < kHeaderSize || f.Pos() != end) {
        PXD_ERROR("The packet (%s, %d) is corrupt - length %d - version mismatch?", pxd_type_name(type), type,
                  static_cast<int>(held));
        return nullptr;
    }
    if ((packet.log_flag & 1) != 0) {
        PXD_INFO("finished unpacking %s (%d), op id %lli", pxd_type_name(type), type, static_cast<long long>(op_id));
    }
    return u;
}

std::unique_ptr<pxd_blob_t> pxd_unpack_blob(const uint8_t* blob, size_t length, const pxd_mac_t* server_mac,
                                            pxd_status_t* status) {
    pxd_status_t local;
    if (status == nullptr) status = &local;
    *status = {};
    if (blob == nullptr || length < kBlobMinSize) {
        *status = {VPL_ERR_INVALID, "The ccd blob is too small."};
        return nullptr;
    }
    // Leaves out the 2-byte digest size as well as the digest. For a blob of 200 bytes the digest
    // covers bytes 0 to 177, the size word is at 178 and the digest starts at 180.
    const size_t covered = length - kBlobDigestTrailer;
    if (server_mac == nullptr ||
        !ans::DigestMatches(server_mac->secret.data(), server_mac->secret.size(), blob, covered,
                            blob + length - kDigestSize)) {
        *status = {VPL_ERR_INVALID, "The ccd blob signature is invalid."};
        return nullptr;
    }
    std::unique_ptr<pxd_blob_t> b(new (std::nothrow) pxd_blob_t);
    if (!b) {
        *status = {VPL_ERR_NOMEM, "malloc failed in pxd_unpack_blob"};
        return nullptr;
    }
    // The range ends where the digest starts, so the digest size word is still inside it and is
    // read as the last field.
    FieldReader f(blob, length - kDigestSize, 0);
    const uint16_t header_size = f.U16();
    const uint16_t version = f.U16();
    b->client_user = f.U64();
    b->client_device = f.U64();
    b->server_user = f.U64();
    b->server_device = f.U64();
    b->fifth_value = f.U64();
    const uint16_t fields = f.U16();
    // The key that verifies the blob also decrypts its four encrypted fields, through the AES key
    // in the same record. They have to be read in this order, as each one starts where the
    // previous one ended.
    f.Encrypted(server_mac, "blob key", &b->key);
    f.Encrypted(server_mac, "handle", &b->handle);
    f.Encrypted(server_mac, "service id", &b->service_id);
    f.Encrypted(server_mac, "ticket", &b->ticket);
    f.Text("client instance id", &b->client_instance);
    f.Text("server instance id", &b->server_instance);
    for (int i = kBlobMinFields; i < fields && !f.Failed(); ++i) {
        const uint8_t* skipped = nullptr;
        size_t n = 0;
        f.Bytes("extra", &skipped, &n);
    }
    const uint16_t digest_size = f.U16();
    // The header words are judged only here, together with the sticky failure. A failed read
    // returned 0 or nothing, and either way the partly filled blob is dropped.
    if (f.Failed() || header_size != kBlobHeaderSize || version != kBlobVersion || fields < kBlobMinFields ||
        digest_size != kDigestSize || f.Pos() != length - kDigestSize) {
        *status = {VPL_ERR_FAIL, "The ccd blob parsing failed."};
        return nullptr;
    }
    return b;
}

pxd_unpacked_ptr pxd_unpack_ans(const uint8_t* message, size_t length, pxd_status_t* status) {
    pxd_status_t local;
    if (status == nullptr) status = &local;
    *status = {};
    static constexpr pxd_status_t kCorrupt{VPL_ERR_INVALID, "The ANS message buffer was corrupt"};
    if (message == nullptr || length < 2) {
        *status = kCorrupt;
        return nullptr;
    }
    pxd_unpacked_ptr u(new (std::nothrow) pxd_unpacked_t);
    if (!u) {
        *status = {VPL_ERR_NOMEM, "malloc failed in pxd_unpack_ans"};
        return nullptr;
    }
    // This message has no packet header and no digest, so reading starts at offset 0 and runs to
    // the full length.
    FieldReader f(message, length, 0);
    // The kind decides which fields are filled. The record's `type` stays 0, so callers must go by
    // `ans_kind`.
    u->ans_kind = f.U16();
    if (u->ans_kind == kAnsRequest) {
        u->user_id = f.U64();
        u->device_id = f.U64();
        f.Text("instance id", &u->instance_id);
        u->request_id = f.U64();
        f.Text("server name", &u->server_name);
        f.Text("target instance", &u->target_instance);
        f.Addresses(f.U16(), &u->addresses);
    } else if (u->ans_kind == kAnsText) {
        f.Text("text", &u->extra);
    } else {
        *status = kCorrupt;
        return nullptr;
    }
    // Bytes after the last field are refused too. A text message with 5 characters must be 2 + 2 +
    // 5 = 9 bytes long; with 10 it counts as corrupt.
    if (f.Failed() || f.Pos() != length) {
        *status = kCorrupt;
        return nullptr;
    }
    return u;
}
