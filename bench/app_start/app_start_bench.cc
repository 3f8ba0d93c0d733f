// The photo app's start on an X display of this run's own (Xvfb), against a bare Qt
// window's start on the same display.
//
// The app (zqe_app, tablet, 1024x768 landscape) starts on a fresh sandbox each time (its
// XDG data, config and cache folders and TMPDIR in a new folder), configured for a
// loopback cloud (zqe_cloud) started once for the run, and with the host's command
// channel (--control). Its first screen, the welcome page a new user sees, counts as
// drawn at the answer ("captured <png>") to the first capture that shows its green
// sign-in button; captures are asked one after the other from the start, so the figure
// is late by at most one capture's round trip (counter capture_s). Beside it, when the
// app log said it had finished launching (launched_s, its log read every 10 ms).
//
// The reference (app_start_bare_window) is a QWidget of the same size that paints once
// and prints "painted"; its start to that line is its first paint.
//
// The sign-in tap to the first photo-stream thumbnail: the cloud has a user whose device
// (zqe_device, started once for the run) took a few photos and uploaded them to the photo
// stream. The app, on a fresh sandbox each time, is walked as a new user would go
// (app_walkthrough.h: xdotool types the credentials and taps sign-in, the Photrail tab,
// the button that turns Photrail on and the photo library alert's button). The
// thumbnail counts as drawn at the answer to the first capture, from the Photrail tab's
// tap on, where the first tile shows a picture; late by at most that capture's round
// trip (counter thumbnail_capture_s). The walk-through's own share of the time (its
// taps and captures, walk_s) is given beside the app's (app_s = the whole less walk_s).
//
// Counters (seconds, medians of the runs): bare_qt_first_paint_s, start_to_sign_in_screen_s
// and their ratio (goal: at most 2, within_goal 1 or 0); sign_in_tap_to_first_thumbnail_s
// with walk_s and app_s. Each benchmark also reports the 1-minute load average at its end
// (load_avg), as other work on the machine weighs in every figure.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app_walkthrough.h"
#include "password_file.h"
#include "run_children.h"
#include "run_devices.h"
#include "uikit_testing/XvfbServer.h"
#include "walkthrough.h"
#include "walkthrough_images.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReferenceRuns = 5;
constexpr int kAppRuns = 7;  // a capture's round trip (0.1 s and more) steps each figure
constexpr int kWalkRuns = 3;
constexpr int kPhotos = 3;  // in the photo stream before the app starts
constexpr auto kBound = std::chrono::seconds(120);  // one start; a hung one fails the run
constexpr double kGoalRatio = 2.0;
const char* const kSize = "1024x768";

struct Run {
    fs::path root;  // this run's folder: the cloud's data, the sandboxes, the logs
    std::string display;
    std::string services;  // the cloud's services.json
    zqe_run::Json servicesLine;  // what it holds, as the cloud printed it
    zqe_run::Child cloud, device;
    std::string user = "kim", password;
    std::vector<double> reference, app, launched, capture;
    std::vector<double> thumbnail, walk, walkApp, thumbnailCapture;
    bool keep = false;  // APP_START_BENCH_KEEP=1: the run's folder (with the captures) stays
    std::string error;
};
Run* g = nullptr;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Both programs on this run's display, through the same platform plug-in.
std::vector<std::string> DisplayEnv() { return {"DISPLAY=" + g->display, "QT_QPA_PLATFORM=xcb"}; }

double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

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

// One start of the bare window: seconds to its "painted", or nullopt.
std::optional<double> BareWindowOnce(int n, std::string* why) {
    zqe_run::Child w;
    const auto start = Clock::now();
    if (!w.Start("bare", {ZQE_BENCH_BARE_WINDOW, std::string("--size=") + kSize},
                 (g->root / ("bare." + std::to_string(n) + ".log")).string(), false, DisplayEnv())) {
        *why = "cannot start the bare window: " + w.Error();
        return std::nullopt;
    }
    const bool painted = w.WaitForLine([](const std::string& l) { return l == "painted"; }, kBound);
    const double seconds = Seconds(start);
    w.Stop(2000);
    if (!painted) {
        *why = "the bare window never painted";
        return std::nullopt;
    }
    return seconds;
}

