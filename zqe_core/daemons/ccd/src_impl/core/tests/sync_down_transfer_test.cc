// Placing a sync-down job's fetched file at its local path, with real files: the job's
// outcome for each state a pass (or a restart) can find the two files in, and what a
// placement that fails leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ccd_error.h"
#include "sync_down_transfer.hpp"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> listTree(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SyncDownPlaceDownload, OutcomeForEachStateOfTheTwoFiles) {
    struct Case {
        const char* what;
        bool fetched;        // the job's temporary file is there
        const char* before;  // the local file's content, or null when there is none
        int expected;
        const char* after;  // the local file's content afterwards, or null
    };
    const Case cases[] = {
        {"new file, its folders made", true, nullptr, 0, "fetched bytes"},
        {"older file replaced", true, "older and longer content", 0, "fetched bytes"},
        // A stop fell between the move and the job's end: nothing left to do.
        {"moved already", false, "fetched bytes", 0, "fetched bytes"},
        // The download is lost: the caller has the job fetch it again.
        {"download lost", false, nullptr, CCD_ERROR_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zqe_test::TempDir dir("sd_place");
        const std::string tmp = dir.sub("work/tmp/sd_7");
        const std::string local = dir.sub("photos/2013/01/a.jpg");
        fs::create_directories(dir.sub("work/tmp"));
        if (c.fetched) {
            ASSERT_TRUE(zqe_test::WriteFile(tmp, "fetched bytes"));
        }
        if (c.before != nullptr) {
            fs::create_directories(dir.sub("photos/2013/01"));
            ASSERT_TRUE(zqe_test::WriteFile(local, c.before));
        }
        EXPECT_EQ(SyncDown_PlaceDownload(7, tmp, local), c.expected);
        if (c.after != nullptr) {
            EXPECT_EQ(zqe_test::ReadFile(local), c.after);
        } else {
            EXPECT_FALSE(fs::exists(local));
        }
        // The temporary file is gone once placed, and nothing else is left beside either file.
        EXPECT_FALSE(fs::exists(tmp));
        std::vector<std::string> expected{dir.sub("photos"), dir.sub("photos/2013"), dir.sub("photos/2013/01"),
                                          dir.sub("work"), dir.sub("work/tmp")};
        if (c.after != nullptr) expected.push_back(local);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listTree(dir.path()), expected);
    }
}

// A local path the download cannot replace (a folder is there): the job fails its copy
// and keeps its download for the next try; nothing is put into the folder.
TEST(SyncDownPlaceDownload, AFailedPlacementKeepsTheDownloadAndLeavesTheLocalPathAlone) {
    zqe_test::TempDir dir("sd_place_fail");
    const std::string tmp = dir.sub("tmp/sd_3");
    const std::string local = dir.sub("docs/report.txt");
    fs::create_directories(dir.sub("tmp"));
    fs::create_directories(local + "/inside");
    ASSERT_TRUE(zqe_test::WriteFile(tmp, "the document"));
    const int rv = SyncDown_PlaceDownload(3, tmp, local);
    EXPECT_NE(rv, 0);
    EXPECT_NE(rv, CCD_ERROR_NOT_FOUND);
    EXPECT_EQ(zqe_test::ReadFile(tmp), "the document");
    EXPECT_EQ(listTree(dir.path()),
              (std::vector<std::string>{dir.sub("docs"), local, local + "/inside", dir.sub("tmp"), tmp}));
}

}  // namespace
