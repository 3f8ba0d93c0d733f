/*
 * Maps the app's home, temporary and search-path folders onto Linux directories and carries out
 * file operations on plain paths. The roots come from overrides held in one mutex-guarded Sandbox,
 * then from the environment, and last from a private folder in the shared temporary place; they
 * are created when asked for. The file manager's methods wrap system calls and recursive tree
 * helpers, reporting failure through an optional NSError built from errno. Whole-file reads and
 * writes, and handles that own one descriptor, complete the set.
 */
#include "foundation/NSFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "file_writes.h"
#include "foundation/NSString.h"

namespace {

constexpr char kDefaultAppFolder[] = "tobrin.photos";
constexpr char kBackupXattr[] = "user.zqe.exclude-from-backup";

struct Sandbox {
    std::mutex mutex;
    std::string appFolder = kDefaultAppFolder;
    // Empty means not overridden: the environment then decides.
    std::string home, tmp;  // overrides
    // Atomic, so that it can be read without taking the mutex.
    std::atomic<uint64_t> generation{0};
};

// The private folders given out in shared places: the path asked for, the one made.
struct PrivateFolders {
    std::mutex mutex;
    // Maps the path asked for, "<parent>/<name>", to the folder in use, which may carry a random
    // suffix.
    std::map<std::string, std::string> chosen;  // guarded by mutex
};
PrivateFolders& PF() {
    static auto* p = new PrivateFolders;
    return *p;
}

// A folder this user may trust in a place others can write to: a folder, not a link,
// this user's, and closed to everybody else.
bool IsPrivateFolder(const std::string& path) {
    struct stat st;
    // lstat does not follow a link, so a link to a folder fails S_ISDIR. Mode 0700 passes; 0750
    // fails, since 0750 & 0077 leaves 0050.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}
// The first by name of the folders "<name>-" and six letters or digits in `parent` (what
// mkdtemp makes of "<name>-XXXXXX") that is a private folder of this user's; empty when
// there is none.
std::string EarlierPrivateFolder(const std::string& parent, const std::string& name) {
    constexpr size_t kRandomChars = 6;
    const std::string prefix = name + "-";
    std::vector<std::string> candidates;
    if (DIR* dir = ::opendir(parent.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string entry = e->d_name;
            // For the name "app-1000" only entries of 9 + 6 = 15 characters go on, such as
            // "app-1000-a1B2c3".
            if (entry.size() != prefix.size() + kRandomChars || entry.compare(0, prefix.size(), prefix) != 0) continue;
            if (std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                            [](unsigned char c) { return std::isalnum(c) != 0; }))
                candidates.push_back(entry);
        }
        ::closedir(dir);
    }
    // readdir gives no fixed order; sorting lets separate runs settle on the same folder.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& c : candidates) {
        const std::string path = (parent.back() == '/' ? parent : parent + "/") + c;
        if (IsPrivateFolder(path)) return path;
    }
    return {};
}

Sandbox& SB() {
    // Not destroyed at exit, so code that runs during static destruction can still use it.
    static auto* s = new Sandbox;
    return *s;
}

void SetError(NSError* error, int err) {
    if (error) *error = NSError::posix(err);
}

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // Only an absolute path counts; an unset, empty or relative value gives the fallback.
    return v && *v == '/' ? std::string(v) : fallback;
}

// Creates each missing level from the top down, all with the same mode less the umask. For /a/b it
// makes /a and then /a/b; levels that exist are left as they are.
bool MakeDirs(const std::string& path, mode_t mode, int* err) {
    if (path.empty()) {
        *err = ENOENT;
        return false;
    }
    std::string partial;
    for (auto& c : NSString::pathComponents(path)) {
        partial = partial.empty() ? c : NSString::stringByAppendingPathComponent(partial, c);
        if (c == "/") continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            *err = errno;
            return false;
        }
    }
    // mkdir also reports EEXIST for a plain file of that name, so the end result is checked. stat
    // follows links: a link to a folder is accepted.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *err = ENOTDIR;
        return false;
    }
    return true;
}

