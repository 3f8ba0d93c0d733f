#include "cloud/QXFilePathManager.h"

#include <cstdint>
#include <functional>
#include <mutex>

#include "base/QXPAppLog.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"

namespace {

constexpr char kAppFolderName[] = "norvel";

// One remembered folder: the path and the sandbox roots it was worked out under.
struct RememberedPath {
    std::mutex mutex;
    bool known = false;
    uint64_t generation = 0;
    std::string path;

    // The remembered path, or `workOut`'s answer remembered from now on.
    std::string get(const std::function<std::string()>& workOut) {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t now = NSSandbox_RootsGeneration();
        if (!known || generation != now) {
            path = workOut();
            generation = now;
            known = true;
        }
        return path;
    }
};

RememberedPath& documentPath() {
    static auto* p = new RememberedPath;
    return *p;
}
RememberedPath& cachesPath() {
    static auto* p = new RememberedPath;
    return *p;
}
RememberedPath& temporaryPath() {
    static auto* p = new RememberedPath;
    return *p;
}

std::string firstDirectory(NSSearchPathDirectory which) {
    const auto found = NSSearchPathForDirectoriesInDomains(which, NSUserDomainMask, true);
    return found.empty() ? std::string() : found[0];
}

// Marks a folder just made as left out of backups. Where the file system keeps no
// extended attributes the mark cannot be set; the folder is usable all the same.
void excludeFromBackup(const std::string& path) {
    NSError error;
    if (!NSFileManager::defaultManager().setExcludedFromBackup(path, true, &error))
        QXPAppLog("Error excluding %@ from backup %@", NSString::lastPathComponent(path), error.localizedDescription);
}

}  // namespace

std::string QXFilePathManager::getDocumentDirectory() {
    return documentPath().get([] {
        const std::string path = NSString::stringByAppendingPathComponent(firstDirectory(NSDocumentDirectory),
                                                                          kAppFolderName);
        NSFileManager& fm = NSFileManager::defaultManager();
        if (!fm.fileExistsAtPath(path)) {
            fm.createDirectoryAtPath_withIntermediateDirectories_error(path, true, nullptr);
            excludeFromBackup(path);
        }
        return path;
    });
}

std::string QXFilePathManager::getCachesDirectory() {
    return cachesPath().get([] {
        const std::string docs = firstDirectory(NSDocumentDirectory);
        const std::string path = NSString::stringByAppendingPathComponent(
            NSString::stringByAppendingPathComponent(docs, kAppFolderName), "Caches");
        NSFileManager& fm = NSFileManager::defaultManager();
        if (!fm.fileExistsAtPath(path)) {
            const std::string old = getOldCachesDirectory();
            if (fm.fileExistsAtPath(old)) {
                // The move needs the folder it moves into; on a fresh install that is the
                // document folder, made (and kept out of backups) as it always is.
                getDocumentDirectory();
                fm.moveItemAtPath_toPath_error(old, path, nullptr);
            }
            // A move that could not be made still leaves a caches folder.
            if (!fm.fileExistsAtPath(path)) fm.createDirectoryAtPath_withIntermediateDirectories_error(path, true, nullptr);
            NSFileManager::defaultManager().setExcludedFromBackup(path, true, nullptr);
        }
        return path;
    });
}

std::string QXFilePathManager::getOldCachesDirectory() {
    const std::string path = NSString::stringByAppendingPathComponent(firstDirectory(NSCachesDirectory), kAppFolderName);
    NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(path, true, nullptr);
    return path;
}

std::string QXFilePathManager::getTemporaryDirectory() {
    return temporaryPath().get([] {
        std::string root = NSTemporaryDirectory();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        const std::string path = NSString::stringByAppendingPathComponent(root, kAppFolderName);
        NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(path, true, nullptr);
        return path;
    });
}

std::string QXFilePathManager::getCopiesDirectory() {
    std::string root = NSTemporaryDirectory();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::string path = NSString::stringByAppendingPathComponent(root, "copies");
    NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(path, true, nullptr);
    return path;
}
