#include "device_faults_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace device_faults {

using json = nlohmann::ordered_json;

Child::~Child() { Stop(); }

bool Child::Start(const std::vector<std::string>& argv, const std::string& stderrPath) {
    if (pid_ > 0) Kill();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        ended_ = false;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Everything the child needs is made before the fork: after it, only calls that are
    // safe in a child of a threaded process.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (err >= 0) dup2(err, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (err >= 0) close(err);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    pid_ = pid;
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this, fd = out_] {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                json j = json::parse(pending.substr(0, nl), nullptr, false);
                pending.erase(0, nl + 1);
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(std::move(j));
                changed_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    });
    return true;
}

void Child::Send(const std::string& line) {
    if (in_ < 0) return;
    const std::string text = line + "\n";
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = write(in_, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

bool Child::WaitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout, json* out,
                    size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + timeout;
    size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (lines_[next].is_discarded() || !match(lines_[next])) continue;
            if (out) *out = lines_[next];
            return true;
        }
        if (ended_) return false;
        if (changed_.wait_until(lock, end) == std::cv_status::timeout && next == lines_.size()) return false;
    }
}

size_t Child::LineCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

void Child::Reap() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    // The child is gone, so its end of the output pipe is closed and the reader ends (a
    // grandchild that kept the pipe would hold it: none of ours starts one).
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
    out_ = -1;
    pid_ = -1;
}

void Child::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    Reap();
}

int Child::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            Reap();
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
    return -1;
}

bool CloudChild::Start(const std::string& dataDir) {
    dataDir_ = dataDir;
    if (!child_.Start({ZQE_CLOUD_BINARY, "--data", dataDir, "--keep-ports"}, dataDir + ".stderr")) {
        error_ = "cannot start " ZQE_CLOUD_BINARY;
        return false;
    }
    json services;
    if (!child_.WaitFor([](const json& j) { return j.is_object() && j.contains("control"); },
                        std::chrono::seconds(60), &services)) {
        error_ = "the cloud printed no services (see " + dataDir + ".stderr)";
        child_.Kill();
        return false;
    }
    services_ = services;
    return true;
}

bool CloudChild::Restart() {
    const json before = services_;
    child_.Kill();
    if (!Start(dataDir_)) return false;
    if (services_ != before) {
        error_ = "the cloud came back on other addresses: " + services_.dump();
        return false;
    }
    return true;
}

json CloudChild::Control(const std::string& method, const std::string& path, const json& body, int* status) {
    *status = 0;
    const std::string at = services_.value("control", "");
    const size_t colon = at.rfind(':');
    if (colon == std::string::npos) return json::value_t::discarded;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return json::value_t::discarded;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(at.substr(colon + 1))));
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return json::value_t::discarded;
    }
    const std::string payload = body.is_null() ? "" : body.dump();
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(payload.size()) + "\r\n\r\n" + payload;
    size_t off = 0;
    while (off < request.size()) {
        const ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[8192];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // "HTTP/1.1 200 OK\r\n...\r\n\r\n<body>"; the server closes after the answer.
    const size_t space = reply.find(' ');
    const size_t head = reply.find("\r\n\r\n");
    if (space == std::string::npos || head == std::string::npos) return json::value_t::discarded;
    *status = std::atoi(reply.c_str() + space + 1);
    std::string rest = reply.substr(head + 4);
    const std::string lower = [&] {
        std::string h = reply.substr(0, head);
        for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return h;
    }();
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        std::string joined;
        size_t p = 0;
        for (;;) {
            const size_t eol = rest.find("\r\n", p);
            if (eol == std::string::npos) break;
            const size_t n = std::strtoul(rest.substr(p, eol - p).c_str(), nullptr, 16);
            if (n == 0 || eol + 2 + n > rest.size()) break;
            joined.append(rest, eol + 2, n);
            p = eol + 2 + n + 2;
        }
        rest = joined;
    }
    return json::parse(rest, nullptr, false);
}

}  // namespace device_faults
