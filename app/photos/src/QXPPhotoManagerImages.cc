// The image side of the photo manager: thumbnails and full-screen images of every photo
// type, album thumbnails, the two thumbnail rings, the stored Photrail thumbnails and the
// drawing utilities the viewer and the data source use.
#include <cmath>
#include <cstdio>
#include <numbers>
#include <set>
#include <utility>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDManager.h"
#include "cloud/QXFilePathManager.h"
#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "imageio/ImageIO.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPMPOParser.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "uikit/CGContext.h"
#include "uikit/UIWindow.h"

namespace {

// Both sides are in points, not pixels: the drawing contexts multiply them by the screen's scale,
// so 90 becomes 180 pixels at scale 2.
constexpr int kPhoneThumbnailSide = 90;
constexpr int kTabletThumbnailSide = 150;
constexpr int kAssetFullImageSide = 640;
// The limit is inclusive: a 3000 by 2000 bitmap is exactly 6000000 pixels and is shown as decoded,
// while 4000 by 3000 is scaled down in getDownloadedImageForPhoto.
constexpr int64_t kLargestUnscaledPixels = 6000000;
constexpr CGFloat kPhotrailThumbnailQuality = 1.0;
constexpr const char* kPhotrailFolder = "photrail";
// The stored thumbnail of a Photrail title: this prefix, the title without its extension
// and this extension.
constexpr const char* kPhotrailThumbnailPrefix = "thumbnail-";
// The capitals matter: keepOnlyPhotrailThumbnailsOf compares this suffix as it stands when it
// picks the files it may remove.
constexpr const char* kPhotrailThumbnailExtension = ".JPG";

int ThumbnailSide() {
    return QXPIsPad() ? kTabletThumbnailSide : kPhoneThumbnailSide;
}

CGFloat ScreenScale() {
    auto screen = UIScreen::mainScreen();
    // Without a screen the scale falls back to 1 and ScreenSize to zero, so the callers can
    // multiply without a check of their own.
    return screen ? screen->scale() : 1;
}

CGSize ScreenSize() {
    auto screen = UIScreen::mainScreen();
    return screen ? screen->bounds().size : CGSizeMake(0, 0);
}

// The square side the cloud is asked for when a photo is shown full screen: the screen's
// height in pixels, so that the picture fills the screen in either orientation.
int32_t FullScreenSide() {
    // With a scale of 2 and a height of 480 points this gives 960.
    return static_cast<int32_t>(ScreenScale() * ScreenSize().height);
}

std::string PathOf(const std::optional<NSURL>& url) {
    // An empty string stands for "no url"; makePhotrailThumbnail and getDownloadedImageForPhoto
    // test for it before they open anything.
    if (!url) return {};
    return url->isFileURL() ? url->path() : url->absoluteString();
}

UIImagePtr ImageOfFile(const std::optional<NSURL>& fileURL) {
    // A missing url becomes a null image, which lets the download callbacks hand a failed download
    // straight to their block without a separate branch.
    if (!fileURL) return nullptr;
    return UIImage::imageWithContentsOfFile(fileURL->path());
}

// A file that keeps a multi-picture name may hold one ordinary JPEG (the photo stream
// keeps its low-resolution copy under the original's name): when its index gives no
// picture, the file is decoded as the ordinary picture it is.
std::shared_ptr<NSObject> MultiPictureOfFile(const std::string& path) {
    auto record = QXPMPOParser::getMPOfromFilePath(path);
    if (record && !record->images.empty()) return record;
    return UIImage::imageWithContentsOfFile(path);
}

UIImagePtr FirstPictureOfFile(const std::string& path) {
    // Falls back to the ordinary decoder for the same reason as MultiPictureOfFile, but yields a
    // single image, which is what a thumbnail is made from.
    if (auto first = QXPMPOParser::getFirstJPEGfromFilePath(path)) return first;
    return UIImage::imageWithContentsOfFile(path);
}

std::string PhotrailFolder() {
    return QXFilePathManager::getCachesDirectory() + "/" + kPhotrailFolder;
}

// The request queue of the album thumbnails: one for the process, made on first need.
const dispatch_queue_t& RequestQueue() {
    // The queue is serial, so album requests reach the download engine one at a time in the order
    // they were made. The local static is initialised once even if several threads arrive
    // together.
    static const dispatch_queue_t queue = dispatch_queue_create("com.norvel.qxp.request", DISPATCH_QUEUE_SERIAL);
    return queue;
}

// An image drawn into a new image context of `size` points at the screen's scale.
UIImagePtr DrawScaled(const UIImagePtr& image, CGSize size) {
    // The scale argument 0 means the screen's scale: a size of 120 by 90 points gives a bitmap of
    // 240 by 180 pixels at scale 2. The image is dereferenced unchecked, so callers must rule out
    // null first. Begin and End must stay paired, because UIKit keeps its contexts on a stack.
    UIGraphicsBeginImageContextWithOptions(size, false, 0);
    image->drawInRect(CGRectMake(0, 0, size.width, size.height));
    UIImagePtr out = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return out;
}

}  // namespace

// ----- Fields -----------------------------------------------------------------------------

std::shared_ptr<QDDownloadManager> QXPPhotoManager::downloadManager() {
    {
        // First of two looks at the field. The lock is given up between them, so another thread
        // may fill the field meanwhile; the second look then keeps that manager and drops the one
        // fetched here, and callers agree on one object. After setDownloadManager(nullptr) the
        // next call falls back to the shared engine again.
        std::lock_guard lock(imagesMutex_);
        if (downloadManager_) return downloadManager_;
    }
    // Made outside the lock: the shared engine's first use opens its store.
    auto shared = QDDownloadManager::sharedQDDownloadManager();
    std::lock_guard lock(imagesMutex_);
    if (!downloadManager_) downloadManager_ = std::move(shared);
    return downloadManager_;
}