// Hands the path back even when the folder could not be made; the caller's first use of it then
// fails.
std::string Ensure(const std::string& path) {
    int err;
    MakeDirs(path, 0700, &err);
    return path;
}

// Deletes depth first and stops at the first failure, leaving what was already removed gone. lstat
// makes a link count as itself: the link is deleted and the folder it points to is not entered.
bool RemoveTree(const std::string& path, int* err) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        *err = errno;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* d = ::opendir(path.c_str());
        if (!d) {
            *err = errno;
            return false;
        }
        // The names are collected and the folder closed before anything is deleted, so that the
        // listing does not change under readdir and deep trees do not hold a descriptor open for
        // each level.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
        }
        ::closedir(d);
        for (auto& n : names)
            if (!RemoveTree(path + "/" + n, err)) return false;
        if (::rmdir(path.c_str()) != 0) {
            *err = errno;
            return false;
        }
        return true;
    }
    if (::unlink(path.c_str()) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

using foundation_files::WriteAll;

bool CopyFile(const std::string& from, const std::string& to, mode_t mode, int* err) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *err = errno;
        return false;
    }
    // O_EXCL refuses an existing target, and that failure returns before the unlink below, so a
    // file that was there already is not deleted.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        *err = errno;
        ::close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *err = errno;
            ok = false;
            break;
        }
        if (r == 0) break;
        if (!WriteAll(out, buf, static_cast<size_t>(r), err)) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(out) != 0 && ok) {
        *err = errno;
        ok = false;
    }
    if (!ok) ::unlink(to.c_str());
    return ok;
}

// Copies links as links with the same target text, folders with their permission bits and
// contents, and the rest through CopyFile. It stops at the first failure and leaves the partial
// copy for the caller to clear away. Owners, times and extended attributes are not carried over.
bool CopyTree(const std::string& from, const std::string& to, int* err) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {
        *err = errno;
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) {
            *err = errno;
            return false;
        }
        target.resize(static_cast<size_t>(n));
        if (::symlink(target.c_str(), to.c_str()) != 0) {
            *err = errno;
            return false;
        }
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        // An existing folder is an error here, so two trees are not merged.
        if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) {
            *err = errno;
            return false;
        }
        auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(from, nullptr);
        if (!names) {
            *err = errno;
            return false;
        }
        for (auto& n : *names)
            if (!CopyTree(from + "/" + n, to + "/" + n, err)) return false;
        return true;
    }
    return CopyFile(from, to, st.st_mode, err);
}

}  // namespace

void NSSandbox_SetAppFolderName(const std::string& name) {
    std::lock_guard lock(SB().mutex);
    // The name is reduced to one path component, "a/b" becoming "b". Empty is handled first
    // because safeFileNameComponent would turn it into "_".
    SB().appFolder = name.empty() ? kDefaultAppFolder : safeFileNameComponent(name);
    SB().generation.fetch_add(1);
}

void NSSandbox_SetHomeDirectory(const std::string& path) {
    std::lock_guard lock(SB().mutex);
    SB().home = path;
    SB().generation.fetch_add(1);
}

void NSSandbox_SetTemporaryDirectory(const std::string& path) {
    std::lock_guard lock(SB().mutex);
    SB().tmp = path;
    SB().generation.fetch_add(1);
}

// Goes up with every setter call, even one that sets the same value; a caller that caches a path
// can compare numbers to see whether it must ask again.
uint64_t NSSandbox_RootsGeneration() { return SB().generation.load(); }

namespace {
// "<level>" inside the app's own folder in the system's temporary folder, which every
// account may write to: "<TMPDIR or /tmp>/<app folder>-<uid>" only as
// NSPrivateFolderInSharedPlace allows. Empty when no such folder could be had.
std::string InSharedTemporaryPlace(const std::string& appFolder, const char* level) {
    // The user id in the name keeps accounts apart: the folder "app" for user 1000 becomes
    // /tmp/app-1000 when TMPDIR is unset.
    const std::string own = NSPrivateFolderInSharedPlace(EnvOr("TMPDIR", "/tmp"),
                                                         appFolder + "-" + std::to_string(::getuid()));
    return own.empty() ? std::string() : own + "/" + level;
}
}  // namespace

