// The statement cache under the catalog's statements: a text runs on the statement
// prepared the first time, behaves as a freshly prepared one would, and lets the
// connection close.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "McaDb.hpp"
#include "SqliteStatement.hpp"
#include "ccd_error.h"
#include "mca_test_util.h"
#include "mm_test_support.h"

using mcatest::RawDb;

namespace {

int toCode(int sqliteResult) { return CCD_McaDbSqliteToCode(sqliteResult); }

const char* const kInsert = "INSERT INTO t (a, b) VALUES (?, ?)";

class McaStatementCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
        sqlite3_busy_timeout(db_, 5000);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db_, "PRAGMA journal_mode=WAL; CREATE TABLE t (a TEXT, b INTEGER);",
                                          nullptr, nullptr, nullptr));
    }
    void TearDown() override {
        cache_.clear();
        EXPECT_EQ(SQLITE_OK, sqlite3_close(db_));
    }
    std::string path() const { return dir_ / "s.db"; }

    // One insert through the cache (or without it); `b` unbound when absent.
    int insert(const std::string& a, std::optional<int64_t> b, bool cached = true, sqlite3_stmt** used = nullptr) {
        SqliteStatement stmt(db_, "insert", toCode, cached ? &cache_ : nullptr);
        int rc = stmt.prepare(kInsert);
        if (rc == 0) rc = stmt.bindText(1, a);
        if (rc == 0 && b) rc = stmt.bindInt64(2, *b);
        if (rc == 0) rc = stmt.stepWrite();
        if (used != nullptr) *used = stmt.get();
        return stmt.finalize(rc);
    }

    mmtest::TempDir dir_;
    sqlite3* db_ = nullptr;
    SqliteStatementCache cache_;
};

TEST_F(McaStatementCache, RepeatedTextRunsTheKeptStatementWithFreshBindings) {
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* second = nullptr;
    ASSERT_EQ(0, insert("x", 5, true, &first));
    // The second use leaves parameter 2 unbound: it must be NULL, not the 5 of the first.
    ASSERT_EQ(0, insert("y", std::nullopt, true, &second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(1u, cache_.size());

    RawDb raw(path());
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"x", "5"}, {"y", "NULL"}}),
              raw.rows("SELECT a, b FROM t ORDER BY rowid"));
}

TEST_F(McaStatementCache, NestedUseOfOneTextGetsItsOwnStatement) {
    SqliteStatement outer(db_, "outer", toCode, &cache_);
    ASSERT_EQ(0, outer.prepare(kInsert));
    ASSERT_EQ(0, outer.bindText(1, "outer"));
    sqlite3_stmt* inner = nullptr;
    ASSERT_EQ(0, insert("inner", 1, true, &inner));
    EXPECT_NE(outer.get(), inner);
    ASSERT_EQ(0, outer.stepWrite());
    ASSERT_EQ(0, outer.finalize(0));
    EXPECT_EQ(1u, cache_.size());

    RawDb raw(path());
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"inner", "1"}, {"outer", "NULL"}}),
              raw.rows("SELECT a, b FROM t ORDER BY rowid"));
}

TEST_F(McaStatementCache, FullCacheDropsTheLeastRecentlyUsed) {
    SqliteStatementCache small(2);
    const std::vector<std::string> texts = {"SELECT 1", "SELECT 2", "SELECT 3"};
    std::vector<sqlite3_stmt*> firstRun;
    for (const std::string& sql : texts) {
        SqliteStatement stmt(db_, "select", toCode, &small);
        ASSERT_EQ(0, stmt.prepare(sql));
        EXPECT_EQ(SQLITE_ROW, stmt.stepRead());
        firstRun.push_back(stmt.get());
        ASSERT_EQ(0, stmt.finalize(0));
    }
    EXPECT_EQ(2u, small.size());
    // "SELECT 3" is still the statement kept.
    SqliteStatement again(db_, "select", toCode, &small);
    ASSERT_EQ(0, again.prepare(texts[2]));
    EXPECT_EQ(firstRun[2], again.get());
    EXPECT_EQ(SQLITE_ROW, again.stepRead());
    EXPECT_EQ(3, again.columnInt64(0));
    ASSERT_EQ(0, again.finalize(0));
    small.clear();
}

