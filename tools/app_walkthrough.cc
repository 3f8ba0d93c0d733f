#include "app_walkthrough.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "mime_reader.h"
#include "mpo_writer.h"
#include "pc_media.h"
#include "walkthrough_images.h"

namespace fs = std::filesystem;

namespace zqe_run {

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Has(const AppLogLine& l, const std::string& text) { return l.message.find(text) != std::string::npos; }

// Where the walk-through touches, in window pixels (the window shows the screen at zoom 1).
struct Layout {
    int width, height;
    int accountX, accountY, passwordX, passwordY, signInX, signInY;  // the sign-in form at rest
    int backTop;                                                      // the top of its green Back button
    int tabY, photosTabX, eventsTabX, photrailTabX;                   // the tab bar
    int firstRowX, firstRowY;                                         // the first album of the Events list
    int firstTileX, firstTileY;                                       // the first photo of a list
    double greatestZoom;                                              // the viewer's
    int viewerBottomBar;  // the height of what lies over the viewer's foot (toolbar, strip)
    int thirdAlbumX, thirdAlbumY;                                     // the third album of the Events list
    int shareX, shareY;    // the viewer's share button (the tablet's navigation bar, the phone's toolbar)
    int castX, castY;      // the viewer's cast button, once a cast device is online
};

// The sign-in form's fields and button (their frames' centres at rest), the tab bar
// (tablet: a segmented control of three 120-point segments centred in the bar; phone:
// three buttons of a third of the width each), and the first entries of the lists (the
// tablet's albums and photos are tiles of a grid, the first at the top left; the phone's
// albums are rows); the viewer's foot: the tablet's strip of thumbnails, the phone's
// toolbar.
constexpr Layout kTablet = {1024, 768, 503, 309, 503, 353, 587, 403, 382, 743, 392, 512, 632, 113, 110, 89, 179, 4, 54,
                            509, 110, 960, 42, 800, 42};
constexpr Layout kPhone = {320, 480, 153, 209, 153, 253, 236, 307, 286, 452, 53, 160, 267, 160, 100, 40, 110, 3, 44,
                           160, 220, 205, 458, 256, 42};

const Layout& LayoutFor(const std::string& idiom) { return idiom == "phone" ? kPhone : kTablet; }

}  // namespace

bool AppWalkthrough::fail(const std::string& step, const std::string& why) {
    if (!failed_.empty()) return false;
    // An app that has ended explains every step that gives up after it: how it ended is
    // the answer, not what the step then missed. One whose output or input has closed is
    // ending (a crash takes a moment to finish), though it may not be reaped yet: its end
    // is waited for, within a bound, so that its status or signal can be named.
    if (app_->Running() && (app_->OutputEnded() || inputClosed_)) app_->WaitExit(kEndingBound);
    const int status = app_->Status();
    failed_ = step + ": " + (status == -1 ? why : "the app " + DescribeExit(status) + " during the step");
    // What the screen showed when the step gave up, to look at.
    const std::string shot = (s_.out / ("failed-" + step + ".png")).string();
    if (app_->Running() && captureOnce(shot)) s_.say(step + " failed; the screen then: " + shot);
    // The app's own log of the run beside it (it holds no password), which the work folder
    // takes away with it at the end: what the app did and was told up to the failure.
    std::error_code ec;
    const fs::path logs = s_.appLogs / "aplogs", kept = s_.out / "failed-app-log";
    if (fs::is_directory(logs, ec) && (fs::copy(logs, kept, fs::copy_options::recursive, ec), !ec))
        s_.say(step + " failed; the app's log then: " + kept.string());
    return false;
}

long AppWalkthrough::await(const std::function<bool(const AppLogLine&)>& match, size_t from) {
    // An app that has ended writes no more lines: the step fails at once, not at its bound.
    const auto at =
        AwaitAppLog(&log_, match, s_.stepBound, from, [this] { return !app_->Running(); }, s_.logPoll);
    return at ? static_cast<long>(*at) : -1;
}

bool AppWalkthrough::askHostToSave(const std::string& command, const std::string& path) {
    const size_t from = app_->LineCount();
    std::string answer;
    const bool sent = app_->Send(command + " " + path);
    if (!sent) inputClosed_ = true;
    return sent &&
           app_->WaitForLine(
               [&](const std::string& l) { return l == "captured " + path || l == "capture-failed " + path; },
               std::chrono::seconds(30), &answer, from) &&
           answer == "captured " + path;
}

bool AppWalkthrough::captureOnce(const std::string& path) {
    const auto asked = std::chrono::steady_clock::now();
    const bool saved = askHostToSave("capture", path);
    const auto answered = std::chrono::steady_clock::now();
    walkTime_ += answered - asked;
    if (saved && watchFirstTile_ && !firstTileAt_ && firstTileShows(path)) {
        firstTileAt_ = answered;
        firstTileCapture_ = answered - asked;
        firstTileWalk_ = walkTime_;
    }
    walkTime_ += std::chrono::steady_clock::now() - answered;  // the check's own time
    return saved;
}

bool AppWalkthrough::captureAtRest(const std::string& step, const std::string& name, const std::string& unlike,
                                   const std::function<bool(const std::string&)>& shows) {
    const fs::path kept = s_.out / (name + ".png");
    const fs::path probe = s_.out / (".probe.png");
    const auto deadline = std::chrono::steady_clock::now() + s_.stepBound;
    std::string previous;
    for (;;) {
        if (!captureOnce(probe.string())) return fail(step, "the app saved no capture");
        std::string now = ReadAll(probe);
        if (!now.empty() && now == previous && now != unlike && (!shows || shows(probe.string()))) {
            lastShown_ = std::move(now);
            break;
        }
        previous = std::move(now);
        if (Interrupted()) return fail(step, "interrupted");
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(step, previous == unlike ? "the screen never changed"
                                                 : shows ? "the screen never showed what the step waits for"
                                                         : "the screen never came to rest");
    }
    std::error_code ec;
    if (name.empty()) {
        lastProbe_ = (s_.out / ".rest.png").string();
        fs::rename(probe, lastProbe_, ec);
        return !ec || fail(step, "cannot keep " + lastProbe_);
    }
    fs::rename(probe, kept, ec);
    if (ec) return fail(step, "cannot keep " + kept.string() + ": " + ec.message());
    captures_.push_back(kept.string());
    s_.say(step + ": " + kept.string());
    return true;
}

bool AppWalkthrough::xdo(const std::vector<std::string>& args, const std::string& input,
                         std::vector<std::string>* output, bool keepLogOnFailure) {
    const auto started = std::chrono::steady_clock::now();
    struct Spent {
        std::chrono::steady_clock::duration* total;
        std::chrono::steady_clock::time_point since;
        ~Spent() { *total += std::chrono::steady_clock::now() - since; }
    } spent{&walkTime_, started};
    Child x;
    std::vector<std::string> argv = {xdotool_};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = (s_.logs / ("xdotool." + std::to_string(++xdoRuns_) + ".log")).string();
    if (!x.Start("xdotool", argv, log, true, {"DISPLAY=" + display_})) return false;
    if (!input.empty()) x.Send(input);
    x.CloseInput();
    const bool ended = x.WaitExit(std::chrono::seconds(30));
    const int status = x.Stop(1000);
    if (output != nullptr) *output = x.Lines();
    const bool ok = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::error_code ec;
    if (ok || !keepLogOnFailure) fs::remove(log, ec);  // a failure's log stays, to look at
    return ok;
}

bool AppWalkthrough::findWindow() {
    // The host's window: the one visible window of the app's process.
    const auto deadline = std::chrono::steady_clock::now() + s_.stepBound;
    for (;;) {
        std::vector<std::string> ids;
        if (xdo({"search", "--onlyvisible", "--pid", std::to_string(app_->Pid())}, {}, &ids, false) && !ids.empty()) {
            window_ = ids.back();
            return true;
        }
        if (Interrupted() || !app_->Running() || std::chrono::steady_clock::now() >= deadline) return false;
        Nap(100);
    }
}

bool AppWalkthrough::click(Point p) {
    return xdo({"mousemove", "--window", window_, std::to_string(p.x), std::to_string(p.y), "click", "1"});
}

bool AppWalkthrough::type(const std::string& text) {
    // The text (and the newline after it, the Return key) on xdotool's standard input.
    return xdo({"windowfocus", "--sync", window_, "type", "--delay", "30", "--file", "-"}, text);
}

bool AppWalkthrough::swipe(Point from, Point to) {
    std::vector<std::string> args = {"mousemove", "--window", window_, std::to_string(from.x), std::to_string(from.y),
                                     "mousedown", "1"};
    for (int i = 1; i <= 8; ++i) {
        args.insert(args.end(), {"mousemove", "--window", window_, std::to_string(from.x + (to.x - from.x) * i / 8),
                                 std::to_string(from.y + (to.y - from.y) * i / 8)});
    }
    args.insert(args.end(), {"mouseup", "1"});
    return xdo(args);
}

