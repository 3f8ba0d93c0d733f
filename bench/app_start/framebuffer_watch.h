// The one observer of bench/app_start: the screen of an Xvfb started with "-fbdir", read
// from its file (the server keeps its framebuffer there, an XWD image mapped into its
// memory) by a thread of this process that polls it every millisecond, from outside the
// programs it times. What a program drew counts when the server shows it, whatever the
// program says of it, so the app and its references are timed by the same clock and the
// same eye.
//
// A watch runs for one program's start: the screen as it was before the start is its
// baseline, and the program's window covers the screen (same size, no window manager).
// The thread notes the time of every change it sees and, for each condition it was given,
// the first time the screen met it.
//
// Thread safety: a watch is started, read and stopped by one thread; its own thread only
// polls.
#ifndef ZQE_BENCH_APP_START_FRAMEBUFFER_WATCH_H
#define ZQE_BENCH_APP_START_FRAMEBUFFER_WATCH_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app_start {

using Clock = std::chrono::steady_clock;

// A rectangle of screen pixels.
struct Box {
    int x, y, width, height;
};

// The screen as the server holds it (read while it may change: a poll may see a frame
// half drawn, as a person may).
class Screen {
public:
    int width() const { return width_; }
    int height() const { return height_; }
    // 0xRRGGBB of a pixel (0 outside).
    uint32_t pixel(int x, int y) const;
    // Pixels of `box` whose green stands out from red and blue (a green button).
    int greenPixels(Box box) const;
    // Distinct colours in `box` (a flat placeholder has one, a photo hundreds).
    int colours(Box box) const;

private:
    friend class FramebufferWatch;
    const uint8_t* pixels_ = nullptr;
    int width_ = 0, height_ = 0, bytesPerLine_ = 0;
};

class FramebufferWatch {
public:
    // The screen file of the server (<fbdir>/Xvfb_screen0); ok() false when it cannot
    // be read as a 32-bit XWD image.
    explicit FramebufferWatch(const std::string& screenFile);
    ~FramebufferWatch();
    FramebufferWatch(const FramebufferWatch&) = delete;
    FramebufferWatch& operator=(const FramebufferWatch&) = delete;
    bool ok() const { return pixels_ != nullptr; }
    const Screen& screen() const { return screen_; }

    // Waits (at most `bound`) until the screen has not changed for `quiet`: the last
    // program's window is gone. False when it kept changing.
    bool AwaitStill(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);

    using Condition = std::function<bool(const Screen&)>;
    // Takes the screen as it is now as the baseline, then polls from `origin` (the
    // program's start) on, until Stop. Each of `conditions` is tried on every change.
    void Start(Clock::time_point origin, std::vector<Condition> conditions);
    void Stop();

    // Whether at least `share` of the points of a grid over the screen differ from the
    // baseline: the program's window has been drawn.
    bool drawnOver(const Screen& s, double share) const;
    // Seconds from the origin to the first poll at or after `after` that met condition
    // `i` where the one before did not (or the first poll); nullopt when none did yet.
    std::optional<double> firstMet(size_t i, double after = 0) const;
    // Seconds from the origin to every change seen so far, in order.
    std::vector<double> changes() const;
    // The last change at or before the start of the first quiet stretch of `quiet` that
    // follows `after` (seconds from the origin), once there has been one; nullopt while
    // the screen has not rested that long yet.
    std::optional<double> restAfter(double after, double quiet) const;

private:
    void poll();
    uint64_t fingerprint() const;

    int fd_ = -1;
    size_t mapped_ = 0;
    void* map_ = nullptr;
    const uint8_t* pixels_ = nullptr;
    Screen screen_;
    std::vector<uint32_t> baseline_;
    Clock::time_point origin_;
    std::vector<Condition> conditions_;
    mutable std::mutex mutex_;
    std::vector<std::vector<double>> met_;  // each condition's rising edges
    std::vector<bool> holding_;             // whether it held at the last poll
    std::vector<double> changes_;
    double lastPoll_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace app_start

#endif
