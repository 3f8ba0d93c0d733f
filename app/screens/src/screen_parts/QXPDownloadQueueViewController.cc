// The download-queue screen, its row and the row's gauge.
#include "screens/QXPDownloadQueueViewController.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "foundation/UIDevice.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPSceneHandler.h"
#include "ui/QXPLoadingActivityAlert.h"

// Lists the photos queued for download, with a gauge in each row, and lets the user cancel one,
// pause all or stop all. A background read fills the list; engine notifications then update
// entries and reload the table. Background blocks hand their results to the main queue, where the
// list is changed. While a read runs, downloadObjects_ collects completions and cancels to apply
// to its possibly older snapshot, and loadGeneration_ tells a late result from the current one.
// Observers go in before the reload on appearance, so that completions during it are heard.
void QXPScreensNibs_Register();

namespace {

// The one height a gauge can have: the constructor, setFrame and setBounds put it in place of the
// height they are given. drawRect uses the same 6 as a plain number, so the two have to change
// together.
constexpr CGFloat kGaugeHeight = 6;

// The listed photo a download notice is of, or -1.
int IndexOf(const std::vector<QXPPhotoPtr>& list, const QXPListDownloads::DownloadNote& note) {
    // Null entries are skipped, so an index returned here points at a photo that can be used
    // without another check. If several entries match, the first one wins.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] && note.isOf(*list[i])) return static_cast<int>(i);
    return -1;
}

// A note of `photo`'s own download, as a completion of it would be told.
QXPListDownloads::DownloadNote NoteOf(const QXPPhotoPtr& photo) {
    // The photo must not be null, as it is dereferenced for the id. The note lets a cancel go
    // through the same isOf matching as a completion.
    QXPListDownloads::DownloadNote note;
    note.objectId = QXPPhotoHandler::setDownloadObjectId(*photo);
    note.requestPhoto = photo;
    return note;
}

// The download manager: the photo manager's engine, which is the shared one unless the
// photo manager was given another.
std::shared_ptr<QDDownloadManager> DownloadEngine() {
    auto photos = QXPPhotoManager::defaultPhotoManager();
    // The shared engine is the fallback for when there is no photo manager at all.
    return photos ? photos->downloadManager() : QDDownloadManager::sharedQDDownloadManager();
}

}  // namespace

// --- QXPProgressView ---

QXPProgressView::QXPProgressView(CGRect frame) : UIView(CGRectMake(frame.origin.x, frame.origin.y, frame.size.width,
                                                                   kGaugeHeight)) {
    setBackgroundColor(UIColor::clearColor());
    setOuterImage("_0016_download_gague_bg_L", "_0017_download_gague_bg_M", "_0015_download_gague_bg_R");
    setInnerImage("_0013_download_gague_L", "_0014_download_gague_M", "_0012_download_gague_R");
}

// An argument of nullopt keeps the name already set, so a caller can change a single piece of the
// three.
void QXPProgressView::setOuterImage(const std::optional<std::string>& left, const std::optional<std::string>& middle,
                                    const std::optional<std::string>& right) {
    if (left) leftImageOuter = *left;
    if (middle) middleImageOuter = *middle;
    if (right) rightImageOuter = *right;
}

void QXPProgressView::setInnerImage(const std::optional<std::string>& left, const std::optional<std::string>& middle,
                                    const std::optional<std::string>& right) {
    if (left) leftImageInner = *left;
    if (middle) middleImageInner = *middle;
    if (right) rightImageInner = *right;
}

void QXPProgressView::setProgress(float progress) {
    // Clamping keeps the fill inside the track: 1.2 is drawn as 1.0 and -0.1 as 0. The view
    // repaints later through setNeedsDisplay, not within this call.
    progress_ = std::clamp(progress, 0.0f, 1.0f);
    setNeedsDisplay();
}

void QXPProgressView::setFrame(CGRect frame) {
    UIView::setFrame(CGRectMake(frame.origin.x, frame.origin.y, frame.size.width, kGaugeHeight));
}

void QXPProgressView::setBounds(CGRect bounds) {
    UIView::setBounds(CGRectMake(bounds.origin.x, bounds.origin.y, bounds.size.width, kGaugeHeight));
}

