// The photo list's way into the viewer (an item, or a slideshow), the details page or
// panel, the delete hint with its timer, and undo.
#include <memory>
#include <string>
#include <vector>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "dispatch/NSTimer.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "output/QXPSlideshowManager.h"
#include "screens/QXPPhotoListViewController.h"
#include "screens/QXPSceneHandler.h"

namespace {

// Opens photos from the list in the full-screen viewer, shows an item's details, and runs the
// toolbar hint that follows a deletion. Both ways into the viewer load the shared slideshow
// manager with the same list and index the viewer gets, then push the viewer. Details are pushed
// on a phone but embedded in a side panel on a tablet, where viewDetailDone takes them down again.
// The hint is closed by its timer, its button or undo, and each of these cancels the timer.
constexpr double kDeleteHintSeconds = 3.0;
constexpr CGRect kHintLabelFrame{{0, 0}, {120, 40}};
constexpr CGFloat kHintFontSize = 16;
constexpr int64_t kMegabyte = 1048576;

}  // namespace

// The index must refer to the list built here: the joined months for a tablet's photo library, the
// data source's own images otherwise.
void QXPPhotoListViewController::openInPhotoViewerAtIndex_photo(int32_t index, const QXPPhotoPtr& photo) {
    (void)photo;  // the index decides
    QXPAppLog("index=%i", index);
    auto source = photoListDataSource();
    QXPPhotoDataSourcePtr viewerSource;
    if (QXPIsPad() && albumType() == QXPAlbumTypePhotoLibrary) {
        // The month sections joined, oldest month first: the tap already gave an index into
        // that list.
        viewerSource = QXPPhotoDataSource::init();
        auto all = source->getAllPhotosOfMonthGroupAtIndex();
        viewerSource->setImages(all);
        viewerSource->setCounts(all ? static_cast<int32_t>(all->size()) : 0);
    } else {
        // The viewer gets its own vector, so removing or reordering entries there leaves the
        // list's vector as it was. The photo objects themselves are still shared.
        viewerSource = source->mutableCopy();
        auto own = source->images();
        viewerSource->setImages(own ? std::make_shared<std::vector<QXPPhotoPtr>>(*own)
                                    : std::make_shared<std::vector<QXPPhotoPtr>>());
    }
    QXPAppStatus::setCurrentPlayType(0);
    auto slideshow = QXPSlideshowManager::shareInstance();
    auto list = viewerSource->images();
    // Another copy of the vector: the playlist and the viewer's list can change separately.
    // Without a list the playlist is null.
    slideshow->setPlaylist(list ? std::make_shared<std::vector<QXPPhotoPtr>>(*list) : nullptr);
    slideshow->setIndex(index);

    auto viewer = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(viewerSource, index);
    viewer->setPhotoListController(self());
    viewer->setIsEventAlbum(false);
    if (auto nav = navigationController()) nav->pushViewController_animated(viewer, true);
}

// Needs a non-empty data source; a null one counts as 0 photos and nothing opens. Unlike the tap
// on an item, this hands the caller's data source itself to the viewer.
void QXPPhotoListViewController::openInPhotoViewer_isReplay_atIndex(const QXPPhotoDataSourcePtr& dataSource,
                                                                   bool isReplay, int32_t index) {
    const int32_t counts = dataSource ? dataSource->counts() : 0;
    QXPAppLog("count=%i", counts);
    if (counts <= 0) return;
    // -1 asks for the last photo: with 5 photos it becomes 4. Other values pass through unchanged,
    // so they must already lie within the list.
    if (index == -1) index = counts - 1;
    auto slideshow = QXPSlideshowManager::shareInstance();
    // A show still running is stopped and its observers dropped before the playlist changes, so
    // they don't react to the new list.
    slideshow->stop();
    slideshow->removeAllObservers();
    slideshow->setPlaylist(dataSource->images());
    slideshow->setIndex(index);

    auto viewer = QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(dataSource, index);
    if (isReplay) viewer->setCurrentStatus(QXPPhotoViewerViewController::StatusSlideshow);
    viewer->setPhotoListController(self());
    viewer->setIsReplay(isReplay);
    viewer->setIsEventAlbum(false);
    viewer->setIsNeedToCastFirstPhoto(true);
    if (auto nav = navigationController()) nav->pushViewController_animated(viewer, true);
}

