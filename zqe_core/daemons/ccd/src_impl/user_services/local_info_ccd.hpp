// The transport's local information of the signed-in user (Ts2::LocalInfo_Ccd): who the
// user and this device are, the credentials of the cache's transport-credential query
// with retries and a drop limit, the relay and notification server names, another
// device's direct listener from the LAN device cache or the user's storage, the
// configured time-outs and sizes, the daemon's event queue, and which devices may
// connect. Made at activation for the user, this device and the session's instance id;
// deleted at deactivation.
//
// Thread safety: every operation may be called from any thread. The object's mutex
// guards the cluster id, the two server names and the incoming-client callback; the
// cluster id is read from the cache before that mutex is taken, so the object never
// waits for the cache lock while holding its mutex.
#ifndef ZQE_LOCAL_INFO_CCD_HPP
#define ZQE_LOCAL_INFO_CCD_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ts2_local_info.h"
#include "vpl_th.h"

// A new local-information object, or null when it cannot be made. Thread-safe.
std::unique_ptr<Ts2::LocalInfo> LocalInfoCcd_Create(uint64_t userId, uint64_t deviceId, uint32_t instanceId);

namespace Ts2 {

class LocalInfo_Ccd : public LocalInfo {
public:
    LocalInfo_Ccd(uint64_t userId, uint64_t deviceId, uint32_t instanceId);
    ~LocalInfo_Ccd() override;
    LocalInfo_Ccd(const LocalInfo_Ccd&) = delete;
    LocalInfo_Ccd& operator=(const LocalInfo_Ccd&) = delete;

    uint64_t GetUserId() override { return userId_; }
    uint64_t GetDeviceId() override { return deviceId_; }
    uint32_t GetInstanceId() override { return instanceId_; }

    // The LAN device cache's address when it has both address and tunnel port; else the
    // user's storage records (cached first, then refreshed): a direct internal route
    // wins over a direct external one. 0 or CCD_ERROR_NOT_FOUND; a failed listing's code.
    int32_t GetServerTcpDinAddrPort(uint64_t userId, uint64_t deviceId, uint32_t instanceId, VPLNet_addr_t& addr,
                                    uint16_t& port) override;
    // Credential reads: the query is tried twice, pausing (the timing record's
    // tsCredQueryRetryPause) after each failed try. The outputs are set only on 0.
    int32_t GetCcdSessionKey(uint64_t userId, uint64_t deviceId, uint32_t instanceId, std::string& sessionKey,
                             std::string& loginBlob) override;
    int32_t GetCcdServerKey(std::string& serverKey) override;
    int32_t GetPxdSessionKey(std::string& sessionKey, std::string& loginBlob) override;
    // Credential drops: each kind can be dropped three times per object; the fourth and
    // later give TS_ERR_INVALID (-14607) without touching the cache.
    int32_t ResetCcdSessionKey(uint64_t userId, uint64_t deviceId, uint32_t instanceId) override;
    int32_t ResetCcdServerKey() override;
    int32_t ResetPxdSessionKey() override;

    // "pxd-c<cluster>.<infraDomain>" / "ans-c<cluster>.<infraDomain>", built on first use;
    // empty while the user's cluster id is not known.
    const std::string& GetPxdServerName() override;
    const std::string& GetAnsServerName() override;

    int32_t GetVistelMode() override;
    int32_t GetDinConnIdleTimeout() override;
    int32_t GetDexConnIdleTimeout() override;
    int32_t GetP2pConnIdleTimeout() override;
    int32_t GetPrxConnIdleTimeout() override;

    int32_t SetAnsNotifyIncomingClientCallback(AnsNotifyIncomingClientCallback callback, void* context) override;
    // Calls the registered callback; logged and dropped without one. Returns 0.
    int32_t AnsNotifyIncomingClient(const char* payload, uint32_t size) override;

    int32_t CreateEventQueue(uint64_t& handle) override;
    int32_t GetEvents(uint64_t handle, int maxCount, int timeoutMs,
                      std::vector<std::unique_ptr<ccd::CcdiEvent>>& events) override;
    int32_t DestroyEventQueue(uint64_t handle) override;

    int32_t GetTs2MaxSegmentSize() override;
    int32_t GetTs2MaxWindowSize() override;
    VPLTime_t GetTs2RetransmitInterval() override;
    VPLTime_t GetTs2EventsTimeout() override;
    int32_t GetTs2SendBufSize() override;
    int32_t GetTs2DevAidParam() override;
    int32_t GetTs2AttemptPrxP2PDelaySec() override;
    int32_t GetTs2UsePrxDelaySec() override;
    VPLTime_t GetTs2TsOpenTimeout() override;
    VPLTime_t GetTs2TsReadTimeout() override;
    VPLTime_t GetTs2TsWriteTimeout() override;
    VPLTime_t GetTs2TsCloseTimeout() override;
    VPLTime_t GetTs2FinWaitTimeout() override;
    VPLTime_t GetTs2PacketSendTimeout() override;

    int32_t GetLocalProtocolVersion() override;
    bool GetTs2AllowOldPeerModes() override;
    int32_t GetDeviceCcdProtocolVersion(uint64_t deviceId) override;
    bool HasDeviceCcdProtocolVersion(uint64_t deviceId) override;

private:
    const std::string& serverName(std::string& name, const char* prefix);
    int32_t readCredential(int type, uint64_t serverUser, uint64_t serverDevice, uint32_t serverInstance,
                           std::string* key, std::string* blob);
    int32_t dropCredential(std::atomic<uint32_t>& drops, const char* what, int type, uint64_t serverUser,
                           uint64_t serverDevice, uint32_t serverInstance);
    int32_t lookupDinAddrPort(uint64_t deviceId, bool onlyUseCache, VPLNet_addr_t& addr, uint16_t& port);

    const uint64_t userId_;
    const uint64_t deviceId_;
    const uint32_t instanceId_;
    uint64_t clusterId_ = 0;
    std::string pxdServerName_;
    std::string ansServerName_;
    VPLMutex__t mutex_;
    AnsNotifyIncomingClientCallback callback_ = nullptr;
    void* callbackContext_ = nullptr;
    std::atomic<uint32_t> sessionKeyDrops_{0};
    std::atomic<uint32_t> serverKeyDrops_{0};
    std::atomic<uint32_t> relayKeyDrops_{0};
};

}  // namespace Ts2

#endif
