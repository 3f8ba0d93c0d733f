/*
 * Derives a network status from the interface of the default route and tells registered objects
 * when it changes. A snapshot comes either from the proc and sysfs files or from the scripted
 * feed, is reduced to a status, and is stored in one process-wide monitor that instances read
 * from. While notifiers are registered and the feed is not scripted, a thread waits on a netlink
 * socket, rereads the tables on each event and publishes the result. Publishing stores the status
 * first and then calls the live notifiers, which compare it with the last one they posted and
 * queue a notification if it differs.
 */
#include "net/Reachability.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/NSNotificationCenter.h"

namespace {

// The mutex guards the notifier list, the scripted flag, the thread and the pipe; the status is
// atomic so that readers need no lock. Notifiers are held weakly, so registering does not keep an
// object alive.
struct Monitor {
    std::mutex mutex;
    std::vector<std::weak_ptr<Reachability>> notifiers;
    std::atomic<int> status{-1};  // -1: not read yet
    bool scripted = false;
    std::thread thread;
    int stopPipe[2] = {-1, -1};
};
// Allocated once and never destroyed, so it stays usable by objects that are torn down during
// program exit.
Monitor& M() {
    static auto* m = new Monitor;
    return *m;
}

bool FileExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

NetworkStatus CurrentSystemStatus() {
    int s = M().status.load();
    if (s < 0) {
        bool scripted;
        {
            std::lock_guard lock(M().mutex);
            scripted = M().scripted;
        }
        // Read outside the lock, as the snapshot opens several files. A scripted feed that has
        // delivered nothing counts as NotReachable.
        s = scripted ? NotReachable : Reachability_StatusOf(Reachability_ReadSystemSnapshot());
        M().status = s;
    }
    return static_cast<NetworkStatus>(s);
}

void Publish(NetworkStatus status) {
    // Must precede the calls below: systemStatusChanged ignores its argument and reads this value
    // back.
    M().status = status;
    // Strong references are collected under the lock but used and released after it. Releasing the
    // last one runs the destructor, which takes the same non-recursive mutex.
    std::vector<std::shared_ptr<Reachability>> told;
    {
        std::lock_guard lock(M().mutex);
        for (auto& w : M().notifiers)
            if (auto r = w.lock()) told.push_back(r);
    }
    for (auto& r : told) r->systemStatusChanged(status);
}

void WatchKernel(int stopFd) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
    }
    char buf[8192];
    for (;;) {
        // The wait has no time-out; a byte in the stop pipe is what wakes the thread when no
        // network event arrives.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            // The messages only say "something changed": the table is read whole again.
            while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            bool scripted;
            {
                std::lock_guard lock(M().mutex);
                scripted = M().scripted;
            }
            if (!scripted) Publish(Reachability_StatusOf(Reachability_ReadSystemSnapshot()));
        }
    }
    ::close(fd);
}

void StartWatchingLocked() {  // REQUIRES: M().mutex
    if (M().thread.joinable() || M().scripted) return;
    if (::pipe2(M().stopPipe, O_CLOEXEC) != 0) return;
    int stopFd = M().stopPipe[0];
    M().thread = std::thread([stopFd] { WatchKernel(stopFd); });
}

void StopWatching() {
    std::thread t;
    int w = -1, r = -1;
    {
        std::lock_guard lock(M().mutex);
        if (!M().thread.joinable()) return;
        // Moving the thread out under the lock lets just one caller join it; a second caller finds
        // it not joinable and returns. The join happens after unlocking because the watcher itself
        // takes this mutex.
        t = std::move(M().thread);
        w = M().stopPipe[1];
        r = M().stopPipe[0];
        M().stopPipe[0] = M().stopPipe[1] = -1;
    }
    // The byte ends the poll. Both pipe ends are closed only after the join, since the watcher
    // polls the read end until it exits.
    char c = 1;
    (void)!::write(w, &c, 1);
    t.join();
    ::close(w);
    ::close(r);
}

}  // namespace

// Device type or name prefix decides: "ppp0" gives ReachableViaWWAN even with an empty device
// type, while "eth0" gives ReachableViaWiFi. The wireless field plays no part.
NetworkStatus Reachability_StatusOf(const NetworkSnapshot& s) {
    if (!s.defaultInterface || s.defaultInterface->empty()) return NotReachable;
    const std::string& name = *s.defaultInterface;
    if (s.deviceType == "wwan" || name.rfind("wwan", 0) == 0 || name.rfind("rmnet", 0) == 0 ||
        name.rfind("ppp", 0) == 0)
        return ReachableViaWWAN;
    // Wireless and wired both count as Wi-Fi.
    return ReachableViaWiFi;
}

