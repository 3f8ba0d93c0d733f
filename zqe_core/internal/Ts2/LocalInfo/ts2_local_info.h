// Everything the tunnel transport needs to know about this daemon: who the user and this
// device are, the keys and login blobs for device-to-device and relay logins, the relay
// server's name, where another device's direct listener is, the configured limits and
// time-outs, the event queue and which devices may connect.
//
// The transport never reads the daemon's cache or configuration itself; it asks one
// object of this interface, given to it at start and kept (not owned) by every object of
// the transport. The daemon implements it (Ts2::LocalInfo_Ccd); tests use
// testing/fake_local_info.h.
//
// Thread safety: every operation may be called from any thread at any time, including
// from relay-client callbacks; implementations lock what they share.
#ifndef ZQE_TS2_LOCAL_INFO_H
#define ZQE_TS2_LOCAL_INFO_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vpl_socket.h"
#include "vpl_time.h"

namespace ccd {
class CcdiEvent;
}

namespace Ts2 {

// The incoming-client callback of the notification service: one connection request
// (payload and size) for the relay listener registered with the context.
typedef void (*AnsNotifyIncomingClientCallback)(const char* payload, uint32_t size, void* context);

class LocalInfo {
public:
    virtual ~LocalInfo() = default;

    // This daemon's identity.
    virtual uint64_t GetUserId() = 0;
    virtual uint64_t GetDeviceId() = 0;
    virtual uint32_t GetInstanceId() = 0;

    // The IPv4 address (network order) and port (host order) of the peer's direct
    // listener. 0, or -14174 when the device's address is not known.
    virtual int32_t GetServerTcpDinAddrPort(uint64_t userId, uint64_t deviceId, uint32_t instanceId,
                                            VPLNet_addr_t& addr, uint16_t& port) = 0;
    // The device-to-device session key and login blob for logging in to that peer.
    // 0 or a negative code; the outputs are left alone on failure.
    virtual int32_t GetCcdSessionKey(uint64_t userId, uint64_t deviceId, uint32_t instanceId,
                                     std::string& sessionKey, std::string& loginBlob) = 0;
    // This device's server key, which checks and opens the blobs that peers present.
    virtual int32_t GetCcdServerKey(std::string& serverKey) = 0;
    // The relay session key and relay login blob.
    virtual int32_t GetPxdSessionKey(std::string& sessionKey, std::string& loginBlob) = 0;
    // Drop the stored credential and fetch it again (up to a drop limit; -14607 beyond it).
    virtual int32_t ResetCcdSessionKey(uint64_t userId, uint64_t deviceId, uint32_t instanceId) = 0;
    virtual int32_t ResetCcdServerKey() = 0;
    virtual int32_t ResetPxdSessionKey() = 0;

    // Host names of the relay server and the notification server (empty while unknown).
    virtual const std::string& GetPxdServerName() = 0;
    virtual const std::string& GetAnsServerName() = 0;

    // vistelMode: bit 2 (4) no peer-to-peer attempt, bit 3 (8) no relayed link.
    virtual int32_t GetVistelMode() = 0;
    // Idle limits of links by route type, in seconds (0: no limit).
    virtual int32_t GetDinConnIdleTimeout() = 0;
    virtual int32_t GetDexConnIdleTimeout() = 0;
    virtual int32_t GetP2pConnIdleTimeout() = 0;
    virtual int32_t GetPrxConnIdleTimeout() = 0;

    // The relay listener's hook for incoming connection requests: stores the callback
    // and its context (none to take it back); AnsNotifyIncomingClient calls it.
    virtual int32_t SetAnsNotifyIncomingClientCallback(AnsNotifyIncomingClientCallback callback, void* context) = 0;
    virtual int32_t AnsNotifyIncomingClient(const char* payload, uint32_t size) = 0;

    // The daemon's event queue: a reader queue, its events (0 with none after the
    // time-out; -14162 when the queue does not exist), its end. The caller owns the
    // events it gets.
    virtual int32_t CreateEventQueue(uint64_t& handle) = 0;
    virtual int32_t GetEvents(uint64_t handle, int maxCount, int timeoutMs,
                              std::vector<std::unique_ptr<ccd::CcdiEvent>>& events) = 0;
    virtual int32_t DestroyEventQueue(uint64_t handle) = 0;

    // Sizes in bytes, intervals and time-outs in microseconds, the other settings as set.
    virtual int32_t GetTs2MaxSegmentSize() = 0;
    virtual int32_t GetTs2MaxWindowSize() = 0;
    virtual VPLTime_t GetTs2RetransmitInterval() = 0;
    virtual VPLTime_t GetTs2EventsTimeout() = 0;
    virtual int32_t GetTs2SendBufSize() = 0;
    virtual int32_t GetTs2DevAidParam() = 0;
    virtual int32_t GetTs2AttemptPrxP2PDelaySec() = 0;
    virtual int32_t GetTs2UsePrxDelaySec() = 0;
    virtual VPLTime_t GetTs2TsOpenTimeout() = 0;
    virtual VPLTime_t GetTs2TsReadTimeout() = 0;
    virtual VPLTime_t GetTs2TsWriteTimeout() = 0;
    virtual VPLTime_t GetTs2TsCloseTimeout() = 0;
    virtual VPLTime_t GetTs2FinWaitTimeout() = 0;
    virtual VPLTime_t GetTs2PacketSendTimeout() = 0;

    // 769 for this daemon.
    virtual int32_t GetLocalProtocolVersion() = 0;
    // Whether a direct link may settle for the modes of a peer of protocol version 259
    // (headers signed, nothing encrypted) instead of signed and encrypted bodies.
    // Configuration ts2AllowOldPeerModes, off by default.
    virtual bool GetTs2AllowOldPeerModes() { return false; }
    // 4 for this device, the cached version of one of the user's devices, -1 when the
    // device is not one of them (or a negative error).
    virtual int32_t GetDeviceCcdProtocolVersion(uint64_t deviceId) = 0;
    // True when that version is not negative: the device may connect.
    virtual bool HasDeviceCcdProtocolVersion(uint64_t deviceId) = 0;
};

}  // namespace Ts2

#endif
