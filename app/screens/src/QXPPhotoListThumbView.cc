// The photo list tile.
#include "screens/QXPPhotoListThumbView.h"

#include <string>

#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"
#include "foundation/NSString.h"
#include "dispatch/NSOperation.h"
#include "foundation/UIDevice.h"

namespace {

// Builds a photo tile from stacked views: a white frame, a button that takes the touch, and an
// image view inside that button. A tablet gets a second, portrait set of the three, and a change
// of layout style swaps the sets by hiding one of them. The chosen style also fills frameRect_ and
// imageRect_, from which the status button, badge and selection border take their places, so a
// style change has to lay those out again. Download states are turned into icons on the status
// button, and taps go to the controller through weak pointers.
bool IsTablet() { return UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiomPad; }

// The rectangles of the three styles: the white frame and the image inside it.
constexpr CGRect kPhoneFrame{{3, 4}, {94, 94}};
// On the phone the white border is uneven top to bottom: the frame spans y 4 to 98 and the image 7
// to 93, leaving 3 above and 5 below, while both sides have 4.
constexpr CGRect kPhoneImage{{7, 7}, {86, 86}};
constexpr CGRect kTabletPortraitFrame{{23, 0}, {122, 169}};
// The image is inset by 5 on every side, in portrait and landscape alike: 23 + 5 = 28 across, and
// 122 - 2 * 5 = 112 wide. Change a frame and its image rectangle together.
constexpr CGRect kTabletPortraitImage{{28, 5}, {112, 159}};
// Both tablet frames end at y 169 (47 + 122 here, 0 + 169 in portrait), so tiles of mixed
// orientation in a row share a bottom edge.
constexpr CGRect kTabletLandscapeFrame{{0, 47}, {169, 122}};
constexpr CGRect kTabletLandscapeImage{{5, 52}, {159, 112}};

constexpr double kDimmedAlpha = 0.3;

std::shared_ptr<UIImageView> FrameView() {
    auto view = std::make_shared<UIImageView>();
    view->setBackgroundColor(UIColor::whiteColor());
    return view;
}

// Clipping matters because a content mode that fills the view can draw the picture past its bounds
// and over the white frame.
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

// The image view is a child of the button, so it needs the button's own coordinates: the size is
// kept and the tile offset dropped.
CGRect AtOrigin(CGRect r) { return CGRectMake(0, 0, r.size.width, r.size.height); }

}  // namespace

CGRect QXPPhotoListThumbView::frameRectForStyle(int32_t style) {
    switch (style) {
    case QXPThumbLayoutStylePhone: return kPhoneFrame;
    case QXPThumbLayoutStyleTabletPortrait: return kTabletPortraitFrame;
    case QXPThumbLayoutStyleTabletLandscape: return kTabletLandscapeFrame;
    default: return CGRectZero;
    }
}

CGRect QXPPhotoListThumbView::imageRectForStyle(int32_t style) {
    switch (style) {
    case QXPThumbLayoutStylePhone: return kPhoneImage;
    case QXPThumbLayoutStyleTabletPortrait: return kTabletPortraitImage;
    case QXPThumbLayoutStyleTabletLandscape: return kTabletLandscapeImage;
    default: return CGRectZero;
    }
}

// initUI runs here and not in the constructor because it calls shared_from_this, which works only
// once a shared_ptr owns the tile.
std::shared_ptr<QXPPhotoListThumbView> QXPPhotoListThumbView::initWithFrame(CGRect frame) {
    auto tile = std::make_shared<QXPPhotoListThumbView>(frame);
    tile->initUI();
    tile->setFrame(frame);
    return tile;
}

