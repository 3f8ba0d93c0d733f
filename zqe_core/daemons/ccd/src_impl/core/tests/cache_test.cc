// The cache object and its two files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "cache.hpp"
#include "virtual_device.hpp"
#include "ccd_error.h"
#include "ccd_test_util.h"

namespace {

using ccdtest::LogCapture;
using ccdtest::Summary;
using ccdtest::UserDataBytes;
using ccdtest::Varint;
using ccdtest::WriteBytes;

// Runs the real cache on files below root(). A test lays out the files it needs, calls Cache_Init,
// then checks the outcome through the cache's accessors under a CacheAutoLock, through the
// captured log, or by reading the bytes on disk. Both kinds of file start with a varint version:
// in main.bin one serialized CCDMainState follows, in userdata.bin the size of the summary, the
// summary, and the details up to the end.
class Cache : public ccdtest::CoreTest {
protected:
    void TearDown() override {
        // Runs after every test, including those that never started the cache or already quit it,
        // so a test that ends early on a failed ASSERT leaves no live cache to the next one.
        Cache_Quit();
        CoreTest::TearDown();
    }
    std::string mainBin() const { return root() + "/cache/main.bin"; }
    std::string userData(uint64_t id) const { return userDir(id) + "/userdata.bin"; }
    // The partial serialization skips protobuf's check for required fields, so a test can set just
    // the fields it cares about. Version 1 encodes as the single byte 0x01, which is why readers
    // below drop one byte with substr(1) before they parse.
    void writeMainState(const ccd::CCDMainState& s, uint32_t version = 1) {
        WriteBytes(mainBin(), Varint(version) + s.SerializePartialAsString());
    }
    void writeDeviceCredentials() {
        // The id is stored as eight bytes, high byte first: 0x3039 is device 12345. The explicit
        // length is needed because the literal starts with NUL bytes, where a plain C string would
        // end.
        WriteBytes(root() + "/device/deviceId", std::string("\0\0\0\0\0\0\x30\x39", 8));
        WriteBytes(root() + "/device/dev_cred_clear", "clear");
        WriteBytes(root() + "/device/dev_cred_secret", "secret");
        // Activation needs the device id of loaded credentials, as after the daemon's start.
        ASSERT_GE(VirtualDevice_LoadCredentials(), 0);
    }
    // Takes its own read lock, so the tests call it while they hold none. The ids are sorted to
    // make the comparison independent of the order in which the user folders were listed. The lock
    // is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<uint64_t> cachedUserIds() {
        CacheAutoLock l;
        EXPECT_EQ(l.LockForRead(), 0);
        std::vector<uint64_t> ids;
        for (const auto& u : __cache().cachedUsers.users()) ids.push_back(u.user_id());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Gives 0 when player slot 0 is empty, so 0 means nobody is signed in. The id is copied out
    // while the lock is held, and the player pointer never leaves the function.
    uint64_t signedInUser() {
        CacheAutoLock l;
        EXPECT_EQ(l.LockForRead(), 0);
        CachePlayer* p = cache_getUserByPlayerIndex(0);
        return p != nullptr ? p->user_id() : 0;
    }
};

TEST_F(Cache, FirstStartWithoutMainStateKeepsDefaultsAndListsExistingUsers) {
    WriteBytes(userData(0x1234), UserDataBytes(1, Summary(0x1234, "alice"), ccdtest::SignedInDetails()));
    LogCapture log;
    ASSERT_EQ(Cache_Init(), 0);
    EXPECT_TRUE(log.has("Unable to open static CCD state file at \"" + mainBin() + "\"; it may not exist yet"));
    EXPECT_EQ(signedInUser(), 0u);
    EXPECT_EQ(cachedUserIds(), (std::vector<uint64_t>{0x1234}));
    // The folder name is the user id in hex, padded with zeros to 16 digits.
    EXPECT_TRUE(std::filesystem::exists(root() + "/cache/users/0000000000001234"));
    CacheAutoLock l;
    ASSERT_EQ(l.LockForRead(), 0);
    EXPECT_EQ(cache_getBackgroundModeIntervalSecs(), 0);
    ASSERT_NE(cache_getCachedUserSummary("alice"), nullptr);
    // The lookup by name is case-sensitive: "alice" is in the list, "Alice" is not.
    EXPECT_EQ(cache_getCachedUserSummary("Alice"), nullptr);
    EXPECT_EQ(Cache_GetMaxPlayers(), 1);
}

TEST_F(Cache, MainStateRoundTripsAndKeepsFieldsTheCacheDoesNotSet) {
    ASSERT_EQ(Cache_Init(), 0);
    {
        // The block ends the write lock before the cache is quit and started again below.
        CacheAutoLock l;
        ASSERT_EQ(l.LockForWrite(), 0);
        // Changes through this reference touch the state in memory only; cache_writeMainState is
        // what puts them on disk.
        auto& s = __cache().mainState;
        s.set_running_title(99);
        s.set_background_mode_interval_sec(300);
        auto* out = s.add_logged_out_users();
        out->set_user_id(5);
        out->set_username("bob");
        out->set_reason(ccd::LOGOUT_REASON_CCDI_LOGOUT);
        ASSERT_EQ(cache_writeMainState(), 0);
    }
    EXPECT_EQ(ccdtest::ModeOf(mainBin()), 0600);
    EXPECT_EQ(ccdtest::ModeOf(root() + "/cache"), 0700);
    EXPECT_EQ(zqe_test::ReadFile(mainBin())[0], '\x01');
    Cache_Quit();
    ASSERT_EQ(Cache_Init(), 0);
    CacheAutoLock l;
    ASSERT_EQ(l.LockForRead(), 0);
    EXPECT_EQ(__cache().mainState.running_title(), 99u);
    // This field lies outside mainState, so finding 300 here shows that the start carries the
    // interval over from the file as well as loading the message.
    EXPECT_EQ(__cache().currentBackgroundIntervalSec, 300);
    ASSERT_EQ(__cache().mainState.logged_out_users_size(), 1);
    EXPECT_EQ(__cache().mainState.logged_out_users(0).username(), "bob");
}

TEST_F(Cache, DamagedMainStateStartsWithDefaultsNeverHalfRead) {
    ccd::CCDMainState s;
    // The interval and the logged-out user both differ from the defaults, so any field kept from a
    // rejected file would show in the checks below.
    s.set_background_mode_interval_sec(300);
    auto* out = s.add_logged_out_users();
    out->set_user_id(5);
    out->set_username("a long enough user name");
    out->set_reason(ccd::LOGOUT_REASON_CCDI_LOGOUT);
    const std::string good = s.SerializePartialAsString();
    // Each row pairs file bytes with the log text it must cause. Version 2 stands before an
    // otherwise good message, version 1 before a message short of its last six bytes, and 0xff
    // alone is a varint whose continuation bit announces a byte that never comes.
    struct Case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {Varint(2) + good, "Unsupported version (2) read from"},
        {Varint(1) + good.substr(0, good.size() - 6), "Failed to parse from"},
        {"\xff", "Failed to read version from"},
    };
    for (const auto& c : cases) {
        WriteBytes(mainBin(), c.bytes);
        LogCapture log;
        // A damaged main state does not fail the start; the cache comes up with defaults and says
        // why in the log.
        ASSERT_EQ(Cache_Init(), 0);
        EXPECT_TRUE(log.has(c.message)) << c.message;
        {
            CacheAutoLock l;
            ASSERT_EQ(l.LockForRead(), 0);
            EXPECT_EQ(cache_getBackgroundModeIntervalSecs(), 0) << c.message;
            EXPECT_EQ(__cache().mainState.logged_out_users_size(), 0) << c.message;
        }
        // Without the quit, the next round's file would meet a cache that is already started.
        Cache_Quit();
    }
}

