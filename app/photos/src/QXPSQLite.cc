// The photo layer's SQLite layer: connections, prepared statements, the serial queue.
#include "photos/QXPSQLite.h"

#include <sqlite3.h>

#include <atomic>
#include <strings.h>

namespace {

// Highest number of values bound to one statement, over all connections, since the last reset.
std::atomic<int> gMaxBound{0};

void noteBound(int count) {
    int seen = gMaxBound.load();
    // A failed exchange reloads seen, so the loop ends once the stored maximum reaches count. With
    // 5 stored and count 9, if another thread stores 12 first, seen becomes 12 and nothing is
    // written.
    while (count > seen && !gMaxBound.compare_exchange_weak(seen, count)) {
    }
}

}  // namespace

int QXPSQLiteMaxBoundParameters() { return gMaxBound.load(); }
void QXPSQLiteResetMaxBoundParameters() { gMaxBound.store(0); }

// ----- Statement -----------------------------------------------------------------------

QXPSQLiteStatement::~QXPSQLiteStatement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

QXPSQLiteStatement::QXPSQLiteStatement(QXPSQLiteStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), error_(other.error_) {
    // The emptied source must not finalize the handle that now belongs to this object.
    other.stmt_ = nullptr;
}

QXPSQLiteStatement& QXPSQLiteStatement::operator=(QXPSQLiteStatement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        error_ = other.error_;
        other.stmt_ = nullptr;
    }
    return *this;
}

bool QXPSQLiteStatement::bind(const QXPSQLValues& values) { return bindValues(values, true); }

// With copyTexts false SQLite keeps pointers into values, so the caller must leave the texts alive
// and unchanged until the bindings are cleared. An earlier error is forgotten here, which makes
// the statement usable again.
bool QXPSQLiteStatement::bindValues(const QXPSQLValues& values, bool copyTexts) {
    error_ = false;
    if (!stmt_) return error_ = true, false;
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // A parameter left without a value would silently count as NULL, so a mismatch in number is an
    // error.
    if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt_)) != values.size()) {
        error_ = true;
        return false;
    }
    noteBound(static_cast<int>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers parameters from 1, though it numbers result columns from 0.
        const int at = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        const QXPSQLValue& v = values[i];
        if (std::holds_alternative<std::monostate>(v)) {
            rc = sqlite3_bind_null(stmt_, at);
        } else if (const auto* n = std::get_if<int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt_, at, *n);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt_, at, *d);
        } else {
            const auto& s = std::get<std::string>(v);
            rc = sqlite3_bind_text(stmt_, at, s.data(), static_cast<int>(s.size()),
                                   copyTexts ? SQLITE_TRANSIENT : SQLITE_STATIC);
        }
        if (rc != SQLITE_OK) {
            error_ = true;
            return false;
        }
    }
    return true;
}

// True means a row is ready. False means either the end or a failure, which error_ tells apart;
// after a failure further steps are refused until the next bind.
bool QXPSQLiteStatement::step() {
    if (!stmt_ || error_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) error_ = true;
    return false;
}

bool QXPSQLiteStatement::run(const QXPSQLValues& values) {
    // The texts stay alive until the statement is reset below: no copies.
    if (!bindValues(values, false)) return false;
    while (step()) {
    }
    const bool ok = !error_;
    sqlite3_reset(stmt_);
    // Drops the pointers into the caller's texts, which may change after the return:
    // fillTemporaryKeys overwrites its one string between runs.
    sqlite3_clear_bindings(stmt_);
    return ok;
}

int QXPSQLiteStatement::columnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string QXPSQLiteStatement::columnName(int i) const {
    const char* name = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
    return name ? name : "";
}

// Ignores ASCII case and returns the first match. The -1 for a missing column can go straight to
// the readers below: isNull gives true, int64At 0 and textAt an empty string.
int QXPSQLiteStatement::columnIndex(const std::string& name) const {
    for (int i = 0; i < columnCount(); ++i)
        if (strcasecmp(columnName(i).c_str(), name.c_str()) == 0) return i;
    return -1;
}

bool QXPSQLiteStatement::isNull(int i) const {
    return !stmt_ || i < 0 || sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

int64_t QXPSQLiteStatement::int64At(int i) const {
    return (stmt_ && i >= 0) ? static_cast<int64_t>(sqlite3_column_int64(stmt_, i)) : 0;
}

// SQLite integers are signed, so values from 2^63 up are stored as negatives and come back here:
// -1 reads as 18446744073709551615.
uint64_t QXPSQLiteStatement::uint64At(int i) const { return static_cast<uint64_t>(int64At(i)); }

double QXPSQLiteStatement::doubleAt(int i) const { return (stmt_ && i >= 0) ? sqlite3_column_double(stmt_, i) : 0; }

std::string QXPSQLiteStatement::textAt(int i) const { return optionalTextAt(i).value_or(""); }

std::optional<std::string> QXPSQLiteStatement::optionalTextAt(int i) const {
    if (isNull(i)) return std::nullopt;
    // The text is fetched before its size because the fetch may convert the value, and the size
    // must be that of the converted text. Using the size also keeps embedded zero bytes.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const int size = sqlite3_column_bytes(stmt_, i);
    return text ? std::string(text, static_cast<size_t>(size)) : std::string();
}

// ----- Database ------------------------------------------------------------------------

std::unique_ptr<QXPSQLiteDatabase> QXPSQLiteDatabase::open(const std::string& path) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use it at
    // once; QXPSQLiteQueue ensures that with its mutex.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it still has to be closed.
        if (db) sqlite3_close(db);
        return nullptr;
    }
    // Readers on their own connections meet the writer's lock now and then; wait a while
    // rather than fail the statement.
    sqlite3_busy_timeout(db, 10000);
    // A negative cache_size counts KiB, so this allows 32 MiB of pages. The result is ignored,
    // since the connection works without these settings.
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-32768", nullptr, nullptr, nullptr);
    return std::unique_ptr<QXPSQLiteDatabase>(new QXPSQLiteDatabase(path, db));
}

