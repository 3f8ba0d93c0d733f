// The packet codec and link framing, checked byte for byte against the wire format as
// the test's own OpenSSL code computes it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ts2_error.h"
#include "ts2_packet.h"
#include "ts2_test_util.h"
#include "vpl_error.h"

using namespace ts2test;
using namespace Ts2;

namespace {

const std::string kSignKey = "0123456789abcdefghij";  // 20 bytes
const std::string kEncKey = "ABCDEFGHIJKLMNOP";       // 16 bytes

// Gives the header fields recognisable values, so a field written at the wrong offset or in the
// wrong byte order shows up in the byte checks. The sequence number is a parameter because the
// packet IV depends on it.
template <class P>
void Addressed(P& p, uint64_t seq = 77) {
    p.srcDeviceId = 0x1122334455667788ull;
    p.srcInstanceId = 9;
    p.srcVtId = 0xA1A2A3A4;
    p.dstDeviceId = 0x8877665544332211ull;
    p.dstInstanceId = 10;
    p.dstVtId = 0xB1B2B3B4;
    p.seqNum = seq;
    p.ackNum = 88;
    p.window = 4096;
}

// Trims the buffer to the length Serialize returns. A failure is recorded without ending the test
// and yields an empty buffer, so check the size before indexing the result.
Bytes Serialized(const Packet& p, uint8_t sign, uint8_t enc) {
    Bytes buf(p.GetSerializeBufSize());
    const long n = p.Serialize(sign, enc, kSignKey, kEncKey, buf.data(), buf.size());
    EXPECT_GT(n, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// The packet IV as the wire format defines it: AES of destination tunnel id, source
// tunnel id and sequence number as they stand in the header.
Bytes PacketIv(const Bytes& wire) {
    // Destination tunnel id at 36, source tunnel id at 20, sequence number at 40: 4 + 4 + 8 bytes
    // fill exactly one 16-byte AES block, so no padding is involved.
    Bytes block;
    block.insert(block.end(), wire.begin() + 36, wire.begin() + 40);
    block.insert(block.end(), wire.begin() + 20, wire.begin() + 24);
    block.insert(block.end(), wire.begin() + 40, wire.begin() + 48);
    // CBC over a single block with a zero IV equals plain AES of that block, which is what the
    // wire format asks for.
    const uint8_t zero[16] = {};
    return AesCbc(true, kEncKey, zero, block.data(), 16);
}

// Sends `frame` (protocol field included) on one end of a pair and receives it with
// the link's modes on the other.
int RecvFrame(const Bytes& frame, uint8_t sign, uint8_t enc, std::unique_ptr<Packet>* out = nullptr) {
    SocketPair pair;
    EXPECT_TRUE(SendAll(pair.a, frame));
    // Ends the stream after the frame, so a receiver that wants more bytes than were sent sees a
    // close instead of waiting out its timeout.
    VPLSocket_Shutdown(pair.a, VPLSOCKET_SHUT_WR);
    uint16_t protocol = 0;
    int rc = RecvProtocol(pair.b, &protocol, 1000000);
    if (rc != 0) return rc;
    EXPECT_EQ(protocol, kProtocolTs);
    Packet* p = nullptr;
    rc = RecvTsPacket(pair.b, &p, 1000000, sign, enc, kSignKey, kEncKey);
    // The received packet belongs to the caller: it goes to `out` if given and is deleted
    // otherwise. After a refused frame the pointer may be null, which both branches accept.
    if (out != nullptr) out->reset(p);
    else delete p;
    return rc;
}

// Prepends the two-byte big-endian protocol field that RecvProtocol consumes before RecvTsPacket
// reads the header.
Bytes Framed(const Bytes& wire) {
    Bytes f{0x00, 0x01};
    f.insert(f.end(), wire.begin(), wire.end());
    return f;
}

TEST(Ts2Packet, FinWithFullProtectionIsHeaderAndSignature) {
    PacketFin fin;
    Addressed(fin);
    const Bytes w = Serialized(fin, 2, 1);
    // 68 header bytes plus a 10-byte signature; an empty body adds no padding block.
    ASSERT_EQ(w.size(), 78u);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[1], TS_PKT_FIN);
    // Bit 1 marks a signed header, bit 2 a signed body and bit 4 an encrypted one. Encryption was
    // requested, but with no body to encrypt bit 4 stays clear, giving 3 instead of 7.
    EXPECT_EQ(w[2], 3);
    EXPECT_EQ(w[3], 0);
    EXPECT_EQ(Be32(w, 4), 78u);
    EXPECT_EQ(Be64(w, 8), 0x1122334455667788ull);
    EXPECT_EQ(Be32(w, 16), 9u);
    EXPECT_EQ(Be32(w, 20), 0xA1A2A3A4u);
    EXPECT_EQ(Be64(w, 24), 0x8877665544332211ull);
    EXPECT_EQ(Be32(w, 32), 10u);
    EXPECT_EQ(Be32(w, 36), 0xB1B2B3B4u);
    EXPECT_EQ(Be64(w, 40), 77u);
    EXPECT_EQ(Be64(w, 48), 88u);
    EXPECT_EQ(Be32(w, 56), 4096u);
    EXPECT_EQ(Be32(w, 60), 0u);
    EXPECT_EQ(Be32(w, 64), 0u);
    // HMAC-SHA1 yields 20 bytes, of which only the first 10 travel on the wire.
    const Bytes mac = HmacSha1(kSignKey, w.data(), 68);
    EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 10, w.begin() + 68));
    EXPECT_EQ(RecvFrame(Framed(w), 2, 1), 0);
}

