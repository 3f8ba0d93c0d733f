// Two devices of one user, each a zqe_device process with the whole daemon, against the
// loopback cloud (the zqe_cloud program, publishing the photo stream as the service does):
// pictures taken on one device arrive byte-exact on the other with their low-resolution
// copies and the events an app shows; a two-way folder converges after creates, edits,
// deletes and a conflict. Every wait is bounded; the devices are stopped (killed when
// they do not stop) and every folder removed at the end of each test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "device_driver.h"
#include "pc_media.h"
#include "test_support.h"

namespace {

using zqe_device::DeviceProcess;
using zqe_device::Event;
using zqe_device::FeatureState;
using zqe_device::Json;
using Millis = std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr const char* kUser = "kim";
constexpr const char* kPassword = "pw-Larch-4";
// Generous but finite: every step of these tests waits at most this long.
constexpr Millis kWait{60000};
// What a failed test shows of each device's logs, at most.
constexpr size_t kLogBytes = 48000;

// Bounded polls of the two devices' results.
bool Eventually(const std::function<bool()>& done, Millis limit = kWait) { return zqe_test::Eventually(done, limit); }

// The regular files below `root` (relative path -> bytes), the engine's own folder left out.
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root, ec).string();
        if (rel.rfind(".sync_temp", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec)) out[rel] = zqe_test::ReadFile(it->path().string());
    }
    return out;
}

// Writes `bytes` at `path` with a modification time no earlier write of this process
// had: the folder sync notices changes by whole-second modification times, and a test
// runs many steps within one second.
bool Edit(const std::string& path, const std::string& bytes) {
    static time_t next = std::time(nullptr) + 60;
    if (!zqe_test::WriteFile(path, bytes)) return false;
    const timespec times[2] = {{next, 0}, {next, 0}};
    ++next;
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::string Describe(const std::map<std::string, std::string>& tree) {
    std::string out;
    for (const auto& [name, bytes] : tree) out += name + " (" + std::to_string(bytes.size()) + " bytes)\n";
    return out;
}

class TwoDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cloud runs as a program of its own too, so that this process has only the
        // driver's threads.
        ASSERT_TRUE(cloud_.Start(dir_.sub("cloud"), kWait)) << cloud_.LastError();
        ASSERT_TRUE(cloud_.CreateUser(kUser, kPassword));
    }
    void TearDown() override {
        a_.Stop();
        b_.Stop();
        cloud_.Stop();
        TellLogsIfFailed();
    }
    // After a failure, what each device wrote: its standard error (sanitizer reports,
    // failed starts) and the end of its daemon's log (connections, retries, downloads).
    // Told once, while the devices' folders are still there.
    void TellLogsIfFailed() {
        if (!HasFailure() || told_) return;
        told_ = true;
        for (const auto& [name, device] : {std::pair{"a", &a_}, std::pair{"b", &b_}})
            std::fprintf(stderr, "=== device %s ===\n%s", name, device->LogTail(kLogBytes).c_str());
    }
    // Stops the devices and tells their logs at the end of a test whose device keeps its
    // folders on a disk that goes before the fixture's TearDown.
    struct StopAndTellBeforeTheDiskGoes {
        TwoDevicesTest* test;
        ~StopAndTellBeforeTheDiskGoes() {
            test->a_.Stop();
            test->b_.Stop();
            test->TellLogsIfFailed();
        }
    };

    std::vector<std::string> Args(const std::string& device, std::vector<std::string> more) const {
        std::vector<std::string> args{"--cloud", cloud_.ServicesPath(), "--data", dir_.sub(device + "/data"),
                                      "--user", kUser, "--name", "device " + device};
        zqe_device::AddPasswordFile(&args, dir_.sub("password"), kPassword);
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    void StartBoth(std::vector<std::string> aArgs, std::vector<std::string> bArgs) {
        ASSERT_TRUE(a_.Start(Args("a", std::move(aArgs)), kWait)) << a_.LastError();
        ASSERT_TRUE(b_.Start(Args("b", std::move(bArgs)), kWait)) << b_.LastError();
        EXPECT_EQ(a_.UserId(), b_.UserId());
        EXPECT_NE(a_.DeviceId(), b_.DeviceId());
        EXPECT_NE(a_.HttpPort(), 0);
    }
    // The id of the user's dataset `name` as device `d` lists it; 0 when none.
    static uint64_t DatasetId(DeviceProcess& d, const std::string& name) {
        std::optional<Json> reply = d.Command("datasets", kWait);
        if (!reply) return 0;
        for (const Json& ds : (*reply)["datasets"])
            if (ds.value("name", std::string()) == name) return ds["id"].get<uint64_t>();
        return 0;
    }

    zqe_test::TempDir dir_{"zqe_devices"};
    zqe_device::CloudProcess cloud_;
    DeviceProcess a_, b_;
    bool told_ = false;
};

