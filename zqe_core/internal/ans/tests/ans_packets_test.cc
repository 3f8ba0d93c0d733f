// The notification-service packets: sizes and layouts that pack builds, and what unpack
// makes of packets built here by hand.
#include <gtest/gtest.h>

#include <map>

#include "ans_test_util.h"

using namespace ans_test;

namespace {

// Several tests here receive parameter packets that write the process-wide tunables, so these are
// reset on both sides of each test.
class AnsPackets : public ::testing::Test {
protected:
    void SetUp() override { ans_resetTunablesForTest(); }
    void TearDown() override { ans_resetTunablesForTest(); }
};

// Lays the ids end to end, eight bytes each in the machine's own byte order, the form in which
// Pack is given subscription and query lists.
std::vector<uint8_t> Ids(std::initializer_list<uint64_t> ids) {
    std::vector<uint8_t> out(ids.size() * 8);
    size_t i = 0;
    for (uint64_t id : ids) std::memcpy(out.data() + 8 * i++, &id, 8);
    return out;
}

// Every signed packet has 50 bytes around its payload, 30 of header and 20 of digest. A unicast
// adds 8 of target, 2 of length and the message, 50 + 10 + 5 = 65; a multicast has 4 bytes in
// place of the 8, giving 61. Lists add a 2-byte count, so three subscriptions make 50 + 2 + 24 =
// 76.
TEST_F(AnsPackets, PackedSizes) {
    Record r = MakeRecord();
    // The challenge is part of the login blob packet, and its 16 bytes are the 16 in that row's
    // sum. The 68 there are the usual 50 plus 2 of format, 8 of connection id and four 2-byte
    // lengths.
    r->challenge.assign(16, 0xc1);
    const std::vector<uint8_t> five(5, 1), forty(40, 2), mac(6, 3), blob(100, 4);
    const auto three = Ids({1, 2, 3});
    const auto two = Ids({7, 8});
    const struct {
        const char* name;
        uint32_t type;
        const std::vector<uint8_t>* data;
        size_t size;
    } cases[] = {
        {"unicast", ans::Send_unicast, &five, 65},
        {"multicast", ans::Send_multicast, &five, 61},
        {"timed ping", ans::Send_timed_ping, &forty, 92},
        {"subscriptions", ans::Send_subscriptions, &three, 76},
        {"wakeup", ans::Request_wakeup, nullptr, 58},
        {"ping", ans::Send_ping, nullptr, 50},
        {"shutdown", ans::Send_device_shutdown, nullptr, 50},
        {"query", ans::Query_device_list, &two, 68},
        {"sleep setup", ans::Request_sleep_setup, &mac, 56 + 32},
        {"login version", ans::Set_login_version, nullptr, 52},
        {"param version", ans::Set_param_version, nullptr, 52},
        {"login blob", ans::Send_login_blob, &blob, 68 + 16 + 100 + 3 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ans::ans_message_t m;
        m.type = c.type;
        if (c.data != nullptr) {
            m.data = c.data->data();
            m.length = static_cast<uint32_t>(c.data->size());
        }
        ans::PacketPtr p = ans::Pack(r.get(), m);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->buffer.size(), c.size);
        EXPECT_EQ(ans::GetU16(p->buffer.data() + 2), c.size);
        // The check field is the complement of the length truncated to 16 bits, the same rule by
        // which the reader refuses a bad frame start.
        EXPECT_EQ(ans::GetU16(p->buffer.data()), static_cast<uint16_t>(~c.size));
        EXPECT_EQ(ans::GetU16(p->buffer.data() + 4), c.type);
    }
}

// The challenge and the connection id come from the record, where an earlier challenge packet put
// them, and only the blob comes from the message. The challenge must therefore have been decoded
// before the login blob is packed.
TEST_F(AnsPackets, LoginBlobLayout) {
    Record r = MakeRecord();
    r->challenge = {9, 8, 7};
    r->connection_id = 0x0102030405060708ull;
    const std::vector<uint8_t> blob = {'B', 'L', 'O', 'B'};
    ans::ans_message_t m;
    m.type = ans::Send_login_blob;
    m.data = blob.data();
    m.length = 4;
    ans::PacketPtr p = ans::Pack(r.get(), m);
    ASSERT_TRUE(p);
    Bytes expected;
    expected.u16(2).u64(0x0102030405060708ull).field({9, 8, 7}).field(blob).str("ios").str("ccd");
    // The payload is what lies between the 30-byte header and the 20-byte digest. Comparing it
    // whole also fixes the order of the fields and leaves no room for extra bytes.
    const std::vector<uint8_t> payload(p->buffer.begin() + 30, p->buffer.end() - 20);
    EXPECT_EQ(payload, expected.b);
    EXPECT_EQ(ans::GetU64(p->buffer.data() + 6), 0u);  // the client sends user id 0
}

// Pack returns null for a message it can't build and leaves it to the caller to check. 32 bytes
// are only four ping values where five are needed, and three ids exceed the query limit of 2 set
// here. The last row's message of 8192 bytes becomes 8252 with the 60 around it.
TEST_F(AnsPackets, PackRefusals) {
    Record r = MakeRecord();
    ans_max_query = 2;
    const std::vector<uint8_t> thirtyTwo(32, 0), none;
    const auto three = Ids({1, 2, 3});
    const std::vector<uint8_t> tooBig(8192, 0);
    const struct {
        const char* name;
        uint32_t type;
        const std::vector<uint8_t>* data;
    } cases[] = {
        {"timed ping of 32 bytes", ans::Send_timed_ping, &thirtyTwo},
        {"empty query", ans::Query_device_list, &none},
        {"query above the server's limit", ans::Query_device_list, &three},
        {"sleep setup without a MAC address", ans::Request_sleep_setup, &none},
        {"unknown type", 99, &none},
        {"larger than the maximum packet", ans::Send_unicast, &tooBig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ans::ans_message_t m;
        m.type = c.type;
        // An empty vector may return any pointer from data(), so the empty cases pass null
        // explicitly.
        m.data = c.data->empty() ? nullptr : c.data->data();
        m.length = static_cast<uint32_t>(c.data->size());
        EXPECT_FALSE(ans::Pack(r.get(), m));
    }
}

// One 64-bit word carries either a state or a detail. Up to 30 it is the state itself and the
// detail is 0; from 31 on the state is 2 and the word becomes the detail. The last two rows need
// all 64 bits: cut to 32, the word (1 << 32) | 2 would look like a plain state 2 and lose its
// detail.
TEST_F(AnsPackets, DeviceStateWord) {
    const struct {
        uint64_t word;
        uint8_t state;
        uint64_t detail;
    } cases[] = {
        {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}, {5, 5, 0}, {30, 30, 0},
        {31, 2, 31}, {1700000000, 2, 1700000000}, {1ull << 32, 2, 1ull << 32}, {(1ull << 32) | 2, 2, (1ull << 32) | 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        uint8_t state = 0;
        uint64_t detail = 0;
        ans::StateOfWord(c.word, &state, &detail);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(detail, c.detail);
    }
}

// An entry is 17 bytes: device id, state word and one more byte. The word 1700000000 is above 30
// and so gives state 2 with itself as detail, while 2 and 5 are plain states with detail 0. The 9
// in the third entry's last byte changes none of the results.
TEST_F(AnsPackets, StateListEntries) {
    Record r = MakeRecord();
    Bytes b;
    b.u16(3).u64(11).u64(1700000000).u8(0).u64(12).u64(2).u8(0).u64(13).u64(5).u8(9);
    uint64_t counter = 0;
    auto u = ans::Unpack(r.get(), AsPacket(Packet(ans::Send_state_list, b.b)), &counter);
    ASSERT_TRUE(u);
    ASSERT_EQ(u->count, 3);
    EXPECT_EQ(u->devices, (std::vector<uint64_t>{11, 12, 13}));
    EXPECT_EQ(u->states, (std::vector<uint8_t>{2, 2, 5}));
    EXPECT_EQ(u->details, (std::vector<uint64_t>{1700000000, 0, 0}));

    Bytes cut;
    // The count promises two entries but only one follows, so the packet is refused as a whole
    // instead of giving a shorter list.
    cut.u16(2).u64(11).u64(1).u8(0);
    EXPECT_FALSE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_state_list, cut.b)), nullptr));
}

