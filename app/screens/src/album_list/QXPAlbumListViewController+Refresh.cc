// The album list's pull-to-refresh: a pull asks the cloud photo library to refresh its
// metadata from the daemon; the header spins until the library reports that refresh done
// (or the screen goes away, or a search begins), and the loading indicator then stays
// until the reload that follows has shown its albums. Also the download pop view's tap and
// the settings button.
#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "uikit/UIKit.h"

bool QXPAlbumListViewController::isSearchActive() const { return searchController_ && searchController_->isActive(); }

void QXPAlbumListViewController::addPullToRefreshHeader() {
    if (isSearchActive() || refreshHeaderView_) return;
    auto table = tableView();
    if (!table) return;
    table->setContentInset(UIEdgeInsetsZero);
    const CGFloat height = table->bounds().size.height;
    auto header = QXPRefreshTableHeaderView::initWithFrame(CGRectMake(0, -height, view()->frame().size.width, height));
    header->delegate = std::static_pointer_cast<QXPRefreshTableHeaderDelegate>(self());
    table->addSubview(header);
    refreshHeaderView_ = header;
}

void QXPAlbumListViewController::removePullToRefreshHeader() {
    if (!refreshHeaderView_) return;
    refreshHeaderView_->removeFromSuperview();
    refreshHeaderView_->delegate.reset();
    refreshHeaderView_.reset();
}

void QXPAlbumListViewController::scrollViewDidScroll(UIScrollView* scroll) {
    if (!refreshHeaderView_) return;
    // Only the list's own table pulls; the results table scrolls on its own.
    if (auto table = tableView(); !table || scroll != table.get()) return;
    refreshHeaderView_->refreshScrollViewDidScroll(scroll);
}

void QXPAlbumListViewController::scrollViewDidEndDragging_willDecelerate(UIScrollView* scroll, bool) {
    if (!refreshHeaderView_) return;
    if (auto table = tableView(); !table || scroll != table.get()) return;
    refreshHeaderView_->refreshScrollViewDidEndDragging(scroll);
}

void QXPAlbumListViewController::refreshTableHeaderDidTriggerRefresh(QXPRefreshTableHeaderView*) {
    if (_reloading) return;  // one refresh at a time
    _reloading = true;
    clickRefresh();
}

bool QXPAlbumListViewController::refreshTableHeaderDataSourceIsLoading(QXPRefreshTableHeaderView*) {
    return _reloading;
}

void QXPAlbumListViewController::clickRefresh() {
    QXPAppLog("album list refresh");
    if (auto library = QXPPhotoManager::defaultPhotoManager()->cloudPhotoManager2()) library->refreshMetadata();
}

void QXPAlbumListViewController::stopPullToRefresh() { finishPullToRefresh(false); }

void QXPAlbumListViewController::finishPullToRefresh(bool reloadFollows) {
    // May be called on the thread that posted the library's refresh notice.
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me, reloadFollows] {
        if (!me->_reloading) return;
        me->_reloading = false;
        if (me->refreshHeaderView_) {
            if (auto table = me->tableView())
                me->refreshHeaderView_->refreshScrollViewDataSourceDidFinishedLoading(table.get());
        }
        // The loading indicator bridges to the reload that follows the refresh, whose
        // refreshScreen removes it; it must not outlive a pull that no reload follows.
        me->showLoadDataView();
        me->hideSearchBar();
        if (!reloadFollows) me->dismissLoadDataViewUnlessLoading();
    });
}

void QXPAlbumListViewController::dismissLoadDataViewUnlessLoading() {
    if (!loadDataThread() && _displayAlbums) dismissLoadDataView();
}

void QXPAlbumListViewController::clickPopView() {
    QXPAppLog("pop view tapped");
    if (_isSelectMode) return;
    didClickRightButton(nullptr);
}

void QXPAlbumListViewController::clickSettingButton() { showSettingPage(); }
