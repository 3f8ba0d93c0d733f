// The download-folder limits: the camera name pattern, the kept order, the file and byte
// limits over a whole tree, and which copied files make a folder's limits run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "photrail_download_limits.hpp"
#include "test_support.h"

#include "photo_stream_test_util.h"

namespace {

using photo_stream_test::Exists;
using photo_stream_test::QueryInt;

// A name matches when it is eight digits, an underscore, six digits, an optional underscore with a
// sequence, and an extension that takes no digit or second dot. The sequence tells the cases
// apart: -1 for no suffix, 0 for a bare underscore, -2 for no match. Eleven sequence digits are
// refused.
TEST(PhotrailLimits, NamePattern) {
    struct Case {
        const char* name;
        bool match;
        int64_t sequence;
    } cases[] = {
        {"20130105_101010.jpg", true, -1},   {"20130105_101010.jpeg", true, -1},
        {"20130105_101010_2.jpg", true, 2},  {"20130105_101010_.jpg", true, 0},
        {"20130105_101010.tiff2", false, -2}, {"2013010_5101010.jpg", false, -2},
        {"20130105_101010.j.pg", false, -2},  {"20130105_101010_12345678901.jpg", false, -2},
        {"IMG_0001.JPG", false, -2},          {"20130105_101010_x.jpg", false, -2},
        {"20130105_10101.jpg", false, -2},
    };
    for (const Case& c : cases) {
        std::string stem;
        int64_t seq = 0;
        EXPECT_EQ(matchPhotoNamePattern(c.name, &stem, &seq), c.match) << c.name;
        EXPECT_EQ(seq, c.sequence) << c.name;
        // The stem is filled exactly when the name matches, so callers can rely on either sign.
        EXPECT_EQ(stem.empty(), !c.match) << c.name;
    }
}

// Names of the camera pattern come before all others, newest stamp first. Within one stamp the
// higher sequence leads, so "_2" stands before the plain name, whose sequence is -1. The two other
// names come out in descending order, "n" before "I".
TEST(PhotrailLimits, KeptOrderPutsNewestPatternNamesFirst) {
    std::vector<PhotrailPhoto> photos;
    for (const char* n : {"IMG_0001.JPG", "20130104_235959.jpg", "notes.txt", "20130105_101010.jpg",
                          "20130105_101010_2.jpg"}) {
        photos.push_back({n, "/f", 1});
    }
    std::sort(photos.begin(), photos.end(), comparePhotrailPhotos);
    std::vector<std::string> names;
    for (const auto& p : photos) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"20130105_101010_2.jpg", "20130105_101010.jpg", "20130104_235959.jpg",
                                               "notes.txt", "IMG_0001.JPG"}));
    // std::sort needs a strict order: a photo must not come before itself.
    EXPECT_FALSE(comparePhotrailPhotos(photos[0], photos[0]));
}

// Five files of 100 bytes each over two levels, three of them with camera pattern names, so that a
// limit shows both which files go and whether subfolders count.
class LimitsTree : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(dir_.sub("full").c_str(), 0700);
        ::mkdir(dir_.sub("full/sub").c_str(), 0700);
        ::mkdir(dir_.sub("low").c_str(), 0700);
        Put("full/20130105_101010.jpg", 100);
        Put("full/sub/20130105_101010_2.jpg", 100);
        Put("full/20130104_235959.jpg", 100);
        Put("full/IMG_0001.JPG", 100);
        Put("full/sub/notes.txt", 100);
        full_.set_dir(dir_.sub("full"));
        low_.set_dir(dir_.sub("low"));
    }
    void Put(const std::string& rel, size_t n) { ASSERT_TRUE(zqe_test::WriteFile(dir_.sub(rel), std::string(n, 'p'))); }
    zqe_test::TempDir dir_{"limits"};
    ccd::CameraRollDownloadDirSpecInternal full_, low_;
};

// With room for three of the five files, the two without the camera pattern go, one from each
// level. The three kept ones are also spread over both levels, so the count is not made per
// folder.
TEST_F(LimitsTree, FileLimitOverTheWholeTreeDeletesFromTheEndOfTheOrder) {
    ASSERT_EQ(PhotrailDown_RemoveOldPhotosOverLimits(dir_.sub("full"), 3, 0, 0, 0), 0);
    EXPECT_FALSE(Exists(dir_.sub("full/IMG_0001.JPG")));
    EXPECT_FALSE(Exists(dir_.sub("full/sub/notes.txt")));
    EXPECT_TRUE(Exists(dir_.sub("full/sub/20130105_101010_2.jpg")));
    EXPECT_TRUE(Exists(dir_.sub("full/20130104_235959.jpg")));
}

TEST_F(LimitsTree, ByteLimitCountsSubfoldersAndFreeDiskValuesDeleteNothing) {
    ASSERT_EQ(PhotrailDown_RemoveOldPhotosOverLimits(dir_.sub("full"), 0, 0, 0, 1ull << 40), 0);
    EXPECT_TRUE(Exists(dir_.sub("full/IMG_0001.JPG")));
    // The two newest files make 200 bytes; the third would bring the sum to 300, over the 250
    // allowed, so it goes with everything behind it.
    ASSERT_EQ(PhotrailDown_RemoveOldPhotosOverLimits(dir_.sub("full"), 0, 250, 0, 0), 0);
    EXPECT_TRUE(Exists(dir_.sub("full/sub/20130105_101010_2.jpg")));
    EXPECT_TRUE(Exists(dir_.sub("full/20130105_101010.jpg")));
    EXPECT_FALSE(Exists(dir_.sub("full/20130104_235959.jpg")));
    // A folder that is not there is nothing to do, not an error.
    EXPECT_EQ(PhotrailDown_RemoveOldPhotosOverLimits(dir_.sub("missing"), 1, 0, 0, 0), 0);
    EXPECT_EQ(PhotrailDown_RemoveOldPhotosOverLimits(dir_.sub("full/IMG_0001.JPG"), 1, 0, 0, 0), 0);
}

TEST_F(LimitsTree, FilesCopiedDirectlyIntoADownloadFolderAlsoRunItsLimits) {
    full_.set_max_files(3);
    low_.set_max_files(1);
    Put("low/a.jpg", 1);
    Put("low/b.jpg", 1);
    // The folder itself (with a trailing slash in its record) and a folder beside it.
    full_.set_dir(dir_.sub("full") + "/");
    // Keys are the folders that received files, values how many. The call empties the map, which
    // is checked below.
    std::map<std::string, int> copied{{dir_.sub("full"), 1}, {dir_.sub("lowres"), 1}};
    PhotrailDown_EnforceThresholds(copied, &full_, &low_);
    EXPECT_TRUE(copied.empty());
    EXPECT_FALSE(Exists(dir_.sub("full/IMG_0001.JPG")));
    EXPECT_TRUE(Exists(dir_.sub("low/a.jpg")));  // "lowres" is not below "low"
    // Neither name has the camera pattern, so b.jpg stands ahead of a.jpg and is the one kept
    // under a limit of one. The missing full-size record is accepted as null.
    copied = {{dir_.sub("low"), 2}};
    PhotrailDown_EnforceThresholds(copied, nullptr, &low_);
    EXPECT_TRUE(Exists(dir_.sub("low/b.jpg")));
    EXPECT_FALSE(Exists(dir_.sub("low/a.jpg")));
}

}  // namespace
