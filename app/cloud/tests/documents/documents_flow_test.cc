// The manager's document operations against the daemon in process and the loopback
// cloud: a document that another device of the user put into "Cloud Doc" through the
// storage REST is read with its revisions, moved and deleted through the daemon's
// "/clouddoc/" handler, and the cloud's own state shows each step. The names carry the
// characters an address would otherwise take for its own ("?", "#", "%", "&").
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "manager_flow_fixture.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXDDatabaseManager.h"
#include "cloud/QXDocument.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "cloud_fixture.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "net/NSURLConnection.h"
#include "test_support.h"
#include "vplex_http2.h"
#include "vplex_ias.h"
#include "vplex_vs_directory.h"

namespace {

using json = nlohmann::ordered_json;
using zqe_cloud_test::kTimeout;
constexpr const char* kDocumentsFlowUser = "kim";
constexpr const char* kDocumentsFlowPassword = "secret-pw";

// Another device of the user, signed in at the cloud through the identity and directory
// services as a device does, putting documents through the storage REST.
class OtherDevice {
public:
    // Makes no connection: the proxies come into being in SignIn, so the fixture can build this
    // object well before the device joins the account.
    OtherDevice(std::string host, const zqe_cloud::CloudAddresses& a) : host_(std::move(host)), addr_(a) {}
    ~OtherDevice() {
        // SignIn can stop after creating one proxy or none, so each pointer is tested before it is
        // destroyed.
        if (ias_) VPLIas_DestroyProxy(ias_);
        if (vsds_) VPLVsDirectory_DestroyProxy(vsds_);
    }
    OtherDevice(const OtherDevice&) = delete;
    OtherDevice& operator=(const OtherDevice&) = delete;

    // Register, renew, login and link as `name`; false on any error.
    bool SignIn(const std::string& user, const std::string& password, const std::string& name) {
        if (VPLIas_CreateProxy(host_.c_str(), static_cast<uint16_t>(addr_.ias), &ias_) != 0) return false;
        if (VPLVsDirectory_CreateProxy(host_.c_str(), static_cast<uint16_t>(addr_.vsds), &vsds_) != 0) return false;
        // Captures by reference and reads d_.deviceId at the time of each call. The register
        // request therefore goes out without a device id, while the renew and login requests carry
        // the one that registration returned.
        auto header = [&](vplex::ias::AbstractRequestType* h) {
            h->set_version("2.0");
            h->set_messageid("other-1");
            if (d_.deviceId) h->set_deviceid(d_.deviceId);
        };
        vplex::ias::RegisterVirtualDeviceRequestType reg;
        header(reg.mutable__inherited());
        reg.set_username(user);
        reg.set_password(password);
        reg.set_hardwareinfo("hw");
        reg.set_devicename(name);
        vplex::ias::RegisterVirtualDeviceResponseType regOut;
        if (VPLIas_RegisterVirtualDevice(ias_, kTimeout, reg, &regOut) != 0) return false;
        // Has to be stored before the renew header is built, since the lambda takes the id from
        // here.
        d_.deviceId = regOut._inherited().deviceid();
        vplex::ias::RenewVirtualDeviceCredentialsRequestType renew;
        header(renew.mutable__inherited());
        // The renewal token comes from the registration reply, which ties the renewal to the
        // device just registered.
        renew.set_renewaltoken(regOut.renewaltoken());
        vplex::ias::RenewVirtualDeviceCredentialsResponseType renewOut;
        if (VPLIas_RenewVirtualDeviceCredentials(ias_, kTimeout, renew, &renewOut) != 0) return false;
        vplex::ias::LoginRequestType login;
        header(login.mutable__inherited());
        login.set_username(user);
        login.set_namespace_("norvel");
        login.set_password(password);
        vplex::ias::LoginResponseType out;
        if (VPLIas_Login(ias_, kTimeout, login, &out) != 0) return false;
        d_.userId = out.userid();
        d_.sessionHandle = out.sessionhandle();
        // The ticket is computed from the session secret and the service name, so it needs the
        // login reply. Both the link below and the storage REST headers present it together with
        // the session handle.
        d_.vsTicket = zqe_cloud_test::Ticket(out.sessionsecret(), "Virtual Storage");

        vplex::vsDirectory::LinkDeviceInput in;
        in.mutable_session()->set_sessionhandle(d_.sessionHandle);
        in.mutable_session()->set_serviceticket(d_.vsTicket);
        in.set_userid(d_.userId);
        in.set_deviceid(d_.deviceId);
        in.set_deviceclass("Tablet");
        // The name given here is the one the first test expects back as deviceName in the revision
        // records.
        in.set_devicename(name);
        in.set_isnorvel(false);
        in.set_hascamera(false);
        in.set_osversion("Android 14");
        in.set_protocolversion("4");
        vplex::vsDirectory::LinkDeviceOutput linked;
        return VPLVsDirectory_LinkDevice(vsds_, kTimeout, in, &linked) == 0;
    }

