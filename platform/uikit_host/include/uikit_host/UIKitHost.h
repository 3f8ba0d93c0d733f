// UIKitHost: shows the UIKit stand-in in desktop windows, one per screen, and feeds it
// the desktop's input.
//
// Device emulation: the phone (320x480 or 320x568) or tablet (768x1024) idiom, scale 1
// or 2, a window zoom, the interface orientation (the window turns with it), and the
// soft-keyboard height. Defaults: tablet, landscape 1024x768, system version "7.0".
//
// Input: the left mouse button is one touch (a double-click gives the second tap of a
// double tap through the tap timing), touch screens give multi-touch, Ctrl+wheel is a
// pinch, the plain wheel scrolls, keys and input-method text go to the first responder.
// Device commands: Ctrl+Left/Right rotate, Ctrl+M sends a memory warning, Ctrl+K turns
// the emulated soft keyboard's height on or off.
//
// Lifecycle: minimising or hiding the window is "resign active, enter background",
// restoring is "enter foreground, become active", closing the last window (or SIGTERM
// and SIGINT) terminates the application, which leaves the event loop. Focus changes
// never count. The signals are taken from the host's making on: one that comes before
// the run loop terminates the application as soon as the loop runs.
//
// Commands: with --control the host reads lines from standard input while it runs:
// "capture <png>" saves a picture of the main screen (as --screenshot does) and answers
// "captured <png>" on standard output ("capture-failed <png>" when it could not be
// written), "capture-window <png>" saves what the desktop shows of the main screen's
// window (the window system's pixels, with the native widgets over the screen such as
// the browser engine's pages) and is answered the same way, "quit" terminates the
// application, and the end of the input terminates it
// too, so that a driver that goes away takes the app with it. Other lines are answered
// "unknown <line>". One picture per step of a scripted walk through the app.
//
// Services: the system clipboard behind UIPasteboard; outgoing URLs (http, https,
// mailto and file only, checked by UIApplication) handed to the desktop through Qt,
// which runs the opener with an argument vector, never a shell; local notifications on
// the freedesktop notification service (the alert body as the summary).
//
// Windows: each is titled with the app's name, the main bundle's "CFBundleDisplayName"
// (else its "CFBundleName", else the program's name), as the platform names an app.
//
// Thread safety: main thread only. One host per process.
#ifndef ZQE_PLATFORM_UIKIT_HOST_UIKITHOST_H
#define ZQE_PLATFORM_UIKIT_HOST_UIKITHOST_H

#include <memory>
#include <string>
#include <vector>

#include "foundation/UIDevice.h"
#include "uikit/UIApplication.h"

struct UIKitHostOptions {
    UIUserInterfaceIdiom idiom = UIUserInterfaceIdiomPad;
    CGSize screenSize{768, 1024};  // points, portrait
    CGFloat scale = 1;
    double zoom = 1;  // window pixels per screen pixel
    int orientation = UIInterfaceOrientationLandscapeLeft;
    bool deviceKeyboard = false;  // emulate the soft keyboard's height
    std::string systemVersion = "7.0";
    std::string screenshotPath;     // save a picture of the main screen ...
    double screenshotAfter = 0;     // ... this many seconds after launch, then terminate
    std::vector<std::string> urls;  // opened after launch (command-line arguments)
    int controlIn = -1;             // commands read from this descriptor (--control: 0) ...
    int controlOut = 1;             // ... and answered on this one

    // Reads --idiom=phone|tablet, --screen=480|568|1024, --scale=1|2, --zoom=<f>,
    // --orientation=portrait|landscape, --device-keyboard, --system-version=<v>,
    // --screenshot=<png>, --after=<seconds>[s], --control; other arguments are URLs to
    // open.
    // Returns false (and says why in *error) on an unknown option or a bad value.
    static bool fromArguments(const std::vector<std::string>& args, UIKitHostOptions* out, std::string* error);
};

class UIKitHost {
public:
    explicit UIKitHost(UIKitHostOptions options);
    ~UIKitHost();
    UIKitHost(const UIKitHost&) = delete;
    UIKitHost& operator=(const UIKitHost&) = delete;

    // Sets up the device and windows (creating the Qt application from argc/argv when
    // none exists), launches `delegate`, runs the event loop until the application
    // terminates, and returns the exit status (0).
    int run(int argc, char** argv, std::shared_ptr<UIApplicationDelegate> delegate);

    // For tests: the same set-up and launch without entering the event loop.
    void start(std::shared_ptr<UIApplicationDelegate> delegate);
    // Runs pending desktop events and main-queue work once.
    void processEvents();
    bool hasQuit() const;

    const UIKitHostOptions& options() const { return options_; }

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    void startControl();
    void runControlCommand(const std::string& line);

    UIKitHostOptions options_;
    std::unique_ptr<Impl> impl_;
};

// The app's name as the windows' titles show it (see above).
std::string UIKitHost_AppName();

#endif
