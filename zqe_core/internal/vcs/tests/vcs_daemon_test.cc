// The daemon-side calls, look-ups and object transfers against scripted HTTPS servers,
// with the daemon core faked behind the services seam.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"
#include "vcs_test_fixture.h"
#include "vpl_error.h"
#include "vplex_error.h"

namespace vcs_test {
namespace {

using fake::HttpReply;

// Runs the daemon-side calls against local HTTPS servers whose replies are queued beforehand, then
// checks result codes, outputs and the requests the servers recorded. Replies are used in the
// order they were queued, so a test must queue them in the order the code sends its requests. The
// fixture registers two datasets on one server; ScriptDownload queues the three replies S3_getFile
// needs. Streaming and cancel tests add a second thread that shares the AsyncTransferRequest under
// its mutex.
constexpr uint64_t kCloudDocId = 700;
constexpr uint64_t kPhotosId = 800;

class DaemonCallsTest : public VcsServerTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the datasets are registered with the port of
        // server_. "Cloud Doc" is added first, which RefusalsBeforeAnyRequest relies on when it
        // erases the first entry.
        VcsServerTest::SetUp();
        daemon_.addDataset(kCloudDocId, "Cloud Doc", server_->port());
        daemon_.addDataset(kPhotosId, "Photrail", server_->port());
    }

    // The server-form headers with the daemon's own credentials.
    std::vector<std::string> OwnHeaders() const {
        // The order counts, since tests compare this list as a whole with the headers received.
        return {"X-qx-userId=1001", "X-qx-sessionHandle=987654321012345", "X-qx-serviceTicket=dGljawH+",
                "X-qx-deviceId=5005"};
    }

    // A metadata reply, an access reply and the object, in that order, for S3_getFile.
    void ScriptDownload(uint64_t size, HttpReply object) {
        server_->Enqueue(Json(R"({"name":"f","compId":5,"revisionList":[{"revision":2,"size":)" +
                              std::to_string(size) + "}]}"));
        // The access URL points back at the same server, so the object request is recorded there
        // as the third one.
        server_->Enqueue(Json(R"({"accessUrl":")" + server_->Url("/store/obj1") +
                              R"(","header":{"x-store-auth":"tok-1","x-store-date":"d1"}})"));
        server_->Enqueue(std::move(object));
    }
};

TEST_F(DaemonCallsTest, CredentialsAndLookups) {
    std::string handle, ticket;
    ASSERT_EQ(getCredentials(1001, handle, ticket), 0);
    EXPECT_EQ(handle, "987654321012345");
    EXPECT_EQ(ticket, "dGljawH+");
    // A user the fake daemon does not know gets -1.
    EXPECT_EQ(getCredentials(2, handle, ticket), -1);

    vplex::vsDirectory::DatasetDetail d;
    EXPECT_EQ(VCS_findDatasetByName(1001, "cloud doc", d), CCD_ERROR_NOT_FOUND);  // exact name
    ASSERT_EQ(VCS_findDatasetById(1001, kPhotosId, d), 0);
    EXPECT_EQ(d.datasetname(), "Photrail");
    std::string server;
    VCS_getServer(server, 1001, "Photrail");
    EXPECT_EQ(server, "127.0.0.1:" + std::to_string(server_->port()));
    // An unknown dataset must clear the address that the previous look-up left in the string.
    VCS_getServer(server, 1001, uint64_t{9});
    EXPECT_TRUE(server.empty());

    daemon_.failCachedList = true;
    // Forgets the list calls made by the look-ups above, so the comparison below sees those of
    // VCS_getDatasetID alone.
    daemon_.listCalls.clear();
    uint64_t id = 0;
    ASSERT_EQ(VCS_getDatasetID(1001, "Cloud Doc", id), 0);
    EXPECT_EQ(id, kCloudDocId);
    EXPECT_EQ(daemon_.listCalls, (std::vector<bool>{true, false}));  // cached first, then refreshed
}

