// The viewer's multi-picture views: the Glideview view (a tap focuses on the tapped block
// by stepping through the pictures to the block's best shot) and the multi-angle view (a
// slider and the tilt choose the picture), their hints and the focus icon.
#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include "base/QXPAppLog.h"
#include "base/QXPSettingViewController.h"
#include "foundation/NSBundle.h"
#include "media/CMMotionManager.h"
#include "screens/QXPAnimationManager.h"
#include "screens/QXPMultiPictureRules.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "uikit/UIKit.h"

namespace {

constexpr double kFocusStepSeconds = 0.1;  // per picture of a focus transition
constexpr double kTiltUpdateSeconds = 0.1;
constexpr CGFloat kHintTop = 64;

// Holds for UIKit's two landscape interface orientations. The answer decides both where the slider
// stands and which gyro axis moves the pictures.
bool IsLandscapeBar() {
    const int orientation = UIApplication::sharedApplication().statusBarOrientation();
    return orientation == 3 || orientation == 4;
}

UIColorPtr SliderColour() { return UIColor::colorWithRed_green_blue_alpha(0.6, 0.8, 0.0, 1.0); }

}  // namespace

// Runs on the main queue once the current item's record has loaded. A usable record becomes mpo_
// and mpoImages_, the state that the taps, slider and tilt work on, and its first picture goes on
// the page. A Glideview record then gets the focus icon, another one the slider and gyro.
void QXPPhotoViewerViewController::setLoadMPOtoPhotoView_toPhotoView(const std::shared_ptr<QXPMultiPictureObject>& mpo,
                                                                     const QXPPhotoViewPtr& page) {
    if (!mpo || !page) return;
    // The code below reads mpoImages_[0] without a test of its own, so it leans on this check.
    if (!QXPMultiPictureIsShowable(*mpo)) {
        // A record that does not hold together is no multi-picture view: its first
        // picture (when it has one) is shown as an ordinary still, zoom and all.
        QXPAppLog("multi-picture record not usable (glideview %d, %zu pictures); shown as a still",
                  mpo->isGlideview ? 1 : 0, mpo->images.size());
        if (!mpo->images.empty() && mpo->images.front())
            page->setImage_MediaType(mpo->images.front(), QXPViewerMediaTypePhoto);
        // Leaves the page as applyFullScreenResult leaves an ordinary still; the flag also makes
        // loadThumbnail drop a thumbnail that arrives late.
        page->setResponseTouchEvent(true);
        page->unlockZoom();
        return;
    }
    // Set before the icon, slider and gyro are started, since their methods return at once without
    // a record.
    mpo_ = mpo;
    mpoImages_ = mpo->images;
    showMPOIndicatorForGlideview(mpo->isGlideview);
    currentMPOIndex_ = 0;
    page->setImage_MediaType(mpoImages_[0], QXPViewerMediaTypePhoto);
    page->setResponseTouchEvent(false);
    page->lockZoom();

    if (mpo->isGlideview) {
        showGlideviewIcon();
        return;
    }
    // One slider per item: setCurrentDisplayIndex removes it on a page change, so one that exists
    // here belongs to the current item, and its gyro set-up has been done as well.
    if (mpoSlider_) return;
    const CGPoint origin = getMPOSliderPosition_screenHeight(page->frame().size.width, page->frame().size.height);
    auto slider =
        std::make_shared<UISlider>(CGRectMake(origin.x, origin.y, QXPMultiAngleSliderWidth, QXPMultiAngleSliderHeight));
    slider->setMinimumValue(0);
    // The slider's value is a picture index: five pictures give a range of 0 to 4.
    slider->setMaximumValue(static_cast<float>(mpoImages_.size() - 1));
    slider->setValue(static_cast<float>(currentMPOIndex_));
    slider->setTintColor(SliderColour());
    slider->addTarget_action_forControlEvents(self(), &QXPPhotoViewerViewController::updateMPOSliderValue,
                                              UIControlEventValueChanged);
    mpoSlider_ = slider;
    page->addSubview(slider);
    if (!motionmanager_) {
        // Stored before the start call, which does nothing without a manager.
        // setCurrentDisplayIndex releases it with the rest of the item's state.
        motionmanager_ = std::make_shared<CMMotionManager>();
        startUpdatesGyroValue();
    }
}