// This layout holds two lists, each with its own count: first the device ids, then the state
// words. They are matched by position, so two ids with one word can't be paired and the packet is
// refused.
TEST_F(AnsPackets, StateCompatCountsMustAgree) {
    Record r = MakeRecord();
    Bytes mismatch;
    mismatch.u16(2).u64(11).u64(12).u16(1).u64(1);
    EXPECT_FALSE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_state_compat, mismatch.b)), nullptr));

    Bytes good;
    good.u16(2).u64(11).u64(12).u16(2).u64(1).u64(3);
    auto u = ans::Unpack(r.get(), AsPacket(Packet(ans::Send_state_compat, good.b)), nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->states, (std::vector<uint8_t>{1, 3}));
}

TEST_F(AnsPackets, DeviceUpdateUnicastMulticastAndResponse) {
    Record r = MakeRecord();
    Bytes update;
    update.u64(77).u64(3);
    auto u = ans::Unpack(r.get(), AsPacket(Packet(ans::Send_device_update, update.b)), nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->device_id, 77u);
    EXPECT_EQ(u->state, 3);

    Bytes unicast;
    unicast.u64(5).str("hello");
    // The packet is kept in a variable because the decoded message points into its buffer. With a
    // temporary, as in the calls around it, the pointer would be invalid by the next statement.
    const auto bytes = AsPacket(Packet(ans::Send_unicast, unicast.b, 0, true, kKey, 1234, 55));
    u = ans::Unpack(r.get(), bytes, nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->user_id, 1234u);
    EXPECT_EQ(u->async_id, 55u);
    EXPECT_EQ(u->device_id, 5u);
    ASSERT_EQ(u->message_length, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(u->message), 5), "hello");
    EXPECT_EQ(u->message, bytes.buffer.data() + 30 + 8 + 2);  // points into the packet

    Bytes multicast;
    multicast.u32(0xFFFFFFFF).str("all");
    u = ans::Unpack(r.get(), AsPacket(Packet(ans::Send_multicast, multicast.b)), nullptr);
    ASSERT_TRUE(u);
    // Only the length is checked here, since the packet was a temporary and its bytes are gone by
    // now.
    EXPECT_EQ(u->message_length, 3);

    Bytes response;
    response.u64(5);
    u = ans::Unpack(r.get(), AsPacket(Packet(ans::Send_response, response.b)), nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->result, 5u);
}

