// The photo app's start on an X display of this run's own (Xvfb), against bare Qt
// windows' starts on the same display, all timed by one observer: the X server's screen,
// kept by Xvfb in a file ("-fbdir") and polled every millisecond from here
// (framebuffer_watch.h). A program's first frame is the first poll where at least half
// of a grid over the screen differs from the screen before it started.
//
// References (each its own program, started as the app is):
//   bare         a QWidget of the app's size that paints white with a green box;
//   engine_first the same with the browser engine linked and initialised before the Qt
//                application (its shared OpenGL context made with the application, as
//                the app did when it linked the engine);
//   engine_after the same that paints first, then makes the shared context, loads the
//                engine and shows a page (the app's way for its first web view); also
//                when its page shows.
//
// The app (zqe_app, tablet, 1024x768 landscape) starts on a fresh sandbox each time (its
// XDG data, config and cache folders and TMPDIR in a new folder), configured for a
// loopback cloud (zqe_cloud) started once for the run, with the host's command channel
// (--control). Signed out: its first frame (the tabs under the loading indicator), the
// sign-in screen's green button shown where it rests, and the screen at rest after it
// (no change for 300 ms). The stages come from the app log's stamps (to the millisecond)
// against the wall clock at the start: loading (start to the program's first line), the
// Qt application and the window host (to the launch's first line), the launch (to the
// application becoming active), then the observer's first frame, the sign-in screen's
// slide (the first change after the first frame to the button shown) and at rest.
//
// Signed in (a kept sandbox: a first walk-through run signed a user in, turned the photo
// stream on and got its thumbnails; every run starts the app on it again): the first
// frame, the set-up from the kept account complete (the app log), then, once the
// walk-through saw the app at rest and closed the alert that no computer is linked (the
// user has none), the Photrail tab's tap (through an xdotool kept running, so that none
// starts for it) to the first tile of the photo stream page showing its cached
// thumbnail, by the observer; the app's time is the set-up's plus the tap's to the
// thumbnail, the tap counted from its ask (xdotool's own time for the click, its press
// and release, is given as signed_in_tap_s and counts against the app).
//
// A new user's sign-in tap to the first photo-stream thumbnail (the cloud has a user
// whose device, zqe_device, took a few photos and uploaded them): the walk-through
// (app_walkthrough.h) signs in, taps the Photrail tab, turns the stream on and closes the
// photo library's alert; the thumbnail by the walk-through's captures and by the
// observer, with the walk-through's own share (its taps and captures) given apart.
//
// Goals (within_goal_* 1 or 0): the signed-out first frame within 3x the bare window's
// first frame; the sign-in screen at rest within 3x that plus the presentation's slide
// (0.3 s, the platform's modal presentation); signed in, the first cached thumbnail
// drawn (the app's time as above) within 3x the bare window's first frame plus the same
// allowance. Figures are medians of the runs (seconds); each benchmark also reports the
// 1-minute load average at its end (load_avg), as other work on the machine weighs in
// every figure.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "app_walkthrough.h"
#include "framebuffer_watch.h"
#include "password_file.h"
#include "run_children.h"
#include "run_devices.h"
#include "uikit_testing/XvfbServer.h"
#include "walkthrough.h"
#include "walkthrough_images.h"

namespace fs = std::filesystem;
using app_start::Box;
using app_start::Clock;
using app_start::FramebufferWatch;
using app_start::Screen;

