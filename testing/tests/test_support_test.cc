/*
 * Runs the test helpers against real folders, descriptors, threads, mounts and child processes.
 * Captures are nested so that the outer one stands in for the real standard output and shows what
 * the inner one lets through. Thread and process states are polled or reported through a pipe, not
 * assumed after a fixed delay. The disk tests skip themselves where mounting is refused.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using zqe_test::StdoutCapture;
using zqe_test::TempDir;

TEST(TempDirTest, RemovesTheTreeButNotWhatLinksPointAt) {
    TempDir outside("outside");
    std::ofstream(outside.sub("keep.txt")) << "keep";
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        ASSERT_TRUE(fs::is_directory(path));
        fs::create_directories(dir / "a/b");
        std::ofstream(dir.sub("a/b/file")) << "x";
        fs::create_directory_symlink(outside.path(), dir / "a/link_to_dir");
        fs::create_symlink(outside.sub("keep.txt"), dir / "link_to_file");
        fs::create_directories(dir / "locked/inner");
        // With mode 0 an ordinary user can neither list nor empty this folder, so the removal has
        // to restore access before it can go down to "inner".
        ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    }
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::exists(outside.sub("keep.txt")));
}

// The names in `folder` that begin with `stem`.
size_t CountEntries(const std::string& folder, const std::string& stem) {
    // A folder that cannot be opened gives an end iterator and so a count of 0, not an exception.
    size_t n = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        if (e.path().filename().string().rfind(stem, 0) == 0) ++n;
    }
    return n;
}

TEST(TempDirTest, ADeathTestChildsFolderGoesWhereItsParentRemovesIt) {
    // In this style the child runs the test program anew instead of going on from a bare fork, so
    // it takes the folder's name from its environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The folder this process made for its children's folders (the child sees the same).
    const char* value = getenv("ZQE_TEST_CHILD_TMP");
    ASSERT_NE(value, nullptr);
    const std::string text = value;
    // The folder is what follows the first colon of the value.
    const std::string children = text.substr(text.find(':') + 1);
    const size_t before = CountEntries(children, "probe_");  // made by the first child that needs it
    // The child dies without its destructors: its folder stays, below the parent's.
    EXPECT_EXIT(
        {
            TempDir dir("probe");
            _exit(dir.path().rfind(children + "/probe_", 0) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::is_directory(children));
    EXPECT_EQ(CountEntries(children, "probe_"), before + 1);
    // This process's own folders stay in the usual place.
    TempDir mine("probe");
    // Position 0 would mean that the path begins with the children's folder.
    EXPECT_NE(mine.path().rfind(children, 0), 0u);
    EXPECT_TRUE(fs::equivalent(fs::path(mine.path()).parent_path(), fs::temp_directory_path()));
}

TEST(StdoutCaptureTest, CapturesDescriptorAndStdio) {
    StdoutCapture capture;
    std::printf("from stdio ");
    // stdio holds its text in a buffer while write() goes straight to the descriptor; without the
    // flush "from fd" could come first.
    std::fflush(stdout);
    ASSERT_EQ(write(STDOUT_FILENO, "from fd", 7), 7);
    EXPECT_EQ(capture.stop(), "from stdio from fd");
    EXPECT_EQ(capture.text(), "from stdio from fd");
}

TEST(StdoutCaptureTest, LargeOutputDoesNotBlockTheWriter) {
    const std::string chunk(64 * 1024, 'z');
    StdoutCapture capture;
    // 64 chunks of 64 KiB are 4 MiB, far more than a pipe holds, so a capture that read only at
    // stop() would block here.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(fwrite(chunk.data(), 1, chunk.size(), stdout), chunk.size());
    EXPECT_EQ(capture.stop().size(), chunk.size() * 64);
}

TEST(StdoutCaptureTest, TeeKeepsTheTextAndWaitForSeesIt) {
    StdoutCapture outer;
    {
        StdoutCapture tee(StdoutCapture::Mode::kTee);
        std::printf("line one\n");
        std::fflush(stdout);
        // The reader thread takes the line from the pipe at its own pace, so the text may not be
        // there right after the flush.
        EXPECT_TRUE(tee.waitFor([](const std::string& t) { return t.find("one\n") != std::string::npos; },
                                std::chrono::seconds(10)));
        EXPECT_EQ(tee.stop(), "line one\n");
    }
    EXPECT_EQ(outer.stop(), "line one\n");
}

TEST(StdoutCaptureTest, DiscardKeepsNothingAndRestartClears) {
    StdoutCapture outer;
    {
        StdoutCapture quiet(StdoutCapture::Mode::kDiscard);
        std::printf("gone");
        // "gone" was not flushed, so stop() must push it to /dev/null before it restores the
        // descriptor; otherwise it would turn up in the outer capture, which has to end empty.
        EXPECT_EQ(quiet.stop(), "");
    }
    StdoutCapture inner;
    std::printf("first");
    EXPECT_EQ(inner.stop(), "first");
    inner.start();
    std::printf("second");
    EXPECT_EQ(inner.stop(), "second");
    EXPECT_EQ(outer.stop(), "");
}

// One thread asleep on a held mutex, another asleep in a read: only the first waits on a
// lock; once let go and ended, neither is found.
TEST(ThreadWaitsTest, TellsALockWaitFromAnyOtherSleepAndSeesTheEnd) {
    std::mutex held;
    held.lock();
    // 0 means that the thread has not stored its id yet; the polls below check for it before they
    // use the id.
    std::atomic<int> locker{0}, reader{0};
    std::thread blocked([&] {
        locker = zqe_test::CurrentThreadId();
        std::lock_guard<std::mutex> lock(held);
    });
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::thread reading([&] {
        reader = zqe_test::CurrentThreadId();
        char c;
        (void)!read(pipeEnds[0], &c, 1);
    });
    EXPECT_TRUE(zqe_test::Eventually([&] { return locker != 0 && zqe_test::ThreadWaitsOnALock(locker); },
                                     std::chrono::seconds(30), std::chrono::milliseconds(1)));
    // Reads the state letter after the thread's name in its stat entry. The name may itself
    // contain parentheses, so the last one is taken: "7 (a) b) S 1" gives ") S". This proves the
    // reader asleep before ThreadWaitsOnALock must say no to it.
    auto asleep = [](int tid) {
        const std::string stat = zqe_test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
        const size_t name = stat.rfind(')');
        return name != std::string::npos && stat.compare(name, 3, ") S") == 0;
    };
    ASSERT_TRUE(zqe_test::Eventually([&] { return reader != 0 && asleep(reader); }, std::chrono::seconds(30),
                                     std::chrono::milliseconds(1)));
    EXPECT_FALSE(zqe_test::ThreadWaitsOnALock(reader));
    EXPECT_FALSE(zqe_test::ThreadHasEnded(locker));
    held.unlock();
    ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
    blocked.join();
    reading.join();
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    // The kernel may drop the thread's entry a moment after join() returns, hence the poll.
    EXPECT_TRUE(zqe_test::Eventually([&] { return zqe_test::ThreadHasEnded(locker); }, std::chrono::seconds(30),
                                     std::chrono::milliseconds(1)));
    EXPECT_FALSE(zqe_test::ThreadWaitsOnALock(locker));
}

TEST(SmallDiskTest, WritesFailWithNoSpaceOnceFullAndSucceedOnceFreed) {
    std::string why;
    auto disk = zqe_test::SmallDisk::Mount(1 << 20, &why);
    if (!disk) GTEST_SKIP() << why;
    // A copy, because the path is still needed after the disk object is gone.
    std::string root = disk->root();
    ASSERT_GE(disk->freeBytes(), std::size_t{1} << 20);
    // Leaves at most 16 KiB, so the 256 KiB block below cannot fit.
    ASSERT_TRUE(disk->Fill(16 * 1024));
    EXPECT_LE(disk->freeBytes(), std::size_t{16 * 1024});

    // A write larger than what is left stops short with ENOSPC, as on a full disk.
    FILE* f = std::fopen((root + "/big").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string block(256 * 1024, 'x');
    size_t wrote = std::fwrite(block.data(), 1, block.size(), f);
    int flushed = std::fflush(f);
    // Saved before fclose, which may change errno. The failure can show in fwrite or only in the
    // flush, so either is accepted.
    int error = errno;
    std::fclose(f);
    EXPECT_TRUE(wrote < block.size() || flushed != 0);
    EXPECT_EQ(error, ENOSPC);

    disk->Free();
    EXPECT_TRUE(zqe_test::WriteFile(root + "/big", block));
    EXPECT_EQ(zqe_test::ReadFile(root + "/big").size(), block.size());

    disk.reset();
    EXPECT_FALSE(fs::exists(root));
}

// A process killed while it holds a small disk cannot unmount it: the next Mount does.
TEST(SmallDiskTest, TheDiskOfAKilledProcessIsUnmountedByTheNextMount) {
    std::string why;
    // Only tries whether mounting is allowed: the temporary disk is unmounted again before the
    // test goes on.
    if (!zqe_test::SmallDisk::Mount(4096, &why)) GTEST_SKIP() << why;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto disk = zqe_test::SmallDisk::Mount(1 << 20, nullptr);
        // An empty line reports that the mount failed, which the parent's ASSERT_FALSE on the root
        // then catches.
        const std::string root = disk ? disk->root() + "\n" : std::string("\n");
        (void)!write(report[1], root.data(), root.size());
        for (;;) pause();  // killed here, the disk still mounted
    }
    // With the parent's own write end closed, the read loop also ends if the child dies without
    // reporting.
    close(report[1]);
    std::string root;
    char c;
    while (read(report[0], &c, 1) == 1 && c != '\n') root += c;
    close(report[0]);
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the child, so that the disk's owner is truly gone before the next Mount looks for
    // disks left behind.
    waitpid(child, &status, 0);
    ASSERT_FALSE(root.empty());
    // The blanks around the path match the whole mount point field: "/tmp/d1" is not found in
    // "/tmp/d12".
    auto mounted = [&] { return zqe_test::ReadFile("/proc/self/mounts").find(" " + root + " ") != std::string::npos; };
    ASSERT_TRUE(mounted());

    auto next = zqe_test::SmallDisk::Mount(4096, &why);
    ASSERT_TRUE(next) << why;
    EXPECT_FALSE(mounted());
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
