/*
 * Drives the shared object calls against a keychain in a temporary folder that the base fixture
 * sets up for each test and puts back afterwards. A test stores an object through a namespace,
 * then checks it three ways: through the getters, through a direct keychain query or the group
 * file on disk, and through the log lines added since a LogWatch was made. Pointers returned by
 * the getters are read while a SharedObjectResultScope is open. Write refusals and file modes are
 * changed only after the objects a test relies on are stored, because those changes make later
 * calls fail.
 */
#include "vplex_shared_object.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "keychain.h"
#include "vpl_error.h"
#include "vplex_shared_object_test_support.h"

namespace {

using shared_object_test::LogWatch;

// Shared part of the trace written when the keychain returns an error. Tests count zero of it to
// show that a result was not treated as a keychain failure.
constexpr const char* kFailedLine = "failed with OS status";

class SharedObjectTest : public shared_object_test::TempKeychainTest {
protected:
    const char* Creds() const { return VPLSharedObject_CredentialsNamespace(); }
    // The namespace name carries no seed, but the keychain group does: "credentials" becomes
    // "SEEDTEST01.credentials". This has to match a group granted in SetUp.
    std::string CredsGroup() const { return std::string(kSeed) + ".credentials"; }

    // Copies the text into a std::string before the scope closes, so the result can be compared
    // later. A pointer that stays null comes back as "<null>", which is how tests recognise an
    // absent object.
    std::string GetString(const char* name) {
        SharedObjectResultScope scope;
        const char* value = nullptr;
        VPLSharedObject_GetString(Creds(), name, &value);
        return value == nullptr ? std::string("<null>") : std::string(value);
    }

