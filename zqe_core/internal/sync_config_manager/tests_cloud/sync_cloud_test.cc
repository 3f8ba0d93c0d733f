// The folder sync engines against the loopback cloud: the real storage client over TLS
// on 127.0.0.1, two devices of one user. What the engines sent is checked in the cloud's
// own record of objects (path, revision, SHA-1 of the stored bytes); what they brought
// down is compared byte for byte with what the other device committed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "cloud_fixture.h"
#include "file_utils.h"
#include "sanitizer_build.h"
#include "sync_config_db.h"
#include "sync_config_manager.h"
#include "sync_config_vcs.h"
#include "sync_test_util.h"

using sync_test::localFiles;
using sync_test::waitFor;
using sync_test::writeFile;

#if defined(ZQE_ASAN_BUILD)
#define SYNC_TEST_ASAN 1
#endif

#ifdef SYNC_TEST_ASAN
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace zqe_cloud_test {
namespace {

namespace vsd = vplex::vsDirectory;
const time_t kT0 = 1700000000;

class SyncCloudTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        SyncConfig_SetVcsOps(nullptr);
        SyncConfigTiming t;
        t.attemptWait = 2000;
        t.errorRetryWait = 300000;
        SyncConfig_SetTiming(t);
        ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
        phone_ = SignIn("kim", "pw");
        Link(phone_, "phone");
        tablet_ = SignIn("kim", "pw");
        Link(tablet_, "tablet");
        vsd::AddDataSetInput in;
        *in.mutable_session() = Session(phone_);
        in.set_userid(phone_.userId);
        in.set_datasetname("Photos");
        in.set_datasettypeid(vsd::MEDIA);
        vsd::AddDataSetOutput out;
        ASSERT_EQ(VPLVsDirectory_AddDataSet(vsds_, kTimeout, in, &out), 0);
        dataset_ = out.datasetid();
        int err = 0;
        mgr_ = CreateSyncConfigManager(err);
        ASSERT_EQ(0, err);
    }
    void TearDown() override {
        for (SyncConfigHandle h : handles_) mgr_->SyncConfig_Remove(h);
        if (mgr_) DestroySyncConfigManager(mgr_);
        SyncConfig_SetTiming(SyncConfigTiming());
        CloudTest::TearDown();
    }
    DatasetAccessInfo accessOf(const Device& d) const {
        DatasetAccessInfo a;
        a.deviceId = d.deviceId;
        a.sessionHandle = d.sessionHandle;
        a.serviceTicket = d.vsTicket;
        a.urlPrefix = "https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs);
        return a;
    }
    SyncConfigHandle add(SyncType type, const std::string& local, const std::string& server,
                         const Device* device = nullptr, const SyncPolicy& policy = SyncPolicy()) {
        SyncConfigHandle h = nullptr;
        EXPECT_EQ(0, mgr_->SyncConfig_Add(h, phone_.userId, VcsDataset(dataset_, VcsCategory::metadata()), type,
                                          policy, local, server, accessOf(device ? *device : phone_), nullptr,
                                          false, nullptr, nullptr));
        handles_.push_back(h);
        EXPECT_EQ(0, mgr_->SyncConfig_Enable(h));
        return h;
    }
    void remove(SyncConfigHandle h) {
        EXPECT_EQ(0, mgr_->SyncConfig_Remove(h));
        handles_.erase(std::find(handles_.begin(), handles_.end(), h));
    }
    // What the cloud's notification server would tell the devices after a commit.
    void notify() {
        vplex::syncagent::notifier::DatasetContentUpdate n;
        n.set_recipient_uid(phone_.userId);
        n.set_dataset_id(dataset_);
        mgr_->ReportRemoteChange(n);
    }
    int64_t datasetVersion() {
        auto user = cloud_->DescribeUser("kim");
        for (const auto& d : (*user)["datasets"])
            if (d["id"].get<uint64_t>() == dataset_) return d["version"].get<int64_t>();
        return -1;
    }
    // Done and nothing waiting; with `withoutError`, also no error waiting for a retry.
    bool idle(SyncConfigHandle h, bool withoutError = false) {
        SyncConfigStatus s;
        bool e = false, w = false;
        mgr_->SyncConfig_GetStatus(h, s, e, w);
        return s == SYNC_CONFIG_STATUS_DONE && !w && !(withoutError && e);
    }
    bool idleWithoutError(SyncConfigHandle h) { return idle(h, true); }
    Device phone_, tablet_;
    uint64_t dataset_ = 0;
    SyncConfigManager* mgr_ = nullptr;
    std::vector<SyncConfigHandle> handles_;
};

// The cloud's own record of the user's objects: path -> (latest revision, SHA-1 in hex).
std::map<std::string, std::pair<int64_t, std::string>> cloudObjects(zqe_cloud::LoopbackCloud& cloud) {
    std::map<std::string, std::pair<int64_t, std::string>> out;
    auto user = cloud.DescribeUser("kim");
    if (!user) return out;
    for (const auto& o : (*user)["objects"]) {
        std::string sha = o["sha1"].is_string() ? o["sha1"].get<std::string>() : "";
        for (auto& c : sha) c = static_cast<char>(tolower(c));
        out[o["path"].get<std::string>()] = {o["revision"].get<int64_t>(), sha};
    }
    return out;
}

std::string sha1Hex(const std::string& bytes) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    std::string out;
    char buf[3];
    for (unsigned char b : md) {
        snprintf(buf, sizeof(buf), "%02x", b);
        out += buf;
    }
    return out;
}

// Every local file is in the cloud below `server` with the same bytes, and nothing else.
bool cloudHolds(zqe_cloud::LoopbackCloud& cloud, const std::string& server, const std::string& local) {
    auto objects = cloudObjects(cloud);
    auto files = localFiles(local);
    size_t below = 0;
    for (const auto& o : objects)
        if (o.first.rfind(server + "/", 0) == 0) below++;
    if (below != files.size()) return false;
    for (const auto& f : files) {
        auto it = objects.find(server + "/" + f.first);
        if (it == objects.end() || it->second.second != sha1Hex(f.second)) return false;
    }
    return true;
}

TEST_F(SyncCloudTest, UploadsAreCommittedByteExactRevisedAndDeleted) {
    const std::string up = dir_.sub("up");
    writeFile(up, "top.txt", "top", kT0);
    writeFile(up, "a/b/deep.bin", std::string(70000, 'd') + "end", kT0);
    SyncConfigHandle u = add(SYNC_TYPE_ONE_WAY_UPLOAD, up, "photos");
    ASSERT_TRUE(waitFor([&] { return idle(u) && cloudHolds(*cloud_, "photos", up); },
                        std::chrono::milliseconds(30000)));
    EXPECT_EQ(1, cloudObjects(*cloud_)["photos/top.txt"].first);

    writeFile(up, "top.txt", "TOP", kT0 + 10);  // same size, new time: revision 2
    mgr_->ReportLocalChange(u, up);
    ASSERT_TRUE(waitFor([&] { return idle(u) && cloudHolds(*cloud_, "photos", up); },
                        std::chrono::milliseconds(30000)));
    EXPECT_EQ(2, cloudObjects(*cloud_)["photos/top.txt"].first);

    ASSERT_EQ(0, Util_rmRecursive(up + "/a", up + "/.sync_temp/to_delete"));
    mgr_->ReportLocalChange(u, up);
    ASSERT_TRUE(waitFor([&] { return idle(u) && cloudHolds(*cloud_, "photos", up); },
                        std::chrono::milliseconds(30000)));
}

// Another device's commits come down byte-exact, nested and digit-only names included,
// and a later revision replaces the local copy after the dataset notice.
TEST_F(SyncCloudTest, DownloadBringsDownWhatAnotherDeviceCommitted) {
    std::map<std::string, std::string> expected = {
        {"top.jpg", "top"},
        {"a/b/deep.bin", std::string(300000, 'q') + "tail"},
        {"2013/0123", "digits"},
        {"with space.txt", "spaced"},
    };
    for (const auto& [rel, bytes] : expected) {
        std::string encoded;
        for (char c : rel) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
        ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, "photos/" + encoded, bytes)) << rel;
    }
    ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, "elsewhere/x.txt", "not synced"));
    const std::string down = dir_.sub("down");
    SyncConfigHandle d = add(SYNC_TYPE_ONE_WAY_DOWNLOAD, down, "photos");
    ASSERT_TRUE(waitFor([&] { return idle(d) && localFiles(down) == expected; }, std::chrono::milliseconds(30000)))
        << localFiles(down).size();

    expected["top.jpg"] = "top, second revision";
    ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, "photos/top.jpg", expected["top.jpg"]));
    notify();
    ASSERT_TRUE(waitFor([&] { return idle(d) && localFiles(down) == expected; }, std::chrono::milliseconds(30000)));
}

