// The download-first road of a list's share: a selection with items not on the device
// asks the user to download them first, downloads them at high priority behind the
// progress alert ("item X of Y"), and hands over to the list's share when the last copy
// has arrived. The list keeps its menus, its alert dispatcher and the share itself; it
// forwards the two alert answers and every download completion here.
//
// Only what the share itself asked for is ever cancelled: asking the question starts and
// cancels nothing, the question's Cancel has nothing to cancel, and the progress alert's
// Cancel and a failed download cancel the share's own requests, never an earlier
// keep-offline download of a selected item (the share waits for such an item as it is).
// Once the share went on, was cancelled or failed, later completions find no share.
//
// Thread safety: main thread, except downloadCompleted, which may come from the download
// engine's thread; it touches the wait under its lock and the screen only from the main
// queue.
#ifndef ZQE_APP_SCREENS_QXPLISTSHARE_H
#define ZQE_APP_SCREENS_QXPLISTSHARE_H

#include <functional>
#include <memory>
#include <vector>

#include "cloud/QXCCDManager.h"
#include "photos/QXPPhoto.h"
#include "photos/QXPPhotoManager.h"
#include "screens/QXPListDownloads.h"
#include "ui/QXAlertView.h"

class QXPListShare : public std::enable_shared_from_this<QXPListShare> {
public:
    struct Hooks {
        std::function<void()> endSelection;      // ends the list's selection mode
        std::function<void()> continueShare;     // the list's share of its selection
        std::function<bool()> isDeleteMode;      // a delete from all devices runs: no progress shown
        std::function<QXPPhotoManagerPtr()> photoManager;  // the manager the requests go to
        std::shared_ptr<QXCCDManager> cloudManager;        // the network check's; none: the shared one
    };
    explicit QXPListShare(Hooks hooks);

    // The share button: with items to download the network check, then the question
    // (with `alertDelegate`, the list); with none the share goes on at once.
    void share(const std::vector<QXPPhotoPtr>& selected, std::weak_ptr<QXAlertViewDelegate> alertDelegate);
    // The question's OK: the progress alert (with `alertDelegate`) and the downloads; when
    // every copy arrived meanwhile the share goes on at once.
    void downloadFirst(const std::vector<QXPPhotoPtr>& selected, std::weak_ptr<QXAlertViewDelegate> alertDelegate);
    // The question's Cancel or the progress alert's: the share's own downloads are
    // cancelled, the wait ends and selection mode ends.
    void cancel();
    // A photo download completed (the download engine's notification, any thread).
    void downloadCompleted(const QXPListDownloads::DownloadNote& note);
    // Ends the wait without cancelling anything (selection mode ended elsewhere).
    void drop();

    // Whether `alert` is this share's question or progress alert.
    bool isQuestion(const QXAlertView* alert) const;
    bool isProgressAlert(const QXAlertView* alert) const;
    bool waiting() const { return wait_.waiting(); }
    const QXPShareDownloadWait& wait() const { return wait_; }

private:
    void cancelRequests(const std::vector<QXPPhotoPtr>& photos);
    void goOn();

    Hooks hooks_;
    QXPShareDownloadWait wait_;
    std::weak_ptr<QXAlertView> question_;  // main thread
    std::weak_ptr<QXAlertView> progress_;  // main thread
};

#endif
