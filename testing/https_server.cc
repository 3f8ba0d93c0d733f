/*
 * Serves scripted HTTP replies on loopback, with or without TLS. AcceptLoop runs on one thread and
 * starts a worker thread per connection; there Serve reads requests through Connection, gets each
 * answer from NextReply and writes it, with delays, cuts or stalls as the reply asks. mutex_
 * guards the worker list, queue, handler, request log and counters, and changed_ wakes the waiting
 * calls when these move. Stop signals stopFd_, shuts the sockets down and joins the threads before
 * it closes the descriptors they use.
 */
#include "https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "openssl_ptr.h"

namespace fake {
namespace {

// Compared with the buffered bytes before each further read, so the buffer may pass it by up to
// one read of 16 KB.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kSendBlock = 256 * 1024;  // a multiple of the pattern's period

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// Built once, on first use, and then shared by all connections. The block holds 1024 runs of the
// 256 byte values, so blocks sent back to back continue the pattern without a jump.
const std::string& PatternBlock() {
    static const std::string block = [] {
        std::string b(kSendBlock, '\0');
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i & 0xFF);
        return b;
    }();
    return block;
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (EqualsNoCase(n, name)) return v;
    return std::nullopt;
}

// Gives what a pattern body holds at that offset, for comparing a received piece: offset 254 with
// length 4 gives FE FF 00 01.
std::string PatternBytes(uint64_t offset, size_t length) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((offset + i) & 0xFF);
    return out;
}

HttpReply HttpReply::Text(int status, std::string body, std::string contentType) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", std::move(contentType));
    return reply;
}