// Paints the track over the full width, then the fill one point inside it, each from a left cap, a
// stretched middle and a right cap. At width 100 the track pieces cover 0 to 3, 3 to 97 and 97 to
// 100.
void QXPProgressView::drawRect(CGRect rect) {
    CGContextRef context = UIGraphicsGetCurrentContext();
    CGContextSetShouldAntialias(context, true);
    CGContextSaveGState(context);
    const CGFloat width = rect.size.width;
    auto draw = [](const std::string& name, CGRect where) {
        if (auto image = UIImage::imageNamed(name)) image->drawInRect(where);
    };
    draw(leftImageOuter, CGRectMake(0, 0, 3, 6));
    draw(middleImageOuter, CGRectMake(3, 0, width - 6, 6));
    draw(rightImageOuter, CGRectMake(width - 3, 0, 3, 6));
    // The fill's right edge. At width 100 and progress 0.5 it is 48: the left cap covers 1 to 3,
    // the middle 3 to 47 and the right cap 46 to 48. At progress 0.01 it is -1 and no fill is
    // drawn.
    const CGFloat x = width * progress_ - 2;
    if (x > 0) {
        draw(leftImageInner, CGRectMake(1, 1, 2, 4));
        draw(middleImageInner, CGRectMake(3, 1, x - 4, 4));
        draw(rightImageInner, CGRectMake(x - 2, 1, 2, 4));
    }
    CGContextRestoreGState(context);
}

// --- QXPDownloadQueueCell ---

void QXPDownloadQueueCell::awakeFromNib() {
    // These are the names the gauge's frame constructor sets; setting them here gives the row's
    // gauge its images however the nib created it.
    if (auto gauge = progressView.lock()) {
        gauge->setOuterImage("_0016_download_gague_bg_L", "_0017_download_gague_bg_M", "_0015_download_gague_bg_R");
        gauge->setInnerImage("_0013_download_gague_L", "_0014_download_gague_M", "_0012_download_gague_R");
    }
}

void QXPDownloadQueueCell::cancelButtonClicked(UIButton*) {
    // The tag is the row number that tableView_cellForRowAtIndexPath put on the cell. It is right
    // as long as the table is reloaded after each change of the list, which setTableView does.
    if (auto d = delegate.lock()) d->cancelBtnClicked(tag());
}

// --- QXPDownloadQueueViewController ---

QXPDownloadQueueViewController::QXPDownloadQueueViewController() : UIViewController("QXPDownloadQueueViewController") {
    QXPScreensNibs_Register();
    setHidesBottomBarWhenPushed(true);
}

// The notification handlers hold a raw this, so they must be gone before the object is.
QXPDownloadQueueViewController::~QXPDownloadQueueViewController() { removeObserver(); }

std::shared_ptr<QXPDownloadQueueViewController> QXPDownloadQueueViewController::init() {
    return std::make_shared<QXPDownloadQueueViewController>();
}

// Prepares the queue, labels and table, then starts the first read. The iPad bar items are made
// before loadFiles because the result of that read sets the pause item's title and shows or hides
// both items.
void QXPDownloadQueueViewController::viewDidLoad() {
    if (QXPIsOSVersionAtLeast7()) setEdgesForExtendedLayout(0);
    downloadQueue_ = dispatch_queue_create("downloadQueue.queue", DISPATCH_QUEUE_SERIAL);
    auto me = std::static_pointer_cast<QXPDownloadQueueViewController>(self());
    if (auto table = photoTableView.lock()) {
        table->setSeparatorColor(UIColor::colorWithPatternImage(UIImage::imageNamed("MVP_border_line.png")));
        table->setSeparatorStyle(UITableViewCellSeparatorStyleSingleLine);
        table->setDataSource(std::shared_ptr<UITableViewDataSource>(me, me.get()));
        table->setDelegate(std::shared_ptr<UITableViewDelegate>(me, me.get()));
    }
    setTitle(QXLocalized("STRING_DOWNLOAD_QUEUE"));
    if (auto stop = stopButton.lock()) stop->setTitle_forState(QXLocalized("STRING_STOP_ALL"), UIControlStateNormal);
    if (auto pause = pauseButton.lock())
        pause->setTitle_forState(QXLocalized("STRING_PAUSE_ALL"), UIControlStateNormal);
    if (auto label = noitemLabel.lock()) label->setText(QXLocalized("STRING_NO_QUEUE_ITEM"));
    if (QXPIsPad()) setRightNavigationItem();
    downloadingPhotos_.clear();
    // An engaged downloadObjects_ means that a read is under way and completions are to be noted;
    // it starts empty.
    downloadObjects_.emplace();
    loadFiles();
}

