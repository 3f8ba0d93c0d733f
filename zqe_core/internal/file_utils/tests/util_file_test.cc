/*
 * Exercises directory creation, whole-file reads, whole-file writes and file moves against a real
 * temporary folder that each test makes for itself. Fixtures are built and checked with
 * std::filesystem and the utiltest helpers, so the functions under test do not vouch for each
 * other. Several tests compare sorted listings of the folder to show that no partial or temporary
 * file stays behind. Replacement is checked by opening the old target before the call and reading
 * it afterwards.
 */
#include <gtest/gtest.h>

#include <climits>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "file_utils.h"
#include "util_test_dir.h"
#include "vpl_error.h"
#include "vpl_string.h"

namespace fs = std::filesystem;

namespace {

using utiltest::TempDir;

using FreeDeleter = VPLFreeDeleter;

// Gives the full paths of everything below root, without root itself. Directory iteration has no
// defined order, so the sort is what lets two listings, or a listing and a literal vector, be
// compared with ==.
std::vector<std::string> listTree(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UtilCreatePath, CreatesEveryMissingDirectory) {
    TempDir tmp;
    const std::string deep = tmp / "a/b//c";
    EXPECT_EQ(Util_CreateDir(deep.c_str()), VPL_OK);
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
    // The mask keeps the nine permission bits, here 0755, and drops the set-id and sticky bits.
    EXPECT_EQ(fs::status(tmp / "a").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
}

TEST(UtilCreatePath, ExistingDirectoriesAreSuccessAndNothingNew) {
    TempDir tmp;
    fs::create_directories(tmp / "x/y");
    // Comparing the listings before and after catches a stray directory, for example one made from
    // the empty component behind the trailing slash.
    const auto before = listTree(tmp.path());
    EXPECT_EQ(Util_CreatePathEx((tmp / "x/y").c_str(), true, true), VPL_OK);
    EXPECT_EQ(Util_CreatePathEx((tmp / "x/y/").c_str(), true, false), VPL_OK);
    EXPECT_EQ(listTree(tmp.path()), before);
}

TEST(UtilCreatePath, ParentOnlyLeavesLastComponent) {
    TempDir tmp;
    const std::string file = tmp / "p/q/file.txt";
    EXPECT_EQ(Util_CreateParentDir(file.c_str()), VPL_OK);
    EXPECT_TRUE(fs::is_directory(tmp / "p/q"));
    EXPECT_FALSE(fs::exists(file));
}

TEST(UtilCreatePath, FileInTheWayFails) {
    TempDir tmp;
    utiltest::writeText(tmp / "f", "x");
    EXPECT_EQ(Util_CreateDir((tmp / "f/sub").c_str()), VPL_ERR_NOTDIR);
    EXPECT_EQ(Util_CreateDir((tmp / "f/sub/deeper").c_str()), VPL_ERR_NOTDIR);
    EXPECT_EQ(Util_CreateDir(nullptr), UTIL_ERR_INVALID);
}

TEST(UtilReadFile, ReadsWholeFileWithSpareBytes) {
    TempDir tmp;
    // The explicit length keeps the embedded zero byte: 5 + 1 + 5 = 11. A read that handled the
    // content as a C string would stop at 5.
    const std::string content("hello\0world", 11);
    utiltest::writeText(tmp / "f", content);
    // A non-null start value makes sure that the pointer checked below was stored by the call.
    void* raw = reinterpret_cast<void*>(0x1);
    const int n = Util_ReadFile((tmp / "f").c_str(), &raw, 3);
    std::unique_ptr<void, FreeDeleter> buf(raw);
    ASSERT_EQ(n, 11);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::memcmp(raw, content.data(), content.size()), 0);
    // The spare bytes belong to the caller.
    std::memset(static_cast<char*>(raw) + n, 0, 3);
}

TEST(UtilReadFile, EmptyFileGivesBufferOfSpareBytes) {
    TempDir tmp;
    utiltest::writeText(tmp / "empty", "");
    void* raw = nullptr;
    const int n = Util_ReadFile((tmp / "empty").c_str(), &raw, 1);
    std::unique_ptr<void, FreeDeleter> buf(raw);
    EXPECT_EQ(n, 0);
    ASSERT_NE(raw, nullptr);
    // With 0 bytes read and 1 spare byte, index 0 is the only one that may be written, which is
    // enough to terminate an empty text.
    static_cast<char*>(raw)[0] = '\0';
}

TEST(UtilReadFile, FailuresLeaveNullBuffer) {
    TempDir tmp;
    // The pointer is set to a non-null value again before each path that fails, because the
    // previous failure has left it null and the check would otherwise pass without the call doing
    // anything.
    void* raw = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Util_ReadFile((tmp / "missing").c_str(), &raw, 1), VPL_ERR_NOENT);
    EXPECT_EQ(raw, nullptr);

