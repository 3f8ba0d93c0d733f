// The document request queue on its own: what a stored request looks like on disk and
// in the listing, cancels and the purge, and the processing order and engine events with
// a ticket handler whose outcome each test decides.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "doc_errors.hpp"
#include "doc_test_util.h"
#include "file_utils.h"
#include "test_support.h"
#include "vpl_error.h"

namespace {

using namespace doc_test;
using json = nlohmann::ordered_json;

// A ticket handler that parks each ticket until the test says how it ends.
struct Scripted {
    // Guards every field below: Handle runs on the queue's worker threads while the test thread
    // reads and decides.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<uint64_t> started;          // ticket ids in start order
    std::map<uint64_t, int> outcome;        // id -> result (finish) ...
    std::set<uint64_t> reset;               // ... or a reset
    bool ending = false;                    // the test is over: every ticket finishes
    int handled = 0;                        // tickets handed back to the queue

    // The handler is a plain static function, so its state has to live in one shared instance.
    // That instance outlives each test, which is why SetUp clears it.
    static Scripted& get() {
        static Scripted s;
        return s;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        started.clear();
        outcome.clear();
        reset.clear();
        ending = false;
        handled = 0;
    }
    // May be called before the ticket starts: the outcome stays in the map, and the wait in Handle
    // checks its condition before it blocks.
    void finish(uint64_t id, int result) {
        std::lock_guard<std::mutex> lock(mutex);
        outcome[id] = result;
        cond.notify_all();
    }
    // The id stays in the set after the reset has happened, so a later run of the same request is
    // reset again unless the test removes it.
    void resetLater(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        reset.insert(id);
        cond.notify_all();
    }
    // Returns a copy made under the lock, so a test can compare or index it while a worker appends
    // to the original.
    std::vector<uint64_t> Started() {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
    // How many tickets have been handed back to the queue (finished or reset).
    int Handled() {
        std::lock_guard<std::mutex> lock(mutex);
        return handled;
    }
    // Runs on a worker: records the ticket, waits for the test's decision, then hands the ticket
    // back through resetTicket or completeTicket. Once the ticket is handed back, only the counter
    // is touched, not the ticket.
    static int Handle(DocTarnwellTicket* t) {
        Scripted& s = get();
        std::unique_lock<std::mutex> lock(s.mutex);
        s.started.push_back(t->id);
        s.cond.notify_all();
        // False means 20 seconds passed without a decision. The ticket is then reset rather than
        // completed, so a forgotten decision doesn't look like a success.
        const bool decided = s.cond.wait_for(lock, std::chrono::seconds(20), [&] {
            return s.outcome.count(t->id) != 0 || s.reset.count(t->id) != 0 || s.ending;
        });
        // Woken only by the end of the test: record success, so the ticket completes instead of
        // being reset.
        if (decided && !s.outcome.count(t->id) && !s.reset.count(t->id)) s.outcome[t->id] = 0;
        // A reset wins when the id has both a reset and an outcome.
        const bool doReset = !decided || s.reset.count(t->id) != 0;
        t->result = decided && !doReset ? s.outcome[t->id] : VSSI_ERR_AGAIN;
        // The queue is called without the mutex, so meanwhile the test can still use Started and
        // finish, and another worker can enter Handle.
        lock.unlock();
        if (doReset) {
            t->queue->resetTicket(t);
        } else {
            t->queue->completeTicket(t);
        }
        lock.lock();
        // Counted only after the queue call has returned, so Handled() == 1 tells a test that the
        // queue is through with that completion or reset.
        ++s.handled;
        return 0;
    }
};

// Each test gets a fresh queue in its own directory, initialised but not enabled. Requests
// therefore stay waiting until a test calls DocTarnwell_StartProcessing, and many tests rely on
// that to inspect them at rest.
class DocQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        Scripted::get().clear();
        // The listing prints this in decimal as 1234605616436508552. The device id below appears
        // in upper-case hex, as ABCDEF0123, in names derived from it.
        daemon_.userId = 0x1122334455667788ull;
        daemon_.deviceId = 0xABCDEF0123ull;
        // A second user whose requests are accepted; an id that is neither this nor
        // daemon_.userId, such as 777, is refused.
        daemon_.otherUsers.insert(42);
        work_ = dir_.sub("dtarnwell") + "/";
        scope_ = std::make_unique<QueueScope>(work_, Scripted::Handle);
        ASSERT_TRUE(scope_->ok);
        content_ = dir_.sub("content.txt");
        preview_ = dir_.sub("preview.jpg");
        ASSERT_TRUE(zqe_test::WriteFile(content_, "the content"));
        ASSERT_TRUE(zqe_test::WriteFile(preview_, "a preview"));
    }
    void TearDown() override {
        // Let every ticket end so the scope can wait for them: those parked now, and one
        // a worker only starts after this (it would otherwise park for as long as the
        // scope waits).
        {
            // The lock is confined to this block: a parked handler needs the mutex to wake up, so
            // holding it during scope_.reset() would keep the scope waiting for tickets that
            // cannot end.
            Scripted& s = Scripted::get();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.ending = true;
            s.cond.notify_all();
        }
        scope_.reset();
    }
    // Stores an upload of content_ and returns its request id. User 0 stands for the daemon's own
    // user. Failures are reported with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    uint64_t Upload(const char* docname, uint64_t user = 0, const char* preview = nullptr) {
        uint64_t id = 0;
        EXPECT_EQ(DocTarnwell_Enqueue(user ? user : daemon_.userId, 9, "VCS-loc", DOC_TARNWELL_TYPE_UPLOAD, docname,
                                      content_.c_str(), nullptr, 1700000000000ull, "text/plain", 0, 0, preview,
                                      nullptr, 0, &id),
                  0);
        return id;
    }
    std::string Db() const { return work_ + "db"; }
    // The list of starts only grows during a test, so n counts from the beginning of the test: 1
    // for the first ticket, 2 for the second, a rerun of the same request included.
    bool WaitStarted(size_t n) {
        return WaitFor([&] { return Scripted::get().Started().size() >= n; });
    }

    // Declaration order matters: install_ takes the address of daemon_, and members are destroyed
    // in reverse, so the scope goes before the events, the daemon and the directory it works with.
    zqe_test::TempDir dir_{"doc_queue"};
    FakeDocDaemon daemon_;
    InstallServices install_{&daemon_};
    DocEvents events_;
    std::string work_, content_, preview_;
    std::unique_ptr<QueueScope> scope_;
};

