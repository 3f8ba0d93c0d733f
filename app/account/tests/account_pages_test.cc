// The first-run page, the sign-up form's rules, the country list, the verify page and the
// feedback screen, offscreen on the UI harness. The cloud manager stands over a port that
// answers no daemon call (the flows against the real daemon and the loopback cloud are in
// the flow binary); the network comes from the reachability wrapper's scripted feed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "account/QXAccountLinks.h"
#include "account/QXFeedbackViewController.h"
#include "account/QXFirstRunViewController.h"
#include "account/QXFloatingViewController.h"
#include "account/QXSelectCountryViewController.h"
#include "account/QXSignInViewController.h"
#include "account/QXSignUpViewController.h"
#include "account/QXVerifyNorvelIDViewController.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXCCDIPort.h"
#include "cloud/QXCCDManager.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLocale.h"
#include "foundation/NSUserDefaults.h"
#include "net/Reachability.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "uikit/UIApplication.h"
#include "uikit/UIFont.h"
#include "uikit/UIImage.h"
#include "uikit_testing/UITestHarness.h"

namespace {

NetworkSnapshot WiFi() { return NetworkSnapshot{"wlan0", true, "wlan"}; }
NetworkSnapshot Mobile() { return NetworkSnapshot{"wwan0", false, "wwan"}; }
NetworkSnapshot Offline() { return NetworkSnapshot{}; }

UITestHarness::Options PagesPhone() {
    UITestHarness::Options o;
    o.idiom = UIUserInterfaceIdiomPhone;
    o.screenSize = CGSizeMake(320, 568);
    return o;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
std::string SignIn(const std::string& key) { return NSLocalizedStringFromTable(key, "SignIn", ""); }
std::string Update(const std::string& key) { return NSLocalizedStringFromTable(key, "SoftwareUpdate", ""); }

// A fresh home, the app's strings as the main bundle, fresh defaults, an English locale in
// the United States, Wi-Fi, and a cloud manager that reaches no daemon.
class AccountTestBase {
protected:
    void SetUpBase() {
        NSSandbox_SetHomeDirectory(home_.path());
        NSSandbox_SetTemporaryDirectory(home_.sub("tmp"));
        NSBundle_SetMainBundlePath(ZQE_ACCOUNT_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        UIImage::clearNamedCache();
        NSUserDefaults::resetStandardUserDefaults();
        NSLocale_SetCurrentLocaleIdentifier("en_US");
        NSLocale_SetPreferredLanguages({"en"});
        QXPAppStatus::reset();
        QXPAppStatus::setOsVersion(7.0f);
        Reachability_UseScriptedFeed(true);
        Reachability_FeedSnapshot(WiFi());
        manager_ = QXCCDManager::create(std::make_shared<CCDIPort>());
        manager_->setServiceType(QXServiceTypePhoto);
        QXAccountLinks::setCloudManager(manager_);
    }
    void TearDownBase(UITestHarness& h) {
        h.settle();
        QXAlertView::resetClassStateForTesting();
        window_.reset();
        QXAccountLinks::reset();
        manager_.reset();
        Reachability_UseScriptedFeed(false);
        QXPAppStatus::reset();
        NSLocale_SetPreferredLanguages({});
        NSLocale_SetCurrentLocaleIdentifier("");
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath("");
        UIImage::clearNamedCache();
        NSSandbox_SetTemporaryDirectory("");
        NSSandbox_SetHomeDirectory("");
    }
    void Show(UITestHarness& h, const UIViewControllerPtr& root) {
        window_ = h.makeWindow();
        window_->setRootViewController(root);
        ASSERT_TRUE(h.settle());
    }
    static QXAlertViewPtr Alert() { return QXAlertView::currentAlertView(); }

    zqe_test::TempDir home_{"account_pages"};
    std::shared_ptr<QXCCDManager> manager_;
    UIWindowPtr window_;
};

// A page's test on the device and in the orientation of its parameter.
struct PageDevice {
    const char* name;
    UIUserInterfaceIdiom idiom;
    CGSize screen;  // portrait
    int orientation;
};

class PageOnDeviceTest : public ::testing::TestWithParam<PageDevice>, protected AccountTestBase {
protected:
    static UITestHarness::Options Device() {
        UITestHarness::Options o;
        o.idiom = GetParam().idiom;
        o.screenSize = GetParam().screen;
        o.orientation = GetParam().orientation;
        return o;
    }
    void SetUp() override { SetUpBase(); }
    void TearDown() override { TearDownBase(h_); }
    UITestHarness h_{Device()};
};

class PhoneAccountTest : public ::testing::Test, protected AccountTestBase {
protected:
    void SetUp() override { SetUpBase(); }
    void TearDown() override { TearDownBase(h_); }
    UITestHarness h_{PagesPhone()};

    // The sign-in screen presented over a plain screen, settled, with no alert of its
    // own opening left (the welcome page's).
    std::shared_ptr<QXSignInViewController> PresentSignIn() {
        auto root = std::make_shared<UIViewController>();
        Show(h_, root);
        auto screen = QXSignInViewController::initWithMediator(nullptr);
        root->presentViewController_animated_completion(screen, false, nullptr);
        EXPECT_TRUE(h_.settle());
        QXAlertView::resetClassStateForTesting();
        return screen;
    }
};

// ---------------------------------------------------------------------------------------
// Country list

class RecordingCountryDelegate : public QXSelectCountryViewControllerDelegate {
public:
    void cancelSelectCountry() override { events.push_back("cancel"); }
    void selectCountry(int32_t index) override { events.push_back("select " + std::to_string(index)); }
    std::vector<std::string> events;
};

std::string RowText(QXSelectCountryViewController& list, int row) {
    auto table = list.tableView();
    return list.tableView_cellForRowAtIndexPath(table.get(), NSIndexPath::indexPathForRow_inSection(row, 0))
        ->textLabel()
        ->text();
}

bool Marked(QXSelectCountryViewController& list, int row) {
    auto table = list.tableView();
    return list.tableView_cellForRowAtIndexPath(table.get(), NSIndexPath::indexPathForRow_inSection(row, 0))
               ->accessoryType() == UITableViewCellAccessoryCheckmark;
}

TEST_F(PhoneAccountTest, CountryRowsKeepTheListOrderAndTakeTheLocalesNames) {
    struct Case {
        const char* locale;
        int row;
        const char* name;
    };
    const Case cases[] = {
        {"en_US", 0, "Afghanistan"},   {"en_US", 82, "Germany"},  {"en_US", 231, "United States"},
        {"en_US", 242, "Zimbabwe"},    {"de_DE", 82, "Deutschland"}, {"de_DE", 231, "Vereinigte Staaten"},
        {"de_DE", 0, "Afghanistan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " row " + std::to_string(c.row));
        NSLocale_SetCurrentLocaleIdentifier(c.locale);
        auto list = QXSelectCountryViewController::initWithCountryIndex(231);
        auto table = list->tableView();
        ASSERT_EQ(list->tableView_numberOfRowsInSection(table.get(), 0), 243);
        EXPECT_EQ(QXCountryCodeList()[231], "US");
        EXPECT_EQ(RowText(*list, c.row), c.name);
    }
}

TEST_F(PhoneAccountTest, CountryCheckMarkMovesToTheTappedRowAndOkReportsIt) {
    auto list = QXSelectCountryViewController::initWithCountryIndex(231);
    auto delegate = std::make_shared<RecordingCountryDelegate>();
    list->setDelegate(delegate);
    Show(h_, std::make_shared<UINavigationController>(list));
    auto table = list->tableView();
    // The initial row stands in the middle of the table, reached without animation.
    const CGRect usRow = table->rectForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(231, 0));
    EXPECT_NEAR(CGRectGetMidY(usRow) - table->contentOffset().y, table->bounds().size.height / 2, usRow.size.height);
    EXPECT_TRUE(Marked(*list, 231));

    list->tableView_didSelectRowAtIndexPath(table.get(), NSIndexPath::indexPathForRow_inSection(3, 0));
    list->tableView_didSelectRowAtIndexPath(table.get(), NSIndexPath::indexPathForRow_inSection(7, 0));
    ASSERT_TRUE(h_.settle());
    int marked = 0;
    for (int row = 0; row < 243; ++row) marked += Marked(*list, row) ? 1 : 0;
    EXPECT_EQ(marked, 1);
    EXPECT_TRUE(Marked(*list, 7));
    // Tapping the marked row keeps the mark there.
    list->tableView_didSelectRowAtIndexPath(table.get(), NSIndexPath::indexPathForRow_inSection(7, 0));
    EXPECT_TRUE(Marked(*list, 7));

    list->navigationItem()->rightBarButtonItem()->sendAction();
    list->navigationItem()->leftBarButtonItem()->sendAction();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"select 7", "cancel"}));
    EXPECT_EQ(list->navigationItem()->leftBarButtonItem()->title(), SignIn("STRING_CANCEL"));
    EXPECT_EQ(list->navigationItem()->rightBarButtonItem()->title(), SignIn("STRING_OK"));
}

