/*
 * Turns a two-level download folder into photo records and deletes the files of one such record.
 * The folder reader dates each file by its image metadata or, failing that, by its name, both
 * reduced to one digit string and read as a number. Deletion relies on canonical paths to prove
 * that a record's files lie inside the download folder.
 */
#include "cloud/QXPhotrail.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/QXPAppLog.h"
#include "cloud/QXCCDICommander.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "imageio/ImageIO.h"

namespace {

// 99 is above any base used here, so a character that is no digit ends the number.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

std::string withoutCharacters(std::string text, const char* drop) {
    text.erase(std::remove_if(text.begin(), text.end(),
                              [drop](char c) { return std::char_traits<char>::find(drop, std::strlen(drop), c); }),
               text.end());
    return text;
}

// The text of `key` in the sub-dictionary `dictionaryKey` when that dictionary has at
// least one entry and carries the key.
std::optional<std::string> dateText(const NSDictionary& properties, const char* dictionaryKey, const char* key) {
    const NSDictionary* d = properties.objectForKey(dictionaryKey).dictionary();
    if (!d || d->count() == 0 || !d->contains(key)) return std::nullopt;
    return d->objectForKey(key).stringValue();
}

// The canonical path of an existing item (links followed); nullopt when there is none.
std::optional<std::string> canonicalPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

}  // namespace

// Reads a leading number the way strtoull does with base 0: "0x1F" gives 31, "017" gives 15 and
// "2014x5" gives 2014. Text with no leading digit, or empty text, gives 0.
uint64_t QXPhotrailReadDateDigits(const std::string& text) {
    size_t i = 0;
    unsigned base = 10;
    // The prefix counts only when a hex digit follows; "0xg" is taken as octal and gives 0.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text.size() > 2 &&
        digitValue(text[2]) < 16) {
        base = 16;
        i = 2;
    } else if (!text.empty() && text[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int d = digitValue(text[i]);
        if (d >= static_cast<int>(base)) break;
        // Tested before multiplying, since the product could wrap round; a number too large, such
        // as twenty nines, gives UINT64_MAX.
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return UINT64_MAX;
        value = value * base + static_cast<uint64_t>(d);
    }
    return value;
}

// The Exif digitized date comes first, then the TIFF date, then the file name. "2014:05:06
// 07:08:09" and "20140506_070809.jpg" both become 20140506070809, so dates from either source
// compare directly. A name such as "IMG_2014.jpg" starts with a letter and gives 0.
uint64_t QXPhotrailDateNumber(const NSDictionary& properties, const std::string& fileName) {
    std::optional<std::string> text = dateText(properties, kCGImagePropertyExifDictionary,
                                               kCGImagePropertyExifDateTimeDigitized);
    if (!text) text = dateText(properties, kCGImagePropertyTIFFDictionary, kCGImagePropertyTIFFDateTime);
    if (text) return QXPhotrailReadDateDigits(withoutCharacters(*text, ": "));
    return QXPhotrailReadDateDigits(withoutCharacters(NSString::stringByDeletingPathExtension(fileName), "_"));
}

uint64_t QXPhotrailDateOfFile(const std::string& path) {
    NSDictionary properties;
    // The image source reads the whole file; one far larger than any photo (a video
    // someone put there) is dated by its name rather than read into memory.
    struct stat st {};
    // Only regular files are opened as images. Anything else leaves the properties empty, which
    // makes the name decide the date.
    const bool readable = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                          static_cast<uint64_t>(st.st_size) <= kQXPhotrailImageReadLimit;
    if (readable)
        if (CGImageSourceRef source = CGImageSourceCreateWithURL(path))
            properties = CGImageSourceCopyPropertiesAtIndex(source, 0);
    return QXPhotrailDateNumber(properties, NSString::lastPathComponent(path));
}