TEST_F(TwoDevicesTest, PhotosTakenOnOneDeviceArriveOnTheOtherWithLowResolutionCopies) {
    ASSERT_NO_FATAL_FAILURE(StartBoth({"--camera", dir_.sub("a/camera")},
                                      {"--photos", dir_.sub("b/photos"), "--lowres", dir_.sub("b/lowres")}));
    std::optional<Json> devices = b_.Command("devices", kWait);
    ASSERT_TRUE(devices);
    EXPECT_EQ((*devices)["devices"].size(), 2u) << devices->dump();

    // Pictures with their capture dates in EXIF, as a camera writes them.
    const std::vector<std::pair<std::string, std::string>> shots = {
        {"IMG_0001.jpg", "2026:03:01 09:15:00"}, {"IMG_0002.jpg", "2026:03:02 18:40:12"},
        {"IMG_0003.jpg", "2026:03:04 07:05:59"}};
    std::map<std::string, std::string> taken;
    for (size_t i = 0; i < shots.size(); ++i) {
        const std::string jpeg = zqe_pc::MakeJpeg(320 + 64 * static_cast<int>(i), 240, static_cast<int>(i) + 1,
                                                  shots[i].second);
        ASSERT_FALSE(jpeg.empty());
        ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("a/camera/" + shots[i].first), jpeg));
        // The stream keeps a folder per taking device.
        taken[std::to_string(a_.DeviceId()) + "/" + shots[i].first] = jpeg;
    }
    const size_t aFrom = a_.LineCount(), bFrom = b_.LineCount();
    std::optional<Json> sync = a_.Command("sync", kWait);
    ASSERT_TRUE(sync);
    EXPECT_EQ((*sync)["rc"], 0);

    // Device A: the upload is syncing with pictures pending, then in sync with none.
    size_t at = 0;
    ASSERT_TRUE(a_.WaitFor(FeatureState("SYNC_FEATURE_PHOTRAIL_UPLOAD", "CCD_FEATURE_STATE_SYNCING"), kWait, aFrom, &at));
    ASSERT_TRUE(a_.WaitFor(FeatureState("SYNC_FEATURE_PHOTRAIL_UPLOAD", "CCD_FEATURE_STATE_IN_SYNC"),
                           kWait, at));

    // Device B: every picture byte-exact, and its low-resolution copy as the stream made it.
    std::map<std::string, std::string> expectedLow;
    for (const auto& [name, jpeg] : taken) expectedLow[name] = zqe_pc::ScaleJpegKeepingExif(jpeg);
    EXPECT_TRUE(Eventually([&] { return Tree(dir_.sub("b/photos")) == taken; }))
        << Describe(Tree(dir_.sub("b/photos")));
    EXPECT_TRUE(Eventually([&] { return Tree(dir_.sub("b/lowres")) == expectedLow; }))
        << Describe(Tree(dir_.sub("b/lowres")));
    for (const auto& [name, low] : expectedLow) EXPECT_LT(low.size(), taken[name].size()) << name;

    // ... with what an app needs to show it: the stream's content changed, the downloads
    // were syncing and ended in sync.
    const uint64_t stream = DatasetId(b_, "Photrail");
    ASSERT_NE(stream, 0u);
    EXPECT_TRUE(b_.WaitFor(Event("dataset_content_change",
                                 [&](const Json& j) { return j.value("dataset_id", uint64_t{0}) == stream; }),
                           kWait, bFrom));
    for (const char* feature : {"SYNC_FEATURE_PHOTRAIL_DOWNLOAD_FULL_RES", "SYNC_FEATURE_PHOTRAIL_DOWNLOAD_LOW_RES"}) {
        size_t syncing = 0;
        ASSERT_TRUE(b_.WaitFor(FeatureState(feature, "CCD_FEATURE_STATE_SYNCING"), kWait, bFrom, &syncing)) << feature;
        EXPECT_TRUE(b_.WaitFor(FeatureState(feature, "CCD_FEATURE_STATE_IN_SYNC"), kWait, syncing)) << feature;
    }
    EXPECT_EQ(a_.Stop(), 0);
    EXPECT_EQ(b_.Stop(), 0);
}