TEST_F(DocQueueTest, EmptyQueueListsAsAnEmptyObject) {
    char* text = nullptr;
    ASSERT_EQ(DocTarnwell_GetRequestListInJson(&text), 0);
    EXPECT_STREQ(text, R"({"requestList":[],"numOfRequests":0})");
    free(text);
    EXPECT_EQ(DocTarnwell_GetRequestListInJson(nullptr), CCD_ERROR_PARAMETER);
    // Without a device id the listing is refused even though the queue itself is initialised.
    daemon_.set([](FakeDocDaemon& d) { d.deviceId = 0; });
    EXPECT_EQ(DocTarnwell_GetRequestListInJson(&text), CCD_ERROR_NOT_INIT);
    daemon_.set([](FakeDocDaemon& d) { d.deviceId = 0xABCDEF0123ull; });
}

TEST_F(DocQueueTest, ListingIsExactJsonWithEveryStringEscaped) {
    uint64_t a = 0, b = 0, c = 0;
    // Covers a quote, a backslash, a tab and a control character. The hex escape ends at the dot,
    // which is no hex digit, so it is the single byte 1.
    const std::string tricky = "dir/q\"uote\\back\tslash\x01.txt";
    // The dataset id is the largest 64-bit value, 2^64 - 1. SQLite integers are signed and hold it
    // as -1, so the listing must turn it back to unsigned.
    ASSERT_EQ(DocTarnwell_Enqueue(daemon_.userId, 18446744073709551615ull, "VCS", DOC_TARNWELL_TYPE_UPLOAD,
                                  tricky.c_str(), content_.c_str(), nullptr, 1700000000123ull, "text/plain", 77, 5,
                                  nullptr, nullptr, 0, &a),
              0);
    ASSERT_EQ(DocTarnwell_Enqueue(daemon_.userId, 9, nullptr, DOC_TARNWELL_TYPE_RENAME, "dir/old.txt", nullptr,
                                  "/new \"name\".txt", 0, nullptr, 0, 0, nullptr, nullptr, 0, &b),
              0);
    // No docname: the name is the device id in upper-case hex, "/files/" and the path.
    ASSERT_EQ(DocTarnwell_Enqueue(daemon_.userId, 9, nullptr, DOC_TARNWELL_TYPE_DELETE, nullptr, "local/p.txt",
                                  nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0, &c),
              0);
    char* text = nullptr;
    ASSERT_EQ(DocTarnwell_GetRequestListInJson(&text), 0);
    const std::string expected =
        R"({"requestList":[{"id":)" + std::to_string(a) +
        R"(,"active":false,"userId":1234605616436508552,"datasetId":18446744073709551615,"type":"upload",)"
        R"("name":"dir/q\"uote\\back\tslash\u0001.txt","lastChanged":1700000000123,"compId":77,"baseRev":5},)"
        R"({"id":)" + std::to_string(b) +
        R"(,"active":false,"userId":1234605616436508552,"datasetId":9,"type":"rename","name":"dir/old.txt",)"
        R"("newName":"/new \"name\".txt","lastChanged":0},)"
        R"({"id":)" + std::to_string(c) +
        R"(,"active":false,"userId":1234605616436508552,"datasetId":9,"type":"delete",)"
        R"("name":"ABCDEF0123/files/local/p.txt","lastChanged":0}],"numOfRequests":3})";
    EXPECT_EQ(std::string(text), expected);
    free(text);
}