// Two devices, each with a two-way configuration of the same cloud folder: what one
// creates reaches the other, in both directions, and a delete on one removes the
// unchanged copy on the other.
TEST_F(SyncCloudTest, TwoWayRoundTripBetweenTwoDevices) {
    const std::string a = dir_.sub("a"), b = dir_.sub("b");
    writeFile(a, "docs/one.txt", "one", kT0);
    writeFile(a, "two.txt", std::string(80000, '2'), kT0);
    SyncConfigHandle ha = add(SYNC_TYPE_TWO_WAY, a, "shared");
    ASSERT_TRUE(waitFor([&] { return idle(ha) && cloudHolds(*cloud_, "shared", a); }, std::chrono::milliseconds(30000)));
    SyncConfigHandle hb = add(SYNC_TYPE_TWO_WAY, b, "shared", &tablet_);
    ASSERT_TRUE(waitFor([&] { return idle(hb) && localFiles(b) == localFiles(a); }, std::chrono::milliseconds(30000)));

    writeFile(b, "docs/from_b.txt", "written on the tablet", kT0 + 5);
    mgr_->ReportLocalChange(hb, b + "/docs");
    ASSERT_TRUE(waitFor([&] { return idle(hb) && cloudHolds(*cloud_, "shared", b); }, std::chrono::milliseconds(30000)));
    notify();
    ASSERT_TRUE(waitFor([&] { return idle(ha) && localFiles(a) == localFiles(b); }, std::chrono::milliseconds(30000)));
    EXPECT_EQ("written on the tablet", localFiles(a)["docs/from_b.txt"]);

    ASSERT_EQ(0, unlink((a + "/two.txt").c_str()));
    mgr_->ReportLocalChange(ha, a);
    ASSERT_TRUE(waitFor([&] { return idle(ha) && cloudHolds(*cloud_, "shared", a); }, std::chrono::milliseconds(30000)));
    notify();
    ASSERT_TRUE(waitFor([&] { return idle(hb) && localFiles(b) == localFiles(a); }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(0u, localFiles(b).count("two.txt"));
}

// A new configuration over a folder whose files the cloud holds already (committed by
// another device without times, matched by size) uploads nothing: the dataset's version,
// which every change bumps, stays. The configuration knows the files afterwards: a local
// change goes up as revision 2.
TEST_F(SyncCloudTest, ExistingFilesUploadNothing) {
    const std::string up = dir_.sub("up");
    const std::map<std::string, std::string> files = {{"top.txt", "top"}, {"a/b/deep.bin", std::string(70000, 'd')}};
    for (const auto& [rel, bytes] : files) {
        writeFile(up, rel, bytes, kT0);
        ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, "photos/" + rel, bytes, nullptr, false));
    }
    const int64_t before = datasetVersion();
    const auto objects = cloudObjects(*cloud_);

    SyncPolicy policy;
    policy.how_to_match_local_file = SyncPolicy::LOCAL_FILE_MATCHES_BY_SIZE;
    SyncConfigHandle u = add(SYNC_TYPE_ONE_WAY_UPLOAD, up, "photos", nullptr, policy);
    ASSERT_TRUE(waitFor([&] { return idle(u); }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(before, datasetVersion());
    EXPECT_EQ(objects, cloudObjects(*cloud_));

    writeFile(up, "top.txt", "TOP", kT0 + 10);
    mgr_->ReportLocalChange(u, up);
    ASSERT_TRUE(waitFor([&] { return idle(u) && cloudHolds(*cloud_, "photos", up); }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(2, cloudObjects(*cloud_)["photos/top.txt"].first);
    EXPECT_EQ(1, cloudObjects(*cloud_)["photos/a/b/deep.bin"].first);
}

// Type 5 against the cloud: the metadata is committed first (a revision whose content
// the cloud does not hold yet), then the deferred thread puts the bytes and registers
// them as that revision's content. The registration's first attempts fail (HTTP 503)
// and it is retried at the error retry time.
TEST_F(SyncCloudTest, DeferredUploadCommitsMetadataThenRegistersTheContent) {
    SyncConfigTiming t;
    t.attemptWait = 2000;
    t.errorRetryWait = 1500000;  // long enough to see the revision without content
    SyncConfig_SetTiming(t);
    const std::string up = dir_.sub("up");
    writeFile(up, "p/one.jpg", std::string(3000, '1'), kT0);
    writeFile(up, "two.jpg", std::string(2000, '2'), kT0);
    cloud_->InjectFault(zqe_cloud::Fault::Error("vcs", "url", 503, 3));
    SyncConfigHandle u = add(SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC, up, "photos");
    ASSERT_TRUE(waitFor([&] {
        auto objects = cloudObjects(*cloud_);
        return objects.size() == 2 && objects.count("photos/p/one.jpg") && objects.count("photos/two.jpg") &&
               (objects["photos/p/one.jpg"].second.empty() || objects["photos/two.jpg"].second.empty());
    }, std::chrono::milliseconds(30000)));
    ASSERT_TRUE(waitFor([&] { return idle(u) && cloudHolds(*cloud_, "photos", up); }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(1, cloudObjects(*cloud_)["photos/p/one.jpg"].first);
    EXPECT_EQ(1, cloudObjects(*cloud_)["photos/two.jpg"].first);
}

// Two-way against the cloud, both sides changing one file: the cloud's revision (made by
// the tablet) wins at the path, the local edit is kept beside it as a conflict copy and
// goes up as a new file; nothing is lost on either side.
TEST_F(SyncCloudTest, TwoWayEditInConflictIsKeptAsAConflictCopy) {
    const std::string a = dir_.sub("a");
    writeFile(a, "f.txt", "base", kT0);
    SyncConfigHandle ha = add(SYNC_TYPE_TWO_WAY, a, "shared");
    ASSERT_TRUE(waitFor([&] { return idle(ha) && cloudHolds(*cloud_, "shared", a); }, std::chrono::milliseconds(30000)));
    ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, "shared/f.txt", "cloud edit"));
    writeFile(a, "f.txt", "local edit", kT0 + 50);
    mgr_->ReportLocalChange(ha, a);
    notify();
    ASSERT_TRUE(waitFor([&] { return idle(ha) && cloudHolds(*cloud_, "shared", a) && localFiles(a).size() == 2; },
                        std::chrono::milliseconds(30000)));
    auto files = localFiles(a);
    EXPECT_EQ("cloud edit", files["f.txt"]);
    std::string copy;
    for (const auto& f : files)
        if (f.first.rfind("f (conflict ", 0) == 0 && f.first.size() > 4 &&
            f.first.compare(f.first.size() - 4, 4, ".txt") == 0)
            copy = f.first;
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ("local edit", files[copy]);
    EXPECT_EQ(2, cloudObjects(*cloud_)["shared/f.txt"].first);
}

// Content and modification time of every file below `root`: what must stay as it was
// for files outside a synced folder.
std::map<std::string, std::pair<std::string, time_t>> snapshot(const std::string& root) {
    std::map<std::string, std::pair<std::string, time_t>> out;
    for (const auto& [rel, bytes] : localFiles(root)) {
        struct stat st {};
        lstat((root + "/" + rel).c_str(), &st);
        out[rel] = {bytes, st.st_mtime};
    }
    return out;
}

// Paths of the cloud's objects below `server` (relative to it).
std::set<std::string> cloudPathsBelow(zqe_cloud::LoopbackCloud& cloud, const std::string& server) {
    std::set<std::string> out;
    for (const auto& o : cloudObjects(cloud))
        if (o.first.rfind(server + "/", 0) == 0) out.insert(o.first.substr(server.size() + 1));
    return out;
}

// A link to a file and a link to a folder outside the synced folder: neither is
// uploaded (in every upload-capable type), and the outside files keep their content and
// time.
TEST_F(SyncCloudTest, LinksInTheFolderAreNeverUploaded) {
    for (SyncType type : {SYNC_TYPE_TWO_WAY, SYNC_TYPE_ONE_WAY_UPLOAD}) {
        SCOPED_TRACE(type);
        const std::string tag = std::to_string(type);
        const std::string outside = dir_.sub("outside" + tag), local = dir_.sub("local" + tag);
        writeFile(outside, "secret.txt", "outside the folder", kT0);
        writeFile(outside, "d/inner.txt", "also outside", kT0);
        writeFile(local, "real.txt", "real", kT0);
        writeFile(local, "sub/real2.txt", "real too", kT0);
        ASSERT_EQ(0, symlink((outside + "/secret.txt").c_str(), (local + "/link.txt").c_str()));
        ASSERT_EQ(0, symlink((outside + "/d").c_str(), (local + "/linkdir").c_str()));
        ASSERT_EQ(0, symlink((outside + "/secret.txt").c_str(), (local + "/sub/link2.txt").c_str()));
        const auto before = snapshot(outside);
        const std::string server = "links" + tag;
        SyncConfigHandle h = add(type, local, server);
        const std::set<std::string> want = {"real.txt", "sub/real2.txt"};
        ASSERT_TRUE(waitFor([&] { return idle(h) && cloudPathsBelow(*cloud_, server) == want; },
                            std::chrono::milliseconds(30000)));
        // A rescan does not change that.
        mgr_->ReportLocalChange(h, local);
        ASSERT_TRUE(waitFor([&] { return idle(h); }, std::chrono::milliseconds(30000)));
        EXPECT_EQ(want, cloudPathsBelow(*cloud_, server));
        EXPECT_EQ(before, snapshot(outside));
        remove(h);
    }
}

// A synced folder moved out of the root and replaced by a link to it: when the cloud
// then deletes one of its files and adds another (from the tablet), nothing is deleted
// or written through the link, and the link deletes nothing in the cloud.
TEST_F(SyncCloudTest, TwoWayNeverDeletesOrWritesThroughALinkedFolder) {
    const std::string a = dir_.sub("a"), b = dir_.sub("b"), outside = dir_.sub("outside");
    writeFile(a, "docs/keep.txt", "keep", kT0);
    writeFile(a, "docs/gone.txt", "gone in the cloud", kT0);
    writeFile(a, "top.txt", "top", kT0);
    SyncConfigHandle ha = add(SYNC_TYPE_TWO_WAY, a, "shared");
    ASSERT_TRUE(waitFor([&] { return idle(ha) && cloudHolds(*cloud_, "shared", a); }, std::chrono::milliseconds(30000)));
    SyncConfigHandle hb = add(SYNC_TYPE_TWO_WAY, b, "shared", &tablet_);
    ASSERT_TRUE(waitFor([&] { return idle(hb) && localFiles(b) == localFiles(a); }, std::chrono::milliseconds(30000)));

    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    ASSERT_EQ(0, rename((a + "/docs").c_str(), (outside + "/docs").c_str()));
    ASSERT_EQ(0, symlink((outside + "/docs").c_str(), (a + "/docs").c_str()));
    const auto before = snapshot(outside);
    mgr_->ReportLocalChange(ha, a);

    ASSERT_EQ(0, unlink((b + "/docs/gone.txt").c_str()));
    writeFile(b, "docs/new.txt", "new from the tablet", kT0 + 5);
    writeFile(b, "top2.txt", "marks the tablet's change", kT0 + 5);
    mgr_->ReportLocalChange(hb, b);
    const std::set<std::string> cloudAfter = {"docs/keep.txt", "docs/new.txt", "top.txt", "top2.txt"};
    ASSERT_TRUE(waitFor([&] { return idle(hb) && cloudPathsBelow(*cloud_, "shared") == cloudAfter; },
                        std::chrono::milliseconds(30000)));
    notify();
    // top2.txt comes down after the whole remote scan, docs included, was decided.
    ASSERT_TRUE(waitFor([&] { return idle(ha) && localFiles(a).count("top2.txt"); }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(before, snapshot(outside));
    EXPECT_EQ(cloudAfter, cloudPathsBelow(*cloud_, "shared"));
}

// The service commits an upload but its answer never arrives (the connection drops
// after the commit, for every attempt): the retry finds the cloud's revision equal to
// the local file and records it as synced; no conflict copy on either side.
TEST_F(SyncCloudTest, TwoWayUploadWhoseAnswerWasLostMakesNoConflictCopy) {
    const std::string a = dir_.sub("a");
    writeFile(a, "f.txt", std::string(5000, 'f'), kT0);
    cloud_->InjectFault(zqe_cloud::Fault::Drop("vcs", "filemetadata", 3));
    SyncConfigHandle ha = add(SYNC_TYPE_TWO_WAY, a, "shared");
    auto settled = [&] {
        SyncConfigStatus s;
        bool e = false, w = false;
        mgr_->SyncConfig_GetStatus(ha, s, e, w);
        return s == SYNC_CONFIG_STATUS_DONE && !w && !e && cloudHolds(*cloud_, "shared", a);
    };
    ASSERT_TRUE(waitFor(settled, std::chrono::milliseconds(30000)));
    EXPECT_EQ((std::map<std::string, std::string>{{"f.txt", std::string(5000, 'f')}}), localFiles(a));
    EXPECT_EQ((std::set<std::string>{"f.txt"}), cloudPathsBelow(*cloud_, "shared"));
    EXPECT_EQ(1, cloudObjects(*cloud_)["shared/f.txt"].first);
    // Known as synced: a later edit goes up as revision 2, not as a new file.
    writeFile(a, "f.txt", "edited", kT0 + 20);
    mgr_->ReportLocalChange(ha, a);
    ASSERT_TRUE(waitFor(settled, std::chrono::milliseconds(30000)));
    EXPECT_EQ(2, cloudObjects(*cloud_)["shared/f.txt"].first);
    EXPECT_EQ(1u, localFiles(a).size());
}

// A remote scan whose read the cloud failed, or answered unreadably, is made again at the
// engine's error retry, with no other notice: the first traverse (the root's component id),
// the dataset version asked after a possible change, and the folder listing after a
// notice. Another device's file comes down each time, in both modes that download.
TEST_F(SyncCloudTest, ARemoteScanWhoseReadFailedIsMadeAgainAtTheErrorRetry) {
    int round = 0;
    for (SyncType type : {SYNC_TYPE_ONE_WAY_DOWNLOAD, SYNC_TYPE_TWO_WAY}) {
        for (const std::string op : {"getcompid", "getdatasetinfo", "dir"}) {
            for (const auto& [what, fault] : ReadFaults(op)) {
                SCOPED_TRACE(std::string(type == SYNC_TYPE_TWO_WAY ? "two-way " : "download ") + what + " " + op);
                const std::string n = std::to_string(++round), local = dir_.sub("r" + n), server = "s" + n;
                ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, server + "/first.txt", "first " + n));
                std::map<std::string, std::string> expected{{"first.txt", "first " + n}};
                const int taken = cloud_->FaultsTaken("vcs", op);
                if (op == "getcompid") cloud_->InjectFault(fault);
                SyncConfigHandle h = add(type, local, server);
                if (op != "getcompid") {
                    ASSERT_TRUE(waitFor([&] { return idle(h) && localFiles(local) == expected; },
                                        std::chrono::milliseconds(30000)));
                    ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, server + "/second.txt", "second"));
                    expected["second.txt"] = "second";
                    cloud_->InjectFault(fault);
                    if (op == "dir")
                        notify();
                    else
                        ASSERT_EQ(0, mgr_->ReportPossibleRemoteChange(h));
                }
                ASSERT_TRUE(waitFor([&] { return cloud_->FaultsTaken("vcs", op) == taken + 1; },
                                    std::chrono::milliseconds(30000)));
                EXPECT_TRUE(waitFor([&] { return idle(h) && localFiles(local) == expected; },
                                    std::chrono::milliseconds(30000)))
                    << localFiles(local).size();
                remove(h);
            }
        }
    }
}

// A cloud name longer than the local file system takes (a file's, or a folder's above a
// file) can never be written: it is never fetched -- not at the first scan of its folder,
// not at the scans after another change there -- and never tried again at an error retry
// (showing an error all that while); no fetched bytes stay behind. Everything else comes
// down, and the cloud keeps the file.
TEST_F(SyncCloudTest, ACloudNameTooLongForTheLocalFileSystemIsNeverFetchedAndStallsNothing) {
    const std::string longFile = std::string(300, 'L') + ".txt", longFolder = std::string(300, 'D') + "/x.txt";
    // Every object body sent or fetched is counted.
    cloud_->InjectFault(zqe_cloud::Fault::Delay("vcs", "store", 1, 1000000));
    int round = 0;
    for (SyncType type : {SYNC_TYPE_ONE_WAY_DOWNLOAD, SYNC_TYPE_TWO_WAY}) {
        SCOPED_TRACE(type == SYNC_TYPE_TWO_WAY ? "two-way" : "download");
        const std::string n = std::to_string(++round), local = dir_.sub("l" + n), server = "l" + n;
        ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, server + "/" + longFile, "long file"));
        ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, server + "/" + longFolder, "in a long folder"));
        ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, server + "/ok.txt", "ok"));
        int bodies = cloud_->FaultsTaken("vcs", "store");
        SyncConfigHandle h = add(type, local, server);
        std::map<std::string, std::string> expected{{"ok.txt", "ok"}};
        auto quiet = [&] { return idleWithoutError(h) && localFiles(local) == expected; };
        ASSERT_TRUE(waitFor(quiet, std::chrono::milliseconds(30000))) << localFiles(local).size();
        EXPECT_EQ(bodies + 1, cloud_->FaultsTaken("vcs", "store"));

        ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, server + "/ok2.txt", "ok2"));
        bodies = cloud_->FaultsTaken("vcs", "store");
        expected["ok2.txt"] = "ok2";
        notify();
        ASSERT_TRUE(waitFor(quiet, std::chrono::milliseconds(30000))) << localFiles(local).size();
        EXPECT_EQ(bodies + 1, cloud_->FaultsTaken("vcs", "store"));

        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(local + "/.sync_temp"))
            if (e.path().filename().string().rfind("tmpDown", 0) == 0) left.push_back(e.path().filename());
        EXPECT_TRUE(left.empty()) << left.front();
        const auto objects = cloudObjects(*cloud_);
        EXPECT_EQ(1u, objects.count(server + "/" + longFile));
        EXPECT_EQ(1u, objects.count(server + "/" + longFolder));
        remove(h);
    }
}

