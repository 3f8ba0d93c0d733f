// The cloud manager against the daemon in process and the loopback cloud, with the PC
// stand-in as the user's cloud PC where a flow needs one: the cached account and the
// loopback session headers, sign-in and the cloud set-up under the photo service, the
// link refusals, and a second manager over the same user defaults.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "manager_flow_fixture.h"
#include "ccdi.hpp"
#include "cloud/QXCCDHICommander.h"
#include "cloud/QXCCDIDaemonPort.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSUserDefaults.h"
#include "tapped_port.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;

// The fourteen keys of the signed-in state.
const char* const kSignedInKeys[] = {
    QXUserDefaultKeyAccountInfo,     QXUserDefaultKeyDatasets,          QXUserDefaultKeyDevices,
    QXUserDefaultKeyLocalDevice,     QXUserDefaultKeyMediaServer,       QXUserDefaultKeyRemoteDevices,
    QXUserDefaultKeyDocsUpdatedTime, QXUserDefaultKeyVistelUpdatedTime, QXUserDefaultKeyPhotrailUpdatedTime,
    QXUserDefaultKeyMusicPlaylist,   QXUserDefaultKeyAppWasLaunched,    keyUseMobileNetwork,
    QXUserDefaultKeyUsePassCode,     QXUserDefaultKeyPassCode,
};

