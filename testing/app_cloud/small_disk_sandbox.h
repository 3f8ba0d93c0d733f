// A flow fixture whose app sandbox (home, temporary folder, keychain) lies on a small disk
// of its own (zqe_test::SmallDisk, a tmpfs), so that a test can fill the app's disk, part
// way or whole, and give the space back, while the cloud, the PC stand-in and the test's
// own files keep theirs:
//
//   class MyFullDiskFlow : public zqe_app_test::OnASmallDisk<zqe_viewer_test::ViewerFlowTest> {};
//   TEST_F(MyFullDiskFlow, Downloads) {
//       ASSERT_TRUE(disk_->Fill(0));   // nothing free for the app
//       ...
//       disk_->Free();                 // the space back
//   }
//
// SetUp mounts the disk before the fixture's own SetUp (skipping the test, with the reason,
// where no disk can be mounted: not root); TearDown gives the space back, runs the
// fixture's own TearDown (the daemon stops there) and then unmounts the disk.
#ifndef ZQE_TESTING_APP_CLOUD_SMALL_DISK_SANDBOX_H
#define ZQE_TESTING_APP_CLOUD_SMALL_DISK_SANDBOX_H

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "app_cloud_fixture.h"
#include "test_support.h"

namespace zqe_app_test {

// Room for the daemon's cache and databases, the app's logs, stores and a few downloads.
inline constexpr std::size_t kSmallDiskSandboxBytes = std::size_t{96} << 20;

template <class Fixture>
class OnASmallDisk : public Fixture {
protected:
    AppCloudOptions Options() const override {
        AppCloudOptions options = Fixture::Options();
        options.sandboxFolder = disk_->root();
        return options;
    }
    void SetUp() override {
        std::string why;
        disk_ = zqe_test::SmallDisk::Mount(kSmallDiskSandboxBytes, &why);
        if (!disk_) GTEST_SKIP() << why;
        Fixture::SetUp();
    }
    void TearDown() override {
        if (!disk_) return;  // skipped before the fixture was set up
        disk_->Free();
        Fixture::TearDown();
        disk_.reset();
    }

    std::unique_ptr<zqe_test::SmallDisk> disk_;
};

}  // namespace zqe_app_test

#endif
