/*
 * Runs a device or a cloud as a child program and talks to it in lines: commands go to its
 * standard input, and each line it prints is kept as JSON. Spawn starts the program and a reader
 * thread, which appends to a list shared under a mutex and wakes whoever waits. Callers search
 * that list by predicate from a chosen index, so noting the line count before an action keeps
 * older lines out of the search. DeviceProcess and CloudProcess build on this, each waiting for
 * the line that says its program is up. Stopping reaps the child first and joins the reader after.
 */
#include "device_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "password_file.h"
#include "vplex_http2.h"

namespace zqe_device {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef ZQE_DEVICE_BINARY
// execv does not search PATH, so this bare name is looked up in the working directory; builds that
// keep the program elsewhere have to define the macro.
#define ZQE_DEVICE_BINARY "zqe_device"
#endif
#ifndef ZQE_CLOUD_BINARY
#define ZQE_CLOUD_BINARY "zqe_cloud"
#endif

// The value after `flag` in `args`, or "".
std::string ValueOf(const std::vector<std::string>& args, const std::string& flag) {
    // Stops one short of the end, so a flag given last without a value yields "". The first
    // occurrence wins.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return std::string();
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL, signal 9, gives 137.
// DeviceProcess::Stop relies on this to recognise a killed child.
int StatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// The password goes through a file because a command line can be read by other processes on the
// machine. A failed write is only printed, and the flag is added all the same.
void AddPasswordFile(std::vector<std::string>* args, const std::string& file, const std::string& password) {
    std::string error;
    if (!zqe_testing::WritePasswordFile(file, password, &error)) std::fprintf(stderr, "%s\n", error.c_str());
    args->insert(args->end(), {"--password-file", file});
}

// Captures copies, so the predicate may outlive the arguments. The is_object test comes first
// because value() throws on other JSON types, and a child may print a bare number, which parses as
// JSON.
LinePredicate Event(const std::string& kind, LinePredicate also) {
    return [kind, also](const Json& j) {
        return j.is_object() && j.value("event", std::string()) == kind && (!also || also(j));
    };
}

// The state sits one level down, as in {"feature": "x", "status": {"status": "y"}}, so the outer
// status must be an object before value() is called on it.
LinePredicate FeatureState(const std::string& feature, const std::string& state) {
    return Event("sync_feature_status_change", [feature, state](const Json& j) {
        return j.value("feature", std::string()) == feature && j.contains("status") && j["status"].is_object() &&
               j["status"].value("status", std::string()) == state;
    });
}

// ----- ChildProcess ----------------------------------------------------------------------

ChildProcess::~ChildProcess() {
    // The reader must be joined before the object goes, since destroying a joinable std::thread
    // ends the process. Kill does this itself; the call after it covers a child that was no longer
    // running.
    if (pid_ > 0) Kill();
    finish();
}

// True means only that the fork worked. A program that cannot be executed shows up later, as an
// output that ends at once and exit code 127. A stopped object can be spawned again, which drops
// the lines of the previous run.
bool ChildProcess::Spawn(const std::vector<std::string>& argv, const std::string& stderrPath) {
    if (pid_ > 0 || argv.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = pid_ > 0 ? "already running" : "no program";
        return false;
    }
    // The previous reader has to be gone before the state is reset, or it could still add a line
    // or set ended_ for the new run.
    finish();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        ended_ = false;
        error_.clear();
    }
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children started at the same time. If one of
    // them held the write end of this output, the reader would not see its end when this child
    // exits.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    const std::string errPath = stderrPath.empty() ? "/dev/null" : stderrPath;
    std::vector<char*> args;
    // Built before the fork, because allocating memory in the child of a threaded process can hang
    // on a lock that another thread held. The pointers refer to argv's strings, which outlive the
    // call to execv.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the parent runs threads.
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The copies made by dup2 do not carry the close-on-exec flag, so the three standard
        // streams survive while the original descriptors are closed.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (err >= 0) dup2(err, STDERR_FILENO);
        // No listening socket or file of the parent lives on in the child.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        // execv returns only on failure. _exit then leaves without running the parent's exit
        // handlers or flushing its copied buffers a second time.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent has to drop the child's ends: with its own copy of out[1] open, the reader would
    // never reach the end of the output.
    close(in[0]);
    close(out[1]);
    pid_ = pid;
    stdin_ = in[1];
    // The thread takes over the read end and closes it itself, so no member keeps it.
    reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });
    return true;
}

