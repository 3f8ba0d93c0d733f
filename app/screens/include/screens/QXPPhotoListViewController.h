// The photo list screen: the photos and videos of one album as rows of thumbnail tiles.
// It has two roles, fixed at construction:
// - an album's list, pushed by the album list or by this screen's own search results, for
//   one album of any type (device group, all device photos, cloud album, the cloud photo
//   library, events);
// - the Photrail list, the root of the third tab (initPhotrailAlbum).
//
// Items load on a thread of the screen's own, one load at a time, through the photo
// manager; every delivered batch is applied on the main queue. On a tablet the cloud
// photo library is shown in month sections, newest month first, each headed
// "<full month>, <year>"; everywhere else one section. Tiles show the newest item first:
// the tile at position p of a section shows item total - 1 - p.
//
// The class is split over files by concern: the screen (construction, lifecycle,
// observers, bar items, title), the table, and loading with the empty states here; the
// other concerns (tiles and taps, selection, opening the viewer; share, delete, menus and
// downloads; notification handlers, search, pull-to-refresh, slideshow, Photrail page,
// camera) in their own files and sections below.
//
// Thread safety: main thread only, except the load thread's body (getPhoto) and its
// delivery block, which touch no screen state but the load thread reference (under the
// load lock) and hand every batch to the main queue.
#ifndef ZQE_APP_SCREENS_QXPPHOTOLISTVIEWCONTROLLER_H
#define ZQE_APP_SCREENS_QXPPHOTOLISTVIEWCONTROLLER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/NSOperation.h"
#include "foundation/NSNotificationCenter.h"
#include "output/QDShareManager.h"
#include "photos/QXPCloudPhotoManager.h"
#include "photos/QXPPhoto.h"
#include "photos/QXPPhotoDataSource.h"
#include "screens/QXPDetailViewController.h"
#include "screens/QXPListShare.h"
#include "screens/QXPPhotoListCell.h"
#include "screens/QXPPhotoViewerViewController.h"
#include "ui/QXAlertView.h"
#include "ui/QXListWidgets.h"
#include "ui/QXLoadingView.h"
#include "ui/QXMediator.h"
#include "ui/QXPNoItemView.h"
#include "ui/QXPRefreshTableHeaderView.h"
#include "ui/QXSmallControls.h"
#include "uikit/UIAlertView.h"
#include "uikit/UIControls.h"
#include "uikit/UIGestureRecognizer.h"
#include "uikit/UIImageView.h"
#include "uikit/UIPopoverController.h"
#include "uikit/UISearchBar.h"
#include "uikit/UITableView.h"
#include "uikit/UIViewController.h"
#include "output/QXPChromecastManager.h"
#include "screens/QXPCameraCapture.h"
#include "screens/QXPListSearch.h"
#include "screens/QXPListSlideshow.h"
#include "screens/QXPPhotrailEnabler.h"
#include "ui/QXToast.h"

class QXPAlbumListCell;
class UIImagePickerControllerDelegate;

