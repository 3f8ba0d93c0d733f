// Feeds arbitrary bytes to the tunnel transport's parsers of what a peer sends: the
// frames of a link (protocol field, Ts2 packet with its checks, decryption and
// signature, LCP message) read from a socket as a link reads them, and the
// NegotiateSession record. The first byte picks the link's sign and encryption modes
// (bits 0-1 and 2) and the record path (bit 3); the rest is the input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "EndPoint.h"
#include "log.h"
#include "ts2_packet.h"

namespace {

const std::string kSignKey = "fuzz sign key, twenty";
const std::string kEncKey = "fuzz enc key 16b";
const std::string kSessionKey = "fuzz session key";

void Frames(const uint8_t* data, size_t size, uint8_t signMode, uint8_t encMode) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    // The whole input is in the socket before reading starts; the writer's end is then
    // shut, so every read ends at the input's end instead of waiting.
    int bufSize = static_cast<int>(size) + 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof(bufSize));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize));
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(fds[0], data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    shutdown(fds[0], SHUT_WR);
    for (int i = 0; i < 64; ++i) {
        uint16_t protocol = 0;
        if (Ts2::RecvProtocol(fds[1], &protocol, 0) != 0) break;
        int rc;
        if (protocol == Ts2::kProtocolTs) {
            Ts2::Packet* p = nullptr;
            rc = Ts2::RecvTsPacket(fds[1], &p, 0, signMode, encMode, kSignKey, kEncKey);
            std::unique_ptr<Ts2::Packet> owned(p);
            if (owned) {
                // What a receiver does with it: serialise it again under the link's modes.
                std::string buf(owned->GetSerializeBufSize(), '\0');
                owned->Serialize(signMode, encMode, kSignKey, kEncKey, reinterpret_cast<uint8_t*>(&buf[0]),
                                 buf.size());
            }
        } else if (protocol == Ts2::kProtocolLcp) {
            uint8_t code = 0, id = 0;
            std::string payload;
            rc = Ts2::RecvLcpPacket(fds[1], &code, &id, payload, 0);
        } else {
            break;
        }
        if (rc != 0) break;
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        LOGInit("ts2_fuzzer", nullptr);
        for (int level = 0; level < LOG_NUM_LEVELS; ++level) LOGSetLevelEnabled(level, false);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    const uint8_t signMode = sel & 3;
    const uint8_t encMode = (sel >> 2) & 1;
    if ((sel & 8) != 0) {
        Ts2::Link::Negotiated n;
        const std::string record(reinterpret_cast<const char*>(data + 1), size - 1);
        Ts2::Link::ApplyNegotiation(record, 2, 1, false, true, kSessionKey, &n);
        Ts2::Link::ApplyNegotiation(record, 2, 1, true, true, kSessionKey, &n);
        Ts2::Link::ApplyNegotiation(record, 1, 0, false, false, kSessionKey, &n);
        return 0;
    }
    Frames(data + 1, size - 1, signMode, encMode);
    return 0;
}
