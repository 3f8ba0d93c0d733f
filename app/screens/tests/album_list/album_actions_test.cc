// The album list's selection mode, its toolbar and its sheets, and the swipe panel,
// offscreen without the daemon: the screen holds albums of its own (their counters are
// what the rules read) and sits in a navigation controller; the sheets show in their own
// windows and are answered by tapping their buttons.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/QXPAppStatus.h"
#include "base/QXPSettingViewController.h"
#include "dispatch/dispatch.h"
#include "foundation/NSBundle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSString.h"
#include "foundation/NSUserDefaults.h"
#include "screens/QXPAlbumListViewController.h"
#include "test_support.h"
#include "ui/QXAlertView.h"
#include "ui/QXPLoadingActivityAlert.h"
#include "uikit/UIKit.h"
#include "uikit_testing/UITestHarness.h"

namespace {

// The cap on TearDown's wait for the main queue; the wait ends sooner, as soon as a drain reports
// nothing left.
constexpr std::chrono::milliseconds kAlbumActionsWait{30000};

// The lookup happens at the call, after SetUp has pointed the main bundle at the screens'
// resources. That is why the case tables hold keys and the test bodies translate them.
std::string L(const char* key) { return NSLocalizedString(key, ""); }

// The tables fill this by position, so the order of the members matters: {3, 0, 0, 2, 1} is three
// items, none kept, none queued, two videos and one multi-picture file. Whatever is left off at
// the end is zero.
struct Counts {
    int items = 0, kept = 0, queued = 0, videos = 0, mpos = 0;
};

// The collection id is built from the name, so albums shown together need different names to have
// different ids. The counters are taken as given: nothing checks that kept, queued or videos fit
// within the items.
QXPAlbumPtr CountedAlbum(int type, const std::string& name, Counts c) {
    auto a = std::make_shared<QXPAlbum>();
    a->albumType = type;
    a->albumName = name;
    a->collectionID = "c-" + name;
    a->itemCount = c.items;
    a->downloadCount = c.kept;
    a->downloadingCount = c.queued;
    a->videoCount = c.videos;
    a->mpoCount = c.mpos;
    // Multi-picture files stay in the photo count. With {3, 0, 0, 2, 1} it is 3 - 2 = 1, and that
    // one photo is the multi-picture file counted in mpoCount.
    a->photoCount = c.items - c.videos;
    return a;
}

// A test calls Open for a fresh screen, toggles rows with Select, raises a sheet through a bar
// button or a direct call, then reads it with SheetTitles and answers it with Press. The visible
// sheet, the user defaults, the app status and the main bundle are shared by the whole process, so
// SetUp and TearDown both put them back to a known state.
class AlbumActions : public ::testing::Test {
protected:
    void SetUp() override {
        // The home and temporary folders move first, so that the defaults reset below start over
        // inside this test's own folder.
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
        NSUserDefaults::resetStandardUserDefaults();
        NSBundle_SetMainBundlePath(ZQE_SCREENS_RESOURCES_DIR);
        NSBundle::mainBundle().reload();
        QXPAppStatus::reset();
        window_ = h_.makeWindow();
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT can leave its sheet up, and the next test would
        // then find it as the visible one. Index -1 stands for no button, and without animation
        // there is no slide to wait for.
        if (auto sheet = UIActionSheet::visibleSheet()) sheet->dismissWithClickedButtonIndex_animated(-1, false);
        QXPLoadingActivityAlert::dismiss();
        QXAlertView::resetClassStateForTesting();
        // The navigation controller and the window hold the screen too, so both let go of it
        // before the fixture drops its own pointers.
        if (nav_) nav_->setViewControllers({});
        if (window_) window_->setRootViewController(nullptr);
        list_.reset();
        nav_.reset();
        // Blocks still queued by the screen run here, while the window, the sandbox folders and
        // the bundle of this test are in place. Drained later, they would run against the next
        // test's state.
        zqe_test::Eventually([] { return Dispatch_DrainMainQueue() == 0; }, kAlbumActionsWait,
                             std::chrono::milliseconds(20));
        window_.reset();
        QXPAppStatus::reset();
        NSBundle_SetMainBundlePath("");
        NSBundle::mainBundle().reload();
        NSUserDefaults::resetStandardUserDefaults();
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }

