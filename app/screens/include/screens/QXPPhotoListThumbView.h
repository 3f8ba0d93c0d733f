// A tile of the photo list: one photo or video on a white frame, a badge for videos and
// multi-picture files, a selection frame in selection mode, and the download status
// button in the bottom-right corner of the image. Taps on the image or on the status
// button go to the tile's controller, which finds the item by the tile's tag (its data
// index) and `section`.
//
// Phones use one set of views (style 1). Tablets keep two sets, one for images wider than
// tall (style 3) and one for taller images (style 2), each laid out once; a style change
// only picks the visible set and moves the status button, the selection frame and the
// badge.
//
// This is not ui's QXPPhotoListThumbnailListCell (a table cell with one framed
// thumbnail): the list screens' rows hold five of these tiles.
//
// Thread safety: main thread only, except setDownloadStatus, which may be called on any
// thread and does its work on the main queue.
#ifndef ZQE_APP_SCREENS_QXPPHOTOLISTTHUMBVIEW_H
#define ZQE_APP_SCREENS_QXPPHOTOLISTTHUMBVIEW_H

#include <cstdint>
#include <memory>

#include "photos/QXPPhoto.h"
#include "photos/QXPPhotoDataSource.h"
#include "uikit/UIKit.h"

class QXPPhotoListThumbView;

// What a tile tells the screen that owns it (the photo list screen). Held weakly.
class QXPPhotoListThumbViewDelegate {
public:
    virtual ~QXPPhotoListThumbViewDelegate() = default;
    // A tap on the tile's image.
    virtual void didSelectThumbAtIndex(QXPPhotoListThumbView* thumbView) = 0;
    // A tap on the tile's download status button.
    virtual void didClickStatusIcon(QXPPhotoListThumbView* thumbView) = 0;
};

// Status-button states (the argument of setStatus_progress).
enum QXPThumbStatus : int32_t {
    QXPThumbStatusNotDownloaded = 0,
    QXPThumbStatusWaiting = 1,
    QXPThumbStatusDownloading = 2,
    QXPThumbStatusDownloaded = 3,
    QXPThumbStatusDisconnected = 4,
};

// Layout styles (setImageLayoutStyle).
enum QXPThumbLayoutStyle : int32_t {
    QXPThumbLayoutStylePhone = 1,
    QXPThumbLayoutStyleTabletPortrait = 2,
    QXPThumbLayoutStyleTabletLandscape = 3,
};

class QXPPhotoListThumbView : public UIView, public QXPPhotoThumbnailTile {
public:
    // The status button's size; it sits in the image's bottom-right corner.
    static constexpr CGFloat kStatusButtonWidth = 42;
    static constexpr CGFloat kStatusButtonHeight = 28;
    static constexpr CGFloat kVideoBadgeSide = 30;
    static constexpr CGFloat kMultiPictureBadgeSide = 36;
    static constexpr CGFloat kSelectionMargin = 4;

    // The frame and image rectangles of a layout style (tile coordinates); the zero
    // rectangle for a style outside 1...3.
    static CGRect frameRectForStyle(int32_t style);
    static CGRect imageRectForStyle(int32_t style);

    // A tile of `frame`, built for the current idiom (initWithFrame: and awakeFromNib
    // both come here). Make tiles only through this.
    static std::shared_ptr<QXPPhotoListThumbView> initWithFrame(CGRect frame);
    explicit QXPPhotoListThumbView(CGRect frame) : UIView(frame) {}

    // --- the data source's side (QXPPhotoThumbnailTile) ---
    int tag() const override { return UIView::tag(); }
    void setAlpha(double alpha) override { UIView::setAlpha(alpha); }
    void setStatusIconEnabled(bool enabled) override;
    void setStatusIconHidden(bool hidden) override;
    void setPhoto(QXPPhotoPtr photo) override { photo_ = std::move(photo); }
    // setImageLayoutStyle with 3 on tablets, 1 on phones; then no thumbnail.
    void resetDefaultImage() override;
    // Applies the photo's download status to the status button, on the main queue, and
    // records the status read then in currentStatus. Any thread.
    void setDownloadStatus(const QXPPhotoPtr& photo) override;
    // The badges: a video badge (30 x 30) or a multi-picture badge (36 x 36) centred on
    // the image; an existing badge keeps its image.
    void showMPOIcon() override;
    void showVideoIcon() override;
    void hideVideoIcon() override;
    // The thumbnail, or none: a tile without one is dimmed to 0.3 with its frame hidden.
    void setDispalyThumbnail(UIImagePtr image) override;
    void setImageViewContentMode(int32_t mode) override;
    void setLayoutStyle(int32_t style) override { setImageLayoutStyle(style); }

    // --- layout and state ---
    // Styles 1 to 3 choose the view set and rectangles; any other value is only stored.
    // Always places the status button, the selection frame and the badge again (the badge
    // as a video badge).
    void setImageLayoutStyle(int32_t style);
    // The status button's looks and visibility by status and progress step (0...10).
    void setStatus_progress(int32_t status, int32_t progress);
    int32_t getStatus() const { return currentStatus_; }
    // Adds (once) or removes the selection frame, behind every other subview.
    void setSelected(bool selected);
    void setSelectImageFrame();

    // --- taps ---
    void didTouch(UIButton* sender);
    void tapStatusIcon();

    // --- fields ---
    QXPPhotoPtr photo() const { return photo_; }
    int32_t section = 0;
    std::weak_ptr<QXPPhotoListThumbViewDelegate> controller;
    int32_t style() const { return style_; }
    int32_t currentStatus() const { return currentStatus_; }
    CGRect frameRect() const { return frameRect_; }
    CGRect imageRect() const { return imageRect_; }

    std::shared_ptr<UIImageView> thumbnailBGImageView;
    std::shared_ptr<UIButton> thumbnailButton;
    std::shared_ptr<UIImageView> thumbnailImageView;
    // The set of tablet style 2; none on phones.
    std::shared_ptr<UIImageView> thumbnailBGImageViewPortrait;
    std::shared_ptr<UIButton> thumbnailButtonPortrait;
    std::shared_ptr<UIImageView> thumbnailImageViewPortrait;
    std::shared_ptr<UIImageView> thumbnailSelectImageView;  // only while selected
    std::shared_ptr<UIImageView> videoImageView;            // only while a badge shows
    std::shared_ptr<UIButton> statusIconButton;

private:
    void initUI();
    void centreBadge(CGFloat side);
    void applyDownloadStatus(int32_t photoStatus, int32_t progressPercent);

    QXPPhotoPtr photo_;
    int32_t style_ = 0;
    int32_t currentStatus_ = 0;
    CGRect frameRect_ = CGRectZero;
    CGRect imageRect_ = CGRectZero;
};

using QXPPhotoListThumbViewPtr = std::shared_ptr<QXPPhotoListThumbView>;

#endif
