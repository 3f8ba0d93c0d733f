// The photo list screen: construction in its two roles, lifecycle, observers, the right
// bar items, rotation, the refresh after a load, the cloud-PC reachability flag and the
// memory report.
#include "screens/QXPPhotoListViewController.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "foundation/BetaTestingKit.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "media/UIImagePickerController.h"
#include "output/QXOutputNotifications.h"
#include "output/QXPChromecastManager.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPCloudPhotoManager2.h"
#include "photos/QXPNotifications.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPMenuHandler.h"
#include "screens/QXPSceneHandler.h"
#include "screens_shared.h"
#include "uikit/UIKit.h"

using qx_screens::kBarButtonSide;
using qx_screens::kSearchBarHeight;
using qx_screens::StatusBarOrientation;
using qx_screens::Bind;

namespace {

// The cloud photo library's feature whose refresh time the list follows (photo metadata).
constexpr int kSyncFeatureMetadata = 1;

using PhotoListObservation = qx_screens::Observation<QXPPhotoListViewController>;

// The album role's observations while the screen is on screen.
const std::vector<PhotoListObservation>& PhotoListShownObservations() {
    // Built once on first use and shared by all screens. addObserver and removeObserver both walk
    // this list, so an entry added here is registered and dropped without further changes.
    static const std::vector<PhotoListObservation> list = {
        {QXPNotificationNetworkStatusChange, &QXPPhotoListViewController::handleNetworkStatusChanged},
        {QXNotificationDeviceChange, &QXPPhotoListViewController::handleDeviceConnectionChange},
        {QDNotificationOnComplete, &QXPPhotoListViewController::onDownloadComplete},
        {QDNotificationOnProgressUpdate, &QXPPhotoListViewController::onProgressUpdate},
        {QXPNotificationRefreshComplete, &QXPPhotoListViewController::handleVistelRefreshComplete},
    };
    return list;
}

// The Photrail list's observations, from construction to its end.
const std::vector<PhotoListObservation>& PhotrailObservations() {
    // Registered once in initPhotrailAlbum and dropped by the destructor, so this list keeps
    // receiving refreshes and counts while another screen covers it.
    static const std::vector<PhotoListObservation> list = {
        {QXPNotificationRefreshStart, &QXPPhotoListViewController::handleVistelRefreshStart},
        {QXPNotificationRefreshComplete, &QXPPhotoListViewController::handleVistelRefreshComplete},
        {QXPNotificationUpdatePhotrailCount, &QXPPhotoListViewController::handlePhotrailCount},
        {QDNotificationOnComplete, &QXPPhotoListViewController::onDownloadComplete},
    };
    return list;
}

}  // namespace

std::shared_ptr<QXPPhotoListViewController> QXPPhotoListViewController::init() {
    return std::make_shared<QXPPhotoListViewController>();
}

// Observers are added here rather than in the constructor because the handlers are bound to a weak
// pointer, which exists only once make_shared has finished. The raw pointer serves as the key for
// later removal.
std::shared_ptr<QXPPhotoListViewController> QXPPhotoListViewController::initPhotrailAlbum() {
    auto screen = std::make_shared<QXPPhotoListViewController>();
    screen->isEnablePhotrail_ = QXPSettingViewController::getPhotrailValue();
    screen->_isPhotrailPhotoList = true;
    screen->setPhotrailTitle();
    auto& center = NSNotificationCenter::defaultCenter();
    std::weak_ptr<QXPPhotoListViewController> weak = screen;
    for (const PhotoListObservation& o : PhotrailObservations())
        center.addObserver_selector_name_object(screen.get(), Bind(weak, o.handler), o.name, nullptr);
    return screen;
}

QXPPhotoListViewController::QXPPhotoListViewController() = default;

