/*
 * Shows a share sheet for photo and video files and reports the outcome to the caller and in an
 * alert. The shared manager registers the networks with the kit when it is first asked for.
 * Presenting then gathers the entries: the kit's own networks, the app's own entries for reachable
 * networks, and one that hands the files to QXShareManager. The content built for the sheet
 * describes the first file, with adjustments per network, while the app's own entries build
 * separate content for each file through directContent. Both routes share one result handler.
 */
#include "output/QXPChinaShareManager.h"

#include <mutex>

#include "base/QXPAppLog.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "output/QXShareItem.h"
#include "output/QXShareManager.h"
#include "photos/QXDownloadItem.h"
#include "photos/QXPPhotoHandler.h"
#include "ui/QXAlertView.h"

namespace {

// The networks the app shares to itself, one file at a time, in the sheet's order.
constexpr int kCustomNetworks[] = {SocialNetworkTypeSinaWeibo, SocialNetworkTypeTencentWeibo, SocialNetworkTypeRenren};
// The kit's own entries, offered for a single file.
constexpr int kSingleFileNetworks[] = {SocialNetworkTypeWeChatSession, SocialNetworkTypeWeChatTimeline,
                                       SocialNetworkTypeQQ, SocialNetworkTypeQZone};

std::string appWebPage() { return SocialKit_BuildSetting(QXPChinaShareSettingAppWebPage); }

void showResult(const std::string& message) {
    auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
        std::nullopt, message, {}, NSLocalizedStringFromTable("STRING_OK", "SignIn", ""), {});
    alert->show();
}

// Wraps the caller's completion, which may be empty, in the form the kit expects. The completion
// runs before the alert is shown. One handler serves every file of a share, so three files sent to
// one network can call the completion three times.
SocialShareResultHandler resultHandler(QXPChinaShareManager::CompletionHandler completion) {
    return [completion](int network, SocialShareState state, const NSError& error) {
        QXPAppLog("share to %d: state %d, code %ld, %@", network, static_cast<int>(state), error.code,
                  error.localizedDescription);
        std::string message;
        if (state == SocialShareStateFail) {
            message = NSString::stringWithFormat("分享失败,错误码:%d,错误描述:%@", static_cast<int>(error.code),
                                                 error.localizedDescription);
            if (completion) completion("", false);
        } else if (state == SocialShareStateSuccess) {
            if (completion) completion("", true);
            message = "分享成功";
        } else {
            // Any state other than success or failure ends here: no alert, and the completion is
            // not called.
            return;
        }
        showResult(message);
    };
}

SocialShareContentPtr directContent(int network, const NSURL& file) {
    const std::string text = kQXPChinaShareText;
    auto content = SocialKit::content_defaultContent_image_title_url_description_mediaType(
        text, "", SocialKit::imageWithPath(NSString::pathOfFileURL(file.absoluteString())), "", "", "",
        SocialMediaTypeImage);
    // Only Renren gets the title, description and web page; the other networks keep the empty
    // fields set above.
    if (network == SocialNetworkTypeRenren) {
        content->defaultContent = text;
        content->title = text;
        content->description = text;
        content->url = appWebPage();
    }
    return content;
}

}  // namespace

std::shared_ptr<QXPChinaShareManager> QXPChinaShareManager::sharedManager() {
    static std::once_flag once;
    static std::shared_ptr<QXPChinaShareManager> manager;
    // Registration finishes before any caller receives the manager, and concurrent first callers
    // wait for it. registerSharingKit must not call sharedManager, since entering the same once
    // flag again would deadlock.
    std::call_once(once, [] {
        manager = std::make_shared<QXPChinaShareManager>();
        manager->registerSharingKit();
    });
    return manager;
}

