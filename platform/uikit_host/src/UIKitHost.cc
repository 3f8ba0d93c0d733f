// The desktop host of the UIKit stand-in.
#include "uikit_host/UIKitHost.h"
#include "uikit_host/UIKitHostQt.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImageReader>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QTouchEvent>
#include <QUrl>
#include <QWheelEvent>
#include <csignal>
#include <cmath>
#include <map>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/UIDevice.h"
#include "host_window.h"
#include "uikit/qt_bridge.h"

// ---------------------------------------------------------------------------------------
// Options.

bool UIKitHostOptions::fromArguments(const std::vector<std::string>& args, UIKitHostOptions* o, std::string* error) {
    // Every rejection leaves through here, so the caller gets false together with a reason; a null
    // error pointer just drops the reason. Options read before the bad one have already been
    // written to *o by then.
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    for (const auto& a : args) {
        // Split at the first '=': "--zoom=2" gives the key "--zoom" and the value "2". Without '='
        // the whole argument is the key and the value is empty. An address with '=' in its query
        // is split too, but no key matches it and the last branch stores the unsplit argument.
        auto eq = a.find('=');
        std::string key = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
        // One trailing 's' is dropped, so "2.5s" and "2.5" both give 2.5. The rest must be
        // consumed to its last character and not be negative: "2x" stops after one character and
        // is refused. std::stod throws on empty or non-numeric text, which the catch turns into
        // the same refusal.
        auto number = [&](double* out) {
            try {
                size_t used = 0;
                std::string v = value;
                if (!v.empty() && v.back() == 's') v.pop_back();
                *out = std::stod(v, &used);
                return used == v.size() && *out >= 0;
            } catch (...) {
                return false;
            }
        };
        double d = 0;
        if (key == "--idiom") {
            if (value == "phone") {
                o->idiom = UIUserInterfaceIdiomPhone;
                // Only the tablet height is replaced, so "--screen=480 --idiom=phone" keeps its
                // 480 points while a bare "--idiom=phone" gets 568.
                if (o->screenSize.height == 1024) o->screenSize = {320, 568};
            } else if (value == "tablet") {
                o->idiom = UIUserInterfaceIdiomPad;
                // Set whatever size came before; a --screen meant to hold with this idiom has to
                // follow it.
                o->screenSize = {768, 1024};
            } else {
                return fail("unknown idiom " + value);
            }
        } else if (key == "--screen") {
            if (value == "480")
                o->screenSize = {320, 480};
            else if (value == "568")
                o->screenSize = {320, 568};
            else if (value == "1024")
                o->screenSize = {768, 1024};
            else
                return fail("unknown screen " + value);
        } else if (key == "--scale") {
            if (!number(&d) || (d != 1 && d != 2)) return fail("scale must be 1 or 2");
            o->scale = d;
        } else if (key == "--zoom") {
            // number() lets zero through, so it is refused here: the zoom is a divisor in
            // wheelEvent, and shownTransform must stay invertible for toScreen.
            if (!number(&d) || d <= 0 || d > 8) return fail("bad zoom " + value);
            o->zoom = d;
        } else if (key == "--orientation") {
            if (value == "portrait")
                o->orientation = UIInterfaceOrientationPortrait;
            else if (value == "landscape")
                o->orientation = UIInterfaceOrientationLandscapeLeft;
            else
                return fail("unknown orientation " + value);
        } else if (key == "--device-keyboard") {
            o->deviceKeyboard = true;
        } else if (key == "--system-version") {
            if (value.empty()) return fail("empty system version");
            o->systemVersion = value;
        } else if (key == "--screenshot") {
            if (value.empty()) return fail("empty screenshot path");
            o->screenshotPath = value;
        } else if (key == "--control") {
            // Descriptor 0 is standard input. Any value of zero or more makes start() open the
            // command channel; the default of -1 leaves it closed.
            o->controlIn = 0;
        } else if (key == "--after") {
            if (!number(&d)) return fail("bad delay " + value);
            o->screenshotAfter = d;
        } else if (a.rfind("--", 0) == 0) {
            // Reached only after all known keys have been tried, so whatever else begins with two
            // dashes is an error and does not pass as a URL.
            return fail("unknown option " + a);
        } else {
            o->urls.push_back(a);
        }
    }
    // Checked after the loop because a later --screen can change the size again: "--idiom=phone
    // --screen=1024" ends up 768 wide and fails here.
    if (o->idiom == UIUserInterfaceIdiomPhone && o->screenSize.width != 320) return fail("a phone screen is 320 wide");
    return true;
}