TEST_F(PhoneAccountTest, CountryListWithoutAChosenCountryMarksNoRowAndOkReportsTheSameIndex) {
    auto list = QXSelectCountryViewController::initWithCountryIndex(QXSignUpViewController::kNoCountry);
    auto delegate = std::make_shared<RecordingCountryDelegate>();
    list->setDelegate(delegate);
    Show(h_, std::make_shared<UINavigationController>(list));
    for (int row = 0; row < 243; ++row) ASSERT_FALSE(Marked(*list, row)) << row;
    // Not scrolled: the list stands at its top, right below the bar.
    EXPECT_EQ(list->tableView()->contentOffset().y, -list->tableView()->contentInset().top);
    list->ok();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"select -1"}));
}

// ---------------------------------------------------------------------------------------
// Sign-up form

class SignUpTest : public PhoneAccountTest {
protected:
    void SetUp() override {
        PhoneAccountTest::SetUp();
        form_ = QXSignUpViewController::init();
        Show(h_, form_);
    }
    // Types `text` into `field` as the user does (the field takes the focus first).
    void TypeInto(const std::weak_ptr<UITextField>& weak, const std::string& text) {
        auto field = weak.lock();
        ASSERT_TRUE(field);
        field->becomeFirstResponder();
        field->setText("");
        field->sendActionsForControlEvents(UIControlEventEditingChanged);
        if (!text.empty()) h_.type(text);
        ASSERT_EQ(field->text(), text);
    }
    void FillAllBut(const std::string& skip) {
        if (skip != "account") TypeInto(form_->account, "kim@example.com");
        if (skip != "first") TypeInto(form_->firstName, "Kim");
        if (skip != "last") TypeInto(form_->lastName, "Lee");
    }
    bool SignUpEnabled() const { return form_->btnSignup.lock()->isEnabled(); }
    std::string PasswordLine() const {
        auto line = form_->passwordError.lock();
        return line->isHidden() ? std::string("(hidden)") : line->text();
    }

    std::shared_ptr<QXSignUpViewController> form_;
};

TEST_F(SignUpTest, PasswordPairsFollowTheRules) {
    struct Case {
        std::string password, confirm;
        std::string line;  // key of the message, or "(hidden)"
        bool enabled;
    };
    const std::string seven(7, 'p'), eight(8, 'p'), forty(40, 'p'), fortyOne(41, 'p');
    const Case cases[] = {
        {seven, seven, "STRING_CHARACTER_MINIMUN_NOSTAR", false},
        {eight, eight, "(hidden)", true},
        {forty, forty, "(hidden)", true},
        {fortyOne, fortyOne, "(hidden)", false},
        {eight, eight + "x", "STRING_PASSWORD_IDENTICAL", false},
    };
    FillAllBut("");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.password.size()) + "/" + std::to_string(c.confirm.size()));
        TypeInto(form_->password, c.password);
        TypeInto(form_->confirmPassword, c.confirm);
        EXPECT_EQ(PasswordLine(), c.line == "(hidden)" ? c.line : SignIn(c.line));
        EXPECT_EQ(SignUpEnabled(), c.enabled);
    }
    // Clearing one field of a differing pair leaves the line as it was.
    TypeInto(form_->password, eight);
    TypeInto(form_->confirmPassword, seven + "x" + "y");
    TypeInto(form_->confirmPassword, "");
    EXPECT_EQ(PasswordLine(), SignIn("STRING_PASSWORD_IDENTICAL"));
    EXPECT_FALSE(SignUpEnabled());
}