// ---------------------------------------------------------------------------------------
// Two devices changing one folder: the phone's two-way configuration on `a`, the tablet's
// on `b`, both of one cloud folder.

// A local tree with the time stamp of each conflict copy's name taken out, so that a test
// can name the copy it expects: "f (conflict 2026-12-20 104500).txt" reads "f (conflict).txt".
std::map<std::string, std::string> withoutStamps(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, bytes] : files) {
        std::string name = rel;
        const std::string tag = " (conflict ";
        size_t at = name.find(tag);
        size_t end = at == std::string::npos ? at : name.find(')', at);
        if (end != std::string::npos) name = name.substr(0, at) + " (conflict" + name.substr(end);
        out[name] = bytes;
    }
    return out;
}

class SyncCloudTwoDevicesTest : public SyncCloudTest {
protected:
    void SetUp() override {
        SyncCloudTest::SetUp();
        a_ = dir_.sub("a");
        b_ = dir_.sub("b");
    }
    void startBoth() {
        ha_ = add(SYNC_TYPE_TWO_WAY, a_, server_);
        hb_ = add(SYNC_TYPE_TWO_WAY, b_, server_, &tablet_);
    }
    bool quiet(SyncConfigHandle h) {
        SyncConfigStatus s;
        bool e = false, w = false;
        mgr_->SyncConfig_GetStatus(h, s, e, w);
        return s == SYNC_CONFIG_STATUS_DONE && !w && !e;
    }
    // Waits until both devices are idle without errors and `done` holds. Plays the
    // notification server meanwhile: each new dataset version is told to both
    // configurations.
    bool settleWhen(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        return waitFor(
            [&] {
                int64_t v = datasetVersion();
                if (v != notified_) {
                    notified_ = v;
                    notify();
                    return false;
                }
                return quiet(ha_) && quiet(hb_) && done();
            },
            limit);
    }
    // ... until both devices hold the same files and the cloud holds exactly those.
    bool settle(std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        return settleWhen([&] { return localFiles(a_) == localFiles(b_) && cloudHolds(*cloud_, server_, a_); }, limit);
    }
    // Fresh folders on both devices and in the cloud, for the next case of a table.
    void newRound() {
        round_++;
        a_ = dir_.sub("a" + std::to_string(round_));
        b_ = dir_.sub("b" + std::to_string(round_));
        server_ = "shared" + std::to_string(round_);
    }
    std::string state() {
        std::string out = "a:";
        for (const auto& f : localFiles(a_)) out += " [" + f.first + "]=" + f.second;
        out += "; b:";
        for (const auto& f : localFiles(b_)) out += " [" + f.first + "]=" + f.second;
        out += "; cloud:";
        for (const auto& p : cloudPathsBelow(*cloud_, server_)) out += " [" + p + "]";
        return out;
    }
    std::string a_, b_, server_ = "shared";
    SyncConfigHandle ha_ = nullptr, hb_ = nullptr;
    int64_t notified_ = -1;
    int round_ = 0;
};

