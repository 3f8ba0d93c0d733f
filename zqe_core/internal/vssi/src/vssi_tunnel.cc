// Secure tunnels: a reliable byte stream to a service on another device, carried over one
// TCP connection as signed and (by default) encrypted storage-service messages.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "log.h"
#include "vpl_error.h"
#include "vssi_internal.h"

using namespace vssi_proto;

namespace {

// The limit is soft: it is tested before a message is added, so a direction that holds one byte
// less than 1048576 still takes one more whole message.
constexpr size_t kFlowLimit = 1024 * 1024;  // queued or buffered bytes per direction
// Times are in microseconds, so this is 5 seconds, counted from the tunnel's last activity.
constexpr VPLTime_t kAuthTimeout = 5 * 1000000;
constexpr VPLTime_t kResetTimeout = 10 * 1000000;

// A waiter is used once: it is taken off its list before its callback runs, and a caller that
// wants to wait again has to register again.
struct Waiter {
    void* context;
    VSSI_Callback callback;
};

}  // namespace

// State of one tunnel, shared by the callers' threads and the service pass. Callers fill sendQueue
// and drain recvQueue, while DoSend and DoRecv do the opposite from the socket side. The lock is
// recursive because callbacks run with it held and may call straight back into the tunnel
// functions on the same thread.
struct VSSI_SecureTunnel {
    std::recursive_mutex lock;
    VSSI_Session* session = nullptr;
    uint64_t deviceId = 0;
    // Counts from lastActivity, and is looked at only while a direct tunnel authenticates or a
    // reset is outstanding. VPLTIME_INVALID switches it off.
    VPLTime_t timeout = kAuthTimeout;
    VPLTime_t lastActivity = 0;
    bool authenticated = false;
    // The caller's handle slot. It is filled only once the tunnel is authenticated, so a failed
    // connect leaves it null.
    VSSI_SecureTunnel** out = nullptr;
    void* context = nullptr;
    VSSI_Callback connectCallback = nullptr;
    int lastError = 0;
    VPLSocket__t socket = VPLSOCKET_INVALID;
    // Set by caller threads under the tunnel lock, read by the service pass.
    std::atomic<bool> wantRecv{false};
    std::atomic<bool> wantSend{false};
    // Once set, the public calls treat the tunnel as closed and the next service pass frees it.
    std::atomic<bool> destroyPending{false};
    VPLNet_addr_t addr = VPLNET_ADDR_INVALID;
    uint16_t port = 0;
    int route = 0;
    std::deque<std::unique_ptr<VSSI_Message>> sendQueue;
    // Bytes of the front message already given to the socket. They are already deducted from
    // queuedBytes, which counts unsent bytes only.
    size_t headSent = 0;
    size_t queuedBytes = 0;
    uint32_t sequence = 0;
    std::vector<Waiter> sendWaiters, recvWaiters, resetWaiters;
    std::deque<std::vector<uint8_t>> recvQueue;
    // Bytes of the front block the user has already read. buffered equals the sizes of all blocks
    // in recvQueue minus this.
    size_t headConsumed = 0;
    size_t buffered = 0;
    // True from the reset request until a reset message arrives. Meanwhile sends are refused and
    // incoming data is dropped.
    bool resetting = false;
    VSSI_RecvBuffer rbuf;
    bool headerChecked = false;
    // Protection used for data messages. It stays at the default unless the peer's authentication
    // reply names another one.
    VSSI_Triple triple = kVssiDefaultTriple;
    int p2pResult = 0;
};