// ---------------------------------------------------------------------------------------
// The main-queue pump.

namespace {
// The wake hook captures nothing and finds the pump through this pointer, so one pump can be
// served at a time.
MainQueuePump* g_pump = nullptr;
}

// The pointer is set before the hook is installed, so the first wake already finds its receiver.
MainQueuePump::MainQueuePump() {
    g_pump = this;
    Dispatch_SetMainQueueWakeHook([] {
        // Any thread: Qt's postEvent is thread-safe.
        if (g_pump) QCoreApplication::postEvent(g_pump, new QEvent(static_cast<QEvent::Type>(kEventType)));
    });
    // Work queued before the hook existed woke nobody; this first event makes the loop drain it.
    QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(kEventType)));
}

// The hook is taken off before the pointer is cleared. Events still posted to the pump are
// discarded by QObject's destructor.
MainQueuePump::~MainQueuePump() {
    Dispatch_SetMainQueueWakeHook(nullptr);
    g_pump = nullptr;
}

// Runs on the thread that owns the pump, which is how a wake from another thread becomes
// main-queue work on the main thread. Types other than the pump's own must go on to QObject, or
// Qt's own events for the object would be lost.
bool MainQueuePump::event(QEvent* e) {
    if (e->type() != kEventType) return QObject::event(e);
    Dispatch_DrainMainQueue();
    return true;
}

// ---------------------------------------------------------------------------------------
// Screen widgets.

std::string UIKitHost_AppName() {
    const NSBundle& bundle = NSBundle::mainBundle();
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
        const std::string name = bundle.objectForInfoDictionaryKey(key).stringValue();
        // An empty display name counts as missing, so the next key gets its turn.
        if (!name.empty()) return name;
    }
    return QGuiApplication::applicationDisplayName().toStdString();
}

ScreenWidget::ScreenWidget(UIScreenPtr screen, double zoom, bool followsOrientation)
    : screen_(std::move(screen)), zoom_(zoom), followsOrientation_(followsOrientation) {
    setAttribute(Qt::WA_InputMethodEnabled);
    // Without this attribute Qt does not deliver the touch events that event() handles.
    setAttribute(Qt::WA_AcceptTouchEvents);
    // Qt no longer clears the widget before paintEvent, so the painting has to cover all of it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    setWindowTitle(QString::fromStdString(UIKitHost_AppName()));
    updateGeometryForOrientation();
    // The hook holds a bare this while the screen is shared and can outlive the widget; the
    // destructor therefore takes it off.
    screen_->setDisplayHook([this] { update(); });
    // About 60 redraws a second while something animates. paintEvent starts the timer, and the
    // tick that finds no animation running stops it. That tick has already asked for one more
    // update, so the final state is drawn too.
    frameTimer_.setInterval(16);
    connect(&frameTimer_, &QTimer::timeout, this, [this] {
        update();
        if (!UIKitQt_AnimationsRunning()) frameTimer_.stop();
    });
}

ScreenWidget::~ScreenWidget() {
    screen_->setDisplayHook(nullptr);
}

// A widget that does not follow the orientation, as for external screens, stays in portrait, which
// here means the unturned picture.
int ScreenWidget::orientation() const {
    return followsOrientation_ ? UIApplication::sharedApplication().statusBarOrientation()
                               : UIInterfaceOrientationPortrait;
}

// Maps the screen's own pixels to window pixels. QTransform products apply the left factor first,
// so the screen is turned and then zoomed. Painting and input both go through this one mapping,
// which keeps a touch on the view drawn under it.
QTransform ScreenWidget::shownTransform() const {
    QTransform t = UIKitQt_DisplayTransform(*screen_, orientation(), nullptr);
    return t * QTransform::fromScale(zoom_, zoom_);
}

// Must be called after the application's orientation has changed, since the size comes from it. At
// zoom 1.5 a shown size of 1024x768 gives a window of 1536x1152. The fixed size keeps the user
// from resizing the window away from the mapping.
void ScreenWidget::updateGeometryForOrientation() {
    QSize shown;
    UIKitQt_DisplayTransform(*screen_, orientation(), &shown);
    setFixedSize(static_cast<int>(std::lround(shown.width() * zoom_)),
                 static_cast<int>(std::lround(shown.height() * zoom_)));
    update();
}

// Goes back from window pixels to screen pixels and then divides by the scale to reach points.
// With scale 2, screen pixel (20, 40) is point (10, 20). fromScreen is the exact opposite and the
// two must change together.
CGPoint ScreenWidget::toScreen(QPointF pos) const {
    QPointF px = shownTransform().inverted().map(pos);
    return CGPointMake(px.x() / screen_->scale(), px.y() / screen_->scale());
}