void removeTree(const std::string& root, const std::string& rel) {
    ASSERT_EQ(0, Util_rmRecursive(root + "/" + rel, root + "/.sync_temp/test_delete")) << rel;
}
void moveEntry(const std::string& root, const std::string& from, const std::string& to) {
    ASSERT_EQ(0, rename((root + "/" + from).c_str(), (root + "/" + to).c_str())) << from;
}

// Each case: both devices hold the synced base tree; the phone changes it and syncs while
// the tablet is paused; then the tablet changes it too and resumes, either scanning its
// folder first or taking the cloud's change first and scanning afterwards. Both devices
// and the cloud
// settle to the same files, and no edit is lost: a losing edit is kept as a conflict copy.
struct ConcurrentCase {
    const char* name;
    std::function<void(const std::string&)> onPhone, onTablet;
    std::map<std::string, std::string> expected;  // conflict copies without their stamps
};

TEST_F(SyncCloudTwoDevicesTest, ConcurrentChangesSettleWithoutLosingAnEdit) {
    const std::map<std::string, std::string> base = {
        {"f.txt", "base"}, {"d/x.txt", "x"}, {"d/y.txt", "y"}, {"keep.txt", "keep"}};
    auto edit = [](const char* rel, const char* bytes, int later) {
        return [=](const std::string& root) { writeFile(root, rel, bytes, kT0 + later); };
    };
    const std::vector<ConcurrentCase> cases = {
        {"edit/edit", edit("f.txt", "phone edit", 10), edit("f.txt", "tablet edit", 20),
         {{"f.txt", "phone edit"}, {"f (conflict).txt", "tablet edit"}, {"d/x.txt", "x"}, {"d/y.txt", "y"},
          {"keep.txt", "keep"}}},
        {"delete/edit", [](const std::string& r) { ASSERT_EQ(0, unlink((r + "/f.txt").c_str())); },
         edit("f.txt", "tablet edit", 20),
         {{"f.txt", "tablet edit"}, {"d/x.txt", "x"}, {"d/y.txt", "y"}, {"keep.txt", "keep"}}},
        {"edit/delete", edit("f.txt", "phone edit", 10),
         [](const std::string& r) { ASSERT_EQ(0, unlink((r + "/f.txt").c_str())); },
         {{"f.txt", "phone edit"}, {"d/x.txt", "x"}, {"d/y.txt", "y"}, {"keep.txt", "keep"}}},
        {"folder delete/add inside", [](const std::string& r) { removeTree(r, "d"); }, edit("d/new.txt", "new", 20),
         {{"f.txt", "base"}, {"d/new.txt", "new"}, {"keep.txt", "keep"}}},
        {"add inside/folder delete", edit("d/new.txt", "new", 10), [](const std::string& r) { removeTree(r, "d"); },
         {{"f.txt", "base"}, {"d/new.txt", "new"}, {"keep.txt", "keep"}}},
        {"folder delete/edit inside", [](const std::string& r) { removeTree(r, "d"); },
         edit("d/x.txt", "tablet edit", 20), {{"f.txt", "base"}, {"d/x.txt", "tablet edit"}, {"keep.txt", "keep"}}},
        {"edit inside/folder delete", edit("d/x.txt", "phone edit", 10),
         [](const std::string& r) { removeTree(r, "d"); },
         {{"f.txt", "base"}, {"d/x.txt", "phone edit"}, {"keep.txt", "keep"}}},
        {"rename/edit", [](const std::string& r) { moveEntry(r, "f.txt", "g.txt"); },
         edit("f.txt", "tablet edit", 20),
         {{"f.txt", "tablet edit"}, {"g.txt", "base"}, {"d/x.txt", "x"}, {"d/y.txt", "y"}, {"keep.txt", "keep"}}},
        {"edit/rename", edit("f.txt", "phone edit", 10), [](const std::string& r) { moveEntry(r, "f.txt", "g.txt"); },
         {{"f.txt", "phone edit"}, {"g.txt", "base"}, {"d/x.txt", "x"}, {"d/y.txt", "y"}, {"keep.txt", "keep"}}},
        {"folder rename/add inside", [](const std::string& r) { moveEntry(r, "d", "e"); }, edit("d/new.txt", "new", 20),
         {{"f.txt", "base"}, {"d/new.txt", "new"}, {"e/x.txt", "x"}, {"e/y.txt", "y"}, {"keep.txt", "keep"}}},
        {"folder rename/edit inside", [](const std::string& r) { moveEntry(r, "d", "e"); },
         edit("d/x.txt", "tablet edit", 20),
         {{"f.txt", "base"}, {"d/x.txt", "tablet edit"}, {"e/x.txt", "x"}, {"e/y.txt", "y"}, {"keep.txt", "keep"}}},
    };
    for (const ConcurrentCase& c : cases) {
        for (bool tabletScansFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (tabletScansFirst ? ", tablet scans first" : ", tablet hears first"));
            newRound();
            for (const auto& [rel, bytes] : base) writeFile(a_, rel, bytes, kT0);
            startBoth();
            ASSERT_TRUE(settle()) << state();
            ASSERT_EQ(base, localFiles(b_));

            ASSERT_EQ(0, mgr_->SyncConfig_Disable(hb_, false));
            const int64_t before = datasetVersion();
            c.onPhone(a_);
            mgr_->ReportLocalChange(ha_, a_);
            ASSERT_TRUE(waitFor([&] { return datasetVersion() != before && quiet(ha_); },
                                std::chrono::milliseconds(30000)));
            c.onTablet(b_);
            if (tabletScansFirst) mgr_->ReportLocalChange(hb_, b_);
            notify();
            ASSERT_EQ(0, mgr_->SyncConfig_Enable(hb_));
            if (!tabletScansFirst) {
                ASSERT_TRUE(waitFor([&] { return quiet(hb_); }, std::chrono::milliseconds(30000)));
                mgr_->ReportLocalChange(hb_, b_);
            }
            EXPECT_TRUE(settle()) << state();
            EXPECT_EQ(c.expected, withoutStamps(localFiles(b_))) << state();
            remove(ha_);
            remove(hb_);
        }
    }
}

