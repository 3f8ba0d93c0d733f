// The viewer screen: construction, lifecycle, observers, status, bar items, title, the
// chrome of the current item, the library refresh and the download alerts' replies.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "output/QXOutputNotifications.h"
#include "output/QXPChromecastManager.h"
#include "output/QXPSlideshowManager.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "screens/QXPSceneHandler.h"
#include "screens_shared.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIKit.h"

using qx_screens::kBarButtonSide;
using qx_screens::IsVideoType;

namespace {

// The title's format takes its two numbers by position ("%1$i / %2$i"); other
// conversions are left as they stand.
std::string FormatPositional(const std::string& format, int64_t first, int64_t second) {
    // "%1$i / %2$i" with 3 and 12 gives "3 / 12". Because the numbers are chosen by position, a
    // translation may put the total first.
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        // Four characters must be left for a conversion. A shorter tail, or a different one, is
        // copied character by character.
        if (format[i] == '%' && i + 3 < format.size() && (format[i + 1] == '1' || format[i + 1] == '2') &&
            format[i + 2] == '$' && (format[i + 3] == 'i' || format[i + 3] == 'd')) {
            out += std::to_string(format[i + 1] == '1' ? first : second);
            // Skips three characters, and the loop's own step passes the fourth.
            i += 3;
        } else {
            out += format[i];
        }
    }
    return out;
}

// The viewer's root view: it tells the viewer when it was laid out at a new size (the
// container that shows the viewer sizes it after it was made, on the tablet above the tab
// bar), so that what stands along its bottom edge follows.
class ViewerRootView : public UIView {
public:
    // The callback runs on a change of size and not on every layout pass. The remembered size
    // starts at zero, so the first layout at a real size counts as a change.
    ViewerRootView(CGRect frame, std::function<void()> resized) : UIView(frame), resized_(std::move(resized)) {}
    void layoutSubviews() override {
        UIView::layoutSubviews();
        const CGSize size = bounds().size;
        if (size == laidOutSize_) return;
        // Stored before the callback, so a layout pass that the callback sets off at the same size
        // returns early instead of calling it again.
        laidOutSize_ = size;
        if (resized_) resized_();
    }

private:
    std::function<void()> resized_;
    CGSize laidOutSize_ = CGSizeZero;
};

}  // namespace

std::shared_ptr<QXPPhotoViewerViewController> QXPPhotoViewerViewController::initWithDataSource_andStartWithPhotoAtIndex(
    QXPPhotoDataSourcePtr dataSource, int32_t index) {
    // Made through a shared pointer because the viewer hands out self() to observers, delegates
    // and callbacks. The start index is not checked here; the accessors check it at each use.
    auto viewer = std::make_shared<QXPPhotoViewerViewController>();
    viewer->setHidesBottomBarWhenPushed(true);
    viewer->setCurrentStatus(StatusPhoto);
    viewer->currentIndex_ = index;
    viewer->dataSource_ = std::move(dataSource);
    viewer->isNeedToCastFirstPhoto_ = false;
    if (viewer->dataSource_) {
        auto images = viewer->dataSource_->images();
        // The first item's type stands for the list as a whole; handleRefreshPhotos uses it to
        // tell whether the list comes from the device's library. An empty list leaves the field's
        // initial value.
        if (images && !images->empty() && images->front()) viewer->photoType_ = images->front()->type();
    }
    return viewer;
}

QXPPhotoViewerViewController::QXPPhotoViewerViewController() = default;

QXPPhotoViewerViewController::~QXPPhotoViewerViewController() {
    // Removes what is still registered, in particular the four cast observers from viewDidLoad,
    // which viewWillDisappear leaves in place.
    NSNotificationCenter::defaultCenter().removeObserver(this);
    if (auto timer = chromeHideTimer_.lock()) timer->invalidate();
    if (operationQueue_) operationQueue_->cancelAllOperations();
}

