/*
 * Exercises the keychain's C-style calls against group files in a temporary folder: adding,
 * searching, updating and deleting, then the conditions under which the store must refuse. The
 * fixture points the process-wide settings at a fresh root and restores them afterwards, so each
 * test starts with an empty store. Several tests go behind the API and alter the files, their
 * modes or their owner directly, then look at the status the next call returns. The values under
 * test mostly sit in the service field, with generic as the item's name.
 */
#include "keychain.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kSeed = "SEED";
// The seed and the bundle id joined by a dot. It is not listed in accessGroups below, yet items
// added without a group are expected to land here.
constexpr const char* kDefaultGroup = "SEED.app.test";
constexpr const char* kShared = "SEED.credentials";
constexpr const char* kOther = "SEED.qxtool";

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Neither "nested" nor "kc" is created by the fixture, so the store has to make both
        // levels itself.
        root_ = temp_ + "/nested/kc";
        saved_ = Keychain_GetSettings();
        KeychainSettings s;
        s.rootFolder = root_;
        s.bundleSeedId = kSeed;
        s.bundleId = "app.test";
        s.accessGroups = {kShared, kOther};
        ASSERT_EQ(Keychain_Configure(s), KEYCHAIN_STATUS_OK);
    }
    void TearDown() override {
        // A refusal set by a test would outlive it and fail the writes of later tests, so it is
        // cleared even when the test stopped early on an assertion.
        Keychain_SetWriteRefusal(KEYCHAIN_STATUS_OK);
        Keychain_Configure(saved_);
    }

    static KeychainItem Item(const std::string& group, const std::string& generic,
                             const std::string& service) {
        KeychainItem item;
        item.accessGroup = group;
        item.generic = generic;
        item.service = service;
        item.accessibility = KEYCHAIN_ACCESSIBLE_AFTER_FIRST_UNLOCK;
        return item;
    }
    static KeychainQuery ByGeneric(const std::string& group, const std::string& generic) {
        KeychainQuery q;
        q.accessGroup = group;
        q.generic = generic;
        return q;
    }
    static std::string GroupFile(const std::string& group) { return Keychain_GroupFilePath(group); }

    zqe_test::TempDir tempFolder_{"keychain_test"};
    // Members are initialized in declaration order: tempFolder_ must stay above this line, because
    // its path is read here.
    const std::string temp_ = tempFolder_.path();
    std::string root_;
    KeychainSettings saved_;
};

TEST_F(KeychainTest, AddFindDeleteInAnOwnerOnlyFolder) {
    // The explicit length of 6 keeps the zero byte and what follows it. Built from the bare
    // literal, the string would end after "s", and the test would no longer show that values
    // survive embedded zeros.
    const std::string secret("s\0cret", 6);
    KeychainItem item = Item(kShared, "user_credential", secret);
    item.valueData = "v";
    KeychainItem added;
    ASSERT_EQ(Keychain_Add(item, &added), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(added, item);

    KeychainItem found;
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "user_credential"), &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found, item);
    EXPECT_EQ(found.service, secret);

    struct stat st;
    ASSERT_EQ(stat(root_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner-only access for the
    // folder here and for the group file below.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(GroupFile(kShared).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(Keychain_Delete(ByGeneric(kShared, "user_credential")), KEYCHAIN_STATUS_OK);
    // Filled with recognisable values so that a failed search can be shown to leave the output
    // item alone.
    KeychainItem untouched = Item("x", "y", "z");
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "user_credential"), &untouched),
              KEYCHAIN_STATUS_ITEM_NOT_FOUND);
    EXPECT_EQ(untouched, Item("x", "y", "z"));
    EXPECT_EQ(Keychain_Delete(ByGeneric(kShared, "user_credential")), KEYCHAIN_STATUS_ITEM_NOT_FOUND);
}

