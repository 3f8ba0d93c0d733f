// The document database: one SQLite file ("db" in the document work directory) that the
// request queue and document sync-down open on connections of their own. Each
// connection runs the one creation script on every open (every statement idempotent),
// keeps its prepared statements until it closes, and reports a failing SQLite call as
// the negated SQLite code (logged with the connection's message), no row as
// CCD_ERROR_NOT_FOUND and more changed rows than one as CCD_ERROR_INTERNAL.
//
// Paths stored in the database are relative and begin with "tmp/"; DocDb_TmpPath makes
// them absolute.
//
// Thread safety: none; each owner serialises the use of its connection with its own
// mutex.
#ifndef ZQE_DOC_DB_HPP
#define ZQE_DOC_DB_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include <sqlite3.h>

#include "SqliteStatement.hpp"

// The creation script run by every open.
extern const char kDocDbSchema[];

// The negated SQLite code.
int DocDb_SqliteCode(int sqliteResult);

// The absolute path of a stored relative path: `workDir` (ending in "/") followed by the
// part of `stored` from its last "tmp/"; empty when `stored` has no "tmp/".
std::string DocDb_TmpPath(const std::string& workDir, const std::string& stored);

class DocDb {
public:
    explicit DocDb(std::string dbPath) : dbPath_(std::move(dbPath)) {}
    ~DocDb() { close(); }
    DocDb(const DocDb&) = delete;
    DocDb& operator=(const DocDb&) = delete;

    // Opens the file (creating it and its missing parent folders) and runs the creation
    // script; 0 when open already. On failure the connection stays closed and the code
    // (negated SQLite code, or the folder creation's code) is returned. `owner` words
    // the script's failure: the queue's "Failed to create tables" or the sync-down
    // store's "Failed to test/create tables".
    enum Owner { kQueue, kSyncDown };
    int open(Owner owner);
    // Finalizes the kept statements and closes; logs "Closed DB" (info for the queue,
    // debug for the sync-down store). Nothing when closed.
    void close(Owner owner = kQueue);
    bool isOpen() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }
    const std::string& path() const { return dbPath_; }

    // One bound parameter: a 64-bit integer, a text, or NULL.
    struct Arg {
        Arg(std::nullptr_t) : kind(kNull) {}
        Arg(int64_t v) : kind(kInt), i(v) {}
        Arg(uint64_t v) : kind(kInt), i(static_cast<int64_t>(v)) {}
        Arg(int v) : kind(kInt), i(v) {}
        Arg(const std::string& v) : kind(kText), s(v) {}
        Arg(const char* v) : kind(v == nullptr ? kNull : kText), s(v == nullptr ? "" : v) {}
        // A text, NULL when `v` is null.
        static Arg TextOrNull(const char* v) { return Arg(v); }
        // An integer, NULL when 0.
        static Arg IntOrNull(uint64_t v) { return v == 0 ? Arg(nullptr) : Arg(v); }
        enum Kind { kNull, kInt, kText } kind;
        int64_t i = 0;
        std::string s;
    };
    // Receives each row; 0 goes on, 1 stops without error, another value stops with it.
    using RowFn = std::function<int(const SqliteStatement&)>;

    // Runs one kept statement with `args` bound in order; `row` (may be empty) gets each
    // row. 0, the visitor's stop value other than 1, or the negated SQLite code (logged
    // under `function`). REQUIRES: open.
    int run(const char* function, const char* sql, std::initializer_list<Arg> args, const RowFn& row = {});
    // run() of a write that must change exactly one row: CCD_ERROR_NOT_FOUND for none,
    // CCD_ERROR_INTERNAL for more.
    int runOne(const char* function, const char* sql, std::initializer_list<Arg> args);
    // The first row of a query: 0 with `row` called once, or CCD_ERROR_NOT_FOUND.
    int runFirst(const char* function, const char* sql, std::initializer_list<Arg> args, const RowFn& row);
    // BEGIN IMMEDIATE (waits for the write lock up to the busy timeout) / COMMIT /
    // ROLLBACK (kept statements).
    int begin();
    int commit();
    void rollback();
    int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

private:
    std::string dbPath_;
    sqlite3* db_ = nullptr;
    SqliteStatementCache stmts_{32};
};

#endif
