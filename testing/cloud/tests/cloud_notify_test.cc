// The notification and relay servers through the project's own clients: a second device
// signed in over the notification client hears of the first device's commit and of a
// newly linked device; two relay clients of one user's devices are joined and run the
// device login through the relay.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ans_device.h"
#include "fake_ans_server.h"
#include "cloud_fixture.h"
#include "pxd_client.h"
#include "vpl_socket.h"

namespace zqe_cloud_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// What the notification clients delivered, by client.
struct Heard {
    // Guards the three maps below, which the client callbacks write while the test waits on cv.
    std::mutex mu;
    std::condition_variable cv;
    // Indexing a map creates a zero entry, so a client that has had no event yet reads as 0.
    std::map<ans_client_t*, int> logins;
    std::map<ans_client_t*, int> rejected;
    std::map<ans_client_t*, std::vector<std::string>> notices;

    // The predicate runs with mu held, so it may read the maps but must not lock mu itself. The
    // result is false if the predicate still fails after 10 seconds.
    template <typename P>
    bool Wait(P predicate) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 10s, predicate);
    }
};
// The callbacks are lambdas without captures and cannot carry the fixture, so they reach it
// through this pointer. It must be set before a client opens and stay set until the clients are
// closed.
Heard* heard = nullptr;

ans_callbacks_t Callbacks() {
    ans_callbacks_t c{};
    c.login_completed = [](ans_client_t* client) {
        std::lock_guard<std::mutex> lock(heard->mu);
        ++heard->logins[client];
        heard->cv.notify_all();
    };
    c.reject_credentials = [](ans_client_t* client) {
        std::lock_guard<std::mutex> lock(heard->mu);
        ++heard->rejected[client];
        heard->cv.notify_all();
    };
    c.receive_notification = [](ans_client_t* client, ans_unpacked_t* p) {
        std::lock_guard<std::mutex> lock(heard->mu);
        // Notices are binary, so the text is copied with its explicit length; the copy also
        // outlives the callback.
        heard->notices[client].emplace_back(reinterpret_cast<const char*>(p->message), p->message_length);
        heard->cv.notify_all();
    };
    return c;
}

