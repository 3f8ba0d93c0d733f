// Small helpers every test binary may use: a temporary folder that lives as long as the
// object, and a capture of standard output. Only the standard library and POSIX below.
#ifndef ZQE_TESTING_TEST_SUPPORT_H
#define ZQE_TESTING_TEST_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zqe_test {

// A fresh folder under the system's temporary folder (mkdtemp), removed with everything
// in it when the object is destroyed. In a process started by a test process (a
// death-test child, which dies without running destructors, or a forked child) the
// folder is made below a folder that the starting process named at its start and
// removes with everything in it when it exits, so a child that dies leaves nothing. The removal never follows a symbolic link: a link
// inside the tree is removed as a link, what it points to is left alone; folders whose
// permissions a test took away are made accessible again to empty them.
// Construction throws std::system_error when the folder cannot be made.
// Not copyable or movable; not thread-safe (one owner).
class TempDir {
public:
    // `stem` starts the folder's name (followed by six random characters).
    explicit TempDir(const std::string& stem = "zqe_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder's absolute path, without a trailing slash.
    const std::string& path() const { return path_; }
    // path() + "/" + `name`; nothing is made.
    std::string sub(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return sub(name); }

private:
    std::string path_;
};

// Removes `path` and, when it is a folder, everything below it, without following
// symbolic links (a link at `path` itself is removed as a link). Missing is success.
// Returns false when something could not be removed (what could be is gone).
bool RemoveTree(const std::string& path);

// Writes `bytes` as the whole file at `path` (made, or emptied first). True when all of it
// was written; the folder must exist.
bool WriteFile(const std::string& path, std::string_view bytes);
// The whole file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// What the shell command `command` (sh -c) writes on its standard output, whole; empty
// when it cannot be started. Its exit status is not looked at.
std::string CommandOutput(const std::string& command);

// Redirects standard output (the descriptor 1 and stdio's stdout) while it is started:
// a thread drains a pipe into memory, so output of any size never blocks the writer.
// The constructor starts it; the destructor stops it. text() and waitFor() may be
// called from any thread while it runs.
class StdoutCapture {
public:
    enum class Mode {
        kCapture,  // keep what is written; the real standard output sees nothing
        kTee,      // keep it and pass it on to the real standard output as it comes
        kDiscard,  // send it to /dev/null and keep nothing (text() stays empty)
    };

    explicit StdoutCapture(Mode mode = Mode::kCapture);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Starts again after stop(), clearing the text. No effect while started.
    // Throws std::system_error when standard output cannot be redirected.
    void start();
    // Restores standard output after handing everything written so far to the capture;
    // returns text(). No effect (returns text()) when already stopped.
    std::string stop();
    // Everything captured since start().
    std::string text() const;
    // Waits until `pred(text())` holds or `timeout` passes; returns the last result.
    bool waitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const;

private:
    void drain();

    Mode mode_;
    bool started_ = false;
    int saved_ = -1;    // the real standard output while started
    int read_ = -1;     // pipe's read end (not in kDiscard)
    int wakeRead_ = -1, wakeWrite_ = -1;  // tells the reader to finish
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::string text_;
};

// Asks `pred` every `step` until it holds or `limit` passes, then once more; returns the
// last answer. For results that other threads or processes bring (the daemon's work, a
// peer's answer): the wait is bounded and ends as soon as the condition holds.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(90),
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

// The calling thread's id as the kernel knows it (the name of its /proc/self/task entry).
int CurrentThreadId();

// Whether the thread `tid` of this process is asleep in a futex wait, as a thread blocked
// on a mutex, a condition variable or a read-write lock is: a test that must show a thread
// does not get past a lock waits for this instead of giving it time. False while the
// thread runs or waits in any other call, and once it has ended.
bool ThreadWaitsOnALock(int tid);

// Whether the thread `tid` of this process has ended (its /proc/self/task entry is gone).
bool ThreadHasEnded(int tid);

// Holds the end of one thread, as a slow exit does: after Arm(), the next thread that
// calls Catch() gets a thread-local object whose destruction (the last step of that
// thread's exit, after its function returned) waits until Release(), or a minute. For a
// test that must show an owner waits for a thread's very end. Thread-safe; the object
// must outlive the caught thread (its destructor releases the hold).
class ThreadEndHold {
public:
    ThreadEndHold() = default;
    ~ThreadEndHold() { Release(); }
    ThreadEndHold(const ThreadEndHold&) = delete;
    ThreadEndHold& operator=(const ThreadEndHold&) = delete;