// Names as users make them: case pairs, the two Unicode forms of one letter, spaces at
// either end, URL and shell punctuation, a name of the longest length a file system takes
// and a deep path. Each reaches the other device byte for byte under the same name. Names
// the sync refuses (the characters another platform cannot hold) stay where they are and
// stall nothing: everything else still settles, without errors.
TEST_F(SyncCloudTwoDevicesTest, OddNamesReachTheOtherDeviceAndRefusedOnesStallNothing) {
    std::string deep;
    for (int i = 0; i < 12; i++) deep += std::string(60, static_cast<char>('a' + i)) + "/";
    const std::map<std::string, std::string> synced = {
        {"Photo.JPG", "upper"},
        {"photo.jpg", "lower"},
        {"caf\xc3\xa9.txt", "composed"},
        {"cafe\xcc\x81.txt", "decomposed"},
        {"trailing space ", "trailing"},
        {" leading space.txt", "leading"},
        {"dir with end space /inner.txt", "inner"},
        {"100% done #1+2&x=y;z.txt", "punctuation"},
        {"it's [a] {b} (c) ~!@$^`,.txt", "more punctuation"},
        {"tab\tand\nnewline.txt", "control"},
        {"\xf0\x9f\x98\x80 smile.txt", "emoji"},
        {std::string(251, 'L') + ".txt", "longest name"},
        {deep + "leaf.txt", "deep"},
        {".hidden", "hidden"},
        {"sub/.sync_temp2/x.txt", "not the engine's folder"},
    };
    const std::map<std::string, std::string> refused = {
        {"colon:name.txt", "c"}, {"question?.txt", "q"}, {"star*.txt", "s"}, {"pipe|.txt", "p"},
        {"quote\".txt", "d"}, {"less<more>.txt", "l"}, {"back\\slash.txt", "b"},
        {"sub/.sync_temp/x.txt", "inside a folder of the engine's name"}};
    for (const auto& [rel, bytes] : synced) writeFile(a_, rel, bytes, kT0);
    for (const auto& [rel, bytes] : refused) writeFile(a_, rel, bytes, kT0);
    startBoth();
    ASSERT_TRUE(settleWhen([&] { return localFiles(b_) == synced && cloudHolds(*cloud_, server_, b_); })) << state();
    auto all = synced;
    all.insert(refused.begin(), refused.end());
    EXPECT_EQ(all, localFiles(a_));

    // Edits of each synced name from the tablet come back to the phone.
    std::map<std::string, std::string> edited;
    for (const auto& [rel, bytes] : synced) {
        edited[rel] = bytes + ", edited";
        writeFile(b_, rel, edited[rel], kT0 + 30);
    }
    mgr_->ReportLocalChange(hb_, b_);
    auto allEdited = edited;
    allEdited.insert(refused.begin(), refused.end());
    ASSERT_TRUE(settleWhen([&] { return localFiles(a_) == allEdited && cloudHolds(*cloud_, server_, b_); }))
        << state();
    EXPECT_EQ(edited, localFiles(b_));
}

// Both devices edit a file whose name has the longest length a file system takes: the
// conflict copy's name is shortened to fit (never inside a character), so the cloud's
// edit is placed, the tablet's is kept beside it and goes up, and both devices settle.
TEST_F(SyncCloudTwoDevicesTest, ConflictOnALongestNameKeepsACopyAndSettles) {
    std::string accented;
    for (int i = 0; i < 125; i++) accented += "\xc3\xa9";
    for (const std::string& name : {std::string(251, 'L') + ".txt", std::string(255, 'N'), accented + ".txt"}) {
        SCOPED_TRACE(name.size());
        newRound();
        writeFile(a_, name, "base", kT0);
        startBoth();
        ASSERT_TRUE(settle()) << state();
        ASSERT_EQ(0, mgr_->SyncConfig_Disable(hb_, false));
        const int64_t before = datasetVersion();
        writeFile(a_, name, "phone edit", kT0 + 10);
        mgr_->ReportLocalChange(ha_, a_);
        ASSERT_TRUE(waitFor([&] { return datasetVersion() != before && quiet(ha_); },
                            std::chrono::milliseconds(30000)));
        writeFile(b_, name, "tablet edit", kT0 + 20);
        mgr_->ReportLocalChange(hb_, b_);
        notify();
        ASSERT_EQ(0, mgr_->SyncConfig_Enable(hb_));
        ASSERT_TRUE(settle()) << state();
        auto files = localFiles(b_);
        ASSERT_EQ(2u, files.size()) << state();
        EXPECT_EQ("phone edit", files[name]);
        files.erase(name);
        const std::string copy = files.begin()->first;
        EXPECT_EQ("tablet edit", files.begin()->second);
        EXPECT_LE(copy.size(), 255u);
        EXPECT_NE(std::string::npos, copy.find(" (conflict ")) << copy;
        if (name.find('.') != std::string::npos) EXPECT_EQ(".txt", copy.substr(copy.size() - 4));
        remove(ha_);
        remove(hb_);
    }
}

