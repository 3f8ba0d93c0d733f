// The storage REST service and object store through the project's HTTP client: an
// object put at its access address, committed, seen in another device's change list,
// read back byte-exact (whole and by range); folders and the session address form.
#include <map>

#include <nlohmann/json.hpp>

#include "cloud_fixture.h"
#include "pc_media.h"

namespace zqe_cloud_test {
namespace {

namespace vsd = vplex::vsDirectory;
using json = nlohmann::ordered_json;

// Gives each test one user with two linked devices and one dataset. Most tests write as phone_ and
// read as tablet_, so what they see has passed through the service and not through state held by
// the writing device.
class CloudStorageTest : public CloudTest {
protected:
    // The base set-up runs first because cloud_ and vsds_ are used right after it. The user must
    // exist before the sign-ins, and the dataset is added under the phone's session. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        CloudTest::SetUp();
        ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
        phone_ = SignIn("kim", "pw");
        tablet_ = SignIn("kim", "pw");
        Link(phone_, "phone");
        Link(tablet_, "tablet");
        vsd::AddDataSetInput in;
        *in.mutable_session() = Session(phone_);
        in.set_userid(phone_.userId);
        in.set_datasetname("Photos");
        in.set_datasettypeid(vsd::MEDIA);
        vsd::AddDataSetOutput out;
        ASSERT_EQ(VPLVsDirectory_AddDataSet(vsds_, kTimeout, in, &out), 0);
        dataset_ = out.datasetid();
    }