QPointF ScreenWidget::fromScreen(CGPoint p) const {
    return shownTransform().map(QPointF(p.x * screen_->scale(), p.y * screen_->scale()));
}

// Renders the screen off the window and turns the picture, leaving out the zoom: the saved size
// depends on the device's pixels, not on how large the window is shown.
QImage ScreenWidget::shownImage() const {
    QImage native = UIKitQt_RenderScreen(*screen_);
    QSize shown;
    QTransform t = UIKitQt_DisplayTransform(*screen_, orientation(), &shown);
    QImage out(shown, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::black);
    QPainter p(&out);
    p.setTransform(t);
    p.drawImage(0, 0, native);
    return out;
}

namespace {
// Allocated on first use and never freed, so registering works during static initialisation and
// the list is still there while the process shuts down.
std::vector<std::function<void()>>& AfterDrawWork() {
    static auto* work = new std::vector<std::function<void()>>;
    return *work;
}
bool g_afterDrawPending = false;

// After the drawing, not inside it: the work may move widgets of the window drawn.
void QueueAfterDrawWork() {
    // Several draws before the main queue runs share one pending run, and nothing is queued when
    // no module has registered.
    if (g_afterDrawPending || AfterDrawWork().empty()) return;
    g_afterDrawPending = true;
    dispatch_async(dispatch_get_main_queue(), [] {
        // Cleared before the work runs, so a draw that the work itself causes can queue another
        // run.
        g_afterDrawPending = false;
        for (const auto& work : AfterDrawWork()) work();
    });
}
}  // namespace

void UIKitHost_AfterEachDraw(std::function<void()> work) { AfterDrawWork().push_back(std::move(work)); }

void ScreenWidget::paintEvent(QPaintEvent*) {
    // The views straight onto the window in the orientation shown, not a picture of the
    // screen turned afterwards: a landscape screen's views (turned for it) then draw
    // unturned.
    QPainter p(this);
    p.setTransform(shownTransform());
    UIKitQt_PaintScreen(p, *screen_);
    // Closes the animation cycle: a draw that finds animations starts the timer, whose ticks ask
    // for the next draws.
    if (UIKitQt_AnimationsRunning() && !frameTimer_.isActive()) frameTimer_.start();
    QueueAfterDrawWork();
}

void ScreenWidget::touch(UITouchPhase phase, QPointF pos, int id) {
    UIApplication::sharedApplication().sendTouches(screen_, {UITouchInput{id, phase, toScreen(pos)}});
}

void ScreenWidget::mousePressEvent(QMouseEvent* e) {
    // Other buttons are ignored, and a second press while the touch is down must not begin it
    // twice.
    if (e->button() != Qt::LeftButton || mouseDown_) return;
    mouseDown_ = true;
    touch(UITouchPhaseBegan, e->position());
}
// The second press of a double-click: the tap timing turns it into tap count 2.
void ScreenWidget::mouseDoubleClickEvent(QMouseEvent* e) {
    // Qt sends this event in place of the second press. If it were not treated as a press,
    // mouseDown_ would stay false and the release that follows would be ignored.
    mousePressEvent(e);
}
void ScreenWidget::mouseMoveEvent(QMouseEvent* e) {
    if (mouseDown_) touch(UITouchPhaseMoved, e->position());
}
void ScreenWidget::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !mouseDown_) return;
    mouseDown_ = false;
    touch(UITouchPhaseEnded, e->position());
}

bool ScreenWidget::event(QEvent* e) {
    switch (e->type()) {
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel: {
            auto* te = static_cast<QTouchEvent*>(e);
            std::vector<UITouchInput> inputs;
            for (const auto& pt : te->points()) {
                UITouchPhase phase = UITouchPhaseMoved;
                // A cancel concerns the whole event and so comes before each point's own state.
                // Points that did not move are skipped, and those left over are reported as moved.
                if (e->type() == QEvent::TouchCancel)
                    phase = UITouchPhaseCancelled;
                else if (pt.state() == QEventPoint::Pressed)
                    phase = UITouchPhaseBegan;
                else if (pt.state() == QEventPoint::Released)
                    phase = UITouchPhaseEnded;
                else if (pt.state() == QEventPoint::Stationary)
                    continue;
                // Touch ids stay clear of the mouse's.
                inputs.push_back({100 + pt.id(), phase, toScreen(pt.position())});
            }
            UIApplication::sharedApplication().sendTouches(screen_, inputs);
            // Accepting the begin event is what makes Qt send the updates and the end of the same
            // touch here.
            e->accept();
            return true;
        }
        default:
            return QWidget::event(e);
    }
}