void QXPDownloadQueueViewController::viewWillAppear(bool) {
    // Comes before the reload below: a download that completes between the library read and its
    // delivery is then noted and taken out of the snapshot.
    addObserver();
    QXPSceneHandler::setupBackgroundImage_oritentation(view(), interfaceOrientation());
    followEngineState();
    // Back from under another screen or tab: downloads finished, were cancelled or started
    // elsewhere and made progress unheard. The first appearance shows the view's own load.
    if (missedNotices_) {
        missedNotices_ = false;
        // Reloads without the loading indicator, so the old rows stay visible until the new list
        // replaces them.
        loadList(false);
    }
}

// The low queue also runs again without this screen's button (a photo kept offline while
// none of it was open): what the screen says, and what its button does next, follow the
// engine.
void QXPDownloadQueueViewController::followEngineState() {
    auto downloads = DownloadEngine();
    if (!downloads) return;
    const bool paused = downloads->isSuspended(QDDownloadPriorityLow);
    // Progress notices call this often; with nothing changed it costs no title change and no extra
    // reload.
    if (paused == isPaused_) return;
    isPaused_ = paused;
    setPauseTitle();
    if (auto table = photoTableView.lock()) table->reloadData();
}

void QXPDownloadQueueViewController::viewDidDisappear(bool) {
    removeObserver();
    // From here until the next appearance no notice is heard, so the list may go stale; the flag
    // makes viewWillAppear read it again.
    missedNotices_ = true;
    if (auto table = photoTableView.lock()) table->deselectRowAtIndexPath_animated(table->indexPathForSelectedRow(), false);
}

void QXPDownloadQueueViewController::viewDidUnload() {
    // Takes down a loading indicator that may still cover the tabs, since the views it belongs to
    // are being given up.
    QXPLoadingActivityAlert::dismiss();
    photoTableView.reset();
    buttonsView.reset();
    pauseButton.reset();
    stopButton.reset();
    noitemView.reset();
    noitemLabel.reset();
    downloadingPhotos_.clear();
}

void QXPDownloadQueueViewController::didRotateFromInterfaceOrientation(int) {
    if (isViewLoaded()) QXPSceneHandler::setupBackgroundImage_oritentation(view(), interfaceOrientation());
}

bool QXPDownloadQueueViewController::shouldAutorotateToInterfaceOrientation(int) { return true; }

void QXPDownloadQueueViewController::addObserver() {
    // Removing first keeps one registration per notice even if the view appears twice without
    // disappearing; otherwise each completion would be handled twice.
    removeObserver();
    auto& center = NSNotificationCenter::defaultCenter();
    center.addObserver_selector_name_object(
        this, [this](const NSNotification& note) { onProgressUpdate(note); }, QDNotificationOnProgressUpdate, nullptr);
    center.addObserver_selector_name_object(
        this, [this](const NSNotification& note) { onDownloadComplete(note); }, QDNotificationOnComplete, nullptr);
}

void QXPDownloadQueueViewController::removeObserver() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void QXPDownloadQueueViewController::loadFiles() { loadList(true); }

