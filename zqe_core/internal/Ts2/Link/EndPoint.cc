/*
 * Runs either end of a protected link: a worker thread agrees on modes and keys with the peer and
 * then reads whatever arrives, while other threads send and the owner stops and joins. Progress is
 * held in threadState, negotiationState, stopState and socketState, guarded by mutex together with
 * the keys and the clocks. sendMutex separately keeps messages apart on the socket. Where both are
 * needed, mutex comes first, so code holding sendMutex must not ask for mutex. Start waits on
 * negotiationCond for the worker; WaitStopped waits on clientsLeftCond for senders before it
 * joins.
 */
#include "EndPoint.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "log.h"
#include "ts2_error.h"
#include "ts2_link_settings.h"
#include "vpl_error.h"
#include "vpl_random.h"

namespace Ts2::Link {

namespace {

constexpr int kLocalProtocolVersionOld = 259;
// The modes of a peer of that version on a direct link.
constexpr uint8_t kOldPeerSignMode = 1;
constexpr uint8_t kOldPeerEncMode = 0;
// Of the 64 random bytes, 0 to 19 become the signing key and 20 to 35 the encryption key; the last
// 28 are sent but not used. Both sides must cut the block in the same way, or their keys would
// differ.
constexpr size_t kKeyBlockSize = 64;
constexpr size_t kSignKeySize = 20;
constexpr size_t kEncKeySize = 16;

// The development aid's counters, shared by all end points; exact counts do not matter.
std::atomic<int> g_devAidDropCounter{0};
std::atomic<int> g_devAidDupCounter{0};

// An ACK with ackNum 10 is left alone by the development aid, one with 11 may be dropped or
// doubled.
bool DevAidEligible(const Packet& p) {
    return p.GetPktType() == TS_PKT_DATA || (p.GetPktType() == TS_PKT_ACK && p.ackNum >= 11);
}

// Returns at once when the time has passed and may return early on a notify or a spurious wake, so
// callers loop and test their condition again. The lock must be held on entry and is held again on
// return.
void WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, VPLTime_t until) {
    const VPLTime_t now = VPLTime_GetMonotonicTime();
    if (until > now) cond.wait_for(lock, std::chrono::microseconds(until - now));
}

}  // namespace

EndPoint::EndPoint(VPLSocket__t socket, uint64_t remoteUserId, uint64_t remoteDeviceId, uint32_t remoteInstanceId,
                   std::unique_ptr<std::string> sessionKey, bool isResponder, RcvdPacketHandler rcvdPacketHandler,
                   void* rcvdPacketHandlerContext, ExitHandler exitHandler, void* exitHandlerContext,
                   RouteType routeType, LocalInfo* localInfo)
    : socket(socket),
      remoteUserId(remoteUserId),
      remoteDeviceId(remoteDeviceId),
      remoteInstanceId(remoteInstanceId),
      rcvdPacketHandler(rcvdPacketHandler),
      rcvdPacketHandlerContext(rcvdPacketHandlerContext),
      exitHandler(exitHandler),
      exitHandlerContext(exitHandlerContext),
      routeType(routeType),
      localInfo(localInfo),
      sessionKey(std::move(sessionKey)),
      isResponder(isResponder) {
    // creationTime is on the monotonic clock, the two times below on the keep-alive clock, so they
    // must not be compared with each other.
    creationTime = VPLTime_GetMonotonicTime();
    // A link counts its silence and idleness from its creation, not from the clock's
    // origin: on a daemon that has run long, a new link would otherwise end at once.
    lastRecvTime = KeepAliveNow();
    lastActivityTime = lastRecvTime;
    int idleSecs = 0;
    switch (routeType) {
    case ROUTE_TYPE_DIN: idleSecs = localInfo->GetDinConnIdleTimeout(); break;
    case ROUTE_TYPE_DEX: idleSecs = localInfo->GetDexConnIdleTimeout(); break;
    case ROUTE_TYPE_P2P: idleSecs = localInfo->GetP2pConnIdleTimeout(); break;
    case ROUTE_TYPE_PRX: idleSecs = localInfo->GetPrxConnIdleTimeout(); break;
    default: LOG_ERROR("EndPoint[%p]: Invalid RouteType %d", static_cast<void*>(this), routeType); break;
    }
    // A timeout of zero or less, or an unknown route type, leaves idleLimit at 0, which threadMain
    // reads as no idle limit. A setting of 60 gives 60 * idleSecond.
    if (idleSecs > 0) idleLimit = static_cast<VPLTime_t>(idleSecs) * CurrentSettings().idleSecond;
    LOG_INFO("EndPoint[%p]: Created for socket[%i], to UDI<%llu,%llu,%u>, by RouteType %d", static_cast<void*>(this),
             socket, static_cast<unsigned long long>(remoteUserId), static_cast<unsigned long long>(remoteDeviceId),
             remoteInstanceId, routeType);
    // A failure is only logged, since the LCP Echo exchange in threadMain finds a silent peer
    // without it.
    const int rc = VPLSocket_SetKeepAlive(socket, 1, 30, 10);
    if (rc != 0) LOG_WARN("EndPoint[%p]: Failed to enable TCP KeepAlive: err %d", static_cast<void*>(this), rc);
}

