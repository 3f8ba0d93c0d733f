// The local data cleaner, the local notifier and the recording alerts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/QXAlerts.h"
#include "cloud/QXLocalDataCleaner.h"
#include "cloud/QXLocalNotifier.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSUserDefaults.h"
#include "test_support.h"
#include "uikit/UIApplication.h"

namespace {

// These tests check three parts of the app on their own: the cleaner that empties the Documents
// and temporary folders when the app version changes, the notifier that presents a local
// notification, and the alert factory that records alerts instead of drawing them. The cleaner
// tests share a fixture that builds a sandbox, a bundle with a chosen version and fresh defaults;
// a launch is imitated by calling the cleaner, and a restart by resetting the shared defaults
// before it. The notifier and alert tests use process-wide objects, so they put back what they
// change.
bool exists(const std::string& path) {
    struct stat st;
    // Looks at the link itself and not at its target, so a link counts as existing even if its
    // target is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

// A folder that cannot be read gives an empty list, the same as an empty folder. The cleaning test
// therefore also checks that the folders exist.
std::vector<std::string> entries(const std::string& folder) {
    return NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(folder, nullptr).value_or(
        std::vector<std::string>{});
}

// A sandbox of its own, a main bundle of the given version and fresh standard defaults.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        // Comes after the new home is set, so that defaults loaded under an earlier home are not
        // carried into this test.
        NSUserDefaults::resetStandardUserDefaults();
        setAppVersion("3.1");
    }
    void TearDown() override {
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath("");
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // Each version has a bundle folder of its own. Calling this again in a test is how an app
    // update is imitated.
    void setAppVersion(const std::string& version) {
        const std::string bundle = tmp_.sub("bundle-" + version);
        ::mkdir(bundle.c_str(), 0700);
        ASSERT_TRUE(zqe_test::WriteFile(bundle + "/Info.json",
                                        "{\"CFBundleShortVersionString\": \"" + version + "\"}"));
        NSBundle_SetMainBundlePath(bundle);
    }
    std::string documents() { return NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true).back(); }
    // Drops trailing slashes so that callers can append "/" and a name, but keeps a path that is
    // only "/".
    std::string temporary() {
        std::string t = NSTemporaryDirectory();
        while (t.size() > 1 && t.back() == '/') t.pop_back();
        return t;
    }
    // Files in both folders: the daemon's data folder under Documents, loose files, a
    // link to a folder outside the sandbox.
    void fill() {
        auto& fm = NSFileManager::defaultManager();
        ASSERT_TRUE(fm.createDirectoryAtPath_withIntermediateDirectories_error(documents() + "/norvel/conf", true, nullptr));
        ASSERT_TRUE(zqe_test::WriteFile(documents() + "/norvel/conf/common.conf", "x = 1\n"));
        ASSERT_TRUE(zqe_test::WriteFile(documents() + "/loose.jpg", "jpg"));
        ASSERT_TRUE(fm.createDirectoryAtPath_withIntermediateDirectories_error(temporary() + "/SW_UPDATE", true, nullptr));
        ASSERT_TRUE(zqe_test::WriteFile(temporary() + "/SW_UPDATE/package.zip", "zip"));
        ASSERT_TRUE(zqe_test::WriteFile(temporary() + "/share.png", "png"));
        ASSERT_TRUE(fm.createDirectoryAtPath_withIntermediateDirectories_error(tmp_.sub("outside"), true, nullptr));
        ASSERT_TRUE(zqe_test::WriteFile(tmp_.sub("outside/keep.txt"), "keep"));
        // One link leads to a folder and one to a file, both outside the sandbox folders. A
        // cleaner that followed either of them would destroy keep.txt.
        ASSERT_EQ(::symlink(tmp_.sub("outside").c_str(), (documents() + "/link").c_str()), 0);
        ASSERT_EQ(::symlink(tmp_.sub("outside/keep.txt").c_str(), (temporary() + "/filelink").c_str()), 0);
    }
    // Both folders emptied and the outside folder removed, by the test's own means.
    bool RemoveTreeContents() {
        bool ok = zqe_test::RemoveTree(tmp_.sub("outside"));
        for (const std::string& folder : {documents(), temporary()}) {
            // The removal stands before "&& ok", so it still runs for the remaining names after
            // one has failed.
            for (const auto& name : entries(folder)) ok = zqe_test::RemoveTree(folder + "/" + name) && ok;
        }
        return ok;
    }
    // The version as the defaults file on disk holds it (what the next launch reads).
    std::optional<std::string> storedVersion() {
        // A second object reads the same file, so a version held only in the shared object's
        // memory would not be found.
        NSUserDefaults onDisk(NSUserDefaults::standardUserDefaults().path());
        return onDisk.stringForKey(QXDataVersionKey);
    }