void QXPPhotoManager::setDownloadManager(std::shared_ptr<QDDownloadManager> manager) {
    std::lock_guard lock(imagesMutex_);
    downloadManager_ = std::move(manager);
}

std::shared_ptr<QXCCDManager> QXPPhotoManager::ccdManager() {
    {
        std::lock_guard lock(imagesMutex_);
        if (ccdManager_) return ccdManager_;
    }
    // Fetched between two locked looks at the field, as in downloadManager, so imagesMutex_ is not
    // held while the shared cloud manager is obtained.
    auto shared = QXCCDManager::sharedCCDManager();
    std::lock_guard lock(imagesMutex_);
    if (!ccdManager_) ccdManager_ = std::move(shared);
    return ccdManager_;
}

void QXPPhotoManager::setCcdManager(std::shared_ptr<QXCCDManager> manager) {
    std::lock_guard lock(imagesMutex_);
    ccdManager_ = std::move(manager);
}

QXPCacheManagerPtr QXPPhotoManager::thumbnailCacheManager() {
    std::lock_guard lock(imagesMutex_);
    return thumbnailCache_;
}

void QXPPhotoManager::setThumbnailCacheManager(QXPCacheManagerPtr cache) {
    std::lock_guard lock(imagesMutex_);
    thumbnailCache_ = std::move(cache);
}

QXPCacheManagerPtr QXPPhotoManager::photrailCacheManager() {
    std::lock_guard lock(imagesMutex_);
    return photrailCache_;
}

void QXPPhotoManager::setPhotrailCacheManager(QXPCacheManagerPtr cache) {
    std::lock_guard lock(imagesMutex_);
    photrailCache_ = std::move(cache);
}

std::shared_ptr<NSThread> QXPPhotoManager::downloadThumbnailThread() {
    std::lock_guard lock(imagesMutex_);
    return downloadThumbnailThread_;
}

void QXPPhotoManager::setDownloadThumbnailThread(std::shared_ptr<NSThread> thread) {
    // Declared before the locked block so that the old thread outlives the lock and is released
    // when the method returns.
    std::shared_ptr<NSThread> old;
    {
        std::lock_guard lock(imagesMutex_);
        old = std::exchange(downloadThumbnailThread_, std::move(thread));
    }
    // A dropped thread is joined by its last reference: never under the lock.
}

// ----- Thumbnails of photos -------------------------------------------------------------

void QXPPhotoManager::cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
    const QXPPhotoPtr& photo, bool aspectRatio, bool useCache, int32_t requestCode, ImageDeliveryBlock block) {
    // Three routes lead to the block. Library assets are answered before the method returns, and
    // so is a hit in a ring; a cloud miss is answered from the download's callback and a Photrail
    // miss from thumbnailQueue_. Callers must therefore cope with a block that runs inside the
    // call as well as with one that runs later on another thread. The request code is passed back
    // unchanged so that an answer can be matched to its request.
    if (!photo) return;
    const int32_t type = photo->type();
    if (type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeAssetsVideo) {
        if (!block) return;
        // aspectRatio has an effect on this route alone; the cloud and Photrail routes ignore it.
        block(requestCode, assetThumbnail(photo->asset(), aspectRatio));
        return;
    }
    if (type == QXPPhotoTypeCloudPhoto || type == QXPPhotoTypeCloudVideo) {
        const std::string objectId = photo->thumbnailObjectID();
        // The cache pointer is taken once and captured below, so the finished image goes into the
        // ring that was searched, even if setThumbnailCacheManager swaps the field in between.
        auto cache = thumbnailCacheManager();
        if (useCache && cache) {
            if (auto hit = std::dynamic_pointer_cast<UIImage>(cache->getCache(objectId))) {
                if (block) block(requestCode, hit);
                return;
            }
        }
        auto downloads = downloadManager();
        if (!downloads) return;
        const std::optional<NSURL> url = photo->thumbnailURL();
        // The block captures the engine, the ring and plain values but not the manager, so a
        // pending cloud request does not prolong the manager's life.
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                       [downloads, cache, url, objectId, useCache, requestCode, block] {
                           downloads->downloadURL(
                               url, objectId, QDDownloadManager::fileNameForObjectId(objectId, "JPG"), false, 0,
                               QDDownloadPriorityNormal, NSValueBox(), nullptr,
                               [cache, objectId, useCache, requestCode, block](const std::optional<NSURL>& file) {
                                   if (!block) return;
                                   // A download that gave no file ends here as a null image: the
                                   // block still hears of it, but nothing enters the ring, so a
                                   // later request tries again.
                                   UIImagePtr image = ImageOfFile(file);
                                   if (image && useCache && cache) cache->addObject_setKey(image, objectId);
                                   block(requestCode, image);
                               });
                       });
        return;
    }
    if (type == QXPPhotoTypePhotrail) {
        // A Photrail thumbnail has two keys: the object id finds it in the ring, the title finds
        // its file on disk. Code that drops one has to drop the other too, as
        // forgetPhotrailThumbnails does.
        const std::string objectId = photo->objectID();
        auto cache = photrailCacheManager();
        if (useCache && cache) {
            if (auto hit = std::dynamic_pointer_cast<UIImage>(cache->getCache(objectId))) {
                if (block) block(requestCode, hit);
                return;
            }
        }
        const std::string path = getPhotrailThumbnailFileName_setDocPath(photo->title(), PhotrailFolder());
        // This route does hold the manager, because makePhotrailThumbnail is a member.
        // shared_from_this requires the manager to be owned by a shared_ptr.
        auto self = std::static_pointer_cast<QXPPhotoManager>(shared_from_this());
        dispatch_async(thumbnailQueue_, [self, photo, path, objectId, cache, useCache, requestCode, block] {
            UIImagePtr image;
            // Existence is the only test: the stored file is not compared with its original. When
            // another picture takes over a title, the old thumbnail must first be removed through
            // forgetPhotrailThumbnails.
            if (NSFileManager::defaultManager().fileExistsAtPath(path)) {
                image = UIImage::imageWithContentsOfFile(path);
            } else {
                image = self->makePhotrailThumbnail(photo, path);
            }
            if (image && useCache && cache) cache->addObject_setKey(image, objectId);
            if (block) block(requestCode, image);
        });
    }
}

