// One SQLite statement run by the daemon's discipline for its small databases (the media
// catalog, the pinned-media store): prepared from its whole text, bound in order, stepped,
// and finalized (or, when it came from a statement cache, reset and handed back) on every
// path. Every failure is logged at the error level under the calling operation's name,
// with the connection's message:
//   "Failed to prepare SQL stmt: %d, %s, %s"   (code, message, statement text)
//   "Failed to bind value in prepared stmt: %d, %s"
//   "Failed to execute prepared stmt: %d, %s"
//   "Failed finalizing statement:%d, %s"       (SQLite's own result, message)
// and turned into the database's own code by the mapping given at construction. A result
// counts as a failure unless it is SQLITE_OK, SQLITE_ROW or SQLITE_DONE.
//
// Usage:
//   SqliteStatement stmt(db, __func__, toCode);          // or (db, __func__, toCode, &cache)
//   int rc = stmt.prepare(sql);
//   if (rc == 0) rc = stmt.bindText(1, a);
//   if (rc == 0) rc = stmt.stepWrite();
//   return stmt.finalize(rc);
//
// A statement belongs to one thread; the connection (and the cache, if any) must outlive it.
#ifndef ZQE_SQLITE_STATEMENT_HPP
#define ZQE_SQLITE_STATEMENT_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

// The prepared statements of one connection, kept by their text so that running the same
// text again binds and steps the statement prepared the first time instead of preparing
// it anew. A statement taken from the cache is reset and its bindings cleared when it is
// handed back, so it holds no lock and no bound value between uses. A text that is in use
// already (a nested use) gets a statement of its own, finalized after that use. When the
// cache is full, the statement unused for the longest time is finalized to make room;
// when every kept statement is in use, the new one is not kept.
//
// The owner calls clear() before it closes the connection (SQLite refuses to close a
// connection that still has statements). A statement prepared before another connection
// changed the schema is prepared again by SQLite on its next step.
//
// Not thread-safe: the cache belongs to whoever serialises the use of its connection.
class SqliteStatementCache {
public:
    static constexpr size_t kDefaultCapacity = 32;

    // `capacity` statements at most (at least 1).
    explicit SqliteStatementCache(size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    // Finalizes what is kept (clear()).
    ~SqliteStatementCache();
    SqliteStatementCache(const SqliteStatementCache&) = delete;
    SqliteStatementCache& operator=(const SqliteStatementCache&) = delete;

    // Finalizes every kept statement. REQUIRES: none of them is in use.
    void clear();
    // The number of statements kept.
    size_t size() const { return entries_.size(); }

private:
    friend class SqliteStatement;

    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
        bool inUse;
        uint64_t lastUse;
    };

    // The kept statement of `sql`, now in use, or nullptr when none is free.
    sqlite3_stmt* acquire(std::string_view sql);
    // Keeps `stmt` (just prepared from `sql`, in use) unless `sql` is kept already or every
    // kept statement is in use; true when kept (the cache then owns it).
    bool adopt(std::string_view sql, sqlite3_stmt* stmt);
    // Marks a kept statement free again (after its reset).
    void release(sqlite3_stmt* stmt);

    std::vector<Entry> entries_;
    size_t capacity_;
    uint64_t uses_ = 0;
};

class SqliteStatement {
public:
    // `toCode` maps a failing SQLite result to the database's error code.
    using CodeMapper = int (*)(int sqliteResult);

    // With a `cache` (of the connection `db`), prepare() takes the statement from it and
    // finalize() hands it back; without one, each prepare() prepares and finalize()
    // finalizes.
    SqliteStatement(sqlite3* db, const char* function, CodeMapper toCode, SqliteStatementCache* cache = nullptr)
        : db_(db), function_(function), toCode_(toCode), cache_(cache) {}
    // Finalizes (or resets and hands back) without logging when finalize() was not called
    // (a path that already failed).
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // 0, or the mapped code of a failed prepare (logged). Call once per object.
    int prepare(std::string_view sql);

    // Texts are bound up to their first NUL character (as a C string); 0 or the mapped
    // code of a failed bind (logged).
    int bindText(int index, const std::string& value);
    int bindInt64(int index, int64_t value);
    int bindNull(int index);
    int bindOptionalText(int index, bool present, const std::string& value) {
        return present ? bindText(index, value) : bindNull(index);
    }
    int bindOptionalInt64(int index, bool present, int64_t value) {
        return present ? bindInt64(index, value) : bindNull(index);
    }

    // Steps once for a statement that returns no rows: 0, or the mapped code (logged).
    int stepWrite();

    // Steps once for a read and returns SQLite's own result: SQLITE_ROW, SQLITE_DONE or
    // SQLITE_OK as they come; any other result is logged and returned as the mapped
    // (negative) code.
    int stepRead();

    // Ends the statement (if one was prepared): finalizes it, or resets it, clears its
    // bindings and hands it back to the cache it came from. Returns `result`, or the mapped
    // code of a failed finalize or reset (logged; SQLite reports there the failure of the
    // last step as well), which replaces it.
    int finalize(int result);

    sqlite3_stmt* get() const { return stmt_; }

    // Column access of the current row.
    int columnType(int col) const { return sqlite3_column_type(stmt_, col); }
    int64_t columnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }
    // The text up to its first NUL character.
    std::string columnText(int col) const;

private:
    int bindResult(int rc);
    // Finalizes or hands back; SQLite's result of the finalize or reset.
    int end();

    sqlite3* db_;
    const char* function_;
    CodeMapper toCode_;
    SqliteStatementCache* cache_;
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;  // stmt_ belongs to cache_
};

#endif
