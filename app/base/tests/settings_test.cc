// The preferences over the real user-defaults file of a temporary sandbox.
#include <gtest/gtest.h>

#include <cmath>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/QXPSettingViewController.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "foundation/NSUserDefaults.h"
#include "test_support.h"

namespace {

using S = QXPSettingViewController;

// Keeps each hook call as a short word in call order, so a test compares the whole sequence at
// once: an extra or swapped call fails as surely as a missing one.
class RecordingHooks : public QXPSettingHooks {
public:
    void startMonitoringSignificantLocationChanges() override { calls.push_back("start"); }
    void stopMonitoringSignificantLocationChanges() override { calls.push_back("stop"); }
    void recordPhotrailStartTime() override { calls.push_back("startTime"); }
    std::vector<std::string> calls;
};

// Gives each test its own home and temporary directories. SetUp resets the standard defaults after
// the new home is set, so the object the test then works with belongs to the sandbox and not to an
// earlier test.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
    }
    void TearDown() override {
        // Hooks are installed through a static call and so outlast the test that set them; without
        // this a later test would still report to an old recorder.
        S::setHooks(nullptr);
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    // The file as a restarted app reads it.
    static NSUserDefaults reread() { return NSUserDefaults(NSUserDefaults::standardUserDefaults().path()); }

    // As a member it is created before SetUp and destroyed after TearDown, so the directories
    // exist for as long as the defaults may use them.
    zqe_test::TempDir tmp_{"settings"};
};

TEST_F(SettingsTest, AFreshInstallationReadsTheAbsentValues) {
    struct Row {
        const char* name;
        bool (*get)();
        bool expected;
    };
    // Five of these settings read as true when nothing is stored, so a plain "absent means false"
    // read would break exactly those rows.
    const Row rows[] = {
        {"useMobileNetwork", S::getUseMobileNetworkValue, false},
        {"photrail", S::getPhotrailValue, false},
        {"backgroundUploading", S::getBackgroundUploadingValue, false},
        {"accessPhotoPermission", S::getAccessPhotoPermissionValue, false},
        {"hideOnlineContent", S::getHideOnlineContentValue, false},
        {"showHint", S::getShowHintValue, true},
        {"photrailShowHint", S::getPhotrailShowHintValue, true},
        {"photrailShowEnableFirst", S::getPhotrailShowEnableFirst, true},
        {"accessAssetsOnce", S::getAccessAssetsOnce, false},
        {"showMPOIndicatorMAV", S::getShowMPOIndicatorMAV, true},
        {"showMPOIndicatorGV", S::getShowMPOIndicatorGV, true},
    };
    for (const auto& r : rows) EXPECT_EQ(r.get(), r.expected) << r.name;
    EXPECT_EQ(S::getPhotrailRefreshTime(), 0.0);
    // Reading stored nothing.
    EXPECT_EQ(NSUserDefaults::standardUserDefaults().dictionaryRepresentation().count(), 0u);
}

// Values go straight into the defaults, past the setters, so the getters have to convert the text
// themselves: "1" to true, "12.5" to 12.5.
TEST_F(SettingsTest, StoredTextAndNumbersReadAlike) {
    auto& d = NSUserDefaults::standardUserDefaults();
    d.setObject_forKey("1", KeyPhotrail);
    d.setObject_forKey("12.5", KeyPhotrailRefreshTime);
    // This getter answers true when the key is absent, so the false expected below can only come
    // from the text having been understood.
    d.setObject_forKey("NO", keyShowCameraHint);
    d.setObject_forKey(NSArray{}, AccessAssetsOnce);  // neither number nor text: absent value
    EXPECT_TRUE(S::getPhotrailValue());
    EXPECT_EQ(S::getPhotrailRefreshTime(), 12.5);
    EXPECT_FALSE(S::getShowHintValue());
    EXPECT_FALSE(S::getAccessAssetsOnce());
}

TEST_F(SettingsTest, ShowEnableFirstIsStoredAsNoOnlyWhilePhotrailIsOn) {
    EXPECT_TRUE(S::getPhotrailShowEnableFirst());
    // With Photrail off, the read above must leave no entry behind, in contrast to the stored NO
    // expected further down.
    EXPECT_TRUE(reread().objectForKey(keyPhotrailShowEnableFirst).isNil());

    S::setPhotrailValue(true);
    EXPECT_FALSE(S::getPhotrailShowEnableFirst());
    const NSValueBox stored = reread().objectForKey(keyPhotrailShowEnableFirst);
    // A nil entry must be ruled out first, so that the false below means a stored NO and not a
    // missing key.
    ASSERT_FALSE(stored.isNil());
    EXPECT_FALSE(stored.boolValue());
}