// Decodes the original, scales it, stores the result as a JPEG at path and returns the scaled
// image. A failed write is logged but does not spoil the result: the caller still gets its
// picture, and the next request that misses the ring finds no file and makes the thumbnail again.
UIImagePtr QXPPhotoManager::makePhotrailThumbnail(const QXPPhotoPtr& photo, const std::string& path) {
    const std::string source = PathOf(photo->localURL());
    // The kind is read from the title's extension in lower case, so "DSC01.MPO" and "dsc01.mpo"
    // both take the multi-picture path.
    const bool mpo = NSString::lowercaseString(NSString::pathExtension(photo->title())) == "mpo";
    UIImagePtr original;
    if (!source.empty()) original = mpo ? FirstPictureOfFile(source) : UIImage::imageWithContentsOfFile(source);
    if (!original) return nullptr;  // nothing is stored for an unreadable item
    UIImagePtr scaled = resizeThumbnailWithData(original);
    std::fprintf(stderr, "saving photrail thumbnail jpeg\n");
    const std::string folder = PhotrailFolder();
    auto& fm = NSFileManager::defaultManager();
    if (!fm.fileExistsAtPath(folder)) {
        NSError error;
        // Intermediate folders are not created, so the caches directory itself must already exist.
        // An error here is logged and the work goes on; the write below then reports its own
        // result.
        if (!fm.createDirectoryAtPath_withIntermediateDirectories_error(folder, false, &error))
            QXPAppLog("createDirectoryAtPath[%@], error=%@", folder, error.localizedDescription);
    }
    const NSData jpeg = UIImageJPEGRepresentation(scaled, kPhotrailThumbnailQuality);
    // An empty encoding is not written, since an empty file would pass the existence test of later
    // requests. The atomic write keeps a half-written JPEG from appearing under the final name.
    const bool written = !jpeg.bytes.empty() && NSData_writeToFile_atomically(jpeg.bytes, path, true);
    QXPAppLog("save photrail thumbanil:%@, hr=%i", path, written ? 1 : 0);
    return scaled;
}

void QXPPhotoManager::deletePhotrailItems(const std::vector<QXPPhotoPtr>& photos) {
    // The thumbnails are forgotten even when there is no Photrail manager to delete the items
    // themselves.
    if (auto photrail = photrailManager()) photrail->deletePhotrail(photos);
    forgetPhotrailThumbnails(photos);
}

void QXPPhotoManager::forgetPhotrailThumbnails(const std::vector<QXPPhotoPtr>& photos) {
    // Paths and keys are worked out on the caller's thread, so the queued block does not touch the
    // photo objects. Photos without a title are left out, because a stored name is built from the
    // title.
    std::vector<std::pair<std::string, std::string>> gone;  // stored file, ring key
    for (const auto& photo : photos)
        if (photo && !photo->title().empty())
            gone.emplace_back(getPhotrailThumbnailFileName_setDocPath(photo->title(), PhotrailFolder()),
                              photo->objectID());
    if (gone.empty()) return;
    auto cache = photrailCacheManager();
    // Runs on the queue that also makes the thumbnails, so a removal requested after a thumbnail
    // is started from behind it.
    dispatch_async(thumbnailQueue_, [gone, cache] {
        for (const auto& [path, key] : gone) {
            NSFileManager::defaultManager().removeItemAtPath_error(path, nullptr);
            // A null object empties the key's own slot; a key the ring does not hold
            // must not take a slot of another item.
            if (cache && cache->getCache(key)) cache->addObject_setKey(nullptr, key);
        }
    });
}