namespace {

constexpr int kReferenceRuns = 5;
constexpr int kAppRuns = 5;
constexpr int kSignedInRuns = 3;
constexpr int kWalkRuns = 2;
constexpr int kPhotos = 3;  // in the photo stream before the app starts
constexpr auto kBound = std::chrono::seconds(120);  // one start; a hung one fails the run
constexpr double kGoalRatio = 3.0;
constexpr double kPresentationSeconds = 0.3;  // the platform's modal slide
constexpr double kRestSeconds = 0.3;          // no change this long: at rest
const char* const kSize = "1024x768";
constexpr int kWidth = 1024, kHeight = 768;

// Where the sign-in screen's green button rests (tablet landscape), clear of the tab bar's
// green segment below it.
constexpr Box kSignInButton = {300, 640, 424, 72};
// The engine_after reference's page (magenta), below its green box.
constexpr Box kReferencePage = {kWidth / 4 + 20, kHeight / 2 + 20, 40, 40};

using zqe_bench::Median;

double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// One xdotool kept running, reading its commands from a pipe (it runs each line as it
// comes): a tap through it reaches the server within a few milliseconds of being asked
// for, where a new xdotool per tap first spends its own start (a tenth of a second on a
// busy machine) before the click, at no point one can tell.
class Tapper {
public:
    ~Tapper() { stop(); }
    bool start(const std::string& display, std::string* why) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            *why = "no pipes for xdotool";
            return false;
        }
        const std::string env = "DISPLAY=" + display;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            putenv(const_cast<char*>(env.c_str()));
            execlp("xdotool", "xdotool", "-", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0) {
            *why = "cannot start xdotool";
            return false;
        }
        // Its first answer: it runs and reaches the server.
        Clock::duration took{};
        if (!ask("getmouselocation\n", &took)) {
            *why = "xdotool did not answer (is it installed? tools/install-deps installs it)";
            return false;
        }
        return true;
    }
    // Taps (x, y) of `window`: *asked is when the tap was asked for, *took until xdotool
    // had sent it (its answer to the next line).
    bool tap(const std::string& window, int x, int y, Clock::time_point* asked, Clock::duration* took) {
        *asked = Clock::now();
        return ask("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                       " click 1\ngetmouselocation\n",
                   took);
    }

    void stop() {
        if (to_ >= 0) close(to_);  // the end of its script: it exits
        if (from_ >= 0) close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) {
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (Clock::now() >= deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                    break;
                }
                zqe_run::Nap(5);
            }
        }
        pid_ = -1;
    }

