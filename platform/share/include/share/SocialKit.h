// The social-sharing kit for the networks used in China, as a stand-in with the kit's
// interface: registration with the app key and each network's credentials, display names
// and icons, custom sheet items, share lists, containers, share contents with
// per-network units, the share sheet, direct shares, and the result handler (network,
// state 1 success / 2 failure, an error with a code and a description).
//
// The networks' own client libraries and services are not available here. A network is
// offered only when the build configuration gives it a web share address: a template
// with the placeholders {text}, {url} and {title}, each replaced by the content's value
// percent-escaped (everything but letters, digits and "-._~"), so a value can never
// change the address's structure. Only http and https templates are taken. Sharing opens
// the address in the browser through the application's URL opener (no shell) and
// reports success when that hand-off worked, failure otherwise. Images and videos cannot
// travel in an address and are not sent. Without templates the sheet offers no networks
// and says so; the app's own custom items stay.
//
// Registration values (the app key, app ids, keys and secrets) come from the build
// configuration only (CMake cache variables ZQE_SOCIAL_*, kept in the build folder) and
// are never logged, shown or stored by the kit. handleOpenURL answers NO: no network
// client can call back into this app.
//
// The regional gate: the system time zone's region, "CN" for the China zones.
//
// Thread safety: main thread only, except SocialKit_BuildSetting and the time-zone
// functions, which any thread may call.
#ifndef ZQE_PLATFORM_SHARE_SOCIALKIT_H
#define ZQE_PLATFORM_SHARE_SOCIALKIT_H

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/NSError.h"
#include "foundation/NSValueBox.h"
#include "uikit/UIImage.h"
#include "uikit/UIViewController.h"

#define SocialKitErrorDomain "SocialKitErrorDomain"
// Codes of SocialKitErrorDomain.
constexpr long kSocialKitErrorNotAvailable = -1;   // no web share address for the network
constexpr long kSocialKitErrorHandOffFailed = -2;  // the browser could not be opened
constexpr long kSocialKitErrorNoContainer = -3;    // nothing to show the sheet on

// Network numbers.
enum SocialNetworkType : int {
    SocialNetworkTypeAny = 0,
    SocialNetworkTypeSinaWeibo = 1,
    SocialNetworkTypeTencentWeibo = 2,
    SocialNetworkTypeQZone = 6,
    SocialNetworkTypeRenren = 7,
    SocialNetworkTypeWeChatSession = 22,
    SocialNetworkTypeWeChatTimeline = 23,
    SocialNetworkTypeQQ = 24,
    SocialNetworkTypeWeChatFavourites = 25,
};
enum SocialMediaType : int { SocialMediaTypeText = 0, SocialMediaTypeImage = 1, SocialMediaTypeVideo = 4 };
enum SocialShareState : int {
    SocialShareStateBegan = 0,
    SocialShareStateSuccess = 1,
    SocialShareStateFail = 2,
    SocialShareStateCancel = 3,
};

// Names of the registration values in the build configuration (SocialKit_BuildSetting).
#define SocialKitSettingAppKey "appKey"
#define SocialKitSettingWeChatAppId "wechat.appId"
#define SocialKitSettingQQAppKey "qq.appKey"  // QQ and QZone share it
#define SocialKitSettingQZoneAppSecret "qzone.appSecret"
#define SocialKitSettingSinaWeiboAppKey "sinaweibo.appKey"
#define SocialKitSettingSinaWeiboAppSecret "sinaweibo.appSecret"
#define SocialKitSettingSinaWeiboRedirectUri "sinaweibo.redirectUri"
#define SocialKitSettingTencentWeiboAppKey "tencentweibo.appKey"
#define SocialKitSettingTencentWeiboAppSecret "tencentweibo.appSecret"
#define SocialKitSettingRenrenAppId "renren.appId"
#define SocialKitSettingRenrenAppKey "renren.appKey"
#define SocialKitSettingRenrenAppSecret "renren.appSecret"
// The web share address template of network N is "shareAddress.N".
std::string SocialKit_ShareAddressSettingName(int network);

// The value of the build configuration's setting `name`; empty when not configured.
std::string SocialKit_BuildSetting(const std::string& name);
// Tests: replaces the build configuration with `settings` (dummies); nullopt puts the
// build's own back.
void SocialKit_SetSettingsForTesting(std::optional<std::map<std::string, std::string>> settings);

// The region of the time zone `zoneId` ("CN" for Asia/Shanghai, Asia/Urumqi, PRC and the
// other China zones, "DE" for Europe/Berlin); empty for zones of no country (UTC) and
// unknown ids.
std::string SocialKit_RegionOfTimeZone(const std::string& zoneId);
// Whether the system time zone is one of China's.
bool SocialKit_IsChinaTimeZone();

