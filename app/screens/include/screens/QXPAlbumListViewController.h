// The album list: the root screen of the Photos tab and of the Events tab, fixed at
// construction.
// - The Photos tab (initWithPhotos) always shows two albums: entry 0 the device's camera
//   roll, entry 1 the cloud photo library as one album; loads replace them in place.
// - The Events tab (initWithEvents) shows the cloud photo library's albums in the photo
//   manager's order; none (the loading indicator) until the first load ended.
// A tap on an album pushes the photo list of that album.
//
// On a phone one album per row (QXPAlbumListCell, 60 points); on a tablet rows of album
// tiles (QXPAlbumThumbnailView, 169 x 122, 184-point rows), 4 per row in portrait and 5 in
// landscape.
//
// The class is split over files by concern: the screen (constructions, lifecycle,
// observers, bar items, empty page, hide-online-content switch, detail page) and the table
// here; loading, refresh, thumbnails, cloud-PC status and cast buttons, and selection mode,
// toolbar and album actions in their own files and sections below.
//
// Thread safety: main thread only, except the load body (checkHideOnlineAlbum, on the load
// thread or the screen's serial queue), which reads the photo manager and hands every
// change of screen state to the main queue; loadDataThread is read and written atomically,
// its test-and-set under loadLock_.
#ifndef ZQE_APP_SCREENS_QXPALBUMLISTVIEWCONTROLLER_H
#define ZQE_APP_SCREENS_QXPALBUMLISTVIEWCONTROLLER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/NSOperation.h"
#include "dispatch/dispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "photos/QXPPhoto.h"
#include "screens/QXPAlbumListCell.h"
#include "screens/QXPDetailViewController.h"
#include "ui/QXAlertView.h"
#include "ui/QXListWidgets.h"
#include "ui/QXMediator.h"
#include "ui/QXPNoItemView.h"
#include "ui/QXPRefreshTableHeaderView.h"
#include "ui/QXToast.h"
#include "uikit/UIAlertView.h"
#include "uikit/UIControls.h"
#include "uikit/UIGestureRecognizer.h"
#include "uikit/UIImageView.h"
#include "uikit/UIPopoverController.h"
#include "uikit/UISearchBar.h"
#include "uikit/UITableView.h"
#include "uikit/UIViewController.h"
#include <functional>

#include "screens/QXPListSearch.h"

class QXCCDManager;
class QXPCastDeviceSheet;
#include <functional>

#include "cloud/QXCCDManager.h"
#include "photos/QXPPhotoDataSource.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPCameraCapture.h"

