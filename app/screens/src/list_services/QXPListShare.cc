/*
 * Carries a share whose photos are not all downloaded yet. share checks what is missing and, once
 * the network check agrees, asks whether to download first; downloadFirst shows the progress and
 * requests the copies; downloadCompleted takes the engine's notices until the last copy is there
 * and then continues the share. The list of missing photos lives in wait_, while question_ and
 * progress_ only watch the alerts. Results of notices reach the screen on the main queue, through
 * weak pointers.
 */
#include "screens/QXPListShare.h"

#include <string>
#include <utility>

#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "screens/QXPNetworkCheck.h"
#include "ui/QXPErrorAlertHandler.h"
#include "ui/QXPLoadingActivityAlert.h"

QXPListShare::QXPListShare(Hooks hooks) : hooks_(std::move(hooks)) {}

void QXPListShare::share(const std::vector<QXPPhotoPtr>& selected, std::weak_ptr<QXAlertViewDelegate> alertDelegate) {
    if (selected.empty()) return;
    const int n = wait_.checkIfNeedDownload(selected);
    if (n == 0) {
        // The check opened the wait even with nothing missing, so it is closed before the share
        // continues.
        wait_.end();
        goOn();
        return;
    }
    // The network check may answer much later, after waking a PC; the weak pointer lets the screen
    // go away meanwhile.
    std::weak_ptr<QXPListShare> weak = weak_from_this();
    QXPNetworkCheck::checkNetworkScenarios(
        [weak, n, alertDelegate](bool ok) {
            auto me = weak.lock();
            if (!me) return;
            if (!ok) {
                me->wait_.end();  // nothing was requested
                return;
            }
            // n counts the missing photos, not the selection: 5 selected with 1 missing uses the
            // singular text.
            const bool one = n < 2;
            auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
                QXLocalized(one ? "STRING_DOWNLOAD_SHARE_ITEM_FIRST_TITLE" : "STRING_DOWNLOAD_SHARE_ITEMS_FIRST_TITLE"),
                QXLocalized(one ? "STRING_DOWNLOAD_SHARE_ITEM_FIRST_CONTENT"
                                : "STRING_DOWNLOAD_SHARE_ITEMS_FIRST_CONTENT"),
                alertDelegate, QXLocalized("STRING_CANCEL"), {QXLocalized("STRING_OK")});
            me->question_ = alert;
            alert->show();
        },
        alertDelegate, hooks_.cloudManager);
}

void QXPListShare::downloadFirst(const std::vector<QXPPhotoPtr>& selected,
                                 std::weak_ptr<QXAlertViewDelegate> alertDelegate) {
    question_.reset();
    // Counted again, because copies may have arrived while the question was open.
    const int total = wait_.checkIfNeedDownload(selected);
    std::string title = QXLocalized("STRING_DOWNLOADING_X_OF_Y");
    const auto fill = [&title](const std::string& key, int value) {
        // Replaces the first occurrence and leaves a text without the placeholder unchanged. With
        // 3 missing photos, {0} becomes 1 and {1} becomes 3.
        const size_t at = title.find(key);
        if (at != std::string::npos) title.replace(at, key.size(), std::to_string(value));
    };
    fill("{0}", 1);
    fill("{1}", total);
    QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
        title, true, QXLocalized("STRING_CANCEL"), alertDelegate);
    progress_ = QXPLoadingActivityAlert::progressAlert();
    if (total == 0) {
        // Every copy arrived meanwhile.
        QXPLoadingActivityAlert::dismiss();
        progress_.reset();
        wait_.end();
        goOn();
        return;
    }
    QXPLoadingActivityAlert::setDownloadItemProgress_totalSize(1, total);
    // Starts the counting before the manager is asked, so even the first completion is counted.
    const std::vector<QXPPhotoPtr> requests = wait_.takeItemsToRequest();
    auto manager = hooks_.photoManager ? hooks_.photoManager() : nullptr;
    // With no requests the wait stays open: the missing photos are already on their way for
    // someone else, and their notices finish the share.
    if (requests.empty() || !manager) return;
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [manager, requests] {
        for (const auto& p : requests) QXPAppLog("download share item=%@", p->objectID());
        manager->makeAvailableOfflineForPhotos_setHighPriority(requests, true);
    });
}

void QXPListShare::cancelRequests(const std::vector<QXPPhotoPtr>& photos) {
    if (photos.empty()) return;
    auto manager = hooks_.photoManager ? hooks_.photoManager() : nullptr;
    if (!manager) return;
    for (const auto& p : photos) manager->cancelDownloadPhoto(p);
}

void QXPListShare::cancel() {
    question_.reset();
    // The loading alert is shared, so it is dismissed only while the one this share put up still
    // exists.
    if (!progress_.expired()) QXPLoadingActivityAlert::dismiss();
    progress_.reset();
    cancelRequests(wait_.end());
    if (hooks_.endSelection) hooks_.endSelection();
}

// Forgets the share quietly: unlike cancel, it leaves the alert, the running downloads and the
// selection as they are.
void QXPListShare::drop() {
    question_.reset();
    progress_.reset();
    wait_.end();
}

void QXPListShare::downloadCompleted(const QXPListDownloads::DownloadNote& note) {
    if (note.derived) return;
    const auto count = wait_.downloadCompleted(note);
    if (!count) return;
    std::weak_ptr<QXPListShare> weak = weak_from_this();
    if (count->failed) {
        // Only the share's own requests go; what someone else asked for keeps downloading.
        cancelRequests(wait_.end());
        dispatch_async(dispatch_get_main_queue(), [weak] {
            auto me = weak.lock();
            if (!me) return;
            me->progress_.reset();
            if (me->hooks_.endSelection) me->hooks_.endSelection();
            QXPLoadingActivityAlert::dismiss();
            QXPErrorAlertHandler::showUnexpectedError();
        });
        return;
    }
    const QXPShareDownloadWait::Count c = *count;
    // The share goes on once: the wait ends here, so a later completion finds no share.
    if (c.allDone) wait_.end();
    dispatch_async(dispatch_get_main_queue(), [weak, c] {
        auto me = weak.lock();
        if (!me) return;
        // Delete mode holds back the progress text only; a finished share still goes on below.
        const bool deleting = me->hooks_.isDeleteMode && me->hooks_.isDeleteMode();
        if (!deleting && !me->progress_.expired())
            QXPLoadingActivityAlert::setDownloadItemProgress_totalSize(c.current, c.total);
        if (c.allDone) {
            if (!me->progress_.expired()) QXPLoadingActivityAlert::dismiss();
            me->progress_.reset();
            me->goOn();
        }
    });
}

void QXPListShare::goOn() {
    if (hooks_.continueShare) hooks_.continueShare();
}

bool QXPListShare::isQuestion(const QXAlertView* alert) const {
    auto q = question_.lock();
    // The null test matters: once the question is gone q is null too, and a null alert would
    // otherwise match.
    return alert && q.get() == alert;
}

bool QXPListShare::isProgressAlert(const QXAlertView* alert) const {
    auto p = progress_.lock();
    return alert && p.get() == alert;
}
