/*
 * Plays a scripted HTTP server on a loopback socket. The constructor opens the listener and starts
 * one thread, which serves a single connection at a time: it reads a request, records it, then
 * sends the step's answer or closes. The step counter runs on across connections, so a client that
 * reconnects gets the next step and not the first again. The recorded requests and the stop flag
 * are shared with the test's threads under one mutex, and a condition variable wakes waiting
 * tests.
 */
#include "fake_keepalive_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace fake {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of the Content-Length field of a request head, 0 when there is none.
size_t ContentLength(const std::string& head) {
    const std::string lower = Lower(head);
    // Matching from the line break finds the name only at the start of a line. The 17 skipped
    // below is this pattern's length: 2 for the line break and 15 for the name with its colon.
    // Lower keeps the length, so the offset also fits the original head.
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
}

}  // namespace

KeepAlivePeer::KeepAlivePeer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0 here, so the kernel picks a free one and getsockname writes it
    // back. A failing step skips the rest, leaves ok_ false and starts no thread.
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 8) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    if (ok_) thread_ = std::thread([this] { Run(); });
}

KeepAlivePeer::~KeepAlivePeer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    // The thread polls listener_, so it must have ended before the descriptor is closed.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

std::string KeepAlivePeer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<KeepAlivePeer::Request> KeepAlivePeer::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool KeepAlivePeer::WaitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
}

bool KeepAlivePeer::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

// Reads one whole request from `fd` (bytes already read stay in `pending`); false at the
// end of the connection or when the peer stops.
bool KeepAlivePeer::ReadRequest(int fd, std::string& pending, Request& out) {
    size_t headEnd = std::string::npos;
    for (;;) {
        if (headEnd == std::string::npos) headEnd = pending.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            // The + 2 keeps the line break that ends the last field. With headEnd at 40 and a
            // 5-byte body, total is 40 + 4 + 5 = 49.
            const size_t total = headEnd + 4 + ContentLength(pending.substr(0, headEnd + 2));
            if (pending.size() >= total) {
                const std::string head = pending.substr(0, headEnd);
                const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
                out.method = head.substr(0, sp1);
                out.target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
                out.body = pending.substr(headEnd + 4, total - headEnd - 4);
                // Bytes after this request belong to the next one and stay for the next call.
                pending.erase(0, total);
                return true;
            }
        }
        pollfd p{fd, POLLIN, 0};
        // The short time-out lets the thread notice a stop within about 50 ms on a silent
        // connection.
        const int n = ::poll(&p, 1, 50);
        if (Stopping()) return false;
        if (n <= 0) continue;
        char buf[4096];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return false;
        pending.append(buf, static_cast<size_t>(got));
    }
}

void KeepAlivePeer::Run() {
    size_t next = 0;
    for (int connection = 0;; ++connection) {
        int fd = -1;
        while (fd < 0) {
            pollfd p{listener_, POLLIN, 0};
            const int n = ::poll(&p, 1, 50);
            if (Stopping()) return;
            if (n > 0) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        std::string pending;
        Request request;
        while (ReadRequest(fd, pending, request)) {
            request.connection = connection;
            const std::string answer = next < steps_.size() ? steps_[next].answer : std::string();
            ++next;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded before the answer goes out, so a client that has its answer already
                // finds the request in Requests().
                requests_.push_back(request);
            }
            cv_.notify_all();
            if (answer.empty()) break;  // read, and dropped without an answer
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }
}

}  // namespace fake
