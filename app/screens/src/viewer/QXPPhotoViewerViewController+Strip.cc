// The tablet's thumbnail strip: a table turned on its side along the bottom of the screen,
// one row per item in page order (row r under the page at position r, so row 0 holds the
// last item), the current item's row highlighted; a tap on a thumbnail pages there.
#include <cmath>
#include <numbers>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/UIDevice.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "uikit/UIKit.h"

namespace {

constexpr const char* kCellName = "QXPPhotoListThumbnailListCell";
// Used both as the row height and as the strip's breadth, which gives square cells. The background
// is 54 high and the strip starts 2 below its top, so 2 points are left under it as well.
constexpr CGFloat kRowHeight = 50;
constexpr CGFloat kBackgroundHeight = 54;
constexpr CGFloat kStripInset = 15;
constexpr CGFloat kStripBelowBackgroundTop = 2;
constexpr CGFloat kBadgeSide = 18;
// The badge is found again by this tag when a cell is reused, so no other subview of the cell may
// carry it.
constexpr int kBadgeTag = 5617;

// The cell's layout when no other was registered first: the highlight behind the whole
// cell and the thumbnail inset in it.
std::vector<UIViewPtr> ThumbnailCellLayout(const std::shared_ptr<NSObject>&) {
    auto cell = std::make_shared<QXPPhotoListThumbnailListCell>(UITableViewCellStyleDefault, kCellName);
    cell->setFrame(CGRectMake(0, 0, kRowHeight, kRowHeight));
    auto highlight = std::make_shared<UIImageView>(CGRectMake(0, 0, kRowHeight, kRowHeight));
    highlight->setBackgroundColor(UIColor::colorWithRed_green_blue_alpha(90 / 255.0, 170 / 255.0, 250 / 255.0, 1));
    highlight->setHidden(true);
    // The thumbnail is 44 by 44 at (3, 3), which leaves a 3-point border where the highlight
    // behind it shows. That depends on the highlight being added first.
    auto thumbnail = std::make_shared<UIImageView>(CGRectMake(3, 3, kRowHeight - 6, kRowHeight - 6));
    // Aspect fill lets the picture overflow its frame, so clipping is needed to keep it off the
    // border.
    thumbnail->setContentMode(UIViewContentModeScaleAspectFill);
    thumbnail->setClipsToBounds(true);
    cell->contentView()->addSubview(highlight);
    cell->contentView()->addSubview(thumbnail);
    // The cell's two fields are weak: the content view owns the image views, which is why readers
    // lock the fields and test them.
    cell->thumbnailBg = highlight;
    cell->thumbnail = thumbnail;
    return {cell};
}

// `image` over the same bitmap and scale, with the item's rotation as its orientation.
UIImagePtr Turned(const UIImagePtr& image, int32_t rotation) {
    // The rotation is applied when a picture is shown, not when it is stored, so thumbnails_ can
    // keep the picture unturned and a changed rotation needs no new load.
    if (!image) return nullptr;
    return UIImage::imageWithCGImage_scale_orientation(image->CGImage(), image->scale(), rotation);
}

}  // namespace

void QXPPhotoViewerViewController::setupThumbnailListForPad() {
    setupThumbnailList();
    // The kept thumbnails are dropped along with the old strip. On a phone no strip is made and
    // this is the whole effect.
    thumbnails_.clear();
}

