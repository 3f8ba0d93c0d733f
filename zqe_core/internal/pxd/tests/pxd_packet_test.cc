// Relay packets: the packer against hand-made bytes, the unpacker's checks and
// decodings, the digest check and field decryption.
#include <gtest/gtest.h>

#include "pxd_packet.h"
#include "pxd_test_util.h"
#include "pxd_util.h"
#include "vpl_error.h"

using namespace pxdtest;

namespace {

// The text is 27 bytes long, so only its first 20 bytes take part in digests and encryption, as
// SecretOf in the test utilities cuts there.
const Bytes kPxdPacketKey = ToBytes("relay session key for tests");

// The tunables are globals shared by the whole test program, and one test here changes
// pxd_max_packet_size. Resetting on both sides keeps that change from reaching later tests, and
// keeps values left by earlier ones out.
class PxdPacket : public ::testing::Test {
protected:
    void SetUp() override { pxd_reset_tunables(); }
    void TearDown() override { pxd_reset_tunables(); }
};

// Fills only the data member, so the unpacker has to take everything from the bytes themselves.
// The default tag of 0 matches the tag in the packets of those tests that pass none. A null
// sequence means there is no counter to compare or move.
pxd_unpacked_ptr Unpack(const Bytes& bytes, uint64_t tag = 0, uint64_t* sequence = nullptr) {
    pxd_packet_t p;
    p.data = bytes;
    return pxd_unpack(p, sequence, tag);
}

// Compares the packer with bytes built separately by Wire and Packet, so a change of field order
// or width shows up even if packer and unpacker changed together. Signing is checked as a second
// step, since pxd_pack alone leaves the digest zero.
TEST_F(PxdPacket, PackedLoginMatchesTheWireLayout) {
    pxd_unpacked_t r;
    r.type = pxd::Send_ccd_login;
    r.tag = 0x0102030405060708ull;
    r.op_id = 0;
    r.connection_id = 77;
    r.challenge = Bytes(16, 0xc1);
    r.blob = ToBytes("opaque blob");
    pxd_status_t status;
    // The 9 is the caller's own value. It must come back in user_value and must not show up in the
    // bytes, which the full comparison below would reveal.
    pxd_packet_ptr p = pxd_pack(r, 9, &status);
    ASSERT_TRUE(p) << status.message;
    // The payload is 2 + 8 + (2 + 16) + (2 + 11) = 41 bytes, which makes 71 with the 30 byte
    // header.
    const Bytes payload = Wire().U16(1).U64(77).Field(Bytes(16, 0xc1)).Field(ToBytes("opaque blob")).bytes();
    Bytes expected = Packet(pxd::Send_ccd_login, r.tag, 0, 0, payload, false);
    // A signed type is packed with 20 zero bytes for its digest, and its length says so.
    const uint16_t length = static_cast<uint16_t>(expected.size() + 20);
    // Packet was told not to sign, so it wrote a length of 71. The real packet has 91 bytes, so
    // both the length (00 5b) and its complement in front (ff a4) must be replaced.
    expected[0] = static_cast<uint8_t>(~length >> 8);
    expected[1] = static_cast<uint8_t>(~length);
    expected[2] = static_cast<uint8_t>(length >> 8);
    expected[3] = static_cast<uint8_t>(length);
    expected.resize(length, 0);
    EXPECT_EQ(p->data, expected);
    EXPECT_EQ(p->type, pxd::Send_ccd_login);
    EXPECT_EQ(p->user_value, 9u);
    EXPECT_EQ(p->remaining, expected.size());

    // Signing fills the digest over the secret and the rest of the packet.
    const auto mac = pxd_new_mac(kPxdPacketKey.data(), kPxdPacketKey.size());
    pxd_sign(mac.get(), p->data);
    EXPECT_EQ(Bytes(p->data.end() - 20, p->data.end()),
              Sha1(SecretOf(kPxdPacketKey), p->data.data(), p->data.size() - 20));
}

// Pins the size of each layout as fixed part plus variable part plus 20 for the digest of signed
// types. A field added to a layout breaks these sums even when a round trip would still succeed.
TEST_F(PxdPacket, PackedSizesFollowTheLayouts) {
    pxd_unpacked_t response;
    response.type = pxd::Send_ccd_response;
    response.result = PXD_RESULT_SUCCESSFUL;
    auto p = pxd_pack(response, 0, nullptr);
    ASSERT_TRUE(p);
    // 41 is the header of 30, the version of 2, the result of 8 and a one byte address flag.
    EXPECT_EQ(p->data.size(), 41u + 20u);
    response.has_address = true;
    response.external_address = {10, 0, 0, 1};
    response.external_port = 4242;
    p = pxd_pack(response, 0, nullptr);
    ASSERT_TRUE(p);
    // With an address the packet grows by 10: a two byte length, four address bytes and a four
    // byte port.
    EXPECT_EQ(p->data.size(), 51u + 20u);

    pxd_unpacked_t declare;
    declare.type = pxd::Declare_server;
    declare.version = 7;
    declare.name = "n";
    declare.instance_id = "12";
    declare.extra = "xyz";
    declare.server_name = "relay";
    declare.addresses = {{{1, 2, 3, 4}, 1, 0}, {{5, 6, 7, 8}, 2, 1}};
    p = pxd_pack(declare, 0, nullptr);
    ASSERT_TRUE(p);
    // 58 covers the header, version, user and device ids, the address count and the length
    // prefixes of the four texts. The texts add 11 bytes, and each address adds 11 as well: 2 + 4
    // for the address, 4 for the port and 1 for the last byte.
    EXPECT_EQ(p->data.size(), 58u + (1 + 2 + 3 + 5) + 22u + 20u);

    // Rejections consist of the header alone and carry no digest, while the response adds a
    // version and an eight byte result, 30 + 2 + 8 = 40, before its digest.
    for (auto [type, size] : {std::pair{pxd::Reject_ccd_credentials, 30u}, {pxd::Reject_pxd_credentials, 30u},
                              {pxd::Send_pxd_response, 40u + 20u}}) {
        pxd_unpacked_t r;
        r.type = type;
        p = pxd_pack(r, 0, nullptr);
        ASSERT_TRUE(p) << type;
        EXPECT_EQ(p->data.size(), size) << type;
    }
    pxd_unpacked_t config;
    config.type = pxd::Set_pxd_configuration;
    config.config_count = 11;
    p = pxd_pack(config, 0, nullptr);
    ASSERT_TRUE(p);
    // 78 is 30 + 2 + 2 for header, version and count, plus 11 values of four bytes.
    EXPECT_EQ(p->data.size(), 78u + 20u);
}

TEST_F(PxdPacket, PackRefusesUnknownTypesAndOversizedPackets) {
    pxd_unpacked_t r;
    r.type = 207;
    pxd_status_t status;
    EXPECT_FALSE(pxd_pack(r, 0, &status));
    EXPECT_EQ(status.error, VPL_ERR_INVALID);
    EXPECT_STREQ(status.message, "The packet type is invalid");

    r.type = pxd::Send_ccd_login;
    // The blob alone reaches the maximum of 200, so the header and the other fields must push the
    // packet over it.
    r.blob.assign(200, 1);
    pxd_max_packet_size = 200;
    EXPECT_FALSE(pxd_pack(r, 0, &status));
    EXPECT_EQ(status.error, VPL_ERR_INVALID);
    EXPECT_STREQ(status.message, "The packet is too large.");

    // A maximum above the width of the length field still cannot make a longer packet.
    pxd_max_packet_size = 1 << 20;
    // 70000 bytes lie below the raised maximum of 1048576 but above 65535, the largest value a 16
    // bit length can hold. Without a limit of its own for the field, the length would wrap.
    r.blob.assign(70000, 1);
    EXPECT_FALSE(pxd_pack(r, 0, &status));
    EXPECT_STREQ(status.message, "The packet is too large.");
}

// Takes a record through pxd_pack and pxd_unpack. pxd_sign is not called in between, so unpacking
// does not vouch for the digest; that is the job of pxd_check_mac.
TEST_F(PxdPacket, PackedPacketsUnpackToTheSameRecord) {
    pxd_unpacked_t r;
    r.type = pxd::Start_connection_attempt;
    r.tag = 5;
    r.op_id = 6;
    r.sequence = 3;
    r.name = "";
    r.user_id = 0x1234;
    r.device_id = 0x5678;
    r.instance_id = "42";
    r.server_name = "relay.example";
    r.request_id = 99;
    r.addresses = {{{192, 168, 1, 2}, 5000, 0}};
    auto p = pxd_pack(r, 0, nullptr);
    ASSERT_TRUE(p);
    // The counter holds the sequence expected next. It equals the 3 in the packet, so the packet
    // is accepted and the counter moves to 4.
    uint64_t sequence = 3;
    auto u = pxd_unpack(*p, &sequence, 5);
    ASSERT_TRUE(u);
    EXPECT_EQ(sequence, 4u);
    EXPECT_EQ(u->type, pxd::Start_connection_attempt);
    EXPECT_EQ(u->version, 1);
    EXPECT_EQ(u->op_id, 6u);
    EXPECT_EQ(u->user_id, 0x1234u);
    EXPECT_EQ(u->device_id, 0x5678u);
    EXPECT_EQ(u->instance_id, "42");
    EXPECT_EQ(u->server_name, "relay.example");
    EXPECT_EQ(u->request_id, 99u);
    ASSERT_EQ(u->addresses.size(), 1u);
    EXPECT_EQ(u->addresses[0].ip_address, (Bytes{192, 168, 1, 2}));
    EXPECT_EQ(u->addresses[0].port, 5000u);
}

// The payload is written by hand, so the decoding of a challenge is tested without relying on the
// packer.
TEST_F(PxdPacket, ChallengeFromTheWireDecodes) {
    const Bytes payload = Wire()
                              .U16(1)
                              .U64(31)
                              .Field(Bytes(16, 7))
                              .Field(std::string("relay-3"))
                              .U64(1700000000123ull)
                              .Field(Bytes{203, 0, 113, 9})
                              .U32(40001)
                              .bytes();
    auto u = Unpack(Packet(pxd::Send_pxd_challenge, 0, 0, 0, payload, false));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->connection_id, 31u);
    EXPECT_EQ(u->challenge, Bytes(16, 7));
    EXPECT_EQ(u->server_name, "relay-3");
    EXPECT_EQ(u->server_time, 1700000000123ull);
    EXPECT_EQ(u->external_address, (Bytes{203, 0, 113, 9}));
    EXPECT_EQ(u->external_port, 40001u);
}

