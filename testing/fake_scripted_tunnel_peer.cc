/*
 * Each tunnel is a Conn shared between the client's calls, which look it up by handle, and one
 * script thread, which gets it by reference. Request bytes go into one string and answers into a
 * queue of pieces, both guarded by the Conn's own mutex and announced on its one condition
 * variable. The peer's mutex_ guards the handle table, the script settings and the count of
 * running scripts. The code here does not hold both locks at once, so a read that waits on one
 * tunnel leaves opens and closes of others free to go on.
 */
#include "fake_scripted_tunnel_peer.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "ts2_error.h"

namespace fake {

namespace {

// The Content-Length of a head, read here without the code under test; 0 without one.
size_t contentLengthOf(const std::string& head) {
    // The search starts at the first line break, so the request line is not taken for a header.
    // For "Content-Length: 12" strtoull skips the blank, reads 12 and stops at the carriage
    // return.
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        static const char kName[] = "content-length:";
        if (strncasecmp(head.c_str() + pos, kName, sizeof kName - 1) == 0)
            return std::strtoull(head.c_str() + pos + sizeof kName - 1, nullptr, 10);
    }
    return 0;
}

}  // namespace

bool ScriptedTunnelPeer::Conn::readBytes(std::string& out, size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // A close wakes the wait too, but the size decides afterwards: bytes queued before the close
    // are still handed out if there are enough. On false the queue and `out` stay as they were.
    cond.wait(lock, [&] { return fromClient.size() >= n || clientClosed || ended; });
    if (fromClient.size() < n) return false;
    out.append(fromClient, 0, n);
    fromClient.erase(0, n);
    return true;
}

bool ScriptedTunnelPeer::Conn::ReadRequest(std::string& head, std::string& body) {
    head.clear();
    body.clear();
    // Taking one byte at a time ends the head exactly at the blank line; body bytes or a next
    // request that came in the same client write stay queued.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait(lock, [&] { return !fromClient.empty() || clientClosed || ended; });
            if (fromClient.empty()) return false;
            head += fromClient[0];
            fromClient.erase(0, 1);
        }
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    size_t n = contentLengthOf(head);
    // If the tunnel closes inside the body, the result is false with `head` filled and `body`
    // empty, since readBytes hands over the whole body or nothing.
    return n == 0 || readBytes(body, n);
}

void ScriptedTunnelPeer::Conn::Write(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    toClient.push_back(bytes);
    cond.notify_all();
}

void ScriptedTunnelPeer::Conn::End() {
    std::lock_guard<std::mutex> lock(mutex);
    // Pieces already queued stay there; Read looks at the queue before this flag, so the client
    // drains them first.
    ended = true;
    cond.notify_all();
}

std::vector<size_t> ScriptedTunnelPeer::Conn::ClientWriteSizes() {
    std::lock_guard<std::mutex> lock(mutex);
    return writeSizes;
}

ScriptedTunnelPeer::ScriptedTunnelPeer(std::chrono::milliseconds readTimeout) : readTimeout_(readTimeout) {}

ScriptedTunnelPeer::~ScriptedTunnelPeer() {
    // Wakes scripts blocked in ReadRequest, which would otherwise never return. Tunnels no longer
    // in the table were marked by Close.
    Shutdown();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The threads are joined without mutex_, because each one takes it at its end to count
        // itself out.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

void ScriptedTunnelPeer::SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

void ScriptedTunnelPeer::SetOpenResult(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    openResult_ = code;
}

int ScriptedTunnelPeer::Open(uint64_t deviceId, const std::string& service, uint64_t& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused open leaves `handle` untouched and does not appear in OpenedTo.
    if (openResult_ != 0) return openResult_;
    auto conn = std::make_shared<Conn>();
    conn->deviceId = deviceId;
    conn->service = service;
    handle = nextHandle_++;
    conns_[handle] = conn;
    opened_.emplace_back(deviceId, service);
    // The thread runs its own copy, so a later SetScript changes only tunnels opened after it.
    Script script = script_;
    // Counted before the thread exists, so WaitScriptsDone cannot see zero between a successful
    // open and the start of its script.
    ++running_;
    threads_.emplace_back([this, conn, script] {
        if (script) script(*conn);
        std::lock_guard<std::mutex> l(mutex_);
        --running_;
        done_.notify_all();
    });
    return 0;
}

std::shared_ptr<ScriptedTunnelPeer::Conn> ScriptedTunnelPeer::find(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = conns_.find(handle);
    return it == conns_.end() ? nullptr : it->second;
}

int ScriptedTunnelPeer::Read(uint64_t handle, char* buf, size_t& len) {
    std::shared_ptr<Conn> c = find(handle);
    if (!c) return TS_ERR_NO_HANDLE;
    std::unique_lock<std::mutex> lock(c->mutex);
    bool ready = c->cond.wait_for(lock, readTimeout_, [&] { return !c->toClient.empty() || c->ended || c->clientClosed; });
    if (!ready) {
        len = 0;
        return TS_ERR_TIMEOUT;
    }
    // Tested before any end flag is reported: TS_ERR_CLOSED comes only once the queue is empty.
    if (c->toClient.empty()) {
        len = 0;
        return TS_ERR_CLOSED;
    }
    std::string& piece = c->toClient.front();
    // One read takes from one piece only. With a 4-byte buffer a 10-byte piece arrives as 4, 4 and
    // 2 bytes, and the next piece starts with a new read.
    size_t n = std::min(len, piece.size());
    std::memcpy(buf, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) c->toClient.pop_front();
    len = n;
    return 0;
}

int ScriptedTunnelPeer::Write(uint64_t handle, const char* buf, size_t len) {
    std::shared_ptr<Conn> c = find(handle);
    if (!c) return TS_ERR_NO_HANDLE;
    std::lock_guard<std::mutex> lock(c->mutex);
    // Only the client side's closing refuses a write; after the script's End the bytes are still
    // queued and their size recorded.
    if (c->clientClosed) return TS_ERR_CLOSED;
    c->fromClient.append(buf, len);
    c->writeSizes.push_back(len);
    c->cond.notify_all();
    return 0;
}

int ScriptedTunnelPeer::Close(uint64_t handle) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = conns_.find(handle);
        if (it == conns_.end()) return TS_ERR_INVALID;
        c = it->second;
        // The handle is gone from here on, so a second Close gives TS_ERR_INVALID. A Read or
        // script still using the Conn keeps it alive through its own shared pointer.
        conns_.erase(it);
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->clientClosed = true;
    c->cond.notify_all();
    return 0;
}

void ScriptedTunnelPeer::Shutdown() {
    std::map<uint64_t, std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The entries stay in the table, so later reads on these handles end with TS_ERR_CLOSED
        // instead of TS_ERR_NO_HANDLE.
        conns = conns_;
    }
    for (auto& [h, c] : conns) {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->clientClosed = true;
        c->cond.notify_all();
    }
}

size_t ScriptedTunnelPeer::Opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_.size();
}

std::vector<std::pair<uint64_t, std::string>> ScriptedTunnelPeer::OpenedTo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

bool ScriptedTunnelPeer::WaitScriptsDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

}  // namespace fake
