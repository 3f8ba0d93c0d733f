// zqe_run: the main job of tools/run. Two devices of one user and the user's PC, all on
// loopback, show the daemon at work:
//
//   1. the loopback cloud (zqe_cloud) starts on a fresh data folder, a user is made;
//   2. the user's PC (zqe_pc) signs in, publishes its media catalog, listens for tunnels;
//   3. devices A and B (zqe_device, each a daemon in its own process) sign in;
//   4. generated photos (EXIF capture dates) dropped into A's camera folder arrive in
//      B's photo-stream folder;
//   5. a change in A's synced folder arrives on B, and one made on B arrives on A;
//   6. B's media catalog fills from the PC's collection files, and B's loopback HTTP
//      service fetches a thumbnail and a photo from the PC over a tunnel.
//
// Each stage prints progress lines, then one "summary:" line per transfer (what went
// where, how long, byte-exact or not) and a "result:" line. Exit 0 only when every
// transfer was byte-exact; 1 otherwise, 2 on a usage error, 130 when interrupted.
// Every wait is bounded; everything started is stopped on every way out (each program
// runs in a process group of its own and dies with this one).
//
// With a display (DISPLAY set) and without --devices-only, the run is the app's instead:
// the cloud, the user, the PC and device A (its camera folder given the generated
// photos, then asked to sync) come up as above, then the photo app (app/main's zqe_app,
// the daemon inside) opens its window in a sandbox of its own under the work folder,
// configured for this cloud (--cloud). The user's name and password are printed once,
// for signing in as a new user would. Closing the window ends the run: everything it
// started is stopped. Without a display (or with --walkthrough) the app runs in an X
// server of the run's own and is walked through its screens, one capture per step
// (app_walkthrough.h), into --out (default: <build tree>/../walkthrough). --devices-only
// runs the devices' job alone. --work naming a folder a kept run left starts the cloud
// and the app again on it.
//
//   zqe_run [--work DIR] [--keep] [--photos N] [--timeout SECONDS] [--bin BUILD_DIR]
//           [--devices-only] [--walkthrough] [--idiom=phone|tablet] [--out DIR]
//           [--kill-app-after STEP] [--cast] [--help]
//
// --help prints tools/run_help.txt, one line for each option.
// --work: the folder for the cloud's data, the devices' folders and the logs (default: a
// fresh folder under $TMPDIR or /tmp, deleted at the end unless --keep). --bin: the build
// tree holding testing/cloud/zqe_cloud, testing/pc/zqe_pc and testing/device/zqe_device
// (default: the tree this program was built in). --timeout: the bound of each stage's
// wait (default 120). --idiom: the app's device (default tablet, landscape 1024x768).
// --cast: the project's UPnP renderer (testing/renderer's zqe_renderer) on loopback, the
// app's device search pointed at it and its cast switch written into its keychain as
// the maker's developer tool writes it; the walk-through then casts a photo to it.
#include <limits.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_walkthrough.h"
#include "keychain.h"
#include "keychain_item.h"
#include "password_file.h"
#include "pc_media.h"
#include "run_children.h"
#include "run_devices.h"
#include "run_help.h"
#include "run_http.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace zqe_run {
namespace {

// The cast scan's developer switch, where the maker's developer tool leaves it for the
// apps: the item's identifier and its shared group (under the team prefix).
constexpr const char* kCastSwitchIdentifier = "QXPlayToManagerKeychainIdentifier";
constexpr const char* kCastSwitchGroup = "com.norvel.cloud.Dev-Tool";

struct Options {
    std::string work;
    bool keep = false;
    int photos = 3;
    int timeoutSec = 120;
    std::string bin;
    bool devicesOnly = false;
    std::string idiom = "tablet";
    bool walkthrough = false;
    std::string out;
    std::string killAppAfter;  // --kill-app-after STEP: the walk-through's last step, then SIGKILL
    bool cast = false;         // --cast: a renderer on loopback and the cast switch on
};

// One transfer as the summary shows it.
struct Transfer {
    std::string what, route;
    int done = 0, expected = 0;
    uint64_t bytes = 0;
    bool exact = false;
    double seconds = 0;
    std::string note;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: zqe_run [--work DIR] [--keep] [--photos N] [--timeout SECONDS] [--bin BUILD_DIR]\n"
                 "               [--devices-only] [--walkthrough] [--idiom=phone|tablet] [--out DIR]\n"
                 "               [--kill-app-after STEP] [--cast]   (--help: what each is)\n");
    return 2;
}

std::optional<std::string> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

std::string Hex16(uint64_t v) {
    char b[17];
    std::snprintf(b, sizeof b, "%016" PRIx64, v);
    return b;
}

std::string RandomToken() {
    std::random_device rd;
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 20; ++i) s += kDigits[rd() % (sizeof kDigits - 1)];
    return s;
}

// The build tree this program lives in: <tree>/tools/zqe_run.
std::string OwnBuildTree() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    return fs::path(buf).parent_path().parent_path().string();
}

class MainJob {
public:
    explicit MainJob(Options o) : o_(std::move(o)), start_(Clock::now()) {}
    ~MainJob() { stopAll(); }

    int Run();

private:
    // Progress and failure lines.
    void say(const char* stage, const std::string& text);
    void fail(const char* stage, const std::string& text);
    double elapsed(Clock::time_point since) const {
        return std::chrono::duration<double>(Clock::now() - since).count();
    }
    std::chrono::milliseconds stageTimeout() const { return std::chrono::seconds(o_.timeoutSec); }
    // Polls `ready` every 100 ms until it holds, the time-out passes or Ctrl-C.
    bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

    bool setUp();
    bool startCloud();
    bool createUser();
    // The password goes to the PC and the devices in a file of the owner's in the work
    // folder (never on a command line, which every user of the machine can read), removed
    // once the last of them has signed in (forgetPassword) and at the stop at the latest.
    bool handOverPassword();
    void forgetPassword();
    bool startPc();
    bool startDevice(const char* label, Child* child, const fs::path& home);
    void started(const Child& child);
    bool waitReady(Child* child, json* ready);
    bool devicesAlive();
    // What a device reported since line `from`: event names with their counts.
    std::string eventDigest(Child* child, size_t from);
    std::chrono::milliseconds left(Clock::time_point since) const {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
        return std::max(stageTimeout() - spent, std::chrono::milliseconds(2000));
    }
    // The app's run: device A's photos, then the app's window until it is closed.
    bool dropPhotos(const char* stage, std::map<std::string, std::string>* sent);
    bool startApp(const std::string& display = {});
    void runApp();
    // The PC's album of multi-picture photos the walk-through opens (written before the
    // PC starts, so that it publishes them).
    bool writeMultiPictureAlbum();
    // --cast: the project's renderer on loopback, and the developer switch that lets the
    // app scan written into its keychain as the maker's developer tool writes it.
    bool startRenderer();
    bool writeCastSwitch();
    // The actions the renderer was told so far (polls left out), and its new lines said
    // as progress from line *seen on.
    std::vector<std::string> rendererCommands();
    void sayRendererLines(size_t* seen);
    // The app's documents folder (the one of its sandbox that holds the daemon's data).
    fs::path appDocuments() const;
    // Without a display (or with --walkthrough): the app in an X server of this run's
    // own, driven through its screens one capture per step.
    bool startXvfb();
    // Waits until device A reports no photo-stream upload pending (events from line `from`).
    bool awaitUploaded(const char* stage, size_t from);
    void runWalkthrough();
    // The files of the work folder that hold the password in clear (none may).
    void checkPasswordKept();
    // On a kept folder: the app again, which must come up signed in with its photo
    // stream and its thumbnails as they were, fetching none of them again.
    void runAgain();
    void photoStream();
    void folderSync();
    void pcMedia();
    // Asks a device to look through its folders now (its "sync" command).
    void prompt(Child* device, const char* stage, const char* label);
    // Lines of a device's daemon logs that contain `text`.
    int countInDaemonLog(const fs::path& home, const std::string& text);
    // Waits until `path` holds at least as many bytes as `expected`; true when they are
    // exactly `expected`.
    bool awaitCopy(const fs::path& path, const std::string& expected, std::chrono::milliseconds timeout);
    void printSummary();
    void showLogTails();
    void stopAll();
    void cleanUp();

