// The device-to-device login over loopback TCP: both sides of ours against each other,
// and each side against a fake peer that speaks the wire format from the test's own
// code.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "pxd_client.h"
#include "pxd_client_internal.h"
#include "pxd_packet.h"
#include "pxd_test_util.h"
#include "pxd_util.h"
#include "vpl_error.h"

using namespace pxdtest;
using namespace std::chrono_literals;

namespace {

// Both signs the blobs the tests make and is handed to the serving side, and a blob passes only if
// the two agree.
const Bytes kPxdLoginServerKey = ToBytes("the server key of device 0x4444");
constexpr uint64_t kServerUser = 0x3333;
// The device a blob has to name. BlobSpec's defaults must agree with it, since the successful
// login uses them unchanged.
constexpr uint64_t kServerDevice = 0x4444;
constexpr const char* kServerInstance = "202";

// Starts logins that report through Callbacks::Handler and are told apart by their context number.
// pxd_login itself only reports start errors, so a test gives each side its own context and waits
// for that one's record.
class PxdLogin : public ::testing::Test {
protected:
    void SetUp() override {
        pxd_reset_tunables();
        // Whole seconds of the tunables become 20 ms (the reject pause), and the sync
        // I/O limit of 1 is ten 50 ms steps: half a second of silence ends a login.
        const pxd_timing_t fast{20 * 1000, 50 * 1000, 200 * 1000};
        pxd_set_timing_for_test(&fast);
        pxd_sync_io_limit = 1;
        pxd_reject_limit = 1;
    }
    void TearDown() override {
        // Waits up to ten seconds for the logins to finish before timing and tunables go back, so
        // that none of them sees its limits change halfway. 1 means that all have ended.
        EXPECT_EQ(pxd_wait_logins_for_test(10 * 1000 * 1000), 1);
        pxd_set_timing_for_test(nullptr);
        pxd_reset_tunables();
    }

    void StartServer(VPLSocket__t socket, uint32_t context, const Bytes& key = kPxdLoginServerKey) {
        pxd_login_params_t p;
        p.socket = socket;
        p.context = context;
        p.callback = &Callbacks::Handler;
        p.server_mode = 1;
        p.expected = {"", kServerUser, kServerDevice, kServerInstance};
        p.server_key = key.data();
        p.server_key_length = static_cast<int>(key.size());
        pxd_status_t status;
        pxd_login(&p, &status);
        // A failing ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(status.error, 0) << status.message;
        EXPECT_NE(p.login_id, 0);
    }

    void StartClient(VPLSocket__t socket, uint32_t context, const Bytes& blob, const Bytes& key) {
        pxd_login_params_t p;
        p.socket = socket;
        p.context = context;
        p.callback = &Callbacks::Handler;
        p.credentials.id = {"", 0x1111, 0x2222, "101"};
        // These are raw pointers into the caller's vectors. Some tests pass temporaries that are
        // gone when this helper returns, so the login may not depend on them after pxd_login has
        // returned.
        p.credentials.blob = blob.data();
        p.credentials.blob_length = static_cast<int>(blob.size());
        p.credentials.key = key.data();
        p.credentials.key_length = static_cast<int>(key.size());
        pxd_status_t status;
        pxd_login(&p, &status);
        ASSERT_EQ(status.error, 0) << status.message;
    }