void QXPPhotoViewerViewController::setupThumbnailList() {
    if (!QXPIsPad()) return;
    // Takes away an earlier strip first, so a call after a library refresh replaces it instead of
    // stacking a second one.
    removeThumbnailList();

    auto background = std::make_shared<UIImageView>(UIImage::imageNamed("MVP_photo_video_player_thumbnail_bg_L.png"));
    thumbnailListBackgroundImageView_ = background;
    // Added before the strip, so that it lies behind it.
    view()->addSubview(background);

    auto strip = std::make_shared<UITableView>(CGRectZero, UITableViewStylePlain);
    strip->setRowHeight(kRowHeight);
    strip->setSeparatorStyle(UITableViewCellSeparatorStyleNone);
    strip->setShowsVerticalScrollIndicator(false);
    strip->setBackgroundColor(UIColor::clearColor());
    strip->setPagingEnabled(true);
    strip->setDataSource(std::static_pointer_cast<UITableViewDataSource>(self()));
    strip->setDelegate(std::static_pointer_cast<UITableViewDelegate>(self()));
    // A quarter turn to the left maps the table's downward direction to the right on screen: row 0
    // stands at the left end and scrolling runs sideways. tableView_willDisplayCell turns the
    // cells back.
    strip->setTransform(CGAffineTransformMakeRotation(-std::numbers::pi / 2));
    thumbnailListTableViewOnIPad_ = strip;
    view()->addSubview(strip);
    view()->bringSubviewToFront(strip);
    // The table was made with an empty frame; this gives it its size, and it runs after the
    // transform is set.
    placeThumbnailList();
}

void QXPPhotoViewerViewController::placeThumbnailList() {
    UITableViewPtr strip = thumbnailListTableViewOnIPad_;
    // The root view calls this at each new size, also on the phone and before the strip exists, so
    // a missing strip is normal.
    if (!strip) return;
    // W and H: the screen in the interface orientation of the moment (the viewer is
    // pushed over the tab bar, so its view covers the whole screen).
    const CGRect screen = UIScreen::mainScreen()->bounds();
    const bool portrait = UIInterfaceOrientationIsPortrait(UIApplication::sharedApplication().statusBarOrientation());
    // In landscape the two sides are swapped. Bounds of 768 by 1024 then give w = 1024 and h =
    // 768, so the background is (0, 714, 1024, 54) and the strip's frame on screen is (15, 716,
    // 994, 50).
    const CGFloat w = portrait ? screen.size.width : screen.size.height;
    const CGFloat h = portrait ? screen.size.height : screen.size.width;
    if (thumbnailListBackgroundImageView_)
        thumbnailListBackgroundImageView_->setFrame(CGRectMake(0, h - kBackgroundHeight, w, kBackgroundHeight));
    // The strip's frame on screen, (15, H - 52, W - 30, 50): turned a quarter, its own
    // bounds run W - 30 along its rows' direction and 50 across.
    const CGRect frame =
        CGRectMake(kStripInset, h - kBackgroundHeight + kStripBelowBackgroundTop, w - 2 * kStripInset, kRowHeight);
    // The bounds' origin is the strip's scroll position (the current row brought to the
    // middle): a layout pass that places the strip again keeps it.
    const CGPoint offset = strip->bounds().origin;
    // Bounds and centre are set instead of the frame, which UIKit leaves undefined for a turned
    // view. In the landscape example the bounds are 50 wide and 994 high, centred at (512, 741).
    strip->setBounds(CGRectMake(offset.x, offset.y, frame.size.height, frame.size.width));
    strip->setCenter(CGPointMake(CGRectGetMidX(frame), CGRectGetMidY(frame)));
}

void QXPPhotoViewerViewController::removeThumbnailList() {
    // Works with either view missing, so it can run before the first setup and more than once.
    if (thumbnailListTableViewOnIPad_) thumbnailListTableViewOnIPad_->removeFromSuperview();
    if (thumbnailListBackgroundImageView_) thumbnailListBackgroundImageView_->removeFromSuperview();
    thumbnailListTableViewOnIPad_.reset();
    thumbnailListBackgroundImageView_.reset();
}

void QXPPhotoViewerViewController::removeUIItemForIPad() {
    if (thumbnailListTableViewOnIPad_) {
        // The table is cut off from the viewer before it is removed, so a table that something
        // else still holds cannot call back into it.
        thumbnailListTableViewOnIPad_->setDelegate({});
        thumbnailListTableViewOnIPad_->setDataSource({});
    }
    removeThumbnailList();
}