class QXPPhotoListViewController : public QXViewController,
                                   public QXPPhotoListViewerOpener,
                                   public QXPPhotoListThumbViewController,
                                   public UITableViewDelegate,  // also the scroll-view delegate
                                   public UITableViewDataSource,
                                   public UISearchDisplayDelegate,
                                   public UISearchBarDelegate,
                                   public UIActionSheetDelegate,
                                   public UIAlertViewDelegate,
                                   public QXAlertViewDelegate,
                                   public UIGestureRecognizerDelegate,
                                   public QXPNoItemViewDelegate,
                                   public QXPRefreshTableHeaderDelegate,
                                   public QXPPopViewDelegate,
                                   public QXPAlbumThumbnailViewDelegate,
                                   public QXPDetailDelegate {
public:
    // Interface orientations (the platform's numbers).
    static constexpr int kPortrait = 1;
    static constexpr int kPortraitUpsideDown = 2;
    static constexpr int kLandscapeLeft = 3;
    static constexpr int kLandscapeRight = 4;

    // The album role: make it with init, then setAlbum, setAlbumName and setPhotoCounts
    // (the album's itemCount), then push it.
    static std::shared_ptr<QXPPhotoListViewController> init();
    // The Photrail list (the root of the third tab); observes the refresh start and end,
    // the Photrail count and download completion from here to its end.
    static std::shared_ptr<QXPPhotoListViewController> initPhotrailAlbum();
    QXPPhotoListViewController();
    ~QXPPhotoListViewController() override;

    // --- fields of the screen ---
    const QXPAlbumPtr& album() const { return album_; }
    void setAlbum(QXPAlbumPtr a) { album_ = std::move(a); }
    const std::string& albumName() const { return albumName_; }
    void setAlbumName(std::string name) { albumName_ = std::move(name); }
    int32_t photoCounts() const { return photoCounts_; }
    void setPhotoCounts(int32_t n) { photoCounts_ = n; }
    bool isPhotrailPhotoList() const { return _isPhotrailPhotoList; }
    bool isEnablePhotrail() const { return isEnablePhotrail_; }
    void setIsEnablePhotrail(bool on) { isEnablePhotrail_ = on; }
    bool isNeedToUpdatePhotoList() const { return isNeedToUpdatePhotoList_; }
    // Sent by the viewer when it closes.
    void setIsNeedToUpdatePhotoList(bool needUpdate) override { isNeedToUpdatePhotoList_ = needUpdate; }
    double refreshTime() const { return refreshTime_; }
    void setRefreshTime(double t) { refreshTime_ = t; }
    int willUIInterfaceOrientationTo() const { return _willUIInterfaceOrientationTo; }
    bool isSelectItemMode() const { return _isSelectItemMode; }
    bool isNeededDeleteAfterDisappear() const { return _isNeededDeleteAfterDisappear; }
    const UIButtonPtr& menuButton() const { return _menuButton; }
    const UIBarButtonItemPtr& barButtonCamera() const { return _barButtonCamera; }
    const UIBarButtonItemPtr& barButtonChromecast() const { return barButtonChromecast_; }
    void setBarButtonChromecast(UIBarButtonItemPtr b) { barButtonChromecast_ = std::move(b); }
    const std::vector<UIBarButtonItemPtr>& rightBarButtons() const { return _rightBarButtons; }
    const std::shared_ptr<QXPRefreshTableHeaderView>& refreshHeaderView() const { return refreshHeaderView_; }
    void setRefreshHeaderView(std::shared_ptr<QXPRefreshTableHeaderView> v) { refreshHeaderView_ = std::move(v); }
    const std::vector<QXPPhotoPtr>& shareArray() const { return _shareArray; }
    // Month key ("YYYYMM") to the month's items, oldest first; none outside a month load.
    const std::shared_ptr<std::map<std::string, std::vector<QXPPhotoPtr>>>& sections() const { return _sections; }
    // The keys of sections, newest month first.
    const std::vector<std::string>& allMonths() const { return _allMonths; }
    const std::vector<QXPAlbumPtr>& searchResults() const { return searchResults_; }
    void setSearchResults(std::vector<QXPAlbumPtr> r) { searchResults_ = std::move(r); }

    // Properties.
    UITableViewPtr tableView() const { return tableView_.lock(); }
    void setTableView(const UITableViewPtr& v) { tableView_ = v; }
    UIImageViewPtr woodenBar() const { return woodenBar_.lock(); }
    void setWoodenBar(const UIImageViewPtr& v) { woodenBar_ = v; }
    UIViewPtr noItemsView() const { return noItemsView_.lock(); }
    void setNoItemsView(const UIViewPtr& v) { noItemsView_ = v; }
    UIViewPtr detailView() const { return detailView_.lock(); }
    void setDetailView(const UIViewPtr& v) { detailView_ = v; }
    std::shared_ptr<UISearchBar> searchBar() const { return searchBar_.lock(); }
    void setSearchBar(const std::shared_ptr<UISearchBar>& v) { searchBar_ = v; }
    const std::shared_ptr<UISearchDisplayController>& searchController() const { return searchController_; }
    void setSearchController(std::shared_ptr<UISearchDisplayController> c) { searchController_ = std::move(c); }
    const UIPopoverControllerPtr& popover() const { return popover_; }
    void setPopover(UIPopoverControllerPtr p) { popover_ = std::move(p); }
    int32_t selectedPhotoCount() const { return selectedPhotoCount_; }
    void setSelectedPhotoCount(int32_t n) { selectedPhotoCount_ = n; }
    std::vector<QXPPhotoPtr>& tmpSelectedPhotos() { return tmpSelectedPhotos_; }
    std::vector<QXPPhotoPtr>& selectedPhotos() { return selectedPhotos_; }
    // The cloud photo library's flat batches gathered so far; none outside a load.
    const std::shared_ptr<std::vector<QXPPhotoPtr>>& tmpPhotos() const { return tmpPhotos_; }
    std::vector<QXPPhotoPtr>& shareItemNeedDownloadArray() { return shareItemNeedDownloadArray_; }
    std::map<std::string, UIImagePtr>& albumThumbnailForSearch() { return albumThumbnailForSearch_; }
    bool isShowNoEnablePhotrailPage() const { return isShowNoEnablePhotrailPage_; }
    void setIsShowNoEnablePhotrailPage(bool on) { isShowNoEnablePhotrailPage_ = on; }
    bool canAccessCameraRoll() const { return canAccessCameraRoll_; }
    void setCanAccessCameraRoll(bool on) { canAccessCameraRoll_ = on; }
    const std::shared_ptr<QXPIconLabel>& notEnablePhotrailLabel() const { return notEnablePhotrailLabel_; }
    void setNotEnablePhotrailLabel(std::shared_ptr<QXPIconLabel> l) { notEnablePhotrailLabel_ = std::move(l); }
    const std::shared_ptr<QXPDetailViewController>& detailViewcontroller() const { return detailViewcontroller_; }
    void setDetailViewcontroller(std::shared_ptr<QXPDetailViewController> c) { detailViewcontroller_ = std::move(c); }
    // Made on first read.
    QDShareManagerPtr shareManager();
    void setShareManager(QDShareManagerPtr m) { shareManager_ = std::move(m); }
    std::shared_ptr<QXLoadingView> qxLoadingView();
    QXPPhotoDataSourcePtr photoListDataSource();
    void setPhotoListDataSource(QXPPhotoDataSourcePtr d) { photoListDataSource_ = std::move(d); }
    // The load in progress, or null (read and written atomically).
    std::shared_ptr<NSThread> getPhotoThread() const { return std::atomic_load(&getPhotoThread_); }
    void setGetPhotoThread(std::shared_ptr<NSThread> t) { std::atomic_store(&getPhotoThread_, std::move(t)); }
    const std::shared_ptr<QXPInfoPanelView>& infoPanel() const { return infoPanel_; }
    void setInfoPanel(std::shared_ptr<QXPInfoPanelView> p) { infoPanel_ = std::move(p); }
    const std::shared_ptr<QXPAlbumListCell>& swipeCell() const { return swipeCell_; }
    void setSwipeCell(std::shared_ptr<QXPAlbumListCell> c) { swipeCell_ = std::move(c); }
    // Loading and empty states.
    const std::shared_ptr<UIActivityIndicatorView>& loadDataIndicator() const { return _loadDataIndicator; }
    // The empty-state page shown, or null.
    const QXPNoItemViewPtr& noItemPage() const { return displayNoItemView_; }
    const UIViewPtr& hintView() const { return _hintView; }

    // Screen, table, loading and empty states.
    // Lifecycle.
    void loadView() override;
    void viewDidLoad() override;
    void viewDidUnload() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void didReceiveMemoryWarning() override;
    void willRotateToInterfaceOrientation_duration(int orientation, double duration) override;
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    bool canBecomeFirstResponder() const override { return true; }

    // The album role's five observations, at every appearance and disappearance.
    void addObserver();
    void removeObserver();
    // Whether the cloud PC can be reached: NO only when the media server is offline.
    bool checkCloudPCReachability();
    void setupNavigationRightItems();
    // Shows the table, an empty state or the Photrail hint after the items changed.
    void refreshScreen();
    void report_memory();
    void tapDetailView(UIGestureRecognizer* recognizer);

    // Table (both tables: the own one and the search results).
    int numberOfSectionsInTableView(UITableView* table) override;
    int tableView_numberOfRowsInSection(UITableView* table, int section) override;
    CGFloat tableView_heightForRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    CGFloat tableView_heightForHeaderInSection(UITableView* table, int section) override;
    UIViewPtr tableView_viewForHeaderInSection(UITableView* table, int section) override;
    CGFloat tableView_heightForFooterInSection(UITableView* table, int section) override;
    UIViewPtr tableView_viewForFooterInSection(UITableView* table, int section) override;
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    void tableView_didSelectRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    void scrollViewDidEndDragging_willDecelerate(UIScrollView* scroll, bool decelerate) override;
    // Month sections: tablet and the cloud photo library only.
    bool isMonthMode() const;
    // Tiles per row for an interface orientation: phone 3 / 4, tablet 4 / 5.
    int tilesPerRow(int orientation) const;
    // Rows outside month mode: ceil(photoCounts / n).
    int getRowNumbers();
    void setupThumbnail_thumbIndex_indexAtRow_totalCounts_soureceCell(NSIndexPath path, int32_t thumbIndex,
                                                                      int32_t indexAtRow, int32_t totalCounts,
                                                                      const QXPPhotoListCellPtr& cell);
    void layoutThumbnailUI_thumbView_section(int32_t index, const QXPPhotoListThumbViewPtr& tile, int32_t section);
    void checkThumbViewIsNeedCheck_isCheck(const QXPPhotoListThumbViewPtr& tile, bool isCheck);
    // A found album's tile of the tablet search results (its tag is the result index):
    // pushes that album's list.
    void clickThumbnail(QXPAlbumThumbnailView* tile) override;
    // "<full month>, <year>" for a month key "YYYYMM".
    static std::string monthHeaderText(const std::string& key);

    // Loading.
    void reloadPhoto();
    // Starts a load unless one runs (a request while one runs is dropped).
    void callThreadToGetPhoto();
    // The load thread's body.
    void getPhoto();
    void showLoadDataView();
    void dismissLoadDataView();
    void displayNoItemView();
    void setupNoItemView();
    void displayAccessPhotoPermissionValue();
    void checkShowEnablePhotrailHint();
    void photoChangeNotification(const NSNotification& note);

    // The operations of the other sections that this one calls (each defined in its own
    // file).
    // Tiles, selection, viewer and details:
    void didSelectThumbAtIndex(QXPPhotoListThumbView* tile) override;
    void didClickStatusIcon(QXPPhotoListThumbView* tile) override;
    void didClickRightButton(UIButton* sender);
    void viewDetailDone() override;
    void closeHint(UIButton* sender);
    // Share, delete, menus, downloads:
    void hidePopup();
    void onDownloadComplete(const NSNotification& note);
    void onProgressUpdate(const NSNotification& note);
    void removeAlbum(UIButton* sender);
    void removeCache(UIButton* sender);
    void didClickDownloadButton(UIButton* sender);
    void swipeDelete(UIGestureRecognizer* recognizer);
    void didClickDownloadButton(QXPAlbumThumbnailView* tile) override;
    // Notifications, cast, search, pull-to-refresh, slideshow, Photrail, camera:
    void handleNetworkStatusChanged(const NSNotification& note);
    void handleDeviceConnectionChange(const NSNotification& note);
    void handleVistelRefreshComplete(const NSNotification& note);
    void handleVistelRefreshStart(const NSNotification& note);
    void handlePhotrailCount(const NSNotification& note);
    void handleRefreshCameraRoll(const NSNotification& note);
    void handleChromecastConnectStatusChange(const NSNotification& note);
    void handleChromecastDeviceChange(const NSNotification& note);
    void handleChromecastStreamStatusChange(const NSNotification& note);
    void didClickChromecastButton();
    void clickNowPlayButton(UIButton* sender);
    void hideSearchBar();
    void addPullToRefreshHeader();
    void removePullToRefreshHeader();
    void refreshTableHeaderDidTriggerRefresh(QXPRefreshTableHeaderView* header) override;
    bool refreshTableHeaderDataSourceIsLoading(QXPRefreshTableHeaderView* header) override;
    void clickPopView() override;
    void playSlideshow();
    void setPhotrailTitle();
    void checkReloadPhotrailPhotos();
    void updatePhotrailUploadStatus();
    void notEnablePhotrailHint();
    void removeEnablePhotrailHint();
    void setupHaveNotEnablePhotrailPage();
    void clickNoItemsPageButton(int noItemType) override;
    void setInfoPanelFrameForOrientation(int orientation);
    void didClickCameraButton();
    void initNoItemsCameraHint();
    void releaseNoItemsCameraHint();
    void rotateHintView(int orientation);
    void tapCameraHintView();

    // Tile and row, selection mode, viewer and details, tap dispatch, network scenarios.
    // The shown album's type (0 without an album).
    int albumType() const;
    // Selection mode. The menu's STRING_SELECT_ITEM entry enters it with its title; a
    // sender titled STRING_CANCEL leaves it instead.
    void didClickSelectItem(const std::string& senderTitle);
    // Leaves selection mode (a no-op outside it): bars, toolbar, tab bar, pull-to-refresh
    // header and search bar back; the selection dropped; an open sheet dismissed.
    void resetSelectedMode();
    void doSelectAll();
    void doDeselectAll();
    // YES shows the select-all button, NO the deselect-all button.
    void setSelectAll(bool show);
    // The title for `count` selected items and the action buttons the selection allows
    // (`photoCount`: the selected still photos, which the slideshow needs).
    void updateTitleAndCheckToolbarItems_photoCount(int count, int photoCount);
    std::string updateSelectedItemsToTitle(int count);
    // The item sheet of a control: tag 1 the share entries, tag 2 the delete question;
    // nothing for other tags or without selected items.
    void processSelectedItems(int senderTag);
    bool isSelectAll() const { return _isSelectAll; }
    const UIBarButtonItemPtr& barButtonPlay() const { return _barButtonPlay; }
    const UIBarButtonItemPtr& barButtonShare() const { return _barButtonShare; }
    const UIBarButtonItemPtr& barButtonDelete() const { return _barButtonDelete; }
    const UIBarButtonItemPtr& barButtonMore() const { return _barButtonMore; }
    const UIBarButtonItemPtr& selectAllButton() const { return _selectAllButton; }
    const UIBarButtonItemPtr& deselectAllButton() const { return _deselectAllButton; }
    const UIBarButtonItemPtr& cancelButton() const { return _cancelButton; }
    const std::shared_ptr<UILabel>& titleLabel() const { return _titleLabel; }
    const UIActionSheetPtr& actionSheet() const { return _actionSheet; }

    // Viewer and details. Opens the viewer on a copy of the list at `index` (the photo is
    // not read); on a tablet's cloud photo library the months joined, oldest first.
    void openInPhotoViewerAtIndex_photo(int32_t index, const QXPPhotoPtr& photo);
    // A slideshow in the viewer over `dataSource` (-1: its last item); nothing for an empty one.
    void openInPhotoViewer_isReplay_atIndex(const QXPPhotoDataSourcePtr& dataSource, bool isReplay, int32_t index);
    // A QXPPhoto's or QXPAlbum's details: pushed on a phone, a panel over the list on a
    // tablet (which ends selection mode).
    void showPhotoDetail(const std::shared_ptr<NSObject>& object);
    // The hint toolbar with the number removed; it closes by its button, by undo, or after
    // 3 s unless it closed or selection mode changed first.
    void showDeleteHint(int count);
    void hideDeleteHint();
    void undo(UIButton* sender);
    // "%0.2f KB" up to 1 MiB (negative counts included), else "%0.2f MB".
    static std::string getFileSize(int64_t bytes);
    bool isDeleteHintPending() const { return deleteHintTimer_ && deleteHintTimer_->isValid(); }

    // Taps. The item a tile shows, and the index the viewer gets for it; null when the
    // tile's place holds no item.
    QXPPhotoPtr photoOfThumbView(const QXPPhotoListThumbView* tile, int32_t* viewerIndex);
    int32_t currentIndex() const { return _currentIndex; }
    int32_t currentSection() const { return _currentSection; }
    // The check before a cloud action (QXPNetworkCheck, with this screen hearing the
    // mobile-network alert); a missing continuation does nothing.
    void checkNetworkScenarios(std::function<void(bool)> continuation);
    // The cloud manager the check asks and wakes the PC with (none: the shared one).
    void setNetworkCheckManager(std::shared_ptr<QXCCDManager> manager) { networkCheckManager_ = std::move(manager); }
    void allowToAccessPhotos();
    void checkCameraRollAccessStatus();

    // Share, save and contact, deleting, menus and alert buttons, album and photo
    // downloads.
    // Share. A selection with items not on the device asks to download them first
    // (QXPListShare); the share itself hands the records to the share front (system 6 on)
    // or shows the screen's own mail / open-in / print sheet.
    void share(UIButton* sender);
    int checkIfNeedDownload();
    void shareToEmailByShareManager();
    void popupShareActionSheet();
    void clickShareToEmail();
    void clickShareToOpenIn();
    void clickShareToPrint();
    void openInByShareManager(const NSURL& url);
    void printByShareManager(const NSURL& url);
    // The download-first road of the share (made on first use).
    std::shared_ptr<QXPListShare> listShare();

    // Deleting. The toolbar's confirmation sheet; Photrail items from this device, other
    // items from all devices (after the network check); the search results' swipe panel.
    void createDeletePhotoConfirmActionSheet();
    void deleteFromThisDevice();
    void deleteFromAllDevices();
    void cancelDeleteMode();
    void deletePhotoConfirm(UIButton* sender);
    // The STRING_DELETE entry: the selection leaves the shown list, the hint offers undo.
    void removeSelectedFromList();
    bool isDeleteMode() const { return _isDeleteMode; }
    // The toast over the list (the text used as a format with `count`).
    void showDeletedToast(int count);

    // Menus and alert buttons, dispatched by the pressed button's title.
    void doClickBarButtonItemEvent(UIBarButtonItem* item);
    void createMoreActionSheet();
    void actionSheet_clickedButtonAtIndex(UIActionSheet* sheet, int index) override;
    void actionSheet_didDismissWithButtonIndex(UIActionSheet* sheet, int index) override;
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;
    void alertView_clickedButtonAtIndex(UIAlertView* alert, int index) override;
    void clickBackButton();
    void hideOnlineContent(bool hide);
    // The STRING_DOWNLOAD entry: the selection queued for keeping offline, in list order.
    void downloadSelectedPhotos();
    const QXPPhotoPtr& longPressPhoto() const { return _longPressPhoto; }

    // Download notifications and the search rows' album actions.
    void refreshThumbnail(const QXPPhotoPtr& photo);
    bool checkShowDownloadButton(const QXPAlbumPtr& album);
    void clickRemoveCache();
    void scrollViewWillBeginDragging(UIScrollView* scroll) override;

    // Notification handlers and cast buttons, search, pull-to-refresh, slideshow start,
    // Photrail page, camera.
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
    void filterContentForSearchText_scope(const std::string& text, const std::string& scope);
    void refreshAlbumThumbnailForSearchPage();
    void freeSearchTempData();
    std::shared_ptr<QXPListSearch> listSearch();
    bool isSearchActive() const;
    // Pull-to-refresh and small services.
    void scrollViewDidScroll(UIScrollView* scroll) override;
    void stopPullToRefresh();
    bool isReloading() const { return _reloading; }
    void showQXToast(const std::string& text);
    const QXToastPtr& qxToast() const { return _qxToast; }
    // Slideshow: the selection (selectedPhotos), and the viewer it opens.
    void forSlideshow();
    std::shared_ptr<QXPPhotoViewerViewController> openSlideshowViewer(const QXPSlideshowStart& start);
    // Photrail page.
    void setPhotrailUploadHintViewHidden(int count);
    void addPhotrailUploadInfoPanel(int count);
    std::string getPhotrailUploadingString(int count);
    void setInfoPanelFramePad(int orientation);
    void setInfoPanelFramePhone(int orientation);
    void tapNotEnablePhotrailHint();
    QXPPhotrailEnabler::Result clickEnablePhotrailButton();
    double photrailRefreshTime() const { return photrailRefreshTime_; }
    // The parts the switching-on uses (tests give their own cloud manager and uploader).
    void setPhotrailEnablerParts(QXPPhotrailEnabler::Parts parts) { photrailEnablerParts_ = std::move(parts); }
    // Camera: the picker's delegate on the list's behalf, and the picked item.
    std::shared_ptr<QXPCameraPickerForwarder> cameraDelegate();
    void imagePickerController_didFinishPickingMediaWithInfo(UIImagePickerController* picker,
                                                             const NSDictionary& info);
    bool showsCameraHint() const;
    // The cast device sheet on screen, or null.
    std::shared_ptr<QXPCastDeviceSheet> castSheet() const;

protected:
    std::shared_ptr<QXPPhotoListViewController> self() {
        return std::static_pointer_cast<QXPPhotoListViewController>(shared_from_this());
    }
    // The delivery of one batch of the load `load`, on the main queue; dropped when that
    // load was cancelled.
    void applyBatch(const std::shared_ptr<NSThread>& load, const QXPPhotoLibrary& batch, bool last);
    // The end of the load `load`: the thread reference cleared if it is still that load.
    void endLoad(const std::shared_ptr<NSThread>& load);
    // The month table (sections) made what the table and the data source count: the
    // months newest first, photoCounts, the data source's counts and month groups.
    void applyMonthTable();
    // The button of a bar item: 32 x 32, `imageName` for the normal state.
    UIButtonPtr barButton(const std::string& imageName);
    // A new row of the phone's search results: its delete, remove-cache and download
    // buttons and its swipe sent to this screen.
    void wireResultRow(QXPAlbumListCell& cell);

    QXPAlbumPtr album_;
    std::string albumName_;
    int32_t photoCounts_ = 0;
    bool _isPhotrailPhotoList = false;
    bool isEnablePhotrail_ = false;
    bool isNeedToUpdatePhotoList_ = false;
    double refreshTime_ = 0;
    int _willUIInterfaceOrientationTo = kPortrait;
    bool _isSelectItemMode = false;
    bool _isNeededDeleteAfterDisappear = false;
    UIButtonPtr _menuButton;
    UIBarButtonItemPtr _barButtonCamera;
    UIBarButtonItemPtr barButtonChromecast_;
    std::vector<UIBarButtonItemPtr> _rightBarButtons;
    std::shared_ptr<QXPRefreshTableHeaderView> refreshHeaderView_;
    std::vector<QXPPhotoPtr> _shareArray;
    std::shared_ptr<std::map<std::string, std::vector<QXPPhotoPtr>>> _sections;
    std::vector<std::string> _allMonths;
    std::vector<QXPAlbumPtr> searchResults_;

    std::weak_ptr<UITableView> tableView_;
    std::weak_ptr<UIImageView> woodenBar_;
    std::weak_ptr<UIView> noItemsView_;
    std::weak_ptr<UIView> detailView_;
    std::weak_ptr<UISearchBar> searchBar_;
    std::shared_ptr<UISearchDisplayController> searchController_;
    UIPopoverControllerPtr popover_;
    int32_t selectedPhotoCount_ = 0;
    std::vector<QXPPhotoPtr> tmpSelectedPhotos_;
    std::vector<QXPPhotoPtr> selectedPhotos_;
    std::shared_ptr<std::vector<QXPPhotoPtr>> tmpPhotos_;
    std::vector<QXPPhotoPtr> shareItemNeedDownloadArray_;
    std::map<std::string, UIImagePtr> albumThumbnailForSearch_;
    bool isShowNoEnablePhotrailPage_ = false;
    bool canAccessCameraRoll_ = false;
    std::shared_ptr<QXPIconLabel> notEnablePhotrailLabel_;
    std::shared_ptr<QXPDetailViewController> detailViewcontroller_;
    QDShareManagerPtr shareManager_;
    std::shared_ptr<QXLoadingView> qxLoadingView_;
    QXPPhotoDataSourcePtr photoListDataSource_;
    std::shared_ptr<NSThread> getPhotoThread_;  // std::atomic_load / std::atomic_store only
    std::shared_ptr<QXPInfoPanelView> infoPanel_;
    std::shared_ptr<QXPAlbumListCell> swipeCell_;

    // Loading and empty states.
    std::mutex loadLock_;  // the check-and-start of a load and the clearing of its thread
    // A reload asked for while a load ran: that load may already have read past what the
    // request was about (a photo landing meanwhile), so one more load follows it.
    bool reloadAfterLoad_ = false;  // guarded by loadLock_
    // What the next load reads, taken on the main thread when it is started (the load
    // thread reads no other screen state).
    QXPAlbumPtr loadAlbum_;
    bool loadUseBuffer_ = false;
    bool loadByMonth_ = false;
    std::shared_ptr<UIActivityIndicatorView> _loadDataIndicator;
    QXPNoItemViewPtr displayNoItemView_;
    UIViewPtr _hintView;
    // The plain view above the first row of the camera-roll album.
    UIViewPtr cameraRollTopView_;

    // Tile and row, selection mode, viewer and details, tap dispatch: helpers and fields.
    // Rows visible now reloaded without animation (selection marks).
    void reloadVisibleRows();
    void closeHintItem();
    void cancelDeleteHintTimer();
    bool _isSelectAll = false;
    UIActionSheetPtr _actionSheet;
    UIBarButtonItemPtr _cancelButton, _selectAllButton, _deselectAllButton;
    UIBarButtonItemPtr _barButtonPlay, _barButtonShare, _barButtonDelete, _barButtonMore;
    std::vector<UIBarButtonItemPtr> _toolbarItems;
    std::shared_ptr<UILabel> _titleLabel;
    UIViewPtr _titleView;
    std::vector<UIBarButtonItemPtr> _leftBarItems;
    std::mutex shareItemNeedDownloadLock_;  // guards shareItemNeedDownloadArray_ when it is dropped
    int32_t _viewHeight = 0;
    int32_t _currentIndex = 0;
    int32_t _currentSection = 0;
    std::shared_ptr<NSTimer> deleteHintTimer_;
    std::shared_ptr<QXCCDManager> networkCheckManager_;
    std::shared_ptr<ALAssetsLibrary> cameraRollLibrary_;
    // Share, deleting, menus and downloads: helpers and fields.
    void downloadAlbum(const QXPAlbumPtr& album);
    void dispatchAlertButton(const std::string& title, const std::string& alertTitle, const void* alert);
    QXPPhotoManagerPtr listPhotoManager();
    // A delete confirmation shown as the screen's action sheet: from the delete button on
    // a tablet, else in the tab bar controller's view (the screen's own without one).
    void showDeleteSheet(const UIActionSheetPtr& sheet);
    bool _isDeleteMode = false;
    QXPPhotoPtr _longPressPhoto;
    QXPAlbumPtr _searchAlbum;  // the found album a delete from all devices works on
    std::shared_ptr<QXPListShare> listShare_;  // std::atomic_load / std::atomic_store only
    // Notification handlers, cast buttons, search, refresh, slideshow, Photrail, camera.
    std::shared_ptr<QXPListSearch> listSearch_;
    bool _reloading = false;
    QXToastPtr _qxToast;
    double photrailRefreshTime_ = 0;
    QXPPhotrailEnabler::Parts photrailEnablerParts_;
    std::shared_ptr<QXPCameraPickerForwarder> cameraDelegate_;
};
using QXPPhotoListViewControllerPtr = std::shared_ptr<QXPPhotoListViewController>;

#endif
