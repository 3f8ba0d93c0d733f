// The storage-service message as the fake device and the fake proxy write and read it,
// from the 48-byte header layout: version, command, status, xid, device id, session
// handle, body length, then the truncated body and header signatures; keys derived from
// the session secret with the key labels, AES-128-CBC bodies under the header as IV.
// Written with OpenSSL directly, apart from the daemon's own encoder.
#ifndef ZQE_TESTING_FAKE_VSS_DEVICE_WIRE_H
#define ZQE_TESTING_FAKE_VSS_DEVICE_WIRE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fake {

struct VssKeys {
    std::array<uint8_t, 20> secret{};
    std::array<uint8_t, 20> sign{};
    std::array<uint8_t, 16> enc{};
};
// Keys of the session `handle` as the sending device `deviceId` derives them.
VssKeys VssDeriveKeys(const std::array<uint8_t, 20>& secret, uint64_t deviceId, uint64_t handle);

struct VssTriple {
    uint8_t mode = 2, type = 1, enc = 1;
};

// One received message: the header fields and the plain body.
struct VssMessage {
    uint8_t version = 0, command = 0;
    int16_t status = 0;
    uint32_t xid = 0;
    uint64_t deviceId = 0, handle = 0;
    std::vector<uint8_t> body;
};

// Builds a whole message (version 2) protected by `triple` with `keys`.
std::vector<uint8_t> VssBuild(const VssKeys& keys, VssTriple triple, uint8_t command, int16_t status, uint32_t xid,
                              uint64_t deviceId, uint64_t handle, const std::vector<uint8_t>& body);

// Reads one message from a blocking socket. Returns false when the socket closed or the
// length is above `maxBody`. The raw header and body are returned as received.
bool VssReadRaw(int fd, std::array<uint8_t, 48>& header, std::vector<uint8_t>& body, uint32_t maxBody);

// Checks and opens a received message under `triple`; version 0 uses the raw secret.
// False on a signature mismatch.
bool VssOpen(const VssKeys& keys, VssTriple triple, std::array<uint8_t, 48> header, std::vector<uint8_t> body,
             VssMessage& out);

}  // namespace fake

#endif