void ScreenWidget::wheelEvent(QWheelEvent* e) {
    CGPoint at = toScreen(e->position());
    if (e->modifiers() & Qt::ControlModifier) {
        // A pinch of two fingers 100 points apart around the pointer.
        double factor = std::pow(1.1, e->angleDelta().y() / 120.0);
        // Half the distance between the fingers. One wheel notch is 120, so the factor is 1.1 and
        // each finger moves from 50 to 55 points off the pointer, a spread of 100 growing to 110.
        // A notch the other way shrinks it to about 91.
        const CGFloat d = 50;
        auto& app = UIApplication::sharedApplication();
        // Each wheel event plays a complete gesture, so no finger stays down between notches. The
        // fingers begin, move and end under the same two ids, which ties the three calls together.
        app.sendTouches(screen_,
                        {{201, UITouchPhaseBegan, {at.x - d, at.y}}, {202, UITouchPhaseBegan, {at.x + d, at.y}}});
        app.sendTouches(screen_, {{201, UITouchPhaseMoved, {at.x - d * factor, at.y}},
                                  {202, UITouchPhaseMoved, {at.x + d * factor, at.y}}});
        app.sendTouches(screen_, {{201, UITouchPhaseEnded, {at.x - d * factor, at.y}},
                                  {202, UITouchPhaseEnded, {at.x + d * factor, at.y}}});
        e->accept();
        return;
    }
    // Touchpads may report pixels, which are used as they are. Otherwise the angle is in eighths
    // of a degree: a notch of 120 is 15 degrees and becomes 40 pixels.
    QPointF delta =
        !e->pixelDelta().isNull() ? QPointF(e->pixelDelta()) : QPointF(e->angleDelta()) / 8.0 * (40.0 / 15.0);
    // Window pixels become screen distances by dividing by the zoom: a 40 pixel notch at zoom 2
    // scrolls by 20. The sign is turned, so rolling the wheel up gives a negative y.
    UIApplication::sharedApplication().sendScrollWheel(screen_, at, -delta.x() / zoom_, -delta.y() / zoom_);
    e->accept();
}

void ScreenWidget::keyPressEvent(QKeyEvent* e) {
    auto& app = UIApplication::sharedApplication();
    if (e->modifiers() & Qt::ControlModifier) {
        // Rotation commands of the device emulation.
        static const int order[] = {UIInterfaceOrientationPortrait, UIInterfaceOrientationLandscapeRight,
                                    UIInterfaceOrientationPortraitUpsideDown, UIInterfaceOrientationLandscapeLeft};
        if (e->key() == Qt::Key_Left || e->key() == Qt::Key_Right) {
            // An orientation not found in the table counts as its first entry, portrait.
            int cur = app.statusBarOrientation(), i = 0;
            for (int k = 0; k < 4; ++k)
                if (order[k] == cur) i = k;
            // Adding 3 modulo 4 is one step back without going negative. From portrait (0) Left
            // gives 3, landscape left; from there Right gives (3 + 1) % 4 = 0, portrait again.
            i = (i + (e->key() == Qt::Key_Right ? 1 : 3)) % 4;
            // The application has to know the new orientation before the windows are resized,
            // because each widget reads it back from there.
            app.setStatusBarOrientation_animated(order[i], true);
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* sw = dynamic_cast<ScreenWidget*>(w)) sw->updateGeometryForOrientation();
            return;
        }
        if (e->key() == Qt::Key_M) {
            app.receiveMemoryWarning();
            return;
        }
        if (e->key() == Qt::Key_K) {
            // The soft keyboard's height on or off (a text input shown again sees it).
            app.setSoftKeyboardEmulated(!app.isSoftKeyboardEmulated());
            return;
        }
        // Other Ctrl combinations end here and never reach the text branch below, so a shortcut is
        // not typed into a field.
        return QWidget::keyPressEvent(e);
    }
    // Backspace and Return carry control characters as their text, which the printable test below
    // would reject; they need cases of their own.
    switch (e->key()) {
        case Qt::Key_Backspace:
            app.sendDeleteBackward();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            app.sendText("\n");
            return;
        default:
            break;
    }
    if (!e->text().isEmpty() && e->text().at(0).isPrint()) {
        app.sendText(e->text().toStdString());
        return;
    }
    QWidget::keyPressEvent(e);
}