    Options o_;
    Clock::time_point start_;
    fs::path work_, logs_;
    bool again_ = false;
    bool madeWork_ = false;
    Child cloud_, pc_, devA_, devB_, app_, xvfb_, renderer_;
    std::string rendererSearch_, rendererName_ = "Living Room TV";
    bool appRun_ = false, walkthrough_ = false;
    std::string display_;
    std::vector<std::string> captures_;
    int appStatus_ = -1;
    bool appKilled_ = false;  // ended by the SIGKILL --kill-app-after asked for
    bool appEndSaid_ = false;  // a failure line already says how the app ended (or that it did not)
    json services_;
    std::string user_ = "kim", password_;
    fs::path passwordFile_;
    json pcInfo_, readyA_, readyB_;
    fs::path pcFolder_, homeA_, homeB_;
    std::vector<Transfer> transfers_;
    std::vector<std::string> failures_;
};

void MainJob::say(const char* stage, const std::string& text) {
    std::printf("[%6.1fs] %-8s %s\n", elapsed(start_), stage, text.c_str());
    std::fflush(stdout);
}

void MainJob::fail(const char* stage, const std::string& text) {
    say(stage, "FAILED: " + text);
    failures_.push_back(std::string(stage) + ": " + text);
}

bool MainJob::waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (ready()) return true;
        if (Interrupted() || Clock::now() >= deadline) return false;
        Nap(100);
    }
}

bool MainJob::setUp() {
    if (o_.bin.empty()) o_.bin = OwnBuildTree();
    if (o_.work.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zqe_run.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()) == nullptr) {
            fail("setup", "cannot make a work folder under " + pattern);
            return false;
        }
        work_ = buf.data();
        madeWork_ = true;
    } else {
        work_ = o_.work;
        std::error_code ec;
        if (fs::exists(work_ / "cloud", ec)) {
            // A kept run: the app starts again on its sandbox, against the same cloud.
            if (o_.devicesOnly || !fs::exists(work_ / "app", ec)) {
                fail("setup", work_.string() + " was used before by a run without the app; give a fresh folder");
                return false;
            }
            again_ = true;
        }
        fs::create_directories(work_, ec);
        if (ec) {
            fail("setup", "cannot make " + work_.string() + ": " + ec.message());
            return false;
        }
    }
    std::error_code ec;
    // Absolute: the app's folders (XDG_*_HOME) are named from it, and a relative one
    // would not count.
    const fs::path absolute = fs::absolute(work_, ec);
    if (ec) {
        fail("setup", "cannot name " + work_.string() + " from the root: " + ec.message());
        return false;
    }
    work_ = absolute;
    // The logs of a run again on a kept folder go beside the first run's.
    logs_ = work_ / (again_ ? "logs-again" : "logs");
    fs::create_directories(logs_, ec);
    // A run again makes no user: the app is signed in already, and the password of the
    // first run is in no file.
    if (!again_) password_ = RandomToken();
    say("setup", "work folder " + work_.string() + (again_ ? " (kept: the app starts again on it)" : "") +
                     ", programs from " + o_.bin);
    return !ec;
}

bool MainJob::startCloud() {
    // Its ports kept: a cloud started again on a kept folder listens where it did, where a
    // kept device or app looks for it.
    std::string error;
    const bool up = StartCloud(&cloud_, o_.bin + "/testing/cloud/zqe_cloud", work_ / "cloud",
                               (logs_ / "cloud.log").string(), true, &services_, &error);
    if (cloud_.Pid() > 0) started(cloud_);
    if (!up) {
        fail("cloud", error);
        return false;
    }
    say("cloud", "loopback cloud up: identity " + services_.value("ias", "") + ", storage " +
                     services_.value("vcs", "") + ", notification " + services_.value("ans", "") + ", relay " +
                     services_.value("pxd", ""));
    return true;
}

bool MainJob::createUser() {
    std::string id, error;
    if (!CreateUser(services_, user_, password_, &id, &error)) {
        fail("user", error);
        return false;
    }
    say("user", "user \"" + user_ + "\" made (id " + id + ")");
    return true;
}

bool MainJob::handOverPassword() {
    std::string error;
    if (!zqe_testing::WritePasswordFile((work_ / "password").string(), password_, &error)) {
        fail("user", "cannot hand the password over: " + error);
        return false;
    }
    passwordFile_ = work_ / "password";
    return true;
}

void MainJob::forgetPassword() {
    if (passwordFile_.empty()) return;
    std::error_code ec;
    fs::remove(passwordFile_, ec);
    if (ec) fail("secrets", "cannot remove " + passwordFile_.string() + ": " + ec.message());
    else say("secrets", "the password file the PC and the devices read is removed");
    passwordFile_.clear();
}

bool MainJob::startPc() {
    pcFolder_ = work_ / "pc" / "media";
    std::error_code ec;
    fs::create_directories(pcFolder_, ec);
    const std::string servicesPath = (work_ / "cloud" / "services.json").string();
    if (!pc_.Start("pc",
                   {o_.bin + "/testing/pc/zqe_pc", "--cloud", servicesPath, "--user", user_, "--password-file",
                    passwordFile_.string(), "--folder", pcFolder_.string(), "--relay", "--camera-photos"},
                   (logs_ / "pc.log").string())) {
        fail("pc", pc_.Error());
        return false;
    }
    started(pc_);
    std::string line;
    if (!pc_.WaitForLine([](const std::string& l) { return ParseJsonLine(l).has_value(); }, stageTimeout(), &line)) {
        fail("pc", "the PC did not sign in (see " + pc_.LogPath() + ")");
        return false;
    }
    pcInfo_ = *ParseJsonLine(line);
    const zqe_pc::Catalog cat = zqe_pc::ReadCatalog(pcFolder_.string());
    say("pc", "the user's PC is up (device " + pcInfo_.value("device_id", json()).dump() + ", tunnel port " +
                  pcInfo_.value("direct_port", json()).dump() + "), " + std::to_string(cat.objects.size()) +
                  " media objects published");
    return true;
}

