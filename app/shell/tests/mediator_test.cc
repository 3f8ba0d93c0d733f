// The navigation mediator over a real window offscreen: the sign-in screen shown once
// however often it is asked for, what is on top closed first, tag 1 with nothing on top,
// and requests from another thread carried out on the main thread in their order.
#include <gtest/gtest.h>

#include <thread>

#include "account/QXSignInViewController.h"
#include "shell/QXPNavigationMediator.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Drives the shared mediator over a fresh window and root controller for each test, and reads the
// outcome from the chain of presented controllers, the active controller and the text on stderr.
// The mediator is shared and not built per test, so SetUp hands it the test's root and TearDown
// takes that root away again. Request sends one tag and then moves the harness's time on, so the
// checks after it see a finished transition. A test that calls the mediator directly has to
// advance the harness itself before it looks.
class MediatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = h_.makeWindow();
        root_ = std::make_shared<UIViewController>();
        window_->setRootViewController(root_);
        mediator_ = QXPNavigationMediator::sharedMediator();
        mediator_->setRootViewController(root_);
        ASSERT_TRUE(h_.settle());
    }
    // Without this the shared mediator would go on referring to the root of a test that is over.
    void TearDown() override { mediator_->setRootViewController(nullptr); }
    void Request(int tag) {
        mediator_->requestNavigationWithTag(tag);
        ASSERT_TRUE(h_.advance(1.0));  // longer than any presentation or dismissal
    }

    // Declared first and so destroyed last: the window and the controllers go while the harness
    // still exists.
    UITestHarness h_;
    UIWindowPtr window_;
    UIViewControllerPtr root_;
    QXMediatorPtr mediator_;
};

TEST_F(MediatorTest, TheOneMediatorIsTheNavigationMediator) {
    EXPECT_NE(std::dynamic_pointer_cast<QXPNavigationMediator>(QXMediator::sharedMediator()), nullptr);
    EXPECT_EQ(QXMediator::sharedMediator(), mediator_);
}

TEST_F(MediatorTest, AskedTwiceForSignInItShowsOneSignInScreen) {
    Request(QXPNavigationTagSignIn);
    auto first = std::dynamic_pointer_cast<QXSignInViewController>(root_->presentedViewController());
    ASSERT_NE(first, nullptr);
    Request(QXPNavigationTagSignIn);
    EXPECT_EQ(root_->presentedViewController(), first);
    // The check before this one would also hold if a second sign-in screen had been stacked on the
    // first; this one rules that out.
    EXPECT_EQ(first->presentedViewController(), nullptr);
    EXPECT_EQ(mediator_->activeViewController(), first);
    EXPECT_EQ(first->mediator(), mediator_);
    // Its own close goes through the mediator, which makes the root active again.
    first->dismissViewControllerAnimated_completion(true, nullptr);
    // The close is animated, so the root still has to be given time before it can be seen without
    // a presented screen.
    ASSERT_TRUE(h_.advance(1.0));
    EXPECT_EQ(root_->presentedViewController(), nullptr);
    EXPECT_EQ(mediator_->activeViewController(), root_);
}

TEST_F(MediatorTest, SignInClosesTheScreenOnTopFirst) {
    auto other = std::make_shared<UIViewController>();
    mediator_->presentViewController(other, false, nullptr);
    mediator_->setActiveViewController(other);
    ASSERT_TRUE(h_.advance(1.0));
    Request(QXPNavigationTagSignIn);
    auto top = root_->presentedViewController();
    EXPECT_NE(std::dynamic_pointer_cast<QXSignInViewController>(top), nullptr);
    // With no presenter left, the other screen was really closed and is not merely hidden behind
    // or above the sign-in screen.
    EXPECT_EQ(other->presentingViewController(), nullptr);
    EXPECT_EQ(mediator_->activeViewController(), top);
}

TEST_F(MediatorTest, TagOneClosesTheTopScreenAndWithNothingOnTopOnlySaysSo) {
    ::testing::internal::CaptureStderr();
    // Tag 1 with nothing to close is reported in the same words as 7, a tag with no meaning here,
    // and the root stays active.
    Request(QXPNavigationTagDismissTop);
    Request(7);
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("Undefined navigation tag: 1"), std::string::npos) << console;
    EXPECT_NE(console.find("Undefined navigation tag: 7"), std::string::npos) << console;
    EXPECT_EQ(mediator_->activeViewController(), root_);

    // Now the same tag has a screen to close. The capture has ended, so this half is judged by the
    // controllers alone.
    Request(QXPNavigationTagSignIn);
    ASSERT_NE(root_->presentedViewController(), nullptr);
    Request(QXPNavigationTagDismissTop);
    EXPECT_EQ(root_->presentedViewController(), nullptr);
    EXPECT_EQ(mediator_->activeViewController(), root_);
}

TEST_F(MediatorTest, RequestsFromAnotherThreadRunOnMainInTheirOrder) {
    ::testing::internal::CaptureStderr();
    // Tags 7 and 9 each leave a line on the console, which makes the order visible around the
    // sign-in request between them.
    std::thread worker([this] {
        mediator_->requestNavigationWithTag(7);
        mediator_->requestNavigationWithTag(QXPNavigationTagSignIn);
        mediator_->requestNavigationWithTag(9);
    });
    // Joining before the harness advances means all three requests are already waiting when the
    // main thread gets to them.
    worker.join();
    // Nothing happened on the worker itself.
    EXPECT_EQ(root_->presentedViewController(), nullptr);
    ASSERT_TRUE(h_.advance(1.0));
    // Read only after the advance, because the two lines are written while the main thread works
    // through the requests.
    const std::string console = ::testing::internal::GetCapturedStderr();
    const size_t seven = console.find("Undefined navigation tag: 7"), nine = console.find("Undefined navigation tag: 9");
    ASSERT_NE(seven, std::string::npos) << console;
    ASSERT_NE(nine, std::string::npos) << console;
    EXPECT_LT(seven, nine);
    auto top = std::dynamic_pointer_cast<QXSignInViewController>(root_->presentedViewController());
    EXPECT_NE(top, nullptr);
    EXPECT_EQ(mediator_->activeViewController(), top);
}

}  // namespace