void QXPPhotoManager::keepOnlyPhotrailThumbnailsOf(const std::vector<QXPPhotoPtr>& photos) {
    // The thumbnails to keep are collected as bare file names, since the directory listing they
    // are compared with has no folder part. An empty photo list keeps nothing: every regular file
    // with the thumbnail prefix and extension is then removed.
    const std::string folder = PhotrailFolder();
    std::set<std::string> used;
    for (const auto& photo : photos)
        if (photo && !photo->title().empty())
            used.insert(NSString::lastPathComponent(getPhotrailThumbnailFileName_setDocPath(photo->title(), folder)));
    dispatch_async(thumbnailQueue_, [folder, used] {
        auto& fm = NSFileManager::defaultManager();
        const auto names = fm.contentsOfDirectoryAtPath_error(folder, nullptr);
        // No listing, for instance because no thumbnail has been stored and the folder does not
        // exist yet, means there is nothing to do.
        if (!names) return;
        for (const std::string& name : *names) {
            // Prefix and extension must both match before a file is considered, so
            // "thumbnail-DSC01.JPG" can be removed while "notes.txt" in the same folder stays.
            if (!NSString::hasPrefix(name, kPhotrailThumbnailPrefix) ||
                !NSString::hasSuffix(name, kPhotrailThumbnailExtension) || used.count(name) != 0)
                continue;
            const std::string path = folder + "/" + name;
            const auto attributes = fm.attributesOfItemAtPath_error(path, nullptr);
            // Directories and symbolic links stay even if their names match, and so does an entry
            // whose attributes cannot be read.
            if (!attributes || attributes->isDirectory || attributes->isSymbolicLink) continue;
            if (fm.removeItemAtPath_error(path, nullptr)) QXPAppLog("removed thumbnail of a photrail item gone: %@", name);
        }
    });
}

void QXPPhotoManager::removeStoredPhotrailThumbnails() {
    auto cache = photrailCacheManager();
    // Synchronous, unlike the other removals: when the method returns, the removal has been
    // attempted and the ring emptied. Do not call it from a block on thumbnailQueue_, as a serial
    // queue would then wait for itself. makePhotrailThumbnail creates the folder again when it
    // next needs it.
    dispatch_sync(thumbnailQueue_, [cache] {
        NSFileManager::defaultManager().removeItemAtPath_error(PhotrailFolder(), nullptr);
        if (cache) cache->removeCache();
    });
}

UIImagePtr QXPPhotoManager::assetThumbnail(const std::shared_ptr<ALAsset>& asset, bool aspectRatio) {
    if (!asset) return nullptr;
    CGImageRef cg = aspectRatio ? asset->aspectRatioThumbnail() : asset->thumbnail();
    if (!cg) return nullptr;
    // The library draws its thumbnails upright already: tagging them with the stored
    // picture's orientation would turn them a second time.
    return UIImage::imageWithCGImage_scale_orientation(cg, 1.0, UIImageOrientationUp);
}

UIImagePtr QXPPhotoManager::getCachedThumbnailForPhoto(const QXPPhotoPtr& photo) {
    // Answers from what is already on the device and starts no download. It looks in the download
    // engine's files rather than in the thumbnail ring, and Photrail photos get null here.
    if (!photo) return nullptr;
    const int32_t type = photo->type();
    if (type == QXPPhotoTypeCloudPhoto || type == QXPPhotoTypeCloudVideo) {
        auto downloads = downloadManager();
        if (!downloads) return nullptr;
        return ImageOfFile(downloads->isFileDownloadedByObjectId(photo->thumbnailObjectID()));
    }
    if (type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeAssetsVideo) return assetThumbnail(photo->asset(), true);
    return nullptr;
}

// ----- Thumbnails of albums ---------------------------------------------------------------

UIImagePtr QXPPhotoManager::cachedThumbnailForAlbum(const QXPAlbumPtr& album) {
    // The return value has two meanings. For albums of the device's library it is the picture
    // itself; for the cloud and photo library types it is null, and the call merely queues a
    // download. Once that has finished, getCachedThumbnailForAlbum can read the picture of a cloud
    // album.
    if (!album) return nullptr;
    const dispatch_queue_t& queue = RequestQueue();
    switch (album->albumType) {
    case QXPAlbumTypeCloud:
    case QXPAlbumTypePhotoLibrary: {
        auto downloads = downloadManager();
        if (!downloads) return nullptr;
        // Url and id are copied out before the dispatch, so later changes to the album do not
        // reach the queued request.
        const std::optional<NSURL> url = album->thumbnailURL;
        const std::string objectId = album->albumThumbnailObjectId;
        dispatch_async(queue, [downloads, url, objectId] {
            downloads->downloadURL(url, objectId, QDDownloadManager::fileNameForObjectId(objectId, "JPG"), false, 0,
                                   QDDownloadPriorityNormal, NSDictionary{}, NSValueBox());
        });
        return nullptr;
    }
    case QXPAlbumTypeALAssetsGroup:
    case QXPAlbumTypeALAssetsAll:
        if (album->alassetsGroup) {
            if (CGImageRef poster = album->alassetsGroup->posterImage()) return UIImage::imageWithCGImage(poster);
        }
        // Reached when the album has no group, or its group has no poster; the image kept on the
        // album then stands in, and may be null.
        return album->posterImage;
    default:
        return nullptr;
    }
}

UIImagePtr QXPPhotoManager::getCachedThumbnailForAlbum(const QXPAlbumPtr& album) {
    if (!album) return nullptr;
    if (album->albumType == QXPAlbumTypeCloud) {
        auto downloads = downloadManager();
        if (!downloads) return nullptr;
        return ImageOfFile(downloads->isFileDownloadedByObjectId(album->albumThumbnailObjectId));
    }
    if (album->albumType == QXPAlbumTypeALAssetsGroup && album->alassetsGroup) {
        if (CGImageRef poster = album->alassetsGroup->posterImage()) return UIImage::imageWithCGImage(poster);
    }
    return nullptr;
}

// ----- Full images ----------------------------------------------------------------------