bool MainJob::startDevice(const char* label, Child* child, const fs::path& home) {
    DeviceSetup d;
    d.program = o_.bin + "/testing/device/zqe_device";
    d.services = (work_ / "cloud" / "services.json").string();
    d.home = home;
    d.user = user_;
    d.passwordFile = passwordFile_.string();
    d.name = std::string("device ") + label;
    if (std::string(label) == "B") {
        // Device B's thumbnail requests go to the PC instead of to the copies its metadata
        // sync keeps, so that the thumbnail below crosses a tunnel like the photo.
        d.extra = {"--conf", "useThumbnailCache=0"};
    }
    const std::string stage = std::string("device") + label;
    std::string error;
    if (!StartDevice(child, d, stage, (logs_ / (stage + ".log")).string(), &error)) {
        fail(stage.c_str(), error);
        return false;
    }
    started(*child);
    return true;
}

void MainJob::started(const Child& child) {
    say(child.Name().c_str(), child.Name() + " started as process " + std::to_string(child.Pid()));
}

bool MainJob::waitReady(Child* child, json* ready) {
    const char* stage = child->Name().c_str();
    std::string error;
    if (!WaitDeviceReady(child, stageTimeout(), ready, &error)) {
        fail(stage, error);
        return false;
    }
    say(stage, "signed in as device " + ready->value("device_id", json()).dump() + ", loopback HTTP service on port " +
                   ready->value("http_port", json()).dump());
    return true;
}

std::string MainJob::eventDigest(Child* child, size_t from) {
    std::map<std::string, int> counts;
    const std::vector<std::string> lines = child->Lines();
    for (size_t i = from; i < lines.size(); ++i) {
        const auto j = ParseJsonLine(lines[i]);
        if (j && j->contains("event") && (*j)["event"].is_string()) ++counts[(*j)["event"].get<std::string>()];
    }
    std::string s;
    for (const auto& [name, n] : counts) s += (s.empty() ? "" : ", ") + name + " x" + std::to_string(n);
    return s.empty() ? "no events" : s;
}

bool MainJob::devicesAlive() {
    bool ok = true;
    for (Child* c : {&devA_, &devB_}) {
        if (!c->Running()) {
            fail(c->Name().c_str(), "the device program exited (see " + c->LogPath() + ")");
            ok = false;
        }
    }
    return ok;
}

bool MainJob::awaitCopy(const fs::path& path, const std::string& expected, std::chrono::milliseconds timeout) {
    std::optional<std::string> got;
    waitUntil(
        [&] {
            std::error_code ec;
            if (!fs::is_regular_file(path, ec)) return false;
            if (fs::file_size(path, ec) < expected.size()) return false;
            got = ReadFile(path);
            return got.has_value() && got->size() >= expected.size();
        },
        timeout);
    return got && *got == expected;
}

bool MainJob::dropPhotos(const char* stage, std::map<std::string, std::string>* sent) {
    for (int i = 0; i < o_.photos; ++i) {
        const CameraPhoto photo = GeneratedPhoto(i);
        if (photo.bytes.empty() || !WriteFileAtomically(homeA_ / "camera" / photo.name, photo.bytes)) {
            fail(stage, "cannot write " + photo.name);
            return false;
        }
        (*sent)[photo.name] = photo.bytes;
        say(stage, "dropped " + photo.name + " (" + std::to_string(photo.bytes.size()) + " bytes, taken " + photo.date +
                       ") into device A's camera folder");
    }
    prompt(&devA_, stage, "A");
    return true;
}

bool MainJob::startApp(const std::string& display) {
    const fs::path home = work_ / "app";
    std::error_code ec;
    for (const char* sub : {"data", "config", "cache", "tmp"}) fs::create_directories(home / sub, ec);
    if (ec) {
        fail("app", "cannot make the app's sandbox under " + home.string() + ": " + ec.message());
        return false;
    }
    // The app's photo library is the pictures folder its user-dirs file names, else
    // $HOME/Pictures: the user's own. Here it is a folder of the run's that is not made:
    // the app's library is empty whatever the user's home holds (a folder that is not
    // there refuses nothing, so no photo-access alert comes).
    if (!WriteFileAtomically(home / "config" / "user-dirs.dirs",
                             "XDG_PICTURES_DIR=\"" + (home / "Pictures").string() + "\"\n")) {
        fail("app", "cannot write the app's user-dirs file under " + home.string());
        return false;
    }
    // The app's own folders (its documents with the daemon's data, its keychain, its
    // preferences and caches) all follow these, so the run leaves the user's alone.
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_CACHE_HOME=" + (home / "cache").string(),
                                    "TMPDIR=" + (home / "tmp").string()};
    std::vector<std::string> argv = {o_.bin + "/app/main/zqe_app", "--cloud",
                                     (work_ / "cloud" / "services.json").string(), "--idiom=" + o_.idiom};
    // The walk-through's app: on this run's own display, and told what to capture on its
    // standard input (which, when this program goes, ends and takes the app with it).
    // The phone is the 3.5-inch one upright, as the screens' offscreen pictures show it.
    if (o_.idiom == "phone") argv.insert(argv.end(), {"--screen=480", "--orientation=portrait"});
    const bool control = !display.empty();
    if (control) {
        env.push_back("DISPLAY=" + display);
        // With no session bus named, Qt's accessibility bridge has the D-Bus library launch
        // one for the display: a fork of the app's many threads that now and then hangs,
        // and the app's main thread waits for it for ever (no first screen, no quit). An
        // address that fails at once launches nothing; a bus the environment names is used.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr || *bus == '\0')
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/no-session-bus");
        // The walk-through reads what it mails from the app's outbox.
        argv.insert(argv.end(), {"--control", "--mail-outbox"});
    }
    if (!rendererSearch_.empty()) argv.insert(argv.end(), {"--cast-search", rendererSearch_});
    if (!app_.Start("app", argv, (logs_ / "app.log").string(), control, env)) {
        fail("app", app_.Error());
        return false;
    }
    started(app_);
    return true;
}

bool MainJob::writeMultiPictureAlbum() {
    const fs::path album = pcFolder_ / "Photos" / kMultiPictureAlbum;
    std::error_code ec;
    // The PC makes its sample media only into an empty folder: they come first, as the
    // PC makes them (--camera-photos), then the album beside them.
    fs::create_directories(pcFolder_, ec);
    if (fs::is_empty(pcFolder_, ec) && !zqe_pc::MakeSampleMedia(pcFolder_.string(), zqe_pc::SamplePhotos::camera)) {
        fail("pc", "cannot make the PC's sample media in " + pcFolder_.string());
        return false;
    }
    fs::create_directories(album, ec);
    // The free-focus photo is the album's older (its file the earlier): the list's first
    // tile, and the multi-angle photo one page on.
    auto when = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const MultiPicturePhoto& photo : MultiPictureAlbumPhotos()) {
        if (photo.bytes.empty() || !WriteFileAtomically(album / photo.name, photo.bytes)) {
            fail("pc", "cannot write " + (album / photo.name).string());
            return false;
        }
        fs::last_write_time(album / photo.name, when, ec);
        when += std::chrono::minutes(1);
    }
    say("pc", std::string("the PC's album ") + kMultiPictureAlbum + " holds a free-focus and a multi-angle photo");
    return true;
}

