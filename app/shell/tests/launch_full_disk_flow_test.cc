// A signed-in user's app launched on a completely full disk, against the daemon in
// process and the loopback cloud: what the user sees while the disk has no room, and
// that the user is signed in again, without starting the app anew, once it has.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "account/QXFirstRunViewController.h"
#include "account/QXSignInViewController.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSNotificationCenter.h"
#include "shell_flow_support.h"
#include "small_disk_sandbox.h"
#include "ui/QXPLoadingActivityAlert.h"

namespace {

using shell_test::DaemonUserId;
using shell_test::SetUpsSeen;

class FullDiskLaunchTest : public zqe_app_test::OnASmallDisk<shell_test::LaunchedAppTest> {
protected:
    // While alive, the disk stays full: what the daemon frees after the fill (its start
    // removes files an earlier run left) goes to the ballast at once, as on a device whose
    // other apps take any room that comes free. A one-time fill would leave those pages to
    // the launch, which may then start the user's services after all.
    class KeptFull {
    public:
        explicit KeptFull(zqe_test::SmallDisk& disk)
            : keeper_([this, &disk] {
                  while (!stop_.load()) {
                      disk.Fill(0);
                      std::this_thread::yield();
                  }
              }) {}
        ~KeptFull() {
            stop_.store(true);
            keeper_.join();
        }
        KeptFull(const KeptFull&) = delete;
        KeptFull& operator=(const KeptFull&) = delete;

    private:
        std::atomic<bool> stop_{false};
        std::thread keeper_;
    };

    // With ZQE_SHELL_KEEP_SHOTS set, the screen as the user sees it now, as `name`.png.
    void Shot(const std::string& name) {
        if (const char* keep = std::getenv("ZQE_SHELL_KEEP_SHOTS")) {
            h_->snapshot().writePNG(std::string(keep) + "/" + name + ".png");
        }
    }
};

// The user launches the app, signed in, on a disk with no room left: the daemon cannot
// start the user's services, and the app, which hears of no user, shows its sign-in
// screen (the welcome page). Once there is room again the daemon signs the kept user in
// by itself; the app hears it and asks the user on the first-run page whether the
// account is theirs, and "yes" leads to the signed-in tabs with the cloud set up, all
// without starting the app again.
TEST_F(FullDiskLaunchTest, ASignedInUserLaunchedWithNoRoomIsSignedInAgainOnceThereIsRoom) {
    ASSERT_NO_FATAL_FAILURE(SignInAndSetUp());
    const uint64_t user = DaemonUserId();
    ASSERT_NE(user, 0u);
    // The app as launched again later, on a disk with no room left.
    manager_->stopCCD();
    ASSERT_TRUE(manager_->ccdiCommander()->waitForNoPump(30000));
    ASSERT_TRUE(disk_->Fill(0));
    SetUpsSeen setups;
    {
        KeptFull full(*disk_);
        ASSERT_NO_FATAL_FAILURE(Launch());
        ASSERT_TRUE(Until([&] { return std::dynamic_pointer_cast<QXSignInViewController>(Presented()) != nullptr; }));
        EXPECT_EQ(DaemonUserId(), 0u);
        Shot("full_disk_launch");
    }

    disk_->Free();
    // The daemon's next try activates the user; the app asks whether the account is the
    // user's, over the sign-in screen.
    auto screen = std::dynamic_pointer_cast<QXSignInViewController>(Presented());
    ASSERT_NE(screen, nullptr);
    std::shared_ptr<QXFirstRunViewController> page;
    ASSERT_TRUE(Until([&] {
        page = QXSignInViewController::firstRunPage();
        return page && page->presentingViewController() == screen && page->yes.lock() && page->isViewLoaded() &&
               !page->view()->hasRunningAnimations();
    })) << "daemon user " << DaemonUserId();
    EXPECT_EQ(DaemonUserId(), user);
    ASSERT_NE(page->email.lock(), nullptr);
    EXPECT_EQ(page->email.lock()->text(), kUser);
    Shot("full_disk_room_back");

    h_->tap(page->yes.lock());
    ASSERT_TRUE(Until([&] { return Presented() == nullptr && setups.count() > 0; }));
    EXPECT_EQ(setups.code(), 0);
    EXPECT_TRUE(appManager_->isAccountExists());
    EXPECT_EQ(appManager_->userAccount()->userId.load(), user);
    ASSERT_TRUE(Until([] { return QXPLoadingActivityAlert::fullViewIndicator() == nullptr; }));
    h_->advance(0.5);
    EXPECT_EQ(Presented(), nullptr);
    Shot("full_disk_signed_in");
}

}  // namespace