struct AppStart {
    double welcome = 0, launched = 0, capture = 0;
};

// Starts the app on a fresh sandbox `home` (its log at <root>/<name>.log).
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

// One start of the app on a fresh sandbox, until its first screen shows; the sandbox is
// removed after.
std::optional<AppStart> AppOnce(int n, std::string* why) {
    const fs::path home = g->root / ("app." + std::to_string(n));
    const std::string log = (g->root / ("app." + std::to_string(n) + ".log")).string();
    const std::string png = (home / "capture.png").string();
    zqe_run::AppLogReader appLog(home / "tmp");
    zqe_run::Child app;
    AppStart got;
    std::optional<double> launched;
    bool shown = false;
    const auto start = Clock::now();
    if (!StartApp(home, log, &app, why)) return std::nullopt;
    // The host reads its channel once its window is up; the first command waits in the
    // pipe until then.
    while (!shown && !zqe_run::Interrupted() && Clock::now() - start < kBound) {
        const auto asked = Clock::now();
        const size_t from = app.LineCount();
        if (!app.Send("capture " + png)) break;  // the app is gone
        // The app log is read while the answer is awaited, so the launch line is seen
        // within a few milliseconds of its writing, not at the captures' pace.
        const auto answered = [&](const std::string& l) { return l == "captured " + png || l == "capture-failed " + png; };
        std::string answer;
        bool gotAnswer = false;
        while (!gotAnswer && app.Running() && !zqe_run::Interrupted() && Clock::now() - start < kBound) {
            gotAnswer = app.WaitForLine(answered, std::chrono::milliseconds(10), &answer, from);
            if (!launched) {
                for (const auto& line : appLog.Poll())
                    if (line.message.find("=====didFinishLaunchingWithOptions=====") != std::string::npos) {
                        launched = Seconds(start);
                        break;
                    }
            }
        }
        if (!gotAnswer) break;
        const double at = Seconds(start);
        zqe_run::PictureRegion button;
        if (answer == "captured " + png && zqe_run::GreenBox(png, &button)) {
            shown = true;
            got.welcome = at;
            got.capture = Seconds(asked);
        }
    }
    const int status = app.Stop(5000);
    if (!shown) {
        *why = "the app's first screen never showed (see " + log + ")" + EndedBy(status);
        return std::nullopt;
    }
    // A run's folder goes; its log stays with the run's until the end.
    std::error_code ec;
    if (!g->keep) fs::remove_all(home, ec);
    got.launched = launched.value_or(got.welcome);
    return got;
}

struct FirstThumbnail {
    double total = 0, walk = 0, capture = 0;
};

// One new user's way from the sign-in tap to the first photo-stream thumbnail, on a fresh
// sandbox (removed after).
std::optional<FirstThumbnail> WalkOnce(int n, std::string* why) {
    const fs::path home = g->root / ("walk." + std::to_string(n));
    const std::string log = (g->root / ("walk." + std::to_string(n) + ".log")).string();
    zqe_run::Child app;
    if (!StartApp(home, log, &app, why)) return std::nullopt;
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
    zqe_run::AppWalkthrough walk(std::move(w), &app, g->display);
    zqe_run::FirstThumbnail seen;
    const bool came = walk.RunToFirstThumbnail(&seen);
    app.Send("quit");
    app.WaitExit(std::chrono::seconds(30));
    const int status = app.Stop(5000);
    if (!came) {
        *why = "the walk-through did not reach the first thumbnail: " + walk.Failed() + " (see " + log + ")" +
               EndedBy(status);
        return std::nullopt;
    }
    std::error_code ec;
    if (g->keep) std::fprintf(stderr, "app_start_bench: captures in %s\n", (home / "captures").c_str());
    else fs::remove_all(home, ec);
    using Seconds = std::chrono::duration<double>;
    return FirstThumbnail{Seconds(seen.drawn - seen.tapped).count(), Seconds(seen.walk).count(),
                          Seconds(seen.lastCapture).count()};
}