// Used when the slider is made and again during rotation, so both place it by the same rule for
// the bar's orientation at that moment.
CGPoint QXPPhotoViewerViewController::getMPOSliderPosition_screenHeight(CGFloat width, CGFloat height) {
    return QXPMultiAngleSliderOrigin(width, height, IsLandscapeBar());
}

void QXPPhotoViewerViewController::updateMPOSliderValue(UISlider* slider) {
    if (!slider || !mpo_) return;
    // The first drag shows that the hint has been understood: it goes, and the setting keeps it
    // from coming back for multi-angle items.
    if (mpoIndicator_) {
        QXPSettingViewController::setShowMPOIndicatorMAV(false);
        removeMPOIndicator();
    }
    // The slider's range is the pictures, but its value is clamped here too: the record
    // may have changed since it was made.
    const int32_t last = static_cast<int32_t>(mpoImages_.size()) - 1;
    // The cast cuts off the fraction, so 2.9 shows picture 2. With no pictures last is -1, and the
    // inner max keeps the upper bound from falling below the lower one, which std::clamp doesn't
    // allow.
    currentMPOIndex_ = std::clamp(static_cast<int32_t>(slider->value()), 0, std::max(last, 0));
    if (auto page = getCurrentPhotoView(); page && last >= 0)
        page->setImage_MediaType(mpoImages_[static_cast<size_t>(currentMPOIndex_)], QXPViewerMediaTypePhoto);
}

void QXPPhotoViewerViewController::startUpdatesGyroValue() {
    // On a device without a gyro the slider alone chooses the picture.
    if (!motionmanager_ || !motionmanager_->isGyroAvailable()) return;
    motionmanager_->setGyroUpdateInterval(kTiltUpdateSeconds);
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    // Readings are delivered on the main queue because the handler changes the slider and the
    // page.
    motionmanager_->startGyroUpdatesToQueue_withHandler(NSOperationQueue::mainQueue(),
                                                        [weak](const CMGyroDataPtr& data, const void*) {
                                                            auto viewer = weak.lock();
                                                            if (!viewer || !data) return;
                                                            const CMRotationRate rate = data->rotationRate();
                                                            viewer->handleGyroRate(rate.x, rate.y);
                                                        });
}

// Moves the view by one gyro reading: QXPMultiAngleTiltStep works out the next index from the
// current one and the rate about the axis that suits the bar's orientation, and the clamp keeps it
// within the pictures.
void QXPPhotoViewerViewController::handleGyroRate(double rateX, double rateY) {
    if (!mpo_ || mpoImages_.empty()) return;
    const int32_t count = static_cast<int32_t>(mpoImages_.size());
    currentMPOIndex_ =
        std::clamp(QXPMultiAngleTiltStep(currentMPOIndex_, count, IsLandscapeBar() ? rateX : rateY), 0, count - 1);
    // UIKit sends no value-changed event for a value set in code, so updateMPOSliderValue doesn't
    // run: the hint stays up, and the picture has to be set below.
    if (mpoSlider_) mpoSlider_->setValue_animated(static_cast<float>(currentMPOIndex_), true);
    if (auto page = getCurrentPhotoView())
        page->setImage_MediaType(mpoImages_[static_cast<size_t>(currentMPOIndex_)], QXPViewerMediaTypePhoto);
}

void QXPPhotoViewerViewController::showMPOIndicatorForGlideview(bool glideview) {
    const bool wanted = glideview ? QXPSettingViewController::getShowMPOIndicatorGV()
                                  : QXPSettingViewController::getShowMPOIndicatorMAV();
    // A hint already on screen is kept, so a second call doesn't stack another on top.
    if (!wanted || mpoIndicator_) return;
    auto indicator = QXPTextIndicator::init();
    if (!indicator) return;
    CGRect frame = indicator->frame();
    frame.origin.y = kHintTop;
    indicator->setFrame(frame);
    // The indicator refers to its label weakly, so the label is locked before its text is set.
    if (auto label = indicator->label.lock())
        label->setText(NSLocalizedString(
            glideview ? "STRING_MPO_INDICATOR_GLIDEVIEW" : "STRING_MPO_INDICATOR_MUTIL_ANGLE_VIEW", ""));
    mpoIndicator_ = indicator;
    // The hint is added to the root view, not to the page, so unloading a page doesn't take it
    // away; setCurrentDisplayIndex removes it explicitly.
    view()->addSubview(indicator);
}