namespace {

// Ends every wait on the list with the given result, which is 0 when the wait succeeded. The list
// is swapped out first because a callback may register a new waiter: that one lands in the emptied
// list and waits for the next event, instead of changing the vector being walked.
void FailWaiters(std::vector<Waiter>& waiters, int result) {
    std::vector<Waiter> taken;
    taken.swap(waiters);
    for (const Waiter& w : taken) w.callback(w.context, result);
}

// The pointer is cleared before the call, so the connect result is reported at most once even
// though closing, disconnecting and destroying all come through here.
void CallConnect(VSSI_SecureTunnel* t, int result) {
    VSSI_Callback cb = t->connectCallback;
    t->connectCallback = nullptr;
    if (cb != nullptr) cb(t->context, result);
}

// Closes the connection; buffered data stays readable on an authenticated tunnel.
void CloseTunnel(VSSI_SecureTunnel* t) {
    LOG_INFO("Closing tunnel connection %i.", t->socket);
    std::lock_guard<std::recursive_mutex> lock(t->lock);
    VSSI_CloseSocket(t->socket);
    t->wantSend = false;
    t->wantRecv = false;
    VSSI_Notify();
    FailWaiters(t->sendWaiters, VSSI_ERR_COMM);
    FailWaiters(t->recvWaiters, VSSI_ERR_COMM);
    FailWaiters(t->resetWaiters, VSSI_ERR_COMM);
    // Before authentication the user has no handle to disconnect with, so the tunnel reports the
    // failure and marks itself for destruction. An authenticated one keeps its record until the
    // user disconnects. An error set earlier, such as the peer's refusal status, takes precedence
    // over the general one.
    if (!t->authenticated) {
        if (t->lastError == 0) t->lastError = VSSI_ERR_COMM;
        CallConnect(t, t->lastError);
        t->destroyPending = true;
    }
}

void DestroyTunnel(VSSI_SecureTunnel* t) {
    LOG_INFO("Destroying tunnel connection %i.", t->socket);
    {
        // This scope has to end before the delete below, otherwise the guard would unlock a mutex
        // that no longer exists.
        std::lock_guard<std::recursive_mutex> lock(t->lock);
        FailWaiters(t->sendWaiters, VSSI_ERR_COMM);
        FailWaiters(t->recvWaiters, VSSI_ERR_COMM);
        FailWaiters(t->resetWaiters, VSSI_ERR_COMM);
        CallConnect(t, t->lastError != 0 ? t->lastError : VSSI_ERR_COMM);
        VSSI_CloseSocket(t->socket);
    }
    // This changes the shared list, which is why VSSI_ServiceTunnels walks a copy of it.
    VSSI_GetState().tunnels.remove(t);
    delete t;
    VSSI_Notify();
}

// Acts on the one complete message in rbuf. DoRecv calls it after both the header and the data
// check have passed, and clears rbuf afterwards, so anything to be kept must be copied out here.
void DispatchMessage(VSSI_SecureTunnel* t) {
    uint8_t* msg = t->rbuf.data.data();
    const uint8_t code = msg[kOffCommand];
    // The field is read as a signed 16-bit value, so 0xFFFF becomes -1.
    const int16_t status = static_cast<int16_t>(VSSI_Get16(msg + kOffStatus));
    const uint32_t bodyLength = VSSI_Get32(msg + kOffBodyLength);
    const uint8_t* body = msg + kHeaderSize;
    switch (code) {
    // Both codes end an outstanding reset in the same way. Reset waiters and blocked senders go on
    // with 0, whereas receivers get VSSI_ERR_ABORTED because the stream they were waiting on was
    // cut. The timeout is switched off again.
    case kTunnelReset:
    case kResetReply: {
        std::lock_guard<std::recursive_mutex> lock(t->lock);
        t->resetting = false;
        t->timeout = VPLTIME_INVALID;
        FailWaiters(t->resetWaiters, 0);
        FailWaiters(t->sendWaiters, 0);
        FailWaiters(t->recvWaiters, VSSI_ERR_ABORTED);
        return;
    }
    case kTunnelData:
    case kDataReply: {
        std::lock_guard<std::recursive_mutex> lock(t->lock);
        // The reset has already emptied the receive queue, and data arriving before its answer
        // must not fill it again.
        if (t->resetting) return;
        uint32_t dataLength = 0;
        if (!VSSI_TunnelDataLength(body, bodyLength, &dataLength)) {
            LOG_ERROR("Data length %u does not fit the body of %u bytes on secure tunnel to %" PRIu64 ".",
                      dataLength, bodyLength, t->deviceId);
            CloseTunnel(t);
            return;
        }
        // An empty message must not wake the receivers, as they would find nothing to read.
        if (dataLength == 0) return;
        try {
            // The first 4 body bytes are the length field. With a length of 5 the block is body[4]
            // to body[8], and any bytes after that are ignored.
            t->recvQueue.emplace_back(body + 4, body + 4 + dataLength);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("Unable to allocate space for received data on secure tunnel to %" PRIu64 ".", t->deviceId);
            CloseTunnel(t);
            return;
        }
        t->buffered += dataLength;
        // Closes the receive window: with wantRecv off, DoRecv stops reading and the socket is no
        // longer offered for reading. VSSI_SecureTunnelReceive opens it again once the user has
        // drained enough.
        if (t->buffered >= kFlowLimit && t->wantRecv) {
            t->wantRecv = false;
            VSSI_Notify();
        }
        FailWaiters(t->recvWaiters, 0);
        return;
    }
    case kAuthenticateReply: {
        std::lock_guard<std::recursive_mutex> lock(t->lock);
        if (t->authenticated) {
            LOG_INFO("Got proxy request reply while authenticated secure tunnel to %" PRIu64 ".", t->deviceId);
            return;
        }
        if (status != 0) {
            t->lastError = status;
            LOG_ERROR("Secure tunnel to %" PRIu64 " not authenticated. Code %d", t->deviceId, status);
            CloseTunnel(t);
            return;
        }
        t->authenticated = true;
        // Bytes 4 to 6 of the reply hold the protection the peer chose. A shorter reply leaves the
        // default in place.
        if (bodyLength >= 7) {
            t->triple = VSSI_Triple{body[4], body[5], body[6]};
            LOG_INFO("Secure tunnel %i to %" PRIu64 " security: %d.%d.%d.", t->socket, t->deviceId, body[4], body[5],
                     body[6]);
        }
        // The handle is stored before the callback runs, so the callback can already use it.
        if (t->out != nullptr) *t->out = t;
        CallConnect(t, 0);
        return;
    }
    default:
        LOG_ERROR("Incoming reply of unexpected type 0x%x received on secure tunnel to %" PRIu64 ".", code,
                  t->deviceId);
        t->lastError = status != 0 ? status : VSSI_ERR_COMM;
        CloseTunnel(t);
        return;
    }
}

// Data messages are protected with the tunnel's negotiated triple, and the other kinds with fixed
// ones. DoRecv uses this to pick what to verify against.
bool IsData(uint8_t code) { return code == kTunnelData || code == kDataReply; }

}  // namespace

