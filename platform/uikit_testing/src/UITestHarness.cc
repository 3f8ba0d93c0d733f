// The headless UI test harness.
#include "uikit_testing/UITestHarness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTransform>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "dispatch/clock.h"
#include "dispatch/dispatch.h"
#include "foundation/UIDevice.h"
#include "uikit/qt_bridge.h"

// The format is whatever the source of the picture gave, which is why pixel() looks at it before
// undoing the alpha.
struct Snapshot::Impl {
    QImage image;
};

Snapshot::Snapshot() : impl_(std::make_unique<Impl>()) {}
Snapshot::~Snapshot() = default;
// Each snapshot owns its own Impl, yet a copy is cheap: QImage shares its pixels until one side
// writes to them.
Snapshot::Snapshot(const Snapshot& o) : impl_(std::make_unique<Impl>(*o.impl_)), scale_(o.scale_) {}
Snapshot& Snapshot::operator=(const Snapshot& o) {
    *impl_ = *o.impl_;
    scale_ = o.scale_;
    return *this;
}
int Snapshot::width() const {
    return impl_->image.width();
}
int Snapshot::height() const {
    return impl_->image.height();
}
bool Snapshot::isNull() const {
    return impl_->image.isNull();
}
// Takes picture pixels, not points. Outside the picture the answer is 0, which a caller cannot
// tell from a fully transparent pixel.
uint32_t Snapshot::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return 0;
    // Pictures are kept premultiplied (as the compositor paints them); QImage::pixel hands
    // such a pixel back as stored, so the colour is taken back out of the alpha here.
    QRgb stored = impl_->image.pixel(x, y);
    // For example, a stored red of 64 under alpha 128 comes back as a red of about 128.
    return impl_->image.format() == QImage::Format_ARGB32_Premultiplied ? qUnpremultiply(stored) : stored;
}
// At scale 2 the point (10.3, 4.9) reads pixel (20, 9). Rounding down, not towards zero, keeps a
// point just left of or above the picture outside it instead of on its first column or row.
uint32_t Snapshot::pixelAtPoint(CGPoint p) const {
    return pixel(static_cast<int>(std::floor(p.x * scale_)), static_cast<int>(std::floor(p.y * scale_)));
}
double Snapshot::alphaAtPoint(CGPoint p) const {
    return qAlpha(pixelAtPoint(p)) / 255.0;
}
int Snapshot::redAt(CGPoint p) const {
    return qRed(pixelAtPoint(p));
}
int Snapshot::greenAt(CGPoint p) const {
    return qGreen(pixelAtPoint(p));
}
int Snapshot::blueAt(CGPoint p) const {
    return qBlue(pixelAtPoint(p));
}

// `r` is in points and is widened to whole pixels: at scale 2, x 1.25 with width 1 spans 2.5 to
// 4.5 and so covers columns 2 to 4. `argb` is a plain, not premultiplied, colour, as pixel()
// returns. Parts outside the picture are not counted, and a rectangle that covers no pixel gives
// 0, the same answer as a perfect match.
double Snapshot::fractionDifferent(CGRect r, uint32_t argb, int tol) const {
    int x0 = static_cast<int>(std::floor(r.origin.x * scale_)), y0 = static_cast<int>(std::floor(r.origin.y * scale_));
    int x1 = static_cast<int>(std::ceil((r.origin.x + r.size.width) * scale_));
    int y1 = static_cast<int>(std::ceil((r.origin.y + r.size.height) * scale_));
    long total = 0, differ = 0;
    for (int y = std::max(0, y0); y < std::min(height(), y1); ++y)
        for (int x = std::max(0, x0); x < std::min(width(), x1); ++x) {
            QRgb p = pixel(x, y);
            ++total;
            if (std::abs(qAlpha(p) - qAlpha(argb)) > tol || std::abs(qRed(p) - qRed(argb)) > tol ||
                std::abs(qGreen(p) - qGreen(argb)) > tol || std::abs(qBlue(p) - qBlue(argb)) > tol)
                ++differ;
        }
    return total ? static_cast<double>(differ) / total : 0;
}

bool Snapshot::writePNG(const std::string& path) const {
    QImageWriter w(QString::fromStdString(path), "PNG");
    return w.write(impl_->image);
}