QXPPhotoListViewController::~QXPPhotoListViewController() {
    // The search controller refers back to this screen in three roles; all are cleared before the
    // reference is released, in case something else still holds the controller.
    if (searchController_) {
        searchController_->setDelegate({});
        searchController_->setSearchResultsDataSource({});
        searchController_->setSearchResultsDelegate({});
        searchController_.reset();
    }
    // Drops every registration keyed by this object, whichever method added it: the Photrail list,
    // the Chromecast handlers and the camera roll refresh. No entry may outlive the address it is
    // keyed by.
    NSNotificationCenter::defaultCenter().removeObserver(this);
    // A load still reading stops at its next batch; it holds what it needs itself.
    if (auto thread = getPhotoThread()) thread->cancel();
}

// ---------------------------------------------------------------------------------------
// Lazy parts

QDShareManagerPtr QXPPhotoListViewController::shareManager() {
    // Takes the navigation controller present at the first call and keeps the manager until
    // viewDidUnload, so the first call should come once the screen is in its navigation stack.
    if (!shareManager_) shareManager_ = QDShareManager::initWithController(navigationController());
    return shareManager_;
}

std::shared_ptr<QXLoadingView> QXPPhotoListViewController::qxLoadingView() {
    if (!qxLoadingView_) qxLoadingView_ = QXLoadingView::setupLoadingView();
    return qxLoadingView_;
}

QXPPhotoDataSourcePtr QXPPhotoListViewController::photoListDataSource() {
    // After viewDidUnload has dropped the source, the next call creates a new one, which is why
    // viewDidLoad hands it the photo count again.
    if (!photoListDataSource_) photoListDataSource_ = QXPPhotoDataSource::init();
    return photoListDataSource_;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void QXPPhotoListViewController::loadView() {
    // The screen's layout: the table (the search bar as its header) over the whole view,
    // the container of the empty-state pages over it (hidden), the wooden strip at the
    // top and, on a tablet, the dimming view behind the details panel (hidden).
    const CGRect bounds = UIScreen::mainScreen()->applicationFrame();
    // Only the size of the application frame is used; the origin is set to 0,0 because the
    // subviews are laid out in the root's own coordinates.
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, bounds.size.width, bounds.size.height));
    root->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    root->setBackgroundColor(UIColor::clearColor());

    auto table = std::make_shared<UITableView>(root->bounds());
    table->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    table->setBackgroundColor(UIColor::clearColor());
    table->setSeparatorStyle(UITableViewCellSeparatorStyleNone);
    // Row selection is off because taps are handled per tile, through didSelectThumbAtIndex and
    // didClickStatusIcon.
    table->setAllowsSelection(false);
    auto bar = std::make_shared<UISearchBar>(CGRectMake(0, 0, bounds.size.width, kSearchBarHeight));
    bar->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    table->setTableHeaderView(bar);
    root->addSubview(table);

    // Subviews added later lie on top, so the order of the addSubview calls matters: the container
    // has to follow the table in order to cover it when shown.
    auto container = std::make_shared<UIView>(root->bounds());
    container->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    container->setBackgroundColor(UIColor::clearColor());
    container->setHidden(true);
    root->addSubview(container);

    // Starts with a height of zero and stretches only in width, so the strip takes up no space
    // until it is given a height.
    auto wooden = std::make_shared<UIImageView>(CGRectMake(0, 0, bounds.size.width, 0));
    wooden->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    root->addSubview(wooden);

    if (QXPIsPad()) {
        auto dim = std::make_shared<UIView>(root->bounds());
        dim->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        dim->setBackgroundColor(UIColor::colorWithWhite_alpha(0, 0.5));
        dim->setHidden(true);
        auto tap = std::make_shared<UITapGestureRecognizer>();
        // The screen owns this view, the view its recognizer and the recognizer this action; a
        // strong capture would close that ring and keep the screen alive.
        std::weak_ptr<QXPPhotoListViewController> weak = self();
        tap->addAction([weak](UIGestureRecognizer* g) {
            if (auto screen = weak.lock()) screen->tapDetailView(g);
        });
        dim->addGestureRecognizer(tap);
        root->addSubview(dim);
        // Set on a tablet only, so detailView_ stays null elsewhere and code using it has to allow
        // for that.
        detailView_ = dim;
    }

    tableView_ = table;
    searchBar_ = bar;
    noItemsView_ = container;
    woodenBar_ = wooden;
    setView(root);
}