// Expects the worker to be gone, as nothing here joins it. socketState is still 0 only when
// neither Stop nor the worker's exit has shut the socket down, for example when Start was never
// called; no notice is sent to the peer in that case.
EndPoint::~EndPoint() {
    if (socket != VPLSOCKET_INVALID) {
        if (socketState == 0) VPLSocket_Shutdown(socket, VPLSOCKET_SHUT_RDWR);
        VPLSocket_Close(socket);
    }
    LOG_INFO("EndPoint[%p]: Destroyed", static_cast<void*>(this));
}

uint8_t EndPoint::GetSignMode() {
    std::lock_guard<std::mutex> lock(mutex);
    return signMode;
}

uint8_t EndPoint::GetEncMode() {
    std::lock_guard<std::mutex> lock(mutex);
    return encMode;
}

// Returns a copy made under the lock. On the connecting side the key exists as soon as
// buildNegotiation has run, before the peer has agreed to anything.
std::string EndPoint::GetSignKeyForTest() {
    std::lock_guard<std::mutex> lock(mutex);
    return signKey;
}

std::string EndPoint::GetEncKeyForTest() {
    std::lock_guard<std::mutex> lock(mutex);
    return encKey;
}

// Both conditions must hold for the lower pair: local version 259 on a DIN route gives 1 and 0,
// the same version on a P2P route gives 2 and 1. buildNegotiation proposes this pair and
// revNegotiation measures the peer's record against it, so both must take it from here.
void EndPoint::ownModes(uint8_t* sign, uint8_t* enc) {
    if (localInfo->GetLocalProtocolVersion() == kLocalProtocolVersionOld && routeType == ROUTE_TYPE_DIN) {
        *sign = 1;
        *enc = 0;
    } else {
        *sign = 2;
        *enc = 1;
    }
}

// Record layout: byte 0 sign mode, 1 encryption mode, 2 key block size, 3 zero, from 4 the random
// block that encryption starts from, from 20 the 64-byte key block, which ends the record at 84.
// The connecting side takes mutex in here, so the caller must not hold it.
bool EndPoint::buildNegotiation(uint8_t* record) {
    std::memset(record, 0, kNegotiateSessionSize);
    ownModes(&record[0], &record[1]);
    record[2] = static_cast<uint8_t>(kKeyBlockSize);
    if (VPL_GetRandomBytes(record + 4, kAesBlock) != VPL_OK) return false;
    // The accepting side has no keys to offer. It fills the block with random bytes, which the
    // peer does not decrypt because revNegotiation passes isResponder as decryptKeys.
    if (isResponder) return VPL_GetRandomBytes(record + 20, kKeyBlockSize) == VPL_OK;
    std::lock_guard<std::mutex> lock(mutex);
    uint8_t keys[kKeyBlockSize];
    if (VPL_GetRandomBytes(keys, sizeof(keys)) != VPL_OK) return false;
    // Stored before the request goes out, so the keys are in place when the response arrives. The
    // plain local block is wiped below whether or not the encryption worked.
    signKey.assign(reinterpret_cast<const char*>(keys), kSignKeySize);
    encKey.assign(reinterpret_cast<const char*>(keys + kSignKeySize), kEncKeySize);
    const int rc = encrypt_data(sessionKey ? *sessionKey : std::string(), record + 4, keys, kKeyBlockSize, record + 20);
    std::memset(keys, 0, sizeof(keys));
    if (rc != 0) {
        // Without the encrypted key block the peer could not share the keys.
        LOG_ERROR("Failed to encrypt data. - %d", rc);
        return false;
    }
    return true;
}