// Notifications of the default centre by name, collected while it lives.
class Notifications {
public:
    explicit Notifications(std::vector<std::string> names) {
        for (const auto& name : names) {
            NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
                this,
                [this](const NSNotification& n) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    seen_.push_back({n.name(), n.userInfo()});
                    cv_.notify_all();
                },
                name, nullptr);
        }
    }
    ~Notifications() { NSNotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<NSDictionary> named(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<NSDictionary> out;
        for (const auto& s : seen_)
            if (s.first == name) out.push_back(s.second);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, NSDictionary>> seen_;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class ManagerFlowTest : public zqe_app_test::ManagerFlowTest {
protected:
    void SetUp() override {
        zqe_app_test::ManagerFlowTest::SetUp();
        if (HasFatalFailure()) return;
        port_ = std::make_shared<TappedPort>(CCDIDaemonPort::shared());
    }

    // A manager over the standard defaults of the moment (on the tapped port), stopped by
    // TearDown.
    std::shared_ptr<QXCCDManager> newManager(std::shared_ptr<TappedPort> port = nullptr) {
        return NewManager(port ? port : port_);
    }
    // A manager of the photo app with the daemon started.
    std::shared_ptr<QXCCDManager> startedManager() {
        auto m = newManager();
        EXPECT_EQ(m->startService(QXServiceTypePhoto), 0);
        return m;
    }

    // A user signed in and set up (no PC) by a first run, then a second launch from the
    // cached account over fresh defaults on `port`: the device record has no id yet.
    std::shared_ptr<QXCCDManager> launchedFromTheCache(std::shared_ptr<TappedPort> port) {
        EXPECT_TRUE(app().CreateAccount(kUser, kPassword));
        auto first = startedManager();
        EXPECT_EQ(first->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);
        first->setupConfigWithCache(false);  // no PC: set up without a media server
        first->stopCCD();
        EXPECT_TRUE(first->ccdiCommander()->waitForNoPump(30000));
        NSNotificationCenter::defaultCenter().removeObserver(first.get());

        NSUserDefaults::resetStandardUserDefaults();
        auto second = newManager(std::move(port));
        EXPECT_EQ(second->startService(QXServiceTypePhoto), 0);
        second->updateUserAccount();
        return second;
    }

    json user(const std::string& name) {
        json answer;
        EXPECT_EQ(app().Control("GET", "/users/" + name, json::object(), &answer), 200);
        return answer;
    }
    // The device id of the user's media server as the cloud lists it (0 when none).
    uint64_t cloudMediaServer(const std::string& name) {
        const json u = user(name);
        for (const auto& n : u["storage_nodes"]) {
            if (n.value("media_server", false)) return n.value("device", uint64_t{0});
        }
        return 0;
    }
    void injectLinkFault(int error) {
        json answer;
        ASSERT_EQ(app().Control("POST", "/faults",
                                json{{"service", "vsds"}, {"operation", "LinkDevice"}, {"count", 1}, {"error", error}},
                                &answer),
                  200);
    }

    std::shared_ptr<TappedPort> port_;
};

TEST_F(ManagerFlowTest, CachedLargestUserIdReachesTheSessionHeadersAndTheRealPort) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    NSUserDefaults::standardUserDefaults().setObject_forKey(
        NSDictionary{{"userId", NSValueBox(static_cast<unsigned long long>(kMax))}, {"userName", kUser}},
        QXUserDefaultKeyAccountInfo);
    auto m = startedManager();
    EXPECT_EQ(m->userAccount()->userId.load(), kMax);
    EXPECT_EQ(m->userAccount()->userName.get(), kUser);
    // No account of the cloud has that id, so the daemon answers the local information
    // for the user signed in to it: the only request field the port changes.
    const auto uid = app().CreateAccount(kUser, kPassword);
    ASSERT_TRUE(uid);
    uint64_t signedIn = 0;
    ASSERT_EQ(app().SignIn(kUser, kPassword, &signedIn), 0);
    port_->localHttpInfoUser = signedIn;

    port_->clear();
    ASSERT_EQ(m->updateHttpInfo(), 0);
    const NSDictionary headers = m->httpHeaders();
    EXPECT_EQ(headers["x-qx-userId"].stringValue(), "18446744073709551615");
    ASSERT_EQ(port_->requests<ccd::GetLocalHttpInfoInput>("GetLocalHttpInfo").at(0).user_id(), kMax);
    EXPECT_FALSE(headers["x-qx-sessionHandle"].stringValue().empty());
    EXPECT_FALSE(headers["x-qx-serviceTicket"].stringValue().empty());
    EXPECT_EQ(port_->count("GetInfraHttpInfo"), 1u);
    // The port is the daemon's own listener, as the daemon reports it.
    ccd::GetLocalHttpInfoInput in;
    in.set_user_id(signedIn);
    in.set_service(ccd::LOCAL_HTTP_SERVICE_REMOTE_FILES);
    ccd::GetLocalHttpInfoOutput out;
    ASSERT_EQ(CCDIGetLocalHttpInfo(in, out), 0);
    const auto url = NSURL::URLWithString(out.url_prefix());
    ASSERT_TRUE(url);
    ASSERT_TRUE(m->localHttpPort());
    EXPECT_EQ(*m->localHttpPort(), url->port());
    EXPECT_TRUE(Listening(*m->localHttpPort()));
    EXPECT_EQ(m->ccdhiCommander()->localUrl(), out.url_prefix());
    EXPECT_EQ(m->ccdhiCommander()->sessionHandle(), headers["x-qx-sessionHandle"].stringValue());
    EXPECT_EQ(m->ccdhiCommander()->serviceTicket(), headers["x-qx-serviceTicket"].stringValue());

    // The daemon gone, the local information fails: no headers, no infrastructure call,
    // the port kept.
    m->stopCCD();
    port_->clear();
    EXPECT_NE(m->updateHttpInfo(), 0);
    EXPECT_EQ(m->httpHeaders().count(), 0u);
    EXPECT_EQ(port_->count("GetLocalHttpInfo"), 1u);
    EXPECT_EQ(port_->count("GetInfraHttpInfo"), 0u);
    EXPECT_EQ(m->localHttpPort(), url->port());
}

TEST_F(ManagerFlowTest, SignInThenSetupUnderPhotoPicksThePcAsMediaServer) {
    const auto uid = app().CreateAccount(kUser, kPassword);
    ASSERT_TRUE(uid);
    auto m = startedManager();
    ASSERT_TRUE(app().StartPc(kUser, kPassword)) << app().LastError();
    const uint64_t pc = cloudMediaServer(kUser);
    ASSERT_NE(pc, 0u);

    ASSERT_EQ(m->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);
    EXPECT_EQ(m->userAccount()->userId.load(), *uid);
    EXPECT_TRUE(m->isAccountExists());
    EXPECT_FALSE(m->isAppFirstRun());
    auto& defaults = NSUserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults.dictionaryForKey(QXUserDefaultKeyAccountInfo).value_or(NSDictionary())["userId"]
                  .unsignedLongLongValue(),
              *uid);
    EXPECT_TRUE(defaults.objectForKey(QXUserDefaultKeyUsePassCode).isNumber());
    EXPECT_FALSE(defaults.boolForKey(QXUserDefaultKeyUsePassCode));

    Notifications notes({QXNotificationCCDSetupComplete});
    ASSERT_EQ(m->setupConfigWithCache(false), 0);
    const auto posted = notes.named(QXNotificationCCDSetupComplete);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["ResultErrorCode"].intValue(), 0);
    EXPECT_TRUE(m->isCCDSetupComplete());
    ASSERT_TRUE(m->mediaServer());
    EXPECT_EQ(m->mediaServer()->deviceId, pc);
    EXPECT_EQ(m->mediaServerDeviceId(), pc);
    // The set-up handed the loopback session over and learnt the datasets.
    EXPECT_EQ(m->httpHeaders()["x-qx-userId"].stringValue(), std::to_string(*uid));
    bool photrail = false;
    for (const auto& d : m->datasets()) photrail = photrail || d->datasetName == "Photrail";
    EXPECT_TRUE(photrail);
}