// On the phone the form moves up once for the keyboard: tapping from field to field keeps
// it there, with the tapped field in view above the keyboard and taking the typing, and
// ending the editing brings it back down.
TEST_F(SignUpTest, TappingFromFieldToFieldKeepsTheFormOneStepUp) {
    UIApplication::sharedApplication().setSoftKeyboardEmulated(true);
    const std::vector<std::weak_ptr<UITextField>> fields = {form_->account, form_->password, form_->confirmPassword,
                                                            form_->firstName};
    const CGFloat keyboardTop = h_.interfaceSize().height - UIApplication::sharedApplication().softKeyboardHeight();
    int i = 0;
    for (const auto& weak : fields) {
        SCOPED_TRACE(i);
        auto field = weak.lock();
        h_.tap(field);
        ASSERT_TRUE(h_.advance(0.5));
        ASSERT_TRUE(field->isFirstResponder());
        EXPECT_EQ(form_->view()->frame().origin.y, -80);
        const CGRect onScreen = h_.interfaceFrameOf(field);
        EXPECT_GT(onScreen.origin.y, 0);
        EXPECT_LE(CGRectGetMaxY(onScreen), keyboardTop);
        const std::string text = "k" + std::to_string(i++);
        h_.type(text);
        EXPECT_EQ(field->text(), text);
    }
    form_->hideKeyboard(nullptr);
    ASSERT_TRUE(h_.advance(0.5));
    EXPECT_EQ(form_->view()->frame().origin.y, 0);
    UIApplication::sharedApplication().setSoftKeyboardEmulated(false);
}

// On the desktop no keyboard comes on the screen: the last name taken (which the phone's
// keyboard would cover) moves the form up its one step, and the form is not scrolled for
// a keyboard that is not there.
TEST_F(SignUpTest, OnTheDesktopTheFormIsNotScrolledForAKeyboardThatIsNotThere) {
    ASSERT_FALSE(UIApplication::sharedApplication().isSoftKeyboardEmulated());
    auto field = form_->lastName.lock();
    const CGRect atRest = h_.interfaceFrameOf(field);
    h_.tap(field);
    ASSERT_TRUE(h_.advance(0.5));
    ASSERT_TRUE(field->isFirstResponder());
    EXPECT_FALSE(UIApplication::sharedApplication().isKeyboardShown());
    EXPECT_EQ(form_->view()->frame().origin.y, -80);
    EXPECT_EQ(h_.interfaceFrameOf(field), CGRectOffset(atRest, 0, -80)) << "scrolled for a keyboard that is not there";
    form_->hideKeyboard(nullptr);
    ASSERT_TRUE(h_.advance(0.5));
}

// Each message of the password line shows whole on the phone, within the screen.
TEST_F(SignUpTest, ThePasswordLineShowsEachMessageWhole) {
    const struct {
        const char* confirm;
        const char* key;
    } cases[] = {{"pass", "STRING_CHARACTER_MINIMUN_NOSTAR"}, {"pasx", "STRING_PASSWORD_IDENTICAL"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        TypeInto(form_->password, "pass");
        TypeInto(form_->confirmPassword, c.confirm);
        auto line = form_->passwordError.lock();
        ASSERT_FALSE(line->isHidden());
        ASSERT_EQ(line->text(), SignIn(c.key));
        const CGFloat shown =
            NSString_sizeWithFont(line->text(), line->font()->fontWithSize(line->displayedFontSize())).width;
        EXPECT_LE(shown, line->bounds().size.width) << "the message is cut short";
        const CGRect onScreen = h_.interfaceFrameOf(line);
        EXPECT_GE(onScreen.origin.x, 0);
        EXPECT_LE(CGRectGetMaxX(onScreen), h_.interfaceSize().width);
    }
}

TEST_F(SignUpTest, AnEmptyNameKeepsTheButtonDisabledWhateverTheOrder) {
    TypeInto(form_->password, "password1");
    TypeInto(form_->confirmPassword, "password1");
    FillAllBut("first");
    EXPECT_FALSE(SignUpEnabled());
    TypeInto(form_->firstName, "Kim");
    EXPECT_TRUE(SignUpEnabled());
    TypeInto(form_->lastName, "");
    EXPECT_FALSE(SignUpEnabled());
}

TEST_F(SignUpTest, EmailTable) {
    struct Case {
        const char* address;
        bool valid;
    };
    const Case cases[] = {
        {"kim@example.de", true},     {"KIM.LEE@EXAMPLE.COM", true}, {"k_m+1%x@mail.example.info", true},
        {"kim@example.abcde", false}, {"kim@example.", false},       {"kim.example.com", false},
        {"kim@example.c", false},     {"kim lee@example.com", false}, {"kim@example.com ", false},
        {"kim@exam_ple.com", false},
    };
    for (const Case& c : cases) EXPECT_EQ(QXSignUpViewController::NSStringIsValidEmail(c.address), c.valid) << c.address;

    // A failing address brings the e-mail alert and no agreement.
    TypeInto(form_->account, "kim@example.abcde");
    form_->doSignUp(nullptr);
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(Alert());
    EXPECT_EQ(Alert()->title(), SignIn("STRING_INCORRECT"));
    EXPECT_EQ(Alert()->message(), SignIn("STRING_EMAIL_FORMAT_INVALID"));
    EXPECT_EQ(QXAlertView::sharedQueue().size(), 1u);
}

TEST_F(SignUpTest, AFieldTakesAtMost320Characters) {
    auto field = form_->firstName.lock();
    const std::string full(320, 'a');
    field->setText(std::string(319, 'a'));
    EXPECT_TRUE(form_->textField_shouldChangeCharactersInRange_replacementString(field.get(), NSRange{319, 0}, "b"));
    EXPECT_FALSE(form_->textField_shouldChangeCharactersInRange_replacementString(field.get(), NSRange{319, 0}, "bc"));
    field->setText(full);
    EXPECT_FALSE(form_->textField_shouldChangeCharactersInRange_replacementString(field.get(), NSRange{320, 0}, "b"));
    EXPECT_TRUE(form_->textField_shouldChangeCharactersInRange_replacementString(field.get(), NSRange{10, 5}, "bcdef"));
    // Counted in UTF-16 units: one character outside the basic plane counts two.
    field->setText(std::string(318, 'a'));
    EXPECT_FALSE(form_->textField_shouldChangeCharactersInRange_replacementString(field.get(), NSRange{318, 0},
                                                                                  "a\xF0\x9F\x98\x80"));
}

TEST_F(SignUpTest, WithoutNetworkTheNoNetworkAlertShowsAndNoAgreement) {
    FillAllBut("");
    TypeInto(form_->password, "password1");
    TypeInto(form_->confirmPassword, "password1");
    Reachability_FeedSnapshot(Offline());
    form_->doSignUp(nullptr);
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(Alert());
    EXPECT_EQ(Alert()->title(), SignIn("STRING_CONNECT_LOST"));
    EXPECT_EQ(Alert()->message(), Update("STRING_NETWROK_LOST"));
    EXPECT_EQ(QXAlertView::sharedQueue().size(), 1u);
}

// The user taps the country row of the form: the list comes up in the floating sheet with
// the chosen country in the middle of it, marked, and no row stands under the sheet's bar
// (the bar draws nothing of its own, so rows under it would mix with its buttons).
TEST_F(SignUpTest, TheCountrySheetOpensAtTheChosenCountryWithItsRowsBelowTheBar) {
    auto table = form_->selectCountryButton();
    ASSERT_EQ(form_->selectCountryIndex(), 231);
    auto sheet = QXFloatingViewController::sharedFloatingController();
    // The sheet lives as long as the process: it leaves the screen whatever the test finds.
    struct Hide {
        std::shared_ptr<QXFloatingViewController> sheet;
        UITestHarness& h;
        ~Hide() {
            sheet->dismissAnimated(false);
            h.advance(0.5);
        }
    } hide{sheet, h_};
    h_.tap(table);  // its one row
    ASSERT_TRUE(h_.advance(0.5));
    ASSERT_TRUE(sheet->isPresented());
    auto list = std::dynamic_pointer_cast<QXSelectCountryViewController>(sheet->contentViewController());
    ASSERT_TRUE(list);
    auto rows = list->tableView();
    const CGRect bar = h_.interfaceFrameOf(sheet->navigationController()->navigationBar());
    const CGRect visible = h_.interfaceFrameOf(rows);
    // The list's area begins below the bar: rows scrolled up pass out of view there rather
    // than under the bar's buttons.
    EXPECT_GE(visible.origin.y, CGRectGetMaxY(bar)) << "the rows scroll under the bar's buttons";

    auto us = rows->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(231, 0));
    ASSERT_TRUE(us) << "the chosen country is not on view";
    EXPECT_EQ(us->textLabel()->text(), "United States");
    EXPECT_EQ(us->accessoryType(), UITableViewCellAccessoryCheckmark);
    const CGRect usOnScreen = h_.interfaceFrameOf(us);
    EXPECT_NEAR(CGRectGetMidY(usOnScreen), (CGRectGetMaxY(bar) + CGRectGetMaxY(visible)) / 2, usOnScreen.size.height);

    // At the top of the list the first row starts below the bar.
    rows->setContentOffset(CGPointMake(0, -rows->contentInset().top));
    rows->layoutIfNeeded();
    auto first = rows->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(0, 0));
    ASSERT_TRUE(first);
    EXPECT_GE(h_.interfaceFrameOf(first).origin.y, CGRectGetMaxY(bar)) << "the first row stands under the bar";

    list->cancel();
    ASSERT_TRUE(h_.advance(0.5));
    EXPECT_FALSE(sheet->isPresented());
    EXPECT_EQ(form_->selectCountryIndex(), 231);
}

