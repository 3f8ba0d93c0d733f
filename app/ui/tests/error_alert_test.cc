// The error-alert catalogue offscreen: which texts each operation shows, when it shows
// them, and how two of them queue. A string table of the test's own tells the keys apart.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/QXPAppLog.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui_test_support.h"
#include "uikit/UIApplication.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Every key the catalogue reads but STRING_UNSUPPORT_ITEM_FORMAT, whose value is left out
// so its lookup falls back to the key itself.
const char* const kKeys[] = {
    "STRING_OK",
    "STRING_FAIL",
    "STRING_ERROR_MESSAGE_PROBLEM_WHEN_DELETE",
    "STRING_INTERNET_CONNECTION_IS_LOST",
    "STRING_ERROR_MESSAGE_LOST_CONNECTION",
    "STRING_NO_PERMISSION_TO_USE_PHOTO",
    "STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS6",
    "STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS5",
    "STRING_NO_ITEMS_TO_OPEN_IN_TITLE",
    "STRING_NO_ITEMS_TO_OPEN_IN",
    "STRING_CANT_CONNECT_TO_YOUR_PC",
    "STRING_INTERNET_CONNECTION_IS_LOST_CONTENT",
    "STRING_UNEXPECTED_ERROR_MESSAGE",
    "STRING_NO_PERMISSION_TO_USE_CAMERA",
    "STRING_ERROR_MESSAGE_PHOTRAIL_CANNOT_USE_CAMERA",
};

// Makes a text that names its own key: STRING_OK becomes "text of STRING_OK". SetUp writes these
// texts into the table and the tests compare against them, so an alert showing the raw key or
// another key's text fails.
std::string Value(const std::string& key) {
    return "text of " + key;
}

// gtest builds a new fixture for each test, but the sandbox path, the main bundle and its strings,
// the alert queue and the system version check are reached through static or free functions and
// outlive it. SetUp and TearDown therefore have to pair up, or one test's table and alerts would
// reach the next.
class ErrorAlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetTemporaryDirectory(tmp_.path() + "/tmp");
        std::string lproj = tmp_.path() + "/bundle/en.lproj";
        // A failure here leaves SetUp early and gtest skips the test body, but TearDown still
        // runs.
        ASSERT_TRUE(
            NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(lproj, true, nullptr));
        std::ofstream out(lproj + "/Localizable.strings");
        // One table line per key, such as "STRING_OK" = "text of STRING_OK"; with the quotes and
        // semicolon around it. Nothing is escaped, so a key must not contain a quote or a
        // backslash.
        for (const char* k : kKeys) out << "\"" << k << "\" = \"" << Value(k) << "\";\n";
        // The stream would otherwise stay open until SetUp returns, and the reload below could
        // read a file whose text is still in the buffer.
        out.close();
        NSBundle_SetMainBundlePath(tmp_.path() + "/bundle");
        // Comes last of the bundle steps: the table has to be on disk and the path set before the
        // strings are read again.
        NSBundle::mainBundle().reload();
        window_ = h_.makeWindow();
    }
    void TearDown() override {
        // Some tests end with alerts still open; the queue test leaves two. Without the reset they
        // would be in the next test's queue.
        QXAlertView::resetClassStateForTesting();
        // The photo access test installs a lambda that refers to a local variable of its body.
        // That variable is gone by now, so the check must not stay installed.
        QXPErrorAlertHandler::setOSVersionAtLeast6Check(nullptr);
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
        NSSandbox_SetTemporaryDirectory("");
    }

    // The alert on screen once everything settled (null: none). One second covers the
    // longest chain: one alert in, pushed aside, the next one in.
    QXAlertViewPtr Shown() {
        // Null therefore has three causes: the harness could not advance, there is no current
        // alert, or the current one is not visible. Callers assert on the result before using it.
        if (!h_.advance(1.0)) return nullptr;
        auto a = QXAlertView::currentAlertView();
        return a && a->isVisible() ? a : nullptr;
    }
    // Needs an alert with at least one button. The second that follows lets the alert finish
    // closing and the one beneath it, if there is one, come back on screen.
    void Close(const QXAlertViewPtr& a) {
        h_.tap(a->buttons().at(0));
        h_.advance(1.0);
    }

    // Members are destroyed in reverse order: the window goes first, then the harness, and the
    // directory last.
    zqe_test::TempDir tmp_{"error_alert"};
    UITestHarness h_{UIUserInterfaceIdiomPhone, CGSizeMake(320, 568)};
    UIWindowPtr window_;
};

