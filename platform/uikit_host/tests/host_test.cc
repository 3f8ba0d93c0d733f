// The window host under the offscreen platform (and one comparison under Xvfb).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "foundation/NSBundle.h"
#include "host_window.h"
#include "test_support.h"
#include "uikit_host/UIKitHost.h"
#include "uikit_testing/DemoScene.h"
#include "uikit_testing/UITestHarness.h"
#include "uikit_testing/XvfbServer.h"

namespace {

// One widgets application for the binary, made before any harness would make a plain
// GUI one.
class QtWidgetsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The overwrite flag of 0 keeps a fonts configuration already in the environment, while
        // the platform below is forced with 1, so a desktop session's setting cannot win. The
        // platform must be set before the QApplication is constructed, because it picks its
        // platform plugin there.
        setenv("FONTCONFIG_FILE", UITesting_FontsConfigPath(), 0);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication takes argc by reference and keeps using argv, so both need static storage
        // to outlast this method.
        static int argc = 1;
        // TheWindowIsTitledWithTheAppsNameNotTheProgramsFile expects this same string as the title
        // when there is no Info.json; change both together.
        static char name[] = "uikit_host_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);  // lives until exit, as Qt expects
    }

private:
    QApplication* app_ = nullptr;
};
// Registered during static initialisation, so SetUp runs before the first test and its harness
// finds an application already there. GoogleTest owns the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new QtWidgetsEnvironment);

// Keeps the lifecycle calls in order, so that a test can compare the whole sequence and notice an
// extra or missing call. The scene is null until the launch callback has run, so tests read it
// only after starting the host.
struct SceneDelegate : UIApplicationDelegate {
    std::shared_ptr<DemoScene> scene;
    std::vector<std::string> calls;
    bool application_didFinishLaunchingWithOptions(UIApplication* app, const NSDictionary&) override {
        app->setStatusBarHidden(true);
        scene = DemoScene_Build();
        return true;
    }
    void applicationDidEnterBackground(UIApplication*) override { calls.push_back("background"); }
    void applicationDidBecomeActive(UIApplication*) override { calls.push_back("active"); }
    void applicationWillTerminate(UIApplication*) override { calls.push_back("terminate"); }
};

// Sets idiom, size and orientation explicitly because default options give a landscape tablet.
// With the zoom left alone the widget is 320x568, one widget unit per screen point.
UIKitHostOptions phone() {
    UIKitHostOptions o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 568};
    o.orientation = UIInterfaceOrientationPortrait;
    return o;
}

class Host : public ::testing::Test {
protected:
    // As a fixture member, the harness is built before the test body and destroyed after it, so a
    // host local to the body is gone before the harness resets the application.
    UITestHarness h;
};

TEST_F(Host, AClickOnTheWindowHitsTheSameButton) {
    auto d = std::make_shared<SceneDelegate>();
    UIKitHost host(phone());
    host.start(d);
    ScreenWidget* w = UIKitHost_MainWidget(host);
    ASSERT_EQ(w->size(), QSize(320, 568));
    // The harness answers in screen points and the mouse needs widget positions, hence the
    // conversion. The scene's front window lies over the button but takes no touches, so the click
    // has to pass through it.
    QPointF at = w->fromScreen(h.screenCenterOf(d->scene->button));
    QTest::mouseClick(w, Qt::LeftButton, {}, at.toPoint());
    host.processEvents();
    EXPECT_EQ(d->scene->buttonClicks, 1);
    // A double-click is two taps, the second with tap count 2.
    struct Counter : UIView {
        using UIView::UIView;
        std::vector<int> counts;
        void touchesEnded_withEvent(const UITouchSet& t, UIEvent*) override {
            counts.push_back(t.anyObject()->tapCount());
        }
    };
    // Covers y from 400 to 500, so the spot at (160, 450) is its centre, well clear of the button.
    // Being added last puts it in front of the window's other subviews.
    auto counter = std::make_shared<Counter>(CGRectMake(0, 400, 320, 100));
    d->scene->window->addSubview(counter);
    // The desktop's sequence: press, release, double-click (in place of the second
    // press), release.
    QPoint spot = w->fromScreen(CGPointMake(160, 450)).toPoint();
    QTest::mouseClick(w, Qt::LeftButton, {}, spot);
    // On a widget this sends the double-click event alone. The release after it ends the second
    // touch; without that, counts would hold just the first 1.
    QTest::mouseDClick(w, Qt::LeftButton, {}, spot);
    QTest::mouseRelease(w, Qt::LeftButton, {}, spot);
    EXPECT_EQ(counter->counts, (std::vector<int>{1, 2}));
}

