// The asynchronous upload queue on a real SQLite file: ids, the per-user view, the
// status JSON (valid whatever the paths hold), completion events, and a child killed
// with SIGKILL while it writes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "EventManagerPb.hpp"
#include "async_upload_queue.hpp"
#include "test_support.h"

namespace {

using json = nlohmann::json;

std::string Request(const std::string& prefix, uint64_t dataset, const std::string& encodedPath,
                    const std::string& srcLine) {
    return "POST /" + prefix + "/file/" + std::to_string(dataset) + "/" + encodedPath + " HTTP/1.1\r\n" + srcLine;
}

class AsyncUploadQueueTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(q_.init(dir_.path() + "/asyn_upload/", 7), 0); }
    zqe_test::TempDir dir_{"async_queue"};
    AsyncUploadQueue q_;
};

TEST_F(AsyncUploadQueueTest, IdsCountFromOneAndTheListShowsTheRequestsDataset) {
    std::string text;
    ASSERT_EQ(q_.getJsonTaskStatus(text), 0);
    EXPECT_EQ(text, "{\"requestList\":[],\"numOfRequests\":0}");
    uint64_t a = 0, b = 0;
    ASSERT_EQ(q_.enqueue(7, 171, 0, 10, Request("rf", 5, "dir%2Fa.jpg", "X-qx-srcfile: /a/b.jpg\r\n"), 0, a), 0);
    ASSERT_EQ(q_.enqueue(7, 171, 0, 20, Request("media_rf", 9, "b", ""), 0, b), 0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    ASSERT_EQ(q_.getJsonTaskStatus(text), 0);
    EXPECT_EQ(text,
              "{\"requestList\":[{\"id\":1,\"datasetId\":5,\"op\":\"upload\",\"path\":\"dir/a.jpg\","
              "\"filepath\":\"/a/b.jpg\"},{\"id\":2,\"datasetId\":9,\"op\":\"upload\",\"path\":\"b\","
              "\"filepath\":\"NA\"}],\"numOfRequests\":2}");
}

TEST_F(AsyncUploadQueueTest, StatusJsonStaysValidForAnyPath) {
    const std::string nasty = std::string("/x/\"q\" \\ \x01\x1f tab\t\xff\xfe.jpg");
    uint64_t id;
    ASSERT_EQ(q_.enqueue(7, 1, 0, 1,
                         Request("rf", 5, "%22%5C%0A%0D", "X-qx-srcfile: " + AsyncUpload_EncodeSrcFile(nasty) + "\r\n"),
                         0, id),
              0);
    std::string text;
    ASSERT_EQ(q_.getJsonTaskStatus(text), 0);
    json j = json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    EXPECT_EQ(j["requestList"][0]["path"], "\"\\\n\r");
    // Bytes that are not UTF-8 are replaced; everything else comes back as it was.
    EXPECT_EQ(j["requestList"][0]["filepath"], "/x/\"q\" \\ \x01\x1f tab\t\xEF\xBF\xBD\xEF\xBF\xBD.jpg");
    // The stored line cannot end early: the encoded path holds no line break.
    EXPECT_EQ(AsyncUpload_EncodeSrcFile("/a\r\nX-evil: 1%"), "/a%0D%0AX-evil: 1%25");
    EXPECT_EQ(AsyncUpload_DecodeSrcFile("/a%0D%0AX-evil: 1%25+"), "/a\r\nX-evil: 1%+");
}

// Whatever bytes a file name holds (only "/" separates and NUL ends), the stored request
// gives the path back exactly: a header reader's trimming must not move an upload to
// another file.
TEST_F(AsyncUploadQueueTest, EveryPathRoundTripsThroughTheStoredRequest) {
    const std::string paths[] = {
        "/photos/a.jpg",
        "/photos/a.jpg ",
        " /photos/a.jpg",
        "/photos/  two  blanks  ",
        "/photos/ ",
        " ",
        "/photos/tab\t",
        "/photos/a\r\nX-qx-srcfile: /etc/passwd",
        "/photos/100%41.jpg",
        "/photos/+plus+",
        "/photos/x: y",
        std::string("/photos/\xff\xfe\x01\x7f"),
    };
    for (const auto& path : paths) {
        const std::string stored =
            Request("rf", 5, "a.jpg", "X-qx-srcfile: " + AsyncUpload_EncodeSrcFile(path) + "\r\n");
        uint64_t id = 0;
        ASSERT_EQ(q_.enqueue(7, 1, 0, 1, stored, 0, id), 0);
        AsyncUploadRequest row;
        bool found = false;
        ASSERT_EQ(q_.queryTransaction(row, id, 7, found), 0);
        ASSERT_TRUE(found);
        std::string back;
        ASSERT_TRUE(AsyncUpload_FindSrcFile(row.request_content, back)) << path;
        EXPECT_EQ(back, path);
        EXPECT_EQ(AsyncUpload_ParseRequest(row.request_content).filepath, path);
        // The source line is one line whatever the path.
        const size_t line = row.request_content.find("\r\n") + 2;
        EXPECT_EQ(row.request_content.find_first_of("\r\n", line), row.request_content.size() - 2) << path;
    }
    // A line stored before blanks at the ends were encoded reads as it was written.
    std::string back;
    ASSERT_TRUE(AsyncUpload_FindSrcFile(Request("rf", 5, "a", "X-qx-srcfile: /photos/a.jpg \r\n"), back));
    EXPECT_EQ(back, "/photos/a.jpg ");
    EXPECT_FALSE(AsyncUpload_FindSrcFile(Request("rf", 5, "a", ""), back));
}

TEST_F(AsyncUploadQueueTest, PendingCountAndOtherUsersRows) {
    uint64_t id;
    for (int status : {0, 1, 2, 3, 4, 5, 6}) ASSERT_EQ(q_.enqueue(7, 1, 0, 1, Request("rf", 5, "p", ""), status, id), 0);
    ASSERT_EQ(q_.enqueue(8, 1, 0, 1, Request("rf", 5, "p", ""), 0, id), 0);
    ASSERT_EQ(q_.refreshTransNum(), 0);
    EXPECT_EQ(q_.pendingCount(), 3);  // 0, 1 and 6 of user 7
    AsyncUploadRequest row;
    bool found = true;
    EXPECT_EQ(q_.queryTransaction(row, id, 7, found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(q_.queryTransaction(row, id, 8, found), 0);
    EXPECT_TRUE(found);
    ASSERT_EQ(q_.enable(7), 0);
    ASSERT_EQ(q_.activateNextTransaction(row), 0);
    EXPECT_EQ(row.id, 1u);
    EXPECT_EQ(row.status, ASYNC_UPLOAD_TAKEN);
    bool changed = true;
    ASSERT_EQ(q_.changeUploadStatus(3, ASYNC_UPLOAD_TAKEN, ASYNC_UPLOAD_UPLOADING, 7, changed), 0);
    EXPECT_FALSE(changed);  // row 3 is done, not taken
    // A missing id is no error.
    EXPECT_EQ(q_.dequeue(999), 0);
    EXPECT_EQ(q_.queryTransaction(row, 999, 7, found), 0);
    EXPECT_FALSE(found);
    // Emptying one user's queue (sign-out) leaves the other user's rows.
    ASSERT_EQ(q_.deleteAllTrans(), 0);
    ASSERT_EQ(q_.refreshTransNum(), 0);
    EXPECT_EQ(q_.pendingCount(), 0);
    EXPECT_EQ(q_.queryTransaction(row, id, 8, found), 0);
    EXPECT_TRUE(found);
}

TEST_F(AsyncUploadQueueTest, DoneAndFailedRaiseCompletionEvents) {
    ASSERT_EQ(EventManagerPb_Init(), 0);
    uint64_t handle = 0;
    ASSERT_EQ(EventManagerPb_CreateQueue(&handle), 0);
    uint64_t id;
    ASSERT_EQ(q_.enqueue(7, 1, 0, 1, Request("rf", 5, "p", ""), 0, id), 0);
    for (int status : {1, 4, 5, 2, 3}) ASSERT_EQ(q_.updateUploadStatus(id, status, 7), 0);
    google::protobuf::RepeatedPtrField<ccd::CcdiEvent> events;
    ASSERT_EQ(EventManagerPb_GetEvents(handle, 10, 0, &events), 0);
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].async_upload_completion().upload_status(), 2u);
    EXPECT_EQ(events[0].async_upload_completion().state(), ccd::ASYNC_UPLOAD_STATE_DONE);
    EXPECT_EQ(events[0].async_upload_completion().error_code(), 0);
    EXPECT_EQ(events[1].async_upload_completion().state(), ccd::ASYNC_UPLOAD_STATE_ERROR);
    EXPECT_EQ(events[1].async_upload_completion().error_code(), -1);
    EXPECT_EQ(events[1].async_upload_completion().transaction_id(), id);
    EXPECT_EQ(events[1].async_upload_completion().user_id(), 7u);
    EventManagerPb_Quit();
}

// A child adds and updates requests until it is killed at a random point; every row the
// restarted queue finds is whole (its request text matches its size), the database is
// sound, and the queue goes on numbering after the last row.
TEST(AsyncUploadQueueKill, KilledWriterLosesNoCommittedRowAndCorruptsNothing) {
    zqe_test::TempDir dir("async_kill");
    const std::string folder = dir.path() + "/asyn_upload/";
    std::mt19937 rng(12345);
    for (int round = 0; round < 4; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            AsyncUploadQueue q;
            q.init(folder, 7);
            for (uint64_t n = 1;; ++n) {
                uint64_t id;
                const std::string path = std::string(static_cast<size_t>(n % 300 + 1), 'p');
                if (q.enqueue(7, 1, 0, path.size(), Request("rf", 5, path, "X-qx-srcfile: /s\r\n"), 0, id) != 0)
                    _exit(2);
                if (n == 1 && write(ready[1], "r", 1) != 1) _exit(3);
                q.updateSentSoFar(id, path.size() / 2);
                q.updateUploadStatus(id, ASYNC_UPLOAD_UPLOADING, 7);
            }
        }
        close(ready[1]);
        pollfd pfd{ready[0], POLLIN, 0};
        const bool started = poll(&pfd, 1, 10000) == 1;  // the first row is in
        close(ready[0]);
        if (started) usleep(rng() % 60000);
        kill(pid, SIGKILL);  // also when it never got going: no child outlives the test
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(started);
        ASSERT_TRUE(WIFSIGNALED(st));

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder + "db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
        sqlite3_finalize(check);
        sqlite3_close(db);

        AsyncUploadQueue q;
        ASSERT_EQ(q.init(folder, 7), 0);
        std::string text;
        ASSERT_EQ(q.getJsonTaskStatus(text), 0);
        json j = json::parse(text);
        ASSERT_GT(j["numOfRequests"].get<int>(), 0);
        uint64_t last = 0;
        for (const auto& e : j["requestList"]) {
            AsyncUploadRequest row;
            bool found = false;
            ASSERT_EQ(q.queryTransaction(row, e["id"].get<uint64_t>(), 7, found), 0);
            ASSERT_TRUE(found);
            EXPECT_EQ(e["path"].get<std::string>().size(), row.size) << row.id;
            EXPECT_EQ(e["filepath"], "/s");
            EXPECT_EQ(row.id, last + 1);  // no hole: every committed row is there
            last = row.id;
        }
        uint64_t next = 0;
        ASSERT_EQ(q.enqueue(7, 1, 0, 1, Request("rf", 5, "p", ""), 0, next), 0);
        EXPECT_EQ(next, last + 1);
        ASSERT_EQ(q.dequeue(next), 0);
    }
}

}  // namespace