// Start fills this only when TLS is on; a null tls_ makes Serve run its connections in plain HTTP.
struct HttpsServer::TlsContext {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

// One accepted connection: a socket, with TLS on top when the server has it.
class HttpsServer::Connection {
public:
    // The descriptor is borrowed: neither this class nor SSL_set_fd takes it over, and Serve
    // closes it at its end.
    Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx) {
            ssl_.reset(SSL_new(ctx));
            if (ssl_) SSL_set_fd(ssl_.get(), fd);
        }
    }
    bool tls() const { return ssl_ != nullptr; }

    // A plain connection has nothing to negotiate and succeeds at once.
    bool Handshake() { return !ssl_ || SSL_accept(ssl_.get()) == 1; }

    // Bytes read, 0 at the end of the stream, negative on failure.
    long Read(char* buf, size_t n) {
        if (ssl_) {
            int r = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
            // Only the peer's close_notify counts as a proper end; a TLS stream that just breaks
            // off is a failure.
            return r > 0 ? r : (SSL_get_error(ssl_.get(), r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        for (;;) {
            ssize_t r = ::recv(fd_, buf, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return static_cast<long>(r);
        }
    }

    // Repeats until all bytes are out, since a send may take only part of them. MSG_NOSIGNAL turns
    // a vanished client into an error return on plain sockets.
    bool WriteAll(const char* data, size_t n) {
        while (n > 0) {
            long w;
            if (ssl_) {
                w = SSL_write(ssl_.get(), data, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
            } else {
                w = ::send(fd_, data, n, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
            }
            if (w <= 0) return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool WriteAll(std::string_view s) { return WriteAll(s.data(), s.size()); }

    // Ends the stream cleanly: TLS close_notify, then no more writes.
    void Finish() {
        // Called once, so it sends our close_notify without waiting for the client's.
        if (ssl_) SSL_shutdown(ssl_.get());
        ::shutdown(fd_, SHUT_WR);
    }

    // kEnd means the stream ended or failed with nothing buffered, as between two requests; kBad
    // means a malformed or broken-off one. Serve leaves its loop on either.
    enum class ReadResult { kRequest, kEnd, kBad };

    // Reads one request. Answers "Expect: 100-continue" before reading the body.
    ReadResult ReadRequest(HttpRequest* request) {
        size_t headEnd;
        // in_ may already hold the next request from an earlier read, so it is searched before
        // reading more. Only the bytes used are erased, which is what makes pipelining work.
        while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
            if (in_.size() > kMaxHead) return ReadResult::kBad;
            if (!Fill()) return in_.empty() ? ReadResult::kEnd : ReadResult::kBad;
        }
        std::string head = in_.substr(0, headEnd);
        in_.erase(0, headEnd + 4);

        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        // Splitting at the first and the last space keeps spaces inside the target: "GET /a b
        // HTTP/1.1" gives "/a b". A line with a single space has no version and is refused.
        size_t sp1 = requestLine.find(' ');
        size_t sp2 = requestLine.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return ReadResult::kBad;
        request->method = requestLine.substr(0, sp1);
        request->target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        request->version = requestLine.substr(sp2 + 1);
        request->headers.clear();
        request->body.clear();
        // A head without a line break is just the request line, so the header loop is skipped.
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            // The last header has no line break left, because the head was cut before the blank
            // line's "\r\n\r\n".
            if (end == std::string::npos) end = head.size();
            std::string_view line(head.data() + pos, end - pos);
            // The first colon splits the line, so "Host: a:80" keeps the value "a:80".
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) return ReadResult::kBad;
            request->headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
            pos = end + 2;
        }

        std::optional<std::string> te = request->Header("Transfer-Encoding");
        std::optional<std::string> cl = request->Header("Content-Length");
        // Chunked coding takes precedence: a Content-Length sent beside it is not even parsed.
        bool chunked = te && te->find("chunked") != std::string::npos;
        uint64_t length = 0;
        if (!chunked && cl) {
            char* end = nullptr;
            length = std::strtoull(cl->c_str(), &end, 10);
            // Refuses an empty value and trailing characters, such as "12x".
            if (end == cl->c_str() || *end != '\0') return ReadResult::kBad;
        }
        std::optional<std::string> expect = request->Header("Expect");
        // The interim reply is sent only if a body is due and none of it has arrived; a client
        // that already started sending is not waiting for it.
        if (expect && EqualsNoCase(*expect, "100-continue") && (chunked || length > 0) && in_.empty()) {
            if (!WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return ReadResult::kBad;
        }
        if (chunked) return ReadChunked(&request->body) ? ReadResult::kRequest : ReadResult::kBad;
        while (in_.size() < length)
            if (!Fill()) return ReadResult::kBad;
        // Bytes past the body stay in in_ as the start of the next request.
        request->body = in_.substr(0, length);
        in_.erase(0, length);
        return ReadResult::kRequest;
    }

private:
    // False covers both end of stream and failure; callers that need the difference look at
    // whether in_ is empty.
    bool Fill() {
        char buf[16384];
        long r = Read(buf, sizeof buf);
        if (r <= 0) return false;
        in_.append(buf, static_cast<size_t>(r));
        return true;
    }

    bool ReadLine(std::string* line) {
        size_t end;
        while ((end = in_.find("\r\n")) == std::string::npos) {
            if (in_.size() > kMaxHead) return false;
            if (!Fill()) return false;
        }
        *line = in_.substr(0, end);
        in_.erase(0, end + 2);
        return true;
    }

    // Decodes "5\r\nhello\r\n0\r\n\r\n" to "hello", appending chunk by chunk.
    bool ReadChunked(std::string* body) {
        for (;;) {
            std::string sizeLine;
            if (!ReadLine(&sizeLine)) return false;
            char* end = nullptr;
            // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1"
            // gives 26 and the extension is ignored.
            unsigned long long size = std::strtoull(sizeLine.c_str(), &end, 16);
            if (end == sizeLine.c_str()) return false;
            if (size == 0) {
                std::string trailer;
                // Trailer lines are read and dropped up to the blank one; left in the buffer, they
                // would be taken for the next request.
                do {
                    if (!ReadLine(&trailer)) return false;
                } while (!trailer.empty());
                return true;
            }
            // The extra 2 bytes are the line break after the chunk's data, erased along with it
            // but not added to the body.
            while (in_.size() < size + 2)
                if (!Fill()) return false;
            body->append(in_, 0, size);
            in_.erase(0, size + 2);
        }
    }

    int fd_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::string in_;
};

HttpsServer::HttpsServer(Options options) : options_(std::move(options)) {}

HttpsServer::~HttpsServer() { Stop(); }

// Returns false if already running or if a step fails. The socket is listening before the accept
// thread starts, so a client may connect as soon as this returns true.
bool HttpsServer::Start() {
    if (started_) return false;
    // OpenSSL writes to the socket with write(2): a client that hung up would otherwise
    // kill the test process with SIGPIPE instead of failing one write.
    static std::once_flag ignoreSigpipe;
    std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    if (options_.tls) {
        auto tls = std::make_unique<TlsContext>();
        tls->ctx.reset(SSL_CTX_new(TLS_server_method()));
        if (!tls->ctx) return false;
        SSL_CTX_set_min_proto_version(tls->ctx.get(), TLS1_2_VERSION);
        // These BIOs read the PEM text where it lies, without a copy; options_ outlives them.
        std::unique_ptr<BIO, BioFree> certBio(
            BIO_new_mem_buf(options_.cert.certPem.data(), static_cast<int>(options_.cert.certPem.size())));
        std::unique_ptr<BIO, BioFree> keyBio(
            BIO_new_mem_buf(options_.cert.keyPem.data(), static_cast<int>(options_.cert.keyPem.size())));
        std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        // The context takes its own references, so the local owners may free the certificate and
        // key on return.
        if (!cert || !key || SSL_CTX_use_certificate(tls->ctx.get(), cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(tls->ctx.get(), key.get()) != 1)
            return false;
        tls_ = std::move(tls);
    }

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(options_.port);
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks one, and getsockname writes it back into addr for port_.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return false;
    }
    // Nothing reads this eventfd, so after one write it stays readable and wakes every thread that
    // polls it, now or later.
    int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        ::close(fd);
        return false;
    }
    // Set before the thread starts, because AcceptLoop reads them without a lock.
    listenFd_ = fd;
    stopFd_ = stopFd;
    port_ = ntohs(addr.sin_port);
    try {
        acceptThread_ = std::thread(&HttpsServer::AcceptLoop, this);
    } catch (...) {
        ::close(listenFd_);
        ::close(stopFd_);
        listenFd_ = stopFd_ = -1;
        return false;
    }
    started_ = true;
    return true;
}

void HttpsServer::Stop() {
    if (!started_) return;
    started_ = false;
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    // Once the accept thread is gone no worker can be added or reaped, so the list can be walked
    // below without the lock.
    acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Wakes workers blocked in a read or write. An fd of -1 is already closed, and its number
        // may by now belong to something else.
        for (Worker& w : workers_)
            if (w.fd >= 0) ::shutdown(w.fd, SHUT_RDWR);
    }
    // Joined without mutex_, since each worker takes it in its last steps and would otherwise
    // deadlock with this thread.
    for (Worker& w : workers_)
        if (w.thread.joinable()) w.thread.join();
    workers_.clear();
    ::close(listenFd_);
    ::close(stopFd_);
    listenFd_ = stopFd_ = -1;
}

std::string HttpsServer::Url(std::string_view pathAndQuery, std::string_view host) const {
    std::string url = options_.tls ? "https://" : "http://";
    url.append(host);
    url += ":" + std::to_string(port_);
    url.append(pathAndQuery);
    return url;
}

// Queued replies are used once each, in order, and go before the handler.
void HttpsServer::Enqueue(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(reply));
}

void HttpsServer::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

// Serve looks at this once per connection, so turning it off does not free those already held.
void HttpsServer::HoldNewConnections(bool on) { holdNew_ = on; }

std::vector<HttpRequest> HttpsServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// The counter must be one that mutex_ guards: it is passed by reference and read again under the
// lock at each wake-up. Returns false if the count is not reached in time.
bool HttpsServer::WaitFor(const size_t& counter, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return counter >= count; });
}