    raw = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Util_ReadFile((tmp / "missing/below").c_str(), &raw, 0), VPL_ERR_NOENT);
    EXPECT_EQ(raw, nullptr);

    utiltest::writeText(tmp / "file", "x");
    raw = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Util_ReadFile((tmp / "file/below").c_str(), &raw, 0), VPL_ERR_NOTDIR);
    EXPECT_EQ(raw, nullptr);

    // A directory opens but cannot be read.
    raw = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Util_ReadFile(tmp.path().c_str(), &raw, 0), UTIL_ERR_FREAD);
    EXPECT_EQ(raw, nullptr);

    EXPECT_EQ(Util_ReadFile(nullptr, &raw, 0), UTIL_ERR_INVALID);
    EXPECT_EQ(Util_ReadFile((tmp / "file").c_str(), nullptr, 0), UTIL_ERR_INVALID);
}

TEST(UtilReadFile, SizeWithSpareBeyondSignedCountIsTooBig) {
    TempDir tmp;
    utiltest::writeText(tmp / "f", "abcd");
    void* raw = reinterpret_cast<void*>(0x1);
    // 4 bytes + 0x7FFFFFFC spare bytes = 0x80000000, one more than a 32-bit signed count can hold.
    EXPECT_EQ(Util_ReadFile((tmp / "f").c_str(), &raw, 0x7FFFFFFCu), UTIL_ERR_TOO_BIG);
    EXPECT_EQ(raw, nullptr);

    // A sparse file of 2 GiB costs no space.
    const std::string big = tmp / "big";
    utiltest::writeText(big, "");
    // truncate extends the empty file to 2147483648 bytes, one past INT_MAX, so the size alone is
    // too big with no spare bytes asked for.
    ASSERT_EQ(truncate(big.c_str(), off_t{1} << 31), 0);
    raw = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Util_ReadFile(big.c_str(), &raw, 0), UTIL_ERR_TOO_BIG);
    EXPECT_EQ(raw, nullptr);
}

TEST(UtilWriteFile, WritesContentCreatingParents) {
    TempDir tmp;
    const std::string path = tmp / "d1/d2/cred";
    const std::string data("s3cr\0t", 6);
    ASSERT_EQ(Util_WriteFile(path.c_str(), data.data(), data.size()), VPL_OK);
    EXPECT_EQ(utiltest::readText(path), data);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Nothing but the file is left beside it.
    EXPECT_EQ(listTree(tmp / "d1/d2"), std::vector<std::string>{path});
}

TEST(UtilWriteFile, ZeroLengthWithNullDataCreatesEmptyFile) {
    TempDir tmp;
    ASSERT_EQ(Util_WriteFile((tmp / "e").c_str(), nullptr, 0), VPL_OK);
    EXPECT_TRUE(fs::is_regular_file(tmp / "e"));
    EXPECT_EQ(fs::file_size(tmp / "e"), 0u);
    // Null data is accepted only together with length 0.
    EXPECT_EQ(Util_WriteFile((tmp / "e").c_str(), nullptr, 1), UTIL_ERR_INVALID);
    EXPECT_EQ(Util_WriteFile(nullptr, "x", 1), UTIL_ERR_INVALID);
}

