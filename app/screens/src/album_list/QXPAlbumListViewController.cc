// The album list screen: its two constructions, lifecycle, observers, the right bar items,
// rotation, the refresh after a load, the empty page, the hide-online-content switch, the
// album detail page and the settings page.
#include "screens/QXPAlbumListViewController.h"

#include <algorithm>

#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/NSUserDefaults.h"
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

// Every interface orientation.
constexpr unsigned kAllOrientations = 30;

using AlbumObservation = qx_screens::Observation<QXPAlbumListViewController>;

// The observations of an appearance. The first one stays when the screen disappears, so a
// covered screen still follows the network status.
const std::vector<AlbumObservation>& AlbumShownObservations() {
    // The position in this list matters: removeObserver() starts at index 1, so the network entry
    // must stay first, and entries added after it end with each disappearance. addObserver() and
    // removeObserver() both work from this list, which keeps them in step.
    static const std::vector<AlbumObservation> list = {
        {QXPNotificationNetworkStatusChange, &QXPAlbumListViewController::handleNetworkStatusChanged},
        {QXPNotificationCloudPCStatusChange, &QXPAlbumListViewController::handleCloudPCConnectionChange},
        {QDNotificationOnComplete, &QXPAlbumListViewController::onDownloadComplete},
        {QDNotificationOnProgressUpdate, &QXPAlbumListViewController::onProgressUpdate},
        {QXPNotificationRefreshComplete, &QXPAlbumListViewController::handleVistelRefreshComplete},
        {QXNotificationCCDSetupComplete, &QXPAlbumListViewController::handleCCDSetupComplete},
    };
    return list;
}

// The cast notifications, from viewDidLoad to the screen's end.
const std::vector<AlbumObservation>& CastObservations() {
    // These are not recorded in observed_, so removeObserver() leaves them alone, and the
    // destructor ends them together with the rest.
    static const std::vector<AlbumObservation> list = {
        {QXPNotificationChromecastConnectStatusChange,
         &QXPAlbumListViewController::handleChromecastConnectStatusChange},
        {QXPNotificationChromecastConnectedDeviceChanged, &QXPAlbumListViewController::handleChromecastDeviceChange},
        {QXPNotificationChromecastStreamStatusChanged, &QXPAlbumListViewController::handleChromecastStreamStatusChange},
    };
    return list;
}

// The name is looked up when the album is made, so it already holds the text in the user's
// language and not the key.
QXPAlbumPtr Placeholder(int32_t type, const char* collectionID, const char* nameKey) {
    auto album = std::make_shared<QXPAlbum>();
    album->albumType = type;
    album->collectionID = collectionID;
    album->albumName = NSLocalizedString(nameKey, "");
    return album;
}

}  // namespace

// Makes the screen for the photos tab. Registration, queue and the two fixed albums are in place
// before updateCameraRoll() is called, and the list is never null here, so refreshScreen() has
// rows to show at once.
std::shared_ptr<QXPAlbumListViewController> QXPAlbumListViewController::initWithPhotos() {
    auto screen = std::make_shared<QXPAlbumListViewController>();
    screen->setTitle(NSLocalizedString("STRING_PHOTOS", ""));
    std::weak_ptr<QXPAlbumListViewController> weak = screen;
    // Registered here and not on appearance, so changes of the camera roll are noticed even while
    // the screen is not shown. The handler is bound weakly, and the destructor removes the
    // registration by the same pointer.
    NSNotificationCenter::defaultCenter().addObserver_selector_name_object(
        screen.get(), Bind(weak, &QXPAlbumListViewController::alassetsLibraryChangedNotification),
        QXPNotificationRefreshCameraRoll, nullptr);
    screen->_refreshCameraRollQueue = dispatch_queue_create("album.cameraroll.refresh", DISPATCH_QUEUE_SERIAL);
    // Entry 0 is the camera roll and entry 1 the cloud photo library for the screen's whole
    // life; loads replace them in place.
    screen->_displayAlbums = std::make_shared<std::vector<QXPAlbumPtr>>();
    screen->_displayAlbums->reserve(2);
    // The order of these two calls fixes the positions: the camera roll must be added first to be
    // entry 0.
    screen->_displayAlbums->push_back(Placeholder(QXPAlbumTypeALAssetsAll, kCameraRollCollectionID, "STRING_CAMERA_ROLL"));
    screen->_displayAlbums->push_back(
        Placeholder(QXPAlbumTypePhotoLibrary, kPhotoLibraryCollectionID, "STRING_CLOUD_PHOTO_LIBRARY"));
    screen->updateCameraRoll();
    return screen;
}

