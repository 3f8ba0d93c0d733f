#include "app_cloud_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ccd_core.hpp"
#include "ccdi.hpp"
#include "dispatch/clock.h"
#include "foundation/NSFileManager.h"
#include "keychain.h"
#include "log.h"
#include "net/NSURLConnection.h"
#include "uikit/UIApplication.h"

namespace zqe_app_test {

namespace {

using json = nlohmann::ordered_json;

bool HasBlank(const std::string& s) { return s.find_first_of(" \t\r\n") != std::string::npos; }

}  // namespace

AppAgainstCloud::AppAgainstCloud(AppCloudOptions options) : options_(std::move(options)) {}

// The PC and the daemon stop while the cloud they talk to is still up. Both stops do nothing when
// there is nothing to stop, so this also cleans up after a Start that failed halfway.
AppAgainstCloud::~AppAgainstCloud() {
    StopPc();
    StopDaemon();
    // The log's first start in the process wins: without the reset, the next test's
    // daemon would log into this sandbox, made again after it is removed. Only once no
    // daemon runs (a manager of the test may have started and stopped it).
    if (CCDWaitForExitFor(0)) LOG_ResetForTest();
    if (cloud_) cloud_->Stop();
    // False when Start failed before it touched the process's settings, which are then left as
    // they were.
    if (processStateSet_) {
        NSURLLoading_SetCAInfo("");
        NSURLLoading_SetResolveList("");
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
        Keychain_Configure(Keychain_DefaultSettings());
    }
}

bool AppAgainstCloud::Start() {
    // Checked before anything is started, so a refusal here leaves nothing to stop.
    if (HasBlank(dir_.path())) {
        error_ = "the temporary folder has a blank: " + dir_.path();
        return false;
    }
    if (options_.servicesJson.empty()) {
        // A copy, so that options_ keeps what the test asked for.
        zqe_cloud::CloudOptions cloud = options_.cloud;
        if (cloud.dataDir.empty()) cloud.dataDir = dir_.sub("cloud");
        cloud_ = std::make_unique<zqe_cloud::LoopbackCloud>(cloud);
        if (!cloud_->Start()) {
            error_ = "the loopback cloud did not start: " + cloud_->LastError();
            return false;
        }
        services_ = cloud_->ServicesJson();
    } else {
        std::ifstream in(options_.servicesJson);
        // With exceptions off, a file that is absent or not JSON gives a discarded value instead
        // of a throw, and ReadCloudAddresses below is the check it meets.
        services_ = json::parse(in, nullptr, false);
    }
    if (!zqe_cloud::ReadCloudAddresses(services_, &addresses_, &error_)) return false;

    const std::string sandbox = options_.sandboxFolder.empty() ? dir_.path() : options_.sandboxFolder;
    home_ = sandbox + "/home";
    std::error_code ec;
    std::filesystem::create_directories(home_ + "/Documents/" + kDaemonFolder, ec);
    // Runs only if the first call succeeded, as a second call would overwrite its error in ec.
    // Folders that already exist are no error.
    if (!ec) std::filesystem::create_directories(sandbox + "/tmp", ec);
    if (ec) {
        error_ = "cannot make the sandbox: " + ec.message();
        return false;
    }
    // Set before the first setting is changed, so that a failure at the keychain or the resolve
    // list is still undone by the destructor.
    processStateSet_ = true;
    NSSandbox_SetHomeDirectory(home_);
    NSSandbox_SetTemporaryDirectory(sandbox + "/tmp");
    KeychainSettings keychain = Keychain_DefaultSettings();
    keychain.rootFolder = sandbox + "/keychain";
    if (Keychain_Configure(keychain) != KEYCHAIN_STATUS_OK) {
        error_ = "the keychain cannot be configured";
        return false;
    }
    NSURLLoading_SetCAInfo(addresses_.caPath);
    if (!NSURLLoading_SetResolveList(addresses_.resolveList)) {
        error_ = "platform/net refused the cloud's resolve list";
        return false;
    }
    zqe_cloud::DaemonConfigOptions config;
    config.trustCloudCa = options_.trustCloudCa;
    config.extraLines = options_.extraConfig;
    if (!WriteConfig(config)) return false;
    return !options_.startDaemon || StartDaemon();
}

bool AppAgainstCloud::WriteConfig(const zqe_cloud::DaemonConfigOptions& options) {
    return zqe_cloud::WriteDaemonConfig(services_, AppDataPath(), options, &error_);
}

bool AppAgainstCloud::WriteConfigText(const std::string& text) {
    // ec is not read: a folder that could not be made shows as the failed write below.
    std::error_code ec;
    std::filesystem::create_directories(AppDataPath() + "/conf", ec);
    if (!NSData_writeToFile_atomically(text, AppDataPath() + "/conf/common.conf", true)) {
        error_ = "cannot write " + AppDataPath() + "/conf/common.conf";
        return false;
    }
    return true;
}

// A second call is a success that starts nothing. running_ knows only of a daemon started here,
// not of one a test started by other means.
bool AppAgainstCloud::StartDaemon() {
    if (running_) return true;
    if (CCDStart("zqe_app", AppDataPath().c_str(), nullptr, nullptr) != CCD_START_OK) {
        error_ = "CCDStart failed (see " + AppDataPath() + "/logs)";
        return false;
    }
    running_ = true;
    return true;
}

// Past the bound running_ stays true, so if terminate() returns, a later call, the destructor's
// included, tries the stop again.
bool AppAgainstCloud::StopDaemon(int boundMs) {
    if (!running_) return true;
    CCDShutdown();
    if (CCDWaitForExitFor(boundMs)) {
        running_ = false;
        return true;
    }
    std::fprintf(stderr, "the daemon did not stop within %d ms; leaving through terminate\n", boundMs);
    LOG_ERROR("the daemon did not stop within %d ms; leaving through terminate", boundMs);
    UIApplication::sharedApplication().terminate();
    return false;
}

bool AppAgainstCloud::StartPc(const std::string& user, const std::string& password) {
    if (pc_) return true;
    std::optional<zqe_pc::CloudEndpoints> cloud = zqe_pc::CloudEndpoints::FromServicesJson(services_);
    if (!cloud) {
        error_ = "services.json lacks what the PC stand-in needs";
        return false;
    }
    zqe_pc::PcOptions o;
    o.folder = dir_.sub("pc");
    o.user = user;
    o.password = password;
    o.cloud = *cloud;
    // On the first start the identity is a default one and the port 0. The values read back after
    // a successful start make the next one the same PC.
    o.identity = pcIdentity_;
    o.tunnels.port = pcPort_;
    auto pc = std::make_unique<zqe_pc::PcDevice>(o);
    const bool started = pc->Start();
    // Its listener binds beside the hold, so the port was never free.
    pcPortHeld_.reset();
    if (!started) {
        error_ = "the PC stand-in did not start: " + pc->LastError();
        return false;
    }
    // Kept only once it has started, so Pc() stays null after a failure and StartPc can be called
    // again.
    pc_ = std::move(pc);
    pcIdentity_ = pc_->Identity();
    pcPort_ = pc_->DirectPort();
    return true;
}

void AppAgainstCloud::StopPc() {
    if (!pc_) return;
    pc_->Stop();
    pc_.reset();
    // The hold lasts until the next StartPc or the end of the fixture. Port 0 means no port was
    // ever learned, so there is none to hold.
    if (pcPort_ != 0) pcPortHeld_ = std::make_unique<fake::RefusingPort>(pcPort_);
}

// Also 0 when the services name no control address or it makes no URL. The status is not judged
// here: callers compare it with 200. For a GET, `body` is ignored.
int AppAgainstCloud::Control(const std::string& method, const std::string& path, const json& body, json* answer) {
    auto control = services_.find("control");
    if (control == services_.end() || !control->is_string()) return 0;
    std::optional<NSURL> url = NSURL::URLWithString("http://" + control->get<std::string>() + path);
    if (!url) return 0;
    NSURLRequest request(*url, 30);
    request.setHTTPMethod(method);
    if (method != "GET") {
        request.setHTTPBody(body.dump());
        request.setValue_forHTTPHeaderField("application/json", "Content-Type");
    }
    std::optional<NSHTTPURLResponse> response;
    NSError error;
    const std::string text = NSURLConnection::sendSynchronousRequest_returningResponse_error(request, &response, &error);
    if (error || !response) return 0;
    // An answer that is not JSON becomes a discarded value, not an exception, so callers check its
    // shape before they read it.
    if (answer) *answer = json::parse(text, nullptr, false);
    return static_cast<int>(response->statusCode());
}

std::optional<uint64_t> AppAgainstCloud::CreateAccount(const std::string& name, const std::string& password) {
    json answer;
    if (Control("POST", "/users", json{{"name", name}, {"password", password}}, &answer) != 200) return std::nullopt;
    // An id that is absent, negative or a string counts as a refusal, where get() or operator[] on
    // the wrong type could throw.
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_unsigned()) return std::nullopt;
    return answer["id"].get<uint64_t>();
}

