#include "base/QXPAppLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/NSDate.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"

std::string QXPAppLog_Folder() {
    return NSString::stringByAppendingPathComponent(NSTemporaryDirectory(), "aplogs");
}

namespace {

// Whether `name` is one of the log's hourly files, "yyyy-MM-dd-HH.log".
bool IsHourFileName(const std::string& name) {
    static const char kForm[] = "dddd-dd-dd-dd.log";
    if (name.size() != sizeof kForm - 1) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const bool ok = kForm[i] == 'd' ? std::isdigit(static_cast<unsigned char>(name[i])) != 0 : name[i] == kForm[i];
        if (!ok) return false;
    }
    return true;
}

// Deletes the oldest hourly files of `folder` past the newest QXPAppLog_KeptFiles, never
// `opened` (the hour's file just opened). The names sort by their hours, so the order of
// the names is the order of the hours. Other files, folders and links are left alone.
void PurgeOldHours(const std::string& folder, const std::string& opened) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> hours;
    const std::string openedName = opened.substr(opened.rfind('/') + 1);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsHourFileName(name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        hours.push_back(name);
    }
    ::closedir(dir);
    if (hours.size() <= QXPAppLog_KeptFiles) return;
    std::sort(hours.begin(), hours.end());
    size_t excess = hours.size() - QXPAppLog_KeptFiles;
    for (const std::string& name : hours) {
        if (excess == 0) break;
        if (name == openedName) continue;
        ::unlink((folder + "/" + name).c_str());
        --excess;
    }
}

// The hour's file, kept open from one statement to the next; under `lock`.
struct OpenHour {
    std::mutex lock;
    std::string path;
    int fd = -1;

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        path.clear();
    }
    // The descriptor of `wanted`, opened when it is not the file kept open, or when the
    // kept one was removed (with its folder, say): the line then goes to a file of that
    // name made anew. -1 when it cannot be opened.
    int at(const std::string& folder, const std::string& wanted) {
        if (fd >= 0 && path == wanted) {
            struct stat open{};
            if (::fstat(fd, &open) == 0 && open.st_nlink > 0) return fd;
        }
        const bool newHour = wanted != path;
        close();
        // Missing folder: made without its parents; failures show up at the open below.
        ::mkdir(folder.c_str(), 0700);
        // O_APPEND makes every write land at the end of the file as one unit, so lines
        // written by another process at once stay whole too.
        fd = ::open(wanted.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) path = wanted;
        // Once an hour (and at the process's first line): the folder stays within its
        // bound however long the app runs.
        if (fd >= 0 && newHour) PurgeOldHours(folder, wanted);
        return fd;
    }
};

OpenHour& Hour() {
    static auto* hour = new OpenHour;  // lives as long as the process: statements may come from exit handlers
    return *hour;
}

// A thread's kept formatter, for the time zone and locale it was made for.
struct KeptFormatter {
    std::unique_ptr<NSDateFormatter> formatter;
    std::string madeFor;
};

// Each thread's formatter hangs on a thread key rather than a C++ thread-local object:
// a key's destructor runs only when a thread itself ends, after its thread-local objects
// (whose destructors may still make statements), and never for the thread that exits
// the program, whose statics' destructors (the screens a static holds) make statements
// after its thread-local objects are gone. The formatters made are also listed in one
// place, so one whose thread is ending while the program exits is not taken for lost.
struct KeptFormatters {
    pthread_key_t key{};
    std::mutex lock;
    std::vector<KeptFormatter*> made;

    KeptFormatters() { pthread_key_create(&key, &KeptFormatters::ended); }
    static void ended(void* p);
};

KeptFormatters& Kept() {
    static auto* kept = new KeptFormatters;  // lives as long as the process, as the hour's file
    return *kept;
}

void KeptFormatters::ended(void* p) {
    auto* gone = static_cast<KeptFormatter*>(p);
    KeptFormatters& kept = Kept();
    {
        std::lock_guard<std::mutex> guard(kept.lock);
        kept.made.erase(std::remove(kept.made.begin(), kept.made.end(), gone), kept.made.end());
    }
    delete gone;
}

KeptFormatter& ThisThreadsFormatter() {
    KeptFormatters& kept = Kept();
    if (auto* mine = static_cast<KeptFormatter*>(pthread_getspecific(kept.key))) return *mine;
    auto* mine = new KeptFormatter;
    {
        std::lock_guard<std::mutex> guard(kept.lock);
        kept.made.push_back(mine);
    }
    pthread_setspecific(kept.key, mine);
    return *mine;
}

std::unique_ptr<NSDateFormatter> MakeStampFormatter(const std::string& zone) {
    auto formatter = std::make_unique<NSDateFormatter>();
    formatter->setDateFormat("yyyy-MM-dd-HH:mm:ss.SSS");
    formatter->setTimeZone(NSTimeZone(zone));
    return formatter;
}

}  // namespace

void QXPAppLog_Write(const char* function, int line, const std::string& message) {
    // One formatter per thread (a formatter belongs to one thread), made again when the
    // device's time zone or locale is another than the one it was made for: every stamp
    // follows them as they are now, and a statement builds no formatter of its own.
    const std::string zone = NSTimeZone::systemTimeZone().name();
    const std::string key = zone + '\n' + NSLocale::currentLocale().localeIdentifier();
    KeptFormatter& kept = ThisThreadsFormatter();
    if (!kept.formatter || kept.madeFor != key) {
        kept.formatter = MakeStampFormatter(zone);
        kept.madeFor = key;
    }
    const std::string stamp = kept.formatter->stringFromDate(NSDate::date());

    std::string text = NSString::stringWithFormat("%@ %s [Line %d]:", stamp, function ? function : "", line);
    text += message;
    text += '\n';

    const std::string folder = QXPAppLog_Folder();
    const std::string path = folder + "/" + stamp.substr(0, 13) + ".log";

    OpenHour& hour = Hour();
    std::lock_guard<std::mutex> guard(hour.lock);
    const int fd = hour.at(folder, path);
    if (fd < 0) return;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}