// Failures come back with the same codes and log lines as from a statement prepared anew,
// and the kept statement keeps working after them.
TEST_F(McaStatementCache, FailuresMatchAFreshStatement) {
    ASSERT_EQ(0, insert("warm", 1));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db_,
                                      "CREATE TRIGGER refuse BEFORE INSERT ON t WHEN NEW.a='bad' "
                                      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;",
                                      nullptr, nullptr, nullptr));
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "fresh");
        mmtest::LogCapture log;
        EXPECT_EQ(CCD_McaDbSqliteToCode(SQLITE_CONSTRAINT), insert("bad", 2, cached));
        EXPECT_EQ(1, log.count("Failed to execute prepared stmt: -17119, refused by test"));
        EXPECT_EQ(1, log.count("Failed finalizing statement:19, refused by test"));
        EXPECT_EQ(0, insert("good", 3, cached));
    }
    RawDb raw(path());
    EXPECT_EQ("0", raw.value("SELECT COUNT(*) FROM t WHERE a='bad'"));
}

TEST_F(McaStatementCache, SchemaChangedByAnotherConnection) {
    ASSERT_EQ(0, insert("x", 1));
    {
        RawDb raw(path());
        raw.exec("DROP TABLE t; CREATE TABLE t (b INTEGER, extra TEXT, a TEXT)");
    }
    ASSERT_EQ(0, insert("y", 2));
    {
        RawDb raw(path());
        EXPECT_EQ((std::vector<std::vector<std::string>>{{"y", "2", "NULL"}}), raw.rows("SELECT a, b, extra FROM t"));
        raw.exec("DROP TABLE t");
    }
    mmtest::LogCapture log;
    EXPECT_EQ(CCD_McaDbSqliteToCode(SQLITE_ERROR), insert("z", 3));
    EXPECT_TRUE(log.has("no such table: t"));
}

// A read that stopped at its first row is reset when handed back, so it holds no read
// transaction (no snapshot that would keep the log from being checkpointed).
TEST_F(McaStatementCache, HandedBackReadIsReset) {
    for (int i = 0; i < 3; i++) ASSERT_EQ(0, insert("r" + std::to_string(i), i));
    SqliteStatement read(db_, "read", toCode, &cache_);
    ASSERT_EQ(0, read.prepare("SELECT a FROM t"));
    ASSERT_EQ(SQLITE_ROW, read.stepRead());
    ASSERT_EQ(0, read.finalize(0));
    EXPECT_EQ(2u, cache_.size());
    int kept = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, s)) {
        EXPECT_EQ(0, sqlite3_stmt_busy(s)) << sqlite3_sql(s);
        kept++;
    }
    EXPECT_EQ(2, kept);
}

// The catalog keeps its statements per connection and lets go of them when it closes or
// opens another file.
TEST(McaDbStatements, CatalogClosesAndReplacesItsFileAfterCachedUse) {
    mmtest::TempDir dir;
    McaControlDB db;
    bool populate = false;
    ASSERT_EQ(0, db.createOrOpenMetadataDB(dir.path(), 0xabc, populate));
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, db.beginTransaction());
        ASSERT_EQ(0, db.updateCollection(7, media_metadata::MM_CATALOG_PHOTO, "c", 1));
        ASSERT_EQ(0, db.updatePhoto(7, "c", mcatest::photo("p" + std::to_string(i), "t", 20200101000000ull)));
        ASSERT_EQ(0, db.commitTransaction());
    }
    McaControlDB::QueryResults out;
    ASSERT_EQ(0, db.getPhotos(7, "", "date_time DESC", out));
    EXPECT_EQ(3, out.size());

    mmtest::LogCapture log;
    EXPECT_EQ(0, db.openDB(dir / "other.metadb2"));
    EXPECT_EQ(0, db.initTables());
    ASSERT_EQ(0, db.getPhotos(7, "", "date_time DESC", out));
    EXPECT_EQ(0, out.size());
    EXPECT_EQ(0, db.closeDB());
    EXPECT_FALSE(log.has("Error closing db"));

    // Reopened, used, and then replaced for its outdated version.
    ASSERT_EQ(0, db.createOrOpenMetadataDB(dir.path(), 0xabc, populate));
    ASSERT_EQ(0, db.getPhotos(7, "", "", out));
    EXPECT_EQ(3, out.size());
    ASSERT_EQ(0, db.createOrOpenMetadataDB(dir.path(), 0xabc, populate));
    {
        RawDb raw(dir / "abc.metadb2");
        raw.exec("UPDATE version SET mca_schema_version=9");
    }
    ASSERT_EQ(0, db.createOrOpenMetadataDB(dir.path(), 0xabc, populate));
    EXPECT_TRUE(populate);
    ASSERT_EQ(0, db.getPhotos(7, "", "", out));
    EXPECT_EQ(0, out.size());
    EXPECT_FALSE(log.has("Error closing db"));
}

}  // namespace
