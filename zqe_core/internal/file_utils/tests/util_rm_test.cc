/*
 * Checks recursive removal on real trees: what counts as success, what happens to symbolic links,
 * and which entries stay when something cannot be removed. A missing path is success, while a
 * failed look-up or removal comes back as an error code. Links are removed themselves, and the
 * files they lead to must keep their content. The permission cases run in a child process that
 * first gives up root; the child builds the tree, runs the removal and hands its verdict back as
 * an exit code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "file_utils.h"
#include "util_test_dir.h"
#include "vpl_error.h"

namespace fs = std::filesystem;

namespace {

using utiltest::TempDir;
using utiltest::writeText;

// Second argument of every removal here; no test looks at this path afterwards.
constexpr const char* kHolding = "/unused/.sync_temp/to_delete";

TEST(UtilRm, MissingPathIsSuccess) {
    TempDir tmp;
    EXPECT_EQ(Util_rmRecursive(tmp / "nothing", kHolding), VPL_OK);
}

TEST(UtilRm, StatFailureOtherThanMissingIsReturned) {
    TempDir tmp;
    writeText(tmp / "file", "x");
    // A component of the path is a plain file, so the look-up fails with a code other than "no
    // such entry", and that must not pass for "already gone".
    EXPECT_EQ(Util_rmRecursive(tmp / "file/below", kHolding), VPL_ERR_NOTDIR);
    EXPECT_TRUE(fs::exists(tmp / "file"));
}

TEST(UtilRm, RemovesSingleFile) {
    TempDir tmp;
    writeText(tmp / "f", "x");
    EXPECT_EQ(Util_rmRecursive(tmp / "f", kHolding), VPL_OK);
    EXPECT_FALSE(fs::exists(tmp / "f"));
    // Unlike the recursive removal, this function reports a missing file as an error.
    EXPECT_EQ(Util_rmFileOpenHandleSafe(tmp / "f", kHolding), VPL_ERR_NOENT);
}

TEST(UtilRm, RemovesWholeTree) {
    TempDir tmp;
    const std::string root = tmp / "root";
    fs::create_directories(root + "/a/b/c");
    fs::create_directories(root + "/empty");
    writeText(root + "/top.txt", "1");
    writeText(root + "/a/one", "1");
    writeText(root + "/a/b/two", "2");
    writeText(root + "/a/b/c/three", "3");
    EXPECT_EQ(Util_rmRecursive(root, kHolding), VPL_OK);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(tmp.path()));
    // A trailing "/" names the same tree.
    fs::create_directories(root + "/x");
    EXPECT_EQ(Util_rm_dash_rf(root + "/", kHolding), VPL_OK);
    EXPECT_FALSE(fs::exists(root));
}

TEST(UtilRm, SymbolicLinksAreRemovedNotFollowed) {
    TempDir tmp;
    const std::string outside = tmp / "outside";
    fs::create_directories(outside + "/inner");
    writeText(outside + "/precious", "keep");
    writeText(outside + "/inner/also", "keep");
    const std::string root = tmp / "root";
    fs::create_directories(root + "/sub");
    fs::create_directory_symlink(outside, root + "/sub/link_to_dir");
    fs::create_symlink(outside + "/precious", root + "/link_to_file");
    fs::create_symlink(tmp / "nowhere", root + "/dangling");

    EXPECT_EQ(Util_rmRecursive(root, kHolding), VPL_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(utiltest::readText(outside + "/precious"), "keep");
    EXPECT_EQ(utiltest::readText(outside + "/inner/also"), "keep");

    // A link given as the path itself is removed as a link too.
    fs::create_directory_symlink(outside, tmp / "toplink");
    EXPECT_EQ(Util_rmRecursive(tmp / "toplink", kHolding), VPL_OK);
    // symlink_status looks at the entry itself; exists on the bare path would follow a leftover
    // link and report on its target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "toplink")));
    EXPECT_TRUE(fs::exists(outside + "/inner/also"));
}

TEST(UtilRm, LinkNamedWithTrailingSlashIsRemovedAsALink) {
    TempDir tmp;
    const std::string outside = tmp / "outside";
    fs::create_directories(outside + "/inner");
    writeText(outside + "/precious", "keep");
    writeText(outside + "/inner/also", "keep");
    fs::create_directory_symlink(outside, tmp / "link");
    for (const std::string suffix : {"/", "//"}) {
        // On POSIX a trailing slash makes a look-up follow the link, so a name passed on as it
        // stands would lead into outside.
        EXPECT_EQ(Util_rmRecursive(tmp / "link" + suffix, kHolding), VPL_OK) << suffix;
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link"))) << suffix;
        EXPECT_EQ(utiltest::readText(outside + "/precious"), "keep") << suffix;
        EXPECT_EQ(utiltest::readText(outside + "/inner/also"), "keep") << suffix;
        // The removal has taken the link, and the next pass needs it again.
        fs::create_directory_symlink(outside, tmp / "link");
    }
    // A tree under a linked folder, named through the link, is not walked either.
    const std::string root = tmp / "root";
    fs::create_directories(root);
    fs::create_directory_symlink(outside, root + "/sub");
    EXPECT_EQ(Util_rmRecursive(root + "/sub/", kHolding), VPL_OK);
    EXPECT_TRUE(fs::exists(outside + "/inner/also"));
    EXPECT_EQ(Util_rmRecursive(root + "/", kHolding), VPL_OK);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(outside + "/precious"));
}

TEST(UtilRm, DeepAndWideTreesAreRemoved) {
    TempDir tmp;
    const std::string root = tmp / "root";
    std::string deep = root;
    for (int i = 0; i < 40; ++i) {
        // Each of the 40 levels adds three directories (its own, sibling and empty) and one file,
        // so 120 directories and 40 files lie below root.
        deep += "/d" + std::to_string(i);
        fs::create_directories(deep);
        writeText(deep + "/f", "x");
        fs::create_directories(deep + "/sibling/empty");
    }
    EXPECT_EQ(Util_rmRecursive(root, kHolding), VPL_OK);
    EXPECT_FALSE(fs::exists(root));
}

// Permission failures need a user whom the file modes bind: as root the check runs in a
// child process (forked, sharing the folder) that gives up root first.
class UtilRmUnprivileged : public ::testing::Test {
protected:
    void SetUp() override {
        // The child may run as a user other than the folder's owner, so it needs write permission
        // for everyone to build its tree here.
        fs::permissions(tmp_.path(), fs::perms::all);
    }
    static void dropRoot() {
        constexpr uid_t kNobody = 65534;
        // The group goes first: once the user is no longer root, setgid would be refused. Neither
        // case function returns 3, so a failed switch can be told apart. A process that is not
        // root skips both calls.
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(3);
        }
    }
    TempDir tmp_;
};

// Builds the tree, runs the removal and exits 0 when the outcome is as expected; each
// failed check exits with its own code so a failure says which one.
int unremovableFileCase(const std::string& root) {
    fs::create_directories(root + "/a/deep");
    fs::create_directories(root + "/b/locked");
    fs::create_directories(root + "/c");
    writeText(root + "/a/deep/f", "x");
    writeText(root + "/b/x", "x");
    writeText(root + "/b/locked/stuck", "x");
    writeText(root + "/top", "x");
    // Without write permission on the directory its entries can be listed but not unlinked, so
    // stuck stays.
    fs::permissions(root + "/b/locked", fs::perms::owner_read | fs::perms::owner_exec);

    const int rc = Util_rmRecursive(root, kHolding);
    // Restored so that the folder can be emptied at the end even when the test does not run as
    // root.
    fs::permissions(root + "/b/locked", fs::perms::owner_all);
    if (rc != VPL_ERR_NOTEMPTY) return 10;  // the code of the failed rmdir
    if (!fs::exists(root + "/b/locked/stuck")) return 11;
    if (fs::exists(root + "/a") || fs::exists(root + "/c") || fs::exists(root + "/top")) return 12;
    if (fs::exists(root + "/b/x")) return 13;
    return 0;
}

TEST_F(UtilRmUnprivileged, UnremovableEntryKeepsItsAncestorsOnly) {
    const std::string root = tmp_ / "root";
    // _exit ends the child without running destructors, so the shared temporary folder is left for
    // the parent to remove.
    EXPECT_EXIT(
        {
            dropRoot();
            _exit(unremovableFileCase(root));
        },
        ::testing::ExitedWithCode(0), "");
}

int unopenableDirCase(const std::string& root) {
    // The entry inside matters: an empty directory could be removed by rmdir without ever being
    // opened.
    fs::create_directories(root + "/sealed/inside");
    fs::create_directories(root + "/open");
    writeText(root + "/open/f", "x");
    fs::permissions(root + "/sealed", fs::perms::none);

    const int rc = Util_rmRecursive(root, kHolding);
    // This has to come before the checks: without search permission on sealed, looking up inside
    // fails and exists throws.
    fs::permissions(root + "/sealed", fs::perms::owner_all);
    // A tree that could not be walked is not reported as removed.
    if (rc != VPL_ERR_ACCESS) return 20;
    if (!fs::exists(root + "/sealed/inside")) return 21;
    if (fs::exists(root + "/open")) return 22;
    return 0;
}

TEST_F(UtilRmUnprivileged, UnopenableDirectoryIsAFailure) {
    const std::string root = tmp_ / "root";
    EXPECT_EXIT(
        {
            dropRoot();
            _exit(unopenableDirCase(root));
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