// Reads the length field at the start of a data body and tells whether that many bytes really
// follow it. A 10-byte body allows a length of up to 6. The 4 is subtracted on the right rather
// than added on the left, because a length of 0xFFFFFFFF plus 4 would wrap to 3 and pass. With
// fewer than 4 bytes *dataLength is left untouched.
bool VSSI_TunnelDataLength(const uint8_t* body, uint32_t bodyLength, uint32_t* dataLength) {
    if (bodyLength < 4) return false;
    *dataLength = VSSI_Get32(body);
    return *dataLength <= bodyLength - 4;
}

namespace {

// Collects messages piece by piece in rbuf, checks them and hands them to DispatchMessage. The
// round limit of 64 keeps one busy tunnel from holding up the others in the same pass. rbuf and
// headerChecked are used on the service side only, so they are handled here without the tunnel
// lock.
void DoRecv(VSSI_SecureTunnel* t, VPLTime_t now) {
    // Read until the socket has nothing more, the window closes or the tunnel closes.
    for (int round = 0; round < 64 && t->socket != VPLSOCKET_INVALID && t->wantRecv; ++round) {
        const int n = VSSI_RecvMessagePart(t->socket, t->rbuf);
        // A partly read message stays in rbuf and is continued on a later pass.
        if (n == VPL_ERR_AGAIN || n == VPL_ERR_INTR) return;
        if (n == 0) {
            LOG_INFO("Got socket closed for connection %i.", t->socket);
            CloseTunnel(t);
            return;
        }
        if (n < 0) {
            LOG_ERROR("Got socket error %d for connection %i.", n, t->socket);
            CloseTunnel(t);
            return;
        }
        t->lastActivity = now;
        uint8_t* msg = t->rbuf.data.data();
        // The header is checked once, as soon as it is whole, so a bad one closes the tunnel
        // before its body is collected.
        if (t->rbuf.HaveHeader() && !t->headerChecked) {
            const VSSI_Triple triple = IsData(msg[kOffCommand]) ? t->triple : VSSI_Triple{2, 1, 0};
            const int rc = VSSI_VerifyHeader(msg, t->session, triple);
            if (rc != 0) {
                LOG_ERROR("Got invalid header (%d) on connection %i.", rc, t->socket);
                CloseTunnel(t);
                return;
            }
            t->headerChecked = true;
        }
        if (!t->rbuf.Complete()) continue;
        const VSSI_Triple triple = IsData(msg[kOffCommand]) ? t->triple : kVssiDefaultTriple;
        if (VSSI_VerifyData(msg, t->rbuf.received, t->session, triple) != 0) {
            LOG_ERROR("Incoming reply type %x has bogus data signature.", msg[kOffCommand]);
            CloseTunnel(t);
            return;
        }
        DispatchMessage(t);
        // Both must be cleared together and only after the dispatch, which still reads from rbuf.
        // If headerChecked stayed set, the next message would skip its header check.
        t->rbuf.Reset();
        t->headerChecked = false;
        if (t->destroyPending) return;
    }
}

// Sends as much of the queue as the socket takes. If 400 of a 1000-byte message go out, headSent
// becomes 400, queuedBytes drops by 400, and the next pass goes on at offset 400.
void DoSend(VSSI_SecureTunnel* t, VPLTime_t now) {
    std::lock_guard<std::recursive_mutex> lock(t->lock);
    while (!t->sendQueue.empty() && t->socket != VPLSOCKET_INVALID) {
        VSSI_Message& head = *t->sendQueue.front();
        const int n = VPLSocket_Send(t->socket, head.block.data() + t->headSent, head.length - t->headSent);
        if (n <= 0) break;  // a dead connection shows on the receive side
        t->headSent += static_cast<size_t>(n);
        t->queuedBytes -= static_cast<size_t>(n);
        if (t->headSent == head.length) {
            t->sendQueue.pop_front();
            t->headSent = 0;
        }
    }
    // During a reset, senders keep waiting until its answer arrives. A sender woken here may queue
    // more at once, so the test for an empty queue comes after this.
    if (t->queuedBytes < kFlowLimit && !t->resetting) FailWaiters(t->sendWaiters, 0);
    if (t->sendQueue.empty() && t->wantSend) {
        t->wantSend = false;
        VSSI_Notify();
    }
    t->lastActivity = now;
}

// The caller must hold the tunnel lock. There is no flow limit here, so authentication and reset
// messages get in even when the queue is full; VSSI_SecureTunnelSend makes that test itself. The
// service thread is notified only when sending was off before.
void Enqueue(VSSI_SecureTunnel* t, std::unique_ptr<VSSI_Message> message) {
    t->queuedBytes += message->length;
    t->sendQueue.push_back(std::move(message));
    if (!t->wantSend) {
        t->wantSend = true;
        VSSI_Notify();
    }
}

// Completion of a proxied connect. The tunnel enters the shared list only on success, so on
// failure it can be deleted directly. The callback and its context are copied out first because
// the tunnel may be gone by the time they are needed.
void ProxiedDone(void* context, int result) {
    auto* t = static_cast<VSSI_SecureTunnel*>(context);
    VSSI_Callback cb = t->connectCallback;
    void* cbContext = t->context;
    t->connectCallback = nullptr;
    if (result != 0) {
        delete t;
    } else {
        {
            std::lock_guard<std::recursive_mutex> lock(t->lock);
            t->authenticated = true;
            t->wantRecv = true;
            t->lastActivity = VPLTime_GetMonotonicTime();
            t->timeout = VPLTIME_INVALID;
            if (t->out != nullptr) *t->out = t;
        }
        VSSI_GetState().tunnels.push_front(t);
        VSSI_Notify();
    }
    // Called last, when a successful tunnel is already listed: VSSI_SecureTunnelDisconnect ignores
    // tunnels it cannot find, so a callback that disconnects at once depends on this order.
    if (cb != nullptr) cb(cbContext, result);
}

}  // namespace

