/*
 * Turns a selection of photos or videos into file URLs and opens a share sheet on them. The type
 * of the first item picks the way: library assets are exported to files in the background under a
 * loading alert, cloud items are looked up among the downloads, and other items use their local
 * URL. Both ways end on the main queue in the same closure, showSheet, which reports a failure
 * when no file came out, or else picks the China, tablet or phone sheet. Exported files are
 * removed after a phone share and kept after a tablet one.
 */
#include "output/QXPShareManager.h"

#include <mutex>
#include <optional>

#include "assets/ALAssetsLibrary.h"
#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "cloud/QXFilePathManager.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "output/QDShareManager.h"
#include "output/QXPChinaShareManager.h"
#include "output/QXShareItem.h"
#include "output/QXShareManager.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhotoHandler.h"
#include "photos/QXPPhotoManager.h"
#include "share/SocialKit.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"

namespace {

// The four UIPopoverArrowDirection bits together: 1 + 2 + 4 + 8 = 15.
constexpr unsigned kAnyArrowDirection = 15;

// Takes a localization key, not display text. It puts up an alert, so it belongs on the main
// queue, where showSheet calls it.
void showMessage(const char* key) {
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::nullopt, QXLocalized(key), {}, QXLocalized("STRING_OK"), {});
    alert->show();
}

// One export of library items: every record ends once, as a file or as a failure; the
// results are counted on the export's own serial queue.
struct LibraryExport {
    std::vector<QXPPhotoPtr> records;
    bool video = false;
    // Because the queue is serial, finished and files need no lock, but they may be touched only
    // from blocks on it.
    dispatch_queue_t queue = dispatch_queue_create("photo.share.export", DISPATCH_QUEUE_SERIAL);
    // Held until the last record has ended, since assets stay valid only as long as the library
    // they came from.
    std::shared_ptr<ALAssetsLibrary> library;
    size_t finished = 0;
    std::vector<NSURL> files;
    std::function<void(std::vector<NSURL>)> done;  // on the main queue

    // On `queue`.
    void finishOne(std::optional<std::string> path) {
        ++finished;
        if (path) files.push_back(NSURL::fileURLWithPath(*path));
        if (finished < records.size()) return;
        auto result = files;
        auto whenDone = done;
        // Moves the library out of the export, so that the main queue lets go of it just before
        // done runs.
        auto keepLibrary = std::move(library);
        dispatch_async(dispatch_get_main_queue(), [result, whenDone, keepLibrary]() mutable {
            keepLibrary.reset();
            whenDone(std::move(result));
        });
    }

    // On `queue`: the file of one asset, or none.
    std::optional<std::string> write(const QXPPhoto& record, const ALAsset& asset) const {
        auto representation = asset.defaultRepresentation();
        if (!representation) return std::nullopt;
        auto& files = NSFileManager::defaultManager();
        // A name of "_" counts as no usable name: nothing is removed for it and a video fails,
        // while a photo still goes on to saveTmpImageFile, which gives back its own path.
        const std::string name = safeFileNameComponent(record.title());
        const std::string expected = NSString::stringByAppendingPathComponent(QXFilePathManager::getCopiesDirectory(), name);
        NSError error;
        // A file left by an earlier share must not pass for this export's result.
        if (name != "_" && files.fileExistsAtPath(expected)) files.removeItemAtPath_error(expected, &error);
        if (video) {
            if (name == "_" || !representation->copyToPath(expected, &error)) {
                QXPAppLog("video export failed: %@", error.localizedDescription);
                return std::nullopt;
            }
            return expected;
        }
        auto bytes = representation->dataWithCap(&error);
        if (!bytes) {
            QXPAppLog("photo export failed: %@", error.localizedDescription);
            return std::nullopt;
        }
        const std::string path = QXPPhotoHandler::saveTmpImageFile_setTitle_isPhoto(*bytes, record.title(), true);
        // The returned path alone does not prove that a picture was written, so the file itself is
        // the test of success.
        if (!files.fileExistsAtPath(path)) {
            QXPAppLog("photo export failed: the picture does not decode");
            return std::nullopt;
        }
        return path;
    }
};