bool AppWalkthrough::signIn() {
    const std::string step = "sign-in";
    const Layout& l = LayoutFor(s_.idiom);
    if (await([](const AppLogLine& x) { return Has(x, "=====didFinishLaunchingWithOptions====="); }, 0) < 0)
        return fail(step, "the app never finished launching");
    if (!findWindow()) return fail(step, "the app's window never showed");
    // A new user first sees the welcome page; its green button leads to the sign-in form.
    PictureRegion button;
    if (!captureAtRest(step, "01-welcome", {}, [&](const std::string& png) { return GreenBox(png, &button); }))
        return false;
    if (!click({button.x + button.width / 2, button.y + button.height / 2}))
        return fail(step, "cannot tap the welcome page's sign-in button");
    if (!captureAtRest(step, "02-sign-in", ReadAll(captures_.back()))) return false;
    if (!forgottenPassword()) return false;
    mark_ = log_.Seen().size();
    // While a field is typed into, the form scrolls up out of the keyboard's way; how far
    // is read from where its green Back button rests then.
    if (!click({l.accountX, l.accountY}) || !type(s_.user)) return fail(step, "cannot type the user name");
    if (!captureAtRest(step, "")) return false;
    PictureRegion back;
    if (!GreenBox(lastProbe_, &back)) return fail(step, "the sign-in form shows no Back button");
    const int dy = back.y - l.backTop;
    if (!click({l.passwordX, l.passwordY + dy}) || !type(s_.password)) return fail(step, "cannot type the password");
    if (!captureAtRest(step, "03-sign-in-filled")) return false;
    if (!click({l.signInX, l.signInY + dy})) return fail(step, "cannot tap sign-in");
    signInTapped_ = std::chrono::steady_clock::now();
    const long outcome =
        await([](const AppLogLine& x) { return x.message == "Signed in" || Has(x, "Sign-in failed"); }, mark_);
    if (outcome < 0) return fail(step, "no sign-in result in the app log");
    const AppLogLine& result = log_.Seen()[static_cast<size_t>(outcome)];
    if (result.message != "Signed in") return fail(step, "the app says \"" + result.message + "\"");
    return true;
}

bool AppWalkthrough::captureWindowOnce(const std::string& path) {
    const auto asked = std::chrono::steady_clock::now();
    const bool saved = askHostToSave("capture-window", path);
    walkTime_ += std::chrono::steady_clock::now() - asked;
    return saved;
}

bool AppWalkthrough::forgottenPassword() {
    const std::string step = "forgotten-password";
    const Layout& l = LayoutFor(s_.idiom);
    // The link below the form (its centre at rest); the page's back button at the left of
    // its bar, under the status bar.
    const Point link = s_.idiom == "phone" ? Point{160, 427} : Point{518, 441};
    const Point backButton = {40, 42};
    const int barBottom = 64;
    const std::string form = ReadAll(captures_.back());
    mark_ = log_.Seen().size();
    if (!click(link)) return fail(step, "cannot tap Forgot Password");
    if (await([](const AppLogLine& x) { return Has(x, "web page loaded: ") || Has(x, "web page failed: "); },
              mark_) < 0)
        return fail(step, "the forgotten-password page never loaded");
    if (!captureAtRest(step, "02a-forgot-password", form)) return false;
    // The page as the desktop shows it: the engine's widget over the window, once it has
    // drawn the page's text below the bar.
    const std::string shown = (s_.out / "02b-forgot-password-window.png").string();
    const PictureRegion page = {0, barBottom, l.width, l.height - barBottom};
    const auto deadline = std::chrono::steady_clock::now() + s_.stepBound;
    for (;;) {
        if (!captureWindowOnce(shown)) return fail(step, "the app saved no picture of its window");
        if (ColourCount(shown, page) > 20) break;
        if (Interrupted()) return fail(step, "interrupted");
        if (std::chrono::steady_clock::now() >= deadline) return fail(step, "the page never showed in the window");
        Nap(200);
    }
    captures_.push_back(shown);
    s_.say(step + ": " + shown);
    // The bar's own dark under the back button, not the page's white over it.
    if (PixelIsLightGrey(shown, backButton.x, backButton.y))
        return fail(step, "the page covers its navigation bar and back button");
    if (!click(backButton)) return fail(step, "cannot tap the page's back button");
    // Back on the form: its green buttons again, at rest.
    PictureRegion green;
    return captureAtRest(step, "", {}, [&](const std::string& png) { return GreenBox(png, &green); });
}

bool AppWalkthrough::declineOffer(const std::string& step) {
    const Layout& l = LayoutFor(s_.idiom);
    // The alert is 300 points wide in the middle of the screen; its two buttons, 135
    // points wide, stand side by side below its message, however long that made it. They
    // are looked for near their left ends, beside their titles, with the alert's dark
    // between them and beside the first: the white page that asks to turn Photrail on,
    // still there on a loaded machine while the offer has yet to come, is light at both
    // ends too.
    const int dialog = l.width / 2 - 150;
    const int leftEdge = dialog + 22, rightEdge = dialog + 167, left = dialog + 77;
    int y = -1;
    if (!captureAtRest(step, "", {}, [&](const std::string& png) {
            y = LowestLightGreyRun(png, leftEdge, l.height / 2);
            return y >= 0 && LowestLightGreyRun(png, rightEdge, l.height / 2) >= 0 &&
                   !PixelIsLightGrey(png, l.width / 2, y) && !PixelIsLightGrey(png, dialog + 4, y);
        }))
        return false;
    if (!click({left, y})) return fail(step, "cannot decline the offer of background uploading");
    const int at = y;
    return captureAtRest(step, "", {}, [&](const std::string& png) { return !PixelIsLightGrey(png, leftEdge, at); });
}

bool AppWalkthrough::awaitSetUp(const std::string& step, size_t from) {
    const long setUp = await([](const AppLogLine& x) { return Has(x, "handleCCDSetupComplete, notification"); }, from);
    if (setUp < 0) return fail(step, "the cloud client's set-up never completed");
    if (await([](const AppLogLine& x) { return x.function.find("QXPLoadingActivityAlert::dismiss") != std::string::npos; },
              static_cast<size_t>(setUp)) < 0)
        return fail(step, "the loading alert never went after the set-up");
    return true;
}

bool AppWalkthrough::tabs() {
    const std::string step = "tabs";
    // The shell shows its tabs once the cloud client's set-up after the sign-in is
    // complete, and they take taps once the loading alert shown meanwhile is gone.
    if (!awaitSetUp(step, mark_)) return false;
    return captureAtRest(step, "04-tabs");
}

bool AppWalkthrough::photoStream(bool turnOn, const std::string& name) {
    const std::string step = "photo-stream";
    const Layout& l = LayoutFor(s_.idiom);
    mark_ = log_.Seen().size();
    if (!click({l.photrailTabX, l.tabY})) return fail(step, "cannot tap the Photrail tab");
    if (turnOn && !turnOnPhotrail(step)) return false;
    const int want = s_.photos;
    if (await(
            [want](const AppLogLine& x) {
                const auto n = NumberAfter(x.message, "*** photoCounts=");
                return n && *n >= want;
            },
            mark_) < 0)
        return fail(step, "the photo stream page never listed the " + std::to_string(want) + " photos");
    return captureAtRest(step, name);
}

bool AppWalkthrough::turnOnPhotrail(const std::string& step) {
    const Layout& l = LayoutFor(s_.idiom);
    // A new user's Photrail is off: the page offers its blue button to turn it on.
    PictureRegion turnOn;
    const PictureRegion page = {0, 64, l.width, l.height - 64 - 60};
    if (!captureAtRest(step, "05-photo-stream-off", {},
                       [&](const std::string& png) { return HueBox(png, Hue::blue, &turnOn, page); }))
        return false;
    const size_t before = log_.Seen().size();
    if (!click({turnOn.x + turnOn.width / 2, turnOn.y + turnOn.height / 2}))
        return fail(step, "cannot tap the button that turns Photrail on");
    if (await(
            [](const AppLogLine& x) {
                return x.function.find("getPhotrailValue") != std::string::npos && x.message == "value=1";
            },
            before) < 0)
        return fail(step, "Photrail did not turn on");
    // Turning it on looks through the photo library (the run's, empty: there is nothing to
    // ask permission for) and offers background uploading, which is declined.
    return declineOffer(step);
}

AppWalkthrough::Point AppWalkthrough::alertButton() const {
    // An alert of one button, centred on the screen: the button below its message.
    const Layout& l = LayoutFor(s_.idiom);
    return {l.width / 2, l.height / 2 + 49};
}

bool AppWalkthrough::alertShows(const std::string& capture) const {
    const Point ok = alertButton();
    return PixelIsLightGrey(capture, ok.x, ok.y) && PixelNear(capture, ok.x - 100, ok.y - 30, 0x2B313D, 24);
}

