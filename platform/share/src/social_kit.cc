// The regional social-sharing kit: registration, networks offered through web share
// addresses from the build configuration, the sheet, direct shares and the region gate.
#include <algorithm>
#include <mutex>
#include <set>
#include <unicode/timezone.h>

#include "foundation/NSLocale.h"
#include "foundation/NSString.h"
#include "imageio/ImageIO.h"
#include "log.h"
#include "share/SocialKit.h"
#include "uikit/CGContext.h"
#include "uikit/UIApplication.h"
#include "uikit/UIControl.h"
#include "uikit/UIFont.h"
#include "uikit/UILabel.h"
#include "uikit/UIPopoverController.h"
#include "uikit/UIWindow.h"

// The build configuration's values, made by CMake into the build folder.
struct SocialKitBuildEntry {
    const char* name;
    const char* value;
};
// Declared without a size, so the count beside it is what bounds the search in
// SocialKit_BuildSetting.
extern const SocialKitBuildEntry kSocialKitBuildSettings[];
extern const size_t kSocialKitBuildSettingsCount;

namespace {

// The mutex guards the testing map, which is read and replaced under it. The build's own table is
// constant and needs no guard.
struct Settings {
    std::mutex mutex;
    // While set, this stands in for the build's values completely: a name it lacks reads as empty
    // and does not fall back to the build. An empty map thus means that nothing is configured,
    // which differs from no map at all.
    std::optional<std::map<std::string, std::string>> testing;
};
Settings& TheSettings() {
    // Made on first use, which C++ guarantees to be thread-safe and which avoids depending on the
    // order of static initialisation.
    static Settings s;
    return s;
}

// Registration: values kept, never printed.
struct Registration {
    std::string appKey;
    std::map<int, SocialKit::Credentials> networks;
};
// Has no lock, unlike the settings; registerApp and connectNetwork assert the main thread before
// they write here.
Registration& TheRegistration() {
    static Registration r;
    return r;
}

struct NetworkInfo {
    int network;
    const char* name;
    uint32_t colour;  // icon background, 0xRRGGBB
};
// The networks the kit knows. A type without a row here has no name or icon and counts as
// unavailable, even if the build configuration holds an address for it. The names are UTF-8, which
// drawIcon relies on when it cuts off the first character.
constexpr NetworkInfo kNetworks[] = {
    {SocialNetworkTypeSinaWeibo, "新浪微博", 0xe6162d},     {SocialNetworkTypeTencentWeibo, "腾讯微博", 0x3d8fd1},
    {SocialNetworkTypeQZone, "QQ空间", 0xf5b400},           {SocialNetworkTypeRenren, "人人网", 0x005baa},
    {SocialNetworkTypeWeChatSession, "微信好友", 0x44b549}, {SocialNetworkTypeWeChatTimeline, "微信朋友圈", 0x2a9b3a},
    {SocialNetworkTypeQQ, "QQ", 0x1296db},                  {SocialNetworkTypeWeChatFavourites, "微信收藏", 0x3a7f3a},
};

// The result points into the constant table, so it stays valid and is not to be freed; null for an
// unknown type.
const NetworkInfo* infoOf(int network) {
    for (auto& n : kNetworks)
        if (n.network == network) return &n;
    return nullptr;
}

// The template of `network` when it is one the browser may open.
std::string templateOf(int network) {
    if (!infoOf(network)) return "";
    std::string t = SocialKit_BuildSetting(SocialKit_ShareAddressSettingName(network));
    std::string scheme = NSString::lowercaseString(t.substr(0, 8));
    if (!NSString::hasPrefix(scheme, "http://") && !NSString::hasPrefix(scheme, "https://")) return "";
    return t;
}

// Replaces each placeholder of the template in one pass, so that a value holding
// "{url}" is never expanded again.
std::string fill(const std::string& t, const SocialResolvedContent& c) {
    const std::pair<const char*, const std::string*> fields[] = {{"{text}", &c.text}, {"{url}", &c.url}, {"{title}", &c.title}};
    std::string out;
    // The scan runs over the template while values go straight to out. A match moves i past the
    // placeholder, 5 characters for "{url}", and anything else moves it by one, so an unknown
    // placeholder such as "{image}" is copied as it stands.
    for (size_t i = 0; i < t.size();) {
        bool replaced = false;
        for (auto& [name, value] : fields) {
            size_t n = std::char_traits<char>::length(name);
            // compare shortens the range at the end of the template, so a cut-off "{ur" neither
            // matches nor reads too far.
            if (t.compare(i, n, name) == 0) {
                // Encoded as a query value so that characters such as '&' in a text do not start
                // another parameter of the address.
                out += NSString::stringByAddingPercentEncodingForQueryValue(*value);
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += t[i++];
    }
    return out;
}

UIImagePtr drawIcon(const NetworkInfo& info) {
    constexpr CGFloat kSize = 57;
    // Not opaque, so the corners outside the rounded rectangle stay transparent. Scale 2 makes the
    // 57 point icon 114 pixels wide.
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(kSize, kSize), false, 2);
    CGContextRef c = UIGraphicsGetCurrentContext();
    // Takes the channels from the top byte down: 0xe6162d gives 230, 22 and 45, each divided by
    // 255.
    CGContextSetRGBFillColor(c, ((info.colour >> 16) & 0xff) / 255.0, ((info.colour >> 8) & 0xff) / 255.0,
                             (info.colour & 0xff) / 255.0, 1);
    CGContextAddPath(c, CGPathCreateWithRoundedRect(CGRectMake(0, 0, kSize, kSize), 12, 12, nullptr));
    CGContextFillPath(c);
    // The name's first character, white, in the middle.
    std::string name = info.name;
    // Counts the bytes of one UTF-8 character by taking in the continuation bytes (10xxxxxx) after
    // the first. "新" comes to 3 bytes and the "Q" of "QQ" to 1; a fixed length would cut a
    // character apart.
    size_t len = 1;
    while (len < name.size() && (static_cast<unsigned char>(name[len]) & 0xc0) == 0x80) ++len;
    CGContextSetRGBFillColor(c, 1, 1, 1, 1);
    NSString_drawInRect_withFont_lineBreakMode_alignment(name.substr(0, len), CGRectMake(0, 12, kSize, 34),
                                                         UIFont::boldSystemFontOfSize(26), NSLineBreakByClipping,
                                                         NSTextAlignmentCenter);
    // Has to be read before the context ends, as it comes from the current context.
    UIImagePtr icon = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return icon;
}

// The common end of shares and cancelled sheets: logs the network, state and error code, but none
// of the shared content, and then calls the handler if there is one.
void report(const SocialShareResultHandler& result, int network, SocialShareState state, const NSError& error) {
    LOG_INFO("social kit: share to network %d ended in state %d (code %ld)", network, static_cast<int>(state), error.code);
    if (result) result(network, state, error);
}

}  // namespace

// The number of the network is part of the name, so network 1 is looked up as "shareAddress.1".
std::string SocialKit_ShareAddressSettingName(int network) { return "shareAddress." + std::to_string(network); }

// An unknown name and an empty value look the same to the caller, and templateOf treats both as no
// address.
std::string SocialKit_BuildSetting(const std::string& name) {
    auto& s = TheSettings();
    std::lock_guard lock(s.mutex);
    if (s.testing) {
        auto it = s.testing->find(name);
        return it == s.testing->end() ? "" : it->second;
    }
    for (size_t i = 0; i < kSocialKitBuildSettingsCount; ++i)
        if (name == kSocialKitBuildSettings[i].name) return kSocialKitBuildSettings[i].value;
    return "";
}

// Passing nullopt brings the build's own values back.
void SocialKit_SetSettingsForTesting(std::optional<std::map<std::string, std::string>> settings) {
    auto& s = TheSettings();
    std::lock_guard lock(s.mutex);
    s.testing = std::move(settings);
}

std::string SocialKit_RegionOfTimeZone(const std::string& zoneId) {
    // ICU functions do nothing when handed a status that already holds a failure, so it must start
    // as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    // Room for a two-letter country or a three-digit area code such as "001", with its terminator.
    char region[8] = {0};
    icu::TimeZone::getRegion(icu::UnicodeString::fromUTF8(zoneId), region, sizeof region, status);
    if (U_FAILURE(status)) return "";
    std::string out = region;
    // "001" is the world: zones of no country.
    return out == "001" ? "" : out;
}

// Goes by the system's time zone, not by language or position: "Asia/Shanghai" belongs to CN,
// while "Asia/Hong_Kong" belongs to HK and gives false.
bool SocialKit_IsChinaTimeZone() { return SocialKit_RegionOfTimeZone(NSTimeZone::systemTimeZone().name()) == "CN"; }

// ---------------------------------------------------------------------------------------

const SocialContentUnit* SocialShareContent::unit(int network) const {
    // The result points into units_, so it must not be kept beyond a change to that network's
    // entry; null means the network has no values of its own.
    auto it = units_.find(network);
    return it == units_.end() ? nullptr : &it->second;
}

// Works in two layers: the shared values come first, then the network's unit, if any, is handed
// each of them and settles the final one. The description has no counterpart in the unit and stays
// the shared one.
SocialResolvedContent SocialShareContent::resolvedFor(int network) const {
    SocialResolvedContent r;
    // The default text steps in before the unit is asked, so the unit sees the text that would
    // otherwise be sent.
    r.text = content.empty() ? defaultContent : content;
    r.title = title;
    r.url = url;
    r.description = description;
    r.image = image;
    r.mediaType = mediaType;
    if (const SocialContentUnit* u = unit(network)) {
        r.text = u->text.resolve(r.text);
        r.title = u->title.resolve(r.title);
        r.url = u->url.resolve(r.url);
        r.image = u->image.resolve(r.image);
        r.mediaType = u->mediaType.resolve(r.mediaType, r.mediaType);
    }
    return r;
}

void SocialKit::registerApp(const std::string& appKey) {
    UIKit_AssertMainThread(__func__);
    TheRegistration().appKey = appKey;
    LOG_INFO("social kit: app registered");
}

// Connecting and being available are separate matters. Credentials are kept for any type, but
// sharing and isNetworkAvailable depend on the address template alone, so a connected network may
// still be left out of the sheet; the log line says so.
void SocialKit::connectNetwork(int network, Credentials credentials) {
    UIKit_AssertMainThread(__func__);
    TheRegistration().networks[network] = std::move(credentials);
    LOG_INFO("social kit: network %d connected%s", network, isNetworkAvailable(network) ? "" : " (no web share address)");
}

// An empty key counts as not registered.
bool SocialKit::isRegistered() { return !TheRegistration().appKey.empty(); }
bool SocialKit::isConnected(int network) { return TheRegistration().networks.count(network) > 0; }
void SocialKit::resetRegistrationForTesting() { TheRegistration() = Registration{}; }

std::string SocialKit::getClientNameWithType(int network) {
    const NetworkInfo* info = infoOf(network);
    return info ? info->name : "";
}

UIImagePtr SocialKit::getClientIconWithType(int network) {
    UIKit_AssertMainThread(__func__);
    // Each icon is drawn on first request and then reused. The map has no lock and relies on the
    // main-thread check above.
    static std::map<int, UIImagePtr> icons;
    const NetworkInfo* info = infoOf(network);
    if (!info) return nullptr;
    // A reference to the map's slot, so the assignment below fills the cache. Unknown types have
    // returned by now and leave no empty slots behind.
    auto& icon = icons[network];
    if (!icon) icon = drawIcon(*info);
    return icon;
}

bool SocialKit::isNetworkAvailable(int network) { return !templateOf(network).empty(); }

// An empty result means the network cannot be shared to, and shareContent tests for just that.
std::string SocialKit::shareAddress(int network, const SocialShareContent& content) {
    std::string t = templateOf(network);
    return t.empty() ? "" : fill(t, content.resolvedFor(network));
}

SocialCustomItemPtr SocialKit::shareActionSheetItemWithTitle_icon_clickHandler(const std::string& title, UIImagePtr icon,
                                                                               std::function<void()> handler) {
    return std::make_shared<SocialCustomItem>(title, std::move(icon), std::move(handler));
}

SocialShareContentPtr SocialKit::content_defaultContent_image_title_url_description_mediaType(
    const std::string& content, const std::string& defaultContent, SocialImagePtr image, const std::string& title,
    const std::string& url, const std::string& description, int mediaType) {
    auto c = std::make_shared<SocialShareContent>();
    c->content = content;
    c->defaultContent = defaultContent;
    c->image = std::move(image);
    c->title = title;
    c->url = url;
    c->description = description;
    c->mediaType = mediaType;
    return c;
}

SocialImagePtr SocialKit::imageWithPath(const std::string& path) { return std::make_shared<SocialImage>(path, ""); }

SocialImagePtr SocialKit::jpegImageWithImage_quality(const UIImagePtr& image, double quality) {
    // Null stands for both a missing image and a failed encoding, so callers need a single test. A
    // quality outside 0 to 1 is pulled to the nearer end: 1.5 encodes as 1.
    if (!image || !image->CGImage()) return nullptr;
    auto jpeg = ImageIO_EncodeJPEG(image->CGImage(), std::clamp(quality, 0.0, 1.0));
    if (!jpeg) return nullptr;
    return std::make_shared<SocialImage>("", std::move(*jpeg));
}

// Reports once, before it returns, on whichever path it takes. Success means that the address was
// handed over for opening; whether the user goes on to post anything is not known here.
void SocialKit::shareContent_type_statusBarTips_result(const SocialShareContentPtr& content, int network, bool,
                                                       SocialShareResultHandler result) {
    UIKit_AssertMainThread(__func__);
    // Missing content takes the same path as a network without a template: an empty address,
    // reported as not available.
    std::string address = content ? shareAddress(network, *content) : "";
    if (address.empty()) {
        report(result, network, SocialShareStateFail,
               NSError::errorWithDomain_code(SocialKitErrorDomain, kSocialKitErrorNotAvailable,
                                             "Sharing to this network is not set up in this build"));
        return;
    }
    if (!UIApplication::sharedApplication().openURL(address)) {
        report(result, network, SocialShareStateFail,
               NSError::errorWithDomain_code(SocialKitErrorDomain, kSocialKitErrorHandOffFailed,
                                             "The browser could not be opened"));
        return;
    }
    report(result, network, SocialShareStateSuccess, NSError());
}

bool SocialKit::handleOpenURL_sourceApplication_annotation_delegate(const std::string&, const std::string&,
                                                                    const NSValueBox&, const std::shared_ptr<NSObject>&) {
    // Shares leave through a web address and wait for no answer, so an incoming URL is left for
    // the caller to handle.
    return false;
}

// ---------------------------------------------------------------------------------------
// The sheet.

// A tap beside the popover closes it as Cancel does.
class SocialSheetPopoverWatcher : public UIPopoverControllerDelegate {
public:
    // Held weakly because the sheet owns this watcher; a strong pointer back would keep both
    // alive.
    explicit SocialSheetPopoverWatcher(std::weak_ptr<SocialShareSheet> sheet) : sheet_(std::move(sheet)) {}
    void popoverControllerDidDismissPopover(UIPopoverController*) override {
        if (auto s = sheet_.lock()) s->cancel();
    }

private:
    std::weak_ptr<SocialShareSheet> sheet_;
};

namespace {
constexpr CGFloat kSheetWidth = 300, kSheetRowHeight = 50;
constexpr char kNoNetworks[] = "No sharing networks are set up in this build.";
}  // namespace

SocialShareSheet::SocialShareSheet(SocialShareList entries, SocialShareContentPtr content, SocialShareOptions options,
                                   SocialShareResultHandler result)
    : content_(std::move(content)), options_(std::move(options)), result_(std::move(result)) {
    // Entries with an item of their own are kept in any case, networks just when the build can
    // share to them, and the order stays. One item and two networks, one of them set up, give two
    // rows.
    for (auto& e : entries)
        if (e.item || SocialKit::isNetworkAvailable(e.network)) shown_.push_back(e);
}

// The note speaks of the build: a network the app offers as an entry of its own counts
// as much as one the list names.
std::string SocialShareSheet::note() const {
    bool anyNetwork = std::any_of(std::begin(kNetworks), std::end(kNetworks),
                                  [](const NetworkInfo& n) { return SocialKit::isNetworkAvailable(n.network); });
    return anyNetwork ? "" : kNoNetworks;
}

void SocialShareSheet::loadView() {
    auto v = std::make_shared<UIView>(CGRectMake(0, 0, kSheetWidth, 100));
    v->setBackgroundColor(UIColor::colorWithWhite_alpha(0.95, 1));
    // The sheet owns the view and the view its buttons, so their actions must not own the sheet.
    std::weak_ptr<SocialShareSheet> w = std::static_pointer_cast<SocialShareSheet>(shared_from_this());
    CGFloat y = 10;
    // Flexible margins on both sides keep a row at its width and in the middle when the sheet is
    // shown wider than kSheetWidth.
    auto keepCentred = [](const UIViewPtr& row) {
        row->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin);
    };
    // Captures y by reference and moves it on by 36, the label's 30 and a gap of 6, so the order
    // of the calls is the order on screen.
    auto addLabel = [&](const std::string& text, UIFontPtr font, UIColorPtr colour) {
        auto label = std::make_shared<UILabel>(CGRectMake(10, y, kSheetWidth - 20, 30));
        label->setText(text);
        label->setFont(std::move(font));
        label->setTextColor(std::move(colour));
        label->setTextAlignment(NSTextAlignmentCenter);
        label->setNumberOfLines(0);
        keepCentred(label);
        v->addSubview(label);
        y += 36;
    };
    addLabel(options_.title.empty() ? "分享" : options_.title, UIFont::boldSystemFontOfSize(17), UIColor::blackColor());
    if (!note().empty()) addLabel(note(), UIFont::systemFontOfSize(13), UIColor::darkGrayColor());
    for (size_t i = 0; i < shown_.size(); ++i) {
        const auto& e = shown_[i];
        auto button = UIButton::buttonWithType(UIButtonTypeRoundedRect);
        button->setTitle_forState(e.item ? e.item->title() : SocialKit::getClientNameWithType(e.network),
                                  UIControlStateNormal);
        if (auto icon = e.item ? e.item->icon() : SocialKit::getClientIconWithType(e.network))
            button->setImage_forState(icon, UIControlStateNormal);
        button->setFrame(CGRectMake(10, y, kSheetWidth - 20, kSheetRowHeight - 6));
        // The action keeps the entry's index, not a reference to it, and looks it up in shown_
        // when tapped, after checking that the sheet still exists.
        button->addAction_forControlEvents(
            [w, i](UIControl*, UIEvent*) {
                auto me = w.lock();
                if (me && i < me->shown_.size()) me->choose(me->shown_[i]);
            },
            UIControlEventTouchUpInside);
        keepCentred(button);
        v->addSubview(button);
        y += kSheetRowHeight;
    }
    auto cancelButton = UIButton::buttonWithType(UIButtonTypeRoundedRect);
    cancelButton->setTitle_forState("Cancel", UIControlStateNormal);
    cancelButton->setFrame(CGRectMake(10, y + 4, kSheetWidth - 20, kSheetRowHeight - 6));
    cancelButton->addAction_forControlEvents(
        [w](UIControl*, UIEvent*) {
            if (auto me = w.lock()) me->cancel();
        },
        UIControlEventTouchUpInside);
    keepCentred(cancelButton);
    v->addSubview(cancelButton);
    // Replaces the provisional height of 100. With a title and two rows y is 10 + 36 + 100 = 146:
    // Cancel covers 150 to 194 and the page is 210 high.
    v->setFrame(CGRectMake(0, 0, kSheetWidth, y + 4 + kSheetRowHeight + 10));
    // Tells the container, such as the popover, how large the finished page wants to be.
    setPreferredContentSize(v->frame().size);
    setView(v);
}

