// The agreement sheet offscreen on the virtual clock: its button layout by item count, the
// links of the user's language and the pages they open, the backdrop's gradient, the
// class-wide flag (no queue: a show while one animates does nothing), one press per
// showing, and the system agreement alert's links and fixed layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "account/QXAgreementAlertView.h"
#include "account/QXAgreementSheetAlertView.h"
#include "account/QXPasswordChangeAlertView.h"
#include "foundation/NSBundle.h"
#include "foundation/NSLocale.h"
#include "test_support.h"
#include "uikit/UIApplication.h"
#include "uikit/UIFont.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// Longer than any transition (0.15 s in, 0.25 s out, 0.3 s for the backdrop).
constexpr double kSettled = 0.5;

UITestHarness::Options Phone() {
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = {320, 568};
    o.statusBarHidden = true;
    return o;
}

class AgreementSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSBundle_SetMainBundlePath(ZQE_ACCOUNT_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        NSLocale_SetPreferredLanguages({"en"});
        UIApplication::sharedApplication().setURLOpener([this](const std::string& url) {
            opened_.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        for (auto& a : alerts_)
            if (a->isVisible()) a->dismissAnimated(false);
        h_.advance(kSettled);
        QXAgreementSheetAlertView::resetClassStateForTesting();
        UIApplication::sharedApplication().setURLOpener(nullptr);
        NSLocale_SetPreferredLanguages({});
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
    }

    QXAgreementSheetAlertViewPtr Make(std::vector<std::string> titles) {
        auto a = QXAgreementSheetAlertView::init();
        for (auto& t : titles)
            a->addButtonWithTitle_handler(t, [this, t](QXAgreementSheetAlertView*) { pressed_.push_back(t); });
        alerts_.push_back(a);
        return a;
    }

    // A bundle whose `language` table holds only the agreement text `text`.
    void UseAgreementText(const std::string& language, const std::string& text) {
        const std::string dir = bundle_ / (language + ".lproj");
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/SignIn.strings") << "\"STRING_AGREEMENT_MSG\" = \"" << text << "\";\n";
        NSBundle_SetMainBundlePath(bundle_.path());
        NSBundle::mainBundle().reload();
        NSLocale_SetPreferredLanguages({language});
    }

    // The link label's link addresses with the text each one covers.
    static std::vector<std::pair<std::string, std::string>> Links(const UIAttributedLabel& label) {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& l : label.links())
            out.emplace_back(l.url, NSString::substringWithRange(label.attributedText().string, l.range));
        return out;
    }

    UITestHarness h_{Phone()};
    zqe_test::TempDir bundle_{"agreement_bundle"};
    std::vector<QXAgreementSheetAlertViewPtr> alerts_;
    std::vector<std::string> pressed_, opened_;
};

// --- layout -----------------------------------------------------------------------------

struct LayoutCase {
    size_t items;
    std::vector<CGRect> buttons;  // y relative to the first button's top
    CGFloat buttonsHeight;        // what the buttons add to the container after the message
};

class AgreementSheetLayoutTest : public AgreementSheetTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(AgreementSheetLayoutTest, ButtonsStandByTheirCountAndTheContainerGrowsWithThem) {
    const auto& c = GetParam();
    std::vector<std::string> titles;
    for (size_t i = 0; i < c.items; ++i) titles.push_back("B" + std::to_string(i));
    auto a = Make(titles);
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    ASSERT_EQ(a->buttons().size(), c.items);
    const CGFloat t = a->heightForTitleLabel(), l = a->heightForLinkLabel();
    ASSERT_GT(t, 0);
    ASSERT_GT(l, 0);
    const CGFloat top = 12 + t + 10 + l + 10;
    for (size_t i = 0; i < c.items; ++i) {
        CGRect want = c.buttons[i];
        want.origin.y += top;
        EXPECT_TRUE(CGRectEqualToRect(a->buttons()[i]->frame(), want))
            << "button " << i << " at " << NSStringFromCGRect(a->buttons()[i]->frame());
    }
    auto body = a->containerView();
    EXPECT_EQ(body->frame().size.width, 300);
    EXPECT_EQ(body->frame().size.height, top + c.buttonsHeight + 10);
    EXPECT_EQ(body->frame().origin.x, 10) << "centred on the 320-point screen";
}