void QXPChinaShareManager::registerSharingKit() {
    // The values are the build's; none of them is ever written to a log.
    auto setting = [](const char* name) { return SocialKit_BuildSetting(name); };
    // The first four arguments are all strings, so the compiler will not notice a swap: the order
    // is id, key, secret, redirect address. A network that does not use one of them passes an
    // empty string in its place.
    auto credentials = [](std::string appId, std::string appKey, std::string appSecret, std::string redirectUri,
                          std::vector<std::string> clientClasses) {
        SocialKit::Credentials c;
        c.appId = std::move(appId);
        c.appKey = std::move(appKey);
        c.appSecret = std::move(appSecret);
        c.redirectUri = std::move(redirectUri);
        c.clientClasses = std::move(clientClasses);
        return c;
    };
    // The app itself is registered with the kit before any network is connected to it.
    SocialKit::registerApp(setting(SocialKitSettingAppKey));
    SocialKit::connectNetwork(SocialNetworkTypeWeChatSession,
                              credentials(setting(SocialKitSettingWeChatAppId), "", "", "", {"WXApi"}));
    SocialKit::connectNetwork(SocialNetworkTypeQQ, credentials("", setting(SocialKitSettingQQAppKey), "", "",
                                                               {"QQApiInterface", "TencentOAuth"}));
    SocialKit::connectNetwork(SocialNetworkTypeQZone,
                              credentials("", setting(SocialKitSettingQQAppKey), setting(SocialKitSettingQZoneAppSecret),
                                          "", {"QQApiInterface", "TencentOAuth"}));
    SocialKit::connectNetwork(SocialNetworkTypeSinaWeibo,
                              credentials("", setting(SocialKitSettingSinaWeiboAppKey),
                                          setting(SocialKitSettingSinaWeiboAppSecret),
                                          setting(SocialKitSettingSinaWeiboRedirectUri), {}));
    // The app's web page serves as the redirect address here, whereas Sina Weibo has a setting of
    // its own.
    SocialKit::connectNetwork(SocialNetworkTypeTencentWeibo,
                              credentials("", setting(SocialKitSettingTencentWeiboAppKey),
                                          setting(SocialKitSettingTencentWeiboAppSecret), appWebPage(), {"WeiboApi"}));
    SocialKit::connectNetwork(SocialNetworkTypeRenren,
                              credentials(setting(SocialKitSettingRenrenAppId), setting(SocialKitSettingRenrenAppKey),
                                          setting(SocialKitSettingRenrenAppSecret), "", {"RennClient"}));
}

