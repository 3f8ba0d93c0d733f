// The regional social-sharing kit: networks offered only through configured web share
// addresses, the addresses it opens, its sheet (phone and tablet), results 1/2/3, the
// registration that never reaches the log, and the time-zone gate.
#include <gtest/gtest.h>

#include "foundation/NSLocale.h"
#include "foundation/NSString.h"
#include "share/SocialKit.h"
#include "test_support.h"
#include "uikit/UIApplication.h"
#include "uikit/UIPopoverController.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Drives the sharing kit from outside: a fixture sets share-address settings, shows a sheet or
// shares directly, taps through a test harness, then checks what came out. Addresses handed to the
// application's URL opener collect in `opened`, and results passed to the handler collect in
// `reports`. Settings, opener and registration belong to the process rather than to a test, so
// they are put in place before each fixture test and taken away after it. Sheets appear and leave
// over time, so the harness clock must be advanced or settled before their state is read. The last
// test, on time-zone regions, needs no fixture.
const std::string kShareText = "Norvel照片 - 手机精彩记录，电脑自动收录!";

// A handler call reduced to plain numbers. The defaulted equality lets a whole vector of reports
// be compared at once, so a surplus, absent or misordered report fails as surely as a wrong value.
struct Report {
    int network;
    int state;
    // Expected to be 0 for success and cancel; a failure carries one of the kSocialKitError
    // constants.
    long code;
    bool operator==(const Report&) const = default;
};

class SocialKitTest : public ::testing::Test {
protected:
    // Members are constructed before SetUp runs, so `h` has already started the application when
    // the opener goes in. The other order would lose the opener, as the tablet test shows.
    void SetUp() override {
        SocialKit_SetSettingsForTesting(std::map<std::string, std::string>{});
        // The address is recorded even when the opener then answers false, so `opened` counts
        // attempts, not successes.
        UIApplication::sharedApplication().setURLOpener([this](const std::string& url) {
            opened.push_back(url);
            return openerWorks;
        });
        // The phone sheet is presented from `root`, so it has to be in the window, and settled,
        // before a test shows anything.
        window->setRootViewController(root);
        h.settle();
    }
    // The opener captures `this`; left installed, it would point into a destroyed fixture once the
    // next test starts.
    void TearDown() override {
        UIApplication::sharedApplication().setURLOpener(nullptr);
        SocialKit_SetSettingsForTesting(std::nullopt);
        SocialKit::resetRegistrationForTesting();
    }
    // Builds the settings from scratch on each call, so a network left out of `templates` has no
    // address in the map handed over.
    void configure(std::map<int, std::string> templates) {
        std::map<std::string, std::string> settings;
        // The kit supplies the setting's name for a network number, so the tests do not repeat its
        // naming scheme.
        for (auto& [n, t] : templates) settings[SocialKit_ShareAddressSettingName(n)] = t;
        SocialKit_SetSettingsForTesting(settings);
    }
    // The handler writes into this fixture, so it must not be called after the test ends. Of the
    // error only the code is kept.
    SocialShareResultHandler recorder() {
        return [this](int network, SocialShareState state, const NSError& error) {
            reports.push_back({network, state, error.code});
        };
    }
    // Text, default text and title are all kShareText here. A test that has to tell these fields
    // apart must overwrite one of them, as the unit and placeholder checks do.
    SocialShareContentPtr content(const std::string& url = "https://photos.example.test/app") {
        return SocialKit::content_defaultContent_image_title_url_description_mediaType(
            kShareText, kShareText, SocialKit::imageWithPath("/tmp/a.jpg"), kShareText, url, "", SocialMediaTypeImage);
    }
    SocialCustomItemPtr moreItem() {
        return SocialKit::shareActionSheetItemWithTitle_icon_clickHandler("More", nullptr, [this] { ++moreTaps; });
    }
    // The order matters: the sheet is expected to keep it when it drops networks without an
    // address, so QQ stays ahead of Sina Weibo.
    SocialShareList oneFileList() {
        return SocialKit::shareList({SocialNetworkTypeWeChatSession, SocialNetworkTypeWeChatTimeline,
                                     SocialNetworkTypeQQ, SocialNetworkTypeQZone, SocialNetworkTypeSinaWeibo,
                                     SocialNetworkTypeTencentWeibo, SocialNetworkTypeRenren, moreItem()});
    }
    // Advances the clock by a second so that the sheet has finished appearing; callers may look up
    // labels and tap buttons straight away.
    std::shared_ptr<SocialShareSheet> showOnPhone(const SocialShareList& list, const SocialShareContentPtr& c) {
        auto container = SocialKit::container();
        container->setIPhoneContainerWithViewController(root);
        auto sheet = SocialKit::showShareActionSheet(container, list, c, false, nullptr,
                                                     SocialKit::defaultShareOptionsWithTitle("分享内容"), recorder());
        h.advance(1.0);
        return sheet;
    }