    // The next Catch() holds its thread's end; forgets an earlier catch.
    void Arm();
    // Called on a thread that may be the one to hold: once armed, the first caller is.
    void Catch();
    // The caught thread's id (CurrentThreadId), 0 before a catch.
    int Caught() const;
    // Waits up to `timeout` until the caught thread is held in its end.
    bool WaitHeld(std::chrono::milliseconds timeout) const;
    // Lets the held thread end (and the next Catch, until Arm, holds nothing).
    void Release();

private:
    void Park();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool armed_ = false, holding_ = false, held_ = false;
    int caught_ = 0;
};

// What became of a wait for a thread's end that ran while ThreadEndHold held that end
// (WaitAcrossAHeldEnd).
struct HeldEndWait {
    bool returnedWhileHeld = false;  // the wait came back before the thread had ended
    bool threadEndedWhileHeld = false;
    bool answer = false;             // what the wait answered
    bool threadEndedAfter = false;   // the thread's end seen once the wait came back
};

// With `hold` holding the end of the thread it caught: runs `wait` on a thread of its
// own until that sleeps in a wait or returns, then releases the hold, waits for `wait`
// to come back and for the caught thread's end (the kernel drops a thread's entry a
// moment after a join wakes), each within 20 s.
HeldEndWait WaitAcrossAHeldEnd(ThreadEndHold& hold, const std::function<bool()>& wait);

// A filesystem of its own of `bytes` (a tmpfs, rounded up to whole pages) mounted on a
// fresh temporary folder: once it is full, writes below root() fail with ENOSPC, as on a
// user's full disk, while the rest of the machine keeps its space. Fill() takes all but
// `leave` bytes of what is free with a ballast file; Free() gives them back. Mounting
// needs the right to mount (root): Mount() returns null and says why when this process
// lacks it. The destructor unmounts (lazily, so files still open do not keep it) and
// removes the folder; the disks of processes that ended without it (killed) are
// unmounted by the next Mount of any process. Not copyable; one owner.
class SmallDisk {
public:
    static std::unique_ptr<SmallDisk> Mount(std::size_t bytes, std::string* why);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& root() const { return root_; }
    // What the filesystem has free now (statvfs).
    std::size_t freeBytes() const;
    // Writes a ballast file until at most `leave` bytes stay free (a filesystem gives
    // space by pages, so up to one page less may stay). True when it got there.
    bool Fill(std::size_t leave = 0);
    // Removes the ballast.
    void Free();

private:
    explicit SmallDisk(std::string root) : root_(std::move(root)) {}
    std::string root_;
};

// A folder made read-only where it is, for as long as the object lives: bind-mounted on
// itself and that mount made read-only, so that every write below it (a new file, a
// rename, an overwrite in place) fails with EROFS, as on a disk the system remounted
// read-only; reads go on. Null, with the reason, where it cannot be made (not root). The
// mount goes when the object does; the folder's files stay as they were.
class ReadOnlyFolder {
public:
    static std::unique_ptr<ReadOnlyFolder> Make(const std::string& path, std::string* why);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

private:
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Ends a test's child process at once with `status`: no exit handlers, no destructors of
// statics (a forked child shares its parent's files and threads' state). Test children of
// app/ code end here, since the app's own sources never call the exit functions.
[[noreturn]] void EndChildProcess(int status);

// Runs this test program again as a child with `variable`=1 in its environment and only
// the test `test` (a full "Suite.Name"), its output dropped, ended after `seconds`;
// returns the child's exit status, 124 when it was ended for its time, or -1 when it
// did not end by itself (a signal).
int RunTestInChild(const std::string& variable, const std::string& test, int seconds = 120);

// Starts this test program again as a child (fork, then exec at once) with only the test
// `test` and `environment` ("NAME=value" entries) added to this process's environment;
// its output goes where this process's goes. The child's id, or -1.
int StartTestInChild(const std::string& test, const std::vector<std::string>& environment);

// Waits for the child `child` until it ends by itself or `killNow` holds (asked every 2 ms,
// for at most `limit`), then kills it with SIGKILL; the wait status (as waitpid gives it),
// or -1 when it could not be had.
int KillChildWhen(int child, const std::function<bool()>& killNow, std::chrono::milliseconds limit);

}  // namespace zqe_test

#endif
