/*
 * Follows a growing set of log files and turns their text into parsed lines, and holds small
 * helpers for finding programs and searching files. AppLogReader keeps a byte offset and an
 * unfinished tail per file, so each Poll reads on from where the last one stopped, parses the
 * completed lines and adds them to the list behind Seen. AwaitAppLog drives Poll in a loop and
 * hands back an index into that list. SkipExisting, when wanted, has to come before the waits, as
 * it empties the list those indexes refer to.
 */
#include "walkthrough.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "run_children.h"

namespace fs = std::filesystem;

namespace zqe_run {

std::optional<AppLogLine> ParseAppLogLine(const std::string& text) {
    // "2026-12-16-16:10:05.123 void Foo::bar() [Line 12]:message" (an older app wrote the
    // stamp without its milliseconds)
    static constexpr char kShape[] = "dddd-dd-dd-dd:dd:dd.ddd";
    // True when the first `length` characters fit the start of kShape and a space follows. Both
    // stamp forms share the one pattern: 19 characters stop before the dot, 23 take in the
    // milliseconds. A stamp ending in ".04" fits neither, since no space stands at 19 or 23.
    const auto shaped = [&](size_t length) {
        if (text.size() < length + 1 || text[length] != ' ') return false;
        for (size_t i = 0; i < length; ++i) {
            const bool ok =
                kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == kShape[i];
            if (!ok) return false;
        }
        return true;
    };
    const size_t stamp = shaped(23) ? 23 : shaped(19) ? 19 : 0;
    if (stamp == 0) return std::nullopt;
    // The function's name may hold brackets of its own; the marker is the first
    // " [Line " followed by digits and "]:".
    size_t at = stamp + 1;
    for (;;) {
        const size_t marker = text.find(" [Line ", at);
        if (marker == std::string::npos) return std::nullopt;
        size_t p = marker + 7;
        const size_t digits = p;
        while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) != 0) ++p;
        // At most eight digits, so that atoi's result fits an int. On a line cut off after its
        // digits, compare sees an empty remainder and fails without throwing.
        if (p > digits && p - digits < 9 && text.compare(p, 2, "]:") == 0) {
            AppLogLine line;
            line.stamp = text.substr(0, stamp);
            line.function = text.substr(stamp + 1, marker - stamp - 1);
            line.sourceLine = std::atoi(text.substr(digits, p - digits).c_str());
            line.message = text.substr(p + 2);
            return line;
        }
        at = marker + 1;
    }
}

std::optional<long> NumberAfter(const std::string& message, const std::string& prefix) {
    if (message.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    size_t p = prefix.size();
    const bool negative = p < message.size() && message[p] == '-';
    if (negative) ++p;
    const size_t digits = p;
    while (p < message.size() && std::isdigit(static_cast<unsigned char>(message[p])) != 0) ++p;
    // A lone minus sign has no digits and gives nullopt, as does a number of more than fifteen
    // digits. Text after the digits is ignored: "12 more" gives 12.
    if (p == digits || p - digits > 15) return std::nullopt;
    const long v = std::atol(message.substr(digits, p - digits).c_str());
    return negative ? -v : v;
}

std::vector<AppLogLine> AppLogReader::Poll() {
    std::vector<AppLogLine> lines;
    std::error_code ec;
    // The search runs on each call until a folder is found, then its path is kept. The root is
    // tested by itself because the iterator lists only what lies below it.
    if (folder_.empty()) {
        if (root_.filename() == name_ && fs::is_directory(root_, ec)) folder_ = root_;
        for (auto it = fs::recursive_directory_iterator(root_, ec); folder_.empty() && !ec &&
                                                                    it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::error_code dec;
            if (it->path().filename() == name_ && it->is_directory(dec) && !it->is_symlink(dec)) folder_ = it->path();
        }
        if (folder_.empty()) return lines;
        ec.clear();
    }
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting puts the 10 o'clock file's last lines ahead of the
    // 11 o'clock file's first.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::ifstream in(folder_ / name, std::ios::binary);
        if (!in) continue;
        uint64_t& offset = offsets_[name];
        std::error_code sec;
        const uintmax_t size = fs::file_size(folder_ / name, sec);
        // A file smaller than what was already read has new contents. Its old tail goes too, or it
        // would be joined to the first new line.
        if (!sec && size < offset) {
            offset = 0;
            partial_[name].clear();
        }
        in.seekg(static_cast<std::streamoff>(offset));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Counts the bytes really read, not the size taken above, so text appended between the two
        // is not read twice.
        offset += chunk.size();
        std::string& pending = partial_[name];
        pending += chunk;
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            if (auto line = ParseAppLogLine(pending.substr(0, nl))) lines.push_back(std::move(*line));
            pending.erase(0, nl + 1);
        }
    }
    seen_.insert(seen_.end(), lines.begin(), lines.end());
    return lines;
}

void AppLogReader::SkipExisting() {
    // Moves the offsets to the end of what is there now. If no folder exists yet nothing is
    // skipped, and one found later is read from its start.
    Poll();
    seen_.clear();
    // A line the earlier run never ended (it was killed) is not the start of the next
    // run's first line.
    partial_.clear();
}

std::optional<size_t> AwaitAppLog(AppLogReader* reader, const std::function<bool(const AppLogLine&)>& match,
                                  std::chrono::milliseconds timeout, size_t from,
                                  const std::function<bool()>& giveUp, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Carries over between rounds, so no line is put to `match` twice.
    size_t next = from;
    for (;;) {
        // Asked before the last read, so that lines written just before the end still count.
        const bool last = giveUp && giveUp();
        reader->Poll();
        const std::vector<AppLogLine>& seen = reader->Seen();
        for (; next < seen.size(); ++next)
            if (match(seen[next])) return next;
        // Tested after the read, so even a zero timeout looks at the log once.
        if (last || Interrupted() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        Nap(static_cast<int>(poll.count()));
    }
}

std::string FindOnPath(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return {};
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t colon = folders.find(':', start);
        const std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + name;
            std::error_code ec;
            // A directory can pass the X_OK test as well, hence the check for a regular file.
            if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string::npos) return {};
        start = colon + 1;
    }
}

std::vector<std::string> FilesHolding(const fs::path& root, const std::string& secret) {
    std::vector<std::string> found;
    // An empty string would be found in every file.
    if (secret.empty()) return found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        // is_regular_file follows links, so a link to a file has to be ruled out first.
        if (it->is_symlink(fec) || !it->is_regular_file(fec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) continue;
        // Read in blocks that overlap by the secret's length, so one split between two
        // blocks is still found.
        std::string carry, block(1 << 16, '\0');
        bool holds = false;
        while (!holds && in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            const std::string window = carry + block.substr(0, static_cast<size_t>(in.gcount()));
            holds = window.find(secret) != std::string::npos;
            // Keeps one byte less than the secret's length: for 14 bytes, the last 13. That holds
            // any beginning of a split secret but never a whole one.
            carry = window.size() >= secret.size() ? window.substr(window.size() - secret.size() + 1) : window;
        }
        if (holds) found.push_back(fs::relative(it->path(), root, fec).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace zqe_run