TEST_F(TwoDevicesTest, ATwoWayFolderConvergesAfterCreatesEditsDeletesAndAConflict) {
    const std::string fa = dir_.sub("a/folder"), fb = dir_.sub("b/folder");
    ASSERT_NO_FATAL_FAILURE(StartBoth({"--sync", fa + "=/sync"}, {"--sync", fb}));
    auto converged = [&](const std::map<std::string, std::string>& want) {
        return Eventually([&] { return Tree(fa) == want && Tree(fb) == want; });
    };
    auto sync = [](DeviceProcess& d) {
        std::optional<Json> r = d.Command("sync", kWait);
        return r && (*r)["rc"] == 0;
    };

    // Creates on A, one of them in a sub-folder.
    fs::create_directories(fa + "/trips");
    ASSERT_TRUE(Edit(fa + "/list.txt", "milk\neggs\n"));
    ASSERT_TRUE(Edit(fa + "/trips/rome.txt", "day 1: forum\n"));
    ASSERT_TRUE(Edit(fa + "/old.txt", "to be deleted\n"));
    std::map<std::string, std::string> want = {
        {"list.txt", "milk\neggs\n"}, {"trips/rome.txt", "day 1: forum\n"}, {"old.txt", "to be deleted\n"}};
    ASSERT_TRUE(sync(a_));
    ASSERT_TRUE(converged(want)) << "A:\n" << Describe(Tree(fa)) << "B:\n" << Describe(Tree(fb));

    // An edit and a create on B.
    ASSERT_TRUE(Edit(fb + "/list.txt", "milk\neggs\nbread\n"));
    ASSERT_TRUE(Edit(fb + "/trips/paris.txt", "louvre\n"));
    want["list.txt"] = "milk\neggs\nbread\n";
    want["trips/paris.txt"] = "louvre\n";
    ASSERT_TRUE(sync(b_));
    ASSERT_TRUE(converged(want)) << "A:\n" << Describe(Tree(fa)) << "B:\n" << Describe(Tree(fb));

    // A delete on A.
    ASSERT_TRUE(fs::remove(fa + "/old.txt"));
    want.erase("old.txt");
    ASSERT_TRUE(sync(a_));
    ASSERT_TRUE(converged(want)) << "A:\n" << Describe(Tree(fa)) << "B:\n" << Describe(Tree(fb));

    // A conflict: B changes its copy without syncing while A's change of the same file
    // goes up. B keeps its own text as a conflict copy beside A's, and both devices end
    // with both.
    ASSERT_TRUE(Edit(fb + "/trips/rome.txt", "day 1: colosseum (b)\n"));
    ASSERT_TRUE(Edit(fa + "/trips/rome.txt", "day 1: forum, palatine (a)\n"));
    ASSERT_TRUE(sync(a_));
    auto conflictCopies = [](const std::map<std::string, std::string>& tree) {
        std::map<std::string, std::string> out;
        for (const auto& [name, bytes] : tree)
            if (name.rfind("trips/rome (conflict ", 0) == 0) out[name] = bytes;
        return out;
    };
    ASSERT_TRUE(Eventually([&] { return conflictCopies(Tree(fb)).size() == 1; })) << Describe(Tree(fb));
    ASSERT_TRUE(sync(b_));  // the copy is a new file of B's
    want["trips/rome.txt"] = "day 1: forum, palatine (a)\n";
    const auto copies = conflictCopies(Tree(fb));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.begin()->second, "day 1: colosseum (b)\n");
    want.insert(*copies.begin());
    EXPECT_TRUE(converged(want)) << "A:\n" << Describe(Tree(fa)) << "B:\n" << Describe(Tree(fb));

    // What the app shows: the folder sync was syncing and is in sync again.
    EXPECT_TRUE(a_.WaitFor(FeatureState("SYNC_FEATURE_NOTES", "CCD_FEATURE_STATE_IN_SYNC"), kWait));
    EXPECT_TRUE(b_.WaitFor(FeatureState("SYNC_FEATURE_NOTES", "CCD_FEATURE_STATE_IN_SYNC"), kWait));
    EXPECT_EQ(a_.Stop(), 0);
    EXPECT_EQ(b_.Stop(), 0);
}