TEST_F(Host, TheDefaultTabletWindowIsLandscape) {
    UIKitHostOptions o;
    EXPECT_EQ(o.idiom, UIUserInterfaceIdiomPad);
    EXPECT_EQ(o.systemVersion, "7.0");
    UIKitHost host(o);
    host.start(nullptr);
    ScreenWidget* w = UIKitHost_MainWidget(host);
    EXPECT_EQ(w->size(), QSize(1024, 768));
    EXPECT_EQ(UIDevice::currentDevice().model(), "Linux PC Pad");
    // The native top-left corner shows at the window's top-right in this orientation.
    QPointF corner = w->fromScreen(CGPointMake(0, 0));
    // The native origin landing at x = 1024 and y = 0 means the 768x1024 screen is shown turned a
    // quarter clockwise.
    EXPECT_NEAR(corner.x(), 1024, 1e-6);
    EXPECT_NEAR(corner.y(), 0, 1e-6);
    // The round trip shows that the two conversions are inverses. Under the clockwise quarter
    // turn, widget (1000, 100) is native (100, 1024 - 1000), that is (100, 24).
    CGPoint back = w->toScreen(QPointF(1000, 100));
    QPointF again = w->fromScreen(back);
    EXPECT_NEAR(again.x(), 1000, 1e-6);
    EXPECT_NEAR(again.y(), 100, 1e-6);
    // Ctrl+Right turns it to the next orientation and the window follows.
    QTest::keyClick(w, Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(UIApplication::sharedApplication().statusBarOrientation(), UIInterfaceOrientationPortrait);
    EXPECT_EQ(w->size(), QSize(768, 1024));
}

TEST_F(Host, KeysInputMethodAndWheelReachUIKit) {
    struct Field : UIView {
        using UIView::UIView;
        std::string text, marked;
        CGFloat scrolled = 0;
        bool canBecomeFirstResponder() const override { return true; }
        bool isTextInput() const override { return true; }
        void insertText(const std::string& t) override { text += t; }
        void deleteBackward() override {
            // Drops one byte, which is a whole character here because the test deletes only from
            // ASCII text. The empty check matters since pop_back on an empty string is undefined.
            if (!text.empty()) text.pop_back();
        }
        void setMarkedText(const std::string& m) override { marked = m; }
        bool scrollWheel(CGFloat, CGFloat dy) override {
            scrolled += dy;
            return true;
        }
    };
    UIKitHost host(phone());
    host.start(nullptr);
    ScreenWidget* w = UIKitHost_MainWidget(host);
    // The host was started without a delegate, so nothing has made a window yet; the harness
    // supplies the key window that the field needs to receive keys.
    auto window = h.makeWindow();
    auto field = std::make_shared<Field>(CGRectMake(0, 0, 320, 568));
    window->addSubview(field);
    ASSERT_TRUE(field->becomeFirstResponder());
    // Traced through the field: "hix" is typed, Backspace leaves "hi", and Return inserts a
    // newline, giving "hi\n".
    QTest::keyClicks(w, "hix");
    QTest::keyClick(w, Qt::Key_Backspace);
    QTest::keyClick(w, Qt::Key_Return);
    EXPECT_EQ(field->text, "hi\n");
    // The first argument is the preedit text, still being composed, so it must reach setMarkedText
    // and leave the field's text alone.
    QInputMethodEvent compose("ni", {});
    QApplication::sendEvent(w, &compose);
    EXPECT_EQ(field->marked, "ni");
    // This event has a commit string but no preedit, so it must do two things: append the string
    // to the text and clear the marked "ni".
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("\xE4\xBD\xA0"));
    QApplication::sendEvent(w, &commit);
    EXPECT_EQ(field->text, "hi\n\xE4\xBD\xA0");
    EXPECT_EQ(field->marked, "");
    EXPECT_TRUE(w->inputMethodQuery(Qt::ImEnabled).toBool());

    // One notch is 120 in Qt's angle units, and negative means turned towards the user. The field
    // must see a positive dy, so the sign flips on the way; the amount is left unchecked.
    QWheelEvent wheel(QPointF(160, 284), w->mapToGlobal(QPointF(160, 284)), QPoint(0, -30), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &wheel);
    EXPECT_GT(field->scrolled, 0);
    // Ctrl+wheel pinches.
    auto pinch = std::make_shared<UIPinchGestureRecognizer>();
    // Stays 0 if the recognizer never fires, which the final comparison would then catch.
    CGFloat scale = 0;
    // Reads the scale through the recognizer passed in; capturing the shared pointer in an action
    // that the recognizer itself holds would make a reference cycle.
    pinch->addAction([&](UIGestureRecognizer* g) { scale = static_cast<UIPinchGestureRecognizer*>(g)->scale(); });
    field->addGestureRecognizer(pinch);
    // An angle of 240 is two notches, and the expected scale is 1.1 x 1.1 = 1.21, so notches
    // multiply; adding them would give 1.2. The pixel delta is left empty.
    QWheelEvent zoom(QPointF(160, 284), w->mapToGlobal(QPointF(160, 284)), QPoint(), QPoint(0, 240), Qt::NoButton,
                     Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &zoom);
    EXPECT_NEAR(scale, 1.21, 1e-6);
}

