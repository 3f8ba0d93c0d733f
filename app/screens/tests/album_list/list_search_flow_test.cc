// The search of both list screens as a user meets it, against the daemon, the loopback
// cloud and the PC stand-in, on the phone and the tablet: the results after a search with
// hits, with none and for an album with a long name, and the screen after Cancel.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "album_list_flow_fixture.h"
#include "screens/QXPAlbumListViewController.h"
#include "screens/QXPPhotoListViewController.h"
#include "uikit/UIKit.h"

namespace {

// An album whose name does not fit a row.
constexpr const char* kLongName = "The Long Summer Holidays By The Sea With Grandmother And The Dogs";

struct SearchCase {
    bool tablet;
    bool albumList;  // the Events tab; else the cloud photo library's photo list
};

class ListSearchFlow : public zqe_album_list_test::AlbumListFlowTest, public ::testing::WithParamInterface<SearchCase> {
protected:
    bool Tablet() const override { return GetParam().tablet; }
    std::vector<zqe_pc_library_test::PcLibraryPhoto> PcLibraryPhotos() const override {
        auto photos = AlbumListFlowTest::PcLibraryPhotos();
        photos.push_back({kLongName, "l00.jpg", "2025:08:02 10:00:00", 90});
        return photos;
    }
    std::string Name() const {
        return std::string(GetParam().tablet ? "tablet_" : "phone_") + (GetParam().albumList ? "albums_" : "photos_");
    }
    void KeepPicture(const std::string& name) { KeepShot("search_" + Name() + name + ".png"); }
    // The screen shown, with its search bar, its display controller and its own table.
    struct Screen {
        UIViewControllerPtr controller;
        UISearchBarPtr bar;
        UISearchDisplayControllerPtr display;
        UITableViewPtr table;
    };
    Screen Show() {
        Screen s;
        UseTheAppsResources();
        if (GetParam().albumList) {
            auto albums = ShowAlbumList(true);
            EXPECT_TRUE(RunUntil([&] { return albums->displayAlbums() && albums->displayAlbums()->size() == 4; }))
                << "the Events tab does not show the four albums";
            s = {albums, albums->searchBar(), albums->searchController(), albums->tableView()};
        } else {
            auto list = ShowLibraryList();
            if (list) s = {list, list->searchBar(), list->searchController(), list->tableView()};
        }
        return s;
    }
    // The labels a user sees in `view` (not hidden, with some text), depth first.
    static std::vector<std::shared_ptr<UILabel>> Labels(const UIViewPtr& view) {
        std::vector<std::shared_ptr<UILabel>> out;
        std::function<void(const UIViewPtr&)> walk = [&](const UIViewPtr& v) {
            if (!v || v->isHidden() || v->alpha() <= 0) return;
            if (auto l = std::dynamic_pointer_cast<UILabel>(v); l && !l->text().empty()) out.push_back(l);
            for (const auto& sub : v->subviews()) walk(sub);
        };
        walk(view);
        return out;
    }
    static std::shared_ptr<UILabel> LabelIn(const UIViewPtr& view, const std::string& text) {
        for (const auto& l : Labels(view))
            if (l->text() == text) return l;
        return nullptr;
    }
    // Types `text` into the search field, the old text erased first.
    void Search(const Screen& s, const std::string& text) {
        while (!s.bar->text().empty()) Harness().deleteBackward();
        Harness().type(text);
        Harness().settle();
    }
};

TEST_P(ListSearchFlow, ResultsNoResultsALongNameAndCancel) {
    Screen s = Show();
    ASSERT_TRUE(s.controller && s.bar && s.display && s.table);
    // The bar is scrolled out of sight above the rows; the user pulls it in and taps it.
    s.table->setContentOffset(CGPointMake(0, 0));
    Harness().settle();
    ASSERT_TRUE(RunUntil([&] { return Still(); }));
    Harness().tap(s.bar->searchField());
    ASSERT_TRUE(RunUntil([&] { return s.display->isActive() && Still(); }));
    KeepPicture("1_begun");
    EXPECT_TRUE(s.bar->showsCancelButton());

    // A hit: one row, its name readable, inside the screen.
    Search(s, "bea");
    ASSERT_TRUE(s.display->isResultsTableShown());
    auto results = s.display->searchResultsTableView();
    ASSERT_TRUE(RunUntil([&] { return Still(); }));
    KeepPicture("2_hits");
    EXPECT_EQ(results->numberOfRowsInSection(0), 1);
    auto name = LabelIn(results, "Beach Day");
    ASSERT_TRUE(name) << "the result's name is not on screen";
    const CGRect at = Harness().interfaceFrameOf(name);
    EXPECT_GE(at.origin.x, 0);
    EXPECT_LE(CGRectGetMaxX(at), Harness().interfaceSize().width);
    EXPECT_FALSE(LabelIn(results, "No Results"));

    // No hit: the results say so.
    Search(s, "zebra");
    ASSERT_TRUE(RunUntil([&] { return Still(); }));
    KeepPicture("3_none");
    EXPECT_EQ(results->numberOfRowsInSection(0), 0);
    EXPECT_TRUE(LabelIn(results, "No Results")) << "an empty results table says nothing";

    // A long name: one row whose name stays inside the row.
    Search(s, "holidays");
    ASSERT_TRUE(RunUntil([&] { return Still(); }));
    KeepPicture("4_long");
    EXPECT_EQ(results->numberOfRowsInSection(0), 1);
    EXPECT_FALSE(LabelIn(results, "No Results"));
    std::shared_ptr<UILabel> longLabel;
    for (const auto& l : Labels(results))
        if (l->text() == kLongName) longLabel = l;
    ASSERT_TRUE(longLabel) << "the long name is not shown";
    const CGRect longAt = Harness().interfaceFrameOf(longLabel);
    EXPECT_GE(longAt.origin.x, 0);
    EXPECT_LE(CGRectGetMaxX(longAt), Harness().interfaceSize().width) << "the long name runs off the screen";

    // Cancel: the search ends and the screen's own rows are back, the bar empty.
    Harness().tap(s.bar->cancelButton());
    ASSERT_TRUE(RunUntil([&] { return !s.display->isActive() && Still(); }));
    KeepPicture("5_cancelled");
    EXPECT_FALSE(s.display->isResultsTableShown());
    EXPECT_FALSE(results->superview());
    EXPECT_EQ(s.bar->text(), "");
    EXPECT_FALSE(s.bar->showsCancelButton());
    EXPECT_FALSE(s.bar->isFirstResponder());
    EXPECT_GT(s.table->numberOfRowsInSection(0), 0);
    EXPECT_FALSE(s.table->isHidden());
}

INSTANTIATE_TEST_SUITE_P(Screens, ListSearchFlow,
                         ::testing::Values(SearchCase{false, false}, SearchCase{true, false}, SearchCase{false, true},
                                           SearchCase{true, true}),
                         [](const auto& info) {
                             return std::string(info.param.tablet ? "Tablet" : "Phone") +
                                    (info.param.albumList ? "Events" : "PhotoList");
                         });

}  // namespace
