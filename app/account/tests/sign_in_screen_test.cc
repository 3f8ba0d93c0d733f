// The sign-in screen and the welcome page offscreen, without the daemon: the sign-in
// button follows both fields, the fields' length limit, the welcome page's video id, and
// a link to another host that leaves the app without loading in the page.
#include <gtest/gtest.h>

#include "account/QXSignInViewController.h"
#include "account/QXWelcomeViewController.h"
#include "foundation/NSBundle.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"
#include "web/UIWebViewRecorder.h"

namespace {

// GoogleTest builds a new fixture for each TEST_F, so window and root start afresh each time. The
// root is set before the window is made key and visible.
class SignInScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = h_.makeWindow();
        root_ = std::make_shared<UIViewController>();
        window_->setRootViewController(root_);
        window_->makeKeyAndVisible();
    }
    // Declared first, so the harness is built before the window and the root and destroyed after
    // them; keep this order.
    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 480)};
    UIWindowPtr window_;
    UIViewControllerPtr root_;
};

// The screen is never presented here: the test writes the text and then calls the change handlers
// itself, checking the controls straight after each call.
TEST_F(SignInScreenTest, TheSignInButtonNeedsBothFieldsAndAPasteBeyond320CharactersIsRefused) {
    auto screen = QXSignInViewController::initWithMediator(nullptr);
    auto account = screen->account();
    auto password = screen->password();
    EXPECT_FALSE(screen->btnSignin()->isEnabled());
    EXPECT_TRUE(screen->btnDeleteAccount()->isHidden());
    account->setText("kim@example.test");
    screen->accountChanged(account.get());
    EXPECT_FALSE(screen->btnSignin()->isEnabled());
    EXPECT_FALSE(screen->btnDeleteAccount()->isHidden());
    password->setText(" ");  // only a space counts as filled
    screen->passwordChanged(password.get());
    EXPECT_TRUE(screen->btnSignin()->isEnabled());
    // No passwordChanged call follows, so deletePassword itself has to clear the text, disable the
    // sign-in button and hide its own delete button.
    screen->deletePassword(nullptr);
    EXPECT_EQ(password->text(), "");
    EXPECT_FALSE(screen->btnSignin()->isEnabled());
    EXPECT_TRUE(screen->btnDeletePwd()->isHidden());

    // The length rule, for both fields: the whole edit is refused past 320.
    struct Case {
        size_t current, replaced, added;
        bool allowed;
    };
    // The length that counts is current - replaced + added, and 320 is still allowed: 300 - 0 + 20
    // = 320 passes and 300 - 0 + 21 = 321 does not. In a full field, replacing one character
    // passes (320 - 1 + 1 = 320), while adding one is refused (321).
    for (const Case& c : {Case{0, 0, 320, true}, Case{0, 0, 321, false}, Case{300, 0, 20, true},
                          Case{300, 0, 21, false}, Case{320, 1, 1, true}, Case{320, 0, 1, false}}) {
        for (const auto& field : {account, password}) {
            field->setText(std::string(c.current, 'a'));
            EXPECT_EQ(screen->textField_shouldChangeCharactersInRange_replacementString(
                          field.get(), NSMakeRange(0, c.replaced), std::string(c.added, 'b')),
                      c.allowed)
                << c.current << " - " << c.replaced << " + " << c.added;
        }
    }
    // Through the field itself: a 321-character paste leaves the text as it was.
    password->setText("");
    UIPasteboard::generalPasteboard().setString(std::string(321, 'x'));
    ASSERT_TRUE(password->becomeFirstResponder());
    password->paste();
    EXPECT_EQ(password->text(), "");
    UIPasteboard::generalPasteboard().setString(std::string(320, 'x'));
    // The same field takes exactly 320 characters, which shows that the earlier paste was refused
    // for its length and not because pasting had no effect.
    password->paste();
    EXPECT_EQ(password->text().size(), 320u);
    password->resignFirstResponder();
}

