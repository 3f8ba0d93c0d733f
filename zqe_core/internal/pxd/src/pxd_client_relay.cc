// The relay client: the client record, its service thread (connect with back-off, the
// relay challenge and login, the packet dispatch), connection attempts of an outgoing
// client, incoming requests of a listening client and the clients made for them.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "pxd_client.h"
#include "pxd_client_internal.h"
#include "pxd_event.h"
#include "pxd_packet.h"
#include "pxd_util.h"
#include "vpl_error.h"
#include "vpl_th.h"

using namespace pxd;

namespace {

constexpr uint32_t kClientMarker = 0x71720301;
constexpr int kMinReleaseSteps = 4;
constexpr uint64_t kCcdConnectionId = 1;  // the connection id of a relayed device challenge
constexpr int kHealthyPackets = 3;

// Dispatch kinds besides the packet types: a device challenge that reached an outgoing
// client during its attempt, and a verified device login at a client made for a request.
constexpr int kCcdChallengeArrived = -1;
constexpr int kCcdLoginVerified = -2;

// Owned copies of credentials.
struct OwnedCredentials {
    std::string name;
    uint64_t user_id = 0;
    uint64_t device_id = 0;
    std::string instance_id;
    std::vector<uint8_t> blob;
    std::vector<uint8_t> key;  // a secret

    void Wipe() {
        std::fill(key.begin(), key.end(), 0);
        key.clear();
        blob.clear();
    }
};

struct OwnedIdentity {
    std::string name;
    uint64_t user_id = 0;
    uint64_t device_id = 0;
    std::string instance_id;
};

std::string TextOf(const char* s) { return s != nullptr ? s : ""; }

OwnedCredentials CopyCredentials(const pxd_credentials_t& c) {
    OwnedCredentials o;
    o.name = TextOf(c.id.name);
    o.user_id = c.id.user_id;
    o.device_id = c.id.device_id;
    o.instance_id = TextOf(c.id.instance_id);
    o.blob = pxd_copy_bytes(c.blob, c.blob_length);
    o.key = pxd_copy_bytes(c.key, c.key_length);
    return o;
}

// A service thread is joined by whoever ends up holding its record: the owner in a
// joining pxd_close or a restart, otherwise this registry once the thread is done.
PxdThreadRegistry& ServiceThreads() {
    // Never destroyed: a thread nobody joined may still report its end to it while the
    // program's exit handlers run.
    static PxdThreadRegistry* registry = new PxdThreadRegistry;
    return *registry;
}

}  // namespace

struct pxd_client_t {
    pxd_client_t() { pxd_mutex_init(&mutex); }
    ~pxd_client_t() {
        marker = 0;
        relay.Wipe();
        device.Wipe();
        if (attempt) attempt->Wipe();
        pxd_free_queue(&io);
        pxd_destroy_event(&event);
        VPLMutex_Destroy(&mutex);
    }
    pxd_client_t(const pxd_client_t&) = delete;
    pxd_client_t& operator=(const pxd_client_t&) = delete;

    uint32_t marker = 0;
    std::string server_name;  // relay host
    uint16_t port = PXD_RELAY_PORT;
    OwnedCredentials relay;   // own identity and the relay credentials, kept for every relay login
    OwnedCredentials device;  // the attempt's credentials once its device login started
    bool incoming = false;
    bool proxy = false;       // made for a request
    pxd_callback_t callbacks;
    uint32_t context = 0;

    // Service thread only.
    std::mt19937 rng;
    bool seeded = false;
    int reconnect_delay = 0;
    uint64_t expected_sequence = 0;
    pxd_address_t external;  // own external address, from the relay's challenge

    // Under the I/O mutex.
    uint64_t next_op_id = 1;
    bool config_received = false;
    bool thread_ended = false;
    bool close_requested = false;
    bool attempt_in_progress = false;
    uint32_t attempt_context = 0;
    bool connect_pending = false;
    std::unique_ptr<OwnedCredentials> attempt;
    std::unique_ptr<OwnedIdentity> target;

    // Client made for a request (service thread only once started).
    uint64_t request_user = 0;
    uint64_t request_device = 0;
    std::string request_instance;
    uint64_t request_id = 0;
    std::unique_ptr<pxd_mac_t> server_mac;
    uint64_t ccd_server_time = 0;         // of the device challenge this client sent
    std::vector<uint8_t> ccd_challenge;   // its bytes

    VPLMutex__t mutex;  // orders pxd_close against the thread restart of pxd_connect
    std::unique_ptr<pxd_event_t> event;
    pxd_io_t io;

    pxd_thread_ptr thread;  // under `mutex`; none once handed on
    // The creator's release of a client made for a request.
    std::mutex release_mutex;
    std::condition_variable release_cond;
    bool released = false;
};

namespace {

long long ConnId(const pxd_client_t* c) { return static_cast<long long>(c->io.connection_id); }
const char* ServerText(const pxd_client_t* c) { return c->io.server_address.c_str(); }

VPLTime_t Seconds(int32_t n) { return static_cast<VPLTime_t>(std::max<int32_t>(0, n)) * pxd_timing().second; }

void Call(pxd_handler_t handler, pxd_cb_data_t* data) {
    if (handler != nullptr) handler(data);
}

// A draw below n: 0 when n < 2.
int DrawBelow(pxd_client_t* c, int n) {
    if (n < 2) return 0;
    return static_cast<int>((c->rng() & 0x7fffffffu) % static_cast<uint32_t>(n));
}

void SeedGenerator(pxd_client_t* c) {
    const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(VPLTime_GetWallClockTime()));
    const uint32_t seed = static_cast<uint32_t>(t) ^ static_cast<uint32_t>(t >> 19) ^ (static_cast<uint32_t>(t) << 11);
    c->rng.seed(seed);
    c->seeded = true;
}

bool IsStopping(pxd_client_t* c) { return c->io.stopping.load(); }

void SetStopping(pxd_client_t* c) {
    PxdLock lock(&c->io.mutex);
    c->io.stopping = true;
}

