// The multi-picture rules: which parsed files may be shown as multi-picture views (files
// written from the format, read by the real reader), the Glideview grid on a 320 x 480
// image view with 3 x 4 blocks, the focus transitions, the focus icon's block, the tilt
// steps and the slider's place.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../../photos/tests/mpo_maker.h"
#include "photos/QXPMPOParser.h"
#include "screens/QXPMultiPictureRules.h"
#include "test_support.h"

namespace {

std::vector<std::string> Pictures(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(mpo_maker::jpeg(24, 16, 0xFF000000u | (0x20u * (i + 1)) << 8));
    return out;
}

// A best-shot table (two blocks per byte) from one entry per block.
std::string Table(const std::vector<int>& shots) {
    std::string t;
    for (size_t i = 0; i + 1 < shots.size(); i += 2) t.push_back(static_cast<char>((shots[i] << 4) | shots[i + 1]));
    return t;
}

struct FileCase {
    const char* name;
    int pictures;
    std::optional<mpo_maker::Glideview> glideview;
    bool showable;
};

TEST(MultiPictureRulesTest, OnlyWellFormedFilesShowAsMultiPictureViews) {
    const std::vector<int> grid12 = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2};
    const FileCase cases[] = {
        {"glideview 3x4 over 3 pictures", 3, mpo_maker::Glideview{3, 3, 4, 8, 4, Table(grid12)}, true},
        {"best shot past the set, within the file", 4,
         mpo_maker::Glideview{3, 3, 4, 8, 4, Table({3, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2})}, true},
        {"multi-angle with two pictures", 2, std::nullopt, true},
        {"no blocks across", 3, mpo_maker::Glideview{3, 0, 4, 8, 4, Table(grid12)}, false},
        {"no blocks down", 3, mpo_maker::Glideview{3, 3, 0, 8, 4, Table(grid12)}, false},
        // An odd block count: the table holds two entries a byte, so one block has none.
        {"table shorter than the grid", 3, mpo_maker::Glideview{3, 3, 3, 8, 4, Table({0, 1, 2, 0, 1, 2, 0, 1, 2})},
         false},
        {"picture set of one", 3, mpo_maker::Glideview{1, 3, 4, 8, 4, Table(grid12)}, false},
        {"picture set larger than the file", 3, mpo_maker::Glideview{5, 3, 4, 8, 4, Table(grid12)}, false},
        {"best shot beyond the pictures", 3,
         mpo_maker::Glideview{3, 3, 4, 8, 4, Table({0, 1, 2, 0, 1, 9, 0, 1, 2, 0, 1, 2})}, false},
        {"multi-angle with one picture", 1, std::nullopt, false},
    };
    zqe_test::TempDir dir("mpo_rules");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpo_maker::Spec spec;
        spec.images = Pictures(c.pictures);
        spec.glideview = c.glideview;
        const std::string path = dir / ("case" + std::to_string(n++) + ".mpo");
        ASSERT_TRUE(zqe_test::WriteFile(path, mpo_maker::make(spec)));
        auto record = QXPMPOParser::getMPOfromFilePath(path);
        ASSERT_TRUE(record);
        EXPECT_EQ(QXPMultiPictureIsShowable(*record), c.showable);
        // A record that passes never leads the icon's pick or the grid out of bounds.
        if (c.showable && record->isGlideview) {
            for (uint32_t r : {0u, 1u, 2u, 7u, std::numeric_limits<uint32_t>::max()}) {
                const int32_t k = QXPGlideviewIconBlock(*record, r);
                ASSERT_GE(k, 0);
                ASSERT_LT(k, 12);
            }
        }
    }
}

TEST(MultiPictureRulesTest, RecordsTheReaderCannotMakeAreCheckedToo) {
    QXPMultiPictureObject mpo;
    mpo.isGlideview = true;
    mpo.images = {UIImage::imageWithCGImage(CGImageCreateFilled(2, 2, 0xFF000000)),
                  UIImage::imageWithCGImage(CGImageCreateFilled(2, 2, 0xFFFFFFFF))};
    mpo.glideviewImagesSize = 2;
    mpo.glideviewHorizontalBlockSize = 65536;
    mpo.glideviewVerticalBlockSize = 65536;  // the product overflows 32 bits
    mpo.glideviewBestShotIndex = {0, 1};
    EXPECT_FALSE(QXPMultiPictureIsShowable(mpo));
    mpo.glideviewHorizontalBlockSize = 2;
    mpo.glideviewVerticalBlockSize = 1;
    EXPECT_TRUE(QXPMultiPictureIsShowable(mpo));
    mpo.glideviewBestShotIndex = {0, -1};
    EXPECT_FALSE(QXPMultiPictureIsShowable(mpo));
    mpo.glideviewBestShotIndex = {0, 1};
    mpo.images[1] = nullptr;
    EXPECT_FALSE(QXPMultiPictureIsShowable(mpo));
}