TEST_F(Host, MinimiseRestoreAndCloseMapToTheLifecycle) {
    auto d = std::make_shared<SceneDelegate>();
    UIKitHost host(phone());
    host.start(d);
    ScreenWidget* w = UIKitHost_MainWidget(host);
    auto& app = UIApplication::sharedApplication();
    EXPECT_EQ(app.applicationState(), UIApplicationStateActive);
    w->setWindowState(Qt::WindowMinimized);
    host.processEvents();
    EXPECT_EQ(app.applicationState(), UIApplicationStateBackground);
    w->setWindowState(Qt::WindowNoState);
    host.processEvents();
    EXPECT_EQ(app.applicationState(), UIApplicationStateActive);
    // Focus moving elsewhere is not the background.
    QEvent out(QEvent::WindowDeactivate);
    QApplication::sendEvent(w, &out);
    EXPECT_EQ(app.applicationState(), UIApplicationStateActive);
    w->close();
    EXPECT_TRUE(host.hasQuit());
    // The second "active" comes from the restore. Closing adds "terminate" with no "background"
    // before it, and the deactivation adds nothing.
    EXPECT_EQ(d->calls, (std::vector<std::string>{"active", "background", "active", "terminate"}));
}

TEST_F(Host, TheWindowIsTitledWithTheAppsNameNotTheProgramsFile) {
    zqe_test::TempDir bundle("host_bundle");
    struct Case {
        const char* info;  // Info.json, or null for none
        const char* title;
    };
    // The cases run down the order of preference: display name, then bundle name, then the
    // application's own name.
    const Case cases[] = {
        {R"({"CFBundleDisplayName": "Photo Demo", "CFBundleName": "PhotoDemo"})", "Photo Demo"},
        {R"({"CFBundleName": "PhotoDemo"})", "PhotoDemo"},
        {nullptr, "uikit_host_tests"},
    };
    for (const Case& c : cases) {
        // Clears the previous case's file so that the null case really finds none. The result is
        // ignored because the first pass has nothing to remove.
        std::remove(bundle.sub("Info.json").c_str());
        if (c.info) ASSERT_TRUE(zqe_test::WriteFile(bundle.sub("Info.json"), c.info));
        // Set once Info.json is in its final state for the case and before the host starts. Each
        // pass makes a fresh host, destroyed before the next one.
        NSBundle_SetMainBundlePath(bundle.path());
        UIKitHost host(phone());
        host.start(nullptr);
        EXPECT_EQ(UIKitHost_MainWidget(host)->windowTitle().toStdString(), c.title) << (c.info ? c.info : "no Info.json");
    }
    // The main bundle path belongs to the process, not to this test, so it must not keep pointing
    // at a temporary folder that is about to go.
    NSBundle_SetMainBundlePath("");
}

TEST_F(Host, ClipboardAndOutgoingURLs) {
    UIKitHost host(phone());
    host.start(nullptr);
    UIPasteboard::generalPasteboard().setString("copied");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "copied");
    // Changing the clipboard from Qt's side after the pasteboard wrote to it shows that reads
    // return the desktop's current text, not the string set earlier.
    QGuiApplication::clipboard()->setText("from the desktop");
    EXPECT_EQ(UIPasteboard::generalPasteboard().string(), "from the desktop");
    auto& app = UIApplication::sharedApplication();
    // The web address is only queried, never opened, so the test starts no browser.
    EXPECT_TRUE(app.canOpenURL("https://example.com/"));
    EXPECT_FALSE(app.canOpenURL("javascript:alert(1)"));
    EXPECT_FALSE(app.openURL("x-other-app://open"));
    UIKitHostOptions o;
    std::string error;
    // A bare 568 selects the 320x568 screen, and the argument without dashes is collected as a URL
    // to open.
    EXPECT_TRUE(UIKitHostOptions::fromArguments({"--idiom=phone", "--screen=568", "--zoom=1.5", "file:///tmp/a.jpg"},
                                                &o, &error));
    EXPECT_EQ(o.idiom, UIUserInterfaceIdiomPhone);
    EXPECT_EQ(o.screenSize, CGSizeMake(320, 568));
    EXPECT_EQ(o.urls, std::vector<std::string>{"file:///tmp/a.jpg"});
    EXPECT_FALSE(UIKitHostOptions::fromArguments({"--scale=3"}, &o, &error));
    EXPECT_FALSE(UIKitHostOptions::fromArguments({"--bogus"}, &o, &error));
}

