// The phone's settings table and the tablet's general page.
#include "shell/QXPSettingScreen.h"

#include <mutex>
#include <utility>

#include "settings_scene.h"
#include "account/QXFeedbackViewController.h"
#include "assets/ALAssetsLibrary.h"
#include "base/QXLocalized.h"
#include "base/QXPAppLog.h"
#include "base/QXPAppStatus.h"
#include "cloud/QXFAQClient.h"
#include "foundation/NSBundle.h"
#include "foundation/NSString.h"
#include "location/CLLocationManager.h"
#include "photos/QXPPhotrailManager.h"
#include "screens/QXPMenuHandler.h"
#include "shell/QXPAppDelegate.h"
#include "shell/QXHelpViewController.h"
#include "shell/QXPAccountPageViewController.h"
#include "shell/QXSoftwareUpdateManager.h"
#include "ui/QXLayout.h"
#include "ui/QXPErrorAlertHandler.h"

using qx_layout::kFlexibleSize;

// ---------------------------------------------------------------------------------------
// Links

namespace {

// Holds what the settings screens reach outside themselves, so that the application can replace
// each part. Each field is read and written under the mutex. A field that is null or empty means
// no replacement, and the accessor then falls back to the shared cloud manager, the default FAQ
// address or the real location status. An unset update check does nothing.
struct Links {
    std::mutex mutex;
    std::shared_ptr<QXCCDManager> manager;
    std::function<void()> checkForUpdate;
    std::string faqBase;
    std::function<int()> locationStatus;
};

// The function-local static is built on the first call, and C++ guarantees that threads arriving
// together see one instance. The object is not deleted, so a worker still running while the
// process ends can lock its mutex.
Links& TheLinks() {
    static Links* links = new Links();  // lives as long as the process; read from workers
    return *links;
}

}  // namespace

// Gives the installed manager if there is one and the process-wide one otherwise. Callers get a
// shared pointer, so a later setCloudManager or reset cannot destroy the manager while they are
// using it.
std::shared_ptr<QXCCDManager> QXPSettingsLinks::cloudManager() {
    {
        // The inner block ends the lock before sharedCCDManager is called, so whatever that call
        // does runs without this mutex held.
        std::lock_guard<std::mutex> lock(TheLinks().mutex);
        if (TheLinks().manager) return TheLinks().manager;
    }
    return QXCCDManager::sharedCCDManager();
}

// Passing null removes the replacement, and cloudManager then goes back to the shared instance.
void QXPSettingsLinks::setCloudManager(std::shared_ptr<QXCCDManager> manager) {
    std::lock_guard<std::mutex> lock(TheLinks().mutex);
    TheLinks().manager = std::move(manager);
}

void QXPSettingsLinks::setCheckForUpdate(std::function<void()> check) {
    std::lock_guard<std::mutex> lock(TheLinks().mutex);
    TheLinks().checkForUpdate = std::move(check);
}

// Copies the function under the lock and calls the copy after releasing it. The mutex is not
// recursive, so a check that called back into one of these setters would deadlock if it ran with
// the lock held.
void QXPSettingsLinks::checkForUpdate() {
    std::function<void()> check;
    {
        std::lock_guard<std::mutex> lock(TheLinks().mutex);
        check = TheLinks().checkForUpdate;
    }
    if (check) check();
}

// Returns a copy of the string, so the result stays valid when another thread changes the address
// afterwards.
std::string QXPSettingsLinks::faqBaseAddress() {
    std::lock_guard<std::mutex> lock(TheLinks().mutex);
    return TheLinks().faqBase.empty() ? QXFAQClient::defaultBaseAddress() : TheLinks().faqBase;
}

void QXPSettingsLinks::setFAQBaseAddress(std::string address) {
    std::lock_guard<std::mutex> lock(TheLinks().mutex);
    TheLinks().faqBase = std::move(address);
}

void QXPSettingsLinks::setLocationAuthorizationStatus(std::function<int()> status) {
    std::lock_guard<std::mutex> lock(TheLinks().mutex);
    TheLinks().locationStatus = std::move(status);
}

