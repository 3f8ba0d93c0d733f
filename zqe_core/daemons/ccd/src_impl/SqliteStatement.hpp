// One SQLite statement run by the daemon's discipline for its small databases (the media
// catalog, the pinned-media store): prepared from its whole text on every call, bound in
// order, stepped, and finalized on every path. Every failure is logged at the error level
// under the calling operation's name, with the connection's message:
//   "Failed to prepare SQL stmt: %d, %s, %s"   (code, message, statement text)
//   "Failed to bind value in prepared stmt: %d, %s"
//   "Failed to execute prepared stmt: %d, %s"
//   "Failed finalizing statement:%d, %s"       (SQLite's own result, message)
// and turned into the database's own code by the mapping given at construction. A result
// counts as a failure unless it is SQLITE_OK, SQLITE_ROW or SQLITE_DONE.
//
// Usage:
//   SqliteStatement stmt(db, __func__, toCode);
//   int rc = stmt.prepare(sql);
//   if (rc == 0) rc = stmt.bindText(1, a);
//   if (rc == 0) rc = stmt.stepWrite();
//   return stmt.finalize(rc);
//
// A statement belongs to one thread; the connection must outlive it.
#ifndef ZQE_SQLITE_STATEMENT_HPP
#define ZQE_SQLITE_STATEMENT_HPP

#include <cstdint>
#include <optional>
#include <string>

#include <sqlite3.h>

class SqliteStatement {
public:
    // `toCode` maps a failing SQLite result to the database's error code.
    using CodeMapper = int (*)(int sqliteResult);

    SqliteStatement(sqlite3* db, const char* function, CodeMapper toCode) : db_(db), function_(function), toCode_(toCode) {}
    // Finalizes without logging when finalize() was not called (a path that already failed).
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // 0, or the mapped code of a failed prepare (logged).
    int prepare(const std::string& sql);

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

    // Finalizes the statement (if one was prepared) and returns `result`, or the mapped
    // code of a failed finalize (logged), which replaces it.
    int finalize(int result);

    sqlite3_stmt* get() const { return stmt_; }

    // Column access of the current row.
    int columnType(int col) const { return sqlite3_column_type(stmt_, col); }
    int64_t columnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }
    // The text up to its first NUL character.
    std::string columnText(int col) const;

private:
    int bindResult(int rc);

    sqlite3* db_;
    const char* function_;
    CodeMapper toCode_;
    sqlite3_stmt* stmt_ = nullptr;
};

#endif