// An image handed to the kit: a file's path, or JPEG bytes.
class SocialImage : public NSObject {
public:
    SocialImage(std::string path, std::string jpeg) : path_(std::move(path)), jpeg_(std::move(jpeg)) {}
    const std::string& path() const { return path_; }
    const std::string& jpegData() const { return jpeg_; }

private:
    std::string path_, jpeg_;
};
using SocialImagePtr = std::shared_ptr<SocialImage>;

// A custom entry of the sheet: the app's own title, icon and tap handler.
class SocialCustomItem : public NSObject {
public:
    SocialCustomItem(std::string title, UIImagePtr icon, std::function<void()> handler)
        : title_(std::move(title)), icon_(std::move(icon)), handler_(std::move(handler)) {}
    const std::string& title() const { return title_; }
    UIImagePtr icon() const { return icon_; }
    void tap() const {
        if (handler_) handler_();
    }

private:
    std::string title_;
    UIImagePtr icon_;
    std::function<void()> handler_;
};
using SocialCustomItemPtr = std::shared_ptr<SocialCustomItem>;

// One entry of a share list: a network number or a custom item.
struct SocialShareListEntry {
    SocialShareListEntry(int n) : network(n) {}
    SocialShareListEntry(SocialCustomItemPtr i) : item(std::move(i)) {}
    int network = SocialNetworkTypeAny;
    SocialCustomItemPtr item;
};
using SocialShareList = std::vector<SocialShareListEntry>;

// Where the sheet shows: in a popover from a bar button item, or over a view controller.
class SocialContainer : public NSObject {
public:
    void setIPadContainerWithBarButtonItem_arrowDirect(UIBarButtonItemPtr item, unsigned arrowDirections) {
        barItem_ = std::move(item);
        arrows_ = arrowDirections;
    }
    void setIPhoneContainerWithViewController(const UIViewControllerPtr& vc) { vc_ = vc; }
    UIBarButtonItemPtr barButtonItem() const { return barItem_; }
    unsigned arrowDirections() const { return arrows_; }
    UIViewControllerPtr viewController() const { return vc_.lock(); }

private:
    UIBarButtonItemPtr barItem_;
    unsigned arrows_ = 0;
    std::weak_ptr<UIViewController> vc_;
};
using SocialContainerPtr = std::shared_ptr<SocialContainer>;

// A field of a per-network unit: none, a value of its own, or the common content's value
// (SocialKitInheritValue).
struct SocialInheritMarker {};
inline constexpr SocialInheritMarker SocialKitInheritValue{};

template <typename T>
class SocialUnitField {
public:
    SocialUnitField() = default;
    SocialUnitField(SocialInheritMarker) : inherit_(true) {}
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                      !std::is_same_v<std::decay_t<U>, SocialInheritMarker>>>
    SocialUnitField(U&& value) : value_(T(std::forward<U>(value))) {}
    bool isInherited() const { return inherit_; }
    bool hasValue() const { return value_.has_value(); }
    // Its own value, the common one when inherited, else `none`.
    T resolve(const T& common, const T& none = T()) const { return value_ ? *value_ : inherit_ ? common : none; }

private:
    std::optional<T> value_;
    bool inherit_ = false;
};

// What one network's unit adds to the content.
struct SocialContentUnit {
    SocialUnitField<std::string> title, text, comment, url, sourceUrl;
    SocialUnitField<SocialImagePtr> image, thumbnail;
    SocialUnitField<int> mediaType;
};

// The values one network's share uses: the content's, with its unit over them.
struct SocialResolvedContent {
    std::string text, title, url, description;
    SocialImagePtr image;
    int mediaType = SocialMediaTypeText;
};

class SocialShareContent : public NSObject {
public:
    std::string content, defaultContent, title, url, description;
    SocialImagePtr image;
    int mediaType = SocialMediaTypeText;

    void addUnit(int network, SocialContentUnit unit) { units_[network] = std::move(unit); }
    const SocialContentUnit* unit(int network) const;
    // The values a share to `network` uses (the text falls back to the default text).
    SocialResolvedContent resolvedFor(int network) const;

private:
    std::map<int, SocialContentUnit> units_;
};
using SocialShareContentPtr = std::shared_ptr<SocialShareContent>;

struct SocialShareOptions {
    std::string title;  // the sheet's title
};

using SocialShareResultHandler = std::function<void(int network, SocialShareState state, const NSError& error)>;

