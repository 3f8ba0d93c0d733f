// "App against the loopback cloud": the test environment of the app's flow tests. One
// object sets up, in this process, what the installed app finds at launch:
//
//   - the loopback cloud, in process (or a running one, given by its services.json);
//   - a fresh sandbox (NSSandbox home and temporary folders in a temporary directory)
//     and the keychain's folder inside it;
//   - the daemon's configuration, written from the cloud's services.json into
//     "<home>/Documents/norvel/conf/common.conf" (ports, "caFile", "resolveList") exactly
//     as the app configures the daemon: by file, with no seam;
//   - platform/net's CA and resolve list from the same services.json, so the app's own
//     requests reach "www.<domain>" and "www-c1.<domain>" by name with verification on;
//   - the daemon started in process (CCDStart on "<home>/Documents/norvel") and stopped
//     with the bounded wait (StopDaemon);
//   - optionally the PC stand-in (zqe_pc::PcDevice) signed in as the user's PC
//     (StartPc).
//
// Use (gtest):
//
//   class MyFlowTest : public zqe_app_test::AppCloudTest {};
//   TEST_F(MyFlowTest, SignsIn) {
//       uint64_t uid = app().CreateAccount("kim", "pw").value();   // with "Photrail", "Cloud Doc"
//       uint64_t signedIn = 0;
//       ASSERT_EQ(app().SignIn("kim", "pw", &signedIn), 0);        // CCDILogin
//       ... CCDI operations, NSURLConnection requests ...
//   }
//
// Options (AppCloudTest::Options() to override, or AppAgainstCloud's constructor):
// a running cloud's services.json instead of one in process, or the in-process cloud's
// own options (its rules), whether the daemon is given the cloud's CA, extra
// configuration lines, whether the daemon starts in Start().
//
// Process-wide state it sets and restores: the NSSandbox roots, the keychain settings,
// platform/net's CA and resolve list, the daemon (one per process at a time, as in the
// app) and the daemon's log, whose first start in a process would otherwise keep every
// later daemon's lines in the first sandbox (LOG_ResetForTest once the daemon stopped).
// The HTTP client's CA and names are the daemon's own business (it applies its
// "caFile" and "resolveList"); the fixture never sets them.
//
// Thread safety: one thread (the test's, which is the main thread) drives it.
#ifndef ZQE_TESTING_APP_CLOUD_APP_CLOUD_FIXTURE_H
#define ZQE_TESTING_APP_CLOUD_APP_CLOUD_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_config.h"
#include "fake_peer_util.h"
#include "loopback_cloud.h"
#include "pc_device.h"
#include "test_support.h"

namespace zqe_app_test {

// The folder of the daemon's app data inside the sandbox's Documents folder.
inline constexpr const char* kDaemonFolder = "norvel";
// The stop bound of StopDaemon when none is given (the app's own bound at exit).
inline constexpr int kDefaultStopBoundMs = 30000;
// The bound of the settle at the end of a test (AppCloudTest::TearDown): the work the
// test left queued on the app platform, and what that work starts, ends within it.
inline constexpr std::chrono::milliseconds kSettleBound{30000};

struct AppCloudOptions {
    // A running cloud's services.json (e.g. the one zqe_cloud writes); empty: the fixture
    // starts a cloud of its own in process.
    std::string servicesJson;
    // The daemon's configuration gets "caFile" (the cloud's CA); off, the daemon checks
    // the cloud against the system trust store and a sign-in fails with -9610. platform/net
    // trusts the cloud's CA either way.
    bool trustCloudCa = true;
    // Further lines of the daemon's configuration ("name = value"), after the cloud's.
    std::vector<std::string> extraConfig;
    // Start the daemon in Start() (otherwise StartDaemon() later).
    bool startDaemon = true;
    // The options of the fixture's own cloud (not used with servicesJson); an empty data
    // folder takes one inside the fixture's temporary folder.
    zqe_cloud::CloudOptions cloud;
    // An existing folder to lay the sandbox in (its home, temporary folder and keychain),
    // e.g. a small disk's (zqe_test::SmallDisk) so that the app's own writes meet a full
    // disk while the cloud and the PC keep theirs; it must outlive the fixture, which
    // leaves what it put there to its owner. Empty: inside the fixture's temporary folder.
    std::string sandboxFolder;
};

class AppAgainstCloud {
public:
    explicit AppAgainstCloud(AppCloudOptions options = {});
    // Stops the daemon (StopDaemon with the default bound), the cloud, and restores the
    // process-wide state (the log too, once no daemon runs); the sandbox is removed.
    ~AppAgainstCloud();
    AppAgainstCloud(const AppAgainstCloud&) = delete;
    AppAgainstCloud& operator=(const AppAgainstCloud&) = delete;

