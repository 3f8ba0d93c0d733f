// Faults end to end, with the loopback cloud and the devices as processes of their own:
// device A killed with SIGKILL in the middle of its photo-stream uploads and started
// again, the cloud (and device B itself) killed and started again in the middle of device
// B's downloads, and a session the cloud expires. After each, everything converges on
// device B: every photo there once, byte-exact (hash-checked), uploaded once and in the
// stream once, with its low-resolution copy.
#include <gtest/gtest.h>


#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_driver.h"
#include "device_faults_peers.h"
#include "pc_media.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using device_faults::CloudChild;
using zqe_device::DeviceProcess;
using zqe_device::Event;

constexpr auto kConverge = 90s;  // generous for a loaded machine, but finite
constexpr auto kStart = 60s;

std::string Sha1Hex(const std::string& bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// The regular files below `dir` (relative path -> SHA-1 of the bytes); names starting
// with a dot (the engines' own folders and partial files) are left out with what is in
// them.
std::map<std::string, std::string> FileHashes(const std::string& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec))
            out[fs::relative(it->path(), dir, ec).string()] = Sha1Hex(zqe_test::ReadFile(it->path().string()));
    }
    return out;
}

std::multiset<std::string> Values(const std::map<std::string, std::string>& m) {
    std::multiset<std::string> out;
    for (const auto& [k, v] : m) out.insert(v);
    return out;
}

// The seed of a test's kill points: ZQE_FAULT_SEED when set (to replay a failure),
// else a fresh one; printed either way.
unsigned Seed() {
    const char* fixed = std::getenv("ZQE_FAULT_SEED");
    const unsigned seed = fixed != nullptr ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
    std::printf("kill points from seed %u (ZQE_FAULT_SEED=%u replays them)\n", seed, seed);
    return seed;
}

// Waits (at most kConverge) until `reached` holds, looking at random short intervals, so
// that what comes next strikes at a point of the transfers the seed picks.
void WaitAtRandom(std::mt19937& random, const std::function<bool()>& reached) {
    const auto end = std::chrono::steady_clock::now() + kConverge;
    while (!reached() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 20));
}

class DeviceFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.Start(dir_.sub("cloud"))) << cloud_.LastError();
        int status = 0;
        const json made = cloud_.Control("POST", "/users", json{{"name", "kim"}, {"password", "pw"}}, &status);
        ASSERT_EQ(status, 200) << made.dump();
    }

    // Starts (or starts again, on the same folder) the device `name` with `extra`
    // arguments, and waits for its "ready" line.
    void StartDevice(DeviceProcess& device, const std::string& name, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--cloud", cloud_.ServicesPath(), "--data", dir_.sub(name), "--user", "kim",
                                         "--name", name,
                                         // retries after the cloud was away come soon
                                         "--conf", "syncUpRetryInterval=2", "--conf", "syncDownRetryInterval=2"};
        zqe_device::AddPasswordFile(&args, dir_.sub("password"), "pw");
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(device.Start(args, kStart)) << name << ": " << device.LastError();
    }

    // Quits both devices; each must shut down by itself within the bound (the status is
    // not 0 when the sanitizer finds something to report at exit).
    void StopDevices(DeviceProcess& a, DeviceProcess& b) {
        for (DeviceProcess* d : {&a, &b}) {
            const int status = d->Stop();
            EXPECT_TRUE(status == 0 || status == 1) << "a device did not shut down by itself: " << status;
        }
    }

    // Photos of the round: JPEGs with EXIF capture dates, each picture its own.
    std::map<std::string, std::string> MakePhotos(int round, int count) {
        std::map<std::string, std::string> photos;
        for (int i = 0; i < count; ++i) {
            const int seed = round * 100 + i;
            char date[32];
            std::snprintf(date, sizeof date, "2024:0%d:1%d 10:%02d:00", 1 + round % 9, i % 10, i);
            const std::string jpeg = zqe_pc::MakeJpeg(640 + 16 * i, 480, seed, date);
            EXPECT_FALSE(jpeg.empty());
            photos["IMG_" + std::to_string(round) + "_" + std::to_string(i) + ".jpg"] = jpeg;
        }
        return photos;
    }

    void WritePhotos(const std::string& camera, const std::map<std::string, std::string>& photos) {
        std::filesystem::create_directories(camera);
        for (const auto& [name, bytes] : photos) {
            // Written beside and renamed in, as a camera finishes a picture.
            const std::string tmp = camera + "/." + name + ".part";
            ASSERT_TRUE(zqe_test::WriteFile(tmp, bytes));
            std::filesystem::rename(tmp, camera + "/" + name);
        }
    }

    // The user's photo-stream objects as the cloud lists them: path -> SHA-1 of its
    // latest revision (a photo sent again after a kill is a new revision of its path,
    // not a second photo).
    std::map<std::string, std::string> CloudObjects() {
        int status = 0;
        const json user = cloud_.Control("GET", "/users/kim", json(), &status);
        std::map<std::string, std::string> out;
        if (status != 200) return out;
        for (const json& o : user.at("objects")) out[o.value("path", "")] = o.value("sha1", "");
        return out;
    }
    // The SHA-1s of `of` among the pictures devices uploaded (every path outside the
    // stream's published "photos/" and "lowres/" folders), each once per path.
    std::multiset<std::string> Uploaded(const std::set<std::string>& of) {
        std::multiset<std::string> out;
        for (const auto& [path, sha1] : CloudObjects())
            if (path.rfind("photos/", 0) != 0 && path.rfind("lowres/", 0) != 0 && of.count(sha1)) out.insert(sha1);
        return out;
    }
    std::multiset<std::string> Published() {
        std::multiset<std::string> out;
        for (const auto& [path, sha1] : CloudObjects())
            if (path.rfind("photos/", 0) == 0) out.insert(sha1);
        return out;
    }

    // Waits until device B's photo folder holds exactly `photos` (names may differ, bytes
    // may not), each uploaded once and in the stream once, and (with `lowresDir`) a
    // low-resolution copy of each.
    void ExpectConverged(const std::string& photosDir, const std::map<std::string, std::string>& photos,
                         const std::string& lowresDir = "") {
        std::multiset<std::string> want;
        std::set<std::string> wanted;
        for (const auto& [name, bytes] : photos) {
            want.insert(Sha1Hex(bytes));
            wanted.insert(Sha1Hex(bytes));
        }
        const auto end = std::chrono::steady_clock::now() + kConverge;
        std::map<std::string, std::string> got;
        while (std::chrono::steady_clock::now() < end) {
            got = FileHashes(photosDir);
            if (Values(got) == want) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(Values(got), want) << "device B's photo folder did not converge";
        EXPECT_EQ(got.size(), photos.size()) << "a photo is missing or came twice";
        EXPECT_EQ(Uploaded(wanted), want) << "a photo was not uploaded, or uploaded under two names";
        EXPECT_EQ(Published(), want) << "the stream lost a photo or holds one twice";
        if (!lowresDir.empty()) {
            const auto end2 = std::chrono::steady_clock::now() + kConverge;
            while (FileHashes(lowresDir).size() < photos.size() && std::chrono::steady_clock::now() < end2)
                std::this_thread::sleep_for(100ms);
            std::set<std::string> names;
            for (const auto& [name, sha1] : FileHashes(lowresDir)) names.insert(name);
            std::set<std::string> full;
            for (const auto& [name, sha1] : got) full.insert(name);
            EXPECT_EQ(names, full) << "the low-resolution copies do not match the photos";
        }
    }

    // Object bodies come slowly from now on (so that a fault lands among the transfers).
    // The fault lives in the cloud's memory only: a restarted cloud answers at full speed.
    void SlowBodies() { DelayBodies(100, false); }
    // From now on object bodies hang for a while, in place of coming slowly, so that the
    // fault struck next lands among transfers still under way however slowly this process
    // comes to strike: only bodies already asked for can still arrive. The hang is long
    // beside a strike and short beside the waits for convergence (a request that came
    // during it answers late, never not at all).
    void StallBodies() { DelayBodies(10000, true); }

    void DelayBodies(int ms, bool replace) {
        int status = 0;
        cloud_.Control("POST", "/faults",
                       json{{"service", "vcs"},
                            {"operation", "store"},
                            {"count", 100000},
                            {"delay_ms", ms},
                            {"replace", replace}},
                       &status);
        ASSERT_EQ(status, 200);
    }

    // Hangs the object bodies among transfers still under way, at a point the seed picks
    // in the first half of a batch: `addBatch(batch)` adds a batch of `perBatch` files
    // and has them sent, `arrived()` counts those on the receiving side. The bodies hang
    // from the strike point on, but those already asked for still come: a machine so
    // loaded that this process strikes only after the batch's last has come gets a new
    // batch, up to three. Gives how many had come when the bodies hung (and prints it
    // with `what`); the caller expects fewer than it added.
    size_t StallAmongTransfers(std::mt19937& random, const char* what, size_t perBatch,
                               const std::function<void(int batch)>& addBatch, const std::function<size_t()>& arrived) {
        size_t had = 0, added = 0;
        for (int batch = 0; batch < 3; ++batch) {
            addBatch(batch);
            if (HasFatalFailure()) return had;
            added += perBatch;
            // At most half, so that the transfers already asked for when the bodies hang
            // cannot bring the rest.
            const size_t at = added - perBatch + 1 + random() % (perBatch / 2);
            WaitAtRandom(random, [&] { return arrived() >= at; });
            StallBodies();
            had = arrived();
            if (had < added) break;
            std::printf("batch %d: every file had come before the bodies hung; another batch\n", batch);
            DelayBodies(100, true);  // slow again, no longer hanging
        }
        std::printf("%s with %zu of %zu on device B\n", what, had, added);
        return had;
    }

    void InterruptDownloads(const char* what, const std::function<void(DeviceProcess& b)>& interrupt);

    zqe_test::TempDir dir_{"zqe_device_faults"};
    CloudChild cloud_;
};