void QXPPhotoViewerViewController::setCurrentStatus(int32_t status) {
    // Records the status and does nothing else: starting and stopping playback is up to the
    // callers, and callbacks compare against this value to find out whether they are out of date.
    QXPAppLog("status[%d]--->[%d]", currentStatus_, status);
    currentStatus_ = status;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void QXPPhotoViewerViewController::loadView() {
    QXViewController::loadView();
    // The viewer makes its own root just when the base class has not loaded a view. Only that root
    // reports new sizes to placeThumbnailList().
    if (!isViewLoaded()) {
        // The viewer owns the root view and the root view owns this callback, so a strong pointer
        // would keep both alive for good.
        std::weak_ptr<QXPPhotoViewerViewController> weak = self();
        auto root = std::make_shared<ViewerRootView>(UIScreen::mainScreen()->bounds(), [weak] {
            if (auto viewer = weak.lock()) viewer->placeThumbnailList();
        });
        root->setBackgroundColor(UIColor::blackColor());
        root->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        setView(root);
    }
    // Comes last because it needs the root view.
    setupScrollView();
}

void QXPPhotoViewerViewController::viewDidLoad() {
    QXViewController::viewDidLoad();
    if (QXPIsOSVersionAtLeast7()) {
        // Without this UIKit would inset the paging view under the translucent bars and shift the
        // pages down.
        setAutomaticallyAdjustsScrollViewInsets(false);
    } else {
        setWantsFullScreenLayout(true);
    }
    // The back-swipe would fight the paging: the platform here has none to switch off.
    auto nav = navigationController();

    // One empty slot per item, filled as pages are made, so its size must follow the data source:
    // handleRefreshPhotos assigns it anew. The lower bound keeps a negative count from turning
    // into a huge size.
    photoViews_.assign(static_cast<size_t>(std::max(0, dataSource_ ? dataSource_->numberOfPhotos() : 0)), nullptr);
    viewerQueue_ = dispatch_queue_create("viewer.queue", DISPATCH_QUEUE_SERIAL);
    operationQueue_ = NSOperationQueue::create();
    // A serial queue: its operations run one after another. playButtonClicked and the destructor
    // cancel what is waiting in it.
    operationQueue_->setMaxConcurrentOperationCount(1);
    shareManager_ = QDShareManager::initWithController(nav);

    auto& center = NSNotificationCenter::defaultCenter();
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    // Wraps a handler so that it runs on a live viewer or not at all; a notification after the
    // viewer is gone does nothing.
    auto on = [weak](void (QXPPhotoViewerViewController::*handler)(const NSNotification&)) {
        return [weak, handler](const NSNotification& note) {
            if (auto v = weak.lock()) ((*v).*handler)(note);
        };
    };
    // The cast observers are made once and stay while another screen covers the viewer, unlike the
    // list that addObserver() registers at each appearance.
    center.addObserver_selector_name_object(this, on(&QXPPhotoViewerViewController::handleChromecastDeviceChange),
                                            QXPNotificationChromecastConnectedDeviceChanged, nullptr);
    center.addObserver_selector_name_object(this, on(&QXPPhotoViewerViewController::handleChromecastConnectStatusChange),
                                            QXPNotificationChromecastConnectStatusChange, nullptr);
    center.addObserver_selector_name_object(this,
                                            on(&QXPPhotoViewerViewController::handleChromecastStreamPositionChanged),
                                            QXPNotificationChromecastStreamPositionChanged, nullptr);
    center.addObserver_selector_name_object(this, on(&QXPPhotoViewerViewController::handleChromecastStreamStatusChange),
                                            QXPNotificationChromecastStreamStatusChanged, nullptr);

    if (QXPIsPad()) {
        setupThumbnailListForPad();
        auto dim = std::make_shared<UIView>(UIScreen::mainScreen()->bounds());
        // The dimming view starts hidden. A tap on it runs viewDetailDone().
        dim->setHidden(true);
        dim->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight |
                                 UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                                 UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin);
        dim->setBackgroundColor(UIColor::colorWithWhite_alpha(0, 0.5));
        auto tap = std::make_shared<UITapGestureRecognizer>();
        tap->setNumberOfTapsRequired(1);
        // The view owns the recognizer and the recognizer owns the action, so the action holds the
        // viewer weakly.
        std::weak_ptr<QXPPhotoViewerViewController> weakSelf = self();
        tap->addAction([weakSelf](UIGestureRecognizer*) {
            if (auto v = weakSelf.lock()) v->viewDetailDone();
        });
        dim->addGestureRecognizer(tap);
        view()->addSubview(dim);
        detailView_ = dim;
    }
}

void QXPPhotoViewerViewController::viewDidUnload() {
    detailView_.reset();
    thumbnails_.clear();
    QXViewController::viewDidUnload();
}

