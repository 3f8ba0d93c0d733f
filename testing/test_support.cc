#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace zqe_test {

namespace {

std::system_error sysError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

// Empties the folder open as `dirFd` (closed here) without following links.
bool removeContents(int dirFd) {
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return false;
    }
    bool ok = true;
    const int fd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            ok = (unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) && ok;
            continue;
        }
        int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0 && errno == EACCES) {
            // A test took the folder's permissions away; it is a folder (not a link) here.
            fchmodat(fd, name.c_str(), 0700, 0);
            sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (sub >= 0) {
            struct stat opened {};
            if (fstat(sub, &opened) == 0 && (opened.st_mode & S_IRWXU) != S_IRWXU) fchmod(sub, 0700);
            ok = removeContents(sub) && ok;
        } else {
            ok = false;
        }
        ok = (unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
    }
    closedir(dir);
    return ok;
}

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

bool RemoveTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        chmod(path.c_str(), 0700);
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return false;
    if ((st.st_mode & S_IRWXU) != S_IRWXU) fchmod(fd, 0700);
    const bool ok = removeContents(fd);
    return (rmdir(path.c_str()) == 0 || errno == ENOENT) && ok;
}

bool WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// "<pid>:<folder>": the folder a test process names for the temporary folders of the
// processes it starts (death-test children above all, which die without running a
// destructor), named in the environment that they inherit.
constexpr char kChildFolderVariable[] = "ZQE_TEST_CHILD_TMP";

class ChildFolder {
public:
    // Runs at static initialisation (see kChildFolderMade), before main and any thread,
    // so setenv races no reader. Only the name is settled here (a fresh one, reserved
    // by mkdtemp and given up again): the first child that needs the folder makes it,
    // so a process that starts none leaves nothing even when it dies itself.
    ChildFolder() {
        if (inherited(nullptr)) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "zqe_test_children_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;  // the children use the usual place
        rmdir(pattern.c_str());
        const std::string value = std::to_string(getpid()) + ":" + pattern;
        if (setenv(kChildFolderVariable, value.c_str(), 1) != 0) return;
        owner_ = getpid();
        path_ = pattern;
    }
    // Only the process that named the folder removes it: a forked child that exits
    // normally runs this destructor too.
    ~ChildFolder() {
        if (owner_ != 0 && owner_ == getpid()) RemoveTree(path_);
    }
    ChildFolder(const ChildFolder&) = delete;
    ChildFolder& operator=(const ChildFolder&) = delete;

    // True in a process started by another test process that named the folder; the
    // folder, made when missing (a folder of this user, not a link), into *folder when
    // given.
    static bool inherited(std::string* folder) {
        const char* value = getenv(kChildFolderVariable);
        if (value == nullptr) return false;
        const std::string text = value;
        const size_t colon = text.find(':');
        if (colon == std::string::npos || colon + 1 >= text.size()) return false;
        if (text.compare(0, colon, std::to_string(getpid())) == 0) return false;
        if (folder == nullptr) return true;
        const std::string path = text.substr(colon + 1);
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
        *folder = path;
        return true;
    }

private:
    pid_t owner_ = 0;
    std::string path_;
};

ChildFolder& childFolder() {
    static ChildFolder folder;
    return folder;
}
[[maybe_unused]] const bool kChildFolderMade = (childFolder(), true);

}  // namespace