// Wires up the views made by loadView, registers the observers that last as long as the screen,
// and starts the first load for the album role. The members set here are the starting point
// viewWillAppear compares against.
void QXPPhotoListViewController::viewDidLoad() {
    QXViewController::viewDidLoad();
    auto me = self();
    auto table = tableView();

    if (auto bar = searchBar()) {
        searchController_ = UISearchDisplayController::initWithSearchBar_contentsController(bar, me);
        searchController_->setDelegate(std::weak_ptr<UISearchDisplayDelegate>(me));
        searchController_->setSearchResultsDataSource(std::weak_ptr<UITableViewDataSource>(me));
        searchController_->setSearchResultsDelegate(std::weak_ptr<UITableViewDelegate>(me));
        bar->setDelegate(std::weak_ptr<UISearchBarDelegate>(me));
    }

    auto nav = navigationController();
    if (QXPIsOSVersionAtLeast7() && nav) {
        nav->navigationBar()->setTintColor(UIColor::whiteColor());
        nav->toolbar()->setTintColor(UIColor::whiteColor());
    }
    // The list starts below the bars wherever the layout could reach under them.
    setEdgesForExtendedLayout(UIRectEdgeNone);
    if (nav) nav->setInteractivePopGestureEnabled(false);

    // Remembered so that viewWillAppear can tell whether the device was turned while the screen
    // was covered.
    _willUIInterfaceOrientationTo = StatusBarOrientation();
    photoListDataSource()->setCounts(photoCounts_);
    _isSelectItemMode = false;

    auto& center = NSNotificationCenter::defaultCenter();
    std::weak_ptr<QXPPhotoListViewController> weak = me;
    if (album_ && album_->albumType == QXPAlbumTypeALAssetsAll && table) {
        CGRect above = table->bounds();
        // Moves the extra view up by one full table height: with bounds at y 0 and a height of 460
        // it sits at y -460. It is therefore seen only when the list is pulled down past its top.
        above.origin.y -= above.size.height;
        auto top = std::make_shared<UIView>(above);
        top->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
        top->setBackgroundColor(UIColor::colorWithPatternImage(UIImage::imageNamed("bg_Portrait.png")));
        table->addSubview(top);
        cameraRollTopView_ = top;
        // The search bar stays hidden until there are photos to search; refreshScreen shows it
        // again once the count is not zero.
        if (auto header = table->tableHeaderView()) header->setHidden(true);
        center.addObserver_selector_name_object(this, Bind(weak, &QXPPhotoListViewController::handleRefreshCameraRoll),
                                                QXPNotificationRefreshCameraRoll, nullptr);
        BetaTestingKit::passCheckpoint("Enter Camera Roll");
    }

    // These registrations are not in the list that removeObserver walks, so they stay active while
    // the screen is covered and end with the destructor.
    center.addObserver_selector_name_object(
        this, Bind(weak, &QXPPhotoListViewController::handleChromecastConnectStatusChange),
        QXPNotificationChromecastConnectStatusChange, nullptr);
    center.addObserver_selector_name_object(this, Bind(weak, &QXPPhotoListViewController::handleChromecastDeviceChange),
                                            QXPNotificationChromecastConnectedDeviceChanged, nullptr);
    center.addObserver_selector_name_object(
        this, Bind(weak, &QXPPhotoListViewController::handleChromecastStreamStatusChange),
        QXPNotificationChromecastStreamStatusChanged, nullptr);

    _shareArray.clear();

    // The Photrail list loads when it appears (its own reload check).
    if (!_isPhotrailPhotoList) reloadPhoto();

    hideSearchBar();
    if (table) {
        table->setDelegate(std::weak_ptr<UITableViewDelegate>(me));
        table->setDataSource(std::weak_ptr<UITableViewDataSource>(me));
    }
    // The first load was just requested above, so the flag is cleared to keep the following
    // viewWillAppear from loading again on its account. The Photrail list relies on its own check
    // there.
    isNeedToUpdatePhotoList_ = false;
}

