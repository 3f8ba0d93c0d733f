// A raw HTTP/1.1 peer on 127.0.0.1 (plain TCP, an ephemeral port) that keeps its
// connections open between requests and follows a script, one step per request it reads:
// write an answer (the whole text, head and body, as given) or close the connection
// without any answer. It reads each request whole (head, and a body of Content-Length)
// and records it with the connection it came on, so a test sees how many times a request
// reached the server and on which connection. Requests past the script's end are read,
// recorded and dropped.
#ifndef ZQE_TESTING_FAKE_KEEPALIVE_PEER_H
#define ZQE_TESTING_FAKE_KEEPALIVE_PEER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

class KeepAlivePeer {
public:
    struct Step {
        std::string answer;  // empty: close the connection without answering
    };
    struct Request {
        std::string method, target, body;
        int connection = 0;  // 0 for the first connection accepted
    };

    explicit KeepAlivePeer(std::vector<Step> steps);
    ~KeepAlivePeer();  // stops the peer's thread and closes every socket
    KeepAlivePeer(const KeepAlivePeer&) = delete;
    KeepAlivePeer& operator=(const KeepAlivePeer&) = delete;

    bool ok() const { return ok_; }
    std::string Url(const std::string& path = "/") const;
    std::vector<Request> Requests();
    // Waits up to `timeoutMs` until at least `count` requests were read.
    bool WaitForRequests(size_t count, int timeoutMs);

private:
    void Run();
    bool ReadRequest(int fd, std::string& pending, Request& out);
    bool Stopping();

    std::vector<Step> steps_;
    int listener_ = -1;
    uint16_t port_ = 0;
    bool ok_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace fake

#endif