// Makes the screen for the events tab. _displayAlbums stays null, which refreshScreen() takes as
// still loading, unlike an empty list, which brings up the page for no items. In search mode the
// search bar gets the focus on each appearance.
std::shared_ptr<QXPAlbumListViewController> QXPAlbumListViewController::initWithEvents(bool searchMode) {
    auto screen = std::make_shared<QXPAlbumListViewController>();
    screen->_initWithEvents = true;
    screen->setTitle(NSLocalizedString("STRING_EVENTS", ""));
    screen->_isSearchMode = searchMode;
    // No albums (the loading indicator) until the first load ended.
    return screen;
}

QXPAlbumListViewController::QXPAlbumListViewController() = default;

QXPAlbumListViewController::~QXPAlbumListViewController() {
    // The search controller has this screen as delegate, data source and results delegate; all
    // three are cleared before it is released, so it cannot call back during destruction.
    if (searchController_) {
        searchController_->setDelegate({});
        searchController_->setSearchResultsDataSource({});
        searchController_->setSearchResultsDelegate({});
        searchController_.reset();
    }
    // Ends all registrations of this screen at once: those of initWithPhotos() and viewDidLoad(),
    // and the network one that removeObserver() leaves in place.
    NSNotificationCenter::defaultCenter().removeObserver(this);
    // A load still running is told to stop, as its result has no screen left to go to.
    if (auto thread = loadDataThread()) thread->cancel();
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void QXPAlbumListViewController::loadView() {
    // The layout both tabs use: the table (the search bar as its header) over the whole
    // view, the wooden strip at the top and, on a tablet, the (hidden) area that hosts the
    // album detail page.
    const CGRect bounds = UIScreen::mainScreen()->applicationFrame();
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, bounds.size.width, bounds.size.height));
    root->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    root->setBackgroundColor(UIColor::clearColor());

    auto table = std::make_shared<UITableView>(root->bounds());
    table->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    table->setBackgroundColor(UIColor::clearColor());
    auto bar = std::make_shared<UISearchBar>(CGRectMake(0, 0, bounds.size.width, kSearchBarHeight));
    bar->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    // As the table's header the search bar scrolls with the rows, and showDisplayNoItem() can hide
    // it through the table.
    table->setTableHeaderView(bar);
    root->addSubview(table);

    // The strip starts with no height and so covers nothing yet; only its width follows the view.
    auto wooden = std::make_shared<UIImageView>(CGRectMake(0, 0, bounds.size.width, 0));
    wooden->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    root->addSubview(wooden);

    if (QXPIsPad()) {
        // Covers the whole view with half transparent black and stays hidden until
        // showAlbumDetail() puts a page into it. On a phone it does not exist, and the page is
        // pushed instead.
        auto detail = std::make_shared<UIView>(root->bounds());
        detail->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        detail->setBackgroundColor(UIColor::colorWithWhite_alpha(0, 0.5));
        detail->setHidden(true);
        auto tap = std::make_shared<UITapGestureRecognizer>();
        // The screen owns its view, the view the recognizer, and the recognizer this action; a
        // strong reference here would close the circle and keep the screen alive for good.
        std::weak_ptr<QXPAlbumListViewController> weak = self();
        tap->addAction([weak](UIGestureRecognizer* g) {
            if (auto screen = weak.lock()) screen->tapDetailView(g);
        });
        detail->addGestureRecognizer(tap);
        root->addSubview(detail);
        detailView_ = detail;
    }

    tableView_ = table;
    searchBar_ = bar;
    woodenBar_ = wooden;
    setView(root);
}

