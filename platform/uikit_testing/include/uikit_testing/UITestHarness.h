// UITestHarness: runs the UIKit stand-in headless for tests.
//
// It makes sure an offscreen Qt application exists (QT_QPA_PLATFORM=offscreen, the
// project's fonts configuration), switches Clock to virtual time, sets up the main
// screen for the idiom and size asked, and on destruction takes everything back
// (windows hidden, application reset, real time).
//
// Injection works at the UIKit level, in screen points: taps, drags, swipes, pinches,
// typed text, rotation. Each injected step settles the main queue; drags and pinches
// advance the virtual clock between their steps, so gestures see realistic timing.
//
// Snapshots are the compositor's picture of a screen, the same the window host shows.
//
// Thread safety: main thread only; one harness at a time.
#ifndef ZQE_PLATFORM_UIKIT_TESTING_UITESTHARNESS_H
#define ZQE_PLATFORM_UIKIT_TESTING_UITESTHARNESS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uikit/UIKit.h"

// A picture of a screen (or a view) in pixels, top row first.
class Snapshot {
public:
    Snapshot();
    ~Snapshot();
    Snapshot(const Snapshot&);
    Snapshot& operator=(const Snapshot&);
    int width() const;
    int height() const;
    CGFloat scale() const { return scale_; }
    bool isNull() const;
    // Non-premultiplied 0xAARRGGBB of a pixel; 0 outside.
    uint32_t pixel(int x, int y) const;
    // The pixel under a point (points, scaled).
    uint32_t pixelAtPoint(CGPoint p) const;
    // Alpha (0...1) and channels (0...255) of the pixel under a point.
    double alphaAtPoint(CGPoint p) const;
    int redAt(CGPoint p) const;
    int greenAt(CGPoint p) const;
    int blueAt(CGPoint p) const;
    // The share of pixels in the rectangle (points) whose colour differs from `argb` by
    // more than `tolerance` in some channel.
    double fractionDifferent(CGRect rect, uint32_t argb, int tolerance) const;
    bool writePNG(const std::string& path) const;
    static Snapshot readPNG(const std::string& path);
    // The picture turned a quarter clockwise (a portrait screen as a landscape window shows it).
    Snapshot rotatedClockwise() const;

    struct Impl;
    Impl& impl() const { return *impl_; }
    void setScale(CGFloat s) { scale_ = s; }

private:
    std::unique_ptr<Impl> impl_;
    CGFloat scale_ = 1;
};

// Compares two pictures: equal sizes, and at most `maxFraction` of the pixels differ by
// more than `tolerance` in any channel. `differing` (may be null) gets that share.
bool Snapshot_Matches(const Snapshot& a, const Snapshot& b, int tolerance, double maxFraction, double* differing);

// Compares with the golden PNG at `path` (±2 per channel on at most 0.5 % of the pixels
// by default). With UITESTING_UPDATE_GOLDENS=1 in the environment the golden is
// rewritten from `actual` instead (the regeneration tool sets it) and the call passes.
// On a mismatch the actual picture is written beside the golden as "<name>.actual.png".
bool Snapshot_MatchesGolden(const Snapshot& actual, const std::string& path, std::string* message, int tolerance = 2,
                            double maxFraction = 0.005);

class UITestHarness {
public:
    struct Options {
        UIUserInterfaceIdiom idiom = UIUserInterfaceIdiomPad;
        CGSize screenSize{768, 1024};  // points, portrait
        CGFloat scale = 1;
        int orientation = UIInterfaceOrientationPortrait;
        bool statusBarHidden = false;
    };
    UITestHarness();
    explicit UITestHarness(Options options);
    UITestHarness(UIUserInterfaceIdiom idiom, CGSize screenSize, CGFloat scale = 1);
    ~UITestHarness();
    UITestHarness(const UITestHarness&) = delete;
    UITestHarness& operator=(const UITestHarness&) = delete;