    Callbacks callbacks_;
};

// A challenge as the serving side sends it.
struct Challenge {
    uint64_t tag = 0;
    uint64_t sequence = 0;
    uint16_t version = 0;
    uint64_t connection_id = 0;
    // LoginPacket sends these bytes back unchanged, and one changed bit makes the server drop the
    // login.
    Bytes challenge;
    std::string server_name;
    uint64_t server_time = 0;
    Bytes address;
    uint32_t port = 0;
};

// Decodes the packet with the test's own offsets and not with the library's unpacker, so an error
// made alike in packing and unpacking would still show.
std::optional<Challenge> ParseChallenge(const Bytes& p) {
    // 30 bytes is the bare header. An empty packet, which is what a missing one is turned into by
    // value_or, also ends here.
    if (p.size() < 30 || Get16(p, 4) != pxd::Send_ccd_challenge) return std::nullopt;
    Challenge c;
    c.tag = Get64(p, 6);
    c.sequence = Get64(p, 22);
    size_t at = 30;
    c.version = Get16(p, at);
    c.connection_id = Get64(p, at + 2);
    // Two bytes of version and eight of connection id put the challenge's length field at offset
    // 40.
    at += 10;
    // A variable field is a 16-bit length followed by its bytes: a 16-byte challenge fills 42 to
    // 57 and moves `at` to 58.
    const size_t n = Get16(p, at);
    c.challenge.assign(p.begin() + at + 2, p.begin() + at + 2 + n);
    at += 2 + n;
    const size_t name = Get16(p, at);
    c.server_name.assign(p.begin() + at + 2, p.begin() + at + 2 + name);
    at += 2 + name;
    c.server_time = Get64(p, at);
    at += 8;
    const size_t addr = Get16(p, at);
    c.address.assign(p.begin() + at + 2, p.begin() + at + 2 + addr);
    at += 2 + addr;
    c.port = Get32(p, at);
    // The port must end the packet, since a challenge carries no signature. With a 16-byte
    // challenge, a 19-letter name and a four-byte address, `at` is 93 and the packet has 97 bytes.
    if (at + 4 != p.size()) return std::nullopt;
    return c;
}

// The connection id is a parameter of its own and not taken from `c`, so that a test can falsify
// it while the rest stays right.
Bytes LoginPacket(const Challenge& c, uint64_t connection_id, const Bytes& blob, const Bytes& key, uint64_t op = 0) {
    const Bytes payload = Wire().U16(1).U64(connection_id).Field(c.challenge).Field(blob).bytes();
    // The server time of the challenge becomes the tag of the packets that follow; the challenge
    // itself still has tag 0.
    return Packet(pxd::Send_ccd_login, c.server_time, op, 0, payload, true, key);
}

// Connection id 9 and the sixteen 0xab bytes are the values the login test later looks for in the
// client's echo.
Bytes ChallengePacket(uint64_t tag, uint64_t server_time) {
    const Bytes payload = Wire()
                              .U16(1)
                              .U64(9)
                              .Field(Bytes(16, 0xab))
                              .Field(std::string("pxd_invalid_cluster"))
                              .U64(server_time)
                              .Field(Bytes{127, 0, 0, 1})
                              .U32(1234)
                              .bytes();
    return Packet(pxd::Send_ccd_challenge, tag, 0, 0, payload, false);
}

// Releases a socket that a login took over.
VPLSocket__t Take(VPLSocket__t& s) {
    // pxd_login takes the socket over and closes it on failure. Clearing the pair's copy leaves
    // the descriptor with a single owner.
    const VPLSocket__t out = s;
    s = VPLSOCKET_INVALID;
    return out;
}

TEST_F(PxdLogin, ABlobFromTheCloudLogsTheClientIn) {
    SocketPair pair;
    BlobSpec spec;
    const Bytes blob = MakeBlob(spec, kPxdLoginServerKey);
    // Kept before Take clears pair.a, to check that the callback hands back the same descriptor.
    const VPLSocket__t serverSocket = pair.a;
    StartServer(Take(pair.a), 1);
    StartClient(Take(pair.b), 2, blob, spec.session_key);

    auto server = callbacks_.Wait(1);
    auto client = callbacks_.Wait(2);
    ASSERT_TRUE(server && client);
    EXPECT_EQ(server->result, PXD_RESULT_SUCCESSFUL);
    EXPECT_EQ(client->result, PXD_RESULT_SUCCESSFUL);
    EXPECT_EQ(server->socket, serverSocket);
    ASSERT_TRUE(server->has_blob);
    // StartServer was given no client ids, so these can only have come out of the blob.
    EXPECT_EQ(server->blob.client_user, spec.client_user);
    EXPECT_EQ(server->blob.client_device, spec.client_device);
    EXPECT_EQ(server->blob.client_instance, spec.client_instance);
    EXPECT_EQ(server->blob.key, spec.session_key);
    EXPECT_FALSE(client->has_blob);

    // The socket is the owner's now and carries tunnel traffic both ways.
    ASSERT_TRUE(SendAll(server->socket, ToBytes("to the client")));
    // The login must have consumed its own packets to the last byte, as anything left over would
    // arrive ahead of these 13.
    EXPECT_EQ(RecvExactly(client->socket, 13), ToBytes("to the client"));
    ASSERT_TRUE(SendAll(client->socket, ToBytes("back")));
    EXPECT_EQ(RecvExactly(server->socket, 4), ToBytes("back"));
}

TEST_F(PxdLogin, ABlobForAnotherServerDeviceIsRejectedOnBothSides) {
    SocketPair pair;
    BlobSpec spec;
    // The blob is signed with the right key, so the device id, 0x9999 against the expected 0x4444,
    // is the only reason to refuse it.
    spec.server_device = 0x9999;
    StartServer(Take(pair.a), 1);
    StartClient(Take(pair.b), 2, MakeBlob(spec, kPxdLoginServerKey), spec.session_key);
    auto server = callbacks_.Wait(1);
    auto client = callbacks_.Wait(2);
    ASSERT_TRUE(server && client);
    EXPECT_EQ(server->result, PXD_RESULT_CREDENTIALS_REJECTED);
    // The client learns the reason because the server sends a rejection before it closes. Without
    // one it would see a lost connection.
    EXPECT_EQ(client->result, PXD_RESULT_CREDENTIALS_REJECTED);
}

TEST_F(PxdLogin, TheServerSendsAWellFormedChallengeAndRejectsWithTheLoginsTag) {
    SocketPair pair;
    // The challenge states the peer's port as the server sees it, which is the port of pair.b.
    // This value is in network byte order, hence the ntohs below.
    const VPLNet_port_t clientPort = VPLSocket_GetPort(pair.b);
    StartServer(Take(pair.a), 1);

    auto packet = RecvPacket(pair.b);
    ASSERT_TRUE(packet);
    auto c = ParseChallenge(*packet);
    ASSERT_TRUE(c);
    // No tag is agreed on yet, so the first packet goes out with tag 0 and number 0.
    EXPECT_EQ(c->tag, 0u);
    EXPECT_EQ(c->sequence, 0u);
    EXPECT_EQ(c->version, 1);
    EXPECT_NE(c->connection_id, 0u);
    EXPECT_EQ(c->challenge.size(), 16u);
    EXPECT_EQ(c->server_name, "pxd_invalid_cluster");
    EXPECT_EQ(c->address, (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(c->port, ntohs(clientPort));

    // A blob signed with another key.
    BlobSpec spec;
    const Bytes blob = MakeBlob(spec, ToBytes("not the server key"));
    // Connection id, challenge and packet signature are all right, which leaves the blob's key as
    // the only fault. Op id 44 is non-zero so that an echo differs from an unset field.
    ASSERT_TRUE(SendAll(pair.b, LoginPacket(*c, c->connection_id, blob, spec.session_key, 44)));
    auto reject = RecvPacket(pair.b);
    ASSERT_TRUE(reject);
    // The bare header: a rejection has no body and no signature.
    ASSERT_EQ(reject->size(), 30u);
    EXPECT_EQ(Get16(*reject, 4), pxd::Reject_ccd_credentials);
    EXPECT_EQ(Get64(*reject, 6), c->server_time) << "the rejection carries the login's tag";
    EXPECT_EQ(Get64(*reject, 14), 44u) << "and echoes its op id";
    // The server's second packet, after the challenge with number 0.
    EXPECT_EQ(Get64(*reject, 22), 1u);
    auto server = callbacks_.Wait(1);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->result, PXD_RESULT_CREDENTIALS_REJECTED);
    EXPECT_TRUE(WaitClosed(pair.b)) << "a failed login's socket is closed";
}

TEST_F(PxdLogin, AWrongEchoGetsNoAnswer) {
    BlobSpec spec;
    const Bytes blob = MakeBlob(spec, kPxdLoginServerKey);
    // Each round spoils one part of an otherwise good login: the connection id, one bit of the
    // challenge, or the key that signs the packet.
    for (int variant = 0; variant < 3; ++variant) {
        SocketPair pair;
        // Contexts 10, 11 and 12 keep the record of one round from being taken for that of the
        // next.
        const uint32_t context = 10 + variant;
        StartServer(Take(pair.a), context);
        auto c = ParseChallenge(RecvPacket(pair.b).value_or(Bytes{}));
        ASSERT_TRUE(c);
        Bytes login;
        if (variant == 0) {
            login = LoginPacket(*c, c->connection_id + 1, blob, spec.session_key);  // the challenge only
        } else if (variant == 1) {
            // Changed on a copy, so that `c` still holds what the server sent.
            Challenge other = *c;
            other.challenge[3] ^= 1;
            login = LoginPacket(other, c->connection_id, blob, spec.session_key);
        } else {
            // The blob is good here. The server gets the session key from it and finds that the
            // packet was signed with another.
            login = LoginPacket(*c, c->connection_id, blob, ToBytes("not the session key"));
        }
        ASSERT_TRUE(SendAll(pair.b, login));
        auto server = callbacks_.Wait(context);
        ASSERT_TRUE(server) << variant;
        // Unlike a refused blob, these failures end as PXD_RESULT_OP_FAILED, and the peer is sent
        // no rejection.
        EXPECT_EQ(server->result, PXD_RESULT_OP_FAILED) << variant;
        EXPECT_FALSE(RecvPacket(pair.b, 2s)) << "no answer before the close, variant " << variant;
    }
}

TEST_F(PxdLogin, ASilentPeerTimesOut) {
    {
        SocketPair pair;
        StartServer(Take(pair.a), 1);
        ASSERT_TRUE(RecvPacket(pair.b));  // the challenge; then nothing
        auto server = callbacks_.Wait(1);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->result, PXD_RESULT_TIMED_OUT);
    }
    {
        SocketPair pair;
        // Blob and key come from two separate BlobSpec{} objects, so its default session key has
        // to be the same each time.
        StartClient(Take(pair.b), 2, MakeBlob(BlobSpec{}, kPxdLoginServerKey), BlobSpec{}.session_key);
        auto client = callbacks_.Wait(2);
        ASSERT_TRUE(client);
        // The client waits for the challenge first, so it times out before it has sent its login.
        EXPECT_EQ(client->result, PXD_RESULT_TIMED_OUT);
        EXPECT_TRUE(WaitClosed(pair.a));
    }
}

TEST_F(PxdLogin, APeerThatClosesIsAConnectionLoss) {
    SocketPair pair;
    StartServer(Take(pair.a), 1);
    // Taking the challenge first brings the server to its wait for the login. It also leaves no
    // unread data, which could turn the close into a TCP reset.
    ASSERT_TRUE(RecvPacket(pair.b));
    VPLSocket_Close(Take(pair.b));
    auto server = callbacks_.Wait(1);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->result, PXD_RESULT_CONNECTION_LOST);
}

