// An X server of a test's own (Xvfb on a free display, local connections only) and a
// bounded run of a child program against it: for the few tests that need a real window
// system (the host window's screenshot, the browser engine).
//
// Thread safety: one thread per object.
#ifndef ZQE_PLATFORM_UIKIT_TESTING_XVFBSERVER_H
#define ZQE_PLATFORM_UIKIT_TESTING_XVFBSERVER_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// True when `name` is an executable in one of PATH's folders.
bool XvfbServer_OnPath(const std::string& name);

// Runs `args` (looked up on PATH) with the environment plus `extraEnv`, its standard
// output and error into `output` (may be null: discarded), and waits at most `bound`; a
// program still running then is killed. Returns true when it exited by itself, with its
// wait status in *status.
bool XvfbServer_Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                    std::chrono::seconds bound, int* status, std::string* output);

// The environment of a program that shows the browser engine on `display`: the xcb
// platform, the fonts the offscreen harness measures with and software drawing only (no
// GPU under Xvfb). The engine's sandbox is the program's own decision (platform/web).
std::vector<std::string> XvfbServer_WebEngineEnvironment(const std::string& display);

// The one comparison of a screen in a real window: starts an X server of its own, runs
// `args` (a window program that writes its host screenshot to `actual`) on it with the
// fonts the offscreen harness measures with and `extraEnv`, at most `bound`, and compares
// that PNG with the offscreen snapshot at `expected`: ±2 per channel on at most 0.5 % of
// the pixels. False with *why saying what failed (the program's output included).
bool XvfbServer_WindowMatchesSnapshot(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                                      const std::string& actual, const std::string& expected, std::string* why,
                                      std::chrono::seconds bound = std::chrono::seconds(60));

class XvfbServer {
public:
    // Starts Xvfb with one screen of `screen` ("WxHxD") and `extraArgs` (Xvfb's own
    // options, such as "-fbdir <folder>" for the screen's memory in a file that others
    // may read); waits at most `kStartBound` for it. Its output is kept for failure().
    explicit XvfbServer(const std::string& screen = "640x800x24", const std::vector<std::string>& extraArgs = {});
    // Stops the server and waits for it.
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool started() const { return !display_.empty(); }
    // ":<n>", empty when the server did not start.
    const std::string& display() const { return display_; }
    // When it did not start: how it ended (or that no display came) and its output.
    const std::string& failure() const { return failure_; }

    static constexpr std::chrono::seconds kStartBound{60};

private:
    pid_t pid_ = -1;
    int log_ = -1;
    std::string display_;
    std::string failure_;
};

#endif