// Appends the photos found to the list and returns whether everything could be listed. On false
// the list still receives what was found, so it may be incomplete.
bool QXPhotrailReadFolder(const std::string& downloadFolder, std::vector<QXPhotoPtr>& list) {
    NSFileManager& fm = NSFileManager::defaultManager();
    std::vector<QXPhotoPtr> found;
    const auto top = fm.contentsOfDirectoryAtPath_error(downloadFolder, nullptr);
    bool whole = top.has_value();
    for (const std::string& folderName : top.value_or(std::vector<std::string>{})) {
        if (folderName.empty() || folderName[0] == '.') continue;
        const std::string folder = NSString::stringByAppendingPathComponent(downloadFolder, folderName);
        // A plain file of the first level cannot be listed and so gives nothing.
        const auto entries = fm.contentsOfDirectoryAtPath_error(folder, nullptr);
        if (!entries) {
            bool isFolder = false;
            // Only a real folder that cannot be listed makes the result partial; a plain file at
            // this level does not.
            if (fm.fileExistsAtPath_isDirectory(folder, &isFolder) && isFolder) whole = false;
            continue;
        }
        const int32_t count = static_cast<int32_t>(entries->size());
        for (size_t i = 0; i < entries->size(); ++i) {
            const std::string& name = (*entries)[i];
            const std::string path = folder + "/" + name;
            auto photo = std::make_shared<QXPhoto>();
            photo->id = path;
            photo->title = name;
            // The position in the folder's listing, fixed before the sort below, so it need not
            // match the order in the final list.
            photo->index = static_cast<int32_t>(i);
            photo->albumName = QXPhotrailAlbumName;
            photo->albumTotalCount = static_cast<uint64_t>(count);
            photo->albumTotalSize = 0;
            photo->dateTime = QXPhotrailDateOfFile(path);
            photo->dateTimeUpdate = 0;
            const auto attributes = fm.attributesOfItemAtPath_error(path, nullptr);
            photo->fileSize = attributes ? attributes->fileSize : 0;
            photo->fileFormat = NSString::pathExtension(name);
            photo->thumbnailUrl = path;
            photo->url = path;
            found.push_back(std::move(photo));
        }
    }
    // Only the new photos are sorted; those already in the caller's list keep their places ahead
    // of them. Equal titles from different folders stay in listing order.
    std::stable_sort(found.begin(), found.end(), [](const QXPhotoPtr& a, const QXPhotoPtr& b) {
        return NSString::compare(*a->title, *b->title) == NSOrderedAscending;
    });
    list.insert(list.end(), found.begin(), found.end());
    return whole;
}

// Returns 0 once the named files have been dealt with, also when none of them exists any more. A
// record of another album, or one with a path that fails the checks, is refused and nothing is
// removed.
int QXPhotrailDeleteItem(const QXPhotoPtr& photo, const std::string& downloadFolder) {
    if (!photo || photo->albumName != std::optional<std::string>(QXPhotrailAlbumName)) return QX_ERROR_REQUIRED_MISSING;
    // Resolved like the file paths below, so a link somewhere above the download folder does not
    // make its own files look foreign.
    const auto home = canonicalPath(downloadFolder);
    // Every named path that exists must be a file inside the download folder before
    // anything is removed: a record from elsewhere (a media-server album that happens to
    // be called "Photrail") must not remove files of the app or the user.
    std::vector<std::string> toRemove;
    for (const std::optional<std::string>* address : {&photo->url, &photo->thumbnailUrl}) {
        if (!*address || (*address)->empty()) continue;
        struct stat st {};
        // lstat looks at the link itself, so a dangling link is not mistaken for a missing file;
        // it fails to resolve below and is refused.
        if (::lstat((*address)->c_str(), &st) != 0) continue;  // already gone
        const auto real = canonicalPath(**address);
        struct stat target {};
        const bool isFile = real && ::stat(real->c_str(), &target) == 0 && !S_ISDIR(target.st_mode);
        if (!home || !real || !isFile || *real == *home || !QXPathIsInside(*real, *home)) {
            QXPAppLog("Refused to delete %@: not a Photrail file", **address);
            return QX_ERROR_REQUIRED_MISSING;
        }
        // Records made by QXPhotrailReadFolder carry the same path in both fields, so a path is
        // listed once.
        if (std::find(toRemove.begin(), toRemove.end(), *real) == toRemove.end()) toRemove.push_back(*real);
    }
    // Runs only after both addresses have passed, so a refusal of the second cannot leave the
    // first already deleted.
    for (const std::string& path : toRemove) NSFileManager::defaultManager().removeItemAtPath_error(path, nullptr);
    return 0;
}