// The cloud expires device B's session: B is signed out with the reason an invalid
// session gives, device A is not, and B signs in again and works.
TEST_F(DeviceFaultsTest, SessionExpiredByTheCloudSignsDeviceBOutAndItSignsInAgain) {
    DeviceProcess a, b;
    StartDevice(a, "A", {});
    StartDevice(b, "B", {});

    int status = 0;
    const json expired =
        cloud_.Control("POST", "/sessions/expire", json{{"name", "kim"}, {"device_id", b.DeviceId()}}, &status);
    ASSERT_EQ(status, 200) << expired.dump();
    EXPECT_EQ(expired.value("expired", 0), 1);

    const std::optional<json> logout = b.WaitFor(Event("user_logout"), kConverge);
    ASSERT_TRUE(logout) << "device B was not signed out";
    EXPECT_EQ(logout->value("reason", ""), "LOGOUT_REASON_SESSION_INVALID");

    // Signed in again at once, as an app answers the event.
    const size_t from = b.LineCount();
    std::optional<json> reply = b.Command("login", kStart);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("rc", -1), 0) << reply->dump();
    EXPECT_TRUE(b.WaitFor(Event("ready"), 0ms, from));
    // The new session reaches the cloud: the user's devices are listed (the list fills
    // from the cloud a moment after the sign-in).
    const auto end = std::chrono::steady_clock::now() + kConverge;
    do {
        reply = b.Command("devices", kStart);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->value("rc", -1), 0) << reply->dump();
        if (reply->at("devices").size() == 2) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_EQ(reply->at("devices").size(), 2u) << reply->dump();

    // Device A's session was not the one expired.
    EXPECT_FALSE(a.WaitFor(Event("user_logout"), 0ms));
    StopDevices(a, b);
}

// Photos taken while device A is down go up once it is started again: its restart does
// not move the upload's start past them.
TEST_F(DeviceFaultsTest, PhotosTakenWhileDeviceAWasDownGoUpAfterItsRestart) {
    DeviceProcess a, b;
    const std::string camera = dir_.sub("A-camera"), photos = dir_.sub("B-photos");
    const std::vector<std::string> aArgs = {"--camera", camera};
    StartDevice(a, "A", aArgs);
    StartDevice(b, "B", {"--photos", photos});
    const int quit = a.Stop();
    ASSERT_TRUE(quit == 0 || quit == 1) << quit;

    const std::map<std::string, std::string> taken = MakePhotos(0, 2);
    WritePhotos(camera, taken);
    // File times count in whole seconds: the restart comes in a later second than the
    // photos, as it does for a device that was down for a while.
    const std::time_t written = std::time(nullptr);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::time(nullptr) <= written && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_GT(std::time(nullptr), written);

    StartDevice(a, "A", aArgs);
    ASSERT_TRUE(a.Command("sync"));
    ExpectConverged(photos, taken);
    StopDevices(a, b);
}

// Device A is killed with SIGKILL while it uploads (when the cloud holds a random number
// of the round's photos, a different one per seed), then started again on its folder:
// device B ends with every photo of every round once, byte-exact.
TEST_F(DeviceFaultsTest, DeviceKilledInTheMiddleOfUploadsLosesAndDuplicatesNothing) {
    DeviceProcess a, b;
    const std::string camera = dir_.sub("A-camera"), photos = dir_.sub("B-photos");
    const std::vector<std::string> aArgs = {"--camera", camera};
    StartDevice(a, "A", aArgs);
    const std::string lowres = dir_.sub("B-lowres");
    StartDevice(b, "B", {"--photos", photos, "--lowres", lowres});

    constexpr int kPerRound = 5;
    std::map<std::string, std::string> all;
    std::mt19937 random(Seed());  // the kill points
    for (int round = 0; round < 3; ++round) {
        const std::map<std::string, std::string> mine = MakePhotos(round, kPerRound);
        std::set<std::string> hashes;
        for (const auto& [name, bytes] : mine) hashes.insert(Sha1Hex(bytes));
        WritePhotos(camera, mine);
        ASSERT_TRUE(a.Command("sync"));
        const size_t killAt = random() % kPerRound;  // photos of this round in the cloud
        WaitAtRandom(random, [&] { return Uploaded(hashes).size() >= killAt; });
        a.Kill();
        std::printf("round %d: device A killed with %zu of %d photos uploaded\n", round, Uploaded(hashes).size(),
                    kPerRound);
        StartDevice(a, "A", aArgs);
        ASSERT_TRUE(a.Command("sync"));
        all.insert(mine.begin(), mine.end());
        ExpectConverged(photos, all, lowres);
        if (HasFailure()) break;
    }
    StopDevices(a, b);
}

