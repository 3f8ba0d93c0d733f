// Xvfb for tests, and bounded child runs.
#include "uikit_testing/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "uikit_testing/UITestHarness.h"

extern char** environ;

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const posix_spawn_file_actions_t* fa) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.push_back(*e);
    for (auto& e : extraEnv) envStrings.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], fa, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Without a session bus in the environment, Qt's D-Bus thread has the D-Bus library
// launch one: a fork of the program's many threads, whose child can hang at once (in a
// lock another thread held, as the sanitizer's allocator), and the program's exit then
// waits for that thread for ever. An address that fails at once launches nothing; one
// the environment already names comes first and is used.
const char* const kNoSessionBusLaunch = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/no-session-bus";

// Waits for `pid` at most `bound`, reading `fd` (when not -1) into `out` meanwhile;
// kills it when the time is up.
bool waitExit(pid_t pid, int* status, std::chrono::seconds bound, int fd = -1, std::string* out = nullptr) {
    auto end = std::chrono::steady_clock::now() + bound;
    bool exited = false;
    while (std::chrono::steady_clock::now() < end) {
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0 && out) out->append(buf, static_cast<size_t>(n));
                if (n > 0) continue;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) {
            exited = true;
            break;
        }
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, status, 0);
    }
    if (fd >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            if (out) out->append(buf, static_cast<size_t>(n));
    }
    return exited;
}

}  // namespace

bool XvfbServer_OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

bool XvfbServer_Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                    std::chrono::seconds bound, int* status, std::string* output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid = spawn(args, extraEnv, &fa);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (pid <= 0) {
        close(fds[0]);
        return false;
    }
    // Non-blocking, so the final drain cannot hang on a grandchild holding the pipe.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    bool exited = waitExit(pid, status, bound, fds[0], output);
    close(fds[0]);
    return exited;
}

namespace {

// The fd the server writes its display's number to (-displayfd): a fixed one in the
// child, so the pipe's own ends stay close-on-exec and no other program started from this
// process meanwhile keeps the write end open (the server's death then reads as the end).
constexpr int kDisplayFd = 3;

// What the server wrote to its standard output and error, from the start; the file is
// unnamed, so nothing is left behind.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "stopped (wait status " + std::to_string(status) + ")";
}

}  // namespace

XvfbServer::XvfbServer(const std::string& screen, const std::vector<std::string>& extraArgs) {
    char logName[] = "/tmp/zqe-xvfb-log-XXXXXX";
    log_ = mkostemp(logName, O_CLOEXEC);
    if (log_ >= 0) unlink(logName);
    int fds[2];
    if (log_ < 0 || pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = "Xvfb did not start: no pipe or log file for it";
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, log_, 1);
    posix_spawn_file_actions_adddup2(&fa, log_, 2);
    posix_spawn_file_actions_adddup2(&fa, fds[1], kDisplayFd);
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(kDisplayFd), "-screen", "0", screen,
                                     "-nolisten", "tcp", "-ac"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = spawn(args, {}, &fa);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (pid_ <= 0) {
        close(fds[0]);
        failure_ = "Xvfb did not start: it could not be run";
        return;
    }
    // The number comes once the server listens and its keyboard's map is compiled (a
    // program of its own, xkbcomp, run and read back through a file): on a machine that
    // runs a whole test suite beside other work that takes seconds, so the bound is the
    // one a test's own program gets to show its window.
    std::string display;
    bool ended = false;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (!ended && display.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) > 0) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0)
                display.append(buf, static_cast<size_t>(n));
            else
                ended = true;  // the server closed its end: it is gone
        }
    }
    close(fds[0]);
    if (display.find('\n') != std::string::npos) {
        display_ = ":" + display.substr(0, display.find('\n'));
        return;
    }
    int status = 0;
    const bool exited = waitExit(pid_, &status, ended ? std::chrono::seconds(10) : std::chrono::seconds(0));
    pid_ = -1;
    std::string how = "it gave no display within " + std::to_string(kStartBound.count()) + " s";
    if (ended) how = exited ? "it " + describeStatus(status) : "it closed its display's pipe without a number";
    failure_ = "Xvfb did not start: " + how + "; its output:\n" + readAll(log_);
}

XvfbServer::~XvfbServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st;
        waitExit(pid_, &st, std::chrono::seconds(10));
    }
    if (log_ >= 0) close(log_);
}

std::vector<std::string> XvfbServer_WebEngineEnvironment(const std::string& display) {
    std::vector<std::string> env{"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
                                 std::string("FONTCONFIG_FILE=") + UITesting_FontsConfigPath(),
                                 "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --disable-dev-shm-usage",
                                 "LIBGL_ALWAYS_SOFTWARE=1", kNoSessionBusLaunch};
    // Nothing about the engine's sandbox: the program decides that itself (platform/web),
    // as it does everywhere else.
    return env;
}

bool XvfbServer_WindowMatchesSnapshot(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                                      const std::string& actual, const std::string& expected, std::string* why,
                                      std::chrono::seconds bound) {
    XvfbServer x;
    if (!x.started()) {
        *why = x.failure();
        return false;
    }
    std::vector<std::string> env = {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb",
                                    std::string("FONTCONFIG_FILE=") + UITesting_FontsConfigPath(), kNoSessionBusLaunch};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    int status = 0;
    std::string output;
    if (!XvfbServer_Run(args, env, bound, &status, &output)) {
        *why = "the program did not finish: " + output;
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "program status " + std::to_string(status) + ": " + output;
        return false;
    }
    const Snapshot window = Snapshot::readPNG(actual), offscreen = Snapshot::readPNG(expected);
    if (window.isNull() || offscreen.isNull()) {
        *why = std::string(window.isNull() ? "no window screenshot: " : "no offscreen snapshot: ") + output;
        return false;
    }
    double differing = 1;
    if (Snapshot_Matches(window, offscreen, 2, 0.005, &differing)) return true;
    *why = "window " + std::to_string(window.width()) + "x" + std::to_string(window.height()) + ", " +
           std::to_string(differing * 100) + " % differ";
    return false;
}