TEST(MultiPictureRulesTest, TapsOnA320By480ImageViewMapToTheirBlocks) {
    const auto grid = QXPGlideviewGridMake(3, 4, CGSizeMake(320, 480));
    EXPECT_EQ(grid.blockWidth, 107);
    EXPECT_EQ(grid.blockHeight, 120);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct {
        CGPoint point;
        int32_t block;
    } const taps[] = {
        {{0, 0}, 0},        {{106.9, 119.9}, 0}, {{107, 0}, 1},   {{214, 0}, 2},    {{319, 0}, 2},   {{320, 0}, 2},
        {{5000, 5000}, 11}, {{-3, -3}, 0},       {{150, 250}, 7}, {{319, 479}, 11}, {{nan, nan}, 0}, {{0, 480}, 9},
    };
    for (const auto& t : taps) {
        SCOPED_TRACE(testing::Message() << t.point.x << "," << t.point.y);
        EXPECT_EQ(QXPGlideviewBlockAtPoint(grid, t.point), t.block);
    }
    // No grid, no block: no blocks, or an image view with no area.
    EXPECT_EQ(QXPGlideviewBlockAtPoint(QXPGlideviewGridMake(0, 4, CGSizeMake(320, 480)), CGPointMake(1, 1)), -1);
    EXPECT_EQ(QXPGlideviewBlockAtPoint(QXPGlideviewGridMake(3, 4, CGSizeMake(0, 480)), CGPointMake(0, 1)), -1);
    // Block centres in whole points.
    EXPECT_EQ(QXPGlideviewBlockCentre(grid, 0), CGPointMake(53, 60));
    EXPECT_EQ(QXPGlideviewBlockCentre(grid, 7), CGPointMake(160, 300));
    EXPECT_EQ(QXPGlideviewBlockCentre(grid, 12), CGPointZero);
}

TEST(MultiPictureRulesTest, TransitionsIconTiltAndSliderPlace) {
    EXPECT_EQ(QXPGlideviewTransitionFrom_to(5, 2), (std::vector<int32_t>{5, 4, 3}));
    EXPECT_EQ(QXPGlideviewTransitionFrom_to(1, 4), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(QXPGlideviewTransitionFrom_to(3, 3).empty());

    // The icon marks the first block from the middle whose best shot is the drawn picture.
    QXPMultiPictureObject mpo;
    mpo.isGlideview = true;
    for (int i = 0; i < 3; ++i) mpo.images.push_back(UIImage::imageWithCGImage(CGImageCreateFilled(2, 2, 0xFF000000)));
    mpo.glideviewHorizontalBlockSize = 3;
    mpo.glideviewVerticalBlockSize = 2;
    mpo.glideviewImagesSize = 3;
    mpo.glideviewBestShotIndex = {2, 1, 2, 0, 1, 0};
    EXPECT_EQ(QXPGlideviewIconBlock(mpo, 0), 4);  // picture 1
    EXPECT_EQ(QXPGlideviewIconBlock(mpo, 1), 0);  // picture 2: only before the middle
    // A set of two always draws picture 1, in one draw.
    mpo.glideviewImagesSize = 2;
    EXPECT_EQ(QXPGlideviewIconBlock(mpo, 0xFFFFFFFFu), 4);

    struct {
        int32_t current, count;
        double rate;
        int32_t next;
    } const tilts[] = {
        {3, 6, 0.99, 3}, {3, 6, 1.0, 4},  {5, 6, 2.0, 5},   {1, 6, -1.5, 1},
        {2, 6, -1.0, 1}, {0, 6, -3.0, 0}, {3, 6, -0.99, 3}, {3, 6, std::nan(""), 3},
    };
    for (const auto& t : tilts) EXPECT_EQ(QXPMultiAngleTiltStep(t.current, t.count, t.rate), t.next) << t.rate;

    EXPECT_EQ(QXPMultiAngleSliderOrigin(320, 460, false), CGPointMake(38, 352));
    EXPECT_EQ(QXPMultiAngleSliderOrigin(480, 300, true), CGPointMake(118, 216));
}

}  // namespace
