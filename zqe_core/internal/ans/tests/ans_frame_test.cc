// The signed packet frame: digest, sequence ids, encrypted fields, the reader over a real
// loopback socket and the chunked writer.
#include <gtest/gtest.h>
#include <poll.h>

#include "ans_test_util.h"

using namespace ans_test;

namespace {

// The tunables are globals of the process, so they are reset both before and after each test. A
// test that lowers or raises ans_max_packet_size then can't influence the ones that follow, even
// when an ASSERT leaves it early.
class AnsFrame : public ::testing::Test {
protected:
    void SetUp() override { ans_resetTunablesForTest(); }
    void TearDown() override { ans_resetTunablesForTest(); }
};

// PrepPacket writes the counter's current value into the packet and then advances it: 41 goes onto
// the wire and 42 is kept for the next packet. The sequence id sits at offset 22, and the digest
// fills the last 20 bytes and covers everything before them.
TEST_F(AnsFrame, PrepWritesSequenceAndDigestOverKeyAndPacket) {
    Record r = MakeRecord();
    ans::ans_message_t m;
    m.type = ans::Send_ping;
    ans::PacketPtr p = ans::Pack(r.get(), m);
    ASSERT_TRUE(p);
    uint64_t counter = 41;
    ans::PrepPacket(r.get(), p.get(), &counter);
    EXPECT_EQ(counter, 42u);
    EXPECT_EQ(ans::GetU64(p->buffer.data() + 22), 41u);
    const auto expected = Sha1(kKey, p->buffer.data(), p->buffer.size() - 20);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), p->buffer.end() - 20));

    // Preparing again changes nothing: a packet is numbered once.
    ans::PrepPacket(r.get(), p.get(), &counter);
    EXPECT_EQ(counter, 42u);
    EXPECT_EQ(ans::GetU64(p->buffer.data() + 22), 41u);
}

// The function returns 1 for a packet that may be taken and 0 for one that may not, so an ordinary
// signed ping gives 1 as well as a rejection.
TEST_F(AnsFrame, VerificationAcceptsOnlyMatchingDigestsAndRejections) {
    Record r = MakeRecord();
    const auto good = Packet(ans::Send_ping, {}, 3);
    EXPECT_EQ(ans::IsBlobRejection(r->mac.get(), good.data(), good.size()), 1);

    auto flipped = good;
    // Byte 10 lies inside the user id, which starts at offset 6. The frame start stays valid, so
    // only the digest can notice the change.
    flipped[10] ^= 1;
    EXPECT_EQ(ans::IsBlobRejection(r->mac.get(), flipped.data(), flipped.size()), 0);

    const auto otherKey = Packet(ans::Send_ping, {}, 3, true, "another key");
    EXPECT_EQ(ans::IsBlobRejection(r->mac.get(), otherKey.data(), otherKey.size()), 0);

    // A rejection carries no digest and is taken as it is.
    const auto reject = Packet(ans::Reject_credentials, {}, 0, false);
    // 30 bytes are the bare header with neither payload nor digest.
    ASSERT_EQ(reject.size(), 30u);
    EXPECT_EQ(ans::IsBlobRejection(r->mac.get(), reject.data(), reject.size()), 1);

    // Three bytes end in the middle of the length field, so the size has to be checked before any
    // header field is read.
    const uint8_t tiny[3] = {0xff, 0xff, 0};
    EXPECT_EQ(ans::IsBlobRejection(r->mac.get(), tiny, sizeof(tiny)), 0);

    // A broken check field leaves the decision to the digest.
    auto badCheck = good;
    badCheck[0] ^= 0x40;
    // The digest is made again after the check field was changed. With the old digest the packet
    // would fail for that reason and say nothing about the check field.
    const auto resigned = Sha1(kKey, badCheck.data(), badCheck.size() - 20);
    std::copy(resigned.begin(), resigned.end(), badCheck.end() - 20);
    EXPECT_EQ(ans::IsBlobRejection(r->mac.get(), badCheck.data(), badCheck.size()), 1);
}