TEST_F(DaemonCallsTest, AccessInfoAddressesHeadersAndReply) {
    server_->Enqueue(Json(R"({"accessUrl":"https://s/put1","header":{"h2":"v2","h1":"v1"}})"));
    std::string url, location = "kept";
    // Filled beforehand to show that the call appends to the vectors and that a location missing
    // from the reply leaves the old text.
    std::vector<std::string> names{"old"}, values{"oldv"};
    ASSERT_EQ(VCSgetAccessInfo(1001, kPhotosId, "", "", "PUT", "", "image/jpeg", url, names, values, location), 0);
    EXPECT_EQ(url, "https://s/put1");
    EXPECT_EQ(names, (std::vector<std::string>{"old", "h2", "h1"}));
    EXPECT_EQ(values, (std::vector<std::string>{"oldv", "v2", "v1"}));
    EXPECT_EQ(location, "kept");
    auto req = server_->Requests().back();
    // With an empty path the slash after the dataset id stays and method opens the query.
    EXPECT_EQ(req.target, "/vcs/accessinfo/800/?method=PUT");
    auto expected = OwnHeaders();
    expected.push_back("contentType=image/jpeg");
    EXPECT_EQ(ClientHeaders(req), expected);

    // A reply without a "header" member is refused even though it has an access URL.
    server_->Enqueue(Json(R"({"accessUrl":"https://s/get1"})"));
    names.clear();
    EXPECT_EQ(VCSgetAccessInfo(1001, kPhotosId, "77", "dGs=", "GET", "a%20b?compId=3&revision=4", "", url, names,
                               values, location),
              VCS_ERR_BAD_REPLY);
    EXPECT_TRUE(names.empty());
    req = server_->Requests().back();
    // The path already carries a query, so method is joined with '&' instead of '?'.
    EXPECT_EQ(req.target, "/vcs/accessinfo/800/a%20b?compId=3&revision=4&method=GET");
    // Credentials given by the caller replace the daemon's own.
    EXPECT_EQ(req.Header("X-qx-sessionHandle").value_or(""), "77");
    EXPECT_EQ(req.Header("X-qx-serviceTicket").value_or(""), "dGs=");
}

TEST_F(DaemonCallsTest, PostUploadQueriesAndBodies) {
    // The rows differ in which optional parts appear. A lastChanged of 0 is left out; createDate
    // is added for a new component, that is with compId 0 and a non-zero lastChanged; baseRevision
    // depends on hasBase and not on its value.
    struct Case {
        uint64_t lastChanged;
        bool hasBase;
        uint64_t base;
        uint64_t compId;
        std::string target;
        std::string body;
    } cases[] = {
        {0, false, 0, 0, "/vcs/filemetadata/800/dir/new%20file%3F.jpg",
         R"({"size":12,"updateDevice":5005,"accessUrl":"https://s/o?x=1&y=\"2\""})"},
        {55, false, 0, 0, "/vcs/filemetadata/800/dir/new%20file%3F.jpg",
         R"({"size":12,"updateDevice":5005,"accessUrl":"https://s/o?x=1&y=\"2\"","createDate":55,"lastChanged":55})"},
        {55, false, 0, 9, "/vcs/filemetadata/800/dir/new%20file%3F.jpg?compId=9",
         R"({"size":12,"updateDevice":5005,"accessUrl":"https://s/o?x=1&y=\"2\"","lastChanged":55})"},
        {0, true, 4, 9, "/vcs/filemetadata/800/dir/new%20file%3F.jpg?baseRevision=4&compId=9",
         R"({"size":12,"updateDevice":5005,"accessUrl":"https://s/o?x=1&y=\"2\""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        server_->Enqueue(Json(R"({"compId":9,"revisionList":[{"revision":1}]})"));
        std::string response;
        // The path goes in unencoded, so "new file?.jpg" must arrive as "new%20file%3F.jpg" and
        // not start a query at the question mark.
        ASSERT_EQ(VCSpostUpload("vcs", "dir/new file?.jpg", c.lastChanged, 1001, kPhotosId, c.hasBase, c.base,
                                c.compId, response, "https://s/o?x=1&y=\"2\"", 12),
                  0);
        EXPECT_EQ(response, R"({"compId":9,"revisionList":[{"revision":1}]})");
        auto req = server_->Requests().back();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, c.target);
        // Compared as text, so the order of the fields and the escaped quotes in accessUrl are
        // part of the expectation.
        EXPECT_EQ(req.body, c.body);
    }
    server_->Enqueue(Json("not json"));
    std::string response;
    // An upload whose reply cannot be parsed counts as failed.
    EXPECT_EQ(VCSpostUpload("vcs", "p", 0, 1001, kPhotosId, false, 0, 0, response, "u", 1), VCS_ERR_BAD_REPLY);
}

TEST_F(DaemonCallsTest, DatasetChangesGoToTheServerOfTheAskedDataset) {
    auto other = StartServer();
    ASSERT_TRUE(other);
    // Dataset 900 lives on a second server with its own port, so a request sent to the wrong
    // server shows up in the wrong record.
    daemon_.addDataset(900, "Media MetaData VCS", other->port());
    // The fixture takes ownership, which keeps the server running until the end of the test. The
    // reference below is taken after the move, as `other` is then empty.
    extraServers_.push_back(std::move(other));
    fake::HttpsServer& photosServer = *extraServers_.back();

    struct Case {
        // A zero for either number means its parameter is left out, so 0 and 0 give an address
        // without a query.
        uint64_t since, max;
        std::string target;
    } cases[] = {{0, 500, "/vcs/datasetchanges/900?max=500"},
                 {0, 0, "/vcs/datasetchanges/900"},
                 {12, 500, "/vcs/datasetchanges/900?changeSince=12&max=500"},
                 {12, 0, "/vcs/datasetchanges/900?changeSince=12"}};
    for (const Case& c : cases) {
        photosServer.Enqueue(Json(R"({"changeList":[]})", 200));
        int status = 0;
        std::string body;
        ASSERT_EQ(VCSgetDatasetChanges(1001, "", "", 900, c.since, c.max, status, body), 0);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, R"({"changeList":[]})");
        EXPECT_EQ(photosServer.Requests().back().target, c.target);
    }
    EXPECT_TRUE(server_->Requests().empty());  // not the "Cloud Doc" server

    photosServer.Enqueue(Json("", 503));
    int status = 0;
    std::string body;
    EXPECT_EQ(VCSgetDatasetChanges(1001, "", "", 900, 0, 0, status, body), CCD_ERROR_VCS_TRANSIENT);
    // The HTTP status is reported along with the translated error.
    EXPECT_EQ(status, 503);
}

TEST_F(DaemonCallsTest, DocumentCallsUseCloudDoc) {
    server_->Enqueue(Json("{}"));
    std::string body;
    // The clouddoc form names no dataset: its id is looked up as 700, and prefixServiceName is
    // appended after the existing query.
    ASSERT_EQ(VCSreadFile_helper(1001, "", "", 5005, "/clouddoc/file/My%20Doc.txt?compId=3&revision=2", body), 0);
    EXPECT_EQ(server_->Requests().back().target,
              "/vcs/filemetadata/700/My%20Doc.txt?compId=3&revision=2&prefixServiceName=clouddoc");

    server_->Enqueue(Json("{}"));
    // The form with a dataset id is sent on under that id, without prefixServiceName.
    ASSERT_EQ(VCSreadFile_helper(1001, "", "", 5005, "/vcs/file/800/a/b.jpg?compId=3", body), 0);
    EXPECT_EQ(server_->Requests().back().target, "/vcs/filemetadata/800/a/b.jpg?compId=3");

    server_->Enqueue(Json("{\"ok\":1}", 200));
    int status = 0;
    ASSERT_EQ(VCSdeleteFile(1001, "", "", "d.txt?compId=3&revision=2", body, status), 0);
    EXPECT_EQ(status, 200);
    auto req = server_->Requests().back();
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.target, "/vcs/file/700/d.txt?compId=3&revision=2");
    // Empty credentials in the call must end up as the daemon's own in the request.
    EXPECT_EQ(ClientHeaders(req), OwnHeaders());

    server_->Enqueue(Json("{}", 404));
    // The old name is encoded as a query value; a bare '&' in "o&ld?.txt" would end moveFrom after
    // the "o".
    EXPECT_EQ(VCSmoveFile(1001, "", "", "n.txt?compId=3&moveFrom=" + VCS_encodeQueryValue("o&ld?.txt"), body, status),
              CCD_ERROR_VCS_REFUSED);
    EXPECT_EQ(status, 404);
    req = server_->Requests().back();
    EXPECT_EQ(req.target, "/vcs/filemetadata/700/n.txt?compId=3&moveFrom=o%26ld%3F.txt&prefixServiceName=clouddoc");
    EXPECT_EQ(req.body, R"({"updateDevice":5005})");
}

TEST_F(DaemonCallsTest, RefusalsBeforeAnyRequest) {
    std::string body;
    int status = 0;
    // The first address has an unknown prefix, the second lacks the slash and the id. Both must
    // fail before a request goes out.
    EXPECT_EQ(VCSreadFile_helper(1001, "", "", 1, "/other/x", body), VCS_ERR_BAD_REPLY);
    EXPECT_EQ(VCSreadFile_helper(1001, "", "", 1, "/vcs/file", body), VCS_ERR_BAD_REPLY);
    daemon_.datasets.erase(daemon_.datasets.begin());  // no "Cloud Doc"
    EXPECT_EQ(VCSdeleteFile(1001, "", "", "x", body, status), CCD_ERROR_NOT_FOUND);
    // Being signed out is checked with a dataset that exists, so the -1 comes from the missing
    // credentials.
    daemon_.signedIn = false;
    EXPECT_EQ(VCSgetDatasetChanges(1001, "", "", kPhotosId, 0, 0, status, body), -1);
    // The call overwrites the 0 set above, so a caller can tell that no HTTP reply was received.
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(server_->Requests().empty());
}

// The dataset id of a "/vcs/<word>/<id>/..." address is the whole segment: read by its
// leading digits, "800abc" would act on dataset 800.
TEST_F(DaemonCallsTest, ADatasetIdOfAnAddressIsReadWholeOrRefused) {
    // The refused forms would yield 800 under a looser reading: 0x320 is 800 in hexadecimal, and
    // %20800 is 800 after an encoded blank.
    const struct {
        const char* uri;
        bool taken;
    } cases[] = {
        {"/vcs/file/800/a.jpg?compId=3", true},
        {"/vcs/file/800?compId=3", true},
        {"/vcs/file/800abc/a.jpg?compId=3", false},
        {"/vcs/file/800abc?compId=3", false},
        {"/vcs/file/+800/a.jpg?compId=3", false},
        {"/vcs/file/-800/a.jpg?compId=3", false},
        {"/vcs/file/%20800/a.jpg?compId=3", false},
        {"/vcs/file/0x320/a.jpg?compId=3", false},
        {"/vcs/file//a.jpg?compId=3", false},
        {"/vcs/file/18446744073709552416/a.jpg?compId=3", false},  // 2^64 + 800
    };
    for (const auto& c : cases) {
        const size_t before = server_->Requests().size();
        // A reply is queued only where a request is expected; one left over would be handed to the
        // next case.
        if (c.taken) server_->Enqueue(Json("{}"));
        std::string body;
        EXPECT_EQ(VCSreadFile_helper(1001, "", "", 5005, c.uri, body), c.taken ? 0 : VCS_ERR_BAD_REPLY) << c.uri;
        EXPECT_EQ(server_->Requests().size(), before + (c.taken ? 1 : 0)) << c.uri;
    }
}

TEST_F(DaemonCallsTest, UploadPreviewUsesTheLargestRevision) {
    std::string preview = dir_.sub("p.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(preview, "PREVIEW"));
    server_->Enqueue(Json("", 201));
    // The largest revision, 7, stands in the middle, so taking the first or the last entry would
    // fail.
    ASSERT_EQ(VCSuploadPreview(1001, kCloudDocId, "docs/a b.txt", preview,
                               R"({"compId":31,"revisionList":[{"revision":2},{"revision":7},{"revision":5}]})"),
              0);
    auto req = server_->Requests().back();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/vcs/preview/700/docs/a%20b.txt?compId=31&revision=7");
    EXPECT_EQ(req.body, "PREVIEW");
    // Here compId is missing and the list is empty; in the next call the one entry has no revision
    // number. Without both numbers the preview cannot be addressed.
    EXPECT_EQ(VCSuploadPreview(1001, kCloudDocId, "a", preview, R"({"revisionList":[]})"), VCS_ERR_BAD_REPLY);
    EXPECT_EQ(VCSuploadPreview(1001, kCloudDocId, "a", preview, R"({"compId":1,"revisionList":[{}]})"),
              VCS_ERR_BAD_REPLY);
    // Still the one PUT from above, so neither bad reply caused a request.
    EXPECT_EQ(server_->Requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// S3_getFile

TEST_F(DaemonCallsTest, RangedGetInStreamModeGives206AndExactlyThoseBytes) {
    HttpReply part;
    part.status = 206;
    // The store's part begins at offset 100 of the pattern, which lets the content check below
    // notice wrongly placed bytes.
    part.body = fake::PatternBytes(100, 100);
    ScriptDownload(1000, part);
    AsyncTransferRequest req(1);
    req.userId = 1001;
    req.request->set_uri("/vcs/file/800/pics/a%20b.jpg?compId=5&revision=2");
    req.request->set_header("Range", "bytes=100-199");
    // No consumer thread is needed: 100 bytes stay far below the buffer limit, so the receive
    // callback never waits.
    ASSERT_EQ(S3_getFile(req), 0);
    EXPECT_EQ(req.response.get_code(), 206);
    // The length of the range, 199 - 100 + 1, and not the 1000 of the whole object.
    EXPECT_EQ(*req.response.find_header("Content-Length"), "100");
    EXPECT_EQ(*req.response.find_header("Accept-Ranges"), "bytes");
    EXPECT_EQ(req.response.content(), fake::PatternBytes(100, 100));
    EXPECT_TRUE(req.headersReady);
    EXPECT_FALSE(req.inProgress);

    auto requests = server_->Requests();
    // Metadata, access record, object: the indexes below depend on this order.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/vcs/filemetadata/800/pics/a%20b.jpg?compId=5&revision=2");
    EXPECT_EQ(requests[1].target, "/vcs/accessinfo/800/pics/a%20b.jpg?compId=5&revision=2&method=GET");
    EXPECT_EQ(requests[2].target, "/store/obj1");
    EXPECT_EQ(requests[2].Header("Range").value_or(""), "bytes=100-199");
    EXPECT_EQ(requests[2].Header("x-store-auth").value_or(""), "tok-1");
    // The store gets the headers of the access record; the session handle must not be sent there.
    EXPECT_FALSE(requests[2].Header("X-qx-sessionHandle"));
}

TEST_F(DaemonCallsTest, RangeInAnotherUnitIsDroppedAndTheWholeObjectComes) {
    HttpReply whole;
    whole.patternBodySize = 1000;
    ScriptDownload(1000, whole);
    AsyncTransferRequest req(1);
    req.userId = 1001;
    req.request->set_uri("/vcs/file/800/x?compId=5&revision=2");
    // vcsParseRange refuses a unit other than bytes, so the request goes on as if it had no range.
    req.request->set_header("Range", "items=1-2");
    ASSERT_EQ(S3_getFile(req), 0);
    EXPECT_EQ(req.response.get_code(), 200);
    EXPECT_EQ(*req.response.find_header("Content-Length"), "1000");
    EXPECT_EQ(req.response.content(), fake::PatternBytes(0, 1000));
    // The last request is the one to the store. Sending the header there while announcing 1000
    // bytes would make the two disagree.
    EXPECT_FALSE(server_->Requests().back().Header("Range"));
}

TEST_F(DaemonCallsTest, FileModeWritesTheObjectAndUsesTheCallersCredentials) {
    HttpReply whole;
    whole.patternBodySize = 200000;
    ScriptDownload(200000, whole);
    std::string path = dir_.sub("out.bin");
    // The test opens the descriptor and closes it again, since S3_getFile only writes to it.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    AsyncTransferRequest req(1);
    req.userId = 1001;
    // A descriptor of 0 or more switches the receive callback from the buffer to the file.
    req.outputFile = fd;
    req.request->set_uri("/clouddoc/file/Doc%201.txt?compId=5&revision=2");
    req.request->set_header("x-qx-sessionHandle", "42");
    req.request->set_header("x-qx-serviceTicket", "c2Vj");
    ASSERT_EQ(S3_getFile(req), 0);
    close(fd);
    EXPECT_EQ(zqe_test::ReadFile(path), fake::PatternBytes(0, 200000));
    // In file mode nothing goes through the buffer, so 200000 bytes arrive without a consumer and
    // without waiting.
    EXPECT_TRUE(req.response.content().empty());
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/vcs/accessinfo/700/Doc%201.txt?compId=5&revision=2&method=GET");
    // The handle and ticket come from the request's own x-qx- headers, not from the daemon.
    EXPECT_EQ(requests[1].Header("X-qx-sessionHandle").value_or(""), "42");
    EXPECT_EQ(requests[1].Header("X-qx-serviceTicket").value_or(""), "c2Vj");
}

// The length expected is that of the revision fetched (the one the URI names, else the
// latest listed), and a file that received another length is not kept.
TEST_F(DaemonCallsTest, ExpectedLengthIsThatOfTheFetchedRevision) {
    // In the second row no revision is named: 3 is the highest of 1, 3, 2 although it is not last,
    // so its size of 200000 is expected.
    struct Case {
        const char* query;
        const char* revisions;
        uint64_t objectSize;
        int expected;
    } cases[] = {
        {"?compId=5&revision=2", R"([{"revision":1,"size":100},{"revision":2,"size":200000}])", 200000, 0},
        {"?compId=5", R"([{"revision":1,"size":100},{"revision":3,"size":200000},{"revision":2,"size":5}])", 200000,
         0},
        // The store hands over another revision's bytes: not the length listed.
        {"?compId=5&revision=2", R"([{"revision":1,"size":200000},{"revision":2,"size":100}])", 200000,
         VPLEX_ERR_TRUNCATED},
        // The asked revision is not listed at all.
        {"?compId=5&revision=4", R"([{"revision":1,"size":200000},{"revision":2,"size":100}])", 200000,
         VCS_ERR_BAD_REPLY},
    };
    for (const Case& c : cases) {
        server_->Enqueue(Json(std::string(R"({"name":"f","compId":5,"revisionList":)") + c.revisions + "}"));
        // When the asked revision is not listed, the download ends after the metadata. Queuing the
        // other two replies would leave them for a later request.
        if (c.expected != VCS_ERR_BAD_REPLY) {
            server_->Enqueue(Json(R"({"accessUrl":")" + server_->Url("/store/obj1") + R"(","header":{}})"));
            HttpReply object;
            object.patternBodySize = c.objectSize;
            server_->Enqueue(object);
        }
        const std::string path = dir_.sub("rev.bin");
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Each case needs a fresh request, because the first transfer leaves its status and
        // headers in the response.
        AsyncTransferRequest req(1);
        req.userId = 1001;
        req.outputFile = fd;
        req.request->set_uri(std::string("/vcs/file/800/a.jpg") + c.query);
        EXPECT_EQ(S3_getFile(req), c.expected) << c.query << " " << c.revisions;
        close(fd);
        if (c.expected == 0) {
            const std::string* length = req.response.find_header("Content-Length");
            ASSERT_NE(length, nullptr);
            EXPECT_EQ(*length, std::to_string(c.objectSize)) << c.query;
            EXPECT_EQ(zqe_test::ReadFile(path), fake::PatternBytes(0, c.objectSize)) << c.query;
        }
    }
}

TEST_F(DaemonCallsTest, StreamModeWaitsForItsConsumer) {
    HttpReply whole;
    whole.patternBodySize = 300000;
    ScriptDownload(300000, whole);
    AsyncTransferRequest req(1);
    req.userId = 1001;
    req.request->set_uri("/vcs/file/800/x?compId=5&revision=2");
    std::string received;
    // Tells the consumer that S3_getFile has returned. The request's flags alone could look
    // finished before the transfer has begun.
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t before = received.size();
            req.takeResponseBytes(received, 4096);
            VPLMutex_Lock(&req.mutex);
            // Read under the mutex so that the flags and the buffer belong to the same moment.
            // Bytes still buffered mean the stream is not yet fully taken.
            bool ended = req.headersReady && !req.inProgress && req.response.content().empty();
            size_t buffered = req.response.content().size();
            VPLMutex_Unlock(&req.mutex);
            // The bound is 32768 + 16384 + 4096 = 53248, far below the 300000 bytes sent, so a
            // callback that did not wait could be noticed.
            EXPECT_LE(buffered, 32768u + 16384u + 4096u);  // the limit plus one block
            if (ended && done) break;
            // Sleeps only after a pass that brought nothing, so a filled buffer is drained without
            // delay.
            if (received.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    req.inProgress = true;
    EXPECT_EQ(S3_getFile(req), 0);
    done = true;
    // Joining first ensures that `received` is complete and no longer written to when it is
    // compared.
    consumer.join();
    EXPECT_EQ(received, fake::PatternBytes(0, 300000));
}

TEST_F(DaemonCallsTest, StreamModeAbortsWhenTheConsumerStopsDraining) {
    daemon_.drainTimeout = 20 * 1000;  // 20 ms instead of 30 s
    HttpReply whole;
    whole.patternBodySize = 300000;
    ScriptDownload(300000, whole);
    AsyncTransferRequest req(1);
    req.userId = 1001;
    req.request->set_uri("/vcs/file/800/x?compId=5&revision=2");
    // Nobody takes bytes here. The buffer passes 32768, the next block waits 20 ms in vain and the
    // callback returns 0, which the client reports as a refused receive.
    EXPECT_EQ(S3_getFile(req), VPLEX_ERR_RECV_REFUSED);
    // An aborted transfer still marks the headers ready, so a thread waiting for them is released.
    EXPECT_TRUE(req.headersReady);
}

TEST_F(DaemonCallsTest, DownloadFailuresKeepTheirCodes) {
    // A refused access record stays a refusal, so the engine drops the job instead of
    // retrying it for ever.
    struct Case {
        int accessStatus;
        int expected;
    } cases[] = {{404, CCD_ERROR_VCS_REFUSED}, {302, CCD_ERROR_VCS_HTTP_STATUS}, {500, CCD_ERROR_VCS_TRANSIENT}};
    for (const Case& c : cases) {
        // The single entry has no revision number and is accepted although the URI asks for
        // revision 2, so the run gets as far as the access record.
        server_->Enqueue(Json(R"({"revisionList":[{"size":10}]})"));
        server_->Enqueue(Json("", c.accessStatus));
        AsyncTransferRequest req(1);
        req.userId = 1001;
        req.request->set_uri("/vcs/file/800/x?compId=5&revision=2");
        EXPECT_EQ(S3_getFile(req), c.expected) << c.accessStatus;
    }

    size_t before = server_->Requests().size();
    AsyncTransferRequest other(1);
    other.userId = 1001;
    // An address under neither known prefix fails in the metadata step, before a request is sent.
    other.request->set_uri("/photos/x?compId=5&revision=2");
    EXPECT_EQ(S3_getFile(other), VCS_ERR_BAD_REPLY);
    EXPECT_EQ(server_->Requests().size(), before);

    // An empty list offers no size to expect, so the download stops before asking for an access
    // record.
    server_->Enqueue(Json(R"({"revisionList":[]})"));
    AsyncTransferRequest empty(1);
    empty.userId = 1001;
    empty.request->set_uri("/vcs/file/800/x?compId=5&revision=2");
    EXPECT_EQ(S3_getFile(empty), VCS_ERR_BAD_REPLY);
    EXPECT_EQ(server_->Requests().size(), before + 1);  // metadata only
}

TEST_F(DaemonCallsTest, CancelFromASecondThreadEndsASlowDownloadPromptly) {
    HttpReply stalled;
    stalled.patternBodySize = 1000;
    // The server sends the first 10 of 1000 bytes and then stalls, which keeps S3_getFile blocked
    // inside the GET.
    stalled.stallAfter = 10;
    ScriptDownload(1000, stalled);
    AsyncTransferRequest req(1);
    req.userId = 1001;
    req.request->set_uri("/vcs/file/800/x?compId=5&revision=2");
    // Supplied by the test so that the other thread has a client to cancel; one made inside
    // S3_getFile could not be reached.
    req.httpClient = std::make_unique<VPLHttp2>();
    VPLHttp2* client = req.httpClient.get();
    std::atomic<int64_t> cancelledAt{0};
    std::thread canceller([&] {
        // The third request is the one for the object, so the cancel cannot hit the metadata or
        // access step.
        ASSERT_TRUE(server_->WaitForRequests(3, std::chrono::seconds(10)));
        // Mid-body: the first bytes have arrived.
        EXPECT_TRUE(zqe_test::Eventually([&] {
            VPLMutex_Lock(&req.mutex);
            const bool arrived = req.headersReady;
            VPLMutex_Unlock(&req.mutex);
            return arrived;
        }, std::chrono::seconds(30), std::chrono::milliseconds(1)));
        // Taken before the cancel, so the measured span covers the whole way from the call to the
        // return of S3_getFile.
        cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
        client->Cancel();
    });
    int rv = S3_getFile(req);
    int64_t ended = std::chrono::steady_clock::now().time_since_epoch().count();
    // The join comes before cancelledAt is read, so its value has been stored by then.
    canceller.join();
    EXPECT_EQ(rv, VPL_ERR_CANCELED);
    // The server stalls for ever, so only the cancel ends the transfer; the bound is far
    // below the client's own time-outs and far above a loaded machine's scheduling delays.
    EXPECT_LT(std::chrono::nanoseconds(ended - cancelledAt.load()), std::chrono::seconds(5));
    // A cancelled transfer ends through the same closing step as a finished one.
    EXPECT_TRUE(req.headersReady);
}

// ---------------------------------------------------------------------------------------
// S3_putFileSyncUp

TEST_F(DaemonCallsTest, SyncUpPutShowsAccessPutAndCommitInOrder) {
    std::string src = dir_.sub("photo.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(src, std::string(1234, 'p')));
    server_->Enqueue(Json(R"({"accessUrl":")" + server_->Url("/store/new1") +
                          R"(","header":{"x-store-auth":"put-token"}})"));
    server_->Enqueue(Json("", 200));
    server_->Enqueue(Json(R"({"compId":44,"revisionList":[{"revision":1,"lastChanged":9}]})"));
    std::string response;
    // The content type is empty and the client null: the first leaves out the contentType header,
    // the second makes the call use a client of its own.
    ASSERT_EQ(S3_putFileSyncUp("vcs", "Camera/IMG 1.jpg", 9, 1001, kPhotosId, false, 0, 0, "", src, nullptr, response),
              0);
    // The caller gets the commit's reply unchanged, not that of the PUT.
    EXPECT_EQ(response, R"({"compId":44,"revisionList":[{"revision":1,"lastChanged":9}]})");
    auto r = server_->Requests();
    ASSERT_EQ(r.size(), 3u);
    // The access request names no file; the component path appears only in the commit.
    EXPECT_EQ(r[0].method + " " + r[0].target, "GET /vcs/accessinfo/800/?method=PUT");
    EXPECT_FALSE(r[0].Header("contentType"));
    EXPECT_EQ(r[1].method + " " + r[1].target, "PUT /store/new1");
    EXPECT_EQ(r[1].Header("x-store-auth").value_or(""), "put-token");
    EXPECT_EQ(r[1].body.size(), 1234u);
    EXPECT_EQ(r[2].method + " " + r[2].target, "POST /vcs/filemetadata/800/Camera/IMG%201.jpg");
    // The size comes from the local file. compId is 0 and lastChanged 9, so the same 9 is sent as
    // createDate too.
    EXPECT_EQ(r[2].body, R"({"size":1234,"updateDevice":5005,"accessUrl":")" + server_->Url("/store/new1") +
                             R"(","createDate":9,"lastChanged":9})");
}

TEST_F(DaemonCallsTest, SyncUpDropsAndPassesOnTheRightCodes) {
    std::string src = dir_.sub("photo.jpg");
    ASSERT_TRUE(zqe_test::WriteFile(src, "abc"));
    const std::string access = R"({"accessUrl":")" + server_->Url("/store/n") + R"(","header":{}})";
    std::string response;

    // Missing local file: the access record was fetched, no PUT is sent.
    server_->Enqueue(Json(access));
    EXPECT_EQ(S3_putFileSyncUp("vcs", "a", 0, 1001, kPhotosId, false, 0, 0, "", dir_.sub("gone.jpg"), nullptr,
                               response),
              S3_PUT_DROP_LOCAL_FILE);
    // Only the access request was counted, which shows that the job stopped before the PUT.
    EXPECT_EQ(server_->Requests().size(), 1u);

    // The same step with two statuses: 403 is a refusal and drops the job, while 503 below is
    // transient and keeps its code.
    server_->Enqueue(Json("", 403));
    EXPECT_EQ(S3_putFileSyncUp("vcs", "a", 0, 1001, kPhotosId, false, 0, 0, "", src, nullptr, response),
              S3_PUT_DROP_ACCESS);
    server_->Enqueue(Json("", 503));
    EXPECT_EQ(S3_putFileSyncUp("vcs", "a", 0, 1001, kPhotosId, false, 0, 0, "", src, nullptr, response),
              CCD_ERROR_VCS_TRANSIENT);

    server_->Enqueue(Json(access));
    // The store's own 500 stays transient. No third reply is queued, because a failed PUT must not
    // be committed.
    server_->Enqueue(Json("", 500));
    EXPECT_EQ(S3_putFileSyncUp("vcs", "a", 0, 1001, kPhotosId, false, 0, 0, "", src, nullptr, response),
              CCD_ERROR_VCS_TRANSIENT);

    server_->Enqueue(Json(access));
    server_->Enqueue(Json("", 200));
    // The object has been stored by now, but a refused commit still ends the job, with a drop code
    // distinct from that of a refused access.
    server_->Enqueue(Json("", 409));
    EXPECT_EQ(S3_putFileSyncUp("vcs", "a", 0, 1001, kPhotosId, false, 0, 0, "", src, nullptr, response),
              S3_PUT_DROP_COMMIT);
}

}  // namespace
}  // namespace vcs_test
