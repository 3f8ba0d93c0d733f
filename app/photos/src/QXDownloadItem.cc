/*
 * Sorts file extensions into photo, video and music by looking them up in fixed upper-case lists,
 * and takes an error back out of a notification's user info.
 */
#include "photos/QXDownloadItem.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

bool upperIsOneOf(const std::string& extension, std::initializer_list<std::string_view> names) {
    std::string upper = extension;
    // Folds ASCII letters only, whatever the locale: "jpeg" becomes "JPEG" and matches, while
    // ".jpg" becomes ".JPG" and fails, so callers must strip the dot first.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    return std::find(names.begin(), names.end(), upper) != names.end();
}

}  // namespace

bool QXFileFormat::isPhotoForFormat(const std::string& extension) {
    return upperIsOneOf(extension, {"JPG", "JPE", "JPEG", "BMP", "BMPF", "GIF", "ICO", "PNG", "TIF", "TIFF", "XBM", "MPO"});
}

bool QXFileFormat::isVideoForFormat(const std::string& extension) {
    return upperIsOneOf(extension, {"3GP", "MPG", "AVI", "MP4", "MOV", "M4V", "MPV", "FLV"});
}

bool QXFileFormat::isMusicForFormat(const std::string& extension) {
    return upperIsOneOf(extension, {"MP3", "AAC", "AIFF", "WAV", "M4A", "M4P"});
}

std::optional<NSError> QXErrorFromUserInfo(const NSDictionary& userInfo) {
    auto box = userInfo.objectForKey("error").objectAs<QXErrorBox>();
    if (!box) return std::nullopt;
    return box->error;
}