// The order of insertion into the list is the order of the entries. One file gives four kit
// entries, then the reachable networks of the app's own, then the "more" entry. Three files with
// two reachable networks give 2 + 1 = 3 entries, as the kit's four are left out.
void QXPChinaShareManager::
    presentActivityViewControllerWithItems_andSource_onViewControler_fromBarButtonItem_arrowDirect_deleteFile_completionHandler(
        const std::vector<NSURL>& items, const std::vector<QXPPhotoPtr>& source,
        const UIViewControllerPtr& viewController, const UIBarButtonItemPtr& barButtonItem,
        unsigned arrowDirections, bool deleteFile, CompletionHandler completion) {
    // With no files the call returns without a sheet and without calling the completion. The use
    // of items.front() further down relies on this check.
    if (items.empty()) return;
    const std::string text = kQXPChinaShareText;
    auto result = resultHandler(completion);

    SocialShareList list;
    if (items.size() == 1)
        for (int network : kSingleFileNetworks) list.emplace_back(network);
    // The app's own entries: only networks the build can reach.
    for (int network : kCustomNetworks) {
        if (!SocialKit::isNetworkAvailable(network)) continue;
        // The handler runs when the entry is tapped, after this method has returned, so it holds
        // its own copies of the files and the result handler.
        auto item = SocialKit::shareActionSheetItemWithTitle_icon_clickHandler(
            SocialKit::getClientNameWithType(network), SocialKit::getClientIconWithType(network),
            [network, items, result] {
                for (const auto& file : items)
                    SocialKit::shareContent_type_statusBarTips_result(directContent(network, file), network, true,
                                                                      result);
            });
        list.emplace_back(item);
    }
    // Held weakly so that the entry, which lives as long as the sheet's list, does not keep the
    // controller alive.
    std::weak_ptr<UIViewController> weakController = viewController;
    list.emplace_back(SocialKit::shareActionSheetItemWithTitle_icon_clickHandler(
        NSLocalizedString("STRING_MORE", ""), UIImage::imageNamed("more.png"),
        [items, weakController, completion, deleteFile] {
            auto controller = weakController.lock();
            // If the controller has gone by the time of the tap, nothing is presented and the
            // completion is not called.
            if (!controller) return;
            std::vector<NSValueBox> activityItems;
            for (const auto& f : items) activityItems.push_back(QXShareItem_ActivityItemForURL(f));
            // deleteFile takes effect on this path only; the network entries do not look at it.
            // The completion is passed on directly, so the alerts of resultHandler do not appear
            // here.
            QXShareManager::sharedManager()
                ->presentActivityViewControllerWithItems_onViewControler_completionHandler_deleteFile(
                    activityItems, controller, completion, deleteFile);
        }));

    auto container = SocialKit::container();
    // The sheet is anchored to the bar button when there is one, otherwise to the view controller.
    // The presence of the button decides, not the type of device.
    if (barButtonItem)
        container->setIPadContainerWithBarButtonItem_arrowDirect(barButtonItem, arrowDirections);
    else
        container->setIPhoneContainerWithViewController(viewController);

    const NSURL& first = items.front();
    const std::string firstPath = NSString::pathOfFileURL(first.absoluteString());
    // The extension of the first file alone sets the media type for the whole sheet, so a video
    // followed by photos is announced as a video.
    const bool video = QXFileFormat::isVideoForFormat(NSString::pathExtension(firstPath));
    auto content = SocialKit::content_defaultContent_image_title_url_description_mediaType(
        text, text, SocialKit::imageWithPath(firstPath), text, appWebPage(), "",
        video ? SocialMediaTypeVideo : SocialMediaTypeImage);

    // The thumbnail comes from the first source photo, not from the file. An empty source list or
    // a null first entry gives no thumbnail, and the units below then carry a null one.
    UIImagePtr thumbnail =
        source.empty() || !source.front() ? nullptr : QXPPhotoHandler::getImageFromURL_getThumbnail(*source.front(), true);
    SocialImagePtr jpegThumbnail = thumbnail ? SocialKit::jpegImageWithImage_quality(thumbnail, 1.0) : nullptr;

    // A unit overrides the shared content for one network. SocialKitInheritValue marks the fields
    // taken over from that content, so only the title and the source address are QZone's own.
    SocialContentUnit qzone;
    qzone.title = text;
    qzone.sourceUrl = appWebPage();
    qzone.url = SocialKitInheritValue;
    qzone.comment = SocialKitInheritValue;
    qzone.text = SocialKitInheritValue;
    qzone.image = SocialKitInheritValue;
    qzone.mediaType = SocialKitInheritValue;
    content->addUnit(SocialNetworkTypeQZone, qzone);

    // One unit serves both the session and the timeline: they differ from the shared content only
    // in carrying the JPEG thumbnail.
    SocialContentUnit chat;
    chat.thumbnail = jpegThumbnail;
    chat.mediaType = SocialKitInheritValue;
    chat.text = SocialKitInheritValue;
    chat.title = SocialKitInheritValue;
    chat.url = SocialKitInheritValue;
    chat.image = SocialKitInheritValue;
    content->addUnit(SocialNetworkTypeWeChatSession, chat);
    content->addUnit(SocialNetworkTypeWeChatTimeline, chat);

    SocialContentUnit favourites;
    favourites.title = text;
    favourites.thumbnail = jpegThumbnail;
    favourites.mediaType = SocialKitInheritValue;
    favourites.text = SocialKitInheritValue;
    favourites.url = SocialKitInheritValue;
    favourites.image = SocialKitInheritValue;
    content->addUnit(SocialNetworkTypeWeChatFavourites, favourites);

    // The sheet is kept in a member, and each new presentation replaces the one before.
    lastSheet_ = SocialKit::showShareActionSheet(container, list, content, false, nullptr,
                                                 SocialKit::defaultShareOptionsWithTitle("分享内容"), result);
}
