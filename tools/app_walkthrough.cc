#include "app_walkthrough.h"

#include <algorithm>
#include <fstream>
#include <sstream>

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
};

// The sign-in form's fields and button (their frames' centres at rest), the tab bar
// (tablet: a segmented control of three 120-point segments centred in the bar; phone:
// three buttons of a third of the width each), and the first entries of the lists (the
// tablet's albums and photos are tiles of a grid, the first at the top left; the phone's
// albums are rows); the viewer's foot: the tablet's strip of thumbnails, the phone's
// toolbar.
constexpr Layout kTablet = {1024, 768, 503, 309, 503, 353, 587, 403, 382, 743, 392, 512, 632, 113, 110, 89, 179, 4, 54};
constexpr Layout kPhone = {320, 480, 153, 209, 153, 253, 236, 307, 286, 452, 53, 160, 267, 160, 100, 40, 110, 3, 44};

const Layout& LayoutFor(const std::string& idiom) { return idiom == "phone" ? kPhone : kTablet; }

}  // namespace

bool AppWalkthrough::fail(const std::string& step, const std::string& why) {
    if (!failed_.empty()) return false;
    // An app that has ended explains every step that gives up after it: how it ended is
    // the answer, not what the step then missed.
    const int status = app_->Status();
    failed_ = step + ": " + (status == -1 ? why : "the app " + DescribeExit(status) + " during the step (" + why + ")");
    // What the screen showed when the step gave up, to look at.
    const std::string shot = (s_.out / ("failed-" + step + ".png")).string();
    if (app_->Running() && captureOnce(shot)) s_.say(step + " failed; the screen then: " + shot);
    return false;
}

long AppWalkthrough::await(const std::function<bool(const AppLogLine&)>& match, size_t from) {
    // An app that has ended writes no more lines: the step fails at once, not at its bound.
    const auto at =
        AwaitAppLog(&log_, match, s_.stepBound, from, [this] { return !app_->Running(); }, s_.logPoll);
    return at ? static_cast<long>(*at) : -1;
}

bool AppWalkthrough::captureOnce(const std::string& path) {
    const auto asked = std::chrono::steady_clock::now();
    const size_t from = app_->LineCount();
    std::string answer;
    const bool saved =
        app_->Send("capture " + path) &&
        app_->WaitForLine([&](const std::string& l) { return l == "captured " + path || l == "capture-failed " + path; },
                          std::chrono::seconds(30), &answer, from) &&
        answer == "captured " + path;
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
        if (!now.empty() && now == previous && now != unlike && (!shows || shows(probe.string()))) break;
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
    // Turning it on asks for the photo library, which the app is not given here: its
    // alert is closed with its one button once it shows.
    return closeAlert(step, "the photo library's alert");
}

AppWalkthrough::Point AppWalkthrough::alertButton() const {
    // An alert of one button, centred on the screen: the button below its message.
    const Layout& l = LayoutFor(s_.idiom);
    return {l.width / 2, l.height / 2 + 49};
}

bool AppWalkthrough::closeAlert(const std::string& step, const std::string& which) {
    const Point ok = alertButton();
    if (!captureAtRest(step, "", {}, [&](const std::string& png) { return PixelIsLightGrey(png, ok.x, ok.y); }))
        return false;
    if (!click(ok)) return fail(step, "cannot close " + which);
    return captureAtRest(step, "", {}, [&](const std::string& png) { return !PixelIsLightGrey(png, ok.x, ok.y); });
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

bool AppWalkthrough::viewerShows(const std::string& step, const std::string& capture, const std::string& title) {
    const std::vector<std::string> candidates = s_.photoFiles(title);
    if (candidates.empty()) return fail(step, "no file of the photo \"" + title + "\" to compare with");
    const Layout& l = LayoutFor(s_.idiom);
    std::string best;
    for (const std::string& photo : candidates) {
        int w = 0, h = 0;
        if (!PhotoSize(photo, &w, &h)) return fail(step, "cannot decode the file of \"" + title + "\"");
        // The viewer fits the picture to its view, the whole screen (the tab bar leaves
        // while it is shown), but enlarges a small one (the cloud's low-resolution copy on
        // the tablet's screen) no more than its greatest zoom; its bars (the status and
        // navigation bars above, the toolbar or strip below) may lie over it, so only the
        // band between them counts.
        const int viewHeight = l.height;
        const PictureRegion fit = FitInto(w, h, {0, 0, l.width, viewHeight}, l.greatestZoom);
        const int top = std::max(fit.y, 64), bottom = std::min(fit.y + fit.height, viewHeight - l.viewerBottomBar);
        if (bottom - top < 40) return fail(step, "the picture of \"" + title + "\" shows no band between the bars");
        double differing = 0;
        std::string error;
        // A picture enlarged several times over rounds its blended pixels a few steps
        // apart from the decoded file scaled the same way; one shrunk several times over
        // (a camera's photo on the screen, through a smaller copy of the PC's or the
        // cloud's on its way) is averaged by other filters, a few steps more.
        const int tolerance = fit.width > 2 * w ? 4 : 2 * fit.width < w ? 6 : 2;
        const bool same = RegionShowsPhoto(capture, fit, photo, tolerance, 0.005, &differing, &error, top - fit.y,
                                           fit.y + fit.height - bottom);
        if (!error.empty()) return fail(step, error);
        char share[96];
        std::snprintf(share, sizeof share, "%.2f %% of the pixels differ, %dx%d picture", differing * 100, w, h);
        if (same) {
            s_.say(step + ": the viewer's picture matches \"" + title + "\" (" + share + ")");
            return true;
        }
        best += std::string(best.empty() ? "" : "; ") + share;
    }
    return fail(step, "the viewer's picture differs from \"" + title + "\" (" + best + ")");
}

bool AppWalkthrough::back() {
    // Out of the viewer: its navigation bar's back button, at the bar's left.
    const std::string step = "back";
    const std::string shown = captures_.empty() ? std::string() : ReadAll(captures_.back());
    if (!click({40, 42})) return fail(step, "cannot tap the viewer's back button");
    return captureAtRest(step, "", shown);
}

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
    if (!captureAtRest(step, firstName)) return false;
    if (!viewerShows(step, captures_.back(), first)) return false;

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
    if (!captureAtRest(step, pagedName, shown)) return false;
    return viewerShows(step, captures_.back(), second);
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
    const Point ok = alertButton();
    if (passed && PixelIsLightGrey(captures_.back(), ok.x, ok.y))
        passed = closeAlert(step, "the alert that no computer is linked");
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
    const Point ok = alertButton();
    if (PixelIsLightGrey(lastProbe_, ok.x, ok.y) && !closeAlert(step, "the alert that no computer is linked"))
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