// The user fills the form on each phone from top to bottom, putting the keyboard away
// (a tap on the form) before taking the next field where it stands, then goes back to the
// first: every field taken, the names too, stands whole between the status bar and the
// keyboard and takes the typing, and nothing of the form moved up is drawn under the
// status bar (its strip shows the clock over the form's background alone).
class SignUpKeyboardTest : public PageOnDeviceTest {};

TEST_P(SignUpKeyboardTest, EachFieldTakenStandsAboveTheKeyboard) {
    UIApplication::sharedApplication().setSoftKeyboardEmulated(true);
    struct Emulated {
        ~Emulated() { UIApplication::sharedApplication().setSoftKeyboardEmulated(false); }
    } emulated;
    auto form = QXSignUpViewController::init();
    Show(h_, form);
    const CGFloat keyboardTop = h_.interfaceSize().height - UIApplication::sharedApplication().softKeyboardHeight();
    const std::pair<const char*, std::weak_ptr<UITextField>> fields[] = {
        {"account", form->account},     {"password", form->password}, {"confirm", form->confirmPassword},
        {"firstName", form->firstName}, {"lastName", form->lastName},  {"accountAgain", form->account},
    };
    const CGRect resting = form->scrollView.lock()->frame();
    for (const auto& [name, weak] : fields) {
        SCOPED_TRACE(name);
        auto field = weak.lock();
        CGRect atRest = h_.interfaceFrameOf(field);
        // A field scrolled up under the top bar: the user drags the form down until it
        // shows just below the bar.
        auto scroll = form->scrollView.lock();
        const CGFloat barBottom = CGRectGetMaxY(h_.interfaceFrameOf(form->toolbar.lock()));
        if (atRest.origin.y < barBottom) {
            CGPoint offset = scroll->contentOffset();
            offset.y -= barBottom + 8 - atRest.origin.y;
            scroll->setContentOffset(offset);
            ASSERT_TRUE(h_.advance(0.1));
            atRest = h_.interfaceFrameOf(field);
        }
        ASSERT_LE(CGRectGetMaxY(atRest), h_.interfaceSize().height) << "the field is off the screen before the tap";
        h_.tap(CGPointMake(CGRectGetMidX(atRest), CGRectGetMidY(atRest)));
        ASSERT_TRUE(h_.advance(0.5));
        ASSERT_TRUE(field->isFirstResponder());
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            h_.snapshot().writePNG(std::string(keep) + "/signup_" + GetParam().name + "_" + name + ".png");
        const CGRect onScreen = h_.interfaceFrameOf(field);
        EXPECT_GE(onScreen.origin.y, UIApplication::kStatusBarHeight) << "the field went up under the status bar";
        EXPECT_LE(CGRectGetMaxY(onScreen), keyboardTop) << "the keyboard covers the field being typed in";
        const Snapshot up = h_.interfaceSnapshot();
        for (const UIViewPtr& v : form->view()->subviews()) v->setHidden(true);
        const Snapshot bare = h_.interfaceSnapshot();
        for (const UIViewPtr& v : form->view()->subviews()) v->setHidden(false);
        int under = 0;
        for (int y = 0; y < UIApplication::kStatusBarHeight; ++y)
            for (int x = 0; x < up.width(); ++x) under += up.pixel(x, y) != bare.pixel(x, y);
        EXPECT_EQ(under, 0) << "the form is drawn under the status bar";
        const std::string before = field->text();
        h_.type("k");
        EXPECT_EQ(field->text(), before + "k");
        form->hideKeyboard(nullptr);
        ASSERT_TRUE(h_.advance(0.5));
        EXPECT_EQ(form->view()->frame().origin.y, 0);
        EXPECT_EQ(form->scrollView.lock()->frame(), resting) << "the form's scroll view is not back where it rests";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Phones, SignUpKeyboardTest,
    ::testing::Values(PageDevice{"Phone480", UIUserInterfaceIdiomPhone, {320, 480}, UIInterfaceOrientationPortrait},
                      PageDevice{"Phone568", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationPortrait}),
    [](const ::testing::TestParamInfo<PageDevice>& info) { return std::string(info.param.name); });

// On the tablet the form shows in landscape: its top bar spans the screen's width with the
// title in the middle, and the bar's back item is the way back.
class SignUpTabletTest : public ::testing::Test, protected AccountTestBase {
protected:
    static UITestHarness::Options TabletTurned() {
        UITestHarness::Options o;
        o.idiom = UIUserInterfaceIdiomPad;
        o.screenSize = CGSizeMake(768, 1024);
        o.orientation = UIInterfaceOrientationLandscapeRight;
        return o;
    }
    void SetUp() override { SetUpBase(); }
    void TearDown() override { TearDownBase(h_); }
    UITestHarness h_{TabletTurned()};
};

TEST_F(SignUpTabletTest, TheTopBarSpansTheLandscapeScreen) {
    auto form = QXSignUpViewController::init();
    Show(h_, form);
    auto bar = form->toolbar.lock();
    ASSERT_TRUE(bar);
    const CGRect onScreen = h_.interfaceFrameOf(bar);
    EXPECT_EQ(onScreen.origin.x, 0);
    EXPECT_EQ(onScreen.size.width, h_.interfaceSize().width) << "the bar stops short of the screen's edge";
    const CGRect title = h_.interfaceFrameOf(form->signUp.lock());
    EXPECT_NEAR(CGRectGetMidX(title), h_.interfaceSize().width / 2, 1);
    ASSERT_EQ(bar->items().size(), 1u);
    EXPECT_TRUE(form->btnBack.lock()->isHidden());
}

TEST_F(PhoneAccountTest, SignUpTakesTheCountryOfTheLocalesRegion) {
    struct Case {
        const char* locale;
        int32_t index;
        const char* row;
    };
    const Case cases[] = {
        {"en_US", 231, "United States"},
        {"de_DE", 82, "Deutschland"},
        {"en", QXSignUpViewController::kNoCountry, ""},
        {"en_001", QXSignUpViewController::kNoCountry, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        NSLocale_SetCurrentLocaleIdentifier(c.locale);
        auto form = QXSignUpViewController::init();
        Show(h_, form);
        EXPECT_EQ(form->selectCountryIndex(), c.index);
        auto table = form->selectCountryButton();
        auto cell = form->tableView_cellForRowAtIndexPath(table.get(), NSIndexPath::indexPathForRow_inSection(0, 0));
        EXPECT_EQ(cell->textLabel()->text(), c.row);
        EXPECT_FALSE(form->btnSignup.lock()->isEnabled());
    }
}

// The report alert is raised by a sign-in that ends with an unexpected answer (and by the
// password alert and the help screen): its texts speak of the service's answer, not of
// the help service, which a failed sign-in has nothing to do with.
TEST_F(PhoneAccountTest, TheReportAlertOfAFailedSignInDoesNotSpeakOfHelp) {
    auto screen = PresentSignIn();
    screen->reportIssue();
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(Alert());
    ASSERT_EQ(Alert()->title(), SignIn("STRING_REPORT_ISSUE_TITLE"));
    for (const std::string& text : {Alert()->title().value_or(""), Alert()->message().value_or("")}) {
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(Lower(text).find("help"), std::string::npos) << text;
    }
}

// The network messages that the account screens borrow from the update check's table speak
// of what the user is doing there, not of checking for updates.
TEST_F(PhoneAccountTest, TheNetworkMessagesOfTheAccountScreensDoNotSpeakOfUpdates) {
    auto screen = PresentSignIn();
    screen->unableConnectToNetwork();
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(Alert());
    ASSERT_EQ(Alert()->message(), Update("STRING_NETWORK_LOST_MSG"));
    EXPECT_EQ(Lower(Alert()->message().value_or("")).find("update"), std::string::npos) << *Alert()->message();

    QXAlertView::resetClassStateForTesting();
    auto feedback = QXFeedbackViewController::init();
    window_->setRootViewController(std::make_shared<UINavigationController>(feedback));
    ASSERT_TRUE(h_.settle());
    feedback->textView.lock()->setText("It broke");
    Reachability_FeedSnapshot(Mobile());
    feedback->btnSubmitClicked(nullptr);
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(Alert());
    ASSERT_EQ(Alert()->message(), Update("STRING_ENABLE_MOBILE_MSG"));
    EXPECT_EQ(Lower(Alert()->message().value_or("")).find("update"), std::string::npos) << *Alert()->message();
}

// ---------------------------------------------------------------------------------------
// First-run page

class RecordingFirstRunDelegate : public QXFirstRunViewControllerDelegate {
public:
    void isThisYouYES() override {
        events.push_back("yes");
        presentedAtYes = page && page->presentingViewController() != nullptr;
    }
    void isThisYouNO() override { events.push_back("no"); }
    std::vector<std::string> events;
    std::shared_ptr<QXFirstRunViewController> page;
    bool presentedAtYes = false;
};

TEST_F(PhoneAccountTest, FirstRunYesTellsTheDelegateBeforeThePageCloses) {
    auto root = std::make_shared<UIViewController>();
    Show(h_, root);
    auto page = QXFirstRunViewController::initWithNibName_bundle("QXFirstRunViewController", nullptr);
    auto delegate = std::make_shared<RecordingFirstRunDelegate>();
    delegate->page = page;
    page->setDelegate(delegate);
    root->presentViewController_animated_completion(page, false, nullptr);
    ASSERT_TRUE(h_.settle());
    EXPECT_EQ(page->isThisYou.lock()->text(), SignIn("STRING_IS_THIS_YOU"));
    EXPECT_EQ(page->email.lock()->text(), "");  // no cached account name

    h_.tap(page->yes.lock());
    EXPECT_EQ(delegate->events, std::vector<std::string>{"yes"});
    EXPECT_TRUE(delegate->presentedAtYes);
    EXPECT_TRUE(h_.pumpToolkitUntil([&] { return root->presentedViewController() == nullptr; }, 10));
}

TEST(FirstRunLayout, PositionsFollowTheDeviceAndTheOrientation) {
    struct Case {
        UIUserInterfaceIdiom idiom;
        int orientation;
        CGRect logo;         // null: as the layout has it
        CGFloat questionY, buttonsY;
    };
    const CGRect kept = CGRectNull;
    const Case cases[] = {
        {UIUserInterfaceIdiomPad, UIInterfaceOrientationPortrait, CGRectMake(305, 171, 154, 100), 400, 420},
        {UIUserInterfaceIdiomPad, UIInterfaceOrientationLandscapeLeft, CGRectMake(439, 130, 154, 100), 350, 370},
        {UIUserInterfaceIdiomPhone, UIInterfaceOrientationPortraitUpsideDown, kept, 278, 321},
        {UIUserInterfaceIdiomPhone, UIInterfaceOrientationLandscapeRight, kept, 230, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.idiom) + "/" + std::to_string(c.orientation));
        UITestHarness h(c.idiom, c.idiom == UIUserInterfaceIdiomPad ? CGSizeMake(768, 1024) : CGSizeMake(320, 480));
        auto page = QXFirstRunViewController::initWithNibName_bundle("QXFirstRunViewController", nullptr);
        page->view();
        const CGRect logoBefore = page->logo.lock()->frame();
        EXPECT_TRUE(page->shouldAutorotateToInterfaceOrientation(c.orientation));
        EXPECT_EQ(page->logo.lock()->frame(), CGRectIsNull(c.logo) ? logoBefore : c.logo);
        EXPECT_EQ(page->isThisYou.lock()->frame().origin.y, c.questionY);
        EXPECT_EQ(page->yes.lock()->frame().origin.y, c.buttonsY);
        EXPECT_EQ(page->no.lock()->frame().origin.y, c.buttonsY);
        EXPECT_FALSE(page->shouldAutorotateToInterfaceOrientation(UIInterfaceOrientationUnknown));
    }
}

// The page with a long account name, on a phone and a tablet, upright and turned: the
// caption, the name, the question and the buttons stand one below the other without
// overlapping, and the name shows whole.
class FirstRunTextsTest : public PageOnDeviceTest {};

TEST_P(FirstRunTextsTest, TheNameTheQuestionAndTheButtonsStandApartAndWhole) {
    const std::string address = "kim.lee.with.a.long.address@example-mail.com";
    manager_->userAccount()->userName = address;
    auto root = std::make_shared<UIViewController>();
    Show(h_, root);
    auto page = QXFirstRunViewController::initWithNibName_bundle("QXFirstRunViewController", nullptr);
    root->presentViewController_animated_completion(page, false, nullptr);
    ASSERT_TRUE(h_.settle());

    auto email = page->email.lock();
    ASSERT_EQ(email->text(), address);
    const CGFloat shown =
        NSString_sizeWithFont(email->text(), email->font()->fontWithSize(email->displayedFontSize())).width;
    EXPECT_LE(shown, email->bounds().size.width) << "the account name is cut short";

    const std::vector<std::pair<const char*, UIViewPtr>> column = {{"caption", page->norvelId.lock()},
                                                                   {"name", email},
                                                                   {"question", page->isThisYou.lock()},
                                                                   {"yes", page->yes.lock()}};
    for (size_t i = 0; i + 1 < column.size(); ++i) {
        const CGRect upper = h_.interfaceFrameOf(column[i].second), lower = h_.interfaceFrameOf(column[i + 1].second);
        EXPECT_LE(CGRectGetMaxY(upper), lower.origin.y) << column[i].first << " runs into " << column[i + 1].first;
    }
    EXPECT_EQ(h_.interfaceFrameOf(page->no.lock()).origin.y, h_.interfaceFrameOf(page->yes.lock()).origin.y);
    EXPECT_LE(CGRectGetMaxY(h_.interfaceFrameOf(page->yes.lock())), h_.interfaceSize().height);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, FirstRunTextsTest,
    ::testing::Values(
        PageDevice{"Phone", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationPortrait},
        PageDevice{"PhoneTurned", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationLandscapeRight},
        PageDevice{"Tablet", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationPortrait},
        PageDevice{"TabletTurned", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationLandscapeRight}),
    [](const ::testing::TestParamInfo<PageDevice>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Verify page

TEST_F(PhoneAccountTest, VerifyResendRefusedShowsTheUnreachableAlertNotTheSentText) {
    auto page = QXVerifyNorvelIDViewController::init();
    page->setPassword("password1");
    Show(h_, page);
    // The manager reaches no daemon: it finds no service address and answers NO.
    page->sendMailAgain(nullptr);
    ASSERT_TRUE(h_.pumpToolkitUntil([] { return Alert() != nullptr; }, 30));
    EXPECT_EQ(Alert()->title(), SignIn("STRING_INCORRECT"));
    EXPECT_EQ(Alert()->message(), SignIn("STRING_ERROR_UNREACHABLE"));
    EXPECT_EQ(QXAlertView::sharedQueue().size(), 1u);
}

TEST_F(PhoneAccountTest, VerifySignInWithoutNetworkAlertsAndEnablesTheButtonAgain) {
    auto page = QXVerifyNorvelIDViewController::init();
    Show(h_, page);
    Reachability_FeedSnapshot(Offline());
    page->doSignin(nullptr);
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(Alert());
    EXPECT_EQ(Alert()->title(), SignIn("STRING_CONNECT_LOST"));
    EXPECT_EQ(Alert()->message(), Update("STRING_NETWORK_LOST_MSG"));
    EXPECT_TRUE(page->btnSignin.lock()->isEnabled());
}

// The page on a phone and on a tablet in landscape, for an account with a long address:
// the resend control's title fits the width its layout gives it, and the instruction
// wraps by words (only the address, wider than a line, breaks inside itself) and stands
// whole on the screen.
class VerifyTextsTest : public PageOnDeviceTest {};

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    return out;
}

TEST_P(VerifyTextsTest, TheResendTitleFitsAndTheInstructionWrapsByWords) {
    const std::string address = "kim.lee.with.a.long.address@example-mail.com";
    manager_->userAccount()->userName = address;
    auto page = QXVerifyNorvelIDViewController::init();
    Show(h_, page);

    auto resend = page->sendItAgain.lock();
    ASSERT_TRUE(resend);
    ASSERT_EQ(resend->titleForState(UIControlStateNormal), SignIn("STRING_SEND_AGAIN"));
    const CGFloat titleWidth =
        NSString_sizeWithFont(resend->titleForState(UIControlStateNormal), resend->titleLabel()->font()).width;
    EXPECT_LE(titleWidth, resend->bounds().size.width) << "the title is cut short";
    const CGRect onScreen = h_.interfaceFrameOf(resend);
    EXPECT_LE(CGRectGetMaxX(onScreen), h_.interfaceSize().width);

    auto instruction = page->goActivateLabel.lock();
    ASSERT_TRUE(instruction);
    ASSERT_NE(instruction->text().find(address), std::string::npos);
    const CGFloat width = instruction->bounds().size.width;
    const std::vector<std::string> lines =
        TextMetrics_Current().wrap(instruction->text(), *instruction->font(), width, instruction->lineBreakMode());
    for (const std::string& word : Words(instruction->text())) {
        if (NSString_sizeWithFont(word, instruction->font()).width > width) continue;
        bool whole = false;
        for (const std::string& line : lines)
            for (const std::string& shown : Words(line)) whole = whole || shown == word;
        EXPECT_TRUE(whole) << "\"" << word << "\" is broken across lines";
    }
    // The whole instruction stands on the screen, within its label.
    EXPECT_LE(CGRectGetMaxX(h_.interfaceFrameOf(instruction)), h_.interfaceSize().width) << "it runs off the screen";
    EXPECT_LE(lines.size() * instruction->font()->lineHeight(), instruction->bounds().size.height + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, VerifyTextsTest,
    ::testing::Values(PageDevice{"Phone", UIUserInterfaceIdiomPhone, {320, 568}, UIInterfaceOrientationPortrait},
                      PageDevice{"TabletLandscape", UIUserInterfaceIdiomPad, {768, 1024},
                                   UIInterfaceOrientationLandscapeRight}),
    [](const ::testing::TestParamInfo<PageDevice>& info) { return std::string(info.param.name); });

// The sign-up form and the verify page over the whole screen, as the welcome page presents
// the form and the form the page, on a tablet upright and turned either way (the phone's
// are in the flow tests): their top bars and titles stand below the status bar, the strip of which shows
// none of the titles' white, and each field, label and button stands whole on the screen.
class BelowStatusBarTest : public PageOnDeviceTest {
protected:
    // `page`'s bar and its title below the status bar, in frames and in pixels, and the
    // views of `whole` on the screen.
    void ExpectBelowTheStatusBar(const std::string& name, const UIViewPtr& bar, const UIViewPtr& title,
                                 const std::vector<std::pair<const char*, UIViewPtr>>& whole) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(bar && title);
        const UIApplication& app = UIApplication::sharedApplication();
        const CGFloat statusBar = std::min(app.statusBarFrame().size.width, app.statusBarFrame().size.height);
        ASSERT_GT(statusBar, 0);
        const Snapshot shot = h_.interfaceSnapshot();
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            shot.writePNG(std::string(keep) + "/below_status_bar_" + GetParam().name + "_" + name + ".png");
        const CGSize screen = h_.interfaceSize();
        ASSERT_EQ(shot.width(), static_cast<int>(screen.width));
        EXPECT_GE(h_.interfaceFrameOf(bar).origin.y, statusBar) << "the bar is under the status bar";
        const CGRect titleFrame = h_.interfaceFrameOf(title);
        EXPECT_GE(titleFrame.origin.y, statusBar) << "the title is under the status bar";
        // The title's white letters show in its frame, and none of them in the status bar.
        const uint32_t white = 0xFFFFFFFF;
        EXPECT_GT(1 - shot.fractionDifferent(titleFrame, white, 60), 0.001) << "the title does not show";
        EXPECT_EQ(1 - shot.fractionDifferent(CGRectMake(0, 0, screen.width, statusBar), white, 60), 0)
            << "a title or the bar's button stands in the status bar";
        for (const auto& [what, view] : whole) {
            ASSERT_TRUE(view) << what;
            const CGRect f = h_.interfaceFrameOf(view);
            EXPECT_TRUE(f.origin.x >= 0 && f.origin.y >= statusBar && CGRectGetMaxX(f) <= screen.width &&
                        CGRectGetMaxY(f) <= screen.height)
                << what << " is not whole on the screen below the status bar: " << f.origin.x << ", " << f.origin.y
                << ", " << f.size.width << ", " << f.size.height;
        }
    }
};

TEST_P(BelowStatusBarTest, TheBarsAndTitlesStandBelowTheStatusBarAndNothingIsCut) {
    manager_->userAccount()->userName = "dee@example.test";
    auto root = std::make_shared<UIViewController>();
    Show(h_, root);
    auto form = QXSignUpViewController::init();
    root->presentViewController_animated_completion(form, true, nullptr);
    ASSERT_TRUE(h_.advance(1));
    ASSERT_EQ(root->presentedViewController(), form);
    UIViewPtr back = form->btnBack.lock();
    if (QXPIsPad()) back = form->toolbar.lock()->items().at(0)->customView();
    ASSERT_NO_FATAL_FAILURE(ExpectBelowTheStatusBar(
        "signup", form->toolbar.lock(), form->signUp.lock(),
        {{"back", back},
         {"account", form->account.lock()},
         {"password", form->password.lock()},
         {"confirm", form->confirmPassword.lock()},
         {"first name", form->firstName.lock()},
         {"last name", form->lastName.lock()},
         {"country", form->selectCountryButton()},
         {"sign up", form->btnSignup.lock()}}));
    // The country list's floating sheet, over the form, stands whole below the status bar.
    h_.tap(form->selectCountryButton());
    ASSERT_TRUE(h_.advance(1));
    auto sheet = QXFloatingViewController::sharedFloatingController();
    ASSERT_TRUE(sheet->isViewLoaded() && sheet->view()->superview());
    {
        const CGRect f = h_.interfaceFrameOf(sheet->frameView());
        if (const char* keep = std::getenv("ZQE_KEEP_SHOTS"))
            h_.interfaceSnapshot().writePNG(std::string(keep) + "/below_status_bar_" + GetParam().name + "_country.png");
        EXPECT_TRUE(f.origin.x >= 0 && f.origin.y >= 20 && CGRectGetMaxX(f) <= h_.interfaceSize().width &&
                    CGRectGetMaxY(f) <= h_.interfaceSize().height)
            << "the country sheet is cut: " << f.origin.x << ", " << f.origin.y;
    }
    sheet->dismissAnimated(false);
    ASSERT_TRUE(h_.advance(1));

    auto verify = QXVerifyNorvelIDViewController::init();
    form->presentViewController_animated_completion(verify, true, nullptr);
    ASSERT_TRUE(h_.advance(1));
    ASSERT_EQ(form->presentedViewController(), verify);
    // The bar's title is its middle item's label.
    const auto items = verify->toolbar.lock()->items();
    ASSERT_EQ(items.size(), 3u);
    ASSERT_NO_FATAL_FAILURE(ExpectBelowTheStatusBar("verify", verify->toolbar.lock(), items[1]->customView(),
                                                    {{"heading", verify->verifyNorvelID.lock()},
                                                     {"instruction", verify->goActivateLabel.lock()},
                                                     {"not received", verify->noReceivedMailLabel.lock()},
                                                     {"send again", verify->sendItAgain.lock()},
                                                     {"sign in", verify->btnSignin.lock()}}));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BelowStatusBarTest,
    ::testing::Values(
        PageDevice{"Tablet", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationPortrait},
        PageDevice{"TabletTurnedLeft", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationLandscapeLeft},
        PageDevice{"TabletTurnedRight", UIUserInterfaceIdiomPad, {768, 1024}, UIInterfaceOrientationLandscapeRight}),
    [](const ::testing::TestParamInfo<PageDevice>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Feedback screen

TEST_F(PhoneAccountTest, FeedbackSendButtonFollowsTheDescriptionAndTheAddressIsBounded) {
    auto feedback = QXFeedbackViewController::init();
    Show(h_, std::make_shared<UINavigationController>(feedback));
    auto send = feedback->submit.lock();
    auto box = feedback->textView.lock();
    EXPECT_FALSE(send->isEnabled());
    box->setText("x");
    feedback->textViewDidChange(box.get());
    EXPECT_TRUE(send->isEnabled());
    box->setText("");
    feedback->textViewDidChange(box.get());
    EXPECT_FALSE(send->isEnabled());

    auto mail = feedback->emailText.lock();
    mail->setText(std::string(320, 'a'));
    EXPECT_FALSE(feedback->textField_shouldChangeCharactersInRange_replacementString(mail.get(), NSRange{320, 0}, "a"));
    mail->setText(std::string(319, 'a'));
    EXPECT_TRUE(feedback->textField_shouldChangeCharactersInRange_replacementString(mail.get(), NSRange{319, 0}, "a"));

    // The notify-me switch shows and hides the e-mail row.
    auto notify = feedback->notifySwitch.lock();
    notify->setOn(false);
    feedback->notifyMeSwitchChange(notify.get());
    EXPECT_TRUE(mail->isHidden());
    notify->setOn(true);
    feedback->notifyMeSwitchChange(notify.get());
    EXPECT_FALSE(mail->isHidden());
}

// The e-mail field holds the account id only when that is an address. Typing one in and
// leaving the field, with no keyboard on the screen (the desktop's window), leaves the
// form where it stood: the Description caption stays below the navigation bar.
TEST_F(PhoneAccountTest, FeedbackAddressIsTheAccountsOnlyWhenAnAddressAndTheFormStaysBelowItsBar) {
    const struct {
        const char* account;
        const char* shown;
    } cases[] = {{"kim", ""}, {"kim@example.com", "kim@example.com"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        manager_->userAccount()->userName = std::string(c.account);
        auto feedback = QXFeedbackViewController::init();
        auto navigation = std::make_shared<UINavigationController>(feedback);
        Show(h_, navigation);
        auto mail = feedback->emailText.lock();
        ASSERT_TRUE(mail);
        EXPECT_EQ(mail->text(), c.shown);

        auto caption = feedback->description.lock();
        ASSERT_TRUE(caption);
        auto onScreen = [](const UIViewPtr& v) { return v->convertRect_toView(v->bounds(), nullptr); };
        const CGFloat barBottom = CGRectGetMaxY(onScreen(navigation->navigationBar()));
        const CGRect before = onScreen(caption);
        EXPECT_GE(before.origin.y, barBottom);
        h_.tap(mail);
        ASSERT_TRUE(mail->isFirstResponder());
        h_.type("ann@example.org");
        ASSERT_TRUE(h_.advance(0.5));
        feedback->hideKeyboard(nullptr);
        ASSERT_TRUE(h_.advance(0.5));  // past any move
        EXPECT_FALSE(mail->isFirstResponder());
        EXPECT_EQ(feedback->scrollView.lock()->contentOffset().y, 0);
        EXPECT_EQ(onScreen(caption), before) << "the caption moved under the bar";
        window_->setRootViewController(nullptr);
        ASSERT_TRUE(h_.settle());
    }
}

// On a phone with its keyboard on the screen: the user writes the description, then taps
// the e-mail field, which comes into view between the bar and the keyboard.
TEST_F(PhoneAccountTest, FeedbackEmailFieldTakenAfterTheDescriptionComesAboveTheKeyboard) {
    auto& app = UIApplication::sharedApplication();
    app.setSoftKeyboardEmulated(true);
    manager_->userAccount()->userName = std::string("kim@example.com");
    auto feedback = QXFeedbackViewController::init();
    auto navigation = std::make_shared<UINavigationController>(feedback);
    Show(h_, navigation);
    h_.tap(feedback->textView.lock());
    ASSERT_TRUE(h_.advance(0.5));
    ASSERT_TRUE(feedback->textView.lock()->isFirstResponder());
    h_.type("It broke");
    auto mail = feedback->emailText.lock();
    h_.tap(mail);
    ASSERT_TRUE(h_.advance(0.5));
    ASSERT_TRUE(mail->isFirstResponder());
    const CGFloat keyboardTop = h_.interfaceSize().height - app.softKeyboardHeight();
    const CGRect onScreen = h_.interfaceFrameOf(mail);
    EXPECT_GE(onScreen.origin.y, CGRectGetMaxY(h_.interfaceFrameOf(navigation->navigationBar())));
    EXPECT_LE(CGRectGetMaxY(onScreen), keyboardTop) << "the e-mail field stays under the keyboard";
    feedback->hideKeyboard(nullptr);
    ASSERT_TRUE(h_.advance(0.5));
    app.setSoftKeyboardEmulated(false);
    window_->setRootViewController(nullptr);
    ASSERT_TRUE(h_.settle());
}

TEST_F(PhoneAccountTest, FeedbackOnTheMobileNetworkWithItsUseOffShowsTheMobileAlertAndSendsNothing) {
    auto feedback = QXFeedbackViewController::init();
    Show(h_, std::make_shared<UINavigationController>(feedback));
    feedback->textView.lock()->setText("It broke");
    Reachability_FeedSnapshot(Mobile());
    NSUserDefaults::standardUserDefaults().setBool_forKey(false, keyUseMobileNetwork);
    feedback->btnSubmitClicked(nullptr);
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(Alert());
    EXPECT_EQ(Alert()->title(), Update("STRING_ENABLE_MOBILE"));
    EXPECT_EQ(Alert()->message(), Update("STRING_ENABLE_MOBILE_MSG"));
    EXPECT_EQ(QXAlertView::sharedQueue().size(), 1u);
    EXPECT_EQ(QXFeedbackViewController::alertSlot(), nullptr);

    QXAlertView::resetClassStateForTesting();
    Reachability_FeedSnapshot(Offline());
    feedback->btnSubmitClicked(nullptr);
    ASSERT_TRUE(h_.settle());
    ASSERT_TRUE(Alert());
    EXPECT_EQ(Alert()->title(), SignIn("STRING_CONNECT_LOST"));
    EXPECT_EQ(QXFeedbackViewController::alertSlot(), nullptr);
}

}  // namespace

