// The camera-roll upload killed with SIGKILL at random points and started again: every
// photo of the library reaches the photo stream, each once (one revision at the cloud),
// and nothing else does. The child is this test binary run again (fork, then exec at
// once) with only CameraRollKillChild.Run: the app against the parent's loopback cloud in
// a sandbox the parent keeps, the daemon in process, signed in once and from its cache
// after that, uploading until the parent kills it or the stream holds every photo.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "app_cloud_fixture.h"
#include "assets/ALAssetsLibrary.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDICommander.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "device_driver.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSDate.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/UIDevice.h"
#include "imageio/ImageIO.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotrailManager.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kSandboxVar = "ZQE_CAMERA_KILL_SANDBOX";
constexpr const char* kServicesVar = "ZQE_CAMERA_KILL_SERVICES";
constexpr const char* kKillUser = "kim";
constexpr const char* kKillPassword = "secret-pw";
constexpr int kPhotos = 5;

std::string PhotoName(int i) { return "IMG_" + std::to_string(1000 + i) + ".JPG"; }

// The user's objects in the "Photrail" dataset at the cloud: name -> revision.
std::map<std::string, int> CloudStream(zqe_app_test::AppAgainstCloud& app) {
    std::map<std::string, int> out;
    json user;
    if (app.Control("GET", std::string("/users/") + kKillUser, json::object(), &user) != 200) return out;
    uint64_t photrail = 0;
    for (const auto& d : user["datasets"])
        if (d.value("name", "") == "Photrail") photrail = d.value("id", uint64_t{0});
    for (const auto& o : user["objects"]) {
        if (o.value("dataset", uint64_t{0}) == photrail)
            out[fs::path(o.value("path", "")).filename().string()] = o.value("revision", 0);
    }
    return out;
}

bool WholeStream(const std::map<std::string, int>& stream) {
    for (int i = 0; i < kPhotos; ++i)
        if (!stream.count(PhotoName(i))) return false;
    return true;
}

// The child: the app as it starts, until every photo is in the stream (exit 0), or the
// parent's kill. Its marker file says that the uploader has started.
TEST(CameraRollKillChild, Run) {
    const char* sandbox = std::getenv(kSandboxVar);
    const char* services = std::getenv(kServicesVar);
    if (!sandbox || !services) GTEST_SKIP() << "the child of CameraRollKillTest";
    const std::string root = std::string(sandbox) + "/Pictures";
    zqe_app_test::AppCloudOptions options;
    options.servicesJson = services;
    options.sandboxFolder = sandbox;
    options.startDaemon = false;  // the manager starts it, as the app does
    options.extraConfig = {"syncUpRetryInterval = 2"};
    zqe_app_test::AppAgainstCloud app(options);
    if (!app.Start()) zqe_test::EndChildProcess(3);
    NSBundle_SetMainBundlePath(std::string(sandbox) + "/bundle");
    UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiomPhone);
    QXCCDICommander::setCameraAvailabilityCheck([] { return false; });
    NSUserDefaults::resetStandardUserDefaults();  // the sandbox's, as the last run left them
    ALAssetsLibrarySettings library;
    library.libraryRoot = root;
    library.indexPath = std::string(sandbox) + "/index.sqlite";
    ALAssetsLibrary_SetSettings(library);

    auto manager = QXCCDManager::create(CCDIDaemonPort::shared());
    if (manager->startService(QXServiceTypePhoto) != 0) zqe_test::EndChildProcess(4);
    manager->updateUserAccount();
    if (!manager->isAccountExists() || manager->isAppFirstRun()) {
        if (manager->signinWithName_andPassword_withAgreement(kKillUser, kKillPassword, true) != 0) zqe_test::EndChildProcess(5);
        // No PC: the set-up ends without a media server, which the stream does not need.
        manager->setupConfigWithCache(false);
    } else {
        manager->setupConfigWithCache(true);
    }
    manager->setIsCCDSetupComplete(true);
    if (manager->setPhotrailEnabled(true) != 0) zqe_test::EndChildProcess(6);
    if (!QXPSettingViewController::getPhotrailValue()) QXPSettingViewController::setPhotrailValue(true);
    QXPCloudPhotoLinks links;
    links.isCCDSetupComplete = [manager] { return manager->isCCDSetupComplete(); };
    links.databasePath = std::string(sandbox) + "/PhotoData.db";
    auto photos = QXPCloudPhotoManager2::create(links);
    photos->start();
    auto photrail = QXPPhotrailManager::create(manager);
    if (!photrail->checkPhotrailInitalTime()) zqe_test::EndChildProcess(7);
    zqe_test::WriteFile(std::string(sandbox) + "/started", "1");
    const bool whole = Dispatch_RunMainUntil([&] { return WholeStream(CloudStream(app)); }, std::chrono::seconds(120));
    zqe_test::EndChildProcess(whole ? 0 : 8);
}