bool MainJob::startRenderer() {
    const fs::path fetches = logs_ / "renderer";
    std::error_code ec;
    fs::create_directories(fetches, ec);
    if (!renderer_.Start("renderer",
                         {o_.bin + "/testing/renderer/zqe_renderer", "--name", rendererName_, "--fetches", fetches.string()},
                         (logs_ / "renderer.log").string(), true)) {
        fail("cast", renderer_.Error());
        return false;
    }
    started(renderer_);
    std::string line;
    if (!renderer_.WaitForLine(
            [](const std::string& l) {
                const auto j = ParseJsonLine(l);
                return j && j->value("ready", false);
            },
            stageTimeout(), &line)) {
        fail("cast", "the renderer did not come up (see " + renderer_.LogPath() + ")");
        return false;
    }
    rendererSearch_ = ParseJsonLine(line)->value("search", "");
    say("cast", "the renderer \"" + rendererName_ + "\" answers cast device searches on " + rendererSearch_);
    return true;
}

bool MainJob::writeCastSwitch() {
    // As the maker's developer tool writes it: a program of its own bundle, entitled to
    // the tools' shared group only, into the keychain folder the app uses (its
    // XDG_DATA_HOME's).
    KeychainSettings tool = Keychain_DefaultSettings();
    tool.rootFolder = (work_ / "app" / "data" / "zqe" / "keychain").string();
    tool.bundleId = "com.norvel.cloud.devtool";
    const std::string group = tool.bundleSeedId + "." + kCastSwitchGroup;
    tool.accessGroups = {group};
    const KeychainSettings saved = Keychain_GetSettings();
    int rc = Keychain_Configure(tool);
    if (rc == KEYCHAIN_STATUS_OK) rc = KeychainGenericPasswordItem(kCastSwitchIdentifier, group).setValueData("1");
    Keychain_Configure(saved);
    if (rc != KEYCHAIN_STATUS_OK) {
        fail("cast", "the keychain refused the cast switch (status " + std::to_string(rc) + ")");
        return false;
    }
    say("cast", "the developer switch that lets the app scan for cast devices is on in its keychain");
    return true;
}

std::vector<std::string> MainJob::rendererCommands() {
    std::vector<std::string> out;
    for (const std::string& l : renderer_.Lines())
        if (const auto j = ParseJsonLine(l); j && j->contains("command")) out.push_back(j->value("command", ""));
    return out;
}

void MainJob::sayRendererLines(size_t* seen) {
    const std::vector<std::string> lines = renderer_.Lines();
    for (; *seen < lines.size(); ++*seen) {
        const auto j = ParseJsonLine(lines[*seen]);
        if (!j) continue;
        if (j->contains("command"))
            say("cast", "the renderer was told " + j->value("command", "") +
                            (j->contains("args") && (*j)["args"].contains("CurrentURI")
                                 ? " " + (*j)["args"].value("CurrentURI", "")
                                 : std::string()));
        else if (j->contains("fetch") && j->value("status", 0) == 0)
            say("cast", "the renderer got no answer fetching " + j->value("fetch", ""));
        else if (j->contains("fetch"))
            say("cast", "the renderer fetched " + j->value("fetch", "") + ": status " +
                            std::to_string(j->value("status", 0)) + ", " + std::to_string(j->value("bytes", 0)) +
                            " bytes");
    }
}