// Reads the list off the main queue and installs it on the main queue, in three steps: take a
// generation number, read and mark failures, then merge what happened meanwhile. The blocks hold
// the controller weakly, so a slow read does not keep a closed screen alive.
void QXPDownloadQueueViewController::loadList(bool withIndicator) {
    if (withIndicator)
        if (auto tabs = QXPSceneHandler::tabBarController())
            indicatorUp_ = QXPLoadingActivityAlert::fullViewLoadingIndicator(tabs->view()) || indicatorUp_;
    // A read started during another one keeps the notes collected so far rather than starting
    // afresh.
    if (!downloadObjects_) downloadObjects_.emplace();
    // Makes any read still running out of date. If read 1 is running and read 2 starts, the result
    // of 1 finds the generation at 2 and returns, leaving the notes and the indicator to read 2.
    const int generation = ++loadGeneration_;
    ++listLoads_;
    std::weak_ptr<NSObject> weak = weak_from_this();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [weak, generation] {
        auto manager = QXPPhotoManager::defaultPhotoManager();
        auto photos = manager ? manager->getDownloadingPhotos() : std::vector<QXPPhotoPtr>{};
        // The library tells a failed download as one still asked for; the row says it
        // failed, also when the failure came while the screen was covered.
        if (auto downloads = DownloadEngine())
            for (const auto& photo : photos)
                if (photo && downloads->getStatusByObjectId(QXPPhotoHandler::setDownloadObjectId(*photo),
                                                            QDDownloadPriorityLow) == QDDownloadStatusFailed)
                    photo->setDownloadStatus(QXPDownloadStatusFailed);
        dispatch_async(dispatch_get_main_queue(), [weak, generation, photos = std::move(photos)]() mutable {
            auto me = std::static_pointer_cast<QXPDownloadQueueViewController>(weak.lock());
            if (!me || generation != me->loadGeneration_) return;
            if (me->downloadObjects_) {
                // Replays the notes on the snapshot. A failed download stays in the list and is
                // marked, while a completed or cancelled one is taken out; without this a photo
                // finished during the read would reappear with no further notice to remove it.
                for (const auto& done : *me->downloadObjects_) {
                    if (done.failed) {
                        for (const auto& p : photos)
                            if (p && done.isOf(*p)) p->setDownloadStatus(QXPDownloadStatusFailed);
                        continue;
                    }
                    photos.erase(std::remove_if(photos.begin(), photos.end(),
                                                [&](const QXPPhotoPtr& p) { return p && done.isOf(*p); }),
                                 photos.end());
                }
            }
            // The snapshot is merged and becomes the list, so later notices act on the list
            // directly and need no noting.
            me->downloadObjects_.reset();
            // With an empty list the pause control is hidden, so its state is left alone.
            if (!photos.empty()) {
                auto downloads = DownloadEngine();
                me->isPaused_ = downloads && downloads->isSuspended(QDDownloadPriorityLow);
                me->setPauseTitle();
            }
            me->downloadingPhotos_ = std::move(photos);
            // Dismisses just the indicator that a read put up; a silent reload has none to take
            // down.
            if (me->indicatorUp_) {
                me->indicatorUp_ = false;
                QXPLoadingActivityAlert::dismiss();
            }
            me->setTableView();
        });
    });
}

// The title names what the next tap will do, not the present state: while the queue is paused it
// offers to resume.
void QXPDownloadQueueViewController::setPauseTitle() {
    const std::string title = QXLocalized(isPaused_ ? "STRING_RESUME_ALL" : "STRING_PAUSE_ALL");
    if (QXPIsPad()) {
        if (pauseItem_) pauseItem_->setTitle(title);
    } else if (auto pause = pauseButton.lock()) {
        pause->setTitle_forState(title, UIControlStateNormal);
    }
}

// Brings the whole screen in line with the list: rows and controls when there are entries, the
// notice about an empty queue when there are none. Callers change the list first and call this
// last.
void QXPDownloadQueueViewController::setTableView() {
    auto table = photoTableView.lock();
    if (table) table->reloadData();
    const bool any = !downloadingPhotos_.empty();
    if (QXPIsPad()) {
        if (any) showRightNavigationItem();
        else hideRightNavigationItem();
    } else if (auto buttons = buttonsView.lock()) {
        buttons->setHidden(!any);
    }
    if (auto empty = noitemView.lock()) empty->setHidden(any);
    if (table) table->setHidden(!any);
}

