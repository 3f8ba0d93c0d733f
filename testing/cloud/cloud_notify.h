// The loopback cloud's notification server and relay server.
//
// NotificationServer: TCP on an ephemeral port of 127.0.0.1 for any number of device
// connections, UDP beside it for the timed keep-alive pings. Each connection gets a
// challenge, logs in with a login blob the identity service issued (its session key
// signs every packet), is told its device parameters, and from then on receives the
// notices queued for its device (as unicast packets) and the states of the devices it
// subscribes to. Timed pings over TCP and UDP are echoed.
//
// RelayService: the relay wire format of the scripted relay fake, with the relay keys
// the identity service issued as its accounts; a connection attempt's message reaches
// the target device through the notification server.
//
// Thread safety: each server has one thread of its own; Wake may be called from any
// thread. Destruction stops and joins the thread.
#ifndef ZQE_TESTING_CLOUD_CLOUD_NOTIFY_H
#define ZQE_TESTING_CLOUD_CLOUD_NOTIFY_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud_context.h"
#include "fake_peer_util.h"
#include "fake_relay_server.h"

namespace zqe_cloud {

class NotificationServer {
public:
    explicit NotificationServer(CloudContext& ctx);  // throws std::runtime_error when it cannot bind
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    uint16_t TcpPort() const { return tcpPort_; }
    uint16_t UdpPort() const { return udpPort_; }
    // Delivers queued notices to the devices that are connected. Any thread.
    void Wake();

private:
    struct Conn;
    void Run();
    void Accept();
    void Read(Conn& c);
    void Handle(Conn& c, const std::vector<uint8_t>& packet);
    void Login(Conn& c, const std::vector<uint8_t>& packet);
    void SendSigned(Conn& c, uint16_t type, uint64_t userId, uint64_t asyncId, const std::vector<uint8_t>& payload);
    void SendStates(Conn& c, const std::vector<uint64_t>& devices, uint64_t asyncId);
    void DeviceStateChanged(uint64_t userId, uint64_t deviceId);
    void Deliver();
    void ReadUdp();
    void Close(int id);
    bool Online(uint64_t deviceId) const;

    CloudContext& ctx_;
    int listenFd_ = -1;
    int udpFd_ = -1;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
    fake::ServerLoop loop_;
    // Server thread only.
    std::map<int, std::unique_ptr<Conn>> conns_;
    int nextId_ = 1;
};

class RelayService {
public:
    RelayService(CloudContext& ctx, NotificationServer& notifications);
    uint16_t Port() const { return server_->Port(); }

private:
    std::unique_ptr<fake::RelayServer> server_;
};

}  // namespace zqe_cloud

#endif