bool ApplyNegotiation(const std::string& peer, uint8_t ownSign, uint8_t ownEnc, bool allowOldPeer,
                      bool decryptKeys, const std::string& sessionKey, Negotiated* out) {
    *out = Negotiated{};
    if (peer.size() != kNegotiateSessionSize) {
        LOG_ERROR("NegotiateSession record of %lu bytes", static_cast<unsigned long>(peer.size()));
        return false;
    }
    const auto* rec = reinterpret_cast<const uint8_t*>(peer.data());
    // Own modes 2 and 1 against a peer's 2 and 3 give 2 and 1, which is not lowered. Against 1 and
    // 0 they give 1 and 0, which needs allowOldPeer. Against 0 and 1 the sign mode becomes 0,
    // which is refused whatever the setting.
    out->signMode = rec[0] < ownSign ? rec[0] : ownSign;
    out->encMode = rec[1] < ownEnc ? rec[1] : ownEnc;
    if (out->signMode == 0) {
        // An unsigned link would let anyone on the path inject tunnel packets.
        LOG_ERROR("Peer asked for an unsigned link");
        return false;
    }
    // The record travels unauthenticated: taking lower modes from it would let anyone
    // on the path strip body signing and encryption. Only an older peer's modes on a
    // direct link are taken, and only when the setting allows them.
    const bool lowered = out->signMode < ownSign || out->encMode < ownEnc;
    // Judged on the combined modes, so own 2 and 1 against a peer's 1 and 1 also passes when older
    // peers are allowed, and encryption stays on.
    const bool oldPeerModes = out->signMode >= kOldPeerSignMode && out->encMode >= kOldPeerEncMode;
    if (lowered && !(allowOldPeer && oldPeerModes)) {
        LOG_ERROR("Peer proposed sign mode %d, enc mode %d below own %d, %d: refused", rec[0], rec[1], ownSign,
                  ownEnc);
        return false;
    }
    if (decryptKeys) {
        uint8_t keys[kKeyBlockSize];
        const int rc = decrypt_data(sessionKey, rec + 4, rec + 20, kKeyBlockSize, keys);
        if (rc != 0) {
            LOG_ERROR("Failed to decrypt data - %d.", rc);
            return false;
        }
        out->signKey.assign(reinterpret_cast<const char*>(keys), kSignKeySize);
        if (out->encMode != 0) out->encKey.assign(reinterpret_cast<const char*>(keys + kSignKeySize), kEncKeySize);
        std::memset(keys, 0, sizeof(keys));
    }
    return true;
}

// Settles the link's modes and keys from the peer's record; the worker calls it without mutex. It
// leaves negotiationState to handleLcp, so Send keeps refusing until that moves on.
bool EndPoint::revNegotiation(const std::string& peer) {
    uint8_t ownSign = 0;
    uint8_t ownEnc = 0;
    ownModes(&ownSign, &ownEnc);
    Negotiated n;
    const bool allowOld = routeType == ROUTE_TYPE_DIN && localInfo->GetTs2AllowOldPeerModes();
    const bool ok =
        ApplyNegotiation(peer, ownSign, ownEnc, allowOld, isResponder, sessionKey ? *sessionKey : std::string(), &n);
    std::lock_guard<std::mutex> lock(mutex);
    // The modes are stored and logged even for a refused record; the keys are then cleared and the
    // false return ends the worker.
    signMode = n.signMode;
    encMode = n.encMode;
    LOG_INFO("EndPoint[%p]: SignMode - %d, EncMode - %d", static_cast<void*>(this), signMode, encMode);
    if (!ok) {
        signKey.clear();
        encKey.clear();
        return false;
    }
    // Only the accepting side learns keys from the record. The connecting side keeps those it made
    // in buildNegotiation, as n holds none there.
    if (isResponder) {
        signKey = n.signKey;
        encKey = n.encKey;
    }
    // The connecting side made an encryption key before the mode was known. With mode 0 it is
    // dropped, matching the empty key that ApplyNegotiation leaves on the other side.
    if (encMode == 0) encKey.clear();
    return true;
}

