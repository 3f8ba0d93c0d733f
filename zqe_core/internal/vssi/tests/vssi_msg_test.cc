// Storage-service messages: lengths, padding, signatures, the key texts and the body cap,
// checked against the fake's own reading of the layout.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_vss_device_wire.h"
#include "vssi.h"
#include "vssi_internal.h"

namespace {

// Both ids begin with zero hex digits: unpadded, the device would print as one digit and the
// handle as fifteen, so the key texts agree only if both sides pad alike.
constexpr uint64_t kDevice = 1;
constexpr uint64_t kHandle = 0x0102030405060708ull;
const std::array<uint8_t, 20> kSecret = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

class VssiMsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VSSI_Init(kDevice, nullptr), 0);
        session_ = VSSI_RegisterSession(kHandle, kSecret.data());
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override { VSSI_Cleanup(); }
    VSSI_Session* session_ = nullptr;
};

TEST_F(VssiMsgTest, KeysMatchTheDerivationTextWithSixteenHexDigits) {
    const fake::VssKeys keys = fake::VssDeriveKeys(kSecret, kDevice, kHandle);
    EXPECT_EQ(memcmp(keys.sign.data(), session_->signingKey, 20), 0);
    EXPECT_EQ(memcmp(keys.enc.data(), session_->encryptionKey, 16), 0);
}

TEST_F(VssiMsgTest, EncryptionPadsTheBodyAndThePeerOpensIt) {
    // Five bytes grow to the next multiple of 16 when the third triple member is 1, giving a
    // 64-byte message; with 0 they stay five and the message is 53 bytes.
    struct Case {
        VSSI_Triple triple;
        size_t wireBody;
    } cases[] = {{{2, 1, 1}, 16}, {{2, 1, 0}, 5}, {{0, 0, 0}, 5}, {{1, 1, 1}, 16}};
    const fake::VssKeys keys = fake::VssDeriveKeys(kSecret, kDevice, kHandle);
    for (const Case& c : cases) {
        auto m = VSSI_ComposeMessage(session_, c.triple, VSSI_PrepareMessage(0x7D, 7, "hello", 5));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->length, 48 + c.wireBody);
        // The length field at offset 24 holds the padded size, because the peer needs it to know
        // how many body bytes to read.
        EXPECT_EQ(VSSI_Get32(m->header() + 24), c.wireBody);
        std::array<uint8_t, 48> header;
        memcpy(header.data(), m->header(), 48);
        std::vector<uint8_t> body(m->body(), m->body() + c.wireBody);
        fake::VssMessage out;
        ASSERT_TRUE(fake::VssOpen(keys, {c.triple.signMode, c.triple.signType, c.triple.encType}, header, body, out));
        // The opened body can still carry its padding, so just the first five bytes are compared.
        EXPECT_EQ(std::string(out.body.begin(), out.body.begin() + 5), "hello");
        EXPECT_EQ(out.xid, 7u);
        EXPECT_EQ(out.handle, kHandle);
        EXPECT_EQ(out.deviceId, kDevice);
    }
}

TEST_F(VssiMsgTest, EmptyBodyHasZeroBodySignatureAndASignedHeader) {
    auto m = VSSI_ComposeMessage(session_, kVssiDefaultTriple, VSSI_PrepareMessage(0x7B, 3, nullptr, 0));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->length, 48u);
    // The body signature takes bytes 28 to 37 and the header signature bytes 38 to 47, which ends
    // the 48-byte header.
    const uint8_t zero[10] = {};
    EXPECT_EQ(memcmp(m->header() + 28, zero, 10), 0);
    EXPECT_NE(memcmp(m->header() + 38, zero, 10), 0);
    EXPECT_EQ(VSSI_VerifyHeader(m->header(), session_, kVssiDefaultTriple), 0);
}

TEST_F(VssiMsgTest, AnyFlippedByteFailsTheChecks) {
    const fake::VssKeys keys = fake::VssDeriveKeys(kSecret, kDevice, kHandle);
    const std::vector<uint8_t> good = fake::VssBuild(keys, {}, 0xFD, 0, 1, 42, kHandle, {0, 0, 0, 3, 'a', 'b', 'c'});
    for (size_t i = 0; i < good.size(); ++i) {
        // A fresh copy for each pass keeps exactly one bit wrong at a time.
        std::vector<uint8_t> m = good;
        m[i] ^= 0x01;
        int rc = VSSI_VerifyHeader(m.data(), session_, kVssiDefaultTriple);
        // A flip in the body can leave the header valid, so the data check has to catch what the
        // header check lets through.
        if (rc == 0) rc = VSSI_VerifyData(m.data(), m.size(), session_, kVssiDefaultTriple);
        EXPECT_NE(rc, 0) << "byte " << i;
    }
    // The unaltered message passes both checks, which ties the failures above to the flipped bit.
    std::vector<uint8_t> m = good;
    EXPECT_EQ(VSSI_VerifyHeader(m.data(), session_, kVssiDefaultTriple), 0);
    EXPECT_EQ(VSSI_VerifyData(m.data(), m.size(), session_, kVssiDefaultTriple), 0);
    m[0] = 7;
    EXPECT_EQ(VSSI_VerifyHeader(m.data(), session_, kVssiDefaultTriple), VSSI_ERR_BAD_VERSION);
}

TEST_F(VssiMsgTest, UnprotectedTripleAcceptsWithoutChecking) {
    const fake::VssKeys keys = fake::VssDeriveKeys(kSecret, kDevice, kHandle);
    std::vector<uint8_t> m = fake::VssBuild(keys, {0, 0, 0}, 0xFD, 0, 1, 42, kHandle, {0, 0, 0, 1, 'z'});
    EXPECT_EQ(VSSI_VerifyHeader(m.data(), session_, {0, 0, 0}), 0);
    EXPECT_EQ(VSSI_VerifyData(m.data(), m.size(), session_, {0, 0, 0}), 0);
    // Without encryption the body stays readable: 48 header bytes and a 4-byte length put the data
    // at offset 52.
    EXPECT_EQ(m[48 + 4], 'z');
}

TEST_F(VssiMsgTest, BodyLengthAboveTheCapIsRefusedBeforeTheBufferGrows) {
    // The cap is inclusive: 1 MiB passes and one byte more is refused. The largest value matters
    // because adding the 48-byte header in 32 bits would wrap it to 47.
    struct Case {
        uint32_t length;
        int rc;
    } cases[] = {{0, 0}, {1024 * 1024, 0}, {1024 * 1024 + 1, VSSI_ERR_PARAM}, {0xFFFFFFFFu, VSSI_ERR_PARAM}};
    for (const Case& c : cases) {
        VSSI_RecvBuffer b;
        b.data.assign(48, 0);
        b.received = 48;
        VSSI_Put32(b.data.data() + 24, c.length);
        EXPECT_EQ(VSSI_AcceptHeaderLength(b), c.rc) << c.length;
        // Accepting a length does not resize the buffer either; it stays at the header's 48 bytes
        // in all four cases.
        EXPECT_EQ(b.data.size(), 48u);
    }
}

TEST(VssiAddressTest, PrivateAddresses) {
    struct Case {
        const char* addr;
        bool isPrivate;
    } cases[] = {{"10.1.2.3", true},     {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.1", false},
                 {"192.168.1.5", true},  {"169.254.3.4", true}, {"127.0.0.1", true},      {"127.0.0.2", false},
                 {"203.0.113.5", false}, {"8.8.8.8", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(VSSI_IsPrivateAddress(VPLNet_ResolveAddress(c.addr)), c.isPrivate) << c.addr;
    }
}

}  // namespace