void QXPPhotoViewerViewController::viewWillAppear(bool animated) {
    QXViewController::viewWillAppear(animated);
    // The content size is set before scrollToIndex(), which needs the room to scroll in.
    setupScrollViewContentSize();
    setupViewerBarStyles();
    addObserver();
    // Reset at each appearance; viewWillDisappear passes the value on to the list that opened the
    // viewer.
    isPhotoListNeedUpdate_ = false;
    scrollToIndex(currentIndex_);
    // The manager is asked as well, because viewWillDisappear puts the viewer's own status back to
    // StatusPhoto. startSlideShow() then rebuilds the slideshow page and registers with the clock
    // again.
    if (currentStatus_ == StatusSlideshow || slideshowManager()->isSlideshowing()) {
        startSlideShow();
    } else {
        setCurrentDisplayIndex(currentIndex_);
    }
    updateUILayout();
    handleDisplayChromecastIndicator();
    // Built last, after the slideshow branch and the cast state have settled the play type and the
    // current item it reads.
    setupToolbar();
}

void QXPPhotoViewerViewController::viewWillDisappear(bool animated) {
    // The observers go first, so that stopping playback and removing the bars below cannot come
    // back in through these notifications.
    removeObserver();
    // False leaves the pages unscrolled. This has to come before the timer is cancelled below,
    // since stopSlideShow() starts it.
    stopSlideShow(false);
    stopVideo();
    handleDownloadItems();
    removeAirplayScreen();
    removeSeekBar();
    removeUIItemForIPad();
    hidePopup();
    hideChromecastIndicator();
    // Must follow hideChromecastIndicator(), which starts the timer again; in the other order it
    // would fire for a screen that is gone.
    cancelChromeDisplayTimer();
    if (auto nav = navigationController()) nav->setToolbarHidden(true);
    // The opener is held weakly and may be gone. It learns here whether its list has to be
    // refreshed.
    if (auto opener = photoListController_.lock()) opener->setIsNeedToUpdatePhotoList(isPhotoListNeedUpdate_);
    QXViewController::viewWillDisappear(animated);
}

void QXPPhotoViewerViewController::didReceiveMemoryWarning() {
    QXViewController::didReceiveMemoryWarning();
    QXPAppLog("memory warning");
}

void QXPPhotoViewerViewController::setupViewerBarStyles() {
    QXPSceneHandler::setupDefaultStatusStyle();
    // The navigation bar is shared with other screens, so the viewer's style is applied again at
    // each appearance.
    if (auto nav = navigationController()) QXPSceneHandler::setupNavigationBarViewerStyle_setTranslucent(nav, true);
}

// ---------------------------------------------------------------------------------------
// Observers

namespace {

using ViewerObservation = qx_screens::Observation<QXPPhotoViewerViewController>;

// The observations of the viewer while it is on screen, in the order they are made.
const std::vector<ViewerObservation>& ViewerShownObservations() {
    // One table serves both addObserver() and removeObserver(), so a notification added here is
    // also removed. A screen being connected and a screen being disconnected lead to the same
    // handler.
    static const std::vector<ViewerObservation> list = {
        {QXPNotificationPlaybackCurrentTime, &QXPPhotoViewerViewController::playbackCurrentTimeChange},
        {QXPNotificationSeekBarValueChange, &QXPPhotoViewerViewController::seekBarValueChange},
        {QXPNotificationSeekBarValueChangeDone, &QXPPhotoViewerViewController::seekBarValueChangeDone},
        {UIScreenDidConnectNotification.c_str(), &QXPPhotoViewerViewController::screenDidConnect},
        {UIScreenDidDisconnectNotification.c_str(), &QXPPhotoViewerViewController::screenDidConnect},
        {QDNotificationOnComplete, &QXPPhotoViewerViewController::onDownloadComplete},
        {QDNotificationOnProgressUpdate, &QXPPhotoViewerViewController::onProgressUpdate},
        {QXPNotificationHeadPhonePlugChange, &QXPPhotoViewerViewController::handleHeadPhonePlugChange},
        {QXPNotificationRefreshCameraRoll, &QXPPhotoViewerViewController::handleRefreshPhotos},
    };
    return list;
}

}  // namespace