TEST(Ts2Packet, OneByteDataIsPaddedEncryptedAndSignedOverThePlainByte) {
    const uint8_t body[1] = {0x5A};
    PacketData d(body, 1, 0);
    Addressed(d);
    const Bytes w = Serialized(d, 2, 1);
    // The single byte is padded to one AES block: 68 + 16 + 10 = 94.
    ASSERT_EQ(w.size(), 94u);
    EXPECT_EQ(w[2], 7);
    EXPECT_EQ(Be32(w, 4), 94u);
    // The body size field holds the unpadded length, 1, while the total at offset 4 counts the
    // padded 16. The receiver needs both to find the signature and to cut off the pad.
    EXPECT_EQ(Be32(w, 60), 1u);
    const Bytes iv = PacketIv(w);
    const Bytes plain = AesCbc(false, kEncKey, iv.data(), w.data() + 68, 16);
    EXPECT_EQ(plain[0], 0x5A);
    // The MAC runs over the header and the one plain byte; neither the pad nor the ciphertext goes
    // into it.
    Bytes signedPart(w.begin(), w.begin() + 68);
    signedPart.push_back(0x5A);
    const Bytes mac = HmacSha1(kSignKey, signedPart.data(), signedPart.size());
    EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 10, w.begin() + 84));

    std::unique_ptr<Packet> got;
    ASSERT_EQ(RecvFrame(Framed(w), 2, 1, &got), 0);
    auto* data = dynamic_cast<PacketData*>(got.get());
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->dataSize, 1u);
    EXPECT_EQ(data->data[0], 0x5A);
    EXPECT_EQ(data->seqNum, 77u);
}

TEST(Ts2Packet, WholeBlockDataHasNoPad) {
    Bytes body(32);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
    PacketData d(body.data(), 32, 0);
    Addressed(d);
    const Bytes w = Serialized(d, 2, 1);
    // 68 + 32 + 10. A body that is already a multiple of 16 gets no extra block, unlike PKCS#7
    // padding, which would make this 126.
    ASSERT_EQ(w.size(), 110u);
    const Bytes iv = PacketIv(w);
    EXPECT_EQ(AesCbc(false, kEncKey, iv.data(), w.data() + 68, 32), body);
    std::unique_ptr<Packet> got;
    ASSERT_EQ(RecvFrame(Framed(w), 2, 1, &got), 0);
    auto* data = dynamic_cast<PacketData*>(got.get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(data->data, data->data + data->dataSize), body);
}

