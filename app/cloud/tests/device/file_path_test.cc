// The app folders over a real sandbox in a temporary folder: where each lies, which are
// kept out of backups, the take-over of the old caches folder and the remembered paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "cloud/QXFilePathManager.h"
#include "foundation/NSFileManager.h"
#include "test_support.h"

namespace {

class FilePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        NSSandbox_SetHomeDirectory(tmp_.sub("home"));
        NSSandbox_SetTemporaryDirectory(tmp_.sub("tmp"));
    }
    void TearDown() override {
        NSSandbox_SetHomeDirectory("");
        NSSandbox_SetTemporaryDirectory("");
    }
    static bool isDir(const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Whether this file system keeps the backup mark at all (a false answer is logged
    // and ignored by the app, so only where it can be kept is it checked).
    bool marksKept() {
        const std::string probe = tmp_.sub("probe");
        ::mkdir(probe.c_str(), 0700);
        return NSFileManager::defaultManager().setExcludedFromBackup(probe, true, nullptr);
    }
    std::string docs() const { return tmp_.sub("home") + "/Documents"; }

    zqe_test::TempDir tmp_{"app_folders"};
};

TEST_F(FilePathTest, FoldersLieWhereTheAppExpectsThemAndOnlyNewOnesAreMarked) {
    const NSFileManager& fm = NSFileManager::defaultManager();
    EXPECT_EQ(QXFilePathManager::getDocumentDirectory(), docs() + "/norvel");
    EXPECT_TRUE(isDir(docs() + "/norvel"));
    EXPECT_EQ(QXFilePathManager::getTemporaryDirectory(), tmp_.sub("tmp") + "/norvel");
    EXPECT_TRUE(isDir(tmp_.sub("tmp") + "/norvel"));
    EXPECT_EQ(QXFilePathManager::getOldCachesDirectory(), tmp_.sub("home") + "/Library/Caches/norvel");
    if (marksKept()) {
        EXPECT_TRUE(fm.isExcludedFromBackup(docs() + "/norvel"));
        EXPECT_FALSE(fm.isExcludedFromBackup(tmp_.sub("tmp") + "/norvel"));
        EXPECT_FALSE(fm.isExcludedFromBackup(QXFilePathManager::getOldCachesDirectory()));
    }

    // A document folder that was there before the first call is left as it is.
    NSSandbox_SetHomeDirectory(tmp_.sub("home2"));
    ASSERT_TRUE(fm.createDirectoryAtPath_withIntermediateDirectories_error(tmp_.sub("home2") + "/Documents/norvel",
                                                                          true, nullptr));
    EXPECT_EQ(QXFilePathManager::getDocumentDirectory(), tmp_.sub("home2") + "/Documents/norvel");
    if (marksKept()) {
        EXPECT_FALSE(fm.isExcludedFromBackup(tmp_.sub("home2") + "/Documents/norvel"));
    }
}

TEST_F(FilePathTest, FirstCachesCallTakesTheOldCachesOverAndTheSecondTouchesNothing) {
    const std::string old = QXFilePathManager::getOldCachesDirectory();
    ASSERT_TRUE(zqe_test::WriteFile(old + "/cache-1.jpg", "one"));
    ASSERT_EQ(::mkdir((old + "/thumbs").c_str(), 0700), 0);
    ASSERT_TRUE(zqe_test::WriteFile(old + "/thumbs/thumbnail-1.jpg", "t1"));

    const std::string caches = QXFilePathManager::getCachesDirectory();
    EXPECT_EQ(caches, docs() + "/norvel/Caches");
    EXPECT_EQ(zqe_test::ReadFile(caches + "/cache-1.jpg"), "one");
    EXPECT_EQ(zqe_test::ReadFile(caches + "/thumbs/thumbnail-1.jpg"), "t1");
    EXPECT_FALSE(isDir(old)) << "the old folder was moved, not copied";
    if (marksKept()) {
        EXPECT_TRUE(NSFileManager::defaultManager().isExcludedFromBackup(caches));
        EXPECT_TRUE(NSFileManager::defaultManager().isExcludedFromBackup(docs() + "/norvel"));
    }

    // The second call answers the remembered path and does no file-system work: a caches
    // folder removed behind its back is not made again, nor is the old one.
    ASSERT_TRUE(zqe_test::RemoveTree(caches));
    EXPECT_EQ(QXFilePathManager::getCachesDirectory(), caches);
    EXPECT_FALSE(isDir(caches));
    EXPECT_FALSE(isDir(old));

    // The old folder comes back, empty, at its next call.
    EXPECT_EQ(QXFilePathManager::getOldCachesDirectory(), old);
    EXPECT_TRUE(isDir(old));
    EXPECT_TRUE(NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(old, nullptr)->empty());
}

TEST_F(FilePathTest, FreshInstallGetsACachesFolderAndAnExistingOneIsKept) {
    // Nothing of the app exists yet: the move of the (just made, empty) old folder
    // still leaves a caches folder.
    const std::string caches = QXFilePathManager::getCachesDirectory();
    EXPECT_TRUE(isDir(caches));

    // A caches folder that exists already keeps its files; the old folder is not moved.
    NSSandbox_SetHomeDirectory(tmp_.sub("home2"));
    const std::string kept = tmp_.sub("home2") + "/Documents/norvel/Caches";
    ASSERT_TRUE(NSFileManager::defaultManager().createDirectoryAtPath_withIntermediateDirectories_error(kept, true,
                                                                                                       nullptr));
    ASSERT_TRUE(zqe_test::WriteFile(kept + "/db.sqlite", "db"));
    const std::string old = QXFilePathManager::getOldCachesDirectory();
    ASSERT_TRUE(zqe_test::WriteFile(old + "/stale", "s"));
    EXPECT_EQ(QXFilePathManager::getCachesDirectory(), kept);
    EXPECT_EQ(zqe_test::ReadFile(kept + "/db.sqlite"), "db");
    EXPECT_EQ(zqe_test::ReadFile(old + "/stale"), "s");
}

TEST_F(FilePathTest, ConcurrentFirstCallsTakeTheOldCachesOverOnce) {
    const std::string old = QXFilePathManager::getOldCachesDirectory();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(zqe_test::WriteFile(old + "/f" + std::to_string(i), "x"));
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&answers, i] { answers[i] = QXFilePathManager::getCachesDirectory(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), 1u);
    const auto names = NSFileManager::defaultManager().contentsOfDirectoryAtPath_error(answers[0], nullptr);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 20u) << "no nested copy of the old folder inside the new one";
}

}  // namespace
