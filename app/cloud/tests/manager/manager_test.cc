// The cloud manager core over a scripted port, for the answers the real daemon cannot be
// made to give: device lists of several cloud PCs and versions, failing listings, the
// records' keyed archives and the user defaults they live in, the refresh times, and the
// refreshes running on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/clock.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"
#include "scripted_port.h"
#include "test_support.h"

namespace {

// One device of a scripted listing, and whether the user's storage list marks it as a
// media server or with remote-file access.
struct Listed {
    // The same id goes out as device_id in the linked-device listing and as storageclusterid in
    // the user-storage listing, which is what lets the flags of one be matched to the device of
    // the other.
    uint64_t id;
    // Kept as text because the port's field is text: the tables below also feed "", "v2" and
    // "2.5".
    std::string version;
    bool storageNode;
    // This flag and the next travel only in the user-storage answer. With both left at false, {1,
    // "1", true} is a plain version-1 storage node.
    bool mediaServer = false;
    bool remoteFiles = false;
};

// Scripts both listings from one vector, so they cannot disagree about which devices exist. Each
// handler holds its own copy and only reads it, so it outlives the caller's temporary and can
// answer several threads at once. A second call replaces both handlers.
void scriptDevices(ScriptedPort& port, std::vector<Listed> devices) {
    port.onListLinkedDevices = [devices](const ccd::ListLinkedDevicesInput&, ccd::ListLinkedDevicesOutput& out) {
        for (const auto& d : devices) {
            auto* r = out.add_devices();
            r->set_device_id(d.id);
            r->set_device_name("device " + std::to_string(d.id));
            r->set_is_storage_node(d.storageNode);
            r->set_protocol_version(d.version);
        }
        return 0;
    };
    port.onListUserStorage = [devices](const ccd::ListUserStorageInput&, ccd::ListUserStorageOutput& out) {
        for (const auto& d : devices) {
            auto* s = out.add_user_storage();
            s->set_storageclusterid(d.id);
            s->set_featuremediaserverenabled(d.mediaServer);
            s->set_featureremotefileaccessenabled(d.remoteFiles);
        }
        return 0;
    };
}

// One dataset of a scripted listing. Only the id, the name and the hosting device vary between
// tests; scriptDatasets gives every entry the same content type and update time.
struct OwnedDataset {
    uint64_t id;
    std::string name;
    // Id of the device that hosts the dataset. With 0 the answer leaves the cluster id unset
    // instead of sending a zero.
    uint64_t cluster = 0;
};

// Replaces the owned-dataset handler with one that owns a copy of the list, in the order given.
// That order matters where two datasets name the same host, because the later one then decides.
void scriptDatasets(ScriptedPort& port, std::vector<OwnedDataset> datasets) {
    port.onListOwnedDatasets = [datasets](const ccd::ListOwnedDatasetsInput&, ccd::ListOwnedDatasetsOutput& out) {
        for (const auto& d : datasets) {
            auto* r = out.add_dataset_details();
            r->set_datasetid(d.id);
            r->set_datasetname(d.name);
            r->set_contenttype("USER");
            r->set_lastupdated(1);
            if (d.cluster != 0) r->set_clusterid(d.cluster);
        }
        return 0;
    };
}

// A record with just an id and a name set, as needed for building stored archives without a
// listing.
std::shared_ptr<QXDataset> dataset(uint64_t id, const std::string& name) {
    auto d = std::make_shared<QXDataset>();
    d->datasetId = id;
    d->datasetName = name;
    return d;
}

// Asks for the standard defaults at each use, so a test that resets them halfway does not go on
// with a reference taken earlier.
NSUserDefaults& defaults() { return NSUserDefaults::standardUserDefaults(); }

// Run in a child process, which ends by abort only when both first calls got the one
// manager (a child that returns fails the death test).
void madeOnce() {
    // The port is set before either thread starts, so whichever first call wins finds it in place.
    QXCCDManager::setSharedPort(std::make_shared<ScriptedPort>());
    // Each pointer is written by one thread and read only after both joins, so neither needs a
    // lock.
    std::shared_ptr<QXCCDManager> a, b;
    std::thread ta([&] { a = QXCCDManager::sharedCCDManager(); });
    std::thread tb([&] { b = QXCCDManager::sharedCCDManager(); });
    ta.join();
    tb.join();
    // The test of a comes first because two null pointers would also compare equal. The third call
    // checks that a later caller gets the same manager as the two racing ones.
    if (a && a == b && QXCCDManager::sharedCCDManager() == a) {
        // The death test matches this text on stderr, so the wording here and in EXPECT_DEATH must
        // change together.
        std::fprintf(stderr, "one shared manager\n");
        std::abort();
    }
}

// Gives each test its own home, bundle, defaults and network state, and stops whatever it started.
// These settings are process-wide, so what SetUp changes TearDown has to put back, or the next
// test would begin with it.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, yet TearDown still runs, so the clean-up
        // there must cope with an empty managers_.
        ASSERT_TRUE(zqe_test::WriteFile(tmp_.sub("Info.json"), R"({"CFBundleShortVersionString": "2.0"})"));
        NSBundle_SetMainBundlePath(tmp_.path());
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        // Comes after the sandbox paths are set, so the defaults start over under this test's own
        // home directory and not under an earlier one.
        NSUserDefaults::resetStandardUserDefaults();
        Reachability_UseScriptedFeed(true);
        Reachability_FeedSnapshot({std::string("wlan0"), true, "wlan"});
        // Creating a manager restores records from the defaults, so the record classes have to be
        // registered before any test makes one.
        QXRegisterRecordClasses();
    }
    // The order matters: managers are stopped and their pumps waited for while they still exist,
    // then released, then the clock is settled, and only then do the process-wide paths and feeds
    // change under any work that was left.
    void TearDown() override {
        for (auto& m : managers_) {
            // Many tests never call startCCD, and for those there is nothing to stop or wait for.
            if (m->isCCDStarted()) {
                m->stopCCD();
                // An EXPECT and not an ASSERT, so that one slow pump does not skip the rest of the
                // clean-up and spoil the following tests.
                EXPECT_TRUE(m->ccdiCommander()->waitForNoPump(30000));
            }
        }
        // The test body's own pointers are gone by now, so this lets go of the last references
        // held by the fixture and the test.
        managers_.clear();
        EXPECT_TRUE(Clock::settle());
        Reachability_UseScriptedFeed(false);
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath("");
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // A manager over the defaults of the moment, signed in as user 18.
    std::shared_ptr<QXCCDManager> manager(int serviceType) {
        auto m = QXCCDManager::create(port_);
        m->setServiceType(serviceType);
        // Writing the id directly signs the user in without a Login call, so tests that look for a
        // recorded Login see only one made by their own sign-in.
        m->userAccount()->userId = 18;
        // Without this entry TearDown would not stop a manager that the test has started.
        managers_.push_back(m);
        return m;
    }

    // Declared first and therefore destroyed last, after the managers and the port that may still
    // use files below it.
    zqe_test::TempDir tmp_{"manager_core"};
    // All managers made by manager() share this port, so scripting it again also changes the
    // answers for those made earlier in the test.
    std::shared_ptr<ScriptedPort> port_ = std::make_shared<ScriptedPort>();
    std::vector<std::shared_ptr<QXCCDManager>> managers_;
};

