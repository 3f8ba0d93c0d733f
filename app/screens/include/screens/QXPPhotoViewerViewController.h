// The full-screen photo viewer a photo list or album list pushes when the user opens an
// item. It pages through the items of the data source it is given (library, PC and
// Photrail photos, videos and multi-picture files), one page (QXPPhotoView) per item.
//
// Pages stand side by side in one horizontal paging view, item i at position
// count - 1 - i: item 0 is the rightmost page. Only the current item and its two
// neighbours have a page; each gets its thumbnail first and, for a still item, its
// full-screen picture after. The bars (status bar, navigation bar, toolbar, strip and
// seek bar) show and hide as one and fade 5.0 s after a tap unless a cast device is
// chosen.
//
// The class is split over files by concern: the screen itself (construction, lifecycle,
// observers, bar items, title) and paging, page loading, chrome and rotation here; page
// video, seek bar and video download; actions, slideshow and casting; multi-picture
// views, the external screen and the tablet strip in their own files and sections below.
//
// Thread safety: main thread only, except setTitleWithCurrentPhotoIndex (hands itself to
// the main queue) and the full-screen results (made upright on the delivering thread,
// applied on the main queue).
#ifndef ZQE_APP_SCREENS_QXPPHOTOVIEWERVIEWCONTROLLER_H
#define ZQE_APP_SCREENS_QXPPHOTOVIEWERVIEWCONTROLLER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cast/CastKit.h"
#include "dispatch/NSOperation.h"
#include "dispatch/NSTimer.h"
#include "dispatch/dispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "output/QDShareManager.h"
#include "output/QXPChromecastManager.h"
#include "output/QXPSlideshowManager.h"
#include "photos/QXPPhoto.h"
#include "photos/QXPPhotoDataSource.h"
#include "screens/QXPDetailViewController.h"
#include "screens/QXPDownloadView.h"
#include "screens/QXPPhotoView.h"
#include "share/ABAddressBook.h"
#include "ui/QXAlertView.h"
#include "ui/QXListWidgets.h"
#include "ui/QXMediator.h"
#include "uikit/UIAlertView.h"
#include "uikit/UIControls.h"
#include "uikit/UIGestureRecognizer.h"
#include "uikit/UIImageView.h"
#include "uikit/UIScrollView.h"
#include "uikit/UITableView.h"
#include "uikit/UIViewController.h"

class QXPAirplayViewController;
class CMMotionManager;
class QXPMultiPictureObject;

// Posted when headphones are plugged in or out; the viewer pauses a playing video.
inline constexpr const char* QXPNotificationHeadPhonePlugChange = "QXPNotificationHeadPhonePlugChange";
// The notifications of the page's playback position and of the video seek bar.
inline constexpr const char* QXPNotificationPlaybackCurrentTime = "PlaybackCurrentTime";
inline constexpr const char* QXPNotificationSeekBarValueChange = "SeekBarValueChangeNotification";
inline constexpr const char* QXPNotificationSeekBarValueChangeDone = "SeekBarValueChangeDoneNotification";

// What the viewer tells the photo list screen that opened it (the list screen implements
// it; held weakly).
class QXPPhotoListViewerOpener {
public:
    virtual ~QXPPhotoListViewerOpener() = default;
    // Whether the list must reload when it shows again.
    virtual void setIsNeedToUpdatePhotoList(bool needUpdate) = 0;
};

