/*
 * Answers UDP searches on one thread and HTTP requests through a handler, and loads the URIs that
 * control calls name on a second thread. Handle passes each request to Answer, which records the
 * call, moves the transport state and queues a URI; FetchLoop takes it from the queue, stores the
 * outcome and ends the TRANSITIONING state. mutex_ guards the records, the queue and the state,
 * while the switches for silence, stall and fetching are atomics. Start opens the sockets before
 * it starts the threads, and Stop wakes and joins them before it closes the descriptors.
 */
#include "fake_upnp_renderer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace fake {
namespace {

// Checked before each read and counted over head and body together, so the raw reply can pass 64
// MiB by up to one 16384-byte buffer. A reply cut here is still parsed and returned.
constexpr size_t kMaxFetch = 64u << 20;
// Bounds the wait for each read, not the whole fetch: a server that keeps sending small pieces
// starts the 10 s anew every time.
constexpr int kFetchTimeoutMs = 10000;

// A GET of `uri` (http://127.0.0.1:<port>/...) with a bounded wait for every read; a
// write to `stopFd` cuts it short.
UPnPFetch fetchUri(const std::string& uri, int stopFd) {
    // Status 0 is the failure value: every early return below hands this back with the URI filled
    // in, so a refused or failed fetch still leaves a record.
    UPnPFetch out{uri, 0, {}};
    const std::string prefix = "http://127.0.0.1:";
    if (uri.rfind(prefix, 0) != 0) return out;
    size_t slash = uri.find('/', prefix.size());
    // The port is what lies between the 17-character prefix and the next slash. With port 8080 and
    // path /a.mp4 the slash is at 21, so 21 - 17 = 4 characters are the port and the target is
    // /a.mp4; without a slash the target is "/".
    std::string portText = uri.substr(prefix.size(), slash == std::string::npos ? std::string::npos : slash - prefix.size());
    std::string target = slash == std::string::npos ? "/" : uri.substr(slash);
    // Keeps std::stoi from throwing: it would on empty text or on a number too large for an int,
    // and five digits always fit.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return out;
    int port = std::stoi(portText);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + portText +
                              "\r\nUser-Agent: FakeRenderer/1\r\nConnection: close\r\n\r\n";
        size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL turns a write to a connection the server has closed into an error
            // return; without it SIGPIPE could end the whole test process. After a failed send the
            // loop below still reads whatever answer came.
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        char buf[16384];
        while (raw.size() <= kMaxFetch) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            // The stop descriptor is only polled here, never read, so one write in Stop stays
            // visible to this fetch and to the search thread alike. What arrived before the cut is
            // still parsed, so a stopped fetch can show status 200 with a short body.
            if (poll(p, 2, kFetchTimeoutMs) <= 0 || p[1].revents != 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    size_t headEnd = raw.find("\r\n\r\n");
    // Twelve characters are the least that hold a status: in "HTTP/1.1 200" the code starts at
    // index 9 and ends at 11.
    if (headEnd == std::string::npos || raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return out;
    out.status = std::atoi(raw.c_str() + 9);
    std::string head = raw.substr(0, headEnd);
    // Lower case is for finding header names only. It has the same length as head, so an offset
    // found in one is valid in the other.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string body = raw.substr(headEnd + 4);
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        std::string decoded;
        size_t at = 0;
        // Each round reads a hex size line, then that many bytes, then skips the closing CRLF. For
        // a first chunk "5", CRLF, "hello", CRLF: eol is 1, the data starts at 3 and the next size
        // line at 1 + 2 + 5 + 2 = 10. Size 0 ends the body; a chunk that runs past the received
        // bytes is left out, and the whole ones before it are kept.
        while (true) {
            size_t eol = body.find("\r\n", at);
            if (eol == std::string::npos) break;
            size_t size = std::strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
            if (size == 0 || eol + 2 + size > body.size()) break;
            decoded.append(body, eol + 2, size);
            at = eol + 2 + size + 2;
        }
        body = decoded;
    } else if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
        // 17 is the length of the matched text: CRLF, the 14 letters and hyphen of the name, and
        // the colon. strtoul skips the blank after it. A body shorter than announced stays as it
        // is, and with neither header everything up to the close counts as the body.
        size_t length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
        if (body.size() > length) body.resize(length);
    }
    out.body = std::move(body);
    return out;
}

// The ampersand entity must come last in the table: "&amp;lt;" has to become the text "&lt;", and
// decoding the ampersand first would turn it into "<". Moving pos past each replacement keeps a
// fresh ampersand from being read again as the start of another entity.
std::string unescape(std::string s) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        size_t pos = 0;
        while ((pos = s.find(from, pos)) != std::string::npos) {
            s.replace(pos, std::string(from).size(), to);
            pos += std::string(to).size();
        }
    }
    return s;
}