// connect_cleanup: forgets the attempt. Under the I/O mutex.
void ConnectCleanupLocked(pxd_client_t* c) {
    if (c->attempt) c->attempt->Wipe();
    c->attempt.reset();
    c->target.reset();
    c->connect_pending = false;
    c->attempt_in_progress = false;
    c->attempt_context = 0;
}

void ConnectCleanup(pxd_client_t* c) {
    PXD_INFO("client %p is cleaning up after a failed connection attempt.", static_cast<void*>(c));
    PxdLock lock(&c->io.mutex);
    ConnectCleanupLocked(c);
}

// The expiry callback of the connection's commands.
void CommandTimeout(pxd_io_t* io, const pxd_command_slot_t& slot, int code) {
    if (slot.type != Query_server_declaration || io->client == nullptr) return;
    pxd_cb_data_t data;
    data.client_context = io->client->context;
    data.op_context = slot.user_value;
    data.result = static_cast<uint64_t>(code);
    Call(io->client->callbacks.lookupDone, &data);
}

// pxd_login_cb: the Send_ccd_response of a client made for a request has been written (or
// is freed unwritten).
void LoginWritten(pxd_packet_t* packet, int written) {
    if (written == 0) return;
    auto* c = static_cast<pxd_client_t*>(packet->written_arg);
    pxd_io_t* io = &c->io;
    VPLSocket__t socket = VPLSOCKET_INVALID;
    {
        PxdLock lock(&io->mutex);
        socket = io->socket;
        io->socket = VPLSOCKET_INVALID;
        io->connected = false;
        io->ready = false;
        io->stopping = true;
    }
    const pxd_blob_t* blob = packet->blob.get();
    if (blob != nullptr) {
        PXD_INFO("connection %lli@%s completed a server-side ccd login for user %lli, device %lli, instance %s",
                 ConnId(c), ServerText(c), static_cast<long long>(blob->client_user),
                 static_cast<long long>(blob->client_device), blob->client_instance.c_str());
    }
    pxd_cb_data_t data;
    data.client_context = c->context;
    data.op_context = c->context;
    data.result = PXD_RESULT_SUCCESSFUL;
    data.address_count = 1;
    data.addresses = &c->external;
    data.socket = socket;
    data.blob = blob;
    if (c->callbacks.incomingLogin != nullptr) {
        c->callbacks.incomingLogin(&data);
    } else if (socket != VPLSOCKET_INVALID) {
        VPLSocket_Close(socket);  // nobody takes it
    }
}

// send_command: numbers (all but the device-login types), packs and queues a record.
int SendCommand(pxd_client_t* c, pxd_unpacked_t* record, bool front, std::unique_ptr<pxd_blob_t> blob,
                pxd_status_t* status, const char* label, uint32_t user_value = 0) {
    pxd_status_t local;
    if (status == nullptr) status = &local;
    const bool device_login = record->type >= Send_ccd_login && record->type <= Send_ccd_response;
    if (!device_login) {
        PxdLock lock(&c->io.mutex);
        record->tag = c->io.tag;
        record->op_id = c->next_op_id++;
    }
    pxd_packet_ptr packet = pxd_pack(*record, user_value, status);
    if (!packet) {
        PXD_WARN("client %p:  send_command (%s) failed in pack:  %s", static_cast<void*>(c), label,
                 status->message != nullptr ? status->message : "");
        return 0;
    }
    packet->log_flag = c->io.log_flag | 1;
    if (blob) {
        packet->blob = std::move(blob);
        packet->written = LoginWritten;
        packet->written_arg = c;
    }
    const int ok = front ? pxd_enqueue_front(&c->io, std::move(packet), status, label)
                         : pxd_enqueue_back(&c->io, std::move(packet), status, label);
    if (!ok) {
        PXD_WARN("client %p:  send_command (%s) failed to enqueue:  %s", static_cast<void*>(c), label,
                 status->message != nullptr ? status->message : "");
    }
    return ok;
}

// send_login: Send_pxd_login with the relay credentials, or Send_ccd_login with the
// attempt's, echoing the challenge; queued at the head.
int SendLogin(pxd_client_t* c, int type, const pxd_unpacked_t& challenge) {
    pxd_unpacked_ptr record(new (std::nothrow) pxd_unpacked_t);
    if (!record) {
        PXD_WARN("send_login failed in alloc");
        return 0;
    }
    record->type = type;
    record->version = kVersion;
    record->challenge = challenge.challenge;
    if (type == Send_pxd_login) {
        record->blob = c->relay.blob;
        record->server_name = c->server_name;
    } else {
        // The serving device checks that the login echoes its challenge's connection id.
        record->connection_id = challenge.connection_id;
        record->blob = c->device.blob;
        PxdLock lock(&c->io.mutex);
        record->tag = c->io.tag;
    }
    pxd_status_t status;
    return SendCommand(c, record.get(), true, nullptr, &status, type == Send_pxd_login ? "send_pxd_login" : "send_ccd_login");
}

// declare_down: ends the connection; unless stopping, waits the doubled reconnect delay.
void DeclareDown(pxd_client_t* c, const char* reason) {
    pxd_io_t* io = &c->io;
    PXD_WARN("connection %lli@%s:  %s (device %llu, cluster %s)", ConnId(c), ServerText(c), reason,
             static_cast<unsigned long long>(c->relay.device_id), c->server_name.c_str());
    VPLSocket__t socket = VPLSOCKET_INVALID;
    {
        PxdLock lock(&io->mutex);
        socket = io->socket;
        io->socket = VPLSOCKET_INVALID;
        io->connected = false;
    }
    if (socket != VPLSOCKET_INVALID) VPLSocket_Close(socket);
    pxd_unprepare_queue(io);
    pxd_expire_commands(io, static_cast<int>(PXD_RESULT_CONNECTION_LOST));
    {
        PxdLock lock(&io->mutex);
        io->ready = false;
        c->config_received = false;
        io->tag = 0;
        io->send_sequence = 0;
        io->connection_id = 0;
        io->server_address = "<unconnected>";
    }
    // A client made for a request never reconnects: also a connection lost before its
    // relay login (no challenge, a bad one) ends it.
    if (c->proxy) SetStopping(c);
    if (IsStopping(c)) return;
    c->reconnect_delay = std::min(2 * c->reconnect_delay, pxd_max_connect_delay.load());
    if (io->log_flag != 0) PXD_INFO("client %p will try again in %ds.", static_cast<void*>(c), c->reconnect_delay);
    sleep_seconds(io, c->reconnect_delay);
}

