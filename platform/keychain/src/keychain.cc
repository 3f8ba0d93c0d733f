// The keychain stand-in: items of each access group in one file under the root folder,
// every change written through the one atomic writer (a temporary file renamed over the
// old one), so a reader in another process sees either the old group or the new one,
// never a mix.

#include "keychain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "foundation/NSAtomicFileWriter.h"
#include "keychain_store.h"

namespace {

constexpr const char* kDefaultSeedId = "TOBRIN0001";
constexpr const char* kDefaultBundleId = "tobrin.photos";
// The group the maker's developer tools share their switches in (the cast scan's, for one).
constexpr const char* kDeveloperToolsGroup = "com.norvel.cloud.Dev-Tool";
constexpr const char* kLockFileName = ".lock";
// A group's file name is its name in hex behind a 2-byte prefix and must fit in one
// path component.
constexpr size_t kMaxGroupLength = 120;

// Serialises the operations of this process (the file lock serialises processes) and
// guards the settings.
std::mutex g_mutex;
bool g_configured = false;
KeychainSettings g_settings;

std::atomic<uint64_t> g_writeCount{0};
std::atomic<int> g_writeRefusal{KEYCHAIN_STATUS_OK};

// REQUIRES: g_mutex held.
const KeychainSettings& Settings() {
    if (!g_configured) {
        g_settings = Keychain_DefaultSettings();
        g_configured = true;
    }
    return g_settings;
}

std::string DefaultGroup(const KeychainSettings& s) { return s.bundleSeedId + "." + s.bundleId; }

// The groups the application may use, in search order, without repeats.
std::vector<std::string> EntitledGroups(const KeychainSettings& s) {
    std::vector<std::string> groups{DefaultGroup(s)};
    for (const auto& g : s.accessGroups) {
        bool seen = false;
        for (const auto& h : groups) seen = seen || (h == g);
        if (!seen) groups.push_back(g);
    }
    return groups;
}

bool IsEntitled(const KeychainSettings& s, const std::string& group) {
    for (const auto& g : EntitledGroups(s)) {
        if (g == group) return true;
    }
    return false;
}

// A folder or file may be trusted when this user owns it and nobody else can write it.
bool OwnedAndPrivate(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

int MakeFolders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return KEYCHAIN_STATUS_NOT_AVAILABLE;
    }
    return KEYCHAIN_STATUS_OK;
}

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The root folder of one operation, held under the shared file lock for as long as the
// object lives (closing the lock file releases the lock).
class LockedStore {
public:
    LockedStore() = default;
    ~LockedStore() {
        if (lockFd_ >= 0) close(lockFd_);
    }
    LockedStore(const LockedStore&) = delete;
    LockedStore& operator=(const LockedStore&) = delete;

    int Open(const std::string& root, bool exclusive) {
        if (root.empty() || root[0] != '/') return KEYCHAIN_STATUS_NOT_AVAILABLE;
        root_ = WithoutTrailingSlashes(root);
        int rc = MakeFolders(root_);
        if (rc != KEYCHAIN_STATUS_OK) return rc;
        struct stat st;
        if (lstat(root_.c_str(), &st) != 0) return KEYCHAIN_STATUS_NOT_AVAILABLE;
        if (!S_ISDIR(st.st_mode) || !OwnedAndPrivate(st)) return KEYCHAIN_STATUS_UNSAFE_STORE;
        if ((st.st_mode & 077) != 0 && chmod(root_.c_str(), 0700) != 0) return KEYCHAIN_STATUS_UNSAFE_STORE;

        const std::string lockPath = root_ + "/" + kLockFileName;
        lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lockFd_ < 0) return errno == ELOOP ? KEYCHAIN_STATUS_UNSAFE_STORE : KEYCHAIN_STATUS_IO;
        if (fstat(lockFd_, &st) != 0) return KEYCHAIN_STATUS_IO;
        if (!S_ISREG(st.st_mode) || !OwnedAndPrivate(st)) return KEYCHAIN_STATUS_UNSAFE_STORE;
        while (flock(lockFd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) return KEYCHAIN_STATUS_IO;
        }
        return KEYCHAIN_STATUS_OK;
    }

    // The items of `group`; an absent file is an empty group.
    int Read(const std::string& group, std::vector<KeychainItem>* items) const {
        const std::string path = root_ + "/" + keychain_store::GroupFileName(group);
        FileCloser fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT) {
                items->clear();
                return KEYCHAIN_STATUS_OK;
            }
            return errno == ELOOP ? KEYCHAIN_STATUS_UNSAFE_STORE : KEYCHAIN_STATUS_IO;
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0) return KEYCHAIN_STATUS_IO;
        if (!S_ISREG(st.st_mode) || !OwnedAndPrivate(st)) return KEYCHAIN_STATUS_UNSAFE_STORE;
        std::string bytes;
        char buf[8192];
        for (;;) {
            ssize_t n = read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return KEYCHAIN_STATUS_IO;
            if (n == 0) break;
            bytes.append(buf, static_cast<size_t>(n));
        }
        return keychain_store::ParseGroupFile(bytes, group, items);
    }

    // Replaces the file of `group` by `items` (removes it when there are none).
    int Write(const std::string& group, const std::vector<KeychainItem>& items) const {
        const std::string path = root_ + "/" + keychain_store::GroupFileName(group);
        g_writeCount.fetch_add(1, std::memory_order_relaxed);
        if (items.empty()) {
            if (unlink(path.c_str()) != 0 && errno != ENOENT) return KEYCHAIN_STATUS_IO;
            return KEYCHAIN_STATUS_OK;
        }
        const std::string bytes = keychain_store::SerializeGroupFile(group, items);
        auto writer = NSAtomicFileWriter::writerForPath(path, 0600);
        if (!writer || !writer->write(bytes) || !writer->commit()) return KEYCHAIN_STATUS_IO;
        return KEYCHAIN_STATUS_OK;
    }