// Runs `once(n, &why)` for each iteration, its optional result handed to `record`, which
// gives the iteration's time; false (the benchmark skipped with the reason) when one failed.
template <class Once, class Record>
bool EachRun(benchmark::State& state, Once once, Record record) {
    int n = 0;
    for (auto _ : state) {
        std::string why;
        const auto got = once(++n, &why);
        if (!got) {
            g->error = why;
            state.SkipWithError(g->error.c_str());
            return false;
        }
        state.SetIterationTime(record(*got));
    }
    return true;
}

void BM_BareQtWindowFirstPaint(benchmark::State& state) {
    const bool ran = EachRun(state, BareWindowOnce, [](double seconds) {
        g->reference.push_back(seconds);
        return seconds;
    });
    if (!ran) return;
    state.counters["bare_qt_first_paint_s"] = Median(g->reference);
    state.counters["load_avg"] = LoadAverage();
}

void BM_AppStartToSignInScreen(benchmark::State& state) {
    const bool ran = EachRun(state, AppOnce, [](const AppStart& got) {
        g->app.push_back(got.welcome);
        g->launched.push_back(got.launched);
        g->capture.push_back(got.capture);
        return got.welcome;
    });
    if (!ran) return;
    const double app = Median(g->app), reference = Median(g->reference);
    state.counters["start_to_sign_in_screen_s"] = app;
    state.counters["launched_s"] = Median(g->launched);
    state.counters["capture_s"] = Median(g->capture);
    if (reference > 0) {
        state.counters["bare_qt_first_paint_s"] = reference;
        state.counters["ratio"] = app / reference;
        state.counters["goal_ratio"] = kGoalRatio;
        state.counters["within_goal"] = app / reference <= kGoalRatio ? 1 : 0;
    }
    state.counters["load_avg"] = LoadAverage();
}

void BM_AppSignInTapToFirstThumbnail(benchmark::State& state) {
    const bool ran = EachRun(state, WalkOnce, [](const FirstThumbnail& got) {
        g->thumbnail.push_back(got.total);
        g->walk.push_back(got.walk);
        g->walkApp.push_back(got.total - got.walk);
        g->thumbnailCapture.push_back(got.capture);
        return got.total;
    });
    if (!ran) return;
    state.counters["sign_in_tap_to_first_thumbnail_s"] = Median(g->thumbnail);
    state.counters["walk_s"] = Median(g->walk);
    state.counters["app_s"] = Median(g->walkApp);
    state.counters["thumbnail_capture_s"] = Median(g->thumbnailCapture);
    state.counters["load_avg"] = LoadAverage();
}

// The reference first: the app's ratio reads its median.
BENCHMARK(BM_BareQtWindowFirstPaint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kReferenceRuns);
BENCHMARK(BM_AppStartToSignInScreen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kAppRuns);
BENCHMARK(BM_AppSignInTapToFirstThumbnail)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kWalkRuns);

// The three figures side by side, after the benchmarks' own table.
void PrintSummary() {
    if (g->reference.empty() || g->app.empty()) return;
    const double reference = Median(g->reference), app = Median(g->app);
    std::printf("app_start: bare Qt window first paint %.3f s; start to sign-in screen %.3f s (%.2fx, goal %.0fx: %s)",
                reference, app, app / reference, kGoalRatio, app / reference <= kGoalRatio ? "met" : "NOT met");
    if (!g->thumbnail.empty())
        std::printf("; sign-in tap to first thumbnail %.3f s (the walk-through's taps and captures %.3f s, the app %.3f s)",
                    Median(g->thumbnail), Median(g->walk), Median(g->walkApp));
    std::printf("; load average %.2f\n", LoadAverage());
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
        XvfbServer xvfb("1280x1024x24");
        run.display = xvfb.display();
        if (!xvfb.started()) {
            run.error = "Xvfb did not start";
        } else if (StartCloud()) {
            if (StartUserWithPhotos()) {
                benchmark::RunSpecifiedBenchmarks();
                PrintSummary();
            }
        }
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