// This takes a rejection through the steps in order: read from the socket, verify, decode.
// Decoding also has an effect on the record, as it sets credentials_rejected.
TEST_F(AnsFrame, ThirtyByteRejectionIsReadAcceptedAndDecoded) {
    Record r = MakeRecord();
    TcpPair pair;
    r->socket = pair.TakeNear();
    pair.Send(Packet(ans::Reject_credentials, {}, 0, false));
    ans::PacketPtr p = ans::ReadPacket(r.get());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->buffer.size(), 30u);
    EXPECT_EQ(ans::IsBlobRejection(r->mac.get(), p->buffer.data(), p->buffer.size()), 1);
    uint64_t counter = 0;
    auto u = ans::Unpack(r.get(), *p, &counter);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, ans::Reject_credentials);
    EXPECT_TRUE(r->credentials_rejected);
}

struct BadStart {
    const char* name;
    uint16_t check;
    uint16_t length;
    int32_t max_packet_size;
};

// A frame starts with a 16-bit check, the bitwise complement of the length, followed by the 16-bit
// length. Length 29 is one below the bare header, 60 would need the check 0xFFC3 instead of
// 0x1234, and 200 has a correct check but exceeds the maximum of 100.
TEST_F(AnsFrame, BadFrameStartIsRefusedBeforeAnyBodyByte) {
    const BadStart cases[] = {
        {"length 29", static_cast<uint16_t>(~29), 29, 8192},
        {"check not the complement", 0x1234, 60, 8192},
        {"above a lowered maximum", static_cast<uint16_t>(~200), 200, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ans_max_packet_size = c.max_packet_size;
        Record r = MakeRecord();
        TcpPair pair;
        r->socket = pair.TakeNear();
        Bytes start;
        start.u16(c.check).u16(c.length).raw({'r', 'e', 's', 't'});
        pair.Send(start.b);
        EXPECT_FALSE(ans::ReadPacket(r.get()));
        // The bytes after the first four are still unread.
        uint8_t rest[4] = {};
        // Reading exactly "rest" proves that ReadPacket consumed only the four bytes of the frame
        // start before it gave up.
        ASSERT_EQ(ans::DoRead(r.get(), rest, 4, false), 4);
        EXPECT_EQ(std::string(rest, rest + 4), "rest");
    }
}

TEST_F(AnsFrame, BodyCutShortByThePeerIsRefused) {
    Record r = MakeRecord();
    TcpPair pair;
    r->socket = pair.TakeNear();
    auto whole = Packet(ans::Send_ping, {});
    // A ping is 50 bytes long, 30 of header and 20 of digest, so the header still announces 10
    // bytes that never come.
    whole.resize(40);
    pair.Send(whole);
    // Closing the sending direction lets the reader see the end of the stream. Without it the
    // missing bytes would merely be late.
    shutdown(pair.far, SHUT_WR);
    EXPECT_FALSE(ans::ReadPacket(r.get()));
}

// The counter holds the next sequence id expected. Id 0 moves it to 1, a second 0 is refused and
// leaves it at 1, and id 1 is then still accepted, so a refused packet doesn't disturb the
// sequence.
TEST_F(AnsFrame, RepeatedSequenceIdIsRefusedAndTheCounterStays) {
    Record r = MakeRecord();
    uint64_t counter = 0;
    EXPECT_TRUE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_ping, {}, 0)), &counter));
    EXPECT_EQ(counter, 1u);
    EXPECT_FALSE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_ping, {}, 0)), &counter));
    EXPECT_EQ(counter, 1u);
    EXPECT_TRUE(ans::Unpack(r.get(), AsPacket(Packet(ans::Send_ping, {}, 1)), &counter));
    EXPECT_EQ(counter, 2u);
}

// A field body is a 16-byte vector followed by a 2-byte length and the data, padded up to a
// multiple of 16. 14 bytes fill one block exactly (2 + 14 = 16, body 32), while 15 need a second
// one (17 becomes 32, body 48). 256 gives 258, padded to 272, plus 16 is 288.
TEST_F(AnsFrame, EncryptedFieldSizes) {
    const struct {
        size_t n;
        size_t body;
    } cases[] = {{1, 32}, {14, 32}, {15, 48}, {30, 48}, {31, 64}, {256, 288}};
    Record r = MakeRecord();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(ans::EncryptedFieldSize(c.n), c.body);
        std::vector<uint8_t> plain(c.n, 0x5a);
        auto body = ans::Encrypt(r.get(), plain.data(), plain.size());
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), c.body);
    }
}