NetworkSnapshot Reachability_ReadSystemSnapshot() {
    NetworkSnapshot snap;
    // IPv4 default routes: destination and mask 0, route up (flag 1).
    std::ifstream route("/proc/net/route");
    std::string line;
    std::getline(route, line);  // header
    // Starts at the largest value so that a first default route is taken. The comparison is
    // strict, so with metrics 600, 100, 100 the second route wins and the third does not replace
    // it.
    unsigned long bestMetric = ~0ul;
    while (std::getline(route, line)) {
        std::istringstream in(line);
        std::string iface, dest, gw;
        // Flags are printed in hexadecimal and the counters in decimal, hence the switch of base
        // during extraction.
        unsigned flags = 0, refcnt = 0, use = 0;
        unsigned long metric = 0;
        std::string mask;
        in >> iface >> dest >> gw >> std::hex >> flags >> std::dec >> refcnt >> use >> metric >> mask;
        if (dest == "00000000" && mask == "00000000" && (flags & 1) && metric < bestMetric) {
            bestMetric = metric;
            snap.defaultInterface = iface;
        }
    }
    if (!snap.defaultInterface) {
        // IPv6 default route ("::/0" with a device other than lo).
        std::ifstream route6("/proc/net/ipv6_route");
        while (std::getline(route6, line)) {
            std::istringstream in(line);
            std::string dest, destLen, src, srcLen, next, metric, ref, use, flags, iface;
            in >> dest >> destLen >> src >> srcLen >> next >> metric >> ref >> use >> flags >> iface;
            // The address is written as 32 hex digits without colons. The first matching route
            // that is up is used, without comparing metrics.
            if (dest == std::string(32, '0') && destLen == "00" && iface != "lo" && !iface.empty()) {
                unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
                if (f & 0x0001) {  // RTF_UP
                    snap.defaultInterface = iface;
                    break;
                }
            }
        }
    }
    if (snap.defaultInterface) {
        std::string base = "/sys/class/net/" + *snap.defaultInterface;
        snap.wireless = FileExists(base + "/wireless") || FileExists(base + "/phy80211");
        std::ifstream uevent(base + "/uevent");
        // "DEVTYPE=" is 8 characters long, so "DEVTYPE=wwan" yields "wwan".
        while (std::getline(uevent, line))
            if (line.rfind("DEVTYPE=", 0) == 0) snap.deviceType = line.substr(8);
    }
    return snap;
}

std::string NetInterface_PrimaryIPv4Address() {
    NetworkSnapshot snap;
    bool scripted;
    {
        std::lock_guard lock(M().mutex);
        scripted = M().scripted;
    }
    // With a scripted feed the snapshot stays empty, so the result is the empty string.
    if (!scripted) snap = Reachability_ReadSystemSnapshot();
    if (!snap.defaultInterface) return "";
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "";
    std::string out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An entry may have no address at all, so the pointer is checked before its family. The
        // first IPv4 address of the interface wins.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || *snap.defaultInterface != i->ifa_name) continue;
        char text[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
            out = text;
            break;
        }
    }
    ::freeifaddrs(list);
    return out;
}

void Reachability_UseScriptedFeed(bool scripted) {
    {
        std::lock_guard lock(M().mutex);
        M().scripted = scripted;
    }
    if (scripted) {
        // The watcher is joined before the status is reset, so it cannot overwrite NotReachable
        // with a real reading afterwards.
        StopWatching();
        M().status = NotReachable;
        return;
    }
    // Forces the next status query to read the real tables again.
    M().status = -1;
    std::lock_guard lock(M().mutex);
    bool any = std::any_of(M().notifiers.begin(), M().notifiers.end(), [](auto& w) { return !w.expired(); });
    if (any) StartWatchingLocked();
}

void Reachability_FeedSnapshot(const NetworkSnapshot& snapshot) { Publish(Reachability_StatusOf(snapshot)); }

// ---------------------------------------------------------------------------------------

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
    return std::make_shared<Reachability>(std::nullopt);
}

std::shared_ptr<Reachability> Reachability::sharedReachability() {
    static auto* shared = new std::shared_ptr<Reachability>(std::make_shared<Reachability>(std::nullopt));
    return *shared;
}

std::shared_ptr<Reachability> Reachability::reachabilityWithAddress(uint32_t ipv4NetworkOrder) {
    return std::make_shared<Reachability>(ipv4NetworkOrder);
}

Reachability::~Reachability() {
    if (notifying_) {
        // The weak entry is gone; the thread stops when nobody is left.
        bool any;
        {
            std::lock_guard lock(M().mutex);
            auto& n = M().notifiers;
            n.erase(std::remove_if(n.begin(), n.end(), [](auto& w) { return w.expired(); }), n.end());
            any = !n.empty();
        }
        if (!any) StopWatching();
    }
}

NetworkStatus Reachability::currentReachabilityStatus() const {
    if (address_ && (ntohl(*address_) >> 24) == 127) return ReachableViaWiFi;
    return CurrentSystemStatus();
}

bool Reachability::startNotifier(dispatch_queue_t queue) {
    // A repeated call changes nothing, so the queue of the first call stays in use.
    if (notifying_.exchange(true)) return true;
    queue_ = queue ? queue : dispatch_get_main_queue();
    // The present status is the baseline, so starting posts nothing by itself; only a later
    // difference does.
    lastPosted_ = currentReachabilityStatus();
    std::lock_guard lock(M().mutex);
    // shared_from_this requires that the object is already owned by a shared_ptr, as those from
    // the factory functions are.
    M().notifiers.push_back(std::static_pointer_cast<Reachability>(shared_from_this()));
    StartWatchingLocked();
    return true;
}

void Reachability::stopNotifier() {
    // Clearing the flag first also silences notifications already queued, which check it when they
    // run.
    if (!notifying_.exchange(false)) return;
    bool any;
    {
        std::lock_guard lock(M().mutex);
        auto& n = M().notifiers;
        n.erase(std::remove_if(n.begin(), n.end(),
                               [this](auto& w) {
                                   auto r = w.lock();
                                   return !r || r.get() == this;
                               }),
                n.end());
        any = !n.empty();
    }
    if (!any) StopWatching();
}

void Reachability::systemStatusChanged(NetworkStatus) {
    if (!notifying_) return;
    int now = currentReachabilityStatus();
    // Swapping and comparing in one step posts each change once: 1 to 1 returns here, 1 to 2 goes
    // on. A loopback address always yields the same status and so never posts.
    if (lastPosted_.exchange(now) == now) return;
    auto self = std::static_pointer_cast<Reachability>(shared_from_this());
    // The block holds a strong reference, keeping the object alive until the queue has run it.
    dispatch_async(queue_, [self] {
        if (!self->notifying_) return;
        NSNotificationCenter::defaultCenter().postNotificationName_object(kReachabilityChangedNotification, self);
    });
}