void QXPPhotoListThumbView::initUI() {
    setBackgroundColor(UIColor::clearColor());
    currentStatus_ = 0;
    thumbnailBGImageView = FrameView();
    addSubview(thumbnailBGImageView);
    thumbnailButton = ImageButton();
    addSubview(thumbnailButton);
    thumbnailImageView = ImageView(UIColor::blackColor());

    // The buttons belong to the tile and keep these actions, so a strong capture would form a
    // cycle and the tile would never be freed.
    std::weak_ptr<QXPPhotoListThumbView> weak =
        std::static_pointer_cast<QXPPhotoListThumbView>(UIView::shared_from_this());
    auto touched = [weak](UIControl* sender, UIEvent*) {
        if (auto self = weak.lock()) self->didTouch(dynamic_cast<UIButton*>(sender));
    };
    if (!IsTablet()) {
        frameRect_ = kPhoneFrame;
        imageRect_ = kPhoneImage;
        thumbnailBGImageView->setFrame(frameRect_);
        thumbnailButton->setFrame(imageRect_);
        thumbnailImageView->setFrame(AtOrigin(imageRect_));
    } else {
        // At this point neither the portrait set nor the status button exists, so the call only
        // records the style and fills frameRect_ and imageRect_, which the status button below is
        // placed by.
        setImageLayoutStyle(QXPThumbLayoutStyleTabletLandscape);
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
        // The portrait set starts hidden to match the landscape style chosen above; from here on
        // setImageLayoutStyle shows one set at a time.
        thumbnailBGImageViewPortrait->setHidden(true);
        thumbnailButtonPortrait->setHidden(true);
        thumbnailImageViewPortrait->setHidden(true);
    }
    thumbnailButton->addSubview(thumbnailImageView);
    thumbnailButton->addAction_forControlEvents(touched, UIControlEventTouchUpInside);

    // The button goes in the bottom right corner of the image. Only the size of imageRect_ is
    // used, since its holder is the image button and not the tile. It gets that holder when
    // setImageLayoutStyle next runs.
    statusIconButton = std::make_shared<UIButton>(CGRectMake(imageRect_.size.width - kStatusButtonWidth,
                                                             imageRect_.size.height - kStatusButtonHeight,
                                                             kStatusButtonWidth, kStatusButtonHeight));
    statusIconButton->setImage_forState(UIImage::imageNamed("btn_download_thumb_d.png"), UIControlStateDisabled);
    statusIconButton->addAction_forControlEvents(
        [weak](UIControl*, UIEvent*) {
            if (auto self = weak.lock()) self->tapStatusIcon();
        },
        UIControlEventTouchUpInside);
    statusIconButton->setHidden(true);
    thumbnailButton->setUserInteractionEnabled(true);
    // This must come after statusIconButton is created, and it makes the button visible again with
    // the download icon.
    setStatus_progress(QXPThumbStatusNotDownloaded, 0);
}

// Switches the visible set, then recomputes everything that depends on the rectangles. The
// visibility branches need the portrait set, so a phone skips them. A style outside the known
// range is still stored in style_, but the previous rectangles stay in force.
void QXPPhotoListThumbView::setImageLayoutStyle(int32_t style) {
    style_ = style;
    if (style == QXPThumbLayoutStyleTabletLandscape && thumbnailButtonPortrait) {
        thumbnailBGImageViewPortrait->setHidden(true);
        thumbnailButtonPortrait->setHidden(true);
        thumbnailImageViewPortrait->setHidden(true);
        thumbnailBGImageView->setHidden(false);
        thumbnailButton->setHidden(false);
        thumbnailImageView->setHidden(false);
    } else if (style == QXPThumbLayoutStyleTabletPortrait && thumbnailButtonPortrait) {
        thumbnailBGImageViewPortrait->setHidden(false);
        thumbnailButtonPortrait->setHidden(false);
        thumbnailImageViewPortrait->setHidden(false);
        thumbnailBGImageView->setHidden(true);
        thumbnailButton->setHidden(true);
        thumbnailImageView->setHidden(true);
    }
    // The range test relies on the phone style being the lowest value and tablet landscape the
    // highest, with no other values between them.
    if (style >= QXPThumbLayoutStylePhone && style <= QXPThumbLayoutStyleTabletLandscape) {
        frameRect_ = frameRectForStyle(style);
        imageRect_ = imageRectForStyle(style);
        if (statusIconButton) {
            // The status button has one holder at a time. It has to move with the visible set,
            // because a child of a hidden button is hidden too.
            statusIconButton->removeFromSuperview();
            // The portrait set exists only on tablets; a phone told style 2 keeps its one set.
            auto holder = (style == QXPThumbLayoutStyleTabletPortrait && thumbnailButtonPortrait)
                              ? thumbnailButtonPortrait
                              : thumbnailButton;
            holder->addSubview(statusIconButton);
        }
    }
    if (statusIconButton) {
        // The corner moves with the style: the right edge is at 159 in tablet landscape but at 112
        // in tablet portrait.
        statusIconButton->setFrame(CGRectMake(imageRect_.size.width - kStatusButtonWidth,
                                              imageRect_.size.height - kStatusButtonHeight, kStatusButtonWidth,
                                              kStatusButtonHeight));
    }
    setSelectImageFrame();
    if (videoImageView) centreBadge(kVideoBadgeSide);
}

