// The photo list's data source: the flat list and month groups, tiles, viewer pages.
#include "photos/QXPPhotoDataSource.h"
#include "base/QXPAppStatus.h"

#include <algorithm>
#include <mutex>

#include "base/QXPAppLog.h"
#include "dispatch/NSOperation.h"
#include "foundation/UIDevice.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "ui/QXPErrorAlertHandler.h"

namespace {

// Function-local statics are built on first use, so the lock and the hook exist even when another
// file's static initialiser sets the hook before main starts.
std::mutex& networkStatusMutex() {
    static std::mutex mutex;
    return mutex;
}

QXPNetworkStatusFunction& networkStatusFunction() {
    static QXPNetworkStatusFunction function;
    return function;
}

// Runs `block` on the main thread: at once when already there, else through the main queue.
void onMainThread(std::function<void()> block) {
    // On the main thread the block has finished by the time this returns; from another thread it
    // is only queued, so callers must not count on its effects afterwards.
    if (NSThread::isMainThread()) {
        block();
    } else {
        dispatch_async(dispatch_get_main_queue(), std::move(block));
    }
}

bool isVideoType(int32_t type) { return type == QXPPhotoTypeAssetsVideo || type == QXPPhotoTypeCloudVideo; }

}  // namespace

// Replaces the earlier hook. An empty function puts QXPPhotoNetworkStatus back to its default of
// 2.
void QXPSetNetworkStatusFunction(QXPNetworkStatusFunction function) {
    std::lock_guard lock(networkStatusMutex());
    networkStatusFunction() = std::move(function);
}

int32_t QXPPhotoNetworkStatus() {
    QXPNetworkStatusFunction function;
    {
        // The hook is copied under the lock and called after it is released. The mutex is not
        // recursive, so a hook that itself set a new hook would deadlock if it ran inside this
        // scope.
        std::lock_guard lock(networkStatusMutex());
        function = networkStatusFunction();
    }
    // Until the shell fills the hook the network counts as usable: no alert is raised
    // for a status nobody has measured.
    return function ? function() : 2;
}

// Maps a download record's status to the status a tile shows. Records 0 and 5 both show as
// downloading, 2 and 3 as waiting; a number outside the list, such as 4, gives None.
int32_t QXPPhotoDataSource::tileDownloadStatusForRecordStatus(int recordStatus) {
    switch (recordStatus) {
        case 0:
        case 5: return QXPDownloadStatusDownloading;
        case 2:
        case 3: return QXPDownloadStatusWaiting;
        case 1: return QXPDownloadStatusDownloaded;
        default: return QXPDownloadStatusNone;
    }
}

QXPPhotoDataSource::GroupMap QXPPhotoDataSource::groupMapFromMonthTable(
    const std::map<std::string, std::vector<QXPPhotoPtr>>& table) {
    auto groups = std::make_shared<std::map<std::string, PhotoList>>();
    // Each month gets its own vector, so erasing from a group later leaves the table's list as it
    // was. Only the photo pointers are copied.
    for (const auto& [month, photos] : table) (*groups)[month] = std::make_shared<std::vector<QXPPhotoPtr>>(photos);
    return groups;
}

// Instances must be owned by a shared_ptr, because the tile and page methods call
// shared_from_this, which throws for an object that has no such owner.
QXPPhotoDataSourcePtr QXPPhotoDataSource::init() { return std::make_shared<QXPPhotoDataSource>(); }

QXPPhotoDataSource::QXPPhotoDataSource() : queue_(dispatch_queue_create("datasource.queue", DISPATCH_QUEUE_SERIAL)) {}

QXPPhotoDataSource::~QXPPhotoDataSource() {
    QXPAppLog("data source ends, photos=%d", static_cast<int>(images_ ? images_->size() : 0));
}

// The choice is made on each call, so a manager set later takes effect at once and the default is
// used only while none is set.
std::shared_ptr<QXPPhotoManager> QXPPhotoDataSource::photoManager() const {
    return photoManager_ ? photoManager_ : QXPPhotoManager::defaultPhotoManager();
}

std::shared_ptr<QDDownloadManager> QXPPhotoDataSource::downloadManager() const {
    // The photo manager's engine: the process has one (a second one would report every
    // download's completion a second time).
    if (downloadManager_) return downloadManager_;
    // Without an engine of its own, the data source follows whichever photo manager photoManager()
    // picks; the result is null when that is null too.
    auto photos = photoManager();
    return photos ? photos->downloadManager() : nullptr;
}