// Reads eight bytes, lowest first, by starting at the highest one: bytes 01 02 followed by six
// zeros give 0x0201, or 513. The cast to uint8_t keeps a byte of 0x80 or more from being
// sign-extended. The string must hold at least at + 8 bytes.
uint64_t Le64(const std::string& s, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Extends the cloud fixture with notification clients that report into heard_. OpenAns records
// each client it opens, and TearDown closes them.
class CloudNotifyTest : public CloudTest {
protected:
    void SetUp() override {
        heard = &heard_;
        const ans_timing_t fast{10 * 1000, 10 * 1000, 10 * 1000, 10 * 1000};
        // The timings belong to no single client, so they are set before one opens, and TearDown
        // resets them for the tests that follow.
        ans_setTimingForTest(&fast);
        CloudTest::SetUp();
    }
    void TearDown() override {
        // The clients close first, while the cloud still runs and heard still points to the
        // fixture their callbacks write to.
        for (ans_client_t* c : clients_) ans_close(c, 1);
        CloudTest::TearDown();
        ans_setTimingForTest(nullptr);
        ans_resetTunablesForTest();
        heard = nullptr;
    }

    // Fetches a session key for one service, named by type. The request carries the device's
    // session and IAS ticket, so the device must be signed in. The optional attributes bind the
    // key further, as the relay test does to name the device being called.
    vplex::ias::GetSessionKeyResponseType Key(const Device& d, const char* type,
                                              const std::vector<std::pair<std::string, std::string>>& attrs = {}) {
        vplex::ias::GetSessionKeyRequestType req;
        FillHeader(req.mutable__inherited(), &d, true);
        req.set_type(type);
        for (const auto& [name, value] : attrs) {
            auto* a = req.add_keyattributes();
            a->set_attributename(name);
            a->set_attributevalue(value);
        }
        vplex::ias::GetSessionKeyResponseType out;
        EXPECT_EQ(VPLIas_GetSessionKey(ias_, kTimeout, req, &out), 0);
        return out;
    }

    ans_client_t* OpenAns(const Device& d) {
        const vplex::ias::GetSessionKeyResponseType key = Key(d, "ANS");
        // The reply is stored in the fixture because the open parameters point into its strings,
        // which would otherwise vanish when this function returns.
        keys_.push_back(key);
        ans_open_params_t p;
        p.server_name = "127.0.0.1";
        p.server_port = cloud_->Ports().ans;
        p.blob = keys_.back().encryptedsessionkey().data();
        p.blob_length = static_cast<int>(keys_.back().encryptedsessionkey().size());
        p.key = keys_.back().sessionkey().data();
        p.key_length = static_cast<int>(keys_.back().sessionkey().size());
        p.device_type = "default";
        p.client_name = "ccd";
        p.callbacks = Callbacks();
        ans_client_t* c = ans_open(&p);
        // A failed open is not recorded, so TearDown has no null client to close.
        if (c) clients_.push_back(c);
        return c;
    }

    Heard heard_;
    std::vector<ans_client_t*> clients_;
    std::vector<vplex::ias::GetSessionKeyResponseType> keys_;
};

TEST_F(CloudNotifyTest, SecondDeviceHearsOfTheFirstDevicesCommitAndOfANewDevice) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device phone = SignIn("kim", "pw");
    Device tablet = SignIn("kim", "pw");
    Link(phone, "phone");
    Link(tablet, "tablet");
    // The tablet never subscribes to this dataset, yet the commit notice below is expected to
    // reach it.
    vplex::vsDirectory::AddDataSetInput in;
    *in.mutable_session() = Session(phone);
    in.set_userid(phone.userId);
    in.set_datasetname("Photrail");
    in.set_datasettypeid(vplex::vsDirectory::MEDIA);
    vplex::vsDirectory::AddDataSetOutput out;
    ASSERT_EQ(VPLVsDirectory_AddDataSet(vsds_, kTimeout, in, &out), 0);
    const uint64_t dataset = out.datasetid();

    // The first login is refused by an injected fault; the client's next one gets in.
    cloud_->InjectFault(zqe_cloud::Fault::Error("ans", "login", 1));
    // The fault is already in place when the client opens, so it meets the first login.
    ans_client_t* tabletAns = OpenAns(tablet);
    ASSERT_NE(tabletAns, nullptr);
    // The tablet must be logged in before the phone commits, otherwise the notice could be sent
    // while nobody is connected to receive it.
    ASSERT_TRUE(heard_.Wait([&] { return heard_.logins[tabletAns] > 0; }));
    // One rejection and then a login show that the fault was used up once and that the client
    // tried again by itself.
    EXPECT_EQ(heard_.rejected[tabletAns], 1);

    // The phone commits a file.
    ASSERT_EQ(Upload(phone, cloud_->Ports().vcs, dataset, "photos/1.jpg", "jpeg bytes"), 0);

    std::string notice;
    ASSERT_TRUE(heard_.Wait([&] {
        // Notices of other kinds may be in the list too, so each wake-up scans the whole list for
        // the dataset tag. The size test comes first because n[1] is read next.
        for (const std::string& n : heard_.notices[tabletAns])
            if (n.size() > 1 && static_cast<uint8_t>(n[1]) == 0x1A) notice = n;
        return !notice.empty();
    }));
    ASSERT_EQ(notice.size(), 21u);  // kind, list tag, record length, two ids
    EXPECT_EQ(notice[0], 2);        // a sync-agent notice
    EXPECT_EQ(static_cast<uint8_t>(notice[1]), 0x1A);  // a dataset-content update
    // The user id fills bytes 4 to 11 and the dataset id bytes 13 to 20, the last of the 21. The
    // user id is the same for both devices.
    EXPECT_EQ(Le64(notice, 4), tablet.userId);
    EXPECT_EQ(Le64(notice, 13), dataset);

    // A third device linking is told to the tablet as a device notice.
    Device laptop = SignIn("kim", "pw");
    Link(laptop, "laptop");
    // A device notice holds the device id at offset 13, where the dataset notice holds the dataset
    // id. Comparing it sets the laptop's notice apart from any about the other devices.
    ASSERT_TRUE(heard_.Wait([&] {
        for (const std::string& n : heard_.notices[tabletAns])
            if (n.size() > 1 && static_cast<uint8_t>(n[1]) == 0x3A && Le64(n, 13) == laptop.deviceId) return true;
        return false;
    }));

    // Expiring the user's sessions tells the connected device its session ended.
    cloud_->ExpireSessions("kim");
    // This notice has a shape of its own: nine bytes, with kind 11 in the first.
    ASSERT_TRUE(heard_.Wait([&] {
        for (const std::string& n : heard_.notices[tabletAns])
            if (n.size() == 9 && n[0] == 11) return true;
        return false;
    }));
}

