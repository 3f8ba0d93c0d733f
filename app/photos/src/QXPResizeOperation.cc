/*
 * Gets one photo's picture on an operation queue and hands it to a delegate or a callback. The
 * process-wide source is asked first for a downloaded picture and, when that yields neither an
 * image nor a multi-picture record, for a cached one, which arrives later through a block. Images
 * go through deliver, which prefers a living delegate; multi-picture records go straight to the
 * callback. The accessors lock the operation's mutex, so fields may be changed while main runs on
 * another thread.
 */
#include "photos/QXPResizeOperation.h"

#include "base/QXPAppLog.h"

namespace {
std::mutex g_sourceMutex;
std::shared_ptr<QXPPhotoImageSource> g_source;  // guarded by g_sourceMutex
}  // namespace

void QXPSetDefaultPhotoImageSource(std::shared_ptr<QXPPhotoImageSource> source) {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    g_source = std::move(source);
}

std::shared_ptr<QXPPhotoImageSource> QXPDefaultPhotoImageSource() {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    // Copying the pointer under the lock lets a running operation keep its source even if another
    // one is installed meanwhile.
    return g_source;
}

std::shared_ptr<QXPResizeOperation> QXPResizeOperation::initObject_setPhoto_delegate_setCallback(
    int32_t index, QXPPhotoPtr photo, const std::shared_ptr<ImageResizeDoneDelegate>& delegate,
    QXPResizeCallback callback) {
    auto op = std::make_shared<QXPResizeOperation>();
    op->index_ = index;
    op->photo_ = std::move(photo);
    op->delegate_ = delegate;
    op->callback_ = std::move(callback);
    return op;
}

int32_t QXPResizeOperation::index() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_;
}
void QXPResizeOperation::setIndex(int32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    index_ = index;
}
QXPPhotoPtr QXPResizeOperation::photo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return photo_;
}
void QXPResizeOperation::setPhoto(QXPPhotoPtr photo) {
    std::lock_guard<std::mutex> lock(mutex_);
    photo_ = std::move(photo);
}
std::shared_ptr<ImageResizeDoneDelegate> QXPResizeOperation::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
}
void QXPResizeOperation::setDelegate(const std::shared_ptr<ImageResizeDoneDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
}
QXPResizeCallback QXPResizeOperation::callback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
}
void QXPResizeOperation::setCallback(QXPResizeCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
}

void QXPResizeOperation::deliver(int32_t index, const QXPPhotoPtr& photo, const UIImagePtr& image) {
    // Both getters release the mutex before the receiver is called, so the receiver may use the
    // accessors itself. With a delegate the callback is passed along, not called; with neither,
    // the image is dropped.
    const QXPResizeCallback cb = callback();
    if (auto d = delegate()) {
        d->imageResizeDidFinish_photo_downSizeImage_setCallback(index, photo, image, cb);
    } else if (cb) {
        cb(index, photo, image);
    }
}

void QXPResizeOperation::main() {
    if (isCancelled()) return;
    const auto source = QXPDefaultPhotoImageSource();
    const int32_t idx = index();
    const QXPPhotoPtr p = photo();
    if (!source) return;
    std::shared_ptr<NSObject> result = source->getDownloadedImageForPhoto(p);
    if (auto mpo = std::dynamic_pointer_cast<QXPMultiPictureObject>(result)) {
        if (auto cb = callback()) cb(idx, p, mpo);
        return;
    }
    if (auto image = std::dynamic_pointer_cast<UIImage>(result)) {
        deliver(idx, p, image);
        return;
    }
    if (result) QXPAppLog("something wrong.");
    // The lookup above may have taken a while. This is the last cancellation check: once the
    // request is sent, its answer is delivered even if the operation is cancelled.
    if (isCancelled()) return;
    // The operation stays alive until the photo manager answers.
    auto self = std::static_pointer_cast<QXPResizeOperation>(shared_from_this());
    // A multi-picture file fetched whole comes back as its record, which goes where a
    // downloaded one goes: to the callback.
    source->cachedImageForPhoto_usingBlock_withRequestCode(
        p,
        [self, p](int32_t requestCode, std::shared_ptr<NSObject> picture) {
            if (auto mpo = std::dynamic_pointer_cast<QXPMultiPictureObject>(picture)) {
                if (auto cb = self->callback()) cb(requestCode, p, mpo);
                return;
            }
            // A null or non-image answer becomes a null image and is still delivered, so receivers
            // must accept null.
            self->deliver(requestCode, p, std::dynamic_pointer_cast<UIImage>(picture));
        },
        idx);
}