QXPPhotoDataSourcePtr QXPPhotoDataSource::copy() const {
    auto other = std::make_shared<QXPPhotoDataSource>();
    // The flat list and the month lists are copied separately. If images_ was one of the month
    // lists in the source, the copy holds two independent lists, and erasing from one does not
    // shrink the other.
    if (images_) other->images_ = std::make_shared<std::vector<QXPPhotoPtr>>(*images_);
    if (groupImages_) {
        // The map and its lists are new containers; the photo records are shared.
        other->groupImages_ = std::make_shared<std::map<std::string, PhotoList>>();
        for (const auto& [month, list] : *groupImages_) {
            (*other->groupImages_)[month] = list ? std::make_shared<std::vector<QXPPhotoPtr>>(*list) : nullptr;
        }
    }
    other->months_ = months_;
    other->counts_ = counts_;
    other->cloudPCReachability_ = cloudPCReachability_;
    // The serial queue is shared, not recreated, so full-image work queued by the copy still takes
    // its turn behind work queued by the original.
    other->queue_ = queue_;
    other->photoManager_ = photoManager_;
    other->downloadManager_ = downloadManager_;
    return other;
}

void QXPPhotoDataSource::setImages(PhotoList images) {
    // The size is read before the list is moved away on the next line. The list is shared with the
    // caller, so a later removal here also changes the vector the caller holds.
    counts_ = images ? static_cast<int32_t>(images->size()) : 0;
    if (images) images_ = std::move(images);
}

void QXPPhotoDataSource::setGroupImages(GroupMap groups) {
    // A null map is ignored and the present groups and months stay.
    if (!groups) return;
    groupImages_ = std::move(groups);
    // months_ gives each section its month and is a snapshot of the keys: a month added to the
    // shared map afterwards gets no section until this runs again.
    months_.clear();
    for (const auto& entry : *groupImages_) months_.push_back(entry.first);
    // Descending text order puts the latest month in section 0, provided the key text sorts by
    // date: "2024-03" comes before "2023-11", but "2023-9" would also come before "2023-11".
    std::sort(months_.begin(), months_.end(), std::greater<>());
}

int32_t QXPPhotoDataSource::numberOfPhotos() const {
    // The list's real size wins, so removals are counted at once; counts_ answers only while there
    // is no list.
    return images_ ? static_cast<int32_t>(images_->size()) : counts_;
}

QXPPhotoPtr QXPPhotoDataSource::photoAtIndex(int32_t index) const {
    if (!images_ || index < 0 || static_cast<size_t>(index) >= images_->size()) return nullptr;
    return (*images_)[static_cast<size_t>(index)];
}

// Turns a section into its month name and then into that month's list. The result is the stored
// list itself, so changes to it show in the section. It is null when the section is out of range
// or the month has no list.
QXPPhotoDataSource::PhotoList QXPPhotoDataSource::monthGroup(int32_t section) const {
    if (!groupImages_ || section < 0 || static_cast<size_t>(section) >= months_.size()) return nullptr;
    auto found = groupImages_->find(months_[static_cast<size_t>(section)]);
    return found == groupImages_->end() ? nullptr : found->second;
}

QXPPhotoDataSource::PhotoList QXPPhotoDataSource::getAllPhotosOfMonthGroupAtIndex() const {
    auto all = std::make_shared<std::vector<QXPPhotoPtr>>();
    // Goes from the last section to section 0, keeping the order inside each month. With 3 photos
    // in section 0 and 2 in section 1, the result is section 1's two, then section 0's three.
    // getPhotoLibraryIndex_atSection counts in this same order, so the two loops must change
    // together.
    for (size_t i = months_.size(); i-- > 0;) {
        if (auto group = monthGroup(static_cast<int32_t>(i))) all->insert(all->end(), group->begin(), group->end());
    }
    return all;
}

// This lookup also changes state: the section's list becomes the current one, even when the row
// turns out to be outside it. From then on photoAtIndex, numberOfPhotos, getPhotoByObjectId and
// the removals work on that month.
QXPPhotoPtr QXPPhotoDataSource::getPhotoOfMonthGroupAtIndex_atSection(int32_t row, int32_t section) {
    // Callers pass only places the sections show; a place outside them gives nothing
    // rather than reading past a list.
    auto group = monthGroup(section);
    if (!group) return nullptr;
    images_ = group;
    return photoAtIndex(row);
}