// sync_open_socket: connects to the relay, retrying with back-off. True when connected.
bool SyncOpenSocket(pxd_client_t* c) {
    pxd_io_t* io = &c->io;
    PXD_ALWAYS("client %p is starting a connection attempt to %s:%d", static_cast<void*>(c), c->server_name.c_str(),
               c->port);
    int delay = pxd_min_connect_delay.load();
    int tries = 0;
    while (!IsStopping(c)) {
        if (c->proxy && tries >= pxd_proxy_retries.load()) {
            PXD_WARN("client %p, request %lli cannot connect for a proxy attempt", static_cast<void*>(c),
                     static_cast<long long>(c->request_id));
            SetStopping(c);
            return false;
        }
        ++tries;
        const bool logging = io->log_flag != 0 && delay < pxd_max_connect_delay.load();
        if (logging) {
            PXD_INFO("client %p is attempting to connect to %s:%d", static_cast<void*>(c), c->server_name.c_str(),
                     c->port);
        }
        VPLSocket__t s = VPLSocket_Create(VPL_PF_INET, VPLSOCKET_STREAM, 1);
        if (s == VPLSOCKET_INVALID) {
            if (logging) PXD_WARN("client %p failed to create a socket.", static_cast<void*>(c));
        } else {
            // Address and port reuse let the peer-to-peer connect start from this port.
            const int one = 1;
            if (VPLSocket_SetSockOpt(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEADDR, &one, sizeof(one)) == VPL_OK) {
                VPLSocket_SetSockOpt(s, VPLSOCKET_SOL_SOCKET, VPLSOCKET_SO_REUSEPORT, &one, sizeof(one));
            }
            // Bound before connecting: the system then picks a port no other socket has,
            // where a connect alone may share one in use, which a later bind for the
            // peer-to-peer connect would find taken.
            const VPLSocket_addr_t any{VPL_PF_INET, VPLNET_ADDR_ANY, VPLNET_PORT_ANY};
            VPLSocket_Bind(s, &any);
            const VPLNet_addr_t addr = VPLNet_ResolveAddress(c->server_name.c_str());
            if (addr == VPLNET_ADDR_INVALID) {
                if (logging) PXD_WARN("client %p failed to get an address for the server.", static_cast<void*>(c));
                VPLSocket_Close(s);
            } else {
                const VPLSocket_addr_t to{VPL_PF_INET, addr, htons(c->port)};
                char dotted[32];
                VPLNet_AddrToString(&addr, dotted, sizeof(dotted));
                const int rc = VPLSocket_Connect(s, &to, sizeof(to));
                if (rc == VPL_OK) {
                    {
                        PxdLock lock(&io->mutex);
                        io->socket = s;
                        io->connected = true;
                    }
                    PXD_INFO("client %p is connected to %s(%s):%d", static_cast<void*>(c), c->server_name.c_str(), dotted,
                             c->port);
                    return true;
                }
                if (logging) {
                    PXD_WARN("client %p:  The connection attempt to %s(%s):%d failed:  %d (%s)", static_cast<void*>(c),
                             c->server_name.c_str(), dotted, c->port, rc, rc == VPL_ERR_TIMEOUT ? "timeout" : "unknown");
                }
                VPLSocket_Close(s);
            }
        }
        if (IsStopping(c)) break;
        if (c->seeded) delay += DrawBelow(c, delay / 4);
        if (logging) PXD_INFO("client %p will try again in %ds.", static_cast<void*>(c), delay);
        sleep_seconds(io, delay);
        delay = std::min(2 * delay, pxd_max_connect_delay.load());
    }
    return false;
}

// log_challenge: takes the relay's challenge and sends the relay login.
bool LogChallenge(pxd_client_t* c) {
    pxd_io_t* io = &c->io;
    {
        PxdLock lock(&io->mutex);
        io->last_activity = VPLTime_GetMonotonicTime();
    }
    pxd_packet_ptr packet = pxd_read_packet(io);
    if (!packet) {
        DeclareDown(c, "I failed to read the challenge");
        return false;
    }
    c->expected_sequence = 0;
    pxd_unpacked_ptr u = pxd_unpack(*packet, &c->expected_sequence, 0);
    if (!u || u->type != Send_pxd_challenge) {
        DeclareDown(c, "The challenge packet was invalid");
        return false;
    }
    {
        PxdLock lock(&io->mutex);
        io->connection_id = u->connection_id;
        io->server_address = u->server_name.substr(0, kServerAddressMax);
        io->tag = u->server_time;
        c->external.ip_address = u->external_address;
        c->external.port = u->external_port;
        c->external.type = 0;
        // Every relay login is signed with the relay session key, also after an attempt
        // that signed with the device-to-device key.
        io->mac = pxd_new_mac(c->relay.key.data(), c->relay.key.size());
        io->ready = true;
    }
    char when[64];
    pxd_format_time(when, sizeof(when), static_cast<VPLTime_t>(u->server_time) * 1000);
    PXD_INFO("connection %lli@%s started   client %p, at server time %s, request id %lli", ConnId(c), ServerText(c),
             static_cast<void*>(c), when, static_cast<long long>(c->request_id));
    if (!SendLogin(c, Send_pxd_login, *u)) {
        DeclareDown(c, "The blob send failed");
        return false;
    }
    c->expected_sequence = 1;
    return true;
}

void FillAddress(pxd_address_t* a, VPLNet_addr_t addr, uint16_t port) {
    a->ip_address.resize(sizeof(addr));
    std::memcpy(a->ip_address.data(), &addr, sizeof(addr));
    a->port = port;
    a->type = 0;
}