// The outcome is reported through the callback alone, possibly before this function returns. A
// proxied tunnel is finished by ProxiedDone. A direct one is connected here, queues its
// AUTHENTICATE message and becomes usable when DispatchMessage sees the reply.
void VSSI_SecureTunnelConnect(VSSI_Session* session, const char* host, uint16_t port, int route, uint64_t deviceId,
                              VSSI_SecureTunnel** out, void* context, VSSI_Callback callback) {
    if (out != nullptr) *out = nullptr;
    VSSI_State& st = VSSI_GetState();
    {
        std::lock_guard<std::recursive_mutex> lock(st.lock);
        if (!st.initialized) {
            LOG_ERROR("VSSI is not initialized. Call VSSI_Init() first.");
            if (callback) callback(context, VSSI_ERR_NOT_INIT);
            return;
        }
    }
    if (route < VSSI_ROUTE_DIRECT || route > VSSI_ROUTE_DIRECT_INTERNAL || host == nullptr) {
        if (callback) callback(context, VSSI_ERR_PARAM);
        return;
    }
    auto* t = new (std::nothrow) VSSI_SecureTunnel;
    if (t == nullptr) {
        LOG_ERROR("Failed memory allocation on creating secure tunnel.");
        if (callback) callback(context, VSSI_ERR_NO_MEM);
        return;
    }
    t->session = session;
    t->deviceId = deviceId;
    t->connectCallback = callback;
    t->context = context;
    t->out = out;
    t->lastActivity = VPLTime_GetMonotonicTime();
    t->addr = VPLNet_ResolveAddress(host);
    t->port = port;
    t->route = route;
    if (route == VSSI_ROUTE_PROXY || route == VSSI_ROUTE_PROXY_P2P) {
        std::lock_guard<std::recursive_mutex> lock(st.lock);
        // From here on ProxiedDone owns the tunnel and may already have freed it, so it is not
        // touched again.
        VSSI_OpenProxiedConnection(session, host, port, deviceId, 3, route == VSSI_ROUTE_PROXY_P2P, &t->socket,
                                   &t->p2pResult, t, ProxiedDone);
        return;
    }
    const bool internal = route == VSSI_ROUTE_DIRECT_INTERNAL;
    // Both direct routes are stored as one value, so the timeout tests need to compare with
    // VSSI_ROUTE_DIRECT only.
    t->route = VSSI_ROUTE_DIRECT;
    // Usable only while the tunnel is not yet in the shared list. It reports through the
    // function's own parameters because the tunnel is already deleted.
    auto fail = [&](int error) {
        VSSI_CloseSocket(t->socket);
        delete t;
        if (callback) callback(context, error);
    };
    if (t->addr == VPLNET_ADDR_INVALID || reconnect_server(t->socket, t->addr, port, false, nullptr, 4, 5) < 0) {
        LOG_ERROR("Failed to open direct connection to device %" PRIu64 " to address %s:%u", deviceId, host, port);
        fail(VSSI_ERR_COMM);
        return;
    }
    // The short form is the 8-byte device id alone. The long form adds two 4-byte fields and three
    // protection bytes: 8 + 4 + 4 + 3 = 19.
    uint8_t body[19] = {};
    VSSI_Put64(body, deviceId);
    size_t bodyLength = 8;
    if (internal && VSSI_IsPrivateAddress(t->addr)) {
        // The long form names the protection the tunnel asks for. It always asks for
        // signing and encryption, on the local network too; the peer still chooses.
        VSSI_Put32(body + 8, 1);
        VSSI_Put32(body + 12, 0);
        body[16] = kVssiDefaultTriple.signMode;
        body[17] = kVssiDefaultTriple.signType;
        body[18] = kVssiDefaultTriple.encType;
        bodyLength = sizeof body;
    }
    std::unique_ptr<VSSI_Message> auth =
        VSSI_ComposeMessage(session, kVssiDefaultTriple, VSSI_PrepareMessage(kAuthenticate, 0, body, bodyLength));
    if (auth == nullptr) {
        fail(VSSI_ERR_NO_MEM);
        return;
    }
    // The state lock is taken before the tunnel lock, the same order as in
    // VSSI_SecureTunnelDisconnect. Keep it, or two threads could block each other.
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    LOG_INFO("Sending AUTHENTICATE (%p size %zu) on secure tunnel %i.", static_cast<void*>(auth.get()), auth->length,
             t->socket);
    {
        std::lock_guard<std::recursive_mutex> tl(t->lock);
        Enqueue(t, std::move(auth));
        t->lastActivity = VPLTime_GetMonotonicTime();
        t->wantRecv = true;
    }
    st.tunnels.push_front(t);
    VSSI_Notify();
}