std::shared_ptr<NSObject> QXPPhotoManager::getDownloadedImageForPhoto(const QXPPhotoPtr& photo) {
    // Works synchronously and never downloads. The result is an NSObject because a multi-picture
    // file yields a parsed record while other pictures yield a UIImage, so callers must check
    // which of the two they hold.
    if (!photo) return nullptr;
    const int32_t type = photo->type();
    if (type == QXPPhotoTypeCloudPhoto || type == QXPPhotoTypeCloudVideo) {
        auto downloads = downloadManager();
        if (!downloads) return nullptr;
        // This id comes from setDownloadObjectId, whereas the full-screen copies that
        // cachedImageForPhoto_usingBlock_withRequestCode fetches are filed under getCacheObjectId.
        const std::string objectId = QXPPhotoHandler::setDownloadObjectId(*photo);
        const std::optional<NSURL> file = downloads->isFileDownloadedByObjectId(objectId);
        if (!file) return nullptr;
        if (photo->isMPO()) return MultiPictureOfFile(file->path());
        UIImagePtr image = ImageOfFile(file);
        if (!image || !image->CGImage()) return nullptr;
        CGSize size = image->size();
        const int orientation = image->imageOrientation();
        // size() is in the displayed sense; the bitmap's layout is what is measured.
        if (orientation == UIImageOrientationLeft || orientation == UIImageOrientationRight)
            size = CGSizeMake(size.height, size.width);
        const int64_t width = static_cast<int64_t>(size.width), height = static_cast<int64_t>(size.height);
        QXPAppLog("original image size:[%dX%d], object id=%@", static_cast<int>(width), static_cast<int>(height),
                  objectId);
        // The checks for zero also guard the divisions below. The product is taken in 64 bits, so
        // large dimensions do not overflow it.
        if (width * height <= kLargestUnscaledPixels || width <= 0 || height <= 0) return image;
        const CGFloat k = ScreenScale();
        const CGSize screen = ScreenSize();
        int64_t newWidth, newHeight;
        // The longer side takes the matching screen side in pixels and the other follows in
        // proportion, multiplied before it is divided so that integer arithmetic loses less than
        // one pixel. On a 320 by 480 point screen at scale 2, a 4000 by 3000 bitmap gets 640 and
        // 640 * 3000 / 4000 = 480, and a 3000 by 4000 one gets a height of 960 and a width of 720.
        // A square takes the second branch.
        if (height > width) {
            newHeight = static_cast<int64_t>(k * screen.height);
            newWidth = newHeight * width / height;
        } else {
            newWidth = static_cast<int64_t>(k * screen.width);
            newHeight = newWidth * height / width;
        }
        UIImagePtr upright = UIImage::imageWithCGImage_scale_orientation(image->CGImage(), 1.0, UIImageOrientationUp);
        UIImagePtr redrawn =
            resizeImage_newSize(upright, CGSizeMake(static_cast<CGFloat>(newWidth), static_cast<CGFloat>(newHeight)));
        QXPAppLog("new image size:[%fX%f], object id=%@", static_cast<double>(newWidth),
                  static_cast<double>(newHeight), objectId);
        // If the redraw gives nothing, the large image is still better than none.
        return redrawn ? redrawn : image;
    }
    if (type == QXPPhotoTypePhotrail) {
        const std::string path = PathOf(photo->localURL());
        if (path.empty()) return nullptr;
        if (photo->isMPO()) return MultiPictureOfFile(path);
        return UIImage::imageWithContentsOfFile(path);
    }
    // Types other than cloud and Photrail end up here and are expected to carry a library asset.
    auto asset = photo->asset();
    if (!asset) return nullptr;
    return fullSizeImageForAssetRepresentation(asset->defaultRepresentation());
}

// The asynchronous counterpart of getDownloadedImageForPhoto: it fetches what is not yet on the
// device. Assets and Photrail photos are delivered before the method returns, cloud photos and
// videos from the engine's callback. A type not handled here gets no call to its block.
void QXPPhotoManager::cachedImageForPhoto_usingBlock_withRequestCode(const QXPPhotoPtr& photo,
                                                                    PictureDeliveryBlock block,
                                                                    int32_t requestCode) {
    if (!photo) return;
    const int32_t type = photo->type();
    if (type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeAssetsVideo) {
        if (!block) return;
        auto asset = photo->asset();
        block(requestCode, asset ? fullSizeImageForAssetRepresentation(asset->defaultRepresentation()) : nullptr);
        return;
    }
    if (type == QXPPhotoTypeCloudPhoto) {
        auto downloads = downloadManager();
        if (!downloads) return;
        const std::string cacheId = QXPPhotoHandler::getCacheObjectId(photo->objectID());
        const std::optional<NSURL> remote = photo->remoteURL();
        const bool mpo = photo->isMPO();
        // Stays empty when the photo has no remote address or when there is no cloud manager to
        // build the scaled address; the request is made all the same.
        std::optional<NSURL> url;
        if (mpo) {
            url = remote;  // the whole multi-picture file as stored
        } else if (remote) {
            // The same side is passed as width and height, so the request does not depend on how
            // the picture or the device is turned.
            const int32_t side = FullScreenSide();
            if (auto cloud = ccdManager()) url = cloud->readPhotoURL_withFormat_width_height(*remote, "JPG", side, side);
        }
        QXPAppLog("cachePhotoObjectID=%@, cacheUrl=%@", cacheId, url ? url->absoluteString() : std::string("(null)"));
        downloads->downloadURL(
            url, cacheId, QDDownloadManager::fileNameForObjectId(cacheId, photo->fileFormat()), false, 0,
            QDDownloadPriorityHigh, NSValueBox(), nullptr,
            [photo, mpo, requestCode, block](const std::optional<NSURL>& file) {
                if (!block) return;
                QXPAppLog("requestCode=%d, get localURL=%@, image=%@", requestCode,
                          file ? file->absoluteString() : std::string("(null)"), "(null)");
                if (mpo) {
                    if (!file) {
                        block(requestCode, nullptr);
                        return;
                    }
                    // Set before the block runs, so that the receiver already finds the local file
                    // on the photo.
                    photo->setLocalURL(file);
                    block(requestCode, MultiPictureOfFile(file->path()));
                    return;
                }
                block(requestCode, ImageOfFile(file));
            });
        return;
    }
    if (type == QXPPhotoTypeCloudVideo) {
        auto downloads = downloadManager();
        if (!downloads) return;
        // The thumbnail the lists fetch under the same id: the same file.
        const std::string objectId = photo->thumbnailObjectID();
        downloads->downloadURL(photo->thumbnailURL(), objectId, QDDownloadManager::fileNameForObjectId(objectId, "JPG"),
                               false, 0,
                               QDDownloadPriorityNormal, NSValueBox(), nullptr,
                               [requestCode, block](const std::optional<NSURL>& file) {
                                   // For a video the "full image" is its thumbnail; the file is
                                   // decoded here without going through the thumbnail ring.
                                   if (block) block(requestCode, ImageOfFile(file));
                               });
        return;
    }
    if (type == QXPPhotoTypePhotrail) {
        if (block) block(requestCode, getImageFromURL(photo->localURL()));
    }
}

