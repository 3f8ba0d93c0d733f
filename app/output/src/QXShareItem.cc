/*
 * Builds share items from a URL plus an optional MIME type, data or file name, and wraps plain
 * URLs for the activity sheet. It also decides whether a path lies in a temporary folder, by
 * resolving both paths and comparing them piece by piece.
 */
#include "output/QXShareItem.h"

#include <filesystem>
#include <system_error>

#include "cloud/QXFilePathManager.h"
#include "foundation/NSFileManager.h"

QXShareItemPtr QXShareItem::initWithURL_byMimeType(const NSURL& url, std::optional<std::string> mimetype) {
    auto item = std::make_shared<QXShareItem>(url);
    item->mimetype_ = std::move(mimetype);
    return item;
}

QXShareItemPtr QXShareItem::initWithURL_byMimeType_withFileName(const NSURL& url, std::optional<std::string> mimetype,
                                                                std::optional<std::string> fileName) {
    auto item = initWithURL_byMimeType(url, std::move(mimetype));
    item->fileName_ = std::move(fileName);
    return item;
}

QXShareItemPtr QXShareItem::initWithURL_byData(const NSURL& url, std::optional<std::string> data) {
    auto item = std::make_shared<QXShareItem>(url);
    item->data_ = std::move(data);
    return item;
}

QXShareItemPtr QXShareItem::initWithURL_byData_withFileName(const NSURL& url, std::optional<std::string> data,
                                                            std::optional<std::string> fileName) {
    auto item = initWithURL_byData(url, std::move(data));
    item->fileName_ = std::move(fileName);
    return item;
}

NSValueBox QXShareItem_ActivityItemForURL(const NSURL& url) { return NSValueBox(std::make_shared<NSURLObject>(url)); }

// Yields a URL only for items wrapped as an NSURLObject; text or any other object gives nullopt.
std::optional<NSURL> QXShareItem_URLOfActivityItem(const NSValueBox& item) {
    if (auto object = item.objectAs<NSURLObject>()) return object->url();
    return std::nullopt;
}

namespace {

// The path with "." and ".." resolved and the symbolic links of its existing part
// followed, so a name cannot point out of a folder it seems to lie in.
std::filesystem::path resolved(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
    // A failed resolution gives an empty path, which isInside refuses, so an error counts as not
    // temporary.
    return ec ? std::filesystem::path() : p;
}

// Compares whole components rather than text, so /a/bc is not inside /a/b.
bool isInside(const std::filesystem::path& file, const std::filesystem::path& folder) {
    // An empty folder has no components to differ in and would otherwise match every file.
    if (file.empty() || folder.empty()) return false;
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;  // the trailing separator of a folder path
        if (f == file.end() || *f != *d) return false;
    }
    // Something must remain after the folder's part, so a folder is not inside itself.
    return f != file.end();
}

}  // namespace

bool QXShareItem_IsShareTemporaryFile(const std::string& path) {
    // An empty path names no file, so it is refused before any resolving.
    if (path.empty()) return false;
    const auto file = resolved(path);
    // The app's temporary folder lies inside the system's, which therefore covers both.
    return isInside(file, resolved(NSTemporaryDirectory())) ||
           isInside(file, resolved(QXFilePathManager::getTemporaryDirectory()));
}