// The payload must end exactly where its fields do. One byte left over after the message is
// refused, and so is a message that claims 50 bytes when a single one follows.
TEST_F(AnsPackets, WrongSizeIsRefused) {
    Record r = MakeRecord();
    Bytes extra;
    extra.u64(5).str("hello").u8(0);
    EXPECT_FALSE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_unicast, extra.b)), nullptr));
    Bytes longMessage;
    longMessage.u64(5).u16(50).raw({'x'});
    EXPECT_FALSE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_unicast, longMessage.b)), nullptr));
    // A rejection with bytes after its header is no rejection.
    EXPECT_FALSE(ans::Unpack(r.get(), AsPacket(Packet(ans::Reject_credentials, {0}, 0, false)), nullptr));
}

// The numbers just outside each table give "unknown" instead of null, so the result can be printed
// without a check. StateOfWord passes on states up to 30, so state 5 does reach DeviceStateName
// although it has no name.
TEST_F(AnsPackets, ResultNames) {
    EXPECT_STREQ(ans::ResultName(0), "unknown");
    EXPECT_STREQ(ans::ResultName(1), "online");
    EXPECT_STREQ(ans::ResultName(5), "successful");
    EXPECT_STREQ(ans::ResultName(13), "operation rejected");
    EXPECT_STREQ(ans::ResultName(14), "unknown");
    EXPECT_STREQ(ans::PacketTypeName(6), "Send_unicast");
    EXPECT_STREQ(ans::PacketTypeName(99), "unknown");
    EXPECT_STREQ(ans::DeviceStateName(4), "query failed");
    EXPECT_STREQ(ans::DeviceStateName(5), "unknown");
}