void QXPPhotoViewerViewController::removeMPOIndicator() {
    if (mpoIndicator_) mpoIndicator_->removeFromSuperview();
    mpoIndicator_.reset();
}

// Handles a tap on a Glideview picture: the point is turned into a grid block, the block into its
// best shot, and the shot into either a focus transition or the animation for nothing in focus.
// Multi-angle records are ignored.
void QXPPhotoViewerViewController::touchOnView(const UITouchSet& touches) {
    if (!mpo_ || !mpo_->isGlideview) return;
    auto page = getCurrentPhotoView();
    auto touch = touches.anyObject();
    if (!page || !touch || !page->imageView()) return;
    UIImageViewPtr imageView = page->imageView();
    const CGPoint p = touch->locationInView(page.get());
    const CGRect frame = imageView->frame();
    // Point and frame are both in the page's coordinates, so a tap on the empty bands beside the
    // picture ends here, with the hint and icon left in place.
    if (!CGRectContainsPoint(frame, p)) return;

    if (QXPSettingViewController::getShowMPOIndicatorGV()) {
        QXPSettingViewController::setShowMPOIndicatorGV(false);
        removeMPOIndicator();
    }
    if (focusIndicator_) focusIndicator_->removeFromSuperview();
    focusIndicator_.reset();

    // The image view's own coordinates don't grow with zoom, but the grid is built from its frame,
    // which does. At zoom 2 a view 320 wide has a frame 640 wide, and a tap at x 100 in the view
    // becomes 200 in the grid.
    CGPoint q = page->convertPoint_toView(p, imageView.get());
    q.x *= page->zoomScale();
    q.y *= page->zoomScale();
    const int32_t block = getBestShotBlockNumber(q);
    // The record was checked when it was loaded: every block of the grid has a best
    // shot naming one of its pictures. The bounds are checked again all the same, so a
    // tap can never read past the table or the pictures.
    if (block < 0 || block >= static_cast<int32_t>(mpo_->glideviewBestShotIndex.size())) return;
    const int32_t shot = mpo_->glideviewBestShotIndex[static_cast<size_t>(block)];
    if (shot < 0 || shot >= static_cast<int32_t>(mpoImages_.size())) return;

    auto manager = QXPAnimationManager::init();
    // A shot from glideviewImagesSize upwards stands for a block with nothing in focus. If that
    // size is 8, shot 7 plays the transition, while shot 8 ends here and leaves the picture and
    // currentMPOIndex_ as they were.
    if (shot >= mpo_->glideviewImagesSize) {
        manager->showMissingFocusAnimationAt_setPosition_completion(
            page, p, [block](bool) { QXPAppLog("no picture in focus for block %d", block); });
        return;
    }
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    // The page is weak too: paging away during the animation can unload it, and the completion
    // then has nothing to do.
    std::weak_ptr<QXPPhotoView> weakPage = page;
    manager->showGetFocusAnimationAt_setPosition_completion(page, p, [weak, weakPage, shot](bool) {
        auto viewer = weak.lock();
        auto shown = weakPage.lock();
        if (!viewer || !shown || !shown->imageView()) return;
        // The record may have gone with a page change while the square shrank.
        if (!viewer->mpo_ || shot >= static_cast<int32_t>(viewer->mpoImages_.size())) return;
        // The transition starts from the picture now shown, so a second tap carries on from the
        // last shot. With this clamp and the test on shot, both ends lie inside mpoImages_.
        const int32_t from =
            std::clamp(viewer->currentMPOIndex_, 0, static_cast<int32_t>(viewer->mpoImages_.size()) - 1);
        std::vector<UIImagePtr> steps;
        for (int32_t i : QXPGlideviewTransitionFrom_to(from, shot))
            steps.push_back(viewer->mpoImages_[static_cast<size_t>(i)]);
        // Five steps last 0.5 seconds. The same figure sets the animation's length and the delay
        // of setGlideViewImage, so the still takes over as the first pass ends; left alone, the
        // image view would start the run again.
        const double seconds = kFocusStepSeconds * static_cast<double>(steps.size());
        UIImageViewPtr imageView = shown->imageView();
        imageView->setAnimationImages(std::move(steps));
        imageView->setAnimationDuration(seconds);
        imageView->startAnimating();
        // Updated before the animation has finished, because setGlideViewImage reads it to choose
        // the picture that stays.
        viewer->currentMPOIndex_ = shot;
        viewer->performSelector_afterDelay(
            "setGlideViewImage",
            [weak] {
                if (auto v = weak.lock()) v->setGlideViewImage();
            },
            seconds);
    });
}

