// The document request queue with the daemon's executor against the loopback cloud:
// an upload with a preview goes up, is committed and reported with its component and
// revision; a cancel during the put; a transient 503; a delete; requests that can
// never succeed or whose copy is gone are finished instead of blocking the queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ccd_storage.hpp"
#include "doc_cloud_util.h"
#include "doc_errors.hpp"
#include "doc_test_util.h"
#include "vpl_error.h"

namespace {

using namespace doc_test;
using json = nlohmann::ordered_json;

// Repeatable content whose seed shifts the start of the sequence: seed 1 begins 24, 155, 35, while
// seed 2 begins with 41. Files written with different seeds therefore differ from their first
// byte.
std::string Bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + 7) % 251);
    return s;
}

// Each test gets a signed-in phone with a document dataset and a queue that is initialized but not
// enabled. A test can thus store its requests first and decide when the worker starts by calling
// ADO_Enable_DocTarnwell.
class DocCloudTest : public zqe_cloud_test::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
        phone_ = SignIn("kim", "pw");
        Link(phone_, "phone");
        dataset_ = AddCloudDocDataset(vsds_, Session(phone_), phone_.userId);
        ASSERT_NE(dataset_, 0u);

        SignInAs(daemon_, phone_, dataset_, cloud_->ClusterHost(1), cloud_->Ports().vcs);
        CCDStorage_Init(dir_.sub("app").c_str());
        // The queue's folder is derived from the storage root, so this has to follow
        // CCDStorage_Init; the tests use it to look into the database and the tmp folder directly.
        work_ = std::string(CCDStorage_GetRoot()) + "/dtarnwell/";
        DocTarnwell_SetTicketHandler(VcsCloudDoc_HandleTicket);
        ASSERT_EQ(ADO_Init_DocTarnwell(), 0);
        content_ = dir_.sub("report.txt");
        preview_ = dir_.sub("report.jpg");
        ASSERT_TRUE(zqe_test::WriteFile(content_, Bytes(200000, 1)));
        ASSERT_TRUE(zqe_test::WriteFile(preview_, Bytes(3000, 2)));
    }
    // Processing is disabled without a purge, then the wait lets a running request hand back its
    // ticket before the queue is released. The cloud goes last because a worker may be talking to
    // it until then.
    void TearDown() override {
        ADO_Disable_DocTarnwell(false);
        EXPECT_TRUE(WaitFor(QueueIdle));
        ADO_Release_DocTarnwell();
        CloudTest::TearDown();
    }
    // Document paths begin with the id of the device: for device 12, "a.txt" becomes "12/a.txt".
    std::string Doc(const std::string& name) const { return std::to_string(phone_.deviceId) + "/" + name; }
    // Only an upload passes the content path; other types are stored with a null name. A refused
    // enqueue fails the test but does not stop it, and the helper then returns whatever id was
    // set, 0 at first.
    uint64_t Enqueue(int type, const std::string& docname, const char* newname = nullptr, uint64_t compId = 0,
                     uint64_t baseRev = 0, const char* preview = nullptr) {
        uint64_t id = 0;
        EXPECT_EQ(DocTarnwell_Enqueue(phone_.userId, dataset_, "VCS", type, docname.c_str(),
                                      type == DOC_TARNWELL_TYPE_UPLOAD ? content_.c_str() : nullptr, newname,
                                      1700000000000ull, "text/plain", compId, baseRev, preview, nullptr, 0, &id),
                  0);
        return id;
    }
    // The cloud's file metadata of `path` (null when it has none): its component id, then
    // the metadata read that names it.
    json Metadata(const std::string& path) {
        std::string body;
        int status = 0;
        const std::string server = "https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs);
        const std::string at = std::to_string(dataset_) + "/" + path;
        if (zqe_cloud_test::HttpPost(server + "/vcs/getcompid/" + at, "", &body, &status, StorageHeaders(phone_)) != 0 ||
            status != 200)
            return nullptr;
        // The false argument turns off exceptions, so a malformed reply becomes a discarded value,
        // which is not an object and ends as null like a missing document.
        const json comp = json::parse(body, nullptr, false);
        if (!comp.is_object() || !comp.contains("compId")) return nullptr;
        const std::string url = server + "/vcs/filemetadata/" + at + "?compId=" + comp["compId"].dump();
        if (zqe_cloud_test::HttpGet(url, &body, &status, StorageHeaders(phone_)) != 0 || status != 200) return nullptr;
        return json::parse(body, nullptr, false);
    }
    // Keyed by path, so the size of the map counts distinct documents and a path that is listed
    // twice counts once.
    std::map<std::string, std::string> CloudSha1() {
        std::map<std::string, std::string> out;
        const json user = *cloud_->DescribeUser("kim");
        for (const json& o : user.at("objects")) out[o.at("path").get<std::string>()] = o.at("sha1").get<std::string>();
        return out;
    }

    // install_ takes the address of daemon_, so daemon_ has to be declared before it; members are
    // destroyed in reverse order, which also makes daemon_ outlive it.
    FakeDocDaemon daemon_;
    InstallServices install_{&daemon_};
    DocEvents events_;
    zqe_cloud_test::Device phone_;
    uint64_t dataset_ = 0;
    std::string work_, content_, preview_;
    // A test's small disk under the storage root: it goes after TearDown, which still
    // writes there.
    std::unique_ptr<zqe_test::SmallDisk> disk_;
};

