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
// Steps: the forgotten-password page opened from the sign-in screen and left again; the
// sign-in screen with both fields filled; the tabs after the sign-in; the
// photo stream page (Photrail turned on) with every photo device A dropped; a photo
// written into device A's camera folder after that (then its sync) appearing on the
// page; the viewer on the page's first photo and after paging once, its picture
// compared with the photo's file decoded and scaled; the Events tab with the PC's
// albums by name, one PC album's list and the viewer on its first photo (these three
// only where the Events tab is the album list); back on the photo stream page, its
// menu, its selection mode, two photos selected and played, the page turned and back,
// and a photo double-tapped in the viewer; the PC's album of multi-picture photos: a
// tap on a block of the free-focus photo brings its best shot, a drag of the
// multi-angle photo's slider its last picture; a multi-picture file taken by device A's
// camera on the photo stream page and in the viewer; a photo mailed (the mail in the
// app's outbox with the photo's file attached) and printed (a PDF whose page shows it)
// through the share sheet; and with a renderer, the photo cast to it (its
// SetAVTransportURI and Play). A step that does not come ends the walk-through and
// names it.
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

// The PC's album of multi-picture photos the walk-through opens, each picture of them one
// flat colour (0xRRGGBB) so that a capture tells which one is on show: first (the older,
// the album's first tile) a free-focus photo of 2 x 2 blocks over its four pictures, then
// a multi-angle photo of four pictures.
inline constexpr const char* kMultiPictureAlbum = "Views";
struct MultiPicturePhoto {
    std::string name;              // the file's name in the album's folder
    std::vector<uint32_t> colours;  // of its pictures, in file order
    std::vector<int> bestShots;    // the free-focus file's best shot of each block (2 x 2)
    std::string bytes;             // the whole file
};
std::vector<MultiPicturePhoto> MultiPictureAlbumPhotos();
// A multi-picture file as a camera takes one (two pictures of a camera's broad shapes).
std::string CameraMultiPicture();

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
    // Writes a multi-picture file (CameraMultiPicture) into device A's camera folder and
    // asks it to sync; its name, or empty when it could not.
    std::function<std::string()> dropMultiPicture;
    // The app's documents folder (its outbox "Outbox", the PDFs it saves); empty until
    // the app has made it.
    std::function<std::filesystem::path()> appDocuments;
    // What the run's renderer was told, one action's name each, in order; null without
    // one (no cast step then). Its name in the app's device sheet: castDevice.
    std::function<std::vector<std::string>()> castCommands;
    std::string castDevice;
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
    // names the step and why: how the app ended when it has ended or is ending (its exit
    // status or signal: "<step>: the app exited with status 3 during the step"), else
    // what the step waited for, such as "the app saved no capture" from an app that is
    // alive (a `lastStep` no step has fails at once).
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
    // Sends the host's `command` ("capture", "capture-window") for `path` and waits for its
    // answer; false when the host did not save it.
    bool askHostToSave(const std::string& command, const std::string& path);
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
    // From the sign-in form: the forgotten-password page opened by its link and left by its
    // back button. In the real window (capture-window: the browser engine's page
    // included) the page shows below its navigation bar, whose back button stays to be
    // seen and tapped.
    bool forgottenPassword();
    // What the desktop shows of the window into `path`; false when the host saved nothing.
    bool captureWindowOnce(const std::string& path);
    // Closes the offer of background uploading that turning Photrail on shows (an alert of
    // two buttons side by side) with its left one, "Don't Allow".
    bool declineOffer(const std::string& step);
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
    // Whether `capture` shows an alert of one button: its light button with the alert's dark
    // body above it (a light empty-state ground alone is none).
    bool alertShows(const std::string& capture) const;
    bool closeAlert(const std::string& step, const std::string& which);
    bool newPhoto();
    // The Events tab listing the PC's albums by name, then one album's list. Left out
    // (and said so) while the Events tab is not the album list.
    // Out of the viewer (leaveViewer).
    bool back();
    bool events();
    bool album();
    // The PC's album of multi-picture photos: the free-focus tap and the multi-angle drag.
    bool multiPicture();
    // A multi-picture file of device A's camera, on the photo stream page and in the viewer.
    bool streamMultiPicture();
    // From the viewer of the photo stream: the share sheet's Mail and Print.
    bool mail();
    bool print();
    // With a renderer: the viewer's photo cast to it.
    bool cast();
    // Taps the viewer's bar button at `button`, its bars brought back first, until
    // `opened` holds for the screen at rest after the tap; `what` names what it opens.
    bool tapViewerBarButton(const std::string& step, Point button, const std::string& what,
                            const std::function<bool(const std::string&)>& opened);
    // Opens the share sheet of the viewer's photo (its capture kept as `name` when not
    // empty) and taps its row `row` (0 the app's open-in, 1 Mail, 2 Print, 3 Save Image).
    bool chooseShareActivity(const std::string& step, const std::string& name, int row);
    // Where the share sheet's row `row`, the mail's Send, the printer options' Print and
    // the cast device sheet's entry for the run's renderer stand.
    Point shareRow(int row) const;
    Point mailSend() const;
    Point printButton() const;
    Point castDeviceRow() const;
    // Whether the PNG at `capture` shows the cast device sheet with the renderer's row
    // where castDeviceRow() stands.
    bool castSheetListsRenderer(const std::string& capture) const;
    // What the app log says of the cast from line `from` on (the sheet's entries, the
    // choice, the session, the photo's address), for a failure's message.
    std::string castReport(size_t from);
    // Back out of screens: one tap of the navigation bar's back button, then rest; out of
    // the viewer, its bars brought back first.
    bool tapBack(const std::string& step);
    bool leaveViewer(const std::string& step);
    // Whether the viewer's bars show in the PNG at `capture`, and a tap on the picture to
    // bring them when they do not.
    bool barsShown(const std::string& capture) const;
    bool showBars(const std::string& step);
    // True when the PNG at `capture` shows a picture where the first photo tile stands.
    bool firstTileShows(const std::string& capture) const;
    // The first photo of the list on the screen opened, then the next one: each capture
    // compared with the photo's file.
    bool viewer(const std::string& step, const std::string& first, const std::string& paged);
    // Whether `capture` shows the photo titled `title` as the viewer fits it, with each
    // of its files' share of differing pixels in `report`; `matched` (when given) gets
    // the file that matched, `error` says when there is nothing to compare with.
    bool pictureMatches(const std::string& capture, const std::string& title, std::string* report,
                        std::string* matched, std::string* error) const;
    // A capture at rest (named `name`, unlike `unlike`) that shows the photo titled
    // `title`, taken again while the step's bound lasts; says which file matched, or
    // fails the step with the share of differing pixels.
    bool viewerAtRestShows(const std::string& step, const std::string& name, const std::string& unlike,
                           const std::string& title, std::string* matched = nullptr);

    // The photo stream page's menu, its selection mode, two of its photos selected and
    // played (the slideshow shows those two and no other), the page turned (its rows laid
    // out for the turned screen) and back, and a photo double-tapped in the viewer (zoomed
    // about the tapped point).
    bool listMenu();
    bool selectionMode();
    bool selectTwo();
    bool playSelection();
    bool turnList();
    bool doubleTapPhoto();
    // Keys pressed in the app's window (xdotool's names, "ctrl+Right").
    bool key(const std::string& keys);
    bool doubleClick(Point p);

    // How long an app whose output or input has closed is given to end, so that how it
    // ended can be named.
    static constexpr std::chrono::seconds kEndingBound{10};

    WalkthroughSetup s_;
    Child* app_;
    bool inputClosed_ = false;  // a command could not be written: the app is gone or going
    std::string display_, window_, xdotool_, failed_, lastProbe_;
    std::string lastShown_;  // the bytes of the last capture at rest, kept or not
    AppLogReader log_;
    std::vector<std::string> captures_;
    size_t mark_ = 0;  // log lines before the current step
    bool albumList_ = false;  // the Events tab is the album list
    std::string sharedTitle_;  // the photo the share and cast steps work on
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
