// The forgotten-password web page offscreen with the web view's recorder backend: the page
// loads its address, the loading view covers it only when the network may be used and
// goes with the first finish or failure, and the back button dismisses the navigation.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "account/QXForgetPasswordViewController.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "https_server.h"
#include "net/Reachability.h"
#include "test_support.h"
#include "uikit_testing/UITestHarness.h"
#include "web/UIWebViewRecorder.h"
#include "web_testing/ServerPageBackend.h"

namespace {

// The time given on the virtual clock to a presentation or a dismissal of the page.
constexpr double kForgetPasswordSettled = 0.6;
constexpr const char* kAddress = "https://www.tobrin.com/ops/forgotpassword";

// One state of the network and of the user's setting. The page is covered on WiFi whatever the
// setting says, and on the mobile network only when the setting allows it.
struct NetworkCase {
    const char* name;
    bool wifi;         // else the mobile network
    bool mobileAllowed;
    bool covered;      // a loading view is shown
};

class ForgetPasswordTest : public ::testing::TestWithParam<NetworkCase> {
protected:
    // The bundle path, the reachability feed and the system version are state of the whole
    // process. They are set before the page is made, and TearDown puts each of them back.
    void SetUp() override {
        NSBundle_SetMainBundlePath(ZQE_ACCOUNT_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        Reachability_UseScriptedFeed(true);
        QXPAppStatus::setOsVersion(7.0f);
        window_ = h_.makeWindow();
        root_ = std::make_shared<UIViewController>();
        window_->setRootViewController(root_);
    }
    void TearDown() override {
        // A test that stopped early may leave the page presented, so it is dismissed here, without
        // animation, before the root controller is taken from the window.
        if (root_->presentedViewController()) root_->dismissViewControllerAnimated_completion(false, nullptr);
        h_.advance(kForgetPasswordSettled);
        window_->setRootViewController(nullptr);
        Reachability_UseScriptedFeed(false);
        QXPAppStatus::reset();
        NSUserDefaults::standardUserDefaults().removeObjectForKey(keyUseMobileNetwork);
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
    }
    // Feeds one network state and lets the clock run so that it can be heard before a page is
    // made. A failed ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void Network(bool wifi) {
        Reachability_FeedSnapshot(wifi ? NetworkSnapshot{std::string("wlan0"), true, "wlan"}
                                       : NetworkSnapshot{std::string("wwan0"), false, "wwan"});
        ASSERT_TRUE(h_.advance(0.05));
    }
    // Presents the page as the sign-in screen does.
    std::shared_ptr<QXForgetPasswordViewController> Present() {
        // The title and the address are set before the navigation is presented, so the page has
        // both by the time it appears.
        auto page = QXForgetPasswordViewController::initWithNibName_bundle("QXForgetPasswordViewController", nullptr);
        page->setTitleText("Forgot Password");
        page->setOnlineURL(NSURL::URLWithString(kAddress));
        nav_ = std::make_shared<UINavigationController>(page);
        root_->presentViewController_animated_completion(nav_, true, nullptr);
        // The result is not asserted, because ASSERT macros need a function that returns void and
        // this one returns the page. By the time it returns, the recorder has normally finished
        // the first load.
        h_.advance(kForgetPasswordSettled);
        return page;
    }

    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480)};
    UIWindowPtr window_;
    UIViewControllerPtr root_;
    std::shared_ptr<UINavigationController> nav_;
};

