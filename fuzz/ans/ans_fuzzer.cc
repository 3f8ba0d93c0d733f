// Feeds arbitrary bytes to the notification client's packet reader and unpacker, the way
// the device thread meets them: the input is a stream of frames, each checked as
// read_packet checks it, verified and decoded by unpack on a client record (no threads,
// no connection). The whole input is also offered to the keep-alive as a UDP answer.
//
// The first byte chooses a mode: bit 0 re-signs each frame with the record's key, so the
// decoders behind the digest check are reached; bit 1 applies the sequence check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ans_device_internal.h"

namespace {

const std::string kKey = "fuzz-session-key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;

    ans_resetTunablesForTest();
    ans_open_params_t params;
    params.server_name = "127.0.0.1";
    params.key = kKey.data();
    params.key_length = static_cast<int>(kKey.size());
    params.blob = "blob";
    params.blob_length = 4;
    params.client_name = "ccd";
    ans_client_t* client = ans::MakeClientRecord(params);
    if (client == nullptr) return 0;
    client->mac = ans::MakeMac(client);

    uint64_t counter = 0;
    size_t pos = 0;
    while (size - pos >= 4) {
        const uint16_t check = ans::GetU16(data + pos);
        const uint16_t length = ans::GetU16(data + pos + 2);
        if (ans::CheckFrameStart(check, length) != 0 || length > size - pos) break;
        ans::ans_packet_t packet;
        packet.buffer.assign(data + pos, data + pos + length);
        packet.remaining = length;
        pos += length;
        if ((mode & 1) != 0 && length >= ans::kMinSignedPacket) {
            ans::SignPacket(client->session_key.data(), client->session_key.size(), packet.buffer);
        }
        (void)ans::IsBlobRejection(client->mac.get(), packet.buffer.data(), packet.buffer.size());
        (void)ans::Unpack(client, packet, (mode & 2) != 0 ? &counter : nullptr);
    }

    client->connection_id = 1;
    client->keep_alive.last_ping_length = 92;
    (void)ans::AcceptAnswer(&client->keep_alive, data, size, VPLTime_GetMonotonicTime());

    ans::FreeClientRecord(client);
    return 0;
}
