// Storage-cluster connections: negotiation, the command table and the reply decoders,
// against the fake device acting as a storage cluster (directly and through the fake
// proxy) on loopback.
#include <gtest/gtest.h>

#include <future>

#include "fake_vss_device.h"
#include "fake_vss_proxy.h"
#include "vssi_server.h"
#include "vssi_wrap.h"

namespace {

constexpr uint64_t kThisDevice = 0x4444;
constexpr uint64_t kCluster = 0x5555;
constexpr uint64_t kVssiServerHandle = 8080;
const std::array<uint8_t, 20> kVssiServerSecret = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

// Turns a completion callback into a blocking wait. A promise takes one value and hands out one
// future, so each command needs its own Done. The value is kept if the callback runs before Wait,
// and a timeout gives 1, which cannot pass for success.
struct Done {
    std::promise<int> p;
    static void Cb(void* ctx, int rc) { static_cast<Done*>(ctx)->p.set_value(rc); }
    int Wait() {
        auto f = p.get_future();
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : 1;
    }
};

TEST(VssiCommandTableTest, XidZeroIsSkippedAndAGrownTableFindsEveryPendingXid) {
    VSSI_CommandTable table;
    // The first insert steps the counter to 0xFFFFFFFF; the second would wrap to 0 and moves on to
    // 1. The forty commands therefore get 0xFFFFFFFF and then 1 to 39.
    table.counter = 0xFFFFFFFEu;
    // The table hands back the very pointers it was given, so the vector is sized up front and its
    // elements never move.
    std::vector<VSSI_Command> commands(40);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(table.Insert(&commands[i]));
    EXPECT_EQ(commands[0].xid, 0xFFFFFFFFu);
    EXPECT_EQ(commands[1].xid, 1u);  // after the wrap, 0 is skipped
    EXPECT_EQ(table.slots.size(), 48u);
    // Taking in reverse order of insertion checks that removing one entry does not hide others
    // that are still pending.
    for (int i = 39; i >= 0; --i) EXPECT_EQ(table.Take(commands[i].xid), &commands[i]) << i;
    EXPECT_EQ(table.used, 0u);
    // Xid 5 belonged to commands[5] and was taken in the loop, so a second reply with the same xid
    // finds no command.
    EXPECT_EQ(table.Take(5), nullptr);
}

TEST(VssiReplyDecodeTest, LengthsMustFitTheBodyAndTheBuffer) {
    // A 0x90 body has eight bytes, a 4-byte length at offset 8 and then the data; a 0xDA body
    // starts with the length. A negative status is returned as it is, even when the body is too
    // short for a successful reply. An unknown code such as 0x42 is a parameter error.
    struct Case {
        uint8_t code;
        int16_t status;
        std::vector<uint8_t> body;
        int result;
        std::string data;
    } cases[] = {
        {0x90, 0, {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 3, 'a', 'b', 'c'}, 0, "abc"},
        {0x90, 0, {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 9, 'a', 'b', 'c'}, VSSI_ERR_PARAM, ""},  // past the body
        {0x90, 0, {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0xFF}, VSSI_ERR_PARAM, ""},
        {0x90, -16110, {0, 0, 0, 0, 0, 0, 0, 9}, -16110, ""},
        {0xDA, 0, {0, 0, 0, 2, 'x', 'y'}, 0, "xy"},
        {0xDA, 0, {0, 0, 0}, VSSI_ERR_PARAM, ""},
        {0x80, -16103, {}, -16103, ""},
        {0x42, 0, {}, VSSI_ERR_PARAM, ""},
        {0xD0, 0, std::vector<uint8_t>(10), VSSI_ERR_PARAM, ""},
    };
    for (const Case& c : cases) {
        char buffer[8] = {};
        // The length goes in as the buffer's capacity and comes back as the number of bytes
        // copied.
        uint32_t length = 8;
        VSSI_Object object;
        VSSI_Command cmd;
        cmd.targets.buffer = buffer;
        cmd.targets.length = &length;
        cmd.targets.object = &object;
        EXPECT_EQ(VSSI_DecodeReply(cmd, c.code, c.status, c.body.data(), static_cast<uint32_t>(c.body.size()), nullptr),
                  c.result)
            << std::hex << int(c.code);
        // Buffer and length are compared just for successful replies that carry data.
        if (c.result == 0 && !c.data.empty()) {
            EXPECT_EQ(std::string(buffer, length), c.data);
        }
    }
    // A long read into a short buffer copies nothing.
    char small[2] = {'-', '-'};
    // Three bytes do not fit a capacity of two. The reply is refused, not cut short, and the
    // length keeps the caller's value.
    uint32_t length = 2;
    VSSI_Command cmd;
    cmd.targets.buffer = small;
    cmd.targets.length = &length;
    const std::vector<uint8_t> body = {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 3, 'a', 'b', 'c'};
    EXPECT_EQ(VSSI_DecodeReply(cmd, 0x90, 0, body.data(), static_cast<uint32_t>(body.size()), nullptr), VSSI_ERR_PARAM);
    EXPECT_EQ(std::string(small, 2), "--");
    EXPECT_EQ(length, 2u);
}

TEST(VssiReplyDecodeTest, OpenObjectAndStat) {
    VSSI_Object object;
    VSSI_Object* out = nullptr;
    VSSI_Command open;
    open.targets.object = &object;
    open.targets.objectOut = &out;
    // Four bytes of handle, 7, are followed by eight bytes of version, most significant first: the
    // last two, 1 and 2, give 0x0102.
    std::vector<uint8_t> body = {0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 1, 2};
    EXPECT_EQ(VSSI_DecodeReply(open, 0x81, 0, body.data(), 12, nullptr), 0);
    EXPECT_EQ(object.handle, 7u);
    EXPECT_EQ(object.baseVersion, 0x102u);
    // The caller's own object is handed out, filled in place, so it has to live as long as the
    // pointer is used.
    EXPECT_EQ(out, &object);

    // A fixed part of 70 bytes comes first, then the name and then the metadata: 70 + 3 + 2 = 75.
    // Offsets 67 and 69 are the low bytes of the two lengths.
    std::vector<uint8_t> stat(70 + 3 + 2, 0);
    stat[64] = 1;
    stat[67] = 2;  // metadata length
    stat[69] = 3;  // name length
    memcpy(stat.data() + 70, "abcMD", 5);
    VSSI_StatRecord record;
    VSSI_Command cmd;
    cmd.targets.statOut = &record;
    EXPECT_EQ(VSSI_DecodeReply(cmd, 0x93, 0, stat.data(), static_cast<uint32_t>(stat.size()), nullptr), 0);
    EXPECT_EQ(record.name, "abc");
    EXPECT_EQ(std::string(record.metadata.begin(), record.metadata.end()), "MD");
    EXPECT_EQ(record.flag, 1);
    // Just five bytes follow the fixed part, so a name length of 30 must be refused before
    // anything is copied.
    stat[69] = 30;  // a name past the body
    EXPECT_EQ(VSSI_DecodeReply(cmd, 0x93, 0, stat.data(), static_cast<uint32_t>(stat.size()), nullptr),
              VSSI_ERR_PARAM);
}

class VssiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vssi_wrap_start(kThisDevice), 0);
        session_ = VSSI_RegisterSession(kVssiServerHandle, kVssiServerSecret.data());
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override { vssi_wrap_stop(); }

    // Issues one command and blocks until it completes. The reply is decoded into the local buffer
    // and copied out when the result is 0; after a failure `data` keeps its former content.
    int Read(const std::vector<VSSI_Route>& routes, std::string* data) {
        char buffer[64];
        uint32_t length = sizeof buffer;
        VSSI_CommandTargets t;
        t.buffer = buffer;
        t.length = &length;
        Done done;
        VSSI_IssueCommand(session_, kCluster, routes, 0x10, {1, 2, 3}, t, &done, Done::Cb);
        const int rc = done.Wait();
        if (rc == 0) data->assign(buffer, length);
        return rc;
    }

    VSSI_Session* session_ = nullptr;
};