// Looks up the assets off the main queue. A record without a URL, a delivered asset and a refused
// one each lead to one finishOne on the export's queue, which is what the count relies on.
void runExport(const std::shared_ptr<LibraryExport>& run) {
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [run] {
        run->library = ALAssetsLibrary::create();
        // A reference of the loop's own: the last finishOne may empty run->library while the final
        // lookup call is still returning.
        auto library = run->library;
        for (const auto& record : run->records) {
            // A null record yields no URL and ends here as a failure, so the result block below
            // can dereference record.
            const auto url = record ? record->localURL() : std::nullopt;
            if (!url) {
                dispatch_async(run->queue, [run] { run->finishOne(std::nullopt); });
                continue;
            }
            library->assetForURL_resultBlock_failureBlock(
                url->absoluteString(),
                [run, record](std::shared_ptr<ALAsset> asset) {
                    // The writing happens on the serial queue too, so assets are copied one after
                    // another. A null asset counts as a failure.
                    dispatch_async(run->queue, [run, record, asset] {
                        run->finishOne(asset ? run->write(*record, *asset) : std::nullopt);
                    });
                },
                [run](const NSError& error) {
                    QXPAppLog("library refused the asset: %@ %ld", error.domain, error.code);
                    dispatch_async(run->queue, [run] { run->finishOne(std::nullopt); });
                });
        }
    });
}

// Keeps the order and number of the files. Only the QXShareManager sheets need this wrapping; the
// China sheet takes the bare URLs.
std::vector<NSValueBox> activityItems(const std::vector<NSURL>& files) {
    std::vector<NSValueBox> items;
    for (const auto& f : files) items.push_back(QXShareItem_ActivityItemForURL(f));
    return items;
}

}  // namespace

std::shared_ptr<QXPShareManager> QXPShareManager::shareInstance() {
    static std::once_flag once;
    static std::shared_ptr<QXPShareManager> front;
    std::call_once(once, [] { front = std::make_shared<QXPShareManager>(); });
    return front;
}

bool QXPShareManager::isChina() const { return SocialKit_IsChinaTimeZone(); }

void QXPShareManager::dismissShareMenu() { QXShareManager::sharedManager()->askPopoverControllerToDismissAnimated(true); }

void QXPShareManager::shareItems_onViewController_completion(const std::vector<QXPPhotoPtr>& items,
                                                             const UIViewControllerPtr& viewController,
                                                             Completion completion) {
    // The null bar button item is what marks this as a phone share further on.
    share(items, viewController, nullptr, std::move(completion));
}

void QXPShareManager::shareItems_onViewController_fromBarButtonItem_completion(
    const std::vector<QXPPhotoPtr>& items, const UIViewControllerPtr& viewController,
    const UIBarButtonItemPtr& barButtonItem, Completion completion) {
    share(items, viewController, barButtonItem, std::move(completion));
}