bool AppWalkthrough::closeAlert(const std::string& step, const std::string& which) {
    const Point ok = alertButton();
    if (!captureAtRest(step, "", {}, [&](const std::string& png) { return alertShows(png); }))
        return false;
    if (!click(ok)) return fail(step, "cannot close " + which);
    return captureAtRest(step, "", {}, [&](const std::string& png) { return !alertShows(png); });
}

bool AppWalkthrough::newPhoto() {
    const std::string step = "new-photo";
    mark_ = log_.Seen().size();
    if (!s_.dropAnotherPhoto()) return fail(step, "cannot write another photo into device A's camera folder");
    const int want = s_.photos + 1;
    if (await(
            [want](const AppLogLine& x) {
                const auto n = NumberAfter(x.message, "*** photoCounts=");
                return n && *n >= want;
            },
            mark_) < 0)
        return fail(step, "the photo stream page never listed the new photo");
    return captureAtRest(step, "06-photo-stream-new");
}

namespace {

// The title of the photo a "current item QXPPhoto type=..., title=<t>, object ID=..." line names.
std::string CurrentItemTitle(const AppLogLine& l) {
    const std::string& m = l.message;
    const size_t at = m.find(", title=");
    if (m.rfind("current item ", 0) != 0 || at == std::string::npos) return {};
    const size_t end = m.find(", object ID=", at);
    return m.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

}  // namespace

bool AppWalkthrough::pictureMatches(const std::string& capture, const std::string& title, std::string* report,
                                    std::string* matched, std::string* error) const {
    const std::vector<std::string> candidates = s_.photoFiles(title);
    if (candidates.empty()) {
        *error = "no file of the photo \"" + title + "\" to compare with";
        return false;
    }
    const Layout& l = LayoutFor(s_.idiom);
    for (const std::string& photo : candidates) {
        int w = 0, h = 0;
        if (!PhotoSize(photo, &w, &h)) {
            *error = "cannot decode the file of \"" + title + "\"";
            return false;
        }
        // The viewer fits the picture to its view, the whole screen (the tab bar leaves
        // while it is shown), but enlarges a small one (the cloud's low-resolution copy on
        // the tablet's screen) no more than its greatest zoom; its bars (the status and
        // navigation bars above, the toolbar or strip below) may lie over it, so only the
        // band between them counts.
        const int viewHeight = l.height;
        const PictureRegion fit = FitInto(w, h, {0, 0, l.width, viewHeight}, l.greatestZoom);
        const int top = std::max(fit.y, 64), bottom = std::min(fit.y + fit.height, viewHeight - l.viewerBottomBar);
        if (bottom - top < 40) {
            *error = "the picture of \"" + title + "\" shows no band between the bars";
            return false;
        }
        double differing = 0;
        // A picture enlarged several times over rounds its blended pixels a few steps
        // apart from the decoded file scaled the same way; one shrunk several times over
        // (a camera's photo on the screen, through a smaller copy of the PC's or the
        // cloud's on its way) is averaged by other filters, a few steps more.
        const int tolerance = fit.width > 2 * w ? 4 : 2 * fit.width < w ? 6 : 2;
        const bool same = RegionShowsPhoto(capture, fit, photo, tolerance, 0.005, &differing, error, top - fit.y,
                                           fit.y + fit.height - bottom);
        if (!error->empty()) return false;
        char share[96];
        std::snprintf(share, sizeof share, "%.2f %% of the pixels differ, %dx%d picture", differing * 100, w, h);
        if (same) {
            *report = share;
            if (matched) *matched = photo;
            return true;
        }
        *report += std::string(report->empty() ? "" : "; ") + share;
    }
    return false;
}

bool AppWalkthrough::viewerAtRestShows(const std::string& step, const std::string& name, const std::string& unlike,
                                       const std::string& title, std::string* matched) {
    // The viewer may rest a moment on what it shows while the picture is on its way (a
    // loaded machine makes that moment longer): the picture counts once it is there, and
    // the step gives up only when its bound has passed.
    const auto deadline = std::chrono::steady_clock::now() + s_.stepBound;
    for (;;) {
        if (!captureAtRest(step, name, unlike)) return false;
        const std::string shot = name.empty() ? lastProbe_ : captures_.back();
        std::string report, error;
        if (pictureMatches(shot, title, &report, matched, &error)) {
            s_.say(step + ": the viewer's picture matches \"" + title + "\" (" + report + ")");
            return true;
        }
        if (!error.empty()) return fail(step, error);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(step, "the viewer's picture differs from \"" + title + "\" (" + report + ")");
        if (Interrupted()) return fail(step, "interrupted");
        if (!name.empty()) captures_.pop_back();  // taken again
    }
}

bool AppWalkthrough::back() { return leaveViewer("back"); }

bool AppWalkthrough::events() {
    const std::string step = "events";
    const Layout& l = LayoutFor(s_.idiom);
    mark_ = log_.Seen().size();
    if (!click({l.eventsTabX, l.tabY})) return fail(step, "cannot tap the Events tab");
    // The album list logs "initWithEvents=1" as it appears, then "_albums.count=<n>" for
    // each list it shows.
    const auto appears = AwaitAppLog(
        &log_, [](const AppLogLine& x) { return NumberAfter(x.message, "initWithEvents=").has_value(); },
        std::chrono::seconds(10), mark_);
    if (!appears) {
        s_.say(step + ": the Events tab is not the album list in this build; the Events and album steps are left out");
        return true;
    }
    albumList_ = true;
    const long want = static_cast<long>(s_.pcAlbums.size());
    // The Events tab is the list the app starts on: it may have listed the albums before
    // the tap, so the whole log counts here, not only what came after the tap.
    if (await(
            [want](const AppLogLine& x) {
                const auto n = NumberAfter(x.message, "_albums.count=");
                return n && *n >= want;
            },
            0) < 0)
        return fail(step, "the Events tab never listed the PC's " + std::to_string(want) + " albums");
    return captureAtRest(step, "09-events");
}

bool AppWalkthrough::album() {
    if (!albumList_) return true;
    const std::string step = "album";
    const Layout& l = LayoutFor(s_.idiom);
    mark_ = log_.Seen().size();
    if (!click({l.firstRowX, l.firstRowY})) return fail(step, "cannot tap the first album");
    // The photo list of a PC album names it as it loads.
    std::string name;
    const long opened = await(
        [&](const AppLogLine& x) {
            const std::string prefix = "reload photo, album name=";
            if (x.message.rfind(prefix, 0) != 0) return false;
            const std::string n = x.message.substr(prefix.size());
            if (std::find(s_.pcAlbums.begin(), s_.pcAlbums.end(), n) == s_.pcAlbums.end()) return false;
            name = n;
            return true;
        },
        mark_);
    if (opened < 0) return fail(step, "no PC album's list opened");
    if (await([](const AppLogLine& x) { return NumberAfter(x.message, "*** photoCounts=").value_or(0) > 0; },
              static_cast<size_t>(opened)) < 0)
        return fail(step, "the album \"" + name + "\" listed no photo");
    if (!captureAtRest(step, "10-album")) return false;
    // The viewer shows the PC's copies of the photo (its thumbnail, then the picture
    // fitted within the size the app asks for): each, fitted to the screen, looks like the
    // file in the PC's folder would.
    return viewer("pc-viewer", "11-pc-viewer", "12-pc-viewer-paged");
}

bool AppWalkthrough::viewer(const std::string& step, const std::string& firstName, const std::string& pagedName) {
    const Layout& l = LayoutFor(s_.idiom);
    mark_ = log_.Seen().size();
    // The first photo of the list on the screen.
    if (!click({l.firstTileX, l.firstTileY})) return fail(step, "cannot tap the first photo");
    const long opened = await([](const AppLogLine& x) { return NumberAfter(x.message, "index=").has_value(); }, mark_);
    if (opened < 0) return fail(step, "no photo was opened");
    const long item = await([](const AppLogLine& x) { return !CurrentItemTitle(x).empty(); }, mark_);
    if (item < 0) return fail(step, "the viewer named no current photo");
    const std::string first = CurrentItemTitle(log_.Seen()[static_cast<size_t>(item)]);
    if (!viewerAtRestShows(step, firstName, {}, first)) return false;

    // One page on: a swipe to the left.
    const std::string shown = ReadAll(captures_.back());
    mark_ = log_.Seen().size();
    if (!swipe({l.width * 3 / 4, l.height / 2}, {l.width / 8, l.height / 2})) return fail(step, "cannot swipe");
    const long next = await(
        [&first](const AppLogLine& x) {
            const std::string t = CurrentItemTitle(x);
            return !t.empty() && t != first;
        },
        mark_);
    if (next < 0) return fail(step, "the viewer did not page on from \"" + first + "\"");
    const std::string second = CurrentItemTitle(log_.Seen()[static_cast<size_t>(next)]);
    return viewerAtRestShows(step, pagedName, shown, second);
}

namespace {

// Where the photo stream page's selection steps touch and look, in window pixels. The
// list's menu button is the navigation bar's rightmost item (32 points, 8 from the edge);
// its menu (select, the download queue, settings; no other entry on the photo stream
// page) hangs from it in a 272-point sheet on the tablet and rises from the bottom on the
// phone, its first entry "Select Items"; the play button of selection mode comes first
// at the left of the tablet's navigation bar and of the phone's toolbar. The tiles of a row are 5 points apart (the tablet's 198
// wide in landscape, the phone's 100 in portrait). After the turn (tablet to portrait,
// phone to landscape) a row holds 4 tiles, 185 points wide on the tablet and 113 on the
// phone, the frame of a tile's photo centred 84.5 (tablet) or 50 (phone) points from
// its left: the tiles of a row are centred `turnedPitch` apart from `turnedFirstCentre`
// (in the other orientation's rows the second would stand 13 points further right on the
// tablet, 13 further left on the phone).
struct Spot {
    int x, y;
};
struct SelectionLayout {
    Spot menu, selectItems, play;
    int tilePitch;
    const char* turnKey;
    const char* turnBackKey;
    double turnedFirstCentre, turnedPitch;
    int tileFrameWidth;     // the narrowest frame a tile's photo has
    int tileFrameWidthMax;  // the widest
};
constexpr SelectionLayout kTabletSelection = {
    {1000, 42}, {880, 96}, {22, 42}, 203, "ctrl+Left", "ctrl+Right", 89.5, 190, 122, 175};
constexpr SelectionLayout kPhoneSelection = {
    {296, 42}, {160, 286}, {25, 458}, 105, "ctrl+Right", "ctrl+Left", 55, 118, 94, 100};

// Whether the first row of tiles of the capture `png` stands on the grid of the turned
// rows: along each line through it that crosses two tiles or more, every tile centred
// within 6 pixels of a slot of the grid (`firstCentre` and `pitch` apart). The other
// orientation's rows, 13 points off by their second slot, are not on it.
bool FirstRowOnGrid(const std::string& png, double firstCentre, double pitch, int minWidth, int maxWidth, int height) {
    int lines = 0;
    for (int y = 60, top = -1; y < height / 2 && (top < 0 || y < top + 160); y += 3) {
        std::vector<std::pair<int, int>> tiles;
        for (const auto& t : StretchesAlongRow(png, y, minWidth))
            if (t.second - t.first < maxWidth) tiles.push_back(t);  // not the search bar
        if (tiles.size() < 2) continue;
        if (top < 0) top = y;
        for (const auto& t : tiles) {
            const double slot = ((t.first + t.second) / 2.0 - firstCentre) / pitch;
            if (std::abs(slot - std::round(slot)) * pitch > 6) return false;
        }
        ++lines;
    }
    return lines > 0;
}

const SelectionLayout& SelectionLayoutFor(const std::string& idiom) {
    return idiom == "phone" ? kPhoneSelection : kTabletSelection;
}

// The magnification a "zoom to <m> times the fit around (x, y)" line names.
std::optional<double> ZoomOfLine(const AppLogLine& l) {
    const std::string prefix = "zoom to ";
    if (l.message.rfind(prefix, 0) != 0) return std::nullopt;
    char* end = nullptr;
    const double m = std::strtod(l.message.c_str() + prefix.size(), &end);
    if (end == l.message.c_str() + prefix.size() || m <= 1.0) return std::nullopt;
    return m;
}

}  // namespace

bool AppWalkthrough::key(const std::string& keys) { return xdo({"windowfocus", "--sync", window_, "key", keys}); }

bool AppWalkthrough::doubleClick(Point p) {
    // Two presses well within the double-click time: the second is a tap of count 2.
    return xdo({"mousemove", "--window", window_, std::to_string(p.x), std::to_string(p.y), "click", "--repeat", "2",
                "--delay", "80", "1"});
}

bool AppWalkthrough::listMenu() {
    const std::string step = "list-menu";
    const Layout& l = LayoutFor(s_.idiom);
    // Out of the PC album's viewer and its list (where the album steps ran), which leaves
    // the Events tab on its albums for the multi-picture step, and back to the photo
    // stream page.
    if (albumList_ && (!leaveViewer(step) || !tapBack(step))) return false;
    mark_ = log_.Seen().size();
    if (!click({l.photrailTabX, l.tabY})) return fail(step, "cannot tap the Photrail tab");
    if (!captureAtRest(step, "")) return false;
    const std::string page = ReadAll(lastProbe_);
    const Spot menu = SelectionLayoutFor(s_.idiom).menu;
    if (!click({menu.x, menu.y})) return fail(step, "cannot tap the list's menu button");
    return captureAtRest(step, "13-list-menu", page);
}

bool AppWalkthrough::selectionMode() {
    const std::string step = "selection-mode";
    const std::string menu = ReadAll(captures_.back());
    const Spot select = SelectionLayoutFor(s_.idiom).selectItems;
    if (!click({select.x, select.y})) return fail(step, "cannot tap the menu's Select Items");
    return captureAtRest(step, "14-selection-mode", menu);
}

bool AppWalkthrough::selectTwo() {
    const std::string step = "select-two";
    const Layout& l = LayoutFor(s_.idiom);
    const SelectionLayout& sl = SelectionLayoutFor(s_.idiom);
    for (int n = 1; n <= 2; ++n) {
        mark_ = log_.Seen().size();
        if (!click({l.firstTileX + (n - 1) * sl.tilePitch, l.firstTileY}))
            return fail(step, "cannot tap photo " + std::to_string(n));
        // Each tap in selection mode counts the selection.
        if (await([n](const AppLogLine& x) { return NumberAfter(x.message, "selected photos count=") == n; },
                  mark_) < 0)
            return fail(step, "the tap on photo " + std::to_string(n) + " did not select it");
    }
    return captureAtRest(step, "15-two-selected");
}

bool AppWalkthrough::playSelection() {
    const std::string step = "play-selection";
    mark_ = log_.Seen().size();
    const Spot play = SelectionLayoutFor(s_.idiom).play;
    if (!click({play.x, play.y})) return fail(step, "cannot tap the selection's play button");
    // The slideshow's viewer opens on the two selected photos ("count=2"), and its steps
    // name only those two.
    const long opened = await(
        [](const AppLogLine& x) {
            return x.function.find("openSlideshowViewer") != std::string::npos && NumberAfter(x.message, "count=");
        },
        mark_);
    if (opened < 0) return fail(step, "no slideshow started");
    const auto count = NumberAfter(log_.Seen()[static_cast<size_t>(opened)].message, "count=");
    if (count != 2) return fail(step, "the slideshow plays " + std::to_string(count.value_or(0)) + " photos, not the two selected");
    std::vector<std::string> titles;
    const auto twoShown = [&](const AppLogLine& x) {
        const std::string t = CurrentItemTitle(x);
        if (!t.empty() && std::find(titles.begin(), titles.end(), t) == titles.end()) titles.push_back(t);
        return titles.size() >= 2;
    };
    if (await(twoShown, static_cast<size_t>(opened)) < 0)
        return fail(step, "the slideshow did not step to the second selected photo");
    if (!captureAtRest(step, "16-slideshow")) return false;
    // Whatever it showed since, it showed those two only.
    for (size_t i = static_cast<size_t>(opened); i < log_.Seen().size(); ++i) twoShown(log_.Seen()[i]);
    if (titles.size() != 2) return fail(step, "the slideshow showed " + std::to_string(titles.size()) + " photos");
    s_.say(step + ": the slideshow showed \"" + titles[0] + "\" and \"" + titles[1] + "\"");
    // Back to the list (out of selection mode): the bars' back button. While the bars are
    // hidden the tap lands on the picture instead, which stops the slideshow and brings
    // them back, and the next tap is the button's. The list says it appears when it shows
    // the tab bar again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const size_t from = log_.Seen().size();
        if (!click({40, 42})) return fail(step, "cannot tap the viewer's back button");
        if (AwaitAppLog(
                &log_, [](const AppLogLine& x) { return x.function.find("setHideTabbar_tabbar") != std::string::npos; },
                std::chrono::seconds(5), from, [this] { return !app_->Running(); }, s_.logPoll))
            return captureAtRest(step, "");
        if (!captureAtRest(step, "")) return false;
    }
    return fail(step, "the viewer's back button never led back to the list");
}