// Drops the album and the selections together with the views. With album_ null, later code sees
// the type as Undefined and none of the album-specific branches apply until an album is set again.
void QXPPhotoListViewController::viewDidUnload() {
    releaseNoItemsCameraHint();
    shareManager_.reset();
    woodenBar_.reset();
    noItemsView_.reset();
    photoListDataSource_.reset();
    _shareArray.clear();
    tableView_.reset();
    albumName_.clear();
    album_.reset();
    tmpSelectedPhotos_.clear();
    selectedPhotos_.clear();
    detailView_.reset();
    QXViewController::viewDidUnload();
}

void QXPPhotoListViewController::viewWillAppear(bool animated) {
    QXViewController::viewWillAppear(animated);
    QXPSceneHandler::setupBackgroundImage_oritentation(view(), StatusBarOrientation());
    QXPSceneHandler::setupDefaultStatusStyle();

    // Shown again while still in selection mode (a sheet that covered it left without an
    // answer, as the regional share sheet does when cancelled): the selection's action is
    // over, and the bars below would otherwise leave half of selection mode behind.
    if (_isSelectItemMode) resetSelectedMode();
    setupNavigationRightItems();
    auto nav = navigationController();
    if (nav) nav->setToolbarHidden(true);

    // While a search is active the navigation bar and tab bar are left as the search has them.
    if (!(searchController_ && searchController_->isActive())) {
        if (nav) QXPSceneHandler::setupNavigationBarWoodenStyle(nav);
        QXPSceneHandler::setHideTabbar_tabbar(false, tabBarController());
    }

    // The Photrail list has been observing since its construction; registering it here as well
    // would add handlers meant for the album role.
    if (!_isPhotrailPhotoList) addObserver();

    // The tiles per row follow the orientation: a turn while covered re-lays the rows.
    const int orientation = StatusBarOrientation();
    // If the device went from portrait to landscape under another screen, the stored value differs
    // from the current one and the rows are laid out again. An unchanged orientation costs no
    // reload.
    if (orientation != _willUIInterfaceOrientationTo) {
        _willUIInterfaceOrientationTo = orientation;
        if (auto table = tableView()) table->reloadData();
    }

    navigationItem()->setTitle(albumName_);
    const int32_t type = album_ ? album_->albumType : QXPAlbumTypeUndefined;
    // Pull to refresh is left out for the camera roll. viewWillDisappear removes the header, so it
    // is added and given its delegate again at each appearance.
    if (type != QXPAlbumTypeALAssetsAll) addPullToRefreshHeader();
    if (refreshHeaderView_) refreshHeaderView_->delegate = std::weak_ptr<QXPRefreshTableHeaderDelegate>(self());

    // Three ways to catch up: the Photrail list runs its own reload check, the cloud types reload
    // when flagged or when the library has newer metadata, and the rest only redraw their rows
    // when flagged.
    if (_isPhotrailPhotoList) {
        setPhotrailTitle();
        checkReloadPhotrailPhotos();
        updatePhotrailUploadStatus();
    } else if (type == QXPAlbumTypeCloud || type == QXPAlbumTypePhotoLibrary || type == QXPAlbumTypeEvents) {
        const int32_t network = QXPGetNetworkStatus();
        // The server is asked about only for network status 2 or 3; with any other value, such as
        // 1, the flag becomes false without a look at the server.
        photoListDataSource()->setCloudPCReachability((network == 2 || network == 3) ? checkCloudPCReachability()
                                                                                     : false);
        auto library = QXPPhotoManager::defaultPhotoManager()->cloudPhotoManager2();
        // A missing library counts as no update, which also guarantees that library is not null
        // where hasUpdate is tested below.
        const bool hasUpdate = library && library->hasUpdateSince_forSyncFeature(refreshTime_, kSyncFeatureMetadata);
        QXPAppLog("self.isNeedToUpdatePhotoList=%d, hasUpdate=%d", isNeedToUpdatePhotoList_ ? 1 : 0, hasUpdate ? 1 : 0);
        if (isNeedToUpdatePhotoList_ || hasUpdate) {
            if (hasUpdate) {
                // Moves the reference time forward before the reload, so the next appearance
                // reloads only for an update later than this one.
                refreshTime_ = library->getUpdateTimeForSyncFeature(kSyncFeatureMetadata);
                QXPAppLog("QXPSyncFeatureMetadata refresh time=[%f]", refreshTime_);
            }
            reloadPhoto();
        }
    } else if (isNeedToUpdatePhotoList_) {
        if (auto table = tableView()) table->reloadData();
    }

    hideSearchBar();
    _isNeededDeleteAfterDisappear = false;
    // The popup is anchored to _menuButton, which setupNavigationRightItems creates, so that call
    // has to come earlier in this method.
    QXPMenuHandler::showDownloadPopViewOnView_delegate(_menuButton, std::weak_ptr<QXPPopViewDelegate>(self()));
}

