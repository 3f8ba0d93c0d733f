// The packets of the ext tunnel service. Every packet is an 8-byte header (version 1,
// type, 2 reserved bytes, total length = header plus payload, big-endian) and a payload
// by type: 0 open request (user id, device id, 20-byte service name), 1 open response
// (signed 32-bit result), 2 close request (none), 3 close response (result), 4 data
// (32-bit length n, then n bytes). Local clients built elsewhere speak this format.
//
// A reader accepts at most kExtMaxTotalLength bytes per packet (a data packet with
// 32 KiB of data); the length is checked before anything is allocated, and a bigger
// one is a protocol error that ends the connection.
//
// Thread safety: the functions are reentrant; a packet object belongs to one thread.
#ifndef ZQE_TS_EXT_PKT_H
#define ZQE_TS_EXT_PKT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ts_ext {

constexpr size_t kExtHeaderSize = 8;
constexpr size_t kExtOpenReqSize = 36;
constexpr size_t kExtServiceNameSize = 20;
constexpr uint32_t kExtMaxData = 32768;
constexpr uint32_t kExtMaxTotalLength = kExtHeaderSize + 4 + kExtMaxData;

enum ExtPktType : uint8_t {
    TS_EXT_PKT_OPEN_REQ = 0,
    TS_EXT_PKT_OPEN_RESP = 1,
    TS_EXT_PKT_CLOSE_REQ = 2,
    TS_EXT_PKT_CLOSE_RESP = 3,
    TS_EXT_PKT_DATA = 4,
};

// The decoded header.
struct ts_ext_pkt_hdr_s {
    uint8_t version = 1;
    uint8_t type = 0;
    uint32_t total_length = 0;
};

class ts_ext_pkt {
public:
    explicit ts_ext_pkt(uint8_t type) : type(type) {}
    virtual ~ts_ext_pkt() = default;
    ts_ext_pkt(const ts_ext_pkt&) = default;
    ts_ext_pkt& operator=(const ts_ext_pkt&) = delete;  // `type` is const
    // Replaces `out` with the packet's bytes.
    void serialize(std::string& out) const;
    const uint8_t type;

protected:
    virtual void payload(std::string& out) const = 0;
};

class ts_ext_open_req_pkt : public ts_ext_pkt {
public:
    ts_ext_open_req_pkt() : ts_ext_pkt(TS_EXT_PKT_OPEN_REQ) {}
    uint64_t user_id = 0;
    uint64_t device_id = 0;
    std::string service_name;  // at most 20 bytes go on the wire

protected:
    void payload(std::string& out) const override;
};

// Open and close responses: a result code.
template <uint8_t Type>
class ts_ext_result_pkt : public ts_ext_pkt {
public:
    explicit ts_ext_result_pkt(int32_t result = 0) : ts_ext_pkt(Type), result(result) {}
    int32_t result;

protected:
    void payload(std::string& out) const override;
};
using ts_ext_open_resp_pkt = ts_ext_result_pkt<TS_EXT_PKT_OPEN_RESP>;
using ts_ext_close_resp_pkt = ts_ext_result_pkt<TS_EXT_PKT_CLOSE_RESP>;

class ts_ext_close_req_pkt : public ts_ext_pkt {
public:
    ts_ext_close_req_pkt() : ts_ext_pkt(TS_EXT_PKT_CLOSE_REQ) {}

protected:
    void payload(std::string&) const override {}
};

class ts_ext_data_pkt : public ts_ext_pkt {
public:
    ts_ext_data_pkt(const void* data, size_t length);
    std::string data;

protected:
    void payload(std::string& out) const override;
};

// Decodes a header; 0, or TS_ERR_BAD_PKT_TYPE when its total length is below 8 or
// above kExtMaxTotalLength.
int ts_ext_parse_header(const uint8_t* bytes, ts_ext_pkt_hdr_s* out);
// Decodes a packet from its header and its total_length - 8 payload bytes. 0 with
// *out; TS_ERR_BAD_PKT_TYPE for an unknown type or a payload too short for its type.
int ts_ext_decode(const ts_ext_pkt_hdr_s& header, const uint8_t* payload, size_t size,
                  std::unique_ptr<ts_ext_pkt>* out);

// Reads exactly n bytes into buf: 0, or a negative code (which the reader passes on).
using ExtReadFn = std::function<int(uint8_t* buf, size_t n)>;
// Reads one packet: header, the length check, payload, decode.
int ts_ext_read_pkt(const ExtReadFn& read, std::unique_ptr<ts_ext_pkt>* out);

}  // namespace ts_ext

#endif