    // Cloud, sandbox, configuration, platform/net settings, then (unless switched off)
    // the daemon. False with LastError() when a step failed.
    bool Start();
    const std::string& LastError() const { return error_; }

    // The cloud in process; null when the options named a running cloud.
    zqe_cloud::LoopbackCloud* Cloud() { return cloud_.get(); }
    // The cloud's services.json.
    const nlohmann::ordered_json& Services() const { return services_; }
    // Its ports and names, read from Services().
    const zqe_cloud::CloudAddresses& Addresses() const { return addresses_; }
    // "www.<domain>" and "www-c1.<domain>".
    std::string CentralHost() const { return "www." + addresses_.domain; }
    std::string ClusterHost() const { return "www-c1." + addresses_.domain; }

    // The sandbox's home, and the daemon's app-data folder "<home>/Documents/norvel".
    const std::string& Home() const { return home_; }
    std::string AppDataPath() const { return home_ + "/Documents/" + kDaemonFolder; }

    // Rewrites "<app data>/conf/common.conf" for the cloud with `options` (the next
    // daemon start reads it), or with exactly `text`. False with LastError().
    bool WriteConfig(const zqe_cloud::DaemonConfigOptions& options);
    bool WriteConfigText(const std::string& text);

    // CCDStart("zqe_app", AppDataPath()). False with LastError() unless CCD_START_OK.
    bool StartDaemon();
    bool DaemonRunning() const { return running_; }
    // The app's stop: CCDShutdown, then CCDWaitForExitFor(boundMs). True when the daemon
    // stopped within the bound (or was not running). Past the bound it logs "the daemon
    // did not stop within <n> ms; leaving through terminate" (standard error and the log)
    // and leaves through UIApplication::sharedApplication().terminate(), as the app does;
    // false when that returns (a host's exit hook normally ends the process there).
    bool StopDaemon(int boundMs = kDefaultStopBoundMs);

    // An account as the service makes it (POST /users: the user with "Photrail" and
    // "Cloud Doc"); the user id, nullopt when refused.
    std::optional<uint64_t> CreateAccount(const std::string& name, const std::string& password);
    // Publishes an update title (POST /updates of the control interface). False when
    // refused.
    bool PublishUpdate(const nlohmann::ordered_json& title);
    // CCDILogin; the daemon's code, and the user id in *userId on success.
    int SignIn(const std::string& name, const std::string& password, uint64_t* userId = nullptr);

    // The PC stand-in signed in to the cloud as `user`'s PC: linked, its media folder
    // ("<tmp dir>/pc", filled with the sample media) registered as a storage node
    // reached directly on 127.0.0.1, its catalog published. Start it after the daemon:
    // in this process it shares the HTTP client's CA and names, which the daemon applies
    // from its configuration. False with LastError(). Stopped by the destructor (before
    // the daemon) or StopPc(). Started again after StopPc(), it is the same PC on the
    // same port (which refuses connections while it is stopped), as a PC that restarts.
    bool StartPc(const std::string& user, const std::string& password);
    void StopPc();
    zqe_pc::PcDevice* Pc() { return pc_.get(); }

    // A control-interface call on the cloud (plain HTTP, JSON); the status (0 when no
    // answer came) and the JSON answer in *answer.
    int Control(const std::string& method, const std::string& path, const nlohmann::ordered_json& body,
                nlohmann::ordered_json* answer);

private:
    AppCloudOptions options_;
    std::string error_;
    zqe_test::TempDir dir_{"app_cloud"};
    std::unique_ptr<zqe_cloud::LoopbackCloud> cloud_;
    std::unique_ptr<zqe_pc::PcDevice> pc_;
    // What a stopped PC starts again with: the device it was and its port, held.
    zqe_pc::DeviceIdentity pcIdentity_;
    uint16_t pcPort_ = 0;
    std::unique_ptr<fake::RefusingPort> pcPortHeld_;
    nlohmann::ordered_json services_;
    zqe_cloud::CloudAddresses addresses_;
    std::string home_;
    bool running_ = false;
    bool processStateSet_ = false;
};

// A gtest fixture around AppAgainstCloud: SetUp starts it (failing the test when it
// cannot), TearDown stops it. The tests of a suite run in one process, so before the
// daemon stops TearDown runs the app platform until it is quiet (Clock::settle within
// kSettleBound: the main queue empty, no timer due, no platform block running), failing
// the test when it does not get there: what the test queued runs in that test, not in
// the next one. A derived fixture releases its objects before calling it.
class AppCloudTest : public ::testing::Test {
protected:
    virtual AppCloudOptions Options() const { return {}; }
    void SetUp() override;
    void TearDown() override;
    AppAgainstCloud& app() { return *app_; }

    std::unique_ptr<AppAgainstCloud> app_;
};

}  // namespace zqe_app_test

#endif
