// The photo list against the daemon, the loopback cloud and the PC stand-in: the cloud
// photo library in month sections on the tablet (headers, rows and tiles where the table
// puts them, each tile showing its photo's thumbnail) and in flat rows on the phone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "photo_list_flow_fixture.h"
#include "ui/QXListWidgets.h"

namespace zqe_photo_list_test {
namespace {

constexpr CGFloat kRowHeight = 184;
constexpr CGFloat kHeaderHeight = 32;

std::vector<QXPPhotoListThumbViewPtr> Tiles(const UITableViewCellPtr& cell) {
    std::vector<QXPPhotoListThumbViewPtr> tiles;
    auto row = std::dynamic_pointer_cast<QXPPhotoListCell>(cell);
    if (!row) return tiles;
    for (auto* outlet : {&row->_firstThumbView, &row->_secondThumbView, &row->_thirdThumbView, &row->_fourthThumbView,
                         &row->_fiveThumbView})
        tiles.push_back(outlet->lock());
    return tiles;
}

// The image view a tile shows its picture in (the tablet's taller-than-wide style has
// its own set).
UIImageViewPtr ShownImageView(const QXPPhotoListThumbViewPtr& tile) {
    return tile->style == 2 ? tile->thumbnailImageViewPortrait : tile->thumbnailImageView;
}

// What the table's visible rows show, for a failure message.
std::string DescribeTiles(const UITableViewPtr& table) {
    int shown = 0, pictured = 0;
    for (const auto& cell : table->visibleCells())
        for (const auto& tile : Tiles(cell)) {
            if (!tile || tile->isHidden()) continue;
            ++shown;
            if (auto view = ShownImageView(tile); view && view->image()) ++pictured;
        }
    return std::to_string(table->visibleCells().size()) + " visible rows, " + std::to_string(shown) + " tiles, " +
           std::to_string(pictured) + " with pictures";
}

// Where a point of an image view falls in its image, as fractions of the image's width and
// height, for the view's content mode (scale to fill, aspect fit, aspect fill).
CGPoint ImageFractionAt(const UIImageView& view, CGPoint p) {
    const CGSize box = view.bounds().size;
    const CGSize image = view.image()->size();
    CGFloat sx = box.width / image.width, sy = box.height / image.height;
    if (view.contentMode() == UIViewContentModeScaleAspectFit) sx = sy = std::min(sx, sy);
    if (view.contentMode() == UIViewContentModeScaleAspectFill) sx = sy = std::max(sx, sy);
    const CGFloat left = (box.width - image.width * sx) / 2, top = (box.height - image.height * sy) / 2;
    return CGPointMake((p.x - left) / (image.width * sx), (p.y - top) / (image.height * sy));
}

class PhotoListTabletFlow : public PhotoListFlowTest {};

TEST_F(PhotoListTabletFlow, TheLibraryShowsMonthSectionsNewestFirstWithTilesShowingTheirThumbnails) {
    auto list = ShowLibraryList();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->photoCounts(), kPcPhotoCount);
    const std::vector<std::string> months = {"202503", "202501", "202412", "202411"};
    const std::vector<std::string> headers = {"March, 2025", "January, 2025", "December, 2024", "November, 2024"};
    ASSERT_EQ(list->allMonths(), months);

    auto table = list->tableView();
    ASSERT_EQ(table->numberOfSections(), 4);
    // Every photo of the month under its month, oldest first; the tiles newest first.
    std::map<std::string, std::vector<QXPPhotoPtr>> byMonth;
    for (size_t i = 0; i < pcPhotos_.size(); ++i) {
        const std::string date = kPcPhotoDates[i];
        byMonth[date.substr(0, 4) + date.substr(5, 2)].push_back(pcPhotos_[i]);
    }

    // The tiles fetch their thumbnails from the PC through the daemon.
    ASSERT_TRUE(RunUntil([&] {
        for (const auto& cell : table->visibleCells())
            for (const auto& tile : Tiles(cell))
                if (tile && !tile->isHidden()) {
                    auto view = ShownImageView(tile);
                    if (!view || !view->image()) return false;
                }
        return table->visibleCells().size() == 4u;
    })) << "the tiles did not get their thumbnails: " << DescribeTiles(table);
    Harness().advance(0.5);
    const Snapshot shot = Harness().snapshot();
    ASSERT_FALSE(shot.isNull());