// The client side against a fake server that sends `first` and, after the login, the
// answer made from it.
class PxdLoginClient : public PxdLogin {
protected:
    // Plays the server for one login: sends `first`, hands the client's login to `answer` and
    // sends back what that returns. The return value is the result from the client's callback, or
    // 0 if there was none.
    uint64_t Run(uint32_t context, const Bytes& first, const std::function<std::optional<Bytes>(const Bytes&)>& answer,
                 bool* closedAfter = nullptr) {
        SocketPair pair;
        StartClient(Take(pair.b), context, MakeBlob(BlobSpec{}, kPxdLoginServerKey), BlobSpec{}.session_key);
        EXPECT_TRUE(SendAll(pair.a, first));
        // A null `answer` is for a first packet that already ends the login, where waiting for the
        // client's packet would be in vain.
        if (answer) {
            auto login = RecvPacket(pair.a);
            // EXPECT, because gtest's ASSERT macros need a function returning void. The ifs below
            // do the stopping instead.
            EXPECT_TRUE(login);
            if (login) {
                auto reply = answer(*login);
                if (reply) {
                    EXPECT_TRUE(SendAll(pair.a, *reply));
                }
            }
        }
        auto record = callbacks_.Wait(context);
        EXPECT_TRUE(record);
        if (closedAfter != nullptr) *closedAfter = WaitClosed(pair.a);
        // After a success the socket belongs to whoever got the callback, so it is closed here. A
        // failed login has closed its own.
        if (record && record->result == PXD_RESULT_SUCCESSFUL) {
            VPLSocket_Close(record->socket);
        }
        return record ? record->result : 0;
    }
};