TEST_F(Cache, UserDataRoundTripsWithPrivateModes) {
    ASSERT_EQ(Cache_Init(), 0);
    // A player built by hand, never activated: writeCachedData works from the object it is given
    // and needs no signed-in user.
    CachePlayer player;
    player.summary() = Summary(0xab, "carol");
    player.summary().set_account_id("acct");
    player.details() = ccdtest::SignedInDetails();
    player.details().set_notes_sync_path("/notes");
    {
        CacheAutoLock l;
        ASSERT_EQ(l.LockForWrite(), 0);
        ASSERT_EQ(writeCachedData(player), 0);
    }
    EXPECT_EQ(ccdtest::ModeOf(userData(0xab)), 0600);
    EXPECT_EQ(ccdtest::ModeOf(userDir(0xab)), 0700);
    EXPECT_EQ(ccdtest::ModeOf(root() + "/cache/users"), 0700);
    // The write also enters the user into the list in memory, with no restart in between.
    EXPECT_EQ(cachedUserIds(), (std::vector<uint64_t>{0xab}));
    // The file is the documented layout, read here without the cache's reader.
    const std::string bytes = zqe_test::ReadFile(userData(0xab));
    const std::string summary = player.summary().SerializeAsString();
    // The 2 stands for one version byte and one size byte. That holds while the summary is shorter
    // than 128 bytes; from 128 on its size would take two varint bytes and the offsets here would
    // shift.
    EXPECT_EQ(bytes.substr(0, 2 + summary.size()), Varint(1) + Varint(summary.size()) + summary);
    ccd::CachedUserDetails details;
    // The details carry no size of their own; they run from the end of the summary to the end of
    // the file.
    ASSERT_TRUE(details.ParseFromString(bytes.substr(2 + summary.size())));
    EXPECT_EQ(details.notes_sync_path(), "/notes");

    ccd::CachedUserSummary s;
    ccd::CachedUserDetails d;
    ASSERT_EQ(readCachedUserData(0xab, &s, &d), 0);
    EXPECT_EQ(s.account_id(), "acct");
    EXPECT_EQ(d.session().session_secret(), player.details().session().session_secret());
}