TEST_P(ForgetPasswordTest, ThePageLoadsItsAddressAndIsCoveredOnlyWhenTheNetworkMayBeUsed) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Network(c.wifi));
    // The setting is written before the page is presented, as the page decides on the loading view
    // while it opens. TearDown removes the key again.
    NSUserDefaults::standardUserDefaults().setBool_forKey(c.mobileAllowed, keyUseMobileNetwork);
    auto page = Present();
    auto web = page->webView();
    ASSERT_TRUE(web);
    auto* recorder = UIWebViewRecorder::of(*web);
    ASSERT_NE(recorder, nullptr);
    // The recorder's own finish follows every load; a load tried regardless of the network.
    ASSERT_FALSE(recorder->calls().empty());
    // The first call is compared in all three cases, so the load must be tried even where the
    // mobile network is not allowed.
    EXPECT_EQ(recorder->calls().front(), std::string("load ") + kAddress);
    EXPECT_FALSE(web->bounces());
    // The page keeps its pointer to the loading view after removing it from the screen. A non-null
    // pointer therefore means that the page was covered at some time, and the missing superview
    // further down means that the cover has gone.
    EXPECT_EQ(page->loadingView() != nullptr, c.covered);
    auto title = std::dynamic_pointer_cast<UILabel>(page->navigationItem()->titleView());
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Forgot Password");
    if (page->loadingView()) {
        EXPECT_FALSE(page->loadingView()->superview()) << "the finished load removed it";
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, ForgetPasswordTest,
                         ::testing::Values(NetworkCase{"WiFi", true, false, true},
                                           NetworkCase{"MobileAllowed", false, true, true},
                                           NetworkCase{"MobileNotAllowed", false, false, false}),
                         [](const ::testing::TestParamInfo<NetworkCase>& info) { return info.param.name; });

using ForgetPasswordPageTest = ForgetPasswordTest;

// The fixture takes a parameter, but a TEST_F runs without one, so neither this test nor the next
// may call GetParam().
TEST_F(ForgetPasswordPageTest, AFailedLoadRemovesTheLoadingViewOnceAndBackDismissesTheWholeNavigation) {
    ASSERT_NO_FATAL_FAILURE(Network(true));
    // Hold the recorder's finish: the page's own link starts a load that does not finish.
    auto page = Present();
    auto web = page->webView();
    auto* recorder = UIWebViewRecorder::of(*web);
    ASSERT_NE(recorder, nullptr);
    auto loading = page->loadingView();
    ASSERT_TRUE(loading);
    // The last argument keeps this load from finishing by itself, which leaves its end to the
    // fail() below.
    ASSERT_TRUE(recorder->navigate("https://www.tobrin.com/ops/forgotpassword?step=2",
                                   UIWebViewNavigationTypeLinkClicked, false));
    // The first load's finish has already removed the view. Without putting it back, the check
    // after the failure would pass even if a failure removed nothing.
    loading->showLoadingView(nav_->view());  // covered again while the second page loads
    recorder->fail(NSError::errorWithDomain_code("NSURLErrorDomain", -1001));
    ASSERT_TRUE(h_.advance(0.05));
    EXPECT_FALSE(loading->superview());
    // The second failure goes straight to the delegate, past the recorder, to show that the
    // handler can run again when the loading view is already off the screen.
    web->delegate()->webView_didFailLoadWithError(web.get(), NSError::errorWithDomain_code("NSURLErrorDomain", -1001));
    EXPECT_FALSE(loading->superview()) << "a second report changes nothing";

    auto back = page->navigationItem()->leftBarButtonItem();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title(), "❰ Back");
    page->clickBackButton();
    ASSERT_TRUE(h_.advance(kForgetPasswordSettled));
    // The root presented the navigation controller, so nothing presented here means that the whole
    // navigation went and not just the page in it.
    EXPECT_FALSE(root_->presentedViewController());
}

TEST_F(ForgetPasswordPageTest, BeforeSystemSevenTheBackButtonIsTheBackArrowButton) {
    // Replaces the 7.0 from SetUp and has to come before Present(), since the back item is built
    // for the version in force when the page opens.
    QXPAppStatus::setOsVersion(6.1f);
    ASSERT_NO_FATAL_FAILURE(Network(true));
    auto page = Present();
    auto back = page->navigationItem()->leftBarButtonItem();
    ASSERT_TRUE(back);
    // Here the bar item wraps a real button as its custom view, while from version 7 on the title
    // is on the item itself.
    auto button = std::dynamic_pointer_cast<UIButton>(back->customView());
    ASSERT_TRUE(button);
    EXPECT_EQ(button->titleForState(UIControlStateNormal), "Back");
    // Sending the event to the button, instead of calling clickBackButton(), also checks that the
    // button is wired to the dismissal.
    button->sendActionsForControlEvents(UIControlEventTouchUpInside);
    ASSERT_TRUE(h_.advance(kForgetPasswordSettled));
    EXPECT_FALSE(root_->presentedViewController());
}