void QXPDownloadQueueViewController::setRightNavigationItem() {
    auto me = std::static_pointer_cast<QXPDownloadQueueViewController>(self());
    pauseItem_ = UIBarButtonItem::initWithTitle_style(QXLocalized("STRING_PAUSE_ALL"), UIBarButtonItemStyleDone);
    // The controller owns the item and the item owns this action, so a strong pointer here would
    // form a cycle and neither would be freed.
    pauseItem_->setAction([w = std::weak_ptr<QXPDownloadQueueViewController>(me)](UIBarButtonItem* sender) {
        if (auto s = w.lock()) s->handlePauseAll(sender);
    });
    stopItem_ = UIBarButtonItem::initWithTitle_style(QXLocalized("STRING_STOP_ALL"), UIBarButtonItemStyleDone);
    stopItem_->setAction([w = std::weak_ptr<QXPDownloadQueueViewController>(me)](UIBarButtonItem* sender) {
        if (auto s = w.lock()) s->handleStopAll(sender);
    });
}

void QXPDownloadQueueViewController::showRightNavigationItem() {
    // UIKit places the first item of this list nearest the right edge, so the stop item stands to
    // the right of the pause item.
    if (stopItem_ && pauseItem_) navigationItem()->setRightBarButtonItems({stopItem_, pauseItem_});
}

void QXPDownloadQueueViewController::hideRightNavigationItem() { navigationItem()->setRightBarButtonItems({}); }

void QXPDownloadQueueViewController::onProgressUpdate(const NSNotification& note) {
    // The notice is read into a value at once, and the block carries that copy; the list itself is
    // searched on the main queue, where it is changed.
    const auto n = QXPListDownloads::readDownloadNote(note);
    QXPAppLog("progress: %d, objectId=%@", n.progress, n.objectId);
    std::weak_ptr<NSObject> weak = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weak, n] {
        auto me = std::static_pointer_cast<QXPDownloadQueueViewController>(weak.lock());
        if (!me) return;
        const int index = IndexOf(me->downloadingPhotos_, n);
        // The photo may have been cancelled, or may not be in the list yet; its progress is then
        // dropped.
        if (index < 0) return;
        QXPAppLog("index=%i", index);
        auto& photo = me->downloadingPhotos_[static_cast<size_t>(index)];
        photo->setDownloadProgress(n.progress);
        photo->setDownloadStatus(QXPDownloadStatusDownloading);
        // Progress can be the first sign that the queue runs again, so the paused texts are
        // corrected here before the rows are redrawn.
        me->followEngineState();
        if (auto table = me->photoTableView.lock()) table->reloadData();
    });
}

// Logs and copies the notice here, then applies it on the main queue. A success removes the row; a
// failure keeps it with the failed status, so the user still sees it and can cancel it.
void QXPDownloadQueueViewController::onDownloadComplete(const NSNotification& note) {
    const NSValueBox& errorBox = note.userInfo()["error"];
    const auto n = QXPListDownloads::readDownloadNote(note);
    QXPAppLog("complete error: %@, objectId=%@", n.failed ? errorBox.stringValue() : std::string("(null)"), n.objectId);
    std::weak_ptr<NSObject> weak = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weak, n] {
        auto me = std::static_pointer_cast<QXPDownloadQueueViewController>(weak.lock());
        if (!me) return;
        // While a list loads, its snapshot may predate this completion, listed or not.
        if (me->downloadObjects_) me->downloadObjects_->push_back(n);
        const int index = IndexOf(me->downloadingPhotos_, n);
        if (index < 0) return;
        QXPAppLog("index=%i", index);
        // A copy of the pointer, not a reference to the slot: the erase below moves later photos
        // into that slot.
        auto photo = me->downloadingPhotos_[static_cast<size_t>(index)];
        if (n.failed) {
            photo->setDownloadStatus(QXPDownloadStatusFailed);
        } else {
            photo->setDownloadStatus(QXPDownloadStatusDownloaded);
            me->downloadingPhotos_.erase(me->downloadingPhotos_.begin() + index);
        }
        me->setTableView();
    });
}