// ---------------------------------------------------------------------------------------
// The media-server choice

TEST_F(ManagerTest, DeviceRefreshPicksTheMediaServerByVersionAndFlags) {
    // In the first row device 3 is the last version-1 storage node and would win by the fallback
    // rule, yet device 2 is chosen: a media server of version 2 or later goes first wherever it
    // stands in the list. The fallback applies only when there is none.
    struct Row {
        const char* what;
        std::vector<Listed> devices;
        uint64_t chosen;  // 0: none
    };
    const Row rows[] = {
        {"a version-2 media server wins over version-1 nodes around it",
         {{1, "1", true}, {2, "2", true, true}, {3, "1", true}}, 2},
        {"without one, the last version-1 storage node", {{1, "1", true}, {3, "1", true}}, 3},
        {"a media server that is no storage node", {{2, "2", false, true}}, 0},
        {"version 2 needs the media-server flag", {{2, "2", true, false}}, 0},
        {"\"2.5\" counts as 2", {{4, "2.5", true, true}}, 4},
        {"a later version wins too", {{1, "1", true}, {5, "3", true, true}}, 5},
        {"an empty version is never chosen", {{6, "", true, true}}, 0},
        {"nor one that is no number", {{7, "v2", true, true}}, 0},
        {"no devices", {}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The three services that choose a media server must agree on every row. Each gets a new
        // manager, so a choice from the previous row cannot linger.
        for (int type : {QXServiceTypePhoto, QXServiceTypeMusic, QXServiceTypeVideo}) {
            scriptDevices(*port_, row.devices);
            auto m = manager(type);
            ASSERT_EQ(m->updateDevicesWithCache(false), 0);
            EXPECT_EQ(m->mediaServerDeviceId(), row.chosen) << "service " << type;
            if (row.chosen != 0) {
                // The media server is the listed record itself.
                bool same = false;
                // Compares pointers, not ids, so a copy of the record with the right id would
                // still leave same false.
                for (const auto& d : m->devices()) same = same || d == m->mediaServer();
                EXPECT_TRUE(same);
            } else {
                // After a refresh "none" is a null pointer, whereas a manager just restored from
                // empty defaults holds a record with id 0. Code that asks whether there is a
                // server has to expect both forms; mediaServerDeviceId() gives 0 for either.
                EXPECT_FALSE(m->mediaServer());
            }
        }
    }
}

// The listed device would qualify as media server under the photo service, so an unchanged record
// with id 0 shows that the service type, and not the list, stopped the choice.
TEST_F(ManagerTest, OtherServicesStoreTheDevicesWithoutChoosingAMediaServer) {
    for (int type : {QXServiceTypeDocs, QXServiceTypeAll}) {
        scriptDevices(*port_, {{2, "2", true, true}});
        NSUserDefaults::resetStandardUserDefaults();
        // Removes what the previous pass stored, so data found under the key afterwards was
        // written by this pass's refresh.
        defaults().removeObjectForKey(QXUserDefaultKeyDevices);
        auto m = manager(type);
        ASSERT_EQ(m->updateDevicesWithCache(true), 0);
        // The restored "none": a record with id 0, left as it was.
        ASSERT_TRUE(m->mediaServer());
        EXPECT_EQ(m->mediaServer()->deviceId, 0u);
        EXPECT_TRUE(defaults().dataForKey(QXUserDefaultKeyDevices)) << type;
        EXPECT_TRUE(port_->last<ccd::ListLinkedDevicesInput>("ListLinkedDevices")->only_use_cache());
    }
}

// One good refresh sets up a known state, then the same manager meets a failure. The error code
// must come through unchanged, and the list, the chosen server and the stored bytes must all stay
// as the first refresh left them.
TEST_F(ManagerTest, AFailedDeviceListingChangesAndStoresNothing) {
    scriptDevices(*port_, {{2, "2", true, true}});
    auto m = manager(QXServiceTypePhoto);
    ASSERT_EQ(m->updateDevicesWithCache(false), 0);
    const std::optional<std::string> stored = defaults().dataForKey(QXUserDefaultKeyDevices);
    // Only the linked-device listing is replaced. The user-storage listing goes on answering 0, so
    // the failure has a single source.
    port_->onListLinkedDevices = [](const ccd::ListLinkedDevicesInput&, ccd::ListLinkedDevicesOutput&) {
        return -14118;
    };
    EXPECT_EQ(m->updateDevicesWithCache(false), -14118);
    EXPECT_EQ(m->mediaServerDeviceId(), 2u);
    ASSERT_EQ(m->devices().size(), 1u);
    EXPECT_EQ(defaults().dataForKey(QXUserDefaultKeyDevices), stored);
}

// ---------------------------------------------------------------------------------------
// The cloud set-up's result

TEST_F(ManagerTest, SetupResultUnderThePhotoServiceByMediaServerAndVersion) {
    // The last rows fix the order of the checks: a missing media server is reported before an old
    // version, and that before a failed sync-state read. Completion follows its own rule, since
    // all three rows whose sync-state read fails end incomplete, whichever code is returned. With
    // device {9, "2", false} and -14118 the result is QX_ERROR_NO_MEDIA_SERVER, but complete is
    // false.
    struct Row {
        const char* what;
        std::vector<Listed> devices;
        int syncStateRc;
        int result;
        bool complete;
    };
    const Row rows[] = {
        {"a current cloud PC", {{2, "2", true, true}}, 0, 0, true},
        {"a newer one", {{2, "3", true, true}}, 0, 0, true},
        {"a version-1 cloud PC is too old", {{2, "1", true}}, 0, QX_ERROR_CLOUD_PC_TOO_OLD, true},
        {"no media server", {{9, "2", false}}, 0, QX_ERROR_NO_MEDIA_SERVER, true},
        {"the sync-state read failing", {{2, "2", true, true}}, -14118, -14118, false},
        {"no media server comes first", {{9, "2", false}}, -14118, QX_ERROR_NO_MEDIA_SERVER, false},
        {"then the version", {{2, "1", true}}, -14118, QX_ERROR_CLOUD_PC_TOO_OLD, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        scriptDevices(*port_, row.devices);
        const int rc = row.syncStateRc;
        port_->onGetSyncState = [rc](const ccd::GetSyncStateInput&, ccd::GetSyncStateOutput&) { return rc; };
        auto m = manager(QXServiceTypePhoto);
        // Drops the calls recorded so far and keeps the scripted handlers, so the requests
        // examined below come from the set-up itself.
        port_->clear();
        EXPECT_EQ(m->setupConfigWithCache(true), row.result);
        EXPECT_EQ(m->isCCDSetupComplete(), row.complete);
        // The device list is always read afresh, the datasets from the cache as asked.
        EXPECT_FALSE(port_->last<ccd::ListLinkedDevicesInput>("ListLinkedDevices")->only_use_cache());
        EXPECT_TRUE(port_->last<ccd::ListOwnedDatasetsInput>("ListOwnedDatasets")->only_use_cache());
    }
}

// A failed device listing is treated differently from a failed sync-state read: the set-up stops
// at once but counts as complete, while the later failure leaves it incomplete.
TEST_F(ManagerTest, AFailedDeviceRefreshEndsTheSetupAsCompleteWithItsCode) {
    port_->onListLinkedDevices = [](const ccd::ListLinkedDevicesInput&, ccd::ListLinkedDevicesOutput&) {
        return -14118;
    };
    auto m = manager(QXServiceTypePhoto);
    port_->clear();
    EXPECT_EQ(m->setupConfigWithCache(false), -14118);
    EXPECT_TRUE(m->isCCDSetupComplete());
    // A null here means no such request was recorded, so the set-up returned before reaching the
    // sync-state step.
    EXPECT_EQ(port_->last<ccd::GetSyncStateInput>("GetSyncState"), nullptr);
}

// The documents service chooses no media server on refresh, so the version check has to find the
// cloud PC in the device list itself. In the third row device 4 lacks the media-server flag and
// device 5 is no storage node, so nothing is found, and having no cloud PC counts as valid, not as
// too old.
TEST_F(ManagerTest, DocumentsServiceFindsTheCloudPcByTheTwoRules) {
    struct Row {
        const char* what;
        std::vector<Listed> devices;
        bool valid;
    };
    const Row rows[] = {
        {"two version-1 storage nodes: the last one, too old", {{1, "1", true}, {3, "1", true}}, false},
        {"a version-2 media server after a version-1 node", {{1, "1", true}, {2, "2", true, true}}, true},
        {"no device matches either rule", {{4, "2", true}, {5, "1", false}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        scriptDevices(*port_, row.devices);
        auto m = manager(QXServiceTypeDocs);
        // The version check works on the stored devices, so they have to be refreshed first.
        ASSERT_EQ(m->updateDevicesWithCache(false), 0);
        EXPECT_EQ(m->isCloudPCVersionValidWithCache(true), row.valid);
        EXPECT_TRUE(port_->last<ccd::ListUserStorageInput>("ListUserStorage")->only_use_cache());
    }
}

// The same device list makes the photo service's set-up return QX_ERROR_NO_MEDIA_SERVER; here the
// result must be 0.
TEST_F(ManagerTest, RemoteFilesServiceNeverNeedsAMediaServer) {
    scriptDevices(*port_, {{9, "2", false}});
    auto m = manager(QXServiceTypeRemoteFiles);
    EXPECT_EQ(m->setupConfigWithCache(true), 0);
}

// ---------------------------------------------------------------------------------------
// Sign-in and sign-out

TEST_F(ManagerTest, SignInRefusesBeforeAskingTheDaemon) {
    auto m = manager(QXServiceTypePhoto);
    // Both fields are empty as well, yet the answer is the not-started code, so that check comes
    // before the one for missing fields.
    EXPECT_EQ(m->signinWithName_andPassword_withAgreement("", "", true), QX_ERROR_CCD_NOT_STARTED);
    ASSERT_EQ(m->startCCD(), 0);
    struct Row {
        const char* name;
        const char* password;
    };
    for (const Row& row : {Row{"", "pw"}, Row{"kim", ""}, Row{"", ""}}) {
        EXPECT_EQ(m->signinWithName_andPassword_withAgreement(row.name, row.password, true),
                  QX_ERROR_REQUIRED_MISSING);
    }
    // No Login was recorded, so the refusals were decided locally, before any request to the port.
    EXPECT_EQ(port_->last<ccd::LoginInput>("Login"), nullptr);
}

// A refusal wipes the password but keeps the user name. The sign-in also stops there: no
// LinkDevice request may follow a login that failed.
TEST_F(ManagerTest, ARefusedLoginClearsThePasswordAndTheLoginMark) {
    port_->onLogin = [](const ccd::LoginInput&, ccd::LoginOutput&) { return -14301; };
    auto m = manager(QXServiceTypePhoto);
    ASSERT_EQ(m->startCCD(), 0);
    EXPECT_EQ(m->signinWithName_andPassword_withAgreement("kim", "pw", true), -14301);
    EXPECT_FALSE(m->isManualLogin());
    EXPECT_EQ(m->userAccount()->password.get(), "");
    EXPECT_EQ(m->userAccount()->userName.get(), "kim");
    EXPECT_EQ(port_->last<ccd::LinkDeviceInput>("LinkDevice"), nullptr);
}

// The login itself succeeds in every row, so the outcome depends on the link step alone. Two codes
// undo the login with a logout; the others return their error and leave user 700 signed in.
TEST_F(ManagerTest, TheFirstLinkRefusalSignsOutTooAndEveryOtherLeavesTheUserIn) {
    struct Row {
        int link;
        bool signedOut;
    };
    for (const Row& row : {Row{QX_ERROR_LINK_NO_MAKER_DEVICE, true}, Row{QX_ERROR_LINK_DEVICE_LIMIT, true},
                           Row{-32240, false}, Row{-14118, false}}) {
        SCOPED_TRACE(row.link);
        port_->onLogin = [](const ccd::LoginInput&, ccd::LoginOutput& out) {
            out.set_user_id(700);
            return 0;
        };
        port_->linkResult = row.link;
        NSUserDefaults::resetStandardUserDefaults();
        auto m = manager(QXServiceTypePhoto);
        // Takes back the id 18 that manager() sets, so a 700 seen later can only have come from
        // the login.
        m->userAccount()->userId = 0;
        ASSERT_EQ(m->startCCD(), 0);
        port_->clear();
        EXPECT_EQ(m->signinWithName_andPassword_withAgreement("kim", "pw", true), row.link);
        EXPECT_EQ(m->userAccount()->userId.load(), row.signedOut ? 0u : 700u);
        const auto logout = port_->last<ccd::LogoutInput>("Logout");
        ASSERT_EQ(logout != nullptr, row.signedOut);
        if (logout) {
            // The logout must carry the id this login handed out, so it has to be sent before the
            // account's id is set to 0.
            EXPECT_EQ(logout->local_user_id(), 700u);
        }
        // Even where the user stays signed in, a failed link stores neither the account info nor
        // the launch mark. Both are written only for a sign-in that returns 0.
        EXPECT_FALSE(defaults().dictionaryForKey(QXUserDefaultKeyAccountInfo));
        EXPECT_FALSE(defaults().boolForKey(QXUserDefaultKeyAppWasLaunched));
    }
}

// The shell clears the user's data on the event pump's thread when the daemon reports a
// sign-out, while the user may already be signing in again on the sign-in screen's queue.
// A clean-up that comes while that sign-in runs must not leave it half wiped: the new
// sign-in, once it answers 0, keeps its account, its record and its stored account info.
TEST_F(ManagerTest, ASignOutsCleanUpDuringASignInLeavesTheNewSignInWhole) {
    // Guards the two flags below, through which the login handler, the test's thread and the pump
    // thread agree on who goes next.
    std::mutex mutex;
    std::condition_variable changed;
    bool inLogin = false, cleared = false;
    // Holds the sign-in open in the middle of its login. First it reports that it got there, then
    // it gives the clean-up time to run, and only then does it answer with user 700.
    port_->onLogin = [&](const ccd::LoginInput&, ccd::LoginOutput& out) {
        std::unique_lock<std::mutex> lock(mutex);
        inLogin = true;
        changed.notify_all();
        // The clean-up runs now unless it waits for this sign-in to end.
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return cleared; });
        out.set_user_id(700);
        return 0;
    };
    auto m = manager(QXServiceTypePhoto);
    m->userAccount()->userId = 0;
    ASSERT_EQ(m->startCCD(), 0);
    std::atomic<int> rc{-1};
    std::thread in([&] { rc = m->signinWithName_andPassword_withAgreement("kim", "pw", true); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The clean-up may start only once the login is under way; started earlier, it would run
        // before the sign-in and the overlap would go untested.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inLogin; }));
    }
    // Starts with the value that fails the check below, so only a false really returned by the
    // clean-up passes.
    std::atomic<bool> clearedTheSignIn{true};
    std::thread pump([&] {
        // Called without the mutex. Were it held here, a clean-up that waits for the sign-in would
        // block the login handler from waking up, and neither would finish.
        clearedTheSignIn = m->clearUserDataAfterLogout();
        std::lock_guard<std::mutex> lock(mutex);
        cleared = true;
        changed.notify_all();
    });
    in.join();
    pump.join();
    ASSERT_EQ(rc.load(), 0);
    EXPECT_FALSE(clearedTheSignIn.load()) << "the clean-up says it cleared a sign-in it spared";
    EXPECT_TRUE(m->isAccountExists());
    EXPECT_EQ(m->userAccount()->userId.load(), 700u);
    EXPECT_EQ(m->userAccount()->userName.get(), "kim");
    const auto stored = defaults().dictionaryForKey(QXUserDefaultKeyAccountInfo);
    ASSERT_TRUE(stored) << "the new sign-in's account info was wiped";
    // Reads the stored dictionary as well as the live record, because a clean-up could spare one
    // and wipe the other, and the loss would show only at the next launch.
    EXPECT_EQ(stored->objectForKey("userName").stringValue(), "kim");
    EXPECT_EQ(stored->objectForKey("userId").unsignedLongLongValue(), 700u);
    EXPECT_TRUE(defaults().boolForKey(QXUserDefaultKeyAppWasLaunched));

    // With no sign-in after it, the clean-up clears as ever.
    EXPECT_TRUE(m->clearUserDataAfterLogout());
    EXPECT_FALSE(m->isAccountExists());
    EXPECT_FALSE(defaults().dictionaryForKey(QXUserDefaultKeyAccountInfo));
}

TEST_F(ManagerTest, SignOutClearsTheStateEvenWhenTheDaemonFails) {
    // A port that answers neither the unlink nor the logout.
    auto m = QXCCDManager::create(std::make_shared<CCDIPort>());
    // This manager has a port of its own and was not made by manager(), so it has to be added by
    // hand for TearDown to see it.
    managers_.push_back(m);
    m->setServiceType(QXServiceTypeMusic);
    m->userAccount()->userId = 18;
    auto server = std::make_shared<QXDevice>();
    server->deviceId = 2;
    m->setDevices({server});
    m->setMediaServer(server);
    m->setIsPhotrailEnabled(true);
    m->setIsCCDSetupComplete(true);
    // Asked for before the sign-out, so the check at the end looks at the folder the file was
    // written to, whatever path the manager gives afterwards.
    const std::string down = m->ccdiCommander()->getPhotrailDownloadPath();
    ASSERT_TRUE(zqe_test::WriteFile(down + "/IMG_0001.JPG", "jpeg"));

    // The daemon's failure is still returned to the caller; it just must not stop the local
    // clearing that the following lines check.
    EXPECT_EQ(m->signOut(), CCDIPort::kNotScripted);
    EXPECT_EQ(m->userAccount()->userId.load(), 0u);
    EXPECT_FALSE(m->mediaServer());
    EXPECT_EQ(m->mediaServerDeviceId(), 0u);
    EXPECT_TRUE(m->devices().empty());
    EXPECT_FALSE(m->isCCDSetupComplete());
    // A reset device record has power mode 1 while a new one has 0, so this value shows that the
    // record went through reset.
    EXPECT_EQ(m->localDevice()->powerMode, 1);
    EXPECT_FALSE(NSFileManager::defaultManager().fileExistsAtPath(down));
    // The Photrail switch belongs to the photo service alone.
    EXPECT_TRUE(m->isPhotrailEnabled());
}

TEST_F(ManagerTest, ClearingTheDefaultsRemovesTheFourteenKeysAndNothingElse) {
    const char* const keys[] = {
        QXUserDefaultKeyAccountInfo,     QXUserDefaultKeyDatasets,          QXUserDefaultKeyDevices,
        QXUserDefaultKeyLocalDevice,     QXUserDefaultKeyMediaServer,       QXUserDefaultKeyRemoteDevices,
        QXUserDefaultKeyDocsUpdatedTime, QXUserDefaultKeyVistelUpdatedTime, QXUserDefaultKeyPhotrailUpdatedTime,
        QXUserDefaultKeyMusicPlaylist,   QXUserDefaultKeyAppWasLaunched,    keyUseMobileNetwork,
        QXUserDefaultKeyUsePassCode,     QXUserDefaultKeyPassCode,
    };
    // Made before the keys are filled, so its restore never sees the placeholder strings.
    auto m = manager(QXServiceTypePhoto);
    // One plain string serves for every key, whatever type it normally holds, since the removal
    // goes by key and not by content.
    for (const char* key : keys) defaults().setObject_forKey("x", key);
    // This key starts like most of those in the table, so it would vanish if the removal went by
    // prefix and not by the exact list.
    defaults().setObject_forKey("kept", "QXUserDefaultKeyDocsDirectoryVersion");
    m->clearUserDefaults();
    for (const char* key : keys) EXPECT_TRUE(defaults().objectForKey(key).isNil()) << key;
    EXPECT_EQ(defaults().stringForKey("QXUserDefaultKeyDocsDirectoryVersion"), "kept");
}

// ---------------------------------------------------------------------------------------
// Refresh times

TEST_F(ManagerTest, RefreshTimesKeepTheirFullPrecisionAcrossALaunch) {
    // Near 1.7e9 a 32-bit float steps by 128 seconds; the stored time must keep the
    // fraction.
    const double time = 1765432109.625;
    {
        auto m = manager(QXServiceTypePhoto);
        m->setDataUpdatedTime_forDatasetType(time, QXDatasetTypePhotrail);
        m->setDataUpdatedTime_forDatasetType(100.0, QXDatasetTypeVistel);
        m->setDataUpdatedTime_forDatasetType(5.0, QXDatasetTypeRF);  // keeps no time
    }
    // Stands in for a new launch: the second manager shares nothing with the first but the port
    // and the stored defaults, so the times it reports must have been saved there.
    NSUserDefaults::resetStandardUserDefaults();
    auto m = manager(QXServiceTypePhoto);
    EXPECT_EQ(m->getUpdatedTime(QXDatasetTypePhotrail), time);
    // The comparison is strict: half a second before the stored time counts as updated since, the
    // stored time itself does not. The same holds for 99.5 and 100.0 below, and for 0 against a
    // type that keeps no time.
    EXPECT_TRUE(m->hasUpdatedDataSince_forDatasetType(time - 0.5, QXDatasetTypePhotrail));
    EXPECT_FALSE(m->hasUpdatedDataSince_forDatasetType(time, QXDatasetTypePhotrail));
    EXPECT_TRUE(m->hasUpdatedDataSince_forDatasetType(99.5, QXDatasetTypeVistel));
    EXPECT_FALSE(m->hasUpdatedDataSince_forDatasetType(100.0, QXDatasetTypeVistel));
    EXPECT_FALSE(m->hasUpdatedDataSince_forDatasetType(0, QXDatasetTypeRF));
    EXPECT_EQ(m->getUpdatedTime(QXDatasetTypeRF), 0);
    EXPECT_EQ(m->getUpdatedTime(QXDatasetTypeDocs), 0);
}

// ---------------------------------------------------------------------------------------
// Records and their keyed archives

TEST_F(ManagerTest, DeviceArchiveKeepsItsFieldsAndDropsTheLiveState) {
    auto d = std::make_shared<QXDevice>();
    // The largest 64-bit value would be altered by a detour through a double, which is exact only
    // up to 2^53, or through a signed number. The dataset id below is one less, so mixing up the
    // two fields would show too.
    d->deviceId = std::numeric_limits<uint64_t>::max();
    d->deviceName = "Study PC";
    d->deviceClass = "Desktop";
    d->protocolVersion = "2";
    d->isStorageNode = true;
    d->isMediaServer = true;
    d->osVersion = "10";
    // This and standbySince describe the live connection, so they get non-zero values here and
    // must read 0 after the round trip.
    d->connectionState = 2;
    d->standbySince = 1234;
    d->powerMode = 3;
    d->rfDatasetId = std::optional<uint64_t>(std::numeric_limits<uint64_t>::max() - 1);
    d->rfUploadPath = std::optional<std::string>("Mobile Uploads");
    d->rfAccessEnabled = true;
    const auto back =
        NSKeyedUnarchiver::unarchiveObjectWithData(NSKeyedArchiver::archivedDataWithRootObject(NSValueBox(d)))
            .objectAs<QXDevice>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->deviceId, d->deviceId);
    EXPECT_EQ(back->deviceName, "Study PC");
    EXPECT_EQ(back->deviceClass, "Desktop");
    EXPECT_EQ(back->protocolVersion, "2");
    EXPECT_TRUE(back->isStorageNode);
    EXPECT_TRUE(back->isMediaServer);
    EXPECT_EQ(back->osVersion, "10");
    EXPECT_EQ(back->connectionState, 0);
    EXPECT_EQ(back->standbySince, 0u);
    EXPECT_EQ(back->powerMode, 3);
    EXPECT_EQ(back->rfDatasetId.get(), d->rfDatasetId.get());
    EXPECT_EQ(back->rfUploadPath.get(), "Mobile Uploads");
    EXPECT_TRUE(back->rfAccessEnabled.load());

    // An archive without "powerMode" reads 0; reset leaves 1, a fresh record 0.
    NSCoder coder;
    d->encodeWithCoder(coder);
    // Taking the key out of the encoded values gives an archive that lacks it, while all other
    // fields stay valid.
    coder.values.removeObjectForKey("powerMode");
    EXPECT_EQ(QXDevice::initWithCoder(coder)->powerMode, 0);
    d->reset();
    EXPECT_EQ(d->powerMode, 1);
    EXPECT_EQ(d->deviceId, 0u);
    EXPECT_FALSE(d->rfDatasetId.get());
    EXPECT_EQ(QXDevice().powerMode, 0);

    // An id of 0 is a legal record and must survive archiving, not be taken for a missing one.
    auto ds = dataset(0, "Photrail");
    ds->clusterId = 0;
    const auto dsBack =
        NSKeyedUnarchiver::unarchiveObjectWithData(NSKeyedArchiver::archivedDataWithRootObject(NSValueBox(ds)))
            .objectAs<QXDataset>();
    ASSERT_TRUE(dsBack);
    EXPECT_EQ(dsBack->datasetName, "Photrail");
    EXPECT_EQ(dsBack->clusterId.load(), 0u);
    EXPECT_EQ(dsBack->contentType, "");
}

// Where both kinds of documents dataset are stored, the later entry wins and also sets the API
// flag. With 5 "Cloud Doc" then 6 "Doc Tarnwell" the id is 6 and the old API is on; with the order
// reversed it is 5 and off. In the third row neither kind is present, so the documents id is 0,
// and dataset 7 becomes the Vistel one.
TEST_F(ManagerTest, RestoredDocumentsDatasetIsTheLaterOfTheTwoKinds) {
    struct Row {
        std::vector<std::pair<uint64_t, std::string>> stored;
        bool oldApi;
        uint64_t docsId;
        uint64_t vistelId;
    };
    const Row rows[] = {
        {{{5, "Cloud Doc"}, {6, "Doc Tarnwell"}}, true, 6, 0},
        {{{6, "Doc Tarnwell"}, {5, "Cloud Doc"}}, false, 5, 0},
        {{{7, "Media MetaData VCS"}, {8, "Photrail"}}, false, 0, 7},
    };
    for (const auto& row : rows) {
        NSArray boxes;
        for (const auto& [id, name] : row.stored) boxes.emplace_back(dataset(id, name));
        // Written before the manager is made, because the restore takes place during its creation.
        defaults().setObject_forKey(NSData{NSKeyedArchiver::archivedDataWithRootObject(boxes)},
                                    QXUserDefaultKeyDatasets);
        auto m = manager(QXServiceTypeDocs);
        EXPECT_EQ(m->isOldDocsApi(), row.oldApi);
        EXPECT_EQ(m->docsDatasetId(), row.docsId);
        // The commander holds its own copy of the ids, so the restore has to hand them on as well
        // as keep them in the manager.
        EXPECT_EQ(m->ccdiCommander()->docsDatasetId(), row.docsId);
        EXPECT_EQ(m->ccdiCommander()->vistelDatasetId(), row.vistelId);
        ASSERT_EQ(m->datasets().size(), row.stored.size());
        for (size_t i = 0; i < row.stored.size(); ++i) {
            // The order must survive too, since the choice between the two kinds depends on it.
            EXPECT_EQ(m->datasets()[i]->datasetId.load(), row.stored[i].first);
            EXPECT_EQ(m->datasets()[i]->datasetName, row.stored[i].second);
        }
    }
}

TEST_F(ManagerTest, UndecodableStoredValuesRestoreAsEmptyRecords) {
    for (const char* key : {QXUserDefaultKeyDatasets, QXUserDefaultKeyDevices, QXUserDefaultKeyMediaServer,
                            QXUserDefaultKeyLocalDevice, QXUserDefaultKeyRemoteDevices}) {
        defaults().setObject_forKey(NSData{"not an archive"}, key);
    }
    // A stored account whose id is not a number counts as none.
    defaults().setObject_forKey("garbage", QXUserDefaultKeyAccountInfo);
    // Made directly and not through manager(), which would set the user id to 18 and hide what the
    // restore produced.
    auto m = QXCCDManager::create(port_);
    managers_.push_back(m);
    EXPECT_EQ(m->userAccount()->userId.load(), 0u);
    EXPECT_TRUE(m->datasets().empty());
    EXPECT_TRUE(m->devices().empty());
    // Single records come back as empty objects, not as null, and the lists come back empty, so a
    // caller can read fields straight after a bad restore.
    ASSERT_TRUE(m->mediaServer());
    EXPECT_EQ(m->mediaServer()->deviceId, 0u);
    EXPECT_EQ(m->mediaServerDeviceId(), 0u);
    ASSERT_TRUE(m->localDevice());
    EXPECT_EQ(m->localDevice()->connectionState, 0);
    EXPECT_TRUE(m->remoteDevicesList().empty());
}

// ---------------------------------------------------------------------------------------
// Remote-file devices

TEST_F(ManagerTest, RemoteFileDevicesAreTheHostsOfTheirDatasetsWithAccessEnabled) {
    // Only 77 meets both conditions. 78 hosts a dataset but has no remote access, 79 has access
    // but hosts nothing, and dataset 3 names a host, 90, that is not in the device list.
    scriptDevices(*port_, {{77, "2", true, false, true}, {78, "2", true, false, false}, {79, "2", true, false, true}});
    scriptDatasets(*port_, {{1, "Device Storage", 77}, {2, "Virt Drive", 78}, {3, "Device Storage", 90},
                            {4, "Virt Drive", 77}});
    port_->onGetSystemState = [](const ccd::GetSystemStateInput&, ccd::GetSystemStateOutput& out) {
        out.mutable_power_mode_status()->set_power_mode(ccd::POWER_FOREGROUND);
        return 0;
    };
    auto m = manager(QXServiceTypeRemoteFiles);
    // The datasets come first, because the device refresh matches devices against the dataset list
    // the manager already holds.
    m->updateDatasetsWithCache(true);
    ASSERT_EQ(m->updateDevicesWithCache(true), 0);
    const QXDeviceArray remote = m->remoteDevicesList();
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0]->deviceId, 77u);
    EXPECT_EQ(m->remoteDeviceIds(), std::vector<uint64_t>{77});
    // 77 hosts both kinds: the later dataset's id and upload path remain.
    EXPECT_EQ(remote[0]->rfDatasetId.get(), std::optional<uint64_t>(4));
    EXPECT_EQ(remote[0]->rfUploadPath.get(), std::optional<std::string>("Mobile Uploads"));
    for (const auto& d : m->devices()) {
        if (d->deviceId == 78) {
            // The dataset id and upload path are filled in for a host even without access; the
            // access flag only decides whether it enters the remote list.
            EXPECT_EQ(d->rfDatasetId.get(), std::optional<uint64_t>(2));
            EXPECT_EQ(d->rfUploadPath.get(), std::optional<std::string>("Mobile Uploads"));
        }
        if (d->deviceId == 79) {
            EXPECT_FALSE(d->rfDatasetId.get());
        }
    }
    // Changes the record passed in, turning "Mobile Uploads" into "[USERPROFILE]/Mobile Uploads".
    m->updateRfUploadPath(remote[0]);
    EXPECT_EQ(remote[0]->rfUploadPath.get(), std::optional<std::string>("[USERPROFILE]/Mobile Uploads"));

    // In the no-sync power mode the list keeps its entries while the devices are stored.
    port_->onGetSystemState = [](const ccd::GetSystemStateInput&, ccd::GetSystemStateOutput& out) {
        out.mutable_power_mode_status()->set_power_mode(ccd::POWER_NO_SYNC);
        return 0;
    };
    scriptDevices(*port_, {{79, "2", true, false, true}});
    ASSERT_EQ(m->updateDevicesWithCache(true), 0);
    // 77 has left the device list but stays in the remote list, so under this power mode the two
    // lists can name different devices.
    EXPECT_EQ(m->remoteDeviceIds(), std::vector<uint64_t>{77});
    ASSERT_EQ(m->devices().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Threads

TEST_F(ManagerTest, RefreshesFromSeveralThreadsKeepTheListsWhole) {
    // 78 is a version-1 storage node and would become media server if 77 were overlooked, so a
    // half-applied refresh would show up as a wrong server id.
    scriptDevices(*port_, {{77, "2", true, true, true}, {78, "1", true, false, true}});
    scriptDatasets(*port_, {{1, "Device Storage", 77}, {2, "Virt Drive", 78}});
    port_->onGetSystemState = [](const ccd::GetSystemStateInput&, ccd::GetSystemStateOutput& out) {
        out.mutable_power_mode_status()->set_power_mode(ccd::POWER_FOREGROUND);
        return 0;
    };
    for (int type : {QXServiceTypePhoto, QXServiceTypeRemoteFiles}) {
        auto m = manager(type);
        m->updateDatasetsWithCache(true);
        // The threads only raise this flag, and it is checked once after the joins, so a fault
        // seen in any pass of any loop is kept.
        std::atomic<bool> wrong{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 12; ++i) {
                    // Alternates between cached and fresh listings, so both ways of refreshing
                    // overlap with the other threads.
                    if (m->updateDevicesWithCache(i % 2 == 0) != 0) wrong = true;
                    m->updateDatasetsWithCache(true);
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < 60; ++i) {
                const uint64_t server = m->mediaServerDeviceId();
                // 0 is allowed because the reader may run before the first refresh has chosen a
                // server; 78 is not allowed at any moment.
                if (server != 0 && server != 77) wrong = true;
                for (uint64_t id : m->remoteDeviceIds()) wrong = wrong || (id != 77 && id != 78);
                const size_t n = m->devices().size();
                // The list may be seen before a refresh or after it, with 0 or 2 entries. A count
                // of 1 would mean that a reader caught it while it was being filled.
                if (n != 0 && n != 2) wrong = true;
                if (m->datasets().size() > 2) wrong = true;
                // Archives the list while the other threads replace it, so storing has to work on
                // a consistent state as well.
                m->storeDevices();
            }
        });
        // The lambdas hold references to m and wrong, which end with this pass of the loop, so
        // every thread must be joined before it does.
        for (auto& t : threads) t.join();
        EXPECT_FALSE(wrong) << type;
        const uint64_t server = type == QXServiceTypePhoto ? 77 : 0;
        const std::vector<uint64_t> remote =
            type == QXServiceTypeRemoteFiles ? std::vector<uint64_t>{77, 78} : std::vector<uint64_t>{};
        if (type == QXServiceTypePhoto) {
            EXPECT_EQ(m->mediaServerDeviceId(), server);
        } else {
            EXPECT_EQ(m->remoteDeviceIds(), remote);
        }
    }
}

