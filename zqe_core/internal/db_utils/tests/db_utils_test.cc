/*
 * Runs Util_OpenDbHandle against real files in a temporary folder and against an in-memory
 * database. Settings of the connection, such as the busy time-out, are queried through the
 * returned handle, while the journal mode kept in a file is read back through a second connection
 * after the first is closed. The failure cases check both the SQLite code and that the output
 * pointer was cleared.
 */
#include <gtest/gtest.h>

#include <string>

#include "db_utils.h"
#include "test_support.h"

namespace {

using zqe_test::TempDir;

// First column of the first row of `sql`, through a plain connection of the test's own.
std::string queryText(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    // Stays in place when the statement cannot be prepared or gives no row, so a failed query
    // shows up in the comparison.
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // The text belongs to the statement, so it is copied before sqlite3_finalize releases it.
        out = text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
    return out;
}

std::string journalModeOf(const std::string& path) {
    sqlite3* db = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so needs a void
    // function.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const std::string mode = queryText(db, "PRAGMA journal_mode");
    sqlite3_close(db);
    return mode;
}

// Builds the file without Util_OpenDbHandle, so it keeps SQLite's default rollback journal,
// reported as "delete". A failed ASSERT leaves only this helper; the calling test goes on.
void makePlainDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(42);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(UtilDb, WritableCreateLeavesDatabaseInWalMode) {
    TempDir tmp;
    const std::string path = tmp / "new.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(Util_OpenDbHandle(path, true, true, &db), SQLITE_OK);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(queryText(db, "PRAGMA busy_timeout"), std::to_string(UTIL_DB_BUSY_TIMEOUT_MS));
    // Serialized mode: the handle carries its own mutex.
    EXPECT_NE(sqlite3_db_mutex(db), nullptr);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // Write-ahead logging is a property of the file, seen by any later connection.
    EXPECT_EQ(journalModeOf(path), "wal");
}

TEST(UtilDb, ReadOnlyOpenRunsNoPragma) {
    TempDir tmp;
    const std::string path = tmp / "plain.db";
    makePlainDatabase(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(Util_OpenDbHandle(path, false, false, &db), SQLITE_OK);
    EXPECT_EQ(queryText(db, "SELECT x FROM t"), "42");
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_READONLY);
    sqlite3_close(db);
    EXPECT_EQ(journalModeOf(path), "delete");
}

TEST(UtilDb, MissingDatabaseWithoutCreateFails) {
    TempDir tmp;
    // A non-null marker that is never dereferenced: it proves that the failing call itself sets
    // the pointer to null.
    sqlite3* db = reinterpret_cast<sqlite3*>(0x1);
    EXPECT_EQ(Util_OpenDbHandle(tmp / "absent.db", true, false, &db), SQLITE_CANTOPEN);
    EXPECT_EQ(db, nullptr);
    db = reinterpret_cast<sqlite3*>(0x1);
    // Even with create, SQLite makes only the database file and not its parent folders.
    EXPECT_EQ(Util_OpenDbHandle(tmp / "no/such/dir/x.db", true, true, &db), SQLITE_CANTOPEN);
    EXPECT_EQ(db, nullptr);
}

TEST(UtilDb, FileThatIsNotADatabaseFailsAtTheJournalSwitch) {
    TempDir tmp;
    const std::string path = tmp / "junk.db";
    ASSERT_TRUE(zqe_test::WriteFile(path, std::string(4096, 'j'))) << path;
    sqlite3* db = reinterpret_cast<sqlite3*>(0x1);
    EXPECT_EQ(Util_OpenDbHandle(path, true, false, &db), SQLITE_NOTADB);
    EXPECT_EQ(db, nullptr);
}

TEST(UtilDb, DatabaseThatKeepsAnotherModeStillOpens) {
    sqlite3* db = nullptr;
    ::testing::internal::CaptureStdout();
    const int rc = Util_OpenDbHandle(":memory:", true, true, &db);
    // Ends the capture before the ASSERTs, which could otherwise return with stdout still
    // redirected.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, SQLITE_OK);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(queryText(db, "PRAGMA journal_mode"), "memory");
    EXPECT_NE(out.find("Setting wal journal_mode failed:(journal_mode,memory)"), std::string::npos);
    sqlite3_close(db);
}

}  // namespace