UIImagePtr QXPPhotoManager::getImageFromURL(const std::optional<NSURL>& url) {
    if (!url) return nullptr;
    UIImagePtr image = UIImage::imageWithContentsOfFile(PathOf(url));
    if (!image) return nullptr;
    QXPAppLog("tmp=%i", static_cast<int>(image->imageOrientation()));
    // Wraps the same bitmap again with the scale and orientation it was loaded with, so it is
    // displayed as before.
    return UIImage::imageWithCGImage_scale_orientation(image->CGImage(), image->scale(), image->imageOrientation());
}

UIImagePtr QXPPhotoManager::fullSizeImageForAssetRepresentation(
    const std::shared_ptr<ALAssetRepresentation>& representation) {
    if (!representation) return nullptr;
    // The whole file is decoded from memory; a read refused above the library's cap (a
    // long video) gives nothing rather than an allocation of the file's size.
    NSError error;
    std::optional<std::string> data = representation->dataWithCap(&error);
    if (!data || data->empty()) return nullptr;
    // Moved rather than copied, as is the hand-over to the image source, so the file's bytes are
    // not held twice in memory.
    std::string bytes = std::move(*data);
    CGImageSourceRef source = CGImageSourceCreateWithData(std::move(bytes));
    CGImageRef thumbnail = CGImageSourceCreateThumbnailAtIndex(source, 0, kAssetFullImageSide, false);
    if (!thumbnail) return nullptr;
    // The bitmap is tagged with the representation's orientation and left to be turned when it is
    // drawn. assetThumbnail does the opposite and tags its bitmaps as upright.
    return UIImage::imageWithCGImage_scale_orientation(thumbnail, representation->scale(),
                                                       representation->orientation());
}

// ----- Drawing ------------------------------------------------------------------------------

UIImagePtr QXPPhotoManager::resizeImage_newSize(const UIImagePtr& image, CGSize newSize) {
    if (!image) return nullptr;
    return DrawScaled(image, newSize);
}