void QXPPhotoViewerViewController::addObserver() {
    auto& center = NSNotificationCenter::defaultCenter();
    // Called from viewWillAppear and matched by removeObserver() in viewWillDisappear; a call
    // without its partner would leave handlers registered twice.
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    for (const ViewerObservation& o : ViewerShownObservations())
        center.addObserver_selector_name_object(this, qx_screens::Bind(weak, o.handler), o.name, nullptr);
}

void QXPPhotoViewerViewController::removeObserver() {
    // Removes by name, one entry at a time, so the cast observers registered in viewDidLoad stay.
    auto& center = NSNotificationCenter::defaultCenter();
    for (const ViewerObservation& o : ViewerShownObservations())
        center.removeObserver_name_object(this, o.name, nullptr);
}

// ---------------------------------------------------------------------------------------
// Items

int32_t QXPPhotoViewerViewController::getMediaType(int32_t index) const {
    QXPPhotoPtr photo = dataSource_ ? dataSource_->photoAtIndex(index) : nullptr;
    // No item counts as a photo, so a caller that must tell the two apart tests the item itself,
    // as playSlideShow does.
    if (!photo) return QXPViewerMediaTypePhoto;
    // A multi-picture item counts as a photo whatever its type says.
    return IsVideoType(photo->type()) && !photo->isMPO() ? QXPViewerMediaTypeVideo : QXPViewerMediaTypePhoto;
}

bool QXPPhotoViewerViewController::getMediaIsCloud(int32_t index) const {
    QXPPhotoPtr photo = dataSource_ ? dataSource_->photoAtIndex(index) : nullptr;
    // False for an index without an item.
    return photo && (photo->type() == QXPPhotoTypeCloudPhoto || photo->type() == QXPPhotoTypeCloudVideo);
}

QXPPhotoPtr QXPPhotoViewerViewController::getCurrentPhoto() const {
    // currentIndex_ can be out of range for a while: the slideshow steps to -1 before it wraps,
    // and a refresh with an empty list leaves it at -1. Callers therefore have to test the result.
    if (!dataSource_ || currentIndex_ < 0 || currentIndex_ >= dataSource_->numberOfPhotos()) return nullptr;
    return dataSource_->photoAtIndex(currentIndex_);
}

QXPPhotoViewPtr QXPPhotoViewerViewController::getCurrentPhotoView() const {
    // Null also for an item whose page has not been made yet, besides an index out of range.
    if (currentIndex_ < 0 || currentIndex_ >= static_cast<int32_t>(photoViews_.size())) return nullptr;
    return photoViews_[static_cast<size_t>(currentIndex_)];
}

bool QXPPhotoViewerViewController::checkNetworkStatus() {
    QXPPhotoPtr photo = getCurrentPhoto();
    // A downloaded item needs no network, so this is true offline. Otherwise the connection
    // decides, and a failure shows the alert here; callers just stop what they were doing.
    if (photo && photo->downloadStatus() == QXPDownloadStatusDownloaded) return true;
    const int32_t network = QXPGetNetworkStatus();
    if (network == QXPNetworkStatusMobileAllowed || network == QXPNetworkStatusWiFi) return true;
    QXPErrorAlertHandler::showYourConnectionIsLost();
    return false;
}

// ---------------------------------------------------------------------------------------
// Bars

bool QXPPhotoViewerViewController::navigationBarHidden() const {
    auto nav = navigationController();
    // Without a navigation controller the bar counts as not hidden.
    return nav && nav->isNavigationBarHidden();
}

UIButtonPtr QXPPhotoViewerViewController::barButton(const std::string& imageName) {
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRectMake(0, 0, kBarButtonSide, kBarButtonSide));
    button->setImage_forState(UIImage::imageNamed(imageName), UIControlStateNormal);
    return button;
}