// The answer to the relay login. False ends the connection.
bool OnRelayLoginAnswer(pxd_client_t* c, const pxd_unpacked_t& u, pxd_cb_data_t* data) {
    if (u.type == Reject_pxd_credentials) {
        data->result = PXD_RESULT_OP_FAILED;
        if (!c->proxy) Call(c->callbacks.rejectPxdCreds, data);
        return false;
    }
    // Only a response that says "successful" is a login; anything else is a failure
    // that is retried, not a verdict on the credentials.
    const bool answer = u.type == Send_pxd_response || u.type == Send_response;
    if (!answer || u.result != PXD_RESULT_SUCCESSFUL) {
        PXD_WARN("connection %lli@%s:  The relay login failed:  %s (%d), \"%s\" (%llu)", ConnId(c), ServerText(c),
                 pxd_type_name(u.type), u.type, answer ? pxd_result_name(u.result) : "no result",
                 static_cast<unsigned long long>(u.result));
        return false;
    }
    if (c->proxy) {
        pxd_unpacked_t start;
        start.type = Start_proxy_connection;
        start.version = kVersion;
        start.user_id = c->request_user;
        start.device_id = c->request_device;
        start.instance_id = c->request_instance;
        start.request_id = c->request_id;
        pxd_status_t status;
        if (!SendCommand(c, &start, false, nullptr, &status, "send_start_proxy")) return false;
        c->request_instance.clear();
        return true;
    }
    pxd_address_t local;
    FillAddress(&local, VPLSocket_GetAddr(c->io.socket), ntohs(VPLSocket_GetPort(c->io.socket)));
    pxd_cb_data_t l;
    l.client_context = c->context;
    l.address_count = 1;
    l.addresses = &local;
    Call(c->callbacks.supplyLocal, &l);

    pxd_cb_data_t e;
    e.client_context = c->context;
    e.op_context = data->op_context;
    e.result = data->result;
    e.address_count = 1;
    e.addresses = &c->external;
    Call(c->callbacks.supplyExternal, &e);
    return true;
}

// The relay joined a client made for a request with the requester: the device login
// starts with this device's challenge.
bool OnProxyJoined(pxd_client_t* c) {
    pxd_io_t* io = &c->io;
    pxd_unpacked_t challenge;
    challenge.type = Send_ccd_challenge;
    challenge.version = kVersion;
    challenge.connection_id = kCcdConnectionId;
    challenge.challenge.resize(kChallengeSize);
    // The challenge proves the login fresh, so it comes from the strong random source.
    if (pxd_random_challenge(challenge.challenge.data()) != 1) {
        PXD_WARN("connection %lli@%s:  no random bytes for the challenge", ConnId(c), ServerText(c));
        return false;
    }
    challenge.server_name = c->server_name;
    challenge.server_time = pxd_time_ms();
    {
        PxdLock lock(&io->mutex);
        c->relay.Wipe();
        io->mac.reset();
        io->tag = 0;
        io->send_sequence = 0;
    }
    const VPLNet_addr_t peer = VPLSocket_GetPeerAddr(io->socket);
    challenge.external_address.resize(sizeof(peer));
    std::memcpy(challenge.external_address.data(), &peer, sizeof(peer));
    challenge.external_port = ntohs(VPLSocket_GetPeerPort(io->socket));
    c->expected_sequence = 0;
    c->ccd_server_time = challenge.server_time;
    c->ccd_challenge = challenge.challenge;
    pxd_status_t status;
    return SendCommand(c, &challenge, false, nullptr, &status, "send_ccd_challenge") != 0;
}


// process_login: checks a device login that reached a client made for a request. On
// success stores the blob and the session's signing record and returns true; otherwise
// refuses the login and returns false (the connection closes "reject limit" seconds
// after its last activity).
bool ProcessLogin(pxd_client_t* c, const pxd_unpacked_t& login, std::unique_ptr<pxd_blob_t>* blob) {
    pxd_io_t* io = &c->io;
    pxd_login_expect_t expect;
    expect.user_id = c->relay.user_id;
    expect.device_id = c->relay.device_id;
    expect.instance_id = c->relay.instance_id;
    expect.server_mac = c->server_mac.get();
    expect.challenge = c->ccd_challenge;
    expect.connection_id = kCcdConnectionId;
    std::unique_ptr<pxd_mac_t> session;
    pxd_status_t blob_status;
    pxd_login_check check = pxd_login_check::kBadBlob;
    if (c->proxy && c->server_mac) check = pxd_verify_ccd_login(login, expect, blob, &session, &blob_status);
    switch (check) {
    case pxd_login_check::kAccepted: {
        PxdLock lock(&io->mutex);
        io->mac = std::move(session);
        return true;
    }
    case pxd_login_check::kBadEcho:
        PXD_INFO("connection %lli@%s:  The challenge or the connection id was invalid.", ConnId(c), ServerText(c));
        break;
    case pxd_login_check::kBadBlob:
        PXD_INFO("connection %lli@%s:  The blob is invalid:  %s", ConnId(c), ServerText(c),
                 blob_status.message != nullptr ? blob_status.message : "no server key");
        break;
    case pxd_login_check::kWrongDevice:
        PXD_INFO("connection %lli@%s:  The user, device, or instance id was invalid.", ConnId(c), ServerText(c));
        break;
    case pxd_login_check::kBadDigest:
        PXD_INFO("connection %lli@%s:  The login signature is invalid.", ConnId(c), ServerText(c));
        break;
    }
    {
        PxdLock lock(&io->mutex);
        io->connected = false;
        io->idle_limit = Seconds(pxd_reject_limit.load());
        // The rejection carries the login's tag, so the requester can tell it from a
        // stray packet and report the rejection as such.
        io->tag = c->ccd_server_time;
    }
    pxd_unpacked_t reject;
    reject.type = Reject_ccd_credentials;
    reject.op_id = login.op_id;
    reject.tag = c->ccd_server_time;
    pxd_status_t status;
    SendCommand(c, &reject, false, nullptr, &status, "send_reject_ccd");
    return false;
}