INSTANTIATE_TEST_SUITE_P(
    Counts, AgreementSheetLayoutTest,
    ::testing::Values(LayoutCase{1, {CGRectMake(10, 0, 280, 44)}, 44},
                      LayoutCase{2, {CGRectMake(10, 0, 135, 44), CGRectMake(155, 0, 135, 44)}, 44},
                      LayoutCase{3,
                                 {CGRectMake(10, 0, 280, 44), CGRectMake(10, 54, 280, 44),
                                  CGRectMake(10, 113, 280, 44)},
                                 157}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::to_string(info.param.items) + "Items"; });

// --- links of the user's language ---------------------------------------------------------

struct LinkCase {
    const char* language;
    const char* text;     // the agreement text of the language's table
    const char* terms;    // the phrase that becomes the terms link (null: none)
    const char* privacy;  // the phrase that becomes the privacy link (null: none)
    const char* query;    // of both pages
};

class AgreementLinksTest : public AgreementSheetTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(AgreementLinksTest, ThePhrasesOfTheLanguageAreLinksToItsPages) {
    const auto& c = GetParam();
    UseAgreementText(c.language, c.text);
    auto a = Make({"Agree", "Disagree"});
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    auto label = a->linkLabel();
    ASSERT_TRUE(label);
    std::vector<std::pair<std::string, std::string>> want;
    if (c.terms) want.emplace_back(QXAgreementTermsLinkAction, c.terms);
    if (c.privacy) want.emplace_back(QXAgreementPrivacyLinkAction, c.privacy);
    EXPECT_EQ(Links(*label), want);

