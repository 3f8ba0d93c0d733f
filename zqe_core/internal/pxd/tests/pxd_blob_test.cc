// The device login blob and the incoming-request message of the notification service.
#include <gtest/gtest.h>

#include <functional>

#include "pxd_packet.h"
#include "pxd_test_util.h"
#include "vpl_error.h"

using namespace pxdtest;

namespace {

// MakeBlob signs with this key and Unpack verifies with it by default, so a test gets a signature
// failure only by altering the bytes or passing another key.
const Bytes kServerKey = ToBytes("the server key of device 0x4444");

// Builds a MAC from the key for this one call and returns the decoded blob, owned by the caller. A
// null result means refusal, with the reason left in status.
std::unique_ptr<pxd_blob_t> Unpack(const Bytes& blob, pxd_status_t* status, const Bytes& key = kServerKey) {
    const auto mac = pxd_new_mac(key.data(), key.size());
    return pxd_unpack_blob(blob.data(), blob.size(), mac.get(), status);
}

TEST(PxdBlob, ABlobFromTheCloudDecodes) {
    BlobSpec spec;
    pxd_status_t status;
    auto b = Unpack(MakeBlob(spec, kServerKey), &status);
    ASSERT_TRUE(b) << status.message;
    EXPECT_EQ(status.error, 0);
    EXPECT_EQ(b->client_user, spec.client_user);
    EXPECT_EQ(b->client_device, spec.client_device);
    EXPECT_EQ(b->server_user, spec.server_user);
    EXPECT_EQ(b->server_device, spec.server_device);
    EXPECT_EQ(b->fifth_value, spec.fifth);
    EXPECT_EQ(b->key, spec.session_key);
    EXPECT_EQ(b->handle, spec.handle);
    EXPECT_EQ(b->service_id, spec.service_id);
    EXPECT_EQ(b->ticket, spec.ticket);
    EXPECT_EQ(b->client_instance, spec.client_instance);
    EXPECT_EQ(b->server_instance, spec.server_instance);
}

TEST(PxdBlob, FurtherFieldsAreSkipped) {
    BlobSpec spec;
    // The count leaves out the session key field and is 5 for a plain blob, so 7 announces the two
    // extra fields added below. One of them is empty, since a zero length must be stepped over as
    // well.
    spec.field_count = 7;
    spec.extra_fields = {ToBytes("six"), Bytes{}};
    pxd_status_t status;
    auto b = Unpack(MakeBlob(spec, kServerKey), &status);
    ASSERT_TRUE(b) << status.message;
    EXPECT_EQ(b->server_instance, spec.server_instance);
}

// A bad signature or size gives VPL_ERR_INVALID, whereas a correctly signed blob with bad contents
// gives VPL_ERR_FAIL.
TEST(PxdBlob, SignatureAndSizeChecksComeFirst) {
    pxd_status_t status;
    Bytes blob = MakeBlob(BlobSpec{}, kServerKey);
    Bytes flipped = blob;
    // The tail is a 2-byte digest size plus a 20-byte digest, 22 bytes in all, so size - 23 is the
    // last byte the signature covers.
    flipped[flipped.size() - 23] ^= 1;  // the last byte before the digest size
    EXPECT_FALSE(Unpack(flipped, &status));
    EXPECT_EQ(status.error, VPL_ERR_INVALID);
    EXPECT_STREQ(status.message, "The ccd blob signature is invalid.");

    EXPECT_FALSE(Unpack(blob, &status, ToBytes("another server's key")));
    EXPECT_STREQ(status.message, "The ccd blob signature is invalid.");

    // Keeps just the 22-byte tail, with no signed content before it. The size message shows that
    // the length is checked before the signature.
    EXPECT_FALSE(Unpack(Bytes(blob.end() - 22, blob.end()), &status));
    EXPECT_EQ(status.error, VPL_ERR_INVALID);
    EXPECT_STREQ(status.message, "The ccd blob is too small.");
}

TEST(PxdBlob, SignedBlobsThatDoNotParseFail) {
    // Each entry spoils one property of an otherwise valid spec. With a field count of 6, for
    // example, one extra field is promised but none is written.
    const std::vector<std::pair<const char*, std::function<void(BlobSpec&)>>> cases = {
        {"version 2", [](BlobSpec& s) { s.version = 2; }},
        {"header size 43", [](BlobSpec& s) { s.header_size = 43; }},
        {"four fields", [](BlobSpec& s) { s.field_count = 4; }},
        {"digest size 19", [](BlobSpec& s) { s.digest_size = 19; }},
        {"a byte besides the digest", [](BlobSpec& s) { s.trailing = {0}; }},
        {"an extra field missing", [](BlobSpec& s) { s.field_count = 6; }},
        {"an empty session key", [](BlobSpec& s) { s.session_key.clear(); }},
    };
    for (const auto& [name, change] : cases) {
        BlobSpec spec;
        change(spec);
        pxd_status_t status;
        // The blob is signed after the change, with the right key, so the signature passes and the
        // parser itself has to refuse it.
        EXPECT_FALSE(Unpack(MakeBlob(spec, kServerKey), &status)) << name;
        EXPECT_EQ(status.error, VPL_ERR_FAIL) << name;
        EXPECT_STREQ(status.message, "The ccd blob parsing failed.") << name;
    }
}

TEST(PxdBlob, AnEncryptedFieldWithABadInnerLengthFails) {
    // Replace the blob key by a field whose inner length exceeds its plaintext, then sign
    // the blob again as the cloud would.
    Wire w;
    // The header size of 44 is two 2-byte values plus five 8-byte ones (4 + 40); the field count
    // that follows is not part of it.
    w.U16(44).U16(3).U64(1).U64(2).U64(3).U64(4).U64(5).U16(5);
    // The plaintext is 32 bytes, a 2-byte length and 30 bytes of data, yet the length claims 200.
    // Decryption works, so only a bounds check on the inner length can catch this.
    w.Field(EncryptRaw(kServerKey, Wire().U16(200).Raw(Bytes(30, 0)).bytes()));
    // These three encrypted fields and the two plain ones below make up the count of 5.
    for (int i = 0; i < 3; ++i) w.Field(EncryptField(kServerKey, ToBytes("x")));
    w.Field(std::string("1")).Field(std::string("2"));
    Bytes blob = w.bytes();
    // The digest covers everything before the digest size, so it must be computed before that size
    // is appended.
    const Bytes digest = Sha1(SecretOf(kServerKey), blob.data(), blob.size());
    blob = Wire().Raw(blob).U16(20).Raw(digest).bytes();
    pxd_status_t status;
    EXPECT_FALSE(Unpack(blob, &status));
    EXPECT_EQ(status.error, VPL_ERR_FAIL);
}

// Builds a kind 1 message carrying one address: the 16-bit 1 after the target is the address
// count, and the address is its bytes, port and type.
Bytes Request(const std::string& target) {
    return Wire()
        .U16(1)
        .U64(0xaaaa)
        .U64(0xbbbb)
        .Field(std::string("77"))
        .U64(123)
        .Field(std::string("relay-9"))
        .Field(target)
        .U16(1)
        .Field(Bytes{198, 51, 100, 7})
        .U32(50000)
        .U8(1)
        .bytes();
}

TEST(PxdAnsMessage, RequestDecodes) {
    const Bytes m = Request("202");
    pxd_status_t status;
    auto u = pxd_unpack_ans(m.data(), m.size(), &status);
    ASSERT_TRUE(u) << status.message;
    EXPECT_EQ(u->ans_kind, 1);
    EXPECT_EQ(u->user_id, 0xaaaau);
    EXPECT_EQ(u->device_id, 0xbbbbu);
    EXPECT_EQ(u->instance_id, "77");
    EXPECT_EQ(u->request_id, 123u);
    EXPECT_EQ(u->server_name, "relay-9");
    EXPECT_EQ(u->target_instance, "202");
    ASSERT_EQ(u->addresses.size(), 1u);
    EXPECT_EQ(u->addresses[0].ip_address, (Bytes{198, 51, 100, 7}));
    EXPECT_EQ(u->addresses[0].port, 50000u);
    EXPECT_EQ(u->addresses[0].type, 1);

    // Kind 2 holds a single text after the kind. It lands in extra, and the request fields stay
    // empty.
    const Bytes text = Wire().U16(2).Field(std::string("hello")).bytes();
    u = pxd_unpack_ans(text.data(), text.size(), &status);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->ans_kind, 2);
    EXPECT_EQ(u->extra, "hello");
    EXPECT_TRUE(u->target_instance.empty());
}

TEST(PxdAnsMessage, CorruptMessagesAreRefused) {
    Bytes trailing = Request("202");
    trailing.push_back(0);
    Bytes truncated = Request("202");
    // Cuts off the type byte of the only address, so the message ends inside its last element.
    truncated.pop_back();
    // A message must be used up exactly, neither short nor long. The last case announces 9 bytes
    // of text but holds 3.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"one trailing byte", trailing},
        {"one byte short", truncated},
        {"kind 3", Wire().U16(3).Field(std::string("x")).bytes()},
        {"under two bytes", Bytes{0}},
        {"kind 2 with a short text", Wire().U16(2).U16(9).Raw(std::string("abc")).bytes()},
    };
    for (const auto& [name, m] : cases) {
        pxd_status_t status;
        EXPECT_FALSE(pxd_unpack_ans(m.data(), m.size(), &status)) << name;
        EXPECT_EQ(status.error, VPL_ERR_INVALID) << name;
        EXPECT_STREQ(status.message, "The ANS message buffer was corrupt") << name;
    }
}

}  // namespace