TEST_F(Host, RunSavesTheScreenshotAndLeavesTheLoop) {
    zqe_test::TempDir dir;
    UIKitHostOptions o = phone();
    std::string error;
    // The arguments are applied on top of phone(), and options they don't name keep their values;
    // the 320x568 picture checked at the end depends on that.
    ASSERT_TRUE(UIKitHostOptions::fromArguments({"--screenshot=" + dir.path() + "/shot.png", "--after=0s"}, &o, &error))
        << error;
    auto d = std::make_shared<SceneDelegate>();
    UIKitHost host(o);
    static char name[] = "uikit_host_tests";
    static char* argv[] = {name, nullptr};
    // Unlike start(), run() launches the app and also drives the event loop, returning the exit
    // code once the host has quit.
    EXPECT_EQ(host.run(1, argv, d), 0);
    EXPECT_TRUE(host.hasQuit());
    EXPECT_EQ(d->calls.back(), "terminate");
    Snapshot shot = Snapshot::readPNG(dir.path() + "/shot.png");
    EXPECT_EQ(shot.width(), 320);
    EXPECT_EQ(shot.height(), 568);
}

// SIGTERM or SIGINT that comes once the host is made but before its run loop (the
// program still starting) waits for the loop: the app launches, then terminates as the
// loop takes the signal, and the run returns.
TEST_F(Host, ASignalBeforeTheRunLoopTerminatesTheAppOnceTheLoopRuns) {
    for (const int sig : {SIGTERM, SIGINT}) {
        auto d = std::make_shared<SceneDelegate>();
        UIKitHost host(phone());
        // The host must exist before the signal is raised: until something handles them, the
        // default action of SIGTERM and SIGINT ends the whole test process.
        ASSERT_EQ(raise(sig), 0);
        // A bound for a signal the loop never took: the run then ends without terminating.
        QTimer bound;
        // A QTimer counts real milliseconds, so the harness's virtual clock doesn't hold it back.
        // It dies with the loop pass, so the first signal's bound cannot cut short the second run.
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::quit(); });
        bound.start(30000);
        static char name[] = "uikit_host_tests";
        static char* argv[] = {name, nullptr};
        EXPECT_EQ(host.run(1, argv, d), 0);
        EXPECT_TRUE(host.hasQuit()) << strsignal(sig);
        // The exact sequence matters: "active" first proves that the early signal did not cancel
        // the launch.
        EXPECT_EQ(d->calls, (std::vector<std::string>{"active", "terminate"})) << strsignal(sig);
    }
}