// The answer to the outgoing client's Send_ccd_login: the attempt ends either way.
void OnCcdLoginAnswer(pxd_client_t* c, const pxd_unpacked_t& u, pxd_cb_data_t* data) {
    pxd_io_t* io = &c->io;
    pxd_address_t target_address;
    {
        PxdLock lock(&io->mutex);
        // The attempt ends the client. Stopping is set before any handler runs, so an
        // owner that starts the next attempt from its handler has the thread restarted.
        io->stopping = true;
        data->op_context = c->attempt_context;
        c->attempt_in_progress = false;
        c->attempt_context = 0;
    }
    if (u.type == Reject_ccd_credentials) {
        PXD_INFO("connection %lli@%s:  My CCD credentials were rejected.", ConnId(c), ServerText(c));
        data->result = PXD_RESULT_OP_FAILED;
        ConnectCleanup(c);
        {
            PxdLock lock(&io->mutex);
            io->mac.reset();
        }
        Call(c->callbacks.rejectCcdCreds, data);
    } else if (u.type == Send_ccd_response && u.result == PXD_RESULT_SUCCESSFUL) {
        PXD_INFO("connection %lli@%s completed a client-side CCD login for user %lli, device %lli, instance %s",
                 ConnId(c), ServerText(c), static_cast<long long>(c->relay.user_id),
                 static_cast<long long>(c->relay.device_id), c->relay.instance_id.c_str());
        if (u.has_address) {
            target_address.ip_address = u.external_address;
            target_address.port = u.external_port;
            data->address_count = 1;
            data->addresses = &target_address;
        }
        {
            PxdLock lock(&io->mutex);
            data->socket = io->socket;
            io->socket = VPLSOCKET_INVALID;
            io->connected = false;
            io->ready = false;
            ConnectCleanupLocked(c);
        }
        c->device.Wipe();
        Call(c->callbacks.connectDone, data);
        if (c->callbacks.connectDone == nullptr && data->socket != VPLSOCKET_INVALID) VPLSocket_Close(data->socket);
    } else {
        PXD_INFO("connection %lli@%s:  Failed:  \"%s\".", ConnId(c), ServerText(c), pxd_result_name(data->result));
        ConnectCleanup(c);
        data->result = PXD_RESULT_OP_FAILED;
        {
            PxdLock lock(&io->mutex);
            io->mac.reset();
        }
        Call(c->callbacks.connectDone, data);
    }
    c->device.Wipe();
}

// process_packet: reads and handles one packet. False when the connection failed.
bool ProcessPacket(pxd_client_t* c) {
    pxd_io_t* io = &c->io;
    pxd_packet_ptr packet = pxd_read_packet(io);
    if (!packet) return false;
    const int type = packet->type;

    bool challenge_arrived = false;
    uint64_t expected_tag = 0;
    {
        PxdLock lock(&io->mutex);
        if (c->attempt_in_progress && c->attempt && type == Send_ccd_challenge) {
            // The target's device challenge through the relay: from here on the
            // connection speaks the device login, signed with the attempt's key.
            io->mac = pxd_new_mac(c->attempt->key.data(), c->attempt->key.size());
            c->expected_sequence = 0;
            io->tag = 0;
            challenge_arrived = true;
        }
        expected_tag = type == Send_ccd_login ? c->ccd_server_time : io->tag;
        // The device login through the relay takes a rejection tagged 0 too, as the
        // direct login does (peers that send it so).
        if (c->attempt_in_progress && type == Reject_ccd_credentials && packet->tag == 0) expected_tag = 0;
    }
    pxd_unpacked_ptr u = pxd_unpack(*packet, &c->expected_sequence, expected_tag);
    if (!u) return false;
    u->packet = std::move(packet);
    const std::vector<uint8_t>& data_bytes = u->packet->data;

    std::unique_ptr<pxd_blob_t> verified;
    bool login_verified = false;
    if (type == Send_ccd_login) {
        if (!c->proxy) {
            PXD_WARN("connection %lli@%s:  The packet signature is invalid:  type %s (%d)", ConnId(c), ServerText(c),
                     pxd_type_name(type), type);
            return false;
        }
        login_verified = ProcessLogin(c, *u, &verified);
        if (!login_verified) return true;  // refused; reading has stopped
    } else {
        int trusted = 0;
        {
            PxdLock lock(&io->mutex);
            trusted = pxd_check_mac(io->mac.get(), data_bytes.data(), data_bytes.size());
        }
        if (trusted != 1) {
            PXD_WARN("connection %lli@%s:  The packet signature is invalid:  type %s (%d)", ConnId(c), ServerText(c),
                     pxd_type_name(type), type);
            return false;
        }
    }

    int command = 0;
    pxd_command_slot_t slot;
    if (u->type == Set_pxd_configuration) {
        command = Set_pxd_configuration;
    } else if (challenge_arrived) {
        command = kCcdChallengeArrived;
    } else if (login_verified) {
        take_command_slot(io, u->op_id, &slot);
        command = kCcdLoginVerified;
    } else if (take_command_slot(io, u->op_id, &slot)) {
        command = slot.type;
    } else {
        PXD_WARN("connection %lli@%s:  packet type %s (%d), op id %lli was not expected!", ConnId(c), ServerText(c),
                 pxd_type_name(u->type), u->type, static_cast<long long>(u->op_id));
        return true;
    }
    PXD_INFO("connection %lli@%s received  %s (%d), op id %lli", ConnId(c), ServerText(c), pxd_type_name(u->type),
             u->type, static_cast<long long>(u->op_id));

    pxd_cb_data_t data;
    data.client_context = c->context;
    data.op_context = slot.user_value;
    const bool has_result = u->type == Send_pxd_response || u->type == Send_ccd_response || u->type == Send_response;
    data.result = has_result ? u->result : PXD_RESULT_SUCCESSFUL;

    switch (command) {
    case Send_pxd_login:
        return OnRelayLoginAnswer(c, *u, &data);
    case Declare_server:
        if (data.result != PXD_RESULT_SUCCESSFUL) {
            PXD_WARN("The server declaration failed:  %s (%d).", pxd_result_name(data.result),
                     static_cast<int>(data.result));
        }
        return true;
    case Query_server_declaration:
        data.name = u->name.c_str();
        data.user_id = u->user_id;
        data.device_id = u->device_id;
        data.instance_id = u->instance_id.c_str();
        data.extra = u->extra.c_str();
        data.server_name = u->server_name.c_str();
        data.address_count = static_cast<int>(u->addresses.size());
        data.addresses = u->addresses.empty() ? nullptr : u->addresses.data();
        Call(c->callbacks.lookupDone, &data);
        return true;
    case Start_connection_attempt:
        if (data.result != PXD_RESULT_SUCCESSFUL) {
            PXD_INFO("connection %lli@%s:  The connection attempt returned \"%s\" (%d).", ConnId(c), ServerText(c),
                     pxd_result_name(data.result), static_cast<int>(data.result));
            SetStopping(c);
            ConnectCleanup(c);
            Call(c->callbacks.connectDone, &data);
        }
        return true;  // a success only says that the relay forwarded the request
    case Start_proxy_connection:
        if (data.result != PXD_RESULT_SUCCESSFUL) {
            SetStopping(c);
            return false;
        }
        return OnProxyJoined(c);
    case Send_ccd_login:
        OnCcdLoginAnswer(c, *u, &data);
        return true;
    case kCcdChallengeArrived: {
        {
            PxdLock lock(&io->mutex);
            io->tag = u->server_time;
            io->send_sequence = 0;
            if (c->attempt) c->device = std::move(*c->attempt);
            c->attempt.reset();
        }
        if (!SendLogin(c, Send_ccd_login, *u)) return false;
        return true;
    }
    case kCcdLoginVerified: {
        {
            PxdLock lock(&io->mutex);
            io->connected = false;  // the socket is handed over once the answer is out
            io->tag = c->ccd_server_time;
        }
        pxd_unpacked_t response;
        response.type = Send_ccd_response;
        response.version = kVersion;
        response.result = PXD_RESULT_SUCCESSFUL;
        response.has_address = true;
        response.external_address = c->external.ip_address;
        response.external_port = c->external.port;
        response.tag = c->ccd_server_time;
        pxd_status_t status;
        return SendCommand(c, &response, false, std::move(verified), &status, "send_ccd_response") != 0;
    }
    case Set_pxd_configuration: {
        {
            PxdLock lock(&io->mutex);
            c->config_received = true;
        }
        pxd_apply_configuration(*u);
        return true;
    }
    default:
        PXD_ERROR("connection %lli@%s:  Packet type %s (%d) isn't a command.", ConnId(c), ServerText(c),
                  pxd_type_name(u->type), u->type);
        return false;
    }
}