TEST_F(ErrorAlertTest, EachOperationShowsItsTextsAndOneOkButton) {
    using Op = void (*)();
    struct Case {
        const char* what;
        Op op;
        // An empty optional means the alert has no such text, which differs from an empty string;
        // the label for it must then be missing too.
        std::optional<std::string> title, message;
    };
    auto v = [](const char* key) { return std::optional<std::string>(Value(key)); };
    // Rows using v() expect a text from the test's table. The last three spell theirs out, since
    // one shows its bare key and two have fixed English texts. The photo row expects the IOS6
    // message with no version check installed.
    const Case cases[] = {
        {"delete failed", &QXPErrorAlertHandler::showThereWasAProblemWhenDeletingFileAlert, v("STRING_FAIL"),
         v("STRING_ERROR_MESSAGE_PROBLEM_WHEN_DELETE")},
        {"delete without connection", &QXPErrorAlertHandler::showCannotDeleteFileYourConnectionIsLostAlert,
         v("STRING_INTERNET_CONNECTION_IS_LOST"), v("STRING_ERROR_MESSAGE_LOST_CONNECTION")},
        {"photo access", &QXPErrorAlertHandler::showAccessPhotoAlert, v("STRING_NO_PERMISSION_TO_USE_PHOTO"),
         v("STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS6")},
        {"nothing to open in", &QXPErrorAlertHandler::showNoOpenInAlert, v("STRING_NO_ITEMS_TO_OPEN_IN_TITLE"),
         v("STRING_NO_ITEMS_TO_OPEN_IN")},
        {"cloud PC unreachable (no message)", &QXPErrorAlertHandler::showCannotConnectToYourCloudPc,
         v("STRING_CANT_CONNECT_TO_YOUR_PC"), std::nullopt},
        {"connection lost", &QXPErrorAlertHandler::showYourConnectionIsLost, v("STRING_INTERNET_CONNECTION_IS_LOST"),
         v("STRING_INTERNET_CONNECTION_IS_LOST_CONTENT")},
        {"unexpected error (no title)", &QXPErrorAlertHandler::showUnexpectedError, std::nullopt,
         v("STRING_UNEXPECTED_ERROR_MESSAGE")},
        {"camera access", &QXPErrorAlertHandler::showAccessCameraAlert, v("STRING_NO_PERMISSION_TO_USE_CAMERA"),
         v("STRING_ERROR_MESSAGE_PHOTRAIL_CANNOT_USE_CAMERA")},
        {"unsupported item: the missing key shows itself", &QXPErrorAlertHandler::showUnsupportedItemFormatAlert,
         std::nullopt, std::string("STRING_UNSUPPORT_ITEM_FORMAT")},
        {"location service", &QXPErrorAlertHandler::showLocationServiceDenied,
         std::string("No Permission to Access Location Service"),
         std::string("Norvel Photo need your permission to access your location before enabling Background "
                     "Uploading. You have to enable this option in iOS \"Settings > Privacy > Location Service\"")},
        {"no free space", &QXPErrorAlertHandler::showNoFreeSpace, std::string("Attention"),
         std::string("Your device does not have enough memory for saving photos. Please check it before using "
                     "Camera")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.op();
        auto a = Shown();
        // Ends the whole test, not just this row, because the lines below dereference the alert.
        ASSERT_TRUE(a);
        EXPECT_EQ(a->title(), c.title);
        EXPECT_EQ(a->message(), c.message);
        EXPECT_EQ(static_cast<bool>(a->titleLabel()), c.title.has_value());
        EXPECT_EQ(static_cast<bool>(a->messageLabel()), c.message.has_value());
        ASSERT_EQ(a->items().size(), 1u);
        EXPECT_EQ(a->buttonTitleAtIndex(0), Value("STRING_OK"));
        EXPECT_EQ(a->items()[0]->type, QXAlertButtonTypeDefault);
        // With neither an action nor a delegate, a tap on OK reports to nobody and just closes the
        // alert.
        EXPECT_FALSE(a->items()[0]->action);
        EXPECT_FALSE(a->delegate());
        Close(a);
        // The rows share one fixture, so an alert left in the queue could be taken for the next
        // row's.
        EXPECT_TRUE(QXAlertView::sharedQueue().empty());
    }
}

TEST_F(ErrorAlertTest, ThePhotoAccessMessageFollowsTheSystemVersionWhenTheAlertIsBuilt) {
    bool six = true;
    // Captured by reference, so the change to six below is seen by a check that runs later.
    QXPErrorAlertHandler::setOSVersionAtLeast6Check([&] { return six; });
    QXPErrorAlertHandler::showAccessPhotoAlert();
    six = false;  // read when the queued block builds the alert, not at the call
    auto a = Shown();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->title(), Value("STRING_NO_PERMISSION_TO_USE_PHOTO"));
    // Had the version been read at the call, while six was still true, this would be the IOS6
    // text.
    EXPECT_EQ(a->message(), Value("STRING_NO_PERMISSION_TO_USE_CAMERA_MESSAGE_IOS5"));
}