// A file edited again and again on one device, each edit synced before the next and no
// notice of the cloud's change in between: each edit goes up as the next revision. The
// cloud's answer to a commit lists every revision of the file; the one recorded is the one
// just made, so the next edit is not taken for a conflict (two-way: no conflict copy of
// the device's own edit; upload: no revision refusal and re-scan).
TEST_F(SyncCloudTest, RepeatedEditsGoUpAsTheNextRevisions) {
    SyncConfigTiming t;
    t.attemptWait = 2000;
    t.errorRetryWait = 3600ull * 1000000;  // a refused upload shows as an error, not retried meanwhile
    SyncConfig_SetTiming(t);
    for (SyncType type : {SYNC_TYPE_TWO_WAY, SYNC_TYPE_ONE_WAY_UPLOAD}) {
        SCOPED_TRACE(type);
        const std::string local = dir_.sub("edits" + std::to_string(type));
        const std::string server = "edits" + std::to_string(type);
        writeFile(local, "f.txt", "edit 1", kT0);
        SyncConfigHandle h = add(type, local, server);
        auto settled = [&](int64_t revision) {
            return waitFor(
                [&] {
                    SyncConfigStatus s;
                    bool e = false, w = false;
                    mgr_->SyncConfig_GetStatus(h, s, e, w);
                    return s == SYNC_CONFIG_STATUS_DONE && !w && !e && cloudHolds(*cloud_, server, local) &&
                           cloudObjects(*cloud_)[server + "/f.txt"].first == revision;
                },
                std::chrono::milliseconds(30000));
        };
        ASSERT_TRUE(settled(1));
        for (int edit = 2; edit <= 4; edit++) {
            writeFile(local, "f.txt", "edit " + std::to_string(edit), kT0 + edit);
            mgr_->ReportLocalChange(h, local);
            ASSERT_TRUE(settled(edit)) << "edit " << edit << ", cloud revision "
                                       << cloudObjects(*cloud_)[server + "/f.txt"].first << ", local files "
                                       << localFiles(local).size();
        }
        EXPECT_EQ((std::map<std::string, std::string>{{"f.txt", "edit 4"}}), localFiles(local));
        remove(h);
    }
}

// File times are whole seconds. A file saved, uploaded and saved again with the same size
// within one second keeps the time the upload was recorded with, so the scan after the
// second save finds nothing that differs. That second save still reaches the cloud. The
// first save is made early in a second and the cloud answers the upload's commit late,
// so that the second save falls after the bytes were read and, when the upload started
// at once, within that second; each save is stamped with the second it is made in, as
// the file system would.
TEST_F(SyncCloudTest, ASameSizeEditInTheSecondOfTheUploadBeforeItArrives) {
    auto now = sync_test::wallClockNow;
    for (SyncType type : {SYNC_TYPE_TWO_WAY, SYNC_TYPE_ONE_WAY_UPLOAD}) {
        SCOPED_TRACE(type);
        const std::string local = dir_.sub("second" + std::to_string(type));
        const std::string server = "second" + std::to_string(type);
        ASSERT_TRUE(waitFor([&] { return now().tv_nsec < 100000000; }, std::chrono::milliseconds(3000)));
        const time_t firstSave = now().tv_sec;
        writeFile(local, "f.txt", "first save", firstSave);
        const int posted = cloud_->FaultsTaken("vcs", "filemetadata");
        cloud_->InjectFault(zqe_cloud::Fault::Delay("vcs", "filemetadata", 1000));
        SyncConfigHandle h = add(type, local, server);
        ASSERT_TRUE(waitFor([&] { return cloud_->FaultsTaken("vcs", "filemetadata") > posted; },
                            std::chrono::milliseconds(30000)));
        const time_t secondSave = now().tv_sec;
        writeFile(local, "f.txt", "again save", secondSave);
        mgr_->ReportLocalChange(h, local);
        ASSERT_TRUE(waitFor([&] { return idle(h) && cloudObjects(*cloud_).count(server + "/f.txt"); },
                            std::chrono::milliseconds(30000)));
        EXPECT_TRUE(cloudHolds(*cloud_, server, local))
            << "saved at " << firstSave << " and " << secondSave << "; cloud revision "
            << cloudObjects(*cloud_)[server + "/f.txt"].first;
        remove(h);
    }
}

// The local time the configuration of `type` on `local` has recorded for its root's file
// `name`; nullopt while it records none (or its database cannot be read just now).
std::optional<uint64_t> recordedTime(const std::string& local, SyncType type, uint64_t userId, uint64_t datasetId,
                                     const std::string& name) {
    SyncConfigDb db(local + "/.sync_temp", getSyncDbFamily(type), userId, datasetId, "1");
    SCRow_syncHistoryTree row;
    if (db.openDbReadOnly() != 0 || db.syncHistoryTree_get("", name, row) != 0 || !row.local_mtime_exists)
        return std::nullopt;
    return row.local_mtime;
}

// File times are whole seconds. A file found already synced is recorded with the time it
// has: a two-way download whose bytes the local copy already holds, and a new upload
// configuration's file that its first server scan finds in the cloud with the same size.
// A save of the same size made in that second would keep that time, so no scan would see
// it. It still reaches the cloud. The first save is made early in a second; each save is
// stamped with the second it is made in, as the file system would.
TEST_F(SyncCloudTest, ASameSizeSaveInTheSecondAFileWasFoundSyncedGoesUp) {
    auto now = sync_test::wallClockNow;
    for (SyncType type : {SYNC_TYPE_TWO_WAY, SYNC_TYPE_ONE_WAY_UPLOAD}) {
        SCOPED_TRACE(type == SYNC_TYPE_TWO_WAY ? "two-way download" : "upload's server scan");
        const std::string server = "found" + std::to_string(type), local = dir_.sub(server);
        SyncConfigHandle h = nullptr;
        if (type == SYNC_TYPE_TWO_WAY) {
            h = add(type, local, server);
            ASSERT_TRUE(waitFor([&] { return idle(h); }, std::chrono::milliseconds(30000)));
        } else {
            // Without times, so that a local file of its size matches it.
            ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, server + "/f.txt", "first save", nullptr, false));
        }
        ASSERT_TRUE(waitFor([&] { return now().tv_nsec < 100000000; }, std::chrono::milliseconds(3000)));
        const time_t firstSave = now().tv_sec;
        writeFile(local, "f.txt", "first save", firstSave);
        if (type == SYNC_TYPE_TWO_WAY) {
            ASSERT_EQ(0, Upload(tablet_, cloud_->Ports().vcs, dataset_, server + "/f.txt", "first save"));
            notify();
        } else {
            SyncPolicy policy;
            policy.how_to_match_local_file = SyncPolicy::LOCAL_FILE_MATCHES_BY_SIZE;
            h = add(type, local, server, nullptr, policy);
        }
        ASSERT_TRUE(waitFor([&] { return recordedTime(local, type, phone_.userId, dataset_, "f.txt").has_value(); },
                            std::chrono::milliseconds(30000)));
        const time_t secondSave = now().tv_sec;
        writeFile(local, "f.txt", "again save", secondSave);
        mgr_->ReportLocalChange(h, local);
        EXPECT_TRUE(waitFor([&] { return idle(h) && cloudHolds(*cloud_, server, local); },
                            std::chrono::milliseconds(30000)))
            << "saved at " << firstSave << " and " << secondSave << ", recorded "
            << recordedTime(local, type, phone_.userId, dataset_, "f.txt").value_or(0);
        remove(h);
    }
}

