// The browser engine in the host's window on a real X server, run by the engine smoke
// test in one of three modes (the first argument):
//
//   page   a local page navigates to "apiready:" once it has loaded; the delegate answers
//          NO. Prints what the delegate saw and the page's address afterwards.
//   cloud  pages of HTTPS servers on 127.0.0.1 reached by a host name through URL
//          loading's resolve list, one with a certificate of the CA of URL loading's CA
//          file, one with a certificate of a CA nobody trusts, and a plain HTTP one;
//          prints "<name>=finished|failed" for each.
//   follow a web view whose parent moves and is then hidden: the page's window moves
//          with it and hides; prints "placed=… moved=… hidden=…", whether the page's
//          colour shows on the X server's screen where the view is ("shown=yes|no"), and
//          whether the window (shown before the page came into it) kept its X window.
//   bars   a page in a presented navigation controller whose view runs under the
//          navigation bar, as the app's web pages have it ("--idiom=phone|tablet"): the
//          page is placed below the bar and the status bar, in the window's pixels and
//          in what the X server shows, before and after a turn (Ctrl+Right, as a person
//          turns the window); prints "<when>: bar=uncovered|covered page=below|..." once
//          for each, and the status is 0 when the bar stayed uncovered both times.
//   held   the program's own way (the host makes the Qt application in run): a web view
//          whose page has loaded is kept by a holder that lives until the process ends,
//          and the app quits by "--quit=terminate" (UIApplication), "--quit=signal"
//          (SIGTERM, as Ctrl-C) or "--quit=close" (the window closed); the exit status
//          is the program's.
//   never  the program's own way, with no web view ever made: the app quits the same
//          three ways once its window is shown; prints "engine=loaded|not loaded".
//
// Every mode prints whether the engine's library was in the process before the first
// page was asked for ("engine-before=…") and, where a page loads, after it loaded
// ("engine-after=…").
#include <QApplication>
#include <QKeyEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "dispatch/dispatch.h"
#include "https_server.h"
#include "net/NSURLConnection.h"
#include "test_ca.h"
#include "test_support.h"
#include "uikit/UIKit.h"
#include "uikit_host/UIKitHost.h"
#include "uikit_host/UIKitHostQt.h"
#include "web/UIWebView.h"
#include "web/UIWebViewEngine.h"

namespace {

// Whether the browser engine's library is mapped into this process.
bool EngineLoaded() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libQt6WebEngineCore") != std::string::npos) return true;
    return false;
}

const char* Loaded(bool loaded) { return loaded ? "loaded" : "not loaded"; }

struct Page : UIWebViewDelegate {
    int appCalls = 0, finishes = 0, failures = 0;
    std::string other;
    std::function<void(bool finished)> ended;
    bool webView_shouldStartLoadWithRequest_navigationType(UIWebView*, const NSURLRequest& r,
                                                           UIWebViewNavigationType) override {
        if (r.URL().scheme() == "apiready") {
            ++appCalls;
            return false;
        }
        other += r.URL().scheme() + " ";
        return true;
    }
    void webViewDidFinishLoad(UIWebView*) override {
        ++finishes;
        if (ended) ended(true);
    }
    void webView_didFailLoadWithError(UIWebView*, const NSError&) override {
        ++failures;
        if (ended) ended(false);
    }
};

struct Delegate : UIApplicationDelegate {
    std::shared_ptr<Page> page = std::make_shared<Page>();
    UIWindowPtr window;
    UIWebViewPtr web;
    std::function<void()> launched;
    bool application_didFinishLaunchingWithOptions(UIApplication*, const NSDictionary&) override {
        window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        auto root = std::make_shared<UIViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        web = std::make_shared<UIWebView>(CGRectMake(0, 20, 320, 400));
        web->setDelegate(page);
        root->view()->addSubview(web);
        // A view is made, no page asked for yet: the engine is not there.
        std::printf("engine-before=%s\n", Loaded(EngineLoaded()));
        std::fflush(stdout);
        if (launched) launched();
        return true;
    }
};

UIKitHostOptions PhoneOptions() {
    UIKitHostOptions o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 568};
    o.orientation = UIInterfaceOrientationPortrait;
    return o;
}

const char kSignallingPage[] =
    "<html><head><title>help</title></head><body>help"
    "<script>window.onload = function() { setTimeout(function() { location.href = 'apiready:ready'; }, 100); };"
    "</script></body></html>";