// Frees a client whose service thread has ended.
void FreeClient(pxd_client_t* c) { delete c; }

// run_proxy: the service thread.
void RunProxy(pxd_client_t* c) {
    pxd_io_t* io = &c->io;
    {
        PxdLock lock(&io->mutex);
        io->socket = VPLSOCKET_INVALID;
    }
    c->reconnect_delay = pxd_min_connect_delay.load();
    SeedGenerator(c);

    // A client made for a request is the thread's to free once its creator let go.
    bool self_owned = false;
    if (c->proxy) {
        const int steps = std::max(kMinReleaseSteps, static_cast<int>(Seconds(pxd_proxy_wait.load()) /
                                                                      std::max<VPLTime_t>(1, pxd_timing().wait_step)));
        std::unique_lock<std::mutex> lock(c->release_mutex);
        c->release_cond.wait_for(lock, std::chrono::microseconds(pxd_timing().wait_step * steps),
                                 [c] { return c->released; });
        self_owned = c->released;
        lock.unlock();
        if (!self_owned) {
            // The creator never let go, so this thread must not free the client.
            PXD_ERROR("client %p was never released by its creator", static_cast<void*>(c));
        }
        if (c->request_id != 0) {
            PXD_ALWAYS("client %p is processing request %lli", static_cast<void*>(c),
                       static_cast<long long>(c->request_id));
        }
    }

    while (!IsStopping(c)) {
        if (!SyncOpenSocket(c)) break;
        if (!LogChallenge(c)) continue;
        int packets = 0;
        while (!IsStopping(c) && ProcessPacket(c)) ++packets;

        bool reached_login = false;
        bool healthy = false;
        {
            PxdLock lock(&io->mutex);
            reached_login = c->connect_pending && !c->attempt;
            healthy = packets > kHealthyPackets && c->config_received;
        }
        if (c->proxy || reached_login) SetStopping(c);
        if (healthy) c->reconnect_delay = pxd_min_connect_delay.load();
        if (!IsStopping(c)) DeclareDown(c, "The device socket failed");
    }

    pxd_cb_data_t data;
    bool registered = false;
    {
        PxdLock lock(&io->mutex);
        registered = c->attempt_in_progress;
        data.client_context = c->context;
        data.op_context = c->attempt_context;
        data.result = PXD_RESULT_OP_FAILED;
    }
    if (registered) {
        Call(c->callbacks.connectDone, &data);
        PxdLock lock(&io->mutex);
        ConnectCleanupLocked(c);
    }
    DeclareDown(c, "The service thread is stopping");
    pxd_free_queue(io);
    bool free_it = false;
    {
        PxdLock lock(&io->mutex);
        c->thread_ended = true;
        free_it = c->close_requested || self_owned;
    }
    if (free_it) FreeClient(c);
}

struct ThreadStart {
    pxd_client_t* client;
    pxd_thread_ptr thread;
};

void* ServiceThreadMain(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    RunProxy(start->client);
    ServiceThreads().Done(start->thread.get());
    return nullptr;
}

