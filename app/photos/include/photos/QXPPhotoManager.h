// The application-wide photo facade: the screens reach photos and albums of every source
// through it without knowing the source. It holds no photo data of its own: each
// operation looks at the photo's `type` or the album's `albumType` and hands the work to
// the source that owns it (the device library, the cloud photo library and its mirror,
// the older cloud front, the photo store, the Photrail uploader, the download engine).
//
// Deliveries: enumeration of album types 2 and 4, deletion and the keep-offline
// completion run on the caller's thread before the operation returns; the device-library
// operations (album types 0 and 1, the camera roll, album sizes and the asset reads)
// deliver later, on the thread on which the library answers. No delivery is moved to the
// main thread.
//
// Thread safety: the manager holds no lock over the sources; the sources guard
// themselves. The lazy first binding of the three sources is safe from any thread: every
// caller sees one and the same object.
#ifndef ZQE_APP_PHOTOS_QXPPHOTOMANAGER_H
#define ZQE_APP_PHOTOS_QXPPHOTOMANAGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets/ALAssetsLibrary.h"
#include "dispatch/NSObject.h"
#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "foundation/NSValueBox.h"
#include "net/NSURLConnection.h"
#include "photos/QXPCacheManager.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPPhoto.h"
#include "photos/QXPResizeOperation.h"
#include "uikit/UIImage.h"

class QDDownloadManager;
class QXPAssetsManager;
class QXPCloudPhotoManager2;
class QXCCDManager;
class QXPDatabaseManager;
class QXPPhotrailManager;

class QXPPhotoManager;
using QXPPhotoManagerPtr = std::shared_ptr<QXPPhotoManager>;

class QXPPhotoManager : public NSObject, public QXPCloudNotificationDelegate {
public:
    // The photo download status a download record's status reads as, for
    // `isDownloadedPhoto` (0 downloading -> 2, 1 done -> 3, 2 paused -> 2, 3 waiting -> 1,
    // 4 cancelled -> 0, 5 failed -> 1, anything else -> 0).
    static int32_t downloadedPhotoStatusForRecordStatus(int recordStatus);
    // The photo download status `getDownloadStatus` sets for a download record's status
    // (0 -> 2, 1 -> 3, 2 -> 1, 3 -> 1, 4 -> 0, 5 -> 2, anything else -> 0).
    static int32_t photoDownloadStatusForRecordStatus(int recordStatus);

    using AlbumBlock = std::function<void(QXPAlbumPtr album)>;
    using SizeBlock = std::function<void(bool ok, int64_t size)>;
    // Content: a flat list or (by month) a month table (QXPPhotoLibrary of the older front).
    using ContentBlock = std::function<void(bool* stop, const QXPPhotoLibrary& content)>;
    using LibraryBlock = std::function<void(bool* stop, int32_t count, const QXPPhotoLibrary& content)>;
    using PhotosBlock = std::function<void(bool* stop, std::vector<QXPPhotoPtr> photos)>;
    using CompletionBlock = std::function<void()>;
    using CountBlock = std::function<void(int32_t count)>;
    using DataBlock = std::function<void(std::optional<NSData> data)>;
    using AssetBlock = std::function<void(std::shared_ptr<ALAsset> asset)>;
    // Called with the path of the finished copy, or with none when the asset is missing
    // or could not be read whole (no partial file is left then).
    using SavedPathBlock = std::function<void(std::optional<std::string> path)>;

    // The one manager of the process, made on first use from any thread; never released.
    static QXPPhotoManagerPtr defaultPhotoManager();
    // A manager of its own (tests): its sources are bound as for the shared one unless set.
    static QXPPhotoManagerPtr create();
    // `manager` as the image source of the viewer's fetches (QXPResizeOperation): its
    // downloaded image and its cached image, the latter handed over as a UIImage. The
    // shell registers the shared manager with QXPSetDefaultPhotoImageSource at start-up.
    static std::shared_ptr<QXPPhotoImageSource> imageSourceFor(QXPPhotoManagerPtr manager);

    QXPPhotoManager();
    ~QXPPhotoManager() override;
    QXPPhotoManager(const QXPPhotoManager&) = delete;
    QXPPhotoManager& operator=(const QXPPhotoManager&) = delete;