void SocialShareSheet::close() {
    auto keep = shared_from_this();
    if (auto p = popover_.lock()) {
        popover_.reset();
        // The delegate goes first, so that this dismissal is not reported to the watcher as a tap
        // beside the popover.
        p->setDelegate(std::weak_ptr<UIPopoverControllerDelegate>());
        // After a tap beside it the popover may already be gone, and then there is nothing left to
        // dismiss.
        if (p->isPopoverVisible()) p->dismissPopoverAnimated(true);
    } else if (presentingViewController()) {
        dismissViewControllerAnimated_completion(true, nullptr);
    }
}

// Shares done_ with cancel, so whichever comes first settles the sheet and later taps do nothing.
// The flag is set before close(), which may set off further callbacks.
void SocialShareSheet::choose(const SocialShareListEntry& entry) {
    if (done_) return;
    done_ = true;
    // Also keeps entry valid, as it refers into this sheet's shown_ and is used after close().
    auto keep = shared_from_this();
    close();
    if (entry.item) {
        // An item of the app's own handles the tap itself; result_ is not called on this path.
        entry.item->tap();
        return;
    }
    SocialKit::shareContent_type_statusBarTips_result(content_, entry.network, false, result_);
}

void SocialShareSheet::cancel() {
    if (done_) return;
    done_ = true;
    auto keep = shared_from_this();
    close();
    // No network was picked, so the cancellation is reported for SocialNetworkTypeAny.
    report(result_, SocialNetworkTypeAny, SocialShareStateCancel, NSError());
}

