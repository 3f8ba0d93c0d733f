// The session-form operations against a scripted HTTPS storage service.
#include <atomic>
#include <chrono>
#include <thread>

#include "vcs_test_fixture.h"
#include "vpl_error.h"

namespace vcs_test {
namespace {

using fake::HttpReply;

// Runs each operation against a scripted server: a test queues replies, makes the call, then
// compares the return code, the parsed output and the request the server recorded. Replies must be
// queued before the call that consumes them. The first tests cover parsing, error codes, headers
// and addresses of the session operations, followed by logging and cancelling. The last ones cover
// object store transfers, which take their address and headers from an access record instead of a
// session.
class SessionOpsTest : public VcsServerTest {
protected:
    VcsDataset Dataset() const { return VcsDataset(4242, VcsCategory::metadata()); }
    // Needs at least one recorded request, because back() on an empty list is undefined.
    std::string LastTarget() const { return server_->Requests().back().target; }
};

TEST_F(SessionOpsTest, FolderPageParsesToTheExactLists) {
    // Of the six entries, "sub" goes to dirs, while "a.jpg", "notype" and "flag-false" go to
    // files. The link and the bare 42 are dropped, and an entry with no type counts as a file.
    server_->Enqueue(Json(R"({"numOfFiles":4,"currentDirVersion":18446744073709551615,"fileList":[
        {"name":"sub","type":"dir","compId":11,"version":3},
        {"name":"a.jpg","type":"file","compId":12,"version":4,"originDevice":9007199254740993,
         "numOfRevisions":2,"lastChangedNanoSecs":"1700000000123456789","createDateNanoSecs":"1600000000000000001",
         "latestRevision":{"revision":2,"size":1000,"previewUri":"/p","downloadUrl":"/d","lastChanged":77,
                           "updateDevice":5,"noQXS":true}},
        {"name":"odd","type":"link","compId":13},
        42,
        {"name":"notype","compId":14,"latestRevision":{"noQXS":1}},
        {"name":"flag-false","compId":15,"latestRevision":{"noQXS":false}}]})"));
    VPLHttp2 http;
    VcsGetDirResponse page;
    page.files.resize(3);  // stale entries must go
    ASSERT_EQ(vcs_read_folder_paged(Session(), http, Dataset(), "/photos/2024/", 10, 1, 50, true, page), 0);
    // The outer slashes of "/photos/2024/" are trimmed, while the inner one stays a path separator
    // and is not encoded.
    EXPECT_EQ(LastTarget(), "/vcs/metadata/dir/4242/photos/2024?compId=10&index=1&max=50");
    EXPECT_EQ(page.numOfFiles, 4u);
    EXPECT_EQ(page.currentDirVersion, 18446744073709551615ULL);
    ASSERT_EQ(page.dirs.size(), 1u);
    EXPECT_EQ(page.dirs[0].name, "sub");
    EXPECT_EQ(page.dirs[0].compId, 11u);
    EXPECT_EQ(page.dirs[0].version, 3u);
    ASSERT_EQ(page.files.size(), 3u);
    const VcsFile& a = page.files[0];
    EXPECT_EQ(a.name, "a.jpg");
    EXPECT_EQ(a.compId, 12u);
    // The value is 2^53 + 1, so a parser going through double would end in 992.
    EXPECT_EQ(a.originDevice, 9007199254740993ULL);  // beyond a double's exact range
    EXPECT_EQ(a.numOfRevisions, 2u);
    EXPECT_EQ(a.lastChangedNanoSecs, 1700000000123456789ULL);
    EXPECT_EQ(a.createDateNanoSecs, 1600000000000000001ULL);
    EXPECT_EQ(a.latestRevision.revision, 2u);
    EXPECT_EQ(a.latestRevision.size, 1000u);
    EXPECT_EQ(a.latestRevision.previewUri, "/p");
    EXPECT_EQ(a.latestRevision.downloadUrl, "/d");
    EXPECT_EQ(a.latestRevision.lastChanged, 77u);
    EXPECT_EQ(a.latestRevision.updateDevice, 5u);
    EXPECT_TRUE(a.latestRevision.noQXS);
    // Dropped entries leave no gap, so the fifth entry of the reply is at index 1.
    EXPECT_EQ(page.files[1].name, "notype");
    // The number 1 is not taken as true; the flag needs a JSON boolean.
    EXPECT_FALSE(page.files[1].latestRevision.noQXS);
    EXPECT_EQ(page.files[2].name, "flag-false");
    EXPECT_FALSE(page.files[2].latestRevision.noQXS);
}

TEST_F(SessionOpsTest, StatusesAndServiceErrorsMapToCodes) {
    // `parses`: asked with an operation that reads a reply (vcs_get_comp_id), else with
    // one that reads none (vcs_delete_file).
    struct Case {
        // The status outranks the body: the 404 case carries a readable compId and still comes
        // back as refused. 401 and 503 share the transient code, unlike 404.
        int status;
        std::string body;
        bool parses;
        // An error text under status 200 becomes -30000 minus its number: 1234 gives -31234, and
        // 5350 gives -35350 despite the trailing text. "12a4" is not accepted as a number, so that
        // reply counts as a bad one.
        int expected;
    } cases[] = {
        {204, "", false, 0},
        {200, "{\"compId\":5}", true, 0},
        {302, "", false, CCD_ERROR_VCS_HTTP_STATUS},  // no Location: not followed
        {401, "", false, CCD_ERROR_VCS_TRANSIENT},
        {404, "{\"compId\":5}", true, CCD_ERROR_VCS_REFUSED},
        {503, "", false, CCD_ERROR_VCS_TRANSIENT},
        {200, "ERRCODE(1234)", false, -31234},
        {200, "ERRCODE(5350) trailing", true, -35350},
        {200, "ERRCODE(12a4)", true, VCS_ERR_BAD_REPLY},
        {200, "[1,2]", true, VCS_ERR_NOT_OBJECT},
        {200, "{}", true, VCS_ERR_EMPTY_OBJECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        server_->Enqueue(Json(c.body, c.status));
        VPLHttp2 http;
        // Starts at a value that no reply contains, so finding 5 later proves that the parser
        // wrote it.
        uint64_t compId = 99;
        // The delete call ignores an ordinary body but still has to notice an ERRCODE text, as the
        // 1234 case shows.
        int rv = c.parses ? vcs_get_comp_id(Session(), http, Dataset(), "x", false, compId)
                          : vcs_delete_file(Session(), http, Dataset(), "x", 1, 1, false);
        EXPECT_EQ(rv, c.expected);
        if (c.parses && c.expected == 0) {
            EXPECT_EQ(compId, 5u);
        }
    }
}

TEST_F(SessionOpsTest, SessionHeadersGoOutInOrderAndDeviceZeroSendsNoDeviceHeader) {
    // Two replies are queued up front, one for each of the two calls below.
    server_->Enqueue(Json("{\"currentVersion\":3}"));
    server_->Enqueue(Json("{\"currentVersion\":3}"));
    uint64_t version = 0;
    {
        VPLHttp2 http;
        ASSERT_EQ(vcs_get_dataset_info(Session(), http, Dataset(), false, version), 0);
        EXPECT_EQ(version, 3u);
    }
    {
        VPLHttp2 http;
        ASSERT_EQ(vcs_get_dataset_info(Session(0), http, Dataset(), false, version), 0);
    }
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/vcs/metadata/getdatasetinfo/4242");
    // The lists are compared as vectors, so a change in header order fails the test just as a
    // missing header does.
    std::vector<std::string> withDevice = {"X-qx-version=3", "X-qx-userId=1001", "X-qx-deviceId=5005",
                                           "X-qx-sessionHandle=987654321012345", "X-qx-serviceTicket=dGljawH+",
                                           "Content-Type=application/json"};
    EXPECT_EQ(ClientHeaders(requests[0]), withDevice);
    // Index 2 is the device header. The second request must match what remains, in the same order.
    withDevice.erase(withDevice.begin() + 2);
    EXPECT_EQ(ClientHeaders(requests[1]), withDevice);
}

TEST_F(SessionOpsTest, AddressesQueriesAndBodies) {
    // These three only receive parsed replies and are not examined; this test is about the
    // requests that go out.
    VcsFileMetadataResponse meta;
    VcsMakeDirResponse made;
    VcsAccessInfo access;
    struct Case {
        const char* name;
        // The lambdas capture by reference, so the output objects above must outlive the table.
        std::function<int(VPLHttp2&)> call;
        std::string method;
        std::string target;
        std::string body;
    } cases[] = {
        {"path trimmed and encoded",
         [&](VPLHttp2& h) { return vcs_delete_file(Session(), h, Dataset(), "/a b/", 7, 2, false); }, "DELETE",
         "/vcs/metadata/file/4242/a%20b?compId=7&revision=2", ""},
        {"empty path keeps the slash",
         [&](VPLHttp2& h) { return vcs_delete_dir(Session(), h, Dataset(), "", 7, false, 0, false); }, "DELETE",
         "/vcs/metadata/dir/4242/?compId=7", ""},
        {"delete dir with revision",
         [&](VPLHttp2& h) { return vcs_delete_dir(Session(), h, Dataset(), "d", 7, true, 3, false); }, "DELETE",
         "/vcs/metadata/dir/4242/d?compId=7&revision=3", ""},
        {"names cannot rewrite the request",
         [&](VPLHttp2& h) { return vcs_delete_file(Session(), h, Dataset(), "q?x=1&y#z%", 1, 1, false); },
         "DELETE", "/vcs/metadata/file/4242/q%3Fx%3D1%26y%23z%25?compId=1&revision=1", ""},
        {"make dir",
         [&](VPLHttp2& h) { return vcs_make_dir(Session(), h, Dataset(), "n", 3, 10, 20, 30, false, made); },
         "POST", "/vcs/metadata/dir/4242/n?parentCompId=3", R"({"lastChanged":10,"createDate":20,"updateDevice":30})"},
        {"post metadata without comp id",
         [&](VPLHttp2& h) {
             // The nanosecond times are also sent in milliseconds: 5000000000 / 1000000 = 5000 and
             // 3000000 / 1000000 = 3. The false before the id 0 keeps compId out of the query, and
             // the quote in the hash is escaped in the body.
             return vcs_post_file_metadata(Session(), h, Dataset(), "f", 8, false, 0, 2, 5000000000, 3000000, 99,
                                           "h\"1", 6, false, "", false, meta);
         },
         "POST", "/vcs/metadata/filemetadata/4242/f?folderCompId=8&uploadRevision=2",
         R"({"lastChanged":5000,"createDate":3,"lastChangedNanoSecs":5000000000,"createDateNanoSecs":3000000,)"
         R"("size":99,"contentHash":"h\"1","updateDevice":6})"},
        {"post metadata with comp id and address",
         [&](VPLHttp2& h) {
             // Times of 10 and 20 nanoseconds round down to 0 milliseconds, while the nanosecond
             // fields keep them exactly. The empty hash is still sent, and accessUrl appears
             // because the flag before it is true.
             return vcs_post_file_metadata(Session(), h, Dataset(), "f", 8, true, 4, 2, 10, 20, 1, "", 6, true,
                                           "https://s/o?a=1", false, meta);
         },
         "POST", "/vcs/metadata/filemetadata/4242/f?folderCompId=8&compId=4&uploadRevision=2",
         R"({"lastChanged":0,"createDate":0,"lastChangedNanoSecs":10,"createDateNanoSecs":20,"size":1,)"
         R"("contentHash":"","updateDevice":6,"accessUrl":"https://s/o?a=1"})"},
        {"file metadata",
         [&](VPLHttp2& h) { return vcs_get_file_metadata(Session(), h, Dataset(), "f", 4, false, meta); }, "GET",
         "/vcs/metadata/filemetadata/4242/f?compId=4", ""},
        {"access for get",
         [&](VPLHttp2& h) { return vcs_access_info_for_file_get(Session(), h, Dataset(), "f", 4, 9, false, access); },
         "GET", "/vcs/metadata/accessinfo/4242/f?method=GET&compId=4&revision=9", ""},
        {"access for put",
         [&](VPLHttp2& h) { return vcs_access_info_for_file_put(Session(), h, Dataset(), false, access); }, "GET",
         "/vcs/metadata/accessinfo/4242?method=PUT", ""},
        {"virtual url",
         [&](VPLHttp2& h) {
             // The category picks the path segment, here notes instead of metadata, and the
             // backslash has to be doubled in the JSON body.
             return vcs_post_qxs_access_url_virtual(Session(), h, VcsDataset(4242, VcsCategory::notes()), "f", 4, 9,
                                                    "u\\v", false);
         },
         "POST", "/vcs/notes/url/4242/f?compId=4&revision=9", R"({"accessUrl":"u\\v"})"},
    };
    // One reply serves every case. Its header object has a member because the access parser
    // reports an empty one as an error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->Enqueue(Json(R"({"name":"x","accessUrl":"u","header":{"h":"v"}})"));
        VPLHttp2 http;
        EXPECT_EQ(c.call(http), 0);
        // Each case makes one request, so the last one recorded belongs to the current case.
        auto req = server_->Requests().back();
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.target, c.target);
        // Bodies are compared as exact text, so member order and spacing matter too.
        EXPECT_EQ(req.body, c.body);
    }
}