TEST_F(DocCloudTest, UploadWithPreviewIsPutCommittedAndReportedWithItsComponentAndRevision) {
    const uint64_t id = Enqueue(DOC_TARNWELL_TYPE_UPLOAD, Doc("report.txt"), nullptr, 0, 0, preview_.c_str());
    ASSERT_EQ(ADO_Enable_DocTarnwell(), 0);
    // Completions are reported from the worker thread, so the test polls for them instead of
    // expecting them right after the enable.
    ASSERT_TRUE(WaitFor([&] { return events_.Completions().size() == 1; }));
    const ccd::EventDocTarnwellCompletion first = events_.Completions()[0];
    EXPECT_EQ(first.result(), 0);
    EXPECT_EQ(first.change_type(), ccd::DOC_TARNWELL_UPDATE);
    EXPECT_EQ(first.file_path_and_name(), content_);
    EXPECT_EQ(first.docname(), Doc("report.txt"));
    EXPECT_NE(first.comp_id(), 0u);
    EXPECT_EQ(first.revision(), 1u);

    const json meta = Metadata(Doc("report.txt"));
    ASSERT_TRUE(meta.is_object());
    EXPECT_EQ(meta["compId"].get<uint64_t>(), first.comp_id());
    ASSERT_EQ(meta["revisionList"].size(), 1u);
    EXPECT_EQ(meta["revisionList"][0]["size"], 200000);
    EXPECT_FALSE(meta["revisionList"][0]["previewUri"].get<std::string>().empty());
    // No wait is needed for the row and the copies: the queue removes them before it reports the
    // completion seen above.
    EXPECT_EQ(QueryInt(work_ + "db", "SELECT COUNT(*) FROM request"), 0);
    EXPECT_FALSE(Exists(work_ + "tmp/" + std::to_string(id) + "_file"));
    EXPECT_FALSE(Exists(work_ + "tmp/" + std::to_string(id) + "_thumb"));
    // The engine's stop is reported separately, after the completion, so it needs a wait of its
    // own.
    ASSERT_TRUE(WaitFor([&] { return events_.EngineStates().size() == 2; }));
    EXPECT_EQ(events_.EngineStates(), (std::vector<bool>{true, false}));

    // A new revision of the same document, based on the reported one.
    ASSERT_TRUE(zqe_test::WriteFile(content_, Bytes(1000, 3)));
    // There is no second enable: the queue stays enabled after it has run empty, so storing a
    // request is enough to start it. Component and revision come from the first completion, which
    // is why revision 2 of the same component is expected.
    Enqueue(DOC_TARNWELL_TYPE_UPLOAD, Doc("report.txt"), nullptr, first.comp_id(), first.revision());
    ASSERT_TRUE(WaitFor([&] { return events_.Completions().size() == 2; }));
    EXPECT_EQ(events_.Completions()[1].result(), 0);
    EXPECT_EQ(events_.Completions()[1].revision(), 2u);
    EXPECT_EQ(events_.Completions()[1].comp_id(), first.comp_id());
    EXPECT_EQ(Metadata(Doc("report.txt"))["revisionList"].size(), 2u);
}

