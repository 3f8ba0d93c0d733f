// A fake UPnP-AV MediaRenderer for the cast kit's tests: a search responder on a UDP port
// of 127.0.0.1 (unicast M-SEARCH, answered only for MediaRenderer:1 or ssdp:all), a device
// description, and the AVTransport and RenderingControl control URLs over plain HTTP on
// another ephemeral port of 127.0.0.1. It reads the SOAP calls with its own small string
// code, records each (service, action, arguments unescaped) and keeps a transport state:
// SetAVTransportURI stops, Play plays, Stop stops, Seek moves the position.
//
// Scripts: a UPnP fault code for the next call of an action, a friendly name, silence
// (no search answers, for offline tests), holding the reply to the next call of an action
// until released (to keep the control point's worker busy at a chosen moment), and a
// stall of every HTTP request (description and control calls) as a renderer that hangs
// or breaks does it: no answer at all, half an answer, or the connection closed.
//
// Fetch option: with SetFetch(true), a SetAVTransportURI it takes is answered at once and
// its CurrentURI fetched after, on a thread of the renderer's own (plain http on
// 127.0.0.1), as a real renderer answers the action and then loads what it is told to
// show; Fetches() keeps the outcomes in order, WaitForFetches waits for them. A Play
// that comes while a fetch is under way shows "TRANSITIONING" to the polls until the
// fetch ends, then "PLAYING". The fetch has its own small HTTP/1.1 code (Content-Length,
// chunked or close-delimited bodies), bounded in size and time; Stop cuts it short.
//
// Thread safety: every member may be called from any thread while it runs; Stop (or the
// destructor) ends and joins its threads.
#ifndef ZQE_TESTING_FAKE_UPNP_RENDERER_H
#define ZQE_TESTING_FAKE_UPNP_RENDERER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https_server.h"

namespace fake {

// One fetch of a CurrentURI: the address, the reply's status (0 when none came) and the
// body's bytes as received.
struct UPnPFetch {
    std::string uri;
    int status = 0;
    std::string body;
};

struct UPnPCall {
    std::string service;  // "AVTransport" or "RenderingControl"
    std::string action;   // from the SOAPACTION header
    std::map<std::string, std::string> args;
};

class FakeUPnPRenderer {
public:
    explicit FakeUPnPRenderer(std::string friendlyName = "Fake Renderer", std::string udn = "uuid:fake-renderer-1");
    ~FakeUPnPRenderer();
    FakeUPnPRenderer(const FakeUPnPRenderer&) = delete;
    FakeUPnPRenderer& operator=(const FakeUPnPRenderer&) = delete;

    bool Start();
    void Stop();

    // "127.0.0.1:<udp port>", where M-SEARCH goes.
    std::string SearchAddress() const;
    std::string DescriptionUrl() const;
    // The next call of `action` answers a UPnP fault with this code.
    void FailNext(const std::string& action, int upnpErrorCode);
    // While on, searches get no answer.
    void SetSilent(bool silent);
    // How the HTTP requests are answered from now on. A stalled control call is still
    // recorded (and acted on: the renderer took it, its answer does not come back whole).
    enum class Stall {
        None,      // answered
        NoAnswer,  // read, never answered; the connection stays open
        Half,      // the head and half the body, then silence with the connection open
        Close,     // read, then the connection closed without a byte
    };
    void SetStall(Stall stall) { stall_.store(stall); }
    // Each search this renderer answers is answered for `other` too (null: no more), as
    // two renderers on one network both answer a search sent to its group. `other` must
    // outlive the setting; its own silence holds for these answers.
    void AnswerSearchesAlsoFor(const FakeUPnPRenderer* other) { neighbour_.store(other); }
    void SetDuration(const std::string& hms) {
        std::lock_guard<std::mutex> lock(mutex_);
        duration_ = hms;
    }
    // The fetch option (off by default).
    void SetFetch(bool fetch) { fetch_.store(fetch); }
    std::vector<UPnPFetch> Fetches() const;
    // True once `count` fetches have ended (each with its outcome in Fetches()).
    bool WaitForFetches(size_t count, std::chrono::milliseconds timeout) const;
    // The next call of `action` is recorded at once but answered only after
    // ReleaseHeld() (or 20 s); WaitHeld tells when such a call is waiting.
    void HoldNext(const std::string& action);
    bool WaitHeld(std::chrono::milliseconds timeout) const;
    void ReleaseHeld();
    std::vector<UPnPCall> Calls() const;
    // Calls other than the polls (GetTransportInfo, GetPositionInfo).
    std::vector<UPnPCall> Commands() const;
    bool WaitForCommands(size_t count, std::chrono::milliseconds timeout) const;
    size_t SearchesAnswered() const { return searches_.load(); }

private:
    HttpReply Handle(const HttpRequest& request);
    HttpReply Answer(const HttpRequest& request);
    void SearchLoop();
    // The answer to a search for a MediaRenderer.
    std::string SearchAnswer() const;
    void FetchLoop();

    const std::string friendlyName_, udn_;
    HttpsServer http_;
    int udpFd_ = -1;
    int stopFd_ = -1;
    uint16_t udpPort_ = 0;
    std::thread searchThread_, fetchThread_;
    std::atomic<bool> silent_{false};
    std::atomic<size_t> searches_{0};
    std::atomic<bool> fetch_{false};
    std::atomic<Stall> stall_{Stall::None};
    std::atomic<const FakeUPnPRenderer*> neighbour_{nullptr};
    mutable std::mutex mutex_;
    mutable std::condition_variable held_;
    std::string holdNext_;
    bool holding_ = false, released_ = false;
    std::vector<UPnPFetch> fetches_;
    std::vector<std::string> toFetch_;  // URIs taken, not yet fetched
    size_t loading_ = 0;                // taken and not yet fetched, the one under way included
    bool stopping_ = false;
    mutable std::condition_variable fetchWork_, fetched_;
    std::vector<UPnPCall> calls_;
    std::map<std::string, int> failNext_;
    std::string state_ = "NO_MEDIA_PRESENT";
    std::string position_ = "0:00:00";
    std::string duration_ = "0:00:10";
};

}  // namespace fake

#endif
