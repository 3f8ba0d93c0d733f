// The remote-file handler and the background uploads over real sockets on 127.0.0.1:
// the hosting device is the scripted tunnel peer, the queue a real SQLite file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "HttpSvc_Ccd_AsyncAgent.hpp"
#include "async_upload_queue.hpp"
#include "ccd_storage.hpp"
#include "http_test_fixture.h"
#include "test_support.h"

namespace {

using namespace httptest;
using json = nlohmann::json;

// Written 171 in the decimal JSON of the lists, the form the expected bodies below use.
constexpr uint64_t kHost = 0xab;  // the device that hosts dataset 5

// Blocks the agent at one of its steps until the test lets it go.
struct StepGate {
    // Guards the fields below, which the agent's thread and the test's thread both use. The one
    // condition variable serves both directions: the agent announces that it has arrived, the test
    // that it may go on.
    std::mutex mutex;
    std::condition_variable cond;
    // The tests hold the agent at step 1 or 2; SetUp puts 0 here.
    int blockStep = 0;
    // 0 until the armed step is reached. It then stays set until the next arm(), so one arming
    // holds the agent a single time.
    int reachedStep = 0;
    uint64_t reachedId = 0;
    bool open = false;

    static StepGate& instance() {
        static StepGate g;
        return g;
    }
    // Runs on the thread that reports the step. Another step than the armed one, or a second
    // arrival at it, returns at once: with step 1 armed and two requests queued, the first is held
    // and the second passes.
    static void hook(int step, uint64_t id) {
        StepGate& g = instance();
        std::unique_lock<std::mutex> lock(g.mutex);
        if (step != g.blockStep || g.reachedStep != 0) return;
        g.reachedStep = step;
        g.reachedId = id;
        g.cond.notify_all();
        // The wait gives up the mutex, so the test can get in to see the arrival and to call
        // release(). The 10 seconds bound the hold when a test never releases it.
        g.cond.wait_for(lock, std::chrono::seconds(10), [&] { return g.open; });
    }
    // Call this before the request is queued or the service started; otherwise the agent may be
    // past the step already. Clearing `open` matters as much as setting the step: left true by an
    // earlier release(), it would let the agent straight through.
    void arm(int step) {
        std::lock_guard<std::mutex> lock(mutex);
        blockStep = step;
        reachedStep = 0;
        open = false;
    }
    // False when the step was not reached in time. An arrival before this call counts too, since
    // the predicate looks at reachedStep and not at the notification.
    bool waitReached(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, timeout, [&] { return reachedStep != 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }
};

// Adds to the service fixture two datasets, one device, a source file to upload and the step hook.
// The tests talk to the service as an app would and read what the hosting device received from
// seenHeads_ and seenBodies_.
class RemoteFileTest : public HttpServiceTest {
protected:
    void AddDetails(ccd::CachedUserDetails& d) override {
        auto* ds = d.add_datasets()->mutable_details();
        ds->set_datasetid(5);
        // A quote, a backslash and a control byte each need their own JSON escape. The hex escape
        // has to stay last in the literal: a hex digit written after it would be read as part of
        // the same byte.
        ds->set_datasetname("My \"PC\" \\ files\x01");
        ds->set_contenttype("x");
        ds->set_datasettype(vplex::vsDirectory::FS);
        ds->set_clusterid(kHost);
        // Dataset 6 gets neither a type nor a cluster id; the list shows it as USER with cluster
        // 0, and file requests for it have no device to go to.
        auto* orphan = d.add_datasets()->mutable_details();
        orphan->set_datasetid(6);
        orphan->set_datasetname("nowhere");
        orphan->set_contenttype("x");
        auto* dev = d.add_cached_devices();
        dev->set_deviceid(kHost);
        dev->set_devicename("Fay's \"desk\"");
        dev->set_deviceclass("PC");
        dev->set_isnorvel(true);
        dev->set_osversion("10");
    }
    void SetUp() override {
        HttpServiceTest::SetUp();
        HttpSvc::Ccd::AsyncAgent::SetStepHookForTest(&StepGate::hook);
        // The gate is one object for the whole process, so what the previous test left in it is
        // cleared here.
        StepGate::instance().arm(0);
        src_ = app_.path() + "/source.bin";
        content_.resize(70000);
        // 13 is odd, so the bytes run through all 256 values before they repeat: 1, 14, 27 and so
        // on. NUL, CR and LF are among them, and a piece that is lost or shifted by less than 256
        // bytes shows in the comparison.
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 13 + 1);
        std::ofstream(src_, std::ios::binary) << content_;
    }
    void TearDown() override {
        // An agent still held, say after a failed assertion, is let go first, so that taking the
        // fixture down need not sit out the gate's 10 seconds.
        StepGate::instance().release();
        HttpServiceTest::TearDown();
        HttpSvc::Ccd::AsyncAgent::SetStepHookForTest(nullptr);
    }
    // The hosting device: the existence check gets `checkStatus`, an upload 200.
    void HostAnswers(int checkStatus, const std::string& checkBody = "") {
        // The script outlives this call, so it holds copies of the status and the body. It reads
        // one request, and when that fails it records and answers nothing.
        peer_->SetScript([this, checkStatus, checkBody](fake::ScriptedTunnelPeer::Conn& c) {
            std::string head, body;
            if (!c.ReadRequest(head, body)) return;
            {
                // The request is recorded before the answer goes out, so once the service has its
                // answer, the test can count on finding the request in the lists. The lock ends
                // before the write.
                std::lock_guard<std::mutex> lock(seenMutex_);
                seenHeads_.push_back(head);
                seenBodies_.push_back(body);
            }
            if (head.rfind("GET ", 0) == 0)
                c.Write("HTTP/1.1 " + std::to_string(checkStatus) + " X\r\nContent-Length: " +
                        std::to_string(checkBody.size()) + "\r\n\r\n" + checkBody);
            else
                c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        });
    }
    // The session headers bring their own line ends, so the one "\r\n" after them is the blank
    // line that closes the head.
    std::string Post(const std::string& path, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               SessionHeaders() + "\r\n" + body;
    }
    // The check is an EXPECT because the ASSERT macros return without a value and do not compile
    // in a function that returns one. After a failed read the caller gets the Reply as far as it
    // was filled.
    Reply Ask(Client& c, const std::string& request) {
        c.Send(request);
        Reply r;
        EXPECT_TRUE(c.Read(r)) << request;
        return r;
    }
    // Returns the request id, which the service sends as plain decimal text. A body without
    // leading digits gives 0, which the callers that check the id take as a failure.
    uint64_t Enqueue(Client& c, const std::string& path = "dir/new file.bin") {
        Reply r = Ask(c, Post("/rf/async", json{{"datasetId", 5}, {"op", "upload"}, {"path", path},
                                                {"filepath", src_}}.dump()));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.Header("Content-Type"), "text/plain");
        return std::strtoull(r.body.c_str(), nullptr, 10);
    }
    // The reported state of a request, polled (bounded) while it is `while_`; "" when
    // the status read fails.
    std::string StateOf(Client& c, uint64_t id, const std::string& while_ = "") {
        for (int i = 0; i < 500; ++i) {
            Reply r = Ask(c, Get("/rf/async/" + std::to_string(id)));
            if (r.status != 200) return "";
            const std::string state = json::parse(r.body)["status"];
            if (while_.empty() || state != while_) return state;
            usleep(10000);
        }
        return "timeout";
    }
    // The state once the request has finished (polled, bounded).
    std::string FinalState(Client& c, uint64_t id) {
        std::string state;
        for (int i = 0; i < 500; ++i) {
            state = StateOf(c, id);
            if (state != "wait" && state != "active" && state != "cancelling") return state;
            usleep(10000);
        }
        return "timeout";
    }
    // The row's status straight from the database, polled until it is `want`.
    bool WaitRowStatus(uint64_t id, int want) {
        char dir[1024];
        CCDStorage_MakeAsyncUploadDirPath(sizeof dir, dir);
        AsyncUploadQueue q;
        if (q.init(dir, kUser) != 0) return false;
        for (int i = 0; i < 500; ++i) {
            AsyncUploadRequest row;
            bool found = false;
            if (q.queryTransaction(row, id, kUser, found) == 0 && found && row.status == want) return true;
            usleep(10000);
        }
        return false;
    }
    // Hands out a copy made under the lock, since the peer's script may add to the list while the
    // test looks through it.
    std::vector<std::string> Heads() {
        std::lock_guard<std::mutex> lock(seenMutex_);
        return seenHeads_;
    }
    std::string src_;
    std::string content_;
};