// Tries the override, then an absolute XDG_DATA_HOME, then .local/share under HOME, and last the
// shared temporary place. With HOME=/home/u and the app folder "app", the result is
// /home/u/.local/share/app. An empty string means that no folder could be had.
std::string NSHomeDirectory() {
    std::string appFolder;
    {
        std::lock_guard lock(SB().mutex);
        if (!SB().home.empty()) return Ensure(SB().home);
        const char* h = std::getenv("HOME");
        const char* data = std::getenv("XDG_DATA_HOME");
        if ((h && *h) || (data && *data == '/'))
            return Ensure(EnvOr("XDG_DATA_HOME", std::string(h ? h : "") + "/.local/share") + "/" + SB().appFolder);
        appFolder = SB().appFolder;
    }
    // Runs after the sandbox mutex is released, so that lock is not held while the private folder
    // is looked up under its own.
    const std::string home = InSharedTemporaryPlace(appFolder, "home");
    return home.empty() ? home : Ensure(home);
}

// Unlike the home directory, the result ends in "/", so a file name can be appended directly.
std::string NSTemporaryDirectory() {
    std::string root, appFolder;
    {
        std::lock_guard lock(SB().mutex);
        if (!SB().tmp.empty()) {
            root = SB().tmp;
        } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
            root = std::string(run) + "/" + SB().appFolder + "/tmp";
        } else {
            appFolder = SB().appFolder;
        }
    }
    if (root.empty()) root = InSharedTemporaryPlace(appFolder, "tmp");
    // The empty case is returned as it is: adding "/" would turn it into the root folder.
    return root.empty() ? root : Ensure(root) + "/";
}

// Returns a folder below parent that passes IsPrivateFolder: the plain name if possible, else one
// left by an earlier run, else a new one with a random suffix. The name must be a single
// component. The mutex is held throughout, so threads asking for the same name get the same
// folder.
std::string NSPrivateFolderInSharedPlace(const std::string& parent, const std::string& name) {
    if (parent.empty() || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return {};
    const std::string wanted = (parent.back() == '/' ? parent : parent + "/") + name;
    std::lock_guard lock(PF().mutex);
    // Checked again on each call, since the folder may have been removed or had its mode changed
    // since it was chosen.
    if (auto it = PF().chosen.find(wanted); it != PF().chosen.end() && IsPrivateFolder(it->second)) return it->second;
    std::string path;
    // Success of mkdir alone is not enough, and an existing entry is taken only when it passes the
    // same check.
    if ((::mkdir(wanted.c_str(), 0700) == 0 || errno == EEXIST) && IsPrivateFolder(wanted)) {
        path = wanted;
    } else {
        path = EarlierPrivateFolder(parent, name);
        if (path.empty()) {
            // mkdtemp replaces the six X in place and creates the folder with mode 0700, so the
            // pattern then holds the real path.
            std::string pattern = wanted + "-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) return {};
            path = pattern;
        }
    }
    PF().chosen[wanted] = path;
    return path;
}

// The domain mask and the last flag have no effect: the one path returned lies in the app's home,
// is absolute and has been created where possible.
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory, NSSearchPathDomainMask,
                                                             bool) {
    std::string home = NSHomeDirectory();
    switch (directory) {
        case NSDocumentDirectory: return {Ensure(home + "/Documents")};
        case NSLibraryDirectory: return {Ensure(home + "/Library")};
        case NSCachesDirectory: return {Ensure(home + "/Library/Caches")};
    }
    return {};
}

