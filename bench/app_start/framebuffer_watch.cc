/*
 * Maps an XWD screen file read-only and watches it from a second thread, so drawing is timed by
 * when it reaches the screen. The constructor checks the header and sets the pixel pointer last,
 * which is what ok() reports. Start samples a baseline grid and launches poll, which hashes the
 * same grid, runs the conditions and records times in seconds from the origin. Those records are
 * shared under the mutex, while the baseline and conditions change only when no polling thread
 * runs.
 */
#include "framebuffer_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace app_start {

namespace {

// The XWD file header: 25 big-endian 32-bit fields (X11's XWDFileHeader), then the
// window name, the colour map (12 bytes an entry) and the pixels.
enum Field {
    kHeaderSize = 0,
    kPixmapWidth = 4,
    kPixmapHeight = 5,
    kBitsPerPixel = 11,
    kBytesPerLine = 12,
    kColormapEntries = 19,
    kFields = 25,
};

// Every fourth pixel each way: small enough to poll every millisecond, fine enough to
// see a spinner turn.
constexpr int kStep = 4;

}  // namespace

// Masks off the top byte, so padding bits never make two equal colours differ: 0xFF3CAA3C reads as
// 0x3CAA3C.
uint32_t Screen::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    uint32_t v;
    std::memcpy(&v, pixels_ + static_cast<size_t>(y) * bytesPerLine_ + static_cast<size_t>(x) * 4, 4);
    return v & 0xFFFFFF;
}

int Screen::greenPixels(Box b) const {
    int n = 0;
    for (int y = b.y; y < b.y + b.height; ++y)
        for (int x = b.x; x < b.x + b.width; ++x) {
            const uint32_t p = pixel(x, y);
            const int r = static_cast<int>(p >> 16 & 0xFF), g = static_cast<int>(p >> 8 & 0xFF),
                      bl = static_cast<int>(p & 0xFF);
            // The margin of 30 over both other channels rejects white and grey: (60,170,60)
            // passes, (255,255,255) does not.
            if (g > 90 && g > r + 30 && g > bl + 30) ++n;
        }
    return n;
}

// Points outside the screen read as 0, so a box that hangs over the edge counts black as one more
// colour.
int Screen::colours(Box b) const {
    std::unordered_set<uint32_t> seen;
    for (int y = b.y; y < b.y + b.height; ++y)
        for (int x = b.x; x < b.x + b.width; ++x) seen.insert(pixel(x, y));
    return static_cast<int>(seen.size());
}

FramebufferWatch::FramebufferWatch(const std::string& screenFile) {
    fd_ = ::open(screenFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || static_cast<size_t>(st.st_size) < kFields * 4) return;
    mapped_ = static_cast<size_t>(st.st_size);
    // MAP_SHARED lets later writes by the server show through this mapping without reading the
    // file again.
    map_ = ::mmap(nullptr, mapped_, PROT_READ, MAP_SHARED, fd_, 0);
    if (map_ == MAP_FAILED) {
        // MAP_FAILED is not null, and the destructor unmaps whatever is not null.
        map_ = nullptr;
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(map_);
    auto field = [&](int i) {
        uint32_t v;
        std::memcpy(&v, bytes + 4 * i, 4);
        return ntohl(v);
    };
    if (field(kBitsPerPixel) != 32) return;
    // Pixels follow the header and the colour map: a header of 160 bytes with 256 entries puts
    // them at 160 + 3072 = 3232.
    const size_t offset = field(kHeaderSize) + static_cast<size_t>(field(kColormapEntries)) * 12;
    screen_.width_ = static_cast<int>(field(kPixmapWidth));
    screen_.height_ = static_cast<int>(field(kPixmapHeight));
    screen_.bytesPerLine_ = static_cast<int>(field(kBytesPerLine));
    if (offset + static_cast<size_t>(screen_.bytesPerLine_) * static_cast<size_t>(screen_.height_) > mapped_) return;
    pixels_ = bytes + offset;
    screen_.pixels_ = pixels_;
}

FramebufferWatch::~FramebufferWatch() {
    // The thread must be joined before the unmapping, since it reads the mapped pixels.
    Stop();
    if (map_) ::munmap(map_, mapped_);
    if (fd_ >= 0) ::close(fd_);
}

// Folds the grid points into one number, order included. At 1024x768 that is 256 x 192 = 49152
// points; a change that falls wholly between them goes unseen.
uint64_t FramebufferWatch::fingerprint() const {
    uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < screen_.height(); y += kStep)
        for (int x = 0; x < screen_.width(); x += kStep) h = (h ^ screen_.pixel(x, y)) * 1099511628211ull;
    return h;
}