QXPPhotoPtr QXPPhotoDataSource::photoAtIndexForSection_section(int32_t row, int32_t section) {
    return getPhotoOfMonthGroupAtIndex_atSection(row, section);
}

// Gives the position in the list built by getAllPhotosOfMonthGroupAtIndex. With 3 photos in
// section 0 and 2 in section 1, row 1 of section 0 gives 1 + 2 = 3, while row 1 of section 1 stays
// 1. The row is not checked against the month's size.
int32_t QXPPhotoDataSource::getPhotoLibraryIndex_atSection(int32_t row, int32_t section) const {
    // Walk from the oldest month towards `section`, adding each month's size; a section
    // that is none of the months adds them all.
    int32_t index = row;
    for (size_t i = months_.size(); i-- > 0;) {
        // The counter is widened to a signed type so that a negative section compares as negative
        // and matches no month.
        if (static_cast<int64_t>(i) == section) break;
        if (auto group = monthGroup(static_cast<int32_t>(i))) index += static_cast<int32_t>(group->size());
    }
    return index;
}

// Searches the current list only, which is a single month after a section lookup, and returns the
// first match in list order.
QXPPhotoPtr QXPPhotoDataSource::getPhotoByObjectId(const std::string& objectId) const {
    if (!images_) return nullptr;
    for (const auto& photo : *images_) {
        if (photo && photo->isEqualToString(objectId)) return photo;
    }
    return nullptr;
}

void QXPPhotoDataSource::removeThumbsAtIndex(int32_t index) {
    QXPAppLog("index=%d", index);
    if (!images_ || index < 0 || static_cast<size_t>(index) >= images_->size()) return;
    // Erases in place, so later photos move down by one index. When images_ is a month's list,
    // that section shrinks too, but its month stays in months_ even if the list becomes empty.
    images_->erase(images_->begin() + index);
}

void QXPPhotoDataSource::removeThumbsByPhoto(const QXPPhotoPtr& photo) {
    if (!photo) return;
    QXPAppLog("photo=%s", photo->description().c_str());
    if (!images_) return;
    // Removes each entry equal to the photo, not just the first, and so also catches separate
    // records that compare equal. Null entries are kept.
    std::erase_if(*images_, [&](const QXPPhotoPtr& entry) { return entry && entry->isEqual(*photo); });
}

void QXPPhotoDataSource::checkThumbStates_thumbView(const QXPPhotoPtr& photo, const QXPPhotoThumbnailTilePtr& tile) {
    if (!photo || !tile) return;
    // Alpha and the status icon are set afresh first, since a reused tile may still carry the look
    // of its previous photo.
    tile->setAlpha(1.0);
    tile->setStatusIconEnabled(true);
    if (photo->downloadStatus() == QXPDownloadStatusDownloaded) {
        tile->setStatusIconHidden(true);
    } else {
        // The unavailable status is written into the photo record itself before the tile is given
        // the photo. It replaces a status such as waiting and stays there until something like
        // getDownloadStatus sets another.
        if (!cloudPCReachability_) photo->setDownloadStatus(QXPDownloadStatusUnavailable);
        tile->setDownloadStatus(photo);
    }
    // The MPO icon wins over the video icon for both kinds of media. A plain photo hides the video
    // icon explicitly, because the tile may have shown a video before.
    if (isVideoType(photo->type())) {
        if (photo->isMPO()) {
            tile->showMPOIcon();
        } else {
            tile->showVideoIcon();
        }
    } else if (photo->isMPO()) {
        tile->showMPOIcon();
    } else {
        tile->hideVideoIcon();
    }
}

UIImagePtr QXPPhotoDataSource::getRotateImage_rotation(const UIImagePtr& image, int32_t rotation) {
    if (!image) return nullptr;
    // The rotation is handed over as the orientation value and replaces the one the image had
    // rather than adding to it. The scale is fixed at 1.0, whatever the source image used.
    return UIImage::imageWithCGImage_scale_orientation(image->CGImage(), 1.0, rotation);
}

