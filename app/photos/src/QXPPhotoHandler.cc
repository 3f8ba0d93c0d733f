/*
 * Stateless helpers for photo records: they build and split object ids, format sizes, dates and
 * counts, load pictures, write temporary copies and open the camera. Ids are plain strings, with a
 * prefix marking a thumbnail or cached picture and a comma joining photo and album, so the
 * builders and the parsers must agree on both marks. Dates are read and printed in the system time
 * zone. Most of the lookups answer null, empty or zero when their input is missing, and callers
 * must handle that. The one value kept between calls is the counter behind generated file names.
 */
#include "photos/QXPPhotoHandler.h"

#include <unistd.h>

#include <atomic>
#include <random>

#include "base/QXPAppLog.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXFilePathManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "foundation/NSString.h"
#include "imageio/ImageIO.h"
#include "media/UIImagePickerController.h"
#include "photos/QXPImageOrientation.h"
#include "ui/QXAlertView.h"
#include "ui/QXPErrorAlertHandler.h"
#include "uikit/UIViewController.h"

namespace {
constexpr const char* kThumbnailPrefix = "thumbnail-";
constexpr const char* kCachePrefix = "cache-";
}  // namespace

std::string QXPPhotoHandler::getThumbnailObjectId(const std::string& objectId) { return kThumbnailPrefix + objectId; }

std::string QXPPhotoHandler::getCacheObjectId(const std::string& objectId) { return kCachePrefix + objectId; }

int32_t QXPPhotoHandler::getCloudImageOrientation(int64_t exif) { return QXPImageOrientationFromExif(exif); }

// Escaping comes first because URLWithString rejects characters a URL may not hold, such as a
// space: "a b.jpg" has to become "a%20b.jpg". No text gives no URL.
std::optional<NSURL> QXPPhotoHandler::getEncodingURL(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return NSURL::URLWithString(NSString::stringByAddingPercentEscapesUsingEncoding(*text));
}

std::string QXPPhotoHandler::setDownloadObjectId(const QXPPhoto& photo) {
    return downloadObjectIdOf(photo.objectID(), photo.albumObjectId());
}

// The comma is the separator the two parsers below split on, so a photo id must not contain one.
// Photo "p1" in album "a1" gives "p1,a1"; an empty album id still leaves the trailing comma.
std::string QXPPhotoHandler::downloadObjectIdOf(const std::string& photoId, const std::string& albumId) {
    return photoId + "," + albumId;
}

std::optional<std::string> QXPPhotoHandler::getDownloadPhotoObjectId(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Without a comma, find gives npos and substr returns the whole text, so a bare photo id
    // passes through unchanged.
    return text->substr(0, text->find(','));
}

std::optional<std::string> QXPPhotoHandler::getDownloadAlbumObjectId(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const size_t comma = text->find(',');
    // A text without a comma names no album, which differs from "p1,", where the album is present
    // but empty.
    if (comma == std::string::npos) return std::nullopt;
    const size_t next = text->find(',', comma + 1);
    // The album ends at a second comma if there is one. For "p1,a1,x" the commas are at 2 and 5,
    // so two characters from position 3 are taken, "a1"; for "p1,a1" the rest of the text is.
    return text->substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
}

// Searching backwards from position 0 can only match at the very start, so an id with the prefix
// further inside does not count and the rest of the text is not scanned.
bool QXPPhotoHandler::isThumbnailPhotoObject(const std::string& text) { return text.rfind(kThumbnailPrefix, 0) == 0; }

bool QXPPhotoHandler::isCachePhotoObject(const std::string& text) { return text.rfind(kCachePrefix, 0) == 0; }

bool QXPPhotoHandler::isThumbnailOrCachePhotoObject(const std::string& text) {
    return isThumbnailPhotoObject(text) || isCachePhotoObject(text);
}

