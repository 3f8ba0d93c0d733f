// QXPChinaShareManager: the regional share sheet over the social-sharing kit. It offers
// WeChat (chat and timeline), QQ and QZone for one file, Sina Weibo, Tencent Weibo and
// Renren as the app's own entries (each file shared on its own, one result alert each),
// and More, which opens the activity sheet. Only networks that the build configuration
// gives a web share address are listed; keys and secrets come from the build
// configuration and are never logged.
//
// Thread safety: main thread only (sharedManager from any thread).
#ifndef ZQE_APP_OUTPUT_QXPCHINASHAREMANAGER_H
#define ZQE_APP_OUTPUT_QXPCHINASHAREMANAGER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/NSObject.h"
#include "net/NSURLConnection.h"
#include "photos/QXPPhoto.h"
#include "share/SocialKit.h"
#include "uikit/UIViewController.h"

// The text every regional share carries.
inline constexpr const char* kQXPChinaShareText = "Norvel照片 - 手机精彩记录，电脑自动收录!";
// The build setting that holds the app's web page for the region.
#define QXPChinaShareSettingAppWebPage "appWebPage"

class QXPChinaShareManager : public NSObject {
public:
    using CompletionHandler = std::function<void(const std::string& activityType, bool completed)>;

    // Made once; the first call registers the app with the kit.
    static std::shared_ptr<QXPChinaShareManager> sharedManager();
    void registerSharingKit();

    // The sheet for `items` (file URLs) made from `source`. The completion hears
    // (none, YES) after a success and (none, NO) after a failure, once per share; nothing
    // when the sheet is cancelled. The delete flag only travels on to More's sheet.
    void presentActivityViewControllerWithItems_andSource_onViewControler_fromBarButtonItem_arrowDirect_deleteFile_completionHandler(
        const std::vector<NSURL>& items, const std::vector<QXPPhotoPtr>& source,
        const UIViewControllerPtr& viewController, const UIBarButtonItemPtr& barButtonItem,
        unsigned arrowDirections, bool deleteFile, CompletionHandler completion);

    // The sheet shown last (tests).
    std::shared_ptr<SocialShareSheet> lastSheet() const { return lastSheet_.lock(); }

private:
    std::weak_ptr<SocialShareSheet> lastSheet_;
};

#endif
