// The list of photo records a photo list screen shows and hands to the viewer it opens.
//
// It keeps the list in two shapes: a flat list (`images`) and month groups
// (`groupImages`, keyed by month, the keys newest first in `months`). The flat list made
// from the groups runs the other way, oldest month first, so row r of section s sits at
// r plus the sizes of every month after s. It fills tiles through the photo manager and
// drops results that arrive for a tile that has since moved on (the request code no
// longer equals the tile's tag), marks each tile's download state and badge, gives the
// viewer's pages their thumbnail and then their full image, gives a video's address and
// deletes a photo through the photo manager.
//
// Thread safety: the list screens and the viewer call a data source on the main thread
// only; it has no lock. Thumbnail results may arrive on any thread: tiles and pages are
// touched on the main thread only (at once when already there, else through the main
// queue). Full-image requests of the viewer run one after the other on the data
// source's own serial queue, "datasource.queue".
#ifndef ZQE_APP_PHOTOS_QXPPHOTODATASOURCE_H
#define ZQE_APP_PHOTOS_QXPPHOTODATASOURCE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "dispatch/dispatch.h"
#include "net/NSURLConnection.h"
#include "photos/QXPPhoto.h"
#include "uikit/CGGeometry.h"
#include "uikit/UIImage.h"

class QDDownloadManager;
class QXPPhotoManager;

// The network status the data source reads (0 no network, 1 mobile network not allowed,
// above: usable). The application shell fills it; until then it reads 2.
using QXPNetworkStatusFunction = std::function<int32_t()>;
void QXPSetNetworkStatusFunction(QXPNetworkStatusFunction function);
int32_t QXPPhotoNetworkStatus();

// Tile layout styles and content modes of a photo list tile.
enum QXPThumbnailLayoutStyle : int32_t {
    QXPThumbnailLayoutStylePortrait = 2,
    QXPThumbnailLayoutStyleLandscape = 3,
};
enum QXPThumbnailContentMode : int32_t {
    QXPThumbnailContentModeFit = 1,
    QXPThumbnailContentModeFill = 2,
};
// Media type of a viewer page.
enum QXPViewerMediaType : int32_t {
    QXPViewerMediaTypePhoto = 0,
    QXPViewerMediaTypeVideo = 1,
};

// What the data source needs of a photo list tile; the list screens' tile implements it.
// Called on the main thread only.
class QXPPhotoThumbnailTile {
public:
    virtual ~QXPPhotoThumbnailTile() = default;
    virtual int tag() const = 0;
    virtual void setAlpha(double alpha) = 0;
    virtual void setStatusIconEnabled(bool enabled) = 0;
    virtual void setStatusIconHidden(bool hidden) = 0;
    virtual void setPhoto(QXPPhotoPtr photo) = 0;
    virtual void resetDefaultImage() = 0;
    // Shows the status icon for the photo's download status.
    virtual void setDownloadStatus(const QXPPhotoPtr& photo) = 0;
    virtual void showMPOIcon() = 0;
    virtual void showVideoIcon() = 0;
    virtual void hideVideoIcon() = 0;
    virtual void setDispalyThumbnail(UIImagePtr image) = 0;
    virtual void setImageViewContentMode(int32_t mode) = 0;
    virtual void setLayoutStyle(int32_t style) = 0;
};
using QXPPhotoThumbnailTilePtr = std::shared_ptr<QXPPhotoThumbnailTile>;

// What the data source needs of a viewer page; the viewer's page implements it. Called on
// the main thread only.
class QXPPhotoViewerPage {
public:
    virtual ~QXPPhotoViewerPage() = default;
    virtual void setImage_MediaType(UIImagePtr image, int32_t mediaType) = 0;
    virtual void playVideo(const std::optional<NSURL>& url) = 0;
};
using QXPPhotoViewerPagePtr = std::shared_ptr<QXPPhotoViewerPage>;

class QXPPhotoDataSource;
using QXPPhotoDataSourcePtr = std::shared_ptr<QXPPhotoDataSource>;

class QXPPhotoDataSource : public NSObject {
public:
    using PhotoList = std::shared_ptr<std::vector<QXPPhotoPtr>>;
    // Month key to the month's list; `images` may become one of these lists itself.
    using GroupMap = std::shared_ptr<std::map<std::string, PhotoList>>;
    // (request code, photo, picture): the picture is a UIImage, a QXPMultiPictureObject
    // or null when none could be had.
    using ImageBlock = std::function<void(int32_t requestCode, QXPPhotoPtr photo, std::shared_ptr<NSObject> image)>;
    using DeleteBlock = std::function<void(int32_t result)>;

    // A data source with its own serial queue "datasource.queue".
    static QXPPhotoDataSourcePtr init();
    QXPPhotoDataSource();
    ~QXPPhotoDataSource() override;

    // A copy with copied containers (the records shared), the same counts, reachability
    // and queue. The two forms are the same in this language.
    QXPPhotoDataSourcePtr copy() const;
    QXPPhotoDataSourcePtr mutableCopy() const { return copy(); }

    // The photo manager asked for thumbnails, images and deletion; the shared one by
    // default.
    void setPhotoManager(std::shared_ptr<QXPPhotoManager> manager) { photoManager_ = std::move(manager); }
    std::shared_ptr<QXPPhotoManager> photoManager() const;
    // The download engine asked for a cloud photo's state; by default the photo manager's.
    void setDownloadManager(std::shared_ptr<QDDownloadManager> manager) { downloadManager_ = std::move(manager); }
    std::shared_ptr<QDDownloadManager> downloadManager() const;