    zqe_test::TempDir tmp_{"app_events"};
};

using LocalDataCleaner = SandboxTest;

TEST_F(LocalDataCleaner, CleansOnceForEachVersionAndNeverFollowsALink) {
    struct Row {
        const char* what;
        std::optional<std::string> stored;  // the data version before the launch
        bool cleans;
    };
    const Row rows[] = {
        {"first launch (nothing stored)", std::nullopt, true},
        {"same version", "3.1", false},
        {"older data", "3.0", true},
        {"empty stored version", "", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The row that keeps its files would otherwise leave its links behind, and symlink fails
        // on a name that already exists, which would break fill() in the next row.
        ASSERT_TRUE(RemoveTreeContents());
        // Prepares what the previous launch left: a version to compare with the bundle's 3.1, or
        // no entry at all.
        if (r.stored) NSUserDefaults::standardUserDefaults().setObject_forKey(*r.stored, QXDataVersionKey);
        else NSUserDefaults::standardUserDefaults().removeObjectForKey(QXDataVersionKey);
        fill();
        QXLocalDataCleaner::checkForLocalData();
        if (r.cleans) {
            EXPECT_EQ(entries(documents()), std::vector<std::string>{});
            EXPECT_EQ(entries(temporary()), std::vector<std::string>{});
        } else {
            // The names are expected in sorted order, and the link must still be among them.
            EXPECT_EQ(entries(documents()), (std::vector<std::string>{"link", "loose.jpg", "norvel"}));
            for (const char* name : {"SW_UPDATE/package.zip", "filelink", "share.png"})
                EXPECT_TRUE(exists(temporary() + "/" + name)) << name;
        }
        // The folders themselves stay, and nothing outside them goes.
        EXPECT_TRUE(exists(documents()));
        EXPECT_TRUE(exists(temporary()));
        EXPECT_TRUE(exists(tmp_.sub("outside/keep.txt")));
        // Holds for each row: after a cleaning the new version is stored, and without one it is
        // simply still there.
        EXPECT_EQ(storedVersion(), "3.1");
    }
}

TEST_F(LocalDataCleaner, ALaterLaunchOfTheSameVersionKeepsWhatTheFirstWrote) {
    // With nothing stored this counts as a first launch, and it must write the version to disk for
    // the next step to work.
    QXLocalDataCleaner::checkForLocalData();
    EXPECT_EQ(storedVersion(), "3.1");
    fill();
    // A restart of the same version reads the stored version back from the file.
    NSUserDefaults::resetStandardUserDefaults();
    QXLocalDataCleaner::checkForLocalData();
    EXPECT_TRUE(exists(documents() + "/norvel/conf/common.conf"));
    EXPECT_TRUE(exists(temporary() + "/SW_UPDATE/package.zip"));
    // An update of the app cleans again.
    setAppVersion("3.2");
    // Drops the shared defaults again, so the comparison with 3.2 uses the 3.1 read from the file.
    NSUserDefaults::resetStandardUserDefaults();
    QXLocalDataCleaner::checkForLocalData();
    EXPECT_EQ(entries(documents()), std::vector<std::string>{});
    EXPECT_EQ(storedVersion(), "3.2");
}

TEST_F(LocalDataCleaner, RemovingTheContentsOfAMissingFolderDoesNothing) {
    QXLocalDataCleaner::removeContentsAtPath(tmp_.sub("missing"));
    // The trailing slash is a second spelling of the same missing folder. Neither call may create
    // it.
    QXLocalDataCleaner::removeContentsAtPath(tmp_.sub("missing/"));
    EXPECT_FALSE(exists(tmp_.sub("missing")));
    ASSERT_TRUE(zqe_test::WriteFile(tmp_.sub("plain"), "x"));
    // Only the contents of a folder are removed, so a plain file given as the path must survive.
    QXLocalDataCleaner::removeContentsAtPath(tmp_.sub("plain"));  // a file, not a folder
    EXPECT_TRUE(exists(tmp_.sub("plain")));
}

TEST(LocalNotifier, PresentsTheTextAtOnceWithTheGlassSound) {
    auto& app = UIApplication::sharedApplication();
    std::vector<UILocalNotification> shown;
    app.setLocalNotificationPresenter([&](const UILocalNotification& n) { shown.push_back(n); });
    // The application object is shared and its count may already be above 0, so the test compares
    // the difference and not the total.
    const size_t before = app.presentedLocalNotificationCount();
    QXLocalNotifier::presentLocalNotificationNow("Upload finished");
    // The presenter refers to the local list, so it has to be taken away before this test returns.
    app.setLocalNotificationPresenter(nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].alertBody, "Upload finished");
    EXPECT_EQ(shown[0].soundName, "Glass.aiff");
    EXPECT_EQ(app.presentedLocalNotificationCount(), before + 1);
}

