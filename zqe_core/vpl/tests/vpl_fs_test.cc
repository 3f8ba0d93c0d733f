/*
 * Runs the file, directory and stat wrappers against the real file system and checks the VPL error
 * code for each failure. Tests work in a TempDir of their own, and two small helpers create files
 * and list folders. Calls that return a handle, a position or a byte count report errors through
 * the same return value, so the tests compare it directly with codes such as VPL_ERR_NOENT. Two
 * tests also depend on the current folder, which the whole process shares.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "vpl_fs.h"
#include "vpl_test_util.h"

namespace {

using vpltest::TempDir;

// Replaces existing content. A failed ASSERT leaves only this helper, not the calling test, which
// goes on with its own checks.
void writeFile(const std::string& path, const std::string& content)
{
    VPLFile_handle_t h = VPLFile_Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(VPLFile_IsValidHandle(h)) << h;
    ASSERT_EQ(VPLFile_Write(h, content.data(), content.size()), (ssize_t)content.size());
    ASSERT_EQ(VPLFile_Close(h), VPL_OK);
}

struct Entry {
    int type;
    std::string name;
    // Orders by name alone, for the sort in listAll.
    bool operator<(const Entry& o) const { return name < o.name; }
};

// Reads until the listing ends and sorts the result, because a directory yields its entries in no
// fixed order. "." and ".." are included, so an empty folder gives 2 entries.
std::vector<Entry> listAll(const std::string& path)
{
    std::vector<Entry> out;
    VPLFS_dir__t dir;
    EXPECT_EQ(VPLFS_Opendir(path.c_str(), &dir), VPL_OK);
    VPLFS_dirent_t entry;
    int rc;
    while ((rc = VPLFS_Readdir(&dir, &entry)) == VPL_OK) {
        out.push_back({entry.type, entry.filename});
    }
    // VPL_ERR_MAX is the normal end of a listing; another code means that reading broke off early.
    EXPECT_EQ(rc, VPL_ERR_MAX);
    EXPECT_EQ(VPLFS_Closedir(&dir), VPL_OK);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(VplFile, ReadWriteSeekTruncate)
{
    TempDir tmp;
    std::string path = tmp.sub("f");
    VPLFile_handle_t h = VPLFile_Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(VPLFile_IsValidHandle(h));
    EXPECT_EQ(VPLFile_Write(h, "hello world", 11), 11);
    // Written at offset 0 while the position stands at 11, behind "hello world". The next check
    // shows that it did not move.
    EXPECT_EQ(VPLFile_WriteAt(h, "HELLO", 5, 0), 5);
    EXPECT_EQ(VPLFile_Seek(h, 0, SEEK_CUR), 11) << "WriteAt leaves the position";
    EXPECT_EQ(VPLFile_Seek(h, 0, SEEK_SET), 0);
    char buf[32] = {};
    EXPECT_EQ(VPLFile_Read(h, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "HELLO world");
    EXPECT_EQ(VPLFile_Read(h, buf, sizeof buf), 0) << "end of file";
    // 11 + 100 = 111. Seeking past the end does not make the file longer by itself.
    EXPECT_EQ(VPLFile_Seek(h, 100, SEEK_END), 111) << "past the end";
    EXPECT_EQ(VPLFile_Truncate(h, 4), VPL_OK);
    EXPECT_EQ(VPLFile_Sync(h), VPL_OK);
    VPLFS_stat_t st;
    ASSERT_EQ(VPLFS_FStat(h, &st), VPL_OK);
    // Truncation sets the length whatever the position is, which is still at 111 here.
    EXPECT_EQ(st.size, 4u);
    EXPECT_EQ(st.type, VPLFS_TYPE_FILE);
    EXPECT_FALSE(st.isSymLink);
    EXPECT_EQ(VPLFile_Close(h), VPL_OK);

    // Must run before anything else is opened, since the system may give the same descriptor
    // number to the next file.
    EXPECT_EQ(VPLFile_Seek(h, 0, SEEK_SET), VPL_ERR_BADF) << "closed handle";
    EXPECT_EQ(VPLFile_Read(h, buf, 1), VPL_ERR_BADF);
    // -1 is refused as an argument, which differs from the VPL_ERR_BADF of a handle that has been
    // closed.
    EXPECT_EQ(VPLFS_FStat(-1, &st), VPL_ERR_INVALID);
    EXPECT_EQ(VPLFile_IsValidHandle(-1), 0);
    // 0 is a valid handle, so callers must not test a handle for truth.
    EXPECT_EQ(VPLFile_IsValidHandle(0), 1);
}

TEST(VplFile, OpenDeleteRenameAccess)
{
    TempDir tmp;
    std::string a = tmp.sub("a");
    std::string b = tmp.sub("b");
    // The error code comes back in place of the handle.
    EXPECT_EQ(VPLFile_Open(a.c_str(), O_RDONLY, 0), VPL_ERR_NOENT);
    EXPECT_EQ(VPLFile_CheckAccess(a.c_str(), F_OK), VPL_ERR_NOENT);
    writeFile(a, "new");
    writeFile(b, "old content");
    EXPECT_EQ(VPLFile_CheckAccess(a.c_str(), R_OK), VPL_OK);
    EXPECT_EQ(VPLFile_Rename(a.c_str(), b.c_str()), VPL_OK) << "replaces the target";
    VPLFS_stat_t st;
    ASSERT_EQ(VPLFS_Stat(b.c_str(), &st), VPL_OK);
    // 3 is the length of "new"; the 11 bytes that b held are gone.
    EXPECT_EQ(st.size, 3u);
    EXPECT_EQ(VPLFS_Stat(a.c_str(), &st), VPL_ERR_NOENT);
    EXPECT_EQ(VPLFile_Delete(b.c_str()), VPL_OK);
    EXPECT_EQ(VPLFile_Delete(b.c_str()), VPL_ERR_NOENT);
    // O_CREAT creates the file but not the missing folder above it.
    EXPECT_EQ(VPLFile_Open(tmp.sub("missing/x").c_str(), O_WRONLY | O_CREAT, 0600), VPL_ERR_NOENT);
}

TEST(VplFile, CreateTempBesideMakesShortNewNamesInTheSameFolder)
{
    TempDir tmp;
    // The target already has the longest name allowed, so a temporary name made by adding a suffix
    // to it would be refused by the system.
    const std::string target = tmp.sub(std::string(NAME_MAX, 't'));
    char first[4096];
    char second[4096];
    VPLFile_handle_t a = VPLFile_CreateTempBeside(target.c_str(), 0600, first, sizeof first);
    VPLFile_handle_t b = VPLFile_CreateTempBeside(target.c_str(), 0600, second, sizeof second);
    ASSERT_TRUE(VPLFile_IsValidHandle(a));
    ASSERT_TRUE(VPLFile_IsValidHandle(b));
    EXPECT_EQ(VPLFile_Write(a, "x", 1), 1);
    VPLFile_Close(a);
    VPLFile_Close(b);
    const std::string folder = tmp.path() + "/";
    for (const std::string& name : {std::string(first), std::string(second)}) {
        ASSERT_EQ(name.compare(0, folder.size(), folder), 0) << name;
        // 17 characters after the folder, whatever the length of the target's name.
        EXPECT_EQ(name.size() - folder.size(), 17u) << name;
        EXPECT_EQ(name.find('/', folder.size()), std::string::npos) << name;
    }
    EXPECT_STRNE(first, second);
    // Being in the same folder is what makes this work: rename() cannot move a file to another
    // file system.
    EXPECT_EQ(VPLFile_Rename(first, target.c_str()), VPL_OK);

    char small[8];
    // The buffer cannot hold the folder and the new name, which is reported as an invalid
    // argument.
    EXPECT_EQ(VPLFile_CreateTempBeside(target.c_str(), 0600, small, sizeof small), VPL_ERR_INVALID);
    EXPECT_EQ(VPLFile_CreateTempBeside(tmp.sub("missing/x").c_str(), 0600, first, sizeof first), VPL_ERR_NOENT);
    // A bare name gets its temporary file in the current folder.
    char here[64];
    // With no slash in the target the returned name has none either. The file lands outside the
    // TempDir, so the test deletes it itself.
    VPLFile_handle_t c = VPLFile_CreateTempBeside("bare", 0600, here, sizeof here);
    ASSERT_TRUE(VPLFile_IsValidHandle(c));
    VPLFile_Close(c);
    EXPECT_EQ(std::string(here).find('/'), std::string::npos);
    EXPECT_EQ(VPLFile_Delete(here), VPL_OK);
}

TEST(VplFile, SetTimeSetsWholeSeconds)
{
    TempDir tmp;
    std::string path = tmp.sub("t");
    writeFile(path, "x");
    // The time is in microseconds: 1500000 is 1.5 s, and the half second is dropped. The fields in
    // seconds show 1, the vpl_ fields 1000000.
    ASSERT_EQ(VPLFile_SetTime(path.c_str(), 1500000), VPL_OK);
    VPLFS_stat_t st;
    ASSERT_EQ(VPLFS_Stat(path.c_str(), &st), VPL_OK);
    EXPECT_EQ(st.atime, 1);
    EXPECT_EQ(st.mtime, 1);
    EXPECT_EQ(st.vpl_atime, 1000000u);
    EXPECT_EQ(st.vpl_mtime, 1000000u);
    // The change time cannot be set by a caller, so it is checked against its own value in
    // seconds.
    EXPECT_EQ(st.vpl_ctime, (VPLTime_t)st.ctime * 1000000);
    EXPECT_EQ(VPLFile_SetTime(tmp.sub("none").c_str(), 0), VPL_ERR_NOENT);
}

TEST(VplFsStat, LinksAndMissingPaths)
{
    TempDir tmp;
    std::string target = tmp.sub("target");
    std::string link = tmp.sub("link");
    std::string dangling = tmp.sub("dangling");
    writeFile(target, "0123456789");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(tmp.sub("gone").c_str(), dangling.c_str()), 0);

    VPLFS_stat_t st;
    ASSERT_EQ(VPLFS_Stat(link.c_str(), &st), VPL_OK);
    // A link is reported as "other" even when it leads to a regular file, while the size comes
    // from the target's 10 bytes.
    EXPECT_EQ(st.type, VPLFS_TYPE_OTHER);
    EXPECT_TRUE(st.isSymLink);
    EXPECT_EQ(st.size, 10u) << "the target's size";

    // A dangling link is not an error. With no target to measure, the size is the length of the
    // path stored in the link.
    ASSERT_EQ(VPLFS_Stat(dangling.c_str(), &st), VPL_OK);
    EXPECT_EQ(st.type, VPLFS_TYPE_OTHER);
    EXPECT_TRUE(st.isSymLink);
    EXPECT_EQ(st.size, tmp.sub("gone").size()) << "the link's own size";

    ASSERT_EQ(VPLFS_Stat(tmp.path().c_str(), &st), VPL_OK);
    EXPECT_EQ(st.type, VPLFS_TYPE_DIR);
    EXPECT_FALSE(st.isSymLink);

    EXPECT_EQ(VPLFS_Stat(tmp.sub("missing").c_str(), &st), VPL_ERR_NOENT);
    EXPECT_EQ(VPLFS_Stat(target.c_str(), nullptr), VPL_ERR_INVALID);
    // A regular file used as a folder in the path gives a different error from a missing name.
    EXPECT_EQ(VPLFS_Stat((target + "/x").c_str(), &st), VPL_ERR_NOTDIR);
}

TEST(VplDir, CreateDeleteMkdirRmdir)
{
    TempDir tmp;
    std::string d = tmp.sub("d");
    EXPECT_EQ(VPLDir_Create(d.c_str(), 0755), VPL_OK);
    EXPECT_EQ(VPLDir_Create(d.c_str(), 0755), VPL_ERR_EXIST);
    EXPECT_EQ(VPLDir_Create(tmp.sub("no/parent").c_str(), 0755), VPL_ERR_NOENT);
    writeFile(d + "/f", "x");
    // A folder with content is refused; the file has to go first.
    EXPECT_EQ(VPLDir_Delete(d.c_str()), VPL_ERR_NOTEMPTY);
    EXPECT_EQ(VPLFile_Delete((d + "/f").c_str()), VPL_OK);
    EXPECT_EQ(VPLDir_Delete(d.c_str()), VPL_OK);

    EXPECT_EQ(VPLFS_Mkdir(d.c_str()), VPL_OK);
    EXPECT_EQ(VPLFS_Mkdir(d.c_str()), VPL_ERR_EXIST);
    EXPECT_EQ(VPLFS_Rmdir(nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLFS_Rmdir(d.c_str()), VPL_OK);
    EXPECT_EQ(VPLFS_Rmdir(d.c_str()), VPL_ERR_NOENT);
}

TEST(VplDir, RmdirDotIsRefusedWithoutTouchingTheFileSystem)
{
    TempDir tmp;
    char cwd[4096];
    // Remembered so that the test can go back: changing the folder affects the whole process.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string inner = tmp.sub("inner");
    ASSERT_EQ(VPLFS_Mkdir(inner.c_str()), VPL_OK);
    ASSERT_EQ(chdir(inner.c_str()), 0);
    // Results are kept and checked after the return to the old folder, so that no check runs, or
    // ends the test, while still inside.
    int dot = VPLFS_Rmdir(".");
    int dotSlash = VPLFS_Rmdir("./");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(dot, VPL_ERR_INVALID);
    EXPECT_EQ(dotSlash, VPL_ERR_INVALID) << "tried: the system refuses removing \"./\" with EINVAL";
    VPLFS_stat_t st;
    EXPECT_EQ(VPLFS_Stat(inner.c_str(), &st), VPL_OK) << "still there";
}

TEST(VplDir, EmptyDirectoryListing)
{
    TempDir tmp;
    VPLFS_dir__t dir;
    ASSERT_EQ(VPLFS_Opendir(tmp.path().c_str(), &dir), VPL_OK);
    std::vector<std::string> names;
    VPLFS_dirent_t entry;
    // "." and ".." may come in either order, so the names are collected and sorted before they are
    // compared.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(VPLFS_Readdir(&dir, &entry), VPL_OK);
        EXPECT_EQ(entry.type, VPLFS_TYPE_DIR);
        names.push_back(entry.filename);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(VPLFS_Readdir(&dir, &entry), VPL_ERR_MAX);
    EXPECT_EQ(VPLFS_Readdir(&dir, &entry), VPL_ERR_MAX) << "stays at the end";
    EXPECT_EQ(VPLFS_Readdir(&dir, nullptr), VPL_ERR_INVALID);
    EXPECT_EQ(VPLFS_Readdir(nullptr, &entry), VPL_ERR_INVALID);
    ASSERT_EQ(VPLFS_Closedir(&dir), VPL_OK);
    // Closing marks the object as closed, so a second close or a read reports VPL_ERR_BADF.
    EXPECT_EQ(VPLFS_Closedir(&dir), VPL_ERR_BADF);
    EXPECT_EQ(VPLFS_Readdir(&dir, &entry), VPL_ERR_BADF);
    EXPECT_EQ(VPLFS_Closedir(nullptr), VPL_ERR_INVALID);
}

TEST(VplDir, ListingTypes)
{
    TempDir tmp;
    writeFile(tmp.sub("file"), "x");
    ASSERT_EQ(VPLFS_Mkdir(tmp.sub("sub").c_str()), VPL_OK);
    // The relative target is resolved from the link's own folder, so the link does lead to "file"
    // and is still listed as "other".
    ASSERT_EQ(symlink("file", tmp.sub("link").c_str()), 0);
    std::vector<Entry> got = listAll(tmp.path());
    // An ASSERT, because the loop below uses this count to index the five expected entries.
    ASSERT_EQ(got.size(), 5u);
    const Entry expected[] = {{VPLFS_TYPE_DIR, "."}, {VPLFS_TYPE_DIR, ".."}, {VPLFS_TYPE_FILE, "file"},
                              {VPLFS_TYPE_OTHER, "link"}, {VPLFS_TYPE_DIR, "sub"}};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].name, expected[i].name);
        EXPECT_EQ(got[i].type, expected[i].type) << got[i].name;
    }
}

TEST(VplDir, OpendirFailures)
{
    TempDir tmp;
    writeFile(tmp.sub("file"), "x");
    VPLFS_dir__t dir;
    // A made-up non-null pointer, so the check after the failed call proves that the field was set
    // to null and not just left alone.
    dir.dir = reinterpret_cast<DIR*>(1);
    EXPECT_EQ(VPLFS_Opendir(tmp.sub("missing").c_str(), &dir), VPL_ERR_NOENT);
    EXPECT_EQ(dir.dir, nullptr);
    EXPECT_EQ(VPLFS_Opendir(tmp.sub("file").c_str(), &dir), VPL_ERR_NOTDIR);
    EXPECT_EQ(VPLFS_Opendir(tmp.path().c_str(), nullptr), VPL_ERR_INVALID);
}

TEST(VplDir, LongNameIsCutTo255Bytes)
{
    TempDir tmp;
    std::string longName(300, 'n');
    std::string path = tmp.sub(longName);
    // Plain open() is used because the skip depends on the exact errno. Linux file systems
    // commonly limit names to 255 bytes, and the test is skipped there.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 && errno == ENAMETOOLONG) {
        GTEST_SKIP() << "this file system limits names to fewer than 300 bytes";
    }
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<Entry> got = listAll(tmp.path());
    ASSERT_EQ(got.size(), 3u);
    // Index 2, since "." and ".." sort before the letter n. The 300-byte name arrives with its
    // first 255 bytes.
    EXPECT_EQ(got[2].name, longName.substr(0, 255));
}

}  // namespace