fs::path MainJob::appDocuments() const {
    // Its sandbox home is a folder of XDG_DATA_HOME named after the app; its documents
    // hold the daemon's data ("norvel").
    std::error_code ec;
    for (auto it = fs::directory_iterator(work_ / "app" / "data", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (fs::is_directory(it->path() / "Documents" / "norvel", ec)) return it->path() / "Documents";
    return {};
}

void MainJob::runApp() {
    const char* stage = "photos";
    std::map<std::string, std::string> sent;
    if (!dropPhotos(stage, &sent) || Interrupted()) return;
    if (o_.cast && (!startRenderer() || !writeCastSwitch())) return;
    if (!startApp()) return;
    appRun_ = true;
    say("app", "the photo app's window is open (" + o_.idiom + "); sign in as a new user would:");
    // Shown once, here only: no program is given it on a command line, and the file the
    // PC and the device read it from is gone.
    std::printf("\n    user name: %s\n    password:  %s\n\n", user_.c_str(), password_.c_str());
    std::fflush(stdout);
    if (o_.cast)
        say("cast", "the renderer \"" + rendererName_ + "\" is on the cast button's list; what it is told shows here");
    say("app", "close the window to end the run (Ctrl-C ends it too)");
    size_t rendererLines = 0;
    while (!Interrupted() && app_.Running()) {
        if (o_.cast) sayRendererLines(&rendererLines);
        Nap(200);
    }
    if (!app_.Running()) {
        appStatus_ = app_.Stop(0);
        say("app", "the app " + DescribeExit(appStatus_) + (WIFEXITED(appStatus_) ? "" : " (see " + app_.LogPath() + ")"));
    }
}

bool MainJob::startXvfb() {
    const std::string xvfb = FindOnPath("Xvfb");
    if (xvfb.empty()) {
        fail("display", "Xvfb is not installed (tools/install-deps installs it)");
        return false;
    }
    // Local connections only; it writes the display's number on its standard output.
    if (!xvfb_.Start("xvfb", {xvfb, "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-ac"},
                     (logs_ / "xvfb.log").string())) {
        fail("display", xvfb_.Error());
        return false;
    }
    started(xvfb_);
    std::string line;
    if (!xvfb_.WaitForLine(
            [](const std::string& l) {
                return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos;
            },
            std::chrono::seconds(30), &line)) {
        fail("display", "Xvfb gave no display (see " + xvfb_.LogPath() + ")");
        return false;
    }
    display_ = ":" + line;
    say("display", "Xvfb on display " + display_);
    return true;
}

bool MainJob::awaitUploaded(const char* stage, size_t from) {
    // Device A reports its photo-stream uploads; once none is pending the cloud holds
    // every photo, so the app's first listing finds them all.
    const bool done = AwaitPhotoStreamUploaded(&devA_, from, stageTimeout());
    if (!done) fail(stage, "device A did not upload its photos in time (see " + devA_.LogPath() + ")");
    else say(stage, "device A uploaded them to the photo stream");
    return done;
}

void MainJob::runWalkthrough() {
    const char* stage = "photos";
    std::map<std::string, std::string> sent;
    const size_t from = devA_.LineCount();
    if (!dropPhotos(stage, &sent) || !awaitUploaded(stage, from) || Interrupted() || !startXvfb()) return;
    if (o_.cast && (!startRenderer() || !writeCastSwitch())) return;
    if (!startApp(display_)) return;
    appRun_ = walkthrough_ = true;
    // Shown once, here only: no program is given it on a command line, and the file the
    // PC and the device read it from is gone; the walk-through types it.
    std::printf("\n    user name: %s\n    password:  %s\n\n", user_.c_str(), password_.c_str());
    std::fflush(stdout);
    WalkthroughSetup w;
    w.idiom = o_.idiom;
    w.appLogs = work_ / "app" / "tmp";
    w.out = o_.out.empty() ? fs::path(o_.bin).parent_path() / "walkthrough" : fs::path(o_.out);
    w.logs = logs_;
    w.user = user_;
    w.password = password_;
    w.photos = o_.photos;
    w.stepBound = std::chrono::seconds(o_.timeoutSec);
    w.lastStep = o_.killAppAfter;
    // The PC's albums are the folders of its photos.
    {
        std::error_code ec;
        for (auto it = fs::directory_iterator(pcFolder_ / "Photos", ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec)) w.pcAlbums.push_back(it->path().filename().string());
        std::sort(w.pcAlbums.begin(), w.pcAlbums.end());
    }
    int extra = 0;
    w.dropAnotherPhoto = [this, &extra] {
        char name[64];
        std::snprintf(name, sizeof name, "20240620_1200%02d.jpg", extra);
        const std::string jpeg = zqe_pc::MakeCameraJpeg(4000, 3000, 900 + extra++, "2024:06:20 12:00:00", 8);
        if (jpeg.empty() || !WriteFileAtomically(homeA_ / "camera" / name, jpeg)) return false;
        say("walk", std::string("dropped ") + name + " into device A's camera folder");
        prompt(&devA_, "walk", "A");
        return true;
    };
    w.photoFiles = [this](const std::string& title) {
        std::vector<std::string> files;
        if (title.empty() || title.find('/') != std::string::npos || title == "." || title == "..") return files;
        if (auto bytes = ReadFile(homeA_ / "camera" / title)) {
            files.push_back(*bytes);
            files.push_back(zqe_pc::ScaleJpegKeepingExif(*bytes));
            return files;
        }
        // A PC photo: its albums are the sub-folders of its served folder, and the catalog
        // titles a photo by its file name without the extension.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(pcFolder_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::path& p = it->path();
            if ((p.filename() == title || p.stem() == title) && it->is_regular_file(ec))
                if (auto bytes = ReadFile(p)) files.push_back(*bytes);
        }
        return files;
    };
    w.dropMultiPicture = [this] {
        const std::string name = "DSCF0001.MPO";
        if (!WriteFileAtomically(homeA_ / "camera" / name, CameraMultiPicture())) return std::string();
        say("walk", "dropped the multi-picture file " + name + " into device A's camera folder");
        prompt(&devA_, "walk", "A");
        return name;
    };
    w.appDocuments = [this] { return appDocuments(); };
    if (o_.cast) {
        w.castCommands = [this] { return rendererCommands(); };
        w.castDevice = rendererName_;
    }
    w.say = [this](const std::string& text) { say("walk", text); };
    say("walk", "the walk-through starts (" + o_.idiom + "); captures go to " + w.out.string());
    AppWalkthrough walk(std::move(w), &app_, display_);
    const bool passed = walk.Run();
    captures_ = walk.Captures();
    if (!passed) {
        fail("walk", "step " + walk.Failed());
        appEndSaid_ = app_.Status() != -1;
    }
    if (passed && !o_.killAppAfter.empty()) {
        // Ended as a crash ends it: no chance to save or close anything.
        app_.Signal(SIGKILL);
        if (app_.WaitExit(std::chrono::seconds(40))) {
            appStatus_ = app_.Stop(0);
            appKilled_ = WIFSIGNALED(appStatus_) && WTERMSIG(appStatus_) == SIGKILL;
            say("app", "killed with SIGKILL after the step " + o_.killAppAfter + ", as asked");
        }
        if (!appKilled_) {
            fail("app", "the app did not end on SIGKILL");
            appEndSaid_ = true;
        }
        return;
    }
    // The app goes as a user would close it.
    app_.Send("quit");
    if (app_.WaitExit(std::chrono::seconds(40))) {
        appStatus_ = app_.Stop(0);
    } else {
        fail("app", "the app did not end after \"quit\"");
        appEndSaid_ = true;
    }
}

namespace {

// The files of the app's photo-stream copies and thumbnails: name -> (size, change time).
std::map<std::string, std::pair<uintmax_t, int64_t>> MirrorFiles(const fs::path& appHome) {
    std::map<std::string, std::pair<uintmax_t, int64_t>> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(appHome, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        const std::string rel = fs::relative(it->path(), appHome, fec).string();
        if (rel.find("/CR_DOWN/") == std::string::npos && rel.find("/Caches/photrail/") == std::string::npos) continue;
        const auto when = fs::last_write_time(it->path(), fec).time_since_epoch();
        files[rel] = {it->file_size(fec), std::chrono::duration_cast<std::chrono::nanoseconds>(when).count()};
    }
    return files;
}

}  // namespace

void MainJob::runAgain() {
    const char* stage = "again";
    const auto before = MirrorFiles(work_ / "app");
    int photos = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(homeA_ / "camera", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        photos += it->path().extension() == ".jpg" ? 1 : 0;
    say(stage, "the kept app holds " + std::to_string(before.size()) + " photo-stream copies and thumbnails of " +
                   std::to_string(photos) + " photos");
    if (before.empty() || photos == 0) {
        fail(stage, "the kept folder holds no photo stream of the app's");
        return;
    }
    if (!startXvfb()) return;
    WalkthroughSetup w;
    w.idiom = o_.idiom;
    w.appLogs = work_ / "app" / "tmp";
    w.out = o_.out.empty() ? fs::path(o_.bin).parent_path() / "walkthrough" : fs::path(o_.out);
    w.logs = logs_;
    w.user = user_;
    w.photos = photos;
    w.stepBound = std::chrono::seconds(o_.timeoutSec);
    w.say = [this](const std::string& text) { say("again", text); };
    AppWalkthrough walk(std::move(w), &app_, display_);
    // The kept log holds the first run's lines, among them the very ones the steps wait
    // for (the set-up, the loading alert's end): only what the new app writes counts.
    walk.SkipEarlierLog();
    if (!startApp(display_)) return;
    appRun_ = walkthrough_ = true;
    const bool passed = walk.RunAgain();
    captures_ = walk.Captures();
    if (!passed) {
        fail(stage, "step " + walk.Failed());
        appEndSaid_ = app_.Status() != -1;
    }
    app_.Send("quit");
    if (app_.WaitExit(std::chrono::seconds(40))) {
        appStatus_ = app_.Stop(0);
    } else {
        fail("app", "the app did not end after \"quit\"");
        appEndSaid_ = true;
    }
    // Nothing fetched twice: every copy and thumbnail as it was. (A photo the first run's
    // app never saw may be added.)
    const auto after = MirrorFiles(work_ / "app");
    int changed = 0, added = 0;
    for (const auto& [name, info] : after) {
        const auto it = before.find(name);
        if (it == before.end()) {
            ++added;
            say(stage, "new since the first run: " + name);
        } else if (it->second != info) {
            ++changed;
            say(stage, "written again: " + name);
        }
    }
    const int lost = static_cast<int>(std::count_if(before.begin(), before.end(),
                                                    [&](const auto& e) { return after.count(e.first) == 0; }));
    if (added > 0) say(stage, std::to_string(added) + " photos new since the first run were fetched");
    if (changed + lost > 0) {
        fail(stage, std::to_string(changed) + " copies written again, " + std::to_string(lost) + " lost");
    } else {
        say(stage, "every photo-stream copy and thumbnail is as it was; nothing was fetched again");
    }
}

void MainJob::checkPasswordKept() {
    const std::vector<std::string> holding = FilesHolding(work_, password_);
    for (const std::string& f : holding) fail("secrets", "the password is in clear in " + f);
    if (holding.empty()) say("secrets", "no file of the work folder holds the password");
}

void MainJob::photoStream() {
    const char* stage = "photos";
    const auto t0 = Clock::now();
    Transfer t;
    t.what = "photo stream";
    t.route = "device A camera folder -> cloud -> device B photo-stream folder";
    t.expected = o_.photos;
    const size_t eventsA = devA_.LineCount(), eventsB = devB_.LineCount();
    std::map<std::string, std::string> sent;
    if (!dropPhotos(stage, &sent)) {
        transfers_.push_back(t);
        return;
    }
    // The stream keeps one folder per taking device: device A's id.
    const std::string fromA = std::to_string(readyA_.value("device_id", uint64_t{0}));
    bool exact = true;
    for (const auto& [name, bytes] : sent) {
        const auto t1 = Clock::now();
        const bool same = awaitCopy(homeB_ / "photos" / fromA / name, bytes, left(t0));
        if (same) {
            ++t.done;
            t.bytes += bytes.size();
            say(stage, name + " arrived in device B's photo-stream folder, byte-exact (waited " +
                           std::to_string(static_cast<int>(elapsed(t1) * 1000)) + " ms)");
        } else if (!Interrupted()) {
            exact = false;
            std::error_code ec;
            fail(stage, name + (fs::exists(homeB_ / "photos" / fromA / name, ec) ? " arrived on device B but differs"
                                                                         : " did not arrive on device B in time"));
        }
        if (Interrupted()) break;
    }
    t.exact = exact && t.done == t.expected;
    t.seconds = elapsed(t0);
    transfers_.push_back(t);

    // The stream also carries a low-resolution copy of each photo, which the cloud makes
    // by scaling the picture down (its Exif kept); device B keeps them in its low-resolution folder.
    Transfer low;
    low.what = "photo lowres";
    low.route = "cloud's scaled copies -> device B low-resolution folder";
    low.expected = static_cast<int>(sent.size());
    const auto tl = Clock::now();
    for (const auto& [name, bytes] : sent) {
        if (Interrupted()) break;
        const std::string scaled = zqe_pc::ScaleJpegKeepingExif(bytes);
        if (awaitCopy(homeB_ / "lowres" / fromA / name, scaled, left(t0))) {
            ++low.done;
            low.bytes += scaled.size();
        } else if (!Interrupted()) {
            fail(stage, "the low-resolution copy of " + name + " did not arrive on device B byte-exact in time");
        }
    }
    low.exact = low.done == low.expected;
    low.seconds = elapsed(tl);
    if (low.exact) {
        say(stage, "device B holds the low-resolution copy of each, byte-exact (" + std::to_string(low.bytes) +
                       " bytes)");
    }
    transfers_.push_back(low);
    say(stage, "device A reported " + eventDigest(&devA_, eventsA));
    say(stage, "device B reported " + eventDigest(&devB_, eventsB));
}

void MainJob::folderSync() {
    const char* stage = "folders";
    const auto t0 = Clock::now();
    Transfer ab, ba;
    ab.what = ba.what = "folder sync";
    ab.route = "device A synced folder -> cloud -> device B";
    ba.route = "device B synced folder -> cloud -> device A";
    ab.expected = ba.expected = 1;
    const size_t eventsA = devA_.LineCount(), eventsB = devB_.LineCount();
    const std::string noteA = "A note written on device A at +" + std::to_string(elapsed(start_)) + " s.\n";
    if (!WriteFileAtomically(homeA_ / "sync" / "from-A.txt", noteA)) {
        fail(stage, "cannot write device A's synced file");
        return;
    }
    say(stage, "wrote from-A.txt in device A's synced folder");
    prompt(&devA_, stage, "A");
    if (awaitCopy(homeB_ / "sync" / "from-A.txt", noteA, stageTimeout())) {
        ab.done = 1;
        ab.bytes = noteA.size();
        ab.exact = true;
        say(stage, "from-A.txt arrived on device B, byte-exact");
    } else {
        fail(stage, "from-A.txt did not arrive on device B byte-exact in time");
    }
    ab.seconds = elapsed(t0);
    transfers_.push_back(ab);
    if (Interrupted()) return;

    const auto t1 = Clock::now();
    const std::string noteB = noteA + "Edited on device B.\n";
    const std::string newB(2048, 'b');
    bool wrote = WriteFileAtomically(homeB_ / "sync" / "from-A.txt", noteB) &&
                 WriteFileAtomically(homeB_ / "sync" / "from-B.bin", newB);
    if (!wrote) {
        fail(stage, "cannot write device B's synced files");
        return;
    }
    ba.expected = 2;
    say(stage, "edited from-A.txt and wrote from-B.bin in device B's synced folder");
    prompt(&devB_, stage, "B");
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{{"from-A.txt", noteB},
                                                                                       {"from-B.bin", newB}}) {
        if (awaitCopy(homeA_ / "sync" / name, bytes, left(t1))) {
            ++ba.done;
            ba.bytes += bytes.size();
            say(stage, name + " reached device A, byte-exact");
        } else {
            fail(stage, name + " did not reach device A byte-exact in time");
        }
    }
    ba.exact = ba.done == ba.expected;
    ba.seconds = elapsed(t1);
    transfers_.push_back(ba);
    say(stage, "device A reported " + eventDigest(&devA_, eventsA));
    say(stage, "device B reported " + eventDigest(&devB_, eventsB));
}

// What device B's media handler logs when it sends a thumbnail request on to the PC,
// and when it takes the thumbnail from the cloud's copy instead.
constexpr const char* kThumbViaTunnel = "CloudPC is ONLINE, fetch thumbnail from";
constexpr const char* kThumbViaCloud = "CloudPC not accessible, fetch thumbnail from VCS";

void MainJob::prompt(Child* device, const char* stage, const char* label) {
    // As the app does when the camera roll or a synced folder changed: the device looks
    // through its folders again.
    if (const auto rc = AskToSync(device)) {
        say(stage, std::string("device ") + label + " asked to look through its folders (rc " + rc->dump() + ")");
    } else {
        say(stage, std::string("device ") + label + " takes no sync request; waiting for its watchers");
    }
}

int MainJob::countInDaemonLog(const fs::path& home, const std::string& text) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home / "data" / "app" / "logs", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path());
        for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