    // --- sources ---
    // Lazy reads: the first read binds the shared source (once, safe from any thread);
    // an object given to a setter stays in use.
    std::shared_ptr<QXPAssetsManager> assetManager();
    void setAssetManager(std::shared_ptr<QXPAssetsManager> manager);
    std::shared_ptr<QXPCloudPhotoManager> cloudPhotoManager();
    void setCloudPhotoManager(std::shared_ptr<QXPCloudPhotoManager> manager);
    std::shared_ptr<QXPCloudPhotoManager2> cloudPhotoManager2();
    void setCloudPhotoManager2(std::shared_ptr<QXPCloudPhotoManager2> manager);
    // The photo store (rotations) and the Photrail uploader (deletion of stream items):
    // the shared ones unless set. The download engine is the images group's.
    std::shared_ptr<QXPDatabaseManager> databaseManager();
    void setDatabaseManager(std::shared_ptr<QXPDatabaseManager> manager);
    std::shared_ptr<QXPPhotrailManager> photrailManager();
    void setPhotrailManager(std::shared_ptr<QXPPhotrailManager> manager);

    // --- albums and enumeration ---
    // Every cloud album, without their photo lists (only content kept on the device with
    // the hide-online-content preference on).
    std::vector<QXPAlbumPtr> getAlbums();
    // The whole cloud photo library as an album of type 3.
    QXPAlbumPtr getPhotoLibraryAlbum();
    // The camera-roll album, later, from the device library.
    void getCameraRollAlbum(AlbumBlock block);
    // Types 0 and 1 through the device library (later); type 2 at once with the album's
    // itemTotalSize; other types never call the block.
    void getAlbumTotalSize_usingBlock(const QXPAlbumPtr& album, SizeBlock block);
    // Type 3 reads the cloud photo library (buffered or at once, flat or by month); other
    // types go to enumeratePhotosInAlbum_usingBlock.
    void enumeratePhotosInAlbum_useBuffer_byMonth_usingBlock(const QXPAlbumPtr& album, bool useBuffer, bool byMonth,
                                                             ContentBlock block);
    void enumeratePhotoLibrary_useBuffer_usingBlock(bool byMonth, bool useBuffer, LibraryBlock block);
    // Types 0, 1 (later), 2 and 4 (at once); types 3, 5, 6 and others never call the block.
    void enumeratePhotosInAlbum_usingBlock(const QXPAlbumPtr& album, PhotosBlock block);
    int32_t getPhotrailCount();

    // --- keeping offline and downloads ---
    bool makeAvailableOfflineForPhoto_setHighPriority(const QXPPhotoPtr& photo, bool highPriority);
    bool makeAvailableOfflineForPhotos_setHighPriority(const std::vector<QXPPhotoPtr>& photos, bool highPriority);
    bool downloadPhotos_completion(const std::vector<QXPPhotoPtr>& photos, CompletionBlock completion);
    bool makeUnavailableOfflineForPhoto(const QXPPhotoPtr& photo);
    void removeCacheForPhotos(const std::vector<QXPPhotoPtr>& photos);
    bool unpinAlbum(const QXPAlbumPtr& album);
    void cancelDownloadPhoto(const QXPPhotoPtr& photo);
    void cancelDownloadPhotos(const std::vector<QXPPhotoPtr>& photos);
    bool cancelAllDownloadPhotos();
    std::vector<QXPPhotoPtr> getDownloadingPhotos();
    QXPPhotoPtr getDownloadingPhotoById(const std::string& objectId);
    int32_t isDownloadedPhoto(const QXPPhotoPtr& photo);
    void getDownloadStatus(const QXPPhotoPtr& photo);
    std::optional<NSURL> getLocalURLbyObjectId(const std::optional<std::string>& downloadObjectId);
    bool downloadVideoForViewer(const QXPPhotoPtr& photo);

    // --- rotation and deletion ---
    // YES when the code was saved (cloud photos: when the cloud accepted it).
    bool saveRotation_toPhoto(int32_t rotation, const QXPPhotoPtr& photo);
    // The first photo's type decides for the whole list. The block gets the number of
    // photos deleted. The result is true when a deletion failed.
    bool deletePhotos_completion_failed(const std::vector<QXPPhotoPtr>& photos, CountBlock completion);
    // The block gets 1 when the photo was deleted, 0 when not; the result is the same.
    bool deletePhoto_completion(const QXPPhotoPtr& photo, CountBlock completion);

    // --- device-library assets ---
    void getAssetByAssetUrl_usingBlock(const std::string& assetURL, AssetBlock block);
    // The whole asset in memory; empty data when the URL names no asset.
    void getNSDataByAssetUrl_usingBlock(const std::string& assetURL, DataBlock block);
    // Copies the asset to `path` in 16384-byte reads (an existing file is replaced). A
    // missing asset or a failed read removes the partial file and calls the block with
    // none.
    void saveAssetByAssetUrl_toPath_usingBlock(const std::string& assetURL, const std::string& path,
                                               SavedPathBlock block);
    // The copy itself, on the caller's thread: reads pieces of kAssetCopyPieceSize through
    // `read` (the representation's getBytes_fromOffset_length_error) from offset 0 until a
    // read gives 0 bytes, into a temporary beside `path` that replaces `path` when the
    // copy is complete. True when the whole content was written; on a read error or a
    // failed write, false and nothing is left at `path`.
    using PieceReader = std::function<size_t(uint8_t* buffer, int64_t offset, size_t length, NSError* error)>;
    static bool copyPiecesToPath(const PieceReader& read, const std::string& path);
    // The piece size of copyRepresentationToPath.
    static constexpr size_t kAssetCopyPieceSize = 16384;

