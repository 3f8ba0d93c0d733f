/*
 * Runs SQLite statements with uniform error mapping and logging, and keeps prepared ones for
 * reuse. prepare() asks the cache for a free statement of the same text, and otherwise prepares
 * one and offers it to the cache; `kept_` records whether the cache owns it. finalize() and the
 * destructor both go through end(), which uses that flag to choose between reset and finalize.
 */
#include "SqliteStatement.hpp"

#include "log.h"

namespace {

bool isFailure(int rc) { return rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE; }

}  // namespace

// ----- SqliteStatementCache ------------------------------------------------------------

SqliteStatementCache::~SqliteStatementCache() { clear(); }

void SqliteStatementCache::clear() {
    for (Entry& e : entries_) (void)sqlite3_finalize(e.stmt);
    entries_.clear();
}

// An entry in use is no match, so a nested use gets nullptr and prepares its own statement.
// `uses_` grows with each take, so `lastUse` orders the entries without a clock.
sqlite3_stmt* SqliteStatementCache::acquire(std::string_view sql) {
    for (Entry& e : entries_) {
        if (!e.inUse && e.sql == sql) {
            e.inUse = true;
            e.lastUse = ++uses_;
            return e.stmt;
        }
    }
    return nullptr;
}

bool SqliteStatementCache::adopt(std::string_view sql, sqlite3_stmt* stmt) {
    // A nested use's statement is not kept beside the one of the outer use.
    for (const Entry& e : entries_) {
        if (e.sql == sql) return false;
    }
    if (entries_.size() >= capacity_) {
        // Only free entries can be evicted; finalizing one in use would leave its SqliteStatement
        // with a dead pointer. With free entries last used at 3 and 5 and a busy one at 1, the
        // entry at 3 goes.
        Entry* oldest = nullptr;
        for (Entry& e : entries_) {
            if (!e.inUse && (oldest == nullptr || e.lastUse < oldest->lastUse)) oldest = &e;
        }
        if (oldest == nullptr) return false;
        (void)sqlite3_finalize(oldest->stmt);
        *oldest = Entry{std::string(sql), stmt, true, ++uses_};
        return true;
    }
    entries_.push_back(Entry{std::string(sql), stmt, true, ++uses_});
    return true;
}

void SqliteStatementCache::release(sqlite3_stmt* stmt) {
    for (Entry& e : entries_) {
        if (e.stmt == stmt) {
            e.inUse = false;
            return;
        }
    }
}

// ----- SqliteStatement -----------------------------------------------------------------

SqliteStatement::~SqliteStatement() {
    if (stmt_ != nullptr) (void)end();
}

// Clearing `stmt_` first keeps the destructor from ending the statement a second time. The release
// comes last, because the next acquire() must find the statement reset and unbound.
int SqliteStatement::end() {
    sqlite3_stmt* stmt = stmt_;
    stmt_ = nullptr;
    if (!kept_) return sqlite3_finalize(stmt);
    kept_ = false;
    // Like a finalize, the reset reports the failure of the last step.
    const int rc = sqlite3_reset(stmt);
    (void)sqlite3_clear_bindings(stmt);
    cache_->release(stmt);
    return rc;
}

int SqliteStatement::prepare(std::string_view sql) {
    if (cache_ != nullptr) {
        stmt_ = cache_->acquire(sql);
        if (stmt_ != nullptr) {
            kept_ = true;
            return 0;
        }
    }
    const unsigned int flags = cache_ != nullptr ? SQLITE_PREPARE_PERSISTENT : 0;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt_, nullptr);
    if (isFailure(rc)) {
        const int code = toCode_(rc);
        LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, function_, "Failed to prepare SQL stmt: %d, %s, %.*s", code,
                 sqlite3_errmsg(db_), static_cast<int>(sql.size()), sql.data());
        return code;
    }
    // A text without SQL, such as a lone comment, prepares to a null statement, which is not
    // offered to the cache. If adopt() declines, `kept_` stays false and end() finalizes the
    // statement.
    if (cache_ != nullptr && stmt_ != nullptr) kept_ = cache_->adopt(sql, stmt_);
    return 0;
}

int SqliteStatement::bindResult(int rc) {
    if (isFailure(rc)) {
        const int code = toCode_(rc);
        LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, function_, "Failed to bind value in prepared stmt: %d, %s", code,
                 sqlite3_errmsg(db_));
        return code;
    }
    return 0;
}

int SqliteStatement::bindText(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so `value` may be gone before the step.
    return bindResult(sqlite3_bind_text(stmt_, index, value.c_str(), -1, SQLITE_TRANSIENT));
}

int SqliteStatement::bindInt64(int index, int64_t value) {
    return bindResult(sqlite3_bind_int64(stmt_, index, value));
}

int SqliteStatement::bindNull(int index) { return bindResult(sqlite3_bind_null(stmt_, index)); }

int SqliteStatement::stepWrite() {
    const int rc = stepRead();
    // Relies on `toCode_` giving negative codes: SQLITE_ROW (100) and SQLITE_DONE (101) become 0,
    // and a positive code would pass as success too.
    return rc < 0 ? rc : 0;
}

int SqliteStatement::stepRead() {
    const int rc = sqlite3_step(stmt_);
    if (isFailure(rc)) {
        const int code = toCode_(rc);
        LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, function_, "Failed to execute prepared stmt: %d, %s", code,
                 sqlite3_errmsg(db_));
        return code;
    }
    return rc;
}

int SqliteStatement::finalize(int result) {
    if (stmt_ == nullptr) return result;
    const int rc = end();
    if (rc != SQLITE_OK) {
        LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, function_, "Failed finalizing statement:%d, %s", rc,
                 sqlite3_errmsg(db_));
        return toCode_(rc);
    }
    return result;
}

// The text is copied because SQLite's pointer does not outlast the next step, reset or finalize.
// SQL NULL comes out as an empty string; columnType() tells the two apart.
std::string SqliteStatement::columnText(int col) const {
    const unsigned char* text = sqlite3_column_text(stmt_, col);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}