    // Must stay declared ahead of `window`: members are initialised in declaration order, and
    // `window` is made by calling `h`.
    UITestHarness h{UIUserInterfaceIdiomPhone, {320, 568}, 1};
    UIWindowPtr window = h.makeWindow();
    UIViewControllerPtr root = std::make_shared<UIViewController>();
    std::vector<std::string> opened;
    // Read through `this` at each call, so a test can change the opener's answer without
    // installing it again.
    bool openerWorks = true;
    std::vector<Report> reports;
    int moreTaps = 0;
};

TEST_F(SocialKitTest, WithoutAddressesTheSheetOffersNoNetworkAndSaysSo) {
    // The kit's numbers for the seven networks in oneFileList(); 7, for one, is Renren, as the
    // report below shows.
    for (int n : {1, 2, 6, 7, 22, 23, 24}) EXPECT_FALSE(SocialKit::isNetworkAvailable(n)) << n;
    auto sheet = showOnPhone(oneFileList(), content());
    ASSERT_EQ(root->presentedViewController(), sheet);
    // Seven networks and one app item go in, and only the app item is left. A non-null `item` is
    // what marks an entry as the app's own.
    ASSERT_EQ(sheet->shownEntries().size(), 1u);
    EXPECT_NE(sheet->shownEntries()[0].item, nullptr);
    EXPECT_EQ(sheet->note(), "No sharing networks are set up in this build.");
    EXPECT_NE(h.label(sheet->note()), nullptr);
    EXPECT_NE(h.label("分享内容"), nullptr);

    // A direct share has nowhere to go: failure, and the browser is not asked.
    SocialKit::shareContent_type_statusBarTips_result(content(), SocialNetworkTypeRenren, true, recorder());
    EXPECT_EQ(reports, (std::vector<Report>{{7, SocialShareStateFail, kSocialKitErrorNotAvailable}}));
    EXPECT_TRUE(opened.empty());

    // The app's own item still works and reports nothing of the kit's.
    h.tap(h.button("More"));
    h.advance(1.0);
    EXPECT_EQ(moreTaps, 1);
    // Still the one report of the direct share above: tapping the app's item added none.
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(SocialKitTest, ANetworkWithAnAddressOpensItWithTheContentEscaped) {
    // The upper-case HTTP scheme is deliberate: it has to be accepted, and it appears unchanged in
    // the address checked at the end.
    configure({{SocialNetworkTypeSinaWeibo, "https://weibo.example.test/share?title={text}&url={url}"},
               {SocialNetworkTypeQQ, "HTTP://qq.example.test/s?t={title}&u={url}&d={text}"},
               // Only web addresses are taken.
               {SocialNetworkTypeRenren, "javascript:alert(1)//{text}"},
               {SocialNetworkTypeTencentWeibo, "file:///etc/passwd?{text}"}});
    // This address holds ?, =, & and #, which would cut short or split the outer query if they
    // went in unescaped.
    auto sheet = showOnPhone(oneFileList(), content("https://photos.example.test/a?b=1&c=#x"));
    std::vector<int> shown;
    // App items are recorded as -1 so that they cannot be mistaken for a network number.
    for (auto& e : sheet->shownEntries()) shown.push_back(e.item ? -1 : e.network);
    EXPECT_EQ(shown, (std::vector<int>{SocialNetworkTypeQQ, SocialNetworkTypeSinaWeibo, -1}));
    EXPECT_EQ(sheet->note(), "");

    h.tap(h.button(SocialKit::getClientNameWithType(SocialNetworkTypeSinaWeibo)));
    h.advance(1.0);
    ASSERT_EQ(opened.size(), 1u);
    // The page address is escaped as a single value: ? becomes %3F, = becomes %3D, & becomes %26
    // and # becomes %23. Only the template's own & still separates parameters.
    EXPECT_EQ(opened[0], "https://weibo.example.test/share?title=" +
                             NSString::stringByAddingPercentEncodingForQueryValue(kShareText) +
                             "&url=https%3A%2F%2Fphotos.example.test%2Fa%3Fb%3D1%26c%3D%23x");
    EXPECT_EQ(reports, (std::vector<Report>{{SocialNetworkTypeSinaWeibo, SocialShareStateSuccess, 0}}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    // One report per sheet.
    sheet->cancel();
    EXPECT_EQ(reports.size(), 1u);

    // A value that holds a placeholder is not expanded again.
    auto tricky = content("{text}");
    // The title is now "{url}" and the url "{text}". Each must come out as escaped braces,
    // %7Burl%7D and %7Btext%7D, while {text} itself still yields the share text.
    tricky->title = "{url}";
    EXPECT_EQ(SocialKit::shareAddress(SocialNetworkTypeQQ, *tricky),
              "HTTP://qq.example.test/s?t=%7Burl%7D&u=%7Btext%7D&d=" +
                  NSString::stringByAddingPercentEncodingForQueryValue(kShareText));
}

// Renren has an address here, so the failures come from opening it and carry the hand-off code,
// not the not-available code of the first test.
TEST_F(SocialKitTest, AFailedHandOffReportsStateTwoWithItsCode) {
    configure({{SocialNetworkTypeRenren, "https://renren.example.test/?u={url}"}});
    // `opener` says whether an opener is installed at all, `works` what it answers. The case
    // without an opener has to come last, because nothing in the loop installs it again.
    struct Case {
        bool opener, works;
        Report expected;
    } cases[] = {
        {true, true, {SocialNetworkTypeRenren, SocialShareStateSuccess, 0}},
        {true, false, {SocialNetworkTypeRenren, SocialShareStateFail, kSocialKitErrorHandOffFailed}},
        {false, false, {SocialNetworkTypeRenren, SocialShareStateFail, kSocialKitErrorHandOffFailed}},
    };
    for (auto& c : cases) {
        reports.clear();
        openerWorks = c.works;
        if (!c.opener) UIApplication::sharedApplication().setURLOpener(nullptr);
        // Three photos to Renren: three shares, three reports.
        for (int i = 0; i < 3; ++i)
            SocialKit::shareContent_type_statusBarTips_result(content(), SocialNetworkTypeRenren, true, recorder());
        EXPECT_EQ(reports, (std::vector<Report>(3, c.expected))) << c.opener << c.works;
    }
}

// A unit replaces the common content for its network field by field: a value of its own is used,
// the inherit marker takes the common value, and a field left unset stays empty instead of falling
// back.
TEST_F(SocialKitTest, UnitsOverTheCommonContentAndTheInheritMarker) {
    configure({{SocialNetworkTypeQZone, "https://qzone.example.test/?t={title}&u={url}&s={text}"},
               {SocialNetworkTypeWeChatSession, "https://wx.example.test/?t={title}&u={url}&s={text}"}});
    auto c = content("https://photos.example.test/");
    // With the content empty, the inherited text resolves to the default text, which gives s=hello
    // in the QZone address.
    c->content = "";  // the text falls back to the default text
    c->defaultContent = "hello";
    SocialContentUnit qzone;
    qzone.title = "own title";
    qzone.url = SocialKitInheritValue;
    qzone.text = SocialKitInheritValue;
    c->addUnit(SocialNetworkTypeQZone, qzone);
    SocialContentUnit chat;
    // Only the title is inherited, so the address ends in "&u=&s=" although the common content has
    // both a url and a text.
    chat.title = SocialKitInheritValue;
    chat.thumbnail = SocialKit::jpegImageWithImage_quality(UIImage::imageWithCGImage(CGImageCreateFilled(8, 8, 0xff00ff00)), 1.0);
    c->addUnit(SocialNetworkTypeWeChatSession, chat);  // url and text: none of its own
    EXPECT_EQ(SocialKit::shareAddress(SocialNetworkTypeQZone, *c),
              "https://qzone.example.test/?t=own%20title&u=https%3A%2F%2Fphotos.example.test%2F&s=hello");
    EXPECT_EQ(SocialKit::shareAddress(SocialNetworkTypeWeChatSession, *c),
              "https://wx.example.test/?t=" + NSString::stringByAddingPercentEncodingForQueryValue(kShareText) +
                  "&u=&s=");
    ASSERT_NE(chat.thumbnail.resolve(nullptr), nullptr);
    const std::string& jpeg = chat.thumbnail.resolve(nullptr)->jpegData();
    // Guards the substr below; FF D8 is the marker that opens every JPEG stream.
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg.substr(0, 2), std::string("\xff\xd8"));
    EXPECT_EQ(SocialKit::jpegImageWithImage_quality(nullptr, 1.0), nullptr);
    EXPECT_EQ(c->image->path(), "/tmp/a.jpg");
}

// The app lists a network the build can reach as an entry of its own (as it does for
// several files): the sheet does not say that no network is set up above it.
TEST_F(SocialKitTest, ANetworkOfferedAsTheAppsOwnEntryIsNoSheetWithoutNetworks) {
    configure({{SocialNetworkTypeRenren, "https://renren.example.test/?s={text}"}});
    const std::string renren = SocialKit::getClientNameWithType(SocialNetworkTypeRenren);
    auto entry = SocialKit::shareActionSheetItemWithTitle_icon_clickHandler(
        renren, SocialKit::getClientIconWithType(SocialNetworkTypeRenren), [] {});
    // The list holds app items only, as the shown entries of the first test did; the difference is
    // that Renren has an address here, so the note must stay empty.
    auto sheet = showOnPhone(SocialKit::shareList({entry, moreItem()}), content());
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(h.button(renren), nullptr);
    EXPECT_EQ(sheet->note(), "");
    EXPECT_FALSE(h.label("No sharing networks are set up in this build."));
    sheet->cancel();
    h.advance(1.0);
}

// On a phone the sheet's title and rows stand clear of the status bar, centred across the
// screen, upright and turned; they stay on the screen and take taps there.
TEST_F(SocialKitTest, OnAPhoneTheSheetStandsClearOfTheStatusBarCentredUprightAndTurned) {
    configure({{SocialNetworkTypeSinaWeibo, "https://weibo.example.test/?s={text}"}});
    auto sheet = showOnPhone(SocialKit::shareList({SocialNetworkTypeSinaWeibo, moreItem()}), content());
    ASSERT_NE(sheet, nullptr);
    const std::string weibo = SocialKit::getClientNameWithType(SocialNetworkTypeSinaWeibo);
    // One sheet stays open through both orientations, so this checks that it lays itself out
    // again, not just that it opens correctly.
    for (int orientation : {UIInterfaceOrientationPortrait, UIInterfaceOrientationLandscapeLeft}) {
        SCOPED_TRACE(orientation);
        h.rotate(orientation);
        h.advance(1.0);
        const CGSize screen = h.interfaceSize();
        // The shorter side is the bar's thickness whether or not the frame is reported turned with
        // the interface; its height alone could be the bar's length.
        const CGFloat statusBar = std::min(UIApplication::sharedApplication().statusBarFrame().size.width,
                                           UIApplication::sharedApplication().statusBarFrame().size.height);
        auto title = h.label("分享内容");
        ASSERT_NE(title, nullptr);
        const CGRect titleFrame = h.interfaceFrameOf(title);
        EXPECT_GE(titleFrame.origin.y, statusBar) << "the title lies under the status bar";
        for (const std::string& row : {weibo, std::string("More"), std::string("Cancel")}) {
            SCOPED_TRACE(row);
            auto button = h.button(row);
            ASSERT_NE(button, nullptr);
            const CGRect f = h.interfaceFrameOf(button);
            // Read after the turn: the centre is 160 on the upright 320-point width and 284 when
            // the 568-point side lies across.
            EXPECT_NEAR(CGRectGetMidX(f), screen.width / 2, 0.5) << "the row is off the screen's centre";
            EXPECT_GE(f.origin.y, statusBar);
            EXPECT_LE(CGRectGetMaxY(f), screen.height);
        }
    }
    h.tap(h.button("Cancel"));
    h.advance(1.0);
    // Cancelling picks no network, so the report names SocialNetworkTypeAny, with code 0 because
    // it is no error.
    EXPECT_EQ(reports, (std::vector<Report>{{SocialNetworkTypeAny, SocialShareStateCancel, 0}}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    // The loop ends in landscape; the screen is turned back before the fixture goes.
    h.rotate(UIInterfaceOrientationPortrait);
}

TEST_F(SocialKitTest, OnATabletTheSheetHangsFromTheBarItemAndATapBesideCancels) {
    UITestHarness pad{UIUserInterfaceIdiomPad, {768, 1024}, 1};
    auto padWindow = pad.makeWindow();
    // The tablet's harness starts the application afresh: the opener goes in again.
    UIApplication::sharedApplication().setURLOpener([this](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    auto toolbar = std::make_shared<UIToolbar>(CGRectMake(0, 20, 768, 44));
    auto item = UIBarButtonItem::initWithTitle_style("Share", UIBarButtonItemStylePlain);
    toolbar->setItems({item});
    padWindow->addSubview(toolbar);
    // The popover hangs from the bar item, so the toolbar needs its layout done before the sheet
    // is shown.
    padWindow->layoutIfNeeded();
    configure({{SocialNetworkTypeSinaWeibo, "https://weibo.example.test/?s={text}"}});
    auto container = SocialKit::container();
    container->setIPadContainerWithBarButtonItem_arrowDirect(item, UIPopoverArrowDirectionAny);
    // The options carry no title, so the sheet is expected to show its own, the label checked
    // below.
    auto sheet = SocialKit::showShareActionSheet(container, SocialKit::shareList({SocialNetworkTypeSinaWeibo, moreItem()}),
                                                 content(), false, nullptr, SocialShareOptions{}, recorder());
    pad.settle();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_NE(pad.label("分享"), nullptr);
    // Near the bottom right corner of the 768 x 1024 screen, far from the toolbar, which spans y
    // 20 to 64.
    pad.tap(CGPointMake(700, 1000));
    pad.settle();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(reports, (std::vector<Report>{{SocialNetworkTypeAny, SocialShareStateCancel, 0}}));
    EXPECT_TRUE(opened.empty());

    // Shown again and a network chosen: the popover closes, the share reports once.
    reports.clear();
    sheet = SocialKit::showShareActionSheet(container, SocialKit::shareList({SocialNetworkTypeSinaWeibo}), content(),
                                            false, nullptr, SocialShareOptions{}, recorder());
    pad.settle();
    pad.tap(pad.button(SocialKit::getClientNameWithType(SocialNetworkTypeSinaWeibo)));
    pad.settle();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(reports, (std::vector<Report>{{SocialNetworkTypeSinaWeibo, SocialShareStateSuccess, 0}}));
    // One address in total: the cancelled round before opened none, and `opened` is not cleared in
    // between.
    EXPECT_EQ(opened.size(), 1u);

    // Nowhere to show it: a failure report and no sheet.
    reports.clear();
    // This container was given neither a view controller nor a bar item. The caller gets null, yet
    // the handler is still called.
    EXPECT_EQ(SocialKit::showShareActionSheet(SocialKit::container(), {}, content(), false, nullptr, {}, recorder()),
              nullptr);
    EXPECT_EQ(reports, (std::vector<Report>{{SocialNetworkTypeAny, SocialShareStateFail, kSocialKitErrorNoContainer}}));
}

TEST_F(SocialKitTest, RegistrationKeepsTheKeysOutOfTheLog) {
    const std::string secret = "0123456789abcdef0123456789abcdef";
    // Capturing starts ahead of the first registration call and runs through a share, so output
    // from all these steps is searched.
    zqe_test::StdoutCapture out;
    SocialKit::registerApp("a1b2c3d4e5f6");
    SocialKit::connectNetwork(SocialNetworkTypeWeChatSession, {"wx0123456789abcdef", "", "", "", {"ChatClient"}});
    SocialKit::connectNetwork(SocialNetworkTypeQZone, {"", "100000001", secret, "", {"QQApi", "QQSignIn"}});
    SocialKit::connectNetwork(SocialNetworkTypeRenren, {"123456", secret, secret, "", {"RenrenClient"}});
    SocialKit::shareContent_type_statusBarTips_result(content(), SocialNetworkTypeQZone, true, recorder());
    std::string log = out.stop();
    // Shows that connecting does write to the captured log; without this, the searches for absent
    // values below would pass on empty output.
    EXPECT_NE(log.find("social kit: network 6 connected"), std::string::npos) << log;
    EXPECT_TRUE(SocialKit::isRegistered());
    EXPECT_TRUE(SocialKit::isConnected(SocialNetworkTypeQZone));
    EXPECT_FALSE(SocialKit::isConnected(SocialNetworkTypeSinaWeibo));
    for (const std::string& value : {secret, std::string("a1b2c3d4e5f6"), std::string("wx0123456789abcdef"),
                                     std::string("100000001"), std::string("123456")})
        EXPECT_EQ(log.find(value), std::string::npos) << value << " in\n" << log;
    // The address uses the app id connected above as its scheme, and the kit still declines to
    // handle it.
    EXPECT_FALSE(SocialKit::handleOpenURL_sourceApplication_annotation_delegate("wx0123456789abcdef://oauth?code=1",
                                                                                "com.example.chat", NSValueBox(), nullptr));
    // An unconfigured setting reads empty.
    EXPECT_EQ(SocialKit_BuildSetting(SocialKitSettingAppKey), "");
}

TEST_F(SocialKitTest, NamesAndIconsOfTheNetworks) {
    for (int n : {1, 2, 6, 7, 22, 23, 24}) {
        EXPECT_FALSE(SocialKit::getClientNameWithType(n).empty()) << n;
        auto icon = SocialKit::getClientIconWithType(n);
        ASSERT_NE(icon, nullptr) << n;
        EXPECT_EQ(icon->size(), CGSizeMake(57, 57));
        // Compares pointers, not pictures: a second request has to return the same image object.
        EXPECT_EQ(SocialKit::getClientIconWithType(n), icon);  // made once
    }
    // An unknown number gives an empty name and a null icon, so callers must check before using
    // either.
    EXPECT_EQ(SocialKit::getClientNameWithType(99), "");
    EXPECT_EQ(SocialKit::getClientIconWithType(99), nullptr);
}

// The region follows from the zone's name, not its offset: Etc/GMT-8 is eight hours ahead of UTC
// like Shanghai, yet has no region. Hong Kong and Taipei keep their own codes, and unknown names
// give an empty string.
TEST(SocialKitRegion, TheChinaZonesGiveCN) {
    struct Case {
        const char* zone;
        const char* region;
    } cases[] = {
        {"Asia/Shanghai", "CN"}, {"Asia/Urumqi", "CN"},  {"Asia/Chongqing", "CN"}, {"Asia/Harbin", "CN"},
        {"PRC", "CN"},           {"Asia/Hong_Kong", "HK"}, {"Asia/Taipei", "TW"},  {"Europe/Berlin", "DE"},
        {"UTC", ""},             {"Etc/GMT-8", ""},       {"Not/AZone", ""},      {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(SocialKit_RegionOfTimeZone(c.zone), c.region) << c.zone;
    // The zone name is process-wide, so it is set once more at the end to keep Tokyo from reaching
    // later tests.
    NSTimeZone_SetSystemTimeZoneName("Asia/Shanghai");
    EXPECT_TRUE(SocialKit_IsChinaTimeZone());
    NSTimeZone_SetSystemTimeZoneName("Asia/Tokyo");
    EXPECT_FALSE(SocialKit_IsChinaTimeZone());
    NSTimeZone_SetSystemTimeZoneName("");
}

}  // namespace