void MainJob::pcMedia() {
    const char* stage = "pc";
    const auto t0 = Clock::now();
    const uint64_t pcId = pcInfo_.value("device_id", uint64_t{0});
    const std::string pcHex = Hex16(pcId);

    // 1. Device B knows the PC: a linked device that serves storage.
    bool linked = waitUntil(
        [&] {
            const auto r = DeviceCommand(&devB_, "devices", std::chrono::seconds(10));
            if (!r || !r->contains("devices") || !(*r)["devices"].is_array()) return false;
            for (const json& d : (*r)["devices"])
                if (d.value("device_id", uint64_t{0}) == pcId) return true;
            return false;
        },
        stageTimeout());
    if (!linked) {
        fail(stage, "device B never listed the PC among the user's devices");
        return;
    }
    say(stage, "device B lists the PC (" + pcHex + ") among the user's devices");

    // 2. Device B's catalog of the PC's media.
    const zqe_pc::Catalog published = zqe_pc::ReadCatalog(pcFolder_.string());
    const zqe_pc::MediaObject* photo = nullptr;
    for (const zqe_pc::MediaObject& o : published.objects)
        if (o.catalogType == 2 && !o.thumbnail.empty() && photo == nullptr) photo = &o;
    if (photo == nullptr) {
        fail(stage, "the PC published no photo with a thumbnail");
        return;
    }
    Transfer browse;
    browse.what = "PC catalog";
    browse.route = "PC collection files -> cloud -> device B's catalog";
    browse.expected = static_cast<int>(published.objects.size());
    {
        const auto tb = Clock::now();
        std::optional<json> last;
        const bool filled = waitUntil(
            [&] {
                last = DeviceCommand(&devB_, "catalog", std::chrono::seconds(10));
                if (!last || last->value("reply", "") != "catalog" || !last->contains("objects")) return true;
                browse.done = static_cast<int>((*last)["objects"].size());
                return browse.done >= browse.expected;
            },
            stageTimeout());
        browse.seconds = elapsed(tb);
        if (!last || last->value("reply", "") != "catalog") {
            browse.note = "the device program gave no catalog answer";
            say(stage, "device B cannot be asked for its catalog (" + browse.note +
                           "); the PC's own object ids are used for the fetches");
        } else if (filled) {
            browse.exact = true;
            for (const json& o : (*last)["objects"]) browse.bytes += o.dump().size();
            say(stage, "device B's catalog holds the PC's " + std::to_string(browse.done) + " objects");
        } else {
            fail(stage, "device B's catalog holds " + std::to_string(browse.done) + " of the PC's " +
                            std::to_string(browse.expected) + " objects");
        }
        if (browse.note.empty()) transfers_.push_back(browse);
    }
    if (Interrupted()) return;

    // 3. A thumbnail and the photo, from the PC through device B's loopback HTTP service.
    const std::string base = "http://127.0.0.1:" + readyB_.value("http_port", json(0)).dump() + "/mm/" + pcHex;
    const std::string object = zqe_pc::Base64Url(photo->objectId);
    const std::string name = fs::path(photo->relPath).filename().string();
    const std::optional<std::string> original = ReadFile(pcFolder_ / photo->relPath);
    if (!original) {
        fail(stage, "cannot read the PC's " + photo->relPath);
        return;
    }
    struct Fetch {
        const char* what;
        std::string url;
        Headers headers;
        std::string expected;
    };
    const size_t rangeEnd = std::min<size_t>(original->size(), 1100) - 1;
    const std::vector<Fetch> fetches = {
        {"PC thumbnail", base + "/t/" + object + "/" + zqe_pc::Base64Url(photo->collectionId) + "/" + photo->extension,
         {}, photo->thumbnail},
        {"PC photo", base + "/c/" + object + "/" + name, {}, *original},
        {"PC photo range", base + "/c/" + object + "/" + name,
         {{"Range", "bytes=100-" + std::to_string(rangeEnd)}}, original->substr(100, rangeEnd - 99)},
    };
    const int viaTunnelBefore = countInDaemonLog(homeB_, kThumbViaTunnel);
    const int viaCloudBefore = countInDaemonLog(homeB_, kThumbViaCloud);
    for (const Fetch& f : fetches) {
        Transfer t;
        t.what = f.what;
        t.route = "PC -> tunnel -> device B's loopback HTTP service (" + name + ")";
        t.expected = 1;
        const auto tf = Clock::now();
        HttpReply last;
        waitUntil(
            [&] {
                last = HttpCall("GET", f.url, "", f.headers, 20000);
                return last.Ok() && last.body == f.expected;
            },
            left(t0));
        t.seconds = elapsed(tf);
        t.bytes = last.body.size();
        t.exact = last.Ok() && last.body == f.expected;
        t.done = t.exact ? 1 : 0;
        if (t.exact) {
            say(stage, std::string(f.what) + ": " + std::to_string(t.bytes) + " bytes, byte-exact (status " +
                           std::to_string(last.status) + ")");
        } else {
            fail(stage, std::string(f.what) + " through device B: rc " + std::to_string(last.rc) + ", status " +
                            std::to_string(last.status) + ", " + std::to_string(last.body.size()) + " bytes" +
                            (last.Ok() ? " that differ from the PC's" : ""));
        }
        if (std::string(f.what) == "PC thumbnail") {
            // The media handler logs which way a thumbnail went.
            if (countInDaemonLog(homeB_, kThumbViaCloud) > viaCloudBefore) {
                t.note = "from the cloud's copy (the PC counted as not reachable)";
                t.route = "PC thumbnail copy in the cloud -> device B's loopback HTTP service (" + name + ")";
            } else if (countInDaemonLog(homeB_, kThumbViaTunnel) > viaTunnelBefore) {
                t.note = "from the PC over the tunnel";
            } else {
                t.note = "device B's thumbnail cache answered (filled from the PC's published thumbnails)";
                t.route = "PC thumbnail -> cloud -> device B's thumbnail cache -> its loopback HTTP service (" + name + ")";
            }
        }
        transfers_.push_back(t);
        if (Interrupted()) return;
    }
}