// Serves as server time and then as tag, so it must differ from the tags 0 and 5 tried below.
constexpr uint64_t kTime = 1700000000000ull;

TEST_F(PxdLoginClient, TheLoginEchoesTheChallengeAndIsSignedWithTheSessionKey) {
    Bytes seen;
    const uint64_t result = Run(1, ChallengePacket(0, kTime), [&](const Bytes& login) -> std::optional<Bytes> {
        seen = login;
        // The second field is the result: the client takes 5 as success, while the 6 sent in a
        // later test makes the login fail.
        const Bytes payload = Wire().U16(1).U64(5).U8(0).bytes();
        // Sequence 1, because the challenge was the server's number 0.
        return Packet(pxd::Send_ccd_response, kTime, 0, 1, payload, true, BlobSpec{}.session_key);
    });
    EXPECT_EQ(result, PXD_RESULT_SUCCESSFUL);
    ASSERT_GE(seen.size(), 50u);
    EXPECT_EQ(Get16(seen, 4), pxd::Send_ccd_login);
    EXPECT_EQ(Get64(seen, 6), kTime) << "tagged with the challenge's server time";
    // Each side numbers its own packets, so the client's first is 0 although a challenge came
    // before it.
    EXPECT_EQ(Get64(seen, 22), 0u);
    // The body starts at 30 with two bytes of version, so the connection id is at 32 and the
    // challenge, after its length at 40, fills 42 to 57.
    EXPECT_EQ(Get64(seen, 32), 9u) << "the challenge's connection id is echoed";
    EXPECT_EQ(Bytes(seen.begin() + 42, seen.begin() + 58), Bytes(16, 0xab));
    EXPECT_EQ(Bytes(seen.end() - 20, seen.end()),
              Sha1(SecretOf(BlobSpec{}.session_key), seen.data(), seen.size() - 20));
}