void QXPPhotoViewerViewController::syncThumbnailListPositionWithAnimation(bool animated) {
    UITableViewPtr strip = thumbnailListTableViewOnIPad_;
    if (!strip || strip->isHidden()) return;
    // Reloading makes the cells work out their highlight again, which moves it to the new current
    // item.
    strip->reloadData();
    const int32_t count = dataSource_ ? dataSource_->numberOfPhotos() : 0;
    // Rows run opposite to indexes: of 10 items, index 7 stands in row 2. Rows 1 to 8 are brought
    // to the middle, while 0 and 9 stay where they are.
    const int32_t row = count - 1 - currentIndex_;
    // The first and the last row are never scrolled to the middle.
    if (row >= 1 && row < count - 1)
        strip->selectRowAtIndexPath_animated_scrollPosition(NSIndexPath::indexPathForRow_inSection(row, 0), animated,
                                                            UITableViewScrollPositionMiddle);
    // The order matters: the background comes forward first and the strip second, so the strip
    // ends on top.
    if (thumbnailListBackgroundImageView_) view()->bringSubviewToFront(thumbnailListBackgroundImageView_);
    view()->bringSubviewToFront(strip);
}

int QXPPhotoViewerViewController::numberOfSectionsInTableView(UITableView*) { return 1; }

int QXPPhotoViewerViewController::tableView_numberOfRowsInSection(UITableView*, int) {
    return dataSource_ ? dataSource_->numberOfPhotos() : 0;
}

CGFloat QXPPhotoViewerViewController::tableView_heightForRowAtIndexPath(UITableView*, NSIndexPath) {
    return kRowHeight;
}