int EndPoint::Start() {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopState != 0) {
        LOG_ERROR("EndPoint[%p]: Wrong stop state %d", static_cast<void*>(this), stopState);
        return TS_ERR_WRONG_STATE;
    }
    if (threadState != 0) {
        LOG_ERROR("EndPoint[%p]: Wrong thread state %d", static_cast<void*>(this), threadState);
        return TS_ERR_WRONG_STATE;
    }
    // mutex stays held across the spawn, and the worker's first step takes it, so the worker
    // cannot get to running before this thread waits below. A failed spawn goes back to 0, so
    // WaitStopped does not join a thread that never existed.
    threadState = 1;
    const int rc = SpawnLinkThread(threadMainStatic, this, &thread);
    if (rc != 0) {
        LOG_ERROR("EndPoint[%p]: Failed to spawn thread: err %d", static_cast<void*>(this), rc);
        threadState = 0;
        return rc;
    }
    // Wakes (spurious or not) do not end the wait: only the negotiation's end, a stop,
    // the worker's end or the deadline do.
    const VPLTime_t deadline = VPLTime_GetMonotonicTime() + CurrentSettings().negotiationWait;
    while (negotiationState != 2 && stopState == 0 && threadState != 3 && VPLTime_GetMonotonicTime() < deadline) {
        WaitUntil(negotiationCond, lock, deadline);
    }
    // Tested first, so a negotiation that finished just before a stop still counts as success.
    // After a timeout the worker is still running, and the owner must call Stop and WaitStopped as
    // usual.
    if (negotiationState == 2) return 0;
    const int err = stopState != 0 ? TS_ERR_WRONG_STATE : threadState == 3 ? TS_ERR_FAILED : VPL_ERR_TIMEOUT;
    LOG_ERROR("EndPoint[%p]: Failed to negotiate: err %d, or it's being shut down", static_cast<void*>(this), err);
    return err;
}