TEST_F(ManagerFlowTest, SetupWithoutTheUsersMediaServerIsRefused) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    auto m = startedManager();
    ASSERT_EQ(m->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);
    ASSERT_EQ(cloudMediaServer(kUser), 0u);
    Notifications notes({QXNotificationCCDSetupComplete});
    EXPECT_EQ(m->setupConfigWithCache(false), QX_ERROR_NO_MEDIA_SERVER);
    const auto posted = notes.named(QXNotificationCCDSetupComplete);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["ResultErrorCode"].intValue(), QX_ERROR_NO_MEDIA_SERVER);
    // The sync-state read succeeded, so the set-up counts as complete.
    EXPECT_TRUE(m->isCCDSetupComplete());
    EXPECT_EQ(m->mediaServerDeviceId(), 0u);
}

TEST_F(ManagerFlowTest, SetupWithoutAnAccountCallsNoDaemonOperation) {
    auto m = startedManager();
    port_->clear();
    Notifications notes({QXNotificationCCDSetupComplete});
    EXPECT_EQ(m->setupConfigWithCache(true), QX_ERROR_REQUIRED_MISSING);
    EXPECT_EQ(port_->ops(), std::vector<std::string>{});
    const auto posted = notes.named(QXNotificationCCDSetupComplete);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["ResultErrorCode"].intValue(), QX_ERROR_REQUIRED_MISSING);
    EXPECT_FALSE(m->isCCDSetupComplete());
}

TEST_F(ManagerFlowTest, ADeviceLimitRefusalSignsTheUserOutAgain) {
    const auto uid = app().CreateAccount(kUser, kPassword);
    ASSERT_TRUE(uid);
    auto m = startedManager();
    // A session of an earlier sign-in in both web clients, every key of the signed-in
    // state present, and the Photrail folders made.
    m->ccdhiCommander()->setLocalUrl("http://127.0.0.1:9");
    m->opsCommander()->setServiceTicket("earlier");
    auto& defaults = NSUserDefaults::standardUserDefaults();
    for (const char* key : kSignedInKeys) defaults.setObject_forKey("stale", key);
    defaults.setObject_forKey("kept", "QXUserDefaultKeyDocsDirectoryVersion");
    const std::string upload = m->ccdiCommander()->getPhotrailUploadPath();
    const std::string down = m->ccdiCommander()->getPhotrailDownloadPath();
    ASSERT_TRUE(zqe_test::WriteFile(down + "/IMG_0001.JPG", "jpeg"));
    injectLinkFault(2262);

    Notifications notes({QXNotificationUserLogout});
    port_->clear();
    EXPECT_EQ(m->signinWithName_andPassword_withAgreement(kUser, kPassword, true), QX_ERROR_LINK_DEVICE_LIMIT);

    const auto logouts = port_->requests<ccd::LogoutInput>("Logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].local_user_id(), *uid);
    const auto posted = notes.named(QXNotificationUserLogout);
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted[0]["userId"].unsignedLongLongValue(), *uid);
    EXPECT_EQ(m->userAccount()->userId.load(), 0u);
    EXPECT_FALSE(m->isCCDSetupComplete());
    for (const char* key : kSignedInKeys) EXPECT_TRUE(defaults.objectForKey(key).isNil()) << key;
    EXPECT_EQ(defaults.stringForKey("QXUserDefaultKeyDocsDirectoryVersion"), "kept");
    // Both web clients forgot the session.
    EXPECT_FALSE(m->ccdhiCommander()->localUrl());
    EXPECT_FALSE(m->opsCommander()->serviceTicket());
    auto& fm = NSFileManager::defaultManager();
    EXPECT_FALSE(fm.fileExistsAtPath(upload));
    EXPECT_FALSE(fm.fileExistsAtPath(down));
    // The daemon no longer has the user.
    auto current = std::make_shared<QXCCDAccount>();
    EXPECT_EQ(m->ccdiCommander()->getCurrentAccount(current), 0);
    EXPECT_EQ(current->userId.load(), 0u);
}