// Eight leading bytes, a length of 4 and four data bytes, in the layout the 0x90 decoder expects.
const std::vector<uint8_t> kReadReply = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 'd', 'a', 't', 'a'};

TEST_F(VssiServerTest, DirectClusterNegotiatesThenCommandsUseTheNegotiatedTripleAndXids) {
    fake::FakeVssDevice cluster(kVssiServerHandle, kVssiServerSecret, kCluster);
    // The cluster picks a triple without encryption, starts the xids at 500 and sends no
    // challenge.
    cluster.SetNegotiation({2, 1, 0}, 500, {});
    cluster.SetCommandReply(0x10, 0x90, 0, kReadReply);
    std::string data;
    ASSERT_EQ(Read({{"127.0.0.1", cluster.Port(), 1, 0}}, &data), 0);
    EXPECT_EQ(data, "data");
    EXPECT_EQ(cluster.Authentications(), 1);
    // Signing and encryption are asked for on the loopback (private) address too.
    const std::vector<uint8_t> negotiation = cluster.LastNegotiationBody();
    ASSERT_GE(negotiation.size(), 4u);
    // The request still asks for 2, 1, 1; the cluster's weaker choice applies to what follows.
    EXPECT_EQ(negotiation[0], 2);
    EXPECT_EQ(negotiation[1], 1);
    EXPECT_EQ(negotiation[2], 1);
    ASSERT_EQ(Read({{"127.0.0.1", cluster.Port(), 1, 0}}, &data), 0);
    // The counter is stepped before use, so a start of 500 gives 501 first. The second read goes
    // over the same connection, which is why there is still one negotiation.
    EXPECT_EQ(cluster.CommandXids(), (std::vector<uint32_t>{501, 502}));
    EXPECT_EQ(cluster.Negotiations(), 1);
    EXPECT_EQ(cluster.BadSignatures(), 0);
}