// Connects what loadView() built: the search controller needs the bar, and both tables get this
// screen as data source and delegate. The stored setting for online content is read here as well,
// before the first appearance loads anything.
void QXPAlbumListViewController::viewDidLoad() {
    QXViewController::viewDidLoad();
    QXPAppLog("view did load");
    auto me = self();
    auto nav = navigationController();
    // The tint of the bars themselves has this meaning only from iOS 7 on, hence the version
    // check.
    if (QXPIsOSVersionAtLeast7() && nav) {
        nav->navigationBar()->setTintColor(UIColor::whiteColor());
        nav->toolbar()->setTintColor(UIColor::whiteColor());
    }
    setEdgesForExtendedLayout(UIRectEdgeNone);
    if (nav) nav->setInteractivePopGestureEnabled(false);

    auto table = tableView();
    if (auto bar = searchBar()) {
        // The search controller brings its own results table, which calls the same methods as the
        // main table; isResultsTable() separates the two.
        searchController_ = UISearchDisplayController::initWithSearchBar_contentsController(bar, me);
        searchController_->setDelegate(std::weak_ptr<UISearchDisplayDelegate>(me));
        searchController_->setSearchResultsDataSource(std::weak_ptr<UITableViewDataSource>(me));
        searchController_->setSearchResultsDelegate(std::weak_ptr<UITableViewDelegate>(me));
        bar->setDelegate(std::weak_ptr<UISearchBarDelegate>(me));
    }
    if (table) {
        table->setDelegate(std::weak_ptr<UITableViewDelegate>(me));
        table->setDataSource(std::weak_ptr<UITableViewDataSource>(me));
    }

    // The screen works with its own copy of the setting; hideOnlineContent() later changes the
    // copy and the stored value together.
    setIsHideOnlineContent(QXPSettingViewController::getHideOnlineContentValue());
    QXPAppLog("events=[%i], self.isHideOnlineContent=%i", _initWithEvents ? 1 : 0, isHideOnlineContent() ? 1 : 0);

    auto& center = NSNotificationCenter::defaultCenter();
    std::weak_ptr<QXPAlbumListViewController> weak = me;
    // Bound weakly, so the notification center does not keep the screen alive.
    for (const AlbumObservation& o : CastObservations())
        center.addObserver_selector_name_object(this, Bind(weak, o.handler), o.name, nullptr);

    if (table) {
        if (QXPIsPad()) {
            table->setSeparatorStyle(UITableViewCellSeparatorStyleNone);
        } else {
            table->setSeparatorStyle(UITableViewCellSeparatorStyleSingleLine);
            table->setSeparatorColor(UIColor::clearColor());
        }
    }
}

// Brings the screen up to date after it was covered: bars, observers, orientation and network
// state come first, then the check for a reload. The bar items must be set up before the download
// popup is shown, because the popup is given _menuButton.
void QXPAlbumListViewController::viewWillAppear(bool animated) {
    QXViewController::viewWillAppear(animated);
    QXPAppLog("initWithEvents=%i", _initWithEvents ? 1 : 0);
    auto table = tableView();
    if (table) {
        // Clears the row left highlighted by the tap that opened the album.
        if (table->hasSelection()) table->deselectRowAtIndexPath_animated(table->indexPathForSelectedRow(), animated);
    }
    auto nav = navigationController();
    // While a search is active, the navigation bar and the tab bar are left as the search has
    // them.
    if (!(searchController_ && searchController_->isActive())) {
        if (nav) QXPSceneHandler::setupNavigationBarWoodenStyle(nav);
        QXPSceneHandler::setHideTabbar_tabbar(false, tabBarController());
    }
    QXPSceneHandler::setupDefaultStatusStyle();
    if (nav) nav->setToolbarHidden(true);

    setupNavigationBarRightItems();
    countItemMarginWidth();
    addPullToRefreshHeader();
    // Pairs with removeObserver() in viewWillDisappear(); names still registered are skipped.
    addObserver();

    const int orientation = StatusBarOrientation();
    QXPSceneHandler::setupBackgroundImage_oritentation(view(), orientation);
    checkCloudPcStatus();
    // The device may have turned while the screen was covered. The number of tiles per row depends
    // on _currentOrientation, so the table is reloaded after the change and spared when nothing
    // changed.
    if (orientation != _currentOrientation) {
        _currentOrientation = orientation;
        reloadTableview();
    }

    _canUseMobileNetwork = QXPSettingViewController::getUseMobileNetworkValue();
    // The cells choose between the download and the disconnected icons by this value, so it is
    // read anew on each appearance.
    canUseNetwork_ = QXPCanUseMobileNetwork();

    checkIfNeedReloadAlbum();
    // Only the photos tab has the camera roll as an entry; the events tab has nothing to update
    // here.
    if (!_initWithEvents) updateCameraRoll();

    hideSearchBar();
    QXPMenuHandler::showDownloadPopViewOnView_delegate(_menuButton, std::weak_ptr<QXPPopViewDelegate>(self()));
}