// A web server on 127.0.0.1 that holds every answer back until released (or it goes).
class HeldPageServer {
public:
    HeldPageServer() {
        server_.SetHandler([this](const fake::HttpRequest&) {
            std::unique_lock lock(mutex_);
            // The count goes up before the wait, so Waiting() == 1 means that a request has
            // arrived and its answer is being held.
            ++waiting_;
            // The wait gives up the mutex while it sleeps, so Waiting() and Release() can get in.
            // Once open_ is true it stays so, and later requests are answered without a stop.
            released_.wait(lock, [this] { return open_; });
            --waiting_;
            return fake::HttpReply::Text(200, "<html><body>Forgot your password?</body></html>", "text/html");
        });
    }
    // The held handlers are let go before the server is stopped, since a handler still waiting
    // could not give its answer.
    ~HeldPageServer() {
        Release();
        server_.Stop();
    }
    bool Start() { return server_.Start(); }
    std::string Url(const std::string& path) const { return server_.Url(path); }
    void Release() {
        // The flag changes under the mutex, so a handler that has just found it false cannot miss
        // the wake-up before it goes to sleep.
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    size_t Waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    size_t Requests() const { return server_.Requests().size(); }

private:
    // This member outlives the mutex and the condition variable below, being declared before them.
    // The handler uses both, so the destructor stops the server explicitly while they still exist.
    fake::HttpsServer server_{fake::HttpsServer::PlainHttp()};
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
    size_t waiting_ = 0;
};

// The name ends up in the test's name and in the file name of its pictures, so it has to differ
// from case to case.
struct DeviceCase {
    const char* name;
    UIUserInterfaceIdiom idiom;
    CGSize screen;
};

// The page as the sign-in screen opens it (and keeps it), its server slow to answer.
class ForgetPasswordWhileLoadingTest : public ::testing::TestWithParam<DeviceCase> {
protected:
    void SetUp() override {
        NSBundle_SetMainBundlePath(ZQE_ACCOUNT_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        Reachability_UseScriptedFeed(true);
        Reachability_FeedSnapshot(NetworkSnapshot{std::string("wlan0"), true, "wlan"});
        QXPAppStatus::setOsVersion(7.0f);
        window_ = h_.makeWindow();
        root_ = std::make_shared<UIViewController>();
        root_->view()->setBackgroundColor(UIColor::whiteColor());  // the screen the page lies over
        window_->setRootViewController(root_);
        ASSERT_TRUE(server_.Start());
    }
    void TearDown() override {
        // The held answer is released first, because settle() would otherwise wait for a request
        // that cannot end.
        server_.Release();
        if (root_->presentedViewController()) root_->dismissViewControllerAnimated_completion(false, nullptr);
        h_.settle();
        window_->setRootViewController(nullptr);
        Reachability_UseScriptedFeed(false);
        QXPAppStatus::reset();
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
    }
    // Drains the main queue until `done` holds (settling would wait for the held request).
    static bool RunMainUntil(const std::function<bool()>& done) {
        // Each poll runs the queued main-queue work on this thread and then tests the condition,
        // giving up after 30 seconds.
        return zqe_test::Eventually(
            [&] {
                Dispatch_DrainMainQueue();
                return done();
            },
            std::chrono::seconds(30));
    }
    void Picture(const std::string& name) const {
        // Pictures are written only when the variable names a folder; otherwise the call does
        // nothing.
        if (const char* keep = std::getenv("ZQE_ACCOUNT_KEEP_SHOTS"))
            h_.snapshot().writePNG(std::string(keep) + "/" + name + "_" + GetParam().name + ".png");
    }

    UITestHarness h_{GetParam().idiom, GetParam().screen};
    ServerPages serverPages_;
    HeldPageServer server_;
    UIWindowPtr window_;
    UIViewControllerPtr root_;
};

// The spinner stands below the navigation bar, so its Back takes a touch while the page
// loads: the page goes at once, its load ends and nothing of it stays on the screen.
TEST_P(ForgetPasswordWhileLoadingTest, BackLeavesThePageWhileItLoads) {
    auto page = QXForgetPasswordViewController::initWithNibName_bundle("QXForgetPasswordViewController", nullptr);
    page->setTitleText("Forgot Password");
    page->setOnlineURL(NSURL::URLWithString(server_.Url("/ops/forgotpassword")));
    {
        // The local pointer ends with this block, so the test itself does not keep the navigation
        // alive. It does keep the page, as the sign-in screen does.
        auto nav = std::make_shared<UINavigationController>(page);
        root_->presentViewController_animated_completion(nav, true, nullptr);
    }
    // Both conditions are needed: the request must be held at the server, and the page must have
    // made its loading view, before Back is tried in the middle of a load.
    ASSERT_TRUE(RunMainUntil([&] { return server_.Waiting() == 1 && page->loadingView(); }));
    auto web = page->webView();
    ASSERT_TRUE(web && web->isLoading());
    ASSERT_TRUE(h_.advance(1.0));  // past the presentation (the waiting request holds the clock back no more)
    Picture("forget_password_loading");

    auto nav = page->navigationController();
    ASSERT_TRUE(nav);
    const CGRect bar = h_.interfaceFrameOf(nav->navigationBar());
    ASSERT_TRUE(page->loadingView()->window()) << "no spinner while the page loads";
    // The top of the spinner may touch the lower edge of the bar but not lie above it, or it would
    // take the touches meant for Back.
    EXPECT_GE(h_.interfaceFrameOf(page->loadingView()).origin.y, CGRectGetMaxY(bar))
        << "the spinner covers the navigation bar";
    auto back = h_.button("❰ Back");
    ASSERT_TRUE(back);
    // The pointer was only needed for measuring the bar. It is dropped before the tap so that it
    // cannot prolong the navigation's life.
    nav.reset();

    h_.tapRunningOnlyTheMainQueue(back);
    // Every poll moves the virtual clock on by 0.1 seconds, which lets the dismissal's animation
    // run while the server still holds its answer.
    ASSERT_TRUE(zqe_test::Eventually(
        [&] {
            h_.advance(0.1);
            return !root_->presentedViewController();
        },
        std::chrono::seconds(30)))
        << "Back takes no touch while the page loads";
    // The test still holds both the page and the web view, so the load must have been ended by
    // leaving the page and not by the destruction of either.
    EXPECT_FALSE(web->isLoading()) << "the page still loads behind the sign-in screen";
    EXPECT_TRUE(h_.viewsOfClass<QXLoadingView>().empty());

    // The late answer changes nothing.
    server_.Release();
    // With the answer released nothing is held back any more, so settling can succeed; the further
    // second gives a late callback time to show itself.
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(h_.advance(1.0));
    Picture("forget_password_left_while_loading");
    EXPECT_FALSE(root_->presentedViewController());
    EXPECT_TRUE(h_.viewsOfClass<QXLoadingView>().empty());
    EXPECT_FALSE(web->isLoading());
    // One request in all: neither leaving the page nor the late answer started another load.
    EXPECT_EQ(server_.Requests(), 1u);
}

// The same steps run on a phone and on a tablet, as the places of the bar and the spinner are
// measured on the screen and both idioms must leave Back free.
INSTANTIATE_TEST_SUITE_P(Devices, ForgetPasswordWhileLoadingTest,
                         ::testing::Values(DeviceCase{"Phone", UIUserInterfaceIdiomPhone, CGSizeMake(320, 568)},
                                           DeviceCase{"Tablet", UIUserInterfaceIdiomPad, CGSizeMake(768, 1024)}),
                         [](const ::testing::TestParamInfo<DeviceCase>& info) { return info.param.name; });

}  // namespace
