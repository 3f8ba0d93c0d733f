// The album list's loading: when the tab's albums are read again, the one load at a time
// (its thread waits for the screen's serial load queue, which the hide-online-content
// switch shares, so two loads never run at once), the album readers, the loading
// indicator and the table reload that keeps the search bar out of sight.
#include <memory>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "dispatch/dispatch.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPListLoadIndicator.h"
#include "screens/QXPSceneHandler.h"
#include "screens_shared.h"
#include "uikit/UIKit.h"

using qx_screens::kPageNoCloudPc;
using qx_screens::kPageNoOnlineContent;
using qx_screens::kPageNoPhotos;

namespace {
// The label of the queue every load of a list runs on.
constexpr const char* kLoadQueueLabel = "albumlistVC.queue";
}  // namespace

std::shared_ptr<QXCCDManager> QXPAlbumListViewController::cloudManager() const {
    auto manager = std::atomic_load(&cloudManager_);
    return manager ? manager : QXCCDManager::sharedCCDManager();
}

void QXPAlbumListViewController::setCloudManager(std::shared_ptr<QXCCDManager> manager) {
    std::atomic_store(&cloudManager_, std::move(manager));
}

int QXPAlbumListViewController::noItemPageType(bool eventsTab, bool hideOnlineContent, int32_t cloudPCStatus) {
    if (!eventsTab) return kPageNoPhotos;
    if (hideOnlineContent) return kPageNoOnlineContent;
    // No PC assigned at all reads differently from a PC that is only away.
    return cloudPCStatus == QXPCloudPCConnectionNone ? kPageNoCloudPc : kPageNoPhotos;
}

void QXPAlbumListViewController::checkIfNeedReloadAlbum() {
    auto manager = cloudManager();
    if (!manager || !manager->isCCDSetupComplete()) {
        // Until a first list arrives the tab says it is loading, from its first appearance.
        std::weak_ptr<QXPAlbumListViewController> weak = self();
        dispatch_async(dispatch_get_main_queue(), [weak] {
            auto me = weak.lock();
            if (me && !me->_displayAlbums && !me->_loadDataIndicator && me->isViewLoaded()) me->showLoadDataView();
        });
        return;
    }
    const bool hide = QXPSettingViewController::getHideOnlineContentValue();
    if (hide != isHideOnlineContent()) {
        setIsHideOnlineContent(hide);
        runLoadDataThread();
        return;
    }
    // A tab that never loaded loads whatever the library reports: a library that never
    // changed (an empty cloud) reports no update, and the tab would wait for ever.
    if (!tabLoaded_.load()) {
        runLoadDataThread();
        return;
    }
    auto library = QXPPhotoManager::defaultPhotoManager()->cloudPhotoManager2();
    if (!library) return;
    double since;
    {
        std::lock_guard<std::mutex> lock(loadLock_);
        since = _initWithEvents ? refreshTimeEvents_ : refreshTimePhotos_;
    }
    if (library->hasUpdateSince_forSyncFeature(since, QXPSyncFeaturePhotoMetadata)) runLoadDataThread();
}

dispatch_queue_t QXPAlbumListViewController::loadQueue() {
    std::lock_guard<std::mutex> lock(loadLock_);
    if (!_albumListQueue) _albumListQueue = dispatch_queue_create(kLoadQueueLabel, DISPATCH_QUEUE_SERIAL);
    return _albumListQueue;
}

void QXPAlbumListViewController::runLoadOnLoadQueue(std::function<void()> first) {
    dispatch_queue_t queue = loadQueue();
    auto me = self();
    dispatch_async(queue, [me, first = std::move(first)] {
        if (first) first();
        me->checkHideOnlineAlbum();
    });
}

void QXPAlbumListViewController::runLoadDataThread() {
    std::lock_guard<std::mutex> lock(loadLock_);
    if (loadDataThread()) {
        QXPAppLog("event page=[%d], loadDataThread is runnig, skip!", _initWithEvents ? 1 : 0);
        checkAfterLoad_ = true;
        return;
    }
    if (!_albumListQueue) _albumListQueue = dispatch_queue_create(kLoadQueueLabel, DISPATCH_QUEUE_SERIAL);
    dispatch_queue_t queue = _albumListQueue;
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    // The thread only waits for its turn on the load queue: a switch's reload queued
    // there runs before or after it, never beside it.
    auto thread = NSThread::create([weak, queue] {
        auto me = weak.lock();
        if (!me) return;
        auto load = NSThread::currentThread();
        QXPAppLog("album load, event page=[%d]", me->_initWithEvents ? 1 : 0);
        dispatch_sync(queue, [me] { me->checkHideOnlineAlbum(); });
        // Queued after the body's main-queue steps, so refreshScreen has run when the
        // guard opens again.
        dispatch_async(dispatch_get_main_queue(), [me, load] { me->endLoad(load); });
    });
    thread->setName("album list load");
    setLoadDataThread(thread);
    thread->start();
}