UITableViewCellPtr QXPPhotoViewerViewController::tableView_cellForRowAtIndexPath(UITableView* table, NSIndexPath path) {
    std::shared_ptr<QXPPhotoListThumbnailListCell> cell;
    // A cell comes from the reuse queue, else from the registered layout, else as a plain cell, so
    // the method returns a cell in every case. Whatever a reused cell still shows is reset below.
    if (table)
        cell = std::dynamic_pointer_cast<QXPPhotoListThumbnailListCell>(
            table->dequeueReusableCellWithIdentifier(kCellName));
    if (!cell) {
        // A layout already registered under this name is kept; the built-in one is just the
        // fallback.
        if (!UINib::hasNib(kCellName)) UINib::registerNib(kCellName, ThumbnailCellLayout);
        auto objects = UINib::loadNibNamed_owner(kCellName, self());
        if (!objects.empty()) cell = std::dynamic_pointer_cast<QXPPhotoListThumbnailListCell>(objects.front());
        if (!cell) cell = std::make_shared<QXPPhotoListThumbnailListCell>(UITableViewCellStyleDefault, kCellName);
    }
    cell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    cell->setBackgroundColor(UIColor::clearColor());

    const int32_t count = dataSource_ ? dataSource_->numberOfPhotos() : 0;
    const int32_t row = path.row;
    // A row outside the list gives no photo. The cell then skips the picture part.
    QXPPhotoPtr photo = row >= 0 && row < count ? dataSource_->photoAtIndex(count - 1 - row) : nullptr;
    auto thumbnail = cell->thumbnail.lock();
    if (photo && thumbnail) {
        // Thumbnails are kept by the photo's thumbnail id, not by row, so the key does not depend
        // on the item's place in the list.
        auto kept = thumbnails_.find(photo->thumbnailObjectID());
        if (kept != thumbnails_.end()) {
            thumbnail->setBackgroundColor(nullptr);
            thumbnail->setImage(Turned(kept->second, photo->rotation()));
        } else {
            // Black and empty until the picture comes; otherwise a reused cell would show the
            // picture of its previous item meanwhile.
            thumbnail->setBackgroundColor(UIColor::blackColor());
            thumbnail->setImage(nullptr);
            std::weak_ptr<QXPPhotoViewerViewController> weak = self();
            QXPPhotoManager::defaultPhotoManager()
                ->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
                    photo, false, true, row, [weak](int32_t code, UIImagePtr image) {
                        // Without a picture the cell just stays black.
                        if (!image) return;
                        dispatch_async(dispatch_get_main_queue(), [weak, code, image] {
                            auto viewer = weak.lock();
                            if (!viewer || !viewer->dataSource_) return;
                            const int32_t n = viewer->dataSource_->numberOfPhotos();
                            // The list may have shrunk since the request, so the row is checked
                            // against the present count before it is turned back into an index.
                            if (code < 0 || code >= n) return;
                            QXPPhotoPtr item = viewer->dataSource_->photoAtIndex(n - 1 - code);
                            if (!item) return;
                            // Stored before the strip is looked at, so a row that has scrolled
                            // away finds its picture here when it comes back.
                            viewer->thumbnails_[item->thumbnailObjectID()] = image;
                            UITableViewPtr strip = viewer->thumbnailListTableViewOnIPad_;
                            if (!strip) return;
                            const auto at = NSIndexPath::indexPathForRow_inSection(code, 0);
                            for (const auto& visible : strip->indexPathsForVisibleRows()) {
                                // Just a row on screen has a cell to update at once.
                                if (!(visible == at)) continue;
                                auto shown = std::dynamic_pointer_cast<QXPPhotoListThumbnailListCell>(
                                    strip->cellForRowAtIndexPath(at));
                                if (auto view = shown ? shown->thumbnail.lock() : nullptr) {
                                    view->setBackgroundColor(nullptr);
                                    view->setImage(Turned(image, item->rotation()));
                                    shown->setNeedsLayout();
                                }
                            }
                        });
                    });
        }
    }
    // Set for reused cells too, in both directions, so an old highlight does not travel with the
    // cell.
    if (auto highlight = cell->thumbnailBg.lock()) highlight->setHidden(row != count - 1 - currentIndex_);

    // The badge of a multi-picture item; a reused cell loses the badge of its last item.
    if (auto old = cell->viewWithTag(kBadgeTag)) old->removeFromSuperview();
    if (photo && photo->isMPO()) {
        auto badge = std::make_shared<UIImageView>(UIImage::imageNamed("ic_mpo"));
        badge->setTag(kBadgeTag);
        const CGRect b = cell->bounds();
        // Centred and rounded down to whole points: in a cell of 50 by 50 the badge of 18 stands
        // at (16, 16).
        badge->setFrame(CGRectMake(std::floor((b.size.width - kBadgeSide) / 2),
                                   std::floor((b.size.height - kBadgeSide) / 2), kBadgeSide, kBadgeSide));
        cell->addSubview(badge);
    }
    return cell;
}

void QXPPhotoViewerViewController::tableView_willDisplayCell_forRowAtIndexPath(UITableView*, UITableViewCell* cell,
                                                                               NSIndexPath) {
    // Cancels the strip's quarter turn so the pictures stand upright. The transform is set, not
    // added to the old one, so a reused cell does not turn further.
    if (cell) cell->setTransform(CGAffineTransformMakeRotation(std::numbers::pi / 2));
}

void QXPPhotoViewerViewController::tableView_didSelectRowAtIndexPath(UITableView*, NSIndexPath path) {
    QXPAppLog("strip row %d chosen", path.row);
    const int32_t count = dataSource_ ? dataSource_->numberOfPhotos() : 0;
    // The same formula as in the cell, run backwards: of 10 items, row 2 leads to index 7. A row
    // left over from a longer list falls out at the range test.
    const int32_t index = count - 1 - path.row;
    if (index < 0 || index >= count) return;
    setCurrentDisplayIndex(index);
    scrollToIndex(index);
    updateUILayout();
}

void QXPPhotoViewerViewController::scrollViewDidEndDragging_willDecelerate(UIScrollView* scroll, bool) {
    // The strip and other scroll views can report here, so the sender is compared first. Dragging
    // the strip starts the chrome timer anew.
    if (scroll && scroll == thumbnailListTableViewOnIPad_.get()) startChromeDisplayTimer();
}
