// The settings screen killed with SIGKILL while the Photrail switch goes off: the
// preferences a restart reads are ones the user could have set (background uploading is
// never left on with Photrail off). The child is this test binary run again (fork, then
// exec at once) with only SettingsKillChild.Run, which switches Photrail on and off again
// and again in a home the parent keeps, until the parent kills it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "shell/QXPSettingScreen.h"
#include "test_support.h"
#include "uikit_testing/UITestHarness.h"

namespace {

constexpr const char* kHomeVar = "ZQE_SETTINGS_KILL_HOME";

TEST(SettingsKillChild, Run) {
    const char* home = std::getenv(kHomeVar);
    if (!home) GTEST_SKIP() << "the child of SettingsKillTest";
    NSSandbox_SetHomeDirectory(home);
    NSSandbox_SetTemporaryDirectory(std::string(home) + "/tmp");
    NSBundle_SetMainBundlePath(ZQE_SHELL_RESOURCES_DIR);
    NSUserDefaults::resetStandardUserDefaults();
    QXPAppStatus::setOsVersion(7.0f);
    QXPAppStatus::setNetworkStatus(QXPNetworkStatusWiFi);
    // Before the cloud set-up the manager takes the switch at once.
    auto manager = QXCCDManager::create(std::make_shared<CCDIPort>());
    manager->setServiceType(QXServiceTypePhoto);
    QXPSettingsLinks::setCloudManager(manager);
    UITestHarness h(UIUserInterfaceIdiomPhone, CGSizeMake(320, 568));
    auto window = h.makeWindow();
    auto screen = QXPSettingScreen::init();
    window->setRootViewController(std::make_shared<UINavigationController>(screen));
    h.settle();
    auto photrail = screen->photrailSwitch.lock();
    if (!photrail) zqe_test::EndChildProcess(3);
    for (int round = 0;; ++round) {
        // Photrail and background uploading on, as the user leaves them...
        QXPSettingViewController::setPhotrailValue(true);
        QXPSettingViewController::setBackgroundUploadingValue(true);
        photrail->setOn(true);
        // ... and Photrail switched off on the screen.
        photrail->setOn(false);
        photrail->sendActionsForControlEvents(UIControlEventValueChanged);
        if (QXPSettingViewController::getPhotrailValue() || QXPSettingViewController::getBackgroundUploadingValue())
            zqe_test::EndChildProcess(4);
        if (round == 0) zqe_test::WriteFile(std::string(home) + "/started", "1");
    }
}

TEST(SettingsKillTest, PhotrailSwitchedOffNeverLeavesBackgroundUploadingOn) {
    zqe_test::TempDir home("settings_kill");
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 25; ++round) {
        std::filesystem::remove(home.sub("started"));
        const int child = zqe_test::StartTestInChild("SettingsKillChild.Run", {std::string(kHomeVar) + "=" + home.path()});
        ASSERT_GT(child, 0);
        const auto after = std::chrono::microseconds(rng() % 200000);
        std::optional<std::chrono::steady_clock::time_point> started;
        const int status = zqe_test::KillChildWhen(
            child,
            [&] {
                if (!started && std::filesystem::exists(home.sub("started"))) started = std::chrono::steady_clock::now();
                return started && std::chrono::steady_clock::now() - *started >= after;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;

        // What the app reads when it starts again.
        NSSandbox_SetHomeDirectory(home.path());
        NSUserDefaults::resetStandardUserDefaults();
        const bool photrailOn = QXPSettingViewController::getPhotrailValue();
        const bool backgroundOn = QXPSettingViewController::getBackgroundUploadingValue();
        EXPECT_FALSE(!photrailOn && backgroundOn) << "round " << round << ": Photrail off, background uploading on";
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        if (HasFailure()) break;
    }
}

}  // namespace