    // --- thumbnails, images and caches ---
    // Deliveries hand the request code back unchanged with the picture (null when there
    // is none), so that a caller can drop an answer meant for a view it has reused. A
    // cancelled download never delivers. Roads and threads: library pictures and cache
    // hits on the caller's thread before the call returns; a cloud thumbnail on a worker
    // of the default global queue (file already there) or the download's thread; Photrail
    // thumbnails on the thumbnail queue, one at a time; a cloud full image or video still
    // on the caller's thread (file already there) or the download's thread.
    using ImageDeliveryBlock = std::function<void(int32_t requestCode, UIImagePtr image)>;
    // The picture is a UIImage or, for a multi-picture photo, a QXPMultiPictureObject.
    using PictureDeliveryBlock = std::function<void(int32_t requestCode, std::shared_ptr<NSObject> picture)>;

    // The download engine and the cloud manager the pictures come through. Lazy reads: the
    // first read binds the shared one; an object given to a setter stays in use.
    std::shared_ptr<QDDownloadManager> downloadManager();
    void setDownloadManager(std::shared_ptr<QDDownloadManager> manager);
    std::shared_ptr<QXCCDManager> ccdManager();
    void setCcdManager(std::shared_ptr<QXCCDManager> manager);

    // The rings: cloud thumbnails by `thumbnailObjectID`, Photrail thumbnails by `objectID`
    // (60 entries each; the oldest addition goes first).
    QXPCacheManagerPtr thumbnailCacheManager();
    void setThumbnailCacheManager(QXPCacheManagerPtr cache);
    QXPCacheManagerPtr photrailCacheManager();
    void setPhotrailCacheManager(QXPCacheManagerPtr cache);
    std::shared_ptr<NSThread> downloadThumbnailThread();
    void setDownloadThumbnailThread(std::shared_ptr<NSThread> thread);

