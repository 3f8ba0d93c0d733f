/*
 * Launches the application delegate in an offscreen harness over managers built for one test, and
 * takes it all down again. SetUp fills the bundle and makes the harness, Launch wires the managers
 * around one shared cloud manager and hands them to the delegate, and Until moves the harness on
 * while a test waits. TearDown also resets process-wide state, so that one test's alerts, hooks
 * and cached images do not reach the next. The free functions ask the daemon or read the log
 * folder directly, not through those managers.
 */
#include "shell_flow_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "account/QXAccountLinks.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "ccdi.hpp"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "media/AudioSession.h"
#include "output/QXPSlideshowManager.h"
#include "photos/QXPPhoto.h"
#include "photos/QXPPhotoDataSource.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIImage.h"

namespace shell_test {

std::string AppLogText() {
    std::string all;
    const std::string folder = QXPAppLog_Folder();
    // A folder that cannot be listed counts as empty, so the result is then an empty string.
    for (const std::string& name : NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(folder, nullptr).value_or(
             std::vector<std::string>{})) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        // A fresh stream for each file: inserting an empty file sets failbit, and a reused stream
        // would then drop the files after it.
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

// The daemon's power mode, or 0 when it cannot be read.
int PowerMode() {
    ccd::GetSystemStateInput in;
    in.set_get_power_mode(true);
    ccd::GetSystemStateOutput out;
    if (CCDIGetSystemState(in, out) != 0 || !out.has_power_mode_status()) return 0;
    return out.power_mode_status().power_mode();
}

NetworkSnapshot WiFi() { return NetworkSnapshot{std::string("wlan0"), true, "wlan"}; }
NetworkSnapshot Mobile() { return NetworkSnapshot{std::string("wwan0"), false, "wwan"}; }
NetworkSnapshot NoNetwork() { return NetworkSnapshot{}; }

uint64_t DaemonUserId() {
    ccd::GetSystemStateInput in;
    in.set_get_players(true);
    ccd::GetSystemStateOutput out;
    // The size is tested first because players(0) needs an entry; only the first player's id is
    // used.
    if (CCDIGetSystemState(in, out) != 0 || out.players().players_size() == 0) return 0;
    return out.players().players(0).user_id();
}

SetUpsSeen::SetUpsSeen() {
    // `this` is the observer's key and is also captured, so the destructor must remove it before
    // the counters go.
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        this,
        [this](const NSNotification& note) {
            // Stored before the count goes up, so whoever sees the new count does not read an
            // older code.
            code_ = static_cast<int>(note.userInfo()["ResultErrorCode"].intValue());
            ++count_;
        },
        QXNotificationCCDSetupComplete, nullptr);
}

SetUpsSeen::~SetUpsSeen() { NSNotificationCenter::defaultCenter().removeObserver(this); }

UITestHarness::Options LaunchedAppTest::Device() const {
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPad;
    // Given as portrait; the landscape orientation turns it into a 1024x768 interface.
    o.screenSize = {768, 1024};
    o.orientation = UIInterfaceOrientationLandscapeLeft;
    return o;
}

UITestHarness::Options LaunchedAppTest::PhoneDevice() {
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 568};
    o.orientation = UIInterfaceOrientationPortrait;
    return o;
}

void LaunchedAppTest::SetUp() {
    ManagerFlowTest::SetUp();
    // An ASSERT that fails in the base leaves only the base's SetUp, so it has to be checked here.
    if (HasFatalFailure()) return;
    // The build's strings and art beside the fixture's Info.json.
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(ZQE_SHELL_RESOURCES_DIR)) {
        // The fixture has its own Info.json, and create_symlink throws when the name is taken.
        if (entry.path().filename() == "Info.json") continue;
        fs::create_symlink(entry.path(), fs::path(bundle_.path()) / entry.path().filename());
    }
    NSBundle::mainBundle().reload();
    UIImage::clearNamedCache();
    // Device() is virtual, so a derived fixture chooses its tablet or phone here.
    h_ = std::make_unique<UITestHarness>(Device());
    UIDevice::currentDevice().setUserInterfaceIdiom(Device().idiom);
}