// A thread keeps its cipher and MAC set up between packets: packets under the keys of
// two links, alternating on one thread, must each match the wire format under their own.
TEST(Ts2Packet, AlternatingLinkKeysOnOneThreadEachMatchTheWireFormat) {
    const std::string signKeys[2] = {kSignKey, "jihgfedcba9876543210"};
    const std::string encKeys[2] = {kEncKey, "PONMLKJIHGFEDCBA"};
    Bytes body(48);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(3 * i + 1);
    for (int round = 0; round < 6; ++round) {
        // Gives the key order 0, 1, 0, 1, 0, 0: switches in both directions, then the same key
        // twice in a row in rounds 4 and 5.
        const int k = round % 3 == 2 ? 0 : round % 2;
        PacketData d(body.data(), 48, 0);
        Addressed(d, 100 + round);
        Bytes w(d.GetSerializeBufSize());
        const long n = d.Serialize(2, 1, signKeys[k], encKeys[k], w.data(), w.size());
        ASSERT_EQ(n, 68 + 48 + 10) << "round " << round;
        // The IV is worked out here because PacketIv is tied to kEncKey, while this one must use
        // the round's own key.
        Bytes block(w.begin() + 36, w.begin() + 40);
        block.insert(block.end(), w.begin() + 20, w.begin() + 24);
        block.insert(block.end(), w.begin() + 40, w.begin() + 48);
        const uint8_t zero[16] = {};
        const Bytes iv = AesCbc(true, encKeys[k], zero, block.data(), 16);
        EXPECT_EQ(AesCbc(false, encKeys[k], iv.data(), w.data() + 68, 48), body) << "round " << round;
        Bytes signedPart(w.begin(), w.begin() + 68);
        signedPart.insert(signedPart.end(), body.begin(), body.end());
        const Bytes mac = HmacSha1(signKeys[k], signedPart.data(), signedPart.size());
        EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 10, w.begin() + 116)) << "round " << round;
    }
}

TEST(Ts2Packet, SynWithHeaderSigningCarriesThePlainName) {
    PacketSyn syn;
    Addressed(syn);
    syn.serviceName = "photos";
    const Bytes w = Serialized(syn, 1, 1);
    ASSERT_EQ(w.size(), 68u + 6 + 10);
    // Signing mode 1 covers the header only, and the body then stays plain although encryption was
    // requested: the encryption bit is clear and the name is not padded.
    EXPECT_EQ(w[2], 1);
    EXPECT_EQ(std::string(w.begin() + 68, w.begin() + 74), "photos");
    const Bytes mac = HmacSha1(kSignKey, w.data(), 68);
    EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 10, w.begin() + 74));
    std::unique_ptr<Packet> got;
    ASSERT_EQ(RecvFrame(Framed(w), 1, 0, &got), 0);
    auto* s = dynamic_cast<PacketSyn*>(got.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->serviceName, "photos");
}

TEST(Ts2Packet, UnprotectedPacketsOnAnUnprotectedLink) {
    const uint8_t body[5] = {1, 2, 3, 4, 5};
    PacketData d(body, 5, 0);
    Addressed(d);
    const Bytes w = Serialized(d, 0, 0);
    // 68 + 5: without encryption there is no padding, and without signing no trailing signature.
    ASSERT_EQ(w.size(), 73u);
    EXPECT_EQ(w[2], 0);
    EXPECT_EQ(Bytes(w.begin() + 68, w.end()), Bytes(body, body + 5));
    EXPECT_EQ(RecvFrame(Framed(w), 0, 0), 0);
    // A link that signs refuses it.
    EXPECT_EQ(RecvFrame(Framed(w), 1, 0), TS_ERR_BAD_SIGNATURE);
}

TEST(Ts2Packet, SequenceNumberChangesTheCiphertext) {
    const Bytes body(20, 0x42);
    PacketData a(body.data(), 20, 0), b(body.data(), 20, 0);
    Addressed(a, 1);
    Addressed(b, 2);
    const Bytes wa = Serialized(a, 2, 1), wb = Serialized(b, 2, 1);
    // The 20-byte bodies are padded to 32, so the ciphertext spans 68 to 100. Key and body are
    // equal; only the sequence number, and through it the IV, differs.
    EXPECT_NE(Bytes(wa.begin() + 68, wa.begin() + 100), Bytes(wb.begin() + 68, wb.begin() + 100));
}