TEST_F(PxdPacket, BarePacketsDependOnTheirType) {
    // A rejection is 30 bytes, unsigned; a response without its result is corrupt.
    auto u = Unpack(Packet(pxd::Reject_ccd_credentials, 0, 4, 0, {}, false));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, pxd::Reject_ccd_credentials);
    EXPECT_EQ(u->op_id, 4u);
    // This type needs a version and a result after the header, so a packet of 30 bytes is refused
    // although its header is well formed.
    EXPECT_FALSE(Unpack(Packet(pxd::Send_pxd_response, 0, 0, 0, {}, false)));
    // Signed, but with no room for the payload before the digest.
    EXPECT_FALSE(Unpack(Packet(pxd::Send_pxd_response, 0, 0, 0, Wire().U16(1).bytes(), true, kPxdPacketKey)));
    // With 30 + 10 + 20 = 60 bytes this is the shortest response that unpacks. The one above has
    // 52, and its result could only be read out of the digest.
    EXPECT_TRUE(Unpack(Packet(pxd::Send_pxd_response, 0, 0, 0, Wire().U16(1).U64(5).bytes(), true, kPxdPacketKey)));
}

// A type the unpacker does not know is no error: the header fields survive, here op_id 8, and the
// 13 payload bytes are ignored. Code that needs the original type must read it before unpacking.
TEST_F(PxdPacket, UnknownTypesComeBackAsPingsWithoutPayload) {
    for (uint16_t type : {207, 100, 300}) {
        auto u = Unpack(Packet(type, 0, 8, 0, Bytes(13, 0xee), true, kPxdPacketKey));
        ASSERT_TRUE(u) << type;
        EXPECT_EQ(u->type, pxd::Send_ping) << type;
        EXPECT_EQ(u->op_id, 8u);
        EXPECT_TRUE(u->name.empty());
    }
}