// Flips the state the engine reports rather than the one last shown, so a tap does the right thing
// even if the queue was resumed elsewhere: an engine found running is suspended, one found
// suspended is resumed. Without an engine the screen's own flag is flipped.
void QXPDownloadQueueViewController::handlePauseAll(NSObject*) {
    auto downloads = DownloadEngine();
    isPaused_ = !(downloads ? downloads->isSuspended(QDDownloadPriorityLow) : isPaused_);
    if (downloads) downloads->setSuspended_byPriority(isPaused_, QDDownloadPriorityLow);
    std::weak_ptr<NSObject> weak = weak_from_this();
    // The title and rows are refreshed together, as the size text of each row also depends on
    // isPaused_.
    dispatch_async(dispatch_get_main_queue(), [weak] {
        auto me = std::static_pointer_cast<QXPDownloadQueueViewController>(weak.lock());
        if (!me) return;
        me->setPauseTitle();
        if (auto table = me->photoTableView.lock()) table->reloadData();
    });
}

// Only asks; the stopping starts in alertView_clickedButtonAtIndex once the user agrees.
void QXPDownloadQueueViewController::handleStopAll(NSObject*) {
    auto me = std::static_pointer_cast<QXPDownloadQueueViewController>(self());
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        QXLocalized("STRING_STOP_ALL_TITLE"), QXLocalized("STRING_STOP_ALL_MESSAGE"),
        std::shared_ptr<QXAlertViewDelegate>(me, me.get()), QXLocalized("STRING_NO"), {QXLocalized("STRING_YES")});
    alert->show();
}

void QXPDownloadQueueViewController::alertView_clickedButtonAtIndex(QXAlertView* alert, int index) {
    // The button is recognised by its title, not its position, so this must use the same string
    // key as handleStopAll. An index below zero is ruled out before the cast to size_t would turn
    // it into a huge number.
    if (alert && index >= 0 && alert->buttonTitleAtIndex(static_cast<size_t>(index)) == QXLocalized("STRING_YES"))
        stopAllDownload();
}

// Shows the waiting alert, cancels on a background queue, then clears the list on the main queue.
// The alert is queued before the work starts, and the main queue runs blocks in order, so the
// dismissal cannot overtake it.
void QXPDownloadQueueViewController::stopAllDownload() {
    dispatch_async(dispatch_get_main_queue(),
                   [] { QXPLoadingActivityAlert::showLoadingAlert(QXLocalized("STRING_WAITING")); });
    std::weak_ptr<NSObject> weak = weak_from_this();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [weak] {
        if (auto manager = QXPPhotoManager::defaultPhotoManager()) manager->cancelAllDownloadPhotos();
        dispatch_async(dispatch_get_main_queue(), [weak] {
            auto me = std::static_pointer_cast<QXPDownloadQueueViewController>(weak.lock());
            // Stands before the check of the controller, so the alert also goes away when the
            // screen was closed during the stop.
            QXPLoadingActivityAlert::dismiss();
            if (!me) return;
            // A list still loading was read before the stop: it is dropped.
            ++me->loadGeneration_;
            me->downloadObjects_.reset();
            // The dropped read will return before its own dismissal, so the flag is cleared here,
            // next to the dismissal above.
            me->indicatorUp_ = false;
            me->downloadingPhotos_.clear();
            me->setTableView();
        });
    });
}

// Takes the row number from the cell's tag; one that no longer fits the list is ignored. The row
// leaves the screen without waiting for the cancel, which runs on a background queue with its own
// reference to the photo.
void QXPDownloadQueueViewController::cancelBtnClicked(int row) {
    if (row < 0 || row >= static_cast<int>(downloadingPhotos_.size())) return;
    auto photo = downloadingPhotos_[static_cast<size_t>(row)];
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [photo] {
        if (auto manager = QXPPhotoManager::defaultPhotoManager()) manager->cancelDownloadPhoto(photo);
    });
    std::weak_ptr<NSObject> weak = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weak, note = NoteOf(photo)] {
        auto me = std::static_pointer_cast<QXPDownloadQueueViewController>(weak.lock());
        if (!me) return;
        // The list may have been read again since the tap, or be loading from before the
        // cancel: the photo leaves whichever list is shown.
        if (me->downloadObjects_) me->downloadObjects_->push_back(note);
        auto& list = me->downloadingPhotos_;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const QXPPhotoPtr& p) { return p && note.isOf(*p); }),
                   list.end());
        me->setTableView();
    });
}