int EndPoint::Send(const Packet& packet) {
    std::unique_lock<std::mutex> lock(mutex);
    // Counted before any check and released at the single exit, so WaitStopped can tell when no
    // sender is still using the socket or the members.
    ++clientCount;
    int rc = 0;
    if (stopState != 0) {
        LOG_WARN("EndPoint[%p]: Method called after Stop", static_cast<void*>(this));
        LOG_ERROR("EndPoint[%p]: Wrong stop state %d", static_cast<void*>(this), stopState);
        rc = TS_ERR_WRONG_STATE;
    } else if (threadState != 1 && threadState != 2) {
        LOG_ERROR("EndPoint[%p]: Wrong thread state %d", static_cast<void*>(this), threadState);
        rc = TS_ERR_WRONG_STATE;
    } else if (negotiationState != 2) {
        // Before the negotiation the link has no keys: the packet would go unprotected.
        LOG_ERROR("EndPoint[%p]: Wrong negotiation state %d", static_cast<void*>(this), negotiationState);
        rc = TS_ERR_WRONG_STATE;
    }
    if (rc == 0) {
        // Copies taken under mutex let the send run without it; otherwise a slow peer would hold
        // up the worker and IsValid for as long as the send takes.
        const uint8_t sm = signMode;
        const uint8_t em = encMode;
        const std::string sk = signKey;
        const std::string ek = encKey;
        lock.unlock();
        const int devAid = localInfo->GetTs2DevAidParam();
        bool drop = false;
        // The counter moves for every packet while the bit is set. The 20th call drops its packet
        // if it is eligible; if not, the count goes on, the next eligible packet is dropped and
        // counting restarts from 0. A dropped packet still returns 0 and leaves the clocks alone.
        if ((devAid & 1) != 0 && ++g_devAidDropCounter >= 20 && DevAidEligible(packet)) {
            LOG_INFO("DEVAID: dropping Packet[%p]", static_cast<const void*>(&packet));
            g_devAidDropCounter = 0;
            drop = true;
        }
        if (!drop) {
            const VPLTime_t timeout = CurrentSettings().sendTimeout;
            {
                // Tunnel packets and LCP messages share one byte stream, so each must be written
                // whole before another begins.
                std::lock_guard<std::mutex> send(sendMutex);
                rc = SendTsPacket(socket, packet, timeout, sm, em, sk, ek);
            }
            if (rc != 0) {
                LOG_ERROR("EndPoint[%p]: Failed to send TS packet: %d", static_cast<void*>(this), rc);
            } else {
                // The copy goes out after the original has succeeded, and its failure does not
                // change the caller's result.
                if ((devAid & 2) != 0 && ++g_devAidDupCounter >= 20 && DevAidEligible(packet)) {
                    LOG_INFO("DEVAID: duping Packet[%p]", static_cast<const void*>(&packet));
                    g_devAidDupCounter = 0;
                    std::lock_guard<std::mutex> send(sendMutex);
                    const int dup = SendTsPacket(socket, packet, timeout, sm, em, sk, ek);
                    if (dup != 0) {
                        LOG_ERROR("EndPoint[%p]: Failed to send (duped) TS packet: %d", static_cast<void*>(this), dup);
                    }
                }
                const VPLTime_t now = KeepAliveNow();
                lock.lock();
                // A successful send counts against the idle limit but does not touch lastRecvTime,
                // so sending into a dead connection cannot hide the peer's silence.
                lastSendTime = now;
                lastActivityTime = now;
                lock.unlock();
            }
        }
        // The drop, the failed send and the good send all arrive here unlocked, and clientCount
        // may only change under mutex.
        lock.lock();
    }
    if (--clientCount == 0) clientsLeftCond.notify_all();
    return rc;
}

// Sends NotifyShutdown unless the peer's came first, and shuts the socket down; the
// worker's pending receive then fails at once. The descriptor itself is closed by the
// destructor, after the worker has been joined, so it cannot be reused under the worker.
void EndPoint::notifyAndShutdown(std::unique_lock<std::mutex>& held) {
    (void)held;
    // Stop and the worker's exit both come here, in either order; the first does the work and the
    // other finds 2. The caller holds mutex throughout, which makes the check and the change one
    // step.
    if (socketState != 0) return;
    if (!peerShutdown) {
        int rc;
        {
            std::lock_guard<std::mutex> send(sendMutex);
            rc = SendLcpNotifyShutdown(socket, 0, CurrentSettings().sendTimeout);
        }
        if (rc == 0) {
            LOG_INFO("EndPoint[%p]: Sent LCP NotifyShutdown", static_cast<void*>(this));
        } else {
            LOG_ERROR("EndPoint[%p]: Failed to send LCP NotifyShutdown: err %d", static_cast<void*>(this), rc);
        }
    }
    VPLSocket_Shutdown(socket, VPLSOCKET_SHUT_RDWR);
    socketState = 2;
}

int EndPoint::Stop() {
    LOG_INFO("EndPoint[%p]: Stop request received", static_cast<void*>(this));
    std::unique_lock<std::mutex> lock(mutex);
    if (stopState != 0) {
        LOG_WARN("EndPoint[%p]: Stop state is already %d", static_cast<void*>(this), stopState);
        return 0;
    }
    // Set in the same locked section as the shutdown, so when the worker's receive fails it finds
    // the stop and logs no receive error. The notify below releases a Start that is still waiting,
    // which then returns TS_ERR_WRONG_STATE.
    stopState = 1;
    notifyAndShutdown(lock);
    negotiationCond.notify_all();
    LOG_INFO("EndPoint[%p]: Stop request propagated: err %d", static_cast<void*>(this), 0);
    return 0;
}