int PageMode(int argc, char** argv) {
    QApplication app(argc, argv);
    UIKitHost host(PhoneOptions());
    auto delegate = std::make_shared<Delegate>();
    delegate->launched = [&] { delegate->web->loadHTMLString_baseURL(kSignallingPage, NSURL::fileURLWithPath("/")); };
    host.start(delegate);
    // Until the page has spoken and for a while after, so a second call would be seen.
    QElapsedTimer t;
    t.start();
    qint64 spokeAt = -1;
    while (t.elapsed() < 45000) {
        host.processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (spokeAt < 0 && delegate->page->appCalls > 0) spokeAt = t.elapsed();
        if (spokeAt >= 0 && t.elapsed() - spokeAt > 1000) break;
    }
    const int failures = delegate->page->failures;
    std::printf("engine-after=%s\n", Loaded(EngineLoaded()));
    std::printf("app-calls=%d finishes=%d failures=%d url=%s other=%s\n", delegate->page->appCalls,
                delegate->page->finishes, delegate->page->failures, delegate->web->backend().currentURL().c_str(),
                delegate->page->other.c_str());
    std::fflush(stdout);
    UIApplication::sharedApplication().terminate();
    return delegate->page->appCalls == 1 && failures == 0 ? 0 : 1;
}

int CloudMode(int argc, char** argv) {
    zqe_test::TempDir dir("engine_cloud");
    fake::TestCa ca("probe cloud CA");
    if (!ca.WriteCertFile(dir / "ca.pem")) return 2;
    auto page = [](const char* text) {
        return [text](const fake::HttpRequest&) {
            return fake::HttpReply::Text(200, std::string("<html><body>") + text + "</body></html>", "text/html");
        };
    };
    fake::HttpsServer trusted(fake::HttpsServer::Options{true, ca.Issue({"*.probe.test"})});
    fake::HttpsServer stranger(fake::HttpsServer::Options{true, ca.IssueUntrusted({"*.probe.test"})});
    fake::HttpsServer plain(fake::HttpsServer::PlainHttp());
    // A server of a frame only, with a certificate of its own: the engine has accepted
    // no certificate of its host before the frame asks for it.
    fake::HttpsServer player(fake::HttpsServer::Options{true, ca.Issue({"player.probe.test"})});
    std::mutex askedMutex;
    std::vector<std::string> asked;  // what the player's server was asked for
    player.SetHandler([&](const fake::HttpRequest& r) {
        {
            std::lock_guard lock(askedMutex);
            asked.push_back(r.target);
        }
        return page("player")(r);
    });
    for (fake::HttpsServer* s : {&trusted, &stranger, &plain}) s->SetHandler(page("probe"));
    for (fake::HttpsServer* s : {&trusted, &stranger, &plain, &player})
        if (!s->Start()) return 2;
    // The app's own settings (its --cloud option makes the same two calls): the engine
    // is to follow them.
    NSURLLoading_SetCAInfo(dir / "ca.pem");
    const std::string at = ":127.0.0.1,";
    if (!NSURLLoading_SetResolveList("www.probe.test:" + std::to_string(trusted.port()) + at + "www.probe.test:" +
                                     std::to_string(stranger.port()) + at + "www.probe.test:" +
                                     std::to_string(plain.port()) + at + "player.probe.test:" +
                                     std::to_string(player.port()) + ":127.0.0.1"))
        return 2;
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"trusted", "https://www.probe.test:" + std::to_string(trusted.port()) + "/"},
        {"untrusted", "https://www.probe.test:" + std::to_string(stranger.port()) + "/"},
        {"plain", "http://www.probe.test:" + std::to_string(plain.port()) + "/"},
        // A port the resolve list does not name for that host: not resolved.
        {"unlisted", "https://www.probe.test:" + std::to_string(trusted.port() == 1 ? 2 : 1) + "/"},
    };
    QApplication app(argc, argv);
    UIKitHost host(PhoneOptions());
    auto delegate = std::make_shared<Delegate>();
    std::map<std::string, std::string> outcome;
    size_t next = 0;
    std::function<void()> loadNext = [&] {
        if (next < pages.size()) delegate->web->loadRequest(NSURLRequest(*NSURL::URLWithString(pages[next].second)));
    };
    delegate->page->ended = [&](bool finished) {
        if (next >= pages.size() || outcome.count(pages[next].first)) return;
        outcome[pages[next].first] = finished ? "finished" : "failed";
        ++next;
        dispatch_async(dispatch_get_main_queue(), loadNext);
    };
    delegate->launched = loadNext;
    host.start(delegate);
    QElapsedTimer t;
    t.start();
    while (next < pages.size() && t.elapsed() < 60000) {
        host.processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A frame of a local page on a server of the CA (as the app's player page embeds the
    // video service's player): its page is asked for.
    const std::string frame = "https://player.probe.test:" + std::to_string(player.port()) + "/frame";
    delegate->page->ended = nullptr;
    delegate->web->loadHTMLString_baseURL("<html><body><iframe src=\"" + frame + "\"></iframe></body></html>",
                                          NSURL::fileURLWithPath("/"));
    auto framed = [&] {
        std::lock_guard lock(askedMutex);
        return std::find(asked.begin(), asked.end(), "/frame") != asked.end();
    };
    while (!framed() && t.elapsed() < 90000) {
        host.processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& [name, address] : pages)
        std::printf("%s=%s\n", name.c_str(), outcome.count(name) ? outcome[name].c_str() : "none");
    std::printf("frame=%s\n", framed() ? "asked" : "not asked");
    std::fflush(stdout);
    UIApplication::sharedApplication().terminate();
    return next == pages.size() ? 0 : 1;
}

// Runs the host's events until `done` holds or `t` has run `boundMs`; done()'s last value.
bool Settle(UIKitHost& host, const QElapsedTimer& t, qint64 boundMs, const std::function<bool()>& done) {
    while (!done() && t.elapsed() < boundMs) {
        host.processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The page's window inside the main screen's window; null when there is none.
QWidget* EngineWidget() {
    QWidget* host = UIKitHost_WidgetForScreen(UIScreen::mainScreen().get());
    if (!host || !host->windowHandle()) return nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != host && w->windowHandle() && w->windowHandle()->parent() == host->windowHandle()) return w;
    return nullptr;
}

// Whether the X server's screen shows `colour` in the middle of `rect` (pixels of the
// main screen's window): what a person at the display sees, the page's window included.
bool ScreenShows(const QRect& rect, QRgb colour) {
    QWidget* host = UIKitHost_WidgetForScreen(UIScreen::mainScreen().get());
    if (!host) return false;
    const QPoint middle = host->mapToGlobal(rect.center());
    const QImage grab = QGuiApplication::primaryScreen()->grabWindow(0, middle.x() - 2, middle.y() - 2, 5, 5).toImage();
    if (grab.isNull()) return false;
    const QRgb seen = grab.pixel(2, 2);
    auto near = [](int a, int b) { return std::abs(a - b) <= 8; };
    return near(qRed(seen), qRed(colour)) && near(qGreen(seen), qGreen(colour)) && near(qBlue(seen), qBlue(colour));
}

int FollowMode(int argc, char** argv) {
    QApplication app(argc, argv);
    UIKitHost host(PhoneOptions());
    auto delegate = std::make_shared<Delegate>();
    bool loaded = false;
    delegate->page->ended = [&](bool) { loaded = true; };
    delegate->launched = [&] {
        delegate->web->loadHTMLString_baseURL("<html><body style='background:rgb(20,200,40)'>follow</body></html>",
                                              NSURL::fileURLWithPath("/"));
    };
    host.start(delegate);
    const WId shown = UIKitHost_WidgetForScreen(UIScreen::mainScreen().get())->winId();
    QElapsedTimer t;
    t.start();
    auto settle = [&](const std::function<bool()>& done) { return Settle(host, t, 45000, done); };
    QRect before;
    const bool placed = settle([&] {
        QWidget* w = EngineWidget();
        if (!loaded || !w || !w->isVisible()) return false;
        before = w->geometry();
        return true;
    });
    // The engine draws the page a moment after it has loaded.
    const bool seen = placed && settle([&] { return ScreenShows(before, qRgb(20, 200, 40)); });
    std::printf("engine-after=%s\n", Loaded(EngineLoaded()));
    // The view's parent moves (as a page that slides away), then is hidden: the view
    // itself reports nothing.
    UIViewPtr parent = delegate->web->superview();
    CGRect f = parent->frame();
    f.origin.y += 100;
    parent->setFrame(f);
    const bool moved = placed && settle([&] { return EngineWidget()->geometry() == before.translated(0, 100); });
    parent->setHidden(true);
    const bool hidden = moved && settle([&] { return !EngineWidget()->isVisible(); });
    const bool kept = UIKitHost_WidgetForScreen(UIScreen::mainScreen().get())->winId() == shown;
    std::printf("placed=%s moved=%s hidden=%s window=%s\n", placed ? "yes" : "no", moved ? "yes" : "no",
                hidden ? "yes" : "no", kept ? "kept" : "made anew");
    std::printf("shown=%s\n", seen ? "yes" : "no");
    std::fflush(stdout);
    UIApplication::sharedApplication().terminate();
    return hidden && kept && seen ? 0 : 1;
}

UIKitHostOptions TabletOptions() {
    UIKitHostOptions o;
    o.idiom = UIUserInterfaceIdiomPad;
    o.screenSize = {768, 1024};
    o.orientation = UIInterfaceOrientationLandscapeLeft;
    return o;
}

// A page whose view fills its screen's view, which runs under the translucent bar.
struct PageScreen : UIViewController {
    UIWebViewPtr web;
    std::shared_ptr<Page> page = std::make_shared<Page>();
    void viewDidLoad() override {
        UIViewController::viewDidLoad();
        web = std::make_shared<UIWebView>(view()->bounds());
        web->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        web->setDelegate(page);
        view()->addSubview(web);
        web->loadHTMLString_baseURL("<html><body style=\"margin:0;background:#e01010\">page</body></html>",
                                    NSURL::fileURLWithPath("/"));
    }
};

bool Reddish(QRgb c) { return qRed(c) > 180 && qGreen(c) < 90 && qBlue(c) < 90; }

int BarsMode(int argc, char** argv, bool tablet) {
    QApplication app(argc, argv);
    UIKitHost host(tablet ? TabletOptions() : PhoneOptions());
    auto delegate = std::make_shared<Delegate>();
    auto screen = std::make_shared<PageScreen>();
    auto navigation = std::make_shared<UINavigationController>(screen);
    screen->navigationItem()->setTitle("page");
    bool loaded = false;
    screen->page->ended = [&](bool) { loaded = true; };
    // Presented (animated) once the app has launched, as the sign-in screen presents its pages.
    delegate->launched = [&] {
        delegate->web->removeFromSuperview();
        dispatch_async(dispatch_get_main_queue(), [&] {
            delegate->window->rootViewController()->presentViewController_animated_completion(navigation, true,
                                                                                              nullptr);
        });
    };
    host.start(delegate);
    QWidget* window = UIKitHost_WidgetForScreen(UIScreen::mainScreen().get());
    QElapsedTimer t;
    t.start();
    auto settle = [&](const std::function<bool()>& done) { return Settle(host, t, 60000, done); };
    // Where the bar and the page stand in the window's pixels, and what the X server
    // shows there: the bar's own colour at its middle, the page's red below it.
    struct Look {
        QRect bar, page;
        bool barShown = false, pageShown = false;
    };
    auto look = [&] {
        Look l;
        auto bar = navigation->navigationBar();
        if (!bar->window()) return l;  // not presented yet
        CGRect onScreen = bar->window()->convertRect_toView(bar->convertRect_toView(bar->bounds(), nullptr), nullptr);
        l.bar = UIKitHost_WidgetRectForScreenRect(UIScreen::mainScreen().get(), onScreen);
        QWidget* w = EngineWidget();
        if (w && w->isVisible()) l.page = w->geometry();
        const QImage shown = window->screen()->grabWindow(window->winId()).toImage();
        const QPoint barMiddle = l.bar.center();
        l.barShown = !l.bar.isEmpty() && !Reddish(shown.pixel(barMiddle));
        l.pageShown = !l.page.isEmpty() && Reddish(shown.pixel(l.page.center()));
        return l;
    };
    int failures = 0;
    auto report = [&](const char* when) {
        Look l;
        bool uncovered = false, below = false;
        // The page comes with its load, and takes its place again after the draw that
        // follows a turn: until both hold, or the bound.
        settle([&] {
            l = look();
            uncovered = loaded && l.barShown && l.pageShown && !l.page.intersects(l.bar);
            // Right below the bar (a pixel of rounding either way), across the window and
            // down to its foot; the bar across the window too.
            below = !l.page.isEmpty() && std::abs(l.page.top() - (l.bar.bottom() + 1)) <= 1 &&
                    std::abs(l.page.bottom() - (window->height() - 1)) <= 1 && l.page.width() == window->width() &&
                    l.bar.width() == window->width();
            return uncovered && below;
        });
        if (!uncovered || !below) ++failures;
        std::printf("%s: bar=%s page=%s orientation=%d window=%dx%d bar-rect=%d,%d,%dx%d page-rect=%d,%d,%dx%d\n", when,
                    uncovered ? "uncovered" : "covered", below ? "below" : l.page.isEmpty() ? "none" : "elsewhere",
                    UIApplication::sharedApplication().statusBarOrientation(), window->width(), window->height(), l.bar.x(), l.bar.y(), l.bar.width(), l.bar.height(), l.page.x(),
                    l.page.y(), l.page.width(), l.page.height());
        std::fflush(stdout);
    };
    report("shown");
    const int before = UIApplication::sharedApplication().statusBarOrientation();
    QKeyEvent turn(QEvent::KeyPress, Qt::Key_Right, Qt::ControlModifier);
    QApplication::sendEvent(window, &turn);
    settle([&] { return UIApplication::sharedApplication().statusBarOrientation() != before; });
    report("turned");
    UIApplication::sharedApplication().terminate();
    return failures == 0 ? 0 : 1;
}

// The holder of the held mode: it lives until the process ends, as the app's
// process-wide holders of screens do.
std::shared_ptr<Delegate>& Held() {
    static auto* held = new std::shared_ptr<Delegate>;
    return *held;
}
struct HeldUntilExit {
    ~HeldUntilExit() { Held().reset(); }
} gHeldUntilExit;

// Quits from the main queue by `quit`: "signal" (SIGTERM), "close" (the window closed)
// or the app's terminate.
void QuitLater(const std::string& quit) {
    dispatch_async(dispatch_get_main_queue(), [quit] {
        if (quit == "signal")
            kill(getpid(), SIGTERM);
        else if (quit == "close")
            UIKitHost_WidgetForScreen(UIScreen::mainScreen().get())->close();
        else
            UIApplication::sharedApplication().terminate();
    });
}

int HeldMode(int argc, char** argv, const std::string& quit) {
    UIKitHost host(PhoneOptions());
    Held() = std::make_shared<Delegate>();
    Delegate& d = *Held();
    d.launched = [&] { d.web->loadHTMLString_baseURL("<html><body>held</body></html>", NSURL::fileURLWithPath("/")); };
    d.page->ended = [quit, once = false](bool) mutable {
        if (once) return;
        once = true;
        std::printf("loaded\n");
        std::fflush(stdout);
        QuitLater(quit);
    };
    return host.run(argc, argv, Held());
}

// The program's own way with no web view: the window shows, then the app quits by `quit`.
struct Plain : UIApplicationDelegate {
    UIWindowPtr window;
    bool application_didFinishLaunchingWithOptions(UIApplication*, const NSDictionary&) override {
        window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        window->setRootViewController(std::make_shared<UIViewController>());
        window->makeKeyAndVisible();
        return true;
    }
};

int NeverMode(int argc, char** argv, const std::string& quit) {
    UIKitHost host(PhoneOptions());
    auto delegate = std::make_shared<Plain>();
    std::printf("engine-before=%s\n", Loaded(EngineLoaded()));
    std::fflush(stdout);
    QuitLater(quit);
    const int status = host.run(argc, argv, delegate);
    std::printf("engine=%s\n", Loaded(EngineLoaded()));
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "page";
    // The program's own order: the engine is installed before the Qt application exists,
    // and loaded when the first web view is about to be made.
    UIWebViewEngine_Install();
    if (mode == "page") return PageMode(argc, argv);
    if (mode == "cloud") return CloudMode(argc, argv);
    if (mode == "follow") return FollowMode(argc, argv);
    if (mode == "bars") return BarsMode(argc, argv, argc > 2 && std::string(argv[2]) == "--idiom=tablet");
    if (mode == "held") return HeldMode(argc, argv, argc > 2 ? std::string(argv[2]).substr(7) : "terminate");
    if (mode == "never") return NeverMode(argc, argv, argc > 2 ? std::string(argv[2]).substr(7) : "terminate");
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
