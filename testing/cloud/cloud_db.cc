/*
 * Keeps one SQLite connection behind a recursive lock and turns statements into rows of DbValue.
 * Query does the work of preparing, binding, stepping and copying; QueryOne and Exec are built on
 * it, so a failing statement throws from all three. Open has to succeed first: once Close has
 * cleared the handle, Query throws until the next Open.
 */
#include "cloud_db.h"

#include <sqlite3.h>

#include <stdexcept>

namespace zqe_cloud {

int64_t AsInt(const DbValue& v) {
    // Digits held as text are not parsed: the string "12" gives 0 here, while AsText turns the
    // integer 12 into "12".
    if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
    return 0;
}

std::string AsText(const DbValue& v) {
    if (const std::string* s = std::get_if<std::string>(&v)) return *s;
    if (const int64_t* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    return std::string();
}

CloudDb::~CloudDb() { Close(); }

bool CloudDb::Open(const std::string& path, const std::string& schema, std::string* error) {
    auto lock = Lock();
    Close();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        *error = db_ ? sqlite3_errmsg(db_) : "cannot open database";
        // SQLite usually hands back a handle even when opening fails, so it must be closed. The
        // message is copied out first because it belongs to that handle.
        Close();
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    char* message = nullptr;
    const std::string setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;" + schema;
    if (sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        *error = message ? message : "schema failed";
        sqlite3_free(message);
        Close();
        return false;
    }
    return true;
}

void CloudDb::Close() {
    auto lock = Lock();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::vector<DbRow> CloudDb::Query(const std::string& sql, const std::vector<DbValue>& args) {
    auto lock = Lock();
    if (!db_) throw std::runtime_error("cloud database is closed");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db_));
    // The holder finalizes the statement on every way out, the throws below included.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> holder(stmt, sqlite3_finalize);
    for (size_t i = 0; i < args.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        if (const int64_t* v = std::get_if<int64_t>(&args[i])) {
            sqlite3_bind_int64(stmt, at, *v);
        } else if (const std::string* s = std::get_if<std::string>(&args[i])) {
            // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
            sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(stmt, at);
        }
    }
    std::vector<DbRow> rows;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
        DbRow row;
        const int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, c))); break;
            case SQLITE_NULL: row.emplace_back(nullptr); break;
            default: {
                // Text, blobs and reals land here. The length is read after the pointer because
                // fetching the pointer may convert the value, as a real to text. A zero-length
                // blob gives a null pointer, hence the "" stand-by.
                const void* p = sqlite3_column_blob(stmt, c);
                const int n = sqlite3_column_bytes(stmt, c);
                row.emplace_back(std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(n)));
            }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<DbRow> CloudDb::QueryOne(const std::string& sql, const std::vector<DbValue>& args) {
    std::vector<DbRow> rows = Query(sql, args);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

int CloudDb::Exec(const std::string& sql, const std::vector<DbValue>& args) {
    // Held across both calls so that no other thread's statement can change the count in between.
    auto lock = Lock();
    Query(sql, args);
    return sqlite3_changes(db_);
}

int64_t CloudDb::LastInsertId() {
    // To get the id of its own insert, a caller holds Lock() across the insert and this call.
    auto lock = Lock();
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

}  // namespace zqe_cloud