TEST_F(Cache, DamagedUserDataGivesItsCodeAndLeavesTheRecordsAsTheyWere) {
    const ccd::CachedUserSummary sum = Summary(0xab, "dave");
    const std::string summaryBytes = sum.SerializeAsString();
    const std::string details = ccdtest::SignedInDetails().SerializeAsString();
    // Only an unknown version has a code of its own; the other damage is reported as corruption.
    // In "other user" the file is well formed, but its summary names 0xac while it lies in the
    // folder of 0xab. In "summary cut" the size promises the whole summary and three bytes follow.
    struct Case {
        const char* name;
        std::string bytes;
        int rc;
    } cases[] = {
        {"version 2", UserDataBytes(2, sum, ccdtest::SignedInDetails()), CCD_ERROR_BAD_CACHE_VERSION},
        {"other user", UserDataBytes(1, Summary(0xac, "dave"), ccdtest::SignedInDetails()), CCD_ERROR_CACHE_CORRUPT},
        {"summary cut", Varint(1) + Varint(summaryBytes.size()) + summaryBytes.substr(0, 3), CCD_ERROR_CACHE_CORRUPT},
        {"no size", Varint(1), CCD_ERROR_CACHE_CORRUPT},
        {"empty", "", CCD_ERROR_CACHE_CORRUPT},
        {"details cut", Varint(1) + Varint(summaryBytes.size()) + summaryBytes + details.substr(0, details.size() - 3),
         CCD_ERROR_CACHE_CORRUPT},
        {"summary without name", UserDataBytes(1, [] { ccd::CachedUserSummary s; s.set_user_id(0xab); return s; }(),
                                               ccdtest::SignedInDetails()),
         CCD_ERROR_CACHE_CORRUPT},
    };
    for (const auto& c : cases) {
        WriteBytes(userData(0xab), c.bytes);
        // Both outputs start with marked values. A read that fails must leave them alone, even
        // where the summary parsed well and only the details were bad, so results may be handed
        // over only after the whole file has passed.
        ccd::CachedUserSummary s = Summary(1, "before");
        ccd::CachedUserDetails d;
        d.set_notes_sync_path("before");
        EXPECT_EQ(readCachedUserData(0xab, &s, &d), c.rc) << c.name;
        EXPECT_EQ(s.username(), "before") << c.name;
        EXPECT_EQ(d.notes_sync_path(), "before") << c.name;
    }
    // No file was written for this id, so the result is the failure to open it and not the
    // corruption code.
    EXPECT_EQ(readCachedUserData(0x999, nullptr, nullptr), UTIL_ERR_FOPEN);
}