TEST_F(AnsFrame, EncryptedFieldDecryptsWithTheKeysFirstSixteenBytes) {
    Record r = MakeRecord();
    const std::vector<uint8_t> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    auto body = ans::Encrypt(r.get(), mac.data(), mac.size());
    ASSERT_TRUE(body);
    // The first 16 bytes of the body are the vector in clear, so the cipher text begins after
    // them.
    const std::vector<uint8_t> cipher(body->begin() + 16, body->end());
    const auto plain = AesCbc(false, std::string(kKey).substr(0, 16), body->data(), cipher);
    // The whole plain text is compared, so the length prefix and the padding must match FieldPlain
    // too, not just the data.
    EXPECT_EQ(plain, FieldPlain(mac));

    // Every field gets a vector of its own.
    auto again = ans::Encrypt(r.get(), mac.data(), mac.size());
    ASSERT_TRUE(again);
    EXPECT_FALSE(std::equal(body->begin(), body->begin() + 16, again->begin()));

    // A short session key is padded with zeros.
    Record shortKey = MakeRecord("abc");
    auto s = ans::Encrypt(shortKey.get(), mac.data(), mac.size());
    ASSERT_TRUE(s);
    EXPECT_EQ(AesCbc(false, "abc", s->data(), std::vector<uint8_t>(s->begin() + 16, s->end())), FieldPlain(mac));
}

// 256 bytes is the largest input that works, as the size table above shows, so 257 is the first
// refused. The empty call still passes a valid pointer, which leaves the length as the only reason
// for refusal.
TEST_F(AnsFrame, EncryptRefusesEmptyAndOversizedInput) {
    Record r = MakeRecord();
    std::vector<uint8_t> big(257, 1);
    EXPECT_FALSE(ans::Encrypt(r.get(), big.data(), 0));
    EXPECT_FALSE(ans::Encrypt(r.get(), big.data(), big.size()));
}