// Undoes what viewWillAppear set up: observers, popup and refresh header. The Photrail list keeps
// its observers and leaves thumbnail downloads running.
void QXPPhotoListViewController::viewWillDisappear(bool animated) {
    if (!_isPhotrailPhotoList) {
        removeObserver();
        QXPPhotoManager::defaultPhotoManager()->cancelThumbnailDownloading();
    }
    if (QXPIsPad()) hidePopup();
    viewDetailDone();
    closeHint(nullptr);
    releaseNoItemsCameraHint();
    QXPMenuHandler::hideDownloadPopView();
    removePullToRefreshHeader();
    report_memory();

    // Popped (no longer in its navigation stack): the load's results are no longer wanted.
    bool inStack = false;
    // Covered by a pushed screen, this one is still in the stack and its load goes on. After a
    // pop, or with no navigation controller at all, inStack stays false and the load is cancelled.
    if (auto nav = navigationController()) {
        for (const auto& controller : nav->viewControllers()) inStack = inStack || controller.get() == this;
    }
    if (!inStack) {
        if (auto thread = getPhotoThread()) thread->cancel();
    }
    QXViewController::viewWillDisappear(animated);
}

void QXPPhotoListViewController::didReceiveMemoryWarning() {
    QXPAppLog("memory warning");
    QXViewController::didReceiveMemoryWarning();
}

bool QXPPhotoListViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }

void QXPPhotoListViewController::willRotateToInterfaceOrientation_duration(int orientation, double duration) {
    QXViewController::willRotateToInterfaceOrientation_duration(orientation, duration);
    // Stored before the turn takes place, so a page built meanwhile gets the new orientation and
    // the next viewWillAppear finds no difference to correct.
    _willUIInterfaceOrientationTo = orientation;
    QXPSceneHandler::setupBackgroundImage_oritentation(view(), orientation);
    // In selection mode the download popup is not brought back, since the bars then belong to the
    // selection.
    if (!_isSelectItemMode)
        QXPMenuHandler::showDownloadPopViewOnView_delegate(_menuButton, std::weak_ptr<QXPPopViewDelegate>(self()));
}

void QXPPhotoListViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) {
    QXViewController::willAnimateRotationToInterfaceOrientation_duration(orientation, duration);
    if (_isSelectItemMode) QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar();
    setInfoPanelFrameForOrientation(StatusBarOrientation());
    rotateHintView(orientation);
    // With a search active the results table is the one on screen, so only that is reloaded; the
    // main list is left alone.
    if (searchController_ && searchController_->isActive()) {
        searchController_->searchResultsTableView()->reloadData();
    } else {
        refreshScreen();
        // refreshScreen reloads the table only when there are photos, so this call covers the
        // empty list and the cases where it returns early.
        if (auto table = tableView()) table->reloadData();
    }
}

// ---------------------------------------------------------------------------------------
// Observers

void QXPPhotoListViewController::addObserver() {
    // The handlers hold the screen weakly, while the registrations are keyed by its address, so
    // viewWillDisappear can remove them by name.
    auto& center = NSNotificationCenter::defaultCenter();
    std::weak_ptr<QXPPhotoListViewController> weak = self();
    for (const PhotoListObservation& o : PhotoListShownObservations()) {
        // Registered again at every appearance: drop the earlier one first.
        center.removeObserver_name_object(this, o.name, nullptr);
        center.addObserver_selector_name_object(this, Bind(weak, o.handler), o.name, nullptr);
    }
}

