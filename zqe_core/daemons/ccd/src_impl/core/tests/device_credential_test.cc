// The device credential store and the loading of the credential files.
#include <gtest/gtest.h>

#include <filesystem>

#include "ccd_error.h"
#include "ccd_test_util.h"
#include "device_credential_store.hpp"
#include "keychain.h"
#include "virtual_device.hpp"

namespace {

using ccdtest::WriteBytes;

// Checks how the device id file, the clear credential and the secret credential become a loaded
// device credential store. The id is read from a file in the device directory, while the secret is
// put into the keychain under the store's service name. The store is a singleton that needs Init
// and then Load before it answers, so the fixture resets it around every test.
class DeviceCredentials : public ccdtest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Without this, a load made by an earlier test would remain and the checks for
        // CCD_ERROR_NOT_INIT would fail.
        DeviceCredentialStore::Instance().Reset();
    }
    void TearDown() override {
        DeviceCredentialStore::Instance().Reset();
        CoreTest::TearDown();
    }
    std::string dev(const std::string& name) const { return root() + "/device/" + name; }
};

TEST_F(DeviceCredentials, DeviceIdFileMustBeExactlyEightBigEndianBytes) {
    // The lengths are passed explicitly because the bytes contain NULs. The first case ends in
    // 0x30 0x39, which is 48 * 256 + 57 = 12345.
    struct Case {
        std::string bytes;
        int rc;
        uint64_t id;
    } cases[] = {
        {std::string("\0\0\0\0\0\0\x30\x39", 8), 0, 12345},
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0, 0x0102030405060708ull},
        {std::string("\0\0\0\x30\x39", 5), UTIL_ERR_FREAD, 7},
        {std::string(9, '\x01'), UTIL_ERR_FREAD, 7},
        {std::string(), UTIL_ERR_FREAD, 7},
    };
    for (const auto& c : cases) {
        WriteBytes(dev("deviceId"), c.bytes);
        // 7 is a marker: a refused file must leave the output as it was, so the failing cases
        // expect 7 back.
        uint64_t id = 7;
        EXPECT_EQ(DeviceCredentialStore_ReadDeviceIdFile(dev("deviceId").c_str(), &id), c.rc) << c.bytes.size();
        EXPECT_EQ(id, c.id);
    }
}

TEST_F(DeviceCredentials, StoreAnswersOnlyAfterALoadAndKeepsTheSecretInTheKeychain) {
    DeviceCredentialStore& store = DeviceCredentialStore::Instance();
    uint64_t id = 0;
    EXPECT_EQ(store.Load("s", "c"), CCD_ERROR_NOT_INIT);
    ASSERT_EQ(store.Init(), 0);
    // Init alone is not enough; the id is not available until a Load has succeeded.
    EXPECT_EQ(store.GetDeviceId(&id), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(store.Load("", "c"), CCD_ERROR_PARAMETER);
    // Load takes the two credentials as arguments but not the id, which comes from this file.
    WriteBytes(dev("deviceId"), std::string("\0\0\0\0\0\0\0\x09", 8));
    ASSERT_EQ(store.Load("secret-bytes", "clear-bytes"), 0);
    ASSERT_EQ(store.GetDeviceId(&id), 0);
    EXPECT_EQ(id, 9u);
    KeychainQuery q;
    q.service = DEVICE_CREDENTIAL_STORE_SERVICE;
    KeychainItem item;
    ASSERT_EQ(Keychain_CopyMatching(q, &item), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(item.valueData, "secret-bytes");
    EXPECT_EQ(item.accessGroup, std::string(kSeed) + ".tobrin.test");  // the app's own group, not a shared one
    // A second load replaces the first.
    ASSERT_EQ(store.Load("secret-2", "clear-2"), 0);
    // The same query must now give the new secret; an item left over from the first load could be
    // returned instead.
    ASSERT_EQ(Keychain_CopyMatching(q, &item), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(item.valueData, "secret-2");
}

TEST_F(DeviceCredentials, LoadNeedsAllThreeFilesAndDeletesNothingWhenOneIsMissing) {
    WriteBytes(dev("deviceId"), std::string("\0\0\0\0\0\0\x30\x39", 8));
    WriteBytes(dev("dev_cred_clear"), "clear");
    // Two of the three files are present; the secret is the missing one.
    EXPECT_FALSE(VirtualDevice_HasCredentials());
    EXPECT_EQ(VirtualDevice_LoadCredentials(), CCD_ERROR_NO_DEVICE_CREDENTIALS);
    EXPECT_TRUE(std::filesystem::exists(dev("deviceId")));
    WriteBytes(dev("dev_cred_secret"), "secret");
    EXPECT_TRUE(VirtualDevice_HasCredentials());
    // The same files now load, which shows that the refused attempt left nothing behind that
    // blocks a retry. The test makes no Init call on the store itself.
    EXPECT_EQ(VirtualDevice_LoadCredentials(), 0);
    EXPECT_EQ(VirtualDevice_GetDeviceId(), 12345u);
}

}  // namespace