QXPSQLiteDatabase::~QXPSQLiteDatabase() {
    // close_v2 puts off the real close until the last statement is finalized, so a statement may
    // outlive this object's handle.
    if (db_) sqlite3_close_v2(db_);
}

QXPSQLiteStatement QXPSQLiteDatabase::prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return QXPSQLiteStatement(this, nullptr);
    }
    return QXPSQLiteStatement(this, stmt);
}

bool QXPSQLiteDatabase::execute(const std::string& sql, const QXPSQLValues& values) {
    QXPSQLiteStatement st = prepare(sql);
    return st.valid() && st.run(values);
}

// Stopping early, when row returns false, counts as success; false is returned when preparing,
// binding or stepping fails.
bool QXPSQLiteDatabase::query(const std::string& sql, const QXPSQLValues& values,
                              const std::function<bool(const QXPSQLiteStatement& row)>& row) {
    QXPSQLiteStatement st = prepare(sql);
    if (!st.valid() || !st.bind(values)) return false;
    while (st.step()) {
        if (!row(st)) return true;
    }
    return !st.error();
}

// Reads the first column of the first row. No row and a failure both give nullopt, while a NULL
// value gives 0, as with MAX over an empty table.
std::optional<int64_t> QXPSQLiteDatabase::queryInt(const std::string& sql, const QXPSQLValues& values) {
    std::optional<int64_t> out;
    if (!query(sql, values, [&](const QXPSQLiteStatement& row) {
            out = row.int64At(0);
            return false;
        }))
        return std::nullopt;
    return out;
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// at the first write inside the transaction.
bool QXPSQLiteDatabase::beginTransaction() { return execute("BEGIN IMMEDIATE TRANSACTION"); }
bool QXPSQLiteDatabase::commit() { return execute("COMMIT TRANSACTION"); }
bool QXPSQLiteDatabase::rollback() { return execute("ROLLBACK TRANSACTION"); }
bool QXPSQLiteDatabase::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

int QXPSQLiteDatabase::lastErrorCode() const { return sqlite3_errcode(db_); }
std::string QXPSQLiteDatabase::lastErrorMessage() const {
    const char* m = sqlite3_errmsg(db_);
    return m ? m : "";
}
int64_t QXPSQLiteDatabase::changes() const { return sqlite3_changes(db_); }

// Builds the inside of an IN list: 3 gives "?, ?, ?" and 0 gives an empty string.
std::string QXPSQLiteDatabase::placeholders(size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += i ? ", ?" : "?";
    return out;
}

// Keeps a long list within the number of parameters one statement takes. If the batch size were
// 500, 1200 values would come as 500, 500 and 200. No values means no call and true. Slices done
// before a failing one are not undone, so callers who need all or nothing wrap this in a
// transaction.
bool QXPSQLiteDatabase::forEachBatch(const QXPSQLValues& values,
                                     const std::function<bool(const QXPSQLValues& slice)>& block) {
    for (size_t at = 0; at < values.size(); at += QXPSQLiteMaxBatch) {
        const size_t end = std::min(values.size(), at + QXPSQLiteMaxBatch);
        QXPSQLValues slice(values.begin() + static_cast<std::ptrdiff_t>(at),
                           values.begin() + static_cast<std::ptrdiff_t>(end));
        if (!block(slice)) return false;
    }
    return true;
}

bool QXPSQLiteDatabase::fillTemporaryKeys(const std::string& table, const std::vector<std::string>& keys) {
    // `table` is a caller's constant name, never outside input.
    if (!execute("CREATE TEMP TABLE IF NOT EXISTS " + table + " (KEY VARCHAR PRIMARY KEY) WITHOUT ROWID")) return false;
    // A temporary table lives as long as its connection, so keys from an earlier fill may still be
    // there.
    if (!execute("DELETE FROM " + table)) return false;
    QXPSQLiteStatement insert = prepare("INSERT OR IGNORE INTO " + table + "(KEY) VALUES(?)");
    if (!insert.valid()) return false;
    QXPSQLValues value{std::string()};
    for (const auto& key : keys) {
        std::get<std::string>(value[0]).assign(key);  // reuses the text's room
        if (!insert.run(value)) return false;
    }
    return true;
}

// ----- Queue ---------------------------------------------------------------------------

bool QXPSQLiteQueue::inDatabase(const std::function<void(QXPSQLiteDatabase& db)>& block) {
    std::lock_guard lock(mutex_);
    // Opened on first use; after a failed open db_ stays null and the next call tries again. The
    // mutex is held while the block runs, so blocks from several threads take turns.
    if (!db_) db_ = QXPSQLiteDatabase::open(path_);
    if (!db_) return false;
    block(*db_);
    // True says that the block ran, not that its statements succeeded.
    return true;
}

bool QXPSQLiteQueue::inTransaction(const std::function<void(QXPSQLiteDatabase& db, bool* rollback)>& block) {
    std::lock_guard lock(mutex_);
    if (!db_) db_ = QXPSQLiteDatabase::open(path_);
    if (!db_) return false;
    if (!db_->beginTransaction()) return false;
    bool rollback = false;
    block(*db_, &rollback);
    if (rollback) {
        db_->rollback();
        return false;
    }
    if (!db_->commit()) {
        // A failed commit can leave the transaction open, and the next BEGIN on this connection
        // would then fail.
        db_->rollback();
        return false;
    }
    return true;
}
