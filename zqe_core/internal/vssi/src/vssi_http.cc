// HTTP range reads from a storage server: requests queued per connection, spread over up
// to four keep-alive sockets with up to four pipelined on each, replies read
// incrementally in the service pass.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <optional>

#include "http_message.h"
#include "log.h"
#include "vplex_http_util.h"
#include "vpl_error.h"
#include "vssi_http_reply.h"
#include "vssi_internal.h"

namespace {

// Queues range reads on a connection, sends them as HTTP GET requests and reports each outcome
// through a callback. VSSI_HttpRangeRead puts an accepted read in `pending`; VSSI_ServiceHttp then
// reads what the sockets received, times out quiet ones and lets SendHTTPCommands move pending
// reads into slots. Received bytes go through VSSI_HttpReplyFeed, which keeps its place in the
// reply stored with the slot's front read, so a reply may arrive in pieces. Answered reads leave
// through CompleteHTTPCommand, broken sockets through HTTPCommError. The connection list and the
// receive buffer are shared, so service passes run under the global lock.
constexpr int kSlots = 4;
// Unanswered requests a slot may hold once a reply has shown that the socket stays open; before
// that the limit is one.
constexpr size_t kMaxPipelined = 4;

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    const size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// Text after the first colon without the blanks around it: "Content-Length: 42 " gives "42". A
// line without a colon gives an empty string.
std::string ValueOf(const std::string& header) {
    size_t at = header.find(':');
    if (at == std::string::npos) return {};
    ++at;
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) ++at;
    size_t end = header.size();
    while (end > at && (header[end - 1] == ' ' || header[end - 1] == '\t')) --end;
    return header.substr(at, end - at);
}

}  // namespace

// Result and body framing are worked out separately: the status decides `result`, the headers
// decide how many bytes follow. A failed status therefore still has its headers read, because the
// body must be skipped exactly to find the next pipelined reply.
int VSSI_ParseHTTPReply(VSSI_HttpReply& r) {
    const std::optional<int> status = VPLHttp_StatusCodeOf(r.statusLine);
    if (r.statusLine.empty() || r.statusLine.find(' ') == std::string::npos) {
        LOG_ERROR("HTTP Access error on no response line.");
        r.result = VSSI_ERR_HTTP;
    } else {
        // A line without a proper code answers nothing that can be read as a range.
        const int code = status.value_or(0);
        // 200 and 206 both count as success; 416 gets its own code so that a caller can tell a
        // range outside the file from other failures.
        if (code == 200 || code == 206) {
            r.result = 0;
        } else if (code == 416) {
            r.result = VSSI_ERR_RANGE;
        } else {
            LOG_ERROR("HTTP Access error on code %d.", code);
            r.result = VSSI_ERR_HTTP;
        }
    }
    for (const std::string& h : r.headers) {
        if (StartsWithNoCase(h, "Transfer-Encoding:")) {
            if (ValueOf(h).find("chunked") != std::string::npos) r.chunked = true;
        } else if (StartsWithNoCase(h, "Content-Length:")) {
            // The failure is only noted here, since a chunked reply does not need the length;
            // VSSI_HttpReplyFeed decides once all headers are known.
            if (!http_parse_content_length(ValueOf(h), r.contentLength)) r.lengthUnreadable = true;
        } else if (StartsWithNoCase(h, "Connection:")) {
            r.close = strcasecmp(ValueOf(h).c_str(), "close") == 0;
        }
    }
    LOG_DEBUG("Parsed reply. Got result %d, chunked: %d, %" PRIu64 " bytes of body, close:%d.", r.result, r.chunked,
              r.contentLength, r.close);
    return r.result;
}

