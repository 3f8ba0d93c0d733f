/*
 * Turns inotify events on a folder tree into one callback per burst of changes. The constructor
 * watches the tree and starts a thread that waits on the inotify descriptor and on an eventfd that
 * the destructor writes to. Each batch with a relevant event raises the shared generation and
 * starts a main-queue timer, which calls back only if no later batch has raised it again.
 */
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

LibraryWatcher::LibraryWatcher(std::string root, std::chrono::milliseconds quiet, std::function<void()> changed)
    : root_(std::move(root)), quiet_(quiet), changed_(std::move(changed)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (fd_ < 0 || stopFd_ < 0) return;
    addTree(root_);
    thread_ = std::thread([this] { run(); });
}

LibraryWatcher::~LibraryWatcher() {
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        (void)!write(stopFd_, &one, sizeof one);
    }
    // The thread polls both descriptors, so it has to end before they are closed.
    if (thread_.joinable()) thread_.join();
    // A quiet-period timer still pending finds the generation moved on and does nothing.
    generation_->fetch_add(1);
    if (fd_ >= 0) close(fd_);
    if (stopFd_ >= 0) close(stopFd_);
}

void LibraryWatcher::addTree(const std::string& dir) {
    if (watches_.size() >= 4096) return;
    int wd = inotify_add_watch(fd_, dir.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return;
    watches_[wd] = dir;
    // The watch is in place before the folder is listed, so a subfolder made meanwhile is reported
    // as an event instead of being missed.
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st{};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) addTree(path);
    }
    closedir(d);
}

void LibraryWatcher::run() {
    alignas(inotify_event) char buf[8192];
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) continue;
        bool relevant = false;
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + e->len;
            // Events were dropped, so something may have changed unseen.
            if (e->mask & IN_Q_OVERFLOW) {
                relevant = true;
                continue;
            }
            if (e->len && e->name[0] == '.') continue;  // hidden files and the temporaries of atomic writes
            relevant = true;
            auto dir = watches_.find(e->wd);
            if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && dir != watches_.end())
                addTree(dir->second + "/" + e->name);
            if (e->mask & IN_DELETE_SELF) watches_.erase(e->wd);
        }
        if (!relevant) continue;
        // Each change restarts the quiet period; only the timer of the last change posts.
        uint64_t mine = generation_->fetch_add(1) + 1;
        // The timer can outlive this object, so it holds copies and a weak pointer, not `this`.
        // With two batches the values are 1 and 2; the first timer finds 2 and does nothing.
        std::weak_ptr<std::atomic<uint64_t>> generation = generation_;
        std::function<void()> changed = changed_;
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, std::chrono::nanoseconds(quiet_).count()), dispatch_get_main_queue(),
                       [generation, mine, changed] {
                           auto g = generation.lock();
                           if (g && g->load() == mine) changed();
                       });
    }
}