namespace {
// The longest file name the Linux file systems take, in bytes.
constexpr size_t kMaxFileNameBytes = 255;
// A longer ".suffix" is taken for part of the name, not for an extension.
constexpr size_t kMaxKeptExtensionBytes = 32;
}  // namespace

// Reduces any text to one usable file name: NUL bytes go, trailing slashes go, and only the last
// component stays, so "a/b/" becomes "b". What would be empty, "." or ".." becomes "_".
std::string safeFileNameComponent(const std::string& name) {
    std::string s = name;
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    while (!s.empty() && s.back() == '/') s.pop_back();
    size_t slash = s.rfind('/');
    if (slash != std::string::npos) s = s.substr(slash + 1);
    if (s.empty() || s == "." || s == "..") return "_";
    if (s.size() > kMaxFileNameBytes) {
        // The extension stays (it says what the file is) when it is short enough to be
        // one; the rest is cut where no UTF-8 sequence is split.
        std::string extension;
        size_t dot = s.rfind('.');
        // A dot in first place marks a hidden file, not an extension. The limit of 32 bytes
        // includes the dot.
        if (dot != std::string::npos && dot > 0 && s.size() - dot <= kMaxKeptExtensionBytes) extension = s.substr(dot);
        size_t keep = kMaxFileNameBytes - extension.size();
        // s[cut] is the first byte dropped; while it is a continuation byte, the cut moves back to
        // the start of that character. With ".jpeg" kept, 250 bytes remain for the rest; a
        // three-byte character at 249 to 251 moves the cut to 249, giving 254 bytes in all.
        size_t cut = keep;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) cut = keep;  // not UTF-8 at all: bytes are all it has
        s = s.substr(0, cut) + extension;
    }
    return s;
}

// ---------------------------------------------------------------------------------------

NSFileManager& NSFileManager::defaultManager() {
    static auto* m = new NSFileManager;
    return *m;
}

bool NSFileManager::fileExistsAtPath(const std::string& path) const {
    struct stat st;
    // stat follows links, so a link whose target is missing counts as not existing.
    return ::stat(path.c_str(), &st) == 0;
}