    // The tab (`events`, else the Photos tab) over `albums`, as the root of a navigation
    // controller that carries one right item of its own (the menu button stands for it).
    void Open(bool events, std::vector<QXPAlbumPtr> albums) {
        // Tests with a case table call this once per case. Each call replaces the list and its
        // navigation controller, so no selection or mode carries over, while the window stays the
        // same.
        list_ = events ? QXPAlbumListViewController::initWithEvents(false) : QXPAlbumListViewController::initWithPhotos();
        // The albums are handed over before the window shows the screen, so its first layout
        // already has these rows.
        list_->setDisplayAlbums(std::make_shared<std::vector<QXPAlbumPtr>>(std::move(albums)));
        nav_ = std::make_shared<UINavigationController>(list_);
        menuItem_ = UIBarButtonItem::initWithTitle_style("Menu", UIBarButtonItemStylePlain);
        // The menu item goes in before the window gets its root, so it is already there when the
        // view comes up and is part of the snapshot taken below.
        list_->navigationItem()->setRightBarButtonItems({menuItem_});
        window_->setRootViewController(nav_);
        h_.settle();
        // The screen's own items once its view is there; the modes put them aside.
        rightItems_ = list_->navigationItem()->rightBarButtonItems();
    }
    // The underlying call toggles, so an index given twice ends up deselected. The row goes in
    // both as the index path and as the plain index, and the screen must already be in selection
    // mode for the title and toolbar to follow.
    void Select(std::initializer_list<int> indices) {
        for (int i : indices) list_->setSelectAlbum_forIpad(NSIndexPath::indexPathForRow_inSection(i, 0), i);
    }
    // The titles of the sheet on screen, in order; empty when none is.
    static std::vector<std::string> SheetTitles() {
        std::vector<std::string> out;
        auto sheet = UIActionSheet::visibleSheet();
        if (!sheet) return out;
        for (int i = 0; i < sheet->numberOfButtons(); ++i) out.push_back(sheet->buttonTitleAtIndex(i));
        return out;
    }
    // Taps the entry titled `title` of the sheet on screen; false when there is none.
    bool Press(const std::string& title) {
        // The local pointer keeps the sheet alive through the tap, even when the tap closes it.
        auto sheet = UIActionSheet::visibleSheet();
        if (!sheet) return false;
        h_.advance(0.5);  // the sheet has slid in
        for (const auto& button : sheet->buttons()) {
            if (button->titleForState(UIControlStateNormal) != title) continue;
            // The method returns straight after the tap and does not walk the buttons further,
            // since the tap may have closed the sheet they belong to.
            h_.tap(button);
            h_.settle();
            return true;
        }
        return false;
    }
    // A missing item reads as disabled, so a test that needs the item itself has to check that it
    // is there.
    bool Enabled(const UIBarButtonItemPtr& item) const { return item && item->isEnabled(); }

