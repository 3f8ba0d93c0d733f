// The reference of bench/app_start: a bare Qt window, the size of the app's screen, that
// paints itself once, says so on its standard output ("painted") and quits. Its start to
// that line is what the photo app's start to its first screen is set against.
//
// Usage: app_start_bare_window [--size=WxH]   (default 1024x768, the tablet's landscape)
#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>

namespace {

class Window : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(255, 255, 255));
        p.fillRect(QRect(width() / 4, height() / 3, width() / 2, height() / 8), QColor(60, 170, 60));
        if (painted_) return;
        painted_ = true;
        std::printf("painted\n");
        std::fflush(stdout);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }

private:
    bool painted_ = false;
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
    QApplication app(argc, argv);
    Window window;
    window.resize(width, height);
    window.setWindowTitle("bare window");
    window.show();
    return app.exec();
}
