// The photo library over one folder: the XDG Pictures folder by default (a setting). It is
// the one "Saved Photos" group (kind 16); its files (JPEG, PNG, GIF, TIFF, WebP, MPO,
// MOV, MP4, M4V; hidden and symlinked folders skipped) are its assets, oldest first.
//
// Asset URLs ("assets-library://asset/asset.JPG?id=<UUID>&ext=JPG") stay stable across
// runs and renames through an index database in the caches folder (path, inode, size,
// modification time, date, pixel size, orientation, type). Every call re-reads the folder
// so that what it answers matches the disk.
//
// Every asynchronous call ends in exactly one result or failure block, run on the main
// queue; refused access (the setting, or a folder that is there but cannot be read)
// always reaches the failure block. A folder that is not there refuses nothing: the
// library is empty, and the first saved picture makes the folder. A missing asset is a
// failure, never an empty success. Changes in the folder
// (inotify) are posted once per quiet period as ALAssetsLibraryChangedNotification with
// the library as sender.
//
// Saving writes "IMG_yyyyMMdd_HHmmss[-n].JPG" (or the video's extension) into the
// "Camera Roll" subfolder, whole or not at all.
//
// Thread safety: library calls may be made from any thread; their work runs on the
// library's own serial queue. Assets, groups and representations are immutable snapshots
// and may be read from any thread.
#ifndef ZQE_PLATFORM_ASSETS_ALASSETSLIBRARY_H
#define ZQE_PLATFORM_ASSETS_ALASSETSLIBRARY_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/NSObject.h"
#include "dispatch/dispatch.h"
#include "foundation/NSError.h"
#include "foundation/NSValueBox.h"
#include "foundation/NSString.h"
#include "imageio/ImageIO.h"
#include "uikit/UIImage.h"

#define ALAssetsLibraryChangedNotification "ALAssetsLibraryChangedNotification"
#define ALAssetsLibraryErrorDomain "ALAssetsLibraryErrorDomain"
// Codes of ALAssetsLibraryErrorDomain.
constexpr long ALAssetsLibraryWriteFailedError = -3300;
constexpr long ALAssetsLibraryWriteBusyError = -3301;
constexpr long ALAssetsLibraryDataUnavailableError = -3310;   // unreadable or vanished file
constexpr long ALAssetsLibraryAccessUserDeniedError = -3311;
constexpr long ALAssetsLibraryAssetNotFoundError = -3312;
constexpr long ALAssetsLibraryDataTooLargeError = -3313;      // over the whole-read cap

// Group kinds.
constexpr uint32_t ALAssetsGroupSavedPhotos = 1 << 4;  // 16
constexpr uint32_t ALAssetsGroupAll = 0xFFFFFFFF;

// Authorization.
enum ALAuthorizationStatus {
    ALAuthorizationStatusNotDetermined = 0,
    ALAuthorizationStatusRestricted = 1,
    ALAuthorizationStatusDenied = 2,
    ALAuthorizationStatusAuthorized = 3,
};

// Property keys and values.
#define ALAssetPropertyType "ALAssetPropertyType"
#define ALAssetPropertyDate "ALAssetPropertyDate"
#define ALAssetPropertyDuration "ALAssetPropertyDuration"
#define ALAssetPropertyOrientation "ALAssetPropertyOrientation"
#define ALAssetPropertyAssetURL "ALAssetPropertyAssetURL"
#define ALAssetPropertyRepresentations "ALAssetPropertyRepresentations"
#define ALAssetPropertyURLs "ALAssetPropertyURLs"
#define ALAssetTypePhoto "ALAssetTypePhoto"
#define ALAssetTypeVideo "ALAssetTypeVideo"
#define ALAssetTypeUnknown "ALAssetTypeUnknown"
#define ALAssetsGroupPropertyName "ALAssetsGroupPropertyName"
#define ALAssetsGroupPropertyType "ALAssetsGroupPropertyType"
#define ALAssetsGroupPropertyPersistentID "ALAssetsGroupPropertyPersistentID"
#define ALAssetsGroupPropertyURL "ALAssetsGroupPropertyURL"


