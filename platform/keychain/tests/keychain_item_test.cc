/*
 * Checks the text item wrapper against a real keychain store in a temporary folder, configured
 * afresh for each test. One test follows an item from missing through written and rewritten to
 * deleted, with a neighbour in the same group; the other reads data and groups that must yield
 * empty text plus a telling status.
 */
#include <gtest/gtest.h>

#include "keychain_item.h"
#include "test_support.h"

namespace {

constexpr const char* kSwitch = "QXPlayToManagerKeychainIdentifier";

class KeychainItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keychain settings are shared by the whole process, so the previous ones are kept here
        // and put back in TearDown.
        saved_ = Keychain_GetSettings();
        KeychainSettings s;
        s.rootFolder = temp_ / "kc";
        s.bundleSeedId = "SEED";
        s.bundleId = "app.test";
        s.accessGroups = {"SEED.com.norvel.cloud.Dev-Tool"};
        ASSERT_EQ(Keychain_Configure(s), KEYCHAIN_STATUS_OK);
    }
    void TearDown() override { Keychain_Configure(saved_); }
    KeychainSettings saved_;
    zqe_test::TempDir temp_{"keychain_item"};
};

TEST_F(KeychainItemTest, DeveloperSwitchReadsAsTextAndMissingAsEmpty) {
    std::string group = KeychainGenericPasswordItem::accessGroupWithTeamPrefix("com.norvel.cloud.Dev-Tool");
    EXPECT_EQ(group, "SEED.com.norvel.cloud.Dev-Tool");
    KeychainGenericPasswordItem item(kSwitch, group);
    int status = 0;
    EXPECT_EQ(item.valueData(&status), "");
    EXPECT_EQ(status, KEYCHAIN_STATUS_ITEM_NOT_FOUND);
    EXPECT_EQ(item.setValueData("1"), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(item.valueData(&status), "1");
    EXPECT_EQ(status, KEYCHAIN_STATUS_OK);
    // The item exists by now, so this write takes the update path, with two-byte UTF-8 characters
    // in the text.
    EXPECT_EQ(item.setValueData("\xC3\xA9t\xC3\xA9"), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(KeychainGenericPasswordItem(kSwitch, group).valueData(), "\xC3\xA9t\xC3\xA9");
    // A second item of the same group lives beside it.
    KeychainGenericPasswordItem other("OtherSwitch", group);
    EXPECT_EQ(other.setValueData("x"), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(item.valueData(), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(item.resetKeychainItem(), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(item.resetKeychainItem(), KEYCHAIN_STATUS_OK) << "absent is fine";
    EXPECT_EQ(item.valueData(), "");
    EXPECT_EQ(other.valueData(), "x");
}

TEST_F(KeychainItemTest, DataThatIsNotTextAndGroupsNotEntitledReadEmpty) {
    std::string group = "SEED.com.norvel.cloud.Dev-Tool";
    KeychainItem raw;
    raw.accessGroup = group;
    // No account is set, unlike in items made by setValueData. The wrapper still finds this one
    // because its query names the group and generic alone.
    raw.generic = kSwitch;
    // 0xFF cannot occur in UTF-8, so the lookup succeeds and the text check is what fails.
    raw.valueData = std::string("\xFF\xFE", 2);
    ASSERT_EQ(Keychain_Add(raw, nullptr), KEYCHAIN_STATUS_OK);
    int status = 0;
    EXPECT_EQ(KeychainGenericPasswordItem(kSwitch, group).valueData(&status), "");
    EXPECT_EQ(status, KEYCHAIN_STATUS_DECODE);
    // The seed prefix alone does not open a group: this one is absent from accessGroups, and the
    // status says so instead of reporting a missing item.
    EXPECT_EQ(KeychainGenericPasswordItem(kSwitch, "SEED.not.mine").valueData(&status), "");
    EXPECT_EQ(status, KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
}

}  // namespace