class QXPPhotoViewerViewController : public QXViewController,
                                     public UIActionSheetDelegate,
                                     public UITableViewDelegate,  // also the scroll-view delegate
                                     public UITableViewDataSource,
                                     public UIAlertViewDelegate,
                                     public QXAlertViewDelegate,  // the app's own alerts
                                     public UIGestureRecognizerDelegate,
                                     public QXPDownloadViewDelegate,
                                     public QXPDetailDelegate,
                                     public PhotoViewInteractiveDelegate,
                                     public SlideshowTimesupCallerDelegate {
public:
    // Viewer status.
    enum Status : int32_t { StatusPhoto = 0, StatusVideo = 1, StatusSlideshow = 2 };

    // The viewer over `dataSource`, starting at `index`. Make it with std::make_shared
    // through this.
    static std::shared_ptr<QXPPhotoViewerViewController> initWithDataSource_andStartWithPhotoAtIndex(
        QXPPhotoDataSourcePtr dataSource, int32_t index);
    QXPPhotoViewerViewController();
    ~QXPPhotoViewerViewController() override;

    // --- fields, in the order of the screen's data model ---
    int32_t currentStatus() const { return currentStatus_; }
    // Stores the status and logs the change; nothing else.
    void setCurrentStatus(int32_t status);
    int32_t currentIndex() const { return currentIndex_; }
    void setCurrentIndex(int32_t index) { currentIndex_ = index; }
    QXPPhotoDataSourcePtr dataSource() const { return dataSource_; }
    void setDataSource(QXPPhotoDataSourcePtr d) { dataSource_ = std::move(d); }
    UIScrollViewPtr scrollView() const { return scrollView_; }
    void setScrollView(UIScrollViewPtr v) { scrollView_ = std::move(v); }
    // One slot per item: the page while loaded, else null (the placeholder).
    const std::vector<QXPPhotoViewPtr>& photoViews() const { return photoViews_; }
    void setPhotoViews(std::vector<QXPPhotoViewPtr> v) { photoViews_ = std::move(v); }
    QXPPhotoViewPtr slideshowView() const { return slideshowView_; }
    void setSlideshowView(QXPPhotoViewPtr v) { slideshowView_ = std::move(v); }
    UIImageViewPtr thumbnailListBackgroundImageView() const { return thumbnailListBackgroundImageView_; }
    void setThumbnailListBackgroundImageView(UIImageViewPtr v) { thumbnailListBackgroundImageView_ = std::move(v); }
    UITableViewPtr thumbnailListTableViewOnIPad() const { return thumbnailListTableViewOnIPad_; }
    void setThumbnailListTableViewOnIPad(UITableViewPtr v) { thumbnailListTableViewOnIPad_ = std::move(v); }
    std::shared_ptr<QXPVideoPlayerSeekBarView> seekBarView() const { return seekBarView_; }
    void setSeekBarView(std::shared_ptr<QXPVideoPlayerSeekBarView> v) { seekBarView_ = std::move(v); }
    std::shared_ptr<QXPDownloadView> downloadView() const { return downloadView_; }
    void setDownloadView(std::shared_ptr<QXPDownloadView> v) { downloadView_ = std::move(v); }
    std::shared_ptr<QXPAirplayViewController> airplayViewController() const { return airplayViewController_; }
    void setAirplayViewController(std::shared_ptr<QXPAirplayViewController> v) { airplayViewController_ = std::move(v); }
    std::shared_ptr<QXPPhotoListViewerOpener> photoListController() const { return photoListController_.lock(); }
    void setPhotoListController(const std::shared_ptr<QXPPhotoListViewerOpener>& c) { photoListController_ = c; }
    QDShareManagerPtr shareManager() const { return shareManager_; }
    void setShareManager(QDShareManagerPtr m) { shareManager_ = std::move(m); }
    const std::vector<UIWindowPtr>& windows() const { return windows_; }
    std::vector<UIWindowPtr>& mutableWindows() { return windows_; }
    bool isReplay() const { return isReplay_; }
    void setIsReplay(bool on) { isReplay_ = on; }
    bool isEventAlbum() const { return isEventAlbum_; }
    void setIsEventAlbum(bool on) { isEventAlbum_ = on; }
    // Strip thumbnails by thumbnail object id (tablet).
    std::map<std::string, UIImagePtr>& thumbnails() { return thumbnails_; }
    std::shared_ptr<NSTimer> chromeHideTimer() const { return chromeHideTimer_.lock(); }
    void setChromeHideTimer(const std::shared_ptr<NSTimer>& t) { chromeHideTimer_ = t; }
    bool isCheckedAirPlay() const { return isCheckedAirPlay_; }
    void setIsCheckedAirPlay(bool on) { isCheckedAirPlay_ = on; }
    std::shared_ptr<QXPDetailViewController> detailViewcontroller() const { return detailViewcontroller_; }
    void setDetailViewcontroller(std::shared_ptr<QXPDetailViewController> c) { detailViewcontroller_ = std::move(c); }
    int32_t photoType() const { return photoType_; }
    void setPhotoType(int32_t t) { photoType_ = t; }
    std::shared_ptr<NSOperationQueue> operationQueue() const { return operationQueue_; }
    void setOperationQueue(std::shared_ptr<NSOperationQueue> q) { operationQueue_ = std::move(q); }
    const std::string& shareType() const { return shareType_; }
    void setShareType(std::string t) { shareType_ = std::move(t); }
    CastDeviceRef currentCastDevice() const { return currentCastDevice_; }
    void setCurrentCastDevice(CastDeviceRef d) { currentCastDevice_ = std::move(d); }
    UIViewPtr tmpTitleView() const { return tmpTitleView_; }
    void setTmpTitleView(UIViewPtr v) { tmpTitleView_ = std::move(v); }
    dispatch_queue_t viewerQueue() const { return viewerQueue_; }
    void setViewerQueue(dispatch_queue_t q) { viewerQueue_ = std::move(q); }
    bool isPhotoListNeedUpdate() const { return isPhotoListNeedUpdate_; }
    void setIsPhotoListNeedUpdate(bool on) { isPhotoListNeedUpdate_ = on; }
    bool shareMode() const { return shareMode_; }
    void setShareMode(bool on) { shareMode_ = on; }
    bool errorMessageDisplay() const { return errorMessageDisplay_; }
    void setErrorMessageDisplay(bool on) { errorMessageDisplay_ = on; }
    UIActionSheetPtr menuActionSheet() const { return menuActionSheet_; }
    void setMenuActionSheet(UIActionSheetPtr s) { menuActionSheet_ = std::move(s); }
    UIButtonPtr airplayView() const { return airplayView_; }
    void setAirplayView(UIButtonPtr b) { airplayView_ = std::move(b); }
    UIBarButtonItemPtr deleteBtn() const { return deleteBtn_; }
    void setDeleteBtn(UIBarButtonItemPtr b) { deleteBtn_ = std::move(b); }
    UIBarButtonItemPtr barButtonShare() const { return barButtonShare_; }
    void setBarButtonShare(UIBarButtonItemPtr b) { barButtonShare_ = std::move(b); }
    int32_t firstVisiblePageIndexBeforeRotation() const { return firstVisiblePageIndexBeforeRotation_; }
    void setFirstVisiblePageIndexBeforeRotation(int32_t i) { firstVisiblePageIndexBeforeRotation_ = i; }
    float percentScrolledIntoFirstVisiblePage() const { return percentScrolledIntoFirstVisiblePage_; }
    void setPercentScrolledIntoFirstVisiblePage(float f) { percentScrolledIntoFirstVisiblePage_ = f; }
    bool isAirPlayIsSelected() const { return isAirPlayIsSelected_; }
    void setIsAirPlayIsSelected(bool on) { isAirPlayIsSelected_ = on; }
    double videoDuration() const { return videoDuration_; }
    void setVideoDuration(double seconds) { videoDuration_ = seconds; }
    UIBarButtonItemPtr barButtonChromecast() const { return barButtonChromecast_; }
    void setBarButtonChromecast(UIBarButtonItemPtr b) { barButtonChromecast_ = std::move(b); }
    int32_t currentMPOIndex() const { return currentMPOIndex_; }
    void setCurrentMPOIndex(int32_t i) { currentMPOIndex_ = i; }
    const std::vector<UIImagePtr>& mpoImages() const { return mpoImages_; }
    void setMpoImages(std::vector<UIImagePtr> images) { mpoImages_ = std::move(images); }
    std::shared_ptr<CMMotionManager> motionmanager() const { return motionmanager_; }
    void setMotionmanager(std::shared_ptr<CMMotionManager> m) { motionmanager_ = std::move(m); }
    std::shared_ptr<UISlider> mpoSlider() const { return mpoSlider_; }
    void setMpoSlider(std::shared_ptr<UISlider> s) { mpoSlider_ = std::move(s); }
    std::shared_ptr<QXPMultiPictureObject> mpo() const { return mpo_; }
    void setMpo(std::shared_ptr<QXPMultiPictureObject> m) { mpo_ = std::move(m); }
    std::shared_ptr<QXPTextIndicator> mpoIndicator() const { return mpoIndicator_; }
    void setMpoIndicator(std::shared_ptr<QXPTextIndicator> i) { mpoIndicator_ = std::move(i); }
    UIImageViewPtr focusIndicator() const { return focusIndicator_; }
    void setFocusIndicator(UIImageViewPtr v) { focusIndicator_ = std::move(v); }
    bool isNeedToCastFirstPhoto() const { return isNeedToCastFirstPhoto_; }
    void setIsNeedToCastFirstPhoto(bool on) { isNeedToCastFirstPhoto_ = on; }
    std::shared_ptr<UIActivityIndicatorView> loadDataIndicator() const { return loadDataIndicator_; }
    void setLoadDataIndicator(std::shared_ptr<UIActivityIndicatorView> v) { loadDataIndicator_ = std::move(v); }
    UIViewPtr detailView() const { return detailView_; }
    void setDetailView(UIViewPtr v) { detailView_ = std::move(v); }
    UIViewPtr chromecastToIndicator() const { return chromecastToIndicator_; }
    void setChromecastToIndicator(UIViewPtr v) { chromecastToIndicator_ = std::move(v); }
    int32_t bestShowIndex() const { return bestShowIndex_; }
    void setBestShowIndex(int32_t i) { bestShowIndex_ = i; }

    // Screen, paging, page loading, chrome, rotation.
    // Lifecycle.
    void loadView() override;
    void viewDidLoad() override;
    void viewDidUnload() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void didReceiveMemoryWarning() override;

    void setupToolbar();
    void setTitleWithCurrentPhotoIndex();
    void updateUILayout();
    // 1 for a video (library or cloud) that is no multi-picture file, else 0.
    int32_t getMediaType(int32_t index) const;
    bool getMediaIsCloud(int32_t index) const;
    QXPPhotoPtr getCurrentPhoto() const;
    QXPPhotoViewPtr getCurrentPhotoView() const;
    // YES when the current item is downloaded or the network is usable; else the
    // connection-lost alert and NO.
    bool checkNetworkStatus();
    void addObserver();
    void removeObserver();
    void handleRefreshPhotos(const NSNotification& note);
    // The replies to the download question and the progress alert, told apart by their
    // localized titles (the app's alerts and the platform's alike).
    void alertView_clickedButtonAtIndex(UIAlertView* alert, int index) override;
    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;

    // Paging.
    void setupScrollView();
    void setupScrollViewContentSize();
    CGRect frameForPagingScrollView() const;
    CGRect frameForPageAtIndex(int32_t index) const;
    // count - 1 - argument, clamped to the list (an index maps to its position and back).
    int32_t getPositionIndex(int32_t indexOrPosition) const;
    void scrollToIndex(int32_t index);
    void setCurrentDisplayIndex(int32_t index);
    void loadThumbnail(int32_t index);
    void loadFullScreenPhoto(int32_t index);
    void unloadPhoto(int32_t index);
    UIImagePtr getCorrectRotationByType_sourceImage(const QXPPhotoPtr& photo, const UIImagePtr& image);
    static UIImagePtr getRotateImage_rotation(const UIImagePtr& image, int32_t rotation);
    void scrollViewDidScroll(UIScrollView* s) override;

    // Chrome.
    void toggleChromeDisplay();
    void toggleChrome(bool hide);
    void hideChrome_setDuration(bool hide, double duration);
    void hideAllBars_setDuration(bool hide, double duration);
    void hideChrome();
    void showChrome();
    void startChromeDisplayTimer();
    void cancelChromeDisplayTimer();
    bool gestureRecognizer_shouldReceiveTouch(UIGestureRecognizer* g, UITouch* touch) override;

    // Rotation.
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;
    void willRotateToInterfaceOrientation_duration(int orientation, double duration) override;
    void willAnimateRotationToInterfaceOrientation_duration(int orientation, double duration) override;
    void didRotateFromInterfaceOrientation(int fromOrientation) override;
    UIViewPtr rotatingFooterView();
    void layoutScrollViewSubviews();
    void resetPhotoImageView(int32_t index);

    // Multi-picture load spinner.
    void showLoadDataView();
    void dismissLoadDataView();
    // Puts the spinner back on the current page's centre (after the pages were laid out anew).
    void centreLoadDataView();

    // The operations of the other sections that this one calls (each defined in its own
    // file).
    // Page video, seek bar, video download:
    void stopCastToVideo();
    void stopVideo();
    void handleDownloadItems();
    void addSeekBar();
    void removeSeekBar();
    void setSeekBarCurrentTime(float seconds);
    void setupVideoDownloadView(int32_t downloadStatus);
    void removeVideoDownloadView();
    void playbackCurrentTimeChange(const NSNotification& note);
    void seekBarValueChange(const NSNotification& note);
    void seekBarValueChangeDone(const NSNotification& note);
    void onDownloadComplete(const NSNotification& note);
    void onProgressUpdate(const NSNotification& note);
    void handleHeadPhonePlugChange(const NSNotification& note);
    void videoButtonClick(QXPPhotoView* page) override;
    void clickCancelButton() override;
    // Actions, slideshow, casting:
    void startSlideShow();
    void stopSlideShow(bool restartTimer);
    bool isSlideShowing() const;
    void hidePopup();
    void handleDisplayChromecastIndicator();
    void showChromecastIndicator();
    void removeChromecastIndicator();
    void hideChromecastIndicator();
    void handleChromecastDeviceChange(const NSNotification& note);
    void handleChromecastConnectStatusChange(const NSNotification& note);
    void handleChromecastStreamPositionChanged(const NSNotification& note);
    void handleChromecastStreamStatusChange(const NSNotification& note);
    void deletePhotoConfirm(UIButton* sender);
    void didClickRightButton(UIButton* sender);
    void didClickShareButton();
    void didClickChromecastButton();
    void pauseBtnClicked(UIButton* sender);
    void playButtonClicked(UIButton* sender);
    void viewDetailDone() override;
    UIImagePtr scaleAndRotateImage_withOrientation(const UIImagePtr& image, int32_t orientation);
    // Multi-picture views, external screen, tablet strip:
    void setupThumbnailListForPad();
    void setupThumbnailList();
    void removeThumbnailList();
    // Lays the strip and its background along the bottom of the screen as it now stands.
    void placeThumbnailList();
    void syncThumbnailListPositionWithAnimation(bool animated);
    void removeUIItemForIPad();
    void removeAirplayScreen();
    bool checkAirplayEnable();
    // The system route picker that stands for the external-screen item of a video.
    UIViewPtr routePickerView();
    UIButtonPtr setAirPlayView();
    void checkAirPlayScreen(bool isVideo);
    void setAirplayContent_setImage(int32_t index, const UIImagePtr& image);
    void screenDidConnect(const NSNotification& note);
    void setLoadMPOtoPhotoView_toPhotoView(const std::shared_ptr<QXPMultiPictureObject>& mpo,
                                           const QXPPhotoViewPtr& page);
    void removeMPOIndicator();
    CGPoint getMPOSliderPosition_screenHeight(CGFloat width, CGFloat height);
    void updateGlideviewIcon();
    int tableView_numberOfRowsInSection(UITableView* table, int section) override;
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* table, NSIndexPath path) override;

    // Page video, seek bar, video download.
    // "mm:ss" below an hour, "hh:mm:ss" from an hour on; each field two digits at least.
    static std::string getTimeString(int32_t seconds);
    // The seek bar's duration label and slider maximum.
    void setDuration(int32_t seconds);
    // The seek bar slider's value (0 without a seek bar).
    double getCurrentVideoPosition() const;
    // Tablet: 600 wide in landscape, 420 in every other device orientation.
    void setSeekBarFrame_iPad();
    // The duration of the current video: the cast stream's while one plays, else the
    // item's. Taken anew whenever another video became current.
    void setupVideoDurationTime();
    // The address to play or show for the item; nil for a cloud video not on the device,
    // whose download it then asks for.
    std::optional<NSURL> getMediaURLByIndex(int32_t index);
    void playLocalVideo();
    void playCastVideo();
    void resumePlayCastVideo();
    // Only in video status: the page and the cast device pause; nothing plays any more.
    void pauseVideo();
    void pauseLocalVideo();
    void pauseCastToVideo();
    // The gauge: a tap toggles the chrome; its cancel button cancels the download.
    void clickDownloadView(UIGestureRecognizer* g);

    // Actions, share, contact photo, rotate, delete, details; slideshow, casting.
    // Menus: the more menu, the share menu and the delete menu are action sheets with the
    // viewer as delegate; a click is told by the clicked button's localized title.
    void actionSheet_clickedButtonAtIndex(UIActionSheet* sheet, int index) override;
    void actionSheet_didDismissWithButtonIndex(UIActionSheet* sheet, int index) override;
    void popupActionSheetForShare();
    // Share kinds: the localized "STRING_EMAIL", "STRING_OPEN_IN" or "STRING_PRINT".
    void shareTo(const std::string& kind);
    void setShareManager_shareItem(const std::string& kind, const std::optional<NSURL>& url);

    // Quarter turns of the current photo.
    void rotateLeft();
    void rotateRight();
    // Image orientation codes (0 up, 1 down, 2 left, 3 right, 4-7 mirrored): the code a
    // quarter turn gives; any value outside 0-3 turns from up.
    static int32_t getOrientationLeft(int32_t orientation);
    static int32_t getOrientationRight(int32_t orientation);
    // The Exif code a cloud photo's record keeps for a turn: 1, 3, 8, 6 for 0-3; 0 above.
    static int32_t getExifOrientationFromUIImageOrientation(int32_t orientation);
    // The Exif orientation (1-8) that draws an image of this image orientation upright,
    // for the redraw: all eight by their standard meanings; any other value is up (1).
    static int32_t getRedrawExifOrientation(int32_t orientation);
    // The current page's image redrawn upright and then turned to `orientation`.
    void rotatePhotoOrientation(int32_t orientation);

    void deleteCurrentPhoto();
    void downloadCurrentPhoto();
    void showPhotoDetail();
    // The index shown after the item at `index` went: `index`, or one less when it was the
    // last position.
    int32_t getNextIndex(int32_t index) const;
    // "%0.2f KB" up to 1 MiB (negative sizes too), else "%0.2f MB".
    static std::string getViewerFileSizeText(int64_t bytes);

    // The people picker's delegate (through contactPickerDelegate()).
    bool peoplePickerNavigationController_shouldContinueAfterSelectingPerson(ABPeoplePickerNavigationController* picker,
                                                                          const ABRecordRef& person);
    bool peoplePickerNavigationController_shouldContinueAfterSelectingPerson_property_identifier(
        ABPeoplePickerNavigationController* picker, const ABRecordRef& person, int property, int identifier);
    void peoplePickerNavigationControllerDidCancel(ABPeoplePickerNavigationController* picker);
    // The picker presented last by "STRING_SET_AS_CONTACT_PHOTO" (tests), or null.
    std::shared_ptr<ABPeoplePickerNavigationController> peoplePicker() const { return peoplePicker_.lock(); }
    // The address book the picker opens; none: the default book.
    void setContactsAddressBook(ABAddressBookRef book) { contactsAddressBook_ = std::move(book); }

    // Slideshow and casting.
    void playSlideShow(int32_t index);
    void nextSlideShowing();
    void playPhoto(int32_t index);
    void timesup(const NSDictionary& step) override;
    void playPhoto2_setIndex(const QXPPhotoPtr& photo, int32_t index);
    void setSlideShowImageAndCheckNextIndex_setIndex_sourceQXPPhoto(const UIImagePtr& image, int32_t index,
                                                                    const QXPPhotoPtr& photo);
    void stopSlideShowTimer();
    void stopChromecastSlideshow();
    void videoPlaybackCompleted();
    void setupChromecastIndicator();
    // The slideshow clock and the cast manager the viewer works with (the process's own
    // unless set; tests give their own).
    std::shared_ptr<QXPSlideshowManager> slideshowManager() const;
    void setSlideshowManager(std::shared_ptr<QXPSlideshowManager> m) { slideshowManager_ = std::move(m); }
    std::shared_ptr<QXPChromecastManager> castManager() const;
    void setCastManager(std::shared_ptr<QXPChromecastManager> m) { castManager_ = std::move(m); }
    // The photo manager the actions use (the data source's).
    std::shared_ptr<QXPPhotoManager> actionPhotoManager() const;

    // Multi-picture views, external screen, tablet strip.
    // Multi-picture views. A record is shown as a Glideview or multi-angle view only when
    // it passes QXPMultiPictureIsShowable; any other record shows its first picture as
    // an ordinary still.
    // A single tap on the current page: on a Glideview page, focus on the tapped block.
    void touchOnView(const UITouchSet& touches) override;
    // The block under `point` (image view coordinates at the current zoom, clamped into
    // the image view); -1 without a Glideview grid.
    int32_t getBestShotBlockNumber(CGPoint point);
    // Ends a focus transition: the current page shows picture currentMPOIndex.
    void setGlideViewImage();
    void showMPOIndicatorForGlideview(bool glideview);
    void showGlideviewIcon();
    void updateMPOSliderValue(UISlider* slider);
    void startUpdatesGyroValue();

    // External screen.
    void clickAirplayButton();
    void addAirPlayScreen();
    // The viewer's window on `screen` (made, assigned to it and kept when there is none).
    UIWindowPtr createWindowForScreen(const UIScreenPtr& screen);
    void addViewController_toWindow(const UIViewControllerPtr& controller, const UIWindowPtr& window);

    // Tablet strip (the strip's table data source and delegate).
    int numberOfSectionsInTableView(UITableView* table) override;
    CGFloat tableView_heightForRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    void tableView_willDisplayCell_forRowAtIndexPath(UITableView* table, UITableViewCell* cell,
                                                     NSIndexPath path) override;
    void tableView_didSelectRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    void scrollViewDidEndDragging_willDecelerate(UIScrollView* scroll, bool decelerate) override;