// Exactly 1 MiB still counts as kilobytes: 1048576 gives "1024 KB", 1048577 gives "1 MB". Both
// forms round to whole units, so 500 bytes read "0 KB".
std::string QXPPhotoHandler::getFileSize(int64_t bytes) {
    constexpr int64_t kMiB = 1048576;
    if (bytes <= kMiB) return NSString::stringWithFormat("%0.0f KB", static_cast<double>(bytes) / 1024.0);
    return NSString::stringWithFormat("%0.0f MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
}

namespace {

std::string formatDate(const NSDate& date, const char* pattern) {
    NSDateFormatter formatter;
    formatter.setDateFormat(pattern);
    formatter.setTimeZone(NSTimeZone::systemTimeZone());
    return formatter.stringFromDate(date);
}

// EXIF separates the date parts with colons and this text carries no zone, so it is read as system
// local time. formatDate prints in the same zone, which keeps the clock time: "2019:05:04
// 15:30:00" comes out as 2019/05/04, half past three in the afternoon. Text of another shape gives
// no date.
std::optional<NSDate> exifDate(const std::string& text) {
    NSDateFormatter formatter;
    formatter.setDateFormat("yyyy:MM:dd HH:mm:ss");
    formatter.setTimeZone(NSTimeZone::systemTimeZone());
    return formatter.dateFromString(text);
}

// Only a count of exactly 1 takes the singular key; 0 takes the plural. The localized string is
// itself the format, so each translation must hold one integer placeholder.
std::string countText(const char* singular, const char* plural, int count) {
    const std::string key = count == 1 ? singular : plural;
    return NSString::stringWithFormat(NSBundle::mainBundle().localizedStringForKey_value_table(key, "", ""), count);
}

}  // namespace

// Accepts a box holding either a date or EXIF-style text. Any other content, or text that does not
// parse, gives nullopt.
std::optional<std::string> QXPPhotoHandler::getFormatDateString(const NSValueBox& value) {
    std::optional<NSDate> date;
    if (const NSDate* d = value.date()) {
        date = *d;
    } else if (const std::string* text = value.string()) {
        date = exifDate(*text);
    }
    if (!date) return std::nullopt;
    return formatDate(*date, "yyyy/MM/dd a hh:mm:ss");
}

// Parts with a count of zero or less are left out, so 3 photos and 1 video give the plural photo
// text, a comma and the singular video text, while 0 and 2 give the video text alone.
std::string QXPPhotoHandler::getAlbumDescription_videos(int photos, int videos) {
    if (photos > 0) {
        std::string text = countText("STRING_COUNT_PHOTO", "STRING_COUNT_PHOTOS", photos);
        if (videos > 0) text += ", " + countText("STRING_COUNT_VIDEO", "STRING_COUNT_VIDEOS", videos);
        return text;
    }
    if (videos > 0) return countText("STRING_COUNT_VIDEO", "STRING_COUNT_VIDEOS", videos);
    // None is counted in the plural, as the string table's languages count ("0 Photos").
    return countText("STRING_COUNT_PHOTO", "STRING_COUNT_PHOTOS", 0);
}

// Counts still pictures only: videos, multi-picture (MPO) items and null entries are passed over,
// so the result can be smaller than the list.
int QXPPhotoHandler::getPhotosCount(const std::vector<QXPPhotoPtr>& photos) {
    int count = 0;
    for (const auto& photo : photos) {
        if (!photo) continue;
        const int32_t t = photo->type();
        if ((t == QXPPhotoTypeAssetsPhoto || t == QXPPhotoTypeCloudPhoto || t == QXPPhotoTypePhotrail) &&
            !photo->isMPO()) {
            ++count;
        }
    }
    return count;
}

// These are the types QXPPhotoManager's delete methods act on; items of the device library are not
// among them. Keep both places in step when a type is added.
bool QXPPhotoHandler::checkCanDeletable(const QXPPhoto& photo) {
    const int32_t t = photo.type();
    return t == QXPPhotoTypeCloudPhoto || t == QXPPhotoTypeCloudVideo || t == QXPPhotoTypePhotrail;
}

int32_t QXPPhotoHandler::mappingPhotrailPhotoOrientation_qxpPhoto(int32_t decoded, const QXPPhoto& photo) {
    const int32_t rotation = photo.rotation();
    // Rows: the decoded code 1, 2, 3; columns: the user's rotation 0, 1, 2, 3 (and any other).
    static const int32_t kTable[3][4] = {{1, 0, 3, 2}, {2, 3, 1, 0}, {3, 2, 0, 1}};
    // A code outside 1 to 3 has no row in the table, so the user's rotation is returned untouched,
    // even when it lies outside 0 to 3.
    if (decoded < 1 || decoded > 3) return rotation;
    // Clamping to the last column keeps the index inside the table for negative or large
    // rotations. Decoded 2 with rotation 1 reads row 1, column 1 and gives 3; decoded 2 with
    // rotation 7 reads column 3 and gives 0.
    const int column = rotation >= 0 && rotation <= 2 ? rotation : 3;
    return kTable[decoded - 1][column];
}

std::optional<NSURL> QXPPhotoHandler::getFileURL(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return NSURL::fileURLWithPath(*path);
}

namespace {
UIImagePtr imageAtURL(const std::optional<NSURL>& url) {
    if (!url) return nullptr;
    // imageWithContentsOfFile wants a file system path, so a file URL is first reduced to its
    // path.
    return UIImage::imageWithContentsOfFile(url->isFileURL() ? NSString::pathOfFileURL(url->absoluteString())
                                                             : url->absoluteString());
}
}  // namespace

// Loads the picture synchronously, from disk or from the device library, and returns null when
// there is no source for it. The flag matters for Photrail and library items only.
UIImagePtr QXPPhotoHandler::getImageFromURL_getThumbnail(const QXPPhoto& photo, bool thumbnail) {
    switch (photo.type()) {
        case QXPPhotoTypePhotrail:
            return imageAtURL(thumbnail ? photo.thumbnailURL() : photo.localURL());
        case QXPPhotoTypeCloudPhoto:
            // A cloud photo gives its thumbnail whatever the flag says; the full picture is not
            // fetched here.
            return imageAtURL(photo.thumbnailURL());
        case QXPPhotoTypeAssetsPhoto:
        case QXPPhotoTypeAssetsVideo: {
            const auto asset = photo.asset();
            if (!asset) return nullptr;
            if (thumbnail) return UIImage::imageWithCGImage(asset->thumbnail());
            const auto rep = asset->defaultRepresentation();
            // The full-resolution bitmap comes as stored, without its turn, so the
            // representation's orientation has to go along or a portrait shot would show on its
            // side.
            return rep ? UIImage::imageWithCGImage_scale_orientation(rep->fullResolutionImage(), 1, rep->orientation())
                       : nullptr;
        }
        default:
            return nullptr;
    }
}

std::optional<std::string> QXPPhotoHandler::photoDetailMessage(const QXPPhoto& photo) {
    const int32_t t = photo.type();
    if (t == QXPPhotoTypeAssetsPhoto || t == QXPPhotoTypeAssetsVideo) {
        const auto asset = photo.asset();
        const auto rep = asset ? asset->defaultRepresentation() : nullptr;
        // Name, size and metadata all come from the representation, so without it there is no
        // message at all.
        if (!rep) return std::nullopt;
        const NSDictionary metadata = rep->metadata();
        std::optional<NSDate> date;
        // The time the picture was taken, from EXIF, is preferred. The library's own date is the
        // fallback when that entry is missing or does not parse, as can happen with videos or
        // screenshots.
        if (const std::string* text = metadata[kCGImagePropertyExifDictionary][kCGImagePropertyExifDateTimeOriginal].string()) {
            date = exifDate(*text);
        }
        if (!date) {
            const NSValueBox assetDate = asset->valueForProperty(ALAssetPropertyDate);
            if (const NSDate* d = assetDate.date()) date = *d;
        }
        const std::string name = rep->filename();
        const std::string width = metadata[kCGImagePropertyPixelWidth].stringValue();
        const std::string height = metadata[kCGImagePropertyPixelHeight].stringValue();
        const std::string size = getFileSize(rep->size());
        // With no date from either source the date line is dropped, not printed empty.
        if (!date) {
            return NSString::stringWithFormat("Photo name: %@\nResolution: %@x%@ pixels\nFile size: %@\n", name, width,
                                              height, size);
        }
        return NSString::stringWithFormat("Photo name: %@\nResolution: %@x%@ pixels\nFile size: %@\nDate & time: %@",
                                          name, width, height, size, formatDate(*date, "yyyy/MM/dd a hh:mm"));
    }
    // These records carry their details as fields, so no file is opened. A missing date leaves the
    // text after the label empty, unlike the library branch above, which drops the label too.
    if (t == QXPPhotoTypeCloudPhoto || t == QXPPhotoTypeCloudVideo || t == QXPPhotoTypePhotrail) {
        const auto date = photo.dateTime();
        return NSString::stringWithFormat("Photo name: %@\nResolution: %@ pixels\nFile size: %@\nDate & time: %@",
                                          photo.title(), photo.dimensions(),
                                          getFileSize(static_cast<int64_t>(photo.fileSize())),
                                          date ? formatDate(*date, "yyyy/MM/dd a hh:mm") : std::string());
    }
    return std::nullopt;
}

void QXPPhotoHandler::showPhotoDetail(const QXPPhoto& photo) {
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::string("Detail"), photoDetailMessage(photo), {}, std::string("OK"), {});
    alert->show();
}