    // The photo download status a tile shows for a download record's status (0 or 5 ->
    // downloading, 2 or 3 -> waiting, 1 -> on the device, any other -> none).
    static int32_t tileDownloadStatusForRecordStatus(int recordStatus);
    // A month group as the data source keeps it.
    static GroupMap groupMapFromMonthTable(const std::map<std::string, std::vector<QXPPhotoPtr>>& table);

    // --- list ---
    PhotoList images() const { return images_; }
    // A present list becomes `images` (the same list object); `counts` becomes its length,
    // 0 for an absent list (the current `images` then stays).
    void setImages(PhotoList images);
    GroupMap groupImages() const { return groupImages_; }
    // A present map becomes `groupImages` and `months` its keys, descending.
    void setGroupImages(GroupMap groups);
    const std::vector<std::string>& months() const { return months_; }
    void setMonths(std::vector<std::string> months) { months_ = std::move(months); }
    int32_t counts() const { return counts_; }
    void setCounts(int32_t counts) { counts_ = counts; }
    bool cloudPCReachability() const { return cloudPCReachability_; }
    void setCloudPCReachability(bool reachable) { cloudPCReachability_ = reachable; }
    dispatch_queue_t dataSourceQueue() const { return queue_; }
    void setDataSourceQueue(dispatch_queue_t queue) { queue_ = std::move(queue); }
    // The entries of `images` when there is a list, else `counts`.
    int32_t numberOfPhotos() const;
    void removeImages() { images_.reset(); }

    // --- index operations ---
    QXPPhotoPtr photoAtIndex(int32_t index) const;
    // A new flat list from the groups: oldest month first, each in the group's order.
    PhotoList getAllPhotosOfMonthGroupAtIndex() const;
    // Makes the section's month group the current `images` and returns its record at
    // the row. The section and row must be places the month sections show.
    QXPPhotoPtr getPhotoOfMonthGroupAtIndex_atSection(int32_t row, int32_t section);
    QXPPhotoPtr photoAtIndexForSection_section(int32_t row, int32_t section);
    // Row of a section to its place in the flat list of getAllPhotosOfMonthGroupAtIndex.
    int32_t getPhotoLibraryIndex_atSection(int32_t row, int32_t section) const;
    QXPPhotoPtr getPhotoByObjectId(const std::string& objectId) const;
    void removeThumbsAtIndex(int32_t index);
    void removeThumbsByPhoto(const QXPPhotoPtr& photo);

    // --- tiles of a photo list (main thread) ---
    void thumbImageAtIndex_atIndex_atSection(const QXPPhotoThumbnailTilePtr& tile, int32_t row, int32_t section);
    void thumbImageAtIndex_thumbView_forPadStyle(int32_t index, const QXPPhotoThumbnailTilePtr& tile, bool padStyle);
    void checkThumbStates_thumbView(const QXPPhotoPtr& photo, const QXPPhotoThumbnailTilePtr& tile);
    void setThumbnailView_photo_setImage_forIpad(const QXPPhotoThumbnailTilePtr& tile, const QXPPhotoPtr& photo,
                                                 const UIImagePtr& image, bool forIpad);
    static bool isImagePortrait(CGSize size) { return size.width < size.height; }
    // The same bitmap as a new image at scale 1 with the rotation code as orientation;
    // null for a null image.
    static UIImagePtr getRotateImage_rotation(const UIImagePtr& image, int32_t rotation);
    void getDownloadStatus(const QXPPhotoPtr& photo);

    // --- viewer pages ---
    void imageAtIndex_photoView_usingBlock(int32_t index, const QXPPhotoViewerPagePtr& page, ImageBlock block);
    void imageAtIndex2_photoView_usingBlock(const QXPPhotoPtr& photo, const QXPPhotoViewerPagePtr& page,
                                            ImageBlock block);
    void getFullScreenImage_setPhoto_usingBlock(int32_t requestCode, const QXPPhotoPtr& photo, ImageBlock block);
    void setFullScreenImage_view(const QXPPhotoPtr& photo, const QXPPhotoViewerPagePtr& page);
    void imageResizeDidFinish_photo_downSizeImage_setCallback(int32_t requestCode, const QXPPhotoPtr& photo,
                                                              std::shared_ptr<NSObject> image, ImageBlock block);
    std::optional<NSURL> getMediaURLByIndex(int32_t index) const;
    void videoAtIndex_videoView_usingBlock(int32_t index, const QXPPhotoViewerPagePtr& page, ImageBlock block);
    void removeImageAtIndex_completion(int32_t index, DeleteBlock completion);
    // The URL's bytes loaded at once on the caller's thread, as an image; null on failure.
    static UIImagePtr imageWithURLString(const std::string& url);

private:
    PhotoList monthGroup(int32_t section) const;
    void placeThumbnail(const QXPPhotoThumbnailTilePtr& tile, const QXPPhotoPtr& photo, int32_t requestCode,
                        const UIImagePtr& image, bool forIpad);

    std::shared_ptr<QXPPhotoManager> photoManager_;
    std::shared_ptr<QDDownloadManager> downloadManager_;
    PhotoList images_;
    GroupMap groupImages_;
    std::vector<std::string> months_;
    int32_t counts_ = 0;
    bool cloudPCReachability_ = false;
    dispatch_queue_t queue_;
};

#endif