TEST_F(Cache, DetailsWithoutSessionAreReadWithAWarning) {
    ccd::CachedUserDetails d;
    d.set_is_fake_user(false);
    WriteBytes(userData(0xab), UserDataBytes(1, Summary(0xab, "erin"), d));
    LogCapture log;
    ccd::CachedUserSummary s;
    ccd::CachedUserDetails got;
    // A missing session is no damage: the read succeeds and the log carries a warning. Refusing
    // such a user is left to the activation.
    EXPECT_EQ(readCachedUserData(0xab, &s, &got), 0);
    EXPECT_TRUE(log.has("Possible problem parsing details from " + userData(0xab)));
}

TEST_F(Cache, SummaryListSkipsOddFoldersAndDamagedFilesAndLeavesThemOnDisk) {
    WriteBytes(userData(0x1), UserDataBytes(1, Summary(0x1, "one"), ccdtest::SignedInDetails()));
    WriteBytes(userData(0xab), UserDataBytes(1, Summary(0xac, "wrong"), ccdtest::SignedInDetails()));
    // Three names that are no user: one that is not hex, one with 14 digits instead of 16, and one
    // with the right length but the id 0. The list checked below must hold none of them.
    std::filesystem::create_directories(root() + "/cache/users/notes");
    std::filesystem::create_directories(root() + "/cache/users/00000000000001");
    std::filesystem::create_directories(root() + "/cache/users/0000000000000000");
    LogCapture log;
    ASSERT_EQ(Cache_Init(), 0);
    EXPECT_EQ(cachedUserIds(), (std::vector<uint64_t>{0x1}));
    EXPECT_TRUE(log.has("Not a valid userId: \"notes\"; skipping."));
    EXPECT_TRUE(log.has("Not a valid userId: \"00000000000001\"; skipping."));
    EXPECT_TRUE(log.has("Failed to read user 00000000000000ab from cache; skipping."));
    // Skipping means leaving out of the list only; neither the odd folder nor the damaged file is
    // deleted.
    EXPECT_TRUE(std::filesystem::exists(root() + "/cache/users/notes"));
    EXPECT_TRUE(std::filesystem::exists(userData(0xab)));
    CacheAutoLock l;
    ASSERT_EQ(l.LockForWrite(), 0);
    // Asking for the skipped user directly gives the reader's code for a summary of another user,
    // and slot 0 stays empty.
    EXPECT_EQ(cache_activateUser(0, 0xab), CCD_ERROR_CACHE_CORRUPT);
    EXPECT_EQ(cache_getUserByPlayerIndex(0), nullptr);
}

TEST_F(Cache, RecordWithoutUserNameIsNotWritten) {
    ASSERT_EQ(Cache_Init(), 0);
    CachePlayer player;
    player.summary().set_user_id(0x77);
    CacheAutoLock l;
    ASSERT_EQ(l.LockForWrite(), 0);
    EXPECT_EQ(writeCachedData(player), CCD_ERROR_INVALID_USER_DATA);
    // The record is refused before anything is created, so no empty user folder stays behind.
    EXPECT_FALSE(std::filesystem::exists(userDir(0x77)));
}

TEST_F(Cache, SignedInUserIsReactivatedAndKeptSignedInAcrossTheStop) {
    // The credentials must be loaded before Cache_Init: the start reactivates the stored user only
    // when the device has them, and signs the user out otherwise.
    writeDeviceCredentials();
    WriteBytes(userData(0x42), UserDataBytes(1, Summary(0x42, "fay"), ccdtest::SignedInDetails()));
    ccd::CCDMainState s;
    s.set_logged_in_user(0x42);
    writeMainState(s);
    LogCapture log;
    ASSERT_EQ(Cache_Init(), 0);
    // The log prints ids in decimal: 0x42 is 66.
    EXPECT_TRUE(log.has("Reactivating user 66"));
    EXPECT_EQ(signedInUser(), 0x42u);
    {
        CacheAutoLock l;
        ASSERT_EQ(l.LockForRead(), 0);
        const CachePlayer* p = cache_getUserByUserId(0x42);
        ASSERT_NE(p, nullptr);
        // An active player has a nonzero activation id, and the lookups by user id and by
        // activation id lead to the same object.
        EXPECT_NE(p->activationId(), 0u);
        EXPECT_EQ(cache_getUserByActivationId(p->activationId()), p);
    }
    Cache_Quit();
    EXPECT_TRUE(log.has("Deactivating user 66, idx=0"));
    // The stop empties the player slot but must keep logged_in_user in main.bin, since that field
    // is what lets the next start reactivate the user.
    ccd::CCDMainState onDisk;
    const std::string bytes = zqe_test::ReadFile(mainBin());
    ASSERT_TRUE(onDisk.ParseFromString(bytes.substr(1)));
    EXPECT_EQ(onDisk.logged_in_user(), 0x42u);
}