// Keeps each tap as a pair of alert tag and button index, in order of arrival.
class TapLog : public QXAlertDelegate {
public:
    void alertView_clickedButtonAtIndex(QXAlert& alert, int index) override { taps.push_back({alert.tag(), index}); }
    std::vector<std::pair<int, int>> taps;
};

TEST(RecordingAlerts, RecordsShownAlertsAndAnswersEachOnce) {
    auto factory = QXRecordingAlertFactory::shared();
    // The recording factory is shared, so alerts recorded by an earlier test would spoil the
    // counts below.
    factory->reset();
    auto delegate = std::make_shared<TapLog>();
    QXAlertPtr alert = QXAlerts_Make("Title", "Message", delegate, "OK", {"More"});
    alert->setTag(77);
    QXAlertPtr hidden = QXAlerts_Make("Never shown", "", delegate, "OK");
    // The static cast is valid only while the recording factory makes the alerts; with another
    // factory installed it would be undefined.
    auto hiddenRecord = std::static_pointer_cast<QXRecordedAlert>(hidden);
    // A button cannot be pressed before the alert is shown, and no call reaches the delegate.
    EXPECT_FALSE(hiddenRecord->pressButton(0));
    alert->show();
    // The second show() must not add another record.
    alert->show();
    ASSERT_EQ(factory->shownAlerts().size(), 1u);
    auto shown = factory->shownAlertsWithTag(77);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->title, "Title");
    EXPECT_EQ(shown[0]->message, "Message");
    EXPECT_EQ(shown[0]->cancelButtonTitle, "OK");
    EXPECT_EQ(shown[0]->otherButtonTitles, std::vector<std::string>{"More"});
    // The cancel button has index 0 and the other titles follow, so "More" is 1 and 2 is already
    // out of range.
    EXPECT_FALSE(shown[0]->pressButton(2));  // no third button
    EXPECT_TRUE(shown[0]->pressButton(1));
    EXPECT_FALSE(shown[0]->pressButton(0));  // dismissed
    EXPECT_TRUE(shown[0]->isDismissed());
    // Four presses were tried on the two alerts, but only the valid one on the shown alert was
    // passed on.
    EXPECT_EQ(delegate->taps, (std::vector<std::pair<int, int>>{{77, 1}}));

    // The delegate is held weakly: an alert outliving it is answered without a call.
    QXAlertPtr orphan = QXAlerts_Make("Orphan", "", delegate, "OK");
    orphan->show();
    std::weak_ptr<TapLog> gone = delegate;
    delegate.reset();
    // Expiry after the last reset proves that neither alert owns the delegate.
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(std::static_pointer_cast<QXRecordedAlert>(orphan)->pressButton(0));
    factory->reset();
}

// The installed factory returns null on purpose: getting null from QXAlerts_Make shows that its
// result is handed on unchanged.
TEST(RecordingAlerts, AnInstalledFactoryMakesTheAlerts) {
    struct Factory : QXAlertFactory {
        QXAlertPtr initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            const std::string& title, const std::string&, std::weak_ptr<QXAlertDelegate>, const std::string&,
            const std::vector<std::string>&) override {
            titles.push_back(title);
            return nullptr;
        }
        std::vector<std::string> titles;
    };
    auto mine = std::make_shared<Factory>();
    QXAlerts_SetFactory(mine);
    EXPECT_EQ(QXAlerts_Make("Mine", "", {}, "OK"), nullptr);
    // Null brings back a factory that makes real objects. It also ends the use of the local one,
    // whose title list must then hold only "Mine".
    QXAlerts_SetFactory(nullptr);
    EXPECT_NE(QXAlerts_Make("Recording", "", {}, "OK"), nullptr);
    EXPECT_EQ(mine->titles, std::vector<std::string>{"Mine"});
}

}  // namespace