void ChildProcess::readLoop(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A read can end anywhere in a line. After {"a":1}, a newline and {"b" the first line is
        // stored, and the rest waits in pending for the next read. Text still without a newline
        // when the output ends is dropped.
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            Json j = Json::parse(line, nullptr, false);
            // Output that is no JSON is kept as {"text": line}, so the list has one entry for each
            // line printed and indexes match the output.
            if (j.is_discarded()) j = Json{{"text", line}};
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::move(j));
            changed_.notify_all();
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // Set only after the last line was stored, so a waiter that sees ended_ knows that no more
    // will come.
    ended_ = true;
    changed_.notify_all();
}

bool ChildProcess::Send(const std::string& line) {
    if (stdin_ < 0) return false;
    const std::string text = line + "\n";
    size_t off = 0;
    // write may take only part of the text, so the loop goes on from where it stopped; a signal's
    // interruption is simply tried again.
    while (off < text.size()) {
        const ssize_t n = write(stdin_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The predicate runs with the mutex held, so it must not call Lines, LineCount or WaitFor on the
// same child, which would lock it again. *index is set only on a match; passing that index plus
// one as from finds the next match.
std::optional<Json> ChildProcess::WaitFor(const LinePredicate& match, Millis timeout, size_t from, size_t* index) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) {
                if (index != nullptr) *index = next;
                return lines_[next];
            }
        }
        // Tested after the scan, so lines printed just before the exit are still found, and a dead
        // child ends the wait without using up the time-out.
        if (ended_) return std::nullopt;
        // A line can arrive just as the time runs out. In that case next is still below the size,
        // and the loop scans once more before giving up.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= lines_.size())
            return std::nullopt;
    }
}

// Returns a copy, because the reader may grow the vector as soon as the lock is released.
std::vector<Json> ChildProcess::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t ChildProcess::LineCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::string ChildProcess::LastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// Polls every 10 ms, since waitpid has no time limit of its own. It asks at least once, even with
// a wait of zero. A waitpid error other than an interruption counts as exited with result -1, so
// that callers do not wait for a child that cannot be reaped.
int ChildProcess::reap(Millis wait, bool* exited) {
    const auto deadline = Clock::now() + wait;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            *exited = true;
            return r == pid_ ? StatusOf(status) : -1;
        }
        if (Clock::now() >= deadline) {
            *exited = false;
            return -1;
        }
        std::this_thread::sleep_for(Millis(10));
    }
}

namespace {

// What a child that did not exit when told was doing: each of its threads' name, state
// and the kernel function it waits in, on standard error (a test's output), before it is
// killed.
void DescribeThreads(pid_t pid) {
    namespace fs = std::filesystem;
    std::fprintf(stderr, "child %d did not exit when told to; its threads (name, state, waiting in):\n",
                 static_cast<int>(pid));
    std::error_code ec;
    // With the error code given, a process folder that cannot be opened yields an empty loop
    // instead of an exception.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        auto first = [&](const char* file) {
            std::ifstream in(task.path() / file);
            std::string text;
            std::getline(in, text);
            return text;
        };
        // The state is the field after the name's closing parenthesis.
        const std::string stat = first("stat");
        // A thread's name may itself hold spaces and parentheses, so the search runs from the end:
        // in "12 (a) b) S 1" the last parenthesis is followed by a space and then the state S.
        const size_t close = stat.rfind(')');
        const std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
        std::fprintf(stderr, "  %s %s %s %s\n", task.path().filename().c_str(), first("comm").c_str(), state.c_str(),
                     first("wchan").c_str());
    }
}

}  // namespace