int EndPoint::WaitStopped() {
    LOG_INFO("EndPoint[%p]: Waiting for obj to Stop", static_cast<void*>(this));
    std::unique_lock<std::mutex> lock(mutex);
    if (stopState != 1) {
        LOG_ERROR("EndPoint[%p]: Wrong stop state %d", static_cast<void*>(this), stopState);
        return TS_ERR_WRONG_STATE;
    }
    int result = 0;
    // A Send that arrives now still raises the count, but it sees stopState and leaves without
    // sending, so the count drains.
    while (clientCount > 0) {
        LOG_INFO("EndPoint[%p]: Waiting for %d client threads to leave", static_cast<void*>(this), clientCount);
        clientsLeftCond.wait(lock);
    }
    if (threadState != 0) {
        LOG_INFO("EndPoint[%p]: Joining worker thread", static_cast<void*>(this));
        // The worker takes mutex on its way out, so joining with it held would deadlock. Neither
        // handler may call this method, since they run on the worker, which would wait for itself.
        lock.unlock();
        const int rc = VPLDetachableThread_Join(&thread);
        lock.lock();
        if (rc != 0) {
            LOG_ERROR("EndPoint[%p]: Failed to Join thread: err %d", static_cast<void*>(this), rc);
            if (result == 0) result = rc;
        } else {
            // Left as it was when the join fails, so a further call tries again; after a success a
            // further call returns 0 without joining.
            threadState = 0;
        }
    }
    lock.unlock();
    LOG_INFO("EndPoint[%p]: Obj has Stopped: err %d", static_cast<void*>(this), result);
    return result;
}

// True does not mean negotiated: it already holds during the handshake, while Send still returns
// TS_ERR_WRONG_STATE.
bool EndPoint::IsValid() {
    std::lock_guard<std::mutex> lock(mutex);
    return socketState == 0 && (threadState == 1 || threadState == 2) && stopState == 0;
}

void* EndPoint::threadMainStatic(void* arg) {
    static_cast<EndPoint*>(arg)->threadMain();
    return nullptr;
}

// Called with mutex free, since the branches take it themselves. Messages that are merely out of
// place return true and change nothing.
bool EndPoint::handleLcp(uint8_t code, const std::string& payload) {
    void* self = static_cast<void*>(this);
    const VPLTime_t sendTimeout = CurrentSettings().sendTimeout;
    switch (code) {
    case LCP_ECHO_REQUEST: {
        int rc;
        {
            std::lock_guard<std::mutex> send(sendMutex);
            rc = SendLcpEchoResponse(socket, 0, payload, sendTimeout);
        }
        if (rc != 0) {
            LOG_ERROR("EndPoint[%p]: Failed to send LCP Echo response: err %d", self, rc);
            return false;
        }
        return true;
    }
    case LCP_ECHO_RESPONSE: {
        std::lock_guard<std::mutex> lock(mutex);
        // Takes threadMain from the echoWait interval back to protocolWait. Other traffic does not
        // clear the count.
        echoCount = 0;
        return true;
    }
    case LCP_NEGOTIATE_SESSION_REQUEST: {
        int state;
        {
            std::lock_guard<std::mutex> lock(mutex);
            state = negotiationState;
        }
        // A repeated request finds state 2 and is ignored, so the keys cannot change under a
        // running link.
        if (state != 1 || !isResponder) {
            LOG_WARN("EndPoint[%p]: Unexpected negotiation state: %d", self, state);
            return true;
        }
        // The proposal is judged before an answer is built, so a refused one gets no response.
        if (!revNegotiation(payload)) return false;
        uint8_t record[kNegotiateSessionSize];
        if (!buildNegotiation(record)) return false;
        int rc;
        {
            std::lock_guard<std::mutex> send(sendMutex);
            rc = SendLcpNegotiateSessionResponse(socket, 0, record, sendTimeout);
        }
        if (rc != 0) {
            LOG_ERROR("EndPoint[%p]: Failed to send LCP NegotiateSession response: err %d", self, rc);
            return false;
        }
        LOG_INFO("EndPoint[%p]: Sent LCP NegotiateSession response", self);
        std::lock_guard<std::mutex> lock(mutex);
        // Moved to 2 only after the response has been sent: a Send let in earlier could put a
        // tunnel packet ahead of it, and the peer, still negotiating, would skip that packet.
        negotiationState = 2;
        negotiationCond.notify_all();
        return true;
    }
    case LCP_NEGOTIATE_SESSION_RESPONSE: {
        int state;
        {
            std::lock_guard<std::mutex> lock(mutex);
            state = negotiationState;
        }
        if (state != 1 || isResponder) {
            LOG_WARN("EndPoint[%p]: Unexpected negotiation state: %d", self, state);
            return true;
        }
        if (!revNegotiation(payload)) return false;
        std::lock_guard<std::mutex> lock(mutex);
        negotiationState = 2;
        negotiationCond.notify_all();
        return true;
    }
    case LCP_NOTIFY_SHUTDOWN: {
        LOG_INFO("EndPoint[%p]: Received LCP Shutdown Notice", self);
        std::lock_guard<std::mutex> lock(mutex);
        // Makes notifyAndShutdown leave out its own notice.
        peerShutdown = true;
        return false;
    }
    default: LOG_WARN("EndPoint[%p]: Unexpected LCP packet ignored", self); return true;
    }
}

