// The executor's requests as a scripted storage server receives them (the rename's
// move request, the commit reply it reads), and the user requests it builds.
#include <gtest/gtest.h>

#include "ccd_storage.hpp"
#include "doc_request_executor.hpp"
#include "doc_test_util.h"
#include "https_server.h"
#include "test_ca.h"
#include "test_support.h"
#include "vplex_http2.h"

namespace {

using namespace doc_test;
using json = nlohmann::ordered_json;

// A table over the rename request builder: each row gives a component, a new name and the optional
// ids, then the result code and, on success, the exact request text.
TEST(DocUserRequest, RenameRequests) {
    struct Case {
        const char* comp;
        const char* newName;
        uint64_t compId;
        // Separate from rev because 0 is a valid revision: with the flag set, rev 0 still gives
        // "revision=0", while a compId of 0 is left out of the query.
        bool hasRev;
        uint64_t rev;
        int rv;
        const char* expected;
    };
    // In the first row "dev/a.txt" keeps its leading "dev", the new name "/b c.txt" follows it and
    // its space becomes %20; the old component goes into moveFrom, where its slash is escaped too.
    // Backslashes in a new name come out as slashes. A component without a folder takes the number
    // passed, 77, as its prefix. A new name that is empty, lacks a leading separator or ends in
    // one is refused.
    const Case cases[] = {
        {"dev/a.txt", "/b c.txt", 5, true, 2, 0, "dev/b%20c.txt?moveFrom=dev%2Fa.txt&compId=5&revision=2"},
        {"dev/a.txt", "\\sub\\b.txt", 0, false, 0, 0, "dev/sub/b.txt?moveFrom=dev%2Fa.txt"},
        {"a&b.txt", "/c.txt", 0, true, 0, 0, "77/c.txt?moveFrom=a%26b.txt&revision=0"},
        {"dev/a.txt", "/folder/", 5, true, 2, CCD_ERROR_PARAMETER, ""},
        {"dev/a.txt", "\\folder\\", 5, true, 2, CCD_ERROR_PARAMETER, ""},
        {"dev/a.txt", "", 0, false, 0, CCD_ERROR_PARAMETER, ""},
        {"dev/a.txt", "b.txt", 0, false, 0, CCD_ERROR_PARAMETER, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.comp) + " -> " + c.newName);
        std::string out;
        EXPECT_EQ(DocRequest_RenameUserRequest(c.comp, c.newName, 77, c.compId, c.hasRev, c.rev, out), c.rv);
        // The refused rows leave the output unchecked, so their empty expected text promises
        // nothing about it.
        if (c.rv == 0) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

// The query holds just the parts that are set, and with none there is no trailing question mark. A
// question mark in the name is escaped as %3F, or it would start the query early.
TEST(DocUserRequest, DeleteRequests) {
    EXPECT_EQ(DocRequest_DeleteUserRequest("dev/a b.txt", 0, true, 4), "dev/a%20b.txt?revision=4");
    EXPECT_EQ(DocRequest_DeleteUserRequest("dev/a.txt", 7, false, 0), "dev/a.txt?compId=7");
    EXPECT_EQ(DocRequest_DeleteUserRequest("dev/a.txt", 7, true, 4), "dev/a.txt?compId=7&revision=4");
    EXPECT_EQ(DocRequest_DeleteUserRequest("dev/a?.txt", 0, false, 0), "dev/a%3F.txt");
}

// A storage server that accepts every upload and move and answers commits and moves
// with revisions 3, 7 and 5.
class DocScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ca_.WriteCertFile(dir_.sub("ca.pem")));
        ASSERT_EQ(VPLHttp2::SetCaFile(dir_.sub("ca.pem")), 0);
        server_.SetHandler([this](const fake::HttpRequest& r) {
            // The largest revision sits in the middle and has no lastChanged, so taking the first
            // or last entry, or expecting a time beside the revision, would show up in the tests.
            const json revisions = json::array({json{{"revision", 3}, {"lastChanged", 10}}, json{{"revision", 7}},
                                                json{{"revision", 5}, {"lastChanged", 30}}});
            if (r.target.find("/vcs/accessinfo/") == 0) {
                return fake::HttpReply::Text(
                    200, json{{"accessUrl", server_.Url("/store/obj")}, {"header", json{{"x-token", "t"}}}}.dump(),
                    "application/json");
            }
            if (r.target == "/store/obj") return fake::HttpReply::Text(200, "", "text/plain");
            // Commits and moves both arrive here. The compId 99 differs from the 5 a rename sends,
            // which tells an id taken from the reply from one merely passed through.
            if (r.target.find("/vcs/filemetadata/") == 0 && r.method == "POST") {
                return fake::HttpReply::Text(200, json{{"compId", 99}, {"revisionList", revisions}}.dump(),
                                             "application/json");
            }
            return fake::HttpReply::Text(404, "{}", "application/json");
        });
        ASSERT_TRUE(server_.Start());
        daemon_.userId = 11;
        daemon_.sessionHandle = 1;
        daemon_.serviceTicket = "t";
        daemon_.deviceId = 2;
        daemon_.addDataset(77, "Cloud Doc", "127.0.0.1", server_.port());
        CCDStorage_Init(dir_.sub("app").c_str());
        // The root is read after CCDStorage_Init, and the queue scope below needs the finished
        // path.
        work_ = std::string(CCDStorage_GetRoot()) + "/dtarnwell/";
        scope_ = std::make_unique<QueueScope>(work_, VcsCloudDoc_HandleTicket);
        ASSERT_TRUE(scope_->ok);
        ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("c.txt"), "content"));
    }
    void TearDown() override {
        // The queue goes before the server its requests are sent to. The CA setting is not tied to
        // this object, so it is cleared for the tests that follow.
        scope_.reset();
        server_.Stop();
        VPLHttp2::SetCaFile("");
    }
    std::vector<std::string> Targets() {
        std::vector<std::string> out;
        for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    zqe_test::TempDir dir_{"doc_scripted"};
    fake::TestCa ca_;
    // Takes its certificate from ca_, so it must stay declared after it: members are initialised
    // in declaration order.
    fake::HttpsServer server_{fake::HttpsServer::Options{true, ca_.Issue()}};
    FakeDocDaemon daemon_;
    InstallServices install_{&daemon_};
    DocEvents events_;
    std::string work_;
    std::unique_ptr<QueueScope> scope_;
};

