// A scripted far end of the tunnel transport for tests of the relays: it plays the daemon
// of another device that a byte-stream tunnel reaches. Each tunnel opened through it runs
// the test's script on a thread of its own; the script reads the request bytes (its own
// small HTTP framing: head to the blank line, then Content-Length body bytes) and
// answers with raw bytes, each Write arriving at the client as one piece, so a test can
// split a head over several pieces or end the tunnel without a Content-Length.
//
// Client side: Open, Read, Write, Close and Shutdown mirror the transport's entry points
// with its codes (TS_ERR_TIMEOUT after the read time-out without data, TS_ERR_CLOSED once
// the tunnel has ended or was closed, TS_ERR_NO_HANDLE for an unknown handle).
//
// Thread safety: every member may be called from any thread. The destructor ends every
// tunnel and joins the script threads.
#ifndef ZQE_TESTING_FAKE_SCRIPTED_TUNNEL_PEER_H
#define ZQE_TESTING_FAKE_SCRIPTED_TUNNEL_PEER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

class ScriptedTunnelPeer {
public:
    // The peer's side of one tunnel.
    class Conn {
    public:
        uint64_t deviceId = 0;
        std::string service;
        // Reads one request: the head up to and including the blank line, then as many
        // body bytes as its Content-Length says. False when the tunnel closed first.
        bool ReadRequest(std::string& head, std::string& body);
        // Queues bytes for the client as one piece.
        void Write(const std::string& bytes);
        // Ends the tunnel: the client reads the queued pieces, then TS_ERR_CLOSED.
        void End();
        // The sizes of the client's writes so far, in order.
        std::vector<size_t> ClientWriteSizes();

    private:
        friend class ScriptedTunnelPeer;
        bool readBytes(std::string& out, size_t n);
        std::mutex mutex;
        std::condition_variable cond;
        std::string fromClient;
        std::vector<size_t> writeSizes;
        std::deque<std::string> toClient;
        bool ended = false;        // the peer ended it
        bool clientClosed = false;  // the client closed it
    };
    using Script = std::function<void(Conn&)>;

    explicit ScriptedTunnelPeer(std::chrono::milliseconds readTimeout = std::chrono::milliseconds(200));
    ~ScriptedTunnelPeer();
    ScriptedTunnelPeer(const ScriptedTunnelPeer&) = delete;
    ScriptedTunnelPeer& operator=(const ScriptedTunnelPeer&) = delete;

    void SetScript(Script script);
    // Opens fail with `code` from now on (0: they succeed again).
    void SetOpenResult(int code);

    // Client side.
    int Open(uint64_t deviceId, const std::string& service, uint64_t& handle);
    int Read(uint64_t handle, char* buf, size_t& len);
    int Write(uint64_t handle, const char* buf, size_t len);
    int Close(uint64_t handle);
    // Ends every tunnel (as the transport's shutdown does).
    void Shutdown();

    size_t Opens() const;
    // The service and device of each open, in order.
    std::vector<std::pair<uint64_t, std::string>> OpenedTo() const;
    // Waits until every script has returned; false after `timeout`.
    bool WaitScriptsDone(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<Conn> find(uint64_t handle);

    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::chrono::milliseconds readTimeout_;
    Script script_;
    int openResult_ = 0;
    uint64_t nextHandle_ = 1;
    std::map<uint64_t, std::shared_ptr<Conn>> conns_;
    std::vector<std::pair<uint64_t, std::string>> opened_;
    std::vector<std::thread> threads_;
    size_t running_ = 0;
};

}  // namespace fake

#endif