// Fixes the order of the two checks: the sequence is compared and advanced first, the tag
// afterwards. A packet with a wrong tag therefore still uses up its sequence number.
TEST_F(PxdPacket, SequenceAndTagChecks) {
    const Bytes p = Packet(pxd::Send_pxd_response, 7, 1, 4, Wire().U16(1).U64(5).bytes(), true, kPxdPacketKey);
    uint64_t expected = 3;
    EXPECT_FALSE(Unpack(p, 7, &expected));
    EXPECT_EQ(expected, 3u) << "a refused sequence leaves the counter";
    expected = 4;
    EXPECT_FALSE(Unpack(p, 8, &expected)) << "the tag differs";
    EXPECT_EQ(expected, 5u) << "the sequence had already moved on";
    expected = 5;
    // The counter stands at 5 now, so a packet with sequence 5 is needed; the one with 4 would be
    // refused.
    const Bytes next = Packet(pxd::Send_pxd_response, 7, 1, 5, Wire().U16(1).U64(5).bytes(), true, kPxdPacketKey);
    auto u = Unpack(next, 7, &expected);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->result, 5u);
    EXPECT_EQ(u->tag, 7u);
    EXPECT_EQ(expected, 6u);
}

// Each case breaks one rule of a valid 30 byte packet: it is one byte short of a header, its first
// two bytes no longer complement the length, or it holds 31 bytes while the length says 30.
TEST_F(PxdPacket, FrameChecksRefuseBrokenHeaders) {
    Bytes good = Packet(pxd::Reject_ccd_credentials, 0, 0, 0, {}, false);
    EXPECT_FALSE(Unpack(Bytes(good.begin(), good.begin() + 29)));
    Bytes badCheck = good;
    badCheck[0] ^= 1;
    EXPECT_FALSE(Unpack(badCheck));
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(Unpack(longer)) << "the length field must match the bytes held";
}