TEST_F(ManagerFlowTest, AnyOtherLinkFailureKeepsTheDaemonsIdAndWritesNothing) {
    const auto uid = app().CreateAccount(kUser, kPassword);
    ASSERT_TRUE(uid);
    auto m = startedManager();
    auto& defaults = NSUserDefaults::standardUserDefaults();
    defaults.setObject_forKey("kept", "QXUserDefaultKeyDocsDirectoryVersion");
    const NSDictionary before = defaults.dictionaryRepresentation();
    injectLinkFault(2240);

    Notifications notes({QXNotificationUserLogout});
    port_->clear();
    EXPECT_EQ(m->signinWithName_andPassword_withAgreement(kUser, kPassword, true), -32240);
    EXPECT_EQ(m->userAccount()->userId.load(), *uid);
    EXPECT_EQ(port_->count("Logout"), 0u);
    EXPECT_EQ(port_->count("UnlinkDevice"), 0u);
    EXPECT_TRUE(notes.named(QXNotificationUserLogout).empty());
    EXPECT_TRUE(defaults.dictionaryRepresentation() == before);
    // The daemon stays signed in.
    auto current = std::make_shared<QXCCDAccount>();
    EXPECT_EQ(m->ccdiCommander()->getCurrentAccount(current), 0);
    EXPECT_EQ(current->userId.load(), *uid);
}

TEST_F(ManagerFlowTest, AFailedSignInLeavesNoMarkToSwallowTheNextLogin) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    auto m = startedManager();
    EXPECT_NE(m->signinWithName_andPassword_withAgreement(kUser, "wrong", true), 0);
    EXPECT_FALSE(m->isManualLogin());
    EXPECT_TRUE(m->userAccount()->password.get().empty());
    EXPECT_EQ(m->userAccount()->userName.get(), kUser);

    // A login the manager did not ask for (another part of the app, or the daemon's own
    // restore) reaches the app as a user-login notification.
    std::mutex mutex;
    std::condition_variable cv;
    int logins = 0;
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this,
        [&](const NSNotification&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++logins;
            cv.notify_all();
        },
        QXNotificationUserLogin, nullptr);
    ASSERT_EQ(app().SignIn(kUser, kPassword), 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return logins >= 1; }));
    }
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

// A sign-out whose device unlink waits on a cloud that answers late (the sign-in screen is
// already up: the account page shows it at once), and the user signs in again meanwhile:
// the sign-in waits for the sign-out to end and stands afterwards, rather than being
// logged out and wiped by the sign-out's last steps.
TEST_F(ManagerFlowTest, ASignInMadeWhileASignOutWaitsOnTheCloudIsNotUndoneByIt) {
    const auto uid = app().CreateAccount(kUser, kPassword);
    ASSERT_TRUE(uid);
    auto m = startedManager();
    ASSERT_EQ(m->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);

    app().Cloud()->InjectFault(zqe_cloud::Fault::Delay("vsds", "UnlinkDevice", 5000));
    std::atomic<bool> outDone{false}, inDone{false};
    std::atomic<int> inRc{-1};
    std::thread out([&] {
        m->signOut();
        outDone = true;
    });
    // The unlink is being held at the cloud.
    ASSERT_TRUE(zqe_test::Eventually([&] { return app().Cloud()->FaultsTaken("vsds", "UnlinkDevice") == 1; },
                                     std::chrono::seconds(60)));
    std::thread in([&] {
        inRc = m->signinWithName_andPassword_withAgreement(kUser, kPassword, true);
        inDone = true;
    });
    const bool ended = zqe_test::Eventually([&] { return outDone.load() && inDone.load(); }, std::chrono::seconds(90));
    out.join();
    in.join();
    ASSERT_TRUE(ended);

    EXPECT_EQ(inRc.load(), 0);
    EXPECT_TRUE(m->isAccountExists());
    EXPECT_EQ(m->userAccount()->userId.load(), *uid);
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults().objectForKey(QXUserDefaultKeyAccountInfo).isNil());
    // The daemon keeps the new session.
    auto current = std::make_shared<QXCCDAccount>();
    EXPECT_EQ(m->ccdiCommander()->getCurrentAccount(current), 0);
    EXPECT_EQ(current->userId.load(), *uid);
}

