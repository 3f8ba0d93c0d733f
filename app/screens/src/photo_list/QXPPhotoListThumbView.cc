// The photo list tile: two view sets on tablets (one for images wider than tall, style 3,
// one for taller ones, style 2), each laid out once, so a style change only picks the
// visible set and moves the status button, the selection frame and the badge.
#include <string>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "screens/QXPPhotoListCell.h"

namespace {

// Layout styles.
constexpr int32_t kStylePhone = 1;
constexpr int32_t kStyleTabletPortrait = 2;
constexpr int32_t kStyleTabletLandscape = 3;

// Status-button states (setStatus_progress).
constexpr int32_t kStatusNotDownloaded = 0;
constexpr int32_t kStatusWaiting = 1;
// setStatus_progress draws waiting and downloading alike, and ApplyDownloadStatus reports both of
// the photo's states 1 and 2 as this one.
constexpr int32_t kStatusDownloading = 2;
constexpr int32_t kStatusDownloaded = 3;
constexpr int32_t kStatusDisconnected = 4;

// The rectangles of the three styles: the white frame and the image inside it.
constexpr CGRect kPhoneFrame{{3, 4}, {94, 94}};
constexpr CGRect kPhoneImage{{7, 7}, {86, 86}};
// In both tablet sets the image is the frame drawn in by 5 points on each side: here 23 + 5 = 28
// and 122 - 10 = 112. Both frames end at y = 169, so upright and wide photos stand on the same
// bottom line. Change a frame and its image together.
constexpr CGRect kTabletPortraitFrame{{23, 0}, {122, 169}};
constexpr CGRect kTabletPortraitImage{{28, 5}, {112, 159}};
constexpr CGRect kTabletLandscapeFrame{{0, 47}, {169, 122}};
constexpr CGRect kTabletLandscapeImage{{5, 52}, {159, 112}};

// The status button sits in the image's bottom-right corner.
constexpr CGFloat kStatusButtonWidth = 42;
constexpr CGFloat kStatusButtonHeight = 28;
constexpr CGFloat kVideoBadgeSide = 30;
constexpr CGFloat kMultiPictureBadgeSide = 36;
constexpr CGFloat kSelectionMargin = 4;
constexpr double kDimmedAlpha = 0.3;

// An unknown style gives an empty rectangle; setImageLayoutStyle checks the range first, so it
// keeps the last good rectangles instead.
CGRect FrameRectForStyle(int32_t style) {
    switch (style) {
    case kStylePhone: return kPhoneFrame;
    case kStyleTabletPortrait: return kTabletPortraitFrame;
    case kStyleTabletLandscape: return kTabletLandscapeFrame;
    default: return CGRectZero;
    }
}

CGRect ImageRectForStyle(int32_t style) {
    switch (style) {
    case kStylePhone: return kPhoneImage;
    case kStyleTabletPortrait: return kTabletPortraitImage;
    case kStyleTabletLandscape: return kTabletLandscapeImage;
    default: return CGRectZero;
    }
}

std::shared_ptr<UIImageView> FrameView() {
    auto view = std::make_shared<UIImageView>();
    view->setBackgroundColor(UIColor::whiteColor());
    return view;
}

// Clipping matters for content modes that scale an image past its view; without it the image would
// spill over the white frame.
std::shared_ptr<UIImageView> ImageView(UIColorPtr background) {
    auto view = std::make_shared<UIImageView>();
    view->setBackgroundColor(std::move(background));
    view->setClipsToBounds(true);
    return view;
}

std::shared_ptr<UIButton> ImageButton() {
    auto button = std::make_shared<UIButton>();
    button->setShowsTouchWhenHighlighted(true);
    return button;
}

// The image views are children of the thumbnail buttons, whose frames already carry the offset
// within the tile, so a child keeps the size and starts at zero.
CGRect AtOrigin(CGRect r) { return CGRectMake(0, 0, r.size.width, r.size.height); }

// Coordinates are those of the thumbnail button that holds the status button, so the image's
// origin is left out. On a phone this gives x = 86 - 42 = 44 and y = 86 - 28 = 58.
CGRect StatusButtonFrame(CGRect image) {
    return CGRectMake(image.size.width - kStatusButtonWidth, image.size.height - kStatusButtonHeight,
                      kStatusButtonWidth, kStatusButtonHeight);
}

// The badge is a child of the tile itself, so here the image's origin does count: a 30-point badge
// on a phone lands at 7 + (86 - 30) / 2 = 35 both ways. The caller makes sure that videoImageView
// exists.
void CentreBadge(QXPPhotoListThumbView& tile, CGFloat side) {
    const CGRect r = tile.imageRect;
    tile.videoImageView->setFrame(
        CGRectMake(r.origin.x + (r.size.width - side) / 2, r.origin.y + (r.size.height - side) / 2, side, side));
}

// The photo's download state as the button shows it; an unknown state leaves the button.
void ApplyDownloadStatus(QXPPhotoListThumbView& tile, int32_t photoStatus, int32_t progressPercent) {
    switch (photoStatus) {
    case 0: tile.setStatus_progress(kStatusNotDownloaded, 0); break;
    case 1:
    // Turns a percentage into a picture step from 0 to 10, dropping the remainder: 57 becomes step
    // 5, and anything under 10 becomes step 0, which shows the cancel picture.
    case 2: tile.setStatus_progress(kStatusDownloading, progressPercent / 10); break;
    case 3: tile.setStatus_progress(kStatusDownloaded, 10); break;
    case 4: tile.setStatus_progress(kStatusDisconnected, 0); break;
    default: break;
    }
}

}  // namespace