TempDir::TempDir(const std::string& stem) {
    // In a child of a test process the folder goes below the parent's folder for its
    // children, which the parent removes when it ends; elsewhere (and when that folder
    // cannot be used) below the system's temporary folder.
    std::string parent;
    std::string pattern;
    if (ChildFolder::inherited(&parent)) {
        pattern = parent + "/" + stem + "_XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
            return;
        }
    }
    pattern = (std::filesystem::temp_directory_path() / (stem + "_XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw sysError("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() { RemoveTree(path_); }

StdoutCapture::StdoutCapture(Mode mode) : mode_(mode) { start(); }

StdoutCapture::~StdoutCapture() { stop(); }

void StdoutCapture::start() {
    if (started_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.clear();
    }
    std::fflush(stdout);
    int target = -1;
    if (mode_ == Mode::kDiscard) {
        target = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (target < 0) throw sysError("open /dev/null");
    } else {
        int fds[2];
        int wake[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw sysError("pipe2");
        if (pipe2(wake, O_CLOEXEC) != 0) {
            close(fds[0]);
            close(fds[1]);
            throw sysError("pipe2");
        }
        read_ = fds[0];
        target = fds[1];
        wakeRead_ = wake[0];
        wakeWrite_ = wake[1];
        fcntl(read_, F_SETFL, fcntl(read_, F_GETFL) | O_NONBLOCK);
    }
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(target, STDOUT_FILENO);
    close(target);
    started_ = true;
    if (read_ >= 0) reader_ = std::thread([this] { drain(); });
}

std::string StdoutCapture::stop() {
    if (started_) {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        if (reader_.joinable()) {
            // Everything this process wrote is in the pipe now; the reader takes it and
            // ends even if a child process still holds the pipe's writing end.
            writeAll(wakeWrite_, "x", 1);
            reader_.join();
        }
        for (int* fd : {&saved_, &read_, &wakeRead_, &wakeWrite_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        started_ = false;
    }
    return text();
}

std::string StdoutCapture::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

bool StdoutCapture::waitFor(const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return pred(text_); });
}

void StdoutCapture::drain() {
    char buf[8192];
    bool finishing = false;
    for (;;) {
        const ssize_t n = read(read_, buf, sizeof buf);
        if (n > 0) {
            if (mode_ == Mode::kTee) writeAll(saved_, buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buf, static_cast<size_t>(n));
            cond_.notify_all();
            continue;
        }
        if (n == 0) return;  // every writer closed
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        if (finishing) return;  // told to finish and the pipe is empty
        pollfd fds[2] = {{read_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) finishing = true;
    }
}

void EndChildProcess(int status) { ::_exit(status); }

int RunTestInChild(const std::string& variable, const std::string& test, int seconds) {
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return -1;
    self.resize(static_cast<size_t>(n));
    const std::string command = variable + "=1 timeout " + std::to_string(seconds) + " '" + self +
                                "' --gtest_filter=" + test + " >/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int StartTestInChild(const std::string& test, const std::vector<std::string>& environment) {
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return -1;
    self.resize(static_cast<size_t>(n));
    // Everything the child needs is made before the fork: after it, the child only execs.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    envText.insert(envText.end(), environment.begin(), environment.end());
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve(argv[0], argv, env.data());
        ::_exit(127);
    }
    return child;
}

int KillChildWhen(int child, const std::function<bool()>& killNow, std::chrono::milliseconds limit) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) return status;
        if (ended < 0) return -1;
        if (killNow() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    return ::waitpid(child, &status, 0) == child ? status : -1;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

int CurrentThreadId() { return static_cast<int>(::gettid()); }

bool ThreadWaitsOnALock(int tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
    const std::string stat = ReadFile(task + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'S') return false;
    // "<number> <arguments>..." while the thread is in a system call.
    std::ifstream call(task + "/syscall");
    long number = -1;
    if (!(call >> number)) return false;
#ifdef SYS_futex_time64
    if (number == SYS_futex_time64) return true;
#endif
    return number == SYS_futex;
}

void ThreadEndHold::Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    holding_ = held_ = false;
    caught_ = 0;
}

void ThreadEndHold::Catch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!armed_ || caught_ != 0) return;
        caught_ = CurrentThreadId();
        holding_ = true;
    }
    // Destroyed as this thread ends, after its function returned.
    struct EndOfThread {
        ThreadEndHold* hold = nullptr;
        ~EndOfThread() {
            if (hold) hold->Park();
        }
    };
    thread_local EndOfThread end;
    end.hold = this;
}

int ThreadEndHold::Caught() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return caught_;
}

bool ThreadEndHold::WaitHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return held_; });
}

void ThreadEndHold::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = holding_ = false;
    changed_.notify_all();
}

void ThreadEndHold::Park() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(1), [this] { return !holding_; });
}