// Shows the image in the set that matches style_, so the layout style must be set first. A null
// image hides the white frame and dims the whole tile, children included, to kDimmedAlpha.
void QXPPhotoListThumbView::setDispalyThumbnail(UIImagePtr image) {
    if (!thumbnailButtonPortrait) {
        thumbnailBGImageView->setHidden(!image);
        UIView::setAlpha(image ? 1.0 : kDimmedAlpha);
        thumbnailImageView->setImage(std::move(image));
        return;
    }
    // Both frames are hidden first, so that with no image neither shows, and with one only the
    // frame of the current style comes back.
    thumbnailBGImageView->setHidden(true);
    thumbnailBGImageViewPortrait->setHidden(true);
    UIView::setAlpha(kDimmedAlpha);
    const bool portrait = style_ == QXPThumbLayoutStyleTabletPortrait;
    // The image is tested here, before it is moved into the image view below; after the move the
    // pointer can no longer be relied on. The other set is then emptied so that it does not keep
    // an old picture.
    if (image) {
        (portrait ? thumbnailBGImageViewPortrait : thumbnailBGImageView)->setHidden(false);
        UIView::setAlpha(1.0);
    }
    (portrait ? thumbnailImageViewPortrait : thumbnailImageView)->setImage(std::move(image));
    (portrait ? thumbnailImageView : thumbnailImageViewPortrait)->setImage(nullptr);
}

// The layout comes first because setDispalyThumbnail picks its image view by style_. The badge,
// the selection and the download icon are not cleared.
void QXPPhotoListThumbView::resetDefaultImage() {
    setImageLayoutStyle(IsTablet() ? QXPThumbLayoutStyleTabletLandscape : QXPThumbLayoutStylePhone);
    setDispalyThumbnail(nullptr);
}

// Both sets get the same mode, so a later style change does not alter how the picture is scaled.
void QXPPhotoListThumbView::setImageViewContentMode(int32_t mode) {
    const auto m = static_cast<UIViewContentMode>(mode);
    thumbnailImageView->setContentMode(m);
    if (thumbnailImageViewPortrait) thumbnailImageViewPortrait->setContentMode(m);
}

void QXPPhotoListThumbView::setStatusIconEnabled(bool enabled) { statusIconButton->setEnabled(enabled); }

void QXPPhotoListThumbView::setStatusIconHidden(bool hidden) { statusIconButton->setHidden(hidden); }

// Centres the badge over the image in tile coordinates, since it is a child of the tile and not of
// the button; hence the origin is added. On the phone image a side of 30 gives x = 7 + (86 - 30) /
// 2 = 35.
void QXPPhotoListThumbView::centreBadge(CGFloat side) {
    videoImageView->setFrame(CGRectMake(imageRect_.origin.x + (imageRect_.size.width - side) / 2,
                                        imageRect_.origin.y + (imageRect_.size.height - side) / 2, side, side));
}

// The video and MPO badges share videoImageView. If one is already present it is kept and only
// placed again, so call hideVideoIcon before changing from one kind to the other.
void QXPPhotoListThumbView::showVideoIcon() {
    if (!videoImageView) {
        videoImageView = std::make_shared<UIImageView>(UIImage::imageNamed("MVP_thumbnail_movie_player_n"));
        addSubview(videoImageView);
    }
    centreBadge(kVideoBadgeSide);
}

void QXPPhotoListThumbView::showMPOIcon() {
    if (!videoImageView) {
        videoImageView = std::make_shared<UIImageView>(UIImage::imageNamed("ic_mpo"));
        addSubview(videoImageView);
    }
    centreBadge(kMultiPictureBadgeSide);
}

void QXPPhotoListThumbView::hideVideoIcon() {
    if (!videoImageView) return;
    videoImageView->removeFromSuperview();
    // Dropping the pointer is what lets the next show call create a badge with its own picture.
    videoImageView.reset();
}