bool FramebufferWatch::AwaitStill(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
    if (!ok()) return false;
    const auto deadline = Clock::now() + bound;
    uint64_t last = fingerprint();
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const uint64_t now = fingerprint();
        if (now != last) {
            last = now;
            // Any change restarts the quiet period, so `bound` has to be longer than `quiet` to
            // leave room for success.
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return true;
        }
    }
    return false;
}

void FramebufferWatch::Start(Clock::time_point origin, std::vector<Condition> conditions) {
    // Joining the previous thread first makes it sound to rewrite the baseline and conditions
    // without the lock.
    Stop();
    baseline_.clear();
    for (int y = 0; y < screen_.height(); y += kStep)
        for (int x = 0; x < screen_.width(); x += kStep) baseline_.push_back(screen_.pixel(x, y));
    origin_ = origin;
    conditions_ = std::move(conditions);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        met_.assign(conditions_.size(), {});
        holding_.assign(conditions_.size(), false);
        changes_.clear();
        lastPoll_ = 0;
    }
    // Set before the thread exists, or poll could find it false and return at once.
    running_ = true;
    thread_ = std::thread([this] { poll(); });
}

void FramebufferWatch::Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

// Walks the grid in the order Start stored it, so `i` pairs each point with its baseline. A
// channel must move by more than 8 to count: 0 to 8 is the same, 0 to 9 differs. An empty screen
// gives false.
bool FramebufferWatch::drawnOver(const Screen& s, double share) const {
    size_t differ = 0, i = 0;
    for (int y = 0; y < s.height(); y += kStep)
        for (int x = 0; x < s.width(); x += kStep, ++i) {
            const uint32_t a = s.pixel(x, y), b = i < baseline_.size() ? baseline_[i] : 0;
            auto apart = [&](int shift) {
                return std::abs(static_cast<int>(a >> shift & 0xFF) - static_cast<int>(b >> shift & 0xFF)) > 8;
            };
            if (apart(16) || apart(8) || apart(0)) ++differ;
        }
    return i > 0 && static_cast<double>(differ) >= share * static_cast<double>(i);
}

void FramebufferWatch::poll() {
    uint64_t last = fingerprint();
    while (running_) {
        const double at = std::chrono::duration<double>(Clock::now() - origin_).count();
        const uint64_t now = fingerprint();
        const bool changed = now != last;
        last = now;
        // Every condition is tried on every poll: a condition may hold, then not, then
        // hold again (a picture in a place another screen had one before).
        std::vector<bool> holds(conditions_.size());
        // Run on the polling thread and outside the lock, so a slow condition does not hold up
        // readers, and one that calls firstMet does not deadlock.
        for (size_t i = 0; i < conditions_.size(); ++i) holds[i] = conditions_[i](screen_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (changed) changes_.push_back(at);
            lastPoll_ = at;
            for (size_t i = 0; i < holds.size(); ++i) {
                // Records rising edges only: false, true, true, false, true adds two times.
                if (holds[i] && !holding_[i]) met_[i].push_back(at);
                holding_[i] = holds[i];
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Times are stored in ascending order, so the first match is the earliest. With edges at 0.2 and
// 0.9, `after` 0.5 gives 0.9; a condition that has held since 0.2 without a break gives nullopt.
std::optional<double> FramebufferWatch::firstMet(size_t i, double after) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i >= met_.size()) return std::nullopt;
    for (double t : met_[i])
        if (t >= after) return t;
    return std::nullopt;
}

std::vector<double> FramebufferWatch::changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

// With changes at 0.1, 0.2 and 0.9 and `quiet` 0.5, the gap of 0.7 returns 0.2. If nothing changed
// since `after`, `after` itself is returned.
std::optional<double> FramebufferWatch::restAfter(double after, double quiet) const {
    std::lock_guard<std::mutex> lock(mutex_);
    double last = after;
    for (double c : changes_) {
        if (c < after) continue;
        if (c - last >= quiet) return last;
        last = c;
    }
    // Measures the open stretch up to the last poll, not the present time, so only rest that was
    // observed counts.
    if (lastPoll_ - last >= quiet) return last;
    return std::nullopt;
}

}  // namespace app_start