    // A tap on each link opens its page outside the app; the alert stays.
    ASSERT_TRUE(c.terms);
    const auto pieces = label->layoutPieces(label->bounds().size.width);
    CGFloat textHeight = 0;
    for (auto& p : pieces) textHeight = std::max(textHeight, CGRectGetMaxY(p.frame));
    // The label centres its text block vertically.
    const CGFloat top = std::floor((label->bounds().size.height - textHeight) / 2);
    auto tapLink = [&](int link) {
        for (auto& p : pieces)
            if (p.link == link && p.text != " ") {
                const CGPoint inLabel = CGPointMake(CGRectGetMidX(p.frame), top + CGRectGetMidY(p.frame));
                h_.tap(label->convertPoint_toView(inLabel, nullptr));
                return true;
            }
        return false;
    };
    ASSERT_TRUE(tapLink(0));
    EXPECT_EQ(opened_, std::vector<std::string>{"https://www.tobrin.com/ops/showEula" + std::string(c.query)});
    if (c.privacy) {
        ASSERT_TRUE(tapLink(1));
        ASSERT_EQ(opened_.size(), 2u);
        EXPECT_EQ(opened_[1], "https://www.tobrin.com/ops/showPrivacy" + std::string(c.query));
    }
    EXPECT_TRUE(a->isVisible());
    EXPECT_TRUE(pressed_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Languages, AgreementLinksTest,
    ::testing::Values(
        // Portuguese (Portugal): the Portuguese phrases, the English pages.
        LinkCase{"pt-PT", "Aceite Os Termos de Serviço e a Política de Privacidade do serviço.", "Os Termos de Serviço",
                 "Política de Privacidade", "?userCountry=US&userLanguage=en"},
        LinkCase{"pt", "Aceite Os Termos de Serviço e a Política de Privacidade do serviço.", "Os Termos de Serviço",
                 "Política de Privacidade", "?userCountry=PT&userLanguage=pt"},
        LinkCase{"zh-Hant", "請同意服務條款與隱私權政策。", "服務條款", "隱私權政策", "?userCountry=tw&userLanguage=zh"},
        // A language without a row of its own: the English phrases and pages.
        LinkCase{"en-GB", "Accept the Terms of Service and the Privacy Policy.", "Terms of Service", "Privacy Policy",
                 "?userCountry=US&userLanguage=en"},
        // The Polish privacy phrase ends with a blank: without one after it, no link.
        LinkCase{"pl", "Zasady korzystania z usług oraz Politykę prywatności.", "Zasady korzystania z usług", nullptr,
                 "?userCountry=PL&userLanguage=pl"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) {
        std::string n = info.param.language;
        for (auto& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

// --- the backdrop -----------------------------------------------------------------------

TEST_F(AgreementSheetTest, TheBackdropIsClearAtTheCentreAndThreeQuartersBlackAtTheCorners) {
    auto a = Make({"Agree", "Disagree"});
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    auto backdrop = QXAgreementSheetAlertView::backgroundWindow();
    ASSERT_TRUE(backdrop);
    EXPECT_EQ(backdrop->windowLevel(), 1998);
    EXPECT_EQ(a->alertWindow()->windowLevel(), 1999);
    const Snapshot shot = h_.snapshotOfView(backdrop);
    ASSERT_FALSE(shot.isNull());
    // The corners of the 320 x 568 screen lie past the end radius (the smaller side).
    for (CGPoint corner : {CGPointMake(1, 1), CGPointMake(318, 1), CGPointMake(1, 566), CGPointMake(318, 566)}) {
        EXPECT_NEAR(shot.alphaAtPoint(corner), 0.75, 0.03) << corner.x << "," << corner.y;
        EXPECT_LT(shot.redAt(corner), 8);
    }
    EXPECT_NEAR(shot.alphaAtPoint(CGPointMake(160, 284)), 0, 0.02);
    // Half way to the end radius (the smaller side, 320): about half the end alpha.
    EXPECT_NEAR(shot.alphaAtPoint(CGPointMake(160, 124)), 0.375, 0.05);
}

// --- the class-wide flag and the presses --------------------------------------------------

TEST_F(AgreementSheetTest, AShowWhileAnAlertOfTheClassAnimatesDoesNothingAndIsNotQueued) {
    auto a = Make({"OK"}), b = Make({"OK"});
    int willShowB = 0;
    b->willShowHandler = [&](QXAgreementSheetAlertView*) { ++willShowB; };
    auto before = UIApplication::sharedApplication().keyWindow();
    a->show();
    ASSERT_TRUE(a->isVisible());
    ASSERT_TRUE(QXAgreementSheetAlertView::isAnimating()) << "zooming in";
    b->show();
    EXPECT_FALSE(b->isVisible());
    EXPECT_FALSE(b->alertWindow());
    EXPECT_EQ(willShowB, 0);
    EXPECT_EQ(b->oldKeyWindow(), a->alertWindow()) << "it only recorded the key window";
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_FALSE(QXAgreementSheetAlertView::isAnimating());
    EXPECT_FALSE(b->isVisible()) << "no queue brings it back";

    // A show of the visible alert changes nothing either.
    auto window = a->alertWindow();
    a->show();
    EXPECT_EQ(a->alertWindow(), window);
    EXPECT_FALSE(QXAgreementSheetAlertView::isAnimating());
    (void)before;
}

TEST_F(AgreementSheetTest, ATappedButtonRunsItsCallbackOnceAndASecondTapWhileItFadesRunsNothing) {
    auto base = h_.makeWindow();
    auto a = Make({"Agree", "Disagree"});
    std::vector<std::string> order;
    a->willDismissHandler = [&](QXAgreementSheetAlertView*) { order.push_back("willDismiss"); };
    a->didDismissHandler = [&](QXAgreementSheetAlertView*) { order.push_back("didDismiss"); };
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    ASSERT_TRUE(a->alertWindow()->isKeyWindow());
    auto agree = a->buttons()[0];
    h_.tap(agree);
    EXPECT_EQ(pressed_, std::vector<std::string>{"Agree"});
    EXPECT_TRUE(base->isKeyWindow()) << "the key window before show is key again as the fade starts";
    ASSERT_TRUE(a->isVisible()) << "still fading";
    // The second tap reaches the alert while it fades (straight to its action, as a
    // touch that slipped through would): nothing runs.
    a->buttonAction(agree.get());
    a->buttonAction(a->buttons()[1].get());
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(pressed_, std::vector<std::string>{"Agree"});
    EXPECT_EQ(order, (std::vector<std::string>{"willDismiss", "didDismiss"}));
    EXPECT_FALSE(a->isVisible());
    EXPECT_FALSE(a->alertWindow()) << "torn down: the window ring is broken";
    EXPECT_FALSE(QXAgreementSheetAlertView::backgroundWindow());
    EXPECT_FALSE(QXAgreementSheetAlertView::isAnimating());

    // The items stay: the same alert shows again, rebuilt, and takes one press again.
    a->show();
    ASSERT_TRUE(h_.advance(kSettled));
    ASSERT_EQ(a->buttons().size(), 2u);
    h_.tap(a->buttons()[1]);
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(pressed_, (std::vector<std::string>{"Agree", "Disagree"}));
}

TEST_F(AgreementSheetTest, ARotationWhileItZoomsInEndsTheZoomAndCentresTheContainerAgain) {
    auto a = Make({"Agree", "Disagree"});
    bool didShow = false;
    a->didShowHandler = [&](QXAgreementSheetAlertView*) { didShow = true; };
    a->show();
    ASSERT_TRUE(QXAgreementSheetAlertView::isAnimating());
    h_.rotate(UIInterfaceOrientationLandscapeLeft);
    EXPECT_TRUE(didShow) << "the cut-short zoom-in still ran its completion";
    EXPECT_FALSE(QXAgreementSheetAlertView::isAnimating());
    ASSERT_TRUE(h_.advance(kSettled));
    const CGRect bounds = a->bounds(), body = a->containerView()->frame();
    EXPECT_NEAR(CGRectGetMidX(body), CGRectGetMidX(bounds), 0.5);
    EXPECT_NEAR(CGRectGetMidY(body), CGRectGetMidY(bounds), 0.5);
}

// --- the system agreement alert ----------------------------------------------------------

class AgreementAlertDelegate : public UIAlertViewDelegate {
public:
    std::vector<int> clicked;
    void alertView_clickedButtonAtIndex(UIAlertView*, int index) override { clicked.push_back(index); }
};

TEST_F(AgreementSheetTest, TheSystemAgreementAlertLinksInGermanStandsItsButtonsLowAndReportsAgreeAsOne) {
    UseAgreementText("de", "Bitte lesen Sie Den Benutzungsbestimmungen und die Datenschutzbestimmungen für den Dienst.");
    auto base = h_.makeWindow();
    auto delegate = std::make_shared<AgreementAlertDelegate>();
    auto alert = QXAgreementAlertView::init();
    alert->setDelegate(delegate);
    alert->setTag(1);
    ASSERT_EQ(alert->numberOfButtons(), 2);
    EXPECT_EQ(alert->buttonTitleAtIndex(0), "STRING_DISAGREE");
    EXPECT_EQ(alert->buttonTitleAtIndex(1), "STRING_AGREE");
    auto label = alert->linkLabel();
    EXPECT_EQ(Links(*label), (std::vector<std::pair<std::string, std::string>>{
                                 {QXAgreementTermsLinkAction, "Den Benutzungsbestimmungen"},
                                 {QXAgreementPrivacyLinkAction, "Datenschutzbestimmungen für"}}));
    EXPECT_EQ(QXAgreementAlertView::linkFontSize(), 14);
    EXPECT_EQ(QXAgreementAlertView::getPrivacyPolicyLink(),
              "https://www.tobrin.com/ops/showPrivacy?userCountry=DE&userLanguage=de");

    alert->show();
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(alert->bounds().size.height, 320);
    ASSERT_EQ(alert->buttons().size(), 2u);
    for (auto& b : alert->buttons()) EXPECT_EQ(b->frame().origin.y, 261);
    EXPECT_TRUE(CGRectEqualToRect(label->frame(), CGRectMake(30, 50, 240, 210)));

    // A link tap opens the page and closes nothing; agree reports 1.
    alert->attributedLabel_didSelectLinkWithURL(label.get(), QXAgreementTermsLinkAction);
    EXPECT_EQ(opened_, std::vector<std::string>{"https://www.tobrin.com/ops/showEula?userCountry=DE&userLanguage=de"});
    EXPECT_TRUE(alert->isVisible());
    EXPECT_TRUE(delegate->clicked.empty());
    h_.tap(alert->buttons()[1]);
    ASSERT_TRUE(h_.advance(kSettled));
    EXPECT_EQ(delegate->clicked, std::vector<int>{1});
}

// The password alert on a phone with its keyboard on the screen, in each orientation: a
// long account id shows whole, and when the password field takes the focus the alert moves
// 60 points towards the top of the interface as the user holds it, which keeps its
// sign-in button above the keyboard.
class PasswordAlertKeyboardTest : public ::testing::TestWithParam<int> {};

TEST_P(PasswordAlertKeyboardTest, TheIdShowsWholeAndTheAlertMovesUpOutOfTheKeyboardsWay) {
    UITestHarness::Options o = Phone();
    o.statusBarHidden = false;
    o.orientation = GetParam();
    UITestHarness h(o);
    NSBundle_SetMainBundlePath(ZQE_ACCOUNT_RESOURCES_DIR);
    NSBundle::mainBundle().reload();
    auto& app = UIApplication::sharedApplication();
    app.setSoftKeyboardEmulated(true);
    auto window = h.makeWindow();
    window->setRootViewController(std::make_shared<UIViewController>());
    auto alert = QXPasswordChangeAlertView::init();
    const std::string id = "kim.lee.with.a.long.address@example-mail.com";
    alert->setNorvelID(id);
    alert->show();
    ASSERT_TRUE(h.advance(kSettled));
    const CGRect before = h.interfaceFrameOf(alert->containerView());
    // The account id, long as it is, shows whole.
    auto account = alert->accountLabel();
    ASSERT_EQ(account->text(), id);
    EXPECT_LE(NSString_sizeWithFont(id, account->font()->fontWithSize(account->displayedFontSize())).width,
              account->bounds().size.width)
        << "the account id is cut short";

    h.tap(alert->passwordTextField());
    ASSERT_TRUE(h.advance(kSettled));
    ASSERT_TRUE(alert->passwordTextField()->isFirstResponder());
    const CGRect after = h.interfaceFrameOf(alert->containerView());
    EXPECT_EQ(after.origin.x, before.origin.x);
    EXPECT_EQ(after.origin.y, before.origin.y - 60) << "the alert did not move up";
    const CGFloat keyboardTop = h.interfaceSize().height - app.softKeyboardHeight();
    if (UIInterfaceOrientationIsPortrait(GetParam()))
        EXPECT_LE(CGRectGetMaxY(h.interfaceFrameOf(alert->signInButton())), keyboardTop);

    alert->dismissAnimated(true);
    ASSERT_TRUE(h.advance(kSettled));
    QXPasswordChangeAlertView::resetClassStateForTesting();
    app.setSoftKeyboardEmulated(false);
    NSBundle_SetMainBundlePath("");
    NSBundle::mainBundle().reload();
}

std::string OrientationName(const ::testing::TestParamInfo<int>& info) {
    switch (info.param) {
        case UIInterfaceOrientationPortraitUpsideDown: return "UpsideDown";
        case UIInterfaceOrientationLandscapeLeft: return "LandscapeLeft";
        case UIInterfaceOrientationLandscapeRight: return "LandscapeRight";
        default: return "Portrait";
    }
}

INSTANTIATE_TEST_SUITE_P(Orientations, PasswordAlertKeyboardTest,
                         ::testing::Values(UIInterfaceOrientationPortrait, UIInterfaceOrientationPortraitUpsideDown,
                                           UIInterfaceOrientationLandscapeLeft, UIInterfaceOrientationLandscapeRight),
                         OrientationName);

TEST_F(AgreementSheetTest, TheSystemAlertsFontFollowsItsOwnTable) {
    const std::vector<std::pair<const char*, CGFloat>> sizes = {
        {"ja", 14}, {"pt-PT", 14}, {"cs", 13}, {"ru", 13}, {"zh-Hant", 16}, {"en", 16}};
    for (auto [language, size] : sizes) {
        NSLocale_SetPreferredLanguages({language});
        EXPECT_EQ(QXAgreementAlertView::linkFontSize(), size) << language;
    }
}

}  // namespace