// Works from whole kilobytes and changes units at 1048576 bytes. 1023 gives "0 KB", 1048575 gives
// "1023 KB", and 1572864 is 1536 KB, which gives "1.50 MB".
std::string QXPDownloadQueueViewController::SizeformatFromByte(int64_t bytes) {
    const int64_t kilobytes = bytes / 1024;
    char text[64];
    if (bytes >= 1048576) {
        const float megabytes = static_cast<float>(kilobytes) / 1024.0f;
        std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(megabytes));
    } else {
        std::snprintf(text, sizeof text, "%" PRId64 " KB", kilobytes);
    }
    return text;
}

int QXPDownloadQueueViewController::tableView_numberOfRowsInSection(UITableView*, int) {
    return static_cast<int>(downloadingPhotos_.size());
}

CGFloat QXPDownloadQueueViewController::tableView_heightForRowAtIndexPath(UITableView*, NSIndexPath) {
    return QXPIsPad() ? 169 : 100;
}

// Fills a row from the photo's present state. The size line, gauge and thumbnail are all set anew
// each time, since a reused cell still carries those of another photo.
UITableViewCellPtr QXPDownloadQueueViewController::tableView_cellForRowAtIndexPath(UITableView* table,
                                                                                  NSIndexPath path) {
    std::shared_ptr<QXPDownloadQueueCell> cell;
    if (table)
        cell = std::dynamic_pointer_cast<QXPDownloadQueueCell>(
            table->dequeueReusableCellWithIdentifier("QXPDownloadQueueCell"));
    if (!cell) {
        for (auto& object : UINib::loadNibNamed_owner("QXPDownloadQueueCell", shared_from_this()))
            if ((cell = std::dynamic_pointer_cast<QXPDownloadQueueCell>(object))) break;
    }
    if (!cell) return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "QXPDownloadQueueCell");
    const int row = path.row;
    // A row beyond the list can be asked for if the list has shrunk; the cell is then returned as
    // it is.
    if (row < 0 || row >= static_cast<int>(downloadingPhotos_.size())) return cell;
    const QXPPhotoPtr& photo = downloadingPhotos_[static_cast<size_t>(row)];

    if (auto name = cell->nameLabel.lock()) name->setText(photo->title());
    if (auto info = cell->infoLabel.lock()) info->setText(photo->albumName());
    // Progress is kept in percent: 25 gives 0.25, and with a file of 4194304 bytes the line reads
    // "1.00 MB / 4.00 MB".
    const float fraction = static_cast<float>(photo->downloadProgress()) / 100.0f;
    const auto total = static_cast<int64_t>(photo->fileSize());
    const auto done = static_cast<int64_t>(fraction * static_cast<float>(photo->fileSize()));
    std::string size;
    // Failure is tested first and so wins over paused. After that, a download with progress shows
    // its sizes, with the paused word in front if need be, and one at 0 shows a single word.
    if (photo->downloadStatus() == QXPDownloadStatusFailed) {
        size = QXLocalized("STRING_FAIL") + " " + SizeformatFromByte(done) + " / " + SizeformatFromByte(total);
    } else if (fraction > 0) {
        size = SizeformatFromByte(done) + " / " + SizeformatFromByte(total);
        if (isPaused_) size = QXLocalized("STRING_PAUSED") + " " + size;
    } else {
        size = QXLocalized(isPaused_ ? "STRING_PAUSED" : "STRING_WAITING");
    }
    if (auto gauge = cell->progressView.lock()) gauge->setProgress(fraction);
    if (auto label = cell->sizeLabel.lock()) label->setText(size);

    auto thumbnailView = cell->thumbnailImageView.lock();
    auto landscape = cell->landscapeBackgroudImageView.lock();
    auto portrait = cell->portraitBackgroudImageView.lock();
    auto placeInside = [&](const std::shared_ptr<UIImageView>& frameView) {
        if (!thumbnailView || !frameView) return;
        const CGRect f = frameView->frame();
        // Leaves a margin inside the frame picture of 6 left and right, 4 above and 8 below: a
        // frame at 10, 10 of 100 by 80 puts the thumbnail at 16, 14 with 88 by 68.
        thumbnailView->setFrame(CGRectMake(f.origin.x + 6, f.origin.y + 4, f.size.width - 12, f.size.height - 12));
    };
    auto manager = QXPPhotoManager::defaultPhotoManager();
    UIImagePtr thumbnail = manager ? manager->getCachedThumbnailForPhoto(photo) : nullptr;
    // Thumbnails delivered to this screen are kept by object id as a second source, so an image
    // that the manager's cache does not return is still shown and not requested again.
    if (!thumbnail) {
        auto delivered = deliveredThumbnails_.find(photo->objectID());
        if (delivered != deliveredThumbnails_.end()) thumbnail = delivered->second;
    }
    if (thumbnail) {
        if (thumbnailView)
            thumbnailView->setImage(
                UIImage::imageWithCGImage_scale_orientation(thumbnail->CGImage(), thumbnail->scale(), photo->rotation()));
        if (QXPIsPad()) {
            // A square thumbnail counts as wide and gets the landscape frame.
            const bool wide = thumbnail->size().width >= thumbnail->size().height;
            if (landscape) landscape->setHidden(!wide);
            if (portrait) portrait->setHidden(wide);
            placeInside(wide ? landscape : portrait);
        }
    } else {
        if (QXPIsPad()) {
            if (landscape) landscape->setHidden(false);
            if (portrait) portrait->setHidden(true);
            placeInside(landscape);
            if (thumbnailView) thumbnailView->setImage(UIImage::imageNamed("iPad_MVP_photo_list_loading_L"));
        } else if (thumbnailView) {
            thumbnailView->setImage(UIImage::imageNamed("iPhone_MVP_photo_list_loading"));
        }
        // The placeholder stays until the image arrives; its delivery reloads the table, and this
        // method then finds it.
        requestThumbnail(photo, row);
    }
    // cancelButtonClicked passes this tag on, so it has to be the current row even for a reused
    // cell.
    cell->setTag(row);
    cell->delegate = std::static_pointer_cast<QXPDownloadQueueViewController>(self());
    cell->setBackgroundColor(UIColor::clearColor());
    return cell;
}