QXPPhotoListThumbView::QXPPhotoListThumbView(CGRect frame) : UIView(frame) {}

// The tile must already belong to a shared pointer when initUI runs, because initUI calls
// shared_from_this; that is why the views are not built in the constructor.
std::shared_ptr<QXPPhotoListThumbView> QXPPhotoListThumbView::initWithFrame(CGRect frame) {
    auto tile = std::make_shared<QXPPhotoListThumbView>(frame);
    tile->initUI();
    tile->setFrame(frame);
    return tile;
}

void QXPPhotoListThumbView::awakeFromNib() {
    initUI();
    setFrame(frame());
}

// Builds the view sets back to front, each white frame before the button that lies over it. On
// phones the portrait views stay null, and the other methods test thumbnailButtonPortrait to tell
// whether there is a second set.
void QXPPhotoListThumbView::initUI() {
    setBackgroundColor(UIColor::clearColor());
    currentStatus = 0;
    thumbnailBGImageView = FrameView();
    addSubview(thumbnailBGImageView);
    thumbnailButton = ImageButton();
    addSubview(thumbnailButton);
    thumbnailImageView = ImageView(UIColor::blackColor());

    // The tile owns the buttons and the buttons keep these actions, so a strong pointer in an
    // action would form a cycle and the tile would never be freed.
    std::weak_ptr<QXPPhotoListThumbView> weak =
        std::static_pointer_cast<QXPPhotoListThumbView>(UIView::shared_from_this());
    auto touched = [weak](UIControl* sender, UIEvent*) {
        if (auto self = weak.lock()) self->didTouch(dynamic_cast<UIButton*>(sender));
    };
    if (!QXPIsPad()) {
        frameRect = kPhoneFrame;
        imageRect = kPhoneImage;
        thumbnailBGImageView->setFrame(frameRect);
        thumbnailButton->setFrame(imageRect);
        thumbnailImageView->setFrame(AtOrigin(imageRect));
    } else {
        // At this point the portrait views, the status button, the selection and the badge do not
        // exist yet, so the call just records the style and its two rectangles. The status
        // button's frame further down relies on imageRect being set here.
        setImageLayoutStyle(kStyleTabletLandscape);
        thumbnailBGImageView->setFrame(kTabletLandscapeFrame);
        thumbnailButton->setFrame(kTabletLandscapeImage);
        thumbnailImageView->setFrame(AtOrigin(kTabletLandscapeImage));

        thumbnailBGImageViewPortrait = FrameView();
        addSubview(thumbnailBGImageViewPortrait);
        thumbnailButtonPortrait = ImageButton();
        thumbnailButtonPortrait->addAction_forControlEvents(touched, UIControlEventTouchUpInside);
        addSubview(thumbnailButtonPortrait);
        thumbnailImageViewPortrait = ImageView(UIColor::clearColor());
        thumbnailButtonPortrait->addSubview(thumbnailImageViewPortrait);
        thumbnailBGImageViewPortrait->setFrame(kTabletPortraitFrame);
        thumbnailButtonPortrait->setFrame(kTabletPortraitImage);
        thumbnailImageViewPortrait->setFrame(AtOrigin(kTabletPortraitImage));
        // The tile starts in the landscape style, so the portrait set waits hidden until
        // setImageLayoutStyle picks it.
        thumbnailBGImageViewPortrait->setHidden(true);
        thumbnailButtonPortrait->setHidden(true);
        thumbnailImageViewPortrait->setHidden(true);
    }
    thumbnailButton->addSubview(thumbnailImageView);
    thumbnailButton->addAction_forControlEvents(touched, UIControlEventTouchUpInside);

    // The button gets no parent here. setImageLayoutStyle puts it into a thumbnail button, so it
    // cannot appear until a style has been set after initUI.
    statusIconButton = std::make_shared<UIButton>(StatusButtonFrame(imageRect));
    statusIconButton->setImage_forState(UIImage::imageNamed("btn_download_thumb_d.png"), UIControlStateDisabled);
    statusIconButton->addAction_forControlEvents(
        [weak](UIControl*, UIEvent*) {
            if (auto self = weak.lock()) self->tapStatusIcon();
        },
        UIControlEventTouchUpInside);
    statusIconButton->setHidden(true);
    thumbnailButton->setUserInteractionEnabled(true);
    // Has to follow the creation of statusIconButton, which setStatus_progress uses without a null
    // check.
    setStatus_progress(kStatusNotDownloaded, 0);
}

