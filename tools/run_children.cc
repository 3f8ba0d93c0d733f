/*
 * Starts programs with fork and exec, collects their output and ends them as process groups. Start
 * builds the pipes, log and environment, then leaves a reader thread in readLoop, which fills
 * lines_ under mu_ until the pipe ends and sets eof_. The driving thread polls that store and the
 * process state, and the waits also look at one signal flag. Process state goes through reap, the
 * only caller of waitpid, which records the status once. Stop kills the group before joining the
 * reader, and must run before the same object is started again.
 */
#include "run_children.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>

namespace zqe_run {

namespace {

// Nothing sets this back to 0, so after one stop signal every later Nap returns at once.
volatile std::sig_atomic_t g_interrupted = 0;

void onStopSignal(int) { g_interrupted = 1; }

}  // namespace

void InstallStopSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // With SIGPIPE ignored, writing to a child that has gone fails with an error, which Send turns
    // into false, instead of ending this process.
    signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return g_interrupted != 0; }

void Nap(int ms) {
    // Sleeps in slices, so a signal delivered to another thread is still noticed within about 20
    // ms. Nap(50) sleeps 20, 20 and 10.
    for (int left = ms; left > 0 && !Interrupted(); left -= 20) usleep(static_cast<useconds_t>(std::min(left, 20)) * 1000);
}

Child::~Child() { Stop(); }

bool Child::Start(const std::string& name, const std::vector<std::string>& argv, const std::string& logPath,
                  bool withInput, const std::vector<std::string>& env) {
    name_ = name;
    log_ = logPath;
    if (argv.empty()) {
        error_ = "no program";
        return false;
    }
    // Checked before the fork because a failed exec shows only as exit status 127. There is no
    // PATH search: argv[0] must be a path.
    if (access(argv[0].c_str(), X_OK) != 0) {
        error_ = argv[0] + " is not an executable program (is it built?)";
        return false;
    }
    // Two writers share this file, the child's standard error and readLoop's own stream. Both
    // append, so neither overwrites the other.
    const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
        error_ = "cannot write " + logPath + ": " + std::strerror(errno);
        return false;
    }
    int out[2];
    // Close-on-exec keeps these descriptors out of other children; the copies dup2 makes do not
    // carry the flag and survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        close(logFd);
        return false;
    }
    int in[2] = {-1, -1};
    if (withInput && pipe2(in, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        close(out[0]);
        close(out[1]);
        close(logFd);
        return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is made before the fork: the child may only call what is
    // async-signal-safe.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The key keeps its "=", so an override of "PATH=" does not also replace "PATHX=".
        const std::string key = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) { return v.rfind(key, 0) == 0; });
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], in[0], in[1], logFd})
            if (fd >= 0) close(fd);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the parent died before the line above
        const int input = in[0] >= 0 ? in[0] : open("/dev/null", O_RDONLY);
        if (input >= 0) dup2(input, 0);
        dup2(out[1], 1);
        dup2(logFd, 2);
        // An ignored signal stays ignored across exec, so SIGPIPE has to be put back to its
        // default here.
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Also from the parent's side, so that a signal to the group cannot race the child's
    // own setpgid.
    setpgid(pid, pid);
    // The parent's copy of the write end must go, or the reader would not see the end of the
    // output.
    close(out[1]);
    close(logFd);
    if (in[0] >= 0) close(in[0]);
    input_ = in[1];
    pid_ = pid;
    reaped_ = false;
    status_ = -1;
    eof_ = false;
    lines_.clear();
    reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });
    return true;
}

// Cuts the stream at newlines, whatever the read sizes: after "ab\ncd" the line "ab" is stored and
// "cd" waits for more. A last line without a newline is stored at the end.
void Child::readLoop(int fd) {
    std::ofstream log(log_, std::ios::app);
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            log << line << '\n';
            log.flush();
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(std::move(line));
            cv_.notify_all();
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending.empty()) {
        log << pending << '\n';
        lines_.push_back(pending);
    }
    // Set under the same lock as the last line, so whoever sees eof_ also sees all the output.
    eof_ = true;
    cv_.notify_all();
}

// Returns true once the child is collected. reaped_ prevents a second waitpid on a number the
// system may have reused; a waitpid error counts as ended, with status -1.
bool Child::reap(bool block) {
    if (reaped_) return true;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == pid_ || r < 0) {
            reaped_ = true;
            status_ = r == pid_ ? status : -1;
            return true;
        }
        return false;
    }
}

bool Child::Running() { return pid_ > 0 && !reap(false); }

int Child::Status() {
    if (Running() || !reaped_) return -1;
    return status_;
}

std::string DescribeExit(int status) {
    // On Linux, wait status 256 reads as exit status 1, and 15 as signal 15.
    if (status == -1) return "did not end";
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = strsignal(WTERMSIG(status));
        return "ended by signal " + std::to_string(WTERMSIG(status)) + " (" + (name ? name : "unknown") + ")";
    }
    return "ended with wait status " + std::to_string(status);
}

bool Child::Send(const std::string& line) {
    if (input_ < 0) return false;
    const std::string text = line + "\n";
    size_t done = 0;
    // A pipe may take only part of the text, so the rest is written in further rounds.
    while (done < text.size()) {
        const ssize_t n = write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Child::CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

bool Child::WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so a zero timeout still reports a child that has already
        // exited.
        if (!Running()) return true;
        if (Interrupted() || std::chrono::steady_clock::now() >= deadline) return false;
        usleep(20 * 1000);
    }
}

bool Child::Signal(int sig) {
    if (!Running()) return false;
    return kill(-pid_, sig) == 0 || kill(pid_, sig) == 0;
}

int Child::Stop(int graceMs) {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
        kill(-pid_, SIGTERM);
        for (int waited = 0; waited < graceMs && !reap(false); waited += 20) usleep(20 * 1000);
        // The group may hold more than the child; whatever is left goes now.
        kill(-pid_, SIGKILL);
        reap(true);
    } else {
        // The child is already collected, but other members of its group may still run.
        kill(-pid_, SIGKILL);
    }
    // The reader returns only when the pipe's write ends are closed, hence the kill first.
    if (reader_.joinable()) reader_.join();
    if (input_ >= 0) close(input_);
    input_ = -1;
    pid_ = -1;
    return status_;
}

// `match` runs with mu_ held, so it must not call Lines, LineCount or OutputEnded on this child.
// To accept only replies to a command, take LineCount before Send and pass it as `from`.
bool Child::WaitForLine(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout,
                        std::string* line, size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t next = from;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) {
                if (line != nullptr) *line = lines_[next];
                return true;
            }
        }
        if (eof_ || Interrupted() || std::chrono::steady_clock::now() >= deadline) return false;
        // A signal handler cannot notify the condition variable, so the wait wakes every 50 ms to
        // look at the flag and the deadline.
        cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

bool Child::OutputEnded() {
    std::lock_guard<std::mutex> lock(mu_);
    return eof_;
}

// Returns a copy, as the reader may grow the vector at any moment.
std::vector<std::string> Child::Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

size_t Child::LineCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
}

}  // namespace zqe_run
