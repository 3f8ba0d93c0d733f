// The small widgets the photo screens place in and over their lists: the multi-picture
// hint text, the Photrail information panel, hint bubbles and badges, the video seek
// bar, the album tile, a section header and a thumbnail cell. Those with a layout are
// loaded from the layout of their class name and sized to the device screen's width for
// the current orientation (its height when the status bar is in a landscape orientation).
//
// Thread safety: main thread only.
#ifndef ZQE_APP_UI_QXLISTWIDGETS_H
#define ZQE_APP_UI_QXLISTWIDGETS_H

#include <memory>
#include <string>

#include "uikit/UIKit.h"

// The device screen's width for the status bar's orientation.
CGFloat QXUI_ScreenWidthForOrientation();

class QXPTextIndicator : public UIView {
public:
    using UIView::UIView;
    // Loads "QXPTextIndicator": keeps origin and height, takes the screen width; on a
    // tablet 40 points high with a one-line label.
    static std::shared_ptr<QXPTextIndicator> init();
    std::weak_ptr<UILabel> label;
};

class QXPInfoPanelView : public UIView {
public:
    using UIView::UIView;
    // Loads "QXPInfoPanelView" at the screen width (origin and height kept).
    static std::shared_ptr<QXPInfoPanelView> init();
    static std::shared_ptr<QXPInfoPanelView> initWithPosition(CGPoint origin);
    void setPosition(CGPoint origin);
    // A missing text (null) leaves the label as it is.
    void setText(const std::string* text);
    int getHeight() const { return static_cast<int>(frame().size.height); }

    std::weak_ptr<UIImageView> closeImage;
    std::weak_ptr<UILabel> infoBarLabel;
    std::weak_ptr<UIActivityIndicatorView> indicator;
};

class QXPHintView : public UIView {
public:
    using UIView::UIView;
    // No title: no view. Else (0, 0, the title's width in the label's font but at most
    // 260, 37) with the title shown.
    static std::shared_ptr<QXPHintView> initWithTitle(const std::string* title);
    void setPosition(CGPoint origin);
    int getWidth() const { return static_cast<int>(frame().size.width); }
    std::weak_ptr<UILabel> title;
};

class QXPPopViewDelegate {
public:
    virtual ~QXPPopViewDelegate() = default;
    virtual void clickPopView() = 0;
};

class QXPPopView : public UIView {
public:
    using UIView::UIView;
    // No title: no view. Else (0, 0, 10 points per character within 20...30, 19).
    static std::shared_ptr<QXPPopView> initWithTitle(const std::string* title);
    void setPosition(CGPoint origin);
    int getWidth() const { return static_cast<int>(frame().size.width); }
    // A touch that ends on the badge tells the delegate.
    void touchesEnded_withEvent(const UITouchSet& touches, UIEvent* event) override;
    void touchesBegan_withEvent(const UITouchSet&, UIEvent*) override {}
    std::weak_ptr<UILabel> title;
    std::weak_ptr<QXPPopViewDelegate> delegate;  // not retained
};

inline const std::string SeekBarValueChangeNotification = "SeekBarValueChangeNotification";
inline const std::string SeekBarValueChangeDoneNotification = "SeekBarValueChangeDoneNotification";

class QXPVideoPlayerSeekBarView : public UIView {
public:
    using UIView::UIView;
    // Loads "QXPVideoPlayerSeekBarView".
    static std::shared_ptr<QXPVideoPlayerSeekBarView> init();
    // Phone, status bar portrait or landscape: frame (0, y, screen width, own height).
    // Tablet, or any other orientation: unchanged.
    void setSeekBarFrame(CGFloat y);
    // Slider actions: post the notifications with the value as "%f" text.
    void seekBarValueChange(UISlider* slider);
    void seekBarValueChangeDone(UISlider* slider);

    std::weak_ptr<UILabel> currentTime;
    std::weak_ptr<UILabel> durationTime;
    std::weak_ptr<UISlider> seekBar;
    std::weak_ptr<UIImageView> bg;
};

class QXPAlbumThumbnailView;
class QXPAlbumThumbnailViewDelegate {
public:
    virtual ~QXPAlbumThumbnailViewDelegate() = default;
    virtual void clickThumbnail(QXPAlbumThumbnailView* tile) = 0;
    virtual void didClickDownloadButton(QXPAlbumThumbnailView* tile) = 0;
};

class QXPAlbumThumbnailView : public UIView {
public:
    using UIView::UIView;
    // Loads "QXPAlbumThumbnailView" and runs awakeFromNib.
    static std::shared_ptr<QXPAlbumThumbnailView> load();
    // The poster's image fills its frame, keeping its aspect ratio.
    void awakeFromNib();
    void didTouchUpInside(UIButton* sender);
    void clickDownloadButton(UIButton* sender);

    std::weak_ptr<NSObject> controller;
    std::weak_ptr<UIButton> albumPoster;
    std::weak_ptr<UILabel> albumName;
    std::weak_ptr<UILabel> albumCount;
    std::weak_ptr<UIButton> cloudButton;
    std::weak_ptr<UIImageView> selectBg;
    std::shared_ptr<NSObject> album;  // the album shown (the photo area's type)
    std::weak_ptr<QXPAlbumThumbnailViewDelegate> delegate;
};

class QXPCustomSectionHeaderView : public UIView {
public:
    using UIView::UIView;
    static std::shared_ptr<QXPCustomSectionHeaderView> initWithFrame(CGRect frame);
    std::weak_ptr<UILabel> title;
};

class QXPPhotoListThumbnailListCell : public UITableViewCell {
public:
    QXPPhotoListThumbnailListCell(UITableViewCellStyle style, std::string reuseIdentifier)
        : UITableViewCell(style, std::move(reuseIdentifier)) {}
    std::weak_ptr<UIImageView> thumbnailBg;
    std::weak_ptr<UIImageView> thumbnail;
};

#endif
