// The queueable fetch of one photo's display image for the viewer: the downloaded file's
// image, a multi-picture record, or, when nothing is on the device yet, the cached image
// the photo manager fetches; handed back with the photo's index in the viewer's list.
//
// The operation asks the photo manager through QXPPhotoImageSource; the photo manager
// registers itself as the default source at start-up.
//
// Thread safety: the operation runs on a worker of the queue it was added to; the
// callback and the delegate are called on that thread or on the one on which the photo
// manager answers the cached-image request. The delegate is held weakly: one gone before
// the result arrives makes the result go to the callback.
#ifndef ZQE_APP_PHOTOS_QXPRESIZEOPERATION_H
#define ZQE_APP_PHOTOS_QXPRESIZEOPERATION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "dispatch/NSOperation.h"
#include "photos/QXPPhoto.h"
#include "uikit/UIImage.h"

// What the operation asks of the photo manager.
class QXPPhotoImageSource {
public:
    // The request code and the picture: an image (UIImage), a multi-picture record
    // (QXPMultiPictureObject, a multi-picture file fetched whole) or null.
    using PictureBlock = std::function<void(int32_t requestCode, std::shared_ptr<NSObject> picture)>;
    virtual ~QXPPhotoImageSource() = default;
    // At once: an image (UIImage), a multi-picture record (QXPMultiPictureObject) or null.
    virtual std::shared_ptr<NSObject> getDownloadedImageForPhoto(const QXPPhotoPtr& photo) = 0;
    // Later or at once: the block gets the request code and the picture.
    virtual void cachedImageForPhoto_usingBlock_withRequestCode(const QXPPhotoPtr& photo, PictureBlock block,
                                                                int32_t requestCode) = 0;
};
void QXPSetDefaultPhotoImageSource(std::shared_ptr<QXPPhotoImageSource> source);
std::shared_ptr<QXPPhotoImageSource> QXPDefaultPhotoImageSource();

// Receives every multi-picture record (downloaded or fetched), and every other result
// when no delegate is there to take it, with index, photo and the result object (an
// image, a record, or null).
using QXPResizeCallback = std::function<void(int32_t index, QXPPhotoPtr photo, std::shared_ptr<NSObject> result)>;

class ImageResizeDoneDelegate {
public:
    virtual ~ImageResizeDoneDelegate() = default;
    virtual void imageResizeDidFinish_photo_downSizeImage_setCallback(int32_t index, QXPPhotoPtr photo,
                                                                      UIImagePtr image,
                                                                      QXPResizeCallback callback) = 0;
};

class QXPResizeOperation : public NSOperation {
public:
    static std::shared_ptr<QXPResizeOperation> initObject_setPhoto_delegate_setCallback(
        int32_t index, QXPPhotoPtr photo, const std::shared_ptr<ImageResizeDoneDelegate>& delegate,
        QXPResizeCallback callback);

    void main() override;

    int32_t index() const;
    void setIndex(int32_t index);
    QXPPhotoPtr photo() const;
    void setPhoto(QXPPhotoPtr photo);
    std::shared_ptr<ImageResizeDoneDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<ImageResizeDoneDelegate>& delegate);
    QXPResizeCallback callback() const;
    void setCallback(QXPResizeCallback callback);

private:
    // An image or nothing to the delegate when one is alive, else to the callback.
    void deliver(int32_t index, const QXPPhotoPtr& photo, const UIImagePtr& image);

    mutable std::mutex mutex_;
    int32_t index_ = 0;
    QXPPhotoPtr photo_;
    std::weak_ptr<ImageResizeDoneDelegate> delegate_;
    QXPResizeCallback callback_;
};

#endif
