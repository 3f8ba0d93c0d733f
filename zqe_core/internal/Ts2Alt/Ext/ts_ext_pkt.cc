/*
 * Converts ext packets between objects and wire bytes. Outgoing packets go through serialize,
 * which asks the concrete type for its payload and puts the header in front; incoming ones go
 * through ts_ext_read_pkt, which reads a header, checks its length, reads the payload and has
 * ts_ext_decode build the matching object. No state is shared between calls.
 */
#include "ts_ext_pkt.h"

#include <cstring>

#include "ts2_error.h"

namespace ts_ext {

namespace {

void Put32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

void Put64(std::string& out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v >> 32));
    Put32(out, static_cast<uint32_t>(v));
}

// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t Get64(const uint8_t* p) { return (static_cast<uint64_t>(Get32(p)) << 32) | Get32(p + 4); }

}  // namespace

void ts_ext_pkt::serialize(std::string& out) const {
    // The payload is built first because the header carries its length: 5 data bytes make a
    // payload of 9 and a total length of 17.
    std::string body;
    payload(body);
    out.clear();
    out.push_back(1);
    out.push_back(static_cast<char>(type));
    out.push_back(0);
    out.push_back(0);
    Put32(out, static_cast<uint32_t>(kExtHeaderSize + body.size()));
    out += body;
}

void ts_ext_open_req_pkt::payload(std::string& out) const {
    Put64(out, user_id);
    Put64(out, device_id);
    // The name is cut or zero-padded to exactly 20 bytes, giving 8 + 8 + 20 = 36 =
    // kExtOpenReqSize. A name of 20 bytes has no terminator on the wire.
    std::string name = service_name.substr(0, kExtServiceNameSize);
    name.resize(kExtServiceNameSize, '\0');
    out += name;
}

template <uint8_t Type>
void ts_ext_result_pkt<Type>::payload(std::string& out) const {
    Put32(out, static_cast<uint32_t>(result));
}
// The template's payload is defined in this source file, so both result types must be instantiated
// here for other files to link.
template class ts_ext_result_pkt<TS_EXT_PKT_OPEN_RESP>;
template class ts_ext_result_pkt<TS_EXT_PKT_CLOSE_RESP>;

ts_ext_data_pkt::ts_ext_data_pkt(const void* bytes, size_t length)
    : ts_ext_pkt(TS_EXT_PKT_DATA), data(static_cast<const char*>(bytes), length) {}

void ts_ext_data_pkt::payload(std::string& out) const {
    Put32(out, static_cast<uint32_t>(data.size()));
    out += data;
}

int ts_ext_parse_header(const uint8_t* bytes, ts_ext_pkt_hdr_s* out) {
    out->version = bytes[0];
    out->type = bytes[1];
    out->total_length = Get32(bytes + 4);
    // The lower bound matters to ts_ext_read_pkt, which subtracts 8: a total length of 7 would
    // wrap to a huge size.
    if (out->total_length < kExtHeaderSize || out->total_length > kExtMaxTotalLength) return TS_ERR_BAD_PKT_TYPE;
    return 0;
}

int ts_ext_decode(const ts_ext_pkt_hdr_s& header, const uint8_t* payload, size_t size,
                  std::unique_ptr<ts_ext_pkt>* out) {
    switch (header.type) {
    case TS_EXT_PKT_OPEN_REQ: {
        if (size < kExtOpenReqSize) return TS_ERR_BAD_PKT_TYPE;
        auto p = std::make_unique<ts_ext_open_req_pkt>();
        p->user_id = Get64(payload);
        p->device_id = Get64(payload + 8);
        const char* name = reinterpret_cast<const char*>(payload + 16);
        // strnlen stops after 20 bytes, as a full-length name carries no terminator.
        p->service_name.assign(name, strnlen(name, kExtServiceNameSize));
        *out = std::move(p);
        return 0;
    }
    case TS_EXT_PKT_OPEN_RESP:
    case TS_EXT_PKT_CLOSE_RESP: {
        if (size < 4) return TS_ERR_BAD_PKT_TYPE;
        const auto result = static_cast<int32_t>(Get32(payload));
        if (header.type == TS_EXT_PKT_OPEN_RESP) {
            *out = std::make_unique<ts_ext_open_resp_pkt>(result);
        } else {
            *out = std::make_unique<ts_ext_close_resp_pkt>(result);
        }
        return 0;
    }
    case TS_EXT_PKT_CLOSE_REQ: *out = std::make_unique<ts_ext_close_req_pkt>(); return 0;
    case TS_EXT_PKT_DATA: {
        if (size < 4) return TS_ERR_BAD_PKT_TYPE;
        const uint32_t n = Get32(payload);
        // The check above keeps size - 4 from wrapping. With size 10, n = 6 passes and n = 7 is
        // refused; testing n + 4 instead could wrap in 32 bits for a huge n.
        if (n > size - 4) return TS_ERR_BAD_PKT_TYPE;
        *out = std::make_unique<ts_ext_data_pkt>(payload + 4, n);
        return 0;
    }
    default: return TS_ERR_BAD_PKT_TYPE;
    }
}

int ts_ext_read_pkt(const ExtReadFn& read, std::unique_ptr<ts_ext_pkt>* out) {
    uint8_t hdr[kExtHeaderSize];
    int rc = read(hdr, sizeof(hdr));
    if (rc != 0) return rc;
    ts_ext_pkt_hdr_s header;
    rc = ts_ext_parse_header(hdr, &header);
    if (rc != 0) return rc;
    std::vector<uint8_t> payload(header.total_length - kExtHeaderSize);
    // A close request has total length 8 and so no payload; the reader is not called for zero
    // bytes.
    if (!payload.empty()) {
        rc = read(payload.data(), payload.size());
        if (rc != 0) return rc;
    }
    return ts_ext_decode(header, payload.data(), payload.size(), out);
}

}  // namespace ts_ext