// The children of the action element: "<Name>value</Name>" pairs after the element
// whose name ends in the action.
std::map<std::string, std::string> argumentsOf(const std::string& body, const std::string& action) {
    std::map<std::string, std::string> out;
    size_t start = body.find(":" + action);
    if (start == std::string::npos) return out;
    start = body.find('>', start);
    size_t end = body.find("</", start);
    std::string actionClose = ":" + action + ">";
    while (start != std::string::npos) {
        size_t open = body.find('<', start);
        // After a child has been consumed, the next tag being a closing one means the action
        // element itself ends.
        if (open == std::string::npos || body.compare(open, 2, "</") == 0) break;
        size_t nameEnd = body.find_first_of("> /", open);
        if (nameEnd == std::string::npos) break;
        // The name stops at a blank too, so attributes on an argument do not become part of its
        // key.
        std::string name = body.substr(open + 1, nameEnd - open - 1);
        size_t valueStart = body.find('>', open) + 1;
        if (body[valueStart - 2] == '/') {  // <Name/>
            out[name] = "";
            start = valueStart;
            continue;
        }
        end = body.find("</" + name + ">", valueStart);
        if (end == std::string::npos) break;
        out[name] = unescape(body.substr(valueStart, end - valueStart));
        // Steps over the closing tag, which is the name plus three characters: 9 for Target.
        start = end + name.size() + 3;
    }
    return out;
}

// outArgs is inserted as it stands, so it must already be well-formed XML. The element name is
// built from the action: Play gives u:PlayResponse, empty when there are no out arguments.
std::string soapReply(const std::string& service, const std::string& action, const std::string& outArgs) {
    return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
           "Response xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + outArgs + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

std::string soapFault(int code) {
    return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + std::to_string(code) +
           "</errorCode><errorDescription>Fake failure</errorDescription></UPnPError></detail></s:Fault>"
           "</s:Body></s:Envelope>";
}

}  // namespace

FakeUPnPRenderer::FakeUPnPRenderer(std::string friendlyName, std::string udn)
    : friendlyName_(std::move(friendlyName)), udn_(std::move(udn)), http_(HttpsServer::Options{false, {}}) {}

// Destroying a std::thread that is still joinable terminates the process, so the threads have to
// be joined before the members go.
FakeUPnPRenderer::~FakeUPnPRenderer() { Stop(); }

bool FakeUPnPRenderer::Start() {
    http_.SetHandler([this](const HttpRequest& r) { return Handle(r); });
    if (!http_.Start()) return false;
    udpFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the bind lets the system choose, and getsockname writes the choice back into addr.
    // On failure Stop cleans up whatever part was opened: it skips threads that never started and
    // descriptors still at -1.
    if (udpFd_ < 0 || stopFd_ < 0 || bind(udpFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(udpFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        Stop();
        return false;
    }
    udpPort_ = ntohs(addr.sin_port);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Has to be cleared before the threads start: after an earlier Stop it is still true, and
        // FetchLoop would return at once.
        stopping_ = false;
    }
    searchThread_ = std::thread([this] { SearchLoop(); });
    fetchThread_ = std::thread([this] { FetchLoop(); });
    return true;
}

void FakeUPnPRenderer::Stop() {
    // A handler may be waiting in Answer for a release; without this it could sit there for up to
    // 20 s while the server is being stopped.
    ReleaseHeld();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that FetchLoop cannot check its condition, miss the change and
        // then sleep through the notification.
        stopping_ = true;
    }
    fetchWork_.notify_all();
    // The notification above wakes a fetch thread that is idle; this write wakes the search
    // thread, and the fetch thread when it is in the middle of a load.
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        (void)!write(stopFd_, &one, sizeof one);
    }
    if (searchThread_.joinable()) searchThread_.join();
    if (fetchThread_.joinable()) fetchThread_.join();
    {
        // What it was told to load and never fetched goes with it.
        std::lock_guard<std::mutex> lock(mutex_);
        // Queue and counter are reset together. A count left above 0 would make a Play after a
        // restart show TRANSITIONING with no fetch left to end it.
        toFetch_.clear();
        loading_ = 0;
    }
    // Closed only after the joins, since both threads poll these descriptors. Setting them to -1
    // makes a second Stop, such as the destructor's, skip them.
    if (udpFd_ >= 0) close(udpFd_);
    if (stopFd_ >= 0) close(stopFd_);
    udpFd_ = stopFd_ = -1;
    http_.Stop();
}