// Rebuilds the bar items from the current state, so it has to be called after a change of item,
// play type or cast state. The delete and share items are made once and kept; the others are made
// anew at each call.
void QXPPhotoViewerViewController::setupToolbar() {
    auto flexible = UIBarButtonItem::initWithBarButtonSystemItem(UIBarButtonSystemItemFlexibleSpace);
    auto me = self();
    QXPPhotoPtr photo = getCurrentPhoto();
    const bool video = photo && IsVideoType(photo->type());

    if (!deleteBtn_) {
        auto button = barButton("delete");
        button->addTarget_action_forControlEvents(me, &QXPPhotoViewerViewController::deletePhotoConfirm,
                                                  UIControlEventTouchUpInside);
        deleteBtn_ = UIBarButtonItem::initWithCustomView(button);
    }
    // Disabled first and enabled again at the very end, if the current item may be deleted. With
    // no current item it stays disabled.
    deleteBtn_->setEnabled(false);

    UIBarButtonItemPtr screenItem;
    const bool secondScreen = checkAirplayEnable();
    // With a second screen the AirPlay view is shown and enabled for photos and videos alike.
    // Without one a photo gets the same view disabled, and a video gets the route picker.
    if (secondScreen || !video) {
        screenItem = UIBarButtonItem::initWithCustomView(setAirPlayView());
        screenItem->setEnabled(secondScreen);
    } else {
        screenItem = UIBarButtonItem::initWithCustomView(routePickerView());
    }

    auto menuButton = barButton("function_list");
    menuButton->addTarget_action_forControlEvents(me, &QXPPhotoViewerViewController::didClickRightButton,
                                                  UIControlEventTouchUpInside);
    auto menuItem = UIBarButtonItem::initWithCustomView(menuButton);

    if (!barButtonShare_) {
        auto button = barButton("share");
        button->addTarget_action_forControlEvents(me, &QXPPhotoViewerViewController::didClickShareButton,
                                                  UIControlEventTouchUpInside);
        barButtonShare_ = UIBarButtonItem::initWithCustomView(button);
    }

    auto cast = castManager();
    // The cast item exists just while the manager reports a connect status and supplies a button.
    // In the other cases the member is cleared, which keeps a stale item out of the bars below.
    if (cast->connectStatus()) {
        UIButtonPtr castButton = cast->getChromecastButton();
        if (castButton) {
            castButton->addTarget_action_forControlEvents(me, &QXPPhotoViewerViewController::didClickChromecastButton,
                                                          UIControlEventTouchUpInside);
            barButtonChromecast_ = UIBarButtonItem::initWithCustomView(castButton);
        } else {
            barButtonChromecast_.reset();
        }
    } else {
        barButtonChromecast_.reset();
    }

    const int32_t playType = QXPAppStatus::currentPlayType();
    QXPAppLog("play type %d", playType);
    UIBarButtonItemPtr playItem;
    // The button follows the play type and not currentStatus_, so callers must set the type before
    // they call this.
    if (playType != 0) {
        auto button = barButton("iPhone_MVP_pause_n");
        button->addTarget_action_forControlEvents(me, &QXPPhotoViewerViewController::pauseBtnClicked,
                                                  UIControlEventTouchUpInside);
        playItem = UIBarButtonItem::initWithCustomView(button);
    } else {
        auto button = barButton("play");
        button->addTarget_action_forControlEvents(me, &QXPPhotoViewerViewController::playButtonClicked,
                                                  UIControlEventTouchUpInside);
        playItem = UIBarButtonItem::initWithCustomView(button);
        // A list of one photo has nothing to move on to in a slideshow. A single video can still
        // be played.
        if (dataSource_ && dataSource_->numberOfPhotos() == 1 && getMediaType(0) == QXPViewerMediaTypePhoto)
            playItem->setEnabled(false);
    }

    auto nav = navigationController();
    if (QXPIsPad()) {
        // UIKit places the first of these items at the right edge, so the menu stands outermost.
        // The tablet has room for everything in the navigation bar and hides the bottom toolbar.
        std::vector<UIBarButtonItemPtr> right = {menuItem, barButtonShare_, deleteBtn_, playItem, screenItem};
        if (barButtonChromecast_) right.push_back(barButtonChromecast_);
        navigationItem()->setRightBarButtonItems(right);
        if (nav) nav->setToolbarHidden(true);
    } else {
        // The phone keeps the menu and the cast button at the top and spreads the rest over the
        // bottom toolbar, with flexible spaces between the items.
        std::vector<UIBarButtonItemPtr> right = {menuItem};
        if (barButtonChromecast_) right.push_back(barButtonChromecast_);
        navigationItem()->setRightBarButtonItems(right);
        if (nav) {
            nav->toolbar()->setBarStyle(UIBarStyleBlack);
            nav->toolbar()->setTranslucent(true);
            nav->setToolbarHidden_animated(false, false);
        }
        setToolbarItems_animated({}, false);
        setToolbarItems_animated({playItem, flexible, screenItem, flexible, barButtonShare_, flexible, deleteBtn_}, false);
    }

    if (photo && QXPPhotoHandler::checkCanDeletable(*photo)) deleteBtn_->setEnabled(true);
}

