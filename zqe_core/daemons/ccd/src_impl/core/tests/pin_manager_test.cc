// The pinned-media store on a real database file in a temporary pin directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "cache_reactivation.hpp"
#include "ccd_error.h"
#include "mca_test_util.h"
#include "mm_test_support.h"
#include "pin_manager.hpp"
#include "test_support.h"

using mcatest::RawDb;

namespace {

// Runs the pinned-media store against a real SQLite file and checks it through its return codes,
// its log lines and a second raw connection to the same file. The store is reached through free
// functions that share one process-wide state, so the pin directory has to be set before Init, and
// Destroy has to run before the next test begins. The fixture does the setting and the destroying
// but leaves Init to each test, because several tests look at the store before Init or after one
// that failed. Rows hold a path, an object id and a device id, and can be looked up by path or by
// the other two together.
class PinManager : public ::testing::Test {
protected:
    // The store puts its file, named db, straight into this directory, so dbPath() has to change
    // together with this string.
    void SetUp() override { PinnedMediaManager_SetPinDir(dir_.path() + "/pin/"); }
    // Also runs after tests that never called Init or already called Destroy, so a repeated
    // Destroy has to be harmless.
    void TearDown() override { PinnedMediaManager_Destroy(); }
    std::string dbPath() const { return dir_.path() + "/pin/db"; }