// The cloud commits an upload but its answer is lost (the connection drops after the
// commit), so the retry finds that revision taken. The commit the cloud lists is this
// device's, with the file's time and size: it is recorded as synced, and the same bytes
// are not committed again as one more revision, for an edit and for a new file, in both
// modes that upload. A later edit goes up as the next revision.
TEST_F(SyncCloudTest, AnUploadWhoseCommitAnswerWasLostMakesNoSecondRevision) {
    for (SyncType type : {SYNC_TYPE_ONE_WAY_UPLOAD, SYNC_TYPE_TWO_WAY}) {
        SCOPED_TRACE(type == SYNC_TYPE_TWO_WAY ? "two-way" : "upload");
        const std::string server = "lost" + std::to_string(type), local = dir_.sub(server);
        writeFile(local, "old.txt", "old", kT0);
        SyncConfigHandle h = add(type, local, server);
        auto settled = [&] { return idleWithoutError(h) && cloudHolds(*cloud_, server, local); };
        ASSERT_TRUE(waitFor(settled, std::chrono::milliseconds(30000)));
        struct Step {
            const char* what;
            const char* name;
            const char* bytes;
            int64_t revision;
        };
        int n = 0;
        for (const Step& step : {Step{"an edit", "old.txt", "old edited", 2}, Step{"a new file", "new.txt", "new", 1},
                                 Step{"a later edit", "new.txt", "new edited", 2}}) {
            SCOPED_TRACE(step.what);
            writeFile(local, step.name, step.bytes, kT0 + 10 * ++n);
            if (n < 3) cloud_->InjectFault(zqe_cloud::Fault::Drop("vcs", "filemetadata"));
            const int dropped = cloud_->FaultsTaken("vcs", "filemetadata");
            mgr_->ReportLocalChange(h, local);
            ASSERT_TRUE(waitFor([&] { return settled() && (n == 3 || cloud_->FaultsTaken("vcs", "filemetadata") > dropped); },
                                std::chrono::milliseconds(30000)));
            EXPECT_EQ(step.revision, cloudObjects(*cloud_)[server + "/" + step.name].first);
        }
        remove(h);
    }
}

// A local name that is not UTF-8 (a file copied from an old archive in Latin-1) cannot be
// named to the storage service, whose answers are JSON: it stays on the device and is
// never sent, and it stalls nothing. The other files of its folder and the folders around
// it still reach the other device, and later changes too.
TEST_F(SyncCloudTwoDevicesTest, ANameThatIsNotUtf8StaysLocalAndStallsNothing) {
    const std::map<std::string, std::string> synced = {{"ok.txt", "ok"}, {"d/inner.txt", "inner"}};
    const std::map<std::string, std::string> kept = {{"caf\xe9.txt", "latin-1"}, {"d/\xff\xfe", "bytes"},
                                                     {"bad\xc3(/x.txt", "below a bad folder name"}};
    for (const auto& [rel, bytes] : synced) writeFile(a_, rel, bytes, kT0);
    for (const auto& [rel, bytes] : kept) writeFile(a_, rel, bytes, kT0);
    startBoth();
    auto settledOn = [&](const std::map<std::string, std::string>& onTablet) {
        return settleWhen([&] { return localFiles(b_) == onTablet && cloudHolds(*cloud_, server_, b_); });
    };
    ASSERT_TRUE(settledOn(synced)) << state();
    writeFile(a_, "later.txt", "later", kT0 + 5);
    mgr_->ReportLocalChange(ha_, a_);
    auto later = synced;
    later["later.txt"] = "later";
    ASSERT_TRUE(settledOn(later)) << state();
    auto all = later;
    all.insert(kept.begin(), kept.end());
    EXPECT_EQ(all, localFiles(a_));
}

// A file rewritten while its bytes go up (the object store holds the upload until the
// test has changed the file): the upload is not recorded as a version of what the file
// now holds; the new content goes up afterwards, also when the change was reported before
// the upload ended, and the cloud ends with exactly it.
TEST_F(SyncCloudTest, AFileChangedDuringItsUploadEndsInTheCloudAsItIsNow) {
    for (SyncType type :
         {SYNC_TYPE_TWO_WAY, SYNC_TYPE_ONE_WAY_UPLOAD, SYNC_TYPE_ONE_WAY_UPLOAD_DEFERRED_VIRTUAL_SYNC}) {
        for (bool reported : {true, false}) {
            SCOPED_TRACE(std::to_string(type) + (reported ? ", change reported" : ", change not reported"));
            const std::string tag = std::to_string(type) + (reported ? "r" : "n");
            const std::string local = dir_.sub("during" + tag), server = "during" + tag;
            writeFile(local, "f.bin", std::string(20000, 'a'), kT0);
            const int held = cloud_->FaultsTaken("vcs", "store");
            cloud_->InjectFault(zqe_cloud::Fault::Delay("vcs", "store", 1500));
            SyncConfigHandle h = add(type, local, server);
            ASSERT_TRUE(waitFor([&] { return cloud_->FaultsTaken("vcs", "store") > held; },
                                std::chrono::milliseconds(30000)));
            writeFile(local, "f.bin", std::string(20000, 'b'), kT0 + 5);  // same size, later time
            if (reported) mgr_->ReportLocalChange(h, local);
            EXPECT_TRUE(waitFor(
                [&] {
                    SyncConfigStatus s;
                    bool e = false, w = false;
                    mgr_->SyncConfig_GetStatus(h, s, e, w);
                    return s == SYNC_CONFIG_STATUS_DONE && !w && !e && cloudHolds(*cloud_, server, local);
                },
                std::chrono::milliseconds(30000)))
                << "cloud revision " << cloudObjects(*cloud_)[server + "/f.bin"].first;
            remove(h);
        }
    }
}

// A tree of 90 files in 6 folders changed on both devices at once: edits on each side,
// edits of the same files on both, new files, deleted files, and a folder deleted on the
// tablet while the phone edits a file in it. Both devices and the cloud settle to the same
// files with no edit lost; a further pass of both finds nothing to do and writes nothing
// to the cloud.
TEST_F(SyncCloudTwoDevicesTest, ALargeTreeChangedOnBothSidesSettlesAndStaysQuiet) {
    auto path = [](int i) { return "d" + std::to_string(i / 15) + "/f" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < 90; i++) writeFile(a_, path(i), "base " + std::to_string(i), kT0);
    startBoth();
    ASSERT_TRUE(settle(std::chrono::milliseconds(120000))) << state();

    std::set<std::string> mustAppear;  // contents that must survive somewhere
    for (int i = 0; i < 20; i++) {
        writeFile(a_, path(i), "phone " + std::to_string(i), kT0 + 10);
        mustAppear.insert("phone " + std::to_string(i));
    }
    for (int i = 12; i < 32; i++) {
        writeFile(b_, path(i), "tablet " + std::to_string(i), kT0 + 20);
        mustAppear.insert("tablet " + std::to_string(i));
    }
    for (int i = 0; i < 20; i++) {
        writeFile(a_, "new/phone" + std::to_string(i) + ".txt", "new phone " + std::to_string(i), kT0 + 10);
        writeFile(b_, "new/tablet" + std::to_string(i) + ".txt", "new tablet " + std::to_string(i), kT0 + 20);
        mustAppear.insert("new phone " + std::to_string(i));
        mustAppear.insert("new tablet " + std::to_string(i));
    }
    for (int i = 60; i < 66; i++) ASSERT_EQ(0, unlink((a_ + "/" + path(i)).c_str()));
    writeFile(a_, path(80), "phone 80", kT0 + 10);
    mustAppear.insert("phone 80");
    removeTree(b_, "d5");
    mgr_->ReportLocalChange(ha_, a_);
    mgr_->ReportLocalChange(hb_, b_);
    notify();
    ASSERT_TRUE(settle(std::chrono::milliseconds(120000))) << state();

    const auto files = localFiles(a_);
    std::set<std::string> contents;
    for (const auto& f : files) contents.insert(f.second);
    for (const auto& c : mustAppear) EXPECT_TRUE(contents.count(c)) << c;
    for (int i = 60; i < 66; i++) EXPECT_FALSE(files.count(path(i))) << path(i);
    for (int i = 75; i < 90; i++)
        if (i != 80) EXPECT_FALSE(files.count(path(i))) << path(i);
    for (int i = 32; i < 60; i++) EXPECT_EQ("base " + std::to_string(i), files.at(path(i)));

    // Quiet afterwards: one more full pass on both devices writes nothing to the cloud.
    const int64_t version = datasetVersion();
    for (const char* op : {"filemetadata", "store", "file", "dir"})
        cloud_->InjectFault(zqe_cloud::Fault::Delay("vcs", op, 0, 1000000));
    const int listings = cloud_->FaultsTaken("vcs", "dir");
    mgr_->ReportLocalChange(ha_, a_);
    mgr_->ReportLocalChange(hb_, b_);
    notify();
    ASSERT_TRUE(waitFor([&] { return cloud_->FaultsTaken("vcs", "dir") > listings && quiet(ha_) && quiet(hb_); },
                        std::chrono::milliseconds(60000)));
    EXPECT_EQ(version, datasetVersion());
    EXPECT_EQ(0, cloud_->FaultsTaken("vcs", "filemetadata"));
    EXPECT_EQ(0, cloud_->FaultsTaken("vcs", "store"));
    EXPECT_EQ(0, cloud_->FaultsTaken("vcs", "file"));
    EXPECT_EQ(files, localFiles(b_));
}

