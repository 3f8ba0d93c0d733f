// The app's walk-through: the photo app in a window of an X server of its own (Xvfb),
// used as a new user would, one capture per step.
//
// The app runs with the host's command channel (--control): "capture <png>" saves a
// picture of the main screen and is answered "captured <png>". Input the host cannot
// give (a click, typed text) comes through xdotool into the real window; typed text
// reaches xdotool on its standard input, never on a command line. Each step waits for
// the app log line its screen writes, within the step's bound, then for the screen to
// come to rest (two captures in a row alike), and keeps that capture.
//
// Steps: the sign-in screen with both fields filled; the tabs after the sign-in; the
// photo stream page (Photrail turned on) with every photo device A dropped; a photo
// written into device A's camera folder after that (then its sync) appearing on the
// page; the viewer on the page's first photo and after paging once, its picture
// compared with the photo's file decoded and scaled; the Events tab with the PC's
// albums by name, one PC album's list and the viewer on its first photo (these three
// only where the Events tab is the album list). A step that does not come ends the
// walk-through and names it.
//
// Thread safety: one thread.
#ifndef ZQE_TOOLS_APP_WALKTHROUGH_H
#define ZQE_TOOLS_APP_WALKTHROUGH_H

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run_children.h"
#include "walkthrough.h"

namespace zqe_run {

struct WalkthroughSetup {
    std::string idiom = "tablet";      // "phone" (320x480 portrait) or "tablet" (1024x768 landscape)
    std::filesystem::path appLogs;     // the app's temporary folder, which holds its "aplogs"
    std::filesystem::path out;         // where the captures go
    std::filesystem::path logs;        // where xdotool's log goes
    std::string user, password;        // typed into the sign-in screen
    int photos = 0;                    // photos device A dropped before the app started
    std::vector<std::string> pcAlbums; // the names of the PC's photo albums
    std::chrono::seconds stepBound{120};
    // How often a step looks for the app log line it waits for.
    std::chrono::milliseconds logPoll{100};
    // The last step to run (empty: every step); the run that asked for it then ends the
    // app itself, as a crash would.
    std::string lastStep;
    // Writes one more photo into device A's camera folder and asks it to sync.
    std::function<bool()> dropAnotherPhoto;
    // The pictures the viewer may show under `title` (its file name): a device A photo's
    // camera file and the cloud's low-resolution copy of it, or the PC's file; none when
    // no photo has that name.
    std::function<std::vector<std::string>(const std::string& title)> photoFiles;
    std::function<void(const std::string&)> say;
};

// What RunToFirstThumbnail saw, on the steady clock.
struct FirstThumbnail {
    std::chrono::steady_clock::time_point tapped;  // the sign-in tap given (its xdotool ended)
    std::chrono::steady_clock::time_point drawn;   // the answer to the first capture showing the picture
    // Between the two, the walk-through's own share: its taps (xdotool's runs) and its
    // captures (the round trips and their checks), which a user's hand and eye do not take.
    std::chrono::steady_clock::duration walk{};
    // The round trip of the capture that saw the picture: the figure is late by at most it.
    std::chrono::steady_clock::duration lastCapture{};
};

class AppWalkthrough {
public:
    AppWalkthrough(WalkthroughSetup setup, Child* app, const std::string& display)
        : s_(std::move(setup)), app_(app), display_(display), log_(s_.appLogs) {}