// Removes by name, not everything for this object: a blanket removal would also end the Chromecast
// and camera roll registrations made once in viewDidLoad.
void QXPPhotoListViewController::removeObserver() {
    auto& center = NSNotificationCenter::defaultCenter();
    for (const PhotoListObservation& o : PhotoListShownObservations())
        center.removeObserver_name_object(this, o.name, nullptr);
}

// ---------------------------------------------------------------------------------------
// Bar items

UIButtonPtr QXPPhotoListViewController::barButton(const std::string& imageName) {
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    // A bar item made from a custom view takes its size from that view, so the frame is set here.
    // Adding the target is left to the caller.
    button->setFrame(CGRectMake(0, 0, kBarButtonSide, kBarButtonSide));
    button->setImage_forState(UIImage::imageNamed(imageName), UIControlStateNormal);
    return button;
}

void QXPPhotoListViewController::setupNavigationRightItems() {
    // A list already stored in _rightBarButtons is put back unchanged and nothing is rebuilt. This
    // method does not fill it, so without a stored list the items are assembled again on each
    // call.
    if (!_rightBarButtons.empty()) {
        navigationItem()->setRightBarButtonItems(_rightBarButtons);
        return;
    }
    auto me = self();

    UIBarButtonItemPtr cameraItem;
    if (UIImagePickerController::isCameraDeviceAvailable(UIImagePickerControllerCameraDeviceRear)) {
        // Created once and kept, so repeated calls do not stack further buttons and targets.
        // Without a rear camera cameraItem stays null and is left out below.
        if (!_barButtonCamera) {
            auto button = barButton("take_photo");
            button->addTarget_action_forControlEvents(
                me, &QXPPhotoListViewController::didClickCameraButton, UIControlEventTouchUpInside);
            _barButtonCamera = UIBarButtonItem::initWithCustomView(button);
        }
        cameraItem = _barButtonCamera;
    }

    auto cast = QXPChromecastManager::shareInstance();
    if (cast->connectStatus()) {
        if (UIButtonPtr castButton = cast->getChromecastButton()) {
            castButton->addTarget_action_forControlEvents(
                me, &QXPPhotoListViewController::didClickChromecastButton, UIControlEventTouchUpInside);
            barButtonChromecast_ = UIBarButtonItem::initWithCustomView(castButton);
        }
    }

    // The button outlives each call because the download popup is anchored to it; only the bar
    // item around it is new.
    if (!_menuButton) {
        _menuButton = barButton("function_list");
        _menuButton->addTarget_action_forControlEvents(me, &QXPPhotoListViewController::didClickRightButton,
                                                       UIControlEventTouchUpInside);
    }
    auto menuItem = UIBarButtonItem::initWithCustomView(_menuButton);

    UIBarButtonItemPtr nowPlayingItem;
    if (UIButtonPtr nowPlaying = cast->getNowPlayToButton()) {
        nowPlaying->addTarget_action_forControlEvents(me, &QXPPhotoListViewController::clickNowPlayButton,
                                                      UIControlEventTouchUpInside);
        nowPlayingItem = UIBarButtonItem::initWithCustomView(nowPlaying);
    }

    // UIKit places the first of the right bar items at the outer edge, so the menu stays rightmost
    // and later entries follow towards the title.
    std::vector<UIBarButtonItemPtr> items = {menuItem};
    if (QXPIsPad()) {
        if (photoCounts_ > 0) {
            auto play = barButton("play");
            play->addTarget_action_forControlEvents(
                me, &QXPPhotoListViewController::playSlideshow, UIControlEventTouchUpInside);
            auto playItem = UIBarButtonItem::initWithCustomView(play);
            // A slideshow needs at least one item that is not a video: 4 items with 4 videos
            // disable the button, 4 items with 3 videos leave it enabled.
            if (album_ && album_->itemCount == album_->videoCount) playItem->setEnabled(false);
            items.push_back(playItem);
        }
        if (cameraItem) items.push_back(cameraItem);
        if (barButtonChromecast_) items.push_back(barButtonChromecast_);
        if (nowPlayingItem) items.push_back(nowPlayingItem);
    } else {
        // Off the tablet, now playing and the camera share one place, and now playing wins
        // whenever its button exists.
        if (nowPlayingItem) {
            items.push_back(nowPlayingItem);
        } else if (cameraItem) {
            items.push_back(cameraItem);
        }
        if (barButtonChromecast_) items.push_back(barButtonChromecast_);
    }
    navigationItem()->setRightBarButtonItems(items);
}

