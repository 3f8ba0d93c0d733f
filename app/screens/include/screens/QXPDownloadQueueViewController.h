// The download-queue screen: the photos the user asked to download that are not on the
// device yet, each row with its name, album, a gauge and a size or state text; the user
// cancels one item, pauses or resumes all, or stops all. The list is learnt once from the
// photo manager when the view loads and then kept in step with the download manager's
// progress and completion notifications while the screen is on screen. Covered by another
// screen or tab it hears none of them, so each time it comes back it reads the list again:
// the rows it showed stay until the new list replaces them at once, without the loading
// indicator, and the progress the engine made meanwhile comes with the new list.
//
// A row without a thumbnail at hand asks the photo manager for it once per object id; it
// asks again only after that request answered (with or without an image), so a photo
// whose thumbnail never comes does not start requests on every reload.
//
// Thread safety: views, the lists and `isPaused` on the main thread only; the
// notification handlers read their userInfo on the posting thread and hand the rest to the
// main queue in arrival order.
#ifndef ZQE_APP_SCREENS_QXPDOWNLOADQUEUEVIEWCONTROLLER_H
#define ZQE_APP_SCREENS_QXPDOWNLOADQUEUEVIEWCONTROLLER_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/dispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "photos/QXPPhoto.h"
#include "screens/QXPListDownloads.h"
#include "ui/QXAlertView.h"
#include "ui/QXPButton.h"
#include "uikit/UIKit.h"

// The row's three-slice gauge, always 6 points high.
class QXPProgressView : public UIView {
public:
    QXPProgressView() : QXPProgressView(CGRectZero) {}
    // Clear background and the row gauge images.
    explicit QXPProgressView(CGRect frame);

    // An absent name leaves that slot as it is.
    void setOuterImage(const std::optional<std::string>& left, const std::optional<std::string>& middle,
                       const std::optional<std::string>& right);
    void setInnerImage(const std::optional<std::string>& left, const std::optional<std::string>& middle,
                       const std::optional<std::string>& right);
    float progress() const { return progress_; }
    // Clamped to 0...1; redraws.
    void setProgress(float progress);
    // Keep the given origin and width; the height is 6.
    void setFrame(CGRect frame) override;
    void setBounds(CGRect bounds) override;
    void drawRect(CGRect rect) override;

    std::string leftImageOuter, middleImageOuter, rightImageOuter;
    std::string leftImageInner, middleImageInner, rightImageInner;

private:
    float progress_ = 0;
};

class QXPDownloadQueueCellDelegate {
public:
    virtual ~QXPDownloadQueueCellDelegate() = default;
    virtual void cancelBtnClicked(int row) = 0;
};

class QXPDownloadQueueCell : public UITableViewCell {
public:
    QXPDownloadQueueCell(UITableViewCellStyle style, std::string reuseIdentifier)
        : UITableViewCell(style, std::move(reuseIdentifier)) {}
    // The gauge takes the row gauge images.
    void awakeFromNib();
    // The cancel button's action: tells the delegate with the row's tag.
    void cancelButtonClicked(UIButton* sender);

    std::weak_ptr<UILabel> nameLabel;
    std::weak_ptr<UILabel> infoLabel;
    std::weak_ptr<UILabel> sizeLabel;
    std::weak_ptr<QXPProgressView> progressView;
    std::weak_ptr<UIImageView> thumbnailImageView;
    std::weak_ptr<UIImageView> landscapeBackgroudImageView;
    std::weak_ptr<UIImageView> portraitBackgroudImageView;
    std::weak_ptr<UIButton> cancelButton;
    std::weak_ptr<QXPDownloadQueueCellDelegate> delegate;
};

class QXPDownloadQueueViewController : public UIViewController,
                                       public UITableViewDataSource,
                                       public UITableViewDelegate,
                                       public QXAlertViewDelegate,
                                       public QXPDownloadQueueCellDelegate {
public:
    QXPDownloadQueueViewController();
    ~QXPDownloadQueueViewController() override;
    static std::shared_ptr<QXPDownloadQueueViewController> init();

    void addObserver();
    void removeObserver();
    void loadFiles();
    void setTableView();
    void handlePauseAll(NSObject* sender);
    void handleStopAll(NSObject* sender);
    void stopAllDownload();
    void cancelBtnClicked(int row) override;
    void onProgressUpdate(const NSNotification& note);
    void onDownloadComplete(const NSNotification& note);
    static std::string SizeformatFromByte(int64_t bytes);
    void setRightNavigationItem();
    void showRightNavigationItem();
    void hideRightNavigationItem();

    void alertView_clickedButtonAtIndex(QXAlertView* alert, int index) override;

    // The view lifecycle.
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void viewDidUnload() override;
    void didRotateFromInterfaceOrientation(int fromOrientation) override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) override;

    // The table.
    int tableView_numberOfRowsInSection(UITableView* table, int section) override;
    UITableViewCellPtr tableView_cellForRowAtIndexPath(UITableView* table, NSIndexPath path) override;
    CGFloat tableView_heightForRowAtIndexPath(UITableView* table, NSIndexPath path) override;

    // State, main thread.
    const std::vector<QXPPhotoPtr>& downloadingPhotos() const { return downloadingPhotos_; }
    bool isPaused() const { return isPaused_; }
    // Thumbnail requests started so far (tests read how often a photo was asked for).
    int thumbnailRequestCount() const { return thumbnailRequests_; }
    // Reads of the list started so far: one when the view loads, one per return.
    int listLoadCount() const { return listLoads_; }

    // Outlets of the screen's layout.
    std::weak_ptr<UITableView> photoTableView;
    std::weak_ptr<UIView> buttonsView;
    std::weak_ptr<QXPButton> pauseButton;
    std::weak_ptr<QXPButton> stopButton;
    std::weak_ptr<UIView> noitemView;
    std::weak_ptr<UILabel> noitemLabel;

private:
    void setPauseTitle();
    // isPaused from the engine's low queue, the title and the rows with it.
    void followEngineState();
    void requestThumbnail(const QXPPhotoPtr& photo, int row);
    // Reads the list off the main thread and shows it; `withIndicator` covers the tab bar
    // controller's view with the loading indicator meanwhile (the view's first load only).
    void loadList(bool withIndicator);

    std::vector<QXPPhotoPtr> downloadingPhotos_;
    // The completions and cancels heard while the list loads, applied to the list it loaded
    // (a snapshot taken before them).
    std::optional<std::vector<QXPListDownloads::DownloadNote>> downloadObjects_;
    // The latest read of the list; an earlier one that lands later is dropped.
    int loadGeneration_ = 0;
    int listLoads_ = 0;
    bool indicatorUp_ = false;
    // The screen was off screen since it last appeared: it missed the notifications.
    bool missedNotices_ = false;
    bool isPaused_ = false;
    dispatch_queue_t downloadQueue_;
    UIBarButtonItemPtr pauseItem_, stopItem_;
    // Object ids whose thumbnail request has not answered yet, and the thumbnails that
    // requests delivered (main thread).
    std::set<std::string> thumbnailsInFlight_;
    std::map<std::string, UIImagePtr> deliveredThumbnails_;
    int thumbnailRequests_ = 0;
};

#endif