// Picks the visible set, then updates frameRect and imageRect, then moves what depends on them;
// that order matters because the later steps read the two rectangles. A style outside 1 to 3 is
// recorded but leaves the visible set and the rectangles as they were.
void QXPPhotoListThumbView::setImageLayoutStyle(int32_t newStyle) {
    style = newStyle;
    if (style == kStyleTabletLandscape && thumbnailButtonPortrait) {
        thumbnailBGImageViewPortrait->setHidden(true);
        thumbnailButtonPortrait->setHidden(true);
        thumbnailImageViewPortrait->setHidden(true);
        thumbnailBGImageView->setHidden(false);
        thumbnailButton->setHidden(false);
        thumbnailImageView->setHidden(false);
    } else if (style == kStyleTabletPortrait && thumbnailButtonPortrait) {
        thumbnailBGImageViewPortrait->setHidden(false);
        thumbnailButtonPortrait->setHidden(false);
        thumbnailImageViewPortrait->setHidden(false);
        thumbnailBGImageView->setHidden(true);
        thumbnailButton->setHidden(true);
        thumbnailImageView->setHidden(true);
    }
    if (style >= kStylePhone && style <= kStyleTabletLandscape) {
        frameRect = FrameRectForStyle(style);
        imageRect = ImageRectForStyle(style);
        if (statusIconButton) {
            // A view inside a hidden parent is not drawn, so the status button has to move along
            // to the thumbnail button that is now showing.
            statusIconButton->removeFromSuperview();
            // The portrait set exists only on tablets; a phone told style 2 keeps its one set.
            auto holder = (style == kStyleTabletPortrait && thumbnailButtonPortrait)
                              ? thumbnailButtonPortrait
                              : thumbnailButton;
            holder->addSubview(statusIconButton);
        }
    }
    if (statusIconButton) {
        statusIconButton->setFrame(StatusButtonFrame(imageRect));
    }
    setSelectImageFrame();
    if (videoImageView) CentreBadge(*this, kVideoBadgeSide);
}