    // Members are destroyed in reverse order, so the folder declared first outlives the harness,
    // the window and the screens that may still use it.
    zqe_test::TempDir tmp_{"album_actions"};
    UITestHarness h_{UIUserInterfaceIdiomPhone, {320, 480}, 1};
    UIWindowPtr window_;
    QXPAlbumListViewControllerPtr list_;
    std::shared_ptr<UINavigationController> nav_;
    UIBarButtonItemPtr menuItem_;
    // What leaving a mode has to give back: the tests compare the bar's right items with this
    // snapshot from Open.
    std::vector<UIBarButtonItemPtr> rightItems_;
};

TEST_F(AlbumActions, TheMoreSheetOffersWhatTheSelectedAlbumsAllow) {
    struct Case {
        const char* name;
        std::vector<Counts> selected;
        // String keys in the order the sheet shows its buttons, top to bottom, with Cancel last.
        std::vector<const char*> entries;
    };
    // Download is expected while some selected album has items neither kept nor queued: {5, 2, 1}
    // leaves 5 - 2 - 1 = 2, so it shows, while {4, 1, 3} leaves 0, so it does not. Remove cache
    // needs at least one kept copy among the selected albums, and Details appears only in the
    // cases with a single album.
    const Case cases[] = {
        {"one album, nothing kept or queued", {{5, 0, 0}}, {"STRING_DOWNLOAD", "STRING_DETAILS", "STRING_CANCEL"}},
        {"two albums fully kept", {{5, 5, 0}, {3, 3, 0}}, {"STRING_REMOVE_CACHE", "STRING_CANCEL"}},
        {"one album partly kept", {{5, 2, 1}}, {"STRING_REMOVE_CACHE", "STRING_DOWNLOAD", "STRING_DETAILS", "STRING_CANCEL"}},
        {"everything kept or on its way, one empty album", {{4, 1, 3}, {0, 0, 0}}, {"STRING_REMOVE_CACHE", "STRING_CANCEL"}},
        {"two empty albums", {{0, 0, 0}, {0, 0, 0}}, {"STRING_CANCEL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QXPAlbumPtr> albums;
        for (size_t i = 0; i < c.selected.size(); ++i)
            albums.push_back(CountedAlbum(QXPAlbumTypeCloud, "A" + std::to_string(i), c.selected[i]));
        // A bystander with seven items still to download. If the sheet counted it, Download would
        // turn up in cases that expect none, such as the two empty albums.
        albums.push_back(CountedAlbum(QXPAlbumTypeCloud, "unselected", {7, 0, 0}));
        Open(true, albums);
        list_->setSelectMode();
        // The albums under test were added first, so their place in the case is also their row,
        // and the bystander's row comes after them.
        for (size_t i = 0; i < c.selected.size(); ++i) Select({static_cast<int>(i)});
        // An ASSERT, because the next line uses the item, which must exist and be enabled to stand
        // for a real tap.
        ASSERT_TRUE(Enabled(list_->barButtonMore()));
        list_->barButtonMore()->sendAction();
        std::vector<std::string> want;
        for (const char* key : c.entries) want.push_back(L(key));
        EXPECT_EQ(SheetTitles(), want);
        ASSERT_TRUE(Press(L("STRING_CANCEL")));
        EXPECT_EQ(list_->actionSheet(), nullptr);
        EXPECT_TRUE(list_->isSelectMode());  // Cancel closes the sheet only
        list_->resetSelectedMode();
    }
}

TEST_F(AlbumActions, TheToolbarFollowsTheSelection) {
    struct Case {
        const char* name;
        bool events;
        std::vector<QXPAlbumPtr> albums;
        std::vector<int> selected;
        // Whether each toolbar button is expected to be enabled once the selection is made.
        bool play, remove, more;
    };
    // Play needs a photo that is not a multi-picture file somewhere in the selection. {3, 0, 0, 2,
    // 1} has 3 - 2 = 1 photo and it is such a file, so Play is off; {2, 0, 0, 2} has none, but {1}
    // beside it adds one, so Play is on. Delete and More are expected only for selected events,
    // not for the two albums of the Photos tab.
    const Case cases[] = {
        {"nothing selected", true, {CountedAlbum(2, "a", {3})}, {}, false, false, false},
        {"an event with photos", true, {CountedAlbum(2, "a", {3})}, {0}, true, true, true},
        {"an event of videos and multi-picture files only", true, {CountedAlbum(2, "a", {3, 0, 0, 2, 1})}, {0}, false, true, true},
        {"two events, one with a photo", true, {CountedAlbum(2, "a", {2, 0, 0, 2}), CountedAlbum(2, "b", {1})}, {0, 1}, true, true, true},
        {"the camera roll", false, {CountedAlbum(1, "roll", {4, 0, 0, 1}), CountedAlbum(3, "library", {6})}, {0}, true, false, false},
        {"the cloud library of videos only", false, {CountedAlbum(1, "roll", {4}), CountedAlbum(3, "library", {2, 0, 0, 2})}, {1},
         false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.events, c.albums);
        list_->setSelectMode();
        for (int i : c.selected) Select({i});
        EXPECT_EQ(Enabled(list_->barButtonPlay()), c.play);
        EXPECT_EQ(Enabled(list_->barButtonDelete()), c.remove);
        EXPECT_EQ(Enabled(list_->barButtonMore()), c.more);
        list_->resetSelectedMode();
    }
}

TEST_F(AlbumActions, SelectionModeCountsTogglesSelectAllAndGivesTheBarsBackWhenItEnds) {
    Open(true, {CountedAlbum(QXPAlbumTypeCloud, "Only", {3})});
    list_->setSelectMode();
    auto item = list_->navigationItem();
    // The lines below read the label's text, so a missing label has to end the test here.
    ASSERT_TRUE(list_->titleLabel());
    EXPECT_EQ(item->titleView(), list_->titleLabel());
    EXPECT_EQ(list_->titleLabel()->text(), L("STRING_SELECT_ITEMS"));
    EXPECT_EQ(item->rightBarButtonItem(), list_->cancelButton());
    EXPECT_EQ(item->leftBarButtonItem(), list_->selectAllButton());
    EXPECT_FALSE(nav_->isToolbarHidden());
    EXPECT_EQ(list_->toolbarItems().size(), 5u);  // play, space, delete, space, more

    // Selecting the only album offers deselect all at once; deselecting it, select all.
    EXPECT_FALSE(list_->setSelectAlbum_forIpad(NSIndexPath::indexPathForRow_inSection(0, 0), 0));
    EXPECT_EQ(list_->titleLabel()->text(), NSString::stringWithFormat(L("STRING_ITEM_SELECTED"), 1));
    EXPECT_TRUE(list_->isSelectAll());
    EXPECT_EQ(item->leftBarButtonItem(), list_->deselectAllButton());
    // The same call on the same row now deselects. Its result tells the two apart: false when the
    // album was just selected, true when it was just deselected.
    EXPECT_TRUE(list_->setSelectAlbum_forIpad(NSIndexPath::indexPathForRow_inSection(0, 0), 0));
    EXPECT_FALSE(list_->isSelectAll());
    EXPECT_EQ(item->leftBarButtonItem(), list_->selectAllButton());
    // The selection is empty again at this point, so the one album counted below comes from the
    // button.
    list_->selectAllButton()->sendAction();
    ASSERT_TRUE(list_->selectedAlbums());
    EXPECT_EQ(list_->selectedAlbums()->size(), 1u);

    list_->cancelButton()->sendAction();
    EXPECT_FALSE(list_->isSelectMode());
    // Outside selection mode the selection is a null pointer, not an empty list; an empty list
    // means the mode is on with nothing chosen.
    EXPECT_EQ(list_->selectedAlbums(), nullptr);
    EXPECT_EQ(item->rightBarButtonItems(), rightItems_);
    EXPECT_EQ(item->leftBarButtonItem(), nullptr);
    EXPECT_EQ(item->titleView(), nullptr);
    EXPECT_TRUE(nav_->isToolbarHidden());
    // Cancel outside selection mode changes nothing.
    list_->resetSelectedMode();
    EXPECT_EQ(item->rightBarButtonItems(), rightItems_);
}

// On a phone the user picks albums by tapping their rows (or their check buttons): each
// tap toggles its own album and leaves the others as they are, whatever was tapped before.
TEST_F(AlbumActions, TappingRowsInSelectionModeTogglesEachAlbumOnItsOwn) {
    Open(true, {CountedAlbum(2, "a", {1}), CountedAlbum(2, "b", {1}), CountedAlbum(2, "c", {1}),
                CountedAlbum(2, "d", {1})});
    list_->setSelectMode();
    // The rows must be laid out before the table is asked for their cells, since it returns null
    // for a row that is not on screen.
    h_.settle();
    auto table = list_->tableView();
    // The cell is fetched anew at each use, because the table may show a row with another cell
    // after a tap. The result is null when the row has no cell or the cell is of another type.
    const auto row = [&](int r) {
        return std::dynamic_pointer_cast<QXPAlbumListCell>(
            table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(r, 0)));
    };
    struct Step {
        const char* what;
        int row;
        bool checkButton;  // else the row itself
        // The expected state of the four rows after this tap and the ones before it; the steps
        // build on each other and cannot be reordered.
        std::vector<bool> selected;
    };
    const Step steps[] = {
        {"row 0", 0, false, {true, false, false, false}},
        {"row 2", 2, false, {true, false, true, false}},
        {"check button of row 3", 3, true, {true, false, true, true}},
        {"row 1", 1, false, {true, true, true, true}},
        {"row 2 again", 2, false, {true, true, false, true}},
        {"row 0 again", 0, false, {false, true, false, true}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        auto cell = row(s.row);
        ASSERT_TRUE(cell);
        // The cell does not own its check button, so the weak pointer is locked first. Both
        // branches are made UIViewPtr to give the conditional a single type.
        h_.tap(s.checkButton ? UIViewPtr(cell->checkButton.lock()) : UIViewPtr(cell));
        h_.settle();
        int count = 0;
        // The four rows are checked after each tap, not just the tapped one, so a tap that also
        // changes a neighbour shows up.
        for (int r = 0; r < 4; ++r) {
            const bool on = s.selected[static_cast<size_t>(r)];
            // A bool adds 0 or 1. Over the steps the count goes 1, 2, 3, 4, 3, 2, so only the
            // first step expects the singular title and none expects the title for an empty
            // selection.
            count += on;
            auto shown = row(r);
            ASSERT_TRUE(shown && shown->checkButton.lock());
            EXPECT_EQ(shown->checkButton.lock()->isSelected(), on) << "row " << r;
        }
        ASSERT_TRUE(list_->selectedAlbums());
        EXPECT_EQ(static_cast<int>(list_->selectedAlbums()->size()), count);
        EXPECT_EQ(list_->titleLabel()->text(),
                  NSString::stringWithFormat(L(count == 1 ? "STRING_ITEM_SELECTED" : "STRING_ITEMS_SELECTED"), count));
    }
    list_->resetSelectedMode();
}

TEST_F(AlbumActions, ADeleteSheetNamesOneOrManyAndAChosenAlbumNeverComesBackAsSelected) {
    struct Case {
        std::vector<int> selected;
        const char* title;
    };
    const Case cases[] = {{{0}, "STRING_DELETE_DESCRIPTION"}, {{0, 1}, "STRING_DELETES_DESCRIPTION"},
                          {{0, 1, 2}, "STRING_DELETES_DESCRIPTION"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected.size());
        Open(true, {CountedAlbum(2, "a", {1}), CountedAlbum(2, "b", {1}), CountedAlbum(2, "c", {1})});
        list_->setSelectMode();
        for (int i : c.selected) Select({i});
        // This only raises the question; the deletion would need the sheet's first button, which
        // this test leaves alone.
        list_->barButtonDelete()->sendAction();
        auto sheet = UIActionSheet::visibleSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->title(), L(c.title));
        EXPECT_EQ(SheetTitles(), (std::vector<std::string>{L("STRING_DELETE_FROM_ALL_DEVICES"), L("STRING_CANCEL")}));
        ASSERT_TRUE(Press(L("STRING_CANCEL")));
        EXPECT_TRUE(list_->isSelectMode());
        EXPECT_EQ(list_->selectedAlbums()->size(), c.selected.size());  // the selection stays
        list_->resetSelectedMode();
    }

    // A swiped row's delete chooses its album outside selection mode; declined, it must
    // not turn up selected when selection mode starts.
    auto cell = QXPAlbumListCell::initWithStyle_reuseIdentifier(UITableViewCellStyleDefault, "QXPAlbumListCell");
    // This goes on with the screen of the last case, three albums and selection mode already
    // ended. The cell is made by hand, and its index path is what points it at the second album.
    cell->setIndexPath(NSIndexPath::indexPathForRow_inSection(1, 0));
    list_->removeCloudAlbum(cell.get());
    h_.settle();
    ASSERT_TRUE(UIActionSheet::visibleSheet());
    EXPECT_EQ(UIActionSheet::visibleSheet()->title(), L("STRING_DELETE_DESCRIPTION"));
    ASSERT_TRUE(Press(L("STRING_CANCEL")));
    // The mode starts only after the sheet was declined. An album left over from that sheet would
    // show in the three checks below: the selection, the title and the Delete button.
    list_->setSelectMode();
    ASSERT_TRUE(list_->selectedAlbums());
    EXPECT_TRUE(list_->selectedAlbums()->empty());
    EXPECT_EQ(list_->titleLabel()->text(), L("STRING_SELECT_ITEMS"));
    EXPECT_FALSE(Enabled(list_->barButtonDelete()));
}

TEST_F(AlbumActions, ASwipeOpensThePanelOutsideSelectionModeOnlyAndAScrollClosesIt) {
    Open(true, {CountedAlbum(QXPAlbumTypeCloud, "Nothing kept", {3}), CountedAlbum(QXPAlbumTypeCloud, "Kept", {3, 2})});
    // A row as the table gives it, with its panel and remove-cache button, and its swipe.
    struct Row {
        std::shared_ptr<QXPAlbumListCell> cell;
        UIViewPtr panel;
        UIButtonPtr removeCache;
        std::shared_ptr<UISwipeGestureRecognizer> swipe;
    };
    // Builds by hand what the table would normally supply. The panel starts hidden, so a visible
    // panel later can only come from the swipe handler, and attaching the recognizer makes the
    // cell its view.
    auto makeRow = [&](int row) {
        Row r;
        r.cell = QXPAlbumListCell::initWithStyle_reuseIdentifier(UITableViewCellStyleDefault, "QXPAlbumListCell");
        r.cell->setIndexPath(NSIndexPath::indexPathForRow_inSection(row, 0));
        r.panel = std::make_shared<UIView>(CGRectMake(0, 0, 320, 60));
        r.panel->setHidden(true);
        r.removeCache = UIButton::buttonWithType(UIButtonTypeCustom);
        r.panel->addSubview(r.removeCache);
        r.cell->addSubview(r.panel);
        r.cell->swipeDeletePanel = r.panel;
        r.cell->removeCacheButton = r.removeCache;
        r.swipe = std::make_shared<UISwipeGestureRecognizer>();
        r.swipe->addTarget_action(list_, &QXPAlbumListViewController::swipeDelete);
        r.cell->addGestureRecognizer(r.swipe);
        return r;
    };
    // Row 0 has no kept copies and row 1 has two of three, which decides whether the remove-cache
    // button shows.
    Row none = makeRow(0), kept = makeRow(1);
    auto right = list_->navigationItem();

    // In selection mode a swipe does nothing.
    list_->setSelectMode();
    // Setting the ended state fires the recognizer's action without any touches being played.
    none.swipe->setState(UIGestureRecognizerStateEnded);
    h_.settle();
    EXPECT_TRUE(none.panel->isHidden());
    EXPECT_EQ(list_->swipeCell(), nullptr);
    EXPECT_FALSE(list_->isDeleteMode());
    list_->resetSelectedMode();

    // Nothing kept: the panel without its remove-cache button; Cancel is the one right item.
    none.swipe->setState(UIGestureRecognizerStateEnded);
    h_.settle();
    EXPECT_FALSE(none.panel->isHidden());
    EXPECT_TRUE(none.removeCache->isHidden());
    EXPECT_TRUE(list_->isDeleteMode());
    // The count is asserted first, both to show that the menu item is put aside and because the
    // next line reads the one item left.
    ASSERT_EQ(right->rightBarButtonItems().size(), 1u);
    EXPECT_EQ(right->rightBarButtonItem()->title(), L("STRING_CANCEL"));

    // The next swipe closes the first panel; this album has copies to remove.
    kept.swipe->setState(UIGestureRecognizerStateEnded);
    h_.settle();
    // Only one panel is open at a time: the screen moves on to the new cell without a Cancel in
    // between.
    EXPECT_TRUE(none.panel->isHidden());
    EXPECT_FALSE(kept.panel->isHidden());
    EXPECT_FALSE(kept.removeCache->isHidden());
    EXPECT_EQ(list_->swipeCell(), kept.cell);

    // The start of a scroll closes it and gives the menu item back.
    list_->scrollViewWillBeginDragging(nullptr);
    EXPECT_TRUE(kept.panel->isHidden());
    EXPECT_EQ(list_->swipeCell(), nullptr);
    EXPECT_FALSE(list_->isDeleteMode());
    // The same items as before the first swipe, although two panels were opened in a row; the
    // second swipe must not take the Cancel item for the screen's own.
    EXPECT_EQ(right->rightBarButtonItems(), rightItems_);
}

TEST_F(AlbumActions, TheMenuSheetNamesTheOnlineSwitchAndASheetClosedWithoutAnEntryRunsNothing) {
    Open(true, {CountedAlbum(QXPAlbumTypeCloud, "a", {2})});
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden);
        // The setting is written before the sheet is raised, since the first entry is named after
        // what a tap would do: with online content hidden it offers to show it.
        QXPSettingViewController::setHideOnlineContentValue(hidden);
        list_->didClickRightButton(nullptr);
        const std::vector<std::string> want = {
            L(hidden ? "STRING_SHOW_ONLINE_CONTENTS" : "STRING_HIDE_ONLINE_CONTENTS"),
            L("STRING_SELECT_ITEM"),
            L("STRING_PLAY_SLIDESHOW"),
            L("STRING_DOWNLOAD_QUEUE"),
            L("STRING_SETTINGS"),
            L("STRING_CANCEL")};
        EXPECT_EQ(SheetTitles(), want);
        // Closed from outside: no entry ran.
        auto sheet = UIActionSheet::visibleSheet();
        ASSERT_TRUE(sheet);
        sheet->dismissWithClickedButtonIndex_animated(-1, false);
        // The delegate method is also called directly with -1, so the screen's own handling of a
        // close without a button is run whatever the dismissal itself reports.
        list_->actionSheet_clickedButtonAtIndex(sheet.get(), -1);
        h_.settle();
        EXPECT_FALSE(list_->isSelectMode());
        // One controller on the stack means that no entry pushed a screen such as the settings or
        // the download queue.
        EXPECT_EQ(nav_->viewControllers().size(), 1u);
    }
    // The counterpart to the loop: the same sheet does act when an entry is tapped.
    list_->didClickRightButton(nullptr);
    ASSERT_TRUE(Press(L("STRING_SELECT_ITEM")));
    EXPECT_TRUE(list_->isSelectMode());
}

}  // namespace