class SocialShareSheet;

class SocialKit {
public:
    // Registration: kept for the life of the process; nothing is logged but which
    // networks were connected. `clientClasses` name the network's own client library
    // hooks, which do not exist here.
    static void registerApp(const std::string& appKey);
    struct Credentials {
        std::string appId, appKey, appSecret, redirectUri;
        std::vector<std::string> clientClasses;
    };
    static void connectNetwork(int network, Credentials credentials);
    static bool isRegistered();
    static bool isConnected(int network);
    // Tests: forgets the registration.
    static void resetRegistrationForTesting();

    // Display name and icon of a network ("" and null for unknown numbers).
    static std::string getClientNameWithType(int network);
    static UIImagePtr getClientIconWithType(int network);
    // Whether the build gives `network` a web share address.
    static bool isNetworkAvailable(int network);
    // The address a share of `content` to `network` opens; empty when not available.
    static std::string shareAddress(int network, const SocialShareContent& content);

    static SocialCustomItemPtr shareActionSheetItemWithTitle_icon_clickHandler(const std::string& title, UIImagePtr icon,
                                                                               std::function<void()> handler);
    static SocialShareList shareList(std::initializer_list<SocialShareListEntry> entries) { return entries; }
    static SocialContainerPtr container() { return std::make_shared<SocialContainer>(); }
    static SocialShareContentPtr content_defaultContent_image_title_url_description_mediaType(
        const std::string& content, const std::string& defaultContent, SocialImagePtr image, const std::string& title,
        const std::string& url, const std::string& description, int mediaType);
    static SocialImagePtr imageWithPath(const std::string& path);
    // JPEG of `image` at `quality` (0-1); null when it cannot be encoded.
    static SocialImagePtr jpegImageWithImage_quality(const UIImagePtr& image, double quality);
    static SocialShareOptions defaultShareOptionsWithTitle(const std::string& title) { return {title}; }

    // Shows the sheet: the list's networks that are available and its custom items, in
    // order, and Cancel. A network's entry shares `content` to it and reports the result
    // to `result`; a custom item runs its handler; Cancel (or a tap beside the popover)
    // reports state 3 for network 0. Every path closes the sheet first; exactly one
    // report per sheet (none for custom items, whose own shares report). The status-bar
    // tips flag and the authorisation options have nothing to drive here and are kept
    // only for the call's shape. Returns the sheet, or null (with a failure report)
    // when the container has neither a bar item nor a view controller.
    static std::shared_ptr<SocialShareSheet> showShareActionSheet(const SocialContainerPtr& container,
                                                                  const SocialShareList& list,
                                                                  const SocialShareContentPtr& content,
                                                                  bool statusBarTips, std::nullptr_t authOptions,
                                                                  const SocialShareOptions& options,
                                                                  SocialShareResultHandler result);
    // Shares `content` to `network` at once: state 1 when the browser took the address,
    // 2 with an error otherwise (not available, hand-off failed). The report comes
    // before this returns.
    static void shareContent_type_statusBarTips_result(const SocialShareContentPtr& content, int network,
                                                       bool statusBarTips, SocialShareResultHandler result);

    // Opened URLs meant for a network's client: none exists here, so NO.
    static bool handleOpenURL_sourceApplication_annotation_delegate(const std::string& url,
                                                                    const std::string& sourceApplication,
                                                                    const NSValueBox& annotation,
                                                                    const std::shared_ptr<NSObject>& delegate);
};

// The sheet the kit shows (exposed for tests: its entries and a tap on them).
class SocialShareSheet : public UIViewController {
public:
    SocialShareSheet(SocialShareList entries, SocialShareContentPtr content, SocialShareOptions options,
                     SocialShareResultHandler result);
    // The entries shown (available networks and custom items), in order.
    const SocialShareList& shownEntries() const { return shown_; }
    // The sheet's note when the build reaches no network ("" otherwise).
    std::string note() const;
    void choose(const SocialShareListEntry& entry);
    void cancel();
    void loadView() override;
    // On a phone the sheet rises from the screen's foot as the activity sheet does, clear
    // of the status bar; its rows keep the middle of the width it is given.
    bool presentsAsPanelAtTheFoot() const override { return true; }

private:
    friend class SocialKit;
    void close();
    SocialShareList shown_;
    SocialShareContentPtr content_;
    SocialShareOptions options_;
    SocialShareResultHandler result_;
    std::weak_ptr<class UIPopoverController> popover_;  // alive while shown
    std::shared_ptr<class SocialSheetPopoverWatcher> watcher_;
    bool done_ = false;
};

#endif