void QXPPhotoViewerViewController::setTitleWithCurrentPhotoIndex() {
    const int32_t count = dataSource_ ? dataSource_->numberOfPhotos() : 0;
    const std::string format = NSLocalizedString("%1$i / %2$i", "");
    // The count starts at 1 for the reader: position 0 of 12 items gives "1 / 12". The position
    // comes from getPositionIndex(), since items and pages are not numbered alike.
    const std::string title = FormatPositional(format, getPositionIndex(currentIndex_) + 1, count);
    // The text is made on the calling thread, and just the assignment hops to the main queue, so
    // the title shows the item that was current at the call.
    if (NSThread::isMainThread()) {
        navigationItem()->setTitle(title);
        return;
    }
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    dispatch_async(dispatch_get_main_queue(), [weak, title] {
        if (auto v = weak.lock()) v->navigationItem()->setTitle(title);
    });
}

// The common refresh after a change of item, download or cast state: cast indicator, seek bar,
// title, download view and strip are each brought in line with the current item.
void QXPPhotoViewerViewController::updateUILayout() {
    auto cast = castManager();
    const bool casting = cast->getCurrentDevice() != nullptr;
    // Done before the tests below, so the indicator is right even when the list is empty or the
    // index is out of range. Showing it also brings up the bars and cancels their timer.
    if (casting) {
        showChromecastIndicator();
    } else {
        removeChromecastIndicator();
    }
    auto images = dataSource_ ? dataSource_->images() : nullptr;
    if (!images || currentIndex_ < 0 || currentIndex_ >= static_cast<int32_t>(images->size())) return;
    QXPPhotoPtr photo = (*images)[static_cast<size_t>(currentIndex_)];
    if (!photo) return;
    QXPAppLog("current item %s", photo->description());

    const int32_t type = photo->type();
    // A video gets the seek bar if it can be played now, on the cast device or from the local
    // copy. A video still to be downloaded and a still picture lose it.
    if (IsVideoType(type)) {
        if (casting) {
            addSeekBar();
            setSeekBarCurrentTime(static_cast<float>(cast->streamPosition()));
        } else if (photo->downloadStatus() == QXPDownloadStatusDownloaded) {
            addSeekBar();
        } else {
            removeSeekBar();
        }
    } else {
        removeSeekBar();
    }

    const int32_t status = photo->downloadStatus();
    // While a download waits or runs, the title says so in place of the position, and the bars are
    // kept from fading.
    if (status == QXPDownloadStatusWaiting || status == QXPDownloadStatusDownloading) {
        navigationItem()->setTitle(NSLocalizedString("STRING_DOWNLOADING", ""));
        cancelChromeDisplayTimer();
    } else {
        setTitleWithCurrentPhotoIndex();
    }

    // During casting the download view goes, whatever the item. Otherwise just a cloud video has
    // one, drawn for the status read above.
    if (casting) {
        removeVideoDownloadView();
    } else if (type == QXPPhotoTypeCloudVideo) {
        setupVideoDownloadView(status);
    }
    // The strip comes last and is brought to the front, over whatever was added before it.
    syncThumbnailListPositionWithAnimation(true);
}

// ---------------------------------------------------------------------------------------
// Library refresh

