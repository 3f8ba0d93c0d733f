// A gtest fixture on a small disk of its own: WithSmallDisk<Fixture, bytes> mounts a
// zqe_test::SmallDisk of `bytes` before the fixture's own SetUp (skipping the test, with
// the reason, where no disk can be mounted: not root), and around the fixture's own
// TearDown gives the space back first and unmounts the disk last (the fixture's stop may
// still write there). A derived fixture points the fixture's folders at disk_->root().
#ifndef ZQE_TESTING_SMALL_DISK_FIXTURE_H
#define ZQE_TESTING_SMALL_DISK_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "test_support.h"

namespace zqe_test {

template <class Fixture, std::size_t bytes>
class WithSmallDisk : public Fixture {
protected:
    void SetUp() override {
        std::string why;
        disk_ = SmallDisk::Mount(bytes, &why);
        if (!disk_) GTEST_SKIP() << why;
        Fixture::SetUp();
    }
    void TearDown() override {
        if (!disk_) return;  // skipped before the fixture was set up
        disk_->Free();
        Fixture::TearDown();
        disk_.reset();
    }

    std::unique_ptr<SmallDisk> disk_;
};

}  // namespace zqe_test

#endif