TEST_F(Cache, SignedInUserWithoutDeviceCredentialsIsSignedOutOnDisk) {
    WriteBytes(userData(0x42), UserDataBytes(1, Summary(0x42, "fay"), ccdtest::SignedInDetails()));
    ccd::CCDMainState s;
    s.set_logged_in_user(0x42);
    writeMainState(s);
    LogCapture log;
    ASSERT_EQ(Cache_Init(), 0);
    EXPECT_TRUE(log.has("Device credentials have been removed; logging-out 66"));
    EXPECT_EQ(signedInUser(), 0u);
    // Read while the cache still runs, so the sign-out was saved by Cache_Init itself and not by a
    // later quit.
    ccd::CCDMainState onDisk;
    ASSERT_TRUE(onDisk.ParseFromString(zqe_test::ReadFile(mainBin()).substr(1)));
    EXPECT_EQ(onDisk.logged_in_user(), 0u);
}

TEST_F(Cache, ActivationRefusesSignedOutRecords) {
    writeDeviceCredentials();
    ccd::CachedUserDetails signedOut = ccdtest::SignedInDetails();
    // Only the session is emptied; the rest of the record stays valid, so the refusal below comes
    // from the missing session and not from a damaged file.
    signedOut.mutable_session()->Clear();
    WriteBytes(userData(0x42), UserDataBytes(1, Summary(0x42, "fay"), signedOut));
    ASSERT_EQ(Cache_Init(), 0);
    CacheAutoLock l;
    ASSERT_EQ(l.LockForWrite(), 0);
    // There is one player slot, so index 1 is out of range. The index is judged before the record:
    // the same user in slot 0 gets CCD_ERROR_NOT_SIGNED_IN.
    EXPECT_EQ(cache_activateUser(1, 0x42), CCD_ERROR_PARAMETER);
    EXPECT_EQ(cache_activateUser(0, 0x42), CCD_ERROR_NOT_SIGNED_IN);
    EXPECT_EQ(cache_getUserByPlayerIndex(0), nullptr);
}