// The same copy-then-call pattern as checkForUpdate. The status is asked for anew on each call and
// not cached, so a permission changed while the application runs is seen the next time.
int QXPSettingsLinks::locationAuthorizationStatus() {
    std::function<int()> status;
    {
        std::lock_guard<std::mutex> lock(TheLinks().mutex);
        status = TheLinks().locationStatus;
    }
    return status ? status() : static_cast<int>(CLLocationManager::authorizationStatus());
}

// The title matters only on the tablet, where the list of entries reads it for its back button. It
// has to be set before that list's view loads, which is why it is set here, right after creation.
UIViewControllerPtr QXPSettingsLinks::makeSettingScreen(bool tablet, const std::string& title) {
    if (!tablet) return QXPSettingScreen::init();
    auto settings = QXPSettingViewControllerForIPad::init();
    settings->setTitleString(title);
    return settings;
}

void QXPSettingsLinks::installForApplication(std::shared_ptr<QXCCDManager> manager) {
    setCloudManager(std::move(manager));
    // This factory is given only the tablet flag, so it passes no title text. The menu handler
    // below receives makeSettingScreen itself and can supply a title.
    QXPAppDelegate::setSettingScreenFactory([](bool tablet) { return makeSettingScreen(tablet, ""); });
    QXPMenuHandler::setSettingPageMaker(makeSettingScreen);
    // The row asks the update manager on request (with its progress alert), for the
    // same product as the check at start-up.
    setCheckForUpdate([] {
        QXSoftwareUpdateManager::sharedInstance()->checkSoftwareUpdateForGUID_inBackground(
            QXPAppDelegate::kUpdateServiceProductId, false);
    });
}

// Puts all four fields back to their unset state under one lock, so no reader sees some of them
// cleared and others not. After this the accessors give their defaults again.
void QXPSettingsLinks::reset() {
    std::lock_guard<std::mutex> lock(TheLinks().mutex);
    TheLinks().manager.reset();
    TheLinks().checkForUpdate = nullptr;
    TheLinks().faqBase.clear();
    TheLinks().locationStatus = nullptr;
}

// ---------------------------------------------------------------------------------------
// Layout

