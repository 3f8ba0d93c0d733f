// The page module of app_start_bare_window_engine_after: a page of the browser engine in
// a window of its own inside the bare window's (as the app's web views are placed).
#include <unistd.h>

#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

extern "C" __attribute__((visibility("default"))) void AppStartBench_ShowPage(QWidget* host, QRect rect) {
    // The engine's sandbox cannot run as root; the app decides the same way.
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    auto* window = new QWidget(nullptr, Qt::FramelessWindowHint);
    auto* view = new QWebEngineView(window);
    view->setHtml("<html><body style='margin:0;background:rgb(200,30,160)'></body></html>");
    window->winId();
    window->windowHandle()->setParent(host->windowHandle());
    window->setGeometry(rect);
    view->setGeometry(0, 0, rect.width(), rect.height());
    window->show();
}