// An upload that ends while the disk is full: its request is reported done once, never
// carried out again (without its copies, as a failure) although its row could not be
// deleted then; the queue goes on, and the row goes once space is back.
TEST_F(DocCloudTest, AnUploadEndingOnAFullDiskIsReportedOnceAndNotCarriedOutAgain) {
    std::string why;
    disk_ = zqe_test::SmallDisk::Mount(8 << 20, &why);
    if (!disk_) GTEST_SKIP() << why;
    // SetUp started the queue on the ordinary disk. It has to be released and initialized again
    // under the new root, so that its database and copies lie on the disk that will be filled.
    ADO_Release_DocTarnwell();
    CCDStorage_Init((disk_->root() + "/app").c_str());
    work_ = std::string(CCDStorage_GetRoot()) + "/dtarnwell/";
    ASSERT_EQ(ADO_Init_DocTarnwell(), 0);
    // The first upload's object is held at the cloud until the disk is full.
    cloud_->InjectFault(zqe_cloud::Fault::Delay("vcs", "store", 1500));
    // Both requests are stored while there is still space, so their rows and copies exist before
    // the disk fills up.
    Enqueue(DOC_TARNWELL_TYPE_UPLOAD, Doc("report.txt"));
    Enqueue(DOC_TARNWELL_TYPE_UPLOAD, Doc("second.txt"));
    ASSERT_EQ(ADO_Enable_DocTarnwell(), 0);
    // Once the fault is taken, the first upload is in flight and held for 1500 ms; the disk is
    // filled in that time, so the request ends with no space to delete its row.
    ASSERT_TRUE(WaitFor([&] { return cloud_->FaultsTaken("vcs", "store") >= 1; }));
    ASSERT_TRUE(disk_->Fill(0));
    // Requests are carried out in order: a second run of the first would come before the
    // second's report.
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& c : events_.Completions())
            if (c.docname() == Doc("second.txt")) return true;
        return false;
    }));
    // All results for the first document are collected, so a second run would show up as an extra
    // element next to the expected single 0.
    std::vector<int> first;
    for (const auto& c : events_.Completions())
        if (c.docname() == Doc("report.txt")) first.push_back(c.result());
    EXPECT_EQ(first, std::vector<int>{0});
    const std::map<std::string, std::string> objects = CloudSha1();
    EXPECT_EQ(objects.size(), 2u);

    disk_->Free();
    ASSERT_TRUE(zqe_test::WriteFile(content_, Bytes(1000, 3)));
    // Storing a request activates the queue again, and that activation also deletes the rows of
    // finished requests that the full disk had kept.
    Enqueue(DOC_TARNWELL_TYPE_UPLOAD, Doc("third.txt"));
    ASSERT_TRUE(WaitFor([&] { return events_.Completions().size() == 3; }));
    // Polled, because the leftover rows are not tied to the third completion. The count has to
    // reach 0 for all three requests.
    EXPECT_TRUE(WaitFor([&] { return QueryInt(work_ + "db", "SELECT COUNT(*) FROM request") == 0; }));
    EXPECT_TRUE(Listing(work_ + "tmp").empty());
}

TEST_F(DocCloudTest, CancelDuringThePutFinishesTheRequestAsAborted) {
    // Holds the put for 30 seconds, long enough for the polling below to find the transfer and
    // cancel it.
    cloud_->InjectFault(zqe_cloud::Fault::Delay("vcs", "store", 30000));
    const uint64_t id = Enqueue(DOC_TARNWELL_TYPE_UPLOAD, Doc("slow.txt"));
    ASSERT_EQ(ADO_Enable_DocTarnwell(), 0);
    // The transfer exists once the access record is in; until then the cancel gives -1.
    ASSERT_TRUE(WaitFor([&] {
        char* text = nullptr;
        const int rv = DocTarnwell_GetRequestStatusInJson(id, &text);
        const json status = rv == 0 ? json::parse(text, nullptr, false) : json();
        free(text);
        // The status is tested first, so the cancel goes to a running request and not to a waiting
        // one. The wait ends only when a cancel returns 0, so attempts made before the transfer
        // exists are repeated.
        return status["status"] == "active" && DocTarnwell_CancelRequest(id) == 0;
    }));
    ASSERT_TRUE(WaitFor([&] { return events_.Completions().size() == 1; }));
    EXPECT_EQ(events_.Completions()[0].result(), VSSI_ERR_ABORTED);
    EXPECT_EQ(QueryInt(work_ + "db", "SELECT COUNT(*) FROM request"), 0);
    EXPECT_TRUE(Metadata(Doc("slow.txt")).is_null());
    // The finished request has left the queue, so a second cancel finds nothing to act on.
    EXPECT_EQ(DocTarnwell_CancelRequest(id), CCD_ERROR_NOT_FOUND);
}