TEST_F(SettingsTest, PhotrailOffStillRecordsAStartTime) {
    // The start time is the instant (the uploader compares it with the photos' dates),
    // not the local clock's reading: in a zone an hour off GMT the two differ.
    NSTimeZone_SetSystemTimeZoneName("Europe/Berlin");
    S::setPhotrailValue(false);
    // The zone is put back before the first assertion, so a fatal failure cannot leave it to later
    // tests. Berlin is at least 3600 s ahead of GMT, far outside the 60 s allowed below, so a
    // local-clock reading would be caught.
    NSTimeZone_SetSystemTimeZoneName("");
    const NSValueBox start = reread().objectForKey(QXPPhotrailCreateTimeKey);
    ASSERT_TRUE(start.date() != nullptr);
    // The interval of a past date is negative, hence the absolute value.
    EXPECT_LT(std::abs(start.date()->timeIntervalSinceNow()), 60.0);

    auto hooks = std::make_shared<RecordingHooks>();
    // The part above ran without hooks and still found a date in the file; with hooks installed,
    // the same call must report the start time and nothing else, even though the value is false.
    S::setHooks(hooks);
    S::setPhotrailValue(false);
    EXPECT_EQ(hooks->calls, std::vector<std::string>{"startTime"});
}

TEST_F(SettingsTest, BackgroundUploadingStartsAndStopsLocationMonitoring) {
    auto hooks = std::make_shared<RecordingHooks>();
    S::setHooks(hooks);
    S::handleBackgroundUploadingValueChange(true);
    // Checked between the two calls and on a reread, so each value is known to have reached the
    // file before the next replaces it.
    EXPECT_TRUE(reread().boolForKey(KeyBackgroundUploading));
    S::handleBackgroundUploadingValueChange(false);
    EXPECT_FALSE(reread().boolForKey(KeyBackgroundUploading));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments;
    // the one-element list in the test above needs none.
    EXPECT_EQ(hooks->calls, (std::vector<std::string>{"start", "stop"}));
}

// Each value here is the opposite of, or differs from, what the getter answers for an absent key
// (the hints are set to false because absent reads true), so a key that was wiped can be told from
// one left behind.
void setEverything() {
    S::setMobileNetworkDownloadingValuee(true);
    S::setPhotrailValue(true);
    S::setBackgroundUploadingValue(true);
    S::setPhotrailRefreshTime(1234.5);
    S::setAccessPhotoPermissionValue(true);
    S::setHideOnlineContentValue(true);
    S::setShowHintValue(false);
    S::setPhotrailShowHintValue(false);
    S::setPhotrailShowEnableFirst(false);
    S::setAccessAssetsOnceValue(true);
    S::setShowMPOIndicatorMAV(false);
    S::setShowMPOIndicatorGV(false);
    NSUserDefaults::standardUserDefaults().setObject_forKey("1.2", "QXSUM_SKIPPED_VERSION");
}

const char* const kRemovedKeys[] = {keyUseMobileNetwork, KeyPhotrail, KeyBackgroundUploading, AccessPhotoPermission,
                                    keyHideOnlineContent, KeyPhotrailRefreshTime, keyShowCameraHint,
                                    keyPhotrailShowCameraHint, keyPhotrailShowEnableFirst, AccessAssetsOnce};

// Callers pass a reread object, so the checks are on the file and not on what the running process
// remembers.
void expectWiped(const NSUserDefaults& d) {
    for (const char* key : kRemovedKeys) EXPECT_TRUE(d.objectForKey(key).isNil()) << key;
    // An absent key may read as false too; the nil check on the next line is what shows that the
    // entry was kept.
    EXPECT_FALSE(d.boolForKey(ShowMPOIndicatorOnceMAV));
    EXPECT_FALSE(d.objectForKey(ShowMPOIndicatorOnceMAV).isNil());
    EXPECT_FALSE(d.objectForKey(ShowMPOIndicatorOnceGV).isNil());
    // setEverything never names this key; the entry comes from setting Photrail, which records a
    // start time.
    EXPECT_FALSE(d.objectForKey(QXPPhotrailCreateTimeKey).isNil());
    EXPECT_EQ(d.stringForKey("QXSUM_SKIPPED_VERSION").value_or(""), "1.2");
}

