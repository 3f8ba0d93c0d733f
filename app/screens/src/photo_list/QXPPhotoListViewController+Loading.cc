// The photo list's loading: one load at a time on a thread of its own through the photo
// manager, each delivered batch applied on the main queue in delivery order; and the
// empty-state pages that replace the table when there is nothing to show or nothing may
// be read.
#include <algorithm>
#include <variant>

#include "assets/ALAssetsLibrary.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "dispatch/dispatch.h"
#include "foundation/UIDevice.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens/QXPListLoadIndicator.h"
#include "screens_shared.h"
#include "uikit/UIKit.h"

using qx_screens::kPageAskPhotoAccess;
using qx_screens::kPageNoCameraRollPhotos;
using qx_screens::kPageNoCloudPc;
using qx_screens::kPageNoOnlineContent;
using qx_screens::kPageNoPhotoAccess;
using qx_screens::kPageNoPhotos;
using qx_screens::kPageNoPhotrailItems;

namespace {

// The album types the photo manager delivers for; any other type gets no delivery at all.
bool HasDelivery(int32_t type) {
    return type == QXPAlbumTypeALAssetsGroup || type == QXPAlbumTypeALAssetsAll || type == QXPAlbumTypeCloud ||
           type == QXPAlbumTypePhotoLibrary || type == QXPAlbumTypePhotrail;
}

}  // namespace

void QXPPhotoListViewController::reloadPhoto() {
    QXPAppLog("reload photo, album name=%s", album_ ? album_->albumName.c_str() : "");
    callThreadToGetPhoto();
}

void QXPPhotoListViewController::callThreadToGetPhoto() {
    std::lock_guard<std::mutex> lock(loadLock_);
    if (getPhotoThread()) {
        // The load in progress continues and no second one runs beside it; but it may have
        // read the library before what this request is about arrived, so when it ends one
        // more load runs (however many requests came meanwhile).
        reloadAfterLoad_ = true;
        return;
    }
    QXPAppLog("call Thread To GetPhoto");
    // Taken here, on the main thread: the first load of this screen reads the library in
    // batches; month groups only on a tablet.
    loadAlbum_ = album_;
    loadUseBuffer_ = photoListDataSource()->images() == nullptr;
    loadByMonth_ = QXPIsPad();
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    auto thread = NSThread::create([weak] {
        if (auto screen = weak.lock()) screen->getPhoto();
    });
    thread->setName("photo list load");
    setGetPhotoThread(thread);
    thread->start();
}

void QXPPhotoListViewController::getPhoto() {
    auto me = self();
    const QXPAlbumPtr album = loadAlbum_;
    const bool useBuffer = loadUseBuffer_;
    const bool byMonth = loadByMonth_;
    const std::shared_ptr<NSThread> load = getPhotoThread();
    if (!load) return;

    // The resets go to the main queue ahead of every delivery, so the table never sees a
    // half-reset list.
    dispatch_async(dispatch_get_main_queue(), [me, load] {
        if (load->isCancelled()) return;
        me->showLoadDataView();
        me->photoCounts_ = 0;
        me->_sections.reset();
        me->tmpPhotos_ = std::make_shared<std::vector<QXPPhotoPtr>>();
    });

    auto deliver = [me, load](bool* last, const QXPPhotoLibrary& batch) {
        if (load->isCancelled()) {
            if (!*last) QXPAppLog("load cancelled, reading stopped");
            *last = true;  // tells the photo manager to stop reading
            me->endLoad(load);
            return;
        }
        const bool isLast = *last;
        dispatch_async(dispatch_get_main_queue(), [me, load, batch, isLast] { me->applyBatch(load, batch, isLast); });
    };

    const int32_t type = album ? album->albumType : QXPAlbumTypeUndefined;
    if (!album || !HasDelivery(type)) {
        // Nothing would ever be delivered (events, undefined albums): the load ends as one
        // empty, final delivery, so no later reload is blocked behind it.
        bool last = true;
        deliver(&last, QXPPhotoLibrary(std::vector<QXPPhotoPtr>{}));
        return;
    }
    QXPPhotoManager::defaultPhotoManager()->enumeratePhotosInAlbum_useBuffer_byMonth_usingBlock(album, useBuffer,
                                                                                               byMonth, deliver);
}

void QXPPhotoListViewController::endLoad(const std::shared_ptr<NSThread>& load) {
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(loadLock_);
        if (getPhotoThread() != load) return;
        setGetPhotoThread(nullptr);
        // A cancelled load means the screen was left: it loads again when it comes back.
        again = reloadAfterLoad_ && !load->isCancelled();
        reloadAfterLoad_ = false;
    }
    // Only a finished load gets here on the main thread, where a load is started.
    if (again) callThreadToGetPhoto();
}