UIImagePtr QXPPhotoManager::rotateImage_withOrientation(const UIImagePtr& image, int32_t orientation) {
    // Redraws the bitmap so that the turn or mirroring named by orientation is in the pixels. The
    // image's own orientation tag is not consulted: the method works on the CGImage and the
    // argument.
    if (!image || !image->CGImage()) return nullptr;
    if (orientation < UIImageOrientationUp || orientation > UIImageOrientationRightMirrored) {
        QXPAppLog("Invalid image orientation");
        return nullptr;
    }
    const CGImageRef& cg = image->CGImage();
    const CGFloat w = static_cast<CGFloat>(CGImageGetWidth(cg)), h = static_cast<CGFloat>(CGImageGetHeight(cg));
    const bool quarterTurn = orientation == UIImageOrientationLeft || orientation == UIImageOrientationRight ||
                             orientation == UIImageOrientationLeftMirrored ||
                             orientation == UIImageOrientationRightMirrored;
    // A quarter turn swaps the sides: a 4 by 3 bitmap fills a 3 by 4 context.
    const CGSize outSize = quarterTurn ? CGSizeMake(h, w) : CGSizeMake(w, h);
    constexpr CGFloat pi = std::numbers::pi_v<CGFloat>;
    // t acts on bitmap coordinates, with the origin at the bottom left, before the prefix set on
    // the context further down. In each product the call written last acts first on a point, so
    // the rotations turn about the origin and the translation then brings the picture back into
    // range.
    CGAffineTransform t = CGAffineTransformIdentity;
    switch (orientation) {
    case UIImageOrientationDown:
        // For a 4 by 3 bitmap the top left corner (0, 3) turns to (0, -3) and moves to (4, 0); the
        // plain flip makes that (4, 3), the bottom right corner of the output.
        t = CGAffineTransformRotate(CGAffineTransformMakeTranslation(w, h), pi);
        break;
    case UIImageOrientationLeft:
        // The top left corner (0, 3) of a 4 by 3 bitmap turns to (3, 0), moves to (3, 4) and
        // leaves the mirrored prefix as (0, 4), the bottom left of the 3 by 4 output: a
        // counterclockwise turn.
        t = CGAffineTransformRotate(CGAffineTransformMakeTranslation(0, w), 3 * pi / 2);
        break;
    case UIImageOrientationRight:
        // Here (0, 3) turns to (-3, 0), moves to (0, 0) and leaves the prefix as (3, 0), the top
        // right of the output: a clockwise turn.
        t = CGAffineTransformRotate(CGAffineTransformMakeTranslation(h, 0), pi / 2);
        break;
    case UIImageOrientationUpMirrored:
        // x becomes w - x, so the left and right edges change places while the rows stay.
        t = CGAffineTransformScale(CGAffineTransformMakeTranslation(w, 0), -1, 1);
        break;
    case UIImageOrientationDownMirrored:
        // y becomes h - y, which cancels the plain flip below and leaves the picture upside down
        // without exchanging left and right.
        t = CGAffineTransformScale(CGAffineTransformMakeTranslation(0, h), 1, -1);
        break;
    // Behind the mirrored prefix of the quarter turns, a left-mirrored bitmap is drawn
    // upright by the transpose and a right-mirrored one by the anti-transpose.
    case UIImageOrientationLeftMirrored:
        t = CGAffineTransformRotate(CGAffineTransformMakeScale(-1, 1), pi / 2);
        break;
    case UIImageOrientationRightMirrored:
        t = CGAffineTransformRotate(CGAffineTransformScale(CGAffineTransformMakeTranslation(h, w), -1, 1), 3 * pi / 2);
        break;
    default:
        break;
    }
    // The scale is fixed at 1 because w and h are pixels; the screen's scale would enlarge the
    // output.
    UIGraphicsBeginImageContextWithOptions(outSize, false, 1);
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) {
        UIGraphicsEndImageContext();
        return nullptr;
    }
    // Every quarter turn, mirrored or not, needs the mirrored prefix: with the plain flip
    // the mirrored quarter turns would land outside the context and draw nothing.
    if (quarterTurn) {
        // The two calls together send (x, y) to (h - x, y). The width of the output is h, so the
        // offset is h and not w.
        CGContextScaleCTM(c, -1, 1);
        CGContextTranslateCTM(c, -h, 0);
    } else {
        // Sends (x, y) to (x, h - y), from Core Graphics' upward y axis to the downward one of a
        // UIKit context.
        CGContextScaleCTM(c, 1, -1);
        CGContextTranslateCTM(c, 0, -h);
    }
    CGContextConcatCTM(c, t);
    CGContextDrawImage(c, CGRectMake(0, 0, w, h), cg);
    UIImagePtr out = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return out;
}

UIImagePtr QXPPhotoManager::resizeThumbnailWithData(const UIImagePtr& image) {
    if (!image) return nullptr;
    const int side = ThumbnailSide();
    const CGSize size = image->size();
    QXPAppLog("original.size.width=%f, height=%f", static_cast<double>(size.width), static_cast<double>(size.height));
    // Small pictures come back as the same object, not as a copy and not enlarged.
    if (size.width <= side && size.height <= side) return image;
    int width, height;
    // The shorter side takes the thumbnail side and the longer one keeps the proportion, so the
    // result covers a square cell. With a side of 90, a 4000 by 3000 picture becomes 120 by 90 and
    // a 3000 by 4000 one 90 by 120; fractions are cut off.
    if (size.width > size.height) {
        height = side;
        width = static_cast<int>(side * size.width / size.height);
    } else {
        width = side;
        height = static_cast<int>(side * size.height / size.width);
    }
    QXPAppLog("photrail thumbnail resize width=%i, height=%i", width, height);
    return DrawScaled(image, CGSizeMake(width, height));
}

UIImagePtr QXPPhotoManager::thumbnailWithContentsOfFile(const std::string& path) {
    const CGFloat side = ThumbnailSide();
    UIImagePtr image = UIImage::imageWithContentsOfFile(path);
    if (!image || !image->CGImage()) return nullptr;
    const CGSize size = image->size();
    if (size.width <= side && size.height <= side) return image;
    // The target is a square of the thumbnail side whatever the shape of the picture, while
    // resizeThumbnailWithData keeps the proportions.
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(side, side), false, 0);
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c) {
        UIGraphicsEndImageContext();
        return nullptr;
    }
    CGContextSetInterpolationQuality(c, kCGInterpolationLow);
    // Turns the y axis over, y becoming side - y, because CGContextDrawImage would otherwise draw
    // upside down in a UIKit context.
    CGContextConcatCTM(c, CGAffineTransformMake(1, 0, 0, -1, 0, side));
    CGContextDrawImage(c, CGRectMake(0, 0, side, side), image->CGImage());
    UIImagePtr drawn = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    if (!drawn) return nullptr;
    // Tagged with scale 1, so size() of the result counts pixels: a side of 90 points drawn at
    // scale 2 reports 180 by 180.
    return UIImage::imageWithCGImage_scale_orientation(drawn->CGImage(), 1, UIImageOrientationUp);
}

std::string QXPPhotoManager::getPhotrailThumbnailFileName_setDocPath(const std::string& title,
                                                                     const std::string& folder) {
    // The title "DSC01.MPO" gives "thumbnail-DSC01.JPG" in the folder. Making, forgetting and
    // sweeping thumbnails rely on this one rule, so a change to it leaves files stored under the
    // old names unmatched.
    return folder + "/" + kPhotrailThumbnailPrefix + NSString::stringByDeletingPathExtension(title) +
           kPhotrailThumbnailExtension;
}