// One request per object id at a time: every reload (each progress notification reloads
// the table) would otherwise queue another fetch of the same missing thumbnail.
void QXPDownloadQueueViewController::requestThumbnail(const QXPPhotoPtr& photo, int row) {
    const std::string id = photo->objectID();
    // insert reports false in second when the id is already there, which means that a request for
    // this photo is still under way.
    if (!thumbnailsInFlight_.insert(id).second) return;
    ++thumbnailRequests_;
    std::weak_ptr<NSObject> weak = weak_from_this();
    // The queue made in viewDidLoad is serial, so the fetches are started one after another; the
    // global queue serves if it does not exist yet.
    dispatch_queue_t queue = downloadQueue_ ? downloadQueue_ : dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    dispatch_async(queue, [weak, photo, row, id] {
        auto manager = QXPPhotoManager::defaultPhotoManager();
        if (!manager) return;
        manager->cachedThumbnailForPhoto_setAspectRatio_useCache_withRequestCode_usingBlock(
            photo, true, false, row, [weak, id](int32_t, UIImagePtr image) {
                // The set, the map and the table are used on the main queue, so the delivered
                // image is handed over there first.
                dispatch_async(dispatch_get_main_queue(), [weak, id, image] {
                    auto me = std::static_pointer_cast<QXPDownloadQueueViewController>(weak.lock());
                    if (!me) return;
                    // The id is released before the image is tested, so a fetch that brought
                    // nothing can be tried again at a later reload.
                    me->thumbnailsInFlight_.erase(id);
                    // No reload without an image: it would ask for the same thumbnail at once, and
                    // a fetch that keeps failing would go round without end.
                    if (!image) return;
                    me->deliveredThumbnails_[id] = image;
                    if (auto table = me->photoTableView.lock()) table->reloadData();
                });
            });
    });
}