// Starts a service thread for the client; its record goes to *out.
int StartThread(pxd_client_t* c, pxd_thread_ptr* out) {
    auto thread = std::make_shared<pxd_thread_record_t>();
    auto start = std::make_unique<ThreadStart>(ThreadStart{c, thread});
    const int rc = VPLDetachableThread_Create(&thread->handle, ServiceThreadMain, start.get(), nullptr);
    if (rc != VPL_OK) return rc;
    start.release();  // the thread owns it now
    *out = std::move(thread);
    return VPL_OK;
}

// restart_service_thread: waits for a stopping thread to end and starts a new one.
int RestartServiceThread(pxd_client_t* c, pxd_status_t* status) {
    pxd_io_t* io = &c->io;
    {
        PxdLock lock(&io->mutex);
        io->last_activity = VPLTime_GetMonotonicTime();
    }
    PxdLock client_lock(&c->mutex);
    {
        PxdLock lock(&io->mutex);
        if (!io->stopping && !c->thread_ended) return VPL_OK;
    }
    const int32_t retries = std::max<int32_t>(0, pxd_thread_retries.load());
    for (int32_t step = 0;; ++step) {
        {
            PxdLock lock(&io->mutex);
            if (c->thread_ended) break;
        }
        if (step >= retries) {
            *status = {VPL_ERR_TIMEOUT, "The service thread wouldn't stop."};
            return status->error;
        }
        VPLThread_Sleep(pxd_timing().wait_step);
    }
    if (c->thread) {
        VPLDetachableThread_Join(&c->thread->handle);
        c->thread.reset();
    }
    {
        PxdLock lock(&io->mutex);
        io->stopping = false;
        c->thread_ended = false;
        io->idle_limit = Seconds(pxd_idle_limit.load());
    }
    const int rc = StartThread(c, &c->thread);
    if (rc != VPL_OK) {
        PxdLock lock(&io->mutex);
        c->thread_ended = true;
        io->stopping = true;
        *status = {rc, "I failed to start the service thread."};
        return rc;
    }
    return VPL_OK;
}

bool IsOpen(const pxd_client_t* c) { return c != nullptr && c->marker == kClientMarker; }

}  // namespace

pxd_client_t* pxd_do_open(const pxd_open_params_t* params, pxd_status_t* status, const pxd_unpacked_t* request,
                          std::unique_ptr<pxd_mac_t> server_mac) {
    pxd_status_t local;
    if (status == nullptr) status = &local;
    *status = {};
    if (params == nullptr || params->cluster_name == nullptr || params->callback == nullptr) {
        *status = {VPL_ERR_INVALID, "The open parameters are invalid"};
        return nullptr;
    }
    ServiceThreads().Reap();
    std::unique_ptr<pxd_client_t> c(new (std::nothrow) pxd_client_t);
    if (!c) {
        PXD_ERROR("The client malloc failed.");
        *status = {VPL_ERR_NOMEM, "The client malloc failed"};
        return nullptr;
    }
    try {
        c->relay = CopyCredentials(params->credentials);
        c->server_name = params->cluster_name;
        if (request != nullptr) {
            c->request_user = request->user_id;
            c->request_device = request->device_id;
            c->request_id = request->request_id;
            c->request_instance = request->instance_id;
        }
    } catch (const std::bad_alloc&) {
        PXD_ERROR("client %p failed in malloc", static_cast<void*>(c.get()));
        *status = {VPL_ERR_NOMEM, "malloc failed."};
        return nullptr;
    }
    c->port = params->server_port != 0 ? params->server_port : PXD_RELAY_PORT;
    c->incoming = params->is_incoming != 0;
    c->callbacks = *params->callback;
    c->context = params->opaque;
    if (pxd_create_event(&c->event) != 1) {
        PXD_ERROR("client %p failed in malloc", static_cast<void*>(c.get()));
        *status = {VPL_ERR_NOMEM, "malloc failed."};
        return nullptr;
    }
    c->io.client = c.get();
    c->io.event = c->event.get();
    c->io.expire = CommandTimeout;
    c->io.command_timeout = kCommandTimeout;
    c->io.log_flag = 1;
    c->io.idle_limit = Seconds(pxd_idle_limit.load());
    c->io.server_address = "<unconnected>";
    if (request != nullptr) {
        c->proxy = true;
        c->server_mac = std::move(server_mac);
    }

    pxd_client_t* client = c.get();
    pxd_thread_ptr thread;
    const int rc = StartThread(client, &thread);
    if (rc != VPL_OK) {
        PXD_ERROR("client %p thread creation failed: %d", static_cast<void*>(client), rc);
        *status = {rc, "The thread creation failed"};
        return nullptr;
    }
    client->marker = kClientMarker;
    if (!client->proxy) {
        PxdLock lock(&client->mutex);
        client->thread = std::move(thread);
        return c.release();
    }
    // A client made for a request runs by itself: its thread is joined by the module, and
    // the client is the thread's to free from the release on.
    ServiceThreads().Adopt(std::move(thread));
    c.release();
    {
        // Signalled under the mutex: once `released` is seen, the thread may free the
        // client, condition included, as soon as it can take the mutex.
        std::lock_guard<std::mutex> lock(client->release_mutex);
        client->released = true;
        client->release_cond.notify_all();
    }
    return client;
}

pxd_client_t* pxd_open(pxd_open_params_t* params, pxd_status_t* status) {
    return pxd_do_open(params, status, nullptr, nullptr);
}

void pxd_close(pxd_client_t** handle, int join, pxd_status_t* status) {
    if (status != nullptr) *status = {};
    if (handle == nullptr || *handle == nullptr) return;
    pxd_client_t* c = *handle;
    *handle = nullptr;
    if (!IsOpen(c) || c->proxy) return;

    pxd_thread_ptr thread;
    {
        PxdLock lock(&c->mutex);
        thread = std::move(c->thread);
    }
    bool free_now = false;
    {
        PxdLock lock(&c->io.mutex);
        c->io.stopping = true;
        c->close_requested = true;
        pxd_ping(c->io.event, "pxd_close");
        free_now = c->thread_ended;
    }
    // From here the client may be gone unless its thread had already ended.
    if (free_now) FreeClient(c);
    if (!thread) return;
    if (join != 0) {
        VPLDetachableThread_Join(&thread->handle);
    } else {
        ServiceThreads().Adopt(std::move(thread));
    }
}