TEST_F(AnsFrame, UnpackEncryptedChecksLengths) {
    Record r = MakeRecord();
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    // Builds plain text whose length prefix need not agree with what follows: n is written first,
    // then filler up to the given number of blocks.
    auto inner = [](uint16_t n, size_t blocks) {
        Bytes p;
        p.u16(n);
        while (p.b.size() < blocks * 16) p.b.push_back(7);
        return p.b;
    };
    // L is the length of the body. 16 bytes of vector and 2 of inner length leave L-18 for data,
    // so with one block L is 32 and at most 14 bytes fit: 14 is accepted and 15 refused.
    const struct {
        const char* name;
        std::vector<uint8_t> body;
        bool ok;
    } cases[] = {
        {"valid", EncryptedBody(FieldPlain(data)), true},
        {"length 16 (vector only)", std::vector<uint8_t>(16, 0), false},
        {"not a multiple of 16", std::vector<uint8_t>(40, 0), false},
        {"inner length 0", EncryptedBody(inner(0, 1)), false},
        {"inner length above L-18", EncryptedBody(inner(15, 1)), false},
        {"inner length exactly L-18", EncryptedBody(inner(14, 1)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes field;
        field.field(c.body);
        ans::Reader reader(field.b.data(), field.b.size(), 0);
        std::vector<uint8_t> out;
        EXPECT_EQ(ans::UnpackEncrypted(r.get(), reader, &out, "test"), c.ok);
        if (c.ok && std::string(c.name) == "valid") {
            EXPECT_EQ(out, data);
        }
    }
}

TEST_F(AnsFrame, PartialSendsContinueFromTheCursorWithoutResigning) {
    // Each packet here is 60060 bytes long, so the limit is raised to the largest value that the
    // 16-bit length field can hold.
    ans_max_packet_size = 65535;
    Record r = MakeRecord();
    // A stream socket pair with a small send buffer: unlike loopback TCP, whose segment
    // accounting lets a whole packet in or none, it stops in the middle of a packet.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int small = 8192;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // One thread both writes and reads in this test. A blocking send on a full buffer would wait
    // for a reader that never gets its turn.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    r->socket = sv[0];
    // Closes the far end on every way out, including an ASSERT that returns early.
    struct Far {
        int fd;
        ~Far() { close(fd); }
    } far{sv[1]};
    r->login_blob_sent = true;

    // Far more than the connection holds, so sends stop in the middle of packets.
    constexpr int kPackets = 40;
    std::vector<uint8_t> notice(60000);
    for (int i = 0; i < kPackets; ++i) {
        // The same buffer is refilled for each packet while earlier ones are still queued. The
        // check of each packet's last message byte further down therefore also shows that queued
        // packets keep their own bytes.
        std::fill(notice.begin(), notice.end(), static_cast<uint8_t>(i));
        ans::ans_message_t m;
        m.type = ans::Send_unicast;
        m.target = static_cast<uint64_t>(i);
        m.data = notice.data();
        m.length = static_cast<uint32_t>(notice.size());
        ASSERT_EQ(ans::QueuePacket(r.get(), ans::MakeDeferred(m), "send_message"), 1);
    }

    // The 60 bytes around the message are 30 of header, 8 of target, 2 of message length and 20 of
    // digest.
    const size_t size = 60 + notice.size();
    std::vector<uint8_t> received;
    int partials = 0;
    while (received.size() < kPackets * size) {
        ans::WriteOutput(r.get());
        if (!r->output_queue.empty()) {
            const ans::ans_packet_t* head = r->output_queue.front().get();
            // A cursor strictly between 0 and the buffer's size means that the last send stopped
            // inside this packet. The test needs at least one such stop, or it would pass without
            // having resumed anything.
            if (head->cursor > 0 && head->cursor < head->buffer.size()) ++partials;
        }
        pollfd pf{far.fd, POLLIN, 0};
        // The five seconds turn a writer that has stalled into a failure instead of a test that
        // hangs.
        ASSERT_GT(poll(&pf, 1, 5000), 0);
        uint8_t buf[16384];
        const ssize_t n = recv(far.fd, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        received.insert(received.end(), buf, buf + n);
    }
    EXPECT_GT(partials, 0);
    EXPECT_TRUE(r->output_queue.empty());
    // 40 packets use exactly 40 numbers, however many sends each one took. Numbering a packet
    // again on resuming would leave a higher count.
    EXPECT_EQ(r->send_sequence, static_cast<uint64_t>(kPackets));
    ASSERT_EQ(received.size(), kPackets * size);
    for (int i = 0; i < kPackets; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* packet = received.data() + i * size;
        EXPECT_EQ(ans::GetU16(packet + 2), size);
        EXPECT_EQ(ans::GetU64(packet + 22), static_cast<uint64_t>(i));
        EXPECT_EQ(ans::GetU64(packet + 30), static_cast<uint64_t>(i));
        // The byte just before the 20-byte digest is the last one of the message.
        EXPECT_EQ(packet[size - 21], static_cast<uint8_t>(i));
        // The digest must fit the bytes as they arrived. Had the header been rewritten after its
        // first part was sent, the received packet would no longer match.
        const auto digest = Sha1(kKey, packet, size - 20);
        EXPECT_TRUE(std::equal(digest.begin(), digest.end(), packet + size - 20));
    }
}

// Once stop_now is set, QueuePacket returns 0 and leaves the queue as it was. The fourth argument,
// set to true in the last call, lets a packet in all the same.
TEST_F(AnsFrame, QueueRefusesPacketsOnceStopping) {
    Record r = MakeRecord();
    ans::ans_message_t m;
    m.type = ans::Send_ping;
    r->stop_now = true;
    EXPECT_EQ(ans::QueuePacket(r.get(), ans::Pack(r.get(), m), "control"), 0);
    EXPECT_TRUE(r->output_queue.empty());
    EXPECT_EQ(ans::QueuePacket(r.get(), ans::Pack(r.get(), m), "control", true), 1);
}

}  // namespace