// A launch from the cached account asks for the cloud connection before anything has
// read this device from the daemon (the update check does, first thing): the answer is
// about this device, not about a device without an id, which the daemon knows nowhere.
TEST_F(ManagerFlowTest, ALaunchFromTheCacheAsksAboutThisDevicesCloudConnection) {
    auto port = std::make_shared<TappedPort>(CCDIDaemonPort::shared());
    auto second = launchedFromTheCache(port);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(second->isAccountExists());
    ccd::GetSystemStateInput in;
    in.set_get_device_id(true);
    ccd::GetSystemStateOutput out;
    ASSERT_EQ(CCDIGetSystemState(in, out), 0);
    const uint64_t thisDevice = out.device_id();
    ASSERT_NE(thisDevice, 0u);
    EXPECT_TRUE(zqe_test::Eventually([&] { return second->isInfraConnected(); }, std::chrono::seconds(60)));
    const auto asked = port->requests<ccd::GetPersonalCloudStateInput>("GetPersonalCloudState");
    ASSERT_FALSE(asked.empty());
    ASSERT_EQ(asked.back().get_device_connection_status_size(), 1);
    EXPECT_EQ(asked.back().get_device_connection_status(0), thisDevice);
}

// The same question from a launch off the cache reads this device's id alone from the
// daemon, once: no system read of disk, locale and power, no name change, no sync state and
// no write of the device record; the calls after that ask for the connection alone.
TEST_F(ManagerFlowTest, TheCloudConnectionQuestionReadsOnlyThisDevicesIdAndOnlyOnce) {
    auto port = std::make_shared<TappedPort>(CCDIDaemonPort::shared());
    auto second = launchedFromTheCache(port);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(second->isAccountExists());
    ASSERT_EQ(second->localDevice()->deviceId, 0u);
    const NSValueBox storedBefore = NSUserDefaults::standardUserDefaults().objectForKey(QXUserDefaultKeyLocalDevice);
    port->clear();
    second->isInfraConnected();
    second->isInfraConnected();
    EXPECT_NE(second->localDevice()->deviceId, 0u);
    const auto reads = port->requests<ccd::GetSystemStateInput>("GetSystemState");
    ASSERT_EQ(reads.size(), 1u) << "the id is read once";
    EXPECT_TRUE(reads[0].get_device_id());
    EXPECT_FALSE(reads[0].get_disk_info());
    EXPECT_FALSE(reads[0].get_device_locale());
    EXPECT_FALSE(reads[0].get_network_info());
    EXPECT_FALSE(reads[0].get_power_mode());
    EXPECT_EQ(port->count("GetPersonalCloudState"), 2u);
    EXPECT_EQ(port->ops().size(), 3u) << "only the id and the two connection questions";
    EXPECT_EQ(NSUserDefaults::standardUserDefaults().objectForKey(QXUserDefaultKeyLocalDevice), storedBefore)
        << "the device record is not written for the question";
}