void QXPAlbumListViewController::viewDidAppear(bool animated) {
    QXViewController::viewDidAppear(animated);
    if (_isSearchMode) {
        // The search controller's bar is preferred; the plain one serves when no controller was
        // made.
        if (auto bar = searchController_ ? searchController_->searchBar() : searchBar()) bar->becomeFirstResponder();
    }
}

// Takes back what the appearance set up: the refresh header, the observers except the network one,
// and the popups. Delete mode ends too, so the screen does not come back with a row half swiped.
void QXPAlbumListViewController::viewWillDisappear(bool animated) {
    stopPullToRefresh();
    removePullToRefreshHeader();
    removeObserver();
    cancelDeleteMode();
    hidePopup();
    QXPMenuHandler::hideDownloadPopView();
    if (_qxToast) {
        _qxToast->removeFromSuperview();
        _qxToast.reset();
    }
    QXViewController::viewWillDisappear(animated);
}

// Lets go of the views and of what was loaded for them. With _displayAlbums null, refreshScreen()
// shows the loading view until albums are set again.
void QXPAlbumListViewController::viewDidUnload() {
    QXPAppLog("view did unload");
    tableView_.reset();
    albumThumbnail_.clear();
    _displayAlbums.reset();
    _titleView.reset();
    _selectedAlbums.reset();
    woodenBar_.reset();
    searchBar_.reset();
    detailView_.reset();
    // Leaves a mark in the user defaults that the view was unloaded, written out at once by
    // setViewUnload().
    setViewUnload(true);
    QXViewController::viewDidUnload();
}

// Drops what can be made again and keeps _displayAlbums, so the rows remain. Posters are found
// again through the photo manager's cache in posterImage(), and _menuButton stays because
// setupNavigationBarRightItems() makes it only once.
void QXPAlbumListViewController::didReceiveMemoryWarning() {
    QXViewController::didReceiveMemoryWarning();
    QXPAppLog("memory warning");
    albumThumbnail_.clear();
    _selectedAlbums.reset();
    _swipeCell.reset();
    _actionSheet.reset();
    _rightBarButtons.clear();
    _titleView.reset();
    _titleLabel.reset();
    _barButtonMore.reset();
    _barButtonDelete.reset();
    _selectAllButton.reset();
    _deselectAllButton.reset();
    _barButtonPlay.reset();
    _cancelButton.reset();
    _toolbarItems.clear();
    // The page is still a subview of the table, so it has to be taken out there as well as
    // released.
    if (displayNoItemView_) {
        displayNoItemView_->removeFromSuperview();
        displayNoItemView_.reset();
    }
    if (_qxToast) {
        _qxToast->removeFromSuperview();
        _qxToast.reset();
    }
}

// The value is a mask with one bit per orientation: 2 + 4 + 8 + 16 = 30.
unsigned QXPAlbumListViewController::supportedInterfaceOrientations() { return kAllOrientations; }

bool QXPAlbumListViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }

void QXPAlbumListViewController::willRotateToInterfaceOrientation_duration(int orientation, double duration) {
    QXViewController::willRotateToInterfaceOrientation_duration(orientation, duration);
    // Ends before the rotation starts, as the rows are laid out again during it.
    if (_isDeleteMode) cancelDeleteMode();
}