TEST_F(KeychainTest, ItemsAreUniqueByGenericAndAccountWithinAGroup) {
    // Two objects holding the same value (two flags both "1", two empty blobs) are two items.
    ASSERT_EQ(Keychain_Add(Item(kShared, "is_device_linked", "1"), nullptr), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(Keychain_Add(Item(kShared, "other_flag", "1"), nullptr), KEYCHAIN_STATUS_OK);
    ASSERT_EQ(Keychain_Add(Item(kShared, "blob_a", ""), nullptr), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(Keychain_Add(Item(kShared, "blob_b", ""), nullptr), KEYCHAIN_STATUS_OK);
    // Gives blob_a the value both flags already hold. This must succeed, since the service field
    // takes no part in uniqueness; the empty group in the replacement is no obstacle either.
    EXPECT_EQ(Keychain_Update(ByGeneric(kShared, "blob_a"), Item("", "blob_a", "1")), KEYCHAIN_STATUS_OK);

    // One name holds one item; another account or another group is another key.
    EXPECT_EQ(Keychain_Add(Item(kShared, "is_device_linked", "0"), nullptr), KEYCHAIN_STATUS_DUPLICATE_ITEM);
    KeychainItem otherAccount = Item(kShared, "is_device_linked", "0");
    otherAccount.account = "acct";
    EXPECT_EQ(Keychain_Add(otherAccount, nullptr), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(Keychain_Add(Item(kOther, "is_device_linked", "1"), nullptr), KEYCHAIN_STATUS_OK);

    KeychainItem found;
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "other_flag"), &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.service, "1");
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "blob_b"), &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.service, "");
}

// Protobuf wire bytes of one length-delimited field (short values only), written here so
// the test does not lean on the store's own encoder.
std::string WireField(int number, const std::string& value) {
    std::string out;
    // The tag byte holds the field number above three bits of wire type, and type 2 means
    // length-delimited. Field 1 gives 0x0A and field 2 gives 0x12.
    out.push_back(static_cast<char>(number << 3 | 2));
    // A single length byte holds up to 127. From 128 on, protobuf continues the length in a
    // further byte, which this helper does not write.
    out.push_back(static_cast<char>(value.size()));
    return out + value;
}

std::string WireItem(const std::string& generic, const std::string& service) {
    std::string item = WireField(1, generic) + WireField(2, service);
    // 0x38 is field 7 with wire type 0, a varint, and its value 1 follows. For "a" and "first" the
    // item is 3 + 7 + 2 = 12 bytes, so the outer field starts with 0x12 0x0C.
    item += std::string{'\x38', '\x01'};  // accessibility: after first unlock
    return WireField(2, item);
}

TEST_F(KeychainTest, StoresWrittenBeforeStayReadableAndWritable) {
    // A group as an earlier version may have left it: two items of one name (another app
    // of the maker wrote the second) beside an ordinary one.
    ASSERT_EQ(Keychain_Add(Item(kShared, "seed", "x"), nullptr), KEYCHAIN_STATUS_OK);  // makes the folder
    {
        std::ofstream out(GroupFile(kShared), std::ios::binary | std::ios::trunc);
        // The group name has to be in the bytes and match, or ParseGroupFile would answer with a
        // decode status before looking at the items.
        out << WireField(1, kShared) << WireItem("a", "first") << WireItem("a", "second") << WireItem("b", "1");
    }
    // The store turns away a file that others may write, so the mode is set explicitly before the
    // next call reads it.
    ASSERT_EQ(chmod(GroupFile(kShared).c_str(), 0600), 0);
    KeychainItem found;
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "a"), &found), KEYCHAIN_STATUS_OK);
    // Both items match the query; the one earlier in the file is returned. The same check after
    // the two writes below shows that rewriting the group keeps this order.
    EXPECT_EQ(found.service, "first");
    // The old pair does not block changes of other items.
    EXPECT_EQ(Keychain_Update(ByGeneric(kShared, "b"), Item("", "b", "2")), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(Keychain_Add(Item(kShared, "c", "2"), nullptr), KEYCHAIN_STATUS_OK);
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "b"), &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.service, "2");
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "a"), &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.service, "first");
}