TEST_F(DocQueueTest, UploadKeepsPrivateCopiesRenameAndDeleteStoreNoFiles) {
    const uint64_t up = Upload("d/a.txt", 0, preview_.c_str());
    uint64_t ren = 0;
    ASSERT_EQ(DocTarnwell_Enqueue(daemon_.userId, 9, nullptr, DOC_TARNWELL_TYPE_RENAME, "d/a.txt", nullptr, "/b.txt",
                                  0, nullptr, 0, 0, nullptr, nullptr, 0, &ren),
              0);
    EXPECT_EQ(zqe_test::ReadFile(work_ + "tmp/" + std::to_string(up) + "_file"), "the content");
    EXPECT_EQ(zqe_test::ReadFile(work_ + "tmp/" + std::to_string(up) + "_thumb"), "a preview");
    // The paths are stored relative to the work directory, for example tmp/1_file for request 1.
    EXPECT_EQ(QueryInt(Db(), "SELECT COUNT(*) FROM request WHERE id=" + std::to_string(up) + " AND fpath='tmp/" +
                                 std::to_string(up) + "_file' AND tpath='tmp/" + std::to_string(up) + "_thumb'"),
              1);
    // Absent values are stored as NULL, not as 0 or an empty string, although the call passed 0
    // for the time and the component id.
    EXPECT_EQ(QueryInt(Db(), "SELECT COUNT(*) FROM request WHERE id=" + std::to_string(ren) +
                                 " AND fpath IS NULL AND tpath IS NULL AND mtime IS NULL AND compid IS NULL"),
              1);
    // Preview bytes are written as the preview copy.
    uint64_t bytes = 0;
    ASSERT_EQ(DocTarnwell_Enqueue(daemon_.userId, 9, nullptr, DOC_TARNWELL_TYPE_UPLOAD, "d/c.txt", content_.c_str(),
                                  nullptr, 0, nullptr, 0, 0, nullptr, "xyz", 3, &bytes),
              0);
    EXPECT_EQ(zqe_test::ReadFile(work_ + "tmp/" + std::to_string(bytes) + "_thumb"), "xyz");
}