TEST_F(PxdPacket, ConfigurationCounts) {
    // Value number i is i * 10, so a slot shows which value landed in it: slot 10 must hold the
    // eleventh value, 110.
    auto config = [](uint16_t count) {
        Wire w;
        w.U16(1).U16(count);
        for (uint32_t i = 1; i <= count; ++i) w.U32(i * 10);
        return Packet(pxd::Set_pxd_configuration, 0, 0, 0, w.bytes(), true, kPxdPacketKey);
    };
    auto u = Unpack(config(13));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->config[10], 110u);
    // There are 12 slots for 13 values. The twelfth value, 120, goes into slot 11 and is then
    // overwritten by the thirteenth, 130.
    EXPECT_EQ(u->config[11], 130u) << "later values go to the last slot, the last one stays";
    u = Unpack(config(10));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->config[9], 100u);
    EXPECT_EQ(u->config[10], 0u);
    EXPECT_FALSE(Unpack(config(9))) << "too few values";

    // A count that promises more values than the packet holds.
    Wire w;
    w.U16(1).U16(12);
    // Twelve values need 48 bytes but only 44 are there, so the last one would have to come from
    // the digest that follows.
    for (int i = 0; i < 11; ++i) w.U32(1);
    EXPECT_FALSE(Unpack(Packet(pxd::Set_pxd_configuration, 0, 0, 0, w.bytes(), true, kPxdPacketKey)));
}