TEST_F(KeychainTest, OnlyEntitledGroupsAreReachable) {
    KeychainItem found;
    EXPECT_EQ(Keychain_Add(Item("OTHERSEED.credentials", "a", "v"), nullptr),
              KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric("OTHERSEED.credentials", "a"), &found),
              KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
    // A group name shaped like a path gets the same answer as other groups that are not entitled.
    // Group names reach the file system in hex, so the dots and slashes would not act as a path.
    EXPECT_EQ(Keychain_Delete(ByGeneric("../../etc", "a")), KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
}

TEST_F(KeychainTest, AddWithoutGroupUsesTheDefaultAndSearchesGoDefaultFirst) {
    KeychainItem added;
    KeychainItem noGroup = Item("", "seed", "");
    noGroup.account = "bundleSeedID1";
    ASSERT_EQ(Keychain_Add(noGroup, &added), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(added.accessGroup, kDefaultGroup);

    KeychainItem shared = Item(kShared, "seed", "x");
    shared.account = "bundleSeedID1";
    ASSERT_EQ(Keychain_Add(shared, nullptr), KEYCHAIN_STATUS_OK);

    // The query names no group, so both items match by account and the default group's one has to
    // win. Adding service "x" rules that one out, because its service is empty, and the search
    // goes on to the shared group.
    KeychainQuery q;
    q.account = "bundleSeedID1";
    KeychainItem found;
    ASSERT_EQ(Keychain_CopyMatching(q, &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.accessGroup, kDefaultGroup);
    q.service = "x";
    ASSERT_EQ(Keychain_CopyMatching(q, &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.accessGroup, kShared);
}

TEST_F(KeychainTest, UpdateReplacesMatchesAndRefusesCollisions) {
    ASSERT_EQ(Keychain_Add(Item(kShared, "a", "1"), nullptr), KEYCHAIN_STATUS_OK);
    ASSERT_EQ(Keychain_Add(Item(kShared, "b", "2"), nullptr), KEYCHAIN_STATUS_OK);

    // The group in a replacement does not move the item: the search below finds it in kShared
    // still.
    KeychainItem replacement = Item("ignored", "a", "3");
    ASSERT_EQ(Keychain_Update(ByGeneric(kShared, "a"), replacement), KEYCHAIN_STATUS_OK);
    KeychainItem found;
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "a"), &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.service, "3");
    EXPECT_EQ(found.accessGroup, kShared);

    // Renaming "a" to "b" would give two items the same generic and account in one group. The
    // update is refused as a whole, so "a" keeps the value "3" from the update before.
    EXPECT_EQ(Keychain_Update(ByGeneric(kShared, "a"), Item("", "b", "4")), KEYCHAIN_STATUS_DUPLICATE_ITEM);
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "a"), &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.service, "3");

    EXPECT_EQ(Keychain_Update(ByGeneric(kShared, "none"), replacement), KEYCHAIN_STATUS_ITEM_NOT_FOUND);
}

TEST_F(KeychainTest, SearchesDoNotWrite) {
    ASSERT_EQ(Keychain_Add(Item(kShared, "a", "1"), nullptr), KEYCHAIN_STATUS_OK);
    struct stat before;
    ASSERT_EQ(stat(GroupFile(kShared).c_str(), &before), 0);
    const uint64_t writes = Keychain_WriteCount();
    KeychainItem found;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "a"), &found), 0);
    EXPECT_EQ(Keychain_WriteCount(), writes);
    struct stat after;
    ASSERT_EQ(stat(GroupFile(kShared).c_str(), &after), 0);
    // The inode is compared as well as the write count: a file replaced by rename gets a new inode
    // even if its bytes are the same.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(KeychainTest, RefusedWritesChangeNothing) {
    ASSERT_EQ(Keychain_Add(Item(kShared, "a", "1"), nullptr), KEYCHAIN_STATUS_OK);
    const uint64_t writes = Keychain_WriteCount();
    // From here each write reports the chosen status while searches keep working, which lets the
    // test read back the stored items with the refusal still in force.
    Keychain_SetWriteRefusal(KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
    EXPECT_EQ(Keychain_Add(Item(kShared, "b", "2"), nullptr), KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
    EXPECT_EQ(Keychain_Update(ByGeneric(kShared, "a"), Item("", "a", "9")), KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
    EXPECT_EQ(Keychain_Delete(ByGeneric(kShared, "a")), KEYCHAIN_STATUS_MISSING_ENTITLEMENT);
    // The count is taken after the first add and must stand still, so a refused change may not
    // reach the disk and be undone later.
    EXPECT_EQ(Keychain_WriteCount(), writes);
    KeychainItem found;
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "a"), &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.service, "1");
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "b"), &found), KEYCHAIN_STATUS_ITEM_NOT_FOUND);
}