private:
    std::string root_;
    int lockFd_ = -1;
};

bool Matches(const KeychainQuery& q, const KeychainItem& item) {
    return (!q.accessGroup || *q.accessGroup == item.accessGroup) &&
           (!q.generic || *q.generic == item.generic) && (!q.service || *q.service == item.service) &&
           (!q.account || *q.account == item.account) && (!q.label || *q.label == item.label) &&
           (!q.description || *q.description == item.description) &&
           (!q.accessibility || *q.accessibility == item.accessibility);
}

// The key that keeps items of a group apart. The shared objects keep their value in the
// service attribute and their name in the generic one, so two objects holding the same
// value must not collide: they are told apart by name (and account, which sets the
// bundle seed id item apart from the objects).
bool SameKey(const KeychainItem& a, const KeychainItem& b) {
    return a.generic == b.generic && a.account == b.account;
}

// The groups a query searches. REQUIRES: g_mutex held.
int QueryGroups(const KeychainSettings& s, const KeychainQuery& q, std::vector<std::string>* groups) {
    if (q.accessGroup) {
        if (!IsEntitled(s, *q.accessGroup)) return KEYCHAIN_STATUS_MISSING_ENTITLEMENT;
        *groups = {*q.accessGroup};
    } else {
        *groups = EntitledGroups(s);
    }
    return KEYCHAIN_STATUS_OK;
}

// Whether one of the items at `changed` shares its key with any other item of `items`.
// Items left as they were are not compared with each other: a group written before the
// key was what it is now stays usable, whatever it holds.
bool CollidesWithOthers(const std::vector<KeychainItem>& items, const std::vector<size_t>& changed) {
    for (size_t i : changed) {
        for (size_t j = 0; j < items.size(); ++j) {
            if (j != i && SameKey(items[i], items[j])) return true;
        }
    }
    return false;
}

// Opens `store` and hands every group the query searches, in search order, with its
// items to `visit(group, items)` until that returns false. REQUIRES: g_mutex held.
template <typename Visit>
int VisitQueriedGroups(const KeychainQuery& query, bool exclusive, LockedStore* store, Visit visit) {
    const KeychainSettings& s = Settings();
    std::vector<std::string> groups;
    int rc = QueryGroups(s, query, &groups);
    if (rc != KEYCHAIN_STATUS_OK) return rc;
    rc = store->Open(s.rootFolder, exclusive);
    if (rc != KEYCHAIN_STATUS_OK) return rc;
    for (const auto& group : groups) {
        std::vector<KeychainItem> items;
        rc = store->Read(group, &items);
        if (rc != KEYCHAIN_STATUS_OK) return rc;
        if (!visit(group, std::move(items))) break;
    }
    return KEYCHAIN_STATUS_OK;
}

// What one group's change came to.
enum class ChangeOutcome { kNone, kChanged, kCollision };

// Update and delete: `change(group, &items)` edits the items of each group the query
// searches and says what it did. Every change is worked out before anything is written,
// so a collision or a refusal leaves every group as it was.
template <typename Change>
int ChangeMatching(const KeychainQuery& query, Change change) {
    std::lock_guard<std::mutex> lock(g_mutex);
    LockedStore store;
    std::vector<std::pair<std::string, std::vector<KeychainItem>>> changed;
    bool collision = false;
    int rc = VisitQueriedGroups(query, true, &store, [&](const std::string& group, std::vector<KeychainItem> items) {
        const ChangeOutcome outcome = change(group, &items);
        if (outcome == ChangeOutcome::kNone) return true;
        collision = outcome == ChangeOutcome::kCollision;
        changed.emplace_back(group, std::move(items));
        return !collision;
    });
    if (rc != KEYCHAIN_STATUS_OK) return rc;
    if (collision) return KEYCHAIN_STATUS_DUPLICATE_ITEM;
    if (changed.empty()) return KEYCHAIN_STATUS_ITEM_NOT_FOUND;
    int refusal = g_writeRefusal.load();
    if (refusal != KEYCHAIN_STATUS_OK) return refusal;
    for (const auto& [group, items] : changed) {
        rc = store.Write(group, items);
        if (rc != KEYCHAIN_STATUS_OK) return rc;
    }
    return KEYCHAIN_STATUS_OK;
}

}  // namespace