bool NSFileManager::fileExistsAtPath_isDirectory(const std::string& path, bool* isDirectory) const {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // Set only when the path exists; otherwise the caller's variable keeps its value.
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

std::optional<NSFileAttributes> NSFileManager::attributesOfItemAtPath_error(const std::string& path,
                                                                           NSError* error) const {
    struct stat st;
    // Describes a link itself, not its target, so a link to a folder has isDirectory false here
    // but true in fileExistsAtPath_isDirectory.
    if (::lstat(path.c_str(), &st) != 0) {
        SetError(error, errno);
        return std::nullopt;
    }
    NSFileAttributes a;
    a.fileSize = static_cast<uint64_t>(st.st_size);
    a.fileModificationDate =
        NSDate::dateWithTimeIntervalSince1970(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
    a.isDirectory = S_ISDIR(st.st_mode);
    a.isSymbolicLink = S_ISLNK(st.st_mode);
    a.posixPermissions = st.st_mode & 07777;
    return a;
}

std::optional<NSFileSystemAttributes> NSFileManager::attributesOfFileSystemForPath_error(const std::string& path,
                                                                                        NSError* error) const {
    struct statvfs v;
    if (::statvfs(path.c_str(), &v) != 0) {
        SetError(error, errno);
        return std::nullopt;
    }
    // Counts are in units of f_frsize and are widened before the multiplication. f_bavail leaves
    // out the blocks reserved for the superuser, so the free figure is what ordinary processes can
    // use.
    return NSFileSystemAttributes{static_cast<uint64_t>(v.f_blocks) * v.f_frsize,
                                  static_cast<uint64_t>(v.f_bavail) * v.f_frsize};
}

bool NSFileManager::createFileAtPath_contents(const std::string& path, const std::string& contents) const {
    // An existing file is replaced as a whole, and the cause of a failure is not passed on.
    return NSData_writeToFile_atomically(contents, path, true, nullptr);
}

bool NSFileManager::createDirectoryAtPath_withIntermediateDirectories_error(const std::string& path,
                                                                            bool intermediate, NSError* error) const {
    int err = 0;
    // With intermediate levels an existing folder is a success; without them it fails with EEXIST,
    // and a missing parent fails with ENOENT.
    if (intermediate) {
        if (!MakeDirs(path, 0755, &err)) {
            SetError(error, err);
            return false;
        }
        return true;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

bool NSFileManager::moveItemAtPath_toPath_error(const std::string& from, const std::string& to,
                                                NSError* error) const {
    struct stat st;
    // rename would silently replace an existing file, so a taken target is refused first. lstat
    // also notices a link whose target is missing.
    if (::lstat(to.c_str(), &st) == 0) {
        SetError(error, EEXIST);
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    // EXDEV means the two paths lie on different file systems, where rename cannot work; the move
    // then becomes a copy followed by a delete.
    if (errno != EXDEV) {
        SetError(error, errno);
        return false;
    }
    int err = 0;
    if (!CopyTree(from, to, &err)) {
        RemoveTree(to, &err);
        SetError(error, err);
        return false;
    }
    // On failure here the full copy stays at the target while part of the source may be gone, so
    // false does not mean that nothing was moved.
    if (!RemoveTree(from, &err)) {
        SetError(error, err);
        return false;
    }
    return true;
}

bool NSFileManager::copyItemAtPath_toPath_error(const std::string& from, const std::string& to,
                                                NSError* error) const {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
        SetError(error, EEXIST);
        return false;
    }
    int err = 0;
    if (!CopyTree(from, to, &err)) {
        int ignored;
        // EEXIST can mean that something else took the target after the check above, so it is not
        // deleted. The separate variable keeps the copy's own error for the caller.
        if (err != EEXIST) RemoveTree(to, &ignored);
        SetError(error, err);
        return false;
    }
    return true;
}

bool NSFileManager::removeItemAtPath_error(const std::string& path, NSError* error) const {
    int err = 0;
    // A folder goes with all its contents, and a path that does not exist is a failure (ENOENT).
    if (!RemoveTree(path, &err)) {
        SetError(error, err);
        return false;
    }
    return true;
}

// Returns bare names, hidden ones included, sorted by byte value. An empty folder gives an empty
// list; nullopt means that it could not be opened.
std::optional<std::vector<std::string>> NSFileManager::contentsOfDirectoryAtPath_error(const std::string& path,
                                                                                       NSError* error) const {
    DIR* d = ::opendir(path.c_str());
    if (!d) {
        SetError(error, errno);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool NSFileManager::setExcludedFromBackup(const std::string& path, bool excluded, NSError* error) const {
    int r = excluded ? ::lsetxattr(path.c_str(), kBackupXattr, "1", 1, 0) : ::lremovexattr(path.c_str(), kBackupXattr);
    // ENODATA on removal means the mark was not there, which is the state asked for, so it counts
    // as success.
    if (r != 0 && !(!excluded && errno == ENODATA)) {
        SetError(error, errno);
        return false;
    }
    return true;
}

bool NSFileManager::isExcludedFromBackup(const std::string& path) const {
    char v;
    // A missing file, a file system without extended attributes and a value longer than one byte
    // all read as not excluded.
    return ::lgetxattr(path.c_str(), kBackupXattr, &v, 1) == 1 && v == '1';
}

// ---------------------------------------------------------------------------------------

std::optional<std::string> NSData_dataWithContentsOfFile(const std::string& path, NSError* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetError(error, errno);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    // Reads until the end instead of trusting a size taken beforehand, so files that report size
    // 0, as those in /proc do, are read in full. An empty file gives an empty string, not nullopt.
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Recorded before the close, which may change errno.
            SetError(error, errno);
            ::close(fd);
            return std::nullopt;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return out;
}

bool NSData_writeToFile_atomically(const std::string& bytes, const std::string& path, bool atomically,
                                   NSError* error) {
    if (atomically) {
        auto writer = NSAtomicFileWriter::writerForPath(path, 0600, error);
        // Each step runs only if the one before succeeded, and the failing step has set the error.
        // Leaving without a commit lets the writer's destructor delete the temporary file, so the
        // old contents stay.
        return writer && writer->write(bytes, error) && writer->commit(error);
    }
    int err = 0;
    // The old contents are lost at this point, and a later failure leaves a short file. O_NOFOLLOW
    // makes a link at this path an error, while the atomic way replaces the link itself. Mode 0600
    // applies only to a newly created file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetError(error, errno);
        return false;
    }
    bool ok = WriteAll(fd, bytes.data(), bytes.size(), &err);
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok) SetError(error, err);
    return ok;
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<NSFileHandle> NSFileHandle::fileHandleForWritingAtPath(const std::string& path) {
    // The file must exist: it is neither created nor emptied. Writing starts at offset 0 over the
    // old bytes, so appending needs seekToEndOfFile first.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    return fd < 0 ? nullptr : std::unique_ptr<NSFileHandle>(new NSFileHandle(fd));
}
std::unique_ptr<NSFileHandle> NSFileHandle::fileHandleForReadingAtPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? nullptr : std::unique_ptr<NSFileHandle>(new NSFileHandle(fd));
}
std::unique_ptr<NSFileHandle> NSFileHandle::fileHandleForUpdatingAtPath(const std::string& path) {
    // Reads and writes share one file offset, so a switch between them usually needs a seek.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd < 0 ? nullptr : std::unique_ptr<NSFileHandle>(new NSFileHandle(fd));
}
NSFileHandle::~NSFileHandle() { closeFile(); }

uint64_t NSFileHandle::seekToEndOfFile() {
    off_t o = ::lseek(fd_, 0, SEEK_END);
    // Failure also gives 0, the same as an empty file.
    return o < 0 ? 0 : static_cast<uint64_t>(o);
}
bool NSFileHandle::seekToFileOffset(uint64_t offset) { return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0; }
uint64_t NSFileHandle::offsetInFile() const {
    off_t o = ::lseek(fd_, 0, SEEK_CUR);
    return o < 0 ? 0 : static_cast<uint64_t>(o);
}
bool NSFileHandle::writeData(const std::string& bytes, NSError* error) {
    int err = 0;
    // A closed handle is reported as EBADF. After any other failure part of the bytes may have
    // been written, with the offset moved past them.
    if (fd_ < 0) err = EBADF;
    if (err || !WriteAll(fd_, bytes.data(), bytes.size(), &err)) {
        SetError(error, err);
        return false;
    }
    return true;
}
std::string NSFileHandle::readDataOfLength(size_t length) {
    std::string out;
    char buf[65536];
    while (out.size() < length) {
        // Asks for no more than is still wanted: for 100000 bytes, up to 65536 first and, if all
        // came, 34464 next.
        ssize_t r = ::read(fd_, buf, std::min(sizeof buf, length - out.size()));
        if (r < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, so a short result does not tell which it
        // was.
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}
// The limit cannot be reached, so only the end of the file or an error stops the reading.
std::string NSFileHandle::readDataToEndOfFile() { return readDataOfLength(SIZE_MAX); }
bool NSFileHandle::truncateFileAtOffset(uint64_t offset) {
    // Moves the offset to the new end as well, so the next write continues there. An offset beyond
    // the current size extends the file with zero bytes.
    return ::ftruncate(fd_, static_cast<off_t>(offset)) == 0 && seekToFileOffset(offset);
}
bool NSFileHandle::synchronizeFile() { return ::fsync(fd_) == 0; }
void NSFileHandle::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless, which matters because the destructor calls this again after an
    // explicit close.
    fd_ = -1;
}

std::string NSSandbox_AppFolderName() {
    std::lock_guard lock(SB().mutex);
    // Returned as a copy made under the lock, so a later change of the name does not affect the
    // caller's string.
    return SB().appFolder;
}