TEST_F(ManagerFlowTest, ANewManagerOverTheSameDefaultsRestoresWhatTheFirstKnew) {
    const auto uid = app().CreateAccount(kUser, kPassword);
    ASSERT_TRUE(uid);
    auto first = startedManager();
    ASSERT_TRUE(app().StartPc(kUser, kPassword)) << app().LastError();
    ASSERT_EQ(first->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);
    ASSERT_EQ(first->setupConfigWithCache(false), 0);
    first->localDevice()->connectionState = 2;
    first->storeLocalDevice();

    std::vector<std::pair<uint64_t, std::string>> datasets;
    uint64_t cloudDoc = 0;
    for (const auto& d : first->datasets()) {
        datasets.emplace_back(d->datasetId.load(), d->datasetName);
        if (d->datasetName == "Cloud Doc") cloudDoc = d->datasetId.load();
    }
    ASSERT_NE(cloudDoc, 0u);
    std::vector<uint64_t> devices;
    for (const auto& d : first->devices()) devices.push_back(d->deviceId);
    ASSERT_GE(devices.size(), 2u);  // this device and the PC
    const uint64_t server = first->mediaServerDeviceId();
    ASSERT_NE(server, 0u);
    const std::string localName = first->localDevice()->deviceName;

    // A second launch: the defaults read from the file again, no daemon asked. The first
    // launch is over: its event handlers, which refresh the devices through the same port
    // when the daemon reports the PC, no longer answer (the removal waits for a running one).
    NSNotificationCenter::defaultCenter().removeObserver(first.get());
    // (And a port of its own, whose calls are the second manager's alone.)
    NSUserDefaults::resetStandardUserDefaults();
    auto secondPort = std::make_shared<TappedPort>(CCDIDaemonPort::shared());
    auto second = newManager(secondPort);
    EXPECT_EQ(secondPort->ops(), std::vector<std::string>{});
    EXPECT_EQ(second->userAccount()->userId.load(), *uid);
    std::vector<std::pair<uint64_t, std::string>> restored;
    for (const auto& d : second->datasets()) restored.emplace_back(d->datasetId.load(), d->datasetName);
    EXPECT_EQ(restored, datasets);
    EXPECT_FALSE(second->isOldDocsApi());
    EXPECT_EQ(second->docsDatasetId(), cloudDoc);
    EXPECT_EQ(second->ccdiCommander()->docsDatasetId(), cloudDoc);
    std::vector<uint64_t> restoredDevices;
    for (const auto& d : second->devices()) restoredDevices.push_back(d->deviceId);
    EXPECT_EQ(restoredDevices, devices);
    ASSERT_TRUE(second->mediaServer());
    EXPECT_EQ(second->mediaServer()->deviceId, server);
    EXPECT_TRUE(second->mediaServer()->isMediaServer);
    EXPECT_EQ(second->localDevice()->deviceName, localName);
    EXPECT_EQ(second->localDevice()->connectionState, 0);
}

// The daemon's port with the sync-state read held: while armed, the next read waits
// (bounded) until released, so that a flow can stop the cloud set-up in its middle.
class HeldSyncStatePort : public TappedPort {
public:
    using TappedPort::TappedPort;
    void arm() { armed_ = true; }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    int GetSyncState(const ccd::GetSyncStateInput& in, ccd::GetSyncStateOutput& out) override {
        if (armed_.exchange(false)) {
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
        }
        return TappedPort::GetSyncState(in, out);
    }

private:
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
};

// The sign-in screen sets the account up on its queue after the sign-in; the user signs
// out from the account page while that set-up still runs. The sign-out ends without
// waiting for it, and what the set-up does afterwards brings nothing of the signed-out
// user back: no key of the signed-in state, no set-up complete, no devices, no media
// server, no cloud-PC address.
TEST_F(ManagerFlowTest, ASetUpStillRunningAtASignOutLeavesNothingOfTheUserBehind) {
    ASSERT_TRUE(app().CreateAccount(kUser, kPassword));
    auto port = std::make_shared<HeldSyncStatePort>(CCDIDaemonPort::shared());
    auto m = newManager(port);
    ASSERT_EQ(m->startService(QXServiceTypePhoto), 0);
    ASSERT_TRUE(app().StartPc(kUser, kPassword)) << app().LastError();
    ASSERT_EQ(m->signinWithName_andPassword_withAgreement(kUser, kPassword, true), 0);

    port->arm();
    std::atomic<bool> setupDone{false}, outDone{false};
    std::thread setup([&] {
        m->setupConfigWithCache(false);
        setupDone = true;
    });
    const bool held = port->waitHeld();
    std::thread out([&] {
        m->signOut();
        outDone = true;
    });
    const bool outFirst = zqe_test::Eventually([&] { return outDone.load(); }, std::chrono::seconds(60));
    port->release();
    const bool ended = zqe_test::Eventually([&] { return setupDone.load() && outDone.load(); }, std::chrono::seconds(90));
    setup.join();
    out.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(outFirst) << "the sign-out waited for the set-up";

    auto& defaults = NSUserDefaults::standardUserDefaults();
    for (const char* key : kSignedInKeys) EXPECT_TRUE(defaults.objectForKey(key).isNil()) << key;
    EXPECT_FALSE(m->isAccountExists());
    EXPECT_FALSE(m->isCCDSetupComplete());
    EXPECT_FALSE(m->mediaServer());
    EXPECT_TRUE(m->devices().empty());
    EXPECT_FALSE(m->cachedCloudPcIpAndPort());
}

}  // namespace