TEST_F(PxdPacket, FieldsRunningPastTheirPacketAreRefused) {
    // A text whose length runs into the digest, and an address list one entry short.
    const Bytes longText = Wire().U16(1).Field(std::string("ab")).U64(1).U64(2).U16(40).Raw(std::string("x")).bytes();
    EXPECT_FALSE(Unpack(Packet(pxd::Query_server_declaration, 0, 0, 0, longText, true, kPxdPacketKey)));
    const Bytes shortList = Wire()
                                .U16(1)
                                .Field(std::string(""))
                                .U64(1)
                                .U64(2)
                                .Field(std::string("3"))
                                .Field(std::string(""))
                                .Field(std::string("s"))
                                .U16(2)
                                .Field(Bytes{1, 2, 3, 4})
                                .U32(1)
                                .U8(0)
                                .bytes();
    EXPECT_FALSE(Unpack(Packet(pxd::Send_server_declaration, 0, 0, 0, shortList, true, kPxdPacketKey)));
    // A response whose address flag says more than the packet holds.
    const Bytes flagged = Wire().U16(1).U64(5).U8(1).bytes();
    EXPECT_FALSE(Unpack(Packet(pxd::Send_ccd_response, 0, 0, 0, flagged, true, kPxdPacketKey)));
}

TEST_F(PxdPacket, DigestCheck) {
    const auto mac = pxd_new_mac(kPxdPacketKey.data(), kPxdPacketKey.size());
    const Bytes signedPacket =
        Packet(pxd::Send_pxd_response, 1, 2, 3, Wire().U16(1).U64(5).bytes(), true, kPxdPacketKey);
    EXPECT_EQ(pxd_check_mac(mac.get(), signedPacket.data(), signedPacket.size()), 1);
    Bytes flipped = signedPacket;
    // Byte 35 lies inside the result, which fills bytes 32 to 39. The header stays valid, so only
    // the digest can reveal the change.
    flipped[35] ^= 0x80;
    EXPECT_EQ(pxd_check_mac(mac.get(), flipped.data(), flipped.size()), 0);
    const Bytes other = Packet(pxd::Send_pxd_response, 1, 2, 3, Wire().U16(1).U64(5).bytes(), true, ToBytes("other"));
    EXPECT_EQ(pxd_check_mac(mac.get(), other.data(), other.size()), 0);
    // Unsigned types pass as they are; a signed type needs room for a digest.
    const Bytes reject = Packet(pxd::Reject_ccd_credentials, 0, 0, 0, {}, false);
    EXPECT_EQ(pxd_check_mac(mac.get(), reject.data(), reject.size()), 1);
    const Bytes bare = Packet(pxd::Send_ccd_response, 0, 0, 0, {}, false);
    EXPECT_EQ(pxd_check_mac(mac.get(), bare.data(), bare.size()), 0);
    EXPECT_EQ(pxd_check_mac(nullptr, signedPacket.data(), signedPacket.size()), 0);
    // A rejection passes without a digest only while its header is valid. With a broken complement
    // its type reads as -1, and the check fails.
    Bytes badCheck = reject;
    badCheck[1] ^= 1;
    EXPECT_EQ(pxd_check_mac(mac.get(), badCheck.data(), badCheck.size()), 0);
    EXPECT_EQ(pxd_get_type(badCheck.data(), badCheck.size()), -1);
    // The type occupies bytes 4 and 5, so five bytes do not hold it yet.
    EXPECT_EQ(pxd_get_type(reject.data(), 5), -1);
    EXPECT_EQ(pxd_get_type(reject.data(), reject.size()), pxd::Reject_ccd_credentials);
}