// Asks in growing strength: the end of standard input, then SIGTERM, and SIGKILL once the grace is
// over. Returns the exit code, 128 plus the signal's number, or -1 when nothing was running.
int ChildProcess::Stop(Millis grace) {
    if (pid_ <= 0) return -1;
    if (stdin_ >= 0) {
        close(stdin_);
        stdin_ = -1;
    }
    kill(pid_, SIGTERM);
    bool exited = false;
    int rc = reap(grace, &exited);
    if (!exited) {
        // Has to come before the kill, after which the threads' entries in /proc are gone.
        DescribeThreads(pid_);
        kill(pid_, SIGKILL);
        rc = reap(Millis(30000), &exited);
    }
    // Cleared once the child is reaped, because the system may give the number to another process
    // and a later Kill would hit that one.
    pid_ = -1;
    finish();
    return rc;
}

int ChildProcess::Kill() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGKILL);
    bool exited = false;
    const int rc = reap(Millis(30000), &exited);
    pid_ = -1;
    if (stdin_ >= 0) {
        close(stdin_);
        stdin_ = -1;
    }
    finish();
    return rc;
}

void ChildProcess::finish() {
    // The reader ends when the child's output closes (at its exit).
    if (reader_.joinable()) reader_.join();
}

// ----- DeviceProcess ---------------------------------------------------------------------

DeviceProcess::DeviceProcess(std::string binary) : binary_(binary.empty() ? ZQE_DEVICE_BINARY : std::move(binary)) {}

// The data folder is created first because the child's standard error is opened inside it. An
// "error" line ends the wait early, so its text can be reported instead of a time-out.
bool DeviceProcess::Start(const std::vector<std::string>& args, Millis readyTimeout) {
    error_.clear();
    ready_ = Json();
    const std::string data = ValueOf(args, "--data");
    data_ = data;
    std::error_code ec;
    if (!data.empty()) std::filesystem::create_directories(data, ec);
    std::vector<std::string> argv{binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child_.Spawn(argv, data.empty() ? std::string() : data + "/stderr.log")) return false;
    const size_t from = child_.LineCount();
    std::optional<Json> line = child_.WaitFor(
        [](const Json& j) {
            const std::string e = j.value("event", std::string());
            return e == "ready" || e == "error";
        },
        readyTimeout, from);
    if (line && line->value("event", std::string()) == "ready") {
        ready_ = *line;
        return true;
    }
    error_ = line ? "zqe_device failed: " + line->dump() : "no ready line within the time-out";
    child_.Kill();
    return false;
}

// These three read the ready line, so call them only after Start has returned true; a failed Start
// leaves ready_ null, and value() throws on that.
uint64_t DeviceProcess::UserId() const { return ready_.value("user_id", uint64_t{0}); }
uint64_t DeviceProcess::DeviceId() const { return ready_.value("device_id", uint64_t{0}); }
uint16_t DeviceProcess::HttpPort() const { return ready_.value("http_port", uint16_t{0}); }

std::optional<Json> DeviceProcess::Command(const std::string& command, Millis timeout) {
    // Counted before sending, so a quick reply is not missed and the reply to an earlier identical
    // command is not taken for this one. The device repeats the full command text in "reply".
    const size_t from = child_.LineCount();
    if (!child_.Send(command)) return std::nullopt;
    return child_.WaitFor([&](const Json& j) { return j.value("reply", std::string()) == command; }, timeout, from);
}

std::optional<Json> DeviceProcess::WaitFor(const LinePredicate& match, Millis timeout, size_t from, size_t* index) {
    return child_.WaitFor(match, timeout, from, index);
}

int DeviceProcess::Stop(Millis grace) {
    if (!child_.Running()) return -1;
    child_.Send("quit");
    const int rc = child_.Stop(grace);
    // The end of what a device killed for not quitting wrote goes with the test's output.
    if (rc == 128 + SIGKILL) std::fputs(LogTail(8000).c_str(), stderr);
    return rc;
}