TEST(Ts2Packet, EveryFlippedBitIsRefused) {
    const Bytes body(20, 0x42);
    PacketData d(body.data(), 20, 0);
    Addressed(d);
    const Bytes w = Serialized(d, 2, 1);
    // Runs over all 110 bytes: header, two cipher blocks and signature. A flip in the pad's part
    // of the last cipher block is caught too, since it garbles the whole decrypted block,
    // including the 4 body bytes in it.
    for (size_t bit = 0; bit < w.size() * 8; ++bit) {
        Bytes f = w;
        f[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(RecvFrame(Framed(f), 2, 1), TS_ERR_BAD_SIGNATURE) << "bit " << bit;
    }
}

TEST(Ts2Packet, ProtectionTheLinkDemandsMustBePresent) {
    const Bytes body(8, 7);
    PacketData d(body.data(), 8, 0);
    Addressed(d);
    // Header-signed only, on a link that signs bodies too.
    EXPECT_EQ(RecvFrame(Framed(Serialized(d, 1, 1)), 2, 1), TS_ERR_BAD_SIGNATURE);
    // Signed but not encrypted, on a link that encrypts.
    EXPECT_EQ(RecvFrame(Framed(Serialized(d, 2, 0)), 2, 1), TS_ERR_BAD_SIGNATURE);
    // A body that cannot be decrypted (no usable key on this side) is refused.
    SocketPair pair;
    ASSERT_TRUE(SendAll(pair.a, Framed(Serialized(d, 2, 1))));
    uint16_t protocol = 0;
    ASSERT_EQ(RecvProtocol(pair.b, &protocol, 1000000), 0);
    Packet* p = nullptr;
    EXPECT_EQ(RecvTsPacket(pair.b, &p, 1000000, 2, 1, kSignKey, "short"), TS_ERR_BAD_SIGNATURE);
    // A refused packet leaves the output pointer null, so the caller has nothing to free.
    EXPECT_EQ(p, nullptr);
}

TEST(Ts2Packet, ShortBufferGetsNothing) {
    const Bytes body(3, 9);
    PacketData d(body.data(), 3, 0);
    Addressed(d);
    // One byte less than the 94 needed, filled with a marker so that a partial write would show.
    Bytes buf(68 + 16 + 10 - 1, 0xEE);
    // A buffer that is too small returns the needed size negated, so the null, zero-length call
    // below works as a size query.
    EXPECT_EQ(d.Serialize(2, 1, kSignKey, kEncKey, buf.data(), buf.size()), -94);
    EXPECT_EQ(buf, Bytes(buf.size(), 0xEE));
    EXPECT_EQ(d.Serialize(2, 1, kSignKey, kEncKey, nullptr, 0), -94);
}

TEST(Ts2Packet, FailedEncryptionSendsNothing) {
    const Bytes body(16, 1);
    PacketData d(body.data(), 16, 0);
    Addressed(d);
    SocketPair pair;
    // The switch stays on until cleared, so it must be reset before the later Serialize call and
    // other tests. An ASSERT between the two calls could return early and leave it on.
    SetEncryptFailureForTest(true);
    EXPECT_EQ(SendTsPacket(pair.a, d, 1000000, 2, 1, kSignKey, kEncKey), TS_ERR_FAILED);
    SetEncryptFailureForTest(false);
    VPLSocket_Shutdown(pair.a, VPLSOCKET_SHUT_WR);
    // The sending end is closed and not even one byte arrives, so the protocol field was not sent
    // ahead of the failed packet either.
    EXPECT_FALSE(RecvExactly(pair.b, 1, std::chrono::milliseconds(500)));
    // A key too short for AES fails the same way.
    EXPECT_EQ(d.Serialize(2, 1, kSignKey, "short", Bytes(200).data(), 200), TS_ERR_FAILED);
}

// Headers whose lengths do not match their flags, or exceed the caps, are refused before
// any payload is read or allocated.
TEST(Ts2Packet, FrameLengthsAreCheckedBeforeAllocation) {
    PacketFin fin;
    Addressed(fin);
    const Bytes base = Serialized(fin, 2, 1);
    struct Case {
        const char* what;
        uint8_t type;
        uint8_t flags;
        uint32_t bodySize;
        // The over-cap rows carry a total that agrees with their body size and flags, so only the
        // cap can refuse them. The mismatch rows do the reverse: with flags 7 a 20-byte body pads
        // to 32 and needs 110, but the row says 98; with flags 3 it needs 98 and the row says 99.
        uint32_t total;
    } cases[] = {
        {"huge data body", TS_PKT_DATA, 7, 0x7FFFFFF0u, 0x7FFFFFF0u + 68 + 10},
        {"data body over the cap", TS_PKT_DATA, 3, kMaxDataBodySize + 1, kMaxDataBodySize + 1 + 78},
        {"service name over the limit", TS_PKT_SYN, 3, kMaxServiceNameSize + 1, kMaxServiceNameSize + 1 + 78},
        {"body on a FIN", TS_PKT_FIN, 3, 4, 82},
        {"total shorter than flags demand", TS_PKT_DATA, 7, 20, 68 + 20 + 10},
        {"total longer than flags demand", TS_PKT_DATA, 3, 20, 68 + 20 + 10 + 1},
        {"total below the header", TS_PKT_FIN, 0, 0, 10},
    };
    for (const auto& c : cases) {
        Bytes h(base.begin(), base.begin() + 68);
        h[1] = c.type;
        h[2] = c.flags;
        PutBe32(h, 60, c.bodySize);
        PutBe32(h, 4, c.total);
        HeaderOnWire hw;
        std::memcpy(hw.bytes, h.data(), 68);
        EXPECT_EQ(CheckHeader(hw), TS_ERR_BAD_SIGNATURE) << c.what;
        // Only the header is sent before the close. A receiver that went on to read the payload
        // would hit the end of the stream, so a signature error shows that the header alone was
        // enough to refuse it.
        EXPECT_EQ(RecvFrame(Framed(h), 2, 1), TS_ERR_BAD_SIGNATURE) << c.what;
    }
}

TEST(Ts2Packet, UnknownTypeIsNotBuilt) {
    HeaderOnWire hw{};
    hw.bytes[1] = 9;
    // An unknown type byte yields null instead of a generic packet, so callers must check the
    // result.
    EXPECT_EQ(Deserialize(hw, nullptr, 0), nullptr);
}

TEST(Ts2Packet, LcpLengthsAndShortReceives) {
    {
        SocketPair pair;
        // Protocol field, code 7, id 0, then a big-endian length of 4. The length counts the
        // 4-byte LCP header itself, so 4 means an empty payload.
        ASSERT_TRUE(SendAll(pair.a, {0xC0, 0x01, 7, 0, 0, 4}));
        uint16_t protocol = 0;
        ASSERT_EQ(RecvProtocol(pair.b, &protocol, 1000000), 0);
        EXPECT_EQ(protocol, kProtocolLcp);
        // The starting values differ from the expected ones, so the call must really write the id
        // and clear the old payload.
        uint8_t code = 0, id = 1;
        std::string payload = "old";
        EXPECT_EQ(RecvLcpPacket(pair.b, &code, &id, payload, 1000000), 0);
        EXPECT_EQ(code, 7);
        EXPECT_EQ(id, 0);
        EXPECT_TRUE(payload.empty());
    }
    {
        SocketPair pair;
        // No protocol field here, since RecvLcpPacket is called directly. A length of 3 is smaller
        // than the LCP header it has to include.
        ASSERT_TRUE(SendAll(pair.a, {1, 0, 0, 3}));
        uint8_t code = 0, id = 0;
        std::string payload;
        EXPECT_EQ(RecvLcpPacket(pair.b, &code, &id, payload, 1000000), TS_ERR_INVALID);
    }
    {
        SocketPair pair;
        ASSERT_EQ(SendLcpEchoRequest(pair.a, 0, "ping", 1000000), 0);
        const auto l = RecvLcp(pair.b);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->code, LCP_ECHO_REQUEST);
        EXPECT_EQ(l->payload, ToBytes("ping"));
    }
    {
        // The peer closes in the middle of a header.
        SocketPair pair;
        ASSERT_TRUE(SendAll(pair.a, Bytes(30, 0)));
        VPLSocket_Shutdown(pair.a, VPLSOCKET_SHUT_WR);
        Packet* p = nullptr;
        EXPECT_EQ(RecvTsPacket(pair.b, &p, 1000000, 0, 0, "", ""), TS_ERR_SOCKET);
        EXPECT_EQ(p, nullptr);
    }
    {
        SocketPair pair;
        uint16_t protocol = 0;
        // The peer stays open but silent, which must be reported as a timeout, distinct from the
        // socket error for a closed peer above.
        EXPECT_EQ(RecvProtocol(pair.b, &protocol, 20000), TS_ERR_TIMEOUT);
    }
}

}  // namespace