void ScreenWidget::inputMethodEvent(QInputMethodEvent* e) {
    auto& app = UIApplication::sharedApplication();
    // The finished text goes first, then the text still being composed. The latter is sent even
    // when empty, so that the application learns that the composition is over.
    if (!e->commitString().isEmpty()) app.sendText(e->commitString().toStdString());
    app.sendMarkedText(e->preeditString().toStdString());
    e->accept();
}

QVariant ScreenWidget::inputMethodQuery(Qt::InputMethodQuery q) const {
    UIResponder* r = UIResponder::currentFirstResponder();
    switch (q) {
        case Qt::ImEnabled:
            return r && r->isTextInput();
        case Qt::ImCursorRectangle: {
            // The cast gives null for no responder as well as for one that is not a view; either
            // way the input method gets an empty rectangle.
            auto* v = dynamic_cast<UIView*>(r);
            if (!v || !v->window()) return QRect();
            // The caret position passes through three systems: the view's bounds to its window,
            // the window to the screen, and the screen's points to the widget's pixels.
            CGRect f = v->convertRect_toView(v->bounds(), nullptr);
            CGPoint tl = v->window()->convertPoint_toView(f.origin, nullptr);
            QPointF p = fromScreen(tl);
            return QRect(p.toPoint(), QSize(1, static_cast<int>(f.size.height * zoom_)));
        }
        default:
            return QWidget::inputMethodQuery(q);
    }
}

void ScreenWidget::changeEvent(QEvent* e) {
    if (e->type() == QEvent::WindowStateChange && lifecycle_ && screen_ == UIScreen::mainScreen()) {
        auto& app = UIApplication::sharedApplication();
        // background_ is shared with hideEvent and showEvent, so a window both minimised and
        // hidden enters the background once and is brought back once. Only the main screen's
        // window drives the lifecycle.
        if (windowState() & Qt::WindowMinimized) {
            if (!background_) {
                background_ = true;
                app.enterBackground();
            }
        } else if (background_) {
            background_ = false;
            app.enterForeground();
            app.becomeActive();
        }
    }
    QWidget::changeEvent(e);
}

void ScreenWidget::hideEvent(QHideEvent* e) {
    // Hidden (to a tray, by the window manager) counts as the background too.
    if (lifecycle_ && screen_ == UIScreen::mainScreen() && !e->spontaneous() && !background_ &&
        !UIApplication::sharedApplication().isTerminated() && isWindow() && !isMinimized()) {
        // Minimising is left to changeEvent, and a terminated application is not sent to the
        // background when its window goes. The flag is set before the call so that events arising
        // from it see the new state.
        background_ = true;
        UIApplication::sharedApplication().enterBackground();
    }
    QWidget::hideEvent(e);
}

void ScreenWidget::showEvent(QShowEvent* e) {
    // Brings back what hiding sent to the background. A window shown still minimised is not
    // restored yet; changeEvent handles that.
    if (lifecycle_ && background_ && !isMinimized()) {
        background_ = false;
        UIApplication::sharedApplication().enterForeground();
        UIApplication::sharedApplication().becomeActive();
    }
    QWidget::showEvent(e);
}

void ScreenWidget::closeEvent(QCloseEvent* e) {
    // Closing an external screen's window just closes it; the application goes on.
    if (lifecycle_ && screen_ == UIScreen::mainScreen()) UIApplication::sharedApplication().terminate();
    e->accept();
}

// ---------------------------------------------------------------------------------------
// The host.

namespace {
// Global because a signal handler receives no context. A value of -1 means that there is no pipe
// and the handlers are not installed.
int g_signalPipe[2] = {-1, -1};
// Only write() is called, as little else is allowed in a signal handler. The termination itself
// happens later on the event loop, when the notifier made in start() sees the byte.
void onSignal(int) {
    char c = 1;
    ssize_t n = write(g_signalPipe[1], &c, 1);
    (void)n;
}

class QtClipboard : public UIPasteboard::Backend {
public:
    std::string text() override { return QGuiApplication::clipboard()->text().toStdString(); }
    void setText(const std::string& s) override { QGuiApplication::clipboard()->setText(QString::fromStdString(s)); }
    UIImagePtr image() override {
        QImage img = QGuiApplication::clipboard()->image();
        // A clipboard without a picture yields a null QImage, handed on as a null pointer and not
        // as an empty image.
        if (img.isNull()) return nullptr;
        return UIImage::imageWithCGImage(UIKitQt_ImageFromQImage(img));
    }
    void setImage(const UIImagePtr& image) override {
        if (image) QGuiApplication::clipboard()->setImage(UIKitQt_UprightImage(*image));
    }
};
}  // namespace