TEST_F(VssiServerTest, AChallengeIsAnsweredWithItsBytesUnchanged) {
    fake::FakeVssDevice cluster(kVssiServerHandle, kVssiServerSecret, kCluster);
    cluster.SetNegotiation({2, 1, 1}, 1, {9, 8, 7});
    cluster.SetCommandReply(0x10, 0x90, 0, kReadReply);
    std::string data;
    ASSERT_EQ(Read({{"127.0.0.1", cluster.Port(), 1, 0}}, &data), 0);
    // The first negotiation draws the challenge and the second carries the answer.
    EXPECT_EQ(cluster.Negotiations(), 2);
    const std::vector<uint8_t> answer = cluster.LastNegotiationBody();
    ASSERT_GE(answer.size(), 7u);
    // Byte 3 is the challenge length and the bytes start at offset 4. The size is checked as a
    // minimum because an encrypted body is padded.
    EXPECT_EQ(answer[3], 3);
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 4, answer.begin() + 7), (std::vector<uint8_t>{9, 8, 7}));
}

TEST_F(VssiServerTest, ClusterThroughTheProxyAndFailedRoutesFirst) {
    fake::FakeVssDevice cluster(kVssiServerHandle, kVssiServerSecret, kCluster);
    cluster.SetCommandReply(0x10, 0x90, 0, kReadReply);
    fake::FakeVssProxy proxy(kVssiServerHandle, kVssiServerSecret, cluster.Port(), 0);
    const fake::RefusingPort closed;
    const uint16_t deadPort = closed.port();
    std::string data;
    // Routes are tried in the order given: the dead port fails first, and the command still
    // succeeds through the proxy.
    ASSERT_EQ(Read({{"127.0.0.1", deadPort, 1, 0}, {"127.0.0.1", proxy.Port(), kVssiRouteProxy, kCluster}}, &data), 0);
    EXPECT_EQ(data, "data");
    EXPECT_EQ(proxy.LastConnectionType(), 0);
    EXPECT_EQ(proxy.LastDestination(), kCluster);
    EXPECT_EQ(cluster.Authentications(), 0);  // a proxied connection does not authenticate
}

TEST_F(VssiServerTest, AllRoutesFailingFailsTheCommand) {
    // Binding and then closing yields a port number on which nothing listens any more.
    const int closed = fake::BindLoopback(SOCK_STREAM, "closed");
    const uint16_t deadPort = fake::LocalPort(closed);
    close(closed);
    std::string data;
    EXPECT_EQ(Read({{"127.0.0.1", deadPort, 1, 0}}, &data), VSSI_ERR_COMM);
}

TEST_F(VssiServerTest, ALostConnectionFailsThePendingCommandAndEndingTheSessionAbortsOthers) {
    // Held by pointer so that the test can destroy the device, and with it the connection, while
    // the command is pending.
    auto cluster = std::make_unique<fake::FakeVssDevice>(kVssiServerHandle, kVssiServerSecret, kCluster);
    // No reply configured: the command stays pending until the connection goes.
    char buffer[8];
    uint32_t length = sizeof buffer;
    VSSI_CommandTargets t;
    t.buffer = buffer;
    t.length = &length;
    Done lost;
    VSSI_IssueCommand(session_, kCluster, {{"127.0.0.1", cluster->Port(), 1, 0}}, 0x10, {}, t, &lost, Done::Cb);
    // Waiting until the cluster has seen the command makes sure that a lost connection is tested
    // and not a failed connect.
    ASSERT_TRUE(cluster->Signal().WaitUntil([&] { return !cluster->CommandXids().empty(); }, std::chrono::seconds(5)));
    cluster.reset();
    EXPECT_EQ(lost.Wait(), VSSI_ERR_COMM);

    fake::FakeVssDevice second(kVssiServerHandle, kVssiServerSecret, kCluster);
    Done aborted;
    // The targets can be used again because the first command has completed. A second device on a
    // new port gives this command a live connection.
    VSSI_IssueCommand(session_, kCluster, {{"127.0.0.1", second.Port(), 1, 0}}, 0x10, {}, t, &aborted, Done::Cb);
    ASSERT_TRUE(second.Signal().WaitUntil([&] { return !second.CommandXids().empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(VSSI_EndSession(session_), 0);
    // Ending the session reports its own code, so a caller can tell it from a lost connection.
    EXPECT_EQ(aborted.Wait(), VSSI_ERR_ABORTED);
}

}  // namespace