void pxd_connect(pxd_client_t* c, pxd_connect_params_t* params, pxd_status_t* status) {
    pxd_status_t local;
    if (status == nullptr) status = &local;
    *status = {};
    if (!IsOpen(c) || params == nullptr || c->proxy) {
        *status = {VPL_ERR_INVALID, "The pxd client is null or not open"};
        return;
    }
    if (c->incoming) {
        *status = {VPL_ERR_INVALID, "The pxd client was created for incoming requests."};
        return;
    }
    if (RestartServiceThread(c, status) != VPL_OK) return;

    std::unique_ptr<OwnedCredentials> credentials;
    std::unique_ptr<OwnedIdentity> target;
    pxd_unpacked_ptr record;
    try {
        credentials = std::make_unique<OwnedCredentials>(CopyCredentials(params->credentials));
        target = std::make_unique<OwnedIdentity>(OwnedIdentity{TextOf(params->target.name), params->target.user_id,
                                                               params->target.device_id,
                                                               TextOf(params->target.instance_id)});
    } catch (const std::bad_alloc&) {
        *status = {VPL_ERR_NOMEM, "malloc failed in pxd_connect (copy)!"};
        return;
    }
    record.reset(new (std::nothrow) pxd_unpacked_t);

    pxd_io_t* io = &c->io;
    int64_t request_id = 0;
    {
        PxdLock lock(&io->mutex);
        if (c->attempt || c->target || c->attempt_in_progress) {
            credentials->Wipe();
            *status = {VPL_ERR_BUSY, "A connection attempt already was in progress!"};
            return;
        }
        request_id = pxd_next_id();
        c->attempt = std::move(credentials);
        c->target = std::move(target);
        c->attempt_in_progress = true;
        c->attempt_context = params->opaque;
    }
    if (!record) {
        ConnectCleanup(c);
        *status = {VPL_ERR_NOMEM, "malloc failed in pxd_connect (unpacked)!"};
        return;
    }
    record->type = Start_connection_attempt;
    record->version = kVersion;
    {
        PxdLock lock(&io->mutex);
        record->name = c->target->name;
        record->user_id = c->target->user_id;
        record->device_id = c->target->device_id;
        record->instance_id = c->target->instance_id;
    }
    record->server_name = params->server_name != nullptr ? params->server_name : c->server_name;
    record->request_id = static_cast<uint64_t>(request_id);
    if (params->addresses != nullptr && params->address_count > 0) {
        record->addresses.assign(params->addresses, params->addresses + params->address_count);
    }
    if (!SendCommand(c, record.get(), false, nullptr, status, "pxd_connect", params->opaque)) {
        ConnectCleanup(c);
        return;
    }
    params->request_id = request_id;
    PxdLock lock(&io->mutex);
    c->connect_pending = true;
}

void pxd_receive(pxd_receive_params_t* params, pxd_status_t* status) {
    pxd_status_t local;
    if (status == nullptr) status = &local;
    *status = {};
    if (params == nullptr || !IsOpen(params->client)) {
        *status = {VPL_ERR_INVALID, "The PXD client is null or not open"};
        return;
    }
    pxd_client_t* listener = params->client;
    if (!listener->incoming || listener->proxy) {
        *status = {VPL_ERR_INVALID, "The PXD client should be in incoming mode"};
        return;
    }
    if (params->buffer == nullptr || params->buffer_length < 0) {
        *status = {VPL_ERR_INVALID, "The ANS message buffer was corrupt"};
        return;
    }
    pxd_unpacked_ptr request = pxd_unpack_ans(static_cast<const uint8_t*>(params->buffer),
                                              static_cast<size_t>(params->buffer_length), status);
    if (!request) return;
    if (request->ans_kind != kAnsRequest || request->target_instance != listener->relay.instance_id) return;
    // A server key of nothing would take blobs signed with an all-zero secret.
    if (params->server_key == nullptr || params->server_key_length <= 0) {
        *status = {VPL_ERR_INVALID, "The server key is missing"};
        return;
    }
    auto server_mac = pxd_new_mac(params->server_key, static_cast<size_t>(params->server_key_length));

    pxd_cb_data_t data;
    data.client_context = listener->context;
    data.op_context = params->opaque;
    data.address_count = static_cast<int>(request->addresses.size());
    data.addresses = request->addresses.empty() ? nullptr : request->addresses.data();
    Call(listener->callbacks.incomingRequest, &data);

    pxd_credentials_t credentials;
    credentials.id = {listener->relay.name.c_str(), listener->relay.user_id, listener->relay.device_id,
                      listener->relay.instance_id.c_str()};
    credentials.blob = listener->relay.blob.data();
    credentials.blob_length = static_cast<int>(listener->relay.blob.size());
    credentials.key = listener->relay.key.data();
    credentials.key_length = static_cast<int>(listener->relay.key.size());
    pxd_open_params_t open;
    open.cluster_name = request->server_name.c_str();
    open.server_port = listener->port;
    open.credentials = credentials;
    open.is_incoming = 1;
    open.callback = &listener->callbacks;
    open.opaque = params->opaque;
    pxd_do_open(&open, status, request.get(), std::move(server_mac));
}

int pxd_wait_clients_for_test(VPLTime_t timeout) { return ServiceThreads().WaitAll(timeout); }

int pxd_wait_threads(VPLTime_t timeout) {
    // The clients first: one made for a request may still start a login thread.
    const VPLTime_t deadline = VPLTime_GetMonotonicTime() + timeout;
    if (ServiceThreads().WaitAll(timeout) == 0) return 0;
    const VPLTime_t now = VPLTime_GetMonotonicTime();
    return pxd_wait_logins_for_test(now < deadline ? deadline - now : 0);
}