protected:
    std::shared_ptr<QXPPhotoViewerViewController> self() {
        return std::static_pointer_cast<QXPPhotoViewerViewController>(shared_from_this());
    }
    // Whether the navigation bar is hidden now (the chrome's state); no bar counts as shown.
    bool navigationBarHidden() const;
    // The button of a bar item: 32 x 32, `imageName` for the normal state.
    UIButtonPtr barButton(const std::string& imageName);
    // A full-screen answer on the main queue: applied only to a slot that still holds a
    // page; the alert, the external screen and the cast only for the current item.
    void applyFullScreenResult(int32_t index, const QXPPhotoPtr& photo, const std::shared_ptr<QXPMultiPictureObject>& mpo,
                               bool hadImage, const UIImagePtr& turned, int32_t requested);
    void replyToAlert(const std::string& title, const std::string& button);
    // The viewer's bar styles on appearing: the status bar shown, the navigation bar black
    // and translucent without background images.
    void setupViewerBarStyles();
    // The video download gauge and its cancel button as views; null when there is none.
    UIViewPtr downloadGaugeView() const;
    UIViewPtr downloadGaugeCancelButton() const;

    int32_t currentStatus_ = 0;
    int32_t currentIndex_ = 0;
    QXPPhotoDataSourcePtr dataSource_;
    UIScrollViewPtr scrollView_;
    std::vector<QXPPhotoViewPtr> photoViews_;
    QXPPhotoViewPtr slideshowView_;
    UIImageViewPtr thumbnailListBackgroundImageView_;
    UITableViewPtr thumbnailListTableViewOnIPad_;
    std::shared_ptr<QXPVideoPlayerSeekBarView> seekBarView_;
    std::shared_ptr<QXPDownloadView> downloadView_;
    std::shared_ptr<QXPAirplayViewController> airplayViewController_;
    std::weak_ptr<QXPPhotoListViewerOpener> photoListController_;
    QDShareManagerPtr shareManager_;
    std::vector<UIWindowPtr> windows_;
    bool isReplay_ = false;
    bool isEventAlbum_ = false;
    std::map<std::string, UIImagePtr> thumbnails_;
    std::weak_ptr<NSTimer> chromeHideTimer_;
    bool isCheckedAirPlay_ = false;
    std::shared_ptr<QXPDetailViewController> detailViewcontroller_;
    int32_t photoType_ = 0;
    std::shared_ptr<NSOperationQueue> operationQueue_;
    std::string shareType_;
    CastDeviceRef currentCastDevice_;
    UIViewPtr tmpTitleView_;
    dispatch_queue_t viewerQueue_;
    bool isPhotoListNeedUpdate_ = false;
    bool shareMode_ = false;
    bool errorMessageDisplay_ = false;
    UIActionSheetPtr menuActionSheet_;
    UIButtonPtr airplayView_;
    UIBarButtonItemPtr deleteBtn_;
    UIBarButtonItemPtr barButtonShare_;
    int32_t firstVisiblePageIndexBeforeRotation_ = 0;
    float percentScrolledIntoFirstVisiblePage_ = 0;
    bool isAirPlayIsSelected_ = false;
    double videoDuration_ = 0;
    UIBarButtonItemPtr barButtonChromecast_;
    int32_t currentMPOIndex_ = 0;
    std::vector<UIImagePtr> mpoImages_;
    std::shared_ptr<CMMotionManager> motionmanager_;
    std::shared_ptr<UISlider> mpoSlider_;
    std::shared_ptr<QXPMultiPictureObject> mpo_;
    std::shared_ptr<QXPTextIndicator> mpoIndicator_;
    UIImageViewPtr focusIndicator_;
    bool isNeedToCastFirstPhoto_ = false;
    std::shared_ptr<UIActivityIndicatorView> loadDataIndicator_;
    UIViewPtr detailView_;
    UIViewPtr chromecastToIndicator_;
    int32_t bestShowIndex_ = 0;

    // Page video, seek bar, video download.
    // The video the seek bar's duration was taken for.
    std::weak_ptr<QXPPhoto> durationItem_;
    // Actions, slideshow and casting.
    // The people picker's callbacks reach the viewer through this small object.
    std::shared_ptr<ABPeoplePickerNavigationControllerDelegate> contactPickerDelegate();
    std::shared_ptr<ABPeoplePickerNavigationControllerDelegate> contactPickerDelegate_;
    std::weak_ptr<ABPeoplePickerNavigationController> peoplePicker_;
    ABAddressBookRef contactsAddressBook_;
    std::shared_ptr<QXPSlideshowManager> slideshowManager_;
    std::shared_ptr<QXPChromecastManager> castManager_;
    // Multi-picture views, external screen, tablet strip.
    // Where the multi-angle view's tilt updates arrive (the main queue).
    void handleGyroRate(double rateX, double rateY);
};
using QXPPhotoViewerViewControllerPtr = std::shared_ptr<QXPPhotoViewerViewController>;

#endif
