/*
 * Carries one SQL statement from prepare through binds and a step to finalize, logging each
 * failure and mapping it through toCode_. The state they share is stmt_, null before prepare,
 * after a failed prepare and after finalize, so cleanup can tell whether anything is left to
 * release.
 */
#include "SqliteStatement.hpp"

#include "log.h"

namespace {

bool isFailure(int rc) { return rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE; }

}  // namespace

SqliteStatement::~SqliteStatement() {
    if (stmt_ != nullptr) (void)sqlite3_finalize(stmt_);
}

int SqliteStatement::prepare(const std::string& sql) {
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr);
    if (isFailure(rc)) {
        const int code = toCode_(rc);
        LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, function_, "Failed to prepare SQL stmt: %d, %s, %s", code,
                 sqlite3_errmsg(db_), sql.c_str());
        return code;
    }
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
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so value may be a temporary.
    return bindResult(sqlite3_bind_text(stmt_, index, value.c_str(), -1, SQLITE_TRANSIENT));
}

int SqliteStatement::bindInt64(int index, int64_t value) {
    return bindResult(sqlite3_bind_int64(stmt_, index, value));
}

int SqliteStatement::bindNull(int index) { return bindResult(sqlite3_bind_null(stmt_, index)); }

// Folds SQLITE_ROW (100) and SQLITE_DONE (101) into 0; this relies on toCode_ giving negative
// codes.
int SqliteStatement::stepWrite() {
    const int rc = stepRead();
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
    // SQLite reports a failed step again here, so that failure is logged twice and its code mapped
    // anew.
    const int rc = sqlite3_finalize(stmt_);
    // Keeps the destructor from finalizing the same statement twice.
    stmt_ = nullptr;
    if (rc != SQLITE_OK) {
        LOGPrint(LOG_LEVEL_ERROR, __FILE__, __LINE__, function_, "Failed finalizing statement:%d, %s", rc,
                 sqlite3_errmsg(db_));
        return toCode_(rc);
    }
    return result;
}

std::string SqliteStatement::columnText(int col) const {
    const unsigned char* text = sqlite3_column_text(stmt_, col);
    // SQL NULL also becomes an empty string; columnType tells the two apart.
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}
