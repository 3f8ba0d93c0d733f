// Shows the reference scene in the host window on a real X server and saves what the
// server has in the window (the screenshot the comparison test checks). Run by the host
// tests under Xvfb; writes the PNG named by UIKIT_HOST_PROBE_OUT.
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "host_window.h"
#include "uikit_host/UIKitHost.h"
#include "uikit_testing/DemoScene.h"

namespace {
struct Delegate : UIApplicationDelegate {
    std::shared_ptr<DemoScene> scene;
    bool application_didFinishLaunchingWithOptions(UIApplication* app, const NSDictionary&) override {
        app->setStatusBarHidden(true);
        scene = DemoScene_Build();
        return true;
    }
};
}  // namespace

int main(int argc, char** argv) {
    const char* out = std::getenv("UIKIT_HOST_PROBE_OUT");
    if (!out) {
        std::fprintf(stderr, "UIKIT_HOST_PROBE_OUT not set\n");
        return 2;
    }
    QApplication app(argc, argv);
    UIKitHostOptions o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 568};
    o.orientation = UIInterfaceOrientationPortrait;
    UIKitHost host(o);
    host.start(std::make_shared<Delegate>());
    ScreenWidget* w = UIKitHost_MainWidget(host);
    if (!QTest::qWaitForWindowExposed(w, 10000)) {
        std::fprintf(stderr, "window not exposed\n");
        return 3;
    }
    for (int i = 0; i < 10; ++i) {
        host.processEvents();
        QTest::qWait(30);
    }
    QImage grab = w->screen()->grabWindow(w->winId()).toImage();
    if (grab.isNull() || !grab.save(out, "PNG")) {
        std::fprintf(stderr, "cannot grab or save the window\n");
        return 4;
    }
    UIApplication::sharedApplication().terminate();
    return 0;
}