// ----- Caches and the batch download ------------------------------------------------------

void QXPPhotoManager::removeFullScreenCache(const std::vector<QXPPhotoPtr>& photos) {
    if (photos.empty()) return;
    auto downloads = downloadManager();
    if (!downloads) return;
    std::vector<std::string> ids;
    // Uses the ids cachedImageForPhoto_usingBlock_withRequestCode stores under, so the two must
    // keep deriving them in the same way.
    for (const auto& photo : photos)
        if (photo) ids.push_back(QXPPhotoHandler::getCacheObjectId(photo->objectID()));
    if (!ids.empty()) downloads->deleteFileByObjectIds(ids);
}

void QXPPhotoManager::removeThumbnailCache() {
    if (auto cache = thumbnailCacheManager()) cache->removeCache();
}

void QXPPhotoManager::removePhotrailThumbnailCache() {
    if (auto cache = photrailCacheManager()) cache->removeCache();
}

void QXPPhotoManager::downloadThumbnailsWithThread(const std::vector<QXPPhotoPtr>& photos) {
    std::shared_ptr<NSThread> old = downloadThumbnailThread();
    if (old) old->cancel();
    // The thread holds the manager weakly until it runs: if the manager is gone by then, the
    // thread ends without doing anything.
    std::weak_ptr<QXPPhotoManager> weak = std::static_pointer_cast<QXPPhotoManager>(shared_from_this());
    auto thread = NSThread::create([weak, photos] {
        if (auto self = weak.lock()) self->cachedThumbnailForPhoto(photos);
    });
    // Stored before it starts, so cancelThumbnailDownloading can find the thread as soon as it is
    // running.
    setDownloadThumbnailThread(thread);
    thread->start();
    // The old thread ends at its next photo; dropping the last reference waits for it,
    // outside any lock of the manager.
    old.reset();
}

void QXPPhotoManager::cachedThumbnailForPhoto(const std::vector<QXPPhotoPtr>& photos) {
    const std::vector<QXPPhotoPtr> list = photos;
    auto downloads = downloadManager();
    // Cancellation is read from the thread that runs this method, so the loop obeys the cancel()
    // of downloadThumbnailsWithThread and cancelThumbnailDownloading without sharing a flag with
    // them.
    std::shared_ptr<NSThread> current = NSThread::currentThread();
    const int hash = static_cast<int>(reinterpret_cast<uintptr_t>(current.get()) & 0x7fffffff);
    const int total = static_cast<int>(list.size());
    int queued = 0;
    for (const auto& photo : list) {
        // Checked before each photo, so a cancelled run queues at most the photo in hand.
        // Downloads it queued earlier stay with the engine.
        if (current && current->isCancelled()) {
            QXPAppLog("download thumbnail thread is cancelled:[%i], download count=[%i/%i]", hash, queued, total);
            return;
        }
        if (!photo || !downloads) continue;
        const std::string objectId = photo->thumbnailObjectID();
        // Photos the engine already has an item for are passed over and not counted: ten photos of
        // which four are known are logged as [6/10].
        if (downloads->getQXDownloadItemByObjectID(objectId)) continue;
        downloads->downloadURL(photo->thumbnailURL(), objectId, QDDownloadManager::fileNameForObjectId(objectId, "JPG"),
                               false, 0, QDDownloadPriorityNormal, NSDictionary{}, NSValueBox());
        ++queued;
    }
    QXPAppLog("download thumbnail thread is done:[%i], download count=[%i/%i]", hash, queued, total);
}

void QXPPhotoManager::cancelThumbnailDownloading() {
    std::shared_ptr<NSThread> old = downloadThumbnailThread();
    if (old) {
        // The thread is told to stop before the engine's queue is cleared, since it is the one
        // that adds to that queue.
        old->cancel();
        setDownloadThumbnailThread(nullptr);
    }
    // Normal is also the priority of single thumbnails, album thumbnails and video pictures, so
    // those are cancelled too. Full-screen photos are requested with high priority and go on.
    if (auto downloads = downloadManager()) downloads->cancelAllDownloadsWithPriority(QDDownloadPriorityNormal);
    old.reset();
}

namespace {

// Presents the manager through the QXPPhotoImageSource interface by forwarding both calls. It
// holds the manager strongly, so the manager lives at least as long as the source.
class PhotoManagerImageSource : public QXPPhotoImageSource {
public:
    explicit PhotoManagerImageSource(QXPPhotoManagerPtr manager) : manager_(std::move(manager)) {}
    std::shared_ptr<NSObject> getDownloadedImageForPhoto(const QXPPhotoPtr& photo) override {
        return photo ? manager_->getDownloadedImageForPhoto(photo) : nullptr;
    }
    void cachedImageForPhoto_usingBlock_withRequestCode(const QXPPhotoPtr& photo, PictureBlock block,
                                                        int32_t requestCode) override {
        if (!photo) return;
        manager_->cachedImageForPhoto_usingBlock_withRequestCode(photo, std::move(block), requestCode);
    }

private:
    QXPPhotoManagerPtr manager_;
};

}  // namespace

std::shared_ptr<QXPPhotoImageSource> QXPPhotoManager::imageSourceFor(QXPPhotoManagerPtr manager) {
    // The one place a PhotoManagerImageSource is made; refusing null here lets its methods use
    // manager_ without a test.
    if (!manager) return nullptr;
    return std::make_shared<PhotoManagerImageSource>(std::move(manager));
}