// Short keys are filled with zeros and long ones are cut, and the AES key is the first 16 bytes of
// the same 20 byte secret. Digests and encryption thus share one key.
TEST_F(PxdPacket, KeysAreCutOrPaddedToTwentyBytes) {
    const Bytes shortKey = ToBytes("short");
    const auto mac = pxd_new_mac(shortKey.data(), shortKey.size());
    EXPECT_EQ(Bytes(mac->secret.begin(), mac->secret.end()), SecretOf(shortKey));
    const Bytes secret = SecretOf(shortKey);
    EXPECT_EQ(Bytes(mac->aes_key.begin(), mac->aes_key.end()), Bytes(secret.begin(), secret.begin() + 16));
    const Bytes longKey(40, 0x33);
    const auto longMac = pxd_new_mac(longKey.data(), longKey.size());
    EXPECT_EQ(Bytes(longMac->secret.begin(), longMac->secret.end()), Bytes(20, 0x33));
}

TEST_F(PxdPacket, DecryptionChecksTheFieldAndTheInnerLength) {
    const auto mac = pxd_new_mac(kPxdPacketKey.data(), kPxdPacketKey.size());
    Bytes out;
    const Bytes fourteen = EncryptField(kPxdPacketKey, Bytes(14, 9));
    // The two byte inner length and 14 bytes of text fill one block of 16, and the IV in front
    // adds 16 more. One more byte of text needs a second block, hence 48 below.
    EXPECT_EQ(fourteen.size(), 32u);
    ASSERT_EQ(pxd_decrypt(mac.get(), fourteen.data(), fourteen.size(), &out), 1);
    EXPECT_EQ(out, Bytes(14, 9));
    EXPECT_EQ(EncryptField(kPxdPacketKey, Bytes(15, 9)).size(), 48u);

    // 16 bytes are just the IV with no block after it, and 24 end in the middle of a block. Both
    // must be refused.
    EXPECT_EQ(pxd_decrypt(mac.get(), fourteen.data(), 16, &out), 0);
    EXPECT_EQ(pxd_decrypt(mac.get(), fourteen.data(), 24, &out), 0);

    // Inner lengths of 0 and of more than the plaintext holds (L - 18 = 14 here).
    for (auto [inner, accepted] : {std::pair{0, false}, {15, false}, {14, true}, {1, true}}) {
        const Bytes field =
            EncryptRaw(kPxdPacketKey, Wire().U16(static_cast<uint16_t>(inner)).Raw(Bytes(14, 1)).bytes());
        EXPECT_EQ(pxd_decrypt(mac.get(), field.data(), field.size(), &out), accepted ? 1 : 0) << inner;
        if (accepted) {
            EXPECT_EQ(out, Bytes(inner, 1));
        }
    }
}

// The expected texts are exact, and numbers without a name must give "unknown" rather than a null
// pointer. Results 0 and 5 have different texts and must not be merged.
TEST_F(PxdPacket, Names) {
    EXPECT_STREQ(pxd_type_name(pxd::Send_ccd_login), "Send_ccd_login");
    EXPECT_STREQ(pxd_type_name(pxd::Set_pxd_configuration), "Set_pxd_configuration");
    EXPECT_STREQ(pxd_type_name(6), "Send_unicast");
    EXPECT_STREQ(pxd_type_name(207), "unknown");
    EXPECT_STREQ(pxd_result_name(0), "succeeded");
    EXPECT_STREQ(pxd_result_name(5), "successful");
    EXPECT_STREQ(pxd_result_name(13), "operation rejected");
    EXPECT_STREQ(pxd_result_name(15), "credentials rejected");
    EXPECT_STREQ(pxd_result_name(16), "quota exceeded");
    EXPECT_STREQ(pxd_result_name(17), "unknown");
}

}  // namespace
