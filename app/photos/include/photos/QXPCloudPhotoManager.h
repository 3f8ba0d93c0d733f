// QXPCloudPhotoManager: the older cloud photo front the photo manager keeps for three
// jobs: the whole cloud photo library as one list (at once or in batches, optionally
// grouped by month), the Photrail photos in the device's Photrail download folder, and
// saving a photo into the photo store. It holds no data of its own: the library photos
// come from the cloud photo library (QXPCloudPhotoManager2), the Photrail photos from the
// cloud manager, saved photos go to the photo store (QXPDatabaseManager).
//
// Month key: the decimal text of a photo's cloud dateTime (yyyyMMddHHmmss) divided by
// 100000000, that is the six digits yyyyMM ("201312"); a photo without a date has "0".
// The six-digit keys compare correctly as texts.
//
// Thread safety: the front runs on the caller's thread and keeps no lock; its blocks are
// called on the caller's thread before the call returns.
#ifndef ZQE_APP_PHOTOS_QXPCLOUDPHOTOMANAGER_H
#define ZQE_APP_PHOTOS_QXPCLOUDPHOTOMANAGER_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dispatch/NSObject.h"
#include "foundation/NSNotificationCenter.h"
#include "photos/QXPPhoto.h"

class QXCCDManager;
class QXPCloudPhotoManager2;
class QXPDatabaseManager;

// The photo manager's side: told of cloud changes (the front itself sends nothing).
class QXPCloudNotificationDelegate {
public:
    virtual ~QXPCloudNotificationDelegate() = default;
    virtual void cloudChangedNotification(const NSNotification&) {}
};

// Month key -> that month's photos in the given order.
using QXPPhotoMonths = std::map<std::string, std::vector<QXPPhotoPtr>>;
// The library as one list, or by month.
using QXPPhotoLibrary = std::variant<std::vector<QXPPhotoPtr>, QXPPhotoMonths>;
// A batch of the library's batched read: the photos (none for the end call), the number of
// photos delivered before it, the read's own stop flag (set to stop; found set on the end
// call).
using QXPPhotoBatchBlock = std::function<void(const std::vector<QXPPhotoPtr>* batch, size_t position, bool* stop)>;
// The buffered delivery: (the stop flag, the number of month groups of this batch or 0 when
// not by month, the batch as a list or by month).
using QXPPhotoLibraryBlock = std::function<void(bool* stop, size_t count, const QXPPhotoLibrary& photos)>;
using QXPPhotrailBlock = std::function<void(bool* stop, const std::vector<QXPPhotoPtr>& photos)>;

class QXPCloudPhotoManager : public NSObject {
public:
    // Over the shared cloud photo library, photo store and cloud manager.
    static std::shared_ptr<QXPCloudPhotoManager> create();
    // Over the given ones (tests).
    static std::shared_ptr<QXPCloudPhotoManager> create(std::shared_ptr<QXPCloudPhotoManager2> library,
                                                        std::shared_ptr<QXPDatabaseManager> store,
                                                        std::shared_ptr<QXCCDManager> ccdManager);

    std::weak_ptr<QXPCloudNotificationDelegate> delegate;
    std::shared_ptr<QXCCDManager> ccdManager() const { return ccdManager_; }

    // Every listed cloud photo, oldest first; only those kept offline when the setting to
    // hide online content is on.
    std::vector<QXPPhotoPtr> reloadPhotos();
    // reloadPhotos, grouped by month when `byMonth`.
    QXPPhotoLibrary enumeratePhotoLibrary(bool byMonth);
    // The library's batched read with the same setting (500 newest first, then 4000 at a
    // time, each batch oldest first, then the end call).
    void readPhotos(const QXPPhotoBatchBlock& block);
    // False and nothing read without a block; otherwise every batch of readPhotos handed to
    // the block (grouped by month when `byMonth`), then true.
    bool enumeratePhotoLibrary_completion(bool byMonth, const QXPPhotoLibraryBlock& completion);
    // The photos grouped under their month keys, each group in the given order.
    static QXPPhotoMonths parsePhotoLibraryByMonth(const std::vector<QXPPhotoPtr>& photos);
    static std::string monthKey(const QXPPhoto& photo);
    // The Photrail photos (type 5, status 3, sorted by title) in one call of the block,
    // with the stop flag set. True when they are all the stream holds on the device (the
    // cloud manager read its download folder whole).
    bool enumeratePhotrailPhotos(const QXPPhotrailBlock& block);
    int getPhotrailCount();
    // Saves the photo (its rotation among its values) into the photo store: the store's
    // updatePhoto result (1 saved, 0 not).
    int setPhoto(const QXPPhoto& photo);

    QXPCloudPhotoManager(std::shared_ptr<QXPCloudPhotoManager2> library, std::shared_ptr<QXPDatabaseManager> store,
                         std::shared_ptr<QXCCDManager> ccdManager);

private:
    std::shared_ptr<QXPCloudPhotoManager2> library_;
    std::shared_ptr<QXPDatabaseManager> store_;
    std::shared_ptr<QXCCDManager> ccdManager_;
    bool blockStop_ = false;
};

#endif
