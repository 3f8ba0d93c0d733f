// The document database shared by the request queue and the document sync-down: two
// connections on one file, each opening it (and running the creation script) while the
// other may be writing.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "doc_db.hpp"
#include "test_support.h"

namespace {

TEST(DocDbTest, OpeningWhileTheOtherConnectionWritesWaitsInsteadOfFailing) {
    zqe_test::TempDir dir("doc_db");
    const std::string path = dir.sub("db");
    DocDb queue(path);
    ASSERT_EQ(queue.open(DocDb::kQueue), 0);

    // The queue writes; the sync-down store opens meanwhile. A deferred creation script
    // would read first and then find its snapshot overtaken by the queue's commit: SQLite
    // refuses that at once ("database is locked"), so the store would not start.
    ASSERT_EQ(sqlite3_exec(queue.handle(), "BEGIN IMMEDIATE; INSERT INTO sd_version VALUES (7, 1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    std::thread commit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(queue.handle(), "COMMIT;", nullptr, nullptr, nullptr);
    });
    DocDb syncDown(path);
    const int rv = syncDown.open(DocDb::kSyncDown);
    commit.join();
    ASSERT_EQ(rv, 0);

    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(syncDown.handle(), "SELECT version FROM sd_version WHERE did = 7", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(s, 0), 1);
    sqlite3_finalize(s);
}

}  // namespace