    // Launches the application with `delegate` (null: a bare one).
    bool launch(std::shared_ptr<UIApplicationDelegate> delegate = nullptr);
    // A visible key window covering the main screen (for tests without a delegate).
    UIWindowPtr makeWindow(UIWindowLevel level = UIWindowLevelNormal);

    bool settle();
    bool advance(double seconds);
    // For work the toolkit itself delivers (movie playback): runs the toolkit's events,
    // then moves virtual time on by `step` seconds (main queue and timers with it), over
    // and over until `done()` holds or `bound` seconds of real time passed; returns
    // done()'s last value.
    bool pumpToolkitUntil(const std::function<bool()>& done, double bound = 60, double step = 0.05);

    // Touches, in screen points. Ids tell fingers apart.
    void touchDown(CGPoint p, int id = 1);
    void touchMove(CGPoint p, int id = 1);
    void touchUp(CGPoint p, int id = 1);
    void touchCancel(CGPoint p, int id = 1);
    // Down and up at once (no time between); settles after.
    void tap(CGPoint p);
    void tap(const UIViewPtr& view);  // at the view's centre
    // A tap at the view's centre after which only the main queue runs, not settling (which
    // waits for the workers): for while a worker waits on a server that holds its answer.
    void tapRunningOnlyTheMainQueue(const UIViewPtr& view);
    void doubleTap(CGPoint p, double gap = 0.1);
    // From `from` to `to` in `steps` moves over `seconds` of virtual time, then up.
    void drag(CGPoint from, CGPoint to, double seconds = 0.3, int steps = 10);
    // Two fingers `startDistance` apart around `centre` spread (or close) by `scale`.
    void pinch(CGPoint centre, CGFloat scale, double seconds = 0.3, CGFloat startDistance = 100, int steps = 10);
    void type(const std::string& text);
    void deleteBackward();
    void rotate(int interfaceOrientation);

    // Views in every visible window (and their subviews), front-most window first.
    std::vector<UIViewPtr> allViews() const;
    template <class T>
    std::vector<std::shared_ptr<T>> viewsOfClass() const {
        std::vector<std::shared_ptr<T>> out;
        for (auto& v : allViews())
            if (auto t = std::dynamic_pointer_cast<T>(v)) out.push_back(t);
        return out;
    }
    UIViewPtr viewWithTag(int tag) const;
    UIViewPtr viewWithAccessibilityIdentifier(const std::string& id) const;
    // The front-most shown button of that title.
    std::shared_ptr<UIButton> button(const std::string& title) const;
    std::shared_ptr<UILabel> label(const std::string& text) const;
    // The view's centre on its screen.
    CGPoint screenCenterOf(const UIViewPtr& view) const;
    // The view's frame on the screen as the user holds it (the interface's orientation:
    // a landscape screen 1024 wide and 768 high), its windows laid out first as before a
    // frame is drawn. What stands below the interface's foot has a y at or past its height.
    CGRect interfaceFrameOf(const UIViewPtr& view) const;
    // The interface's size: the main screen's, turned with the status bar's orientation.
    CGSize interfaceSize() const;

    Snapshot snapshot(const UIScreenPtr& screen = nullptr) const;
    // The main screen's picture as the user holds the device (the status bar's
    // orientation): its points are those of interfaceFrameOf, the status bar along its top.
    Snapshot interfaceSnapshot() const;
    Snapshot snapshotOfView(const UIViewPtr& view) const;

    const Options& options() const { return options_; }

private:
    void send(UITouchPhase phase, CGPoint p, int id);
    Options options_;
    std::vector<UIWindowPtr> windows_;
};

// Points the fonts configuration at the project's and makes the offscreen application
// (idempotent). The harness calls it; tests that only draw may call it themselves.
void UITesting_Setup();
// The project's fonts configuration file (for test programs that make their own Qt
// application, or start another process).
const char* UITesting_FontsConfigPath();

#endif
