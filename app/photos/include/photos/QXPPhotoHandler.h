// The small photo operations every photo screen and the photo data layer share: the ids
// under which photos and their derived files are downloaded and cached; size, date and
// count texts; orientation mappings; the photo detail alert; temporary image files for
// sharing; the camera start with its free-space check.
//
// Class operations only, no state. Every operation may run on any thread, except
// showPhotoDetail and callSystemCamera, which run on the main thread.
#ifndef ZQE_APP_PHOTOS_QXPPHOTOHANDLER_H
#define ZQE_APP_PHOTOS_QXPPHOTOHANDLER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSDate.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"
#include "photos/QXPPhoto.h"
#include "uikit/UIImage.h"

class UIViewController;
class UIImagePickerControllerDelegate;

// Free space at or below which the camera does not open.
inline constexpr uint64_t kQXPCameraMinimumFreeSpace = 3ull * 1024 * 1024;

class QXPPhotoHandler {
public:
    // objectID "," albumObjectId: the id a cloud photo is queued and reported under.
    static std::string setDownloadObjectId(const QXPPhoto& photo);
    // The same id of a photo known by its id and its album's (collection) id.
    static std::string downloadObjectIdOf(const std::string& photoId, const std::string& albumId);
    // The part before the first comma (the whole text without one). Ids may hold commas
    // themselves: code that knows the request or the photo matches the whole id instead.
    static std::optional<std::string> getDownloadPhotoObjectId(const std::optional<std::string>& text);
    // The part after the first comma up to the next; nothing without a comma.
    static std::optional<std::string> getDownloadAlbumObjectId(const std::optional<std::string>& text);
    static std::string getThumbnailObjectId(const std::string& objectId);  // "thumbnail-" + id
    static std::string getCacheObjectId(const std::string& objectId);      // "cache-" + id
    static bool isThumbnailPhotoObject(const std::string& text);
    static bool isCachePhotoObject(const std::string& text);
    static bool isThumbnailOrCachePhotoObject(const std::string& text);

    // "%0.0f KB" up to 1 MiB (and for negative sizes), else "%0.0f MB".
    static std::string getFileSize(int64_t bytes);
    // "yyyy/MM/dd a hh:mm:ss" of a date (a box holding a date) or of an Exif date text
    // ("yyyy:MM:dd HH:mm:ss", device time zone); nothing for anything else.
    static std::optional<std::string> getFormatDateString(const NSValueBox& value);
    // "N photos, M videos" from the app's string table.
    static std::string getAlbumDescription_videos(int photos, int videos);
    // Photos of types 1, 3 and 5 that are no multi-picture files.
    static int getPhotosCount(const std::vector<QXPPhotoPtr>& photos);
    // Cloud photos, cloud videos and Photrail items can be deleted.
    static bool checkCanDeletable(const QXPPhoto& photo);
    // Exif orientation (1-8) to the image orientation code (UIImageOrientation).
    static int32_t getCloudImageOrientation(int64_t exifOrientation);
    // A decoded Photrail file's orientation code combined with the user's rotation.
    static int32_t mappingPhotrailPhotoOrientation_qxpPhoto(int32_t decoded, const QXPPhoto& photo);
    // The text with percent escapes for what a URL does not allow (UTF-8), as a URL.
    static std::optional<NSURL> getEncodingURL(const std::optional<std::string>& text);
    static std::optional<NSURL> getFileURL(const std::optional<std::string>& path);
    // The thumbnail or the display image of a photo from what is on the device.
    static UIImagePtr getImageFromURL_getThumbnail(const QXPPhoto& photo, bool thumbnail);

    // The "Detail" alert with the photo's name, resolution, size and date.
    static void showPhotoDetail(const QXPPhoto& photo);
    // The message showPhotoDetail shows; nothing for types 0 and above 5.
    static std::optional<std::string> photoDetailMessage(const QXPPhoto& photo);

    // Writes `data` into the system temporary folder under a file name made from `title`
    // (never a path outside that folder; a title with nothing safe left gets a generated
    // name) and returns the path. With `isPhoto` the image is redrawn upright and encoded
    // as PNG when the extension is exactly "PNG", else JPEG at full quality; data that
    // does not decode writes no file. A multi-picture title (extension "MPO") keeps the
    // bytes as they are when the first picture needs no turning (Exif orientation 1 or
    // none); otherwise its upright first picture is written under the title's name with
    // the extension "JPG", and that path is returned. The write is atomic.
    static std::string saveTmpImageFile_setTitle_isPhoto(const std::string& data, const std::string& title,
                                                         bool isPhoto);

    // Free bytes of the file system of the app's documents folder; 0 when unreadable.
    static uint64_t getFreeDiskspace();
    // The library access check, then the camera picker (or the alerts that stop it).
    static void callSystemCamera_fromViewController(const std::shared_ptr<UIImagePickerControllerDelegate>& delegate,
                                                    const std::shared_ptr<UIViewController>& presenter);
};

#endif