// A state machine over `phase`: line phases collect one line at a time, body phases take as many
// bytes as are there. It stops at the end of the reply, leaving later bytes to the caller for the
// next pipelined one. On a negative return `*consumed` is not written.
int VSSI_HttpReplyFeed(VSSI_HttpReply& r, const char* data, size_t length, size_t* consumed) {
    using Phase = VSSI_HttpReply::Phase;
    size_t at = 0;
    // Moves bytes into `r.line` up to a line feed. An unfinished line stays in `r.line`, so the
    // next call goes on where this one ran out of data.
    auto takeLine = [&](bool& done) -> int {
        done = false;
        while (at < length) {
            const char c = data[at++];
            if (c == '\n') {
                if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
                done = true;
                return 0;
            }
            // The line feed is tested first, so a line of exactly kVssiHttpMaxLine characters
            // still passes; a carriage return counts toward the limit.
            if (r.line.size() >= kVssiHttpMaxLine) {
                LOG_ERROR("Failed to allocate buffer for reply line.");
                return VSSI_ERR_NO_MEM;
            }
            r.line.push_back(c);
        }
        return 0;
    };
    while (r.phase != Phase::Done) {
        if (r.phase == Phase::Head || r.phase == Phase::ChunkSize || r.phase == Phase::ChunkEnd ||
            r.phase == Phase::Trailer) {
            bool done = false;
            const int rc = takeLine(done);
            if (rc != 0) return rc;
            if (!done) break;
            std::string line;
            // Swapping also empties `r.line`, which the next line needs to start from nothing.
            line.swap(r.line);
            if (r.phase == Phase::Head) {
                // The first non-empty line is the status line, later ones are headers. An empty
                // line ends the head even when it comes first; the parse then sets VSSI_ERR_HTTP
                // for the missing status line.
                if (r.statusLine.empty() && r.headers.empty() && !line.empty()) {
                    r.statusLine = line;
                } else if (!line.empty()) {
                    if (r.headers.size() >= kVssiHttpMaxHeaders) {
                        LOG_ERROR("Failed to collect header %zu of reply.", r.headers.size());
                        return VSSI_ERR_NO_MEM;
                    }
                    r.headers.push_back(line);
                } else {
                    VSSI_ParseHTTPReply(r);
                    // Without a length or chunks the end of the body is unknown, and the following
                    // reply could not be found.
                    if (r.lengthUnreadable && !r.chunked) {
                        LOG_ERROR("Reply body length is no one number.");
                        return VSSI_ERR_HTTP;
                    }
                    r.phase = r.chunked ? Phase::ChunkSize : Phase::Body;
                    // An empty body must finish here: with no more bytes to come, the loop would
                    // break in Body and wait for data that is not due.
                    if (r.phase == Phase::Body && r.contentLength == 0) r.phase = Phase::Done;
                }
            } else if (r.phase == Phase::ChunkSize) {
                // Hexadecimal digits, then at most an extension after ';' (no blanks, sign
                // or "0x" before them, nothing else after them).
                uint64_t size = 0;
                const char* first = line.data();
                const char* last = first + line.size();
                // Base 16 without a prefix: "1A;x" gives 26 and stops at ';'. A value too large
                // for 64 bits sets `error` and is refused like a line without digits.
                const auto [end, error] = std::from_chars(first, last, size, 16);
                if (end == first || error != std::errc() || (end != last && *end != ';' && *end != ' ' && *end != '\t'))
                    return VSSI_ERR_HTTP;
                r.chunkLeft = size;
                // A chunk of size zero is the last one; trailer lines follow up to an empty line.
                r.phase = size == 0 ? Phase::Trailer : Phase::ChunkData;
            } else if (r.phase == Phase::ChunkEnd) {
                // This line is the break that follows the chunk's data, not a new size.
                r.phase = Phase::ChunkSize;
            } else if (line.empty()) {  // trailer ends at the empty line
                r.phase = Phase::Done;
            }
            continue;
        }
        if (at >= length) break;
        const size_t avail = length - at;
        if (r.phase == Phase::ChunkData) {
            // A chunked body is read and dropped: range replies are not expected in chunks.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, r.chunkLeft));
            // The chunk may span several calls: with 10 bytes left and 4 available, 6 remain for
            // the next one.
            r.chunkLeft -= n;
            at += n;
            if (r.chunkLeft == 0) r.phase = Phase::ChunkEnd;
            continue;
        }
        // Body by content length: copy what fits the caller's buffer, absorb the rest.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, r.contentLength - r.bodyTaken));
        // The body of a failed reply is counted but not copied, so an error page does not land in
        // the caller's buffer.
        if (r.result == 0 && r.copied < r.bufferSize && r.buffer != nullptr) {
            // With a buffer of 100, 90 copied and 30 arriving, 10 are copied while `bodyTaken`
            // still grows by 30. Counting all 30 keeps the end of the body right.
            const size_t c = std::min(n, r.bufferSize - r.copied);
            memcpy(r.buffer + r.copied, data + at, c);
            r.copied += c;
        }
        r.bodyTaken += n;
        at += n;
        if (r.bodyTaken == r.contentLength) r.phase = Phase::Done;
    }
    *consumed = at;
    return r.phase == Phase::Done ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Connections

namespace {

// One read from queueing to callback. `buffer` and `length` belong to the caller and must stay
// valid until the callback runs; `*length` holds the wanted size until then and the bytes
// delivered afterwards.
struct RangeRead {
    std::string path;
    uint64_t offset = 0;
    size_t* length = nullptr;
    char* buffer = nullptr;
    void* context = nullptr;
    VSSI_Callback callback = nullptr;
    VSSI_HttpReply reply;
};

// One socket and its unanswered reads, in the order they were sent. HTTP answers pipelined
// requests in that order, so a reply needs no other match than the front of `sent`.
struct Slot {
    VPLSocket__t socket = VPLSOCKET_INVALID;
    // Set after a reply with "Connection: close"; no new read goes to the slot until HTTPCommError
    // has closed the socket and cleared this.
    bool stale = false;
    // Set by a completed reply without "Connection: close"; it permits pipelining on this socket.
    bool keepAlive = false;
    std::deque<std::unique_ptr<RangeRead>> sent;  // the front one's reply is being read
    VPLTime_t lastActivity = 0;
};

}  // namespace

struct VSSI_HttpConnection {
    std::string host;
    VPLNet_addr_t addr = VPLNET_ADDR_INVALID;
    uint16_t port = 0;
    Slot slots[kSlots];
    int current = 0;
    // While set, no pending read is sent, but replies are still read and timeouts still apply.
    bool suspended = false;
    VPLTime_t timeout = 0;
    std::deque<std::unique_ptr<RangeRead>> pending;
};

namespace {

char g_recvBuffer[16 * 1024];  // shared by all HTTP sockets: only the network thread reads

// Takes the front read out of the slot before its callback runs, so the callback finds the slot
// without it. The read is destroyed on return: a caller must copy what it still needs from it
// beforehand.
void CompleteHTTPCommand(Slot& slot, int result) {
    std::unique_ptr<RangeRead> cmd = std::move(slot.sent.front());
    slot.sent.pop_front();
    if (cmd->reply.close) {
        LOG_INFO("Marking socket %i stale due to Connection: close header.", slot.socket);
        slot.stale = true;
    } else {
        slot.keepAlive = true;
    }
    // A body shorter than asked for lowers `*length`: 100 wanted and 60 copied leaves 60. A longer
    // body does not raise it, as copying stops at the buffer size.
    if (result == 0 && cmd->length != nullptr && cmd->reply.copied < *cmd->length) *cmd->length = cmd->reply.copied;
    if (result != 0 && cmd->length != nullptr) *cmd->length = cmd->reply.copied;
    LOG_DEBUG("Completing command from socket %i with result %d.", slot.socket, result);
    if (cmd->callback != nullptr) cmd->callback(cmd->context, result);
}

// Fails only the front read, whose reply was due, and returns the others to `pending`. With
// nothing in `sent` it just closes the socket, which is how an idle or stale slot is reset for a
// new connection.
void HTTPCommError(VSSI_HttpConnection* c, Slot& slot, int error) {
    LOG_WARN("Closing socket %i due to command error %d", slot.socket, error);
    if (!slot.sent.empty()) {
        std::unique_ptr<RangeRead> cmd = std::move(slot.sent.front());
        slot.sent.pop_front();
        if (cmd->length != nullptr) *cmd->length = 0;
        if (cmd->callback != nullptr) cmd->callback(cmd->context, error);
    }
    // The reads queued behind it go back to the front and are sent again.
    while (!slot.sent.empty()) {
        // Taken from the back and pushed to the front, the reads keep their order: B, C in the
        // slot ahead of pending D become B, C, D.
        std::unique_ptr<RangeRead> cmd = std::move(slot.sent.back());
        slot.sent.pop_back();
        // A fresh reply drops all parser state, and with it the buffer fields, which must be set
        // again. `*length` still holds the wanted size, as this read has not completed.
        cmd->reply = VSSI_HttpReply{};
        cmd->reply.buffer = cmd->buffer;
        cmd->reply.bufferSize = *cmd->length;
        c->pending.push_front(std::move(cmd));
    }
    VSSI_CloseSocket(slot.socket);
    slot.stale = false;
    slot.keepAlive = false;
    VSSI_Notify();
}

// Connects the slot if it has no socket yet, then sends one GET. The caller puts the read in
// `sent` only after a return of 0.
int SendHTTP(VSSI_HttpConnection* c, Slot& slot, RangeRead& cmd, VPLTime_t now) {
    slot.lastActivity = now;
    if (reconnect_server(slot.socket, c->addr, c->port, false, nullptr, -1, -1) < 0) return VSSI_ERR_COMM;
    // The end of an HTTP byte range is inclusive: offset 200 with length 100 asks for
    // bytes=200-299.
    const uint64_t last = cmd.offset + (*cmd.length > 0 ? *cmd.length - 1 : 0);
    char request[4096];
    const int n = snprintf(request, sizeof request,
                           "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: vssi/0.1\r\nAccept: */*\r\nRange: "
                           "bytes=%" PRIu64 "-%" PRIu64 "\r\n\r\n",
                           cmd.path.c_str(), c->host.c_str(), c->port, cmd.offset, last);
    // snprintf returns the length the full text would have had, so an overlong path is refused
    // rather than sent cut off.
    if (n < 0 || n >= static_cast<int>(sizeof request)) {
        LOG_ERROR("Failed to allocate memory to send request.");
        return VSSI_ERR_NO_MEM;
    }
    if (VSSI_Sendall(slot.socket, request, static_cast<size_t>(n)) != n) {
        LOG_ERROR("Failed to send HTTP request.");
        return VSSI_ERR_COMM;
    }
    return 0;
}

// Hands out pending reads in order until no slot can take one. On a new connection six reads put
// one on each of the four slots; the other two wait until a reply sets `keepAlive` or empties a
// slot.
void SendHTTPCommands(VSSI_HttpConnection* c, VPLTime_t now) {
    if (c->suspended) return;
    while (!c->pending.empty()) {
        int chosen = -1;
        for (int i = 0; i < kSlots; ++i) {
            // The search starts at the slot used last and wraps: from 2 it tries 2, 3, 0, 1. A
            // keep-alive slot is thus filled before the next is tried.
            const int k = (c->current + i) % kSlots;
            Slot& s = c->slots[k];
            if (!s.stale && s.sent.size() < kMaxPipelined && (s.keepAlive || s.sent.empty())) {
                chosen = k;
                break;
            }
        }
        if (chosen < 0) return;
        c->current = chosen;
        Slot& slot = c->slots[chosen];
        std::unique_ptr<RangeRead> cmd = std::move(c->pending.front());
        c->pending.pop_front();
        const int rc = SendHTTP(c, slot, *cmd, now);
        if (rc != 0) {
            LOG_ERROR("Got Error %d sending command. Aborting command.", rc);
            if (cmd->length != nullptr) *cmd->length = 0;
            if (cmd->callback != nullptr) cmd->callback(cmd->context, rc);
            // Only this read fails; the rest stay in `pending` for a later pass.
            return;
        }
        slot.sent.push_back(std::move(cmd));
    }
}

// Does one receive per call, yet that may hold the end of one reply and several whole ones, so the
// loop feeds the remainder to the next front read.
void ReceiveHTTPResponse(VSSI_HttpConnection* c, Slot& slot) {
    const int n = VPLSocket_Recv(slot.socket, g_recvBuffer, sizeof g_recvBuffer);
    if (n == VPL_ERR_AGAIN || n == VPL_ERR_INTR) {
        LOG_DEBUG("Nothing to receive now.");
        return;
    }
    if (n <= 0) {
        if (n == 0) LOG_INFO("Got socket closed for connection %i.", slot.socket);
        else LOG_ERROR("Got socket error %d for connection %i.", n, slot.socket);
        HTTPCommError(c, slot, VSSI_ERR_COMM);
        return;
    }
    size_t at = 0;
    while (at < static_cast<size_t>(n)) {
        if (slot.sent.empty()) {
            LOG_WARN("Received %zu bytes of data on socket %i without an active command.", n - at, slot.socket);
            return;
        }
        RangeRead& cmd = *slot.sent.front();
        size_t used = 0;
        const int rc = VSSI_HttpReplyFeed(cmd.reply, g_recvBuffer + at, static_cast<size_t>(n) - at, &used);
        at += used;
        if (rc < 0) {
            HTTPCommError(c, slot, rc);
            return;
        }
        // Zero means the reply is unfinished and has consumed everything; its state waits in the
        // read for the next receive.
        if (rc == 0) return;
        // Saved now because CompleteHTTPCommand destroys the read that `cmd` refers to.
        const bool close = cmd.reply.close;
        LOG_DEBUG("Completed command reply. %zubytes remaining", static_cast<size_t>(n) - at);
        CompleteHTTPCommand(slot, cmd.reply.result);
        if (close) {
            LOG_DEBUG("Trashing %zu bytes on closed connection.", static_cast<size_t>(n) - at);
            return;
        }
    }
}

}  // namespace

// Returns null before initialization, for a null host or when memory runs out. No socket is opened
// here; SendHTTP connects a slot when it first has a read for it.
VSSI_HttpConnection* VSSI_HttpConnectionCreate(const char* host, uint16_t port, VPLTime_t idleTimeout) {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    if (!st.initialized || host == nullptr) return nullptr;
    auto* c = new (std::nothrow) VSSI_HttpConnection;
    if (c == nullptr) return nullptr;
    c->host = host;
    c->addr = VPLNet_ResolveAddress(host);
    c->port = port;
    c->timeout = idleTimeout;
    st.httpConnections.push_front(c);
    return c;
}

// A pointer not in the list is ignored. Reads still open get VSSI_ERR_ABORTED and a length of 0
// before the connection is deleted.
void VSSI_HttpConnectionDestroy(VSSI_HttpConnection* c) {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    auto& list = st.httpConnections;
    if (std::find(list.begin(), list.end(), c) == list.end()) return;
    // Unlisted before any callback runs, so a nested call from a callback, which the recursive
    // lock lets in, returns at the check above.
    list.remove(c);
    // Slots come before `pending`: HTTPCommError aborts one read and moves the others there, where
    // the next loop aborts them.
    for (Slot& s : c->slots) {
        while (!s.sent.empty()) HTTPCommError(c, s, VSSI_ERR_ABORTED);
        VSSI_CloseSocket(s.socket);
    }
    for (auto& cmd : c->pending) {
        if (cmd->length != nullptr) *cmd->length = 0;
        if (cmd->callback != nullptr) cmd->callback(cmd->context, VSSI_ERR_ABORTED);
    }
    delete c;
    VSSI_Notify();
}

// Checks and queues; nothing is sent here. Refused arguments call the callback at once, on the
// caller's thread and with the lock held. The path is copied.
void VSSI_HttpRangeRead(VSSI_HttpConnection* c, const char* path, uint64_t offset, char* buffer, size_t* length,
                        void* context, VSSI_Callback callback) {
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    if (!st.initialized) {
        if (callback) callback(context, VSSI_ERR_NOT_INIT);
        return;
    }
    if (c == nullptr || path == nullptr || buffer == nullptr || length == nullptr || *length == 0) {
        if (callback) callback(context, VSSI_ERR_PARAM);
        return;
    }
    auto cmd = std::make_unique<RangeRead>();
    cmd->path = path;
    cmd->offset = offset;
    cmd->buffer = buffer;
    cmd->length = length;
    cmd->context = context;
    cmd->callback = callback;
    cmd->reply.buffer = buffer;
    cmd->reply.bufferSize = *length;
    c->pending.push_back(std::move(cmd));
    VSSI_Notify();  // the next service pass hands it to a socket
}

void VSSI_ServiceHttp(VPLTime_t now, VSSI_ReadyTest recvReady, void* ctx) {
    std::vector<VSSI_HttpConnection*> list(VSSI_GetState().httpConnections.begin(),
                                           VSSI_GetState().httpConnections.end());
    for (VSSI_HttpConnection* c : list) {
        for (Slot& s : c->slots) {
            if (s.socket == VPLSOCKET_INVALID) continue;
            if (recvReady(s.socket, ctx)) {
                s.lastActivity = now;
                ReceiveHTTPResponse(c, s);
            } else if (c->timeout != 0 && s.lastActivity + c->timeout < now) {
                LOG_WARN("Timing out HTTP connection %i to %s:%d due to timeout. %" PRIu64 "us since last activity.",
                         s.socket, c->host.c_str(), c->port, now - s.lastActivity);
                HTTPCommError(c, s, VSSI_ERR_TIMEOUT);
            }
        }
        // Sending comes after reading, so slots freed by replies in this pass are refilled at
        // once.
        SendHTTPCommands(c, now);
    }
}

void VSSI_CollectHttpSockets(VSSI_SocketCollector collector, void* ctx) {
    for (VSSI_HttpConnection* c : VSSI_GetState().httpConnections) {
        for (Slot& s : c->slots) {
            if (s.socket != VPLSOCKET_INVALID) collector(s.socket, true, false, ctx);
        }
    }
}

void VSSI_HttpDeadline(VPLTime_t now, VPLTime_t& next) {
    for (VSSI_HttpConnection* c : VSSI_GetState().httpConnections) {
        for (Slot& s : c->slots) {
            if (s.socket != VPLSOCKET_INVALID && c->timeout != 0) {
                // The extra 1 matches the strict comparison in VSSI_ServiceHttp: with activity at
                // 1000 and a timeout of 500, the slot expires at 1501, not 1500. Without it a wake
                // at 1500 would find nothing to do.
                VSSI_LowerDeadline(next, now, s.lastActivity + c->timeout + 1);
            }
        }
    }
}

// Each destroy takes the front connection off the list, which is what ends the loop.
void VSSI_FreeAllHttp() {
    while (!VSSI_GetState().httpConnections.empty()) {
        VSSI_HttpConnectionDestroy(VSSI_GetState().httpConnections.front());
    }
}