TEST_F(PxdLoginClient, AnswersDecideTheResult) {
    const Bytes key = BlobSpec{}.session_key;
    struct Case {
        const char* name;
        Bytes answer;
        uint64_t expected;
    };
    // A good answer has tag kTime, sequence 1, result 5 and the session key's signature, and the
    // failing ones depart from that in one point each. Rejections are unsigned: tags kTime and 0
    // are accepted, while 5 turns the rejection into a plain failure.
    const std::vector<Case> cases = {
        {"a rejection with the login's tag", Packet(pxd::Reject_ccd_credentials, kTime, 0, 1, {}, false),
         PXD_RESULT_CREDENTIALS_REJECTED},
        {"a rejection with tag 0 from an older peer", Packet(pxd::Reject_ccd_credentials, 0, 0, 1, {}, false),
         PXD_RESULT_CREDENTIALS_REJECTED},
        {"a rejection with a stray tag", Packet(pxd::Reject_ccd_credentials, 5, 0, 1, {}, false),
         PXD_RESULT_OP_FAILED},
        {"a response signed with another key",
         Packet(pxd::Send_ccd_response, kTime, 0, 1, Wire().U16(1).U64(5).U8(0).bytes(), true, ToBytes("other")),
         PXD_RESULT_OP_FAILED},
        {"a failed response", Packet(pxd::Send_ccd_response, kTime, 0, 1, Wire().U16(1).U64(6).U8(0).bytes(), true, key),
         PXD_RESULT_OP_FAILED},
        {"a response out of sequence",
         Packet(pxd::Send_ccd_response, kTime, 0, 2, Wire().U16(1).U64(5).U8(0).bytes(), true, key),
         PXD_RESULT_OP_FAILED},
        {"another packet type", Packet(pxd::Send_pxd_response, kTime, 0, 1, Wire().U16(1).U64(5).bytes(), true, key),
         PXD_RESULT_OP_FAILED},
    };
    uint32_t context = 100;
    for (const auto& c : cases) {
        bool closed = false;
        // A new context per case, from 101 up, keeps their records apart.
        EXPECT_EQ(Run(++context, ChallengePacket(0, kTime), [&](const Bytes&) { return c.answer; }, &closed),
                  c.expected)
            << c.name;
        EXPECT_TRUE(closed) << c.name;
    }
}