bool AppWalkthrough::turnList() {
    const std::string step = "turn";
    const SelectionLayout& sl = SelectionLayoutFor(s_.idiom);
    const std::string before = ReadAll(lastProbe_);
    mark_ = log_.Seen().size();
    if (!key(sl.turnKey)) return fail(step, "cannot turn the device");
    if (await([](const AppLogLine& x) { return Has(x, "=====willChangeStatusBarOrientation====="); }, mark_) < 0)
        return fail(step, "the app did not turn");
    // The rows laid out for the turned screen: the first row's tiles where its rows put them.
    const int turnedHeight = LayoutFor(s_.idiom).width;
    const auto turnedRows = [&](const std::string& png) {
        return FirstRowOnGrid(png, sl.turnedFirstCentre, sl.turnedPitch, sl.tileFrameWidth - 4,
                              sl.tileFrameWidthMax + 4, turnedHeight);
    };
    if (!captureAtRest(step, "17-list-turned", before, turnedRows)) return false;
    // And back, for the steps after it.
    mark_ = log_.Seen().size();
    if (!key(sl.turnBackKey)) return fail(step, "cannot turn the device back");
    if (await([](const AppLogLine& x) { return Has(x, "=====willChangeStatusBarOrientation====="); }, mark_) < 0)
        return fail(step, "the app did not turn back");
    return captureAtRest(step, "", ReadAll(captures_.back()));
}