// ---------------------------------------------------------------------------------------
// Refresh, reachability, memory

void QXPPhotoListViewController::refreshScreen() {
    dismissLoadDataView();
    const int32_t type = album_ ? album_->albumType : QXPAlbumTypeUndefined;
    // Without access to the camera roll the count is ignored: only the empty page is shown and the
    // table is not reloaded.
    if (type == QXPAlbumTypeALAssetsAll && !canAccessCameraRoll_) {
        displayNoItemView();
        QXPAppLog("~~~~~ refresh done ~~~~~");
        return;
    }
    if (_isPhotrailPhotoList) {
        const bool on = QXPSettingViewController::getPhotrailValue();
        // With photos present, the switched-off state is only a hint beside the list. With none,
        // the hint is removed and a whole page takes its place: the empty page when on, the
        // enabling page when off.
        if (photoCounts_ != 0) {
            if (on) {
                removeEnablePhotrailHint();
            } else {
                notEnablePhotrailHint();
            }
        } else {
            removeEnablePhotrailHint();
            if (on) {
                displayNoItemView();
                initNoItemsCameraHint();
            } else {
                setupHaveNotEnablePhotrailPage();
            }
        }
    } else if (photoCounts_ == 0) {
        displayNoItemView();
        if (type == QXPAlbumTypeALAssetsAll) initNoItemsCameraHint();
    }

    // Shared by both roles. The empty page, the camera hint and the container all have to go
    // before the table can be seen, and the search header hidden by viewDidLoad comes back here.
    if (photoCounts_ != 0) {
        if (displayNoItemView_) {
            displayNoItemView_->removeFromSuperview();
            displayNoItemView_.reset();
        }
        releaseNoItemsCameraHint();
        if (auto container = noItemsView()) container->setHidden(true);
        if (auto table = tableView()) {
            if (auto header = table->tableHeaderView()) header->setHidden(false);
            table->setHidden(false);
            table->reloadData();
        }
        hideSearchBar();
    }
    QXPAppLog("~~~~~ refresh done ~~~~~");
}

bool QXPPhotoListViewController::checkCloudPCReachability() {
    // No cloud manager (no daemon yet) is no media server chosen: reachable.
    auto manager = QXCCDManager::sharedCCDManager();
    auto server = manager ? manager->mediaServer() : nullptr;
    // Only a chosen server whose connectionState is 1 counts as unreachable; every other state
    // gives true, as does having no server.
    const bool reachable = !(server && server->connectionState == 1);
    QXPAppLog("checkNetworkStatus=%s", reachable ? "YES" : "NO");
    return reachable;
}

void QXPPhotoListViewController::report_memory() {
    // The resident size from the kernel's account of this process.
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    // The first two fields of statm are the total and the resident size, both counted in pages,
    // hence the multiplication by the page size. With 4096-byte pages, 25600 resident pages are
    // 104857600 bytes, logged as 100.00.
    if (statm >> pages >> resident) {
        const double bytes = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
        QXPAppLog("Memory in use (in Mbytes): %.2f", bytes / 1048576.0);
    } else {
        QXPAppLog("Error with task_info(): %s", std::strerror(errno));
    }
}

// The recognizer's argument is not needed: a tap anywhere the dimming view receives it closes the
// details panel.
void QXPPhotoListViewController::tapDetailView(UIGestureRecognizer*) { viewDetailDone(); }