std::string DeviceProcess::LogTail(size_t maxBytes) const {
    if (data_.empty()) return std::string();
    // Its standard error and its daemon's latest log file (the names carry their start
    // time, so the greatest is the latest start's).
    namespace fs = std::filesystem;
    std::string newest;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(data_ + "/app/logs/zqe_device", ec))
        if (f.path().extension() == ".log" && f.path().string() > newest) newest = f.path().string();
    std::string out;
    // A quarter of the limit goes to standard error and the rest to the log: 8000 gives 2000 and
    // 6000. An unused share is not passed on to the other file.
    for (const auto& [log, share] : {std::pair{data_ + "/stderr.log", maxBytes / 4},
                                     std::pair{newest, maxBytes - maxBytes / 4}}) {
        if (log.empty()) continue;
        std::ifstream in(log, std::ios::binary);
        if (!in) continue;
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        // A log of 10000 bytes with a share of 6000 is read from byte 4000; a shorter one is read
        // whole.
        const std::streamoff from = size > static_cast<std::streamoff>(share) ? size - static_cast<std::streamoff>(share) : 0;
        in.seekg(from);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // From a line's start on, when the file was cut.
        if (from > 0) {
            // The cut usually falls inside a line, so the text up to the first newline is dropped,
            // or all of it when there is none.
            const size_t nl = text.find('\n');
            text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
        }
        out += "--- the end of " + log + " (" + std::to_string(size) + " bytes) ---\n" + text;
        if (!text.empty() && text.back() != '\n') out += '\n';
    }
    return out;
}

// ----- CloudProcess ----------------------------------------------------------------------

CloudProcess::CloudProcess(std::string binary) : binary_(binary.empty() ? ZQE_CLOUD_BINARY : std::move(binary)) {}

// Lines without "control" are passed over, and the one that has it is kept as services_, from
// which CreateUser takes the control address.
bool CloudProcess::Start(const std::string& dataDir, Millis timeout) {
    error_.clear();
    dataDir_ = dataDir;
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    if (!child_.Spawn({binary_, "--data", dataDir}, dataDir + "/stderr.log")) return false;
    std::optional<Json> line = child_.WaitFor([](const Json& j) { return j.contains("control"); }, timeout);
    if (!line) {
        error_ = "no services line within the time-out";
        child_.Kill();
        return false;
    }
    services_ = *line;
    return true;
}

// Needs a successful Start. A failed request, a status other than 200 and a reply without an "id"
// all give nullopt, so the reason is not passed on.
std::optional<uint64_t> CloudProcess::CreateUser(const std::string& name, const std::string& password) {
    VPLHttp2 http;
    http.SetUri("http://" + services_.value("control", std::string()) + "/users");
    http.SetTimeout(30ull * 1000 * 1000);
    std::string response;
    const int rc = http.Post(Json{{"name", name}, {"password", password}}.dump(), response);
    if (rc != 0 || http.GetStatusCode() != 200) return std::nullopt;
    const Json j = Json::parse(response, nullptr, false);
    if (!j.is_object() || !j.contains("id")) return std::nullopt;
    return j["id"].get<uint64_t>();
}

// The same service inside the caller's own process, with no child or pipe. On failure the result
// is null, and error, which may be null, gets the message before the cloud is destroyed.
std::unique_ptr<zqe_cloud::LoopbackCloud> StartInProcessCloud(const std::string& dataDir, std::string* error) {
    zqe_cloud::CloudOptions options;
    options.dataDir = dataDir;
    options.publishPhotoStream = true;
    auto cloud = std::make_unique<zqe_cloud::LoopbackCloud>(options);
    if (!cloud->Start()) {
        if (error != nullptr) *error = cloud->LastError();
        return nullptr;
    }
    return cloud;
}

}  // namespace zqe_device