TEST_F(DocQueueTest, RefusedRequestsStoreNothing) {
    // One refused enqueue: before, if set, prepares the daemon, and user 0 stands for the daemon's
    // own user.
    struct Case {
        const char* what;
        std::function<void()> before;
        const char* content;
        const char* preview;
        const void* bytes;
        uint64_t user;
        int expected;
    };
    const std::string missing = dir_.sub("missing.txt");
    const std::vector<Case> cases = {
        {"content file cannot be opened", {}, missing.c_str(), nullptr, nullptr, 0, VPL_ERR_NOENT},
        {"preview file cannot be opened", {}, content_.c_str(), missing.c_str(), nullptr, 0, VPL_ERR_NOENT},
        {"preview path and bytes", {}, content_.c_str(), preview_.c_str(), "x", 0, CCD_ERROR_PARAMETER},
        {"user not in the cache", {}, content_.c_str(), nullptr, nullptr, 777, CCD_ERROR_NO_USER},
        {"document sync off", [&] { daemon_.set([](FakeDocDaemon& d) { d.syncEnabled = false; }); },
         content_.c_str(), nullptr, nullptr, 0, CCD_ERROR_CLOUDDOC_SYNC_OFF},
    };
    // The order of the cases matters: the last one turns document sync off and nothing turns it on
    // again, so a case added after it would be refused for that reason.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before) c.before();
        // A marker value that must survive the call: a refused request leaves the caller's id
        // untouched.
        uint64_t id = 12345;
        EXPECT_EQ(DocTarnwell_Enqueue(c.user ? c.user : daemon_.userId, 9, nullptr, DOC_TARNWELL_TYPE_UPLOAD, "d/x",
                                      c.content, nullptr, 0, nullptr, 0, 0, c.preview, c.bytes, c.bytes ? 1 : 0, &id),
                  c.expected);
        EXPECT_EQ(id, 12345u);
        EXPECT_EQ(RequestList()["numOfRequests"], 0);
    }
    // No copy is left behind by the requests that failed after their insert.
    EXPECT_TRUE(Listing(work_ + "tmp").empty());
}

TEST_F(DocQueueTest, StatusOfWaitingAndUnknownRequests) {
    // Processing is never enabled here, so the request keeps waiting, and its sizes read 0
    // although the content has 11 bytes.
    const uint64_t id = Upload("d/a.txt");
    char* text = nullptr;
    ASSERT_EQ(DocTarnwell_GetRequestStatusInJson(id, &text), 0);
    EXPECT_EQ(std::string(text), R"({"id":)" + std::to_string(id) + R"(,"status":"wait","totalSize":0,"xferedSize":0})");
    free(text);
    text = nullptr;
    // The failing call also returns a JSON text, which the caller has to free just as after a
    // success.
    ASSERT_EQ(DocTarnwell_GetRequestStatusInJson(id + 100, &text), CCD_ERROR_NOT_FOUND);
    EXPECT_STREQ(text, R"({"errMsg":"requestId not found"})");
    free(text);
}

TEST_F(DocQueueTest, CancelOfWaitingRequests) {
    const uint64_t up = Upload("d/a.txt", 0, preview_.c_str());
    uint64_t del = 0;
    ASSERT_EQ(DocTarnwell_Enqueue(daemon_.userId, 9, nullptr, DOC_TARNWELL_TYPE_DELETE, "d/z.txt", nullptr, nullptr, 0,
                                  nullptr, 0, 0, nullptr, nullptr, 0, &del),
              0);
    EXPECT_EQ(DocTarnwell_CancelRequest(up), 0);
    EXPECT_FALSE(Exists(work_ + "tmp/" + std::to_string(up) + "_file"));
    EXPECT_FALSE(Exists(work_ + "tmp/" + std::to_string(up) + "_thumb"));
    // The delete has no name: its row goes, but no event.
    EXPECT_EQ(DocTarnwell_CancelRequest(del), 0);
    // The first cancel removed the row, so the same id is now unknown.
    EXPECT_EQ(DocTarnwell_CancelRequest(del), CCD_ERROR_NOT_FOUND);
    EXPECT_EQ(QueryInt(Db(), "SELECT COUNT(*) FROM request"), 0);
    const auto done = events_.Completions();
    // Only the upload is reported; the cancelled delete adds no event.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].change_type(), ccd::DOC_TARNWELL_UPDATE);
    // The event names the local source file the caller passed in, not the private copy and not the
    // document name.
    EXPECT_EQ(done[0].file_path_and_name(), content_);
    // A cancelled request reports 1, which tells it apart from a completed one that reports its
    // ticket's result, such as 0.
    EXPECT_EQ(done[0].result(), 1);
    EXPECT_EQ(done[0].modify_time(), 1700000000000ull);
    // The document name is left empty here even though the request had one.
    EXPECT_EQ(done[0].docname(), "");
    EXPECT_FALSE(done[0].has_comp_id());
}