TEST_F(ManagerTest, TheSharedManagerIsMadeOnceForConcurrentFirstCalls) {
    // In this style the child runs the test binary anew and does not just continue from a fork,
    // which matters because the code under test starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child: the shared manager lives until its process ends.
    EXPECT_DEATH(madeOnce(), "one shared manager");
}

}  // namespace

// The strict escaping leaves only the unreserved set; the local-service client's address
// and component escapings keep their own, looser rules beside it.
TEST(ManagerEscapingTest, UrlEncodedStringEscapesAllButTheUnreservedSet) {
    // Escaping goes byte by byte, so the two UTF-8 bytes C3 A4 give "%C3%A4". The percent sign is
    // escaped too: "100%+1" becomes "100%25%2B1", so text that is already encoded would be encoded
    // a second time.
    const struct {
        std::string in, out;
    } cases[] = {
        {"a b&c/d", "a%20b%26c%2Fd"},
        {"100%+1", "100%25%2B1"},
        {"\xC3\xA4", "%C3%A4"},
        {"Az09-._~", "Az09-._~"},
        {"?#[]@:;,$!*'()=", "%3F%23%5B%5D%40%3A%3B%2C%24%21%2A%27%28%29%3D"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(QXCCDManager::urlEncodedString(c.in), c.out) << c.in;
    // The address form escapes the space but leaves "&" and "/" alone, as they separate the parts
    // of an address.
    EXPECT_EQ(QXCCDHICommander::addressEscapedString("a b&c/d"), "a%20b&c/d");
    // The component form escapes "&" and "+" yet keeps an existing "%20", where the strict form
    // would make it "%2520". The functions are therefore not interchangeable for text that is
    // already partly encoded.
    EXPECT_EQ(QXCCDHICommander::componentEscapedString("a%20b&c+d"), "a%20b%26c%2Bd");
}