namespace {

// A name no other call of this process or another one takes.
std::string generatedFileName() {
    // The counter keeps calls within this process apart, also across threads, and the process id
    // separates running processes. The random part covers a later process that gets the same id
    // and starts counting from 0 again.
    static std::atomic<uint64_t> counter{0};
    std::random_device device;
    return NSString::stringWithFormat("tmp-%d-%llu-%08x", static_cast<int>(::getpid()),
                                      static_cast<unsigned long long>(counter.fetch_add(1)), device());
}

// Writes the copy at `path`, replacing any file of that name. When it cannot be written
// (a full disk) no file of that name is left: the callers share or cast whatever file the
// path names, and an earlier copy of the title is another picture than this one.
void writeCopy(const std::optional<std::string>& bytes, const std::string& path) {
    NSError error;
    // Missing bytes mean there is no picture to store: the write is skipped and the code falls
    // through to the removal, without a log line, since no write failed. A successful atomic write
    // replaces the old file in one step.
    if (bytes && NSData_writeToFile_atomically(*bytes, path, true, &error)) return;
    if (bytes) QXPAppLog("temporary copy not written: %@, %@", path, error.localizedDescription);
    NSFileManager::defaultManager().removeItemAtPath_error(path, nullptr);
}

}  // namespace

// Returns the path the copy was meant for even when nothing could be written, so callers have to
// check that the file exists. With isPhoto false the bytes are stored as they are; otherwise the
// picture is decoded, turned upright and encoded again.
std::string QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(const std::string& data, const std::string& title,
                                                               bool isPhoto) {
    // The title comes from the cloud or the library: only its last component, made safe,
    // names the file, so the file lands directly in the temporary folder.
    std::string name = safeFileNameComponent(title);
    // A bare "_" is taken as a title that left no usable name. A generated name keeps such items
    // from overwriting one another.
    if (name == "_") name = generatedFileName();
    std::string path = NSString::stringByAppendingPathComponent(QXFilePathManager::getCopiesDirectory(), name);
    if (!isPhoto) {
        writeCopy(data, path);
        return path;
    }
    auto source = CGImageSourceCreateWithData(data);
    CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0);
    // Data that does not decode is not stored under a picture's name; the call with no bytes also
    // clears an earlier copy at that path.
    if (!image) {
        writeCopy(std::nullopt, path);
        return path;
    }
    const int exif = CGImageSourceCopyPropertiesAtIndex(source, 0)[kCGImagePropertyOrientation].intValue();
    if (NSString::uppercaseString(NSString::pathExtension(name)) == "MPO") {
        // A multi-picture file that needs no turning goes as stored, every picture in
        // it. Turned upright, only its first picture is left, an ordinary JPEG, and its
        // name says so: a recipient never gets a ".MPO" holding one picture.
        if (exif <= 1) {
            writeCopy(data, path);
            return path;
        }
        // Only the path changes; name keeps its MPO extension, so the encoder choice below falls
        // to JPEG. "IMG_1.MPO" with orientation 6 is returned as "IMG_1.JPG", so callers must use
        // the returned path and not rebuild it from the title.
        path = NSString::stringByAppendingPathExtension(NSString::stringByDeletingPathExtension(path), "JPG");
    }
    CGImageRef upright = ImageIO_RedrawUpright(image, exif);
    const auto bytes = NSString::pathExtension(name) == "PNG" ? ImageIO_EncodePNG(upright)
                                                              : ImageIO_EncodeJPEG(upright, 1.0);
    writeCopy(bytes, path);
    return path;
}

