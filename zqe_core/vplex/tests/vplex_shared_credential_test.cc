/*
 * Checks how user and device credentials are stored as shared objects, read back, deleted, and
 * migrated from an older layout of one object per value. The tests work on the fixture's keychain
 * and plant raw objects under chosen names, which lets them set up malformed or old data that the
 * credential writers would not produce. Migration tests follow one path: plant the old set, run
 * MigrateCredential, read the new credential, then look at which old names remain. Where a write
 * refusal is simulated, it has to be switched on after the setup that itself needs to write.
 */
#include "vplex_shared_credential.h"

#include <gtest/gtest.h>

#include <string>

#include "keychain.h"
#include "vpl_error.h"
#include "vplex_ias_service_types.pb.h"
#include "vplex_shared_object.h"
#include "vplex_shared_object_test_support.h"

namespace {

using shared_object_test::LogWatch;
using shared_object_test::RunInChildProcess;
using vplex::sharedCredential::DeviceCredential;
using vplex::sharedCredential::UserCredential;

class SharedCredentialTest : public shared_object_test::TempKeychainTest {
protected:
    static const char* Creds() { return VPLSharedObject_CredentialsNamespace(); }

    // Any status other than VPL_OK counts as not existing, so a false result does not tell a
    // missing object from one that failed to read.
    static bool Exists(const char* name) {
        std::string bytes;
        return ReadCredential(name, &bytes) == VPL_OK;
    }
    // The size is passed along with the pointer, so zero bytes inside the value and empty values
    // reach the store as they are.
    static bool AddData(const char* name, const std::string& bytes) {
        return VPLSharedObject_AddData(Creds(), name, bytes.data(), bytes.size()) == VPL_OK;
    }
    static bool AddString(const char* name, const char* text) {
        return VPLSharedObject_AddString(Creds(), name, text) == VPL_OK;
    }