TEST_F(Host, DeviceCommands) {
    struct Delegate : UIApplicationDelegate {
        int warnings = 0;
        void applicationDidReceiveMemoryWarning(UIApplication*) override { ++warnings; }
    };
    auto d = std::make_shared<Delegate>();
    UIKitHost host(phone());
    host.start(d);
    ScreenWidget* w = UIKitHost_MainWidget(host);
    QTest::keyClick(w, Qt::Key_M, Qt::ControlModifier);
    EXPECT_EQ(d->warnings, 1);
    auto& app = UIApplication::sharedApplication();
    // Checked before Ctrl+K so that the 216 afterwards can only come from the key.
    EXPECT_EQ(app.softKeyboardHeight(), 0);
    QTest::keyClick(w, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(app.softKeyboardHeight(), 216);
}

// ---------------------------------------------------------------------------------------
// The window's screenshot under a real X server matches the offscreen snapshot.

TEST(HostXvfb, WindowScreenshotMatchesTheOffscreenSnapshot) {
    if (!XvfbServer_OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (tools/install-deps installs it)";
    zqe_test::TempDir dir;
    std::string expected = dir.path() + "/offscreen.png", actual = dir.path() + "/window.png";
    {
        // Idiom, size and hidden status bar repeat what xvfb_probe.cc sets for its own host; a
        // change in one place alone would make the pictures differ. The block ends this harness
        // before the probe is started.
        UITestHarness::Options o;
        o.idiom = UIUserInterfaceIdiomPhone;
        o.screenSize = {320, 568};
        o.statusBarHidden = true;
        UITestHarness h(o);
        auto scene = DemoScene_Build();
        ASSERT_TRUE(h.snapshot().writePNG(expected));
    }
    // An X server of our own on a free display, local connections only.
    std::string why;
    // The probe runs as a separate process and learns where to save through the environment
    // variable; without it, it exits with code 2.
    EXPECT_TRUE(XvfbServer_WindowMatchesSnapshot({UIKIT_HOST_XVFB_PROBE}, {"UIKIT_HOST_PROBE_OUT=" + actual}, actual,
                                                  expected, &why))
        << why;
}

}  // namespace

namespace {

// Reads what the host answered on `fd` until `want` lines came or `bound` passed, pumping
// the host in between.
std::vector<std::string> AnswersOf(UIKitHost& host, int fd, size_t want, std::chrono::seconds bound) {
    // The descriptor must be non-blocking: a blocking read with no answer waiting would stop the
    // loop from pumping the host that has to produce it. The result may be shorter than `want`
    // after a timeout or quit, or longer if one read brings extra lines, so callers check the
    // size.
    std::vector<std::string> lines;
    std::string pending;
    // Measured in real time, since the harness's virtual clock does not move by itself.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (lines.size() < want && std::chrono::steady_clock::now() < deadline && !host.hasQuit()) {
        host.processEvents();
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        // Nothing to read yet (-1) and end of file (0) are both passed over; the loop's own
        // conditions decide when to stop.
        if (n > 0) pending.append(buf, static_cast<size_t>(n));
        // One read can bring several lines or part of one. From "ab\ncd" this takes "ab" and keeps
        // "cd" in pending until its newline arrives.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return lines;
}

}  // namespace

TEST_F(Host, ControlCommandsCaptureTheScreenPerStepAndTheEndOfInputTerminates) {
    zqe_test::TempDir dir;
    // The test writes commands to in[1] and the host reads them from in[0]; the host answers on
    // out[1] and the test reads out[0].
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
    UIKitHostOptions o = phone();
    std::string error;
    ASSERT_TRUE(UIKitHostOptions::fromArguments({"--control"}, &o, &error)) << error;
    // Plain --control means standard input. The test checks that default, then swaps in its pipes
    // so the host leaves the test program's own input alone.
    EXPECT_EQ(o.controlIn, 0);
    o.controlIn = in[0];
    o.controlOut = out[1];
    auto d = std::make_shared<SceneDelegate>();
    {
        // The inner block destroys the host before the descriptors lent to it are closed at the
        // end.
        UIKitHost host(o);
        host.start(d);
        const std::string first = dir.path() + "/step1.png", second = dir.path() + "/step2.png";
        const std::string commands = "capture " + first + "\nhello\ncapture " + dir.path() +
                                     "/no/such/folder/x.png\ncapt" ;
        ASSERT_EQ(write(in[1], commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
        // The last command arrives in two pieces.
        const std::string rest = "ure " + second + "\r\n";
        ASSERT_EQ(write(in[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        const auto answers = AnswersOf(host, out[0], 4, std::chrono::seconds(30));
        // Asserted before indexing. There is one answer per command, in order, so neither the
        // unknown word nor the failed capture holds up the command after it.
        ASSERT_EQ(answers.size(), 4u);
        EXPECT_EQ(answers[0], "captured " + first);
        EXPECT_EQ(answers[1], "unknown hello");
        EXPECT_EQ(answers[2], "capture-failed " + dir.path() + "/no/such/folder/x.png");
        EXPECT_EQ(answers[3], "captured " + second);
        for (const auto& path : {first, second}) {
            Snapshot shot = Snapshot::readPNG(path);
            EXPECT_EQ(shot.width(), 320) << path;
            EXPECT_EQ(shot.height(), 568) << path;
        }
        EXPECT_FALSE(host.hasQuit());
        // This is the pipe's only write end, so closing it gives the host end of input. The check
        // just before shows that the host was still running until then.
        close(in[1]);
        EXPECT_TRUE(zqe_test::Eventually([&] {
            host.processEvents();
            return host.hasQuit();
        }));
        EXPECT_EQ(d->calls.back(), "terminate");
    }
    // in[1] was already closed to signal the end of input, so only the other three remain.
    close(in[0]);
    close(out[0]);
    close(out[1]);
}