// Shows the image in the set of the current style, so the style must be set first: the other set's
// image is cleared here, and a later style change would reveal an empty set. A null image hides
// the white frame and dims the whole tile to 0.3.
void QXPPhotoListThumbView::setDispalyThumbnail(UIImagePtr image) {
    if (!thumbnailButtonPortrait) {
        thumbnailBGImageView->setHidden(!image);
        UIView::setAlpha(image ? 1.0 : kDimmedAlpha);
        // The move comes last because the two lines before it still test the image.
        thumbnailImageView->setImage(std::move(image));
        return;
    }
    // Both frames are hidden first, so that after a style change the frame of the previous set
    // cannot stay behind; the current one comes back if there is an image.
    thumbnailBGImageView->setHidden(true);
    thumbnailBGImageViewPortrait->setHidden(true);
    UIView::setAlpha(kDimmedAlpha);
    const bool portrait = style == kStyleTabletPortrait;
    if (image) {
        (portrait ? thumbnailBGImageViewPortrait : thumbnailBGImageView)->setHidden(false);
        UIView::setAlpha(1.0);
    }
    (portrait ? thumbnailImageViewPortrait : thumbnailImageView)->setImage(std::move(image));
    (portrait ? thumbnailImageView : thumbnailImageViewPortrait)->setImage(nullptr);
}

// The style goes first, since setDispalyThumbnail chooses its set by it. The selection, the badge
// and the status picture are not reset here.
void QXPPhotoListThumbView::resetDefaultImage() {
    setImageLayoutStyle(QXPIsPad() ? kStyleTabletLandscape : kStylePhone);
    setDispalyThumbnail(nullptr);
}

// Both sets get the mode, so a later style change does not alter how the image is fitted.
void QXPPhotoListThumbView::setImageViewContentMode(int32_t mode) {
    const auto m = static_cast<UIViewContentMode>(mode);
    thumbnailImageView->setContentMode(m);
    if (thumbnailImageViewPortrait) thumbnailImageViewPortrait->setContentMode(m);
}

void QXPPhotoListThumbView::setStatusIconEnabled(bool enabled) { statusIconButton->setEnabled(enabled); }

// Holds until the next setStatus_progress, which shows or hides the button by its own rule.
void QXPPhotoListThumbView::setStatusIconHidden(bool hidden) { statusIconButton->setHidden(hidden); }

void QXPPhotoListThumbView::showVideoIcon() {
    if (!videoImageView) {
        videoImageView = std::make_shared<UIImageView>(UIImage::imageNamed("MVP_thumbnail_movie_player_n"));
        addSubview(videoImageView);
    }
    CentreBadge(*this, kVideoBadgeSide);
}

void QXPPhotoListThumbView::showMPOIcon() {
    if (!videoImageView) {
        videoImageView = std::make_shared<UIImageView>(UIImage::imageNamed("ic_mpo"));
        addSubview(videoImageView);
    }
    CentreBadge(*this, kMultiPictureBadgeSide);
}

// Both kinds of badge share videoImageView, and the show methods load a picture just when it is
// empty, so going from one kind to the other passes through here.
void QXPPhotoListThumbView::hideVideoIcon() {
    if (!videoImageView) return;
    videoImageView->removeFromSuperview();
    videoImageView.reset();
}

// Can be called repeatedly with the same value: a second selection finds the view and returns, and
// clearing an unselected tile does nothing visible.
void QXPPhotoListThumbView::setSelected(bool selected) {
    if (!selected) {
        if (thumbnailSelectImageView) thumbnailSelectImageView->removeFromSuperview();
        thumbnailSelectImageView.reset();
        return;
    }
    if (thumbnailSelectImageView) return;
    thumbnailSelectImageView = std::make_shared<UIImageView>(UIImage::imageNamed("MVP_photo_list_thumbnail_selected"));
    addSubview(thumbnailSelectImageView);
    setSelectImageFrame();
    // Sent behind the other views so that the photo and its white frame cover the middle and the
    // selection picture shows as a border around them.
    sendSubviewToBack(thumbnailSelectImageView);
}