// Device B's disk (its daemon's data, photo and folder-sync folders) is full while device A
// takes photos and changes the synced folder: no photo or file of B is cut or lost, B
// stops cleanly and may be started again on the full disk, and once space is back B, still
// signed in as the same user, gets everything.
TEST_F(TwoDevicesTest, ADeviceWithAFullDiskLosesNothingAndCatchesUpOnceSpaceIsBack) {
    std::string why;
    auto disk = zqe_test::SmallDisk::Mount(std::size_t{96} << 20, &why);
    if (!disk) GTEST_SKIP() << why;
    const StopAndTellBeforeTheDiskGoes tell{this};
    const std::string b = disk->root();
    auto bArgs = [&] {
        std::vector<std::string> args{"--cloud", cloud_.ServicesPath(), "--data", b + "/data", "--user", kUser,
                                      "--name", "device b", "--photos", b + "/photos", "--lowres", b + "/lowres",
                                      "--sync", b + "/folder", "--conf", "syncDownRetryInterval=2"};
        zqe_device::AddPasswordFile(&args, dir_.sub("password"), kPassword);
        return args;
    };
    ASSERT_TRUE(a_.Start(Args("a", {"--camera", dir_.sub("a/camera"), "--sync", dir_.sub("a/folder") + "=/sync"}), kWait))
        << a_.LastError();
    ASSERT_TRUE(b_.Start(bArgs(), kWait)) << b_.LastError();
    const uint64_t user = b_.UserId();
    const std::string kept(50000, 'k');
    ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("a/folder/kept.txt"), kept));
    ASSERT_TRUE(a_.Command("sync", kWait));
    ASSERT_TRUE(Eventually([&] { return Tree(b + "/folder") == std::map<std::string, std::string>{{"kept.txt", kept}}; }))
        << Describe(Tree(b + "/folder"));

    ASSERT_TRUE(disk->Fill(0));
    const size_t bFrom = b_.LineCount();
    std::map<std::string, std::string> taken;
    for (int i = 0; i < 3; ++i) {
        const std::string jpeg = zqe_pc::MakeJpeg(640 + 64 * i, 480, i + 1, "2026:03:0" + std::to_string(i + 1) + " 09:15:00");
        ASSERT_FALSE(jpeg.empty());
        const std::string name = "IMG_000" + std::to_string(i) + ".jpg";
        ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("a/camera/" + name), jpeg));
        taken[std::to_string(a_.DeviceId()) + "/" + name] = jpeg;
    }
    const std::map<std::string, std::string> folder = {{"kept.txt", std::string(300000, 'K')},
                                                       {"new.txt", std::string(300000, 'n')}};
    for (const auto& [name, bytes] : folder) ASSERT_TRUE(zqe_test::WriteFile(dir_.sub("a/folder/" + name), bytes));
    const size_t aFrom = a_.LineCount();
    ASSERT_TRUE(a_.Command("sync", kWait));
    size_t at = 0;
    ASSERT_TRUE(a_.WaitFor(FeatureState("SYNC_FEATURE_PHOTRAIL_UPLOAD", "CCD_FEATURE_STATE_SYNCING"), kWait, aFrom, &at));
    ASSERT_TRUE(a_.WaitFor(FeatureState("SYNC_FEATURE_PHOTRAIL_UPLOAD", "CCD_FEATURE_STATE_IN_SYNC"), kWait, at));
    // B has heard of the new photos while its disk is full.
    ASSERT_TRUE(b_.WaitFor(Event("dataset_content_change"), kWait, bFrom));
    for (const auto& [name, bytes] : Tree(b + "/photos")) EXPECT_EQ(bytes, taken[name]) << name;
    const std::string keptNow = Tree(b + "/folder")["kept.txt"];
    EXPECT_TRUE(keptNow == kept || keptNow == folder.at("kept.txt")) << keptNow.size() << " bytes";
    EXPECT_EQ(b_.Stop(), 0);
    // Started on the full disk, B may not get its settings stored (its start then ends
    // with an error line); either way it runs once space is back.
    if (b_.Start(bArgs(), kWait)) EXPECT_EQ(b_.Stop(), 0);
    disk->Free();
    ASSERT_TRUE(b_.Start(bArgs(), kWait)) << b_.LastError();
    EXPECT_EQ(b_.UserId(), user);
    EXPECT_TRUE(Eventually([&] { return Tree(b + "/photos") == taken; })) << Describe(Tree(b + "/photos"));
    EXPECT_TRUE(Eventually([&] { return Tree(b + "/folder") == folder; })) << Describe(Tree(b + "/folder"));
    for (const Json& line : b_.Lines()) EXPECT_NE(line.value("event", std::string()), "user_logout") << line.dump();
    EXPECT_EQ(b_.Stop(), 0);
    EXPECT_EQ(a_.Stop(), 0);
}

