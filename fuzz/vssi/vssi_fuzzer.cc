// Feeds arbitrary bytes to the storage-service interface's readers of what a peer sends:
// the 48-byte message reader (header, length cap, body, the header and body checks and
// decryption, the tunnel data length) as a tunnel reads it from a socket, and the HTTP
// range-reply reader fed in pieces, and the storage-command reply decoders. The first
// byte picks the reader (bits 0-1: 0 and 2 messages, 1 HTTP, 3 command replies), the
// security triple of the message checks (bits 2-3) and, for HTTP, the piece size (bits
// 3-7).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "vpl_error.h"
#include "vssi_http_reply.h"
#include "vssi_internal.h"
#include "vssi_server.h"

namespace {

VSSI_Session* Session() {
    static VSSI_Session* session = [] {
        VSSI_Init(0x1234, nullptr);
        const uint8_t secret[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        return VSSI_RegisterSession(99, secret);
    }();
    return session;
}

void Messages(const uint8_t* data, size_t size, VSSI_Triple triple) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    int bufSize = static_cast<int>(size) + 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(fds[0], data + sent, size - sent, MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[0], SHUT_WR);
    VSSI_RecvBuffer buffer;
    bool checked = false;
    for (int round = 0; round < 10000; ++round) {
        const int n = VSSI_RecvMessagePart(fds[1], buffer);
        if (n <= 0) break;
        uint8_t* msg = buffer.data.data();
        if (buffer.HaveHeader() && !checked) {
            if (VSSI_VerifyHeader(msg, Session(), triple) != 0) break;
            checked = true;
        }
        if (!buffer.Complete()) continue;
        if (VSSI_VerifyData(msg, buffer.received, Session(), triple) == 0) {
            uint32_t dataLength = 0;
            const uint32_t bodyLength = VSSI_Get32(msg + vssi_proto::kOffBodyLength);
            if (VSSI_TunnelDataLength(msg + vssi_proto::kHeaderSize, bodyLength, &dataLength)) {
                // Touch every data byte the length claims, as the receive queue copies them.
                std::vector<uint8_t> copy(msg + vssi_proto::kHeaderSize + 4,
                                          msg + vssi_proto::kHeaderSize + 4 + dataLength);
                if (copy.size() != dataLength) __builtin_trap();
            }
        }
        buffer.Reset();
        checked = false;
    }
    close(fds[0]);
    close(fds[1]);
}

void HttpReplies(const uint8_t* data, size_t size, size_t piece) {
    char out[512];
    VSSI_HttpReply reply;
    reply.buffer = out;
    reply.bufferSize = sizeof out;
    size_t at = 0;
    while (at < size) {
        const size_t n = std::min(piece, size - at);
        size_t used = 0;
        const int rc = VSSI_HttpReplyFeed(reply, reinterpret_cast<const char*>(data) + at, n, &used);
        if (used > n || reply.copied > reply.bufferSize) __builtin_trap();
        at += used;
        if (rc < 0) break;
        if (rc == 1) {
            reply = VSSI_HttpReply{};
            reply.buffer = out;
            reply.bufferSize = sizeof out;
        }
        if (used == 0 && rc == 0) break;
    }
}

// A reply of the code in the first byte with the status of the next two, into targets
// of every kind.
void CommandReply(const uint8_t* data, size_t size) {
    if (size < 3) return;
    char buffer[64];
    uint32_t length = sizeof buffer;
    uint32_t value32 = 0;
    uint64_t values[3] = {};
    VSSI_Object object;
    VSSI_Object* objectOut = nullptr;
    auto* file = new VSSI_FileState;
    file->object = &object;
    object.files.push_back(file);
    VSSI_FileState* fileOut = nullptr;
    std::unique_ptr<VSSI_DirState> dir;
    VSSI_StatRecord stat;
    VSSI_Command cmd;
    VSSI_CommandTargets& t = cmd.targets;
    t.object = &object;
    t.objectOut = &objectOut;
    t.fileState = file;
    t.fileStateOut = &fileOut;
    t.buffer = buffer;
    t.length = &length;
    t.value32 = &value32;
    t.values64 = values;
    t.dirOut = &dir;
    t.statOut = &stat;
    const int16_t status = static_cast<int16_t>((data[1] << 8) | data[2]);
    std::vector<uint8_t> body(data + 3, data + size);  // exactly the body: overreads show
    VSSI_DecodeReply(cmd, data[0], status, body.data(), static_cast<uint32_t>(body.size()), nullptr);
    if (length > sizeof buffer) __builtin_trap();
    object.files.clear();
    delete file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    static const VSSI_Triple triples[4] = {{2, 1, 1}, {0, 0, 0}, {2, 1, 0}, {1, 1, 1}};
    if ((mode & 1) == 0) {
        Messages(data + 1, size - 1, triples[(mode >> 2) & 3]);
    } else if ((mode & 3) == 1) {
        HttpReplies(data + 1, size - 1, static_cast<size_t>(mode >> 3) + 1);
    } else {
        CommandReply(data + 1, size - 1);
    }
    return 0;
}