void QXPAlbumListViewController::willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) {
    QXViewController::willAnimateRotationToInterfaceOrientation_duration(orientation, duration);
    // Must be set before the reloads below, because the row count and the tile positions are
    // computed from it.
    _currentOrientation = orientation;
    QXPSceneHandler::setupBackgroundImage_oritentation(view(), orientation);
    countItemMarginWidth();
    auto manager = cloudManager();
    // Until the cloud setup is complete, only the orientation, the background and the margin are
    // updated, and the tables are not reloaded here.
    if (!manager || !manager->isCCDSetupComplete()) return;
    if (searchController_ && searchController_->isActive()) {
        // refreshScreen() reloads the list's own table only, so visible search results need a
        // reload of their own.
        if (auto results = searchController_->searchResultsTableView()) results->reloadData();
    }
    refreshScreen();
    if (_isSelectMode) {
        // In selection mode the tab bar's view frame is checked again after the turn; outside both
        // modes the download popup is shown again instead.
        QXPSceneHandler::checkTabbarControllerViewFrameAfterHideTabbar();
    } else if (!_isDeleteMode) {
        QXPMenuHandler::showDownloadPopViewOnView_delegate(_menuButton, std::weak_ptr<QXPPopViewDelegate>(self()));
    }
}

void QXPAlbumListViewController::didRotateFromInterfaceOrientation(int) {}

// ---------------------------------------------------------------------------------------
// Observers

void QXPAlbumListViewController::addObserver() {
    auto& center = NSNotificationCenter::defaultCenter();
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    for (const AlbumObservation& o : AlbumShownObservations()) {
        // One registration per name: the network one of an earlier appearance stays and is
        // not added again.
        if (std::find(observed_.begin(), observed_.end(), o.name) != observed_.end()) continue;
        center.addObserver_selector_name_object(this, Bind(weak, o.handler), o.name, nullptr);
        // Recorded so that the next appearance does not register the name a second time, which
        // would run its handler twice for one notification.
        observed_.emplace_back(o.name);
    }
}

void QXPAlbumListViewController::removeObserver() {
    auto& center = NSNotificationCenter::defaultCenter();
    const auto& list = AlbumShownObservations();
    // Starts at 1 to leave the network observation registered; its name also stays in observed_,
    // so addObserver() passes over it.
    for (size_t i = 1; i < list.size(); ++i) {
        center.removeObserver_name_object(this, list[i].name, nullptr);
        // The name must leave observed_ together with the registration, or the next addObserver()
        // would skip it and the screen would miss that notification.
        observed_.erase(std::remove(observed_.begin(), observed_.end(), list[i].name), observed_.end());
    }
}

void QXPAlbumListViewController::handleNetworkStatusChanged(const NSNotification&) {
    canUseNetwork_ = QXPCanUseMobileNetwork();
    // The reload redraws the download buttons, whose icons and usable state depend on
    // canUseNetwork_.
    reloadTableview();
}

// ---------------------------------------------------------------------------------------
// Loads

void QXPAlbumListViewController::hideOnlineContent(bool hide) {
    QXPAppLog("=== hideOnlineContent:[%i] ===", hide ? 1 : 0);
    // The reload goes through the loads' queue, so it never runs beside another load, and
    // it neither tests nor sets the load guard, which belongs to the load that set it.
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    // If the screen is gone when its turn comes, nothing happens and the stored setting stays as
    // it was.
    runLoadOnLoadQueue([weak, hide] {
        auto screen = weak.lock();
        if (!screen) return;
        // The screen's copy and the stored value change in the same step on the queue, so a load
        // running before it still sees the old setting throughout.
        screen->setIsHideOnlineContent(hide);
        QXPSettingViewController::setHideOnlineContentValue(hide);
    });
}

// Shows the loading view, loads the list of this tab and then redraws. The order rests on the main
// queue running its blocks one after another: loading view first, then the new albums, then the
// refresh.
void QXPAlbumListViewController::checkHideOnlineAlbum() {
    std::weak_ptr<QXPAlbumListViewController> weak = self();
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto screen = weak.lock()) screen->showLoadDataView();
    });
    // Each of these queues its result on the main queue before the hand-off below.
    if (_initWithEvents) {
        updateEvents();
    } else {
        updatePhotoLibrary();
    }
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto screen = weak.lock()) {
            // The posters are gathered before the redraw, so the rows find those already cached in
            // albumThumbnail_.
            screen->refreshAlbumThumbnail();
            screen->refreshScreen();
        }
    });
}