// Counts logged requests, so the number does not grow while options_.recordRequests is off.
bool HttpsServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

size_t HttpsServer::AcceptedConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

bool HttpsServer::WaitForAcceptedConnections(size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(accepted_, count, timeout);
}

size_t HttpsServer::ClosedConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool HttpsServer::WaitForClosedConnections(size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(closed_, count, timeout);
}

size_t HttpsServer::FailedHandshakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failedHandshakes_;
}

// The caller holds mutex_. Joining under it cannot deadlock, because a worker sets done while
// holding the mutex and does not take it again.
void HttpsServer::ReapFinishedWorkers() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void HttpsServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // Stop is looked at before the listening socket, so no further connection is accepted once
        // it is signalled.
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        // Without this, Nagle's algorithm could hold back small writes and distort the timing a
        // test sees.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Held until the thread is stored, so the new worker cannot mark itself done before its
        // entry is complete.
        std::lock_guard<std::mutex> lock(mutex_);
        ReapFinishedWorkers();
        ++accepted_;
        changed_.notify_all();
        workers_.emplace_back();
        // Serve keeps this pointer to its end, so workers_ must be a container that never moves
        // its elements.
        Worker* worker = &workers_.back();
        worker->fd = fd;
        try {
            worker->thread = std::thread(&HttpsServer::Serve, this, worker);
        } catch (...) {
            ::close(fd);
            workers_.pop_back();
        }
    }
}

// Returns true when the server stops, the client closes its sending side or poll fails, and false
// when the time runs out. Data from the client does not wake it, since only POLLRDHUP is asked for
// on fd.
bool HttpsServer::WaitStopOrPeerGone(int fd, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Worked out anew each round, so an interrupted poll does not lengthen the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd, POLLRDHUP, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n != 0) return true;
    }
}