void QXPPhotoListViewController::applyBatch(const std::shared_ptr<NSThread>& load, const QXPPhotoLibrary& batch,
                                            bool last) {
    // A batch of a cancelled load (the screen was popped) changes nothing any more.
    if (load->isCancelled()) {
        endLoad(load);
        return;
    }
    const int32_t type = album_ ? album_->albumType : QXPAlbumTypeUndefined;
    auto source = photoListDataSource();
    if (type == QXPAlbumTypeALAssetsAll) canAccessCameraRoll_ = last;

    if (QXPIsPad() && type == QXPAlbumTypePhotoLibrary && std::holds_alternative<QXPPhotoMonths>(batch)) {
        QXPPhotoMonths months = std::get<QXPPhotoMonths>(batch);
        if (!_sections) {
            _sections = std::make_shared<std::map<std::string, std::vector<QXPPhotoPtr>>>(std::move(months));
        } else {
            // Batches do not overlap in time: only the batch's newest month can already be
            // held, with newer photos of it; this batch's (older) ones go ahead of them.
            if (!months.empty()) {
                const std::string newest = months.rbegin()->first;
                const auto held = _sections->find(newest);
                if (held != _sections->end()) {
                    std::vector<QXPPhotoPtr>& joined = months[newest];
                    joined.insert(joined.end(), held->second.begin(), held->second.end());
                }
            }
            for (auto& [month, photos] : months) (*_sections)[month] = std::move(photos);
        }
        QXPAppLog("sections count=%i", static_cast<int>(_sections->size()));
        applyMonthTable();
    } else {
        std::vector<QXPPhotoPtr> flat;
        if (const auto* list = std::get_if<std::vector<QXPPhotoPtr>>(&batch)) {
            flat = *list;
        } else {
            // A month table where a flat list was asked for: oldest month first.
            for (const auto& [month, photos] : std::get<QXPPhotoMonths>(batch))
                flat.insert(flat.end(), photos.begin(), photos.end());
        }
        int32_t count = static_cast<int32_t>(flat.size());
        if (type == QXPAlbumTypePhotoLibrary) count += photoCounts_;
        photoCounts_ = count;
        if (type == QXPAlbumTypePhotoLibrary) {
            // Each later batch holds older photos: it goes ahead of what is held.
            if (!tmpPhotos_) tmpPhotos_ = std::make_shared<std::vector<QXPPhotoPtr>>();
            tmpPhotos_->insert(tmpPhotos_->begin(), flat.begin(), flat.end());
            source->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(*tmpPhotos_));
        } else {
            source->setImages(std::make_shared<std::vector<QXPPhotoPtr>>(std::move(flat)));
        }
    }

    QXPAppLog("*** photoCounts=%d", photoCounts_);
    refreshScreen();

    if (last) {
        tmpPhotos_.reset();
        endLoad(load);
        QXPAppLog("**** get photo thread end ****");
    }
}

void QXPPhotoListViewController::applyMonthTable() {
    _allMonths.clear();
    int32_t count = 0;
    if (_sections) {
        for (const auto& [month, photos] : *_sections) {
            _allMonths.push_back(month);
            count += static_cast<int32_t>(photos.size());
        }
    }
    std::sort(_allMonths.begin(), _allMonths.end(), std::greater<>());
    photoCounts_ = count;
    auto source = photoListDataSource();
    source->setCounts(photoCounts_);
    if (_sections) source->setGroupImages(QXPPhotoDataSource::groupMapFromMonthTable(*_sections));
}

void QXPPhotoListViewController::photoChangeNotification(const NSNotification& note) {
    QXPAppLog("notification=%s", note.name().c_str());
    reloadPhoto();
}

// ---------------------------------------------------------------------------------------
// The load indicator

void QXPPhotoListViewController::showLoadDataView() {
    if (_loadDataIndicator) dismissLoadDataView();
    _loadDataIndicator = QXPListLoadIndicator::showOver(tableView());
}

void QXPPhotoListViewController::dismissLoadDataView() { QXPListLoadIndicator::dismiss(_loadDataIndicator); }

// ---------------------------------------------------------------------------------------
// Empty states

