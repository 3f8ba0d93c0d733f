// The preview screen: the items of a data source (files), one at a time, an image
// fitted to the screen, any other file by its name; a swipe left or right goes to the
// next or previous item, Done dismisses it. Pictures are decoded scaled to at most 2048
// pixels on their long side, so a large photo never needs its full bitmap.
//
// Thread safety: main thread only.
#ifndef ZQE_PLATFORM_SHARE_QLPREVIEWCONTROLLER_H
#define ZQE_PLATFORM_SHARE_QLPREVIEWCONTROLLER_H

#include <memory>
#include <string>

#include "uikit/UIImageView.h"
#include "uikit/UILabel.h"
#include "uikit/UIViewController.h"

class QLPreviewController;

class QLPreviewControllerDataSource {
public:
    virtual ~QLPreviewControllerDataSource() = default;
    virtual int numberOfPreviewItemsInPreviewController(QLPreviewController* c) = 0;
    // The item's file: a path or a file URL.
    virtual std::string previewController_previewItemAtIndex(QLPreviewController* c, int index) = 0;
};

class QLPreviewControllerDelegate {
public:
    virtual ~QLPreviewControllerDelegate() = default;
    virtual void previewControllerWillDismiss(QLPreviewController* c) { (void)c; }
    virtual void previewControllerDidDismiss(QLPreviewController* c) { (void)c; }
};

class QLPreviewController : public UIViewController {
public:
    static constexpr int kMaxPixelSize = 2048;

    QLPreviewController();
    std::shared_ptr<QLPreviewControllerDataSource> dataSource() const { return dataSource_.lock(); }
    void setDataSource(std::weak_ptr<QLPreviewControllerDataSource> d);
    std::shared_ptr<QLPreviewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QLPreviewControllerDelegate> d) { delegate_ = std::move(d); }

    int currentPreviewItemIndex() const { return index_; }
    // Clamped to the items.
    void setCurrentPreviewItemIndex(int index);
    void reloadData();
    // The file shown ("" without items).
    const std::string& currentPreviewItemPath() const { return path_; }

    // The picture and the name shown (tests).
    std::shared_ptr<UIImageView> imageView() const { return image_; }
    std::shared_ptr<UILabel> nameLabel() const { return name_; }

    void loadView() override;
    void done();

private:
    void show();
    std::weak_ptr<QLPreviewControllerDataSource> dataSource_;
    std::weak_ptr<QLPreviewControllerDelegate> delegate_;
    int index_ = 0;
    std::string path_;
    std::shared_ptr<UIImageView> image_;
    std::shared_ptr<UILabel> name_;
};
using QLPreviewControllerPtr = std::shared_ptr<QLPreviewController>;

#endif