// Whether thumbnailSelectImageView exists is the selected state itself, so repeated calls with the
// same value add no second border and remove nothing twice.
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
    // The selection picture is larger than the white frame, so it goes behind everything and shows
    // only as a border around it.
    sendSubviewToBack(thumbnailSelectImageView);
}

// Grows the frame by the margin on each side, which adds twice the margin to each dimension. A
// margin of 2 would turn the phone frame (3, 4, 94, 94) into (1, 2, 98, 98).
void QXPPhotoListThumbView::setSelectImageFrame() {
    if (!thumbnailSelectImageView) return;
    thumbnailSelectImageView->setFrame(CGRectMake(frameRect_.origin.x - kSelectionMargin,
                                                  frameRect_.origin.y - kSelectionMargin,
                                                  frameRect_.size.width + 2 * kSelectionMargin,
                                                  frameRect_.size.height + 2 * kSelectionMargin));
}

// Here progress is a step that goes into an image name, not a percentage. Downloaded has no case
// of its own: it falls to the default, which hides the button because nothing is left to tap.
void QXPPhotoListThumbView::setStatus_progress(int32_t status, int32_t progress) {
    auto show = [this](const std::string& normal, const std::string& pressed) {
        statusIconButton->setImage_forState(UIImage::imageNamed(normal), UIControlStateNormal);
        if (!pressed.empty())
            statusIconButton->setImage_forState(UIImage::imageNamed(pressed), UIControlStateHighlighted);
        statusIconButton->setHidden(false);
    };
    switch (status) {
    case QXPThumbStatusNotDownloaded: show("btn_download_thumb_n.png", "btn_download_thumb_p.png"); break;
    case QXPThumbStatusWaiting:
    case QXPThumbStatusDownloading:
        // Step 4 loads progress_thumb_4_n.png; step 0 shows the cancel icon instead.
        if (progress >= 1)
            show(NSString::stringWithFormat("progress_thumb_%i_n.png", progress), "");
        else
            show("btn_cancel_thumb_n.png", "btn_cancel_thumb_p.png");
        break;
    case QXPThumbStatusDisconnected: show("btn_disconnect_thumb_n.png", "btn_disconnect_thumb_p.png"); break;
    default: statusIconButton->setHidden(true); break;
    }
}

// Maps the photo's own status numbers to tile states and cuts the percentage to a step by integer
// division: 47 gives step 4, 100 gives step 10, and anything below 10 gives step 0, hence the
// cancel icon.
void QXPPhotoListThumbView::applyDownloadStatus(int32_t photoStatus, int32_t progressPercent) {
    switch (photoStatus) {
    case 0: setStatus_progress(QXPThumbStatusNotDownloaded, 0); break;
    case 1:
    case 2: setStatus_progress(QXPThumbStatusDownloading, progressPercent / 10); break;
    case 3: setStatus_progress(QXPThumbStatusDownloaded, 10); break;
    case 4: setStatus_progress(QXPThumbStatusDisconnected, 0); break;
    default: break;  // an unknown status leaves the button as it is
    }
}

// Can be called from any thread, as the view work is sent to the main queue when needed. The photo
// is held strongly and read only when the work runs, so a queued update shows the values of that
// moment. The tile is held weakly, and an update that outlives it does nothing.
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
        self->applyDownloadStatus(photo->downloadStatus(), percent);
        // This keeps the photo's own status number, not the tile state derived from it.
        self->currentStatus_ = photo->downloadStatus();
    };
    // On the main thread the icon is already up to date when the call returns; from elsewhere it
    // changes later.
    if (NSThread::isMainThread())
        apply();
    else
        dispatch_async(dispatch_get_main_queue(), apply);
}

void QXPPhotoListThumbView::didTouch(UIButton* sender) {
    (void)sender;
    // The controller is held weakly, so a tap after it has gone is ignored. It receives the tile
    // itself and can tell from it which photo was touched.
    if (auto c = controller.lock()) c->didSelectThumbAtIndex(this);
}

void QXPPhotoListThumbView::tapStatusIcon() {
    QXPAppLog("tag=%i section=%i", tag(), section);
    if (auto c = controller.lock()) c->didClickStatusIcon(this);
}
