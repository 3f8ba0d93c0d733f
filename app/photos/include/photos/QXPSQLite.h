// A small layer over SQLite for the photo layer's own databases: a connection
// (QXPSQLiteDatabase), its prepared statements (QXPSQLiteStatement) and a serial queue
// that runs blocks, plain or as one transaction, on one connection (QXPSQLiteQueue).
//
// Every value travels as a bound parameter; SQL texts are the callers' constants only,
// never built from a value. Long lists of values are handed over in slices of at most
// QXPSQLiteMaxBatch (forEachBatch, placeholders) or through a temporary table, so that no
// statement binds more than SQLite's smallest default variable limit (999). The layer
// keeps the most parameters one statement bound since the last reset
// (QXPSQLiteMaxBoundParameters), process-wide, so that a test can check that limit.
//
// Thread safety: a connection and its statements belong to one thread at a time; the
// queue serialises the blocks given to it (the calling thread runs them, synchronously).
// The bound-parameter counter may be read from any thread.
#ifndef ZQE_APP_PHOTOS_QXPSQLITE_H
#define ZQE_APP_PHOTOS_QXPSQLITE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One bound value: NULL, an integer, a real or a text.
using QXPSQLValue = std::variant<std::monostate, int64_t, double, std::string>;
using QXPSQLValues = std::vector<QXPSQLValue>;

// The most values one statement of this layer binds at a time when it hands a list over.
inline constexpr size_t QXPSQLiteMaxBatch = 500;

// The most parameters one statement bound since the last reset (process-wide).
int QXPSQLiteMaxBoundParameters();
void QXPSQLiteResetMaxBoundParameters();

class QXPSQLiteDatabase;

class QXPSQLiteStatement {
public:
    QXPSQLiteStatement() = default;
    ~QXPSQLiteStatement();
    QXPSQLiteStatement(QXPSQLiteStatement&& other) noexcept;
    QXPSQLiteStatement& operator=(QXPSQLiteStatement&& other) noexcept;
    QXPSQLiteStatement(const QXPSQLiteStatement&) = delete;
    QXPSQLiteStatement& operator=(const QXPSQLiteStatement&) = delete;

    bool valid() const { return stmt_ != nullptr; }
    // Resets the statement and binds `values` to its parameters in order; false when their
    // number differs from the statement's or a bind fails.
    bool bind(const QXPSQLValues& values);
    // One step: true with a row (read it with the column readers), false at the end or on
    // an error (error() tells which).
    bool step();
    bool error() const { return error_; }
    // bind, then steps to the end: true when the statement ran without an error. The
    // texts are read in place (not copied) and released when it returns.
    bool run(const QXPSQLValues& values);

    int columnCount() const;
    std::string columnName(int i) const;
    // The index of the column of that name (case-insensitive), -1 without one.
    int columnIndex(const std::string& name) const;
    bool isNull(int i) const;
    int64_t int64At(int i) const;
    uint64_t uint64At(int i) const;  // the stored 64 bits read unsigned
    double doubleAt(int i) const;
    std::string textAt(int i) const;  // empty for NULL
    std::optional<std::string> optionalTextAt(int i) const;  // nothing for NULL

private:
    friend class QXPSQLiteDatabase;
    QXPSQLiteStatement(QXPSQLiteDatabase* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    bool bindValues(const QXPSQLValues& values, bool copyTexts);
    QXPSQLiteDatabase* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool error_ = false;
};

class QXPSQLiteDatabase {
public:
    // Opens (creating when missing) the file at `path`; nothing when it cannot be opened.
    static std::unique_ptr<QXPSQLiteDatabase> open(const std::string& path);
    ~QXPSQLiteDatabase();
    QXPSQLiteDatabase(const QXPSQLiteDatabase&) = delete;
    QXPSQLiteDatabase& operator=(const QXPSQLiteDatabase&) = delete;

    const std::string& path() const { return path_; }
    // An invalid statement when the text does not compile (lastErrorCode tells why).
    QXPSQLiteStatement prepare(const std::string& sql);
    // One statement run to its end with `values` bound.
    bool execute(const std::string& sql, const QXPSQLValues& values = {});
    // One statement; `row` is called for every result row and may return false to stop.
    bool query(const std::string& sql, const QXPSQLValues& values,
               const std::function<bool(const QXPSQLiteStatement& row)>& row);
    // The first column of the first row as an integer (nothing without a row or on error).
    std::optional<int64_t> queryInt(const std::string& sql, const QXPSQLValues& values = {});

    bool beginTransaction();
    bool commit();
    bool rollback();
    bool inTransaction() const;

    int lastErrorCode() const;
    std::string lastErrorMessage() const;
    int64_t changes() const;
    sqlite3* handle() const { return db_; }

    // "?, ?, ?" with `count` marks.
    static std::string placeholders(size_t count);
    // Calls `block` with consecutive slices of `values` of at most QXPSQLiteMaxBatch each
    // (none for an empty list); stops at the first block returning false and returns false.
    static bool forEachBatch(const QXPSQLValues& values, const std::function<bool(const QXPSQLValues& slice)>& block);
    // Fills the temporary table `table` (one text column KEY, primary key; made when
    // missing, emptied first) with `keys` through one prepared insert.
    bool fillTemporaryKeys(const std::string& table, const std::vector<std::string>& keys);

private:
    QXPSQLiteDatabase(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
    std::string path_;
    sqlite3* db_ = nullptr;
};

// The serial queue of a database: one connection opened on first use, one block at a time.
class QXPSQLiteQueue {
public:
    explicit QXPSQLiteQueue(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // Runs `block` with the connection; false (block not run) when the file cannot be opened.
    bool inDatabase(const std::function<void(QXPSQLiteDatabase& db)>& block);
    // Runs `block` inside one transaction: it commits when the block returns with *rollback
    // still false, otherwise rolls back. False when the file cannot be opened, the
    // transaction cannot begin, the block asked for the rollback or the commit failed.
    bool inTransaction(const std::function<void(QXPSQLiteDatabase& db, bool* rollback)>& block);

private:
    std::mutex mutex_;
    const std::string path_;
    std::unique_ptr<QXPSQLiteDatabase> db_;  // guarded by mutex_
};

#endif