HeldEndWait WaitAcrossAHeldEnd(ThreadEndHold& hold, const std::function<bool()>& wait) {
    HeldEndWait out;
    const int held = hold.Caught();
    std::atomic<int> waiter{0};
    std::atomic<bool> returned{false}, answer{false};
    std::thread waiting([&] {
        waiter = CurrentThreadId();
        answer = wait();
        returned = true;
    });
    Eventually([&] { return returned || (waiter != 0 && ThreadWaitsOnALock(waiter)); }, std::chrono::seconds(20));
    out.returnedWhileHeld = returned;
    out.threadEndedWhileHeld = ThreadHasEnded(held);
    hold.Release();
    waiting.join();
    out.answer = answer;
    out.threadEndedAfter = Eventually([&] { return ThreadHasEnded(held); }, std::chrono::seconds(20));
    return out;
}

bool ThreadHasEnded(int tid) {
    std::error_code error;
    return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid), error) && !error;
}

std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

namespace {
constexpr const char* kBallast = "/.ballast";
// A small disk's mount is named after the process that made it: one whose process is
// gone (killed before its destructor ran: a forked child, a test ended for its time) is
// swept away by the next Mount, or each kill would leave a filesystem mounted.
constexpr const char* kSmallDiskSource = "zqe_small_disk_";

void SweepSmallDisksOfEndedProcesses() {
    std::ifstream mounts("/proc/self/mounts");
    std::string source, target, rest;
    std::vector<std::string> ended;
    while (mounts >> source >> target && std::getline(mounts, rest)) {
        if (source.rfind(kSmallDiskSource, 0) != 0) continue;
        const pid_t owner = static_cast<pid_t>(std::atol(source.c_str() + std::strlen(kSmallDiskSource)));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) ended.push_back(target);
    }
    for (const std::string& root : ended) {
        umount2(root.c_str(), MNT_DETACH);
        rmdir(root.c_str());
    }
}
}  // namespace

std::unique_ptr<SmallDisk> SmallDisk::Mount(std::size_t bytes, std::string* why) {
    SweepSmallDisksOfEndedProcesses();
    std::string pattern = (std::filesystem::temp_directory_path() / "small_disk_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        if (why) *why = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    // The inodes are bounded too, or a test that makes many small files would see them
    // run out long before the bytes do on a real disk, or never.
    std::string options = "size=" + std::to_string(bytes) + ",nr_inodes=4096,mode=0755";
    const std::string source = kSmallDiskSource + std::to_string(getpid());
    if (mount(source.c_str(), pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        if (why) *why = std::string("cannot mount a small filesystem (needs root): ") + std::strerror(errno);
        rmdir(pattern.c_str());
        return nullptr;
    }
    return std::unique_ptr<SmallDisk>(new SmallDisk(pattern));
}

SmallDisk::~SmallDisk() {
    umount2(root_.c_str(), MNT_DETACH);
    rmdir(root_.c_str());
}

std::size_t SmallDisk::freeBytes() const {
    struct statvfs fs {};
    if (statvfs(root_.c_str(), &fs) != 0) return 0;
    return static_cast<std::size_t>(fs.f_bavail) * fs.f_frsize;
}

bool SmallDisk::Fill(std::size_t leave) {
    int fd = open((root_ + kBallast).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string chunk(64 * 1024, 'b');
    bool reached = false;
    for (;;) {
        std::size_t left = freeBytes();
        if (left <= leave) {
            reached = true;
            break;
        }
        std::size_t n = std::min(chunk.size(), left - leave);
        ssize_t wrote = write(fd, chunk.data(), n);
        if (wrote <= 0) {
            reached = errno == ENOSPC && leave == 0;
            break;
        }
    }
    close(fd);
    return reached || freeBytes() <= leave;
}

void SmallDisk::Free() { unlink((root_ + kBallast).c_str()); }

std::unique_ptr<ReadOnlyFolder> ReadOnlyFolder::Make(const std::string& path, std::string* why) {
    if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        if (why) *why = "cannot bind " + path + " (needs root): " + std::strerror(errno);
        return nullptr;
    }
    if (mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        if (why) *why = "cannot make " + path + " read-only: " + std::strerror(errno);
        umount2(path.c_str(), MNT_DETACH);
        return nullptr;
    }
    return std::unique_ptr<ReadOnlyFolder>(new ReadOnlyFolder(path));
}

ReadOnlyFolder::~ReadOnlyFolder() { umount2(path_.c_str(), MNT_DETACH); }

}  // namespace zqe_test