// Width and height change places: a 640 by 960 picture becomes 960 by 640, its top left pixel
// ending at the top right. The scale is carried over so that point lookups still hit the right
// pixels.
Snapshot Snapshot::rotatedClockwise() const {
    Snapshot s;
    s.impl_->image = impl_->image.transformed(QTransform().rotate(90));
    s.scale_ = scale_;
    return s;
}

// A file that cannot be read gives a null snapshot, so callers test isNull(). The scale is not
// taken from the file; the converted format matters because Snapshot_Matches() compares the stored
// values.
Snapshot Snapshot::readPNG(const std::string& path) {
    Snapshot s;
    QImageReader r(QString::fromStdString(path));
    QImage img;
    if (r.read(&img)) s.impl_->image = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return s;
}

// `differing` starts at 1, so pictures of unequal size report as wholly different. The null test
// also keeps the division below from meeting zero pixels. A pixel counts once however many
// channels are off: at 320 by 480 there are 153600 pixels, and a `maxFraction` of 0.005 lets 768
// of them differ.
bool Snapshot_Matches(const Snapshot& a, const Snapshot& b, int tol, double maxFraction, double* differing) {
    if (differing) *differing = 1;
    if (a.width() != b.width() || a.height() != b.height() || a.isNull()) return false;
    long differ = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            // Compared as stored (premultiplied): a nearly transparent pixel's colour says
            // little, and unpremultiplied it would swing far on a rounding step.
            QRgb p = a.impl().image.pixel(x, y), q = b.impl().image.pixel(x, y);
            if (std::abs(qAlpha(p) - qAlpha(q)) > tol || std::abs(qRed(p) - qRed(q)) > tol ||
                std::abs(qGreen(p) - qGreen(q)) > tol || std::abs(qBlue(p) - qBlue(q)) > tol)
                ++differ;
        }
    double f = static_cast<double>(differ) / (static_cast<double>(a.width()) * a.height());
    if (differing) *differing = f;
    return f <= maxFraction;
}

// With the update variable set to exactly "1" nothing is compared: the golden is overwritten and
// the result only says whether the write worked. Otherwise a missing golden is a failure, not a
// reason to create one. `message` is left untouched when the pictures match.
bool Snapshot_MatchesGolden(const Snapshot& actual, const std::string& path, std::string* message, int tol,
                            double maxFraction) {
    const char* update = std::getenv("UITESTING_UPDATE_GOLDENS");
    if (update && std::string(update) == "1") {
        bool ok = actual.writePNG(path);
        if (message) *message = ok ? "golden rewritten: " + path : "cannot write golden " + path;
        return ok;
    }
    Snapshot golden = Snapshot::readPNG(path);
    if (golden.isNull()) {
        if (message) *message = "no golden at " + path + " (regenerate with UITESTING_UPDATE_GOLDENS=1)";
        return false;
    }
    double differing = 1;
    bool ok = Snapshot_Matches(actual, golden, tol, maxFraction, &differing);
    if (!ok) {
        // Swaps the four characters of the extension, so "a/b.png" leaves "a/b.actual.png" beside
        // the golden.
        std::string out = path.substr(0, path.size() - (path.size() > 4 ? 4 : 0)) + ".actual.png";
        actual.writePNG(out);
        if (message)
            *message = "differs from " + path + ": " + std::to_string(differing * 100) + " % of pixels (actual in " +
                       out + ")";
    }
    return ok;
}

// ---------------------------------------------------------------------------------------

const char* UITesting_FontsConfigPath() {
    return UITESTING_FONTS_CONF;
}

