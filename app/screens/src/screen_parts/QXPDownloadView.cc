// The viewer's download gauge.
#include "screens/QXPDownloadView.h"

// Loads the download gauge from its registered layout, dresses its bar with stretchable images,
// and passes a tap on cancel to a weakly held delegate.
void QXPScreensNibs_Register();

std::shared_ptr<QXPDownloadView> QXPDownloadView::init() {
    // Must come before the load: the layout is a builder in code, found only once it is
    // registered.
    QXPScreensNibs_Register();
    auto top = UINib::loadNibNamed_owner("QXPDownloadView", nullptr);
    auto view = top.empty() ? nullptr : std::dynamic_pointer_cast<QXPDownloadView>(top.front());
    if (!view) return nullptr;
    if (auto bar = view->progress.lock()) {
        if (auto fill = UIImage::imageNamed("_0014_download_gague_M.png"))
            bar->setProgressImage(fill->resizableImageWithCapInsets(UIEdgeInsetsMake(0, 1, 0, 1)));
        if (auto track = UIImage::imageNamed("_0017_download_gague_bg_M.png"))
            bar->setTrackImage(track->resizableImageWithCapInsets(UIEdgeInsetsMake(1, 1, 1, 1)));
    }
    return view;
}

void QXPDownloadView::clickCancel(UIButton*) {
    if (auto d = delegate.lock()) d->clickCancelButton();
}
