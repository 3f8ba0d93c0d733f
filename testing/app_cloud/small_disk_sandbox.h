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
#include "small_disk_fixture.h"

namespace zqe_app_test {

// Room for the daemon's cache and databases, the app's logs, stores and a few downloads.
inline constexpr std::size_t kSmallDiskSandboxBytes = std::size_t{96} << 20;

template <class Fixture>
class OnASmallDisk : public zqe_test::WithSmallDisk<Fixture, kSmallDiskSandboxBytes> {
protected:
    AppCloudOptions Options() const override {
        AppCloudOptions options = Fixture::Options();
        options.sandboxFolder = this->disk_->root();
        return options;
    }
};

}  // namespace zqe_app_test

#endif