// Grows the frame by 4 points on each side: the phone frame at (3, 4) with side 94 becomes (-1, 0)
// with side 102. The border may thus start outside the tile, which works as long as the tile does
// not clip its subviews.
void QXPPhotoListThumbView::setSelectImageFrame() {
    if (!thumbnailSelectImageView) return;
    thumbnailSelectImageView->setFrame(CGRectMake(frameRect.origin.x - kSelectionMargin,
                                                  frameRect.origin.y - kSelectionMargin,
                                                  frameRect.size.width + 2 * kSelectionMargin,
                                                  frameRect.size.height + 2 * kSelectionMargin));
}

// Takes the button states above, not the photo's own codes; ApplyDownloadStatus translates between
// them. Downloaded and unknown states hide the button, the others show it.
void QXPPhotoListThumbView::setStatus_progress(int32_t status, int32_t progress) {
    auto show = [this](const std::string& normal, const std::string& pressed) {
        statusIconButton->setImage_forState(UIImage::imageNamed(normal), UIControlStateNormal);
        if (!pressed.empty())
            statusIconButton->setImage_forState(UIImage::imageNamed(pressed), UIControlStateHighlighted);
        statusIconButton->setHidden(false);
    };
    switch (status) {
    case kStatusNotDownloaded: show("btn_download_thumb_n.png", "btn_download_thumb_p.png"); break;
    case kStatusWaiting:
    case kStatusDownloading:
        // Here progress is a step, not a percentage: step 5 loads progress_thumb_5_n.png, while
        // step 0 offers the cancel picture.
        if (progress >= 1)
            show(NSString::stringWithFormat("progress_thumb_%i_n.png", progress), "");
        else
            show("btn_cancel_thumb_n.png", "btn_cancel_thumb_p.png");
        break;
    case kStatusDisconnected: show("btn_disconnect_thumb_n.png", "btn_disconnect_thumb_p.png"); break;
    default: statusIconButton->setHidden(true); break;
    }
}

// May be called from any thread. Off the main thread it returns before the tile has changed, and
// the photo's state is read when the block runs, not at the call. The block keeps the photo alive
// but not the tile, and does nothing if the tile has gone.
void QXPPhotoListThumbView::setDownloadStatus(const QXPPhotoPtr& photo) {
    if (!photo) return;
    std::weak_ptr<QXPPhotoListThumbView> weak =
        std::static_pointer_cast<QXPPhotoListThumbView>(UIView::shared_from_this());
    auto apply = [weak, photo] {
        auto self = weak.lock();
        if (!self) return;
        // A progress outside 0...100 would name a step image that does not exist.
        int32_t percent = photo->downloadProgress();
        if (percent < 0) percent = 0;
        if (percent > 100) percent = 100;
        ApplyDownloadStatus(*self, photo->downloadStatus(), percent);
        // Keeps the photo's own status code, not the button state it was translated to.
        self->currentStatus = photo->downloadStatus();
    };
    // Views may be changed on the main thread alone. A caller already there gets the update at
    // once, without waiting for another turn of the queue.
    if (NSThread::isMainThread())
        apply();
    else
        dispatch_async(dispatch_get_main_queue(), apply);
}

// The tile hands over itself rather than the button, because the tag and section that place the
// photo are on the tile. Once the controller is gone, the touch is dropped.
void QXPPhotoListThumbView::didTouch(UIButton* sender) {
    (void)sender;
    if (auto c = controller.lock()) c->didSelectThumbAtIndex(this);
}

void QXPPhotoListThumbView::tapStatusIcon() {
    QXPAppLog("tag=%i section=%i", tag(), section);
    if (auto c = controller.lock()) c->didClickStatusIcon(this);
}