void QXPPhotoListViewController::showPhotoDetail(const std::shared_ptr<NSObject>& object) {
    auto details = QXPDetailViewController::initWithObject(object);
    if (!QXPIsPad()) {
        if (auto nav = navigationController()) nav->pushViewController_animated(details, true);
        return;
    }
    auto panel = detailView();
    if (!panel) return;
    // The panel takes just the controller's view, so this member keeps the controller itself alive
    // while the panel shows it.
    detailViewcontroller_ = details;
    _viewHeight = details->getPadTotalHeight();
    details->setDetailDelegate(std::static_pointer_cast<QXPDetailDelegate>(self()));
    // The frame is computed from the height stored just above, so the height has to be read first.
    details->view()->setFrame(QXPSceneHandler::getDetailRect_sourceView(_viewHeight, view()));
    panel->addSubview(details->view());
    panel->setHidden(false);
    resetSelectedMode();
}

void QXPPhotoListViewController::viewDetailDone() {
    if (auto panel = detailView()) {
        // Works on a copy of the subviews, because removeFromSuperview changes the panel's own
        // list during the loop.
        const auto subviews = panel->subviews();
        for (auto& v : subviews) v->removeFromSuperview();
        panel->setHidden(true);
    }
    // The delegate is cleared before the reference is dropped, in case something else still holds
    // the controller and it calls back later.
    if (detailViewcontroller_) detailViewcontroller_->setDetailDelegate({});
    detailViewcontroller_.reset();
}

void QXPPhotoListViewController::showDeleteHint(int count) {
    auto label = std::make_shared<UILabel>(kHintLabelFrame);
    // Counts below 2 take the singular text, 2 and above the plural one.
    label->setText(
        NSString::stringWithFormat(QXLocalized(count < 2 ? "STRING_ITEM_DELETED" : "STRING_ITEMS_DELETED"), count));
    label->setTextColor(UIColor::whiteColor());
    label->setBackgroundColor(UIColor::clearColor());
    label->setTextAlignment(NSTextAlignmentCenter);
    label->setFont(UIFont::systemFontOfSize(kHintFontSize));
    auto close = UIBarButtonItem::initWithImage_style(UIImage::imageNamed("ic_play.png"), UIBarButtonItemStylePlain);
    close->setTarget_action(self(), &QXPPhotoListViewController::closeHintItem);
    setToolbarItems({UIBarButtonItem::initWithCustomView(label),
                     UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemFlexibleSpace), close});
    if (auto nav = navigationController()) {
        auto bar = nav->toolbar();
        bar->setBarStyle(UIBarStyleBlack);
        bar->setTranslucent(true);
        nav->setToolbarHidden(false);
    }
    // The timer belongs to this hint only: it is cancelled when the hint closes or selection
    // mode changes, so it never takes down a toolbar put up after the hint.
    cancelDeleteHintTimer();
    // A weak reference, so a pending timer doesn't keep a closed screen alive; if the screen is
    // gone, the block does nothing.
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    deleteHintTimer_ =
        NSTimer::scheduledTimerWithTimeInterval_repeats_block(kDeleteHintSeconds, false, [weak](NSTimer*) {
            if (auto me = weak.lock()) me->hideDeleteHint();
        });
}

void QXPPhotoListViewController::hideDeleteHint() { closeHint(nullptr); }

void QXPPhotoListViewController::closeHintItem() { closeHint(nullptr); }

void QXPPhotoListViewController::closeHint(UIButton*) {
    QXPAppLog("close the delete hint");
    cancelDeleteHintTimer();
    if (auto nav = navigationController()) nav->setToolbarHidden_animated(true, true);
}

// May be called with no timer running. The reset lets the next hint start with a fresh timer and
// its full 3 seconds.
void QXPPhotoListViewController::cancelDeleteHintTimer() {
    if (deleteHintTimer_) deleteHintTimer_->invalidate();
    deleteHintTimer_.reset();
}

void QXPPhotoListViewController::undo(UIButton*) {
    QXPAppLog("undo the removal from the list");
    // Withdraws the pending delete first, so that leaving the screen no longer carries it out; the
    // reload then brings the list up to date.
    _isNeededDeleteAfterDisappear = false;
    cancelDeleteHintTimer();
    if (auto nav = navigationController()) nav->setToolbarHidden_animated(true, true);
    reloadPhoto();
}

std::string QXPPhotoListViewController::getFileSize(int64_t bytes) {
    // Exactly one megabyte still counts as KB: 1048576 gives "1024.00 KB", while 1572864 gives
    // "1.50 MB" and 512 gives "0.50 KB".
    if (bytes <= kMegabyte) return NSString::stringWithFormat("%0.2f KB", static_cast<double>(bytes) / 1024.0);
    return NSString::stringWithFormat("%0.2f MB", static_cast<double>(bytes) / static_cast<double>(kMegabyte));
}
