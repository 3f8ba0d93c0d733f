// QXPShareManager: the photo share front. The photo list (for its selection) and the
// viewer (for the photo on show) hand it photo records; it turns them into files other
// applications can take and shows the activity sheet of the document share manager or,
// where the device's time zone is one of China's, the regional share sheet.
//
// The first record's type picks the route for the whole list:
//   library photo  each asset is exported as an upright image (PNG for a ".PNG" title,
//                  else JPEG) into the system temporary folder under the record's title;
//   library video  each asset is copied there as it is, streamed;
//   cloud item     the downloaded file of each record; records not on the device are
//                  left out;
//   other          each record's local file (Photrail items).
// Library exports run behind the progress alert "Exporting". Every export counts when it
// ends, failed ones (a missing asset, refused library access, an image that does not
// decode) included; when the last one has ended the alert goes and the sheet shows what
// succeeded, or, when nothing did, an error alert says so. A cloud list with nothing on
// the device shows an alert instead of an empty sheet. In both cases the completion hears
// NO.
//
// On the phone the exported files are removed when the sheet ends in anything but the
// open-in activity (which removes its file after the hand-over); on the tablet they stay
// in the temporary folder. Cloud and Photrail files are never removed.
//
// Thread safety: the share calls run on the main thread; the exports run on a global
// queue and the library's queue, their results serialised on one queue per share.
#ifndef ZQE_APP_OUTPUT_QXPSHAREMANAGER_H
#define ZQE_APP_OUTPUT_QXPSHAREMANAGER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "photos/QDDownloadManager.h"
#include "photos/QXPPhoto.h"
#include "uikit/UIViewController.h"

class QXPShareManager : public NSObject {
public:
    using Completion = std::function<void(bool completed)>;

    static std::shared_ptr<QXPShareManager> shareInstance();

    // Phone form: the sheet over `viewController`.
    void shareItems_onViewController_completion(const std::vector<QXPPhotoPtr>& items,
                                                const UIViewControllerPtr& viewController, Completion completion);
    // Tablet form: the sheet anchored to `barButtonItem`.
    void shareItems_onViewController_fromBarButtonItem_completion(const std::vector<QXPPhotoPtr>& items,
                                                                  const UIViewControllerPtr& viewController,
                                                                  const UIBarButtonItemPtr& barButtonItem,
                                                                  Completion completion);
    void dismissShareMenu();
    // Whether the regional sheet is used: the system time zone is one of China's.
    bool isChina() const;

    // Where the downloaded files of cloud records are looked up: the photo manager's
    // download manager (the process's one engine; a second engine would take every
    // download's completion as its own and report it again) unless another one is set
    // (a manager over a test's own folders); null puts the photo manager's back. Main
    // thread.
    void setDownloadManager(std::shared_ptr<QDDownloadManager> manager) { downloads_ = std::move(manager); }

private:
    std::shared_ptr<QDDownloadManager> downloads_;
    void share(const std::vector<QXPPhotoPtr>& items, const UIViewControllerPtr& viewController,
               const UIBarButtonItemPtr& barButtonItem, Completion completion);
};

#endif