    // Older versions' objects, written by another process as another app would.
    static bool WriteLegacyUserSet(const std::string& iasOutput) {
        // The chain stops at the first add that fails, so the block yields true only when all four
        // objects were stored. Callers assert on it, which keeps a broken setup from looking like
        // a migration result.
        return RunInChildProcess([&] {
            return AddString("username", "ann") && AddData("user_iasoutput", iasOutput) &&
                   AddData("ans_session_key", "key") && AddData("ans_login_blob", "blob");
        });
    }
    static bool WriteLegacyDeviceSet(const std::string& deviceId, bool withRenewalToken) {
        return RunInChildProcess([&] {
            // The explicit length of 4 keeps the trailing zero byte of the clear part. Without a
            // renewal token the last add is skipped and the set still counts as written.
            return AddData("device_id", deviceId) && AddData("device_creds_clear", std::string("clr\0", 4)) &&
                   AddData("device_creds_secret", "sec") && (!withRenewalToken || AddString("device_renewal_token", "tok"));
        });
    }
};

// Builds a serialized login response to serve as a realistic ias_output. Its session secret is 7
// bytes with a zero in the middle, so code that treated the data as a C string would cut it short
// and the comparisons would fail.
std::string SampleLoginResponse() {
    vplex::ias::LoginResponseType login;
    auto* h = login.mutable__inherited();
    h->set_version("2.0");
    h->set_messageid("m");
    h->set_timestamp(1);
    h->set_errorcode(0);
    login.set_sessionhandle(0x1122334455667788ULL);
    login.set_sessionsecret(std::string("se\0cret", 7));
    login.set_userid(42);
    return login.SerializeAsString();
}

TEST_F(SharedCredentialTest, UserCredentialRoundTrip) {
    UserCredential in;
    in.set_user_name("ann");
    in.set_ias_output(SampleLoginResponse());
    ASSERT_EQ(WriteUserCredential(in), VPL_OK);

    UserCredential out;
    ASSERT_EQ(GetUserCredential(&out), VPL_OK);
    // Comparing the serialized forms covers every field at once. Parsing the inner response
    // afterwards shows that the nested bytes are still a usable message.
    EXPECT_EQ(out.SerializeAsString(), in.SerializeAsString());
    vplex::ias::LoginResponseType login;
    ASSERT_TRUE(login.ParseFromString(out.ias_output()));
    EXPECT_EQ(login.userid(), 42u);
}

TEST_F(SharedCredentialTest, DeviceCredentialRoundTripAndDelete) {
    DeviceCredential in;
    in.set_device_id(258);
    in.set_creds_clear(std::string("c\0l", 3));
    in.set_creds_secret("s");
    // Setting an empty string still marks the field as present. The has_renewal_token check after
    // reading proves that this presence survives storage and does not collapse into an unset
    // field.
    in.set_renewal_token("");
    ASSERT_EQ(WriteDeviceCredential(in), VPL_OK);
    DeviceCredential out;
    ASSERT_EQ(GetDeviceCredential(&out), VPL_OK);
    EXPECT_EQ(out.SerializeAsString(), in.SerializeAsString());
    EXPECT_TRUE(out.has_renewal_token());

    DeleteCredential("device_credential");
    EXPECT_FALSE(Exists("device_credential"));
}

// The outputs are filled beforehand so that a getter which cleared or partly wrote them on
// VPL_ERR_NOENT would be caught. Callers can therefore keep a previous value when nothing is
// stored.
TEST_F(SharedCredentialTest, AbsentCredentialLeavesTheMessage) {
    LogWatch watch;
    UserCredential user;
    user.set_user_name("before");
    EXPECT_EQ(GetUserCredential(&user), VPL_ERR_NOENT);
    EXPECT_EQ(user.user_name(), "before");
    DeviceCredential device;
    device.set_device_id(7);
    EXPECT_EQ(GetDeviceCredential(&device), VPL_ERR_NOENT);
    EXPECT_EQ(device.device_id(), 7u);
    EXPECT_EQ(watch.Count("User credential not found"), 1);
    EXPECT_EQ(watch.Count("Device credential not found"), 1);

    std::string bytes = "untouched";
    EXPECT_EQ(ReadCredential("nothing", &bytes), VPL_ERR_NOENT);
    EXPECT_EQ(bytes, "untouched");
}

TEST_F(SharedCredentialTest, UnparsableCredentialKeepsItsBytesOutOfTheLog) {
    // A length that runs past the end, then text that would be easy to spot.
    const std::string garbage = std::string("\x0a\x7f", 2) + "MARKER-Q9Z-LEAK";
    ASSERT_TRUE(AddData("user_credential", garbage));
    // Malformed in the same way: the second byte announces 80 bytes, but just 15 characters
    // follow.
    ASSERT_TRUE(AddData("device_credential", std::string("\x12\x50", 2) + "MARKER-DEV-LEAK"));

    LogWatch watch;
    UserCredential user;
    EXPECT_EQ(GetUserCredential(&user), VPL_ERR_FAULT);
    DeviceCredential device;
    EXPECT_EQ(GetDeviceCredential(&device), VPL_ERR_FAULT);
    const std::string added = watch.Added();
    EXPECT_NE(added.find("User credential could not be parsed"), std::string::npos);
    EXPECT_NE(added.find("Device credential could not be parsed"), std::string::npos);
    EXPECT_EQ(added.find("MARKER"), std::string::npos);
    // The bytes must not show up as a hex dump either, so the first two are searched for in that
    // form as well as the marker in plain text.
    EXPECT_EQ(added.find("0a 7f"), std::string::npos);
    // The object stays until it is overwritten.
    EXPECT_TRUE(Exists("user_credential"));
}

TEST_F(SharedCredentialTest, WriteRefusalIsReported) {
    EXPECT_FALSE(Exists("user_credential"));  // the application's seed id item is made here
    // Has to come after the read above, because making the seed id item is itself a write that the
    // refusal would block.
    Keychain_SetWriteRefusal(KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
    LogWatch watch;
    UserCredential user;
    user.set_user_name("ann");
    EXPECT_EQ(WriteUserCredential(user), VPL_ERR_ACCESS);
    EXPECT_EQ(WriteDeviceCredential(DeviceCredential()), VPL_ERR_ACCESS);
    EXPECT_EQ(watch.Count("Writing user credential error: -9091"), 1);
    EXPECT_EQ(watch.Count("Writing device credential error: -9091"), 1);
}

// The old objects come from a child process, so the migration has to find them in the shared store
// and cannot lean on anything this process remembers. All four old names must be gone afterwards,
// including the two whose values are not looked for in the new credential.
TEST_F(SharedCredentialTest, MigratesTheLegacyUserSetOfAnotherProcess) {
    const std::string ias = SampleLoginResponse();
    ASSERT_TRUE(WriteLegacyUserSet(ias));
    LogWatch watch;
    MigrateCredential();
    EXPECT_EQ(watch.Count("Old shared user credentials found, trying to migrate"), 1);

    UserCredential user;
    ASSERT_EQ(GetUserCredential(&user), VPL_OK);
    EXPECT_EQ(user.user_name(), "ann");
    EXPECT_EQ(user.ias_output(), ias);
    for (const char* old : {"username", "user_iasoutput", "ans_session_key", "ans_login_blob"}) {
        EXPECT_FALSE(Exists(old)) << old;
    }
    // The user and device sets migrate independently: with no old device objects, no device
    // credential may be made up.
    EXPECT_FALSE(Exists("device_credential"));
}

// The user name alone, without user_iasoutput, is not enough to build a credential. Nothing may be
// written, and the lone object has to stay.
TEST_F(SharedCredentialTest, HalfAUserSetIsLeftAlone) {
    ASSERT_TRUE(AddString("username", "ann"));
    MigrateCredential();
    EXPECT_FALSE(Exists("user_credential"));
    EXPECT_TRUE(Exists("username"));
}

TEST_F(SharedCredentialTest, MigratesTheLegacyDeviceSet) {
    // The 8 bytes are read with the most significant first: 0x01 * 256 + 0x02 = 258, the id
    // expected below.
    ASSERT_TRUE(WriteLegacyDeviceSet(std::string("\0\0\0\0\0\0\x01\x02", 8), false));
    LogWatch watch;
    MigrateCredential();
    EXPECT_EQ(watch.Count("Old shared device credentials found, trying to migrate"), 1);

    DeviceCredential device;
    ASSERT_EQ(GetDeviceCredential(&device), VPL_OK);
    EXPECT_EQ(device.device_id(), 258u);
    EXPECT_EQ(device.creds_clear(), std::string("clr\0", 4));
    EXPECT_EQ(device.creds_secret(), "sec");
    // The old set had no token, yet the migrated credential carries the field as present and
    // empty, so readers see the same shape with or without one.
    EXPECT_TRUE(device.has_renewal_token());
    EXPECT_EQ(device.renewal_token(), "");
    for (const char* old : {"device_id", "device_creds_clear", "device_creds_secret", "device_renewal_token"}) {
        EXPECT_FALSE(Exists(old)) << old;
    }
    EXPECT_EQ(watch.Count("clr"), 0);
    EXPECT_EQ(watch.Count("sec\n"), 0);
}

TEST_F(SharedCredentialTest, DeviceIdMostSignificantByteFirstWithRenewalToken) {
    // All eight bytes differ, so any swap would change the number. The plain literal works here
    // because it contains no zero byte; the ids that do contain one need an explicit length.
    ASSERT_TRUE(WriteLegacyDeviceSet("\x01\x02\x03\x04\x05\x06\x07\x08", true));
    MigrateCredential();
    DeviceCredential device;
    ASSERT_EQ(GetDeviceCredential(&device), VPL_OK);
    EXPECT_EQ(device.device_id(), 0x0102030405060708ULL);
    EXPECT_EQ(device.renewal_token(), "tok");
}

// An id must be exactly 8 bytes, so 7, 9 and 0 are tried. The rest of the set is complete each
// time, which leaves the length as the sole reason for not migrating. The empty id still has to
// exist afterwards, as a stored empty object is not the same as none.
TEST_F(SharedCredentialTest, DeviceIdOfAnotherLengthIsNotMigrated) {
    const std::string ids[] = {std::string("\x01\x02\x03\x04\x05\x06\x07", 7),
                               std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9), std::string()};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id.size());
        ASSERT_TRUE(WriteLegacyDeviceSet(id, true));
        MigrateCredential();
        EXPECT_FALSE(Exists("device_credential"));
        for (const char* old : {"device_id", "device_creds_clear", "device_creds_secret", "device_renewal_token"}) {
            EXPECT_TRUE(Exists(old)) << old;
        }
        // Removes the id before the next round, so the object found then is the one written in
        // that round.
        DeleteCredential("device_id");
    }
}

// Old objects may be deleted only once the new credential has been stored. If deletion came first,
// a refused write would leave neither copy and the login would be lost.
TEST_F(SharedCredentialTest, RefusedWriteLeavesEveryLegacyObject) {
    ASSERT_TRUE(WriteLegacyUserSet(SampleLoginResponse()));
    ASSERT_TRUE(WriteLegacyDeviceSet(std::string("\0\0\0\0\0\0\x01\x02", 8), true));
    Keychain_SetWriteRefusal(KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
    MigrateCredential();
    // The refusal covers just the migration and is lifted before the checks, so they look at the
    // store under normal conditions.
    Keychain_SetWriteRefusal(KEYCHAIN_STATUS_OK);
    EXPECT_FALSE(Exists("user_credential"));
    EXPECT_FALSE(Exists("device_credential"));
    for (const char* old : {"username", "user_iasoutput", "ans_session_key", "ans_login_blob", "device_id",
                            "device_creds_clear", "device_creds_secret", "device_renewal_token"}) {
        EXPECT_TRUE(Exists(old)) << old;
    }
}

}  // namespace