// The final 0 keeps a value that is already set, so a program started with QT_QPA_PLATFORM=xcb
// still gets its real window. Both variables must be in place before the application object
// exists, since Qt picks its platform plugin while creating it.
void UITesting_Setup() {
    setenv("FONTCONFIG_FILE", UITESTING_FONTS_CONF, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    UIKitQt_EnsureApplication();
}

UITestHarness::UITestHarness() : UITestHarness(Options{}) {}

UITestHarness::UITestHarness(UIUserInterfaceIdiom idiom, CGSize size, CGFloat scale)
    : UITestHarness(Options{idiom, size, scale, UIInterfaceOrientationPortrait, false}) {}

// The clock, application, device and screen set here are shared by the whole process, so keep only
// one harness alive at a time. UITesting_Setup() comes first because the rest relies on the
// toolkit's application.
UITestHarness::UITestHarness(Options o) : options_(o) {
    UITesting_Setup();
    // A fixed calendar start keeps the status bar's clock the same in every run.
    Clock::useVirtual(std::chrono::system_clock::time_point(std::chrono::seconds(1388569260)));
    UIApplication::sharedApplication().resetForTesting();
    UIDevice::currentDevice().setUserInterfaceIdiom(o.idiom);
    UIScreen::configureMainScreen(o.screenSize, o.scale);
    UIImage::clearNamedCache();
    UIApplication::sharedApplication().setStatusBarHidden(o.statusBarHidden);
    UIApplication::sharedApplication().setStatusBarOrientation(o.orientation);
}

// Pending work is settled while the windows still exist, and again after the reset for whatever
// the teardown itself queued. The real clock returns last because both settles belong to the
// virtual one.
UITestHarness::~UITestHarness() {
    Clock::settle(std::chrono::milliseconds(2000));
    windows_.clear();
    UIApplication::sharedApplication().resetForTesting();
    Clock::settle(std::chrono::milliseconds(2000));
    TextMetrics_Install(nullptr);
    Clock::useReal();
}

// Without a delegate a plain one stands in. The result is the launch's own; settling afterwards
// does not change it.
bool UITestHarness::launch(std::shared_ptr<UIApplicationDelegate> delegate) {
    if (!delegate) delegate = std::make_shared<UIApplicationDelegate>();
    bool ok = UIApplication::sharedApplication().launch(std::move(delegate));
    settle();
    return ok;
}

UIWindowPtr UITestHarness::makeWindow(UIWindowLevel level) {
    auto w = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    w->setWindowLevel(level);
    w->makeKeyAndVisible();
    // Keeps the window alive until the harness is destroyed, even if the caller drops the returned
    // pointer.
    windows_.push_back(w);
    return w;
}

bool UITestHarness::settle() {
    return Clock::settle();
}
bool UITestHarness::advance(double seconds) {
    return Clock::advance(seconds);
}

// Two clocks run here: `bound` is real time (2.5 means 2500 ms), while `step` is how far the
// harness's clock moves per round. The toolkit's events get at most 20 ms a round, and less when
// none are waiting. `done` is asked once more at the end, so a last round that succeeds still
// counts; it must therefore bear being called repeatedly.
bool UITestHarness::pumpToolkitUntil(const std::function<bool()>& done, double bound, double step) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < static_cast<qint64>(bound * 1000)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        advance(step);
    }
    return done();
}

namespace {
// Touches land where the next frame would show things: lay out first, as the screen does
// before it draws.
void layoutVisibleWindows() {
    for (auto& w : UIApplication::sharedApplication().windows()) w->layoutIfNeeded();
}
}  // namespace

// Settling after every phase lets a touch's consequences run before the next one is sent. `id`
// tells fingers apart, so one finger keeps the same value from down to up.
void UITestHarness::send(UITouchPhase phase, CGPoint p, int id) {
    layoutVisibleWindows();
    UIApplication::sharedApplication().sendTouches(nullptr, {UITouchInput{id, phase, p}});
    settle();
}
void UITestHarness::touchDown(CGPoint p, int id) {
    send(UITouchPhaseBegan, p, id);
}
void UITestHarness::touchMove(CGPoint p, int id) {
    send(UITouchPhaseMoved, p, id);
}
void UITestHarness::touchUp(CGPoint p, int id) {
    send(UITouchPhaseEnded, p, id);
}
void UITestHarness::touchCancel(CGPoint p, int id) {
    send(UITouchPhaseCancelled, p, id);
}

void UITestHarness::tap(CGPoint p) {
    touchDown(p);
    touchUp(p);
}
void UITestHarness::tap(const UIViewPtr& view) {
    tap(screenCenterOf(view));
}

// Differs from tap() in draining just the main queue after each phase instead of calling settle().
// The point is found once, so the lift lands where the press did even if the press moved the view.
void UITestHarness::tapRunningOnlyTheMainQueue(const UIViewPtr& view) {
    const CGPoint p = screenCenterOf(view);
    for (UITouchPhase phase : {UITouchPhaseBegan, UITouchPhaseEnded}) {
        layoutVisibleWindows();
        UIApplication::sharedApplication().sendTouches(nullptr, {UITouchInput{1, phase, p}});
        Dispatch_DrainMainQueue();
    }
}