struct ALAssetsLibrarySettings {
    // The library folder; empty: `xdg-user-dir PICTURES` (XDG_PICTURES_DIR of
    // user-dirs.dirs, else ~/Pictures).
    std::string libraryRoot;
    bool denied = false;          // the "denied" setting: every call fails as refused
    std::string indexPath;        // empty: "assets-index.sqlite" in the caches folder
    std::chrono::milliseconds changeQuietPeriod{500};
    uint64_t wholeReadCap = 64ull * 1024 * 1024;  // ALAssetRepresentation::dataWithCap
};
void ALAssetsLibrary_SetSettings(const ALAssetsLibrarySettings& settings);
ALAssetsLibrarySettings ALAssetsLibrary_Settings();
// The library folder the settings give.
std::string ALAssetsLibrary_LibraryRoot();

// What the index knows of one file.
struct ALAssetRecord {
    std::string uuid, path, ext;  // ext upper-case ("JPG")
    bool video = false;
    uint64_t size = 0;
    double date = 0;       // seconds since 1970: Exif DateTimeOriginal, else mtime
    int width = 0, height = 0;
    int exifOrientation = 1;
    double duration = 0;   // seconds, videos (MOV/MP4 header), else 0
};

class ALAssetRepresentation {
public:
    explicit ALAssetRepresentation(ALAssetRecord record) : r_(std::move(record)) {}
    std::string url() const;
    std::string filename() const;
    std::string UTI() const;
    int64_t size() const { return static_cast<int64_t>(r_.size); }
    // Stored pixel size (width, height).
    std::pair<int, int> dimensions() const { return {r_.width, r_.height}; }
    // ALAssetOrientation (the image orientation 0-7: up, down, left, right, mirrored ...).
    int orientation() const;
    double scale() const { return 1.0; }
    // The image's properties in ImageIO's shape ({Exif}, {TIFF}, PixelWidth, ...).
    NSDictionary metadata() const;
    // The stored image at full size (no orientation applied); null for videos or failure.
    CGImageRef fullResolutionImage() const;
    // Copies up to `length` bytes from `offset` into `buffer`; returns how many. 0 at the
    // end; 0 with *error (ALAssetsLibraryDataUnavailableError) when the file is gone or
    // unreadable or the offset lies beyond the end.
    size_t getBytes_fromOffset_length_error(uint8_t* buffer, int64_t offset, size_t length, NSError* error) const;
    // The whole file, refused with ALAssetsLibraryDataTooLargeError above the cap.
    std::optional<std::string> dataWithCap(NSError* error) const;
    // Streams the file into `path` in 16 KiB pieces (a temporary beside it, renamed when
    // complete). False with *error on failure, leaving no partial file.
    bool copyToPath(const std::string& path, NSError* error) const;

private:
    ALAssetRecord r_;
};

class ALAsset : public NSObject {
public:
    explicit ALAsset(ALAssetRecord record) : r_(std::move(record)) {}
    // Type (text), Date (NSDate), Duration (seconds; videos), Orientation (number),
    // AssetURL (text), URLs and Representations; nil for other keys.
    NSValueBox valueForProperty(const std::string& property) const;
    std::shared_ptr<ALAssetRepresentation> defaultRepresentation() const;
    // 150 x 150, centre-cropped, upright; a video's from its first frame (kept in a
    // "posters" folder beside the index); null on failure.
    CGImageRef thumbnail() const;
    // Longest side 256, upright, aspect kept (videos as above); null on failure.
    CGImageRef aspectRatioThumbnail() const;
    const ALAssetRecord& record() const { return r_; }

private:
    ALAssetRecord r_;
};