private:
    bool ask(const std::string& lines, Clock::duration* took) {
        const auto asked = Clock::now();
        if (write(to_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return false;
        std::string got;
        const auto deadline = asked + std::chrono::seconds(10);
        while (got.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p = {from_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buf[256];
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
        }
        *took = Clock::now() - asked;
        return true;
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

struct Run {
    fs::path root;  // this run's folder: the cloud's data, the sandboxes, the logs
    std::string display;
    std::unique_ptr<FramebufferWatch> watch;
    std::string services;  // the cloud's services.json
    zqe_run::Json servicesLine;
    zqe_run::Child cloud, device;
    std::string user = "kim", password;
    fs::path kept;  // the signed-in sandbox
    // Medians' inputs, by figure.
    std::map<std::string, std::vector<double>> figures;
    Tapper tapper;  // started with the run's display
    bool keep = false;  // APP_START_BENCH_KEEP=1: the run's folder (with the captures) stays
    std::string error;
};
Run* g = nullptr;

void Note(const std::string& figure, double value) { g->figures[figure].push_back(value); }
double Figure(const std::string& figure) { return Median(g->figures[figure]); }
bool Has(const std::string& figure) { return !g->figures[figure].empty(); }

std::vector<std::string> DisplayEnv() { return {"DISPLAY=" + g->display, "QT_QPA_PLATFORM=xcb"}; }

bool StartCloud() {
    const fs::path data = g->root / "cloud";
    if (!zqe_run::StartCloud(&g->cloud, ZQE_BENCH_CLOUD, data, (g->root / "cloud.log").string(), false,
                             &g->servicesLine, &g->error))
        return false;
    g->services = (data / "services.json").string();
    return true;
}

// The user, and the device of theirs that put kPhotos photos into the photo stream.
bool StartUserWithPhotos() {
    std::random_device rd;
    for (int i = 0; i < 16; ++i) g->password += static_cast<char>('a' + rd() % 26);
    std::string id;
    if (!zqe_run::CreateUser(g->servicesLine, g->user, g->password, &id, &g->error)) return false;
    // The password goes to the device in a file of the owner's, gone once it signed in.
    const std::string passwordFile = (g->root / "password").string();
    if (!zqe_testing::WritePasswordFile(passwordFile, g->password, &g->error)) return false;
    zqe_run::DeviceSetup d;
    d.program = ZQE_BENCH_DEVICE;
    d.services = g->services;
    d.home = g->root / "device";
    d.user = g->user;
    d.passwordFile = passwordFile;
    d.name = "camera";
    zqe_run::Json ready;
    const bool signedIn =
        zqe_run::StartDevice(&g->device, d, "device", (g->root / "device.log").string(), &g->error) &&
        zqe_run::WaitDeviceReady(&g->device, kBound, &ready, &g->error);
    std::error_code ec;
    fs::remove(passwordFile, ec);
    if (!signedIn) return false;
    const size_t from = g->device.LineCount();
    for (int i = 0; i < kPhotos; ++i) {
        const zqe_run::CameraPhoto photo = zqe_run::GeneratedPhoto(i);
        if (photo.bytes.empty() || !zqe_run::WriteFileAtomically(d.home / "camera" / photo.name, photo.bytes)) {
            g->error = "cannot write " + photo.name + " into the device's camera folder";
            return false;
        }
    }
    zqe_run::AskToSync(&g->device);  // without it, its watchers find them in their own time
    if (!zqe_run::AwaitPhotoStreamUploaded(&g->device, from, kBound)) {
        g->error = "the device did not upload its photos (see " + (g->root / "device.log").string() + ")";
        return false;
    }
    return true;
}

// The screen before a program's start: the last program's window gone.
bool ScreenStill(std::string* why) {
    if (g->watch->AwaitStill(std::chrono::milliseconds(200), std::chrono::seconds(10))) return true;
    *why = "the screen kept changing before the start";
    return false;
}

bool Drawn(const Screen& s) { return g->watch->drawnOver(s, 0.5); }

// One start of a reference program: its first frame (seconds), and with `page` when its
// engine page showed (nullopt when it did not within the bound).
std::optional<double> ReferenceOnce(const char* program, int n, std::optional<double>* page, std::string* why) {
    if (!ScreenStill(why)) return std::nullopt;
    zqe_run::Child w;
    const auto start = Clock::now();
    g->watch->Start(start, {Drawn, [](const Screen& s) {
                                const uint32_t p = s.pixel(kReferencePage.x + 20, kReferencePage.y + 20);
                                return (p >> 16 & 0xFF) > 170 && (p >> 8 & 0xFF) < 80 && (p & 0xFF) > 120;
                            }});
    const std::string log = (g->root / ("reference." + std::to_string(n) + ".log")).string();
    if (!w.Start("reference", {program, std::string("--size=") + kSize}, log, false, DisplayEnv())) {
        g->watch->Stop();
        *why = std::string("cannot start ") + program + ": " + w.Error();
        return std::nullopt;
    }
    auto deadline = Clock::now() + kBound;
    while (!g->watch->firstMet(0) && Clock::now() < deadline && w.Running()) zqe_run::Nap(2);
    if (page) {
        while (!g->watch->firstMet(1) && Clock::now() < deadline && w.Running()) zqe_run::Nap(5);
        *page = g->watch->firstMet(1);
    }
    g->watch->Stop();
    w.Stop(2000);
    const auto first = g->watch->firstMet(0);
    if (!first) *why = std::string(program) + " never drew its window (see " + log + ")";
    return first;
}

// The seconds from `origin` (on the wall clock) to an app log stamp ("yyyy-MM-dd-HH:mm:ss.SSS",
// local time); nullopt for a stamp without milliseconds.
std::optional<double> StampSeconds(const std::string& stamp, std::chrono::system_clock::time_point origin) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(stamp.c_str(), "%d-%d-%d-%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
    return std::chrono::duration<double>(at - origin).count();
}

// Starts the app on the sandbox `home` (its output at `log`).
bool StartApp(const fs::path& home, const std::string& log, zqe_run::Child* app, std::string* why) {
    std::error_code ec;
    for (const char* sub : {"data", "config", "cache", "tmp"}) fs::create_directories(home / sub, ec);
    if (ec) {
        *why = "cannot make " + home.string();
        return false;
    }
    std::vector<std::string> env = DisplayEnv();
    env.insert(env.end(), {"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                           "XDG_CACHE_HOME=" + (home / "cache").string(), "TMPDIR=" + (home / "tmp").string()});
    if (!app->Start("app", {ZQE_BENCH_APP, "--cloud", g->services, "--idiom=tablet", "--control"}, log, true, env)) {
        *why = "cannot start zqe_app: " + app->Error();
        return false;
    }
    return true;
}

std::string EndedBy(int status) {
    if (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) != SIGTERM)
        return ", it ended by signal " + std::to_string(WTERMSIG(status));
    return {};
}

// Ends the app the way a user does (its window's command channel asks it to quit).
int QuitApp(zqe_run::Child* app) {
    app->Send("quit");
    app->WaitExit(std::chrono::seconds(30));
    return app->Stop(5000);
}

struct Stages {
    std::optional<double> main, launching, active;  // from the app log
    std::optional<double> setUp;  // the loading indicator gone after the cloud's set-up
};

// The app log's stage lines of this start, by their stamps.
Stages ReadStages(zqe_run::AppLogReader* log, std::chrono::system_clock::time_point wallStart) {
    Stages s;
    log->Poll();
    bool setUpComplete = false;
    for (const auto& line : log->Seen()) {
        auto at = [&] { return StampSeconds(line.stamp, wallStart); };
        if (!s.main && line.message.rfind("zqe_app starts", 0) == 0) s.main = at();
        if (!s.launching && line.message == "=====didFinishLaunchingWithOptions=====") s.launching = at();
        if (!s.active && line.message == "=====applicationDidBecomeActive=====") s.active = at();
        if (line.message.find("handleCCDSetupComplete, notification") != std::string::npos) setUpComplete = true;
        if (setUpComplete && !s.setUp && line.function.find("QXPLoadingActivityAlert::dismiss") != std::string::npos)
            s.setUp = at();
    }
    return s;
}

// One signed-out start on a fresh sandbox (removed after), until the sign-in screen
// rests. Notes its figures.
bool SignedOutOnce(int n, std::string* why) {
    if (!ScreenStill(why)) return false;
    const fs::path home = g->root / ("app." + std::to_string(n));
    const std::string log = (g->root / ("app." + std::to_string(n) + ".log")).string();
    zqe_run::AppLogReader appLog(home / "tmp");
    zqe_run::Child app;
    const auto wallStart = std::chrono::system_clock::now();
    const auto start = Clock::now();
    g->watch->Start(start, {Drawn, [](const Screen& s) { return s.greenPixels(kSignInButton) > 2000; }});
    if (!StartApp(home, log, &app, why)) {
        g->watch->Stop();
        return false;
    }
    const auto deadline = Clock::now() + kBound;
    std::optional<double> rest;
    while (Clock::now() < deadline && app.Running() && !zqe_run::Interrupted()) {
        if (const auto shown = g->watch->firstMet(1)) {
            rest = g->watch->restAfter(*shown, kRestSeconds);
            if (rest) break;
        }
        zqe_run::Nap(5);
    }
    g->watch->Stop();
    const auto first = g->watch->firstMet(0), shown = g->watch->firstMet(1);
    const Stages stages = ReadStages(&appLog, wallStart);
    const int status = QuitApp(&app);
    if (!first || !shown || !rest) {
        *why = std::string(!first ? "the app's window was never drawn" : !shown ? "the sign-in screen never showed"
                                                                                 : "the screen never came to rest") +
               " (see " + log + ")" + EndedBy(status);
        return false;
    }
    Note("first_frame_s", *first);
    Note("sign_in_shown_s", *shown);
    Note("at_rest_s", *rest);
    // The slide: the first change after the first frame, to the button in place.
    for (double c : g->watch->changes())
        if (c > *first) {
            Note("presentation_start_s", c);
            break;
        }
    if (stages.main) Note("stage_loading_s", *stages.main);
    if (stages.main && stages.launching) Note("stage_qt_application_s", *stages.launching - *stages.main);
    if (stages.launching && stages.active) Note("stage_launch_s", *stages.active - *stages.launching);
    if (stages.active) Note("stage_launch_to_first_frame_s", *first - *stages.active);
    std::error_code ec;
    if (!g->keep) fs::remove_all(home, ec);
    return true;
}

// The walk-through of a new user on the sandbox `home`, to the first thumbnail; with
// `keep` the sandbox stays (the signed-in runs start on it). Notes its figures.
bool WalkOnce(const fs::path& home, int n, bool keepHome, std::string* why) {
    if (!ScreenStill(why)) return false;
    const std::string log = (g->root / ("walk." + std::to_string(n) + ".log")).string();
    zqe_run::Child app;
    zqe_run::WalkthroughSetup w;
    w.idiom = "tablet";
    w.appLogs = home / "tmp";
    w.out = home / "captures";
    w.logs = g->root;
    w.user = g->user;
    w.password = g->password;
    w.photos = kPhotos;
    w.stepBound = kBound;
    w.logPoll = std::chrono::milliseconds(10);
    w.say = [](const std::string&) {};
    const auto start = Clock::now();
    std::pair<int, int> tile;
    {
        zqe_run::AppWalkthrough probe(w, &app, g->display);
        tile = probe.FirstTile();
    }
    const Box box = {tile.first - 20, tile.second - 15, 40, 30};
    g->watch->Start(start, {[box](const Screen& s) { return s.colours(box) >= 200; }});
    if (!StartApp(home, log, &app, why)) {
        g->watch->Stop();
        return false;
    }
    zqe_run::AppWalkthrough walk(std::move(w), &app, g->display);
    zqe_run::FirstThumbnail seen;
    const bool came = walk.RunToFirstThumbnail(&seen);
    // The observer's sight of the tile: the first time after the tap it showed a picture.
    const double tapped = std::chrono::duration<double>(seen.tapped - start).count();
    std::optional<double> drawn;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (came && !(drawn = g->watch->firstMet(0, tapped)) && Clock::now() < deadline) zqe_run::Nap(5);
    g->watch->Stop();
    const int status = QuitApp(&app);
    if (!came) {
        *why = "the walk-through did not reach the first thumbnail: " + walk.Failed() + " (see " + log + ")" +
               EndedBy(status);
        return false;
    }
    using Seconds = std::chrono::duration<double>;
    const double total = Seconds(seen.drawn - seen.tapped).count(), walkShare = Seconds(seen.walk).count();
    Note("tap_to_thumbnail_s", total);
    Note("walk_s", walkShare);
    Note("app_s", total - walkShare);
    Note("thumbnail_capture_s", Seconds(seen.lastCapture).count());
    if (drawn) Note("tap_to_thumbnail_observed_s", *drawn - tapped);
    std::error_code ec;
    if (g->keep) std::fprintf(stderr, "app_start_bench: captures in %s\n", (home / "captures").c_str());
    if (!keepHome && !g->keep) fs::remove_all(home, ec);
    return true;
}

// One start on the kept signed-in sandbox, to the first cached thumbnail of the photo
// stream page. Notes its figures.
bool SignedInOnce(int n, std::string* why) {
    if (!ScreenStill(why)) return false;
    const std::string log = (g->root / ("again." + std::to_string(n) + ".log")).string();
    zqe_run::Child app;
    zqe_run::WalkthroughSetup w;
    w.idiom = "tablet";
    w.appLogs = g->kept / "tmp";
    w.out = g->kept / "captures";
    w.logs = g->root;
    w.user = g->user;
    w.photos = kPhotos;
    w.stepBound = kBound;
    w.logPoll = std::chrono::milliseconds(10);
    w.say = [](const std::string&) {};
    zqe_run::AppLogReader appLog(g->kept / "tmp");
    appLog.SkipExisting();
    zqe_run::AppWalkthrough walk(std::move(w), &app, g->display);
    walk.SkipEarlierLog();
    const auto tile = walk.FirstTile();
    const Box box = {tile.first - 20, tile.second - 15, 40, 30};
    const auto wallStart = std::chrono::system_clock::now();
    const auto start = Clock::now();
    g->watch->Start(start, {Drawn, [box](const Screen& s) { return s.colours(box) >= 200; }});
    if (!StartApp(g->kept, log, &app, why)) {
        g->watch->Stop();
        return false;
    }
    Clock::time_point tapped;
    Clock::duration tap{};
    std::pair<int, int> tab;
    std::string window;
    const bool came = walk.ReadyForPhotrailTap(&tab, &window) && g->tapper.tap(window, tab.first, tab.second, &tapped, &tap);
    const double tappedAt = std::chrono::duration<double>(tapped - start).count();
    std::optional<double> drawn;
    const auto deadline = Clock::now() + kBound;
    while (came && !(drawn = g->watch->firstMet(1, tappedAt)) && Clock::now() < deadline && app.Running())
        zqe_run::Nap(5);
    g->watch->Stop();
    const auto first = g->watch->firstMet(0);
    const Stages stages = ReadStages(&appLog, wallStart);
    const int status = QuitApp(&app);
    if (!came || !drawn || !first || !stages.setUp) {
        *why = (!came    ? "the app did not come up signed in: " + walk.Failed()
                : !drawn ? std::string("the photo stream's first thumbnail never showed")
                : !first ? std::string("no first frame")
                         : std::string("no set-up in the app log")) +
               " (see " + log + ")" + EndedBy(status);
        return false;
    }
    // The app's own share: to its set-up complete (the loading indicator gone), then from
    // the tap to the thumbnail (the tap through the kept xdotool, sent within
    // signed_in_tap_s of the ask); the walk-through's looks and the alert it closed between
    // the two are a user's, not the app's.
    const double tapShare = std::chrono::duration<double>(tap).count();
    Note("signed_in_first_frame_s", *first);
    Note("signed_in_set_up_s", *stages.setUp);
    Note("signed_in_tap_s", tapShare);
    Note("signed_in_tap_to_thumbnail_s", *drawn - tappedAt);
    Note("signed_in_app_s", *stages.setUp + (*drawn - tappedAt));
    return true;
}

template <class Once>
void EachRun(benchmark::State& state, Once once) {
    int n = 0;
    for (auto _ : state) {
        std::string why;
        if (!once(++n, &why)) {
            g->error = why;
            state.SkipWithError(g->error.c_str());
            return;
        }
        state.SetIterationTime(0.001);  // the figures are the counters
    }
}

void ReferenceBenchmark(benchmark::State& state, const char* program, const std::string& name, bool page) {
    EachRun(state, [&](int n, std::string* why) {
        std::optional<double> shownPage;
        const auto first = ReferenceOnce(program, n, page ? &shownPage : nullptr, why);
        if (!first) return false;
        Note(name + "_first_frame_s", *first);
        if (page && shownPage) Note(name + "_page_shown_s", *shownPage);
        return true;
    });
    state.counters[name + "_first_frame_s"] = Figure(name + "_first_frame_s");
    if (page && Has(name + "_page_shown_s")) state.counters[name + "_page_shown_s"] = Figure(name + "_page_shown_s");
    state.counters["load_avg"] = LoadAverage();
}

void BM_BareWindow(benchmark::State& state) { ReferenceBenchmark(state, ZQE_BENCH_BARE_WINDOW, "bare", false); }
void BM_BareWindowEngineFirst(benchmark::State& state) {
    ReferenceBenchmark(state, ZQE_BENCH_BARE_WINDOW_ENGINE_FIRST, "engine_first", false);
}
void BM_BareWindowEngineAfter(benchmark::State& state) {
    ReferenceBenchmark(state, ZQE_BENCH_BARE_WINDOW_ENGINE_AFTER, "engine_after", true);
}

void BM_AppStartSignedOut(benchmark::State& state) {
    EachRun(state, SignedOutOnce);
    if (!Has("first_frame_s") || !Has("bare_first_frame_s")) return;
    const double bare = Figure("bare_first_frame_s"), first = Figure("first_frame_s"), rest = Figure("at_rest_s");
    for (const char* f : {"first_frame_s", "presentation_start_s", "sign_in_shown_s", "at_rest_s", "stage_loading_s",
                          "stage_qt_application_s", "stage_launch_s", "stage_launch_to_first_frame_s"})
        if (Has(f)) state.counters[f] = Figure(f);
    state.counters["bare_first_frame_s"] = bare;
    state.counters["first_frame_ratio"] = first / bare;
    state.counters["at_rest_allowed_s"] = kGoalRatio * bare + kPresentationSeconds;
    state.counters["within_goal_start_first_frame"] = first <= kGoalRatio * bare ? 1 : 0;
    state.counters["within_goal_start_sign_in"] = rest <= kGoalRatio * bare + kPresentationSeconds ? 1 : 0;
    state.counters["load_avg"] = LoadAverage();
}

void BM_AppSignInTapToFirstThumbnail(benchmark::State& state) {
    EachRun(state, [](int n, std::string* why) {
        // The first walk's sandbox stays: the signed-in runs start on it.
        const fs::path home = g->root / ("walk." + std::to_string(n));
        const bool keepIt = n == 1;
        if (!WalkOnce(home, n, keepIt, why)) return false;
        if (keepIt) g->kept = home;
        return true;
    });
    for (const char* f : {"tap_to_thumbnail_s", "walk_s", "app_s", "thumbnail_capture_s", "tap_to_thumbnail_observed_s"})
        if (Has(f)) state.counters[f] = Figure(f);
    state.counters["load_avg"] = LoadAverage();
}

void BM_AppStartSignedIn(benchmark::State& state) {
    if (g->kept.empty()) {
        state.SkipWithError("no signed-in sandbox (BM_AppSignInTapToFirstThumbnail runs first)");
        return;
    }
    EachRun(state, SignedInOnce);
    if (!Has("signed_in_app_s") || !Has("bare_first_frame_s")) return;
    const double bare = Figure("bare_first_frame_s"), app = Figure("signed_in_app_s");
    for (const char* f : {"signed_in_first_frame_s", "signed_in_set_up_s", "signed_in_tap_s",
                          "signed_in_tap_to_thumbnail_s", "signed_in_app_s"})
        state.counters[f] = Figure(f);
    state.counters["allowed_s"] = kGoalRatio * bare + kPresentationSeconds;
    state.counters["within_goal_start_signed_in"] = app <= kGoalRatio * bare + kPresentationSeconds ? 1 : 0;
    state.counters["load_avg"] = LoadAverage();
}

// The references first: the app's ratios read their medians.
BENCHMARK(BM_BareWindow)->UseManualTime()->Iterations(kReferenceRuns);
BENCHMARK(BM_BareWindowEngineFirst)->UseManualTime()->Iterations(kReferenceRuns);
BENCHMARK(BM_BareWindowEngineAfter)->UseManualTime()->Iterations(kReferenceRuns);
BENCHMARK(BM_AppStartSignedOut)->UseManualTime()->Iterations(kAppRuns);
BENCHMARK(BM_AppSignInTapToFirstThumbnail)->UseManualTime()->Iterations(kWalkRuns);
BENCHMARK(BM_AppStartSignedIn)->UseManualTime()->Iterations(kSignedInRuns);

// The figures side by side, after the benchmarks' own table.
void PrintSummary() {
    if (!Has("bare_first_frame_s")) return;
    const double bare = Figure("bare_first_frame_s");
    std::printf("app_start: first frames: bare window %.3f s, engine linked first %.3f s, engine after %.3f s "
                "(its page %.3f s)\n",
                bare, Figure("engine_first_first_frame_s"), Figure("engine_after_first_frame_s"),
                Figure("engine_after_page_shown_s"));
    if (Has("first_frame_s")) {
        const double first = Figure("first_frame_s"), rest = Figure("at_rest_s");
        std::printf("app_start: signed out: loading %.3f s, Qt application and host %.3f s, launch %.3f s, to the "
                    "first frame %.3f s: first frame %.3f s (%.2fx, goal %.0fx: %s); slide from %.3f s, sign-in "
                    "shown %.3f s, at rest %.3f s (goal %.3f s: %s)\n",
                    Figure("stage_loading_s"), Figure("stage_qt_application_s"), Figure("stage_launch_s"),
                    Figure("stage_launch_to_first_frame_s"), first, first / bare, kGoalRatio,
                    first <= kGoalRatio * bare ? "met" : "NOT met", Figure("presentation_start_s"),
                    Figure("sign_in_shown_s"), rest, kGoalRatio * bare + kPresentationSeconds,
                    rest <= kGoalRatio * bare + kPresentationSeconds ? "met" : "NOT met");
    }
    if (Has("tap_to_thumbnail_s"))
        std::printf("app_start: sign-in tap to first thumbnail %.3f s by captures (the walk-through's share %.3f s, "
                    "the app %.3f s), %.3f s by the observer\n",
                    Figure("tap_to_thumbnail_s"), Figure("walk_s"), Figure("app_s"),
                    Figure("tap_to_thumbnail_observed_s"));
    if (Has("signed_in_app_s")) {
        const double app = Figure("signed_in_app_s");
        std::printf("app_start: signed in: first frame %.3f s, set up %.3f s, the Photrail tab's tap to the first "
                    "thumbnail %.3f s (xdotool's click within %.3f s of it): %.3f s (goal %.3f s: %s)\n",
                    Figure("signed_in_first_frame_s"), Figure("signed_in_set_up_s"),
                    Figure("signed_in_tap_to_thumbnail_s"), Figure("signed_in_tap_s"), app,
                    kGoalRatio * bare + kPresentationSeconds,
                    app <= kGoalRatio * bare + kPresentationSeconds ? "met" : "NOT met");
    }
    std::printf("app_start: load average %.2f\n", LoadAverage());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zqe_run::InstallStopSignals();
    if (!XvfbServer_OnPath("Xvfb")) {
        std::fprintf(stderr, "app_start_bench: Xvfb is not installed (tools/install-deps installs it)\n");
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/app_start_bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "app_start_bench: cannot make a folder under %s\n", pattern.c_str());
        return 1;
    }
    Run run;
    g = &run;
    run.root = pattern;
    const char* keep = std::getenv("APP_START_BENCH_KEEP");
    run.keep = keep != nullptr && std::string(keep) == "1";
    int rc = 0;
    {
        const fs::path fb = run.root / "fb";
        std::error_code ec;
        fs::create_directories(fb, ec);
        // A black root, the size of the app's window: a program's window covers the screen.
        XvfbServer xvfb(std::string(kSize) + "x24", {"-fbdir", fb.string(), "-br"});
        run.display = xvfb.display();
        if (!xvfb.started()) {
            run.error = xvfb.failure();
        } else if (run.watch = std::make_unique<FramebufferWatch>((fb / "Xvfb_screen0").string()); !run.watch->ok()) {
            run.error = "cannot read the X server's screen in " + fb.string();
        } else if (!run.tapper.start(run.display, &run.error)) {
        } else if (StartCloud()) {
            if (StartUserWithPhotos()) {
                benchmark::RunSpecifiedBenchmarks();
                PrintSummary();
            }
        }
        run.watch.reset();
        run.tapper.stop();
        run.device.Stop();
        run.cloud.Stop();
    }
    if (!run.error.empty()) {
        std::fprintf(stderr, "app_start_bench: %s\n", run.error.c_str());
        rc = 1;
    }
    benchmark::Shutdown();
    // The logs stay when something failed, to look at.
    std::error_code ec;
    if (rc == 0 && !run.keep) fs::remove_all(run.root, ec);
    else std::fprintf(stderr, "app_start_bench: logs kept in %s\n", run.root.c_str());
    return rc;
}