    // Puts `bytes` as a new revision of `path` in `dataset`: the commit's file metadata,
    // null on failure.
    json Upload(uint64_t dataset, const std::string& path, const std::string& bytes, const std::string& scratch) {
        const std::string server = "https://www-c1." + addr_.domain + ":" + std::to_string(addr_.vcs);
        std::string body;
        int status = 0;
        // The return value and the HTTP status are checked separately, because a request that
        // completes can still carry a refusal in its status.
        if (zqe_cloud_test::HttpGet(server + "/vcs/accessinfo/" + std::to_string(dataset) + "/?method=PUT", &body,
                                    &status, Headers()) != 0 ||
            status != 200)
            return nullptr;
        // Parsing with exceptions off yields a discarded value for malformed text; that is not an
        // object, so the next check turns it into null.
        const json access = json::parse(body, nullptr, false);
        if (!access.is_object() || !access.contains("accessUrl")) return nullptr;
        // Put takes the path of a file, so the bytes go through the scratch file first. Callers
        // may reuse one scratch path for successive uploads.
        if (!zqe_test::WriteFile(scratch, bytes)) return nullptr;
        {
            VPLHttp2 http;
            http.SetUri(access.at("accessUrl").get<std::string>());
            http.SetTimeout(kTimeout);
            // The access reply dictates which headers the PUT must carry; they are passed on
            // unchanged, and each value has to be a JSON string.
            for (auto& [k, v] : access.at("header").items()) http.AddRequestHeader(k, v.get<std::string>());
            std::string response;
            if (http.Put(scratch, nullptr, nullptr, response) != 0 || http.GetStatusCode() != 200) return nullptr;
        }
        // Repeats the accessUrl of the PUT, which links the metadata to the stored bytes. The
        // dates are constants, so two commits from this device can differ only in size and
        // accessUrl.
        const json commit{{"size", bytes.size()},
                          {"updateDevice", d_.deviceId},
                          {"accessUrl", access.at("accessUrl")},
                          {"createDate", 1700000000000ull},
                          {"lastChanged", 1700000000000ull}};
        // The path travels as the storage REST's path: each byte outside the unreserved
        // set escaped, "/" kept.
        std::string escaped;
        // The unsigned type matters: a byte above 0x7F held in a signed char would be an invalid
        // argument to isalnum and would print as more than two hex digits. For example, "plan
        // #1?100%.doc" becomes "plan%20%231%3F100%25.doc".
        for (unsigned char c : path) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
                escaped += static_cast<char>(c);
            } else {
                // Room for the percent sign, two hex digits and the terminating null.
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                escaped += hex;
            }
        }
        // A "?" inside the name is already escaped, so the one added here is the first the server
        // sees and starts the query.
        if (zqe_cloud_test::HttpPost(server + "/vcs/filemetadata/" + std::to_string(dataset) + "/" + escaped +
                                         "?prefixServiceName=clouddoc",
                                     commit.dump(), &body, &status, Headers()) != 0 ||
            status != 200)
            return nullptr;
        return json::parse(body, nullptr, false);
    }

    uint64_t DeviceId() const { return d_.deviceId; }

private:
    std::vector<std::pair<std::string, std::string>> Headers() const {
        // Usable after SignIn has filled d_. The session handle is written as a signed number, so
        // a handle with its top bit set appears negative: 2^64-1 is sent as "-1".
        return {{"X-qx-userId", std::to_string(d_.userId)},
                {"X-qx-sessionHandle", std::to_string(static_cast<int64_t>(d_.sessionHandle))},
                {"X-qx-serviceTicket", zqe_cloud_test::Base64(d_.vsTicket)},
                {"X-qx-deviceId", std::to_string(d_.deviceId)}};
    }

    std::string host_;  // the proxies hold it by reference
    zqe_cloud::CloudAddresses addr_;
    VPLSoapProxy* ias_ = nullptr;
    VPLSoapProxy* vsds_ = nullptr;
    // Filled step by step by SignIn: device id at registration, then user id, session handle and
    // ticket at login.
    zqe_cloud_test::Device d_;
};

class DocumentsFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    UIUserInterfaceIdiom Idiom() const override { return UIUserInterfaceIdiomPhone; }
    void SetUp() override {
        ManagerFlowTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the steps below would run on a half-built fixture.
        if (HasFatalFailure()) return;

        // The account must exist before either device signs in, and its dataset id is looked up in
        // the cloud's own description of the user.
        ASSERT_TRUE(app().CreateAccount(kDocumentsFlowUser, kDocumentsFlowPassword));
        const json user = *app().Cloud()->DescribeUser(kDocumentsFlowUser);
        for (const json& d : user.at("datasets"))
            if (d.at("name") == "Cloud Doc") dataset_ = d.at("id").get<uint64_t>();
        ASSERT_NE(dataset_, 0u);
        other_ = std::make_unique<OtherDevice>(app().CentralHost(), app().Addresses());

        manager_ = NewManager();
        ASSERT_EQ(manager_->startService(QXServiceTypeDocs), 0);
        ASSERT_EQ(manager_->signinWithName_andPassword_withAgreement(kDocumentsFlowUser, kDocumentsFlowPassword, true),
                  0);
        // Comes before localHttpPort is read; the port is then required to be set, because the
        // first test builds its expected addresses from it.
        ASSERT_EQ(manager_->updateHttpInfo(), 0);
        ASSERT_TRUE(manager_->localHttpPort());
        ASSERT_TRUE(other_->SignIn(kDocumentsFlowUser, kDocumentsFlowPassword, "Lee's tablet"));
        // Runs after the tablet has been linked, so that the refreshed device list can include it.
        ASSERT_EQ(manager_->updateDevicesWithCache(false), 0);
    }
    void TearDown() override {
        // Destroys the other device's proxies while the base fixture still stands; left to the
        // member's destructor, this would happen after the base TearDown.
        other_.reset();
        ManagerFlowTest::TearDown();
    }
    // The cloud's paths of the dataset, with their latest revisions.
    std::map<std::string, int64_t> CloudPaths() {
        std::map<std::string, int64_t> out;
        const json user = *app().Cloud()->DescribeUser(kDocumentsFlowUser);
        for (const json& o : user.at("objects"))
            if (o.at("dataset").get<uint64_t>() == dataset_) {
                // A path seen for the first time starts at 0 and then keeps the maximum, so
                // objects of one path with revisions 1 and 2 give 2 whatever their order.
                int64_t& r = out[o.at("path").get<std::string>()];
                r = std::max(r, o.at("revision").get<int64_t>());
            }
        return out;
    }
    // Builds the manager's view of a document from a commit's metadata. The name is passed
    // separately, so a test can pair a real compId with an old, new or unknown name.
    static std::shared_ptr<QXDocument> Doc(const std::string& name, const json& meta, int revision) {
        auto d = std::make_shared<QXDocument>();
        d->entryName = name;
        d->compId = static_cast<unsigned long long>(meta.at("compId").get<uint64_t>());
        d->revision = revision;
        return d;
    }

    zqe_test::TempDir scratch_{"documents_upload"};
    std::unique_ptr<OtherDevice> other_;
    // Stays 0 until SetUp finds the dataset, which is why SetUp asserts that it is not 0.
    uint64_t dataset_ = 0;
};

