// The viewer's download gauge: stub bodies until it lands.
#include "screens/QXPDownloadView.h"

std::shared_ptr<QXPDownloadView> QXPDownloadView::init() { return std::make_shared<QXPDownloadView>(CGRectZero); }
void QXPDownloadView::clickCancel(UIButton*) {
    if (auto d = delegate.lock()) d->clickCancelButton();
}