TEST(UtilWriteFile, ReplacesWholeFileInOneStep) {
    TempDir tmp;
    const std::string path = tmp / "f";
    utiltest::writeText(path, "old content that is longer");
    // A reader that opened the old file keeps seeing all of it: the new content arrives
    // as a new file renamed over the name, never by truncating the old one in place.
    std::ifstream oldReader(path, std::ios::binary);
    ASSERT_EQ(Util_WriteFile(path.c_str(), "new", 3), VPL_OK);
    EXPECT_EQ(utiltest::readText(path), "new");
    // The extra parentheses around the first argument keep this line from being parsed as a
    // function declaration.
    std::string seen((std::istreambuf_iterator<char>(oldReader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "old content that is longer");
}

TEST(UtilWriteFile, TargetNameAtTheLengthLimit) {
    TempDir tmp;
    // NAME_MAX is the length limit of a single name, so a temporary file named by adding a suffix
    // to the target's name could not be created here. The second write repeats this with the
    // target already present.
    const std::string path = tmp / std::string(NAME_MAX, 'n');
    ASSERT_EQ(Util_WriteFile(path.c_str(), "first", 5), VPL_OK);
    ASSERT_EQ(Util_WriteFile(path.c_str(), "second", 6), VPL_OK);
    EXPECT_EQ(utiltest::readText(path), "second");
    EXPECT_EQ(listTree(tmp.path()), std::vector<std::string>{path});
}

TEST(UtilWriteFile, FailureLeavesTargetAndNoTemporaryFile) {
    TempDir tmp;
    // A non-empty directory at the target: the rename cannot replace it.
    const std::string path = tmp / "target";
    fs::create_directories(path + "/keep");
    const int rc = Util_WriteFile(path.c_str(), "data", 4);
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(fs::is_directory(path + "/keep"));
    EXPECT_EQ(listTree(tmp.path()), (std::vector<std::string>{path, path + "/keep"}));

    // The parent cannot be created: the open of the temporary file fails.
    utiltest::writeText(tmp / "plain", "x");
    EXPECT_EQ(Util_WriteFile((tmp / "plain/sub").c_str(), "d", 1), UTIL_ERR_FOPEN);
    EXPECT_EQ(utiltest::readText(tmp / "plain"), "x");
}

TEST(UtilMoveFile, ReplacesTheTargetInOneStepAndMakesItsFolders) {
    TempDir tmp;
    const std::string src = tmp / "src";
    const std::string dst = tmp / "a/b/dst";
    utiltest::writeText(src, "new");
    fs::create_directories(tmp / "a/b");
    utiltest::writeText(dst, "old content that is longer");
    // Opened before the move so that it holds the old file; if the move wrote into dst in place,
    // the text read below would differ.
    std::ifstream oldReader(dst, std::ios::binary);
    ASSERT_EQ(Util_MoveFile(src.c_str(), dst.c_str()), VPL_OK);
    EXPECT_EQ(utiltest::readText(dst), "new");
    std::string seen((std::istreambuf_iterator<char>(oldReader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "old content that is longer");
    EXPECT_EQ(listTree(tmp.path()), (std::vector<std::string>{tmp / "a", tmp / "a/b", dst}));

    // Parents that do not exist yet are made.
    utiltest::writeText(src, "deep");
    ASSERT_EQ(Util_MoveFile(src.c_str(), (tmp / "x/y/z").c_str()), VPL_OK);
    EXPECT_EQ(utiltest::readText(tmp / "x/y/z"), "deep");
    EXPECT_FALSE(fs::exists(src));
}

TEST(UtilMoveFile, FailureKeepsBothFilesAndLeavesNoTemporaryFile) {
    TempDir tmp;
    const std::string src = tmp / "src";
    utiltest::writeText(src, "payload");
    // A non-empty directory at the target: neither the rename nor the copy's final rename
    // can replace it.
    const std::string dst = tmp / "target";
    fs::create_directories(dst + "/keep");
    EXPECT_LT(Util_MoveFile(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(utiltest::readText(src), "payload");
    EXPECT_EQ(listTree(tmp.path()), (std::vector<std::string>{src, dst, dst + "/keep"}));

    EXPECT_EQ(Util_MoveFile((tmp / "missing").c_str(), (tmp / "m").c_str()), VPL_ERR_NOENT);
    EXPECT_FALSE(fs::exists(tmp / "m"));
    EXPECT_EQ(Util_MoveFile(nullptr, dst.c_str()), UTIL_ERR_INVALID);
    EXPECT_EQ(Util_MoveFile(src.c_str(), nullptr), UTIL_ERR_INVALID);
}

// A target on another file system cannot be renamed to: the whole file is copied over
// it and the source removed only then.
TEST(UtilMoveFile, AcrossFileSystemsTheFileIsCopiedWholeThenTheSourceRemoved) {
    TempDir tmp;
    std::string other = "/dev/shm/util_move_XXXXXX";
    struct stat here {}, there {};
    // mkdtemp stands last so that the folder is created only when a second file system is there,
    // and a skip leaves nothing behind. It fills in the XXXXXX of other in place.
    if (::stat("/dev/shm", &there) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || here.st_dev == there.st_dev ||
        ::mkdtemp(other.data()) == nullptr) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    // Made after mkdtemp has filled in the name, since it copies the path. Its destructor also
    // runs when a failed ASSERT returns early.
    struct Cleanup {
        std::string path;
        ~Cleanup() { zqe_test::RemoveTree(path); }
    } cleanup{other};
    const std::string src = tmp / "src";
    const std::string dst = other + "/sub/dst";
    // More than one copy block, and not a multiple of it.
    std::string payload(200001, '\0');
    // i * 7 alone repeats every 256 bytes. The i / 251 term shifts the pattern, so byte 0 is 0 but
    // byte 256 is 1 (1792 + 1 = 1793, low byte 1), and a block copied twice or in the wrong order
    // can be noticed.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    utiltest::writeText(src, payload);
    fs::create_directories(other + "/sub");
    utiltest::writeText(dst, "old content");
    std::ifstream oldReader(dst, std::ios::binary);
    ASSERT_EQ(Util_MoveFile(src.c_str(), dst.c_str()), VPL_OK);
    EXPECT_EQ(utiltest::readText(dst), payload);
    std::string seen((std::istreambuf_iterator<char>(oldReader)), std::istreambuf_iterator<char>());
    // The copy is not written into the old target either: a reader that had it open still gets the
    // old text.
    EXPECT_EQ(seen, "old content");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(listTree(other), (std::vector<std::string>{other + "/sub", dst}));
}

}  // namespace