TEST_F(PxdLoginClient, ABadChallengeEndsTheLogin) {
    // A challenge with a connection tag other than 0.
    bool closed = false;
    // Only the tag is wrong here, and the client ends the login without sending its own packet.
    EXPECT_EQ(Run(1, ChallengePacket(77, kTime), nullptr, &closed), PXD_RESULT_OP_FAILED);
    EXPECT_TRUE(closed);
    // A length field below the header size: nothing more is read.
    const uint16_t tooShort = 29;
    // The check is the correct complement, so the length itself is what gets refused. A client
    // that waited for more bytes would report PXD_RESULT_TIMED_OUT.
    EXPECT_EQ(Run(2, Wire().U16(static_cast<uint16_t>(~tooShort)).U16(tooShort).bytes(), nullptr, &closed),
              PXD_RESULT_OP_FAILED);
    EXPECT_TRUE(closed);
    // A signed response where the challenge belongs.
    const Bytes response =
        Packet(pxd::Send_ccd_response, 0, 0, 0, Wire().U16(1).U64(5).U8(0).bytes(), true, BlobSpec{}.session_key);
    // Tag and sequence are 0, as fits a first packet, and the signature is good, so the packet
    // type has to be what fails.
    EXPECT_EQ(Run(3, response, nullptr), PXD_RESULT_OP_FAILED);
}

TEST_F(PxdLogin, StartFailuresAreReportedInTheStatus) {
    // The same parameters are used throughout and completed step by step, so each call fails on
    // the next missing piece. No login starts, and the error arrives in the status and not through
    // a callback.
    pxd_login_params_t p;
    pxd_status_t status;
    pxd_login(&p, &status);
    EXPECT_EQ(status.error, VPL_ERR_INVALID) << "no callback";
    pxd_login(nullptr, &status);
    EXPECT_EQ(status.error, VPL_ERR_INVALID);
    p.callback = &Callbacks::Handler;
    p.server_mode = 1;
    pxd_login(&p, &status);
    EXPECT_EQ(status.error, VPL_ERR_INVALID) << "a serving login needs its server key";
}

TEST(PxdLoginParts, SyncIoDetectsCloseAndTimeout) {
    // The second field is one step of the sync I/O wait: ten steps of 5 ms for a limit of 1 make
    // the first read give up after about 50 ms.
    const pxd_timing_t fast{20 * 1000, 5 * 1000, 200 * 1000};
    pxd_set_timing_for_test(&fast);
    pxd_sync_io_limit = 1;
    SocketPair pair;
    uint8_t buf[4];
    // With `false` the call reads. The peer is open but silent, which is a timeout and not a loss.
    EXPECT_EQ(sync_io(1, pair.a, buf, sizeof(buf), false), PXD_RESULT_TIMED_OUT);
    ASSERT_TRUE(SendAll(pair.b, Bytes{1, 2}));
    VPLSocket_Close(Take(pair.b));
    // Two of the four bytes arrive before the close. A part of the data is no success, and the
    // close is reported without waiting for the time limit.
    EXPECT_EQ(sync_io(1, pair.a, buf, sizeof(buf), false), PXD_RESULT_CONNECTION_LOST);
    // There is no fixture here, so the test itself has to put back the process-wide timing and
    // tunables.
    pxd_set_timing_for_test(nullptr);
    pxd_reset_tunables();
}

}  // namespace