// The connecting side sends its proposal first; then both sides loop, reading one protocol field
// and the message behind it per turn. Each way out leads to the exit steps at the end, also when
// the proposal failed and the loop is never entered.
void EndPoint::threadMain() {
    void* self = static_cast<void*>(this);
    {
        std::lock_guard<std::mutex> lock(mutex);
        threadState = 2;
    }
    bool ok = true;
    if (!isResponder) {
        uint8_t record[kNegotiateSessionSize];
        ok = buildNegotiation(record);
        if (ok) {
            int rc;
            {
                std::lock_guard<std::mutex> send(sendMutex);
                rc = SendLcpNegotiateSessionRequest(socket, 0, record, CurrentSettings().sendTimeout);
            }
            if (rc != 0) {
                LOG_ERROR("EndPoint[%p]: Failed to send LCP NegotiateSession request: err %d", self, rc);
                ok = false;
            }
        }
    }
    if (ok) {
        std::lock_guard<std::mutex> lock(mutex);
        // The response cannot slip past although the request has already gone: only this thread
        // reads the socket, and it has not begun to.
        negotiationState = 1;
    }
    while (ok) {
        const Settings s = CurrentSettings();
        VPLTime_t wait;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wait = echoCount > 0 ? s.echoWait : s.protocolWait;
        }
        uint16_t protocol = 0;
        int rc = RecvProtocolOnKeepAliveClock(socket, &protocol, wait);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Asked before rc is looked at, because Stop makes the receive fail and a normal stop
            // would otherwise be logged as an error.
            if (stopState != 0) {
                LOG_INFO("EndPoint[%p]: Stopping state detected", self);
                break;
            }
        }
        if (rc == TS_ERR_TIMEOUT) {
            const VPLTime_t now = KeepAliveNow();
            VPLTime_t lastActivity;
            VPLTime_t lastRecv;
            {
                std::lock_guard<std::mutex> lock(mutex);
                lastActivity = lastActivityTime;
                lastRecv = lastRecvTime;
            }
            // Both limits are tested only after a quiet wait, and strictly: last activity at 100
            // with a limit of 50 ends the link at 151, not at 150. Echoes are not activity, so a
            // link that carries nothing else still ends here.
            if (idleLimit != 0 && lastActivity + idleLimit < now) {
                LOG_INFO("EndPoint[%p]: Idle for %llu secs - exiting", self,
                         static_cast<unsigned long long>((now - lastActivity) / s.idleSecond));
                break;
            }
            if (lastRecv + s.noIncomingLimit < now) {
                LOG_INFO("EndPoint[%p]: No incoming packet in %llu secs - considering disconnected", self,
                         static_cast<unsigned long long>((now - lastRecv) / kSecond));
                break;
            }
            {
                std::lock_guard<std::mutex> send(sendMutex);
                rc = SendLcpEchoRequest(socket, 0, std::string(), s.sendTimeout);
            }
            if (rc != 0) {
                LOG_ERROR("EndPoint[%p]: Failed to send LCP Echo request: err %d", self, rc);
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                lastSendTime = now;
                ++echoCount;
            }
            LOG_INFO("EndPoint[%p]: Sent LCP Echo request", self);
            continue;
        }
        if (rc != 0) {
            LOG_ERROR("EndPoint[%p]: Failed to receive protocol field: err %d", self, rc);
            break;
        }
        if (protocol == kProtocolTs) {
            bool negotiated;
            uint8_t sm, em;
            std::string sk, ek;
            {
                std::lock_guard<std::mutex> lock(mutex);
                negotiated = negotiationState == 2;
                sm = signMode;
                em = encMode;
                sk = signKey;
                ek = encKey;
            }
            Packet* packet = nullptr;
            // Before the negotiation the packet is still read off the stream, so that the next
            // protocol field is found in its place.
            rc = negotiated ? RecvTsPacket(socket, &packet, s.recvTimeout, sm, em, sk, ek)
                            : SkipTsPacket(socket, s.recvTimeout);
            // Owned from here on, so each early exit below frees the packet, as does having no
            // handler.
            std::unique_ptr<Packet> owned(packet);
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopState != 0) {
                    LOG_INFO("EndPoint[%p]: Stopping state detected", self);
                    break;
                }
            }
            if (rc != 0) {
                LOG_ERROR("EndPoint[%p]: Failed to receive TS packet: err %d", self, rc);
                break;
            }
            if (!negotiated) {
                LOG_WARN("EndPoint[%p]: TS packet before negotiation dropped", self);
                continue;
            }
            // A link dialled to instance 0 (whichever instance the device runs) takes its
            // device's packets from any instance; the login has proved the device.
            const bool anyInstance = !isResponder && remoteInstanceId == 0;
            if (owned->srcDeviceId != remoteDeviceId || (!anyInstance && owned->srcInstanceId != remoteInstanceId)) {
                LOG_WARN("EndPoint[%p]: Dropped packet from <%llu,%u> on link to UDI<%llu,%llu,%u>", self,
                         static_cast<unsigned long long>(owned->srcDeviceId), owned->srcInstanceId,
                         static_cast<unsigned long long>(remoteUserId), static_cast<unsigned long long>(remoteDeviceId),
                         remoteInstanceId);
                continue;
            }
            {
                // Reached only after the source check, so dropped packets extend neither the idle
                // nor the silence limit.
                const VPLTime_t now = KeepAliveNow();
                std::lock_guard<std::mutex> lock(mutex);
                lastRecvTime = now;
                lastActivityTime = now;
            }
            if (rcvdPacketHandler != nullptr) rcvdPacketHandler(owned.release(), rcvdPacketHandlerContext);
            continue;
        }
        if (protocol == kProtocolLcp) {
            uint8_t code = 0;
            uint8_t id = 0;
            std::string payload;
            rc = RecvLcpPacket(socket, &code, &id, payload, s.recvTimeout);
            if (rc != 0) {
                LOG_ERROR("EndPoint[%p]: Failed to receive LCP packet: err %d", self, rc);
                break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                // LCP shows that the peer is alive but is not activity, so lastActivityTime stays.
                lastRecvTime = KeepAliveNow();
            }
            LOG_INFO("EndPoint[%p]: LCP Code %d Id %d", self, code, id);
            if (!handleLcp(code, payload)) break;
            continue;
        }
        // Nothing here tells how long an unknown message is, so it cannot be skipped and the link
        // is given up.
        LOG_ERROR("EndPoint[%p]: Unknown protocol %d", self, protocol);
        break;
    }
    LOG_INFO("EndPoint[%p]: Service thread exited main loop", self);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Does nothing more when Stop came first. State 3 makes IsValid false and lets a waiting
        // Start return TS_ERR_FAILED before its deadline.
        notifyAndShutdown(lock);
        threadState = 3;
        negotiationCond.notify_all();
    }
    // The worker is not joined yet: the handler may call Stop, but WaitStopped and the delete must
    // come from another thread.
    if (exitHandler != nullptr) exitHandler(this, exitHandlerContext);
    LOG_INFO("EndPoint[%p]: Service thread exiting", self);
}

}  // namespace Ts2::Link
