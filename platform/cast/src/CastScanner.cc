/*
 * Finds UPnP media renderers on the local network by sending an SSDP search over UDP in repeated
 * rounds on one background thread. A reply from an unfamiliar location leads to an HTTP fetch of
 * the device's description, and a renderer that can be controlled joins found_ and is announced to
 * the listeners. A device that misses enough rounds is dropped and announced as offline. mutex_
 * guards the device list, the listener list, the thread handle and the stop flag, and is released
 * before a join, a fetch or a listener call.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "cast/CastKit.h"
#include "cast/upnp.h"
#include "log.h"
#include "vplex_http2.h"

namespace {

struct SocketHolder {
    int fd = -1;
    ~SocketHolder() {
        if (fd >= 0) close(fd);
    }
};

// Takes a dotted IPv4 address and a port from 1 to 65535; a host name fails in inet_pton, which
// looks nothing up.
bool parseHostPort(const std::string& text, sockaddr_in& out) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    int port = atoi(text.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

int32_t collect(VPLHttp2*, void* ctx, const char* buf, uint32_t size) {
    auto* body = static_cast<std::string*>(ctx);
    // Checked before the append, so the body never grows past kMaxDescription, however long the
    // answer is.
    if (body->size() + size > cast_upnp::kMaxDescription) return -1;
    body->append(buf, size);
    return static_cast<int32_t>(size);
}

// The device behind a search reply from `sender`, or null when its description cannot be
// used. A reply whose description lives on another host than the one that answered is
// ignored, so a packet on the LAN cannot make the app fetch from elsewhere.
CastDeviceRef deviceFor(const cast_upnp::SsdpReply& reply, const std::string& sender, const std::string& userAgent) {
    if (cast_upnp::HostOf(reply.location) != sender) return nullptr;
    VPLHttp2 http;
    http.SetUri(reply.location);
    http.SetTimeout(static_cast<VPLTime_t>(CastKit_Settings().requestTimeout.count()) * 1000);
    http.AddRequestHeader("User-Agent", userAgent);
    std::string body;
    if (http.GetWithCallback(reinterpret_cast<VPLHttp2_RecvCb>(&collect), &body, nullptr, nullptr) != 0 ||
        http.GetStatusCode() != 200)
        return nullptr;
    std::optional<cast_upnp::DeviceDescription> d = cast_upnp::ParseDescription(body);
    if (!d || d->deviceType != CAST_UPNP_MEDIA_RENDERER) return nullptr;
    // The description may name its own base URL, but one that is on another host or does not parse
    // gives way to the reply's location.
    std::string base = d->urlBase.empty() ? reply.location : d->urlBase;
    if (cast_upnp::HostOf(base) != sender) base = reply.location;
    // AVTransport is required: a missing service gives an empty control URL, which
    // ResolveSameOrigin refuses. RenderingControl is optional and becomes an empty string.
    std::optional<std::string> av = cast_upnp::ResolveSameOrigin(base, d->controlURLOf(CAST_UPNP_AVTRANSPORT));
    if (!av) return nullptr;
    std::optional<std::string> rc = cast_upnp::ResolveSameOrigin(base, d->controlURLOf(CAST_UPNP_RENDERING_CONTROL));
    std::string id = !d->udn.empty() ? d->udn : reply.usn;
    // run() reads an empty ID as "not known yet", so a device with neither UDN nor USN must not
    // get into found_.
    if (id.empty()) return nullptr;
    std::string name = d->friendlyName.empty() ? sender : d->friendlyName;
    return std::make_shared<const CastDevice>(id, name, sender, reply.location, *av, rc.value_or(""));
}

}  // namespace

CastDeviceScanner::CastDeviceScanner(std::shared_ptr<CastContext> context) : context_(std::move(context)) {}

// Joins because the thread uses this object, and destroying a joinable std::thread would end the
// process. Unlike stopScanning(), it tells the listeners nothing.
CastDeviceScanner::~CastDeviceScanner() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        thread.swap(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

// Listeners are held weakly, so the caller has to keep them alive. Adding the same one twice has
// no effect.
void CastDeviceScanner::addListener(const std::shared_ptr<CastDeviceScannerListener>& listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : listeners_)
        if (l.lock() == listener) return;
    listeners_.push_back(listener);
}

void CastDeviceScanner::removeListener(const CastDeviceScannerListener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [listener](const auto& l) {
                                        auto s = l.lock();
                                        // Expired entries go too, which covers a listener that
                                        // removes itself in its destructor, when lock() already
                                        // yields null.
                                        return !s || s.get() == listener;
                                    }),
                     listeners_.end());
}

void CastDeviceScanner::startScanning() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

// Call it from a thread other than the scan thread, which it joins. The handle is swapped out
// under the lock but joined outside it, since run() needs mutex_ to see stop_. With no thread to
// stop, it returns without a report.
void CastDeviceScanner::stopScanning() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        thread.swap(thread_);
    }
    wake_.notify_all();
    if (!thread.joinable()) return;
    thread.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared without offline calls, and before the stop report, so a listener that asks for
        // devices() then gets an empty list.
        found_.clear();
    }
    report([](CastDeviceScannerListener& l) { l.scannerDidStopScan(); });
}

bool CastDeviceScanner::isScanning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable() && !stop_;
}

std::vector<CastDeviceRef> CastDeviceScanner::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CastDeviceRef> out;
    for (const Found& f : found_) out.push_back(f.device);
    return out;
}

// Calls a snapshot of the live listeners with mutex_ released, so a callback may use devices() or
// removeListener() without deadlock. The shared pointers keep each listener alive until its call
// is done.
void CastDeviceScanner::report(const std::function<void(CastDeviceScannerListener&)>& call) {
    std::vector<std::shared_ptr<CastDeviceScannerListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : listeners_)
            if (auto s = l.lock()) listeners.push_back(s);
    }
    for (auto& l : listeners) call(*l);
}

void CastDeviceScanner::run() {
    const CastSettings settings = CastKit_Settings();
    sockaddr_in target{};
    SocketHolder sock;
    if (!parseHostPort(settings.searchAddress, target)) {
        LOG_ERROR("cast: bad search address \"%s\"", settings.searchAddress.c_str());
        return;
    }
    sock.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = (ntohl(target.sin_addr.s_addr) >> 24) == 127 ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
    if (bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    unsigned char ttl = 2;
    setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

    report([](CastDeviceScannerListener& l) { l.scannerDidStartScan(); });
    const std::string request = cast_upnp::BuildSearchRequest(settings.searchAddress, CAST_UPNP_MEDIA_RENDERER, 1);
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        sendto(sock.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        std::vector<std::string> seen;
        auto roundEnd = std::chrono::steady_clock::now() + settings.searchRound;
        while (true) {
            auto now = std::chrono::steady_clock::now();
            if (now >= roundEnd) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
            }
            // The cap of 50 ms bounds how long a stop request goes unnoticed in poll. The extra
            // millisecond makes up for truncation: with 0.4 ms left the cast gives 0, and poll
            // would return at once and spin until the round ends.
            auto slice = std::min<std::chrono::milliseconds>(
                std::chrono::duration_cast<std::chrono::milliseconds>(roundEnd - now) + std::chrono::milliseconds(1),
                std::chrono::milliseconds(50));
            pollfd p{sock.fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(slice.count())) <= 0) continue;
            // One byte over the limit, so an oversized datagram shows as kMaxSsdpReply + 1 bytes
            // and is dropped, not parsed as a cut-off reply.
            char buf[cast_upnp::kMaxSsdpReply + 1];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0 || static_cast<size_t>(n) > cast_upnp::kMaxSsdpReply) continue;
            std::optional<cast_upnp::SsdpReply> reply = cast_upnp::ParseSsdpReply(std::string_view(buf, n));
            if (!reply || (reply->st != CAST_UPNP_MEDIA_RENDERER && reply->st != "ssdp:all")) continue;
            char sender[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
            std::string known;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A location already in the list counts as a sign of life, and its description is
                // not fetched again.
                for (Found& f : found_)
                    if (f.device->location() == reply->location) {
                        f.missedRounds = 0;
                        known = f.device->deviceID();
                    }
            }
            if (!known.empty()) {
                seen.push_back(known);
                continue;
            }
            // Runs without the lock because the fetch can block. A stop request waits for it, and
            // the round can run past roundEnd; replies that arrive meanwhile stay queued in the
            // socket.
            CastDeviceRef device = deviceFor(*reply, sender, context_->userAgent());
            if (!device) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                bool duplicate = std::any_of(found_.begin(), found_.end(),
                                             [&](const Found& f) { return f.device->deviceID() == device->deviceID(); });
                // A known ID at a new location is not marked as seen. If the old location has gone
                // silent, its entry ages out and the device can then be added afresh.
                if (duplicate) continue;
                found_.push_back({device, 0});
            }
            seen.push_back(device->deviceID());
            report([&](CastDeviceScannerListener& l) { l.deviceDidComeOnline(device); });
        }
        std::vector<CastDeviceRef> gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = found_.begin(); it != found_.end();) {
                // The count rises only for devices not seen this round, as && skips the increment
                // otherwise. With offlineAfterRounds at 3, two silent rounds keep a device, the
                // third removes it, and a reply in between sets the count back to 0.
                if (std::find(seen.begin(), seen.end(), it->device->deviceID()) == seen.end() &&
                    ++it->missedRounds >= settings.offlineAfterRounds) {
                    gone.push_back(it->device);
                    it = found_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // report() locks mutex_ itself, so the removed devices are gathered first and announced
        // after the lock is released.
        for (auto& d : gone) report([&](CastDeviceScannerListener& l) { l.deviceDidGoOffline(d); });
    }
}