void QXPShareManager::share(const std::vector<QXPPhotoPtr>& items, const UIViewControllerPtr& viewController,
                            const UIBarButtonItemPtr& barButtonItem, Completion completion) {
    std::string listed;
    for (const auto& item : items) listed += (item ? item->title() : std::string("(none)")) + " ";
    QXPAppLog("share items: %@", listed);
    // The first item must exist, since its type decides the route for the whole selection.
    if (items.empty() || !items.front()) return;
    // Read once, so the choice of sheet holds even if the export takes a while.
    const bool china = isChina();
    // Judged by the presence of an anchor button, not by asking the device.
    const bool tablet = barButtonItem != nullptr;
    const int32_t route = items.front()->type();
    const bool exported = route == QXPPhotoTypeAssetsPhoto || route == QXPPhotoTypeAssetsVideo;
    // The phone removes exports once the sheet is over; the tablet keeps them.
    const bool deleteFile = exported && !tablet;
    std::vector<QXPPhotoPtr> records = items;

    // Captures by value throughout, because it runs after share has returned and the caller's
    // references may be gone.
    auto showSheet = [china, tablet, deleteFile, exported, records, viewController, barButtonItem,
                      completion](std::vector<NSURL> files) {
        // Some missing files are tolerated; only an empty list stops the share, with a message
        // that fits the route, and completion hears false.
        if (files.empty()) {
            showMessage(exported ? "STRING_SHARE_EXPORT_FAILED" : "STRING_SHARE_NOT_ON_DEVICE");
            if (completion) completion(false);
            return;
        }
        // The exports beyond the first go with it, unless the open-in activity took the one
        // file (it removes it after the hand-over).
        auto sheetDone = [completion, deleteFile, files](const std::string& type, bool completed) {
            // Whether the user finished or cancelled makes no difference here: the files go in
            // both cases.
            if (deleteFile && type != QXOpenInActivityType)
                for (const auto& f : files) QXShareSupport::removeShareFile(NSString::pathOfFileURL(f.absoluteString()));
            if (completion) completion(completed);
        };
        if (china) {
            // This sheet can report several times, so completion may be called more than once, and
            // the removal is left to the manager through deleteFile.
            QXPChinaShareManager::sharedManager()
                ->presentActivityViewControllerWithItems_andSource_onViewControler_fromBarButtonItem_arrowDirect_deleteFile_completionHandler(
                    files, records, viewController, barButtonItem, tablet ? kAnyArrowDirection : 0, deleteFile,
                    [completion](const std::string&, bool completed) {
                        // One report per network share; the files stay for the next one.
                        if (completion) completion(completed);
                    });
        } else if (tablet) {
            // On a tablet deleteFile is false, so sheetDone only passes the result on.
            QXShareManager::sharedManager()
                ->presentActivityViewControllerWithItems_onViewControler_fromBarButtonItem_permittedArrowDirections_animated_completionHandler_deleteFile(
                    activityItems(files), viewController, barButtonItem, kAnyArrowDirection, true, sheetDone,
                    deleteFile);
        } else {
            QXShareManager::sharedManager()->presentActivityViewControllerWithItems_onViewControler_completionHandler_deleteFile(
                activityItems(files), viewController, sheetDone, deleteFile);
        }
    };

    if (exported) {
        QXPLoadingActivityAlert::showLoadingAlertNoMessage_showLoadingIndicator_buttonTitle_setDelegate(
            QXLocalized("STRING_EXPORTING"), true, std::nullopt, {});
        auto run = std::make_shared<LibraryExport>();
        run->records = records;
        run->video = route == QXPPhotoTypeAssetsVideo;
        run->done = [showSheet](std::vector<NSURL> files) {
            // The loading alert goes first, so that the sheet or the failure message does not come
            // up over it.
            QXPLoadingActivityAlert::dismiss();
            showSheet(std::move(files));
        };
        runExport(run);
        return;
    }

    std::vector<NSURL> files;
    for (const auto& record : records) {
        if (!record) continue;
        // Tests the route, not the record's own type, so a mixed selection is treated like its
        // first item.
        if (route == QXPPhotoTypeCloudPhoto || route == QXPPhotoTypeCloudVideo) {
            // A record whose file is not on the device has nothing to share.
            auto downloads = downloads_ ? downloads_ : QXPPhotoManager::defaultPhotoManager()->downloadManager();
            auto file = downloads->isFileDownloadedByObjectId(
                QXPPhotoHandler::setDownloadObjectId(*record));
            if (file) files.push_back(*file);
            else QXPAppLog("not on the device, left out: %@", record->title());
        } else if (auto url = record->localURL()) {
            files.push_back(*url);
        }
    }
    // The files are known already, but the sheet still waits for a main queue block, so it has to
    // open on the main queue and after the current work there, as with an export.
    dispatch_async(dispatch_get_main_queue(), [showSheet, files] { showSheet(files); });
}