    // The host comes from ClusterHost and not from a literal loopback address; the port is the one
    // the storage service listens on.
    std::string Server() const { return "https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs); }

    // One request of `method` with the storage headers of `d`; the reply's JSON.
    json Call(const Device& d, const std::string& method, const std::string& path, const std::string& body = "",
              int* status = nullptr, std::string* raw = nullptr) {
        // The path is appended as it is, so callers percent-encode it and add the query
        // themselves. Any method other than GET and DELETE is sent as a POST, and the body is used
        // for POST alone.
        VPLHttp2 http;
        http.SetUri(Server() + path);
        http.SetTimeout(kTimeout);
        for (const auto& [k, v] : StorageHeaders(d)) http.AddRequestHeader(k, v);
        std::string response;
        int rc = method == "GET" ? http.Get(response) : method == "DELETE" ? http.Delete(response) : http.Post(body, response);
        // The check does not stop the function, because the fatal assertions of GoogleTest work
        // only in functions that return void.
        EXPECT_EQ(rc, 0) << method << " " << path;
        // Passing status hands the check over to the caller. Without it anything but 200 fails the
        // test, so a bare Call is itself an assertion that the request succeeded.
        if (status) *status = http.GetStatusCode();
        else EXPECT_EQ(http.GetStatusCode(), 200) << method << " " << path << ": " << response;
        // Refusals such as ERRCODE(5325) are not JSON, so their text can be read only through raw.
        if (raw) *raw = response;
        // A reply that is not JSON becomes a discarded value and does not throw here, but a later
        // at() on that value does.
        return json::parse(response, nullptr, false);
    }

    // Uploads to this test's dataset; the commit reply.
    json Upload(const Device& d, const std::string& path, const std::string& bytes) {
        json commit;
        // This method hides the base one of the same name, hence the qualified call. Tests that
        // expect a refusal or use another dataset call the base version directly, since this one
        // fails the test on a non-zero result and is tied to dataset_.
        EXPECT_EQ(CloudTest::Upload(d, cloud_->Ports().vcs, dataset_, path, bytes, &commit), 0) << path;
        return commit;
    }

    std::string Download(const Device& d, const std::string& path, uint64_t compId, uint64_t revision,
                         const std::string& range = "", int* status = nullptr) {
        // Reading takes two steps: the storage service names an address and the headers to send,
        // and the bytes are then fetched from that address. This first step must answer 200.
        json access = Call(d, "GET",
                           "/vcs/accessinfo/" + std::to_string(dataset_) + "/" + path + "?compId=" +
                               std::to_string(compId) + "&revision=" + std::to_string(revision) + "&method=GET");
        VPLHttp2 http;
        http.SetUri(access.at("accessUrl").get<std::string>());
        // The headers from the reply have to go along; a fetch of the same kind of address without
        // them is refused with 403, as a later test shows.
        for (auto& [name, value] : access.at("header").items()) http.AddRequestHeader(name, value.get<std::string>());
        if (!range.empty()) http.AddRequestHeader("Range", range);
        std::string body;
        EXPECT_EQ(http.Get(body), 0);
        // The status of the fetch is not checked here, so a caller who cares, for example about
        // 206 for a range, passes status.
        if (status) *status = http.GetStatusCode();
        return body;
    }

    Device phone_, tablet_;
    // Holds the id given by the service once SetUp has run. Upload and Download build their
    // requests from it, so a test that assigns another id redirects both.
    uint64_t dataset_ = 0;
};

// Makes bytes that show a shift or a swapped block. The values start 7, 138, 18 (269 % 251) and
// repeat only after 251 bytes, because 251 is prime. Within one period each value from 0 to 250
// occurs once, zero bytes included, so code that stops at a zero byte is caught as well.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

TEST_F(CloudStorageTest, CommittedObjectReachesTheOtherDeviceByteExact) {
    const std::string bytes = Pattern(300000);
    // The space travels as %20 and must come back decoded. The commit reply gives the last part of
    // the path, "a b.jpg", while the change list below gives the whole path.
    json commit = Upload(phone_, "photos/a%20b.jpg", bytes);
    const uint64_t compId = commit.at("compId").get<uint64_t>();
    ASSERT_EQ(commit.at("revisionList").size(), 1u);
    EXPECT_EQ(commit.at("revisionList")[0].at("revision"), 1);
    EXPECT_EQ(commit.at("revisionList")[0].at("size"), bytes.size());
    EXPECT_EQ(commit.at("name"), "a b.jpg");

    // Asking from version 0 returns the dataset's changes from the start.
    json changes = Call(tablet_, "GET", "/vcs/datasetchanges/" + std::to_string(dataset_) + "?changeSince=0&max=500");
    EXPECT_GE(changes.at("currentVersion").get<int64_t>(), 1);
    bool found = false;
    // The entry is looked up by name, since the list may hold other entries such as the folder.
    for (const json& e : changes.at("changeList")) {
        if (e.at("name") == "photos/a b.jpg") {
            found = true;
            EXPECT_EQ(e.at("compId").get<uint64_t>(), compId);
            EXPECT_EQ(e.at("type"), "file");
            EXPECT_EQ(e.at("isDeleted"), false);
        }
    }
    EXPECT_TRUE(found) << changes.dump();

    EXPECT_EQ(Download(tablet_, "photos/a%20b.jpg", compId, 1), bytes);
    int status = 0;
    // Both ends of a byte range are inclusive: 100-199 is 100 bytes, the same as substr(100, 100).
    EXPECT_EQ(Download(tablet_, "photos/a%20b.jpg", compId, 1, "bytes=100-199", &status), bytes.substr(100, 100));
    EXPECT_EQ(status, 206);
    // A range without a start counts from the end, so this asks for the last ten bytes, from
    // offset 299990 on.
    EXPECT_EQ(Download(tablet_, "photos/a%20b.jpg", compId, 1, "bytes=-10", &status), bytes.substr(bytes.size() - 10));

    const json user = *cloud_->DescribeUser("kim");
    ASSERT_EQ(user.at("objects").size(), 1u);
    EXPECT_EQ(user.at("objects")[0].at("size"), bytes.size());
    // SHA-1 gives 20 bytes, which make 40 hexadecimal digits.
    EXPECT_EQ(user.at("objects")[0].at("sha1").get<std::string>().size(), 40u);
}

TEST_F(CloudStorageTest, FoldersListingsRevisionsAndDeletes) {
    const std::string ds = std::to_string(dataset_);
    // Neither docs nor docs/2024 exists yet, and one request makes both levels.
    json folder = Call(phone_, "POST", "/vcs/metadata/dir/" + ds + "/docs/2024?parentCompId=0",
                       R"({"lastChanged":1,"createDate":1,"updateDevice":1})");
    EXPECT_EQ(folder.at("name"), "2024");
    Upload(phone_, "docs/2024/one.txt", "one");
    // A second upload to the same path adds a revision to the file and does not make a second
    // file, which is why the listing below still counts one.
    json second = Upload(phone_, "docs/2024/one.txt", "one, again");
    EXPECT_EQ(second.at("numOfRevisions"), 2);

    json page = Call(tablet_, "GET", "/vcs/metadata/dir/" + ds + "/docs/2024?compId=" +
                                         std::to_string(folder.at("compId").get<uint64_t>()) + "&index=1&max=10");
    EXPECT_EQ(page.at("numOfFiles"), 1);
    ASSERT_EQ(page.at("fileList").size(), 1u);
    EXPECT_EQ(page.at("fileList")[0].at("name"), "one.txt");
    EXPECT_EQ(page.at("fileList")[0].at("latestRevision").at("revision"), 2);
    // Index 0 is accepted here and still returns the first entry; other listings in these tests
    // start at 1.
    json root = Call(tablet_, "GET", "/vcs/metadata/dir/" + ds + "/?compId=0&index=0&max=10");
    ASSERT_EQ(root.at("fileList").size(), 1u);
    EXPECT_EQ(root.at("fileList")[0].at("type"), "dir");

    json comp = Call(tablet_, "POST", "/vcs/metadata/getcompid/" + ds + "/docs/2024/one.txt");
    const uint64_t compId = comp.at("compId").get<uint64_t>();
    // The version is taken before the deletions, so that the change query further down returns
    // nothing of the earlier uploads.
    const int64_t before = Call(tablet_, "POST", "/vcs/metadata/getdatasetinfo/" + ds).at("currentVersion");
    int status = 0;
    std::string refusal;
    // Passing status keeps Call from demanding 200. What the test compares is the text of the
    // refusal.
    Call(tablet_, "DELETE", "/vcs/metadata/file/" + ds + "/docs/2024/one.txt?compId=" + std::to_string(compId) +
                                "&revision=1", "", &status, &refusal);
    EXPECT_EQ(refusal, "ERRCODE(5325)");  // not the latest revision
    Call(tablet_, "DELETE", "/vcs/metadata/dir/" + ds + "/docs/2024?compId=" +
                                std::to_string(folder.at("compId").get<uint64_t>()), "", &status, &refusal);
    EXPECT_EQ(refusal, "ERRCODE(5316)");  // a folder is deleted only when empty
    // The same request with the latest revision, 2, must succeed, as no status is passed.
    Call(tablet_, "DELETE", "/vcs/metadata/file/" + ds + "/docs/2024/one.txt?compId=" + std::to_string(compId) +
                                "&revision=2");
    json changes = Call(phone_, "GET", "/vcs/datasetchanges/" + ds + "?changeSince=" + std::to_string(before));
    // One entry means that the two refused deletions left no trace in the change list. The deleted
    // file is still listed, marked as deleted, so that other devices can learn of it.
    ASSERT_EQ(changes.at("changeList").size(), 1u);
    EXPECT_EQ(changes.at("changeList")[0].at("isDeleted"), true);
    Call(tablet_, "GET", "/vcs/metadata/filemetadata/" + ds + "/docs/2024/one.txt?compId=" + std::to_string(compId),
         "", &status, &refusal);
    EXPECT_EQ(refusal, "ERRCODE(5350)");
    // This is the request refused above with 5316; it passes now that one.txt is gone.
    Call(tablet_, "DELETE", "/vcs/metadata/dir/" + ds + "/docs/2024?compId=" +
                                std::to_string(folder.at("compId").get<uint64_t>()));
    Call(tablet_, "GET", "/vcs/metadata/dir/" + ds + "/docs/2024?compId=" +
                             std::to_string(folder.at("compId").get<uint64_t>()) + "&index=1&max=10",
         "", &status, &refusal);
    // A folder that is gone has its own code, different from the 5350 of a missing file.
    EXPECT_EQ(refusal, "ERRCODE(5352)");
}

// A path that is not UTF-8 cannot be named in a listing (JSON texts carry only UTF-8):
// the service refuses it before anything is made, so the folders around it still list.
TEST_F(CloudStorageTest, PathsThatAreNotUtf8AreRefusedAndListingsStayReadable) {
    const std::string ds = std::to_string(dataset_);
    // %E9 is an accented e in Latin-1. In UTF-8 that byte opens a three-byte sequence, and the dot
    // after it cannot continue one. The base Upload is called because a failure is expected here.
    EXPECT_NE(CloudTest::Upload(phone_, cloud_->Ports().vcs, dataset_, "docs/caf%E9.txt", "latin-1"), 0);
    int status = 0;
    // The byte 0xFF does not occur anywhere in UTF-8, so a folder name holding it is refused as
    // well.
    Call(phone_, "POST", "/vcs/metadata/dir/" + ds + "/docs/bad%FF?parentCompId=0",
         R"({"lastChanged":1,"createDate":1,"updateDevice":1})", &status);
    EXPECT_EQ(status, 400);
    Upload(phone_, "docs/caf%C3%A9.txt", "utf-8");
    json page = Call(tablet_, "GET", "/vcs/metadata/dir/" + ds + "/docs?compId=0&index=1&max=10");
    // The same accented name in UTF-8 (C3 A9) is accepted. A count of one also shows that neither
    // refused name left an entry behind in docs.
    ASSERT_EQ(page.at("fileList").size(), 1u);
    EXPECT_EQ(page.at("fileList")[0].at("name"), "caf\xc3\xa9.txt");
}

TEST_F(CloudStorageTest, CommitTimesGivenAsNumbersComeBackInTheListings) {
    // The folder-sync engines post their microsecond times as JSON numbers; the listings
    // hand them back as decimal strings, unchanged.
    const std::string ds = std::to_string(dataset_);
    // The commit is posted directly for an empty file, so the times are exactly those in the body.
    // The microsecond values do not fit in 32 bits, and their last digits differ so that rounding
    // or a swap of the two fields would show.
    Call(phone_, "POST", "/vcs/filemetadata/" + ds + "/notes/a.txt",
         R"({"lastChanged":1797349962,"createDate":1797349961,"lastChangedNanoSecs":1797349962123456,)"
         R"("createDateNanoSecs":1797349961000001,"size":0,"updateDevice":1})");
    json page = Call(tablet_, "GET", "/vcs/metadata/dir/" + ds + "/notes?index=1&max=10");
    ASSERT_EQ(page.at("fileList").size(), 1u);
    // The comparison is with a string; a JSON number of the same value would not be equal to it.
    EXPECT_EQ(page.at("fileList")[0].at("lastChangedNanoSecs"), "1797349962123456");
    EXPECT_EQ(page.at("fileList")[0].at("createDateNanoSecs"), "1797349961000001");
}

TEST_F(CloudStorageTest, PhotoStreamUploadsArePublishedWithALowResolutionCopy) {
    // Publishing is an option given when the cloud is constructed, so the running one has to be
    // replaced. It is stopped first because the assignment below builds the new object before it
    // destroys the old one, and both use the same directory.
    StopCloud();
    zqe_cloud::CloudOptions options{dir_.sub("cloud")};
    options.publishPhotoStream = true;
    cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(options);
    // Neither device signs in again after this. The user and the sessions from SetUp must
    // therefore carry over the restart.
    StartCloud();
    vsd::AddDataSetInput in;
    *in.mutable_session() = Session(phone_);
    in.set_userid(phone_.userId);
    in.set_datasetname("Photrail");
    in.set_datasettypeid(vsd::MEDIA);
    vsd::AddDataSetOutput out;
    ASSERT_EQ(VPLVsDirectory_AddDataSet(vsds_, kTimeout, in, &out), 0);
    // From here on Upload and Download work on this dataset and no longer on the one made in
    // SetUp.
    dataset_ = out.datasetid();
    const std::string jpeg = zqe_pc::MakeJpeg(640, 480, 3, "2026:05:01 10:00:00");
    ASSERT_FALSE(jpeg.empty());
    // The eight signature bytes are those of a PNG, but what follows is plain text, so the file
    // looks like a picture and cannot be decoded.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
    const std::string device = std::to_string(phone_.deviceId);
    // The first folder of an upload path decides whether it is published: here it is the id of the
    // phone, while the last upload uses a folder that is no device's id.
    Upload(phone_, device + "/IMG_1.jpg", jpeg);
    Upload(phone_, device + "/20130102_030405.png", png);
    Upload(phone_, device + "/notes.txt", "not a picture");
    Upload(phone_, "other/IMG_2.jpg", jpeg);  // not a device's upload folder

    std::map<std::string, uint64_t> compIds;
    const json changes =
        Call(tablet_, "GET", "/vcs/datasetchanges/" + std::to_string(dataset_) + "?changeSince=0&max=500");
    // Folders appear in the change list too; only files are kept, by full path, with the component
    // id that the downloads below need.
    for (const json& e : changes.at("changeList"))
        if (e.at("type") == "file") compIds[e.at("name").get<std::string>()] = e.at("compId").get<uint64_t>();
    // Published in a folder of the taking device, as the stream's folders are kept.
    const std::string photos = "photos/" + device + "/", lowres = "lowres/" + device + "/";
    // These must be fatal: the later compIds[...] would quietly insert an id of 0 for a missing
    // name.
    ASSERT_EQ(compIds.count(photos + "IMG_1.jpg"), 1u);
    ASSERT_EQ(compIds.count(lowres + "IMG_1.jpg"), 1u);
    ASSERT_EQ(compIds.count(lowres + "20130102_030405.png"), 1u);
    EXPECT_EQ(compIds.count(photos + "notes.txt"), 1u);
    EXPECT_EQ(compIds.count(lowres + "notes.txt"), 0u);  // not a picture: no copy
    // The picture must not also appear without its device folder, and the upload from the other
    // folder must not be published under either form of its name.
    EXPECT_EQ(compIds.count("photos/IMG_1.jpg"), 0u);
    EXPECT_EQ(compIds.count("photos/other/IMG_2.jpg"), 0u);
    EXPECT_EQ(compIds.count("photos/IMG_2.jpg"), 0u);
    // The published photo is the original byte for byte; only the copy under lowres is scaled
    // down.
    EXPECT_EQ(Download(tablet_, photos + "IMG_1.jpg", compIds[photos + "IMG_1.jpg"], 1), jpeg);
    const std::string low = Download(tablet_, lowres + "IMG_1.jpg", compIds[lowres + "IMG_1.jpg"], 1);
    EXPECT_LT(low.size(), jpeg.size());
    // The copy keeps the original's Exif: an APP1 segment right after the start of the
    // image, holding "Exif\0\0" and the capture date.
    ASSERT_GT(low.size(), 10u);
    EXPECT_EQ(low.substr(0, 4), std::string("\xff\xd8\xff\xe1", 4));
    // The marker takes bytes 0 to 3 and the segment length bytes 4 and 5, so the Exif label starts
    // at 6. The explicit length of 6 is needed because the literal ends in two zero bytes that a
    // plain conversion would drop.
    EXPECT_EQ(low.substr(6, 6), std::string("Exif\0\0", 6));
    EXPECT_NE(low.find("2026:05:01 10:00:00"), std::string::npos);
    // A picture the scaler cannot read is its own low-resolution copy.
    EXPECT_EQ(Download(tablet_, lowres + "20130102_030405.png", compIds[lowres + "20130102_030405.png"], 1), png);
}

TEST_F(CloudStorageTest, ChangeListPagesByVersion) {
    const std::string ds = std::to_string(dataset_);
    for (int i = 0; i < 5; ++i) Upload(phone_, "f" + std::to_string(i), "x");
    std::vector<std::string> names;
    uint64_t since = 0;
    // The bound ends the test if the service keeps returning versions that never reach the current
    // one. Five files at two changes a page need far fewer than ten rounds.
    for (int page = 0; page < 10; ++page) {
        json c = Call(tablet_, "GET", "/vcs/datasetchanges/" + ds + "?changeSince=" + std::to_string(since) + "&max=2");
        for (const json& e : c.at("changeList")) names.push_back(e.at("name"));
        // If a reply has no nextVersion, the current version stands in for it and the loop ends.
        // Otherwise the next request goes on from the version given.
        const uint64_t next = c.value("nextVersion", c.at("currentVersion").get<uint64_t>());
        if (next >= c.at("currentVersion").get<uint64_t>()) break;
        since = next;
    }
    // Comparing the whole list catches a file skipped or repeated where two pages meet, as well as
    // a wrong order.
    EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
}

TEST_F(CloudStorageTest, StorageRefusesOtherSessionsAndObjectsWithoutTheirToken) {
    ASSERT_TRUE(cloud_->CreateUser("lee", "pw2"));
    Device lee = SignIn("lee", "pw2");
    int status = 0;
    // The session of lee is valid but the dataset is kim's: the answer is 404, while a wrong
    // ticket below gets 401.
    Call(lee, "POST", "/vcs/getdatasetinfo/" + std::to_string(dataset_), "", &status);
    EXPECT_EQ(status, 404);
    Device forged = phone_;
    // Only the storage ticket of the copy is changed; the rest still belongs to the signed-in
    // phone.
    forged.vsTicket = std::string(20, 'x');
    Call(forged, "POST", "/vcs/getdatasetinfo/" + std::to_string(dataset_), "", &status);
    EXPECT_EQ(status, 401);

    json commit = Upload(phone_, "secret.txt", "secret");
    json access = Call(phone_, "GET", "/vcs/accessinfo/" + std::to_string(dataset_) + "/secret.txt?compId=" +
                                          std::to_string(commit.at("compId").get<uint64_t>()) + "&revision=1&method=GET");
    std::string body;
    // The address is fetched without the headers that came with it, so knowing the address alone
    // must not be enough to read the object.
    ASSERT_EQ(HttpGet(access.at("accessUrl").get<std::string>(), &body, &status), 0);
    EXPECT_EQ(status, 403);
}

TEST_F(CloudStorageTest, FolderPagesCountFromOne) {
    const std::string ds = std::to_string(dataset_);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) Upload(phone_, std::string("pages/") + name, name);
    const uint64_t compId = Call(tablet_, "POST", "/vcs/metadata/getcompid/" + ds + "/pages").at("compId");
    // The index is the position of the first entry and not the number of a page. With three files
    // and two to a page, index 1 gives a.txt and b.txt and index 3 gives c.txt; counting from zero
    // would lose a.txt.
    auto page = [&](int index) {
        return Call(tablet_, "GET", "/vcs/metadata/dir/" + ds + "/pages?compId=" + std::to_string(compId) +
                                        "&index=" + std::to_string(index) + "&max=2");
    };
    json one = page(1), two = page(3);
    std::vector<std::string> names;
    for (const json* p : {&one, &two}) {
        // The count is that of the whole folder, so both pages say 3 although they hold two
        // entries and one.
        EXPECT_EQ(p->at("numOfFiles"), 3) << p->dump();
        for (const json& e : p->at("fileList")) names.push_back(e.at("name"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    json root = Call(tablet_, "GET", "/vcs/metadata/dir/" + ds + "/?compId=0&index=1&max=10");
    ASSERT_EQ(root.at("fileList").size(), 1u);
    // The version shown for a folder in its parent's listing is the one the folder reports about
    // itself.
    EXPECT_EQ(root.at("fileList")[0].at("version"), one.at("currentDirVersion"));

    // A change deep below raises the version of every folder above it.
    Upload(phone_, "pages/sub/d%C3%A9j%C3%A0/x.txt", "x");
    json after = page(1);
    // The new file lies two folders further down, yet the version of pages must grow. The earlier
    // reply in one is kept as the value to compare with.
    EXPECT_GT(after.at("currentDirVersion").get<int64_t>(), one.at("currentDirVersion").get<int64_t>());
    // Folder names of several bytes per character list their children (paths compare by byte).
    json accents = Call(tablet_, "GET", "/vcs/metadata/dir/" + ds + "/pages/sub/d%C3%A9j%C3%A0?compId=0&index=1&max=10");
    // The folder name has four characters but six bytes. Cutting the child's name off after a
    // count of characters would give the wrong name here.
    ASSERT_EQ(accents.at("fileList").size(), 1u);
    EXPECT_EQ(accents.at("fileList")[0].at("name"), "x.txt");
}

// Documents: calls naming the "clouddoc" service reach the user's "Cloud Doc" dataset
// only; a move keeps the document's component id, revisions and bytes, leaves nothing at
// the old path and shows the new name in the change list.
TEST_F(CloudStorageTest, DocumentsAreReadMovedAndDeletedUnderTheirServiceName) {
    vsd::AddDataSetInput in;
    *in.mutable_session() = Session(phone_);
    in.set_userid(phone_.userId);
    in.set_datasetname("Cloud Doc");
    in.set_datasettypeid(vsd::USER);
    vsd::AddDataSetOutput out;
    ASSERT_EQ(VPLVsDirectory_AddDataSet(vsds_, kTimeout, in, &out), 0);
    // The id is kept apart from dataset_, which still names the Photos dataset and serves below as
    // the wrong dataset for a document call.
    const std::string docs = std::to_string(out.datasetid());
    json commit;
    ASSERT_EQ(CloudTest::Upload(phone_, cloud_->Ports().vcs, out.datasetid(), "dev/report.txt", "the report", &commit), 0);
    const uint64_t compId = commit.at("compId").get<uint64_t>();
    const std::string id = std::to_string(compId);

    json meta = Call(tablet_, "GET", "/vcs/filemetadata/" + docs + "/dev/report.txt?compId=" + id +
                                         "&prefixServiceName=clouddoc");
    // The text "the report" is ten bytes long.
    EXPECT_EQ(meta.at("revisionList")[0].at("size"), 10);
    int status = 0;
    Call(tablet_, "GET", "/vcs/filemetadata/" + docs + "/dev/report.txt?compId=" + id + "&prefixServiceName=vcsdocs",
         "", &status);
    EXPECT_EQ(status, 400);
    Call(tablet_, "GET",
         "/vcs/filemetadata/" + std::to_string(dataset_) + "/dev/report.txt?compId=" + id +
             "&prefixServiceName=clouddoc",
         "", &status);
    EXPECT_EQ(status, 400);  // not the documents dataset
    // A metadata read names its component: the path alone is refused, in both forms.
    for (const std::string& target : {"/vcs/filemetadata/" + docs + "/dev/report.txt?prefixServiceName=clouddoc",
                                      "/vcs/metadata/filemetadata/" + docs + "/dev/report.txt"}) {
        Call(tablet_, "GET", target, "", &status);
        EXPECT_EQ(status, 400) << target;
    }

    // Taken before the move, so that the change query below does not return the upload under the
    // old name.
    const int64_t before = Call(tablet_, "POST", "/vcs/getdatasetinfo/" + docs).at("currentVersion");
    const std::string body = json{{"updateDevice", tablet_.deviceId}}.dump();
    Call(tablet_, "POST", "/vcs/filemetadata/" + docs + "/dev/new%20name.txt?moveFrom=dev/report.txt&compId=" + id +
                              "&revision=2&prefixServiceName=clouddoc", body, &status);
    EXPECT_EQ(status, 404);  // revision 1 is the latest: the daemon's own calls read statuses
    // The refused attempt must have left the document in place, since this move from the old path
    // has to succeed. The new name is percent-encoded in the address and decoded in the reply.
    json moved = Call(tablet_, "POST", "/vcs/filemetadata/" + docs + "/dev/new%20name.txt?moveFrom=dev/report.txt&compId=" +
                                           id + "&revision=1&prefixServiceName=clouddoc", body);
    EXPECT_EQ(moved.at("compId").get<uint64_t>(), compId);
    EXPECT_EQ(moved.at("name"), "new name.txt");
    // A move adds no revision, so revision 1 stays the latest and is the one read and deleted
    // below.
    ASSERT_EQ(moved.at("revisionList").size(), 1u);
    // The component id is still valid, but together with the old path it no longer finds anything.
    Call(tablet_, "GET", "/vcs/filemetadata/" + docs + "/dev/report.txt?compId=" + id + "&prefixServiceName=clouddoc",
         "", &status);
    EXPECT_EQ(status, 404);
    json access = Call(tablet_, "GET", "/vcs/accessinfo/" + docs + "/dev/new%20name.txt?compId=" + id +
                                           "&revision=1&method=GET");
    // The two steps of Download are written out here because that method reads from dataset_, and
    // this document is in another dataset.
    VPLHttp2 http;
    http.SetUri(access.at("accessUrl").get<std::string>());
    for (auto& [name, value] : access.at("header").items()) http.AddRequestHeader(name, value.get<std::string>());
    std::string bytes;
    ASSERT_EQ(http.Get(bytes), 0);
    EXPECT_EQ(bytes, "the report");

    json changes = Call(phone_, "GET", "/vcs/datasetchanges/" + docs + "?changeSince=" + std::to_string(before));
    bool listed = false;
    // Name and id must match in the same entry: the new path has to belong to the old component
    // and not to a copy.
    for (const json& e : changes.at("changeList"))
        if (e.at("name") == "dev/new name.txt" && e.at("compId").get<uint64_t>() == compId) listed = true;
    EXPECT_TRUE(listed) << changes.dump();

    // The deletion must answer 200, as no status is passed, and it names the latest revision,
    // which is still 1.
    Call(tablet_, "DELETE", "/vcs/file/" + docs + "/dev/new%20name.txt?compId=" + id + "&revision=1");
    Call(tablet_, "GET", "/vcs/filemetadata/" + docs + "/dev/new%20name.txt?compId=" + id + "&prefixServiceName=clouddoc",
         "", &status);
    EXPECT_EQ(status, 404);
    // The same refusal in the session form is the service's code.
    std::string refusal;
    Call(tablet_, "GET", "/vcs/metadata/filemetadata/" + docs + "/dev/new%20name.txt?compId=" + id, "", &status,
         &refusal);
    EXPECT_EQ(refusal, "ERRCODE(5350)");
}

}  // namespace
}  // namespace zqe_cloud_test
