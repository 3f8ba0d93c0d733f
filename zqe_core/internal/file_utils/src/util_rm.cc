#include "file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "log.h"
#include "vpl_error.h"
#include "vpl_fs.h"

namespace {

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int LastError() { return VPLError_XlatErrno(errno); }

// One directory of the walk. It is reached only through its parent's open descriptor and
// its name there, opened without following a link, so that nothing swapped in after the
// listing (a link to a folder outside the tree) is ever entered.
struct Frame {
    Frame(std::string p, std::string n, size_t parentIndex)
        : path(std::move(p)), name(std::move(n)), parent(parentIndex) {}

    std::string path;  // for log lines only
    std::string name;  // the entry name in the parent; the top frame has none
    size_t parent = 0;
    int fd = -1;
    bool kept = false;              // something in or below it stays, so it stays too
    std::set<std::string> keptDirs;  // subdirectories that stay
};

class Walk {
public:
    explicit Walk(const std::string& top) { frames_.emplace_back(top, "", 0); }
    ~Walk() {
        for (Frame& f : frames_) closeFd(f);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Depth-first with an explicit stack: a directory stays below its subdirectories and
    // is listed again once they are done; its files are gone by then, and its remaining
    // subdirectories are the ones that stay.
    int run() {
        while (!frames_.empty()) {
            const size_t top = frames_.size() - 1;
            if (frames_[top].fd < 0 && !open(top)) {
                pop(top);
                continue;
            }
            bool pushedChild = false;
            if (!list(top, &pushedChild)) {
                pop(top);
                continue;
            }
            if (pushedChild) continue;
            Frame& d = frames_[top];
            if (d.kept) {
                LOG_INFO("Skipping delete of dir(%s)", d.path.c_str());
                keep(top);  // and so its parent stays
            } else {
                closeFd(d);
                const int rc = top == 0 ? rmdir(d.path.c_str()) : unlinkat(frames_[d.parent].fd, d.name.c_str(), AT_REMOVEDIR);
                if (rc != 0) {
                    const int err = LastError();
                    LOG_ERROR("rmdir unsuccessful: %s, (%d)", d.path.c_str(), err);
                    result_ = err;
                    keep(top);
                }
            }
            pop(top);
        }
        return result_;
    }

private:
    bool open(size_t i) {
        Frame& f = frames_[i];
        f.fd = i == 0 ? ::open(f.path.c_str(), kDirOpenFlags) : openat(frames_[f.parent].fd, f.name.c_str(), kDirOpenFlags);
        if (f.fd >= 0) return true;
        const int err = LastError();
        LOG_ERROR("Error(%d) opening %s", err, f.path.c_str());
        // The tree stays, so the removal must not look like a success.
        result_ = err;
        keep(i);
        return false;
    }

    // Lists frame `i` once: removes its files and links, pushes its subdirectories.
    // False when it cannot be listed (it is then kept).
    bool list(size_t i, bool* pushedChild) {
        const int listingFd = dup(frames_[i].fd);
        DIR* dir = listingFd < 0 ? nullptr : fdopendir(listingFd);
        // The copy shares the position of the frame's descriptor, which a first listing
        // left at the end.
        if (dir != nullptr) rewinddir(dir);
        if (dir == nullptr) {
            const int err = LastError();
            if (listingFd >= 0) close(listingFd);
            LOG_ERROR("Error(%d) opening %s", err, frames_[i].path.c_str());
            result_ = err;
            keep(i);
            return false;
        }
        const int fd = frames_[i].fd;
        std::vector<Frame> children;
        for (struct dirent* entry; (entry = readdir(dir)) != nullptr;) {
            const std::string name(entry->d_name);
            if (name == "." || name == "..") continue;
            std::string entryPath;
            Util_AppendToPath(frames_[i].path, name, entryPath);
            struct stat st;
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                LOG_ERROR("Error(%d) using stat on (%s,%s), type:%d", LastError(), frames_[i].path.c_str(), name.c_str(),
                          static_cast<int>(entry->d_type));
                continue;
            }
            // Only a real directory is descended into; a link to one is removed as a file.
            if (S_ISDIR(st.st_mode)) {
                if (frames_[i].keptDirs.count(name) == 0) children.emplace_back(entryPath, name, i);
                continue;
            }
            if (unlinkat(fd, name.c_str(), 0) != 0) {
                const int err = LastError();
                LOG_ERROR("File unlink unsuccessful: %s, (%d)", entryPath.c_str(), err);
                result_ = err;
            }
        }
        closedir(dir);
        *pushedChild = !children.empty();
        for (Frame& child : children) frames_.push_back(std::move(child));
        return true;
    }

