#include "photos/QXPPhotoHandler.h"

#include "foundation/NSString.h"

namespace {
constexpr const char* kThumbnailPrefix = "thumbnail-";
constexpr const char* kCachePrefix = "cache-";
}  // namespace

std::string QXPPhotoHandler::getThumbnailObjectId(const std::string& objectId) { return kThumbnailPrefix + objectId; }

std::string QXPPhotoHandler::getCacheObjectId(const std::string& objectId) { return kCachePrefix + objectId; }

int32_t QXPPhotoHandler::getCloudImageOrientation(int64_t exif) {
    switch (exif) {
        case 2: return 4;
        case 3: return 1;
        case 4: return 5;
        case 5: return 6;
        case 6: return 3;
        case 7: return 7;
        case 8: return 2;
        default: return 0;
    }
}

std::optional<NSURL> QXPPhotoHandler::getEncodingURL(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return NSURL::URLWithString(NSString::stringByAddingPercentEscapesUsingEncoding(*text));
}