class QXPAlbumListViewController : public QXViewController,
                                   public UITableViewDelegate,  // also the scroll-view delegate
                                   public UITableViewDataSource,
                                   public UISearchDisplayDelegate,
                                   public UISearchBarDelegate,
                                   public UIActionSheetDelegate,
                                   public UIAlertViewDelegate,
                                   public QXAlertViewDelegate,
                                   public UIGestureRecognizerDelegate,
                                   public QXPRefreshTableHeaderDelegate,
                                   public QXPPopViewDelegate,
                                   public QXPAlbumThumbnailViewDelegate,
                                   public QXPAlbumListCellController,
                                   public QXPDetailDelegate {
public:
    // Interface orientations (the platform's numbers).
    static constexpr int kPortrait = 1;
    static constexpr int kPortraitUpsideDown = 2;
    static constexpr int kLandscapeLeft = 3;
    static constexpr int kLandscapeRight = 4;
    // The Photos tab's placeholder albums until the photo manager answers.
    static constexpr const char* kCameraRollCollectionID = "100001";
    static constexpr const char* kPhotoLibraryCollectionID = "100002";
    // Tablet rows of tiles (the tile's own size is the lists' shared one).
    static constexpr CGFloat kPadRowHeight = 184;
    static constexpr CGFloat kPhoneRowHeight = 60;
    static constexpr int kPortraitMargin = 18;
    static constexpr int kLandscapeMargin = 29;

    // The Photos tab (camera roll and cloud library).
    static std::shared_ptr<QXPAlbumListViewController> initWithPhotos();
    // The Events tab; with `searchMode` the search bar takes the focus at each appearance.
    static std::shared_ptr<QXPAlbumListViewController> initWithEvents(bool searchMode);
    QXPAlbumListViewController();
    ~QXPAlbumListViewController() override;

    // --- fields of the screen (plain accessors) ---
    bool initWithEventsFlag() const { return _initWithEvents; }
    bool isSearchMode() const { return _isSearchMode; }
    // The shown albums in display order; null in the Events tab before the first load.
    const std::shared_ptr<std::vector<QXPAlbumPtr>>& displayAlbums() const { return _displayAlbums; }
    void setDisplayAlbums(std::shared_ptr<std::vector<QXPAlbumPtr>> a) { _displayAlbums = std::move(a); }
    std::vector<QXPAlbumPtr>& searchResults() { return searchResults_; }
    void setSearchResults(std::vector<QXPAlbumPtr> r) { searchResults_ = std::move(r); }
    const std::shared_ptr<std::vector<QXPAlbumPtr>>& forSearchAlbums() const { return _forSearchAlbums; }
    void setForSearchAlbums(std::shared_ptr<std::vector<QXPAlbumPtr>> a) { _forSearchAlbums = std::move(a); }
    // The selection in selection order; null outside selection mode.
    const std::shared_ptr<std::vector<QXPAlbumPtr>>& selectedAlbums() const { return _selectedAlbums; }
    void setSelectedAlbums(std::shared_ptr<std::vector<QXPAlbumPtr>> a) { _selectedAlbums = std::move(a); }
    // Poster images by albumThumbnailObjectId.
    std::map<std::string, UIImagePtr>& albumThumbnail() { return albumThumbnail_; }
    // The search page's posters; when present they are used instead of albumThumbnail.
    const std::shared_ptr<std::map<std::string, UIImagePtr>>& albumThumbnailForSearch() const {
        return albumThumbnailForSearch_;
    }
    void setAlbumThumbnailForSearch(std::shared_ptr<std::map<std::string, UIImagePtr>> m) {
        albumThumbnailForSearch_ = std::move(m);
    }
    // The cloud albums (the accessor only stores and returns).
    const std::vector<QXPAlbumPtr>& onlineAlbums() const { return onlineAlbums_; }
    void setOnlineAlbums(std::vector<QXPAlbumPtr> a) { onlineAlbums_ = std::move(a); }
    bool isHideOnlineContent() const { return isHideOnlineContent_.load(); }
    void setIsHideOnlineContent(bool on) { isHideOnlineContent_.store(on); }
    bool canUseNetwork() const { return canUseNetwork_; }
    void setCanUseNetwork(bool on) { canUseNetwork_ = on; }
    bool canUseMobileNetwork() const { return _canUseMobileNetwork; }
    bool cloudOnline() const { return _cloudOnline; }
    int currentOrientation() const { return _currentOrientation; }
    int thumbnailMarginWidth() const { return _thumbnailMarginWidth; }
    double refreshTimePhotos() const { return refreshTimePhotos_; }
    void setRefreshTimePhotos(double t) { refreshTimePhotos_ = t; }
    double refreshTimeEvents() const { return refreshTimeEvents_; }
    void setRefreshTimeEvents(double t) { refreshTimeEvents_ = t; }
    // The load now running, or null (read and written atomically).
    std::shared_ptr<NSThread> loadDataThread() const { return std::atomic_load(&loadDataThread_); }
    void setLoadDataThread(std::shared_ptr<NSThread> t) { std::atomic_store(&loadDataThread_, std::move(t)); }
    const dispatch_queue_t& refreshCameraRollQueue() const { return _refreshCameraRollQueue; }
    bool isSelectMode() const { return _isSelectMode; }
    bool isSelectAll() const { return _isSelectAll; }
    bool isDeleteMode() const { return _isDeleteMode; }
    UITableViewPtr tableView() const { return tableView_.lock(); }
    void setTableView(const UITableViewPtr& v) { tableView_ = v; }
    std::shared_ptr<UISearchBar> searchBar() const { return searchBar_.lock(); }
    void setSearchBar(const std::shared_ptr<UISearchBar>& v) { searchBar_ = v; }
    UIImageViewPtr woodenBar() const { return woodenBar_.lock(); }
    void setWoodenBar(const UIImageViewPtr& v) { woodenBar_ = v; }
    UIViewPtr detailView() const { return detailView_.lock(); }
    void setDetailView(const UIViewPtr& v) { detailView_ = v; }
    const std::shared_ptr<UISearchDisplayController>& searchController() const { return searchController_; }
    const UIPopoverControllerPtr& popover() const { return popover_; }
    void setPopover(UIPopoverControllerPtr p) { popover_ = std::move(p); }
    const std::shared_ptr<QXPDetailViewController>& detailViewcontroller() const { return detailViewcontroller_; }
    void setDetailViewcontroller(std::shared_ptr<QXPDetailViewController> c) { detailViewcontroller_ = std::move(c); }
    int32_t viewHeight() const { return _viewHeight; }
    const UIButtonPtr& menuButton() const { return _menuButton; }
    const UIBarButtonItemPtr& barButtonChromecast() const { return barButtonChromecast_; }
    void setBarButtonChromecast(UIBarButtonItemPtr b) { barButtonChromecast_ = std::move(b); }
    const std::vector<UIBarButtonItemPtr>& rightBarButtons() const { return _rightBarButtons; }
    const UIActionSheetPtr& actionSheet() const { return _actionSheet; }
    // The empty page while shown, or null.
    const QXPNoItemViewPtr& displayNoItemView() const { return displayNoItemView_; }
    const std::shared_ptr<QXPRefreshTableHeaderView>& refreshHeaderView() const { return refreshHeaderView_; }
    void setRefreshHeaderView(std::shared_ptr<QXPRefreshTableHeaderView> v) { refreshHeaderView_ = std::move(v); }
    bool isReloading() const { return _reloading; }
    const std::shared_ptr<UIActivityIndicatorView>& loadDataIndicator() const { return _loadDataIndicator; }
    const QXToastPtr& qxToast() const { return _qxToast; }
    const std::shared_ptr<QXPAlbumListCell>& swipeCell() const { return _swipeCell; }
    const std::shared_ptr<UILabel>& titleLabel() const { return _titleLabel; }
    const UIBarButtonItemPtr& barButtonPlay() const { return _barButtonPlay; }
    const UIBarButtonItemPtr& barButtonDelete() const { return _barButtonDelete; }
    const UIBarButtonItemPtr& barButtonMore() const { return _barButtonMore; }
    const UIBarButtonItemPtr& cancelButton() const { return _cancelButton; }
    const UIBarButtonItemPtr& selectAllButton() const { return _selectAllButton; }
    const UIBarButtonItemPtr& deselectAllButton() const { return _deselectAllButton; }
    const std::vector<UIBarButtonItemPtr>& toolbarItems() const { return _toolbarItems; }

    // Screen, table, row cell.
    // Lifecycle.
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidUnload() override;
    void didReceiveMemoryWarning() override;
    void willRotateToInterfaceOrientation_duration(int orientation, double duration) override;
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;
    void didRotateFromInterfaceOrientation(int fromOrientation) override;
    unsigned supportedInterfaceOrientations() override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    bool canBecomeFirstResponder() const override { return true; }

    // The six observations of an appearance; removeObserver leaves the network one.
    void addObserver();
    void removeObserver();
    // Switches the preference and reloads through runLoadOnLoadQueue: on the loads' queue,
    // after a load running there; it neither tests nor sets the load guard.
    void hideOnlineContent(bool hide);
    void clickHideOnlineContent() { hideOnlineContent(true); }
    void clickShowOnlineContent() { hideOnlineContent(false); }
    // The body of one album load, on loadQueue: queues the loading indicator, reads
    // the photo manager (updateEvents / updatePhotoLibrary, which queue their results),
    // then queues the thumbnails and refreshScreen. It leaves loadDataThread alone: the load
    // that set it clears it with a main-queue hand-off queued after this body returned.
    void checkHideOnlineAlbum();
    // The loading indicator, the table or the empty page.
    void refreshScreen();
    void showDisplayNoItem();
    void setupNavigationBarRightItems();
    void countItemMarginWidth();
    void handleNetworkStatusChanged(const NSNotification& note);
    void showAlbumDetail(const QXPAlbumPtr& album);
    void viewDetailDone() override;
    void tapDetailView(UIGestureRecognizer* sender);
    void showSettingPage();
    void setViewUnload(bool unloaded);

    // Table (own and search results).
    int tableView_numberOfRowsInSection(UITableView* table, int section) override;
    CGFloat tableView_heightForRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    CGFloat tableView_heightForFooterInSection(UITableView* table, int section) override;
    UIViewPtr tableView_viewForFooterInSection(UITableView* table, int section) override;
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    void tableView_didSelectRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    void tableView_didDeselectRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    void clickThumbnail(QXPAlbumThumbnailView* tile) override;
    // YES hides the album's download button.
    bool checkShowDownloadButton(const QXPAlbumPtr& album);
    // The index of the first album with that thumbnail object id (0 when none).
    int getAlbumsIndex(const std::string& thumbnailObjectId);
    // Tablet tiles per row for an orientation, and the x of tile slot `slot`.
    static int tilesPerRow(int orientation);
    static CGFloat tileX(int slot, bool landscape);
    // The album at `index` of a table (the search results' or the shown list), or null.
    QXPAlbumPtr albumAtIndex(UITableView* table, int index);
    // The counts text of an album as the table shows it.
    std::string countsText(const QXPAlbumPtr& album);
    // Whether `table` is the search display's results table.
    bool isResultsTable(UITableView* table) const;

    // The operations of the other sections that this one calls (each defined in its own
    // file).
    // Loading, refresh, thumbnails, cloud-PC status, cast buttons, notification handlers:
    void checkIfNeedReloadAlbum();
    void runLoadDataThread();
    void updateEvents();
    void updatePhotoLibrary();
    void updateCameraRoll();
    void showLoadDataView();
    void dismissLoadDataView();
    void reloadTableview();
    void hideSearchBar();
    void refreshAlbumThumbnail();
    void addPullToRefreshHeader();
    void removePullToRefreshHeader();
    void stopPullToRefresh();
    void checkCloudPcStatus();
    void didClickChromecastButton();
    void clickNowPlayButton(UIButton* sender);
    void clickPopView() override;
    void refreshTableHeaderDidTriggerRefresh(QXPRefreshTableHeaderView* header) override;
    bool refreshTableHeaderDataSourceIsLoading(QXPRefreshTableHeaderView* header) override;
    void handleCloudPCConnectionChange(const NSNotification& note);
    void handleVistelRefreshComplete(const NSNotification& note);
    void handleCCDSetupComplete(const NSNotification& note);
    void alassetsLibraryChangedNotification(const NSNotification& note);
    void handleChromecastConnectStatusChange(const NSNotification& note);
    void handleChromecastDeviceChange(const NSNotification& note);
    void handleChromecastStreamStatusChange(const NSNotification& note);
    // Selection, toolbar, album actions and downloads, camera:
    void onDownloadComplete(const NSNotification& note);
    void onProgressUpdate(const NSNotification& note);
    void didClickRightButton(UIButton* sender);
    void didClickCameraButton();
    void cancelDeleteMode();
    void hidePopup();
    void swipeDelete(UIGestureRecognizer* recognizer);
    bool setSelectAlbum_forIpad(std::optional<NSIndexPath> indexPath, int index) override;
    void checkIsSelectAll();
    void didClickDownloadButton(NSIndexPath indexPath) override;
    void didClickDownloadButton(QXPAlbumThumbnailView* tile) override;
    void removeCache(QXPAlbumListCell* cell) override;
    void removeCloudAlbum(QXPAlbumListCell* cell) override;

    // Loading, refresh, thumbnails, cloud-PC status and cast buttons.
    // Loading. The load entry of the hide-online-content switch: `first` (the switch's
    // own steps) and then the load body (checkHideOnlineAlbum) queued on loadQueue,
    // behind a running load and ahead of later ones; it leaves the one-load guard alone
    // (it neither waits for nor clears loadDataThread), so the switch always reloads and
    // two loads never run at once. checkHideOnlineAlbum does not clear loadDataThread
    // either: the load thread that queued it does, after the body's main-queue steps.
    void runLoadOnLoadQueue(std::function<void()> first);
    // The serial queue "albumlistVC.queue" every load runs on (made once, any thread).
    dispatch_queue_t loadQueue();
    // The empty page's type: the Photos tab 3; the Events tab 8 with online content
    // hidden, else 7 while no cloud PC is assigned (status 0) and 3 for any other status.
    static int noItemPageType(bool eventsTab, bool hideOnlineContent, int32_t cloudPCStatus);
    // The cloud manager whose setup the load check waits for (none: the shared one).
    std::shared_ptr<QXCCDManager> cloudManager() const;
    void setCloudManager(std::shared_ptr<QXCCDManager> manager);

    // Thumbnails. A downloaded poster (object id, its file as the download engine names it:
    // a file URL, or a plain path): read on the calling thread, stored and its row reloaded
    // on the main queue; unknown ids and unreadable files change nothing.
    void updateAlbumThumbnail_setPath(const std::string& objectId, const std::string& fileAddress);
    // The table row that shows the album at `index`: on a tablet index / 5 in landscape
    // and index / 4 in portrait; on a phone the index.
    static int thumbnailRowForIndex(int index, bool pad, int orientation);

    // Pull-to-refresh, the pop view's tap, settings.
    void scrollViewDidScroll(UIScrollView* scroll) override;
    void scrollViewDidEndDragging_willDecelerate(UIScrollView* scroll, bool decelerate) override;
    void clickRefresh();
    void clickSettingButton();
    bool isSearchActive() const;

    // The toast over the list (made on first use), 3 s at the bottom of the view.
    void showQXToast(const std::string& text);

    // Cast buttons: the bar items again after a cast state change; the cast device sheet
    // on screen, or null.
    void chromecastConnectStatusChange();
    std::shared_ptr<QXPCastDeviceSheet> castSheet() const;

    // Search (the results table reads searchResults and albumThumbnailForSearch).
    void searchDisplayControllerWillBeginSearch(UISearchDisplayController* controller) override;
    void searchDisplayControllerWillEndSearch(UISearchDisplayController* controller) override;
    void searchDisplayControllerDidEndSearch(UISearchDisplayController* controller) override;
    void searchDisplayController_didLoadSearchResultsTableView(UISearchDisplayController* controller,
                                                               UITableView* table) override;
    bool searchDisplayController_shouldReloadTableForSearchString(UISearchDisplayController* controller,
                                                                  const std::string& text) override;
    bool searchDisplayController_shouldReloadTableForSearchScope(UISearchDisplayController* controller,
                                                                 int scope) override;
    void searchBarCancelButtonClicked(UISearchBar* bar) override;
    void filterContentForSearchText_scope(const std::string& text, const std::string& scope);
    void refreshAlbumThumbnailForSearchPage();
    void freeSearchTempData();
    std::shared_ptr<QXPListSearch> listSearch();

    // Selection mode, toolbar and actions; album downloads, cache removal and deletion.
    // Selection mode. Entering starts a new, empty selection; the title counts it and the
    // enabling rules decide what the toolbar offers.
    void setSelectMode();
    void resetSelectedMode();
    // The selection items (or, with a swipe panel open, its Cancel item) on the bars; the
    // right items are put aside once and come back when the mode ends.
    void setupToolbar();
    void updateSelectItemCounts();
    std::string updateSelectedItemsToTitle(int count);
    void setSelectDeselectAllButton(bool offerSelectAll);
    void doSelectAll();
    void doDeselectAll();
    void checkSelectItemsForToolbar();
    // The sheets: the More sheet's rules, the More and Delete sheets of the selection, and
    // the one answer to every sheet and alert of this screen.
    bool checkSelectItemNeedDownload();
    bool checkSelectItemNeedRemoveCache();
    void didClickMoreButton();
    void createMoreActionSheet();
    void didClickDeleteButton();
    void actionSheet_clickedButtonAtIndex(UIActionSheet* sheet, int index) override;
    void actionSheet_didDismissWithButtonIndex(UIActionSheet* sheet, int index) override;
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;
    void alertView_clickedButtonAtIndex(UIAlertView* alert, int index) override;
    // Slideshows: of every album (the menu) or of the selection, in the shared album order.
    void playSlideShow();
    void sortAlbumForSlideShow();
    void didClickPlayButton();
    void openInPhotoViewer(const QXPPhotoDataSourcePtr& source);
    // Deletes the selected albums from all devices; the toast counts the deleted ones and
    // the problem alert follows when not all were.
    void deleteFromAllDevices();
    // The check before every cloud action (QXPNetworkCheck, this screen hearing the
    // mobile-network alert); a missing continuation does nothing.
    void checkNetworkScenarios(std::function<void(bool)> continuation);
    // The cloud manager the check asks (none: the shared one), and the photo manager the
    // actions use (none: the process's).
    void setNetworkCheckManager(std::shared_ptr<QXCCDManager> manager) { networkCheckManager_ = std::move(manager); }
    void setAlbumPhotoManager(QXPPhotoManagerPtr manager) { photoManager_ = std::move(manager); }
    QXPPhotoManagerPtr albumPhotoManager() const;
    // Downloads and cache removals of the selection; both completions run once, after the
    // last album (at once for none), on the photo manager's delivering thread.
    void doDownload();
    void doRemoveCache();
    void downloadAlbums_callback(const std::vector<QXPAlbumPtr>& albums, std::function<void()> completion);
    void removeCacheByAlbums_callback(const std::vector<QXPAlbumPtr>& albums, std::function<void()> completion);
    // A scroll closes an open swipe panel.
    void scrollViewWillBeginDragging(UIScrollView* scrollView) override;
    void imagePickerController_didFinishPickingMediaWithInfo(UIImagePickerController* picker, const NSDictionary& info);
    // The album of a row: the search result while a search runs, else the shown album;
    // null outside the list.
    QXPAlbumPtr albumOfRow(int row);
    bool searchIsRunning() const;
    // Reloads the search results while a search runs, else the table.
    void reloadShownTable();
    // The badge of active offline downloads over the menu button.
    void showDownloadPopView();

protected:
    std::shared_ptr<QXPAlbumListViewController> self() {
        return std::static_pointer_cast<QXPAlbumListViewController>(shared_from_this());
    }
    // The button of a bar item: 32 x 32, `imageName` for the normal state.
    UIButtonPtr barButton(const std::string& imageName);
    // The phone row and the tablet row of `path`.
    UITableViewCellPtr phoneCell(UITableView* table, NSIndexPath path);
    UITableViewCellPtr padCell(UITableView* table, NSIndexPath path);
    // The poster of an album (placeholder when none is known).
    UIImagePtr posterImage(const QXPAlbumPtr& album, bool tablet);
    // Pushes the photo list of `album`.
    void openAlbum(const QXPAlbumPtr& album);

    bool _initWithEvents = false;
    bool _isSearchMode = false;
    std::shared_ptr<std::vector<QXPAlbumPtr>> _displayAlbums;
    std::vector<QXPAlbumPtr> searchResults_;
    std::shared_ptr<std::vector<QXPAlbumPtr>> _forSearchAlbums;
    std::shared_ptr<std::vector<QXPAlbumPtr>> _selectedAlbums;
    std::map<std::string, UIImagePtr> albumThumbnail_;
    std::shared_ptr<std::map<std::string, UIImagePtr>> albumThumbnailForSearch_;
    std::vector<QXPAlbumPtr> onlineAlbums_;
    std::atomic<bool> isHideOnlineContent_{false};
    bool canUseNetwork_ = false;
    bool _canUseMobileNetwork = false;
    bool _cloudOnline = true;
    int _currentOrientation = 0;
    int _thumbnailMarginWidth = kPortraitMargin;
    double refreshTimePhotos_ = 0;
    double refreshTimeEvents_ = 0;
    std::shared_ptr<NSThread> loadDataThread_;  // std::atomic_load / std::atomic_store only
    std::mutex loadLock_;                      // the test and the setting of loadDataThread_
    // A trigger skipped while a load ran: that load may have read the library before what
    // the trigger is about arrived, so its end checks for an update once more.
    bool checkAfterLoad_ = false;              // under loadLock_
    dispatch_queue_t _refreshCameraRollQueue;
    dispatch_queue_t _albumListQueue;
    bool _isSelectMode = false;
    bool _isSelectAll = false;
    bool _isDeleteMode = false;
    std::weak_ptr<UITableView> tableView_;
    std::weak_ptr<UISearchBar> searchBar_;
    std::weak_ptr<UIImageView> woodenBar_;
    std::weak_ptr<UIView> detailView_;
    std::shared_ptr<UISearchDisplayController> searchController_;
    UIPopoverControllerPtr popover_;
    std::shared_ptr<QXPDetailViewController> detailViewcontroller_;
    int32_t _viewHeight = 0;
    UIButtonPtr _menuButton;
    UIBarButtonItemPtr barButtonChromecast_;
    std::vector<UIBarButtonItemPtr> _rightBarButtons;
    UIViewPtr _titleView;
    UIActionSheetPtr _actionSheet;
    QXPNoItemViewPtr displayNoItemView_;
    // Pull-to-refresh, the loading indicator, the toast.
    std::shared_ptr<QXPRefreshTableHeaderView> refreshHeaderView_;
    bool _reloading = false;
    std::shared_ptr<UIActivityIndicatorView> _loadDataIndicator;
    QXToastPtr _qxToast;
    // The row whose swipe panel is open, or null.
    std::shared_ptr<QXPAlbumListCell> _swipeCell;
    // Selection mode's title and items (each made once), in toolbar order.
    std::shared_ptr<UILabel> _titleLabel;
    UIBarButtonItemPtr _barButtonPlay, _barButtonDelete, _barButtonMore;
    UIBarButtonItemPtr _cancelButton, _selectAllButton, _deselectAllButton;
    std::vector<UIBarButtonItemPtr> _toolbarItems;

    // Screen and table.
    // The observation names this screen holds now (one registration per name).
    std::vector<std::string> observed_;
    // Loading, refresh, thumbnails, cloud-PC status and cast buttons.
    // The end of the load `load` (main queue): the guard cleared if it is still that load.
    void endLoad(const std::shared_ptr<NSThread>& load);
    // A poster read from its file, stored and its row reloaded (main queue).
    void applyAlbumThumbnail(const std::string& objectId, const UIImagePtr& image);
    // The pull's end; `reloadFollows` when a check for new albums comes after it.
    void finishPullToRefresh(bool reloadFollows);
    // The loading indicator removed unless a load runs or the list has not loaded yet.
    void dismissLoadDataViewUnlessLoading();
    std::shared_ptr<QXCCDManager> cloudManager_;  // std::atomic_load / std::atomic_store only
    std::shared_ptr<QXPListSearch> listSearch_;
    // A load has applied the tab's albums once (set on the main queue, read anywhere).
    std::atomic<bool> tabLoaded_{false};
    // Selection mode, toolbar and album actions.
    // A Cancel item as the selection and a swipe panel show it.
    UIBarButtonItemPtr makeCancelItem();
    // The right items put aside by setupToolbar come back (once).
    void restoreRightItems();
    // Shows `sheet` (kept in _actionSheet): on a tablet from `tabletAnchor`, else in the
    // parent's tab bar controller's view.
    void showSheet(const UIActionSheetPtr& sheet, const UIBarButtonItemPtr& tabletAnchor);
    void downloadOneAlbum(const QXPAlbumPtr& album);
    // The collected items of a slideshow, once every album delivered.
    void playCollectedItems(std::vector<QXPPhotoPtr> items);
    std::shared_ptr<QXPCameraPickerForwarder> cameraDelegate();
    bool rightItemsSaved_ = false;  // _rightBarButtons holds the items put aside
    std::shared_ptr<QXCCDManager> networkCheckManager_;
    QXPPhotoManagerPtr photoManager_;
    std::shared_ptr<QXPCameraPickerForwarder> cameraDelegate_;
};
using QXPAlbumListViewControllerPtr = std::shared_ptr<QXPAlbumListViewController>;

#endif