// Device B downloads the stream with the object bodies coming slowly; when B holds a
// number of the photos a seed picks, `interrupt` strikes. B ends with every photo once,
// byte-exact (a download cut short leaves no part of a photo behind as a photo).
void DeviceFaultsTest::InterruptDownloads(const char* what, const std::function<void(DeviceProcess& b)>& interrupt) {
    DeviceProcess a, b;
    const std::string camera = dir_.sub("A-camera"), photos = dir_.sub("B-photos"), lowres = dir_.sub("B-lowres");
    StartDevice(a, "A", {"--camera", camera});
    StartDevice(b, "B", {"--photos", photos, "--lowres", lowres});
    SlowBodies();

    constexpr int kPhotos = 12;
    std::map<std::string, std::string> all;
    std::mt19937 random(Seed());
    const size_t had = StallAmongTransfers(
        random, what, kPhotos,
        [&](int batch) {
            const std::map<std::string, std::string> taken = MakePhotos(batch, kPhotos);
            WritePhotos(camera, taken);
            all.insert(taken.begin(), taken.end());
            ASSERT_TRUE(a.Command("sync"));
        },
        [&] { return FileHashes(photos).size(); });
    if (HasFatalFailure()) return;
    EXPECT_LT(had, all.size()) << "the downloads ended before the fault";
    interrupt(b);
    if (HasFatalFailure()) return;
    ExpectConverged(photos, all, lowres);
    StopDevices(a, b);
}

// The cloud is killed and started again on its addresses, as a real one comes back: B is
// told nothing and finishes.
TEST_F(DeviceFaultsTest, CloudRestartedInTheMiddleOfDownloadsLosesNothing) {
    InterruptDownloads("the cloud killed", [&](DeviceProcess&) {
        ASSERT_TRUE(cloud_.Restart()) << cloud_.LastError();  // SIGKILL, then the same ports
    });
}

// Device B itself killed with SIGKILL among its downloads and started again on its folder.
TEST_F(DeviceFaultsTest, DeviceKilledInTheMiddleOfDownloadsLosesNothing) {
    InterruptDownloads("device B killed", [&](DeviceProcess& b) {
        b.Kill();
        DelayBodies(100, true);  // the same cloud goes on: slow again, no longer hanging
        StartDevice(b, "B", {"--photos", dir_.sub("B-photos"), "--lowres", dir_.sub("B-lowres")});
    });
}

// The two-way folder sync through a cloud killed and started again on its addresses while
// device B brings A's new files down: both folders end the same, byte-exact, with
// nothing of a cut transfer left in them.
TEST_F(DeviceFaultsTest, FolderSyncThroughACloudRestartConverges) {
    DeviceProcess a, b;
    const std::string fa = dir_.sub("A-folder"), fb = dir_.sub("B-folder");
    StartDevice(a, "A", {"--sync", fa + "=/sync"});
    StartDevice(b, "B", {"--sync", fb});
    SlowBodies();

    constexpr int kFiles = 10;
    std::map<std::string, std::string> want;
    std::filesystem::create_directories(fa + "/docs");
    std::mt19937 random(Seed());
    const size_t had = StallAmongTransfers(
        random, "the cloud killed", kFiles,
        [&](int batch) {
            for (int i = 0; i < kFiles; ++i) {
                const int n = batch * kFiles + i;
                std::string bytes(50000 + 7919 * i, '\0');
                for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + n * 17) % 251);
                const std::string rel = (i % 2 ? "docs/" : "") + std::string("file") + std::to_string(n) + ".bin";
                ASSERT_TRUE(zqe_test::WriteFile(fa + "/" + rel, bytes));
                want[rel] = Sha1Hex(bytes);
            }
            ASSERT_TRUE(a.Command("sync"));
        },
        [&] { return FileHashes(fb).size(); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_LT(had, want.size()) << "the transfers ended before the cloud went away";
    ASSERT_TRUE(cloud_.Restart()) << cloud_.LastError();

    const auto end2 = std::chrono::steady_clock::now() + kConverge;
    while ((FileHashes(fa) != want || FileHashes(fb) != want) && std::chrono::steady_clock::now() < end2)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(FileHashes(fa), want);
    EXPECT_EQ(FileHashes(fb), want);
    StopDevices(a, b);
}

}  // namespace