TEST_F(DocCloudTest, A503KeepsTheRequestPostsEngineStoppedAndTheNextEnableFinishesIt) {
    cloud_->InjectFault(zqe_cloud::Fault::Error("vcs", "accessinfo", 503));
    const uint64_t id = Enqueue(DOC_TARNWELL_TYPE_UPLOAD, Doc("later.txt"));
    ASSERT_EQ(ADO_Enable_DocTarnwell(), 0);
    // The wait is on the engine state because a passing failure reports no completion: the ticket
    // is reset, which stops the engine and keeps the row and the copy for a later run.
    ASSERT_TRUE(WaitFor([&] { return events_.EngineStates().size() == 2; }));
    EXPECT_EQ(events_.EngineStates(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(events_.Completions().empty());
    EXPECT_EQ(QueryInt(work_ + "db", "SELECT COUNT(*) FROM request WHERE id=" + std::to_string(id)), 1);
    EXPECT_TRUE(Exists(work_ + "tmp/" + std::to_string(id) + "_file"));

    // The reset also disabled processing, so the kept request needs this explicit enable, unlike a
    // queue that merely ran empty.
    ASSERT_EQ(ADO_Enable_DocTarnwell(), 0);
    ASSERT_TRUE(WaitFor([&] { return events_.Completions().size() == 1; }));
    EXPECT_EQ(events_.Completions()[0].result(), 0);
    EXPECT_EQ(CloudSha1().count(Doc("later.txt")), 1u);
}

TEST_F(DocCloudTest, DeleteRemovesTheDocument) {
    json commit;
    // The document is put into the cloud directly, not through the queue, so that the only
    // completion the test sees belongs to the delete. The commit reply supplies the component id
    // that the delete must name.
    ASSERT_EQ(Upload(phone_, cloud_->Ports().vcs, dataset_, Doc("old.txt"), "old bytes", &commit), 0);
    const uint64_t compId = commit["compId"].get<uint64_t>();
    uint64_t id = 0;
    // Calls the queue directly because the Enqueue helper would pass a null name for a delete.
    ASSERT_EQ(DocTarnwell_Enqueue(phone_.userId, dataset_, "VCS", DOC_TARNWELL_TYPE_DELETE, Doc("old.txt").c_str(),
                                  "old.txt", nullptr, 0, nullptr, compId, 1, nullptr, nullptr, 0, &id),
              0);
    ASSERT_EQ(ADO_Enable_DocTarnwell(), 0);
    ASSERT_TRUE(WaitFor([&] { return events_.Completions().size() == 1; }));
    EXPECT_EQ(events_.Completions()[0].result(), 0);
    EXPECT_EQ(events_.Completions()[0].change_type(), ccd::DOC_TARNWELL_DELETE);
    EXPECT_TRUE(Metadata(Doc("old.txt")).is_null());
}

TEST_F(DocCloudTest, RequestsThatCanNeverSucceedAreFinishedAndTheQueueGoesOn) {
    const uint64_t bad = Enqueue(DOC_TARNWELL_TYPE_RENAME, Doc("a.txt"), "/folder/", 5, 1);
    uint64_t unknown = 0;
    // Type 4 lies outside the known 1 to 3; the queue still accepts it, and it has to be finished
    // later without blocking the requests behind it.
    ASSERT_EQ(DocTarnwell_Enqueue(phone_.userId, dataset_, "VCS", 4, "x", "x", nullptr, 0, nullptr, 0, 0, nullptr,
                                  nullptr, 0, &unknown),
              0);
    const uint64_t gone = Enqueue(DOC_TARNWELL_TYPE_UPLOAD, Doc("gone.txt"));
    // The private copy is removed while processing is still disabled, so the worker cannot have
    // opened it yet.
    ASSERT_EQ(::unlink((work_ + "tmp/" + std::to_string(gone) + "_file").c_str()), 0);
    const uint64_t good = Enqueue(DOC_TARNWELL_TYPE_UPLOAD, Doc("good.txt"));
    ASSERT_EQ(ADO_Enable_DocTarnwell(), 0);
    // Four requests are stored but three events are expected, since the unknown type posts none.
    // Requests run in order, so the three are the rename, the missing copy and the good upload.
    ASSERT_TRUE(WaitFor([&] { return events_.Completions().size() == 3; }));
    const auto done = events_.Completions();
    // The unknown operation is finished too; the completion of a type outside 1..3 posts
    // no event.
    EXPECT_EQ(done[0].change_type(), ccd::DOC_TARNWELL_MOVE);
    EXPECT_EQ(done[0].result(), CCD_ERROR_PARAMETER);
    EXPECT_EQ(done[1].result(), CCD_ERROR_VCS_REFUSED);  // the copy is gone: dropped
    EXPECT_EQ(done[2].result(), 0);
    // The good upload was stored last, so by its completion the unknown request has been handled
    // too; a count of 0 shows that its row went as well.
    EXPECT_EQ(QueryInt(work_ + "db", "SELECT COUNT(*) FROM request"), 0);
    EXPECT_EQ(CloudSha1().count(Doc("good.txt")), 1u);
    EXPECT_EQ(CloudSha1().count(Doc("gone.txt")), 0u);
    (void)bad;
    (void)good;
}

}  // namespace