TEST_F(RemoteFileTest, DatasetAndDeviceListsAreJsonWithEscapedNames) {
    Client c(port_);
    Reply r = Ask(c, Get("/rf/dataset"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body,
              "{\"datasetList\":[{\"datasetId\":5,\"datasetName\":\"My \\\"PC\\\" \\\\ files\\u0001\","
              "\"datasetType\":\"FS\",\"clusterId\":171},{\"datasetId\":6,\"datasetName\":\"nowhere\","
              "\"datasetType\":\"USER\",\"clusterId\":0}]}");
    r = Ask(c, Get("/media_rf/device"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"deviceList\":[{\"deviceClass\":\"PC\",\"deviceId\":171,\"deviceName\":\"Fay's \\\"desk\\\"\","
              "\"isNorvel\":true,\"isPsn\":true,\"osVersion\":\"10\"}]}");
}

TEST_F(RemoteFileTest, FileRequestsGoToTheHostingDeviceWithoutTheSessionSecrets) {
    PeerAnswers({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    Client c(port_);
    for (const std::string path : {"/rf/file/5/a%20b.txt", "/media_rf/dir/5/x", "/rf/whitelist/5"}) {
        Reply r = Ask(c, Get(path));
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, "ok") << path;
    }
    // Stops the test here when a request is missing, because the lines below index into the list.
    ASSERT_EQ(SeenHeads().size(), 3u);
    // rfind with position 0 matches at the start of the string alone, so this is a starts-with
    // test. The %20 has to arrive as the app sent it, neither decoded nor encoded again.
    EXPECT_EQ(SeenHeads()[0].rfind("GET /rf/file/5/a%20b.txt HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(SeenHeads()[1].rfind("GET /media_rf/dir/5/x HTTP/1.1\r\n", 0), 0u);
    for (const auto& head : SeenHeads()) {
        EXPECT_EQ(head.find("x-qx-sessionHandle"), std::string::npos);
        EXPECT_EQ(head.find("x-qx-serviceTicket"), std::string::npos);
    }
    for (const auto& [device, service] : peer_->OpenedTo()) EXPECT_EQ(device, kHost);
}

TEST_F(RemoteFileTest, BadPathsUnknownDatasetsAndDatasetsWithoutAHostAreAnswered) {
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {Get("/rf"), 400, ""},
        {Get("/rf/nosuch"), 400, ""},
        {Get("/rf/file/5"), 400, "{\"errMsg\": \"invalid request\"}"},
        {Get("/rf/file/x/y"), 400, "{\"errMsg\": \"invalid request\"}"},
        {Get("/rf/file/12/y"), 500, ""},
        {Get("/rf/file/6/y"), 500, ""},  // no cluster id: nothing says where it lives
        {"DELETE /rf/async HTTP/1.1\r\n" + SessionHeaders() + "\r\n", 400, "{\"errMsg\": \"bad uri\"}"},
        {"DELETE /rf/async/99 HTTP/1.1\r\n" + SessionHeaders() + "\r\n", 404, "{\"errMsg\":\"does not exist\"}"},
        {"PUT /rf/async HTTP/1.1\r\n" + SessionHeaders() + "\r\n", 400, ""},
        {Get("/rf/async/1/2"), 400, "{\"errMsg\": \"bad uri\"}"},
    };
    // All cases share one connection, so each refusal must also leave it fit for the next request.
    Client c(port_);
    for (const auto& k : cases) {
        Reply r = Ask(c, k.request);
        EXPECT_EQ(r.status, k.status) << k.request;
        EXPECT_EQ(r.body, k.body) << k.request;
    }
    // Each case has to be settled on this device, before a tunnel is opened.
    EXPECT_EQ(peer_->Opens(), 0u);
}

// A request id is a whole run of digits: "<id>x" names no request, and cancels none.
TEST_F(RemoteFileTest, RequestIdsWithBytesAfterTheDigitsNameNoRequest) {
    Client c(port_);
    const uint64_t id = Enqueue(c);
    ASSERT_NE(id, 0u);
    const std::string bad = std::to_string(id) + "x";
    Reply r = Ask(c, "DELETE /rf/async/" + bad + " HTTP/1.1\r\n" + SessionHeaders() + "\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"errMsg\": \"bad uri\"}");
    r = Ask(c, Get("/rf/async/" + bad));
    EXPECT_EQ(r.status, 400);
    // strtoull would accept the minus sign and wrap the value round, so a sign has to be refused
    // as a character, not by its number.
    r = Ask(c, Get("/rf/async/-" + std::to_string(id)));
    EXPECT_EQ(r.status, 400);
    // The request itself is still known.
    r = Ask(c, Get("/rf/async/" + std::to_string(id)));
    // Whatever the upload has come to by now, this is the first valid status read, so even a
    // finished request is still there to report.
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(RemoteFileTest, UploadOrderChecks) {
    Client c(port_);
    struct Case {
        json order;
        int status;
    } cases[] = {
        {{{"datasetId", 5}, {"op", "download"}, {"path", "p"}, {"filepath", src_}}, 501},
        {{{"datasetId", 5}, {"op", "upload"}, {"path", "p"}}, 400},
        {{{"datasetId", 5}, {"op", "move"}, {"path", "p"}, {"filepath", src_}}, 400},
        {{{"datasetId", 5}, {"op", "upload"}, {"path", "p"}, {"filepath", src_ + ".gone"}}, 400},
        {{{"datasetId", 12}, {"op", "upload"}, {"path", "p"}, {"filepath", src_}}, 500},
    };
    // A known but unsupported operation gets 501 and an unknown one 400. The source file has to
    // exist when the order is placed, and an unknown dataset gives 500 as it does for file
    // requests.
    for (const auto& k : cases) {
        Reply r = Ask(c, Post("/rf/async", k.order.dump()));
        EXPECT_EQ(r.status, k.status) << k.order.dump();
    }
    Reply r = Ask(c, Post("/rf/async", "{not json"));
    EXPECT_EQ(r.status, 400);
    // A body over the limit is refused before it is read.
    c.Send("POST /rf/async HTTP/1.1\r\nContent-Length: 70000\r\n" + SessionHeaders() + "\r\n" +
           std::string(70000, ' '));
    ASSERT_TRUE(c.Read(r));
    EXPECT_EQ(r.status, 413);
    r = Ask(c, Get("/rf/async"));
    // None of the refused orders may have left a row in the queue.
    EXPECT_EQ(json::parse(r.body)["numOfRequests"], 0);
}

TEST_F(RemoteFileTest, QueuedUploadChecksTheDestinationThenSendsTheFileAndReportsDoneOnce) {
    HostAnswers(404);
    Client c(port_);
    // The order in two TCP segments: the body is read until Content-Length has arrived.
    const std::string body =
        json{{"datasetId", 5}, {"op", "upload"}, {"path", "dir/new \"file\".bin"}, {"filepath", src_}}.dump();
    const std::string request = Post("/rf/async", body);
    // Counted from the end, the cut falls in the middle of the body: the first part carries the
    // whole head and about half the JSON.
    const size_t split = request.size() - body.size() / 2;
    c.Send(request.substr(0, split));
    // The pause lets the first part arrive on its own; sent back to back, the two could be read as
    // one.
    usleep(20000);
    c.Send(request.substr(split));
    Reply r;
    ASSERT_TRUE(c.Read(r));
    ASSERT_EQ(r.status, 200);
    const uint64_t id = std::strtoull(r.body.c_str(), nullptr, 10);
    ASSERT_GT(id, 0u);

    std::string state;
    // Polls by hand instead of through FinalState, because the sizes stand in the same answer as
    // "done" and that answer is given once.
    for (int i = 0; i < 500; ++i) {
        r = Ask(c, Get("/rf/async/" + std::to_string(id)));
        ASSERT_EQ(r.status, 200) << r.body;
        json j = json::parse(r.body);
        state = j["status"];
        if (state == "done") {
            EXPECT_EQ(j["id"], id);
            EXPECT_EQ(j["totalSize"], content_.size());
            EXPECT_EQ(j["xferedSize"], content_.size());
            break;
        }
        usleep(10000);
    }
    ASSERT_EQ(state, "done");
    r = Ask(c, Get("/rf/async/" + std::to_string(id)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"errMsg\":\"does not exist\"}");

    const auto heads = Heads();
    ASSERT_EQ(heads.size(), 2u);
    // The destination goes into the URL as a single component: its slash becomes %2F, the blank
    // %20 and the quotes %22. The existence check comes first, then the upload to the same encoded
    // path.
    EXPECT_EQ(heads[0].rfind("GET /rf/filemetadata/5/dir%2Fnew%20%22file%22.bin HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_EQ(heads[1].rfind("POST /rf/file/5/dir%2Fnew%20%22file%22.bin HTTP/1.1\r\n", 0), 0u) << heads[1];
    EXPECT_NE(heads[1].find("Content-Length: " + std::to_string(content_.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(heads[1].find("X-qx-origDeviceId: " + std::to_string(kThisDevice) + "\r\n"), std::string::npos);
    for (const auto& h : heads) EXPECT_EQ(h.find("X-qx-serviceTicket"), std::string::npos);
    std::lock_guard<std::mutex> lock(seenMutex_);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 bytes of binary data.
    EXPECT_TRUE(seenBodies_[1] == content_);
}

// A source path that ends (or starts) with a blank is another file than the one without:
// the queued upload sends that file's bytes, not its neighbour's.
TEST_F(RemoteFileTest, QueuedUploadSendsTheFileWhosePathEndsWithABlank) {
    HostAnswers(404);
    const std::string dir = app_.path() + "/blanks";
    std::filesystem::create_directories(dir);
    const std::string names[] = {"photo.jpg", "photo.jpg ", " photo.jpg", "photo.jpg  "};
    for (size_t i = 0; i < std::size(names); ++i)
        std::ofstream(dir + "/" + names[i], std::ios::binary) << "content of file " << i;
    Client c(port_);
    // Starts at 1: file 0, without blanks, is there as the neighbour. If a path were trimmed on
    // the way, the upload would still succeed but carry "content of file 0".
    for (size_t i = 1; i < std::size(names); ++i) {
        {
            std::lock_guard<std::mutex> lock(seenMutex_);
            // Emptied for each round, so that entry 0 is this round's check and entry 1 its
            // upload.
            seenHeads_.clear();
            seenBodies_.clear();
        }
        const std::string order = json{{"datasetId", 5}, {"op", "upload"}, {"path", "up" + std::to_string(i)},
                                       {"filepath", dir + "/" + names[i]}}.dump();
        Reply r = Ask(c, Post("/rf/async", order));
        ASSERT_EQ(r.status, 200) << r.body;
        const uint64_t id = std::strtoull(r.body.c_str(), nullptr, 10);
        EXPECT_EQ(FinalState(c, id), "done") << "[" << names[i] << "]";
        // Taken only after the request has finished: the peer's script needs this mutex to record
        // a request, so holding it during the wait would stall the upload.
        std::lock_guard<std::mutex> lock(seenMutex_);
        ASSERT_EQ(seenBodies_.size(), 2u) << "[" << names[i] << "]";
        EXPECT_EQ(seenBodies_[1], "content of file " + std::to_string(i)) << "[" << names[i] << "]";
    }
}

TEST_F(RemoteFileTest, ExistingDestinationOrMissingParentFailsWithoutAnUpload) {
    // The status alone does not decide. A 404 with an empty body lets the upload go ahead in the
    // other tests, while a 404 with this text means there is no directory to put the file in.
    for (auto [status, body] : {std::pair<int, std::string>{200, "{}"}, {404, "parent directory doesn't exist"}}) {
        {
            std::lock_guard<std::mutex> lock(seenMutex_);
            seenHeads_.clear();
        }
        HostAnswers(status, body);
        Client c(port_);
        const uint64_t id = Enqueue(c);
        EXPECT_EQ(FinalState(c, id), "error") << status;
        EXPECT_EQ(Heads().size(), 1u) << status;  // the check only
    }
}

TEST_F(RemoteFileTest, CancelWhileWaitingRemovesTheRequest) {
    HostAnswers(404);
    StepGate::instance().arm(1);
    Client c(port_);
    const uint64_t first = Enqueue(c);
    ASSERT_TRUE(StepGate::instance().waitReached());
    // The agent is held on the first request, so this one cannot be taken up and stays in "wait",
    // where a cancel removes it at once.
    const uint64_t second = Enqueue(c, "other.bin");
    EXPECT_EQ(StateOf(c, second), "wait");
    Reply r = Ask(c, "DELETE /rf/async/" + std::to_string(second) + " HTTP/1.1\r\n" + SessionHeaders() + "\r\n");
    EXPECT_EQ(r.status, 200);
    r = Ask(c, Get("/rf/async/" + std::to_string(second)));
    EXPECT_EQ(r.status, 404);
    StepGate::instance().release();
    // A finished request cannot be cancelled.
    ASSERT_TRUE(WaitRowStatus(first, ASYNC_UPLOAD_DONE));
    r = Ask(c, "DELETE /rf/async/" + std::to_string(first) + " HTTP/1.1\r\n" + SessionHeaders() + "\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"errMsg\":\"wrong state to cancel\"}");
    // The refused cancel left the request as it was, and its one report is still to be had.
    EXPECT_EQ(StateOf(c, first), "done");
}

TEST_F(RemoteFileTest, CancelDuringTheExistenceCheckIsHonouredAndNothingIsUploaded) {
    HostAnswers(404);
    StepGate::instance().arm(1);
    Client c(port_);
    const uint64_t id = Enqueue(c);
    ASSERT_TRUE(StepGate::instance().waitReached());
    EXPECT_EQ(StateOf(c, id), "active");
    Reply r = Ask(c, "DELETE /rf/async/" + std::to_string(id) + " HTTP/1.1\r\n" + SessionHeaders() + "\r\n");
    EXPECT_EQ(r.status, 200);
    // Cancelling an active request only marks it. The agent acts on the mark when it goes on, and
    // the request then ends as "error" instead of vanishing like a waiting one.
    EXPECT_EQ(StateOf(c, id), "cancelling");
    StepGate::instance().release();
    EXPECT_EQ(FinalState(c, id), "error");
    // Whether the check itself went out does not matter here, so the heads are searched for a POST
    // and not counted.
    for (const auto& h : Heads()) EXPECT_EQ(h.rfind("POST", 0), std::string::npos) << h;
}

TEST_F(RemoteFileTest, CancelWhileUploadingStopsTheUpload) {
    HostAnswers(404);
    // Step 2 is a later point than step 1 but still ahead of the upload's head, which is why the
    // last loop can demand that no POST reached the device.
    StepGate::instance().arm(2);
    Client c(port_);
    const uint64_t id = Enqueue(c);
    ASSERT_TRUE(StepGate::instance().waitReached());
    EXPECT_EQ(StateOf(c, id), "active");
    Reply r = Ask(c, "DELETE /rf/async/" + std::to_string(id) + " HTTP/1.1\r\n" + SessionHeaders() + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(StateOf(c, id), "cancelling");
    StepGate::instance().release();
    EXPECT_EQ(FinalState(c, id), "error");
    r = Ask(c, "DELETE /rf/async/" + std::to_string(id) + " HTTP/1.1\r\n" + SessionHeaders() + "\r\n");
    EXPECT_EQ(r.status, 404);  // reported once, then gone
    for (const auto& h : Heads()) EXPECT_EQ(h.rfind("POST", 0), std::string::npos) << h;
}

TEST_F(RemoteFileTest, ShutDownKeepsTheQueueAndSignOutEmptiesIt) {
    HostAnswers(404);
    StepGate::instance().arm(1);
    {
        Client c(port_);
        Enqueue(c, "one.bin");
        ASSERT_TRUE(StepGate::instance().waitReached());
        Enqueue(c, "two.bin");
    }
    // Each stop gets as far as it can, waiting for the held agent, before the agent goes on.
    std::atomic<int> stopping{0};
    auto stopWaits = [&] {
        return zqe_test::Eventually([&] { return stopping != 0 && zqe_test::ThreadWaitsOnALock(stopping); },
                                    std::chrono::seconds(30), std::chrono::milliseconds(1));
    };
    // Stop waits for the agent, and the agent waits in the gate for this test, so Stop needs a
    // thread of its own; called here it would hold up the release.
    std::thread stopper([&] {
        stopping = zqe_test::CurrentThreadId();
        service_.Stop(false);
    });
    // An EXPECT, because an ASSERT would leave the function with the thread still joinable, and
    // its destructor would then end the whole process.
    EXPECT_TRUE(stopWaits());
    StepGate::instance().release();
    stopper.join();
    char dir[1024];
    CCDStorage_MakeAsyncUploadDirPath(sizeof dir, dir);
    {
        AsyncUploadQueue q;
        ASSERT_EQ(q.init(dir, kUser), 0);
        ASSERT_EQ(q.enable(kUser), 0);
        ASSERT_EQ(q.refreshTransNum(), 0);
        EXPECT_EQ(q.pendingCount(), 2);  // the interrupted one is queued again
    }
    // Back up: the first request is taken up again; signing out empties the queue.
    StepGate::instance().arm(1);
    ASSERT_EQ(service_.Start(), 0);
    ASSERT_TRUE(StepGate::instance().waitReached());
    // Without this reset the wait below could look at the id of the first thread, which has ended.
    stopping = 0;
    std::thread signOut([&] {
        stopping = zqe_test::CurrentThreadId();
        service_.Stop(true);
    });
    EXPECT_TRUE(stopWaits());
    StepGate::instance().release();
    signOut.join();
    AsyncUploadQueue q;
    ASSERT_EQ(q.init(dir, kUser), 0);
    std::string text;
    ASSERT_EQ(q.getJsonTaskStatus(text), 0);
    // Both requests are gone, including the one the agent was holding when the sign-out began.
    EXPECT_EQ(text, "{\"requestList\":[],\"numOfRequests\":0}");
}

}  // namespace