bool AppWalkthrough::doubleTapPhoto() {
    const std::string step = "double-tap";
    const Layout& l = LayoutFor(s_.idiom);
    // The first photo where the list shows it now (a turn may have brought the search bar
    // into view above the rows).
    std::optional<Point> first;
    const int minWidth = SelectionLayoutFor(s_.idiom).tileFrameWidth - 4;
    for (int y = 64; y < l.height / 2 && !first; y += 2) {
        const auto tiles = StretchesAlongRow(lastProbe_, y, minWidth);
        // A tile, not the search bar across the screen.
        if (!tiles.empty() && tiles.front().second - tiles.front().first < l.width / 2)
            first = Point{(tiles.front().first + tiles.front().second) / 2, y + 40};
    }
    if (!first) return fail(step, "the list shows no photo to open");
    mark_ = log_.Seen().size();
    if (!click(*first)) return fail(step, "cannot tap the first photo");
    const long item = await([](const AppLogLine& x) { return !CurrentItemTitle(x).empty(); }, mark_);
    if (item < 0) return fail(step, "the viewer named no current photo");
    const std::string title = CurrentItemTitle(log_.Seen()[static_cast<size_t>(item)]);
    // The picture fitted first (its full-screen picture in, which takes double taps).
    std::string file;
    if (!viewerAtRestShows(step, "", {}, title, &file)) return false;
    const std::string fitted = ReadAll(lastProbe_);

    // A double tap off the middle, on the picture.
    const Point at = {l.width / 3, l.height / 2 + l.height / 10};
    mark_ = log_.Seen().size();
    if (!doubleClick(at)) return fail(step, "cannot double-tap the photo");
    const long zoomed = await([](const AppLogLine& x) { return ZoomOfLine(x).has_value(); }, mark_);
    if (zoomed < 0) return fail(step, "the double tap did not zoom");
    const double m = *ZoomOfLine(log_.Seen()[static_cast<size_t>(zoomed)]);
    if (!captureAtRest(step, "18-viewer-zoomed", fitted)) return false;

    // Where the zoomed picture stands: the tapped point of the fitted picture brought to
    // the page's middle, the picture held against the page's edges where it is larger
    // than the page and centred where it is not.
    int w = 0, h = 0;
    if (!PhotoSize(file, &w, &h)) return fail(step, "cannot decode the file of \"" + title + "\"");
    const PictureRegion fit = FitInto(w, h, {0, 0, l.width, l.height}, l.greatestZoom);
    const double ux = (at.x - fit.x) / static_cast<double>(fit.width), uy = (at.y - fit.y) / static_cast<double>(fit.height);
    const double dw = fit.width * m, dh = fit.height * m;
    const auto origin = [](double want, double size, double page) {
        return size > page ? std::clamp(want, page - size, 0.0) : (page - size) / 2;
    };
    const double ox = origin(l.width / 2.0 - ux * dw, dw, l.width), oy = origin(l.height / 2.0 - uy * dh, dh, l.height);
    // The band between the bars, where the picture is.
    const int top = std::max(64, static_cast<int>(std::ceil(oy))) + 2;
    const int bottom = std::min(l.height - l.viewerBottomBar, static_cast<int>(std::floor(oy + dh))) - 2;
    const int left = std::max(0, static_cast<int>(std::ceil(ox))) + 2;
    const int right = std::min(l.width, static_cast<int>(std::floor(ox + dw))) - 2;
    if (bottom - top < 40 || right - left < 40) return fail(step, "the zoomed picture shows no band between the bars");
    const PictureRegion region = {left, top, right - left, bottom - top};
    const PhotoPart part = {(left - ox) / dw, (top - oy) / dh, region.width / dw, region.height / dh};
    double differing = 0;
    std::string error;
    const bool same = RegionShowsPartOfPhoto(captures_.back(), region, file, part, 10, 0.02, &differing, &error);
    if (!error.empty()) return fail(step, error);
    char share[128];
    std::snprintf(share, sizeof share, "%.2f %% of the pixels differ, %.2f times the fit about (%d, %d)",
                  differing * 100, m, at.x, at.y);
    if (!same) return fail(step, std::string("the zoomed picture is not the photo zoomed about the tapped point (") + share + ")");
    s_.say(step + ": the viewer zoomed \"" + title + "\" about the tapped point (" + share + ")");
    // And out of the viewer to the photo stream page, for the steps after it.
    return leaveViewer(step);
}

std::vector<MultiPicturePhoto> MultiPictureAlbumPhotos() {
    constexpr int kWidth = 800, kHeight = 600;
    std::vector<MultiPicturePhoto> photos = {
        {"focus.mpo", {0x808080, 0xC82828, 0x28B43C, 0x283CC8}, {1, 2, 3, 1}, {}},
        {"angles.mpo", {0xDCC828, 0x28C8D2, 0xC832BE, 0xF0821E}, {}, {}},
    };
    for (MultiPicturePhoto& p : photos) {
        mpo_maker::Spec spec;
        for (uint32_t colour : p.colours) spec.images.push_back(FlatJpeg(kWidth, kHeight, colour));
        spec.exifOrientation = 1;
        if (!p.bestShots.empty()) {
            std::string table;
            for (size_t i = 0; i + 1 < p.bestShots.size(); i += 2)
                table.push_back(static_cast<char>(p.bestShots[i] << 4 | p.bestShots[i + 1]));
            spec.glideview = mpo_maker::Glideview{static_cast<uint32_t>(p.colours.size()), 2, 2, 0, 0, table};
        }
        p.bytes = mpo_maker::make(spec);
    }
    return photos;
}

std::string CameraMultiPicture() {
    mpo_maker::Spec spec;
    for (int seed : {31, 32}) spec.images.push_back(zqe_pc::MakeCameraJpeg(1600, 1200, seed, "", 1));
    spec.exifOrientation = 1;
    return mpo_maker::make(spec);
}