// Refreshes the photo record from its download record. The lookup key comes from
// QXPPhotoHandler::setDownloadObjectId, so it has to match the id the download was stored under.
void QXPPhotoDataSource::getDownloadStatus(const QXPPhotoPtr& photo) {
    if (!photo) return;
    // Download records are looked up in the low queue: the queue of keeping items offline.
    auto item = downloadManager()->getQXDownloadItemByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo),
                                                               QDDownloadPriorityLow);
    if (!item) {
        // With no record only the status is reset; the progress and the local URL keep their
        // earlier values.
        photo->setDownloadStatus(QXPDownloadStatusNone);
        return;
    }
    photo->setDownloadProgress(item->progress());
    int32_t status = tileDownloadStatusForRecordStatus(item->status());
    photo->setDownloadStatus(status);
    // The local URL is set only once the record maps to Downloaded (record status 1), so a partly
    // written file is not offered. getMediaURLByIndex reads this URL for cloud items.
    if (status == QXPDownloadStatusDownloaded) photo->setLocalURL(NSURL::fileURLWithPath(item->filePath()));
}

void QXPPhotoDataSource::imageResizeDidFinish_photo_downSizeImage_setCallback(int32_t requestCode,
                                                                             const QXPPhotoPtr& photo,
                                                                             std::shared_ptr<NSObject> image,
                                                                             ImageBlock block) {
    int32_t network = QXPPhotoNetworkStatus();
    // Statuses 0 and 1 raise the connection alert. The block still runs afterwards in either case,
    // so the caller gets its result whatever the network status.
    if (network == 0 || network == 1) QXPErrorAlertHandler::showYourConnectionIsLost();
    if (block) block(requestCode, photo, std::move(image));
}

// Items from the asset library get the URL of their default representation, while cloud items get
// the local URL that getDownloadStatus fills in after a download. Other types, and an index with
// no photo, give nothing.
std::optional<NSURL> QXPPhotoDataSource::getMediaURLByIndex(int32_t index) const {
    auto photo = photoAtIndex(index);
    if (!photo) return std::nullopt;
    switch (photo->type()) {
        case QXPPhotoTypeAssetsPhoto:
        case QXPPhotoTypeAssetsVideo: {
            auto asset = photo->asset();
            auto representation = asset ? asset->defaultRepresentation() : nullptr;
            if (!representation) return std::nullopt;
            return NSURL::URLWithString(representation->url());
        }
        case QXPPhotoTypeCloudPhoto:
        case QXPPhotoTypeCloudVideo: return photo->localURL();
        default: return std::nullopt;
    }
}

void QXPPhotoDataSource::videoAtIndex_videoView_usingBlock(int32_t index, const QXPPhotoViewerPagePtr& page,
                                                          ImageBlock) {
    // The page is told to play even when no URL was found, so playVideo has to accept an empty
    // optional.
    if (page) page->playVideo(getMediaURLByIndex(index));
}

// Looks the photo up in the current list and passes the deletion on. An index with no photo
// returns without calling the completion. The list is not changed here; the removeThumbs methods
// do that.
void QXPPhotoDataSource::removeImageAtIndex_completion(int32_t index, DeleteBlock completion) {
    auto photo = photoAtIndex(index);
    if (!photo) return;
    photoManager()->deletePhoto_completion(photo, std::move(completion));
}

// The bytes are fetched within the call, so the calling thread waits for them. A bad address or a
// failed read gives null.
UIImagePtr QXPPhotoDataSource::imageWithURLString(const std::string& url) {
    auto address = NSURL::URLWithString(url);
    if (!address) return nullptr;
    auto bytes = NSData_dataWithContentsOfURL(*address);
    if (!bytes) return nullptr;
    return UIImage::imageWithData(NSData{std::move(*bytes)});
}

// ---- tiles and pages: through the photo manager's thumbnails and images ----

void QXPPhotoDataSource::placeThumbnail(const QXPPhotoThumbnailTilePtr& tile, const QXPPhotoPtr& photo,
                                        int32_t requestCode, const UIImagePtr& image, bool forIpad) {
    auto self = std::static_pointer_cast<QXPPhotoDataSource>(shared_from_this());
    onMainThread([self, tile, photo, requestCode, image, forIpad] {
        // A tile whose tag moved on shows another photo now: the result is dropped.
        if (tile->tag() != requestCode) return;
        self->setThumbnailView_photo_setImage_forIpad(tile, photo, image, forIpad);
    });
}