void QXPPhotoViewerViewController::handleRefreshPhotos(const NSNotification&) {
    // A change in the device's library matters just to a list that came from there; a list that
    // starts with a cloud item is left alone.
    if (photoType_ != QXPPhotoTypeAssetsPhoto && photoType_ != QXPPhotoTypeAssetsVideo) return;
    auto album = std::make_shared<QXPAlbum>();
    album->albumType = QXPAlbumTypeALAssetsAll;
    std::weak_ptr<QXPPhotoViewerViewController> weak = self();
    QXPPhotoManager::defaultPhotoManager()->enumeratePhotosInAlbum_usingBlock(
        album, [weak](bool*, std::vector<QXPPhotoPtr> photos) {
            // The list is shared, so passing it on to the main queue copies a pointer and not the
            // photos.
            auto list = std::make_shared<std::vector<QXPPhotoPtr>>(std::move(photos));
            dispatch_async(dispatch_get_main_queue(), [weak, list] {
                auto v = weak.lock();
                if (!v) return;
                auto source = QXPPhotoDataSource::init();
                source->setImages(list);
                source->setCounts(static_cast<int32_t>(list->size()));
                // From here to the strip the viewer is moved to the new list in one block on the
                // main queue, so no other main-queue work sees the new source with the old page
                // slots.
                v->dataSource_ = source;
                // The viewer jumps to the last item: 20 photos give index 19. An empty list gives
                // -1, which getCurrentPhoto() and updateUILayout() take as no item.
                v->currentIndex_ = static_cast<int32_t>(list->size()) - 1;
                v->setupScrollViewContentSize();
                // The old pages leave the screen before their slots are overwritten; otherwise
                // they would stay in the paging view with nothing left here to remove them.
                for (auto& page : v->photoViews_)
                    if (page) page->removeFromSuperview();
                v->photoViews_.assign(static_cast<size_t>(std::max(0, source->numberOfPhotos())), nullptr);
                v->scrollToIndex(v->currentIndex_);
                v->setCurrentDisplayIndex(v->currentIndex_);
                // A new strip for the new count, and the kept thumbnails are dropped.
                v->setupThumbnailListForPad();
            });
        });
}

// ---------------------------------------------------------------------------------------
// Alert replies

void QXPPhotoViewerViewController::alertView_clickedButtonAtIndex(UIAlertView* alert, int index) {
    // Both kinds of alert end in replyToAlert(), which goes by the alert's title and the button's
    // title and not by a button index.
    if (alert) replyToAlert(alert->title(), alert->buttonTitleAtIndex(index));
}

void QXPPhotoViewerViewController::alertView_clickedButtonAtIndex(QXAlertView* alert, int index) {
    // A negative index is turned away before the cast to size_t, where -1 would become a huge
    // number.
    if (alert && index >= 0)
        replyToAlert(alert->title().value_or(""), alert->buttonTitleAtIndex(static_cast<size_t>(index)).value_or(""));
}

void QXPPhotoViewerViewController::replyToAlert(const std::string& title, const std::string& button) {
    // The alert is recognised by its localized title, so whoever shows it must use the same string
    // key; with another key the reply is ignored.
    if (title == NSLocalizedString("STRING_DOWNLOAD_SHARE_ITEM_FIRST_TITLE", "")) {
        // Anything but OK counts as a refusal and is just logged.
        if (button != NSLocalizedString("STRING_OK", "")) {
            QXPAppLog("download question answered %s", button);
            return;
        }
        QXPPhotoViewPtr page = getCurrentPhotoView();
        QXPPhotoPtr photo = getCurrentPhoto();
        if (!page || !photo) return;
        auto photos = QXPPhotoManager::defaultPhotoManager();
        // An unfinished download is cancelled and asked for again, this time with high priority,
        // so an earlier request does not stand in its way.
        if (photo->downloadStatus() != QXPDownloadStatusDownloaded) photos->cancelDownloadPhoto(photo);
        photos->makeAvailableOfflineForPhoto_setHighPriority(photo, true);
        // For a video the page shows the progress. For a photo an alert does, given the file size
        // as the total; its Cancel button comes back to the branch below, because it carries the
        // same title.
        if (page->mediaType() != QXPViewerMediaTypePhoto) {
            setupVideoDownloadView(photo->downloadStatus());
        } else {
            QXPLoadingActivityAlert::setDelegateAndText_setTitle_totalSize(
                std::static_pointer_cast<QXAlertViewDelegate>(self()), NSLocalizedString("STRING_DOWNLOADING", ""),
                static_cast<float>(photo->fileSize()));
        }
        return;
    }
    if (title == NSLocalizedString("STRING_DOWNLOADING", "")) {
        if (button == NSLocalizedString("STRING_CANCEL", "")) {
            // The item is looked up when the reply comes, so the cancel applies to the item that
            // is current then.
            if (QXPPhotoPtr photo = getCurrentPhoto()) QXPPhotoManager::defaultPhotoManager()->cancelDownloadPhoto(photo);
            // Cleared with the cancelled download even if there is no current item.
            shareType_.clear();
        }
        return;
    }
    if (title == NSLocalizedString("STRING_UNEXPECTED_ERROR_MESSAGE", "")) {
        // Nothing to undo for this alert; closing it is just logged.
        QXPAppLog("unexpected error alert closed at index %d", currentIndex_);
    }
}