TEST_F(DocumentsFlowTest, RevisionsOfAnotherDevicesDocumentComeThroughTheDaemon) {
    const std::string name = "plan #1?100%.doc";
    const std::string first = "first revision bytes", second = "the second revision, longer than the first";
    // Two uploads to the same path give revisions 1 and 2 of one document. The metadata of the
    // second supplies the compId used for both below.
    ASSERT_FALSE(other_->Upload(dataset_, name, first, scratch_.sub("a")).is_null());
    const json meta = other_->Upload(dataset_, name, second, scratch_.sub("b"));
    ASSERT_FALSE(meta.is_null());

    std::vector<QXDocumentPtr> list;
    ASSERT_EQ(manager_->readConflictDocs_forDoc(list, *Doc(name, meta, 0)), 0);
    // A fatal check, since the loop picks its expected values by index: entry 0 is revision 1 and
    // entry 1 is revision 2.
    ASSERT_EQ(list.size(), 2u);
    for (size_t i = 0; i < list.size(); ++i) {
        const QXDocument& r = *list[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.entryName, name);
        EXPECT_EQ(r.revision.intValue(), static_cast<int>(i + 1));
        // The object id holds the name unescaped, so the first entry is "R1_plan #1?100%.doc".
        EXPECT_EQ(r.objectId, "R" + std::to_string(i + 1) + "_" + name);
        // The two texts differ in length, 20 and 42 bytes, so a record carrying the other
        // revision's size would fail here.
        EXPECT_EQ(r.size.intValue(), static_cast<int>((i == 0 ? first : second).size()));
        EXPECT_EQ(r.deviceId, other_->DeviceId());
        EXPECT_EQ(r.deviceName, "Lee's tablet");
        EXPECT_EQ(r.fileName, name);
        EXPECT_TRUE(r.isConflict);
        EXPECT_EQ(r.numOfRevisions.intValue(), 2);
        ASSERT_TRUE(r.fileRemoteUrl);
        // The name is escaped as a single path segment, so its "#", "?" and "%" stay out of the
        // address syntax. Both revisions share the compId and differ in the revision parameter.
        EXPECT_EQ(r.fileRemoteUrl->absoluteString(),
                  "http://127.0.0.1:" + std::to_string(*manager_->localHttpPort()) + "/clouddoc/file/" +
                      NSString::stringByAddingPercentEncodingForPathSegment(name) + "?compId=" + std::to_string(meta.at("compId").get<uint64_t>()) +
                      "&revision=" + std::to_string(i + 1));
    }

    // A document the cloud does not hold: the daemon's error status, no records.
    std::vector<QXDocumentPtr> none;
    // Uses the compId of the uploaded document with a name that was never uploaded. The failure
    // arrives as -1, unlike the move and delete calls below, which hand back the HTTP status.
    EXPECT_EQ(manager_->readConflictDocs_forDoc(none, *Doc("missing.doc", meta, 0)), -1);
    EXPECT_TRUE(none.empty());
}