void QXPPhotoListViewController::displayNoItemView() {
    auto table = tableView();
    if (table) {
        if (auto header = table->tableHeaderView()) header->setHidden(true);
        table->setContentOffset(CGPointMake(0, 0));
    }
    const int32_t type = album_ ? album_->albumType : QXPAlbumTypeUndefined;
    if (type == QXPAlbumTypeALAssetsAll || photoCounts_ == 0) {
        setupNoItemView();
        return;
    }
    if (table) {
        if (auto header = table->tableHeaderView()) header->setHidden(false);
    }
    if (displayNoItemView_) {
        displayNoItemView_->removeFromSuperview();
        displayNoItemView_.reset();
    }
    if (auto container = noItemsView()) container->setHidden(true);
    if (table) table->setHidden(false);
    releaseNoItemsCameraHint();
}

void QXPPhotoListViewController::setupNoItemView() {
    const int32_t type = album_ ? album_->albumType : QXPAlbumTypeUndefined;
    int page = kPageNoPhotos;
    switch (type) {
        case QXPAlbumTypeCloud:
            // A cloud album follows the camera-hint preference (absent reads on).
            page = QXPSettingViewController::getShowHintValue() ? kPageNoOnlineContent : kPageNoPhotos;
            break;
        case QXPAlbumTypePhotrail:
            page = kPageNoPhotrailItems;
            if (_hintView) _hintView->setHidden(false);
            break;
        case QXPAlbumTypeALAssetsGroup:
        case QXPAlbumTypeALAssetsAll:
            if (QXPIsOSVersionAtLeast6()) {
                page = ALAssetsLibrary::authorizationStatus() == ALAuthorizationStatusAuthorized ? kPageNoCameraRollPhotos
                                                                                                 : kPageNoPhotoAccess;
            } else {
                page = canAccessCameraRoll_ ? kPageNoCameraRollPhotos : kPageNoPhotoAccess;
            }
            if (_hintView) _hintView->setHidden(false);
            break;
        case QXPAlbumTypePhotoLibrary:
        case QXPAlbumTypeEvents:
            if (QXPSettingViewController::getHideOnlineContentValue()) {
                page = kPageNoOnlineContent;
            } else {
                page = QXPGetCloudPCConnectionStatus() != 0 ? kPageNoPhotos : kPageNoCloudPc;
            }
            break;
        default: page = kPageNoPhotos; break;
    }

    auto container = noItemsView();
    if (container) {
        for (const auto& sub : container->subviews()) sub->removeFromSuperview();
    }
    if (displayNoItemView_) {
        displayNoItemView_->removeFromSuperview();
        displayNoItemView_.reset();
    }
    displayNoItemView_ = QXPNoItemView::initWithType_setOrientation(page, _willUIInterfaceOrientationTo);
    auto table = tableView();
    if (displayNoItemView_) {
        auto me = self();
        displayNoItemView_->delegate = std::weak_ptr<QXPNoItemViewDelegate>(me);
        auto tap = std::make_shared<UITapGestureRecognizer>();
        std::weak_ptr<QXPPhotoListViewController> weak = me;
        tap->addAction([weak](UIGestureRecognizer*) {
            if (auto screen = weak.lock()) screen->tapCameraHintView();
        });
        tap->setDelegate(std::weak_ptr<UIGestureRecognizerDelegate>(me));
        displayNoItemView_->addGestureRecognizer(tap);
    }
    if (table) {
        table->reloadData();
        if (displayNoItemView_) {
            // The page covers the table's area below the (hidden) search bar's place, on
            // every device (the layout is a phone's), and follows it (flexible size).
            const CGRect bounds = table->bounds();
            const CGFloat top = table->tableHeaderView() ? table->tableHeaderView()->frame().size.height : 0;
            displayNoItemView_->setFrame(
                CGRectMake(0, top, bounds.size.width, std::max<CGFloat>(0, bounds.size.height - top)));
            table->addSubview(displayNoItemView_);
        }
        table->setHidden(false);
    }
    if (container) container->setHidden(true);
}

void QXPPhotoListViewController::displayAccessPhotoPermissionValue() {
    if (photoCounts_ > 0) return;
    if (auto table = tableView()) table->setHidden(true);
    auto container = noItemsView();
    if (!container) return;
    for (const auto& sub : container->subviews()) sub->removeFromSuperview();
    auto page = QXPNoItemView::initWithType_setOrientation(kPageAskPhotoAccess, _willUIInterfaceOrientationTo);
    if (!page) return;
    page->setFrame(container->bounds());
    page->delegate = std::weak_ptr<QXPNoItemViewDelegate>(self());
    container->addSubview(page);
    container->setHidden(false);
}

void QXPPhotoListViewController::checkShowEnablePhotrailHint() {
    if (QXPSettingViewController::getPhotrailValue() || photoCounts_ == 0) {
        removeEnablePhotrailHint();
    } else {
        notEnablePhotrailHint();
    }
}