HttpReply HttpsServer::NextReply(const HttpRequest& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged and announced before the answer is chosen, so a test can see a request whose
        // reply is still delayed or held.
        if (options_.recordRequests) requests_.push_back(request);
        changed_.notify_all();
        if (!queue_.empty()) {
            HttpReply reply = std::move(queue_.front());
            queue_.pop_front();
            return reply;
        }
        // Copied so that it runs without mutex_: a handler may then block or call back into the
        // server, and replacing it does not disturb a call in progress.
        handler = handler_;
    }
    if (handler) return handler(request);
    return HttpReply::Text(404, "no reply scripted\n");
}

void HttpsServer::Serve(Worker* worker) {
    const int fd = worker->fd;
    // The largest timeout poll accepts, about 24.8 days.
    constexpr auto kForever = std::chrono::milliseconds(INT32_MAX);
    Connection conn(fd, tls_ ? tls_->ctx.get() : nullptr);
    bool handshakeFailed = false;

    // A held connection is accepted but gets no handshake and no read; it ends when the client
    // leaves or the server stops.
    if (holdNew_) {
        WaitStopOrPeerGone(fd, kForever);
    } else if (!conn.Handshake()) {
        handshakeFailed = true;
    } else {
        for (;;) {
            HttpRequest request;
            if (conn.ReadRequest(&request) != Connection::ReadResult::kRequest) break;
            HttpReply reply = NextReply(request);
            // The delay comes first, so it also applies to a reply that then drops the connection.
            // A client that leaves meanwhile gets nothing.
            if (reply.delay.count() > 0 && WaitStopOrPeerGone(fd, reply.delay)) break;
            if (reply.dropConnection) break;
            if (reply.neverAnswer) {
                WaitStopOrPeerGone(fd, kForever);
                break;
            }
            // A non-zero pattern size takes the place of the reply's own body.
            const uint64_t bodySize = reply.patternBodySize ? reply.patternBodySize : reply.body.size();
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                               (reply.reason.empty() ? ReasonPhrase(reply.status) : reply.reason) + "\r\n";
            for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
            // States the full size even when less will be sent, which is how the client can tell a
            // body was cut. A length or coding set by the reply itself is left alone.
            if (reply.addContentLength && !FindHeader(reply.headers, "Content-Length") &&
                !FindHeader(reply.headers, "Transfer-Encoding"))
                head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
            std::optional<std::string> connHeader = request.Header("Connection");
            // HTTP/1.1 stays open unless either side asks to close, while HTTP/1.0 closes unless
            // the client sent keep-alive. A cut always closes.
            bool close = reply.closeConnection || reply.cutAfter.has_value() ||
                         (connHeader && EqualsNoCase(*connHeader, "close")) ||
                         (request.version == "HTTP/1.0" && !(connHeader && EqualsNoCase(*connHeader, "keep-alive")));
            head += "\r\n";

            uint64_t toSend = bodySize;
            // With a 1000-byte body, cutAfter 300 sends 300 bytes and closes; stallAfter 300 sends
            // 300 and then keeps the connection open in silence. With both set, the smaller limit
            // counts.
            if (reply.cutAfter) toSend = std::min(toSend, *reply.cutAfter);
            if (reply.stallAfter) toSend = std::min(toSend, *reply.stallAfter);
            bool ok;
            if (reply.patternBodySize == 0) {
                // One write for head and body, so a client reads them together.
                head.append(reply.body, 0, static_cast<size_t>(toSend));
                ok = conn.WriteAll(head);
            } else {
                ok = conn.WriteAll(head);
                const std::string& block = PatternBlock();
                for (uint64_t sent = 0; ok && sent < toSend;) {
                    // Only the last piece can be shorter than a block, so each piece starts at a
                    // multiple of 256 and the pattern stays in step.
                    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), toSend - sent));
                    ok = conn.WriteAll(block.data(), n);
                    sent += n;
                }
            }
            if (!ok) break;
            // A stall point at or past the end of the body has no effect, and the connection goes
            // on as usual.
            if (reply.stallAfter && toSend < bodySize) {
                WaitStopOrPeerGone(fd, kForever);
                break;
            }
            if (close) {
                // Only this path ends the stream in order; the other exits go straight to close,
                // so a TLS client sees no close_notify.
                conn.Finish();
                break;
            }
        }
    }

    // Closing the socket and setting fd to -1 under one lock keeps Stop from shutting down a
    // descriptor number that has been reused. After done is set, the accept thread may join this
    // worker and erase its entry.
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(fd);
    worker->fd = -1;
    worker->done = true;
    ++closed_;
    if (handshakeFailed) ++failedHandshakes_;
    changed_.notify_all();
}

}  // namespace fake