// A synced file replaced by a folder of its name, and a synced folder by a file: the other
// device ends with the new kinds and their contents.
TEST_F(SyncCloudTwoDevicesTest, AFileBecomingAFolderAndBackReachesTheOtherDevice) {
    writeFile(a_, "k", "was a file", kT0);
    writeFile(a_, "j/inner.txt", "was in a folder", kT0);
    writeFile(a_, "keep.txt", "keep", kT0);
    startBoth();
    ASSERT_TRUE(settle()) << state();
    ASSERT_EQ(0, unlink((a_ + "/k").c_str()));
    writeFile(a_, "k/now.txt", "now a folder", kT0 + 10);
    removeTree(a_, "j");
    writeFile(a_, "j", "now a file", kT0 + 10);
    mgr_->ReportLocalChange(ha_, a_);
    ASSERT_TRUE(settle()) << state();
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"k/now.txt", "now a folder"}, {"j", "now a file"}, {"keep.txt", "keep"}}),
              localFiles(b_));
}

// ---------------------------------------------------------------------------------------
// Memory of a large upload. The engine runs in a child forked before the cloud starts (so
// the cloud, which holds a request's body in memory, does not count in the measured
// process); the parent starts the cloud, signs the device in and hands the child what it
// needs through a pipe. The child reports its resident size before the configuration
// starts and its peak after the upload.

// Under the address sanitizer the upload is slow, so the file is an eighth of the size;
// the bound stays, which a body read whole (128 MiB) could not meet. The sanitizer's
// quarantine of freed buffers would otherwise grow the resident size with every byte that
// passes through; this binary keeps it small.
#ifdef SYNC_TEST_ASAN
const uint64_t kBigFile = 128ull << 20;
#else
const uint64_t kBigFile = 1ull << 30;
#endif
const long kMaxGrowthKb = 64 * 1024;

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + strlen(field), nullptr, 10);
    return -1;
}

void writeStrings(int fd, const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += std::to_string(s.size()) + "\n" + s;
    for (size_t done = 0; done < out.size();) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool readStrings(int fd, size_t count, std::vector<std::string>& items) {
    std::string in;
    char buf[4096];
    auto parse = [&] {
        items.clear();
        size_t pos = 0;
        while (items.size() < count) {
            size_t nl = in.find('\n', pos);
            if (nl == std::string::npos) return false;
            size_t len = std::strtoul(in.c_str() + pos, nullptr, 10);
            if (in.size() < nl + 1 + len) return false;
            items.push_back(in.substr(nl + 1, len));
            pos = nl + 1 + len;
        }
        return true;
    };
    while (!parse()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 280000) != 1) return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The child: ca file, resolve list, url prefix, ticket, user, device, session, dataset,
// local folder in; "ok <rss before> <peak>" out.
void uploadChild(int in, int out) {
    std::vector<std::string> p;
    if (!readStrings(in, 9, p)) _exit(2);
    VPLHttp2::SetCaFile(p[0]);
    VPLHttp2::SetResolveList(p[1]);
    SyncConfig_SetVcsOps(nullptr);
    SyncConfigTiming t;
    t.attemptWait = 2000;
    t.errorRetryWait = 300000;
    SyncConfig_SetTiming(t);
    const uint64_t user = std::stoull(p[4]);
    DatasetAccessInfo access;
    access.urlPrefix = p[2];
    access.serviceTicket = p[3];
    access.deviceId = std::stoull(p[5]);
    access.sessionHandle = std::stoull(p[6]);
    const long before = statusKb("VmRSS:");
    int err = 0;
    SyncConfigManager* mgr = CreateSyncConfigManager(err);
    SyncConfigHandle h = nullptr;
    if (!mgr || mgr->SyncConfig_Add(h, user, VcsDataset(std::stoull(p[7]), VcsCategory::metadata()),
                                    SYNC_TYPE_TWO_WAY, SyncPolicy(), p[8], "big", access, nullptr, false, nullptr,
                                    nullptr) != 0)
        _exit(3);
    mgr->SyncConfig_Enable(h);
    bool done = waitFor(
        [&] {
            SyncConfigStatus s;
            bool e = false, w = false;
            mgr->SyncConfig_GetStatus(h, s, e, w);
            return s == SYNC_CONFIG_STATUS_DONE && !w && !e;
        },
        std::chrono::milliseconds(600000));
    const long peak = statusKb("VmHWM:");
    mgr->SyncConfig_Remove(h);
    DestroySyncConfigManager(mgr);
    writeStrings(out, {done ? "ok" : "timeout", std::to_string(before), std::to_string(peak)});
    _exit(0);
}

class SyncCloudMemoryTest : public CloudTest {
protected:
    void SetUp() override {
        local_ = dir_.sub("big");
        ASSERT_EQ(0, mkdir(local_.c_str(), 0755));
        int fd = open((local_ + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kBigFile)));  // sparse: no disk, no memory
        close(fd);
        ASSERT_EQ(0, pipe(toChild_));
        ASSERT_EQ(0, pipe(fromChild_));
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            close(toChild_[1]);
            close(fromChild_[0]);
            uploadChild(toChild_[0], fromChild_[1]);
        }
        close(toChild_[0]);
        close(fromChild_[1]);
        CloudTest::SetUp();
    }
    void TearDown() override {
        close(toChild_[1]);
        close(fromChild_[0]);
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        CloudTest::TearDown();
    }
    std::string local_;
    int toChild_[2] = {-1, -1}, fromChild_[2] = {-1, -1};
    pid_t child_ = -1;
};

// A 1 GiB file goes up through two-way sync with the uploading process's peak resident
// size growing by less than 64 MiB (relaxed under the address sanitizer, see above): the
// body is read in pieces as it is sent.
TEST_F(SyncCloudMemoryTest, ALargeFileUploadsWithBoundedMemory) {
    ASSERT_TRUE(cloud_->CreateUser("kim", "pw"));
    Device phone = SignIn("kim", "pw");
    Link(phone, "phone");
    vsd::AddDataSetInput in;
    *in.mutable_session() = Session(phone);
    in.set_userid(phone.userId);
    in.set_datasetname("Photos");
    in.set_datasettypeid(vsd::MEDIA);
    vsd::AddDataSetOutput out;
    ASSERT_EQ(VPLVsDirectory_AddDataSet(vsds_, kTimeout, in, &out), 0);
    writeStrings(toChild_[1], {cloud_->CaPath(), cloud_->ResolveList(),
                               "https://" + cloud_->ClusterHost(1) + ":" + std::to_string(cloud_->Ports().vcs),
                               phone.vsTicket, std::to_string(phone.userId), std::to_string(phone.deviceId),
                               std::to_string(phone.sessionHandle), std::to_string(out.datasetid()), local_});
    std::vector<std::string> r;
    ASSERT_TRUE(readStrings(fromChild_[0], 3, r));
    ASSERT_EQ("ok", r[0]);
    const long growth = std::stol(r[2]) - std::stol(r[1]);
    EXPECT_LT(growth, kMaxGrowthKb) << "peak " << r[2] << " kB, before " << r[1] << " kB";
    // The bytes arrived whole.
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    ASSERT_TRUE(sha);
    EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
    std::vector<unsigned char> zeros(1 << 20, 0);
    for (uint64_t done = 0; done < kBigFile; done += zeros.size()) EVP_DigestUpdate(sha, zeros.data(), zeros.size());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_DigestFinal_ex(sha, md, &mdLen);
    EVP_MD_CTX_free(sha);
    std::string hex;
    char b[3];
    for (unsigned int i = 0; i < mdLen; i++) {
        snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    auto objects = cloudObjects(*cloud_);
    ASSERT_TRUE(objects.count("big/big.bin"));
    EXPECT_EQ(hex, objects["big/big.bin"].second);
}

}  // namespace
}  // namespace zqe_cloud_test
