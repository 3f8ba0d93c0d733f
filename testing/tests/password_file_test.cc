/*
 * Writes password files and reads them back, checking the bytes, the file mode and the error and
 * warning texts that come with them. Each test works in its own TempDir, so the fixed names inside
 * cannot clash. Files are also made by hand with WriteFile and chmod, which tests the reader apart
 * from the writer.
 */
#include "password_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zqe_testing::ReadPasswordFile;
using zqe_testing::WritePasswordFile;

// lstat judges a link itself, not its target. The mask keeps at most 07777, so 0xffff can never be
// a real mode and a missing file fails the comparison.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffu;
}

// Sets the umask for one scope.
class Umask {
public:
    // umask() sets the new mask and returns the old one. The mask belongs to the whole process, so
    // the destructor must put it back, also when an ASSERT leaves the test early.
    explicit Umask(mode_t m) : old_(umask(m)) {}
    ~Umask() { umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

TEST(PasswordFile, IsTheOwnersAloneWhateverTheUmaskAndReadsBackAsWritten) {
    zqe_test::TempDir dir("zqe_password");
    const std::string path = dir.sub("password");
    // With nothing masked out, 0600 can only come from the writer itself.
    Umask open(0);
    std::string error;
    ASSERT_TRUE(WritePasswordFile(path, "s3cret pass", &error)) << error;
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(zqe_test::ReadFile(path), "s3cret pass");
    std::string warning;
    EXPECT_EQ(ReadPasswordFile(path, &error, &warning), "s3cret pass");
    EXPECT_EQ(warning, "");
    // Written again: the old file is replaced, not appended to.
    ASSERT_TRUE(WritePasswordFile(path, "other", &error)) << error;
    EXPECT_EQ(ReadPasswordFile(path, &error), "other");
    EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(PasswordFile, ALinkPlantedAtThePathIsReplacedNotWrittenThrough) {
    zqe_test::TempDir dir("zqe_password");
    const std::string target = dir.sub("elsewhere");
    ASSERT_TRUE(zqe_test::WriteFile(target, "untouched"));
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    const std::string path = dir.sub("password");
    fs::create_symlink(target, path);
    std::string error;
    ASSERT_TRUE(WritePasswordFile(path, "pw", &error)) << error;
    // symlink_status looks at the path itself; a status that followed the link would never report
    // one.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(zqe_test::ReadFile(target), "untouched");
    EXPECT_EQ(zqe_test::ReadFile(path), "pw");
}

TEST(PasswordFile, WhatAReaderTakesFromFilesMadeByHand) {
    zqe_test::TempDir dir("zqe_password");
    struct Case {
        const char* bytes;
        unsigned mode;
        std::optional<std::string> password;
        bool warned;
    };
    const Case cases[] = {
        {"pw\n", 0600, "pw", false},             // echo pw > file
        {"pw\r\n", 0600, "pw", false},           // written on another system
        {"pw\n\n", 0600, "pw\n", false},         // one line end only: the rest is the password's
        {" pw \r", 0600, " pw \r", false},       // no other trimming
        {"pw", 0644, "pw", true},                // readable by others: used, but said
        {"", 0600, std::nullopt, false},         // empty
        {"\n", 0600, std::nullopt, false},       // a line end alone
    };
    for (const Case& c : cases) {
        const std::string path = dir.sub("hand");
        // The cases share one path: each write empties the file first, and both modes leave the
        // owner the right to write it again.
        ASSERT_TRUE(zqe_test::WriteFile(path, c.bytes));
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string error, warning;
        EXPECT_EQ(ReadPasswordFile(path, &error, &warning), c.password) << '"' << c.bytes << '"';
        EXPECT_EQ(!warning.empty(), c.warned) << '"' << c.bytes << '"';
        // An error is set exactly when no password comes back; the 0644 case gives a warning and a
        // password, so its error stays empty.
        EXPECT_EQ(error.empty(), c.password.has_value()) << '"' << c.bytes << '"';
    }
    // Neither a missing file, a folder nor a file far too long for a password.
    std::string error;
    EXPECT_FALSE(ReadPasswordFile(dir.sub("missing"), &error));
    EXPECT_NE(error.find("missing"), std::string::npos);
    EXPECT_FALSE(ReadPasswordFile(dir.path(), &error));
    ASSERT_TRUE(zqe_test::WriteFile(dir.sub("long"), std::string(5000, 'x')));
    EXPECT_FALSE(ReadPasswordFile(dir.sub("long"), &error));
    // An empty password is refused, and no file may be left behind.
    EXPECT_FALSE(WritePasswordFile(dir.sub("none"), "", &error));
    EXPECT_FALSE(fs::exists(dir.sub("none")));
    // A pipe, as `--password-file <(command)` gives it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "piped\n", 6), 6);
    // The reader sees the end of the input only once the last write end is closed; with this one
    // open it could wait forever.
    close(fds[1]);
    EXPECT_EQ(ReadPasswordFile("/dev/fd/" + std::to_string(fds[0]), &error), "piped") << error;
    close(fds[0]);
}

}  // namespace