// Chooses between three states: a null list is still loading, an empty one shows the page for no
// items, and a filled one shows the table. Each step undoes what the other states left behind.
void QXPAlbumListViewController::refreshScreen() {
    QXPAppLog("_albums.count=%i", _displayAlbums ? static_cast<int>(_displayAlbums->size()) : 0);
    if (!_displayAlbums) {
        showLoadDataView();
        return;
    }
    dismissLoadDataView();
    if (_displayAlbums->empty()) {
        showDisplayNoItem();
        return;
    }
    // Left from a time when the list was empty; it lies over the table and would cover the new
    // rows.
    if (displayNoItemView_) {
        displayNoItemView_->removeFromSuperview();
        displayNoItemView_.reset();
    }
    if (auto table = tableView()) {
        // showDisplayNoItem() hides the search bar, so it has to be brought back here.
        if (auto header = table->tableHeaderView()) header->setHidden(false);
        table->setHidden(false);
        table->reloadData();
    }
    hideSearchBar();
}

// Lays a page over the empty table. Its type depends on the tab, the stored setting for online
// content and the cloud connection, so it is made anew each time.
void QXPAlbumListViewController::showDisplayNoItem() {
    const int page = noItemPageType(_initWithEvents, QXPSettingViewController::getHideOnlineContentValue(),
                                    QXPGetCloudPCConnectionStatus());
    auto table = tableView();
    if (table) {
        // Scrolled to the top first, because the page is placed at the table's origin and would
        // otherwise lie partly out of sight.
        table->setContentOffset(CGPointMake(0, 0));
        if (auto header = table->tableHeaderView()) header->setHidden(true);
    }
    // The earlier page goes first, so repeated refreshes do not pile up pages on the table.
    if (displayNoItemView_) {
        displayNoItemView_->removeFromSuperview();
        displayNoItemView_.reset();
    }
    displayNoItemView_ = QXPNoItemView::initWithType_setOrientation(page, StatusBarOrientation());
    if (table) {
        if (displayNoItemView_) {
            // The page covers the whole list (its layout is a small phone's) and follows it
            // when the device turns (it resizes with the table).
            const CGSize size = table->bounds().size;
            displayNoItemView_->setFrame(CGRectMake(0, 0, size.width, size.height));
            // The page is a subview of the table, so the table must be visible for it to show.
            table->addSubview(displayNoItemView_);
        }
        table->setHidden(false);
        table->reloadData();
    }
}

// ---------------------------------------------------------------------------------------
// Bar items

UIButtonPtr QXPAlbumListViewController::barButton(const std::string& imageName) {
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setFrame(CGRectMake(0, 0, kBarButtonSide, kBarButtonSide));
    button->setImage_forState(UIImage::imageNamed(imageName), UIControlStateNormal);
    return button;
}