TEST(WelcomePage, TheVideoIdIsTheFirstPartOfTheLastPiece) {
    struct Case {
        const char *address, *language, *id;
    };
    // The id is what follows the last slash, cut at the first ampersand: the first address gives
    // abc123&x=1 and then abc123. An address with no slash is taken whole. For zh-Hans the address
    // comes back uncut.
    for (const Case& c : {Case{"https://v.example/embed/abc123&x=1", "en", "abc123"},
                          Case{"abc123", "en", "abc123"}, Case{"https://v.example/a/b/", "en", ""},
                          Case{"https://v.example/embed/abc123&x=1", "zh-Hans", "https://v.example/embed/abc123&x=1"}})
        EXPECT_EQ(QXWelcomeViewController::videoIdFromAddress(c.address, c.language), c.id) << c.address;
}

TEST(WelcomePage, TheVideoServiceIsItsHostAndThePortItsSettingNames) {
    struct Case {
        const char *setting, *address;
        bool service;
    };
    // Host and port must both match the setting. With port 40123 named, an address on 40124 or
    // with no port is refused, and so is another host on 40123. With 443 named, an https address
    // without a port passes, because 443 is the default port of https.
    const Case cases[] = {
        {"", "https://www.youtube.com/embed/abc", true},
        {"", "https://www.youtube.com:8443/embed/abc", true},
        {"", "https://www.example.com/embed/abc", false},
        {"www.norvelcloud.com:40123", "https://www.norvelcloud.com:40123/embed/abc", true},
        {"www.norvelcloud.com:40123", "https://www.norvelcloud.com/embed/abc", false},
        {"www.norvelcloud.com:40123", "https://www.norvelcloud.com:40124/embed/abc", false},
        {"www.norvelcloud.com:40123", "https://www.example.com:40123/embed/abc", false},
        {"www.norvelcloud.com:443", "https://www.norvelcloud.com/embed/abc", true},
    };
    for (const Case& c : cases) {
        // Written before each check, since the answer depends on the setting in force at the call.
        NSBundle::mainBundle().setInfoValue("QXVideoServiceHost", std::string(c.setting));
        EXPECT_EQ(QXWelcomeViewController::isVideoServiceAddress(*NSURL::URLWithString(c.address)), c.service)
            << c.setting << " " << c.address;
    }
    // The main bundle is shared by the whole process, so the last row's setting would otherwise
    // carry over into later tests.
    NSBundle::mainBundle().setInfoValue("QXVideoServiceHost", std::string());
}

TEST_F(SignInScreenTest, ALinkToAnotherHostGoesToTheSystemOpenerAndIsNotLoadedInThePage) {
    std::vector<std::string> opened;
    bool canOpen = true;
    // The opener records each address it is handed and answers with canOpen, so the loop below can
    // play both a system that takes the link and one that declines it.
    UIApplication::sharedApplication().setURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return canOpen;
    });
    auto page = QXWelcomeViewController::initWithNibName_bundle(QXWelcomeViewController::kNibName, nullptr);
    window_->addSubview(page->view());
    auto web = page->youtubePlayer();
    web->loadHTMLString_baseURL("<html></html>", std::nullopt);  // the backend comes with the first load
    // The pointer form of the cast yields null for any other backend, which the assertion can
    // report; the reference form would throw. The web view keeps ownership.
    auto* recorder = dynamic_cast<UIWebViewRecorder*>(&web->backend());
    ASSERT_NE(recorder, nullptr);
    // Taken by the opener, or not: the page never loads it as well.
    for (bool can : {true, false}) {
        canOpen = can;
        EXPECT_FALSE(recorder->navigate("https://elsewhere.example/help"));
        EXPECT_NE(recorder->currentURL(), "https://elsewhere.example/help");
    }
    // One entry for each pass of the loop: a declined link is neither offered a second time nor
    // dropped before it reaches the opener.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://elsewhere.example/help", "https://elsewhere.example/help"}));
    // The video service's own host stays in the page.
    const std::string own = "https://" + QXWelcomeViewController::videoServiceHost() + "/embed/abc";
    EXPECT_TRUE(recorder->navigate(own));
    // Still two, so the service's own address loaded without being handed to the opener.
    EXPECT_EQ(opened.size(), 2u);
    // The opener holds references to this test's locals while the application object outlives
    // them, so it is removed before they go out of scope.
    UIApplication::sharedApplication().setURLOpener(nullptr);
    page->view()->removeFromSuperview();
}

}  // namespace