void MainJob::printSummary() {
    bool allExact = failures_.empty() && !transfers_.empty();
    for (const Transfer& t : transfers_) {
        allExact = allExact && t.exact;
        std::printf("summary: %-14s %-62s %d/%d, %" PRIu64 " bytes, %.1f s, %s%s%s\n", t.what.c_str(),
                    t.route.c_str(), t.done, t.expected, t.bytes, t.seconds, t.exact ? "byte-exact" : "NOT byte-exact",
                    t.note.empty() ? "" : "; ", t.note.c_str());
    }
    for (const std::string& f : failures_) std::printf("failed: %s\n", f.c_str());
    std::printf("result: %s (%.1f s)\n", allExact ? "every transfer byte-exact" : "NOT every transfer byte-exact",
                elapsed(start_));
    std::fflush(stdout);
}

void MainJob::showLogTails() {
    for (Child* c : {&cloud_, &pc_, &devA_, &devB_, &app_, &xvfb_, &renderer_}) {
        if (c->LogPath().empty()) continue;
        std::ifstream in(c->LogPath());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
            if (lines.size() > 12) lines.erase(lines.begin());
        }
        if (lines.empty()) continue;
        std::printf("--- last lines of %s\n", c->LogPath().c_str());
        for (const std::string& l : lines) std::printf("    %s\n", l.c_str());
    }
    std::fflush(stdout);
}