// On a full disk a change cannot be written: it is refused as an I/O failure, and the
// group's file keeps what it held (the credentials of a signed-in user stay readable, and
// no temporary file of the failed write is left); with room again the change goes in.
TEST_F(KeychainTest, OnAFullDiskAChangeIsRefusedAndTheStoredItemsStayWhole) {
    std::string why;
    auto disk = zqe_test::SmallDisk::Mount(1u << 20, &why);
    if (!disk) GTEST_SKIP() << why;
    KeychainSettings s = Keychain_GetSettings();
    // Moves the store onto the small disk for this test alone; TearDown puts back the settings
    // from before the fixture.
    s.rootFolder = disk->root() + "/kc";
    ASSERT_EQ(Keychain_Configure(s), KEYCHAIN_STATUS_OK);
    ASSERT_EQ(Keychain_Add(Item(kShared, "a", "secret"), nullptr), KEYCHAIN_STATUS_OK);
    ASSERT_EQ(Keychain_Add(Item(kShared, "b", "other"), nullptr), KEYCHAIN_STATUS_OK);
    // Taken before the disk fills up, as the reference for a byte-for-byte comparison after the
    // three failed changes.
    const std::string before = zqe_test::ReadFile(GroupFile(kShared));

    ASSERT_TRUE(disk->Fill(0));
    // The value of 8192 bytes makes the group file much larger than the few bytes it holds now, so
    // the change cannot fit into space the file already has.
    EXPECT_EQ(Keychain_Update(ByGeneric(kShared, "a"), Item("", "a", std::string(8192, 'n'))), KEYCHAIN_STATUS_IO);
    EXPECT_EQ(Keychain_Add(Item(kShared, "c", std::string(8192, 'c')), nullptr), KEYCHAIN_STATUS_IO);
    // Even a delete fails here, and "b" must remain readable: removing an item also means writing
    // the group's remaining items out.
    EXPECT_EQ(Keychain_Delete(ByGeneric(kShared, "b")), KEYCHAIN_STATUS_IO);
    EXPECT_TRUE(zqe_test::ReadFile(GroupFile(kShared)) == before);
    KeychainItem found;
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "a"), &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.service, "secret");
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "b"), &found), KEYCHAIN_STATUS_OK);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(s.rootFolder)) left.push_back(e.path().filename().string());
    // With a start position of 0, rfind can match at the very beginning alone, so npos means that
    // the name does not have this prefix.
    for (const auto& name : left) EXPECT_EQ(name.rfind(".tmp-", 0), std::string::npos) << name << " left";

    disk->Free();
    ASSERT_EQ(Keychain_Update(ByGeneric(kShared, "a"), Item("", "a", "renewed")), KEYCHAIN_STATUS_OK);
    ASSERT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "a"), &found), KEYCHAIN_STATUS_OK);
    EXPECT_EQ(found.service, "renewed");
}

TEST_F(KeychainTest, RefusesAStoreOthersCanWrite) {
    ASSERT_EQ(Keychain_Add(Item(kOther, "ccdconf", "infra = evil.example"), nullptr), KEYCHAIN_STATUS_OK);
    KeychainItem found;
    const std::string file = GroupFile(kOther);

    // Mode 0620 adds write permission for the group and 0602 below adds it for others. Either bit
    // is enough for a refusal, and the refusal covers searches as well as adds.
    ASSERT_EQ(chmod(file.c_str(), 0620), 0);
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kOther, "ccdconf"), &found), KEYCHAIN_STATUS_UNSAFE_STORE);
    EXPECT_EQ(Keychain_Add(Item(kOther, "x", "y"), nullptr), KEYCHAIN_STATUS_UNSAFE_STORE);
    ASSERT_EQ(chmod(file.c_str(), 0602), 0);
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kOther, "ccdconf"), &found), KEYCHAIN_STATUS_UNSAFE_STORE);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    // With the mode restored the same file is accepted again, so the verdict follows the current
    // mode and is not remembered from the failed calls.
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kOther, "ccdconf"), &found), KEYCHAIN_STATUS_OK);

    // The folder is checked too, while the file inside keeps its mode of 0600: whoever can write
    // to a folder can replace the files in it.
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kOther, "ccdconf"), &found), KEYCHAIN_STATUS_UNSAFE_STORE);
    // Restored before the link case, so that the link is the one thing left to cause a refusal
    // there.
    ASSERT_EQ(chmod(root_.c_str(), 0700), 0);

    // A group file that is a link to somewhere else is not followed.
    const std::string elsewhere = temp_ + "/elsewhere";
    // The link's target is the store's own file, with its contents, owner and mode unchanged.
    // Following the link would therefore find a valid group, and a refusal can come from the link
    // alone.
    ASSERT_EQ(rename(file.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kOther, "ccdconf"), &found), KEYCHAIN_STATUS_UNSAFE_STORE);
}