TEST(CameraRollKillTest, AKilledUploadResumesAndSendsEachPhotoOnce) {
    zqe_test::TempDir dir("camera_roll_kill");
    std::string error;
    auto cloud = zqe_device::StartInProcessCloud(dir.sub("cloud"), &error);
    ASSERT_TRUE(cloud) << error;
    const std::string sandbox = dir.sub("sandbox");
    fs::create_directories(sandbox + "/Pictures");
    fs::create_directories(sandbox + "/bundle");
    ASSERT_TRUE(zqe_test::WriteFile(sandbox + "/bundle/Info.json", R"({"CFBundleShortVersionString": "2.0"})"));
    // Dated in 2031: after the stream was switched on, whichever round switches it on.
    for (int i = 0; i < kPhotos; ++i) {
        auto jpeg = ImageIO_EncodeJPEG(CGImageCreateFilled(64, 48, 0xff2266aa + static_cast<uint32_t>(i)), 0.9);
        ASSERT_TRUE(jpeg);
        ASSERT_TRUE(zqe_test::WriteFile(sandbox + "/Pictures/" + PhotoName(i),
                                        *ImageIO_WriteExifDates(*jpeg, "2031:05:01 10:0" + std::to_string(i) + ":00")));
    }
    const std::vector<std::string> environment = {std::string(kSandboxVar) + "=" + sandbox,
                                                  std::string(kServicesVar) + "=" + dir.sub("cloud") + "/services.json"};
    zqe_app_test::AppCloudOptions observer;
    observer.servicesJson = dir.sub("cloud") + "/services.json";
    observer.startDaemon = false;
    zqe_app_test::AppAgainstCloud control(observer);
    ASSERT_TRUE(control.Start()) << control.LastError();
    ASSERT_TRUE(control.CreateAccount(kKillUser, kKillPassword).has_value());

    std::mt19937 rng(std::random_device{}());
    // Six rounds killed at random points, then one that runs to its end.
    constexpr int kKilledRounds = 6;
    int rounds = 0, killed = 0;
    for (; rounds <= kKilledRounds && !WholeStream(CloudStream(control)); ++rounds) {
        const bool last = rounds == kKilledRounds;
        fs::remove(sandbox + "/started");
        const int child = zqe_test::StartTestInChild("CameraRollKillChild.Run", environment);
        ASSERT_GT(child, 0);
        // A random point after the uploader started: between the copies, the hand-overs,
        // the records and the daemon's own uploads.
        const auto after = std::chrono::milliseconds(rng() % 2500);
        std::optional<std::chrono::steady_clock::time_point> started;
        const int status = zqe_test::KillChildWhen(
            child,
            [&] {
                if (!started && fs::exists(sandbox + "/started")) started = std::chrono::steady_clock::now();
                return !last && started && std::chrono::steady_clock::now() - *started >= after;
            },
            std::chrono::seconds(150));
        ASSERT_NE(status, -1);
        if (WIFSIGNALED(status)) {
            ASSERT_EQ(WTERMSIG(status), SIGKILL) << "round " << rounds;
            ++killed;
        } else {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << rounds;
        }
    }
    const auto stream = CloudStream(control);
    ASSERT_TRUE(WholeStream(stream)) << rounds << " rounds, " << killed << " killed";
    EXPECT_GE(killed, 1);
    EXPECT_EQ(stream.size(), static_cast<size_t>(kPhotos));
    for (const auto& [name, revision] : stream) EXPECT_EQ(revision, 1) << name << " was uploaded more than once";
}

}  // namespace