namespace {

TEST_F(AlbumActions, ASlideshowTakesTheEventsOldestFirstEqualDatesAndThePhotosTabByNameZToA) {
    // The date is in seconds from the reference date, but only the order of the values matters to
    // the sort.
    auto dated = [](const std::string& name, double date) {
        auto a = CountedAlbum(QXPAlbumTypeCloud, name, {1});
        a->dateAndTime = NSDate::dateWithTimeIntervalSinceReferenceDate(date);
        return a;
    };
    struct Case {
        bool events;
        std::vector<QXPAlbumPtr> selected;
        std::vector<std::string> order;
    };
    // In the second case Alps and Zoo share the date 100, so the name decides and Z goes before A;
    // Later, at 200, follows both whatever its name.
    const Case cases[] = {
        {true, {dated("Middle", 200), dated("Oldest", 100), dated("Newest", 300)}, {"Oldest", "Middle", "Newest"}},
        {true, {dated("Alps", 100), dated("Zoo", 100), dated("Later", 200)}, {"Zoo", "Alps", "Later"}},
        {false, {dated("Camera Roll", 300), dated("Cloud Library", 100)}, {"Cloud Library", "Camera Roll"}},
    };
    for (const Case& c : cases) {
        Open(c.events, c.selected);
        // The selection is set directly, without selection mode or taps. It is a copy of the
        // case's list, so sorting it leaves the table as written.
        list_->setSelectedAlbums(std::make_shared<std::vector<QXPAlbumPtr>>(c.selected));
        list_->sortAlbumForSlideShow();
        std::vector<std::string> names;
        for (const auto& a : *list_->selectedAlbums()) names.push_back(a->albumName);
        EXPECT_EQ(names, c.order) << c.events;
    }
}

}  // namespace