// Builds the right items anew on each appearance, since the cast and playback state may have
// changed. The menu button is always there; the others depend on the device and on what the cast
// manager returns.
void QXPAlbumListViewController::setupNavigationBarRightItems() {
    auto me = self();
    UIBarButtonItemPtr cameraItem;
    // Without a rear camera, the item is left out altogether.
    if (UIImagePickerController::isCameraDeviceAvailable(UIImagePickerControllerCameraDeviceRear)) {
        auto button = barButton("take_photo");
        button->addTarget_action_forControlEvents(me, &QXPAlbumListViewController::didClickCameraButton,
                                                  UIControlEventTouchUpInside);
        cameraItem = UIBarButtonItem::initWithCustomView(button);
    }

    auto cast = QXPChromecastManager::shareInstance();
    if (cast->connectStatus() != 0) {
        if (UIButtonPtr castButton = cast->getChromecastButton()) {
            castButton->addTarget_action_forControlEvents(me, &QXPAlbumListViewController::didClickChromecastButton,
                                                          UIControlEventTouchUpInside);
            barButtonChromecast_ = UIBarButtonItem::initWithCustomView(castButton);
        }
    }

    // Made once and kept, because the download popup is also attached to this button on appearance
    // and after a rotation.
    if (!_menuButton) {
        _menuButton = barButton("function_list");
        _menuButton->addTarget_action_forControlEvents(me, &QXPAlbumListViewController::didClickRightButton,
                                                       UIControlEventTouchUpInside);
    }
    // UIKit places the first of the right items outermost, so the menu button sits at the edge of
    // the bar.
    std::vector<UIBarButtonItemPtr> items = {UIBarButtonItem::initWithCustomView(_menuButton)};

    UIBarButtonItemPtr nowPlayingItem;
    if (UIButtonPtr nowPlaying = cast->getNowPlayToButton()) {
        nowPlaying->addTarget_action_forControlEvents(me, &QXPAlbumListViewController::clickNowPlayButton,
                                                      UIControlEventTouchUpInside);
        nowPlayingItem = UIBarButtonItem::initWithCustomView(nowPlaying);
    }

    // A tablet has room for all items. On a phone the playback button takes the place of the
    // camera: with camera, cast and playback available, the phone shows menu, playback and cast,
    // and the tablet all four.
    if (QXPIsPad()) {
        if (cameraItem) items.push_back(cameraItem);
        if (barButtonChromecast_) items.push_back(barButtonChromecast_);
        if (nowPlayingItem) items.push_back(nowPlayingItem);
    } else {
        if (nowPlayingItem) {
            items.push_back(nowPlayingItem);
        } else if (cameraItem) {
            items.push_back(cameraItem);
        }
        if (barButtonChromecast_) items.push_back(barButtonChromecast_);
    }
    navigationItem()->setRightBarButtonItems(items);
}

void QXPAlbumListViewController::countItemMarginWidth() {
    // Only the tablet lays out tiles; the two margins are the ones tileX() uses.
    if (!QXPIsPad()) return;
    const int orientation = StatusBarOrientation();
    _thumbnailMarginWidth = (orientation == kLandscapeLeft || orientation == kLandscapeRight) ? kLandscapeMargin
                                                                                              : kPortraitMargin;
}

// ---------------------------------------------------------------------------------------
// Detail and settings pages

void QXPAlbumListViewController::showAlbumDetail(const QXPAlbumPtr& album) {
    auto page = QXPDetailViewController::initWithObject(album);
    if (!page) return;
    if (!QXPIsPad()) {
        if (auto nav = navigationController()) nav->pushViewController_animated(page, true);
        return;
    }
    auto host = detailView();
    if (!host) return;
    // Kept by the screen because the hosting area holds only the page's view, not its controller.
    detailViewcontroller_ = page;
    // The height is needed by the next lines to compute the page's frame, so it is asked for
    // first.
    _viewHeight = page->getPadTotalHeight();
    page->setDetailDelegate(std::weak_ptr<QXPDetailDelegate>(self()));
    page->view()->setFrame(QXPSceneHandler::getDetailRect_sourceView(_viewHeight, view()));
    host->addSubview(page->view());
    // Shown last, when the page is in place.
    host->setHidden(false);
}

// Closes the detail page on a tablet, from its delegate call or from a tap on the area around it.
// With no page open it changes nothing that shows, so it may be called more than once.
void QXPAlbumListViewController::viewDetailDone() {
    if (auto host = detailView()) {
        for (const auto& sub : host->subviews()) sub->removeFromSuperview();
        host->setHidden(true);
    }
    // The delegate is cleared before the page is released, so a page that someone else still holds
    // no longer reports to this screen.
    if (detailViewcontroller_) detailViewcontroller_->setDetailDelegate({});
    detailViewcontroller_.reset();
}

void QXPAlbumListViewController::tapDetailView(UIGestureRecognizer*) { viewDetailDone(); }

void QXPAlbumListViewController::showSettingPage() { QXPMenuHandler::showSettingPage(self()); }

void QXPAlbumListViewController::setViewUnload(bool unloaded) {
    auto& defaults = NSUserDefaults::standardUserDefaults();
    defaults.setBool_forKey(unloaded, "AlbumListPageViewDidUnload");
    // Writes the value out at once and does not wait for the system to save it.
    defaults.synchronize();
}