    static std::string GroupFile(const std::string& group) { return Keychain_GroupFilePath(group); }
};

TEST_F(SharedObjectTest, NamespaceNames) {
    EXPECT_STREQ(VPLSharedObject_ConfigNamespace(), "qxtool");
    EXPECT_STREQ(VPLSharedObject_CredentialsNamespace(), "credentials");
}

TEST_F(SharedObjectTest, StringRoundTripAndSameValueIsNotWritten) {
    ASSERT_EQ(VPLSharedObject_AddString(Creds(), "is_device_linked", "1"), VPL_OK);
    EXPECT_EQ(GetString("is_device_linked"), "1");

    // Taken after the first add, so only the writes of the following calls are counted.
    const uint64_t writes = Keychain_WriteCount();
    struct stat before;
    ASSERT_EQ(stat(GroupFile(CredsGroup()).c_str(), &before), 0);
    EXPECT_EQ(VPLSharedObject_AddString(Creds(), "is_device_linked", "1"), VPL_OK);
    EXPECT_EQ(Keychain_WriteCount(), writes);
    struct stat after;
    ASSERT_EQ(stat(GroupFile(CredsGroup()).c_str(), &after), 0);
    // The write counter comes from the keychain itself, while the inode comes from the file
    // system: an equal inode shows that the group file was not replaced by a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);

    EXPECT_EQ(VPLSharedObject_AddString(Creds(), "is_device_linked", "0"), VPL_OK);
    EXPECT_EQ(Keychain_WriteCount(), writes + 1);
    EXPECT_EQ(GetString("is_device_linked"), "0");
}

// The value is stored as the item's service and the account stays empty, so two objects with equal
// values differ only in their generic attribute. Items told apart by service and account alone
// would collide here.
TEST_F(SharedObjectTest, ObjectsHoldingTheSameValueAreKeptApart) {
    // The device-link flags are both "1" after a link; two empty blobs are alike too.
    ASSERT_EQ(VPLSharedObject_AddString(Creds(), "is_device_linked", "1"), VPL_OK);
    ASSERT_EQ(VPLSharedObject_AddString(Creds(), "is_device_unlinking", "1"), VPL_OK);
    // A null value pointer is rejected even with length 0, so an empty blob still needs a real
    // address.
    const char none = 0;
    ASSERT_EQ(VPLSharedObject_AddData(Creds(), "empty_a", &none, 0), VPL_OK);
    ASSERT_EQ(VPLSharedObject_AddData(Creds(), "empty_b", &none, 0), VPL_OK);
    EXPECT_EQ(GetString("is_device_linked"), "1");
    EXPECT_EQ(GetString("is_device_unlinking"), "1");

    ASSERT_EQ(VPLSharedObject_AddString(Creds(), "is_device_unlinking", "2"), VPL_OK);
    EXPECT_EQ(GetString("is_device_linked"), "1");
    EXPECT_EQ(GetString("is_device_unlinking"), "2");
    ASSERT_EQ(VPLSharedObject_DeleteObject(Creds(), "empty_a"), VPL_OK);
    SharedObjectResultScope scope;
    const void* data = nullptr;
    // Starts at 99 so that a length of 0 can only come from the call.
    size_t length = 99;
    VPLSharedObject_GetData(Creds(), "empty_b", &data, &length);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(SharedObjectTest, StoredInTheSharedItemForm) {
    // The explicit length keeps the zero byte in the middle; built from the literal alone, the
    // string would end after its first byte.
    const std::string blob("\x01\x00\x02", 3);
    ASSERT_EQ(VPLSharedObject_AddData(Creds(), "device_credential", blob.data(), blob.size()), VPL_OK);

    // Goes past the shared object calls to pin the stored layout: the object name is in generic,
    // the value in service, and valueData stays empty. Changing this layout would leave objects
    // already stored unfindable.
    KeychainQuery q;
    q.accessGroup = CredsGroup();
    q.generic = "device_credential";
    KeychainItem item;
    ASSERT_EQ(Keychain_CopyMatching(q, &item), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(item.service, blob);
    EXPECT_EQ(item.account, "");
    EXPECT_EQ(item.label, "");
    EXPECT_EQ(item.description, "");
    EXPECT_EQ(item.valueData, "");
    EXPECT_EQ(item.accessibility, KEYCHAIN_ACCESSIBLE_AFTER_FIRST_UNLOCK);

    // The seed id item that names the application's groups.
    KeychainQuery seed;
    seed.account = "bundleSeedID1";
    ASSERT_EQ(Keychain_CopyMatching(seed, &item), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(item.accessGroup, std::string(kSeed) + ".tobrin.test");
    EXPECT_EQ(item.accessibility, KEYCHAIN_ACCESSIBLE_ALWAYS);
}

TEST_F(SharedObjectTest, DataRoundTripIncludingEmptyBlob) {
    // Opened before both reads, so the second get must not invalidate the pointer returned by the
    // first.
    SharedObjectResultScope scope;
    const std::string blob("a\0b", 3);
    ASSERT_EQ(VPLSharedObject_AddData(Creds(), "blob", blob.data(), blob.size()), VPL_OK);
    const char empty = 'x';
    ASSERT_EQ(VPLSharedObject_AddData(Creds(), "empty", &empty, 0), VPL_OK);

    const void* data = nullptr;
    size_t length = 0;
    VPLSharedObject_GetData(Creds(), "blob", &data, &length);
    ASSERT_NE(data, nullptr);
    const void* emptyData = nullptr;
    size_t emptyLength = 99;
    VPLSharedObject_GetData(Creds(), "empty", &emptyData, &emptyLength);
    // Both results stay valid within the scope.
    EXPECT_EQ(std::string(static_cast<const char*>(data), length), blob);
    // A non-null pointer with length 0 means an empty object; an absent one leaves the pointer
    // null.
    EXPECT_NE(emptyData, nullptr);
    EXPECT_EQ(emptyLength, 0u);
}

TEST_F(SharedObjectTest, AbsentObjectsLeaveOutputsAndDeleteSilently) {
    LogWatch watch;
    const void* data = nullptr;
    size_t length = 0;
    VPLSharedObject_GetData(Creds(), "nothing", &data, &length);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    const char* text = nullptr;
    VPLSharedObject_GetString(Creds(), "nothing", &text);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(VPLSharedObject_DeleteObject(Creds(), "nothing"), VPL_OK);
    EXPECT_EQ(watch.Count(kFailedLine), 0);

    ASSERT_EQ(VPLSharedObject_AddString(Creds(), "x", "v"), VPL_OK);
    EXPECT_EQ(VPLSharedObject_DeleteObject(Creds(), "x"), VPL_OK);
    EXPECT_EQ(GetString("x"), "<null>");
}

TEST_F(SharedObjectTest, InvalidArguments) {
    const char byte = 0;
    // The calls run while the array is being initialised; the loop below only compares the
    // collected results.
    const struct {
        const char* what;
        int rc;
    } cases[] = {
        {"data, null namespace", VPLSharedObject_AddData(nullptr, "n", &byte, 1)},
        {"data, null name", VPLSharedObject_AddData(Creds(), nullptr, &byte, 1)},
        {"data, null value", VPLSharedObject_AddData(Creds(), "n", nullptr, 0)},
        {"string, null namespace", VPLSharedObject_AddString(nullptr, "n", "v")},
        {"string, null name", VPLSharedObject_AddString(Creds(), nullptr, "v")},
        {"string, null value", VPLSharedObject_AddString(Creds(), "n", nullptr)},
        {"delete, null namespace", VPLSharedObject_DeleteObject(nullptr, "n")},
        {"delete, null name", VPLSharedObject_DeleteObject(Creds(), nullptr)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rc, VPL_ERR_INVALID) << c.what;
    EXPECT_EQ(GetString("n"), "<null>");
}

TEST_F(SharedObjectTest, NonAsciiTextIsNotStoredAndNotTraced) {
    LogWatch watch;
    EXPECT_EQ(VPLSharedObject_AddString(Creds(), "username", "J\xc3\xa9r\xc3\xb4me"), VPL_ERR_ACCESS);
    EXPECT_EQ(watch.Count(kFailedLine), 0);
    EXPECT_EQ(GetString("username"), "<null>");

    // A stored value that is not ASCII reads as no text.
    const std::string bytes = "caf\xc3\xa9";
    ASSERT_EQ(VPLSharedObject_AddData(Creds(), "username", bytes.data(), bytes.size()), VPL_OK);
    SharedObjectResultScope scope;
    // Starts non-null to show that the getter itself sets the output to null when the stored bytes
    // are not ASCII.
    const char* text = "untouched";
    VPLSharedObject_GetString(Creds(), "username", &text);
    EXPECT_EQ(text, nullptr);
}

TEST_F(SharedObjectTest, RefusalsAreTracedWithoutTheValue) {
    ASSERT_EQ(VPLSharedObject_AddString(Creds(), "kept", "old"), VPL_OK);
    // Set only after "kept" is stored, since the refusal would hit that add as well.
    Keychain_SetWriteRefusal(KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
    LogWatch watch;
    const std::string secret = "SECRET-VALUE-7f3a";
    EXPECT_EQ(VPLSharedObject_AddData(Creds(), "kept", secret.data(), secret.size()), VPL_ERR_ACCESS);
    EXPECT_EQ(VPLSharedObject_DeleteObject(Creds(), "kept"), VPL_ERR_ACCESS);
    // One line from the add and one from the delete; -34018 is the missing entitlement status set
    // above.
    EXPECT_EQ(watch.Count("failed with OS status: -34018 location: credentials object: kept"), 2);
    EXPECT_EQ(watch.Count("Couldn't update the Keychain Item."), 1);
    EXPECT_EQ(watch.Count("Problem deleting current dictionary. Identifier: kept"), 1);
    EXPECT_EQ(watch.Count(secret), 0);
    Keychain_SetWriteRefusal(KEYCHAIN_STATUS_OK);
    EXPECT_EQ(GetString("kept"), "old");
}

TEST_F(SharedObjectTest, UnreadableStoreIsNotTakenForAnAbsentObject) {
    ASSERT_EQ(VPLSharedObject_AddString(Creds(), "kept", "v"), VPL_OK);
    // Opening the file to group and others makes the keychain refuse it with -25293 until the mode
    // is 0600 again.
    ASSERT_EQ(chmod(GroupFile(CredsGroup()).c_str(), 0666), 0);
    LogWatch watch;
    const char* text = nullptr;
    VPLSharedObject_GetString(Creds(), "kept", &text);
    EXPECT_EQ(text, nullptr);
    // A delete that cannot see the object must not report it gone.
    EXPECT_EQ(VPLSharedObject_DeleteObject(Creds(), "kept"), VPL_ERR_ACCESS);
    EXPECT_EQ(watch.Count("failed with OS status: -25293 location: credentials object: kept"), 2);
    ASSERT_EQ(chmod(GroupFile(CredsGroup()).c_str(), 0600), 0);
    EXPECT_EQ(GetString("kept"), "v");
}

TEST_F(SharedObjectTest, NoSeedIdMeansNoOperation) {
    // A keychain that cannot even take the seed id item names no access group.
    Keychain_SetWriteRefusal(KEYCHAIN_STATUS_IO);
    // The result is VPL_ERR_NOT_INIT, not VPL_ERR_ACCESS as for a refused object write, because
    // without the seed no group name can be formed.
    EXPECT_EQ(VPLSharedObject_AddString(Creds(), "x", "1"), VPL_ERR_NOT_INIT);
    EXPECT_EQ(VPLSharedObject_DeleteObject(Creds(), "x"), VPL_ERR_NOT_INIT);
    const char* text = nullptr;
    VPLSharedObject_GetString(Creds(), "x", &text);
    EXPECT_EQ(text, nullptr);
    Keychain_SetWriteRefusal(KEYCHAIN_STATUS_OK);
    // The same add now succeeds, so the earlier failure to get a seed is not remembered.
    EXPECT_EQ(VPLSharedObject_AddString(Creds(), "x", "1"), VPL_OK);
}

TEST_F(SharedObjectTest, NamespacesAreSeparateGroups) {
    ASSERT_EQ(VPLSharedObject_AddString(VPLSharedObject_ConfigNamespace(), "ccdconf", "a = 1"), VPL_OK);
    EXPECT_EQ(GetString("ccdconf"), "<null>");
    // A namespace the application is not entitled to is refused by the keychain.
    LogWatch watch;
    EXPECT_EQ(VPLSharedObject_AddString("elsewhere", "x", "1"), VPL_ERR_ACCESS);
    EXPECT_EQ(watch.Count("failed with OS status: -34018 location: elsewhere object: x"), 1);
}

TEST_F(SharedObjectTest, ThreadsAddingAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    // Each thread adds only to its own element, so no lock is needed; the main thread reads them
    // after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, this] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                failures[t] += VPLSharedObject_AddString(Creds(), name.c_str(), name.c_str()) != VPL_OK;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        for (int i = 0; i < kEach; ++i) {
            const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
            // Each value equals its name, for example "t3-9", so a lost add or a value stored
            // under another name shows up among the 40 objects.
            EXPECT_EQ(GetString(name.c_str()), name);
        }
    }
}

}  // namespace