TEST_F(DocQueueTest, PurgeRemovesRequestCopiesButNotDownloads) {
    const uint64_t id = Upload("d/a.txt", 0, preview_.c_str());
    // Neither planted name follows the pattern of a request copy, an id followed by _file or
    // _thumb, so the purge must pass over both.
    ASSERT_TRUE(zqe_test::WriteFile(work_ + "tmp/sd_3", "download"));
    ASSERT_TRUE(zqe_test::WriteFile(work_ + "tmp/notes", "other"));
    // The purge works although processing was never enabled.
    ASSERT_EQ(DocTarnwell_StopProcessing(true), 0);
    EXPECT_EQ(QueryInt(Db(), "SELECT COUNT(*) FROM request"), 0);
    EXPECT_FALSE(Exists(work_ + "tmp/" + std::to_string(id) + "_file"));
    EXPECT_FALSE(Exists(work_ + "tmp/" + std::to_string(id) + "_thumb"));
    EXPECT_TRUE(Exists(work_ + "tmp/sd_3"));
    EXPECT_TRUE(Exists(work_ + "tmp/notes"));
}

TEST_F(DocQueueTest, EnablingDeletesCopiesThatNoRequestNames) {
    const uint64_t id = Upload("d/a.txt", 0, preview_.c_str());
    // What an enqueue killed before its commit leaves behind.
    ASSERT_TRUE(zqe_test::WriteFile(work_ + "tmp/99_file", "orphan"));
    ASSERT_TRUE(zqe_test::WriteFile(work_ + "tmp/99_thumb", "orphan"));
    ASSERT_TRUE(zqe_test::WriteFile(work_ + "tmp/sd_99", "download"));
    // Enabling does the clean-up. It also lets the upload start, but its ticket parks in the
    // handler, so its two copies are still there when the directory is listed.
    ASSERT_EQ(DocTarnwell_StartProcessing(daemon_.userId), 0);
    EXPECT_EQ(Listing(work_ + "tmp"), (std::vector<std::string>{std::to_string(id) + "_file",
                                                                std::to_string(id) + "_thumb", "sd_99"}));
}