// Meaningful only after a successful Start; before that the port is 0.
std::string FakeUPnPRenderer::SearchAddress() const { return "127.0.0.1:" + std::to_string(udpPort_); }
std::string FakeUPnPRenderer::DescriptionUrl() const { return http_.Url("/description.xml"); }

void FakeUPnPRenderer::FailNext(const std::string& action, int upnpErrorCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One code is kept per action, so a second request for the same action before it is called
    // replaces the first.
    failNext_[action] = upnpErrorCode;
}

void FakeUPnPRenderer::SetSilent(bool silent) { silent_.store(silent); }

std::vector<UPnPFetch> FakeUPnPRenderer::Fetches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetches_;
}

bool FakeUPnPRenderer::WaitForFetches(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts every fetch since construction, as the list is never cleared: to wait for one more,
    // pass the present size plus one.
    return fetched_.wait_for(lock, timeout, [&] { return fetches_.size() >= count; });
}

void FakeUPnPRenderer::HoldNext(const std::string& action) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only one action can be armed at a time; a new one replaces it. released_ is reset because an
    // earlier release would otherwise let the next held call straight through.
    holdNext_ = action;
    released_ = false;
}

bool FakeUPnPRenderer::WaitHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return held_.wait_for(lock, timeout, [this] { return holding_; });
}

void FakeUPnPRenderer::ReleaseHeld() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        // Also disarms a hold that no call has reached yet, so an action that comes after the
        // release is answered without waiting.
        holdNext_.clear();
    }
    held_.notify_all();
}

std::vector<UPnPCall> FakeUPnPRenderer::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<UPnPCall> FakeUPnPRenderer::Commands() const {
    std::vector<UPnPCall> out;
    // Works on the copy that Calls returns, so the mutex is not held while filtering.
    for (const UPnPCall& c : Calls())
        if (c.action != "GetTransportInfo" && c.action != "GetPositionInfo") out.push_back(c);
    return out;
}