// `gap` is the time let pass between the first lift and the second press.
void UITestHarness::doubleTap(CGPoint p, double gap) {
    tap(p);
    advance(gap);
    tap(p);
}

// Time passes before each move: from x 0 to 100 in 0.5 s and 5 steps, the moves reach 20, 40, 60,
// 80 and 100, 0.1 s apart. No time is advanced between the last move and the lift, so the finger
// does not rest first. At least one step is forced, which also avoids dividing by zero.
void UITestHarness::drag(CGPoint from, CGPoint to, double seconds, int steps) {
    steps = std::max(1, steps);
    touchDown(from);
    for (int i = 1; i <= steps; ++i) {
        advance(seconds / steps);
        double t = static_cast<double>(i) / steps;
        touchMove(CGPointMake(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t));
    }
    touchUp(to);
}

void UITestHarness::pinch(CGPoint c, CGFloat scale, double seconds, CGFloat d0, int steps) {
    steps = std::max(1, steps);
    // Both fingers go in one call, on a level line with `c` midway between them, so neither leads
    // the other.
    auto fingers = [&](CGFloat d, UITouchPhase phase) {
        UIApplication::sharedApplication().sendTouches(nullptr,
                                                       {UITouchInput{1, phase, CGPointMake(c.x - d / 2, c.y)},
                                                        UITouchInput{2, phase, CGPointMake(c.x + d / 2, c.y)}});
        settle();
    };
    fingers(d0, UITouchPhaseBegan);
    for (int i = 1; i <= steps; ++i) {
        advance(seconds / steps);
        // The distance grows evenly: from 100 to scale 2 in 4 steps it is 125, 150, 175 and 200. A
        // scale below 1 brings the fingers together.
        fingers(d0 * (1 + (scale - 1) * static_cast<double>(i) / steps), UITouchPhaseMoved);
    }
    fingers(d0 * scale, UITouchPhaseEnded);
}

void UITestHarness::type(const std::string& text) {
    UIApplication::sharedApplication().sendText(text);
    settle();
}
void UITestHarness::deleteBackward() {
    UIApplication::sharedApplication().sendDeleteBackward();
    settle();
}
void UITestHarness::rotate(int o) {
    UIApplication::sharedApplication().setStatusBarOrientation_animated(o, true);
    settle();
}

namespace {
// `root` and the views below it, parents first: of two views, the later one is drawn over
// the other.
void AppendDrawnOrder(const UIViewPtr& root, std::vector<UIViewPtr>* out) {
    out->push_back(root);
    for (auto& s : root->subviews()) AppendDrawnOrder(s, out);
}
}  // namespace

// The front window comes first, but inside a window parents precede children and lower siblings
// precede upper ones. The list as a whole is thus not in drawing order, and the lookups below that
// take the first match prefer the front window and, within it, the view drawn earliest.
std::vector<UIViewPtr> UITestHarness::allViews() const {
    std::vector<UIViewPtr> out;
    auto windows = UIApplication::sharedApplication().windows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) AppendDrawnOrder(*it, &out);
    return out;
}

UIViewPtr UITestHarness::viewWithTag(int tag) const {
    for (auto& v : allViews())
        if (v->tag() == tag) return v;
    return nullptr;
}
UIViewPtr UITestHarness::viewWithAccessibilityIdentifier(const std::string& id) const {
    for (auto& v : allViews())
        if (v->accessibilityIdentifier() == id) return v;
    return nullptr;
}
std::shared_ptr<UIButton> UITestHarness::button(const std::string& title) const {
    // The one a person would tap: the front-most, as a screen left under a sheet or a
    // panel may show a button of the same title.
    const auto windows = UIApplication::sharedApplication().windows();
    for (auto w = windows.rbegin(); w != windows.rend(); ++w) {
        std::vector<UIViewPtr> drawn;
        AppendDrawnOrder(*w, &drawn);
        // Read backwards, the drawing order meets children before parents and upper siblings
        // before lower ones, so the first match is the top one.
        for (auto v = drawn.rbegin(); v != drawn.rend(); ++v)
            if (auto b = std::dynamic_pointer_cast<UIButton>(*v); b && b->currentTitle() == title && !b->isHidden())
                return b;
    }
    return nullptr;
}
std::shared_ptr<UILabel> UITestHarness::label(const std::string& text) const {
    for (auto& l : viewsOfClass<UILabel>())
        if (l->text() == text) return l;
    return nullptr;
}
// Goes in two steps, from the view to its window and from the window to the screen; a view without
// a window stops after the first. `view` must not be null, so check a lookup's result before
// passing it. Layout runs first because a pending one could still move the view.
CGPoint UITestHarness::screenCenterOf(const UIViewPtr& view) const {
    layoutVisibleWindows();
    CGRect b = view->bounds();
    // The middle of the bounds, not of the size: bounds scrolled to y 200 and 100 high have theirs
    // at y 250.
    CGPoint mid = CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b));
    auto w = view->window();
    CGPoint inWindow = view->convertPoint_toView(mid, nullptr);
    return w ? w->convertPoint_toView(inWindow, nullptr) : inWindow;
}