// Queues one message and returns how many bytes it took, which can be fewer than length; the
// caller sends the rest with further calls. A positive result means queued, not delivered. On
// VSSI_ERR_AGAIN, VSSI_SecureTunnelWaitToSend tells when to try again.
int VSSI_SecureTunnelSend(VSSI_SecureTunnel* t, const char* data, size_t length) {
    if (t == nullptr || data == nullptr || length == 0) return VSSI_ERR_PARAM;
    std::lock_guard<std::recursive_mutex> lock(t->lock);
    if (t->socket == VPLSOCKET_INVALID || t->destroyPending) return VSSI_ERR_COMM;
    if (t->queuedBytes >= kFlowLimit || t->resetting) return VSSI_ERR_AGAIN;
    // A message carries at most the body limit, which the peer enforces as we do.
    const size_t part = std::min(length, VSSI_TUNNEL_MAX_DATA);
    uint8_t lengthField[4];
    VSSI_Put32(lengthField, static_cast<uint32_t>(part));
    std::unique_ptr<VSSI_Message> message =
        VSSI_ComposeMessage(t->session, t->triple, VSSI_PrepareMessage(kTunnelData, t->sequence, lengthField, 4, data, part));
    if (message == nullptr) return VSSI_ERR_NO_MEM;
    // Advanced only once the message exists, so a failed allocation leaves no gap in the numbers.
    ++t->sequence;
    LOG_DEBUG("Queuing message (%p) size %zu (contains %zu bytes) Secuity:%d.%d.%d for send on secure tunnel %i to "
              "device %" PRIu64 ".",
              static_cast<void*>(message.get()), message->length, part, t->triple.signMode, t->triple.signType,
              t->triple.encType, t->socket, t->deviceId);
    Enqueue(t, std::move(message));
    return static_cast<int>(part);
}