// Five values are accepted and three refused. The sequence id comes from the packet header and not
// from the values, and no counter is needed to decode it.
TEST_F(AnsPackets, TimedPings) {
    Bytes three;
    three.u16(3).u64(1).u64(2).u64(3);
    EXPECT_FALSE(ans::Unpack(nullptr, AsPacket(Packet(ans::Send_timed_ping, three.b)), nullptr));

    Bytes five;
    five.u16(5).u64(100).u64(20).u64(0xabc).u64(0).u64(7);
    auto u = ans::Unpack(nullptr, AsPacket(Packet(ans::Send_timed_ping, five.b, 9)), nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->ping_sequence, 9u);
    EXPECT_EQ(u->ping_values[0], 100u);
    EXPECT_EQ(u->ping_values[2], 0xabcu);

    // Without a client nothing but timed pings decodes.
    EXPECT_FALSE(ans::Unpack(nullptr, AsPacket(Packet(ans::Send_ping, {})), nullptr));
}

// Null would mean that the packet is refused. For an unknown type Unpack instead returns a result
// typed as a ping, so that a server may send newer types without losing the client.
TEST_F(AnsPackets, UnknownTypeIsIgnoredWithoutEndingTheConnection) {
    Record r = MakeRecord();
    r->keep_alive.last_tcp_activity = 0;
    auto u = ans::Unpack(r.get(), AsPacket(Packet(99, {1, 2, 3})), nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, ans::Send_ping);
    // The activity time was set to 0 above and must still be 0, so an ignored packet doesn't count
    // as a sign of life on the TCP connection.
    EXPECT_EQ(r->keep_alive.last_tcp_activity.load(), 0u);
}

std::vector<uint8_t> ChallengePayload(uint16_t format, std::vector<uint64_t> params, std::vector<uint8_t> challenge) {
    Bytes b;
    b.u16(format);
    // Only format 2 writes how many parameters follow. In other formats the parameters come
    // without a count, so the tests pass just the connection id there.
    if (format == 2) b.u16(static_cast<uint16_t>(params.size()));
    for (uint64_t p : params) b.u64(p);
    b.field(challenge);
    return b.b;
}

// Decoding a challenge stores its parts in the record: the first parameter is the connection id
// and the third the server flags. The packets are built without a digest.
TEST_F(AnsPackets, Challenges) {
    Record r = MakeRecord();
    // e = 1 is too few parameters.
    EXPECT_FALSE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_challenge, ChallengePayload(2, {5}, {1}), 0, false)),
                             nullptr));
    // e = 5: the fourth and fifth are skipped.
    auto u = ans::Unpack(
        r.get(), AsPacket(Packet(ans::Send_challenge, ChallengePayload(2, {5, 1700000000000ull, 3, 8, 9}, {1, 2}), 0, false)),
        nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(r->connection_id.load(), 5u);
    EXPECT_EQ(r->server_flags, 3u);
    EXPECT_EQ(r->challenge, (std::vector<uint8_t>{1, 2}));
    // Two parameters: the flags stay 1.
    ASSERT_TRUE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_challenge, ChallengePayload(2, {6, 0}, {4}), 0, false)),
                            nullptr));
    // The previous challenge had set the flags to 3. Getting 1 here shows that a missing third
    // parameter resets them to the default rather than keeping the old value.
    EXPECT_EQ(r->server_flags, 1u);
    // Another format: the connection id follows directly.
    ASSERT_TRUE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_challenge, ChallengePayload(1, {77}, {3, 3}), 0, false)),
                            nullptr));
    EXPECT_EQ(r->connection_id.load(), 77u);
    EXPECT_EQ(r->challenge, (std::vector<uint8_t>{3, 3}));
    // An empty challenge is refused.
    EXPECT_FALSE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_challenge, ChallengePayload(1, {77}, {}), 0, false)),
                             nullptr));
}

// A format-2 device-parameter payload with `count` values, value i = values[i] or 0.
std::vector<uint8_t> ParamsPayload(uint16_t format, int count, std::map<int, uint32_t> values) {
    Bytes b;
    b.u16(format).u16(static_cast<uint16_t>(count));
    // Positions missing from the map are sent as 0 and not left out, so a test names only the
    // values it cares about while the count stays right.
    for (int i = 0; i < count; ++i) b.u32(values.count(i) ? values[i] : 0);
    // The count of 3 covers the ping packet, the DNS name and the external address, in that order.
    // The address is raw bytes, four of them here, and not text.
    b.u16(3).str("ping").str("dns.example").field({203, 0, 113, 9});
    return b.b;
}

// Records what the callbacks were given. The lambdas below capture nothing, so their results have
// to go to a global, which a test clears before it creates its record.
struct Calls {
    int logins = 0;
    std::string ping;
};
Calls g_calls;