bool FakeUPnPRenderer::WaitForCommands(size_t count, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    // Polls every 5 ms because recording a call notifies no condition variable. The check after
    // the loop lets a zero time-out, or a call that came during the last sleep, still count.
    while (std::chrono::steady_clock::now() < end) {
        if (Commands().size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Commands().size() >= count;
}

void FakeUPnPRenderer::SearchLoop() {
    while (true) {
        // Waits without a time limit, so only a datagram, the stop descriptor or a poll error
        // wakes it. The stop descriptor is looked at first, so a pending search is not answered
        // once stopping has begun.
        pollfd fds[2] = {{udpFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) return;
        if (fds[1].revents) return;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udpFd_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        std::string request(buf, n);
        if (request.rfind("M-SEARCH * HTTP/1.1\r\n", 0) != 0 || silent_.load()) continue;
        if (request.find("urn:schemas-upnp-org:device:MediaRenderer:1") == std::string::npos &&
            request.find("ssdp:all") == std::string::npos)
            continue;
        const std::string reply = SearchAnswer();
        sendto(udpFd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        // Counts searches, not datagrams: one that is answered for the neighbour as well adds 1.
        searches_.fetch_add(1);
        // Reached only when this renderer itself answered, so its own silence also withholds the
        // neighbour's answer. Both replies leave from this socket; they differ in LOCATION and
        // USN.
        if (const FakeUPnPRenderer* other = neighbour_.load(); other && !other->silent_.load()) {
            const std::string theirs = other->SearchAnswer();
            sendto(udpFd_, theirs.data(), theirs.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

std::string FakeUPnPRenderer::SearchAnswer() const {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + DescriptionUrl() +
           "\r\nSERVER: Linux/6 UPnP/1.0 FakeRenderer/1\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
           "USN: " + udn_ + "::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
}

// Loads what SetAVTransportURI named, one after another, after the action was answered.
void FakeUPnPRenderer::FetchLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        // stopping_ is tested before the queue is touched, so URIs still waiting at a stop are not
        // loaded.
        fetchWork_.wait(lock, [this] { return stopping_ || !toFetch_.empty(); });
        if (stopping_) return;
        const std::string uri = toFetch_.front();
        toFetch_.erase(toFetch_.begin());
        // The lock is dropped for the load so that calls and polls are answered meanwhile; uri is
        // a copy, since the queue may change.
        lock.unlock();
        UPnPFetch got = fetchUri(uri, stopFd_);
        lock.lock();
        fetches_.push_back(std::move(got));
        // Playing starts when the last queued load ends, whether or not it succeeded. With two
        // URIs taken and then Play, loading_ goes from 2 to 1 and the state stays TRANSITIONING;
        // at 0 it becomes PLAYING. A Stop action in between has set STOPPED, which is left alone.
        if (--loading_ == 0 && state_ == "TRANSITIONING") state_ = "PLAYING";
        fetched_.notify_all();
    }
}

HttpReply FakeUPnPRenderer::Handle(const HttpRequest& request) {
    // Runs before the stall is applied, so the call is recorded and the state moved in every mode.
    // The mode is read afterwards: a change made while a call is held applies to that call.
    HttpReply reply = Answer(request);
    switch (stall_.load()) {
    case Stall::None: break;
    case Stall::NoAnswer: reply.neverAnswer = true; break;
    case Stall::Half: reply.stallAfter = reply.body.size() / 2; break;
    case Stall::Close: reply.dropConnection = true; break;
    }
    return reply;
}

HttpReply FakeUPnPRenderer::Answer(const HttpRequest& request) {
    if (request.method == "GET" && request.target == "/description.xml") {
        // One control URL starts with a slash and the other does not. Resolved against
        // /description.xml, both lead to the targets matched below, so a control point has to
        // handle relative URLs.
        std::string xml =
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
            "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
            "<friendlyName>" + friendlyName_ + "</friendlyName><manufacturer>Test</manufacturer><UDN>" + udn_ +
            "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId><SCPDURL>/rc.xml</SCPDURL>"
            "<controlURL>/upnp/control/RenderingControl1</controlURL><eventSubURL>/ev/rc</eventSubURL></service>"
            "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><SCPDURL>/avt.xml</SCPDURL>"
            "<controlURL>upnp/control/AVTransport1</controlURL><eventSubURL>/ev/avt</eventSubURL></service>"
            "</serviceList></device></root>";
        return HttpReply::Text(200, xml, "text/xml");
    }
    std::string service;
    if (request.target == "/upnp/control/AVTransport1") service = "AVTransport";
    else if (request.target == "/upnp/control/RenderingControl1") service = "RenderingControl";
    if (request.method != "POST" || service.empty()) return HttpReply::Text(404, "");
    std::string soapAction = request.Header("SOAPACTION").value_or("");
    size_t hash = soapAction.find('#');
    if (hash == std::string::npos) return HttpReply::Text(400, "");
    // The header value ends in the action after a '#', usually within quotes: a value ending in
    // AVTransport:1#Play" is cut to Play" and then loses the quote. The service is taken from the
    // request's target, not from this header.
    std::string action = soapAction.substr(hash + 1);
    action.erase(std::remove(action.begin(), action.end(), '"'), action.end());

    std::map<std::string, std::string> args = argumentsOf(request.body, action);
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the hold and the fault, so held and failed calls show up in Calls too. args
    // is copied, so lookups further down do not alter the record.
    calls_.push_back({service, action, args});
    if (!holdNext_.empty() && holdNext_ == action) {
        holdNext_.clear();
        holding_ = true;
        held_.notify_all();
        // Waiting gives up the mutex, so other calls, polls and the test's own queries go on while
        // this reply is held back.
        held_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
        holding_ = false;
    }
    // Looked up after the hold, so a fault set while the call is held still applies to it. The
    // entry is used once, and the return leaves state, position and queue untouched.
    auto fail = failNext_.find(action);
    if (fail != failNext_.end()) {
        int code = fail->second;
        failNext_.erase(fail);
        return HttpReply::Text(500, soapFault(code), "text/xml; charset=\"utf-8\"");
    }
    std::string out;
    if (action == "SetAVTransportURI") {
        state_ = "STOPPED";
        position_ = "0:00:00";
        // HTTP is still served while Stop is joining the threads; a URI taken then would raise
        // loading_ with no thread left to lower it. A call without CurrentURI queues an empty
        // string, which ends as a fetch with status 0.
        if (fetch_.load() && !stopping_) {
            toFetch_.push_back(args["CurrentURI"]);
            ++loading_;
            fetchWork_.notify_all();
        }
    } else if (action == "Play") {
        state_ = loading_ > 0 ? "TRANSITIONING" : "PLAYING";
    } else if (action == "Stop") {
        state_ = "STOPPED";
    } else if (action == "Seek") {
        position_ = calls_.back().args["Target"];
    } else if (action == "GetTransportInfo") {
        out = "<CurrentTransportState>" + state_ + "</CurrentTransportState><CurrentTransportStatus>OK"
              "</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>";
    } else if (action == "GetPositionInfo") {
        out = "<Track>1</Track><TrackDuration>" + duration_ + "</TrackDuration><RelTime>" + position_ +
              "</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime>";
    }
    // Actions without a branch above also get a plain success with no out arguments, so a test
    // sees them only in the recorded calls.
    return HttpReply::Text(200, soapReply(service, action, out), "text/xml; charset=\"utf-8\"");
}

}  // namespace fake
