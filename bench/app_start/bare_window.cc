// The references of bench/app_start: a bare Qt window, the size of the app's screen, that
// paints itself (white, a green box) and stays until it is ended. Built three ways:
//
//   app_start_bare_window               the window alone;
//   app_start_bare_window_engine_first  the browser engine linked and initialised before
//                                       the Qt application (the shared OpenGL context the
//                                       engine needs made as the application is, as
//                                       Qt::AA_ShareOpenGLContexts has it), as the app
//                                       started before it loaded its engine on demand;
//   app_start_bare_window_engine_after  the window paints first, then makes the shared
//                                       context, loads the engine (a page module of the
//                                       benchmark's, loaded with dlopen) and shows a page
//                                       (magenta) below the box, as the app does for its
//                                       first web view.
//
// Usage: app_start_bare_window... [--size=WxH]   (default 1024x768, the tablet's landscape)
#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>

#ifdef ZQE_BARE_ENGINE_AFTER
#include <dlfcn.h>

#include <QOpenGLContext>

Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
#endif

namespace {

class Window : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(255, 255, 255));
        p.fillRect(QRect(width() / 4, height() / 3, width() / 2, height() / 8), QColor(60, 170, 60));
#ifdef ZQE_BARE_ENGINE_AFTER
        if (painted_) return;
        painted_ = true;
        QTimer::singleShot(0, this, [this] { loadEngine(); });
#endif
    }

private:
#ifdef ZQE_BARE_ENGINE_AFTER
    void loadEngine() {
        auto* share = new QOpenGLContext;
        share->create();
        qt_gl_set_global_share_context(share);
        void* module = dlopen(ZQE_BENCH_ENGINE_PAGE_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto show = module ? reinterpret_cast<void (*)(QWidget*, QRect)>(dlsym(module, "AppStartBench_ShowPage")) : nullptr;
        if (!show) {
            std::fprintf(stderr, "app_start_bare_window: no page module: %s\n", dlerror());
            return;
        }
        show(this, QRect(width() / 4, height() / 2, width() / 2, height() / 4));
    }
    bool painted_ = false;
#endif
};

}  // namespace

int main(int argc, char** argv) {
    int width = 1024, height = 768;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size=", 7) == 0 && std::sscanf(argv[i] + 7, "%dx%d", &width, &height) != 2) {
            std::fprintf(stderr, "app_start_bare_window: --size=WxH\n");
            return 2;
        }
    }
#ifdef ZQE_BARE_ENGINE_FIRST
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#endif
    QApplication app(argc, argv);
    Window window;
    window.resize(width, height);
    window.setWindowTitle("bare window");
    window.show();
    return app.exec();
}