// The screen's own bounds stay portrait, so 320 by 480 reads as 480 by 320 in either landscape.
CGSize UITestHarness::interfaceSize() const {
    const CGSize s = UIScreen::mainScreen()->bounds().size;
    return UIInterfaceOrientationIsLandscape(UIApplication::sharedApplication().statusBarOrientation())
               ? CGSizeMake(s.height, s.width)
               : s;
}

CGRect UITestHarness::interfaceFrameOf(const UIViewPtr& view) const {
    layoutVisibleWindows();
    // The window's rectangle (the screen stays portrait), turned the interface's way.
    const CGRect w = view->convertRect_toView(view->bounds(), nullptr);
    const CGSize s = UIScreen::mainScreen()->bounds().size;
    // On a 320 by 480 screen, a window rectangle at (10, 20) of 30 by 40 becomes (20, 280) of 40
    // by 30 for LandscapeRight, (420, 10) of 40 by 30 for LandscapeLeft and (280, 420) of 30 by 40
    // upside down. The far edge is subtracted because turning makes it the near one.
    switch (UIApplication::sharedApplication().statusBarOrientation()) {
        case UIInterfaceOrientationLandscapeRight:  // turned a quarter clockwise
            return CGRectMake(w.origin.y, s.width - CGRectGetMaxX(w), w.size.height, w.size.width);
        case UIInterfaceOrientationLandscapeLeft:
            return CGRectMake(s.height - CGRectGetMaxY(w), w.origin.x, w.size.height, w.size.width);
        case UIInterfaceOrientationPortraitUpsideDown:
            return CGRectMake(s.width - CGRectGetMaxX(w), s.height - CGRectGetMaxY(w), w.size.width, w.size.height);
        default: return w;
    }
}

Snapshot UITestHarness::snapshot(const UIScreenPtr& screen) const {
    Snapshot s;
    UIScreenPtr sc = screen ? screen : UIScreen::mainScreen();
    s.impl().image = UIKitQt_RenderScreen(*sc);
    // Point lookups multiply by this scale, so it has to be that of the screen just drawn.
    s.setScale(sc->scale());
    return s;
}

Snapshot UITestHarness::interfaceSnapshot() const {
    Snapshot s = snapshot();
    // The native picture is upright; the person's top is its left edge with the home
    // button on the left, its right edge with the button on the right.
    int quarters = 0;
    switch (UIApplication::sharedApplication().statusBarOrientation()) {
        case UIInterfaceOrientationLandscapeLeft: quarters = 1; break;
        case UIInterfaceOrientationPortraitUpsideDown: quarters = 2; break;
        case UIInterfaceOrientationLandscapeRight: quarters = 3; break;
        default: break;
    }
    // One clockwise turn takes (x, y) to (height - y, x), the LandscapeLeft case of
    // interfaceFrameOf(), and three turns give its LandscapeRight case. Rectangles from that
    // method therefore fit this picture; change the two together.
    for (int i = 0; i < quarters; ++i) s = s.rotatedClockwise();
    return s;
}

Snapshot UITestHarness::snapshotOfView(const UIViewPtr& view) const {
    Snapshot s;
    // The same scale goes to the drawing and to the snapshot, or points would read the wrong
    // pixels.
    s.impl().image = UIKitQt_RenderView(*view, UIScreen::mainScreen()->scale());
    s.setScale(UIScreen::mainScreen()->scale());
    return s;
}