    // Headers: 32 points high across the table, above their month's rows, each saying its
    // month; rows 184 points high below them.
    auto shownHeaders = Harness().viewsOfClass<QXPCustomSectionHeaderView>();
    ASSERT_EQ(shownHeaders.size(), 4u);
    const CGPoint offset = table->contentOffset();
    for (int s = 0; s < 4; ++s) {
        SCOPED_TRACE(months[static_cast<size_t>(s)]);
        const CGRect headerRect = table->rectForHeaderInSection(s);
        EXPECT_FLOAT_EQ(headerRect.size.height, kHeaderHeight);
        EXPECT_FLOAT_EQ(headerRect.size.width, table->bounds().size.width);
        // The header view the harness finds at that place names the month.
        std::shared_ptr<QXPCustomSectionHeaderView> found;
        for (const auto& header : shownHeaders) {
            const CGRect inTable = header->convertRect_toView(header->bounds(), table.get());
            if (std::fabs(inTable.origin.y - headerRect.origin.y) < 0.5) found = header;
        }
        ASSERT_TRUE(found) << "no header at y " << headerRect.origin.y - offset.y;
        ASSERT_TRUE(found->title.lock());
        EXPECT_EQ(found->title.lock()->text(), headers[static_cast<size_t>(s)]);

        const NSIndexPath path = NSIndexPath::indexPathForRow_inSection(0, s);
        const CGRect rowRect = table->rectForRowAtIndexPath(path);
        EXPECT_FLOAT_EQ(rowRect.size.height, kRowHeight);
        EXPECT_FLOAT_EQ(rowRect.origin.y, headerRect.origin.y + kHeaderHeight);
        EXPECT_EQ(table->numberOfRowsInSection(s), 1);

        auto cell = table->cellForRowAtIndexPath(path);
        ASSERT_TRUE(cell);
        const auto& photos = byMonth[months[static_cast<size_t>(s)]];
        const int total = static_cast<int>(photos.size());
        auto tiles = Tiles(cell);
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(testing::Message() << "tile " << k);
            auto tile = tiles[static_cast<size_t>(k)];
            ASSERT_TRUE(tile);
            if (k >= total) {
                EXPECT_TRUE(tile->isHidden());
                continue;
            }
            ASSERT_FALSE(tile->isHidden());
            // Position p shows item total - 1 - p: the month's newest photo first.
            EXPECT_EQ(tile->UIView::tag(), total - 1 - k);
            EXPECT_EQ(tile->section, s);
            ASSERT_TRUE(tile->photo);
            EXPECT_EQ(tile->photo->objectID(), photos[static_cast<size_t>(total - 1 - k)]->objectID());
            // The tile stands inside its row.
            const CGRect inTable = tile->convertRect_toView(tile->bounds(), table.get());
            EXPECT_GE(inTable.origin.y, rowRect.origin.y - 0.5);
            EXPECT_LE(inTable.origin.y + inTable.size.height, rowRect.origin.y + rowRect.size.height + 0.5);

            // Its pixels at named points are its thumbnail's: the generated photos run red
            // with x and green with y.
            auto imageView = ShownImageView(tile);
            ASSERT_TRUE(imageView && imageView->image());
            const CGSize box = imageView->bounds().size;
            const struct {
                const char* name;
                CGPoint at;
            } points[] = {{"centre", CGPointMake(box.width / 2, box.height / 2)},
                          {"left", CGPointMake(box.width / 4, box.height / 2)},
                          {"right", CGPointMake(box.width * 3 / 4, box.height / 2)},
                          {"upper", CGPointMake(box.width / 2, box.height / 4)},
                          {"lower", CGPointMake(box.width / 2, box.height * 3 / 4)}};
            for (const auto& point : points) {
                SCOPED_TRACE(point.name);
                const CGPoint fraction = ImageFractionAt(*imageView, point.at);
                const CGPoint onScreen = imageView->convertPoint_toView(point.at, nullptr);
                EXPECT_NEAR(shot.redAt(onScreen), fraction.x * 255, 20);
                EXPECT_NEAR(shot.greenAt(onScreen), fraction.y * 255, 20);
            }
        }
    }
    if (const char* keep = std::getenv("LIST_KEEP_SHOTS")) shot.writePNG(std::string(keep) + "/list_tablet.png");
}

class PhotoListPhoneFlow : public PhotoListFlowTest {
protected:
    bool Tablet() const override { return false; }
};

TEST_F(PhotoListPhoneFlow, TheLibraryIsOneSectionOfRowsOfThreeNewestFirst) {
    auto list = ShowLibraryList();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->photoCounts(), kPcPhotoCount);
    auto table = list->tableView();
    ASSERT_EQ(table->numberOfSections(), 1);
    ASSERT_EQ(table->numberOfRowsInSection(0), 4);
    EXPECT_FLOAT_EQ(table->rectForHeaderInSection(0).size.height, 0);
    EXPECT_TRUE(Harness().viewsOfClass<QXPCustomSectionHeaderView>().empty());
    auto images = list->photoListDataSource()->images();
    ASSERT_TRUE(images);
    ASSERT_EQ(images->size(), pcPhotos_.size());
    // The flat list reads oldest first, as the mirror does; the first row shows the three
    // newest.
    for (size_t i = 0; i < pcPhotos_.size(); ++i) EXPECT_EQ((*images)[i]->objectID(), pcPhotos_[i]->objectID());
    auto tiles = Tiles(table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow_inSection(0, 0)));
    ASSERT_GE(tiles.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(tiles[static_cast<size_t>(k)] && tiles[static_cast<size_t>(k)]->photo);
        EXPECT_EQ(tiles[static_cast<size_t>(k)]->photo->objectID(),
                  pcPhotos_[static_cast<size_t>(kPcPhotoCount - 1 - k)]->objectID());
    }
}

}  // namespace
}  // namespace zqe_photo_list_test