TEST_F(SessionOpsTest, AccessReplyWithAStringHeaderStillFillsTheAddress) {
    server_->Enqueue(Json(R"({"accessUrl":"https://store/o1","header":"oops","locationName":"west"})"));
    VPLHttp2 http;
    VcsAccessInfo access;
    // The header has the wrong type, so the call reports an error, yet the fields on both sides of
    // it in the reply are still filled in.
    EXPECT_EQ(vcs_access_info_for_file_put(Session(), http, Dataset(), false, access), VCS_ERR_NOT_OBJECT);
    EXPECT_EQ(access.accessUrl, "https://store/o1");
    EXPECT_EQ(access.locationName, "west");
    EXPECT_TRUE(access.header.empty());
}

TEST_F(SessionOpsTest, DebugLogShowsNoSessionSecretsNorAccessHeaderValues) {
    server_->Enqueue(Json(R"({"accessUrl":"https://store/o1","header":{"x-amz-security-token":"SEKRIT-TOKEN"}})"));
    // Capturing has to begin before the call, or its log lines would be missed.
    zqe_test::StdoutCapture capture;
    VPLHttp2 http;
    VcsAccessInfo access;
    ASSERT_EQ(vcs_access_info_for_file_get(Session(), http, Dataset(), "f", 1, 1, true, access), 0);
    std::string log = capture.stop();
    ASSERT_EQ(access.header.size(), 1u);
    // Masking applies to the log only; the caller still gets the real value.
    EXPECT_EQ(access.header[0].value, "SEKRIT-TOKEN");
    // Shows that something was logged at all. Without this, the searches for absent secrets would
    // also pass on an empty log.
    EXPECT_NE(log.find("Url:"), std::string::npos);
    EXPECT_EQ(log.find("SEKRIT-TOKEN"), std::string::npos);
    // This handle and the ticket below are the values that the session headers carry in the header
    // order test.
    EXPECT_EQ(log.find("987654321012345"), std::string::npos);
    EXPECT_EQ(log.find("dGljawH+"), std::string::npos);
}

TEST_F(SessionOpsTest, DatasetWithoutCategoryIsRefusedBeforeAnyRequest) {
    VPLHttp2 http;
    uint64_t compId = 0;
    // A default dataset has no category to put in the address, so the call fails before it
    // contacts the server.
    EXPECT_EQ(vcs_get_comp_id(Session(), http, VcsDataset(), "x", false, compId), VCS_ERR_BAD_REPLY);
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(SessionOpsTest, CancelFromASecondThreadEndsASlowGetPromptly) {
    HttpReply slow = Json("{\"numOfFiles\":1}");
    // The server takes the request but sends no reply, which leaves the call waiting until it is
    // cancelled.
    slow.neverAnswer = true;
    server_->Enqueue(slow);
    VPLHttp2 http;
    // Written by the canceller thread and read by the main one, hence atomic.
    std::atomic<int64_t> cancelledAtUs{0};
    std::thread canceller([&] {
        // Waiting for the request makes sure that the cancel hits a call in progress and not one
        // that has yet to start.
        ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(10)));
        // Stamped before Cancel() runs, so the measured time includes whatever Cancel() itself
        // takes.
        cancelledAtUs = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        http.Cancel();
    });
    VcsGetDirResponse page;
    int rv = vcs_read_folder_paged(Session(), http, Dataset(), "d", 1, 1, 10, false, page);
    // Taken before the join, so that the canceller's own shutdown is not counted.
    int64_t endedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    // The thread uses http and other locals by reference, so it must end before they go out of
    // scope.
    canceller.join();
    EXPECT_EQ(rv, VPL_ERR_CANCELED);
    // Both stamps are in microseconds, so the limit is 100 milliseconds.
    EXPECT_LT(endedUs - cancelledAtUs.load(), 100 * 1000);
}

TEST_F(SessionOpsTest, ObjectStoreTransfersUseOnlyTheAccessRecord) {
    // The test does not make the directories deep/er itself before it starts the download.
    std::string dest = dir_.sub("deep/er/file.bin");
    VcsAccessInfo access;
    access.accessUrl = server_->Url("/bucket/obj?sig=1");
    access.header = {{"x-store-auth", "token1"}, {"x-store-date", "today"}};
    HttpReply object;
    object.patternBodySize = 5000;
    server_->Enqueue(object);
    {
        VPLHttp2 http;
        ASSERT_EQ(vcs_s3_getFileHelper(access, http, nullptr, nullptr, dest, false), 0);
    }
    // Comparing all 5000 bytes catches wrong content as well as a wrong length.
    EXPECT_EQ(zqe_test::ReadFile(dest), fake::PatternBytes(0, 5000));
    auto get = server_->Requests().back();
    EXPECT_EQ(get.target, "/bucket/obj?sig=1");
    EXPECT_EQ(get.Header("x-store-auth").value_or(""), "token1");
    EXPECT_EQ(get.Header("x-store-date").value_or(""), "today");
    // Session credentials must not reach the object store, which is addressed by the access record
    // alone.
    EXPECT_FALSE(get.Header("X-qx-sessionHandle"));

    std::string src = dir_.sub("up.bin");
    ASSERT_TRUE(zqe_test::WriteFile(src, "payload bytes"));
    // A refusal from the store maps to the same code as a refused session operation. The checks
    // below show that the file's bytes were sent even so.
    server_->Enqueue(Json("", 403));
    {
        VPLHttp2 http;
        EXPECT_EQ(vcs_s3_putFileHelper(access, http, nullptr, nullptr, src, false), CCD_ERROR_VCS_REFUSED);
    }
    auto put = server_->Requests().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.body, "payload bytes");

    // The server already holds the two earlier requests, so the check compares counts instead of
    // expecting none.
    size_t before = server_->Requests().size();
    VPLHttp2 http;
    EXPECT_EQ(vcs_s3_putFileHelper(access, http, nullptr, nullptr, dir_.sub("missing"), false),
              CCD_ERROR_VCS_LOCAL_FILE);
    EXPECT_EQ(server_->Requests().size(), before);
}

TEST_F(SessionOpsTest, RefusedAccessHeaderIsLoggedByNameOnly) {
    VcsAccessInfo access;
    access.accessUrl = server_->Url("/o");
    // The line break inside the first value would start a header of its own if it were written out
    // as it stands.
    access.header = {{"x-bad", "secret-value\r\nInjected: 1"}, {"x-good", "fine"}};
    server_->Enqueue(Json("ok"));
    zqe_test::StdoutCapture capture;
    VPLHttp2 http;
    // A refused header is left out and the transfer goes on, so the call still returns 0.
    EXPECT_EQ(vcs_s3_getFileHelper(access, http, nullptr, nullptr, dir_.sub("o"), false), 0);
    std::string log = capture.stop();
    EXPECT_NE(log.find("Error adding header"), std::string::npos);
    EXPECT_NE(log.find("x-bad"), std::string::npos);
    // The log may name the header but not show its value, since access headers can carry
    // credentials.
    EXPECT_EQ(log.find("secret-value"), std::string::npos);
    auto req = server_->Requests().back();
    EXPECT_FALSE(req.Header("x-bad"));
    // Makes sure that the text after the line break did not arrive as a separate header either.
    EXPECT_FALSE(req.Header("Injected"));
    EXPECT_EQ(req.Header("x-good").value_or(""), "fine");
}

TEST_F(SessionOpsTest, AnEmptyAccessAddressSendsNothing) {
    VcsAccessInfo access;
    access.accessUrl = "";  // empty: no address to set
    VPLHttp2 http;
    int rv = vcs_s3_getFileHelper(access, http, nullptr, nullptr, dir_.sub("o"), false);
    // Which error comes back is left open; what matters is that the call fails and no request
    // reaches the server.
    EXPECT_NE(rv, 0);
    EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace vcs_test