TEST_F(DocumentsFlowTest, MoveAndDeleteReachTheCloud) {
    struct Row {
        std::string name, moved;
    };
    // The second row puts reserved characters in both the old and the new name, while the "/" of
    // the target has to survive as a folder separator.
    const std::vector<Row> rows = {
        {"plain.doc", "Work/moved.doc"},
        {"a&b #1.doc", "Work/a&b ?2%.doc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const json meta = other_->Upload(dataset_, row.name, "document bytes", scratch_.sub("a"));
        ASSERT_FALSE(meta.is_null());
        // Establishes that the old path is present, so its absence after the move can be put down
        // to the move.
        ASSERT_EQ(CloudPaths().count(row.name), 1u);

        EXPECT_EQ(manager_->moveDocument_toNewDocName(*Doc(row.name, meta, 1), row.moved), 0);
        std::map<std::string, int64_t> paths = CloudPaths();
        EXPECT_EQ(paths.count(row.name), 0u) << "the old name is gone";
        ASSERT_EQ(paths.count(row.moved), 1u) << "under the new name, in its folder";
        // The move carries the document over at its revision instead of adding one, so it is still
        // 1.
        EXPECT_EQ(paths[row.moved], 1);

        // A move from a name the cloud no longer has: the daemon's status of the refusal.
        EXPECT_EQ(manager_->moveDocument_toNewDocName(*Doc(row.name, meta, 1), "elsewhere.doc"), 404);

        // The compId from the upload, made under the old name, still goes with the document after
        // its move.
        EXPECT_EQ(manager_->deleteDocument(*Doc(row.moved, meta, 1)), 0);
        EXPECT_EQ(CloudPaths().count(row.moved), 0u);
        EXPECT_EQ(manager_->deleteDocument(*Doc(row.moved, meta, 1)), 404) << "deleting it again";
    }
}

// The document store killed with SIGKILL while it adds records (a forked child, after a
// random number of acknowledged commits): a store opened afterwards on the same file has
// every acknowledged record once and whole, at most the one in flight besides, and takes
// new records.
TEST(DocumentStoreKillTest, KilledWhileAddingLosesAndCorruptsNothing) {
    zqe_test::TempDir tmp{"documents_kill"};
    // Redirects the store's directories into the temporary directory before the fork, so child and
    // parent open the same file. All rounds share it, and each round reopens a store that earlier
    // rounds have killed.
    NSSandbox_SetHomeDirectory(tmp.sub("home"));
    NSSandbox_SetTemporaryDirectory(tmp.sub("tmp"));
    std::mt19937 rng(std::random_device{}());
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const int killAfter = std::uniform_int_distribution<int>(1, 40)(rng);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // Opened after the fork, so the parent holds no handle to the store while the child
            // writes.
            auto store = QXDDatabaseManager::create();
            // Bounded: the parent kills the child long before the end.
            for (int i = 0; i < 100000; ++i) {
                QXDocument d;
                d.entryName = "r" + std::to_string(round) + "-" + std::to_string(i);
                // The fill letter follows from the index, for example 'b' for 27, so content that
                // is damaged or belongs to another record can be recognised from the record's own
                // name.
                d.fileName = std::string(200, static_cast<char>('a' + i % 26));
                d.size = i;
                d.revision = i;
                d.fileRemoteUrl = NSURL::URLWithString("http://127.0.0.1:1/clouddoc/file/x?compId=" + std::to_string(i));
                // A test assertion in the child would not reach the parent. Aborting closes the
                // pipe and leaves a signal other than SIGKILL, both of which the parent checks.
                if (!store->addDocument(d)) std::abort();
                // Sent after addDocument has returned, so a number in the pipe means a finished
                // add. A write this small to a pipe is atomic, so the kill cannot leave half a
                // number.
                if (::write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) std::abort();
            }
            ::raise(SIGKILL);
        }
        ::close(fds[1]);
        // The child sends 0, 1, 2 and so on, so a count of n stands for records 0 to n-1. Counting
        // resumes after the child's death to include numbers still in the pipe; that loop ends
        // because the parent closed its own write end.
        int acked = 0, value = 0;
        // Each read waits for the child's next commit (or its end: a failed child closes the pipe).
        while (acked < killAfter && ::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) ++acked;
        ASSERT_EQ(acked, killAfter) << "the child stopped early";
        ::kill(pid, SIGKILL);
        int status = 0;
        // The child must be gone before the store is opened again, or it could still be adding
        // records during the checks.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) ++acked;
        ::close(fds[0]);

        auto store = QXDDatabaseManager::create();
        const std::string prefix = "r" + std::to_string(round) + "-";
        std::set<int> seen;
        for (const auto& d : store->getQXDocuments()) {
            const std::string name = d->entryName.value_or("");
            // Skips the records of earlier rounds, including their "after" entries. This round's
            // own "after" is added below the loop, so the rest of the name is a number here:
            // "r2-17" gives 17.
            if (name.rfind(prefix, 0) != 0) continue;
            const int i = std::stoi(name.substr(prefix.size()));
            EXPECT_TRUE(seen.insert(i).second) << "stored twice: " << name;
            EXPECT_EQ(d->size.intValue(), i);
            EXPECT_EQ(d->revision.intValue(), i);
            EXPECT_EQ(d->fileName, std::string(200, static_cast<char>('a' + i % 26)));
            ASSERT_TRUE(d->fileRemoteUrl);
        }
        for (int i = 0; i < acked; ++i) EXPECT_TRUE(seen.count(i)) << "acknowledged and lost: " << i;
        // The child may die between a finished add and its acknowledgement, which allows one extra
        // record. With 12 acknowledged, 0 to 11 must be present and 12 may be.
        EXPECT_LE(seen.size(), static_cast<size_t>(acked) + 1);
        if (!seen.empty()) {
            // Pins down which record the extra one can be: the next in sequence, with index equal
            // to the acknowledged count.
            EXPECT_LE(*seen.rbegin(), acked);
        }
        // Shows that the reopened store still accepts writes; the next round then starts from a
        // file that holds this record too.
        QXDocument after;
        after.entryName = prefix + "after";
        EXPECT_TRUE(store->addDocument(after));
    }
    NSSandbox_SetHomeDirectory("");
    NSSandbox_SetTemporaryDirectory("");
}

}  // namespace