TEST_F(SettingsTest, RemoveUserDefaultWipesTheUsersKeysAndKeepsTheOthers) {
    setEverything();
    std::vector<std::string> seen;
    auto& d = NSUserDefaults::standardUserDefaults();
    // Added after setEverything, so the YES stored there is not among the values seen. Nil is
    // tested before the boolean to tell a removal from a NO.
    d.addObserver_forKeyPath(this, keyUseMobileNetwork, [&](const std::string&, const NSValueBox& v) {
        seen.push_back(v.isNil() ? "nil" : (v.boolValue() ? "YES" : "NO"));
    });
    S::removeUserDefault();
    // The callback holds a reference to the local vector, so it must be gone before the test
    // returns.
    d.removeObserver_forKeyPath(this, keyUseMobileNetwork);
    // NO first, then gone.
    EXPECT_EQ(seen, (std::vector<std::string>{"NO", "nil"}));
    expectWiped(reread());
    EXPECT_TRUE(S::getShowHintValue());
    EXPECT_FALSE(S::getShowMPOIndicatorGV());
}

TEST_F(SettingsTest, TheWipeSurvivesASigkillRightAfterIt) {
    for (int round = 0; round < 5; ++round) {
        // The child inherits a copy of the parent's memory; the reset keeps a defaults object from
        // the previous round out of it.
        NSUserDefaults::resetStandardUserDefaults();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setEverything();
            S::removeUserDefault();
            // SIGKILL cannot be caught, so no destructor, exit handler or delayed write runs: only
            // what removeUserDefault had already handed over can be in the file.
            raise(SIGKILL);
            // Keeps the child from ever returning into the test runner, where it would go on as a
            // second copy of it.
            for (;;) pause();
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must have died of the signal itself; an earlier crash or a normal exit would
        // prove nothing about the wipe.
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(WTERMSIG(status), SIGKILL);
        expectWiped(reread());
    }
}

// A full disk: a setting changed then reads as changed while the app runs, but the
// user-defaults file keeps its last whole contents (a restarted app reads every earlier
// setting, nothing is set aside as unreadable); once there is room the change is written.
TEST(SettingsOnAFullDisk, TheFileKeepsItsLastWholeContentsAndTakesTheChangeOnceThereIsRoom) {
    std::string why;
    auto disk = zqe_test::SmallDisk::Mount(1u << 20, &why);
    if (!disk) GTEST_SKIP() << why;
    NSSandbox_SetHomeDirectory(disk->root() + "/home");
    NSUserDefaults::resetStandardUserDefaults();
    S::setMobileNetworkDownloadingValuee(true);
    S::setPhotrailValue(true);
    NSUserDefaults::standardUserDefaults().setObject_forKey(std::string(4096, 'k'), "AccountName");
    const std::string path = NSUserDefaults::standardUserDefaults().path();
    const std::string before = zqe_test::ReadFile(path);
    // Two empty texts would compare equal below and hide a file that was never written.
    ASSERT_FALSE(before.empty());

    ASSERT_TRUE(disk->Fill(0));
    S::setMobileNetworkDownloadingValuee(false);
    // Twice the length of the stored name, so the new contents need more room than the old.
    NSUserDefaults::standardUserDefaults().setObject_forKey(std::string(8192, 'n'), "AccountName");
    EXPECT_FALSE(S::getUseMobileNetworkValue()) << "the running app reads the change";
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults().synchronize());
    // Compared with == inside EXPECT_TRUE so that a failure does not print kilobytes of file
    // contents.
    EXPECT_TRUE(zqe_test::ReadFile(path) == before) << "the file changed on a full disk";
    {
        // A second object on the same path plays the restarted app while the disk is still full,
        // so it must find the old values: true and the 4096-character name.
        NSUserDefaults restarted(path);
        EXPECT_TRUE(restarted.boolForKey(keyUseMobileNetwork));
        EXPECT_EQ(restarted.objectForKey("AccountName").stringValue(), std::string(4096, 'k'));
        EXPECT_TRUE(restarted.boolForKey(KeyPhotrail));
    }
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(path + ".corrupt"));

    disk->Free();
    // No setting is touched after the space is freed, so this call has to write the changes that
    // were left pending.
    EXPECT_TRUE(NSUserDefaults::standardUserDefaults().synchronize());
    NSUserDefaults restarted(path);
    EXPECT_EQ(restarted.objectForKey("AccountName").stringValue(), std::string(8192, 'n'));
    EXPECT_FALSE(restarted.boolForKey(keyUseMobileNetwork));
    EXPECT_TRUE(restarted.boolForKey(KeyPhotrail));
    // This test has no fixture, so it does the clean-up itself, dropping the defaults before the
    // disk goes out of scope.
    NSUserDefaults::resetStandardUserDefaults();
    NSSandbox_SetHomeDirectory("");
}

}  // namespace