bool AppAgainstCloud::PublishUpdate(const json& title) {
    json answer;
    return Control("POST", "/updates", title, &answer) == 200;
}

// On failure *userId keeps the value it had.
int AppAgainstCloud::SignIn(const std::string& name, const std::string& password, uint64_t* userId) {
    ccd::LoginInput in;
    in.set_user_name(name);
    in.set_password(password);
    ccd::LoginOutput out;
    const int rc = CCDILogin(in, out);
    if (rc == 0 && userId) *userId = out.user_id();
    return rc;
}

void AppCloudTest::SetUp() {
    // Options() is called here and not in a constructor, where a derived fixture's override would
    // not yet be in effect.
    app_ = std::make_unique<AppAgainstCloud>(Options());
    ASSERT_TRUE(app_->Start()) << app_->LastError();
}

void AppCloudTest::TearDown() {
    if (app_) {
        // An expectation, not an assertion, so the daemon is stopped even when the work did not
        // end.
        EXPECT_TRUE(Clock::settle(kSettleBound)) << "the test's work on the app platform did not end within "
                                                 << kSettleBound.count() << " ms";
        // Stopped here although the destructor would do it too, because the destructor drops the
        // result and a late stop should fail the test.
        EXPECT_TRUE(app_->StopDaemon());
    }
    app_.reset();
}

}  // namespace zqe_app_test