TEST_F(KeychainTest, RefusesAFileOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    ASSERT_EQ(Keychain_Add(Item(kOther, "ccdconf", "v"), nullptr), KEYCHAIN_STATUS_OK);
    // Only the owner changes. The mode stays owner-only, so the permission check has nothing to
    // object to and the ownership check is what answers.
    ASSERT_EQ(chown(GroupFile(kOther).c_str(), 65534, 65534), 0);
    KeychainItem found;
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kOther, "ccdconf"), &found), KEYCHAIN_STATUS_UNSAFE_STORE);
}

TEST_F(KeychainTest, DamagedGroupFilesAreReported) {
    ASSERT_EQ(Keychain_Add(Item(kShared, "a", "1"), nullptr), KEYCHAIN_STATUS_OK);
    const std::string good = GroupFile(kShared);
    KeychainItem found;

    {
        std::ofstream out(good, std::ios::binary | std::ios::trunc);
        // 0x0A opens field 1 and 0x7F announces 127 bytes, but 3 follow. The literal is split
        // because "abc" are hex digits and would otherwise be read as part of the \x7f escape.
        out << "\x0a\x7f" "abc";  // a length past the end
    }
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "a"), &found), KEYCHAIN_STATUS_DECODE);

    // The file of one group copied under another group's name is not taken for it.
    ASSERT_EQ(Keychain_Add(Item(kOther, "a", "1"), nullptr), KEYCHAIN_STATUS_OK);
    // These bytes parse without error, but the group name stored in them is kOther's.
    // ParseGroupFile compares it with the group asked for and reports a decode status.
    fs::copy_file(GroupFile(kOther), good, fs::copy_options::overwrite_existing);
    EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kShared, "a"), &found), KEYCHAIN_STATUS_DECODE);
}

TEST_F(KeychainTest, TwoProcessesAddingAtOnceLoseNothing) {
    constexpr int kPerProcess = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Failures are counted and passed on through the exit status, because a gtest
            // assertion failing in a child would be recorded in the child's copy of the test state
            // and not in the parent.
            int failures = 0;
            for (int i = 0; i < kPerProcess; ++i) {
                const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
                failures += Keychain_Add(Item(kShared, name, name), nullptr) != KEYCHAIN_STATUS_OK;
            }
            // Leaves the child at once. Returning instead would run the fixture's teardown and
            // then the remaining tests a second time, inside the child.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // A thread of this process adds at the same time.
    for (int i = 0; i < kPerProcess; ++i) {
        const std::string name = "parent-" + std::to_string(i);
        ASSERT_EQ(Keychain_Add(Item(kShared, name, name), nullptr), KEYCHAIN_STATUS_OK);
    }
    // One deadline serves both children, so the waiting ends after about 60 seconds in total, not
    // per child. Polling with WNOHANG keeps a child stuck on a lock from hanging the whole run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (pid_t pid : children) {
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            // The killed child is reaped before the test fails, so no zombie process stays behind.
            waitpid(pid, &status, 0);
            FAIL() << "child did not finish";
        }
        // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal has to
        // stop the test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Three writers with 40 names each make 120 items in one group file. A writer that saved a
    // list read before another's add would drop that item, and its name would be missing here.
    for (const std::string prefix : {"p0-", "p1-", "parent-"}) {
        for (int i = 0; i < kPerProcess; ++i) {
            KeychainItem found;
            EXPECT_EQ(Keychain_CopyMatching(ByGeneric(kShared, prefix + std::to_string(i)), &found),
                      KEYCHAIN_STATUS_OK)
                << prefix << i;
        }
    }
}

TEST(KeychainSettingsTest, DefaultsAndValidation) {
    const KeychainSettings d = Keychain_DefaultSettings();
    EXPECT_EQ(d.bundleSeedId, "TOBRIN0001");
    EXPECT_EQ(d.bundleId, "tobrin.photos");
    // Comparing vectors checks the order of the groups as well as their names.
    EXPECT_EQ(d.accessGroups, (std::vector<std::string>{"TOBRIN0001.qxtool", "TOBRIN0001.credentials",
                                                         "TOBRIN0001.com.norvel.cloud.Dev-Tool"}));
    KeychainSettings bad = d;
    // The other settings keep their default values, so the empty seed is the only reason for the
    // parameter error.
    bad.bundleSeedId.clear();
    EXPECT_EQ(Keychain_Configure(bad), KEYCHAIN_STATUS_PARAM);
}

}  // namespace
