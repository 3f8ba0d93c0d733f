// The progress alert offscreen on the virtual clock: its size and count lines, its
// spinner, its cancel button, its closing, and the full-view indicator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "ui_test_support.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Keeps the button index of each call in order, so comparing with {0} checks both the button and
// that the call came exactly once.
struct Counter : QXAlertViewDelegate {
    std::vector<int> clicked, dismissed;
    int presented = 0;
    void alertView_clickedButtonAtIndex(QXAlertView*, int i) override { clicked.push_back(i); }
    void willPresentAlertView(QXAlertView*) override { ++presented; }
    void alertView_willDismissWithButtonIndex(QXAlertView*, int i) override { dismissed.push_back(i); }
};

// The progress alert, its spinner and the full-view indicator are reached through static
// functions, not held by the fixture. TearDown closes them so that a test may end with one still
// open.
class LoadingAlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetTemporaryDirectory(tmp_.path());
        window_ = h_.makeWindow();
    }
    void TearDown() override {
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        NSSandbox_SetTemporaryDirectory("");
    }
    // No alert and an alert without a message both give "(none)", so a comparison fails with
    // readable text instead of dereferencing null.
    std::string Line() const {
        auto a = QXPLoadingActivityAlert::progressAlert();
        return a && a->message() ? *a->message() : "(none)";
    }

    zqe_test::TempDir tmp_{"loading_alert"};
    // Supplies the strings looked up below; the cancel test needs a STRING_CANCEL text that
    // differs from its key.
    ui_test::BundleResources resources_;
    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 568)};
    UIWindowPtr window_;
};

TEST_F(LoadingAlertTest, TheSizeLineInKilobytesOrMegabytes) {
    struct Case {
        double total, size;
        const char* line;
    };
    // The total picks the unit for both numbers. 1024000 / 1024 is 1000, so that row stays in KB;
    // 1048576 / 1024 is 1024, so the next is in MB and its 524288 reads 0.5 MB, not 512.0 KB. MB
    // is the largest unit here: 1024 MB is not turned into a bigger one.
    const Case cases[] = {
        {500, 0, "0.0 KB / 1.0 KB"},                  // the total shown as at least 1.0
        {1024000, 512000, "500.0 KB / 1000.0 KB"},    // 1000 KB is not above the limit
        {1048576, 524288, "0.5 MB / 1.0 MB"},
        {1024 * 1024 * 1024.0, 0, "0.0 MB / 1024.0 MB"},
    };
    auto d = std::make_shared<Counter>();
    // The alert is opened once, with the first row's total. Later rows bring their own, so an
    // update has to replace the total and the unit as well as the size.
    QXPLoadingActivityAlert::setDelegateAndText_setTitle_totalSize(d, std::string("Getting photos"), cases[0].total);
    ASSERT_TRUE(h_.advance(0.5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        QXPLoadingActivityAlert::setTextForSize_andTotalSize(c.size, c.total);
        // One line and six line feeds: seven lines, the lower ones the spinner's room.
        EXPECT_EQ(Line(), std::string(c.line) + "\n\n\n\n\n\n");
        // The label takes the text at the next layout pass, before the next frame.
        h_.snapshot();
        auto label = QXPLoadingActivityAlert::progressAlert()->messageLabel();
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text(), Line());
    }
    // A counter line is padded the same way.
    QXPLoadingActivityAlert::setProgress_andTotalSize(3, 12);
    // Plain counts: no unit, no decimals and no division by 1024.
    EXPECT_EQ(Line(), "3 / 12\n\n\n\n\n\n");
}

TEST_F(LoadingAlertTest, TheSizesAlertHasACancelButtonThatReportsOnce) {
    auto d = std::make_shared<Counter>();
    QXPLoadingActivityAlert::setDelegateAndText_setTitle_totalSize(d, std::string("Getting photos"), 2048);
    auto alert = QXPLoadingActivityAlert::progressAlert();
    ASSERT_TRUE(alert);
    // Read before the clock moves, so the line is there from the start: nothing done yet, and 2048
    // / 1024 gives 2.0 KB.
    EXPECT_EQ(Line(), "0.0 KB / 2.0 KB\n\n\n\n\n\n");
    ASSERT_TRUE(h_.advance(0.5));
    ASSERT_EQ(alert->buttons().size(), 1u);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), NSLocalizedString("STRING_CANCEL", ""));
    // The check above would also pass with the key missing, as both sides would then be the bare
    // key; this one rules that out.
    EXPECT_NE(alert->buttonTitleAtIndex(0), "STRING_CANCEL");
    // The spinner stands in the dialog body where the phone layout wants it, turning.
    auto spinner = QXPLoadingActivityAlert::spinner();
    ASSERT_TRUE(spinner);
    EXPECT_EQ(spinner->superview(), alert->containerView());
    // The centre is in the container's coordinates, since the container is the spinner's
    // superview.
    EXPECT_DOUBLE_EQ(spinner->center().x, 140);
    EXPECT_DOUBLE_EQ(spinner->center().y, 135);
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_EQ(spinner->activityIndicatorViewStyle(), UIActivityIndicatorViewStyleWhiteLarge);

    // Held on its own so that it can still be tapped once the alert has closed.
    auto cancel = alert->buttons()[0];
    // No clock step separates the first two taps, so the second lands while the alert is still
    // fading. The third comes after it has gone.
    h_.tap(cancel);
    h_.tap(cancel);  // fading out: not a second report
    ASSERT_TRUE(h_.advance(0.5));
    h_.tap(cancel);
    EXPECT_EQ(d->clicked, (std::vector<int>{0}));
    EXPECT_EQ(d->dismissed, (std::vector<int>{0}));
    EXPECT_FALSE(alert->isVisible());
    // Closing from code afterwards reports nothing more.
    QXPLoadingActivityAlert::dismiss();
    EXPECT_EQ(d->clicked.size(), 1u);
    // dismiss also lets go of an alert the user has already closed.
    EXPECT_FALSE(QXPLoadingActivityAlert::progressAlert());
}

