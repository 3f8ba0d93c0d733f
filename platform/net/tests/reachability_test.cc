/*
 * Feeds scripted network snapshots to the notifier and checks which status changes its observers
 * see, then checks how a snapshot maps to a status and that the unscripted notifier starts and
 * stops. The scripted feed is a global switch, so the first test turns it on before creating its
 * Reachability and off again at the end. After a snapshot is fed the virtual clock is settled, so
 * its notification has run before the next check.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "dispatch/clock.h"
#include "foundation/NSNotificationCenter.h"
#include "net/Reachability.h"

namespace {

TEST(ReachabilityTest, ScriptedFeedPostsOneChangeEachWithTheRightStatus) {
    Clock::useVirtual();
    Reachability_UseScriptedFeed(true);
    auto reach = Reachability::reachabilityForInternetConnection();
    EXPECT_EQ(reach->currentReachabilityStatus(), NotReachable);
    std::vector<NetworkStatus> seen;
    // Only the address matters: it is the key that removeObserver takes later.
    int observer = 0;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        &observer,
        [&](const NSNotification& n) {
            EXPECT_TRUE(Dispatch_IsMainThread());
            auto r = std::dynamic_pointer_cast<Reachability>(n.object());
            ASSERT_TRUE(r);
            seen.push_back(r->currentReachabilityStatus());
        },
        kReachabilityChangedNotification, reach.get());
    ASSERT_TRUE(reach->startNotifier());

    NetworkSnapshot wifi{std::string("wlan0"), true, "wlan"};
    NetworkSnapshot mobile{std::string("wwan0"), false, "wwan"};
    NetworkSnapshot none{};
    // Four feeds give three entries in seen: Wi-Fi adds one, its repeat none, mobile one and the
    // empty snapshot one.
    Reachability_FeedSnapshot(wifi);
    ASSERT_TRUE(Clock::settle());
    Reachability_FeedSnapshot(wifi);  // no change: nothing posted
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(reach->isReachableViaWiFi());
    Reachability_FeedSnapshot(mobile);
    ASSERT_TRUE(Clock::settle());
    EXPECT_TRUE(reach->isReachableViaWWAN());
    EXPECT_FALSE(reach->isReachableViaWiFi());
    Reachability_FeedSnapshot(none);
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(seen, (std::vector<NetworkStatus>{ReachableViaWiFi, ReachableViaWWAN, NotReachable}));

    // A loopback address is always reachable.
    EXPECT_EQ(Reachability::reachabilityWithAddress(htonl(INADDR_LOOPBACK))->currentReachabilityStatus(), ReachableViaWiFi);
    reach->stopNotifier();
    // The last status was NotReachable, so a running notifier would have posted a fourth change
    // here.
    Reachability_FeedSnapshot(wifi);
    ASSERT_TRUE(Clock::settle());
    EXPECT_EQ(seen.size(), 3u) << "a stopped notifier posts nothing";
    // The block holds seen by reference, so it must be gone before this scope ends.
    NSNotificationCenter::defaultCenter().removeObserver(&observer);
    Reachability_UseScriptedFeed(false);
}

TEST(ReachabilityTest, ClassifiesInterfaces) {
    // A "wwan" kind makes usb0 mobile; with an empty kind the name decides, as for eth0 and ppp0.
    struct Case {
        NetworkSnapshot s;
        NetworkStatus status;
    } cases[] = {
        {{std::string("wlp2s0"), true, "wlan"}, ReachableViaWiFi},
        {{std::string("eth0"), false, ""}, ReachableViaWiFi},
        {{std::string("wwan0"), false, ""}, ReachableViaWWAN},
        {{std::string("usb0"), false, "wwan"}, ReachableViaWWAN},
        {{std::string("ppp0"), false, ""}, ReachableViaWWAN},
        {{std::nullopt, false, ""}, NotReachable},
    };
    for (auto& c : cases) EXPECT_EQ(Reachability_StatusOf(c.s), c.status) << c.s.defaultInterface.value_or("-");
}

TEST(ReachabilityTest, RealNotifierStartsAndStops) {
    Reachability_UseScriptedFeed(false);
    auto reach = Reachability::reachabilityForInternetConnection();
    EXPECT_TRUE(reach->startNotifier());
    NetworkStatus s = reach->currentReachabilityStatus();
    // The machine's own network is unknown, so each of the three statuses passes.
    EXPECT_TRUE(s == NotReachable || s == ReachableViaWiFi || s == ReachableViaWWAN);
    reach->stopNotifier();
    (void)NetInterface_PrimaryIPv4Address();
}

}  // namespace