    // Library types: the asset's (aspect-ratio) thumbnail at once. Cloud types: the ring
    // (with `useCache`), else the thumbnail file fetched at priority 0 and added to the
    // ring (with `useCache`). Photrail: the ring, else the stored thumbnail file, else one
    // made from the item's file and stored. Other types never call the block.
    void cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(const QXPPhotoPtr& photo,
                                                                                    bool aspectRatio, bool useCache,
                                                                                    int32_t requestCode,
                                                                                    ImageDeliveryBlock block);
    // At once, no fetching: a cloud photo's finished thumbnail file, a library asset's
    // aspect-ratio thumbnail; null otherwise.
    UIImagePtr getCachedThumbnailForPhoto(const QXPPhotoPtr& photo);
    // Cloud albums (types 2 and 3): queues the thumbnail fetch (its arrival is announced by
    // QDNotificationOnComplete) and returns null. Library albums: the poster image.
    UIImagePtr cachedThumbnailForAlbum(const QXPAlbumPtr& album);
    // No fetching: type 2 the finished thumbnail file, type 0 the group's poster; else null.
    UIImagePtr getCachedThumbnailForAlbum(const QXPAlbumPtr& album);
    // At once, no fetching: the kept-offline file of a cloud photo (multi-picture object
    // for MPO; above 6,000,000 pixels redrawn at the screen's size, upright), a Photrail
    // item's file, a library asset down to 640 pixels; null when there is none.
    std::shared_ptr<NSObject> getDownloadedImageForPhoto(const QXPPhotoPtr& photo);
    // Library: the asset down to 640 pixels, at once. Cloud photo: the full-screen cache
    // file ("cache-" + objectID), asked at the screen's height in pixels (the whole file
    // for MPO, delivered as a multi-picture object, localURL then naming it), priority 4.
    // Cloud video: its still image, priority 0. Photrail: the item's file, at once.
    void cachedImageForPhoto_usingBlock_withRequestCode(const QXPPhotoPtr& photo, PictureDeliveryBlock block,
                                                        int32_t requestCode);
    // The whole representation decoded to at most 640 pixels on its longer side, tagged
    // with the representation's scale and orientation; null when empty or unreadable.
    UIImagePtr fullSizeImageForAssetRepresentation(const std::shared_ptr<ALAssetRepresentation>& representation);
    // `image` drawn over a new context of `newSize` points at the screen's scale.
    UIImagePtr resizeImage_newSize(const UIImagePtr& image, CGSize newSize);
    // The bitmap drawn upright for an image orientation code 0-7, at full pixel size;
    // null (logged "Invalid image orientation") for any other code.
    UIImagePtr rotateImage_withOrientation(const UIImagePtr& image, int32_t orientation);
    // The shorter side brought to 90 points (phone) or 150 (tablet), proportions kept; an
    // image within that square comes back itself.
    UIImagePtr resizeThumbnailWithData(const UIImagePtr& image);
    // "<folder>/thumbnail-<title without extension>.JPG".
    static std::string getPhotrailThumbnailFileName_setDocPath(const std::string& title, const std::string& folder);
    // Deletes the full-screen cache downloads of `photos`; an empty list does nothing.
    void removeFullScreenCache(const std::vector<QXPPhotoPtr>& photos);
    void removeThumbnailCache();
    void removePhotrailThumbnailCache();
    // Deletes Photrail items from this device: the stream manager deletes them, and their
    // stored thumbnails and ring entries go (on the thumbnail queue, after any making of
    // them), so that nothing is kept for an item gone and a later item of the same title
    // or path gets a thumbnail of its own.
    void deletePhotrailItems(const std::vector<QXPPhotoPtr>& photos);
    // For the sign-out: every stored Photrail thumbnail and the ring go, after any making
    // of one under way, before it returns; the next account's items of the same titles
    // get thumbnails of their own. Never called on the thumbnail queue.
    void removeStoredPhotrailThumbnails();
    // Cancels the running batch thread and starts a new one over `photos`.
    void downloadThumbnailsWithThread(const std::vector<QXPPhotoPtr>& photos);
    // The batch thread's body: queues the thumbnails the download engine has no record of;
    // ends early when its thread is cancelled.
    void cachedThumbnailForPhoto(const std::vector<QXPPhotoPtr>& photos);
    // Cancels the batch thread and every priority-0 download (their blocks never run).
    void cancelThumbnailDownloading();
    // A file URL's image (same bitmap, scale and orientation); null without one.
    static UIImagePtr getImageFromURL(const std::optional<NSURL>& url);
    // The file's image squeezed into a square of 90 (phone) or 150 points; one within the
    // square comes back as it is.
    static UIImagePtr thumbnailWithContentsOfFile(const std::string& path);

private:
    // The stored thumbnails and ring entries of deleted Photrail items.
    void forgetPhotrailThumbnails(const std::vector<QXPPhotoPtr>& photos);
    // On the thumbnail queue, after any making under way: deletes the stored Photrail
    // thumbnails ("thumbnail-*.JPG" files of the folder) that no item of `photos`, the
    // stream's whole listing, uses; a title shared by several items keeps its file while
    // one of them is listed. Other entries of the folder stay.
    void keepOnlyPhotrailThumbnailsOf(const std::vector<QXPPhotoPtr>& photos);
    // --- thumbnails, images and caches, fields ---
    static UIImagePtr assetThumbnail(const std::shared_ptr<ALAsset>& asset, bool aspectRatio);
    // On the thumbnail queue: the Photrail thumbnail made from the item's file and stored
    // at `path`; null when the item cannot be read.
    UIImagePtr makePhotrailThumbnail(const QXPPhotoPtr& photo, const std::string& path);

    std::mutex imagesMutex_;
    std::shared_ptr<QDDownloadManager> downloadManager_;  // guarded by imagesMutex_
    std::shared_ptr<QXCCDManager> ccdManager_;            // guarded by imagesMutex_
    std::shared_ptr<NSThread> downloadThumbnailThread_;   // guarded by imagesMutex_

    // The thumbnail queue and the two ring caches of 60 entries, made by the constructor.
    dispatch_queue_t thumbnailQueue_;
    QXPCacheManagerPtr photrailCache_;
    QXPCacheManagerPtr thumbnailCache_;

    // Complete deliveries hand each block a stop flag of its own that reads true, so that
    // a caller writing through it changes nothing for other callers or threads.

    std::mutex sourcesMutex_;  // the first binding of each source
    std::shared_ptr<QXPAssetsManager> assetManager_;
    std::shared_ptr<QXPCloudPhotoManager> cloudPhotoManager_;
    std::shared_ptr<QXPCloudPhotoManager2> cloudPhotoManager2_;
    std::shared_ptr<QXPDatabaseManager> databaseManager_;
    std::shared_ptr<QXPPhotrailManager> photrailManager_;
};

#endif