TEST_F(LoadingAlertTest, DismissClosesWithoutTellingTheCallersDelegate) {
    auto d = std::make_shared<Counter>();
    QXPLoadingActivityAlert::setDelegateAndText_setTitle_totalSize(d, std::string("Getting photos"), 2048);
    ASSERT_TRUE(h_.advance(0.5));
    // Taken before dismiss, because progressAlert() returns null afterwards.
    auto alert = QXPLoadingActivityAlert::progressAlert();
    QXPLoadingActivityAlert::dismiss();
    // No clock step since dismiss: the alert is hidden and off the queue by the time the call
    // returns.
    EXPECT_FALSE(alert->isVisible());
    // The caller must be able to tell a cancel by the user from a close by its own code, so the
    // latter reports neither a click nor a dismissal.
    EXPECT_TRUE(d->clicked.empty());
    EXPECT_TRUE(d->dismissed.empty());
    EXPECT_TRUE(QXAlertView::sharedQueue().empty());
    // Updates with nothing open change nothing.
    QXPLoadingActivityAlert::setTextForSize_andTotalSize(1, 2);
    QXPLoadingActivityAlert::setDownloadItemProgress_totalSize(1, 2);
    EXPECT_FALSE(QXPLoadingActivityAlert::progressAlert());
}

TEST_F(LoadingAlertTest, TheItemCounterFillsTheTemplate) {
    // Opened with neither a delegate nor a title, so the title checked below can come only from
    // the item counter.
    QXPLoadingActivityAlert::setDelegateAndText_setTitle_totalSize({}, std::nullopt, 2048);
    QXPLoadingActivityAlert::setDownloadItemProgress_totalSize(3, 10);
    std::string want = NSLocalizedString("STRING_DOWNLOADING_X_OF_Y", "");
    ASSERT_NE(want.find("{0}"), std::string::npos);
    // The expected title is built from the looked-up template, so its wording may change as long
    // as {0} and {1} remain. The length 3 is that of the placeholder, not the count being filled
    // in.
    want.replace(want.find("{0}"), 3, "3");
    want.replace(want.find("{1}"), 3, "10");
    EXPECT_EQ(QXPLoadingActivityAlert::progressAlert()->title(), want);
}

TEST_F(LoadingAlertTest, TheTitleOnlyAlertGetsItsSpinnerEachTimeItComesOnScreen) {
    QXPLoadingActivityAlert::showLoadingAlert(std::string("Deleting"));
    ASSERT_TRUE(h_.advance(0.5));
    auto alert = QXPLoadingActivityAlert::progressAlert();
    ASSERT_TRUE(alert && alert->isVisible());
    // Without buttons the user cannot close this alert; it stays until code calls dismiss.
    EXPECT_TRUE(alert->buttons().empty());
    // Keeping this pointer also keeps the old spinner alive, so a new one cannot reuse its address
    // and compare equal below.
    auto first = QXPLoadingActivityAlert::spinner();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->superview(), alert->containerView());
    EXPECT_DOUBLE_EQ(first->center().x, 145);  // half the 320-point screen less 15
    EXPECT_DOUBLE_EQ(first->center().y, 85);
    // Pushed aside by another alert and back: a new spinner.
    auto other = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::string("Other"), std::nullopt, {}, std::string("OK"), {});
    other->show();
    ASSERT_TRUE(h_.advance(0.5));
    EXPECT_FALSE(alert->isVisible());
    // Closing the other alert brings the loading alert back by itself; nothing shows it again from
    // here.
    h_.tap(other->buttons()[0]);
    ASSERT_TRUE(h_.advance(0.5));
    EXPECT_TRUE(alert->isVisible());
    EXPECT_NE(QXPLoadingActivityAlert::spinner(), first);
    EXPECT_EQ(QXPLoadingActivityAlert::spinner()->superview(), alert->containerView());
    QXPLoadingActivityAlert::dismiss();
    EXPECT_FALSE(alert->isVisible());
}

TEST_F(LoadingAlertTest, TheFullViewIndicatorCoversTheViewInLandscape) {
    // A null view is refused with a false result.
    EXPECT_FALSE(QXPLoadingActivityAlert::fullViewLoadingIndicator(nullptr));
    // Already as wide as a landscape screen. The cover is expected to match this 568 by 320 frame,
    // with the sides not swapped for the orientation set below.
    auto host = std::make_shared<UIView>(CGRectMake(0, 0, 568, 320));
    window_->addSubview(host);
    UIApplication::sharedApplication().setStatusBarOrientation(UIInterfaceOrientationLandscapeRight);
    ASSERT_TRUE(QXPLoadingActivityAlert::fullViewLoadingIndicator(host));
    auto cover = QXPLoadingActivityAlert::fullViewIndicator();
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->superview(), host);
    EXPECT_TRUE(CGRectEqualToRect(cover->frame(), CGRectMake(0, 0, 568, 320)));
    // The same dismiss that closes the progress alert also takes the cover off its view and
    // forgets it.
    QXPLoadingActivityAlert::dismiss();
    EXPECT_FALSE(cover->superview());
    EXPECT_FALSE(QXPLoadingActivityAlert::fullViewIndicator());
}

}  // namespace