    // Runs every step, or those up to `lastStep`; true when each came. On false, Failed()
    // names the step and why: how the app ended when it has (its exit status or signal),
    // else what the step waited for (a `lastStep` no step has fails at once).
    bool Run();
    // A new user's way to the first photo of the photo stream, for timing it: the sign-in
    // and the tabs as Run has them (and the alert that no computer is linked closed, for
    // a user without a PC), then the Photrail tab, its turning on, and captures until the
    // first tile of the page shows a picture (the first capture after the tab's tap that
    // does, whatever the step, counts). True with *got filled when it came.
    bool RunToFirstThumbnail(FirstThumbnail* got);
    // On a kept sandbox: the app comes up signed in (no welcome page) and its photo
    // stream page lists the photos it held.
    bool RunAgain();
    // On a kept sandbox, for timing the way to the photo stream: RunAgain's wait for the
    // app signed in with its set-up complete (and the alert that no computer is linked
    // closed, for a user without a PC); then the Photrail tab's middle (window pixels) and
    // the app's window (its X id), for the caller's own tap.
    bool ReadyForPhotrailTap(std::pair<int, int>* tab, std::string* window);
    // The middle of the first photo tile of a list, in window pixels.
    std::pair<int, int> FirstTile() const;
    // On a kept sandbox, before the app starts again: what its log holds already is the
    // earlier run's, which no step may take for this run's.
    void SkipEarlierLog() { log_.SkipExisting(); }
    const std::string& Failed() const { return failed_; }
    // The captures kept, in step order.
    const std::vector<std::string>& Captures() const { return captures_; }

private:
    struct Point {
        int x, y;
    };
    bool fail(const std::string& step, const std::string& why);
    // Finds xdotool and makes the captures' folder.
    bool prepare();
    // Waits for an app log line from index `from` on; its index, or -1.
    long await(const std::function<bool(const AppLogLine&)>& match, size_t from);
    // One capture into `path`; false when the host did not save it.
    bool captureOnce(const std::string& path);
    // Captures until two in a row are alike (and unlike `unlike`, the bytes of an
    // earlier capture, when given), then keeps the last as <out>/<name>.png (none when
    // `name` is empty: a wait for the screen to rest, whose picture is lastProbe_).
    // `shows`, when given, must also hold for the picture (its path).
    bool captureAtRest(const std::string& step, const std::string& name, const std::string& unlike = {},
                       const std::function<bool(const std::string&)>& shows = {});
    // Runs xdotool with `args` (and `input` on its standard input); true when it exited 0.
    bool xdo(const std::vector<std::string>& args, const std::string& input = {},
             std::vector<std::string>* output = nullptr, bool keepLogOnFailure = true);
    bool findWindow();
    bool click(Point p);
    bool type(const std::string& text);
    bool swipe(Point from, Point to);

    bool signIn();
    // Waits (from log line `from`) for the set-up after a sign-in, and for the loading
    // alert shown meanwhile to go.
    bool awaitSetUp(const std::string& step, size_t from);
    // On a kept sandbox: the app up as its signed-in user, its window found, its set-up
    // from the kept configuration complete.
    bool awaitSignedIn(const std::string& step);
    bool tabs();
    bool photoStream(bool turnOn, const std::string& name);
    // Turns on the Photrail of a new user (its page's button, then the photo library's alert).
    bool turnOnPhotrail(const std::string& step);
    // Where the button of an alert of one button stands, and its closing once it shows.
    Point alertButton() const;
    bool closeAlert(const std::string& step, const std::string& which);
    bool newPhoto();
    // The Events tab listing the PC's albums by name, then one album's list. Left out
    // (and said so) while the Events tab is not the album list.
    bool back();
    bool events();
    bool album();
    // True when the PNG at `capture` shows a picture where the first photo tile stands.
    bool firstTileShows(const std::string& capture) const;
    // The first photo of the list on the screen opened, then the next one: each capture
    // compared with the photo's file.
    bool viewer(const std::string& step, const std::string& first, const std::string& paged);
    // The viewer's picture of the photo titled `title` against its file.
    bool viewerShows(const std::string& step, const std::string& capture, const std::string& title);

    WalkthroughSetup s_;
    Child* app_;
    std::string display_, window_, xdotool_, failed_, lastProbe_;
    AppLogReader log_;
    std::vector<std::string> captures_;
    size_t mark_ = 0;  // log lines before the current step
    bool albumList_ = false;  // the Events tab is the album list
    int xdoRuns_ = 0;
    // The time spent in taps and captures so far, and the sign-in tap's end.
    std::chrono::steady_clock::duration walkTime_{};
    std::chrono::steady_clock::time_point signInTapped_;
    // While set (after the Photrail tab's tap of RunToFirstThumbnail), each capture is
    // checked for the first tile's picture until one shows it.
    bool watchFirstTile_ = false;
    std::optional<std::chrono::steady_clock::time_point> firstTileAt_;
    std::chrono::steady_clock::duration firstTileCapture_{}, firstTileWalk_{};
};

}  // namespace zqe_run

#endif