void QXPPhotoDataSource::thumbImageAtIndex_atIndex_atSection(const QXPPhotoThumbnailTilePtr& tile, int32_t row,
                                                            int32_t section) {
    if (!tile || !groupImages_) return;
    auto group = monthGroup(section);
    if (!group) return;
    // Drawing a tile also makes its section the current list, just as the row lookup does, so
    // index-based calls that follow refer to this month.
    images_ = group;
    auto photo = photoAtIndex(row);
    if (!photo) return;
    photo->setSection(section);
    tile->setPhoto(photo);
    checkThumbStates_thumbView(photo, tile);
    // The placeholder goes in before the request. A callback that came at once on the main thread
    // would draw straight away, and a reset placed after it would wipe that picture.
    tile->resetDefaultImage();
    auto self = std::static_pointer_cast<QXPPhotoDataSource>(shared_from_this());
    int hash = static_cast<int>(std::hash<const void*>{}(this) & 0x7fffffff);
    // The row doubles as the request code, and placeThumbnail compares it with the tile's tag, so
    // the tag must equal the row for the picture to appear. The hash serves only the log line.
    photoManager()->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
        photo, false, true, row, [self, tile, photo, hash](int32_t requestCode, UIImagePtr image) {
            if (!image) {
                QXPAppLog("requestCode=%i(hash=%i) thumbnail==nil", requestCode, hash);
                return;
            }
            self->placeThumbnail(tile, photo, requestCode, image, true);
        });
}

// The flat-list version: it reads the current list as it stands and marks the photo as section 0.
// Here the index is the request code the tile's tag must match.
void QXPPhotoDataSource::thumbImageAtIndex_thumbView_forPadStyle(int32_t index, const QXPPhotoThumbnailTilePtr& tile,
                                                                bool padStyle) {
    if (!tile) return;
    auto photo = photoAtIndex(index);
    if (!photo) return;
    tile->setPhoto(photo);
    photo->setSection(0);
    checkThumbStates_thumbView(photo, tile);
    tile->resetDefaultImage();
    // Two separate choices: the device decides whether the thumbnail keeps its aspect ratio, while
    // the caller's padStyle decides how setThumbnailView_photo_setImage_forIpad lays it out.
    bool tablet = QXPIsPad();
    auto self = std::static_pointer_cast<QXPPhotoDataSource>(shared_from_this());
    photoManager()->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
        photo, tablet, true, index, [self, tile, photo, padStyle](int32_t requestCode, UIImagePtr image) {
            if (!image) {
                QXPAppLog("cannot not get thumbnail, requestCode=%i", requestCode);
                return;
            }
            self->placeThumbnail(tile, photo, requestCode, image, padStyle);
        });
}

void QXPPhotoDataSource::setThumbnailView_photo_setImage_forIpad(const QXPPhotoThumbnailTilePtr& tile,
                                                                 const QXPPhotoPtr& photo, const UIImagePtr& image,
                                                                 bool forIpad) {
    if (!tile || !photo) return;
    int32_t rotation = photo->rotation();
    // Outside the pad style the picture always fills the tile and the layout style is left as it
    // was; the size checks below apply to the pad style only.
    if (!forIpad) {
        tile->setDispalyThumbnail(getRotateImage_rotation(image, rotation));
        tile->setImageViewContentMode(QXPThumbnailContentModeFill);
        return;
    }
    UIImagePtr rotated = rotation != 0 ? photoManager()->rotateImage_withOrientation(image, rotation)
                                       : getRotateImage_rotation(image, 0);
    // The shape comes from the asset's own dimensions for library items and from the rotated
    // thumbnail for others. Without either it stays 0 by 0, which can never count as a panorama,
    // so the mode remains Fill.
    CGSize size{0, 0};
    int32_t type = photo->type();
    if (type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeAssetsVideo) {
        auto asset = photo->asset();
        if (auto representation = asset ? asset->defaultRepresentation() : nullptr) {
            auto [width, height] = representation->dimensions();
            size = CGSize{static_cast<CGFloat>(width), static_cast<CGFloat>(height)};
        }
    } else if (rotated) {
        size = rotated->size();
    }
    int32_t mode = QXPThumbnailContentModeFill;
    if (isImagePortrait(size)) {
        tile->setLayoutStyle(QXPThumbnailLayoutStylePortrait);
    } else {
        tile->setLayoutStyle(QXPThumbnailLayoutStyleLandscape);
        // A panorama is shown whole rather than cropped to the tile.
        if (size.width / 3 > size.height) mode = QXPThumbnailContentModeFit;
    }
    tile->setDispalyThumbnail(rotated);
    tile->setImageViewContentMode(mode);
}