TEST_F(DocQueueTest, OlderDatabasesGetTheirColumnsNewerOnesAreRefused) {
    // There is one queue for the whole process and a second init is refused, so the fixture's
    // scope has to release it before another scope can open the old database.
    scope_.reset();
    const std::string work = dir_.sub("old") + "/";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((work + "db").c_str(), &db), SQLITE_OK);
    // A table with the first nine columns only, holding one request of type 3, which the listing
    // below must show as a delete.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE version (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);"
                           "INSERT INTO version VALUES (1, 0); INSERT INTO version VALUES (2, 0);"
                           "CREATE TABLE request (id INTEGER PRIMARY KEY AUTOINCREMENT, uid INTEGER NOT NULL, did "
                           "INTEGER NOT NULL, type INTEGER NOT NULL, name STRING, newname STRING, mtime INTEGER, fpath "
                           "STRING, tpath STRING);"
                           "INSERT INTO request (uid, did, type, name) VALUES (5, 6, 3, 'old');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    {
        QueueScope scope(work, Scripted::Handle);
        ASSERT_TRUE(scope.ok);
        const json list = RequestList();
        // RequestList gives null when the listing fails. Stopping here keeps the lookups below
        // from running on a null value.
        ASSERT_TRUE(list.is_object());
        EXPECT_EQ(list["numOfRequests"], 1);
        EXPECT_EQ(list["requestList"][0]["type"], "delete");
        std::string columns;
        ASSERT_EQ(sqlite3_open((work + "db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('request')", -1, &st, nullptr), SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW) columns += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + ",";
        sqlite3_finalize(st);
        // Makes row 2 claim a version the queue does not know, written through a connection of the
        // test's own.
        ASSERT_EQ(sqlite3_exec(db, "UPDATE version SET value=2 WHERE id=2", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        // The six added columns, dloc to retry, follow the nine old ones, which keep their places.
        EXPECT_EQ(columns, "id,uid,did,type,name,newname,mtime,fpath,tpath,dloc,compid,baserev,docname,conttype,retry,");
        // The version is checked when the database is opened, so the connection has to be closed
        // for the change to be noticed by the next operation.
        ASSERT_EQ(DocTarnwell_StopProcessing(false), 0);  // closes the connection
        EXPECT_EQ(DocTarnwell_CancelRequest(1), DOC_DB_ERR_SCHEMA_NEWER);
        EXPECT_TRUE(RequestList().is_null());
        // Row 2 holding 0 or 1 is used as it stands.
        ASSERT_EQ(sqlite3_open((work + "db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE version SET value=1 WHERE id=2", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        // No stop is needed this time: after a refusal the next operation opens the database again
        // and reads the new version.
        EXPECT_EQ(RequestList()["numOfRequests"], 1);
    }
}

TEST_F(DocQueueTest, RequestsRunOneAtATimeOldestFirstForTheEnabledUserOnly) {
    // Stored first and therefore the oldest request of all. It must still be passed over, because
    // user 42 is not the enabled user.
    const uint64_t other = Upload("d/other.txt", 42);
    const uint64_t a = Upload("d/a.txt");
    const uint64_t b = Upload("d/b.txt");
    ASSERT_EQ(DocTarnwell_StartProcessing(daemon_.userId), 0);
    ASSERT_EQ(DocTarnwell_StartProcessing(42), 0);  // stays with the first user
    ASSERT_TRUE(WaitStarted(1));
    EXPECT_EQ(Scripted::get().Started(), std::vector<uint64_t>{a});
    // Index 1, because the listing covers all users and the other user's older request holds index
    // 0.
    EXPECT_EQ(RequestList()["requestList"][1]["active"], true);
    Scripted::get().finish(a, 0);
    ASSERT_TRUE(WaitStarted(2));
    EXPECT_EQ(Scripted::get().Started()[1], b);
    Scripted::get().finish(b, 0);
    ASSERT_TRUE(WaitFor([&] { return RequestList()["numOfRequests"] == 1; }));
    // The engine's stop is a separate event from the removal of the row, so it needs a wait of its
    // own.
    ASSERT_TRUE(WaitFor([&] { return events_.EngineStates().size() == 2; }));
    // One started before the first, one stopped after the last; the other user's request stays.
    EXPECT_EQ(events_.EngineStates(), (std::vector<bool>{true, false}));
    EXPECT_EQ(RequestList()["requestList"][0]["id"], other);
    EXPECT_EQ(Scripted::get().Started().size(), 2u);
    const auto done = events_.Completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].docname(), "d/a.txt");  // the location names "VCS"
    EXPECT_EQ(done[0].result(), 0);
    EXPECT_TRUE(done[0].has_result());
    EXPECT_FALSE(Exists(work_ + "tmp/" + std::to_string(a) + "_file"));

    // While enabled and idle, a new request starts at once.
    const uint64_t c = Upload("d/c.txt");
    // This ticket is never given an outcome; TearDown ends it.
    ASSERT_TRUE(WaitStarted(3));
    EXPECT_EQ(Scripted::get().Started()[2], c);
}

// Counts the workers the queue starts, each started as the queue itself would.
std::atomic<int> g_spawns{0};
int CountingSpawn(VPLThread_fn_t fn, void* arg, size_t stackSize) {
    ++g_spawns;
    return Util_SpawnThread(fn, arg, stackSize, false, nullptr);
}

TEST_F(DocQueueTest, ResetKeepsTheRequestFirstAndPostsEngineStopped) {
    // The counter is global, so it starts from zero here whatever ran before.
    g_spawns = 0;
    DocTarnwell_Queue().setSpawnForTest(CountingSpawn);
    const uint64_t a = Upload("d/a.txt");
    const uint64_t b = Upload("d/b.txt");
    ASSERT_EQ(DocTarnwell_StartProcessing(daemon_.userId), 0);
    ASSERT_TRUE(WaitStarted(1));
    // Ticket a is already parked, so this wakes it at once. The reset keeps its row and its
    // copies, posts no completion and turns processing off.
    Scripted::get().resetLater(a);
    ASSERT_TRUE(WaitFor([&] { return events_.EngineStates().size() == 2; }));
    EXPECT_EQ(events_.EngineStates(), (std::vector<bool>{true, false}));
    EXPECT_EQ(RequestList()["numOfRequests"], 2);
    EXPECT_TRUE(Exists(work_ + "tmp/" + std::to_string(a) + "_file"));
    EXPECT_TRUE(events_.Completions().empty());
    // Processing is off until the next enable, which takes the same request first: by the
    // time the reset has returned to the worker, it has started no other.
    ASSERT_TRUE(WaitFor([] { return Scripted::get().Handled() == 1; }));
    // Counting threads as well as tickets also catches a worker that was started but has not yet
    // reached the handler.
    EXPECT_EQ(g_spawns, 1);
    EXPECT_EQ(Scripted::get().Started().size(), 1u);
    {
        Scripted& s = Scripted::get();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Without this the second run of a would be reset again, since a reset wins over the
        // outcome given below.
        s.reset.clear();
    }
    ASSERT_EQ(DocTarnwell_StartProcessing(daemon_.userId), 0);
    ASSERT_TRUE(WaitStarted(2));
    // The request that was reset comes before the younger b, so a reset does not cost it its
    // place.
    EXPECT_EQ(Scripted::get().Started()[1], a);
    Scripted::get().finish(a, 0);
    ASSERT_TRUE(WaitStarted(3));
    EXPECT_EQ(Scripted::get().Started()[2], b);
    DocTarnwell_Queue().setSpawnForTest(nullptr);
}

TEST_F(DocQueueTest, PurgeWhileATicketRunsStillReportsItsCompletion) {
    const uint64_t a = Upload("d/a.txt");
    Upload("d/b.txt");
    ASSERT_EQ(DocTarnwell_StartProcessing(daemon_.userId), 0);
    ASSERT_TRUE(WaitStarted(1));
    // Removes both rows while a is still parked in the handler; the running ticket is not
    // interrupted.
    ASSERT_EQ(DocTarnwell_StopProcessing(true), 0);
    EXPECT_EQ(QueryInt(Db(), "SELECT COUNT(*) FROM request"), 0);
    Scripted::get().finish(a, 0);
    ASSERT_TRUE(WaitFor([&] { return events_.EngineStates().size() == 2; }));
    EXPECT_EQ(events_.EngineStates(), (std::vector<bool>{true, false}));
    // Read without a further wait, which relies on the completion being posted before the engine's
    // stop.
    ASSERT_EQ(events_.Completions().size(), 1u);
    // Request b was purged before its turn, so a is the only ticket that ever started.
    EXPECT_EQ(Scripted::get().Started().size(), 1u);
}

int g_spawnFailures = 0;
// Fails without calling the thread function, so no ticket reaches the handler while this is
// installed.
int FailingSpawn(VPLThread_fn_t, void*, size_t) {
    ++g_spawnFailures;
    return VPL_ERR_AGAIN;
}

TEST_F(DocQueueTest, AWorkerThatCannotStartLeavesNoCurrentTicket) {
    DocTarnwell_Queue().setSpawnForTest(FailingSpawn);
    const uint64_t a = Upload("d/a.txt");
    // Enabling succeeds even though the worker could not start. The spawn is attempted within the
    // call, so the count can be checked straight away.
    ASSERT_EQ(DocTarnwell_StartProcessing(daemon_.userId), 0);
    EXPECT_EQ(g_spawnFailures, 1);
    char* text = nullptr;
    ASSERT_EQ(DocTarnwell_GetRequestStatusInJson(a, &text), 0);
    // The request is back to waiting and not marked as running, otherwise nothing could pick it up
    // later.
    EXPECT_NE(std::string(text).find("\"wait\""), std::string::npos) << text;
    free(text);
    // The engine is announced only when a worker really runs, so a failed spawn posts neither a
    // start nor a stop.
    EXPECT_TRUE(events_.EngineStates().empty());
    // The next activation (a new request) starts it once threads can be made again.
    DocTarnwell_Queue().setSpawnForTest(nullptr);
    Upload("d/b.txt");
    ASSERT_TRUE(WaitStarted(1));
    // The new upload only triggers the queue; the older request a is still the one that runs
    // first.
    EXPECT_EQ(Scripted::get().Started()[0], a);
}

// Calls the callbacks directly, without a queue. The arguments are the type, the path, the new
// path, the modify time, the result, the document name, the component id and the revision.
TEST(DocCompletionEvent, FieldsFollowWhatWasGiven) {
    DocEvents events;
    // Types 0 and 4 lie just outside the accepted range, and a missing path is refused as well.
    // None of the three calls posts an event, so only two are counted below.
    EXPECT_EQ(DocTarnwell_CompletionCb(0, "n", nullptr, 0, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(DocTarnwell_CompletionCb(4, "n", nullptr, 0, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(DocTarnwell_CompletionCb(1, nullptr, nullptr, 0, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(DocTarnwell_CompletionCb(2, "old", "new", 0, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(DocTarnwell_CompletionCb(1, "up", nullptr, 5, -16120, "doc", 7, 3), 0);
    const auto done = events.Completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].change_type(), ccd::DOC_TARNWELL_MOVE);
    EXPECT_EQ(done[0].new_file_path_and_name(), "new");
    // A time, component id or revision of 0 and a null name leave their fields unset. The result
    // is set even when it is 0, because 0 is a real outcome.
    EXPECT_FALSE(done[0].has_modify_time());
    EXPECT_TRUE(done[0].has_result());
    EXPECT_FALSE(done[0].has_docname());
    EXPECT_FALSE(done[0].has_comp_id());
    EXPECT_FALSE(done[0].has_revision());
    EXPECT_EQ(done[1].modify_time(), 5u);
    EXPECT_EQ(done[1].result(), -16120);
    EXPECT_EQ(done[1].docname(), "doc");
    EXPECT_EQ(done[1].comp_id(), 7u);
    EXPECT_EQ(done[1].revision(), 3u);
    EXPECT_EQ(DocTarnwell_EngineStateCb(2), 0);
    // State 2 is reported as started.
    EXPECT_EQ(events.EngineStates(), std::vector<bool>{true});
}

TEST(DocQueueLifeCycle, OperationsBeforeInitAndInitTwice) {
    zqe_test::TempDir dir("doc_life");
    uint64_t id = 0;
    char* text = nullptr;
    // Needs the process-wide queue to be uninitialised, so every earlier test must have released
    // it.
    EXPECT_EQ(DocTarnwell_Enqueue(1, 2, nullptr, 1, "a", "b", nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0, &id),
              CCD_ERROR_NOT_INIT);
    EXPECT_EQ(DocTarnwell_GetRequestListInJson(&text), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(DocTarnwell_CancelRequest(1), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(DocTarnwell_StartProcessing(1), CCD_ERROR_NOT_INIT);
    EXPECT_EQ(DocTarnwell_StopProcessing(false), CCD_ERROR_NOT_INIT);
    const std::string work = dir.sub("w") + "/";
    // The work directory does not exist yet; init creates it together with its tmp folder, and
    // accepts a null handler.
    ASSERT_EQ(DocTarnwell_Queue().init(work, nullptr, nullptr), 0);
    EXPECT_EQ(DocTarnwell_Queue().init(work, nullptr, nullptr), CCD_ERROR_ALREADY_INIT);
    EXPECT_TRUE(Exists(work + "tmp"));
    EXPECT_EQ(DocTarnwell_Queue().release(), 0);
    // Releasing again is harmless and also returns 0, so clean-up code need not track whether it
    // has already run.
    EXPECT_EQ(DocTarnwell_Queue().release(), 0);
}

}  // namespace
