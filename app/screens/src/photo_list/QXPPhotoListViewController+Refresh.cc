// The photo list's pull-to-refresh, its search bar kept out of sight, its toast and the
// download pop view's tap. A pull asks the cloud photo library to refresh from the daemon
// (the list reloads when the refresh-complete notification comes); the header's loading
// state lasts 1.0 s whatever the refresh takes.
#include <cmath>

#include "base/QXPAppLog.h"
#include "base/QXPSettingViewController.h"
#include "dispatch/dispatch.h"
#include "foundation/NSDate.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens/QXPSceneHandler.h"
#include "screens_shared.h"
#include "ui/QXToast.h"

using qx_screens::kToastSeconds;

namespace {
constexpr double kRefreshHeaderSeconds = 1.0;
}  // namespace

bool QXPPhotoListViewController::isSearchActive() const { return searchController_ && searchController_->isActive(); }

void QXPPhotoListViewController::addPullToRefreshHeader() {
    if (isSearchActive() || refreshHeaderView_) return;
    auto table = tableView();
    if (!table) return;
    const CGFloat height = table->bounds().size.height;
    auto header = QXPRefreshTableHeaderView::initWithFrame(CGRectMake(0, -height, view()->frame().size.width, height));
    QXPAppLog("self.view.frame.size.width=%f", view()->frame().size.width);
    header->delegate = std::static_pointer_cast<QXPRefreshTableHeaderDelegate>(self());
    table->addSubview(header);
    refreshHeaderView_ = header;
}

void QXPPhotoListViewController::removePullToRefreshHeader() {
    if (!refreshHeaderView_) return;
    refreshHeaderView_->removeFromSuperview();
    refreshHeaderView_->delegate.reset();
    refreshHeaderView_.reset();
}

void QXPPhotoListViewController::scrollViewDidScroll(UIScrollView* scroll) {
    if (isSearchActive() || !refreshHeaderView_) return;
    // Only the list's own table pulls; the results table scrolls on its own.
    if (auto table = tableView(); !table || scroll != table.get()) return;
    refreshHeaderView_->refreshScrollViewDidScroll(scroll);
}

void QXPPhotoListViewController::refreshTableHeaderDidTriggerRefresh(QXPRefreshTableHeaderView*) {
    if (isSearchActive() || _reloading) return;
    _reloading = true;
    if (!_isPhotrailPhotoList) {
        // The process's cloud photo library, as the photo manager holds it.
        if (auto library = QXPPhotoManager::defaultPhotoManager()->cloudPhotoManager2()) library->refreshMetadata();
    }
    auto me = self();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(kRefreshHeaderSeconds * NSEC_PER_SEC)),
                   dispatch_get_main_queue(), [me] { me->stopPullToRefresh(); });
}

bool QXPPhotoListViewController::refreshTableHeaderDataSourceIsLoading(QXPRefreshTableHeaderView*) {
    return _reloading;
}

void QXPPhotoListViewController::stopPullToRefresh() {
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me] {
        if (!me->_reloading) return;
        me->_reloading = false;
        if (me->_isPhotrailPhotoList) {
            QXPSettingViewController::setPhotrailRefreshTime(NSDate::date().timeIntervalSince1970());
            me->callThreadToGetPhoto();
        }
        if (me->refreshHeaderView_) {
            if (auto table = me->tableView()) me->refreshHeaderView_->refreshScrollViewDataSourceDidFinishedLoading(table.get());
        }
        me->hideSearchBar();
    });
}

void QXPPhotoListViewController::hideSearchBar() {
    auto table = tableView();
    if (!table) return;
    auto header = table->tableHeaderView();
    if (!header || !QXPSceneHandler::checkTableHeaderVisible(table)) return;
    table->setContentOffset_animated(CGPointMake(0, header->frame().size.height), false);
}

void QXPPhotoListViewController::showQXToast(const std::string& text) {
    if (!_qxToast) _qxToast = QXToast::initQXToast();
    if (!_qxToast) return;
    _qxToast->appearedAndSetText_addView_andTime(text, view(), kToastSeconds);
    _qxToast->setLocation_marginBottom(view(), 0);
}

void QXPPhotoListViewController::clickPopView() {
    QXPAppLog("pop view tapped");
    if (_isSelectItemMode) return;
    didClickRightButton(nullptr);
}