// The callback may run inside this call, with the tunnel lock held. The wait condition mirrors the
// VSSI_ERR_AGAIN test in VSSI_SecureTunnelSend, so the two must change together.
void VSSI_SecureTunnelWaitToSend(VSSI_SecureTunnel* t, void* context, VSSI_Callback callback) {
    if (t == nullptr || callback == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(t->lock);
    if (t->socket == VPLSOCKET_INVALID || t->destroyPending) {
        callback(context, VSSI_ERR_COMM);
    } else if (t->queuedBytes < kFlowLimit && !t->resetting) {
        callback(context, 0);
    } else {
        LOG_DEBUG("Caller now waiting for space in send queue for secure tunnel %i.", t->socket);
        t->sendWaiters.push_back({context, callback});
    }
}

int VSSI_SecureTunnelReceive(VSSI_SecureTunnel* t, char* buffer, size_t size) {
    if (t == nullptr || buffer == nullptr || size == 0) return VSSI_ERR_PARAM;
    std::lock_guard<std::recursive_mutex> lock(t->lock);
    // Buffered data is handed out before any error, so a closed tunnel can be read to its end
    // before VSSI_ERR_COMM appears.
    if (t->buffered == 0) {
        return (t->socket == VPLSOCKET_INVALID || t->destroyPending) ? VSSI_ERR_COMM : VSSI_ERR_AGAIN;
    }
    size_t copied = 0;
    // Reads across block borders. With blocks of 5 and 10 bytes and room for 8, it takes the whole
    // first block and 3 bytes of the second; headConsumed is then 3 and buffered falls from 15 to
    // 7.
    while (copied < size && !t->recvQueue.empty()) {
        std::vector<uint8_t>& node = t->recvQueue.front();
        const size_t n = std::min(size - copied, node.size() - t->headConsumed);
        memcpy(buffer + copied, node.data() + t->headConsumed, n);
        copied += n;
        t->headConsumed += n;
        if (t->headConsumed == node.size()) {
            t->recvQueue.pop_front();
            t->headConsumed = 0;
        }
    }
    t->buffered -= copied;
    if (t->buffered < kFlowLimit && !t->wantRecv && t->socket != VPLSOCKET_INVALID) {
        t->wantRecv = true;
        VSSI_Notify();
    }
    return static_cast<int>(std::min<size_t>(copied, INT32_MAX));
}

void VSSI_SecureTunnelWaitToReceive(VSSI_SecureTunnel* t, void* context, VSSI_Callback callback) {
    if (t == nullptr || callback == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(t->lock);
    // Tested before the closed state, in the same order as in VSSI_SecureTunnelReceive, so that
    // data left over after a close is still announced.
    if (t->buffered > 0) {
        callback(context, 0);
    } else if (t->socket == VPLSOCKET_INVALID || t->destroyPending) {
        callback(context, VSSI_ERR_COMM);
    } else {
        LOG_DEBUG("Caller now waiting to receive from secure tunnel %i.", t->socket);
        t->recvWaiters.push_back({context, callback});
    }
}

// Drops what is queued in both directions and asks the peer to reset. The callback gets 0 when
// DispatchMessage sees the answer, or VSSI_ERR_COMM if the tunnel closes first. Without an answer,
// the service pass destroys the tunnel once it has been inactive for longer than kResetTimeout.
void VSSI_SecureTunnelReset(VSSI_SecureTunnel* t, void* context, VSSI_Callback callback) {
    if (t == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(t->lock);
    if (t->socket == VPLSOCKET_INVALID || t->destroyPending) {
        LOG_ERROR("Reset attempted on INVALID socket");
        if (callback) callback(context, VSSI_ERR_COMM);
        return;
    }
    // Composed before anything is changed, so a failed allocation leaves the tunnel and its queues
    // as they were.
    std::unique_ptr<VSSI_Message> message =
        VSSI_ComposeMessage(t->session, kVssiDefaultTriple, VSSI_PrepareMessage(kTunnelReset, t->sequence, nullptr, 0));
    if (message == nullptr) {
        if (callback) callback(context, VSSI_ERR_NO_MEM);
        return;
    }
    ++t->sequence;
    if (callback) t->resetWaiters.push_back({context, callback});
    t->resetting = true;
    t->timeout = kResetTimeout;
    t->recvQueue.clear();
    t->headConsumed = 0;
    t->buffered = 0;
    // A full receive buffer may have switched reading off. It has to be on again, or the answer to
    // the reset would never be read.
    if (!t->wantRecv) {
        t->wantRecv = true;
        VSSI_Notify();
    }
    // A half-sent head message stays so that the stream on the wire stays well formed.
    const size_t keep = t->headSent > 0 ? 1 : 0;
    // Drops from the back. With A partly sent and B and C behind it, C and B go and A stays. The
    // dropped messages are wholly unsent, so their full length comes off queuedBytes.
    while (t->sendQueue.size() > keep) {
        t->queuedBytes -= t->sendQueue.back()->length;
        t->sendQueue.pop_back();
    }
    LOG_INFO("Queuing tunnel reset message (%p) length %zu for send on secure tunnel %i.",
             static_cast<void*>(message.get()), message->length, t->socket);
    Enqueue(t, std::move(message));
    LOG_DEBUG("Caller now waiting for tunnel reset for secure tunnel %i.", t->socket);
}

// Gives up the handle, which must not be used afterwards. A listed tunnel is only marked here and
// freed by the service pass, because this may be called from a callback while that pass is still
// working on the tunnel.
void VSSI_SecureTunnelDisconnect(VSSI_SecureTunnel* t) {
    if (t == nullptr) return;
    VSSI_State& st = VSSI_GetState();
    std::lock_guard<std::recursive_mutex> lock(st.lock);
    // A tunnel that a cleanup closed while it was in use (the interface stopped before
    // its user let go) is freed here, its last use.
    auto orphan = std::find(st.orphanTunnels.begin(), st.orphanTunnels.end(), t);
    if (orphan != st.orphanTunnels.end()) {
        st.orphanTunnels.erase(orphan);
        delete t;
        return;
    }
    // Only the address is compared, so a handle that is in neither list is ignored without being
    // dereferenced.
    if (std::find(st.tunnels.begin(), st.tunnels.end(), t) == st.tunnels.end()) return;
    {
        std::lock_guard<std::recursive_mutex> tl(t->lock);
        // Set before the callbacks run, so one that tries to send or wait again gets
        // VSSI_ERR_COMM.
        t->destroyPending = true;
        FailWaiters(t->sendWaiters, VSSI_ERR_COMM);
        FailWaiters(t->recvWaiters, VSSI_ERR_COMM);
        FailWaiters(t->resetWaiters, VSSI_ERR_COMM);
        CallConnect(t, t->lastError != 0 ? t->lastError : VSSI_ERR_COMM);
    }
    VSSI_Notify();
}

int VSSI_SecureTunnelGetInfo(VSSI_SecureTunnel* t, VSSI_TunnelInfo* info) {
    if (t == nullptr || info == nullptr) return VSSI_ERR_PARAM;
    std::lock_guard<std::recursive_mutex> lock(t->lock);
    info->signMode = t->triple.signMode;
    info->signType = t->triple.signType;
    info->encType = t->triple.encType;
    info->socket = t->socket;
    info->p2pResult = t->p2pResult;
    return 0;
}

// One pass over the tunnels: send, receive, check the deadline, then free what is marked. It walks
// a copy because DestroyTunnel removes entries from the list, and a tunnel added by a callback
// meanwhile is served on the next pass.
void VSSI_ServiceTunnels(VPLTime_t now, VSSI_ReadyTest recvReady, VSSI_ReadyTest sendReady, void* ctx) {
    std::vector<VSSI_SecureTunnel*> tunnels(VSSI_GetState().tunnels.begin(), VSSI_GetState().tunnels.end());
    for (VSSI_SecureTunnel* t : tunnels) {
        if (!t->destroyPending && t->socket != VPLSOCKET_INVALID && t->wantSend && sendReady(t->socket, ctx)) {
            DoSend(t, now);
        }
        // The state is tested again because callbacks run by DoSend may have disconnected the
        // tunnel.
        if (!t->destroyPending && t->socket != VPLSOCKET_INVALID && t->wantRecv && recvReady(t->socket, ctx)) {
            DoRecv(t, now);
        }
        std::unique_lock<std::recursive_mutex> tl(t->lock);
        if (!t->destroyPending && t->socket != VPLSOCKET_INVALID &&
            ((t->route == VSSI_ROUTE_DIRECT && !t->authenticated) || t->resetting) && t->timeout != VPLTIME_INVALID &&
            t->lastActivity + t->timeout < now) {
            char text[32] = "?";
            VPLNet_AddrToString(&t->addr, text, sizeof text);
            LOG_ERROR("Secure tunnel connection %i to %s:%d timed-out %s. %" PRIu64 "us since last activity.",
                      t->socket, text, t->port, t->resetting ? "resetting" : "authenticating", now - t->lastActivity);
            // DestroyTunnel passes this on to a connect callback that is still pending, while the
            // other waiters get VSSI_ERR_COMM.
            t->lastError = VSSI_ERR_TIMEOUT;
            t->destroyPending = true;
        }
        // Released by hand because DestroyTunnel deletes the tunnel together with this mutex.
        tl.unlock();
        if (t->destroyPending) DestroyTunnel(t);
    }
}

void VSSI_CollectTunnelSockets(VSSI_SocketCollector collector, void* ctx) {
    for (VSSI_SecureTunnel* t : VSSI_GetState().tunnels) {
        std::lock_guard<std::recursive_mutex> lock(t->lock);
        if (t->socket == VPLSOCKET_INVALID || t->destroyPending) continue;
        collector(t->socket, t->wantRecv, t->wantSend, ctx);
    }
}

// Lowers next to the earliest tunnel deadline. The condition must match the timeout test in
// VSSI_ServiceTunnels, or the thread would sleep past a deadline or wake for nothing. A tunnel
// waiting to be freed asks for an immediate pass with 0.
void VSSI_TunnelDeadline(VPLTime_t now, VPLTime_t& next) {
    for (VSSI_SecureTunnel* t : VSSI_GetState().tunnels) {
        std::lock_guard<std::recursive_mutex> lock(t->lock);
        if (t->destroyPending) {
            next = 0;
            return;
        }
        if (t->socket != VPLSOCKET_INVALID && ((t->route == VSSI_ROUTE_DIRECT && !t->authenticated) || t->resetting) &&
            t->timeout != VPLTIME_INVALID) {
            VSSI_LowerDeadline(next, now, t->lastActivity + t->timeout);
        }
    }
}

// Both branches take the front tunnel off the list, which is what ends the loop. Tunnels that
// never authenticated or are already disconnected have no user left and are freed at once.
void VSSI_DestroyAllTunnels() {
    VSSI_State& st = VSSI_GetState();
    while (!st.tunnels.empty()) {
        VSSI_SecureTunnel* t = st.tunnels.front();
        bool inUse;
        {
            std::lock_guard<std::recursive_mutex> lock(t->lock);
            inUse = t->authenticated && !t->destroyPending;
        }
        if (!inUse) {
            DestroyTunnel(t);
            continue;
        }
        // Its user still holds the handle: the record stays, closed, until the user's
        // disconnect, so later calls fail with VSSI_ERR_COMM instead of touching freed memory.
        {
            std::lock_guard<std::recursive_mutex> lock(t->lock);
            VSSI_CloseSocket(t->socket);
            t->wantSend = false;
            t->wantRecv = false;
            FailWaiters(t->sendWaiters, VSSI_ERR_COMM);
            FailWaiters(t->recvWaiters, VSSI_ERR_COMM);
            FailWaiters(t->resetWaiters, VSSI_ERR_COMM);
        }
        st.tunnels.pop_front();
        st.orphanTunnels.push_back(t);
    }
}