void MainJob::stopAll() {
    forgetPassword();
    // The app first (its daemon's stop is bounded by 30 s), then the devices (they sign
    // off the cloud's services), then the PC, then the cloud.
    const int appStatus = app_.Stop(35000);
    if (appStatus != -1) appStatus_ = appStatus;
    for (Child* c : {&devB_, &devA_}) {
        if (c->Running()) c->Send("quit");
    }
    for (Child* c : {&devB_, &devA_}) c->Stop(15000);
    pc_.Stop(5000);
    cloud_.Stop(5000);
    if (renderer_.Running()) renderer_.Send("quit");
    renderer_.Stop(5000);
    xvfb_.Stop(5000);
}

void MainJob::cleanUp() {
    if (work_.empty()) return;
    if (o_.keep) {
        std::printf("kept %s (logs in logs/)\n", work_.string().c_str());
        return;
    }
    std::error_code ec;
    if (madeWork_) {
        fs::remove_all(work_, ec);
    } else {
        for (const char* sub : {"cloud", "pc", "deviceA", "deviceB", "app", "logs", "logs-again"})
            fs::remove_all(work_ / sub, ec);
    }
}

int MainJob::Run() {
    InstallStopSignals();
    try {
        const char* display = std::getenv("DISPLAY");
        const bool hasDisplay = display != nullptr && *display != 0;
        const bool walk = !o_.devicesOnly && (o_.walkthrough || !hasDisplay);
        const bool withApp = !o_.devicesOnly && (walk || hasDisplay);
        bool ok = setUp();
        if (ok && walk && !o_.walkthrough)
            say("setup", "no display (DISPLAY is not set): the app runs as the walk-through, in an X server of its own");
        homeA_ = work_ / "deviceA";
        homeB_ = work_ / "deviceB";
        pcFolder_ = work_ / "pc" / "media";
        if (ok && again_) {
            // Only the cloud and the app: the PC and the device sign in by password, which
            // the first run kept in no file (its hand-over file went once they signed in).
            if (startCloud()) runAgain();
            ok = false;
        }
        ok = ok && startCloud() && createUser() && handOverPassword() && (!withApp || writeMultiPictureAlbum()) &&
             startPc();
        if (ok && withApp) {
            if (startDevice("A", &devA_, homeA_) && waitReady(&devA_, &readyA_)) {
                forgetPassword();
                if (walk)
                    runWalkthrough();
                else
                    runApp();
            }
        } else if (ok) {
            // One after the other: the first device to ask for the photo stream and the
            // synced folder makes their datasets, which the second then finds.
            ok = startDevice("A", &devA_, homeA_) && waitReady(&devA_, &readyA_) &&
                 startDevice("B", &devB_, homeB_) && waitReady(&devB_, &readyB_);
            forgetPassword();
        }
        if (ok && !withApp) {
            photoStream();
            if (!Interrupted() && devicesAlive()) folderSync();
            if (!Interrupted() && devicesAlive()) pcMedia();
        }
    } catch (const std::exception& e) {
        // A reply of an unexpected shape (a JSON member of another type, say): the run
        // ends as a failure and the clean-up below still runs.
        fail("run", std::string("stopped by an unexpected answer: ") + e.what());
    }
    const bool interrupted = Interrupted();
    if (interrupted) failures_.push_back("interrupted");
    if (!failures_.empty()) showLogTails();
    say("stop", "stopping every program this run started");
    const bool appWasRunning = app_.Running();
    stopAll();
    // An app the stop ended (after Ctrl-C, or a step that gave up) is named too.
    if (appRun_ && appWasRunning && appStatus_ != -1) say("app", "the app " + DescribeExit(appStatus_) + " at the stop");
    if (appRun_) {
        if (walkthrough_ && !again_) checkPasswordKept();
        const bool ended = appKilled_ || (appStatus_ != -1 && WIFEXITED(appStatus_) && WEXITSTATUS(appStatus_) == 0);
        // An app that did not end cleanly is always named, with how it ended (a step that
        // failed because of it has said so itself).
        if (!ended && !appEndSaid_)
            failures_.push_back("app: the app " + DescribeExit(appStatus_) + " (see " + app_.LogPath() + ")");
        for (const std::string& c : captures_) std::printf("capture: %s\n", c.c_str());
        for (const std::string& f : failures_) std::printf("failed: %s\n", f.c_str());
        const bool clean = failures_.empty() && ended;
        const char* verdict = "the app did NOT end cleanly";
        if (walkthrough_)
            verdict = !clean ? "the walk-through did NOT pass"
                      : appKilled_ ? "every step of the walk-through up to the kill came"
                                   : "every step of the walk-through came and the app ended cleanly";
        else if (clean)
            verdict = "the app ran and ended cleanly";
        else if (interrupted && ended && failures_.size() == 1)  // Ctrl-C the only failure
            verdict = "interrupted; the app ended cleanly";
        std::printf("result: %s (%.1f s)\n", verdict, elapsed(start_));
        std::fflush(stdout);
        cleanUp();
        if (interrupted) return 130;
        return clean ? 0 : 1;
    }
    printSummary();
    cleanUp();
    if (interrupted) return 130;
    bool exact = failures_.empty() && !transfers_.empty();
    for (const Transfer& t : transfers_) exact = exact && t.exact;
    return exact ? 0 : 1;
}

}  // namespace
}  // namespace zqe_run

int main(int argc, char** argv) {
    zqe_run::Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--work" && hasValue) {
            o.work = argv[++i];
        } else if (a == "--bin" && hasValue) {
            o.bin = argv[++i];
        } else if (a == "--photos" && hasValue) {
            o.photos = std::atoi(argv[++i]);
            if (o.photos < 1 || o.photos > 50) return zqe_run::Usage();
        } else if (a == "--timeout" && hasValue) {
            o.timeoutSec = std::atoi(argv[++i]);
            if (o.timeoutSec < 1) return zqe_run::Usage();
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--walkthrough") {
            o.walkthrough = true;
        } else if (a == "--out" && hasValue) {
            o.out = argv[++i];
        } else if (a == "--kill-app-after" && hasValue) {
            o.killAppAfter = argv[++i];
            o.walkthrough = true;
        } else if (a == "--devices-only") {
            o.devicesOnly = true;
        } else if (a == "--cast") {
            o.cast = true;
        } else if (a == "--idiom=phone" || a == "--idiom=tablet") {
            o.idiom = a.substr(8);
        } else if (a == "--help" || a == "-h") {
            std::fputs(kRunHelp, stdout);
            return 0;
        } else {
            return zqe_run::Usage();
        }
    }
    zqe_run::MainJob job(o);
    return job.Run();
}