// The keep-alive path by hand, with the scripted fakes' codec: a login over TCP, then a
// timed ping over UDP to the port the device parameters name, answered with the same
// values under the same sequence id.
TEST_F(CloudNotifyTest, TimedPingOverUdpIsEchoedForALoggedInConnection) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device d = SignIn("kim", "pw");
    const auto key = Key(d, "ANS");
    // A bare socket takes the place of the notification client, so the test can look at the exact
    // bytes the server sends.
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(cloud_->Ports().ans);
    ASSERT_EQ(connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The five-second limit makes a silent server fail the test instead of blocking it. The UDP
    // socket below uses the same value.
    timeval tv{5, 0};
    setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reads the 4-byte start of a packet, whose bytes 2 and 3 hold the total length in big-endian
    // order, and then the rest. A length of 90 means 86 more bytes, since the first four are
    // included. A timeout or a closed connection gives an empty vector, which the callers detect
    // by its size.
    auto readPacket = [&] {
        std::vector<uint8_t> p(4);
        if (recv(tcp, p.data(), 4, MSG_WAITALL) != 4) return std::vector<uint8_t>();
        p.resize(fake::Be16(p.data() + 2));
        if (recv(tcp, p.data() + 4, p.size() - 4, MSG_WAITALL) != static_cast<ssize_t>(p.size() - 4)) return std::vector<uint8_t>();
        return p;
    };
    const std::vector<uint8_t> challenge = readPacket();
    // The 60 bytes are what the fixed-offset reads below need: the connection id at 34 to 41 and
    // the challenge length at 58 and 59. The challenge itself starts at 60.
    ASSERT_GE(challenge.size(), 30u + 28 + 2);
    ASSERT_EQ(fake::Be16(challenge.data() + 4), fake::ans_wire::kChallenge);
    const uint64_t connectionId = fake::Be64(challenge.data() + 34);
    const size_t challengeLength = fake::Be16(challenge.data() + 58);
    fake::BeWriter login;
    // The login returns the connection id and the challenge and adds the encrypted session key as
    // the server issued it, while the frame around it is built with the plain session key.
    login.u16(2).u64(connectionId).field(challenge.data() + 60, challengeLength).str(key.encryptedsessionkey())
        .str("ios").str("ccd");
    ASSERT_TRUE(fake::SendAll(tcp, fake::AnsFrame(key.sessionkey(), fake::ans_wire::kLoginBlob, 0, 0, 0, login.b, true)));
    const std::vector<uint8_t> params = readPacket();
    ASSERT_FALSE(params.empty());
    ASSERT_EQ(fake::Be16(params.data() + 4), fake::ans_wire::kDeviceParams);
    // The reply is checked with the same session key, which shows that the server obtained it from
    // the login.
    EXPECT_TRUE(fake::AnsSignatureOk(key.sessionkey(), params));
    // The parameters are 32-bit values that start after 30 header bytes and 4 more, so value 21
    // lies at 30 + 4 + 84 = 118.
    const uint16_t udpPort = static_cast<uint16_t>(fake::Be32(params.data() + 30 + 4 + 4 * 21));
    EXPECT_EQ(udpPort, cloud_->Ports().ansUdp);
    // The keep-alive parameters (values 7, 8, 9 and 16): a client keeps alive only when
    // base, retry and retries are all above 0.
    auto value = [&](int index) { return fake::Be32(params.data() + 30 + 4 + 4 * index); };
    // Default options are the right yardstick because SetUp starts the cloud without changing its
    // keep-alive settings.
    const zqe_cloud::KeepAliveOptions keep;
    EXPECT_EQ(value(7), keep.baseSeconds);
    EXPECT_EQ(value(8), keep.retrySeconds);
    EXPECT_EQ(value(9), keep.retryCount);
    EXPECT_EQ(value(16), keep.pingFactor);
    // The values are unsigned, so a single zero among them makes the product 0 and fails the
    // check.
    EXPECT_GT(value(7) * value(8) * value(9), 0u);

    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The address still holds the loopback host from the TCP connection, so changing the port is
    // enough.
    a.sin_port = htons(udpPort);
    fake::BeWriter ping;
    // The ping carries the connection id from the challenge, because a datagram does not belong to
    // the TCP connection by itself.
    ping.u16(5).u64(123456).u64(7).u64(connectionId).u64(0).u64(1);
    const std::vector<uint8_t> packet = fake::AnsFrame(key.sessionkey(), fake::ans_wire::kTimedPing, 0, 0, 41, ping.b, true);
    ASSERT_EQ(sendto(udp, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(packet.size()));
    // The buffer is far larger than the ping, so a longer answer shows up as a wrong size and is
    // not cut to the expected one.
    std::vector<uint8_t> echo(2048);
    const ssize_t n = recv(udp, echo.data(), echo.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(packet.size()));
    echo.resize(static_cast<size_t>(n));
    EXPECT_EQ(echo, packet);  // same values, sequence id and key: the same bytes
    close(udp);
    close(tcp);
}

// Records the relay clients' handler calls.
struct RelayEvents {
    // Guards both lists below, which Record fills from the relay clients' handlers.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, pxd_cb_data_t>> events;
    // Sockets handed over in handler calls are collected here so that the test can close them at
    // the end.
    std::vector<VPLSocket__t> sockets;
};
// The handlers have no captures either, so they find the running test's record through this
// pointer.
RelayEvents* relayEvents = nullptr;

void Record(const char* what, pxd_cb_data_t* d) {
    std::lock_guard<std::mutex> lock(relayEvents->mu);
    pxd_cb_data_t copy = *d;
    // The copy is shallow. Its two pointers are cleared so that nobody follows them after the
    // handler has returned.
    copy.addresses = nullptr;
    copy.blob = nullptr;
    if (d->socket != VPLSOCKET_INVALID) relayEvents->sockets.push_back(d->socket);
    relayEvents->events.emplace_back(what, copy);
    relayEvents->cv.notify_all();
}

TEST_F(CloudNotifyTest, RelayJoinsTwoDevicesOfTheUserAndTheDeviceLoginSucceeds) {
    // The record is local to the test, so the pointer is set before a client opens and cleared
    // after both are closed.
    RelayEvents events;
    relayEvents = &events;
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device phone = SignIn("kim", "pw");
    Device tablet = SignIn("kim", "pw");
    Link(phone, "phone");
    Link(tablet, "tablet");

    // The tablet listens: its notification connection carries the incoming requests.
    ans_client_t* tabletAns = OpenAns(tablet);
    ASSERT_TRUE(heard_.Wait([&] { return heard_.logins[tabletAns] > 0; }));
    vplex::ias::GetServerKeyRequestType sk;
    FillHeader(sk.mutable__inherited(), &tablet, true);
    sk.set_userid(tablet.userId);
    vplex::ias::GetServerKeyResponseType serverKey;
    ASSERT_EQ(VPLIas_GetServerKey(ias_, kTimeout, sk, &serverKey), 0);

    const auto tabletPxd = Key(tablet, "PXD");
    const auto phonePxd = Key(phone, "PXD");
    // The phone asks for this key but names the tablet in its attributes. It is used for the login
    // to that device, while the PXD keys are used for the clients' own logins to the relay.
    const auto ccd = Key(phone, "CCD", {{"CCDServerDeviceId", std::to_string(tablet.deviceId)},
                                        {"CCDServerUserId", std::to_string(tablet.userId)}});
    // The instance ids are kept as named strings because the credentials below hold c_str()
    // pointers into them.
    const std::string tabletInstance = std::to_string(tabletPxd.instanceid());
    const std::string phoneInstance = std::to_string(phonePxd.instanceid());
    // Both keys of the phone share one instance id, so phoneInstance fits the relay login and the
    // connect credentials alike.
    EXPECT_EQ(phonePxd.instanceid(), ccd.instanceid());

    // Clients receive this table by address, so it has to stay in scope until they are closed.
    pxd_callback_t table;
    table.connectDone = [](pxd_cb_data_t* d) { Record("connectDone", d); };
    table.incomingRequest = [](pxd_cb_data_t* d) { Record("incomingRequest", d); };
    table.incomingLogin = [](pxd_cb_data_t* d) { Record("incomingLogin", d); };
    table.supplyExternal = [](pxd_cb_data_t* d) { Record("supplyExternal", d); };
    table.rejectPxdCreds = [](pxd_cb_data_t* d) { Record("rejectPxdCreds", d); };
    table.rejectCcdCreds = [](pxd_cb_data_t* d) { Record("rejectCcdCreds", d); };

    // The context comes back with each event as client_context, which is how wait tells the two
    // clients apart: 1 is the listener and 2 the caller.
    auto open = [&](const Device& d, const vplex::ias::GetSessionKeyResponseType& k, const std::string& instance,
                    bool incoming, uint32_t context) {
        pxd_open_params_t p;
        p.cluster_name = "127.0.0.1";
        p.server_port = cloud_->Ports().pxd;
        p.credentials.id = {"", d.userId, d.deviceId, instance.c_str()};
        p.credentials.blob = k.encryptedsessionkey().data();
        p.credentials.blob_length = static_cast<int>(k.encryptedsessionkey().size());
        p.credentials.key = k.sessionkey().data();
        p.credentials.key_length = static_cast<int>(k.sessionkey().size());
        p.is_incoming = incoming;
        p.callback = &table;
        p.opaque = context;
        pxd_status_t status;
        pxd_client_t* c = pxd_open(&p, &status);
        EXPECT_EQ(status.error, 0);
        return c;
    };
    // Returns a copy of the first event with this name and context, or nothing after 10 seconds.
    // It searches from the start of the list, so an event that arrived before the call is found
    // too.
    auto wait = [&](const std::string& what, uint32_t context) {
        std::unique_lock<std::mutex> lock(events.mu);
        std::optional<pxd_cb_data_t> found;
        events.cv.wait_for(lock, 10s, [&] {
            for (auto& [name, data] : events.events)
                if (name == what && data.client_context == context) {
                    found = data;
                    return true;
                }
            return false;
        });
        return found;
    };
    pxd_client_t* listener = open(tablet, tabletPxd, tabletInstance, true, 1);
    pxd_client_t* outgoing = open(phone, phonePxd, phoneInstance, false, 2);
    // Both clients must have reported this event before the connection attempt starts, so that the
    // tablet's end is in place.
    ASSERT_TRUE(wait("supplyExternal", 1));
    ASSERT_TRUE(wait("supplyExternal", 2));

    pxd_connect_params_t c;
    // The target has to carry the instance id the listener opened with, not just the tablet's user
    // and device ids.
    c.target = {"", tablet.userId, tablet.deviceId, tabletInstance.c_str()};
    c.credentials.id = {"", phone.userId, phone.deviceId, phoneInstance.c_str()};
    c.credentials.blob = ccd.encryptedsessionkey().data();
    c.credentials.blob_length = static_cast<int>(ccd.encryptedsessionkey().size());
    c.credentials.key = ccd.sessionkey().data();
    c.credentials.key_length = static_cast<int>(ccd.sessionkey().size());
    c.opaque = 3;
    pxd_status_t status;
    pxd_connect(outgoing, &c, &status);
    ASSERT_EQ(status.error, 0);

    // The cloud hands the attempt to the tablet over its notification connection.
    std::string request;
    ASSERT_TRUE(heard_.Wait([&] {
        for (const std::string& n : heard_.notices[tabletAns])
            if (!n.empty() && n[0] == 4) {
                // The first byte is the notice kind; what follows is the request that pxd_receive
                // expects.
                request = n.substr(1);
                return true;
            }
        return false;
    }));
    pxd_receive_params_t r;
    // The parameters point into request and serverKey, so both must stay alive for the call.
    r.buffer = request.data();
    r.buffer_length = static_cast<int>(request.size());
    r.server_key = serverKey.serverkey().data();
    r.server_key_length = static_cast<int>(serverKey.serverkey().size());
    r.client = listener;
    r.opaque = 4;
    pxd_receive(&r, &status);
    ASSERT_EQ(status.error, 0) << (status.message ? status.message : "");

    // The two ends are found under different contexts: connectDone under the caller's client
    // context 2, and incomingLogin under the 4 given to pxd_receive.
    std::optional<pxd_cb_data_t> done = wait("connectDone", 2);
    std::optional<pxd_cb_data_t> login = wait("incomingLogin", 4);
    ASSERT_TRUE(done && login);
    EXPECT_EQ(done->result, 5u);
    EXPECT_EQ(login->result, 5u);

    // The clients are closed before their sockets, and relayEvents is cleared last because a
    // handler that still runs during the closing writes through it.
    pxd_close(&outgoing, 1, &status);
    pxd_close(&listener, 1, &status);
    for (VPLSocket__t s : events.sockets) VPLSocket_Close(s);
    relayEvents = nullptr;
}

}  // namespace
}  // namespace zqe_cloud_test
