// A stand-in for the photo app in the walk-through's tests: a window of its own (which
// xdotool finds by the process's id), the app log's launch line, and the host's command
// channel on standard input. What it does with the first "capture <png>" is the case the
// test makes (argv[1]):
//   exit-at-launch   ends with status 4 right after its launch line, before any window
//   exit-on-capture  closes its output, then ends with status 3 a second later
//   kill-on-capture  closes its output, then a second later kills itself (SIGKILL)
//   refuse-captures  answers "capture-failed <png>" to every capture and stays
// argv[2] is the folder its "aplogs" folder goes in.
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

class Window : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(0, 0, width(), height()), Qt::white); }
};

void WriteLaunchLine(const std::filesystem::path& root) {
    const std::filesystem::path folder = root / "aplogs";
    std::filesystem::create_directories(folder);
    const std::time_t now = std::time(nullptr);
    char stamp[32], hour[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H:%M:%S", std::localtime(&now));
    std::strftime(hour, sizeof hour, "%Y-%m-%d-%H", std::localtime(&now));
    std::ofstream(folder / (std::string(hour) + ".log"), std::ios::app)
        << stamp << " int main() [Line 1]:=====didFinishLaunchingWithOptions=====\n";
}

// The end a case asks for, a second after the output closed: as a crash that takes a
// moment to finish, the process is still there after its output has gone.
[[noreturn]] void EndLater(bool kill) {
    std::fflush(stdout);
    ::close(1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (kill) ::kill(::getpid(), SIGKILL);
    std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    QGuiApplication app(argc, argv);
    WriteLaunchLine(argv[2]);
    if (mode == "exit-at-launch") std::_Exit(4);
    Window window;
    window.resize(320, 480);
    window.show();
    std::thread commands([mode] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.rfind("capture ", 0) != 0) continue;
            if (mode == "exit-on-capture") EndLater(false);
            if (mode == "kill-on-capture") EndLater(true);
            std::printf("capture-failed %s\n", line.substr(8).c_str());
            std::fflush(stdout);
        }
        std::_Exit(0);
    });
    commands.detach();
    return app.exec();
}