TEST_F(DocScriptedTest, RenameSendsTheMoveAndTakesTheLargestRevision) {
    uint64_t bad = 0, good = 0;
    // Enqueue accepts the malformed name "/bad/"; the error comes out only in the completion.
    ASSERT_EQ(DocTarnwell_Enqueue(11, 77, "VCS", DOC_TARNWELL_TYPE_RENAME, "dev/a.txt", "a.txt", "/bad/", 0, nullptr,
                                  5, 2, nullptr, nullptr, 0, &bad),
              0);
    ASSERT_EQ(DocTarnwell_Enqueue(11, 77, "VCS", DOC_TARNWELL_TYPE_RENAME, "dev/a.txt", "a.txt", "/b.txt", 0, nullptr,
                                  5, 2, nullptr, nullptr, 0, &good),
              0);
    ASSERT_EQ(DocTarnwell_StartProcessing(11), 0);
    ASSERT_TRUE(WaitFor([&] { return events_.Completions().size() == 2; }));
    const auto done = events_.Completions();
    EXPECT_EQ(done[0].result(), CCD_ERROR_PARAMETER);
    EXPECT_EQ(done[1].result(), 0);
    EXPECT_EQ(done[1].new_file_path_and_name(), "/b.txt");
    EXPECT_EQ(done[1].comp_id(), 99u);
    EXPECT_EQ(done[1].revision(), 7u);
    // The time comes from the entry of revision 5, though the revision reported is 7.
    EXPECT_EQ(done[1].modify_time(), 30u);
    // The malformed one sent nothing.
    EXPECT_EQ(Targets(), std::vector<std::string>{"POST /vcs/filemetadata/77/dev/b.txt?moveFrom=dev%2Fa.txt&compId=5&"
                                                  "revision=2&prefixServiceName=clouddoc"});
}

TEST_F(DocScriptedTest, UploadCommitReplyGivesTheLargestRevision) {
    uint64_t id = 0;
    ASSERT_EQ(DocTarnwell_Enqueue(11, 77, "VCS", DOC_TARNWELL_TYPE_UPLOAD, "dev/c.txt", dir_.sub("c.txt").c_str(),
                                  nullptr, 0, "text/plain", 0, 0, nullptr, nullptr, 0, &id),
              0);
    ASSERT_EQ(DocTarnwell_StartProcessing(11), 0);
    ASSERT_TRUE(WaitFor([&] { return events_.Completions().size() == 1; }));
    EXPECT_EQ(events_.Completions()[0].result(), 0);
    EXPECT_EQ(events_.Completions()[0].revision(), 7u);
    const auto targets = Targets();
    // Asserted, since the indexes below rely on it. The access info reply names the address and
    // the header for the PUT, and the commit comes last, with no query because compId and revision
    // were passed as 0.
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0], "GET /vcs/accessinfo/77/?method=PUT");
    EXPECT_EQ(targets[1], "PUT /store/obj");
    EXPECT_EQ(targets[2], "POST /vcs/filemetadata/77/dev/c.txt");
    EXPECT_EQ(server_.Requests()[1].body, "content");
    EXPECT_EQ(server_.Requests()[1].Header("x-token").value_or(""), "t");
}

}  // namespace
