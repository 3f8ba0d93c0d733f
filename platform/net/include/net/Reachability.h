// The network-reachability wrapper: is the Internet (or one IPv4 address) reachable, and
// through which kind of network, with a change notification.
//
// The status follows the interface of the default route: a wireless interface is
// ReachableViaWiFi, a mobile-broadband (wwan) interface ReachableViaWWAN, a wired one
// counts as Wi-Fi (what the app treats as "not metered"); no default route is
// NotReachable. Exactly one status holds at a time.
//
// Changes come from the kernel's routing and link events (netlink), watched by one
// thread while any notifier runs, or from a scripted feed in tests
// (Reachability_FeedSnapshot). Each change of status posts
// kReachabilityChangedNotification (object: the Reachability) once, on the queue of the
// thread that started the notifier (the main queue unless given).
//
// Thread safety: every function may be called from any thread; the status is kept in
// an atomic and handed out as a copy.
#ifndef ZQE_PLATFORM_NET_REACHABILITY_H
#define ZQE_PLATFORM_NET_REACHABILITY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/NSObject.h"
#include "dispatch/dispatch.h"

enum NetworkStatus : int { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };

#define kReachabilityChangedNotification "kNetworkReachabilityChangedNotification"

// What the routing table says at one moment: the interface of the default route (none:
// no route) and what kind of device it is.
struct NetworkSnapshot {
    std::optional<std::string> defaultInterface;
    bool wireless = false;    // the interface has a wireless (802.11) device
    std::string deviceType;   // DEVTYPE of the interface's uevent ("wwan", "wlan", ...)
};

// The status of a snapshot.
NetworkStatus Reachability_StatusOf(const NetworkSnapshot& snapshot);

class Reachability : public NSObject {
public:
    static std::shared_ptr<Reachability> reachabilityForInternetConnection();
    // The shared instance for the zero address (what reachabilityWithAddress of 0.0.0.0
    // gives the app).
    static std::shared_ptr<Reachability> sharedReachability();
    // Reachability of one IPv4 address (network byte order): a loopback address is always
    // reachable (Wi-Fi); others follow the default route.
    static std::shared_ptr<Reachability> reachabilityWithAddress(uint32_t ipv4NetworkOrder);

    // Starts posting change notifications on `queue` (null: main). True when started.
    bool startNotifier(dispatch_queue_t queue = nullptr);
    void stopNotifier();

    NetworkStatus currentReachabilityStatus() const;
    bool isReachable() const { return currentReachabilityStatus() != NotReachable; }
    bool isReachableViaWiFi() const { return currentReachabilityStatus() == ReachableViaWiFi; }
    bool isReachableViaWWAN() const { return currentReachabilityStatus() == ReachableViaWWAN; }

    explicit Reachability(std::optional<uint32_t> address) : address_(address) {}
    ~Reachability() override;

    // Internal: told by the monitor about a new system status.
    void systemStatusChanged(NetworkStatus status);

private:
    std::optional<uint32_t> address_;
    std::atomic<bool> notifying_{false};
    std::atomic<int> lastPosted_{-1};
    dispatch_queue_t queue_;
};

// Test seam: while on, the kernel is not watched and the status comes only from
// Reachability_FeedSnapshot. Turning it off returns to the real routing table.
void Reachability_UseScriptedFeed(bool scripted);
// Scripted feed: the routing table changed to `snapshot`; notifiers whose status changed
// post their notification.
void Reachability_FeedSnapshot(const NetworkSnapshot& snapshot);

// The routing table now (netlink/proc and sysfs), for the real feed.
NetworkSnapshot Reachability_ReadSystemSnapshot();

// The IPv4 address (dotted) of the default route's interface, the address of this device
// on the local network; empty when there is none. Stands in for the Wi-Fi address of
// "en0".
std::string NetInterface_PrimaryIPv4Address();

#endif