// Returns the free bytes of the volume holding the documents folder; only the log line is in MiB.
// A failed lookup gives 0, which a caller cannot tell from a full disk, so the camera check below
// then reports no space.
uint64_t QXPPhotoHandler::getFreeDiskspace() {
    const auto folders = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
    NSError error;
    const auto attributes = folders.empty() ? std::nullopt
                                            : NSFileManager::defaultManager().attributesOfFileSystemForPath_error(
                                                  folders.front(), &error);
    if (!attributes) {
        QXPAppLog("Error Obtaining System Memory Info: Domain = %@, Code = %ld", error.domain, error.code);
        return 0;
    }
    QXPAppLog("Memory Capacity of %llu MiB with %llu MiB Free memory available.",
              static_cast<unsigned long long>(attributes->systemSize / 1024 / 1024),
              static_cast<unsigned long long>(attributes->systemFreeSize / 1024 / 1024));
    return attributes->systemFreeSize;
}

// Enumerating the saved photos serves as the permission check: the first answer means access was
// granted and leads on to the camera, the failure block means it was refused. The picker may
// therefore appear after this method has returned.
void QXPPhotoHandler::callSystemCamera_fromViewController(
    const std::shared_ptr<UIImagePickerControllerDelegate>& delegate, const std::shared_ptr<UIViewController>& presenter) {
    // The beta-testing checkpoint is kept as a line of the app log.
    QXPAppLog("Launch Embedded Camera");
    auto library = ALAssetsLibrary::create();
    // The library calls the block once per group and once more with a null group at the end, so
    // the flag lets only the first call go on; otherwise a second picker could be presented. It is
    // shared because the block outlives this function.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Held weakly so that a pending answer does not keep the delegate alive. The presenter and the
    // library are captured strongly, which keeps both alive as long as the block is held.
    std::weak_ptr<UIImagePickerControllerDelegate> weakDelegate = delegate;
    library->enumerateGroupsWithTypes_usingBlock_failureBlock(
        ALAssetsGroupSavedPhotos,
        [answered, weakDelegate, presenter, library](std::shared_ptr<ALAssetsGroup>, bool* stop) {
            if (stop) *stop = true;
            // The group itself is ignored, so a library without any saved photos still counts as
            // access granted. exchange marks and tests in one step, which holds even if calls came
            // from different threads.
            if (answered->exchange(true)) return;
            QXPAppLog("access camera success");
            QXPSettingViewController::setAccessPhotoPermissionValue(true);
            QXPSettingViewController::setAccessAssetsOnceValue(true);
            // Checked only after the permission values are stored, so a full disk does not make
            // access look refused.
            if (getFreeDiskspace() <= kQXPCameraMinimumFreeSpace) {
                QXPErrorAlertHandler::showNoFreeSpace();
                return;
            }
            auto picker = UIImagePickerController::init();
            picker->setSourceType(UIImagePickerControllerSourceTypeCamera);
            picker->setDelegate(weakDelegate);
            if (presenter) presenter->presentViewController_animated_completion(picker, true, nullptr);
        },
        [](const NSError&) {
            QXPErrorAlertHandler::showAccessCameraAlert();
            QXPSettingViewController::setAccessPhotoPermissionValue(false);
        });
}
