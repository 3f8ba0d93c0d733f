// Reading a number from a program's SQLite file in a test, beside the program's own
// writes.
#ifndef ZQE_TESTING_SQLITE_QUERY_H
#define ZQE_TESTING_SQLITE_QUERY_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace zqe_test {

// The first column of the first row that `sql` gives on the SQLite file at `path`, or -1
// when the file, the statement or the row is missing. Opened read-only, waiting (5 s at
// most) behind a writer's lock.
inline int64_t QueryInt(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

}  // namespace zqe_test

#endif  // ZQE_TESTING_SQLITE_QUERY_H