struct UIKitHost::Impl {
    // Set only when run() had to create the Qt application. Members are destroyed in reverse
    // order, so as the first one it outlives the widgets and notifiers below, which need it.
    std::unique_ptr<QApplication> ownedApp;
    std::unique_ptr<MainQueuePump> pump;
    std::unique_ptr<ScreenWidget> mainWidget;
    std::map<QScreen*, std::pair<UIScreenPtr, std::unique_ptr<ScreenWidget>>> external;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    std::unique_ptr<QSocketNotifier> controlNotifier;
    std::string controlPending;  // a command line not ended yet
    // Set by the exit hook; run() reads it to tell whether the application ended before the event
    // loop began.
    bool quit = false;
    // Has to be joined before destruction, since destroying a joinable std::thread ends the
    // process.
    std::thread warmUp;  // see start
    std::vector<QMetaObject::Connection> connections;
};

UIKitHost::UIKitHost(UIKitHostOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    // Taken from now on: a signal before the run loop (while the program still starts,
    // work of its own running beside) waits in the pipe and terminates the application
    // as soon as the run loop reads it.
    if (pipe2(g_signalPipe, O_CLOEXEC) == 0) {
        // Installed only once the pipe exists, so the handler has somewhere to write. If the pipe
        // cannot be made, the signals keep the handling they had.
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
    } else {
        g_signalPipe[0] = g_signalPipe[1] = -1;
    }
}

namespace {
std::vector<std::function<void()>>& TeardownWork() {
    static auto* work = new std::vector<std::function<void()>>;
    return *work;
}
}  // namespace

void UIKitHost_AtTeardown(std::function<void()> work) { TeardownWork().push_back(std::move(work)); }

UIKitHost::~UIKitHost() {
    // The thread uses Qt's image and font code, so it must finish before any of Qt is taken down.
    if (impl_->warmUp.joinable()) impl_->warmUp.join();
    for (const auto& work : TeardownWork()) work();
    // These connections and the exit hook capture this, while the objects holding them can outlive
    // the host. All are cut before the members they use go.
    for (auto& c : impl_->connections) QObject::disconnect(c);
    auto& app = UIApplication::sharedApplication();
    app.setExitHook(nullptr);
    app.setURLOpener(nullptr);
    app.setLocalNotificationPresenter(nullptr);
    UIPasteboard::generalPasteboard().setBackend(nullptr);
    // Destroying a window also hides it. The lifecycle is stopped first so that this is not
    // reported to the application as entering the background.
    if (impl_->mainWidget) impl_->mainWidget->stopLifecycle();
    for (auto& [qs, entry] : impl_->external) entry.second->stopLifecycle();
    impl_->external.clear();
    impl_->mainWidget.reset();
    impl_->pump.reset();
    impl_->controlNotifier.reset();
    if (g_signalPipe[0] >= 0) {
        // The default handling returns before the descriptors are closed, otherwise a late signal
        // would write to a closed or reused number. The notifier likewise goes before the
        // descriptor it watches.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        impl_->signalNotifier.reset();
        close(g_signalPipe[0]);
        close(g_signalPipe[1]);
        g_signalPipe[0] = g_signalPipe[1] = -1;
    }
}