TEST_F(Cache, DumpsShowSecretsOnlyByTheirLength) {
    writeDeviceCredentials();
    ccd::CachedUserDetails d = ccdtest::SignedInDetails();
    d.mutable_session()->set_session_secret("TOPSECRETVALUE42");
    d.mutable_session()->set_ans_login_blob("BLOBBLOBBLOB");
    auto* cred = d.mutable_session()->add_ccd_creds();
    cred->set_ccd_svr_user_id(1);
    cred->set_ccd_svr_device_id(2);
    cred->set_ccd_svr_inst_id(3);
    cred->set_ccd_session_key("PEERKEY");
    cred->set_ccd_login_blob("PEERBLOB");
    WriteBytes(userData(0x42), UserDataBytes(1, Summary(0x42, "gus"), d));
    ccd::CCDMainState s;
    s.set_logged_in_user(0x42);
    writeMainState(s);
    ASSERT_EQ(Cache_Init(), 0);
    // Capturing starts after Cache_Init, so the text holds what the dump writes and nothing from
    // the start.
    LogCapture log;
    Cache_LogAllCaches();
    const std::string text = log.text();
    EXPECT_NE(text.find("CACHE (summary)"), std::string::npos);
    EXPECT_NE(text.find("player[0]: 66 \"gus\""), std::string::npos);
    EXPECT_NE(text.find("cached_user[0]: 66 \"gus\""), std::string::npos);
    // The lengths are those of the values set above: TOPSECRETVALUE42 has 16 characters,
    // BLOBBLOBBLOB 12 and PEERKEY 7.
    EXPECT_NE(text.find("session_secret: <16 bytes>"), std::string::npos);
    EXPECT_NE(text.find("ans_login_blob: <12 bytes>"), std::string::npos);
    EXPECT_NE(text.find("ccd_session_key: <7 bytes>"), std::string::npos);
    // The length markers alone would not prove that a value is not also printed elsewhere in the
    // dump, so the raw strings are searched for too.
    for (const char* secret : {"TOPSECRETVALUE42", "BLOBBLOBBLOB", "PEERKEY", "PEERBLOB", "IIIIIIII", "VVVVVVVV"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(Cache, DumpWithoutCacheSaysSoAndNothingMore) {
    LogCapture log;
    Cache_LogSummary();
    // Cache_Init was not called, so the read lock is refused and the dump stops before its
    // heading.
    EXPECT_TRUE(log.has("LockForRead returned -14171"));
    EXPECT_FALSE(log.has("CACHE (summary)"));
}

TEST(CachedUserDataFlags, SetUnsetAndDebugString) {
    CachedUserDataFlags f = CachedUserDataFlags::NONE;
    EXPECT_EQ(f.debugString(), "{ }");
    // One value can stand for several flags; the output lists them in a fixed order, whatever the
    // order of the calls.
    f.set(CachedUserDataFlags::DEVICES_PSNS);
    f.set(CachedUserDataFlags::DSETS);
    EXPECT_EQ(f.debugString(), "{ dsets devices psns }");
    f.unset(CachedUserDataFlags::PSNS);
    EXPECT_EQ(f.debugString(), "{ dsets devices }");
    EXPECT_EQ(CachedUserDataFlags::ALL.debugString(), "{ dsets subs devices psns }");
    CachedUserDataFlags g = CachedUserDataFlags::DSETS_SUBS_DEVICES_PSNS;
    g.unset(CachedUserDataFlags::ALL);
    EXPECT_EQ(g, CachedUserDataFlags::NONE);
    // ALL prints the same four names, and unsetting it clears all four, yet the two are not equal:
    // ALL holds more than the named flags.
    EXPECT_FALSE(CachedUserDataFlags::DSETS_SUBS_DEVICES_PSNS == CachedUserDataFlags::ALL);
}

// A process killed at any moment while it rewrites the cache files leaves files that
// read back whole: the old record or the new one.
TEST_F(Cache, KillDuringWritesNeverLeavesADamagedFile) {
    // Started before the fork, so each child inherits a ready cache. The child's changes in memory
    // stay its own; the parent sees only the files.
    ASSERT_EQ(Cache_Init(), 0);
    // The fixed seed repeats the same sleeps in each run, though the exact point of the kill still
    // depends on scheduling.
    std::mt19937 rng(12345);
    for (int round = 0; round < 6; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CachePlayer player;
            player.summary() = Summary(0x5, "kim");
            player.details() = ccdtest::SignedInDetails();
            // The loop has no exit: the child must never return into the test framework, and ends
            // only by the kill.
            for (uint64_t i = 0;; ++i) {
                // The length moves from 1000 up to 5999 letters plus the digits of i, so
                // successive records differ in size and a mix of old and new bytes has a chance to
                // show.
                player.details().set_notes_sync_path(std::string(1000 + i % 5000, 'n') + std::to_string(i));
                CacheAutoLock l;
                l.LockForWrite();
                writeCachedData(player);
                __cache().mainState.set_running_title(i);
                cache_writeMainState();
            }
        }
        // Between 5 and 44 milliseconds, to hit different points of the writing.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
        kill(pid, SIGKILL);
        int status = 0;
        // Collects the child and makes sure that it is gone before its files are read.
        waitpid(pid, &status, 0);
        // A kill before the first finished write leaves no file, which is allowed. Files of
        // earlier rounds stay, so later rounds also test the replacement of an existing record.
        if (std::filesystem::exists(userData(0x5))) {
            ccd::CachedUserSummary s;
            ccd::CachedUserDetails d;
            EXPECT_EQ(readCachedUserData(0x5, &s, &d), 0) << "round " << round;
            EXPECT_EQ(s.username(), "kim");
        }
        if (std::filesystem::exists(mainBin())) {
            // Checked on the raw bytes, because Cache_Init would hide a damaged main state by
            // starting with defaults.
            const std::string bytes = zqe_test::ReadFile(mainBin());
            ccd::CCDMainState m;
            ASSERT_FALSE(bytes.empty());
            EXPECT_EQ(bytes[0], '\x01');
            EXPECT_TRUE(m.ParseFromString(bytes.substr(1))) << "round " << round;
        }
    }
}

}  // namespace