void QXPAlbumListViewController::endLoad(const std::shared_ptr<NSThread>& load) {
    bool check = false;
    {
        std::lock_guard<std::mutex> lock(loadLock_);
        if (!load || loadDataThread() != load) return;
        setLoadDataThread(nullptr);
        check = checkAfterLoad_;
        checkAfterLoad_ = false;
    }
    // The load's refresh time says what it read: only a newer library loads again.
    if (check) checkIfNeedReloadAlbum();
}

void QXPAlbumListViewController::updateEvents() {
    // The refresh time is read before the albums: an update landing between the two then
    // counts as newer than what was read, and the next check loads it.
    auto library = QXPPhotoManager::defaultPhotoManager()->cloudPhotoManager2();
    const double time = library ? library->getUpdateTimeForSyncFeature(QXPSyncFeaturePhotoMetadata) : 0;
    std::vector<QXPAlbumPtr> albums = QXPPhotoManager::defaultPhotoManager()->getAlbums();
    auto list = std::make_shared<std::vector<QXPAlbumPtr>>(std::move(albums));
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me, list, time] {
        me->_displayAlbums = list;
        me->tabLoaded_.store(true);
        std::lock_guard<std::mutex> lock(me->loadLock_);
        me->refreshTimeEvents_ = time;
    });
}

void QXPAlbumListViewController::updatePhotoLibrary() {
    auto library = QXPPhotoManager::defaultPhotoManager()->cloudPhotoManager2();
    const double time = library ? library->getUpdateTimeForSyncFeature(QXPSyncFeaturePhotoMetadata) : 0;
    QXPAlbumPtr album = QXPPhotoManager::defaultPhotoManager()->getPhotoLibraryAlbum();
    if (!album) return;  // nothing applied, the refresh time stays: the next cycle asks again
    auto me = self();
    dispatch_async(dispatch_get_main_queue(), [me, album, time] {
        if (me->_displayAlbums && me->_displayAlbums->size() > 1) {
            // A copy: the table and a running search may hold the list they read.
            auto list = std::make_shared<std::vector<QXPAlbumPtr>>(*me->_displayAlbums);
            (*list)[1] = album;
            me->_displayAlbums = list;
        }
        me->tabLoaded_.store(true);
        std::lock_guard<std::mutex> lock(me->loadLock_);
        me->refreshTimePhotos_ = time;
    });
}

void QXPAlbumListViewController::updateCameraRoll() {
    // The Photos tab's own queue, made with the screen; the Events tab has no camera roll.
    const dispatch_queue_t queue = refreshCameraRollQueue();
    if (!queue) return;
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    dispatch_async(queue, [weak] {
        if (!weak.lock()) return;
        QXPPhotoManager::defaultPhotoManager()->getCameraRollAlbum([weak](QXPAlbumPtr album) {
            if (!album) return;  // entry 0 keeps the album it had
            dispatch_async(dispatch_get_main_queue(), [weak, album] {
                auto me = weak.lock();
                if (!me || !me->_displayAlbums || me->_displayAlbums->empty()) return;
                auto list = std::make_shared<std::vector<QXPAlbumPtr>>(*me->_displayAlbums);
                (*list)[0] = album;
                me->_displayAlbums = list;
                me->refreshAlbumThumbnail();
                me->reloadTableview();
            });
        });
    });
}

void QXPAlbumListViewController::showLoadDataView() {
    if (_loadDataIndicator) dismissLoadDataView();
    _loadDataIndicator = QXPListLoadIndicator::showOver(tableView());
}

void QXPAlbumListViewController::dismissLoadDataView() { QXPListLoadIndicator::dismiss(_loadDataIndicator); }

void QXPAlbumListViewController::reloadTableview() {
    if (auto table = tableView()) table->reloadData();
    hideSearchBar();
}

void QXPAlbumListViewController::hideSearchBar() {
    auto table = tableView();
    if (!table) return;
    auto header = table->tableHeaderView();
    if (!header || !QXPSceneHandler::checkTableHeaderVisible(table)) return;
    table->setContentOffset_animated(CGPointMake(0, header->frame().size.height), false);
}
