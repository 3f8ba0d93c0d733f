/*
 * Drives a pull-to-refresh header that sits above a scroll view's content and moves between a
 * normal, a pulling and a loading state. The owner forwards scrolling and the end of a drag; the
 * delegate is asked whether a load is running and told when to start one. Once loading, the header
 * stays so until the owner reports the end through refreshScrollViewDataSourceDidFinishedLoading.
 */
#include "ui/QXPRefreshTableHeaderView.h"
#include "base/QXPAppStatus.h"

#include <algorithm>
#include <cmath>

#include "foundation/NSBundle.h"
#include "foundation/UIDevice.h"

std::shared_ptr<QXPRefreshTableHeaderView> QXPRefreshTableHeaderView::initWithFrame(CGRect frame) {
    auto header = std::make_shared<QXPRefreshTableHeaderView>(frame);
    header->build(frame.size.width);
    return header;
}

void QXPRefreshTableHeaderView::build(CGFloat width) {
    const bool tablet = QXPIsPad();
    // The width is cut to whole points before any frame uses it, so 320.5 becomes 320.
    _refreshHeaderWidth = static_cast<int>(width);
    _refreshHeaderHeight = tablet ? 400 : 200;
    const CGFloat W = _refreshHeaderWidth, H = _refreshHeaderHeight;

    setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    // Only the width of the caller's frame survives. A header 200 high spans -200 to 0, just above
    // the content, so it shows only when the content is pulled down.
    setFrame(CGRectMake(0, -H, W, H));
    if (UIImagePtr bg = UIImage::imageNamed("bg_Portrait.png")) setBackgroundColor(UIColor::colorWithPatternImage(bg));

    auto shade = std::make_shared<UIImageView>(CGRectMake(0, 0, W, H));
    shade->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    if (UIImagePtr mask = UIImage::imageNamed("mask")) shade->setBackgroundColor(UIColor::colorWithPatternImage(mask));
    addSubview(shade);

    // Label, arrow and spinner hang from the bottom edge, which a pull uncovers first: with a
    // height of 200 the label starts at 156.
    _statusLabel = std::make_shared<UILabel>(CGRectMake(60, std::floor(H - 44), 260, 44));
    _statusLabel->setFont(UIFont::boldSystemFontOfSize(13));
    _statusLabel->setTextColor(UIColor::whiteColor());
    _statusLabel->setBackgroundColor(UIColor::clearColor());
    _statusLabel->setTextAlignment(NSTextAlignmentLeft);
    addSubview(_statusLabel);

    _arrowImage = std::make_shared<UIImageView>(CGRectMake(10, std::floor(H - 44), 44, 44));
    _arrowImage->setImage(UIImage::imageNamed("ic_pull down"));
    addSubview(_arrowImage);

    // Overlaps the arrow's place. The loading state hides the arrow while this spins, and stopping
    // hides this.
    _activityView = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyleWhite);
    _activityView->setFrame(CGRectMake(20, std::floor(H - 32), 20, 20));
    _activityView->setHidesWhenStopped(true);
    addSubview(_activityView);

    // Must come last, because setState uses the label, arrow and spinner without null checks.
    setState(kNormal);
}

void QXPRefreshTableHeaderView::setState(int state) {
    switch (state) {
        // Neither unhides the arrow nor stops the spinner; it relies on being entered from
        // kNormal, which did both.
        case kPulling:
            _statusLabel->setText(NSLocalizedString("STRING_RELEASE_DOWN_TO_REFRESH", "release to refresh"));
            _arrowImage->setImage(UIImage::imageNamed("ic_release"));
            break;
        case kNormal:
            _statusLabel->setText(NSLocalizedString("STRING_PULL_DOWN_TO_REFRESH", "pull to refresh"));
            _arrowImage->setHidden(false);
            _arrowImage->setImage(UIImage::imageNamed("ic_pull down"));
            _activityView->stopAnimating();
            break;
        case kLoading:
            _statusLabel->setText(NSLocalizedString("STRING_LOADING", "loading"));
            _arrowImage->setHidden(true);
            _activityView->startAnimating();
            break;
        default: break;
    }
    _state = state;
}

bool QXPRefreshTableHeaderView::delegateIsLoading() {
    auto d = delegate.lock();
    return d ? d->refreshTableHeaderDataSourceIsLoading(this) : false;
}

void QXPRefreshTableHeaderView::refreshScrollViewDidScroll(UIScrollView* scrollView) {
    if (!scrollView) return;
    const CGFloat y = scrollView->contentOffset().y;
    if (_state == kLoading) {
        // The inset follows the pull distance, -y, between 0 and kLoadingInset. Scrolled down to y
        // = 30 it is 0, so no gap is left above the content.
        CGFloat top = std::min(std::max(-y, CGFloat(0)), kLoadingInset);
        scrollView->setContentInset(UIEdgeInsetsMake(top, 0, 0, 0));
        return;
    }
    // Only a finger on the view may switch states; coasting and bouncing back do not.
    if (!scrollView->isDragging()) return;
    const bool loading = delegateIsLoading();
    // Both comparisons are strict, so at exactly -kTriggerPull the state stays as it was.
    if (_state == kPulling && y > -kTriggerPull && y < 0 && !loading)
        setState(kNormal);
    else if (_state == kNormal && y < -kTriggerPull && !loading)
        setState(kPulling);
    if (scrollView->contentInset().top != 0) scrollView->setContentInset(UIEdgeInsetsMake(0, 0, 0, 0));
}

void QXPRefreshTableHeaderView::refreshScrollViewDidEndDragging(UIScrollView* scrollView) {
    if (!scrollView) return;
    const bool loading = delegateIsLoading();
    // The offset decides here, not _state, and the exact threshold counts. Asking about a running
    // load keeps a second one from being started.
    if (scrollView->contentOffset().y <= -kTriggerPull && !loading) {
        // The delegate hears of the refresh before the state becomes kLoading, so its finish call
        // belongs after this method has returned.
        if (auto d = delegate.lock()) d->refreshTableHeaderDidTriggerRefresh(this);
        setState(kLoading);
        UIView::animateWithDuration_animations(
            0.2, [scrollView] { scrollView->setContentInset(UIEdgeInsetsMake(kLoadingInset, 0, 0, 0)); });
    }
}

void QXPRefreshTableHeaderView::refreshScrollViewDataSourceDidFinishedLoading(UIScrollView* scrollView) {
    if (scrollView) {
        UIView::animateWithDuration_animations(0.3,
                                               [scrollView] { scrollView->setContentInset(UIEdgeInsetsMake(0, 0, 0, 0)); });
    }
    // Runs without a scroll view too, so the header always leaves the loading state.
    setState(kNormal);
}