TEST_F(ErrorAlertTest, QueuedOperationsShowInALaterTurnAndStackNewestFirst) {
    QXPErrorAlertHandler::showYourConnectionIsLost();
    QXPErrorAlertHandler::showUnexpectedError();
    // Nothing is built before the main queue runs the blocks.
    EXPECT_TRUE(QXAlertView::sharedQueue().empty());
    EXPECT_FALSE(QXAlertView::currentAlertView());
    auto top = Shown();
    ASSERT_TRUE(top);
    EXPECT_EQ(top->message(), Value("STRING_UNEXPECTED_ERROR_MESSAGE"));
    // The older alert was pushed aside, not dropped: both stay queued while the newer one shows.
    ASSERT_EQ(QXAlertView::sharedQueue().size(), 2u);
    Close(top);
    // Read directly and not through Shown, as Close has already advanced the clock far enough for
    // the older alert to return.
    auto back = QXAlertView::currentAlertView();
    ASSERT_TRUE(back && back->isVisible());
    EXPECT_EQ(back->message(), Value("STRING_INTERNET_CONNECTION_IS_LOST_CONTENT"));
    // The immediate ones are on the queue as soon as they return.
    QXPErrorAlertHandler::showNoFreeSpace();
    // One alert was left after the close and the new one makes two, with no clock step in between.
    EXPECT_EQ(QXAlertView::sharedQueue().size(), 2u);
}

TEST_F(ErrorAlertTest, TheImmediateOperationsLogWhyTheyShow) {
    QXPErrorAlertHandler::showLocationServiceDenied();
    QXPErrorAlertHandler::showNoFreeSpace();
    // The log's file name is not assumed: the contents of the whole folder are joined and
    // searched.
    std::string all;
    auto files = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(QXPAppLog_Folder(), nullptr);
    ASSERT_TRUE(files);
    for (auto& f : *files)
        all += zqe_test::ReadFile(QXPAppLog_Folder() + "/" + f);
    // The leading colon and the line feed pin the message to the end of its line, so extra words
    // after it would fail.
    EXPECT_NE(all.find(":CLLocationManager AuthorizationStatusDenied\n"), std::string::npos) << all;
    EXPECT_NE(all.find(":No free space\n"), std::string::npos) << all;
}

// The shipped English table holds every key the catalogue reads.
TEST(ErrorAlertStrings, TheShippedTableHasEveryKey) {
    ui_test::BundleResources resources;
    // A missing key comes back as the key itself, so a text equal to its key means the table lacks
    // it.
    for (const char* k : kKeys) EXPECT_NE(NSLocalizedString(k, ""), k) << k;
    EXPECT_NE(NSLocalizedString("STRING_UNSUPPORT_ITEM_FORMAT", ""), "STRING_UNSUPPORT_ITEM_FORMAT");
}

}  // namespace