    void keep(size_t i) {
        frames_[i].kept = true;
        if (i == 0) return;
        Frame& parent = frames_[frames_[i].parent];
        parent.kept = true;
        parent.keptDirs.insert(frames_[i].name);
    }

    void pop(size_t i) {
        closeFd(frames_[i]);
        frames_.pop_back();
    }

    static void closeFd(Frame& f) {
        if (f.fd >= 0) close(f.fd);
        f.fd = -1;
    }

    std::vector<Frame> frames_;
    int result_ = VPL_OK;
};

}  // namespace

int Util_rmFileOpenHandleSafe(const std::string& path, const std::string& /*tempDeleteDir*/) {
    return VPLFile_Delete(path.c_str());
}

int Util_rmRecursive(const std::string& givenPath, const std::string& tempDeleteDir) {
    // "link/" would name the folder a link points to; the walk never follows a link, so
    // the path is taken without its trailing "/" and a link is removed as a link.
    std::string path = Util_TrimTrailingSlashes(givenPath);
    if (path.empty() && !givenPath.empty()) path = "/";
    VPLFS_stat_t st;
    int rc = VPLFS_Stat(path.c_str(), &st);
    if (rc == VPL_ERR_NOENT) {
        LOG_WARN("removing path %s that does not exist.%d. Count as success.", givenPath.c_str(), rc);
        return VPL_OK;
    }
    if (rc != VPL_OK) {
        // Only a missing path is success: anything else may hide a tree still there.
        LOG_ERROR("VPLFS_Stat(%s) failed: %d", givenPath.c_str(), rc);
        return rc;
    }
    if (st.type != VPLFS_TYPE_DIR) {
        rc = Util_rmFileOpenHandleSafe(path, tempDeleteDir);
        if (rc != VPL_OK) {
            LOG_ERROR("File unlink unsuccessful: %s, (%d)", path.c_str(), rc);
        }
        return rc;
    }
    Walk walk(path);
    return walk.run();
}

int Util_RemoveUnkeptFiles(const std::string& givenDir, const std::function<bool(const std::string&)>& ours,
                           const std::set<std::string>& keep) {
    const std::string dir = Util_TrimTrailingSlashes(givenDir);
    const int fd = ::open(dir.c_str(), kDirOpenFlags);
    if (fd < 0) return errno == ENOENT ? 0 : LastError();
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const int rc = LastError();
        ::close(fd);
        return rc;
    }
    std::vector<std::string> gone;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !ours(name) || keep.count(name) != 0) continue;
        // Examined without following a link: only a plain file of this folder goes.
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        gone.push_back(name);
    }
    int deleted = 0;
    for (const std::string& name : gone) {
        if (::unlinkat(fd, name.c_str(), 0) == 0) {
            ++deleted;
            LOG_INFO("Deleted stray file %s/%s", dir.c_str(), name.c_str());
        } else if (errno != ENOENT) {
            LOG_WARN("Failed to delete stray file %s/%s: %d", dir.c_str(), name.c_str(), LastError());
        }
    }
    ::closedir(listing);  // closes fd as well
    return deleted;
}
