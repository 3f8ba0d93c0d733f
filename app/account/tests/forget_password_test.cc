// The forgotten-password web page offscreen with the web view's recorder backend: the page
// loads its address, the loading view covers it only when the network may be used and
// goes with the first finish or failure, and the back button dismisses the navigation.
#include <gtest/gtest.h>

#include <memory>

#include "account/QXForgetPasswordViewController.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"
#include "uikit_testing/UITestHarness.h"
#include "web/UIWebViewRecorder.h"

namespace {

constexpr double kForgetPasswordSettled = 0.6;
constexpr const char* kAddress = "https://www.tobrin.com/ops/forgotpassword";

struct NetworkCase {
    const char* name;
    bool wifi;         // else the mobile network
    bool mobileAllowed;
    bool covered;      // a loading view is shown
};

class ForgetPasswordTest : public ::testing::TestWithParam<NetworkCase> {
protected:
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
        if (root_->presentedViewController()) root_->dismissViewControllerAnimated_completion(false, nullptr);
        h_.advance(kForgetPasswordSettled);
        window_->setRootViewController(nullptr);
        Reachability_UseScriptedFeed(false);
        QXPAppStatus::reset();
        NSUserDefaults::standardUserDefaults().removeObjectForKey(keyUseMobileNetwork);
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
    }
    void Network(bool wifi) {
        Reachability_FeedSnapshot(wifi ? NetworkSnapshot{std::string("wlan0"), true, "wlan"}
                                       : NetworkSnapshot{std::string("wwan0"), false, "wwan"});
        ASSERT_TRUE(h_.advance(0.05));
    }
    // Presents the page as the sign-in screen does.
    std::shared_ptr<QXForgetPasswordViewController> Present() {
        auto page = QXForgetPasswordViewController::initWithNibName_bundle("QXForgetPasswordViewController", nullptr);
        page->setTitleText("Forgot Password");
        page->setOnlineURL(NSURL::URLWithString(kAddress));
        nav_ = std::make_shared<UINavigationController>(page);
        root_->presentViewController_animated_completion(nav_, true, nullptr);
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
    NSUserDefaults::standardUserDefaults().setBool_forKey(c.mobileAllowed, keyUseMobileNetwork);
    auto page = Present();
    auto web = page->webView();
    ASSERT_TRUE(web);
    auto* recorder = UIWebViewRecorder::of(*web);
    ASSERT_NE(recorder, nullptr);
    // The recorder's own finish follows every load; a load tried regardless of the network.
    ASSERT_FALSE(recorder->calls().empty());
    EXPECT_EQ(recorder->calls().front(), std::string("load ") + kAddress);
    EXPECT_FALSE(web->bounces());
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

TEST_F(ForgetPasswordPageTest, AFailedLoadRemovesTheLoadingViewOnceAndBackDismissesTheWholeNavigation) {
    ASSERT_NO_FATAL_FAILURE(Network(true));
    // Hold the recorder's finish: the page's own link starts a load that does not finish.
    auto page = Present();
    auto web = page->webView();
    auto* recorder = UIWebViewRecorder::of(*web);
    ASSERT_NE(recorder, nullptr);
    auto loading = page->loadingView();
    ASSERT_TRUE(loading);
    ASSERT_TRUE(recorder->navigate("https://www.tobrin.com/ops/forgotpassword?step=2",
                                   UIWebViewNavigationTypeLinkClicked, false));
    loading->showLoadingView(nav_->view());  // covered again while the second page loads
    recorder->fail(NSError::errorWithDomain_code("NSURLErrorDomain", -1001));
    ASSERT_TRUE(h_.advance(0.05));
    EXPECT_FALSE(loading->superview());
    web->delegate()->webView_didFailLoadWithError(web.get(), NSError::errorWithDomain_code("NSURLErrorDomain", -1001));
    EXPECT_FALSE(loading->superview()) << "a second report changes nothing";

    auto back = page->navigationItem()->leftBarButtonItem();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title(), "❰ Back");
    page->clickBackButton();
    ASSERT_TRUE(h_.advance(kForgetPasswordSettled));
    EXPECT_FALSE(root_->presentedViewController());
}

TEST_F(ForgetPasswordPageTest, BeforeSystemSevenTheBackButtonIsTheBackArrowButton) {
    QXPAppStatus::setOsVersion(6.1f);
    ASSERT_NO_FATAL_FAILURE(Network(true));
    auto page = Present();
    auto back = page->navigationItem()->leftBarButtonItem();
    ASSERT_TRUE(back);
    auto button = std::dynamic_pointer_cast<UIButton>(back->customView());
    ASSERT_TRUE(button);
    EXPECT_EQ(button->titleForState(UIControlStateNormal), "Back");
    button->sendActionsForControlEvents(UIControlEventTouchUpInside);
    ASSERT_TRUE(h_.advance(kForgetPasswordSettled));
    EXPECT_FALSE(root_->presentedViewController());
}

}  // namespace