void LaunchedAppTest::TearDown() {
    // Null when the test never reached Launch.
    if (cast_) cast_->stopService();
    QXPLoadingActivityAlert::dismiss();
    QXAlertView::resetClassStateForTesting();
    h_.reset();  // the application lets the delegate go
    // Users go before what they use: library_ holds downloads_ through a link, and both reach the
    // manager, so appManager_ is dropped last.
    delegate_.reset();
    library_.reset();
    downloads_.reset();
    photrail_.reset();
    cast_.reset();
    playTo_.reset();
    appManager_.reset();
    QXAccountLinks::reset();
    QXPSettingViewController::setHooks(nullptr);
    QXPSetNetworkStatusFunction(nullptr);
    QXPSetRotationLookup(nullptr);
    AudioSession_ResetForTesting();
    QXPAppStatus::reset();
    UIImage::clearNamedCache();
    ManagerFlowTest::TearDown();
}

void LaunchedAppTest::Launch(std::shared_ptr<CCDIPort> port) {
    appManager_ = NewManager(std::move(port));
    // The lambdas capture this shared_ptr by value, not the fixture, so they stay valid after
    // TearDown clears the member and keep the manager alive while they exist.
    auto manager = appManager_;
    auto session = std::make_shared<QDDownloadSession>();
    session->localHttpPort = [manager] { return manager->localHttpPort(); };
    session->httpHeaders = [manager] { return manager->httpHeaders(); };
    session->isAutoSyncEnabled = [manager] { return manager->isAutoSyncEnabled(); };
    // A fixed answer, unlike hasMediaServer below, which asks the manager.
    session->isMediaServerOnline = [] { return true; };
    session->isCCDSetupComplete = [manager] { return manager->isCCDSetupComplete(); };
    downloads_ = QDDownloadManager::create(session);
    QXPCloudPhotoLinks links;
    links.readPhotoAlbums = [manager](std::vector<QXMediaRecordPtr>* list) {
        return manager->readPhotoAlbumsFromCCD(list);
    };
    links.readPhotos = [manager](std::vector<QXMediaRecordPtr>* list) { return manager->readPhotosFromCCD(list); };
    links.isCCDSetupComplete = [manager] { return manager->isCCDSetupComplete(); };
    links.hasMediaServer = [manager] { return manager->mediaServer() != nullptr; };
    auto downloads = downloads_;
    links.downloadManager = [downloads] { return downloads; };
    links.databasePath = bundle_.sub("PhotoData.db");
    library_ = QXPCloudPhotoManager2::create(std::move(links));
    photrail_ = QXPPhotrailManager::create(manager);
    playTo_ = QXPlayToManager::create();
    cast_ = QXPChromecastManager::create(playTo_, QXPSlideshowManager::init());
    QXPAppDelegate::Services services;
    services.cloudManager = manager;
    services.downloadManager = downloads_;
    services.cloudPhotoManager = library_;
    services.photrailManager = photrail_;
    services.castManager = cast_;
    delegate_ = std::make_shared<QXPAppDelegate>(services);
    // The account screens use the app's one manager, as in the program.
    QXAccountLinks::setCloudManager(manager);
    // A failure returns only from Launch, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(h_->launch(delegate_));
}

bool LaunchedAppTest::Until(const std::function<bool()>& done) {
    return zqe_test::Eventually([&] {
        // Advances before asking, so `done` sees what this step ran.
        h_->advance(0.05);
        return done();
    }, std::chrono::seconds(60));
}

UIViewControllerPtr LaunchedAppTest::Presented() const {
    // Null before Launch too, so a null result does not prove that the app is up.
    auto tabs = delegate_ ? delegate_->tabBarController() : nullptr;
    return tabs ? tabs->presentedViewController() : nullptr;
}

}  // namespace shell_test
