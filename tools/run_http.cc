/*
 * Performs one HTTP/1.1 exchange over a fresh non-blocking socket to the loopback interface.
 * HttpCall checks the URL, connects, sends the request, then alternates between testing the bytes
 * received so far for a complete answer and reading more. Socket calls that would block go to
 * waitFor, which measures against one deadline fixed at the start, so connecting, sending and
 * receiving share the time-out. headerOf and unchunk work on plain strings and keep no state
 * between rounds.
 */
#include "run_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace zqe_run {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 64 * 1024;

// Closes the socket on each of HttpCall's early returns. A copy would close the descriptor twice,
// so keep it a single local.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Clamped at 0 because poll takes a negative time-out as waiting forever. A remainder under one
// millisecond also becomes 0, which waitFor counts as expired.
int msLeft(Clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    // The time left is worked out anew each round, so signals cannot stretch the wait. A hang-up
    // or socket error also returns true; the caller's next socket call then reports it.
    for (;;) {
        pollfd p{fd, events, 0};
        const int left = msLeft(deadline);
        if (left == 0) return false;
        const int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The header `name` (lower case) of a response head, empty when absent.
std::string headerOf(const std::string& head, const std::string& name) {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const size_t start = pos + 2;
        const size_t end = head.find("\r\n", start);
        // HttpCall cuts the head before its blank line, so the last header has no line end and
        // runs to the end of the string.
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == name) {
            size_t v = colon + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
            return line.substr(v);
        }
        pos = end;
    }
    return "";
}

// Decodes a chunked body; false when it is malformed or incomplete.
bool unchunk(const std::string& in, std::string* out) {
    size_t pos = 0;
    out->clear();
    for (;;) {
        const size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos) return false;
        char* end = nullptr;
        // For "3\r\nabc\r\n", n is 3 and pos goes from 0 to 3, then to 8, past the data and its
        // line end. Parsing stops at the first character that is no hex digit, so a chunk
        // extension is ignored.
        const unsigned long long n = std::strtoull(in.c_str() + pos, &end, 16);
        if (end == in.c_str() + pos) return false;
        pos = eol + 2;
        if (n == 0) return true;
        if (in.size() - pos < n + 2) return false;
        out->append(in, pos, n);
        pos += n + 2;
    }
}

}  // namespace

HttpReply HttpCall(const std::string& method, const std::string& url, const std::string& body, const Headers& headers,
                   int timeoutMs) {
    HttpReply reply;
    // Set first so that every early return reports failure. The status and some decoded chunks may
    // already be filled in by then, so check rc before using either.
    reply.rc = -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Only http://127.0.0.1:<port>/<path>: every peer of the main job is on loopback.
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return reply;
    const size_t slash = url.find('/', prefix.size());
    // With "8080/users" after the prefix, port is 8080 and target is "/users". Without a slash,
    // substr cuts the huge length to the rest of the string.
    const int port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
    const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    if (port <= 0 || port > 65535) return reply;

    Fd s;
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS || !waitFor(s.fd, POLLOUT, deadline)) return reply;
        // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return reply;
    }

    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (method == "POST" || method == "PUT" || !body.empty())
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    for (size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which by default
        // ends the process.
        const ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(s.fd, POLLOUT, deadline)) return reply;
        } else {
            return reply;
        }
    }

    // The answer ends with its Content-Length (the service may keep the connection open
    // although asked to close it), with the end of a chunked body, or with the close.
    std::string in;
    size_t headEnd = std::string::npos;
    long long length = -1;
    bool chunked = false;
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = in.find("\r\n\r\n");
            if (headEnd == std::string::npos && in.size() > kMaxHead) return reply;
            if (headEnd != std::string::npos) {
                const std::string head = in.substr(0, headEnd);
                // The status digits start at offset 9, so 12 characters are the least that hold
                // them, as in "HTTP/1.1 206".
                if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return reply;
                reply.status = std::atoi(head.c_str() + 9);
                const std::string cl = headerOf(head, "content-length");
                if (!cl.empty()) length = std::atoll(cl.c_str());
                chunked = lower(headerOf(head, "transfer-encoding")).find("chunked") != std::string::npos;
                // These answers carry no body even when they state a length; waiting for one would
                // run into the deadline.
                if (method == "HEAD" || reply.status == 204 || reply.status == 304) length = 0;
            }
        }
        if (headEnd != std::string::npos) {
            const std::string rest = in.substr(headEnd + 4);
            if (chunked && unchunk(rest, &reply.body)) break;
            if (!chunked && length >= 0 && rest.size() >= static_cast<size_t>(length)) {
                reply.body = rest.substr(0, static_cast<size_t>(length));
                break;
            }
        }
        char buf[16384];
        const ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
            in.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            // A close is a proper end only when the answer gave neither a length nor chunks.
            if (headEnd == std::string::npos || chunked || length >= 0) return reply;  // cut short
            reply.body = in.substr(headEnd + 4);
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!waitFor(s.fd, POLLIN, deadline)) return reply;
        } else {
            return reply;
        }
    }
    reply.rc = 0;
    return reply;
}

}  // namespace zqe_run