KeychainSettings Keychain_DefaultSettings() {
    KeychainSettings s;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        s.rootFolder = std::string(xdg) + "/zqe/keychain";
    } else if (home != nullptr && home[0] == '/') {
        s.rootFolder = std::string(home) + "/.local/share/zqe/keychain";
    }
    s.bundleSeedId = kDefaultSeedId;
    s.bundleId = kDefaultBundleId;
    s.accessGroups = {s.bundleSeedId + ".qxtool", s.bundleSeedId + ".credentials",
                      s.bundleSeedId + "." + kDeveloperToolsGroup};
    return s;
}

int Keychain_Configure(const KeychainSettings& settings) {
    if (settings.bundleSeedId.empty() || settings.bundleId.empty()) return KEYCHAIN_STATUS_PARAM;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = settings;
    g_configured = true;
    return KEYCHAIN_STATUS_OK;
}

KeychainSettings Keychain_GetSettings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Settings();
}

int Keychain_Add(const KeychainItem& item, KeychainItem* added) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const KeychainSettings& s = Settings();
    if (!keychain_store::KnownAccessibility(item.accessibility)) return KEYCHAIN_STATUS_PARAM;
    KeychainItem stored = item;
    if (stored.accessGroup.empty()) stored.accessGroup = DefaultGroup(s);
    if (stored.accessGroup.size() > kMaxGroupLength) return KEYCHAIN_STATUS_PARAM;
    if (!IsEntitled(s, stored.accessGroup)) return KEYCHAIN_STATUS_MISSING_ENTITLEMENT;

    LockedStore store;
    int rc = store.Open(s.rootFolder, true);
    if (rc != KEYCHAIN_STATUS_OK) return rc;
    std::vector<KeychainItem> items;
    rc = store.Read(stored.accessGroup, &items);
    if (rc != KEYCHAIN_STATUS_OK) return rc;
    for (const auto& existing : items) {
        if (SameKey(existing, stored)) return KEYCHAIN_STATUS_DUPLICATE_ITEM;
    }
    int refusal = g_writeRefusal.load();
    if (refusal != KEYCHAIN_STATUS_OK) return refusal;
    items.push_back(stored);
    rc = store.Write(stored.accessGroup, items);
    if (rc == KEYCHAIN_STATUS_OK && added != nullptr) *added = stored;
    return rc;
}

int Keychain_CopyMatching(const KeychainQuery& query, KeychainItem* result) {
    if (result == nullptr) return KEYCHAIN_STATUS_PARAM;
    std::lock_guard<std::mutex> lock(g_mutex);
    LockedStore store;
    bool found = false;
    int rc = VisitQueriedGroups(query, false, &store, [&](const std::string&, std::vector<KeychainItem> items) {
        for (auto& item : items) {
            if (Matches(query, item)) {
                *result = std::move(item);
                found = true;
                return false;
            }
        }
        return true;
    });
    if (rc != KEYCHAIN_STATUS_OK) return rc;
    return found ? KEYCHAIN_STATUS_OK : KEYCHAIN_STATUS_ITEM_NOT_FOUND;
}

int Keychain_Update(const KeychainQuery& query, const KeychainItem& replacement) {
    if (!keychain_store::KnownAccessibility(replacement.accessibility)) return KEYCHAIN_STATUS_PARAM;
    return ChangeMatching(query, [&](const std::string& group, std::vector<KeychainItem>* items) {
        std::vector<size_t> replaced;
        for (size_t i = 0; i < items->size(); ++i) {
            KeychainItem& item = (*items)[i];
            if (!Matches(query, item)) continue;
            replaced.push_back(i);
            item = replacement;
            item.accessGroup = group;
        }
        if (replaced.empty()) return ChangeOutcome::kNone;
        return CollidesWithOthers(*items, replaced) ? ChangeOutcome::kCollision : ChangeOutcome::kChanged;
    });
}

int Keychain_Delete(const KeychainQuery& query) {
    return ChangeMatching(query, [&](const std::string&, std::vector<KeychainItem>* items) {
        const size_t before = items->size();
        std::erase_if(*items, [&](const KeychainItem& item) { return Matches(query, item); });
        return items->size() != before ? ChangeOutcome::kChanged : ChangeOutcome::kNone;
    });
}

uint64_t Keychain_WriteCount() { return g_writeCount.load(); }

void Keychain_SetWriteRefusal(int status) { g_writeRefusal.store(status); }

std::string Keychain_GroupFilePath(const std::string& group) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return WithoutTrailingSlashes(Settings().rootFolder) + "/" + keychain_store::GroupFileName(group);
}