    // As a member it outlives TearDown, so the store is closed before the directory object is
    // destroyed.
    mmtest::TempDir dir_;
};

TEST_F(PinManager, EveryOperationWaitsForInit) {
    mmtest::LogCapture log;
    pinned_media_item item;
    EXPECT_EQ(CCD_ERROR_NOT_INIT, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/a", "x", 7));
    EXPECT_EQ(CCD_ERROR_NOT_INIT, PinnedMediaManager_RemovePinnedMediaItem("/a"));
    EXPECT_EQ(CCD_ERROR_NOT_INIT, PinnedMediaManager_GetPinnedMediaItem("/a", item));
    EXPECT_EQ(CCD_ERROR_NOT_INIT, PinnedMediaManager_GetPinnedMediaItem("x", 7, item));
    EXPECT_EQ(CCD_ERROR_NOT_INIT, PinnedMediaManager_RemoveAllPinnedMediaItems());
    EXPECT_EQ(CCD_ERROR_NOT_INIT, PinnedMediaManager_RemoveAllPinnedMediaItemsByDeviceId(7));
    // One line for each of the six refused calls above.
    EXPECT_EQ(6, log.count("Need to call PinnedMediaManager_Init()"));
    EXPECT_EQ(0, PinnedMediaManager_Destroy());
    EXPECT_FALSE(std::filesystem::exists(dbPath()));
}

TEST_F(PinManager, FreshDatabaseHasSchemaVersionOne) {
    mmtest::LogCapture log;
    ASSERT_EQ(0, PinnedMediaManager_Init());
    EXPECT_TRUE(log.has("Current schema version of pin_manager: 1"));
    EXPECT_TRUE(std::filesystem::exists(dbPath()));
    EXPECT_EQ(0, PinnedMediaManager_Destroy());
    EXPECT_EQ(CCD_ERROR_NOT_INIT, PinnedMediaManager_RemoveAllPinnedMediaItems());
}

TEST_F(PinManager, InsertsReplacesAndLooksUp) {
    ASSERT_EQ(0, PinnedMediaManager_Init());
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/A", "X", 7));
    // Same path again: the row (/A, X, 7) becomes (/A, Y, 8), which is why the lookup of X on
    // device 7 misses further down.
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/A", "Y", 8));
    // SQLite integers are signed 64-bit, so this id does not fit as a positive value. It has to
    // work both as a search key and as a result.
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/B", "Z", UINT64_MAX));

    pinned_media_item item;
    ASSERT_EQ(0, PinnedMediaManager_GetPinnedMediaItem("/A", item));
    EXPECT_EQ("/A", item.path);
    EXPECT_EQ("Y", item.object_id);
    EXPECT_EQ(8u, item.device_id);
    ASSERT_EQ(0, PinnedMediaManager_GetPinnedMediaItem("Z", UINT64_MAX, item));
    EXPECT_EQ("/B", item.path);
    EXPECT_EQ(UINT64_MAX, item.device_id);

    // Started only after the successful lookups, so the problem count below covers just the two
    // misses.
    mmtest::LogCapture log;
    EXPECT_EQ(CCD_ERROR_NOT_FOUND, PinnedMediaManager_GetPinnedMediaItem("X", 7, item));
    EXPECT_EQ(CCD_ERROR_NOT_FOUND, PinnedMediaManager_GetPinnedMediaItem("/missing", item));
    // The item still holds the last hit: a miss must not touch the caller's output.
    EXPECT_EQ("/B", item.path) << "left as it was";
    EXPECT_TRUE(log.has("No such item in database. (path=/missing)"));
    EXPECT_TRUE(log.has("No such item in database. (object_id=X, device_id=7)"));
    EXPECT_EQ(0, log.problems()) << "a miss is a debug line only";

    RawDb raw(dbPath());
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/A", "Y", "8"}}),
              raw.rows("SELECT path, object_id, device_id FROM pin_item WHERE path='/A'"));
}

TEST_F(PinManager, RemovesByPathAndByDevice) {
    ASSERT_EQ(0, PinnedMediaManager_Init());
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/a", "1", 7));
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/b", "2", 7));
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/c", "3", 9));
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/d", "4", 9));
    // Removing a path that has no row counts as success.
    EXPECT_EQ(0, PinnedMediaManager_RemovePinnedMediaItem("/not-stored"));
    EXPECT_EQ(0, PinnedMediaManager_RemovePinnedMediaItem("/d"));
    // Takes /a and /b. With /d already removed by path, only /c of device 9 is left.
    EXPECT_EQ(0, PinnedMediaManager_RemoveAllPinnedMediaItemsByDeviceId(7));
    pinned_media_item item;
    EXPECT_EQ(CCD_ERROR_NOT_FOUND, PinnedMediaManager_GetPinnedMediaItem("/a", item));
    EXPECT_EQ(CCD_ERROR_NOT_FOUND, PinnedMediaManager_GetPinnedMediaItem("/b", item));
    EXPECT_EQ(CCD_ERROR_NOT_FOUND, PinnedMediaManager_GetPinnedMediaItem("/d", item));
    ASSERT_EQ(0, PinnedMediaManager_GetPinnedMediaItem("/c", item));
    EXPECT_EQ(0, PinnedMediaManager_RemoveAllPinnedMediaItems());
    EXPECT_EQ(CCD_ERROR_NOT_FOUND, PinnedMediaManager_GetPinnedMediaItem("/c", item));
}

TEST_F(PinManager, ReopeningKeepsTheRows) {
    ASSERT_EQ(0, PinnedMediaManager_Init());
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/kept", "o", 3));
    ASSERT_EQ(0, PinnedMediaManager_Destroy());
    ASSERT_EQ(0, PinnedMediaManager_Init());
    pinned_media_item item;
    ASSERT_EQ(0, PinnedMediaManager_GetPinnedMediaItem("/kept", item));
    EXPECT_EQ("o", item.object_id);
}

TEST_F(PinManager, NullObjectIdIsABadColumn) {
    ASSERT_EQ(0, PinnedMediaManager_Init());
    {
        RawDb raw(dbPath());
        // Written past the store, on a connection of its own, to get a NULL into the object id
        // column.
        raw.exec("INSERT INTO pin_item VALUES ('/null', NULL, 5)");
    }
    mmtest::LogCapture log;
    pinned_media_item item;
    EXPECT_EQ(PIN_MANAGER_ERR_NO_DB, PinnedMediaManager_GetPinnedMediaItem("/null", item));
    // The index counts from zero: path is 0, object_id is 1.
    EXPECT_TRUE(log.has("Bad column type index: 1"));
    EXPECT_EQ("", item.path) << "not filled";
    // In SQL a comparison with NULL is not true, so this row cannot match a lookup by object id,
    // and the answer is a miss, not a bad column.
    EXPECT_EQ(CCD_ERROR_NOT_FOUND, PinnedMediaManager_GetPinnedMediaItem("", 5, item));
}

// A failing write rolls back: the connection is not left inside the transaction, so the
// next writes go through, and the failed one left nothing behind.
TEST_F(PinManager, KeepsWorkingAfterAFailedWrite) {
    ASSERT_EQ(0, PinnedMediaManager_Init());
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/before", "b", 1));
    {
        RawDb raw(dbPath());
        // RAISE(ABORT) undoes the failing statement but leaves the surrounding transaction open,
        // so the rollback is up to the store. The triggers refuse only an insert of /fail and a
        // delete of /before; other writes pass.
        raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON pin_item WHEN NEW.path='/fail' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
                 "CREATE TRIGGER refuse_delete BEFORE DELETE ON pin_item WHEN OLD.path='/before' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    }
    {
        mmtest::LogCapture log;
        const int rc = PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/fail", "f", 2);
        // The store returns SQLite's code negated: SQLITE_CONSTRAINT is 19, hence the -19 in the
        // log.
        EXPECT_EQ(-SQLITE_CONSTRAINT, rc);
        EXPECT_TRUE(log.has("Failed to insert pinned_media_item, rv = -19 (path=/fail, object_id=f, device_id=2)"));
        EXPECT_EQ(-SQLITE_CONSTRAINT, PinnedMediaManager_RemovePinnedMediaItem("/before"));
        EXPECT_TRUE(log.has("Failed to delete pinned_media_item, rv = -19 (path=/before)"));
    }
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/after", "a", 3));
    ASSERT_EQ(0, PinnedMediaManager_RemovePinnedMediaItem("/after"));
    ASSERT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/after", "a2", 3));
    // Another connection sees the committed rows only: nothing is held open.
    RawDb raw(dbPath());
    // /before survived its refused delete, /fail never got in, and /after is there from its second
    // insert.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"/after"}, {"/before"}}),
              raw.rows("SELECT path FROM pin_item ORDER BY path"));
    // BEGIN IMMEDIATE asks for the write lock at once, which SQLite refuses while another
    // connection has a write transaction open.
    raw.exec("BEGIN IMMEDIATE; COMMIT;");
}

TEST_F(PinManager, FailedOpenLeavesAStoreWithoutConnection) {
    // A regular file where the pin directory should be: the folder cannot be made.
    mmtest::writeBytes(dir_.path() + "/pin", "not a directory");
    mmtest::LogCapture log;
    // The open's own code, not the missing handle's.
    EXPECT_EQ(-SQLITE_CANTOPEN, PinnedMediaManager_Init());
    EXPECT_TRUE(log.has("Failed to open pin_manager db, rv = "));
    // The schema version is still asked for without a connection and logs its own -1, yet Init
    // returns the code of the open, -14.
    EXPECT_TRUE(log.has("Failed to get pin_manager db schema version, rv = -1"));
    pinned_media_item item;
    // After a failed Init the calls no longer answer CCD_ERROR_NOT_INIT: the store counts as
    // initialised, but without a database.
    EXPECT_EQ(PIN_MANAGER_ERR_NO_DB, PinnedMediaManager_GetPinnedMediaItem("/a", item));
    EXPECT_EQ(PIN_MANAGER_ERR_NO_DB, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/a", "x", 1));
    EXPECT_EQ(PIN_MANAGER_ERR_NO_DB, PinnedMediaManager_RemoveAllPinnedMediaItems());

    // The next Init retries the open.
    std::filesystem::remove(dir_.path() + "/pin");
    // No Destroy is needed between the failed Init and this one.
    ASSERT_EQ(0, PinnedMediaManager_Init());
    EXPECT_EQ(0, PinnedMediaManager_InsertOrUpdatePinnedMediaItem("/a", "x", 1));
}

// The store on a disk with no room left: its Init tells the database's failure (which
// passes once there is room, so a user's activation is tried again), and the next Init
// after room came back opens it.
TEST(PinManagerFullDisk, AFullDiskIsToldAsSuchAndTheNextInitOpens) {
    std::string why;
    auto disk = zqe_test::SmallDisk::Mount(std::size_t{1} << 20, &why);
    if (!disk) GTEST_SKIP() << why;
    PinnedMediaManager_SetPinDir(disk->root() + "/pin/");
    // Filled before Init, so that creating the database is what meets the full disk.
    ASSERT_TRUE(disk->Fill(0));
    const int rc = PinnedMediaManager_Init();
    // The missing-connection code would hide the cause from Cache_ActivationMayPassLater, which
    // decides by the code alone.
    EXPECT_NE(rc, PIN_MANAGER_ERR_NO_DB);
    EXPECT_TRUE(Cache_ActivationMayPassLater(rc)) << rc;
    PinnedMediaManager_Destroy();
    disk->Free();
    EXPECT_EQ(0, PinnedMediaManager_Init());
    // There is no fixture here to do it, and the store has to be closed before the disk object
    // goes out of scope.
    PinnedMediaManager_Destroy();
}

// The module serialises callers on several threads (the local HTTP service's connections).
TEST_F(PinManager, ConcurrentCallersAllLand) {
    ASSERT_EQ(0, PinnedMediaManager_Init());
    constexpr int kThreads = 4;
    constexpr int kItems = 50;
    std::vector<std::thread> threads;
    // One slot per thread, so the counts need no lock; they are read only after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kItems; i++) {
                // Paths such as /t2/17 are unique to a thread and item, so no insert replaces
                // another thread's row.
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                pinned_media_item item;
                if (PinnedMediaManager_InsertOrUpdatePinnedMediaItem(path, "o", t) != 0 ||
                    PinnedMediaManager_GetPinnedMediaItem(path, item) != 0 || item.path != path) {
                    failures[t]++;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
    RawDb raw(dbPath());
    // 4 threads with 50 items each make 200 rows, so a lost insert shows here even if its thread
    // saw no error.
    EXPECT_EQ(std::to_string(kThreads * kItems), raw.value("SELECT COUNT(*) FROM pin_item"));
}

TEST_F(PinManager, WithoutPinDirectoryNothingIsCreated) {
    PinnedMediaManager_SetPinDir("");
    mmtest::LogCapture log;
    EXPECT_EQ(PIN_MANAGER_ERR_NO_DB, PinnedMediaManager_Init());
    EXPECT_TRUE(log.has("No pin directory set"));
    // A file name added to an unset directory would be a relative path, leaving the database in
    // the working directory.
    EXPECT_FALSE(std::filesystem::exists("db"));
}

}  // namespace