// Fills a viewer page in two steps: a thumbnail first, so that something shows early, then the
// full image through the block. The index travels as the request code so the caller can tell which
// page a result belongs to.
void QXPPhotoDataSource::imageAtIndex_photoView_usingBlock(int32_t index, const QXPPhotoViewerPagePtr& page,
                                                          ImageBlock block) {
    if (!block) return;
    auto photo = photoAtIndex(index);
    if (!photo) return;  // nothing to ask the photo manager about
    int32_t type = photo->type();
    // The three photo types are named, and whatever else arrives is treated as video, so a new
    // photo type has to be added here and in imageAtIndex2_photoView_usingBlock.
    int32_t mediaType = (type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeCloudPhoto || type == QXPPhotoTypePhotrail)
                            ? QXPViewerMediaTypePhoto
                            : QXPViewerMediaTypeVideo;
    auto self = std::static_pointer_cast<QXPPhotoDataSource>(shared_from_this());
    photoManager()->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
        photo, true, false, index, [self, page, photo, mediaType, block](int32_t requestCode, UIImagePtr image) {
            // The page is touched only on the main queue, and the full image is queued from inside
            // that block, so it cannot reach the page before the thumbnail. A missing page or
            // thumbnail does not stop the full image.
            dispatch_async(dispatch_get_main_queue(), [self, page, photo, mediaType, block, requestCode, image] {
                if (page) page->setImage_MediaType(getRotateImage_rotation(image, photo->rotation()), mediaType);
                // The full images follow one after the other on the data source's queue.
                dispatch_async(self->queue_, [self, photo, block, requestCode] {
                    self->getFullScreenImage_setPhoto_usingBlock(requestCode, photo, block);
                });
            });
        });
}

// The same two steps for a photo the caller already holds, without using the current list. The
// request code is fixed at 0, so results can be told apart only by the photo handed to the block.
void QXPPhotoDataSource::imageAtIndex2_photoView_usingBlock(const QXPPhotoPtr& photo, const QXPPhotoViewerPagePtr& page,
                                                           ImageBlock block) {
    if (!block || !photo) return;
    int32_t type = photo->type();
    int32_t mediaType = (type == QXPPhotoTypeAssetsPhoto || type == QXPPhotoTypeCloudPhoto || type == QXPPhotoTypePhotrail)
                            ? QXPViewerMediaTypePhoto
                            : QXPViewerMediaTypeVideo;
    auto self = std::static_pointer_cast<QXPPhotoDataSource>(shared_from_this());
    photoManager()->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
        photo, true, false, 0, [self, page, photo, mediaType, block](int32_t, UIImagePtr image) {
            dispatch_async(dispatch_get_main_queue(), [self, page, photo, mediaType, block, image] {
                if (page) page->setImage_MediaType(getRotateImage_rotation(image, photo->rotation()), mediaType);
                // Runs straight after the thumbnail on the main queue, not on queue_, so an
                // already downloaded image reaches the block on the main thread.
                self->getFullScreenImage_setPhoto_usingBlock(0, photo, block);
            });
        });
}

void QXPPhotoDataSource::getFullScreenImage_setPhoto_usingBlock(int32_t requestCode, const QXPPhotoPtr& photo,
                                                               ImageBlock block) {
    if (!block) return;
    auto manager = photoManager();
    // A downloaded image is preferred and answers the block before this method returns, on the
    // calling thread. Coming from imageAtIndex_photoView_usingBlock that is queue_, so a block
    // that touches views must move to the main thread itself.
    if (auto downloaded = manager->getDownloadedImageForPhoto(photo)) {
        block(requestCode, photo, std::move(downloaded));
        return;
    }
    manager->cachedImageForPhoto_usingBlock_withRequestCode(
        photo, [photo, block](int32_t code, std::shared_ptr<NSObject> picture) { block(code, photo, std::move(picture)); },
        requestCode);
}

void QXPPhotoDataSource::setFullScreenImage_view(const QXPPhotoPtr& photo, const QXPPhotoViewerPagePtr& page) {
    if (!photo || !page) return;
    // Uses only an image that is already downloaded and starts no request. The cast gives null for
    // an object that is not a UIImage, and the page then keeps what it shows.
    auto image = std::dynamic_pointer_cast<UIImage>(photoManager()->getDownloadedImageForPhoto(photo));
    if (!image) return;
    onMainThread([page, image] { page->setImage_MediaType(image, QXPViewerMediaTypePhoto); });
}