namespace {

constexpr CGFloat kRowHeight = 44;
// The labels line up with the text of the plain rows.
constexpr CGFloat kTextX = 15;

// Builds a fixed cell for a screen to keep. The reuse identifier is empty because these cells are
// handed out from the screen's fields and not drawn from the table's reuse queue.
UITableViewCellPtr Cell(CGFloat width) {
    auto cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
    cell->setFrame(CGRectMake(0, 0, width, kRowHeight));
    cell->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    // The controls placed below are laid out against the cell's width from the start.
    cell->contentView()->setFrame(cell->bounds());
    return cell;
}

// The cell's content view owns the label once it is added. The screen's label fields are weak, so
// without addSubview the label would be gone as soon as the caller dropped the returned pointer.
std::shared_ptr<UILabel> Label(const UITableViewCellPtr& cell, CGRect frame, NSTextAlignment alignment) {
    auto label = std::make_shared<UILabel>(frame);
    label->setBackgroundColor(UIColor::clearColor());
    label->setFont(UIFont::boldSystemFontOfSize(17));
    label->setTextAlignment(alignment);
    cell->contentView()->addSubview(label);
    return label;
}

std::shared_ptr<UISwitch> Switch(const UITableViewCellPtr& cell, CGFloat width) {
    // The switch is 51 by 31 and ends 20 points before the right edge. In a 320-point cell it
    // starts at 249 and ends at 300. The vertical offset (44 - 31) / 2 = 6.5 is rounded down to 6
    // to stay on a whole point.
    auto control = std::make_shared<UISwitch>(CGRectMake(width - 51 - 20, std::floor((kRowHeight - 31) / 2), 51, 31));
    // With a flexible left margin the switch keeps its distance from the right edge when the cell
    // grows wider.
    control->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
    cell->contentView()->addSubview(control);
    return control;
}

// The settings table and its eight cells. The tablet's general page is as wide as the
// detail pane.
std::vector<UIViewPtr> SettingsLayout(const std::shared_ptr<NSObject>& owner, CGSize size) {
    auto screen = std::dynamic_pointer_cast<QXPSettingScreen>(owner);
    auto table = std::make_shared<UITableView>(CGRectMake(0, 0, size.width, size.height), UITableViewStyleGrouped);
    table->setAutoresizingMask(kFlexibleSize);
    table->setBackgroundColor(UIColor::clearColor());
    // An owner of another type still gets a usable table, but with no data source, delegate or
    // cells.
    if (!screen) return {table};
    const CGFloat w = size.width;
    // Leaves room for the switch and a gap before it. For a width of 320 this is 320 - 15 - 20 -
    // 51 - 20 = 214, so the label ends at 229 and the switch begins 20 points later, at 249.
    const CGFloat textWidth = w - kTextX - 20 - 51 - 20;

    // The screen refers to the table weakly; the returned vector and later the view keep it alive.
    // Cells are different: the fields own them, because a cell outside the visible rows may have
    // no other owner.
    screen->tableView = table;
    table->setDataSource(std::static_pointer_cast<UITableViewDataSource>(screen));
    table->setDelegate(std::static_pointer_cast<UITableViewDelegate>(screen));

    screen->NorvelCloudAccountCell = Cell(w);
    screen->NorvelCloudAccountCell->setAccessoryType(UITableViewCellAccessoryDisclosureIndicator);
    // Rows without a switch use the cell's built-in text label, while rows with one get their own
    // label, whose width stops short of the switch.
    screen->accountLabel = screen->NorvelCloudAccountCell->textLabel();

    screen->MobileNetworkDownloadingCell = Cell(w);
    screen->MobileNetworkDownloadingCell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    screen->MobileNetworkDownloadingLabel =
        Label(screen->MobileNetworkDownloadingCell, CGRectMake(kTextX, 0, textWidth, kRowHeight), NSTextAlignmentLeft);
    auto mobile = Switch(screen->MobileNetworkDownloadingCell, w);
    screen->mobileNetworkDownloadingSwitch = mobile;
    // The action is a member function of the screen, called with the switch as its sender. The
    // handlers read the new state from that sender.
    mobile->addTarget_action_forControlEvents(screen, &QXPSettingScreen::mobileNetworkDownloadingValueChange,
                                              UIControlEventValueChanged);

    screen->PhotrailCell = Cell(w);
    screen->PhotrailCell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    screen->PhotrailLabel = Label(screen->PhotrailCell, CGRectMake(kTextX, 0, textWidth, kRowHeight), NSTextAlignmentLeft);
    auto photrail = Switch(screen->PhotrailCell, w);
    screen->photrailSwitch = photrail;
    photrail->addTarget_action_forControlEvents(screen, &QXPSettingScreen::photrailValueChange,
                                                UIControlEventValueChanged);

    screen->BackgroundUploadingCell = Cell(w);
    screen->BackgroundUploadingCell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    screen->BackgroundUploadingLabel =
        Label(screen->BackgroundUploadingCell, CGRectMake(kTextX, 0, textWidth, kRowHeight), NSTextAlignmentLeft);
    auto background = Switch(screen->BackgroundUploadingCell, w);
    screen->backgroundUploadingSwitch = background;
    background->addTarget_action_forControlEvents(screen, &QXPSettingScreen::backgroundUploadingValueChange,
                                                  UIControlEventValueChanged);

    screen->CheckForUpdateCell = Cell(w);
    screen->checkUpdateLabel = screen->CheckForUpdateCell->textLabel();

    screen->VersionCell = Cell(w);
    screen->VersionCell->setSelectionStyle(UITableViewCellSelectionStyleNone);
    screen->VersionLabel = Label(screen->VersionCell, CGRectMake(kTextX, 0, w / 2 - kTextX, kRowHeight), NSTextAlignmentLeft);
    // The number takes the right half of the row. At a width of 320 it runs from 160 to 290,
    // leaving 30 points at the edge, and its plain font replaces the bold one that Label sets.
    auto number = Label(screen->VersionCell, CGRectMake(w / 2, 0, w / 2 - 30, kRowHeight), NSTextAlignmentRight);
    number->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
    number->setFont(UIFont::systemFontOfSize(17));
    screen->VersionNumberLabel = number;

    screen->HelpCell = Cell(w);
    screen->HelpCell->setAccessoryType(UITableViewCellAccessoryDisclosureIndicator);
    screen->helpLabel = screen->HelpCell->textLabel();

    screen->SendFeedbackCell = Cell(w);
    screen->SendFeedbackCell->setAccessoryType(UITableViewCellAccessoryDisclosureIndicator);
    screen->sendFeedbackLabel = screen->SendFeedbackCell->textLabel();
    // Only the table is a top-level object. loadView takes the first element as the screen's view,
    // so the table has to stay in front if more are added.
    return {table};
}

// Registers a phone and a tablet layout under the names that loadView looks up. It must run before
// the first screen loads its view, so init calls it, and call_once makes repeated calls harmless.
void RegisterLayouts() {
    static std::once_flag once;
    std::call_once(once, [] {
        UINib::registerNib("QXPSettingViewController", [](const std::shared_ptr<NSObject>& owner) {
            return SettingsLayout(owner, CGSizeMake(320, 568));
        });
        UINib::registerNib("QXPSettingViewController_iPad", [](const std::shared_ptr<NSObject>& owner) {
            // The width is what the split view leaves for the detail pane: the full 1024 less the
            // list and the divider.
            return SettingsLayout(owner, CGSizeMake(1024 - UISplitViewController::kMasterWidth -
                                                        UISplitViewController::kDividerWidth,
                                                    704));
        });
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// QXPSettingScreen

QXPSettingScreen::QXPSettingScreen()
    : QXViewController(), initForPad_(false) {}

// Screens have to be created through here or initForPad, since this registers the layouts first.
// The shared pointer is also needed later, because the screen passes itself on as layout owner,
// action target and delegate.
std::shared_ptr<QXPSettingScreen> QXPSettingScreen::init() {
    RegisterLayouts();
    auto screen = std::make_shared<QXPSettingScreen>();
    screen->setHidesBottomBarWhenPushed(true);
    return screen;
}

// The flag is set after construction but before the view loads, so the table never asks for rows
// with the wrong value. It controls the row lists and the footer inset; the title and bar styling
// in viewDidLoad depend on QXPIsPad instead.
std::shared_ptr<QXPSettingScreen> QXPSettingScreen::initForPad() {
    auto screen = init();
    screen->initForPad_ = true;
    return screen;
}

// Loading the layout with this screen as owner fills in its cells, labels and switches. If no
// layout is found the base class makes the view and those fields stay empty, so the code that uses
// them checks each one first.
void QXPSettingScreen::loadView() {
    auto objects = UINib::loadNibNamed_owner(UINib::variantName("QXPSettingViewController"), self());
    if (objects.empty()) {
        UIViewController::loadView();
        return;
    }
    setView(objects.front());
}

// The one place that decides which cell belongs where. With Photrail off, section 2 holds the
// closing rows and there is no section 3. With it on, section 2 is background uploading and the
// closing rows move to section 3. The section count and the footers test the same preference and
// must be changed together with this.
std::vector<UITableViewCellPtr> QXPSettingScreen::rowsOf(int section) const {
    const bool photrail = Preferences::getPhotrailValue();
    // The tablet page leaves out the account, help and feedback rows, because the split settings
    // offer those as entries of their own list.
    const std::vector<UITableViewCellPtr> tail =
        initForPad_ ? std::vector<UITableViewCellPtr>{CheckForUpdateCell, VersionCell}
                    : std::vector<UITableViewCellPtr>{CheckForUpdateCell, VersionCell, HelpCell, SendFeedbackCell};
    switch (section) {
        case 0:
            return initForPad_ ? std::vector<UITableViewCellPtr>{MobileNetworkDownloadingCell}
                               : std::vector<UITableViewCellPtr>{NorvelCloudAccountCell, MobileNetworkDownloadingCell};
        case 1: return {PhotrailCell};
        case 2: return photrail ? std::vector<UITableViewCellPtr>{BackgroundUploadingCell} : tail;
        case 3: return photrail ? tail : std::vector<UITableViewCellPtr>{};
        default: return {};
    }
}

// Must match rowsOf. The preference is read on each call, so code that changes it has to reload
// the table, or the table would keep working with the old number of sections.
int QXPSettingScreen::numberOfSectionsInTableView(UITableView*) { return Preferences::getPhotrailValue() ? 4 : 3; }

int QXPSettingScreen::tableView_numberOfRowsInSection(UITableView*, int section) {
    return static_cast<int>(rowsOf(section).size());
}

UITableViewCellPtr QXPSettingScreen::tableView_cellForRowAtIndexPath(UITableView*, NSIndexPath p) {
    const auto rows = rowsOf(p.section);
    // Covers a row outside the list and also a cell field that is null, as after viewDidUnload.
    // The table then gets a blank cell and not a null pointer.
    if (p.row < 0 || p.row >= static_cast<int>(rows.size()) || !rows[p.row]) {
        return std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "");
    }
    UITableViewCellPtr cell = rows[p.row];
    // viewWillAppear sets the other two switches but not this one, so it takes its state here.
    // After Photrail has been turned off and on again, the reload shows the stored value and not
    // the switch's old position.
    if (cell == BackgroundUploadingCell) {
        if (auto s = backgroundUploadingSwitch.lock()) s->setOn(Preferences::getBackgroundUploadingValue());
    }
    if (QXPIsOSVersionAtLeast7()) {
        cell->setBackgroundColor(UIColor::clearColor());
        // Recolours all nine labels whichever cell was asked for, which spares a mapping from cell
        // to label. The fields are weak, so the list holds their addresses and labels that no
        // longer exist are skipped.
        for (const auto* label : {&sendFeedbackLabel, &MobileNetworkDownloadingLabel, &VersionLabel,
                                  &VersionNumberLabel, &accountLabel, &PhotrailLabel, &helpLabel, &checkUpdateLabel,
                                  &BackgroundUploadingLabel}) {
            if (auto l = label->lock()) l->setTextColor(UIColor::whiteColor());
        }
    }
    return cell;
}

// Gives height to just the sections for which tableView_viewForFooterInSection returns a view.
// Section 2 has a footer only while it is the background uploading section.
CGFloat QXPSettingScreen::tableView_heightForFooterInSection(UITableView*, int section) {
    if (section == 0 || section == 1) return kFooterHeight;
    if (section == 2 && Preferences::getPhotrailValue()) return kFooterHeight;
    return 0;
}

UIViewPtr QXPSettingScreen::tableView_viewForFooterInSection(UITableView* t, int section) {
    const char* key = nullptr;
    if (section == 0) key = "STRING_USE_MOBILE_NETWORK_FOOTER";
    if (section == 1) key = "STRING_PHOTRAIL_FOOTER";
    // Without the test of the preference, the uploading description would appear under the closing
    // rows, which are section 2 while Photrail is off.
    if (section == 2 && Preferences::getPhotrailValue()) key = "STRING_PHOTRAIL_UPLOADING_DESCRIPTION";
    if (!key) return nullptr;
    return getFooter_setString(CGRectMake(0, 0, t->bounds().size.width, kFooterHeight), key);
}

UIViewPtr QXPSettingScreen::getFooter_setString(CGRect rect, const std::string& key) {
    auto footer = std::make_shared<UIView>(rect);
    footer->setBackgroundColor(UIColor::clearColor());
    // The inset applies on both sides: a footer 320 wide on the phone gives a label 280 wide
    // starting at 20.
    const CGFloat inset = initForPad_ ? 30 : 20;
    auto label = std::make_shared<UILabel>(CGRectMake(inset, 0, rect.size.width - 2 * inset, rect.size.height));
    label->setBackgroundColor(UIColor::clearColor());
    label->setTextColor(UIColor::colorWithRed_green_blue_alpha(0.625, 0.625, 0.625, 1));
    label->setFont(UIFont::systemFontOfSize(14));
    label->setNumberOfLines(4);
    label->setText(NSLocalizedString(key, ""));
    footer->addSubview(label);
    return footer;
}

// Compares the cell itself and not the index path, because the closing rows change section with
// the Photrail setting. Rows with a switch and the version row match no branch, so tapping them
// does nothing.
void QXPSettingScreen::tableView_didSelectRowAtIndexPath(UITableView* t, NSIndexPath p) {
    UITableViewCellPtr cell = t->cellForRowAtIndexPath(p);
    // Needed for more than the table's sake: after viewDidUnload the cell fields are null, and a
    // null cell would compare equal to the first of them and open the account page.
    if (!cell) return;
    if (cell == NorvelCloudAccountCell) {
        callAccountPage();
    } else if (cell == CheckForUpdateCell) {
        checkForUpdate();
    } else if (cell == HelpCell) {
        callHelp();
    } else if (cell == SendFeedbackCell) {
        callSendFeedback();
    }
}

void QXPSettingScreen::callAccountPage() {
    auto nc = navigationController();
    if (!nc) return;
    // A second tap that arrives when the account page is already on top must not push another
    // copy.
    if (std::dynamic_pointer_cast<QXPAccountPageViewController>(nc->topViewController())) return;
    nc->pushViewController_animated(QXPAccountPageViewController::init(), true);
}

// Goes through the link, so the row runs whatever check was installed, and does nothing if there
// is none.
void QXPSettingScreen::checkForUpdate() { QXPSettingsLinks::checkForUpdate(); }

void QXPSettingScreen::callHelp() {
    auto nc = navigationController();
    if (!nc) return;
    auto help = std::make_shared<QXHelpViewController>();
    help->setTitle(QXLocalized("STRING_HELP"));
    nc->pushViewController_animated(help, true);
}

// Opens the feedback page only when the network can be used. The page gets its parent before it is
// pushed, so the parent is known when its view appears.
void QXPSettingScreen::callSendFeedback() {
    if (qxp_settings::NetworkUsable()) {
        auto feedback = QXFeedbackViewController::init();
        feedback->setPViewController(self());
        if (auto nc = navigationController()) nc->pushViewController_animated(feedback, true);
        return;
    }
    QXPErrorAlertHandler::showYourConnectionIsLost();
    // No page is pushed here, so viewWillAppear will not run to clear the selection. The row would
    // stay highlighted behind the alert.
    if (auto t = tableView.lock()) t->deselectRowAtIndexPath_animated(t->indexPathForSelectedRow(), false);
}

// Stores the choice and passes it to the cloud manager at once. The manager's result is ignored;
// viewWillAppear hands it the preference again each time the screen appears.
void QXPSettingScreen::mobileNetworkDownloadingValueChange(UISwitch* sender) {
    const bool on = sender->isOn();
    QXPAppLog("sender=%i", on ? 1 : 0);
    Preferences::setMobileNetworkDownloadingValuee(on);
    (void)QXPSettingsLinks::cloudManager()->setUseMobileNetwork(on);
}

// Asks the cloud manager first and changes preferences only when it answers 0. With any other
// result, or with no network, the switch is put back and the preferences stay as they were.
// Example: switching on with a result of 1 sets the switch to off again and stores nothing.
void QXPSettingScreen::photrailValueChange(UISwitch* sender) {
    const bool on = sender->isOn();
    QXPAppLog("sender=%i", on ? 1 : 0);
    if (qxp_settings::NetworkUsable()) {
        const int result = QXPSettingsLinks::cloudManager()->setPhotrailEnabled(on);
        if (result != 0) {
            sender->setOn(!on);
        } else if (on) {
            Preferences::setPhotrailValue(true);
            auto library = ALAssetsLibrary::create();
            // Listing the groups makes the system ask for access to the photos if it has not done
            // so yet. The blocks capture nothing from the screen, so they may run after it has
            // gone. A refusal shows an alert but leaves Photrail switched on.
            library->enumerateGroupsWithTypes_usingBlock_failureBlock(
                16,
                [](std::shared_ptr<ALAssetsGroup> group, bool*) {
                    // The assets library ends an enumeration with a null group, so only real
                    // groups are logged.
                    if (group) QXPAppLog("access camera success");
                },
                [](const NSError&) { QXPErrorAlertHandler::showAccessPhotoAlert(); });
            (void)QXPPhotrailManager::defaultPhotrailManager();
            Preferences::setPhotrailShowEnableFirst(false);
        } else {
            // What hangs on Photrail goes first, each change written at once: an app
            // ended between two of them keeps preferences the user could have set
            // (Photrail on without background uploading), never background uploading
            // left on, with its location monitoring, under Photrail off.
            Preferences::handleBackgroundUploadingValueChange(false);
            Preferences::setPhotrailRefreshTime(0);
            Preferences::setPhotrailValue(false);
            QXPPhotrailManager::setPhotrailInitialTime(std::nullopt);
        }
    } else {
        auto alert = QXAlertView::initWithTitle_message_delegate_cancelButtonTitle_otherButtonTitles(
            QXLocalized("STRING_INTERNET_CONNECTION_IS_LOST"), QXLocalized("STRING_YOU_HAVE_USE_MOBILE_NETWORK"),
            std::dynamic_pointer_cast<QXAlertViewDelegate>(shared_from_this()), QXLocalized("STRING_OK"), {});
        alert->show();
        sender->setOn(!on);
    }
    // Runs on every path. After a successful change the number of sections goes from 3 to 4 or
    // back, and rowsOf would no longer fit the table's old picture of itself.
    if (auto t = tableView.lock()) t->reloadData();
}

void QXPSettingScreen::backgroundUploadingValueChange(UISwitch* sender) {
    const bool on = sender->isOn();
    Preferences::handleBackgroundUploadingValueChange(on);
    // The setting has already been handled by now, so the alert only informs the user: status 2
    // does not turn the switch or the preference back.
    if (on && QXPSettingsLinks::locationAuthorizationStatus() == 2) QXPErrorAlertHandler::showLocationServiceDenied();
}

// Fills in texts and styling once the layout has set the fields. Every field is checked before
// use, because the base class view has none of them.
void QXPSettingScreen::viewDidLoad() {
    if (QXPIsOSVersionAtLeast7()) {
        setEdgesForExtendedLayout(UIRectEdgeNone);
        if (auto t = tableView.lock()) t->setSeparatorColor(UIColor::darkGrayColor());
    }
    if (QXPIsPad()) {
        if (auto t = tableView.lock()) {
            // Replaces the grouped table's own background with an empty clear view, so that the
            // screen's background shows through.
            auto empty = std::make_shared<UIView>();
            empty->setBackgroundColor(UIColor::clearColor());
            t->setBackgroundView(empty);
        }
        setTitle(QXLocalized("STRING_GENERAL"));
    } else {
        if (auto nc = navigationController()) {
            auto bar = nc->navigationBar();
            bar->setBarStyle(UIBarStyleBlack);
            bar->setBackgroundImage_forBarMetrics(UIImage::imageNamed("bg_nav_P"), UIBarMetricsDefault);
            bar->setBackgroundImage_forBarMetrics(UIImage::imageNamed("bg_nav_L"), UIBarMetricsLandscapePhone);
        }
        setTitle(QXLocalized("STRING_SETTINGS"));
    }
    qxp_settings::SetupBackgroundImage(*this, UIApplication::sharedApplication().statusBarOrientation());

    if (NorvelCloudAccountCell)
        NorvelCloudAccountCell->textLabel()->setText(QXLocalized("STRING_NORVEL_CLOUD_ACCOUNT"));
    if (auto l = MobileNetworkDownloadingLabel.lock()) l->setText(QXLocalized("STRING_USE_MOBILE_NETWORK"));
    if (auto l = PhotrailLabel.lock()) l->setText(QXLocalized("STRING_SYNC_PHOTRAIL"));
    if (auto l = BackgroundUploadingLabel.lock()) l->setText(QXLocalized("STRING_BACKGROUND_UPLOADING"));
    if (CheckForUpdateCell) CheckForUpdateCell->textLabel()->setText(QXLocalized("STRING_CHECK_FOR_UPDATE"));
    if (auto l = VersionLabel.lock()) l->setText(QXLocalized("STRING_VERSION"));
    if (HelpCell) HelpCell->textLabel()->setText(QXLocalized("STRING_HELP"));
    if (SendFeedbackCell) SendFeedbackCell->textLabel()->setText(QXLocalized("STRING_SEND_FEEDBACK"));
    if (auto l = VersionNumberLabel.lock()) {
        l->setText(NSString::stringWithFormat(
            "%@", NSBundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue()));
    }
    // Before system version 7 the plain rows begin their text further left, so the screen's own
    // labels move from 15 to 10 to stay in line. The built-in text labels place themselves and are
    // not in the list.
    if (!QXPIsOSVersionAtLeast7()) {
        for (const auto* label : {&MobileNetworkDownloadingLabel, &PhotrailLabel, &BackgroundUploadingLabel,
                                  &VersionLabel}) {
            if (auto l = label->lock()) {
                CGRect f = l->frame();
                f.origin.x = 10;
                l->setFrame(f);
            }
        }
        if (auto l = VersionNumberLabel.lock()) {
            CGRect f = l->frame();
            // Moves the number relative to its present place, from 160 to 170 on a 320-point row.
            // It does not add up over reloads, because loading the layout creates a new label each
            // time.
            f.origin.x += 10;
            l->setFrame(f);
        }
    }
}

// Brings the controls in line with the stored preferences on each appearance, since they can have
// changed while another screen was in front. The final reload also picks up a changed number of
// sections.
void QXPSettingScreen::viewWillAppear(bool animated) {
    auto t = tableView.lock();
    if (t) t->deselectRowAtIndexPath_animated(t->indexPathForSelectedRow(), animated);
    const bool mobile = Preferences::getUseMobileNetworkValue();
    if (auto s = mobileNetworkDownloadingSwitch.lock()) s->setOn(mobile);
    (void)QXPSettingsLinks::cloudManager()->setUseMobileNetwork(mobile);
    if (auto s = photrailSwitch.lock()) s->setOn(Preferences::getPhotrailValue());
    qxp_settings::SetHideTabbar(true, tabBarController());
    if (QXPIsOSVersionAtLeast7() && !QXPIsPad() && t) {
        // Keeps the origin and width of a header that is already there and changes only its
        // height. Without one, the new header starts from an empty rectangle.
        const CGRect old = t->tableHeaderView() ? t->tableHeaderView()->frame() : CGRectZero;
        // From system version 7 a grouped table with no header leaves a tall blank space above its
        // first section. A header 1 point high takes the place of that space.
        t->setTableHeaderView(std::make_shared<UIView>(CGRectMake(old.origin.x, old.origin.y, old.size.width, 1)));
    }
    if (t) t->reloadData();
}

// The cells are owned by these fields, so they have to be cleared for their memory to be released.
// The next loadView builds a full new set; until then cellForRow answers with blank cells.
void QXPSettingScreen::viewDidUnload() {
    tableView.reset();
    NorvelCloudAccountCell = MobileNetworkDownloadingCell = PhotrailCell = BackgroundUploadingCell = nullptr;
    CheckForUpdateCell = VersionCell = HelpCell = SendFeedbackCell = nullptr;
    for (auto* label : {&MobileNetworkDownloadingLabel, &VersionNumberLabel, &VersionLabel, &PhotrailLabel,
                        &BackgroundUploadingLabel, &sendFeedbackLabel, &accountLabel, &helpLabel, &checkUpdateLabel}) {
        label->reset();
    }
    mobileNetworkDownloadingSwitch.reset();
    photrailSwitch.reset();
    backgroundUploadingSwitch.reset();
}

// Uses the orientation being turned to. The status bar's orientation, which viewDidLoad uses, may
// still be the old one at this point.
void QXPSettingScreen::willAnimateRotationToInterfaceOrientation_duration(int orientation, double) {
    qxp_settings::SetupBackgroundImage(*this, orientation);
}
