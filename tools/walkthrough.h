// What the app's walk-through reads and drives besides the programs themselves: the
// app log's lines as the app appends them, the programs it runs from PATH (Xvfb,
// xdotool), and the search of a folder for a secret.
//
// The app log: one line per statement, "yyyy-MM-dd-HH:mm:ss.SSS <function> [Line <n>]:<message>",
// appended to one file per local hour in the app's "aplogs" folder. Each step of the
// walk-through waits for the line its screen writes.
//
// Thread safety: an AppLogReader is used by one thread.
#ifndef ZQE_TOOLS_WALKTHROUGH_H
#define ZQE_TOOLS_WALKTHROUGH_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zqe_run {

struct AppLogLine {
    std::string stamp;     // "yyyy-MM-dd-HH:mm:ss.SSS" ("yyyy-MM-dd-HH:mm:ss" from an older app)
    std::string function;  // as the compiler names it
    int sourceLine = 0;
    std::string message;
};

// One line of the app log (without its newline); nullopt when it is not of that form.
std::optional<AppLogLine> ParseAppLogLine(const std::string& text);

// The number that follows `prefix` at the start of `message` ("*** photoCounts=3" with
// "*** photoCounts=" gives 3); nullopt when the message does not start so or no digits follow.
std::optional<long> NumberAfter(const std::string& message, const std::string& prefix);

// Reads the log files of one folder as they grow: the first folder named `name` at or
// below `root` (the app makes it in a temporary folder of its own choosing). Files are
// read in name order (the hour's name sorts by time); a line not yet ended by its
// newline is kept for the next call. No such folder yet gives no lines.
class AppLogReader {
public:
    explicit AppLogReader(std::filesystem::path root, std::string name = "aplogs")
        : root_(std::move(root)), name_(std::move(name)) {}
    // The lines written since the last call (those not of the log's form are skipped).
    std::vector<AppLogLine> Poll();
    // Every line read so far.
    const std::vector<AppLogLine>& Seen() const { return seen_; }
    // Takes what the files hold now as read without keeping it: later calls see only
    // what is written after this one (an earlier run's lines in a kept folder are not
    // this run's). A file that shrinks or is replaced is read again from its start.
    void SkipExisting();

private:
    std::filesystem::path root_, folder_;
    std::string name_;
    std::map<std::string, uint64_t> offsets_;
    std::map<std::string, std::string> partial_;
    std::vector<AppLogLine> seen_;
};

// Waits until a line read from `reader` (lines seen before the call count from index
// `from`) satisfies `match`, polling every `poll`, or until `timeout` passes, the run is
// interrupted or `giveUp` (when given) says no such line can come any more (the app has
// ended). The index of the line, or nullopt.
std::optional<size_t> AwaitAppLog(AppLogReader* reader, const std::function<bool(const AppLogLine&)>& match,
                                  std::chrono::milliseconds timeout, size_t from = 0,
                                  const std::function<bool()>& giveUp = {},
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The full path of an executable `name` in one of PATH's folders; empty when none.
std::string FindOnPath(const std::string& name);

// The regular files under `root` (recursively, symbolic links not followed) whose bytes
// hold `secret`, as paths relative to `root`, in name order.
std::vector<std::string> FilesHolding(const std::filesystem::path& root, const std::string& secret);

}  // namespace zqe_run

#endif
