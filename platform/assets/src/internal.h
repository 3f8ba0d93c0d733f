// The library's index database and its folder watcher.
#ifndef ZQE_PLATFORM_ASSETS_INTERNAL_H
#define ZQE_PLATFORM_ASSETS_INTERNAL_H

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets/ALAssetsLibrary.h"

// The index: one SQLite file; one connection, used on the library's queue only.
class AssetIndex {
public:
    explicit AssetIndex(std::string path);
    ~AssetIndex();
    // Brings the index in line with the files under `root` and answers every asset,
    // oldest first. False when the index cannot be opened.
    bool sync(const std::string& root, std::vector<ALAssetRecord>& out);

private:
    bool open();
    std::optional<ALAssetRecord> describe(const std::string& path, const struct stat& st);
    std::string path_;
    sqlite3* db_ = nullptr;
};

// Watches the library folder and its subfolders (inotify) and calls `changed` once the
// folder has been quiet for the quiet period after a change (on the dispatch clock).
class LibraryWatcher {
public:
    LibraryWatcher(std::string root, std::chrono::milliseconds quiet, std::function<void()> changed);
    ~LibraryWatcher();  // stops and joins

private:
    void run();
    void addTree(const std::string& dir);
    std::string root_;
    std::chrono::milliseconds quiet_;
    std::function<void()> changed_;
    int fd_ = -1, stopFd_ = -1;
    std::map<int, std::string> watches_;
    std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::thread thread_;
};

// Files the library takes, by extension (upper-case); none for others.
std::optional<bool> AssetTypeIsVideo(const std::string& ext);
// Duration in seconds of a MOV/MP4 file from its movie header; 0 when not found.
double AssetVideoDuration(const std::string& path);

#endif