namespace {

// The attachments of a MIME message: file name -> bytes (base64 parts, as the outbox
// writes them).
std::map<std::string, std::string> MailAttachments(const std::string& mail) {
    std::map<std::string, std::string> out;
    for (const mime_reader::MimePart& part : mime_reader::MimeParts(mail))
        if (const std::string name = mime_reader::AttachmentName(part); !name.empty())
            out[name] = mime_reader::Base64Decode(part.body);
    return out;
}

// The regular files of `folder` whose names end in `suffix`, in name order.
std::vector<fs::path> FilesEndingIn(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            it->is_regular_file(ec))
            out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

AppWalkthrough::Point AppWalkthrough::shareRow(int row) const {
    // The sheet's rows are 44 points high, 50 apart, from 10 points below its top, and
    // Cancel below them ends 10 points above its foot: the phone shows it rising from the
    // screen's foot, the tablet in a popover under the share button. A photo's sheet
    // offers four activities (Open in..., Mail, Print, Save Image).
    if (s_.idiom == "phone") {
        constexpr int kActivities = 4;
        const int top = LayoutFor(s_.idiom).height - (10 + 50 * kActivities + 10 + 50 + 10);
        return {160, top + 10 + 22 + 50 * row};
    }
    return {854, 66 + 10 + 22 + 50 * row};
}

AppWalkthrough::Point AppWalkthrough::mailSend() const {
    // The compose sheet's navigation bar: Send at its right.
    // The tablet's is a form sheet of 540 x 620 points in the screen's middle.
    if (s_.idiom == "phone") return {290, 42};
    const Layout& l = LayoutFor(s_.idiom);
    return {(l.width - 540) / 2 + 540 - 36, (l.height - 620) / 2 + 22};
}

AppWalkthrough::Point AppWalkthrough::printButton() const {
    // The printer options below their navigation bar: a row per printer (none here but
    // Save as PDF, the choice), then Print at (170, 66) of 140 x 44 on a phone; the
    // tablet's are a form sheet of 540 x 620 points in the screen's middle, the buttons
    // stretched across it (Print from 291 to 530).
    const Layout& l = LayoutFor(s_.idiom);
    if (s_.idiom == "phone") return {240, 64 + 88};
    return {(l.width - 540) / 2 + 410, (l.height - 620) / 2 + 44 + 88};
}

AppWalkthrough::Point AppWalkthrough::castDeviceRow() const {
    // The sheet lists this device first, then the renderer; the tablet's hangs under the
    // cast button.
    const Layout& l = LayoutFor(s_.idiom);
    if (s_.idiom == "phone") return {160, 380};
    return {l.castX, 169};
}

bool AppWalkthrough::leaveViewer(const std::string& step) {
    // Its back button is on its bars, which hide a while after the last touch: on a loaded
    // machine perhaps before the tap, which then lands on the picture and only brings them
    // back, a change of screen too, or after them, when the screen changes only as they
    // go. The viewer is left once a list's shaded bar shows (not merely once the viewer's
    // flat bar is gone); until then the back button is tapped again.
    const int x = LayoutFor(s_.idiom).width / 2 + 65;
    return tapViewerBarButton(step, {40, 42}, "the screen the viewer was opened from",
                              [x](const std::string& png) { return ShadedBarAt(png, x, 24); });
}

bool AppWalkthrough::tapBack(const std::string& step) {
    // The navigation bar's back button, at the bar's left; the screen must change.
    const std::string shown = lastShown_;
    if (!click({40, 42})) return fail(step, "cannot tap the back button");
    return captureAtRest(step, "", shown);
}

bool AppWalkthrough::barsShown(const std::string& capture) const {
    // The navigation bar's flat dark ground beside the title, where a photo shows its
    // many colours once the bars are gone, and a picture narrower than the screen (a
    // multi-angle photo on the phone) the black above it: the bar's grey is told apart
    // from that black.
    const Layout& l = LayoutFor(s_.idiom);
    const PictureRegion beside = {l.width / 2 + 50, 24, 30, 8};
    return ColourCount(capture, beside) == 1 && PixelNear(capture, beside.x, beside.y, 0x1A1A1A, 8);
}

bool AppWalkthrough::showBars(const std::string& step) {
    const Layout& l = LayoutFor(s_.idiom);
    const auto deadline = std::chrono::steady_clock::now() + s_.stepBound;
    for (;;) {
        if (!captureAtRest(step, "")) return false;
        if (barsShown(lastProbe_)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return fail(step, "the viewer's bars never showed");
        if (Interrupted()) return fail(step, "interrupted");
        // A tap on the picture brings the bars back, for 5 s: on a loaded machine they may
        // have gone again before the screen is seen at rest, so the tap is made again.
        if (!click({l.width / 2, l.height / 2})) return fail(step, "cannot tap the viewer's picture");
    }
}

bool AppWalkthrough::tapViewerBarButton(const std::string& step, Point button, const std::string& what,
                                        const std::function<bool(const std::string&)>& opened) {
    // The bars go 5 s after they came: on a loaded machine that may be before the tap,
    // which then lands on the picture (and only brings the bars back). The button is
    // tapped again, its bars brought back first, until what it opens shows.
    const auto deadline = std::chrono::steady_clock::now() + s_.stepBound;
    for (;;) {
        if (!showBars(step)) return false;
        const std::string before = ReadAll(lastProbe_);
        if (!click(button)) return fail(step, "cannot tap the button of " + what);
        if (!captureAtRest(step, "", before)) return false;
        if (opened(lastProbe_)) return true;
        if (Interrupted()) return fail(step, "interrupted");
        if (std::chrono::steady_clock::now() >= deadline) return fail(step, what + " never showed");
    }
}

bool AppWalkthrough::chooseShareActivity(const std::string& step, const std::string& name, int row) {
    const Layout& l = LayoutFor(s_.idiom);
    const size_t from = log_.Seen().size();
    const auto shared = [&](const std::string&) {
        (void)log_.Poll();  // Seen() then holds every line written so far
        for (size_t i = from; i < log_.Seen().size(); ++i)
            if (Has(log_.Seen()[i], "share items: ")) return true;
        return false;
    };
    if (!tapViewerBarButton(step, {l.shareX, l.shareY}, "the share sheet", shared)) return false;
    if (!captureAtRest(step, name)) return fail(step, "the share sheet never showed");
    const Point at = shareRow(row);
    if (!click(at)) return fail(step, "cannot tap the share sheet's row " + std::to_string(row));
    return true;
}

bool AppWalkthrough::multiPicture() {
    if (!albumList_) return true;
    const std::string step = "multi-picture";
    const Layout& l = LayoutFor(s_.idiom);
    const std::vector<MultiPicturePhoto> photos = MultiPictureAlbumPhotos();
    // From the photo stream page to the Events tab, which the selection steps left on its
    // albums.
    const std::string page = lastShown_;
    if (!click({l.eventsTabX, l.tabY})) return fail(step, "cannot tap the Events tab");
    if (!captureAtRest(step, "", page)) return false;
    mark_ = log_.Seen().size();
    if (!click({l.thirdAlbumX, l.thirdAlbumY})) return fail(step, "cannot tap the album " + std::string(kMultiPictureAlbum));
    const std::string opened = std::string("reload photo, album name=") + kMultiPictureAlbum;
    const long list = await([&](const AppLogLine& x) { return x.message == opened; }, mark_);
    if (list < 0) return fail(step, std::string("the album ") + kMultiPictureAlbum + " did not open");
    if (await([](const AppLogLine& x) { return NumberAfter(x.message, "*** photoCounts=").value_or(0) >= 2; },
              static_cast<size_t>(list)) < 0)
        return fail(step, std::string("the album ") + kMultiPictureAlbum + " did not list its two photos");
    if (!captureAtRest(step, "19-multi-picture-album")) return false;

    // The free-focus photo: its first picture, then a tap on block 2 (bottom left) brings
    // that block's best shot. Its pictures fill the picture's whole frame.
    const MultiPicturePhoto& focus = photos[0];
    const PictureRegion frame = FitInto(800, 600, {0, 0, l.width, l.height});
    auto showsPicture = [&](const MultiPicturePhoto& p, int picture) {
        return [&, picture](const std::string& png) {
            // Between the blocks' middles (where the focus icon may stand) and below the
            // hint: two points of the picture's left and right halves.
            const int y = frame.y + frame.height / 2;
            return PixelNear(png, frame.x + frame.width / 4, y, p.colours[static_cast<size_t>(picture)], 24) &&
                   PixelNear(png, frame.x + frame.width * 3 / 4, y, p.colours[static_cast<size_t>(picture)], 24);
        };
    };
    mark_ = log_.Seen().size();
    if (!click({l.firstTileX, l.firstTileY})) return fail(step, "cannot tap the free-focus photo");
    if (await([&](const AppLogLine& x) { return CurrentItemTitle(x) == "focus"; }, mark_) < 0)
        return fail(step, "the viewer did not open the free-focus photo");
    // Until the whole file is on the device its thumbnail stands in (of the first
    // picture's colour): the view is there once its green focus icon is.
    PictureRegion icon;
    if (!captureAtRest(step, "20-free-focus", {}, [&](const std::string& png) {
            return showsPicture(focus, 0)(png) && HueBox(png, Hue::green, &icon, frame);
        }))
        return fail(step, "the free-focus photo never showed its first picture with its focus icon");
    const int block = 2, bestShot = focus.bestShots[block];
    const Point tap = {frame.x + frame.width / 4, frame.y + frame.height * 3 / 4};
    if (!click(tap)) return fail(step, "cannot tap block 2 of the free-focus photo");
    if (!captureAtRest(step, "21-free-focus-tapped", {}, showsPicture(focus, bestShot)))
        return fail(step, "a tap on block 2 did not bring its best shot, picture " + std::to_string(bestShot));
    s_.say(step + ": a tap on block 2 brought its best shot, picture " + std::to_string(bestShot));

    // The multi-angle photo (one page on): its first picture, then a drag of its slider's
    // thumb to the track's end brings its last picture. The slider is 244 x 24 points,
    // centred, its foot 40 points (plus the bar's height: 44 upright, 20 on its side)
    // above the page's.
    const MultiPicturePhoto& angles = photos[1];
    const std::string shown = ReadAll(captures_.back());
    mark_ = log_.Seen().size();
    if (!swipe({l.width * 3 / 4, l.height / 2}, {l.width / 8, l.height / 2})) return fail(step, "cannot swipe");
    if (await([&](const AppLogLine& x) { return CurrentItemTitle(x) == "angles"; }, mark_) < 0)
        return fail(step, "the viewer did not page on to the multi-angle photo");
    const int sliderX = (l.width - 244) / 2;
    const int sliderY = l.height - 24 - 40 - (l.width > l.height ? 20 : 44) + 12;
    // The view is there once its slider is: the thumb's white at the track's left end.
    if (!captureAtRest(step, "22-multi-angle", shown, [&](const std::string& png) {
            return showsPicture(angles, 0)(png) && PixelNear(png, sliderX + 14, sliderY, 0xFFFFFF, 24);
        }))
        return fail(step, "the multi-angle photo never showed its first picture with its slider");
    if (!swipe({sliderX + 14, sliderY}, {sliderX + 244 - 4, sliderY}))
        return fail(step, "cannot drag the multi-angle slider");
    const int last = static_cast<int>(angles.colours.size()) - 1;
    if (!captureAtRest(step, "23-multi-angle-dragged", {}, showsPicture(angles, last)))
        return fail(step, "a drag of the slider did not bring the last picture, " + std::to_string(last));
    s_.say(step + ": a drag of the slider brought the last picture, " + std::to_string(last));
    return true;
}

bool AppWalkthrough::streamMultiPicture() {
    const std::string step = "stream-multi-picture";
    const Layout& l = LayoutFor(s_.idiom);
    // Back to the tabs (out of the multi-picture viewer and its album, where the Events
    // tab's albums were opened), then the photo stream page.
    if (albumList_ && (!leaveViewer(step) || !tapBack(step))) return false;
    mark_ = log_.Seen().size();
    if (!click({l.photrailTabX, l.tabY})) return fail(step, "cannot tap the Photrail tab");
    const std::string name = s_.dropMultiPicture();
    if (name.empty()) return fail(step, "cannot write a multi-picture file into device A's camera folder");
    const int want = s_.photos + 2;
    if (await(
            [want](const AppLogLine& x) {
                const auto n = NumberAfter(x.message, "*** photoCounts=");
                return n && *n >= want;
            },
            mark_) < 0)
        return fail(step, "the photo stream page never listed " + name);
    // The newest photo, its tile first: its picture, not an empty tile.
    if (!captureAtRest(step, "24-photo-stream-multi-picture", {},
                       [&](const std::string& png) { return firstTileShows(png); }))
        return fail(step, "the tile of " + name + " never showed its picture");
    mark_ = log_.Seen().size();
    if (!click({l.firstTileX, l.firstTileY})) return fail(step, "cannot tap " + name);
    if (await([&](const AppLogLine& x) { return CurrentItemTitle(x) == name; }, mark_) < 0)
        return fail(step, "the viewer did not open " + name);
    if (!viewerAtRestShows(step, "25-viewer-multi-picture", {}, name)) return false;
    // One page on, to an ordinary photo for the share steps.
    const std::string shown = ReadAll(captures_.back());
    mark_ = log_.Seen().size();
    if (!swipe({l.width * 3 / 4, l.height / 2}, {l.width / 8, l.height / 2})) return fail(step, "cannot swipe");
    const long next = await(
        [&](const AppLogLine& x) {
            const std::string t = CurrentItemTitle(x);
            return !t.empty() && t != name;
        },
        mark_);
    if (next < 0) return fail(step, "the viewer did not page on from " + name);
    sharedTitle_ = CurrentItemTitle(log_.Seen()[static_cast<size_t>(next)]);
    return captureAtRest(step, "", shown);
}

bool AppWalkthrough::mail() {
    const std::string step = "mail";
    const fs::path outbox = s_.appDocuments() / "Outbox";
    const size_t before = FilesEndingIn(outbox, ".eml").size();
    if (!chooseShareActivity(step, "26-share-sheet", 1)) return false;
    if (!captureAtRest(step, "27-mail", ReadAll(captures_.back()))) return fail(step, "no mail to write showed");
    if (!click(mailSend())) return fail(step, "cannot tap the mail's Send");
    // The outbox claims a mail's name before it writes the mail whole: the mail counts
    // once it carries its attachment.
    const auto deadline = std::chrono::steady_clock::now() + s_.stepBound;
    std::vector<fs::path> mails;
    std::map<std::string, std::string> attached;
    for (;;) {
        mails = FilesEndingIn(outbox, ".eml");
        if (mails.size() > before) {
            attached = MailAttachments(ReadAll(mails.back()));
            if (attached.count(sharedTitle_) > 0) break;
        }
        if (Interrupted() || !app_->Running() || std::chrono::steady_clock::now() >= deadline)
            return fail(step, mails.size() > before
                                  ? "the mail " + mails.back().string() + " has no " + sharedTitle_ + " attached"
                                  : "no mail came into the outbox " + outbox.string());
        Nap(100);
    }
    const auto it = attached.find(sharedTitle_);
    const std::vector<std::string> files = s_.photoFiles(sharedTitle_);
    if (std::find(files.begin(), files.end(), it->second) == files.end())
        return fail(step, "the attached " + sharedTitle_ + " is not the photo's file");
    s_.say(step + ": the mail " + mails.back().filename().string() + " carries " + sharedTitle_ + " (" +
           std::to_string(it->second.size()) + " bytes), the photo's file");
    return captureAtRest(step, "28-mail-sent", ReadAll(captures_.back()));
}

bool AppWalkthrough::print() {
    const std::string step = "print";
    const std::string pdfName = sharedTitle_ + ".pdf";
    std::error_code ec;
    fs::remove(s_.appDocuments() / pdfName, ec);
    if (!chooseShareActivity(step, "", 2)) return false;
    if (!captureAtRest(step, "29-print", ReadAll(lastProbe_))) return fail(step, "no printer options showed");
    // Save as PDF is the sheet's choice on a machine without a printer; its Print button.
    if (!click(printButton())) return fail(step, "cannot tap Print");
    const fs::path pdf = s_.appDocuments() / pdfName;
    const auto deadline = std::chrono::steady_clock::now() + s_.stepBound;
    while (!fs::exists(pdf, ec)) {
        if (Interrupted() || !app_->Running() || std::chrono::steady_clock::now() >= deadline)
            return fail(step, "no PDF " + pdf.string() + " was made");
        Nap(100);
    }
    if (!captureAtRest(step, "30-printed", ReadAll(captures_.back()))) return false;
    // Its page, drawn by poppler: the photo fitted into the page, white around it.
    const std::string pdftoppm = FindOnPath("pdftoppm");
    if (pdftoppm.empty()) return fail(step, "pdftoppm is not installed (tools/install-deps installs poppler-utils)");
    const fs::path page = s_.out / "31-printed-page";
    Child render;
    if (!render.Start("pdftoppm", {pdftoppm, "-r", "40", "-png", "-singlefile", pdf.string(), page.string()},
                      (s_.logs / "pdftoppm.log").string()) ||
        !render.WaitExit(std::chrono::seconds(60)) || render.Stop(1000) != 0)
        return fail(step, "pdftoppm could not draw " + pdf.string());
    const std::string png = page.string() + ".png";
    PictureRegion ink;
    if (!InkBox(png, &ink)) return fail(step, "the printed page is blank");
    double differing = 0;
    std::string error;
    bool same = false;
    for (const std::string& photo : s_.photoFiles(sharedTitle_)) {
        same = RegionShowsPhoto(png, ink, photo, 16, 0.05, &differing, &error);
        if (same) break;
    }
    if (!same) return fail(step, "the printed page does not show " + sharedTitle_ + (error.empty() ? "" : ": " + error));
    captures_.push_back(png);
    char share[64];
    std::snprintf(share, sizeof share, "%.2f %% of its pixels differ", differing * 100);
    s_.say(step + ": " + pdf.filename().string() + " shows " + sharedTitle_ + " on its page (" + share + ")");
    return true;
}

bool AppWalkthrough::castSheetListsRenderer(const std::string& capture) const {
    // The renderer's row: a light button with its name in the blue of a plain choice
    // (this device's row above it is in the red of the destructive one).
    const Point row = castDeviceRow();
    PictureRegion name;
    return PixelIsLightGrey(capture, row.x - 110, row.y) && PixelIsLightGrey(capture, row.x + 110, row.y) &&
           HueBox(capture, Hue::blue, &name, {row.x - 100, row.y - 12, 200, 24});
}

std::string AppWalkthrough::castReport(size_t from) {
    // What the app log says of the cast since log line `from`: the sheet's entries, the
    // choice, the session's start and end, the photo's address.
    (void)log_.Poll();  // Seen() then holds every line written so far
    std::string sheet = "the app logged no cast device sheet", chose, session, address = "the app named no address";
    for (size_t i = from; i < log_.Seen().size(); ++i) {
        const std::string& m = log_.Seen()[i].message;
        const auto after = [&](const std::string& lead) { return m.substr(m.find(lead) + lead.size()); };
        if (Has(log_.Seen()[i], "cast device sheet: chose ")) chose = "; the tap chose " + after("chose ");
        else if (Has(log_.Seen()[i], "cast device sheet: ")) sheet = "the sheet listed " + after("sheet: ");
        else if (Has(log_.Seen()[i], "cast session ")) session += (session.empty() ? "" : ", then ") + m;
        else if (Has(log_.Seen()[i], "Public url of")) address = "the app's last address line: " + m;
    }
    return sheet + chose + "; " + (session.empty() ? std::string("no cast session was reported") : session) + "; " +
           address;
}

bool AppWalkthrough::cast() {
    if (!s_.castCommands) return true;
    const std::string step = "cast";
    const Layout& l = LayoutFor(s_.idiom);
    const size_t mark = log_.Seen().size();
    const std::string online = "cast device online: " + s_.castDevice;
    const std::string offline = "cast device offline: " + s_.castDevice;
    // The sheet lists the devices the app knows when it opens: the renderer is waited
    // for in the app log first, and the sheet is taken to be open once its renderer's
    // row shows.
    (void)log_.Poll();  // Seen() then holds every line written so far
    size_t since = 0;
    for (size_t i = 0; i < log_.Seen().size(); ++i)
        if (Has(log_.Seen()[i], offline)) since = i + 1;
    if (await([&](const AppLogLine& x) { return Has(x, online); }, since) < 0)
        return fail(step, "the app never listed " + s_.castDevice + " among its cast devices");
    if (!tapViewerBarButton(step, {l.castX, l.castY}, "the cast device sheet with " + s_.castDevice,
                            [this](const std::string& png) { return castSheetListsRenderer(png); })) {
        failed_ += " (" + castReport(mark) + ")";
        return false;
    }
    if (!captureAtRest(step, "32-cast-devices", {}, [this](const std::string& png) { return castSheetListsRenderer(png); }))
        return false;
    const size_t sent = s_.castCommands().size();
    if (!click(castDeviceRow())) return fail(step, "cannot choose " + s_.castDevice);
    const auto toldBy = std::chrono::steady_clock::now() + s_.stepBound;
    for (;;) {
        const std::vector<std::string> c = s_.castCommands();
        const auto load = std::find(c.begin() + static_cast<long>(std::min(sent, c.size())), c.end(), "SetAVTransportURI");
        if (load != c.end() && std::find(load, c.end(), "Play") != c.end()) break;
        if (Interrupted() || !app_->Running() || std::chrono::steady_clock::now() >= toldBy) {
            std::string told;
            for (const std::string& c : s_.castCommands()) told += (told.empty() ? "" : ", ") + c;
            return fail(step, s_.castDevice + " was not told SetAVTransportURI and Play (it was told: " +
                                  (told.empty() ? std::string("nothing") : told) + "; " + castReport(mark) + ")");
        }
        Nap(100);
    }
    s_.say(step + ": " + s_.castDevice + " was told SetAVTransportURI and Play for " + sharedTitle_);
    return captureAtRest(step, "33-cast", ReadAll(captures_.back()));
}

bool AppWalkthrough::prepare() {
    xdotool_ = FindOnPath("xdotool");
    if (xdotool_.empty()) return fail("setup", "xdotool is not installed (tools/install-deps installs it)");
    std::error_code ec;
    fs::create_directories(s_.out, ec);
    return !ec || fail("setup", "cannot make " + s_.out.string());
}

bool AppWalkthrough::firstTileShows(const std::string& capture) const {
    // A band across the middle of the first tile's picture: one flat colour while the tile
    // waits for its thumbnail, hundreds once a photo shows.
    const Layout& l = LayoutFor(s_.idiom);
    return ColourCount(capture, {l.firstTileX - 20, l.firstTileY - 15, 40, 30}) >= 200;
}

bool AppWalkthrough::RunToFirstThumbnail(FirstThumbnail* got) {
    if (!prepare()) return false;
    std::error_code ec;
    const std::string step = "first-thumbnail";
    const Layout& l = LayoutFor(s_.idiom);
    bool passed = signIn();
    const auto walkAtTap = walkTime_;
    passed = passed && tabs();
    // A user without a PC is told so as the tabs come, in an alert of one button.
    if (passed && alertShows(captures_.back())) passed = closeAlert(step, "the alert that no computer is linked");
    if (passed) {
        mark_ = log_.Seen().size();
        passed = click({l.photrailTabX, l.tabY}) || fail(step, "cannot tap the Photrail tab");
    }
    watchFirstTile_ = true;
    passed = passed && turnOnPhotrail(step);
    const auto deadline = std::chrono::steady_clock::now() + s_.stepBound;
    const std::string probe = (s_.out / ".tile.png").string();
    while (passed && !firstTileAt_) {
        if (!captureOnce(probe)) return fail(step, "the app saved no capture");
        if (Interrupted()) return fail(step, "interrupted");
        if (!firstTileAt_ && std::chrono::steady_clock::now() >= deadline)
            return fail(step, "the first tile of the photo stream never showed a picture");
    }
    watchFirstTile_ = false;
    if (!passed) return false;
    got->tapped = signInTapped_;
    got->drawn = *firstTileAt_;
    got->walk = firstTileWalk_ - walkAtTap;
    got->lastCapture = firstTileCapture_;
    const std::string shown = (s_.out / "first-thumbnail.png").string();
    if (captureOnce(shown)) captures_.push_back(shown);
    fs::remove(probe, ec);
    if (!lastProbe_.empty()) fs::remove(lastProbe_, ec);
    return true;
}

bool AppWalkthrough::Run() {
    if (!prepare()) return false;
    std::error_code ec;
    const std::vector<std::pair<std::string, std::function<bool()>>> steps = {
        {"sign-in", [this] { return signIn(); }},
        {"tabs", [this] { return tabs(); }},
        {"photo-stream", [this] { return photoStream(true, "05-photo-stream"); }},
        {"new-photo", [this] { return newPhoto(); }},
        {"viewer", [this] { return viewer("viewer", "07-viewer", "08-viewer-paged"); }},
        {"back", [this] { return back(); }},
        {"events", [this] { return events(); }},
        {"album", [this] { return album(); }},
        {"list-menu", [this] { return listMenu(); }},
        {"selection-mode", [this] { return selectionMode(); }},
        {"select-two", [this] { return selectTwo(); }},
        {"play-selection", [this] { return playSelection(); }},
        {"turn", [this] { return turnList(); }},
        {"double-tap", [this] { return doubleTapPhoto(); }},
        {"multi-picture", [this] { return multiPicture(); }},
        {"stream-multi-picture", [this] { return streamMultiPicture(); }},
        {"mail", [this] { return mail(); }},
        {"print", [this] { return print(); }},
        {"cast", [this] { return cast(); }},
    };
    if (!s_.lastStep.empty() &&
        std::none_of(steps.begin(), steps.end(), [&](const auto& step) { return step.first == s_.lastStep; }))
        return fail("setup", "the walk-through has no step \"" + s_.lastStep + "\"");
    bool passed = true;
    for (const auto& [name, run] : steps) {
        passed = run();
        if (!passed || name == s_.lastStep) break;
    }
    if (!lastProbe_.empty()) fs::remove(lastProbe_, ec);
    return passed;
}

bool AppWalkthrough::awaitSignedIn(const std::string& step) {
    if (!prepare()) return false;
    // The kept app knows its account at once: its daemon reports the signed-in user.
    const std::string account = "userName=" + s_.user + " ";
    if (await([&](const AppLogLine& x) { return Has(x, "updateAccount: ") && Has(x, account); }, 0) < 0)
        return fail(step, "the app did not come up signed in as " + s_.user);
    if (!findWindow()) return fail(step, "the app's window never showed");
    // Its tabs take taps once the set-up from the kept configuration is complete (which
    // only a signed-in app reaches: no welcome page can show then).
    return awaitSetUp(step, 0);
}

bool AppWalkthrough::RunAgain() {
    const std::string step = "signed-in";
    if (!awaitSignedIn(step)) return false;
    std::error_code ec;
    bool passed = captureAtRest(step, "again-01-signed-in");
    mark_ = log_.Seen().size();
    passed = passed && photoStream(false, "again-02-photo-stream");
    if (!lastProbe_.empty()) fs::remove(lastProbe_, ec);
    return passed;
}

bool AppWalkthrough::ReadyForPhotrailTap(std::pair<int, int>* tab, std::string* window) {
    const std::string step = "signed-in";
    if (!awaitSignedIn(step)) return false;
    // A user without a PC is told so as the tabs come, in an alert of one button.
    if (!captureAtRest(step, "")) return false;
    if (alertShows(lastProbe_) && !closeAlert(step, "the alert that no computer is linked"))
        return false;
    const Layout& l = LayoutFor(s_.idiom);
    *tab = {l.photrailTabX, l.tabY};
    *window = window_;
    return true;
}

std::pair<int, int> AppWalkthrough::FirstTile() const {
    const Layout& l = LayoutFor(s_.idiom);
    return {l.firstTileX, l.firstTileY};
}

}  // namespace zqe_run