void UIKitHost::start(std::shared_ptr<UIApplicationDelegate> delegate) {
    // The calling thread becomes the main one, so start() has to run on the thread that will run
    // the event loop.
    Dispatch_SetMainThread();
    // What the first screen needs of Qt and takes a while to set up the first time (the
    // list of image formats, read from the plug-ins' folder, and the font database, from
    // the system's font configuration) is set up on a thread of its own beside the launch,
    // which then finds both ready or waits only for the rest (both are guarded by Qt).
    if (!impl_->warmUp.joinable()) impl_->warmUp = std::thread([] {
        (void)QImageReader::supportedImageFormats();
        (void)QFontDatabase::families();
    });
    auto& device = UIDevice::currentDevice();
    device.setUserInterfaceIdiom(options_.idiom);
    device.setSystemVersion(options_.systemVersion);
    // Screen size and orientation must be settled before the main widget is made, because its
    // constructor already computes the window size from them.
    UIScreen::configureMainScreen(options_.screenSize, options_.scale);
    auto& app = UIApplication::sharedApplication();
    app.setSoftKeyboardEmulated(options_.deviceKeyboard);
    app.setStatusBarOrientation(options_.orientation);
    app.setExitHook([this] {
        // QCoreApplication::exit has no effect before the loop runs. The flag keeps a termination
        // during launch from being lost.
        impl_->quit = true;
        // The terminated app leaves its loop whatever windows are open: quit() would first
        // close every window and give up when one stays shown (an engine page's window,
        // a child of the host's, can), leaving a terminated app running. The host's
        // teardown closes the windows afterwards.
        QCoreApplication::exit(0);
    });
    app.setURLOpener([](const std::string& url) {
        // Qt hands the address to the desktop's opener as one argument.
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    });
    UIPasteboard::generalPasteboard().setBackend(std::make_shared<QtClipboard>());
    app.setLocalNotificationPresenter([](const UILocalNotification& n) {
        // The freedesktop notification service; without a session bus nothing is shown.
        QDBusInterface notify("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                              "org.freedesktop.Notifications", QDBusConnection::sessionBus());
        // Checked first, so a desktop without the service drops the notification quietly.
        if (!notify.isValid()) return;
        // Sent without waiting for the answer, so a slow service does not hold up the main thread.
        // The 0 asks for a new notification instead of replacing one, and -1 leaves the display
        // time to the service.
        notify.asyncCall("Notify", QCoreApplication::applicationName(), 0u, QString(),
                         QString::fromStdString(n.alertBody), QString(), QStringList(), QVariantMap(), -1);
    });
    impl_->pump = std::make_unique<MainQueuePump>();
    impl_->mainWidget = std::make_unique<ScreenWidget>(UIScreen::mainScreen(), options_.zoom, true);

    if (g_signalPipe[0] >= 0) {
        impl_->signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(impl_->signalNotifier.get(), &QSocketNotifier::activated, [] {
            char c;
            // Takes one byte per activation; if more signals have arrived, the pipe stays readable
            // and the notifier fires again.
            ssize_t n = read(g_signalPipe[0], &c, 1);
            (void)n;
            UIApplication::sharedApplication().terminate();
        });
    }

    // Further desktop screens are external screens.
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // The new screen takes the desktop screen's size at scale 1 and zoom 1, so one point is one
    // window pixel, and it does not turn with the device.
    impl_->connections.push_back(QObject::connect(gui, &QGuiApplication::screenAdded, [this](QScreen* qs) {
        QRect g = qs->geometry();
        auto s = UIScreen::connectExternalScreen(CGSizeMake(g.width(), g.height()), 1);
        auto w = std::make_unique<ScreenWidget>(s, 1, false);
        w->setScreen(qs);
        w->setGeometry(g);
        w->showFullScreen();
        impl_->external[qs] = {s, std::move(w)};
    }));
    impl_->connections.push_back(QObject::connect(gui, &QGuiApplication::screenRemoved, [this](QScreen* qs) {
        auto it = impl_->external.find(qs);
        if (it == impl_->external.end()) return;
        // The application loses the screen first, while the map entry still holds it and its
        // widget; erasing the entry then destroys the window.
        UIScreen::disconnectExternalScreen(it->second.first);
        impl_->external.erase(it);
    }));

    if (options_.controlIn >= 0) startControl();

    impl_->mainWidget->show();
    // Comes after the hooks, clipboard, pump and window are in place, because the delegate's
    // launch code may use any of them or even terminate the application.
    app.launch(std::move(delegate));
    for (const auto& url : options_.urls) app.openIncomingURL(url, "");
    if (!options_.screenshotPath.empty()) {
        // Seconds become milliseconds: 2.5 gives 2500. The count starts once launch has returned,
        // and the timer fires only while events are processed.
        QTimer::singleShot(static_cast<int>(options_.screenshotAfter * 1000), [this] {
            impl_->mainWidget->shownImage().save(QString::fromStdString(options_.screenshotPath), "PNG");
            UIApplication::sharedApplication().terminate();
        });
    }
}

// The command channel (--control): lines from controlIn, answers on controlOut.
void UIKitHost::startControl() {
    impl_->controlNotifier = std::make_unique<QSocketNotifier>(options_.controlIn, QSocketNotifier::Read);
    QObject::connect(impl_->controlNotifier.get(), &QSocketNotifier::activated, [this] {
        char buf[4096];
        // One read may bring part of a line or several lines, so the bytes are collected in
        // controlPending and cut there.
        const ssize_t n = read(options_.controlIn, buf, sizeof buf);
        // An input at its end stays readable, so the notifier is switched off or it would fire
        // again and again. A last line without a newline is not run.
        if (n <= 0) {
            // The driver went away (or the input failed): the app goes with it.
            impl_->controlNotifier->setEnabled(false);
            UIApplication::sharedApplication().terminate();
            return;
        }
        impl_->controlPending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = impl_->controlPending.find('\n')) != std::string::npos;) {
            std::string line = impl_->controlPending.substr(0, end);
            // Removed before it is run: a capture processes events, which can enter this handler
            // again, and the line must not be found a second time. With "quit\ncapt" in the
            // buffer, "quit" runs and "capt" waits for its rest.
            impl_->controlPending.erase(0, end + 1);
            // Accepts drivers that end their lines with a carriage return and newline.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            runControlCommand(line);
        }
    });
}