TEST(DeviceProgram, UsageErrorsAndAMissingCloudEndWithoutAReadyLine) {
    zqe_test::TempDir dir{"zqe_device_usage"};
    std::vector<std::string> password;
    zqe_device::AddPasswordFile(&password, dir.sub("password"), "p");
    const std::string file = password.back();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;  // in its standard error
    };
    const std::vector<Case> cases = {
        {{"--data", dir.sub("d"), "--user", "u", "--password-file", file}, 2, "--cloud"},  // no --cloud
        {{"--cloud", dir.sub("none.json"), "--data", dir.sub("d"), "--user", "u", "--password-file", file}, 1,
         "none.json"},
        {{"--cloud", dir.sub("none.json"), "--data", dir.sub("d"), "--user", "u", "--password-file", file, "--sync",
          dir.sub("f") + "=/elsewhere"},
         2, "/sync"},  // the daemon's two-way sync has one server folder
        // The password never on the command line, where every user of the machine reads it.
        {{"--cloud", dir.sub("none.json"), "--data", dir.sub("d"), "--user", "u", "--password", "p"}, 2,
         "--password is not taken"},
        {{"--cloud", dir.sub("none.json"), "--data", dir.sub("d"), "--user", "u", "--password-file",
          dir.sub("missing")},
         2, dir.sub("missing")},
    };
    for (const Case& c : cases) {
        zqe_device::ChildProcess child;
        std::vector<std::string> argv{ZQE_DEVICE_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string err = dir.sub("stderr.log");
        std::filesystem::remove(err);
        ASSERT_TRUE(child.Spawn(argv, err));
        EXPECT_FALSE(child.WaitFor(Event("ready"), kWait));
        EXPECT_EQ(child.Stop(kWait), c.status) << c.args.back();
        EXPECT_NE(zqe_test::ReadFile(err).find(c.said), std::string::npos) << zqe_test::ReadFile(err);
    }
}

// A child that does not exit when told is killed after its grace, and what its threads
// were doing is told first (the test's output is all that is left of it).
TEST(ChildProcessTest, OneThatDoesNotExitWhenToldIsDescribedThenKilled) {
    zqe_device::ChildProcess child;
    ASSERT_TRUE(child.Spawn({"/bin/sh", "-c", "trap '' TERM; echo '{\"event\":\"up\"}'; while :; do sleep 1; done"}, ""));
    ASSERT_TRUE(child.WaitFor(Event("up"), kWait));
    testing::internal::CaptureStderr();
    const int status = child.Stop(std::chrono::milliseconds(200));
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_FALSE(child.Running());
    EXPECT_NE(told.find("did not exit when told to"), std::string::npos) << told;
    EXPECT_NE(told.find(" sh "), std::string::npos) << "its thread, by name: " << told;
}

TEST(DeviceProgram, TheInProcessCloudWritesWhatTheDevicesRead) {
    zqe_test::TempDir dir{"zqe_device_cloud"};
    std::string error;
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud = zqe_device::StartInProcessCloud(dir.sub("cloud"), &error);
    ASSERT_TRUE(cloud) << error;
    const Json services = Json::parse(zqe_test::ReadFile(dir.sub("cloud/services.json")), nullptr, false);
    for (const char* key : {"ias", "vsds", "nus", "vcs", "ans", "control", "domain", "ca", "resolve"})
        EXPECT_TRUE(services.contains(key)) << key;
    EXPECT_TRUE(cloud->CreateUser(kUser, kPassword));
    cloud->Stop();
}

}  // namespace