// Expects a point scaled to the image view's frame, as touchOnView prepares it. Returns -1 without
// a record or page, which the caller treats as no block.
int32_t QXPPhotoViewerViewController::getBestShotBlockNumber(CGPoint point) {
    auto page = getCurrentPhotoView();
    if (!mpo_ || !page || !page->imageView()) return -1;
    const auto grid = QXPGlideviewGridMake(mpo_->glideviewHorizontalBlockSize, mpo_->glideviewVerticalBlockSize,
                                           page->imageView()->frame().size);
    return QXPGlideviewBlockAtPoint(grid, point);
}

// Ends a focus transition. It works on the page that is current when the delay runs out, which
// need not be the one tapped.
void QXPPhotoViewerViewController::setGlideViewImage() {
    auto page = getCurrentPhotoView();
    if (!page || !page->imageView()) return;
    UIImageViewPtr imageView = page->imageView();
    imageView->stopAnimating();
    imageView->setAnimationImages({});
    // After a page change the record is gone and the page shows what its loading gave it.
    if (!mpo_ || currentMPOIndex_ < 0 || currentMPOIndex_ >= static_cast<int32_t>(mpoImages_.size())) return;
    // Once its animation stops, an image view shows its own image again, which is still the one
    // from before the tap; this puts the chosen shot there.
    imageView->setImage(mpoImages_[static_cast<size_t>(currentMPOIndex_)]);
}

void QXPPhotoViewerViewController::showGlideviewIcon() {
    if (!mpo_ || !mpo_->isGlideview) return;
    // The random number lets the icon's block differ from one load to the next. The result is kept
    // in bestShowIndex_, so a rotation moves the icon but doesn't choose another block.
    bestShowIndex_ = QXPGlideviewIconBlock(*mpo_, arc4random());
    auto page = getCurrentPhotoView();
    // The icon is created once and then only moved. It is a subview of the page, and touchOnView
    // or a page change removes it.
    if (!focusIndicator_) {
        const std::string path = NSBundle::mainBundle().pathForResource_ofType("ic_mpo_focus", "png");
        auto icon = std::make_shared<UIImageView>(UIImage::imageWithContentsOfFile(path));
        focusIndicator_ = icon;
        if (page) page->addSubview(icon);
    }
    updateGlideviewIcon();
}

// Also called during rotation, after the pages have their new frames, since the grid and margins
// are worked out from the sizes at that moment.
void QXPPhotoViewerViewController::updateGlideviewIcon() {
    auto page = getCurrentPhotoView();
    if (!focusIndicator_ || !mpo_ || !page || !page->imageView()) return;
    const CGSize pageSize = page->frame().size;
    const CGSize imageSize = page->imageView()->frame().size;
    const auto grid =
        QXPGlideviewGridMake(mpo_->glideviewHorizontalBlockSize, mpo_->glideviewVerticalBlockSize, imageSize);
    const CGPoint centre = QXPGlideviewBlockCentre(grid, bestShowIndex_);
    // The block's centre is relative to the picture, so the bands around it are added. A 320 by
    // 240 picture on a 320 by 480 page gives dx 0 and dy 120, moving a centre of (80, 60) to (80,
    // 180). A picture larger than the page has no band, hence 0.
    const CGFloat dx = pageSize.width > imageSize.width ? (pageSize.width - imageSize.width) / 2 : 0;
    const CGFloat dy = pageSize.height > imageSize.height ? (pageSize.height - imageSize.height) / 2 : 0;
    focusIndicator_->setCenter(CGPointMake(dx + centre.x, dy + centre.y));
}