void UIKitHost::runControlCommand(const std::string& line) {
    auto answer = [this](const std::string& text) {
        const std::string out = text + "\n";
        // write() may take only part of the text, so the loop continues from where it stopped. On
        // an error the rest of the answer is dropped and the application carries on.
        for (size_t done = 0; done < out.size();) {
            const ssize_t w = write(options_.controlOut, out.data() + done, out.size() - done);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    };
    // The prefix is 8 characters long and a path must follow. "capture-window" does not match,
    // having '-' where this prefix has its space.
    if (line.rfind("capture ", 0) == 0 && line.size() > 8) {
        const std::string path = line.substr(8);
        // The main queue's work so far is drawn first, as a user would see it.
        processEvents();
        const bool saved = impl_->mainWidget->shownImage().save(QString::fromStdString(path), "PNG");
        answer((saved ? "captured " : "capture-failed ") + path);
    } else if (line.rfind("capture-window ", 0) == 0 && line.size() > 15) {
        const std::string path = line.substr(15);
        // What the desktop shows of the window: its pixels as the X server holds them,
        // the native widgets over the screen (the browser engine's pages) included.
        processEvents();
        QWidget* window = impl_->mainWidget.get();
        QScreen* screen = window ? window->screen() : nullptr;
        // Without a screen, or when the window system gives no picture, the pixmap is null and the
        // driver is answered with capture-failed.
        const QPixmap shown = screen ? screen->grabWindow(window->winId()) : QPixmap();
        const bool saved = !shown.isNull() && shown.save(QString::fromStdString(path), "PNG");
        answer((saved ? "captured " : "capture-failed ") + path);
    } else if (line == "quit") {
        UIApplication::sharedApplication().terminate();
    } else if (!line.empty()) {
        // Empty lines get no answer, so a driver must not wait for one.
        answer("unknown " + line);
    }
}

int UIKitHost::run(int argc, char** argv, std::shared_ptr<UIApplicationDelegate> delegate) {
    // A caller that already has a Qt application keeps it, and the host then does not own it.
    if (!QCoreApplication::instance()) impl_->ownedApp = std::make_unique<QApplication>(argc, argv);
    // The application object may outlive this call (an exit from inside the run loop); the
    // process's exit joins Qt's pooled threads all the same.
    UIKitQt_EnsureApplication();
    start(std::move(delegate));
    // If the delegate terminated the application during launch, the loop must not be entered: the
    // exit request has already passed and nothing would end it.
    if (!impl_->quit) QApplication::exec();
    return 0;
}

// Drains the main queue directly after Qt's events, so work those events queued is run in the same
// call and a capture shows its effect.
void UIKitHost::processEvents() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    Dispatch_DrainMainQueue();
}

bool UIKitHost::hasQuit() const {
    return impl_->quit;
}

// The host keeps ownership; the pointer is null until start() has made the widget.
ScreenWidget* UIKitHost_MainWidget(UIKitHost& host) {
    return host.impl().mainWidget.get();
}

// ---------------------------------------------------------------------------------------
// The Qt side for widget-backed modules.

namespace {
ScreenWidget* widgetOf(const UIScreen* screen) {
    // Callers may ask when no Qt application exists, and the widget list is not consulted then.
    if (!screen || !qApp) return nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* s = dynamic_cast<ScreenWidget*>(w); s && s->uiScreen().get() == screen) return s;
    return nullptr;
}
}  // namespace

QWidget* UIKitHost_WidgetForScreen(const UIScreen* screen) { return widgetOf(screen); }

QRect UIKitHost_WidgetRectForScreenRect(const UIScreen* screen, CGRect rect) {
    ScreenWidget* w = widgetOf(screen);
    if (!w) return {};
    // Two opposite corners are enough, as the mapping only turns and scales. After a turn the
    // first can lie right of the second: x from 100 to 60 has width -40, which normalized() makes
    // 60 to 100. toAlignedRect then widens to whole pixels, so 10.4 to 20.2 covers 10 to 21.
    QPointF a = w->fromScreen(rect.origin);
    QPointF b = w->fromScreen(CGPointMake(CGRectGetMaxX(rect), CGRectGetMaxY(rect)));
    return QRectF(a, b).normalized().toAlignedRect();
}
