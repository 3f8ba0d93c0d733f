/*
 * Serves byte ranges of one fixed blob over HTTP, with a thread per connection that answers
 * requests in turn. The mode decides how a satisfiable range is sent: with a length, as a chunk,
 * as the whole blob, or followed by a close. Serve only shuts its socket down; the destructor
 * closes the descriptors once the threads are joined.
 */
#include "fake_vss_device_http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace fake {

FakeVssRangeServer::FakeVssRangeServer(std::string blob) : blob_(std::move(blob)) {
    listenFd_ = BindLoopback(SOCK_STREAM, "FakeVssRangeServer");
    listen(listenFd_, 16);
    port_ = LocalPort(listenFd_);
    loop_.Start([this] {
        while (!loop_.Stopping()) {
            pollfd fds[2] = {loop_.WakeEntry(), {listenFd_, POLLIN, 0}};
            if (poll(fds, 2, 1000) <= 0) continue;
            if (fds[0].revents) loop_.RunPosted();
            if (!(fds[1].revents & POLLIN)) continue;
            const int fd = accept(listenFd_, nullptr, nullptr);
            if (fd < 0) continue;
            ++connections_;
            std::lock_guard<std::mutex> lock(mu_);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] { Serve(fd); });
        }
    });
}

FakeVssRangeServer::~FakeVssRangeServer() {
    loop_.Stop();
    close(listenFd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Wakes threads blocked in recv, without which the joins below could wait forever.
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) close(fd);
}

std::string FakeVssRangeServer::LastRequest() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastRequest_;
}

void FakeVssRangeServer::Serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                shutdown(fd, SHUT_RDWR);
                return;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        const std::string request = in.substr(0, end + 4);
        // Bytes after the blank line stay in the buffer as the start of the next request, so
        // pipelined requests work but a request body would be misread as one.
        in.erase(0, end + 4);
        ++requests_;
        {
            std::lock_guard<std::mutex> lock(mu_);
            lastRequest_ = request;
        }
        unsigned long long first = 0, last = 0;
        const size_t at = request.find("Range: bytes=");
        // Both ends must be given: "bytes=5-" fills only one number and ends in a 416, as does a
        // header spelt in another case.
        const bool ranged = at != std::string::npos &&
                            sscanf(request.c_str() + at, "Range: bytes=%llu-%llu", &first, &last) == 2;
        const Mode mode = mode_;
        std::string reply;
        if (!ranged || first >= blob_.size() || last < first) {
            reply = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
        } else {
            // With a 10-byte blob, 4-99 becomes 4-9 and yields 6 bytes. An empty blob never gets
            // here, as any first position is already past its end.
            if (last >= blob_.size()) last = blob_.size() - 1;
            std::string body = mode == Mode::WholeBlob ? blob_ : blob_.substr(first, last - first + 1);
            if (mode == Mode::Chunked) {
                char size[32];
                // Chunk sizes are hexadecimal, so 26 bytes are announced as 1a. The body holds at
                // least one byte here, so its chunk cannot be mistaken for the closing zero chunk.
                snprintf(size, sizeof size, "%zx\r\n", body.size());
                reply = "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + body +
                        "\r\n0\r\n\r\n";
            } else {
                reply = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                        (mode == Mode::CloseEach ? "Connection: close\r\n" : "") + "\r\n" + body;
            }
        }
        // CloseEach ends the connection after a 416 as well, although that reply does not announce
        // it.
        if (!SendAll(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()) || mode == Mode::CloseEach) {
            shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace fake