class ALAssetsGroup : public NSObject {
public:
    ALAssetsGroup(std::string name, std::string persistentID, std::vector<ALAssetRecord> assets)
        : name_(std::move(name)), id_(std::move(persistentID)), assets_(std::move(assets)) {}
    NSValueBox valueForProperty(const std::string& property) const;
    long numberOfAssets() const { return static_cast<long>(assets_.size()); }
    // The thumbnail of the newest asset, or null.
    CGImageRef posterImage() const;
    // Calls `block` with each asset and its index, oldest first, then once with null and
    // NSNotFound (the end call). Setting *stop ends the list (the end call still comes).
    // Runs on the calling thread.
    void enumerateAssetsUsingBlock(const std::function<void(std::shared_ptr<ALAsset>, long, bool*)>& block) const;

private:
    std::string name_, id_;
    std::vector<ALAssetRecord> assets_;
};

class AssetIndex;
class LibraryWatcher;

class ALAssetsLibrary : public NSObject {
public:
    using GroupBlock = std::function<void(std::shared_ptr<ALAssetsGroup>, bool* stop)>;
    using FailureBlock = std::function<void(const NSError&)>;
    using AssetBlock = std::function<void(std::shared_ptr<ALAsset>)>;
    using WriteBlock = std::function<void(const std::string& assetURL, const NSError& error)>;

    // A library over the settings' folder; it watches the folder for changes until it is
    // destroyed.
    static std::shared_ptr<ALAssetsLibrary> create();
    ~ALAssetsLibrary() override;
    ALAssetsLibrary(const ALAssetsLibrary&) = delete;
    ALAssetsLibrary& operator=(const ALAssetsLibrary&) = delete;

    static ALAuthorizationStatus authorizationStatus();

    // The groups of `types` (only Saved Photos exists), each to `block`, then `block`
    // with null (the end call); refused access calls only `failure`.
    void enumerateGroupsWithTypes_usingBlock_failureBlock(uint32_t types, GroupBlock block, FailureBlock failure);
    // The asset of `url`; unknown or vanished assets and refused access call `failure`.
    void assetForURL_resultBlock_failureBlock(const std::string& url, AssetBlock result, FailureBlock failure);
    // JPEG (quality 1.0) of `image` with `metadata` into the Camera Roll; the completion
    // gets the new asset's URL, or an empty URL and the error. A null image does nothing.
    void writeImageToSavedPhotosAlbum_metadata_completionBlock(const CGImageRef& image, const NSDictionary& metadata,
                                                               WriteBlock completion);
    // Encoded image bytes as they are (with `metadata` merged into a JPEG when given).
    void writeImageDataToSavedPhotosAlbum_metadata_completionBlock(const std::string& data, const NSDictionary& metadata,
                                                                   WriteBlock completion);
    // The video file at `path`, copied.
    void writeVideoAtPathToSavedPhotosAlbum_completionBlock(const std::string& path, WriteBlock completion);

private:
    ALAssetsLibrary();
    std::vector<ALAssetRecord> scan(NSError* error);
    void deliverWrite(WriteBlock completion, const std::string& url, const NSError& error);
    void saveFile(const std::function<bool(const std::string& path, NSError*)>& write, const std::string& ext,
                  WriteBlock completion);

    dispatch_queue_t queue_;
    std::unique_ptr<AssetIndex> index_;  // used on queue_ only
    std::unique_ptr<LibraryWatcher> watcher_;
};

// UIKit's saving functions, over a process-wide library. The completion (optional) gets
// the error ("no error" on success).
void UIImageWriteToSavedPhotosAlbum(const CGImageRef& image, std::function<void(const NSError&)> completion);
// The same for a UIImage, saved as it is seen (its orientation drawn into the pixels); a
// null image reports a write failure.
void UIImageWriteToSavedPhotosAlbum(const UIImagePtr& image, std::function<void(const NSError&)> completion);
void UISaveVideoAtPathToSavedPhotosAlbum(const std::string& path, std::function<void(const NSError&)> completion);

#endif