// Shows the sheet in a popover when the container has a bar button item, which takes precedence,
// and otherwise presents it over the container's view controller. Without either, or without a
// container, the failure is reported and null returned.
std::shared_ptr<SocialShareSheet> SocialKit::showShareActionSheet(const SocialContainerPtr& container,
                                                                  const SocialShareList& list,
                                                                  const SocialShareContentPtr& content, bool,
                                                                  std::nullptr_t, const SocialShareOptions& options,
                                                                  SocialShareResultHandler result) {
    UIKit_AssertMainThread(__func__);
    UIBarButtonItemPtr item = container ? container->barButtonItem() : nullptr;
    UIViewControllerPtr vc = container ? container->viewController() : nullptr;
    if (!item && !vc) {
        report(result, SocialNetworkTypeAny, SocialShareStateFail,
               NSError::errorWithDomain_code(SocialKitErrorDomain, kSocialKitErrorNoContainer, "Nowhere to show the sheet"));
        return nullptr;
    }
    // The handler is moved only here, since the failure path above still needs it.
    auto sheet = std::make_shared<SocialShareSheet>(list, content, options, std::move(result));
    if (item) {
        // Kept by the sheet because the popover takes its delegate as a weak pointer; without this
        // owner the watcher would be gone at once.
        sheet->watcher_ = std::make_shared<SocialSheetPopoverWatcher>(sheet);
        auto popover = UIPopoverController::initWithContentViewController(sheet);
        // Weak in the sheet, since the popover holds the sheet as its content and a strong pointer
        // back would be a loop.
        sheet->popover_ = popover;
        popover->setDelegate(sheet->watcher_);
        // A container that names no arrow directions gives 0, which is turned into any direction.
        popover->presentPopoverFromBarButtonItem_permittedArrowDirections_animated(
            item, container->arrowDirections() ? container->arrowDirections() : UIPopoverArrowDirectionAny, true);
    } else {
        vc->presentViewController_animated_completion(sheet, true, nullptr);
    }
    return sheet;
}