ans_callbacks_t CountingCallbacks() {
    ans_callbacks_t cb{};
    cb.login_completed = [](ans_client_t*) { ++g_calls.logins; };
    cb.set_ping_packet = [](ans_client_t*, const uint8_t* b, int n) { g_calls.ping.assign(reinterpret_cast<const char*>(b), n); };
    return cb;
}

// The values are found by position alone, so the numbers here differ where a mix-up should show.
// For example, 4000 at position 2 is the packet size, 7 at position 4 the partial time-out and
// 9999 at position 21 the keep-alive port.
TEST_F(AnsPackets, DeviceParamsSetTunablesAndDeclareTheLoginComplete) {
    g_calls = {};
    Record r = MakeRecord(kKey, CountingCallbacks());
    std::map<int, uint32_t> v = {{0, 30},         {1, 9},   {2, 4000}, {4, 7},  {5, 2},  {6, 100},
                                 {7, 30},         {8, 5},   {9, 3},    {13, 1}, {14, 2}, {16, 2},
                                 {17, 0},         {18, 44}, {21, 9999}, {22, 0}, {23, 5555}};
    auto u = ans::Unpack(r.get(), AsPacket(Packet(ans::Set_device_params, ParamsPayload(2, 24, v))), nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(ans_print_interval.load(), 30);
    EXPECT_EQ(ans_max_subs.load(), 9);
    EXPECT_EQ(ans_max_packet_size.load(), 4000);
    EXPECT_EQ(ans_partial_timeout.load(), 7);
    EXPECT_EQ(ans_base_interval.load(), 30);
    EXPECT_EQ(ans_retry_count.load(), 3);
    EXPECT_EQ(ans_ping_factor.load(), 2);
    // The device id is 64 bits wide and arrives as two values, with the upper half, 1, before the
    // lower half, 2.
    EXPECT_EQ(r->device_id.load(), (1ull << 32) | 2);
    EXPECT_EQ(r->param_generation, 44u);
    EXPECT_EQ(r->keep_port.load(), 9999u);
    EXPECT_EQ(r->external_port, 5555u);
    EXPECT_EQ(r->server_dns, "dns.example");
    EXPECT_EQ(r->external_address, (std::vector<uint8_t>{203, 0, 113, 9}));
    EXPECT_TRUE(r->enable_tcp_only);  // 24 values leave it as it was
    // Accepting the parameters is what completes the login: the record goes online, the callback
    // runs once and the ping packet is handed on.
    EXPECT_TRUE(r->online);
    EXPECT_EQ(g_calls.logins, 1);
    EXPECT_EQ(g_calls.ping, "ping");
    // The keep-alive now has a real generation in place of the marker for none.
    EXPECT_NE(r->keep_alive.generation, ans::kNoGeneration);

    // 25 values carry the TCP-only switch; a second parameter packet does not log in again.
    v[24] = 0;
    ASSERT_TRUE(ans::Unpack(r.get(), AsPacket(Packet(ans::Set_device_params, ParamsPayload(2, 25, v))), nullptr));
    EXPECT_FALSE(r->enable_tcp_only);
    // The count is still 1 because the record was already online. The second packet updates
    // settings without announcing another login.
    EXPECT_EQ(g_calls.logins, 1);
}

// The minimum delay is kept within 1 to 60 and the maximum within 10 to 3600, so 0 and 5 become 1
// and 10, and 120 and 7200 become 60 and 3600. 0xFFFFFFFF means "unchanged" and leaves the
// defaults of 4 and 600, which is why the tunables are reset before each row.
TEST_F(AnsPackets, DelaysAreKeptInTheirRanges) {
    const struct {
        uint32_t min_in, max_in;
        int32_t min_out, max_out;
    } cases[] = {
        {0, 5, 1, 10},
        {120, 7200, 60, 3600},
        {0xFFFFFFFF, 0xFFFFFFFF, 4, 600},
        {7, 300, 7, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min_in);
        ans_resetTunablesForTest();
        Record r = MakeRecord();
        auto u = ans::Unpack(r.get(),
                             AsPacket(Packet(ans::Set_device_params, ParamsPayload(2, 24, {{5, c.min_in}, {6, c.max_in}}))),
                             nullptr);
        ASSERT_TRUE(u);
        EXPECT_EQ(ans_min_delay.load(), c.min_out);
        EXPECT_EQ(ans_max_delay.load(), c.max_out);
    }
}

// The tunables are the process's: a server's bad packet size or partial time-out must not
// leave values that refuse every later login's packets or time out every partial read.
TEST_F(AnsPackets, PacketSizeAndPartialTimeOutAreKeptInWorkingRanges) {
    // The size is kept between 256 and 65535, the most a 16-bit length can say, and the time-out
    // is at least 1. The limits apply to the values read as signed: 0x80000000 and 0xFFFFFFFE are
    // negative and end at the lower limit, while 70000 is cut to 65535.
    const struct {
        const char* name;
        uint32_t size_in, timeout_in;
        int32_t size_out, timeout_out;
    } cases[] = {
        {"zero", 0, 0, 256, 1},
        {"too small, negative", 29, 0x80000000u, 256, 1},
        {"beyond the 16-bit frame", 70000, 0x7FFFFFFFu, 65535, 0x7FFFFFFF},
        {"largest 32-bit value before \"unchanged\"", 0xFFFFFFFEu, 0xFFFFFFFEu, 256, 1},
        {"within range", 4000, 7, 4000, 7},
        {"edges", 256, 1, 256, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ans_resetTunablesForTest();
        Record r = MakeRecord();
        ASSERT_TRUE(ans::Unpack(
            r.get(), AsPacket(Packet(ans::Set_device_params, ParamsPayload(2, 24, {{2, c.size_in}, {4, c.timeout_in}}))),
            nullptr));
        EXPECT_EQ(ans_max_packet_size.load(), c.size_out);
        EXPECT_EQ(ans_partial_timeout.load(), c.timeout_out);

        // The tunables still hold the results of the first layout. Without this reset the second
        // half could pass even if the older layout set nothing.
        ans_resetTunablesForTest();
        Bytes compat;
        compat.u16(1);
        // In the older layout seven values follow the format number directly, without a count.
        // Packet size and partial time-out are the third and fourth, and the same limits must hold
        // on this path.
        for (uint32_t v : {60u, 4u, c.size_in, c.timeout_in, 3u, 50u, 6u}) compat.u32(v);
        ASSERT_TRUE(ans::Unpack(r.get(), AsPacket(Packet(ans::Set_device_compat, compat.b)), nullptr));
        EXPECT_EQ(ans_max_packet_size.load(), c.size_out) << "older layout";
        EXPECT_EQ(ans_partial_timeout.load(), c.timeout_out) << "older layout";
    }
    ans_resetTunablesForTest();
}

// A format other than 2 changes no setting and doesn't complete the login. The client queues a
// packet naming the version it understands, and the caller gets a harmless ping so that the
// connection goes on.
TEST_F(AnsPackets, OtherParameterFormatIsAnsweredAndIgnored) {
    Record r = MakeRecord();
    auto u = ans::Unpack(r.get(), AsPacket(Packet(ans::Set_device_params, ParamsPayload(3, 24, {{0, 5}}))), nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, ans::Send_ping);
    EXPECT_EQ(ans_print_interval.load(), 120);
    EXPECT_FALSE(r->online);
    ASSERT_EQ(r->output_queue.size(), 1u);
    const auto& queued = r->output_queue.front();
    EXPECT_EQ(queued->Type(), ans::Set_param_version);
    // Offset 30 is the start of the payload, where the version number 2 is the only content.
    EXPECT_EQ(ans::GetU16(queued->buffer.data() + 30), 2);
}

// Format 2 needs at least 24 values and three strings. One value or one string too few makes the
// packet ignored, so the result is a ping and the record stays offline, but the connection
// survives.
TEST_F(AnsPackets, ShortParameterPacketsAreIgnored) {
    Record r = MakeRecord();
    const auto shortCount = ParamsPayload(2, 23, {});
    auto u = ans::Unpack(r.get(), AsPacket(Packet(ans::Set_device_params, shortCount)), nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, ans::Send_ping);
    EXPECT_FALSE(r->online);

    Bytes fewStrings;
    fewStrings.u16(2).u16(24);
    for (int i = 0; i < 24; ++i) fewStrings.u32(0);
    fewStrings.u16(2).str("a").str("b");
    u = ans::Unpack(r.get(), AsPacket(Packet(ans::Set_device_params, fewStrings.b)), nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, ans::Send_ping);
    EXPECT_FALSE(r->online);

    // Too short to hold a parameter block at all: refused.
    EXPECT_FALSE(ans::Unpack(r.get(), AsPacket(Packet(ans::Set_device_params, {0, 2, 0})), nullptr));
}

// The older parameter packet comes in two lengths. The seven values alone only set tunables, here
// a packet size of 2000 and a retry interval of 6, and leave the record offline. Only the
// extension completes the login.
TEST_F(AnsPackets, CompatParametersWithExtensionLogIn) {
    g_calls = {};
    Record r = MakeRecord(kKey, CountingCallbacks());
    Bytes plain;
    plain.u16(1);
    for (uint32_t v : {60u, 4u, 2000u, 9u, 3u, 50u, 6u}) plain.u32(v);
    ASSERT_TRUE(ans::Unpack(r.get(), AsPacket(Packet(ans::Set_device_compat, plain.b)), nullptr));
    EXPECT_EQ(ans_max_packet_size.load(), 2000);
    EXPECT_EQ(ans_retry_interval.load(), 6);
    EXPECT_FALSE(r->online);

    Bytes extended = plain;
    // The extension adds four more values and the ping packet. The last of the four, 12, is the
    // query limit.
    extended.u32(1).u32(2).u32(3).u32(12).str("cping");
    ASSERT_TRUE(ans::Unpack(r.get(), AsPacket(Packet(ans::Set_device_compat, extended.b)), nullptr));
    EXPECT_EQ(ans_max_query.load(), 12);
    EXPECT_TRUE(r->online);
    EXPECT_EQ(g_calls.ping, "cping");
    ASSERT_FALSE(r->output_queue.empty());
    // The login through the older layout also queues a version packet, so the server learns which
    // parameter format the client can read.
    EXPECT_EQ(r->output_queue.back()->Type(), ans::Set_param_version);
}

// Three encrypted fields follow the wake-up type: MAC address, sleep packet and wake-up key. They
// differ in length here, 6, 2 and 1 bytes, so exchanged fields would show. Each is decrypted with
// the record's key and stripped of its length prefix and padding.
TEST_F(AnsPackets, SleepSetupDecryptsItsFields) {
    Record r = MakeRecord();
    Bytes b;
    b.u32(4)
        .field(EncryptedBody(FieldPlain({1, 2, 3, 4, 5, 6})))
        .field(EncryptedBody(FieldPlain({9, 9})))
        .field(EncryptedBody(FieldPlain({7})))
        .str("10.0.0.8")
        .u32(0xFFFF0007)
        .u32(42);
    auto u = ans::Unpack(r.get(), AsPacket(Packet(ans::Send_sleep_setup, b.b)), nullptr);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->wakeup_type, 4u);
    EXPECT_EQ(u->mac_address, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(u->sleep_packet, (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(u->wakeup_key, (std::vector<uint8_t>{7}));
    EXPECT_EQ(u->sleep_host, "10.0.0.8");
    // The value arrives as 32 bits but only the lower 16 are kept, so 0xFFFF0007 gives 7.
    EXPECT_EQ(u->sleep_value16, 7);
    EXPECT_EQ(u->sleep_value32, 42u);

    // The trailing values may be missing.
    Bytes noTail;
    noTail.u32(4)
        .field(EncryptedBody(FieldPlain({1})))
        .field(EncryptedBody(FieldPlain({2})))
        .field(EncryptedBody(FieldPlain({3})))
        .str("h");
    u = ans::Unpack(r.get(), AsPacket(Packet(ans::Send_sleep_setup, noTail.b)), nullptr);
    ASSERT_TRUE(u);
    // A missing value reads as 0, so a caller can't tell it from a 0 that was sent.
    EXPECT_EQ(u->sleep_value32, 0u);

    // A broken field refuses the packet.
    Bytes broken;
    // A body of 16 bytes is a vector with no cipher text after it. The other two fields are valid,
    // so one bad field is enough to refuse the whole packet.
    broken.u32(4).field(std::vector<uint8_t>(16, 0)).field(EncryptedBody(FieldPlain({2}))).field(EncryptedBody(FieldPlain({3}))).str("h");
    EXPECT_FALSE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_sleep_setup, broken.b)), nullptr));
}

}  // namespace
