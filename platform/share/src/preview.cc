// The preview screen.
#include <algorithm>

#include "imageio/ImageIO.h"
#include "foundation/NSString.h"
#include "share/QLPreviewController.h"
#include "uikit/UIGestureRecognizer.h"

// Shows the items of a data source one at a time, as a picture scaled to fit or, when none can be
// made, as the file's name. Reloads and swipes both go through setCurrentPreviewItemIndex, which
// limits the index, fetches the item's path and, once the view is loaded, calls show. Done leads
// to done(), which tells the delegate, closes the screen by dismissal or pop, and tells the
// delegate again.
QLPreviewController::QLPreviewController() {
    auto doneItem = UIBarButtonItem::initWithTitle_style("Done", UIBarButtonItemStyleDone);
    doneItem->setAction([this](UIBarButtonItem*) { done(); });
    navigationItem()->setRightBarButtonItem(doneItem);
}

void QLPreviewController::setDataSource(std::weak_ptr<QLPreviewControllerDataSource> d) {
    dataSource_ = std::move(d);
    // Before the view is loaded nothing needs refreshing, as loadView ends with a reload of its
    // own.
    if (isViewLoaded()) reloadData();
}

void QLPreviewController::loadView() {
    auto v = std::make_shared<UIView>(UIScreen::mainScreen()->bounds());
    v->setBackgroundColor(UIColor::blackColor());
    v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    image_ = std::make_shared<UIImageView>(v->bounds());
    image_->setContentMode(UIViewContentModeScaleAspectFit);
    image_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    v->addSubview(image_);
    name_ = std::make_shared<UILabel>(CGRectMake(10, v->bounds().size.height / 2 - 20, v->bounds().size.width - 20, 40));
    name_->setTextColor(UIColor::whiteColor());
    name_->setTextAlignment(NSTextAlignmentCenter);
    name_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleTopMargin |
                               UIViewAutoresizingFlexibleBottomMargin);
    v->addSubview(name_);
    // The controller owns the view and the view its recognizers, so a strong reference in the
    // action would be a loop.
    std::weak_ptr<QLPreviewController> w = std::static_pointer_cast<QLPreviewController>(shared_from_this());
    for (unsigned direction : {UISwipeGestureRecognizerDirectionLeft, UISwipeGestureRecognizerDirectionRight}) {
        auto swipe = std::make_shared<UISwipeGestureRecognizer>();
        swipe->setDirection(direction);
        swipe->addAction([w, direction](UIGestureRecognizer*) {
            if (auto me = w.lock())
                me->setCurrentPreviewItemIndex(me->index_ + (direction == UISwipeGestureRecognizerDirectionLeft ? 1 : -1));
        });
        v->addGestureRecognizer(swipe);
    }
    setView(v);
    // Comes after setView because setCurrentPreviewItemIndex draws only into a loaded view.
    reloadData();
}

void QLPreviewController::reloadData() { setCurrentPreviewItemIndex(index_); }

void QLPreviewController::setCurrentPreviewItemIndex(int index) {
    auto ds = dataSource();
    int count = ds ? ds->numberOfPreviewItemsInPreviewController(this) : 0;
    // With three items a left swipe on the last asks for 3 and stays at 2. A count of 0 must not
    // reach clamp, whose upper bound would then be -1, below the lower one.
    index_ = count > 0 ? std::clamp(index, 0, count - 1) : 0;
    path_ = count > 0 ? NSString::pathOfFileURL(ds->previewController_previewItemAtIndex(this, index_)) : "";
    if (isViewLoaded()) show();
}

void QLPreviewController::show() {
    UIImagePtr picture;
    if (!path_.empty()) {
        auto source = CGImageSourceCreateWithURL(path_);
        if (auto thumb = CGImageSourceCreateThumbnailAtIndex(source, 0, kMaxPixelSize, true))
            picture = UIImage::imageWithCGImage(thumb);
    }
    image_->setImage(picture);
    image_->setHidden(!picture);
    name_->setText(picture ? "" : NSString::lastPathComponent(path_));
    name_->setHidden(picture != nullptr);
    setTitle(NSString::lastPathComponent(path_));
}

void QLPreviewController::done() {
    // The delegate may let go of the controller during the calls below.
    auto keep = shared_from_this();
    if (auto d = delegate()) d->previewControllerWillDismiss(this);
    auto finish = [w = std::weak_ptr<QLPreviewController>(std::static_pointer_cast<QLPreviewController>(keep))] {
        if (auto me = w.lock())
            if (auto d = me->delegate()) d->previewControllerDidDismiss(me.get());
    };
    // The dismissal gets finish as its completion, and the return keeps it from running a second
    // time below.
    if (presentingViewController()) {
        dismissViewControllerAnimated_completion(true, finish);
        return;
    }
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
    finish();
}
